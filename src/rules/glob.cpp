// A small shell-style matcher for rule globs, over code points.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rules/rules.hpp"

namespace quorvane::rules {

namespace {

// Code points of `s`; a byte that starts no well-formed sequence stands for itself,
// marked so that it never equals a real code point.
std::vector<uint32_t> Decode(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0x80000000u | b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

using Runes = std::vector<uint32_t>;

// Reads one class character at p[i] (a "\" escapes the next); nullopt when malformed.
std::optional<uint32_t> ClassChar(const Runes& p, size_t& i) {
  if (i >= p.size()) return std::nullopt;
  uint32_t c = p[i];
  if (c == '-' || c == ']') return std::nullopt;
  if (c == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
    c = p[i];
  }
  ++i;
  return c;
}

// Matches the class starting after "[" at p[i] against `c`; advances i past "]".
// nullopt when the class is malformed.
std::optional<bool> MatchClass(const Runes& p, size_t& i, uint32_t c) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  size_t ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    uint32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto h = ClassChar(p, i);
      if (!h) return std::nullopt;
      hi = *h;
    }
    if (*lo <= c && c <= hi) matched = true;
    ++ranges;
  }
  return matched != negated;
}

// True when every class and escape of the pattern is well formed.
bool WellFormed(const Runes& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (!MatchClass(p, i, 0)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches one non-star element at p[pi] against name[ni]; advances pi.
bool MatchOne(const Runes& p, size_t& pi, uint32_t c) {
  uint32_t pc = p[pi];
  if (pc == '?') {
    ++pi;
    return c != '/';
  }
  if (pc == '[') {
    ++pi;
    auto m = MatchClass(p, pi, c);
    return m.value_or(false) && c != '/';
  }
  if (pc == '\\') ++pi;
  bool ok = p[pi] == c;
  ++pi;
  return ok;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  Runes p = Decode(pattern);
  Runes n = Decode(name);
  if (!WellFormed(p)) return false;
  // Greedy matching with one backtrack point at the last star.
  size_t pi = 0, ni = 0;
  std::optional<size_t> star_p;
  size_t star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star_p = pi;
      star_n = ni;
      continue;
    }
    size_t next = pi;
    if (pi < p.size() && MatchOne(p, next, n[ni])) {
      pi = next;
      ++ni;
      continue;
    }
    // Let the last star take one more character, never a separator.
    if (star_p && n[star_n] != '/') {
      pi = *star_p;
      ni = ++star_n;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace quorvane::rules
