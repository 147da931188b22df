/*
 * Loads hook files, picks the hooks that fit an event and turns their outcome into warning text or
 * a blocking error. TriggerHooks drives it: it reloads the folder, copies the enabled list, then
 * takes each hook through EventMatches, EvaluateConditions and, where one is named and allowed,
 * its script. An error result means blocked, canceled or unable to start a script; a success
 * carries the joined texts. The two lists are the state shared between calls and are guarded by
 * mu_.
 */
#include "agent/hooks/hooks.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::agent::hooks {

namespace fs = std::filesystem;

namespace {

// A missing or null key reads as empty text. A list or mapping throws, and ParseHooks turns that
// into an error for the file.
std::string Scalar(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("\"{}\" must be a text", key));
  return v.Scalar();
}

DynamicHookConfig HookFromYaml(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "a hook must be a mapping");
  DynamicHookConfig h;
  h.Name = Scalar(n, "name");
  // A hook stays disabled unless the file says otherwise. A value that is no boolean throws a YAML
  // exception like the other faults here.
  if (YAML::Node e = n["enabled"]; e && !e.IsNull()) h.Enabled = e.as<bool>();
  h.Event = Scalar(n, "event");
  h.Action = Scalar(n, "action");
  h.Matcher = Scalar(n, "matcher");
  h.Pattern = Scalar(n, "pattern");
  h.Message = Scalar(n, "message");
  h.Script = Scalar(n, "script");
  if (YAML::Node c = n["conditions"]; c && !c.IsNull()) {
    if (!c.IsSequence()) throw YAML::Exception(c.Mark(), "\"conditions\" must be a list");
    for (const auto& item : c) {
      if (!item.IsMap()) throw YAML::Exception(item.Mark(), "a condition must be a mapping");
      h.Conditions.push_back({Scalar(item, "field"), Scalar(item, "operator"), Scalar(item, "pattern")});
    }
  }
  return h;
}

// Accepts a list of hooks or a single mapping. One bad entry discards the whole list, and the
// second attempt then fails because a list is no mapping, so a file is taken entirely or not at
// all. The body stands in for a message only where a hook has none.
base::Result<std::vector<DynamicHookConfig>> ParseHooks(const std::string& yaml, const std::string& body) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  std::vector<DynamicHookConfig> list;
  if (root.IsSequence() && root.size() > 0) {
    try {
      for (const auto& n : root) list.push_back(HookFromYaml(n));
    } catch (const YAML::Exception&) {
      list.clear();
    }
    if (!list.empty()) {
      for (auto& h : list) {
        if (h.Message.empty()) h.Message = body;
      }
      return list;
    }
  }
  try {
    DynamicHookConfig h = HookFromYaml(root);
    if (h.Message.empty()) h.Message = body;
    return std::vector<DynamicHookConfig>{std::move(h)};
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

std::string InputString(const base::Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool HasString(const base::Json& input, std::string_view key) {
  if (!input.is_object()) return false;
  auto it = input.find(std::string(key));
  return it != input.end() && it->is_string();
}

// The keys are the names different tools use for the same argument. The first one holding a string
// wins, even an empty string. An unknown field yields empty text, and the rule is still tested
// against that.
std::string FieldValue(const base::Json& input, std::string_view field) {
  std::vector<std::string_view> keys;
  if (field == "command") {
    keys = {"command", "CommandLine"};
  } else if (field == "file_path") {
    keys = {"file_path", "TargetFile", "AbsolutePath"};
  }
  for (auto k : keys) {
    if (HasString(input, k)) return InputString(input, k);
  }
  return {};
}

// The search is unanchored: "rm" is also found in "format". A pattern RE2 cannot compile counts as
// no match.
bool Search(std::string_view value, std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  return re.ok() && RE2::PartialMatch(value, re);
}

// Any operator but "contains", an empty one included, means a regular expression.
bool RuleMatches(std::string_view value, std::string_view op, std::string_view pattern) {
  if (op == "contains") return base::Contains(value, pattern);
  return Search(value, pattern);
}

// Group names ignore case, but the tools inside a group are compared exactly. A matcher that is no
// group is taken as one tool's name, so "Execute_Command" fits execute_command alone while "bash"
// also fits run_command.
bool MatcherFits(std::string_view matcher, std::string_view tool) {
  std::string m = base::ToLower(matcher);
  auto any = [&](std::initializer_list<std::string_view> tools) {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
  };
  if (m == "bash") return any({"execute_command", "run_command"});
  if (m == "edit") return any({"replace_file_content", "edit_file", "apply_diff"});
  if (m == "file") return any({"write_file", "write_to_file", "replace_file_content", "read_file", "view_file"});
  if (m == "write") return any({"write_file", "write_to_file"});
  return base::EqualFold(matcher, tool);
}

// Compact JSON with the keys of every object in sorted order; bad UTF-8 is replaced.
std::string SortedCompact(const nlohmann::json& j) {
  // With the default error handler dump would throw on bad UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

// The hooks of a file's text; `name` tells a Markdown file by its ending.
base::Result<std::vector<DynamicHookConfig>> ParseHookFile(const std::string& name, const std::string& text) {
  std::string yaml;
  std::string body;
  if (base::EndsWith(name, ".md")) {
    // A Markdown file without front matter is no error; it just holds no hooks.
    if (!base::StartsWith(text, "---\n")) return std::vector<DynamicHookConfig>{};
    // The search starts behind the opening fence. In "---\nname: a\n---\nStop" the closing fence
    // is at 12, so the YAML is the 8 bytes from 4 and the body starts at 16.
    size_t close = text.find("---\n", 4);
    if (close == std::string::npos) return std::vector<DynamicHookConfig>{};
    yaml = text.substr(4, close - 4);
    body = std::string(base::TrimSpace(std::string_view(text).substr(close + 4)));
  } else {
    yaml = text;
  }
  if (yaml.empty()) return std::vector<DynamicHookConfig>{};
  return ParseHooks(yaml, body);
}

}  // namespace

// trust_ is built from the member workspace_, since the parameter has been moved from by then.
// That relies on workspace_ being declared before trust_.
DynamicHookManager::DynamicHookManager(fs::path workspace, Options options)
    : workspace_(std::move(workspace)),
      script_timeout_(options.script_timeout),
      trust_(options.trust ? std::move(*options.trust) : safeguard::WorkspaceTrust::ForWorkspace(workspace_)) {}

base::Status DynamicHookManager::LoadHooks() {
  fs::path dir = workspace_ / std::string(kHooksDir);
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) return base::Ok();
  std::vector<fs::path> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::Errorf("failed to read hooks dir: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (base::EndsWith(name, ".yaml") || base::EndsWith(name, ".yml") || base::EndsWith(name, ".md")) {
      files.push_back(it->path());
    }
  }
  // A listing that broke off returns here, before the lists are replaced, so a partial set of
  // hooks never takes over.
  if (ec) return base::Fail(base::Errorf("failed to read hooks dir: {}", ec.message()));
  // Directory order is unspecified; sorting makes it predictable which hook blocks first and how
  // warnings are ordered. Names compare as text, so "10-a.yaml" comes before "2-b.yaml".
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<DynamicHookConfig> list, loaded;
  for (const auto& f : files) {
    // Read beneath the workspace: a hook file that is a link leading out is not loaded.
    auto text = platform::ReadFileBeneath(workspace_, fs::path(std::string(kHooksDir)) / f.filename());
    auto hooks = text ? ParseHookFile(f.filename().string(), std::move(*text))
                      : base::Result<std::vector<DynamicHookConfig>>(base::Fail(text.error()));
    if (!hooks) {
      base::log::Printf("Error loading hook {}: {}", f.filename().string(), hooks.error().message());
      continue;
    }
    for (auto& h : *hooks) {
      // The copy must come before the move below, which empties h.
      if (h.Enabled) list.push_back(h);
      loaded.push_back(std::move(h));
    }
  }
  // Reading and parsing happen outside the lock; both lists change under one lock, so they come
  // from the same load.
  std::lock_guard lock(mu_);
  hooks_ = std::move(list);
  loaded_ = std::move(loaded);
  return base::Ok();
}

