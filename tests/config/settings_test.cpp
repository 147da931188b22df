/*
 * Checks the settings store against real files in a throwaway home directory, from first creation
 * through loading, repair, saving and concurrent updates. Most tests write a settings file by
 * hand, open it with NewStore and compare the record from Get; others build a Store on a path and
 * call Load or Save themselves. The two routes differ: NewStore creates a missing file and may
 * take a provider from the environment, while a directly built Store holds the record it was given
 * until Load replaces it. Rereading through a second store is how the tests separate what reached
 * the disk from what is only in memory.
 */
#include "config/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "config/clean_env.hpp"
#include "platform/fs.hpp"

namespace quorvane::config {
namespace {

using test::CleanEnv;

// Compared byte for byte with a newly created file, so key order, two-space indentation, the bare
// 1 for top_p and the missing final newline all count. Optional values that are unset, such as the
// approval limits max_requests and max_cost_usd, have no key here. Changing a default or adding a
// field that is always written means changing this text too.
constexpr const char* kNewSettingsFile = R"({
  "tools": {
    "disable_llm_correction": false
  },
  "provider": {
    "provider": "vorn",
    "model": "qwen/qwen3-coder:free",
    "api_key": "",
    "top_p": 1,
    "max_tokens": 4096
  },
  "auth": {},
  "live_mode": {
    "enabled": false,
    "telegram_token": "",
    "telegram_chat_id": 0,
    "allowed_user_ids": null,
    "discord_require_mention": true
  },
  "context": {
    "auto_condense": true,
    "condense_threshold": 70,
    "sliding_window_size": 20,
    "show_context_indicator": true,
    "enable_checkpoints": true,
    "checkpoint_on_writes": true,
    "enable_code_index": true,
    "workspace_index_enabled": true,
    "workspace_index_auto_briefing": false,
    "cloud_index_enabled": false,
    "max_fragment_tokens": 10000,
    "show_contributor_panel": true
  },
  "auto_approval": {
    "enabled": false,
    "read_files": false,
    "read_files_external": false,
    "edit_files": false,
    "edit_files_external": false,
    "execute_safe_commands": false,
    "execute_all_commands": false,
    "delete_files": false,
    "delete_files_external": false,
    "use_browser": false,
    "use_mcp": false,
    "enable_notifications": false
  },
  "mode_models": {
    "plan": {},
    "act": {}
  },
  "terminal": {
    "output_line_limit": 500
  },
  "skills": {},
  "theme": "dark"
})";

std::filesystem::path SettingsPath(const CleanEnv& env) { return env.home().ProductDir() / "settings.json"; }

// The folder is created first because these tests put the file in place before any store has run.
// A failed ASSERT in here leaves only this helper, not the calling test, so the caller would carry
// on without the file.
void WriteSettings(const CleanEnv& env, const std::string& text) {
  ASSERT_TRUE(platform::MakeDirs(env.home().ProductDir()));
  ASSERT_TRUE(platform::WriteFileAtomic(SettingsPath(env), text, 0600));
}

// Returns the record by value because the environment and the store both end with this call.
// ASSERT macros need a void function, so a failed open is recorded with EXPECT and a blank
// Settings is returned; the caller's own checks then run against that blank record.
Settings OpenWith(const std::string& text) {
  CleanEnv env;
  WriteSettings(env, text);
  auto store = NewStore();
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? (*store)->Get() : Settings{};
}

TEST(SettingsStore, NewStoreWritesDefaultsByteForByteOwnerOnly) {
  CleanEnv env;
  auto store = NewStore();
  ASSERT_TRUE(store) << store.error().message();
  auto text = platform::ReadFile(SettingsPath(env));
  ASSERT_TRUE(text);
  // Whole-text equality, not a parsed comparison, so a change in formatting alone fails here.
  EXPECT_EQ(*text, kNewSettingsFile);
  EXPECT_EQ(platform::FileMode(SettingsPath(env)).value_or(0), 0600u);
  // The mask leaves just the permission bits of the folder's mode, so other mode bits cannot upset
  // the comparison with 0700.
  EXPECT_EQ(platform::FileMode(env.home().ProductDir()).value_or(0) & 0777, 0700u);
  EXPECT_EQ((*store)->Get(), DefaultSettings());
}

