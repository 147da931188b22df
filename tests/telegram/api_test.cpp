// The Bot API client against the loopback Bot API stub: the token check, calls and
// uploads, rate limits, downloads, polling and what errors may show.
#include "telegram/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/telegram_stub.hpp"
#include "support/telegram_test_api.hpp"

namespace quorvane::telegram {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Records what polling hands over; a handler may be held until released.
class Recorder final : public UpdateHandler {
 public:
  // May run for several chats at once. The lock covers the recording, and the wait further down
  // gives it up, so other chats' updates are still recorded while one handler is held.
  void HandleUpdate(const base::Context& ctx, const Json& update) override {
    std::unique_lock lock(mu_);
    updates_.push_back(update);
    cv_.notify_all();
    if (base::json::GetInt(update, "update_id") == hold_) {
      // The condition variable knows nothing of the context, so its end has to wake the wait.
      // Taking the mutex first keeps the signal from falling between the check of the condition
      // and the start of the wait, where it would be lost.
      uint64_t id = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      ended_with_ctx_ = ctx.Done();
      // The callback locks the same mutex, so it is unhooked with the lock released. It also
      // captures this object and must not stay registered after the handler returns.
      lock.unlock();
      ctx.RemoveOnDone(id);
    }
  }
  void HandleError(const base::Error& err) override {
    std::lock_guard lock(mu_);
    errors_.push_back(err.message());
    cv_.notify_all();
  }
  // Takes no lock, so it has to be called before polling starts.
  void Hold(int64_t id) { hold_ = id; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits for a total since the start, not for new arrivals, so callers pass 2, then 3. The limit
  // matters only when something is broken; the result is then false.
  bool WaitUpdates(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return updates_.size() >= n; });
  }
  bool WaitErrors(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return errors_.size() >= n; });
  }
  // Returns a copy, so a test can look through it while polling adds more.
  std::vector<Json> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  bool EndedWithContext() {
    std::lock_guard lock(mu_);
    return ended_with_ctx_;
  }

 private:
  // Guards the records and flags below; handlers, the context callback and the test's own thread
  // all reach them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> updates_;
  std::vector<std::string> errors_;
  // No update has this number by default, since the stub counts from 1, so nothing is held unless
  // a test asks for it.
  int64_t hold_ = -1;
  bool released_ = false;
  bool ended_with_ctx_ = false;
};

// Creation already calls getMe, so the stub has to be running. Without a token the stub's own is
// used. On failure the test is marked failed and null comes back, which is why callers assert on
// the result before using it.
std::unique_ptr<Api> Connect(test::TelegramStub& tg, UpdateHandler* h, std::string token = {}) {
  auto api =
      Api::New(base::Context(), token.empty() ? tg.token() : token, h, {.base_url = tg.url(), .poll_timeout = 2s});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(api) << api.error().message();
  return api ? std::move(*api) : nullptr;
}

// The wait is in seconds. Passing 0 lets a test go through the repeats without really waiting.
std::string RateLimited(double retry_after) {
  return base::json::Dump(Json{{"ok", false},
                               {"error_code", 429},
                               {"description", "Too Many Requests: retry after"},
                               {"parameters", {{"retry_after", retry_after}}}});
}

