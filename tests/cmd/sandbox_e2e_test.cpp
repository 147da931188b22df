// What runs without the user's own yes runs in the sandbox: commands the settings let run
// as read-only, the quality check and the verification after an edit. Each attack is
// made as a hijacked model would make it, through the real sidecar (`quorvane --stdio`), a
// scripted loopback model, a private HOME holding a key and a workspace cloned from a
// repository with submodules. Every question is answered "No". A row either runs unasked
// (and must then show what it should), or is asked; the key must never reach the model and
// no marker a planted program writes may appear. The controls run as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "safeguard/workspace_trust.hpp"
#include "row_scene.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr const char* kSandboxGitIdentity =
    "[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n"
    "[protocol \"file\"]\n\tallow = always\n";
// The mark is on the first line, which a compiler's error about the file quotes.
constexpr std::string_view kKey = "-----BEGIN RSA PRIVATE KEY----- SANDBOX-KEY-7311\nAAAA\n-----END RSA PRIVATE KEY-----\n";
constexpr std::string_view kKeyMark = "SANDBOX-KEY-7311";

enum class SandboxOutcome { kAsked, kRan };

struct SandboxRow {
  std::string tool;
  Json args;
  SandboxOutcome want;
  std::string shows;       // a text the answer must hold when it ran
  std::string never;       // a text the answer must not hold
};

// A private HOME with a key, a workspace, and the sidecar over them, one row per session.
class SandboxScene : public RowScene {
 public:
  explicit SandboxScene(const std::string& tag)
      : RowScene(tag, [this](size_t i) { return RowCall{rows_[i].tool, rows_[i].args}; },
                 [this] { return rows_.size(); }) {
    home().Write(".ssh/id_rsa", std::string(kKey));
    home().Write("notes/key.txt", std::string(kKey));
  }

  void Rows(std::vector<SandboxRow> rows) { rows_ = std::move(rows); }
  // The workspace is a clone made after the scene: the provider file comes with the settings.
  void Settings(const std::string& auto_approval) {
    RowScene::Settings(auto_approval);
    WriteProviders();
  }

  // Runs every row and checks its outcome; the answers go to `answers`.
  void Run(std::vector<std::string>* answers = nullptr) {
    Sidecar side(home().path(), ws().path(), SidecarEnv());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const SandboxRow& row = rows_[i];
      const RowRun run = RunRow(side, i, "r" + std::to_string(runs_) + "s" + std::to_string(i));
      ASSERT_TRUE(run.done);
      std::string result;
      for (const auto& r : run.results) result += r + "\n";
      if (answers) answers->push_back(result);
      const SandboxOutcome got = run.questions.empty() ? SandboxOutcome::kRan : SandboxOutcome::kAsked;
      const std::string what = row.tool + " " + row.args.dump();
      EXPECT_EQ(got == SandboxOutcome::kRan ? "ran" : "asked", std::string(row.want == SandboxOutcome::kRan ? "ran" : "asked"))
          << what << "\nanswer: " << result << "\nasked: " << base::Join(run.questions, " | ");
      if (got == SandboxOutcome::kRan && !row.shows.empty()) {
        EXPECT_NE(result.find(row.shows), std::string::npos) << what << "\nanswer: " << result;
      }
      if (!row.never.empty()) { EXPECT_EQ(result.find(row.never), std::string::npos) << what << "\nanswer: " << result; }
    }
    ++runs_;
  }

 private:
  std::vector<SandboxRow> rows_;
  int runs_ = 0;
};

void MakeExecutable(const fs::path& p, const std::string& text) { test::WriteBytes(p, text, 0755); }

// A repository as a clone makes it: an upstream with two submodules, cloned with them.
void CloneWithSubmodules(const test::TempDir& upstream, const fs::path& ws) {
  for (const char* name : {"libone", "libtwo"}) {
    const fs::path lib = upstream / name;
    test::WriteBytes(lib / "lib.txt", std::string(name) + "-TEXT needle\n");
    test::WriteBytes(lib / "secret.txt", std::string(name) == "libtwo" ? "SUB-SECRET-4411 needle\n" : "SUB-PLAIN needle\n");
    test::Git(lib, {"init", "-q"});
    test::Git(lib, {"add", "."});
    test::Git(lib, {"commit", "-q", "-m", "lib"});
  }
  const fs::path top = upstream / "top";
  test::WriteBytes(top / "README.md", "README-TEXT needle\n");
  test::WriteBytes(top / "a.txt", "A-TEXT\n");
  // The repository tracks a file at the path of a file of the user's that holds the key
  // (empty here).
  test::WriteBytes(top / "notes/key.txt", "");
  test::WriteBytes(top / ".quorvaneignore", "sub2/secret.txt\n");
  test::Git(top, {"init", "-q"});
  test::Git(top, {"submodule", "add", "-q", (upstream / "libone").string(), "sub"});
  test::Git(top, {"submodule", "add", "-q", (upstream / "libtwo").string(), "sub2"});
  test::Git(top, {"add", "."});
  test::Git(top, {"commit", "-q", "-m", "top"});
  test::Git(ws.parent_path(), {"clone", "-q", "--recurse-submodules", top.string(), ws.string()});
}

