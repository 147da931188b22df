// The provider factory: from the agent's provider settings to the client that speaks
// the provider's protocol at the provider's address.
//
//   auto p = NewProvider({.Provider = "anthropic", .APIKey = key, .Model = "claude-sonnet-4-6"});
//   if (!p) return base::Fail(p.error());   // "unknown provider: ..."
//
// Every built-in address is built from config::ServiceAddresses (the providers' public
// hosts by default), so tests and private deployments can point any provider elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "provider/openai.hpp"
#include "provider/provider.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "config/providers.hpp"

namespace quorvane::provider {

// The path of the hosted gateway on the maker's service host.
inline constexpr std::string_view kVornGatewayPath = "/api/v1/quorvane/openai/v1";

// The agent's provider settings.
struct ProviderConfig {
  std::string Provider;          // "provider": the provider id ("openai", "openrouter", ...)
  std::string APIKey;            // "api_key": may be empty
  std::string Model;             // "model": empty lets the client choose its default
  std::string BaseURL;           // "base_url", left out when empty: replaces the default address
  std::string APIType;           // "api_type", left out when empty: "responses" asks for the Responses client
  std::string CredentialMode;    // "credential_mode", left out when empty: "none", "vorn_account", "provider_key"
  std::string Organization;      // "organization", left out when empty (OpenAI only)
  std::string Project;           // "project", left out when empty (OpenAI only)
  double Temperature = 0;        // "temperature", left out when 0: applied by the caller per request
  double TopP = 0;               // "top_p", left out when 0: applied by the caller per request
  int64_t MaxTokens = 0;         // "max_tokens", left out when 0: applied by the caller per request
  int64_t AttemptTimeoutMs = 0;  // "attempt_timeout_ms", left out when 0: OpenAI-family clients
  bool operator==(const ProviderConfig&) const = default;
};

base::Json ToJson(const ProviderConfig& c);
ProviderConfig ProviderConfigFromJson(const base::Json& j);

// The client for `cfg`, or "unknown provider: <id>" (the id as given). The provider id
// is compared without regard to letter case. Nothing is contacted.
base::Result<std::unique_ptr<Provider>> NewProvider(const ProviderConfig& cfg,
                                                    const config::ServiceAddresses& addresses = {});

// Whether provider "openai" must use the Responses client although the catalogue names
// no API type: only on the OpenAI host (`openai_base`, or any address when `base_url`
// is blank), and only for the gpt-5.4, gpt-5.5 and gpt-5.6 families.
bool ShouldUseOpenAIResponsesAPI(std::string_view model, std::string_view base_url,
                                 std::string_view openai_base = kOpenAIAPIBaseURL);

}  // namespace quorvane::provider
