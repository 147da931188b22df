// The user's settings: one record saved as settings.json in the product folder.
//
// Every process opens its own Store at start. Get hands out copies; every change goes
// through Update, which rewrites the whole file (owner-only, written atomically, since
// it holds provider keys and bot tokens). Several processes write the file (a daemon,
// the management commands, a terminal UI), so Update holds an advisory lock on
// "settings.json.lock", reads the file again and applies its change to what it finds
// there: a key another process saved meanwhile survives this one's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "platform/file_lock.hpp"

namespace quorvane::config {

struct ToolsSettings {
  bool disable_llm_correction = false;
  bool operator==(const ToolsSettings&) const = default;
};

struct ProviderSettings {
  std::string provider;
  std::string model;
  std::string api_key;
  std::map<std::string, std::string> api_keys;  // provider id -> key
  std::string embedding_provider;
  std::string embedding_model;
  double temperature = 0;
  double top_p = 0;
  int64_t max_tokens = 0;
  bool operator==(const ProviderSettings&) const = default;
};

struct AuthSettings {
  std::string vorn_access_token;
  std::string vorn_refresh_token;
  int64_t vorn_expires_at = 0;  // Unix ms
  bool operator==(const AuthSettings&) const = default;
};

struct LiveModeSettings {
  bool enabled = false;
  std::string telegram_token;
  int64_t telegram_chat_id = 0;
  // Absent (written as null) differs from an empty list (written as []).
  std::optional<std::vector<int64_t>> allowed_user_ids;
  std::string whisper_binary;
  std::string whisper_model;
  std::string discord_token;
  std::string discord_application_id;
  std::string discord_guild_id;
  std::vector<std::string> discord_allowed_user_ids;
  std::vector<std::string> discord_allowed_channel_ids;
  bool discord_require_mention = false;
  bool discord_text_mode = false;
  bool allow_remote_session_start = false;
  bool operator==(const LiveModeSettings&) const = default;
};

struct ContextSettings {
  bool auto_condense = false;
  int64_t condense_threshold = 0;
  int64_t sliding_window_size = 0;
  bool show_context_indicator = false;
  bool enable_checkpoints = false;
  bool checkpoint_on_writes = false;
  bool enable_code_index = false;
  bool workspace_index_enabled = false;
  bool workspace_index_auto_briefing = false;
  bool cloud_index_enabled = false;
  int64_t max_fragment_tokens = 0;
  bool show_contributor_panel = false;
  bool operator==(const ContextSettings&) const = default;
};

// Whether the five main switches (auto_condense, show_context_indicator,
// enable_checkpoints, checkpoint_on_writes, enable_code_index) are all off: a section
// that was never really set (a file from before these switches existed), read as if
// the defaults were on.
bool ContextSwitchesUnset(const ContextSettings& c);
// Whether checkpoints are on: enable_checkpoints, or a section never really set.
bool CheckpointsEnabled(const ContextSettings& c);

struct AutoApprovalSettings {
  bool enabled = false;
  bool read_files = false;
  bool read_files_external = false;
  bool edit_files = false;
  bool edit_files_external = false;
  bool execute_safe_commands = false;
  bool execute_all_commands = false;
  bool delete_files = false;
  bool delete_files_external = false;
  bool use_browser = false;
  bool use_mcp = false;
  bool enable_notifications = false;
  int64_t max_requests = 0;
  double max_cost_usd = 0;
  bool operator==(const AutoApprovalSettings&) const = default;
};

struct ModeModel {
  std::string provider;
  std::string model;
  bool operator==(const ModeModel&) const = default;
};

struct ModeModelSettings {
  bool enabled = false;
  ModeModel plan;
  ModeModel act;
  bool operator==(const ModeModelSettings&) const = default;
};

struct TerminalSettings {
  int64_t output_line_limit = 0;
  bool operator==(const TerminalSettings&) const = default;
};

struct SkillConfigEntry {
  std::string name;
  std::string content_path;
  std::optional<bool> enabled;  // absent: the skill keeps its own state
  std::string visibility;       // "on", "off", "name-only", "user-invocable-only" or empty
  bool operator==(const SkillConfigEntry&) const = default;
};

struct SkillsSettings {
  std::vector<SkillConfigEntry> config;
  bool operator==(const SkillsSettings&) const = default;
};

// The whole settings file. A default-constructed record is all empty; DefaultSettings()
// gives the values of a new store.
struct Settings {
  ToolsSettings tools;
  ProviderSettings provider;
  AuthSettings auth;
  LiveModeSettings live_mode;
  ContextSettings context;
  AutoApprovalSettings auto_approval;
  ModeModelSettings mode_models;
  TerminalSettings terminal;
  SkillsSettings skills;
  std::string theme;
  std::string custom_instructions;
  bool hide_prompt_training_models = false;
  bool operator==(const Settings&) const = default;
};

// The values of a new store: the provider chosen by the first key variable that is
// set (QUORVANE_OPENROUTER_KEY, _DEEPSEEK_KEY, _GEMINI_KEY, _MOONSHOT_KEY, _ZHIPU_KEY),
// else "vorn" with "qwen/qwen3-coder:free" and no key; plus every documented default.
Settings DefaultSettings();

// The record as the settings file holds it (keys in file order, empty optional keys
// left out).
base::Json SettingsToJson(const Settings& s);
// Reads a settings document into an all-empty record (no defaults, no normalisation).
// Unknown keys are ignored, keys match ignoring case, null leaves a field empty, and a
// value of the wrong type is an error. A missing discord_require_mention reads as true.
base::Result<Settings> SettingsFromJson(const base::Json& doc);
// Fills and repairs a loaded record (zero limits, the all-off context rule, the account
// token, skill override de-duplication).
void NormalizeSettings(Settings& s);
// The skill override list with trimmed fields, unknown visibility words cleared, empty
// entries dropped and repeated keys merged into the first position.
std::vector<SkillConfigEntry> NormalizeSkillConfig(const std::vector<SkillConfigEntry>& entries);

class Store {
 public:
  // A store over `path` holding `initial`; nothing is read or written. NewStore is the
  // normal way in.
  Store(std::filesystem::path path, Settings initial);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads and normalises the file and replaces the held record. A read failure is
  // returned unchanged (not-found when the file is missing); bad JSON is
  // "failed to parse settings.json: ...". On failure the held record stays.
  base::Status Load();
  // Writes the held record (two-space indentation, no final line break) atomically with
  // mode 0600, under the file lock.
  base::Status Save();
  // A copy of the held record.
  Settings Get() const;
  // Under the file lock: reads the file into the held record (a missing or unreadable
  // file leaves the held record as the base), runs `change` on it and saves. The change
  // stays in memory even when the save fails, and until a save succeeds the held record
  // stays the base of later changes, so the change is not lost to the file's older copy.
  base::Status Update(const std::function<void(Settings&)>& change);

  const std::filesystem::path& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore();

  base::Result<Settings> ReadFile() const;
  // Writes `s`. Called under the file lock.
  base::Status WriteLocked(const Settings& s) const;
  base::Result<platform::FileLock> LockFile() const;

  mutable std::shared_mutex mu_;
  std::filesystem::path path_;
  Settings settings_;
  bool unsaved_ = false;  // a change is held that the file does not have
};

// Opens the store over ~/.quorvane/settings.json, creating the folder (0700) and, when
// the file is missing, writing the defaults (every section, the "auto_approval" record
// with all its switches off included). A file that cannot be read or parsed is an error
// and is left untouched.
base::Result<std::unique_ptr<Store>> NewStore();

}  // namespace quorvane::config
