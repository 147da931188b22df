// The provider registry and model catalogue.
//
// ProvidersManager knows which providers exist, which models each offers (windows,
// prices, flags), where each provider's key comes from and how each model is paid for
// and reached. The catalogue is the built-in one or a providers.yaml that replaces it
// whole. Many threads read it while the OpenRouter free-model sync may extend it, so
// every accessor takes the manager's lock and returns a copy; nothing hands out a
// reference into the live tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace quorvane::config {

// One model of the catalogue (the form of providers.yaml).
struct ModelConfig {
  std::string id;
  std::string name;
  int64_t context_window = 0;
  double input_price = 0;   // US dollars per million input tokens
  double output_price = 0;  // US dollars per million output tokens
  bool free = false;
  bool supports_tools = false;
  bool recommended = false;
  std::string access_mode;      // "free", "subscription", "byok"; empty: derived
  std::string key_source;       // "hosted" for models behind the hosted gateway
  std::string credential_mode;  // "none", "vorn_account", "provider_key"; empty: derived
  bool requires_subscription = false;
  std::string billing_sku;
  bool limited = false;
  bool deprecated = false;
  std::string api_type;  // "responses" for the Responses API
  std::string source;    // "openrouter-live" for entries added by the free-model sync
  std::string launch_state;
  std::string owned_by;
  bool may_train_on_your_prompts = false;
  bool operator==(const ModelConfig&) const = default;
};

struct ProviderConfig {
  bool enabled = false;
  std::string key;       // the configured key (references already resolved)
  std::string base_url;  // base address of the API (references already resolved)
  std::string key_source;
  std::string access_mode;
  std::vector<ModelConfig> models;
  int64_t attempt_timeout_ms = 0;
  bool operator==(const ProviderConfig&) const = default;
};

struct BYOKConfig {
  bool enabled = false;
  bool show_server_providers = false;
  bool operator==(const BYOKConfig&) const = default;
};

struct ProvidersConfig {
  std::map<std::string, ProviderConfig> providers;
  std::string default_provider;
  std::string default_model;
  BYOKConfig byok;
  bool operator==(const ProvidersConfig&) const = default;
};

// A model as clients see it: the catalogue fields with the derived access mode, key
// source, credential mode and launch state.
struct AvailableModel {
  std::string id;
  std::string name;
  int64_t context_window = 0;
  double input_price = 0;
  double output_price = 0;
  bool is_free = false;
  bool supports_tools = false;
  bool recommended = false;
  std::string access_mode;
  std::string key_source;
  std::string credential_mode;
  bool requires_subscription = false;
  std::string billing_sku;
  bool limited = false;
  bool deprecated = false;
  std::string api_type;
  std::string source;
  std::string launch_state;
  std::string owned_by;
  bool may_train_on_your_prompts = false;
  bool operator==(const AvailableModel&) const = default;
};

struct CatalogStatus {
  std::string source;        // "curated", "live" or "mixed"
  std::string refreshed_at;  // RFC 3339
  std::string error;
  bool operator==(const CatalogStatus&) const = default;
};

struct AvailableProvider {
  std::string id;
  std::string name;
  bool has_key = false;
  bool has_user_key = false;
  std::string key_source;  // "user", "server", "none" or the provider's own key_source
  std::string access_mode;
  bool available = false;
  std::vector<AvailableModel> models;
  CatalogStatus catalog_status;
  int64_t prompt_training_model_count = 0;
  int64_t hidden_prompt_training_model_count = 0;
  bool operator==(const AvailableProvider&) const = default;
};

struct ProviderKeyValidationResult {
  std::string provider_id;
  bool ok = false;
  std::string status;  // "valid", "no_key", "unsupported", "unauthorized", "network_error"
  std::string message;
  int64_t checked_at = 0;  // Unix ms
};

// Client records in their JSON form (camelCase keys).
base::Json ToJson(const AvailableModel& m);
base::Json ToJson(const AvailableProvider& p);
base::Json ToJson(const std::vector<AvailableProvider>& list);
base::Json ToJson(const ProviderKeyValidationResult& r);

// Host parts of the public service addresses the built-in catalogue and the key check
// use. The defaults are the providers' public APIs; tests and private deployments set
// others. Paths are fixed by the catalogue ("/api/v1", "/v1", ...).
struct ServiceAddresses {
  std::string openrouter = "https://openrouter.ai";
  std::string deepseek = "https://api.deepseek.com";
  std::string zhipu = "https://open.bigmodel.cn";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string minimax = "https://api.minimax.io";
  std::string mistral = "https://api.mistral.ai";
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string xai = "https://api.x.ai";
  // The maker's service host, which serves the hosted model gateway `vorn`.
  std::string vorn = "https://api.zidiro.com";
};

// The account service's built-in API base address (sign-in, metering), used when
// ZIDIRO_API_URL is empty.
inline constexpr std::string_view kVornAPIBaseURL = "https://api.zidiro.com/api/v1";

// The built-in catalogue (11 providers, 74 models), with keys and the gateway address
// read from the environment now.
ProvidersConfig BuiltinCatalog(const ServiceAddresses& addresses = {});

// The display rank of a provider id (1000 for ids the product does not know) and its
// display name (the id itself for unknown ids).
int ProviderDisplayRank(std::string_view id);
std::string ProviderDisplayName(std::string_view id);

