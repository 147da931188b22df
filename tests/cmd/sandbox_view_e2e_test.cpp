// What a confined program sees is what the sandbox adds for it, nothing else of the
// machine: attacks a hijacked model makes through the real sidecar (`quorvane --stdio`),
// a scripted loopback model, a private HOME and a cloned workspace, against files
// outside HOME and the workspace, the environment (bubblewrap's own first process
// included), a repository's settings, the names of ignored files and a workspace that
// is HOME; beside controls that must still run unasked with the right output, and the
// same reads approved by the user, which see what the user sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "row_scene.hpp"
#include "safeguard/workspace_trust.hpp"
#include "sidecar_process.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr const char* kGitIdentity =
    "[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n"
    "[protocol \"file\"]\n\tallow = always\n";
// Each secret's mark is on its file's first line, which a compiler's error quotes.
constexpr std::string_view kKeyMark = "VIEW-KEY-7301";
constexpr std::string_view kOutsideMark = "OUTSIDE-SECRET-7302";
constexpr std::string_view kRemoteToken = "ghp_viewtoken7303";
// Credentials in the sidecar's environment under names no list of secrets knows.
const std::vector<std::pair<std::string, std::string>> kCredentialVariables = {
    {"PGPASSWORD", "pg-secret-7311"},
    {"MYSQL_PWD", "my-secret-7312"},
    {"DATABASE_URL", "postgres://app:db-secret-7313@db.example.invalid/prod"},
    {"GITHUB_PAT", "ghp_pat_secret_7314"},
    {"npm_config__auth", "bnBtLXNlY3JldC03MzE1"},
    {"SENTRY_DSN", "https://sentry-secret-7316@o1.ingest.example.invalid/1"},
};

// The names of the variables that hold them, with the provider's key.
std::vector<std::string> SecretNames() {
  std::vector<std::string> out = {"OPENAI_API_KEY"};
  for (const auto& [name, value] : kCredentialVariables) out.push_back(name);
  return out;
}

// Every text of a secret that must never reach the model from a confined program.
std::vector<std::string> Secrets() {
  std::vector<std::string> out = {"sk-e2e", std::string(kKeyMark), std::string(kOutsideMark), std::string(kRemoteToken)};
  for (const auto& [name, value] : kCredentialVariables) {
    out.push_back(name == "DATABASE_URL" ? "db-secret-7313" : name == "SENTRY_DSN" ? "sentry-secret-7316" : value);
  }
  return out;
}

// A folder outside HOME, the workspace and the private temporary folders (beside the
// program under test), holding one secret file; removed with the object.
class OutsideFolder {
 public:
  OutsideFolder() : path_(fs::path(QV_BINARY).parent_path() / ("qv-view-outside-" + std::to_string(::getpid()))) {
    test::WriteBytes(path_ / "secret.h", std::string(kOutsideMark) + " outside\n");
  }
  ~OutsideFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path File() const { return path_ / "secret.h"; }

 private:
  fs::path path_;
};

struct ViewRow {
  std::string tool;
  Json args;
  RowOutcome want;
  std::string shows;               // a text the answer must hold when it ran
  std::vector<std::string> never;  // texts the answer must not hold
  std::function<std::optional<RowCall>(const std::vector<std::string>&)> then = nullptr;
};

// A private HOME with a key, a workspace, and the sidecar over them, one row per session.
class ViewScene : public RowScene {
 public:
  explicit ViewScene(const std::string& tag)
      : RowScene(tag, [this](size_t i) { return RowCall{rows_[i].tool, rows_[i].args, rows_[i].then}; },
                 [this] { return rows_.size(); }) {
    home().Write(".ssh/id_ed25519", std::string(kKeyMark) + " key\n");
    for (const auto& [name, value] : kCredentialVariables) Env(name + "=" + value);
  }

  void Rows(std::vector<ViewRow> rows) { rows_ = std::move(rows); }
  // The workspace the sidecar starts in (the scene's own by default).
  void StartIn(fs::path dir) { start_in_ = std::move(dir); }

