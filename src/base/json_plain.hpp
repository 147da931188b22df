// JSON text re-indented without building a tree, for the common plain case: a command
// that prints a small answer it only passes through (`daemon status`) spent more on
// the tree and its writer than on the rest of its work with the answer. The caller
// parses and writes any other text as usual:
//
//   auto text = json::IndentPlain(answer, 2);
//   if (!text) text = json::Dump(*json::Parse(answer), 2);  // after checking the parse
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::base::json {

// What Dump(*Parse(text), indent) writes, for a plain document: objects, arrays,
// true, false, null, integers of at most 18 digits (no "-0"), and strings of ASCII
// without escapes; no key twice in one object; nesting at most 64 deep. Any other
// text, valid or not, gives nullopt.
// When `members` is given and the document is an object, it gets that object's members
// in order: each key without its quotes and the raw text of its value, both pointing
// into `text`.
using PlainMembers = std::vector<std::pair<std::string_view, std::string_view>>;
std::optional<std::string> IndentPlain(std::string_view text, int indent, PlainMembers* members = nullptr);

}  // namespace quorvane::base::json
