// What the provider and model commands share with the account commands: loading the
// settings with the providers manager, and the printers of providers and models.
//
//   auto loaded = LoadProvidersForCLI(ctx, false);
//   for (const auto& p : loaded->manager->GetAvailableProviders())
//     PrintProviderDoctor(out, p, loaded->settings);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"

namespace quorvane::cmd {

struct LoadedProviders {
  std::unique_ptr<config::ProvidersManager> manager;
  config::Settings settings;
};

// The settings, then the providers manager over the providers.yaml found (else the
// built-in catalogue) with the keys of provider.api_keys and, winning over its entry,
// provider.api_key for the current provider. With `refresh` (and unless
// QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC is "1") the free-model catalogue is refreshed
// for at most 5 seconds; a failed refresh is ignored. Fails only when the settings store
// cannot be opened. The refresh also ends with `ctx`.
[[nodiscard]] base::Result<LoadedProviders> LoadProvidersForCLI(const base::Context& ctx, bool refresh);

// Refuses a provider this configuration does not know before it is saved: a saved
// provider that does not exist stops every later start. Its model may be any id, listed
// or not (a new model of the service works before the catalogue names it).
[[nodiscard]] base::Status CheckProviderChoice(const base::Context& ctx, const std::string& provider);

// Five lines: the id (" current" after the current provider), status, key, access and
// the number of models.
void PrintProviderDoctor(std::string& out, const config::AvailableProvider& p, const config::Settings& s);
// The provider with its access mode, then one line per model with the current marker,
// the name and the tags.
void PrintProviderModels(std::string& out, const config::AvailableProvider& p, const config::Settings& s);
// Every model in its picker group (Free, BYOK, Subscription, Limited, Deprecated), at
// most 25 a group.
void PrintModelPicker(std::string& out, const std::vector<config::AvailableProvider>& list,
                      const config::Settings& s);

}  // namespace quorvane::cmd
