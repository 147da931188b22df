#include "cmd/runtime.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace quorvane::cmd {
namespace {

config::ProvidersConfig Catalog() {
  config::ProvidersConfig c;
  config::ProviderConfig acme;
  acme.enabled = true;
  acme.key = "cat-key";
  acme.base_url = "http://acme.invalid/v1";
  config::ModelConfig m1;
  m1.id = "m1";
  m1.credential_mode = "provider_key";
  m1.api_type = "responses";
  config::ModelConfig free1;
  free1.id = "free1";
  free1.credential_mode = "none";
  acme.models = {m1, free1};
  c.providers["acme"] = acme;
  config::ProviderConfig other;
  other.enabled = true;
  other.models = {m1};
  c.providers["other"] = other;
  return c;
}

class InitRuntimeTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::TempWorkspace ws_;

  base::Result<Runtime> Run(const config::Settings& s, std::string preset_user_key = "") {
    {
      config::Store store(home_.ProductDir() / "settings.json", s);
      std::filesystem::create_directories(home_.ProductDir());
      EXPECT_TRUE(store.Save().has_value());
    }
    RuntimeOptions o;
    o.make_providers = [preset_user_key] {
      auto pm = std::make_unique<config::ProvidersManager>(Catalog(), config::ServiceAddresses{});
      if (!preset_user_key.empty()) pm->SetUserKey("acme", preset_user_key);
      return pm;
    };
    return InitRuntime(ws_.path().string(), o);
  }
};

TEST_F(InitRuntimeTest, KeyPrecedence) {
  struct Case {
    std::string name, model, api_key;
    std::map<std::string, std::string> api_keys;
    std::string preset_user_key;
    std::string want_agent_key, want_manager_key, want_mode;
  };
  const Case cases[] = {
      {"api_key wins over its api_keys entry", "m1", "sk-set", {{"acme", "sk-other"}}, "", "sk-set", "sk-set",
       "provider_key"},
      {"api_keys entry", "m1", "", {{"acme", "sk-entry"}}, "", "sk-entry", "sk-entry", "provider_key"},
      {"catalogue key", "m1", "", {}, "", "cat-key", "cat-key", "provider_key"},
      {"blank entry removes the user key", "m1", "", {{"acme", "  "}}, "sk-preset", "cat-key", "cat-key",
       "provider_key"},
      {"credential none clears the key", "free1", "sk-set", {}, "", "", "sk-set", "none"},
      {"unknown model", "nope", "", {}, "", "cat-key", "cat-key", ""},
  };
  for (const auto& c : cases) {
    config::Settings s = config::DefaultSettings();
    s.provider.provider = "acme";
    s.provider.model = c.model;
    s.provider.api_key = c.api_key;
    s.provider.api_keys = c.api_keys;
    auto rt = Run(s, c.preset_user_key);
    ASSERT_TRUE(rt.has_value()) << c.name;
    EXPECT_EQ(rt->agent.provider.APIKey, c.want_agent_key) << c.name;
    EXPECT_EQ(rt->providers->GetAPIKey("acme"), c.want_manager_key) << c.name;
    EXPECT_EQ(rt->agent.provider.CredentialMode, c.want_mode) << c.name;
    EXPECT_EQ(rt->agent.provider.BaseURL, "http://acme.invalid/v1") << c.name;
    EXPECT_EQ(rt->agent.provider.APIType, c.model == "m1" ? "responses" : "") << c.name;
  }
}

// Start-up once resolved the key without the settings' `api_keys`: without a providers
// manager an entry for the chosen provider was lost.
TEST_F(InitRuntimeTest, WithoutAProvidersManagerTheSettingsEntryIsTheKey) {
  config::Settings s = config::DefaultSettings();
  s.provider.provider = "acme";
  s.provider.model = "m1";
  s.provider.api_keys = {{"acme", "sk-entry"}};
  {
    config::Store store(home_.ProductDir() / "settings.json", s);
    std::filesystem::create_directories(home_.ProductDir());
    ASSERT_TRUE(store.Save().has_value());
  }
  auto rt = InitRuntime(ws_.path().string(), {.make_providers = [] { return nullptr; }});
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  EXPECT_EQ(rt->providers, nullptr);
  EXPECT_EQ(rt->agent.provider.APIKey, "sk-entry");
}

TEST_F(InitRuntimeTest, EmbeddingKey) {
  struct Case {
    std::string embedding_provider;
    std::map<std::string, std::string> api_keys;
    std::string want;
  };
  const Case cases[] = {
      {"acme", {}, "sk-chat"},                       // the chat provider's key
      {"other", {}, ""},                             // a different provider has none
      {"other", {{"other", "sk-emb"}}, "sk-emb"},
  };
  for (const auto& c : cases) {
    config::Settings s = config::DefaultSettings();
    s.provider.provider = "acme";
    s.provider.model = "m1";
    s.provider.api_key = "sk-chat";
    s.provider.api_keys = c.api_keys;
    s.provider.embedding_provider = c.embedding_provider;
    s.provider.embedding_model = "emb";
    auto rt = Run(s);
    ASSERT_TRUE(rt.has_value());
    ASSERT_TRUE(rt->agent.embedding.has_value());
    EXPECT_EQ(rt->agent.embedding->APIKey, c.want) << c.embedding_provider;
    EXPECT_EQ(rt->agent.embedding->Model, "emb");
  }
}

TEST_F(InitRuntimeTest, FixedLimitsLiveCopyAndLiveMode) {
  config::Settings s = config::DefaultSettings();
  s.provider.provider = "acme";
  s.provider.model = "m1";
  s.provider.max_tokens = 999;
  s.auto_approval.read_files = true;
  s.live_mode.enabled = false;
  s.live_mode.telegram_token = "tg";
  s.custom_instructions = "be brief";
  auto rt = Run(s);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->agent.max_tokens, 4096);
  EXPECT_EQ(rt->agent.context_window, 128000);
  EXPECT_EQ(rt->agent.provider.MaxTokens, 999);
  EXPECT_EQ(rt->agent.custom_instructions, "be brief");
  EXPECT_FALSE(rt->agent.embedding.has_value());
  EXPECT_EQ(rt->live.telegram_token, "tg");
  ASSERT_EQ(rt->agent.auto_approval, &rt->settings->auto_approval);
  rt->agent.auto_approval->edit_files = true;
  EXPECT_TRUE(rt->settings->auto_approval.edit_files);
  EXPECT_FALSE(rt->store->Get().auto_approval.edit_files);  // never reaches the file
}

TEST_F(InitRuntimeTest, BrokenSettingsFileIsTheError) {
  std::filesystem::create_directories(home_.ProductDir());
  std::ofstream(home_.ProductDir() / "settings.json") << "{broken";
  auto rt = InitRuntime(ws_.path().string());
  ASSERT_FALSE(rt.has_value());
  EXPECT_NE(rt.error().message().find("settings.json"), std::string::npos) << rt.error().message();
}

}  // namespace
}  // namespace quorvane::cmd
