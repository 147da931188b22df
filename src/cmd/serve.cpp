#include "cmd/serve.hpp"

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

#include <fmt/format.h>

#include "agent/controller.hpp"
#include "agent/controller_extensions.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "cmd/pid_file.hpp"
#include "host/orchestrator.hpp"
#include "host/stdio_host.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/websocket.hpp"
#include "protocol/records.hpp"
#include "rpc/line_transport.hpp"
#include "server/controller_agent.hpp"
#include "server/disk_sessions.hpp"
#include "server/handler.hpp"
#include "version/version.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
using protocol::RPCMessage;
namespace fs = std::filesystem;

// Command output kept per command for the model.
constexpr int kOutputLineLimit = 500;

agent::Config AgentConfig(const AgentRuntimeConfig& a, const config::Settings* settings) {
  agent::Config c;
  c.Provider = a.provider;
  c.EmbeddingProvider = a.embedding;
  c.SystemPrompt = a.system_prompt;
  c.MaxTokens = a.max_tokens;
  c.Temperature = a.provider.Temperature;
  c.TopP = a.provider.TopP;
  c.ContextWindow = a.context_window;
  c.EnableCodeIndex = a.enable_code_index;
  c.Context = a.context;
  if (a.auto_approval) c.AutoApproval = *a.auto_approval;
  c.ModeModels = a.mode_models;
  c.Terminal = a.terminal;
  if (settings) c.Tools = settings->tools;
  c.CustomInstructions = a.custom_instructions;
  return c;
}

// The id of a "response" as the stdio host keys its questions: a number without
// decimals (7.6 gives "8"), a text unchanged; nullopt for any other kind.
std::optional<std::string> ResponseIDText(const base::RawJson& id) {
  if (id.empty()) return std::nullopt;
  auto j = base::json::Parse(id.text);
  if (!j) return std::nullopt;
  if (j->is_string()) return j->get<std::string>();
  if (j->is_number_integer()) return base::json::Dump(*j);
  if (j->is_number_float()) {
    double v = std::round(j->get<double>());
    if (!std::isfinite(v)) return std::nullopt;
    return fmt::format("{:.0f}", v);
  }
  return std::nullopt;
}

// The kind of an id that names no question, for the warning.
const char* KindOf(const base::RawJson& id) {
  if (id.empty()) return "none";
  auto j = base::json::Parse(id.text);
  if (!j || j->is_null()) return "null";
  if (j->is_boolean()) return "bool";
  if (j->is_object()) return "object";
  if (j->is_array()) return "array";
  return "unknown";
}

// Hands a "response" line to the host's waiting question.
void DeliverResponse(host::StdioHost& host, const RPCMessage& msg) {
  auto id = ResponseIDText(msg.ID);
  if (!id) {
    base::log::Printf("Warning: Unknown ID type: {}", KindOf(msg.ID));
    return;
  }
  host.HandleResponse(*id, msg.Payload);
}

// The request handler and the services around it, shared by both run modes.
struct Services {
  std::shared_ptr<host::CommandOrchestrator> orchestrator;
  std::shared_ptr<host::StdioHost> host;
  std::shared_ptr<config::ProvidersManager> providers;
  std::shared_ptr<agent::Config> config;
  // Requests' runs end with this context: the run mode cancels it before it waits for
  // its tasks, so no run outlives the mode.
  base::Context root;
  base::CancelFunc cancel_runs;
  // MCP hub, workflows and (sidecar) workflow hooks, alive as long as the handler.
  agent::RunModeServices extensions;
  server::Handler* self = nullptr;
  std::unique_ptr<server::Handler> handler;
  std::unique_ptr<server::DiskSessions> sessions;

  ~Services() {
    cancel_runs();
  }
};

struct HostIO {
  std::function<void(std::string_view)> writer;
  std::function<bool()> can_ask;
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
                                        .can_ask = std::move(io.can_ask)});
  s->host->SetCommandOutputLineLimit(kOutputLineLimit);
  s->providers = std::shared_ptr<config::ProvidersManager>(std::move(rt.providers));
  s->config = std::make_shared<agent::Config>(AgentConfig(rt.agent, rt.settings.get()));

  server::ControllerAgentOptions opts;
  opts.config = s->config;
  opts.deps.Host = s->host;
  opts.deps.Providers = s->providers;
  s->extensions = agent::MakeRunModeServices(workspace, {.load_hooks = load_hooks});
  s->extensions.Into(opts.deps);
  s->handler = std::make_unique<server::Handler>(s->root, server::ControllerAgentFactory(s->self, std::move(opts)),
                                                 rt.agent.provider, s->providers.get());
  s->self = s->handler.get();
  s->handler->SetSettingsStore(rt.store.get());
  s->handler->SetOnEvent([push](const std::string& type, const Json& payload) { push(protocol::MakeRPC(type, protocol::EncodeRPC(payload))); });
  s->handler->SetCommandEventLog(paths::GetLogDir(workspace) / "command_events.jsonl");
  // The sessions on disk, for the requests served before the controller exists.
  s->sessions = std::make_unique<server::DiskSessions>(paths::GetGlobalDir() / "sessions");
  s->handler->SetSessionStore(s->sessions.get());
  return s;
}

