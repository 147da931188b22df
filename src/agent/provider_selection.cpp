/*
 * Keeps one main provider with its record, picks the provider for a run, and lets a command or
 * caller swap the main one. A run starts from a snapshot of the main pair and the mode settings; a
 * mode's own model is looked up in the catalogue and built for that run, and each refusal falls
 * back to the snapshot. A switch goes through ReloadProvider, which builds first, then replaces
 * the pair under the exclusive lock and tells the listeners. Lookups and builds run outside the
 * lock.
 */
#include "agent/provider_selection.hpp"

#include <fmt/format.h>

#include "agent/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

using provider::CatalogRefusal;
using provider::RecordFromCatalog;

ProviderSelection::ProviderSelection(std::shared_ptr<Config> config, std::shared_ptr<provider::Provider> main,
                                     std::shared_ptr<config::ProvidersManager> providers,
                                     config::ServiceAddresses addresses)
    : config_(std::move(config)),
      providers_(std::move(providers)),
      addresses_(std::move(addresses)),
      provider_(std::move(main)) {}

// The returned copy shares ownership, so a caller can go on using its provider after a reload has
// replaced it here.
ResolvedProvider ProviderSelection::Main() const {
  std::shared_lock lock(mu_);
  return {provider_, config_->Provider};
}

// The listener is not called for the provider already in place; it first hears of the next
// successful reload.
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
  if (base::IsBlank(pair.provider) || base::IsBlank(pair.model)) return main;
  // The mode names the model already in use, so the main provider is shared instead of building a
  // second one.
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
  // This provider belongs to the caller alone: it is not stored, so the next run in this mode
  // builds its own.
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
  // Runs on a copy with the lock released, so a listener may call Main or OnReload without
  // deadlocking; one added meanwhile waits for the next reload.
  for (const auto& l : listeners) l(next);
  return base::Ok();
}

RunModel ProviderSelection::ForRun(bool plan_mode) {
  // Provider and record are read together, so a reload cannot pair one with the other's model.
  ResolvedProvider run = ResolveProviderForRequest(plan_mode);
  // retry_budget is not set here and keeps its default of 60'000 ms.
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
      // Availability wins over the key: a provider with a key that is not available shows 🔑, and
      // one with neither shows 🔹.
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
  // Exactly one colon is accepted: "a:b" gives two parts, while "a" gives one and "a:b:c" three,
  // and both are refused.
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
