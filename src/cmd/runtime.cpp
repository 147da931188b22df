/*
 * Turns the stored settings into one agent configuration and builds the services that controllers
 * share. InitRuntime fills a Runtime, Build takes the providers manager out of it, and Deps passes
 * the same services on to a controller. InitRuntime therefore comes first, and Build runs once per
 * Runtime.
 */
#include "cmd/runtime.hpp"

#include <utility>

#include "agent/controller.hpp"
#include "base/log.hpp"
#include "codegraph/codegraph.hpp"
#include "modes/modes.hpp"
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
  // Runs before ApplySettings, so the agent configuration is built from the adjusted switches.
  if (opts.approval_defaults) opts.approval_defaults(rt.settings->auto_approval);
  const config::Settings& s = *rt.settings;

  rt.providers = opts.make_providers ? opts.make_providers() : config::NewProvidersManager(config::FindConfigFile());
  // The keys go in before the provider record is resolved against this manager; a null manager
  // skips the copy.
  if (rt.providers) provider::CopyUserKeys(*rt.providers, s.provider.api_keys, s.provider.provider, s.provider.api_key);

  auto a = std::make_shared<agent::Config>();
  a->Provider = provider::RecordFromSettings(s.provider, rt.providers.get());
  if (s.provider.api_key.empty() && !a->Provider.APIKey.empty()) {
    base::log::Printf("Resolved initial API Key for {} from ProvidersManager", s.provider.provider);
  }
  a->SystemPrompt = prompts::BuildSystemPrompt(
      workspace, tools::RefusedToReadIn(workspace, safeguard::LoadReadRules(workspace)));
  // Set ahead of ApplySettings, or 4096 would overwrite a limit from the settings.
  a->MaxTokens = 4096;
  a->ContextWindow = 128000;
  a->EmbeddingProvider = provider::EmbeddingRecordFromSettings(s.provider);
  a->Tools = s.tools;
  agent::ApplySettings(s, *a);
  rt.agent = std::move(a);

  rt.live = s.live_mode;
  // The saved switch stays readable in rt.settings->live_mode.enabled.
  rt.live.enabled = false;
  return rt;
}

AgentServices AgentServices::Build(const std::string& workspace, Runtime& rt, Options options) {
  AgentServices out;
  // Leaves rt.providers null, so a second Build on this Runtime would get no manager.
  out.providers = std::move(rt.providers);
  out.modes = modes::NewManager(workspace);
  out.codegraph = std::make_shared<codegraph::Service>();
  out.extensions = agent::MakeRunModeServices(workspace, {.load_hooks = options.load_hooks});
  return out;
}

// Moves nothing out of the members, so it can be called again for another host.
agent::ControllerDeps AgentServices::Deps(std::shared_ptr<host::Host> host) const {
  agent::ControllerDeps deps;
  deps.Host = std::move(host);
  deps.Providers = providers;
  deps.Modes = modes;
  deps.Codegraph = codegraph;
  extensions.Into(deps);
  return deps;
}

}  // namespace quorvane::cmd
