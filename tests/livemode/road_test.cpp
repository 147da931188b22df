// The road of a messenger text on the real agent: refusals, the chat's session, the
// turn with its echo, progress and answer, queueing and steering while busy, the drain,
// and the commands.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent/session/queue.hpp"
#include "base/json.hpp"
#include "livemode/runs.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"
#include "road_fixture.hpp"
#include "state/state.hpp"

namespace quorvane::livemode {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDisabled =
    "🔴 **Halvo Gateway is disabled.** Enable Halvo in Quorvane before controlling this session from Telegram or "
    "Discord.";
constexpr std::string_view kRefusal =
    "🔒 **Remote session start is disabled.** Enable `Allow remote messages to wake Halvo and start sessions` in "
    "Quorvane Settings, or link this messenger target to an existing session first.";
constexpr std::string_view kQueued = "📥 **Command queued for the active run.**";

TelegramUserResponse Tg(std::string text, int64_t message_id = 1) {
  return {.ChatID = 42,
          .Text = std::move(text),
          .Username = "ann",
          .MessageID = message_id,
          .Timestamp = 1700000000,
          .UserID = 7};
}

DiscordUserResponse Dc(std::string text, std::string thread = "") {
  return {.ChannelID = "c1",
          .GuildID = "g1",
          .ThreadID = std::move(thread),
          .UserID = "u1",
          .Username = "bob",
          .Text = std::move(text),
          .MessageID = "m1",
          .Timestamp = 1700000000};
}

// The calls of `op` whose text is `text`.
size_t Count(const test::CallLog& bot, std::string_view op, std::string_view text) {
  size_t n = 0;
  for (const auto& c : bot.Calls(op)) n += c.text == text ? 1 : 0;
  return n;
}

TEST_F(RoadTest, ATelegramTextRunsATurnInANewSessionBoundToTheChat) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  Serve(TextStream("Hello back"));
  bots_.telegram->Say(Tg("hello", 7));
  reports_.WaitStage(kStageResponding);

  // A session was made and bound, in the bot and in the state file.
  auto sessions = agent_->GetSessions().ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0]->ID();
  EXPECT_EQ(bots_.telegram->GetActiveSession(42), id);
  auto store = state::DecodeState(*platform::ReadFile(home_.ProductDir() / "state.json"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ActiveSessions.at(42), id);

  // The echo of the user's message comes first, then the run's own updates.
  auto updates = reports_.Updates();
  ASSERT_GE(updates.size(), 2u);
  const auto& echo = *updates[0].Message;
  EXPECT_EQ(echo.ID, "tg-42-7");
  EXPECT_EQ(echo.Role, "user");
  EXPECT_EQ(echo.Content, "hello");
  EXPECT_EQ(echo.Timestamp, 1700000000);
  EXPECT_EQ(echo.Via, "telegram");
  EXPECT_EQ(echo.SessionID, id);
  EXPECT_EQ(echo.Username, "ann");
  for (const auto& u : updates) EXPECT_EQ(u.Message->Via, "telegram") << u.Message->Content;
  EXPECT_EQ(updates.back().Message->Content, "Hello back");

  EXPECT_EQ(reports_.ActivityLabels(),
            (std::vector<std::string>{"receiving:telegram:ann:hello",
                                      "processing:telegram:ann:", "responding:telegram:ann:"}));
  EXPECT_EQ(bots_.telegram->Calls("SendTyping").size(), 1u);
  EXPECT_EQ(Prompt(0), "hello");
  // The answer replaces the progress draft.
  auto draft = bots_.telegram->Calls("SendMessageAndTrack");
  ASSERT_EQ(draft.size(), 1u);
  EXPECT_EQ(draft[0].text.rfind("🤖 **", 0), 0u) << draft[0].text;
  auto edits = bots_.telegram->Calls("EditMessage");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].id, draft[0].id);
  EXPECT_EQ(edits[0].text, "Hello back");
}

