// The agent configuration of the terminal UI mode.
#include "cmd/tui_mode.hpp"

#include <gtest/gtest.h>

#include "agent/controller.hpp"
#include "support/fixtures.hpp"

namespace quorvane::cmd {
namespace {

// Builds a catalogue of one provider, "acme", that has its own key and two models differing in
// credential_mode. The key "cat-key" appears nowhere else, so a test that sees it in a result
// knows it came from the catalogue and not from the settings.
config::ProvidersConfig Catalog() {
  config::ProvidersConfig c;
  config::ProviderConfig acme;
  acme.enabled = true;
  acme.key = "cat-key";
  acme.base_url = "http://acme.invalid/v1";
  config::ModelConfig paid;
  paid.id = "paid";
  paid.credential_mode = "provider_key";
  paid.api_type = "responses";
  config::ModelConfig free;
  free.id = "free";
  free.credential_mode = "none";
  acme.models = {paid, free};
  c.providers["acme"] = acme;
  return c;
}

TEST(UIAgentConfigTest, KeysFollowTheCatalogueAndTheProvidersOwnEntry) {
  struct Case {
    const char* name;
    std::string model, api_key;
    std::map<std::string, std::string> api_keys;
    std::string want_key, want_mode;
  };
  // For "paid", the settings' api_key wins and the catalogue's key fills in when it is empty. For
  // "free", neither is used: "sk-settings" gives "". Only an api_keys entry under the provider's
  // name gets through, giving "sk-entry", and the mode still stays "none".
  const Case cases[] = {
      {"the settings' key", "paid", "sk-settings", {}, "sk-settings", "provider_key"},
      {"the catalogue's key", "paid", "", {}, "cat-key", "provider_key"},
      {"a model that needs no key", "free", "sk-settings", {}, "", "none"},
      {"a model that needs no key, with an entry for its provider", "free", "sk-settings", {{"acme", "sk-entry"}},
       "sk-entry", "none"},
  };
  config::ProvidersManager pm(Catalog(), config::ServiceAddresses{});
  test::TempWorkspace ws;
  for (const auto& c : cases) {
    // Fresh settings for each case, so no key carries over from the case before; the catalogue is
    // shared.
    config::Settings s;
    s.provider.provider = "acme";
    s.provider.model = c.model;
    s.provider.api_key = c.api_key;
    s.provider.api_keys = c.api_keys;
    auto cfg = detail::UIAgentConfig(s, &pm, ws.path().string());
    EXPECT_EQ(cfg->Provider.APIKey, c.want_key) << c.name;
    EXPECT_EQ(cfg->Provider.CredentialMode, c.want_mode) << c.name;
    EXPECT_EQ(cfg->Provider.BaseURL, "http://acme.invalid/v1") << c.name;
  }
}

TEST(UIAgentConfigTest, TakesTheApprovalSwitchesAsTheSettingsHoldThemAndLeavesTheRestAtZero) {
  config::Settings s;
  s.provider.provider = "acme";
  s.provider.model = "paid";
  // These values differ from the zero, empty or false expected below, so a field that was copied
  // over would show.
  s.provider.temperature = 0.7;
  s.provider.top_p = 0.9;
  s.auto_approval.enabled = false;
  s.auto_approval.read_files_external = true;
  s.auto_approval.edit_files = true;
  s.custom_instructions = "always answer in French";
  s.context.enable_code_index = true;
  s.terminal.output_line_limit = 77;
  config::ProvidersManager pm(Catalog(), config::ServiceAddresses{});
  test::TempWorkspace ws;
  // Copied before the call, so the last check can tell whether building the configuration changed
  // its input.
  const config::Settings before = s;
  auto cfg = detail::UIAgentConfig(s, &pm, ws.path().string());
  // An "ask" record stays "ask": nothing is switched on behind the settings' back.
  ASSERT_TRUE(cfg->AutoApproval);
  EXPECT_TRUE(*cfg->AutoApproval == s.auto_approval);
  EXPECT_FALSE(cfg->AutoApproval->enabled);
  // The test sets neither this limit nor the context window, in the settings or in the catalogue.
  EXPECT_EQ(cfg->MaxTokens, 4096);
  EXPECT_EQ(cfg->ContextWindow, 128000);
  // Unlike the sampling values, instructions and index switch, the terminal limit is carried over.
  EXPECT_EQ(cfg->Terminal.output_line_limit, 77);
  EXPECT_EQ(cfg->CustomInstructions, "");
  EXPECT_FALSE(cfg->EnableCodeIndex);
  EXPECT_EQ(cfg->Provider.Temperature, 0);
  EXPECT_EQ(cfg->Provider.TopP, 0);
  EXPECT_FALSE(cfg->SystemPrompt.empty());
  EXPECT_TRUE(s == before) << "the settings record stays as it was";
}

}  // namespace
}  // namespace quorvane::cmd
