/*
 * Checks the two parts of the providers manager that talk to a provider over HTTP: merging
 * OpenRouter's free models into the catalogue, and testing whether a provider accepts an API key.
 * A local server plays the provider; tests queue its answers, run one manager call, then inspect
 * the result, the catalogue and the request received. RefreshOpenRouterFreeModels remembers its
 * first outcome and repeats it, while the Force variant sends a new request, so the order of calls
 * on one manager matters. Key checks report failures as a status word and a message inside the
 * result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "config/clean_env.hpp"
#include "config/providers.hpp"
#include "support/http_server.hpp"

namespace quorvane::config {
namespace {

using namespace std::chrono_literals;
using base::Context;
using test::CleanEnv;
using test::HttpResponse;
using test::HttpServer;

// Gives the caller its own vector, so a list taken before a sync stays as it was and can be
// compared with one taken after. An absent provider gives an empty list.
std::vector<ModelConfig> OpenRouterModels(const ProvidersManager& pm) {
  return pm.GetProviderConfig("openrouter").value_or(ProviderConfig{}).models;
}

// The pointer leads into the caller's vector, so that vector has to outlive it and stay
// unmodified. Null means the id is not listed.
const ModelConfig* ById(const std::vector<ModelConfig>& models, const std::string& id) {
  for (const auto& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

CatalogStatus OpenRouterStatus(const ProvidersManager& pm) {
  for (const auto& p : pm.GetAvailableProviders()) {
    if (p.id == "openrouter") return p.catalog_status;
  }
  return {};
}

// The temporary folder object lives only until the return, so the manager has to be finished with
// the yaml file by the time NewProvidersManager returns.
std::unique_ptr<ProvidersManager> FromYaml(const std::string& yaml) {
  test::TempDir dir;
  return NewProvidersManager(dir.Write("providers.yaml", yaml).string());
}

// ---- free-model sync ----

class FreeModelSync : public testing::Test {
 protected:
  // The spaces around the address are deliberate: the override must be trimmed before use, or no
  // request in these tests would reach the server.
  void SetUp() override { env_.Set("OPENROUTER_MODELS_URL", " " + server_.url() + "/api/v1/models "); }
  CleanEnv env_;
  HttpServer server_;
};

TEST_F(FreeModelSync, MergesFreeModelsIntoTheOpenRouterEntry) {
  // A model is free if its id ends in ":free", in either case, or if both prices parse as zero. So
  // "vendor/words:free" passes despite prices that are not numbers, and "vendor/extra" passes with
  // "+0" and "0e0". "vendor/half" fails on 0.5, "vendor/nums" fails on "abc", and the entry
  // without an id is skipped.
  server_.Enqueue("/api/v1/models", HttpResponse::Json(200, R"({"data":[
    {"id":"qwen/qwen3-coder:free","name":"Renamed","context_length":1,
     "pricing":{"prompt":"0.1","completion":"0.1"},"supported_parameters":["tools"]},
    {"id":"minimax/minimax-m3","name":"MiniMax Paid","pricing":{"prompt":"0.000001","completion":"0.000002"}},
    {"id":"vendor/new-model:FREE","context_length":8192,"supported_parameters":["temperature","tools"]},
    {"id":"vendor/zero","name":"  ","context_length":4096,"pricing":{"prompt":"0","completion":"0.0"},
     "supported_parameters":["tool_choice"]},
    {"id":"vendor/half","pricing":{"prompt":"0","completion":"0.5"}},
    {"id":"vendor/words:free","name":"Words","pricing":{"prompt":"free","completion":"n/a"}},
    {"id":"vendor/nums","pricing":{"prompt":"abc","completion":"0"}},
    {"id":"","name":"nameless","pricing":{"prompt":"0","completion":"0"}},
    {"id":"vendor/zero","name":"Zero Again","context_length":1,"supported_parameters":["tools"],
     "pricing":{"prompt":"0","completion":"0"}},
    {"id":"vendor/extra","unknown":{"nested":[1,2]},"pricing":{"prompt":"+0","completion":"0e0"}}
  ]})"));
  auto pm = NewProvidersManager("");
  auto before = OpenRouterModels(*pm);
  ASSERT_TRUE(pm->RefreshOpenRouterFreeModels(Context::Background()));

  auto after = OpenRouterModels(*pm);
  // The four additions are new-model, zero, words and extra. They follow the catalogue entries in
  // the order of the answer, which is why they can be checked by index below.
  ASSERT_EQ(after.size(), before.size() + 4);
  // Catalogue entries keep their place and everything but the free fields; the listed
  // catalogue model only gains the live source it lacked.
  ModelConfig qwen = before[0];
  qwen.source = "openrouter-live";
  EXPECT_EQ(after[0], qwen);
  EXPECT_EQ(after[0].name, "Qwen 3 Coder (Free)");
  EXPECT_EQ(std::vector<ModelConfig>(after.begin() + 1, after.begin() + before.size()),
            std::vector<ModelConfig>(before.begin() + 1, before.end()));
  // The server lists this catalogue model with prices above zero, so the sync must not mark it
  // free.
  EXPECT_EQ(ById(after, "minimax/minimax-m3")->free, false);

  const ModelConfig* a = &after[before.size()];
  EXPECT_EQ(a->id, "vendor/new-model:FREE");
  // The answer gives no name, so the id stands in for it.
  EXPECT_EQ(a->name, "vendor/new-model:FREE");
  EXPECT_EQ(a->context_window, 8192);
  EXPECT_TRUE(a->free);
  EXPECT_TRUE(a->supports_tools);
  EXPECT_EQ(a->access_mode, "free");
  EXPECT_EQ(a->source, "openrouter-live");
  EXPECT_EQ(a->input_price, 0);

  const ModelConfig* z = &after[before.size() + 1];
  EXPECT_EQ(z->id, "vendor/zero");
  // The first sighting named it (blank name -> id); the repeat only adds tool support.
  EXPECT_EQ(z->name, "vendor/zero");
  // The window of 4096 comes from the first entry; the repeat's value of 1 does not replace it.
  EXPECT_EQ(z->context_window, 4096);
  EXPECT_TRUE(z->supports_tools);

  EXPECT_EQ(after[before.size() + 2].id, "vendor/words:free");
  EXPECT_EQ(after[before.size() + 2].name, "Words");
  // This model lists no supported parameters, so no tool support is claimed for it.
  EXPECT_FALSE(after[before.size() + 2].supports_tools);
  EXPECT_EQ(after[before.size() + 3].id, "vendor/extra");
  EXPECT_EQ(ById(after, "vendor/half"), nullptr);
  EXPECT_EQ(ById(after, "vendor/nums"), nullptr);

  auto status = OpenRouterStatus(*pm);
  // "mixed" means that the list now holds live entries next to curated ones. A successful sync
  // that brings no models leaves "curated" instead.
  EXPECT_EQ(status.source, "mixed");
  EXPECT_EQ(status.error, "");
  EXPECT_FALSE(status.refreshed_at.empty());
  EXPECT_EQ(server_.LastRequest().method, "GET");
}

TEST_F(FreeModelSync, ExistingModelGainsOnlyMissingValues) {
  auto pm = FromYaml(R"(
providers:
  openrouter:
    enabled: true
    models:
      - {id: "a/named", name: Named, context_window: 1000, source: curated-list, access_mode: byok}
      - {id: "a/blank", name: " ", supports_tools: true}
)");
  server_.Enqueue("/api/v1/models", HttpResponse::Json(200, R"({"data":[
    {"id":"a/named","name":"Other","context_length":5,"pricing":{"prompt":"0","completion":"0"}},
    {"id":"a/blank","name":"Filled","context_length":64000,"pricing":{"prompt":"0","completion":"0"}}
  ]})"));
  ASSERT_TRUE(pm->ForceRefreshOpenRouterFreeModels(Context::Background()));
  auto models = OpenRouterModels(*pm);
  ASSERT_EQ(models.size(), 2u);
  // The whole record is compared, so a field the sync should have left alone shows up as a
  // difference. Name, window and source keep the values from the yaml file; access_mode goes from
  // "byok" to "free" and the free flag is set.
  ModelConfig named;
  named.id = "a/named";
  named.name = "Named";
  named.context_window = 1000;
  named.source = "curated-list";
  named.access_mode = "free";
  named.free = true;
  EXPECT_EQ(models[0], named);
  // A name made only of spaces counts as missing, so the live name fills it, just as the live
  // window fills the absent one.
  EXPECT_EQ(models[1].name, "Filled");
  EXPECT_EQ(models[1].context_window, 64000);
  EXPECT_EQ(models[1].source, "openrouter-live");
  // The answer names no parameters, and that must not clear the tool support given in the yaml
  // file.
  EXPECT_TRUE(models[1].supports_tools);
}

TEST_F(FreeModelSync, FailuresAreRecordedAndReportedUntilASyncSucceeds) {
  struct Case {
    HttpResponse response;
    std::string error;
  };
  std::vector<Case> cases = {
      {HttpResponse::Json(500, "{}"), "openrouter models returned HTTP 500"},
      {HttpResponse::Json(404, "{}"), "openrouter models returned HTTP 404"},
      {HttpResponse::Json(200, "{\"data\": [ {\"id\": 1} ]}"), "cannot unmarshal number 1 into model list field"},
      {HttpResponse::Json(200, "<html>"), "invalid character"},
      {HttpResponse::Drop(), "GET " + server_.url() + "/api/v1/models: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each row needs a new manager, because the outcome of the first sync is remembered per
    // manager.
    auto pm = NewProvidersManager("");
    // The server is shared by all rows and its count keeps growing, so the check below compares
    // against this starting value.
    size_t requests = server_.RequestCount();
    server_.Enqueue("/api/v1/models", c.response);
    auto st = pm->RefreshOpenRouterFreeModels(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::HasSubstr(c.error));
    EXPECT_EQ(OpenRouterStatus(*pm).error, st.error().message());
    EXPECT_EQ(OpenRouterStatus(*pm).refreshed_at, "");
    // A failed sync leaves the thirteen built-in models in place.
    EXPECT_EQ(OpenRouterModels(*pm).size(), 13u);
    // Later calls report the same outcome without asking again.
    auto again = pm->RefreshOpenRouterFreeModels(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), st.error().message());
    EXPECT_EQ(server_.RequestCount(), requests + 1);

    server_.Enqueue("/api/v1/models", HttpResponse::Json(200, R"({"data":[]})"));
    ASSERT_TRUE(pm->ForceRefreshOpenRouterFreeModels(Context::Background()));
    // The forced sync has replaced the remembered failure, so the plain call now reports success.
    EXPECT_TRUE(pm->RefreshOpenRouterFreeModels(Context::Background()));
    EXPECT_EQ(OpenRouterStatus(*pm).error, "");
    EXPECT_EQ(OpenRouterStatus(*pm).source, "curated");
  }
}

TEST_F(FreeModelSync, ConcurrentFirstCallersShareOneSync) {
  // The delay holds the first sync open long enough for the other threads to arrive while it is
  // still running.
  server_.SetHandler([](const test::HttpRequest&) {
    std::this_thread::sleep_for(100ms);
    return HttpResponse::Json(200, R"({"data":[{"id":"x/y:free"}]})");
  });
  auto pm = NewProvidersManager("");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (pm->RefreshOpenRouterFreeModels(Context::Background())) ++ok;
      // Readers run while the sync may be merging.
      EXPECT_FALSE(pm->GetAvailableProviders().empty());
    });
  }
  for (auto& t : threads) t.join();
  // All six callers get the shared success, yet the server sees one request. The catalogue grows
  // by exactly one model, from 13 to 14.
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(OpenRouterModels(*pm).size(), 14u);
}

TEST_F(FreeModelSync, DisabledMarkShowsUntilTheNextSync) {
  auto pm = NewProvidersManager("");
  // The mark only changes the status that is shown. It sends nothing, and the next successful sync
  // clears it.
  pm->MarkOpenRouterFreeModelSyncDisabled();
  EXPECT_EQ(OpenRouterStatus(*pm).error, "Live sync disabled");
  EXPECT_EQ(server_.RequestCount(), 0u);
  server_.Enqueue("/api/v1/models", HttpResponse::Json(200, R"({"data":[]})"));
  ASSERT_TRUE(pm->ForceRefreshOpenRouterFreeModels(Context::Background()));
  EXPECT_EQ(OpenRouterStatus(*pm).error, "");
}

TEST_F(FreeModelSync, NothingIsSentWithoutAnEnabledOpenRouterEntry) {
  auto pm = FromYaml("providers:\n  openrouter:\n    enabled: false\n  openai:\n    enabled: true\n");
  // Nothing to sync counts as success, not as an error, both here and for any caller that checks
  // the returned status.
  EXPECT_TRUE(pm->RefreshOpenRouterFreeModels(Context::Background()));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FreeModelSync, DefaultAddressUsesTheOpenRouterHost) {
  // An override of nothing but spaces counts as unset, so the address is built from the OpenRouter
  // host plus /api/v1/models.
  env_.Set("OPENROUTER_MODELS_URL", "  ");
  ServiceAddresses a;
  a.openrouter = server_.url();
  auto pm = NewProvidersManager("", a);
  // A null list is accepted like an empty one.
  server_.Enqueue("/api/v1/models", HttpResponse::Json(200, R"({"data":null})"));
  EXPECT_TRUE(pm->ForceRefreshOpenRouterFreeModels(Context::Background()));
  EXPECT_EQ(server_.LastRequest().path, "/api/v1/models");
}

// The first answer is immediate and shows that the endpoint works, so the later failure can only
// come from the deadline. The second answer holds back its headers for 2 seconds while the context
// allows 150 ms.
TEST_F(FreeModelSync, CancelledContextEndsTheSync) {
  server_.Enqueue("/api/v1/models", HttpResponse::Json(200, "{}"));
  // The response is built in a lambda that is called on the spot, because the delay has to be set
  // on a response object before it is queued.
  server_.Enqueue("/api/v1/models", [] {
    HttpResponse r = HttpResponse::Json(200, "{}");
    r.header_delay = 2s;
    return r;
  }());
  auto pm = NewProvidersManager("");
  ASSERT_TRUE(pm->ForceRefreshOpenRouterFreeModels(Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto st = pm->ForceRefreshOpenRouterFreeModels(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsDeadline());
  // The limit lies between the 150 ms deadline and the 2 second delay, so it fails if the sync
  // waits for the server and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cancel();
}

// ---- key check ----

class KeyCheck : public testing::Test {
 protected:
  // Writes a catalogue with a single enabled provider whose address is the test's own server. The
  // address is quoted in the yaml because it may contain characters such as # that yaml would
  // otherwise read as syntax.
  std::unique_ptr<ProvidersManager> Manager(const std::string& id, const std::string& base_url) {
    return FromYaml(fmt::format("providers:\n  {}:\n    enabled: true\n    base_url: \"{}\"\n", id, base_url));
  }
  ProviderKeyValidationResult Check(ProvidersManager& pm, const std::string& id, const std::string& key) {
    return pm.ValidateProviderKey(Context::Background(), id, key);
  }
  CleanEnv env_;
  HttpServer server_;
};

TEST_F(KeyCheck, StatusWordsFollowTheAnswer) {
  struct Case {
    int status;
    bool ok;
    const char* word;
    const char* message;
  };
  // The status code alone picks the word. 401 and 403 reject the key, 404 and 405 mean the
  // endpoint offers no such check, and 5xx counts as a network error. Other codes, such as 429 or
  // a 302 without a target, fall under "unauthorized" with the number in the message.
  const Case cases[] = {
      {200, true, "valid", "Key connected."},
      {204, true, "valid", "Key connected."},
      {401, false, "unauthorized", "Provider rejected this API key."},
      {403, false, "unauthorized", "Provider rejected this API key."},
      {404, false, "unsupported", "Provider key check is not supported for this endpoint."},
      {405, false, "unsupported", "Provider key check is not supported for this endpoint."},
      {429, false, "unauthorized", "Provider returned HTTP 429."},
      {302, false, "unauthorized", "Provider returned HTTP 302."},
      {500, false, "network_error", "Provider returned HTTP 500."},
      {503, false, "network_error", "Provider returned HTTP 503."},
  };
  auto pm = Manager("deepseek", server_.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The large body that is not JSON must not influence the result.
    server_.Enqueue("/models", HttpResponse::Json(c.status, std::string(100000, 'x')));
    int64_t before = base::UnixMilli();
    // The id and the key are both padded with spaces; the result and the Authorization header must
    // show them trimmed.
    auto r = Check(*pm, " deepseek ", " sk-1 ");
    EXPECT_EQ(r.provider_id, "deepseek");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status, c.word);
    EXPECT_EQ(r.message, c.message);
    EXPECT_GE(r.checked_at, before);
    EXPECT_LE(r.checked_at, base::UnixMilli());
    EXPECT_EQ(server_.LastRequest().Header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(server_.LastRequest().Header("Accept"), "application/json");
  }
}

TEST_F(KeyCheck, AddressAndAuthenticationPerProvider) {
  struct Case {
    const char* id;
    std::string base;  // appended to the server address
    const char* target;
    const char* auth;  // Authorization header expected
  };
  // The check address is derived from the configured base. A known endpoint path at the end, such
  // as /chat/completions/ or /messages, gives way to /models, and a base already ending in /models
  // in any case is kept as written. Query and fragment are dropped, so "/v1/MODELS?x=1#frag"
  // becomes "/v1/MODELS". Gemini goes to /v1beta/models whether its base ends in /openai/ or has
  // no path at all.
  const Case cases[] = {
      {"openai", "/v1/chat/completions/", "/v1/models", "Bearer k-1"},
      {"xai", "/v1/models", "/v1/models", "Bearer k-1"},
      {"mistral", "/v1/MODELS?x=1#frag", "/v1/MODELS", "Bearer k-1"},
      {"minimax", "/proxy/v1/messages", "/proxy/v1/models", "Bearer k-1"},
      {"zhipu", "/api/paas/v4", "/api/paas/v4/models", "Bearer k-1"},
      {"openrouter", "", "/models", "Bearer k-1"},
      {"anthropic", "/v1/messages", "/v1/models", ""},
      {"gemini", "/v1beta/openai/", "/v1beta/models?key=k-1", ""},
      {"gemini", "", "/v1beta/models?key=k-1", ""},
      {"custom", "/base/", "/base/models", "Bearer k-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.base);
    auto pm = Manager(c.id, server_.url() + c.base);
    // Queued for any path, so a wrongly built address shows up in the target comparison and not as
    // a failed check.
    server_.Enqueue("*", HttpResponse::Json(200, "{}"));
    auto r = Check(*pm, c.id, "k-1");
    EXPECT_EQ(r.status, "valid");
    auto req = server_.LastRequest();
    EXPECT_EQ(req.target, c.target);
    // Empty for Anthropic and Gemini: the first takes the key in x-api-key and the second in the
    // query string, and neither may send it as a bearer token too.
    EXPECT_EQ(req.Header("Authorization"), c.auth);
    if (std::string(c.id) == "anthropic") {
      EXPECT_EQ(req.Header("x-api-key"), "k-1");
      EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
    } else {
      EXPECT_FALSE(req.HasHeader("x-api-key"));
    }
  }

  // The key in the query is escaped.
  auto pm = Manager("gemini", server_.url());
  server_.Enqueue("*", HttpResponse::Json(200, "{}"));
  EXPECT_TRUE(Check(*pm, "gemini", "a b&c=d/é").ok);
  EXPECT_EQ(server_.LastRequest().QueryParam("key"), "a b&c=d/é");
  // The space becomes +, & becomes %26, = becomes %3D and / becomes %2F, while é is escaped as its
  // two UTF-8 bytes, C3 and A9. Unescaped, the & would cut the key short and start a second
  // parameter.
  EXPECT_EQ(server_.LastRequest().query, "key=a+b%26c%3Dd%2F%C3%A9");
}

TEST_F(KeyCheck, BuiltInCheckAddressesUseTheServiceHosts) {
  ServiceAddresses a;
  // Sends the built-in hosts to the test server. The yaml below gives no base_url, so the paths
  // come from the built-in check addresses.
  a.openai = a.anthropic = a.xai = a.deepseek = a.gemini = a.zhipu = a.openrouter = a.minimax = a.mistral =
      server_.url();
  struct Case {
    const char* id;
    const char* target;
  };
  // Paths differ by service: DeepSeek has no version prefix and OpenRouter has /api/v1. That
  // differs from the earlier test, where an OpenRouter base without a path led to /models.
  // "zhipu-coding" is checked at the Zhipu host.
  const Case cases[] = {
      {"openai", "/v1/models"},         {"anthropic", "/v1/models"},        {"xai", "/v1/models"},
      {"deepseek", "/models"},          {"gemini", "/v1beta/models?key=k"}, {"zhipu-coding", "/api/paas/v4/models"},
      {"openrouter", "/api/v1/models"}, {"minimax", "/v1/models"},          {"mistral", "/v1/models"},
  };
  test::TempDir dir;
  std::string yaml = "providers:\n";
  for (const auto& c : cases) yaml += fmt::format("  {}:\n    enabled: true\n", c.id);
  auto pm = NewProvidersManager(dir.Write("p.yaml", yaml).string(), a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.Enqueue("*", HttpResponse::Json(200, "{}"));
    EXPECT_EQ(Check(*pm, c.id, "k").status, "valid");
    EXPECT_EQ(server_.LastRequest().target, c.target);
  }
}

TEST_F(KeyCheck, RefusalsSendNothing) {
  // The doubled braces are literal braces to fmt, and {0} repeats the server address. The entries
  // that are refused for their kind or for being disabled have a working address, so the refusal
  // cannot be blamed on it.
  auto pm = FromYaml(fmt::format(R"(
providers:
  vorn: {{enabled: true, key_source: hosted, base_url: "{0}"}}
  plan: {{enabled: true, access_mode: subscription, base_url: "{0}"}}
  off: {{enabled: false, base_url: "{0}"}}
  bare: {{enabled: true, base_url: "example.com/v1"}}
  hostless: {{enabled: true, base_url: "http:///v1"}}
  portonly: {{enabled: true, base_url: "localhost:8080"}}
  unknown: {{enabled: true}}
  deepseek: {{enabled: true, base_url: "{0}"}}
)",
                                 server_.url()));
  struct Case {
    const char* id;
    const char* key;
    const char* word;
    const char* message;
  };
  const Case cases[] = {
      {"deepseek", "  ", "no_key", "Enter an API key first."},
      {"vorn", "k", "unsupported", "Vorn Account providers do not use BYOK API keys."},
      {"plan", "k", "unsupported", "Vorn Account providers do not use BYOK API keys."},
      {"off", "k", "unsupported", "Provider is not configured."},
      {"missing", "k", "unsupported", "Provider is not configured."},
      {"bare", "k", "unsupported", "Provider endpoint is invalid."},
      {"hostless", "k", "unsupported", "Provider endpoint is invalid."},
      {"portonly", "k", "unsupported", "Provider endpoint is invalid."},
      {"unknown", "k", "unsupported", "Provider key check is not supported."},
      {"deepseek", "k\r\nX-Injected: 1", "network_error", "Could not reach provider endpoint."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Check(*pm, c.id, c.key);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.word);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  // An empty provider id is left out of the JSON, and checked_at is written as checkedAt.
  EXPECT_EQ(base::json::Dump(ToJson(ProviderKeyValidationResult{"", false, "no_key", "Enter an API key first.", 7})),
            R"({"ok":false,"status":"no_key","message":"Enter an API key first.","checkedAt":7})");

  // The built-in gateway never reaches the network either.
  CleanEnv clean;
  auto builtin = NewProvidersManager("");
  EXPECT_EQ(Check(*builtin, "vorn", "k").status, "unsupported");
}

TEST_F(KeyCheck, UnreachableEndpointIsANetworkError) {
  std::string url;
  {
    // The inner scope shuts this server down again, leaving an address at which nothing listens.
    HttpServer gone;
    url = gone.url();
  }
  auto pm = Manager("deepseek", url);
  auto r = Check(*pm, "deepseek", "k");
  EXPECT_EQ(r.status, "network_error");
  EXPECT_EQ(r.message, "Could not reach provider endpoint.");

  // A different failure from the one above: the connection is made but closed without an answer.
  // Both give the same status word.
  server_.Enqueue("/models", HttpResponse::Drop());
  auto dropped = Manager("deepseek", server_.url());
  EXPECT_EQ(Check(*dropped, "deepseek", "k").status, "network_error");
}

TEST_F(KeyCheck, KeyNeverFollowsARedirectToAnotherHost) {
  HttpServer other;
  other.SetHandler([](const test::HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  // Answers for one path are used in the order they were queued. The first check consumes this
  // redirect to the other server, and the 200 queued last for the same path is left for the second
  // check.
  server_.Enqueue("/v1/models", HttpResponse::Json(302, "").Header("Location", other.url() + "/v1/models"));
  server_.Enqueue("/old/models", HttpResponse::Json(301, "").Header("Location", "/v1/models"));
  server_.Enqueue("/v1/models", HttpResponse::Json(200, "{}"));

  auto pm = Manager("openai", server_.url() + "/v1");
  auto r = Check(*pm, "openai", "sk-secret");
  EXPECT_EQ(r.status, "unauthorized");
  // The unfollowed redirect is itself the final answer, so it is judged by its code, 302.
  EXPECT_EQ(r.message, "Provider returned HTTP 302.");
  // The other server would have answered 200, so following the redirect would have reported the
  // key as valid as well as handing it over.
  EXPECT_EQ(other.RequestCount(), 0u);

  // A redirect on the same host is followed.
  auto same = Manager("openai", server_.url() + "/old");
  EXPECT_EQ(Check(*same, "openai", "sk-secret").status, "valid");
  // The last path shows that the second check went from /old/models to /v1/models, which its
  // relative Location header named.
  EXPECT_EQ(server_.LastRequest().path, "/v1/models");
}

}  // namespace
}  // namespace quorvane::config
