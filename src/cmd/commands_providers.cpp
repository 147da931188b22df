// The provider and model commands: which providers are usable, their models and key
// status, the default provider and model, and the user's own provider keys. They work
// on the settings file and the providers manager of this process; no daemon is asked.
#include "cmd/commands_providers.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cmd/command_kit.hpp"
#include "platform/env.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
using config::AvailableModel;
using config::AvailableProvider;

// Used by LoadProvidersForCLI when its caller asks for a refresh; `models list` takes the shorter
// limit below, since there the refresh is only a step before printing.
constexpr auto kRefreshLimit = std::chrono::seconds(5);
constexpr auto kListRefreshLimit = std::chrono::seconds(2);
constexpr size_t kPickerGroupLimit = 25;

// Only the exact value "1" switches the refresh off; "true" or "yes" leaves it on.
bool SyncDisabled() { return platform::env::Get("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC") == "1"; }

// A failed or slow refresh leaves the catalogue as it was.
void RefreshFreeModels(const base::Context& parent, config::ProvidersManager& m, std::chrono::seconds limit) {
  if (SyncDisabled()) return;
  // The limit hangs on the parent context, so the refresh ends at whichever comes first: the
  // parent's cancellation or the time limit.
  auto [ctx, release] = base::WithTimeout(parent, limit);
  base::log::Dropped(m.RefreshOpenRouterFreeModels(ctx), "OpenRouter model refresh");
  release();
}

// Both ids must match, because two providers may list the same model id. The blank for other
// models keeps the columns aligned.
std::string_view Marker(const AvailableProvider& p, const AvailableModel& m, const config::Settings& s) {
  return p.id == s.provider.provider && m.id == s.provider.model ? "*" : " ";
}

// A provider in subscription mode makes every one of its models a subscription model, even one
// whose own access_mode is empty.
bool Subscription(const AvailableProvider& p, const AvailableModel& m) {
  return m.requires_subscription || m.access_mode == "subscription" || p.access_mode == "subscription";
}

bool Free(const AvailableModel& m) { return m.is_free || m.access_mode == "free"; }

// The tags come in this fixed order and can add up: a free model with tool support gives "free,
// tools". With no tag the result is empty, and the printers then leave the brackets out.
std::string Tags(const AvailableProvider& p, const AvailableModel& m) {
  std::vector<std::string> tags;
  if (Free(m)) tags.emplace_back("free");
  if (Subscription(p, m)) tags.emplace_back("subscription");
  if (m.limited) tags.emplace_back("limited");
  if (m.deprecated) tags.emplace_back("deprecated");
  if (m.supports_tools) tags.emplace_back("tools");
  return base::Join(tags, ", ");
}

// The view may point into `p`, so it must not outlive the provider it was made from.
std::string_view AccessOrByok(const AvailableProvider& p) {
  if (p.access_mode.empty()) return "byok";
  return p.access_mode;
}

// Looks only at the saved api_keys map, and a key of nothing but white space counts as missing.
// Where the manager found a key is a separate matter, which the doctor prints from key_source
// beside this status.
std::string KeyStatus(const config::Settings& s, const std::string& id) {
  auto it = s.provider.api_keys.find(id);
  return it != s.provider.api_keys.end() && !base::TrimSpace(it->second).empty() ? "configured" : "missing";
}

// The id must match exactly, case included. The result is a copy, so callers can keep it after the
// list is gone.
base::Result<AvailableProvider> FindProvider(const LoadedProviders& loaded, const std::string& id) {
  for (auto& p : loaded.manager->GetAvailableProviders()) {
    if (p.id == id) return p;
  }
  return base::Fail(fmt::format("provider {} not found", base::Quote(id)));
}

// Provider and model change in one Update, so no separate save leaves the new provider paired with
// the old model. Nothing is validated here: `providers set` and `models set` look the provider up
// before they call this.
base::Status SetProviderModel(const std::string& provider, const std::string& model) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  return (*store)->Update([&](config::Settings& s) {
    s.provider.provider = provider;
    s.provider.model = model;
  });
}

