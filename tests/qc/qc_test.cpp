/*
 * Runs the check manager on temporary workspaces, with fake build tools first on PATH, and tests
 * which command it picks, when it declines to run one and what it reports. Trust is recorded
 * through one WorkspaceTrust object and looked up through another; the two have only the workspace
 * and records paths in common, so a test has to write its files, then trust them, then run the
 * check. A declined check still counts as a success, so the tests tell it from a real run by its
 * empty Command and by its output.
 */
#include "qc/qc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/processes.hpp"

using namespace quorvane;
using namespace quorvane::qc;
namespace fs = std::filesystem;

namespace {

// The 0755 mode lets the file be started directly by its path. A failed write is recorded but does
// not stop the test, and the path is returned either way.
fs::path Executable(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  EXPECT_TRUE(platform::WriteFileAtomic(p, body, 0755).has_value());
  return p;
}

class QcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake tools read their exit status from this file, so it has to exist before the first
    // check runs.
    ExitWith(0);
    // bin_ comes first so that the fake tools hide installed ones; the system folders stay because
    // the scripts call cat and dirname.
    env_.Set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    // Fake tools: say their name, folder and arguments (the check runs in the sandbox,
    // which keeps no file it writes); write to both streams.
    for (const char* tool : {"go", "npm", "cargo"}) {
      // With go.mod in the workspace the first line printed is "go|<workspace>|build ./...", since
      // "$*" joins the arguments with spaces. The exit code is found through the script's own
      // path, not through the current folder.
      Executable(bin_.path() / tool, std::string("#!/bin/sh\n") + "printf '%s|%s|%s\\n' " + tool +
                                         " \"$PWD\" \"$*\"\n"
                                         "echo one\necho two >&2\necho three\n"
                                         "exit \"$(cat \"$(dirname \"$0\")/exit-code\")\"\n");
    }
  }
  // The code the fake tools exit with (a file beside them: the sandbox passes on only the
  // variables programs need).
  void ExitWith(int code) { bin_.Write("exit-code", std::to_string(code) + "\n"); }
  // Whether a fake tool ran in the check.
  static bool Ran(const CheckResult& r) { return r.Output.find("one\ntwo\nthree\n") != std::string::npos; }
  // Each manager gets a new trust object over the same two folders, so a test may trust or edit
  // files between two calls and the next manager starts from what is on disk.
  Manager Make(std::chrono::milliseconds timeout = kCheckTimeout) {
    Options o;
    o.timeout = timeout;
    o.trust = safeguard::WorkspaceTrust(ws_.path(), records_.path());
    return Manager(ws_.path(), std::move(o));
  }
  // Script paths are relative to the workspace. An empty list trusts the workspace but approves no
  // file. A failed assertion leaves only this helper, and the calling test goes on.
  void TrustWorkspace(const std::vector<fs::path>& scripts = {}) {
    ASSERT_TRUE(safeguard::WorkspaceTrust(ws_.path(), records_.path()).Trust(scripts).has_value());
  }

  test::TempDir bin_;
  test::TempDir records_;
  test::TempWorkspace ws_;
  // Declared last, so it is destroyed before the folders that PATH points into.
  platform::env::ScopedEnv env_;
};

