// Masking the secrets in a tool call's arguments before they are shown or written
// anywhere but to the tool itself: approval questions, refusals, log lines, lifecycle
// events and their log, progress records, the calls recorded on a session's messages.
//
// A value is secret when it sits under a key named "env" or "headers" (every value
// inside them; their own keys stay readable), or under a key named like a secret (see
// IsSecretKey), at any depth of objects and arrays. A secret becomes "***"; null and
// the empty text stay as they are, since they hide nothing. The tool always runs with
// the model's own text: only copies meant for people and logs go through here.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace quorvane::protocol {

// What a secret value is replaced with.
inline constexpr std::string_view kRedacted = "***";

// True for a key whose value is a secret: one of its words is "token", "secret",
// "password" or "authorization", or it has the words "api" and "key" in a row (or
// "apikey"). Words are cut at '_', '-', '.', blanks and case changes and compared
// ignoring case, so "GITHUB_TOKEN", "accessToken", "x-api-key" and "OpenAIApiKey" are
// secret while "max_tokens" and "tokenizer" are not.
bool IsSecretKey(std::string_view key);

// Masks the secrets inside `value` in place; true when anything was masked.
bool RedactSecrets(base::Json& value);

// A call's arguments as they may be shown: the same text when no secret is in it, else
// the masked JSON (compact). Text that is not JSON cannot be taken apart: it is kept
// unless it mentions a secret's kind of name anywhere, and is then "***" whole.
std::string RedactToolArguments(std::string_view arguments);

// The same for a call of `tool`: besides the secrets, the text browser_type types into a
// page (a password as often as not) is "***"; its arguments that are not JSON are
// "***" whole.
std::string RedactToolCall(std::string_view tool, std::string_view arguments);

// A command line (or any text) as it may be logged: the value given to a name that
// IsSecretKey recognises becomes "***". Names are words of letters, digits, '_', '-'
// and '.'; a value follows "NAME=" (an assignment or "--name=v"), "Name:" and blanks
// (a header), or "--name" / "-name" and blanks (a flag). It runs to the end of its shell
// word: to the closing quote inside quotes, to a blank or an operator outside; an
// unquoted authorization scheme ("Bearer", "Basic", "Token", "Digest") takes the word
// after it along. "curl -H 'Authorization: Bearer sk-1' u" logs as
// "curl -H 'Authorization: ***' u". Credentials written into an address are masked
// too (RedactURLCredentials).
std::string RedactCommandLine(std::string_view line);

// Every address in the text ("scheme://...") that carries credentials before its host
// shows them masked: "https://bob:ghp_x@h.test/r.git" as "https://bob:***@h.test/r.git",
// a name alone (a token used as the name) as "https://***@h.test/"; a name alone over
// ssh ("ssh://git@h.test") is an account and stays.
std::string RedactURLCredentials(std::string_view text);

// True for an environment variable that changes what a program runs or loads: the
// shell's start-up files and options (BASH_ENV, ENV, SHELLOPTS, BASHOPTS, PS4,
// PROMPT_COMMAND, ZDOTDIR), the search paths (PATH, LD_*, DYLD_*, GCONV_PATH), and the
// start-up options and module paths of interpreters and tools (NODE_OPTIONS, NODE_PATH,
// PYTHON*, PERL5*, RUBY*, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, GIT_*, NPM_CONFIG_*).
// Letter case is ignored.
bool ChangesWhatRuns(std::string_view name);

// True for an environment variable that holds a credential a program run without the
// user's own yes must not inherit: a secret's name (IsSecretKey), or one of whose
// words is "key", "credential", "credentials" or "passwd" ("AWS_ACCESS_KEY_ID",
// "STRIPE_KEY"). Letter case is ignored.
bool IsSecretVariable(std::string_view name);

// An environment variable's value as an approval question shows it: masked only when
// the name is a secret's (IsSecretKey) and the variable changes nothing of what runs;
// credentials in an address masked (RedactURLCredentials); shown otherwise.
std::string ShownEnvironmentValue(std::string_view name, std::string_view value);

// A call's arguments as an approval question shows them: as RedactToolArguments, but
// the values of an "env" object as ShownEnvironmentValue shows them.
std::string RedactForApproval(std::string_view arguments);

// A JSON text (a call's arguments, an event record) as logs show it: masked as by
// RedactToolArguments, and every text value inside masked as a command line. Text that
// is not JSON is masked as a command line after RedactToolArguments kept it.
std::string RedactForLog(std::string_view json_text);

}  // namespace quorvane::protocol
