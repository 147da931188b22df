// The per-process services a run mode builds once and hands to every controller it
// makes: the MCP hub, the workflow manager and, for the sidecar, the workspace hooks.
//
//   auto services = agent::MakeRunModeServices(workspace, {.load_hooks = true});  // sidecar
//   services.FireStart();                       // the workspace's on_start hooks
//   agent::ControllerDeps deps;
//   services.Into(deps);                        // Mcp, Workflows, Hooks
//   auto c = agent::NewController(cfg, std::move(deps));
//   ...
//   services.FireShutdown();                    // on_shutdown, waits for the programs
//
// The daemon passes `load_hooks = false`: it runs no workspace hooks. Building never
// fails: a workflow or hook file that cannot be read is logged and left out.
//
// Trust: servers of the workspace's ".quorvane/mcp.json" start, and the hooks of
// ".agent/hooks.json" run, only while the workspace's trust record (the product
// folder's "trust" folder) approves that file as it is now. The turn loop asks the user
// about them; a "Yes" records the files and reloads the hub and the hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "agent/controller.hpp"
#include "mcp/hub.hpp"
#include "workflow/hooks.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::agent {

struct RunModeServices {
  std::shared_ptr<mcp::Hub> Mcp;
  std::shared_ptr<workflow::Manager> Workflows;
  std::shared_ptr<workflow::HookManager> Hooks;  // absent unless hooks were asked for

  // Sets the deps' Mcp, Workflows and Hooks.
  void Into(ControllerDeps& deps) const;
  // Fires "on_start" (in the background); nothing without hooks.
  void FireStart() const;
  // Fires "on_shutdown" and waits for every hook program (each bounded by its time-out).
  void FireShutdown() const;
};

struct RunModeOptions {
  bool load_hooks = false;                  // the sidecar: true
  std::filesystem::path global_dir;         // the product folder; empty: paths::GetGlobalDir()
  std::chrono::milliseconds mcp_watch_period{3000};
  std::chrono::milliseconds hook_timeout{std::chrono::seconds(30)};
};

// The hub over the user's and the workspace's MCP settings (watcher started), the
// workflow manager with the built-in and workspace workflows loaded, and the hook
// manager with the workspace's hooks loaded when asked.
RunModeServices MakeRunModeServices(const std::filesystem::path& workspace, const RunModeOptions& options = {});

}  // namespace quorvane::agent
