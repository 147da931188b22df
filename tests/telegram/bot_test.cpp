// The Telegram bot against the Bot API stub: the lock and the process flag around
// polling, the command menu, conflicts, the allow rule, routing with waiting questions
// and their owners, presses, voice messages through real ffmpeg, sending, and what logs
// and errors may show.
#include "telegram/bot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ranges>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "halvo/halvo.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "state/state.hpp"
#include "support/fixtures.hpp"
#include "support/telegram_stub.hpp"
#include "whisper/transcriber.hpp"

namespace quorvane::telegram {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::TelegramCall;
using test::TelegramStub;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Polls `pred` until it holds (30 s at most).
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The loop sleeps after its last look, so this final call still counts a condition that came
  // true in those last 10 ms. The result is returned rather than asserted: callers decide whether
  // a timeout ends the test.
  return pred();
}

// Each test gets its own temporary home, Bot API stub and task group. Most tests feed updates
// straight to HandleUpdate and then look at the bot's queues and at the calls the stub recorded;
// only the tests of Start really poll.
class TelegramBot : public ::testing::Test {
 protected:
  void SetUp() override { base::log::UseCapture(); }
  void TearDown() override {
    // Cancel comes before Join because a Start that is still polling returns only when its context
    // ends, so Join alone would wait on it. Logging goes back to stderr last, since tasks may
    // still write lines while they wind down.
    tasks_.Cancel();
    tasks_.Join();
    base::log::UseStderr();
  }
  // Every log line so far.
  std::string Log() {
    // Captured hands over only the lines written since the previous call, so they are added to
    // what was read before. Were it to return everything each time, the check that a line is
    // logged once would find it twice.
    log_ += base::log::Captured();
    return log_;
  }

  // The bot talks to the stub instead of the real service, and its long poll lasts 2 s at most so
  // that an idle poll ends soon. By default only id 42 is allowed. A failed creation is recorded
  // as a test failure and gives null, so callers assert on the pointer before using it.
  std::shared_ptr<Bot> NewBot(std::vector<int64_t> allowed = {42}, std::shared_ptr<state::Manager> store = nullptr) {
    auto bot = Bot::New(base::Context(), {.Token = tg_.token(), .AllowedUserIDs = std::move(allowed)}, std::move(store),
                        {.api = {.base_url = tg_.url(), .poll_timeout = 2s}});
    EXPECT_TRUE(bot) << bot.error().message();
    return bot ? *bot : nullptr;
  }
  // The state manager works in the same folder as the lock file. As with NewBot, a failure is
  // recorded and null is returned, to be checked by the caller.
  std::shared_ptr<state::Manager> Store() {
    auto s = state::NewManager({.dir = home_.ProductDir()});
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // The name is derived from the stub's token, so a test that takes this lock competes with the
  // bot for the very same file.
  fs::path LockPath() const { return home_.ProductDir() / LockFileName(tg_.token()); }
  // Texts are in the order of the calls, so back() is the newest. Calls the stub answered with an
  // error are included, and a call without a text gives an empty string to keep the positions
  // aligned.
  std::vector<std::string> Texts(std::string_view method = "sendMessage") {
    std::vector<std::string> out;
    for (const auto& c : tg_.Calls(method)) out.push_back(c.params.value("text", ""));
    return out;
  }
  // Runs AskUser on a task; its result lands in `answer`.
  base::TaskHandle Ask(const std::shared_ptr<Bot>& bot, int64_t chat, int64_t owner,
                       std::optional<base::Result<std::string>>& answer, const base::Context& ctx = {}) {
    // The count is taken before the task starts; taken afterwards, it could already include the
    // new question, and the wait below would never see it grow.
    const size_t questions = tg_.Calls("sendMessage").size();
    // AskUser blocks until the question is settled, hence the task. The bot is captured by value
    // and stays alive with the task, but `answer` is a reference: the caller's variable must
    // outlive the task and may be read only once the task is done.
    auto h = tasks_.Spawn("ask", ctx, [bot, chat, owner, &answer](const base::Context& c) {
      answer = bot->AskUser(c, chat, "Run **make**?", owner, "@owner");
    });
    tg_.WaitFor(
        "sendMessage", [](const TelegramCall& c) { return c.params.contains("reply_markup"); }, 0);
    // The wait above starts from the first call, so an earlier question's buttons already satisfy
    // it. The growing count is what shows that this question went out, which lets callers take the
    // newest sendMessage as the question.
    EXPECT_TRUE(Eventually([&] { return tg_.Calls("sendMessage").size() > questions; }));
    return h;
  }

  // The id the newest question's buttons carry ("yes:<id>").
  std::string LastQuestionID() {
    // Walks from the newest message back, passing over texts without buttons and keyboards whose
    // first button is not a Yes, such as the start menu. For "yes:ab12" the four characters of
    // "yes:" are cut and "ab12" is returned; with no question at all the result is empty.
    for (const auto& c : tg_.Calls("sendMessage") | std::views::reverse) {
      if (!c.params.contains("reply_markup")) continue;
      const std::string yes = c.params["reply_markup"]["inline_keyboard"][0][0].value("callback_data", "");
      if (yes.starts_with("yes:")) return yes.substr(4);
    }
    return "";
  }

  // Members are destroyed in reverse order, so the task group goes before the stub and the home
  // folder that its tasks use.
  test::TempHome home_;
  TelegramStub tg_;
  base::TaskGroup tasks_{"telegram-bot-test"};
  std::string log_;
};

// The id is the first 16 of the 64 hex digits of the hash. It names the lock file and appears in
// messages, so two programs with the same token meet at one file without the token itself being
// written anywhere.
TEST_F(TelegramBot, LockNamesDependOnlyOnTheToken) {
  EXPECT_EQ(TokenID("abc"), "ba7816bf8f01cfea");  // SHA-256 of "abc"
  EXPECT_EQ(LockFileName("abc"), "tg-bot-ba7816bf8f01cfea.lock");
  // The argument is built at run time to show that equal contents give equal names, wherever the
  // string is stored.
  EXPECT_EQ(LockFileName("abc"), LockFileName(std::string("ab") + "c"));
  EXPECT_NE(LockFileName("abc"), LockFileName("abd"));
  // The mask keeps the first five and the last four characters: "12345" and "-xyz" of this
  // 23-character token. Showing nine characters of a short one would give most of it away, so even
  // at 15 characters nothing but the dots is left.
  EXPECT_EQ(MaskToken("123456:ABCDEFGHIJKL-xyz"), "12345...-xyz");
  for (std::string_view short_token : {"", "abc", "123456789012345"}) EXPECT_EQ(MaskToken(short_token), "...");
}

TEST_F(TelegramBot, PollsUnderTheLockAndRegistersTheCommandMenu) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // Start runs until its context ends, so it needs a task of its own; cancelling that task is how
  // the test stops polling.
  auto poller = tasks_.Spawn("start", [&](const base::Context& c) { bot->Start(c); });
  const TelegramCall menu = tg_.WaitFor("setMyCommands");
  ASSERT_EQ(menu.params["commands"].size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {{"start", "🚀 Activate Quorvane"},
                                                                 {"new", "🆕 New Session"},
                                                                 {"sessions", "📚 List Sessions"},
                                                                 {"stop", "🛑 Stop Live Mode"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(menu.params["commands"][i]["command"], want[i].first);
    EXPECT_EQ(menu.params["commands"][i]["description"], want[i].second);
  }
  ASSERT_TRUE(tg_.WaitForPolls(1));
  EXPECT_TRUE(fs::exists(LockPath()));
  // TryAcquire tells "somebody else has it" apart from a failure: the result is a success whose
  // held() is false. The attempt fails even within this process because flock ties a lock to the
  // open file, not to the process.
  auto busy = platform::FileLock::TryAcquire(LockPath());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->held());

  poller.Cancel();
  ASSERT_TRUE(poller.WaitFor(30s));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Telegram bot started successfully (lock acquired)."));
  EXPECT_THAT(log, HasSubstr("Telegram bot loop stopped."));
  EXPECT_THAT(log, HasSubstr("Releasing Telegram bot lock..."));
  EXPECT_TRUE(fs::exists(LockPath()));  // the file stays; only the lock is let go
  // Start has returned by now, so the lock must be free for the next taker. Checking earlier would
  // race with the release.
  auto free = platform::FileLock::TryAcquire(LockPath());
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->held());
}

