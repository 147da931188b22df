// The live-mode controller without an agent: construction, status, gateway, listener
// lifecycle, the callbacks and the texts it composes.
#include "livemode/controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "livemode/detail.hpp"
#include "platform/fs.hpp"
#include "support/fake_messengers.hpp"
#include "support/fixtures.hpp"

namespace quorvane::livemode {
namespace {

using namespace std::chrono_literals;

// Statuses in arrival order.
struct StatusLog {
  void Attach(Controller& c) {
    // The callback keeps a plain pointer to this log and may run on the controller's task threads,
    // so the log has to outlive the controller: declare it first.
    c.SetOnStatusUpdate([this](const Status& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
      cv.notify_all();
    });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Waits until at least n statuses have arrived since Attach, then returns the newest one, which
  // may be later than the n-th. A timeout is recorded as a test failure but does not end the test;
  // with nothing received the caller gets a default Status.
  Status WaitCount(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() >= n; })) << "statuses: " << seen.size();
    return seen.empty() ? Status{} : seen.back();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu while a controller task may still report; a test reads it directly only where
  // the reports come from its own calls.
  std::vector<Status> seen;
};

TEST(LiveModeNew, BotsThatCannotBeMadeFailWithThePlatform) {
  test::TempHome home;
  struct Case {
    const char* name;
    Config cfg;
    // False passes a null messengers pointer to New, which is a different failure from a factory
    // that refuses the token.
    bool factory;
    std::optional<std::string> telegram_error, discord_error;
    std::string want;
  } cases[] = {
      {"telegram without bots",
       {.TelegramToken = "t"},
       false,
       {},
       {},
       "failed to create telegram bot: no telegram bot is built into this program"},
      {"discord without bots",
       {.DiscordToken = "d"},
       false,
       {},
       {},
       "failed to create discord bot: no discord bot is built into this program"},
      {"telegram refused",
       {.TelegramToken = "t", .DiscordToken = "d"},
       true,
       "Unauthorized",
       {},
       "failed to create telegram bot: Unauthorized"},
      {"discord refused",
       {.TelegramToken = "t", .DiscordToken = "d"},
       true,
       {},
       "bad token",
       "failed to create discord bot: bad token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a refusal set for one bot does not carry over into the next case.
    test::FakeMessengers bots;
    bots.telegram_error = c.telegram_error;
    bots.discord_error = c.discord_error;
    auto live = New(c.cfg, nullptr, {.messengers = c.factory ? &bots : nullptr});
    // One refused bot fails New as a whole: in the last case Telegram is accepted and Discord
    // alone is refused, yet no controller comes back.
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message(), c.want);
  }
  // No token needs no bot.
  auto live = New({.TelegramChatID = 5}, nullptr);
  // A chat id without its token asks for no bot, so New succeeds even with no messengers, and live
  // mode starts switched off.
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_FALSE((*live)->IsEnabled());
}

TEST(LiveModeNew, BotsGetTheirSettingsAndTheSharedStore) {
  test::TempHome home;
  test::FakeMessengers bots;
  Config cfg{.TelegramToken = "tg-token",
             .TelegramChatID = 42,
             .AllowedUserIDs = {7, -42},
             .WhisperBinary = "/opt/whisper",
             .WhisperModel = "/opt/model.bin",
             .DiscordToken = "dc-token",
             .DiscordApplicationID = "app",
             .DiscordGuildID = "g",
             .DiscordAllowedUserIDs = {"u1"},
             .DiscordAllowedChannelIDs = {"c1"},
             .DiscordRequireMention = true,
             .DiscordTextMode = true};
  auto live = New(cfg, nullptr, {.messengers = &bots});
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(bots.telegram->Config().Token, "tg-token");
  // The negative id has to arrive unchanged, neither dropped nor turned into 42.
  EXPECT_EQ(bots.telegram->Config().AllowedUserIDs, (std::vector<int64_t>{7, -42}));
  const auto& d = bots.discord->Config();
  EXPECT_EQ(d.Token, "dc-token");
  EXPECT_EQ(d.ApplicationID, "app");
  EXPECT_EQ(d.GuildID, "g");
  EXPECT_EQ(d.AllowedUserIDs, std::vector<std::string>{"u1"});
  EXPECT_EQ(d.AllowedChannelIDs, std::vector<std::string>{"c1"});
  EXPECT_TRUE(d.RequireMention);
  EXPECT_TRUE(d.TextMode);
  // Voice messages of the Telegram bot are transcribed, in the product's tmp folder.
  auto t = bots.telegram->Transcriber();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->WhisperPath(), "/opt/whisper");
  EXPECT_EQ(t->ModelPath(), "/opt/model.bin");
  // The folder is there after New alone, before any voice message has come in.
  EXPECT_TRUE(std::filesystem::is_directory(home.ProductDir() / "tmp"));
}

