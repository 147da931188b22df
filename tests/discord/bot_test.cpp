// The Discord bot against the Discord mock: gateway modes, intents, the lock between
// processes, the application command, stopping and fatal closes; targets, bindings and
// threads; buttons, pickers and approval questions; the intake of messages, text
// commands, the application command and button presses.
#include "discord/bot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "halvo/halvo.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "state/state.hpp"
#include "support/discord_mock.hpp"
#include "support/fixtures.hpp"

namespace quorvane::state {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of MessengerTarget and not in the test's unnamed one. Without it a failed comparison of two
// targets would print raw bytes. ChatID is not printed, so targets that differ only there look
// alike in the output.
void PrintTo(const MessengerTarget& t, std::ostream* os) {
  *os << "{" << t.Platform << " guild=" << t.GuildID << " channel=" << t.ChannelID << " thread=" << t.ThreadID
      << " user=" << t.UserID << "}";
}
}  // namespace quorvane::state

namespace quorvane::discord {
namespace {

namespace fs = std::filesystem;
using base::Json;
using livemode::DiscordUserResponse;
using state::MessengerTarget;
using test::DiscordMock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Polls on the calling thread, up to 3000 times with 10 ms between tries, so it gives up after
// about 30 seconds. It returns at the first success, so the long limit costs time only when a test
// fails.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the last sleep, so that a change during those final 10 ms still counts.
  return pred();
}

// Each test gets its own temporary home, mock server and task group. A test either starts the bot
// and lets the mock drive it over the gateway, or calls the On... handlers directly and then looks
// at the bot's queues and at the requests the mock recorded. Log capture begins before any bot
// exists, so text logged while one is being built can be checked too.
class DiscordBot : public ::testing::Test {
 protected:
  void SetUp() override { base::log::UseCapture(); }
  // Cancel comes before Join: if an assertion ended the test early, a task may still be waiting in
  // AskUser, and Join alone would wait with it. Capture ends last, so whatever those tasks log
  // while ending stays out of stderr.
  void TearDown() override {
    tasks_.Cancel();
    tasks_.Join();
    base::log::UseStderr();
  }