// Another process holding the lock keeps this one from polling, and says so in the
// owner word and the log (once); this one takes the bot over once that one lets go.
TEST_F(TelegramBot, AnotherProcessHoldingTheLockKeepsThisOneFromPollingUntilItLetsGo) {
  // The bot has not run yet, so the folder must be made here: flock creates the lock file but not
  // the directories above it.
  ASSERT_TRUE(platform::MakeDirs(home_.ProductDir()));
  platform::ProcessOptions o;
  // flock(1) takes the same kind of lock the bot does, in a process of its own.
  o.args = {"flock", LockPath().string(), "sleep", "60"};
  auto holder = platform::Process::Start(base::Context(), std::move(o));
  if (!holder) GTEST_SKIP() << "flock: " << holder.error().message();
  // A started process has not necessarily taken the lock yet. Each probe that does get it lets go
  // again at the end of the lambda, and flock waits for its turn, so a probe can delay the holder
  // but not shut it out.
  ASSERT_TRUE(Eventually([&] {
    auto l = platform::FileLock::TryAcquire(LockPath());
    return l && !l->held();
  }));

  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // The callback runs on the polling task while the test reads the counter from its own thread, so
  // both go through the mutex.
  int changes = 0;
  std::mutex changes_mu;
  bot->SetOnOwnerChange([&] {
    std::lock_guard lock(changes_mu);
    ++changes;
  });
  auto poller = tasks_.Spawn("start", [&](const base::Context& c) { bot->Start(c); });
  // Owner goes from "" to "another_window", then to "this_window" once the lock is won, and back
  // to "" after a cancelled Start. StatusError is set only in the waiting state here and is empty
  // again while polling.
  ASSERT_TRUE(Eventually([&] { return bot->Owner() == "another_window"; }));
  EXPECT_THAT(bot->StatusError(), HasSubstr("held by another Quorvane program"));
  EXPECT_EQ(tg_.Polls(), 0u);
  const std::string busy = fmt::format("⚠️ Telegram bot [{}] is already running in another Quorvane instance.",
                                       TokenID(tg_.token()));
  EXPECT_THAT(Log(), HasSubstr(busy));

  (*holder)->Kill();
  (void)(*holder)->Wait();
  // Nobody calls Start again: the one call keeps trying for the lock and begins to poll as soon as
  // the holder is gone.
  EXPECT_TRUE(tg_.WaitForPolls(1));
  EXPECT_EQ(bot->Owner(), "this_window");
  EXPECT_EQ(bot->StatusError(), "");
  const std::string log = Log();
  // The first and the last occurrence being at the same place means there is just one. Two misses
  // would compare equal too, but the line's presence was checked before the holder was killed.
  EXPECT_EQ(log.find(busy), log.rfind(busy)) << "the wait is logged once";
  poller.Cancel();
  EXPECT_TRUE(poller.WaitFor(30s));
  EXPECT_EQ(bot->Owner(), "");
  std::lock_guard lock(changes_mu);
  // Read only after the poller has finished, when no further callback can come. One call per
  // change of Owner gives three; repeated tries for a lock that stays taken must not add to it.
  EXPECT_EQ(changes, 3) << "held elsewhere, polling, stopped";
}

// Both bots carry the same token and live in one process, so the second has to wait for the first
// Start to return. The number of setMyCommands calls shows how many bots really got going, as a
// waiting one registers no menu.
TEST_F(TelegramBot, ASecondStartInTheProcessWaitsForTheFirst) {
  auto first = NewBot();
  auto second = NewBot();
  ASSERT_TRUE(first && second);
  auto one = tasks_.Spawn("first", [&](const base::Context& c) { first->Start(c); });
  // The menu call shows that the first bot is past the waiting stage; without it the second could
  // win and the roles would be swapped.
  tg_.WaitFor("setMyCommands");

  // Its context ends while it waits: it returns without polling.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto two = tasks_.Spawn("second", ctx, [&](const base::Context& c) { second->Start(c); });
  ASSERT_TRUE(Eventually([&] { return Log().find("⏳ Waiting for previous Telegram bot") != std::string::npos; }));
  cancel();
  ASSERT_TRUE(two.WaitFor(30s));
  EXPECT_EQ(tg_.Calls("setMyCommands").size(), 1u);

  // Waiting again, it starts once the first has returned.
  auto three = tasks_.Spawn("third", [&](const base::Context& c) { second->Start(c); });
  // The third task may or may not be waiting already when the first is cancelled; both orders end
  // with it running. It uses `second` again, so a Start that was cancelled while waiting must
  // leave the bot able to start later.
  one.Cancel();
  ASSERT_TRUE(one.WaitFor(30s));
  // The last argument skips the first bot's call, so this waits for a second one, which only the
  // bot started later can make.
  tg_.WaitFor("setMyCommands", {}, 1);
  three.Cancel();
  EXPECT_TRUE(three.WaitFor(30s));
}

