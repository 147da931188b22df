// Permission rules and the handler's checkpoints (safety_requests.hpp).
#include "server/safety_requests.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "checkpoints/service.hpp"
#include "host/host.hpp"
#include "paths/paths.hpp"
#include "protocol/checkpoint_records.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

namespace {

base::Result<safeguard::PermissionRule> DecodeRule(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  safeguard::PermissionRule r;
  std::optional<int64_t> expires, created;
  // The braced list is evaluated in full, left to right, before the loop starts, so every field is
  // read and the first failure in list order is the one reported: with both tool and action
  // mistyped, the error names payload.tool.
  for (auto st : {detail::ReadText(*obj, "id", r.ID), detail::ReadText(*obj, "tool", r.Tool),
                  detail::ReadText(*obj, "path", r.Path), detail::ReadText(*obj, "command_prefix", r.CommandPrefix),
                  detail::ReadText(*obj, "action", r.Action), detail::ReadText(*obj, "scope", r.Scope),
                  detail::ReadText(*obj, "project", r.Project), detail::ReadText(*obj, "session_id", r.SessionID),
                  detail::ReadOptInt(*obj, "expires_at", expires), detail::ReadOptInt(*obj, "created_at", created)}) {
    if (!st) return base::Fail(st.error());
  }
  // A time that is missing or null becomes 0.
  r.ExpiresAt = expires.value_or(0);
  r.CreatedAt = created.value_or(0);
  return r;
}

// The agent's permission store, or null.
safeguard::PermissionStore* PermissionsOf(Agent& agent) {
  // Null either when the agent has no safety port or when the port has no store. The pointer is
  // borrowed, so the handlers hold their shared agent for as long as they use it.
  agent::SafetyPort* safety = agent.Ports().safety;
  return safety ? safety->Permissions() : nullptr;
}

constexpr const char* kNoStore = "permission store not initialized";

// The checkpoint hash of a payload: `checkpoint_hash`, else `hash`; decoding failures
// leave what could be read.
std::string ChosenHash(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return {};
  // A checkpoint_hash of the wrong type counts as empty, so {"checkpoint_hash": 5, "hash": "ab"}
  // gives "ab". With neither usable the result is empty, and it goes to the checkpoint service
  // like that.
  std::string hash = detail::LooseText(*obj, "checkpoint_hash");
  return hash.empty() ? detail::LooseText(*obj, "hash") : hash;
}

}  // namespace

SafetyRequests::~SafetyRequests() = default;

// The routes keep a raw pointer to this object, so it must outlive the table. Each type may be
// registered only once.
void SafetyRequests::Register(RouteTable& routes) {
  routes.Add("get_permissions", this, &SafetyRequests::HandleGetPermissions);
  routes.Add("add_permission_rule", this, &SafetyRequests::HandleAddPermission);
  routes.Add("remove_permission_rule", this, &SafetyRequests::HandleRemovePermission);
  routes.Add("clear_permission_audit", this, &SafetyRequests::HandleClearAudit);
  routes.Add("checkpoint_list", this, &SafetyRequests::HandleCheckpointList);
  routes.Add("checkpoint_restore", this, &SafetyRequests::HandleCheckpointRestore);
  routes.Add("checkpoint_preview_restore", this, &SafetyRequests::HandleCheckpointPreview);
  routes.Add("checkpoint_create_patch", this, &SafetyRequests::HandleCheckpointPatch);
}

void SafetyRequests::HandleGetPermissions(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  // AgentOrAnswer has already sent the failure; sending here as well would answer the request
  // twice.
  if (!agent) return;
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  // Started as arrays so that a store without rules or audit entries answers [] and not null.
  Json rules = Json::array(), audit = Json::array();
  for (const auto& r : store->ListRules()) rules.push_back(safeguard::ToJson(r));
  for (const auto& e : store->ListAudit()) audit.push_back(safeguard::ToJson(e));
  w.Send(Reply(msg, "response", Sorted({{"audit", std::move(audit)}, {"rules", std::move(rules)}})));
}

