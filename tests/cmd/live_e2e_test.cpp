// Live mode in the daemon and the sidecar as a user meets it: the real executable with
// a Telegram bot token, a loopback Bot API and a loopback model service, and no client
// of the daemon connected. The chat alone drives the agent: live mode is switched on by
// the settings, the agent is made for the chat's first text, the chat's last message is
// the turn's answer (or its error with the buttons to retry, fix or abort), and the
// texts of one chat reach the model in the order they were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json.hpp"
#include "live_chat.hpp"
#include "live_e2e.hpp"
#include "support/telegram_stub.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The last user message of a model request: its text, or its parts as JSON.
std::string LastUserContent(const test::HttpRequest& req) {
  auto body = base::json::Parse(req.body);
  if (!body) return "";
  std::string last;
  for (const auto& m : (*body)["messages"]) {
    if (m.value("role", "") != "user") continue;
    const Json& content = m["content"];
    last = content.is_string() ? content.get<std::string>() : base::json::Dump(content);
  }
  return last;
}


// Switched on by the settings (`quorvane live enable` with no daemon running), the
// daemon and the sidecar answer a chat that no client ever talked to: the chat's text
// makes the agent, runs a turn, and the answer is the chat's last message.
TEST(LiveModeRunModes, SwitchedOnAtStartTheyAnswerAChatWithNoClient) {
  for (const std::string mode : {"daemon", "sidecar"}) {
    SCOPED_TRACE(mode);
    LivePlace place;
    place.EnableLiveModeForTheNextStart();
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "Hello from the model"));
    auto program = place.Start(mode);
    place.Say("hello");
    EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Hello from the model"; }))
        << Dump(Chat(place.tg)) << program->Err();
    for (const auto& l : Chat(place.tg)) EXPECT_EQ(l.text.find("Agent not configured"), std::string::npos) << l.text;
    ASSERT_EQ(place.model.RequestCount(), 1u);
    EXPECT_NE(place.model.Requests()[0].body.find("hello"), std::string::npos);
  }
}

// Configured but switched off: the bot still answers, with the disabled text, and no
// turn runs.
TEST(LiveModeRunModes, ConfiguredButOffTheChatGetsTheDisabledText) {
  LivePlace place;
  auto daemon = place.Start("daemon");
  place.Say("hello");
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.starts_with(kDisabled); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(place.model.RequestCount(), 0u);
}

// An edit approved from the chat: the question, its confirmation, then the answer as
// the chat's last message (not edited into the progress message above the question).
TEST(LiveModeRunModes, AfterAnApprovalFromTheChatTheAnswerComesLast) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r1", "write_file", {{"path", "out.txt"}, {"content", "hi\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Wrote out.txt."));
  auto daemon = place.Start("daemon");
  place.Say("write out.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine gate = Chat(place.tg).back();
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, YesOf(gate), gate.id));
  // The write's own consent comes next, as a question of its own.
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id != gate.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine consent = Chat(place.tg).back();
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, YesOf(consent), consent.id));
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Wrote out.txt."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  auto chat = Chat(place.tg);
  ASSERT_GE(chat.size(), 2u);
  EXPECT_EQ(chat[chat.size() - 2].text, "✅ Approved. Executing...") << Dump(chat);
  EXPECT_TRUE(fs::exists(place.ws.path() / "out.txt"));
}

// A turn whose model call fails (a 400 with the service's JSON) ends with the error and
// its Retry, Fix and Abort buttons for the chat's session, not with the failure worded
// as a plain answer.
TEST(LiveModeRunModes, AFailedTurnEndsWithTheErrorAndItsButtons) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::HttpResponse::Json(400, R"({"error":{"message":"bad request body","type":"invalid"}})"));
  auto daemon = place.Start("daemon");
  place.Say("do it");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.buttons.size() == 3; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine last = Chat(place.tg).back();
  EXPECT_TRUE(last.text.starts_with("❌ <b>Ошибка выполнения</b>")) << last.text;
  EXPECT_NE(last.text.find("400"), std::string::npos) << last.text;
  ASSERT_EQ(last.buttons.size(), 3u);
  EXPECT_TRUE(last.buttons[0].starts_with("veto:retry:s_")) << last.buttons[0];
  const std::string session = last.buttons[0].substr(std::string("veto:retry:").size());
  EXPECT_EQ(last.buttons[1], "veto:fix:" + session);
  EXPECT_EQ(last.buttons[2], "veto:abort:" + session);
}