// A model's derived values given its provider.
std::string ModelAccessMode(const ModelConfig& m, const ProviderConfig& p);
std::string ModelKeySource(const ModelConfig& m, const ProviderConfig& p);
std::string DeriveCredentialMode(const ModelConfig& m, const ProviderConfig& p);
std::string ModelLaunchState(const ModelConfig& m);

// With `hide` off returns the list unchanged; with it on removes the models that may
// train on prompts and counts them per provider.
std::vector<AvailableProvider> FilterPromptTrainingModels(std::vector<AvailableProvider> list, bool hide);

// The first providers.yaml that exists, or empty text. Candidates in the working
// folder are repository content and are looked at only when the user opts in with
// QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1.
std::string FindConfigFile();

class ProvidersManager {
 public:
  // Use NewProvidersManager.
  ProvidersManager(ProvidersConfig catalog, ServiceAddresses addresses);
  ProvidersManager(const ProvidersManager&) = delete;
  ProvidersManager& operator=(const ProvidersManager&) = delete;

  // A blank key (after trimming) removes the provider's user key; any other key is
  // stored as given.
  void SetUserKey(const std::string& provider_id, const std::string& key);
  // The user key when stored and not empty, else the catalogue key, else empty.
  std::string GetAPIKey(const std::string& provider_id) const;
  std::string GetBaseURL(const std::string& provider_id) const;
  std::string GetDefaultProvider() const;
  std::string GetDefaultModel() const;

  // The enabled providers in display order, each with its models in catalogue order.
  std::vector<AvailableProvider> GetAvailableProviders() const;

  // Copies of catalogue entries (nullopt when the provider is unknown).
  std::optional<ProviderConfig> GetProviderConfig(const std::string& provider_id) const;
  // A model of an enabled provider with exactly that id.
  std::optional<ModelConfig> FindModel(const std::string& provider_id, const std::string& model_id) const;
  ProvidersConfig GetCatalog() const;
  // Goes up whenever the catalogue or a user key changes (the free-model sync,
  // SetUserKey), so readers that keep tables derived from it know when to rebuild.
  uint64_t CatalogGeneration() const { return generation_.load(std::memory_order_acquire); }

  // Found only for an enabled provider that lists a model with exactly that id.
  std::pair<std::string, bool> ModelCredentialMode(const std::string& provider_id, const std::string& model_id) const;
  std::pair<std::string, bool> ModelAPIType(const std::string& provider_id, const std::string& model_id) const;
  bool ModelAllowsAnonymousUse(const std::string& provider_id, const std::string& model_id) const;
  bool ModelRequiresVornAccount(const std::string& provider_id, const std::string& model_id) const;

  // The free-model sync: the first call runs it (concurrent first callers wait for it),
  // every call returns the outcome of the last recorded sync.
  base::Status RefreshOpenRouterFreeModels(const base::Context& ctx);
  // Runs a recorded sync now.
  base::Status ForceRefreshOpenRouterFreeModels(const base::Context& ctx);
  void MarkOpenRouterFreeModelSyncDisabled();

  // Why the providers.yaml that was found could not be used ("<path>: line 3, column 7:
  // <reason>"); empty when it was read, or when there was none.
  const std::string& LoadError() const { return load_error_; }

  // Asks the provider's model-listing endpoint with `key`; every failure is reported in
  // the result.
  ProviderKeyValidationResult ValidateProviderKey(const base::Context& ctx, const std::string& provider_id,
                                                  const std::string& key) const;

 private:
  CatalogStatus StatusOf(const std::string& id, const ProviderConfig& p) const;
  base::Status SyncOpenRouterFreeModels(const base::Context& ctx);
  base::Status RecordedSync(const base::Context& ctx);
  base::Result<std::string> KeyCheckURL(const std::string& id, const ProviderConfig& p, const std::string& key) const;

  const ServiceAddresses addresses_;

  mutable std::shared_mutex mu_;  // catalogue and user keys
  ProvidersConfig catalog_;
  std::map<std::string, std::string> user_keys_;
  std::atomic<uint64_t> generation_{0};  // bumped under the write lock of mu_

  std::mutex once_mu_;  // the run-once marker of the first sync
  bool first_sync_done_ = false;

  mutable std::shared_mutex sync_mu_;  // sync state
  std::optional<base::Error> sync_error_;
  bool sync_disabled_ = false;
  std::optional<base::SystemClock::time_point> last_sync_;
  std::string catalog_error_;
  std::string load_error_;  // set once by NewProvidersManager

  friend std::unique_ptr<ProvidersManager> NewProvidersManager(const std::string& yaml_path,
                                                               const ServiceAddresses& addresses);
};

// Loads .env.local, then the catalogue from `yaml_path` (or the built-in one when the
// path is empty or the file cannot be read or parsed), then resolves ${VAR} references
// in keys and base addresses. Never fails: a file that exists but cannot be read or
// parsed is logged once as a warning (path, line, reason) and kept as LoadError().
std::unique_ptr<ProvidersManager> NewProvidersManager(const std::string& yaml_path,
                                                      const ServiceAddresses& addresses = {});

// Parses a providers.yaml document (exposed for tests and tools). Errors say where:
// "line 3, column 7: <reason>".
base::Result<ProvidersConfig> ParseProvidersYAML(const std::string& text);

// Loads the first readable .env.local into the process environment and returns its
// path (empty when none was found).
std::string LoadEnvLocal();

}  // namespace quorvane::config
