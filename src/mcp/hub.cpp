/*
 * Keeps a table of MCP server connections in step with the settings files and routes each request
 * to a server that offers what is asked for. LoadFromSettings, run by the watcher task or a
 * caller, merges the files, decides under mu_ what to drop and what to start, then closes old
 * clients and spawns connect tasks with the lock released. Each task runs Dial and Collect and
 * writes its outcome back only while the table still holds its generation number. Requests go
 * through Find, which hands out a shared client so that the exchange itself needs no lock. mu_
 * guards conns_ and next_gen_.
 */
#include "mcp/hub.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::mcp {

namespace json = base::json;
using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRemoteRefused = "SSE (Remote) MCP servers are not yet fully supported in this version";

// A path of nothing but spaces counts as no workspace, just like an empty one.
bool Blank(const fs::path& p) { return base::TrimSpace(p.string()).empty(); }

// Prompt arguments travel as strings. A JSON string is taken without its quotes, so "a" gives a;
// other values take their JSON text, so 3 gives 3 and an object its dump.
std::string ArgText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return json::Dump(v);
}

}  // namespace

Json EncodeConnection(const McpConnection& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["status"] = c.status;
  json::PutNonEmpty(j, "error", c.error);
  // Empty lists are left out, so a reader of this JSON must take a missing key as "offers none".
  auto list = [&](const char* key, const std::vector<Json>& v) {
    if (!v.empty()) j[key] = Json(v);
  };
  list("tools", c.tools);
  list("resources", c.resources);
  list("resourceTemplates", c.resource_templates);
  list("prompts", c.prompts);
  json::PutNonZero(j, "latency", static_cast<int64_t>(c.latency.count()));
  j["updatedAt"] = base::FormatRFC3339Nano(c.updated_at);
  return j;
}

// The registry reads opts_.config_dir because the parameter has been moved from by then; opts_
// must therefore stay declared before registry_.
Hub::Hub(HubOptions opts) : opts_(std::move(opts)), registry_(std::make_shared<Registry>(opts_.config_dir)) {
  // A missing or bad cache is no failure here.
  if (!opts_.config_dir.empty()) base::log::Dropped(registry_->LoadCache(), "MCP registry cache");
  // Comes last, since the task it spawns uses this object from another thread at once.
  if (opts_.start_watcher) StartWatcher();
}

// The other options keep their defaults: the watcher starts at once, and with project_trusted
// unset a workspace entry gets only an "error" record and no process.
std::unique_ptr<Hub> Hub::NewHub(const fs::path& project_dir) {
  HubOptions o;
  o.config_dir = paths::GetGlobalDir();
  o.project_dir = project_dir;
  return std::make_unique<Hub>(std::move(o));
}

Hub::~Hub() {
  // The order matters: once the tasks are joined, no watcher or connect task can add a client, so
  // the Close that follows sees them all. Closing first would miss a client stored afterwards.
  tasks_.Cancel();
  tasks_.Join();
  base::log::Dropped(Close(), "MCP hub close");
}

// The order is relied on by LoadMergedSettings: index 0 is the user's file and index 1, when
// present, the workspace's. Later files override earlier ones.
std::vector<fs::path> Hub::SettingsPaths() const {
  std::vector<fs::path> p{opts_.config_dir / "mcp_settings.json"};
  if (!Blank(opts_.project_dir)) p.push_back(opts_.project_dir / ".quorvane" / "mcp.json");
  return p;
}

// An error in either file fails the whole merge. A partial result would be harmful, because
// LoadFromSettings takes a name absent from it as a removed server and closes that server.
base::Result<MergedSettings> Hub::LoadMergedSettings() const {
  MergedSettings m;
  auto files = SettingsPaths();
  for (size_t i = 0; i < files.size(); ++i) {
    // The workspace's file is read beneath the workspace, the user's by its path. Why the
    // workspace's was not used is said once for each reason.
    std::string refusal;
    auto s = i == 1 ? ReadProjectSettingsFile(opts_.project_dir, &refusal) : ReadSettingsFile(files[i]);
    if (i == 1) {
      std::lock_guard<std::mutex> g(refusal_mu_);
      if (!refusal.empty() && refusal != refusal_told_) {
        base::log::Warnf("{} is not used, so it starts no server: {}", kProjectSettingsFile, refusal);
      }
      // Stored even when empty: once the file has been usable again, a return of the same refusal
      // is logged again instead of being taken as already told.
      refusal_told_ = refusal;
    }
    if (!s) return base::Fail(s.error());
    for (auto& [name, c] : s->servers) {
      m.settings.servers[name] = std::move(c);
      if (i == 1) {
        m.from_project.insert(name);
      } else {
        m.from_project.erase(name);
      }
    }
  }
  return m;
}

