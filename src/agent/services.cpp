#include "agent/services.hpp"

#include "paths/paths.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "memory/memory.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "context/folded.hpp"
#include "halvo/halvo.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/git_manager.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent {

namespace {

constexpr int kRepoMapFiles = 100;
constexpr int kFoldedFiles = 12;
constexpr int64_t kFoldedBudget = 20000;

constexpr std::string_view kWorkerRole =
    "\n\n### 👷 YOUR ROLE: Worker Agent\nYou are a specialized worker focused on a specific sub-task. Focus "
    "completely on your goal. Use the shared scratchpad below to report findings or read instructions from other "
    "agents.\n";
constexpr std::string_view kCoordinatorRole =
    "\n\n### 🎓 YOUR ROLE: Coordinator Agent\nYou are orchestrating complex tasks across multiple workers. Your job "
    "is to:\n- Synthesis findings from workers into a coherent plan.\n- Choose between 'subagent' tool (spawn fresh "
    "context) or 'send_message' (continue existing context) for follow-ups.\n- Use the 'subagent' tool to "
    "parallelize long-running research or implementation.\n- Synthesize worker outputs before reporting to the "
    "user.\n";

// "- [HH:MM:SS] type: content\n" per event of the session waiting in the messenger buffer.
std::string DrainHalvo(const std::string& session_id) {
  auto events = halvo::Get().Drain(session_id);
  if (events.empty()) return {};
  std::string out = "\n\n[HALVO CONTEXT — events that occurred since the last turn]\n";
  for (const auto& e : events) {
    std::string stamp = base::FormatRFC3339(e.Timestamp);
    std::string clock = stamp.size() >= 19 ? stamp.substr(11, 8) : stamp;
    out += fmt::format("- [{}] {}: {}\n", clock, e.Type, e.Content);
  }
  base::log::Printf("[Halvo] Injected {} events into session {}", events.size(), session_id);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- session trackers

session::FileTrackerFactory SessionFilesFactory() {
  return [] { return std::make_shared<SessionFiles>(); };
}

std::shared_ptr<SessionFiles> SessionFilesOf(const session::SessionPtr& s) {
  if (!s) return nullptr;
  return std::dynamic_pointer_cast<SessionFiles>(s->Tracker());
}

std::shared_ptr<const tools::FileReadTracker> SessionTrackers::GetFileTracker(const std::string& session_id) {
  return SessionFilesOf(sessions_->GetSession(session_id));
}

// ---------------------------------------------------------------- services

std::vector<std::string> WorkspaceServices::RepositoryPrograms() const {
  std::vector<std::string> out;
  if (hooks) {
    base::log::Dropped(hooks->LoadHooks(), "dynamic hooks");
    for (const auto& h : hooks->ListHooks()) {
      if (!h.Script.empty()) out.push_back(h.Script);
    }
  }
  // The quality check's command is trusted by the text of the files that say what it
  // runs, so an approved edit of one of them is asked about again here.
  if (qc) {
    for (auto& file : qc->CommandFiles()) out.push_back(std::move(file));
  }
  return out;
}

std::unique_ptr<WorkspaceServices> BuildWorkspaceServices(ServiceInputs in) {
  auto s = std::make_unique<WorkspaceServices>();
  const std::filesystem::path ws(in.workspace);
  Config& cfg = *in.config;

  s->modes = in.modes ? std::move(in.modes) : std::shared_ptr<modes::Manager>(modes::NewManager(ws));
  const bool in_rules_given = static_cast<bool>(in.rules);
  s->rules = in.rules ? std::move(in.rules) : std::make_shared<rules::Manager>(in.workspace);

  auto sg = safeguard::NewManager(ws, safeguard::GitShadowRepositories());
  if (!sg) {
    base::log::Printf("Warning: Failed to initialize safeguard manager: {}", sg.error().message());
    // Without its shadow repository (no git, a folder it cannot write) the workspace
    // keeps its permission rules and trust zone: only the snapshots are missing.
    sg = safeguard::NewManagerWithStore(ws, nullptr);
  }
  if (sg) {
    s->safeguard = std::shared_ptr<safeguard::Manager>(std::move(*sg));
    if (!in.permissions_project.empty() && in.permissions_project != in.workspace) {
      s->safeguard->UsePermissionsOf(in.permissions_project);
    }
    // The caller's record itself, so later changes to it reach the checks.
    s->safeguard->SetToolsSettings(std::shared_ptr<const config::ToolsSettings>(in.config, &in.config->Tools));
    s->safeguard->SetContextSettings(std::shared_ptr<const config::ContextSettings>(in.config, &in.config->Context));
  }
  s->read_rules = std::make_shared<safeguard::ReadRules>(ws, s->safeguard);
  s->may_read = tools::ReadableUnaskedIn(in.workspace, s->read_rules);
  s->read_refused = tools::RefusedToReadIn(in.workspace, s->read_rules);
  // A caller's rules keep their own judgement.
  if (!in_rules_given) s->rules->SetReadFilter(s->may_read);
  // Absent settings read as all switches off.
  s->approval = in.approval ? std::move(in.approval)
                            : std::make_shared<safeguard::ApprovalPolicy>(config::NewAutoApprovalHolder(
                                  cfg.AutoApproval.value_or(config::AutoApprovalSettings{})));
  if (s->safeguard) s->safeguard->SetApprovalPolicy(s->approval);

  // The check sees the workspace as the file tools read it.
  s->qc = std::make_unique<qc::Manager>(
      ws, qc::Options{.may_read = [rules = s->read_rules](std::string_view rel) {
        return rules->Check({std::string(rel)}).has_value();
      }});
  s->hooks = std::make_unique<hooks::DynamicHookManager>(ws);
  // The same record the extensions' trust question reads and writes.
  s->trust = std::make_unique<safeguard::WorkspaceTrust>(safeguard::WorkspaceTrust::ForWorkspace(ws, in.global_dir));

  auto pm = ::quorvane::memory::Manager::New(ws);
  if (!pm) {
    base::log::Debugf("project memory unavailable: {}", pm.error().message());
  } else {
    s->project_memory = std::move(*pm);
  }
  s->learnings = std::make_unique<learnings::Manager>(ws);
  s->environment = std::make_unique<context::EnvironmentTracker>(in.workspace);
  s->codegraph = std::move(in.codegraph);
  s->embedder = std::move(in.embedder);
  // One copy of each per-user store per process: a sub-agent's controller gets its
  // parent's.
  s->index_store = std::move(in.index_store);
  if (!s->index_store) {
    // One semantic index per workspace, so two projects never share (or wipe) one. A
    // sub-agent's controller uses its parent's store and names no file of its own.
    s->index_store_path = in.global_dir / "index" / paths::GetWorkspaceHash(ws) / "index.vdb";
    if (auto st = index::LocalStore::Open(s->index_store_path); st) {
      s->index_store = std::shared_ptr<index::LocalStore>(std::move(*st));
    } else {
      base::log::Printf("Warning: semantic index store unavailable: {}", st.error().message());
    }
  }
  s->indexer = std::make_shared<index::Indexer>(s->index_store, s->embedder, ws);
  s->indexer->SetReadFilter(s->may_read);
  s->learnings_store = std::move(in.learnings_store);
  if (!s->learnings_store) {
    if (auto st = index::LocalStore::Open(in.global_dir / "memory.vdb"); st) {
      s->learnings_store = std::shared_ptr<index::LocalStore>(std::move(*st));
    } else {
      base::log::Printf("Warning: memory index store unavailable: {}", st.error().message());
    }
  }
  if (s->learnings_store) s->learnings->SetIndexer(learnings::Indexer{.Store = s->learnings_store, .Embedder = s->embedder});
  s->workspace_index = std::make_shared<index::WorkspaceIndexManager>(ws);
  s->workspace_index->SetReadFilter(s->may_read);
  return s;
}

context::ContextSettings WindowSettings(const config::ContextSettings& e) {
  return context::ContextSettings{.AutoCondense = e.auto_condense,
                                  .CondenseThreshold = e.condense_threshold,
                                  .SlidingWindowSize = e.sliding_window_size,
                                  .ShowContextIndicator = e.show_context_indicator,
                                  .MaxFragmentTokens = e.max_fragment_tokens,
                                  .ShowContributorPanel = e.show_contributor_panel};
}

base::Result<std::vector<tools::SearchHit>> SemanticSearch::Search(const base::Context& ctx, const std::string& query,
                                                                   int limit) {
  auto r = indexer_->Search(ctx, query, limit > 0 ? static_cast<size_t>(limit) : 0);
  if (!r) return base::Fail(r.error());
  std::vector<tools::SearchHit> out;
  for (const auto& hit : *r) {
    if (!hit.Doc) continue;
    out.push_back(tools::SearchHit{.FilePath = hit.Doc->FilePath,
                                   .Content = hit.Doc->Content,
                                   .StartLine = static_cast<int>(hit.Doc->LineStart),
                                   .EndLine = static_cast<int>(hit.Doc->LineEnd),
                                   .Score = hit.Score});
  }
  return out;
}

// ---------------------------------------------------------------- system prompt

std::string AssembleSystemPrompt(const base::Context& ctx, const PromptSources& src, const TurnPromptInputs& in,
                                 const SessionFiles* files, const std::string& summary) {
  const modes::Mode mode = in.mode ? *in.mode : modes::BuiltinModes().front();

  // The base prompt: the configuration's prompt, the session's messenger events, the
  // mode's role, the run's own blocks, and the lessons that fit the prompt at its end; a
  // help question gets the help prompt.
  std::string base;
  if (src.help && src.help->IsHelpQuery(in.prompt)) {
    base::log::Printf("🤖 Help Agent Activated for query: {}", in.prompt);
    base = src.help->GetSystemPrompt();
  } else {
    base = src.config_prompt;
    base += DrainHalvo(in.session_id);
    base += "\n\n" + mode.RoleDefinition + "\n" + mode.CustomInstructions;
    base += in.run_blocks;
    base += "\n\n";
    // Without lessons the part is empty; asking would only cost an embedding call.
    if (src.learnings && !src.learnings->Lessons().empty()) {
      base += src.learnings->GetRelevantSystemPromptPart(ctx, in.prompt);
    }
    base += src.plan_context;
  }

  std::vector<std::string> read = files ? files->Files().GetFiles() : std::vector<std::string>{};
  std::string out = base;
  // 1. repository map and folded outlines of the recently read files
  if (src.codegraph) {
    if (auto map = src.codegraph->GenerateRepoMap(kRepoMapFiles); !map.empty()) {
      out += "\n\n" + map + "\n\n(This repository map is auto-generated based on Code Graph PageRank analysis)";
    }
  }
  if (files) {
    auto recent = files->Files().GetRecentFiles(kFoldedFiles);
    if (src.read_refused) {
      std::erase_if(recent, [&](const std::string& f) { return src.read_refused(std::filesystem::path(f)); });
    }
    if (!recent.empty()) {
      auto folded = context::BuildFoldedFileContext(ctx, src.workspace, recent, kFoldedBudget);
      if (!folded.Text.empty()) {
        out += "\n\n### Folded Recently Read File Context\n" + folded.Text +
               "\n\n(These are compact signatures/imports for recently read files; read exact line ranges before "
               "editing.)";
      }
    }
  }
  // 2. the mode
  out += fmt::format("\n\n### Current Mode: {}\n{}\n{}", mode.Name, mode.RoleDefinition, mode.CustomInstructions);
  // 3. memories
  if (src.project_memory) out += src.project_memory->GetSystemPromptPart();
  if (src.learnings) out += src.learnings->GetSystemPromptPart();
  // 4. project rules for the files in play
  if (src.rules) out += src.rules->GetScopedInstructions(read) + src.rules->GetRulesForFiles(read);
  // 5. skills for the prompt and the files in play
  if (src.skills && !in.prompt.empty()) out += src.skills(in.prompt, read);
  // 6. the plan again
  out += src.plan_context;
  // 7. role and the shared notes
  out += std::string(in.via == "subtask" ? kWorkerRole : kCoordinatorRole) + "\n" + src.scratchpad + "\n";
  // 8. git state
  if (src.git_context) out += src.git_context();
  // 9. what the window manager pruned
  if (!summary.empty()) {
    out +=
        "\n\n### 📝 SESSION SUMMARY (Pruned History)\nThe following is a technical summary of the history that "
        "was pruned to fit the context window:\n" +
        summary + "\n";
  }
  out += "\n\n";
  if (src.environment) out += src.environment->GetContext();
  out += "\n";
  if (files) out += files->Files().GetContext();
  return out;
}

}  // namespace quorvane::agent
