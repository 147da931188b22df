// The saved sessions of a workspace, for list and delete requests served before (or
// without) an agent.
#pragma once

#include <filesystem>
#include <memory>

#include "server/handler.hpp"

namespace quorvane::agent::session {
class SessionManager;
}

namespace quorvane::server {

class DiskSessions : public SessionStore {
 public:
  // Loads every session file in `storage_dir` (the folder the agent keeps them in).
  explicit DiskSessions(std::filesystem::path storage_dir);
  ~DiskSessions() override;

  base::Result<base::Json> ListSessions() override;
  // Fails when the session's file is still there afterwards.
  base::Status DeleteSession(const std::string& session_id) override;

 private:
  std::unique_ptr<agent::session::SessionManager> manager_;
};

// Deletes the session through `manager` and fails when its file is still there
// afterwards; a session that never existed is no failure.
[[nodiscard]] base::Status DeleteSessionAndFile(agent::session::SessionManager& manager,
                                                const std::string& session_id);

}  // namespace quorvane::server
