#include "config/settings.hpp"

#include <mutex>
#include <utility>

#include "base/json.hpp"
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

bool KnownVisibility(std::string_view v) {
  return v.empty() || v == "on" || v == "off" || v == "name-only" || v == "user-invocable-only";
}

Json IntListJson(const std::optional<std::vector<int64_t>>& list) {
  if (!list) return Json();
  Json a = Json::array();
  for (int64_t v : *list) a.push_back(v);
  return a;
}

Json ModeModelJson(const ModeModel& m) {
  Json j = Json::object();
  json::PutNonEmpty(j, "provider", m.provider);
  json::PutNonEmpty(j, "model", m.model);
  return j;
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.provider.provider = "vorn";
  s.provider.model = "qwen/qwen3-coder:free";
  for (const auto& c : kProviderChoices) {
    std::string v = platform::env::Get(c.variable);
    if (!v.empty()) {
      s.provider.provider = c.provider;
      s.provider.model = c.model;
      s.provider.api_key = v;
      break;
    }
  }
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

Json SettingsToJson(const Settings& s) {
  Json root = Json::object();

  Json tools = Json::object();
  tools["disable_llm_correction"] = s.tools.disable_llm_correction;
  root["tools"] = std::move(tools);

  const auto& p = s.provider;
  Json provider = Json::object();
  provider["provider"] = p.provider;
  provider["model"] = p.model;
  provider["api_key"] = p.api_key;
  if (!p.api_keys.empty()) {
    Json keys = Json::object();
    for (const auto& [id, key] : p.api_keys) keys[id] = key;
    provider["api_keys"] = std::move(keys);
  }
  json::PutNonEmpty(provider, "embedding_provider", p.embedding_provider);
  json::PutNonEmpty(provider, "embedding_model", p.embedding_model);
  json::PutNonZero(provider, "temperature", p.temperature);
  json::PutNonZero(provider, "top_p", p.top_p);
  json::PutNonZero(provider, "max_tokens", p.max_tokens);
  root["provider"] = std::move(provider);

  Json auth = Json::object();
  json::PutNonEmpty(auth, "vorn_access_token", s.auth.vorn_access_token);
  json::PutNonEmpty(auth, "vorn_refresh_token", s.auth.vorn_refresh_token);
  json::PutNonZero(auth, "vorn_expires_at", s.auth.vorn_expires_at);
  root["auth"] = std::move(auth);

  const auto& l = s.live_mode;
  Json live = Json::object();
  live["enabled"] = l.enabled;
  live["telegram_token"] = l.telegram_token;
  live["telegram_chat_id"] = l.telegram_chat_id;
  live["allowed_user_ids"] = IntListJson(l.allowed_user_ids);
  json::PutNonEmpty(live, "whisper_binary", l.whisper_binary);
  json::PutNonEmpty(live, "whisper_model", l.whisper_model);
  json::PutNonEmpty(live, "discord_token", l.discord_token);
  json::PutNonEmpty(live, "discord_application_id", l.discord_application_id);
  json::PutNonEmpty(live, "discord_guild_id", l.discord_guild_id);
  json::PutNonEmpty(live, "discord_allowed_user_ids", l.discord_allowed_user_ids);
  json::PutNonEmpty(live, "discord_allowed_channel_ids", l.discord_allowed_channel_ids);
  live["discord_require_mention"] = l.discord_require_mention;
  json::PutTrue(live, "discord_text_mode", l.discord_text_mode);
  json::PutTrue(live, "allow_remote_session_start", l.allow_remote_session_start);
  root["live_mode"] = std::move(live);

  const auto& c = s.context;
  Json ctx = Json::object();
  ctx["auto_condense"] = c.auto_condense;
  ctx["condense_threshold"] = c.condense_threshold;
  ctx["sliding_window_size"] = c.sliding_window_size;
  ctx["show_context_indicator"] = c.show_context_indicator;
  ctx["enable_checkpoints"] = c.enable_checkpoints;
  ctx["checkpoint_on_writes"] = c.checkpoint_on_writes;
  ctx["enable_code_index"] = c.enable_code_index;
  ctx["workspace_index_enabled"] = c.workspace_index_enabled;
  ctx["workspace_index_auto_briefing"] = c.workspace_index_auto_briefing;
  ctx["cloud_index_enabled"] = c.cloud_index_enabled;
  ctx["max_fragment_tokens"] = c.max_fragment_tokens;
  ctx["show_contributor_panel"] = c.show_contributor_panel;
  root["context"] = std::move(ctx);

  const auto& a = s.auto_approval;
  Json aa = Json::object();
  aa["enabled"] = a.enabled;
  aa["read_files"] = a.read_files;
  aa["read_files_external"] = a.read_files_external;
  aa["edit_files"] = a.edit_files;
  aa["edit_files_external"] = a.edit_files_external;
  aa["execute_safe_commands"] = a.execute_safe_commands;
  aa["execute_all_commands"] = a.execute_all_commands;
  aa["delete_files"] = a.delete_files;
  aa["delete_files_external"] = a.delete_files_external;
  aa["use_browser"] = a.use_browser;
  aa["use_mcp"] = a.use_mcp;
  aa["enable_notifications"] = a.enable_notifications;
  json::PutNonZero(aa, "max_requests", a.max_requests);
  json::PutNonZero(aa, "max_cost_usd", a.max_cost_usd);
  root["auto_approval"] = std::move(aa);

  Json mm = Json::object();
  json::PutTrue(mm, "enabled", s.mode_models.enabled);
  mm["plan"] = ModeModelJson(s.mode_models.plan);
  mm["act"] = ModeModelJson(s.mode_models.act);
  root["mode_models"] = std::move(mm);

  Json term = Json::object();
  json::PutNonZero(term, "output_line_limit", s.terminal.output_line_limit);
  root["terminal"] = std::move(term);

  Json skills = Json::object();
  if (!s.skills.config.empty()) {
    Json list = Json::array();
    for (const auto& e : s.skills.config) {
      Json j = Json::object();
      json::PutNonEmpty(j, "name", e.name);
      json::PutNonEmpty(j, "content_path", e.content_path);
      if (e.enabled) j["enabled"] = *e.enabled;
      json::PutNonEmpty(j, "visibility", e.visibility);
      list.push_back(std::move(j));
    }
    skills["config"] = std::move(list);
  }
  root["skills"] = std::move(skills);

  root["theme"] = s.theme;
  json::PutNonEmpty(root, "custom_instructions", s.custom_instructions);
  json::PutTrue(root, "hide_prompt_training_models", s.hide_prompt_training_models);
  return root;
}

// Readers of the nested records (found by the reader through their type).
static void Read(base::json::Reader& r, const Json& j, ModeModel& out) {
  r.Field(j, "provider", out.provider);
  r.Field(j, "model", out.model);
}

static void Read(base::json::Reader& r, const Json& j, SkillConfigEntry& out) {
  r.Field(j, "name", out.name);
  r.Field(j, "content_path", out.content_path);
  r.Field(j, "enabled", out.enabled);
  r.Field(j, "visibility", out.visibility);
}

base::Result<Settings> SettingsFromJson(const Json& doc) {
  Settings s;
  base::json::Reader r;
  if (doc.is_null()) {
    s.live_mode.discord_require_mention = true;
    return s;
  }
  if (!r.ExpectObject(doc)) return base::Fail(detail::ReadError(r, "settings"));

  r.Object(doc, "tools", [&](const Json& t) {
    r.Field(t, "disable_llm_correction", s.tools.disable_llm_correction);
  });

  r.Object(doc, "provider", [&](const Json& p) {
    auto& o = s.provider;
    r.Field(p, "provider", o.provider);
    r.Field(p, "model", o.model);
    r.Field(p, "api_key", o.api_key);
    r.Field(p, "api_keys", o.api_keys);
    r.Field(p, "embedding_provider", o.embedding_provider);
    r.Field(p, "embedding_model", o.embedding_model);
    r.Field(p, "temperature", o.temperature);
    r.Field(p, "top_p", o.top_p);
    r.Field(p, "max_tokens", o.max_tokens);
  });

  r.Object(doc, "auth", [&](const Json& a) {
    r.Field(a, "vorn_access_token", s.auth.vorn_access_token);
    r.Field(a, "vorn_refresh_token", s.auth.vorn_refresh_token);
    r.Field(a, "vorn_expires_at", s.auth.vorn_expires_at);
  });

  // A file without the mention switch (older files, or no live_mode at all) keeps the
  // bot quiet in channels unless mentioned; an explicit false stays false.
  s.live_mode.discord_require_mention = true;
  r.Object(doc, "live_mode", [&](const Json& l) {
    auto& o = s.live_mode;
    if (json::Find(l, "discord_require_mention", true)) o.discord_require_mention = false;
    r.Field(l, "enabled", o.enabled);
    r.Field(l, "telegram_token", o.telegram_token);
    r.Field(l, "telegram_chat_id", o.telegram_chat_id);
    r.Field(l, "allowed_user_ids", o.allowed_user_ids);
    r.Field(l, "whisper_binary", o.whisper_binary);
    r.Field(l, "whisper_model", o.whisper_model);
    r.Field(l, "discord_token", o.discord_token);
    r.Field(l, "discord_application_id", o.discord_application_id);
    r.Field(l, "discord_guild_id", o.discord_guild_id);
    r.Field(l, "discord_allowed_user_ids", o.discord_allowed_user_ids);
    r.Field(l, "discord_allowed_channel_ids", o.discord_allowed_channel_ids);
    r.Field(l, "discord_require_mention", o.discord_require_mention);
    r.Field(l, "discord_text_mode", o.discord_text_mode);
    r.Field(l, "allow_remote_session_start", o.allow_remote_session_start);
  });

  r.Object(doc, "context", [&](const Json& c) {
    auto& o = s.context;
    r.Field(c, "auto_condense", o.auto_condense);
    r.Field(c, "condense_threshold", o.condense_threshold);
    r.Field(c, "sliding_window_size", o.sliding_window_size);
    r.Field(c, "show_context_indicator", o.show_context_indicator);
    r.Field(c, "enable_checkpoints", o.enable_checkpoints);
    r.Field(c, "checkpoint_on_writes", o.checkpoint_on_writes);
    r.Field(c, "enable_code_index", o.enable_code_index);
    r.Field(c, "workspace_index_enabled", o.workspace_index_enabled);
    r.Field(c, "workspace_index_auto_briefing", o.workspace_index_auto_briefing);
    r.Field(c, "cloud_index_enabled", o.cloud_index_enabled);
    r.Field(c, "max_fragment_tokens", o.max_fragment_tokens);
    r.Field(c, "show_contributor_panel", o.show_contributor_panel);
  });

  r.Object(doc, "auto_approval", [&](const Json& a) {
    auto& o = s.auto_approval;
    r.Field(a, "enabled", o.enabled);
    r.Field(a, "read_files", o.read_files);
    r.Field(a, "read_files_external", o.read_files_external);
    r.Field(a, "edit_files", o.edit_files);
    r.Field(a, "edit_files_external", o.edit_files_external);
    r.Field(a, "execute_safe_commands", o.execute_safe_commands);
    r.Field(a, "execute_all_commands", o.execute_all_commands);
    r.Field(a, "delete_files", o.delete_files);
    r.Field(a, "delete_files_external", o.delete_files_external);
    r.Field(a, "use_browser", o.use_browser);
    r.Field(a, "use_mcp", o.use_mcp);
    r.Field(a, "enable_notifications", o.enable_notifications);
    r.Field(a, "max_requests", o.max_requests);
    r.Field(a, "max_cost_usd", o.max_cost_usd);
  });

  r.Object(doc, "mode_models", [&](const Json& m) {
    r.Field(m, "enabled", s.mode_models.enabled);
    r.Field(m, "plan", s.mode_models.plan);
    r.Field(m, "act", s.mode_models.act);
  });

  r.Object(doc, "terminal", [&](const Json& t) {
    r.Field(t, "output_line_limit", s.terminal.output_line_limit);
  });

  r.Object(doc, "skills", [&](const Json& k) {
    r.Field(k, "config", s.skills.config);
  });

  r.Field(doc, "theme", s.theme);
  r.Field(doc, "custom_instructions", s.custom_instructions);
  r.Field(doc, "hide_prompt_training_models", s.hide_prompt_training_models);

  if (!r.ok()) return base::Fail(detail::ReadError(r, "settings"));
  return s;
}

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
      seen.emplace(std::move(key), out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

void NormalizeSettings(Settings& s) {
  auto& p = s.provider;
  // (A missing key map and an empty one are the same here.)
  if (!s.auth.vorn_access_token.empty()) {
    p.api_keys["vorn"] = s.auth.vorn_access_token;
    if (p.provider == "vorn") p.api_key = s.auth.vorn_access_token;
  }
  if (p.top_p == 0) p.top_p = 1;
  if (p.max_tokens == 0) p.max_tokens = 4096;

  auto& c = s.context;
  if (c.condense_threshold == 0) c.condense_threshold = 70;
  if (c.sliding_window_size == 0) c.sliding_window_size = 20;
  if (c.max_fragment_tokens == 0) c.max_fragment_tokens = 10000;
  if (c.enable_code_index) c.workspace_index_enabled = true;
  if (c.auto_condense) c.show_contributor_panel = true;

  if (s.terminal.output_line_limit < 1) s.terminal.output_line_limit = 500;

  s.skills.config = NormalizeSkillConfig(s.skills.config);

  // With every main switch off the section was never really set (a file from before
  // these switches existed): turn the defaults back on.
  if (!c.auto_condense && !c.show_context_indicator && !c.enable_checkpoints && !c.checkpoint_on_writes &&
      !c.enable_code_index) {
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

Store::Store(std::filesystem::path path, Settings initial) : path_(std::move(path)), settings_(std::move(initial)) {}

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
  auto s = ReadFile();
  if (!s) return base::Fail(s.error());
  std::unique_lock lk(mu_);
  settings_ = std::move(*s);
  return {};
}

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

base::Status Store::Update(const std::function<void(Settings&)>& change) {
  auto lock = LockFile();
  std::unique_lock lk(mu_);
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
  if (auto st = platform::MakeDirs(*dir, 0755); !st) {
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
  if (auto sv = store->WriteLocked(store->Get()); !sv) {
    return base::Fail(base::Error::Wrap("failed to save default settings", sv.error()));
  }
  return store;
}

}  // namespace quorvane::config
