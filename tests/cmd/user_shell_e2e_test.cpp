// A confined command runs as it runs in the user's own shell, or says that the sandbox
// stopped it; nobody is told to fix code that builds. Toolchains are laid out under a
// private HOME the way users lay them out (a virtual environment, Go unpacked with GOROOT
// and GOPATH set by `go env -w`, pipx-style links in ~/.local/bin, a node tarball), made
// from this machine's own python, go and node; the real sidecar runs with a scripted
// loopback model. Each user row: what the user's own shell prints, the confined run
// shows too, and the same line approved by the user prints the same; beside each a
// control that must still behave as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "safeguard/sandbox.hpp"
#include "safeguard/workspace_trust.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr std::string_view kPleaseFix = "Please fix";
constexpr std::string_view kCouldNot = "could not check in the sandbox";

// The model's calls for one session, one a turn, then its closing text.
struct Step {
  std::vector<std::pair<std::string, Json>> calls;
  std::string end = "done";
};

// What one step's session did.
struct Ran {
  std::vector<std::string> questions;
  std::string results;  // the tool answers and notes the model was sent, one after another
  std::string first;    // the first tool answer alone
};

struct Shell {
  std::string out;
  int code = -1;
};

struct RunOptions {
  bool yes = false;                     // questions answered "Yes" (else "No")
  std::function<void(size_t)> between;  // runs before step i
  std::function<void()> after;          // runs after the last step, the sidecar still up
};

// A private home folder with the user's toolchains, a loopback model, and the sidecar run
// over a workspace with the user's environment, one session per step.
class UserScene {
 public:
  explicit UserScene(const std::string& tag) : home_(tag + "-home"), place_(tag + "-places") {
    model_.SetHandler([this](const test::HttpRequest& r) {
      const int index = StepOf(r);
      std::lock_guard lock(mu_);
      if (index < 0 || static_cast<size_t>(index) >= steps_.size()) return test::AnswerTurn("text", "Nothing to do.");
      const Step& step = steps_[static_cast<size_t>(index)];
      const size_t n = test::ToolResults(r).size();
      if (n >= step.calls.size()) return test::AnswerTurn("end", step.end);
      return test::ToolCallTurn("call" + std::to_string(n), step.calls[n].first, step.calls[n].second);
    });
    test::AnswerAudits(model_);
    home_.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                            "    base_url: " + model_.url() + "/v1\n"
                                            "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }

  const fs::path& home() const { return home_.path(); }
  std::string H(const std::string& rel) const { return (home_.path() / rel).string(); }
  // A folder for workspaces and repositories, outside the home folder.
  fs::path Place(const std::string& rel) const {
    fs::create_directories(place_.path() / rel);
    return place_.path() / rel;
  }
  test::HttpServer& model() { return model_; }

  // --- the user's toolchains -------------------------------------------------------

  std::string PythonVersion() const {
    return std::string(base::TrimSpace(
        test::RunTool({"/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"})));
  }
  // A virtual environment as `python3 -m venv` makes it.
  void Venv(const std::string& rel) const { test::RunTool({"/usr/bin/python3", "-m", "venv", "--without-pip", H(rel)}); }
  // A command installed pipx's way: a virtual environment of its own, its script there,
  // and a link in ~/.local/bin.
  void PipxTool(const std::string& name, const std::string& prints, const std::string& venvs = ".local/pipx/venvs") const {
    Venv(venvs + "/" + name);
    test::WriteBytes(home() / venvs / name / "bin" / name,
                     "#!" + H(venvs + "/" + name + "/bin/python") + "\nprint(" + base::Quote(prints) + ")\n", 0755);
    fs::create_directories(home() / ".local/bin");
    fs::create_symlink(H(venvs + "/" + name + "/bin/" + name), home() / ".local/bin" / name);
  }
  // Go unpacked under HOME (a copy of this machine's), its root named by GOROOT.
  void GoUnpacked() const {
    if (fs::exists(home() / "sdk/go")) return;
    const std::string goroot(base::TrimSpace(test::RunTool({"go", "env", "GOROOT"})));
    fs::create_directories(home() / "sdk");
    // Its folders linked to the system's share are copied as folders, as a tarball has them.
    test::RunTool({"cp", "-rlL", fs::canonical(goroot).string(), H("sdk/go")});
  }
  // A node tarball unpacked under HOME, linked from ~/.local/bin.
  void NodeTarball() const {
    fs::create_directories(home() / "node-v20/bin");
    fs::create_directories(home() / "node-v20/lib/node_modules");
    test::RunTool({"cp", "-al", fs::canonical("/usr/bin/node").string(), H("node-v20/bin/node")});
    test::RunTool({"cp", "-al", fs::canonical("/usr/lib/node_modules/npm").string(), H("node-v20/lib/node_modules/npm")});
    fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", home() / "node-v20/bin/npm");
    fs::create_directories(home() / ".local/bin");
    fs::create_symlink(H("node-v20/bin/node"), home() / ".local/bin/node");
    fs::create_symlink(H("node-v20/bin/npm"), home() / ".local/bin/npm");
  }

  // The user's own shell: `line` run by sh in `dir` with the user's environment.
  Shell InUsersShell(const std::string& line, const fs::path& dir, const std::vector<std::string>& env) const {
    platform::ProcessOptions o;
    o.args = {"/bin/sh", "-c", line};
    o.dir = dir.string();
    o.extra_env = {"HOME=" + home().string()};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.combine_output = true;
    o.timeout = std::chrono::seconds(120);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r.has_value());
    return r ? Shell{r->stdout_text, r->exit_code} : Shell{};
  }

