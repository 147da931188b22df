/*
 * Keeps conversations in memory and mirrors each to a JSON file, allowing for other processes that
 * write the same files. A message change bumps a version count and runs a callback, which queues
 * the session for a background writer; field changes and explicit saves write on the calling
 * thread. Both routes meet in WriteNow, which compares version counts to skip needless writes and
 * the file's version to notice foreign ones. Reading runs the other way: text is decoded, then
 * Adopt installs it and marks it as already saved. Look-ups and disk work use separate locks, so a
 * slow write does not block the store.
 */
#include "agent/session/session.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/websocket.hpp"
#include "protocol/message_text.hpp"

namespace quorvane::agent::session {

namespace json = base::json;
using base::Json;

// --- MessageStateHandler ----------------------------------------------------------

MessageStateHandler::MessageStateHandler(std::string session_id)
    : session_id_(std::move(session_id)), updated_at_(base::SystemClock::now()) {}

void MessageStateHandler::SetOnChanged(std::function<void()> callback) {
  std::unique_lock lk(mu_);
  // An empty function is stored as a null pointer, so Changed needs just one test. The shared
  // pointer lets a call already under way keep its callback alive while another thread replaces it
  // here.
  on_changed_ = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
}

// Ends every effective change: the caller passes its exclusive lock, still held, and gets it back
// released. The callback is copied before the unlock and run after it, so it may call back into
// this handler; run under the lock, a callback that reads the messages would deadlock.
void MessageStateHandler::Changed(std::unique_lock<std::shared_mutex>& lock) {
  updated_at_ = base::SystemClock::now();
  ++version_;
  auto cb = on_changed_;
  lock.unlock();
  if (cb) (*cb)();
}

void MessageStateHandler::AddMessage(protocol::Message message) {
  std::unique_lock lk(mu_);
  messages_.push_back(std::move(message));
  Changed(lk);
}

uint64_t MessageStateHandler::SetMessages(std::vector<protocol::Message> messages) {
  std::unique_lock lk(mu_);
  messages_ = std::move(messages);
  // Computed before Changed lets the lock go, since another thread may change the list right
  // after. With version_ at 4 this returns 5 even if an AddMessage has already made it 6, so Adopt
  // records 5 as saved and the added message still counts as unsaved.
  const uint64_t version = version_ + 1;
  Changed(lk);
  return version;
}

void MessageStateHandler::UpdateMessage(int64_t index, protocol::Message message) {
  std::unique_lock lk(mu_);
  // The sign is tested before the cast, because -1 as an unsigned number would be huge. On this
  // path the version stays the same, so a write queued by the callback finds nothing new from this
  // call.
  if (index < 0 || static_cast<uint64_t>(index) >= messages_.size()) {
    auto cb = on_changed_;
    lk.unlock();
    if (cb) (*cb)();
    return;
  }
  messages_[static_cast<size_t>(index)] = std::move(message);
  Changed(lk);
}

std::vector<protocol::Message> MessageStateHandler::GetMessages() const {
  std::shared_lock lk(mu_);
  return messages_;
}

std::optional<protocol::Message> MessageStateHandler::GetLastMessage() const {
  std::shared_lock lk(mu_);
  // Calling back() on an empty vector is undefined, so an empty list gives nullopt.
  if (messages_.empty()) return std::nullopt;
  return messages_.back();
}

size_t MessageStateHandler::Count() const {
  std::shared_lock lk(mu_);
  return messages_.size();
}

base::SystemClock::time_point MessageStateHandler::UpdatedAt() const {
  std::shared_lock lk(mu_);
  return updated_at_;
}

uint64_t MessageStateHandler::Version() const {
  std::shared_lock lk(mu_);
  return version_;
}

MessageStateHandler::Snapshot MessageStateHandler::TakeSnapshot() const {
  std::shared_lock lk(mu_);
  // One lock covers both reads, so the version describes exactly these messages. Read apart, a
  // change in between could be recorded as saved without being in the file.
  return Snapshot{messages_, version_};
}

// --- Session ----------------------------------------------------------------------

Session::Session(std::string id, base::SystemClock::time_point created_at, std::shared_ptr<FileTracker> tracker)
    : id_(id), created_at_(created_at), state_(std::move(id)), tracker_(std::move(tracker)) {}

SessionFields Session::Fields() const {
  std::lock_guard lk(mu_);
  return fields_;
}

namespace {

Json TodosJson(const std::optional<std::vector<protocol::Todo>>& todos) {
  // A list that never existed becomes null, while an existing but empty list becomes []; readers
  // can tell the two apart.
  if (!todos) return Json();
  Json a = Json::array();
  for (const auto& t : *todos) a.push_back(protocol::ToJson(t));
  return a;
}

template <typename T>
Json ListJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(protocol::ToJson(e));
  return a;
}

}  // namespace

