/*
 * Turns Markdown files with YAML front matter into Workflow objects and keeps them in a map keyed
 * by command. ParseWorkflow cuts out the front matter, reads it into a WorkflowDefinition,
 * validates that and moves its parts into a Workflow; YAML errors travel as exceptions inside and
 * leave as a failed Result. Manager::LoadWorkflows feeds it the bundled texts first and the
 * workspace's files second, so a later file with the same command replaces an earlier entry. One
 * shared mutex guards the map: loading holds it exclusively, while the getters share it and return
 * copies.
 */
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::workflow {

namespace {

// Longest front matter line accepted, in bytes: 65,536 passes and 65,537 makes FrontMatter return
// nullopt. Lines after the closing marker are not measured.
constexpr size_t kMaxLine = 64 * 1024;

// An absent key and an explicit null both give an empty string, which ValidateDefinition later
// reports for the fields it requires. The scalar's text is taken as written, so version: 1 and
// version: "1" both read as "1".
std::string Str(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return {};
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("\"{}\" must be a string", key));
  return v.Scalar();
}

// A value that is not a YAML boolean makes as<bool> throw a YAML::Exception, which ParseWorkflow
// turns into a failed Result.
bool Bool(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return false;
  return v.as<bool>();
}

std::vector<std::string> Strings(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return {};
  if (!v.IsSequence()) throw YAML::Exception(v.Mark(), fmt::format("\"{}\" must be a list", key));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (item.IsNull()) {
      // A null item keeps its place as an empty string, so a list of "a" and a bare dash gives two
      // entries.
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      throw YAML::Exception(item.Mark(), fmt::format("\"{}\" must be a list of strings", key));
    }
  }
  return out;
}

// Returns an empty sequence for an absent or null key so that callers can loop over the result
// without a check of their own.
YAML::Node Seq(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || v.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
  if (!v.IsSequence()) throw YAML::Exception(v.Mark(), fmt::format("\"{}\" must be a list", key));
  return v;
}

// Called before fields are read by key, so that a stray string or list in a mapping's place gets a
// message saying what was expected.
void RequireMap(const YAML::Node& n, const char* what) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), fmt::format("{} must be a mapping", what));
}

WorkflowStep StepFromYaml(const YAML::Node& n) {
  RequireMap(n, "a step");
  WorkflowStep s;
  s.id = Str(n, "id");
  s.description = Str(n, "description");
  s.action = Str(n, "action");
  s.type = Str(n, "type");
  s.interactive = Bool(n, "interactive");
  // Sub-steps are read by the same function, so they take the same fields as a top-level step and
  // may nest.
  for (const auto& sub : Seq(n, "parallel")) s.parallel.push_back(StepFromYaml(sub));
  // An absent or null timeout keeps the struct's default of 0; text that is not an integer throws
  // and rejects the whole file.
  if (YAML::Node t = n["timeout"]; t.IsDefined() && !t.IsNull()) s.timeout = t.as<int64_t>();
  s.allow_command_injection = Bool(n, "allow_command_injection");
  return s;
}

// Checks only the shape of the YAML. Missing fields come out empty and unknown keys are ignored;
// ValidateDefinition decides afterwards what is required.
WorkflowDefinition DefinitionFromYaml(const std::string& yaml) {
  YAML::Node root = YAML::Load(yaml);
  RequireMap(root, "the front matter");
  WorkflowDefinition d;
  d.name = Str(root, "name");
  d.description = Str(root, "description");
  d.version = Str(root, "version");
  d.command = Str(root, "command");
  d.risk = Str(root, "risk");
  for (const auto& in : Seq(root, "inputs")) {
    RequireMap(in, "an input");
    d.inputs.push_back({Str(in, "name"), Str(in, "description"), Bool(in, "required")});
  }
  for (const auto& s : Seq(root, "steps")) d.steps.push_back(StepFromYaml(s));
  d.verification = Strings(root, "verification");
  d.forbidden_actions = Strings(root, "forbidden_actions");
  d.completion_criteria = Strings(root, "completion_criteria");
  return d;
}

// Takes the step by non-const reference because it fills in a default type. Stops at the first
// failure, and its messages name the workflow by label.
base::Status ValidateStep(std::string_view label, WorkflowStep& s) {
  if (base::IsBlank(s.id)) return base::Fail(base::Errorf("workflow {} has a step without id", label));
  std::string type(base::TrimSpace(s.type));
  if (type.empty()) {
    // The default goes into the step as well as the local copy, because the engine and ToJson read
    // s.type later.
    s.type = "agent";
    type = "agent";
  }
  if (type == "parallel") {
    if (s.parallel.empty()) {
      return base::Fail(base::Errorf("workflow {} step {} has no parallel substeps", label, s.id));
    }
    // Sub-steps follow the same rules, including the default type. The parallel step itself
    // returns before the action check, so it needs no action of its own.
    for (auto& sub : s.parallel) {
      if (auto st = ValidateStep(label, sub); !st) return st;
    }
    return base::Ok();
  }
  if (type == "user_input") {
    return base::Fail(base::Errorf("workflow {} step {} uses unsupported user_input step type", label, s.id));
  }
  if (type == "agent") {
    if (base::IsBlank(s.action)) return base::Fail(base::Errorf("workflow {} step {} missing action", label, s.id));
    return base::Ok();
  }
  // Types are compared case-sensitively, so "Agent" ends up here.
  return base::Fail(base::Errorf("workflow {} step {} has unsupported type {}", label, s.id, base::Quote(s.type)));
}