// The order of the key variables decides, not the order in which they are set. With DeepSeek and
// Zhipu both set, DeepSeek wins and brings its own default model, deepseek-chat. A variable set to
// an empty string counts as unset: the row with an empty DeepSeek key falls through to Gemini. An
// OpenRouter key keeps the provider "vorn" and only fills in its key.
TEST(SettingsStore, FirstSetKeyVariableChoosesProviderOfNewStore) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* provider;
    const char* model;
    const char* key;
  };
  const Case cases[] = {
      {{}, "vorn", "qwen/qwen3-coder:free", ""},
      {{{"QUORVANE_OPENROUTER_KEY", "or-1"}, {"QUORVANE_GEMINI_KEY", "g-1"}}, "vorn", "qwen/qwen3-coder:free", "or-1"},
      {{{"QUORVANE_DEEPSEEK_KEY", ""}, {"QUORVANE_GEMINI_KEY", "g-1"}}, "gemini", "gemini-3-flash", "g-1"},
      {{{"QUORVANE_DEEPSEEK_KEY", "d-1"}, {"QUORVANE_ZHIPU_KEY", "z-1"}}, "deepseek", "deepseek-chat", "d-1"},
      {{{"QUORVANE_MOONSHOT_KEY", "m-1"}}, "moonshot", "moonshot-v1-8k", "m-1"},
      {{{"QUORVANE_ZHIPU_KEY", "z-1"}}, "zhipu", "glm-4-flash", "z-1"},
  };
  for (const auto& c : cases) {
    // Each row needs its own environment, since a settings file left by an earlier row would stop
    // the variables from being consulted.
    CleanEnv env;
    for (const auto& [name, value] : c.vars) env.Set(name, value);
    auto store = NewStore();
    ASSERT_TRUE(store);
    Settings s = (*store)->Get();
    EXPECT_EQ(s.provider.provider, c.provider);
    EXPECT_EQ(s.provider.model, c.model);
    EXPECT_EQ(s.provider.api_key, c.key);
    // The choice reaches the file only because there was none.
    auto reread = std::make_unique<Store>(SettingsPath(env), Settings{});
    // Load on a plain Store reads the file alone. The blank starting record makes sure the
    // provider seen next came from disk.
    ASSERT_TRUE(reread->Load());
    EXPECT_EQ(reread->Get().provider.provider, c.provider);
  }
}

// The counterpart of the previous test: once a file exists, a key variable changes neither the
// provider nor the key.
TEST(SettingsStore, ExistingFileIsNotOverriddenByKeyVariables) {
  CleanEnv env;
  env.Set("QUORVANE_GEMINI_KEY", "g-1");
  WriteSettings(env, R"({"provider":{"provider":"openai","model":"gpt-5.5","api_key":"sk-x"}})");
  auto store = NewStore();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Get().provider.provider, "openai");
  EXPECT_EQ((*store)->Get().provider.api_key, "sk-x");
}

