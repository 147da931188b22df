/*
 * Stands in for the Telegram and Discord bots: each fake records what it was asked to do in a call
 * log, and many sends then return a failure the test queued. The log wakes waiting tests on every
 * recorded call, so a test can block until the one it expects arrives. Input flows the other way,
 * with user messages and button presses going through queues and replies to a question through the
 * log's answers. State changes are made under a lock that is released before the call is recorded,
 * because recording locks too and may run a test's hook.
 */
#include "support/fake_messengers.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ranges>
#include <utility>

namespace quorvane::test {

namespace {
// Spent in full only when the expected call never comes; a wait whose condition holds returns at
// once.
constexpr auto kWaitLimit = std::chrono::seconds(30);
}

// ---- CallLog

void CallLog::Record(BotCall call) {
  // The hook is copied under the lock and run after it, on the recording thread, so it can use the
  // log itself, for example to call Answer(). By then the call is already stored and the waiters
  // are notified.
  std::function<void(const BotCall&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    hook = on_call_;
  }
  cv_.notify_all();
  if (hook) hook(call);
}

// Makes WaitUntil evaluate its condition again when something other than the log's own data has
// changed, such as FakeTelegram's polling flag.
void CallLog::Notify() {
  // Taken, so that a wait that has just found its condition false is already waiting.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// Replaces the earlier hook and does not replay calls already recorded. A Record() that has
// already copied the old hook still runs it.
void CallLog::SetOnCall(std::function<void(const BotCall&)> hook) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(hook);
}

std::vector<BotCall> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<BotCall> CallLog::Calls(std::string_view op) const {
  std::vector<BotCall> out;
  // Calls() returns a copy, so moving elements out of it leaves the log intact.
  for (auto& c : Calls()) {
    if (c.op == op) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> CallLog::Texts(std::string_view op) const {
  std::vector<std::string> out;
  for (auto& c : Calls(op)) out.push_back(std::move(c.text));
  return out;
}

// Calls recorded before the wait count as well, and an empty part matches any text. The condition
// scans the whole log from the start on each wake, which is why its counter is local to it.
BotCall CallLog::WaitFor(std::string_view op, std::string_view part, size_t skip) {
  std::optional<BotCall> found;
  WaitUntil([&](const std::vector<BotCall>& calls) {
    size_t seen = 0;
    for (const auto& c : calls) {
      if (c.op != op || c.text.find(part) == std::string::npos) continue;
      // With skip = 1 the first match compares 0 and moves the counter to 1; the second compares 1
      // and is taken.
      if (seen++ == skip) {
        found = c;
        return true;
      }
    }
    return false;
  });
  // WaitUntil has already reported the timeout with the calls it saw; this adds which one was
  // missing. ADD_FAILURE does not end the test, so the caller carries on with an empty call.
  if (!found) {
    ADD_FAILURE() << "no " << op << " call with \"" << part << "\" (skipping " << skip << ")";
    return BotCall{};
  }
  return *found;
}

// The condition runs with the lock held, so it should read the list it is given rather than call
// log methods that lock again. A timeout marks the test failed but returns normally.
void CallLog::WaitUntil(const std::function<bool(const std::vector<BotCall>&)>& pred) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWaitLimit, [&] { return pred(calls_); })) {
    std::string seen;
    for (const auto& c : calls_) seen += fmt::format("\n  {} {} {}", c.op, c.to, c.text);
    ADD_FAILURE() << "the bot never got the calls waited for; it got:" << seen;
  }
}

// Each operation has its own queue, and one error serves one call. Two errors queued for
// "SendMessage" fail the next two such calls in order, and the third succeeds.
void CallLog::FailNext(std::string op, std::string error) {
  std::lock_guard lock(mu_);
  failures_[std::move(op)].push_back(std::move(error));
}

std::optional<std::string> CallLog::TakeFailure(std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  // A drained queue stays in the map, so finding the entry is not enough to know that an error is
  // left.
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  std::string e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

// An answer may come before its question: it stays queued, and the next WaitAnswer() takes it
// without blocking.
void CallLog::Answer(std::string text) {
  {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(text));
  }
  cv_.notify_all();
}