// An empty key removes it. The key is kept exactly as typed.
base::Status SetProviderKey(const std::string& provider, const std::string& key) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  return (*store)->Update([&](config::Settings& s) {
    // A key can sit in up to three places, and one Update keeps them in step: the api_keys map,
    // api_key for the current provider, and the auth settings for "vorn".
    auto& p = s.provider;
    if (!key.empty()) {
      p.api_keys[provider] = key;
      // LoadProvidersForCLI applies api_key after the map, so an old value left here would hide
      // the key just saved.
      if (provider == p.provider) p.api_key = key;
      if (provider == "vorn") s.auth.vorn_access_token = key;
      return;
    }
    // Erasing an id that has no entry does nothing, so removing a key twice succeeds both times.
    p.api_keys.erase(provider);
    // Without this the next load would hand the removed key to the manager again through api_key.
    if (provider == p.provider) p.api_key.clear();
    // Removal resets all the auth settings, while saving a key above touches only the access
    // token.
    if (provider == "vorn") s.auth = config::AuthSettings{};
  });
}

// The model `providers set` picks: the first recommended one that is neither
// deprecated nor limited, else the first that is neither, else the first.
std::string ChooseModel(const AvailableProvider& p) {
  // Take a (recommended, deprecated), b (limited), c (plain) and d (recommended). This pass picks
  // d; without d the second pass picks c; with only a and b left, the last line falls back to a.
  for (const auto& m : p.models) {
    if (m.recommended && !m.deprecated && !m.limited) return m.id;
  }
  for (const auto& m : p.models) {
    if (!m.deprecated && !m.limited) return m.id;
  }
  // An empty result means the provider has no models; ProviderSet turns it into an error before
  // anything is saved.
  return p.models.empty() ? "" : p.models.front().id;
}

// `models list` loads on its own: the key map only, and a shorter refresh.
base::Status ModelsList(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  auto manager = config::NewProvidersManager(config::FindConfigFile());
  config::Settings s = (*store)->Get();
  for (const auto& [id, key] : s.provider.api_keys) manager->SetUserKey(id, key);
  // Runs after the keys are set and before the providers are read below, so the printed list
  // includes whatever the refresh brought in.
  RefreshFreeModels(in.ctx, *manager, kListRefreshLimit);
  for (const auto& p : manager->GetAvailableProviders()) {
    // The bracket opened here is closed after the optional access part, as in "p1 (available,
    // key=K, access=free)".
    in.out += fmt::format("{} ({}, key={}", p.id, p.available ? "available" : "unavailable", p.key_source);
    if (!p.access_mode.empty()) in.out += fmt::format(", access={}", p.access_mode);
    in.out += ")\n";
    for (const auto& m : p.models) {
      in.out += fmt::format("  {} {}", Marker(p, m, s), m.id);
      if (!m.name.empty()) in.out += fmt::format(" - {}", m.name);
      if (m.is_free) in.out += " [free]";
      // Tests the model's own fields only, unlike Subscription(). A provider-wide subscription
      // shows once, in the access part of the provider's line.
      if (m.requires_subscription || m.access_mode == "subscription") in.out += " [subscription]";
      if (m.limited) in.out += " [limited]";
      if (m.deprecated) in.out += " [deprecated]";
      in.out += "\n";
    }
  }
  return base::Ok();
}

using Action = std::function<base::Status(Invocation&, const LoadedProviders&)>;

// Runs `act` over the loaded settings and providers.
std::function<base::Status(Invocation&)> Loaded(bool refresh, Action act) {
  // Captures by value, because the returned function is kept in a command's specification and runs
  // after this call has ended. The settings and providers are therefore loaded when the command
  // runs, not when the command tree is built. They live only as long as `act` runs, so it must not
  // keep references to them.
  return [refresh, act](Invocation& in) -> base::Status {
    auto loaded = LoadProvidersForCLI(in.ctx, refresh);
    if (!loaded) return base::Fail(loaded.error());
    return act(in, *loaded);
  };
}