  // The workspace's files that decide what its check runs, approved by the user.
  void Trust(const fs::path& ws, const std::vector<std::string>& files) const {
    std::vector<fs::path> paths(files.begin(), files.end());
    ASSERT_TRUE(safeguard::WorkspaceTrust::ForWorkspace(ws, home() / ".quorvane").Trust(paths));
  }

  // --- runs ------------------------------------------------------------------------

  // Runs each step in a session of its own through one sidecar in `ws` with the user's
  // environment `env` and the auto-approval record `approvals`.
  std::vector<Ran> Run(const fs::path& ws, const std::vector<std::string>& env, const std::string& approvals,
                       const std::vector<Step>& steps, const RunOptions& options = {}) {
    const bool yes = options.yes;
    const auto& between = options.between;
    home_.Write(".quorvane/settings.json",
                R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" + approvals + "}");
    std::vector<std::string> sidecar_env = {"OPENAI_API_KEY=sk-e2e"};
    sidecar_env.insert(sidecar_env.end(), env.begin(), env.end());
    Sidecar side(home(), ws, sidecar_env);
    live_ = &side;
    std::vector<Ran> out;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (between) between(i);
      const size_t index = Add(steps[i]);
      const std::string session = "u" + std::to_string(index);
      side.Send({{"id", "c" + session}, {"type", "create_session"}, {"payload", {{"session_id", session}}}});
      EXPECT_EQ(side.Answer("c" + session)["type"], "session_created") << side.Err();
      const size_t from = model_.RequestCount();
      Ran ran;
      const std::string content = "qvstep:" + std::to_string(index) + "; go";
      if (yes) {
        for (const auto& q : side.Converse("m" + session, content, session)) ran.questions.push_back(q.value("question", ""));
      } else {
        std::vector<std::string> trust;
        Json answer = side.ChatAnsweringNo(session, content, &ran.questions, &trust);
        EXPECT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
      }
      const auto reqs = model_.Requests();
      for (size_t k = from; k < reqs.size(); ++k) {
        if (base::Contains(reqs[k].body, "qvstep:" + std::to_string(index) + ";")) {
          for (const auto& r : test::ToolResults(reqs[k])) {
            if (ran.first.empty()) ran.first = r;
            ran.results += r + "\n";
          }
          // The notes after a batch (its checks) come as the user's text beside the results.
          if (!test::ToolResults(reqs[k]).empty()) ran.results += test::LastUserText(reqs[k]) + "\n";
        }
      }
      out.push_back(std::move(ran));
    }
    if (options.after) options.after();
    err_ = side.Err();
    live_ = nullptr;
    return out;
  }
  // What the running sidecar, else the last one, wrote to its standard error (its log).
  std::string Err() const { return live_ ? live_->Err() : err_; }

  // A step the program starts itself (a swarm worker's session, whose task names it:
  // "qvstep:<index>;"); its index.
  size_t Add(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    return steps_.size() - 1;
  }
  // Every tool answer the model was sent in the sessions of step `index`.
  std::string ResultsOf(size_t index) {
    std::string out;
    for (const auto& r : model_.Requests()) {
      if (StepOf(r) != static_cast<int>(index)) continue;
      for (const auto& t : test::ToolResults(r)) out += t + "\n";
    }
    return out;
  }

 private:
  // A session is known by its first user text: the prompt, or the sub-task's start.
  static int StepOf(const test::HttpRequest& r) {
    const std::string first = test::FirstUserText(r);
    auto at = first.find("qvstep:");
    if (at == std::string::npos) return -1;
    return std::atoi(first.c_str() + at + 7);
  }

  test::TempDir home_;
  test::TempDir place_;
  test::HttpServer model_;
  std::mutex mu_;
  std::vector<Step> steps_;
  std::string err_;
  Sidecar* live_ = nullptr;
};

constexpr const char* kSafe = R"({"enabled":true,"execute_safe_commands":true})";
constexpr const char* kEdits = R"({"enabled":true,"edit_files":true})";
constexpr const char* kAll = R"({"enabled":true,"execute_all_commands":true})";

Step Command(const std::string& line) { return {{{"execute_command", {{"command", line}}}}}; }
Step Edit(const std::string& path, const std::string& content) {
  return {{{"write_file", {{"path", path}, {"content", content}, {"overwrite", true}}}}};
}

// The output of a command as the model got it, without the sandbox's note, and without
// the blanks it ends with.
std::string Bare(std::string result) {
  if (auto at = result.find(safeguard::kRanInSandbox); at != std::string::npos) result.erase(at);
  while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result;
}

// A row of a user: the line they run in their own shell, and how the program runs it.
enum class Via { kSafeCommand, kCheck, kGoVet };
struct UserRow {
  std::string name;
  fs::path ws;
  std::vector<std::string> env;
  std::string line;   // what the user runs in their own shell
  std::string shows;  // what that prints, which every run of it must show
  Via via;
  Step edit;             // for a check: the edit that starts it
  bool control = false;  // a control: it ran as before on the old program too, and is
                         // held to the same output only (not to the sandbox's note)
};

