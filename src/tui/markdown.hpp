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

// Whether the text's first block is a paragraph (true for a text with no block yet):
// a heading, list, quote, code block, table or rule is not. A label put in front of
// the text ("Quorvane: ") may stand on the paragraph's first line; before any other
// block it needs a line of its own, or the block is no longer seen.
[[nodiscard]] bool OpensWithParagraph(std::string_view markdown);

// What to append to a text so that lines added after it start outside every block it
// leaves open: nothing when it ends in a paragraph (a following line continues it) or
// in no block; a line break when it ends in a table, list or quote (the blank line
// that a following line break makes ends them); a closing fence and a line break when
// it ends inside a fenced code block. A notice added after a cut-off answer is then
// drawn as itself, not as a table row or code.
[[nodiscard]] std::string MarkdownCloser(std::string_view markdown);

}  // namespace quorvane::tui
