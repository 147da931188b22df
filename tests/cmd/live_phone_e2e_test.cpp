// On the phone, as users meet it through the real daemon and the Bot API stub (strict
// as the service: group chats, replies, forwards, edits, and 409 between two pollers):
// a question is answered only by its owner's press, reply to it or plain words; in a
// group a queued prompt's questions are its author's; a command stays a command while a
// question waits; what the chat was told is queued is named after any stop; and one
// program holds a bot, the others saying so. Each row has a control beside it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "live_chat.hpp"
#include "live_e2e.hpp"
#include "platform/http_client.hpp"
#include "support/program.hpp"
#include "support/telegram_stub.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::TelegramStub;
using namespace std::chrono_literals;

constexpr std::string_view kQueuedReceipt = "📥 <b>Command queued for the active run.</b>";
constexpr int64_t kGroup = -100777;
constexpr int64_t kBob = 43;

Json TelegramChannel(const LiveHome& place, const std::vector<std::string>& env) {
  return LiveChannel(place, env, "telegram");
}

Json TelegramChannelBecomes(const LiveHome& place, const std::vector<std::string>& env,
                            const std::function<bool(const Json&)>& pred) {
  return LiveChannelBecomes(place, env, "telegram", pred);
}

bool Has(const std::vector<ChatLine>& chat, std::string_view start) {
  return HasLine(chat, [&](const ChatLine& l) { return l.text.starts_with(start); });
}

// The model requests whose last user text holds `text`.
size_t Heard(const test::HttpServer& model, std::string_view text) {
  size_t n = 0;
  for (const auto& r : model.Requests()) n += test::LastUserText(r).find(text) != std::string::npos ? 1 : 0;
  return n;
}

// 1. A reply "yes" to the question already answered, a forward of another's "yes" and
// an edit to "yes" answer nothing: the first two are prompts, queued behind the run (as
// the chat is told), the edit is not read. Controls: a press of the question's own
// button approves, and so do the owner's plain words.
TEST(LivePhoneAnswers, OnlyTheOwnersPressReplyOrPlainWordsAnswerAQuestion) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r1", "write_file", {{"path", "out.txt"}, {"content", "hi\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Wrote out.txt."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Answer to a queued yes."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r4", "Answer to another queued yes."));
  auto daemon = place.Start("daemon");
  place.Say("write out.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine gate = Chat(place.tg).back();
  place.Press(gate, YesOf(gate));  // control: the question's own button
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id != gate.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();

  place.tg.PushUpdate(TelegramStub::Reply(kChat, kChat, "yes", gate.id, gate.text));
  place.tg.PushUpdate(TelegramStub::Forward(kChat, kChat, "yes", 77));
  place.tg.PushUpdate(TelegramStub::Edited(kChat, kChat, 500, "yes"));
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, kQueuedReceipt) == 2;
  })) << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_FALSE(fs::exists(place.ws.path() / "out.txt"));

  place.Say("yes");  // control: the owner's plain words
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, "Answer to another queued yes.") == 1;
  })) << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_TRUE(fs::exists(place.ws.path() / "out.txt"));
  const auto chat = Chat(place.tg);
  EXPECT_EQ(CountText(chat, "Wrote out.txt."), 1u) << Dump(chat);
  // The reply and the forward ran once each, as prompts; the edit never reached the model.
  EXPECT_EQ(place.model.RequestCount(), 4u);
}

