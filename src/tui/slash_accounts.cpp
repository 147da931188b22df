// The provider, model, key and account commands, and their screens.
#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <map>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "tui/model.hpp"
#include "tui/provider_screens.hpp"
#include "tui/slash_support.hpp"
#include "vornauth/vornauth.hpp"

namespace quorvane::tui {

namespace {

using SlashAnswer = std::pair<std::string, kit::Cmd>;
using config::AvailableModel;
using config::AvailableProvider;

// The provider id under which a sign-in's access token is set in the providers manager. Login,
// logout and the account's model list have to use the same one.
constexpr std::string_view kVorn = "vorn";
// Covers the whole device login, from asking for a code to the user's approval in the browser.
constexpr auto kLoginLimit = std::chrono::minutes(20);
constexpr auto kBillingLimit = std::chrono::seconds(8);
// The account screen waits for its answer inside the command handler, not in a task, so this is
// also how long that handler may be held up.
constexpr auto kStatusLimit = std::chrono::seconds(5);
constexpr auto kRefreshLimit = std::chrono::seconds(5);
constexpr size_t kGroupLines = 12;

// The result points into the list, so the caller has to keep that list in a variable for as long
// as it uses the pointer. A missing id gives nullptr.
const AvailableProvider* FindProvider(const std::vector<AvailableProvider>& list, std::string_view id) {
  for (const auto& p : list) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The model /provider set chooses: the first recommended usable one, else the first
// usable one, else the first.
const AvailableModel* PreferredModel(const AvailableProvider& p) {
  // Goes over the models twice, so a recommended model wins even when a plain usable one stands
  // before it. The last resort may be deprecated or limited, and only a provider without models
  // gives nullptr. The pointer is into p.
  for (const auto& m : p.models) {
    if (m.recommended && !m.deprecated && !m.limited) return &m;
  }
  for (const auto& m : p.models) {
    if (!m.deprecated && !m.limited) return &m;
  }
  return p.models.empty() ? nullptr : &p.models.front();
}

// A provider without an entry and one with an empty key look the same to callers: both give an
// empty string.
std::string KeyOf(const config::Settings& s, const std::string& provider) {
  auto it = s.provider.api_keys.find(provider);
  return it == s.provider.api_keys.end() ? std::string() : it->second;
}

// "4:07PM": the hour without a leading zero.
std::string Kitchen(base::SystemClock::time_point t) { return base::FormatKitchen(t); }

// Without a manager the list is empty, so the screens still render, just with no provider in them.
std::vector<AvailableProvider> ProvidersOf(const std::shared_ptr<config::ProvidersManager>& pm) {
  return pm ? pm->GetAvailableProviders() : std::vector<AvailableProvider>{};
}

// What a provider can answer with now: every model with a key (its own, the user's, or
// a sign-in); without one, only the models that need no credential (the hosted free
// model before /login).
std::string_view Readiness(const AvailableProvider& p) {
  // Tested before the keys, so a provider that is unavailable reads that way even with a key set.
  if (!p.available) return "unavailable";
  return p.has_key || p.has_user_key ? "available" : "free models only (no key)";
}

}  // namespace

// ---------------------------------------------------------------- screens

std::string RenderProviderPicker(const std::vector<AvailableProvider>& providers, const config::Settings& settings) {
  std::string out = "**Providers**\n";
  out +=
      "Use `/provider set <provider>`, `/provider models <provider>`, `/provider test <provider>`, or `/apikey set "
      "<provider> <key>`; `/login` signs in to the hosted models.\n\n";
  for (const auto& p : providers) {
    // An empty key source is shown as "none" and an empty access mode as "byok", so each line has
    // the same columns.
    out += fmt::format("{} `{}` - {}, key={}, access={}, models={}\n", p.id == settings.provider.provider ? "*" : " ",
                       p.id, Readiness(p), FirstNonEmpty({p.key_source, "none"}),
                       FirstNonEmpty({p.access_mode, "byok"}), p.models.size());
  }
  return std::string(base::TrimSpace(out));
}

std::string RenderProviderDoctor(const std::vector<AvailableProvider>& providers, const std::string& id) {
  const AvailableProvider* p = FindProvider(providers, id);
  if (p == nullptr) return fmt::format("Provider `{}` not found.", id);
  return fmt::format(
      "**Provider `{}`**\n- Status: `{}`\n- Key source: `{}`\n- Access: `{}`\n- Has BYOK: `{}`\n- Models: `{}`", p->id,
      Readiness(*p), FirstNonEmpty({p->key_source, "none"}),
      FirstNonEmpty({p->access_mode, "byok"}), p->has_user_key ? "true" : "false", p->models.size());
}

// The order of the tests decides where a model with several traits goes: a free model that is
// limited is listed under Limited, and a free model of a subscription provider under Subscription.
// BYOK takes whatever no test caught.
std::string ModelGroup(const AvailableProvider& p, const AvailableModel& m) {
  if (m.deprecated) return "Deprecated";
  if (m.limited) return "Limited";
  if (m.requires_subscription || m.access_mode == "subscription" || p.access_mode == "subscription") {
    return "Subscription";
  }
  if (m.is_free || m.access_mode == "free") return "Free";
  return "BYOK";
}

// First sorts a line for each model into its group, then prints the groups. Within a group the
// lines keep the order of the providers and of their models.
std::string RenderModelPicker(const std::vector<AvailableProvider>& providers, const config::Settings& settings) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& p : providers) {
    for (const auto& m : p.models) {
      std::vector<std::string> details{fmt::format("provider={}", p.id)};
      if (m.context_window > 0) details.push_back(fmt::format("ctx={}", m.context_window));
      if (m.supports_tools) details.emplace_back("tools");
      if (!p.key_source.empty()) details.push_back("key=" + p.key_source);
      if (!p.access_mode.empty()) details.push_back("access=" + p.access_mode);
      if (!p.available) details.emplace_back("unavailable");
      // Both ids have to match, because two providers may offer a model with the same id.
      const bool current = p.id == settings.provider.provider && m.id == settings.provider.model;
      std::string label = m.name.empty() ? m.id : m.id + " - " + m.name;
      groups[ModelGroup(p, m)].push_back(
          fmt::format("{} `{}:{}` {} ({})", current ? "*" : " ", p.id, m.id, label, base::Join(details, ", ")));
    }
  }
  std::string out = "**Model Picker**\n";
  out += "Use `/model <provider>:<model>` to select. Use `/model refresh` to sync OpenRouter free models.\n\n";
  // The map would give its keys in alphabetical order, BYOK first, so the display order is spelled
  // out here. The names have to equal those ModelGroup returns, or the group would not be printed.
  for (const char* group : {"Free", "BYOK", "Subscription", "Limited", "Deprecated"}) {
    auto it = groups.find(group);
    if (it == groups.end() || it->second.empty()) continue;
    out += fmt::format("**{}**\n", group);
    for (size_t i = 0; i < it->second.size() && i < kGroupLines; ++i) out += it->second[i] + "\n";
    // A group of 15 shows 12 lines and "...and 3 more"; a group of exactly 12 gets no such line.
    if (it->second.size() > kGroupLines) out += fmt::format("- ...and {} more\n", it->second.size() - kGroupLines);
    out += "\n";
  }
  return std::string(base::TrimSpace(out));
}