// Progress edits the draft at most once a second: with the clock moving on, every step
// is an edit; with it standing still, only the answer replaces the first draft.
TEST_F(RoadTest, ProgressEditsOneDraftAtMostOnceASecond) {
  for (auto step : {1500ms, 0ms}) {
    SCOPED_TRACE(step.count());
    TearDown();
    bots_ = test::FakeMessengers{};
    ClockStep(step);
    Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
    Serve(ToolCallStream("c1", "list_dir", {{"path", "."}}));
    Serve(ToolCallStream("c2", "list_dir", {{"path", "."}}));
    Serve(TextStream("Listed."));
    bots_.telegram->Say(Tg("look around"));
    reports_.WaitStage(kStageResponding, step.count() == 0 ? 2 : 1);

    auto tracked = bots_.telegram->Calls("SendMessageAndTrack");
    ASSERT_FALSE(tracked.empty());
    const std::string draft = tracked.back().id;
    auto edits = bots_.telegram->Calls("EditMessage");
    ASSERT_FALSE(edits.empty());
    for (const auto& e : edits) EXPECT_EQ(e.id, draft);
    EXPECT_EQ(edits.back().text, "Listed.");
    if (step.count() > 0) {
      EXPECT_GE(edits.size(), 3u);  // progress, progress, answer
    } else {
      EXPECT_EQ(edits.size(), 1u);  // progress within the second was skipped; the answer replaced the draft
    }
  }
}

// A run that ends in an error gets the error with its buttons as the chat's last word,
// also when the agent worded the failure into its message (that text is not an answer).
TEST_F(RoadTest, AFailedRunPostsTheErrorActions) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d", .AllowRemoteSessionStart = true});
  Serve(ToolCallStream("w1", "write_file", {{"path", "out.txt"}, {"content", "hi\n"}}));
  bots_.telegram->FailNext("AskUser", "network down");
  bots_.telegram->Say(Tg("write it"));
  reports_.WaitStage(kStageResponding);
  const std::string id = agent_->GetSessions().ListSessions()[0]->ID();
  auto actions = bots_.telegram->Calls("SendErrorActions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].to, "42");
  EXPECT_EQ(actions[0].session, id);
  EXPECT_EQ(actions[0].text, "approval failed: failed to send question: network down");
  for (const auto& e : bots_.telegram->Calls("EditMessage")) EXPECT_NE(e.text, "write it");  // never the prompt

  Serve(test::HttpResponse::Json(401, R"({"error":{"message":"invalid api key","type":"auth"}})"));
  bots_.discord->Say(Dc("again"));
  reports_.WaitStage(kStageResponding, 2);
  EXPECT_TRUE(bots_.discord->Calls("SendMessageAndTrack").empty());
  auto failed = bots_.discord->Calls("SendErrorActions");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].to, "c1");
  EXPECT_NE(failed[0].text.find("401"), std::string::npos) << failed[0].text;
  EXPECT_EQ(bots_.discord->Calls().back().op, "SendErrorActions");
}

// The turn reports its end once its session is free again: a text sent in answer to
// that report, after a failed turn too, starts a turn of its own instead of waiting in
// a queue that nothing would take up.
TEST_F(RoadTest, ATextAnsweringTheEndOfAFailedTurnRunsAtOnce) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  Serve(test::HttpResponse::Json(401, R"({"error":{"message":"invalid api key","type":"auth"}})"));
  Serve(TextStream("second answer"));
  std::atomic<int> ends{0};
  live_->SetOnActivity([&](const HalvoActivity& a) {
    if (a.Stage == kStageResponding && ends++ == 0) live_->InjectUserMessage(base::Context::Background(), 42, "again", 7);
  });
  bots_.telegram->Say(Tg("first"));
  bots_.telegram->WaitFor("EditMessage", "second answer");
  EXPECT_EQ(Prompt(model_.RequestCount() - 1), "again");
  EXPECT_EQ(Count(*bots_.telegram, "SendMessage", kQueued), 0u);
  EXPECT_EQ(bots_.telegram->Calls("SendErrorActions").size(), 1u);
}