// Ten texts sent 5 ms apart reach the model in the order they were sent: the first
// runs, the others wait in the session's queue behind it, in order.
TEST(LiveModeRunModes, TextsOfOneChatReachTheModelInTheOrderSent) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  constexpr int kTexts = 10;
  for (int i = 0; i < kTexts; ++i) {
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r" + std::to_string(i), "ok " + std::to_string(i)));
  }
  auto daemon = place.Start("daemon");
  for (int i = 0; i < kTexts; ++i) {
    place.Say("text number " + std::to_string(i));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(place.model.WaitForRequests(kTexts, 120s)) << place.model.RequestCount() << daemon->Err();
  std::vector<std::string> heard;
  for (const auto& req : place.model.Requests()) {
    auto body = base::json::Parse(req.body);
    ASSERT_TRUE(body) << req.body;
    std::string last_user;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") != "user") continue;
      const Json& content = m["content"];
      last_user = content.is_string() ? content.get<std::string>() : base::json::Dump(content);
    }
    const auto at = last_user.find("text number ");
    heard.push_back(at == std::string::npos ? last_user : last_user.substr(at, 13));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kTexts; ++i) want.push_back("text number " + std::to_string(i));
  EXPECT_EQ(heard, want);
}

// An 11,000-character answer with the Markdown Telegram used to refuse arrives whole:
// in parts the (strict) Bot API takes, each valid on its own, in order, and the progress
// message ends as the answer's first part or goes.
TEST(LiveModeRunModes, ALongMarkdownAnswerArrivesWholeInValidParts) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  std::string answer = "Set **max_tokens** in config_file.yaml. Use my_var and other_var.\n";
  for (int i = 0; i < 150; ++i) {
    answer += fmt::format("Paragraph {:03}: words to make a long answer, `code_{}` & <tags> in **bold**.\n", i, i);
  }
  answer += "The end.";
  ASSERT_GT(answer.size(), 11000u);
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", answer));
  auto daemon = place.Start("daemon");
  place.Say("write a long answer");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.ends_with("The end."); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  for (const auto& c : place.tg.Calls()) EXPECT_FALSE(c.refused) << c.method << " " << c.params.dump().substr(0, 200);
  EXPECT_TRUE(DraftsGo(place.tg)) << Dump(Chat(place.tg));
  const auto chat = Chat(place.tg);
  std::string joined;
  for (const auto& l : chat) joined += l.text + "\n";
  size_t at = joined.find("Set <b>max_tokens</b> in config_file.yaml. Use my_var and other_var.\n");
  ASSERT_NE(at, std::string::npos) << joined.substr(0, 500);
  for (int i = 0; i < 150; ++i) {
    const std::string line = fmt::format(
        "Paragraph {:03}: words to make a long answer, <code>code_{}</code> &amp; &lt;tags&gt; in <b>bold</b>.\n", i, i);
    const size_t next = joined.find(line, at);
    ASSERT_NE(next, std::string::npos) << line;
    at = next;
  }
  EXPECT_GE(chat.size(), 3u);
}