// Blocks until an answer is queued or the context ends, with no time limit of its own. A queued
// answer wins even if the context is already done, so an empty result means the context ended with
// nothing to take.
std::optional<std::string> CallLog::WaitAnswer(const base::Context& ctx) {
  const uint64_t id = ctx.OnDone([this] {
    // Without the lock, the notification could fall between the waiter's check of ctx.Done() and
    // its sleep, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !answers_.empty() || ctx.Done(); });
  std::optional<std::string> out;
  if (!answers_.empty()) {
    out = std::move(answers_.front());
    answers_.pop_front();
  }
  // The callback takes this mutex too, so the lock is not held while the callback is being
  // removed.
  lock.unlock();
  ctx.RemoveOnDone(id);
  return out;
}

// ---- FakeTelegram

FakeTelegram::FakeTelegram(livemode::TelegramBotConfig config, std::shared_ptr<state::Manager> store)
    : config_(std::move(config)), store_(std::move(store)) {
  // Sessions chosen earlier and kept in the store are active again in a new fake built over it.
  if (store_) active_ = store_->GetActiveSessions();
}

void FakeTelegram::Say(livemode::TelegramUserResponse msg) {
  // ASSERT_TRUE needs a function that returns void; on failure it leaves only this function, not
  // the test body.
  ASSERT_TRUE(responses_.Push(base::Context::Background(), std::move(msg)));
}

void FakeTelegram::Press(livemode::TelegramCallbackEvent ev) {
  ASSERT_TRUE(callbacks_.Push(base::Context::Background(), std::move(ev)));
}

std::shared_ptr<whisper::Transcriber> FakeTelegram::Transcriber() const {
  std::lock_guard lock(mu_);
  return transcriber_;
}

int FakeTelegram::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

bool FakeTelegram::Polling() const {
  std::lock_guard lock(mu_);
  return polling_;
}

// Blocks until the context ends, as a polling loop would, so it needs a thread or task of its own.
// The flag is set before the call is recorded, so a test woken by "Start" finds Polling() true
// unless the context has already ended.
void FakeTelegram::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ++starts_;
    polling_ = true;
  }
  Record({.op = "Start"});
  ctx.Wait();
  {
    std::lock_guard lock(mu_);
    polling_ = false;
  }
  Notify();  // a wait for the polling's end
}

// The callback runs after the lock is released, so it can read Owner() and StatusError() and get
// the new values. It runs even when neither value changed.
void FakeTelegram::SetOwner(std::string owner, std::string status_error) {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
    status_error_ = std::move(status_error);
    cb = on_owner_change_;
  }
  if (cb) cb();
}

std::string FakeTelegram::Owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

std::string FakeTelegram::StatusError() const {
  std::lock_guard lock(mu_);
  return status_error_;
}

void FakeTelegram::SetOnOwnerChange(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  on_owner_change_ = std::move(cb);
}

void FakeTelegram::SetTranscriber(std::shared_ptr<whisper::Transcriber> transcriber) {
  std::lock_guard lock(mu_);
  transcriber_ = std::move(transcriber);
}

// Records first and looks for a queued failure second, so a failed send still appears in the log.
base::Status FakeTelegram::Sent(BotCall call) {
  // Copied because the call is moved away before the name is needed again.
  const std::string op = call.op;
  Record(std::move(call));
  if (auto e = TakeFailure(op)) return base::Fail(*e);
  return base::Ok();
}

base::Status FakeTelegram::SendMessage(const base::Context&, int64_t chat_id, const std::string& text) {
  return Sent({.op = "SendMessage", .to = std::to_string(chat_id), .text = text});
}

base::Status FakeTelegram::SendMessageWithButtons(const base::Context&, int64_t chat_id, const std::string& text,
                                                  const livemode::ButtonRows& rows) {
  return Sent({.op = "SendMessageWithButtons", .to = std::to_string(chat_id), .text = text, .rows = rows});
}

