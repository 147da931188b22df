#include "cmd/serve.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/controller.hpp"
#include "agent/controller_extensions.hpp"
#include "agent/services.hpp"
#include "agent/session/session.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "cmd/cloud_bridge.hpp"
#include "cmd/pid_file.hpp"
#include "codegraph/codegraph.hpp"
#include "host/orchestrator.hpp"
#include "host/stdio_host.hpp"
#include "modes/modes.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"
#include "protocol/checkpoint_records.hpp"
#include "protocol/records.hpp"
#include "rpc/line_transport.hpp"
#include "safeguard/kept_paths.hpp"
#include "safeguard/manager.hpp"
#include "server/controller_agent.hpp"
#include "server/disk_sessions.hpp"
#include "server/handler.hpp"
#include "server/hub.hpp"
#include "server/messengers.hpp"
#include "livemode/controller.hpp"
#include "version/version.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
using protocol::RPCMessage;
namespace fs = std::filesystem;

// Command output kept per command for the model.
constexpr int kOutputLineLimit = 500;

// The request handler and the services around it, shared by both run modes.
struct Services {
  std::shared_ptr<host::CommandOrchestrator> orchestrator;
  std::shared_ptr<host::StdioHost> host;
  std::shared_ptr<agent::Config> config;
  // The agent's services, as every front end has them: the providers, the workspace's
  // modes (the sidecar tells its editor of every switch), its code graph, and the MCP
  // hub, workflows and (sidecar) workflow hooks, alive as long as the handler.
  AgentServices agent;
  // Requests' runs end with this context: the run mode cancels it before it waits for
  // its tasks, so no run outlives the mode.
  base::Context root;
  base::CancelFunc cancel_runs;
  server::Handler* self = nullptr;
  // The bots live mode makes; before the handler, which owns the controller using them.
  server::Messengers messengers;
  // Where live mode's events go; outlives the handler, whose live-mode controller still
  // reports its status while it is destroyed.
  std::unique_ptr<server::FunctionWriter> live_events;
  std::unique_ptr<server::Handler> handler;
  std::unique_ptr<server::DiskSessions> sessions;

  ~Services() {
    cancel_runs();
  }
};

struct HostIO {
  std::function<void(std::string_view)> writer;
  std::function<bool()> can_ask;
  bool editor = true;  // an editor is the peer (the sidecar); the daemon's clients are not editors
};

