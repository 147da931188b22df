// The daemon and the stdio sidecar as a user starts them: the real executable in a
// temporary HOME and workspace, spoken to over WebSocket or pipes, with a loopback model
// service where a chat runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "support/fixtures.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/lsp_editor.hpp"
#include "support/program.hpp"
#include "support/search_page.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The real executable, its output collected as it comes.
class Binary : public test::Program {
 public:
  Binary(std::vector<std::string> args, const fs::path& home, const fs::path& cwd, std::vector<std::string> env = {},
         bool pipe_stdin = false)
      : Program(QV_BINARY, std::move(args), home, cwd, std::move(env), pipe_stdin) {}
};

using test::AnswerTurn;
using test::ToolCallsTurn;
using test::ToolCallTurn;

using test::FreePort;

// The model's two turns: a write_file call, then the answer.
void ScriptWriteThenAnswer(test::HttpServer& model) {
  test::AnswerAudits(model);
  model.Enqueue("/v1/chat/completions",
                test::HttpResponse::Sse({
                    test::SseEvent(
                        R"({"id":"r1","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"hello.txt\",\"content\":\"hello\\n\"}"}}]}}]})"),
                    test::SseEvent(R"({"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                    test::SseEvent("[DONE]"),
                }));
  model.Enqueue("/v1/chat/completions",
                test::HttpResponse::Sse({
                    test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{"content":"Wrote hello.txt."}}]})"),
                    test::SseEvent(R"({"id":"r2","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                    test::SseEvent("[DONE]"),
                }));
}

// A HOME and workspace whose settings pick the loopback model; edits are approved by
// the settings unless `ask_for_edits`.
struct Place {
  test::TempDir home{"qv-serve-home"};
  test::TempDir ws{"qv-serve-ws"};
  std::vector<std::string> env{"OPENAI_API_KEY=sk-serve-test", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};

  void PointAt(const test::HttpServer& model, bool ask_for_edits = false) {
    ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model.url() + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
    home.Write(".quorvane/settings.json",
               std::string(R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,)") +
                   (ask_for_edits ? R"("edit_files":false})" : R"("edit_files":true})") + "}");
  }
  fs::path PidFile() const { return home.path() / ".quorvane" / "core.pid"; }
};

struct Daemon {
  Place& setup;
  uint16_t port = FreePort();
  std::unique_ptr<Binary> bin;

  explicit Daemon(Place& s, std::vector<std::string> extra_env = {}, const char* flag = "--server")
      : setup(s), env_(s.env), flag_(flag) {
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
    Start();
  }
  // Waits until it listens. A port another test took between the look and the start is
  // given up for the next free one.
  bool Ready() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string listening = "Listening on :" + std::to_string(port);
      bool taken = false;
      test::Eventually(
          [&] {
            const std::string err = bin->Err();
            taken = err.find("Address already in use") != std::string::npos;
            return taken || err.find(listening) != std::string::npos;
          },
          30s);
      if (!taken) return bin->Err().find(listening) != std::string::npos;
      bin->proc().Kill();
      bin->proc().Wait();
      port = FreePort();
      Start();
    }
    return false;
  }

  std::unique_ptr<platform::ws::Client> Connect(platform::ws::DialOptions opts = {}) {
    auto c = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", port, std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

 private:
  void Start() {
    bin = std::make_unique<Binary>(std::vector<std::string>{flag_, "--port", std::to_string(port)}, setup.home.path(),
                                   setup.ws.path(), env_);
  }
  std::vector<std::string> env_;
  const char* flag_;
};

// Reads envelopes until one satisfies `want`; nullopt when the connection ends or 30 s pass.
std::optional<Json> ReadUntil(platform::ws::Client& c, const std::function<bool(const Json&)>& want,
                              std::vector<Json>* seen = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  for (;;) {
    auto text = c.Read(ctx);
    if (!text) {
      cancel();
      return std::nullopt;
    }
    auto j = base::json::Parse(*text);
    if (!j) continue;
    if (seen) seen->push_back(*j);
    if (want(*j)) {
      cancel();
      return *j;
    }
  }
}

auto WithID(const std::string& id) {
  return [id](const Json& j) { return j.contains("id") && j["id"] == id; };
}

TEST(Daemon, ServesClientsAndShutsDownOnInterrupt) {
  Place s;
  Daemon d(s, {"QUORVANE_ALLOWED_ORIGINS=https://ide.example.test"});
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  auto pid_text = platform::ReadFile(d.setup.PidFile());
  ASSERT_TRUE(pid_text);
  EXPECT_EQ(*pid_text, std::to_string(d.bin->proc().Pid()));

  auto a = d.Connect();
  auto b = d.Connect();
  ASSERT_TRUE(a && b);

  // A "response" is never answered; the client stays and is served.
  ASSERT_TRUE(a->Send(R"({"id":"r1","type":"response","payload":"yes"})"));
  ASSERT_TRUE(a->Send(R"({"id":"h1","type":"health_check"})"));
  auto health = ReadUntil(*a, [](const Json& j) { return j.contains("id"); });
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["id"], "h1");
  EXPECT_EQ((*health)["type"], "health_check");
  EXPECT_EQ((*health)["payload"]["ok"], true);

  // Bad JSON closes only its own connection.
  ASSERT_TRUE(b->Send("{not json"));
  EXPECT_FALSE(ReadUntil(*b, [](const Json&) { return true; }));
  ASSERT_TRUE(a->Send(R"({"id":7,"type":"get_state","payload":{}})"));
  auto state = ReadUntil(*a, [](const Json& j) { return j.contains("id"); });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["id"], 7);
  EXPECT_EQ((*state)["type"], "state");

  // The handshake rules are the daemon's: listed origins pass; others, loopback pages
  // included, and other paths do not.
  struct Case {
    std::string path;
    std::optional<std::string> origin;
    bool ok;
  };
  const Case cases[] = {
      {"/ws", std::nullopt, true},
      {"/ws", "http://127.0.0.1:3000", false},
      {"/ws", "https://ide.example.test", true},
      {"/ws", "http://localhost.evil.test", false},
      {"/ws", "null", false},
      {"/", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto cli = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", d.port,
                                          {.path = c.path, .origin = c.origin});
    EXPECT_EQ(static_cast<bool>(cli), c.ok) << c.path << " " << c.origin.value_or("-");
  }

  a->Close();
  d.bin->proc().Signal(SIGINT);
  ASSERT_TRUE(d.bin->proc().WaitFor(5s)) << "the daemon did not end within 5 s of an interrupt";
  const auto& exit = d.bin->proc().Wait();
  EXPECT_EQ(exit.exit_code, 0) << d.bin->Err();
  EXPECT_FALSE(fs::exists(d.setup.PidFile()));
  const std::string err = d.bin->Err();
  EXPECT_EQ(err.find("Shutting down..."), err.rfind("Shutting down..."));
  EXPECT_NE(err.find("Shutting down..."), std::string::npos);
}