// The front matter's YAML text: nullopt when it never closes.
std::optional<std::string> FrontMatter(std::string_view text) {
  auto lines = base::Split(text, "\n");
  // No opening marker gives an empty string rather than nullopt, which lets ParseWorkflow tell
  // missing front matter from unterminated. For example, "---\nname: a\n---\nbody" yields "name:
  // a\n".
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return std::string();
  std::string yaml;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() > kMaxLine) return std::nullopt;
    if (base::TrimSpace(lines[i]) == "---") return yaml;
    yaml += lines[i];
    yaml += '\n';
  }
  return std::nullopt;
}

// Drops only the last extension: "deploy.md" gives "deploy" and "a.b.md" gives "a.b".
std::string Stem(std::string_view file_name) { return fs::path(std::string(file_name)).stem().string(); }

// The comparison is case-sensitive, so "x.MD" does not count; a file named just ".md" has no
// extension and does not count either.
bool IsMarkdown(const fs::path& p) { return p.extension() == ".md"; }

}  // namespace

// Checks run in a fixed order and the first failure is returned, so a file with several gaps
// reports one at a time.
base::Status ValidateDefinition(std::string_view label, WorkflowDefinition& d) {
  if (base::IsBlank(d.name)) return base::Fail(base::Errorf("workflow {} missing name", label));
  if (base::IsBlank(d.description)) return base::Fail(base::Errorf("workflow {} missing description", label));
  // Compares text, not a number: "1" passes, "1.0" does not.
  if (base::TrimSpace(d.version) != "1") {
    return base::Fail(base::Errorf("workflow {} must declare version: \"1\"", label));
  }
  // The command is optional; only one that is given must start with a slash.
  if (!base::IsBlank(d.command) && !base::TrimSpace(d.command).starts_with("/")) {
    return base::Fail(base::Errorf("workflow {} command must start with /", label));
  }
  if (base::IsBlank(d.risk)) return base::Fail(base::Errorf("workflow {} missing risk", label));
  if (d.steps.empty()) return base::Fail(base::Errorf("workflow {} must define at least one structured step", label));
  if (d.verification.empty()) return base::Fail(base::Errorf("workflow {} missing verification criteria", label));
  if (d.forbidden_actions.empty()) return base::Fail(base::Errorf("workflow {} missing forbidden_actions", label));
  if (d.completion_criteria.empty()) {
    return base::Fail(base::Errorf("workflow {} missing completion_criteria", label));
  }
  // Iterates by non-const reference so that the defaults ValidateStep fills in stay in the
  // definition.
  for (auto& s : d.steps) {
    if (auto st = ValidateStep(label, s); !st) return st;
  }
  return base::Ok();
}

base::Result<Workflow> ParseWorkflow(std::string_view file_name, std::string_view text) {
  const std::string stem = Stem(file_name);
  // Searches the whole text, body included, before any YAML is parsed.
  if (base::Contains(text, " + \"`\" + ")) return base::Fail("contains broken template garbage");
  auto yaml = FrontMatter(text);
  if (!yaml) return base::Fail("unterminated YAML frontmatter");
  // Covers both a file without an opening marker and one whose front matter block is empty.
  if (base::IsBlank(*yaml)) return base::Fail("missing YAML frontmatter");
  WorkflowDefinition d;
  try {
    d = DefinitionFromYaml(*yaml);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("parse YAML frontmatter for {}: {}", file_name, e.what()));
  }
  if (auto st = ValidateDefinition(stem, d); !st) return base::Fail(st.error());
  Workflow w;
  // Without a command the file name supplies it: "review.md" becomes "/review".
  w.command = d.command.empty() ? "/" + stem : d.command;
  w.description = d.description;
  // Keep the text byte for byte: WorkflowCommandTrust compares it with the file on disk and
  // refuses command spans when they differ. The file member stays empty here and is set by
  // LoadWorkflows for workspace files.
  w.content = std::string(text);
  w.version = d.version;
  w.name = d.name;
  w.risk = d.risk;
  w.inputs = std::move(d.inputs);
  w.steps = std::move(d.steps);
  w.verification = std::move(d.verification);
  w.forbidden_actions = std::move(d.forbidden_actions);
  w.completion_criteria = std::move(d.completion_criteria);
  return w;
}

