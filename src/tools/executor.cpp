/*
 * Routes a tool call by name to whatever answers it, and keeps the registry of tools added at run
 * time. Both Execute forms end in Dispatch, which runs the command validator and the permission
 * check before it tries built-ins, registered objects and MCP tools in that order. RegisterTool
 * never edits the registry in use: it changes a copy under a lock and swaps it in, while readers
 * work on the snapshot they loaded. The consent helpers turn free-text answers into a choice and
 * read unrecognised text as a refusal.
 */
#include "tools/executor.hpp"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/context_values.hpp"
#include "tools/args.hpp"
#include "tools/builtins.hpp"
#include "tools/web_search.hpp"

namespace quorvane::tools {

namespace detail {

namespace {

// Each entry fills one of three slots: a plain handler, a fixed text, or a handler that also
// receives the prepared call. Dispatch tests them as prepared, handler, fixed. The keys are views
// of string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, Builtin>& Table() {
  constexpr std::string_view kInterpreted = "Interpreted by controller";
  constexpr std::string_view kDelegated = "DELEGATED_TO_CONTROLLER";
  static const std::unordered_map<std::string_view, Builtin> table = {
      // Files.
      {"list_dir", {&NativeExecutor::ListDir, {}}},
      {"read_file", {&NativeExecutor::ReadFile, {}}},
      {"write_file", {nullptr, {}, &NativeExecutor::WriteFile}},
      {"replace_file_content", {nullptr, {}, &NativeExecutor::ReplaceFileContent}},
      {"batch_edit", {nullptr, {}, &NativeExecutor::BatchEdit}},
      {"codebase_search", {&NativeExecutor::CodebaseSearch, {}}},
      // Commands; terminal_close is another name of command_stop.
      {"execute_command", {nullptr, {}, &NativeExecutor::ExecuteCommand}},
      {"command_status", {&NativeExecutor::GetCommandStatus, {}}},
      {"command_stop", {nullptr, {}, &NativeExecutor::StopCommand}},
      {"terminal_close", {nullptr, {}, &NativeExecutor::StopCommand}},
      {"execute_python", {&NativeExecutor::ExecutePythonTool, {}}},
      // Terminals, modes, checkpoints, memory, definitions.
      {"start_terminal", {nullptr, {}, &NativeExecutor::StartTerminal}},
      {"send_input", {nullptr, {}, &NativeExecutor::SendTerminalInput}},
      {"read_terminal", {&NativeExecutor::ReadTerminalOutput, {}}},
      {"switch_mode", {&NativeExecutor::SwitchMode, {}}},
      {"create_checkpoint", {&NativeExecutor::CreateCheckpoint, {}}},
      {"restore_checkpoint", {&NativeExecutor::RestoreCheckpoint, {}}},
      {"remember", {&NativeExecutor::Remember, {}}},
      {"recall", {&NativeExecutor::Recall, {}}},
      {"read_definitions", {&NativeExecutor::ReadDefinitions, {}}},
      {"ask_user_choice", {&NativeExecutor::AskUserChoice, {}}},
      // The turn loop answers these itself; a call that reaches the executor anyway
      // gets a fixed text.
      {"submit_plan", {nullptr, kInterpreted}},
      {"update_plan", {nullptr, kInterpreted}},
      {"update_todos", {nullptr, kInterpreted}},
      {"task_boundary", {nullptr, kInterpreted}},
      {"subagent", {nullptr, kDelegated}},
      {"read_scratchpad", {nullptr, kDelegated}},
      {"write_scratchpad", {nullptr, kDelegated}},
      {"web_search", {&NativeExecutor::WebSearch, {}}},
      // Editor language-server requests.
      {"get_diagnostics", {&NativeExecutor::GetDiagnostics, {}}},
      {"get_definitions", {&NativeExecutor::GetDefinitionsLSP, {}}},
      {"get_references", {&NativeExecutor::GetReferencesLSP, {}}},
      {"get_symbols", {&NativeExecutor::GetSymbolsLSP, {}}},
      {"get_implementations", {&NativeExecutor::GetImplementationsLSP, {}}},
      {"get_workflows", {&NativeExecutor::GetWorkflows, {}}},
      // Browser.
      {"browser_open", {&NativeExecutor::BrowserOpen, {}}},
      {"browser_screenshot", {&NativeExecutor::BrowserScreenshot, {}}},
      {"browser_click", {nullptr, {}, &NativeExecutor::BrowserClick}},
      {"browser_type", {nullptr, {}, &NativeExecutor::BrowserType}},
  };
  return table;
}

}  // namespace

// Capacity is a power of two and at least twice the expected count, so masking can replace a
// modulo. Expecting 60 names doubles 16 up to 128; expecting 8 stays at 16.
NameSet::NameSet(size_t expected) {
  size_t cap = 16;
  while (cap < expected * 2) cap <<= 1;
  slots_.resize(cap);
}

// Linear probing: starts at the hash's home slot and walks on, wrapping at the end, until it meets
// the name or a free slot. The loop has no other exit, so the table must never be full; Insert
// ensures that by keeping at least half the slots free.
bool NameSet::Contains(std::string_view s, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return false;
    // The stored hash is compared first, which spares most string comparisons; the key still
    // decides, since different names can share a hash.
    if (slot.hash == hash && slot.key == s) return true;
  }
}

