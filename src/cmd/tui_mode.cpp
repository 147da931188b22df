#include "cmd/tui_mode.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "agent/controller.hpp"
#include "agent/planning.hpp"
#include "agent/provider_selection.hpp"
#include "agent/session/session.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cmd/runtime.hpp"
#include "host/native_host.hpp"
#include "host/orchestrator.hpp"
#include "livemode/controller.hpp"
#include "platform/console.hpp"
#include "platform/tty.hpp"
#include "safeguard/kept_paths.hpp"
#include "server/messengers.hpp"
#include "skills/skill.hpp"
#include "tui/agent_port.hpp"
#include "tui/host_adapter.hpp"
#include "tui/kit/program.hpp"
#include "tui/model.hpp"
#include "tui/slash_support.hpp"

namespace quorvane::cmd {
namespace {

constexpr size_t kChannelRoom = 100;

// The plan the UI shows: the main session's.
class MainPlanPort : public tui::PlanPort {
 public:
  explicit MainPlanPort(agent::plan::PlanManager& plans) : plans_(plans) {}
  std::vector<tui::PlanTask> GetTasks() override {
    std::vector<tui::PlanTask> out;
    for (const auto& t : plans_.Main()->GetTasks()) out.push_back({.ID = t.ID, .Title = t.Title, .Status = t.Status});
    return out;
  }
  base::Result<std::string> AddTask(const std::string& title, const std::string& description) override {
    return plans_.Main()->AddTask(title, description);
  }
  base::Status UpdateTaskStatus(const std::string& id, const std::string& status) override {
    return plans_.Main()->UpdateTaskStatus(id, status);
  }
  base::Status RemoveTask(const std::string& id) override { return plans_.Main()->RemoveTask(id); }

 private:
  agent::plan::PlanManager& plans_;
};

// The UI's port onto the agent's narrow ports.
class PortsAdapter : public tui::AgentPort {
 public:
  // `notices`: what the UI says as it starts besides the agent's own problems.
  PortsAdapter(agent::Ports ports, const agent::RunModeServices& services, agent::ProviderSelection& models,
               std::vector<std::string> notices)
      : p_(std::move(ports)),
        plans_(p_.planning->Plans()),
        mcp_(services.Mcp),
        workflows_(services.Workflows),
        models_(models),
        notices_(std::move(notices)) {}

  base::Status Chat(const base::Context& ctx, const tui::ChatPrompt& prompt, const tui::ChatSink& sink) override {
    agent::ChatRequestInput in;
    in.SessionID = prompt.SessionID;
    in.Content = prompt.Content;
    in.Via = prompt.Via;
    in.TypedByUser = prompt.TypedByUser;
    // A copy: a hand-over reports after Chat has returned. A submitted plan is reported
    // with each report of its message; the UI hears of it once.
    auto plans_seen = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    return p_.chat->Chat(ctx, in, [sink, plans_seen, session = in.SessionID](const agent::ChatValue& v) {
      if (const auto* u = std::get_if<agent::ChatUpdate>(&v)) {
        if (!u->Message) return;
        // The hand-over's report names the implementation session it opened by its id.
        if (!u->SessionID.empty() && u->SessionID != session && u->Message->ID == u->SessionID) {
          sink(tui::SessionMoved{u->SessionID});
        }
        sink(tui::ChatMessageUpdate{u->Message->Role, u->Message->Content, u->Message->ID});
        for (const auto& a : u->Message->Artifacts) {
          if (a.Type != "implementation_plan" || a.Status != "proposed" || a.Content.empty()) continue;
          {
            std::lock_guard lock(plans_seen->first);
            if (!plans_seen->second.insert(a.ID + "\n" + a.Content).second) continue;
          }
          sink(tui::PlanSubmitted{.SessionID = a.SessionID.empty() ? session : a.SessionID,
                                  .ArtifactID = a.ID,
                                  .Path = a.Path,
                                  .Title = a.Title,
                                  .Content = a.Content});
        }
      } else if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) {
        sink(*p);
      } else if (const auto* t = std::get_if<protocol::ToolLifecycleEvent>(&v)) {
        sink(*t);
      }
    });
  }
  void AbortCurrentSession() override { p_.chat->GetAborts().AbortCurrentSession(); }
  std::string CreateSession() override {
    auto s = p_.chat->GetSessions().CreateSession();
    return s ? s->ID() : std::string();
  }
  void SetMainSessionID(const std::string& id) override { p_.planning->SetMainSessionID(id); }
  tui::PlanPort* Plans() override { return &plans_; }
  std::shared_ptr<config::ProvidersManager> Providers() override { return p_.providers; }

