// The code index requests (index_requests.hpp).
#include "server/index_requests.hpp"

#include "base/json.hpp"
#include "index/semantic.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "server/settings_requests.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

// Answers the index requests through the current agent's index port, under the switches the
// settings hold. A rebuild is handed to a task group derived from the basis's root context, so its
// answer goes out without waiting for it, while a status request reads the port before it answers.
// StopBackground cancels and joins that group, and the destructor runs it too, so no rebuild
// outlives the object.
IndexRequests::IndexRequests(const RequestBasis& basis, const SettingsRequests& settings)
    : basis_(basis),
      settings_(settings),
      background_(std::make_unique<base::TaskGroup>("index requests", basis.root)) {}

IndexRequests::~IndexRequests() { StopBackground(); }

void IndexRequests::Register(RouteTable& routes) {
  routes.Add("reindex_project", this, &IndexRequests::HandleReindex);
  routes.Add("get_index_status", this, &IndexRequests::HandleIndexStatus);
}

// Cancel comes first, so Join waits for rebuilds that were told to end and not for their full run.
void IndexRequests::StopBackground() {
  background_->Cancel();
  background_->Join();
}

void IndexRequests::HandleReindex(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  // Read once, so the task and the answer carry the same switches even if the settings change in
  // between.
  const SettingsRequests::IndexFlags flags = settings_.Indexes();
  if (agent::IndexPort* indexes = agent->Ports().indexes; indexes && (flags.semantic || flags.workspace)) {
    // The agent stays alive while the task uses its indexes.
    background_->Spawn("reindex", [agent, indexes, flags](const base::Context& ctx) {
      indexes->Reindex(ctx, flags.semantic, flags.workspace);
    });
  }
  w.Send(Reply(msg, "response",
               Sorted({{"status", "started"}, {"semantic", flags.semantic}, {"workspace", flags.workspace}})));
}

void IndexRequests::HandleIndexStatus(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  const SettingsRequests::IndexFlags flags = settings_.Indexes();
  // These defaults are the answer for an agent without an index port: an untouched status, an
  // empty store path and a disabled workspace. With a port, the workspace entry is still replaced
  // only when the port has a workspace status to give.
  index::IndexStatus status;
  std::string store_path;
  Json workspace = Sorted({{"enabled", false}, {"status", "disabled"}});
  if (agent::IndexPort* indexes = agent->Ports().indexes) {
    status = indexes->SemanticStatus();
    store_path = indexes->SemanticStorePath();
    if (auto ws = indexes->WorkspaceStatus()) workspace = protocol::ToJson(*ws);
  }
  w.Send(Reply(msg, "response",
               Sorted({{"is_indexing", status.IsIndexing},
                       {"total_docs", status.TotalDocs},
                       {"provider_configured", status.ProviderConfigured},
                       {"last_indexed_at", status.LastIndexedAt},
                       {"duration_ms", status.DurationMs},
                       {"error", status.Error},
                       {"semantic_enabled", flags.semantic},
                       {"workspace_enabled", flags.workspace},
                       {"store_path", store_path},
                       {"workspace", std::move(workspace)}})));
}

}  // namespace quorvane::server
