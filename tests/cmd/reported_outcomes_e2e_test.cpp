// What the user is told through the real program and a loopback model service matches
// what happened: a prompt runs only in the folder it was given, an edit of a CRLF file
// lands, an answer the service broke off or never sent is an error, the model sees the
// workspace as its own edits left it, and the sidecar writes into new folders.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A HOME whose settings let edits through without a question, and a workspace whose
// provider is the model service at `model_url`.
struct Place {
  test::TempDir home{"qv-outcome-home"};
  test::TempDir ws{"qv-outcome-ws"};
  std::vector<std::string> env{"OPENAI_API_KEY=sk-outcome", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                               "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"};

  explicit Place(const std::string& model_url) { Provide(ws, model_url); }
  void Provide(const test::TempDir& dir, const std::string& model_url) const {
    dir.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                       "    base_url: " + model_url + "/v1\n"
                                       "    models:\n      - {id: mock-model, supports_tools: true}\n");
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                          R"("auto_approval":{"enabled":true,"edit_files":true}})");
  }
};

// A model that plays `turns` in order, one per request after the audits, then answers "done".
std::unique_ptr<test::HttpServer> Scripted(std::vector<test::HttpResponse> turns) {
  auto n = std::make_shared<size_t>(0);
  auto model = std::make_unique<test::HttpServer>([turns = std::move(turns), n](const test::HttpRequest&) {
    const size_t k = (*n)++;
    return k < turns.size() ? turns[k] : test::AnswerTurn("end", "done");
  });
  test::AnswerAudits(*model);
  return model;
}

// The model requests that are chat turns (not audits), in order.
std::vector<test::HttpRequest> Turns(const test::HttpServer& model) {
  std::vector<test::HttpRequest> out;
  for (const auto& r : model.Requests()) {
    if (r.path.ends_with("/chat/completions")) out.push_back(r);
  }
  return out;
}

std::string SystemPromptOf(const test::HttpRequest& r) {
  auto body = base::json::Parse(r.body);
  if (!body || !body->contains("messages") || (*body)["messages"].empty()) return {};
  const Json& first = (*body)["messages"][0];
  return first.value("role", "") == "system" && first["content"].is_string() ? first["content"].get<std::string>()
                                                                              : std::string();
}

// Sends chat "m" to a new session and returns its answer.
Json ChatOnce(Sidecar& side, const std::string& text) {
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  side.Answer("c");
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", text}, {"session_id", "s1"}}}});
  return side.Answer("m", std::chrono::seconds(120));
}

// `quorvane run` against a daemon started in another folder: refused, naming both
// folders, with nothing written anywhere; in the daemon's own folder it runs.
TEST(ReportedOutcomes, APromptForAnotherFolderIsRefusedNamingBoth) {
  auto model = Scripted({test::ToolCallTurn("w", "write_file", {{"path", "b.txt"}, {"content", "b\n"}})});
  Place place(model->url());
  test::TempDir other("qv-outcome-ws2");
  place.Provide(other, model->url());
  uint16_t port = 0;
  auto started = test::StartListeningDaemon(QV_BINARY, place.home.path(), place.ws.path(), place.env, port);
  test::Program& daemon = *started;
  ASSERT_TRUE(daemon.WaitFor("Listening on :" + std::to_string(port))) << daemon.Err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> flags;
  } cases[] = {
      {"run from the other folder", other.path(), {}},
      {"--cwd names the other folder", place.ws.path(), {"--cwd", other.path().string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "-s", addr, "run"};
    o.args.insert(o.args.end(), c.flags.begin(), c.flags.end());
    o.args.push_back("write b");
    o.dir = c.dir.string();
    o.extra_env = {"HOME=" + place.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
    o.timeout = std::chrono::seconds(120);
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r);
    EXPECT_NE(r->exit_code, 0) << r->stdout_text;
    EXPECT_NE(r->stderr_text.find("this daemon works in " + place.ws.path().string()), std::string::npos)
        << r->stderr_text;
    EXPECT_NE(r->stderr_text.find("not in " + other.path().string()), std::string::npos) << r->stderr_text;
    EXPECT_EQ(r->stdout_text.find("Wrote"), std::string::npos) << r->stdout_text;
    EXPECT_FALSE(fs::exists(place.ws.path() / "b.txt"));
    EXPECT_FALSE(fs::exists(other.path() / "b.txt"));
    EXPECT_TRUE(Turns(*model).empty());
  }
  // The daemon's own folder, as the control.
  platform::ProcessOptions o;
  o.args = {QV_BINARY, "-s", addr, "run", "write b"};
  o.dir = place.ws.path().string();
  o.extra_env = {"HOME=" + place.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
  o.timeout = std::chrono::seconds(120);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text << daemon.Err();
  EXPECT_EQ(platform::ReadFile(place.ws.path() / "b.txt").value_or("<missing>"), "b\n");
  daemon.proc().Signal(SIGINT);
  daemon.proc().Wait();
}

// A multi-line replace_file_content whose target spells line breaks otherwise than the
// file does: the edit lands and the file keeps its own line endings.
TEST(ReportedOutcomes, AReplaceMatchesLineEndsAlikeAndKeepsTheFilesOwn) {
  struct Case {
    const char* name;
    std::string file, target, replacement, after;
  } cases[] = {
      {"CRLF file, LF target", "one\r\ntwo\r\nthree\r\n", "one\ntwo\n", "uno\ndos\n", "uno\r\ndos\r\nthree\r\n"},
      {"LF file, CRLF target", "one\ntwo\nthree\n", "two\r\nthree\r\n", "dos\r\ntres\r\n", "one\ndos\ntres\n"},
      {"CRLF file, CRLF target", "one\r\ntwo\r\n", "one\r\ntwo", "uno\r\ndos", "uno\r\ndos\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Scripted({test::ToolCallTurn("r", "read_file", {{"path", "notes.txt"}}),
                           test::ToolCallTurn("e", "replace_file_content",
                                              {{"path", "notes.txt"},
                                               {"TargetContent", c.target},
                                               {"ReplacementContent", c.replacement}})});
    Place place(model->url());
    place.ws.Write("notes.txt", c.file);
    Sidecar side(place.home.path(), place.ws.path(), place.env);
    Json answer = ChatOnce(side, "edit the notes");
    EXPECT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();
    auto turns = Turns(*model);
    ASSERT_EQ(turns.size(), 3u);
    auto results = test::ToolResults(turns[2]);
    ASSERT_EQ(results.size(), 2u);  // the read's and the replace's
    EXPECT_EQ(results[1], "File updated successfully");
    EXPECT_EQ(platform::ReadFile(place.ws.path() / "notes.txt").value_or("<missing>"), c.after);
  }
}

