// The provider factory: which client, at which address, with which model and key.
#include "provider/factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "provider/anthropic.hpp"
#include "provider/gemini.hpp"
#include "provider/openai.hpp"
#include "base/json.hpp"
#include "platform/env.hpp"
#include "support/http_server.hpp"

namespace quorvane::provider {
namespace {

using ::testing::HasSubstr;
namespace json = base::json;

// "<client> <address> <model>" of a built provider.
std::string Describe(const Provider& p) {
  if (auto* r = dynamic_cast<const OpenAIResponsesProvider*>(&p)) return "responses " + r->BaseURL() + " " + r->model();
  if (auto* c = dynamic_cast<const OpenAIProvider*>(&p)) return "chat " + c->BaseURL() + " " + c->model();
  if (auto* a = dynamic_cast<const AnthropicProvider*>(&p)) return "anthropic " + a->endpoint() + " " + a->model();
  if (auto* g = dynamic_cast<const GeminiProvider*>(&p)) {
    return "gemini " + g->MethodURL(g->model().empty() ? "-" : g->model(), "x") + " " + g->model();
  }
  // No wanted string equals "?", so an unexpected client type fails the comparison instead of
  // crashing.
  return "?";
}

// Addresses that show which setting each default came from.
config::ServiceAddresses TestAddresses() {
  // The hosts must differ from each other; two equal ones would let a mixed-up default pass
  // unnoticed.
  config::ServiceAddresses a;
  a.openrouter = "http://or.test";
  a.deepseek = "http://ds.test";
  a.zhipu = "http://zp.test";
  a.gemini = "http://gm.test";
  a.minimax = "http://mm.test";
  a.mistral = "http://ms.test";
  a.openai = "http://oa.test";
  a.anthropic = "http://an.test";
  a.xai = "http://xa.test";
  a.vorn = "http://vn.test";
  return a;
}

TEST(ProviderFactory, ChoosesClientAddressAndModel) {
  struct Case {
    ProviderConfig cfg;
    std::string want;
  };
  // Provider names match whatever their letter case. The rule that picks the Responses client
  // ignores case and outer blanks of the model, but " GPT-5.4 " is passed on unchanged, hence the
  // two blanks in its wanted string. A base address ending in a slash yields no double slash.
  // Gemini can end up on either of two clients: the base ending in /openai/ selects the chat
  // client, while the rows without a base get the native one.
  const std::vector<Case> cases = {
      {{.Provider = "openai", .Model = "gpt-4o"}, "chat http://oa.test/v1/chat/completions gpt-4o"},
      {{.Provider = "OpenAI", .Model = "gpt-4o"}, "chat http://oa.test/v1/chat/completions gpt-4o"},
      {{.Provider = "OPENAI", .Model = "o3", .APIType = "Responses"}, "responses http://oa.test/v1/responses o3"},
      // The newest OpenAI models go to the Responses client on the OpenAI host only.
      {{.Provider = "openai", .Model = "gpt-5.5-pro"}, "responses http://oa.test/v1/responses gpt-5.5-pro"},
      {{.Provider = "openai", .Model = " GPT-5.4 "}, "responses http://oa.test/v1/responses  GPT-5.4 "},
      {{.Provider = "openai", .Model = "gpt-5.6", .BaseURL = "http://oa.test/v1/"},
       "responses http://oa.test/v1/responses gpt-5.6"},
      {{.Provider = "openai", .Model = "gpt-5.5", .BaseURL = "https://proxy.example/v1"},
       "chat https://proxy.example/v1/chat/completions gpt-5.5"},
      {{.Provider = "openai", .Model = "gpt-5.3"}, "chat http://oa.test/v1/chat/completions gpt-5.3"},
      {{.Provider = "xai", .Model = "grok-4.3", .APIType = "responses"},
       "responses http://xa.test/v1/responses grok-4.3"},
      {{.Provider = "xai", .Model = "grok-4.3"}, "chat http://xa.test/v1/chat/completions grok-4.3"},
      {{.Provider = "glm", .Model = "glm-5.2"}, "chat http://zp.test/api/paas/v4/chat/completions glm-5.2"},
      {{.Provider = "Zhipu", .Model = "glm-5.2"}, "chat http://zp.test/api/paas/v4/chat/completions glm-5.2"},
      {{.Provider = "zhipu-coding", .Model = "glm-5.2"},
       "chat http://zp.test/api/coding/paas/v4/chat/completions glm-5.2"},
      {{.Provider = "deepseek", .Model = "deepseek-v4-pro"}, "chat http://ds.test/chat/completions deepseek-v4-pro"},
      {{.Provider = "mistral", .Model = "m"}, "chat http://ms.test/v1/chat/completions m"},
      {{.Provider = "minimax", .Model = "m"}, "chat http://mm.test/v1/chat/completions m"},
      {{.Provider = "openrouter", .Model = "m", .BaseURL = "http://mine.test/api/v1/"},
       "chat http://mine.test/api/v1/chat/completions m"},
      {{.Provider = "openrouter", .Model = ""}, "chat http://or.test/api/v1/chat/completions gpt-4o"},
      {{.Provider = "gemini", .Model = "gemini-3-pro", .BaseURL = "http://gm.test/v1beta/openai/"},
       "chat http://gm.test/v1beta/openai/chat/completions gemini-3-pro"},
      {{.Provider = "gemini", .Model = ""}, "gemini http://gm.test/v1beta/models/-:x "},
      {{.Provider = "Gemini", .Model = "gemini-2.5-pro"},
       "gemini http://gm.test/v1beta/models/gemini-2.5-pro:x gemini-2.5-pro"},
      // A base address moves the Anthropic endpoint too, written with or without the
      // version or the endpoint's own path.
      {{.Provider = "anthropic", .Model = "", .BaseURL = "http://elsewhere.test"},
       "anthropic http://elsewhere.test/v1/messages claude-sonnet-4-6"},
      {{.Provider = "anthropic", .Model = "m", .BaseURL = "http://127.0.0.1:9/v1/"},
       "anthropic http://127.0.0.1:9/v1/messages m"},
      {{.Provider = "anthropic", .Model = "m", .BaseURL = "https://gw.test/anthropic/v1/messages"},
       "anthropic https://gw.test/anthropic/v1/messages m"},
      {{.Provider = "ANTHROPIC", .Model = "claude-opus-4"}, "anthropic http://an.test/v1/messages claude-opus-4"},
      {{.Provider = "vorn", .Model = "v1"}, "chat http://vn.test/api/v1/quorvane/openai/v1/chat/completions v1"},
      {{.Provider = "vorn", .Model = "v1", .APIType = "responses"},
       "responses http://vn.test/api/v1/quorvane/openai/v1/responses v1"},
      {{.Provider = "vorn", .Model = "v1", .BaseURL = "http://gw.test/v1"},
       "chat http://gw.test/v1/chat/completions v1"},
  };
  // Without a configured base address, vorn takes this variable ahead of the address in
  // TestAddresses(). A value set on the developer's machine would change the wanted strings of
  // those rows, so it is cleared first.
  platform::env::ScopedEnv env("ZIDIRO_CODE_GATEWAY_URL", std::nullopt);
  for (const auto& c : cases) {
    auto p = NewProvider(c.cfg, TestAddresses());
    // ASSERT leaves the test on a failed result, which keeps the double dereference below (result,
    // then pointer) from touching a missing provider.
    ASSERT_TRUE(p) << c.cfg.Provider << ": " << p.error().message();
    EXPECT_EQ(Describe(**p), c.want) << base::json::Dump(ToJson(c.cfg));
  }

  // With the built-in addresses.
  auto p = NewProvider({.Provider = "openai", .Model = "gpt-5.5"});
  // Leaving out the second argument selects the built-in addresses. The Responses rule has to
  // recognise the built-in OpenAI host as well, so gpt-5.5 lands on /v1/responses here too.
  ASSERT_TRUE(p);
  EXPECT_EQ(Describe(**p), "responses https://api.openai.com/v1/responses gpt-5.5");
  // With no model configured the default depends on the provider: claude-sonnet-4-6 here, gpt-4o
  // for vorn below.
  p = NewProvider({.Provider = "anthropic"});
  ASSERT_TRUE(p);
  EXPECT_EQ(Describe(**p), "anthropic https://api.anthropic.com/v1/messages claude-sonnet-4-6");
  p = NewProvider({.Provider = "vorn"});
  ASSERT_TRUE(p);
  EXPECT_EQ(Describe(**p), "chat https://api.zidiro.com/api/v1/quorvane/openai/v1/chat/completions gpt-4o");

  // An empty name has no fallback provider, and "claude" is refused although it begins valid model
  // names. "Foo-Bar" shows that the message repeats the name as written, not in lower case.
  for (std::string id : {"", "claude", "Foo-Bar"}) {
    auto bad = NewProvider({.Provider = id, .Model = "m"});
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message(), "unknown provider: " + id);
  }
}

// Checks the rule by itself, apart from building a client. An empty or blank base counts as the
// OpenAI host, so "  " gives true, while another host gives false even for gpt-5.5. Suffixes such
// as "-mini" do not matter, but plain "gpt-5" does not qualify.
TEST(ProviderFactory, ResponsesRuleForOpenAI) {
  struct Case {
    std::string model, base;
    bool want;
  };
  const std::vector<Case> cases = {
      {"gpt-5.5", "", true},
      {"gpt-5.5-mini", "  ", true},
      {"GPT-5.4", "", true},
      {"gpt-5.6-preview", "https://api.openai.com/v1", true},
      {"gpt-5.5", "https://x.example/v1", false},
      {"gpt-5", "", false},
      {"gpt-4o", "", false},
      {"o3", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShouldUseOpenAIResponsesAPI(c.model, c.base), c.want) << c.model << " " << c.base;
  // The third argument replaces the built-in OpenAI address in the comparison. The base still
  // matches it with "/v1" appended, which is what lets the rule work against a local server.
  EXPECT_TRUE(ShouldUseOpenAIResponsesAPI("gpt-5.5", "http://127.0.0.1:9/v1", "http://127.0.0.1:9"));
}

TEST(ProviderFactory, KeysAndOrganizationHeaders) {
  // The gateway's key and address come from the account variables when not configured.
  platform::env::ScopedEnv env;
  // Both variables stay set for the whole test, so the rows below show when the account token is
  // used and when a setting overrides it.
  env.Set("ZIDIRO_ACCESS_TOKEN", "acct-token-123456");
  env.Set("ZIDIRO_CODE_GATEWAY_URL", "http://gw.env.test/v1");
  // The headers are returned by value because the provider holding them is destroyed when the
  // lambda ends. It suits configurations that build the chat client; for another client the
  // expectation fails and the result is empty.
  auto headers_of = [](const ProviderConfig& cfg) {
    auto p = NewProvider(cfg, TestAddresses());
    EXPECT_TRUE(p) << cfg.Provider;
    auto* chat = dynamic_cast<OpenAIProvider*>(p->get());
    EXPECT_NE(chat, nullptr) << cfg.Provider;
    return chat ? chat->headers() : RequestHeaders{};
  };

  struct Case {
    ProviderConfig cfg;
    // nullopt means that the header must be absent, not present with an empty value.
    std::optional<std::string> authorization;
  };
  // Leaving the credential mode out acts like "vorn_account" for vorn, and a configured key beats
  // the token. Mode "none" sends no key although the token is set. The deepseek row guards against
  // handing the account token to a different service.
  const std::vector<Case> cases = {
      {{.Provider = "vorn", .CredentialMode = "vorn_account"}, "Bearer acct-token-123456"},
      {{.Provider = "vorn"}, "Bearer acct-token-123456"},
      {{.Provider = "vorn", .APIKey = "own-key"}, "Bearer own-key"},
      {{.Provider = "vorn", .CredentialMode = "none"}, std::nullopt},
      {{.Provider = "deepseek", .CredentialMode = "vorn_account"}, std::nullopt},
  };
  for (const auto& c : cases) {
    RequestHeaders h = headers_of(c.cfg);
    if (c.authorization) {
      EXPECT_EQ(h["Authorization"], *c.authorization) << json::Dump(ToJson(c.cfg));
    } else {
      // Counting entries tells a missing header from an empty one, which comparing values could
      // not.
      EXPECT_EQ(h.count("Authorization"), 0u) << json::Dump(ToJson(c.cfg));
    }
  }
  auto gw = NewProvider({.Provider = "vorn"}, TestAddresses());
  ASSERT_TRUE(gw);
  EXPECT_EQ(Describe(**gw), "chat http://gw.env.test/v1/chat/completions gpt-4o");

  // Organization and project reach OpenAI only.
  RequestHeaders openai =
      headers_of({.Provider = "openai", .Model = "gpt-4o", .Organization = "org", .Project = "prj"});
  EXPECT_EQ(openai["OpenAI-Organization"], "org");
  EXPECT_EQ(openai["OpenAI-Project"], "prj");
  RequestHeaders other = headers_of({.Provider = "mistral", .Organization = "org", .Project = "prj"});
  EXPECT_EQ(other.count("OpenAI-Organization"), 0u);
  EXPECT_EQ(other.count("OpenAI-Project"), 0u);
}

TEST(ProviderFactory, BuiltClientsReachTheConfiguredHosts) {
  test::HttpServer server;
  config::ServiceAddresses a;
  a.anthropic = a.gemini = a.deepseek = server.url();
  // One handler serves three clients and tells them apart by path. Each reply is a short stream in
  // the format that client parses, ending the message without any text.
  server.SetHandler([](const test::HttpRequest& r) {
    if (r.path == "/v1/messages") return test::HttpResponse::Sse({"data: {\"type\":\"message_stop\"}\n\n"});
    if (r.path == "/chat/completions") {
      return test::HttpResponse::Sse({"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                                      "data: [DONE]\n\n"});
    }
    // Gemini gets the remaining case because its path contains the model name and method.
    return test::HttpResponse::Sse({"data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n"});
  });
  ChatRequest req{.Messages = {{.Role = "user", .Content = "hi"}}};
  for (std::string id : {"anthropic", "gemini", "deepseek"}) {
    auto p = NewProvider({.Provider = id, .APIKey = "k", .Model = "m"}, a);
    ASSERT_TRUE(p) << id;
    int stops = 0;
    base::Status st = (*p)->ChatStream(base::Context(), req, [&](const StreamChunk& c) -> base::Status {
      // The comparison adds 1 for a stop chunk and 0 otherwise. The chat stream carries two end
      // marks, a finish_reason and [DONE], yet must yield a single stop.
      stops += c.Type == ChunkKind::kMessageStop;
      return base::Ok();
    });
    ASSERT_TRUE(st) << id << ": " << st.error().message();
    EXPECT_EQ(stops, 1) << id;
  }
  auto reqs = server.Requests();
  // Three requests for three providers also rules out hidden retries or extra calls. Their order
  // follows the loop above.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[1].path, "/v1beta/models/m:streamGenerateContent");
  EXPECT_EQ(reqs[2].path, "/chat/completions");
}

TEST(ProviderFactory, ConfigRecord) {
  ProviderConfig c{.Provider = "openai", .APIKey = "", .Model = "gpt-4o"};
  // Provider, key and model are written even when empty; the other settings are left out while
  // unset.
  EXPECT_EQ(json::Dump(ToJson(c)), R"({"provider":"openai","api_key":"","model":"gpt-4o"})");
  c = {.Provider = "vorn",
       .APIKey = "k",
       .Model = "m",
       .BaseURL = "u",
       .APIType = "responses",
       .CredentialMode = "none",
       .Organization = "o",
       .Project = "p",
       .Temperature = 0.2,
       .TopP = 0.9,
       .MaxTokens = 100,
       .AttemptTimeoutMs = 45000};
  // The comparison is on text, so the order of the keys is checked along with their values.
  EXPECT_EQ(json::Dump(ToJson(c)),
            R"({"provider":"vorn","api_key":"k","model":"m","base_url":"u","api_type":"responses",)"
            R"("credential_mode":"none","organization":"o","project":"p","temperature":0.2,"top_p":0.9,)"
            R"("max_tokens":100,"attempt_timeout_ms":45000})");
  // Reading the record back must restore equal values, so a field added to the writer needs a
  // matching one in the reader.
  EXPECT_EQ(ProviderConfigFromJson(ToJson(c)), c);
}

}  // namespace
}  // namespace quorvane::provider
