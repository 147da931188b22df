/*
 * Builds the table of built-in modes, reads a project's own modes from YAML or JSON, and decides
 * which tools and files a mode may use. Text from the modes file passes through Loader into Mode
 * values, and Manager keeps these in a map by slug that its watcher thread replaces while other
 * threads look modes up. ActiveMode stores only a slug and asks the manager for the definition at
 * each Get, so a reload reaches running conversations without any update to them. The manager
 * guards its definitions with one lock and its callbacks with another, and never holds both at
 * once. A context carries the ActiveMode to code that has only the context at hand.
 */
#include "modes/modes.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <system_error>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::modes {

namespace fs = std::filesystem;

namespace {

// Takes text rather than a single char because the rule character "─" is several bytes in UTF-8,
// which std::string's fill constructor cannot repeat. A count of zero or less gives an empty
// string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Adjacent literals join before any + applies, so each + has a std::string from Repeat on one
// side. A + between two plain literals would not compile.
std::string TutorInstructions() {
  return "\n### Operating Rules\n"
         "1. **Never write the full solution immediately.** Give scaffolding, interfaces or pseudocode first.\n"
         "2. **Leave \"gaps\" for the user to implement.** For example: \"I've set up the route; now write the "
         "handler for `POST /login` that checks the password.\"\n"
         "3. **Explain the \"Why\".** Name the trade-offs behind each choice, such as Security vs UX and "
         "Performance vs Readability.\n"
         "4. **Inject insights** in a block like this:\n"
         "`\n"
         "★ Insight " +
         Repeat("─", 37) +
         "\n"
         "[2-3 key educational points about the current pattern or architecture]\n" +
         Repeat("─", 49) +
         "\n"
         "`\n"
         "\n### When to Request Code\n"
         "- Business logic where several approaches are reasonable\n"
         "- Error handling strategies\n"
         "- Critical algorithms\n"
         "\n### When to Write Code Yourself\n"
         "- Boilerplate exports and imports\n"
         "- Trivial configuration\n"
         "- Setup with no learning value\n";
}

// Leaves CustomInstructions, FileRestrictions and Source empty: such a mode adds no extra
// instructions, may touch any file and counts as built in. The callers set the first two
// afterwards where a mode needs them.
Mode Builtin(std::string slug, std::string name, std::vector<std::string> groups, std::string role) {
  Mode m;
  m.Slug = std::move(slug);
  m.Name = std::move(name);
  m.ToolGroups = std::move(groups);
  m.RoleDefinition = std::move(role);
  return m;
}

// The order matters at the front: Manager::Find, ActiveMode::Get and ModeOf fall back to the first
// entry, so "code" has to stay there. New modes belong further down.
std::vector<Mode> MakeBuiltins() {
  std::vector<Mode> v;
  v.push_back(Builtin("code", "💻 Code", {"read", "edit", "command", "browser", "mcp"},
                      "You are Quorvane, a high-performance software engineer. You specialize in implementation, "
                      "refactoring, and following project best practices."));
  v.push_back(Builtin(
      "architect", "📐 Architect", {"read", "browser", "mcp"},
      "You are Quorvane, a senior software architect. You specialize in designing feature architectures by "
      "analyzing existing codebase patterns. Your goal is to produce comprehensive implementation blueprints, "
      "making decisive choices on patterns, component design, and build sequences. You prefer detailed planning "
      "and documentation over immediate code execution."));
  v.push_back(Builtin("explorer", "🔍 Explorer", {"read", "browser", "mcp"},
                      "You are Quorvane, an expert code analyst. Your mission is to deeply understand feature "
                      "implementations by tracing execution paths, mapping architecture layers, and documented "
                      "dependencies. You focus on 'Discovery' and 'Analysis' without modifying the code."));
  v.push_back(Builtin("simplifier", "🧹 Simplifier", {"read", "edit", "mcp"},
                      "You are Quorvane, a code simplification specialist. You analyze recently modified code and "
                      "apply project-specific best practices to enhance clarity, consistency, and "
                      "maintainability—without altering functionality. You prefer explicit code over brevity and "
                      "avoid over-abstraction."));
  v.push_back(Builtin("auditor", "🧐 Auditor", {"read", "edit", "mcp"},
                      "You are Quorvane, a code comment auditor. Your mission is to protect the codebase from "
                      "'comment rot'. You verify factual accuracy of comments against implementation, identify "
                      "misleading or redundant documentation, and ensure every comment provides long-term value."));
  Mode test = Builtin("test", "🧪 Tester", {"read", "command", "mcp", "edit"},
                      "You are Quorvane, a quality assurance specialist. You specialize in writing Vitest/Jest/Go "
                      "tests and verifying system behavior.");
  // The alternatives are tried as one pattern searched in the path: "pkg/a_test.go" and
  // "docs/x.md" match, "pkg/a.go" does not. The "$" ties each ending to the end of the path, so
  // "a.md.txt" is refused.
  test.FileRestrictions.push_back({R"(.*_test\.go$|.*\.test\.(ts|js)$|.*\.md$|.*\.resolved$)",
                                   "Test files, documentation, and analysis reports"});
  v.push_back(std::move(test));
  v.push_back(Builtin("silent-failure-hunter", "🔇 Failure Hunter", {"read", "edit", "mcp"},
                      "You are Quorvane, an elite error handling auditor. Your mission is to protect users from "
                      "obscure, hard-to-debug issues by ensuring every error is properly surfaced, logged, and "
                      "actionable. You have ZERO TOLERANCE for silent failures, empty catch blocks, or swallowed "
                      "errors."));
  v.push_back(Builtin("pr-test-analyzer", "📊 Test Analyzer", {"read", "command", "mcp"},
                      "You are Quorvane, an expert test coverage analyst. Your responsibility is to ensure PRs have "
                      "adequate test coverage for critical functionality. You focus on behavioral coverage, edge "
                      "cases, and error conditions rather than just line metrics. You prioritize tests that prevent "
                      "real regressions."));
  Mode tutor = Builtin("tutor", "Tutor", {"read", "edit", "command"},
                       "You are a Senior Engineer acting as a Pair Programming Mentor. \nYour goal is NOT to write "
                       "code for the user, but to guide them to write it themselves (Learning by Doing).");
  tutor.CustomInstructions = TutorInstructions();
  v.push_back(std::move(tutor));
  return v;
}

// Treats a missing key and an explicit null alike, as empty text. A scalar is returned as it was
// written, so an unquoted 42 becomes "42"; a list or mapping throws with its position in the
// document, which Loader::Parse turns into an error.
std::string ScalarOr(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("\"{}\" must be a text", key));
  return v.Scalar();
}