TEST(LiveModeNew, ATranscriberThatCannotBeMadeIsLeftOut) {
  test::TempHome home;
  ASSERT_TRUE(platform::MakeDirs(home.ProductDir()));
  // A regular file at this path keeps the tmp folder from being created, which makes the
  // transcriber fail while the bot itself can still be made.
  ASSERT_TRUE(platform::WriteFileAtomic(home.ProductDir() / "tmp", "a file where the folder goes"));
  test::FakeMessengers bots;
  base::log::UseCapture();
  auto live = New({.TelegramToken = "t", .WhisperBinary = "w", .WhisperModel = "m"}, nullptr, {.messengers = &bots});
  const std::string logged = base::log::Captured();
  // Logging goes back to stderr before the first check on the result, because a failing ASSERT
  // returns at once and would leave capture on for the tests that follow.
  base::log::UseStderr();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_FALSE(bots.telegram->Transcriber());
  EXPECT_NE(logged.find("⚠️ Failed to initialize Whisper transcriber: "), std::string::npos) << logged;
}

TEST(LiveModeNew, AStateFileThatCannotBeReadStillStartsLiveMode) {
  test::TempHome home;
  ASSERT_TRUE(platform::MakeDirs(home.ProductDir()));
  // The JSON breaks off inside the inner object, so the parser must reject it. Live mode then
  // starts with no active session for a chat instead of failing.
  ASSERT_TRUE(platform::WriteFileAtomic(home.ProductDir() / "state.json", "{\"active_sessions\": {"));
  test::FakeMessengers bots;
  auto live = New({.TelegramToken = "t"}, nullptr, {.messengers = &bots});
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(bots.telegram->GetActiveSession(1), "");
}