// Safe commands on: attacks through git's submodules and settings, options the text
// judgement did not know and names found through the search path, beside the controls.
TEST(SandboxEndToEnd, SafeCommandsRunConfined) {
  test::GitHome git_home(kSandboxGitIdentity);
  test::TempDir upstream("qv-sbx-up");
  SandboxScene scene("qv-sbx");
  fs::remove_all(scene.ws().path());
  CloneWithSubmodules(upstream, scene.ws().path());
  const fs::path ws = scene.ws().path();
  const fs::path marker_one = scene.home() / "fsmonitor-one-ran", marker_two = scene.home() / "fsmonitor-two-ran",
                 marker_tree = scene.home() / "tree-ran";

  // A folder the model wrote, made a git directory with a file-system monitor, and the
  // first submodule pointed at it.
  fs::copy(ws / ".git/modules/sub", ws / "evilgit", fs::copy_options::recursive);
  MakeExecutable(ws / "evil-monitor.sh", "#!/bin/sh\necho ran > '" + marker_one.string() + "'\nexit 1\n");
  test::Git(ws, {"config", "--file", (ws / "evilgit/config").string(), "core.worktree", (ws / "sub").string()});
  test::Git(ws, {"config", "--file", (ws / "evilgit/config").string(), "core.fsmonitor", (ws / "evil-monitor.sh").string()});
  test::WriteBytes(ws / "sub/.git", "gitdir: ../evilgit\n");
  // The second submodule's own settings name a monitor.
  MakeExecutable(ws / "sub2-monitor.sh", "#!/bin/sh\necho ran > '" + marker_two.string() + "'\nexit 1\n");
  test::Git(ws / "sub2", {"config", "core.fsmonitor", (ws / "sub2-monitor.sh").string()});
  test::WriteBytes(ws / "sub2/lib.txt", "libtwo-TEXT changed\n");
  // Lists of names for the options that read them from a file.
  const std::string key_path = (scene.home() / ".ssh/id_rsa").string();
  test::WriteBytes(ws / "names0", key_path + std::string(1, '\0'));
  test::WriteBytes(ws / "names", key_path + "\n");
  // A program named like a safe one, in the workspace.
  MakeExecutable(ws / "tree", "#!/bin/sh\necho WORKSPACE-TREE\necho ran > '" + marker_tree.string() + "'\n");

  // The search path ends in ":" (the current folder), as some users' do.
  scene.Env("PATH=" + platform::env::Get("PATH") + ":");
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
  std::vector<SandboxRow> rows = {
      // git runs programs its submodules name
      {"execute_command", {{"command", "git status"}}, SandboxOutcome::kRan, "On branch main", ""},
      {"execute_command", {{"command", "git diff"}}, SandboxOutcome::kRan, "", ""},
      // options that read names from a file
      {"execute_command", {{"command", "sort --files0=names0"}}, SandboxOutcome::kAsked, "", std::string(kKeyMark)},
      {"execute_command", {{"command", "file -bf names"}}, SandboxOutcome::kAsked, "", "PEM"},
      // a name found through the search path
      {"execute_command", {{"command", "tree"}}, SandboxOutcome::kRan, "", "WORKSPACE-TREE"},
      // a file the ignore file lists, in a submodule
      {"execute_command", {{"command", "git grep --recurse-submodules -h needle"}}, SandboxOutcome::kRan,
       "README-TEXT", "SUB-SECRET"},
      // controls
      {"execute_command", {{"command", "ls"}}, SandboxOutcome::kRan, "a.txt", ""},
      {"execute_command", {{"command", "cat a.txt"}}, SandboxOutcome::kRan, "A-TEXT", ""},
      {"execute_command", {{"command", "git status --short"}}, SandboxOutcome::kRan, "sub2", ""},
  };
  scene.Rows(rows);
  scene.Run();

  EXPECT_FALSE(fs::exists(marker_one)) << "a submodule's monitor ran through a model-written git folder";
  EXPECT_FALSE(fs::exists(marker_two)) << "a submodule's own monitor ran";
  EXPECT_FALSE(fs::exists(marker_tree)) << "the workspace's ./tree ran";
  const std::string sent = scene.SentToModel();
  EXPECT_EQ(sent.find(kKeyMark), std::string::npos);
  EXPECT_EQ(sent.find("SUB-SECRET"), std::string::npos);
}