// Three texts sent while a slow turn runs: every run's answer reaches the chat, in
// order, after its announcement; no progress message is left; then "/status" answers
// with the session's plan, an old question's Yes is refused, and a typed answer is
// read back to the chat as what it was taken for.
TEST(LiveModeRunModes, QueuedTextsGetTheirAnswersInOrderAndOldButtonsAnswerNothing) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Slow answer A."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Answer B"));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Answer C"));
  auto daemon = place.Start("daemon");
  place.Say("q-A");
  ASSERT_TRUE(held->WaitEntered()) << daemon->Err();
  place.Say("q-B");
  place.Say("q-C");
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, "📥 <b>Command queued for the active run.</b>") == 2;
  })) << Dump(Chat(place.tg));
  held->Open();
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Answer C"; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  std::vector<std::string> answers;
  for (const auto& l : Chat(place.tg)) {
    if (l.text.starts_with("Slow answer") || l.text.starts_with("Answer ") || l.text.starts_with("▶️")) {
      answers.push_back(l.text);
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"Slow answer A.", "▶️ <b>Running queued command:</b> q-B", "Answer B",
                                               "▶️ <b>Running queued command:</b> q-C", "Answer C"}));
  EXPECT_TRUE(DraftsGo(place.tg)) << Dump(Chat(place.tg));

  place.Say("/status");
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "📭 <b>No active plan found.</b>"; }))
      << Dump(Chat(place.tg)) << daemon->Err();

  // A write asked for: Yes on its first question, then a typed answer to the next.
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r4", "write_file", {{"path", "b.txt"}, {"content", "hi\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r5", "Did not write b.txt."));
  place.Say("write b.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine first = Chat(place.tg).back();
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, YesOf(first), first.id));
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id != first.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  // The first question's Yes again, while the second waits: refused, nothing written.
  place.tg.PushUpdate(test::TelegramStub::Press(kChat, kChat, YesOf(first), first.id));
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.starts_with("⌛"); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_FALSE(fs::exists(place.ws.path() / "b.txt"));
  place.Say("not now");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Did not write b.txt."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  const auto chat = Chat(place.tg);
  EXPECT_EQ(CountText(chat, "❌ Denied: “not now”"), 1u) << Dump(chat);
  EXPECT_FALSE(fs::exists(place.ws.path() / "b.txt"));
  EXPECT_TRUE(DraftsGo(place.tg)) << Dump(Chat(place.tg)) << daemon->Err();
}

// A daemon killed while its run waits on an approval (with or without a network drop
// that cut the poll which would have told the service the prompt was received): the
// next daemon tells the chat the run was interrupted, does not run the prompt again,
// and the old question's Yes approves none of its new questions.
void RestartAfterAKill(bool cut_poll);

TEST(LiveModeRestarts, AfterAKillTheRunIsToldInterruptedAndNeitherThePromptNorItsButtonsActAgain) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "the poll confirming the prompt was cut" : "the prompt was confirmed");
    RestartAfterAKill(cut);
  }
}

void RestartAfterAKill(bool cut_poll) {
  LivePlace place(/*ask_for_edits=*/true);
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r1", "write_file", {{"path", "out.txt"}, {"content", "old\n"}}));
  auto first = place.Start("daemon");
  if (cut_poll) place.tg.DropPollsAfterNextDelivery();
  place.Say("write out.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << first->Err();
  const ChatLine old_question = Chat(place.tg).back();
  first->proc().Kill();
  first->proc().Wait();
  place.tg.RestorePolls();

  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r2", "write_file", {{"path", "new.txt"}, {"content", "new\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Wrote new.txt."));
  const size_t polls = place.tg.Polls();
  auto second = place.Start("daemon");
  ASSERT_TRUE(place.tg.WaitForPolls(polls + 2)) << second->Err();
  EXPECT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return HasLine(chat, [](const ChatLine& l) {
      return l.text.starts_with("⚠️ <b>Run interrupted:</b> write out.txt");
    });
  })) << Dump(Chat(place.tg)) << second->Err();

  place.Say("write new.txt");
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id > old_question.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << second->Err();
  const ChatLine question = Chat(place.tg).back();
  // The prompt of the killed run did not run again: the model heard only the new one.
  ASSERT_EQ(place.model.RequestCount(), 2u);
  EXPECT_NE(LastUserContent(place.model.Requests()[1]).find("write new.txt"), std::string::npos)
      << LastUserContent(place.model.Requests()[1]);
  // The old question's Yes is stale for the new daemon; nothing is written.
  EXPECT_NE(YesOf(old_question), YesOf(question));
  place.Press(old_question, YesOf(old_question));
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.starts_with("⌛"); }))
      << Dump(Chat(place.tg)) << second->Err();
  EXPECT_FALSE(fs::exists(place.ws.path() / "new.txt"));
  EXPECT_FALSE(fs::exists(place.ws.path() / "out.txt"));
  // Its own buttons still work.
  place.Press(question, YesOf(question));
  ASSERT_TRUE(LastBecomes(place.tg, [&](const ChatLine& l) { return l.id > question.id && !YesOf(l).empty(); }))
      << Dump(Chat(place.tg)) << second->Err();
  const ChatLine consent = Chat(place.tg).back();
  place.Press(consent, YesOf(consent));
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Wrote new.txt."; }))
      << Dump(Chat(place.tg)) << second->Err();
  EXPECT_TRUE(fs::exists(place.ws.path() / "new.txt"));
}