TEST_F(RoadTest, WhileDisabledOnlyDiscordsReadOnlyCommandsAnswer) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d", .AllowRemoteSessionStart = true},
        /*enable=*/false);
  bots_.telegram->Say(Tg("hello"));
  bots_.telegram->WaitFor("SendMessage", kDisabled);
  bots_.discord->Say(Dc("hi"));
  bots_.discord->WaitFor("SendMessage", kDisabled);
  bots_.discord->Say(Dc(" /status "));
  bots_.discord->WaitFor("SendMessage", "📭 **No active plan found.**");
  bots_.discord->Say(Dc("/help"));
  bots_.discord->WaitFor("SendMessage", "Quorvane commands: `/quorvane new`");
  agent_->GetSessions().CreateSession();
  bots_.discord->Say(Dc("/sessions"));
  auto list = bots_.discord->WaitFor("SendSessionList");
  EXPECT_EQ(list.to, "c1");
  EXPECT_EQ(list.sessions.size(), 1u);

  EXPECT_EQ(SessionCount(), 1u);
  EXPECT_EQ(model_.RequestCount(), 0u);
  EXPECT_TRUE(reports_.Activities().empty());
  EXPECT_EQ(bots_.telegram->Calls("SendMessage").size(), 1u);
}

TEST_F(RoadTest, WithoutAnAgentTheTextGoesToTheHandlerOrIsRefused) {
  Build({.TelegramToken = "t", .TelegramChatID = 42});
  live_->SetAgent(nullptr);
  bots_.telegram->Say(Tg("anyone?"));
  bots_.telegram->WaitFor("SendMessage", "⚠️ Agent not configured and no input handler wired.");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  live_->SetOnUserMessage([&](const std::string& t) {
    std::lock_guard lock(mu);
    heard.push_back(t);
    cv.notify_all();
  });
  bots_.telegram->Say(Tg("  for the editor "));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !heard.empty(); }));
  EXPECT_EQ(heard[0], "  for the editor ");  // as received
}

TEST_F(RoadTest, WithRemoteStartOffOnlyBoundChatsRun) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d"});
  auto existing = agent_->GetSessions().CreateSession();
  bots_.telegram->Say(Tg("hello"));
  bots_.telegram->WaitFor("SendMessage", kRefusal);
  bots_.telegram->Say(Tg(" /new "));
  bots_.telegram->WaitFor("SendMessage", kRefusal, 1);
  bots_.discord->Say(Dc("hello"));
  bots_.discord->WaitFor("SendMessage", kRefusal);
  bots_.discord->Say(Dc("/new"));
  bots_.discord->WaitFor("SendMessage", kRefusal, 1);
  EXPECT_EQ(SessionCount(), 1u);
  EXPECT_EQ(bots_.telegram->GetActiveSession(42), "");
  EXPECT_EQ(model_.RequestCount(), 0u);

  // A chat linked to the session runs in it.
  bots_.telegram->SetActiveSession(42, existing->ID());
  Serve(TextStream("ok"));
  bots_.telegram->Say(Tg("now?"));
  reports_.WaitStage(kStageResponding);
  EXPECT_EQ(Prompt(0), "now?");
  EXPECT_EQ(existing->StateHandler().GetMessages().size(), 2u);
}

TEST_F(RoadTest, AChatAdoptsTheNewestSessionWhenAllowed) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  agent_->GetSessions().CreateSession();
  std::this_thread::sleep_for(5ms);  // a later creation time
  auto newest = agent_->GetSessions().CreateSession();
  ASSERT_EQ(agent_->GetSessions().ListSessions().front()->ID(), newest->ID());
  // A chat bound to a session that is gone counts as unbound.
  bots_.telegram->SetActiveSession(42, "s_gone");
  Serve(TextStream("ok"));
  bots_.telegram->Say(Tg("hello"));
  reports_.WaitStage(kStageResponding);
  EXPECT_EQ(bots_.telegram->GetActiveSession(42), newest->ID());
  EXPECT_EQ(SessionCount(), 2u);

  // Another user's chat does not adopt the session chat 42 is linked to: it gets a new
  // one of its own.
  Serve(TextStream("ok"));
  TelegramUserResponse other = Tg("me too");
  other.ChatID = 43;
  other.UserID = 43;
  bots_.telegram->Say(other);
  reports_.WaitStage(kStageResponding, 2);
  const std::string own = bots_.telegram->GetActiveSession(43);
  EXPECT_FALSE(own.empty());
  EXPECT_NE(own, newest->ID());
  EXPECT_EQ(SessionCount(), 3u);
  EXPECT_EQ(bots_.telegram->GetActiveSession(42), newest->ID());
}

