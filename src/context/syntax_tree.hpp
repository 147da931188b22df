// A thin owning layer over the tree-sitter C API: parsers, trees, compiled queries and
// query cursors released on every path out, parsing with cancellation by a Context, and
// the grammars compiled into the program.
//
//   SyntaxParser parser;
//   auto tree = parser.Parse(ctx, GoGrammar(), content);   // Result<SyntaxTree>
//   for (TreeWalk walk(tree->Root()); walk.Next();) { TSNode n = walk.Node(); ... }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "base/context.hpp"
#include "base/error.hpp"

extern "C" {
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace quorvane::context {

inline const TSLanguage* GoGrammar() { return tree_sitter_go(); }
inline const TSLanguage* JavaScriptGrammar() { return tree_sitter_javascript(); }
// TypeScript without JSX: .ts files.
inline const TSLanguage* TypeScriptGrammar() { return tree_sitter_typescript(); }
// TypeScript with JSX: .tsx and .jsx files (JSX would be a syntax error to the plain
// TypeScript grammar and hide what follows it).
inline const TSLanguage* TsxGrammar() { return tree_sitter_tsx(); }

// The source text a node spans. `source` must be the text the tree was parsed from.
std::string_view NodeText(TSNode node, std::string_view source);
// The node's child by field name (a null node when absent; test with ts_node_is_null).
TSNode ChildByField(TSNode node, std::string_view field);
std::string_view NodeType(TSNode node);

class SyntaxTree {
 public:
  SyntaxTree() = default;
  explicit SyntaxTree(TSTree* tree) : tree_(tree) {}
  TSNode Root() const { return ts_tree_root_node(tree_.get()); }
  bool empty() const { return tree_ == nullptr; }

 private:
  struct Deleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  std::unique_ptr<TSTree, Deleter> tree_;
};

// One tree-sitter parser. Not for use by two threads at once.
class SyntaxParser {
 public:
  SyntaxParser();
  SyntaxParser(SyntaxParser&&) noexcept = default;
  SyntaxParser& operator=(SyntaxParser&&) noexcept = default;

  // Parses `content` from scratch with `language`. Fails when the context ends during
  // the parse (with the context's error) or when tree-sitter gives no tree. After a
  // failure the parser is reset, so the next call never resumes the abandoned parse.
  [[nodiscard]] base::Result<SyntaxTree> Parse(const base::Context& ctx, const TSLanguage* language,
                                               std::string_view content);
  // The same without cancellation.
  [[nodiscard]] base::Result<SyntaxTree> Parse(const TSLanguage* language, std::string_view content);
  // Releases the parser; Parse fails afterwards.
  void Close() { parser_.reset(); }

 private:
  [[nodiscard]] base::Result<SyntaxTree> ParseWith(const base::Context* ctx, const TSLanguage* language,
                                                   std::string_view content);
  struct Deleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::unique_ptr<TSParser, Deleter> parser_;
};

// A compiled query. Read-only once made, so one instance may serve many threads, each
// with its own QueryCursor.
class SyntaxQuery {
 public:
  // Fails with the offending offset and the kind of fault.
  [[nodiscard]] static base::Result<std::shared_ptr<const SyntaxQuery>> Compile(const TSLanguage* language,
                                                                               std::string_view source);
  const TSQuery* get() const { return query_.get(); }
  std::string_view CaptureName(uint32_t index) const;

  explicit SyntaxQuery(TSQuery* q) : query_(q) {}

 private:
  struct Deleter {
    void operator()(TSQuery* q) const { ts_query_delete(q); }
  };
  std::unique_ptr<TSQuery, Deleter> query_;
};

// Runs one query over one node; matches are read one by one in the cursor's order.
class QueryCursor {
 public:
  QueryCursor(const SyntaxQuery& query, TSNode node);
  // The next match, or false when there are no more.
  bool NextMatch(TSQueryMatch& match);

 private:
  struct Deleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
  };
  std::unique_ptr<TSQueryCursor, Deleter> cursor_;
};

// Depth-first, pre-order walk over every node (named and anonymous) below and including
// a root, without recursion: trees nested a hundred thousand deep are walked safely.
class TreeWalk {
 public:
  explicit TreeWalk(TSNode root);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  // Moves to the next node (the root on the first call); false when the walk is over.
  bool Next();
  // Skips the children of the current node on the next step.
  void SkipChildren() { skip_children_ = true; }
  TSNode Node() const { return ts_tree_cursor_current_node(&cursor_); }

 private:
  TSTreeCursor cursor_;
  bool started_ = false;
  bool done_ = false;
  bool skip_children_ = false;
};

}  // namespace quorvane::context
