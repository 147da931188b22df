// The extensions of the agent: MCP servers, skills, workflows and the workspace's hook
// scripts, and the trust the workspace's own programs need before they run.
//
// A run mode builds the per-process part once and hands it to every controller:
//
//   auto services = agent::MakeRunModeServices(workspace, {.load_hooks = true});  // sidecar
//   services.FireStart();                       // the workspace's on_start hook scripts
//   agent::ControllerDeps deps;
//   services.Into(deps);                        // Mcp, Workflows, Hooks
//   auto c = agent::NewController(cfg, std::move(deps));
//   ...
//   services.FireShutdown();                    // on_shutdown, waits for the programs
//
// The services also hold the workspace's file watcher, which fires the dynamic
// "FileChanged" hooks for edits made outside the agent from the start of the run mode,
// before any controller exists; it is idle while no such hook exists (file_watcher.hpp)
// and stops with the last copy of the services. A controller built with these deps
// starts no watcher of its own.
//
// The daemon passes `load_hooks = false`: it runs no workspace hook scripts. Building
// never fails: a workflow or hook file that cannot be read is logged and left out.
//
// Each controller owns an Extensions: the tools over the hub and the skills, the gate's
// skill scope, the skills part of the prompt, and for the turn loop the trust question
// and the workflow slash commands.
//
// Trust: servers of the workspace's ".quorvane/mcp.json" start, and the hook scripts of
// ".agent/hooks.json" run, only while the workspace's trust record (the product
// folder's "trust" folder) approves that file as it is now. The turn loop asks the user
// about them; a "Yes" records the files and reloads the hub and the hook scripts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/gate/gate.hpp"
#include "agent/mcp_broadcaster.hpp"
#include "agent/run_services.hpp"
#include "host/host.hpp"
#include "mcp/hub.hpp"
#include "safeguard/workspace_trust.hpp"
#include "skills/skill.hpp"
#include "tools/executor.hpp"
#include "workflow/engine.hpp"
#include "workflow/hooks.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::agent {

struct ControllerDeps;
struct WorkspaceServices;
class FileWatcher;

struct RunModeServices {
  std::shared_ptr<mcp::Hub> Mcp;
  std::shared_ptr<workflow::Manager> Workflows;
  std::shared_ptr<workflow::HookManager> Hooks;  // absent unless hook scripts were asked for
  std::shared_ptr<FileWatcher> Watcher;          // absent unless files are watched

  // Sets the deps' Mcp, Workflows and Hooks.
  void Into(ControllerDeps& deps) const;
  // Fires "on_start" (in the background); nothing without hook scripts.
  void FireStart() const;
  // Fires "on_shutdown" and waits for every hook program (each bounded by its time-out).
  void FireShutdown() const;
};

struct RunModeOptions {
  bool load_hooks = false;                  // the sidecar: true
  bool watch_files = true;                  // run the FileChanged hooks' watcher
  std::chrono::milliseconds watch_period{2000};
  std::filesystem::path global_dir;         // the product folder; empty: paths::GetGlobalDir()
  std::chrono::milliseconds mcp_watch_period{3000};
  std::chrono::milliseconds hook_timeout{std::chrono::seconds(30)};
};

// The hub over the user's and the workspace's MCP settings (watcher started), the
// workflow manager with the built-in and workspace workflows loaded, and the hook
// manager with the workspace's hook scripts loaded when asked.
RunModeServices MakeRunModeServices(const std::filesystem::path& workspace, const RunModeOptions& options = {});

// What a controller's extensions are made of; the run mode's services where it gave
// them, defaults for the workspace otherwise.
struct ExtensionInputs {
  std::filesystem::path workspace;
  std::filesystem::path global_dir;
  std::shared_ptr<host::Host> host;              // asks the trust questions, runs workflow commands
  std::shared_ptr<mcp::Hub> mcp;                 // absent: no servers (the MCP tools still answer)
  std::shared_ptr<workflow::Manager> workflows;  // absent: one for the workspace, nothing loaded
  std::shared_ptr<workflow::HookManager> hooks;  // absent: one for the workspace, nothing loaded
  std::filesystem::path skills_dir;              // empty: the product folder's "skills"
  safeguard::WorkspaceTrust* trust = nullptr;    // the workspace's trust record; required
  // The workspace services, whose programs (dynamic hook scripts, the quality-check
  // script) the trust question names too; may be absent.
  const WorkspaceServices* services = nullptr;
  // Runs a workflow's agent steps (the controller's runs).
  workflow::AgentExecutor* agent = nullptr;  // required
};

class Extensions : public TrustAsker, public RunCommands {
 public:
  explicit Extensions(ExtensionInputs in);

  const std::shared_ptr<mcp::Hub>& Mcp() const { return mcp_; }
  const std::shared_ptr<skills::Manager>& Skills() const { return skills_; }
  const std::shared_ptr<workflow::Manager>& Workflows() const { return workflows_; }
  const std::shared_ptr<workflow::HookManager>& Hooks() const { return hooks_; }
  // The hub's status for the broadcaster; null without a hub.
  std::shared_ptr<McpStatusSource> McpStatus() const;

  // The executor's MCP source and workflow catalogue added to `deps`.
  tools::ExecutorDeps ExtendExecutorDeps(tools::ExecutorDeps deps) const;
  // Register the MCP tools, and the skill tools; the controller's own tools go between.
  void RegisterMcpTools(tools::NativeExecutor& executor) const;
  void RegisterSkillTools(tools::NativeExecutor& executor) const;
  // The gate's check of the session's active skill scope.
  gate::SkillScopeCheck SkillScope() const;
  // The skills part of a turn's system prompt.
  std::string SkillsPrompt(const std::string& prompt, const std::vector<std::string>& read) const;
  // Fires the workspace's on_session_created hook scripts.
  void SessionCreated(const std::string& id) const;

  // The programs of the repository that wait for the user's trust: the hooks file while
  // it holds commands, every workspace workflow with command spans, the workspace's MCP
  // settings while they name servers, and the workspace services' programs.
  std::vector<std::string> RepositoryPrograms() const;

  // --- TrustAsker: asks once per run (never inside a workflow's step) about the
  // programs not yet approved; "Yes" trusts the workspace and reloads what waited.
  void AskOnce(const base::Context& run_ctx, const std::string& session_id) override;
  // --- RunCommands
  void ClearSkillScope(const std::string& session_id) override;
  // A step's prompt never starts another workflow: no run of one workflow nests another.
  std::optional<base::Status> RunWorkflowCommand(const base::Context& run_ctx, const std::string& session_id,
                                                 const std::string& prompt, const Notice& notice) override;

 private:
  // Under each program, what it would run (hook commands, command spans, server
  // command lines; never their environment), each name and command quoted with its
  // control characters escaped: a name's line breaks never push a command out of sight.
  std::vector<std::string> ProgramDetails(const std::string& program) const;
  void ReloadTrusted() const;

  ExtensionInputs in_;
  std::shared_ptr<mcp::Hub> mcp_;
  std::shared_ptr<skills::Manager> skills_;
  std::shared_ptr<workflow::Manager> workflows_;
  std::shared_ptr<workflow::HookManager> hooks_;
  std::unique_ptr<workflow::CommandExecutor> commands_;
  std::unique_ptr<workflow::Engine> engine_;
};

// Marks the context of a workflow step's run: the workflow's own question settled the
// trust before it started, so the step's run does not ask again, and starts no workflow.
base::Context AsWorkflowStep(const base::Context& ctx);

}  // namespace quorvane::agent