void SafetyRequests::HandleAddPermission(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto rule = DecodeRule(msg);
  if (AnsweredFailure(rule, msg, w, "Invalid payload: ")) return;
  // An exact match: "Allow" is refused, and so is a missing action, which DecodeRule leaves empty.
  if (rule->Action != "allow" && rule->Action != "deny") {
    w.Send(PlainFailure(msg, "permission action must be 'allow' or 'deny'"));
    return;
  }
  // The scope must be settled before the project: a rule with neither gets the project scope here
  // and then, on the next line, the current workspace as its project. A rule of another scope
  // keeps its project as sent.
  if (rule->Scope.empty()) rule->Scope = safeguard::kScopeProject;
  if (rule->Scope == safeguard::kScopeProject && rule->Project.empty()) rule->Project = basis_.Workspace();
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (AnsweredFailure(store->AddRule(std::move(*rule)), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

void SafetyRequests::HandleRemovePermission(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto obj = detail::PayloadObject(msg);
  std::string id;
  // Joins both ways of failing, an unreadable payload and an id that is not text, into one status,
  // so they share the same prefix in the answer.
  base::Status st = obj ? detail::ReadText(*obj, "id", id) : base::Status(base::Fail(obj.error()));
  if (AnsweredFailure(st, msg, w, "Invalid payload: ")) return;
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (AnsweredFailure(store->RemoveRule(id), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

void SafetyRequests::HandleClearAudit(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto* store = PermissionsOf(*agent);
  if (!store) {
    w.Send(PlainFailure(msg, kNoStore));
    return;
  }
  if (AnsweredFailure(store->ClearAudit(), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"success", true}})));
}

// ------------------------------------------------------------------ checkpoints

std::shared_ptr<checkpoints::CheckpointService> SafetyRequests::CheckpointsOrAnswer(const RPCMessage& msg,
                                                                                    ResponseWriter& w) {
  auto svc = Checkpoints();
  if (!svc) {
    w.Send(PlainFailure(msg, svc.error().message()));
    return nullptr;
  }
  return *svc;
}

// Makes the service on first use and shares it between requests. The lock is held through Init, so
// requests arriving together wait for one service and don't each make their own; the returned
// shared pointer keeps it alive once the lock is released.
base::Result<std::shared_ptr<checkpoints::CheckpointService>> SafetyRequests::Checkpoints() {
  std::lock_guard lock(checkpoint_mu_);
  if (checkpoint_ && checkpoint_->IsInitialized()) return checkpoint_;
  // Only the workspace that was set counts here; the fallbacks of basis_.Workspace() to the host's
  // or the agent's folder are not used.
  if (basis_.workspace.empty()) return base::Fail("checkpoint workspace is required");
  auto made = std::make_shared<checkpoints::CheckpointService>(
      paths::GetWorkspaceHash(basis_.workspace), basis_.workspace, paths::GetCheckpointsDir().string());
  if (auto st = made->Init(basis_.root); !st) return base::Fail(st.error());
  // Stored only after Init succeeded, so a failed attempt leaves nothing half-made behind and the
  // next request tries again.
  checkpoint_ = made;
  return checkpoint_;
}

void SafetyRequests::HandleCheckpointList(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = CheckpointsOrAnswer(msg, w);
  if (!svc) return;
  w.Send(Reply(msg, "checkpoint_list", Sorted({{"base_hash", svc->BaseHash()}, {"checkpoints", svc->List()}})));
}

void SafetyRequests::HandleCheckpointRestore(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = CheckpointsOrAnswer(msg, w);
  if (!svc) return;
  protocol::CheckpointRestoreRequest req;
  if (auto obj = detail::PayloadObject(msg)) {
    // What can be read is used; a field of the wrong kind stays empty.
    base::json::Reader reader("payload");
    reader.Document(*obj, req);
    // Replaces whatever the reader put into these two fields, so that they follow LooseText's
    // rule: {"mode": 3} gives an empty mode, which becomes "full" below.
    req.CheckpointHash = detail::LooseText(*obj, "checkpoint_hash");
    req.Mode = detail::LooseText(*obj, "mode");
    if (req.CheckpointHash.empty()) req.CheckpointHash = detail::LooseText(*obj, "hash");
  }
  if (req.Mode.empty()) req.Mode = "full";
  // Must come after the default mode is filled in, so that a request without a mode is covered
  // too. In these two modes a client's false is overridden; in other modes its choice stands.
  if (req.Mode == "full" || req.Mode == "selected_files") req.CreateSafetyCheckpoint = true;
  // Runs under the root context, so the restore is tied to the handler's lifetime and not to the
  // client's connection.
  auto result = svc->RestoreWithOptions(req, basis_.root);
  if (AnsweredFailure(result, msg, w)) return;
  w.Send(Reply(msg, "checkpoint_restore_result", protocol::ToJson(*result)));
}

void SafetyRequests::HandleCheckpointPreview(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = CheckpointsOrAnswer(msg, w);
  if (!svc) return;
  // Picks the hash by the same rule as the restore, so the same hash fields sent to both name the
  // same checkpoint.
  auto preview = svc->PreviewRestore(ChosenHash(msg), basis_.root);
  if (AnsweredFailure(preview, msg, w)) return;
  w.Send(Reply(msg, "checkpoint_restore_preview", protocol::ToJson(*preview)));
}

void SafetyRequests::HandleCheckpointPatch(const RPCMessage& msg, ResponseWriter& w) {
  auto svc = CheckpointsOrAnswer(msg, w);
  if (!svc) return;
  auto patch = svc->CreatePatch(ChosenHash(msg), basis_.root);
  if (AnsweredFailure(patch, msg, w)) return;
  // The reply carries the path the service returned, not the patch text.
  w.Send(Reply(msg, "checkpoint_patch", Sorted({{"patch_path", *patch}})));
}

}  // namespace quorvane::server
