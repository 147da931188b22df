// Skills: instruction packages for the model, loaded from built-in rows, skill folders,
// the workspace's legacy rules file and its root instruction files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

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

// Diagnostic keys and project skill names: lower-case, a-z 0-9 and "-", at most 64 bytes.
std::string SanitizeSkillName(std::string_view name);
// One of the four visibility words (trimmed), else "".
std::string NormalizeVisibility(std::string_view v);

inline constexpr std::string_view kRootRulesPrefix = "_root_rules_";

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

 private:
  void LoadFolder(const fs::path& root, const std::string& source);
  void LoadRootRules();
  [[nodiscard]] base::Status LoadLegacy();
  void AddDiagnostic(std::string key, std::string title, const fs::path& path, std::string source,
                     std::vector<std::string> problems);

  mutable std::shared_mutex mu_;
  fs::path cwd_;
  fs::path global_dir_;
  std::map<std::string, SkillRule> skills_;
};

}  // namespace quorvane::skills
