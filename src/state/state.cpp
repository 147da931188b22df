/*
 * Converts the messenger state to JSON text and back, and keeps one mutex-guarded copy of it that
 * is written out after changes. Encoding builds a whole document from a State; decoding walks the
 * document through small typed readers, and the first value of a wrong type ends it with an error
 * naming its path. A store is built by creating the folder, constructing the Manager and then
 * loading, since the constructor alone reads nothing. Setters change the data under the lock,
 * release it and then call Save, which takes the same lock itself. Lookups prefer the bindings and
 * use the two plain tables as a fallback.
 */
#include "state/state.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::state {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr auto kActiveWindow = std::chrono::minutes(5);

// ---- encoding

Json EncodeTarget(const MessengerTarget& t) {
  // Members are added in the order the file format promises, so a new one has to be inserted at
  // its place in that order. The platform is written even when empty, while unset ids are dropped
  // and come back as their defaults on reading.
  Json j = Json::object();
  j["platform"] = t.Platform;
  base::json::PutNonZero(j, "chat_id", t.ChatID);
  base::json::PutNonEmpty(j, "guild_id", t.GuildID);
  base::json::PutNonEmpty(j, "channel_id", t.ChannelID);
  base::json::PutNonEmpty(j, "thread_id", t.ThreadID);
  base::json::PutNonEmpty(j, "user_id", t.UserID);
  return j;
}

Json EncodeBinding(const SessionBinding& b) {
  Json j = Json::object();
  j["target"] = EncodeTarget(b.Target);
  j["session_id"] = b.SessionID;
  base::json::PutNonEmpty(j, "mode", b.Mode);
  j["updated_at"] = base::FormatRFC3339Nano(b.UpdatedAt);
  return j;
}

// ---- decoding

base::Error Failure(std::string_view what) { return base::Errorf("failed to decode state.json: {}", what); }

// An object member that is an object, or nullptr for a missing or null one.
base::Result<const Json*> ObjectMember(const Json& j, std::string_view key) {
  // There are three outcomes: a failure, a success holding nullptr, and a success holding a
  // pointer. Callers therefore test the result first and the pointer second. The pointer borrows
  // from `j` and is good only while the parsed document lives.
  const Json* v = base::json::Find(j, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return base::Fail(Failure(fmt::format("{} is not an object", key)));
  return v;
}

base::Result<std::string> StringValue(const Json& v, std::string_view where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::Fail(Failure(fmt::format("{} is not a string", where)));
  return v.get<std::string>();
}

base::Result<int64_t> IntValue(const Json& v, std::string_view where) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return base::Fail(Failure(fmt::format("{} is not a 64-bit integer", where)));
}

// A null becomes the clock's epoch rather than an error. As a last-seen time that lies far in the
// past, so under a present-day clock IsSessionActive reports such a session as inactive.
base::Result<base::SystemClock::time_point> TimeValue(const Json& v, std::string_view where) {
  if (v.is_null()) return base::SystemClock::time_point{};
  if (v.is_string()) {
    if (auto t = base::ParseRFC3339(v.get_ref<const std::string&>())) return *t;
  }
  return base::Fail(Failure(fmt::format("{} is not an RFC 3339 time", where)));
}

