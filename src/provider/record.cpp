/*
 * Builds provider records by merging the user's settings with what the catalogue manager knows.
 * ResolveProviderCredentials does the merging for chat settings and for catalogue switches, while
 * embedding records take their key straight from the settings. A catalogue switch looks only at
 * keys the manager holds, so CopyUserKeys has to run first for keys from the settings to count
 * there.
 */
#include "provider/record.hpp"

#include "base/text.hpp"

namespace quorvane::provider {

ProviderCredentials ResolveProviderCredentials(const config::ProvidersManager* pm, const std::string& provider,
                                               const std::string& model, const std::string& configured,
                                               const std::map<std::string, std::string>& api_keys) {
  ProviderCredentials c;
  c.api_key = configured;
  if (c.api_key.empty()) {
    // A blank entry stands for a removed key, never for the key itself.
    auto it = api_keys.find(provider);
    if (it != api_keys.end() && it->second.find_first_not_of(" \t\r\n") != std::string::npos) {
      c.api_key = it->second;
    }
  }
  // Without a manager, model_found keeps its default of true and the mode stays empty, so the
  // "none" branch below cannot be taken.
  if (pm) {
    auto [mode, found] = pm->ModelCredentialMode(provider, model);
    c.model_found = found;
    if (found) c.credential_mode = mode;
    if (auto [api_type, has] = pm->ModelAPIType(provider, model); has) {
      c.api_type = api_type;
      c.api_type_known = true;
    }
    c.base_url = pm->GetBaseURL(provider);
    c.requires_account = pm->ModelRequiresVornAccount(provider, model);
  }
  // This drops even a configured key, and it must come before the manager fallback, which would
  // otherwise fill the key in again. The address and API type found above are kept.
  if (c.credential_mode == "none") {
    c.api_key.clear();
    return c;
  }
  if (c.api_key.empty() && pm) c.api_key = pm->GetAPIKey(provider);
  return c;
}

CatalogRecord RecordFromCatalog(const config::ProvidersManager& pm, ProviderConfig base, const std::string& provider,
                                const std::string& model) {
  // The empty configured key and the defaulted map leave the manager as the only key source.
  auto creds = ResolveProviderCredentials(&pm, provider, model, "");
  CatalogRecord out;
  if (!creds.model_found) {
    out.refusal = CatalogRefusal::kUnknownModel;
    return out;
  }
  // An empty key is a refusal only when the mode calls for one; on either refusal the record stays
  // default-constructed, so callers check `refusal` first.
  if (creds.api_key.empty() && creds.credential_mode != "none") {
    out.refusal = CatalogRefusal::kNoKey;
    return out;
  }
  base.Provider = provider;
  base.Model = model;
  base.APIKey = creds.api_key;
  base.BaseURL = creds.base_url;
  base.CredentialMode = creds.credential_mode;
  if (creds.api_type_known) base.APIType = creds.api_type;
  out.record = std::move(base);
  return out;
}

void CopyUserKeys(config::ProvidersManager& pm, const std::map<std::string, std::string>& api_keys,
                  const std::string& provider, const std::string& api_key) {
  for (const auto& [id, key] : api_keys) pm.SetUserKey(id, key);
  // An empty api_key is skipped because setting it would remove the key the loop may just have
  // stored for this provider.
  if (!provider.empty() && !api_key.empty()) pm.SetUserKey(provider, api_key);
}

ProviderConfig RecordFromSettings(const config::ProviderSettings& s, const config::ProvidersManager* pm) {
  auto creds = ResolveProviderCredentials(pm, s.provider, s.model, s.api_key, s.api_keys);
  return ProviderConfig{.Provider = s.provider,
                        .APIKey = creds.api_key,
                        .Model = s.model,
                        .BaseURL = creds.base_url,
                        .APIType = creds.api_type,
                        .CredentialMode = creds.credential_mode,
                        .Temperature = s.temperature,
                        .TopP = s.top_p,
                        .MaxTokens = s.max_tokens};
}

std::optional<ProviderConfig> EmbeddingRecordFromSettings(const config::ProviderSettings& s) {
  if (s.embedding_provider.empty()) return std::nullopt;
  ProviderConfig e{.Provider = s.embedding_provider, .Model = s.embedding_model};
  if (auto it = s.api_keys.find(e.Provider); it != s.api_keys.end()) e.APIKey = it->second;
  // The chat key is borrowed only for the same provider, so one service's key is not sent to
  // another.
  if (e.APIKey.empty() && e.Provider == s.provider) e.APIKey = s.api_key;
  return e;
}

}  // namespace quorvane::provider