  std::vector<tui::SessionSummary> ListSessions() override {
    std::vector<tui::SessionSummary> out;
    for (const auto& s : p_.chat->GetSessions().ListSessions()) {
      if (!s) continue;
      const auto messages = s->StateHandler().GetMessages();
      const auto fields = s->Fields();
      // Delegated work's sessions are known by where their first prompt came from.
      bool delegated = !fields.Sandbox.BatchWorkerID.empty();
      for (const auto& m : messages) {
        if (m.Role != "user") continue;
        delegated = delegated || m.Via == "subtask" || m.Via == "batch_worker" || m.Via == "workflow_engine";
        break;
      }
      out.push_back({.ID = s->ID(),
                     .MessageCount = static_cast<int64_t>(messages.size()),
                     .TotalCost = fields.TotalCost,
                     .Delegated = delegated});
    }
    return out;
  }
  base::Result<std::string> CreateSessionWithID(const std::string& id) override {
    if (auto rule = agent::session::CheckSessionID(id); !rule) return base::Fail(rule.error());
    auto s = p_.chat->GetSessions().CreateSessionWithID(id);
    return s ? s->ID() : std::string();
  }
  base::Result<std::vector<tui::StoredMessage>> ResumeSession(const std::string& id) override {
    auto s = p_.chat->GetSessions().ResumeSession(id);
    if (!s) return base::Fail(s.error());
    std::vector<tui::StoredMessage> out;
    for (const auto& m : (*s)->StateHandler().GetMessages()) out.push_back({m.Role, m.Content});
    return out;
  }
  base::Result<std::string> QueuePrompt(const tui::ChatPrompt& prompt, bool steer) override {
    auto queue = p_.chat->GetSessions().Queue();
    auto q = steer ? queue.SteerQueuedMessage(prompt.SessionID, "", prompt.Content, prompt.Via)
                   : queue.EnqueueUserMessage(prompt.SessionID, "", prompt.Content, prompt.Via);
    if (!q) return base::Fail("the prompt is empty");
    return q->ID;
  }
  std::optional<tui::QueuedPrompt> TakeQueuedPrompt(const std::string& session_id) override {
    auto q = p_.chat->GetSessions().Queue().TakeNextQueuedMessage(session_id);
    if (!q) return std::nullopt;
    agent::ChatRequestInput in = agent::RequestFromQueued(*q, session_id);
    return tui::QueuedPrompt{
        .ID = q->ID,
        .Prompt = {.SessionID = in.SessionID, .Content = in.Content, .Via = in.Via, .TypedByUser = in.TypedByUser}};
  }
  bool HasQueuedPrompts(const std::string& session_id) override {
    return p_.chat->GetSessions().Queue().HasQueuedMessages(session_id);
  }
  provider::UsageSnapshot SessionUsage(const std::string& session_id) override {
    return p_.usage->GetSessionUsage(session_id);
  }
  protocol::ContextStatus GetContextStatus(const std::string& session_id) override {
    return p_.context->GetContextStatus(session_id);
  }
  std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> CompactContextNow(
      const base::Context& ctx, const std::string& session_id) override {
    return p_.context->CompactContextNow(ctx, session_id);
  }
  base::Result<std::string> SaveCheckpoint(const std::string& name) override { return p_.checkpoints->Save(name); }
  base::Result<std::vector<tui::CheckpointInfo>> ListCheckpoints() override {
    auto list = p_.checkpoints->List();
    if (!list) return base::Fail(list.error());
    std::vector<tui::CheckpointInfo> out;
    for (const auto& c : *list) out.push_back({.ID = c.ID, .Name = c.Name, .Message = c.Message, .SavedAt = c.Timestamp});
    return out;
  }
  base::Result<protocol::CheckpointRestorePreview> PreviewCheckpointRestore(const std::string& ref) override {
    return p_.checkpoints->Preview(ref);
  }
  base::Result<protocol::CheckpointRestoreResult> RestoreCheckpoint(const std::string& ref) override {
    return p_.checkpoints->RestoreUndoable(ref);
  }
  std::vector<std::string> StartupNotices() override {
    std::vector<std::string> out = notices_;
    if (p_.safety) {
      for (auto& p : p_.safety->Problems()) out.push_back(p + "; every read, edit and command is refused until it is fixed.");
    }
    return out;
  }
  std::optional<tui::SecurityStatus> Security() override {
    safeguard::PermissionStore* rules = p_.safety ? p_.safety->Permissions() : nullptr;
    if (rules == nullptr) return std::nullopt;
    tui::SecurityStatus out;
    out.AutoApproval = p_.safety->AutoApprovalEnabled();
    out.AllowedUntilExit = p_.safety->AllowedUntilExit();
    for (const auto& r : rules->ListRules()) {
      out.Rules.push_back({.Action = r.Action,
                           .Tool = r.Tool,
                           .Target = tui::FirstNonEmpty({r.CommandPrefix, r.Path, "*"}),
                           .Scope = std::string(r.Scope)});
    }
    out.AuditEntries = rules->ListAudit().size();
    return out;
  }
  void SetAutoApproval(const config::AutoApprovalSettings& settings) override {
    if (p_.safety) p_.safety->SetAutoApproval(settings);
  }
  std::optional<std::map<std::string, std::string>> McpServerStates() override {
    std::map<std::string, std::string> out;
    if (!mcp_) return std::nullopt;
    for (const auto& [name, c] : mcp_->GetStatus()) out[name] = c.status == "error" ? "error: " + c.error : c.status;
    return out;
  }
  bool IsWorkflowCommand(const std::string& command) override {
    return workflows_ && workflows_->GetWorkflow(command).has_value();
  }
  std::vector<tui::AgentCommand> Workflows() override {
    std::vector<tui::AgentCommand> out;
    if (!workflows_) return out;
    for (const auto& wf : workflows_->GetWorkflows()) {
      tui::AgentCommand c{.Name = wf.command, .Description = wf.description};
      for (const auto& step : wf.steps) c.Steps.push_back(step.id);
      out.push_back(std::move(c));
    }
    std::ranges::sort(out, {}, &tui::AgentCommand::Name);
    return out;
  }
  base::Result<std::string> DecidePlan(const std::string& session_id, const std::string& artifact_id,
                                       const std::string& path, const std::string& decision) override {
    return p_.planning->HandlePlanDecision(session_id, artifact_id, path, decision);
  }
  std::vector<tui::AgentCommand> Skills() override {
    std::vector<tui::AgentCommand> out;
    if (!p_.skills) return out;
    for (const auto& h : p_.skills->ListSkillHeaders()) {
      if (h.enabled) out.push_back({.Name = h.name, .Description = h.description});
    }
    std::ranges::sort(out, {}, &tui::AgentCommand::Name);
    return out;
  }
  std::string SwitchModel(const std::string& provider, const std::string& model) override {
    return models_.ModelCommand(provider + ":" + model);
  }