  // Builds a bot without starting its gateway. Defaults replace only empty values: a token of
  // three blanks or a user list of one blank string is not empty and reaches the bot unchanged,
  // which some tests depend on. A failure is recorded without ending the test and nullptr comes
  // back, so callers assert on the result before using it.
  std::shared_ptr<Bot> NewBot(livemode::DiscordBotConfig config = {}, std::shared_ptr<state::Manager> store = nullptr) {
    if (config.Token.empty()) config.Token = std::string(test::kDiscordToken);
    if (config.AllowedUserIDs.empty()) config.AllowedUserIDs = {"42"};
    // The session talks to the mock, with a 50 ms first backoff so that tests of lost connections
    // don't wait long. The temporary home keeps lock files out of the real user's home.
    auto bot = Bot::NewWithConfig(
        std::move(store), config,
        {.session = {.api_url = dc_.api_url(), .open_timeout = 10s, .first_backoff = 50ms}, .home = home_.path()});
    EXPECT_TRUE(bot) << bot.error().message();
    return bot ? *bot : nullptr;
  }
  // A bot whose gateway is open (READY seen).
  std::shared_ptr<Bot> Running(livemode::DiscordBotConfig config = {},
                               std::shared_ptr<state::Manager> store = nullptr) {
    auto bot = NewBot(std::move(config), std::move(store));
    if (!bot) return nullptr;
    // A fresh context is enough, since it limits the opening and not the life of the gateway. If
    // Start fails, the failure is recorded and the bot is still returned, so the checks after this
    // call may fail as well.
    auto st = bot->Start(base::Context());
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(bot->GatewayOwner(), "this_window");
    return bot;
  }
  std::shared_ptr<state::Manager> Store() {
    auto s = state::NewManager({.dir = home_.ProductDir()});
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // The path is worked out from the same home and token that NewBot uses, so a test can take or
  // probe the very lock the bot needs.
  fs::path LockPath() const { return detail::LockPath(home_.path(), test::kDiscordToken); }
  // Bodies of the messages posted to one channel, in the order the mock lists them. Tests read the
  // newest with back(), which needs at least one post, so they first assert that the send
  // succeeded.
  std::vector<Json> Posted(const std::string& channel) {
    std::vector<Json> out;
    for (const auto& r : dc_.Requests("POST", "/channels/" + channel + "/messages"))
      out.push_back(DiscordMock::Body(r));
    return out;
  }
  // The answer types the bot gave an interaction.
  std::vector<int64_t> Answers(const Json& interaction) {
    std::vector<int64_t> out;
    // Both the id and the token of the interaction are in the callback path, so answers to other
    // interactions are not counted.
    const std::string path = "/interactions/" + interaction["id"].get<std::string>() + "/" +
                             interaction["token"].get<std::string>() + "/callback";
    // A body without a type is reported as 0. The types expected in these tests are 4, a reply
    // that carries a message, and 6, the bare acknowledgement of a button press.
    for (const auto& r : dc_.Requests("POST", path)) out.push_back(DiscordMock::Body(r).value("type", int64_t{0}));
    return out;
  }

  // Members are destroyed in reverse order: the task group first, then the mock, and the home
  // directory last, so the directory outlives whatever may still use files in it.
  test::TempHome home_;
  DiscordMock dc_;
  base::TaskGroup tasks_{"discord-bot-test"};
};

TEST(DiscordNames, TokenIdsSnowflakesMentionsAndThreadNames) {
  // The id is the first 16 hex digits of the token's SHA-256, here the well-known digest of "abc".
  // It names the lock file without putting the token itself on disk.
  EXPECT_EQ(detail::TokenID("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(detail::TokenID(" abc"), detail::TokenID("abc"));  // as configured, not trimmed
  EXPECT_EQ(detail::LockPath("/h", "abc"), fs::path("/h/.quorvane/discord-bot-ba7816bf8f01cfea.lock"));
  // A snowflake holds milliseconds since the start of 2015 above its low 22 bits:
  // 175928847299117063 >> 22 is 41944705796, plus 1420070400000 gives 1462015105796 ms, cut to
  // 1462015105 seconds.
  EXPECT_EQ(detail::SnowflakeTimestamp("175928847299117063"), 1462015105);  // Discord's documented example
  // Ids that can't be read give the current time: an empty one, one with a trailing letter and one
  // too large for 64 bits. The time is taken before the calls, hence "at least". Reading just the
  // leading 12 of "12a" would give a time in 2015 and fail here.
  const int64_t now = base::UnixSeconds();
  for (std::string_view bad : {"", "12a", "99999999999999999999999"}) EXPECT_GE(detail::SnowflakeTimestamp(bad), now);
  // Both mention forms are removed and the ends trimmed, but the two spaces left in the middle
  // stay.
  EXPECT_EQ(detail::StripBotMention("<@900> fix <@!900> it ", "900"), "fix  it");
  EXPECT_EQ(detail::StripBotMention("<@901> hi", "900"), "<@901> hi");
  // The id is trimmed and then cut to its first 18 characters; a shorter one is used whole.
  EXPECT_EQ(detail::ThreadName("  0123456789abcdef0123456789abcdef0123  "), "quorvane-0123456789abcdef01");
  EXPECT_EQ(detail::ThreadName("abcde"), "quorvane-abcde");
}

// The mode is compared without regard to case or surrounding blanks, and an empty one means local.
// An unsupported value turns the gateway off and is quoted in the status instead of falling back
// to local. Start succeeds in every case, so callers have to read GatewayOwner and StatusError to
// learn whether a gateway runs.
TEST_F(DiscordBot, GatewayModesDecideWhereTheGatewayRuns) {
  struct Case {
    std::string mode;
    std::string owner;
    std::string status;
    bool running;
  };
  const std::vector<Case> cases = {
      {"  Cloud ", "cloud", "Discord gateway is configured for Hosted Quorvane", false},
      {"disabled", "disabled", "Discord gateway is disabled by QUORVANE_DISCORD_GATEWAY_MODE", false},
      {"off", "disabled", "Discord gateway disabled: unsupported QUORVANE_DISCORD_GATEWAY_MODE=\"off\"", false},
      {"LOCAL", "this_window", "", true},
      {"", "this_window", "", true},
  };
  for (const auto& c : cases) {
    // The variable is set before the bot is built and stays set through Start, so the case holds
    // whichever of the two reads it.
    platform::env::ScopedEnv mode(kGatewayModeVariable, c.mode);
    auto bot = NewBot();
    ASSERT_TRUE(bot);
    EXPECT_TRUE(bot->Start(base::Context())) << c.mode;
    EXPECT_EQ(bot->GatewayOwner(), c.owner) << c.mode;
    EXPECT_EQ(bot->StatusError(), c.status) << c.mode;
    EXPECT_EQ(bot->IsRunning(), c.running) << c.mode;
    // Stop also succeeds on a bot that never opened a gateway, and it clears the owner in either
    // case.
    EXPECT_TRUE(bot->Stop());
    EXPECT_EQ(bot->GatewayOwner(), "");
  }
}

TEST_F(DiscordBot, IdentifiesWithItsIntentsAndRegistersTheCommandOnEveryReady) {
  for (bool text_mode : {false, true}) {
    // A mock for each mode, so that frame and request counts start from zero.
    DiscordMock dc;
    auto bot = Bot::NewWithConfig(nullptr, {.Token = std::string(test::kDiscordToken), .TextMode = text_mode},
                                  {.session = {.api_url = dc.api_url()}, .home = home_.path()});
    ASSERT_TRUE(bot);
    ASSERT_TRUE((*bot)->Start(base::Context()));
    // 4608 is 512 + 4096, the intents for guild messages and direct messages. Text mode adds
    // 32768, message content, which makes 37376. Without text mode the bot doesn't ask for that
    // privileged intent.
    EXPECT_EQ(dc.WaitFrame(2).payload["d"]["intents"], text_mode ? 37376 : 4608);
    // No application configured: the bot user's id; all guilds.
    const Json command = DiscordMock::Body(dc.WaitRequest("POST", "/applications/900/commands"));
    EXPECT_EQ(command["name"], "quorvane");
    EXPECT_EQ(command["description"], "Control Quorvane Halvo");
    std::vector<std::string> subs;
    for (const auto& o : command["options"]) subs.push_back(o["name"]);
    // The order is checked as well as the names, and the next check relies on it: index 7 is
    // "run".
    EXPECT_THAT(subs, ElementsAre("status", "sessions", "queue", "new", "cancel", "link", "switch", "run", "steer"));
    EXPECT_EQ(command["options"][7]["options"][0],
              Json::parse(R"({"type":3,"name":"message","description":"Instruction for Quorvane","required":true})"));
    // A new session after a lost one registers it again.
    dc.SendOp(9, false);
    // The last argument is a zero-based index, so 1 waits for the second registration. Opcode 9
    // with false tells the client that its session can't be resumed, which forces a new identify
    // and a new READY.
    dc.WaitRequest("POST", "/applications/900/commands", {}, 1);
    ASSERT_TRUE((*bot)->Stop());
  }
  {  // A configured application and guild.
    DiscordMock dc;
    auto bot = Bot::NewWithConfig(nullptr,
                                  {.Token = std::string(test::kDiscordToken), .ApplicationID = "app7", .GuildID = "g1"},
                                  {.session = {.api_url = dc.api_url()}, .home = home_.path()});
    ASSERT_TRUE(bot);
    ASSERT_TRUE((*bot)->Start(base::Context()));
    // With a guild configured, the command is registered for that guild alone, under the
    // configured application id instead of the bot user's.
    dc.WaitRequest("POST", "/applications/app7/guilds/g1/commands");
    ASSERT_TRUE((*bot)->Stop());
  }
}

TEST_F(DiscordBot, OneProcessHoldsTheGatewayOfAToken) {
  // The flock tool creates the lock file but not its directory, and no bot has started yet to make
  // it.
  ASSERT_TRUE(platform::MakeDirs(LockPath().parent_path()));
  platform::ProcessOptions o;
  // Another process holds the lock for up to 60 seconds, long enough for the checks below, and is
  // killed once they are done.
  o.args = {"flock", LockPath().string(), "sleep", "60"};
  auto holder = platform::Process::Start(base::Context(), std::move(o));
  if (!holder) GTEST_SKIP() << "flock: " << holder.error().message();
  // Waits until the other process really has the lock. A probe may win it first and then lets it
  // go at the end of the call; flock without -n waits its turn, so that does no harm.
  ASSERT_TRUE(Eventually([&] {
    auto l = platform::FileLock::TryAcquire(LockPath());
    return l && !l->held();
  }));
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // Being locked out is not an error of Start. It shows only in the owner, the status and
  // IsLockBusy, and no connection is opened.
  ASSERT_TRUE(bot->Start(base::Context()));
  EXPECT_EQ(bot->GatewayOwner(), "another_window");
  EXPECT_EQ(bot->StatusError(), "Discord bot is already running in another Quorvane window");
  EXPECT_TRUE(bot->IsLockBusy());
  EXPECT_FALSE(bot->IsRunning());
  EXPECT_EQ(dc_.Connections(), 0);
  ASSERT_TRUE(bot->Stop());
  EXPECT_EQ(bot->GatewayOwner(), "");
  EXPECT_FALSE(bot->IsLockBusy());

  (*holder)->Kill();
  (void)(*holder)->Wait();
  {  // Start's context bounds the opening only.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ASSERT_TRUE(bot->Start(ctx));
    // Canceled straight after Start, so that the checks below would fail if the gateway or its
    // handlers still depended on this context.
    cancel();
  }
  EXPECT_EQ(bot->GatewayOwner(), "this_window");
  dc_.SendOp(9, false);  // a new session, a new READY: its handler still runs
  dc_.WaitRequest("POST", "/applications/900/commands", {}, 1);
  EXPECT_TRUE(bot->IsRunning());
  // Registering the command under the canceled context would have failed and logged this text.
  EXPECT_THAT(base::log::Captured(), ::testing::Not(HasSubstr("Failed to register")));
  // A second Start while running takes nothing more.
  ASSERT_TRUE(bot->Start(base::Context()));
  // One connection from Start and one after the invalid session; a third would mean that the
  // repeated Start had opened its own.
  EXPECT_EQ(dc_.Connections(), 2);

  // A bot of another home on this machine (a lock file of its own) opens no second
  // gateway while this one holds the token, and takes it over once this one stops.
  test::TempDir other_home("qv-dc-other-home");
  // The lock path includes the home, so the two bots have different lock files and that lock alone
  // would let both run. The token is the same, and the second bot must still see that it is in
  // use.
  auto second = Bot::NewWithConfig(nullptr, {.Token = std::string(test::kDiscordToken), .AllowedUserIDs = {"42"}},
                                   {.session = {.api_url = dc_.api_url()}, .home = other_home.path()});
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Start(base::Context()));
  EXPECT_EQ((*second)->GatewayOwner(), "another_window");
  EXPECT_EQ(dc_.Connections(), 2);

  // Stop closes normally and lets the lock go.
  ASSERT_TRUE(bot->Stop());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(dc_.WaitClientClose(2), 1000);
  // This lock stays held until the test ends. The second bot can start all the same, because its
  // lock file lies in the other home.
  auto free = platform::FileLock::TryAcquire(LockPath());
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->held());
  ASSERT_TRUE((*second)->Start(base::Context()));
  EXPECT_EQ((*second)->GatewayOwner(), "this_window");
  ASSERT_TRUE((*second)->Stop());
}

TEST_F(DiscordBot, FailuresOfTheGatewayBecomeItsStatus) {
  {  // A token of blanks takes no lock and goes to the gateway, which refuses it.
    // NewBot replaces only an empty token, so the blanks reach the bot. This case has to come
    // first: the later ones start with a real token and create the product directory for their
    // lock, and the check that it doesn't exist would then fail.
    auto bot = NewBot({.Token = "   "});
    ASSERT_TRUE(bot);
    auto st = bot->Start(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(bot->GatewayOwner(), "error");
    EXPECT_THAT(bot->StatusError(), HasSubstr("Discord bot start error: discord GET /gateway/bot: 401"));
    EXPECT_FALSE(fs::exists(home_.ProductDir()));
  }
  {  // A fatal close while running stops it, with the reason, and frees the lock.
    auto bot = Running();
    ASSERT_TRUE(bot);
    dc_.Close(4004, "Authentication failed.");
    // The close arrives on the gateway's side, not on this thread, so the state is polled. Code
    // 4004 is one after which Discord clients must not reconnect.
    ASSERT_TRUE(Eventually([&] { return !bot->IsRunning(); }));
    EXPECT_EQ(bot->GatewayOwner(), "error");
    EXPECT_EQ(bot->StatusError(), "discord gateway: closed 4004 Authentication failed.");
    // The lock taken here is let go at the end of the block, which the next bot needs, as it uses
    // the same home and token.
    auto free = platform::FileLock::TryAcquire(LockPath());
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->held());
  }
  {  // A dropped connection is resumed; the bot stays up.
    DiscordMock dc;
    auto bot = Bot::NewWithConfig(nullptr, {.Token = std::string(test::kDiscordToken)},
                                  {.session = {.api_url = dc.api_url(), .first_backoff = 50ms}, .home = home_.path()});
    ASSERT_TRUE(bot);
    ASSERT_TRUE((*bot)->Start(base::Context()));
    dc.Drop();
    // The session id is in the payload only when a session is resumed; a new identify would not
    // carry one.
    EXPECT_EQ(dc.WaitFrame(6).payload["d"]["session_id"], "session-1");
    EXPECT_TRUE((*bot)->IsRunning());
    ASSERT_TRUE((*bot)->Stop());
  }
  // Read at the end so that it covers the refused start, the fatal close and the reconnect. None
  // of them may write the token to the log.
  const std::string log = base::log::Captured();
  EXPECT_EQ(log.find(test::kDiscordToken), std::string::npos);
}

TEST_F(DiscordBot, TargetsResolveThreadsAndBindingsFallBack) {
  // Types 11 and 12 are public and private threads, and 0 is a text channel. T2 has no parent on
  // purpose.
  dc_.AddChannel({{"id", "T"}, {"type", 11}, {"parent_id", "P"}, {"guild_id", "G"}});
  dc_.AddChannel({{"id", "T2"}, {"type", 12}, {"guild_id", "G"}});
  dc_.AddChannel({{"id", "P"}, {"type", 0}, {"guild_id", "G"}});
  auto store = Store();
  ASSERT_TRUE(store);
  // Both bindings are written before a bot reads the store: one in the older form of channel and
  // session alone, the other for a different platform with a numeric chat.
  ASSERT_TRUE(store->SetDiscordActiveSession("111", "s-legacy"));
  ASSERT_TRUE(store->SetSessionBinding({.Platform = "telegram", .ChatID = 5}, "s-telegram", "legacy"));
  auto bot = Running({}, store);
  ASSERT_TRUE(bot);
  const base::Context ctx;

  EXPECT_EQ(bot->TargetFromChannel(ctx, "G", "T", "u"),
            (MessengerTarget{.Platform = "discord", .GuildID = "G", .ChannelID = "P", .ThreadID = "T", .UserID = "u"}));
  // Without a parent the thread's own id serves as the channel too, so the target never has an
  // empty channel.
  EXPECT_EQ(
      bot->TargetFromChannel(ctx, "G", "T2", "u"),
      (MessengerTarget{.Platform = "discord", .GuildID = "G", .ChannelID = "T2", .ThreadID = "T2", .UserID = "u"}));
  // Counted after the two thread lookups, so that any further GET must come from the direct
  // message.
  const size_t fetched = dc_.Requests("GET").size();
  EXPECT_EQ(bot->TargetFromChannel(ctx, "", "D", "u"),
            (MessengerTarget{.Platform = "discord", .ChannelID = "D", .UserID = "u"}));
  EXPECT_EQ(dc_.Requests("GET").size(), fetched);  // a direct message is not looked up
  // A failed lookup is not an error: the channel is treated as an ordinary one, without a thread.
  EXPECT_EQ(bot->TargetFromChannel(ctx, "G", "missing", "u").ThreadID, "");

  // A thread without its own binding uses its channel's.
  bot->SetActiveSessionForTarget({.GuildID = "G", .ChannelID = "P"}, "s-parent");
  EXPECT_EQ(bot->GetActiveSessionForTarget({.Platform = "discord", .GuildID = "G", .ChannelID = "P", .ThreadID = "T"}),
            "s-parent");
  // The platform is left out here, yet the store finds the binding under "discord" below, so it is
  // filled in on the way.
  bot->SetActiveSessionForTarget({.GuildID = "G", .ChannelID = "T2", .ThreadID = "T2"}, "s-orphan");
  // This target carries a user id and the bound one has none; the binding is found all the same,
  // so everyone in a thread shares its session.
  EXPECT_EQ(bot->GetActiveSessionForTarget(bot->TargetFromChannel(ctx, "G", "T2", "u")), "s-orphan");
  EXPECT_EQ(store->GetSessionForTarget({.Platform = "discord", .GuildID = "G", .ChannelID = "T2", .ThreadID = "T2"}),
            "s-orphan");
  // Restored from the store: the legacy channel pair, for the channel alone and in any
  // guild; a Telegram binding is not a Discord one.
  auto fresh = NewBot({}, store);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetActiveSession("111"), "s-legacy");
  EXPECT_EQ(fresh->GetActiveSessionForTarget({.Platform = "discord", .GuildID = "G9", .ChannelID = "111"}), "s-legacy");
  // The first bot bound this channel, and the second reads it from the shared store, so bindings
  // survive a restart.
  EXPECT_EQ(fresh->GetActiveSessionForTarget({.Platform = "discord", .GuildID = "G", .ChannelID = "P"}), "s-parent");
  EXPECT_EQ(fresh->GetActiveSessionForTarget({.Platform = "telegram", .ChatID = 5}), "");
}

TEST_F(DiscordBot, ANewSessionGetsAThreadWhereOneCanBeMade) {
  dc_.AddChannel({{"id", "T"}, {"type", 11}, {"parent_id", "P"}, {"guild_id", "G"}});
  auto bot = Running();
  ASSERT_TRUE(bot);
  // 36 characters, so the thread's name can hold only part of it, while the binding must keep the
  // whole id.
  const std::string long_id = "0123456789abcdef0123456789abcdef0123";
  auto made =
      bot->CreateSessionThread(base::Context(), {.Platform = "discord", .GuildID = "G", .ChannelID = "P"}, long_id);
  ASSERT_TRUE(made.Created);
  const Json asked = DiscordMock::Body(dc_.WaitRequest("POST", "/channels/P/threads"));
  EXPECT_EQ(asked["name"], "quorvane-0123456789abcdef01");
  EXPECT_EQ(asked["type"], 11);
  // Discord counts this in minutes, so the thread is archived after one day without activity.
  EXPECT_EQ(asked["auto_archive_duration"], 1440);
  EXPECT_EQ(made.Target.ThreadID, made.ChannelID);
  // Nothing here binds the thread by hand: CreateSessionThread binds the session to the new thread
  // itself.
  EXPECT_EQ(bot->GetActiveSessionForTarget(made.Target), long_id);

  struct Case {
    const char* name;
    MessengerTarget target;
    std::string session;
    std::string channel;
  };
  (void)bot->TargetFromChannel(base::Context(), "G", "T", "u");  // the thread is now known
  // In each case no thread is made and the target comes back unchanged; the channel to post in is
  // the thread if the target names one, otherwise its channel. The last case names T as a plain
  // channel, so only the lookup just above lets the bot know that it is a thread.
  const std::vector<Case> cases = {
      {"direct message", {.Platform = "discord", .ChannelID = "D", .UserID = "u"}, "s", "D"},
      {"already a thread", {.Platform = "discord", .GuildID = "G", .ChannelID = "P", .ThreadID = "T"}, "s", "T"},
      {"no session", {.Platform = "discord", .GuildID = "G", .ChannelID = "P"}, "", "P"},
      {"a channel that is itself a thread", {.Platform = "discord", .GuildID = "G", .ChannelID = "T"}, "s", "T"},
  };
  for (const auto& c : cases) {
    auto got = bot->CreateSessionThread(base::Context(), c.target, c.session);
    EXPECT_FALSE(got.Created) << c.name;
    EXPECT_EQ(got.ChannelID, c.channel) << c.name;
    EXPECT_EQ(got.Target, c.target) << c.name;
  }
  // Still the one request from the start of the test, so none of the cases tried and failed; they
  // never asked Discord.
  EXPECT_EQ(dc_.Requests("POST", "/channels/P/threads").size(), 1u);
  dc_.FailNext("POST", "/channels/P/threads",
               test::HttpResponse::Json(403, R"({"message":"Missing Access","code":50001})"));
  // When Discord refuses the thread, the session carries on in the channel itself: Created is
  // false and the channel is still usable.
  auto refused =
      bot->CreateSessionThread(base::Context(), {.Platform = "discord", .GuildID = "G", .ChannelID = "P"}, "s2");
  EXPECT_FALSE(refused.Created);
  EXPECT_EQ(refused.ChannelID, "P");
}

TEST_F(DiscordBot, ButtonsPickersAndErrorActions) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // Four rows go in and two come out. The empty row is dropped, and so is the row whose only
  // button has no text, since Discord refuses empty rows and blank labels. A button with a URL
  // becomes a link button, style 5, and has no custom_id. The gateway isn't running here: sending
  // needs only the REST API.
  ASSERT_TRUE(bot->SendMessageWithButtons(base::Context(), "c1", "pick",
                                          {{{.Text = "A", .Data = "a"}},
                                           {},
                                           {{.Text = "", .Data = "hidden"}},
                                           {{.Text = "Docs", .URL = "https://d.example"}}}));
  EXPECT_EQ(Posted("c1").back()["components"],
            Json::parse(R"([{"type":1,"components":[{"type":2,"style":1,"label":"A","custom_id":"a"}]},
                            {"type":1,"components":[{"type":2,"style":5,"label":"Docs","url":"https://d.example"}]}])"));