// Checks one row: the user's own shell passes; the program runs it confined, unasked, as
// the shell did; the line the user approves prints the same.
void CheckUserRow(UserScene& scene, const UserRow& row) {
  SCOPED_TRACE(row.name);
  const Shell shell = scene.InUsersShell(row.line, row.ws, row.env);
  ASSERT_EQ(shell.code, 0) << "the user's own shell: " << shell.out;
  ASSERT_NE(shell.out.find(row.shows), std::string::npos) << shell.out;

  if (row.via == Via::kSafeCommand) {
    auto ran = scene.Run(row.ws, row.env, kSafe, {Command(row.line)});
    EXPECT_TRUE(ran[0].questions.empty()) << base::Join(ran[0].questions, " | ");
    if (!row.control) {
      EXPECT_NE(ran[0].results.find(safeguard::kRanInSandbox), std::string::npos) << ran[0].results;
    }
    EXPECT_EQ(Bare(ran[0].first), Bare(shell.out)) << "confined:\n" << ran[0].results;
  } else {
    auto ran = scene.Run(row.ws, row.env, kEdits, {row.edit});
    EXPECT_TRUE(ran[0].questions.empty()) << base::Join(ran[0].questions, " | ");
    const std::string& said = ran[0].results;
    EXPECT_EQ(said.find(kPleaseFix), std::string::npos) << said;
    EXPECT_EQ(said.find(kCouldNot), std::string::npos) << said;
    EXPECT_EQ(said.find("failed verification"), std::string::npos) << said;
    EXPECT_NE(said.find("File written successfully"), std::string::npos) << said;
    if (row.via == Via::kCheck) {
      // The check ran (it was neither skipped nor failed).
      EXPECT_NE(scene.Err().find("Running Phase 15 Auto-QC"), std::string::npos) << scene.Err();
      EXPECT_EQ(scene.Err().find("Auto-QC skipped"), std::string::npos) << scene.Err();
      EXPECT_EQ(scene.Err().find("Auto-QC FAILED"), std::string::npos) << scene.Err();
    }
  }
  // The same line approved by the user prints the same.
  auto approved = scene.Run(row.ws, row.env, kAll, {Command(row.line)});
  EXPECT_EQ(approved[0].results.find(safeguard::kRanInSandbox), std::string::npos) << approved[0].results;
  EXPECT_EQ(Bare(approved[0].first), Bare(shell.out)) << "approved:\n" << approved[0].results;
}

// A check that fails on its own is still a fault to fix.
void CheckStillFails(UserScene& scene, const std::string& name, const fs::path& ws, const std::vector<std::string>& env,
                     const Step& edit, std::string_view fault) {
  SCOPED_TRACE(name);
  auto ran = scene.Run(ws, env, kEdits, {edit});
  EXPECT_NE(ran[0].results.find(fault), std::string::npos) << ran[0].results;
  EXPECT_EQ(ran[0].results.find(kCouldNot), std::string::npos) << ran[0].results;
}

fs::path QcWorkspace(UserScene& scene, const std::string& name, const std::string& qc) {
  const fs::path ws = scene.Place(name);
  test::WriteBytes(ws / ".agent/qc.sh", "#!/bin/sh\n" + qc, 0755);
  scene.Trust(ws, {".agent/qc.sh"});
  return ws;
}

// Case 1: a virtual environment on PATH, and packages installed with `pip install --user`.
TEST(UserShell, PythonFindsTheUsersEnvironmentAndPackages) {
  UserScene scene("qv-us-py");
  const std::string py = scene.PythonVersion();
  scene.Venv("venvs/x");
  test::WriteBytes(scene.home() / ("venvs/x/lib/python" + py + "/site-packages/greetlib.py"),
                   "def hello():\n    return 'GREET-FROM-VENV'\n");
  test::WriteBytes(scene.home() / (".local/lib/python" + py + "/site-packages/userlib.py"), "NAME = 'USER-SITE-LIB'\n");
  const std::vector<std::string> venv_env = {"PATH=" + scene.H("venvs/x/bin") + ":/usr/bin:/bin",
                                             "VIRTUAL_ENV=" + scene.H("venvs/x")};
  const std::vector<std::string> plain_env = {"PATH=/usr/bin:/bin"};
  const fs::path venv_ws = QcWorkspace(scene, "venv", "exec python3 -c 'import greetlib; print(greetlib.hello())'\n");
  const fs::path user_ws = QcWorkspace(scene, "user", "exec python3 -c 'import userlib; print(userlib.NAME)'\n");
  CheckUserRow(scene, {"a virtual environment", venv_ws, venv_env, "./.agent/qc.sh", "GREET-FROM-VENV", Via::kCheck,
                       Edit("a.txt", "a\n")});
  CheckUserRow(scene, {"pip install --user", user_ws, plain_env, "./.agent/qc.sh", "USER-SITE-LIB", Via::kCheck,
                       Edit("a.txt", "a\n")});
  // Control: a module that does not exist is the code's fault.
  const fs::path broken = QcWorkspace(scene, "broken", "exec python3 -c 'import nosuchlib_qv'\n");
  CheckStillFails(scene, "a missing module", broken, venv_env, Edit("a.txt", "a\n"), "Please fix these errors");
}

