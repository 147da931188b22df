#include "agent/provider_selection.hpp"

#include <fmt/format.h>

#include "agent/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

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
  if (c.credential_mode == "none") {
    c.api_key.clear();
    return c;
  }
  if (c.api_key.empty() && pm) c.api_key = pm->GetAPIKey(provider);
  return c;
}

CatalogRecord RecordFromCatalog(const config::ProvidersManager& pm, provider::ProviderConfig base,
                                const std::string& provider, const std::string& model) {
  auto creds = ResolveProviderCredentials(&pm, provider, model, "");
  CatalogRecord out;
  if (!creds.model_found) {
    out.refusal = CatalogRefusal::kUnknownModel;
    return out;
  }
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
  if (!provider.empty() && !api_key.empty()) pm.SetUserKey(provider, api_key);
}

namespace {
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
}  // namespace

ProviderSelection::ProviderSelection(std::shared_ptr<Config> config, std::shared_ptr<provider::Provider> main,
                                     std::shared_ptr<config::ProvidersManager> providers,
                                     config::ServiceAddresses addresses)
    : config_(std::move(config)),
      providers_(std::move(providers)),
      addresses_(std::move(addresses)),
      provider_(std::move(main)) {}

ResolvedProvider ProviderSelection::Main() const {
  std::shared_lock lock(mu_);
  return {provider_, config_->Provider};
}

void ProviderSelection::OnReload(std::function<void(const ResolvedProvider&)> listener) {
  std::unique_lock lock(mu_);
  on_reload_.push_back(std::move(listener));
}

ResolvedProvider ProviderSelection::ResolveProviderForRequest(bool plan_mode) const {
  ResolvedProvider main;
  config::ModeModelSettings modes;
  {
    std::shared_lock lock(mu_);
    main = {provider_, config_->Provider};
    modes = config_->ModeModels;
  }
  if (!modes.enabled) return main;
  const config::ModeModel& pair = plan_mode ? modes.plan : modes.act;
  if (Blank(pair.provider) || Blank(pair.model)) return main;
  if (pair.provider == main.record.Provider && pair.model == main.record.Model) return main;
  if (!providers_) return main;

  auto found = RecordFromCatalog(*providers_, main.record, pair.provider, pair.model);
  if (found.refusal == CatalogRefusal::kUnknownModel) {
    base::log::Printf("Mode model {}:{} skipped: model unavailable", pair.provider, pair.model);
    return main;
  }
  if (found.refusal == CatalogRefusal::kNoKey) {
    base::log::Printf("Mode model {}:{} skipped: API key unavailable", pair.provider, pair.model);
    return main;
  }
  auto built = provider::NewProvider(found.record, addresses_);
  if (!built) {
    base::log::Printf("Mode model {}:{} skipped: {}", pair.provider, pair.model, built.error().message());
    return main;
  }
  return {std::shared_ptr<provider::Provider>(std::move(*built)), std::move(found.record)};
}

base::Status ProviderSelection::ReloadProvider(const provider::ProviderConfig& record) {
  auto built = provider::NewProvider(record, addresses_);
  if (!built) return base::Fail(built.error());
  ResolvedProvider next{std::shared_ptr<provider::Provider>(std::move(*built)), record};
  std::vector<std::function<void(const ResolvedProvider&)>> listeners;
  {
    std::unique_lock lock(mu_);
    provider_ = next.provider;
    config_->Provider = record;
    listeners = on_reload_;
  }
  for (const auto& l : listeners) l(next);
  return base::Ok();
}

RunModel ProviderSelection::ForRun(bool plan_mode) {
  // Provider and record are read together, so a reload cannot pair one with the other's model.
  ResolvedProvider run = ResolveProviderForRequest(plan_mode);
  return RunModel{.provider = std::move(run.provider),
                  .config = std::move(run.record),
                  .max_tokens = config_->MaxTokens,
                  .temperature = config_->Temperature,
                  .top_p = config_->TopP};
}

std::string ProviderSelection::ModelCommand(const std::string& argument) {
  if (!providers_) return "❌ Model switching is not available in this session.";
  const std::string arg(base::TrimSpace(argument));
  if (arg.empty()) {
    const auto current = Main().record;
    std::string out = "### 🤖 Available Models\n\n";
    for (const auto& p : providers_->GetAvailableProviders()) {
      const char* icon = p.available ? "✅" : p.has_key ? "🔑" : "🔹";
      out += fmt::format("{} **{}** ({})\n", icon, p.name, p.id);
      for (const auto& m : p.models) {
        const bool is_current = p.id == current.Provider && m.id == current.Model;
        out += fmt::format("  - `{}:{}`{}\n", p.id, m.id, is_current ? " (current)" : "");
      }
      out += "\n";
    }
    out += "**Usage**: `/model provider:model` (e.g. `/model anthropic:claude-3-5-sonnet`)";
    return out;
  }
  auto parts = base::Split(arg, ":");
  if (parts.size() != 2) return "❌ Invalid format. Use: `/model provider:model`";
  const std::string provider_id(parts[0]);
  const std::string model_id(parts[1]);
  auto found = RecordFromCatalog(*providers_, {}, provider_id, model_id);
  if (found.refusal == CatalogRefusal::kUnknownModel) {
    return fmt::format("❌ Model '{}' is not available for provider '{}'.", model_id, provider_id);
  }
  if (found.refusal == CatalogRefusal::kNoKey) {
    return fmt::format("❌ No access configured for provider '{}'. Sign in to Vorn or add an API key in settings.",
                       provider_id);
  }
  if (auto st = ReloadProvider(found.record); !st) {
    return fmt::format("❌ Failed to initialize provider: {}", st.error().message());
  }
  auto now = Main();
  return fmt::format("✅ Switched to **{}** (`{}`)", now.provider->Name(), now.record.Model);
}

}  // namespace quorvane::agent
