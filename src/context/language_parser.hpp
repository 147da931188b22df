// Definition outlines of Go and JavaScript files from tree-sitter parses: functions,
// methods, classes and types with 1-based line ranges, and the import strings.
// The common front end of the folded outlines, the workspace and semantic indexes and
// the read-definitions tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "context/syntax_tree.hpp"

namespace quorvane::context {

enum class DefinitionKind { kFunction, kMethod, kClass, kType };
// "function", "method", "class", "type".
std::string_view DefinitionKindName(DefinitionKind kind);

struct Definition {
  DefinitionKind Type = DefinitionKind::kFunction;
  std::string Name;       // the node's name field; empty when it has none
  std::string Signature;  // not filled by the tree-sitter outline
  int LineStart = 0;      // 1-based, inclusive
  int LineEnd = 0;
  bool operator==(const Definition&) const = default;
};

struct FileAnalysis {
  std::vector<Definition> Definitions;  // in the order found
  std::vector<std::string> Imports;     // in the order found, duplicates kept
};

// The extension of a path: from the last dot to the end, dot included, when no '/' or
// '\' follows that dot; empty otherwise. Case is kept.
std::string_view PathExtension(std::string_view path);

// The grammar for the path's lower-cased extension (.go; .js, .mjs; .jsx and .tsx with
// the TSX grammar), or "unsupported language for extension: %s".
[[nodiscard]] base::Result<const TSLanguage*> GetLanguageForFile(std::string_view path);

// Owns one tree-sitter parser whose grammar is chosen per call: one instance serves files
// of either language in turn, but never two threads at once.
class LanguageParser {
 public:
  LanguageParser() = default;
  // Definitions and imports of `content`, by the extension of `path` (the file is not
  // read). The context cancels the parse ("parse error: context canceled"). Syntax
  // errors are no failure: whatever matches beside the error nodes is reported.
  [[nodiscard]] base::Result<FileAnalysis> ParseDefinitions(const base::Context& ctx, std::string_view path,
                                                            std::string_view content);
  // Releases the parser; later calls fail.
  void Close() { parser_.Close(); }

 private:
  SyntaxParser parser_;
};

}  // namespace quorvane::context
