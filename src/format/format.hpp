// Text conversions for messengers and captured terminal output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::format {

// Replaces "&", "<" and ">" by their entities, ampersands first so the entities it
// writes are not escaped again. Entities already in the input are escaped again.
std::string EscapeHTML(std::string_view text);

// Markdown-like text as the HTML subset Telegram accepts, always well formed: every tag
// it writes is closed, inside the tag it was opened in. ``` fences become <pre> (the
// rest of the opening fence's line, a language tag, is dropped) and single backticks
// <code>; their content is only escaped. Outside code, ** pairs become <b> and _ pairs
// <i>. A delimiter opens only before a non-space and closes only after one; an
// underscore inside a word (my_var, config_file.yaml) is text, not emphasis. A closing
// delimiter closes the newest open one of its kind and leaves any opened inside it as
// text, so tags always nest. Formatting never spans a fenced block. Whatever has no
// partner stays as it was written.
std::string ToTelegramHTML(std::string_view text);

// `text` as a fenced code block of Markdown-like text, so that every messenger shows it
// verbatim, never as formatting (Telegram: HTML-escaped inside <pre>; Discord: a code
// block): a zero-width space (U+200B) goes between two backquotes in a row and after a
// backquote at either end, so nothing in the text can close the block early.
std::string CodeBlock(std::string_view text);

// What one message may hold: Telegram counts UTF-16 code units of the text it is sent,
// Discord characters of the content.
inline constexpr size_t kTelegramMessageLimit = 4096;
inline constexpr size_t kDiscordMessageLimit = 2000;

// UTF-16 code units of UTF-8 text (an ill-formed byte counts as one).
size_t UTF16Length(std::string_view text);

// Splits Markdown-like text into parts for which `size` is at most `limit`, in order,
// nothing lost but the line breaks the parts are split at. Parts end at a line break
// where one fits, else at a space, else at a character boundary. A part never ends
// inside a ``` block: the block is closed at the part's end and opened again, with its
// language line, at the next part's start. Text that fits comes back as one part.
std::vector<std::string> SplitMessage(std::string_view text, size_t limit,
                                      const std::function<size_t(std::string_view)>& size);

// The parts of a Telegram message, each with HTML (ToTelegramHTML) within the limit.
std::vector<std::string> TelegramParts(std::string_view text);
// The parts of a Discord message, each within the limit, its runs of underscores
// escaped (EscapeDiscordUnderscoreRuns).
std::vector<std::string> DiscordParts(std::string_view text);
// Each underscore of a run of two or more outside code and web addresses written as
// "\_", so that Discord shows __init__ as written instead of underlining "init".
std::string EscapeDiscordUnderscoreRuns(std::string_view text);

// Output as a terminal would show it: each line is replayed with carriage returns
// moving the cursor to the line start and backspaces one place left, later characters
// overwriting earlier ones. Text with neither comes back unchanged; otherwise ill-formed
// UTF-8 becomes U+FFFD.
std::string ProcessTerminalOutput(std::string_view text);

}  // namespace quorvane::format