// Runs `print` for the provider named by the first word.
std::function<base::Status(Invocation&)> ForNamedProvider(
    std::function<void(std::string&, const AvailableProvider&, const config::Settings&)> print) {
  return Loaded(false, [print](Invocation& in, const LoadedProviders& l) -> base::Status {
    // Reads the first word unchecked: a command built on this needs a check such as
    // ExactlyArgs(1), which both present users have.
    auto p = FindProvider(l, in.args[0]);
    if (!p) return base::Fail(p.error());
    print(in.out, *p, l.settings);
    return base::Ok();
  });
}

}  // namespace

base::Result<LoadedProviders> LoadProvidersForCLI(const base::Context& ctx, bool refresh) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  LoadedProviders out;
  out.settings = (*store)->Get();
  out.manager = config::NewProvidersManager(config::FindConfigFile());
  const auto& p = out.settings.provider;
  for (const auto& [id, key] : p.api_keys) out.manager->SetUserKey(id, key);
  // Has to follow the loop, since the later call for the same id is the one that counts. Without a
  // current provider there is no id to file the key under, so it is skipped.
  if (!p.api_key.empty() && !p.provider.empty()) out.manager->SetUserKey(p.provider, p.api_key);
  if (refresh) RefreshFreeModels(ctx, *out.manager, kRefreshLimit);
  return out;
}

base::Status CheckProviderChoice(const base::Context& ctx, const std::string& provider) {
  // No refresh is needed: only the provider's id is looked up, never its models.
  auto loaded = LoadProvidersForCLI(ctx, false);
  if (!loaded) return base::Fail(loaded.error());
  auto p = FindProvider(*loaded, provider);
  if (!p) return base::Fail(base::Errorf("{}; `quorvane providers list` shows the providers", p.error().message()));
  return base::Ok();
}

void PrintProviderDoctor(std::string& out, const AvailableProvider& p, const config::Settings& s) {
  out += fmt::format("{}{}\n", p.id, p.id == s.provider.provider ? " current" : "");
  out += fmt::format("  status: {}\n", p.available ? "available" : "unavailable");
  // The two parts have different sources: the first word tells whether the settings hold a key,
  // the bracket names the source the manager reports, or "none" when that is blank.
  out += fmt::format("  key: {} ({})\n", KeyStatus(s, p.id),
                     base::TrimSpace(p.key_source).empty() ? "none" : p.key_source);
  out += fmt::format("  access: {}\n", AccessOrByok(p));
  out += fmt::format("  models: {}\n", p.models.size());
}

void PrintProviderModels(std::string& out, const AvailableProvider& p, const config::Settings& s) {
  out += fmt::format("{} ({})\n", p.id, AccessOrByok(p));
  for (const auto& m : p.models) {
    out += fmt::format("  {} {}", Marker(p, m, s), m.id);
    if (!m.name.empty()) out += fmt::format(" - {}", m.name);
    if (auto tags = Tags(p, m); !tags.empty()) out += fmt::format(" [{}]", tags);
    out += "\n";
  }
}

