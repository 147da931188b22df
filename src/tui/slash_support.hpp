// Small routines the slash commands share: cutting texts to a number of lines (also
// while they stream in), the local git diff, "provider:model" words, the first usable
// value of a few texts or of a JSON object's keys, and the approval words.
//
//   LimitLines("a\nb\nc", 2)            -> "a\nb\n... 1 more lines omitted"
//   ParseProviderModel("openai:gpt-x")  -> {"openai", "gpt-x"}
//   RenderLocalGitDiff(cwd)             -> "**Git Diff**\n```text\n..."
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.hpp"
#include "tui/kit/program.hpp"
#include "tui/timeline.hpp"

namespace quorvane::tui {

// A slash command's answer that is text only.
inline std::pair<std::string, kit::Cmd> Say(std::string text) { return {std::move(text), {}}; }

// The first `n` lines of `text` and a line "... <k> more lines omitted"; the text itself
// when it has at most `n` lines or `n` is 0 or less.
std::string LimitLines(std::string_view text, int n);

// LimitLines of the trimmed whole, fed in pieces: keeps the first `n` lines and only
// counts the rest, so its memory does not grow with the text.
class LineKeeper {
 public:
  explicit LineKeeper(int n) : n_(n < 1 ? 1 : n) {}
  void Feed(std::string_view chunk);
  // LimitLines(TrimSpace(everything fed), n).
  std::string Text() const;

 private:
  int n_;
  bool started_ = false;  // a character that is not white space came
  std::string kept_;      // the first n lines, from the first such character
  size_t line_ = 0;       // index of the line being fed
  size_t last_line_ = 0;  // index of the line of the last such character
};

// The Markdown of `git diff --stat` and `git diff -- .` in `folder`: at most 80 stat
// lines and 220 diff lines, the rest counted; texts for a blank folder, a folder outside
// a repository, a failing git and a clean tree.
std::string RenderLocalGitDiff(const std::string& folder);

// The answer's lines kept as lines when it is drawn as Markdown: a line break between two
// lines of text becomes a hard break (two blanks before it); fenced code, blank lines
// and the lines that open a new block are left as they are.
std::string HardLineBreaks(std::string_view text);

// "provider:model" split at the first colon, both sides trimmed; two empty texts when
// there is no colon or either side is blank.
std::pair<std::string, std::string> ParseProviderModel(std::string_view text);

// FirstNonEmpty (the first text not blank once trimmed, untrimmed) is in timeline.hpp.

// The value under the first of `keys` present in the object, printed as text (strings
// as they are, other values as JSON) and trimmed; empty when none is present.
std::string FirstInterfaceString(const base::Json& object, std::initializer_list<std::string_view> keys);

}  // namespace quorvane::tui
