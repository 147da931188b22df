// The controller's sessions: the store, and what the controller adds to it. Every
// session handed out by CreateSession, CreateSessionWithID or GetSession saves itself
// whenever its messages change; a new session is announced to the creation listeners
// (the workspace's "on_session_created" hooks).
//
//   agent::Sessions sessions(global_dir / "sessions", SessionFilesFactory());
//   sessions.OnCreated([&](const std::string& id) { hooks.Trigger("on_session_created"); });
//   auto s = sessions.CreateSession();
//   s->StateHandler().AddMessage(...);   // written to disk by the session's writer
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session/queue.hpp"
#include "agent/session/session.hpp"
#include "base/json_fwd.hpp"
#include "protocol/records.hpp"

namespace quorvane::agent {

class Sessions {
 public:
  // The store over `dir` (created, its session files loaded); an empty folder keeps
  // everything in memory.
  explicit Sessions(std::filesystem::path dir, session::FileTrackerFactory trackers = {});

  session::SessionManager& Store() { return store_; }
  // The queues of these sessions; a queueing for a session that does not exist makes
  // it as CreateSessionWithID does.
  session::MessageQueue Queue();

  session::SessionPtr CreateSession();
  // The session of that id, made (and announced) when missing; announced again when it
  // exists.
  session::SessionPtr CreateSessionWithID(const std::string& id);
  // The session or null; "default" is made on first use.
  session::SessionPtr GetSession(const std::string& id);
  // The session as its file holds it now (SessionManager::Reload), announced; an id
  // without a session fails and makes nothing.
  [[nodiscard]] base::Result<session::SessionPtr> ResumeSession(const std::string& id);
  std::vector<session::SessionPtr> ListSessions() const;
  // Replaces the session's history (the session is made when missing); saved.
  session::SessionPtr HydrateSession(const std::string& id, std::vector<protocol::Message> messages);
  // {"session_id", "messages", "todos"}; an empty id means "default"; an unknown
  // session gives empty lists.
  base::Json GetSessionSnapshot(const std::string& id);
  void DeleteSession(const std::string& id);

  // Called with the id of every session CreateSession and CreateSessionWithID hand out,
  // until Forget is called with the number it returns. One store may outlive the
  // controller that listens (the daemon makes it before the agent).
  size_t OnCreated(std::function<void(const std::string& id)> listener);
  void Forget(size_t listener);

 private:
  void Announce(const std::string& id);
  void AttachAutoSave(const session::SessionPtr& s);

  session::SessionManager store_;
  mutable std::mutex mu_;
  std::map<size_t, std::function<void(const std::string&)>> listeners_;
  size_t next_listener_ = 0;
};

}  // namespace quorvane::agent