// Each row is a file's text and a check on the record that loading makes of it. Loading does more
// than parse: it fills absent values, replaces unusable limits, links dependent switches and
// copies the account token into the key map.
TEST(SettingsStore, LoadingFillsAndRepairs) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"empty object", "{}",
       [](const Settings& s) {
         // Absent strings stay empty, so a file of {} does not get the provider, model or theme
         // that a new file would have. Numbers and switches below are filled with their defaults.
         EXPECT_EQ(s.provider.provider, "");
         EXPECT_EQ(s.provider.model, "");
         EXPECT_EQ(s.theme, "");
         EXPECT_EQ(s.provider.top_p, 1);
         EXPECT_EQ(s.provider.max_tokens, 4096);
         EXPECT_EQ(s.context.condense_threshold, 70);
         EXPECT_EQ(s.context.sliding_window_size, 20);
         EXPECT_EQ(s.context.max_fragment_tokens, 10000);
         EXPECT_EQ(s.terminal.output_line_limit, 500);
         EXPECT_TRUE(s.context.auto_condense && s.context.show_context_indicator && s.context.enable_checkpoints &&
                     s.context.checkpoint_on_writes && s.context.enable_code_index &&
                     s.context.workspace_index_enabled && s.context.show_contributor_panel);
         EXPECT_FALSE(s.context.workspace_index_auto_briefing);
         EXPECT_FALSE(s.context.cloud_index_enabled);
         EXPECT_TRUE(s.live_mode.discord_require_mention);
         // No value is distinct from an empty list, and the distinction has to survive saving;
         // FullSettings uses the empty list to test the other side.
         EXPECT_FALSE(s.live_mode.allowed_user_ids.has_value());
       }},
      {"null document", "null",
       [](const Settings& s) {
         EXPECT_EQ(s.provider.max_tokens, 4096);
         EXPECT_TRUE(s.live_mode.discord_require_mention);
       }},
      {"some context switches off stick",
       R"({"context":{"auto_condense":false,"show_context_indicator":false,"enable_checkpoints":true,
           "condense_threshold":55,"max_fragment_tokens":3000}})",
       [](const Settings& s) {
         EXPECT_FALSE(s.context.auto_condense);
         EXPECT_FALSE(s.context.show_context_indicator);
         EXPECT_TRUE(s.context.enable_checkpoints);
         // Absent from the file, yet read as false and not as the default true. Because
         // enable_checkpoints is on, the context record counts as set by the user, and its missing
         // switches are then taken as off.
         EXPECT_FALSE(s.context.checkpoint_on_writes);
         EXPECT_FALSE(s.context.enable_code_index);
         EXPECT_FALSE(s.context.show_contributor_panel);
         EXPECT_EQ(s.context.condense_threshold, 55);
         EXPECT_EQ(s.context.max_fragment_tokens, 3000);
       }},
      {"all five context switches off count as never set",
       R"({"context":{"auto_condense":false,"show_context_indicator":false,"enable_checkpoints":false,
           "checkpoint_on_writes":false,"enable_code_index":false,"workspace_index_enabled":false,
           "show_contributor_panel":false,"max_fragment_tokens":3000,"condense_threshold":55,
           "sliding_window_size":7,"workspace_index_auto_briefing":true,"cloud_index_enabled":true}})",
       [](const Settings& s) {
         // With the switches all off the record looks like one that was never filled in, so they
         // come back on, including the ones the file spelled out as false.
         EXPECT_TRUE(s.context.auto_condense && s.context.show_context_indicator && s.context.enable_checkpoints &&
                     s.context.checkpoint_on_writes && s.context.enable_code_index &&
                     s.context.workspace_index_enabled && s.context.show_contributor_panel);
         // This limit is reset together with the switches: 3000 becomes 10000 here, while the same
         // 3000 was kept in the earlier row where one switch was on. The values checked below are
         // left as the file gave them.
         EXPECT_EQ(s.context.max_fragment_tokens, 10000);
         EXPECT_EQ(s.context.condense_threshold, 55);
         EXPECT_EQ(s.context.sliding_window_size, 7);
         EXPECT_TRUE(s.context.workspace_index_auto_briefing);
         EXPECT_TRUE(s.context.cloud_index_enabled);
       }},
      {"code index turns the workspace index on",
       R"({"context":{"enable_code_index":true,"workspace_index_enabled":false}})",
       [](const Settings& s) {
         EXPECT_TRUE(s.context.enable_code_index);
         // The file says false, but an enabled code index forces the workspace index on.
         EXPECT_TRUE(s.context.workspace_index_enabled);
         EXPECT_FALSE(s.context.auto_condense);
       }},
      {"zero and negative limits",
       R"({"provider":{"top_p":0,"max_tokens":0,"temperature":0.7},"terminal":{"output_line_limit":-3}})",
       [](const Settings& s) {
         // Zero and negative limits count as unset: top_p 0 becomes 1, max_tokens 0 becomes 4096
         // and a line limit of -3 becomes 500.
         EXPECT_EQ(s.provider.top_p, 1);
         EXPECT_EQ(s.provider.max_tokens, 4096);
         EXPECT_EQ(s.provider.temperature, 0.7);
         EXPECT_EQ(s.terminal.output_line_limit, 500);
       }},
      {"kept values", R"({"provider":{"top_p":0.25,"max_tokens":900},"terminal":{"output_line_limit":3}})",
       [](const Settings& s) {
         EXPECT_EQ(s.provider.top_p, 0.25);
         EXPECT_EQ(s.provider.max_tokens, 900);
         // Small but positive values pass unchanged; there is no lower bound that would raise 3.
         EXPECT_EQ(s.terminal.output_line_limit, 3);
       }},
      {"access token with the gateway chosen replaces the key",
       R"({"provider":{"provider":"vorn","api_key":"old","api_keys":{"openai":"sk-o"}},
           "auth":{"vorn_access_token":"tok-1"}})",
       [](const Settings& s) {
         // With "vorn" as the provider the token takes the place of "old" as the active key, and
         // it also joins the key map beside the existing openai entry.
         EXPECT_EQ(s.provider.api_key, "tok-1");
         EXPECT_EQ(s.provider.api_keys, (std::map<std::string, std::string>{{"openai", "sk-o"}, {"vorn", "tok-1"}}));
       }},
      {"access token with another provider only adds the gateway key",
       R"({"provider":{"provider":"openai","api_key":"sk-o"},"auth":{"vorn_access_token":"tok-1"}})",
       [](const Settings& s) {
         // The active key belongs to the chosen provider, so the token goes into the map only.
         EXPECT_EQ(s.provider.api_key, "sk-o");
         EXPECT_EQ(s.provider.api_keys, (std::map<std::string, std::string>{{"vorn", "tok-1"}}));
       }},
      {"explicit mention switch off stays off", R"({"live_mode":{"discord_require_mention":false}})",
       [](const Settings& s) { EXPECT_FALSE(s.live_mode.discord_require_mention); }},
      {"keys match ignoring case", R"({"Provider":{"Model":"m-1"},"THEME":"light"})",
       [](const Settings& s) {
         // Case is ignored at both levels, for the record name "Provider" and for the field
         // "Model" inside it.
         EXPECT_EQ(s.provider.model, "m-1");
         EXPECT_EQ(s.theme, "light");
       }},
      {"skill overrides merged",
       R"({"skills":{"config":[
           {"name":" a ","content_path":" /s/a.md ","enabled":true,"visibility":"on"},
           {"name":"b","visibility":"Loud"},
           {"name":"  ","content_path":""},
           {"name":"a2","content_path":"/s/a.md","visibility":" off "},
           {"name":"b","enabled":false,"visibility":"name-only"}]}})",
       [](const Settings& s) {
         // Five entries reduce to two. Names, paths and visibility are trimmed, and the entry with
         // neither name nor path is dropped. "a" and "a2" share the path /s/a.md and so are one
         // skill, as are the two entries named "b"; the later entry wins in both pairs.
         ASSERT_EQ(s.skills.config.size(), 2u);
         // The winner replaces the earlier entry whole: "enabled" was true on the first entry but
         // is unset here, because the later one did not give it.
         EXPECT_EQ(s.skills.config[0], (SkillConfigEntry{"a2", "/s/a.md", std::nullopt, "off"}));
         EXPECT_EQ(s.skills.config[1], (SkillConfigEntry{"b", "", false, "name-only"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(OpenWith(c.file));
  }
}

TEST(SettingsStore, SkillOverrideNormalisation) {
  std::vector<SkillConfigEntry> in = {
      {"x", "", std::nullopt, "user-invocable-only"},
      {"y", "", true, "ON"},
      {"", "", false, "on"},
      {"x", "", false, ""},
  };
  auto out = NormalizeSkillConfig(in);
  ASSERT_EQ(out.size(), 2u);
  // The last "x" wins even with an empty visibility, so "user-invocable-only" is not carried over.
  // It still comes before "y", although the winning entry stood last in the input.
  EXPECT_EQ(out[0], (SkillConfigEntry{"x", "", false, ""}));
  // "ON" is recognised regardless of case and stored as an empty string, so the default visibility
  // has a single form.
  EXPECT_EQ(out[1], (SkillConfigEntry{"y", "", true, ""}));

  // An override list that normalises to nothing is written as no list at all.
  Settings s = OpenWith(R"({"skills":{"config":[{"name":" "}]}})");
  EXPECT_TRUE(s.skills.config.empty());
  EXPECT_EQ(base::json::Dump(SettingsToJson(s)["skills"]), "{}");
}

// Builds a record far from the defaults that must also come through a save and a load unchanged.
// Its values therefore have to be ones that loading would not repair: positive limits, distinct
// skill entries, and the account token already present in the key map. A new field added here must
// keep to the same rule.
Settings FullSettings() {
  Settings s = DefaultSettings();
  s.tools.disable_llm_correction = true;
  // These lists are filled by position, so they depend on the order in which the fields are
  // declared.
  s.provider = {"openai", "gpt-5.5", "sk-o", {{"openai", "sk-o"}, {"xai", "xk"}}, "openai", "text-embed",
                0.3,      0.9,       2048};
  s.auth = {"tok", "refresh", 1780000000123};
  s.live_mode.enabled = true;
  s.live_mode.telegram_token = "123:abc";
  s.live_mode.telegram_chat_id = -1001234567890;
  // An empty list on purpose, not an unset value: it has to be written as [] and not as null.
  s.live_mode.allowed_user_ids = std::vector<int64_t>{};
  s.live_mode.whisper_binary = "/usr/bin/whisper";
  s.live_mode.discord_allowed_user_ids = {"u1", "u2"};
  s.live_mode.discord_require_mention = false;
  s.live_mode.discord_text_mode = true;
  s.auto_approval.read_files = true;
  s.auto_approval.max_requests = 40;
  s.auto_approval.max_cost_usd = 2.5;
  // The second model choice has a provider but an empty model, which exercises the omission of
  // empty strings from the file.
  s.mode_models = {true, {"anthropic", "claude-opus-4-8"}, {"openai", ""}};
  s.terminal.output_line_limit = 800;
  s.skills.config = {{"lint", "/skills/lint/SKILL.md", false, "name-only"}, {"fmt", "", std::nullopt, ""}};
  s.theme = "light";
  // The quotes and the line break have to survive escaping when written and unescaping when read.
  s.custom_instructions = "Answer in \"French\".\nAlways.";
  s.hide_prompt_training_models = true;
  // The account token also lands in the key map on load.
  s.provider.api_keys["vorn"] = "tok";
  return s;
}

TEST(SettingsStore, SavedFileLoadsBackToTheSameRecord) {
  CleanEnv env;
  // Store::Save does not make the folder, and saving into a missing one fails, so it has to exist
  // beforehand.
  ASSERT_TRUE(platform::MakeDirs(env.home().ProductDir()));
  Store store(SettingsPath(env), FullSettings());
  ASSERT_TRUE(store.Save());
  auto text = platform::ReadFile(SettingsPath(env));
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  EXPECT_THAT(*text, testing::HasSubstr("\"allowed_user_ids\": []"));
  // The empty model leaves no "model" key behind; "provider" is the sole entry of the object.
  EXPECT_THAT(*text, testing::HasSubstr("\"act\": {\n      \"provider\": \"openai\"\n    }"));

  // A blank starting record means that whatever equals FullSettings afterwards was read from the
  // file.
  Store again(SettingsPath(env), Settings{});
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Get(), FullSettings());
  EXPECT_EQ(platform::FileMode(SettingsPath(env)).value_or(0), 0600u);
}

// Every write names the "auto_approval" record, whatever the file held before: a
// file without one gets it, all off, and a setting written beside it changes none of it.
TEST(SettingsStore, EveryWriteNamesTheApprovalRecord) {
  // The write step is a function, so that Update and a plain Save go through the same checks.
  struct Case {
    const char* name;
    const char* file;
    std::function<base::Status(Store&)> write;
  } cases[] = {
      {"a model on a file without the record", R"({"provider": {"model": "old"}})",
       [](Store& s) { return s.Update([](Settings& v) { v.provider.model = "m-new"; }); }},
      {"a save of a file without the record", R"({"provider": {"model": "m-new"}})",
       [](Store& s) { return s.Save(); }},
      {"a model on a file with switches on", R"({"auto_approval": {"enabled": true, "edit_files": true}})",
       [](Store& s) { return s.Update([](Settings& v) { v.provider.model = "m-new"; }); }},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    WriteSettings(env, c.file);
    auto store = NewStore();
    ASSERT_TRUE(store) << c.name;
    // Taken before the write, so each row is compared with its own starting point: all off for the
    // first two files, two switches on for the third.
    const AutoApprovalSettings before = (*store)->Get().auto_approval;
    ASSERT_TRUE(c.write(**store)) << c.name;
    auto text = platform::ReadFile(SettingsPath(env));
    ASSERT_TRUE(text) << c.name;
    auto doc = base::json::Parse(*text);
    ASSERT_TRUE(doc && doc->is_object()) << c.name;
    ASSERT_TRUE(doc->contains("auto_approval")) << c.name << ": " << *text;
    // Twelve is the number of keys the record has in kNewSettingsFile. The two optional limits are
    // unset in these files and add none.
    EXPECT_EQ((*doc)["auto_approval"].size(), 12u) << c.name << ": " << *text;
    Store again(SettingsPath(env), Settings{});
    ASSERT_TRUE(again.Load()) << c.name;
    // Holds for the plain save as well, because that row's file already names "m-new".
    EXPECT_EQ(again.Get().provider.model, "m-new") << c.name;
    EXPECT_EQ(again.Get().auto_approval, before) << c.name;
  }
}

TEST(SettingsStore, UpdateSavesAndNarrowsAWideFile) {
  CleanEnv env;
  WriteSettings(env, "{}");
  // WriteSettings leaves the file at 0600, so it is widened by hand to show that the next write
  // narrows it again.
  ASSERT_TRUE(platform::Chmod(SettingsPath(env), 0644));
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Settings& s) { s.provider.api_keys["openai"] = "sk-new"; }));
  EXPECT_EQ(platform::FileMode(SettingsPath(env)).value_or(0), 0600u);
  auto reread = NewStore();
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Get().provider.api_keys.at("openai"), "sk-new");
  // The folder holds nothing but the settings file and its lock file (no temporary
  // files left behind).
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(env.home().ProductDir())) {
    entries.insert(e.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

// Two stores over one file stand for two processes: the daemon and a command.
TEST(SettingsStore, UpdateAppliesTheChangeToWhatAnotherWriterSaved) {
  CleanEnv env;
  auto daemon = NewStore();
  auto command = NewStore();
  // Both stores are open before either one writes, so the daemon's held record does not yet know
  // the key that the command is about to save.
  ASSERT_TRUE(daemon && command);
  ASSERT_TRUE((*command)->Update([](Settings& s) { s.provider.api_keys["openai"] = "sk-cli"; }));
  // Update has to read the file again before applying its change. Saving the daemon's older record
  // plus the theme would erase "sk-cli".
  ASSERT_TRUE((*daemon)->Update([](Settings& s) { s.theme = "light"; }));
  auto reread = NewStore();
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Get().provider.api_keys.at("openai"), "sk-cli");
  EXPECT_EQ((*reread)->Get().theme, "light");
  // The daemon's own record picks up the other writer's key as part of its update.
  EXPECT_EQ((*daemon)->Get().provider.api_keys.at("openai"), "sk-cli");

  // A file that no longer parses: the held record is the base, and the file is mended.
  ASSERT_TRUE(platform::WriteFileAtomic(SettingsPath(env), "{oops", 0600));
  ASSERT_TRUE((*daemon)->Update([](Settings& s) { s.custom_instructions = "be brief"; }));
  auto mended = NewStore();
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ((*mended)->Get().custom_instructions, "be brief");
  // The broken file could no longer supply this key; it comes from the record the daemon already
  // held.
  EXPECT_EQ((*mended)->Get().provider.api_keys.at("openai"), "sk-cli");
}

TEST(SettingsStore, AChangeThatNeverReachedTheFileIsNotDroppedByTheNextOne) {
  CleanEnv env;
  auto store = NewStore();
  ASSERT_TRUE(store);
  // A folder in the file's place makes the save fail.
  std::filesystem::remove(SettingsPath(env));
  std::filesystem::create_directory(SettingsPath(env));
  EXPECT_FALSE((*store)->Update([](Settings& s) { s.theme = "light"; }));
  std::filesystem::remove(SettingsPath(env));
  WriteSettings(env, R"({"theme":"solarized"})");
  // The held record still carries an unsaved theme, "light", while the file now says "solarized".
  // Update builds on the held record in this state, so "light" and the new instructions are both
  // written. Taking the file as the base, as it does after a successful save, would lose the first
  // change.
  ASSERT_TRUE((*store)->Update([](Settings& s) { s.custom_instructions = "x"; }));
  auto reread = NewStore();
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Get().theme, "light");
  EXPECT_EQ((*reread)->Get().custom_instructions, "x");
}

