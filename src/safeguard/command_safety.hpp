// Safety decisions on shell command lines, made before a command runs.
//
// Pure functions over fixed tables. The guiding rule: a line is approved only when what
// the shell would run is exactly what the rules saw. A part that substitutes commands
// ("$(", backquotes, "<(", ">("), redirects into a file, opens a subshell or function
// body, or that the reader cannot follow (an unclosed quote, a very long line, too many
// parts) is never approved by an allow entry; it is asked. Deny entries are tested on
// more than the written text (quotes removed, wrappers such as env or sudo stripped,
// nested sh -c scripts), so spelling tricks turn a deny into a deny or a question,
// never into an approval.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace quorvane::safeguard {

// The parts of a command line, split at ";", "&&", "||", "|", "&" and line breaks
// outside quotes and comments, each trimmed; empty parts are dropped. When none is
// left, the single part is the whole trimmed line (possibly empty).
std::vector<std::string> SplitCommandChain(std::string_view command);

// The part with every word that is a plain descriptor copy (2>&1, >&2) removed, the
// other words joined by single spaces.
std::string StripSimpleRedirection(std::string_view part);

// Whether a rule's command prefix covers a command: the command begins with it and ends
// there or goes on after a blank, so "npm" covers "npm test" but not "npmx", and "git
// diff" not "git difftool". A prefix that itself ends in a blank needs nothing more.
// Both are compared as given. Every allow rule over command lines matches this way.
bool CommandPrefixCovers(std::string_view command, std::string_view prefix);

// How a prefix must meet a command: at a word's end, as allow rules do
// (CommandPrefixCovers), or anywhere, as deny rules do ("rm" also denies "rmdir").
enum class PrefixEnd { kWord, kAnyByte };

// The longest pattern (lower-cased and trimmed) that is "*" or a prefix of the
// lower-cased, trimmed command, ending as `end` asks; among equally long ones the first
// in the list. Empty when none matches.
std::string FindLongestPrefixMatch(std::string_view command, const std::vector<std::string>& patterns,
                                   PrefixEnd end = PrefixEnd::kWord);

// The decision for one command (approve, deny or ask). Allow entries match at a word's
// end, deny entries anywhere; a longer allow match beats a shorter deny match; deny wins
// ties. A text holding several parts is never approved here.
protocol::PermissionDecision GetSingleCommandDecision(std::string_view command, const std::vector<std::string>& allow,
                                                      const std::vector<std::string>& deny);

// The decision for a whole line: denied when any part is, approved only when every part
// is and no dangerous substitution appears, else asked. An empty line is approved.
protocol::PermissionDecision GetCommandDecision(std::string_view command, const std::vector<std::string>& allow,
                                                const std::vector<std::string>& deny);

// True when every part of the line has an allow match and none of them may run more
// than its text shows.
bool HasAllowedCommandMatch(std::string_view command, const std::vector<std::string>& allow);

// True when the text holds a parameter transformation, an escape inside an expansion's
// word, an indirect expansion, a here-string fed by a substitution, an =(...) word or a
// glob qualifier that runs code.
bool ContainsDangerousSubstitution(std::string_view text);

// True for a known read-only command that can neither run other programs nor write
// files, written so that the shell runs it as shown.
bool IsSafeCommand(std::string_view command);
// The words after "git" / "find" (quotes already removed).
bool IsSafeGitCommand(const std::vector<std::string>& args);
bool IsSafeFindCommand(const std::vector<std::string>& args);

// True for a command prefix too broad to keep as a lasting allow rule.
bool IsRiskyCommandApprovalPrefix(std::string_view prefix);

// True when a word of the command names a path outside `root` (a parent step, or an
// absolute path not below root). An empty root or "." finds nothing.
bool CommandMentionsPathOutsideRoot(std::string_view command, std::string_view root);

namespace detail {
// "--name" or "--name=value" where name is a leading piece of one of `names`: programs
// that read options with getopt_long or git's parser accept such abbreviations.
bool LongOptionAbbreviates(std::string_view word, std::initializer_list<std::string_view> names);
// "-abc": a cluster of short options holding one of `letters`.
bool ShortClusterHas(std::string_view word, std::string_view letters);
}  // namespace detail

}  // namespace quorvane::safeguard
