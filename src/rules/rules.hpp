// Project rules and scoped instructions as prompt text.
//
// Scoped instructions are the AGENTS.md and QUORVANE.md files of the workspace root and
// of every folder leading to a file in play, broadest first. Project rules are the .md
// files of .quorvane/rules, each applying to all files or to files whose base names
// match its globs. Nothing is cached: every call reads the files again, so edits apply
// on the next turn. Problems are logged, never printed.
//
// Every file is opened beneath the workspace by the kernel (platform/beneath.hpp): one
// that leads outside it (a link to /proc/self/environ, to HOME's files, "..") is never
// read, and one the read filter refuses (what read_file would not read unasked: the
// ignore file, ".env*", deny rules) is left out, judged on where it really is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/path_filter.hpp"

namespace quorvane::rules {

// One rule file.
struct RuleConfig {
  std::string Name;                // front matter "name"
  std::vector<std::string> Paths;  // front matter "paths": globs over base names
  bool Enabled = true;             // front matter "enabled"
  std::string Body;                // the rule text after the front matter
};

class Manager {
 public:
  explicit Manager(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }
  // Whether a file may be read unasked, given where it really is (relative to the
  // workspace); none: every file inside.
  void SetReadFilter(base::PathFilter::Fn filter) { may_read_.Set(std::move(filter)); }

  // "\n\n### Scoped Project Instructions\n..." with one "\n#### <path>\n<content>\n" per
  // non-empty instruction file, or "" when none has content.
  std::string GetScopedInstructions(const std::vector<std::string>& files) const;
  // "\n\n### Project-Specific Rules\n..." with one "\n#### Rule: <file>\n<body>\n" per
  // enabled rule that applies to `files`, or "" when none applies.
  std::string GetRulesForFiles(const std::vector<std::string>& files) const;
  // Both of the above for no files: the root's instructions and the rules without globs.
  std::string GetRules() const;

  // The folders searched for instruction files: the root, then for each file the
  // folders from the root down to the file's folder not yet listed. Files outside the
  // workspace add nothing.
  std::vector<std::string> ScopedDirs(const std::vector<std::string>& files) const;

 private:
  // The text of the regular file `relative` beneath the root when it may be read.
  std::optional<std::string> ReadInside(const std::string& relative) const;

  std::string root_;
  base::PathFilter may_read_;
};

// Parses the text of a rule file. Front matter is YAML between a first line "---" and
// the next "---" line (both ending in "\n"); without a closing line the rule is empty.
// Invalid YAML: "invalid YAML frontmatter: <cause>".
[[nodiscard]] base::Result<RuleConfig> ParseRule(std::string_view text);

// True when the rule has no globs, or some glob matches the base name of some file
// (a glob holding "**" is also tried with every "**/" removed).
bool RuleMatchesPaths(const RuleConfig& rule, const std::vector<std::string>& files);

// Removes every "<!--" ... "-->" span; an unclosed "<!--" stays.
std::string StripHTMLComments(std::string_view text);

}  // namespace quorvane::rules