Json ToJson(const Session& s) {
  // The fields are copied once, so every value taken from them below belongs to the same moment.
  // The messages are left out of this form, and total_cost appears here but not in the session
  // file.
  SessionFields f = s.Fields();
  Json j = Json::object();
  j["id"] = s.ID();
  j["todos"] = TodosJson(f.Todos);
  if (!f.MessageQueue.empty()) j["message_queue"] = ListJson(f.MessageQueue);
  protocol::PutSandbox(j, f.Sandbox);
  j["total_cost"] = f.TotalCost;
  j["plan_approved"] = f.PlanApproved;
  j["plan_review_requested"] = f.PlanReviewRequested;
  j["created_at"] = base::FormatRFC3339Nano(s.CreatedAt());
  return j;
}

// --- SessionData ------------------------------------------------------------------

namespace {

// The writer cleans every string; raw tool arguments are copied as they came, so a
// message whose arguments hold ill-formed UTF-8 is cleaned first.
Json MessagesJson(const std::vector<protocol::Message>& messages) {
  Json a = Json::array();
  for (const auto& m : messages) {
    bool dirty = false;
    // Only tool inputs are examined. The usual message is encoded in place, and the cost of a full
    // copy is paid just for one with ill-formed input.
    for (const auto& u : m.ToolUse) dirty = dirty || !base::ValidUTF8(u.Input.text);
    if (!dirty) {
      a.push_back(protocol::ToJson(m));
      continue;
    }
    protocol::Message clean = m;
    for (auto& u : clean.ToolUse) u.Input.text = base::SanitizeUTF8(u.Input.text);
    a.push_back(protocol::ToJson(clean));
  }
  return a;
}

}  // namespace

std::string EncodeSessionData(const SessionData& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["messages"] = MessagesJson(d.Messages);
  j["todos"] = TodosJson(d.Todos);
  if (!d.MessageQueue.empty()) j["message_queue"] = ListJson(d.MessageQueue);
  protocol::PutSandbox(j, d.Sandbox);
  j["plan_approved"] = d.PlanApproved;
  j["plan_review_requested"] = d.PlanReviewRequested;
  j["created_at"] = base::FormatRFC3339Nano(d.CreatedAt);
  // Like an empty message queue, an empty writer name is left out rather than written as an empty
  // value; decoding then leaves the member at its default.
  if (!d.SavedBy.empty()) j["saved_by"] = d.SavedBy;
  return json::Dump(j, 2);
}

