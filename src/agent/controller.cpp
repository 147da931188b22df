#include "agent/controller.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/git_context.hpp"
#include "agent/provider_selection.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/native_host.hpp"
#include "paths/paths.hpp"
#include "protocol/records.hpp"
#include "protocol/todo.hpp"

namespace quorvane::agent {

namespace {

constexpr std::string_view kCommitInstruction =
    "You are a professional software engineer. Generate a concise, conventional commit message for the "
    "following git diff. Output ONLY the message, no extra text.";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

bool ProviderSupportsDefaultEmbeddings(std::string_view name) {
  auto n = base::ToLower(base::TrimSpace(name));
  return n == "gemini" || n == "openai";
}

std::string TruncateString(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return std::string(text.substr(0, i)) + "... (truncated)";
    ++count;
  }
  return std::string(text);
}

base::Result<std::unique_ptr<Controller>> NewController(std::shared_ptr<Config> cfg, ControllerDeps deps) {
  if (!cfg) cfg = std::make_shared<Config>();
  auto p = provider::NewProvider(cfg->Provider, deps.Addresses);
  if (!p) return base::Fail(base::Error::Wrap("create provider", p.error()));

  std::unique_ptr<Controller> c(new Controller());
  c->provider_ = std::shared_ptr<provider::Provider>(std::move(*p));
  c->default_model_ = cfg->Provider.Model;
  c->config_ = std::move(cfg);
  c->addresses_ = deps.Addresses;
  c->providers_manager_ = std::move(deps.Providers);

  std::error_code ec;
  std::string process_cwd = std::filesystem::current_path(ec).string();
  if (ec) process_cwd.clear();
  c->host_ = deps.Host;
  if (!c->host_) c->host_ = host::NewNativeHost(process_cwd);
  c->cwd_ = c->host_->GetCWD();

  std::filesystem::path global = deps.GlobalDir.empty() ? paths::GetGlobalDir() : std::filesystem::path(deps.GlobalDir);
  c->git_manager_ = std::make_unique<git::Manager>(c->cwd_);
  c->sessions_ = std::make_unique<session::SessionManager>(global / "sessions", SessionFilesFactory());

  // The vector indexes' embedder: a separate embedding provider, else the main provider
  // when it embeds, else none.
  std::shared_ptr<index::Embedder> embedder;
  const auto& ep = c->config_->EmbeddingProvider;
  if (ep && !ep->Provider.empty()) {
    auto built = provider::NewProvider(*ep, deps.Addresses);
    if (!built) {
      base::log::Printf("Warning: Failed to create embedding provider: {}. Semantic vector index disabled.",
                        built.error().message());
    } else {
      base::log::Printf("Using separate embedding provider: {}", ep->Provider);
      embedder = std::make_shared<ProviderEmbedder>(std::shared_ptr<provider::Provider>(std::move(*built)),
                                                    ep->Provider + "/" + ep->Model);
    }
  } else if (ProviderSupportsDefaultEmbeddings(c->provider_->Name())) {
    embedder = std::make_shared<ProviderEmbedder>(c->provider_, c->provider_->Name());
  } else {
    base::log::Printf(
        "Semantic vector index disabled: provider {} has no configured embedding model. Local workspace map remains "
        "enabled.",
        c->provider_->Name());
  }

  c->services_ = BuildWorkspaceServices(ServiceInputs{.workspace = c->cwd_,
                                                      .config = c->config_,
                                                      .modes = std::move(deps.Modes),
                                                      .rules = std::move(deps.Rules),
                                                      .codegraph = std::move(deps.Codegraph),
                                                      .global_dir = global,
                                                      .embedder = std::move(embedder)});

  c->AttachExtensions(deps, global);  // MCP hub, skills, workflows, hooks (controller_extensions.cpp)
  c->checkpoints_ = std::make_unique<CheckpointManager>(c->cwd_, (global / "checkpoints").string());
  c->BuildTurnServices(global);
  c->StartBackgroundTasks(deps.WorkspaceIndexPeriod);

  c->mcp_hub_ = std::move(deps.McpHub);
  if (c->mcp_hub_) {
    Controller* self = c.get();
    auto tick = deps.McpStatusTick;
    c->tasks_.Spawn("mcp-status", [self, tick](const base::Context& ctx) {
      McpBroadcaster b([self](const base::Json& payload) {
        self->events_.Emit(session::MakeEvent(session::EventType::kMcpHubStatus, "", payload));
      });
      while (!ctx.WaitFor(tick)) b.Tick(self->mcp_hub_.get());
    });
  }
  return c;
}

Controller::~Controller() = default;

std::shared_ptr<SessionFiles> Controller::GetFileTracker(const std::string& session_id) {
  return SessionFilesOf(sessions_->GetSession(session_id));
}

void Controller::StartBackgroundTasks(std::chrono::milliseconds index_period) {
  const bool index_on = config_->Context.workspace_index_enabled || config_->EnableCodeIndex;
  if (index_on && services_->workspace_index) {
    services_->workspace_index->Start(tasks_.context(), index_period);
  }
  if (config_->EnableCodeIndex && services_->embedder) {
    auto indexer = services_->indexer;
    tasks_.Spawn("semantic-index", [indexer](const base::Context& ctx) {
      if (auto st = indexer->IndexAll(ctx); !st) base::log::Printf("Background indexing failed: {}", st.error().message());
    });
  } else if (config_->EnableCodeIndex) {
    base::log::Printf("Skipping semantic background indexing: no embedding provider configured.");
  }
  if (config_->Context.workspace_index_enabled && services_->codegraph) {
    auto graph = services_->codegraph;
    std::string root = cwd_;
    tasks_.Spawn("code-graph", [graph, root](const base::Context&) {
      base::log::Printf("Building code graph...");
      auto start = std::chrono::steady_clock::now();
      if (auto st = graph->Rebuild(root); !st) {
        base::log::Printf("Code graph rebuild failed: {}", st.error().message());
        return;
      }
      base::log::Printf("Code graph built in {} (files: {})",
                        base::FormatDuration(std::chrono::steady_clock::now() - start), graph->GetAllFiles().size());
      base::log::Printf("Computing PageRank...");
      start = std::chrono::steady_clock::now();
      graph->CalculatePageRank();
      base::log::Printf("PageRank computed in {}", base::FormatDuration(std::chrono::steady_clock::now() - start));
    });
  }
}

// ---------------------------------------------------------------- provider selection

ResolvedProvider Controller::MainProvider() const {
  std::shared_lock lock(mu_);
  return {provider_, config_->Provider};
}

ResolvedProvider Controller::ResolveProviderForRequest(bool plan_mode) const {
  ResolvedProvider main;
  config::ModeModelSettings modes;
  {
    std::shared_lock lock(mu_);
    main = {provider_, config_->Provider};
    modes = config_->ModeModels;
  }
  if (!modes.enabled) return main;
  const config::ModeModel& pair = plan_mode ? modes.plan : modes.act;
  if (Blank(pair.provider) || Blank(pair.model)) return main;
  if (pair.provider == main.Config.Provider && pair.model == main.Config.Model) return main;
  if (!providers_manager_) return main;

  auto found = RecordFromCatalog(*providers_manager_, main.Config, pair.provider, pair.model);
  if (found.refusal == CatalogRefusal::kUnknownModel) {
    base::log::Printf("Mode model {}:{} skipped: model unavailable", pair.provider, pair.model);
    return main;
  }
  if (found.refusal == CatalogRefusal::kNoKey) {
    base::log::Printf("Mode model {}:{} skipped: API key unavailable", pair.provider, pair.model);
    return main;
  }
  provider::ProviderConfig rec = std::move(found.record);
  auto built = provider::NewProvider(rec, addresses_);
  if (!built) {
    base::log::Printf("Mode model {}:{} skipped: {}", pair.provider, pair.model, built.error().message());
    return main;
  }
  return {std::shared_ptr<provider::Provider>(std::move(*built)), std::move(rec)};
}

base::Status Controller::ReloadProvider(const provider::ProviderConfig& cfg) {
  auto built = provider::NewProvider(cfg, addresses_);
  if (!built) return base::Fail(built.error());
  std::shared_ptr<provider::Provider> next(std::move(*built));
  {
    std::unique_lock lock(mu_);
    provider_ = next;
    config_->Provider = cfg;
    default_model_ = cfg.Model;
  }
  // Without a separate embedding provider the semantic index follows the main provider.
  const auto& ep = config_->EmbeddingProvider;
  if (services_->indexer && !(ep && !ep->Provider.empty())) {
    std::shared_ptr<index::Embedder> embedder;
    if (ProviderSupportsDefaultEmbeddings(next->Name())) embedder = std::make_shared<ProviderEmbedder>(next, next->Name());
    services_->indexer->SetProvider(std::move(embedder));
  }
  return base::Ok();
}

// ---------------------------------------------------------------- runs

base::Status Controller::Chat(const base::Context& ctx, const ChatRequestInput& request, const ChatCallback& callback) {
  return RunTurnLoop(ctx, request, callback);
}

// ---------------------------------------------------------------- sessions facade

void Controller::SetOnSessionCreated(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hooks_mu_);
  on_session_created_ = std::move(hook);
}

