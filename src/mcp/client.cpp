/*
 * Runs a server as a child process and exchanges JSON-RPC messages with it. Request registers a
 * slot in `pending`, writes its message and waits; the server's output passes through OnStdout,
 * the MessageReader and OnMessage to Deliver, which fills the slot and wakes the waiters. The
 * calls for tools, resources and prompts build their parameters and go through Request. Callers,
 * output callbacks and Close meet in State, where `mu` guards the slots, the id counter, the
 * closed flag and the error tail. Start comes first, then Initialize as the protocol's handshake,
 * before other calls.
 */
#include "mcp/client.hpp"
#include "mcp/reader.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;

namespace {
constexpr size_t kStderrKeep = 8 * 1024;
// The longest a waiting Request sleeps before it looks again at its context and at the process;
// neither of them signals `cv`, so a wait without a limit could miss both.
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

struct Client::State {
  ClientOptions opts;
  std::unique_ptr<platform::Process> proc;

  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t next_id = 1;
  // A slot has three states: present but empty while the call waits, filled once Deliver has run,
  // and absent after the call gave up or Close cleared the map.
  std::map<int64_t, std::optional<base::Result<Json>>> pending;
  bool closed = false;
  std::unique_ptr<MessageReader> reader;  // used on the process's output task only
  std::string stderr_tail;

  // Keeps messages from different threads from mixing within a line. It is separate from `mu` so
  // that a write that blocks on a full pipe does not hold up Deliver.
  std::mutex write_mu;

  // Why the server is gone, once its process has ended.
  std::optional<base::Error> Gone() const {
    // Wait is reached only after Done, so this asks for the exit of a process that has already
    // ended and does not sit out a running one.
    if (!proc->Done()) return std::nullopt;
    auto why = proc->Wait().ExitError();
    return base::Error::WithCode(std::string(kServerExited),
                                 why ? "server process exited: " + why->message() : "server process exited");
  }

  base::Status Send(const Json& msg) {
    std::lock_guard<std::mutex> g(write_mu);
    return proc->WriteStdin(json::Dump(msg) + "\n");
  }

  void Deliver(int64_t id, base::Result<Json> r) {
    std::lock_guard<std::mutex> g(mu);
    auto it = pending.find(id);
    // The caller has given up or the client was closed, so a late answer, or one with an unknown
    // id, is dropped.
    if (it == pending.end()) return;
    it->second = std::move(r);
    // All callers share one condition variable, so each has to wake and look for its own id;
    // waking a single one could pick the wrong caller.
    cv.notify_all();
  }

  void OnMessage(ServerMessage m) {
    switch (m.kind) {
      case MessageKind::kNotification:
        return;
      case MessageKind::kOversized:
        // Without a visible id no call can be matched, and the message is dropped; the call it
        // answered then waits until its context or the process ends.
        if (m.id) Deliver(*m.id, base::Fail(base::Errorf("message exceeds {} bytes", opts.max_message)));
        return;
      case MessageKind::kResponse:
        Deliver(*m.id, std::move(m.result));
        return;
      case MessageKind::kRequest: {
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        // The server's id is sent back as it came, since it belongs to the server's numbering and
        // not to next_id.
        reply["id"] = m.raw_id;
        if (m.method == "ping") {
          reply["result"] = Json::object();
        } else {
          Json err = Json::object();
          err["code"] = -32601;
          err["message"] = "Method not found";
          reply["error"] = std::move(err);
        }
        base::log::Dropped(Send(reply), "MCP reply");
        return;
      }
    }
  }

  void OnStdout(std::string_view chunk) {
    reader->Feed(chunk, [this](ServerMessage m) { OnMessage(std::move(m)); });
  }