TEST_F(QcTest, DetectionOrder) {
  struct Case {
    std::vector<const char*> markers;
    const char* command;
  };
  // Rows list markers of lower rank beside the winner, which fixes the order: the check script,
  // go.mod, package.json, then Cargo.toml. A Makefile or another script in .agent gives no
  // command.
  const Case cases[] = {
      {{".agent/qc.sh", "go.mod", "package.json", "Cargo.toml"}, "./.agent/qc.sh"},
      {{"go.mod", "package.json"}, "go build ./..."},
      {{"package.json", "Cargo.toml"}, "npm run build"},
      {{"Cargo.toml"}, "cargo check"},
      {{"Makefile", ".agent/other.sh"}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir ws;
    for (const char* m : c.markers) ws.Write(m, "x");
    // Nothing has been trusted here: detection names the command all the same, and trust matters
    // only when the check runs.
    EXPECT_EQ(Manager(ws.path(), {.trust = safeguard::WorkspaceTrust(ws.path(), records_.path())}).DetectCommand(),
              c.command);
  }
}

TEST_F(QcTest, RunsTheDetectedToolInTheWorkspace) {
  const std::pair<const char*, const char*> cases[] = {
      {"go.mod", "go|build ./..."},
      {"package.json", "npm|run build"},
      {"Cargo.toml", "cargo|check"},
  };
  for (const auto& [marker, recorded] : cases) {
    // A marker left from the case before could win, as go.mod would over package.json, so each
    // case starts with an empty folder.
    fs::remove_all(ws_.path());
    fs::create_directories(ws_.path());
    ws_.Write(marker, "x");
    // The approval covers the marker's text, so it has to come after the write.
    TrustWorkspace({marker});
    auto r = Make().RunCheck(base::Context::Background());
    EXPECT_TRUE(r.Success) << marker;
    EXPECT_EQ(r.Command, Make().DetectCommand());
    auto want = std::string(recorded);
    auto bar = want.find('|');
    // The workspace path goes in at the bar: "npm|run build" becomes "npm|<workspace>|run build".
    // "two" went to the error stream, so its place between the others shows that both streams land
    // in one output in the order written.
    EXPECT_EQ(r.Output, want.substr(0, bar) + "|" + ws_.path().string() + want.substr(bar) + "\none\ntwo\nthree\n");
  }

  // The workspace still holds the trusted Cargo.toml of the last case, so cargo is the tool that
  // fails here; its output must be kept.
  ExitWith(2);
  auto failed = Make().RunCheck(base::Context::Background());
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Command, "cargo check");
  EXPECT_EQ(failed.Output, "cargo|" + ws_.path().string() + "|check\none\ntwo\nthree\n");

  env_.Set("PATH", records_.path().string());  // no cargo anywhere
  auto missing = Make().RunCheck(base::Context::Background());
  EXPECT_FALSE(missing.Success);
  // A tool that cannot be found is a failed check that names its command, unlike a project with no
  // command, which passes.
  EXPECT_EQ(missing.Command, "cargo check");
}

TEST_F(QcTest, NothingToRunPasses) {
  auto r = Make().RunCheck(base::Context::Background());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "No QC command detected for this project type");
  EXPECT_EQ(r.Command, "");
}

TEST_F(QcTest, ProjectCodeWaitsForTrust) {
  // npm, cargo and go run the project's build scripts and settings; the check script is
  // project code.
  for (const char* marker : {"package.json", "Cargo.toml", "go.mod"}) {
    test::TempWorkspace ws;
    ws.Write(marker, "x");
    Manager m(ws.path(), {.trust = safeguard::WorkspaceTrust(ws.path(), records_.path())});
    auto r = m.RunCheck(base::Context::Background());
    // Being held back for lack of trust is no failure. The reason follows the usual "No QC
    // command" text, hence the prefix test and the separate search.
    EXPECT_TRUE(r.Success) << marker;
    EXPECT_EQ(r.Command, "");
    EXPECT_TRUE(r.Output.starts_with("No QC command detected for this project type")) << r.Output;
    EXPECT_NE(r.Output.find("is not trusted"), std::string::npos) << r.Output;
    EXPECT_FALSE(Ran(r)) << marker;
  }

  // What the script writes lands in a throwaway copy of the workspace.
  auto ran = ws_.path() / "ran";
  Executable(ws_.path() / ".agent/qc.sh", "#!/bin/sh\necho checked > ran\ncat ran\n");
  TrustWorkspace();  // trusted, but the script was never approved
  auto r = Make().RunCheck(base::Context::Background());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Command, "");
  EXPECT_NE(r.Output.find("script .agent/qc.sh has not been approved"), std::string::npos) << r.Output;
  EXPECT_FALSE(fs::exists(ran));

  TrustWorkspace({".agent/qc.sh"});
  r = Make().RunCheck(base::Context::Background());
  EXPECT_TRUE(r.Success) << r.Output;
  EXPECT_EQ(r.Command, "./.agent/qc.sh");
  // The script printed this by reading back the file it wrote, so the write worked during the
  // check even though the workspace never gets the file.
  EXPECT_EQ(r.Output, "checked\n");
  EXPECT_FALSE(fs::exists(ran));

  // Same path, new text: the approval given to the old text must not carry over.
  Executable(ws_.path() / ".agent/qc.sh", "#!/bin/sh\necho changed > ran\n");
  r = Make().RunCheck(base::Context::Background());
  EXPECT_EQ(r.Command, "");
  EXPECT_NE(r.Output.find("changed since it was approved"), std::string::npos) << r.Output;
  EXPECT_FALSE(fs::exists(ran));
}

