/*
 * Supplies the pieces the message road shares: the turn's origin carried in a context, ordering of
 * a chat's texts, throttling of updates, and the wording of chat replies. The With functions
 * attach a chat or target with its owner, and the matching Of functions read them back further
 * down the same turn. The ordering works by numbered tickets: Take fixes the place, Wait blocks
 * until it comes, and Release lets the next one go. The text builders keep no state and only
 * shorten and format what they are given.
 */
#include "livemode/detail.hpp"

#include <fmt/core.h>

#include <any>
#include <cctype>

#include "base/text.hpp"
#include "tools/executor.hpp"

namespace quorvane::livemode::detail {

namespace {

// Only the address matters, not the value. All five keys share it, so their names are what tell
// them apart.
const char kTag = 0;
const base::ContextKey kChatKey{&kTag, "chatID"};
const base::ContextKey kDiscordTargetKey{&kTag, "discordTarget"};
const base::ContextKey kTelegramOwnerKey{&kTag, "telegramOwner"};
const base::ContextKey kDiscordOwnerKey{&kTag, "discordOwner"};
const base::ContextKey kOwnerNameKey{&kTag, "ownerName"};

}  // namespace

std::string CutBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The dots come on top of the limit: with 200, a longer text yields up to 203 bytes.
  return std::string(base::TruncateUTF8(text, limit)) + "...";
}

base::Context WithTelegramTurn(const base::Context& ctx, int64_t chat_id, int64_t owner_user_id,
                               const std::string& owner_name) {
  // The readers ask for exactly these stored types, so a change of type here must be made in
  // TelegramChatOf, TelegramOwnerOf and OwnerNameOf too.
  return ctx.WithValue(kChatKey, chat_id).WithValue(kTelegramOwnerKey, owner_user_id).WithValue(kOwnerNameKey,
                                                                                                 owner_name);
}

base::Context WithDiscordTurn(const base::Context& ctx, const state::MessengerTarget& target,
                              const std::string& owner_user_id, const std::string& owner_name) {
  return ctx.WithValue(kDiscordTargetKey, target).WithValue(kDiscordOwnerKey, owner_user_id).WithValue(kOwnerNameKey,
                                                                                                        owner_name);
}

std::string OwnerNameOf(const base::Context& ctx) {
  const std::string* v = ctx.ValueAs<std::string>(kOwnerNameKey);
  return v ? *v : std::string();
}

// Null means the turn has no Telegram chat, which keeps that case apart from a chat ID of 0.
const int64_t* TelegramChatOf(const base::Context& ctx) { return ctx.ValueAs<int64_t>(kChatKey); }

int64_t TelegramOwnerOf(const base::Context& ctx) {
  const int64_t* v = ctx.ValueAs<int64_t>(kTelegramOwnerKey);
  return v ? *v : 0;
}

const state::MessengerTarget* DiscordTargetOf(const base::Context& ctx) {
  return ctx.ValueAs<state::MessengerTarget>(kDiscordTargetKey);
}

std::string DiscordOwnerOf(const base::Context& ctx) {
  const std::string* v = ctx.ValueAs<std::string>(kDiscordOwnerKey);
  return v ? *v : std::string();
}

// Holds back only streaming updates without reasoning. A dropped update doesn't move `last_`, so a
// steady stream still gets through: of updates at 0, 30 and 60 ms, the one at 30 is dropped and
// the one at 60 passes. It takes no lock, so callers must serialize their calls.
bool UpdateThrottle::Pass(bool streaming, bool has_reasoning, std::chrono::steady_clock::time_point now) {
  if (streaming && !has_reasoning && last_ && now - *last_ < std::chrono::milliseconds(50)) return false;
  last_ = now;
  return true;
}

// ---- the intake order