// Returns true when the name was added and false when it was already there. `hash` must be
// computed the same way as for Contains, or the name will not be found again.
bool NameSet::Insert(std::string_view s, size_t hash) {
  // Growth happens before probing: with 16 slots the ninth insertion doubles the table, because 9
  // * 2 exceeds 16. A duplicate can trigger it too, as the test comes before the search.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot = Slot{hash, s, true};
      ++size_;
      return true;
    }
    if (slot.hash == hash && slot.key == s) return false;
  }
}

// Entries must be inserted afresh because the mask changes with the size and so do their home
// slots. Stored hashes are reused, and size_ restarts at 0 because Insert counts each entry again.
// The doubled table has room for them all, so Insert does not call back into Grow.
void NameSet::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  size_ = 0;
  for (const auto& slot : old) {
    if (slot.used) Insert(slot.key, slot.hash);
  }
}

// The pointer leads into a static table that is not changed after construction, so callers may
// keep it. Null means the name is not built in.
const Builtin* FindBuiltin(std::string_view name) {
  const auto& table = Table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// The order follows the hash map's iteration and is unspecified, so callers must not depend on it.
const std::vector<std::string_view>& BuiltinNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& [name, b] : Table()) v.push_back(name);
    return v;
  }();
  return names;
}

}  // namespace detail

// Calls without a session ID all share the one session named "default".
std::string SessionIDOrDefault(const base::Context& ctx) {
  std::string id = protocol::SessionIDFrom(ctx);
  return id.empty() ? "default" : id;
}

// The whole trimmed answer must match, in any letter case: " YES " approves once, while "yes
// please" and an empty answer refuse.
ConsentAnswer ParseConsentAnswer(std::string_view answer) {
  std::string a = base::ToLower(base::TrimSpace(answer));
  if (a == "yes" || a == "y" || a == "approve" || a == "ok") return ConsentAnswer::kOnce;
  if (a == "always" || a == "always allow") return ConsentAnswer::kAlways;
  return ConsentAnswer::kRefuse;
}

// Maps an answer onto a list that puts approval first and refusal last. With three choices, yes,
// always and refusal give 0, 1 and 2. With two there is no separate "always" entry, so that answer
// falls to the last index, 1. An empty list gives 0 without underflow.
size_t RemoteChoiceIndex(std::string_view answer, size_t choices) {
  const size_t last = choices == 0 ? 0 : choices - 1;
  switch (ParseConsentAnswer(answer)) {
    case ConsentAnswer::kOnce:
      return 0;
    case ConsentAnswer::kAlways:
      return choices >= 3 ? 1 : last;
    case ConsentAnswer::kRefuse:
      break;
  }
  return last;
}

base::Status BashValidator::PreExecute(const base::Context& /*ctx*/, std::string_view tool,
                                       const base::Json& args) const {
  if (tool != "execute_command") return base::Ok();
  const base::Json* cmd = base::json::Find(args, "command");
  // A missing or non-string command passes, because this hook judges only the text of a command.
  if (!cmd || !cmd->is_string()) return base::Ok();
  const auto& command = cmd->get_ref<const std::string&>();
  // Only a command that begins with "grep " is matched, so "git grep x" and "ls | grep x" pass, as
  // does "grep x f | head" because of its pipe.
  if (base::StartsWith(command, "grep ") && !base::Contains(command, "|")) {
    return base::Fail(
        "⚠️ Safety Hook: Use 'rg' (ripgrep) instead of 'grep' for better performance and respect for .gitignore. "
        "If you must use grep, pipe it or use 'git grep'.");
  }
  // Both parts are needed: "find . -name a.txt" is refused, while "find . -type f" passes.
  if (base::StartsWith(command, "find ") && base::Contains(command, " -name ")) {
    return base::Fail("⚠️ Safety Hook: Use 'fd' instead of 'find' for faster searching. Example: 'fd pattern'.");
  }
  return base::Ok();
}