TEST_F(RoadTest, AStaleDiscordBindingIsRefusedOrReplaced) {
  Build({.DiscordToken = "d"});
  auto newest = agent_->GetSessions().CreateSession();
  bots_.discord->SetActiveSessionForTarget({.Platform = "discord", .GuildID = "g1", .ChannelID = "c1"}, "s_deleted");
  bots_.discord->Say(Dc("hello"));
  bots_.discord->WaitFor("SendMessage",
                         "🔒 **This Discord thread is linked to a stale session.** Enable remote session start or "
                         "switch/link an existing session.");
  EXPECT_EQ(model_.RequestCount(), 0u);

  live_->SetAllowRemoteSessionStart(true);
  Serve(TextStream("ok"));
  bots_.discord->Say(Dc("hello again"));
  reports_.WaitStage(kStageResponding);
  EXPECT_EQ(bots_.discord->GetActiveSessionForTarget({.Platform = "discord", .GuildID = "g1", .ChannelID = "c1"}),
            newest->ID());
  EXPECT_EQ(SessionCount(), 1u);
  // Its answer and echo: the reply channel, the Discord message id.
  EXPECT_EQ(bots_.discord->WaitFor("SendMessageAndTrack", "ok").to, "c1");
  EXPECT_EQ(reports_.Updates()[0].Message->ID, "discord-c1-m1");
}

TEST_F(RoadTest, ADiscordThreadIsAnsweredInTheThreadAndTheAgentHearsOfIt) {
  Build({.DiscordToken = "d", .AllowRemoteSessionStart = true});
  Serve(TextStream("in the thread"));
  bots_.discord->Say(Dc("check the logs", "t9"));
  reports_.WaitStage(kStageResponding);
  EXPECT_EQ(bots_.discord->Calls("SendTyping").at(0).to, "t9");
  EXPECT_EQ(bots_.discord->WaitFor("SendMessageAndTrack", "in the thread").to, "t9");
  EXPECT_EQ(bots_.discord->Calls("SetActiveSessionForTarget").at(0).to, "discord:guild:g1:channel:c1:thread:t9");
  EXPECT_NE(SystemPrompt(0).find("user_message: check the logs"), std::string::npos) << SystemPrompt(0);
}

// While a session runs a live-mode turn, texts wait in its queue ("/steer " texts ahead
// of the others) and run in order after it; "/queue" lists them.
TEST_F(RoadTest, ABusySessionQueuesAndSteersThenDrainsInOrder) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  auto gate = std::make_shared<StreamGate>();
  Serve(HeldTextStream("first answer", gate));
  Serve(TextStream("answer A"));
  Serve(TextStream("answer B"));
  Serve(TextStream("answer C"));
  bots_.telegram->Say(Tg("first"));
  gate->WaitEntered();

  const std::vector<std::string> waiting = {"second", "/steer   add tests ", "/steer   "};
  for (size_t i = 0; i < waiting.size(); ++i) {
    bots_.telegram->Say(Tg(waiting[i]));
    bots_.telegram->WaitFor("SendMessage", kQueued, i);
  }
  bots_.telegram->Say(Tg("/queue"));
  EXPECT_EQ(bots_.telegram->WaitFor("SendMessage", "📥 **Queued commands:**").text,
            "📥 **Queued commands:**\n\n1. `queue` — second\n2. `steer` — add tests\n3. `queue` — /steer\n");

  gate->Open();
  reports_.WaitStage(kStageResponding);
  // Steered first, then the rest in arrival order; each announced before it runs.
  EXPECT_EQ(Prompt(1), "add tests");
  EXPECT_EQ(Prompt(2), "second");
  EXPECT_EQ(Prompt(3), "/steer   ");
  std::vector<std::string> running;
  for (const auto& t : bots_.telegram->Texts("SendMessage")) {
    if (t.starts_with("▶️")) running.push_back(t);
  }
  EXPECT_EQ(running, (std::vector<std::string>{"▶️ **Running queued command:** add tests",
                                               "▶️ **Running queued command:** second",
                                               "▶️ **Running queued command:** /steer"}));
  // Every run's answer reaches the chat, each after its announcement; the queued texts'
  // receipts came after the progress message, so the first answer goes below them, and
  // the progress message goes.
  std::vector<std::string> chat;
  std::set<std::string> drafts, ended;
  for (const auto& c : bots_.telegram->Calls()) {
    if (c.op == "SendMessageAndTrack" && c.text.starts_with("🤖")) drafts.insert(c.id);
    if (c.op == "SendMessageAndTrack" && !c.text.starts_with("🤖")) chat.push_back(c.text);
    if (c.op == "EditMessage" && !c.text.starts_with("🤖")) chat.push_back(c.text);
    if (c.op == "SendMessage" && c.text.starts_with("▶️")) chat.push_back(c.text);
    // A progress message ends as an answer or is removed.
    if (c.op == "DeleteMessage" || (c.op == "EditMessage" && !c.text.starts_with("🤖"))) ended.insert(c.id);
  }
  EXPECT_EQ(chat, (std::vector<std::string>{"first answer", "▶️ **Running queued command:** add tests", "answer A",
                                            "▶️ **Running queued command:** second", "answer B",
                                            "▶️ **Running queued command:** /steer", "answer C"}));
  EXPECT_FALSE(drafts.empty());
  EXPECT_EQ(ended, drafts);
  EXPECT_EQ(bots_.telegram->Calls().back().text, "answer C");
  EXPECT_TRUE(agent_->GetSessions().ListSessions()[0]->Fields().MessageQueue.empty());
}

