// Text conversions for messengers and captured terminal output.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::format {

// Replaces "&", "<" and ">" by their entities, ampersands first so the entities it
// writes are not escaped again. Entities already in the input are escaped again.
std::string EscapeHTML(std::string_view text);

// Markdown-like text as the HTML subset Telegram accepts. The text is escaped, then
// four passes pair delimiters, always from the first remaining one: ``` fences become
// <pre> (the rest of the opening fence's line, a language tag, is dropped), ** pairs
// become <b>, _ pairs <i>, and single backticks <code>. An unpaired delimiter stays as
// it is, and so does every later delimiter of its kind. Code is not skipped:
// underscores inside a block or an identifier pair like any others.
std::string ToTelegramHTML(std::string_view text);

// Output as a terminal would show it: each line is replayed with carriage returns
// moving the cursor to the line start and backspaces one place left, later characters
// overwriting earlier ones. Text with neither comes back unchanged; otherwise ill-formed
// UTF-8 becomes U+FFFD.
std::string ProcessTerminalOutput(std::string_view text);

}  // namespace quorvane::format
