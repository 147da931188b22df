// The agent's extensions through the daemon: skills (with their enabled state kept in
// the settings' skills.config), the marketplace, MCP probes and the MCP catalogue, and
// workflows.
#include <fmt/format.h>

#include <filesystem>

#include "agent/controller.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/host.hpp"
#include "marketplace/service.hpp"
#include "mcp/hub.hpp"
#include "mcp/registry.hpp"
#include "paths/paths.hpp"
#include "server/handler.hpp"
#include "server/payload.hpp"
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
  // Normalizing works on the text alone, so the path need not exist and links are not followed:
  // "a/./b/../c/" becomes "a/c/" here and "a/c" after the loop.
  std::string out = std::filesystem::path(p).lexically_normal().make_preferred().string();
  // A normalized path keeps a trailing separator, which would make "a/c/" and "a/c" differ in a
  // comparison. The size test leaves a lone "/" whole instead of emptying the root.
  while (out.size() > 1 && (out.back() == '/' || out.back() == std::filesystem::path::preferred_separator)) {
    out.pop_back();
  }
  return out;
}

}  // namespace

// When both sides have a path, the paths alone decide, so two skills of one name in different
// places stay apart. When either lacks one, the names are compared without regard to case, and a
// blank name matches nothing. The name must come in trimmed, since only the entry's own is trimmed
// here: an entry " Lint " matches "lint".
bool SkillConfigMatches(const config::SkillConfigEntry& entry, const std::string& name,
                        const std::string& content_path) {
  if (!content_path.empty() && !detail::Blank(entry.content_path)) {
    return CleanPath(entry.content_path) == CleanPath(content_path);
  }
  if (name.empty() || detail::Blank(entry.name)) return false;
  return base::LowerUTF8(detail::Trimmed(entry.name)) == base::LowerUTF8(name);
}

// Changes the first entry that matches and stops, or appends a new one when none does. It works on
// the vector in place, so it has to run inside the settings' Update for the change to be saved, as
// HandleSetSkillEnabled does.
void RecordSkillEnabled(std::vector<config::SkillConfigEntry>& entries, const std::string& raw_name,
                        const std::string& raw_path, bool enabled) {
  const std::string name = detail::Trimmed(raw_name), path = detail::Trimmed(raw_path);
  const std::string word = enabled ? "on" : "off";
  for (auto& e : entries) {
    if (!SkillConfigMatches(e, name, path)) continue;
    // The name is filled in only when missing, while a path from the caller replaces the entry's.
    // An entry found by name alone thus gains a path, and later calls that give a path match it by
    // that path.
    if (e.name.empty()) e.name = name;
    if (!path.empty()) e.content_path = path;
    e.enabled = enabled;
    // Enabling keeps a visibility that is neither empty nor "off", so a finer setting survives
    // being switched on again. With "custom" stored, enabling leaves "custom" and disabling writes
    // "off"; enabling after that gives "on", as the earlier word is gone.
    if (!(enabled && !e.visibility.empty() && e.visibility != "off")) e.visibility = word;
    return;
  }
  entries.push_back({.name = name, .content_path = path, .enabled = enabled, .visibility = word});
}

// Erases each matching entry, where RecordSkillEnabled changes only the first, so no duplicate
// stays behind to apply to a skill created later under the same name.
void ForgetSkill(std::vector<config::SkillConfigEntry>& entries, const std::string& raw_name,
                 const std::string& raw_path) {
  const std::string name = detail::Trimmed(raw_name), path = detail::Trimmed(raw_path);
  std::erase_if(entries, [&](const config::SkillConfigEntry& e) { return SkillConfigMatches(e, name, path); });
}

std::vector<skills::SkillOverride> SkillOverrides(const std::vector<config::SkillConfigEntry>& entries) {
  std::vector<skills::SkillOverride> out;
  for (const auto& e : entries) {
    // An entry with neither name nor path cannot be tied to a skill, so it is left out. One of the
    // two is enough, and the order of the others is kept.
    if (detail::Blank(e.name) && detail::Blank(e.content_path)) continue;
    out.push_back({.name = detail::Trimmed(e.name),
                   .content_path = detail::Trimmed(e.content_path),
                   .enabled = e.enabled,
                   .visibility = detail::Trimmed(e.visibility)});
  }
  return out;
}