// Compares both modification time and size, so {1000, 20} turning into {1000, 25} counts as a
// change although the time is equal. New values are not stored here but by RememberTimes after a
// successful merge; a file that cannot be loaded thus keeps reading as changed and is tried again
// at every poll.
bool Hub::SettingsChanged() {
  std::lock_guard<std::mutex> g(times_mu_);
  bool changed = false;
  for (const auto& p : SettingsPaths()) {
    auto st = platform::StatFile(p);
    auto it = times_.find(p.string());
    if (st) {
      std::pair<int64_t, int64_t> now{st->modified_unix_ms, st->size};
      if (it == times_.end() || it->second != now) changed = true;
    } else if (it != times_.end()) {
      // A vanished file is forgotten right here, so its removal is reported once and its return
      // later counts as a new file.
      times_.erase(it);
      changed = true;
    }
  }
  return changed;
}

void Hub::RememberTimes() {
  std::lock_guard<std::mutex> g(times_mu_);
  for (const auto& p : SettingsPaths()) {
    auto st = platform::StatFile(p);
    if (st) {
      times_[p.string()] = {st->modified_unix_ms, st->size};
    } else {
      times_.erase(p.string());
    }
  }
}

void Hub::StartWatcher() {
  if (watching_) return;
  watching_ = true;
  tasks_.Spawn("mcp settings watcher", [this](const base::Context& ctx) {
    bool any = false;
    for (const auto& p : SettingsPaths()) any = any || platform::FileExists(p.string());
    // With no settings file there is nothing to load yet. One created later has no entry in
    // times_, so SettingsChanged reports it at the next poll.
    if (any) LoadFromSettings();
    while (!ctx.WaitFor(opts_.watch_period)) {
      if (SettingsChanged()) LoadFromSettings();
    }
  });
}

void Hub::LoadFromSettings() {
  auto merged = LoadMergedSettings();
  // The connections stay exactly as they were when the settings cannot be read.
  if (!merged) {
    base::log::Printf("Error loading mcp_settings.json: {}", merged.error());
    return;
  }
  RememberTimes();
  const auto& servers = merged->settings.servers;
  // Clients to close and servers to start are only gathered under the lock and handled after it,
  // so that a slow server does not hold up status queries and calls.
  std::vector<std::shared_ptr<Client>> to_close;
  struct Pending {
    std::string name;
    McpServerConfig cfg;
    base::Context ctx;
    uint64_t gen = 0;
  };
  std::vector<Pending> to_connect;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!servers.contains(it->first)) {
        base::log::Printf("Removing MCP server: {}", it->first);
        // Ends a connect still under way for this entry. Should its task finish all the same, it
        // no longer finds its record and closes the client itself.
        it->second.cancel();
        if (it->second.client) to_close.push_back(std::move(it->second.client));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [name, c] : servers) {
      auto it = conns_.find(name);
      if (c.disabled) {
        if (it != conns_.end()) {
          base::log::Printf("Disabling MCP server: {}", name);
          it->second.cancel();
          if (it->second.client) to_close.push_back(std::move(it->second.client));
          conns_.erase(it);
        }
        continue;
      }
      bool trusted = true;
      if (merged->from_project.contains(name)) {
        // The callback runs while mu_ is held exclusively, so it must not call back into a hub
        // method that takes mu_. It gets the digest as well as the name, so an approval can be
        // tied to what the entry says.
        trusted = opts_.project_trusted && opts_.project_trusted(name, ServerConfigDigest(c));
      }
      if (it != conns_.end()) {
        // A known entry stays as it is, except a workspace entry waiting for trust and a
        // server whose process has ended.
        const bool ended = it->second.client && it->second.client->Ended();
        // Passes on only for an ended process or for a waiting entry that is now approved. An
        // entry that is still connecting, or whose connect failed, has no client and so does not
        // count as ended: it stays. So does a running server whose settings were edited, until its
        // entry is removed or disabled, or its process ends.
        if (!ended && (!it->second.untrusted || !trusted)) continue;
        if (ended) {
          base::log::Printf("Restarting MCP server: {}", name);
          to_close.push_back(std::move(it->second.client));
        }
        conns_.erase(it);
      }
      if (!trusted) {
        // This record has no client, so Find passes over it, and its generation stays 0, which no
        // connect task carries because next_gen_ starts at 1.
        Entry e;
        e.rec.name = name;
        e.rec.status = "error";
        e.rec.error = "workspace MCP server '" + name +
                      "' is not trusted yet: approve this workspace's MCP settings to start it";
        e.rec.updated_at = std::chrono::system_clock::now();
        e.untrusted = true;
        conns_[name] = std::move(e);
        continue;
      }
      // The record is made here, under the lock, so that two loads never both start it.
      Pending p{name, c, {}, 0};
      p.ctx = MarkConnecting(name, &p.gen);
      // Must follow MarkConnecting, which replaces the whole entry and would reset the flag.
      conns_[name].from_project = merged->from_project.contains(name);
      to_connect.push_back(std::move(p));
    }
  }
  // Old clients are closed before new ones start, so a restarted server's former client is gone
  // before its successor is launched.
  for (auto& c : to_close) c->Close();
  for (auto& p : to_connect) ConnectAsync(p.name, p.cfg, p.ctx, p.gen);
}

