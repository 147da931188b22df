#include "protocol/redact.hpp"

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
