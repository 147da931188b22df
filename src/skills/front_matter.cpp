/*
 * Turns front matter into a tree of null, scalar, list and map values by two separate routes. The
 * plain route checks the bytes, cuts the text into lines and lets Reader build the map; it knows a
 * small part of YAML and answers nullopt for whatever lies outside it, rather than guess. The
 * general route hands the text to yaml-cpp and converts the nodes. In both, text without content
 * gives a null value, which is not the same as nullopt.
 */
#include "skills/front_matter.hpp"

#include <yaml-cpp/yaml.h>

#include "base/text.hpp"

namespace quorvane::skills {

namespace {

using Value = FrontMatterValue;
using Kind = FrontMatterValue::Kind;

// One line that holds something: its indentation and the rest, without trailing spaces.
struct Line {
  // Counts spaces alone, since PlainBytes has refused tabs by then. `body` points into the
  // caller's text, which must outlive the lines.
  size_t indent = 0;
  std::string_view body;
};

// Scalars stay text: `true` and `12` are kept as written, with no conversion to a type.
Value Scalar(std::string_view s) {
  Value v;
  v.kind = Kind::kScalar;
  v.scalar = std::string(s);
  return v;
}

// Asked for unquoted text only, so ~ is null while '~' in quotes stays a scalar. Other spellings,
// such as nULL, are text.
bool NullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Characters that cannot open a plain scalar.
bool Indicator(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }

// Printable text and line feeds only (a carriage return only before a line feed), in
// well-formed UTF-8 without C1 controls, line or paragraph separators or byte-order marks.
bool PlainBytes(std::string_view t) {
  // Comes first because the checks below rely on it: in valid UTF-8 a 0xC2 byte has a byte after
  // it, so reading t[i + 1] stays in range.
  if (!base::ValidUTF8(t)) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '\n') continue;
    if (c == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') continue;
      return false;
    }
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xC2 && static_cast<unsigned char>(t[i + 1]) < 0xA0) return false;
    if (c == 0xE2 && (t.substr(i, 3) == "\xE2\x80\xA8" || t.substr(i, 3) == "\xE2\x80\xA9")) return false;
    if (c == 0xEF && (t.substr(i, 3) == "\xEF\xBB\xBF" || t.substr(i, 3) == "\xEF\xBF\xBE" ||
                      t.substr(i, 3) == "\xEF\xBF\xBF")) {
      return false;
    }
  }
  return true;
}

// A quoted scalar on one line starting at s[pos] (a quote); pos moves past its end.
std::optional<std::string> Quoted(std::string_view s, size_t& pos) {
  const char q = s[pos];
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') return std::nullopt;  // escapes: the general reader's
    if (s[i] != q) {
      out.push_back(s[i]);
      continue;
    }
    // A doubled single quote stands for one: 'it''s' gives it's. Double quotes have no such rule
    // and end at the next one.
    if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
      out.push_back('\'');
      ++i;
      continue;
    }
    pos = i + 1;
    return out;
  }
  return std::nullopt;  // runs on past the line
}

