// The program's cloud bridge end to end: `quorvane --server` (and the sidecar) with
// QUORVANE_CLOUD_URL pointed at the fake bridge endpoint, the real agent on a loopback
// model. Messenger texts go in as bridge events; the replies, their acknowledgements and
// what the agent did are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bridge/link/link.hpp"
#include "bridge/proto/bridge.pb.h"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fake_bridge.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::bridge {
namespace {

namespace pb = ::bridge;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// These method paths are also the keys of the fake bridge's call log, so a path that differs from
// the one the program calls would show up as missing calls.
constexpr const char* kStream = "/bridge.ChatService/StreamEvents";
constexpr const char* kOutbound = "/bridge.ChatService/SendOutbound";
constexpr const char* kAck = "/bridge.ChatService/AckEvent";

// A messenger chat as the cloud names it.
struct Chat {
  std::string platform = "telegram";
  int64_t chat_id = 0;
  std::string channel;
  std::string thread;
  std::string user;
};
// Both the chat and the user carry 42, the id that kAllowAll lists for Telegram.
const Chat kTelegram{.chat_id = 42, .user = "42"};
const Chat kDiscord{.platform = "discord", .channel = "c1", .user = "u7"};
// Differs from kDiscord by the thread alone, so a different session here shows that the thread is
// part of what tells chats apart.
const Chat kDiscordThread{.platform = "discord", .channel = "c1", .thread = "t1", .user = "u7"};

// The event id ties a test together: AckOf looks for it in the acknowledgements and RepliesTo
// finds it as the correlation id. It must therefore be unique within a test.
pb::BridgeEvent Inbound(const std::string& event_id, const std::string& text, const Chat& c) {
  pb::BridgeEvent ev;
  auto* m = ev.mutable_inbound_message();
  auto* e = m->mutable_envelope();
  e->set_event_id(event_id);
  e->set_platform(c.platform);
  e->set_chat_id(c.chat_id);
  e->set_channel_id(c.channel);
  e->set_thread_id(c.thread);
  e->set_user_id(c.user);
  m->set_text(text);
  return ev;
}

// A streamed completion in three pieces: the text as one delta, an empty delta that carries the
// finish reason, and the closing [DONE]. The gate belongs to the first piece, so a gate that
// blocks holds the agent's run open before the run can finish.
test::HttpResponse Answer(const std::string& text, std::function<void()> gate = {}) {
  std::vector<test::BodyPiece> pieces;
  pieces.push_back(
      {.data = test::SseEvent(
           Json{{"id", "r"},
                {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}})}}
               .dump()),
       .gate = std::move(gate)});
  pieces.push_back({.data = test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})")});
  pieces.push_back({.data = test::SseEvent("[DONE]")});
  return test::HttpResponse::Chunked(std::move(pieces));
}