TEST_F(TelegramBot, AConflictEndsPollingAndFreesTheLockOtherErrorsDoNot) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // The scripted reply is used for one call only: the first poll fails with a server error and the
  // next is handled normally.
  tg_.FailNext("getUpdates", 500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})");
  auto poller = tasks_.Spawn("start", [&](const base::Context& c) { bot->Start(c); });
  ASSERT_TRUE(tg_.WaitForPolls(2));  // the failed poll, then polling went on
  EXPECT_FALSE(poller.Done());
  EXPECT_THAT(Log(), HasSubstr("⚠️ [TGBOT] Error: telegram getUpdates: Internal Server Error (500)"));

  EXPECT_EQ(bot->Owner(), "this_window");

  // Another poller of the token, elsewhere: the service ends the poll it holds for this
  // one with 409.
  std::atomic<bool> conflicted = false;
  // The requests are made by hand with the bot's token, just as a second program would make them.
  // They repeat because a single one could fall into a gap between two of the bot's polls and meet
  // no conflict.
  auto other = tasks_.Spawn("other poller", [&](const base::Context& c) {
    while (!c.Done() && !conflicted) {
      (void)platform::http::Do(c, {.method = "POST",
                                   .url = tg_.url() + "/bot" + tg_.token() + "/getUpdates",
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"timeout":1})",
                                   .timeout = 10s});
    }
  });
  // Nobody cancels this task: Start has to return by itself. If it went on polling after a
  // conflict, two pollers would keep ending each other's requests.
  ASSERT_TRUE(poller.WaitFor(30s));
  conflicted = true;
  ASSERT_TRUE(other.WaitFor(30s));
  EXPECT_GE(tg_.Conflicts(), 1u);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("🛑 [TGBOT] Critical Conflict detected: telegram getUpdates: Conflict"));
  EXPECT_THAT(log, HasSubstr("Telegram bot loop stopped."));
  // Unlike a cancelled Start, which leaves Owner empty, a conflict leaves its word and its error
  // behind after the return, so the reason for the stop can still be shown.
  EXPECT_EQ(bot->Owner(), "conflict");
  EXPECT_THAT(bot->StatusError(), HasSubstr("Conflict: terminated by other getUpdates request"));
  auto free = platform::FileLock::TryAcquire(LockPath());
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->held());
}

// An update is admitted when either its user or its chat is listed. An empty list admits nobody,
// even where the user and chat ids are equal, and a group is listed under its negative id, as with
// -100.
TEST_F(TelegramBot, TheAllowListAdmitsUsersAndChats) {
  struct Case {
    std::vector<int64_t> allowed;
    int64_t user, chat;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{42}, 42, 5, true}, {{42}, 7, 42, true}, {{42}, 7, 5, false}, {{}, 42, 42, false}, {{-100}, 7, -100, true},
  };
  for (const auto& c : cases) {
    auto bot = NewBot(c.allowed);
    ASSERT_TRUE(bot);
    // No question is waiting and each case has a new bot, so one text and one press should leave
    // one entry in each queue, or none at all when refused.
    bot->HandleUpdate(base::Context(), TelegramStub::Text(c.chat, c.user, "hello"));
    bot->HandleUpdate(base::Context(), TelegramStub::Press(c.chat, c.user, "new_chat"));
    EXPECT_EQ(bot->Responses().Size(), c.admitted ? 1u : 0u) << c.user << " in " << c.chat;
    EXPECT_EQ(bot->Callbacks().Size(), c.admitted ? 1u : 0u) << c.user << " in " << c.chat;
  }
  EXPECT_THAT(Log(), HasSubstr("Unauthorized access attempt from user 7 in chat 5"));
}

TEST_F(TelegramBot, StartBringsTheMenuOtherTextsReachLiveMode) {
  auto store = Store();
  ASSERT_TRUE(store);
  auto bot = NewBot({42}, store);
  ASSERT_TRUE(bot);
  // Linking a chat to a session also writes it to the state manager. Draining the session's events
  // right after keeps anything recorded so far out of the counts below.
  bot->SetActiveSession(42, "s-text");
  EXPECT_EQ(store->GetActiveSessions().at(42), "s-text");
  (void)halvo::Get().Drain("s-text");
  // The match is on the beginning of the text, so "/starting" brings the menu just as "/start now"
  // does. None of the three reaches the response queue or the session's events, which the exact
  // counts further down confirm.
  for (std::string_view text : {"/start", "/start now", "/starting"}) {
    bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 42, text));
  }
  const auto menus = tg_.Calls("sendMessage");
  ASSERT_EQ(menus.size(), 3u);
  for (const auto& m : menus) {
    EXPECT_EQ(m.params["text"], "👋 **Welcome to Quorvane!**\n\nYour IDE is connected. Select an action:");
    // The asterisks arrive as they are because the menu is sent without a parse mode; adding one
    // would change what the user sees.
    EXPECT_FALSE(m.params.contains("parse_mode"));
    EXPECT_EQ(m.params["reply_markup"]["inline_keyboard"],
              Json::parse(R"([[{"text":"📋 Chat History","callback_data":"chat_history"},
                               {"text":"➕ New Chat","callback_data":"new_chat"}]])"));
  }
  for (std::string_view text : {"/sessions", "/stop"})
    bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 42, text, "ann"));
  auto first = bot->Responses().TryPop();
  ASSERT_TRUE(first);
  // The message id and time come from the stub's default update. The sender's name is the user
  // name with "@" in front, while Username stays bare.
  EXPECT_EQ(*first, (livemode::TelegramUserResponse{.ChatID = 42,
                                                    .Text = "/sessions",
                                                    .Username = "ann",
                                                    .MessageID = 500,
                                                    .Timestamp = 1700000000,
                                                    .UserID = 42,
                                                    .SenderName = "@ann"}));
  EXPECT_EQ(bot->Responses().TryPop()->Text, "/stop");
  const auto events = halvo::Get().Drain("s-text");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "user_message");
  EXPECT_EQ(events[0].Content, "/sessions");
  EXPECT_EQ(events[0].Metadata, (std::map<std::string, std::string>{{"message_id", "500"}, {"username", "ann"}}));
  // The Bot API gives whole seconds and the event keeps a time point, so 1700000000 becomes
  // 1700000000000 in milliseconds.
  EXPECT_EQ(base::UnixMilli(events[0].Timestamp), 1700000000000);

  // A photo or a document with a caption: the caption is the text; without one, empty.
  struct Case {
    const char* kind;
    const char* caption;
  };
  for (const Case& c : {Case{"photo", "what is on this screen?"}, Case{"document", "review this file"},
                        Case{"photo", nullptr}}) {
    // Media messages have no "text" key at all, so it is removed rather than left empty. In the
    // Bot API a photo is an array of sizes and a document a single object, hence the two shapes.
    Json update = TelegramStub::Text(42, 42, "");
    Json& message = update["message"];
    message.erase("text");
    message[c.kind] = c.kind == std::string_view("photo") ? Json::array({{{"file_id", "p1"}}}) : Json{{"file_id", "d1"}};
    if (c.caption) message["caption"] = c.caption;
    bot->HandleUpdate(base::Context(), update);
    auto got = bot->Responses().TryPop();
    ASSERT_TRUE(got) << c.kind;
    // A photo without a caption is still passed on, with an empty text, so readers of the queue
    // must be ready for one.
    EXPECT_EQ(got->Text, c.caption ? c.caption : "") << c.kind;
  }
}