// `[a, 'b', ~]` and nothing after it.
std::optional<Value> FlowList(std::string_view s) {
  Value list;
  list.kind = Kind::kList;
  // Starts behind the '[' that InlineValue has already seen.
  size_t pos = 1;
  auto skip = [&] {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  };
  skip();
  if (pos < s.size() && s[pos] == ']') {
    ++pos;
  } else {
    while (true) {
      skip();
      if (pos >= s.size()) return std::nullopt;
      if (s[pos] == '\'' || s[pos] == '"') {
        auto q = Quoted(s, pos);
        if (!q) return std::nullopt;
        list.items.push_back(Scalar(*q));
      } else {
        size_t end = s.find_first_of(",]", pos);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view token = TrimSpaces(s.substr(pos, end - pos));
        // An empty token also refuses a trailing comma: in `[a,]` the second round finds nothing
        // before the bracket.
        if (token.empty() || Indicator(token.front()) || token.find_first_of("[]{}#:?") != std::string_view::npos) {
          return std::nullopt;
        }
        list.items.push_back(NullWord(token) ? Value{} : Scalar(token));
        pos = end;
      }
      skip();
      if (pos >= s.size()) return std::nullopt;
      if (s[pos] == ']') {
        ++pos;
        break;
      }
      if (s[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  if (pos != s.size()) return std::nullopt;
  return list;
}

// The value written after `key: ` or `- ` (trimmed, not empty).
std::optional<Value> InlineValue(std::string_view s, bool in_list) {
  if (s.front() == '[') {
    // Lists hold scalars and nulls only, the same limit FromNode keeps.
    if (in_list) return std::nullopt;
    return FlowList(s);
  }
  if (s.front() == '\'' || s.front() == '"') {
    size_t pos = 0;
    auto q = Quoted(s, pos);
    if (!q || pos != s.size()) return std::nullopt;
    return Scalar(*q);
  }
  // A colon before a space or at the end, or a # after a space, means a map or a comment in YAML,
  // so such text is refused. `10:30` passes as a scalar.
  if (Indicator(s.front()) || s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos) {
    return std::nullopt;
  }
  return NullWord(s) ? Value{} : Scalar(s);
}

// The hyphen needs a space or the line's end after it, so `-5` is no item.
bool IsItem(std::string_view body) { return body == "-" || body.starts_with("- "); }

// `key:` and what follows it on the line (empty, or starting with a space).
std::optional<std::pair<std::string_view, std::string_view>> KeyOf(std::string_view body) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (body.empty() || !letter(body.front())) return std::nullopt;
  size_t i = 1;
  while (i < body.size() && (letter(body[i]) || (body[i] >= '0' && body[i] <= '9') || body[i] == '-')) ++i;
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  std::string_view key = body.substr(0, i);
  std::string_view rest = body.substr(i + 1);
  // `a:b` is plain text in YAML, not a key with a value.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  if (key == "null" || key == "Null" || key == "NULL") return std::nullopt;
  return std::pair{key, TrimSpaces(rest)};
}

// The methods share the cursor i_ and, on success, leave it on the first line they did not use. A
// failure anywhere discards the whole result, so half-filled values never get out.
class Reader {
 public:
  explicit Reader(std::vector<Line> lines) : lines_(std::move(lines)) {}

  std::optional<Value> Document() {
    Value root;
    root.kind = Kind::kMap;
    while (i_ < lines_.size()) {
      // Also catches leftovers: a value that continues on an indented line is not taken by Entry,
      // and the indentation refuses it here.
      if (lines_[i_].indent != 0 || !Entry(root, 0)) return std::nullopt;
    }
    if (root.entries.empty()) return Value{};
    return root;
  }

 private:
  // One `key: ...` at indentation `indent` with its value; nested maps only below the top.
  bool Entry(Value& map, size_t indent) {
    auto kv = KeyOf(lines_[i_].body);
    if (!kv) return false;
    // A repeated key is refused, so neither value silently wins.
    for (const auto& e : map.entries) {
      if (e.first == kv->first) return false;
    }
    // Moves on before the value is settled, because the branches below look at the line after the
    // key.
    ++i_;
    Value v;
    if (!kv->second.empty()) {
      auto inl = InlineValue(kv->second, false);
      if (!inl) return false;
      v = std::move(*inl);
    } else if (i_ < lines_.size() && IsItem(lines_[i_].body) && lines_[i_].indent >= indent) {
      // Items may stand at the key's own indentation, as YAML allows, so this case is tried before
      // the nested map.
      if (!Items(v, lines_[i_].indent)) return false;
    } else if (i_ < lines_.size() && lines_[i_].indent > indent) {
      // A map inside a nested map is refused. When no branch applies, as for `a:` followed by `b:
      // 1`, the value stays null.
      if (indent != 0 || !Nested(v, lines_[i_].indent)) return false;
    }
    map.entries.emplace_back(std::string(kv->first), std::move(v));
    return true;
  }

  bool Items(Value& list, size_t indent) {
    list.kind = Kind::kList;
    // Stops at the first line with another indentation or without a hyphen and leaves it to the
    // callers.
    while (i_ < lines_.size() && lines_[i_].indent == indent && IsItem(lines_[i_].body)) {
      std::string_view text = TrimSpaces(lines_[i_].body.substr(1));
      if (text.empty()) {
        list.items.emplace_back();
      } else {
        auto v = InlineValue(text, true);
        if (!v) return false;
        list.items.push_back(std::move(*v));
      }
      ++i_;
    }
    return true;
  }

  bool Nested(Value& map, size_t indent) {
    map.kind = Kind::kMap;
    while (i_ < lines_.size() && lines_[i_].indent == indent) {
      if (!Entry(map, indent)) return false;
    }
    return true;
  }

  std::vector<Line> lines_;
  size_t i_ = 0;
};

// Unlike Reader, follows maps to any depth; lists still have to be flat, and keys have to be
// scalars.
std::optional<Value> FromNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar:
      return Scalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Value list;
      list.kind = Kind::kList;
      for (const auto& item : n) {
        if (item.IsNull()) {
          list.items.emplace_back();
        } else if (item.IsScalar()) {
          list.items.push_back(Scalar(item.Scalar()));
        } else {
          return std::nullopt;
        }
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Value map;
      map.kind = Kind::kMap;
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return std::nullopt;
        auto v = FromNode(kv.second);
        if (!v) return std::nullopt;
        map.entries.emplace_back(kv.first.Scalar(), std::move(*v));
      }
      return map;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<FrontMatterValue> ReadPlainFrontMatter(std::string_view text) {
  if (!PlainBytes(text)) return std::nullopt;
  std::vector<Line> lines;
  size_t start = 0;
  // The bound includes text.size(), so an empty last line gets a pass too; `start` then moves past
  // the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // PlainBytes let a carriage return through only before a line feed, so at most one is left to
    // remove.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;  // blank
    std::string_view body = TrimSpaces(line.substr(indent));
    if (body.front() == '#') continue;  // a comment
    lines.push_back({indent, body});
  }
  return Reader(std::move(lines)).Document();
}

std::optional<FrontMatterValue> ReadGeneralFrontMatter(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!root.IsDefined() || root.IsNull()) return Value{};
  // A list or a lone scalar at the top is refused, as the plain route does.
  if (!root.IsMap()) return std::nullopt;
  return FromNode(root);
}

}  // namespace quorvane::skills
