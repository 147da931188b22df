/*
 * Pins down how typed text becomes a setting, from parsing a word to the value that reaches disk.
 * Two tables drive the pure functions: one maps text to a typed value, the other applies approval
 * words to a settings struct. The fixture tests go through a store backed by a temporary file,
 * reading the file back after successful writes and checking the store in memory after rejected
 * ones.
 */
#include "cmd/settings_writers.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fixtures.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

TEST(ParseSettingValue, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    SettingValue want;
  };
  // JSON gets the first try, so 80 comes back as a Json number, while +5, 007 and .5 are not valid
  // JSON and fall through to the plain integer and float rules. T and False likewise miss JSON's
  // lowercase literals and become plain bools. Text that no rule takes, such as 0x10, stays a
  // string.
  const Case cases[] = {
      {"80", Json(80.0)},                      // JSON number, held as a float
      {"\"80\"", Json("80")},                  // JSON string stays a string
      {"true", Json(true)},
      {"null", Json(nullptr)},
      {"[1,\"a\"]", Json::parse("[1.0,\"a\"]")},
      {"T", true},
      {"False", false},
      {"FALSE", false},
      {"+5", int64_t{5}},
      {"007", int64_t{7}},
      {"-007", int64_t{-7}},
      {"-9223372036854775808", Json(-9223372036854775808.0)},
      {".5", 0.5},
      {"5.", 5.0},
      {"99999999999999999999", Json(1e20)},
      {"light", std::string("light")},
      {"", std::string("")},
      {"yes", std::string("yes")},
      {"0x10", std::string("0x10")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSettingValue(c.text), c.want) << c.text;
  }
}

TEST(SetDottedValue, CreatesAndReplacesObjectsOnThePath) {
  Json tree = Json::parse(R"({"theme":"dark","provider":{"api_keys":{"a":"1"}}})");
  // api_keys is already an object, so b joins a instead of replacing it.
  SetDottedValue(tree, "provider.api_keys.b", Json("2"));
  // The string "dark" can't hold a child, so an object takes its place and the old text is lost.
  SetDottedValue(tree, "theme.x", Json(1));
  // The empty segment between the dots is a key of its own, giving a, then "", then b.
  SetDottedValue(tree, "a..b", Json(true));
  EXPECT_EQ(tree, Json::parse(R"({"theme":{"x":1},"provider":{"api_keys":{"a":"1","b":"2"}},
                                 "a":{"":{"b":true}}})"));
}

class UpdateSettingTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Must stay declared below dir_: members initialise in declaration order, and this path is built
  // from dir_.
  config::Store store_{dir_ / "settings.json", Base()};

  static config::Settings Base() {
    config::Settings s = config::DefaultSettings();
    s.theme = "dark";
    s.provider.max_tokens = 1000;
    s.provider.api_keys = {{"anthropic", "sk-a"}, {"openai", "sk-old"}};
    return s;
  }
  // Loads the file through a second store that starts from empty settings, so the values returned
  // can't come from store_'s memory.
  config::Settings Saved() {
    config::Store again(dir_ / "settings.json", {});
    EXPECT_TRUE(again.Load().has_value());
    return again.Get();
  }
};

TEST_F(UpdateSettingTest, WritesTypedValuesAndKeepsMapEntries) {
  ASSERT_TRUE(UpdateSettingWithStore(store_, "provider.api_keys.openai", "sk-new").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "provider.max_tokens", "2048").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "auto_approval.use_mcp", "T").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "theme", "light").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "provider.temperature", "0.25").has_value());
  auto s = Saved();
  EXPECT_EQ(s.provider.api_keys.at("openai"), "sk-new");
  // Writing the openai entry must leave its neighbour in the map alone.
  EXPECT_EQ(s.provider.api_keys.at("anthropic"), "sk-a");
  EXPECT_EQ(s.provider.max_tokens, 2048);
  EXPECT_TRUE(s.auto_approval.use_mcp);
  EXPECT_EQ(s.theme, "light");
  EXPECT_DOUBLE_EQ(s.provider.temperature, 0.25);
}