TEST_F(TelegramBot, AQuestionIsAnsweredOnlyByItsOwner) {
  // All three ids are allowed, so whatever user 8 is denied below comes from the question's
  // ownership and not from the allow rule.
  auto bot = NewBot({42, 7, 8});
  ASSERT_TRUE(bot);
  bot->SetActiveSession(42, "s-ask");
  (void)halvo::Get().Drain("s-ask");
  std::optional<base::Result<std::string>> answer;
  auto asking = Ask(bot, 42, 7, answer);
  const TelegramCall question = tg_.Calls("sendMessage").back();
  EXPECT_EQ(question.params["text"], "Run <b>make</b>?");
  // The buttons carry the question's id.
  const std::string id = LastQuestionID();
  EXPECT_EQ(question.params["reply_markup"]["inline_keyboard"],
            Json::parse(fmt::format(R"([[{{"text":"✅ Yes","callback_data":"yes:{0}"}},{{"text":"❌ No","callback_data":"no:{0}"}}],
                             [{{"text":"🛡️ Always Allow","callback_data":"always allow:{0}"}}]])",
                                    id)));

  // Another user's press and text answer nothing and confirm nothing; the press is told,
  // only its presser seeing it, whose question it is.
  const size_t sent = tg_.Calls("sendMessage").size();
  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 8, "yes:" + id));
  EXPECT_EQ(tg_.Calls("answerCallbackQuery").back().params.value("text", ""),
            "This question is for @owner; only they can answer it.");
  bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 8, "no way"));
  // A voice message never answers, even the owner's.
  bot->HandleUpdate(base::Context(), TelegramStub::Voice(42, 7, "vf"));
  EXPECT_FALSE(asking.Done());
  EXPECT_EQ(bot->Responses().TryPop()->Text, "no way");
  EXPECT_THAT(Texts(), Not(::testing::Contains("✅ Approved. Executing...")));
  // The one extra message is the notice that no transcriber is set up. The press of user 8 was
  // told off through answerCallbackQuery, which sends nothing to the chat.
  EXPECT_EQ(tg_.Calls("sendMessage").size(), sent + 1);  // the voice handler's notice only

  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 7, "yes:" + id));
  ASSERT_TRUE(asking.WaitFor(30s));
  ASSERT_TRUE(answer && *answer);
  // The caller gets the word before the colon; the id after it serves only to match the button
  // with its question.
  EXPECT_EQ(**answer, "yes");
  EXPECT_EQ(Texts().back(), "✅ Approved. Executing...");
  EXPECT_FALSE(tg_.Calls("sendMessage").back().params.contains("parse_mode"));
  // Presses of answer buttons are no ordinary presses: nothing reaches live mode.
  EXPECT_EQ(bot->Callbacks().Size(), 0u);
  for (const auto& e : halvo::Get().Drain("s-ask")) EXPECT_FALSE(e.Content.starts_with("Callback: yes")) << e.Content;
}

// While a question waits, its owner's plain words and a reply to the question answer
// it; a reply to another message, a forward of another's words, a caption, a command
// and an edit do not: they reach live mode as texts (an edit not at all). A command
// addressed to this bot is the command; one for another bot is dropped.
TEST_F(TelegramBot, WhatAnswersAWaitingQuestion) {
  // The group itself is not on the allow list, so user 7 is admitted by their own id. Being a
  // negative number, it also covers questions asked outside private chats.
  constexpr int64_t kGroup = -1005;
  auto bot = NewBot({42, 7});
  ASSERT_TRUE(bot);
  struct Case {
    const char* name;
    // The update is built by a function because a reply must name the question's message, whose id
    // is known only once the question has been sent.
    std::function<Json(int64_t question_message)> update;
    std::optional<std::string> answer;   // the question's answer, or
    std::optional<std::string> reaches;  // the text live mode gets (nullopt: nothing)
  };
  // A mention of this bot is recognised in either letter case and cut out, so "/steer@stub_bot add
  // tests" arrives as "/steer add tests". The two rows with neither an answer nor a text are
  // updates that are dropped entirely.
  const std::vector<Case> cases = {
      {"plain words", [](int64_t) { return TelegramStub::Text(kGroup, 7, "yes"); }, "yes", std::nullopt},
      {"a reply to the question", [](int64_t q) { return TelegramStub::Reply(kGroup, 7, "yes", q, "Run make?"); },
       "yes", std::nullopt},
      {"a reply to another message", [](int64_t q) { return TelegramStub::Reply(kGroup, 7, "yes", q - 5, "old"); },
       std::nullopt, "yes"},
      {"a forward", [](int64_t) { return TelegramStub::Forward(kGroup, 7, "yes", 99); }, std::nullopt, "yes"},
      {"a command", [](int64_t) { return TelegramStub::Text(kGroup, 7, "/cancel"); }, std::nullopt, "/cancel"},
      {"a command addressed to this bot",
       [](int64_t) { return TelegramStub::Text(kGroup, 7, "/cancel@Stub_Bot"); }, std::nullopt, "/cancel"},
      {"a command with words addressed to this bot",
       [](int64_t) { return TelegramStub::Text(kGroup, 7, "/steer@stub_bot add tests"); }, std::nullopt,
       "/steer add tests"},
      {"a command for another bot", [](int64_t) { return TelegramStub::Text(kGroup, 7, "/cancel@other_bot"); },
       std::nullopt, std::nullopt},
      {"an edit", [](int64_t) { return TelegramStub::Edited(kGroup, 7, 500, "yes"); }, std::nullopt, std::nullopt},
      {"a caption",
       [](int64_t) {
         Json u = TelegramStub::Text(kGroup, 7, "");
         u["message"].erase("text");
         u["message"]["photo"] = Json::array({{{"file_id", "p1"}}});
         u["message"]["caption"] = "yes";
         return u;
       },
       std::nullopt, "yes"},
  };
  // One bot serves all the cases, so each has to leave it clean: its question answered and its
  // response queue empty. A leftover from one case would show up as a false result in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<std::string>> answer;
    auto asking = Ask(bot, kGroup, 7, answer);
    const int64_t question = tg_.Calls("sendMessage").back().message_id;
    bot->HandleUpdate(base::Context(), c.update(question));
    auto got = bot->Responses().TryPop();
    EXPECT_EQ(got ? std::optional<std::string>(got->Text) : std::nullopt, c.reaches);
    if (c.answer) {
      ASSERT_TRUE(asking.WaitFor(30s));
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ(**answer, *c.answer);
    } else {
      // A task that was just answered could need a moment to finish, so this check alone proves
      // little. The stronger one is the "no" below: had the case's update been taken as the
      // answer, the result would be "yes".
      EXPECT_FALSE(asking.Done());
      // The owner's plain words still answer it.
      bot->HandleUpdate(base::Context(), TelegramStub::Text(kGroup, 7, "no"));
      ASSERT_TRUE(asking.WaitFor(30s));
      EXPECT_EQ(**answer, "no");
    }
    EXPECT_EQ(bot->Responses().Size(), 0u);
  }
}

