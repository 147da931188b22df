/*
 * Builds the provider catalogue from a YAML file or the built-in one, and answers questions about
 * keys, models and availability from it. NewProvidersManager loads .env.local first, parses the
 * file, then resolves "${NAME}" references, so the order of these steps matters. The Read helpers
 * throw on a value of the wrong shape, and ParseProvidersYAML turns that into a failed result. The
 * manager guards the catalogue and the user's keys with mu_ and hands out copies; the sync state
 * has its own lock, sync_mu_, taken after mu_ when both are needed. Fields a model leaves blank
 * are derived from its other fields and its provider.
 */
#include "config/providers.hpp"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
namespace env = platform::env;
using base::Json;
namespace json = base::json;

// Debug lines of the registry go straight to standard error, and only when
// QUORVANE_DEBUG asks for them.
bool DebugOn() {
  std::string v = base::ToLower(env::Get("QUORVANE_DEBUG"));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  // Checked before formatting, so a silent run does not build the text.
  if (!DebugOn()) return;
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Files found through the working folder belong to whatever repository the user is in;
// they are read only when the user opts in.
bool ProjectFilesEnabled() { return env::Get("QUORVANE_ENABLE_PROJECT_ENV_LOCAL") == "1"; }

std::optional<fs::path> ProgramDir() {
  std::string exe = platform::ExecutablePath();
  if (exe.empty()) return std::nullopt;
  return fs::path(exe).parent_path();
}

// Uses the overload that reports through an error code, because the working folder may have been
// deleted or be unreachable; callers then skip the paths built on it.
std::optional<fs::path> WorkingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

struct DisplayEntry {
  const char* id;
  const char* name;
  int rank;
};

// Sorting uses the rank, not the position in this table: zhipu-coding at 51 comes straight after
// zhipu at 50. Ids match exactly, including case.
constexpr DisplayEntry kDisplay[] = {
    {"vorn", "Vorn", 0},
    {"openrouter", "OpenRouter", 10},
    {"anthropic", "Anthropic (Claude)", 20},
    {"openai", "OpenAI", 30},
    {"deepseek", "DeepSeek", 40},
    {"zhipu", "Zhipu AI (GLM)", 50},
    {"zhipu-coding", "Zhipu Coding (GLM)", 51},
    {"gemini", "Google Gemini", 60},
    {"xai", "xAI (Grok)", 70},
    {"minimax", "MiniMax", 80},
    {"mistral", "Mistral AI", 90},
};

const DisplayEntry* FindDisplay(std::string_view id) {
  for (const auto& d : kDisplay) {
    if (id == d.id) return &d;
  }
  return nullptr;
}

// ---- providers.yaml ----

// A value of the wrong shape, with where it stands in the document.
class YamlError : public std::runtime_error {
 public:
  YamlError(const std::string& what, const YAML::Mark& mark) : std::runtime_error(what), mark(mark) {}
  YAML::Mark mark;
};

// "line 3, column 7: <reason>" (counted from 1) when the place is known.
std::string AtPlace(const YAML::Mark& mark, std::string_view reason) {
  if (mark.is_null()) return std::string(reason);
  return fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, reason);
}

// A key written with no value counts as absent, so the caller's default stays. Pass a freshly
// declared node as out: assigning to a yaml-cpp node that is already bound to part of a document
// would change that document.
bool Present(const YAML::Node& map, const char* key, YAML::Node& out) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return false;
  out = v;
  return true;
}

// Takes the scalar's text without conversion, so an unquoted number is accepted as a name. A list
// or mapping throws.
void ReadScalar(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node v;
  if (!Present(map, key, v)) return;
  if (!v.IsScalar()) throw YamlError(fmt::format("cannot read {} as text", key), v.Mark());
  out = v.Scalar();
}

template <typename T>
void ReadAs(const YAML::Node& map, const char* key, T& out) {
  YAML::Node v;
  if (!Present(map, key, v)) return;
  if (!v.IsScalar()) throw YamlError(fmt::format("cannot read {}", key), v.Mark());
  try {
    out = v.as<T>();
  } catch (const YAML::BadConversion&) {
    // Replaces yaml-cpp's general conversion error with one that names the key and the text:
    // "free: maybe" gives cannot read free from "maybe".
    throw YamlError(fmt::format("cannot read {} from \"{}\"", key, v.Scalar()), v.Mark());
  }
}