// The program with a home, a workspace and the loopback model, its standard error kept.
class Program {
 public:
  // Starts the child at once, so the files it reads must be written beforehand. A failed start is
  // recorded but does not throw, and proc_ then stays null; proc() and Maps() need a started
  // process.
  Program(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& home, const fs::path& ws,
          bool pipe_stdin = false) {
    platform::ProcessOptions o;
    o.args = {QV_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The workspace is the child's working directory. The checks that no file "x" or "y" appeared
    // there rest on this, since a relative touch would land in it.
    o.dir = ws.string();
    // HOME leads the program to the settings a test writes under its temporary home, and
    // OPENAI_API_KEY supplies the variable that providers.yaml refers to.
    o.extra_env = {"HOME=" + home.string(), "ASAN_OPTIONS=detect_leaks=0", "OPENAI_API_KEY=sk-bridge-test",
                   "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    // The sidecar gets a pipe, which stays open until the destructor closes it. The daemon has no
    // use for input and gets none.
    o.stdin_mode = pipe_stdin ? platform::StdinMode::kPipe : platform::StdinMode::kNull;
    o.on_stdout = [](std::string_view) {};
    // Runs while the test's own thread may be reading the log, hence the lock. The inner block
    // releases it before the notification, so a woken waiter can take it straight away. The
    // callback holds `this`, so a Program must stay at one address.
    o.on_stderr = [this](std::string_view s) {
      {
        std::lock_guard lock(mu_);
        err_.append(s);
      }
      cv_.notify_all();
    };
    // Longer than the waits of 30 s and 60 s in the tests, so a single stuck wait fails with its
    // own message first.
    o.timeout = 120s;
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  // The wait has to happen here and not in a member's destructor. proc_ is declared first and so
  // destroyed last, after err_, cv_ and mu_, which the standard error callback uses.
  ~Program() {
    if (proc_) {
      proc_->CloseStdin();
      proc_->Signal(SIGINT);
      (void)proc_->Wait();
    }
  }
  // Searches the whole log kept so far, not just new output. A line printed before the call
  // counts, so two waits may be written in either order, and waiting twice for one text returns at
  // once.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
  }
  // Returns a copy, because the callback may append to the log as soon as the lock is released.
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  platform::Process& proc() { return *proc_; }
  // The files mapped into the running program.
  std::string Maps() {
    // Gives an empty string when the file can't be read. A test that expects a library to be
    // absent must first check that something is listed, or it would pass on nothing.
    return platform::ReadFile(fs::path("/proc") / std::to_string(proc_->Pid()) / "maps").value_or("");
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
};

struct Reply {
  std::string session_id;
  pb::Envelope envelope;
  std::string text;
  std::string parse_mode;
};

struct Ack {
  std::string status;
  std::string error;
};

class CloudBridgeGlue : public ::testing::Test {
 protected:
  // A daemon (or sidecar) on the fake bridge; `live` is the settings' live_mode object.
  void Start(const Json& live, bool sidecar = false) {
    // Written before the program starts, because it is launched in Program's constructor. The
    // model's address is known only at run time, and `${OPENAI_API_KEY}` goes into the file as it
    // stands.
    ws_.Write("config/providers.yaml",
              "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
              "    base_url: " +
                  model_.url() +
                  "/v1\n"
                  "    models:\n      - {id: mock-model, supports_tools: true}\n");
    // The provider and model names must match the entry in providers.yaml above, or runs would not
    // reach the loopback model.
    Json settings = {{"provider", {{"provider", "openai"}, {"model", "mock-model"}}}, {"live_mode", live}};
    home_.Write(".quorvane/settings.json", settings.dump());
    // main-1 is the session a chat talks to until it is bound to another, which is why the replies
    // below keep naming it.
    std::vector<std::string> env = {"QUORVANE_CLOUD_URL=" + fake_.url(), "QUORVANE_SESSION_ID=main-1"};
    if (sidecar) {
      program_ = std::make_unique<Program>(std::vector<std::string>{"--stdio"}, env, home_.path(), ws_.path(), true);
    } else {
      // Port 0 lets the system pick a free port, so several daemons can run side by side.
      program_ =
          std::make_unique<Program>(std::vector<std::string>{"--server", "--port", "0"}, env, home_.path(), ws_.path());
    }
    // Both waits are needed: the log line tells that the bridge is on, the stream call that the
    // program has reached the fake endpoint, through which events are pushed. A failed ASSERT
    // leaves only this method, so the tests wrap Start in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(program_->WaitFor("Cloud bridge enabled for session main-1")) << program_->Err();
    ASSERT_TRUE(fake_.WaitForCalls(kStream, 1)) << program_->Err();
  }

  // Sends a text from `chat` and waits for its acknowledgement.
  Ack Say(const std::string& text, const Chat& chat = kTelegram) {
    // Ids run e1, e2 and so on. An event pushed directly under a name of its own, such as "slow",
    // leaves the counter alone, and LastEvent still names the last text said.
    const std::string id = "e" + std::to_string(++events_);
    fake_.Push(Inbound(id, text, chat));
    if (!WaitAck(id)) {
      // The empty Ack makes the caller's status check fail too, where reading the missing
      // acknowledgement would dereference an empty optional.
      ADD_FAILURE() << "no acknowledgement of " << text << "\n" << program_->Err();
      return {};
    }
    return *AckOf(id);
  }

  // Goes through the whole log from the start at each call and returns the first match; nullopt
  // means not acknowledged yet.
  std::optional<Ack> AckOf(const std::string& event_id) {
    for (const auto& call : fake_.Calls(kAck)) {
      pb::DeliveryAck a;
      EXPECT_TRUE(a.ParseFromString(call.request));
      if (a.event_id() == event_id) return Ack{a.status(), a.error()};
    }
    return std::nullopt;
  }
  bool WaitAck(const std::string& event_id) {
    // Looks again every 20 ms for up to 60 s, by the steady clock, so a change of the system time
    // neither shortens nor stretches the wait.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (AckOf(event_id)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The texts sent for event `id` (its correlation id), in order.
  std::vector<Reply> RepliesTo(const std::string& event_id) {
    std::vector<Reply> out;
    for (const auto& call : fake_.Calls(kOutbound)) {
      pb::OutboundMessage m;
      EXPECT_TRUE(m.ParseFromString(call.request));
      // Texts for other events are skipped, so counting the replies to one command is not
      // disturbed by earlier ones.
      if (m.envelope().correlation_id() != event_id) continue;
      out.push_back({m.envelope().session_id(), m.envelope(), m.text(), m.parse_mode()});
    }
    return out;
  }
  std::string LastEvent() const { return "e" + std::to_string(events_); }
  // The one text answering the last event.
  std::string Answered() {
    // Reads the log once, without waiting. This works after Say because the reply is expected to
    // be out before the acknowledgement; the error text of a failed run comes later and is polled
    // for instead.
    auto r = RepliesTo(LastEvent());
    if (r.size() != 1) {
      ADD_FAILURE() << r.size() << " replies to " << LastEvent() << "\n" << program_->Err();
      return {};
    }
    return r[0].text;
  }

  test::TempDir home_{"qv-glue-home"};
  test::TempDir ws_{"qv-glue-ws"};
  test::HttpServer model_;
  test::FakeBridge fake_;
  // Declared after the directories, the model and the fake bridge, and so destroyed before them:
  // the child is stopped while the things it talks to still exist.
  std::unique_ptr<Program> program_;
  int events_ = 0;
};

// Telegram ids are numbers and Discord ids are strings, in separate lists. Tests copy this object
// and change single keys.
const Json kAllowAll = {
    {"allowed_user_ids", {42}}, {"discord_allowed_user_ids", {"u7"}}, {"allow_remote_session_start", true}};

TEST_F(CloudBridgeGlue, RemoteCommandsAreAnsweredByTheBridgeItself) {
  ASSERT_NO_FATAL_FAILURE(Start(kAllowAll));

  struct Case {
    const char* text;
    const char* status;
    const char* error;
    std::string reply;  // Telegram HTML
  };
  const std::string local_only =
      "⚠️ This slash command is local-only and cannot be executed from remote control. Send <code>/help</code> for "
      "safe remote commands.";
  // A reply is compared as a prefix, so "/helpme" needs only the first line of the help. "/status
  // now" shows that extra words are ignored, and the two "/steer /..." rows that a steered text is
  // itself judged as a command: "/steer /model gpt-x" is turned down just like "/model gpt-x".
  const Case cases[] = {
      {"/help", "completed", "",
       "Safe remote commands:\n\n/status\n/sessions\n/queue\n/cancel\n/new\n/switch &lt;session-id&gt;\n/steer "
       "&lt;message&gt;\n/help"},
      {"/helpme", "completed", "", "Safe remote commands:"},
      {"/status now", "completed", "", "🟢 Quorvane is online.\n\nActive session: <code>main-1</code>"},
      {"/steer /status", "completed", "", "🟢 Quorvane is online.\n\nActive session: <code>main-1</code>"},
      {"/model gpt-x", "rejected", "unsafe remote command", local_only},
      {"/steer /model gpt-x", "rejected", "unsafe remote command", local_only},
      {"/cancel", "completed", "", "ℹ️ No active run found for session <code>main-1</code>."},
      {"/queue", "completed", "", "📭 Queue is empty."},
  };
  for (const auto& c : cases) {
    auto ack = Say(c.text);
    EXPECT_EQ(ack.status, c.status) << c.text;
    EXPECT_EQ(ack.error, c.error) << c.text;
    auto replies = RepliesTo(LastEvent());
    // Rejected commands are answered in the chat as well, so one reply is expected in each row.
    // ASSERT guards the indexing below.
    ASSERT_EQ(replies.size(), 1u) << c.text;
    EXPECT_EQ(replies[0].text.substr(0, c.reply.size()), c.reply) << c.text;
    EXPECT_EQ(replies[0].parse_mode, "HTML") << c.text;
    EXPECT_EQ(replies[0].envelope.chat_id(), 42) << c.text;
    EXPECT_EQ(replies[0].envelope.platform(), "telegram") << c.text;
  }

  // Nine sessions made by switching to them: the list shows eight, newest first.
  for (int i = 1; i <= 9; ++i) {
    // The names are new, so switching creates the sessions, which allow_remote_session_start
    // permits. The chat stays bound to the last one, s9, and the final /status relies on that.
    EXPECT_EQ(Say("/switch s" + std::to_string(i)).status, "completed");
    EXPECT_EQ(Answered(), "✅ Switched to session: <code>s" + std::to_string(i) + "</code>");
  }
  // Ten sessions exist by now, s1 to s9 and main-1; with eight listed, the last line has to say "2
  // more".
  Say("/sessions");
  const std::string listed = Answered();
  // rfind with position 0 matches at the start only, so a result of 0 means the text begins with
  // this heading.
  EXPECT_EQ(listed.rfind("🧭 Remote sessions:\n\n", 0), 0u) << listed;
  EXPECT_NE(listed.find("• <code>s9</code> — $0.0000\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("s1<"), std::string::npos) << listed;  // the oldest is left out
  EXPECT_TRUE(listed.ends_with("…and 2 more")) << listed;      // s1 and the queue's main-1

  // A Discord channel and its thread are different chats with sessions of their own;
  // Discord texts go without a parse mode.
  Say("/new", kDiscord);
  const auto made = RepliesTo(LastEvent());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].parse_mode, "");
  ASSERT_EQ(made[0].text.rfind("🆕 New remote session started: `s_remote_", 0), 0u) << made[0].text;
  // Cuts out what stands between the first and the last backtick: with these at positions p and q,
  // it takes q - p - 1 characters from p + 1. It relies on the id being the only quoted part of
  // the message.
  const std::string fresh =
      made[0].text.substr(made[0].text.find('`') + 1, made[0].text.rfind('`') - made[0].text.find('`') - 1);
  // The reply already carries the new session's id and not main-1, so the binding is made before
  // the answer goes out.
  EXPECT_EQ(made[0].session_id, fresh);
  EXPECT_EQ(made[0].envelope.channel_id(), "c1");
  Say("/status", kDiscord);
  EXPECT_EQ(Answered(), "🟢 Quorvane is online.\n\nActive session: `" + fresh + "`");
  // A second /new binds the channel to the newer session.
  Say("/new", kDiscord);
  const auto again = RepliesTo(LastEvent());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].session_id, fresh);
  Say("/status", kDiscord);
  EXPECT_EQ(Answered(), "🟢 Quorvane is online.\n\nActive session: `" + again[0].session_id + "`");
  // The thread never had a /new of its own, so it is still on the starting session although its
  // channel has moved twice.
  Say("/status", kDiscordThread);
  EXPECT_EQ(Answered(), "🟢 Quorvane is online.\n\nActive session: `main-1`");
  // The Telegram chat kept its binding from the loop above; the Discord commands did not touch it.
  Say("/status");
  EXPECT_EQ(Answered(), "🟢 Quorvane is online.\n\nActive session: <code>s9</code>");

  // The bridge's module is loaded; it brought gRPC with it.
  const std::string maps = program_->Maps();
  EXPECT_NE(maps.find("quorvane_bridge.so"), std::string::npos);
  EXPECT_NE(maps.find("libgrpc"), std::string::npos);
}

TEST_F(CloudBridgeGlue, ChatsRunOnTheAgentAndAnswerInTheirChat) {
  ASSERT_NO_FATAL_FAILURE(Start(kAllowAll));

  // A streamed run sends one text, with the event's id as its correlation id.
  model_.Enqueue("/v1/chat/completions", Answer("Hello from **the model**."));
  // Say returns after the run has been acknowledged, so the replies and the model's last request
  // can be read without waiting.
  EXPECT_EQ(Say("hello").status, "completed");
  auto replies = RepliesTo(LastEvent());
  ASSERT_EQ(replies.size(), 1u) << program_->Err();
  // The model's Markdown reaches Telegram as HTML: ** becomes <b>.
  EXPECT_EQ(replies[0].text, "Hello from <b>the model</b>.");
  EXPECT_EQ(replies[0].session_id, "main-1");
  EXPECT_EQ(model_.LastRequest().body.find("hello") != std::string::npos, true);

  // A prompt's command snippet is not run from remote.
  model_.Enqueue("/v1/chat/completions", Answer("ok"));
  EXPECT_EQ(Say("look: !{touch x}").status, "completed");
  // Had the snippet run, touch would have left the file in the program's working directory, the
  // workspace.
  EXPECT_FALSE(fs::exists(ws_.path() / "x"));

  // A failed run: "failed" with the error, and the error in the chat.
  model_.Enqueue("/v1/chat/completions", test::HttpResponse::Json(400, R"({"error":{"message":"bad model"}})"));
  auto failed = Say("break");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_NE(failed.error.find("bad model"), std::string::npos) << failed.error;
  // (The run's own closing message, which tells the error too, goes first; the error
  // text follows the acknowledgement.)
  std::vector<Reply> told;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    told = RepliesTo(LastEvent());
    // Looks at the newest text alone, since the run's closing message may already be there. If
    // time runs out, `told` keeps the last reading for the messages of the checks below.
    if (!told.empty() && told.back().text.starts_with("❌ ")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().text.rfind("❌ ", 0), 0u) << told.back().text;
  EXPECT_NE(told.back().text.find("bad model"), std::string::npos) << told.back().text;

  // While a run holds the session, a text is queued and listed cut to 117 bytes.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  model_.Enqueue("/v1/chat/completions", Answer("slow answer", [&] {
                   std::unique_lock lock(mu);
                   // The predicate also covers a release that comes before the gate is reached;
                   // without it that notification would be lost and the wait would not end.
                   cv.wait(lock, [&] { return release; });
                 }));
  // Queued in the order the runs are expected, not the order the texts are sent: the steering text
  // overtakes the one queued before it.
  model_.Enqueue("/v1/chat/completions", Answer("steered answer"));
  model_.Enqueue("/v1/chat/completions", Answer("queued answer"));
  // Later counts and indexes are relative to this, so they don't depend on how many requests the
  // runs above made.
  const size_t before = model_.RequestCount();
  // Pushed directly, because Say would wait for an acknowledgement that can't come while the gate
  // is shut. Waiting for the model's request then makes sure the run holds the session before more
  // texts arrive.
  fake_.Push(Inbound("slow", "take your time", kTelegram));
  ASSERT_TRUE(model_.WaitForRequests(before + 1)) << program_->Err();
  // 11 bytes of snippet and 189 of q make 200, well past the cut. The list shows the first 117,
  // which is the snippet and 106 q's, and then three dots.
  const std::string long_text = "!{touch y} " + std::string(189, 'q');
  EXPECT_EQ(Say(long_text).status, "completed");
  EXPECT_EQ(Answered(), "📥 Command queued for the current Quorvane run.");
  EXPECT_EQ(Say("/steer  mind the tests").status, "completed");
  EXPECT_EQ(Answered(), "📥 Command queued for the current Quorvane run.");
  Say("/queue");
  // The list keeps the order of arrival, although the steering text is run first. The two spaces
  // after /steer are gone from its entry.
  EXPECT_EQ(Answered(), "📥 Queued commands:\n\n1. <code>queue</code> — " + long_text.substr(0, 117) +
                            "...\n2. <code>steer</code> — mind the tests\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitAck("slow"));
  EXPECT_EQ(AckOf("slow")->status, "completed");
  // The queued text ran after it, still as a remote prompt.
  EXPECT_EQ(model_.RequestCount(), before + 3);
  auto requests = model_.Requests();
  EXPECT_NE(requests[before + 1].body.find("mind the tests"), std::string::npos);  // steered first
  EXPECT_FALSE(fs::exists(ws_.path() / "y"));

  // Senders off the allow lists get nothing but a refusal to the cloud.
  const Chat strangers[] = {{.chat_id = 99, .user = "98"},
                            {.platform = "discord", .channel = "c1", .user = "u8"},
                            {.platform = "slack", .chat_id = 42, .user = "42"}};
  // The first two have ids on no list. The third has the allowed number 42 but comes from a
  // platform without a list, so the number alone must not let it in.
  for (const auto& who : strangers) {
    auto ack = Say("/status", who);
    EXPECT_EQ(ack.status, "rejected") << who.platform;
    EXPECT_EQ(ack.error, "sender not allowed") << who.platform;
    EXPECT_TRUE(RepliesTo(LastEvent()).empty()) << who.platform;
  }
}

