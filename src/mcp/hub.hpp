// The MCP hub: one live connection to each MCP server that the user's and the
// workspace's MCP settings files name, and what those servers offer.
//
// The hub merges the two settings files (a workspace entry replaces a user entry of the
// same name whole), polls them for changes, starts each enabled server on a task of its
// own and routes tool calls, resource reads and prompt requests to the first server, in
// name order, that offers the thing. No server can block the hub: calls copy the
// client handle under the lock and talk to the server outside it, and starting plus
// initialising a server is bounded.
//
// A workspace entry starts only once the trust callback accepts its digest (every field
// of the entry); until then its record is an "error" saying why, examined anew at every
// load. A server whose process has ended is started anew at the next load (its settings
// file saved again); a call to it meanwhile says so.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "mcp/client.hpp"
#include "mcp/registry.hpp"
#include "mcp/settings.hpp"

namespace quorvane::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";

// The state of one server and what it offers.
struct McpConnection {
  std::string name;
  std::string status;  // "connecting", "connected" or "error"
  std::string error;
  std::vector<base::Json> tools;
  std::vector<base::Json> resources;
  std::vector<base::Json> resource_templates;
  std::vector<base::Json> prompts;
  std::chrono::nanoseconds latency{0};
  std::chrono::system_clock::time_point updated_at;
};
base::Json EncodeConnection(const McpConnection& c);

struct HubOptions {
  std::filesystem::path config_dir;   // holds mcp_settings.json
  std::filesystem::path project_dir;  // the workspace; may be empty
  std::chrono::milliseconds watch_period{3000};
  std::chrono::milliseconds connect_timeout{30000};  // start plus initialise
  std::chrono::milliseconds list_timeout{10000};
  std::chrono::milliseconds call_timeout{60000};
  bool start_watcher = true;
  // Whether a workspace entry may start: true once the trust record holds its digest
  // (ServerConfigDigest). Absent: no workspace entry starts.
  std::function<bool(const std::string& name, const std::string& digest)> project_trusted;
};

// The merged settings with the names that came from the workspace file.
struct MergedSettings {
  McpSettings settings;
  std::set<std::string> from_project;
};

class Hub {
 public:
  explicit Hub(HubOptions opts);
  // A hub for the user's product folder and `project_dir`.
  static std::unique_ptr<Hub> NewHub(const std::filesystem::path& project_dir);
  // Stops the watcher and connecting tasks and ends every server process.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void StartWatcher();
  // Reconciles the connections with the merged settings; failures are logged.
  void LoadFromSettings();
  void Reload() { LoadFromSettings(); }
  [[nodiscard]] base::Result<MergedSettings> LoadMergedSettings() const;

  // Connects one server at once and stores its record.
  [[nodiscard]] base::Status Connect(const base::Context& ctx, const std::string& name, const McpServerConfig& c);
  // Starts a server, lists what it offers and stops it; the hub's records are untouched.
  [[nodiscard]] base::Result<McpConnection> ProbeServer(const base::Context& ctx, const McpServerConfig& c);

  // Copies of the records; a connected server whose process has ended shows "error"
  // with the reason.
  std::map<std::string, McpConnection> GetStatus() const;
  // Every connected server's tools, servers in name order.
  std::vector<base::Json> GetTools() const;
  // A call that runs out of the call time-out fails with an error (of the deadline
  // kind) naming the tool and its server.
  [[nodiscard]] base::Result<base::Json> CallTool(const base::Context& ctx, const std::string& name,
                                                  const base::Json& args);
  [[nodiscard]] base::Result<base::Json> ReadResource(const base::Context& ctx, const std::string& uri);
  [[nodiscard]] base::Result<base::Json> GetPrompt(const base::Context& ctx, const std::string& name,
                                                   const base::Json& args);
  // Closes every client; the records stay.
  base::Status Close();

  const HubOptions& Options() const { return opts_; }
  // The server catalogue, cached in the configuration folder.
  const std::shared_ptr<Registry>& GetRegistry() const { return registry_; }

 private:
  struct Entry {
    McpConnection rec;
    std::shared_ptr<Client> client;
    uint64_t gen = 0;
    base::CancelFunc cancel;  // ends a connect still running
    bool untrusted = false;
    bool from_project = false;  // named by the workspace's settings file
  };
  struct Connected {
    McpConnection rec;
    std::shared_ptr<Client> client;
  };

  std::vector<std::filesystem::path> SettingsPaths() const;
  bool SettingsChanged();
  void RememberTimes();
  // Stores a "connecting" record (caller holds mu_ exclusively); returns the context
  // that ends when the record is dropped.
  base::Context MarkConnecting(const std::string& name, uint64_t* gen);
  void ConnectAsync(const std::string& name, const McpServerConfig& c, const base::Context& ctx, uint64_t gen);
  base::Result<Connected> Dial(const base::Context& ctx, const std::string& name, const McpServerConfig& c,
                               const std::string& client_name);
  Connected Collect(const base::Context& ctx, const std::string& name, std::shared_ptr<Client> client);
  // The client of the first server (name order) that `match` accepts; its name goes to
  // `server` when given.
  std::shared_ptr<Client> Find(const std::function<bool(const McpConnection&)>& match,
                               std::string* server = nullptr) const;
  // A failed call of `server`: when its process has ended, which server, that it ended
  // and how to start it again; otherwise the failure unchanged.
  base::Error CallFailure(const std::string& server, const base::Error& e) const;

  HubOptions opts_;
  std::shared_ptr<Registry> registry_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> conns_;
  uint64_t next_gen_ = 1;

  std::mutex times_mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> times_;  // path -> (mtime ms, size)
  // Why the workspace's settings file was last left unused, once told.
  mutable std::mutex refusal_mu_;
  mutable std::string refusal_told_;

  base::TaskGroup tasks_{"mcp hub"};
  bool watching_ = false;
};

}  // namespace quorvane::mcp