base::Result<SessionData> DecodeSessionData(std::string_view text) {
  // The message list of a file in the form this store writes is read in the same pass
  // that finds the members (it is nearly all of the file); any other form is read from
  // the member's text below.
  std::optional<std::vector<protocol::Message>> plain;
  size_t message_members = 0;
  auto members = json::ObjectMembersTaking(text, [&](const std::string& key, std::string_view rest) -> std::optional<size_t> {
    if (!base::EqualFold(key, "messages")) return std::nullopt;
    // The fast result counts only for a single member spelled exactly "messages". A second one, or
    // a spelling such as "Messages", drops it, and the loop below decodes from the raw text
    // instead. For "messages" followed by "MESSAGES", the count reaches 2 and the list already
    // read is discarded.
    if (++message_members > 1 || key != "messages") {
      plain.reset();
      return std::nullopt;
    }
    auto read = protocol::detail::ReadPlainMessagesPrefix(rest);
    if (!read) return std::nullopt;
    plain = std::move(read->messages);
    // Returning the length tells the scanner how much of the text was consumed here; nullopt
    // leaves the value for it to go over itself.
    return read->length;
  });
  if (!members) return base::Fail(members.error());
  if (message_members != 1) plain.reset();
  SessionData d;
  // Messages are decoded from their own text so that tool arguments keep their bytes;
  // the other members are read from a parsed object by the usual strict rules.
  Json rest = Json::object();
  for (const auto& [key, raw] : *members) {
    if (base::EqualFold(key, "messages")) {
      if (plain) {
        d.Messages = std::move(*plain);
        plain.reset();
        continue;
      }
      // A null member leaves the messages as they are, so a file with just that decodes to an
      // empty conversation.
      if (raw == "null") continue;
      auto msgs = protocol::DecodeMessages(raw);
      if (!msgs) return base::Fail(base::Wrapf(msgs.error(), "messages{}", msgs.error()));
      d.Messages = std::move(*msgs);
      continue;
    }
    auto v = json::Parse(raw);
    if (!v) return base::Fail(v.error());
    rest[key] = std::move(*v);
  }
  json::Reader r;
  r.Field(rest, "id", d.ID);
  if (json::Reader::Member(rest, "todos")) {
    std::vector<protocol::Todo> todos;
    r.Field(rest, "todos", todos);
    d.Todos = std::move(todos);
  }
  r.Field(rest, "message_queue", d.MessageQueue);
  protocol::ReadSandbox(r, rest, d.Sandbox);
  r.Field(rest, "plan_approved", d.PlanApproved);
  r.Field(rest, "plan_review_requested", d.PlanReviewRequested);
  std::string created;
  r.Field(rest, "created_at", created);
  r.Field(rest, "saved_by", d.SavedBy);
  // Type errors from the field reads above are gathered in the reader and checked once here,
  // before created is interpreted.
  if (auto s = r.status(); !s) return base::Fail(s.error());
  // A missing or empty time is accepted and leaves CreatedAt at the clock's epoch, which
  // ListSessions sorts behind later times; a malformed one fails the decode.
  if (!created.empty()) {
    auto t = base::ParseRFC3339(created);
    if (!t) return base::Fail("created_at: not an RFC 3339 time");
    d.CreatedAt = *t;
  }
  return d;
}

base::Status CheckSessionID(std::string_view id) {
  // The view is given its length of 3 because the NUL would otherwise end the literal and go
  // unchecked. The size limit follows from the temporary name: 1 byte for the leading dot, 228 for
  // the id, 10 for ".json.tmp-" and 16 hex digits make 255.
  const bool plain_name = !id.empty() && id.size() <= kMaxSessionIDBytes && id != "." && id != ".." &&
                          id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain_name) return {};
  // A long id is shown by its start.
  constexpr size_t kShown = 64;
  // Quoting comes after the cut and the dots after the quoting, so they stand outside the quotes.
  // An id of 300 bytes shows at most its first 64, then "...".
  std::string shown = base::Quote(base::TruncateUTF8(id, kShown));
  if (id.size() > kShown) shown += "...";
  return base::Fail(fmt::format(
      "session id {} cannot name a session file: an id is 1 to {} bytes without \"/\", backslash or NUL, "
      "and is not \".\" or \"..\"",
      shown, kMaxSessionIDBytes));
}

bool IsStorableSessionID(std::string_view id) { return CheckSessionID(id).has_value(); }

