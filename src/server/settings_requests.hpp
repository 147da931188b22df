// The settings and provider requests: get_settings, save_settings, get_models,
// validate_provider_key, set_vorn_access_token, and health_check with the provider's
// health as the agent's events report it.
//
// The family owns the provider record the agent is made with and rebuilt from, the
// providers manager and the agent configuration save_settings writes. Every run asks it
// first for a settled provider and the agent (AgentForRun): the settings file read
// again when it changed on disk, the credentials settled, the agent made, its model
// client rebuilt when the record changed since.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;
class LiveRequests;
namespace detail {
struct SavePayload;
struct SaveOutcome;
}  // namespace detail

class SettingsRequests {
 public:
  // `providers` may be null (one is made on demand); it, `basis` and `busy` must outlive
  // the family.
  SettingsRequests(const RequestBasis& basis, const BusySessions& busy, provider::ProviderConfig provider,
                   config::ProvidersManager* providers);
  ~SettingsRequests();
  void Register(RouteTable& routes);

  // Set before the first request.
  void SetLiveRequests(LiveRequests* live) { live_ = live; }
  void SetAgentConfig(std::shared_ptr<agent::Config> config);
  // Notes the settings file as it stands (the basis holds the store).
  void SettingsStoreSet();

  // The agent's provider record as it stands.
  provider::ProviderConfig Provider() const;
  // Takes provider, model and key from the settings store, when there is one.
  void RefreshProviderFromSettings();
  // The agent was made with `provider`.
  void AgentMade(const provider::ProviderConfig& provider);
  // The agent, ready for a run: the settings file read again when it changed, the
  // credentials settled, the agent made when missing and its model client rebuilt when
  // the provider record changed. The error's text is the answer.
  [[nodiscard]] base::Result<std::shared_ptr<Agent>> AgentForRun();

  // Whether the semantic and the workspace index are on in the agent configuration.
  struct IndexFlags {
    bool semantic = false;
    bool workspace = false;
  };
  IndexFlags Indexes() const;

  // Provider health from one agent event (type and payload).
  void RecordProviderEvent(const std::string& type, const base::Json& payload);

 private:
  void HandleGetSettings(const RPCMessage& msg, ResponseWriter& w);
  void HandleSaveSettings(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetModels(const RPCMessage& msg, ResponseWriter& w);
  void HandleValidateKey(const RPCMessage& msg, ResponseWriter& w);
  void HandleVornToken(const RPCMessage& msg, ResponseWriter& w);
  void HandleHealth(const RPCMessage& msg, ResponseWriter& w);
  config::ProvidersManager& EnsureProviders();

  // save_settings, step by step.
  void MergeSaved(const detail::SavePayload& p, config::Settings& s, detail::SaveOutcome& out);
  void MergeProvider(config::Settings& s, detail::SaveOutcome& out);
  void ApplySavedToAgent(const detail::SavePayload& p, const agent::Ports& ports);
  // Hot-swaps the agent's provider or makes the agent; false after answering a failure.
  bool ReloadAfterSave(const RPCMessage& msg, ResponseWriter& w, const std::shared_ptr<Agent>& agent,
                       bool provider_changed);
  // Notes the settings file as it stands now (our own write is no outside change).
  void NoteOwnWrite();

  // Reads the settings file again when it changed on disk since it was last read, and
  // then refreshes the provider fields.
  void ReloadChangedSettings();
  // Rebuilds the agent's model client when the provider fields differ from those it was
  // made or last reloaded with; the failure text otherwise.
  std::optional<std::string> SyncAgentProvider(Agent& agent);
  // Hot-swaps the agent's model client to the record as it stands.
  [[nodiscard]] base::Status ReloadAgentProvider(Agent& agent);
  // Settles credential mode, API type and key before a run; the failure text otherwise.
  std::optional<std::string> CheckCredentials();

  const RequestBasis& basis_;
  const BusySessions& busy_;
  LiveRequests* live_ = nullptr;
  // Guards provider_, the agent configuration's fields and the user keys the requests
  // write. Never held across a call into the agent.
  mutable std::mutex config_mu_;
  provider::ProviderConfig provider_;
  std::shared_ptr<agent::Config> config_;
  config::ProvidersManager* providers_ = nullptr;
  std::mutex providers_mu_;  // the manager made on demand when none was given
  std::unique_ptr<config::ProvidersManager> own_providers_;
  // The settings file as last read (modification time, size), and the provider fields
  // the agent's model client was made with.
  std::mutex settings_mu_;
  std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> settings_seen_;
  std::optional<provider::ProviderConfig> agent_provider_;

  // Provider health.
  mutable std::shared_mutex health_mu_;
  std::chrono::steady_clock::time_point started_at_;
  int64_t last_request_at_ = 0;
  int64_t last_success_at_ = 0;
  std::string last_error_;
  std::string last_category_;
  int64_t last_latency_ms_ = 0;
};

}  // namespace quorvane::server