// 2. In a group, a member's prompt queued behind another member's run asks its
// questions of its author: the other member's press is told whose question it is and
// answers nothing, the other member's words are a prompt of their own (queued, then
// run). Control: the author's press and plain words approve.
TEST(LiveSharedChats, AQueuedPromptsQuestionIsItsAuthorsAndTheOthersWordsArePrompts) {
  LivePlace place(/*ask_for_edits=*/true, {kChat, kBob});
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "First answer."));
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r2", "write_file", {{"path", "g.txt"}, {"content", "g\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Wrote g.txt."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r4", "It is noon."));
  auto daemon = place.Start("daemon");
  place.tg.PushUpdate(TelegramStub::Text(kGroup, kChat, "first", "ann"));
  ASSERT_TRUE(held->WaitEntered()) << daemon->Err();
  place.tg.PushUpdate(TelegramStub::Text(kGroup, kBob, "write g.txt", "bob"));
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, kQueuedReceipt) == 1;
  })) << Dump(Chat(place.tg)) << daemon->Err();
  held->Open();
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine question = Chat(place.tg).back();

  // Ann presses Bob's question: she alone is told whose it is; nothing is approved.
  place.tg.PushUpdate(TelegramStub::Press(kGroup, kChat, YesOf(question), question.id));
  const test::TelegramCall told = place.tg.WaitFor("answerCallbackQuery", [](const test::TelegramCall& c) {
    return base::json::GetString(c.params, "text") == "This question is for @bob; only they can answer it.";
  });
  EXPECT_EQ(base::json::GetString(told.params, "text"), "This question is for @bob; only they can answer it.");
  // Ann's words while it waits are her own prompt: queued behind the run, no answer.
  place.tg.PushUpdate(TelegramStub::Text(kGroup, kChat, "what is the time", "ann"));
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, kQueuedReceipt) == 2;
  })) << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_FALSE(fs::exists(place.ws.path() / "g.txt"));
  for (const auto& l : Chat(place.tg)) EXPECT_FALSE(l.text.starts_with("❌ Denied")) << l.text;

  // Control: Bob's press, then his plain words, approve.
  place.tg.PushUpdate(TelegramStub::Press(kGroup, kBob, YesOf(question), question.id));
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id != question.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  place.tg.PushUpdate(TelegramStub::Text(kGroup, kBob, "yes", "bob"));
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "It is noon."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_TRUE(fs::exists(place.ws.path() / "g.txt"));
  EXPECT_EQ(CountText(Chat(place.tg), "Wrote g.txt."), 1u);
  EXPECT_EQ(Heard(place.model, "what is the time"), 1u);
}

// 3. A command is a command while a question waits: "/cancel" in a private chat, and
// "/cancel@<this bot>" in a group (how a group sends the command menu's taps), cancel
// the run and its question; a command for another bot is ignored. Control: the question
// before it was approved by a press, and a prompt after it runs.
void CancelWhileAQuestionWaits(int64_t chat_id, const std::string& cancel, const std::string& others);

TEST(LivePhoneCommands, ACancelWhileAQuestionWaitsCancelsAndAnotherBotsCommandIsIgnored) {
  struct Row {
    int64_t chat;
    std::string cancel;
    std::string others;  // a command for another bot sent before it, or ""
  };
  for (const Row& row : {Row{kChat, "/cancel", ""}, Row{kGroup, "/cancel@stub_bot", "/cancel@other_bot"}}) {
    SCOPED_TRACE(row.cancel);
    CancelWhileAQuestionWaits(row.chat, row.cancel, row.others);
  }
}

void CancelWhileAQuestionWaits(int64_t chat_id, const std::string& cancel, const std::string& others) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r1", "write_file", {{"path", "c.txt"}, {"content", "c\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "After the cancel."));
  auto daemon = place.Start("daemon");
  place.tg.PushUpdate(TelegramStub::Text(chat_id, kChat, "write c.txt"));
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine gate = Chat(place.tg).back();
  place.Press(gate, YesOf(gate));
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id != gate.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();

  if (!others.empty()) place.tg.PushUpdate(TelegramStub::Text(chat_id, kChat, others));
  place.tg.PushUpdate(TelegramStub::Text(chat_id, kChat, cancel));
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return Has(chat, "🛑 <b>Cancel requested for session:</b>");
  })) << Dump(Chat(place.tg)) << daemon->Err();
  // Once the cancelled turn has ended, a prompt starts a turn of its own.
  ASSERT_TRUE(daemon->WaitFor("ended (cancelled)", false, 60s)) << daemon->Err();
  place.tg.PushUpdate(TelegramStub::Text(chat_id, kChat, "and now"));
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "After the cancel."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_FALSE(fs::exists(place.ws.path() / "c.txt"));
  for (const auto& l : Chat(place.tg)) {
    EXPECT_FALSE(l.text.starts_with("❌ Denied")) << l.text;
    EXPECT_EQ(l.text.find("other_bot"), std::string::npos) << l.text;
  }
  ASSERT_EQ(place.model.RequestCount(), 2u);
  EXPECT_EQ(Heard(place.model, "/cancel"), 0u);
}