// The id is drawn before the outcome is known, so a failed send uses one up and the log shows it.
base::Result<int64_t> FakeTelegram::SendMessageAndTrack(const base::Context&, int64_t chat_id,
                                                        const std::string& text) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_message_id_++;
  }
  auto st = Sent({.op = "SendMessageAndTrack", .to = std::to_string(chat_id), .text = text, .id = std::to_string(id)});
  if (!st) return base::Fail(st.error());
  return id;
}

base::Status FakeTelegram::EditMessage(const base::Context&, int64_t chat_id, int64_t message_id,
                                       const std::string& text) {
  return Sent({.op = "EditMessage", .to = std::to_string(chat_id), .text = text, .id = std::to_string(message_id)});
}

base::Status FakeTelegram::DeleteMessage(const base::Context&, int64_t chat_id, int64_t message_id) {
  return Sent({.op = "DeleteMessage", .to = std::to_string(chat_id), .id = std::to_string(message_id)});
}

// Walks the log backwards to the newest call that posts to this chat. Edits, deletions and typing
// are passed over because they add no message: after tracked message 5 and an edit of it, 5 is
// still last, but a later SendMessage makes the answer false. A chat with no posts gives false.
bool FakeTelegram::IsLastMessage(int64_t chat_id, int64_t message_id) {
  // The newest message of the chat is the last one a call put there.
  const std::string chat = std::to_string(chat_id);
  const std::vector<BotCall> calls = Calls();
  for (const auto& c : calls | std::views::reverse) {
    if (c.to != chat) continue;
    if (c.op == "SendMessageAndTrack") return c.id == std::to_string(message_id);
    if (c.op == "SendMessage" || c.op == "SendMessageWithButtons" || c.op == "SendSessionList" ||
        c.op == "SendErrorActions" || c.op == "AskUser") {
      return false;
    }
  }
  return false;
}

void FakeTelegram::SendTyping(const base::Context&, int64_t chat_id) {
  Record({.op = "SendTyping", .to = std::to_string(chat_id)});
}

base::Status FakeTelegram::SendSessionList(const base::Context&, int64_t chat_id,
                                           const std::vector<livemode::SessionView>& sessions) {
  return Sent({.op = "SendSessionList", .to = std::to_string(chat_id), .sessions = sessions});
}

base::Status FakeTelegram::SendErrorActions(const base::Context&, int64_t chat_id, const std::string& session_id,
                                            const std::string& error) {
  return Sent({.op = "SendErrorActions", .to = std::to_string(chat_id), .text = error, .session = session_id});
}

// The question is recorded before the wait, so a test can wait for "AskUser" and then call
// Answer(). Answers carry no chat or question, so with several askers waiting, whichever takes the
// answer first gets it.
base::Result<std::string> FakeTelegram::AskUser(const base::Context& ctx, int64_t chat_id, const std::string& question,
                                                int64_t owner_user_id, const std::string& owner_name) {
  if (auto st = Sent({.op = "AskUser",
                      .to = std::to_string(chat_id),
                      .text = question,
                      .owner = std::to_string(owner_user_id),
                      .owner_name = owner_name});
      !st) {
    return base::Fail(base::Error::Wrap("failed to send question", st.error()));
  }
  auto answer = WaitAnswer(ctx);
  // WaitAnswer() comes back empty only once the context is done, which is why its error is read
  // here.
  if (!answer) return base::Fail(*ctx.Err());
  return *answer;
}

std::string FakeTelegram::GetActiveSession(int64_t chat_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(chat_id);
  return it == active_.end() ? "" : it->second;
}

// The map and the store are updated before the call is recorded, so a test woken by the call can
// already read the new session back. The store's result is ignored.
void FakeTelegram::SetActiveSession(int64_t chat_id, const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    active_[chat_id] = session_id;
  }
  if (store_) (void)store_->SetActiveSession(chat_id, session_id);
  Record({.op = "SetActiveSession", .to = std::to_string(chat_id), .session = session_id});
}

// ---- FakeDiscord

