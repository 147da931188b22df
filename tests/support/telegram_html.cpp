/*
 * Scans the text once from left to right, keeping a stack of the open tag names, and returns a
 * description of the first fault it meets. A closing tag must match the top of the stack, and the
 * stack must be empty at the end.
 */
#include "support/telegram_html.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvane::test {

namespace {
constexpr std::array<std::string_view, 16> kTags = {"b",    "strong", "i",   "em",         "u",    "ins",
                                                    "s",    "strike", "del", "code",       "pre",  "a",
                                                    "span", "tg-spoiler", "blockquote", "tg-emoji"};
}  // namespace

std::string TelegramHTMLFault(std::string_view html) {
  std::vector<std::string> open;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    // Reached only for a '>' outside a tag, because the scan jumps over each tag it accepts.
    if (c == '>') return "a bare '>' at " + std::to_string(i);
    if (c == '&') {
      const size_t semi = html.find(';', i);
      // Without a ';' the entity is cut to "&" alone, which matches nothing below and is a fault.
      // Numeric entities pass on their "&#" start; their digits are not checked.
      const std::string_view entity = html.substr(i, semi == std::string_view::npos ? 1 : semi - i + 1);
      if (entity != "&lt;" && entity != "&gt;" && entity != "&amp;" && entity != "&quot;" &&
          !entity.starts_with("&#")) {
        return "an unknown entity at " + std::to_string(i);
      }
      continue;
    }
    if (c != '<') continue;
    const size_t end = html.find('>', i);
    if (end == std::string_view::npos) return "an unclosed tag at " + std::to_string(i);
    std::string_view tag = html.substr(i + 1, end - i - 1);
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    // The name ends at the first whitespace, so attributes are ignored: "a href=..." gives "a".
    const std::string name(tag.substr(0, tag.find_first_of(" \t\n")));
    if (std::find(kTags.begin(), kTags.end(), name) == kTags.end()) return "unsupported tag <" + name + ">";
    if (closing) {
      // For "<b><i></b>" the top of the stack is "i", so the fault names "i", the tag still
      // waiting to be closed.
      if (open.empty() || open.back() != name) {
        return "can't find end tag corresponding to start tag \"" + (open.empty() ? name : open.back()) + "\"";
      }
      open.pop_back();
    } else {
      open.push_back(name);
    }
    // Moves to the tag's '>', which the loop's increment then passes; otherwise it would be
    // reported as bare.
    i = end;
  }
  if (!open.empty()) return "can't find end tag corresponding to start tag \"" + open.back() + "\"";
  return "";
}

}  // namespace quorvane::test
