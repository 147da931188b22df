// Discord targets: building them from guild, channel and user, binding them to sessions
// in memory and in the state store, the lookup with its fall-backs from a thread to its
// channel, a thread per new session, and the per-session consumers of texts.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "discord/bot.hpp"

namespace quorvane::discord {

namespace log = base::log;
using state::MessengerTarget;

namespace detail {

// Seconds since 1970 at which a Discord id was made. The bits above the lowest 22 are milliseconds
// since Discord's own epoch: 4194304000 >> 22 is 1000, which gives 1420070401. An empty,
// non-numeric or too large id gives the current time instead.
int64_t SnowflakeTimestamp(std::string_view id) {
  constexpr uint64_t kDiscordEpochMs = 1420070400000;
  // The largest 64-bit value has 20 digits, so a longer id is turned away at once; one of exactly
  // 20 can still be too large and is caught in the loop.
  if (id.empty() || id.size() > 20) return base::UnixSeconds();
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return base::UnixSeconds();
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Unsigned arithmetic wraps, so a digit that did not fit shows when dividing back:
    // 18446744073709551616 becomes 0, and 0 / 10 is not v.
    if (next / 10 != v) return base::UnixSeconds();  // overflow
    v = next;
  }
  return static_cast<int64_t>(((v >> 22) + kDiscordEpochMs) / 1000);
}

// Trimmed before it is cut, so surrounding spaces do not use up the 18: " abc " gives
// "quorvane-abc".
std::string ThreadName(std::string_view session_id) {
  return "quorvane-" + std::string(base::TruncateUTF8(base::TrimSpace(session_id), 18));
}

}  // namespace detail

// For thread 20 under channel 10 the target has ChannelID 10 and ThreadID 20. Without a guild no
// lookup is made, and a failed lookup is treated as an ordinary channel, so the caller gets a
// target in any case.
MessengerTarget Bot::TargetFromChannel(const base::Context& ctx, const std::string& guild_id,
                                       const std::string& channel_id, const std::string& user_id) {
  MessengerTarget t{.Platform = "discord", .GuildID = guild_id, .ChannelID = channel_id, .UserID = user_id};
  if (guild_id.empty() || channel_id.empty()) return t;
  auto channel = session_->FetchChannel(ctx, channel_id);
  if (!channel || !channel->IsThread()) return t;
  t.ThreadID = channel_id;
  // With no parent known, ChannelID stays the thread's own id; GetActiveSessionForTarget has a key
  // for that form.
  if (!channel->ParentID.empty()) t.ChannelID = channel->ParentID;
  return t;
}

// Binds in memory first, then in the store if there is one. A failed save is logged and the
// binding still holds for this process. An empty session id is ignored, so this cannot clear a
// binding.
void Bot::Bind(const MessengerTarget& given, const std::string& session_id) {
  MessengerTarget target = given;
  if (target.Platform.empty()) target.Platform = "discord";
  const std::string key = state::Key(target);
  if (key.empty() || session_id.empty()) return;
  {
    // Held for the map alone, so that lookups do not wait for the store.
    std::lock_guard lock(active_mu_);
    active_[key] = session_id;
  }
  log::Printf("Active session for Discord target {} set to {}", key, session_id);
  if (store_) {
    if (auto st = store_->SetSessionBinding(target, session_id, std::string(state::kModeDiscord)); !st) {
      log::Printf("Failed to save Discord session state: {}", st.error().message());
    }
  }
}

void Bot::SetActiveSessionForTarget(const MessengerTarget& target, const std::string& session_id) {
  Bind(target, session_id);
}

// Binds the channel without a guild, the form that lookups for this channel try last.
void Bot::SetActiveSession(const std::string& channel_id, const std::string& session_id) {
  Bind({.Platform = "discord", .ChannelID = channel_id}, session_id);
}

// Tries the most specific key first. For guild 1, channel 10 and thread 20 the order is: the
// target as given, thread 20 as a channel in guild 1, thread 20 alone, channel 10 in guild 1,
// channel 10 alone. Only the map in memory is searched; the result is empty when nothing matches.
std::string Bot::GetActiveSessionForTarget(const MessengerTarget& given) {
  MessengerTarget t = given;
  if (t.Platform.empty()) t.Platform = "discord";
  std::vector<std::string> keys = {state::Key(t)};
  if (!t.ThreadID.empty()) {
    keys.push_back(
        state::Key({.Platform = "discord", .GuildID = t.GuildID, .ChannelID = t.ThreadID, .ThreadID = t.ThreadID}));
    keys.push_back(state::Key({.Platform = "discord", .ChannelID = t.ThreadID}));
  }
  if (!t.ChannelID.empty()) {
    if (!t.GuildID.empty())
      keys.push_back(state::Key({.Platform = "discord", .GuildID = t.GuildID, .ChannelID = t.ChannelID}));
    keys.push_back(state::Key({.Platform = "discord", .ChannelID = t.ChannelID}));
  }
  std::lock_guard lock(active_mu_);
  for (const auto& k : keys) {
    if (k.empty()) continue;
    if (auto it = active_.find(k); it != active_.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::string Bot::GetActiveSession(const std::string& channel_id) {
  return GetActiveSessionForTarget({.Platform = "discord", .ChannelID = channel_id});
}

// Where no thread can or need be made, and where making it fails, the given target comes back with
// Created unset, and ChannelID says where to post. The caller can go on either way.
livemode::SessionThread Bot::CreateSessionThread(const base::Context&, const MessengerTarget& target,
                                                 const std::string& session_id) {
  livemode::SessionThread unchanged{.Target = target,
                                    .ChannelID = target.ThreadID.empty() ? target.ChannelID : target.ThreadID};
  if (target.GuildID.empty() || target.ChannelID.empty() || !target.ThreadID.empty() || session_id.empty()) {
    return unchanged;
  }
  // Looks at the cache alone, without a request; for a channel not cached, Discord's answer to
  // StartThread decides.
  if (auto c = session_->CachedChannel(target.ChannelID); c && c->IsThread()) return unchanged;
  // The request is not bound to the caller's context: a thread asked for is made.
  auto made = session_->rest().StartThread(
      base::Context::Background(), target.ChannelID,
      {{"name", detail::ThreadName(session_id)}, {"auto_archive_duration", 1440}, {"type", kChannelPublicThread}});
  if (!made) {
    log::Printf("Failed to create Discord thread for session {}: {}", session_id, made.error().message());
    return unchanged;
  }
  const std::string thread_id = base::json::GetString(*made, "id");
  if (thread_id.empty()) return unchanged;
  // ChannelID stays the parent's and ThreadID is added, the same form TargetFromChannel builds for
  // messages from inside the thread.
  MessengerTarget bound = target;
  bound.ThreadID = thread_id;
  Bind(bound, session_id);
  return {.Target = bound, .ChannelID = thread_id, .Created = true};
}

// ---- per-session consumers -------------------------------------------------------------

void Bot::RegisterSessionHandler(const std::string& session_id, std::shared_ptr<livemode::Queue<std::string>> queue) {
  inbox_.Register(session_id, std::move(queue));
}
// Like registration, these calls go straight to inbox_, keyed by session id, and do not touch
// active_ or its lock.
void Bot::UnregisterSessionHandler(const std::string& session_id) { inbox_.Unregister(session_id); }
void Bot::SendToSession(const std::string& session_id, const std::string& text) { inbox_.Deliver(session_id, text); }
std::vector<std::string> Bot::GetUnreadMessages(const std::string& session_id) { return inbox_.TakeUnread(session_id); }

}  // namespace quorvane::discord