struct IntakeOrder::State {
  // One key's line of tickets. While a ticket is unreleased its number lies from `serving` up to,
  // but not including, `next`, so its line stays in the map.
  struct Line {
    uint64_t next = 0;             // the number the next ticket gets
    uint64_t serving = 0;          // the ticket that may go now
    std::set<uint64_t> abandoned;  // released before their turn came
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Line> lines;
};

// Each ticket shares this state, so a ticket may outlive the IntakeOrder that issued it.
IntakeOrder::IntakeOrder() : state_(std::make_shared<State>()) {}

// The place is fixed here and not in Wait, so tickets must be taken in arrival order, before the
// work is handed to concurrent tasks.
IntakeOrder::Ticket IntakeOrder::Take(const std::string& key) {
  Ticket t;
  t.state_ = state_;
  t.key_ = key;
  std::lock_guard lock(state_->mu);
  t.number_ = state_->lines[key].next++;
  return t;
}

IntakeOrder::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)), number_(other.number_) {
  other.state_.reset();
}

IntakeOrder::Ticket& IntakeOrder::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Gives up the place held so far; otherwise the tickets behind it would wait for a number that
    // is never released.
    Release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    number_ = other.number_;
    other.state_.reset();
  }
  return *this;
}

IntakeOrder::Ticket::~Ticket() { Release(); }

// Returns true once the ticket's turn has come, and at once for an empty or released ticket. False
// means the context ended first; the ticket then still holds its place until it is released.
bool IntakeOrder::Ticket::Wait(const base::Context& ctx) {
  if (!state_) return true;
  const auto st = state_;
  // Registered before the mutex is taken, because the hook locks it too. That lock keeps the
  // wakeup from slipping in between the waiter's check and its sleep, and the captured `st` keeps
  // the state alive for the hook.
  const uint64_t hook = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  bool turn = false;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->lines[key_].serving == number_ || ctx.Done(); });
    turn = st->lines[key_].serving == number_;
  }
  ctx.RemoveOnDone(hook);
  return turn;
}

void IntakeOrder::Ticket::Release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->lines.find(key_);
    if (it != state_->lines.end()) {
      State::Line& line = it->second;
      // With tickets 0, 1 and 2, releasing 1 early only records it as abandoned. Releasing 0 then
      // moves `serving` to 1, skips it and stops at 2. Once `serving` reaches `next` no ticket is
      // left, so the line is dropped and numbering can restart at 0.
      if (line.serving == number_) {
        ++line.serving;
        while (line.abandoned.erase(line.serving) > 0) ++line.serving;
        if (line.serving == line.next) state_->lines.erase(it);
      } else if (line.serving < number_) {
        line.abandoned.insert(number_);
      }
    }
  }
  // Tickets of all keys wait on one condition variable, so waking a single waiter might pick one
  // from another line.
  state_->cv.notify_all();
  state_.reset();
}

bool IsRemoteVia(std::string_view via) { return via == "telegram" || via == "discord" || via == "cloud"; }

