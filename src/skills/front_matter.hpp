// The front matter of a SKILL.md as a small tree, read by a quick reader for the plain
// form skill files use, with the general YAML reader as the authority for the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::skills {

struct FrontMatterValue {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;                                             // kScalar
  std::vector<FrontMatterValue> items;                            // kList: kNull or kScalar items
  std::vector<std::pair<std::string, FrontMatterValue>> entries;  // kMap, in file order
  bool operator==(const FrontMatterValue&) const = default;
};

// Reads the plain form: `key: value` lines at the left margin, a value being a plain,
// single-quoted or escape-free double-quoted scalar on one line, a flow list `[a, 'b']`,
// or nothing, followed by `- item` lines or by one level of such `key: value` lines;
// blank lines and whole-line comments anywhere. Returns nullopt for anything else (the
// general reader decides then). A text without entries reads as kNull.
std::optional<FrontMatterValue> ReadPlainFrontMatter(std::string_view text);

// The general YAML reader's tree of the same text; nullopt when it refuses the text or
// the text holds a shape the plain reader never produces (a list in a list, a key that
// is not a scalar, a document that is not a mapping).
std::optional<FrontMatterValue> ReadGeneralFrontMatter(std::string_view text);

}  // namespace quorvane::skills