// Keys that are not read here are ignored without an error, so a misspelled field silently keeps
// its default.
ModelConfig ReadModel(const YAML::Node& n) {
  ModelConfig m;
  // An empty list item becomes a model with default fields instead of failing the whole file.
  if (n.IsNull()) return m;
  if (!n.IsMap()) throw YamlError("a model must be a mapping", n.Mark());
  ReadScalar(n, "id", m.id);
  ReadScalar(n, "name", m.name);
  ReadAs(n, "context_window", m.context_window);
  ReadAs(n, "input_price", m.input_price);
  ReadAs(n, "output_price", m.output_price);
  ReadAs(n, "free", m.free);
  ReadAs(n, "supports_tools", m.supports_tools);
  ReadAs(n, "recommended", m.recommended);
  ReadScalar(n, "access_mode", m.access_mode);
  ReadScalar(n, "key_source", m.key_source);
  ReadScalar(n, "credential_mode", m.credential_mode);
  ReadAs(n, "requires_subscription", m.requires_subscription);
  ReadScalar(n, "billing_sku", m.billing_sku);
  ReadAs(n, "limited", m.limited);
  ReadAs(n, "deprecated", m.deprecated);
  ReadScalar(n, "api_type", m.api_type);
  ReadScalar(n, "source", m.source);
  ReadScalar(n, "launch_state", m.launch_state);
  ReadScalar(n, "owned_by", m.owned_by);
  ReadAs(n, "may_train_on_your_prompts", m.may_train_on_your_prompts);
  return m;
}

ProviderConfig ReadProvider(const YAML::Node& n) {
  ProviderConfig p;
  if (n.IsNull()) return p;
  if (!n.IsMap()) throw YamlError("a provider must be a mapping", n.Mark());
  ReadAs(n, "enabled", p.enabled);
  ReadScalar(n, "key", p.key);
  ReadScalar(n, "base_url", p.base_url);
  ReadScalar(n, "key_source", p.key_source);
  ReadScalar(n, "access_mode", p.access_mode);
  YAML::Node models;
  if (Present(n, "models", models)) {
    if (!models.IsSequence()) throw YamlError("models must be a list", models.Mark());
    // File order is kept and duplicates are not removed; FindModelIn later picks the first model
    // with a given id.
    for (const auto& m : models) p.models.push_back(ReadModel(m));
  }
  ReadAs(n, "attempt_timeout_ms", p.attempt_timeout_ms);
  return p;
}

// "${NAME}" as a whole value is replaced by the variable's value (empty when unset).
void ResolveReference(std::string& value) {
  // Only a value that is a reference from end to end is replaced; "x${NAME}" stays as written. For
  // "${API_KEY}", 10 characters long, the name is the 7 characters from index 2. The result is not
  // resolved a second time.
  if (value.size() < 3 || !base::StartsWith(value, "${") || !base::EndsWith(value, "}")) return;
  std::string name = value.substr(2, value.size() - 3);
  std::string resolved = env::Get(name);
  // Prints the reference and the length of what it resolved to, so the key itself stays out of the
  // debug output.
  Debug("[Providers] Resolving {} -> (len={})", value, resolved.size());
  value = std::move(resolved);
}

// A disabled provider looks the same as an unknown one. The pointer leads into the given config,
// so when that is the manager's catalogue it may be used only while mu_ is held.
const ProviderConfig* FindEnabled(const ProvidersConfig& c, const std::string& id) {
  auto it = c.providers.find(id);
  if (it == c.providers.end() || !it->second.enabled) return nullptr;
  return &it->second;
}

const ModelConfig* FindModelIn(const ProviderConfig& p, const std::string& model_id) {
  for (const auto& m : p.models) {
    if (m.id == model_id) return &m;
  }
  return nullptr;
}

