// What a command line would run, seen from the allow and deny rules.
//
// Shared by the command decisions and the permission store. For each part of a line it
// gathers the texts a deny rule is tested against: the part as written, the part as the
// shell reads it (quotes and escapes removed), the command left once assignments,
// keywords and wrappers such as env, nice, timeout, sudo or xargs are taken away, and
// the commands nested in it (sh -c scripts, eval, find -exec, command substitutions),
// and git's sub-command read past git's own options.
// Only the part as written can be approved; the other texts can only make a part
// denied or asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "safeguard/command_safety.hpp"

namespace quorvane::safeguard::detail {

// A command as lower-case text, with the bytes that may change when the shell runs it.
struct Form {
  std::string text;
  std::vector<unsigned char> unsure;  // shell::Unsure per byte
};

struct PartFacts {
  std::string text;     // the part as written, trimmed
  bool plain = false;   // no substitution, file redirection or grouping, and no git
                        // setting (-c, GIT_CONFIG*) that could make git run another program
  bool opaque = false;  // holds a nested script that could not be read
  std::vector<Form> forms;
};

struct LineFacts {
  std::vector<PartFacts> parts;
  bool certain = true;     // the reader followed the whole line
  bool dangerous = false;  // a dangerous substitution appears in the trimmed line
};

LineFacts AnalyzeCommand(std::string_view line);

// Lower-case, trimmed, inner runs of blanks made one space; the shape in which
// patterns are compared with forms.
std::string NormalizePattern(std::string_view pattern);
std::vector<std::string> NormalizePatterns(const std::vector<std::string>& patterns);

// Length of the longest pattern (normalized) that the form starts with, every compared
// byte being certain, ending as `end` asks (at a word's end the next byte is a certain
// blank, or the form ends); "*" counts 1. 0 when none.
size_t LongestCertainMatch(const Form& form, const std::vector<std::string>& patterns, PrefixEnd end);

// True when a deny pattern (normalized) could apply to the part in a way its own
// prefix test does not show: at the start of an inner word (an interpreter's script,
// a wrapped command, an argument), through text the shell would only fill in when it
// runs, or inside a nested script that could not be read. `allowed` is the normalized
// allow pattern that matched the part's start: the user approved that text, so inner
// words inside it are not held against the part.
bool DenySuspected(const PartFacts& part, const std::vector<std::string>& deny, std::string_view allowed);

}  // namespace quorvane::safeguard::detail