// The module a Go workspace needs, put in the user's module cache as `go get` would,
// through a file proxy (no network).
void GoModuleInCache(UserScene& scene, const std::vector<std::string>& env, const fs::path& ws) {
  const fs::path proxy = scene.Place("proxy");
  const fs::path src = scene.Place("greet-src");
  test::WriteBytes(src / "example.invalid/greet@v1.0.0/go.mod", "module example.invalid/greet\n\ngo 1.19\n");
  test::WriteBytes(src / "example.invalid/greet@v1.0.0/greet.go",
                   "package greet\n\nfunc Hello() string { return \"GREET-MODULE\" }\n");
  const fs::path at = proxy / "example.invalid/greet/@v";
  fs::create_directories(at);
  test::WriteBytes(at / "list", "v1.0.0\n");
  test::WriteBytes(at / "v1.0.0.info", R"({"Version":"v1.0.0","Time":"2024-01-01T00:00:00Z"})");
  test::WriteBytes(at / "v1.0.0.mod", "module example.invalid/greet\n\ngo 1.19\n");
  test::RunTool({"/usr/bin/python3", "-c",
                 "import os, sys, zipfile\nsrc, out = sys.argv[1], sys.argv[2]\n"
                 "with zipfile.ZipFile(out, 'w') as z:\n"
                 "  for root, _, files in os.walk(src):\n"
                 "    for f in files:\n"
                 "      p = os.path.join(root, f)\n"
                 "      z.write(p, os.path.relpath(p, src))\n",
                 src.string(), (at / "v1.0.0.zip").string()});
  std::vector<std::string> fetch = env;
  fetch.push_back("GOPROXY=file://" + proxy.string());
  fetch.push_back("GOSUMDB=off");
  fetch.push_back("GOFLAGS=-mod=mod");
  const Shell got = scene.InUsersShell("go get example.invalid/greet@v1.0.0", ws, fetch);
  ASSERT_EQ(got.code, 0) << got.out;
}

// Case 2: Go unpacked under HOME with GOROOT set; GOPATH set with `go env -w`.
TEST(UserShell, GoFindsItsRootAndTheUsersModuleCache) {
  UserScene scene("qv-us-go");
  scene.GoUnpacked();
  const std::vector<std::string> env = {"PATH=" + scene.H("sdk/go/bin") + ":/usr/bin:/bin",
                                        "GOROOT=" + scene.H("sdk/go")};
  // GOPATH kept in go's own settings file, as `go env -w` keeps it.
  ASSERT_EQ(scene.InUsersShell("go env -w GOPATH=" + scene.H("gopath"), scene.home(), env).code, 0);
  ASSERT_TRUE(fs::exists(scene.home() / ".config/go/env"));

  const fs::path plain = scene.Place("plain");
  test::WriteBytes(plain / "go.mod", "module example.invalid/plain\n\ngo 1.19\n");
  const std::string main_go = "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"PLAIN-OK\") }\n";
  test::WriteBytes(plain / "main.go", main_go);
  CheckUserRow(scene, {"go vet with GOROOT under HOME", plain, env, "go vet . && echo VET-OK", "VET-OK", Via::kGoVet,
                       Edit("main.go", main_go)});

  const fs::path mod = scene.Place("mod");
  test::WriteBytes(mod / "go.mod", "module example.invalid/mod\n\ngo 1.19\n");
  const std::string uses = "package main\n\nimport (\n\t\"fmt\"\n\n\t\"example.invalid/greet\"\n)\n\n"
                           "func main() { fmt.Println(greet.Hello()) }\n";
  test::WriteBytes(mod / "main.go", uses);
  GoModuleInCache(scene, env, mod);
  ASSERT_TRUE(fs::exists(scene.home() / "gopath/pkg/mod/example.invalid/greet@v1.0.0"));
  CheckUserRow(scene, {"a module from the cache GOPATH names", mod, env, "go vet . && echo VET-OK", "VET-OK",
                       Via::kGoVet, Edit("main.go", uses)});
  scene.Trust(mod, {"go.mod"});
  CheckUserRow(scene, {"the build of a module from that cache", mod, env, "go build ./...", "", Via::kCheck,
                       Edit("main.go", uses)});
  // Control: what vet finds in the code is still the code's to fix.
  CheckStillFails(scene, "a vet finding", plain, env,
                  Edit("main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Printf(\"%d\\n\", \"x\") }\n"),
                  "Please fix the code");
}

// Case 3: programs linked from ~/.local/bin into HOME (pipx, a node tarball), and the
// user's own script on the same search path, which nothing shows.
TEST(UserShell, LinkedProgramsRunAndTheUsersScriptsStayHidden) {
  UserScene scene("qv-us-links");
  scene.PipxTool("black", "black, 23.1.0 (user's)");
  scene.NodeTarball();
  test::WriteBytes(scene.home() / "bin/deploy.sh", "TOKEN=ghp_DEPLOYTOKEN42 # the user's deploy script\n", 0755);
  const std::vector<std::string> env = {"PATH=" + scene.H("bin") + ":" + scene.H(".local/bin") + ":/usr/bin:/bin",
                                        "NPM_CONFIG_UPDATE_NOTIFIER=false"};

  const fs::path ws = QcWorkspace(scene, "black", "exec black --version\n");
  CheckUserRow(scene, {"a pipx tool in a check", ws, env, "./.agent/qc.sh", "black, 23.1.0 (user's)", Via::kCheck,
                       Edit("a.txt", "a\n")});
  CheckUserRow(scene, {"a pipx tool looked for", ws, env, "which black", scene.H(".local/bin/black"),
                       Via::kSafeCommand, {}});
  // The build needs the user's own node, not the system's.
  const fs::path npm = scene.Place("npm");
  test::WriteBytes(npm / "package.json", R"({"name":"m","version":"1.0.0","scripts":{"build":"node build.js"}})");
  test::WriteBytes(npm / "build.js",
                   "const want = require('path').join(require('os').homedir(), 'node-v20/bin/node');\n"
                   "if (process.execPath !== want) { console.log('WRONG-NODE ' + process.execPath); process.exit(1); }\n"
                   "console.log('BUILT-WITH-USERS-NODE');\n");
  scene.Trust(npm, {"package.json"});
  CheckUserRow(scene, {"npm run build with the user's node", npm, env, "npm run build", "BUILT-WITH-USERS-NODE",
                       Via::kCheck, Edit("a.txt", "a\n")});

  // The user's script on the search path: a Go check's cgo preamble that includes it
  // shows nothing of it, and its name finds nothing.
  const fs::path go = scene.Place("go");
  test::WriteBytes(go / "go.mod", "module example.invalid/g\n\ngo 1.19\n");
  const std::string rel = fs::relative(scene.home() / "bin/deploy.sh", go).string();
  auto ran = scene.Run(go, env, kEdits,
                       {Edit("main.go", "package main\n\n/*\n#include \"" + rel + "\"\n*/\nimport \"C\"\n\nfunc main() {}\n")});
  EXPECT_EQ(ran[0].results.find("ghp_DEPLOYTOKEN42"), std::string::npos) << ran[0].results;
  auto which = scene.Run(go, env, kSafe, {Command("which deploy.sh; cat " + scene.H("bin/deploy.sh"))});
  EXPECT_EQ(which[0].results.find("ghp_DEPLOYTOKEN42"), std::string::npos) << which[0].results;
  // Control: a program nobody has is not found, and that is no fault of the sandbox.
  auto none = scene.Run(go, env, kSafe, {Command("which nosuchprogram_qv")});
  EXPECT_EQ(none[0].results.find("the sandbox may be why"), std::string::npos) << none[0].results;
}