std::vector<DynamicHookConfig> DynamicHookManager::ListHooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

std::vector<DynamicHookConfig> DynamicHookManager::LoadedHooks() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

// Without a string "tool" in the input, a hook with a specific matcher does not fit; an empty
// matcher or "*" needs no tool.
bool EventMatches(std::string_view event, const base::Json& input, const DynamicHookConfig& hook) {
  if (hook.Event != "all" && hook.Event != event) return false;
  if (hook.Matcher.empty() || hook.Matcher == "*") return true;
  return MatcherFits(hook.Matcher, InputString(input, "tool"));
}

// The pattern applies to execute_command only, not to run_command. Once a hook has conditions,
// they alone decide and all must hold; the pattern's result counts only without them.
bool EvaluateConditions(const base::Json& input, const DynamicHookConfig& hook) {
  bool pattern_hit = false;
  if (!hook.Pattern.empty() && InputString(input, "tool") == "execute_command" && HasString(input, "command")) {
    pattern_hit = Search(InputString(input, "command"), hook.Pattern);
  }
  if (hook.Conditions.empty()) return pattern_hit;
  for (const auto& c : hook.Conditions) {
    if (!RuleMatches(FieldValue(input, c.Field), c.Operator, c.Pattern)) return false;
  }
  return true;
}

