// Skills: instruction packages for the model, loaded from built-in rows, skill folders,
// the workspace's legacy rules file and its root instruction files.
//
// The workspace's own files (its root instruction files, its skill folders, the legacy
// rules) are opened beneath the workspace by the kernel: what leads outside it through a
// link is never loaded, and what the read filter refuses (read_file would not read it
// unasked) neither.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/path_filter.hpp"
#include "platform/fs.hpp"
#include "protocol/records.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::platform {
class Beneath;
class OpenedFile;
}  // namespace quorvane::platform

namespace quorvane::skills {

namespace fs = std::filesystem;

struct TriggerConfig {
  std::vector<std::string> keywords;          // "keywords"
  std::vector<std::string> intent_patterns;   // "intentPatterns"
  std::vector<std::string> path_patterns;     // "pathPatterns"
  std::vector<std::string> content_patterns;  // "contentPatterns" (carried, never tested)
  bool operator==(const TriggerConfig&) const = default;
};

// One loaded skill or rule.
struct SkillRule {
  std::string name;
  std::string display_name;
  std::string type;         // "legacy", "embedded", "dynamic", "root_rule", "diagnostic"
  std::string enforcement;  // "suggest", "force" or a sentence
  std::string priority;
  TriggerConfig prompt_triggers;
  TriggerConfig file_triggers;
  std::string content;
  std::string content_path;
  std::string description;
  std::string when_to_use;
  std::string argument_hint;
  std::vector<std::string> argument_names;
  std::vector<std::string> allowed_tools;
  std::string model;
  std::string effort;
  std::string execution_context;  // "inline" or "fork"
  std::string source;             // "legacy", "bundled", "global", "project", ...
  bool enabled = false;
  bool enabled_configured = false;
  bool user_invocable = false;
  std::string author, version, icon, documentation_url;
  std::string load_status;
  std::vector<std::string> validation_errors;
  std::string scope;
  std::string visibility;  // "on", "off", "name-only", "user-invocable-only"
  bool implicit_invocation = false;
  bool operator==(const SkillRule&) const = default;
};

// One row of the built-in table.
struct EmbeddedSkill {
  std::string name, display_name, description, when_to_use, argument_hint;
  std::vector<std::string> argument_names;
  std::vector<std::string> allowed_tools;
  std::string model, effort, execution_context, content, enforcement;
  TriggerConfig triggers;  // keywords, intent and path patterns
};

// The eleven built-in skills, a fresh copy on each call.
std::vector<EmbeddedSkill> PluginDevSkills();

struct SkillOverride {
  std::string name;
  std::string content_path;
  std::optional<bool> enabled;
  std::string visibility;
};

// Why a SKILL.md could not be loaded: kind "frontmatter" or "yaml", and the problem text.
struct SkillFileProblem {
  std::string kind;
  std::string problem;
};
// Parses one SKILL.md of the folder `folder` under a root of the given source; the
// record has its defaults applied.
std::variant<SkillRule, SkillFileProblem> ParseSkillFile(std::string_view folder, std::string_view source,
                                                        const fs::path& file, std::string_view text);

// Diagnostic keys and project skill names: lower-case, a-z 0-9 and "-", at most 64 bytes.
std::string SanitizeSkillName(std::string_view name);
// One of the four visibility words (trimmed), else "".
std::string NormalizeVisibility(std::string_view v);

inline constexpr std::string_view kRootRulesPrefix = "_root_rules_";

// A skill's summary for prompts and the skill tools.
struct SkillHeader {
  std::string name;
  std::string description;
  std::vector<std::string> trigger_hint;  // at most six
  std::string when_to_use;
  std::vector<std::string> allowed_tools;
  std::string context;
  std::string source;
  bool enabled = false;
  bool operator==(const SkillHeader&) const = default;
};
base::Json HeaderToJson(const SkillHeader& h);

// The tool scope that an invoked skill sets for one session.
struct SkillScope {
  std::string session_id;
  std::string skill_name;
  std::vector<std::string> allowed_tools;
  std::chrono::system_clock::time_point activated_at{};
};
base::Json ScopeToJson(const SkillScope& s);

SkillHeader HeaderOf(const SkillRule& r);
protocol::SkillManifest ManifestOf(const SkillRule& r);
// A project skill in a folder of its own: editable by clients.
bool IsEditableProjectSkill(const SkillRule& r);

// The table of skills of one workspace.
class Manager {
 public:
  // global_dir: the product folder's "skills" root; empty means paths::GetGlobalDir()/skills.
  explicit Manager(fs::path cwd, fs::path global_skills_dir = {});

  // Rebuilds the table from all sources; only the legacy rules file can fail it, which
  // leaves the table empty.
  [[nodiscard]] base::Status LoadSkills();
  [[nodiscard]] base::Status LoadSkillsWithOverrides(const std::vector<SkillOverride>& overrides);
  void ApplyOverrides(const std::vector<SkillOverride>& overrides);

  // Copies of the table (key -> record) and of one entry.
  std::map<std::string, SkillRule> Skills() const;
  std::optional<SkillRule> Get(const std::string& key) const;

  const fs::path& cwd() const { return cwd_; }
  // Whether a workspace file may be loaded, given where it really is (relative to the
  // workspace); none: every file inside. Set before LoadSkills.
  void SetReadFilter(base::PathFilter::Fn filter) { may_read_.Set(std::move(filter)); }

