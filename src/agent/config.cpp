/*
 * Copies the saved settings into the configuration that controllers share, and turns the
 * terminal's line limit into the int a host takes.
 */
#include "agent/config.hpp"

#include <algorithm>
#include <limits>

namespace quorvane::agent {

namespace {

// What the settings file holds for a limit below 1.
constexpr int64_t kDefaultOutputLineLimit = 500;

}  // namespace

void ApplySettings(const config::Settings& s, Config& cfg) {
  cfg.Provider.Temperature = s.provider.temperature;
  cfg.Provider.TopP = s.provider.top_p;
  cfg.Provider.MaxTokens = s.provider.max_tokens;
  cfg.Temperature = s.provider.temperature;
  cfg.TopP = s.provider.top_p;
  // The provider record above takes the value even at 0; here 0 keeps the earlier maximum.
  if (s.provider.max_tokens > 0) cfg.MaxTokens = s.provider.max_tokens;
  cfg.EnableCodeIndex = s.context.enable_code_index;
  cfg.Context = s.context;
  cfg.ModeModels = s.mode_models;
  cfg.Terminal = s.terminal;
  cfg.CustomInstructions = s.custom_instructions;

  cfg.AutoApproval = s.auto_approval;
}

int CommandOutputLineLimit(const config::TerminalSettings& terminal) {
  const int64_t lines = terminal.output_line_limit < 1 ? kDefaultOutputLineLimit : terminal.output_line_limit;
  // Compared in 64 bits before the cast: 3000000000 becomes 2147483647 instead of wrapping.
  return static_cast<int>(std::min<int64_t>(lines, std::numeric_limits<int>::max()));
}

}  // namespace quorvane::agent
