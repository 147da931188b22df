// The agent's extensions through the daemon: skills (with their enabled state kept in
// the settings' skills.config), the marketplace, MCP probes and the MCP catalogue, and
// workflows.
#include "server/extension_requests.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/host.hpp"
#include "marketplace/service.hpp"
#include "mcp/hub.hpp"
#include "mcp/registry.hpp"
#include "paths/paths.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "server/skill_settings.hpp"
#include "skills/skill.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::server {

using base::Json;
using detail::Sorted;

// ------------------------------------------------------------------ skill settings

namespace {

// A path cleaned lexically: "." dropped, ".." resolved, repeated and trailing
// separators gone.
std::string CleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().make_preferred().string();
  // lexically_normal keeps one trailing separator: "skills/a/../b/" becomes "skills/b/", and this
  // loop makes it "skills/b". The size check leaves a lone "/" as it is.
  while (out.size() > 1 && (out.back() == '/' || out.back() == std::filesystem::path::preferred_separator)) {
    out.pop_back();
  }
  return out;
}

}  // namespace

// Decides whether a settings entry speaks of the given skill. When both sides have a path, the
// path alone decides, so two skills named alike in different folders keep separate entries. When
// either path is missing, the names are compared without regard to case. Only the entry's fields
// are trimmed here, so callers pass `name` and `content_path` already trimmed.
bool SkillConfigMatches(const config::SkillConfigEntry& entry, const std::string& name,
                        const std::string& content_path) {
  if (!content_path.empty() && !detail::Blank(entry.content_path)) {
    return CleanPath(entry.content_path) == CleanPath(content_path);
  }
  if (name.empty() || detail::Blank(entry.name)) return false;
  return base::LowerUTF8(detail::Trimmed(entry.name)) == base::LowerUTF8(name);
}

// Updates the first matching entry and stops, or appends a new one when none matches. Called
// inside Store::Update, so it changes the settings' own list in place.
void RecordSkillEnabled(std::vector<config::SkillConfigEntry>& entries, const std::string& raw_name,
                        const std::string& raw_path, bool enabled) {
  const std::string name = detail::Trimmed(raw_name), path = detail::Trimmed(raw_path);
  const std::string word = enabled ? "on" : "off";
  for (auto& e : entries) {
    if (!SkillConfigMatches(e, name, path)) continue;
    if (e.name.empty()) e.name = name;
    // An entry found by name alone gains the path here, so later lookups that carry a path compare
    // by path and no longer by name.
    if (!path.empty()) e.content_path = path;
    e.enabled = enabled;
    // Enabling keeps a visibility that is neither empty nor "off", since it may say more than
    // plain "on". Disabling overwrites whatever is there: an entry with "custom" stays "custom"
    // when enabled, turns to "off" when disabled, and a later enable then gives "on".
    if (!(enabled && !e.visibility.empty() && e.visibility != "off")) e.visibility = word;
    return;
  }
  entries.push_back({.name = name, .content_path = path, .enabled = enabled, .visibility = word});
}

// Erases every matching entry, where RecordSkillEnabled changes just the first. An empty name
// together with an empty path matches nothing, so such a call leaves the list alone.
void ForgetSkill(std::vector<config::SkillConfigEntry>& entries, const std::string& raw_name,
                 const std::string& raw_path) {
  const std::string name = detail::Trimmed(raw_name), path = detail::Trimmed(raw_path);
  std::erase_if(entries, [&](const config::SkillConfigEntry& e) { return SkillConfigMatches(e, name, path); });
}

std::vector<skills::SkillOverride> SkillOverrides(const std::vector<config::SkillConfigEntry>& entries) {
  std::vector<skills::SkillOverride> out;
  for (const auto& e : entries) {
    // An entry with neither name nor path points at no skill, so it is not passed on as an
    // override.
    if (detail::Blank(e.name) && detail::Blank(e.content_path)) continue;
    out.push_back({.name = detail::Trimmed(e.name),
                   .content_path = detail::Trimmed(e.content_path),
                   .enabled = e.enabled,
                   .visibility = detail::Trimmed(e.visibility)});
  }
  return out;
}