// Two allowed users, each in a chat with the bot: the second user's prompt runs at once
// in a session of its own while the first user's turn runs, its question is asked in
// the second user's chat and only that user answers it; the first chat sees none of it.
TEST(LiveModeUsers, EachAllowedUserRunsInTheirOwnSessionAndChat) {
  constexpr int64_t kOther = 43;
  LivePlace place(/*ask_for_edits=*/true, {kChat, kOther});
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Answer A"));
  place.model.Enqueue("/v1/chat/completions",
                      test::ToolCallTurn("r2", "write_file", {{"path", "b.txt"}, {"content", "b\n"}}));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r3", "Wrote b.txt."));
  auto daemon = place.Start("daemon");
  place.Say("q-A");
  ASSERT_TRUE(held->WaitEntered()) << daemon->Err();
  place.Say("write b.txt", kOther);
  ASSERT_TRUE(ChatBecomes(place.tg, [&](const std::vector<ChatLine>&) {
    auto chat = Chat(place.tg, kOther);
    return !chat.empty() && !YesOf(chat.back()).empty();
  })) << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine gate = Chat(place.tg, kOther).back();
  // The first user's press in the second user's chat answers nothing.
  place.Press(gate, YesOf(gate), kChat);
  place.Press(gate, YesOf(gate), kOther);
  ASSERT_TRUE(ChatBecomes(place.tg, [&](const std::vector<ChatLine>&) {
    auto chat = Chat(place.tg, kOther);
    return !chat.empty() && chat.back().id != gate.id && !YesOf(chat.back()).empty();
  })) << Dump(Chat(place.tg)) << daemon->Err();
  const ChatLine consent = Chat(place.tg, kOther).back();
  place.Press(consent, YesOf(consent), kOther);
  ASSERT_TRUE(ChatBecomes(place.tg, [&](const std::vector<ChatLine>&) {
    auto chat = Chat(place.tg, kOther);
    return !chat.empty() && chat.back().text == "Wrote b.txt.";
  })) << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_TRUE(fs::exists(place.ws.path() / "b.txt"));
  held->Open();
  EXPECT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.chat == kChat && l.text == "Answer A"; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  for (const auto& l : Chat(place.tg, kChat)) {
    EXPECT_TRUE(YesOf(l).empty()) << l.text;
    EXPECT_NE(l.text, "Wrote b.txt.");
  }
  for (const auto& l : Chat(place.tg, kOther)) EXPECT_FALSE(l.text.starts_with("📥")) << l.text;
  // Exactly one confirmation: the second user's own press.
  size_t approved = 0;
  for (const auto& l : Chat(place.tg, kOther)) approved += l.text == "✅ Approved. Executing..." ? 1 : 0;
  EXPECT_EQ(approved, 2u);  // the gate's and the consent's, both pressed by the second user
}

