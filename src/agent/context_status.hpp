// The fill level of a session's context window and its compaction: the status a
// client asks for, the manual compaction on request, and the last compaction of each
// session, which every later status names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/checkpoint_facade.hpp"
#include "agent/config.hpp"
#include "base/context.hpp"
#include "context/condense.hpp"
#include "protocol/events.hpp"
#include "provider/provider.hpp"

namespace quorvane::agent {

class Sessions;
class ProviderSelection;

// The settings every context policy follows: the configuration's block with defaults
// (threshold 70, window 20, fragment budget 10000; all switches on when none is set).
config::ContextSettings EffectiveContextSettings(const config::ContextSettings& configured);
// The configuration's context window, 128000 tokens when it gives none.
int64_t ContextWindowSize(const Config& config);

// One non-streaming request: the prompt as a single user message, at most 4000 output
// tokens; the reply's text, or the provider's error unchanged.
class CondenseAdapter : public context::CondenseProvider {
 public:
  CondenseAdapter(std::shared_ptr<provider::Provider> provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}
  base::Result<std::string> Summarize(const base::Context& ctx, std::string_view prompt) override;

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::string model_;
};

struct ContextReporterInputs {
  std::string workspace;
  std::shared_ptr<Config> config;
  Sessions* sessions = nullptr;              // required
  CheckpointManager* checkpoints = nullptr;  // absent: the status says it is not initialized
  ProviderSelection* providers = nullptr;    // the main provider condenses; required
};

class ContextReporter {
 public:
  explicit ContextReporter(ContextReporterInputs in) : in_(std::move(in)) {}

  // The fill level of a session's window; unknown or empty ids give an empty history.
  protocol::ContextStatus GetContextStatus(const std::string& session_id);
  // Summarises the older history; every outcome is told by the status and the event.
  std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> CompactContextNow(
      const base::Context& ctx, const std::string& session_id);
  // The status of one turn's window, from the window manager's report.
  protocol::ContextStatus StatusFromReport(const std::string& session_id, const std::string& run_id,
                                           protocol::ContextBuildReport report, bool condensed, bool truncated,
                                           double cost);

  // Keeps a copy as the session's last compaction; events without a session id are ignored.
  void Remember(const protocol::ContextCompactionEvent& ev);
  std::optional<protocol::ContextCompactionEvent> LastCompaction(const std::string& session_id) const;

 private:
  ContextReporterInputs in_;
  mutable std::shared_mutex mu_;
  std::map<std::string, protocol::ContextCompactionEvent> last_compaction_;
};

}  // namespace quorvane::agent