namespace {

// Reads the settings anew on each call, so callers get what was saved last. Without a settings
// store there are no overrides.
std::vector<skills::SkillOverride> OverridesOf(config::Store* settings) {
  if (!settings) return {};
  return SkillOverrides(settings->Get().skills.config);
}

Json Manifests(const skills::Manager& m) {
  Json out = Json::array();
  for (const auto& s : m.ListSkillManifests()) out.push_back(protocol::ToJson(s));
  return out;
}

// The payload's name and selector (content_path, else path).
struct SkillSelector {
  std::string name, selector;
  bool enabled = false;
};

// Shared by the enable and delete requests. It only decodes: whether a name or selector is needed
// is left to the caller.
base::Result<SkillSelector> DecodeSelector(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  SkillSelector s;
  std::string content_path, path;
  // All four reads run, left to right, before the loop looks at the first status. With several bad
  // fields the first in this order is the one reported.
  for (auto st : {detail::ReadText(*obj, "name", s.name), detail::ReadText(*obj, "content_path", content_path),
                  detail::ReadText(*obj, "path", path), detail::ReadBool(*obj, "enabled", s.enabled)}) {
    if (!st) return base::Fail(st.error());
  }
  s.selector = detail::FirstNonEmpty({content_path, path});
  return s;
}

}  // namespace

ExtensionRequests::ExtensionRequests(const RequestBasis& basis)
    : basis_(basis), background_(std::make_unique<base::TaskGroup>("extension requests", basis.root)) {}

ExtensionRequests::~ExtensionRequests() { StopBackground(); }

// The table is given `this`, so the object must stay alive for as long as the routes can be
// called.
void ExtensionRequests::Register(RouteTable& routes) {
  routes.Add("get_skills", this, &ExtensionRequests::HandleGetSkills);
  routes.Add("rescan_skills", this, &ExtensionRequests::HandleRescanSkills);
  routes.Add("set_skill_enabled", this, &ExtensionRequests::HandleSetSkillEnabled);
  routes.Add("create_project_skill", this, &ExtensionRequests::HandleCreateSkill);
  routes.Add("delete_project_skill", this, &ExtensionRequests::HandleDeleteSkill);
  routes.Add("get_marketplace_catalog", this, &ExtensionRequests::HandleGetCatalog);
  routes.Add("refresh_marketplace_catalog", this, &ExtensionRequests::HandleRefreshCatalog);
  routes.Add("install_marketplace_item", this, &ExtensionRequests::HandleInstallItem);
  routes.Add("remove_marketplace_item", this, &ExtensionRequests::HandleRemoveItem);
  routes.Add("get_marketplace_installed_metadata", this, &ExtensionRequests::HandleInstalledMetadata);
  routes.Add("probe_mcp_server", this, &ExtensionRequests::HandleProbeMcp);
  routes.Add("get_mcp_registry", this, &ExtensionRequests::HandleGetRegistry);
  routes.Add("refresh_mcp_registry", this, &ExtensionRequests::HandleRefreshRegistry);
  routes.Add("get_workflows", this, &ExtensionRequests::HandleGetWorkflows);
}

// Either pointer may be null: the MCP requests then answer with kNoHub, and get_workflows sends an
// empty list. The members are written without a lock, so this must not run alongside a request.
void ExtensionRequests::SetExtensions(std::shared_ptr<mcp::Hub> hub, std::shared_ptr<workflow::Manager> workflows) {
  mcp_ = std::move(hub);
  workflows_ = std::move(workflows);
}

void ExtensionRequests::StopBackground() {
  // Cancelling first means Join waits for tasks already told to stop and not for a whole sync to
  // run its course.
  background_->Cancel();
  background_->Join();
}

void ExtensionRequests::AgentMade(Agent& agent) {
  // An agent without a skills manager is passed over quietly here; the skill requests report that
  // case themselves.
  if (skills::Manager* skills = agent.Ports().skills) skills->ApplyOverrides(OverridesOf(basis_.settings));
}

