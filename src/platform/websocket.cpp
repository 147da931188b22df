#include "platform/websocket.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::platform::ws {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// 127.0.0.0/8 written as four decimal parts.
bool IsLoopbackV4(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  std::string_view first;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && std::stoi(std::string(first)) == 127;
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  std::string_view trimmed = Trim(origin);
  for (const auto& a : allowed) {
    if (!a.empty() && Lower(Trim(a)) == Lower(trimmed)) return true;
  }
  std::string o = Lower(trimmed);
  size_t sep = o.find("://");
  if (sep == std::string::npos) return false;  // "null" and anything without a scheme
  std::string_view scheme(o.data(), sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(o).substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
  std::string_view host = rest;
  std::string_view port;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!AllDigits(port)) return false;
    }
    return host == "::1" || host == "0:0:0:0:0:0:0:1";
  }
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!AllDigits(port)) return false;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || IsLoopbackV4(host);
}

std::vector<std::string> ParseAllowedOrigins(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace quorvane::platform::ws
