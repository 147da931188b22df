/*
 * Decides which browser origins may connect: ParseAllowedOrigins splits the configured list,
 * keeping the case of its items, and OriginAllowed compares an Origin with such a list after
 * trimming and lower-casing both sides.
 */
#include "platform/websocket.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::platform::ws {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for most negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  const std::string o = Lower(Trim(origin));
  if (o.empty() || o == "null") return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return Lower(Trim(a)) == o; });
}

std::vector<std::string> ParseAllowedOrigins(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // In "a, b" the comma is at 1, so the first item is "a"; the next starts at 2 and trims to
    // "b".
    std::string_view item = Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace quorvane::platform::ws
