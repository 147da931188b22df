// Sessions: one conversation each, its messages, to-dos, waiting messages, batch-worker
// sandbox fields and plan flags, kept in memory by the session store and on disk as one
// JSON file per session.
//
// Saving: every change of a session's messages (through SaveOnChange) marks it for its
// writer, which takes the latest snapshot of the session and writes the file
// atomically, outside every lock a look-up or another session takes; changes made while
// a write is under way are written next, together. A change of its fields (Update) and
// an explicit Save write at once, outside those locks too.
// Flush waits until every change made before it is on disk. A write of the writers that
// fails is logged once per session until one succeeds again; SaveSession returns its
// failure, naming the file, and a run saves its session so at its end. A failed write
// never replaces the file: it keeps what the last good write put there.
//
// Several processes may hold one session (two terminal UIs, a UI and the daemon): a
// write first looks whether the file changed since this store last read or wrote it.
// When it did and the file holds messages this session's list does not begin with, the
// write is refused, naming the process that wrote the file ("saved_by"), so that
// neither conversation is lost. A look-up of a session that is not in memory, or whose
// every change is on disk, reads it from its file, as Reload does.
//
// Locks, outermost first: the store's lock, a session's lock, the session's message
// lock. A session's file lock orders the writes of that session's file with its
// deletion, and is held across a write; nothing else takes it. The message-change
// callback runs outside the message lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent::session {

namespace fs = std::filesystem;

// The files read in a session. The tracker itself lives with the context services;
// a session only holds one, fresh for every created or loaded session.
class FileTracker {
 public:
  virtual ~FileTracker() = default;
};
using FileTrackerFactory = std::function<std::shared_ptr<FileTracker>()>;

// A session's message list behind a read/write lock, with a change callback that runs
// after the lock is let go, on the caller's thread.
class MessageStateHandler {
 public:
  explicit MessageStateHandler(std::string session_id);

  void SetOnChanged(std::function<void()> callback);
  void AddMessage(protocol::Message message);
  // Returns the change count this change made.
  uint64_t SetMessages(std::vector<protocol::Message> messages);
  // An index outside the list changes nothing (the callback still runs).
  void UpdateMessage(int64_t index, protocol::Message message);

  std::vector<protocol::Message> GetMessages() const;
  std::optional<protocol::Message> GetLastMessage() const;
  size_t Count() const;
  base::SystemClock::time_point UpdatedAt() const;
  const std::string& SessionID() const { return session_id_; }

  // The list with its change count, read together.
  struct Snapshot {
    std::vector<protocol::Message> messages;
    uint64_t version = 0;
  };
  Snapshot TakeSnapshot() const;
  // The number of changes so far.
  uint64_t Version() const;

 private:
  void Changed(std::unique_lock<std::shared_mutex>& lock);

  mutable std::shared_mutex mu_;
  std::vector<protocol::Message> messages_;
  std::string session_id_;
  base::SystemClock::time_point updated_at_;
  uint64_t version_ = 0;
  std::shared_ptr<const std::function<void()>> on_changed_;
};

// The fields of a session besides its messages. Read and changed only through the
// session's lock (Session::Fields, SessionManager::Update).
struct SessionFields {
  // Absent while the session never had a to-do list (written as null).
  std::optional<std::vector<protocol::Todo>> Todos;
  std::vector<protocol::QueuedMessage> MessageQueue;  // arrival order
  protocol::SandboxSpec Sandbox;  // a batch worker's session: its confinement
  double TotalCost = 0;  // US dollars; kept in memory only
  bool PlanApproved = false;
  bool PlanReviewRequested = false;
  bool operator==(const SessionFields&) const = default;
};

class SessionManager;

class Session {
 public:
  Session(std::string id, base::SystemClock::time_point created_at, std::shared_ptr<FileTracker> tracker);

