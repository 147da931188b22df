// The agent configuration a run mode builds once and shares with every controller it
// makes. A controller keeps the caller's record, not a copy: it writes only `Provider`
// (a provider switch), and reads the other settings each time it uses them, so a change
// the caller makes in place reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "provider/factory.hpp"

namespace quorvane::agent {

struct SwarmConfig {
  int64_t MaxWorkers = 0;
};

struct Config {
  provider::ProviderConfig Provider;
  std::optional<provider::ProviderConfig> EmbeddingProvider;  // an empty provider id counts as absent
  std::string SystemPrompt;
  int64_t MaxTokens = 0;
  double Temperature = 0;
  double TopP = 0;
  int64_t ContextWindow = 0;
  bool EnableCodeIndex = false;
  config::ContextSettings Context;
  // The auto-approval settings a new controller starts from (absent: all off); once it
  // runs, its approval policy holds them (Services().approval), and a change goes there.
  std::optional<config::AutoApprovalSettings> AutoApproval;
  config::ModeModelSettings ModeModels;
  config::TerminalSettings Terminal;
  config::ToolsSettings Tools;
  SwarmConfig Swarm;
  std::string CustomInstructions;
};

}  // namespace quorvane::agent