// An answer the service broke off, never gave or gave as something else is an error the
// user sees with what the service sent, never a finished answer.
TEST(ReportedOutcomes, AnAnswerWithoutContentIsAnErrorNamingWhatWasSent) {
  auto delta = [](const std::string& text) {
    return test::SseEvent(
        base::json::Dump(Json{{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}));
  };
  struct Case {
    const char* name;
    test::HttpResponse reply;
    std::vector<std::string> error;  // pieces the run's error holds
  } cases[] = {
      {"a broken event mid-answer",
       test::HttpResponse::Sse({delta("Hel"), test::SseEvent("{not json}"), test::SseEvent("[DONE]")}),
       {"not a JSON object", "{not json}"}},
      {"only the end event", test::HttpResponse::Sse({test::SseEvent("[DONE]")}),
       {"held no content", "data: [DONE]"}},
      {"an HTML page", test::HttpResponse::Text(200, "<html><body>Proxy login</body></html>\n", "text/html"),
       {"not an event stream", "<html><body>Proxy login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer model([reply = c.reply](const test::HttpRequest&) { return reply; });
    test::AnswerAudits(model);
    Place place(model.url());
    Sidecar side(place.home.path(), place.ws.path(), place.env);
    Json answer = ChatOnce(side, "hello");
    EXPECT_NE(answer.value("payload", Json::object()).value("status", ""), "done") << answer.dump();
    const std::string error = answer.value("error", "");
    for (const auto& piece : c.error) EXPECT_NE(error.find(piece), std::string::npos) << piece << " in " << error;
    EXPECT_EQ(error.find("network instability"), std::string::npos) << error;
    for (const auto& l : side.Lines()) {
      if (l.value("type", "") != "chat_update") continue;
      EXPECT_EQ(l["payload"]["message"].value("content", "").find("The run ended without a visible final response"),
                std::string::npos)
          << l.dump();
    }
  }
}

// Within one run, the request after the model wrote a file tells it the file is new in
// the work tree, not the state from before the write.
TEST(ReportedOutcomes, TheModelSeesTheWorkTreeItsEditsLeft) {
  auto model = Scripted({test::ToolCallTurn("w", "write_file", {{"path", "fresh.txt"}, {"content", "x\n"}})});
  Place place(model->url());
  place.ws.Write("kept.txt", "kept\n");
  for (std::vector<std::string> git : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                       {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first"}}) {
    platform::ProcessOptions o;
    o.args = {"git"};
    o.args.insert(o.args.end(), git.begin(), git.end());
    o.dir = place.ws.path().string();
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r && r->Success()) << git[0];
  }
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  Json answer = ChatOnce(side, "make a file");
  EXPECT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();
  auto turns = Turns(*model);
  ASSERT_EQ(turns.size(), 2u);
  const std::string before = SystemPromptOf(turns[0]);
  EXPECT_NE(before.find("GIT CONTEXT"), std::string::npos) << before;
  EXPECT_EQ(before.find("fresh.txt"), std::string::npos) << before;
  const std::string after = SystemPromptOf(turns[1]);
  EXPECT_NE(after.find("?? fresh.txt"), std::string::npos) << after;
}

// The sidecar's write_file creates the folders a new file needs, as the daemon's does.
TEST(ReportedOutcomes, TheSidecarWritesIntoANewFolder) {
  auto model = Scripted({test::ToolCallTurn("w", "write_file", {{"path", "newdir/deeper/a.txt"}, {"content", "a\n"}})});
  Place place(model->url());
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  Json answer = ChatOnce(side, "write it");
  EXPECT_EQ(answer["payload"].value("status", ""), "done") << answer.dump() << side.Err();
  auto turns = Turns(*model);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(test::ToolResults(turns[1]), std::vector<std::string>{"File written successfully"});
  EXPECT_EQ(platform::ReadFile(place.ws.path() / "newdir/deeper/a.txt").value_or("<missing>"), "a\n");
}

}  // namespace
}  // namespace quorvane::cmd