namespace {

// Guards writer_role, which a front end may set while writer threads build names from it.
std::mutex writer_role_mu;
std::string writer_role = "quorvane";

// Whether `list` begins with every message of `prefix`.
bool BeginsWith(const std::vector<protocol::Message>& list, const std::vector<protocol::Message>& prefix) {
  // The size test must come first, since std::equal with three iterators would read past a shorter
  // list. [a, b, c] begins with [a, b] and with an empty list, but not with [a, x].
  return prefix.size() <= list.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

}  // namespace

void SetWriterRole(std::string role) {
  std::lock_guard lk(writer_role_mu);
  writer_role = std::move(role);
}

std::string WriterName() {
  std::lock_guard lk(writer_role_mu);
  return fmt::format("{} (pid {})", writer_role, platform::ws::CurrentProcess());
}

// --- SessionManager ---------------------------------------------------------------

SessionManager::SessionManager(fs::path storage_dir, FileTrackerFactory new_file_tracker)
    : storage_dir_(std::move(storage_dir)), new_file_tracker_(std::move(new_file_tracker)) {
  if (!storage_dir_.empty()) {
    // A failure here is only logged and the store still works in memory; WriteNow tries to make
    // the folder again before each write and reports the failure then.
    if (auto s = platform::MakeDirs(storage_dir_, 0700); !s) {
      base::log::Warnf("failed to create storage dir: {}", s.error());
    }
  }
  LoadAll();
}

std::optional<fs::path> SessionManager::SessionPath(std::string_view id) const {
  // nullopt has two causes, a store without a folder and an id that cannot name a file. WriteNow
  // tests the folder first to tell them apart.
  if (storage_dir_.empty() || !IsStorableSessionID(id)) return std::nullopt;
  return storage_dir_ / (std::string(id) + ".json");
}

SessionPtr SessionManager::NewSession(const std::string& id) {
  return std::make_shared<Session>(id, base::SystemClock::now(),
                                   new_file_tracker_ ? new_file_tracker_() : nullptr);
}

SessionPtr SessionManager::CreateSession() { return CreateSessionWithID("s_" + base::NewUUID()); }

// The caller must keep writers away until this returns, by the file lock or because nobody else
// has the session yet. SetMessages may run the callback and queue a write before the saved
// versions are set; that writer waits for the file lock, then finds nothing to do. The fields lock
// is released before the messages are set, so the callback runs without it.
void SessionManager::Adopt(Session& s, SessionData d, const std::optional<platform::FileVersion>& version) {
  {
    std::lock_guard lk(s.mu_);
    s.fields_.Todos = std::move(d.Todos);
    s.fields_.MessageQueue = std::move(d.MessageQueue);
    s.fields_.Sandbox = std::move(d.Sandbox);
    s.fields_.PlanApproved = d.PlanApproved;
    s.fields_.PlanReviewRequested = d.PlanReviewRequested;
    // The count goes up even though the state came from disk, and the saved count follows it, so
    // the new fields are not taken for an unsaved change.
    s.saved_fields_version_ = ++s.fields_version_;
  }
  s.saved_messages_version_ = s.state_.SetMessages(std::move(d.Messages));
  s.saved_ = true;
  s.saved_synced_ = true;
  s.disk_version_ = version;
}

SessionPtr SessionManager::LoadFile(const std::string& id) const {
  auto path = SessionPath(id);
  if (!path) return nullptr;
  // The version is taken before the text. If the file changes in between, the recorded version is
  // the older one and the next check reads the file again; in the opposite order that change would
  // go unnoticed.
  auto version = platform::VersionOf(*path);
  if (!version) return nullptr;
  auto text = platform::ReadFile(*path);
  if (!text) return nullptr;
  auto d = DecodeSessionData(*text);
  // A file whose content names another id is not accepted for this one.
  if (!d || d->ID != id) return nullptr;
  auto s = std::make_shared<Session>(id, d->CreatedAt, new_file_tracker_ ? new_file_tracker_() : nullptr);
  Adopt(*s, std::move(*d), *version);
  return s;
}

SessionPtr SessionManager::LoadAndRegister(const std::string& id) {
  auto loaded = LoadFile(id);
  if (!loaded) return nullptr;
  std::unique_lock lk(mu_);
  // The file was read without the store's lock, so another thread may have registered the id
  // meanwhile. emplace then keeps the existing entry and returns it, and callers share one object
  // per id instead of saving two copies over each other.
  return sessions_.emplace(id, std::move(loaded)).first->second;
}

// Stricter than GetSession: it waits for a write under way and takes up a changed file even when
// this copy holds unsaved changes, which are then replaced. A file that has vanished or cannot be
// decoded leaves the copy in memory as it is.
base::Result<SessionPtr> SessionManager::Reload(const std::string& id) {
  if (auto rule = CheckSessionID(id); !rule) return base::Fail(rule.error());
  SessionPtr s;
  {
    std::shared_lock lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
  }
  if (!s) s = LoadAndRegister(id);
  if (!s) return base::Fail(base::NotFoundError(fmt::format("session {} does not exist", id)));
  auto path = SessionPath(id);
  if (!path) return s;  // kept in memory only
  std::lock_guard file(s->file_mu_);
  auto version = platform::VersionOf(*path);
  // An absent disk_version_ compares unequal to any version, so a session whose own file was never
  // seen here is read.
  if (!version || s->disk_version_ == *version) return s;
  auto text = platform::ReadFile(*path);
  auto d = text ? DecodeSessionData(*text) : base::Result<SessionData>(base::Fail(text.error()));
  if (!d) {
    base::log::Warnf("session {}: cannot read {} again: {}", id, path->string(), d.error().message());
    return s;
  }
  Adopt(*s, std::move(*d), *version);
  s->save_refused_ = false;
  return s;
}

// Repeats the look-up under the exclusive lock, because the id may have been registered while the
// disk was being checked. An id that cannot name a file still gets a session when there is a
// storage folder; its write fails and is logged, and it lives in memory only.
SessionPtr SessionManager::CreateSessionWithID(const std::string& id) {
  {
    std::shared_lock lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  // Another process may have made it since this store was loaded.
  if (auto loaded = LoadAndRegister(id)) return loaded;
  SessionPtr s;
  {
    std::unique_lock lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    s = NewSession(id);
    sessions_.emplace(id, s);
  }
  // Written at once, outside the store's lock: look-ups never wait for the disk, and
  // neither does the creator, whose file a writer syncs next.
  if (auto st = WriteNow(*s, false); !st) {
    base::log::Warnf("session {}: failed to save: {}", id, st.error().message());
  } else {
    // The first write was unsynced, so saved_synced_ is false and the queued write goes through
    // although the content has not changed.
    Schedule(s);
  }
  return s;
}

// Brings a registered session up to date with its file, giving up silently whenever that would
// lose local work or the file cannot be used. The copy in memory then stays valid for the look-up.
void SessionManager::CatchUp(const SessionPtr& s) {
  auto path = SessionPath(s->ID());
  if (!path) return;
  // A write under way decides for itself, unless this copy's writes are refused: that
  // write is refused too, and the look-up waits for it to take the file up after it.
  std::unique_lock file(s->file_mu_, std::try_to_lock);
  if (!file.owns_lock()) {
    if (!s->save_refused_) return;
    file.lock();
  }
  auto version = platform::VersionOf(*path);
  // Without a recorded version there is nothing to compare the file with, so a session that has
  // not yet read or written its own file is left alone.
  if (!version || !s->disk_version_ || s->disk_version_ == *version) return;
  {
    std::lock_guard lk(s->mu_);
    if (s->deleted_) return;
    // Unsaved field changes stop the take-over just as unsaved messages do below, unless a save
    // was refused.
    if (!s->save_refused_ && s->saved_fields_version_ != s->fields_version_) return;
  }
  // Changes not yet on disk wait for their write, unless the file's changes already
  // refused it: then this store could never save the session again.
  if (!s->save_refused_ && (!s->saved_ || s->saved_messages_version_ != s->state_.Version())) return;
  auto text = platform::ReadFile(*path);
  if (!text) return;
  auto d = DecodeSessionData(*text);
  // A file that does not decode, or names another id, changes nothing; a refused state also stays,
  // so the next look-up tries again.
  if (!d || d->ID != s->ID()) return;
  if (s->save_refused_) {
    base::log::Printf("session {}: taking up {} as {} left it", s->ID(), path->string(),
                      d->SavedBy.empty() ? std::string("another process") : d->SavedBy);
  }
  Adopt(*s, std::move(*d), *version);
  s->save_refused_ = false;
}

SessionPtr SessionManager::GetSession(const std::string& id) {
  SessionPtr found;
  {
    std::shared_lock lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) found = it->second;
  }
  if (found) {
    // Runs after the store's lock is released, so reading one session's file does not hold up
    // look-ups of others.
    CatchUp(found);
    return found;
  }
  if (auto loaded = LoadAndRegister(id)) return loaded;
  if (id == "default") return CreateSessionWithID(id);
  return nullptr;
}

std::vector<SessionPtr> SessionManager::ListSessions() const {
  std::vector<SessionPtr> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
  }
  // The list comes from the map in id order, and the stable sort keeps that order for sessions
  // created at the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionPtr& a, const SessionPtr& b) { return a->CreatedAt() > b->CreatedAt(); });
  return out;
}