namespace {

// Reads the settings afresh on each call, so the result reflects an Update made just before.
// Without a settings store the list is empty.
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

// Shared by the enable and delete requests; a payload that is not an object or a field that cannot
// be read fails the whole decoding. Whether a name or selector was given at all is left to the
// caller.
base::Result<SkillSelector> DecodeSelector(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  SkillSelector s;
  std::string content_path, path;
  // The list is built before the loop starts, so all four reads run even if the first fails; the
  // error returned is that of the first failed field in this order.
  for (auto st : {detail::ReadText(*obj, "name", s.name), detail::ReadText(*obj, "content_path", content_path),
                  detail::ReadText(*obj, "path", path), detail::ReadBool(*obj, "enabled", s.enabled)}) {
    if (!st) return base::Fail(st.error());
  }
  s.selector = detail::FirstNonEmpty({content_path, path});
  return s;
}

}  // namespace

// Runs at the start of each skill request through SkillsOrAnswer, so the manager follows settings
// that were changed by other means since the last request. It does nothing while the controller
// has no skills manager.
void Handler::SyncSkillSettings(agent::Controller& c) {
  if (auto& skills = c.GetExtensions().Skills()) skills->ApplyOverrides(OverridesOf(settings_));
}

// Returns null once the request has been dealt with, so callers must then return without sending
// anything more. The raw pointer belongs to the agent's extensions; `keep` holds the agent alive,
// and the caller must keep it until it is done with the manager.
skills::Manager* Handler::SkillsOrAnswer(const RPCMessage& msg, ResponseWriter& w, std::shared_ptr<Agent>& keep) {
  keep = AgentOrAnswer(msg, w);
  if (!keep) return nullptr;
  auto* c = keep->AgentController();
  if (!c || !c->GetExtensions().Skills()) {
    w.Send(PlainFailure(msg, "skills manager not initialized"));
    return nullptr;
  }
  SyncSkillSettings(*c);
  return c->GetExtensions().Skills().get();
}

void Handler::HandleGetSkills(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}})));
}