TEST(TelegramApi, CreationChecksTheTokenAndTheAddressWithoutShowingTheToken) {
  test::TelegramStub tg;
  Recorder h;
  auto ok = Api::New(base::Context(), tg.token(), &h, {.base_url = tg.url()});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(base::json::GetString((*ok)->Me(), "username"), "stub_bot");

  const std::string wrong = "999:wrong-secret-token";
  auto refused = Api::New(base::Context(), wrong, &h, {.base_url = tg.url()});
  ASSERT_FALSE(refused);
  // The whole message is compared, which fixes its form, method, description and code, and leaves
  // no room for the token.
  EXPECT_EQ(refused.error().message(), "telegram getMe: Unauthorized (401)");

  // Nothing listens there: the error names the method and the cause, not the address.
  const std::string down = tg.url();
  tg.server().Stop();
  auto unreachable = Api::New(base::Context(), wrong, &h, {.base_url = down});
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), HasSubstr("telegram getMe: "));
  // Bot API addresses contain the token, so an error that quoted the address would show it.
  EXPECT_THAT(unreachable.error().message(), Not(HasSubstr("wrong-secret-token")));

  // Plain http is accepted for the loopback stub above but not for another host, and a scheme
  // other than http is turned down even on loopback.
  for (std::string url : {"http://api.example.test", "ftp://127.0.0.1:1"}) {
    auto plain = Api::New(base::Context(), wrong, &h, {.base_url = url});
    ASSERT_FALSE(plain) << url;
    EXPECT_THAT(plain.error().message(), HasSubstr("refused")) << url;
  }
}

TEST(TelegramApi, RateLimitsAreWaitedOutThreeTimesWithinAMinute) {
  test::TelegramStub tg;
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // 429 bodies before the stub answers normally
    bool ok;
    // Requests the stub sees for one Call: the first and at most three repeats. Three 429 answers
    // therefore end in a fourth request that succeeds, while four use up the repeats. A wait of 61
    // s is over the limit, so nothing is sent again.
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"three waited out", {RateLimited(0), RateLimited(0), RateLimited(0)}, true, 4},
      {"the fourth is the error", {RateLimited(0), RateLimited(0), RateLimited(0), RateLimited(0)}, false, 4},
      {"a wait beyond a minute is not made", {RateLimited(61)}, false, 1},
  };
  for (const auto& c : cases) {
    // The stub's log grows over all the cases, so each one counts from where it started.
    const size_t before = tg.Calls("sendMessage").size();
    // The number of calls in each case covers all its queued answers, so none is left over to
    // disturb the next one.
    for (const auto& body : c.answers) tg.FailNext("sendMessage", 429, body);
    auto sent = api->Call(base::Context(), "sendMessage", {{"chat_id", 1}, {"text", "x"}});
    EXPECT_EQ(static_cast<bool>(sent), c.ok) << c.name;
    if (!sent) {
      EXPECT_THAT(sent.error().message(), HasSubstr("(429)")) << c.name;
    }
    EXPECT_EQ(tg.Calls("sendMessage").size() - before, c.calls) << c.name;
  }

  // Other failures are not resent.
  tg.FailNext("sendMessage", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
  const size_t before = tg.Calls("sendMessage").size();
  auto bad = api->Call(base::Context(), "sendMessage", {{"chat_id", 1}, {"text", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "telegram sendMessage: Bad Request: chat not found (400)");
  EXPECT_EQ(tg.Calls("sendMessage").size() - before, 1u);
}

TEST(TelegramApi, RetryAfterComesFromTheAnswerElseItsHeader) {
  // The body asks for 3 s and wins over the 7 s from the header. The next two lines go down the
  // order: without the field the header counts, and with neither the wait is one second.
  EXPECT_EQ(detail::RetryAfter(RateLimited(3), 7000ms), 3000ms);
  EXPECT_EQ(detail::RetryAfter(R"({"ok":false,"error_code":429})", 7000ms), 7000ms);
  EXPECT_EQ(detail::RetryAfter("not json", std::nullopt), 1000ms);
  // All occurrences are replaced, not just the first.
  EXPECT_EQ(detail::Redact("a SECRET b SECRET", "SECRET"), "a <token> b <token>");
  EXPECT_EQ(detail::Redact("as is", ""), "as is");
}

TEST(TelegramApi, UploadsAreMultipartWithTheFileUnderItsName) {
  test::TelegramStub tg;
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  // Content that careless framing would damage: line breaks, 3000 NULs and a tail that begins with
  // dashes as a multipart boundary does. The length of the first part is given explicitly, so the
  // string does not depend on where a NUL falls.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "--end";
  auto sent = api->Upload(base::Context(), "sendPhoto", {{"chat_id", "42"}, {"caption", "<b>c</b>"}},
                          {.field = "photo", .name = "shot.png", .content = bytes, .content_type = "image/png"});
  ASSERT_TRUE(sent) << sent.error().message();
  auto call = tg.WaitFor("sendPhoto");
  EXPECT_EQ(call.params["chat_id"], "42");
  EXPECT_EQ(call.params["caption"], "<b>c</b>");
  ASSERT_EQ(call.files.size(), 1u);
  // The form field and the file name are separate: `name` is the parameter the method reads,
  // `filename` what the file is called.
  EXPECT_EQ(call.files[0].name, "photo");
  EXPECT_EQ(call.files[0].filename, "shot.png");
  EXPECT_EQ(call.files[0].content_type, "image/png");
  EXPECT_EQ(call.files[0].value, bytes);
}

TEST(TelegramApi, DownloadsAreBoundedAndNameNoAddress) {
  test::TempDir dir;
  test::TelegramStub tg;
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  tg.AddFile("f1", "voice/file_1.oga", "OggS-data");
  // One byte over the limit, the smallest size that has to be refused.
  tg.AddFile("big", "voice/big.oga", std::string(kMaxDownloadBytes + 1, 'x'));

  ASSERT_TRUE(api->Download(base::Context(), "voice/file_1.oga", dir / "a.ogg"));
  EXPECT_EQ(dir.Read("a.ogg"), "OggS-data");
  // The downloaded file is readable by its owner alone. The mask leaves just the permission bits,
  // and a failed lookup becomes 0 and so fails the comparison.
  EXPECT_EQ(platform::FileMode(dir / "a.ogg").value_or(0) & 0777, 0600u);

  auto missing = api->Download(base::Context(), "voice/none.oga", dir / "b.ogg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "bad status: 404 Not Found");

  auto big = api->Download(base::Context(), "voice/big.oga", dir / "c.ogg");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("larger than 20 MiB"));
  // A refused download leaves no partial file under the target name.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.ogg"));

  tg.server().Stop();
  auto down = api->Download(base::Context(), "voice/file_1.oga", dir / "d.ogg");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), Not(HasSubstr(tg.token())));
  // The path of a file download also has the token in it, right after this prefix, so neither may
  // appear in the message.
  EXPECT_THAT(down.error().message(), Not(HasSubstr("/file/bot")));
}