// Starts the process, shakes hands and lists what the server offers, without touching conns_; the
// caller decides whether the result is stored. Called without mu_, as it may wait for as long as
// the time-outs allow.
base::Result<Hub::Connected> Hub::Dial(const base::Context& ctx, const std::string& name, const McpServerConfig& c,
                                       const std::string& client_name) {
  if (c.Remote()) return base::Fail(kRemoteRefused);
  if (c.command.empty()) {
    return base::Fail(base::Errorf("failed to create MCP client for {}: no command given", name));
  }
  ClientOptions o;
  o.command = c.command;
  o.args = c.args;
  o.env = c.env;
  auto client = Client::Start(std::move(o));
  if (!client) return base::Fail(base::Wrapf(client.error(), "failed to start MCP client for {}: {}", name, client.error()));
  auto [ictx, cancel] = base::WithTimeout(ctx, opts_.connect_timeout);
  if (auto st = (*client)->Initialize(ictx, kProtocolVersion, client_name, "1.0.0"); !st) {
    (*client)->Close();
    std::string why = st.error().message();
    // Only the connect limit set here is worded this way. When the caller's own context has ended
    // as well, its error keeps its own message.
    if (st.error().IsDeadline() && !ctx.Done()) why = base::Errorf("no answer within {}", base::FormatDuration(opts_.connect_timeout)).message();
    std::string tail = std::string(base::TrimSpace((*client)->StderrTail()));
    // The server may print its environment; its values never reach an error.
    for (const auto& [k, v] : c.env) {
      if (!v.empty()) tail = base::ReplaceAll(tail, v, "***");
    }
    // Cut to 512 bytes only after the masking: a value split by the cut would no longer match and
    // part of it would show.
    if (!tail.empty()) why += " (stderr: " + std::string(base::TailUTF8(tail, 512)) + ")";
    return base::Fail(base::Wrapf(st.error(), "failed to initialize MCP client for {}: {}", name, why));
  }
  // Gets ctx rather than ictx, so listing has its own time limit and does not live on what the
  // handshake left over.
  return Collect(ctx, name, *client);
}

// A listing that fails or times out counts as an empty list, since servers need not offer every
// kind; the server is still "connected". The four requests share one list_timeout, so a slow first
// one leaves less for the rest. The latency is the time of these four together, without start and
// handshake.
Hub::Connected Hub::Collect(const base::Context& ctx, const std::string& name, std::shared_ptr<Client> client) {
  auto start = std::chrono::steady_clock::now();
  auto [lctx, cancel] = base::WithTimeout(ctx, opts_.list_timeout);
  Connected out;
  out.rec.name = name;
  out.rec.status = "connected";
  auto take = [](base::Result<std::vector<Json>> r) { return r ? std::move(*r) : std::vector<Json>{}; };
  out.rec.tools = take(client->ListTools(lctx));
  out.rec.resources = take(client->ListResources(lctx));
  out.rec.resource_templates = take(client->ListResourceTemplates(lctx));
  out.rec.prompts = take(client->ListPrompts(lctx));
  out.rec.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  out.rec.updated_at = std::chrono::system_clock::now();
  out.client = std::move(client);
  return out;
}

