// The model's stream on the real wire, through a real controller: a stream cut in the
// middle is asked for again once without streaming; a second failure shows the user
// the translated error and stores no answer; an abort ends a stream the service holds
// open, and a command the run is waiting for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/controller.hpp"
#include "e2e_support.hpp"
#include "provider/error_translation.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::e2e {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server_.url() + "/v1"};
    auto built = NewController(cfg, ControllerDeps{.Host = std::make_shared<RecordingHost>(ws_.path().string()),
                                                   .GlobalDir = home_.ProductDir().string()});
    ASSERT_TRUE(built) << built.error().message();
    ctl_ = std::move(*built);
    session_ = ctl_->GetSessions().CreateSession();
  }

  base::Status Chat(const std::string& prompt, ChatCallback cb = {}) {
    return ctl_->Chat(base::Context::Background(),
                      ChatRequestInput{.SessionID = session_->ID(), .Content = prompt, .RunID = "run-1"},
                      std::move(cb));
  }
  std::vector<protocol::Message> History() const { return session_->StateHandler().GetMessages(); }

  // A stream that sends its first words, then breaks the connection.
  static test::HttpResponse CutStream() {
    auto r = ChatTextStream("Half an ans");
    r.cut_after_pieces = 1;
    return r;
  }

  test::TempHome home_;
  test::TempWorkspace ws_;
  test::HttpServer server_;
  std::unique_ptr<Controller> ctl_;
  session::SessionPtr session_;
};

TEST_F(StreamTest, ACutStreamIsAskedForAgainOnceWithoutStreaming) {
  server_.Enqueue("/v1/chat/completions", CutStream());
  server_.Enqueue("/v1/chat/completions",
                  test::HttpResponse::Json(200, json({{"id", "r2"},
                                                      {"choices", {{{"index", 0}, {"finish_reason", "stop"},
                                                                    {"message", {{"role", "assistant"}, {"content", "The whole answer."}}}}}},
                                                      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 4}}}})
                                                    .dump()));
  auto st = Chat("hello");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Body(server_, 0).value("stream", false), true);
  EXPECT_EQ(Body(server_, 1).value("stream", false), false);
  auto history = History();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.back().Content, "The whole answer.");
}

TEST_F(StreamTest, ASecondFailureShowsTheTranslatedErrorAndStoresNoAnswer) {
  server_.Enqueue("/v1/chat/completions", CutStream());
  server_.Enqueue("/v1/chat/completions", test::HttpResponse::Drop());
  RunLog log;
  auto st = Chat("hello", log.Callback());
  ASSERT_FALSE(st);
  // Only the user's message is kept.
  auto history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Role, "user");
  // The last word the user sees is the translated error, on the card and the message.
  const std::string translated = provider::TranslateError(st.error());
  std::string last_assistant;
  std::string last_card;
  for (const auto& v : log.Values()) {
    if (const auto* u = std::get_if<ChatUpdate>(&v); u && u->Message && u->Message->Role == "assistant") {
      last_assistant = u->Message->Content;
    }
    if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) last_card = p->Status;
  }
  EXPECT_NE(last_assistant.find(translated), std::string::npos) << last_assistant << "\n---\n" << translated;
  EXPECT_EQ(last_card, translated);
}

TEST_F(StreamTest, AnAbortEndsAStreamTheServiceHoldsOpen) {
  // The service sends a first delta, then holds the stream until the test lets it go.
  // The gate may still be entered after the test body has returned (the server serves
  // on its own thread), so its state is shared rather than on this stack.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto hold = [gate] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
  };
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  test::HttpResponse held = test::HttpResponse::Chunked({
      test::BodyPiece{.data = ChatEvent({{"choices", {{{"index", 0}, {"delta", {{"content", "Starting"}}}}}}})},
      test::BodyPiece{.data = test::SseEvent("[DONE]"), .gate = hold},
  });
  server_.Enqueue("/v1/chat/completions", std::move(held));

  // The user aborts as soon as the first words show; the stream is then blocked on the
  // service, so only the abort can end it.
  std::atomic<bool> aborted{false};
  auto st = Chat("hello", [&](const ChatValue& v) {
    const auto* u = std::get_if<ChatUpdate>(&v);
    if (!u || !u->Message || u->Message->Content.find("Starting") == std::string::npos || aborted) return;
    aborted = ctl_->GetAborts().AbortRun(session_->ID(), "run-1");
  });
  bool held_open;
  {
    std::lock_guard lock(gate->mu);
    held_open = !gate->released;
  }
  release();
  EXPECT_TRUE(aborted.load());
  ASSERT_FALSE(st);
  EXPECT_TRUE(held_open) << "the run ended only after the service let the stream go";
  EXPECT_EQ(History().size(), 1u);
}

// A native host that aborts the run as soon as a command has started, and keeps the
// command events it is sent.
class AbortOnCommandHost : public RecordingHost {
 public:
  using RecordingHost::RecordingHost;
  std::function<void()> on_started;

  void SendMessage(const protocol::RPCMessage& msg) override {
    if (msg.Type != "command_event") return;
    auto ev = json::parse(msg.Payload.text, nullptr, false);
    if (ev.is_discarded()) return;
    std::function<void()> abort;
    {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      if (ev.value("event", "") == "command_started") abort = on_started;
    }
    if (abort) abort();
  }
  std::vector<json> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> events_;
};

TEST(EndToEndAbort, AnAbortEndsARunningCommand) {
  test::TempHome home;
  test::TempWorkspace ws;
  test::HttpServer server;
  server.Enqueue("/v1/chat/completions", ChatToolCallStream("call_sleep", "execute_command", {{"command", "sleep 60"}}));
  auto host = std::make_shared<AbortOnCommandHost>(ws.path().string());
  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
  cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .execute_all_commands = true};
  auto built = NewController(cfg, ControllerDeps{.Host = host, .GlobalDir = home.ProductDir().string()});
  ASSERT_TRUE(built) << built.error().message();
  auto& ctl = **built;
  auto s = ctl.GetSessions().CreateSession();
  std::atomic<bool> aborted{false};
  host->on_started = [&] { aborted = ctl.GetAborts().AbortRun(s->ID(), "run-1"); };

  auto st = ctl.Chat(base::Context::Background(),
                     ChatRequestInput{.SessionID = s->ID(), .Content = "wait", .RunID = "run-1"});
  EXPECT_TRUE(aborted.load());
  ASSERT_FALSE(st);
  // The command's last event tells it was ended, not that it ran its minute.
  auto events = host->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value("event", ""), "command_started");
  EXPECT_EQ(events.back().value("event", ""), "command_failed") << events.back().dump();
  EXPECT_NE(events.back().value("status", ""), "completed") << events.back().dump();
  // Nothing more was asked of the model.
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace quorvane::agent::e2e