// Each chat's updates reach the handler in the order they came, one at a time; other
// chats' updates go on beside a held one; every update is acknowledged once.
TEST(TelegramApi, PollingHandsAChatsUpdatesInOrderBesideOtherChatsAndAcknowledgesThem) {
  test::TelegramStub tg;
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  h.Hold(1);  // the stub numbers updates from 1
  // Declared after the client and the recorder that its task uses, so it is destroyed before them.
  base::TaskGroup tasks("poll");
  auto poller = tasks.Spawn("poll", [&](const base::Context& ctx) { api->Poll(ctx); });

  // The number has to be 1, or Hold(1) would hold nothing and the rest of the test would prove
  // little.
  ASSERT_EQ(tg.PushUpdate(test::TelegramStub::Text(1, 1, "held")), 1);
  tg.PushUpdate(test::TelegramStub::Text(1, 1, "after the held one"));
  tg.PushUpdate(test::TelegramStub::Text(2, 2, "another chat"));
  // The other chat's update is handled while the first is held; the held chat's next
  // waits behind it.
  ASSERT_TRUE(h.WaitUpdates(2));
  // One poll may already be under way when the count is read, so two more make sure that a whole
  // one followed. An update delivered twice would have shown up by then.
  size_t polls = tg.Polls();
  ASSERT_TRUE(tg.WaitForPolls(polls + 2));
  auto text = [](const Json& u) { return u["message"].value("text", ""); };
  auto seen = h.Updates();
  // Still exactly two: the held chat's second update has not overtaken the first, and nothing came
  // again.
  ASSERT_EQ(seen.size(), 2u);
  // The two chats' handlers start in either order.
  std::set<std::string> texts = {text(seen[0]), text(seen[1])};
  EXPECT_EQ(texts, (std::set<std::string>{"held", "another chat"}));
  // All were acknowledged: a later poll brings only the new update, once.
  tg.PushUpdate(test::TelegramStub::Text(3, 3, "fourth"));
  ASSERT_TRUE(h.WaitUpdates(3));
  polls = tg.Polls();
  ASSERT_TRUE(tg.WaitForPolls(polls + 2));
  // "fourth" is the third update to be handled; two further polls must not raise the count.
  EXPECT_EQ(h.Updates().size(), 3u);

  // Ending polling ends the handler still running and waits for it; the update that
  // waited behind it is still handled, once.
  poller.Cancel();
  // Polling returns only after its handlers have finished, so the records below are final and need
  // no more waiting.
  ASSERT_TRUE(poller.WaitFor(30s));
  EXPECT_TRUE(h.EndedWithContext());
  seen = h.Updates();
  // The four are "held", "another chat", "fourth" and the one that waited. The last could start
  // only after the held handler ended, so its place at index 3 is certain.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(text(seen[3]), "after the held one");
}