// A button answers only its own question while that one waits: an old question's Yes,
// pressed while a newer question waits or when none does, is told so and changes
// nothing, and so is a button that names no question. A bot made anew (a restart) asks
// with other ids: the buttons of the earlier bot's questions answer none of its own.
TEST_F(TelegramBot, AStaleAnswerButtonAnswersNothing) {
  auto bot = NewBot({42});
  ASSERT_TRUE(bot);
  std::optional<base::Result<std::string>> first, second;
  auto a = Ask(bot, 42, 42, first);
  const std::string first_id = LastQuestionID();
  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "no:" + first_id));
  ASSERT_TRUE(a.WaitFor(30s));
  EXPECT_EQ(**first, "no");
  auto b = Ask(bot, 42, 42, second);
  const std::string second_id = LastQuestionID();
  ASSERT_NE(second_id, first_id);
  // The old Yes comes from the same user in the same chat as the waiting question, so only the id
  // tells them apart. The small numbers would hit if ids were a plain counter starting at one.
  for (const std::string& stale : {"yes:" + first_id, std::string("yes"), std::string("always allow:7"),
                                  std::string("yes:1"), std::string("yes:2")}) {
    bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, stale));
    EXPECT_EQ(Texts().back(), livemode::kStalePressText) << stale;
  }
  EXPECT_FALSE(b.Done());
  // A stale press is used up by its notice and is not handed to live mode as an ordinary button.
  EXPECT_EQ(bot->Callbacks().Size(), 0u);
  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "yes:" + second_id));
  ASSERT_TRUE(b.WaitFor(30s));
  EXPECT_EQ(**second, "yes");
  // Nothing waits now: its own Yes again is stale too.
  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "yes:" + second_id));
  EXPECT_EQ(Texts().back(), livemode::kStalePressText);
  EXPECT_THAT(Texts(), Not(::testing::Contains("✓ Received: yes:" + first_id)));

  // The same chat after a restart: the earlier run's buttons are stale for the new bot.
  auto restarted = NewBot({42});
  ASSERT_TRUE(restarted);
  std::optional<base::Result<std::string>> third;
  auto c = Ask(restarted, 42, 42, third);
  const std::string third_id = LastQuestionID();
  for (const std::string& old : {first_id, second_id}) {
    EXPECT_NE(third_id, old);
    restarted->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "yes:" + old));
    EXPECT_EQ(Texts().back(), livemode::kStalePressText) << old;
  }
  EXPECT_FALSE(c.Done());
  restarted->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "no:" + third_id));
  ASSERT_TRUE(c.WaitFor(30s));
  EXPECT_EQ(**third, "no");
}

// Long texts go in parts within the limit, each valid HTML; a text the service refuses
// as HTML goes again unformatted and the refusal is logged; an edit edits the first part
// and sends the others.
TEST_F(TelegramBot, LongAndRefusedTextsStillArrive) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  std::string long_text;
  // The lines are 47 to 49 characters long, 7240 in all. Even without the asterisks this is well
  // above Telegram's limit of 4096 characters for a message, so at least two parts are needed.
  for (int i = 0; i < 150; ++i) long_text += fmt::format("Line {}: set **max_tokens** in config_file.yaml\n", i);
  ASSERT_GT(long_text.size(), 7000u);
  ASSERT_TRUE(bot->SendMessage(base::Context(), 42, long_text));
  auto calls = tg_.Calls("sendMessage");
  const size_t parts = calls.size();
  ASSERT_GE(parts, 2u);
  std::string joined;
  for (const auto& c : calls) {
    EXPECT_FALSE(c.refused) << c.params["text"];
    // The parts are joined with a newline because a cut may fall between two lines. The checks
    // then show that bold survives the split and that the underscores in max_tokens and
    // config_file are not read as italics.
    joined += c.params.value("text", "") + "\n";
  }
  EXPECT_NE(joined.find("Line 0: set <b>max_tokens</b> in config_file.yaml\n"), std::string::npos);
  EXPECT_NE(joined.find("Line 149: set <b>max_tokens</b>"), std::string::npos);

  const size_t before = tg_.Calls("sendMessage").size();
  tg_.FailNext("sendMessage", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})");
  ASSERT_TRUE(bot->SendMessage(base::Context(), 42, "Set **x** <now>"));
  calls = tg_.Calls("sendMessage");
  // Two more calls: the refused HTML and the second try. The second carries the caller's own text,
  // with its asterisks and a bare "<now>", and no parse mode, so there is no markup left to
  // refuse.
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls.back().params["text"], "Set **x** <now>");
  EXPECT_FALSE(calls.back().params.contains("parse_mode"));
  EXPECT_THAT(Log(), HasSubstr("can't parse entities"));

  // Any other failure is the call's error, with no second try.
  tg_.FailNext("sendMessage", 403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked"})");
  EXPECT_FALSE(bot->SendMessage(base::Context(), 42, "hi"));
  // Only one call was added. Sending again without formatting helps against a markup error, not
  // against a user who has blocked the bot.
  EXPECT_EQ(tg_.Calls("sendMessage").size(), before + 3);

  ASSERT_TRUE(bot->EditMessage(base::Context(), 42, 1000, long_text));
  const auto edits = tg_.Calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].params["message_id"], 1000);
  EXPECT_TRUE(edits[0].params.value("text", "").starts_with("Line 0:"));
  // The first part replaces the text of the edited message, so a text of, say, two parts costs one
  // edit and one new message.
  EXPECT_EQ(tg_.Calls("sendMessage").size(), before + 3 + parts - 1);  // the other parts
}