void PrintModelPicker(std::string& out, const std::vector<AvailableProvider>& list, const config::Settings& s) {
  // This is the printing order; the map below would sort the names alphabetically. Each name must
  // equal one of the literals chosen in the loop, or the entries of that group would never be
  // printed.
  static constexpr std::string_view kGroups[] = {"Free", "BYOK", "Subscription", "Limited", "Deprecated"};
  std::map<std::string_view, std::vector<std::string>> groups;
  for (const auto& p : list) {
    for (const auto& m : p.models) {
      std::string entry = fmt::format("{} {}:{}", Marker(p, m, s), p.id, m.id);
      if (!m.name.empty()) entry += " - " + m.name;
      if (auto tags = Tags(p, m); !tags.empty()) entry += " [" + tags + "]";
      // The first match wins, so each model lands in one group, with the restrictions ahead of the
      // price. A model that is both free and limited goes under "Limited", and its tags still say
      // "free, limited".
      std::string_view group = m.deprecated        ? "Deprecated"
                               : m.limited         ? "Limited"
                               : Subscription(p, m) ? "Subscription"
                               : Free(m)           ? "Free"
                                                   : "BYOK";
      groups[group].push_back(std::move(entry));
    }
  }
  out += "Use `quorvane models set <provider> <model>` to select.\n";
  for (auto name : kGroups) {
    // A group no model fell into is created empty by this lookup and skipped by the next line, so
    // its heading is not printed.
    const auto& entries = groups[name];
    if (entries.empty()) continue;
    out += fmt::format("\n{}\n", name);
    for (size_t i = 0; i < entries.size() && i < kPickerGroupLimit; ++i) out += "  " + entries[i] + "\n";
    // With 30 entries, 25 are printed and this line says "...and 5 more"; with exactly 25 it stays
    // out.
    if (entries.size() > kPickerGroupLimit) out += fmt::format("  ...and {} more\n", entries.size() - kPickerGroupLimit);
  }
}