 private:
  agent::Ports p_;
  MainPlanPort plans_;
  std::shared_ptr<mcp::Hub> mcp_;
  std::shared_ptr<workflow::Manager> workflows_;
  agent::ProviderSelection& models_;
  std::vector<std::string> notices_;
};

// The UI's port onto the live-mode controller.
class LiveModePort : public tui::LivePort {
 public:
  explicit LiveModePort(std::shared_ptr<livemode::Controller> live) : live_(std::move(live)) {}
  // Live mode runs until the process ends, whatever task switched it on.
  tui::LiveStatus Enable() override { return From(live_->Enable(base::Context::Background())); }
  tui::LiveStatus Disable() override { return From(live_->Disable(base::Context::Background())); }
  tui::LiveStatus Status() override { return From(live_->GetStatus()); }
  void SetMainSessionID(const std::string& id) override { live_->SetMainSessionID(id); }

 private:
  static tui::LiveStatus From(const livemode::Status& s) {
    tui::LiveStatus out{
        .Enabled = s.Enabled, .ConnectedVia = s.ConnectedVia, .SessionID = s.SessionID, .IsDaemon = s.IsDaemon};
    // A configured messenger whose bot does not reach this program, and why.
    for (const auto& [name, channel] : s.Channels) {
      if (!channel.Configured || channel.Active) continue;
      std::string why;
      if (channel.Owner == "another_window") why = channel.Label + " held by another program";
      if (channel.Owner == "conflict") why = channel.Label + " taken over by another program";
      if (channel.Owner == "error") why = channel.Label + " failed";
      if (why.empty()) continue;
      out.Problem += (out.Problem.empty() ? "" : "; ") + why;
    }
    return out;
  }
  std::shared_ptr<livemode::Controller> live_;
};

// Live mode of the UI, when a bot token is configured: the bots answer from the start
// (the disabled text while live mode is off), a messenger's texts run turns of the UI's
// agent, and what they bring reaches the UI through its channel. Null without a token,
// or when live mode cannot be made (logged).
std::shared_ptr<livemode::Controller> StartLiveMode(const config::LiveModeSettings& settings,
                                                    livemode::MessengerFactory& bots, agent::ChatPort& agent,
                                                    const std::shared_ptr<tui::kit::Channel>& chan) {
  const livemode::Config cfg = livemode::ConfigFromSettings(settings);
  if (cfg.TelegramToken.empty() && cfg.DiscordToken.empty()) return nullptr;
  auto made = livemode::New(cfg, nullptr, {.messengers = &bots, .answer_while_disabled = true});
  if (!made) {
    base::log::Printf("Warning: Failed to create LiveMode controller: {}", made.error());
    return nullptr;
  }
  std::shared_ptr<livemode::Controller> live = *made;
  live->SetAgent(&agent);
  agent.SetLiveMode(live);
  live->SetOnChatUpdate([chan](const agent::ChatUpdate& u) {
    if (!u.Message || (u.Message->Role.empty() && u.Message->Content.empty())) return;
    const auto& m = *u.Message;
    base::log::Printf("[MAIN] Forwarding ChatUpdate to TUI: {} chars", m.Content.size());
    chan->Send(tui::RemoteChatMsg{{.Role = m.Role,
                                   .Content = m.Content,
                                   .Reasoning = m.Reasoning,
                                   .IsStreaming = m.IsStreaming,
                                   .HasToolCalls = !m.ToolCalls.empty(),
                                   .Via = m.Via,
                                   .SessionID = m.SessionID,
                                   .RunID = m.RunID}});
  });
  live->SetOnUserMessage([chan](const std::string& text) { chan->Send(tui::RemoteInputMsg{text}); });
  // A turn's end, also one its task records do not close (a cancel, a failure).
  live->SetOnActivity([chan](const livemode::HalvoActivity& a) {
    if (a.Stage == livemode::kStageResponding) {
      chan->Send(tui::RemoteTurnEndMsg{.Cancelled = a.Preview == livemode::kTurnCancelled});
    }
  });
  live->SetOnTaskProgress([chan](const protocol::TaskProgress& p) { chan->Send(p); });
  // The status bar reads the status anew: a bot another program holds, or took over.
  live->SetOnStatusUpdate([chan](const livemode::Status&) { chan->Send(tui::LiveStatusMsg{}); });
  // Its tasks end when the controller goes, with the UI.
  live->Start(base::Context::Background());
  if (settings.enabled) live->Enable(base::Context::Background());
  return live;
}

base::Status Reported(const std::string& text) {
  platform::WriteStdout(text + "\n");
  return base::Fail(base::Error::WithCode(std::string(kReportedError), text));
}

}  // namespace