base::Status SessionManager::Save(const std::string& id) {
  if (storage_dir_.empty()) return {};
  SessionPtr s;
  {
    std::shared_lock lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail(base::NotFoundError("session not found: " + id));
    s = it->second;
  }
  return WriteNow(*s);
}

base::Status SessionManager::SaveSession(const SessionPtr& session) {
  if (!session) return base::Fail("no session");
  return WriteNow(*session);
}

void SessionManager::SaveAll() {
  // ListSessions hands over its own copy of the pointers, so the store's lock is not held during
  // these writes, and one failure does not stop the rest.
  for (const auto& s : ListSessions()) base::log::Dropped(WriteNow(*s), "save session " + s->ID());
}

base::Status SessionManager::WriteNow(Session& s, bool sync) {
  if (storage_dir_.empty()) return {};
  auto path = SessionPath(s.ID());
  if (!path) {
    auto rule = CheckSessionID(s.ID());
    return base::Fail(rule ? base::Error("session has no file") : rule.error());
  }
  // Taken before the snapshot, so a thread that waited here writes the state as it is now. With
  // the snapshot first, a delayed older state could replace a newer file.
  std::lock_guard file(s.file_mu_);
  // The latest state, taken under the session's locks; written without them.
  SessionData d;
  uint64_t fields_version = 0;
  MessageStateHandler::Snapshot snap;
  {
    std::lock_guard lk(s.mu_);
    // A deleted session counts as success; a caller still holding the pointer cannot bring the
    // file back.
    if (s.deleted_) return {};
    snap = s.state_.TakeSnapshot();
    fields_version = s.fields_version_;
    d.Todos = s.fields_.Todos;
    d.MessageQueue = s.fields_.MessageQueue;
    d.Sandbox = s.fields_.Sandbox;
    d.PlanApproved = s.fields_.PlanApproved;
    d.PlanReviewRequested = s.fields_.PlanReviewRequested;
  }
  // Skips the write when both counts match what was last written: messages 7 and 7, fields 2 and
  // 2. The same counts still lead to a write when a sync is wanted and the last write was
  // unsynced.
  if (s.saved_ && s.saved_messages_version_ == snap.version && s.saved_fields_version_ == fields_version &&
      (s.saved_synced_ || !sync)) {
    return {};
  }
  d.ID = s.ID();
  d.Messages = std::move(snap.messages);
  d.CreatedAt = s.CreatedAt();
  d.SavedBy = WriterName();
  // A failed write leaves the file as the last good write made it.
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "failed to save session {} to {}: {}", base::Quote(s.ID()),
                                  path->string(), cause));
  };
  // Another process wrote the file since this store last saw it: its messages are kept
  // unless this conversation holds them all.
  if (auto now = platform::VersionOf(*path); now && s.disk_version_ != *now) {
    auto text = platform::ReadFile(*path);
    auto theirs = text ? DecodeSessionData(*text) : base::Result<SessionData>(base::Fail(text.error()));
    // With [a, b] in the file and [a, b, c] here, the write goes on, as nothing is lost. With [a,
    // b, x] in the file it is refused, since x would vanish. Only messages are compared, and a
    // file that cannot be decoded does not refuse the write.
    if (theirs && !BeginsWith(d.Messages, theirs->Messages)) {
      s.save_refused_ = true;
      return failed(base::Error(fmt::format(
          "{} changed this session since it was loaded here, and its messages are not all in this "
          "conversation; the file is left as it wrote it (resume the session to continue from it)",
          theirs->SavedBy.empty() ? std::string("another process") : theirs->SavedBy)));
    }
  }
  if (auto st = platform::MakeDirs(storage_dir_, 0700); !st) return failed(st.error());
  const std::string text = EncodeSessionData(d);
  if (auto st = sync ? platform::WriteFileAtomic(*path, text, 0600) : platform::WriteFileAtomicUnsynced(*path, text, 0600);
      !st) {
    return failed(st.error());
  }
  s.saved_ = true;
  s.save_refused_ = false;
  s.saved_synced_ = sync;
  // Records the snapshot's counts, not the current ones, so a change made during the write still
  // counts as unsaved.
  s.saved_messages_version_ = snap.version;
  s.saved_fields_version_ = fields_version;
  // Notes the version this write produced; otherwise the next save or look-up would take it for
  // another process's work.
  if (auto now = platform::VersionOf(*path)) s.disk_version_ = *now;
  return {};
}