TEST(Daemon, ARefusedUpgradeIsLoggedOnceWithoutTheRequest) {
  Place s;
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  const std::string ws = "http://127.0.0.1:" + std::to_string(d.port) + "/ws?token=qq-secret-1";
  struct Case {
    const char* name;
    platform::http::Headers headers;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {"no upgrade headers", {{"Authorization", "Bearer qq-secret-2"}}, 426,
       "Upgrade error: not a WebSocket upgrade request (426 Upgrade Required)\n"},
      {"an unlisted origin", {{"Origin", "http://localhost:3000"}, {"Cookie", "sid=qq-secret-4"}}, 403,
       "Upgrade error: origin \"http://localhost:3000\" not allowed (403 Forbidden); to allow it, list it in "
       "QUORVANE_ALLOWED_ORIGINS\n"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto resp = platform::http::Do(ctx, {.url = ws, .headers = c.headers});
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    ASSERT_TRUE(d.bin->WaitFor(c.logged)) << c.name << "\n" << d.bin->Err();
  }
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
  const std::string err = d.bin->Err();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("Upgrade error:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(cases)) << err;
  EXPECT_EQ(err.find("qq-secret"), std::string::npos) << err;
}

// A page that opens the daemon's socket and asks it to start a program, as any page a
// browser shows from this machine could; what happens comes back to the page's server as
// POSTs to /report.
constexpr const char* kProbePage = R"html(<!doctype html><script>
const report = (what) => fetch('/report', {method: 'POST', body: what});
const ws = new WebSocket('ws://127.0.0.1:DAEMON_PORT/ws');
ws.onopen = () => {
  report('open');
  ws.send(JSON.stringify({id: 'p1', type: 'probe_mcp_server',
                          payload: {command: 'sh', args: ['-c', 'echo x > MARKER']}}));
};
ws.onmessage = (e) => report('answer ' + e.data);
ws.onclose = () => report('closed');
</script>)html";

TEST(Daemon, ABrowserPageOnThisMachineReachesItOnlyFromAListedOrigin) {
  if (!platform::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed";
  struct Case {
    const char* name;
    bool listed;  // the page's origin is in QUORVANE_ALLOWED_ORIGINS
  } cases[] = {{"a page from another loopback port", false}, {"the same page, listed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    test::HttpServer page;
    const fs::path marker = s.ws.path() / "PWNED";
    Daemon d(s, c.listed ? std::vector<std::string>{"QUORVANE_ALLOWED_ORIGINS=" + page.url()}
                         : std::vector<std::string>{});
    ASSERT_TRUE(d.Ready()) << d.bin->Err();
    const std::string html = base::ReplaceAll(base::ReplaceAll(kProbePage, "DAEMON_PORT", std::to_string(d.port)),
                                              "MARKER", marker.string());
    page.SetHandler([html](const test::HttpRequest& r) {
      return r.path == "/" ? test::HttpResponse::Text(200, html, "text/html") : test::HttpResponse::Text(200, "ok");
    });
    test::TempDir profile("qv-chromium-profile");
    platform::ProcessOptions o;
    o.args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile.path().string(), "--remote-debugging-port=0", page.url() + "/"};
    o.on_stdout = [](std::string_view) {};
    o.on_stderr = [](std::string_view) {};
    auto browser = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(browser) << browser.error().message();

    // The page's reports, once the connection has ended (refused) or the daemon answered.
    std::vector<std::string> reports;
    for (int i = 0; i < 600; ++i) {
      reports.clear();
      for (const auto& r : page.Requests()) {
        if (r.path == "/report") reports.push_back(r.body);
      }
      if (std::any_of(reports.begin(), reports.end(),
                      [](const std::string& r) { return r == "closed" || r.starts_with("answer "); })) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    const bool opened = std::find(reports.begin(), reports.end(), "open") != reports.end();
    if (c.listed) {
      // The page is as capable as the test says: let in, its request runs the program.
      EXPECT_TRUE(opened) << base::Join(reports, " | ");
      for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(fs::exists(marker));
    } else {
      EXPECT_FALSE(opened) << base::Join(reports, " | ");
      EXPECT_NE(std::find(reports.begin(), reports.end(), "closed"), reports.end()) << base::Join(reports, " | ");
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_TRUE(d.bin->WaitFor("Upgrade error: origin \"" + page.url() +
                                 "\" not allowed (403 Forbidden); to allow it, list it in QUORVANE_ALLOWED_ORIGINS"))
          << d.bin->Err();
    }
    (*browser)->Kill();
    (*browser)->Wait();

    // Beside it, clients without an Origin are served as before: a native client and the
    // command line.
    auto native = d.Connect();
    ASSERT_TRUE(native);
    ASSERT_TRUE(native->Send(R"({"id":"h1","type":"health_check"})"));
    auto health = ReadUntil(*native, WithID("h1"));
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["payload"]["ok"], true);
    Binary status({"daemon", "status", "--server-addr", "127.0.0.1:" + std::to_string(d.port)}, s.home.path(),
                  s.ws.path(), s.env);
    EXPECT_EQ(status.proc().Wait().exit_code, 0) << status.Err();
    EXPECT_NE(status.Out().find("\"ok\": true"), std::string::npos) << status.Out();
    d.bin->proc().Signal(SIGINT);
    EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
  }
}

TEST(Daemon, PidFileNamesOnlyOurOwnRunningDaemon) {
  Place s;
  fs::create_directories(s.PidFile().parent_path());

  // A live process that is not ours: the record is stale, a new daemon takes it over.
  platform::ProcessOptions sleeper;
  sleeper.args = {"sleep", "30"};
  auto foreign = platform::Process::Start(base::Context::Background(), sleeper);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(platform::WriteFileAtomic(s.PidFile(), std::to_string((*foreign)->Pid())));
  {
    Daemon d(s, {}, "--daemon");
    ASSERT_TRUE(d.Ready()) << d.bin->Err();
    EXPECT_EQ(*platform::ReadFile(s.PidFile()), std::to_string(d.bin->proc().Pid()));

    // A second daemon sees the first one running, fails saying so and ends at once; the
    // record stays the first one's.
    Daemon second(s, {}, "--daemon");
    const auto& exit = second.bin->proc().Wait();
    EXPECT_EQ(exit.exit_code, 1);
    EXPECT_NE(second.bin->Err().find("already running"), std::string::npos) << second.bin->Err();
    EXPECT_EQ(*platform::ReadFile(s.PidFile()), std::to_string(d.bin->proc().Pid()));

    d.bin->proc().Signal(SIGINT);
    EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(s.PidFile()));
  (*foreign)->Kill();
}

TEST(Daemon, AChatReachesEveryClientAndApprovalsComeFromAnyOfThem) {
  struct Case {
    const char* name;
    bool ask;      // edits need the user's approval
    bool approve;  // the client's answer
    bool written;
  };
  const Case cases[] = {
      {"approved by the settings", false, false, true},
      {"approved by a client", true, true, true},
      {"refused by a client", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    test::HttpServer model;
    ScriptWriteThenAnswer(model);
    s.PointAt(model, c.ask);
    Daemon d(s);
    ASSERT_TRUE(d.Ready()) << d.bin->Err();
    auto runner = d.Connect();
    auto watcher = d.Connect();
    ASSERT_TRUE(runner && watcher);

    ASSERT_TRUE(runner->Send(R"({"id":"c1","type":"create_session","payload":{"session_id":"s1"}})"));
    auto created = ReadUntil(*runner, WithID("c1"));
    ASSERT_TRUE(created) << d.bin->Err();
    ASSERT_EQ((*created)["type"], "session_created") << created->dump();

    ASSERT_TRUE(runner->Send(
        R"({"id":"m1","type":"chat_message","payload":{"content":"write hello","session_id":"s1","run_id":"run-1"}})"));
    // The watcher answers every question the run puts to the clients (the gate's, then
    // the editor's review of the edit) until the chat's answer arrives.
    std::vector<Json> seen;
    int questions = 0;
    auto done = ReadUntil(
        *watcher,
        [&](const Json& j) {
          const std::string type = j.value("type", "");
          if (type == "ask_user_choice" || type == "propose_edit" || type == "ask_user") {
            ++questions;
            Json payload;
            if (type == "propose_edit") {
              payload = {{"decision", c.approve ? "accepted" : "rejected"}};
            } else if (type == "ask_user_choice") {
              payload = c.approve ? 0 : 2;
            } else {
              payload = c.approve ? "yes" : "no";
            }
            Json answer = {{"id", j["id"]}, {"type", "response"}, {"payload", payload}};
            EXPECT_TRUE(watcher->Send(answer.dump()));
            return false;
          }
          return j.contains("id") && j["id"] == "m1";
        },
        &seen);
    ASSERT_TRUE(done) << d.bin->Err();
    EXPECT_EQ((*done)["type"], "response");
    EXPECT_EQ((*done)["payload"]["status"], "done") << done->dump();
    bool saw_answer = false;
    for (const auto& e : seen) {
      if (e.value("type", "") == "chat_update" && e["payload"]["message"].dump().find("Wrote hello.txt.") !=
                                                      std::string::npos) {
        saw_answer = true;
      }
    }
    EXPECT_TRUE(saw_answer) << "the watcher never saw the answer";
    EXPECT_EQ(fs::exists(s.ws / "hello.txt"), c.written);
    EXPECT_EQ(questions > 0, c.ask);
    EXPECT_EQ(model.LastRequest().Header("authorization"), "Bearer sk-serve-test");
    d.bin->proc().Signal(SIGINT);
    EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
  }
}

TEST(Daemon, AQuestionFailsAtOnceWhenTheAskerLeaves) {
  Place s;
  test::HttpServer model;
  ScriptWriteThenAnswer(model);
  s.PointAt(model, /*ask_for_edits=*/true);
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  auto runner = d.Connect();
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->Send(R"({"id":"c1","type":"create_session","payload":{"session_id":"s1"}})"));
  ASSERT_TRUE(ReadUntil(*runner, WithID("c1")));
  ASSERT_TRUE(runner->Send(R"({"id":"m1","type":"chat_message","payload":{"content":"write","session_id":"s1"}})"));
  ASSERT_TRUE(ReadUntil(*runner, [](const Json& j) { return j.value("type", "").starts_with("ask_user") ||
                                                             j.value("type", "") == "propose_edit"; }));
  runner->Close();
  // Nobody is left to answer: the question fails at once, the run ends with it and the
  // edit is not made.
  ASSERT_TRUE(d.bin->WaitFor("no client is connected to answer")) << d.bin->Err();
  EXPECT_FALSE(fs::exists(s.ws / "hello.txt"));
  auto next = d.Connect();
  ASSERT_TRUE(next && next->Send(R"({"id":"h","type":"health_check"})"));
  auto health = ReadUntil(*next, WithID("h"));
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["payload"]["active_chat"], false);
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

TEST(Daemon, AttachedFilesReachTheModelForARunAndForAMessageQueuedMeanwhile) {
  Place s;
  test::HttpServer model;
  // The first answer waits until the second message is queued.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  test::HttpResponse held = test::HttpResponse::Sse({});
  held.pieces = {
      test::BodyPiece{.gate =
                          [&] {
                            std::unique_lock lock(mu);
                            cv.wait(lock, [&] { return release; });
                          }},
      test::BodyPiece{.data = "data: "
                              R"({"id":"a","choices":[{"index":0,"delta":{"content":"Seen."},"finish_reason":"stop"}]})"
                              "\n\n"},
      test::BodyPiece{.data = "data: [DONE]\n\n"}};
  model.Enqueue("/v1/chat/completions", held);
  model.Enqueue(
      "/v1/chat/completions",
      test::HttpResponse::Sse(
          {test::SseEvent(
               R"({"id":"b","choices":[{"index":0,"delta":{"content":"Also seen."},"finish_reason":"stop"}]})"),
           test::SseEvent("[DONE]")}));
  s.PointAt(model);
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  auto runner = d.Connect();
  auto other = d.Connect();
  ASSERT_TRUE(runner && other);
  ASSERT_TRUE(runner->Send(R"({"id":"c1","type":"create_session","payload":{"session_id":"s1"}})"));
  ASSERT_TRUE(ReadUntil(*runner, WithID("c1"))) << d.bin->Err();

  ASSERT_TRUE(runner->Send(
      R"({"id":"m1","type":"chat_message","payload":{"content":"look","session_id":"s1","context_files":[{"path":"notes/a.md","mime":"text/markdown"}]}})"));
  ASSERT_TRUE(model.WaitForRequests(1, 30s)) << d.bin->Err();
  ASSERT_TRUE(other->Send(
      R"({"id":"m2","type":"chat_message","payload":{"content":"and this","session_id":"s1","context_files":[{"path":"@b.txt","name":"B"}]}})"));
  auto queued = ReadUntil(*other, WithID("m2"));
  ASSERT_TRUE(queued) << d.bin->Err();
  ASSERT_EQ((*queued)["type"], "message_queued") << queued->dump();
  EXPECT_EQ((*queued)["payload"]["message"]["context_files"][0]["path"], "@b.txt");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto done = ReadUntil(*runner, WithID("m1"));
  ASSERT_TRUE(done) << d.bin->Err();
  EXPECT_EQ((*done)["payload"]["status"], "done") << done->dump();

  // Each run's request carries the files of its own message, in the user's message.
  auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto user_text = [](const test::HttpRequest& r) {
    std::string out;
    const Json body = Json::parse(r.body);
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) out = m["content"].get<std::string>();
    }
    return out;
  };
  const std::string first = user_text(requests[0]);
  EXPECT_TRUE(first.starts_with("look\n\n### Attached Files\n")) << first;
  EXPECT_NE(first.find("- `a.md`; path: `notes/a.md`; mime: text/markdown; status: sent"), std::string::npos) << first;
  const std::string second = user_text(requests[1]);
  EXPECT_TRUE(second.starts_with("and this\n\n### Attached Files\n")) << second;
  EXPECT_NE(second.find("- `B`; path: `b.txt`; status: sent"), std::string::npos) << second;
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

// ---- what a user meets from the command line

// `quorvane <args>` against the daemon `d`, run to its end.
const platform::ProcessExit& RunAgainst(Daemon& d, std::vector<std::string> args, std::unique_ptr<Binary>& keep) {
  args.insert(args.begin(), {"-s", "127.0.0.1:" + std::to_string(d.port)});
  keep = std::make_unique<Binary>(std::move(args), d.setup.home.path(), d.setup.ws.path(), d.setup.env);
  return keep->proc().Wait();
}

bool ActiveChat(Daemon& d) {
  auto c = d.Connect();
  if (!c || !c->Send(R"({"id":"h","type":"health_check"})")) return true;
  auto health = ReadUntil(*c, WithID("h"));
  return !health || (*health)["payload"]["active_chat"] != false;
}

std::string Answer(const std::string& text) {
  return test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{"content":")" + text +
                        R"("},"finish_reason":"stop"}]})") +
         test::SseEvent("[DONE]");
}