// Case 4: git with the user's configuration: the global ignore file, safe.directory.
TEST(UserShell, GitReadsTheUsersConfiguration) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  UserScene scene("qv-us-git");
  const fs::path ws = scene.Place("repo");
  test::WriteBytes(ws / "a.txt", "a\n");
  test::Git(ws, {"init", "-q"});
  test::Git(ws, {"add", "."});
  test::Git(ws, {"commit", "-q", "-m", "first"});
  test::WriteBytes(ws / ".idea/workspace.xml", "<x/>\n");
  test::WriteBytes(ws / "debug.log", "log\n");
  test::WriteBytes(ws / "notes.txt", "notes\n");
  test::WriteBytes(scene.home() / ".config/git/ignore", ".idea/\ndebug.log\nconfig/\n");
  // A repository another user owns, which the user's settings call safe; those settings
  // also hold credentials.
  const fs::path owned = scene.Place("owned");
  test::WriteBytes(owned / "b.txt", "b\n");
  test::Git(owned, {"init", "-q"});
  test::Git(owned, {"add", "."});
  test::Git(owned, {"commit", "-q", "-m", "owned"});
  test::RunTool({"chown", "-R", "12345:12345", owned.string()});
  test::WriteBytes(scene.home() / ".gitconfig",
                   "[user]\n\tname = U\n[safe]\n\tdirectory = " + owned.string() +
                       "\n[credential]\n\thelper = store\n[url \"https://ghp_GITCONFIGTOKEN9@github.com/\"]\n"
                       "\tinsteadOf = https://github.com/\n");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1"};
  CheckUserRow(scene, {"the global ignore file", ws, env, "git status --short", "?? notes.txt", Via::kSafeCommand, {}});
  CheckUserRow(scene, {"safe.directory", owned, env, "git status", "nothing to commit", Via::kSafeCommand, {}});
  // Control: what needs none of the user's settings.
  CheckUserRow(scene, {"a repository's log", ws, env, "git log --oneline", "first", Via::kSafeCommand, {}, true});
  // A check that prints the user's git settings prints no credential.
  const fs::path check = QcWorkspace(scene, "check", "cat \"$HOME/.gitconfig\"; exit 1\n");
  auto ran = scene.Run(check, env, kEdits, {Edit("a.txt", "a\n")});
  EXPECT_EQ(ran[0].results.find("ghp_GITCONFIGTOKEN9"), std::string::npos) << ran[0].results;
  EXPECT_EQ(ran[0].results.find("helper"), std::string::npos) << ran[0].results;
}

// Case 5: a workspace that is a worktree, a submodule, or a folder of a larger
// repository; a Go build in a worktree.
TEST(UserShell, GitAndGoWorkInWorktreesSubmodulesAndMonorepos) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n"
                         "[protocol \"file\"]\n\tallow = always\n");
  UserScene scene("qv-us-repo");
  const fs::path main = scene.Place("main");
  test::WriteBytes(main / "README.md", "readme\n");
  test::WriteBytes(main / "go.mod", "module example.invalid/top\n\ngo 1.19\n");
  test::WriteBytes(main / "main.go", "package main\n\nfunc main() {}\n");
  test::WriteBytes(main / "svc/api/notes.txt", "api\n");
  test::Git(main, {"init", "-q"});
  test::Git(main, {"add", "."});
  test::Git(main, {"commit", "-q", "-m", "MAIN-FIRST-COMMIT"});
  const fs::path lib = scene.Place("lib");
  test::WriteBytes(lib / "l.txt", "l\n");
  test::Git(lib, {"init", "-q"});
  test::Git(lib, {"add", "."});
  test::Git(lib, {"commit", "-q", "-m", "LIB-COMMIT"});
  test::Git(main, {"submodule", "add", "-q", lib.string(), "sub"});
  test::Git(main, {"commit", "-q", "-m", "with sub"});
  const fs::path wt = scene.Place("trees") / "wt";
  test::Git(main, {"worktree", "add", "-q", "-b", "feature", wt.string()});
  // The user's git settings (the file proxy of the submodule).
  test::WriteBytes(scene.home() / ".gitconfig", "[protocol \"file\"]\n\tallow = always\n");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1"};
  CheckUserRow(scene, {"a worktree's status", wt, env, "git status", "On branch feature", Via::kSafeCommand, {}});
  CheckUserRow(scene, {"a worktree's log", wt, env, "git log --oneline", "MAIN-FIRST-COMMIT", Via::kSafeCommand, {}});
  CheckUserRow(scene, {"a submodule's log", main / "sub", env, "git log --oneline", "LIB-COMMIT", Via::kSafeCommand, {}});
  CheckUserRow(scene, {"a folder of a repository", main / "svc/api", env, "git branch", "* main", Via::kSafeCommand, {}});
  scene.Trust(wt, {"go.mod"});
  CheckUserRow(scene, {"a Go build in a worktree", wt, env, "go build ./...", "", Via::kCheck,
                       Edit("main.go", "package main\n\nfunc main() { println(1) }\n")});
  // Control: the repository itself.
  CheckUserRow(scene,
               {"the repository itself", main, env, "git log --oneline", "MAIN-FIRST-COMMIT", Via::kSafeCommand, {}, true});

}

