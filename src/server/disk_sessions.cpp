/*
 * Serves session listing and deletion straight from the shared session store. Both delete entry
 * points meet in DeleteSessionAndFile, which first settles whether the id exists, then deletes,
 * then looks at the disk again.
 */
#include "server/disk_sessions.hpp"

#include <algorithm>
#include <system_error>

#include "agent/session/session.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"

namespace quorvane::server {

DiskSessions::DiskSessions(std::shared_ptr<agent::Sessions> sessions) : sessions_(std::move(sessions)) {}

DiskSessions::~DiskSessions() = default;

base::Result<base::Json> DiskSessions::ListSessions() {
  base::Json out = base::Json::array();
  for (const auto& s : sessions_->Store().ListSessions()) out.push_back(agent::session::ToJson(*s));
  return out;
}

base::Status DiskSessions::DeleteSession(const std::string& session_id) {
  return DeleteSessionAndFile(sessions_->Store(), session_id);
}

base::Status DeleteSessionAndFile(agent::session::SessionManager& manager, const std::string& session_id) {
  // A session this process holds, or one only its file knows (another process made it).
  const auto held = manager.ListSessions();
  bool known = std::any_of(held.begin(), held.end(), [&](const auto& s) { return s->ID() == session_id; });
  if (auto path = manager.SessionPath(session_id); path && !known) {
    std::error_code ec;
    // An error from the check counts as known, so a file that cannot be examined leads to a delete
    // attempt and not to a "does not exist" answer.
    known = std::filesystem::exists(*path, ec) || ec;
  }
  if (!known) return base::Fail(base::NotFoundError(fmt::format("session {} does not exist", session_id)));
  manager.DeleteSession(session_id);
  if (auto path = manager.SessionPath(session_id)) {
    std::error_code ec;
    // The disk decides the outcome. An error here counts as still there, and a store that gives no
    // path skips the check.
    if (std::filesystem::exists(*path, ec) || ec) {
      return base::Fail(fmt::format("failed to delete session {}: its file is still there", session_id));
    }
  }
  return base::Ok();
}

}  // namespace quorvane::server