// Answers and events of the handler go wherever `send` puts them; a write failure is
// the transport's to handle, never the handler's.
class FuncWriter : public server::ResponseWriter {
 public:
  explicit FuncWriter(std::function<void(const RPCMessage&)> send) : send_(std::move(send)) {}
  void Send(const RPCMessage& msg) override { send_(msg); }

 private:
  std::function<void(const RPCMessage&)> send_;
};

// ---- the daemon's WebSocket hub

// One client: its requests wait here and are served one at a time by its own task.
struct Connection {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RPCMessage> queue;
  bool closed = false;
};

// The server calls OnOpen, OnMessage and OnClose from several threads at once (one
// client's calls in order); what they share sits under `mu_` or in the host, which
// locks its own.
class Hub {
 public:
  Hub(std::shared_ptr<host::StdioHost> host, server::Handler& handler, base::TaskGroup& tasks)
      : host_(std::move(host)), handler_(handler), tasks_(tasks) {}

  // The server the hub writes through; null: writes are dropped.
  void SetServer(platform::ws::Server* server) { server_.store(server); }

  void Broadcast(const RPCMessage& msg) {
    BroadcastShared(std::make_shared<const std::string>(protocol::Encode(msg) + "\n"));
  }
  void BroadcastText(std::string_view line) { BroadcastShared(std::make_shared<const std::string>(line)); }
  // One broadcast at a time, so every client gets the events in the same order; the
  // text is built before, and every client queues the same copy.
  void BroadcastShared(std::shared_ptr<const std::string> line) {
    std::lock_guard lock(broadcast_mu_);
    if (auto* srv = server_.load()) srv->Broadcast(std::move(line));
  }
  bool AnyClient() const {
    auto* srv = server_.load();
    return srv && srv->ClientCount() > 0;
  }

  void OnOpen(platform::ws::ClientId id) {
    auto conn = std::make_shared<Connection>();
    size_t total = 0;
    {
      std::lock_guard lock(mu_);
      conns_[id] = conn;
      total = conns_.size();
    }
    base::log::Printf("Client connected. Total: {}", total);
    tasks_.Spawn(fmt::format("client-{}", id), [this, id, conn](const base::Context& ctx) { Serve(ctx, id, *conn); });
  }

  void OnMessage(platform::ws::ClientId id, std::string text) {
    auto msg = protocol::Decode<RPCMessage>(text);
    if (!msg) {
      base::log::Printf("Read error: {}", msg.error());
      if (auto* srv = server_.load()) srv->Close(id);
      return;
    }
    if (msg->Type == "response") {
      // An answer to one of the host's questions, from whichever client answers.
      DeliverResponse(*host_, *msg);
      return;
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) conn = it->second;
    }
    if (!conn) return;
    {
      std::lock_guard lock(conn->mu);
      conn->queue.push_back(std::move(*msg));
    }
    conn->cv.notify_one();
  }

  void OnClose(platform::ws::ClientId id) {
    std::shared_ptr<Connection> conn;
    size_t total = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) {
        conn = it->second;
        conns_.erase(it);
      }
      total = conns_.size();
    }
    if (conn) {
      {
        std::lock_guard lock(conn->mu);
        conn->closed = true;
      }
      conn->cv.notify_one();
    }
    base::log::Printf("Client disconnected. Total: {}", total);
    // Nobody is left to answer the questions still waiting.
    if (total == 0) host_->AbandonPending();
  }

 private:
  void Serve(const base::Context& ctx, platform::ws::ClientId id, Connection& conn) {
    uint64_t hook = ctx.OnDone([&conn] {
      {
        std::lock_guard lock(conn.mu);
        conn.closed = true;
      }
      conn.cv.notify_one();
    });
    FuncWriter own([this, id](const RPCMessage& m) {
      if (auto* srv = server_.load()) srv->Send(id, protocol::Encode(m) + "\n");
    });
    FuncWriter everyone([this](const RPCMessage& m) { Broadcast(m); });
    for (;;) {
      RPCMessage msg;
      {
        std::unique_lock lock(conn.mu);
        conn.cv.wait(lock, [&] { return conn.closed || !conn.queue.empty(); });
        if (conn.closed) break;
        msg = std::move(conn.queue.front());
        conn.queue.pop_front();
      }
      // A chat's events and its answer go to every client.
      handler_.HandleMessage(msg, msg.Type == "chat_message" ? everyone : own);
    }
    ctx.RemoveOnDone(hook);
  }

  std::shared_ptr<host::StdioHost> host_;
  server::Handler& handler_;
  base::TaskGroup& tasks_;
  std::atomic<platform::ws::Server*> server_{nullptr};
  std::mutex broadcast_mu_;
  std::mutex mu_;
  std::map<platform::ws::ClientId, std::shared_ptr<Connection>> conns_;
};

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