// A text that finds the session busy while its turn drains the queue (here: while a
// drained text is announced) runs in its turn, after it.
TEST_F(RoadTest, ATextQueuedAfterTheDrainStillRuns) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  auto gate = std::make_shared<StreamGate>();
  Serve(HeldTextStream("first answer", gate));
  Serve(TextStream("second answer"));
  Serve(TextStream("late answer"));
  auto announced = std::make_shared<StreamGate>();
  bots_.telegram->SetOnCall([announced](const test::BotCall& c) {
    if (c.op == "SendMessage" && c.text == "▶️ **Running queued command:** second") announced->Hold();
  });
  bots_.telegram->Say(Tg("first"));
  gate->WaitEntered();
  bots_.telegram->Say(Tg("second"));
  bots_.telegram->WaitFor("SendMessage", kQueued);
  gate->Open();
  announced->WaitEntered();
  bots_.telegram->Say(Tg("late"));
  bots_.telegram->WaitFor("SendMessage", kQueued, 1);
  announced->Open();
  bots_.telegram->WaitFor("SendMessage", "▶️ **Running queued command:** late");
  reports_.WaitStage(kStageResponding);
  EXPECT_EQ(Prompt(model_.RequestCount() - 1), "late");
  EXPECT_EQ(bots_.telegram->Calls().back().text, "late answer");
  EXPECT_TRUE(agent_->GetSessions().ListSessions()[0]->Fields().MessageQueue.empty());
}

