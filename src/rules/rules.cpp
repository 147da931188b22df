/*
 * Builds two blocks of prompt text from files beneath the workspace root. For instructions,
 * ScopedDirs() turns the files in play into a list of folders, and GetScopedInstructions() tries
 * the two instruction files in each. For rules, GetRulesForFiles() lists the rules folder, then
 * parses and filters each file. Both read through ReadInside(), where the read filter is applied,
 * and pass over a file that yields no text. Folders are compared as strings, so paths are cleaned
 * first.
 */
#include "rules/rules.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "base/glob.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFrontMatterFence = "---\n";

// Gives "." for "a.md", "/" for "/a" and "/a" for "/a/b". Since "." and "/" are their own parents,
// a caller climbing upwards can stop when the result no longer changes.
std::string DirOf(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// The path of `target` relative to `root` (both cleaned), or nullopt when it is not
// inside the root.
std::optional<std::string> RelInside(const std::string& root, const std::string& target) {
  if (target == root) return std::string(".");
  // A cleaned relative path does not begin with "./", so a prefix test cannot work for this root;
  // what is absolute or climbs out through ".." is refused instead.
  if (root == ".") {
    if (target.empty() || target[0] == '/' || target == ".." || target.starts_with("../")) return std::nullopt;
    return target;
  }
  if (root == "/") {
    if (!target.empty() && target[0] == '/') return target.substr(1);
    return std::nullopt;
  }
  // The byte after the prefix must be a slash, or "/workshop" would count as inside "/work".
  if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/') {
    return target.substr(root.size() + 1);
  }
  return std::nullopt;
}

std::string JoinClean(const std::string& root, const std::string& path) {
  // An absolute path is not put under the root, so it may lie outside; ScopedDirs() finds that out
  // through RelInside().
  if (!path.empty() && path[0] == '/') return paths::Clean(path);
  return paths::Clean(root + "/" + path);
}

// A missing or null key keeps the field's default, as does an empty front matter. A value that
// does not convert, such as a list under "enabled", throws in as<>() and becomes an error just
// like broken syntax.
base::Status ApplyFrontMatter(std::string_view yaml, RuleConfig& rule) {
  try {
    YAML::Node node = YAML::Load(std::string(yaml));
    if (node.IsNull()) return base::Ok();
    if (!node.IsMap()) return base::Fail("front matter is not a mapping");
    if (auto n = node["name"]; n && !n.IsNull()) rule.Name = n.as<std::string>();
    if (auto n = node["paths"]; n && !n.IsNull()) {
      if (!n.IsSequence()) return base::Fail("paths must be a list of globs");
      for (const auto& item : n) rule.Paths.push_back(item.as<std::string>());
    }
    if (auto n = node["enabled"]; n && !n.IsNull()) rule.Enabled = n.as<bool>();
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  return base::Ok();
}

}  // namespace

std::string StripHTMLComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    // The search starts behind the four opening characters, so the dashes of "<!-->" do not also
    // close the comment.
    size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 3;
  }
  out.append(text.substr(pos));
  return out;
}

// The body is trimmed only when front matter was present; a file without it keeps its surrounding
// white space and applies to all files, as it has no globs.
base::Result<RuleConfig> ParseRule(std::string_view text) {
  RuleConfig rule;
  if (!base::StartsWith(text, kFrontMatterFence)) {
    rule.Body = StripHTMLComments(text);
    return rule;
  }
  std::string_view rest = text.substr(kFrontMatterFence.size());
  size_t close = rest.find(kFrontMatterFence);
  if (close == std::string_view::npos) return rule;  // no closing fence: no settings, no body
  if (auto st = ApplyFrontMatter(rest.substr(0, close), rule); !st) {
    return base::Fail(base::Error::Wrap("invalid YAML frontmatter", st.error()));
  }
  rule.Body = std::string(base::TrimSpace(StripHTMLComments(rest.substr(close + kFrontMatterFence.size()))));
  return rule;
}

bool RuleMatchesPaths(const RuleConfig& rule, const std::vector<std::string>& files) {
  if (rule.Paths.empty()) return true;
  for (const auto& glob : rule.Paths) {
    bool deep = base::Contains(glob, "**");
    std::string shallow = deep ? base::ReplaceAll(glob, "**/", "") : std::string();
    for (const auto& file : files) {
      std::string base_name = fs::path(file).filename().string();
      // A path ending in a slash has an empty file name and is matched whole.
      if (base_name.empty()) base_name = file;
      if (base::GlobMatch(glob, base_name)) return true;
      if (deep && base::GlobMatch(shallow, base_name)) return true;
    }
  }
  return false;
}