namespace {

// The terminal UI's agent: the settings store, the settings it started on, the agent's
// services (as the daemon and the sidecar have them) and the controller.
struct UIAgent {
  std::shared_ptr<config::Store> store;
  std::unique_ptr<config::Settings> settings;
  std::shared_ptr<agent::Config> config;
  AgentServices services;
  std::unique_ptr<agent::Controller> controller;
};

// Steps 3 to 6: the settings, the agent's services, the agent. A controller that cannot
// be made is reported on standard output.
base::Result<UIAgent> StartAgent(const std::string& workspace, std::shared_ptr<host::Host> host) {
  // The UI runs with reads inside the workspace and safe commands approved, whatever
  // the file says, and reads outside it asked; the other switches are the file's. Only
  // this run's copy changes: every other front end reads the file as the user left it,
  // and a choice the user makes in the UI (/permissions mode) replaces these.
  auto rt = InitRuntime(workspace, {.approval_defaults = [](config::AutoApprovalSettings& a) {
                                      a.enabled = true;
                                      a.read_files = true;
                                      a.execute_safe_commands = true;
                                      a.read_files_external = false;
                                    }});
  if (!rt) return base::Fail(rt.error());
  UIAgent ui{.store = std::move(rt->store), .settings = std::move(rt->settings), .config = rt->agent};
  ui.services = AgentServices::Build(workspace, *rt, {.load_hooks = false});
  auto controller = agent::NewController(ui.config, ui.services.Deps(std::move(host)));
  if (!controller) {
    return base::Fail(
        Reported(fmt::format("Failed to initialize agent (check connection/keys): {}", controller.error().message()))
            .error());
  }
  ui.controller = std::move(*controller);
  return ui;
}

}  // namespace

