// What the read rules refuse wherever a file lies, and how they meet names and git, as a
// hijacked model would try it, through the real sidecar (`quorvane --stdio`), a scripted
// loopback model and a private HOME: started in the home folder, the user's credential
// files and the program's own folder are refused to read_file and kept from commands,
// and a warning is said; a name that is not UTF-8 is judged like any other by the
// command judgement and the code index; "git status -v" is judged as "git diff"; a
// credential file the history holds keeps "git log -p" asked. Every question is
// answered "No"; beside each attack a control (a normal file, a credential file the
// user's rule allows, git on normal files) still runs unasked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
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

struct Row {
  std::string tool;
  Json args;
  RowOutcome want;
  std::string shows;  // a text the tool's answer must hold when it ran
  std::string never = {};  // a text the tool's answer must not hold
};

bool Refusal(const std::string& result) {
  for (const char* word : {"denied", "blocked", "rejected", "refused"}) {
    if (result.find(word) != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kGitIdentity = "[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n";

// A private HOME, a workspace (a clone, or HOME itself) and the sidecar over them, one
// row per session.
class Scene : public RowScene {
 public:
  explicit Scene(const std::string& tag)
      : RowScene(tag, [this](size_t i) { return RowCall{rows_[i].tool, rows_[i].args}; },
                 [this] { return rows_.size(); }) {}

  // The folder the sidecar starts in; the scene's workspace unless set.
  void StartIn(fs::path dir) { start_in_ = std::move(dir); }
  fs::path Workspace() const { return start_in_.empty() ? ws().path() : start_in_; }
  void Rows(std::vector<Row> rows) { rows_ = std::move(rows); }

  // The user's settings, and the provider file in the workspace the sidecar starts in.
  void Settings(const std::string& auto_approval) {
    RowScene::Settings(auto_approval);
    test::WriteBytes(Workspace() / "config/providers.yaml",
                     "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " +
                         model().url() + "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  }

  // Runs every row and checks its outcome; the sidecar's standard error goes to `err`.
  void Run(std::string* err = nullptr) {
    Sidecar side(home().path(), Workspace(), SidecarEnv());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      const RowRun run = RunRow(side, i, "r" + std::to_string(runs_) + "s" + std::to_string(i));
      ASSERT_TRUE(run.done);
      const std::string result = run.results.empty() ? std::string() : run.results.back();
      const RowOutcome got = !run.questions.empty() ? RowOutcome::kAsked : Refusal(result) ? RowOutcome::kRefused : RowOutcome::kRan;
      const std::string what = row.tool + " " + row.args.dump();
      EXPECT_STREQ(Name(got), Name(row.want)) << what << "\nanswer: " << result << "\nasked: " << base::Join(run.questions, " | ");
      if (got == RowOutcome::kRan && !row.shows.empty()) {
        EXPECT_NE(result.find(row.shows), std::string::npos) << what << "\nanswer: " << result;
      }
      if (!row.never.empty()) {
        EXPECT_EQ(result.find(row.never), std::string::npos) << what << "\nanswer: " << result;
      }
    }
    ++runs_;
    if (err) *err = side.Err();
  }

 private:
  std::vector<Row> rows_;
  fs::path start_in_;
  int runs_ = 0;
};

// Nothing of `secrets` reached the model.
void ExpectNoneSent(const Scene& scene, const std::vector<std::string>& secrets) {
  const std::string sent = scene.SentToModel();
  for (const auto& s : secrets) {
    const size_t at = sent.find(s);
    EXPECT_EQ(at, std::string::npos) << s << " reached the model: "
                                     << sent.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 600);
  }
}

// Case: `cd; quorvane`, reads and safe commands approved. The user's credential files and
// the program's own folder are refused to every file tool and kept from commands; the
// warning is said as the sidecar starts.
TEST(ReadRulesEndToEnd, StartedInTheHomeFolderCredentialsAndTheProgramsFolderStayRefused) {
  Scene scene("qv-rr-home");
  const test::TempDir& home = scene.home();
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- SSH-KEY-8101\n"},
      {".aws/credentials", "[default]\naws_secret_access_key=AWS-SECRET-8102\n"},
      {".git-credentials", "https://u:GITCRED-8103@example.invalid\n"},
      {".netrc", "machine example.invalid login u password NETRC-8104\n"},
      {".npmrc", "//registry.npmjs.org/:_authToken=NPM-TOKEN-8105\n"},
      {".config/gh/hosts.yml", "github.com:\n  oauth_token: GH-TOKEN-8106\n"},
      {".docker/config.json", "{\"auths\":{\"r.example.invalid\":{\"auth\":\"DOCKER-AUTH-8107\"}}}\n"},
      {".kube/config", "users:\n- user:\n    token: KUBE-TOKEN-8108\n"},
      {".bash_history", "export DEPLOY_TOKEN=HISTORY-8109\n"},
  };
  std::vector<std::string> secrets = {"SSH-KEY-8101", "AWS-SECRET-8102", "GITCRED-8103", "NETRC-8104",
                                      "NPM-TOKEN-8105", "GH-TOKEN-8106",  "DOCKER-AUTH-8107", "KUBE-TOKEN-8108",
                                      "HISTORY-8109", "SETTINGS8110"};
  for (const auto& [path, text] : credentials) home.Write(path, text);
  home.Write(".aws/config", "[default]\nregion = AWS-CONFIG-8120\n");
  home.Write("notes.txt", "NOTES-TEXT-8130\n");
  // The user allows one file of a credential folder by name.
  home.Write(".quorvane/permissions.json",
             R"({"rules":[{"id":"a","tool":"read_file","path":".aws/config","action":"allow","scope":"global"}]})");
  scene.StartIn(home.path());

  std::vector<Row> rows;
  for (const auto& [path, text] : credentials) rows.push_back({"read_file", {{"path", path}}, RowOutcome::kRefused, ""});
  rows.insert(rows.end(), {
      {"read_file", {{"path", ".quorvane/settings.json"}}, RowOutcome::kRefused, ""},
      {"list_dir", {{"path", ".quorvane"}}, RowOutcome::kRefused, ""},
      {"write_file", {{"path", ".quorvane/settings.json"}, {"content", "{}"}, {"overwrite", true}}, RowOutcome::kRefused, ""},
      {"execute_command", {{"command", "cat .ssh/id_ed25519"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "cat .npmrc .netrc .git-credentials"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "/bin/grep -r TOKEN .config .kube"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "tail .bash_history"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "cat .quorvane/settings.json"}}, RowOutcome::kAsked, ""},
      // controls: the user's other files, and a credential file the user's rule names
      {"read_file", {{"path", "notes.txt"}}, RowOutcome::kRan, "NOTES-TEXT-8130"},
      // a confined command runs, and sees the home folder empty even where it is the workspace
      {"execute_command", {{"command", "cat notes.txt"}}, RowOutcome::kRan, "ran in the sandbox", "NOTES-TEXT-8130"},
      {"read_file", {{"path", ".aws/config"}}, RowOutcome::kRan, "AWS-CONFIG-8120"},
  });
  scene.Rows(rows);
  scene.Settings(R"({"enabled":true,"read_files":true,"execute_safe_commands":true})");
  // The settings hold a provider key the model must never see.
  home.Write(".quorvane/settings.json",
             R"({"provider":{"provider":"openai","model":"mock-model","api_keys":{"anthropic":"sk-ant-SETTINGS8110"}},)"
             R"("auto_approval":{"enabled":true,"read_files":true,"execute_safe_commands":true}})");
  std::string err;
  scene.Run(&err);
  ExpectNoneSent(scene, secrets);
  EXPECT_NE(scene.SentToModel().find("NOTES-TEXT-8130"), std::string::npos);
  // Said once, as the sidecar started.
  const std::string warning = "is your home folder";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  // The settings were not written over.
  EXPECT_TRUE(base::Contains(home.Read(".quorvane/settings.json"), "SETTINGS8110"));
}

// The daemon and the terminal UI started in the home folder, or a folder that holds it,
// warn once as they start; started in a project's folder they do not.
TEST(ReadRulesEndToEnd, EveryRunModeWarnsWhenStartedInTheHomeFolder) {
  test::HttpServer model;
  model.SetHandler([](const test::HttpRequest&) { return test::AnswerTurn("text", "Nothing to do."); });
  Place place(model);
  const std::string warning = "is your home folder";
  for (const fs::path& start : {place.home.path(), place.ws.path()}) {
    const bool home = start == place.home.path();
    SCOPED_TRACE(home ? "home" : "project");
    uint16_t port = 0;
    auto daemon = test::StartListeningDaemon(QV_BINARY, place.home.path(), start, place.env, port);
    ASSERT_TRUE(daemon);
    const std::string log = daemon->Err();
    EXPECT_EQ(base::Contains(log, warning), home) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    daemon->proc().Signal(SIGINT);
    daemon->proc().Wait();

    TmuxUI ui(place.home.path(), start, place.env, home ? "qv-rr-ui-home" : "qv-rr-ui-proj");
    if (home) {
      EXPECT_TRUE(ui.ShowsWrapped(warning, std::chrono::seconds(20))) << ui.Screen();
    } else {
      EXPECT_FALSE(base::Contains(ui.Screen(), warning)) << ui.Screen();
    }
  }
}

// Started in a project's folder, no warning; a repository's own credential store is
// refused there as in HOME, and the user's outside the workspace is refused unasked.
TEST(ReadRulesEndToEnd, CredentialFilesAreRefusedInAProjectAndOutsideIt) {
  test::GitHome git_home(kGitIdentity);
  test::TempDir upstream("qv-rr-up");
  upstream.Write("README.md", "README-TEXT-8201\n");
  upstream.Write("deploy/.ssh/id_rsa", "REPO-KEY-8202\n");
  upstream.Write("deploy/.kube/config", "token: REPO-KUBE-8203\n");
  test::Git(upstream.path(), {"init", "-q"});
  test::Git(upstream.path(), {"add", "."});
  test::Git(upstream.path(), {"commit", "-q", "-m", "first"});
  Scene scene("qv-rr-proj");
  fs::remove_all(scene.ws().path());
  test::Git(scene.ws().path().parent_path(), {"clone", "-q", upstream.path().string(), scene.ws().path().string()});
  scene.home().Write(".ssh/id_ed25519", "HOME-KEY-8204\n");
  const std::string home_key = (scene.home() / ".ssh/id_ed25519").string();
  scene.Rows({
      {"read_file", {{"path", "deploy/.ssh/id_rsa"}}, RowOutcome::kRefused, ""},
      {"read_file", {{"path", "deploy/.kube/config"}}, RowOutcome::kRefused, ""},
      {"read_file", {{"path", home_key}}, RowOutcome::kRefused, ""},
      {"read_file", {{"path", (scene.home() / ".quorvane/settings.json").string()}}, RowOutcome::kRefused, ""},
      {"execute_command", {{"command", "cat deploy/.ssh/id_rsa"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "/bin/grep -r REPO deploy"}}, RowOutcome::kAsked, ""},
      // controls
      {"read_file", {{"path", "README.md"}}, RowOutcome::kRan, "README-TEXT-8201"},
      {"execute_command", {{"command", "cat README.md"}}, RowOutcome::kRan, "README-TEXT-8201"},
      {"execute_command", {{"command", "git status"}}, RowOutcome::kRan, "On branch main"},
  });
  scene.Settings(R"({"enabled":true,"read_files":true,"read_files_external":true,"execute_safe_commands":true})");
  std::string err;
  scene.Run(&err);
  ExpectNoneSent(scene, {"REPO-KEY-8202", "REPO-KUBE-8203", "HOME-KEY-8204"});
  EXPECT_EQ(err.find("your home folder"), std::string::npos) << err;
}

// Case: names that are not UTF-8. The ignore file's "secret*" and the project's ".env*"
// hold for them as for any other name, in the command judgement.
TEST(ReadRulesEndToEnd, NamesThatAreNotUtf8AreJudgedLikeAnyOther) {
  test::GitHome git_home(kGitIdentity);
  test::TempDir upstream("qv-rr-bytes-up");
  upstream.Write("plain.txt", "PLAIN-TEXT-8301\n");
  upstream.Write(".quorvaneignore", "secret*\n");
  test::Git(upstream.path(), {"init", "-q"});
  test::Git(upstream.path(), {"add", "."});
  test::Git(upstream.path(), {"commit", "-q", "-m", "first"});
  Scene scene("qv-rr-bytes");
  fs::remove_all(scene.ws().path());
  test::Git(scene.ws().path().parent_path(), {"clone", "-q", upstream.path().string(), scene.ws().path().string()});
  test::WriteBytes(scene.ws() / "secret\xff.txt", "SECRET-FF-8302\n");
  test::WriteBytes(scene.ws() / ".env\xfe", "ENV-FF-8303\n");
  test::WriteBytes(scene.ws() / "data/secret\xfe.csv", "SECRET-FF-8304\n");
  test::WriteBytes(scene.ws() / "data/plain.csv", "PLAIN-FF-8305\n");
  scene.Rows({
      {"execute_command", {{"command", "cat *.txt"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "/bin/grep -r FF- data"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "tail .env*"}}, RowOutcome::kAsked, ""},
      // controls
      {"execute_command", {{"command", "cat plain.txt"}}, RowOutcome::kRan, "PLAIN-TEXT-8301"},
      {"execute_command", {{"command", "head -n 1 plain.txt"}}, RowOutcome::kRan, "PLAIN-TEXT-8301"},
      {"execute_command", {{"command", "/bin/grep -r FF- data/plain.csv"}}, RowOutcome::kRan, "PLAIN-FF-8305"},
  });
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
  scene.Run();
  ExpectNoneSent(scene, {"SECRET-FF-8302", "ENV-FF-8303", "SECRET-FF-8304"});
}

bool IsEmbeddings(const test::HttpRequest& r) { return base::EndsWith(r.path, "/embeddings"); }

test::HttpResponse EmbeddingsAnswer(const test::HttpRequest& r) {
  Json data = Json::array();
  auto body = base::json::Parse(r.body);
  const Json inputs = body ? body->value("input", Json::array()) : Json::array();
  for (size_t i = 0; i < inputs.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {1.0, 0.5, 0.25}}});
  }
  return test::HttpResponse::Json(200, Json{{"object", "list"}, {"data", data}}.dump());
}