void SessionManager::Schedule(const SessionPtr& s) {
  if (storage_dir_.empty() || !s) return;
  std::lock_guard lk(queue_mu_);
  if (stopping_) return;
  // The threads start with the first queued session, so a store that never queues one runs none.
  if (!writers_started_) {
    writers_started_ = true;
    // Two writers: one session's long write never holds up the others for long.
    // Nobody waits on a write at once: the threads of the turns run first.
    for (int i = 0; i < 2; ++i) {
      writers_.Spawn("writer", [this](const base::Context&) {
        platform::LowerCurrentThreadPriority();
        WriterLoop();
      });
    }
  }
  if (s->queued_) return;  // its coming write takes this change too
  s->queued_ = true;
  // The queue holds weak pointers, so a waiting entry does not keep alive a session that everyone
  // else has dropped.
  queue_.push_back(s);
  // Counts queue entries, not changes: three changes made while the session waits add one,
  // matching the single write that covers them.
  ++scheduled_;
  // Writers and Flush wait on the same condition variable. Waking just one thread could pick a
  // Flush caller and leave the new entry without a writer.
  queue_cv_.notify_all();
}

void SessionManager::WriterLoop() {
  std::unique_lock lk(queue_mu_);
  for (;;) {
    queue_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ is set. While entries remain the loop goes on, so the
    // queue is drained before the thread ends.
    if (queue_.empty()) return;
    SessionPtr s = queue_.front().lock();
    queue_.pop_front();
    // Cleared before the write begins, so a change made during it queues the session again instead
    // of relying on a snapshot that may already be taken.
    if (s) s->queued_ = false;
    lk.unlock();
    if (s) {
      auto st = WriteNow(*s);
      // write_warned_ belongs to the file lock, which WriteNow has released by now, so it is taken
      // again. The flag limits a lasting failure to one warning until a write succeeds.
      std::lock_guard file(s->file_mu_);
      if (!st && !s->write_warned_) {
        base::log::Warnf("session {}: auto-save failed: {}", s->ID(), st.error().message());
        s->write_warned_ = true;
      } else if (st) {
        s->write_warned_ = false;
      }
    }
    lk.lock();
    // Counted even when the session is gone or its write failed; otherwise Flush would wait
    // forever for that entry.
    ++finished_;
    queue_cv_.notify_all();
  }
}

