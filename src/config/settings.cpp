/*
 * Keeps one settings record in memory and on disk. Reading goes through ReadFile, which parses,
 * decodes with the field lists below and then normalises; writing goes through WriteLocked under
 * the inter-process file lock. NewStore starts from the defaults and either replaces them with the
 * file's content or saves them as the first file. mu_ guards settings_ and unsaved_, and where
 * both locks are needed the file lock comes first, so waiting for another process does not block
 * readers in this one.
 */
#include "config/settings.hpp"

#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/read_error.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace quorvane::config {
namespace {

using base::Json;
namespace json = base::json;

constexpr const char* kSettingsFile = "settings.json";
// How long a writer waits for another process to finish its change.
constexpr std::chrono::seconds kLockWait{10};

struct ProviderChoice {
  const char* variable;
  const char* provider;
  const char* model;
};

// The first of these variables that is set and not empty picks the provider of a new
// store; without any the anonymous free model of the hosted gateway is used.
constexpr ProviderChoice kProviderChoices[] = {
    {"QUORVANE_OPENROUTER_KEY", "vorn", "qwen/qwen3-coder:free"},
    {"QUORVANE_DEEPSEEK_KEY", "deepseek", "deepseek-chat"},
    {"QUORVANE_GEMINI_KEY", "gemini", "gemini-3-flash"},
    {"QUORVANE_MOONSHOT_KEY", "moonshot", "moonshot-v1-8k"},
    {"QUORVANE_ZHIPU_KEY", "zhipu", "glm-4-flash"},
};

// The comparison is exact, so "Off" is unknown and NormalizeSkillConfig clears it.
bool KnownVisibility(std::string_view v) {
  return v.empty() || v == "on" || v == "off" || v == "name-only" || v == "user-invocable-only";
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.provider.provider = "vorn";
  s.provider.model = "qwen/qwen3-coder:free";
  // Row order is the priority: with the deepseek and gemini variables both set, deepseek wins.
  // NewStore saves this record when there is no file, so the key taken from the variable ends up
  // in settings.json; once a file exists, Load replaces the whole record.
  for (const auto& c : kProviderChoices) {
    std::string v = platform::env::Get(c.variable);
    if (!v.empty()) {
      s.provider.provider = c.provider;
      s.provider.model = c.model;
      s.provider.api_key = v;
      break;
    }
  }
  // NormalizeSettings repeats these limits for fields that read as zero, so a changed default must
  // be changed there too.
  s.provider.top_p = 1;
  s.provider.max_tokens = 4096;

  s.live_mode.discord_require_mention = true;

  auto& c = s.context;
  c.auto_condense = true;
  c.condense_threshold = 70;
  c.sliding_window_size = 20;
  c.show_context_indicator = true;
  c.enable_checkpoints = true;
  c.checkpoint_on_writes = true;
  c.enable_code_index = true;
  c.workspace_index_enabled = true;
  c.workspace_index_auto_briefing = false;
  c.cloud_index_enabled = false;
  c.max_fragment_tokens = 10000;
  c.show_contributor_panel = true;

  s.terminal.output_line_limit = 500;
  s.theme = "dark";
  return s;
}

// --- the file's records ---------------------------------------------------------------
// (In this namespace, not the unnamed one: the JSON reader and writer find them by type.)

QV_JSON_RECORD(ToolsSettings, [](auto& f, auto& v) { f.Always("disable_llm_correction", v.disable_llm_correction); })

QV_JSON_RECORD(ProviderSettings, [](auto& f, auto& v) {
  // One list serves reading and writing, so a renamed key is no longer read from existing files.
  // Always writes a key even when its value is empty; IfSet leaves an empty value out, which reads
  // back as the same empty default.
  f.Always("provider", v.provider);
  f.Always("model", v.model);
  f.Always("api_key", v.api_key);
  f.IfSet("api_keys", v.api_keys);
  f.IfSet("embedding_provider", v.embedding_provider);
  f.IfSet("embedding_model", v.embedding_model);
  f.IfSet("temperature", v.temperature);
  f.IfSet("top_p", v.top_p);
  f.IfSet("max_tokens", v.max_tokens);
})

QV_JSON_RECORD(AuthSettings, [](auto& f, auto& v) {
  f.IfSet("vorn_access_token", v.vorn_access_token);
  f.IfSet("vorn_refresh_token", v.vorn_refresh_token);
  f.IfSet("vorn_expires_at", v.vorn_expires_at);
})

constexpr auto kLiveModeFields = [](auto& f, auto& v) {
  f.Always("enabled", v.enabled);
  f.Always("telegram_token", v.telegram_token);
  f.Always("telegram_chat_id", v.telegram_chat_id);
  f.Always("allowed_user_ids", v.allowed_user_ids);
  f.IfSet("whisper_binary", v.whisper_binary);
  f.IfSet("whisper_model", v.whisper_model);
  f.IfSet("discord_token", v.discord_token);
  f.IfSet("discord_application_id", v.discord_application_id);
  f.IfSet("discord_guild_id", v.discord_guild_id);
  f.IfSet("discord_allowed_user_ids", v.discord_allowed_user_ids);
  f.IfSet("discord_allowed_channel_ids", v.discord_allowed_channel_ids);
  // Written even when false: a file without this key reads as true, so leaving a false out would
  // turn the switch back on at the next load.
  f.Always("discord_require_mention", v.discord_require_mention);
  f.IfSet("discord_text_mode", v.discord_text_mode);
  f.IfSet("allow_remote_session_start", v.allow_remote_session_start);
};

Json ToJson(const LiveModeSettings& v) { return json::Write(v, kLiveModeFields); }

void Read(base::json::Reader& r, const Json& j, LiveModeSettings& v) {
  // A file without the mention switch (older files, or no live_mode at all) keeps the
  // bot quiet in channels unless mentioned (SettingsFromJson sets that first); an
  // explicit false stays false.
  if (json::Find(j, "discord_require_mention", true)) v.discord_require_mention = false;
  // Must follow the reset above. A missing key keeps the true set by SettingsFromJson, a null
  // leaves the false from the reset, and a boolean is taken as written.
  json::ReadFields(r, j, v, kLiveModeFields);
}

QV_JSON_RECORD(ContextSettings, [](auto& f, auto& v) {
  f.Always("auto_condense", v.auto_condense);
  f.Always("condense_threshold", v.condense_threshold);
  f.Always("sliding_window_size", v.sliding_window_size);
  f.Always("show_context_indicator", v.show_context_indicator);
  f.Always("enable_checkpoints", v.enable_checkpoints);
  f.Always("checkpoint_on_writes", v.checkpoint_on_writes);
  f.Always("enable_code_index", v.enable_code_index);
  f.Always("workspace_index_enabled", v.workspace_index_enabled);
  f.Always("workspace_index_auto_briefing", v.workspace_index_auto_briefing);
  f.Always("cloud_index_enabled", v.cloud_index_enabled);
  f.Always("max_fragment_tokens", v.max_fragment_tokens);
  f.Always("show_contributor_panel", v.show_contributor_panel);
})

QV_JSON_RECORD(AutoApprovalSettings, [](auto& f, auto& v) {
  f.Always("enabled", v.enabled);
  f.Always("read_files", v.read_files);
  f.Always("read_files_external", v.read_files_external);
  f.Always("edit_files", v.edit_files);
  f.Always("edit_files_external", v.edit_files_external);
  f.Always("execute_safe_commands", v.execute_safe_commands);
  f.Always("execute_all_commands", v.execute_all_commands);
  f.Always("delete_files", v.delete_files);
  f.Always("delete_files_external", v.delete_files_external);
  f.Always("use_browser", v.use_browser);
  f.Always("use_mcp", v.use_mcp);
  f.Always("enable_notifications", v.enable_notifications);
  f.IfSet("max_requests", v.max_requests);
  f.IfSet("max_cost_usd", v.max_cost_usd);
})

QV_JSON_RECORD(ModeModel, [](auto& f, auto& v) {
  f.IfSet("provider", v.provider);
  f.IfSet("model", v.model);
})

QV_JSON_RECORD(ModeModelSettings, [](auto& f, auto& v) {
  f.IfSet("enabled", v.enabled);
  f.Always("plan", v.plan);
  f.Always("act", v.act);
})

QV_JSON_RECORD(TerminalSettings, [](auto& f, auto& v) { f.IfSet("output_line_limit", v.output_line_limit); })

QV_JSON_RECORD(SkillConfigEntry, [](auto& f, auto& v) {
  f.IfSet("name", v.name);
  f.IfSet("content_path", v.content_path);
  f.IfSet("enabled", v.enabled);
  f.IfSet("visibility", v.visibility);
})

QV_JSON_RECORD(SkillsSettings, [](auto& f, auto& v) { f.IfSet("config", v.config); })

QV_JSON_RECORD(Settings, [](auto& f, auto& v) {
  f.Always("tools", v.tools);
  f.Always("provider", v.provider);
  f.Always("auth", v.auth);
  f.Always("live_mode", v.live_mode);
  f.Always("context", v.context);
  f.Always("auto_approval", v.auto_approval);
  f.Always("mode_models", v.mode_models);
  f.Always("terminal", v.terminal);
  f.Always("skills", v.skills);
  f.Always("theme", v.theme);
  f.IfSet("custom_instructions", v.custom_instructions);
  f.IfSet("hide_prompt_training_models", v.hide_prompt_training_models);
})

Json SettingsToJson(const Settings& s) { return ToJson(s); }

// An empty object gives an all-empty record with only the mention switch on. Followed through
// ReadFile, NormalizeSettings then sets max_tokens to 4096, condense_threshold to 70 and the main
// context switches on, while provider, model and theme stay empty.
base::Result<Settings> SettingsFromJson(const Json& doc) {
  Settings s;
  // The mention switch is on unless the file turns it off (see Read of live mode).
  s.live_mode.discord_require_mention = true;
  if (doc.is_null()) return s;
  base::json::Reader r;
  r.Document(doc, s);
  if (!r.ok()) return base::Fail(detail::ReadError(r, "settings"));
  return s;
}

// A later entry with the same key replaces the earlier one whole, even its enabled state, but
// takes over its position: names "a", "b" and " a " with visibility "off" give a (off), then b.
// The path is the key when there is one, so entries sharing a name but not a path both stay.
std::vector<SkillConfigEntry> NormalizeSkillConfig(const std::vector<SkillConfigEntry>& entries) {
  std::vector<SkillConfigEntry> out;
  std::map<std::string, size_t> seen;
  for (const auto& in : entries) {
    SkillConfigEntry e;
    e.name = std::string(base::TrimSpace(in.name));
    e.content_path = std::string(base::TrimSpace(in.content_path));
    std::string vis(base::TrimSpace(in.visibility));
    e.visibility = KnownVisibility(vis) ? vis : "";
    e.enabled = in.enabled;
    if (e.name.empty() && e.content_path.empty()) continue;
    std::string key = e.content_path.empty() ? "name:" + e.name : e.content_path;
    if (auto it = seen.find(key); it != seen.end()) {
      out[it->second] = std::move(e);
    } else {
      // The index is taken before the push_back, while out.size() is still the position the new
      // entry will get.
      seen.emplace(std::move(key), out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

// ReadFile runs this on each record it decodes; Update does not run it after its change, so such
// values are repaired only at the next read.
void NormalizeSettings(Settings& s) {
  auto& p = s.provider;
  // (A missing key map and an empty one are the same here.)
  if (!s.auth.vorn_access_token.empty()) {
    p.api_keys["vorn"] = s.auth.vorn_access_token;
    // The active key follows the account token only when vorn is the chosen provider; another
    // provider's key is kept.
    if (p.provider == "vorn") p.api_key = s.auth.vorn_access_token;
  }
  // A missing key also decodes to 0, so an explicit 0 cannot be told from it and becomes the
  // default.
  if (p.top_p == 0) p.top_p = 1;
  if (p.max_tokens == 0) p.max_tokens = 4096;

  auto& c = s.context;
  if (c.condense_threshold == 0) c.condense_threshold = 70;
  if (c.sliding_window_size == 0) c.sliding_window_size = 20;
  if (c.max_fragment_tokens == 0) c.max_fragment_tokens = 10000;
  // The code index brings the workspace index with it, and condensing brings the contributor
  // panel, so turning off only the second of either pair does not outlast a load.
  if (c.enable_code_index) c.workspace_index_enabled = true;
  if (c.auto_condense) c.show_contributor_panel = true;

  // Negative values are replaced as well as zero: -5 becomes 500.
  if (s.terminal.output_line_limit < 1) s.terminal.output_line_limit = 500;

  s.skills.config = NormalizeSkillConfig(s.skills.config);

  // With every main switch off the section was never really set (a file from before
  // these switches existed): turn the defaults back on.
  if (ContextSwitchesUnset(c)) {
    // The fragment limit goes back to 10000 even if the file had its own, while condense_threshold
    // and sliding_window_size keep theirs. A section with only cloud_index_enabled on still counts
    // as unset and keeps that switch.
    c.auto_condense = true;
    c.show_context_indicator = true;
    c.enable_checkpoints = true;
    c.checkpoint_on_writes = true;
    c.enable_code_index = true;
    c.workspace_index_enabled = true;
    c.show_contributor_panel = true;
    c.max_fragment_tokens = 10000;
  }
}

bool ContextSwitchesUnset(const ContextSettings& c) {
  return !c.auto_condense && !c.show_context_indicator && !c.enable_checkpoints && !c.checkpoint_on_writes &&
         !c.enable_code_index;
}

// A change made through Update can leave all the main switches off in memory until the next read
// turns them on again; answering true here gives the same result before and after that read.
bool CheckpointsEnabled(const ContextSettings& c) { return c.enable_checkpoints || ContextSwitchesUnset(c); }

Store::Store(std::filesystem::path path, Settings initial) : path_(std::move(path)), settings_(std::move(initial)) {}

// Takes no lock on mu_, because Update calls it with that mutex held. A read error goes back
// unwrapped so that NewStore can recognise a missing file by IsNotFound.
base::Result<Settings> Store::ReadFile() const {
  auto data = platform::ReadFile(path_);
  if (!data) return base::Fail(data.error());
  auto doc = json::Parse(*data);
  if (!doc) return base::Fail(base::Error::Wrap("failed to parse settings.json", doc.error()));
  auto s = SettingsFromJson(*doc);
  if (!s) return base::Fail(base::Error::Wrap("failed to parse settings.json", s.error()));
  NormalizeSettings(*s);
  return s;
}

base::Status Store::Load() {
  // Reading before mu_ is taken means that Get waits only for the move. NewStore also calls this
  // with the file lock held, so it must not ask for that lock itself.
  auto s = ReadFile();
  if (!s) return base::Fail(s.error());
  std::unique_lock lk(mu_);
  settings_ = std::move(*s);
  return {};
}

// Encoding finishes before the file is touched, so a failed dump leaves the old file in place. A
// caller passing settings_ must hold mu_ until this returns.
base::Status Store::WriteLocked(const Settings& s) const {
  std::string text;
  try {
    text = json::Dump(SettingsToJson(s), 2);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrap("failed to marshal settings", base::Error(e.what())));
  }
  // Keys and tokens live here: owner-only, and never half-written.
  return platform::WriteFileAtomic(path_, text, 0600);
}

base::Result<platform::FileLock> Store::LockFile() const {
  // The lock needs a file of its own: the atomic write puts a new file in place of settings.json,
  // and a lock on the replaced one would no longer hold others back.
  auto lock_path = path_;
  lock_path += ".lock";
  auto lock = platform::FileLock::Acquire(lock_path, kLockWait, 0600);
  if (!lock) return base::Fail(base::Error::Wrap("failed to lock settings.json", lock.error()));
  return lock;
}

base::Status Store::Save() {
  auto lock = LockFile();
  if (!lock) return base::Fail(lock.error());
  std::shared_lock lk(mu_);
  return WriteLocked(settings_);
}

Settings Store::Get() const {
  std::shared_lock lk(mu_);
  return settings_;
}

// The callback runs with mu_ held exclusively and must not call Get, Load, Save or Update on this
// store, since std::shared_mutex is not recursive.
base::Status Store::Update(const std::function<void(Settings&)>& change) {
  auto lock = LockFile();
  std::unique_lock lk(mu_);
  // With no file lock nothing is written, but the change is kept. If adding key A times out here,
  // the next Update skips the disk read, applies its own change on top of A and writes both; once
  // that succeeds, the file is the base again.
  if (!lock) {
    change(settings_);
    unsaved_ = true;
    return base::Fail(lock.error());
  }
  // What other processes saved since this one read the file is the base, unless this
  // process holds a change that never reached the file: then its own record is.
  if (!unsaved_) {
    if (auto disk = ReadFile()) settings_ = std::move(*disk);
  }
  change(settings_);
  auto st = WriteLocked(settings_);
  unsaved_ = !st.has_value();
  return st;
}

base::Result<std::unique_ptr<Store>> NewStore() {
  auto dir = platform::ProductDir();
  if (!dir) return base::Fail(base::Error::Wrap("failed to get home dir", dir.error()));
  if (auto st = platform::MakeDirs(*dir, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create config dir", st.error()));
  }
  auto store = std::make_unique<Store>(*dir / kSettingsFile, DefaultSettings());
  auto st = store->Load();
  if (st) return store;
  if (!st.error().IsNotFound()) return base::Fail(base::Error::Wrap("failed to load settings", st.error()));
  // Another process may be writing the first file at this moment: decide under the
  // lock whether the defaults are still needed, so they never land over its change.
  auto lock = store->LockFile();
  if (!lock) return base::Fail(base::Error::Wrap("failed to save default settings", lock.error()));
  st = store->Load();
  if (st) return store;
  if (!st.error().IsNotFound()) return base::Fail(base::Error::Wrap("failed to load settings", st.error()));
  // WriteLocked is used because Save would ask for the file lock already held here. Both loads
  // failed, so settings_ still has the defaults. lk is declared after store and is therefore
  // released before an error return destroys the store and its mutex.
  std::shared_lock lk(store->mu_);
  if (auto sv = store->WriteLocked(store->settings_); !sv) {
    return base::Fail(base::Error::Wrap("failed to save default settings", sv.error()));
  }
  return store;
}

}  // namespace quorvane::config