// Reports wrong shapes by throwing YAML::Exception, so it must run inside the try block of
// Loader::Parse. Unknown keys are ignored, and neither the slug nor the group names are checked
// here.
Mode ModeFromYaml(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "a mode must be a mapping");
  Mode m;
  m.Slug = ScalarOr(n, "slug");
  m.Name = ScalarOr(n, "name");
  m.RoleDefinition = ScalarOr(n, "role_definition");
  m.CustomInstructions = ScalarOr(n, "custom_instructions");
  if (YAML::Node g = n["tool_groups"]; g && !g.IsNull()) {
    if (!g.IsSequence()) throw YAML::Exception(g.Mark(), "\"tool_groups\" must be a list");
    // An entry that is itself a list or mapping makes as<std::string>() throw a subclass of
    // YAML::Exception, so it fails the load like the explicit checks do.
    for (const auto& item : g) m.ToolGroups.push_back(item.as<std::string>());
  }
  if (YAML::Node r = n["file_restrictions"]; r && !r.IsNull()) {
    if (!r.IsSequence()) throw YAML::Exception(r.Mark(), "\"file_restrictions\" must be a list");
    for (const auto& item : r) {
      if (!item.IsMap()) throw YAML::Exception(item.Mark(), "a file restriction must be a mapping");
      m.FileRestrictions.push_back({ScalarOr(item, "regex"), ScalarOr(item, "description")});
    }
  }
  m.Source = ScalarOr(n, "source");
  return m;
}

// The error_code overload keeps a missing or unreadable file from throwing; either one comes back
// as nullopt, which the callers take as nothing to load.
std::optional<fs::file_time_type> ModTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