// The context is a child of the task group's, so either this entry's cancel or the hub's shutdown
// ends the connect. Any entry of that name is overwritten, so a client it holds must have been
// taken out before.
base::Context Hub::MarkConnecting(const std::string& name, uint64_t* gen) {
  auto [ctx, cancel] = base::WithCancel(tasks_.context());
  Entry e;
  e.rec.name = name;
  e.rec.status = "connecting";
  e.rec.updated_at = std::chrono::system_clock::now();
  e.gen = *gen = next_gen_++;
  e.cancel = cancel;
  conns_[name] = std::move(e);
  return ctx;
}

void Hub::ConnectAsync(const std::string& name, const McpServerConfig& c, const base::Context& ctx, uint64_t gen) {
  base::log::Printf("Connecting to MCP server: {}", name);
  tasks_.Spawn("mcp connect " + name, ctx, [this, name, c, gen](const base::Context& tctx) {
    auto r = Dial(tctx, name, c, "quorvane");
    std::shared_ptr<Client> stray;
    {
      std::unique_lock<std::shared_mutex> lk(mu_);
      auto it = conns_.find(name);
      // The name alone is not enough: if a server is removed and added again while connecting, say
      // as generation 4 and then 5, the late result of 4 finds an entry of the same name but must
      // not fill it.
      bool ours = it != conns_.end() && it->second.gen == gen && it->second.rec.status == "connecting";
      if (!ours) {
        // The entry was removed, disabled or replaced meanwhile: keep nothing.
        base::log::Printf("Discarded a late connection to MCP server: {}", name);
        if (r) stray = std::move(r->client);
      } else if (r) {
        it->second.rec = std::move(r->rec);
        it->second.client = std::move(r->client);
        it->second.cancel = {};
        base::log::Printf("Connected to MCP server: {}", name);
      } else {
        base::log::Printf("Failed to connect {}: {}", name, r.error());
        it->second.rec.status = "error";
        it->second.rec.error = r.error().message();
        it->second.rec.updated_at = std::chrono::system_clock::now();
        it->second.cancel = {};
      }
    }
    // Closed after the lock is released, like the clients dropped by a load.
    if (stray) stray->Close();
  });
}

// Dials first and replaces afterwards, so a failure leaves the present connection and record as
// they were. For a short while both the old and the new process may run.
base::Status Hub::Connect(const base::Context& ctx, const std::string& name, const McpServerConfig& c) {
  auto r = Dial(ctx, name, c, "quorvane");
  if (!r) return base::Fail(r.error());
  std::shared_ptr<Client> old;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    Entry& e = conns_[name];
    e.cancel();
    old = std::move(e.client);
    e = Entry{};
    e.rec = std::move(r->rec);
    e.client = std::move(r->client);
    // A fresh generation makes a connect task still running for this name discard its result
    // instead of overwriting this one.
    e.gen = next_gen_++;
  }
  if (old) old->Close();
  return base::Ok();
}

// Goes through the same handshake and listing as Dial, but the client never enters conns_, so it
// has to be closed here on success and on failure alike.
base::Result<McpConnection> Hub::ProbeServer(const base::Context& ctx, const McpServerConfig& c) {
  if (c.Remote()) return base::Fail("SSE probing not yet implemented");
  ClientOptions o;
  o.command = c.command;
  o.args = c.args;
  o.env = c.env;
  auto client = Client::Start(std::move(o));
  if (!client) return base::Fail(client.error());
  auto [ictx, cancel] = base::WithTimeout(ctx, opts_.connect_timeout);
  if (auto st = (*client)->Initialize(ictx, kProtocolVersion, "quorvane-probe", "1.0.0"); !st) {
    (*client)->Close();
    return base::Fail(st.error());
  }
  auto out = Collect(ctx, "probe", *client);
  (*client)->Close();
  return std::move(out.rec);
}

std::map<std::string, McpConnection> Hub::GetStatus() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  std::map<std::string, McpConnection> out;
  for (const auto& [name, e] : conns_) {
    McpConnection& rec = out[name] = e.rec;
    // A server whose process ended is no longer connected, whatever its record says.
    if (e.client && rec.status == "connected") {
      // Only the returned copy is changed, as the shared lock allows no writing to conns_. The
      // stored record goes on saying "connected" until a load replaces the entry.
      if (auto ended = e.client->Ended()) {
        rec.status = "error";
        rec.error = *ended;
      }
    }
  }
  return out;
}