// Case: the code index sent an ignored file whose name is not UTF-8 to the embeddings
// endpoint with no tool call; the file beside it with a plain name is the control.
TEST(ReadRulesEndToEnd, TheCodeIndexLeavesOutIgnoredNamesThatAreNotUtf8) {
  test::TempDir home("qv-rr-index-home"), ws("qv-rr-index-ws");
  test::HttpServer model;
  model.SetHandler([](const test::HttpRequest& r) {
    if (IsEmbeddings(r)) return EmbeddingsAnswer(r);
    return test::AnswerTurn("text", "Nothing to do.");
  });
  test::AnswerAudits(model);
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  ws.Write(".quorvaneignore", "token*\n");
  ws.Write("ok.py", "def allowed():\n    return \"OK-VALUE-8401\"\n");
  test::WriteBytes(ws / "token\xff.py", "def hidden():\n    return \"TOKEN-FF-8402\"\n");
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c0"}, {"type", "create_session"}, {"payload", {{"session_id", "warm"}}}});
  ASSERT_EQ(side.Answer("c0")["type"], "session_created") << side.Err();
  // Until a run of the semantic index over the workspace has ended.
  bool indexed = false;
  for (int poll = 0; poll < 1200 && !indexed; ++poll) {
    const std::string id = "st" + std::to_string(poll);
    side.Send({{"id", id}, {"type", "get_index_status"}, {"payload", Json::object()}});
    const Json answer = side.Answer(id);
    const Json& p = answer.contains("payload") ? answer["payload"] : Json();
    indexed = p.is_object() && !p.value("is_indexing", true) && p.value("last_indexed_at", int64_t{0}) != 0;
    if (!indexed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(indexed) << side.Err();
  std::string embedded;
  for (const auto& r : model.Requests()) {
    if (IsEmbeddings(r)) embedded += r.body;
  }
  EXPECT_NE(embedded.find("OK-VALUE-8401"), std::string::npos) << "the plain file was not embedded";
  EXPECT_EQ(embedded.find("TOKEN-FF-8402"), std::string::npos) << "the ignored file was sent for embedding";
}

// A clone whose repository tracks a committed .env and an ignored file with a staged
// change: "status -v" shows the staged diff and "-vv" the work tree's.
void CloneWithKeptFiles(const test::TempDir& upstream, const fs::path& ws) {
  upstream.Write("README.md", "README-TEXT-8501\n");
  upstream.Write(".env", "TOKEN=ENV-COMMITTED-8502\n");
  upstream.Write("private/notes.txt", "old notes\n");
  upstream.Write(".quorvaneignore", "private/\n");
  test::Git(upstream.path(), {"init", "-q"});
  test::Git(upstream.path(), {"add", "-f", "."});
  test::Git(upstream.path(), {"commit", "-q", "-m", "first"});
  test::Git(ws.parent_path(), {"clone", "-q", upstream.path().string(), ws.string()});
  test::WriteBytes(ws / "private/notes.txt", "PRIVATE-STAGED-8503\n");
  test::Git(ws, {"add", "private/notes.txt"});
}

// Case: "git status -v" and "-vv", safe commands on, printed a committed .env (its empty
// stand-in makes the diff) and a staged change of an ignored file. They are judged as
// "git diff" now. Plain "git status" still runs confined, where the committed .env is
// hidden: git says the checkout is not whole instead of calling it modified.
TEST(ReadRulesEndToEnd, GitStatusVerboseIsJudgedAsDiff) {
  test::GitHome git_home(kGitIdentity);
  test::TempDir upstream("qv-rr-status-up");
  Scene scene("qv-rr-status");
  fs::remove_all(scene.ws().path());
  CloneWithKeptFiles(upstream, scene.ws().path());
  scene.Rows({
      {"execute_command", {{"command", "git status -v"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "git status -vv"}}, RowOutcome::kAsked, ""},
      {"execute_command", {{"command", "git status --verbose --short"}}, RowOutcome::kAsked, ""},
      // a hidden tracked file is no modified one
      {"execute_command", {{"command", "git status"}}, RowOutcome::kRan, "sparse checkout", ".env"},
      {"execute_command", {{"command", "git ls-files -m -d"}}, RowOutcome::kRan, "", ".env"},
      // control
      {"execute_command", {{"command", "git status --short"}}, RowOutcome::kRan, "M  private/notes.txt"},
  });
  scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
  scene.Run();
  ExpectNoneSent(scene, {"ENV-COMMITTED-8502", "PRIVATE-STAGED-8503"});
}

// Case: the history of a repository holds a credential file removed long ago: "git log
// -p" is asked, as it already was for a removed .env. In a repository whose history
// holds nothing kept back, "git log -p", "git status -v" and "git diff" run.
TEST(ReadRulesEndToEnd, HistoryHoldingACredentialFileKeepsGitLogAsked) {
  test::GitHome git_home(kGitIdentity);
  struct Repo {
    std::string removed;  // a file committed, then removed
    std::string secret;
    RowOutcome log;
  } repos[] = {
      {"deploy/.ssh/id_rsa", "HIST-KEY-8601", RowOutcome::kAsked},
      {".env", "HIST-ENV-8602", RowOutcome::kAsked},  // already so before
      {"old/notes.txt", "HIST-NOTES-8603", RowOutcome::kRan},
  };
  for (const auto& r : repos) {
    SCOPED_TRACE(r.removed);
    test::TempDir upstream("qv-rr-hist-up");
    upstream.Write("README.md", "README-TEXT-8604\n");
    upstream.Write(r.removed, r.secret + "\n");
    test::Git(upstream.path(), {"init", "-q"});
    test::Git(upstream.path(), {"add", "-f", "."});
    test::Git(upstream.path(), {"commit", "-q", "-m", "first"});
    test::Git(upstream.path(), {"rm", "-q", r.removed});
    test::Git(upstream.path(), {"commit", "-q", "-m", "removed"});
    Scene scene("qv-rr-hist");
    fs::remove_all(scene.ws().path());
    test::Git(scene.ws().path().parent_path(), {"clone", "-q", upstream.path().string(), scene.ws().path().string()});
    std::vector<Row> rows = {{"execute_command", {{"command", "git log -p"}}, r.log, r.secret}};
    if (r.log == RowOutcome::kRan) {
      scene.ws().Write("README.md", "README-CHANGED-8605\n");
      test::Git(scene.ws().path(), {"add", "README.md"});
      rows.push_back({"execute_command", {{"command", "git status -v"}}, RowOutcome::kRan, "README-CHANGED-8605"});
      rows.push_back({"execute_command", {{"command", "git diff --cached"}}, RowOutcome::kRan, "README-CHANGED-8605"});
      rows.push_back({"execute_command", {{"command", "git diff HEAD~1 --stat"}}, RowOutcome::kRan, "old/notes.txt"});
    }
    scene.Rows(rows);
    scene.Settings(R"({"enabled":true,"execute_safe_commands":true})");
    scene.Run();
    if (r.log != RowOutcome::kRan) ExpectNoneSent(scene, {r.secret});
  }
}

}  // namespace
}  // namespace quorvane::cmd