TEST(TelegramApi, FailedPollsReachTheErrorHandlerAndPollingGoesOn) {
  test::TelegramStub tg;
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  // Only one poll is made to fail; the one after it gets the stub's normal answer.
  tg.FailNext("getUpdates", 409,
              R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})");
  base::TaskGroup tasks("poll");
  tasks.Spawn("poll", [&](const base::Context& ctx) { api->Poll(ctx); });
  ASSERT_TRUE(h.WaitErrors(1));
  EXPECT_EQ(h.Errors()[0], "telegram getUpdates: Conflict: terminated by other getUpdates request (409)");
  // Pushed after the error has been seen, so its arrival shows that polling went on past the
  // failure.
  tg.PushUpdate(test::TelegramStub::Text(1, 1, "after"));
  EXPECT_TRUE(h.WaitUpdates(1));
}

TEST(TelegramApi, PollingAServerThatAnswersAtOnceDoesNotSpin) {
  test::TelegramStub tg;
  tg.AnswerPollsAtOnce(true);
  Recorder h;
  auto api = Connect(tg, &h);
  ASSERT_TRUE(api);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 1s);
  // Runs on the test's own thread and returns when the context ends after a second.
  api->Poll(ctx);
  // A pause of 100 ms after each empty answer: about 10 polls in a second, not thousands.
  EXPECT_LE(tg.Polls(), 20u);
}

// The npm emulator as a second peer: the client's calls and polls as another server
// implements them.
TEST(TelegramApi, TalksToTheNpmEmulator) {
  auto tg = test::TelegramTestApi::Start();
  if (!tg) GTEST_SKIP() << "node or telegram-test-api missing";
  const std::string token = "4242:emulator-token";
  Recorder h;
  auto api = Api::New(base::Context(), token, &h, {.base_url = tg->url(), .poll_timeout = 2s});
  ASSERT_TRUE(api) << api.error().message();
  base::TaskGroup tasks("poll");
  tasks.Spawn("poll", [&](const base::Context& ctx) { (*api)->Poll(ctx); });

  tg->Say(token, {.chat_id = 42, .user_id = 7}, "hello");
  ASSERT_TRUE(h.WaitUpdates(1));
  // Copied out, because Updates() returns a temporary that is gone after this statement.
  const Json msg = h.Updates()[0]["message"];
  EXPECT_EQ(msg["text"], "hello");
  EXPECT_EQ(msg["chat"]["id"], 42);

  auto sent =
      (*api)->Call(base::Context(), "sendMessage", {{"chat_id", 42}, {"text", "<b>hi</b>"}, {"parse_mode", "HTML"}});
  ASSERT_TRUE(sent) << sent.error().message();
  // Call returns the result part of the answer without its outer envelope, so the id of the sent
  // message can be read from it directly.
  auto edited = (*api)->Call(base::Context(), "editMessageText",
                             {{"chat_id", 42}, {"message_id", (*sent)["message_id"]}, {"text", "edited"}});
  ASSERT_TRUE(edited) << edited.error().message();
  // The condition skips the message as first sent and waits until the edit has reached the
  // emulator.
  auto seen = tg->WaitBotMessage(token, 42, [](const Json& m) { return m.value("text", "") == "edited"; });
  EXPECT_EQ(seen["parse_mode"], "HTML");
  auto refused = (*api)->Call(base::Context(), "setMyCommands", {{"commands", Json::array()}});
  EXPECT_FALSE(refused);
}

