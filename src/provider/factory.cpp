// The provider factory.
#include "provider/factory.hpp"

#include "provider/anthropic.hpp"
#include "provider/gemini.hpp"
#include "provider/openai.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"

namespace quorvane::provider {

namespace json = base::json;
using base::Json;

namespace {

// "https://api.openai.com/v1" -> "api.openai.com".
std::string HostOf(std::string_view url) {
  url = base::TrimSpace(url);
  // The scheme has to go first: its own slashes would otherwise be where the next step cuts. An
  // address without "://" is taken to begin with the host.
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (size_t end = url.find_first_of("/?#"); end != std::string_view::npos) url = url.substr(0, end);
  return base::ToLower(url);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// One table serves both ToJson and ProviderConfigFromJson, so a key is spelled in a single place
// and the two directions cannot drift apart. Provider, key and model are written even when empty;
// the other fields appear only when set.
constexpr auto kProviderConfigFields = [](auto& f, auto& v) {
  f.Always("provider", v.Provider);
  f.Always("api_key", v.APIKey);
  f.Always("model", v.Model);
  f.IfSet("base_url", v.BaseURL);
  f.IfSet("api_type", v.APIType);
  f.IfSet("credential_mode", v.CredentialMode);
  f.IfSet("organization", v.Organization);
  f.IfSet("project", v.Project);
  f.IfSet("temperature", v.Temperature);
  f.IfSet("top_p", v.TopP);
  f.IfSet("max_tokens", v.MaxTokens);
  f.IfSet("attempt_timeout_ms", v.AttemptTimeoutMs);
};

Json ToJson(const ProviderConfig& v) { return json::Write(v, kProviderConfigFields); }

ProviderConfig ProviderConfigFromJson(const Json& j) {
  return json::ReadTolerant<ProviderConfig>(j, kProviderConfigFields);
}

bool ShouldUseOpenAIResponsesAPI(std::string_view model, std::string_view base_url, std::string_view openai_base) {
  // A blank address means the default one, so the host test below is skipped and the model alone
  // decides.
  std::string_view base = base::TrimSpace(base_url);
  if (!base.empty() && !base::Contains(base::ToLower(base), HostOf(openai_base))) return false;
  std::string m = base::ToLower(base::TrimSpace(model));
  // Prefix match: "gpt-5.4-mini" qualifies, while "openai/gpt-5.4" does not.
  return base::StartsWith(m, "gpt-5.4") || base::StartsWith(m, "gpt-5.5") || base::StartsWith(m, "gpt-5.6");
}

base::Result<std::unique_ptr<Provider>> NewProvider(const ProviderConfig& cfg, const config::ServiceAddresses& a) {
  // The lower-cased id is used for the comparisons only; the error at the end quotes cfg.Provider
  // as it was given.
  const std::string id = base::ToLower(cfg.Provider);
  // Consulted only for "openai", "xai" and "vorn"; the other ids pick their client without looking
  // at APIType.
  const bool responses = base::EqualFold(cfg.APIType, "responses");
  // The configured address, else the provider's default.
  auto address = [&](std::string fallback) { return cfg.BaseURL.empty() ? std::move(fallback) : cfg.BaseURL; };
  // Organization and project are passed as empty strings here, as they apply to "openai" alone,
  // which builds its clients directly.
  auto chat = [&](std::string key, std::string url) -> std::unique_ptr<Provider> {
    return NewOpenAIProvider(std::move(key), cfg.Model, std::move(url), "", "", cfg.AttemptTimeoutMs);
  };
  auto responses_client = [&](std::string key, std::string url) -> std::unique_ptr<Provider> {
    return NewOpenAIResponsesProvider(std::move(key), cfg.Model, std::move(url), "", "", cfg.AttemptTimeoutMs);
  };

  if (id == "openai") {
    std::string url = address(a.openai + "/v1");
    // Either an explicit "responses" or the model and host rule selects the Responses client; any
    // other APIType value does not switch that rule off.
    if (responses || ShouldUseOpenAIResponsesAPI(cfg.Model, cfg.BaseURL, a.openai)) {
      return std::unique_ptr<Provider>(NewOpenAIResponsesProvider(cfg.APIKey, cfg.Model, std::move(url),
                                                                  cfg.Organization, cfg.Project, cfg.AttemptTimeoutMs));
    }
    return std::unique_ptr<Provider>(
        NewOpenAIProvider(cfg.APIKey, cfg.Model, std::move(url), cfg.Organization, cfg.Project, cfg.AttemptTimeoutMs));
  }
  if (id == "xai") {
    std::string url = address(a.xai + "/v1");
    return responses ? responses_client(cfg.APIKey, std::move(url)) : chat(cfg.APIKey, std::move(url));
  }
  if (id == "vorn") {
    std::string key = cfg.APIKey;
    // A configured key wins over the environment. Credential mode "none" keeps an empty key empty,
    // so the token from the environment is not sent.
    if (key.empty() && cfg.CredentialMode != "none") key = Trimmed(platform::env::Get("ZIDIRO_ACCESS_TOKEN"));
    // The address is settled in order: the configured one, then the environment variable, then the
    // built-in host with the gateway path. A variable holding only blanks counts as unset because
    // it is trimmed first.
    std::string url = cfg.BaseURL;
    if (url.empty()) url = Trimmed(platform::env::Get("ZIDIRO_CODE_GATEWAY_URL"));
    if (url.empty()) url = a.vorn + std::string(kVornGatewayPath);
    return responses ? responses_client(std::move(key), std::move(url)) : chat(std::move(key), std::move(url));
  }
  if (id == "glm" || id == "zhipu") return chat(cfg.APIKey, address(a.zhipu + "/api/paas/v4"));
  if (id == "zhipu-coding") return chat(cfg.APIKey, address(a.zhipu + "/api/coding/paas/v4"));
  if (id == "deepseek") return chat(cfg.APIKey, address(a.deepseek));
  if (id == "mistral") return chat(cfg.APIKey, address(a.mistral + "/v1"));
  if (id == "minimax") return chat(cfg.APIKey, address(a.minimax + "/v1"));
  if (id == "openrouter") return chat(cfg.APIKey, address(a.openrouter + "/api/v1"));
  if (id == "gemini") {
    // A configured address turns "gemini" into an OpenAI chat client for that address; the native
    // client is built only for the built-in service address.
    if (!cfg.BaseURL.empty()) return chat(cfg.APIKey, cfg.BaseURL);
    return std::unique_ptr<Provider>(NewGeminiProvider(cfg.APIKey, cfg.Model, a.gemini));
  }
  if (id == "anthropic") {
    // The default model is filled in here, before the client is made, so the client does not
    // receive an empty name.
    std::string model = cfg.Model.empty() ? "claude-sonnet-4-6" : cfg.Model;
    return std::unique_ptr<Provider>(NewAnthropicProvider(cfg.APIKey, std::move(model), address(a.anthropic)));
  }
  return base::Fail(base::Errorf("unknown provider: {}", cfg.Provider));
}

}  // namespace quorvane::provider