void Handler::HandleRescanSkills(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  // Unlike HandleGetSkills, which lists what the manager already holds, this loads the skills
  // again and passes the saved overrides along, so a rescan does not lose the enabled states.
  if (auto st = skills->LoadSkillsWithOverrides(OverridesOf(settings_)); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

void Handler::HandleSetSkillEnabled(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto p = DecodeSelector(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  // Either one is enough to pick a skill. The name is tested for blanks because DecodeSelector
  // hands it over as it was sent.
  if (detail::Blank(p->name) && p->selector.empty()) {
    w.Send(PlainFailure(msg, "skill name or content_path is required"));
    return;
  }
  // The manager goes first: if it rejects the selector, the request ends here and no entry for
  // that skill gets into the settings.
  if (auto st = skills->SetEnabledBySelector(p->name, p->selector, p->enabled); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  if (settings_) {
    // Both references are captured for use inside the update, and RecordSkillEnabled does its own
    // trimming, so the raw name and selector can be passed on.
    auto st = settings_->Update(
        [&](config::Settings& s) { RecordSkillEnabled(s.skills.config, p->name, p->selector, p->enabled); });
    if (!st) {
      w.Send(PlainFailure(msg, st.error().message()));
      return;
    }
  }
  skills->ApplyOverrides(OverridesOf(settings_));
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

void Handler::HandleCreateSkill(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto obj = detail::PayloadObject(msg);
  std::string name, description;
  // The payload is read only if it decoded, and the description only if the name did, so `st`
  // holds the first error of the three steps.
  base::Status st = obj ? detail::ReadText(*obj, "name", name) : base::Status(base::Fail(obj.error()));
  if (st) st = detail::ReadText(*obj, "description", description);
  if (!st) {
    w.Send(PlainFailure(msg, "Invalid payload: " + st.error().message()));
    return;
  }
  auto path = skills->CreateProjectSkill(name, description);
  if (!path) {
    w.Send(PlainFailure(msg, path.error().message()));
    return;
  }
  // The new skill exists only on disk so far; loading again brings it into the manager, and so
  // into the manifests of the reply.
  if (auto loaded = skills->LoadSkillsWithOverrides(OverridesOf(settings_)); !loaded) {
    w.Send(PlainFailure(msg, loaded.error().message()));
    return;
  }
  w.Send(Reply(msg, "response",
               Sorted({{"path", path->string()}, {"skills", Manifests(*skills)}, {"success", true}})));
}

void Handler::HandleDeleteSkill(const RPCMessage& msg, ResponseWriter& w) {
  std::shared_ptr<Agent> agent;
  auto* skills = SkillsOrAnswer(msg, w, agent);
  if (!skills) return;
  auto p = DecodeSelector(msg);
  if (!p) {
    w.Send(PlainFailure(msg, "Invalid payload: " + p.error().message()));
    return;
  }
  // The skill is removed before its settings entry, so a refused deletion leaves the saved state
  // as it was. The reload comes last, when both the skill and its override are gone.
  if (auto st = skills->DeleteProjectSkill(p->name, p->selector); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  if (settings_) {
    auto st = settings_->Update([&](config::Settings& s) { ForgetSkill(s.skills.config, p->name, p->selector); });
    if (!st) {
      w.Send(PlainFailure(msg, st.error().message()));
      return;
    }
  }
  if (auto loaded = skills->LoadSkillsWithOverrides(OverridesOf(settings_)); !loaded) {
    w.Send(PlainFailure(msg, loaded.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"skills", Manifests(*skills)}, {"success", true}})));
}

// ------------------------------------------------------------------ marketplace

namespace {

base::Result<marketplace::InstallRequest> DecodeInstall(const RPCMessage& msg) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  marketplace::InstallRequest r;
  // Optional, so that a payload without parameters can be told from one that has them: only a map
  // that was sent replaces the request's default.
  std::optional<std::map<std::string, std::string>> params;
  for (auto st : {detail::ReadText(*obj, "id", r.id), detail::ReadText(*obj, "type", r.type),
                  detail::ReadText(*obj, "scope", r.scope), detail::ReadText(*obj, "method", r.method),
                  detail::ReadOptTextMap(*obj, "parameters", params)}) {
    if (!st) return base::Fail(st.error());
  }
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
// A service is made for each request from the workspace of that moment, so a changed workspace
// needs no reset here, and nothing in the service object carries over between requests.
marketplace::Service MarketplaceFor(const std::string& workspace) {
  return marketplace::Service::NewService(paths::GetGlobalDir(), workspace);
}
}  // namespace

void Handler::HandleGetCatalog(const RPCMessage& msg, ResponseWriter& w) {
  w.Send(Reply(msg, "response", marketplace::ToJson(MarketplaceFor(Workspace()).GetCatalog(root_))));
}

void Handler::HandleRefreshCatalog(const RPCMessage& msg, ResponseWriter& w) {
  auto got = MarketplaceFor(Workspace()).RefreshCatalog(root_);
  if (!got) {
    w.Send(PlainFailure(msg, got.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", marketplace::ToJson(*got)));
}

// Makes a marketplace change usable without a restart: the MCP hub rereads its settings first,
// then the current agent's skills are loaded again. A missing hub, agent or skills manager is no
// failure, and no agent is made for the purpose.
base::Status Handler::ReloadMarketplaceCapabilities() {
  if (mcp_) mcp_->LoadFromSettings();
  if (auto agent = CurrentAgent(); agent && agent->AgentController()) {
    if (auto& skills = agent->AgentController()->GetExtensions().Skills()) {
      return skills->LoadSkillsWithOverrides(OverridesOf(settings_));
    }
  }
  return base::Ok();
}

// The success reply waits for the reload, so a client that gets it can use the change at once. A
// failure sent from here concerns the reload only; the install or removal before it has already
// taken place.
void Handler::AnswerMarketplaceChange(const RPCMessage& msg, ResponseWriter& w, const base::Json& done) {
  if (auto st = ReloadMarketplaceCapabilities(); !st) {
    w.Send(PlainFailure(msg, st.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", done));
}

void Handler::HandleInstallItem(const RPCMessage& msg, ResponseWriter& w) {
  auto req = DecodeInstall(msg);
  if (!req) {
    w.Send(PlainFailure(msg, "Invalid payload: " + req.error().message()));
    return;
  }
  auto done = MarketplaceFor(Workspace()).Install(root_, *req);
  if (!done) {
    w.Send(PlainFailure(msg, done.error().message()));
    return;
  }
  AnswerMarketplaceChange(msg, w, marketplace::ToJson(*done));
}

void Handler::HandleRemoveItem(const RPCMessage& msg, ResponseWriter& w) {
  auto req = DecodeRemove(msg);
  if (!req) {
    w.Send(PlainFailure(msg, "Invalid payload: " + req.error().message()));
    return;
  }
  auto done = MarketplaceFor(Workspace()).Remove(root_, *req);
  if (!done) {
    w.Send(PlainFailure(msg, done.error().message()));
    return;
  }
  AnswerMarketplaceChange(msg, w, marketplace::ToJson(*done));
}

void Handler::HandleInstalledMetadata(const RPCMessage& msg, ResponseWriter& w) {
  auto got = MarketplaceFor(Workspace()).InstalledMetadata();
  if (!got) {
    w.Send(PlainFailure(msg, got.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", marketplace::ToJson(*got)));
}

// ------------------------------------------------------------------ MCP and workflows

namespace {
// Serves both for a missing hub and for a hub without a registry, so a client cannot tell the two
// apart.
constexpr const char* kNoHub = "MCP Hub not initialized";

Json RegistryPayload(const mcp::Registry& registry) {
  Json servers = Json::array();
  for (const auto& s : registry.GetServers()) servers.push_back(mcp::EncodeRegistryServer(s));
  // Never synced: the zero time of the wire's time form.
  const auto synced = registry.GetLastSynced();
  // A registry that was never synced holds the clock's epoch, which would otherwise be sent as a
  // date in 1970 and look like a real sync.
  std::string when = synced == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z"
                                                                        : base::FormatRFC3339Nano(synced);
  return Sorted({{"lastSynced", std::move(when)}, {"servers", std::move(servers)}});
}
}  // namespace

void Handler::HandleProbeMcp(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = detail::PayloadObject(msg);
  if (!obj) {
    w.Send(PlainFailure(msg, obj.error().message()));
    return;
  }
  if (!mcp_) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  // The server configuration comes straight from the payload object, so a client can try one out
  // before saving it. The call blocks this request until the probe ends or fails.
  auto probed = mcp_->ProbeServer(root_, mcp::DecodeServerConfig(*obj));
  if (!probed) {
    w.Send(PlainFailure(msg, probed.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", mcp::EncodeConnection(*probed)));
}

void Handler::HandleGetRegistry(const RPCMessage& msg, ResponseWriter& w) {
  if (!mcp_ || !mcp_->GetRegistry()) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  w.Send(Reply(msg, "response", RegistryPayload(*mcp_->GetRegistry())));
}

void Handler::HandleRefreshRegistry(const RPCMessage& msg, ResponseWriter& w) {
  if (!mcp_ || !mcp_->GetRegistry()) {
    w.Send(PlainFailure(msg, kNoHub));
    return;
  }
  // The message is captured by copy and the registry by its handle, because the task may run after
  // this call has returned and `msg` is gone. The context and writer are parameters, so the same
  // code serves both the background and the direct path.
  auto answer = [registry = mcp_->GetRegistry(), msg](const base::Context& ctx, ResponseWriter& out) {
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
    background_->Spawn("mcp registry", [answer, held](const base::Context& ctx) { answer(ctx, *held); });
    return;
  }
  answer(root_, w);
}

void Handler::HandleGetWorkflows(const RPCMessage& msg, ResponseWriter& w) {
  Json list = Json::array();
  if (workflows_) {
    // A failed load does not fail the request: the reply carries whatever workflows the store
    // still lists. Without a store the client gets an empty list, not an error.
    base::log::Dropped(workflows_->LoadWorkflows(), "workflows");
    for (const auto& wf : workflows_->GetWorkflows()) list.push_back(workflow::ToJson(wf));
  }
  w.Send(Reply(msg, "workflows_list", Sorted({{"workflows", std::move(list)}})));
}

}  // namespace quorvane::server
