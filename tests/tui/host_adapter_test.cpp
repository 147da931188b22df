// The UI's host: pushed events become UI messages, questions wait for the UI's answer,
// files and commands go to the native host.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "host/native_host.hpp"
#include "support/fixtures.hpp"
#include "tui/host_adapter.hpp"
#include "tui/messages.hpp"

namespace quorvane::tui {
namespace {

using namespace std::chrono_literals;

// The host is built from the folder and the channel, so it must stay declared after both.
struct HostFixture {
  test::TempDir dir{"qv-tuihost"};
  std::shared_ptr<kit::Channel> chan = std::make_shared<kit::Channel>(100);
  TuiHost host{std::make_shared<host::NativeHost>(dir.path().string()), chan};
};

// The payload is stored as raw text, which lets a case send something that isn't JSON. The error
// travels beside the payload, not inside it.
protocol::RPCMessage Envelope(std::string type, std::string payload, std::string error = "") {
  protocol::RPCMessage m;
  m.Type = std::move(type);
  m.Payload.text = std::move(payload);
  m.Error = std::move(error);
  return m;
}

TEST(TuiHostTest, PushedEventsBecomeUiMessages) {
  struct Case {
    const char* name;
    protocol::RPCMessage msg;
    // The notice posted, or nothing when `kind` is empty and `other` is false.
    std::string kind, status, detail, error;
    bool other = false;  // a message of another type is posted
  };
  // The context line shows 16000 of 128000 tokens as 12.5%, while a maximum of 0 posts nothing.
  // The queued notice has fixed words, so its payload needn't parse. A blank checkpoint event
  // falls back to "completed", and the hash serves as the detail when there is no message.
  const Case cases[] = {
      {"usage", Envelope("usage_update", "{}"), "Usage", "completed", "Usage updated"},
      {"context", Envelope("context_status", R"({"tokens_used":16000,"tokens_max":128000,"percentage":12.5})"),
       "Context", "completed", "12.5% (16000/128000 tokens)"},
      {"context without a maximum", Envelope("context_status", R"({"tokens_used":5,"tokens_max":0,"percentage":0})")},
      {"queued", Envelope("message_queued", "not even json"), "Queue", "waiting", "Message queued for the active run"},
      {"checkpoint with a hash only", Envelope("checkpoint_event", R"({"event":"  ","hash":"abc123"})"), "Checkpoint",
       "completed", "abc123"},
      {"checkpoint with its words", Envelope("checkpoint_event", R"({"event":"checkpoint_saved","message":"saved","error":"x"})"),
       "Checkpoint", "checkpoint_saved", "saved", "x"},
      {"queued message error", Envelope("queued_message_error", "", "session busy"), "Errors", "failed", "", "session busy"},
      {"command event", Envelope("command_event", R"({"event":"command_started","command":"ls"})"), "", "", "", "", true},
      {"tool lifecycle", Envelope("tool_lifecycle", R"({"event":"tool_started","tool_name":"read_file"})"), "", "", "", "", true},
      {"undecodable payload", Envelope("command_event", R"({"event":7})")},
      {"chat updates come through the run instead", Envelope("chat_update", "{}")},
      {"task progress too", Envelope("task_progress", "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case, so the counts below can't include an earlier case's messages.
    HostFixture f;
    f.host.SendMessage(c.msg);
    auto got = f.chan->TakeAll();
    if (c.kind.empty() && !c.other) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    if (c.other) {
      // Either type passes; the case doesn't say which of the two it expects.
      EXPECT_TRUE(std::any_cast<CommandEventMsg>(&got[0]) || std::any_cast<ToolLifecycleMsg>(&got[0]));
      continue;
    }
    // The pointer form of any_cast gives null for another type, so a wrong message fails the next
    // check instead of throwing.
    const auto* n = std::any_cast<TimelineNoticeMsg>(&got[0]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Kind, c.kind);
    EXPECT_EQ(n->Title, c.kind);
    EXPECT_EQ(n->Status, c.status);
    EXPECT_EQ(n->Detail, c.detail);
    EXPECT_EQ(n->Error, c.error);
  }
}

TEST(TuiHostTest, QuestionsWaitForTheAnswerOrTheirContext) {
  HostFixture f;
  base::Result<std::string> answer = std::string();
  // AskUser blocks until it is answered, so it needs its own thread while this one plays the UI.
  std::thread asker([&] { answer = f.host.AskUser(base::Context::Background(), "s", "Proceed?"); });
  std::optional<kit::Msg> m;
  // Polls up to 2000 times with 1 ms sleeps, about two seconds at the least, so a question that is
  // never posted ends the loop.
  for (int i = 0; i < 2000 && !m; ++i) {
    m = f.chan->TryReceive();
    if (!m) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(m);
  auto* q = std::any_cast<AskUserMsg>(&*m);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Question, "Proceed?");
  // The reply goes through the channel carried by the message, which releases the asker. Joining
  // comes before reading the answer because the asker's thread writes it.
  q->RespChan->Answer("always");
  asker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "always");

  // The asking run ends: the wait ends with its context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a success, so the failure checked below can only come from the call.
  base::Result<int> idx = 0;
  std::thread chooser([&] { idx = f.host.AskUserChoice(ctx, "s", "Pick", {"a", "b"}); });
  while (f.chan->Size() == 0) std::this_thread::sleep_for(1ms);
  // Cancelled only once the question is in the channel. Nobody takes or answers it, so the context
  // alone can end the wait.
  cancel();
  chooser.join();
  ASSERT_FALSE(idx);
  EXPECT_TRUE(idx.error().IsCanceled());
}

TEST(TuiHostTest, FilesAndCommandsGoToTheNativeHost) {
  HostFixture f;
  // The test doesn't create "notes" first, so the write has to make the folder itself.
  ASSERT_TRUE(f.host.WriteFile("notes/a.txt", "hello"));
  EXPECT_EQ(*f.host.ReadFile("notes/a.txt"), "hello");
  EXPECT_EQ(f.host.GetCWD(), f.dir.path().string());
  auto entries = f.host.ListDir("notes");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto sent = f.host.SendRequest(base::Context::Background(), "lsp/definition", base::Json::object());
  ASSERT_FALSE(sent);
  // Compares the native host's exact words, which shows that its error passes through unchanged.
  EXPECT_EQ(sent.error().message(), "SendRequest not implemented for NativeHost");
  f.host.ShowMessage("info", "hi");
  auto got = f.chan->TakeAll();
  // One message in total: the file calls and the refused request before it posted nothing to the
  // UI.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::any_cast<LogMsg>(got[0]).Text, "hi");
}

}  // namespace
}  // namespace quorvane::tui