// ---------------------------------------------------------------- the manager and keys

std::shared_ptr<config::ProvidersManager> Model::ProvidersManagerForUI(const config::Store* store) {
  // Prefers the controller's manager, so that keys set through the result reach the one the
  // controller uses. Without it a new manager is made from the config file on each call, and a key
  // set in that one is known only to whoever holds it.
  if (!store) store = SettingsStore.get();
  std::shared_ptr<config::ProvidersManager> pm = Controller ? Controller->Providers() : nullptr;
  if (!pm) pm = config::NewProvidersManager(config::FindConfigFile());
  if (pm && store) {
    // Copies in the keys the store holds and clears none, so a key that was deleted from the store
    // has to be cleared in the manager separately.
    for (const auto& [id, key] : store->Get().provider.api_keys) pm->SetUserKey(id, key);
  }
  return pm;
}

// Writes the store first and touches the manager only when that worked, so a failed save does not
// leave a key in use that was not kept.
base::Status Model::SaveProviderAPIKey(const std::string& provider, const std::string& key) {
  if (!SettingsStore) return base::Fail("settings store unavailable");
  if (auto st = SettingsStore->Update([&](config::Settings& s) {
        s.provider.api_keys[provider] = key;
        // The settings hold the current provider's key a second time in api_key, and the two have
        // to change together.
        if (s.provider.provider == provider) s.provider.api_key = key;
      });
      !st) {
    return st;
  }
  if (auto pm = ProvidersManagerForUI()) pm->SetUserKey(provider, key);
  return base::Ok();
}

