#include "base/json.hpp"
#include "base/json_scan.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::base::json {
namespace {

constexpr std::uint8_t kRawSubtype = 0x52;

void WriteString(std::string& out, std::string_view s) {
  std::string clean;
  if (!ValidUTF8(s)) {
    clean = SanitizeUTF8(s);
    s = clean;
  }
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of characters that need no escape in one piece.
    size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    auto c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.push_back('"');
}

// Shortest round-trip text of a double, in plain notation for 1e-6 <= |x| < 1e21.
std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string s = fmt::format("{}", v);
  double a = std::fabs(v);
  auto epos = s.find('e');
  if (a < 1e-6 || a >= 1e21) {
    if (epos == std::string::npos) return s;
    // Exponent with at least two digits ("1e-07", "1e+21").
    std::string mant = s.substr(0, epos);
    std::string ex = s.substr(epos + 1);
    char sign = '+';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      sign = ex[0];
      ex = ex.substr(1);
    }
    while (ex.size() < 2) ex = "0" + ex;
    return mant + "e" + sign + ex;
  }
  if (epos == std::string::npos) {
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  // Expand "d.ddde±x" into plain notation.
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  int point = 0;  // digits before the decimal point in mant
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

void Indent(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

// Everything but a non-empty array or object.
void WriteScalar(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FormatDouble(j.get<double>());
      return;
    case Json::value_t::string:
      WriteString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      const auto& b = j.get_binary();
      if (b.empty()) {
        out += "null";
      } else {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return;
    }
    case Json::value_t::array:
      out += "[]";
      return;
    case Json::value_t::object:
      out += "{}";
      return;
  }
}

// Walks the value with a stack of its own, so nesting as deep as the reader accepts
// fits in any thread's stack.
void Write(std::string& out, const Json& root, int indent) {
  struct Open {
    const Json* j;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  auto start = [&](const Json& j) {
    if (!j.is_structured() || j.empty()) return WriteScalar(out, j);
    out.push_back(j.is_array() ? '[' : '{');
    open.push_back({&j, j.cbegin()});
  };
  start(root);
  while (!open.empty()) {
    const int level = static_cast<int>(open.size());  // of the members
    Open& top = open.back();
    if (top.next == top.j->cend()) {
      if (indent >= 0) Indent(out, indent, level - 1);
      out.push_back(top.j->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.next != top.j->cbegin()) out.push_back(',');
    if (indent >= 0) Indent(out, indent, level);
    const auto it = top.next++;
    if (top.j->is_object()) {
      WriteString(out, it.key());
      out.push_back(':');
      if (indent >= 0) out.push_back(' ');
    }
    start(*it);  // may grow `open`: `top` is not used after this
  }
}

// A small scanner that finds the extent of JSON values and reports errors in the
// wording callers know ("unexpected end of JSON input", "invalid character ...").
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void SkipWs() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool AtEnd() const { return p_ >= t_.size(); }
  size_t pos() const { return p_; }
  char Peek() const { return t_[p_]; }
  void Advance(size_t n = 1) { p_ += n; }

  Status Expect(char c, const char* context) {
    SkipWs();
    if (AtEnd()) return Eof();
    if (t_[p_] != c) return Bad(context);
    ++p_;
    return {};
  }

  Status Eof() { return Fail("unexpected end of JSON input"); }
  Status Bad(const char* context) {
    char c = t_[p_];
    std::string shown = c == '\'' ? "'\\''" : c == '"' ? "'\"'" : fmt::format("'{}'", c);
    if (static_cast<unsigned char>(c) < 0x20) shown = fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    return Fail(fmt::format("invalid character {} {}", shown, context));
  }

  Status SkipString() {
    if (AtEnd()) return Eof();
    if (t_[p_] != '"') return Bad("looking for beginning of object key string");
    ++p_;
    while (p_ < t_.size()) {
      p_ += PlainStringBytes(t_.substr(p_));
      if (p_ >= t_.size()) break;
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        p_ += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Bad("in string literal");
      ++p_;
    }
    return Eof();
  }

  // Iterative, with the open containers on a stack of its own: deep input must not
  // run out of the thread's stack.
  Status SkipValue() {
    std::vector<char> open;  // '{' or '[' of every container entered
    for (;;) {
      if (open.size() > 10000) return Fail("exceeded max depth");
      SkipWs();
      if (AtEnd()) return Eof();
      char c = t_[p_];
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        ++p_;
        SkipWs();
        if (AtEnd()) return Eof();
        if (t_[p_] != close) {
          if (c == '{') {
            if (auto s = SkipKey(); !s) return s;
          }
          open.push_back(c);
          continue;
        }
        ++p_;
      } else if (auto s = SkipScalar(c); !s) {
        return s;
      }
      // A value ended: close what ends with it, up to the next element.
      for (;;) {
        if (open.empty()) return {};
        SkipWs();
        if (AtEnd()) return Eof();
        const bool object = open.back() == '{';
        if (t_[p_] == ',') {
          ++p_;
          if (object) {
            if (auto s = SkipKey(); !s) return s;
          }
          break;
        }
        if (t_[p_] == (object ? '}' : ']')) {
          ++p_;
          open.pop_back();
          continue;
        }
        return Bad(object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  // An object's key and its colon.
  Status SkipKey() {
    SkipWs();
    if (AtEnd()) return Eof();
    if (t_[p_] != '"') return Bad("looking for beginning of object key string");
    if (auto s = SkipString(); !s) return s;
    return Expect(':', "after object key");
  }

  Status SkipScalar(char c) {
    if (c == '"') return SkipString();
    if (c == '-' || (c >= '0' && c <= '9')) {
      ++p_;
      while (p_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[p_])) || t_[p_] == '.' || t_[p_] == 'e' ||
                                t_[p_] == 'E' || t_[p_] == '+' || t_[p_] == '-'))
        ++p_;
      return {};
    }
    for (const char* lit : {"true", "false", "null"}) {
      size_t n = std::strlen(lit);
      if (t_.substr(p_, n) == lit) {
        p_ += n;
        return {};
      }
      if (c == lit[0]) {
        // A cut-off literal at the end, or a wrong letter inside it.
        for (size_t k = 1; k < n; ++k) {
          if (p_ + k >= t_.size()) return Eof();
          if (t_[p_ + k] != lit[k]) {
            p_ += k;
            return Bad(fmt::format("in literal {} (expecting '{}')", lit, lit[k]).c_str());
          }
        }
      }
    }
    return Bad("looking for beginning of value");
  }

  std::string_view t_;
  size_t p_ = 0;
};

// The value of four hex digits at `at`, or -1.
int Hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = t[k];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every \u escape of a surrogate that has no partner (a high one not
// followed by a low one, or a low one alone) written as \ufffd; nullopt when there is
// none. Writers leave such halves when they cut a text inside a character.
std::optional<std::string> WithoutLoneSurrogates(std::string_view t) {
  // Most texts hold no surrogate escape at all: one quick look for "\uD8".."\uDF".
  bool maybe = false;
  for (size_t i = t.find('\\'); i != std::string_view::npos && !maybe; i = t.find('\\', i + 1)) {
    maybe = i + 3 < t.size() && t[i + 1] == 'u' && (t[i + 2] | 0x20) == 'd' &&
            std::strchr("89abcdefABCDEF", t[i + 3]) != nullptr && t[i + 3] != '\0';
  }
  if (!maybe) return std::nullopt;
  std::string out;
  size_t copied = 0;  // bytes of `t` already in `out`
  auto replace = [&](size_t at) {
    out.append(t.substr(copied, at - copied));
    out += "\\ufffd";
    copied = at + 6;
  };
  size_t i = 0;
  while (i < t.size()) {
    i = t.find('"', i);  // outside strings only a quote matters
    if (i == std::string_view::npos) break;
    ++i;
    while (i < t.size()) {
      i = t.find_first_of("\"\\", i);
      if (i == std::string_view::npos) break;
      if (t[i] == '"') {
        ++i;
        break;
      }
      if (i + 1 >= t.size() || t[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const int unit = Hex4(t, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const bool paired = i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' && Hex4(t, i + 8) >= 0xDC00 &&
                            Hex4(t, i + 8) <= 0xDFFF;
        if (paired) {
          i += 12;
          continue;
        }
        replace(i);
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i);
      }
      i += unit < 0 ? 2 : 6;  // a malformed escape is left to the parser's error
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

Status Validate(std::string_view text) {
  Scanner sc(text);
  if (auto s = sc.SkipValue(); !s) return s;
  sc.SkipWs();
  if (!sc.AtEnd()) return sc.Bad("after top-level value");
  return {};
}

}  // namespace

PlainRun ScanPlainRun(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  unsigned high = 0;  // the top bits of the bytes passed
#if defined(__SSE2__)
  // Sixteen bytes a step; the mask marks '"', '\\' and bytes up to 0x1F (unsigned), and
  // its lowest bit is the answer.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      high |= top & ((1u << at) - 1);
      return PlainRun{i + at, high == 0};
    }
    high |= top;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c & 0x80u;
  }
  return PlainRun{i, high == 0};
}

size_t PlainStringBytes(std::string_view s) { return ScanPlainRun(s).length; }

std::string Dump(const Json& j, int indent) {
  std::string out;
  Write(out, j, indent);
  return out;
}

std::string DumpHTMLSafe(const Json& j, int indent) {
  std::string text = Dump(j, indent);
  // Outside strings these bytes never occur in JSON, so every one found is inside a text.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  std::string clean;
  if (!ValidUTF8(text)) {
    clean = SanitizeUTF8(text);
    text = clean;
  }
  std::string whole;
  if (auto fixed = WithoutLoneSurrogates(text)) {
    whole = std::move(*fixed);
    text = whole;
  }
  if (auto s = Validate(text); !s) return Fail(s.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Json Raw(std::string_view text) {
  if (text.empty()) return Json();
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

Json Raw(const RawJson& raw) { return Raw(std::string_view(raw.text)); }

bool IsRaw(const Json& j) { return j.is_binary(); }

RawJson ToRaw(const Json& j) {
  if (j.is_binary()) {
    const auto& b = j.get_binary();
    return RawJson{std::string(b.begin(), b.end())};
  }
  return RawJson{Dump(j)};
}

namespace {

// Walks the items of an object ('{') or array ('[') text, handing each item's raw value
// text (and, for objects, its key) to `on_item`.
// `take(key, rest)` may read an object member's value at the start of `rest` itself
// and give its length; nullopt leaves it to the scan.
constexpr auto kTakeNone = [](const std::string&, std::string_view) -> std::optional<size_t> { return std::nullopt; };

template <typename OnItem, typename Take = decltype(kTakeNone)>
Status ScanContainer(std::string_view text, bool object, OnItem&& on_item, const Take& take = kTakeNone) {
  const char close = object ? '}' : ']';
  Scanner sc(text);
  if (auto s = sc.Expect(object ? '{' : '[', "looking for beginning of value"); !s) return s;
  sc.SkipWs();
  if (!sc.AtEnd() && sc.Peek() == close) return {};
  for (;;) {
    sc.SkipWs();
    std::string key;
    if (object) {
      size_t ks = sc.pos();
      if (auto s = sc.SkipString(); !s) return s;
      const std::string_view raw_key = text.substr(ks, sc.pos() - ks);
      auto k = Json::parse(raw_key, nullptr, false);
      if (!k.is_string()) {
        // What the strict reader refuses is read as Parse reads it (ill-formed UTF-8, half
        // a surrogate pair), so the keys match the tree's.
        auto lenient = Parse(raw_key);
        if (!lenient || !lenient->is_string()) return Fail("invalid object key");
        k = std::move(*lenient);
      }
      key = k.get<std::string>();
      if (auto s = sc.Expect(':', "after object key"); !s) return s;
      sc.SkipWs();
    }
    size_t vs = sc.pos();
    if (auto taken = object ? take(key, text.substr(vs)) : std::nullopt) {
      sc.Advance(*taken);
    } else if (auto s = sc.SkipValue(); !s) {
      return s;
    }
    on_item(std::move(key), text.substr(vs, sc.pos() - vs));
    sc.SkipWs();
    if (sc.AtEnd()) return Fail("unexpected end of JSON input");
    if (sc.Peek() == ',') {
      sc.Advance();
      continue;
    }
    if (sc.Peek() == close) return {};
    return sc.Bad(object ? "after object key:value pair" : "after array element");
  }
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  auto s = ScanContainer(text, true, [&](std::string k, std::string_view v) { out.emplace_back(std::move(k), v); });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembersTaking(std::string_view text,
                                                                                const MemberTaker& take) {
  std::vector<std::pair<std::string, std::string_view>> out;
  auto s = ScanContainer(
      text, true, [&](std::string k, std::string_view v) { out.emplace_back(std::move(k), v); },
      [&](const std::string& k, std::string_view rest) { return take(k, rest); });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  std::vector<std::string_view> out;
  auto s = ScanContainer(text, false, [&](std::string, std::string_view v) { out.push_back(v); });
  if (!s) return Fail(s.error());
  return out;
}

std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key) {
  auto members = ObjectMembers(object_text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (auto& [k, v] : *members) {
    if (k == key) found = v;  // the last duplicate wins, as in decoding
  }
  return found;
}

const Json* Find(const Json& j, std::string_view key, bool fold) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  if (!fold) return nullptr;
  for (auto i = j.begin(); i != j.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string GetString(const Json& j, std::string_view key, std::string def, bool fold) {
  const Json* v = Find(j, key, fold);
  return v && v->is_string() ? v->get<std::string>() : def;
}

// A fraction is cut toward zero; a number outside the 64-bit range saturates at its
// nearest end.
int64_t GetInt(const Json& j, std::string_view key, int64_t def, bool fold) {
  const Json* v = Find(j, key, fold);
  if (!v) return def;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Casting a double outside the 64-bit range is undefined: such values saturate.
    const double d = v->get<double>();
    if (std::isnan(d)) return def;
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return def;
}

double GetDouble(const Json& j, std::string_view key, double def, bool fold) {
  const Json* v = Find(j, key, fold);
  return v && v->is_number() ? v->get<double>() : def;
}

bool GetBool(const Json& j, std::string_view key, bool def, bool fold) {
  const Json* v = Find(j, key, fold);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

std::vector<std::string> GetStringList(const Json& j, std::string_view key, bool fold) {
  std::vector<std::string> out;
  const Json* v = Find(j, key, fold);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void PutNonEmpty(Json& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j[std::string(key)] = v;
}
void PutNonZero(Json& j, std::string_view key, int64_t v) {
  if (v != 0) j[std::string(key)] = v;
}
void PutNonZero(Json& j, std::string_view key, double v) {
  if (v != 0) j[std::string(key)] = v;
}
void PutTrue(Json& j, std::string_view key, bool v) {
  if (v) j[std::string(key)] = true;
}
void PutNonEmpty(Json& j, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) j[std::string(key)] = v;
}
void PutNonEmpty(Json& j, std::string_view key, const RawJson& v) {
  if (!v.empty()) j[std::string(key)] = Raw(v);
}

}  // namespace quorvane::base::json