FakeDiscord::FakeDiscord(std::shared_ptr<state::Manager> store, livemode::DiscordBotConfig config)
    : store_(std::move(store)), config_(std::move(config)) {
  // Plain channel sessions get the same key prefix that GetActiveSessionForTarget() falls back to.
  // Bindings are loaded second, so they win where a key occurs in both.
  if (store_) {
    for (const auto& [channel, session] : store_->GetDiscordActiveSessions())
      active_["discord:channel:" + channel] = session;
    for (const auto& [key, b] : store_->GetSessionBindings()) {
      if (b.Target.Platform == "discord") active_[key] = b.SessionID;
    }
  }
}

void FakeDiscord::Say(livemode::DiscordUserResponse msg) {
  ASSERT_TRUE(responses_.Push(base::Context::Background(), std::move(msg)));
}

void FakeDiscord::Press(livemode::DiscordCallbackEvent ev) {
  ASSERT_TRUE(callbacks_.Push(base::Context::Background(), std::move(ev)));
}

int FakeDiscord::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

int FakeDiscord::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

// Unlike an error from FailNext(), the start error stays and fails each later Start() until it is
// replaced; nullopt lets Start() succeed again. A gateway already running is not stopped.
void FakeDiscord::SetGateway(std::optional<std::string> start_error, std::string owner, std::string status_error) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(start_error);
  owner_ = std::move(owner);
  status_error_ = std::move(status_error);
}

void FakeDiscord::RefuseThreads() {
  std::lock_guard lock(mu_);
  refuse_threads_ = true;
}

// Returns at once, unlike the Telegram fake's Start(). Failed attempts are counted and recorded
// too, and one leaves the gateway marked as not running.
base::Status FakeDiscord::Start(const base::Context&) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mu_);
    ++starts_;
    error = start_error_;
    running_ = !error;
  }
  Record({.op = "Start"});
  if (error) return base::Fail(*error);
  return base::Ok();
}

base::Status FakeDiscord::Stop() {
  {
    std::lock_guard lock(mu_);
    ++stops_;
    running_ = false;
  }
  Record({.op = "Stop"});
  return base::Ok();
}

bool FakeDiscord::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string FakeDiscord::GatewayOwner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

std::string FakeDiscord::StatusError() const {
  std::lock_guard lock(mu_);
  return status_error_;
}

base::Status FakeDiscord::SendMessage(const base::Context&, const std::string& channel_id, const std::string& content) {
  Record({.op = "SendMessage", .to = channel_id, .text = content});
  if (auto e = TakeFailure("SendMessage")) return base::Fail(*e);
  return base::Ok();
}

base::Result<std::string> FakeDiscord::SendMessageAndTrack(const base::Context&, const std::string& channel_id,
                                                           const std::string& content) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Messages and threads draw on one counter, so a thread created right after message "m5" is
    // "th6".
    id = fmt::format("m{}", next_id_++);
  }
  Record({.op = "SendMessageAndTrack", .to = channel_id, .text = content, .id = id});
  if (auto e = TakeFailure("SendMessageAndTrack")) return base::Fail(*e);
  return id;
}

void FakeDiscord::SendTyping(const base::Context&, const std::string& channel_id) {
  Record({.op = "SendTyping", .to = channel_id});
}

// Queued failures are not consulted here or in SendErrorActions(), so FailNext() does not affect
// these two on Discord.
base::Status FakeDiscord::SendSessionList(const base::Context&, const std::string& channel_id,
                                          const std::vector<livemode::SessionView>& sessions) {
  Record({.op = "SendSessionList", .to = channel_id, .sessions = sessions});
  return base::Ok();
}

base::Status FakeDiscord::SendErrorActions(const base::Context&, const std::string& channel_id,
                                           const std::string& session_id, const std::string& error) {
  Record({.op = "SendErrorActions", .to = channel_id, .text = error, .session = session_id});
  return base::Ok();
}