  // The sessions are given oldest first and shown newest first. A cost is added to the label,
  // rounded to cents, only where there is one: 1.234 becomes ($1.23), and zero shows nothing.
  ASSERT_TRUE(bot->SendSessionList(base::Context(), "c1", {{.ID = "a"}, {.ID = "b", .TotalCost = 1.234}, {.ID = "c"}}));
  Json list = Posted("c1").back();
  EXPECT_EQ(list["content"], "**Select a Quorvane session:**");
  std::vector<std::string> labels;
  for (const auto& row : list["components"]) labels.push_back(row["components"][0]["label"]);
  EXPECT_THAT(labels, ElementsAre("c", "b ($1.23)", "a", "Start new session"));
  EXPECT_EQ(list["components"][3]["components"][0]["custom_id"], "new_chat");
  // Discord takes five rows: the newest four sessions and the start row.
  std::vector<livemode::SessionView> many;
  for (int i = 1; i <= 6; ++i) many.push_back({.ID = "s" + std::to_string(i)});
  // Of s1 to s6 the picker keeps s6, s5, s4 and s3 in that order; s2 and s1 make way for the start
  // row.
  ASSERT_TRUE(bot->SendSessionList(base::Context(), "c1", many));
  list = Posted("c1").back();
  ASSERT_EQ(list["components"].size(), 5u);
  EXPECT_EQ(list["components"][0]["components"][0]["custom_id"], "session:s6");
  EXPECT_EQ(list["components"][3]["components"][0]["custom_id"], "session:s3");

