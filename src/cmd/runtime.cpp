#include "cmd/runtime.hpp"

#include <utility>

#include "agent/provider_selection.hpp"
#include "base/log.hpp"
#include "prompts/prompts.hpp"

namespace quorvane::cmd {

base::Result<Runtime> InitRuntime(const std::string& workspace, RuntimeOptions opts) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  Runtime rt;
  rt.store = std::move(*store);
  rt.settings = std::make_unique<config::Settings>(rt.store->Get());
  const config::Settings& s = *rt.settings;

  rt.providers = opts.make_providers ? opts.make_providers() : config::NewProvidersManager(config::FindConfigFile());
  if (rt.providers) agent::CopyUserKeys(*rt.providers, s.provider.api_keys, s.provider.provider, s.provider.api_key);

  auto& a = rt.agent;
  a.system_prompt = prompts::BuildSystemPrompt(workspace);
  a.provider.Provider = s.provider.provider;
  a.provider.Model = s.provider.model;
  a.provider.Temperature = s.provider.temperature;
  a.provider.TopP = s.provider.top_p;
  a.provider.MaxTokens = s.provider.max_tokens;
  a.enable_code_index = s.context.enable_code_index;
  a.context = s.context;
  a.auto_approval = &rt.settings->auto_approval;
  a.mode_models = s.mode_models;
  a.terminal = s.terminal;
  a.custom_instructions = s.custom_instructions;

  auto creds =
      agent::ResolveProviderCredentials(rt.providers.get(), s.provider.provider, s.provider.model, s.provider.api_key);
  a.provider.CredentialMode = creds.credential_mode;
  a.provider.APIType = creds.api_type;
  a.provider.BaseURL = creds.base_url;
  a.provider.APIKey = creds.api_key;
  if (s.provider.api_key.empty() && !creds.api_key.empty()) {
    base::log::Printf("Resolved initial API Key for {} from ProvidersManager", s.provider.provider);
  }

  if (!s.provider.embedding_provider.empty()) {
    provider::ProviderConfig e;
    e.Provider = s.provider.embedding_provider;
    e.Model = s.provider.embedding_model;
    if (auto it = s.provider.api_keys.find(e.Provider); it != s.provider.api_keys.end()) e.APIKey = it->second;
    if (e.APIKey.empty() && e.Provider == s.provider.provider) e.APIKey = s.provider.api_key;
    a.embedding = std::move(e);
  }

  rt.live = s.live_mode;
  rt.live.enabled = false;
  return rt;
}

}  // namespace quorvane::cmd
