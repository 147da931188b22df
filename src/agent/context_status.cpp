/*
 * Measures how full a session's context window is, and condenses the history on request. A status
 * starts as a report built from the system prompt and the messages, and StatusFromReport adds the
 * effective settings, the checkpoint state and the session's last compaction. CompactContextNow
 * sends the history through a condense manager that asks the main provider by way of
 * CondenseAdapter, then stores the shorter history. It remembers the event before it builds the
 * closing status, because that status looks the event up.
 */
#include "agent/context_status.hpp"

#include "agent/provider_selection.hpp"
#include "agent/session/memory.hpp"
#include "agent/sessions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "context/fragments.hpp"

namespace quorvane::agent {

namespace {
constexpr int64_t kDefaultContextWindow = 128000;
constexpr int64_t kKeepRecentMessages = 8;
}  // namespace

base::Result<std::string> CondenseAdapter::Summarize(const base::Context& ctx, std::string_view prompt) {
  provider::ChatRequest req;
  req.Model = model_;
  req.MaxTokens = 4000;
  req.Messages.push_back({.Role = "user", .Content = std::string(prompt)});
  auto r = provider_->Chat(ctx, req);
  if (!r) return base::Fail(r.error());
  return r->Content;
}

// Works on a copy, so the shared configuration keeps what the user set: a stored threshold of 0
// reads as 70 here, while 55 stays 55.
config::ContextSettings EffectiveContextSettings(const config::ContextSettings& configured) {
  config::ContextSettings s = configured;
  if (s.condense_threshold <= 0) s.condense_threshold = 70;
  if (s.sliding_window_size <= 0) s.sliding_window_size = 20;
  if (s.max_fragment_tokens <= 0) s.max_fragment_tokens = 10000;
  // When the settings count as unset, these four switches go on together; otherwise each stays as
  // configured, off included.
  if (config::ContextSwitchesUnset(s)) {
    s.auto_condense = s.show_context_indicator = s.enable_checkpoints = s.checkpoint_on_writes = true;
  }
  return s;
}

int64_t ContextWindowSize(const Config& config) {
  return config.ContextWindow > 0 ? config.ContextWindow : kDefaultContextWindow;
}

void ContextReporter::Remember(const protocol::ContextCompactionEvent& ev) {
  if (ev.SessionID.empty()) return;
  // Exclusive, because the map changes; a later event of the same session replaces the earlier
  // one.
  std::unique_lock lock(mu_);
  last_compaction_[ev.SessionID] = ev;
}

std::optional<protocol::ContextCompactionEvent> ContextReporter::LastCompaction(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = last_compaction_.find(id);
  if (it == last_compaction_.end()) return std::nullopt;
  // A copy, so the caller holds nothing inside the map once the lock is released.
  return it->second;
}

protocol::ContextStatus ContextReporter::StatusFromReport(const std::string& session_id, const std::string& run_id,
                                                          protocol::ContextBuildReport report, bool condensed,
                                                          bool truncated, double cost) {
  // Read afresh for each status, so a settings change made in place shows in the next one.
  auto eff = EffectiveContextSettings(in_.config->Context);
  protocol::ContextStatus st;
  st.SessionID = session_id;
  st.RunID = run_id;
  st.TokensUsed = report.TokensUsed;
  st.TokensMax = report.TokensMax;
  st.Percentage = report.Percentage;
  st.WasCondensed = condensed;
  st.WasTruncated = truncated;
  st.CumulativeCost = cost;
  st.Warnings = report.Warnings;
  st.Suggestions = report.Suggestions;
  st.EffectivePolicy = protocol::ContextEffectivePolicy{eff.auto_condense, eff.condense_threshold,
                                                        eff.sliding_window_size, eff.show_context_indicator,
                                                        eff.show_contributor_panel};
  st.CondenseThreshold = eff.condense_threshold;
  st.FallbackWindow = eff.sliding_window_size;
  if (report.Compression) st.CompressionSavedTokens = report.Compression->SavedTokens;
  st.CanManualCompact = in_.providers->Main().provider != nullptr;
  st.LastCompaction = LastCompaction(session_id);
  st.Checkpoint = in_.checkpoints ? in_.checkpoints->Status(eff.enable_checkpoints, eff.checkpoint_on_writes)
                                  : protocol::CheckpointStatus{.Enabled = eff.enable_checkpoints,
                                                               .CheckpointOnWrites = eff.checkpoint_on_writes,
                                                               .Error = "Checkpoint manager is not initialized."};
  // Moved last, since the fields above are read from the report.
  st.Report = std::move(report);
  return st;
}

protocol::ContextStatus ContextReporter::GetContextStatus(const std::string& session_id) {
  auto eff = EffectiveContextSettings(in_.config->Context);
  std::vector<protocol::Message> history;
  if (!session_id.empty()) {
    if (auto s = in_.sessions->GetSession(session_id)) history = s->StateHandler().GetMessages();
  }
  auto report = context::BuildContextReport(in_.config->SystemPrompt, history, ContextWindowSize(*in_.config),
                                            eff.max_fragment_tokens);
  // A status asked for outside a turn has no run id, no cost and neither flag set.
  return StatusFromReport(session_id, "", std::move(report), false, false, 0);
}

std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> ContextReporter::CompactContextNow(
    const base::Context& ctx, const std::string& session_id) {
  session::SessionPtr s = session_id.empty() ? nullptr : in_.sessions->GetSession(session_id);
  // Without a session there is nothing to condense, but the caller still gets a status, built from
  // an empty history.
  if (!s) return {GetContextStatus(session_id), std::nullopt};
  auto history = s->StateHandler().GetMessages();
  auto current = GetContextStatus(session_id);
  auto main = in_.providers->Main();  // one compaction uses one provider with its own model
  if (history.size() < 4 || !main.provider) return {current, std::nullopt};

  auto eff = EffectiveContextSettings(in_.config->Context);
  const int64_t window = ContextWindowSize(*in_.config);
  // The setting is a percentage and the manager takes a fraction: 70 becomes 0.7.
  auto mgr = context::NewCondenseManager(window, static_cast<double>(eff.condense_threshold) / 100.0,
                                         std::make_shared<CondenseAdapter>(main.provider, main.record.Model));
  mgr.KeepRecent = kKeepRecentMessages;
  auto res = mgr.Condense(ctx, history, in_.config->SystemPrompt);
  const int64_t now = base::UnixMilli(base::SystemClock::now());
  // A failed compaction leaves the history alone, so the event carries the same token count before
  // and after.
  if (res.Error) {
    protocol::ContextCompactionEvent ev{.SessionID = s->ID(),
                                        .Event = std::string(protocol::kContextCompactionFailed),
                                        .TokensBefore = current.TokensUsed,
                                        .TokensAfter = current.TokensUsed,
                                        .TokensMax = current.TokensMax,
                                        .Percentage = current.Percentage,
                                        .Error = res.Error->message(),
                                        .Timestamp = now};
    // Remembered first, so that the status built on the next line already names this failure as
    // the last compaction.
    Remember(ev);
    return {GetContextStatus(session_id), ev};
  }
  // Nothing was condensed: the status taken before the attempt still holds, and no event is
  // remembered.
  if (!res.WasCondensed) return {current, std::nullopt};

  // The condensed history replaces the old one, on disk before the answer.
  s->StateHandler().SetMessages(res.Messages);
  // A failed save is logged and does not undo the compaction: the session in memory already has
  // the condensed messages.
  base::log::Dropped(in_.sessions->Store().Save(s->ID()), "save session " + s->ID());
  auto report = context::BuildContextReport(in_.config->SystemPrompt, res.Messages, window, eff.max_fragment_tokens);
  // Divided as doubles: 32000 of 128000 tokens gives 25, where whole numbers would give 0.
  const double pct = static_cast<double>(res.TokensAfter) / static_cast<double>(window) * 100.0;
  protocol::ContextCompactionEvent ev{.SessionID = s->ID(),
                                      .Event = std::string(protocol::kContextCondensed),
                                      .TokensBefore = res.TokensBefore,
                                      .TokensAfter = res.TokensAfter,
                                      .TokensMax = window,
                                      .Percentage = pct,
                                      .Summary = res.Summary,
                                      .ActiveCommands = context::ExtractActiveCommandBlocks(res.Messages),
                                      .Timestamp = now};
  Remember(ev);
  if (!res.Summary.empty()) {
    base::log::Dropped(session::AppendSessionMemory(in_.workspace, s->ID(), "", "context_condensed", res.Summary),
                       "session memory");
  }
  auto st = StatusFromReport(s->ID(), "", std::move(report), true, false, 0);
  st.Summary = res.Summary;
  // The condense manager's count replaces the report's, so that the status and the event give the
  // same figures.
  st.TokensUsed = res.TokensAfter;
  st.TokensMax = window;
  st.Percentage = pct;
  return {st, ev};
}

}  // namespace quorvane::agent