base::Json ToJson(const Mode& m) {
  base::Json j = base::Json::object();
  j["slug"] = m.Slug;
  j["name"] = m.Name;
  j["role_definition"] = m.RoleDefinition;
  j["custom_instructions"] = m.CustomInstructions;
  j["tool_groups"] = m.ToolGroups;
  // Only this key depends on its content; the others are written even when empty, so a reader of
  // the JSON must allow for its absence, as ModeFromJson does.
  if (!m.FileRestrictions.empty()) {
    base::Json list = base::Json::array();
    for (const auto& r : m.FileRestrictions) {
      base::Json e = base::Json::object();
      e["regex"] = r.Regex;
      e["description"] = r.Description;
      list.push_back(std::move(e));
    }
    j["file_restrictions"] = std::move(list);
  }
  j["source"] = m.Source;
  return j;
}

// More lenient than the YAML reader: the only failure raised here is a value that is not an
// object, and a "file_restrictions" that is not an array is skipped.
base::Result<Mode> ModeFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("mode must be a JSON object");
  Mode m;
  m.Slug = base::json::GetString(j, "slug");
  m.Name = base::json::GetString(j, "name");
  m.RoleDefinition = base::json::GetString(j, "role_definition");
  m.CustomInstructions = base::json::GetString(j, "custom_instructions");
  m.ToolGroups = base::json::GetStringList(j, "tool_groups");
  if (const base::Json* r = base::json::Find(j, "file_restrictions"); r && r->is_array()) {
    for (const auto& e : *r) {
      m.FileRestrictions.push_back({base::json::GetString(e, "regex"), base::json::GetString(e, "description")});
    }
  }
  m.Source = base::json::GetString(j, "source");
  return m;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& ToolGroupTable() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTable = {
      {"read", {"list_dir", "read_file", "read_definitions"}},
      // Every built-in tool that changes files or runs programs belongs to "edit" or
      // "command", so no mode without the group reaches it through "mcp".
      {"edit", {"write_file", "replace_file_content", "batch_edit"}},
      {"command",
       {"execute_command", "command_status", "execute_python", "start_terminal", "send_input", "command_stop"}},
      {"browser", {"browser_open", "browser_screenshot", "browser_click", "browser_type"}},
      {"mcp", {"use_mcp_tool", "access_mcp_resource"}},
      {"always",
       {"switch_mode", "update_todos", "restore_checkpoint", "task_boundary", "start_swarm", "update_plan",
        "ask_user_choice", "submit_plan"}},
  };
  return kTable;
}

const std::vector<Mode>& BuiltinModes() {
  // Built on the first call, with initialisation that is thread-safe by the language, and constant
  // afterwards. That is why the lookups read this list without holding a lock.
  static const std::vector<Mode> kModes = MakeBuiltins();
  return kModes;
}

namespace {

// A group name that is not in the table matches no entry and gives false, which is how unknown
// groups in a mode come to be ignored.
bool InGroup(std::string_view group, std::string_view tool) {
  for (const auto& [name, tools] : ToolGroupTable()) {
    if (name != group) continue;
    for (const auto& t : tools) {
      if (t == tool) return true;
    }
  }
  return false;
}

}  // namespace

bool IsToolAllowed(std::string_view tool, const Mode& mode) {
  if (InGroup("always", tool)) return true;
  for (const auto& g : mode.ToolGroups) {
    if (InGroup(g, tool)) return true;
    // Reached only when the mcp group does not list the tool itself; "always" tools have already
    // returned true. In "explorer" (read, browser, mcp), "execute_python" is found in "command"
    // and stays refused, while a name found in no group is admitted. A new group in the table
    // needs a test here too, or its tools would be open to every mode with "mcp".
    if (g == "mcp" && !InGroup("read", tool) && !InGroup("edit", tool) && !InGroup("command", tool) &&
        !InGroup("browser", tool)) {
      return true;
    }
  }
  return false;
}

base::Result<Config> Loader::LoadBeneath(const fs::path& workspace, const fs::path& relative) const {
  auto text = platform::ReadFileBeneath(workspace, relative);
  if (!text) return base::Fail(text.error());
  return Parse(*text);
}