void Controller::FireSessionCreated(const std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hooks_mu_);
    hook = on_session_created_;
  }
  if (hook) hook(id);
  FireExtensionSessionCreated(id);
}

void Controller::AttachAutoSave(const session::SessionPtr& s) {
  if (s) sessions_->SaveOnChange(s);
}

session::SessionPtr Controller::CreateSession() {
  auto s = sessions_->CreateSession();
  FireSessionCreated(s->ID());
  AttachAutoSave(s);
  return s;
}

session::SessionPtr Controller::CreateSessionWithID(const std::string& id) {
  auto s = sessions_->CreateSessionWithID(id);
  if (!s) return s;
  FireSessionCreated(s->ID());
  AttachAutoSave(s);
  return s;
}

session::SessionPtr Controller::GetSession(const std::string& id) {
  auto s = sessions_->GetSession(id);
  // Re-attaching replaces the same callback, so every handed-out session saves itself.
  AttachAutoSave(s);
  return s;
}

std::vector<session::SessionPtr> Controller::ListSessions() const { return sessions_->ListSessions(); }

void Controller::SaveAllSessions() { sessions_->SaveAll(); }

void Controller::SaveSession(const std::string& id) {
  if (auto st = sessions_->Save(id); !st) base::log::Debugf("save session {}: {}", id, st.error().message());
}

