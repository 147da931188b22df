/*
 * Wraps the tree-sitter C API for parsing, querying and walking source text. Both Parse overloads
 * end in ParseWith, which feeds the text through ReadInput and, given a context, polls it through
 * CancelWhenDone. The resulting tree's nodes go to NodeText, a QueryCursor or a TreeWalk. Nodes
 * point into their tree, so the tree must outlive their use.
 */
#include "context/syntax_tree.hpp"

#include <limits>

namespace quorvane::context {

// Offsets are clamped to the source, so a text shorter than the tree expects gives a shorter or
// empty view. With 10 bytes of source, a node at 8 to 14 yields bytes 8 and 9, and one starting at
// 12 yields nothing.
std::string_view NodeText(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start > source.size()) return {};
  if (end > source.size()) end = static_cast<uint32_t>(source.size());
  if (end < start) return {};
  return source.substr(start, end - start);
}

TSNode ChildByField(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

std::string_view NodeType(TSNode node) {
  const char* t = ts_node_type(node);
  return t ? std::string_view(t) : std::string_view();
}

namespace {

struct InputState {
  std::string_view content;
};

// Hands over the whole rest of the text as one chunk: at index 40 of 100 bytes it reports 60. A
// count of zero tells tree-sitter that the input has ended.
const char* ReadInput(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* in = static_cast<const InputState*>(payload);
  if (byte_index >= in->content.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(in->content.size() - byte_index);
  return in->content.data() + byte_index;
}

// Returning true makes tree-sitter abandon the parse, which then yields a null tree.
bool CancelWhenDone(TSParseState* state) {
  const auto* ctx = static_cast<const base::Context*>(state->payload);
  return ctx->Done();
}

}  // namespace

SyntaxParser::SyntaxParser() : parser_(ts_parser_new()) {}

base::Result<SyntaxTree> SyntaxParser::Parse(const base::Context& ctx, const TSLanguage* language,
                                             std::string_view content) {
  return ParseWith(&ctx, language, content);
}

base::Result<SyntaxTree> SyntaxParser::Parse(const TSLanguage* language, std::string_view content) {
  return ParseWith(nullptr, language, content);
}

base::Result<SyntaxTree> SyntaxParser::ParseWith(const base::Context* ctx, const TSLanguage* language,
                                                 std::string_view content) {
  if (!parser_) return base::Fail("parser is closed");
  // Tree-sitter counts bytes in 32 bits, so a longer text would have its offsets truncated.
  if (content.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail("content of " + std::to_string(content.size()) + " bytes is too large to parse");
  }
  if (!ts_parser_set_language(parser_.get(), language)) {
    return base::Fail("incompatible grammar version");
  }
  InputState in{content};
  TSInput input{&in, ReadInput, TSInputEncodingUTF8, nullptr};
  // The payload field is a non-const pointer, hence the cast; CancelWhenDone only reads the
  // context.
  TSParseOptions options{const_cast<base::Context*>(ctx), ctx ? CancelWhenDone : nullptr};
  TSTree* tree = ts_parser_parse_with_options(parser_.get(), nullptr, input, options);
  if (tree == nullptr) {
    // An interrupted parse is resumed by the next call unless the parser is reset, and
    // the next call would then return a tree of this text.
    ts_parser_reset(parser_.get());
    if (ctx) {
      if (auto err = ctx->Err()) return base::Fail(*err);
    }
    return base::Fail("tree-sitter returned no tree");
  }
  return SyntaxTree(tree);
}

base::Result<std::shared_ptr<const SyntaxQuery>> SyntaxQuery::Compile(const TSLanguage* language,
                                                                     std::string_view source) {
  uint32_t error_offset = 0;
  TSQueryError error_type = TSQueryErrorNone;
  TSQuery* q = ts_query_new(language, source.data(), static_cast<uint32_t>(source.size()), &error_offset,
                            &error_type);
  if (q == nullptr) {
    const char* kind = "unknown";
    switch (error_type) {
      case TSQueryErrorSyntax: kind = "syntax"; break;
      case TSQueryErrorNodeType: kind = "node type"; break;
      case TSQueryErrorField: kind = "field"; break;
      case TSQueryErrorCapture: kind = "capture"; break;
      case TSQueryErrorStructure: kind = "structure"; break;
      case TSQueryErrorLanguage: kind = "language"; break;
      case TSQueryErrorNone: break;
    }
    return base::Fail(base::Errorf("invalid query: {} error at offset {}", kind, error_offset));
  }
  return std::make_shared<const SyntaxQuery>(q);
}

// The view points into the query's own storage and is valid only while the query lives.
std::string_view SyntaxQuery::CaptureName(uint32_t index) const {
  uint32_t len = 0;
  const char* name = ts_query_capture_name_for_id(query_.get(), index, &len);
  return name ? std::string_view(name, len) : std::string_view();
}

// The cursor keeps referring to the query and the node's tree, so both must outlive it.
QueryCursor::QueryCursor(const SyntaxQuery& query, TSNode node) : cursor_(ts_query_cursor_new()) {
  ts_query_cursor_exec(cursor_.get(), query.get(), node);
}

bool QueryCursor::NextMatch(TSQueryMatch& match) { return ts_query_cursor_next_match(cursor_.get(), &match); }

TreeWalk::TreeWalk(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}

TreeWalk::~TreeWalk() { ts_tree_cursor_delete(&cursor_); }

// For a root A with children B and D, where B holds C, successive calls visit A, B, C, D; from C
// the loop climbs to B and moves on to D.
bool TreeWalk::Next() {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    return true;
  }
  // The request is cleared as it is read, so it affects a single step.
  bool skip = skip_children_;
  skip_children_ = false;
  if (!skip && ts_tree_cursor_goto_first_child(&cursor_)) return true;
  for (;;) {
    if (ts_tree_cursor_goto_next_sibling(&cursor_)) return true;
    // The cursor cannot climb above the node it was created on, so failure here means the whole
    // subtree has been visited.
    if (!ts_tree_cursor_goto_parent(&cursor_)) {
      done_ = true;
      return false;
    }
  }
}

}  // namespace quorvane::context