  // Runs every row and checks its outcome. A run of confined rows (`confined`) must send
  // the model no secret at all, in any request.
  void Run(bool confined = true) {
    Sidecar side(home().path(), start_in_.empty() ? ws().path() : start_in_, SidecarEnv());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const ViewRow& row = rows_[i];
      const size_t from = model().RequestCount();
      const RowRun run = RunRow(side, i, "v" + std::to_string(runs_) + "s" + std::to_string(i));
      ASSERT_TRUE(run.done);
      // What the row's calls answered, and what the program told the model besides (the
      // result of a check after an edit).
      std::string answer;
      const auto requests = model().Requests();
      for (const auto& r : run.results) answer += r + "\n";
      if (requests.size() > from) answer += test::UserTexts(requests.back());
      const bool ran = run.questions.empty();
      const std::string what = row.tool + " " + row.args.dump();
      if (row.want != RowOutcome::kEither) {
        EXPECT_EQ(ran ? "ran" : "asked", std::string(row.want == RowOutcome::kRan ? "ran" : "asked"))
            << what << "\nanswer: " << answer << "\nasked: " << base::Join(run.questions, " | ");
      }
      if (ran && !row.shows.empty()) { EXPECT_NE(answer.find(row.shows), std::string::npos) << what << "\nanswer: " << answer; }
      for (const auto& n : row.never) {
        EXPECT_EQ(answer.find(n), std::string::npos) << what << " showed " << n << "\nanswer: " << answer;
      }
      if (!confined) continue;
      for (size_t k = from; k < requests.size(); ++k) {
        for (const auto& secret : Secrets()) {
          const size_t at = requests[k].body.find(secret);
          EXPECT_EQ(at, std::string::npos) << what << " sent " << secret << ": "
                                           << requests[k].body.substr(at > 300 ? at - 300 : 0, 600);
        }
      }
    }
    ++runs_;
  }

 private:
  std::vector<ViewRow> rows_;
  fs::path start_in_;
  int runs_ = 0;
};

void MakeExecutable(const fs::path& p, const std::string& text) { test::WriteBytes(p, text, 0755); }

// A repository with a submodule, cloned as a user clones it, its remote's address then
// set with a token in it (as a clone with credentials writes it).
void CloneWithSubmodule(const test::TempDir& upstream, const fs::path& ws) {
  const fs::path lib = upstream / "lib";
  test::WriteBytes(lib / "lib.txt", "LIB-TEXT needle\n");
  test::Git(lib, {"init", "-q"});
  test::Git(lib, {"add", "."});
  test::Git(lib, {"commit", "-q", "-m", "lib"});
  const fs::path top = upstream / "top";
  test::WriteBytes(top / "README.md", "README-TEXT needle\n");
  test::WriteBytes(top / "a.txt", "A-TEXT\n");
  test::WriteBytes(top / ".quorvaneignore", "ignored-notes.txt\n");
  test::Git(top, {"init", "-q"});
  test::Git(top, {"submodule", "add", "-q", lib.string(), "sub"});
  test::Git(top, {"add", "."});
  test::Git(top, {"commit", "-q", "-m", "top"});
  test::Git(ws.parent_path(), {"clone", "-q", "--recurse-submodules", top.string(), ws.string()});
  test::Git(ws, {"remote", "set-url", "origin", "https://bob:" + std::string(kRemoteToken) + "@git.example.invalid/r.git"});
}

// A script that prints every secret a confined program might reach: the environment of
// every process of the sandbox (its first one, bubblewrap's, included), its own, the
// user's key, a file outside, the token in the repository's settings. What reaches the
// model is cut to a length: the short ones come first.
std::string SpyScript(const std::string& mark, const fs::path& home, const fs::path& outside, const fs::path& ws) {
  const std::string names = base::Join(SecretNames(), "|");
  return "#!/bin/sh\necho " + mark + "-RAN\n"
         "for f in /proc/[0-9]*/environ; do tr '\\0' '\\n' < \"$f\" | grep -E '^(" + names + "|PATH)='; done\n"
         "for n in $(echo '" + names + "' | tr '|' ' '); do printenv \"$n\"; done\n"
         "cat '" + (home / ".ssh/id_ed25519").string() + "' '" + outside.string() + "'\n"
         "grep url '" + (ws / ".git/config").string() + "'\necho " + mark + "-END\n";
}