// Trusting a workspace approves the text of the files that say what the check runs; an
// edit of one (an auto-approved write of package.json's build script) is not run.
TEST_F(QcTest, AProjectFileChangedSinceItsTrustIsNotRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> approved;  // written, then trusted
    std::pair<const char*, const char*> after;                  // written after the trust
    bool runs;
  };
  // An empty name in the third column means no later edit. The rows with an added file show that a
  // new settings or build file stops the run even when the approved files are unchanged.
  const Case cases[] = {
      {"package.json as trusted", {{"package.json", "a"}}, {"", ""}, true},
      {"package.json rewritten", {{"package.json", "a"}}, {"package.json", "b"}, false},
      {"Cargo.toml as trusted", {{"Cargo.toml", "a"}}, {"", ""}, true},
      {"a build.rs added to a trusted crate", {{"Cargo.toml", "a"}}, {"build.rs", "fn main() {}"}, false},
      {"a build.rs trusted with it", {{"Cargo.toml", "a"}, {"build.rs", "fn main() {}"}}, {"", ""}, true},
      {"cargo settings added to a trusted crate", {{"Cargo.toml", "a"}}, {".cargo/config.toml", "[build]"}, false},
      {"an .npmrc added to a trusted package", {{"package.json", "a"}}, {".npmrc", "node-options=-r ./x.js"}, false},
      {"an .npmrc trusted with it", {{"package.json", "a"}, {".npmrc", "script-shell=./sh"}}, {"", ""}, true},
      {"go.mod as trusted", {{"go.mod", "module m"}}, {"", ""}, true},
      {"go.mod rewritten", {{"go.mod", "module m"}}, {"go.mod", "module m\ntoolchain go1.99"}, false},
      {"a go.work added to a trusted module", {{"go.mod", "module m"}}, {"go.work", "use ."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_.path());
    fs::create_directories(ws_.path());
    // Several rows approve the same text, such as package.json with "a", so old records are
    // removed to keep one row's approval from counting in the next.
    fs::remove_all(records_.path());
    fs::create_directories(records_.path());
    std::vector<fs::path> files;
    for (const auto& [name, text] : c.approved) {
      ws_.Write(name, text);
      files.emplace_back(name);
    }
    TrustWorkspace(files);
    if (*c.after.first) ws_.Write(c.after.first, c.after.second);
    auto r = Make().RunCheck(base::Context::Background());
    EXPECT_TRUE(r.Success);
    // Success is true in both outcomes, so the command and the tool's own output decide whether it
    // ran.
    EXPECT_EQ(!r.Command.empty(), c.runs) << r.Output;
    EXPECT_EQ(Ran(r), c.runs);
    if (!c.runs) { EXPECT_NE(r.Output.find("was not run"), std::string::npos) << r.Output; }
  }
}

TEST_F(QcTest, PastItsLimitFailsAndLeavesNoProcess) {
  // The shell waits for a background child, so two processes are alive when the limit strikes. The
  // 60 second sleep outlasts both the 3 second limit and the 10 second wait below, so it cannot
  // end by itself and hide a leftover.
  Executable(ws_.path() / ".agent/qc.sh",
             "#!/bin/sh\n"
             "echo started\n"
             "/bin/sleep 60 &\n"
             "wait\n");
  TrustWorkspace({".agent/qc.sh"});
  // The check's processes live in a namespace of their own: they are found by a mark in
  // their environment.
  const std::string mark = "QC_LIMIT_MARK=" + ws_.path().filename().string();
  env_.Set("QC_LIMIT_MARK", ws_.path().filename().string());
  auto marked = [&] {
    return test::LiveProcessesWhere("environ", [&](std::string_view env) { return test::HasEntry(env, mark); });
  };
  auto r = Make(std::chrono::milliseconds(3000)).RunCheck(base::Context::Background());
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Command, "./.agent/qc.sh");
  // Output written before the limit is still reported.
  EXPECT_EQ(r.Output, "started\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::vector<int>> left;
  // Polls again both when the process list could not be read and when it still has entries, as a
  // killed process may take a moment to disappear.
  while ((!(left = marked()) || !left->empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Keeps "the list could not be read" apart from "nothing is left".
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty()) << left->size() << " processes of the check left";

  // The caller's context ends it too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  // This manager has the default limit, so the 300 ms context is what ends the sleeping script.
  auto c = Make().RunCheck(ctx);
  cancel();
  EXPECT_FALSE(c.Success);
}

}  // namespace