// Access mode, key source, credential mode and launch state are the derived values, not the raw
// fields, so readers of the list need not repeat those rules. The remaining fields are copied as
// configured.
AvailableModel ToAvailable(const ModelConfig& m, const ProviderConfig& p) {
  AvailableModel a;
  a.id = m.id;
  a.name = m.name;
  a.context_window = m.context_window;
  a.input_price = m.input_price;
  a.output_price = m.output_price;
  a.is_free = m.free;
  a.supports_tools = m.supports_tools;
  a.recommended = m.recommended;
  a.access_mode = ModelAccessMode(m, p);
  a.key_source = ModelKeySource(m, p);
  a.credential_mode = DeriveCredentialMode(m, p);
  a.requires_subscription = m.requires_subscription;
  a.billing_sku = m.billing_sku;
  a.limited = m.limited;
  a.deprecated = m.deprecated;
  a.api_type = m.api_type;
  a.source = m.source;
  a.launch_state = ModelLaunchState(m);
  a.owned_by = m.owned_by;
  a.may_train_on_your_prompts = m.may_train_on_your_prompts;
  return a;
}

}  // namespace

// ---- display and derived values ----

int ProviderDisplayRank(std::string_view id) {
  const DisplayEntry* d = FindDisplay(id);
  // An id without an entry gets 1000, which puts it after the listed providers, whose highest rank
  // is 90.
  return d ? d->rank : 1000;
}

std::string ProviderDisplayName(std::string_view id) {
  const DisplayEntry* d = FindDisplay(id);
  return d ? std::string(d->name) : std::string(id);
}

// The first match wins: the model's own setting, then free, then subscription, then "byok". A free
// model under a subscription provider is therefore "free", while a paid one there is
// "subscription".
std::string ModelAccessMode(const ModelConfig& m, const ProviderConfig& p) {
  if (!m.access_mode.empty()) return m.access_mode;
  if (m.free) return "free";
  if (m.requires_subscription || p.access_mode == "subscription") return "subscription";
  return "byok";
}

std::string ModelKeySource(const ModelConfig& m, const ProviderConfig& p) {
  if (!m.key_source.empty()) return m.key_source;
  // Only a subscription implies a source here. The provider's own key_source is not consulted;
  // GetAvailableProviders reports that on the provider entry.
  if (ModelAccessMode(m, p) == "subscription") return "hosted";
  return "";
}

std::string DeriveCredentialMode(const ModelConfig& m, const ProviderConfig& p) {
  if (!m.credential_mode.empty()) return m.credential_mode;
  // Looks beyond the access mode because "free" or an explicit mode can hide a subscription: a
  // free model with requires_subscription still gives "vorn_account". The last condition does the
  // same for a free model of a hosted subscription provider. "none" is never derived; it comes
  // only from the model's own credential_mode.
  if (ModelAccessMode(m, p) == "subscription" || m.requires_subscription || m.key_source == "hosted" ||
      (p.key_source == "hosted" && p.access_mode == "subscription")) {
    return "vorn_account";
  }
  return "provider_key";
}

std::string ModelLaunchState(const ModelConfig& m) {
  // " Live " is read as "live", and a value other than the two known ones, such as "beta", becomes
  // empty instead of reaching the reader.
  std::string s = base::ToLower(base::TrimSpace(m.launch_state));
  return s == "live" || s == "soon" ? s : "";
}

// ---- JSON ----

Json ToJson(const AvailableModel& m) {
  return json::Write(m, [](auto& f, auto& v) {
    f.Always("id", v.id);
    f.Always("name", v.name);
    f.Always("contextWindow", v.context_window);
    f.Always("inputPrice", v.input_price);
    f.Always("outputPrice", v.output_price);
    f.Always("isFree", v.is_free);
    f.Always("supportsTools", v.supports_tools);
    f.IfSet("recommended", v.recommended);
    f.IfSet("accessMode", v.access_mode);
    f.IfSet("keySource", v.key_source);
    f.IfSet("credentialMode", v.credential_mode);
    f.IfSet("requiresSubscription", v.requires_subscription);
    f.IfSet("billingSku", v.billing_sku);
    f.IfSet("limited", v.limited);
    f.IfSet("deprecated", v.deprecated);
    f.IfSet("apiType", v.api_type);
    f.IfSet("source", v.source);
    f.IfSet("launchState", v.launch_state);
    f.IfSet("ownedBy", v.owned_by);
    f.IfSet("mayTrainOnYourPrompts", v.may_train_on_your_prompts);
  });
}

Json ToJson(const CatalogStatus& s) {
  return json::Write(s, [](auto& f, auto& v) {
    f.IfSet("source", v.source);
    f.IfSet("refreshedAt", v.refreshed_at);
    f.IfSet("error", v.error);
  });
}