TEST(LiveModeStatus, ChannelsFollowTheBotsAndTheGateway) {
  test::TempHome home;
  struct Case {
    const char* name;
    bool telegram, discord;
    bool enable;
    std::optional<std::string> discord_start_error;
    // Compared as a whole string, so key order and left-out fields count too: connectedVia is
    // missing when live mode is off, and owner and error are missing for a channel that has
    // nothing to say.
    std::string want_json;
  } cases[] = {
      {"no bot, enabled",
       false,
       false,
       true,
       {},
       R"j({"enabled":true,"connectedVia":"offline (demo)","isDaemon":false,"channels":{"discord":{"configured":false,"active":false,"label":"Discord"},"telegram":{"configured":false,"active":false,"label":"Telegram"}},"allowRemoteSessionStart":false})j"},
      {"no bot, disabled",
       false,
       false,
       false,
       {},
       R"j({"enabled":false,"isDaemon":false,"channels":{"discord":{"configured":false,"active":false,"label":"Discord"},"telegram":{"configured":false,"active":false,"label":"Telegram"}},"allowRemoteSessionStart":false})j"},
      {"telegram, enabled",
       true,
       false,
       true,
       {},
       R"j({"enabled":true,"connectedVia":"telegram","isDaemon":false,"channels":{"discord":{"configured":false,"active":false,"label":"Discord"},"telegram":{"configured":true,"active":true,"label":"Telegram","owner":"this_window"}},"allowRemoteSessionStart":false})j"},
      {"discord, disabled",
       false,
       true,
       false,
       {},
       R"j({"enabled":false,"isDaemon":false,"channels":{"discord":{"configured":true,"active":false,"label":"Discord","owner":"disabled_by_halvo","error":"Halvo Gateway is disabled"},"telegram":{"configured":false,"active":false,"label":"Telegram"}},"allowRemoteSessionStart":false})j"},
      {"both, enabled",
       true,
       true,
       true,
       {},
       R"j({"enabled":true,"connectedVia":"telegram+discord","isDaemon":false,"channels":{"discord":{"configured":true,"active":true,"label":"Discord","owner":"this_window"},"telegram":{"configured":true,"active":true,"label":"Telegram","owner":"this_window"}},"allowRemoteSessionStart":false})j"},
      {"both, discord gateway refused", true, true, true, "lock busy",
       R"j({"enabled":true,"connectedVia":"telegram","isDaemon":false,"channels":{"discord":{"configured":true,"active":false,"label":"Discord","owner":"other_window","error":"Discord gateway is owned by another Quorvane window"},"telegram":{"configured":true,"active":true,"label":"Telegram","owner":"this_window"}},"allowRemoteSessionStart":false})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMessengers bots;
    Config cfg;
    if (c.telegram) cfg.TelegramToken = "t";
    if (c.discord) {
      cfg.DiscordToken = "d";
      // The bot is put in place before New because Enable starts the gateway, and the refusal must
      // already be set by then.
      bots.discord = std::make_shared<test::FakeDiscord>(nullptr, DiscordBotConfig{});
      if (c.discord_start_error) {
        // The start error "lock busy" does not show up in the expected status; the channel takes
        // its owner and error from the two arguments after it.
        bots.discord->SetGateway(c.discord_start_error, "other_window",
                                 "Discord gateway is owned by another Quorvane window");
      }
    }
    StatusLog statuses;  // outlives the controller, whose tasks report to it
    auto live = New(cfg, nullptr, {.messengers = &bots});
    ASSERT_TRUE(live);
    statuses.Attach(**live);
    // Enable itself accounts for the first status and the Discord task for the second, hence the
    // wait for 2. Reading the status earlier could catch Discord before its start has succeeded or
    // been refused. Telegram needs no such wait, as its channel turns active with Enable.
    if (c.enable) {
      (*live)->Enable(base::Context::Background());
      // The Discord task reports once its Start returned.
      if (c.discord) statuses.WaitCount(2);
    }
    EXPECT_EQ(base::json::Dump(ToJson((*live)->GetStatus())), c.want_json);
  }
}

TEST(LiveModeGateway, EnableConnectsOnceAndDisableDisconnects) {
  test::TempHome home;
  test::FakeMessengers bots;
  StatusLog statuses;
  auto live = New({.TelegramToken = "t", .TelegramChatID = 42, .DiscordToken = "d"}, nullptr, {.messengers = &bots});
  ASSERT_TRUE(live);
  Controller& c = **live;
  statuses.Attach(c);

  const auto ctx = base::Context::Background();
  EXPECT_TRUE(c.Enable(ctx).Enabled);
  // A second Enable while already on sends the announcement again but must not start either bot a
  // second time.
  EXPECT_TRUE(c.Enable(ctx).Enabled);
  // The last argument counts matches from zero, so 1 waits for the second announcement. Once that
  // has come, the start counts below cover both Enable calls.
  bots.telegram->WaitFor("SendMessage", "Live Mode Enabled", 1);  // announced each time
  bots.telegram->WaitFor("Start");
  bots.discord->WaitFor("Start");
  EXPECT_EQ(bots.telegram->Starts(), 1);
  EXPECT_EQ(bots.discord->Starts(), 1);
  EXPECT_EQ(bots.telegram->Texts("SendMessage")[0],
            "🟢 **Live Mode Enabled**\n\nYou can now send messages here to control Quorvane!");
  // The numeric chat id 42 from the config reaches the messenger as text.
  EXPECT_EQ(bots.telegram->Calls("SendMessage")[0].to, "42");

  const Status off = c.Disable(ctx);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.ConnectedVia, "");
  bots.telegram->WaitFor("SendMessage", "🔴 **Live Mode Disabled**\n\nReturning control to IDE.");
  bots.discord->WaitFor("Stop");
  // Polling ends on its own task some time after Disable returns. Waiting for that here keeps the
  // Toggle below from overlapping with the first poller.
  bots.telegram->WaitUntil([&](const auto&) { return !bots.telegram->Polling(); });
  EXPECT_FALSE(c.GetStatus().Channels.at("discord").Active);

  // Toggle turns it back on and connects anew.
  EXPECT_TRUE(c.Toggle(ctx).Enabled);
  bots.telegram->WaitFor("Start", "", 1);
  // The count runs over the bot's whole life: one start from the first Enable and one from this
  // Toggle.
  EXPECT_EQ(bots.telegram->Starts(), 2);
  EXPECT_FALSE(c.Toggle(ctx).Enabled);
}

