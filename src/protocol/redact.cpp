#include "protocol/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::protocol {

namespace {

bool Lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool Upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The key's words, lower-cased: cut at anything but ASCII letters and digits, before an
// upper-case letter that follows a lower-case letter or a digit, and before the last
// capital of a run that a lower-case letter follows ("AIKey": "ai", "key").
std::vector<std::string> Words(std::string_view key) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (!Lower(c) && !Upper(c) && !Digit(c)) {
      flush();
      continue;
    }
    if (Upper(c) && !cur.empty()) {
      const auto prev = static_cast<unsigned char>(key[i - 1]);
      const bool lower_next = i + 1 < key.size() && Lower(static_cast<unsigned char>(key[i + 1]));
      if (Lower(prev) || Digit(prev) || (Upper(prev) && lower_next)) flush();
    }
    cur += static_cast<char>(Upper(c) ? c - 'A' + 'a' : c);
  }
  flush();
  return words;
}

bool HoldsSecrets(std::string_view key) { return base::EqualFold(key, "env") || base::EqualFold(key, "headers"); }

// Replaces one value with the mask; null and "" hide nothing and stay.
bool Mask(base::Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return false;
  if (v.is_string() && v.get_ref<const std::string&>() == kRedacted) return false;
  v = std::string(kRedacted);
  return true;
}

// Every value inside an "env" or "headers" entry: an object's values, an array's
// elements, or the entry itself.
bool MaskInside(base::Json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto& [k, member] : v.items()) changed |= Mask(member);
  } else if (v.is_array()) {
    for (auto& e : v) changed |= Mask(e);
  } else {
    changed = Mask(v);
  }
  return changed;
}