Json ToJson(const AvailableProvider& p) {
  return json::Write(p, [](auto& f, auto& v) {
    f.Always("id", v.id);
    f.Always("name", v.name);
    f.Always("hasKey", v.has_key);
    f.Always("hasUserKey", v.has_user_key);
    f.Always("keySource", v.key_source);
    f.IfSet("accessMode", v.access_mode);
    f.Always("available", v.available);
    f.OrNull("models", v.models);
    const auto& s = v.catalog_status;
    // Left out when the status is blank. StatusOf fills in source in each case, so entries from
    // GetAvailableProviders carry it.
    if (!s.source.empty() || !s.refreshed_at.empty() || !s.error.empty()) f.Always("catalogStatus", s);
    f.IfSet("promptTrainingModelCount", v.prompt_training_model_count);
    f.IfSet("hiddenPromptTrainingModelCount", v.hidden_prompt_training_model_count);
  });
}

Json ToJson(const std::vector<AvailableProvider>& list) { return json::List(list); }

Json ToJson(const ProviderKeyValidationResult& r) {
  return json::Write(r, [](auto& f, auto& v) {
    f.IfSet("providerId", v.provider_id);
    f.Always("ok", v.ok);
    f.Always("status", v.status);
    f.Always("message", v.message);
    f.Always("checkedAt", v.checked_at);
  });
}

// ---- free functions ----

std::vector<AvailableProvider> FilterPromptTrainingModels(std::vector<AvailableProvider> list, bool hide) {
  if (!hide) return list;
  for (auto& p : list) {
    // Counted per provider: of 5 models with 2 flagged, 3 are kept in their order and hidden is 2.
    // A provider whose models are all removed stays in the list with none.
    int64_t hidden = 0;
    std::vector<AvailableModel> kept;
    kept.reserve(p.models.size());
    for (auto& m : p.models) {
      if (m.may_train_on_your_prompts) {
        ++hidden;
      } else {
        kept.push_back(std::move(m));
      }
    }
    p.models = std::move(kept);
    // Overwrites the earlier number, so filtering the same list a second time would reset it to 0,
    // the flagged models being gone by then.
    p.hidden_prompt_training_model_count = hidden;
    // Fills the total only when nobody has counted yet; a total set by GetAvailableProviders is
    // kept.
    if (p.prompt_training_model_count == 0 && hidden > 0) p.prompt_training_model_count = hidden;
  }
  return list;
}

// The first candidate that exists wins and files are not merged. Without the opt-in the order is
// the program's folders, the user's home, then /etc; with it, the working folder comes before all
// of these.
std::string FindConfigFile() {
  std::vector<fs::path> candidates;
  bool project = ProjectFilesEnabled();
  auto cwd = WorkingDir();
  if (project && cwd) {
    candidates.push_back(*cwd / "config" / "providers.yaml");
    candidates.push_back(*cwd / "core" / "config" / "providers.yaml");
  }
  if (auto exe = ProgramDir()) {
    candidates.push_back(*exe / "config" / "providers.yaml");
    candidates.push_back(*exe / ".." / "config" / "providers.yaml");
    candidates.push_back(*exe / ".." / ".." / "core" / "config" / "providers.yaml");
  }
  if (project) {
    // Relative paths also resolve against the working folder, so they need the same opt-in. They
    // are still tried when WorkingDir gives nothing.
    candidates.emplace_back("config/providers.yaml");
    candidates.emplace_back("core/config/providers.yaml");
  }
  if (auto home = platform::HomeDir()) candidates.push_back(*home / ".quorvane" / "providers.yaml");
  candidates.emplace_back("/etc/quorvane/providers.yaml");
  for (const auto& c : candidates) {
    std::error_code ec;
    auto st = fs::status(c, ec);
    // Only existence is tested, so a file that exists but cannot be opened or parsed is still
    // chosen and hides the later candidates.
    if (!ec && st.type() != fs::file_type::not_found) return c.string();
  }
  return "";
}