  const std::string& ID() const { return id_; }
  base::SystemClock::time_point CreatedAt() const { return created_at_; }
  MessageStateHandler& StateHandler() { return state_; }
  const MessageStateHandler& StateHandler() const { return state_; }
  const std::shared_ptr<FileTracker>& Tracker() const { return tracker_; }

  // A copy of the fields, read under the session's lock.
  SessionFields Fields() const;

 private:
  friend class SessionManager;
  std::string id_;
  base::SystemClock::time_point created_at_;
  MessageStateHandler state_;
  std::shared_ptr<FileTracker> tracker_;

  mutable std::mutex mu_;  // fields_, fields_version_, deleted_
  SessionFields fields_;
  uint64_t fields_version_ = 0;
  bool deleted_ = false;

  // The file: one write at a time, and none after the deletion.
  std::mutex file_mu_;
  // What the file holds, for skipping writes of the same state (under file_mu_).
  bool saved_ = false;
  bool saved_synced_ = false;  // that file is on the disk, not only in the cache
  uint64_t saved_messages_version_ = 0;
  uint64_t saved_fields_version_ = 0;
  bool write_warned_ = false;
  // The file as this store last read or wrote it; absent while it has not.
  std::optional<platform::FileVersion> disk_version_;
  // A save was refused because another process changed the file with messages this
  // conversation does not hold: the next look-up takes the file up (written under
  // file_mu_; read without it by a look-up that meets a write under way).
  std::atomic<bool> save_refused_ = false;
  bool queued_ = false;  // waiting for its writer (under the store's queue lock)
};

using SessionPtr = std::shared_ptr<Session>;

// The session as the daemon answers a request to create one.
base::Json ToJson(const Session& s);

// The content of a session file.
struct SessionData {
  std::string ID;
  std::vector<protocol::Message> Messages;
  std::optional<std::vector<protocol::Todo>> Todos;
  std::vector<protocol::QueuedMessage> MessageQueue;
  protocol::SandboxSpec Sandbox;
  bool PlanApproved = false;
  bool PlanReviewRequested = false;
  base::SystemClock::time_point CreatedAt{};
  // The process that wrote the file ("the terminal UI (pid 4242)"); empty in files of
  // older versions.
  std::string SavedBy;
  bool operator==(const SessionData&) const = default;
};

// How the files this process writes name it: `role` ("the daemon", "the terminal UI")
// and the process id. "quorvane" until a front end says what it is.
void SetWriterRole(std::string role);
std::string WriterName();

// Two-space indented JSON without a trailing newline; ill-formed UTF-8 is replaced.
std::string EncodeSessionData(const SessionData& d);
// Fails on anything that is not a session object (wrong types, a bad time).
[[nodiscard]] base::Result<SessionData> DecodeSessionData(std::string_view text);

// The longest id whose file can be written: the writer's temporary name beside it,
// ".<id>.json.tmp-<16 hex digits>", must fit in a file name of 255 bytes.
inline constexpr size_t kMaxSessionIDBytes = 228;

// Whether the id can name a file directly inside the storage folder (and the session's
// folder and memory file): 1 to kMaxSessionIDBytes bytes, no "/", backslash or NUL, not
// "." or "..". The failure states that rule, for front ends to refuse such an id before a
// session is made or a run starts: `session id "a/b" cannot name a session file: ...`.
[[nodiscard]] base::Status CheckSessionID(std::string_view id);
// CheckSessionID as a flag.
bool IsStorableSessionID(std::string_view id);