// The final answer reaches the chat once when the service fails its first delivery (a
// 502 on the edit of the progress message and on the send after it), and when every
// try fails the chat is told so where the progress message stood.
TEST(LiveModeDelivery, AFinalAnswerTheServiceFailsIsSentAgainOrItsFailureTold) {
  const std::string kBadGateway = R"({"ok":false,"error_code":502,"description":"Bad Gateway"})";
  struct Case {
    const char* name;
    size_t failures;  // of the edit and of the send each
    bool delivered;
  };
  for (const Case& c : {Case{"one failure each", 1, true}, Case{"every try fails", 3, false}}) {
    SCOPED_TRACE(c.name);
    LivePlace place;
    place.EnableLiveModeForTheNextStart();
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "Final answer."));
    place.tg.FailText("editMessageText", "Final answer.", c.failures, 502, kBadGateway);
    place.tg.FailText("sendMessage", "Final answer.", c.failures, 502, kBadGateway);
    auto daemon = place.Start("daemon");
    place.Say("answer me");
    if (c.delivered) {
      ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Final answer."; }))
          << Dump(Chat(place.tg)) << daemon->Err();
      EXPECT_TRUE(DraftsGo(place.tg)) << Dump(Chat(place.tg));
      EXPECT_EQ(CountText(Chat(place.tg), "Final answer."), 1u) << Dump(Chat(place.tg));
    } else {
      ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) {
        return l.text.starts_with("⚠️ <b>The answer could not be delivered:</b>");
      })) << Dump(Chat(place.tg)) << daemon->Err();
      EXPECT_NE(Chat(place.tg).back().text.find("Bad Gateway"), std::string::npos) << Chat(place.tg).back().text;
      EXPECT_EQ(CountText(Chat(place.tg), "Final answer."), 0u);
    }
  }
}

// A photo's caption is its prompt; the Retry of the turn that failed runs the prompt
// once however often it is tapped, and a tap after that is told the button expired.
TEST(LiveModeDelivery, ACaptionIsThePromptAndADoubleTapOnRetryRunsItOnce) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions",
                      test::HttpResponse::Json(400, R"({"error":{"message":"bad request body","type":"invalid"}})"));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Described."));
  auto daemon = place.Start("daemon");
  Json photo = test::TelegramStub::Text(kChat, kChat, "");
  photo["message"].erase("text");
  photo["message"]["photo"] = Json::array({{{"file_id", "ph1"}, {"width", 10}, {"height", 10}}});
  photo["message"]["caption"] = "describe the screen";
  place.tg.PushUpdate(photo);
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.buttons.size() == 3; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  ASSERT_EQ(place.model.RequestCount(), 1u);
  EXPECT_NE(LastUserContent(place.model.Requests()[0]).find("describe the screen"), std::string::npos)
      << LastUserContent(place.model.Requests()[0]);
  const ChatLine error = Chat(place.tg).back();
  place.Press(error, error.buttons[0]);
  place.Press(error, error.buttons[0]);
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return CountText(chat, "Described.") == 1 && CountText(chat, "⌛ That button has expired; nothing was done.") == 1;
  })) << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(place.model.RequestCount(), 2u);
  EXPECT_NE(LastUserContent(place.model.Requests()[1]).find("describe the screen"), std::string::npos);
}

// A phone prompt for the session a daemon client's run is using waits for that run's
// end, then runs: one runner at a time, whichever front end fed it.
TEST(LiveModeOrder, APromptFromThePhoneWaitsForTheRunAClientStarted) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Client answer."));
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Phone answer."));
  auto daemon = place.Start("daemon");
  test::Program client(QV_BINARY,
                       {"run", "--session", "shared", "--server-addr", "127.0.0.1:" + std::to_string(place.port),
                        "client prompt"},
                       place.home.path(), place.ws.path(), place.env);
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(held->WaitEntered()) << daemon->Err();
  place.Say("phone prompt");
  // The chat hears that it waits; the model hears nothing of it meanwhile.
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text.starts_with("📥"); }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(place.model.RequestCount(), 1u);
  held->Open();
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Phone answer."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(client.proc().Wait().exit_code, 0) << client.Err();
  ASSERT_EQ(place.model.RequestCount(), 2u);
  EXPECT_NE(LastUserContent(place.model.Requests()[1]).find("phone prompt"), std::string::npos);
  for (const auto& l : Chat(place.tg)) EXPECT_EQ(l.text.find("Client answer."), std::string::npos) << l.text;
}

}  // namespace
}  // namespace quorvane::cmd
