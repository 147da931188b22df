/*
 * Puts listener calls and automatic saving around a session store. The paths that create or resume
 * a session run in one order: the store yields it, Announce tells the listeners, then
 * AttachAutoSave ties it to its writer. A plain lookup skips the announcement. The mutex here
 * covers just the listener map and its counter.
 */
#include "agent/sessions.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent {

Sessions::Sessions(std::filesystem::path dir, session::FileTrackerFactory trackers)
    : store_(std::move(dir), std::move(trackers)) {}

size_t Sessions::OnCreated(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace(next_listener_, std::move(listener));
  // Numbers count up from 0 and are not reused by Forget, so a stale number cannot remove a later
  // listener.
  return next_listener_++;
}

void Sessions::Forget(size_t listener) {
  std::lock_guard lock(mu_);
  listeners_.erase(listener);
}

void Sessions::Announce(const std::string& id) {
  // Copied under the lock and called after its release, so a listener may itself call OnCreated or
  // Forget without deadlocking. One forgotten in between can still get this call.
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(id);
}

void Sessions::AttachAutoSave(const session::SessionPtr& s) {
  // GetSession passes its result unchecked, so null has to be accepted here.
  if (s) store_.SaveOnChange(s);
}

session::MessageQueue Sessions::Queue() {
  // The callback captures this object, which must outlive its use by the queue.
  return session::MessageQueue(store_, [this](const std::string& id) { return CreateSessionWithID(id); });
}

session::SessionPtr Sessions::CreateSession() {
  auto s = store_.CreateSession();
  Announce(s->ID());
  AttachAutoSave(s);
  return s;
}

session::SessionPtr Sessions::CreateSessionWithID(const std::string& id) {
  auto s = store_.CreateSessionWithID(id);
  if (!s) return s;
  Announce(s->ID());
  AttachAutoSave(s);
  return s;
}

session::SessionPtr Sessions::GetSession(const std::string& id) {
  auto s = store_.GetSession(id);
  // Attaching again replaces the same writer, so every handed-out session saves itself.
  AttachAutoSave(s);
  return s;
}

base::Result<session::SessionPtr> Sessions::ResumeSession(const std::string& id) {
  auto s = store_.Reload(id);
  if (!s) return s;
  Announce(id);
  AttachAutoSave(*s);
  return s;
}

std::vector<session::SessionPtr> Sessions::ListSessions() const { return store_.ListSessions(); }

session::SessionPtr Sessions::HydrateSession(const std::string& id, std::vector<protocol::Message> messages) {
  auto s = CreateSessionWithID(id);
  if (!s) return s;
  s->StateHandler().SetMessages(std::move(messages));
  // On disk before the caller answers that the history is replaced.
  base::log::Dropped(store_.Save(id), "save session " + id);
  return s;
}

base::Json Sessions::GetSessionSnapshot(const std::string& id) {
  std::string sid = id.empty() ? "default" : id;
  base::Json out = base::Json::object();
  out["session_id"] = sid;
  out["messages"] = base::Json::array();
  out["todos"] = base::Json::array();
  auto s = GetSession(sid);
  if (!s) return out;
  out["session_id"] = s->ID();
  out["messages"] = protocol::ToJsonList(s->StateHandler().GetMessages());
  if (auto todos = s->Fields().Todos) {
    for (const auto& t : *todos) out["todos"].push_back(protocol::ToJson(t));
  }
  return out;
}

// Listeners are not told of a deletion.
void Sessions::DeleteSession(const std::string& id) { store_.DeleteSession(id); }

}  // namespace quorvane::agent
