// The process-wide configuration built once at daemon and sidecar start-up from the
// user's settings: the settings store, the agent's configuration, the live-mode
// configuration and the providers manager with the user's keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "provider/factory.hpp"

namespace quorvane::cmd {

// The agent configuration as start-up fills it; the run mode hands it to the agent.
struct AgentRuntimeConfig {
  // The one record the provider is built from: settings, resolved credentials, call settings.
  provider::ProviderConfig provider;
  std::string system_prompt;
  int64_t max_tokens = 4096;
  int64_t context_window = 128000;
  bool enable_code_index = false;
  config::ContextSettings context;
  // Points into the process's private settings copy: a change made through it is seen
  // by every holder and never reaches the settings file.
  config::AutoApprovalSettings* auto_approval = nullptr;
  config::ModeModelSettings mode_models;
  config::TerminalSettings terminal;
  std::string custom_instructions;
  std::optional<provider::ProviderConfig> embedding;
};

struct Runtime {
  std::unique_ptr<config::Store> store;
  std::unique_ptr<config::Settings> settings;  // the private copy, alive with the process
  AgentRuntimeConfig agent;
  config::LiveModeSettings live;  // `enabled` is not part of it and stays false
  std::unique_ptr<config::ProvidersManager> providers;
};

struct RuntimeOptions {
  // Builds the providers manager; the default reads the user's providers file.
  std::function<std::unique_ptr<config::ProvidersManager>()> make_providers;
};

// Opens the settings store (its error is the only failure), builds the providers
// manager with the user's keys and fills the agent and live-mode configurations for
// `workspace`.
[[nodiscard]] base::Result<Runtime> InitRuntime(const std::string& workspace, RuntimeOptions opts = {});

}  // namespace quorvane::cmd