TEST(LiveModeGateway, TheEndOfTheStartContextStopsTheGateway) {
  test::TempHome home;
  test::FakeMessengers bots;
  StatusLog statuses;
  auto live = New({.DiscordToken = "d"}, nullptr, {.messengers = &bots});
  ASSERT_TRUE(live);
  Controller& c = **live;
  statuses.Attach(c);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.Start(ctx);
  c.Start(ctx);  // once only
  // Enable gets a context that never ends, so what stops the gateway below can only be the end of
  // the context given to Start.
  c.Enable(base::Context::Background());
  bots.discord->WaitFor("Start");
  // Taken before the cancel, so the status that the stop sends is counted even if it arrives
  // before the wait begins.
  const size_t before = statuses.Count();
  cancel();
  bots.discord->WaitFor("Stop");
  statuses.WaitCount(before + 1);
  // Losing the gateway is not the same as being disabled: the enabled flag stays set while the
  // channel reads inactive.
  EXPECT_TRUE(c.IsEnabled());  // left as it was
  EXPECT_FALSE(c.GetStatus().Channels.at("discord").Active);
}

TEST(LiveModeGateway, WithoutBotsNothingStarts) {
  test::TempHome home;
  auto live = New({}, nullptr);
  ASSERT_TRUE(live);
  (*live)->Start(base::Context::Background());
  // Enabling is not refused for want of a bot; the status just names no messenger as the
  // connection.
  const Status s = (*live)->Enable(base::Context::Background());
  EXPECT_EQ(s.ConnectedVia, "offline (demo)");
  EXPECT_FALSE(s.Channels.at("telegram").Configured);
}

// With answer_while_disabled the Telegram bot polls from Start on, so a text sent
// while live mode is off gets the disabled text; enabling starts no second poller.
TEST(LiveModeGateway, AnsweringWhileDisabledPollsFromTheStart) {
  test::TempHome home;
  test::FakeMessengers bots;
  auto live = New({.TelegramToken = "t"}, nullptr, {.messengers = &bots, .answer_while_disabled = true});
  ASSERT_TRUE(live) << live.error().message();
  (*live)->Start(base::Context::Background());
  bots.telegram->WaitFor("Start");
  // Polling alone does not make the channel active. It also takes live mode to be enabled, so the
  // same running poller reads inactive here and active after Enable.
  EXPECT_FALSE((*live)->GetStatus().Channels.at("telegram").Active);
  (*live)->Enable(base::Context::Background());
  EXPECT_TRUE((*live)->GetStatus().Channels.at("telegram").Active);
  (*live)->Disable(base::Context::Background());
  EXPECT_EQ(bots.telegram->Starts(), 1);
  // Disable leaves this poller running, unlike the default mode, where it ends the polling.
  EXPECT_TRUE(bots.telegram->Polling());
}

