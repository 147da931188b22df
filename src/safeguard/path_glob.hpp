// Path rules of the project permissions file.
//
// A rule only ever sees one form of a path: cleaned, relative to the workspace, with
// "/" separators. So "./x", "a/../x", "<workspace>/x" and "a\x" are judged as "x" and
// "a/x", and no spelling of a path slips past a rule.
//
// Globs: "*" matches a run of characters other than "/", "?" one such character, a
// bracketed set one character of the set (ranges allowed, a leading "!" or "^" negates
// it). "**" spans zero or more folders: "**/x" matches "x" and "a/b/x", "a/**" matches
// "a" and everything below it. A glob without "/" is also tried on the path's last
// element, so ".env*" refuses "config/.env". On Windows matching ignores case. A
// malformed glob (an unclosed set) matches nothing.
//
// Names are matched as the bytes they are: a name that is not UTF-8 (a file called
// "secret\xff.txt") is judged like any other, each stray byte one character that only
// itself matches (RuleText). The ignore file's patterns are matched the same way.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::safeguard {

// The rule form of `path` for the workspace `root`: a path inside the root becomes
// relative to it; one outside stays cleaned (a relative one then begins with "..").
std::string NormalizeRulePath(const std::filesystem::path& root, std::string_view path);

// The text a rule matches a path (or a pattern) in. Valid UTF-8 stays as it is; each
// byte that is no part of a valid character becomes a character of its own, the
// private-use code point U+10FF00 plus the byte, so "*" and "?" take it as one character
// and only the same byte in a pattern matches it.
std::string RuleText(std::string_view text);

// A compiled glob; cheap to copy.
class PathGlob {
 public:
  explicit PathGlob(std::string_view pattern);
  const std::string& pattern() const { return pattern_; }
  bool valid() const { return re_ != nullptr; }
  // `path` in rule form.
  bool Matches(std::string_view path) const;

 private:
  bool MatchesText(std::string_view path) const;

  struct Regex;
  std::string pattern_;
  bool has_slash_ = false;
  std::shared_ptr<const Regex> re_;
};

// One-off match of a glob against a path in rule form.
bool MatchPathGlob(std::string_view pattern, std::string_view path);

}  // namespace quorvane::safeguard
