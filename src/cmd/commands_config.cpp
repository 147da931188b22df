// The settings commands (`config get|set|edit|doctor`) and `doctor`: read, change,
// hand-edit and check settings.json without starting the agent. What they print is
// masked: provider keys, account and bot tokens show as "***".
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/settings_writers.hpp"
#include "config/settings.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

constexpr std::string_view kMask = "***";

bool SecretName(std::string_view name) {
  std::string lower = base::ToLower(name);
  return base::Contains(lower, "key") || base::Contains(lower, "token") || base::Contains(lower, "secret");
}

// Every non-empty string at any depth becomes the mask.
void MaskAll(Json& v) {
  if (v.is_string()) {
    if (!v.get_ref<const std::string&>().empty()) v = kMask;
  } else if (v.is_structured()) {
    for (auto& e : v) MaskAll(e);
  }
}

// Masks in place under secret-named entries; walks everything else.
void RedactRecursive(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (SecretName(it.key())) {
        MaskAll(it.value());
      } else {
        RedactRecursive(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) RedactRecursive(e);
  }
}

// The printed form: keys in alphabetical order, whole numbers without a fraction.
Json Sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = Sorted(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Sorted(e));
    return out;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return v;
}

// The value at a dotted key of the settings' JSON tree.
const Json* GetDottedValue(const Json& tree, std::string_view key) {
  const Json* cur = &tree;
  for (const auto& seg : base::Split(key, ".")) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

base::Status ConfigGet(Invocation& in) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  Json tree = config::SettingsToJson((*store)->Get());
  if (in.args.empty()) {
    in.out += WriteJSON(RedactSecrets(tree));
    return base::Ok();
  }
  const std::string& key = in.args[0];
  const Json* found = GetDottedValue(tree, key);
  if (!found) return base::Fail(fmt::format("setting {} not found", base::Quote(key)));
  Json value = *found;
  // A key that names a secret (provider.api_key, auth.vorn_access_token) masks its
  // whole value, whatever the entries inside are called.
  for (const auto& seg : base::Split(key, ".")) {
    if (SecretName(seg)) MaskAll(value);
  }
  in.out += WriteJSON(RedactSecrets(value));
  return base::Ok();
}

// Opens a draft copy of settings.json in $EDITOR (a program and its arguments, split at
// white space, run without a shell) and takes the draft in only when it reads as
// settings: a draft that does not leaves settings.json as it was, is kept, and the
// command fails saying what is wrong with it.
base::Status ConfigEdit(Invocation&) {
  auto dir = platform::ProductDir();
  if (!dir) return base::Fail(base::Error::Wrap("failed to get home dir", dir.error()));
  auto path = *dir / "settings.json";
  // A missing file gets the defaults first. A file that does not parse is opened as it
  // is: the editor is how it gets mended.
  if (!platform::FileExists(path.string())) {
    auto store = config::NewStore();
    if (!store) return base::Fail(store.error());
  }
  auto before = platform::ReadFile(path);
  if (!before) return base::Fail(base::Error::Wrap("read settings.json", before.error()));
  const auto draft = *dir / "settings.draft.json";
  if (auto st = platform::WriteFileAtomic(draft, *before, 0600); !st) {
    return base::Fail(base::Error::Wrap("write " + draft.string(), st.error()));
  }
  std::string editor = platform::env::Get("EDITOR");
  std::vector<std::string> args = base::Fields(editor);
  if (args.empty()) args = {"vi"};
  args.push_back(draft.string());
  if (auto st = platform::RunAttached(args); !st) {
    return base::Fail(base::Wrapf(st.error(), "run editor {}: {}; settings.json is unchanged", args[0], st.error()));
  }
  auto edited = platform::ReadFile(draft);
  if (!edited) return base::Fail(base::Error::Wrap("read " + draft.string(), edited.error()));
  auto kept = [&](const base::Error& why) {
    return base::Fail(base::Errorf("{}; settings.json is unchanged and your edit is kept in {}", why.message(),
                                   draft.string()));
  };
  auto doc = base::json::Parse(*edited);
  if (!doc) return kept(base::Error::Wrap("the edited settings are not valid JSON", doc.error()));
  if (!doc->is_object()) return kept(base::Error("the edited settings are not a JSON object"));
  if (auto s = config::SettingsFromJson(*doc); !s) return kept(base::Error::Wrap("the edited settings", s.error()));
  // Someone else's change made meanwhile is not overwritten.
  if (platform::ReadFile(path).value_or("") != *before) return kept(base::Error("settings.json changed while it was edited"));
  if (*edited != *before) {
    if (auto st = platform::WriteFileAtomic(path, *edited, 0600); !st) return kept(st.error());
  }
  std::error_code ec;
  std::filesystem::remove(draft, ec);
  return base::Ok();
}

}  // namespace

Json RedactSecrets(const Json& value) {
  Json copy = value;
  RedactRecursive(copy);
  return Sorted(copy);
}

base::Status PrintConfigDoctor(std::string& out) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  config::Settings s = (*store)->Get();
  auto dir = paths::GetGlobalDir();
  bool key = !base::TrimSpace(s.provider.api_key).empty();
  if (auto it = s.provider.api_keys.find(s.provider.provider); it != s.provider.api_keys.end()) {
    key = key || !base::TrimSpace(it->second).empty();
  }
  out += fmt::format("settings: {}\n", (dir / "settings.json").string());
  out += fmt::format("provider: {}\n", s.provider.provider);
  out += fmt::format("model: {}\n", s.provider.model);
  out += fmt::format("provider key: {}\n", key ? "configured" : "missing");
  out += fmt::format("live mode: enabled={} telegram_token={} chat_id={}\n", s.live_mode.enabled,
                     base::TrimSpace(s.live_mode.telegram_token).empty() ? "missing" : "configured",
                     s.live_mode.telegram_chat_id);
  out += fmt::format("mcp settings: {}\n", (dir / "mcp_settings.json").string());
  out += fmt::format("permissions: {}\n", (dir / "permissions.json").string());
  out += fmt::format("terminal output line limit: {}\n", s.terminal.output_line_limit);
  // The browser pages a daemon started from this environment lets in.
  auto origins = platform::ws::ParseAllowedOrigins(platform::env::Get(platform::ws::kAllowedOriginsVariable));
  out += fmt::format("daemon allowed origins ({}): {}\n", platform::ws::kAllowedOriginsVariable,
                     origins.empty() ? "none" : base::Join(origins, ", "));
  return base::Ok();
}

CommandSpec NewConfigCommand() {
  CommandSpec config{.name = "config", .description = "Inspect and edit settings"};
  config.subcommands = {
      {.name = "get", .description = "Get settings or one dotted key", .check = AtMostArgs(1), .run = ConfigGet, .ends_at_once = true},
      {.name = "set",
       .description = "Set a dotted setting key",
       .check = ExactlyArgs(2),
       .run = [](Invocation& in) { return UpdateSetting(in.args[0], in.args[1]); },
       .ends_at_once = true},
      {.name = "edit", .description = "Open settings.json in $EDITOR", .run = ConfigEdit},
      {.name = "doctor",
       .description = "Check local settings consistency",
       .run = [](Invocation& in) { return PrintConfigDoctor(in.out); },
       .ends_at_once = true},
  };
  return config;
}

CommandSpec NewDoctorCommand() {
  return {.name = "doctor",
          .description = "Check CLI, daemon, config, and workspace readiness",
          .run = [](Invocation& in) { return PrintConfigDoctor(in.out); },
          .ends_at_once = true};
}

}  // namespace quorvane::cmd
