// Markdown to terminal text: paragraphs wrapped to a width, headings, lists, quotes,
// code blocks, tables and links. The styled form adds bold, italics and colour; the
// plain form (for output that is no terminal) is text only.
//
//   auto text = tui::RenderMarkdown(md, {.width = 100, .styled = stdout_is_tty});
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::tui {

struct MarkdownOptions {
  size_t width = 100;   // columns a wrapped line may fill, prefixes included
  bool styled = false;  // terminal escapes for emphasis, headings and code
  // A single line break inside a paragraph starts a new line, as the writer saw it
  // (streamed answers, questions); otherwise it joins the lines with a blank.
  bool line_breaks = false;
};

[[nodiscard]] base::Result<std::string> RenderMarkdown(std::string_view markdown, const MarkdownOptions& opts = {});

}  // namespace quorvane::tui