  // --- matching and listings ---
  // Enabled, automatically invocable skills whose keywords, intent patterns or (for
  // the given files) path patterns match; each name once.
  std::vector<SkillRule> FindApplicableSkills(std::string_view prompt, const std::vector<std::string>& files) const;
  std::optional<SkillRule> GetSkill(const std::string& key) const { return Get(key); }
  std::vector<SkillHeader> GetAvailableSkillHeaders(std::string_view prompt,
                                                    const std::vector<std::string>& files) const;
  std::vector<SkillHeader> ListSkillHeaders() const;
  std::vector<SkillRule> ListAllSkills() const;
  std::vector<protocol::SkillManifest> ListSkillManifests() const;

  // --- per-session tool scope ---
  std::optional<SkillScope> ActivateSkillScope(const std::string& session_id, const std::string& key);
  void ClearSkillScope(const std::string& session_id);
  std::optional<SkillScope> ActiveSkillScope(const std::string& session_id) const;
  struct ScopeCheck {
    bool allowed = true;
    std::optional<SkillScope> scope;
  };
  ScopeCheck ToolAllowedInActiveScope(const std::string& session_id, std::string_view tool) const;

  // --- enabling, creating and deleting ---
  [[nodiscard]] base::Status SetEnabled(const std::string& name, bool enabled);
  [[nodiscard]] base::Status SetEnabledBySelector(const std::string& name, const std::string& content_path,
                                                  bool enabled);
  [[nodiscard]] base::Result<fs::path> CreateProjectSkill(std::string_view name, std::string_view description) const;
  [[nodiscard]] base::Status DeleteProjectSkill(const std::string& name, const std::string& content_path) const;

 private:
  // The last load's reading of each skill file, by source and path, with the text it was
  // read from: a file whose text is unchanged is not parsed again. Guarded by mu_.
  struct ParsedFile {
    std::string text;
    std::variant<SkillRule, SkillFileProblem> result;
    // A workspace skill read beneath the workspace without a link on the way: the stamp
    // of the file read, when no change of it can have shared that stamp (it changed over
    // a second before the load began), and where it was. While the same stamp stands at the same
    // place and the read rules still admit it, the file holds this text.
    std::optional<platform::FileStamp> stamp;
    fs::path judged;
  };
  using ParsedFiles = std::unordered_map<std::string, ParsedFile>;

  // A skill folder: the product folder's as it is, the workspace's (`in_workspace`)
  // opened beneath the workspace.
  void LoadFolder(const fs::path& root, const std::string& source, ParsedFiles& fresh, bool in_workspace);
  // The regular file `relative` beneath the workspace, when the read filter admits it.
  [[nodiscard]] base::Result<std::string> ReadWorkspaceFile(const std::string& relative) const;
  // A file below the skills folder `folder` held open beneath the workspace `ws`, read
  // as ReadWorkspaceFile reads it. A file opened without a link on the way also gives
  // its stamp and where it is, relative to the workspace.
  struct SkillText {
    std::string text;
    std::optional<platform::FileStamp> stamp;
    fs::path judged;
  };
  [[nodiscard]] base::Result<SkillText> ReadBelow(const platform::Beneath& ws, const platform::OpenedFile& folder,
                                                 const std::string& relative) const;
  // A file below the product's skills folder, as it is.
  [[nodiscard]] static base::Result<SkillText> ReadGlobal(const platform::OpenFolder& folder,
                                                          const std::string& relative);
  // Enters a copy of a skill folder's rule under its name, in place of an earlier one.
  void PutLoaded(const SkillRule& r);
  void LoadRootRules();
  [[nodiscard]] base::Status LoadLegacy();
  // Build the intent patterns on the first match after a load that needs them; the
  // caller holds mu_ (shared).
  void CompilePatternsOnce() const;
  void CompilePerKeyOnce() const;
  void AddDiagnostic(std::string key, std::string title, const fs::path& path, std::string source,
                     std::vector<std::string> problems);

  mutable std::shared_mutex mu_;
  fs::path cwd_;
  fs::path global_dir_;
  base::PathFilter may_read_;
  std::map<std::string, SkillRule> skills_;
  ParsedFiles parsed_;
  std::map<std::string, SkillRule> previous_;  // the table before the load under way
  // Intent patterns, compiled once per load, on the first match that needs them (a load
  // that is never matched against compiles nothing). compile_mu_ guards the fields below
  // while readers share mu_; each is written once, before its flag is set, and a load,
  // holding mu_ alone, resets them.
  mutable std::mutex compile_mu_;
  mutable bool compiled_ = false;
  mutable bool per_key_compiled_ = false;
  // The patterns that parse, as (key, pattern).
  mutable std::vector<std::pair<std::string, std::string>> accepted_;
  // All patterns as one set, matched in a single pass over a prompt; each set index names
  // its key. Null when the set cannot be built: the per-key patterns serve then.
  struct IntentSet;
  mutable std::shared_ptr<const IntentSet> intent_set_;
  // Each key's own patterns, built only when the set cannot be built or fails on a
  // prompt; a pattern RE2 refuses is left out (and logged once).
  mutable std::map<std::string, std::vector<std::shared_ptr<const re2::RE2>>> intents_;
  std::map<std::string, SkillScope> scopes_;
};

}  // namespace quorvane::skills