// 4. The restart after a kill names the prompt that ran as interrupted and the prompt
// queued behind it as not run, and the queued one never runs later. Control: after the
// restart a queued prompt runs once.
TEST(LiveRestarts, AfterAKillWithAPromptQueuedBothAreNamedAndTheQueuedOneNeverRuns) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Answer A."));
  auto first = place.Start("daemon");
  place.Say("prompt A");
  ASSERT_TRUE(held->WaitEntered()) << first->Err();
  place.Say("prompt B");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == kQueuedReceipt; }))
      << Dump(Chat(place.tg)) << first->Err();
  first->proc().Kill();
  first->proc().Wait();
  held->Open();

  auto held_c = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held_c, "r2", "Answer C."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Answer D."));
  const size_t polls = place.tg.Polls();
  auto second = place.Start("daemon");
  ASSERT_TRUE(place.tg.WaitForPolls(polls + 2)) << second->Err();
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return Has(chat, "⚠️ <b>Run interrupted:</b> prompt A") && Has(chat, "⚠️ <b>Not run:</b> prompt B");
  })) << Dump(Chat(place.tg)) << second->Err();

  place.Say("prompt C");
  ASSERT_TRUE(held_c->WaitEntered()) << second->Err();
  place.Say("prompt D");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == kQueuedReceipt; }))
      << Dump(Chat(place.tg)) << second->Err();
  held_c->Open();
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Answer D."; }))
      << Dump(Chat(place.tg)) << second->Err();
  EXPECT_EQ(Heard(place.model, "prompt B"), 0u);
  EXPECT_EQ(Heard(place.model, "prompt D"), 1u);
  EXPECT_EQ(place.model.RequestCount(), 3u);
}

// 5. A phone text told it waits for a run a command-line client started on the daemon is
// named as not run once the daemon stops before its turn came, whether it was killed or
// stopped with `daemon stop`. Control: the next prompt after the restart runs.
void TextWaitingForAClientsRun(bool kill);

TEST(LiveRestarts, APhoneTextWaitingForAClientsRunIsNamedAsNotRunAfterTheDaemonStops) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill -9" : "daemon stop");
    TextWaitingForAClientsRun(kill);
  }
}

void TextWaitingForAClientsRun(bool kill) {
  {
    LivePlace place;
    place.EnableLiveModeForTheNextStart();
    auto held = std::make_shared<HeldAnswer>();
    place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Client answer."));
    auto daemon = place.Start("daemon");
    test::Program client(QV_BINARY,
                         {"run", "--session", "shared", "--server-addr", "127.0.0.1:" + std::to_string(place.port),
                          "client prompt"},
                         place.home.path(), place.ws.path(), place.env);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(held->WaitEntered()) << daemon->Err();
    place.Say("phone prompt");
    ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == kQueuedReceipt; }))
        << Dump(Chat(place.tg)) << daemon->Err();
    if (kill) {
      daemon->proc().Kill();
    } else {
      test::Program stop(QV_BINARY, {"daemon", "stop"}, place.home.path(), place.ws.path(), place.env);
      ASSERT_TRUE(stop.started());
      EXPECT_EQ(stop.proc().Wait().exit_code, 0) << stop.Err();
    }
    daemon->proc().Wait();
    held->Open();
    (void)client.proc().Wait();

    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Next answer."));
    const size_t polls = place.tg.Polls();
    auto again = place.Start("daemon");
    ASSERT_TRUE(place.tg.WaitForPolls(polls + 2)) << again->Err();
    ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
      return Has(chat, "⚠️ <b>Not run:</b> phone prompt");
    })) << Dump(Chat(place.tg)) << again->Err();
    place.Say("next prompt");
    ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Next answer."; }))
        << Dump(Chat(place.tg)) << again->Err();
    EXPECT_EQ(Heard(place.model, "phone prompt"), 0u);
  }
}

