// The "/model" command: lists the models of the providers manager or switches the main
// provider to one of them.
#include <fmt/format.h>

#include "agent/controller.hpp"
#include "agent/provider_selection.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

// The text returned is the whole reply, refusals included. A blank argument gives the list.
// Anything else must pass the form check and the catalog lookup before ReloadProvider is called,
// so a refused request changes nothing.
std::string Controller::ModelCommand(const std::string& argument) {
  if (!providers_manager_) return "❌ Model switching is not available in this session.";
  const std::string arg(base::TrimSpace(argument));
  if (arg.empty()) {
    const auto current = MainProvider().Config;
    std::string out = "### 🤖 Available Models\n\n";
    for (const auto& p : providers_manager_->GetAvailableProviders()) {
      // Availability wins over a stored key: a provider with both shows the tick, and the key
      // appears only when one is set but the provider is not available.
      const char* icon = p.available ? "✅" : p.has_key ? "🔑" : "🔹";
      out += fmt::format("{} **{}** ({})\n", icon, p.name, p.id);
      for (const auto& m : p.models) {
        // Both ids must match, since two providers may list the same model id.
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
  auto found = RecordFromCatalog(*providers_manager_, {}, provider_id, model_id);
  if (found.refusal == CatalogRefusal::kUnknownModel) {
    return fmt::format("❌ Model '{}' is not available for provider '{}'.", model_id, provider_id);
  }
  if (found.refusal == CatalogRefusal::kNoKey) {
    return fmt::format("❌ No access configured for provider '{}'. Sign in to Vorn or add an API key in settings.",
                       provider_id);
  }
  const provider::ProviderConfig& rec = found.record;
  if (auto st = ReloadProvider(rec); !st)
    return fmt::format("❌ Failed to initialize provider: {}", st.error().message());
  // Read again after the reload, so the reply names the provider and model now in force rather
  // than the text typed.
  auto now = MainProvider();
  return fmt::format("✅ Switched to **{}** (`{}`)", now.Provider->Name(), now.Config.Model);
}

}  // namespace quorvane::agent