std::optional<int64_t> ParseChatID(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so one plus is removed first: "+42" and "42"
  // both give 42.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed. "42x" parses 42 but stops at the x and is refused, and a
  // number beyond 64 bits is refused through `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<MessengerTarget> DecodeTarget(const Json& j, std::string_view where) {
  MessengerTarget t;
  if (j.is_null()) return t;
  if (!j.is_object()) return base::Fail(Failure(fmt::format("{} is not an object", where)));
  struct Text {
    std::string_view key;
    std::string* field;
  } texts[] = {{"platform", &t.Platform},
               {"guild_id", &t.GuildID},
               {"channel_id", &t.ChannelID},
               {"thread_id", &t.ThreadID},
               {"user_id", &t.UserID}};
  // The table pairs each key with the field of `t` it fills, so the text members share one check.
  // A missing key leaves its field empty; a null one is read as an empty string.
  for (const auto& f : texts) {
    if (const Json* v = base::json::Find(j, f.key)) {
      auto s = StringValue(*v, fmt::format("{}.{}", where, f.key));
      if (!s) return base::Fail(s.error());
      *f.field = std::move(*s);
    }
  }
  if (const Json* v = base::json::Find(j, "chat_id")) {
    auto id = IntValue(*v, fmt::format("{}.chat_id", where));
    if (!id) return base::Fail(id.error());
    t.ChatID = *id;
  }
  return t;
}

base::Result<SessionBinding> DecodeBinding(const Json& j, const std::string& key) {
  SessionBinding b;
  // The path grows as decoding descends, so a bad chat id is reported under this binding's key
  // followed by ".target.chat_id".
  const std::string where = fmt::format("session_bindings[{}]", base::Quote(key));
  if (j.is_null()) return b;
  if (!j.is_object()) return base::Fail(Failure(fmt::format("{} is not an object", where)));
  if (const Json* v = base::json::Find(j, "target")) {
    auto t = DecodeTarget(*v, where + ".target");
    if (!t) return base::Fail(t.error());
    b.Target = std::move(*t);
  }
  for (auto [k, field] : {std::pair{"session_id", &b.SessionID}, std::pair{"mode", &b.Mode}}) {
    if (const Json* v = base::json::Find(j, k)) {
      auto s = StringValue(*v, fmt::format("{}.{}", where, k));
      if (!s) return base::Fail(s.error());
      *field = std::move(*s);
    }
  }
  if (const Json* v = base::json::Find(j, "updated_at")) {
    auto t = TimeValue(*v, where + ".updated_at");
    if (!t) return base::Fail(t.error());
    b.UpdatedAt = *t;
  }
  return b;
}

}  // namespace

std::string Key(const MessengerTarget& t) {
  if (t.Platform == kPlatformDiscord) {
    // The thread rule has to come before the channel rule. A target with guild g, channel c and
    // thread t satisfies both, and testing the channel first would give every thread of c the key
    // of c itself.
    if (!t.GuildID.empty() && !t.ThreadID.empty()) {
      return fmt::format("discord:guild:{}:channel:{}:thread:{}", t.GuildID, t.ChannelID, t.ThreadID);
    }
    if (!t.GuildID.empty() && !t.ChannelID.empty())
      return fmt::format("discord:guild:{}:channel:{}", t.GuildID, t.ChannelID);
    // Reached without a guild, as with targets built from the plain Discord table. The key differs
    // from the guild form, so channel c has one binding as "discord:channel:c" and possibly
    // another under its guild.
    if (!t.ChannelID.empty()) return "discord:channel:" + t.ChannelID;
    if (!t.UserID.empty()) return "discord:dm:" + t.UserID;
    return "";
  }
  if (t.Platform == kPlatformTelegram && t.ChatID != 0) return fmt::format("telegram:chat:{}", t.ChatID);
  return "";
}

std::string EncodeState(const State& s) {
  Json j = Json::object();
  // Telegram chats in the byte order of their decimal text.
  std::vector<std::pair<std::string, const std::string*>> chats;
  // The map iterates by number, which is not text order: 9 comes before 10 there, but "10" sorts
  // before "9". The session pointers borrow from `s`, which stays unchanged during the call.
  chats.reserve(s.ActiveSessions.size());
  for (const auto& [id, session] : s.ActiveSessions) chats.emplace_back(fmt::format("{}", id), &session);
  std::sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json active = Json::object();
  for (const auto& [id, session] : chats) active[id] = *session;
  j["active_sessions"] = std::move(active);

  Json discord = Json::object();
  // A map with string keys already iterates in byte order, so no sorting is needed here or for the
  // bindings and last-seen times.
  for (const auto& [channel, session] : s.DiscordActiveSessions) discord[channel] = session;
  j["discord_active_sessions"] = std::move(discord);

  if (!s.SessionBindings.empty()) {
    Json bindings = Json::object();
    for (const auto& [key, b] : s.SessionBindings) bindings[key] = EncodeBinding(b);
    j["session_bindings"] = std::move(bindings);
  }
  j["primary_chat_id"] = s.PrimaryChatID;
  Json seen = Json::object();
  for (const auto& [session, t] : s.LastSeen) seen[session] = base::FormatRFC3339Nano(t);
  j["last_seen"] = std::move(seen);
  return base::json::DumpHTMLSafe(j, 2);
}