  ASSERT_TRUE(bot->SendErrorActions(base::Context(), "c1", "s1", "boom"));
  Json err = Posted("c1").back();
  EXPECT_EQ(err["content"], "**Execution error**\n\n`boom`\n\nWhat should Quorvane do?");
  // The session id travels in the custom_id, so a later press says which session it is about
  // without the bot keeping a record of the message.
  EXPECT_EQ(err["components"][0]["components"][1]["custom_id"], "veto:fix:s1");
  EXPECT_EQ(err["components"][1]["components"][0]["label"], "Abort");

  ASSERT_TRUE(bot->SendCodeBlock(base::Context(), "c1", "go", "x := 1"));
  EXPECT_EQ(Posted("c1").back()["content"], "```go\nx := 1\n```");
  auto id = bot->SendMessageAndTrack(base::Context(), "c1", "working");
  ASSERT_TRUE(id);
  ASSERT_TRUE(bot->EditMessage(base::Context(), "c1", *id, "done"));
  EXPECT_EQ(DiscordMock::Body(dc_.WaitRequest("PATCH", "/channels/c1/messages/" + *id))["content"], "done");
  test::TempDir files;
  ASSERT_TRUE(bot->SendVoice(base::Context(), "c1", files.Write("note.wav", "RIFF")));
  const auto upload = dc_.Requests("POST", "/channels/c1/messages").back();
  // The content type follows from the .wav extension; the file holds just four bytes and is no
  // real recording.
  EXPECT_THAT(upload.body, HasSubstr("filename=\"note.wav\"\r\nContent-Type: audio/wav"));
  auto missing = bot->SendPhoto(base::Context(), "c1", files / "none.png", "cap");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to open photo: "));
}