base::Result<std::string> FakeDiscord::AskUser(const base::Context& ctx, const state::MessengerTarget& target,
                                               const std::string& question, const std::string& owner_user_id,
                                               const std::string& owner_name) {
  // The destination is recorded as the target's key, not as the bare channel id that the send
  // methods use.
  Record({.op = "AskUser", .to = state::Key(target), .text = question, .owner = owner_user_id, .owner_name = owner_name});
  if (auto e = TakeFailure("AskUser")) return base::Fail(base::Errorf("failed to send question: {}", *e));
  auto answer = WaitAnswer(ctx);
  if (!answer) return base::Fail(*ctx.Err());
  return *answer;
}

// Tries keys from the most specific to the least: the target itself, its channel within the guild,
// then the channel alone. A thread with no session of its own therefore takes its channel's. An
// empty session counts as none, and the search goes on.
std::string FakeDiscord::GetActiveSessionForTarget(const state::MessengerTarget& target) {
  std::vector<std::string> keys{state::Key(target)};
  if (!target.ChannelID.empty()) {
    if (!target.GuildID.empty()) {
      keys.push_back(state::Key({.Platform = "discord", .GuildID = target.GuildID, .ChannelID = target.ChannelID}));
    }
    keys.push_back("discord:channel:" + target.ChannelID);
  }
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    if (auto it = active_.find(k); it != active_.end() && !it->second.empty()) return it->second;
  }
  return "";
}

void FakeDiscord::SetActiveSessionForTarget(const state::MessengerTarget& target, const std::string& session_id) {
  const std::string key = state::Key(target);
  // Such a call changes nothing and is not recorded either, so a test waiting for it would time
  // out.
  if (key.empty() || session_id.empty()) return;
  {
    std::lock_guard lock(mu_);
    active_[key] = session_id;
  }
  if (store_) (void)store_->SetSessionBinding(target, session_id, "discord");
  Record({.op = "SetActiveSessionForTarget", .to = key, .session = session_id});
}

// A thread is made only from a guild channel that is not itself a thread, with a session given and
// threads not refused. Otherwise the target comes back unchanged with false and the id of its
// thread, or of its channel if it has none. The attempt is recorded, and a number used up, in both
// cases.
livemode::SessionThread FakeDiscord::CreateSessionThread(const base::Context&, const state::MessengerTarget& target,
                                                         const std::string& session_id) {
  bool refuse = false;
  std::string thread;
  {
    std::lock_guard lock(mu_);
    refuse = refuse_threads_;
    thread = fmt::format("th{}", next_id_++);
  }
  Record({.op = "CreateSessionThread", .to = state::Key(target), .session = session_id});
  if (refuse || target.GuildID.empty() || target.ChannelID.empty() || !target.ThreadID.empty() || session_id.empty()) {
    return {target, target.ThreadID.empty() ? target.ChannelID : target.ThreadID, false};
  }
  state::MessengerTarget t = target;
  t.ThreadID = thread;
  // Binds the session to the new thread alone, leaving the channel's own binding as it was. The
  // log therefore shows SetActiveSessionForTarget right after CreateSessionThread when no other
  // thread is recording.
  SetActiveSessionForTarget(t, session_id);
  return {t, thread, true};
}

// ---- FakeMessengers

base::Result<std::shared_ptr<livemode::TelegramMessenger>> FakeMessengers::NewTelegram(
    const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store) {
  // The error stays in force until the test clears it, and it is returned even if a fake already
  // exists.
  if (telegram_error) return base::Fail(*telegram_error);
  // Later calls return the same fake and ignore their config and store, so the call log carries on
  // when the bot is created again. A test can also put its own fake here beforehand.
  if (!telegram) telegram = std::make_shared<FakeTelegram>(config, std::move(store));
  return std::shared_ptr<livemode::TelegramMessenger>(telegram);
}

base::Result<std::shared_ptr<livemode::DiscordMessenger>> FakeMessengers::NewDiscord(
    std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config) {
  if (discord_error) return base::Fail(*discord_error);
  // Reused in the same way as the Telegram fake: only the call that creates it passes on its store
  // and config.
  if (!discord) discord = std::make_shared<FakeDiscord>(std::move(store), config);
  return std::shared_ptr<livemode::DiscordMessenger>(discord);
}

}  // namespace quorvane::test