// A drained text whose run fails gets its error with the actions, and the texts queued
// behind it still run, each with its answer: nothing is left in the queue.
TEST_F(RoadTest, AFailedDrainedRunIsToldAndTheRestStillRun) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  auto gate = std::make_shared<StreamGate>();
  Serve(HeldTextStream("first answer", gate));
  Serve(test::HttpResponse::Json(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  Serve(TextStream("answer 1"));
  Serve(TextStream("answer 2"));
  bots_.telegram->Say(Tg("first"));
  gate->WaitEntered();
  for (int i = 0; i < 3; ++i) {
    bots_.telegram->Say(Tg("queued " + std::to_string(i)));
    bots_.telegram->WaitFor("SendMessage", kQueued, static_cast<size_t>(i));
  }
  gate->Open();
  reports_.WaitStage(kStageResponding);

  EXPECT_EQ(model_.RequestCount(), 4u);
  EXPECT_EQ(Prompt(1), "queued 0");
  EXPECT_EQ(Prompt(2), "queued 1");
  EXPECT_EQ(Prompt(3), "queued 2");
  EXPECT_TRUE(agent_->GetSessions().ListSessions()[0]->Fields().MessageQueue.empty());
  std::vector<std::string> chat;
  for (const auto& c : bots_.telegram->Calls()) {
    if (c.op == "SendErrorActions") chat.push_back("error");
    if ((c.op == "SendMessageAndTrack" || c.op == "EditMessage") && c.text.starts_with("answer")) chat.push_back(c.text);
  }
  EXPECT_EQ(chat, (std::vector<std::string>{"error", "answer 1", "answer 2"}));
  EXPECT_EQ(reports_.ActivityLabels().back(), "responding:telegram:ann:");
}

// What a program that is gone left: its run under way is told interrupted, then each
// text it told the chat is queued is named as not run and taken out of the session's
// queue (so no later turn runs it unannounced); a text queued by another front end stays.
TEST_F(RoadTest, AfterARestartTheRunIsToldInterruptedAndTheQueuedTextsNotRun) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true}, /*enable=*/false);
  const std::string session = agent_->GetSessions().CreateSession()->ID();
  auto queue = agent_->GetSessions().Queue();
  auto queued = queue.EnqueueUserMessage(session, "", "queued text", "telegram");
  auto client = queue.EnqueueUserMessage(session, "", "client text", "cli");
  ASSERT_TRUE(queued && client);
  TearDown();
  bots_ = test::FakeMessengers{};
  const RunRecord running{.Platform = "telegram",
                          .Target = {.Platform = "telegram", .ChatID = 42},
                          .SessionID = session,
                          .Text = "running text",
                          .OwnerID = "7"};
  RunRecord waiting = running;
  waiting.Text = "queued text";
  waiting.Queued = true;
  waiting.QueuedID = queued->ID;
  RunRecord behind_other_front_end = running;
  behind_other_front_end.Text = "waited for the terminal";
  behind_other_front_end.Queued = true;
  {
    // As the program that is gone wrote them.
    RunLedger gone(home_.ProductDir() / "live-runs");
    gone.Begin(running);
    gone.Begin(waiting);
    gone.Begin(behind_other_front_end);
    const auto own = home_.ProductDir() / "live-runs" / (std::to_string(platform::ws::CurrentProcess()) + ".json");
    std::filesystem::copy_file(own, home_.ProductDir() / "live-runs" / "4194305.json");
  }
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  bots_.telegram->WaitFor("SendMessage", "waited for the terminal");
  std::vector<std::string> told;
  for (const auto& t : bots_.telegram->Texts("SendMessage")) {
    if (t.starts_with("⚠️")) told.push_back(t.substr(0, t.find('\n')));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"⚠️ **Run interrupted:** running text", "⚠️ **Not run:** queued text",
                                            "⚠️ **Not run:** waited for the terminal"}));
  auto s = agent_->GetSessions().GetSession(session);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Fields().MessageQueue.size(), 1u);
  EXPECT_EQ(s->Fields().MessageQueue[0].Text, "client text");
}

TEST_F(RoadTest, CancelAbortsTheSessionsRun) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d", .AllowRemoteSessionStart = true});
  auto s = agent_->GetSessions().CreateSession();
  bots_.telegram->SetActiveSession(42, s->ID());
  bots_.discord->SetActiveSessionForTarget({.Platform = "discord", .GuildID = "g1", .ChannelID = "c1"}, s->ID());

  bots_.telegram->Say(Tg("/cancel"));
  bots_.telegram->WaitFor("SendMessage", fmt::format("ℹ️ **No active run for session:** `{}`", s->ID()));
  bots_.discord->Say(Dc(" /cancel "));  // trimmed on Discord
  bots_.discord->WaitFor("SendMessage", fmt::format("ℹ️ **No active run for session:** `{}`", s->ID()));

  auto gate = std::make_shared<StreamGate>();
  Serve(HeldTextStream("never", gate));
  bots_.telegram->Say(Tg("long job"));
  gate->WaitEntered();
  bots_.telegram->Say(Tg("queued text"));
  bots_.telegram->WaitFor("SendMessage", kQueued);
  // On Telegram only the exact text cancels; with a space it is a text for the queue.
  bots_.telegram->Say(Tg(" /cancel"));
  bots_.telegram->WaitFor("SendMessage", kQueued, 1);
  bots_.telegram->Say(Tg("/cancel"));
  bots_.telegram->WaitFor("SendMessage", fmt::format("🛑 **Cancel requested for session:** `{}`", s->ID()));
  reports_.WaitStage(kStageResponding);
  gate->Open();
  // The run ends after the cancel is said, and then says what is left.
  bots_.telegram->WaitFor("SendMessage", "The cancelled run did not run these");
  EXPECT_EQ(model_.RequestCount(), 1u);  // the aborted run drained nothing
  ASSERT_EQ(s->Fields().MessageQueue.size(), 2u);
  EXPECT_EQ(s->Fields().MessageQueue[1].Text, " /cancel");
  // The chat's last words are the cancel and the text still queued, not an error with
  // its actions.
  EXPECT_TRUE(bots_.telegram->Calls("SendErrorActions").empty());
  const auto said = bots_.telegram->Texts("SendMessage");
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said.end()[-2], fmt::format("🛑 **Cancel requested for session:** `{}`", s->ID()));
  EXPECT_EQ(said.back(),
            "⏸️ **The cancelled run did not run these; they run after your next prompt.**\n\n"
            "📥 **Queued commands:**\n\n1. `queue` — queued text\n2. `queue` — /cancel\n");

  // The next prompt runs first, then the texts that were left queued.
  model_.SetHandler([](const test::HttpRequest&) { return TextStream("an answer"); });
  bots_.telegram->Say(Tg("next"));
  reports_.WaitStage(kStageResponding, 2);
  ASSERT_GE(model_.RequestCount(), 3u);
  EXPECT_EQ(Prompt(1), "next");
  EXPECT_EQ(Prompt(2), "queued text");
  EXPECT_TRUE(s->Fields().MessageQueue.empty());
}

