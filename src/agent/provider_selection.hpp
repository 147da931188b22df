// Which provider serves the agent, and how the record it is built from is found.
//
// One record describes a provider from the settings to the factory:
// provider::ProviderConfig. Its key, credential mode, API type and base address come
// from the providers manager through ResolveProviderCredentials, the one path that
// start-up, the daemon's lazy creation of the agent, each chat message, the per-mode
// models and the "/model" command all take.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/run_services.hpp"
#include "base/error.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "provider/factory.hpp"
#include "provider/provider.hpp"

namespace quorvane::agent {

struct ProviderCredentials {
  std::string api_key;
  std::string credential_mode;  // "none", "vorn_account", "provider_key" or empty
  std::string api_type;         // empty unless the catalogue names one
  bool api_type_known = false;  // the catalogue lists the model (its API type may be empty)
  std::string base_url;         // the catalogue provider's address, empty when unknown
  bool model_found = true;      // false when the catalogue has no such model
  bool requires_account = false;
};

// The key: `configured` when set; else the `api_keys` entry of the provider; else the
// manager's user key, else the catalogue key. A model whose credential mode is "none"
// gets no key at all. Without a manager only the first two sources count.
ProviderCredentials ResolveProviderCredentials(const config::ProvidersManager* pm, const std::string& provider,
                                               const std::string& model, const std::string& configured,
                                               const std::map<std::string, std::string>& api_keys = {});

// Why a catalogue model cannot be switched to.
enum class CatalogRefusal { kNone, kUnknownModel, kNoKey };

// The record for a provider and model of the catalogue, the other fields taken from
// `base`: the key the manager holds (none for a model that needs none), the catalogue's
// address, credential mode and API type (`base`'s API type when the catalogue names
// none). `refusal` says why there is no usable record.
struct CatalogRecord {
  provider::ProviderConfig record;
  CatalogRefusal refusal = CatalogRefusal::kNone;
};
CatalogRecord RecordFromCatalog(const config::ProvidersManager& pm, provider::ProviderConfig base,
                                const std::string& provider, const std::string& model);

// Copies the settings' keys into the manager: a blank key removes the provider's user
// key. `api_key` for `provider` is applied last, so it wins.
void CopyUserKeys(config::ProvidersManager& pm, const std::map<std::string, std::string>& api_keys,
                  const std::string& provider, const std::string& api_key);

struct Config;

// What a run resolved: the provider that serves it and the record describing it.
struct ResolvedProvider {
  std::shared_ptr<provider::Provider> provider;
  provider::ProviderConfig record;
};

// The controller's main provider and the choice of a run's provider. The record it
// writes on a switch is the caller's Config::Provider, so the caller sees the change;
// the lock guards that record, the main provider and the default model, and is held
// only for their reads and writes, never while a provider is built.
class ProviderSelection : public RunModels {
 public:
  ProviderSelection(std::shared_ptr<Config> config, std::shared_ptr<provider::Provider> main,
                    std::shared_ptr<config::ProvidersManager> providers, config::ServiceAddresses addresses);

  // The main provider and its record, read together.
  ResolvedProvider Main() const;
  // The provider for one run: the mode's model when per-mode models apply and can be
  // built, else the main provider. Never fails; each skip is one log line.
  ResolvedProvider ResolveProviderForRequest(bool plan_mode) const;
  // Replaces the main provider; a provider that cannot be built changes nothing.
  [[nodiscard]] base::Status ReloadProvider(const provider::ProviderConfig& record);
  // Adds a listener called after every successful reload with the new main provider
  // (the semantic index and the auditor follow it).
  void OnReload(std::function<void(const ResolvedProvider&)> listener);
  const std::shared_ptr<config::ProvidersManager>& Providers() const { return providers_; }

  // --- RunModels
  RunModel ForRun(bool plan_mode) override;
  // The model list for an empty argument, else a switch of the main provider to
  // "provider:model"; the answer text either way.
  std::string ModelCommand(const std::string& argument) override;

 private:
  std::shared_ptr<Config> config_;
  std::shared_ptr<config::ProvidersManager> providers_;
  config::ServiceAddresses addresses_;
  mutable std::shared_mutex mu_;  // provider_, config_->Provider
  std::shared_ptr<provider::Provider> provider_;
  std::vector<std::function<void(const ResolvedProvider&)>> on_reload_;
};

}  // namespace quorvane::agent