// Recurses into sub-steps. An agent step without any still carries "parallel" as an empty array.
base::Json ToJson(const WorkflowStep& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["description"] = s.description;
  j["action"] = s.action;
  j["type"] = s.type;
  j["interactive"] = s.interactive;
  base::Json subs = base::Json::array();
  for (const auto& sub : s.parallel) subs.push_back(ToJson(sub));
  j["parallel"] = std::move(subs);
  j["timeout"] = s.timeout;
  j["allow_command_injection"] = s.allow_command_injection;
  return j;
}

base::Json ToJson(const Workflow& w) {
  base::Json j = base::Json::object();
  j["command"] = w.command;
  j["description"] = w.description;
  // A workflow file can hold arbitrary bytes, and nlohmann's dump throws on invalid UTF-8 by
  // default.
  j["content"] = base::SanitizeUTF8(w.content);
  j["version"] = w.version;
  j["name"] = w.name;
  j["risk"] = w.risk;
  // Inputs are left out when there are none, unlike the other lists, which are written even when
  // empty.
  if (!w.inputs.empty()) {
    base::Json in = base::Json::array();
    for (const auto& i : w.inputs) in.push_back({{"name", i.name}, {"description", i.description}, {"required", i.required}});
    j["inputs"] = std::move(in);
  }
  base::Json steps = base::Json::array();
  for (const auto& s : w.steps) steps.push_back(ToJson(s));
  j["steps"] = std::move(steps);
  j["verification"] = w.verification;
  j["forbidden_actions"] = w.forbidden_actions;
  j["completion_criteria"] = w.completion_criteria;
  return j;
}

// Only stores the path; the map stays empty until LoadWorkflows runs.
Manager::Manager(fs::path cwd) : cwd_(std::move(cwd)) {}

base::Status Manager::LoadWorkflows() {
  // Held for the whole load, file reads included, so getters wait and do not see a half-filled map
  // while it runs. The map is cleared first, so after an error it holds just what was loaded
  // before the failure.
  std::unique_lock lock(mu_);
  workflows_.clear();
  for (const auto& [name, text] : BundledWorkflowFiles()) {
    auto w = ParseWorkflow(name, text);
    if (!w) return base::Fail(base::Error::Wrap("parse bundled workflow " + name, w.error()));
    workflows_[w->command] = std::move(*w);
  }
  // The workspace's workflows are opened beneath it by the kernel: the folder or a file
  // that is a link leading outside the workspace is not loaded.
  const std::string relative = ".agent/workflows";
  fs::path dir = cwd_ / ".agent" / "workflows";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return base::Ok();
  auto ws = platform::Beneath::Open(cwd_);
  if (!ws) return base::Fail(base::Errorf("read workflows dir {}: {}", dir.string(), ws.error().message()));
  auto folder = ws->OpenRead(relative);
  if (!folder) {
    // A folder that leads outside is skipped and the load still succeeds with the bundled
    // workflows; other open errors fail it.
    if (folder.error().Is(platform::kLeavesFolder)) {
      base::log::Printf("Skipped workflows: {} leads outside the workspace", relative);
      return base::Ok();
    }
    return base::Fail(base::Errorf("read workflows dir {}: {}", dir.string(), folder.error().message()));
  }
  if (!folder->is_dir()) return base::Ok();
  auto listed = folder->List();
  if (!listed) return base::Fail(base::Errorf("read workflows dir {}: {}", dir.string(), listed.error().message()));
  std::vector<fs::path> files;
  for (const auto& e : *listed) {
    if (!e.is_dir && IsMarkdown(dir / e.name)) files.push_back(dir / e.name);
  }
  // Sorting makes the winner of a command clash predictable: if a.md and b.md both declare "/x",
  // b.md is loaded last and stays.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    auto text = [&]() -> base::Result<std::string> {
      // Opens through ws and the relative path, not through f, so that the check against leaving
      // the workspace covers each file too.
      auto file = ws->OpenRead(relative + "/" + name);
      if (!file) return base::Fail(file.error());
      if (!file->is_regular()) return base::Fail(base::Errorf("read {}: not a regular file", f.string()));
      return file->ReadAll();
    }();
    // Read errors and parse errors join here, so both are logged and skip just this file.
    base::Result<Workflow> w = text ? ParseWorkflow(name, *text) : base::Result<Workflow>(base::Fail(text.error()));
    if (!w) {
      base::log::Printf("Failed to parse workflow {}: {}", name, w.error().message());
      continue;
    }
    // Must be set before the workflow is stored: WorkflowCommandTrust treats an empty path as
    // built in and lets its command spans run without asking the trust record.
    w->file = f;
    workflows_[w->command] = std::move(*w);
  }
  return base::Ok();
}

// Returns copies in command order, so a later reload does not affect what the caller holds.
std::vector<Workflow> Manager::GetWorkflows() const {
  std::shared_lock lock(mu_);
  std::vector<Workflow> out;
  for (const auto& [cmd, w] : workflows_) out.push_back(w);
  return out;
}

// The lookup is exact, leading slash included.
std::optional<Workflow> Manager::GetWorkflow(const std::string& command) const {
  std::shared_lock lock(mu_);
  auto it = workflows_.find(command);
  if (it == workflows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::workflow
