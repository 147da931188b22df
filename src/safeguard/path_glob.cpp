/*
 * Turns file path rules into RE2 expressions and brings paths into the one spelling those
 * expressions expect. Building a glob converts its backslashes, re-encodes stray bytes, translates
 * it piece by piece and compiles the result once, for later matches to reuse. Patterns and paths
 * share the same re-encoding, or a name that is not UTF-8 could not be matched by its own rule.
 * Callers normalise a path first, because matching neither cleans it nor strips the workspace
 * root.
 */
#include "safeguard/path_glob.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "paths/paths.hpp"

namespace quorvane::safeguard {

namespace {

std::string Slashes(std::string_view s) { return base::ReplaceAll(s, "\\", "/"); }

// The length of the valid UTF-8 character at the start of `s`; 0 when there is none.
size_t CharacterAt(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = lead < 0x80                ? 1
                   : (lead & 0xE0) == 0xC0 ? 2
                   : (lead & 0xF0) == 0xE0 ? 3
                   : (lead & 0xF8) == 0xF0 ? 4
                                           : 0;
  // A lead byte with missing or wrong continuation bytes gives 0, so RuleText treats just that
  // byte as stray and resumes at the next.
  if (n == 0 || n > s.size() || !base::ValidUTF8(s.substr(0, n))) return 0;
  return n;
}

// The regular expression of one bracketed set starting at pattern[i] == '['; i is moved
// past the closing ']'. nullopt when the set is not closed.
std::optional<std::string> TranslateSet(std::string_view p, size_t& i) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  std::string body;
  bool first = true;
  for (; j < p.size(); ++j) {
    char c = p[j];
    // A "]" right after the opening or the negation is a member: "[]a]" gives "[\]a]".
    if (c == ']' && !first) break;
    first = false;
    // A "-" makes a range only between two members; in "[a-]" it is escaped below and stands for
    // itself.
    if (c == '-' && !body.empty() && j + 1 < p.size() && p[j + 1] != ']') {
      body += '-';
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          static_cast<unsigned char>(c) >= 0x80)) {
      body += '\\';
    }
    body += c;
  }
  if (j >= p.size()) return std::nullopt;
  i = j + 1;
  // The added "/" keeps a negated set within one path element: "[!a]" becomes "[^/a]".
  if (negate) return "[^/" + body + "]";
  return "[" + body + "]";
}

std::optional<std::string> Translate(std::string_view p) {
  std::string out;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) out += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      flush();
      bool at_start = i == 0 || p[i - 1] == '/';
      size_t end = i + 2;
      while (end < p.size() && p[end] == '*') ++end;
      if (at_start && end < p.size() && p[end] == '/') {
        out += "(?:.*/)?";  // "**/": zero or more folders
        i = end + 1;
      } else if (at_start && end == p.size() && i > 0) {
        // "a/**": the folder itself and everything below it; the "/" was emitted.
        out.resize(out.size() - 1);
        out += "(?:/.*)?";
        i = end;
      } else {
        // A "**" that is only part of an element, as in "a**b", or is the entire pattern, still
        // crosses "/".
        out += ".*";
        i = end;
      }
    } else if (c == '*') {
      flush();
      out += "[^/]*";
      ++i;
    } else if (c == '?') {
      flush();
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      flush();
      auto set = TranslateSet(p, i);
      if (!set) return std::nullopt;
      out += *set;
    } else {
      if (c == '/') {
        flush();
        out += '/';
      } else {
        literal += c;
      }
      ++i;
    }
  }
  flush();
  return out;
}

}  // namespace

std::string RuleText(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  // The largest byte, 0xFF, gives U+10FFFF, the last code point, so the sum stays encodable.
  constexpr uint32_t kStrayByte = 0x10FF00;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = CharacterAt(text.substr(i)); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      base::AppendUTF8(out, kStrayByte + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

struct PathGlob::Regex {
  explicit Regex(const std::string& expr, const RE2::Options& o) : re(expr, o) {}
  RE2 re;
};

PathGlob::PathGlob(std::string_view pattern) : pattern_(pattern) {
  std::string p = RuleText(Slashes(pattern));
  // Dropped before the slash test, so "./x" acts as "x" and is also tried on a path's last
  // element.
  if (base::StartsWith(p, "./")) p.erase(0, 2);
  has_slash_ = p.find('/') != std::string::npos;
  auto expr = Translate(p);
  if (!expr) return;
  RE2::Options o;
  o.set_log_errors(false);
  // Lets "." match a newline, so "**" also covers names that contain one.
  o.set_dot_nl(true);
#ifdef _WIN32
  o.set_case_sensitive(false);
#endif
  auto re = std::make_shared<Regex>(*expr, o);
  // A translated glob can still fail here: RE2 rejects the reversed range "[z-a]", which leaves
  // re_ null.
  if (re->re.ok()) re_ = std::move(re);
}

bool PathGlob::Matches(std::string_view path) const {
  if (!re_) return false;
  if (!base::ValidUTF8(path)) return MatchesText(RuleText(path));
  return MatchesText(path);
}

// Needs a compiled re_, which Matches checks first. The glob ".env*" fails on the whole of
// "config/.env", then matches the ".env" after the last slash.
bool PathGlob::MatchesText(std::string_view path) const {
  if (RE2::FullMatch(path, re_->re)) return true;
  if (has_slash_) return false;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  return RE2::FullMatch(path.substr(slash + 1), re_->re);
}

bool MatchPathGlob(std::string_view pattern, std::string_view path) { return PathGlob(pattern).Matches(path); }

std::string NormalizeRulePath(const std::filesystem::path& root, std::string_view path) {
  std::string p = Slashes(base::TrimSpace(path));
  std::string r = paths::Clean(Slashes(root.string()));
  if (p.empty()) return ".";
  bool absolute = p.front() == '/' || (p.size() > 2 && p[1] == ':' && p[2] == '/');
  if (!absolute) return paths::Clean(p);
  std::string cleaned = paths::Clean(p);
  auto same = [](std::string_view a, std::string_view b) {
#ifdef _WIN32
    return base::EqualFold(a, b);
#else
    return a == b;
#endif
  };
  if (same(cleaned, r)) return ".";
  // The trailing slash keeps "/ws2/x" out of root "/ws". For "/ws/x" the 4 characters of "/ws/"
  // are cut and "x" is returned.
  std::string prefix = r == "/" ? r : r + "/";
  if (cleaned.size() > prefix.size() && same(std::string_view(cleaned).substr(0, prefix.size()), prefix)) {
    return cleaned.substr(prefix.size());
  }
  return cleaned;
}

}  // namespace quorvane::safeguard
