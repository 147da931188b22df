// From the settings and the catalogue to a provider's record.
#include "provider/record.hpp"

#include <gtest/gtest.h>

namespace quorvane::provider {
namespace {

// One provider, "acme", with a key and an address of its own, and a model for each
// credential mode the record cares about.
config::ProvidersConfig Catalog() {
  // The two models differ in more than the mode: "free" leaves api_type unset, so the row that
  // picks it expects an empty type, yet still gets the provider's base_url.
  const config::ProviderConfig acme{
      .enabled = true,
      .key = "cat-key",
      .base_url = "http://acme.invalid/v1",
      .models = {{.id = "paid", .credential_mode = "provider_key", .api_type = "responses"},
                 {.id = "free", .credential_mode = "none"}}};
  return {.providers = {{"acme", acme}}};
}

// The rows walk down the order in which key sources win: the settings' api_key, the api_keys entry
// under the provider's name, the user key, then the catalogue's key. With api_key "" and an entry
// of " \t", for example, "sk-user" comes through. A model whose mode is "none" overrides them all,
// so "free" ends with no key although "sk-set" and "sk-entry" are both given.
TEST(RecordFromSettings, KeyModeTypeAndAddressWithAndWithoutTheCatalogue) {
  struct Case {
    const char* name;
    bool catalogue;
    std::string model, api_key;
    std::map<std::string, std::string> api_keys;
    std::string user_key;  // set in the manager
    // Mode and type come from the model's catalogue entry, the address from the provider's. An
    // unknown model therefore loses the first two but keeps the URL, while a row without a
    // catalogue expects all three empty.
    std::string want_key, want_mode, want_type, want_url;
  };
  const std::string url = "http://acme.invalid/v1";
  const Case cases[] = {
      {"the settings' key first",
       true,
       "paid",
       "sk-set",
       {{"acme", "sk-entry"}},
       "sk-user",
       "sk-set",
       "provider_key",
       "responses",
       url},
      {"then the provider's entry",
       true,
       "paid",
       "",
       {{"acme", "sk-entry"}},
       "sk-user",
       "sk-entry",
       "provider_key",
       "responses",
       url},
      {"a blank entry does not count",
       true,
       "paid",
       "",
       {{"acme", " \t"}},
       "sk-user",
       "sk-user",
       "provider_key",
       "responses",
       url},
      {"another provider's entry does not count",
       true,
       "paid",
       "",
       {{"other", "sk-other"}},
       "",
       "cat-key",
       "provider_key",
       "responses",
       url},
      {"then the catalogue's key", true, "paid", "", {}, "", "cat-key", "provider_key", "responses", url},
      {"a model that needs none gets none", true, "free", "sk-set", {{"acme", "sk-entry"}}, "", "", "none", "", url},
      {"an unknown model keeps the key, no mode", true, "nope", "", {}, "", "cat-key", "", "", url},
      // The fault one start-up path had: without a catalogue the settings' own keys
      // still count.
      {"no catalogue: the provider's entry", false, "paid", "", {{"acme", "sk-entry"}}, "", "sk-entry", "", "", ""},
      {"no catalogue: the settings' key", false, "paid", "sk-set", {}, "", "sk-set", "", "", ""},
      {"no catalogue, no key", false, "paid", "", {}, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new manager for each row keeps user keys from leaking: the first row sets "sk-user", and a
    // later one expects "cat-key" with no user key set.
    config::ProvidersManager pm(Catalog(), config::ServiceAddresses{});
    if (!c.user_key.empty()) pm.SetUserKey("acme", c.user_key);
    config::ProviderSettings s{.provider = "acme",
                               .model = c.model,
                               .api_key = c.api_key,
                               .api_keys = c.api_keys,
                               .temperature = 0.5,
                               .top_p = 0.9,
                               .max_tokens = 777};
    // Null stands for running without a catalogue. The manager still exists in those rows but the
    // call never sees it, so a user_key there could not affect the result.
    const ProviderConfig r = RecordFromSettings(s, c.catalogue ? &pm : nullptr);
    EXPECT_EQ(r.Provider, "acme") << c.name;
    EXPECT_EQ(r.Model, c.model) << c.name;
    EXPECT_EQ(r.APIKey, c.want_key) << c.name;
    EXPECT_EQ(r.CredentialMode, c.want_mode) << c.name;
    EXPECT_EQ(r.APIType, c.want_type) << c.name;
    EXPECT_EQ(r.BaseURL, c.want_url) << c.name;
    EXPECT_EQ(r.Temperature, 0.5) << c.name;
    // Exact equality holds for 0.9 only while the value is carried as a double without arithmetic
    // or narrowing; a float on the way would fail here.
    EXPECT_EQ(r.TopP, 0.9) << c.name;
    EXPECT_EQ(r.MaxTokens, 777) << c.name;
  }
}

// An entry under the embedding provider's name wins. The chat key is used only when both providers
// match: without an entry, "acme" gets "sk-chat" but "other" gets an empty key.
TEST(EmbeddingRecordFromSettings, ItsOwnEntryOrTheChatKeyForTheSameProvider) {
  struct Case {
    std::string embedding_provider;
    std::map<std::string, std::string> api_keys;
    // An empty string differs from nullopt: the record exists but carries no key.
    std::optional<std::string> want_key;  // nullopt: no record
  };
  const Case cases[] = {
      {"", {}, std::nullopt},
      {"acme", {}, "sk-chat"},
      {"acme", {{"acme", "sk-own"}}, "sk-own"},
      {"other", {}, ""},
      {"other", {{"other", "sk-emb"}}, "sk-emb"},
  };
  for (const auto& c : cases) {
    config::ProviderSettings s{.provider = "acme",
                               .api_key = "sk-chat",
                               .api_keys = c.api_keys,
                               .embedding_provider = c.embedding_provider,
                               .embedding_model = "emb"};
    auto r = EmbeddingRecordFromSettings(s);
    // Must come before the dereferences below: once both sides agree, skipping an empty r also
    // guarantees that want_key holds a value.
    ASSERT_EQ(r.has_value(), c.want_key.has_value()) << c.embedding_provider;
    if (!r) continue;
    EXPECT_EQ(r->Provider, c.embedding_provider);
    EXPECT_EQ(r->Model, "emb");
    EXPECT_EQ(r->APIKey, *c.want_key) << c.embedding_provider;
  }
}

}  // namespace
}  // namespace quorvane::provider