// ---------------------------------------------------------------- /model and /provider

SlashAnswer Model::HandleModelCommand(const std::string& name, const std::vector<std::string>& words) {
  // The picker works without a settings store: default settings then decide which model gets the
  // mark.
  if (words.size() < 2) {
    config::Settings s = SettingsStore ? SettingsStore->Get() : config::Settings{};
    return Say(RenderModelPicker(ProvidersOf(ProvidersManagerForUI()), s));
  }
  if (words[1] == "refresh") {
    auto pm = ProvidersManagerForUI();
    auto store = SettingsStore;
    // The text is shown at once and the refresh runs as a task, whose message brings the new
    // picker or the reason it was skipped. The task holds shared pointers to the manager and the
    // store, so it does not reach back into the Model.
    return {"Refreshing OpenRouter free model catalog...",
            kit::Cmd::Task(name, [pm, store, name](const base::Context& ctx) {
              if (!pm) return kit::Msg(SlashCmdResMsg{name, "Provider catalog unavailable."});
              auto [limited, cancel] = base::WithTimeout(ctx, kRefreshLimit);
              auto st = pm->RefreshOpenRouterFreeModels(limited);
              cancel();
              if (!st) return kit::Msg(SlashCmdResMsg{name, fmt::format("Model refresh skipped: {}", st.error().message())});
              config::Settings s = store ? store->Get() : config::Settings{};
              return kit::Msg(SlashCmdResMsg{name, RenderModelPicker(pm->GetAvailableProviders(), s)});
            })};
  }
  // Checked only here, because listing and refreshing can do without a store and saving a choice
  // cannot.
  if (!SettingsStore) return Say("Configuration store unreachable.");
  auto [provider, model] = ParseProviderModel(words[1]);
  // Without a provider in the first word, the next word names it: "/model m1 p1" saves p1:m1, and
  // "/model m1" keeps the current provider.
  if (provider.empty()) {
    model = words[1];
    provider = words.size() > 2 ? words[2] : SettingsStore->Get().provider.provider;
  }
  if (auto st = SettingsStore->Update([&](config::Settings& s) {
        s.provider.provider = provider;
        s.provider.model = model;
        if (std::string key = KeyOf(s, provider); !key.empty()) s.provider.api_key = key;
      });
      !st) {
    return Say(fmt::format("Failed to update settings: {}", st.error().message()));
  }
  // Set after the store accepted the change, so a failed save leaves the name and the controller's
  // model as they were.
  ModelName = model;
  // The agent's next run calls the model chosen; a run in progress keeps its own.
  std::string switched = Controller ? Controller->SwitchModel(provider, model) : "";
  // Reached when there is no controller or when it had nothing to report.
  if (switched.empty()) switched = "Active runs may need restart/reload to use provider changes.";
  return Say(fmt::format("Model saved: `{}:{}`.\n{}", provider, model, switched));
}