// The verifier's callback captures `this`, so it must not be called once the executor is gone. The
// name set starts with the built-in names, and the registry holding it replaces the empty one from
// the initializer list. Read rules supplied by the caller are shared; otherwise the executor makes
// its own for the workspace.
NativeExecutor::NativeExecutor(ExecutorDeps deps)
    : deps_(std::move(deps)),
      pty_(std::make_unique<host::PTYManager>()),
      registry_(std::make_shared<const Registry>()) {
  // The checks of written files see the workspace as the file tools read it.
  verifier_ = std::make_unique<safeguard::ShadowVerifier>(safeguard::NewShadowVerifier(
      {.root = Workspace(), .may_read = [this](std::string_view rel) { return Readable(rel, rel); }}));
  auto empty = std::make_shared<Registry>();
  for (auto name : detail::BuiltinNames()) empty->taken.Insert(name);
  registry_.store(std::move(empty));
  read_rules_ = deps_.read_rules ? deps_.read_rules
                                 : std::make_shared<safeguard::ReadRules>(Workspace(), deps_.safeguard);
}

NativeExecutor::~NativeExecutor() = default;

std::unique_ptr<NativeExecutor> NewNativeExecutor(ExecutorDeps deps) {
  return std::make_unique<NativeExecutor>(std::move(deps));
}

// Gives no category for a name that is neither built in nor registered, which includes tools known
// only to the MCP side.
std::optional<ToolCategory> NativeExecutor::DispatchCategory(std::string_view tool) const {
  if (!detail::FindBuiltin(tool) && !registry_.load()->by_name.contains(std::string(tool))) return std::nullopt;
  return FindToolCategory(tool);
}

// Adds a tool, or replaces the registered one of the same name. A built-in name is not refused,
// but Dispatch looks at built-ins first, so such an object is never reached through it.
base::Status NativeExecutor::RegisterTool(std::shared_ptr<DynamicTool> tool) {
  if (!tool) return base::Fail("cannot register an empty tool");
  ToolDefinition def = tool->Definition();
  if (!IsValidToolName(def.Name)) {
    return base::Fail(base::Errorf("invalid tool name \"{}\": use 1 to 64 letters, digits, '_' or '-'", def.Name));
  }
  // The lock covers copy, edit and store together. Without it two registrations could start from
  // the same snapshot, and the later store would lose the earlier tool.
  std::lock_guard lock(register_mu_);
  auto next = std::make_shared<Registry>(*registry_.load());
  auto it = next->by_name.find(def.Name);
  if (it != next->by_name.end()) {
    // A replacement keeps its index in `defs`, so the order of the definitions does not change.
    next->defs[it->second.first] = std::move(def);
    it->second.second = std::move(tool);
  } else {
    // The name is copied out before `def` is moved into the list, because the map still needs it
    // as a key.
    std::string name = def.Name;
    next->defs.push_back(std::move(def));
    next->by_name.emplace(std::move(name), std::make_pair(next->defs.size() - 1, std::move(tool)));
  }
  // The set is rebuilt from the new map's own keys and not carried over from the copied registry.
  next->taken = detail::NameSet(detail::BuiltinNames().size() + next->by_name.size());
  for (auto name : detail::BuiltinNames()) next->taken.Insert(name);
  for (const auto& [name, entry] : next->by_name) next->taken.Insert(name);
  // Publishing comes last, so a reader sees either the old registry or the complete new one.
  registry_.store(std::move(next));
  return base::Ok();
}