bool NameChar(unsigned char c) { return Lower(c) || Upper(c) || Digit(c) || c == '_' || c == '-' || c == '.'; }
bool Blank(char c) { return c == ' ' || c == '\t'; }
bool EndsUnquotedWord(char c) {
  return Blank(c) || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

bool AuthScheme(std::string_view word) {
  for (std::string_view s : {"bearer", "basic", "token", "digest"}) {
    if (base::EqualFold(word, s)) return true;
  }
  return false;
}

// The shell word's end from `i` (a value's start): inside quotes the closing quote,
// outside the first blank or operator, a quoted part of the word taken whole.
size_t ValueEnd(std::string_view s, size_t i, char quote) {
  if (quote != 0) {
    while (i < s.size() && s[i] != quote) i += (quote == '"' && s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    return std::min(i, s.size());
  }
  while (i < s.size() && !EndsUnquotedWord(s[i])) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i += 2;
    } else if (s[i] == '\'' || s[i] == '"') {
      const char q = s[i];
      const size_t close = s.find(q, i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kSecretWords = {"token", "secret", "password", "authorization",
                                                                   "apikey"};
  const auto words = Words(key);
  for (size_t i = 0; i < words.size(); ++i) {
    for (auto w : kSecretWords) {
      if (words[i] == w) return true;
    }
    if (words[i] == "api" && i + 1 < words.size() && words[i + 1] == "key") return true;
  }
  return false;
}

bool IsSecretVariable(std::string_view name) {
  if (IsSecretKey(name)) return true;
  for (const auto& w : Words(name)) {
    if (w == "key" || w == "credential" || w == "credentials" || w == "passwd") return true;
  }
  return false;
}

bool RedactSecrets(base::Json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [k, member] : value.items()) {
      if (HoldsSecrets(k)) {
        changed |= MaskInside(member);
      } else if (IsSecretKey(k)) {
        changed |= Mask(member);
      } else {
        changed |= RedactSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) changed |= RedactSecrets(e);
  }
  return changed;
}

std::string RedactToolArguments(std::string_view arguments) {
  if (base::TrimSpace(arguments).empty()) return std::string(arguments);
  auto parsed = base::json::Parse(arguments);
  if (!parsed) {
    static constexpr std::string_view kHints[] = {"env",      "header",        "token",  "secret",
                                                  "password", "authorization", "apikey", "api_key",
                                                  "api-key"};
    for (auto hint : kHints) {
      if (base::ContainsFold(arguments, hint)) return std::string(kRedacted);
    }
    return std::string(arguments);
  }
  if (!RedactSecrets(*parsed)) return std::string(arguments);
  return base::json::Dump(*parsed);
}

}  // namespace quorvane::protocol

namespace quorvane::protocol {

std::string RedactToolCall(std::string_view tool, std::string_view arguments) {
  if (tool != "browser_type") return RedactToolArguments(arguments);
  auto parsed = base::json::Parse(arguments);
  if (!parsed || !parsed->is_object()) {
    return base::TrimSpace(arguments).empty() ? std::string(arguments) : std::string(kRedacted);
  }
  bool changed = RedactSecrets(*parsed);
  if (auto it = parsed->find("text"); it != parsed->end()) changed |= Mask(*it);
  return changed ? base::json::Dump(*parsed) : std::string(arguments);
}

namespace {

bool SchemeChar(unsigned char c) { return Lower(c) || Upper(c) || Digit(c) || c == '+' || c == '-' || c == '.'; }

// Where an address's authority ends: at its path, query or fragment, or at what ends a
// word of text (a blank, a quote, a bracket or an angle of markup around it).
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '<' ||
         c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '|' || c == ';' ||
         static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string RedactURLCredentials(std::string_view s) {
  std::string out;
  size_t done = 0;  // s[0, done) is in out
  size_t next = 0;  // where the search for the next address goes on
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", next)) {
    next = at + 3;
    size_t start = at;
    while (start > 0 && SchemeChar(static_cast<unsigned char>(s[start - 1]))) --start;
    if (start == at || start < done) continue;
    const std::string scheme = base::ToLower(s.substr(start, at - start));
    const size_t auth = at + 3;
    size_t end = auth;
    while (end < s.size() && !EndsAuthority(s[end])) ++end;
    const size_t last_at = s.substr(auth, end - auth).rfind('@');
    if (last_at == std::string_view::npos || last_at == 0) continue;
    const std::string_view user_info = s.substr(auth, last_at);
    const size_t colon = user_info.find(':');
    std::string masked;
    if (colon != std::string_view::npos) {
      // user:password: the name stays readable.
      if (colon + 1 == user_info.size() || user_info.substr(colon + 1) == kRedacted) continue;
      masked = std::string(user_info.substr(0, colon + 1)) + std::string(kRedacted);
    } else {
      // A name alone is how a token rides in an https address; over ssh it is the
      // account ("git@host") and stays.
      if (base::Contains(scheme, "ssh") || user_info == kRedacted) continue;
      masked = std::string(kRedacted);
    }
    out.append(s.substr(done, auth - done));
    out += masked;
    done = auth + last_at;
    // What follows the credentials is searched as well: an address that starts after
    // them ("a://b@c://d@e") is masked now, not only when the text is masked again.
    next = done;
  }
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

std::string RedactCommandLine(std::string_view line) {
  const std::string masked_urls = RedactURLCredentials(line);
  const std::string_view s = masked_urls;
  std::string out;
  out.reserve(s.size());
  char quote = 0;  // the quote the scan is inside, if any
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    if (quote != 0 && c == quote) {
      quote = 0;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\' && quote != '\'' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (!NameChar(static_cast<unsigned char>(c)) || (i > 0 && NameChar(static_cast<unsigned char>(s[i - 1])))) {
      out += c;
      ++i;
      continue;
    }
    // A name starts here.
    size_t end = i;
    while (end < s.size() && NameChar(static_cast<unsigned char>(s[end]))) ++end;
    const std::string_view name = s.substr(i, end - i);
    out.append(name);
    i = end;
    const bool flag = name.starts_with('-');
    if (!IsSecretKey(name) || i >= s.size()) continue;
    size_t value = i;
    if (s[i] == '=') {
      value = i + 1;
    } else if (s[i] == ':' && !flag) {
      value = i + 1;
      while (value < s.size() && Blank(s[value])) ++value;
    } else if (flag && Blank(s[i])) {
      value = i;
      while (value < s.size() && Blank(s[value])) ++value;
    } else {
      continue;
    }
    if (value >= s.size() || (quote != 0 && s[value] == quote) || (quote == 0 && EndsUnquotedWord(s[value]))) {
      continue;  // nothing given
    }
    out.append(s.substr(i, value - i));
    if (quote == 0 && (s[value] == '\'' || s[value] == '"')) {
      // A quoted value: its content goes, its quotes stay.
      const char q = s[value];
      const size_t close = s.find(q, value + 1);
      out += q;
      out.append(kRedacted);
      if (close != std::string_view::npos) out += q;
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    size_t stop = ValueEnd(s, value, quote);
    if (quote == 0 && AuthScheme(s.substr(value, stop - value))) {
      size_t next = stop;
      while (next < s.size() && Blank(s[next])) ++next;
      if (next < s.size() && !EndsUnquotedWord(s[next])) stop = ValueEnd(s, next, 0);
    }
    out.append(kRedacted);
    i = stop;
  }
  return out;
}

namespace {

bool RedactTexts(base::Json& value) {
  bool changed = false;
  if (value.is_string()) {
    std::string masked = RedactCommandLine(value.get_ref<const std::string&>());
    if (masked != value.get_ref<const std::string&>()) {
      value = std::move(masked);
      changed = true;
    }
  } else if (value.is_object()) {
    for (auto& [k, member] : value.items()) changed |= RedactTexts(member);
  } else if (value.is_array()) {
    for (auto& e : value) changed |= RedactTexts(e);
  }
  return changed;
}

}  // namespace

bool ChangesWhatRuns(std::string_view name) {
  const std::string n = base::ToUpper(name);
  if (base::OneOf(n, {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "ZDOTDIR", "PATH",
                      "GCONV_PATH", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "NODE_OPTIONS", "NODE_PATH"})) {
    return true;
  }
  for (std::string_view prefix : {"LD_", "DYLD_", "PYTHON", "PERL5", "RUBY", "GIT_", "NPM_CONFIG_"}) {
    if (base::StartsWith(n, prefix)) return true;
  }
  return false;
}

std::string ShownEnvironmentValue(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(value);
  if (IsSecretKey(name) && !ChangesWhatRuns(name)) return std::string(kRedacted);
  return RedactURLCredentials(value);
}

std::string RedactForApproval(std::string_view arguments) {
  auto parsed = base::json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return RedactToolArguments(arguments);
  // The environment's values, put aside while the rest is masked as usual.
  std::vector<std::pair<std::string, std::string>> env;
  if (auto it = parsed->find("env"); it != parsed->end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (v.is_string()) env.emplace_back(k, ShownEnvironmentValue(k, v.get<std::string>()));
    }
  }
  if (!RedactSecrets(*parsed) && env.empty()) return std::string(arguments);
  if (auto it = parsed->find("env"); it != parsed->end() && it->is_object()) {
    for (auto& [k, shown] : env) (*it)[k] = std::move(shown);
  }
  return base::json::Dump(*parsed);
}

std::string RedactForLog(std::string_view json_text) {
  // One parse for both passes: the secrets' keys, then every text as a command line.
  if (base::TrimSpace(json_text).empty()) return std::string(json_text);
  auto parsed = base::json::Parse(json_text);
  if (!parsed) return RedactCommandLine(RedactToolArguments(json_text));
  const bool keys = RedactSecrets(*parsed);
  const bool texts = RedactTexts(*parsed);
  if (!keys && !texts) return std::string(json_text);
  return base::json::Dump(*parsed);
}

}  // namespace quorvane::protocol
