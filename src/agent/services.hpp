// The per-workspace services of a controller and the pieces of a turn built over them:
// the session file trackers and the system prompt assembled at every turn.
//
//   auto svc = agent::BuildWorkspaceServices({.workspace = cwd, .config = cfg});
//   std::string prompt = agent::AssembleSystemPrompt(ctx, sources, inputs, files, summary);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/checkpoint_facade.hpp"
#include "agent/config.hpp"
#include "agent/help_agent.hpp"
#include "agent/hooks/hooks.hpp"
#include "agent/learnings/learnings.hpp"
#include "agent/run_services.hpp"
#include "agent/session/session.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "codegraph/codegraph.hpp"
#include "safeguard/approval.hpp"
#include "config/settings.hpp"
#include "context/tracker.hpp"
#include "context/window.hpp"
#include "index/semantic.hpp"
#include "index/vector_store.hpp"
#include "index/workspace.hpp"
#include "modes/modes.hpp"
#include "provider/provider.hpp"
#include "qc/qc.hpp"
#include "rules/rules.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/read_rules.hpp"
#include "safeguard/workspace_trust.hpp"
#include "tools/executor.hpp"
#include "tools/services.hpp"

// The project memory (src/memory).
namespace quorvane::memory {
class Manager;
}  // namespace quorvane::memory

namespace quorvane::agent {

// The files one session has read or written: the prompt's "Accessed Files" block, the
// rules that apply, and the read-before-edit rule of the edit tools.
class SessionFiles : public session::FileTracker, public tools::FileReadTracker {
 public:
  bool HasRead(const std::string& path) const override { return files_.HasRead(path); }
  context::FileTracker& Files() { return files_; }
  const context::FileTracker& Files() const { return files_; }

 private:
  context::FileTracker files_;
};

// The factory the controller's session store makes every session's tracker with.
session::FileTrackerFactory SessionFilesFactory();
// The session's tracker, or null when it has none of this kind.
std::shared_ptr<SessionFiles> SessionFilesOf(const session::SessionPtr& s);

// The trackers of the sessions of one store, for the edit tools.
class SessionTrackers : public tools::SessionProvider {
 public:
  explicit SessionTrackers(session::SessionManager* sessions) : sessions_(sessions) {}
  // The session store's GetSession, which makes "default" on first use.
  std::shared_ptr<const tools::FileReadTracker> GetFileTracker(const std::string& session_id) override;

 private:
  session::SessionManager* sessions_;
};

// The per-workspace services; each may be absent where noted.
struct WorkspaceServices {
  std::shared_ptr<modes::Manager> modes;
  std::shared_ptr<rules::Manager> rules;
  std::shared_ptr<safeguard::Manager> safeguard;                // absent when it could not be made
  // What read_file may read (the ignore file, the project's and the user's rules): the
  // executor's judgement, which the indexes and the code graph ask too.
  std::shared_ptr<safeguard::ReadRules> read_rules;
  // Whether an index may read a file: only what read_file reads unasked.
  index::ReadFilter may_read;
  // Whether read_file refuses a path: a prompt names none such (the git context, the
  // outlines of recently used files).
  std::function<bool(const std::filesystem::path&)> read_refused;
  // The one approval policy over the auto-approval settings (all off without them), which
  // the gate and the executor's consent ask; a change of the settings goes to its record.
  std::shared_ptr<safeguard::ApprovalPolicy> approval;
  std::shared_ptr<::quorvane::memory::Manager> project_memory;  // absent when it could not be made
  std::unique_ptr<learnings::Manager> learnings;
  std::unique_ptr<context::EnvironmentTracker> environment;
  std::unique_ptr<qc::Manager> qc;
  std::unique_ptr<hooks::DynamicHookManager> hooks;
  std::unique_ptr<safeguard::WorkspaceTrust> trust;
  std::shared_ptr<codegraph::Service> codegraph;                  // the caller's; may be absent
  std::shared_ptr<index::WorkspaceIndexManager> workspace_index;  // refreshed only with the index on
  // The semantic index over "index/<workspace hash>/index.vdb" of the product folder
  // (the file in `index_store_path`), and the embedder it was built with (absent: no
  // semantic indexing or search; a provider reload may replace the indexer's own).
  std::shared_ptr<index::Indexer> indexer;
  std::filesystem::path index_store_path;
  std::shared_ptr<index::Embedder> embedder;
  // The vector stores of the product folder, shared with a sub-agent's controller.
  std::shared_ptr<index::VectorStore> index_store;
  std::shared_ptr<index::VectorStore> learnings_store;

