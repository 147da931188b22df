// How the provider key, credential mode and API type of the agent's provider are found.
// Start-up, the lazy creation of the agent and each chat message use this one path.
#pragma once

#include <map>
#include <string>

#include "config/providers.hpp"

namespace quorvane::server {

struct ProviderCredentials {
  std::string api_key;
  std::string credential_mode;  // "none", "vorn_account", "provider_key" or empty
  std::string api_type;         // empty unless the catalogue names one
  std::string base_url;         // the catalogue provider's address, empty when unknown
  bool model_found = true;      // false when the catalogue has no such model
  bool requires_account = false;
};

// The key: `configured` when set; else the `api_keys` entry of the provider; else the
// manager's user key, else the catalogue key. A model whose credential mode is "none"
// gets no key at all. Without a manager only the first two sources count.
ProviderCredentials ResolveCredentials(const config::ProvidersManager* pm, const std::string& provider,
                                       const std::string& model, const std::string& configured,
                                       const std::map<std::string, std::string>& api_keys = {});

// Copies the settings' keys into the manager: a blank key removes the provider's user
// key. `api_key` for `provider` is applied last, so it wins.
void CopyUserKeys(config::ProvidersManager& pm, const std::map<std::string, std::string>& api_keys,
                  const std::string& provider, const std::string& api_key);

}  // namespace quorvane::server