skills::Manager* ExtensionRequests::SkillsOrAnswer(const RPCMessage& msg, ResponseWriter& w,
                                                   std::shared_ptr<Agent>& keep) {
  keep = AgentOrAnswer(*basis_.agents, msg, w);
  if (!keep) return nullptr;
  // The manager comes as a bare pointer from the agent's ports. The caller's `keep` holds the
  // agent meanwhile, so it must stay in scope until the manifests have been built.
  skills::Manager* skills = keep->Ports().skills;
  if (!skills) {
    w.Send(PlainFailure(msg, "skills manager not initialized"));
    return nullptr;
  }
  // Applied on every request and not just in AgentMade, so that settings changed since the agent
  // was made count in this answer too.
  skills->ApplyOverrides(OverridesOf(basis_.settings));
  return skills;
}

void ExtensionRequests::HandleGetSkills(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}})));
}

void ExtensionRequests::HandleRescanSkills(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  if (AnsweredFailure(skills->LoadSkillsWithOverrides(OverridesOf(basis_.settings)), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

// Changes the running manager first, then the saved settings, then applies the saved entries to
// the manager and answers with the resulting manifests.
void ExtensionRequests::HandleSetSkillEnabled(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto p = DecodeSelector(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  // Either one is enough to pick a skill. The check comes before the manager is called, so a
  // request naming nothing changes nothing.
  if (detail::Blank(p->name) && p->selector.empty()) {
    w.Send(PlainFailure(msg, "skill name or content_path is required"));
    return;
  }
  // A selection the manager refuses ends the request here, before an entry for it can reach the
  // settings.
  if (AnsweredFailure(skills->SetEnabledBySelector(p->name, p->selector, p->enabled), msg, w)) return;
  if (basis_.settings) {
    auto st = basis_.settings->Update(
        [&](config::Settings& s) { RecordSkillEnabled(s.skills.config, p->name, p->selector, p->enabled); });
    if (!st) {
      w.Send(PlainFailure(msg, st.error().message()));
      return;
    }
  }
  // The update may have touched the entry's visibility and path as well as its enabled flag, so
  // the manager takes the whole list again before the manifests are read.
  skills->ApplyOverrides(OverridesOf(basis_.settings));
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

void ExtensionRequests::HandleCreateSkill(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto obj = detail::PayloadObject(msg);
  std::string name, description;
  // A payload failure is turned into the same status the field reads use, so one check below
  // answers all three cases. `*obj` is read only when it holds a value: the second read runs only
  // if `st` is still good.
  base::Status st = obj ? detail::ReadText(*obj, "name", name) : base::Status(base::Fail(obj.error()));
  if (st) st = detail::ReadText(*obj, "description", description);
  if (AnsweredFailure(st, msg, w, "Invalid payload: ")) return;
  auto path = skills->CreateProjectSkill(name, description);
  if (AnsweredFailure(path, msg, w)) return;
  // The reload has to come before Manifests, so that the list is taken from a fresh load made
  // after the skill was created.
  if (AnsweredFailure(skills->LoadSkillsWithOverrides(OverridesOf(basis_.settings)), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"path", path->string()}, {"skills", Manifests(*skills)}, {"success", true}})));
}

void ExtensionRequests::HandleDeleteSkill(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto p = DecodeSelector(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  // Deletion comes before the settings change, so a skill that could not be deleted keeps its
  // saved enabled state.
  if (AnsweredFailure(skills->DeleteProjectSkill(p->name, p->selector), msg, w)) return;
  if (basis_.settings) {
    // Without this a leftover "off" entry would go on being handed to the manager as an override
    // for a skill that is gone.
    auto st = basis_.settings->Update([&](config::Settings& s) { ForgetSkill(s.skills.config, p->name, p->selector); });
    if (!st) {
      w.Send(PlainFailure(msg, st.error().message()));
      return;
    }
  }
  if (AnsweredFailure(skills->LoadSkillsWithOverrides(OverridesOf(basis_.settings)), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

// ------------------------------------------------------------------ marketplace

namespace {

// Checks only that the fields can be read. Which ids, types, scopes and methods are acceptable is
// left to the service, whose failure reaches the client through AnswerMarketplaceChange.
base::Result<marketplace::InstallRequest> DecodeInstall(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  marketplace::InstallRequest r;
  std::optional<std::map<std::string, std::string>> params;
  for (auto st : {detail::ReadText(*obj, "id", r.id), detail::ReadText(*obj, "type", r.type),
                  detail::ReadText(*obj, "scope", r.scope), detail::ReadText(*obj, "method", r.method),
                  detail::ReadOptTextMap(*obj, "parameters", params)}) {
    if (!st) return base::Fail(st.error());
  }
  // When no map was read, the request keeps the parameters it was constructed with.
  if (params) r.parameters = std::move(*params);
  return r;
}

base::Result<marketplace::RemoveRequest> DecodeRemove(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  marketplace::RemoveRequest r;
  for (auto st : {detail::ReadText(*obj, "id", r.id), detail::ReadText(*obj, "type", r.type),
                  detail::ReadText(*obj, "scope", r.scope), detail::ReadBool(*obj, "force", r.force)}) {
    if (!st) return base::Fail(st.error());
  }
  return r;
}

}  // namespace

namespace {
// A marketplace answer in wire form, or its failure.
template <typename T>
base::Result<Json> AsJson(const base::Result<T>& done) {
  if (!done) return base::Fail(done.error());
  // Putting the answer in wire form here lets AnswerMarketplaceChange serve installs and removals
  // alike, whatever type the service returned.
  return marketplace::ToJson(*done);
}

// A service is built for each request from the workspace of that moment, so nothing here has to be
// updated when the workspace changes.
marketplace::Service MarketplaceFor(const std::string& workspace) {
  return marketplace::Service::NewService(paths::GetGlobalDir(), workspace);
}
}  // namespace

void ExtensionRequests::HandleGetCatalog(const RPCMessage& msg, ResponseWriter& w) {
  w.Send(Reply(msg, "response", marketplace::ToJson(MarketplaceFor(basis_.Workspace()).GetCatalog(basis_.root))));
}

// Unlike get_marketplace_catalog, which always has a catalogue to send, a refresh can fail and
// then answers with the error.
void ExtensionRequests::HandleRefreshCatalog(const RPCMessage& msg, ResponseWriter& w) {
  auto got = MarketplaceFor(basis_.Workspace()).RefreshCatalog(basis_.root);
  if (AnsweredFailure(got, msg, w)) return;
  w.Send(Reply(msg, "response", marketplace::ToJson(*got)));
}

base::Status ExtensionRequests::ReloadMarketplaceCapabilities() {
  if (mcp_) mcp_->LoadFromSettings();
  // CurrentAgent is asked, not AgentOrAnswer, so a marketplace change does not make an agent just
  // to reload it. One made later gets the overrides through AgentMade.
  if (auto agent = basis_.agents->CurrentAgent()) {
    if (skills::Manager* skills = agent->Ports().skills) {
      return skills->LoadSkillsWithOverrides(OverridesOf(basis_.settings));
    }
  }
  return base::Ok();
}

void ExtensionRequests::AnswerMarketplaceChange(const RPCMessage& msg, ResponseWriter& w,
                                                const base::Result<Json>& done) {
  if (AnsweredFailure(done, msg, w)) return;
  // By now the item is already installed or removed. A failed reload is still answered as a
  // failure, and nothing here undoes the change.
  if (AnsweredFailure(ReloadMarketplaceCapabilities(), msg, w)) return;
  w.Send(Reply(msg, "response", *done));
}

void ExtensionRequests::HandleInstallItem(const RPCMessage& msg, ResponseWriter& w) {
  auto req = DecodeInstall(msg);
  if (AnsweredFailure(req, msg, w, "Invalid payload: ")) return;
  // The install runs to its end on the calling thread while the argument is evaluated; only its
  // finished result enters AnswerMarketplaceChange.
  AnswerMarketplaceChange(msg, w, AsJson(MarketplaceFor(basis_.Workspace()).Install(basis_.root, *req)));
}

void ExtensionRequests::HandleRemoveItem(const RPCMessage& msg, ResponseWriter& w) {
  auto req = DecodeRemove(msg);
  if (AnsweredFailure(req, msg, w, "Invalid payload: ")) return;
  AnswerMarketplaceChange(msg, w, AsJson(MarketplaceFor(basis_.Workspace()).Remove(basis_.root, *req)));
}

void ExtensionRequests::HandleInstalledMetadata(const RPCMessage& msg, ResponseWriter& w) {
  auto got = MarketplaceFor(basis_.Workspace()).InstalledMetadata();
  if (AnsweredFailure(got, msg, w)) return;
  w.Send(Reply(msg, "response", marketplace::ToJson(*got)));
}

// ------------------------------------------------------------------ MCP and workflows

namespace {
constexpr const char* kNoHub = "MCP Hub not initialized";

Json RegistryPayload(const mcp::Registry& registry) {
  Json servers = Json::array();
  for (const auto& s : registry.GetServers()) servers.push_back(mcp::EncodeRegistryServer(s));
  // Never synced: the zero time of the wire's time form.
  const auto synced = registry.GetLastSynced();
  // Formatting the default time point directly would give a date in 1970, which a client could
  // take for a real sync.
  std::string when =
      synced == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Nano(synced);
  return Sorted({{"lastSynced", std::move(when)}, {"servers", std::move(servers)}});
}
}  // namespace

void ExtensionRequests::HandleProbeMcp(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  // The payload is checked before the hub, so a malformed request gets its own error even when
  // there is no hub.
  if (AnsweredFailure(obj, msg, w)) return;
  if (!mcp_) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  // The server probed is the one described in the payload, not one looked up by name. The call
  // blocks this request until the probe ends.
  auto probed = mcp_->ProbeServer(basis_.root, mcp::DecodeServerConfig(*obj));
  if (AnsweredFailure(probed, msg, w)) return;
  w.Send(Reply(msg, "response", mcp::EncodeConnection(*probed)));
}

void ExtensionRequests::HandleGetRegistry(const RPCMessage& msg, ResponseWriter& w) {
  // A missing hub and a hub without a registry get the same answer.
  if (!mcp_ || !mcp_->GetRegistry()) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  w.Send(Reply(msg, "response", RegistryPayload(*mcp_->GetRegistry())));
}

void ExtensionRequests::HandleRefreshRegistry(const RPCMessage& msg, ResponseWriter& w) {
  if (!mcp_ || !mcp_->GetRegistry()) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  // The message is captured by value because the task can run after the request, and the caller's
  // message, are gone. Context and writer are parameters, so the same code serves both the
  // background and the direct path.
  auto answer = [registry = mcp_->GetRegistry(), msg](const base::Context& ctx, ResponseWriter& out) {
    // A failed sync sends no server list, only the error; the registry's content is put in the
    // reply only after a successful one.
    if (auto st = registry->Sync(ctx); !st) {
      base::log::Printf("Failed to sync MCP registry: {}", st.error());
      out.Send(PlainFailure(msg, st.error().message()));
      return;
    }
    out.Send(Reply(msg, "response", RegistryPayload(*registry)));
  };
  // The answer comes from a task of its own when the writer can be held; a writer that
  // lives only as long as this call gets it before the call returns.
  if (auto held = w.weak_from_this().lock()) {
    // The captured `held` keeps the writer alive until the answer is sent. The context is the
    // task's own, which StopBackground can cancel.
    background_->Spawn("mcp registry", [answer, held](const base::Context& ctx) { answer(ctx, *held); });
    return;
  }
  answer(basis_.root, w);
}

void ExtensionRequests::HandleGetWorkflows(const RPCMessage& msg, ResponseWriter& w) {
  Json list = Json::array();
  if (workflows_) {
    // A failed load does not fail the request: the reply lists whatever workflows the manager
    // holds afterwards.
    base::log::Dropped(workflows_->LoadWorkflows(), "workflows");
    for (const auto& wf : workflows_->GetWorkflows()) list.push_back(workflow::ToJson(wf));
  }
  // The reply type is "workflows_list", where the other handlers here use "response".
  w.Send(Reply(msg, "workflows_list", Sorted({{"workflows", std::move(list)}})));
}

}  // namespace quorvane::server