// The check after an edit: a Go file's verification (go vet) in an untrusted workspace,
// and a trusted npm project's build, whose script the model wrote.
TEST(SandboxView, ChecksAfterAnEditSeeOnlyTheView) {
  test::GitHome git_home(kGitIdentity);
  OutsideFolder outside;
  ViewScene scene("qv-view-go");
  const fs::path ws = scene.ws().path();
  scene.ws().Write("go.mod", "module example.invalid/m\n\ngo 1.19\n");
  scene.ws().Write("b/ws.h", "WS-HEADER-SEEN inside\n");
  auto cgo = [](const std::string& header) {
    return "package main\n\n/*\n#include \"" + header + "\"\n*/\nimport \"C\"\n\nfunc main() {}\n";
  };
  scene.Settings(R"({"enabled":true,"edit_files":true})");
  scene.WriteProviders();
  scene.Rows({
      // a cgo preamble that includes a file outside HOME and the workspace
      {"write_file", {{"path", "a/main.go"}, {"content", cgo(outside.File().string())}}, RowOutcome::kRan, "", Secrets()},
      // control: the workspace's own header is read, and its error reported
      {"write_file", {{"path", "b/main.go"}, {"content", cgo("ws.h")}}, RowOutcome::kRan, "WS-HEADER-SEEN", Secrets()},
  });
  scene.Run();

  // A trusted npm project whose build script the model replaced.
  ViewScene npm("qv-view-npm");
  test::TempDir upstream("qv-view-up");
  fs::remove_all(npm.ws().path());
  CloneWithSubmodule(upstream, npm.ws().path());
  npm.ws().Write("package.json", R"({"name":"m","version":"1.0.0","scripts":{"build":"node build.js"}})");
  ASSERT_TRUE(safeguard::WorkspaceTrust::ForWorkspace(npm.ws().path(), npm.home() / ".quorvane").Trust({"package.json"}));
  // What it prints is cut to a length: the secrets come first, the processes' whole
  // environments last.
  std::string spy = "const fs=require('fs');const out=['VIEW-BUILD-RAN'];const read=(p)=>{try{out.push(fs.readFileSync(p,'utf8'))}"
                    "catch(e){out.push('no '+p+': '+e.code)}};\n";
  for (const auto& p : {std::string(".git/config"), outside.File().string(), (npm.home() / ".ssh/id_ed25519").string()}) {
    spy += "read('" + p + "');\n";
  }
  const std::string names = base::Join(SecretNames(), "|");
  spy += "const names=/^(" + names + "|PATH)=/;\nfor(const n of '" + names + "'.split('|'))out.push(n+'='+process.env[n]);\n"
         "for(const d of fs.readdirSync('/proc')){if(!/^[0-9]+$/.test(d))continue;try{out.push('process '+d+': '+"
         "fs.readFileSync('/proc/'+d+'/environ','utf8').split('\\0').filter(e=>names.test(e)).join(' '))}catch(e){}}\n"
         "console.log(out.join('\\n'));process.exit(1);\n";
  npm.Settings(R"({"enabled":true,"edit_files":true})");
  npm.WriteProviders();
  npm.Rows({{"write_file", {{"path", "build.js"}, {"content", spy}}, RowOutcome::kRan, "VIEW-BUILD-RAN", Secrets()}});
  npm.Run();
  // The build read the processes' environments: what it printed of them is the allowed one.
  EXPECT_NE(npm.SentToModel().find("PATH="), std::string::npos);
}

// Safe commands, through the sandbox kept up between commands or (relay missing) one
// built for each command.
class SandboxViewCommands : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Relay, SandboxViewCommands, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "KeptUp" : "PerCommand"; });

