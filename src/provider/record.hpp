// From the user's settings and the provider catalogue to the record a provider is built
// from (ProviderConfig): the one way every run mode, the request handler and the agent
// core find a provider's key, credential mode, API type and address.
//
//   config::ProvidersManager pm = ...;                       // the catalogue, the user's keys
//   ProviderConfig chat = RecordFromSettings(settings.provider, &pm);
//   auto embedding = EmbeddingRecordFromSettings(settings.provider);
//   auto p = NewProvider(chat);
//
// The key of a record: the settings' `api_key` when set; else the non-blank `api_keys`
// entry of the provider; else the manager's user key, else the catalogue's key. A model
// whose credential mode is "none" gets no key at all. Without a manager only the first
// two sources count, and the catalogue adds nothing.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/providers.hpp"
#include "config/settings.hpp"
#include "provider/factory.hpp"

namespace quorvane::provider {

struct ProviderCredentials {
  std::string api_key;
  std::string credential_mode;  // "none", "vorn_account", "provider_key" or empty
  std::string api_type;         // empty unless the catalogue names one
  bool api_type_known = false;  // the catalogue lists the model (its API type may be empty)
  std::string base_url;         // the catalogue provider's address, empty when unknown
  bool model_found = true;      // false when the catalogue has no such model
  bool requires_account = false;
};

// The credentials of a provider and model, the key found as the header says with
// `configured` standing for the settings' `api_key`.
ProviderCredentials ResolveProviderCredentials(const config::ProvidersManager* pm, const std::string& provider,
                                               const std::string& model, const std::string& configured,
                                               const std::map<std::string, std::string>& api_keys = {});

// The record of the settings' provider and model: provider, model and key, the
// catalogue's credential mode, API type and address, and the call settings
// (temperature, top-p, maximum output tokens).
ProviderConfig RecordFromSettings(const config::ProviderSettings& settings, const config::ProvidersManager* pm);

// The record of the settings' embedding provider, or nullopt when they name none: that
// provider, the embedding model and the provider's own `api_keys` entry, or the
// settings' `api_key` when it is the chat provider.
std::optional<ProviderConfig> EmbeddingRecordFromSettings(const config::ProviderSettings& settings);

// Why a catalogue model cannot be switched to.
enum class CatalogRefusal { kNone, kUnknownModel, kNoKey };

// The record for a provider and model of the catalogue, the other fields taken from
// `base`: the key the manager holds (none for a model that needs none), the catalogue's
// address, credential mode and API type (`base`'s API type when the catalogue names
// none). `refusal` says why there is no usable record.
struct CatalogRecord {
  ProviderConfig record;
  CatalogRefusal refusal = CatalogRefusal::kNone;
};
CatalogRecord RecordFromCatalog(const config::ProvidersManager& pm, ProviderConfig base, const std::string& provider,
                                const std::string& model);

// Copies the settings' keys into the manager: a blank key removes the provider's user
// key. `api_key` for `provider` is applied last, so it wins.
void CopyUserKeys(config::ProvidersManager& pm, const std::map<std::string, std::string>& api_keys,
                  const std::string& provider, const std::string& api_key);

}  // namespace quorvane::provider