session::SessionPtr Controller::HydrateSession(const std::string& id, std::vector<protocol::Message> messages) {
  auto s = CreateSessionWithID(id);
  if (s) s->StateHandler().SetMessages(std::move(messages));
  return s;
}

base::Json Controller::GetSessionSnapshot(const std::string& id) {
  std::string sid = id.empty() ? "default" : id;
  base::Json out = base::Json::object();
  out["session_id"] = sid;
  out["messages"] = base::Json::array();
  out["todos"] = base::Json::array();
  auto s = GetSession(sid);
  if (!s) return out;
  out["session_id"] = s->ID();
  out["messages"] = protocol::ToJsonList(s->StateHandler().GetMessages());
  if (auto todos = s->Fields().Todos) {
    for (const auto& t : *todos) out["todos"].push_back(protocol::ToJson(t));
  }
  return out;
}

void Controller::DeleteSession(const std::string& id) { sessions_->DeleteSession(id); }

void Controller::ClearSession(const std::string& id) {
  sessions_->DeleteSession(id);
  (void)sessions_->CreateSession();
}

void Controller::SetMainSessionID(const std::string& id) {
  if (!session::IsStorableSessionID(id)) {
    base::log::Printf("[Controller] Failed to set plan session ID: invalid session id {}", base::Quote(id));
    return;
  }
  std::lock_guard lock(hooks_mu_);
  main_session_id_ = id;
}

std::string Controller::MainSessionID() const {
  std::lock_guard lock(hooks_mu_);
  return main_session_id_;
}

// ---------------------------------------------------------------- run aborts

std::string Controller::AbortRunKey(std::string_view session_id, std::string_view run_id) {
  return std::string(base::TrimSpace(session_id)) + "|" + std::string(base::TrimSpace(run_id));
}

void Controller::SetOnAbortAll(std::function<void()> hook) {
  std::lock_guard lock(hooks_mu_);
  on_abort_all_ = std::move(hook);
}

void Controller::AbortSwarm() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks_mu_);
    hook = on_abort_all_;
  }
  if (hook) hook();
}