TEST_F(TelegramBot, QuestionsWithoutOwnerNewerQuestionsAndEndedContexts) {
  auto bot = NewBot({7, 42});
  ASSERT_TRUE(bot);
  {  // No owner: a user allowed by their own id answers with its buttons; other buttons
     // answer no question.
    std::optional<base::Result<std::string>> answer;
    // An owner of 0 means the question belongs to nobody in particular. Here 42 is the chat and 7
    // the user, and being admitted through the chat alone is not enough to answer.
    auto asking = Ask(bot, 42, 0, answer);
    bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 9, "not allowed by id"));  // admitted by the chat only
    EXPECT_FALSE(asking.Done());
    EXPECT_EQ(bot->Responses().TryPop()->Text, "not allowed by id");
    // A button that is no answer button keeps its usual path while a question waits: it is
    // acknowledged, queued for live mode, and the question stays open.
    bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 7, "session:abc"));
    EXPECT_EQ(Texts().back(), "✓ Received: session:abc");
    EXPECT_EQ(bot->Callbacks().TryPop()->Data, "session:abc");
    EXPECT_FALSE(asking.Done());
    bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 7, "always allow:" + LastQuestionID()));
    ASSERT_TRUE(asking.WaitFor(30s));
    EXPECT_EQ(**answer, "always allow");
    EXPECT_EQ(Texts().back(), "🛡️ Always Allow enabled. Executing...");
  }
  {  // A newer question ends the older at once.
    std::optional<base::Result<std::string>> older, newer;
    auto a = Ask(bot, 42, 7, older);
    auto b = Ask(bot, 42, 7, newer);
    ASSERT_TRUE(a.WaitFor(30s));
    // Both levels matter: the outer value shows that AskUser returned, the inner one that it
    // returned an error. The older caller is released at once instead of waiting for an answer
    // that now belongs to the newer question.
    ASSERT_TRUE(older && !*older);
    EXPECT_THAT(older->error().message(), HasSubstr("replaced"));
    bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 7, "typed answer"));
    ASSERT_TRUE(b.WaitFor(30s));
    EXPECT_EQ(**newer, "typed answer");
  }
  {  // The context ends first: its error, and nothing waits any more.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::optional<base::Result<std::string>> answer;
    auto asking = Ask(bot, 42, 7, answer, ctx);
    cancel();
    ASSERT_TRUE(asking.WaitFor(30s));
    ASSERT_TRUE(answer && !*answer);
    EXPECT_TRUE(answer->error().IsCanceled());
    // The buttons stay visible in the chat after the asking side has given up, so a late press has
    // to be treated as stale and must not reach live mode.
    bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 7, "yes:" + LastQuestionID()));
    EXPECT_EQ(Texts().back(), livemode::kStalePressText);
    EXPECT_EQ(bot->Callbacks().Size(), 0u);
  }
  {  // A question that cannot be sent leaves nothing waiting.
    tg_.FailNext("sendMessage", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
    // Called directly rather than on a task because a failed send returns at once. It also shows
    // that this 400 is not retried as plain text: a second try would go through, and the call
    // would then block for an answer.
    auto failed = bot->AskUser(base::Context(), 42, "q", 7, "@seven");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "failed to send question: telegram sendMessage: Bad Request: chat not found (400)");
    bot->HandleUpdate(base::Context(), TelegramStub::Text(42, 7, "after"));
    EXPECT_EQ(bot->Responses().TryPop()->Text, "after");
  }
}

TEST_F(TelegramBot, APressWithoutAQuestionReachesLiveModeAndTheSession) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  bot->SetActiveSession(42, "s-press");
  (void)halvo::Get().Drain("s-press");
  // The last argument is the id of the message that carries the button; it reaches the live mode
  // event but not the session's metadata.
  bot->HandleUpdate(base::Context(), TelegramStub::Press(42, 42, "new_chat", 77));
  EXPECT_EQ(tg_.Calls("answerCallbackQuery").at(0).params["callback_query_id"], "cb-42");
  EXPECT_EQ(Texts().back(), "✓ Received: new_chat");
  auto ev = bot->Callbacks().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (livemode::TelegramCallbackEvent{.ChatID = 42, .UserID = 42, .Data = "new_chat", .MessageID = 77}));
  const auto events = halvo::Get().Drain("s-press");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Content, "Callback: new_chat");
  EXPECT_EQ(events[0].Metadata, (std::map<std::string, std::string>{{"callback_data", "new_chat"}, {"user_id", "42"}}));

  // Reactions: recorded for a linked chat, without a line for a refused one.
  bot->HandleUpdate(base::Context(), TelegramStub::Reaction(42, 42, 77));
  const auto reactions = halvo::Get().Drain("s-press");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].Type, "reaction");
  EXPECT_EQ(reactions[0].Content, "Reaction received by user 42");
  EXPECT_EQ(reactions[0].Metadata, (std::map<std::string, std::string>{{"msg_id", "77"}, {"user_id", "42"}}));
  // A press whose message the bot can no longer see carries no chat: answered, dropped.
  Json lost = TelegramStub::Press(0, 42, "yes");
  lost["callback_query"].erase("message");
  bot->HandleUpdate(base::Context(), lost);
  EXPECT_EQ(bot->Callbacks().Size(), 0u);
}