  // The programs of the repository a run may start: hook scripts and the quality-check
  // script (paths relative to the workspace) or the quality-check command.
  std::vector<std::string> RepositoryPrograms() const;
};

struct ServiceInputs {
  std::string workspace;
  std::shared_ptr<Config> config;  // required
  // The caller's services; absent ones are built for the workspace.
  std::shared_ptr<modes::Manager> modes;
  std::shared_ptr<rules::Manager> rules;
  std::shared_ptr<codegraph::Service> codegraph;
  // The product folder, where the vector files live.
  std::filesystem::path global_dir;
  // The vector indexes' embedder; absent: none.
  std::shared_ptr<index::Embedder> embedder;
  // Vector stores already open (a parent controller's); absent: opened here.
  std::shared_ptr<index::VectorStore> index_store;
  std::shared_ptr<index::VectorStore> learnings_store;
  // The approval policy a parent controller decides by; absent: one over the
  // configuration's auto-approval settings.
  std::shared_ptr<safeguard::ApprovalPolicy> approval;
  // The folder whose project permissions file applies; empty: the workspace.
  std::string permissions_project;
};

// Builds what the caller did not give. Never fails: a service that cannot be made is
// logged and left absent.
std::unique_ptr<WorkspaceServices> BuildWorkspaceServices(ServiceInputs in);

// A model provider's embeddings as the vector indexes' embedder.
class ProviderEmbedder : public index::Embedder {
 public:
  ProviderEmbedder(std::shared_ptr<provider::Provider> p, std::string identity)
      : provider_(std::move(p)), identity_(std::move(identity)) {}
  [[nodiscard]] base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                                    const std::vector<std::string>& texts) override {
    return provider_->Embed(ctx, texts);
  }
  std::string Identity() const override { return identity_; }

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::string identity_;
};

// The semantic index as the codebase search of the tools.
class SemanticSearch : public tools::SemanticIndex {
 public:
  explicit SemanticSearch(std::shared_ptr<index::Indexer> indexer) : indexer_(std::move(indexer)) {}
  [[nodiscard]] base::Result<std::vector<tools::SearchHit>> Search(const base::Context& ctx, const std::string& query,
                                                                   int limit) override;

 private:
  std::shared_ptr<index::Indexer> indexer_;
};

// The window manager's settings from the effective context settings.
context::ContextSettings WindowSettings(const config::ContextSettings& effective);

// What the system prompt of a turn is made of; absent services contribute nothing.
struct PromptSources {
  std::string workspace;
  std::string config_prompt;  // the configuration's system prompt
  const ::quorvane::memory::Manager* project_memory = nullptr;
  const learnings::Manager* learnings = nullptr;
  const rules::Manager* rules = nullptr;
  const codegraph::Service* codegraph = nullptr;
  const context::EnvironmentTracker* environment = nullptr;
  // Whether read_file refuses a path; such recently used files get no outline. Empty: none.
  std::function<bool(const std::filesystem::path&)> read_refused;
  const HelpAgent* help = nullptr;
  std::function<std::string()> git_context;
  // The skills part for the prompt and the files the session has read; empty: none.
  std::function<std::string(const std::string& prompt, const std::vector<std::string>& read)> skills;
  // The session's plan context (twice in the prompt) and the shared notes as a prompt
  // carries them; empty: none.
  std::string plan_context;
  std::string scratchpad;
};

// The turn's whole system prompt: the base prompt with the messenger events of the
// session (drained), the mode's role, the lessons for the prompt and the plan (or the
// help prompt for a help question), then the mode, memories, rules, skills, the plan
// again, the role with the shared notes, git state, pruned history summary,
// environment and the session's files.
std::string AssembleSystemPrompt(const base::Context& ctx, const PromptSources& src, const TurnPromptInputs& in,
                                 const SessionFiles* files, const std::string& summary);

}  // namespace quorvane::agent