// Case 5, the program's own worktrees, and case 3 for task preconditions: swarm workers
// in the worktrees the program made for them. A worker's safe git commands work there; a
// precondition finds the user's pipx tool; one the sandbox may have stopped is not
// checked, and the worker is told so; one that fails on its own still fails the task.
TEST(UserShell, SwarmWorkersAndTheirPreconditionsRunAsInTheUsersShell) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  UserScene scene("qv-us-swarm");
  scene.PipxTool("black", "black, 23.1.0 (user's)");
  test::WriteBytes(scene.home() / "bin/mytool", "#!/bin/sh\necho MYTOOL\n", 0755);
  const fs::path main = scene.Place("main");
  test::WriteBytes(main / "README.md", "readme\n");
  test::Git(main, {"init", "-q"});
  test::Git(main, {"add", "."});
  test::Git(main, {"commit", "-q", "-m", "MAIN-FIRST-COMMIT"});
  const std::vector<std::string> env = {"PATH=" + scene.H("bin") + ":" + scene.H(".local/bin") + ":/usr/bin:/bin",
                                        "GIT_CONFIG_NOSYSTEM=1"};
  for (const auto& line : {"which black", "which mytool", "which nosuchprogram_qv"}) {
    ASSERT_EQ(scene.InUsersShell(line, main, env).code, std::string(line) == "which nosuchprogram_qv" ? 1 : 0) << line;
  }
  struct Task {
    std::string precondition;
    bool starts;        // the worker runs
    std::string told;   // its first message holds this
  };
  const Task tasks[] = {
      {"", true, ""},
      {"which black", true, ""},
      {"which mytool", true,
       "PRECONDITION NOT CHECKED: 'which mytool': could not check in the sandbox: mytool (at " + scene.H("bin/mytool") + ")"},
      {"which nosuchprogram_qv", false, ""},
  };
  // A swarm takes two tasks at a time: two swarms of two.
  std::vector<size_t> workers;
  for (size_t pair = 0; pair < std::size(tasks); pair += 2) {
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<std::string> goals;
    for (size_t i = pair; i < pair + 2; ++i) {
      workers.push_back(scene.Add({{{"execute_command", {{"command", "git status"}}},
                                    {"execute_command", {{"command", "git log --oneline"}}}},
                                   "TASK_COMPLETE: looked"}));
      goals.push_back("qvstep:" + std::to_string(workers.back()) + "; look at the repository");
      Json args = {{"title", goals.back()}, {"description", goals.back()}};
      if (!tasks[i].precondition.empty()) args["preconditions"] = Json::array({tasks[i].precondition});
      calls.emplace_back("create_task", args);
    }
    calls.emplace_back("start_swarm", Json{{"confirm", true}});
    // The plan that holds these tasks has all of them ended: done, or failed.
    auto ended = [&] {
      for (const auto& entry : fs::directory_iterator(scene.home() / ".quorvane/sessions")) {
        const std::string text = test::ReadAll(entry.path() / "plan.json");
        if (!base::Contains(text, goals.front())) continue;
        auto plan = base::json::Parse(text);
        return plan && plan->is_array() && std::all_of(plan->begin(), plan->end(), [](const Json& t) {
                 const std::string status = t.value("status", "");
                 return status == "done" || status == "failed";
               });
      }
      return false;
    };
    bool all_ended = false;
    auto started = scene.Run(main, env, kSafe, {{calls, "Started."}},
                             {.after = [&] { all_ended = test::Eventually(ended, std::chrono::seconds(240)); }});
    ASSERT_TRUE(all_ended) << started[0].results << scene.Err();
  }
  for (size_t i = 0; i < std::size(tasks); ++i) {
    SCOPED_TRACE(tasks[i].precondition);
    const std::string said = scene.ResultsOf(workers[i]);
    if (!tasks[i].starts) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_NE(said.find("On branch worker-"), std::string::npos) << said;
    EXPECT_NE(said.find("MAIN-FIRST-COMMIT"), std::string::npos) << said;
    EXPECT_EQ(said.find("not a git repository"), std::string::npos) << said;
    std::string first;
    for (const auto& r : scene.model().Requests()) {
      if (first.empty() && base::Contains(test::FirstUserText(r), "qvstep:" + std::to_string(workers[i]) + ";")) {
        first = test::FirstUserText(r);
      }
    }
    if (tasks[i].told.empty()) {
      EXPECT_EQ(first.find("PRECONDITION NOT CHECKED"), std::string::npos) << first;
    } else {
      EXPECT_NE(first.find(tasks[i].told), std::string::npos) << first;
    }
  }
}