// Builds the services; `push` receives every agent event as an envelope without id.
std::unique_ptr<Services> BuildServices(const base::Context& ctx, const std::string& workspace, Runtime& rt,
                                        HostIO io, std::function<void(const RPCMessage&)> push, bool load_hooks) {
  auto s = std::make_unique<Services>();
  std::tie(s->root, s->cancel_runs) = base::WithCancel(ctx);
  s->orchestrator = host::NewCommandOrchestrator(workspace);
  s->host = std::make_shared<host::StdioHost>(
      workspace, host::StdioHostOptions{.orchestrator = s->orchestrator,
                                        .writer = std::move(io.writer),
                                        .can_ask = std::move(io.can_ask),
                                        .editor = io.editor});
  s->host->SetCommandOutputLineLimit(kOutputLineLimit);
  s->config = rt.agent;
  s->agent = AgentServices::Build(workspace, rt, {.load_hooks = load_hooks});

  server::ControllerAgentOptions opts;
  opts.config = s->config;
  opts.deps = s->agent.Deps(s->host);
  // One store over the sessions' folder, the controller's too once it exists.
  auto sessions = std::make_shared<agent::Sessions>(paths::GetGlobalDir() / "sessions", agent::SessionFilesFactory());
  opts.deps.SharedSessions = sessions;
  s->sessions = std::make_unique<server::DiskSessions>(sessions);
  s->handler = std::make_unique<server::Handler>(s->root, server::ControllerAgentFactory(s->self, std::move(opts)),
                                                 rt.agent->Provider, s->agent.providers.get());
  s->self = s->handler.get();
  s->handler->SetSettingsStore(rt.store.get());
  s->handler->SetOnEvent([push](const std::string& type, const Json& payload) { push(protocol::MakeRPC(type, protocol::EncodeRPC(payload))); });
  s->handler->SetWorkspace(workspace);
  s->handler->SetOnBatchEvent([push](const protocol::BatchEvent& e) {
    push(protocol::MakeRPC("batch_event", protocol::EncodeRPC(protocol::ToJson(e))));
  });
  s->handler->SetCommandEventLog(paths::GetLogDir(workspace) / "command_events.jsonl");
  // The sessions, for the requests served before the controller exists.
  s->handler->SetSessionStore(s->sessions.get());
  s->handler->SetAgentConfig(s->config);
  s->handler->SetHost(s->host);
  s->handler->SetExtensions(s->agent.extensions.Mcp, s->agent.extensions.Workflows);
  // Live mode's controller is made once its events have somewhere to go (StartLiveMode).
  s->handler->SetLiveMode(livemode::ConfigFromSettings(rt.live), &s->messengers);
  return s;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

namespace {

// The agent refuses every read, edit and command while the user's permissions file
// cannot be loaded: said as the process starts, before any agent is made.
void WarnOfUnreadablePermissions() {
  if (auto problem = safeguard::UserPermissionsProblem()) {
    base::log::Warnf("{}; every read, edit and command of the agent is refused until it is fixed",
                     problem->message());
  }
}

// A workspace that is the home folder (or holds it) is said once, as the process starts.
void WarnOfHomeWorkspace(const std::string& workspace) {
  if (auto warning = safeguard::HomeWorkspaceWarning(workspace)) base::log::Warnf("{}", *warning);
}

}  // namespace

base::Status RunServerMode(const base::Context& ctx, const std::string& workspace, const std::string& port,
                           bool daemon, Runtime& rt) {
  base::log::Printf("Starting in {} Mode on port {}...", daemon ? "Daemon" : "Server", port);
  agent::session::SetWriterRole(fmt::format("the daemon on port {}", port));
  WarnOfUnreadablePermissions();
  WarnOfHomeWorkspace(workspace);
  auto port_number = ParsePort(port);
  if (!port_number) return base::Fail(fmt::format("invalid port: {}", port));

  const fs::path pid_file = DaemonPIDFile();
  base::log::Dropped(platform::MakeDirs(pid_file.parent_path(), 0700), "pid file folder");
  if (auto pid = ReadDaemonPID(); pid && platform::ProcessRunsOurExecutable(*pid)) {
    base::log::Printf("Quorvane daemon already running (pid {})", *pid);
    if (daemon) {
      auto info = ReadDaemonInfo();
      if (info && info->pid == *pid) {
        return base::Fail(fmt::format(
            "a Quorvane daemon is already running (pid {}) on port {} in {}; stop it first with `quorvane daemon stop`",
            *pid, info->port, info->workspace));
      }
      return base::Fail(fmt::format(
          "a Quorvane daemon is already running (pid {}; its port and workspace are not recorded); stop it first "
          "with `quorvane daemon stop`",
          *pid));
    }
  }
  const int own_pid = static_cast<int>(platform::ws::CurrentProcess());
  if (auto st = platform::WriteFileAtomic(pid_file, std::to_string(own_pid), 0644); !st) {
    base::log::Warnf("failed to write {}: {}", pid_file.string(), st.error());
  }
  struct RemovePID {
    fs::path file;
    int pid;
    ~RemovePID() {
      // Only our own record: a daemon that took the file over keeps it.
      if (auto recorded = ReadDaemonPID(); recorded && *recorded == pid) {
        std::error_code ec;
        fs::remove(file, ec);
        if (auto info = ReadDaemonInfo(); info && info->pid == pid) fs::remove(DaemonInfoFile(), ec);
      }
    }
  } remove_pid{pid_file, own_pid};

  auto clients = std::make_unique<base::TaskGroup>("daemon clients", ctx);
  std::shared_ptr<server::ConnectionHub> hub;
  auto services = BuildServices(
      ctx, workspace, rt,
      HostIO{.writer = [&hub](std::string_view line) {
               if (hub) hub->BroadcastText(line);
             },
             .can_ask = [&hub] { return hub && hub->AnyClient(); },
             .editor = false},
      [&hub](const RPCMessage& m) {
        if (hub) hub->Broadcast(m);
      },
      /*load_hooks=*/false);
  hub = std::make_shared<server::ConnectionHub>(services->host, *services->handler, *clients);
  services->live_events = std::make_unique<server::FunctionWriter>([&hub](const RPCMessage& m) {
    if (hub) hub->Broadcast(m);
  });
  services->handler->SetLiveModeDaemon(daemon);
  services->handler->SetLiveModeEventWriter(services->live_events.get());
  // With a bot token configured live mode answers from the start, and runs turns when the
  // settings switch it on (`quorvane live enable` saves that for the next start).
  services->handler->StartLiveMode(rt.settings && rt.settings->live_mode.enabled);

  platform::ws::ServerOptions opts;
  opts.port = *port_number;
  opts.path = "/ws";
  opts.allowed_origins = platform::ws::ParseAllowedOrigins(platform::env::Get(platform::ws::kAllowedOriginsVariable));
  opts.allowed_origins_setting = platform::ws::kAllowedOriginsVariable;
  platform::ws::Server::Handlers handlers{
      .on_open = [hub](platform::ws::ClientId id) { hub->OnOpen(id); },
      .on_message = [hub](platform::ws::ClientId id, std::string text) { hub->OnMessage(id, std::move(text)); },
      .on_close = [hub](platform::ws::ClientId id) { hub->OnClose(id); },
      .on_refused = [hub](std::string_view reason) { hub->OnRefused(reason); },
  };
  auto server = platform::ws::Server::Listen(std::move(opts), std::move(handlers));
  if (!server) {
    base::log::Printf("ListenAndServe error: {}", server.error());
    return base::Fail(server.error());
  }
  server::WebSocketLinks links(**server);
  hub->SetClients(&links);
  base::log::Printf("Listening on :{}", (*server)->port());
  if (daemon) {
    base::log::Dropped(WriteDaemonInfo({.pid = own_pid, .port = (*server)->port(), .workspace = workspace}),
                       "daemon info file");
  }
  auto cloud = CloudBridge::Start(services->root, workspace, *services->handler, rt.live);
  // Start-up is over: most of the code it ran is not run again while the daemon waits.
  platform::ReleaseProgramCode();

  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }

  // Shutting down: no new clients, every run told to end, then the clients' tasks joined.
  (*server)->Stop();
  services->cancel_runs();
  services->handler->StopBackground();
  cloud.reset();
  clients->Cancel();
  if (auto st = clients->JoinFor(std::chrono::seconds(5)); !st) base::log::Warnf("{}", st.error());
  hub->SetClients(nullptr);
  server->reset();
  clients.reset();  // whatever is left, before the services it uses go
  return base::Ok();
}