  void OnStderr(std::string_view chunk) {
    std::lock_guard<std::mutex> g(mu);
    stderr_tail.append(chunk);
    // Cuts from the front so the newest output survives: 8000 bytes held plus 500 new make 8500,
    // so the first 308 go and 8192 stay.
    if (stderr_tail.size() > kStderrKeep) stderr_tail.erase(0, stderr_tail.size() - kStderrKeep);
  }
};

base::Result<std::shared_ptr<Client>> Client::Start(ClientOptions opts) {
  auto st = std::make_shared<State>();
  st->opts = std::move(opts);
  // Created before the process starts, because OnStdout uses the reader without a check.
  st->reader = std::make_unique<MessageReader>(st->opts.max_message);
  platform::ProcessOptions po;
  po.args.push_back(st->opts.command);
  po.args.insert(po.args.end(), st->opts.args.begin(), st->opts.args.end());
  for (const auto& [k, v] : st->opts.env) po.extra_env.push_back(k + "=" + v);
  po.stdin_mode = platform::StdinMode::kPipe;
  State* raw = st.get();  // the process is owned by the state and ends before it
  po.on_stdout = [raw](std::string_view c) { raw->OnStdout(c); };
  po.on_stderr = [raw](std::string_view c) { raw->OnStderr(c); };
  po.kill_grace = std::chrono::milliseconds(1000);
  po.pipe_grace = std::chrono::milliseconds(200);
  // Helpers the server started never outlive it, however it ends: at Close, at the end
  // of its input, or in a crash.
  po.end_group_on_exit = true;
  auto proc = platform::Process::Start(base::Context::Background(), std::move(po));
  if (!proc) return base::Fail(proc.error());
  st->proc = std::move(*proc);
  return std::shared_ptr<Client>(new Client(std::move(st)));
}

Client::~Client() { Close(); }

int Client::Pid() const { return st_->proc->Pid(); }

std::optional<std::string> Client::Ended() const {
  {
    std::lock_guard<std::mutex> g(st_->mu);
    // Looked at first, so an exit that Close brought about is not reported as the server's own.
    // The lock is released before the process is queried.
    if (st_->closed) return std::nullopt;
  }
  if (!st_->proc->Done()) return std::nullopt;
  auto why = st_->proc->Wait().ExitError();
  return why ? "server process exited: " + why->message() : std::string("server process exited");
}

std::string Client::StderrTail() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->stderr_tail;
}

base::Result<Json> Client::Request(const base::Context& ctx, const std::string& method, const Json& params) {
  State& s = *st_;
  int64_t id;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.closed) return base::Fail("client is closed");
    id = s.next_id++;
    // Inserts the empty slot before anything is sent; otherwise a quick answer would reach
    // Deliver, find no entry and be lost.
    s.pending[id];
  }
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = method;
  if (!params.is_null()) msg["params"] = params;
  auto drop = [&] {
    std::lock_guard<std::mutex> g(s.mu);
    s.pending.erase(id);
  };
  if (auto gone = s.Gone()) {
    drop();
    return base::Fail(*gone);
  }
  if (auto w = s.Send(msg); !w) {
    drop();
    // A server that closed its input is on its way out: its end is the cause to tell.
    s.proc->WaitFor(s.opts.close_grace);
    if (auto gone = s.Gone()) return base::Fail(*gone);
    return base::Fail(base::Error::Wrap("failed to send request", w.error()));
  }
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    auto it = s.pending.find(id);
    // Deliver fills slots without removing them and a call erases only its own, so a slot missing
    // here means that Close cleared the map.
    if (it == s.pending.end()) return base::Fail("client is closed");
    // Tested ahead of the context and the process, so an answer already in the slot wins over a
    // cancellation or an exit seen in the same round.
    if (it->second) {
      auto r = std::move(*it->second);
      s.pending.erase(it);
      return r;
    }
    if (ctx.Done()) {
      s.pending.erase(it);
      // The slot is gone already, so a late answer is ignored. The lock is released before the
      // note is written, because a slow write would otherwise block Deliver and the other callers.
      lk.unlock();
      Json note = Json::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "notifications/cancelled";
      Json p = Json::object();
      p["requestId"] = id;
      p["reason"] = ctx.Err() ? ctx.Err()->message() : std::string("context canceled");
      note["params"] = std::move(p);
      base::log::Dropped(s.Send(note), "MCP cancel note");
      return base::Fail(ctx.Err().value_or(base::CanceledError()));
    }
    if (auto gone = s.Gone()) {
      s.pending.erase(it);
      return base::Fail(*gone);
    }
    s.cv.wait_for(lk, kPoll);
  }
}

