// The saved sessions, for list and delete requests served before (or without) an agent:
// the store the run mode made, which the agent uses too once it exists, so that one
// store holds the sessions' folder.
#pragma once

#include <filesystem>
#include <memory>

#include "server/handler.hpp"

namespace quorvane::agent {
class Sessions;
namespace session {
class SessionManager;
}
}  // namespace quorvane::agent

namespace quorvane::server {

class DiskSessions : public SessionStore {
 public:
  explicit DiskSessions(std::shared_ptr<agent::Sessions> sessions);
  ~DiskSessions() override;

  base::Result<base::Json> ListSessions() override;
  // Fails when the session's file is still there afterwards.
  base::Status DeleteSession(const std::string& session_id) override;

 private:
  std::shared_ptr<agent::Sessions> sessions_;
};

// Deletes the session through `manager` and fails when its file is still there
// afterwards; an id that names no session (in memory or on disk) fails ("session <id>
// does not exist").
[[nodiscard]] base::Status DeleteSessionAndFile(agent::session::SessionManager& manager,
                                                const std::string& session_id);

}  // namespace quorvane::server
