#include "cmd/runtime.hpp"

#include <fstream>
#include <iterator>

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
    EXPECT_EQ(rt->agent->Provider.APIKey, c.want_agent_key) << c.name;
    EXPECT_EQ(rt->providers->GetAPIKey("acme"), c.want_manager_key) << c.name;
    EXPECT_EQ(rt->agent->Provider.CredentialMode, c.want_mode) << c.name;
    EXPECT_EQ(rt->agent->Provider.BaseURL, "http://acme.invalid/v1") << c.name;
    EXPECT_EQ(rt->agent->Provider.APIType, c.model == "m1" ? "responses" : "") << c.name;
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
  EXPECT_EQ(rt->agent->Provider.APIKey, "sk-entry");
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
    ASSERT_TRUE(rt->agent->EmbeddingProvider.has_value());
    EXPECT_EQ(rt->agent->EmbeddingProvider->APIKey, c.want) << c.embedding_provider;
    EXPECT_EQ(rt->agent->EmbeddingProvider->Model, "emb");
  }
}

TEST_F(InitRuntimeTest, LimitsSettingsAndLiveMode) {
  config::Settings s = config::DefaultSettings();
  s.provider.provider = "acme";
  s.provider.model = "m1";
  s.provider.max_tokens = 999;
  s.provider.temperature = 0.3;
  s.auto_approval.read_files = true;
  s.live_mode.enabled = false;
  s.live_mode.telegram_token = "tg";
  s.custom_instructions = "be brief";
  s.context.condense_threshold = 55;
  s.tools.disable_llm_correction = true;
  auto rt = Run(s);
  ASSERT_TRUE(rt.has_value());
  // The settings through the one conversion every front end's agent gets.
  EXPECT_EQ(rt->agent->MaxTokens, 999);
  EXPECT_EQ(rt->agent->ContextWindow, 128000);
  EXPECT_EQ(rt->agent->Provider.MaxTokens, 999);
  EXPECT_DOUBLE_EQ(rt->agent->Temperature, 0.3);
  EXPECT_EQ(rt->agent->CustomInstructions, "be brief");
  EXPECT_EQ(rt->agent->Context.condense_threshold, 55);
  EXPECT_TRUE(rt->agent->Tools.disable_llm_correction);
  ASSERT_TRUE(rt->agent->AutoApproval);
  EXPECT_TRUE(rt->agent->AutoApproval->read_files);
  EXPECT_FALSE(rt->agent->SystemPrompt.empty());
  EXPECT_FALSE(rt->agent->EmbeddingProvider.has_value());
  EXPECT_EQ(rt->live.telegram_token, "tg");
  EXPECT_FALSE(rt->live.enabled);
}

// A run mode's approval defaults hold in the runtime's copy whatever the file says
// (approvals off, no record, some on): the file is left as it was, and the switches the
// defaults do not name are the file's.
TEST_F(InitRuntimeTest, ApprovalDefaultsHoldInMemoryOverAnyFile) {
  const auto defaults = [](config::AutoApprovalSettings& a) {
    a.enabled = true;
    a.read_files = true;
  };
  struct Case {
    const char* file;
    bool enabled, read, edit;
  } cases[] = {
      {R"({"provider": {"provider": "acme", "model": "m1"}})", true, true, false},
      {R"({"provider": {"provider": "acme", "model": "m1"}, "auto_approval": {}})", true, true, false},
      {R"({"provider": {"provider": "acme", "model": "m1"}, "auto_approval": {"enabled": false, "edit_files": true}})",
       true, true, true},
  };
  const auto file = home_.ProductDir() / "settings.json";
  for (const auto& c : cases) {
    std::filesystem::create_directories(home_.ProductDir());
    std::ofstream(file, std::ios::trunc) << c.file;
    auto rt = InitRuntime(ws_.path().string(), {.make_providers = [] { return nullptr; }, .approval_defaults = defaults});
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    ASSERT_TRUE(rt->agent->AutoApproval);
    EXPECT_EQ(rt->agent->AutoApproval->enabled, c.enabled) << c.file;
    EXPECT_EQ(rt->agent->AutoApproval->read_files, c.read) << c.file;
    EXPECT_EQ(rt->agent->AutoApproval->edit_files, c.edit) << c.file;
    EXPECT_EQ(rt->settings->auto_approval, *rt->agent->AutoApproval) << c.file;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file) << "the file is not changed";
  }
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