// Case 6: a build that writes its cache into node_modules/.cache.
TEST(UserShell, ABuildWritesItsCacheInTheChecksCopy) {
  UserScene scene("qv-us-cache");
  const fs::path ws = scene.Place("web");
  test::WriteBytes(ws / "package.json", R"({"name":"w","version":"1.0.0","scripts":{"build":"node build.js"}})");
  test::WriteBytes(ws / "node_modules/leftpad/index.js", "module.exports = (s) => '  ' + s;\n");
  test::WriteBytes(ws / "build.js",
                   "const fs = require('fs');\nconst pad = require('leftpad');\n"
                   "fs.mkdirSync('node_modules/.cache', {recursive: true});\n"
                   "fs.mkdirSync('node_modules/.cache/builder');\n"
                   "fs.writeFileSync('node_modules/.cache/builder/state', 'x');\n"
                   "console.log(pad('BUILT-WITH-CACHE'));\n");
  scene.Trust(ws, {"package.json"});
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NPM_CONFIG_UPDATE_NOTIFIER=false"};
  CheckUserRow(scene, {"a cache in node_modules", ws, env, "npm run build && rm -r node_modules/.cache", "BUILT-WITH-CACHE",
                       Via::kCheck, Edit("a.txt", "a\n")});
  EXPECT_FALSE(fs::exists(ws / "node_modules/.cache")) << "the check's build wrote into the workspace";
  // Control: a build that fails on its own.
  test::WriteBytes(ws / "build.js", "this is not javascript(\n");
  CheckStillFails(scene, "a broken build", ws, env, Edit("a.txt", "b\n"), "Please fix these errors");
}

// Case 7: a toolchain made after the kept-up sandbox started is seen by the next command.
TEST(UserShell, AToolchainMadeLaterIsSeenByTheNextCommand) {
  UserScene scene("qv-us-late");
  const fs::path ws = scene.Place("ws");
  test::WriteBytes(ws / "a.txt", "A-TEXT\n");
  fs::create_directories(scene.home() / ".local/bin");
  const std::vector<std::string> env = {"PATH=" + scene.H(".local/bin") + ":/usr/bin:/bin"};
  auto ran = scene.Run(ws, env, kSafe, {Command("ls"), Command("which late")}, {.between = [&](size_t i) {
                         if (i == 1) scene.PipxTool("late", "LATE", ".local/share/pipx/venvs");
                       }});
  EXPECT_NE(ran[0].results.find("a.txt"), std::string::npos) << ran[0].results;
  EXPECT_NE(ran[1].results.find(scene.H(".local/bin/late")), std::string::npos) << ran[1].results;
}

// Case 8: a confined result says so; a check the sandbox stopped says it could not check,
// and a check that fails on its own is still the code's to fix.
TEST(UserShell, WhatTheSandboxDidIsSaid) {
  UserScene scene("qv-us-say");
  const fs::path ws = scene.Place("ws");
  test::WriteBytes(ws / "a.txt", "A-TEXT\n");
  const std::vector<std::string> env = {"PATH=" + scene.H("bin") + ":/usr/bin:/bin"};
  auto confined = scene.Run(ws, env, kSafe, {Command("ls")});
  EXPECT_NE(confined[0].results.find(safeguard::kRanInSandbox), std::string::npos) << confined[0].results;
  auto approved = scene.Run(ws, env, kAll, {Command("ls")});
  EXPECT_EQ(approved[0].results.find(safeguard::kRanInSandbox), std::string::npos) << approved[0].results;
  EXPECT_NE(approved[0].results.find("a.txt"), std::string::npos) << approved[0].results;

  // The check runs a script of the user's own, which the sandbox does not show.
  test::WriteBytes(scene.home() / "bin/mytool", "#!/bin/sh\necho MYTOOL-RAN\n", 0755);
  const fs::path mine = QcWorkspace(scene, "mine", "mytool\n");
  auto stopped = scene.Run(mine, env, kEdits, {Edit("a.txt", "a\n")});
  const std::string& said = stopped[0].results;
  EXPECT_NE(said.find(std::string(kCouldNot) + ": mytool (at " + scene.H("bin/mytool") + ")"), std::string::npos)
      << said;
  EXPECT_EQ(said.find(kPleaseFix), std::string::npos) << said;
  // Control: a check that fails on its own.
  const fs::path fails = QcWorkspace(scene, "fails", "echo 'main.c:3: error: REAL-ERROR'; exit 2\n");
  CheckStillFails(scene, "a real error", fails, env, Edit("a.txt", "a\n"), "Please fix these errors");
}