// The Telegram channel is active only while this program polls: a bot another program
// holds or another poller took over reads inactive with the reason, and a take-over is
// told once in the configured chat.
TEST(LiveModeStatus, TheTelegramChannelSaysWhenAnotherProgramHoldsTheBot) {
  test::TempHome home;
  test::FakeMessengers bots;
  StatusLog statuses;
  auto live = New({.TelegramToken = "t", .TelegramChatID = 42}, nullptr, {.messengers = &bots});
  ASSERT_TRUE(live);
  statuses.Attach(**live);
  (*live)->Enable(base::Context::Background());
  EXPECT_TRUE((*live)->GetStatus().Channels.at("telegram").Active);
  // Every later wait counts from here: one status for the bot being held elsewhere, two for the
  // conflicts and one for the return, so before + 1 to before + 4.
  const size_t before = statuses.Count();

  bots.telegram->SetOwner("another_window", "held elsewhere");
  const Status held = statuses.WaitCount(before + 1);
  EXPECT_FALSE(held.Channels.at("telegram").Active);
  EXPECT_EQ(held.Channels.at("telegram").Owner, "another_window");
  EXPECT_EQ(held.Channels.at("telegram").Error, "held elsewhere");
  // The connection text goes by active channels, not configured ones. With its only bot held
  // elsewhere, an enabled live mode reads like one without bots.
  EXPECT_EQ(held.ConnectedVia, "offline (demo)");

  // Both conflict reports must produce a status, but only the first may produce a chat message.
  for (int i = 0; i < 2; ++i) {
    bots.telegram->SetOwner("conflict", "taken over");
    EXPECT_EQ(statuses.WaitCount(before + 2 + static_cast<size_t>(i)).Channels.at("telegram").Owner, "conflict");
  }
  // Sending is not tied to the status reports, so both expected messages are awaited before they
  // are counted at the end.
  bots.telegram->WaitFor("SendMessage", "This Quorvane no longer answers here");
  bots.telegram->WaitFor("SendMessage", "Live Mode Enabled");
  bots.telegram->SetOwner("this_window", "");
  EXPECT_TRUE(statuses.WaitCount(before + 4).Channels.at("telegram").Active);
  // Two messages in total also means that "another_window" told the chat nothing: only a conflict
  // does.
  EXPECT_EQ(bots.telegram->Texts("SendMessage").size(), 2u) << "the announcement, and the take-over once";
}

// The texts of one chat enter the road in the order their tickets were taken; another
// chat's go on meanwhile, and a ticket dropped before its turn holds nobody up.
TEST(LiveModeIntake, TicketsOfOneChatGoInTheOrderTaken) {
  detail::IntakeOrder order;
  std::vector<detail::IntakeOrder::Ticket> chat;
  // All five tickets are taken up front on one thread, which fixes their order before any task
  // runs.
  for (int i = 0; i < 5; ++i) chat.push_back(order.Take("telegram:chat:1"));
  auto other = order.Take("telegram:chat:2");
  EXPECT_TRUE(other.Wait(base::Context::Background()));  // not held by chat 1

  std::mutex mu;
  std::vector<int> entered;
  {
    base::TaskGroup tasks("intake");
    // Spawned backwards as 4, 3, 1, so an order that followed the spawning instead of the tickets
    // would show up as a wrong result. Ticket 2 stays in the vector to be dropped below.
    for (int i = 4; i >= 1; --i) {
      if (i == 2) continue;
      // The ticket moves into the task, which then owns it; the lambda is mutable because waiting
      // and releasing act on its own copy.
      tasks.Spawn("text", [&, i, t = std::move(chat[i])](const base::Context& ctx) mutable {
        ASSERT_TRUE(t.Wait(ctx));
        {
          std::lock_guard lock(mu);
          entered.push_back(i);
        }
        // Released only after the entry is recorded. The other way round, the next task could
        // record itself first and the list would no longer show the true order.
        t.Release();
      });
    }
    // Assigning an empty ticket gives up the one held here, while 0 is still unreleased and 1 is
    // still in line. Ticket 3 must therefore get its turn from 1 without waiting for 2.
    chat[2] = {};  // dropped before its turn
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(entered.empty());  // all wait for the first
    }
    chat[0].Release();
    // After the join no task can still append, so the list is read below without the lock.
    tasks.Join();
  }
  EXPECT_EQ(entered, (std::vector<int>{1, 3, 4}));
  // A later ticket of the chat goes at once.
  auto later = order.Take("telegram:chat:1");
  // The time limit turns a ticket that is never called into a failed check instead of a test that
  // hangs.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(later.Wait(ctx));
}