TEST_F(CloudBridgeGlue, WithoutRemoteStartsNoSessionIsMadeFromRemote) {
  Json live = kAllowAll;
  live["allow_remote_session_start"] = false;
  ASSERT_NO_FATAL_FAILURE(Start(live, /*sidecar=*/true));
  const std::string refusal =
      "🔒 <b>Remote session start is disabled.</b> Enable <code>Allow remote messages to wake Halvo and start "
      "sessions</code> in Quorvane Settings, or link this messenger target to an existing session first.";
  // Four ways to need a session: a plain text, a new one, a switch to an unknown one and a
  // steering text. Unlike a stranger, an allowed sender is told in the chat why it was refused.
  for (const char* text : {"hello", "/new", "/switch nowhere", "/steer go on"}) {
    auto ack = Say(text);
    EXPECT_EQ(ack.status, "rejected") << text;
    EXPECT_EQ(ack.error, "remote session start disabled") << text;
    EXPECT_EQ(Answered(), refusal) << text;
  }
  // Neither "hello" nor the steering text may have reached the model on the way to being refused.
  EXPECT_EQ(model_.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(home_.path() / ".quorvane" / "sessions" / "nowhere.json"));
  // The commands that start nothing still answer.
  EXPECT_EQ(Say("/status").status, "completed");
  EXPECT_EQ(Answered(), "🟢 Quorvane is online.\n\nActive session: <code>main-1</code>");
}