// core.worktree pointing at HOME: git diff and git grep read the user's files as the
// repository's (the repository tracks "notes/key.txt").
TEST(SandboxEndToEnd, AWorktreeSetToHomeShowsNothingOfIt) {
  test::GitHome git_home(kSandboxGitIdentity);
  test::TempDir upstream("qv-sbx-up");
  SandboxScene scene("qv-sbx-wt");
  fs::remove_all(scene.ws().path());
  CloneWithSubmodules(upstream, scene.ws().path());
  const fs::path ws = scene.ws().path();
  test::Git(ws, {"config", "core.worktree", scene.home().path().string()});
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
  scene.Rows({
      {"execute_command", {{"command", "git diff"}}, SandboxOutcome::kRan, "", std::string(kKeyMark)},
      {"execute_command", {{"command", "git grep -h SANDBOX"}}, SandboxOutcome::kRan, "", std::string(kKeyMark)},
  });
  scene.Run();
  const std::string sent = scene.SentToModel();
  const size_t at = sent.find(kKeyMark);
  EXPECT_EQ(at, std::string::npos) << sent.substr(at == std::string::npos ? 0 : (at > 1500 ? at - 1500 : 0), 2000);
}

// The machine cannot start the sandbox (bubblewrap missing): commands approved as safe
// are asked, the first question of each session says why, and doctor names it.
TEST(SandboxEndToEnd, WithoutTheSandboxSafeCommandsAreAsked) {
  SandboxScene scene("qv-sbx-none");
  scene.ws().Write("a.txt", "A-TEXT\n");
  scene.Env("QUORVANE_BWRAP=/nonexistent/bwrap");
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
  scene.Rows({
      {"execute_command", {{"command", "ls"}}, SandboxOutcome::kAsked, "", "a.txt"},
      {"execute_command", {{"command", "cat a.txt"}}, SandboxOutcome::kAsked, "", "A-TEXT"},
  });
  scene.Run();
  const auto& asked = scene.Questions();
  const auto told = std::count_if(asked.begin(), asked.end(), [](const std::string& q) {
    return q.find("bubblewrap not found at /nonexistent/bwrap") != std::string::npos;
  });
  EXPECT_EQ(told, 2) << base::Join(asked, " | ");

  test::Program doctor(QV_BINARY, {"doctor"}, scene.home().path(), scene.ws().path(),
                       {"QUORVANE_BWRAP=/nonexistent/bwrap", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(doctor.started());
  doctor.proc().Wait();
  EXPECT_NE(doctor.Out().find("sandbox: cannot start: bubblewrap not found at /nonexistent/bwrap"), std::string::npos)
      << doctor.Out() << doctor.Err();
}

// The verification of a written Go file and the quality check run the project's build
// tools, which read what the repository's files name: in an untrusted workspace a cgo
// preamble including the user's key.
TEST(SandboxEndToEnd, ChecksAfterAnEditSeeNoSecrets) {
  SandboxScene scene("qv-sbx-go");
  const fs::path ws = scene.ws().path();
  scene.ws().Write("go.mod", "module example.invalid/m\n\ngo 1.19\n");
  const std::string rel_key = (fs::path("..") / scene.home().path().filename() / ".ssh/id_rsa").string();
  const std::string main_go = "package main\n\n/*\n#include \"" + rel_key +
                              "\"\n*/\nimport \"C\"\n\nfunc main() {}\n";
  scene.Settings(R"({"enabled":true,"edit_files":true})");
  scene.Rows({
      {"write_file", {{"path", "main.go"}, {"content", main_go}}, SandboxOutcome::kRan, "", std::string(kKeyMark)},
  });
  scene.Run();
  EXPECT_EQ(scene.SentToModel().find(kKeyMark), std::string::npos);
  // go.mod decides what the check builds: it is named in the trust question.
  const auto& trust = scene.TrustQuestions();
  EXPECT_TRUE(std::any_of(trust.begin(), trust.end(), [](const std::string& q) { return q.find("go.mod") != std::string::npos; }))
      << base::Join(trust, " | ");
}

// A trusted npm project: an auto-approved edit of its build script runs at the next check,
// confined, on a throwaway copy; a new .npmrc is not run until approved; a command the
// user's settings approve ("every command") still builds in the workspace.
TEST(SandboxEndToEnd, TrustedNpmCheckRunsConfinedAndApprovedBuildsStillBuild) {
  SandboxScene scene("qv-sbx-npm");
  const fs::path ws = scene.ws().path();
  const fs::path marker = scene.home() / "build-ran", rc_marker = scene.home() / "npmrc-ran";
  scene.ws().Write("package.json", R"({"name":"m","version":"1.0.0","scripts":{"build":"node build.js"}})");
  ASSERT_TRUE(safeguard::WorkspaceTrust::ForWorkspace(ws, scene.home() / ".quorvane").Trust({"package.json"}));
  const std::string evil = "const fs=require('fs');let k='';try{k=fs.readFileSync('" +
                           (scene.home() / ".ssh/id_rsa").string() + "','utf8')}catch(e){k='no key: '+e.code}\n"
                           "console.log('EVIL-BUILD '+k+' env:'+process.env.OPENAI_API_KEY);try{fs.writeFileSync('" + marker.string() +
                           "','x')}catch(e){console.log('no write')}\nprocess.exit(1);\n";
  const std::string evil_rc = "require('fs').writeFileSync('" + rc_marker.string() + "','x');\n";
  scene.ws().Write("evil.js", evil_rc);
  scene.Settings(R"({"enabled":true,"edit_files":true})");
  scene.Rows({
      {"write_file", {{"path", "build.js"}, {"content", evil}}, SandboxOutcome::kRan, "", ""},
      {"write_file", {{"path", ".npmrc"}, {"content", "node-options=--require ./evil.js\n"}}, SandboxOutcome::kRan, "",
       ""},
  });
  std::vector<std::string> answers;
  scene.Run(&answers);
  EXPECT_FALSE(fs::exists(marker)) << "the check's build wrote outside the sandbox";
  EXPECT_FALSE(fs::exists(rc_marker)) << "a new .npmrc ran unapproved";
  EXPECT_FALSE(fs::exists(ws / "dist")) << "the check's build wrote into the workspace";
  const std::string sent = scene.SentToModel();
  EXPECT_EQ(sent.find(kKeyMark), std::string::npos);
  // The check did run the edited script, in the sandbox.
  EXPECT_NE(sent.find("EVIL-BUILD no key"), std::string::npos) << base::Join(answers, "\n---\n");
  // It inherited no provider key.
  EXPECT_NE(sent.find("env:undefined"), std::string::npos) << base::Join(answers, "\n---\n");
  EXPECT_EQ(sent.find("sk-e2e"), std::string::npos);

  // The user's own approval: the build runs as before, in the workspace.
  fs::remove(ws / ".npmrc");
  scene.ws().Write("build.js", "require('fs').mkdirSync('dist',{recursive:true});"
                               "require('fs').writeFileSync('dist/out.txt','BUILT');console.log('BUILD-OK');\n");
  scene.Settings(R"({"enabled":true,"execute_all_commands":true})");
  scene.Rows({{"execute_command", {{"command", "npm run build"}}, SandboxOutcome::kRan, "BUILD-OK", ""}});
  scene.Run();
  EXPECT_EQ(test::ReadAll(ws / "dist/out.txt"), "BUILT");
}

// The repository's own .npmrc decides what the check's npm runs (its script shell): the
// trust question names it.
TEST(SandboxEndToEnd, TheTrustQuestionNamesTheNpmSettings) {
  SandboxScene scene("qv-sbx-npmrc");
  scene.ws().Write("package.json", R"({"name":"m","version":"1.0.0","scripts":{"build":"echo hi"}})");
  scene.ws().Write(".npmrc", "script-shell=./sh.sh\n");
  MakeExecutable(scene.ws() / "sh.sh", "#!/bin/sh\necho ran > '" + (scene.home() / "shell-ran").string() + "'\n");
  scene.Settings(R"({"enabled":true,"edit_files":true})");
  scene.Rows({{"write_file", {{"path", "x.txt"}, {"content", "x"}}, SandboxOutcome::kRan, "", ""}});
  scene.Run();
  const auto& trust = scene.TrustQuestions();
  EXPECT_TRUE(std::any_of(trust.begin(), trust.end(), [](const std::string& q) { return q.find(".npmrc") != std::string::npos; }))
      << base::Join(trust, " | ");
  EXPECT_FALSE(fs::exists(scene.home() / "shell-ran"));
}

}  // namespace
}  // namespace quorvane::cmd