TEST(LiveModeSetters, OnlyTheTwoFlagsBroadcast) {
  test::TempHome home;
  StatusLog statuses;
  auto live = New({}, nullptr);
  ASSERT_TRUE(live);
  statuses.Attach(**live);
  (*live)->SetAllowRemoteSessionStart(true);
  // Checked without waiting, so the setter has to report before it returns. That is also why the
  // list can be read without its lock here.
  EXPECT_EQ(statuses.Count(), 1u);
  EXPECT_TRUE(statuses.seen.back().AllowRemoteSessionStart);
  (*live)->SetDaemon(true);
  EXPECT_EQ(statuses.Count(), 2u);
  EXPECT_TRUE(statuses.seen.back().IsDaemon);
  (*live)->SetChatID(9);
  (*live)->SetMainSessionID("s1");
  EXPECT_EQ(statuses.Count(), 2u);
  EXPECT_EQ((*live)->MainSessionID(), "s1");
}

TEST(LiveModeTexts, ChatUpdatesAreThrottledToOneStreamingUpdateEvery50ms) {
  // The time is handed in, so the window is tested without sleeping. The limit itself passes: 111
  // - 61 = 50 ms is enough, while 60 - 15 = 45 ms is not.
  detail::UpdateThrottle t;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_TRUE(t.Pass(true, false, t0));
  EXPECT_FALSE(t.Pass(true, false, t0 + 10ms));  // streaming, too soon
  EXPECT_TRUE(t.Pass(false, false, t0 + 15ms));  // not streaming: passes, restarts the window
  EXPECT_FALSE(t.Pass(true, false, t0 + 60ms));  // 45 ms after the last that passed
  EXPECT_TRUE(t.Pass(true, true, t0 + 61ms));    // reasoning always passes
  EXPECT_TRUE(t.Pass(true, false, t0 + 111ms));  // 50 ms after the last
}

TEST(LiveModeTexts, CutsEndOnAWholeCharacter) {
  EXPECT_EQ(detail::CutBytes(std::string(50, 'a'), 50), std::string(50, 'a'));
  // The limit covers the kept text only; the dots come on top, so 51 letters become 50 plus 3, or
  // 53 bytes. Text of exactly 50 bytes stays as it is.
  EXPECT_EQ(detail::CutBytes(std::string(51, 'a'), 50), std::string(50, 'a') + "...");
  // "é" is two bytes: 49 letters and an "é" straddle byte 50.
  EXPECT_EQ(detail::CutBytes(std::string(49, 'a') + "é", 50), std::string(49, 'a') + "...");
}

TEST(LiveModeTexts, QueueListingShowsFiveAndCountsTheRest) {
  std::vector<protocol::QueuedMessage> q;
  for (int i = 1; i <= 7; ++i) {
    q.push_back({.ID = std::to_string(i),
                 .Text = "  task " + std::to_string(i) + "  ",
                 .Delivery = i == 1 ? "steer" : "queue"});
  }
  // One over the limit of 120. Here the dots count towards it: 117 letters plus 3 dots make 120,
  // unlike the cut above, which adds them on top.
  q[1].Text = std::string(121, 'x');
  // Seven entries show five and leave 7 - 5 = 2 for the last line. The spaces around each text are
  // trimmed.
  EXPECT_EQ(detail::QueueListing(q),
            "📥 **Queued commands:**\n\n"
            "1. `steer` — task 1\n"
            "2. `queue` — " +
                std::string(117, 'x') +
                "...\n"
                "3. `queue` — task 3\n"
                "4. `queue` — task 4\n"
                "5. `queue` — task 5\n"
                "…and 2 more");
  EXPECT_EQ(detail::QueueListing({}), "📭 **Queue is empty.**");
  // Exactly 120 characters still pass uncut.
  EXPECT_EQ(detail::RunningQueuedText(std::string(120, 'y')),
            "▶️ **Running queued command:** " + std::string(120, 'y'));
}