namespace {

base::Status KeysStatus(Invocation& in, const LoadedProviders& l) {
  auto list = l.manager->GetAvailableProviders();
  if (in.opts.json_out) {
    // Feeds the JSON object in id order and holds one entry per id; the text form below keeps the
    // manager's order.
    std::map<std::string, std::string> sorted;
    for (const auto& p : list) sorted[p.id] = KeyStatus(l.settings, p.id);
    Json j = Json::object();
    for (const auto& [id, status] : sorted) j[id] = status;
    in.out += WriteJSON(j);
  } else {
    for (const auto& p : list) in.out += fmt::format("{}: {}\n", p.id, KeyStatus(l.settings, p.id));
  }
  return base::Ok();
}

base::Status ProvidersList(Invocation& in, const LoadedProviders& l) {
  auto list = l.manager->GetAvailableProviders();
  if (in.opts.json_out) {
    // The JSON form is the manager's list alone. The current marker and the saved-key status come
    // from the settings and appear only in the text form.
    in.out += WriteJSON(config::ToJson(list));
  } else {
    for (const auto& p : list) PrintProviderDoctor(in.out, p, l.settings);
  }
  return base::Ok();
}

base::Status ProviderSet(Invocation& in, const LoadedProviders& l) {
  auto p = FindProvider(l, in.args[0]);
  if (!p) return base::Fail(p.error());
  std::string model = ChooseModel(*p);
  // Stops before the save, so the previous default provider and model stay in place.
  if (model.empty()) return base::Fail(fmt::format("provider {} has no models", base::Quote(p->id)));
  // The confirmation is written only after the save has succeeded, so the output never names a
  // choice that was not stored.
  if (auto st = SetProviderModel(p->id, model); !st) return st;
  in.out += fmt::format("provider: {}\nmodel: {}\n", p->id, model);
  return base::Ok();
}

base::Status ProviderDoctor(Invocation& in, const LoadedProviders& l) {
  // The word is optional here: with none, every provider is reported, and an unknown id fails
  // without printing anything.
  if (!in.args.empty()) {
    auto p = FindProvider(l, in.args[0]);
    if (!p) return base::Fail(p.error());
    PrintProviderDoctor(in.out, *p, l.settings);
    return base::Ok();
  }
  for (const auto& p : l.manager->GetAvailableProviders()) PrintProviderDoctor(in.out, p, l.settings);
  return base::Ok();
}

base::Status ModelsCurrent(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  // If Get() returns the settings by value, this reference keeps the whole temporary alive until
  // the function ends. No providers manager is built, as the saved names are printed without being
  // looked up.
  const auto& p = (*store)->Get().provider;
  if (in.opts.json_out) {
    Json j = Json::object();
    j["model"] = p.model;
    j["provider"] = p.provider;
    in.out += WriteJSON(j);
  } else {
    in.out += fmt::format("provider: {}\nmodel: {}\n", p.provider, p.model);
  }
  return base::Ok();
}

// Serves both `models pick` and `models refresh`; the two differ only in the refresh flag given to
// Loaded.
base::Status ModelsPick(Invocation& in, const LoadedProviders& l) {
  PrintModelPicker(in.out, l.manager->GetAvailableProviders(), l.settings);
  return base::Ok();
}

// `set` and `remove` go straight to the settings store without loading providers, so the id is not
// looked up in the catalogue. Their argument checks guarantee the words that the functions index.
CommandSpec KeyCommand() {
  CommandSpec key{.name = "key", .description = "Manage BYOK provider keys"};
  key.subcommands = {
      {.name = "status",
       .description = "Show configured BYOK keys",
       .run = Loaded(false, KeysStatus),
       .ends_at_once = true},
      {.name = "set",
       .description = "Save a BYOK key for a provider",
       .check = ExactlyArgs(2),
       .run = [](Invocation& in) { return SetProviderKey(in.args[0], in.args[1]); },
       .ends_at_once = true},
      {.name = "remove",
       .description = "Remove a BYOK key for a provider",
       .check = ExactlyArgs(1),
       .run = [](Invocation& in) { return SetProviderKey(in.args[0], ""); },
       .ends_at_once = true},
  };
  return key;
}

// The key commands hang below this one, as in `providers key set`. All its loads pass false for
// the refresh, so these commands work from the catalogue at hand.
CommandSpec ProvidersCommand() {
  CommandSpec providers{.name = "providers", .description = "Inspect and configure providers"};
  providers.subcommands = {
      {.name = "list",
       .description = "List providers, availability, and key sources",
       .run = Loaded(false, ProvidersList),
       .ends_at_once = true},
      {.name = "set",
       .description = "Set default provider and a recommended model",
       .check = ExactlyArgs(1),
       .run = Loaded(false, ProviderSet),
       .ends_at_once = true},
      {.name = "doctor",
       .description = "Show provider readiness",
       .check = AtMostArgs(1),
       .run = Loaded(false, ProviderDoctor),
       .ends_at_once = true},
      {.name = "test",
       .description = "Check configured key and catalog availability for a provider",
       .check = ExactlyArgs(1),
       .run = ForNamedProvider(PrintProviderDoctor),
       .ends_at_once = true},
      {.name = "models",
       .description = "List models for one provider",
       .check = ExactlyArgs(1),
       .run = ForNamedProvider(PrintProviderModels),
       .ends_at_once = true},
      KeyCommand(),
  };
  return providers;
}

// `list` and `refresh` leave ends_at_once unset because they may wait for the OpenRouter refresh.
// Commands that do set it finish without that wait. `set` checks the provider before saving, but
// stores the model id as given.
CommandSpec ModelsCommand() {
  CommandSpec models{.name = "models", .description = "Inspect and select models"};
  models.subcommands = {
      {.name = "list", .description = "List configured providers and models", .run = ModelsList},
      {.name = "set",
       .description = "Set the default provider and model",
       .check = ExactlyArgs(2),
       .run = [](Invocation& in) -> base::Status {
         if (auto st = CheckProviderChoice(in.ctx, in.args[0]); !st) return st;
         return SetProviderModel(in.args[0], in.args[1]);
       },
       .ends_at_once = true},
      {.name = "current",
       .description = "Show the active default provider and model",
       .run = ModelsCurrent,
       .ends_at_once = true},
      {.name = "pick",
       .description = "Print grouped model picker options",
       .run = Loaded(false, ModelsPick),
       .ends_at_once = true},
      {.name = "refresh",
       .description = "Refresh OpenRouter free model catalog, then list models",
       .run = Loaded(true, ModelsPick)},
  };
  return models;
}

}  // namespace

// Building the tree reads no settings; that happens once a command's run function is called.
std::vector<CommandSpec> NewProviderCommands() { return {ProvidersCommand(), ModelsCommand()}; }

}  // namespace quorvane::cmd
