#include "context/parser/go_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "context/syntax_tree.hpp"

namespace quorvane::context::parser {

std::string_view GoDefinitionKindName(GoDefinitionKind kind) {
  switch (kind) {
    case GoDefinitionKind::kFunction: return "function";
    case GoDefinitionKind::kMethod: return "method";
    case GoDefinitionKind::kStruct: return "struct";
    case GoDefinitionKind::kInterface: return "interface";
    case GoDefinitionKind::kType: return "type";
  }
  return "type";
}

base::Json ToJson(const Definition& d) {
  base::Json j = base::Json::object();
  j["name"] = d.Name;
  j["type"] = std::string(GoDefinitionKindName(d.Type));
  base::json::PutNonEmpty(j, "signature", d.Signature);
  j["line_start"] = d.LineStart;
  j["line_end"] = d.LineEnd;
  return j;
}

namespace {

// Line numbers of byte offsets, adjusted by line directives the way the Go scanner
// applies them: a directive sets the line of the position right after it, and later
// lines count on from there.
class LineTable {
 public:
  explicit LineTable(std::string_view content) : size_(content.size()) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\n' && i + 1 < content.size()) line_starts_.push_back(i + 1);
    }
  }

  // 1-based physical line of an offset.
  int RawLine(size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<int>(it - line_starts_.begin());
  }
  int RawColumn(size_t offset) const {
    return static_cast<int>(offset - line_starts_[static_cast<size_t>(RawLine(offset) - 1)]) + 1;
  }

  int Line(size_t offset) const {
    int raw = RawLine(offset);
    auto it = std::upper_bound(infos_.begin(), infos_.end(), offset,
                               [](size_t off, const Info& info) { return off < info.offset; });
    if (it == infos_.begin()) return raw;
    const Info& info = *(it - 1);
    return info.line + (raw - RawLine(info.offset));
  }

  // Directives apply only in increasing order of position and inside the file.
  void Add(size_t offset, int line) {
    if ((infos_.empty() || infos_.back().offset < offset) && offset < size_) infos_.push_back({offset, line});
  }

 private:
  struct Info {
    size_t offset;
    int line;
  };
  size_t size_;
  std::vector<size_t> line_starts_;
  std::vector<Info> infos_;
};

// The position after the last ':' of `text` and the number after it; `ok` is false
// when that text is not a plain decimal number.
struct TrailingDigits {
  size_t index = 0;  // 0: no ':' at all
  uint64_t value = 0;
  bool ok = false;
};

TrailingDigits FindTrailingDigits(std::string_view text) {
  TrailingDigits r;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return r;
  r.index = colon + 1;
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return r;
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.value);
  r.ok = ec == std::errc() && ptr == digits.data() + digits.size();
  return r;
}

struct ParseFailure {
  size_t offset;
  std::string what;
};

// Applies one "//line" or "/*line" comment. `lit` is the comment text, `next` the
// offset right after it. A malformed number is an error, as for the Go scanner.
std::optional<ParseFailure> ApplyLineDirective(std::string_view lit, size_t lit_offset, size_t next,
                                               LineTable& table) {
  if (lit.size() >= 2 && lit[1] == '*') lit.remove_suffix(2);  // "*/"
  std::string_view text = lit.substr(7);
  size_t offs = lit_offset + 7;
  constexpr uint64_t kMaxLineCol = (uint64_t{1} << 30) - 1;
  TrailingDigits t = FindTrailingDigits(text);
  if (t.index == 0) return std::nullopt;  // not a directive
  if (!t.ok) return ParseFailure{offs + t.index, "invalid line number: " + std::string(text.substr(t.index))};
  uint64_t line = t.value;
  size_t line_index = t.index;
  TrailingDigits t2 = FindTrailingDigits(text.substr(0, t.index - 1));
  if (t2.ok) {
    // filename:line:col
    line = t2.value;
    line_index = t2.index;
    uint64_t col = t.value;
    if (col == 0 || col > kMaxLineCol) {
      return ParseFailure{offs + t.index, "invalid column number: " + std::string(text.substr(t.index))};
    }
  }
  if (line == 0 || line > kMaxLineCol) {
    return ParseFailure{offs + line_index, "invalid line number: " + std::string(text.substr(line_index))};
  }
  table.Add(next, static_cast<int>(line));
  return std::nullopt;
}

std::optional<ParseFailure> ApplyComment(TSNode comment, std::string_view content, LineTable& table) {
  size_t start = ts_node_start_byte(comment);
  size_t end = ts_node_end_byte(comment);
  std::string_view lit = NodeText(comment, content);
  if (lit.size() < 2) return std::nullopt;
  size_t next;
  if (lit[1] == '/') {
    // A "//" directive counts only at the very start of a line, and sets the line
    // that follows it.
    if (ts_node_start_point(comment).column != 0) return std::nullopt;
    while (!lit.empty() && (lit.back() == '\r' || lit.back() == '\n')) lit.remove_suffix(1);
    size_t nl = content.find('\n', start + lit.size());
    next = nl == std::string_view::npos ? content.size() : nl + 1;
  } else {
    if (lit.size() < 4 || lit.substr(lit.size() - 2) != "*/") return std::nullopt;
    next = end;
  }
  if (lit.size() < 7 || lit.substr(2, 5) != "line ") return std::nullopt;
  return ApplyLineDirective(lit, start, next, table);
}