TEST_F(DiscordBot, ApprovalQuestionsWaitForTheirOwnersPress) {
  // Both users are on the allow list, so when 43 is turned away below, that is due to the
  // question's owner and not to the user filter.
  auto bot = Running({.AllowedUserIDs = {"42", "43"}});
  ASSERT_TRUE(bot);
  // Called on the test's own thread: a target without a channel has to fail at once, as nobody
  // could ever press a button.
  auto no_channel = bot->AskUser(base::Context(), {.Platform = "discord", .GuildID = "G"}, "q", "", "");
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error().message(), "discord channel_id not set");

  const MessengerTarget thread{.Platform = "discord", .GuildID = "G", .ChannelID = "P", .ThreadID = "T"};
  auto press = [](std::string_view user, std::string_view data) {
    return DiscordMock::Interaction(3, "T", std::string(user), {{"custom_id", data}, {"component_type", 2}}, "G");
  };
  // The press names only channel T. The bot needs this entry to find its parent P and so arrive at
  // the same target the question waits under.
  dc_.AddChannel({{"id", "T"}, {"type", 11}, {"parent_id", "P"}, {"guild_id", "G"}});
  std::optional<base::Result<std::string>> answer;
  // AskUser blocks until there is an answer, so it runs in a task. The task writes to answer,
  // which this thread reads only after WaitFor has returned.
  auto asking = tasks_.Spawn("ask", [&](const base::Context& c) { answer = bot->AskUser(c, thread, "Allow?", "42", "User 42"); });
  const Json question = DiscordMock::Body(dc_.WaitRequest("POST", "/channels/T/messages"));
  EXPECT_EQ(question["content"], "Allow?");
  EXPECT_EQ(question["components"][0]["components"][0]["label"], "Approve");
  // The buttons carry the question's id.
  const std::string yes = question["components"][0]["components"][0].value("custom_id", "");
  ASSERT_TRUE(yes.starts_with("yes:")) << yes;
  // Drops the four characters of "yes:". The text before the colon is the answer that AskUser
  // returns, and the id after it ties a button to a single question.
  const std::string id = yes.substr(4);
  EXPECT_EQ(question["components"][1]["components"][0]["custom_id"], "always allow:" + id);
  const Json in_thread = press("42", "always allow:" + id);

  // Another allowed user's press answers nothing and goes nowhere; that user alone is
  // told whose question it is.
  const Json other = press("43", "yes:" + id);
  bot->OnInteractionCreate(base::Context(), other);
  // The handler has already returned, so a question still open here shows that the press was not
  // taken as its answer.
  EXPECT_FALSE(asking.Done());
  EXPECT_THAT(Answers(other), ElementsAre(4));
  const auto told = dc_.Requests("POST", "/interactions/" + other["id"].get<std::string>() + "/" +
                                             other["token"].get<std::string>() + "/callback");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(DiscordMock::Body(told[0])["data"]["content"], "This question is for User 42; only they can answer it.");
  // 64 is Discord's ephemeral flag, which shows the reply to the person who pressed and to nobody
  // else in the channel.
  EXPECT_EQ(DiscordMock::Body(told[0])["data"]["flags"], 64);
  bot->OnInteractionCreate(base::Context(), in_thread);
  ASSERT_TRUE(asking.WaitFor(30s));
  EXPECT_EQ(**answer, "always allow");
  EXPECT_THAT(Answers(in_thread), ElementsAre(6));
  // A press is either the answer to a question or an event for the callback queue, not both, so
  // neither of the two presses was queued.
  EXPECT_EQ(bot->Callbacks().Size(), 0u);
  // The id of the question just asked, from its Yes button.
  auto asked = [&](size_t n) {
    // The index counts every message posted to T, the replies to stale presses included: 0 is
    // "Allow?", 1 "Again?", 2 a stale reply, 3 "1?" and 4 "2?". A new post in this test shifts the
    // numbers after it.
    const Json q = DiscordMock::Body(dc_.WaitRequest("POST", "/channels/T/messages", {}, n));
    return q["components"][0]["components"][0].value("custom_id", "").substr(4);
  };

  // An ended context: its error; a later press of its buttons answers nothing and is
  // told so.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Result<std::string>> late;
  auto waiting =
      tasks_.Spawn("ask", ctx, [&](const base::Context& c) { late = bot->AskUser(c, thread, "Again?", "", ""); });
  // Waiting for the post before canceling makes sure that the question was asked and that its
  // button id is known for the late press.
  const std::string late_id = asked(1);
  cancel();
  ASSERT_TRUE(waiting.WaitFor(30s));
  EXPECT_TRUE(late->error().IsCanceled());
  bot->OnInteractionCreate(base::Context(), press("42", "yes:" + late_id));
  EXPECT_EQ(Posted("T").back()["content"], livemode::kStalePressText);
  // A stale press carries the id of a question, so it gets its reply in the channel and is not
  // queued as an ordinary callback.
  EXPECT_EQ(bot->Callbacks().Size(), 0u);

  // A newer question for the target ends the older at once; the older's buttons answer
  // nothing while the newer waits.
  std::optional<base::Result<std::string>> older, newer;
  auto a = tasks_.Spawn("a", [&](const base::Context& c) { older = bot->AskUser(c, thread, "1?", "42", "User 42"); });
  // The second question is asked only after the first has been posted; otherwise either could turn
  // out to be the older one.
  const std::string older_id = asked(3);
  auto b = tasks_.Spawn("b", [&](const base::Context& c) { newer = bot->AskUser(c, thread, "2?", "42", "User 42"); });
  // The first question ends before anyone has pressed a button of the second, so being replaced is
  // enough to end it.
  ASSERT_TRUE(a.WaitFor(30s));
  EXPECT_THAT(older->error().message(), HasSubstr("replaced"));
  const std::string newer_id = asked(4);
  bot->OnInteractionCreate(base::Context(), press("42", "yes:" + older_id));
  EXPECT_EQ(Posted("T").back()["content"], livemode::kStalePressText);
  EXPECT_FALSE(b.Done());
  bot->OnInteractionCreate(base::Context(), press("42", "no:" + newer_id));
  ASSERT_TRUE(b.WaitFor(30s));
  EXPECT_EQ(**newer, "no");
}

