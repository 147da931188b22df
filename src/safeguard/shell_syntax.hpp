// How a POSIX shell reads a command line, as far as the safety decisions need it.
//
// The reader splits a line into parts at the control operators (";", "&&", "||", "|",
// "&", line breaks) and reads each part into words the way the shell would: quotes
// removed, backslash escapes and $'...' strings decoded, redirections taken out. What
// the shell would only know when it runs (parameter expansions, command substitutions,
// unquoted pattern characters, brace expansions) is kept as written but marked unsure,
// so callers can tell text that runs as shown from text that may turn into something
// else. When the reader cannot follow the line (an unclosed quote, a NUL byte, a very
// long line, too many parts) it says so, and callers must not approve such a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::safeguard::shell {

// Beyond these sizes a line is not judged: it is asked.
inline constexpr size_t kMaxCommandBytes = 32 * 1024;
inline constexpr size_t kMaxCommandParts = 64;

// Why a byte of a word may differ when the shell runs it.
enum Unsure : unsigned char {
  kSure = 0,
  kPattern = 1,    // an unquoted pattern character or brace expansion: file names or several words
  kExpansion = 2,  // a parameter expansion or substitution: any text, split into any words
};

struct Word {
  std::string raw;                    // as written
  std::string text;                   // after quote removal, escapes and $'...' decoding
  std::vector<unsigned char> unsure;  // per byte of `text`, an Unsure value
  bool quoted = false;                // quotes or backslashes took part in the word
  bool HasUnsure() const;
};

struct Part {
  std::string text;                        // the part as written, blanks trimmed
  std::vector<Word> words;                 // arguments; redirections are left out
  std::vector<Word> redirect_targets;      // the words redirections name
  std::vector<std::string> substitutions;  // bodies of $(...), `...`, <(...), >(...)
  bool substitution = false;               // "$(", a backquote, "<(" or ">(" appears in the text
  bool file_redirection = false;           // a redirection other than a descriptor copy or /dev/null
  bool grouping = false;                   // an unquoted "(" or ")": subshell, function body, pattern list
  bool expansion = false;                  // a parameter expansion
  bool pattern = false;                    // an unquoted pattern character or a brace expansion
  bool comment = false;                    // an unquoted "#" began a comment
};

struct CommandLine {
  std::vector<Part> parts;
  bool certain = true;  // false when the reader could not follow the line
};

// Reads a command line. Parts that are empty after trimming are dropped; when no part
// is left the result holds one part, the whole trimmed line (possibly empty).
CommandLine ParseCommandLine(std::string_view line);

}  // namespace quorvane::safeguard::shell