// All sessions of one controller, by id, each kept as <storage folder>/<id>.json.
class SessionManager {
 public:
  // An empty folder keeps everything in memory only. The folder is created (0700) and
  // every session file in it is loaded.
  explicit SessionManager(fs::path storage_dir, FileTrackerFactory new_file_tracker = {});
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new session with a fresh "s_<uuid>" id.
  SessionPtr CreateSession();
  // The session with this id: loaded when only its file has it, else created and
  // written at once when there is none (its writer then syncs it to the disk: the
  // caller does not wait for the disk).
  SessionPtr CreateSessionWithID(const std::string& id);
  // The session or nullptr; one that is only on disk (another process made it) is
  // loaded; the id "default" is created on first look-up. A session whose changes are
  // all on disk takes what another process wrote to its file since (it catches up), so
  // a run continues from the stored conversation; so does one whose last save was
  // refused because of that process's changes (what the refused save held is dropped,
  // as its error said).
  SessionPtr GetSession(const std::string& id);
  // The session as its file holds it now: read again when another process changed the
  // file since this store last read or wrote it, loaded when only the file has it. An
  // id with neither is "session <id> does not exist" (a not-found error); nothing is
  // made.
  [[nodiscard]] base::Result<SessionPtr> Reload(const std::string& id);
  // Newest creation time first.
  std::vector<SessionPtr> ListSessions() const;

  // Stops the writers once every change is written.
  ~SessionManager();

  // Writes the session's file now. "session not found: <id>" for an unknown id.
  [[nodiscard]] base::Status Save(const std::string& id);
  // Writes this session's file now and syncs it, unless the disk already holds its
  // state; a session deleted meanwhile writes nothing. A failure says which file
  // ("failed to save session \"<id>\" to <path>: <cause>"); the file then keeps what
  // the last good write put there.
  [[nodiscard]] base::Status SaveSession(const SessionPtr& session);
  // Writes every session now; failures are logged at debug.
  void SaveAll();
  // Returns once every change made before the call is written (or its write failed).
  void Flush();
  // Forgets the session and removes its file and its folder (its plan); a missing one
  // is fine.
  void DeleteSession(const std::string& id);

  // Applies `change` to the session's fields under the session's lock and, when it
  // returns true (it changed something), writes the session's file before it returns
  // (outside that lock). Returns the write's failure (the change stays in memory).
  [[nodiscard]] base::Status Update(const SessionPtr& session, const std::function<bool(SessionFields&)>& change);

  // Makes every change of the session's message list reach its writer (which skips a
  // write when the file already holds that state). The callback refers to this store,
  // which must outlive the session's changes.
  void SaveOnChange(const SessionPtr& session);

  const fs::path& StorageDir() const { return storage_dir_; }
  // The file of a session, or nullopt for an id that can have none.
  std::optional<fs::path> SessionPath(std::string_view id) const;

 private:
  void LoadAll();
  SessionPtr NewSession(const std::string& id);
  // Takes the file's messages and fields as what the session holds and the file has
  // (under the session's file lock, or before anyone else sees the session).
  static void Adopt(Session& s, SessionData d, const std::optional<platform::FileVersion>& version);
  // A session made from its file, or nullptr when there is no readable one.
  SessionPtr LoadFile(const std::string& id) const;
  // Takes the file's state when another process changed it and this session has no
  // change of its own that is not on disk.
  void CatchUp(const SessionPtr& s);
  // The session from its file: the registered one when another look-up was quicker.
  SessionPtr LoadAndRegister(const std::string& id);
  // Writes the session's file now unless it already holds this state (synced, when
  // `sync` asks for it); under the session's file lock. Unsynced, the file is whole and
  // readable at once but reaches the disk later.
  base::Status WriteNow(Session& s, bool sync = true);
  // Hands the session to its writer.
  void Schedule(const SessionPtr& s);
  void WriterLoop();

  fs::path storage_dir_;
  FileTrackerFactory new_file_tracker_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionPtr> sessions_;

  // The writers' queue: sessions waiting for a write, in order.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::weak_ptr<Session>> queue_;
  uint64_t scheduled_ = 0;  // writes queued so far
  uint64_t finished_ = 0;   // writes done (or failed) so far
  bool stopping_ = false;
  bool writers_started_ = false;
  base::TaskGroup writers_{"session writers"};  // last: joined first
};

}  // namespace quorvane::agent::session
