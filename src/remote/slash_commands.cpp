/*
 * Compares the first word of a trimmed remote text with a fixed list and lets through what is not
 * a command at all.
 */
#include "remote/slash_commands.hpp"

#include <array>
#include <string_view>

#include "base/text.hpp"

namespace quorvane::remote {

namespace {

constexpr std::array<std::string_view, 8> kSafe = {"/status", "/sessions", "/queue", "/cancel",
                                                   "/new",    "/switch",   "/steer", "/help"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool IsSafeSlashCommand(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '/') return true;
  size_t end = 0;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  // The whole word must be equal: "/status now" passes as "/status", while "/statusx" and
  // "/Status" do not.
  const std::string_view word = text.substr(0, end);
  for (std::string_view safe : kSafe) {
    if (word == safe) return true;
  }
  return false;
}

}  // namespace quorvane::remote