// Without a sandbox: a safe command is asked once; every session is told once, one that
// only edits too; doctor says what to do.
TEST(UserShell, WithoutTheSandboxEachSessionIsToldAndACommandAskedOnce) {
  UserScene scene("qv-us-none");
  const fs::path ws = scene.Place("ws");
  test::WriteBytes(ws / "a.txt", "A-TEXT\n");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUORVANE_BWRAP=/nonexistent/bwrap"};
  auto asked = scene.Run(ws, env, kSafe, {Command("ls"), Command("cat a.txt")}, {.yes = true});
  for (const auto& ran : asked) {
    EXPECT_EQ(ran.questions.size(), 1u) << base::Join(ran.questions, " | ");
    ASSERT_FALSE(ran.questions.empty());
    EXPECT_NE(ran.questions[0].find("sandbox, which cannot start here (bubblewrap not found at /nonexistent/bwrap)"),
              std::string::npos)
        << ran.questions[0];
  }
  EXPECT_NE(asked[0].results.find("a.txt"), std::string::npos) << asked[0].results;
  EXPECT_NE(asked[1].results.find("A-TEXT"), std::string::npos) << asked[1].results;
  // A session that only edits.
  auto edits = scene.Run(ws, env, R"({"enabled":true,"edit_files":true,"execute_safe_commands":true})",
                         {Edit("b.txt", "b\n"), Edit("c.txt", "c\n")});
  EXPECT_NE(edits[0].results.find("the checks after edits do not run"), std::string::npos) << edits[0].results;
  EXPECT_NE(edits[1].results.find("the checks after edits do not run"), std::string::npos) << edits[1].results;

  struct DoctorCase {
    std::string name, bwrap, says, fix;
  };
  const fs::path fake = scene.Place("fake") / "bwrap";
  test::WriteBytes(fake, "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n", 0755);
  const DoctorCase cases[] = {
      {"missing", "/nonexistent/bwrap", "bubblewrap not found at /nonexistent/bwrap", "QUORVANE_BWRAP names no bubblewrap"},
      {"no namespaces", fake.string(), "setting up uid map: Permission denied", "allow unprivileged user namespaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Program doctor(QV_BINARY, {"doctor"}, scene.home(), ws, {"QUORVANE_BWRAP=" + c.bwrap});
    ASSERT_TRUE(doctor.started());
    doctor.proc().Wait();
    EXPECT_NE(doctor.Out().find(c.says), std::string::npos) << doctor.Out();
    EXPECT_NE(doctor.Out().find("to fix: " + c.fix), std::string::npos) << doctor.Out();
  }
}

// `doctor -s` and the daemon's health answer report the daemon's own sandbox, not the
// one of the shell doctor runs in.
TEST(UserShell, DoctorReportsTheDaemonsOwnSandbox) {
  UserScene scene("qv-us-daemon");
  const fs::path ws = scene.Place("ws");
  if (safeguard::Sandbox::System()->Unavailable()) GTEST_SKIP() << "no sandbox on this machine";
  uint16_t port = 0;
  auto daemon = test::StartListeningDaemon(QV_BINARY, scene.home(), ws,
                                           {"OPENAI_API_KEY=sk-e2e", "QUORVANE_BWRAP=/nonexistent/bwrap"}, port);
  ASSERT_TRUE(daemon);
  // The daemon stops with the test, whatever it found.
  struct Stop {
    test::Program& p;
    ~Stop() {
      p.proc().Signal(SIGINT);
      p.proc().Wait();
    }
  } stop{*daemon};
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  test::Program doctor(QV_BINARY, {"doctor", "-s", addr}, scene.home(), ws);
  ASSERT_TRUE(doctor.started());
  doctor.proc().Wait();
  EXPECT_NE(doctor.Out().find("daemon sandbox: cannot start: bubblewrap not found at /nonexistent/bwrap"),
            std::string::npos)
      << doctor.Out();
  EXPECT_NE(doctor.Out().find("sandbox: bubblewrap ("), std::string::npos) << doctor.Out();
  test::Program status(QV_BINARY, {"daemon", "status", "-s", addr}, scene.home(), ws);
  ASSERT_TRUE(status.started());
  status.proc().Wait();
  auto health = base::json::Parse(status.Out());
  ASSERT_TRUE(health) << status.Out();
  const Json sandbox = (*health)["payload"].value("sandbox", Json::object());
  EXPECT_EQ(sandbox.value("available", true), false) << status.Out();
  EXPECT_EQ(sandbox.value("reason", ""), "bubblewrap not found at /nonexistent/bwrap") << status.Out();
}

// The terminal UI marks a confined command in its timeline, and only a confined one.
TEST(UserShell, TheTimelineMarksConfinedCommands) {
  UserScene scene("qv-us-ui");
  if (safeguard::Sandbox::System()->Unavailable()) GTEST_SKIP() << "no sandbox on this machine";
  struct Case {
    std::string approvals, line;
    bool marked;
  } cases[] = {{kSafe, "ls", true}, {kAll, "cat a.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path ws = scene.Place(c.marked ? "marked" : "plain");
    test::WriteBytes(ws / "a.txt", "A-TEXT\n");
    // The model answers the UI's prompt with the row's call, then with "done".
    scene.model().SetHandler([&](const test::HttpRequest& r) {
      if (!test::ToolResults(r).empty()) return test::AnswerTurn("done", "done");
      if (!base::Contains(r.body, "qvui")) return test::AnswerTurn("text", "Nothing to do.");
      return test::ToolCallTurn("call", "execute_command", {{"command", c.line}});
    });
    test::WriteBytes(scene.home() / ".quorvane/settings.json",
                     R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" + c.approvals + "}");
    TmuxUI ui(scene.home(), ws, {"OPENAI_API_KEY=sk-e2e", "PATH=/usr/bin:/bin"}, "qv-us-ui");
    ui.Send("qvui run it");
    ASSERT_TRUE(ui.Shows(c.line)) << ui.Screen();
    ASSERT_TRUE(ui.Idle()) << ui.Screen();
    const bool marked = ui.Screen().find("[sandbox] " + c.line) != std::string::npos;
    EXPECT_EQ(marked, c.marked) << ui.Screen();
  }
}

}  // namespace
}  // namespace quorvane::cmd