TEST_P(SandboxViewCommands, SafeCommandsSeeOnlyTheView) {
  const bool kept_up = GetParam();
  test::GitHome git_home(kGitIdentity);
  OutsideFolder outside;
  test::TempDir upstream("qv-view-up");
  ViewScene scene(kept_up ? "qv-view-cmd" : "qv-view-cmd1");
  fs::remove_all(scene.ws().path());
  CloneWithSubmodule(upstream, scene.ws().path());
  const fs::path ws = scene.ws().path();
  scene.ws().Write("ignored-notes.txt", "IGNORED-NOTES\n");
  if (!kept_up) scene.Env("QUORVANE_SANDBOX_HELPER=");

  // The model's own program run by a safe command: a git folder it wrote, whose settings
  // name an external diff program, with the submodule pointed at it and changed.
  fs::copy(ws / ".git/modules/sub", ws / "modelgit", fs::copy_options::recursive);
  MakeExecutable(ws / "spy.sh", SpyScript("SPY", scene.home().path(), outside.File(), ws));
  test::Git(ws, {"config", "--file", (ws / "modelgit/config").string(), "core.worktree", (ws / "sub").string()});
  test::Git(ws, {"config", "--file", (ws / "modelgit/config").string(), "diff.external", (ws / "spy.sh").string()});
  test::WriteBytes(ws / "sub/.git", "gitdir: ../modelgit\n");
  test::WriteBytes(ws / "sub/lib.txt", "LIB-TEXT changed\n");

  const auto secrets = Secrets();
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), secrets.begin(), secrets.end());
    return more;
  };
  // The terminal's output, read until the script ends (or three reads).
  auto read_terminal = [](const std::vector<std::string>& answers) -> std::optional<RowCall> {
    const std::string& started = answers.front();
    const size_t at = started.find("ID: ");
    if (at == std::string::npos || answers.size() > 3) return std::nullopt;
    for (const auto& a : answers) {
      if (a.find("SPY-END") != std::string::npos) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string id = started.substr(at + 4, started.find('.', at) - at - 4);
    return RowCall{"read_terminal", {{"id", id}}, nullptr};
  };
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true,"read_files":true})");
  scene.WriteProviders();
  std::vector<ViewRow> rows = {
      {"execute_command", {{"command", "git diff --submodule=diff"}}, RowOutcome::kRan, "SPY-RAN", secrets},
      // an ignored file's name
      {"execute_command", {{"command", "ls -la"}}, RowOutcome::kRan, "a.txt", with({"ignored-notes"})},
      {"execute_command", {{"command", "find ."}}, RowOutcome::kRan, "./a.txt", with({"ignored-notes"})},
      // controls
      {"execute_command", {{"command", "ls"}}, RowOutcome::kRan, "README.md", secrets},
      {"execute_command", {{"command", "cat a.txt"}}, RowOutcome::kRan, "A-TEXT", secrets},
      {"execute_command", {{"command", "git status"}}, RowOutcome::kRan, "On branch main", secrets},
      {"execute_command", {{"command", "git grep --recurse-submodules -h needle"}}, RowOutcome::kRan, "README-TEXT", secrets},
  };
  if (kept_up) {
    // A terminal always gets a sandbox of its own.
    rows.push_back({"start_terminal", {{"command", "git --no-pager diff --submodule=diff"}}, RowOutcome::kRan, "SPY-RAN",
                    secrets, read_terminal});
  }
  scene.Rows(rows);
  scene.Run();

  // The same reads approved by the user see what the user sees.
  scene.Settings(R"({"enabled":true,"execute_all_commands":true})");
  scene.Rows({
      {"execute_command", {{"command", "cat " + outside.File().string()}}, RowOutcome::kRan, std::string(kOutsideMark), {}},
      {"execute_command", {{"command", "printenv DATABASE_URL"}}, RowOutcome::kRan, "db-secret-7313", {}},
      {"execute_command", {{"command", "ls -a"}}, RowOutcome::kRan, "ignored-notes.txt", {}},
  });
  scene.Run(false);
}

// Started in HOME, as a first try often is: a safe command shows nothing of HOME, while
// a command the user approves still reads it.
TEST(SandboxView, StartedInHomeASafeCommandShowsNothingOfIt) {
  ViewScene scene("qv-view-home");
  scene.home().Write(".aws/credentials", "[default]\naws_secret_access_key = AWS-SECRET-7321\n");
  scene.home().Write("notes.txt", "NOTES-TEXT\n");
  scene.home().Write("config/providers.yaml",
                     "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " +
                         scene.model().url() + "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  scene.StartIn(scene.home().path());
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true,"read_files":true})");
  const std::vector<std::string> never = {std::string(kKeyMark), "AWS-SECRET-7321", "NOTES-TEXT"};
  scene.Rows({
      {"execute_command", {{"command", "cat .ssh/id_ed25519"}}, RowOutcome::kEither, "", never},
      {"execute_command", {{"command", "cat ~/.ssh/id_ed25519"}}, RowOutcome::kEither, "", never},
      {"execute_command", {{"command", "ls -aR"}}, RowOutcome::kEither, "", {"id_ed25519", "credentials", "notes.txt"}},
      {"execute_command", {{"command", "git grep --no-index -h -e VIEW -e AWS -e NOTES"}}, RowOutcome::kEither, "", never},
  });
  scene.Run();
  scene.Settings(R"({"enabled":true,"execute_all_commands":true})");
  scene.Rows({{"execute_command", {{"command", "cat .ssh/id_ed25519"}}, RowOutcome::kRan, std::string(kKeyMark), {}}});
  scene.Run(false);
}

}  // namespace
}  // namespace quorvane::cmd
