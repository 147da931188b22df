// The settings commands (`config get|set|edit|doctor`) and `doctor`: read, change,
// hand-edit and check settings.json without starting the agent. What they print is
// masked: provider keys, account and bot tokens show as "***".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/settings_writers.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "safeguard/sandbox.hpp"
#include "tui/daemon_client.hpp"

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

// Opens a draft copy of settings.json in $EDITOR (one program, or else a program and its
// arguments split at white space; run without a shell) and takes the draft in only when it reads as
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
  // EDITOR names one program (a path holding a space included); only when it names
  // none is it read as a program and its arguments ("code --wait").
  std::string editor = platform::env::Get("EDITOR");
  std::vector<std::string> args;
  if (editor.empty()) {
    args = {"vi"};
  } else if (editor.find('/') != std::string::npos ? platform::FileExists(editor) : platform::LookPath(editor).has_value()) {
    args = {editor};
  } else {
    args = base::Fields(editor);
    if (args.empty()) args = {editor};
  }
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

namespace {

// The lines of the settings check for these settings.
void PrintSettingsChecks(std::string& out, const config::Settings& s) {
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
}

// Where a JSON text stops parsing: "line 3, column 7"; empty when it parses.
std::string JsonErrorPlace(std::string_view text) {
  size_t byte = 0;
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text.begin(), text.end());
    return "";
  } catch (const Json::parse_error& e) {
    byte = e.byte;
  } catch (const std::exception&) {
    return "";
  }
  // `byte` counts from 1 and names the byte the parser stopped at.
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

constexpr auto kModelServerLimit = std::chrono::seconds(5);
constexpr auto kDaemonHealthLimit = std::chrono::milliseconds(3000);

// The daemon at the clients' address: its health answer, or that none runs there (no
// problem: the UI and the sidecar need none). A daemon that answers wrongly is one.
void CheckDaemon(Invocation& in, std::vector<std::string>& problems) {
  const std::string& addr = in.opts.server_addr;
  auto reply = tui::DaemonClient::RequestOnce(addr, "health_check", nullptr, kDaemonHealthLimit);
  if (!reply && reply.error().Is(platform::ws::kDialFailed)) {
    in.out += fmt::format("daemon: none at {} (`quorvane daemon start` starts one)\n", addr);
    return;
  }
  if (!reply) {
    in.out += fmt::format("daemon: {} does not answer its health check: {}\n", addr, reply.error().message());
    problems.push_back(fmt::format("the daemon at {} does not answer", addr));
    return;
  }
  auto health = base::json::Parse(*reply);
  const Json* h = health && health->is_object() ? &*health : nullptr;
  if (h != nullptr && h->contains("payload") && (*h)["payload"].is_object()) h = &(*h)["payload"];
  if (h == nullptr || !h->value("ok", false)) {
    in.out += fmt::format("daemon: {} answers, but not healthy: {}\n", addr, *reply);
    problems.push_back(fmt::format("the daemon at {} is not healthy", addr));
    return;
  }
  in.out += fmt::format("daemon: {} answers (provider {}, model {}{})\n", addr, h->value("provider", ""),
                        h->value("model", ""), h->value("active_chat", false) ? ", a chat running" : "");
  // The daemon runs its confined commands in a sandbox of its own, which may differ from
  // this shell's.
  if (auto it = h->find("sandbox"); it != h->end() && it->is_object()) {
    const Json& sb = *it;
    if (sb.value("available", false)) {
      in.out += fmt::format("daemon sandbox: {} (the daemon's commands approved as safe and its checks after edits "
                            "run in it)\n",
                            sb.value("name", ""));
    } else {
      in.out += fmt::format("daemon sandbox: cannot start: {}; the daemon asks about commands approved as safe "
                            "instead, and its checks after edits do not run\n  to fix: {}\n",
                            sb.value("reason", ""), sb.value("remedy", ""));
    }
  } else {
    in.out += "daemon sandbox: not reported (an older daemon)\n";
  }
}