// An 11,000-character answer goes as messages within Discord's 2,000, in order, none
// refused, a code block closed and opened again across them; an edit edits the first.
TEST_F(DiscordBot, LongMessagesGoInPartsWithinTheLimit) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  std::string text = "Intro with **bold** and my_var.\n```py\n";
  // Lines of 43 to 47 characters, about 11,060 in all, so every break between messages falls
  // inside the code block.
  for (int i = 0; i < 240; ++i) text += fmt::format("value_{} = {}  # a comment to make it longer\n", i, i);
  text += "```\nThe end.";
  ASSERT_GT(text.size(), 11000u);
  ASSERT_TRUE(bot->SendMessage(base::Context(), "c1", text));
  const auto posted = Posted("c1");
  // 11,000 characters at no more than 2,000 each need at least six messages.
  ASSERT_GE(posted.size(), 6u);
  std::string joined;
  for (size_t i = 0; i < posted.size(); ++i) {
    const std::string content = posted[i]["content"];
    // Counted in characters and not in bytes, as Discord's limit is.
    EXPECT_LE(base::RuneCount(content), 2000u);
    // Each part but the last must close the code block itself, or the rest of that message would
    // be shown with an open fence.
    if (i + 1 < posted.size()) { EXPECT_TRUE(content.ends_with("\n```")) << content.substr(content.size() - 20); }
    joined += content + "\n";
  }
  EXPECT_TRUE(joined.starts_with("Intro with **bold** and my_var.\n```py\nvalue_0 = 0"));
  EXPECT_NE(joined.find("value_239 = 239"), std::string::npos);
  EXPECT_TRUE(posted.back()["content"].get<std::string>().ends_with("```\nThe end."));
  // The block is opened again with its language, so that highlighting carries on in the following
  // parts.
  EXPECT_TRUE(posted[1]["content"].get<std::string>().starts_with("```py\n"));

  auto id = bot->SendMessageAndTrack(base::Context(), "c2", "working");
  ASSERT_TRUE(id);
  ASSERT_TRUE(bot->EditMessage(base::Context(), "c2", *id, text));
  EXPECT_LE(base::RuneCount(DiscordMock::Body(dc_.WaitRequest("PATCH", "/channels/c2/messages/" + *id))["content"]
                                .get<std::string>()),
            2000u);
  // The first part replaces "working" through the PATCH, and the remaining n - 1 are posted.
  // Together with the first post that makes n again, the same number as for the plain send.
  EXPECT_EQ(Posted("c2").size(), posted.size());  // "working", then the other parts
}