void SessionManager::Flush() {
  std::unique_lock lk(queue_mu_);
  // The target is fixed on entry, so sessions queued later do not raise it: with 5 scheduled and 3
  // finished, it waits for the count to reach 5.
  const uint64_t target = scheduled_;
  queue_cv_.wait(lk, [&] { return finished_ >= target || (stopping_ && queue_.empty()); });
}

SessionManager::~SessionManager() {
  Flush();
  {
    std::lock_guard lk(queue_mu_);
    // Set under the queue lock so that a writer between testing its condition and going to sleep
    // cannot miss it. From here on Schedule drops new requests.
    stopping_ = true;
  }
  queue_cv_.notify_all();
  writers_.Join();
}

void SessionManager::DeleteSession(const std::string& id) {
  SessionPtr s;
  {
    // The entry leaves the map first, so new look-ups no longer find this object while its file is
    // being removed.
    std::unique_lock lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      s = it->second;
      sessions_.erase(it);
    }
  }
  // A write under way ends before the file goes; none comes after.
  std::unique_lock<std::mutex> file;
  if (s) {
    // Waits for a running write, then stays held until the function returns. With deleted_ set
    // under the session's lock, a later WriteNow returns before touching the file.
    file = std::unique_lock(s->file_mu_);
    std::lock_guard slk(s->mu_);
    s->deleted_ = true;
  }
  // This check also covers the remove_all below: with an empty id, storage_dir_ / id would be the
  // storage folder itself. Errors go to ec and are ignored, so a missing file or folder is no
  // failure.
  if (auto path = SessionPath(id)) {
    std::error_code ec;
    fs::remove(*path, ec);
    // The session's folder (its plan) goes with it.
    fs::remove_all(storage_dir_ / id, ec);
  }
}