namespace {

// Adds the entries of a file's text to `s`; a key the text lacks leaves its field as it
// was. On failure `s` may hold part of the text.
base::Status DecodeInto(std::string_view text, State& s) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to decode state.json", parsed.error()));
  const Json& j = *parsed;
  // A document that is just `null` counts as a success that adds nothing.
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(Failure("the file is not a JSON object"));

  auto active = ObjectMember(j, "active_sessions");
  if (!active) return base::Fail(active.error());
  if (*active) {
    for (const auto& [key, v] : (*active)->items()) {
      auto id = ParseChatID(key);
      if (!id)
        return base::Fail(Failure(fmt::format("active_sessions: chat id {} is not an integer", base::Quote(key))));
      auto session = StringValue(v, fmt::format("active_sessions[{}]", base::Quote(key)));
      if (!session) return base::Fail(session.error());
      // Assignment lets the file win over an entry already in `s`. If the file spells one chat as
      // both "42" and "+42", the entry visited last stays.
      s.ActiveSessions[*id] = std::move(*session);
    }
  }
  auto discord = ObjectMember(j, "discord_active_sessions");
  if (!discord) return base::Fail(discord.error());
  if (*discord) {
    for (const auto& [key, v] : (*discord)->items()) {
      auto session = StringValue(v, fmt::format("discord_active_sessions[{}]", base::Quote(key)));
      if (!session) return base::Fail(session.error());
      s.DiscordActiveSessions[key] = std::move(*session);
    }
  }
  auto bindings = ObjectMember(j, "session_bindings");
  if (!bindings) return base::Fail(bindings.error());
  if (*bindings) {
    for (const auto& [key, v] : (*bindings)->items()) {
      auto b = DecodeBinding(v, key);
      if (!b) return base::Fail(b.error());
      // The entry is stored under the key found in the file, which is not compared with Key of the
      // decoded target. Lookups go by that stored key.
      s.SessionBindings[key] = std::move(*b);
    }
  }
  // Null is skipped here because IntValue would turn it into 0 and overwrite the primary chat
  // already in `s`.
  if (const Json* v = base::json::Find(j, "primary_chat_id"); v && !v->is_null()) {
    auto id = IntValue(*v, "primary_chat_id");
    if (!id) return base::Fail(id.error());
    s.PrimaryChatID = *id;
  }
  auto seen = ObjectMember(j, "last_seen");
  if (!seen) return base::Fail(seen.error());
  if (*seen) {
    for (const auto& [key, v] : (*seen)->items()) {
      auto t = TimeValue(v, fmt::format("last_seen[{}]", base::Quote(key)));
      if (!t) return base::Fail(t.error());
      s.LastSeen[key] = *t;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<State> DecodeState(std::string_view text) {
  State s;
  if (auto st = DecodeInto(text, s); !st) return base::Fail(st.error());
  return s;
}

Manager::Manager(ManagerOptions options)
    : path_((options.dir.empty() ? paths::GetGlobalDir() : options.dir) / "state.json"), now_(std::move(options.now)) {}

// The callers hold `mu_` at this point, and the mutex is not recursive. A clock passed in the
// options must therefore not call a Manager method that locks.
base::SystemClock::time_point Manager::Now() const { return now_ ? now_() : base::SystemClock::now(); }

base::Status Manager::Load() {
  std::lock_guard lock(mu_);
  // Reading happens under the lock, so no Save of this store can fall between the read and the
  // merge and have its newer entries overwritten by older text.
  auto text = platform::ReadFile(path_);
  if (!text) return base::Fail(text.error());
  // DecodeInto may stop halfway, so it works on a copy that replaces `data_` only after success.
  // Entries known only in memory survive; for a shared key the file's value wins.
  State merged = data_;
  if (auto st = DecodeInto(*text, merged); !st) return base::Fail(st.error());
  data_ = std::move(merged);

  // Entries of the plain tables written before bindings existed get a binding of their
  // own; a binding already there is never replaced.
  const auto now = Now();
  auto migrate = [&](const MessengerTarget& target, const std::string& session_id) {
    const std::string key = Key(target);
    // Chat id 0 and an empty channel id have no key, so those entries stay in their plain table
    // without a binding.
    if (key.empty() || data_.SessionBindings.contains(key)) return;
    data_.SessionBindings[key] = SessionBinding{target, session_id, std::string(kModeLegacy), now};
  };
  for (const auto& [chat, session] : data_.ActiveSessions) {
    migrate(MessengerTarget{.Platform = std::string(kPlatformTelegram), .ChatID = chat}, session);
  }
  for (const auto& [channel, session] : data_.DiscordActiveSessions) {
    migrate(MessengerTarget{.Platform = std::string(kPlatformDiscord), .ChannelID = channel}, session);
  }
  return base::Ok();
}

base::Status Manager::Save() {
  // Encoding and writing share one lock hold, so an older snapshot can't land on disk after a
  // newer one. If two setters both change the data before either saves, the first save writes both
  // changes and the second writes the same state again.
  std::lock_guard lock(mu_);
  return platform::WriteFileAtomic(path_, EncodeState(data_), 0644);
}

std::map<int64_t, std::string> Manager::GetActiveSessions() const {
  // The getters hand out copies, so a caller can iterate over the result without the lock and sees
  // no later changes.
  std::lock_guard lock(mu_);
  return data_.ActiveSessions;
}

base::Status Manager::SetActiveSession(int64_t chat_id, const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    // An existing binding still decides lookups: with "telegram:chat:42" bound to s1, setting chat
    // 42 to s2 here leaves GetSessionForTarget answering s1.
    data_.ActiveSessions[chat_id] = session_id;
  }
  return Save();
}

std::map<std::string, std::string> Manager::GetDiscordActiveSessions() const {
  std::lock_guard lock(mu_);
  return data_.DiscordActiveSessions;
}

base::Status Manager::SetDiscordActiveSession(const std::string& channel_id, const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    data_.DiscordActiveSessions[channel_id] = session_id;
    MessengerTarget target{.Platform = std::string(kPlatformDiscord), .ChannelID = channel_id};
    // The key is computed before `target` is moved into the binding. An empty channel id gives no
    // key, so only the table entry is set.
    if (std::string key = Key(target); !key.empty()) {
      data_.SessionBindings[key] = SessionBinding{std::move(target), session_id, std::string(kModeLegacy), Now()};
    }
  }
  return Save();
}

std::map<std::string, SessionBinding> Manager::GetSessionBindings() const {
  std::lock_guard lock(mu_);
  return data_.SessionBindings;
}

base::Status Manager::SetSessionBinding(const MessengerTarget& target, const std::string& session_id,
                                        const std::string& mode) {
  const std::string key = Key(target);
  if (key.empty()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    data_.SessionBindings[key] = SessionBinding{target, session_id, mode, Now()};
    if (target.Platform == kPlatformTelegram && target.ChatID != 0) data_.ActiveSessions[target.ChatID] = session_id;
    // Binding thread t of channel c to s1 also points c at s1 in the plain table. A later lookup
    // of c under its guild then yields s1 unless that channel has a binding of its own.
    if (target.Platform == kPlatformDiscord && !target.ChannelID.empty()) {
      data_.DiscordActiveSessions[target.ChannelID] = session_id;
    }
  }
  return Save();
}

std::string Manager::GetSessionForTarget(const MessengerTarget& target) const {
  const std::string key = Key(target);
  if (key.empty()) return "";
  std::lock_guard lock(mu_);
  // A binding with an empty session id ends the search as well, hiding whatever the plain table
  // holds for that chat or channel.
  if (auto it = data_.SessionBindings.find(key); it != data_.SessionBindings.end()) return it->second.SessionID;
  if (target.Platform == kPlatformTelegram && target.ChatID != 0) {
    auto it = data_.ActiveSessions.find(target.ChatID);
    return it == data_.ActiveSessions.end() ? "" : it->second;
  }
  // Serves guild channels known only from the plain table, whose legacy binding lacks the guild in
  // its key. A thread without a binding falls back to its parent channel's session in the same
  // way.
  if (target.Platform == kPlatformDiscord && !target.ChannelID.empty()) {
    auto it = data_.DiscordActiveSessions.find(target.ChannelID);
    return it == data_.DiscordActiveSessions.end() ? "" : it->second;
  }
  return "";
}

int64_t Manager::GetPrimaryChatID() const {
  std::lock_guard lock(mu_);
  return data_.PrimaryChatID;
}

base::Status Manager::SetPrimaryChatID(int64_t chat_id) {
  {
    std::lock_guard lock(mu_);
    data_.PrimaryChatID = chat_id;
  }
  return Save();
}

base::Status Manager::UpdateHeartbeat(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    data_.LastSeen[session_id] = Now();
  }
  return Save();
}

