// Permission rules and their audit, the handler's workspace checkpoints, and the code
// indexes: the requests that expose the workspace's safety and index services.
#include <fmt/format.h>

#include "agent/config.hpp"
#include "agent/controller.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "checkpoints/service.hpp"
#include "protocol/checkpoint_records.hpp"
#include "host/host.hpp"
#include "index/semantic.hpp"
#include "index/workspace.hpp"
#include "paths/paths.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"
#include "server/handler.hpp"
#include "server/payload.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

namespace {

// Checks only that the fields can be read; the permitted actions and the defaults for scope and
// project are up to HandleAddPermission.
base::Result<safeguard::PermissionRule> DecodeRule(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  safeguard::PermissionRule r;
  std::optional<int64_t> expires, created;
  for (auto st : {detail::ReadText(*obj, "id", r.ID), detail::ReadText(*obj, "tool", r.Tool),
                  detail::ReadText(*obj, "path", r.Path), detail::ReadText(*obj, "command_prefix", r.CommandPrefix),
                  detail::ReadText(*obj, "action", r.Action), detail::ReadText(*obj, "scope", r.Scope),
                  detail::ReadText(*obj, "project", r.Project), detail::ReadText(*obj, "session_id", r.SessionID),
                  detail::ReadOptInt(*obj, "expires_at", expires), detail::ReadOptInt(*obj, "created_at", created)}) {
    if (!st) return base::Fail(st.error());
  }
  // A time that was not sent becomes 0, so the rule does not distinguish a missing value from an
  // explicit 0.
  r.ExpiresAt = expires.value_or(0);
  r.CreatedAt = created.value_or(0);
  return r;
}

// The controller's permission store, or null.
safeguard::PermissionStore* PermissionsOf(Agent& agent) {
  // The store belongs to the controller's safeguard, so the caller must hold its agent for as long
  // as it uses the pointer. Callers test for null and answer with kNoStore.
  auto* c = agent.AgentController();
  if (!c || !c->Services().safeguard) return nullptr;
  return c->Services().safeguard->Store();
}

constexpr const char* kNoStore = "permission store not initialized";

// The checkpoint hash of a payload: `checkpoint_hash`, else `hash`; decoding failures
// leave what could be read.
std::string ChosenHash(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return {};
  std::string hash = detail::LooseText(*obj, "checkpoint_hash");
  // An empty first field counts as missing: {"checkpoint_hash": "", "hash": "abc"} gives "abc".
  // With neither, or with an unreadable payload, the result is empty and the checkpoint service
  // decides what to answer.
  return hash.empty() ? detail::LooseText(*obj, "hash") : hash;
}

}  // namespace

// The first source that exists wins: the handler's own workspace, then the host's directory, then
// that of the current agent's controller. A host ends the search even if its directory is empty,
// and no agent is made just to answer this.
std::string Handler::Workspace() const {
  if (!workspace_.empty()) return workspace_;
  if (host_) return host_->GetCWD();
  if (auto agent = CurrentAgent(); agent && agent->AgentController()) return agent->AgentController()->GetCWD();
  return {};
}

void Handler::HandleGetPermissions(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  Json rules = Json::array(), audit = Json::array();
  for (const auto& r : store->ListRules()) rules.push_back(safeguard::ToJson(r));
  for (const auto& e : store->ListAudit()) audit.push_back(safeguard::ToJson(e));
  w.Send(Reply(msg, "response", Sorted({{"audit", std::move(audit)}, {"rules", std::move(rules)}})));
}

