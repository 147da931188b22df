/*
 * Pins down how the provider catalogue is built and queried: the built-in list, a YAML file that
 * replaces it, and keys drawn from the environment or set by the user. Tests put a clean
 * environment in place first, set variables and files next, and only then construct a manager,
 * because construction itself loads .env.local and reads the YAML. What the manager returns is
 * checked through the small lookup helpers, as plain fields or as dumped JSON. The EnvLocal
 * fixture at the end covers file discovery and the debug output, where the process environment is
 * the shared state that must be restored between tests.
 */
#include "config/providers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "config/clean_env.hpp"
#include "platform/env.hpp"

namespace quorvane::config {
namespace {

using test::CleanEnv;
using testing::ElementsAre;
using testing::HasSubstr;

// Returns a pointer into the caller's list, or nullptr when the id is absent. With a temporary
// list the pointer is good only until the end of the full expression, so keep the list in a
// variable if the result is to be stored.
const AvailableProvider* Find(const std::vector<AvailableProvider>& list, const std::string& id) {
  for (const auto& p : list) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Same contract as Find: the pointer refers into p.models and ids must match exactly, including
// case.
const AvailableModel* FindModel(const AvailableProvider& p, const std::string& id) {
  for (const auto& m : p.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Takes the CleanEnv only to make the caller have one alive before a manager is built; its value
// is not used. The folder object lives until this function returns, so tests using the helper
// depend on the YAML being read during construction, not on later access to the file.
std::unique_ptr<ProvidersManager> FromYaml(const CleanEnv& env, const std::string& yaml) {
  test::TempDir dir;
  auto path = dir.Write("providers.yaml", yaml);
  (void)env;
  return NewProvidersManager(path.string());
}

// ElementsAre checks order as well as content, so adding, removing or moving a built-in provider
// means updating the id list, the name list and the counts together.
TEST(ProviderCatalog, BuiltInProvidersInDisplayOrderWithTheirModels) {
  CleanEnv env;
  auto pm = NewProvidersManager("");
  auto list = pm->GetAvailableProviders();
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::map<std::string, size_t> counts;
  size_t total = 0;
  for (const auto& p : list) {
    ids.push_back(p.id);
    names.push_back(p.name);
    counts[p.id] = p.models.size();
    total += p.models.size();
  }
  EXPECT_THAT(ids, ElementsAre("vorn", "openrouter", "anthropic", "openai", "deepseek", "zhipu", "zhipu-coding",
                               "gemini", "xai", "minimax", "mistral"));
  EXPECT_THAT(names, ElementsAre("Vorn", "OpenRouter", "Anthropic (Claude)", "OpenAI", "DeepSeek", "Zhipu AI (GLM)",
                                 "Zhipu Coding (GLM)", "Google Gemini", "xAI (Grok)", "MiniMax", "Mistral AI"));
  // Sum of the per-provider counts below: 19+13+6+5+4+6+3+5+3+5+5 = 74. Change both when a model
  // is added or dropped.
  EXPECT_EQ(total, 74u);
  EXPECT_EQ(counts, (std::map<std::string, size_t>{{"vorn", 19},
                                                   {"openrouter", 13},
                                                   {"anthropic", 6},
                                                   {"openai", 5},
                                                   {"deepseek", 4},
                                                   {"zhipu", 6},
                                                   {"zhipu-coding", 3},
                                                   {"gemini", 5},
                                                   {"xai", 3},
                                                   {"minimax", 5},
                                                   {"mistral", 5}}));
  // The first and last entries pin the model order at both ends, which the counts alone would not
  // notice.
  EXPECT_EQ(list[0].models.front().id, "qwen/qwen3-coder:free");
  EXPECT_EQ(list[0].models.back().id, "minimax/MiniMax-M2.7");
  EXPECT_EQ(Find(list, "mistral")->models.back().id, "ministral-8b-latest");

  auto catalog = pm->GetCatalog();
  EXPECT_EQ(catalog.default_provider, "vorn");
  EXPECT_EQ(catalog.default_model, "qwen/qwen3-coder:free");
  EXPECT_TRUE(catalog.byok.enabled && catalog.byok.show_server_providers);
  // Holds for each built-in entry, so a new model without tool support, or one that may train on
  // prompts, fails here with its provider and model id in the message.
  for (const auto& [id, p] : catalog.providers) {
    EXPECT_TRUE(p.enabled) << id;
    EXPECT_EQ(p.attempt_timeout_ms, 1000) << id;
    for (const auto& m : p.models) {
      EXPECT_TRUE(m.supports_tools) << id << " " << m.id;
      EXPECT_FALSE(m.may_train_on_your_prompts) << id << " " << m.id;
    }
  }
}

TEST(ProviderCatalog, BaseAddressesComeFromServiceHostsAndGatewayVariable) {
  CleanEnv env;
  env.Set("ZIDIRO_CODE_GATEWAY_URL", "https://gw.example/v1");
  ServiceAddresses a;
  a.openrouter = "http://or.test";
  a.zhipu = "http://zp.test";
  a.gemini = "http://gm.test";
  auto pm = NewProvidersManager("", a);
  EXPECT_EQ(pm->GetBaseURL("vorn"), "https://gw.example/v1");
  EXPECT_EQ(pm->GetBaseURL("openrouter"), "http://or.test/api/v1");
  EXPECT_EQ(pm->GetBaseURL("zhipu"), "http://zp.test/api/paas/v4");
  EXPECT_EQ(pm->GetBaseURL("zhipu-coding"), "http://zp.test/api/coding/paas/v4");
  // The trailing slash is part of the expected address; the other addresses here have none.
  EXPECT_EQ(pm->GetBaseURL("gemini"), "http://gm.test/v1beta/openai/");
  EXPECT_EQ(pm->GetBaseURL("deepseek"), "https://api.deepseek.com");
  EXPECT_EQ(pm->GetBaseURL("minimax"), "https://api.minimax.io/v1");
  EXPECT_EQ(pm->GetBaseURL("mistral"), "https://api.mistral.ai/v1");
  // An empty string is the answer for built-in providers without a base address and equally for an
  // unknown id, so the result alone cannot tell the two apart.
  EXPECT_EQ(pm->GetBaseURL("anthropic"), "");
  EXPECT_EQ(pm->GetBaseURL("openai"), "");
  EXPECT_EQ(pm->GetBaseURL("xai"), "");
  EXPECT_EQ(pm->GetBaseURL("nobody"), "");
}

TEST(ProviderCatalog, DerivedValuesOfTellingModels) {
  CleanEnv env;
  // The manager is a temporary that dies at the end of this statement. The list is held by value,
  // so the references and pointers taken below refer to the test's own copy.
  auto list = NewProvidersManager("")->GetAvailableProviders();
  const auto& vorn = *Find(list, "vorn");

  const AvailableModel* anon = FindModel(vorn, "qwen/qwen3-coder:free");
  ASSERT_NE(anon, nullptr);
  // Compares the exact text, so field order matters too. Empty strings such as the key source are
  // left out, as is requiresSubscription when false, while zero prices are still written. The J
  // delimiter is needed because the model name ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(base::json::Dump(ToJson(*anon)),
            R"J({"id":"qwen/qwen3-coder:free","name":"Qwen 3 Coder (Anonymous Free)","contextWindow":262000,)J"
            R"J("inputPrice":0,"outputPrice":0,"isFree":true,"supportsTools":true,"recommended":true,)J"
            R"J("accessMode":"free","credentialMode":"none"})J");

  const AvailableModel* code = FindModel(vorn, "quorvane-code");
  ASSERT_NE(code, nullptr);
  // The counterpart with the optional fields filled in: needing a subscription brings the hosted
  // key source and the account credential, and isFree is written even though it is false.
  EXPECT_EQ(base::json::Dump(ToJson(*code)),
            R"({"id":"quorvane-code","name":"Vorn Quorvane Code","contextWindow":200000,"inputPrice":5,)"
            R"("outputPrice":20,"isFree":false,"supportsTools":true,"recommended":true,)"
            R"("accessMode":"subscription","keySource":"hosted","credentialMode":"vorn_account",)"
            R"("requiresSubscription":true,"billingSku":"quorvane_code","launchState":"soon","ownedBy":"vorn"})");

  const AvailableModel* sub = FindModel(vorn, "openai/gpt-5.4-nano");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->input_price, 0.2);
  EXPECT_EQ(sub->output_price, 1.25);
  EXPECT_EQ(sub->api_type, "responses");
  EXPECT_EQ(sub->credential_mode, "vorn_account");

  // A paid model on a provider that has no hosted access: the user brings the key, and the key
  // source stays empty instead of naming one.
  const AvailableModel* gpt = FindModel(*Find(list, "openai"), "gpt-5.5");
  ASSERT_NE(gpt, nullptr);
  EXPECT_EQ(gpt->access_mode, "byok");
  EXPECT_EQ(gpt->key_source, "");
  EXPECT_EQ(gpt->credential_mode, "provider_key");
  EXPECT_EQ(gpt->api_type, "responses");

  // Free refers to price, not to credentials: this model costs nothing yet still needs a provider
  // key, unlike the anonymous vorn model above.
  const AvailableModel* flash = FindModel(*Find(list, "gemini"), "gemini-3-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_TRUE(flash->is_free);
  EXPECT_EQ(flash->access_mode, "free");
  EXPECT_EQ(flash->credential_mode, "provider_key");

  const AvailableModel* old = FindModel(*Find(list, "deepseek"), "deepseek-reasoner");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->deprecated);
  EXPECT_EQ(old->input_price, 0.14);
  EXPECT_EQ(old->context_window, 1000000);

  const AvailableModel* m3 = FindModel(*Find(list, "minimax"), "MiniMax-M3");
  ASSERT_NE(m3, nullptr);
  // A model source of openrouter-verified does not count as live, so the provider holding it is
  // still reported as curated.
  EXPECT_EQ(m3->source, "openrouter-verified");
  EXPECT_EQ(Find(list, "minimax")->catalog_status.source, "curated");
  EXPECT_EQ(FindModel(*Find(list, "anthropic"), "claude-mythos-5")->limited, true);
}

// Feeds hand-made configurations to the three derivation functions, without a manager, so that
// precedence between model and provider settings shows up in isolation.
TEST(ProviderCatalog, DerivedValueRules) {
  struct Case {
    ModelConfig model;
    ProviderConfig provider;
    const char* access;
    const char* key_source;
    const char* credential;
  };
  // Starts from a default ModelConfig and lets the row change just the field it is about, so
  // whatever else influences a result must come from the provider half of the row.
  auto model = [](auto fill) {
    ModelConfig m;
    fill(m);
    return m;
  };
  auto provider = [](const char* key_source, const char* access_mode) {
    ProviderConfig p;
    p.key_source = key_source;
    p.access_mode = access_mode;
    return p;
  };
  // Model settings beat provider settings: a model marked byok stays byok under a subscription
  // provider, and an explicit credential of none survives there too. The second and last rows are
  // both free on a hosted provider and differ only in the provider's access mode; subscription
  // gives vorn_account, while an empty one gives provider_key. A hosted key source on the model
  // alone is enough for vorn_account, though access remains byok.
  const Case cases[] = {
      {model([](ModelConfig&) {}), provider("", ""), "byok", "", "provider_key"},
      {model([](ModelConfig& m) { m.free = true; }), provider("hosted", "subscription"), "free", "", "vorn_account"},
      {model([](ModelConfig& m) { m.requires_subscription = true; }), provider("", ""), "subscription", "hosted",
       "vorn_account"},
      {model([](ModelConfig& m) { m.key_source = "hosted"; }), provider("", ""), "byok", "hosted", "vorn_account"},
      {model([](ModelConfig& m) { m.access_mode = "byok"; }), provider("", "subscription"), "byok", "", "provider_key"},
      {model([](ModelConfig& m) { m.credential_mode = "none"; }), provider("", "subscription"), "subscription",
       "hosted", "none"},
      {model([](ModelConfig& m) { m.free = true; }), provider("hosted", ""), "free", "", "provider_key"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Rows have no names, so the index is what identifies a failing one.
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(ModelAccessMode(c.model, c.provider), c.access);
    EXPECT_EQ(ModelKeySource(c.model, c.provider), c.key_source);
    EXPECT_EQ(DeriveCredentialMode(c.model, c.provider), c.credential);
  }
  // Launch states are trimmed and lower-cased before matching, so " Live " gives "live"; a word
  // outside the known set, like "later", becomes empty instead of passing through.
  const std::pair<const char*, const char*> states[] = {{" Live ", "live"}, {"SOON", "soon"}, {"later", ""}, {"", ""}};
  for (const auto& [in, out] : states) {
    ModelConfig m;
    m.launch_state = in;
    EXPECT_EQ(ModelLaunchState(m), out) << in;
  }
}

// Separates two facts that are easy to mix up: has_key is about a key from the environment or
// configuration, has_user_key about one given through SetUserKey. Either can make a provider
// available, and key_source says which one is reported.
TEST(ProviderCatalog, AvailabilityAndKeySources) {
  struct Expect {
    bool available;
    bool has_key;
    bool has_user_key;
    const char* key_source;
  };
  auto check = [](const std::vector<AvailableProvider>& list, const std::string& id, Expect e) {
    SCOPED_TRACE(id);
    const AvailableProvider* p = Find(list, id);
    // ASSERT_NE leaves only this lambda, not the test, so the remaining checks still run after a
    // missing provider. It also guards the dereferences that follow.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->available, e.available);
    EXPECT_EQ(p->has_key, e.has_key);
    EXPECT_EQ(p->has_user_key, e.has_user_key);
    EXPECT_EQ(p->key_source, e.key_source);
  };
  {
    CleanEnv env;
    auto list = NewProvidersManager("")->GetAvailableProviders();
    // With no key set anywhere, vorn is still available while the rest of the built-in list is
    // not.
    check(list, "vorn", {true, false, false, "none"});
    for (const auto& p : list) {
      if (p.id != "vorn") check(list, p.id, {false, false, false, "none"});
    }
    EXPECT_EQ(Find(list, "vorn")->access_mode, "subscription");
  }
  {
    CleanEnv env;
    env.Set("ZIDIRO_ACCESS_TOKEN", "acct");
    env.Set("OPENAI_API_KEY", "sk-env");
    auto pm = NewProvidersManager("");
    pm->SetUserKey("anthropic", "sk-ant");
    pm->SetUserKey("openai", "sk-user");
    // openai has both kinds of key and reports "user", so the user key takes precedence in
    // key_source although has_key stays true. anthropic has only the user key, and the account
    // token counts as "hosted" for vorn.
    auto list = pm->GetAvailableProviders();
    check(list, "vorn", {true, true, false, "hosted"});
    check(list, "openai", {true, true, true, "user"});
    check(list, "anthropic", {true, false, true, "user"});
    check(list, "xai", {false, false, false, "none"});
  }
  {
    CleanEnv env;
    env.Set("DEEPSEEK_API_KEY", "ds");
    auto pm = NewProvidersManager("");
    pm->SetUserKey("vorn", "user-token");
    auto list = pm->GetAvailableProviders();
    check(list, "deepseek", {true, true, false, "server"});
    // A user key on vorn sets has_user_key but the source is still "hosted", not "user" as for the
    // other providers.
    check(list, "vorn", {true, false, true, "hosted"});
  }
  {
    // Without bring-your-own-key a user key alone does not make a provider available.
    CleanEnv env;
    auto pm = FromYaml(env, R"(
byok: {enabled: false}
providers:
  openai:
    enabled: true
    models: [{id: gpt-5.5, name: GPT}]
)");
    // Only availability drops; the user key is still stored and reported as the source.
    pm->SetUserKey("openai", "sk-user");
    check(pm->GetAvailableProviders(), "openai", {false, false, true, "user"});
  }
}

// Runs the per-model lookups against the same table so that they agree on what exists. The same
// model is offered by vorn and openai under different ids and with different credentials, so a
// lookup must use provider and model together.
TEST(ProviderCatalog, Lookups) {
  CleanEnv env;
  auto pm = FromYaml(env, R"(
providers:
  vorn:
    enabled: true
    key_source: hosted
    access_mode: subscription
    models:
      - {id: "qwen/qwen3-coder:free", credential_mode: none, free: true}
      - {id: "openai/gpt-5.5", api_type: responses, requires_subscription: true}
  openai:
    enabled: true
    models:
      - {id: gpt-5.5, api_type: responses}
  anthropic:
    enabled: true
    models:
      - {id: claude-opus-4-8}
  off:
    enabled: false
    key: off-key
    models:
      - {id: m1}
)");
  struct Case {
    const char* provider;
    const char* model;
    bool found;
    const char* credential;
    const char* api_type;
    bool anonymous;
    bool account;
  };
  // A row that is not found expects empty strings and false flags. Among the misses are an id
  // differing only in case, a model of a disabled provider and a provider that does not exist.
  const Case cases[] = {
      {"vorn", "qwen/qwen3-coder:free", true, "none", "", true, false},
      {"vorn", "openai/gpt-5.5", true, "vorn_account", "responses", false, true},
      {"openai", "gpt-5.5", true, "provider_key", "responses", false, false},
      {"anthropic", "claude-opus-4-8", true, "provider_key", "", false, false},
      {"anthropic", "Claude-Opus-4-8", false, "", "", false, false},
      {"openai", "gpt-9", false, "", "", false, false},
      {"off", "m1", false, "", "", false, false},
      {"nobody", "m1", false, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    auto [mode, found] = pm->ModelCredentialMode(c.provider, c.model);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(mode, c.credential);
    auto [api, api_found] = pm->ModelAPIType(c.provider, c.model);
    EXPECT_EQ(api_found, c.found);
    EXPECT_EQ(api, c.api_type);
    EXPECT_EQ(pm->ModelAllowsAnonymousUse(c.provider, c.model), c.anonymous);
    EXPECT_EQ(pm->ModelRequiresVornAccount(c.provider, c.model), c.account);
    EXPECT_EQ(pm->FindModel(c.provider, c.model).has_value(), c.found);
  }
  // A disabled provider still answers for its key and configuration.
  EXPECT_EQ(pm->GetAPIKey("off"), "off-key");
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(pm->GetProviderConfig("off"));
  EXPECT_FALSE(pm->GetProviderConfig("off")->enabled);
  EXPECT_EQ(Find(pm->GetAvailableProviders(), "off"), nullptr);
}

// A key set by the user hides the one from the environment without destroying it, so clearing the
// user key brings the environment key back.
TEST(ProviderCatalog, UserKeys) {
  CleanEnv env;
  env.Set("OPENAI_API_KEY", "sk-env");
  auto pm = NewProvidersManager("");
  EXPECT_EQ(pm->GetAPIKey("openai"), "sk-env");
  pm->SetUserKey("openai", " sk-user ");
  // The key is returned exactly as given, surrounding spaces included; trimming is used only to
  // decide whether it is blank.
  EXPECT_EQ(pm->GetAPIKey("openai"), " sk-user ");
  // Spaces and tabs alone count as no key and remove the earlier one: the lookup falls back to
  // sk-env and has_user_key turns false.
  pm->SetUserKey("openai", "  \t");
  EXPECT_EQ(pm->GetAPIKey("openai"), "sk-env");
  EXPECT_FALSE(Find(pm->GetAvailableProviders(), "openai")->has_user_key);
  // Keys are accepted for ids that are not in the catalogue.
  pm->SetUserKey("custom", "ck");
  EXPECT_EQ(pm->GetAPIKey("custom"), "ck");
  EXPECT_EQ(pm->GetAPIKey("xai"), "");
}

// The file replaces the built-in list instead of merging with it. A value is resolved from the
// environment only when the reference makes up the whole value.
TEST(ProviderCatalog, ProvidersYamlReplacesCatalogAndResolvesWholeReferences) {
  CleanEnv env;
  env.Set("QV_TEST_REF_KEY", "resolved-key");
  env.Set("QV_TEST_REF_URL", "https://ref.example/v1");
  // Registers the name as unset, so that a variable of the same name in the developer's shell
  // cannot change the result for beta.
  env.Set("QV_TEST_REF_UNSET", std::nullopt);
  auto pm = FromYaml(env, R"(
default_provider: acme
default_model: acme-1
byok:
  enabled: true
  show_server_providers: false
providers:
  acme:
    enabled: true
    key: ${QV_TEST_REF_KEY}
    base_url: ${QV_TEST_REF_URL}
    attempt_timeout_ms: 2500
    models:
      - id: acme-1
        name: Acme One
        context_window: 32000
        input_price: 0.5
        output_price: 1.5
        supports_tools: true
        may_train_on_your_prompts: true
  beta:
    enabled: true
    key: prefix-${QV_TEST_REF_KEY}
    base_url: ${QV_TEST_REF_UNSET}
  alpha:
    enabled: true
  openai:
    enabled: true
  hidden:
    enabled: false
)");
  EXPECT_EQ(pm->GetDefaultProvider(), "acme");
  EXPECT_EQ(pm->GetDefaultModel(), "acme-1");
  EXPECT_EQ(pm->GetAPIKey("acme"), "resolved-key");
  EXPECT_EQ(pm->GetBaseURL("acme"), "https://ref.example/v1");
  // Text before the reference makes it an ordinary string, which is kept literally. A whole
  // reference to an unset variable, as in the next check, resolves to an empty string.
  EXPECT_EQ(pm->GetAPIKey("beta"), "prefix-${QV_TEST_REF_KEY}");
  EXPECT_EQ(pm->GetBaseURL("beta"), "");
  EXPECT_EQ(pm->GetProviderConfig("acme")->attempt_timeout_ms, 2500);

  auto list = pm->GetAvailableProviders();
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  // Known ids by rank, then unknown ones (rank 1000) by name.
  EXPECT_THAT(ids, ElementsAre("openai", "acme", "alpha", "beta"));
  const auto& acme = *Find(list, "acme");
  // Without a name in the file, the id is shown as the name.
  EXPECT_EQ(acme.name, "acme");
  EXPECT_TRUE(acme.available);
  // A key written in the configuration counts as a server key, just like one from a provider's
  // environment variable.
  EXPECT_EQ(acme.key_source, "server");
  EXPECT_EQ(acme.prompt_training_model_count, 1);
  EXPECT_EQ(Find(list, "alpha")->models.size(), 0u);
  // An empty model list is written as null, not as an empty array, so readers of this JSON must
  // accept null. Base address and zero counts are omitted.
  EXPECT_EQ(base::json::Dump(ToJson(*Find(list, "alpha"))),
            R"({"id":"alpha","name":"alpha","hasKey":false,"hasUserKey":false,"keySource":"none",)"
            R"("available":false,"models":null,"catalogStatus":{"source":"curated"}})");
  const AvailableModel& one = acme.models.at(0);
  EXPECT_EQ(one.context_window, 32000);
  EXPECT_EQ(one.input_price, 0.5);
  EXPECT_TRUE(one.may_train_on_your_prompts);
}

// Sets apart three situations: an empty file is valid and yields no providers, an unusable file
// yields the built-in 11 plus an error, and a missing file yields the built-in 11 with no error.
TEST(ProviderCatalog, EmptyOrBrokenYaml) {
  CleanEnv env;
  auto empty = FromYaml(env, "");
  EXPECT_TRUE(empty->GetAvailableProviders().empty());
  // The defaults are filled in even though the catalogue is empty, so the default provider need
  // not be among the listed ones.
  EXPECT_EQ(empty->GetDefaultProvider(), "vorn");
  EXPECT_EQ(empty->GetDefaultModel(), "qwen/qwen3-coder:free");

  EXPECT_EQ(empty->LoadError(), "");

  // A file that cannot be used is named with the place and the reason, once on the log
  // and in LoadError; the built-in catalogue stands in.
  const std::pair<const char*, const char*> broken[] = {
      {"providers: [unclosed", "line 1, column 1: end of sequence flow not found"},
      {"just text", "line 1, column 1: the document must be a mapping"},
      {"providers:\n  a:\n    enabled: maybe\n", "line 3, column 14: cannot read enabled from \"maybe\""},
      {"providers:\n  a:\n    models:\n      - {id: x, context_window: huge}\n",
       "line 4, column 33: cannot read context_window from \"huge\""},
      {"providers:\n  a:\n    models: {id: x}\n", "line 3, column 13: models must be a list"},
  };
  for (const auto& [yaml, reason] : broken) {
    SCOPED_TRACE(yaml);
    test::TempDir dir;
    auto path = dir.Write("providers.yaml", yaml).string();
    // Capture has to start before the manager is built, since the failure is logged during
    // construction. The log goes back to stderr before the checks, so one case does not leak into
    // the next.
    base::log::UseCapture();
    auto pm = NewProvidersManager(path);
    const std::string logged = base::log::Captured();
    base::log::UseStderr();
    EXPECT_EQ(pm->GetAvailableProviders().size(), 11u);
    // Places count from 1 and point at the offending value, not its key: in the line with enabled,
    // four spaces, the eight characters of the key with its colon and one space put "maybe" at
    // column 14.
    EXPECT_EQ(pm->LoadError(), path + ": " + reason);
    EXPECT_NE(logged.find("failed to read providers.yaml " + path + ": " + reason), std::string::npos) << logged;
  }
  auto missing = NewProvidersManager("/nonexistent/providers.yaml");
  EXPECT_EQ(missing->GetAvailableProviders().size(), 11u);
  EXPECT_EQ(missing->LoadError(), "");
}

// Hiding removes models but keeps their provider in the list, so positions stay the same and the
// interface can still tell how many were held back.
TEST(ProviderCatalog, HidingPromptTrainingModels) {
  CleanEnv env;
  auto pm = FromYaml(env, R"(
providers:
  a:
    enabled: true
    models:
      - {id: a1, may_train_on_your_prompts: true}
      - {id: a2}
      - {id: a3, may_train_on_your_prompts: true}
  b:
    enabled: true
    models:
      - {id: b1, may_train_on_your_prompts: true}
  c:
    enabled: true
    models:
      - {id: c1}
)");
  auto list = pm->GetAvailableProviders();
  // With hiding off, the list must come back equal in full, with the hidden counts untouched.
  EXPECT_EQ(FilterPromptTrainingModels(list, false), list);

  auto hidden = FilterPromptTrainingModels(list, true);
  ASSERT_EQ(hidden.size(), 3u);
  EXPECT_EQ(hidden[0].models.size(), 1u);
  EXPECT_EQ(hidden[0].models[0].id, "a2");
  // The training count still describes the list before filtering: a had a1 and a3 marked, so both
  // counts are 2 although only a2 remains.
  EXPECT_EQ(hidden[0].prompt_training_model_count, 2);
  EXPECT_EQ(hidden[0].hidden_prompt_training_model_count, 2);
  EXPECT_TRUE(hidden[1].models.empty());
  EXPECT_EQ(hidden[1].hidden_prompt_training_model_count, 1);
  EXPECT_EQ(hidden[2].models.size(), 1u);
  EXPECT_EQ(hidden[2].prompt_training_model_count, 0);

  // A count that was never filled in takes the hidden count.
  list[1].prompt_training_model_count = 0;
  // For b the count was reset to 0 and one model is hidden, so it becomes 1; a count above zero is
  // left alone.
  EXPECT_EQ(FilterPromptTrainingModels(list, true)[1].prompt_training_model_count, 1);
  auto j = ToJson(hidden);
  EXPECT_EQ(j[1]["hiddenPromptTrainingModelCount"], 1);
  // A provider emptied by the filter is written like one that never had models, with null; the
  // hidden count is what tells them apart.
  EXPECT_TRUE(j[1]["models"].is_null());
}

// A provider is live only if its models all carry the live source, compared without regard to
// case. A single model without a source, like b, turns it into mixed, and no live model at all
// gives curated.
TEST(ProviderCatalog, CatalogSourceFollowsModelSources) {
  CleanEnv env;
  auto pm = FromYaml(env, R"(
providers:
  live:
    enabled: true
    models: [{id: a, source: OpenRouter-Live}, {id: b, source: openrouter-live}]
  mixed:
    enabled: true
    models: [{id: a, source: openrouter-live}, {id: b}]
  curated:
    enabled: true
    models: [{id: a, source: openrouter-verified}]
)");
  auto list = pm->GetAvailableProviders();
  EXPECT_EQ(Find(list, "live")->catalog_status.source, "live");
  EXPECT_EQ(Find(list, "mixed")->catalog_status.source, "mixed");
  EXPECT_EQ(Find(list, "curated")->catalog_status.source, "curated");
}

// ---- .env.local and providers.yaml discovery ----

class EnvLocal : public testing::Test {
 protected:
  // Loading .env.local writes straight into the process environment, outside env_. Each name a
  // test file may set is therefore registered here first, so it begins unset and is restored
  // afterwards. The name starting with "export " is deliberate, because the loader keeps that word
  // as part of the name.
  void SetUp() override {
    for (const char* v :
         {"QV_TEST_A", "QV_TEST_B", "export QV_TEST_C", "QV_TEST_D", "QV_TEST_PROJECT", "OPENAI_API_KEY"}) {
      env_.Set(v, std::nullopt);
    }
  }
  void WriteHome(const std::string& text) { home_.Write(".quorvane/.env.local", text); }
  // A second home folder beside the one CleanEnv provides. What WriteHome puts here is found only
  // after the test points HOME at it. Members are destroyed in reverse order, so the folder
  // outlives env_.
  test::TempDir home_{"qv-envhome"};
  CleanEnv env_;
};

TEST_F(EnvLocal, HomeFileFeedsTheEnvironmentAndTheCatalog) {
  env_.Set("HOME", home_.path().string());
  env_.Set("QV_TEST_D", "before");
  // Each line shows one parsing rule. Spaces around name and value are trimmed, quotes are kept,
  // and a line without an equals sign is skipped. The split is at the first equals sign, so
  // QV_TEST_D becomes "a=b" with the carriage return dropped, replacing the earlier value
  // "before".
  WriteHome(
      "# comment\n"
      "  QV_TEST_A = plain value  \n"
      "QV_TEST_B=\"quoted\"\n"
      "export QV_TEST_C=x\n"
      "no equals sign\n"
      "#QV_TEST_D=commented\n"
      "QV_TEST_D=a=b\r\n"
      "OPENAI_API_KEY=sk-from-file\n");
  auto pm = NewProvidersManager("");
  EXPECT_EQ(platform::env::Get("QV_TEST_A"), "plain value");
  EXPECT_EQ(platform::env::Get("QV_TEST_B"), "\"quoted\"");
  EXPECT_EQ(platform::env::Get("export QV_TEST_C"), "x");
  EXPECT_EQ(platform::env::Get("QV_TEST_D"), "a=b");
  // The file is loaded early enough for its keys to count as environment keys in the catalogue.
  EXPECT_EQ(pm->GetAPIKey("openai"), "sk-from-file");
  EXPECT_TRUE(Find(pm->GetAvailableProviders(), "openai")->has_key);
}

// Files in the working folder can redirect providers and keys, so without the opt-in variable both
// the project .env.local and config/providers.yaml are ignored, even though they exist.
TEST_F(EnvLocal, WorkingFolderFilesNeedTheOptIn) {
  env_.Set("HOME", home_.path().string());
  WriteHome("QV_TEST_A=home\n");
  test::TempWorkspace ws(true);
  ws.Write(".env.local", "QV_TEST_A=project\nQV_TEST_PROJECT=1\n");
  ws.Write("config/providers.yaml", "providers: {}\n");

  // The return value is the path of the file that was loaded. The home file comes back as an
  // absolute path, the project file further down as a relative one.
  EXPECT_EQ(LoadEnvLocal(), (home_.path() / ".quorvane/.env.local").string());
  EXPECT_EQ(platform::env::Get("QV_TEST_A"), "home");
  EXPECT_EQ(platform::env::Get("QV_TEST_PROJECT"), "");
  EXPECT_EQ(FindConfigFile(), "");

  // After the opt-in the project file is chosen ahead of the home file, and it overwrites the
  // "home" value left in the environment by the first call. FindConfigFile follows the same switch
  // but returns a full path.
  env_.Set("QUORVANE_ENABLE_PROJECT_ENV_LOCAL", "1");
  EXPECT_EQ(LoadEnvLocal(), ".env.local");
  EXPECT_EQ(platform::env::Get("QV_TEST_A"), "project");
  EXPECT_EQ(platform::env::Get("QV_TEST_PROJECT"), "1");
  EXPECT_EQ(FindConfigFile(), (ws.path() / "config/providers.yaml").string());
}

TEST_F(EnvLocal, HomeProvidersYamlIsFound) {
  env_.Set("HOME", home_.path().string());
  // The empty answer is not remembered: the same call finds the file once it has been written.
  EXPECT_EQ(FindConfigFile(), "");
  home_.Write(".quorvane/providers.yaml", "providers: {}\n");
  EXPECT_EQ(FindConfigFile(), (home_.path() / ".quorvane/providers.yaml").string());
}

// Debug output may name variables and files but must not carry their contents. Both values contain
// the word "secret", so one negative match covers the .env.local path and the reference path
// alike.
TEST_F(EnvLocal, DebugLinesNeverShowValues) {
  env_.Set("HOME", home_.path().string());
  WriteHome("QV_TEST_A=very-secret-value\n");
  env_.Set("QV_TEST_B", "ref-secret");
  test::TempDir dir;
  auto yaml = dir.Write("p.yaml", "providers:\n  acme:\n    enabled: true\n    key: ${QV_TEST_B}\n");
  // The switch is not case-sensitive about "Yes"; "0" at the end of the test turns the output off.
  env_.Set("QUORVANE_DEBUG", "Yes");
  testing::internal::CaptureStderr();
  // The manager is dropped at once; only what its construction prints is of interest.
  NewProvidersManager(yaml.string());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              HasSubstr("[Providers] Found .env.local at: " + (home_.path() / ".quorvane/.env.local").string() + "\n"));
  EXPECT_THAT(err, HasSubstr("[Providers] Set ENV: QV_TEST_A=***\n"));
  // Just the length is printed for a resolved reference: "ref-secret" has 10 characters.
  EXPECT_THAT(err, HasSubstr("[Providers] Resolving ${QV_TEST_B} -> (len=10)\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("secret")));

  // Removing the only candidate file leads to the message for an empty search.
  std::filesystem::remove(home_.path() / ".quorvane/.env.local");
  testing::internal::CaptureStderr();
  NewProvidersManager("");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[Providers] No .env.local found in search paths\n"));

  env_.Set("QUORVANE_DEBUG", "0");
  testing::internal::CaptureStderr();
  // Uses the YAML with a reference again, so there would be something to print if the switch were
  // ignored.
  NewProvidersManager(yaml.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quorvane::config