base::Status RunInteractiveMode(const base::Context& ctx, const std::string& workspace,
                               const std::string& session_id) {
  agent::session::SetWriterRole("the terminal UI");
  // Without a terminal there is nothing to run the UI on: said before anything starts.
  auto tty = platform::Tty::OpenStdio();
  if (!tty) return Reported(fmt::format("Error running Quorvane TUI: {}", tty.error().message()));

  // 1. Standard error, and with it the log, goes to the workspace's log file while the
  // screen belongs to the UI; when that file cannot be opened, nowhere.
  auto redirect = platform::StderrRedirect::To((std::filesystem::path(workspace) / "quorvane.log").string());
  if (!redirect) redirect = platform::StderrRedirect::To("");
  base::log::UseStderr();

  // 2. The UI's channel and the host the agent reaches the user through.
  auto chan = std::make_shared<tui::kit::Channel>(kChannelRoom);
  auto orchestrator = host::NewCommandOrchestrator(workspace);
  auto native = std::make_shared<host::NativeHost>(workspace, orchestrator);
  auto tui_host = std::make_shared<tui::TuiHost>(native, chan);

  // 3. to 6. The settings and the agent.
  auto ui = StartAgent(workspace, tui_host);
  if (!ui) return base::Fail(ui.error());
  const config::Settings& settings = *ui->settings;
  // The command output the agent sees is as long as the settings say.
  orchestrator->SetOutputLineLimit(agent::CommandOutputLineLimit(settings.terminal));
  agent::Controller& controller = *ui->controller;
  const agent::Ports ports = controller.GetPorts();
  std::vector<std::string> notices;
  if (auto home = safeguard::HomeWorkspaceWarning(workspace)) notices.push_back("Warning: " + *home + ".");
  auto port = std::make_shared<PortsAdapter>(ports, ui->services.extensions, controller.GetProviderSelection(),
                                             std::move(notices));
  // Tasks that run outside a chat (a swarm's workers) report to the UI's task tree.
  controller.SetOnTaskProgress([chan](const protocol::TaskProgress& p) { chan->Send(p); });

  // 8. Live mode, with a bot token.
  server::Messengers bots;
  std::shared_ptr<livemode::Controller> live = StartLiveMode(settings.live_mode, bots, *ports.chat, chan);
  // Detached from the agent before either goes.
  struct Detach {
    std::shared_ptr<livemode::Controller>& live;
    agent::ChatPort& agent;
    ~Detach() {
      if (!live) return;
      agent.SetLiveMode(nullptr);
      live->SetAgent(nullptr);
      live.reset();
    }
  } detach{live, *ports.chat};

  // 9. and 10. The model, its session the agent's main one (and live mode's).
  auto model = tui::NewModel(workspace, settings.provider.model, chan, port);
  // The session the command line names (`-i`), as /resume opens it.
  if (!session_id.empty()) {
    auto opened = port->CreateSessionWithID(session_id);
    if (!opened) return Reported(fmt::format("Cannot open session {}: {}", session_id, opened.error().message()));
    model->SessionID = *opened;
  }
  ports.planning->SetMainSessionID(model->SessionID);
  if (live) {
    model->LiveCtrl = std::make_shared<LiveModePort>(live);
    model->IsHalvoMode = true;
    live->SetMainSessionID(model->SessionID);
  }
  model->SettingsStore = ui->store;

  // 11. The UI on the alternate screen, until the user leaves or the process is asked
  // to end (an interrupt or termination signal ends `ctx`).
  auto terminal = tui::kit::NewTtyTerminal(std::move(*tty));
  base::Status ran = base::Ok();
  try {
    ran = tui::kit::Program(*model, *terminal, {.modes = {.alt_screen = true, .bracketed_paste = true}}).Run(ctx);
  } catch (const std::exception& e) {
    ran = base::Fail(e.what());
  }
  if (!ran) return Reported(fmt::format("Error running Quorvane TUI: {}", ran.error().message()));
  return base::Ok();
}

}  // namespace quorvane::cmd