bool Manager::IsSessionActive(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = data_.LastSeen.find(session_id);
  // The comparison is strict: 4:59 ago is active, exactly 5:00 is not. A time ahead of the clock
  // gives a negative age and counts as active; an unknown session is inactive.
  return it != data_.LastSeen.end() && Now() - it->second < kActiveWindow;
}

std::map<std::string, base::SystemClock::time_point> Manager::GetLastSeen() const {
  std::lock_guard lock(mu_);
  return data_.LastSeen;
}

base::Result<std::shared_ptr<Manager>> NewManager(ManagerOptions options) {
  // The constructor has the same fallback, but the folder must be known here already so that it
  // can be created before loading.
  if (options.dir.empty()) options.dir = paths::GetGlobalDir();
  if (auto st = platform::MakeDirs(options.dir, 0755); !st) return base::Fail(st.error());
  auto m = std::make_shared<Manager>(std::move(options));
  // Not-found is the normal first start: the store stays empty and the file appears with the first
  // save. Other failures, including a failed read, lead to the move below; Load has left the state
  // untouched, so the store is empty then too.
  if (auto st = m->Load(); !st && !st.error().IsNotFound()) {
    // Bindings can be made again from the chats; a store that refuses to start would
    // keep live mode off until someone mends the file by hand.
    const fs::path aside = m->Path().string() + fmt::format(".corrupt.{}", base::UnixMilli());
    // With an error_code the rename reports failure instead of throwing, and a failed move only
    // changes the warning. The store is still returned, and its next successful save replaces the
    // file left in place.
    std::error_code ec;
    fs::rename(m->Path(), aside, ec);
    if (ec) {
      base::log::Warnf("Live Mode: state file {} can't be read ({}) nor moved aside: {}", m->Path().string(),
                       st.error().message(), ec.message());
    } else {
      base::log::Warnf("Live Mode: state file {} can't be read ({}); moved it to {} and started empty",
                       m->Path().string(), st.error().message(), aside.string());
    }
  }
  return m;
}

}  // namespace quorvane::state