base::Status Client::Initialize(const base::Context& ctx, const std::string& protocol_version,
                                const std::string& client_name, const std::string& client_version) {
  Json p = Json::object();
  p["protocolVersion"] = protocol_version;
  p["capabilities"] = Json::object();
  Json info = Json::object();
  info["name"] = client_name;
  info["version"] = client_version;
  p["clientInfo"] = std::move(info);
  auto r = Request(ctx, "initialize", p);
  if (!r) return base::Fail(r.error());
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  // Sent only after the server has answered "initialize" with success; a failure there returns
  // before this point.
  if (auto w = st_->Send(note); !w) return base::Fail(w.error());
  return base::Ok();
}

base::Result<std::vector<Json>> Client::ListAll(const base::Context& ctx, const std::string& method,
                                                const std::string& key) {
  std::vector<Json> out;
  std::string cursor;
  // Bounds a server that keeps handing out new cursors; at the limit the items collected so far
  // are returned without an error.
  for (int page = 0; page < 10000; ++page) {
    Json p = Json::object();
    if (!cursor.empty()) p["cursor"] = cursor;
    auto r = Request(ctx, method, p);
    // A failure on a later page fails the whole list, and the items of earlier pages are
    // discarded.
    if (!r) return base::Fail(r.error());
    if (const Json* items = json::Find(*r, key); items && items->is_array()) {
      for (const auto& it : *items) out.push_back(it);
    }
    std::string next = json::GetString(*r, "nextCursor");
    // Cursors "a", "b" and then none make three requests. A cursor equal to the one just sent also
    // ends the loop, as it would ask for the same page again.
    if (next.empty() || next == cursor) break;
    cursor = std::move(next);
  }
  return out;
}

base::Result<std::vector<Json>> Client::ListTools(const base::Context& ctx) {
  return ListAll(ctx, "tools/list", "tools");
}
base::Result<std::vector<Json>> Client::ListResources(const base::Context& ctx) {
  return ListAll(ctx, "resources/list", "resources");
}
base::Result<std::vector<Json>> Client::ListResourceTemplates(const base::Context& ctx) {
  return ListAll(ctx, "resources/templates/list", "resourceTemplates");
}
base::Result<std::vector<Json>> Client::ListPrompts(const base::Context& ctx) {
  return ListAll(ctx, "prompts/list", "prompts");
}

base::Result<Json> Client::CallTool(const base::Context& ctx, const std::string& name, const Json& arguments) {
  Json p = Json::object();
  p["name"] = name;
  // Null becomes an empty object, so "arguments" is present in every tool call.
  p["arguments"] = arguments.is_null() ? Json::object() : arguments;
  return Request(ctx, "tools/call", p);
}

base::Result<Json> Client::ReadResource(const base::Context& ctx, const std::string& uri) {
  Json p = Json::object();
  p["uri"] = uri;
  return Request(ctx, "resources/read", p);
}

base::Result<Json> Client::GetPrompt(const base::Context& ctx, const std::string& name,
                                     const std::map<std::string, std::string>& arguments) {
  Json p = Json::object();
  p["name"] = name;
  Json a = Json::object();
  for (const auto& [k, v] : arguments) a[k] = v;
  p["arguments"] = std::move(a);
  return Request(ctx, "prompts/get", p);
}

void Client::Close() {
  State& s = *st_;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // A second call returns at once, even if the first, on another thread, is still waiting for
    // the process to end.
    if (s.closed) return;
    s.closed = true;
    // Waiting calls find their slot missing and return "client is closed". Setting `closed` under
    // the same lock keeps a new Request from adding a slot afterwards.
    s.pending.clear();
    s.cv.notify_all();
  }
  // `mu` is free from here on, so output callbacks and waiting calls can still take it while the
  // server shuts down.
  s.proc->CloseStdin();
  if (!s.proc->WaitFor(s.opts.close_grace)) s.proc->Stop();
  s.proc->Wait();
}

}  // namespace quorvane::mcp
