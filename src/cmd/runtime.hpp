// The one assembly of the agent every front end runs: the daemon, the stdio sidecar and
// the terminal UI each call InitRuntime once at start-up and then AgentServices::Build,
// so a service one of them gives its agent (prices, MCP servers, workflows, hook scripts,
// the file watcher, the code graph, the modes) all of them give theirs.
//
//   auto rt = cmd::InitRuntime(workspace);                  // settings, providers, config
//   auto services = cmd::AgentServices::Build(workspace, *rt, {.load_hooks = false});
//   agent::ControllerDeps deps = services.Deps(host);
//   auto controller = agent::NewController(rt->agent, std::move(deps));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/config.hpp"
#include "agent/controller_extensions.hpp"
#include "base/error.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"

namespace quorvane::agent {
struct ControllerDeps;
}  // namespace quorvane::agent
namespace quorvane::codegraph {
class Service;
}  // namespace quorvane::codegraph
namespace quorvane::host {
class Host;
}  // namespace quorvane::host
namespace quorvane::modes {
class Manager;
}  // namespace quorvane::modes

namespace quorvane::cmd {

struct Runtime {
  std::unique_ptr<config::Store> store;
  // The settings as this run mode started on them (with its approval defaults), alive
  // with the process.
  std::unique_ptr<config::Settings> settings;
  // The agent configuration every controller of the process shares.
  std::shared_ptr<agent::Config> agent;
  config::LiveModeSettings live;  // `enabled` is not part of it and stays false
  std::shared_ptr<config::ProvidersManager> providers;
};

struct RuntimeOptions {
  // Builds the providers manager; the default reads the user's providers file.
  std::function<std::unique_ptr<config::ProvidersManager>()> make_providers;
  // A run mode's own approval switches (the terminal UI's), applied to the copy of the
  // settings the run starts on. They hold in this process only: the settings file is
  // not changed, so every other front end reads it as the user left it.
  std::function<void(config::AutoApprovalSettings&)> approval_defaults;
};

// Opens the settings store (its error is the only failure), builds the providers
// manager with the user's keys and the agent configuration for `workspace`: the
// provider record resolved against the catalogue, the workspace's system prompt, 4096
// output tokens unless the settings say otherwise, a 128000-token window, the embedding
// provider, the tools settings, and every other record through agent::ApplySettings.
[[nodiscard]] base::Result<Runtime> InitRuntime(const std::string& workspace, RuntimeOptions opts = {});

// The services around the agent, made once per process and shared by every controller.
struct AgentServices {
  struct Options {
    bool load_hooks = false;  // the workspace's hook scripts (the sidecar)
  };

  std::shared_ptr<config::ProvidersManager> providers;  // prices the runs, lists the models
  std::shared_ptr<modes::Manager> modes;
  std::shared_ptr<codegraph::Service> codegraph;
  agent::RunModeServices extensions;  // MCP hub, workflows, hook scripts, file watcher

  // Takes the runtime's providers manager.
  static AgentServices Build(const std::string& workspace, Runtime& rt, Options options);
  // The controller's dependencies over these services and `host`.
  agent::ControllerDeps Deps(std::shared_ptr<host::Host> host) const;
};

}  // namespace quorvane::cmd