// Listing comes first because it needs no store. The other actions read the catalog to test a
// provider, list its models or choose it, and only the choice writes the settings.
SlashAnswer Model::HandleProviderCommand(const std::vector<std::string>& words) {
  const std::string action = words.size() > 1 ? words[1] : "";
  if (action.empty() || action == "list") {
    config::Settings s = SettingsStore ? SettingsStore->Get() : config::Settings{};
    return Say(RenderProviderPicker(ProvidersOf(ProvidersManagerForUI()), s));
  }
  if (!SettingsStore) return Say("Settings store unavailable.");
  if (action == "test" || action == "doctor") {
    if (words.size() < 3) return Say("Usage: `/provider test <provider>`");
    return Say(RenderProviderDoctor(ProvidersOf(ProvidersManagerForUI()), words[2]));
  }
  if (action == "models") {
    if (words.size() < 3) return Say("Usage: `/provider models <provider>`");
    // Kept in a variable because p points into it.
    auto list = ProvidersOf(ProvidersManagerForUI());
    const AvailableProvider* p = FindProvider(list, words[2]);
    if (p == nullptr) return Say(fmt::format("Provider `{}` not found.", words[2]));
    // A list holding just this provider lets the general picker serve here, with the same groups
    // and limits.
    return Say(RenderModelPicker({*p}, SettingsStore->Get()));
  }
  std::string id;
  if (action == "set") {
    if (words.size() < 3) return Say("Usage: `/provider set <provider>`");
    id = words[2];
  } else {
    // Any word that is not an action is taken as a provider id, so a mistyped action ends in the
    // "not found or has no models" answer below.
    id = action;  // "/provider openai" is "/provider set openai"
  }
  auto list = ProvidersOf(ProvidersManagerForUI());
  const AvailableProvider* p = FindProvider(list, id);
  const AvailableModel* m = p ? PreferredModel(*p) : nullptr;
  // Covers both an unknown provider and one with an empty model list, before anything is saved.
  if (m == nullptr) return Say(fmt::format("Provider `{}` not found or has no models.", id));
  const std::string model = m->id;
  if (auto st = SettingsStore->Update([&](config::Settings& s) {
        s.provider.provider = id;
        s.provider.model = model;
        // Takes the new provider's key, or empties the field when it has none, so the previous
        // provider's key does not stay behind for it.
        s.provider.api_key = KeyOf(s, id);
      });
      !st) {
    return Say(fmt::format("Failed to update provider: {}", st.error().message()));
  }
  ModelName = model;
  std::string switched = Controller ? Controller->SwitchModel(id, model) : "";
  // The line break goes in only when the controller had something to say, which avoids an empty
  // last line.
  return Say(fmt::format("Provider saved: `{}`\nDefault model: `{}`{}{}", id, model, switched.empty() ? "" : "\n",
                         switched));
}

// ---------------------------------------------------------------- /apikey