// The parent folder does not exist, so saving fails. Update reports the failure but does not roll
// the change back, and callers of Get see it at once.
TEST(SettingsStore, FailedSaveKeepsChangeInMemory) {
  test::TempDir dir;
  Store store(dir / "missing-folder/settings.json", DefaultSettings());
  auto st = store.Update([](Settings& s) { s.theme = "light"; });
  EXPECT_FALSE(st);
  EXPECT_EQ(store.Get().theme, "light");
}

// Opening a store on a file it cannot read is an error and never a reason to start from defaults.
// The messages carry the dotted path of the offending field, so a user can find it. An integer
// field refuses 1.5 and does not round it.
TEST(SettingsStore, UnreadableFilesFailWithoutBeingOverwritten) {
  struct Case {
    const char* file;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"{\"theme\": ", "failed to load settings: failed to parse settings.json: "},
      {R"({"provider":{"top_p":"high"}})",
       "failed to load settings: failed to parse settings.json: cannot unmarshal string into settings field "
       "provider.top_p of type number"},
      {R"({"terminal":{"output_line_limit":1.5}})",
       "failed to load settings: failed to parse settings.json: cannot unmarshal number 1.5 into settings field "
       "terminal.output_line_limit of type integer"},
      {"[1,2]", "failed to load settings: failed to parse settings.json: cannot unmarshal array into settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CleanEnv env;
    WriteSettings(env, c.file);
    auto store = NewStore();
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().message(), testing::StartsWith(c.message_prefix));
    // The user's text must still be there to correct, down to the last byte.
    EXPECT_EQ(platform::ReadFile(SettingsPath(env)).value_or(""), c.file);
  }
}