std::vector<Json> Hub::GetTools() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  std::vector<Json> out;
  for (const auto& [name, e] : conns_) out.insert(out.end(), e.rec.tools.begin(), e.rec.tools.end());
  return out;
}

// Runs `match` under the shared lock, so it may only inspect the record and must not take mu_. The
// returned shared_ptr keeps the client object alive even if a load drops the entry during the
// call. Entries without a client, such as connecting, failed or unapproved ones, are passed over.
std::shared_ptr<Client> Hub::Find(const std::function<bool(const McpConnection&)>& match, std::string* server) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  for (const auto& [name, e] : conns_) {
    if (e.client && match(e.rec)) {
      if (server) *server = name;
      return e.client;
    }
  }
  return nullptr;
}

base::Result<Json> Hub::CallTool(const base::Context& ctx, const std::string& name, const Json& args) {
  std::string server;
  auto client = Find([&](const McpConnection& r) {
    for (const auto& t : r.tools) {
      if (json::GetString(t, "name") == name) return true;
    }
    return false;
  }, &server);
  if (!client) return base::Fail("tool not found: " + name);
  auto [cctx, cancel] = base::WithTimeout(ctx, opts_.call_timeout);
  auto r = client->CallTool(cctx, name, args);
  if (!r && r.error().Is(kServerExited)) return base::Fail(CallFailure(server, r.error()));
  if (!r && r.error().IsDeadline() && !ctx.Done()) {
    // The call's own limit: the model learns which tool and server did not answer, in
    // words that do not read as the network's fault.
    return base::Fail(base::Error(
        fmt::format("MCP tool \"{}\" of server \"{}\" gave no answer within {}; the server may be stuck or busy",
                    name, server, base::FormatDuration(opts_.call_timeout)),
        base::ErrorKind::kDeadline));
  }
  return r;
}

base::Error Hub::CallFailure(const std::string& server, const base::Error& e) const {
  if (!e.Is(kServerExited)) return e;
  bool from_project = false;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // The entry may have gone since the call began; the advice for a user's server is then given.
    if (auto it = conns_.find(server); it != conns_.end()) from_project = it->second.from_project;
  }
  const std::string again =
      from_project ? "save the workspace's .quorvane/mcp.json again to start it anew"
                   : fmt::format("run \"quorvane mcp enable {}\" to start it anew", server);
  return base::Wrapf(e, "MCP server \"{}\" is not running ({}); {}, or restart quorvane", server, e.message(),
                     again);
}

base::Result<Json> Hub::ReadResource(const base::Context& ctx, const std::string& uri) {
  std::string server;
  auto client = Find([&](const McpConnection& r) {
    for (const auto& res : r.resources) {
      if (json::GetString(res, "uri") == uri) return true;
    }
    for (const auto& t : r.resource_templates) {
      std::string tpl = json::GetString(t, "uriTemplate");
      std::string prefix = tpl.substr(0, tpl.find('{'));
      if (uri.starts_with(prefix)) return true;
    }
    return false;
  }, &server);
  if (!client) return base::Fail("no server found for resource: " + uri);
  // Runs on the caller's context as it is; call_timeout applies to CallTool alone.
  auto r = client->ReadResource(ctx, uri);
  if (!r) return base::Fail(CallFailure(server, r.error()));
  return r;
}

base::Result<Json> Hub::GetPrompt(const base::Context& ctx, const std::string& name, const Json& args) {
  std::string server;
  auto client = Find([&](const McpConnection& r) {
    for (const auto& p : r.prompts) {
      if (json::GetString(p, "name") == name) return true;
    }
    return false;
  }, &server);
  if (!client) return base::Fail("prompt not found: " + name);
  std::map<std::string, std::string> text_args;
  // Arguments that are not an object, null included, are sent as no arguments.
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) text_args[k] = ArgText(v);
  }
  auto r = client->GetPrompt(ctx, name, text_args);
  if (!r) return base::Fail(CallFailure(server, r.error()));
  return r;
}

// Copies the handles under the lock and closes them outside it. The watcher goes on running, so a
// later load may start ended servers anew; the destructor therefore stops the tasks first.
base::Status Hub::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto& [name, e] : conns_) {
      e.cancel();
      if (e.client) clients.push_back(e.client);
    }
  }
  for (auto& c : clients) c->Close();
  return base::Ok();
}

}  // namespace quorvane::mcp