SlashAnswer Model::HandleAPIKeyCommand(const std::vector<std::string>& words) {
  if (!SettingsStore) return Say("Settings store unavailable.");
  const std::string action = words.size() > 1 ? words[1] : "";
  if (action.empty() || action == "status") {
    config::Settings s = SettingsStore->Get();
    std::string out = "**BYOK key status**\n";
    for (const auto& p : ProvidersOf(ProvidersManagerForUI())) {
      // The current provider also counts as configured when only api_key is set. The screen shows
      // whether there is a key, not the key itself.
      const bool configured =
          !KeyOf(s, p.id).empty() || (p.id == s.provider.provider && !s.provider.api_key.empty());
      out += fmt::format("- `{}`: {}\n", p.id, configured ? "configured" : "missing");
    }
    out += "\nUse `/apikey set <provider> <key>` or `/apikey remove <provider>`.";
    return Say(std::string(base::TrimSpace(out)));
  }
  if (action == "set") {
    if (words.size() < 3) return Say("Usage: `/apikey set <provider> [key]`");
    const std::string& provider = words[2];
    if (words.size() > 3) {
      std::string key;
      // The remaining words are joined without spaces, so a key that was split on whitespace
      // becomes whole again: "ab cd" is saved as "abcd".
      for (size_t i = 3; i < words.size(); ++i) key += words[i];
      if (auto st = SaveProviderAPIKey(provider, key); !st) {
        return Say(fmt::format("Failed to save API key: {}", st.error().message()));
      }
      return Say(fmt::format("API key saved for `{}`.", provider));
    }
    // Without a key on the command line, the provider is remembered and the focus moves from the
    // chat input to the secret field. Reset comes first so that nothing from an earlier entry is
    // left in it.
    APIKeyEntry = APIKeyPrompt{provider};
    Secret.Reset();
    Secret.CursorStart();
    Secret.SetPlaceholder("Enter API key for " + provider);
    Secret.Focus();
    Textarea.Blur();
    return Say(fmt::format("Enter API key for `{}`. Input is masked. Press Enter to save or Esc to cancel.", provider));
  }
  if (action == "remove" || action == "delete" || action == "unset") {
    if (words.size() < 3) return Say("Usage: `/apikey remove <provider>`");
    const std::string& provider = words[2];
    // Both places are cleared in one update; with only the map entry gone, the current provider
    // would still have its key in api_key and show as configured.
    if (auto st = SettingsStore->Update([&](config::Settings& s) {
          s.provider.api_keys.erase(provider);
          if (s.provider.provider == provider) s.provider.api_key.clear();
        });
        !st) {
      return Say(fmt::format("Failed to remove API key: {}", st.error().message()));
    }
    // ProvidersManagerForUI only adds the keys the store holds, so the removed one is overwritten
    // here with an empty key.
    if (auto pm = ProvidersManagerForUI()) pm->SetUserKey(provider, "");
    return Say(fmt::format("API key removed for `{}`.", provider));
  }
  return Say("Usage: `/apikey status`, `/apikey set <provider> <key>`, or `/apikey remove <provider>`.");
}

// ---------------------------------------------------------------- the account

kit::Cmd Model::LoginCommand() {
  // Returns a task that does the whole device login: it asks for a code, shows it, waits for the
  // approval and stores the tokens. The task works on copies of the shared pointers, so it does
  // not touch the Model while it waits.
  auto store = SettingsStore;
  auto chan = MsgChan;
  // The manager is found now, on the loop; the task only sets a key in it.
  auto pm = ProvidersManagerForUI();
  return kit::Cmd::Task("/login", [store, chan, pm](const base::Context& ctx) {
    auto report = [](std::string text) { return kit::Msg(SlashCmdResMsg{"/login", std::move(text)}); };
    if (!store) return report("Settings store unavailable.");
    vornauth::Client client = vornauth::NewClient();
    // Quitting the UI ends the program's context, and the login with it.
    auto [limited, cancel] = base::WithTimeout(ctx, kLoginLimit);
    auto login = client.StartDeviceLogin(limited, "quorvane-tui");
    if (!login) {
      cancel();
      return report(fmt::format("Login failed: {}", login.error().message()));
    }
    // A task returns a single message, and that one comes at the end. The address and the code
    // have to be seen before the wait, so they go through the message channel.
    if (chan) {
      (void)chan->Send(SlashCmdResMsg{
          "/login", fmt::format("Open `{}`, continue with Google, and approve code `{}`.\nWaiting for approval until "
                                "{}. Never share this code.",
                                login->VerificationURL, login->UserCode, Kitchen(login->ExpiresAt))});
    }
    // Waits on the same limited context that started the login, so the time already spent counts
    // toward the limit.
    auto tokens = client.WaitForDeviceToken(limited, *login);
    cancel();
    if (!tokens) return report(fmt::format("Login failed: {}", tokens.error().message()));
    // Saved before the manager gets the token. When saving fails, the user is told so and the
    // manager is left as it was.
    if (auto st = vornauth::SaveTokens(store.get(), tokens->AccessToken, tokens->RefreshToken, tokens->ExpiresAt);
        !st) {
      return report(fmt::format("Login succeeded but token save failed: {}", st.error().message()));
    }
    // Gives the token to the manager at once, so that its hosted models do not have to wait for
    // the settings to be read again.
    if (pm) pm->SetUserKey(std::string(kVorn), tokens->AccessToken);
    return report(
        "Signed in to Vorn Account. Hosted Quorvane models are now available through `vorn` when your account has "
        "access.");
  });
}