TEST(SettingsStore, LoadFailureKeepsHeldRecord) {
  CleanEnv env;
  WriteSettings(env, "{}");
  // The constructor does not read the file; the store holds the full record until a Load succeeds.
  Store store(SettingsPath(env), FullSettings());
  ASSERT_TRUE(platform::WriteFileAtomic(SettingsPath(env), "{oops", 0600));
  EXPECT_FALSE(store.Load());
  EXPECT_EQ(store.Get(), FullSettings());
  std::filesystem::remove(SettingsPath(env));
  auto st = store.Load();
  ASSERT_FALSE(st);
  // A missing file is reported as not found, which lets a caller tell it from a file that fails to
  // parse.
  EXPECT_TRUE(st.error().IsNotFound());
}

// Eight threads each add five distinct keys, "p0-0" to "p7-4", through one shared store. If two
// updates started from the same record, one key would be lost and the final count would fall short
// of 40.
TEST(SettingsStore, ConcurrentUpdatesAllReachTheFile) {
  CleanEnv env;
  auto store = NewStore();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        ASSERT_TRUE((*store)->Update([&](Settings& s) { s.provider.api_keys[fmt::format("p{}-{}", i, j)] = "k"; }));
        // Reads the record while other threads are updating it; at least this thread's own key
        // must be visible by now.
        EXPECT_GE((*store)->Get().provider.api_keys.size(), 1u);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reread = NewStore();
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Get().provider.api_keys.size(), 40u);
}

TEST(SettingsStore, FailsWhenProductFolderCannotBeCreated) {
  CleanEnv env;
  test::TempDir dir;
  auto blocker = dir.Write("file", "x");
  // HOME points below a regular file, so no folder can be created there and NewStore fails before
  // it gets to the settings file.
  env.Set("HOME", (blocker / "home").string());
  auto store = NewStore();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), testing::StartsWith("failed to create config dir: "));
}

}  // namespace
}  // namespace quorvane::config