base::Status SessionManager::Update(const SessionPtr& session, const std::function<bool(SessionFields&)>& change) {
  if (!session) return base::Fail("no session");
  {
    std::lock_guard lk(session->mu_);
    // The callback runs under the session's non-recursive lock, so it must not call Fields or
    // Update on the same session. It must return true for any edit: after false the count stays
    // and nothing is written.
    if (!change(session->fields_)) return {};
    ++session->fields_version_;
  }
  // Written before the call returns (a queued message is kept once it is answered),
  // but outside the session's lock, which look-ups take.
  return WriteNow(*session);
}

void SessionManager::SaveOnChange(const SessionPtr& session) {
  if (!session) return;
  // The session owns the handler that owns this callback, so a shared pointer here would form a
  // cycle and the session would never be freed.
  std::weak_ptr<Session> weak = session;
  session->StateHandler().SetOnChanged([this, weak] {
    if (auto s = weak.lock()) Schedule(s);
  });
}

void SessionManager::LoadAll() {
  if (storage_dir_.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(storage_dir_, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The last dot decides, so "s_1.json" is taken, while a leftover temporary file such as
    // ".s_1.json.tmp-0f" ends in ".tmp-0f" and is passed over.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the result repeatable when two files carry the
  // same id: the later name replaces the earlier one in the map.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::unique_lock lk(mu_);
  for (const auto& file : files) {
    auto version = platform::VersionOf(file);
    auto text = platform::ReadFile(file);
    // A file that cannot be read or decoded, or whose id could not name a file, is skipped and
    // left in place; the others still load.
    if (!version || !text) continue;
    auto d = DecodeSessionData(*text);
    if (!d || !IsStorableSessionID(d->ID)) continue;
    auto s = std::make_shared<Session>(d->ID, d->CreatedAt, new_file_tracker_ ? new_file_tracker_() : nullptr);
    // The file of another id is not this session's: its first write goes to its own.
    const bool own = file.filename() == d->ID + ".json";
    // Copied because the next line moves the decoded data away.
    const std::string id = d->ID;
    Adopt(*s, std::move(*d), own ? std::optional(*version) : std::nullopt);
    // Adopt marked the state as saved, which does not hold for a file under another name. If
    // "b.json" holds the id "a", the session registers as "a" and its first write creates
    // "a.json".
    if (!own) s->saved_ = false;
    sessions_[id] = std::move(s);
  }
}

}  // namespace quorvane::agent::session