std::optional<std::string> Manager::ReadInside(const std::string& relative) const {
  auto root = platform::Beneath::Open(root_);
  if (!root) return std::nullopt;
  auto file = root->OpenRead(relative);
  if (!file) {
    // Other failures, such as a missing file, stay silent: the instruction files are looked for in
    // every scoped folder and need not exist.
    if (file.error().Is(platform::kLeavesFolder)) base::log::Printf("[Rules] Skipped {}: it leads outside the workspace", relative);
    return std::nullopt;
  }
  if (!file->is_regular()) return std::nullopt;
  if (!may_read_.Admits(file->real().lexically_relative(root->root()))) {
    base::log::Printf("[Rules] Skipped {}: the read rules keep it back", relative);
    return std::nullopt;
  }
  auto text = file->ReadAll();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Climbs from each file's folder to the root, then adds the chain in reverse. With root "/w" and
// "src/a/x.cpp" the chain is "/w/src/a", "/w/src", "/w", and the result "/w", "/w/src",
// "/w/src/a".
std::vector<std::string> Manager::ScopedDirs(const std::vector<std::string>& files) const {
  const std::string root = paths::Clean(root_);
  std::vector<std::string> dirs{root};
  for (const auto& file : files) {
    if (base::TrimSpace(file).empty()) continue;
    std::string cur = DirOf(JoinClean(root, file));
    std::vector<std::string> chain;
    for (;;) {
      // For a file outside the root this stops at the first folder, leaving the chain empty.
      if (!RelInside(root, cur)) break;
      chain.push_back(cur);
      if (cur == root) break;
      std::string parent = DirOf(cur);
      if (parent == cur) break;
      cur = parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Files sharing folders list them once, at their first place, so no instruction file is
      // repeated in the prompt.
      if (std::find(dirs.begin(), dirs.end(), *it) == dirs.end()) dirs.push_back(*it);
    }
  }
  return dirs;
}

std::string Manager::GetScopedInstructions(const std::vector<std::string>& files) const {
  const std::string root = paths::Clean(root_);
  std::string out;
  for (const auto& dir : ScopedDirs(files)) {
    // The order matters: QUORVANE.md comes after AGENTS.md of the same folder, so by the heading's
    // own words it takes precedence.
    for (const char* name : {"AGENTS.md", "QUORVANE.md"}) {
      std::string file = paths::Clean(dir + "/" + name);
      auto rel = RelInside(root, file);
      if (!rel) continue;
      auto text = ReadInside(*rel);
      if (!text) continue;
      std::string content(base::TrimSpace(StripHTMLComments(*text)));
      if (content.empty()) continue;
      // The heading waits for the first file with content, which keeps the result empty when there
      // is none.
      if (out.empty()) {
        out +=
            "\n\n### Scoped Project Instructions\n"
            "Instructions are ordered from broadest to nearest scope; later sections take precedence when they "
            "conflict.\n";
      }
      out += "\n#### " + RelInside(root, file).value_or(file) + "\n" + content + "\n";
    }
  }
  return out;
}

std::string Manager::GetRulesForFiles(const std::vector<std::string>& files) const {
  const std::string dir = ".quorvane/rules";
  auto root = platform::Beneath::Open(root_);
  if (!root) return "";
  auto folder = root->OpenRead(dir);
  if (!folder || !folder->is_dir()) return "";
  auto listed = folder->List();
  if (!listed) return "";
  std::vector<std::string> names;
  for (const auto& e : *listed) {
    if (e.is_dir) continue;
    if (fs::path(e.name).extension() == ".md") names.push_back(e.name);
  }
  // The prompt's order then depends on the file names, not on the order in which the folder was
  // listed.
  std::sort(names.begin(), names.end());

  std::string out;
  for (const auto& name : names) {
    auto text = ReadInside(dir + "/" + name);
    if (!text) continue;
    auto rule = ParseRule(*text);
    // One malformed rule is logged and skipped; the others still apply.
    if (!rule) {
      base::log::Printf("[Rules] Error loading rule {}: {}", name, rule.error());
      continue;
    }
    if (!rule->Enabled || !RuleMatchesPaths(*rule, files)) continue;
    if (out.empty()) out += "\n\n### Project-Specific Rules\n";
    // The heading shows the file name, not the "name" from the front matter.
    out += "\n#### Rule: " + name + "\n" + rule->Body + "\n";
  }
  return out;
}

std::string Manager::GetRules() const { return GetScopedInstructions({}) + GetRulesForFiles({}); }

}  // namespace quorvane::rules
