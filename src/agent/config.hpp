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

// The user's settings in the configuration, converted the same way when a controller
// is made and whenever the settings are saved: the call settings (the configuration's
// and the provider record's temperature, top-p and maximum output tokens; a maximum
// below 1 leaves the configuration's own), the context record with EnableCodeIndex from
// it, the mode-model and terminal records, the custom instructions, and the
// auto-approval record. Provider, model, key, system prompt, window and embedding stay
// the caller's.
void ApplySettings(const config::Settings& s, Config& cfg);

// The command output line limit a host gets for the settings: the terminal's limit, 500
// when it is below 1, and never more than an int holds.
int CommandOutputLineLimit(const config::TerminalSettings& terminal);

}  // namespace quorvane::agent