base::Status RunServerMode(const base::Context& ctx, const std::string& workspace, const std::string& port,
                           bool daemon, Runtime& rt) {
  base::log::Printf("Starting in {} Mode on port {}...", daemon ? "Daemon" : "Server", port);
  auto port_number = ParsePort(port);
  if (!port_number) return base::Fail(fmt::format("invalid port: {}", port));

  const fs::path pid_file = DaemonPIDFile();
  (void)platform::MakeDirs(pid_file.parent_path(), 0755);
  if (auto pid = ReadDaemonPID(); pid && platform::ProcessRunsOurExecutable(*pid)) {
    base::log::Printf("Quorvane daemon already running (pid {})", *pid);
    if (daemon) return base::Ok();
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
      }
    }
  } remove_pid{pid_file, own_pid};

  auto clients = std::make_unique<base::TaskGroup>("daemon clients", ctx);
  std::shared_ptr<Hub> hub;
  auto services = BuildServices(
      ctx, workspace, rt,
      HostIO{.writer = [&hub](std::string_view line) {
               if (hub) hub->BroadcastText(line);
             },
             .can_ask = [&hub] { return hub && hub->AnyClient(); }},
      [&hub](const RPCMessage& m) {
        if (hub) hub->Broadcast(m);
      },
      /*load_hooks=*/false);
  hub = std::make_shared<Hub>(services->host, *services->handler, *clients);

  platform::ws::ServerOptions opts;
  opts.port = *port_number;
  opts.path = "/ws";
  opts.allowed_origins = platform::ws::ParseAllowedOrigins(platform::env::Get("QUORVANE_ALLOWED_ORIGINS"));
  platform::ws::Server::Handlers handlers{
      .on_open = [hub](platform::ws::ClientId id) { hub->OnOpen(id); },
      .on_message = [hub](platform::ws::ClientId id, std::string text) { hub->OnMessage(id, std::move(text)); },
      .on_close = [hub](platform::ws::ClientId id) { hub->OnClose(id); },
  };
  auto server = platform::ws::Server::Listen(std::move(opts), std::move(handlers));
  if (!server) {
    base::log::Printf("ListenAndServe error: {}", server.error());
    return base::Fail(server.error());
  }
  hub->SetServer(server->get());
  base::log::Printf("Listening on :{}", (*server)->port());

  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }

  // Shutting down: no new clients, every run told to end, then the clients' tasks joined.
  (*server)->Stop();
  services->cancel_runs();
  clients->Cancel();
  if (auto st = clients->JoinFor(std::chrono::seconds(5)); !st) base::log::Warnf("{}", st.error());
  hub->SetServer(nullptr);
  server->reset();
  clients.reset();  // whatever is left, before the services it uses go
  return base::Ok();
}

base::Status RunStdioMode(const base::Context& ctx, const std::string& workspace, Runtime& rt, int in_fd,
                          int out_fd) {
  base::log::Print("Starting in stdio mode...");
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
                                             (void)io.SendText(line);
                                           }},
                                send, /*load_hooks=*/true);
  services->extensions.FireStart();

  FuncWriter writer(send);

  auto info = version::Get();
  Json ready = Json::object();
  ready["version"] = info.Version;
  ready["commit"] = info.Commit;
  ready["build_time"] = info.BuildTime;
  ready["executable_path"] = info.ExecutablePath;
  ready["cwd"] = workspace;
  send(protocol::MakeRPC("ready", protocol::EncodeRPC(ready)));

  base::TaskGroup requests("sidecar requests", ctx);
  server::Handler& handler = *services->handler;
  auto st = io.Run(ctx, [&](base::Result<RPCMessage> msg) {
    if (!msg) {
      base::log::Printf("Failed to parse message: {}", msg.error());
      return;
    }
    if (msg->Type == "response") {
      DeliverResponse(*services->host, *msg);
      return;
    }
    // Requests run side by side; the client matches answers by id.
    requests.Spawn("request", [&handler, &writer, m = std::move(*msg)](const base::Context&) {
      handler.HandleMessage(m, writer);
    });
  });
  if (!st && !ctx.Done()) base::log::Printf("Scanner error: {}", st.error());

  services->cancel_runs();
  requests.Cancel();
  if (auto joined = requests.JoinFor(std::chrono::seconds(5)); !joined) base::log::Warnf("{}", joined.error());
  services->extensions.FireShutdown();
  return base::Ok();
}

}  // namespace quorvane::cmd