namespace {

// The text of an MCP result: text items with a line break each, a marker line for
// images and resources, nothing for other items.
std::string ShapeMcpContent(const std::vector<base::RawJson>& items) {
  std::string out;
  for (const auto& raw : items) {
    auto item = base::json::Parse(raw.text);
    // Items that do not parse or have no usable type are skipped, so one bad item does not lose
    // the rest. A text item "a" followed by an image gives "a", a line break and the image marker.
    if (!item || !item->is_object()) continue;
    const base::Json* type = base::json::Find(*item, "type");
    if (!type || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "text") {
      const base::Json* text = base::json::Find(*item, "text");
      if (text && text->is_string()) {
        out += text->get_ref<const std::string&>();
        out += "\n";
      }
    } else if (t == "image") {
      out += "[Image returned]\n";
    } else if (t == "resource") {
      out += "[Resource returned]\n";
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> NativeExecutor::Execute(const base::Context& ctx, const std::string& tool,
                                                  const base::RawJson& args) {
  // Null tells the built-in handlers that no prepared call came with these arguments.
  return Dispatch(ctx, tool, args, nullptr);
}

base::Result<std::string> NativeExecutor::Execute(const base::Context& ctx, const PreparedCall& call) {
  return Dispatch(ctx, call.tool, call.arguments, &call);
}

// Tries the possible owners of a name in a fixed order and stops at the first match, whose result
// or error is final. `call` is null for a plain call and reaches only those built-ins that take a
// prepared call.
base::Result<std::string> NativeExecutor::Dispatch(const base::Context& ctx, const std::string& tool,
                                                   const base::RawJson& args, const PreparedCall* call) {
  // 1. The validator reads only execute_command calls; other arguments are parsed only
  // where a step needs them.
  std::optional<base::Json> object;
  // Arguments that do not parse to an object raise no error here; the handler receives them raw
  // and judges them itself.
  if (tool == "execute_command") {
    auto parsed = ParseArgs(args);
    if (parsed && parsed->is_object()) {
      if (auto st = validator_.PreExecute(ctx, tool, *parsed); !st) return base::Fail(st.error());
      object = std::move(*parsed);
    }
  }
  // 2. The safeguard manager's check, for every name.
  if (deps_.safeguard) {
    if (auto st = deps_.safeguard->CheckPermission(tool); !st) {
      return base::Fail(base::Error::Wrap("safeguard violation", st.error()));
    }
  }
  // 3. Built-ins hide registered and MCP tools of the same name.
  if (const auto* b = detail::FindBuiltin(tool)) {
    if (b->prepared) return (this->*(b->prepared))(ctx, args, call);
    if (b->handler) return (this->*(b->handler))(ctx, args);
    if (!b->fixed.empty()) return std::string(b->fixed);
    return base::Fail(base::Errorf("tool {} is not available in this build", tool));
  }
  // 4. Registered tool objects.
  {
    auto reg = registry_.load();
    auto it = reg->by_name.find(tool);
    if (it != reg->by_name.end()) {
      // The copied pointer keeps the tool alive if another thread replaces it during the call. It
      // must be taken before the reset, which may free the registry that `it` points into; letting
      // go early also keeps a long call from holding an old snapshot.
      std::shared_ptr<DynamicTool> handler = it->second.second;
      reg.reset();
      return handler->Execute(ctx, args);
    }
  }
  // 5. MCP tools.
  if (deps_.mcp) {
    if (!object) {
      auto parsed = ParseArgs(args);
      if (!parsed) return base::Fail(base::Error::Wrap("invalid arguments for MCP tool", parsed.error()));
      // JSON null is let through as "no arguments"; an array, string or number is refused before
      // the MCP side is called.
      if (!parsed->is_null() && !parsed->is_object()) {
        return base::Fail(base::Error::Wrap("invalid arguments for MCP tool",
                                            base::Error("arguments must be a JSON object")));
      }
      object = std::move(*parsed);
    }
    auto result = deps_.mcp->CallTool(ctx, tool, *object);
    if (!result) return base::Fail(base::Error::Wrap("mcp tool error", result.error()));
    std::string text = ShapeMcpContent(result->Content);
    // A call can go through and still report a tool error; the shaped text then becomes the error
    // message instead of the result.
    if (result->IsError) return base::Fail(base::Errorf("tool execution failed: {}", text));
    return text;
  }
  // 6.
  return base::Fail(base::Errorf("unknown tool: {}", tool));
}

base::Result<std::string> NativeExecutor::WebSearch(const base::Context& ctx, const base::RawJson& args) {
  return WebSearchTool().Execute(ctx, args);
}

base::Result<std::string> NativeExecutor::AskUserChoice(const base::Context& ctx, const base::RawJson& args) {
  std::string question;
  std::vector<std::string> choices;
  if (auto st = DecodeArgs(args, {{"question", &question}, {"choices", &choices}}); !st) {
    return base::Fail(st.error());
  }
  if (!deps_.host) return base::Fail("no host to ask the user");
  auto index = deps_.host->AskUserChoice(ctx, SessionIDOrDefault(ctx), question, choices);
  if (!index) {
    // The missing feature is recognised by the words in the error message, so changing them in a
    // host would turn this answer into a plain failure. It is returned as a successful result, so
    // the model gets instructions it can follow.
    if (base::Contains(index.error().message(), "not implemented")) {
      return fmt::format(
          "Interactive choice is not available in this execution host. Do not assume approval. Present the question "
          "and choices to the user in the final response and wait for an explicit follow-up.\n\nQuestion: {}\n"
          "Choices: {}",
          question, base::Join(choices, ", "));
    }
    return base::Fail(index.error());
  }
  // The index comes from the host and is about to select from `choices`, so it is checked first;
  // with an empty list every index is refused.
  if (*index < 0 || static_cast<size_t>(*index) >= choices.size()) {
    return base::Fail(base::Errorf("invalid choice index {}", *index));
  }
  // The host counts from 0 and the text from 1: index 0 reads "User selected choice 1".
  return fmt::format("User selected choice {}: {}", *index + 1, choices[static_cast<size_t>(*index)]);
}

}  // namespace quorvane::tools