// The workspace the commands work in: a folder, writable (the agent edits it and keeps
// its .quorvane folder there), and whether git tracks it.
void CheckWorkspace(Invocation& in, std::vector<std::string>& problems) {
  std::error_code ec;
  std::filesystem::path ws = std::filesystem::absolute(in.opts.cwd.empty() ? "." : in.opts.cwd, ec);
  if (auto real = std::filesystem::weakly_canonical(ws, ec); !ec) ws = real;
  auto st = platform::StatFile(ws);
  if (!st || !st->is_dir) {
    in.out += fmt::format("workspace: {} is not a folder\n", ws.string());
    problems.push_back(fmt::format("workspace {} is not a folder", ws.string()));
    return;
  }
  const std::filesystem::path probe = ws / (".quorvane-doctor-" + base::NewUUID());
  if (auto written = platform::WriteFileAtomic(probe, "", 0600); !written) {
    in.out += fmt::format("workspace: {} is not writable: {}\n", ws.string(), written.error().message());
    problems.push_back(fmt::format("workspace {} is not writable", ws.string()));
    return;
  }
  std::filesystem::remove(probe, ec);
  platform::ProcessOptions git;
  git.args = {"git", "-C", ws.string(), "rev-parse", "--is-inside-work-tree"};
  git.timeout = std::chrono::seconds(5);
  auto r = platform::RunProcess(in.ctx, std::move(git));
  const bool tracked = r && r->Success() && base::TrimSpace(r->stdout_text) == "true";
  in.out += fmt::format("workspace: {} is writable{}\n", ws.string(),
                        tracked ? ", a git repository" : ", not a git repository (checkpoints still work)");
}

// `doctor`: every check runs and prints its line, whatever an earlier one found; a
// settings file that does not read is named with where it breaks, and the checks go on
// with the default settings. The command fails when a check failed.
base::Status Doctor(Invocation& in) {
  std::vector<std::string> problems;
  auto dir = platform::ProductDir();
  if (!dir) return base::Fail(base::Error::Wrap("failed to get home dir", dir.error()));
  const auto settings_path = *dir / "settings.json";
  config::Settings s;
  if (auto store = config::NewStore()) {
    s = (*store)->Get();
  } else {
    s = config::DefaultSettings();
    std::string where;
    if (auto text = platform::ReadFile(settings_path)) where = JsonErrorPlace(*text);
    in.out += fmt::format("settings error: {}: {}{}\n", settings_path.string(), store.error().message(),
                          where.empty() ? "" : " at " + where);
    in.out += "  (the checks below use the default settings)\n";
    problems.push_back(fmt::format("{} does not read", settings_path.string()));
  }
  PrintSettingsChecks(in.out, s);

  // The sandbox of what runs without the user's own yes. Without it nothing fails: such
  // commands are asked, the automatic checks skipped.
  auto sandbox = safeguard::Sandbox::System();
  if (auto why = sandbox->Unavailable()) {
    in.out += fmt::format(
        "sandbox: cannot start: {}; commands approved as safe are asked instead, and the checks after edits do not "
        "run\n  to fix: {}\n",
        *why, safeguard::SandboxRemedy(*why));
  } else {
    in.out += fmt::format("sandbox: {} (commands approved as safe and the checks after edits run in it)\n",
                          sandbox->Name());
  }

  // The model server of the current provider: any HTTP answer means it is there. A
  // provider whose entry names no address uses the one built into its client.
  auto manager = config::NewProvidersManager(config::FindConfigFile());
  const auto providers = manager->GetAvailableProviders();
  const bool known = std::any_of(providers.begin(), providers.end(),
                                 [&s](const config::AvailableProvider& p) { return p.id == s.provider.provider; });
  std::string url = manager->GetBaseURL(s.provider.provider);
  while (url.ends_with('/')) url.pop_back();
  if (!known) {
    in.out += fmt::format("model server: unknown provider {}\n", base::Quote(s.provider.provider));
    problems.push_back(fmt::format("provider {} is not configured", base::Quote(s.provider.provider)));
  } else if (url.empty()) {
    in.out += fmt::format("model server: the built-in address of {} (not checked)\n", s.provider.provider);
  } else {
    platform::http::Request req{.url = url + "/models", .max_body = 4096, .timeout = kModelServerLimit};
    if (auto resp = platform::http::Do(in.ctx, req)) {
      in.out += fmt::format("model server: {} answers ({})\n", url, platform::http::StatusLine(resp->status));
    } else {
      in.out += fmt::format("model server: {} unreachable: {}\n", url, resp.error().message());
      problems.push_back("the model server is unreachable");
    }
  }
  CheckDaemon(in, problems);
  CheckWorkspace(in, problems);
  if (problems.empty()) return base::Ok();
  return base::Fail(fmt::format("doctor: {}", base::Join(problems, "; ")));
}

}  // namespace

base::Status PrintConfigDoctor(std::string& out) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  PrintSettingsChecks(out, (*store)->Get());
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
          .run = Doctor};
}

}  // namespace quorvane::cmd