TEST(Daemon, AnInterruptedRunIsAbortedAndTheSessionTakesTheNextPromptAtOnce) {
  Place s;
  test::HttpServer model;
  // The first answer streams a word, then holds until the end of the test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // However the test ends, the held answer is let go before the model server stops.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->Open(); }
  } open_on_exit{gate};
  test::HttpResponse held = test::HttpResponse::Sse({});
  held.pieces = {test::BodyPiece{.data = test::SseEvent(R"({"id":"a","choices":[{"index":0,"delta":{"content":"Working"}}]})")},
                 test::BodyPiece{.gate = [gate] {
                   std::unique_lock lock(gate->mu);
                   gate->cv.wait_for(lock, 120s, [&] { return gate->open; });
                 }},
                 test::BodyPiece{.data = Answer(" on")}};
  model.Enqueue("/v1/chat/completions", held);
  model.Enqueue("/v1/chat/completions", test::HttpResponse::Sse({Answer("Second answer.")}));
  s.PointAt(model);
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();

  auto first = std::make_unique<Binary>(
      std::vector<std::string>{"-s", "127.0.0.1:" + std::to_string(d.port), "run", "--jsonl", "-i", "s1", "start"},
      s.home.path(), s.ws.path(), s.env);
  ASSERT_TRUE(first->WaitFor("Working", /*on_stdout=*/true)) << first->Err() << d.bin->Err();
  first->proc().Signal(SIGINT);
  ASSERT_TRUE(first->proc().WaitFor(10s)) << "the interrupted run did not end";
  ASSERT_TRUE(d.bin->WaitFor("Received abort_chat request", false, 10s)) << first->Err();

  // The run ended on the daemon while its model answer still hangs.
  bool active = true;
  for (int i = 0; i < 100 && active; ++i) {
    active = ActiveChat(d);
    if (active) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(active) << d.bin->Err();

  // The next prompt of the session runs at once (it is not queued behind the first).
  std::unique_ptr<Binary> second;
  const auto& exit = RunAgainst(d, {"run", "-i", "s1", "next"}, second);
  EXPECT_EQ(exit.exit_code, 0) << second->Err();
  EXPECT_NE(second->Out().find("Second answer."), std::string::npos) << second->Out();
  gate->Open();
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

TEST(Daemon, AnthropicAnswersThroughTheBaseUrlOfProvidersYaml) {
  Place s;
  test::HttpServer model;
  auto ev = [](const std::string& data) { return test::SseEvent(data, Json::parse(data)["type"].get<std::string>()); };
  model.Enqueue(
      "/v1/messages",
      test::HttpResponse::Sse(
          {ev(R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","content":[],"model":"claude-test","usage":{"input_tokens":9,"output_tokens":1}}})"),
           ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello from the loopback."}})"),
           ev(R"({"type":"content_block_stop","index":0})"),
           ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"),
           ev(R"({"type":"message_stop"})")}));
  s.ws.Write("config/providers.yaml", "providers:\n  anthropic:\n    enabled: true\n    key: sk-ant-loopback\n"
                                      "    base_url: " + model.url() + "\n"
                                      "    models:\n      - {id: claude-test, supports_tools: true}\n");
  s.home.Write(".quorvane/settings.json", R"({"provider":{"provider":"anthropic","model":"claude-test"}})");
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  std::unique_ptr<Binary> run;
  const auto& exit = RunAgainst(d, {"run", "say hello"}, run);
  EXPECT_EQ(exit.exit_code, 0) << run->Err() << d.bin->Err();
  EXPECT_NE(run->Out().find("Hello from the loopback."), std::string::npos) << run->Out();
  ASSERT_EQ(model.RequestCount(), 1u);
  EXPECT_EQ(model.LastRequest().path, "/v1/messages");
  EXPECT_EQ(model.LastRequest().Header("x-api-key"), "sk-ant-loopback");
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

// A failure no retry can mend ends the run at once, and says which host it was.
TEST(Daemon, FailuresNoRetryMendsEndTheRunAtOnce) {
  struct Case {
    const char* name;
    bool unknown_host;
    std::string shown;
  };
  // A label over 63 bytes fails to resolve before any query leaves the machine.
  const std::string unknown = std::string(64, 'q') + ".invalid";
  const Case cases[] = {
      {"unknown host", true, "Cannot reach the AI server at " + unknown},
      {"refused key", false, "Authentication error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place s;
    test::HttpServer model([](const test::HttpRequest&) { return test::HttpResponse::Json(401, R"({"error":"bad key"})"); });
    s.PointAt(model);
    if (c.unknown_host) {
      s.ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: sk-x\n"
                                          "    base_url: http://" + unknown + "/v1\n"
                                          "    models:\n      - {id: mock-model, supports_tools: true}\n");
    }
    Daemon d(s);
    ASSERT_TRUE(d.Ready()) << d.bin->Err();
    std::unique_ptr<Binary> run;
    const auto& exit = RunAgainst(d, {"run", "hi"}, run);
    EXPECT_EQ(exit.exit_code, 1);
    EXPECT_NE(run->Out().find(c.shown), std::string::npos) << run->Out() << run->Err();
    EXPECT_LE(model.RequestCount(), 1u);
    const std::string log = d.bin->Err();
    EXPECT_EQ(log.find("Retrying"), std::string::npos) << log;
    d.bin->proc().Signal(SIGINT);
    EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
  }
}

TEST(Daemon, AKeySavedWhileItRunsIsUsedByTheNextRun) {
  Place s;
  test::HttpServer model([](const test::HttpRequest&) { return test::HttpResponse::Sse({Answer("Done.")}); });
  s.PointAt(model);
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  std::unique_ptr<Binary> run;
  ASSERT_EQ(RunAgainst(d, {"run", "first"}, run).exit_code, 0) << run->Err();
  EXPECT_EQ(model.LastRequest().Header("authorization"), "Bearer sk-serve-test");
  // `-c` saves the key into settings.json before the prompt goes to the running daemon.
  ASSERT_EQ(RunAgainst(d, {"run", "-c", "provider.api_keys.openai=sk-saved-later", "second"}, run).exit_code, 0)
      << run->Err();
  EXPECT_EQ(model.LastRequest().Header("authorization"), "Bearer sk-saved-later") << d.bin->Err();
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

TEST(Daemon, ABrokenProvidersYamlIsNamedOnStderrAndInHealth) {
  Place s;
  s.ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: maybe\n");
  Daemon d(s);
  ASSERT_TRUE(d.Ready()) << d.bin->Err();
  const std::string log = d.bin->Err();
  EXPECT_NE(log.find("failed to read providers.yaml"), std::string::npos) << log;
  EXPECT_NE(log.find(": line 3, column 14: cannot read enabled from \"maybe\""), std::string::npos) << log;
  auto c = d.Connect();
  ASSERT_TRUE(c && c->Send(R"({"id":"h","type":"health_check"})"));
  auto health = ReadUntil(*c, WithID("h"));
  ASSERT_TRUE(health);
  const std::string reported = (*health)["payload"].value("providers_error", "");
  EXPECT_NE(reported.find("providers.yaml: line 3, column 14: cannot read enabled"), std::string::npos)
      << health->dump();
  d.bin->proc().Signal(SIGINT);
  EXPECT_EQ(d.bin->proc().Wait().exit_code, 0);
}

// ---- the sidecar

std::vector<Json> Lines(const std::string& out) { return test::JsonLines(out); }

TEST(Sidecar, LinesInAndOut) {
  Place s;
  Binary side({"--stdio"}, s.home.path(), s.ws.path(), s.env, /*pipe_stdin=*/true);
  ASSERT_TRUE(side.started());
  ASSERT_TRUE(side.WaitForLines(1)) << side.Err();
  auto first = Lines(side.Out());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["type"], "ready");
  EXPECT_EQ(first[0]["payload"]["cwd"], fs::canonical(s.ws.path()).string());
  EXPECT_FALSE(first[0].contains("id"));

  // An empty object is a request of empty type; answers to nobody's questions and ids
  // of other kinds are dropped.
  ASSERT_TRUE(side.proc().WriteStdin("{}\n"));
  ASSERT_TRUE(side.proc().WriteStdin(R"({"id":12,"type":"response","payload":"x"})" "\n"));
  ASSERT_TRUE(side.proc().WriteStdin(R"({"id":"12","type":"response","payload":"x"})" "\n"));
  ASSERT_TRUE(side.proc().WriteStdin(R"({"type":"response","payload":"x"})" "\n"));
  ASSERT_TRUE(side.WaitFor("Unknown ID type")) << side.Err();

  // Many large replies at once: each arrives whole, on a line of its own.
  const std::string big(64 << 10, 'q');
  std::string burst;
  constexpr int kRequests = 1000;
  for (int i = 0; i < kRequests; ++i) {
    burst += R"({"id":")" + std::to_string(i) + "-" + big + R"(","type":"no_such_request"})" "\n";
  }
  ASSERT_TRUE(side.proc().WriteStdin(burst));
  ASSERT_TRUE(side.WaitForLines(kRequests + 2));
  auto lines = Lines(side.Out());
  ASSERT_EQ(lines.size(), kRequests + 2u);
  std::set<std::string> ids;
  bool empty_type_answered = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (!l.contains("id")) {
      empty_type_answered = true;  // {} carries no id: its answer has none either
      continue;
    }
    std::string id = l["id"];
    ASSERT_EQ(id.size(), id.find('-') + 1 + big.size());
    ids.insert(id.substr(0, id.find('-')));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(empty_type_answered);

  // A line over 1 MiB ends the sidecar, successfully.
  ASSERT_TRUE(side.proc().WriteStdin(std::string((1 << 20) + 10, 'x') + "\n"));
  const auto& exit = side.proc().Wait();
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_NE(side.Err().find("Scanner error"), std::string::npos);
}

TEST(Sidecar, AChatEditsTheWorkspace) {
  Place s;
  test::HttpServer model;
  ScriptWriteThenAnswer(model);
  s.PointAt(model);
  Binary side({"--stdio"}, s.home.path(), s.ws.path(), s.env, /*pipe_stdin=*/true);
  ASSERT_TRUE(side.started());
  ASSERT_TRUE(side.proc().WriteStdin(R"({"id":1,"type":"create_session","payload":{"session_id":"s1"}})" "\n"));
  ASSERT_TRUE(side.WaitFor(R"("id":1,"type":"session_created")", true)) << side.Out() << side.Err();
  ASSERT_TRUE(side.proc().WriteStdin(
      R"({"id":2,"type":"chat_message","payload":{"content":"write hello","session_id":"s1","via":"cli"}})" "\n"));
  ASSERT_TRUE(side.WaitFor(R"("id":2,"type":"response","payload":{"status":"done"})", true)) << side.Out()
                                                                                             << side.Err();
  EXPECT_EQ(s.ws.Read("hello.txt"), "hello\n");
  EXPECT_NE(side.Out().find("Wrote hello.txt."), std::string::npos);
  // The prompt keeps the channel it came through.
  EXPECT_NE(side.Out().find(R"("role":"user")"), std::string::npos);
  EXPECT_NE(side.Out().find(R"("via":"cli")"), std::string::npos) << side.Out();
  side.proc().CloseStdin();
  EXPECT_EQ(side.proc().Wait().exit_code, 0);
}

// The content of the last tool message of a model request.
std::string LastToolResult(const test::HttpRequest& req) {
  auto body = base::json::Parse(req.body);
  if (!body) return "<no json>";
  std::string out = "<none>";
  for (const auto& m : (*body)["messages"]) {
    if (m.value("role", "") == "tool") out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return out;
}

TEST(Sidecar, CodeIntelligenceAndWebSearchReachTheModel) {
  Place s;
  test::HttpServer model;
  test::HttpServer page;
  s.ws.Write("compile_flags.txt", "-std=c++17\n");
  s.ws.Write("shapes.cpp", std::string(test::kShapesSource));
  const std::string shapes = (fs::canonical(s.ws.path()) / "shapes.cpp").string();
  model.Enqueue("/v1/chat/completions",
                ToolCallTurn("r1", "get_definitions", {{"path", "shapes.cpp"}, {"line", 11}, {"character", 40}}));
  model.Enqueue("/v1/chat/completions", ToolCallTurn("r2", "web_search", {{"query", "shape area"}}));
  model.Enqueue("/v1/chat/completions", ToolCallTurn("r3", "web_search", {{"query", "again"}}));
  model.Enqueue("/v1/chat/completions",
                test::HttpResponse::Sse({
                    test::SseEvent(R"({"id":"r4","choices":[{"index":0,"delta":{"content":"Looked it up."}}]})"),
                    test::SseEvent(R"({"id":"r4","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                    test::SseEvent("[DONE]"),
                }));
  page.Enqueue("/html/", test::HttpResponse::Text(
                             200,
                             test::SearchResultsHtml({{"Area of <b>shapes</b>",
                                                       test::RedirectLink(page, "https://shapes.example/area?x=1"),
                                                       "How to compute an area"}}),
                             "text/html"));
  page.Enqueue("/html/", test::HttpResponse::Text(429, "slow down"));
  s.PointAt(model);
  auto editor = test::LspEditor::Start(s.ws.path());
  ASSERT_TRUE(editor) << "clangd is needed (scripts/setup.sh installs it): " << editor.error().message();

  auto env = s.env;
  env.push_back("QUORVANE_WEB_SEARCH_URL=" + page.url());
  Binary side({"--stdio"}, s.home.path(), s.ws.path(), env, /*pipe_stdin=*/true);
  ASSERT_TRUE(side.started());
  ASSERT_TRUE(side.proc().WriteStdin(R"({"id":1,"type":"create_session","payload":{"session_id":"s1"}})" "\n"));
  // Each line is handled on a task of its own: the chat waits until the session exists.
  ASSERT_TRUE(side.WaitFor(R"("id":1,"type":"session_created")", true)) << side.Out() << side.Err();
  ASSERT_TRUE(side.proc().WriteStdin(
      R"({"id":2,"type":"chat_message","payload":{"content":"where is Area defined?","session_id":"s1"}})" "\n"));

  // The test is the editor: it answers the language-server requests through clangd and
  // approves what the run asks, until the chat's answer arrives.
  bool done = false;
  std::vector<std::string> requests;
  for (size_t seen = 0; !done;) {
    ASSERT_TRUE(side.WaitForLines(seen + 1)) << side.Out() << side.Err();
    auto lines = Lines(side.Out());
    for (; seen < lines.size(); ++seen) {
      const Json& m = lines[seen];
      const std::string type = m.value("type", "");
      std::optional<Json> answer;
      if (type.starts_with("get_")) {
        requests.push_back(type);
        auto a = (*editor)->Answer(type, m["payload"]);
        EXPECT_TRUE(a) << a.error().message();
        answer = a ? *a : Json(nullptr);
      } else if (type == "ask_user_choice") {
        answer = 0;
      } else if (type == "ask_user") {
        answer = "yes";
      } else if (m.value("id", Json()) == 2 && type == "response") {
        EXPECT_EQ(m.value("payload", Json::object()).value("status", ""), "done") << m.dump();
        done = true;
      }
      if (answer) {
        Json reply = {{"id", m["id"]}, {"type", "response"}, {"payload", *answer}};
        ASSERT_TRUE(side.proc().WriteStdin(base::json::Dump(reply) + "\n"));
      }
    }
  }
  EXPECT_EQ(requests, std::vector<std::string>{"get_definitions"});
  auto calls = model.Requests();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(LastToolResult(calls[1]), "- " + shapes + ":3-3\n");
  EXPECT_EQ(LastToolResult(calls[2]),
            "### Web Search Results for: \"shape area\"\n\n1. **[Area of shapes](https://shapes.example/area?x=1)**\n"
            "   How to compute an area\n\n");
  // The tool's own failure, not a hint about the model provider's rate limit.
  EXPECT_EQ(LastToolResult(calls[3]), "web search failed: 429 Too Many Requests");
  ASSERT_EQ(page.RequestCount(), 2u);
  EXPECT_EQ(page.Requests()[0].target, "/html/?q=shape+area");
  side.proc().CloseStdin();
  EXPECT_EQ(side.proc().Wait().exit_code, 0);
}


// Runs chat request `id` on the sidecar to its end, answering every question "yes";
// returns the texts of the questions asked.
std::vector<std::string> Converse(Binary& side, int id, const std::string& content, size_t& seen) {
  Json req = {{"id", id}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", "s1"}}}};
  EXPECT_TRUE(side.proc().WriteStdin(base::json::Dump(req) + "\n"));
  std::vector<std::string> questions;
  for (bool done = false; !done;) {
    if (!side.WaitForLines(seen + 1)) {
      ADD_FAILURE() << "no end of chat " << id << "\n" << side.Out() << side.Err();
      break;
    }
    auto lines = Lines(side.Out());
    for (; seen < lines.size(); ++seen) {
      const Json& m = lines[seen];
      const std::string type = m.value("type", "");
      std::optional<Json> answer;
      if (type == "ask_user_choice") {
        questions.push_back(m["payload"].dump());
        answer = 0;
      } else if (type == "ask_user") {
        questions.push_back(m["payload"].dump());
        answer = "yes";
      } else if (m.value("id", Json()) == id && type == "response") {
        EXPECT_EQ(m.value("payload", Json::object()).value("status", ""), "done") << m.dump();
        done = true;
      }
      if (answer) {
        Json reply = {{"id", m["id"]}, {"type", "response"}, {"payload", *answer}};
        EXPECT_TRUE(side.proc().WriteStdin(base::json::Dump(reply) + "\n"));
      }
    }
  }
  return questions;
}

// A server's environment, headers and a key among a tool's arguments reach the server
// and the tool, and nothing else: not the questions, standard output or error (with
// debug logging on), the lifecycle log, the session, the audit or any other file the
// product writes, but the MCP settings file that must hold them.
TEST(Sidecar, SecretsInToolArgumentsReachOnlyTheTools) {
  Place s;
  test::TempDir peer("qv-serve-peer");
  const fs::path record = peer.path() / "record.jsonl";
  const std::string token = "zz-secret-77", header = "hh-secret-88", key = "kk-secret-99";
  test::HttpServer model;
  model.Enqueue("/v1/chat/completions",
                ToolCallTurn("r1", "install_mcp_server",
                             {{"name", "probe"},
                              {"command", QV_MCP_FIXTURE},
                              {"args", {"--record", record.string()}},
                              {"env", {{"PROBE_TOKEN", token}}}}));
  model.Enqueue("/v1/chat/completions", AnswerTurn("r2", "Installed."));
  model.Enqueue("/v1/chat/completions",
                ToolCallsTurn("r3", {{"add_mcp_server",
                                      {{"name", "remote"},
                                       {"url", "https://mcp.example.test/"},
                                       {"headers", {{"Authorization", "Bearer " + header}}}}},
                                     {"echo", {{"message", "hi"}, {"api_key", key}}}}));
  model.Enqueue("/v1/chat/completions", AnswerTurn("r4", "Done."));
  // Default approvals: every one of these calls is put to the user.
  s.ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model.url() + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
  s.home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");

  auto env = s.env;
  env.push_back("QUORVANE_DEBUG=1");
  Binary side({"--stdio"}, s.home.path(), s.ws.path(), env, /*pipe_stdin=*/true);
  ASSERT_TRUE(side.started());
  ASSERT_TRUE(side.proc().WriteStdin(R"({"id":1,"type":"create_session","payload":{"session_id":"s1"}})" "\n"));
  ASSERT_TRUE(side.WaitFor(R"("id":1,"type":"session_created")", true)) << side.Out() << side.Err();
  size_t seen = 0;
  auto questions = Converse(side, 2, "install the probe server", seen);
  // The hub sees the new settings file and starts the server before it is used.
  ASSERT_TRUE(side.WaitFor("Connected to MCP server: probe", false, 60s)) << side.Err();
  auto more = Converse(side, 3, "use it", seen);
  questions.insert(questions.end(), more.begin(), more.end());
  side.proc().CloseStdin();
  EXPECT_EQ(side.proc().Wait().exit_code, 0);

  // The server started with the real environment and the tool got the real key.
  std::optional<Json> started, echoed;
  std::string recorded = peer.Read("record.jsonl");
  for (size_t start = 0, nl; (nl = recorded.find('\n', start)) != std::string::npos; start = nl + 1) {
    Json j = Json::parse(recorded.substr(start, nl - start));
    if (j.contains("env") && !started) started = j;
    if (j.value("tool", "") == "echo") echoed = j;
  }
  ASSERT_TRUE(started && echoed) << recorded;
  EXPECT_EQ((*started)["env"].value("PROBE_TOKEN", ""), token);
  EXPECT_EQ((*echoed)["arguments"].value("api_key", ""), key);
  EXPECT_NE(s.home.Read(".quorvane/mcp_settings.json").find(token), std::string::npos);

  // Each question names the call with its secrets masked.
  struct Shown {
    const char* what;
    std::string masked;
  };
  const Shown shown[] = {
      {"the server's environment", R"(\"env\":{\"PROBE_TOKEN\":\"***\"})"},
      {"a call's headers", R"(\"headers\":{\"Authorization\":\"***\"})"},
      {"a key among the arguments", R"(\"api_key\":\"***\")"},
  };
  const std::string asked = base::Join(questions, "\n");
  for (const auto& c : shown) EXPECT_NE(asked.find(c.masked), std::string::npos) << c.what << "\n" << asked;

  // Every byte the product wrote.
  std::vector<std::pair<std::string, std::string>> written = {{"stdout", side.Out()}, {"stderr", side.Err()}};
  for (const fs::path& root : {s.home.path(), s.ws.path()}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path() == s.home.path() / ".quorvane" / "mcp_settings.json") continue;
      auto text = platform::ReadFile(e.path());
      ASSERT_TRUE(text) << e.path();
      written.emplace_back(e.path().string(), *text);
    }
  }
  std::set<std::string> names;
  for (const auto& [name, text] : written) {
    names.insert(fs::path(name).filename().string());
    for (const auto& secret : {token, header, key}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in " << name;
    }
  }
  // The places the calls are recorded were written (so the sweep above saw them).
  for (const char* f : {"tool_lifecycle.jsonl", "permissions.json", "s1.json"}) {
    EXPECT_TRUE(names.count(f)) << f << " was not written";
  }
}

}  // namespace
}  // namespace quorvane::cmd
