/*
 * Picks a tree-sitter grammar from the path's extension, parses the content, and collects
 * definitions and imports in one walk over the tree. ParseDefinitions drives this: it hands each
 * visited node to the Go or the JavaScript extractor, which matches on the node's type name and
 * appends to a shared FileAnalysis. Node text is cut from the content that was parsed, so both
 * must be the same buffer.
 */
#include "context/language_parser.hpp"

#include "base/text.hpp"

namespace quorvane::context {

std::string_view DefinitionKindName(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::kFunction: return "function";
    case DefinitionKind::kMethod: return "method";
    case DefinitionKind::kClass: return "class";
    case DefinitionKind::kType: return "type";
  }
  return "function";
}

std::string_view PathExtension(std::string_view path) {
  // Scans backwards with i one past the character examined, so the unsigned index cannot wrap
  // below zero. "a.tar.gz" gives ".gz", while "v1.2/Makefile" stops at the slash and gives
  // nothing.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '.') return path.substr(i - 1);
    if (c == '/' || c == '\\') break;
  }
  return {};
}

base::Result<const TSLanguage*> GetLanguageForFile(std::string_view path) {
  std::string ext = base::ToLower(PathExtension(path));
  if (ext == ".go") return GoGrammar();
  if (ext == ".js" || ext == ".mjs") return JavaScriptGrammar();
  if (ext == ".jsx" || ext == ".tsx") return TsxGrammar();
  return base::Fail(base::Errorf("unsupported language for extension: {}", ext));
}

namespace {

// Strips every leading and trailing character found in `chars`, not just one pair; text made only
// of such characters, like an empty quoted import, yields an empty view. The result points into
// `s`.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

Definition MakeDefinition(DefinitionKind kind, TSNode node, std::string_view content) {
  Definition d;
  d.Type = kind;
  TSNode name = ChildByField(node, "name");
  if (!ts_node_is_null(name)) d.Name = std::string(NodeText(name, content));
  d.LineStart = static_cast<int>(ts_node_start_point(node).row) + 1;
  d.LineEnd = static_cast<int>(ts_node_end_point(node).row) + 1;
  return d;
}

void ExtractGo(TSNode node, std::string_view type, std::string_view content, FileAnalysis& out) {
  // Matching the spec instead of the enclosing declaration gives each type in a grouped `type
  // (...)` block its own entry and line range.
  if (type == "type_spec") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kType, node, content));
  } else if (type == "method_declaration") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kMethod, node, content));
  } else if (type == "function_declaration") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kFunction, node, content));
  } else if (type == "import_spec") {
    TSNode path = ChildByField(node, "path");
    if (!ts_node_is_null(path)) out.Imports.emplace_back(TrimChars(NodeText(path, content), "\""));
  }
}

constexpr std::string_view kJsQuotes = "\"'`";

void ExtractJavaScript(TSNode node, std::string_view type, std::string_view content, FileAnalysis& out) {
  if (type == "class_declaration") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kClass, node, content));
  } else if (type == "method_definition") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kMethod, node, content));
  } else if (type == "function_declaration") {
    out.Definitions.push_back(MakeDefinition(DefinitionKind::kFunction, node, content));
  } else if (type == "import_statement") {
    TSNode source = ChildByField(node, "source");
    if (!ts_node_is_null(source)) out.Imports.emplace_back(TrimChars(NodeText(source, content), kJsQuotes));
  } else if (type == "call_expression") {
    TSNode fn = ChildByField(node, "function");
    // The callee's whole text is compared, so `require(...)` counts but `module.require(...)` does
    // not.
    if (ts_node_is_null(fn) || NodeText(fn, content) != "require") return;
    TSNode args = ChildByField(node, "arguments");
    if (ts_node_is_null(args) || ts_node_named_child_count(args) == 0) return;
    TSNode first = ts_node_named_child(args, 0);
    // Only a literal string names a module here; a variable or a template string as the argument
    // is skipped.
    if (NodeType(first) != "string") return;
    out.Imports.emplace_back(TrimChars(NodeText(first, content), kJsQuotes));
  }
}

}  // namespace

base::Result<FileAnalysis> LanguageParser::ParseDefinitions(const base::Context& ctx, std::string_view path,
                                                            std::string_view content) {
  auto language = GetLanguageForFile(path);
  if (!language) return base::Fail(language.error());
  auto tree = parser_.Parse(ctx, *language, content);
  if (!tree) return base::Fail(base::Error::Wrap("parse error", tree.error()));
  if (tree->empty() || ts_node_is_null(tree->Root())) return base::Fail("empty parse tree");

  // Every grammar other than Go's, TSX included, shares the JavaScript extractor.
  const bool go = *language == GoGrammar();
  FileAnalysis out;
  // Children of matched nodes are visited too, which is how methods inside a class and functions
  // nested in other functions get entries of their own.
  for (TreeWalk walk(tree->Root()); walk.Next();) {
    TSNode node = walk.Node();
    std::string_view type = NodeType(node);
    if (go) {
      ExtractGo(node, type, content, out);
    } else {
      ExtractJavaScript(node, type, content, out);
    }
  }
  return out;
}

}  // namespace quorvane::context