// A turn cancelled where the chat did not ask for it (the terminal UI's user, the
// process ending) tells the chat so in the chat's words, not as an error.
TEST_F(RoadTest, ATurnCancelledElsewhereEndsWithTheCancelInTheChat) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d", .AllowRemoteSessionStart = true});
  auto s = agent_->GetSessions().CreateSession();
  bots_.telegram->SetActiveSession(42, s->ID());
  bots_.discord->SetActiveSessionForTarget({.Platform = "discord", .GuildID = "g1", .ChannelID = "c1"}, s->ID());
  struct Case {
    test::CallLog* bot;
    std::function<void()> say;
    const char* said;
  } cases[] = {
      {bots_.telegram.get(), [&] { bots_.telegram->Say(Tg("long job")); }, "🛑 **Задача отменена.**"},
      {bots_.discord.get(), [&] { bots_.discord->Say(Dc("long job")); }, "🛑 **Task aborted.**"},
  };
  size_t ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    auto gate = std::make_shared<StreamGate>();
    Serve(HeldTextStream("never", gate));
    c.say();
    gate->WaitEntered();
    EXPECT_TRUE(agent_->GetAborts().AbortSession(s->ID()));
    reports_.WaitStage(kStageResponding, ++ends);
    gate->Open();
    EXPECT_EQ(c.bot->Texts("SendMessage").back(), c.said);
    EXPECT_TRUE(c.bot->Calls("SendErrorActions").empty());
  }
}

// "/status" answers with the task plan of the chat's session, on both services, or says
// there is none.
TEST_F(RoadTest, StatusShowsTheSessionsPlan) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d", .AllowRemoteSessionStart = true});
  auto s = agent_->GetSessions().CreateSession();
  bots_.telegram->SetActiveSession(42, s->ID());
  bots_.discord->SetActiveSessionForTarget(
      {.Platform = "discord", .GuildID = "g1", .ChannelID = "c1", .UserID = "u1"}, s->ID());
  bots_.telegram->Say(Tg("/status"));
  EXPECT_EQ(bots_.telegram->WaitFor("SendMessage", "📭").text, "📭 **No active plan found.**");

  auto plan = agent_->GetPlanning().Plans().ForSession(s->ID());
  ASSERT_TRUE(plan);
  ASSERT_TRUE((*plan)->CreateTask({.Title = "Write the parser"}));
  bots_.telegram->Say(Tg("/status"));
  const std::string tg = bots_.telegram->WaitFor("SendMessage", "📊").text;
  EXPECT_TRUE(tg.starts_with("📊 **Current Status & Plan**\n")) << tg;
  EXPECT_NE(tg.find("Write the parser"), std::string::npos) << tg;
  bots_.discord->Say(Dc("/status"));
  EXPECT_EQ(bots_.discord->WaitFor("SendMessage", "📊").text, tg);
}

