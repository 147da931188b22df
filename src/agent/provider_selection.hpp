// Which provider serves the agent: the main provider, a run's per-mode model and the
// "/model" command. The records come from the settings and the catalogue through
// provider/record.hpp, the one path every run mode, the handler and this file take.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/run_services.hpp"
#include "base/error.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "provider/factory.hpp"
#include "provider/provider.hpp"
#include "provider/record.hpp"

namespace quorvane::agent {

struct Config;

// What a run resolved: the provider that serves it and the record describing it.
struct ResolvedProvider {
  std::shared_ptr<provider::Provider> provider;
  provider::ProviderConfig record;
};

// The controller's main provider and the choice of a run's provider. The record it
// writes on a switch is the caller's Config::Provider, so the caller sees the change;
// the lock guards that record, the main provider and the default model, and is held
// only for their reads and writes, never while a provider is built.
class ProviderSelection : public RunModels {
 public:
  ProviderSelection(std::shared_ptr<Config> config, std::shared_ptr<provider::Provider> main,
                    std::shared_ptr<config::ProvidersManager> providers, config::ServiceAddresses addresses);

  // The main provider and its record, read together.
  ResolvedProvider Main() const;
  // The provider for one run: the mode's model when per-mode models apply and can be
  // built, else the main provider. Never fails; each skip is one log line.
  ResolvedProvider ResolveProviderForRequest(bool plan_mode) const;
  // Replaces the main provider; a provider that cannot be built changes nothing.
  [[nodiscard]] base::Status ReloadProvider(const provider::ProviderConfig& record);
  // Adds a listener called after every successful reload with the new main provider
  // (the semantic index and the auditor follow it).
  void OnReload(std::function<void(const ResolvedProvider&)> listener);
  const std::shared_ptr<config::ProvidersManager>& Providers() const { return providers_; }

  // --- RunModels
  RunModel ForRun(bool plan_mode) override;
  // The model list for an empty argument, else a switch of the main provider to
  // "provider:model"; the answer text either way.
  std::string ModelCommand(const std::string& argument) override;

 private:
  std::shared_ptr<Config> config_;
  std::shared_ptr<config::ProvidersManager> providers_;
  config::ServiceAddresses addresses_;
  mutable std::shared_mutex mu_;  // provider_, config_->Provider
  std::shared_ptr<provider::Provider> provider_;
  std::vector<std::function<void(const ResolvedProvider&)>> on_reload_;
};

}  // namespace quorvane::agent
