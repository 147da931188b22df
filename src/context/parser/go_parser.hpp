// Declarations of one Go source file (types told apart as struct, interface or other,
// functions and methods) with 1-based line numbers that honour line directives. Only a
// syntactically valid file yields definitions; any syntax error fails the whole file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::context::parser {

enum class GoDefinitionKind { kFunction, kMethod, kStruct, kInterface, kType };
// "function", "method", "struct", "interface", "type".
std::string_view GoDefinitionKindName(GoDefinitionKind kind);

struct Definition {
  std::string Name;                                  // "name"
  GoDefinitionKind Type = GoDefinitionKind::kType;   // "type"
  std::string Signature;                             // "signature", omitted when empty
  int LineStart = 0;                                 // "line_start"
  int LineEnd = 0;                                   // "line_end"
  bool operator==(const Definition&) const = default;
};

base::Json ToJson(const Definition& d);

// Every type spec (in any type declaration, nested ones included) and every function
// and method declaration, in source order. A type's lines run from its name to the end
// of its type expression; a function's from `func` to its closing brace (or the end of
// its signature when it has no body). Syntax errors, or a missing package clause, give
// "parse error: <line>:<column>: <what>".
[[nodiscard]] base::Result<std::vector<Definition>> ParseGo(std::string_view content);

}  // namespace quorvane::context::parser