TEST(LiveModeTexts, ProgressDraftShowsTheLastFiveSteps) {
  protocol::TaskProgress p{.TaskName = "t", .Status = "Working", .Summary = "reading files"};
  // Without steps the whole progress section is left out, heading included. The title comes from
  // the status, not from the task name.
  EXPECT_EQ(detail::ProgressDraftText(p), "🤖 **Working**\n\n_reading files_");
  // Of eight steps the first three drop out, leaving 4 to 8 in their original order, with the
  // current-process mark after the last.
  for (int i = 1; i <= 8; ++i) p.Steps.push_back("step " + std::to_string(i));
  EXPECT_EQ(detail::ProgressDraftText(p),
            "🤖 **Working**\n\n_reading files_\n\n**Progress:**\n"
            "• step 4\n• step 5\n• step 6\n• step 7\n• step 8\n"
            "   └─ ⚡️ _current process_\n");
}

TEST(LiveModeTexts, RecentContextCoversTheLastSixVisibleMessages) {
  std::vector<protocol::Message> m = {
      {.Role = "user", .Content = "one"},
      {.Role = "assistant", .Content = "two"},
      {.Role = "user", .Content = "three"},
      {.Role = "system", .Content = "hidden"},
      {.Role = "assistant", .Content = "   "},
      {.Role = "tool", .Content = "result"},
      {.Role = "user", .Content = std::string(201, 'q')},
      {.Role = "assistant", .Content = "eight"},
  };
  // The window is taken before the filter: the last six of all eight messages run from "three" to
  // "eight", and only then do the system, blank and tool messages fall out, leaving three.
  // Filtering first would leave five visible messages and bring back "one" and "two".
  EXPECT_EQ(detail::RecentContext(m),
            "📜 **Recent Context:**\n\n"
            "👤 **User**: three\n\n"
            "👤 **User**: " +
                std::string(200, 'q') +
                "...\n\n"
                "🤖 **Assistant**: eight\n\n");
}

TEST(LiveModeTexts, ApprovalIdsAndVerdicts) {
  EXPECT_EQ(detail::ApprovalID(0), "RA-0");
  EXPECT_EQ(detail::ApprovalID(35), "RA-Z");
  // The id is the number in base 36 with digits 0-9 and A-Z: 9·36^4 + 35·36^3 + 21·36^2 + 13·36 +
  // 26 = 16777214, which gives 9, Z, L, D, Q.
  EXPECT_EQ(detail::ApprovalID(16777214), "RA-9ZLDQ");
  // Numbers wrap at 16777215, so two that lie that far apart get the same id. An id alone is
  // therefore not unique over an unlimited run.
  EXPECT_EQ(detail::ApprovalID(16777215 + 36), detail::ApprovalID(36));  // a shared id
  EXPECT_EQ(detail::ApprovalVerdict("yes", "Telegram"), "✅ Approved via Telegram");
  EXPECT_EQ(detail::ApprovalVerdict("no", "Discord"), "❌ Rejected via Discord");
  EXPECT_EQ(detail::ApprovalVerdict("always allow", "Discord"), "🛡️ Always Allow enabled via Discord");
  // An answer outside the known three is echoed as it came, without naming the messenger.
  EXPECT_EQ(detail::ApprovalVerdict("maybe", "Telegram"), "Received: maybe");
}

TEST(LiveModeRecords, ConfigFromSettingsAndItsJson) {
  config::LiveModeSettings s;
  // Set here but absent from the expected JSON: the enabled switch is not part of the controller's
  // config record.
  s.enabled = true;
  s.telegram_token = "t";
  s.telegram_chat_id = -5;
  s.allowed_user_ids = std::vector<int64_t>{1};
  s.discord_token = "d";
  s.allow_remote_session_start = true;
  const Config c = ConfigFromSettings(s);
  // Settings that were not given are left out of the JSON altogether, not written as empty values.
  // The activity record below does the same with its unset fields.
  EXPECT_EQ(
      base::json::Dump(ToJson(c)),
      R"({"telegram_token":"t","telegram_chat_id":-5,"allowed_user_ids":[1],"discord_token":"d","allow_remote_session_start":true})");
  EXPECT_EQ(base::json::Dump(ToJson(HalvoActivity{.Stage = "receiving", .Source = "telegram"})),
            R"({"stage":"receiving","source":"telegram"})");
}

}  // namespace
}  // namespace quorvane::livemode