base::Result<std::string> DynamicHookManager::TriggerHooks(const base::Context& ctx, std::string_view event,
                                                           const base::Json& input,
                                                           const std::function<void()>& before_script) {
  // A failed reload is logged, and the hooks of the last good load apply.
  base::log::Dropped(LoadHooks(), "dynamic hooks");
  // Works on a copy, so mu_ is not held while scripts run.
  std::vector<DynamicHookConfig> hooks = ListHooks();
  std::vector<std::string> texts;
  for (const auto& h : hooks) {
    if (!EventMatches(event, input, h)) continue;
    // EvaluateConditions gates only the action. A hook with neither pattern nor conditions does
    // not warn or block by itself, and a script runs on its event and matcher whether or not they
    // hold.
    if ((!h.Pattern.empty() || !h.Conditions.empty()) && EvaluateConditions(input, h)) {
      // Blocking ends the trigger at once: warnings gathered so far are dropped and later hooks do
      // not run.
      if (h.Action == "block") return base::Fail(base::Errorf("Hook '{}' blocked execution: {}", h.Name, h.Message));
      if (h.Action == "warn") texts.push_back(fmt::format("Hook Warning ({}): {}", h.Name, h.Message));
    }
    if (h.Script.empty()) continue;
    // A refused script ends in one of three ways: skipped with a text for the caller in an
    // untrusted workspace, skipped with only a log entry when it exists in a trusted one, or
    // passed on to RunScript when it is missing there.
    if (auto st = trust_.CheckScript(h.Script); !st) {
      // A script that is not there runs nothing; in a trusted workspace it fails the
      // trigger below as any script that cannot be started does.
      std::error_code ec;
      // Resolves the path as RunScript does, so the check looks at the file that would be started.
      fs::path program = fs::path(h.Script).is_absolute() ? fs::path(h.Script) : workspace_ / h.Script;
      bool missing = fs::status(program, ec).type() == fs::file_type::not_found;
      if (!trust_.IsTrusted()) {
        // The caller (the model, the user) learns that a guard did not run.
        base::log::Warnf("hook '{}' script {} skipped: {}", h.Name, h.Script, st.error().message());
        texts.push_back(fmt::format("Hook '{}' skipped: workspace not trusted", h.Name));
        continue;
      }
      if (!missing) {
        base::log::Warnf("hook '{}' script {} skipped: {}", h.Name, h.Script, st.error().message());
        continue;
      }
    }
    // Placed after the checks, so a skipped script does not set off the callback.
    if (before_script) before_script();
    auto text = RunScript(ctx, event, input, h);
    if (!text) return base::Fail(text.error());
    if (!text->empty()) texts.push_back(std::move(*text));
  }
  return base::Join(texts, "\n");
}

base::Result<std::string> DynamicHookManager::CheckPreToolUse(const base::Context& ctx, std::string_view tool,
                                                              const base::Json& input) {
  // The caller's input stays unchanged, and input that is no object becomes an empty one. The tool
  // argument replaces a "tool" key already in the input, so matchers see the real name.
  base::Json copy = input.is_object() ? input : base::Json::object();
  copy["tool"] = std::string(tool);
  return TriggerHooks(ctx, "PreToolUse", copy);
}

// Exit code 0 returns the trimmed standard output, and 2 blocks with standard error as the reason.
// Any other code, a signal or a time-out gives a warning and lets the work go on.
base::Result<std::string> DynamicHookManager::RunScript(const base::Context& ctx, std::string_view event,
                                                        const base::Json& input,
                                                        const DynamicHookConfig& hook) const {
  fs::path program = hook.Script;
  if (!program.is_absolute()) program = workspace_ / program;
  nlohmann::json payload = nlohmann::json::object();
  payload["event"] = std::string(event);
  // Passing through text turns the input into plain nlohmann::json, which keeps object keys
  // sorted. Parsing has exceptions switched off.
  payload["input"] = nlohmann::json::parse(base::json::Dump(input), nullptr, false);
  // "tool" is present in every payload: as a string, as the input's other JSON value, or as null.
  if (HasString(input, "tool")) {
    payload["tool"] = InputString(input, "tool");
  } else if (input.is_object() && input.contains("tool")) {
    payload["tool"] = nlohmann::json::parse(base::json::Dump(input["tool"]), nullptr, false);
  } else {
    payload["tool"] = nullptr;
  }

  platform::ProcessOptions o;
  // The script value is one program path without arguments: "check.sh --fast" would name a file
  // with a space in it.
  o.args = {program.string()};
  o.dir = workspace_.string();
  o.stdin_mode = platform::StdinMode::kData;
  o.stdin_data = SortedCompact(payload);
  o.timeout = script_timeout_;
  o.kill_grace = std::chrono::milliseconds(500);
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) return base::Fail(base::Error::Wrap("failed to execute hook script", r.error()));
  // Cancellation is tested before the exit status, or a canceled run could pass for a mere
  // warning.
  if (r->stop_reason == platform::StopReason::kCanceled) {
    auto err = r->context_error ? *r->context_error : base::CanceledError();
    return base::Fail(base::Error::Wrap("failed to execute hook script", err));
  }
  std::string err_text(base::TrimSpace(r->stderr_text));
  if (r->signal == 0 && r->exit_code == 0) return std::string(base::TrimSpace(r->stdout_text));
  if (r->signal == 0 && r->exit_code == 2) {
    return base::Fail(base::Errorf("Hook '{}' (Script) BLOCKED execution: {}", hook.Name, err_text));
  }
  // What the script wrote to standard error takes precedence over the status text.
  if (err_text.empty() && r->signal != 0) {
    // A script stopped at its time-out or by a signal says nothing itself.
    auto st = r->Check();
    if (!st) err_text = st.error().message();
  }
  return fmt::format("Hook Warning ({} Script): {}", hook.Name, err_text);
}

}  // namespace quorvane::agent::hooks
