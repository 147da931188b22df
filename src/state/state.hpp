// The messenger state store: which agent session each messenger destination (a Telegram
// chat, a Discord channel, thread or direct-message conversation) is linked to, the
// primary Telegram chat and when sessions were last seen, kept across runs in
// `state.json` in the product folder.
//
//   auto store = state::NewManager();               // loads state.json when it exists
//   if (!store) return Fail(store.error());         // only when the folder can't be made
//   (*store)->SetSessionBinding({.Platform = "discord", .GuildID = "g", .ChannelID = "c"}, "s1", "discord");
//   std::string id = (*store)->GetSessionForTarget({.Platform = "telegram", .ChatID = 42});
//
// One store per live-mode controller, shared with both bots. The file is read once, when
// the store is made; every setter changes the state in memory, then rewrites the whole
// file atomically (a crash leaves the old or the new file, never a cut one). A file that
// can't be read or decoded is moved aside to `state.json.corrupt.<Unix ms>` and the store
// starts empty, so live mode still starts. A failed write is returned to the setter's
// caller; the change stays in memory and goes out with the next write. Nothing is ever
// removed from the maps.
//
// The file (a format shared with the other programs of the live-mode side): two-space
// indented JSON without a final newline; keys in the order of the records below, map
// keys in byte order of their text (Telegram chat ids as decimal text, so negative ids
// come first); "<", ">" and "&" inside strings escaped as \u003c, \u003e, \u0026; times
// as RFC 3339 in the local zone with nanoseconds, trailing zeros dropped. Reading
// ignores unknown keys, takes a missing key or a null map as empty.
//
// Thread-safe: one lock guards the state and every write of the file. Two processes
// with a store each do not coordinate: the last write wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace quorvane::state {

inline constexpr std::string_view kPlatformTelegram = "telegram";
inline constexpr std::string_view kPlatformDiscord = "discord";
inline constexpr std::string_view kModeDiscord = "discord";
inline constexpr std::string_view kModeLegacy = "legacy";

// One messenger destination. For a Discord thread, ThreadID holds the thread and
// ChannelID its parent channel.
struct MessengerTarget {
  std::string Platform;   // "platform": "telegram" or "discord", exactly
  int64_t ChatID = 0;     // "chat_id", left out when 0: the Telegram chat
  std::string GuildID;    // "guild_id", left out when empty
  std::string ChannelID;  // "channel_id", left out when empty
  std::string ThreadID;   // "thread_id", left out when empty
  std::string UserID;     // "user_id", left out when empty: a direct-message conversation
  bool operator==(const MessengerTarget&) const = default;
};

// The binding key of a target, by the first rule that applies:
//   discord + guild + thread  "discord:guild:<g>:channel:<c>:thread:<t>" (c may be empty)
//   discord + guild + channel "discord:guild:<g>:channel:<c>"
//   discord + channel         "discord:channel:<c>"
//   discord + user            "discord:dm:<u>"
//   telegram + chat id not 0  "telegram:chat:<id>"
// Anything else (another or differently cased platform, no usable id): "", no key.
std::string Key(const MessengerTarget& target);

struct SessionBinding {
  MessengerTarget Target;                     // "target"
  std::string SessionID;                      // "session_id"
  std::string Mode;                           // "mode", left out when empty
  base::SystemClock::time_point UpdatedAt{};  // "updated_at"
  bool operator==(const SessionBinding&) const = default;
};

// The whole file.
struct State {
  std::map<int64_t, std::string> ActiveSessions;                  // "active_sessions": Telegram chat -> session
  std::map<std::string, std::string> DiscordActiveSessions;       // "discord_active_sessions": channel -> session
  std::map<std::string, SessionBinding> SessionBindings;          // "session_bindings", left out when empty
  int64_t PrimaryChatID = 0;                                      // "primary_chat_id"
  std::map<std::string, base::SystemClock::time_point> LastSeen;  // "last_seen": session -> time
  bool operator==(const State&) const = default;
};

// The file's text for a state.
std::string EncodeState(const State& s);
// Reads a file's text. Fails on text that is not JSON of this shape ("failed to decode
// state.json: ...").
[[nodiscard]] base::Result<State> DecodeState(std::string_view text);

struct ManagerOptions {
  // The folder of state.json; empty: the product folder.
  std::filesystem::path dir;
  // The clock of binding and heartbeat times; empty: the system clock.
  std::function<base::SystemClock::time_point()> now;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Reads the file and adds its entries to the state, then binds, under a "legacy"
  // binding, every Telegram chat and Discord channel of the plain tables that has no
  // binding of its key yet; the migrated bindings reach the file with the next write.
  // A read or decoding failure is returned and changes nothing (a missing file is a
  // not-found error).
  [[nodiscard]] base::Status Load();
  // Writes the whole state.
  [[nodiscard]] base::Status Save();

  std::map<int64_t, std::string> GetActiveSessions() const;
  // Sets the chat's entry of the Telegram table (bindings are not touched), then saves.
  [[nodiscard]] base::Status SetActiveSession(int64_t chat_id, const std::string& session_id);
  std::map<std::string, std::string> GetDiscordActiveSessions() const;
  // Sets the channel's entry of the Discord table and its "legacy" binding, then saves.
  [[nodiscard]] base::Status SetDiscordActiveSession(const std::string& channel_id, const std::string& session_id);
  std::map<std::string, SessionBinding> GetSessionBindings() const;
  // Binds the target's key to the session (a target without a key changes nothing and
  // succeeds); a Telegram chat also gets its plain entry, a Discord target its channel's
  // (so a thread's parent channel points at the thread's session); then saves.
  [[nodiscard]] base::Status SetSessionBinding(const MessengerTarget& target, const std::string& session_id,
                                               const std::string& mode);
  // The bound session of the target's key (even an empty one), else the plain table's
  // entry of its Telegram chat or Discord channel; "" when none.
  std::string GetSessionForTarget(const MessengerTarget& target) const;
  int64_t GetPrimaryChatID() const;
  [[nodiscard]] base::Status SetPrimaryChatID(int64_t chat_id);
  // Records now as the session's last-seen time, then saves.
  [[nodiscard]] base::Status UpdateHeartbeat(const std::string& session_id);
  // True when the session was seen less than 5 minutes ago.
  bool IsSessionActive(const std::string& session_id) const;
  std::map<std::string, base::SystemClock::time_point> GetLastSeen() const;

 private:
  base::SystemClock::time_point Now() const;

  std::filesystem::path path_;
  std::function<base::SystemClock::time_point()> now_;
  mutable std::mutex mu_;  // data_ and every write of the file
  State data_;
};

// Makes the folder (0755, with parents) and a store over its state.json, loaded when the
// file exists; an unreadable or undecodable file is moved aside (logged) and the store
// starts empty. Fails only when the folder can't be made.
[[nodiscard]] base::Result<std::shared_ptr<Manager>> NewManager(ManagerOptions options = {});

}  // namespace quorvane::state