TEST_F(DiscordBot, MessagesPassTheFiltersAndTheMentionRule) {
  dc_.AddChannel({{"id", "T"}, {"type", 11}, {"parent_id", "P"}, {"guild_id", "G"}});
  // The gateway has to be open here: the bot learns its own user id, 900, from READY and needs it
  // to recognize a mention.
  auto bot = Running({.AllowedUserIDs = {"42"}, .RequireMention = true, .TextMode = true});
  ASSERT_TRUE(bot);
  // The handler puts an accepted message in the queue before it returns, so an empty queue right
  // after the call means that the message was dropped.
  auto say = [&](const Json& m) -> std::optional<DiscordUserResponse> {
    bot->OnMessageCreate(base::Context(), m);
    return bot->Responses().TryPop();
  };
  Json mentioned = DiscordMock::Message("P", "42", "<@900> fix it", "G", "175928847299117063");
  mentioned["mentions"] = Json::array({{{"id", "900"}}});
  auto got = say(mentioned);
  ASSERT_TRUE(got);
  // The mention is cut from the text, and the timestamp is worked out from the message id, not
  // from the clock.
  EXPECT_EQ(*got, (DiscordUserResponse{.ChannelID = "P",
                                       .GuildID = "G",
                                       .UserID = "42",
                                       .Username = "User 42",
                                       .Text = "fix it",
                                       .MessageID = "175928847299117063",
                                       .Timestamp = 1462015105}));
  mentioned["content"] = "<@!900>   ";
  EXPECT_FALSE(say(mentioned)) << "only the mention";
  EXPECT_FALSE(say(DiscordMock::Message("P", "42", "no mention", "G")));
  // In a thread bound to a session no mention is needed; the session comes along.
  bot->SetActiveSessionForTarget({.GuildID = "G", .ChannelID = "P", .ThreadID = "T"}, "s-thread");
  got = say(DiscordMock::Message("T", "42", "<@900> keeps the mention", "G"));
  ASSERT_TRUE(got);
  // The mention is removed only where it was needed to reach the bot; here the binding lets the
  // message in, and the text stays as written.
  EXPECT_EQ(got->Text, "<@900> keeps the mention");
  EXPECT_EQ(got->ThreadID, "T");
  EXPECT_EQ(got->SessionID, "s-thread");
  // Direct messages need no mention; the bot's own messages and strangers are ignored.
  EXPECT_EQ(say(DiscordMock::Message("D", "42", "hi"))->Text, "hi");
  EXPECT_FALSE(say(DiscordMock::Message("D", "900", "my own")));
  EXPECT_FALSE(say(DiscordMock::Message("D", "77", "stranger")));

  struct Case {
    const char* content;
    std::optional<std::string> handed;  // nullopt: an answer in the channel instead
    std::string reply;
  };
  // The prefix is accepted with / or ! but only in lower case: "/QUORVANE status" is handed on as
  // plain text. What follows is split on blanks and joined again with single ones, so "fix   the
  // tests" loses its extra spaces. "activate" becomes /switch and keeps just its first argument.
  // Help and usage are answered in the channel and not handed on.
  const std::vector<Case> commands = {
      {"/quorvane", std::nullopt,
       "📡 **Quorvane Discord** — AI Agent Bridge\n\nCommands:\n• `/quorvane status` — Show active session\n• "
       "`/quorvane activate <session>` — Activate a session"},
      {"!quorvane link", std::nullopt, "Usage: `/quorvane activate <session_id>`"},
      {"!quorvane activate abc extra", "/switch abc", ""},
      {"/quorvane status now", "/status now", ""},
      {"!quorvane run fix   the tests", "/run fix the tests", ""},
      {"/QUORVANE status", "/QUORVANE status", ""},
  };
  for (const auto& c : commands) {
    got = say(DiscordMock::Message("D", "42", c.content));
    if (c.handed) {
      ASSERT_TRUE(got) << c.content;
      EXPECT_EQ(got->Text, *c.handed) << c.content;
      // Channel D is bound to no session, so the message comes without one.
      EXPECT_EQ(got->SessionID, "") << c.content;
    } else {
      EXPECT_FALSE(got) << c.content;
      EXPECT_EQ(Posted("D").back()["content"], c.reply) << c.content;
    }
  }
}