std::string DescribeErrorNode(TSNode node) {
  if (ts_node_is_missing(node)) return fmt::format("missing '{}'", NodeType(node));
  return "syntax error";
}

// The first ERROR or MISSING node in source order.
std::optional<TSNode> FirstErrorNode(TSNode root) {
  for (TreeWalk walk(root); walk.Next();) {
    TSNode n = walk.Node();
    if (ts_node_is_missing(n) || ts_node_is_error(n)) return n;
    if (!ts_node_has_error(n)) walk.SkipChildren();
  }
  return std::nullopt;
}

// A Go file is a package clause, then imports, then declarations; the grammar is more
// lenient (statements and clauses anywhere at the top level), the Go parser is not.
std::optional<ParseFailure> CheckFileStructure(TSNode root) {
  enum class Stage { kPackage, kImports, kDecls } stage = Stage::kPackage;
  uint32_t count = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(root, i);
    std::string_view type = NodeType(child);
    if (type == "comment") continue;
    size_t at = ts_node_start_byte(child);
    if (stage == Stage::kPackage) {
      if (type != "package_clause") return ParseFailure{at, fmt::format("expected 'package', found {}", type)};
      stage = Stage::kImports;
      continue;
    }
    if (type == "import_declaration") {
      if (stage != Stage::kImports) return ParseFailure{at, "imports must appear before other declarations"};
      continue;
    }
    if (type == "function_declaration" || type == "method_declaration" || type == "type_declaration" ||
        type == "const_declaration" || type == "var_declaration") {
      stage = Stage::kDecls;
      continue;
    }
    return ParseFailure{at, "expected declaration"};
  }
  if (stage == Stage::kPackage) return ParseFailure{ts_node_end_byte(root), "expected 'package', found 'EOF'"};
  return std::nullopt;
}

GoDefinitionKind KindOfTypeExpression(TSNode type) {
  std::string_view t = NodeType(type);
  if (t == "struct_type") return GoDefinitionKind::kStruct;
  if (t == "interface_type") return GoDefinitionKind::kInterface;
  return GoDefinitionKind::kType;
}

}  // namespace

base::Result<std::vector<Definition>> ParseGo(std::string_view content) {
  SyntaxParser syntax;
  auto tree = syntax.Parse(GoGrammar(), content);
  if (!tree) return base::Fail(base::Error::Wrap("parse error", tree.error()));
  TSNode root = tree->Root();
  LineTable table(content);

  auto fail = [&](const ParseFailure& f) {
    return base::Fail(base::Error::Wrap(
        "parse error", base::Errorf("{}:{}: {}", table.RawLine(f.offset), table.RawColumn(f.offset), f.what)));
  };
  if (ts_node_has_error(root)) {
    if (auto bad = FirstErrorNode(root)) return fail({ts_node_start_byte(*bad), DescribeErrorNode(*bad)});
  }
  if (auto bad = CheckFileStructure(root)) return fail(*bad);

  // Line directives first: they adjust every position, including those before the next
  // directive's own declarations are reached by the walk below.
  for (TreeWalk walk(root); walk.Next();) {
    TSNode n = walk.Node();
    if (NodeType(n) != "comment") continue;
    if (auto bad = ApplyComment(n, content, table)) return fail(*bad);
  }

  std::vector<Definition> out;
  for (TreeWalk walk(root); walk.Next();) {
    TSNode n = walk.Node();
    std::string_view type = NodeType(n);
    if (type == "type_declaration") {
      uint32_t count = ts_node_named_child_count(n);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode spec = ts_node_named_child(n, i);
        std::string_view st = NodeType(spec);
        if (st != "type_spec" && st != "type_alias") continue;
        TSNode name = ChildByField(spec, "name");
        TSNode expr = ChildByField(spec, "type");
        if (ts_node_is_null(name) || ts_node_is_null(expr)) continue;
        Definition d;
        d.Name = std::string(NodeText(name, content));
        d.Type = KindOfTypeExpression(expr);
        d.LineStart = table.Line(ts_node_start_byte(name));
        d.LineEnd = table.Line(ts_node_end_byte(expr));
        out.push_back(std::move(d));
      }
    } else if (type == "function_declaration" || type == "method_declaration") {
      Definition d;
      TSNode name = ChildByField(n, "name");
      if (!ts_node_is_null(name)) d.Name = std::string(NodeText(name, content));
      d.Type = type == "method_declaration" ? GoDefinitionKind::kMethod : GoDefinitionKind::kFunction;
      d.LineStart = table.Line(ts_node_start_byte(n));
      d.LineEnd = table.Line(ts_node_end_byte(n));
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace quorvane::context::parser