SlashAnswer Model::HandleLogout() {
  // The stored tokens go first; if that fails, the manager keeps its key and the user stays signed
  // in.
  if (auto st = vornauth::ClearTokens(SettingsStore.get()); !st) {
    return Say(fmt::format("Logout failed: {}", st.error().message()));
  }
  // The controller's manager is taken directly, without copying the stored keys into it again, and
  // the account's key in it is then emptied.
  std::shared_ptr<config::ProvidersManager> pm = Controller ? Controller->Providers() : ProvidersManagerForUI();
  if (pm) pm->SetUserKey(std::string(kVorn), "");
  return Say("Signed out of Vorn Account.");
}

// Serves both "/billing" and the "/account" actions. Billing runs as a task, the model list comes
// from the local catalog, and any other action shows the account status.
SlashAnswer Model::HandleAccountCommand(const std::string& name, const std::vector<std::string>& words) {
  const std::string action = words.size() > 1 ? words[1] : "";
  if (name == "/billing" || action == "billing") {
    auto store = SettingsStore;
    return {"Fetching billing state...", kit::Cmd::Task(name, [store, name](const base::Context& ctx) {
              auto report = [&](std::string text) { return kit::Msg(SlashCmdResMsg{name, std::move(text)}); };
              if (!store) return report("Settings store unavailable.");
              auto [token, source] = vornauth::AccessToken(store->Get());
              // Without a token the task ends here, before any request is made.
              if (token.empty()) return report("Not signed in. Run `/login` first.");
              auto [limited, cancel] = base::WithTimeout(ctx, kBillingLimit);
              auto billing = vornauth::NewClient().Billing(limited, token);
              cancel();
              if (!billing) return report(fmt::format("Billing unavailable: {}", billing.error().message()));
              return report("```json\n" + base::json::Dump(*billing, 2) + "\n```");
            })};
  }
  // Answered before the store check below, since the picker can fall back on default settings.
  if (action == "models") {
    auto list = ProvidersOf(ProvidersManagerForUI());
    const AvailableProvider* p = FindProvider(list, kVorn);
    if (p == nullptr) return Say("Subscription provider `vorn` is not configured.");
    config::Settings s = SettingsStore ? SettingsStore->Get() : config::Settings{};
    return Say(RenderModelPicker({*p}, s));
  }
  if (!SettingsStore) return Say("Settings store unavailable.");
  // Built on the background context because the handler is given none, so the time limit is what
  // ends a slow status call.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStatusLimit);
  vornauth::AccountStatus st = vornauth::Status(limited, SettingsStore.get());
  cancel();
  std::string out = "**Vorn Account**\n";
  out += fmt::format("- Authenticated: `{}`\n", st.Authenticated ? "true" : "false");
  out += fmt::format("- Token source: `{}`\n", FirstNonEmpty({st.TokenSource, "none"}));
  out += fmt::format("- API: `{}`\n", st.APIBaseURL);
  if (!st.User.empty()) {
    auto user = base::json::Parse(st.User.text);
    // The user line is an extra: text that does not parse, or that holds none of the named fields,
    // just leaves it out and the rest of the screen stands.
    if (user) {
      if (std::string who = FirstInterfaceString(*user, {"email", "username", "name", "id"}); !who.empty()) {
        out += fmt::format("- User: `{}`\n", who);
      }
    }
  }
  out += "\nCommands: `/login`, `/logout`, `/account billing`, `/account models`.";
  return Say(out);
}

}  // namespace quorvane::tui