// Stand-in whisper on the search path: prints a transcript when ffmpeg made a real WAV.
class VoiceTools {
 public:
  // The folder goes in front of the old search path, so the script is found first while ffmpeg is
  // still found behind it. The old PATH comes back when the object is destroyed.
  VoiceTools() : path_("PATH", bin_.path().string() + ":" + platform::env::Get("PATH")) {}
  // The script walks its arguments and remembers the one after -f as $wav, for the body to use.
  // Writing it again replaces the script at the same path, so a transcriber made earlier runs the
  // new body from then on.
  void Whisper(const std::string& body) {
    auto p = bin_.Write("whisper",
                        "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -f ] && wav=\"$2\"; shift; done\n" + body + "\n");
    EXPECT_TRUE(platform::Chmod(p, 0755));
  }
  std::string WhisperPath() const { return (bin_.path() / "whisper").string(); }

 private:
  // Must be declared before path_: members are initialized in this order, and the new PATH is
  // built from this folder.
  test::TempDir bin_{"qv-voice-bin"};
  platform::env::ScopedEnv path_;
};

TEST_F(TelegramBot, VoiceMessagesBecomeTextsThroughTheTranscriber) {
  if (!platform::LookPath("ffmpeg") || !platform::LookPath("espeak-ng")) GTEST_SKIP() << "ffmpeg or espeak-ng missing";
  // A spoken phrase, encoded as Telegram sends voice notes (Opus in Ogg).
  test::TempDir audio;
  // The order matters: espeak-ng writes the WAV that ffmpeg then encodes.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"espeak-ng", "-w", (audio / "said.wav").string(), "turn on the lights"},
                                             {"ffmpeg", "-y", "-loglevel", "error", "-i", (audio / "said.wav").string(),
                                              "-c:a", "libopus", (audio / "said.ogg").string()}}) {
    platform::ProcessOptions o;
    o.args = args;
    auto r = platform::RunProcess(base::Context(), std::move(o));
    ASSERT_TRUE(r && r->Success()) << args[0];
  }
  tg_.AddFile("AwACAgIAAxkBAAI", "voice/file_7.oga", audio.Read("said.ogg"));
  VoiceTools tools;
  // A WAV file begins with "RIFF"; if the bot passed the Ogg file on unconverted, the chain would
  // stop and print nothing. The "whisper_init" line and the spaces around the phrase are there to
  // be removed from the transcript.
  tools.Whisper("head -c 4 \"$wav\" | grep -q RIFF && echo 'whisper_init: model' && echo ' turn on the lights '");
  auto transcriber = whisper::NewTranscriber(tools.WhisperPath(), "/models/base.bin");
  ASSERT_TRUE(transcriber);

  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // Sent before a transcriber is set, so the bot can only reply with the notice; the same file is
  // transcribed once SetTranscriber has been called.
  bot->HandleUpdate(base::Context(), TelegramStub::Voice(42, 42, "AwACAgIAAxkBAAI"));
  EXPECT_EQ(Texts().back(), "⚠️ Voice control not configured (Transcriber missing).");
  bot->SetTranscriber(*transcriber);

  // A chat linked to a session hands the transcript over like a text, and records it.
  bot->SetActiveSession(42, "s-voice");
  (void)halvo::Get().Drain("s-voice");
  bot->HandleUpdate(base::Context(), TelegramStub::Voice(42, 42, "AwACAgIAAxkBAAI"));
  auto said = bot->Responses().TryPop();
  ASSERT_TRUE(said) << ::testing::PrintToString(Texts());
  EXPECT_EQ(said->Text, "[Voice Message]: turn on the lights");
  // A transcript carries neither the message id nor the time, unlike a typed text, so code reading
  // the queue cannot rely on them being set.
  EXPECT_EQ(said->MessageID, 0);
  EXPECT_EQ(said->Timestamp, 0);
  EXPECT_EQ(said->SessionID, "");
  EXPECT_EQ(halvo::Get().Drain("s-voice").at(0).Content, "[Voice Message]: turn on the lights");
  const auto texts = Texts();
  EXPECT_EQ(texts[texts.size() - 2], "🎙 <i>Processing voice message...</i>");
  EXPECT_EQ(texts.back(), "📝 <i>Text</i>: turn on the lights");
  EXPECT_EQ(tg_.Calls("sendChatAction").back().params["action"], "typing");
  // The downloaded file is named after the file id and must be gone once the message is handled,
  // or each voice message would leave one behind.
  EXPECT_FALSE(fs::exists(home_.ProductDir() / "tmp" / "AwACAgIAAxkBAAI.ogg"));
  EXPECT_TRUE(bot->GetUnreadMessages("s-voice").empty());

  struct Case {
    const char* name;
    std::string file_id;
    std::string whisper;  // body; empty keeps the last
    std::string reply;
  };
  // The rows follow the steps in order: lookup, download, transcription. The id "../x" fails with
  // the bot's own error rather than the service's, as it would become a path outside the folder.
  // Output made up only of a "whisper_" line counts as no speech.
  const std::vector<Case> cases = {
      {"unknown file", "nope", "", "❌ Error getting file: telegram getFile: Bad Request: invalid file_id (400)"},
      {"an id that leaves the folder", "../x", "", "❌ Error getting file: invalid file id"},
      {"a download that fails", "missing-download", "", "❌ Error downloading file: bad status: 404 Not Found"},
      {"no speech", "AwACAgIAAxkBAAI", "echo 'whisper_full: nothing'", "🤔 Could not recognize speech."},
      {"the transcriber fails", "AwACAgIAAxkBAAI", "echo broken >&2; exit 2",
       "❌ Transcription error: whisper transcription failed: exit status 2 (stderr: broken\n)"},
  };
  // This file can be looked up but not downloaded, which separates a failing download from a
  // failing lookup.
  tg_.AddFile("missing-download", "voice/not-served.oga", "", /*served=*/false);
  for (const auto& c : cases) {
    // The first three rows never get as far as the transcriber, so they can leave the script as it
    // is.
    if (!c.whisper.empty()) tools.Whisper(c.whisper);
    bot->HandleUpdate(base::Context(), TelegramStub::Voice(42, 42, c.file_id));
    EXPECT_EQ(Texts().back(), c.reply) << c.name;
    EXPECT_EQ(bot->Responses().Size(), 0u) << c.name;
  }
}

// Keeps each message in order and reports success, so a test can see what the bot hands over when
// it has no client of its own. There is no lock: the bot calls it on the test's own thread.
class Bridge final : public BridgeSender {
 public:
  base::Status Send(const base::Context&, const BridgeMessage& m) override {
    sent.push_back(m);
    return base::Ok();
  }
  std::vector<BridgeMessage> sent;
};