std::string ApprovalID(int64_t unix_nanos) {
  uint64_t v = static_cast<uint64_t>(unix_nanos % 16777215);
  // The remainder of a negative number is negative in C++, so it is negated before the cast.
  if (unix_nanos < 0) v = static_cast<uint64_t>(-(unix_nanos % 16777215));
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string digits;
  // Runs at least once, so 0 gives "RA-0"; 35 gives "RA-Z" and 36 gives "RA-10". The remainder
  // stays below 16777215, which needs at most five digits.
  do {
    digits.insert(digits.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return "RA-" + digits;
}

std::string ApprovalVerdict(std::string_view answer, std::string_view platform) {
  if (answer == "no") return fmt::format("❌ Rejected via {}", platform);
  if (answer == "yes") return fmt::format("✅ Approved via {}", platform);
  if (answer == "always allow") return fmt::format("🛡️ Always Allow enabled via {}", platform);
  return fmt::format("Received: {}", answer);
}

std::string TypedAnswerText(std::string_view answer) {
  const std::string shown(CutBytes(base::TrimSpace(answer), 200));
  switch (tools::ParseConsentAnswer(answer)) {
    case tools::ConsentAnswer::kOnce: return fmt::format("✅ Approved: “{}”", shown);
    case tools::ConsentAnswer::kAlways: return fmt::format("🛡️ Always allowed: “{}”", shown);
    case tools::ConsentAnswer::kRefuse: break;
  }
  return fmt::format("❌ Denied: “{}”", shown);
}

std::string ProgressDraftText(const protocol::TaskProgress& p) {
  std::string text = fmt::format("🤖 **{}**\n\n_{}_", p.Status, p.Summary);
  if (!p.Steps.empty()) {
    text += "\n\n**Progress:**\n";
    // Shows the last five steps: of 8, those at index 3 to 7. The size check keeps the unsigned
    // subtraction from wrapping.
    const size_t first = p.Steps.size() > 5 ? p.Steps.size() - 5 : 0;
    for (size_t i = first; i < p.Steps.size(); ++i) text += fmt::format("• {}\n", p.Steps[i]);
    text += "   └─ ⚡️ _current process_\n";
  }
  return text;
}

namespace {

// A queued text as the lists show it: trimmed, and longer than 120 bytes cut to 117
// and "...".
std::string ShortQueued(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() <= 120) return std::string(text);
  // Here the dots count towards the 120 bytes, unlike in CutBytes.
  return std::string(base::TruncateUTF8(text, 117)) + "...";
}

}  // namespace

std::string QueueListing(const std::vector<protocol::QueuedMessage>& queue) {
  if (queue.empty()) return "📭 **Queue is empty.**";
  std::string text = "📥 **Queued commands:**\n\n";
  for (size_t i = 0; i < queue.size(); ++i) {
    // A queue of 7 shows five entries and then "…and 2 more".
    if (i == 5) {
      text += fmt::format("…and {} more", queue.size() - 5);
      break;
    }
    text += fmt::format("{}. `{}` — {}\n", i + 1, queue[i].Delivery, ShortQueued(queue[i].Text));
  }
  return text;
}

std::string StillQueuedText(const std::vector<protocol::QueuedMessage>& queue) {
  return "⏸️ **The cancelled run did not run these; they run after your next prompt.**\n\n" + QueueListing(queue);
}

std::string RunningQueuedText(std::string_view text) {
  return fmt::format("▶️ **Running queued command:** {}", ShortQueued(text));
}

std::string InterruptedRunText(std::string_view prompt) {
  return fmt::format(
      "⚠️ **Run interrupted:** {}\n\nQuorvane stopped before this run finished, so its answer never came. Send it "
      "again to run it anew.",
      ShortQueued(prompt));
}

std::string NotRunText(std::string_view prompt) {
  return fmt::format(
      "⚠️ **Not run:** {}\n\nQuorvane stopped before this queued prompt's turn came, so it did not run and will not. "
      "Send it again to run it.",
      ShortQueued(prompt));
}

std::string BotTakenText() {
  return "🔴 **This Quorvane no longer answers here.** Another program polls this Telegram bot and now gets this "
         "chat's messages. Stop it, then switch live mode off and on in this Quorvane to take the bot back.";
}

std::string UndeliveredAnswerText(std::string_view reason) {
  return fmt::format("⚠️ **The answer could not be delivered:** {}\n\nSend the prompt again to get it anew.",
                     CutBytes(reason, 300));
}

std::string RecentContext(const std::vector<protocol::Message>& messages) {
  std::string text = "📜 **Recent Context:**\n\n";
  // The window of six is taken before filtering, so skipped messages aren't made up for by older
  // ones: if three of the last six are tool messages, at most three appear.
  const size_t first = messages.size() > 6 ? messages.size() - 6 : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role == "system" || m.Role == "tool") continue;
    if (base::TrimSpace(m.Content).empty()) continue;
    std::string role = m.Role;
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
    text += fmt::format("{} **{}**: {}\n\n", m.Role == "assistant" ? "🤖" : "👤", role, CutBytes(m.Content, 200));
  }
  return text;
}

}  // namespace quorvane::livemode::detail
