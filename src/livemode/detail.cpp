#include "livemode/detail.hpp"

#include <fmt/core.h>

#include <any>
#include <cctype>

#include "base/text.hpp"

namespace quorvane::livemode::detail {

namespace {

const char kTag = 0;
const base::ContextKey kChatKey{&kTag, "chatID"};
const base::ContextKey kDiscordTargetKey{&kTag, "discordTarget"};
const base::ContextKey kTelegramOwnerKey{&kTag, "telegramOwner"};
const base::ContextKey kDiscordOwnerKey{&kTag, "discordOwner"};

}  // namespace

std::string CutBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(base::TruncateUTF8(text, limit)) + "...";
}

base::Context WithTelegramTurn(const base::Context& ctx, int64_t chat_id, int64_t owner_user_id) {
  return ctx.WithValue(kChatKey, chat_id).WithValue(kTelegramOwnerKey, owner_user_id);
}

base::Context WithDiscordTurn(const base::Context& ctx, const state::MessengerTarget& target,
                              const std::string& owner_user_id) {
  return ctx.WithValue(kDiscordTargetKey, target).WithValue(kDiscordOwnerKey, owner_user_id);
}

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

bool UpdateThrottle::Pass(bool streaming, bool has_reasoning, std::chrono::steady_clock::time_point now) {
  if (streaming && !has_reasoning && last_ && now - *last_ < std::chrono::milliseconds(50)) return false;
  last_ = now;
  return true;
}

bool IsRemoteVia(std::string_view via) { return via == "telegram" || via == "discord" || via == "cloud"; }

std::string ApprovalID(int64_t unix_nanos) {
  uint64_t v = static_cast<uint64_t>(unix_nanos % 16777215);
  if (unix_nanos < 0) v = static_cast<uint64_t>(-(unix_nanos % 16777215));
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string digits;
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

std::string ProgressDraftText(const protocol::TaskProgress& p) {
  std::string text = fmt::format("🤖 **{}**\n\n_{}_", p.Status, p.Summary);
  if (!p.Steps.empty()) {
    text += "\n\n**Progress:**\n";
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
  return std::string(base::TruncateUTF8(text, 117)) + "...";
}

}  // namespace

std::string QueueListing(const std::vector<protocol::QueuedMessage>& queue) {
  if (queue.empty()) return "📭 **Queue is empty.**";
  std::string text = "📥 **Queued commands:**\n\n";
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i == 5) {
      text += fmt::format("…and {} more", queue.size() - 5);
      break;
    }
    text += fmt::format("{}. `{}` — {}\n", i + 1, queue[i].Delivery, ShortQueued(queue[i].Text));
  }
  return text;
}

std::string RunningQueuedText(std::string_view text) {
  return fmt::format("▶️ **Running queued command:** {}", ShortQueued(text));
}

std::string RecentContext(const std::vector<protocol::Message>& messages) {
  std::string text = "📜 **Recent Context:**\n\n";
  const size_t first = messages.size() > 6 ? messages.size() - 6 : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role == "system" || m.Role == "tool") continue;
    if (base::TrimSpace(m.Content).empty()) continue;
    std::string role = m.Role;
    if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
    text += fmt::format("{} **{}**: {}\n\n", m.Role == "assistant" ? "🤖" : "👤", role, CutBytes(m.Content, 200));
  }
  return text;
}

}  // namespace quorvane::livemode::detail