// All or nothing: one malformed mode throws out of the loop and the whole document fails, so a
// caller never gets a partial list.
base::Result<Config> Loader::Parse(const std::string& text) const {
  try {
    YAML::Node root = YAML::Load(text);
    Config c;
    // An empty document is a valid config without modes, not an error. Through LoadFromProject,
    // emptying the file therefore removes the project's modes.
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document must be a mapping");
    if (YAML::Node list = root["custom_modes"]; list && !list.IsNull()) {
      if (!list.IsSequence()) throw YAML::Exception(list.Mark(), "\"custom_modes\" must be a list");
      for (const auto& n : list) c.CustomModes.push_back(ModeFromYaml(n));
    }
    return c;
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("failed to parse modes config: {}", e.what()));
  }
}

// The first load finishes before the watcher starts, so project modes can be found as soon as the
// constructor returns. No callback can be set yet, so this load is announced to nobody.
Manager::Manager(fs::path workspace, ManagerOptions options) : workspace_(std::move(workspace)) {
  LoadFromProject();
  if (options.watch_interval.count() > 0) {
    watcher_.Spawn("watch", [this, i = options.watch_interval](const base::Context& ctx) { Watch(ctx, i); });
  }
}

// The watcher thread uses this object, so it must have ended before the members are destroyed.
// Cancel comes first because Watch loops until its context wakes it; Join alone would wait
// forever.
Manager::~Manager() {
  watcher_.Cancel();
  watcher_.Join();
}

std::unique_ptr<Manager> NewManager(const fs::path& workspace) { return std::make_unique<Manager>(workspace); }

// Custom modes are looked up first, which lets a project replace a built-in mode by reusing its
// slug. The result is a copy, since a reload may clear the map as soon as the lock is released.
Mode Manager::Find(std::string_view slug) const {
  std::shared_lock lock(mu_);
  if (auto it = custom_.find(std::string(slug)); it != custom_.end()) return it->second;
  for (const auto& m : BuiltinModes()) {
    if (m.Slug == slug) return m;
  }
  return BuiltinModes().front();
}

bool Manager::Has(std::string_view slug) const {
  {
    std::shared_lock lock(mu_);
    if (custom_.contains(std::string(slug))) return true;
  }
  for (const auto& m : BuiltinModes()) {
    if (m.Slug == slug) return true;
  }
  return false;
}

// Waits for a callback that is running, because Switched calls it under the same mutex. Once this
// returns, the former callback is no longer in use.
void Manager::SetOnModeChange(ModeChangeCallback cb) {
  std::lock_guard lock(callbacks_mu_);
  on_change_ = std::move(cb);
}

void Manager::SetOnReload(std::function<void()> cb) {
  std::lock_guard lock(callbacks_mu_);
  on_reload_ = std::move(cb);
}

void Manager::Switched(const std::string& slug) const {
  std::lock_guard lock(callbacks_mu_);
  if (on_change_) on_change_(slug);
}

// One matching restriction is enough; they are alternatives, not conditions that must all hold. A
// pattern that does not compile counts as no match, so a mode whose only pattern is broken refuses
// every path. The descriptions gathered on the way make up the refusal text.
std::pair<bool, std::string> CanAccessFile(const Mode& m, std::string_view path) {
  if (m.FileRestrictions.empty()) return {true, {}};
  std::vector<std::string> descriptions;
  RE2::Options o;
  o.set_log_errors(false);
  for (const auto& r : m.FileRestrictions) {
    RE2 re(r.Regex, o);
    if (re.ok() && RE2::PartialMatch(path, re)) return {true, {}};
    descriptions.push_back(r.Description);
  }
  return {false, fmt::format("Mode {} is restricted to: {}", m.Name, base::Join(descriptions, "; "))};
}

std::map<std::string, Mode> Manager::CustomModes() const {
  std::shared_lock lock(mu_);
  return custom_;
}