// 6. Two programs on one bot token, each with a HOME of its own: the second does not
// poll while the first does, and says so in `live status`; the phone is answered by the
// first alone. Once the first stops, the second takes the bot over and answers.
TEST(LiveOneProgram, ASecondProgramOnTheTokenSaysItDoesNotHoldTheBotAndTakesItOverLater) {
  LivePlace first;
  first.EnableLiveModeForTheNextStart();
  first.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "From the first."));
  LiveHome second;
  second.WriteSettings({{"enabled", true},
                        {"telegram_token", first.tg.token()},
                        {"telegram_chat_id", kChat},
                        {"allowed_user_ids", {kChat}},
                        {"allow_remote_session_start", true}},
                       /*ask_for_edits=*/false);
  second.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "From the second."));
  const std::vector<std::string> env = first.env;

  auto one = first.Start("daemon");
  auto two = second.StartDaemon(env);
  const Json held = TelegramChannelBecomes(second, env, [](const Json& c) {
    return base::json::GetString(c, "owner") == "another_window";
  });
  EXPECT_FALSE(base::json::GetBool(held, "active")) << held.dump();
  EXPECT_NE(base::json::GetString(held, "error"), "") << held.dump();
  EXPECT_TRUE(base::json::GetBool(TelegramChannel(first, env), "active"));

  first.Say("who answers");
  ASSERT_TRUE(LastBecomes(first.tg, [](const ChatLine& l) { return l.text == "From the first."; }))
      << Dump(Chat(first.tg)) << one->Err() << two->Err();
  EXPECT_EQ(second.model.RequestCount(), 0u);
  EXPECT_EQ(first.tg.Conflicts(), 0u) << "the second never polled";

  one->proc().Kill();
  one->proc().Wait();
  const Json taken = TelegramChannelBecomes(second, env, [](const Json& c) { return base::json::GetBool(c, "active"); });
  EXPECT_EQ(base::json::GetString(taken, "owner"), "this_window") << taken.dump();
  first.Say("and now");
  ASSERT_TRUE(LastBecomes(first.tg, [](const ChatLine& l) { return l.text == "From the second."; }))
      << Dump(Chat(first.tg)) << two->Err();
  EXPECT_EQ(first.model.RequestCount(), 1u);
}

// 7. A poller elsewhere takes the bot's updates over (the service ends this program's
// poll with 409): the program stops polling, `live status` says so with the reason, and
// the chat is told once. Control: before that, the phone's prompt is answered once.
TEST(LiveOneProgram, ABotAnotherPollerTookOverSaysSoInTheStatusAndOnceInTheChat) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "Answered once."));
  auto daemon = place.Start("daemon");
  place.Say("hello");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Answered once."; }))
      << Dump(Chat(place.tg)) << daemon->Err();

  base::TaskGroup others("other poller");
  std::atomic<bool> done = false;
  others.Spawn("poll", [&](const base::Context& c) {
    while (!c.Done() && !done) {
      (void)platform::http::Do(c, {.method = "POST",
                                   .url = place.tg.url() + "/bot" + place.tg.token() + "/getUpdates",
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"timeout":1})",
                                   .timeout = 10s});
    }
  });
  const Json lost = TelegramChannelBecomes(place, place.env, [](const Json& c) {
    return base::json::GetString(c, "owner") == "conflict";
  });
  done = true;
  others.Join();
  EXPECT_FALSE(base::json::GetBool(lost, "active")) << lost.dump();
  EXPECT_NE(base::json::GetString(lost, "error").find("Conflict: terminated by other getUpdates request"),
            std::string::npos)
      << lost.dump();
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return Has(chat, "🔴 <b>This Quorvane no longer answers here.</b>");
  })) << Dump(Chat(place.tg)) << daemon->Err();
  size_t told = 0;
  for (const auto& l : Chat(place.tg)) told += l.text.starts_with("🔴 <b>This Quorvane no longer answers here.</b>");
  EXPECT_EQ(told, 1u) << Dump(Chat(place.tg));
  EXPECT_EQ(place.model.RequestCount(), 1u);
}

}  // namespace
}  // namespace quorvane::cmd