TEST_F(DiscordBot, FiltersForGuildsUsersAndChannels) {
  dc_.AddChannel({{"id", "T"}, {"type", 11}, {"parent_id", "P"}, {"guild_id", "G"}});
  struct Case {
    const char* name;
    livemode::DiscordBotConfig config;
    Json message;
    bool served;
  };
  // An empty guild makes it a direct message.
  auto msg = [](const char* channel, const char* user, const char* guild) {
    return DiscordMock::Message(channel, user, "hello", guild);
  };
  // The filters work together, and one refusal is enough. User ids are trimmed and blank entries
  // ignored, so a list with nothing but blanks admits nobody, while an empty channel list admits
  // every channel. A thread passes if its parent is on the list. With a guild set, direct messages
  // are refused.
  const std::vector<Case> cases = {
      {"text mode off", {.AllowedUserIDs = {"42"}}, msg("P", "42", "G"), false},
      {"another guild", {.GuildID = "G", .AllowedUserIDs = {"42"}, .TextMode = true}, msg("X", "42", "H"), false},
      {"a direct message with a guild set",
       {.GuildID = "G", .AllowedUserIDs = {"42"}, .TextMode = true},
       msg("D", "42", ""),
       false},
      {"the guild set", {.GuildID = "G", .AllowedUserIDs = {"42"}, .TextMode = true}, msg("P", "42", "G"), true},
      {"an empty user list", {.AllowedUserIDs = {" "}, .TextMode = true}, msg("P", "42", "G"), false},
      {"a blank-padded user", {.AllowedUserIDs = {" 42 ", ""}, .TextMode = true}, msg("P", "42", "G"), true},
      {"a channel off the list",
       {.AllowedUserIDs = {"42"}, .AllowedChannelIDs = {"Q"}, .TextMode = true},
       msg("P", "42", "G"),
       false},
      {"a thread of a listed channel",
       {.AllowedUserIDs = {"42"}, .AllowedChannelIDs = {"P"}, .TextMode = true},
       msg("T", "42", "G"),
       true},
      {"no channel list", {.AllowedUserIDs = {"42"}, .TextMode = true}, msg("Z", "42", "G"), true},
  };
  for (const auto& c : cases) {
    // A new bot for each case, never started: the handler is called directly, and each bot has its
    // own queue to count.
    auto bot = NewBot(c.config);
    ASSERT_TRUE(bot);
    bot->OnMessageCreate(base::Context(), c.message);
    EXPECT_EQ(bot->Responses().Size(), c.served ? 1u : 0u) << c.name;
  }

  // Interactions: a guild-less one passes the guild filter; refusals are told, only to
  // their sender, and get no acknowledgement.
  auto bot = NewBot({.GuildID = "G", .AllowedUserIDs = {"42"}});
  ASSERT_TRUE(bot);
  const Json status = {{"name", "quorvane"}, {"options", Json::array({{{"name", "status"}, {"type", 1}}})}};
  // Has no guild although the bot is limited to G. A message like this was refused above, but an
  // interaction gets through.
  bot->OnInteractionCreate(base::Context(), DiscordMock::Interaction(2, "D", "42", status));
  EXPECT_EQ(bot->Responses().TryPop()->Text, "/status") << "works without text mode too";
  const Json refused = DiscordMock::Interaction(3, "P", "77", {{"custom_id", "yes"}}, "G");
  bot->OnInteractionCreate(base::Context(), refused);
  // A single answer of type 4: the refusal is itself the reply, so no acknowledgement may come
  // before it, as Discord takes one initial answer for an interaction.
  EXPECT_THAT(Answers(refused), ElementsAre(4));
  const std::string path =
      "/interactions/" + refused["id"].get<std::string>() + "/" + refused["token"].get<std::string>() + "/callback";
  EXPECT_EQ(
      DiscordMock::Body(dc_.Requests("POST", path)[0])["data"],
      Json::parse(R"({"content":"This Discord user or channel is not allowed to control Quorvane.","flags":64})"));
  EXPECT_EQ(bot->Callbacks().Size(), 0u);
}

TEST_F(DiscordBot, TheApplicationCommandAndButtonPresses) {
  auto store = Store();
  auto bot = Running({.AllowedUserIDs = {"42"}}, store);
  ASSERT_TRUE(bot);
  // Builds the nesting Discord sends: the command holds one subcommand, type 1, and that holds its
  // string options, type 3.
  auto sub = [](std::string name, std::vector<std::pair<std::string, std::string>> options) {
    Json o = {{"name", name}, {"type", 1}, {"options", Json::array()}};
    for (auto& [k, v] : options) o["options"].push_back({{"name", k}, {"type", 3}, {"value", v}});
    return Json{{"name", "quorvane"}, {"type", 1}, {"options", Json::array({o})}};
  };
  struct Case {
    Json data;
    std::string handed;  // "" when nothing is handed (and nothing answered)
  };
  // "run" hands on the bare message, while "steer" keeps its command word in front; "link" and
  // "switch" both become /switch. A "run" without its message, an unknown subcommand and another
  // application's command are dropped without an answer.
  const std::vector<Case> cases = {
      {sub("run", {{"message", "add tests"}}), "add tests"},
      {sub("steer", {{"message", "stop that"}}), "/steer stop that"},
      {sub("switch", {{"session", "s1"}}), "/switch s1"},
      {sub("link", {{"session", "s2"}}), "/switch s2"},
      {sub("queue", {}), "/queue"},
      {sub("run", {}), ""},
      {sub("unknown", {}), ""},
      {Json{{"name", "other"}, {"options", Json::array({{{"name", "status"}}})}}, ""},
  };
  for (const auto& c : cases) {
    const Json i = DiscordMock::Interaction(2, "C", "42", c.data, "G");
    bot->OnInteractionCreate(base::Context(), i);
    auto got = bot->Responses().TryPop();
    if (c.handed.empty()) {
      EXPECT_FALSE(got) << c.data.dump();
      EXPECT_TRUE(Answers(i).empty()) << c.data.dump();
      continue;
    }
    ASSERT_TRUE(got) << c.data.dump();
    EXPECT_EQ(got->Text, c.handed);
    // A command has no message of its own, so the id of the interaction takes that place.
    EXPECT_EQ(got->MessageID, i["id"].get<std::string>());
    EXPECT_EQ(got->Username, "user42");  // no global name: the user name
    EXPECT_THAT(Answers(i), ElementsAre(4));
  }

  // A press with nothing waiting: acknowledged, handed on, and recorded for a bound target.
  bot->SetActiveSessionForTarget({.GuildID = "G", .ChannelID = "C"}, "s-press");
  (void)halvo::Get().Drain("s-press");
  Json press = DiscordMock::Interaction(3, "C", "42", {{"custom_id", "new_chat"}}, "G");
  // The id of the message that holds the button, not that of the interaction, becomes the
  // MessageID of the event and the message_id of the recorded reaction.
  press["message"] = {{"id", "m77"}};
  bot->OnInteractionCreate(base::Context(), press);
  EXPECT_THAT(Answers(press), ElementsAre(6));
  auto ev = bot->Callbacks().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (livemode::DiscordCallbackEvent{.ChannelID = "C",
                                                 .GuildID = "G",
                                                 .UserID = "42",
                                                 .Username = "user42",
                                                 .Data = "new_chat",
                                                 .MessageID = "m77",
                                                 .InteractionID = press["id"].get<std::string>()}));
  // halvo::Get() is shared by the whole process, which is why the session was drained before the
  // press: only then is the single event below sure to come from it.
  const auto events = halvo::Get().Drain("s-press");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "reaction");
  EXPECT_EQ(events[0].Content, "Callback: new_chat");
  EXPECT_EQ(events[0].Metadata.at("platform"), "discord");
  EXPECT_EQ(events[0].Metadata.at("message_id"), "m77");
  // The count is exact, so adding or removing a metadata key means changing it here.
  EXPECT_EQ(events[0].Metadata.size(), 9u);
}

}  // namespace
}  // namespace quorvane::discord