std::string LoadEnvLocal() {
  std::vector<fs::path> candidates;
  // Next to the program unless the user turned project files off.
  bool disabled = base::EqualFold(env::Get("QUORVANE_DISABLE_PROJECT_ENV_LOCAL"), "1");
  bool project = ProjectFilesEnabled();
  // Opting in to project files outweighs the disable switch, so with both set the files near the
  // program are searched too.
  if (!disabled || project) {
    if (auto exe = ProgramDir()) {
      candidates.push_back(*exe / ".." / ".." / "core" / "config" / ".env.local");
      candidates.push_back(*exe / "config" / ".env.local");
      candidates.push_back(*exe / ".." / "config" / ".env.local");
    }
  }
  // Through the working folder only when the user opts in: a cloned repository must not
  // set variables for every later command or redirect the user's keys.
  if (project) {
    if (auto cwd = WorkingDir()) {
      candidates.push_back(*cwd / "config" / ".env.local");
      candidates.push_back(*cwd / "core" / "config" / ".env.local");
    }
    candidates.emplace_back("config/.env.local");
    candidates.emplace_back("core/config/.env.local");
    candidates.emplace_back(".env.local");
  }
  if (auto home = platform::HomeDir()) candidates.push_back(*home / ".quorvane" / ".env.local");

  for (const auto& c : candidates) {
    // Only the first readable file is applied; the later ones are not merged into it, even if it
    // sets nothing.
    auto data = platform::ReadFile(c);
    if (!data) continue;
    Debug("[Providers] Found .env.local at: {}", c.string());
    for (const auto& piece : base::Split(*data, "\n")) {
      std::string_view line = base::TrimSpace(piece);
      if (line.empty() || line.front() == '#') continue;
      // Splits at the first "=", so "A=b=c" sets A to "b=c". Quotes are not removed and become
      // part of the value.
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(base::TrimSpace(line.substr(0, eq)));
      std::string value(base::TrimSpace(line.substr(eq + 1)));
      // Environment strings end at a NUL byte, so a name or value containing one would be cut
      // short; such lines are skipped, as are those without a name.
      if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
      env::Set(name, value);
      Debug("[Providers] Set ENV: {}=***", name);
    }
    return c.string();
  }
  Debug("[Providers] No .env.local found in search paths");
  return "";
}