TEST_F(RoadTest, QueueListsFiveEntriesAndCountsTheRest) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d"});
  auto s = agent_->GetSessions().CreateSession();
  bots_.telegram->SetActiveSession(42, s->ID());
  bots_.discord->SetActiveSessionForTarget({.Platform = "discord", .ChannelID = "c1", .UserID = "u1"}, s->ID());
  bots_.telegram->Say(Tg("/queue"));
  bots_.telegram->WaitFor("SendMessage", "📭 **Queue is empty.**");

  agent::session::MessageQueue q(agent_->GetSessions().Store());
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(q.EnqueueUserMessage(s->ID(), "", "job " + std::to_string(i), "cli"));
  bots_.telegram->Say(Tg("/queue"));
  const std::string listing = bots_.telegram->WaitFor("SendMessage", "📥").text;
  EXPECT_EQ(listing.substr(listing.size() - std::string_view("5. `queue` — job 5\n…and 2 more").size()),
            "5. `queue` — job 5\n…and 2 more");
  // Discord answers "/queue" before its echo.
  bots_.discord->Say({.ChannelID = "c1", .UserID = "u1", .Username = "bob", .Text = "/queue"});
  EXPECT_EQ(bots_.discord->WaitFor("SendMessage", "📥").text, listing);
  EXPECT_EQ(s->Fields().MessageQueue.size(), 7u);
}

TEST_F(RoadTest, DiscordSwitchesAndStartsSessionsInThreads) {
  Build({.DiscordToken = "d", .AllowRemoteSessionStart = true});
  bots_.discord->Say(Dc("/switch  s_chosen "));
  bots_.discord->WaitFor("SendMessage", "✅ **Switched to session:** `s_chosen`");
  EXPECT_EQ(bots_.discord->GetActiveSessionForTarget({.Platform = "discord", .GuildID = "g1", .ChannelID = "c1"}),
            "s_chosen");  // not checked against the sessions
  bots_.discord->Say(Dc("/switch"));
  bots_.discord->WaitFor("SendMessage", "Usage: `/quorvane switch session:<session_id>`");

  // In a guild channel: a thread of its own.
  bots_.discord->Say(Dc("/new"));
  auto linked = bots_.discord->WaitFor("SendMessage", "🧵 **Thread created and linked:** <#");
  ASSERT_EQ(SessionCount(), 1u);
  const std::string id = agent_->GetSessions().ListSessions()[0]->ID();
  auto thread = bots_.discord->Calls("SetActiveSessionForTarget").back();
  EXPECT_EQ(thread.session, id);
  const std::string thread_id = thread.to.substr(thread.to.rfind(':') + 1);
  EXPECT_EQ(linked.text, fmt::format("🧵 **Thread created and linked:** <#{}>", thread_id));
  EXPECT_EQ(linked.to, "c1");
  auto welcome = bots_.discord->WaitFor("SendMessage", "🆕 **New session started:**");
  EXPECT_EQ(welcome.to, thread_id);
  EXPECT_EQ(welcome.text,
            fmt::format("🆕 **New session started:** `{}`\n\nWrite here directly; no mention needed.", id));

  // In a direct message no thread opens: the conversation is bound.
  bots_.discord->Say({.ChannelID = "dm5", .UserID = "u1", .Username = "bob", .Text = "/new"});
  bots_.discord->WaitUntil([&](const auto&) { return SessionCount() == 2; });
  const std::string dm_id = agent_->GetSessions().ListSessions()[0]->ID();
  bots_.discord->WaitFor("SendMessage", fmt::format("🆕 **New session started:** `{}`", dm_id));
  EXPECT_EQ(bots_.discord->GetActiveSessionForTarget({.Platform = "discord", .ChannelID = "dm5", .UserID = "u1"}),
            dm_id);
}

// Remote prompts run nothing they name: the model gets the text as it was sent.
TEST_F(RoadTest, ARemotePromptRunsNoCommandSnippet) {
  Build({.TelegramToken = "t", .TelegramChatID = 42, .AllowRemoteSessionStart = true});
  Serve(TextStream("done"));
  const std::string marker = (ws_.path() / "x").string();
  const std::string text = "please !{touch " + marker + "} and read @README.md";
  ws_.Write("README.md", "# readme\n");
  bots_.telegram->Say(Tg(text));
  reports_.WaitStage(kStageResponding);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Prompt(0), text);
}

}  // namespace
}  // namespace quorvane::livemode