TEST(CloudBridgeModule, IsLoadedOnlyWhenTheBridgeIsConfigured) {
  test::TempDir home("qv-glue-home"), ws("qv-glue-ws");
  Program daemon({"--server", "--port", "0"}, {}, home.path(), ws.path());
  // Waits until the daemon is serving, so a module loaded during startup would already be in the
  // maps.
  ASSERT_TRUE(daemon.WaitFor("Listening on :")) << daemon.Err();
  const std::string maps = daemon.Maps();
  // Guards the loop below: an empty listing would satisfy every one of its checks.
  ASSERT_NE(maps.find("quorvane"), std::string::npos);
  for (const char* lib : {"quorvane_bridge", "quorvane_tls", "grpc", "protobuf", "absl"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  EXPECT_EQ(daemon.Err().find("Cloud bridge"), std::string::npos);
}

// A wss:// bridge: its module dials through the TLS module beside the program, which
// checks the certificate against the roots SSL_CERT_FILE names.
TEST(CloudBridgeModule, WssDialsThroughTheTlsModuleBesideTheProgram) {
  test::FakeBridge fake({.tls = true});
  test::TempDir home("qv-glue-home"), ws("qv-glue-ws");
  Program daemon({"--server", "--port", "0"},
                 {"QUORVANE_CLOUD_URL=" + fake.url(), "QUORVANE_SESSION_ID=main-1", "SSL_CERT_FILE=" + fake.cert_file()},
                 home.path(), ws.path());
  ASSERT_TRUE(daemon.WaitFor("Cloud bridge enabled for session main-1")) << daemon.Err();
  // A call arriving at the TLS endpoint shows that the handshake succeeded with the certificate
  // file given above; the log line alone would not.
  ASSERT_TRUE(fake.WaitForCalls(kStream, 1)) << daemon.Err();
  const std::string maps = daemon.Maps();
  EXPECT_NE(maps.find("quorvane_bridge.so"), std::string::npos);
  EXPECT_NE(maps.find("quorvane_tls.so"), std::string::npos);
}

TEST(CloudBridgeModule, LoadFailuresAndRefusedAddressesAreClearErrors) {
  // Called in the test's own process, without a daemon, so the returned error itself can be
  // checked: it has to name the path that failed to load.
  auto missing = OpenLink("/nonexistent/quorvane_bridge.so", {.cloud_url = "ws://127.0.0.1:1/x", .session_id = "s"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/quorvane_bridge.so"), std::string::npos);

  // An address that would carry the secret in clear: the daemon says so and serves on.
  test::TempDir home("qv-glue-home"), ws("qv-glue-ws");
  Program daemon({"--server", "--port", "0"}, {"QUORVANE_CLOUD_URL=ws://user:pw@bridge.example.test/x?k=v"},
                 home.path(), ws.path());
  ASSERT_TRUE(daemon.WaitFor("Listening on :")) << daemon.Err();
  ASSERT_TRUE(daemon.WaitFor("Cloud bridge connection failed: refusing ws://bridge.example.test")) << daemon.Err();
  // Checked once the refusal is in the log. It names the scheme and host, but the user part and
  // the query of the address must not be repeated.
  EXPECT_EQ(daemon.Err().find("pw@"), std::string::npos);
  EXPECT_EQ(daemon.Err().find("k=v"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::bridge
