#include "cmd/runtime.hpp"

#include <utility>

#include "base/log.hpp"
#include "prompts/prompts.hpp"
#include "safeguard/read_rules.hpp"
#include "tools/workspace_path.hpp"
#include "provider/record.hpp"

namespace quorvane::cmd {

base::Result<Runtime> InitRuntime(const std::string& workspace, RuntimeOptions opts) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  Runtime rt;
  rt.store = std::move(*store);
  rt.settings = std::make_unique<config::Settings>(rt.store->Get());
  const config::Settings& s = *rt.settings;

  rt.providers = opts.make_providers ? opts.make_providers() : config::NewProvidersManager(config::FindConfigFile());
  if (rt.providers) provider::CopyUserKeys(*rt.providers, s.provider.api_keys, s.provider.provider, s.provider.api_key);

  auto& a = rt.agent;
  a.system_prompt = prompts::BuildSystemPrompt(
      workspace, tools::RefusedToReadIn(workspace, safeguard::LoadReadRules(workspace)));
  a.provider = provider::RecordFromSettings(s.provider, rt.providers.get());
  if (s.provider.api_key.empty() && !a.provider.APIKey.empty()) {
    base::log::Printf("Resolved initial API Key for {} from ProvidersManager", s.provider.provider);
  }
  a.embedding = provider::EmbeddingRecordFromSettings(s.provider);
  a.enable_code_index = s.context.enable_code_index;
  a.context = s.context;
  a.auto_approval = &rt.settings->auto_approval;
  a.mode_models = s.mode_models;
  a.terminal = s.terminal;
  a.custom_instructions = s.custom_instructions;

  rt.live = s.live_mode;
  rt.live.enabled = false;
  return rt;
}

}  // namespace quorvane::cmd
