// The narrow ports front ends reach the agent through: the daemon's request owners, live
// mode and the terminal UI. The controller builds them once over its owners
// (Controller::GetPorts) and they live as long as it does; a front end takes only the
// ports it needs, and a test binds small fakes.
//
//   ChatPort      runs a prompt, hears the agent's events, its sessions and aborts, and
//                 the messenger link of the tools' questions
//   SafetyPort    the permission rules and their audit, the auto-approval settings of
//                 the approval policy
//   IndexPort     the semantic and workspace indexes: status and rebuild
//
//   agent::Ports p = controller->GetPorts();
//   auto st = p.chat->Chat(ctx, {.SessionID = id, .Content = text}, callback);
//   if (auto* rules = p.safety->Permissions()) rules->ListRules();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/chat.hpp"
#include "agent/session/emitter.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/auto_approval.hpp"
#include "index/semantic.hpp"
#include "protocol/checkpoint_records.hpp"
#include "tools/services.hpp"

namespace quorvane::config {
class ProvidersManager;
}
namespace quorvane::provider {
class UsageTracker;
}
namespace quorvane::safeguard {
class PermissionStore;
}
namespace quorvane::skills {
class Manager;
}

namespace quorvane::agent {

class CheckpointManager;
class ContextReporter;
class Planning;
class RunAborts;
class Sessions;
struct WorkspaceServices;

// Runs and the sessions they run in.
class ChatPort {
 public:
  virtual ~ChatPort() = default;
  // One run of the turn loop; every value it reports goes to `callback` (may be empty).
  [[nodiscard]] virtual base::Status Chat(const base::Context& ctx, const ChatRequestInput& request,
                                          const ChatCallback& callback = {}) = 0;
  // Every later event of the agent reaches the listener.
  virtual void SubscribeEvents(session::EventListener listener) = 0;
  virtual Sessions& GetSessions() = 0;
  virtual RunAborts& GetAborts() = 0;
  // Questions of the tools go to the messenger while live mode is on; null ends that.
  virtual void SetLiveMode(std::shared_ptr<tools::LiveModeProvider> provider) = 0;
  // The task plan of the session as the model is shown it; "" when it has none.
  virtual std::string PlanContext(const std::string& /*session_id*/) { return ""; }
};

// The workspace's safeguard as the front ends see it.
class SafetyPort {
 public:
  virtual ~SafetyPort() = default;
  // The permission rules and their audit; null when the safeguard could not be made.
  virtual safeguard::PermissionStore* Permissions() = 0;
  // Whether the safeguard approves automatically at all.
  virtual bool AutoApprovalEnabled() = 0;
  // Why the safeguard refuses every path and command (a permissions file, the user's or
  // the project's, that cannot be loaded), one line each, naming the file; empty when
  // nothing does.
  virtual std::vector<std::string> Problems() { return {}; }
  // The user saved new auto-approval settings: they go to the agent's approval policy,
  // whose every later decision reads them.
  virtual void SetAutoApproval(const config::AutoApprovalSettings& settings) = 0;
  // What a "don't ask again" answer let run unasked and still does, until the process
  // ends (safeguard::ApprovalPolicy::AllowedUntilExit).
  virtual std::vector<std::string> AllowedUntilExit() { return {}; }
};

// The code indexes of the workspace.
class IndexPort {
 public:
  virtual ~IndexPort() = default;
  // The semantic index's status; the empty status without one.
  virtual index::IndexStatus SemanticStatus() = 0;
  // Where the semantic index is kept.
  virtual std::string SemanticStorePath() = 0;
  // The workspace index's status; nullopt without one.
  virtual std::optional<protocol::WorkspaceIndexStatus> WorkspaceStatus() = 0;
  // Rebuilds the indexes asked for that exist, to their end on `ctx`; a failure is
  // logged.
  virtual void Reindex(const base::Context& ctx, bool semantic, bool workspace) = 0;
};

// The ports of one agent, and the owners front ends use as they are; each may be null
// for an agent without it.
struct Ports {
  ChatPort* chat = nullptr;
  SafetyPort* safety = nullptr;
  IndexPort* indexes = nullptr;
  Planning* planning = nullptr;        // the task plans and the main session
  ContextReporter* context = nullptr;  // the window's status and manual compaction
  CheckpointManager* checkpoints = nullptr;
  provider::UsageTracker* usage = nullptr;
  skills::Manager* skills = nullptr;
  std::shared_ptr<config::ProvidersManager> providers;  // the catalogue with the user's keys
  std::string workspace;                                // the agent's working folder
};

// The safety and index ports over a controller's workspace services, which must
// outlive it.
class WorkspacePorts : public SafetyPort, public IndexPort {
 public:
  explicit WorkspacePorts(WorkspaceServices& services) : services_(services) {}

  safeguard::PermissionStore* Permissions() override;
  bool AutoApprovalEnabled() override;
  std::vector<std::string> Problems() override;
  void SetAutoApproval(const config::AutoApprovalSettings& settings) override;
  std::vector<std::string> AllowedUntilExit() override;

  index::IndexStatus SemanticStatus() override;
  std::string SemanticStorePath() override;
  std::optional<protocol::WorkspaceIndexStatus> WorkspaceStatus() override;
  void Reindex(const base::Context& ctx, bool semantic, bool workspace) override;

 private:
  WorkspaceServices& services_;
};

}  // namespace quorvane::agent