TEST_F(TelegramBot, SendingShapesTextsButtonsListsAndFiles) {
  auto bot = NewBot();
  ASSERT_TRUE(bot);
  // The empty middle row is deliberate: the Bot API call passes it on as an empty list, while the
  // bridge gets only the two rows that have buttons.
  const livemode::ButtonRows rows = {
      {{.Text = "A", .Data = "a"}, {.Text = "B", .Data = "b"}}, {}, {{.Text = "C", .Data = "c"}}};
  ASSERT_TRUE(bot->SendMessageWithButtons(base::Context(), 42, "**pick**", rows));
  TelegramCall c = tg_.Calls("sendMessage").back();
  EXPECT_EQ(c.params["text"], "<b>pick</b>");
  EXPECT_EQ(c.params["parse_mode"], "HTML");
  EXPECT_EQ(c.params["reply_markup"]["inline_keyboard"],
            Json::parse(R"([[{"text":"A","callback_data":"a"},{"text":"B","callback_data":"b"}],[],
                             [{"text":"C","callback_data":"c"}]])"));

  // The list comes out in reverse, "b" before "a", with the new session button last. A cost is
  // shown with two decimals and left out when it is zero.
  ASSERT_TRUE(bot->SendSessionList(base::Context(), 42, {{.ID = "a", .TotalCost = 0}, {.ID = "b", .TotalCost = 1.5}}));
  c = tg_.Calls("sendMessage").back();
  EXPECT_EQ(c.params["text"], "📚 **Select a Session:**");
  EXPECT_EQ(c.params["parse_mode"], "MarkdownV2");
  EXPECT_EQ(c.params["reply_markup"]["inline_keyboard"],
            Json::parse(R"j([[{"text":"📂 b ($1.50)","callback_data":"session:b"}],
                              [{"text":"📂 a","callback_data":"session:a"}],
                              [{"text":"➕ Start New Session","callback_data":"new_chat"}]])j"));

  ASSERT_TRUE(bot->SendCodeBlock(base::Context(), 42, "json", "a<b"));
  EXPECT_EQ(Texts().back(), "<pre><code class=\"language-json\">a&lt;b</code></pre>");

  ASSERT_TRUE(bot->SendErrorActions(base::Context(), 42, "s1", "boom"));
  c = tg_.Calls("sendMessage").back();
  EXPECT_EQ(c.params["text"], "❌ <b>Ошибка выполнения</b>\n\n<code>boom</code>\n\nЧто вы хотите сделать?");
  EXPECT_EQ(c.params["reply_markup"]["inline_keyboard"][1][0]["callback_data"], "veto:abort:s1");

  // The tracked send returns the message id, which is what lets a progress text be replaced later
  // by its result.
  auto id = bot->SendMessageAndTrack(base::Context(), 42, "working...");
  ASSERT_TRUE(id);
  ASSERT_TRUE(bot->EditMessage(base::Context(), 42, *id, "done _now_"));
  c = tg_.Calls("editMessageText").back();
  EXPECT_EQ(c.params["message_id"], *id);
  EXPECT_EQ(c.params["text"], "done <i>now</i>");

  test::TempDir files;
  ASSERT_TRUE(bot->SendPhoto(base::Context(), 42, files.Write("shot.png", "PNG"), "**cap**"));
  c = tg_.Calls("sendPhoto").back();
  EXPECT_EQ(c.params["caption"], "<b>cap</b>");
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].filename, "shot.png");
  // The file is opened before anything is sent, so a missing one is reported as a local error and
  // not as a refusal by the service.
  auto missing = bot->SendVoice(base::Context(), 42, files / "none.ogg");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to open audio: "));

  // Without a client: through the bridge when there is one, else an error.
  auto bare = Bot::New(base::Context(), {.Token = "", .AllowedUserIDs = {42}}, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->SendMessage(base::Context(), 42, "x").error().message(),
            "no communication channel (no local bot and no bridge)");
  EXPECT_EQ((*bare)->SendMessageWithButtons(base::Context(), 42, "x", rows).error().message(),
            "no communication channel");
  EXPECT_FALSE((*bare)->SendSessionList(base::Context(), 42, {}));
  EXPECT_FALSE((*bare)->SendMessageAndTrack(base::Context(), 42, "x"));
  auto bridge = std::make_shared<Bridge>();
  (*bare)->SetBridge(bridge);
  ASSERT_TRUE((*bare)->SendMessageWithButtons(base::Context(), 42, "**as is**", rows));
  ASSERT_EQ(bridge->sent.size(), 1u);
  // The bridge receives the Markdown unchanged, whereas the direct path above had turned
  // "**pick**" into HTML before sending.
  EXPECT_EQ(bridge->sent[0].Text, "**as is**");
  EXPECT_EQ(bridge->sent[0].ParseMode, "HTML");
  EXPECT_EQ(bridge->sent[0].Rows.size(), 2u);
}

TEST_F(TelegramBot, TheTokenAppearsInNoLogLineOrError) {
  const std::string secret = "TEST-token-secret";  // part of the stub's token
  {
    auto bot = NewBot();
    ASSERT_TRUE(bot);
    auto poller = tasks_.Spawn("start", [&](const base::Context& c) { bot->Start(c); });
    ASSERT_TRUE(tg_.WaitForPolls(1));
    // Bot API addresses contain the token in their path, so a connection error that quotes the
    // address would reveal it. Stopping the server forces such errors from the poll and from the
    // send.
    tg_.server().Stop();  // the service goes away while polling
    ASSERT_TRUE(Eventually([&] { return Log().find("[TGBOT] Error") != std::string::npos; }));
    auto sent = bot->SendMessage(base::Context(), 42, "x");
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), Not(HasSubstr(secret)));
    poller.Cancel();
    ASSERT_TRUE(poller.WaitFor(30s));
  }
  // Creating a bot with a token asks the service who it is, so with the server stopped it fails on
  // getMe. That error passes through the same kind of address and must hide the token too.
  auto refused = Bot::New(base::Context(), {.Token = tg_.token(), .AllowedUserIDs = {42}}, nullptr,
                          {.api = {.base_url = tg_.url()}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to create bot: telegram getMe: "));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr(secret)));
  base::log::Print("end");
  const std::string log = Log();
  // The masked form keeps only "cret" from the end, so a maintainer can tell which bot is meant
  // while the longer fragment searched for below stays out of the log.
  EXPECT_THAT(log, HasSubstr("Starting Telegram bot [12345...cret]"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace quorvane::telegram
