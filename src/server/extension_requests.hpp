// The agent's extensions through the daemon: skills (get_skills, rescan_skills,
// set_skill_enabled, create_project_skill, delete_project_skill, with their enabled
// state kept in the settings' skills.config), the marketplace (catalogue, installs,
// removals, installed metadata), MCP probes and the MCP catalogue, and workflows.
#pragma once

#include <memory>

#include "base/task_group.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;

class ExtensionRequests {
 public:
  // `basis` must outlive the family.
  explicit ExtensionRequests(const RequestBasis& basis);
  ~ExtensionRequests();
  void Register(RouteTable& routes);
  // Set before the first request.
  void SetExtensions(std::shared_ptr<mcp::Hub> hub, std::shared_ptr<workflow::Manager> workflows);
  // The agent was made: its skills take the settings' overrides.
  void AgentMade(Agent& agent);
  // Ends the registry refreshes still running.
  void StopBackground();

 private:
  void HandleGetSkills(const RPCMessage& msg, ResponseWriter& w);
  void HandleRescanSkills(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetSkillEnabled(const RPCMessage& msg, ResponseWriter& w);
  void HandleCreateSkill(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteSkill(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetCatalog(const RPCMessage& msg, ResponseWriter& w);
  void HandleRefreshCatalog(const RPCMessage& msg, ResponseWriter& w);
  void HandleInstallItem(const RPCMessage& msg, ResponseWriter& w);
  void HandleRemoveItem(const RPCMessage& msg, ResponseWriter& w);
  void HandleInstalledMetadata(const RPCMessage& msg, ResponseWriter& w);
  void HandleProbeMcp(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetRegistry(const RPCMessage& msg, ResponseWriter& w);
  void HandleRefreshRegistry(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetWorkflows(const RPCMessage& msg, ResponseWriter& w);
  // The agent's skills manager (the agent made when missing, kept in `keep`), with the
  // settings' overrides applied; null after answering the failure.
  skills::Manager* SkillsOrAnswer(const RPCMessage& msg, ResponseWriter& w, std::shared_ptr<Agent>& keep);
  // After a marketplace change: the MCP hub reads its settings again, the skills reload.
  [[nodiscard]] base::Status ReloadMarketplaceCapabilities();
  // Answers an install or a removal with `done` once the capabilities are reloaded (or
  // with its failure).
  void AnswerMarketplaceChange(const RPCMessage& msg, ResponseWriter& w, const base::Result<base::Json>& done);

  const RequestBasis& basis_;
  std::shared_ptr<mcp::Hub> mcp_;
  std::shared_ptr<workflow::Manager> workflows_;
  // Answers sent after their request returned (registry refresh); last, so these tasks
  // end before anything they use goes.
  std::unique_ptr<base::TaskGroup> background_;
};

}  // namespace quorvane::server
