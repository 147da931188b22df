/*
 * Re-indents JSON text in one forward pass, copying each token to the output as soon as it is
 * checked, so no value tree is built. IndentPlain makes one PlainWriter per call, and its Run
 * starts the mutual recursion of Value and Container, which share the read position and the
 * output. The first token outside the plain subset returns false up the whole chain, and the
 * partial output is dropped with the writer.
 */
#include "base/json_plain.hpp"

#include <algorithm>

#include "base/json_scan.hpp"

namespace quorvane::base::json {
namespace {

// Bounds the recursion of Value and Container, and with it the stack used: a 65th nested container
// is refused.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxDigits = 18;  // every such integer fits int64 and prints as typed

class PlainWriter {
 public:
  PlainWriter(std::string_view text, int indent, PlainMembers* members)
      : t_(text), indent_(indent), members_(members) {}

  // Good for one call per writer, since it moves the output out and leaves the read position
  // advanced.
  std::optional<std::string> Run() {
    if (!Value(0)) return std::nullopt;
    SkipWs();
    if (p_ != t_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  // The value at the read position; `level` is the nesting of the container it is in.
  bool Value(int level) {
    SkipWs();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '{' || c == '[') return Container(c == '{', level + 1);
    if (c == '"') {
      auto s = String();
      if (s) out_ += *s;
      return s.has_value();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Integer();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(p_).starts_with(word)) {
        out_ += word;
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

  // `level`: the nesting of the members.
  bool Container(bool object, int level) {
    if (level > kMaxDepth) return false;
    const char close = object ? '}' : ']';
    ++p_;
    SkipWs();
    if (Eat(close)) {
      out_ += object ? "{}" : "[]";
      return true;
    }
    out_ += object ? '{' : '[';
    std::vector<std::string_view> keys;
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      NewLine(level);
      if (object) {
        SkipWs();
        if (p_ >= t_.size() || t_[p_] != '"') return false;
        auto key = String();
        // The keys are compared with their quotes on. Escapes are refused, so equal bytes are the
        // only way two keys can be equal.
        if (!key || std::find(keys.begin(), keys.end(), *key) != keys.end()) return false;
        keys.push_back(*key);
        out_ += *key;
        SkipWs();
        if (!Eat(':')) return false;
        out_ += indent_ >= 0 ? ": " : ":";
      }
      SkipWs();
      const size_t value_start = p_;
      if (!Value(level)) return false;
      // Level 1 with `object` set is the root object alone; members of nested objects are not
      // reported.
      if (object && level == 1 && members_ != nullptr) {
        members_->emplace_back(keys.back().substr(1, keys.back().size() - 2), t_.substr(value_start, p_ - value_start));
      }
      SkipWs();
      // After a comma another item must follow: in "[1,]" Value meets the bracket and fails.
      if (Eat(',')) continue;
      if (Eat(close)) break;
      return false;
    }
    NewLine(level - 1);
    out_ += close;
    return true;
  }

  // A string with its quotes, when it holds only ASCII and no escape.
  std::optional<std::string_view> String() {
    const size_t start = p_;
    const PlainRun run = ScanPlainRun(t_.substr(start + 1));
    const size_t end = start + 1 + run.length;
    // The run also stops at a backslash, a control byte or the end of the text; only a closing
    // quote is accepted.
    if (!run.ascii || end >= t_.size() || t_[end] != '"') return std::nullopt;
    p_ = end + 1;
    return t_.substr(start, p_ - start);
  }

  bool Integer() {
    const size_t start = p_;
    if (t_[p_] == '-') ++p_;
    const size_t digits = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    const size_t n = p_ - digits;
    if (n == 0 || n > kMaxDigits) return false;
    if (t_[digits] == '0' && (n > 1 || digits != start)) return false;  // "01" is no JSON; "-0" reads as 0
    // Other trailing bytes, as in "12x", are refused by the caller, which finds no comma, closing
    // bracket or end there.
    if (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return false;
    out_ += t_.substr(start, p_ - start);
    return true;
  }

  void NewLine(int level) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
  }

  void SkipWs() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  bool Eat(char c) {
    if (p_ >= t_.size() || t_[p_] != c) return false;
    ++p_;
    return true;
  }

  std::string_view t_;
  int indent_;
  PlainMembers* members_;
  size_t p_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> IndentPlain(std::string_view text, int indent, PlainMembers* members) {
  if (members != nullptr) members->clear();
  auto out = PlainWriter(text, indent, members).Run();
  // A failure can come after members were added: {"a":1,"b":1.5} records "a" before 1.5 is
  // refused.
  if (!out && members != nullptr) members->clear();
  return out;
}

}  // namespace quorvane::base::json