base::Result<ProvidersConfig> ParseProvidersYAML(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    ProvidersConfig c;
    // An empty document is valid and gives the default config, not an error.
    if (!root.IsDefined() || root.IsNull()) return c;
    if (!root.IsMap()) return base::Fail(AtPlace(root.Mark(), "the document must be a mapping"));
    YAML::Node providers;
    if (Present(root, "providers", providers)) {
      if (!providers.IsMap()) return base::Fail(AtPlace(providers.Mark(), "providers must be a mapping"));
      for (const auto& kv : providers) {
        // Assignment replaces the whole entry, so if a name appears twice the later one wins
        // without merging. A name that is not a scalar throws and ends in the YAML handler below.
        c.providers[kv.first.as<std::string>()] = ReadProvider(kv.second);
      }
    }
    ReadScalar(root, "default_provider", c.default_provider);
    ReadScalar(root, "default_model", c.default_model);
    YAML::Node byok;
    if (Present(root, "byok", byok)) {
      if (!byok.IsMap()) return base::Fail(AtPlace(byok.Mark(), "byok must be a mapping"));
      ReadAs(byok, "enabled", c.byok.enabled);
      ReadAs(byok, "show_server_providers", c.byok.show_server_providers);
    }
    return c;
  } catch (const YamlError& e) {
    return base::Fail(AtPlace(e.mark, e.what()));
  } catch (const YAML::Exception& e) {
    // Uses msg because what() of a yaml-cpp exception already includes the place, which AtPlace
    // would then state twice.
    return base::Fail(AtPlace(e.mark, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

std::unique_ptr<ProvidersManager> NewProvidersManager(const std::string& yaml_path, const ServiceAddresses& addresses) {
  // Must run before the references are resolved below, since the variables they name may be set in
  // this file.
  LoadEnvLocal();
  std::optional<ProvidersConfig> catalog;
  std::string load_error;
  if (!yaml_path.empty()) {
    // A file that is there but cannot be used is said once, never dropped in silence.
    auto text = platform::ReadFile(yaml_path);
    base::Result<ProvidersConfig> parsed = text ? ParseProvidersYAML(*text) : base::Fail(text.error());
    if (parsed) {
      catalog = std::move(*parsed);
    } else if (text || !parsed.error().IsNotFound()) {
      // A missing file is normal and stays quiet. One that was read but did not parse, or that
      // failed to open for another reason, is kept as the load error.
      load_error = fmt::format("{}: {}", yaml_path, parsed.error().message());
      base::log::Warnf("failed to read providers.yaml {}; the built-in catalogue is used instead", load_error);
    }
  }
  // Used when there is no path or no usable file. A valid file without providers does not lead
  // here; it gives an empty catalogue.
  if (!catalog) catalog = BuiltinCatalog(addresses);
  for (auto& [id, p] : catalog->providers) {
    ResolveReference(p.key);
    ResolveReference(p.base_url);
  }
  auto pm = std::make_unique<ProvidersManager>(std::move(*catalog), addresses);
  // No lock is needed, as the manager has not been handed to anyone else yet.
  pm->load_error_ = std::move(load_error);
  return pm;
}

// ---- ProvidersManager ----

ProvidersManager::ProvidersManager(ProvidersConfig catalog, ServiceAddresses addresses)
    : addresses_(std::move(addresses)), catalog_(std::move(catalog)) {}

// A blank key removes the entry, so an entry stored by this method holds a real key, kept exactly
// as given without trimming. The counter moves on each call, even when nothing changed, and inside
// the lock, so whoever sees the new number and then takes mu_ finds the new key.
void ProvidersManager::SetUserKey(const std::string& provider_id, const std::string& key) {
  std::unique_lock lk(mu_);
  if (base::TrimSpace(key).empty()) {
    user_keys_.erase(provider_id);
  } else {
    user_keys_[provider_id] = key;
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// The user's own key goes before the configured one. The provider's enabled flag is not looked at,
// and an unknown provider gives an empty string.
std::string ProvidersManager::GetAPIKey(const std::string& provider_id) const {
  std::shared_lock lk(mu_);
  if (auto it = user_keys_.find(provider_id); it != user_keys_.end() && !it->second.empty()) return it->second;
  if (auto it = catalog_.providers.find(provider_id); it != catalog_.providers.end()) return it->second.key;
  return "";
}

std::string ProvidersManager::GetBaseURL(const std::string& provider_id) const {
  std::shared_lock lk(mu_);
  auto it = catalog_.providers.find(provider_id);
  return it == catalog_.providers.end() ? "" : it->second.base_url;
}

std::string ProvidersManager::GetDefaultProvider() const {
  std::shared_lock lk(mu_);
  return catalog_.default_provider.empty() ? "vorn" : catalog_.default_provider;
}

std::string ProvidersManager::GetDefaultModel() const {
  std::shared_lock lk(mu_);
  return catalog_.default_model.empty() ? "qwen/qwen3-coder:free" : catalog_.default_model;
}

// Unlike FindModel, this also returns disabled providers. The copy contains the resolved key.
std::optional<ProviderConfig> ProvidersManager::GetProviderConfig(const std::string& provider_id) const {
  std::shared_lock lk(mu_);
  auto it = catalog_.providers.find(provider_id);
  if (it == catalog_.providers.end()) return std::nullopt;
  return it->second;
}

std::optional<ModelConfig> ProvidersManager::FindModel(const std::string& provider_id,
                                                       const std::string& model_id) const {
  std::shared_lock lk(mu_);
  const ProviderConfig* p = FindEnabled(catalog_, provider_id);
  if (!p) return std::nullopt;
  const ModelConfig* m = FindModelIn(*p, model_id);
  if (!m) return std::nullopt;
  // Copied while the lock is held, because the pointer into the catalogue must not outlive it.
  return *m;
}

ProvidersConfig ProvidersManager::GetCatalog() const {
  std::shared_lock lk(mu_);
  return catalog_;
}

// The flag separates a provider or model that is unknown, or a provider that is disabled, from one
// that was found.
std::pair<std::string, bool> ProvidersManager::ModelCredentialMode(const std::string& provider_id,
                                                                   const std::string& model_id) const {
  std::shared_lock lk(mu_);
  const ProviderConfig* p = FindEnabled(catalog_, provider_id);
  if (!p) return {"", false};
  const ModelConfig* m = FindModelIn(*p, model_id);
  if (!m) return {"", false};
  return {DeriveCredentialMode(*m, *p), true};
}

std::pair<std::string, bool> ProvidersManager::ModelAPIType(const std::string& provider_id,
                                                            const std::string& model_id) const {
  std::shared_lock lk(mu_);
  const ProviderConfig* p = FindEnabled(catalog_, provider_id);
  if (!p) return {"", false};
  const ModelConfig* m = FindModelIn(*p, model_id);
  if (!m) return {"", false};
  // The type may be empty for a model that was found, so callers must test the flag, not the text.
  return {m->api_type, true};
}

bool ProvidersManager::ModelAllowsAnonymousUse(const std::string& provider_id, const std::string& model_id) const {
  auto [mode, found] = ModelCredentialMode(provider_id, model_id);
  // An unknown model gives false here and in ModelRequiresVornAccount, so false from both does not
  // show that the model exists.
  return found && mode == "none";
}

bool ProvidersManager::ModelRequiresVornAccount(const std::string& provider_id, const std::string& model_id) const {
  auto [mode, found] = ModelCredentialMode(provider_id, model_id);
  return found && mode == "vorn_account";
}

// The caller must already hold mu_, since p points into the catalogue; taking it again here would
// lock a shared mutex twice in one thread.
CatalogStatus ProvidersManager::StatusOf(const std::string& id, const ProviderConfig& p) const {
  CatalogStatus s;
  size_t live = 0;
  for (const auto& m : p.models) {
    if (base::EqualFold(m.source, "openrouter-live")) ++live;
  }
  // Zero is tested first so that a provider without models is "curated"; otherwise 0 == 0 would
  // make it "live". With 3 live models out of 5 the result is "mixed".
  s.source = live == 0 ? "curated" : (live == p.models.size() ? "live" : "mixed");
  if (id == "openrouter") {
    std::shared_lock lk(sync_mu_);
    if (last_sync_) s.refreshed_at = base::FormatRFC3339(*last_sync_);
    s.error = catalog_error_;
    // An actual sync error takes precedence over the note that syncing is off.
    if (s.error.empty() && sync_disabled_) s.error = "Live sync disabled";
  }
  return s;
}

std::vector<AvailableProvider> ProvidersManager::GetAvailableProviders() const {
  std::shared_lock lk(mu_);
  std::vector<AvailableProvider> out;
  out.reserve(catalog_.providers.size());
  for (const auto& [id, p] : catalog_.providers) {
    if (!p.enabled) continue;
    AvailableProvider a;
    a.id = id;
    a.name = ProviderDisplayName(id);
    const std::string& configured = p.key;
    auto uk = user_keys_.find(id);
    bool has_user = uk != user_keys_.end();
    bool anonymous =
        std::any_of(p.models.begin(), p.models.end(), [](const ModelConfig& m) { return m.credential_mode == "none"; });
    a.has_key = !configured.empty();
    a.has_user_key = has_user;
    // A stored user key makes the provider available only when byok is enabled, yet has_user_key
    // and key_source report it either way. With only a user key and byok off, the entry says
    // "user" but is not available, unless a model allows use without a key.
    a.available = !configured.empty() || (catalog_.byok.enabled && has_user) || anonymous;
    a.key_source = has_user ? "user" : (!configured.empty() ? "server" : "none");
    // The configured label replaces "user" or "server" only when some key exists; without one the
    // source stays "none".
    if (!p.key_source.empty() && (has_user || !configured.empty())) a.key_source = p.key_source;
    a.access_mode = p.access_mode;
    a.models.reserve(p.models.size());
    for (const auto& m : p.models) {
      a.models.push_back(ToAvailable(m, p));
      if (m.may_train_on_your_prompts) ++a.prompt_training_model_count;
    }
    a.catalog_status = StatusOf(id, p);
    out.push_back(std::move(a));
  }
  // Listed providers come first by rank. Unlisted ones share 1000 and sort by name, which for them
  // is the id. Ids are unique map keys, so the last comparison leaves no ties.
  std::stable_sort(out.begin(), out.end(), [](const AvailableProvider& x, const AvailableProvider& y) {
    int rx = ProviderDisplayRank(x.id), ry = ProviderDisplayRank(y.id);
    if (rx != ry) return rx < ry;
    if (x.name != y.name) return x.name < y.name;
    return x.id < y.id;
  });
  return out;
}

}  // namespace quorvane::config
