// Which provider serves the agent, and how the record it is built from is found.
//
// One record describes a provider from the settings to the factory:
// provider::ProviderConfig. Its key, credential mode, API type and base address come
// from the providers manager through ResolveProviderCredentials, the one path that
// start-up, the daemon's lazy creation of the agent, each chat message, the per-mode
// models and the "/model" command all take.
#pragma once

#include <map>
#include <string>

#include "config/providers.hpp"
#include "provider/factory.hpp"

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

}  // namespace quorvane::agent