void Handler::HandleAddPermission(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto rule = DecodeRule(msg);
  if (!rule) {
    w.Send(PlainFailure(msg, "Invalid payload: " + rule.error().message()));
    return;
  }
  // The comparison is exact, so "Allow" or an empty action is refused before anything reaches the
  // store.
  if (rule->Action != "allow" && rule->Action != "deny") {
    w.Send(PlainFailure(msg, "permission action must be 'allow' or 'deny'"));
    return;
  }
  // The order matters: the scope is defaulted first so that the next line can see it. A payload
  // with only a tool and "allow" becomes a project rule for the current workspace, while a rule of
  // another scope keeps its project as sent, even empty.
  if (rule->Scope.empty()) rule->Scope = safeguard::kScopeProject;
  if (rule->Scope == safeguard::kScopeProject && rule->Project.empty()) rule->Project = Workspace();
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (auto st = store->AddRule(std::move(*rule)); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

void Handler::HandleRemovePermission(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  auto obj = detail::PayloadObject(msg);
  std::string id;
  // The id is read only from a payload that decoded; either error leads to the same "Invalid
  // payload" answer, and the store is not touched.
  base::Status st = obj ? detail::ReadText(*obj, "id", id) : base::Status(base::Fail(obj.error()));
  if (!st) {
    w.Send(PlainFailure(msg, "Invalid payload: " + st.error().message()));
    return;
  }
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (auto removed = store->RemoveRule(id); !removed) {
    w.Send(PlainFailure(msg, removed.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

void Handler::HandleClearAudit(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  // The store is found anew for each request, since a different agent may be current by now;
  // `agent` keeps its owner alive until the reply is sent.
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (auto st = store->ClearAudit(); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

// ------------------------------------------------------------------ checkpoints

void Handler::HandleCheckpointList(const RPCMessage& msg, ResponseWriter& w) {
  // The checkpoint requests use the handler's own service and need no agent, so they also work
  // before one has been made. Each of them asks for it this way and passes on the reason if it is
  // unavailable.
  auto svc = EnsureCheckpointService();
  if (!svc) {
    w.Send(PlainFailure(msg, svc.error().message()));
    return;
  }
  w.Send(Reply(msg, "checkpoint_list",
               Sorted({{"base_hash", (*svc)->BaseHash()}, {"checkpoints", (*svc)->List()}})));
}

void Handler::HandleCheckpointRestore(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = EnsureCheckpointService();
  if (!svc) {
    w.Send(PlainFailure(msg, svc.error().message()));
    return;
  }
  protocol::CheckpointRestoreRequest req;
  if (auto obj = detail::PayloadObject(msg)) {
    // What can be read is used; a field of the wrong kind stays empty.
    base::json::Reader reader("payload");
    // The reader fills the remaining fields, such as the file selection options, and its result is
    // deliberately not checked. The hash and mode are then read again loosely, which overwrites
    // whatever the reader left in them.
    reader.Document(*obj, req);
    req.CheckpointHash = detail::LooseText(*obj, "checkpoint_hash");
    req.Mode = detail::LooseText(*obj, "mode");
    if (req.CheckpointHash.empty()) req.CheckpointHash = detail::LooseText(*obj, "hash");
  }
  if (req.Mode.empty()) req.Mode = "full";
  // These two modes get a safety checkpoint even if the client sent false; for any other mode the
  // client's choice stands. The default must be set first: {"hash": "abc"} becomes a full restore
  // of "abc" with a safety checkpoint.
  if (req.Mode == "full" || req.Mode == "selected_files") req.CreateSafetyCheckpoint = true;
  auto result = (*svc)->RestoreWithOptions(req, root_);
  if (!result) {
    w.Send(PlainFailure(msg, result.error().message()));
    return;
  }
  w.Send(Reply(msg, "checkpoint_restore_result", protocol::ToJson(*result)));
}

void Handler::HandleCheckpointPreview(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = EnsureCheckpointService();
  if (!svc) {
    w.Send(PlainFailure(msg, svc.error().message()));
    return;
  }
  // Takes the same hash fields as the restore, so a client can send one payload to preview and
  // then to restore. A missing hash is passed on empty.
  auto preview = (*svc)->PreviewRestore(ChosenHash(msg), root_);
  if (!preview) {
    w.Send(PlainFailure(msg, preview.error().message()));
    return;
  }
  w.Send(Reply(msg, "checkpoint_restore_preview", protocol::ToJson(*preview)));
}

void Handler::HandleCheckpointPatch(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = EnsureCheckpointService();
  if (!svc) {
    w.Send(PlainFailure(msg, svc.error().message()));
    return;
  }
  auto patch = (*svc)->CreatePatch(ChosenHash(msg), root_);
  if (!patch) {
    w.Send(PlainFailure(msg, patch.error().message()));
    return;
  }
  // The reply names the place of the patch, not its text, so the client has to read it from there.
  w.Send(Reply(msg, "checkpoint_patch", Sorted({{"patch_path", *patch}})));
}

// ------------------------------------------------------------------ indexes

namespace {

// A snapshot of the two index switches, taken under config_mu_ so that neither the background task
// nor the reply reads the configuration without the lock. Both stay false while the handler has no
// configuration.
struct IndexFlags {
  bool semantic = false;
  bool workspace = false;
};

}  // namespace

void Handler::HandleReindex(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  IndexFlags flags;
  {
    std::lock_guard lock(config_mu_);
    if (config_) flags = {.semantic = config_->EnableCodeIndex, .workspace = config_->Context.workspace_index_enabled};
  }
  // No task is started when both switches are off or the agent has no controller.
  if (auto* c = agent->AgentController(); c && (flags.semantic || flags.workspace)) {
    // The agent stays alive while the task uses its indexes.
    background_->Spawn("reindex", [agent, c, flags](const base::Context& ctx) {
      // A switch may be on while its index does not exist, so both are tested. The rebuilds run
      // one after the other, and a failure of the first is logged without stopping the second.
      if (flags.workspace && c->Services().workspace_index) {
        if (auto st = c->RebuildWorkspaceIndex(ctx); !st) base::log::Printf("Workspace map rebuild failed: {}", st.error());
      }
      if (flags.semantic && c->Services().indexer) {
        if (auto st = c->Services().indexer->IndexAll(ctx); !st) base::log::Printf("Re-indexing failed: {}", st.error());
      }
    });
  }
  // Sent without waiting for the rebuild, whose failures reach only the log; a client follows the
  // progress through HandleIndexStatus.
  w.Send(Reply(msg, "response",
               Sorted({{"status", "started"}, {"semantic", flags.semantic}, {"workspace", flags.workspace}})));
}

void Handler::HandleIndexStatus(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(msg, w);
  if (!agent) return;
  IndexFlags flags;
  {
    std::lock_guard lock(config_mu_);
    if (config_) flags = {.semantic = config_->EnableCodeIndex, .workspace = config_->Context.workspace_index_enabled};
  }
  index::IndexStatus status;
  std::string store_path;
  // Stands unless the controller has a workspace index. With the switch on but no index made, the
  // reply therefore has workspace_enabled true next to a workspace status of "disabled".
  Json workspace = Sorted({{"enabled", false}, {"status", "disabled"}});
  if (auto* c = agent->AgentController()) {
    // Without an indexer the status keeps its default values, so the reply has the same keys in
    // every case.
    if (c->Services().indexer) status = c->Services().indexer->GetStatus();
    store_path = c->Services().index_store_path.string();
    if (c->Services().workspace_index) workspace = protocol::ToJson(c->GetWorkspaceIndexStatus());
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