uint64_t Controller::RegisterAbortCancel(const std::string& session_id, const std::string& run_id,
                                         base::CancelFunc cancel) {
  std::lock_guard lock(abort_mu_);
  AbortEntry e{++next_abort_token_, std::move(cancel)};
  abort_current_ = e;
  auto sid = std::string(base::TrimSpace(session_id));
  if (!sid.empty()) abort_sessions_[sid] = e;
  if (!sid.empty() && !Blank(run_id)) abort_runs_[AbortRunKey(session_id, run_id)] = e;
  return e.token;
}

void Controller::UnregisterAbortCancel(const std::string& session_id, const std::string& run_id, uint64_t token) {
  std::lock_guard lock(abort_mu_);
  if (abort_current_ && abort_current_->token == token) abort_current_.reset();
  auto sid = std::string(base::TrimSpace(session_id));
  if (auto it = abort_sessions_.find(sid); it != abort_sessions_.end() && it->second.token == token)
    abort_sessions_.erase(it);
  if (auto it = abort_runs_.find(AbortRunKey(session_id, run_id)); it != abort_runs_.end() && it->second.token == token)
    abort_runs_.erase(it);
}

void Controller::AbortCurrentSession() {
  std::vector<base::CancelFunc> fns;
  {
    std::lock_guard lock(abort_mu_);
    if (abort_current_) fns.push_back(abort_current_->cancel);
    abort_current_.reset();
    for (auto& [_, e] : abort_sessions_) fns.push_back(e.cancel);
    abort_sessions_.clear();
    abort_runs_.clear();
  }
  if (!fns.empty()) {
    base::log::Printf("[Controller] Aborting {} active run(s)...", fns.size());
    for (auto& f : fns) f();
  }
  AbortSwarm();
}

bool Controller::AbortSession(const std::string& session_id) {
  auto sid = std::string(base::TrimSpace(session_id));
  if (sid.empty()) return false;
  base::CancelFunc fn;
  {
    std::lock_guard lock(abort_mu_);
    auto it = abort_sessions_.find(sid);
    if (it == abort_sessions_.end()) return false;
    fn = it->second.cancel;
    abort_sessions_.erase(it);
    std::string prefix = sid + "|";
    for (auto r = abort_runs_.begin(); r != abort_runs_.end();) {
      r = r->first.starts_with(prefix) ? abort_runs_.erase(r) : std::next(r);
    }
    abort_current_.reset();
  }
  base::log::Printf("[Controller] Aborting session {}...", sid);
  fn();
  AbortSwarm();
  return true;
}

bool Controller::AbortRun(const std::string& session_id, const std::string& run_id) {
  auto sid = std::string(base::TrimSpace(session_id));
  auto rid = std::string(base::TrimSpace(run_id));
  if (sid.empty()) return false;
  if (rid.empty()) return AbortSession(sid);
  base::CancelFunc fn;
  {
    std::lock_guard lock(abort_mu_);
    auto it = abort_runs_.find(AbortRunKey(sid, rid));
    if (it == abort_runs_.end()) return false;
    fn = it->second.cancel;
    abort_runs_.erase(it);
    abort_sessions_.erase(sid);
    abort_current_.reset();
  }
  base::log::Printf("[Controller] Aborting run {} for session {}...", rid, sid);
  fn();
  AbortSwarm();
  return true;
}

// ---------------------------------------------------------------- facade services

std::string Controller::GetGitContext(const base::Context& ctx) const {
  return BuildGitContext(git_manager_.get(), ctx);
}

base::Result<std::string> Controller::GenerateCommitMessage(const base::Context& ctx, const std::string& diff) {
  if (diff.empty()) return base::Fail("empty diff");
  std::shared_ptr<provider::Provider> p;
  provider::ChatRequest req;
  {
    std::shared_lock lock(mu_);
    p = provider_;
    req.Model = default_model_;
  }
  req.Messages.push_back({.Role = "system", .Content = std::string(kCommitInstruction)});
  req.Messages.push_back({.Role = "user", .Content = "Diff:\n" + diff});
  auto r = p->Chat(ctx, req);
  if (!r) return base::Fail(r.error());
  return std::string(base::TrimSpace(r->Content));
}

}  // namespace quorvane::agent