base::Status RunStdioMode(const base::Context& ctx, const std::string& workspace, Runtime& rt, int in_fd,
                          int out_fd) {
  base::log::Print("Starting in stdio mode...");
  agent::session::SetWriterRole("the editor's sidecar");
  WarnOfUnreadablePermissions();
  WarnOfHomeWorkspace(workspace);
  rpc::LineTransport io(in_fd, out_fd);
  auto send = [&io](const RPCMessage& m) {
    if (auto st = io.Send(m); !st) base::log::Printf("Failed to marshal message: {}", st.error());
  };
  auto services = BuildServices(ctx, workspace, rt,
                                HostIO{.writer =
                                           [&io](std::string_view line) {
                                             while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                                               line.remove_suffix(1);
                                             }
                                             base::log::Dropped(io.SendText(line), "host line");
                                           }},
                                send, /*load_hooks=*/true);
  services->agent.extensions.FireStart();
  // The editor hears of each switch of a run's mode, and of the mode it last heard of
  // again when the modes file changed (its definition may have).
  auto told_mode = std::make_shared<std::pair<std::mutex, std::string>>();
  told_mode->second = modes::BuiltinModes().front().Slug;
  auto tell_mode = [&send](const std::string& slug) {
    Json payload = Json::object();
    payload["mode"] = slug;
    send(protocol::MakeRPC("mode_changed", protocol::EncodeRPC(payload)));
  };
  services->agent.modes->SetOnModeChange([told_mode, tell_mode](const std::string& slug) {
    std::lock_guard lock(told_mode->first);
    told_mode->second = slug;
    tell_mode(slug);
  });
  services->agent.modes->SetOnReload([told_mode, tell_mode] {
    std::lock_guard lock(told_mode->first);
    tell_mode(told_mode->second);
  });

  auto info = version::Get();
  Json ready = Json::object();
  ready["version"] = info.Version;
  ready["commit"] = info.Commit;
  ready["build_time"] = info.BuildTime;
  ready["executable_path"] = info.ExecutablePath;
  ready["cwd"] = workspace;
  send(protocol::MakeRPC("ready", protocol::EncodeRPC(ready)));
  services->live_events = std::make_unique<server::FunctionWriter>(send);
  services->handler->SetLiveModeEventWriter(services->live_events.get());
  services->handler->StartLiveMode(rt.settings && rt.settings->live_mode.enabled);

  auto cloud = CloudBridge::Start(services->root, workspace, *services->handler, rt.live);
  server::LineServer lines(*services->handler, *services->host);
  auto st = lines.Serve(ctx, io);
  if (!st && !ctx.Done()) base::log::Printf("Scanner error: {}", st.error());

  services->cancel_runs();
  services->handler->StopBackground();
  cloud.reset();
  if (auto joined = lines.Finish(std::chrono::seconds(5)); !joined) base::log::Warnf("{}", joined.error());
  services->agent.extensions.FireShutdown();
  return base::Ok();
}

}  // namespace quorvane::cmd