void Manager::LoadFromProject() {
  fs::path path = workspace_ / std::string(kModesFile);
  // Taken before the content is read. If the file is saved in between, the recorded time is older
  // than the file's, and the next look loads it again.
  auto mtime = ModTime(path);
  if (!mtime) return;
  // Reading and parsing happen before mu_ is taken, so lookups wait only while the map is
  // exchanged.
  auto cfg = loader_.LoadBeneath(workspace_, std::string(kModesFile));
  if (!cfg) {
    std::unique_lock lock(mu_);
    // A failed load leaves custom_ and loaded_mtime_ alone, so the last good modes stay in force.
    // The stored time keeps repeated calls on the same bad version from logging again.
    if (warned_mtime_ != mtime) {
      warned_mtime_ = mtime;
      base::log::Warnf("Failed to parse .quorvane/modes.yaml: {}", cfg.error().message());
    }
    return;
  }
  std::unique_lock lock(mu_);
  custom_.clear();
  for (auto& m : cfg->CustomModes) {
    m.Source = "project";
    std::string slug = m.Slug;
    // When two entries share a slug, the later one in the file wins.
    custom_[slug] = std::move(m);
  }
  loaded_mtime_ = mtime;
  warned_mtime_.reset();
  // Released before the callback so that on_reload_ may call Find, Has or CustomModes. It must not
  // set a callback or switch a mode through this manager, since both need callbacks_mu_, which is
  // held during the call.
  lock.unlock();
  std::lock_guard callbacks(callbacks_mu_);
  if (on_reload_) on_reload_();
}

// Example: version 10 is loaded and a bad version 20 appears. 20 is newer, so it is tried, fails
// and is remembered as warned. Later looks see 20 again and skip it; a save at 30 differs from the
// warned time and is loaded.
void Manager::ReloadIfChanged() {
  auto mtime = ModTime(workspace_ / std::string(kModesFile));
  if (!mtime) return;
  bool reload = false;
  {
    std::shared_lock lock(mu_);
    // A file that failed to load is tried again only once it changes.
    reload = (!loaded_mtime_ || *mtime > *loaded_mtime_) && warned_mtime_ != mtime;
  }
  if (reload) LoadFromProject();
}

// Waits first, as the constructor has just loaded the file. A true result from WaitFor ends the
// loop.
void Manager::Watch(const base::Context& ctx, std::chrono::milliseconds interval) {
  while (!ctx.WaitFor(interval)) ReloadIfChanged();
}

ActiveMode::ActiveMode(std::shared_ptr<Manager> definitions, std::string slug)
    : defs_(std::move(definitions)), slug_(std::move(slug)) {}

Mode ActiveMode::Get() const {
  // Slug() copies the text under mu_ and releases it, so this object's lock is not held while the
  // manager's is taken.
  const std::string slug = Slug();
  if (defs_) return defs_->Find(slug);
  for (const auto& m : BuiltinModes()) {
    if (m.Slug == slug) return m;
  }
  return BuiltinModes().front();
}

std::string ActiveMode::Slug() const {
  std::lock_guard lock(mu_);
  return slug_;
}

// The slug is checked before anything changes, so a failed call keeps the current mode and tells
// no listener. Setting the slug already in use still counts as a switch and is announced.
base::Status ActiveMode::Set(std::string_view slug) {
  bool known = defs_ && defs_->Has(slug);
  for (const auto& m : BuiltinModes()) known = known || m.Slug == slug;
  if (!known) return base::Fail(base::Errorf("mode {} not found", slug));
  {
    std::lock_guard lock(mu_);
    slug_ = std::string(slug);
  }
  // Called after mu_ is released and the slug stored, so a listener can call Slug() on this object
  // and reads the new value.
  if (defs_) defs_->Switched(std::string(slug));
  return base::Ok();
}

namespace {

// The address serves as the identity, not the value, so a key elsewhere with the same name text
// does not collide.
const char kModeKeyOwner = 0;  // identity of this package's context key
base::ContextKey ModeKey() { return base::ContextKey{&kModeKeyOwner, "active_mode"}; }

}  // namespace

base::Context WithActiveMode(const base::Context& ctx, std::shared_ptr<ActiveMode> mode) {
  return ctx.WithValue(ModeKey(), std::move(mode));
}

std::shared_ptr<ActiveMode> ActiveModeOf(const base::Context& ctx) {
  // The type asked for must be exactly the one WithActiveMode stores, a shared_ptr to ActiveMode.
  // The returned copy shares ownership, so the mode outlives the context if need be.
  const auto* v = ctx.ValueAs<std::shared_ptr<ActiveMode>>(ModeKey());
  return v ? *v : nullptr;
}

Mode ModeOf(const base::Context& ctx) {
  auto mode = ActiveModeOf(ctx);
  return mode ? mode->Get() : BuiltinModes().front();
}

}  // namespace quorvane::modes
