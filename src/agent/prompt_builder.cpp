/*
 * Builds what a run sends to the model: the stored form of a prompt, and for each turn the fitted
 * history with its system prompt and window status. PrepareTurn fits the history first, because
 * the summary from that step goes into the system prompt and the status. Two things outlive a
 * turn, the git gatherer and the condensation memos by session, and each has its own mutex.
 */
#include "agent/prompt_builder.hpp"

#include <optional>

#include "agent/context_status.hpp"
#include "agent/controller_extensions.hpp"
#include "agent/git_context.hpp"
#include "agent/help_agent.hpp"
#include "agent/input/context_files.hpp"
#include "agent/planning.hpp"
#include "agent/services.hpp"
#include "agent/session/memory.hpp"
#include "agent/sessions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "context/window.hpp"

namespace quorvane::agent {

ExpandedPrompt PromptBuilder::ExpandUserPrompt(const base::Context& ctx, const ChatRequestInput& request) {
  // Content not typed by the user stays verbatim here: its mentions and snippets are not expanded,
  // and only the attachment block is added.
  ExpandedPrompt out{.text = request.Content};
  if (request.TypedByUser) {
    // Attached files are not mentioned again.
    auto ignore = input::ContextFileAttachmentPaths(request.ContextFiles);
    // Mentions in the older form inside the text count as attachments too, so their paths join the
    // ignore list.
    for (auto& p : input::ContextFileAttachmentPaths(input::ParseLegacyContextFileMentions(request.Content))) {
      ignore.push_back(std::move(p));
    }
    auto e = injections_.ProcessIgnoringPaths(ctx, request.Content, ignore,
                                              request.TypedRemotely ? input::TextOrigin::kRemote
                                                                    : input::TextOrigin::kLocal);
    out.text = std::move(e.text);
    out.notices = std::move(e.notes);
  }
  // Built from the original content, not the expanded text, so what an injection inserted is not
  // passed in here.
  out.text += input::BuildContextFileAttachmentContext(ctx, in_.workspace, request.Content, request.ContextFiles);
  return out;
}

std::string PromptBuilder::ConfiguredPrompt() { return in_.config->SystemPrompt; }

std::string PromptBuilder::CustomInstructions() { return in_.config->CustomInstructions; }

base::Result<PreparedTurn> PromptBuilder::PrepareTurn(const base::Context& ctx, const TurnPromptInputs& in,
                                                      const RunModel& model,
                                                      const std::vector<protocol::Message>& history) {
  const int64_t window = ContextWindowSize(*in_.config);
  base::log::Printf("[Agent] Starting context management. Limit: {}, WindowSize: {}, Msgs: {}, Provider: {}", window,
                    in_.config->ContextWindow, history.size(), model.config.Provider);
  auto settings =
      std::make_shared<context::ContextSettings>(WindowSettings(EffectiveContextSettings(in_.config->Context)));
  auto wm = context::NewWindowManagerWithSettings(
      window, settings, std::make_shared<CondenseAdapter>(model.provider, model.config.Model));
  // The window manager is new each turn; the memo is what carries over from the session's earlier
  // turns.
  wm.Memo = CondenseMemoOf(in.session_id);
  // The manager gets the configured prompt plus the run's blocks, since the full system prompt
  // needs this call's summary and does not exist yet.
  auto r = wm.ManageContext(ctx, history, in_.config->SystemPrompt + in.run_blocks);

  PreparedTurn out{.messages = r.Messages, .tokens_used = r.TokensUsed, .token_max = r.TokensMax};
  if (r.WasCondensed || r.WasTruncated) {
    // When the history was both condensed and truncated, the event reports the condensation.
    out.compaction = protocol::ContextCompactionEvent{
        .SessionID = in.session_id,
        .RunID = in.run_id,
        .Event = std::string(r.WasCondensed ? protocol::kContextCondensed : protocol::kContextTruncated),
        .TokensBefore = r.TokensBefore,
        .TokensAfter = r.TokensUsed,
        .TokensMax = r.TokensMax,
        .Percentage = r.Percentage,
        .Summary = r.Summary,
        .Timestamp = base::UnixMilli()};
  }

  const WorkspaceServices& svc = *in_.services;
  // The sources borrow raw pointers, and the git callback holds ctx by reference, so src must not
  // be kept beyond this call.
  PromptSources src{.workspace = in_.workspace,
                    .config_prompt = in_.config->SystemPrompt,
                    .project_memory = svc.project_memory.get(),
                    .learnings = svc.learnings.get(),
                    .rules = svc.rules.get(),
                    .codegraph = svc.codegraph.get(),
                    .environment = svc.environment.get(),
                    .read_refused = svc.read_refused,
                    .help = in_.help,
                    .git_context = [this, &ctx] { return GitContext(ctx); }};
  if (in_.planning) {
    if (auto plan = in_.planning->Plans().ForRun(in.session_id)) src.plan_context = (*plan)->GenerateContext();
    if (auto* pad = in_.planning->Scratchpad()) src.scratchpad = plan::ScratchpadForPrompt(pad->GetSummary());
  }
  if (in_.extensions) {
    src.skills = [ext = in_.extensions](const std::string& prompt, const std::vector<std::string>& read) {
      return ext->SkillsPrompt(prompt, read);
    };
  }
  auto session = in_.sessions->GetSession(in.session_id);
  // The local shared pointer keeps the session's files alive while the assembly reads them through
  // a raw pointer.
  auto files = SessionFilesOf(session);
  out.system_prompt = AssembleSystemPrompt(ctx, src, in, files.get(), r.Summary);

  // A session that cannot be found counts as having cost nothing.
  const double cost = session ? session->Fields().TotalCost : 0;
  auto status = in_.context->StatusFromReport(in.session_id, in.run_id, r.Report, r.WasCondensed, r.WasTruncated, cost);
  // The manager's totals replace those derived from the report, so the status agrees with the
  // prepared turn and the compaction event.
  status.TokensUsed = r.TokensUsed;
  status.TokensMax = r.TokensMax;
  status.Percentage = r.Percentage;
  status.Summary = r.Summary;
  out.status = std::move(status);
  return out;
}

// Callers share ownership of a memo, so clearing the map does not destroy one that a running turn
// still uses. With 256 sessions held, a new one empties the map and becomes its only entry.
std::shared_ptr<context::CondenseMemo> PromptBuilder::CondenseMemoOf(const std::string& session_id) {
  std::lock_guard lock(memo_mu_);
  if (auto it = memos_.find(session_id); it != memos_.end()) return it->second;
  // Sessions come and go: a bound keeps the map small (a forgotten record costs at most
  // one more summary request).
  if (memos_.size() >= 256) memos_.clear();
  return memos_[session_id] = std::make_shared<context::CondenseMemo>();
}

std::string PromptBuilder::GitContext(const base::Context& ctx) {
  GitContextGatherer* gatherer = nullptr;
  {
    // The lock covers only the creation. The gatherer is never replaced afterwards, so its pointer
    // stays valid once the lock is released, and gathering does not hold up other callers here.
    std::lock_guard lock(git_mu_);
    if (!git_) git_ = std::make_unique<GitContextGatherer>(in_.git, in_.services->read_refused);
    gatherer = git_.get();
  }
  // The rules that judge which paths the block names, held still while it is gathered.
  std::optional<safeguard::IgnoreMatcher::Pin> pin;
  std::string rules;
  if (const auto& read_rules = in_.services->read_rules) {
    pin.emplace(read_rules->Ignore());
    // Taken while the pin is held and handed to the gatherer with the request; it stays empty when
    // there are no read rules.
    rules = read_rules->Revision();
  }
  return gatherer->Block(ctx, rules);
}

base::Status PromptBuilder::RememberInSession(const std::string& session_id, const std::string& run_id,
                                              const std::string& source, const std::string& text) {
  return session::AppendSessionMemory(in_.workspace, session_id, run_id, source, text);
}

}  // namespace quorvane::agent