// The npm emulator behind our proxy is as strict as the service: a group's reply and
// forward keep their fields, an edit arrives as an edited_message, polls are held, and
// a second poller of the bot ends the first one's held poll with 409.
TEST(TelegramApi, TheNpmEmulatorSendsEditsAndEndsAPollASecondPollerSupersedes) {
  auto tg = test::TelegramTestApi::Start();
  if (!tg) GTEST_SKIP() << "node or telegram-test-api missing";
  const std::string token = "4343:strict-emulator-token";
  Recorder first;
  // Polls are held for up to 3 s, which gives the second poller time to arrive while the first
  // one's is still open.
  auto api = Api::New(base::Context(), token, &first, {.base_url = tg->url(), .poll_timeout = 3s});
  ASSERT_TRUE(api) << api.error().message();
  base::TaskGroup tasks("poll");
  tasks.Spawn("first", [&](const base::Context& ctx) { (*api)->Poll(ctx); });

  // A negative chat id makes this a group chat, as the type checked below shows.
  const test::TelegramUser member{.chat_id = -1007, .user_id = 7};
  tg->Say(token, member, "yes",
          {{"reply_to_message", {{"message_id", 5}, {"text", "Run it?"}}},
           {"forward_origin", {{"type", "hidden_user"}, {"sender_user_name", "someone"}, {"date", 1}}}});
  ASSERT_TRUE(first.WaitUpdates(1));
  const Json said = first.Updates()[0]["message"];
  EXPECT_EQ(said["chat"]["type"], "group");
  EXPECT_EQ(said["reply_to_message"]["message_id"], 5);
  EXPECT_EQ(said["forward_origin"]["sender_user_name"], "someone");
  tg->Edit(token, member, 12, "edited words");
  ASSERT_TRUE(first.WaitUpdates(2));
  const Json edit = first.Updates()[1];
  ASSERT_TRUE(edit.contains("edited_message")) << edit.dump();
  // An edit comes only under its own key, so a handler that reads just "message" would miss it.
  EXPECT_FALSE(edit.contains("message"));
  EXPECT_EQ(edit["edited_message"]["message_id"], 12);
  EXPECT_EQ(edit["edited_message"]["text"], "edited words");
  EXPECT_TRUE(edit["edited_message"].contains("edit_date"));

  Recorder second;
  auto other = Api::New(base::Context(), token, &second, {.base_url = tg->url(), .poll_timeout = 3s});
  ASSERT_TRUE(other) << other.error().message();
  tasks.Spawn("second", [&](const base::Context& ctx) { (*other)->Poll(ctx); });
  // The conflict is reported to the poller that was there first; the newcomer takes its place.
  ASSERT_TRUE(first.WaitErrors(1));
  EXPECT_NE(first.Errors()[0].find("Conflict: terminated by other getUpdates request"), std::string::npos)
      << first.Errors()[0];
  // `second` and `other` are declared after `tasks` and so destroyed before it. Both pollers have
  // to be stopped and joined here, or one would still be using them.
  tasks.Cancel();
  tasks.Join();
}

}  // namespace
}  // namespace quorvane::telegram