// A value that does not fit its setting is an error naming what the setting takes and
// changes nothing; a key that names no setting changes nothing.
TEST_F(UpdateSettingTest, AValueThatFitsNoFieldIsAnErrorAndChangesNothing) {
  struct Case {
    const char* key;
    const char* text;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"nosuchsection.x", "1", "unknown setting \"nosuchsection.x\": nothing was changed"},
      {"context.no_such_switch", "true", "unknown setting \"context.no_such_switch\": nothing was changed"},
      {"provider.max_tokens", "lots", "provider.max_tokens takes a whole number; \"lots\" is not one"},
      {"provider.max_tokens", "5.5", "provider.max_tokens takes a whole number; \"5.5\" is not one"},
      {"auto_approval.use_mcp", "maybe", "auto_approval.use_mcp takes true or false; \"maybe\" is not one"},
      {"theme.sub", "x", "theme.sub: \"x\" does not fit this setting"},
      {"provider.api_keys", "plain", "provider.api_keys takes an object; \"plain\" is not one"},
  };
  for (const auto& c : cases) {
    auto st = UpdateSettingWithStore(store_, c.key, c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st.has_value()) << c.key;
    } else {
      // Has to be an ASSERT, since the next line reads error(), which is there only on failure.
      // That line compares just the start of the message, so further text may follow.
      ASSERT_FALSE(st.has_value()) << c.key;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    // The cases share one store, so this check after each also keeps a stray change from leaking
    // into the next.
    EXPECT_EQ(store_.Get(), Base()) << c.key;
  }
}

// A number or a word typed for a text setting is taken as its text, also where the
// setting is still unset.
TEST_F(UpdateSettingTest, ANumberForATextSettingIsItsText) {
  // ParseSettingValue alone would make 901 a number and true a boolean; the text type of the
  // target setting decides here.
  ASSERT_TRUE(UpdateSettingWithStore(store_, "live_mode.discord_application_id", "901").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "theme", "1").has_value());
  ASSERT_TRUE(UpdateSettingWithStore(store_, "live_mode.discord_guild_id", "true").has_value());
  auto s = Saved();
  EXPECT_EQ(s.live_mode.discord_application_id, "901");
  EXPECT_EQ(s.theme, "1");
  EXPECT_EQ(s.live_mode.discord_guild_id, "true");
}

TEST_F(UpdateSettingTest, SaveFailureIsReturned) {
  config::Store bad(dir_ / "missing-dir" / "sub" / "settings.json", Base());
  std::filesystem::create_directories(dir_ / "missing-dir");
  // With a regular file named sub in the path, settings.json can't be created beneath it, whatever
  // the user's permissions.
  dir_.Write("missing-dir/sub", "a file where a folder should be");
  EXPECT_FALSE(UpdateSettingWithStore(bad, "theme", "light").has_value());
}

TEST(ApplyApprovalMode, WordsSetOrClearTheirFlags) {
  using A = config::AutoApprovalSettings;
  A full;
  full.enabled = full.read_files = full.edit_files = full.execute_safe_commands =
      full.execute_all_commands = full.use_mcp = true;
  A full_then_auto = full;
  // Going from full to auto withdraws only execute_all_commands; edit_files and use_mcp stay on,
  // unlike auto applied to fresh settings, which gives safe.
  full_then_auto.execute_all_commands = false;
  // "ask" takes back what "full" approved beyond reads and safe commands.
  A full_then_ask = full;
  full_then_ask.enabled = false;
  full_then_ask.edit_files = false;
  full_then_ask.execute_all_commands = false;
  full_then_ask.use_mcp = false;
  A safe;
  safe.enabled = safe.read_files = safe.execute_safe_commands = true;

  struct Case {
    const char* before;
    const char* word;
    A want;
  };
  const Case cases[] = {
      {"", "full", full},
      {"", "  FULL ", full},
      {"", "Dangerous", full},
      {"", "auto", safe},
      {"", "safe", safe},
      {"full", "auto", full_then_auto},
      {"full", "ask", full_then_ask},
      {"full", "manual", full_then_ask},
      {"full", "Default", full_then_ask},
      {"full", "sometimes", full},
      {"", "", A{}},
  };
  for (const auto& c : cases) {
    config::Settings s;
    s.auto_approval.max_requests = 7;  // never touched
    s.auto_approval.delete_files = true;
    // Applying two words in turn shows what the second one clears as well as what it sets.
    ApplyApprovalMode(s, c.before);
    ApplyApprovalMode(s, c.word);
    A want = c.want;
    // Repeats the two preset values so the whole struct can be compared, which catches a word that
    // resets either of them.
    want.max_requests = 7;
    want.delete_files = true;
    EXPECT_EQ(s.auto_approval, want) << c.before << " then " << c.word;
  }
}

}  // namespace
}  // namespace quorvane::cmd
