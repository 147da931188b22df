// UTF-8-safe cuts and small string helpers used across the system.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string SanitizeUTF8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a
// multi-byte character. Never produces a partial character.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that does not start inside a character.
std::string_view TailUTF8(std::string_view s, size_t max_bytes);
// Largest offset <= pos that is not inside a multi-byte character.
size_t RuneBoundaryBefore(std::string_view s, size_t pos);
// Number of code points (ill-formed bytes count one each).
size_t RuneCount(std::string_view s);
// Appends the code point in UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void AppendUTF8(std::string& out, uint32_t code_point);

std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string_view TrimSpace(std::string_view s);          // ASCII white space
bool IsBlank(std::string_view s);                        // empty or ASCII white space only
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
bool ContainsFold(std::string_view s, std::string_view part);  // ASCII case-insensitive
// Whether `s` is one of `set`.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set);
// Splits on every occurrence of `sep` (an empty input gives one empty piece).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of ASCII white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Lines without their terminators; a final line break does not add an empty line.
std::vector<std::string_view> SplitLines(std::string_view s);

// `s` in double quotes, for messages and logs: a quote or backslash gets a backslash,
// the usual control characters their letter escapes ("\n", "\t", "\a", ...), other
// control bytes, DEL and bytes outside a well-formed UTF-8 character "\xHH"; the C1
// controls (U+0080-U+009F), every invisible format character (category Cf: the
// zero-width space U+200B and joiners, the bidirectional marks, embeddings, overrides
// and isolates, the soft hyphen, the byte order mark, tags, ...) and the line and
// paragraph separators (U+2028, U+2029) "\uXXXX" (above U+FFFF "\UXXXXXXXX"); other
// well-formed multi-byte characters stay as they are.
std::string Quote(std::string_view s);
// True when `s` shows as written: well-formed UTF-8 without control characters (below
// 0x20, DEL, C1), invisible format characters or line separators (those Quote escapes). A question that shows
// a name, command, path, address or value as written does so only then, and through
// Quote otherwise, so that no line break, terminal control or reordering of the text
// hides what follows: Shown.
bool Printable(std::string_view s);
// `s` as written when Printable, else Quote(s): how every question shows a value.
std::string Shown(std::string_view s);
// A text of several lines as a question shows it: each line through Shown (as written
// when the whole text is printable but for its line breaks).
std::string ShownLines(std::string_view text);

// Lower case in every script (Unicode simple case mapping); bytes that are not valid
// UTF-8 are kept as they are.
std::string LowerUTF8(std::string_view s);

}  // namespace quorvane::base
