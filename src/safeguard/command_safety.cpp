/*
 * Judges a shell line from its text alone: whether it is approved, denied or asked under the
 * caller's lists, and whether it is a known read-only command. List decisions run AnalyzeCommand
 * over the line, weigh each part in DecidePart, then combine the results, with a denied part
 * ending the loop at once. The read-only test takes another path: IsSafeCommand narrows the line
 * to one plainly written program and hands its arguments to ToolArgsSafe, which sends git and find
 * to their own checks. Approval prefixes and paths outside a root are judged separately. The
 * compiled expressions behind Tables() are the only state kept between calls.
 */
#include "safeguard/command_safety.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "safeguard/command_analysis.hpp"
#include "safeguard/shell_syntax.hpp"

namespace quorvane::safeguard {

namespace detail {

// The typed name must be a leading piece of the option, not the reverse: for "pre", the word
// "--pr=sh" gives "pr" and matches, while "--pretty" does not.
bool LongOptionAbbreviates(std::string_view word, std::initializer_list<std::string_view> names) {
  if (!base::StartsWith(word, "--") || word.size() == 2) return false;
  // The name starts at byte 2, so the position of "=" less 2 is its length: "--out=x" has "=" at 5
  // and yields the three bytes "out".
  std::string_view name =
      word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
  // An empty name ("--=x") is a leading piece of every string, so without this test it would match
  // any option.
  if (name.empty()) return false;
  for (auto n : names) {
    if (base::StartsWith(n, name)) return true;
  }
  return false;
}

// Any position after the dash counts, even a letter that is really another option's value: "sort
// -to" holds "o" although sort reads it as the separator for -t. Callers refuse on a match, so the
// doubt falls on the side of asking.
bool ShortClusterHas(std::string_view word, std::string_view letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  return word.find_first_of(letters, 1) != std::string_view::npos;
}

}  // namespace detail

namespace {

using detail::LongOptionAbbreviates;
using detail::ShortClusterHas;

// Read-only programs. awk is not here: it runs programs and writes files.
constexpr std::array<std::string_view, 21> kSafeCommands = {
    "cat", "date", "diff", "echo", "fd",   "file", "grep",  "head", "id",    "ls",     "pwd",
    "rg",  "sort", "stat", "tail", "tree", "type", "uname", "wc",   "which", "whoami",
};

// Being listed is necessary but not enough: IsSafeGitCommand still tests the arguments, and holds
// branch and remote to narrower forms.
constexpr std::array<std::string_view, 10> kSafeGitSubcommands = {
    "blame", "branch", "diff", "grep", "log", "ls-files", "remote", "rev-parse", "show", "status",
};

// Compared with a whole prefix, or with the one word left after wrappers are stripped. So "git"
// and "npm" are risky alone, while "git status" and "npm test" are not.
constexpr std::array<std::string_view, 22> kRiskyApprovalPrefixes = {
    "*",   "bash",       "bun",  "curl",   "deno",    "fish", "git", "node", "npm",  "npx",  "perl",
    "php", "powershell", "pwsh", "python", "python3", "ruby", "sh",  "su",   "sudo", "wget", "zsh",
};

// Searched in the raw line before any parsing, so quoted ones count too: a grep for "a|b" is not
// taken as safe.
constexpr std::array<std::string_view, 11> kShellMetacharacters = {
    ";", "&&", "||", "|", ">", "<", "`", "$(", "${", "\n", "\r",
};

// Folders whose programs are the system's own; a program named by a path elsewhere
// (a workspace file called "cat") is not a known command.
constexpr std::array<std::string_view, 5> kSystemProgramDirs = {
    "/bin", "/usr/bin", "/usr/local/bin", "/sbin", "/usr/sbin",
};

// Programs whose options can run other programs or write files: in their arguments a
// word that begins with a pattern character could expand to a file named like such an
// option ("--pre=sh", "-delete"), so it makes the command unsafe.
constexpr std::array<std::string_view, 7> kOptionGuarded = {
    "fd", "file", "find", "git", "rg", "sort", "tree",
};

template <size_t N>
bool InTable(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The two kinds are applied differently: an entry of `dangerous` may match anywhere in a text,
// while `simple_redirection` must match a whole word.
struct Patterns {
  std::vector<std::unique_ptr<RE2>> dangerous;
  std::unique_ptr<RE2> simple_redirection;
  Patterns() {
    // For example "${v@P}" meets the first expression and "${!v}" the fifth. The =(...) expression
    // wants the start of the text, a blank or a separator before "=", so the array assignment
    // "a=(1 2)" does not meet it.
    static constexpr std::string_view kDangerous[] = {
        R"(\$\{[^}]*@[PQEAa][^}]*\})",
        R"(\$\{[^}]*[=+\-?][^}]*\\[0-7]{3}[^}]*\})",
        R"(\$\{[^}]*[=+\-?][^}]*\\x[0-9a-fA-F]{2}[^}]*\})",
        R"(\$\{[^}]*[=+\-?][^}]*\\u[0-9a-fA-F]{4}[^}]*\})",
        R"(\$\{![^}]+\})",
        R"(<<<\s*(\$\(|`))",
        R"((^|[\s;|&(<])=\([^)]+\))",
        R"([*?+@!]\(e:[^:]+:\))",
    };
    RE2::Options opts;
    opts.set_log_errors(false);
    for (auto p : kDangerous) dangerous.push_back(std::make_unique<RE2>(p, opts));
    // Digits may stand on both sides of ">&", so "2>&1" and ">&2" match; "2>out" names a file and
    // does not.
    simple_redirection = std::make_unique<RE2>(R"(^\d*>&\d*$)", opts);
  }
};

// A function-local static is built once, on first use, and C++ guarantees that initialisation even
// when threads race to it. The expressions are only read afterwards.
const Patterns& Tables() {
  static const Patterns p;
  return p;
}

// "/usr/bin/env" gives "env", a text without a slash comes back whole, and one ending in a slash
// gives an empty name.
std::string BaseName(std::string_view text) {
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// --- option tests -------------------------------------------------------------------

// git branch, when it only lists branches.
bool IsBranchListing(const std::vector<std::string>& args) {
  // `list` records that an option puts git in listing mode, `positional` counts bare names. "git
  // branch" passes with no name, "git branch --list x" passes because of the option, and "git
  // branch x" fails because it would create x.
  bool list = false;
  size_t positional = 0;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& w = args[k];
    if (base::OneOf(w, {"--list", "-v", "-vv", "--verbose"})) {
      list = true;
      continue;
    }
    // Accepted without setting `list`, so a bare name beside one of these still makes the command
    // fail.
    if (base::OneOf(w, {"-a", "--all", "-r", "--remotes", "-i", "--ignore-case", "--show-current", "--no-color",
                        "--color", "--no-column", "--column", "--no-abbrev", "--omit-empty"})) {
      continue;
    }
    if (base::OneOf(w, {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at"})) {
      list = true;
      // The skipped word is not examined as an option or name. When the option comes last, k moves
      // past the end and the loop simply stops.
      ++k;  // its commit, when given
      continue;
    }
    // The value has to be skipped, or "git branch --sort authordate" would count "authordate" as a
    // branch to create.
    if (base::OneOf(w, {"--sort", "--format"})) {
      ++k;
      continue;
    }
    bool valued = false;
    for (std::string_view opt : {"--color=", "--column=", "--abbrev=", "--sort=", "--format="}) {
      valued = valued || base::StartsWith(w, opt);
    }
    for (std::string_view opt : {"--contains=", "--no-contains=", "--merged=", "--no-merged=", "--points-at="}) {
      if (base::StartsWith(w, opt)) {
        valued = true;
        list = true;
      }
    }
    if (valued) continue;
    // A cluster passes only when made of a, r, v and i: "-avv" passes and sets `list`, "-ra"
    // passes without setting it, and "-ad" falls through to the refusal below.
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_not_of("arvi", 1) == std::string::npos) {
      if (w.find('v') != std::string::npos) list = true;
      continue;
    }
    if (w.empty() || w[0] == '-') return false;  // -d, -m, -c, -f, -u, --set-upstream-to, "--" ...
    ++positional;
  }
  // Without a listing option a name creates a branch.
  return positional == 0 || list;
}

// Each word is tested wherever it stands, even after "--" or as another option's value, so a
// lookalike is refused rather than missed. A program without a test here passes, which relies on
// IsSafeCommand having already limited `prog` to its tables.
bool ToolArgsSafe(std::string_view prog, const std::vector<std::string>& args) {
  if (prog == "git") return IsSafeGitCommand(args);
  if (prog == "find") return IsSafeFindCommand(args);
  for (const auto& w : args) {
    // These make fd run a command on what it finds.
    if (prog == "fd" && (ShortClusterHas(w, "xX") || LongOptionAbbreviates(w, {"exec", "exec-batch"}))) return false;
    // Both options name a program that rg starts: a preprocessor for the searched files, or one
    // that reports the host name.
    if (prog == "rg" && LongOptionAbbreviates(w, {"pre", "hostname-bin"})) return false;
    // The first writes the result to a file, the second names a program that sort runs on its
    // temporary files.
    if (prog == "sort" && (ShortClusterHas(w, "o") || LongOptionAbbreviates(w, {"output", "compress-program"}))) {
      return false;
    }
    if (prog == "tree" && (ShortClusterHas(w, "oR") || LongOptionAbbreviates(w, {"output"}))) return false;
    // Compiling a magic file writes the result to disk.
    if (prog == "file" && (ShortClusterHas(w, "C") || LongOptionAbbreviates(w, {"compile"}))) return false;
    if (prog == "date" && (ShortClusterHas(w, "s") || LongOptionAbbreviates(w, {"set"}))) return false;
  }
  return true;
}

// --- risky prefixes -------------------------------------------------------------------

bool IsAssignmentWord(std::string_view t) {
  // Follows the shell's form for names: a letter or underscore, then letters, digits or
  // underscores, then "=" or "+=". "A=1" and "P+=x" qualify; "1A=2", "a-b=c" and "--x=y" do not.
  if (t.empty() || !(std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  for (size_t k = 1; k < t.size(); ++k) {
    if (t[k] == '=' || (t[k] == '+' && k + 1 < t.size() && t[k + 1] == '=')) return true;
    if (!(std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_')) return false;
  }
  return false;
}

// Wrappers that run the command in their arguments, with the options that take a value.
struct PrefixWrapper {
  std::string_view name;
  // Letters of the short options whose value may be the next word, which must then be skipped with
  // the option.
  std::string_view short_with_arg;
  // True when the wrapper takes one word of its own before the command, as timeout takes a
  // duration.
  bool operand;
};
// With "timeout -s kill 5 bash", "-s" takes "kill", the operand is "5", and "bash" is left to be
// judged as the program.
constexpr PrefixWrapper kPrefixWrappers[] = {
    {"env", "uCS", false},   {"nice", "n", false},         {"nohup", "", false},     {"setsid", "", false},
    {"builtin", "", false},  {"command", "", false},       {"exec", "a", false},     {"time", "fo", false},
    {"timeout", "sk", true}, {"xargs", "adEILnPs", false}, {"stdbuf", "ioe", false}, {"ionice", "cnp", false},
    {"chrt", "", true},      {"taskset", "", true},        {"busybox", "", false},   {"unbuffer", "", false},
};

// Options that hand an interpreter its program as text (the prefix then approves any
// program).
bool InlineCodeOption(std::string_view prog, std::string_view w) {
  // Tested before the program is looked at, so these two count for whichever interpreter
  // RiskyWords passes in.
  if (w == "-c" || w == "-e") return true;
  if (base::OneOf(prog, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish"})) {
    return ShortClusterHas(w, "c") || w == "--command";
  }
  // PowerShell accepts shortened parameter names, so a leading piece is enough: "-c", "-command"
  // and "-enc" all count.
  if (prog == "pwsh" || prog == "powershell") return base::StartsWith(w, "-c") || base::StartsWith(w, "-e");
  if (prog == "python" || prog == "python3") return ShortClusterHas(w, "c");
  if (prog == "node" || prog == "bun") return ShortClusterHas(w, "ep") || base::OneOf(w, {"--eval", "--print"});
  if (prog == "ruby" || prog == "perl") return ShortClusterHas(w, "e");
  if (prog == "php") return ShortClusterHas(w, "r");
  return false;
}

// Steps k over assignments and wrappers, then judges the program left. "env a=1 python3" ends at a
// bare "python3" and is risky; "python3 tool.py" is tied to one script and is not. The guard caps
// the stripping at 32 rounds, after which the word reached is judged as the program.
bool RiskyWords(const std::vector<std::string>& words, size_t k) {
  // Leading assignments and wrappers do not narrow what a prefix approves.
  for (int guard = 0; guard < 32 && k < words.size(); ++guard) {
    const std::string& w = words[k];
    if (IsAssignmentWord(w)) {
      ++k;
      continue;
    }
    // The folder is dropped so that "/usr/bin/env" is stripped like "env".
    std::string name = BaseName(w);
    // These run whatever follows or run it with other rights, so later words do not redeem the
    // prefix: "sudo ls" is risky too.
    if (base::OneOf(name, {"sudo", "su", "doas", "eval", "watch"})) return true;
    const PrefixWrapper* wr = nullptr;
    for (const auto& c : kPrefixWrappers) {
      if (c.name == name) wr = &c;
    }
    if (!wr) break;
    ++k;
    for (; k < words.size(); ++k) {
      const std::string& t = words[k];
      // "--" ends the wrapper's own options; the next word is its operand or the command, even if
      // it begins with a dash.
      if (t == "--") {
        ++k;
        break;
      }
      // env takes assignments among its options, and a lone "-" is its short way to start with an
      // empty environment.
      if (wr->name == "env" && (IsAssignmentWord(t) || t == "-")) continue;
      if (t.size() < 2 || t[0] != '-') break;
      // Only a two-byte option takes the next word: "-n 5" uses up "5", while "-n5" already
      // carries its value.
      if (!base::StartsWith(t, "--") && t.size() == 2 && wr->short_with_arg.find(t[1]) != std::string_view::npos) {
        ++k;
      }
    }
    if (wr->operand && k < words.size()) ++k;
  }
  if (k >= words.size()) return true;  // nothing but wrappers: any command follows
  std::string prog = BaseName(words[k]);
  // With no argument after it, the prefix leaves every use of the program open.
  if (k + 1 == words.size())
    return InTable(kRiskyApprovalPrefixes, prog) || base::OneOf(prog, {"dash", "ksh", "mksh", "ash"});
  // deno is not among the interpreters below, so its way of taking code as an argument needs its
  // own test.
  if (prog == "deno" && words[k + 1] == "eval") return true;
  static constexpr std::string_view kInterpreters[] = {
      "sh",   "bash", "zsh", "fish", "pwsh", "powershell", "python", "python3", "node",
      "ruby", "perl", "php", "dash", "ksh",  "mksh",       "ash",    "bun",
  };
  if (std::find(std::begin(kInterpreters), std::end(kInterpreters), prog) == std::end(kInterpreters)) return false;
  // Any option before the script: "bash -lc", "python3 -Ic", "perl -ne".
  for (size_t j = k + 1; j < words.size(); ++j) {
    // The first word without a dash is taken as the script, and options after it belong to that
    // script: "python3 run.py -c" is not risky.
    const std::string& w = words[j];
    if (w.empty() || w[0] != '-') break;
    if (InlineCodeOption(prog, w)) return true;
  }
  return false;
}

// --- paths outside a root -------------------------------------------------------------------

std::vector<std::string> Elements(std::string_view clean_abs) {
  // The leading slash yields an empty element, dropped here, so "/a/b" gives "a" and "b" and "/"
  // gives none.
  std::vector<std::string> out;
  for (auto& e : base::Split(clean_abs, "/")) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

// Works on the text only and resolves no links. A parent step in the middle counts even if it
// would stay inside, as in "src/../a". Absolute paths are compared by element, not by byte, so
// with root "/work/app" the path "/work/app2" is outside, while the root itself is inside.
bool OutsideRoot(const std::string& root, std::string_view word) {
  if (word == ".." || base::StartsWith(word, "../") || base::Contains(word, "/../")) return true;
  if (!base::StartsWith(word, "/")) return false;
  if (!base::StartsWith(root, "/")) return true;  // no relative path from a relative root
  auto r = Elements(root);
  auto t = Elements(paths::Clean(word));
  // Must precede std::equal, which reads as many elements from `t` as `r` has.
  if (t.size() < r.size()) return true;
  return !std::equal(r.begin(), r.end(), t.begin());
}

}  // namespace

std::vector<std::string> SplitCommandChain(std::string_view command) {
  auto line = shell::ParseCommandLine(command);
  std::vector<std::string> out;
  out.reserve(line.parts.size());
  for (auto& p : line.parts) out.push_back(std::move(p.text));
  return out;
}

// The result is meant for comparing with list entries, not for running: "npm   test 2>&1" becomes
// "npm test" and can meet the entry of that name.
std::string StripSimpleRedirection(std::string_view part) {
  std::vector<std::string> kept;
  for (auto& w : base::Fields(part)) {
    if (!RE2::FullMatch(w, *Tables().simple_redirection)) kept.push_back(std::move(w));
  }
  return base::Join(kept, " ");
}

bool CommandPrefixCovers(std::string_view command, std::string_view prefix) {
  // An empty prefix begins every command, so it is refused here rather than covering everything.
  if (prefix.empty() || !base::StartsWith(command, prefix)) return false;
  if (command.size() == prefix.size()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Reading command[prefix.size()] is in range because equal lengths have already returned and the
  // command is therefore longer.
  return blank(prefix.back()) || blank(command[prefix.size()]);
}

// Callers use the length of the result as the weight of the match. With "git" and "git push"
// listed, "git push origin" gives "git push", weight 8; "*" weighs 1, so any longer match beats
// it.
std::string FindLongestPrefixMatch(std::string_view command, const std::vector<std::string>& patterns,
                                   PrefixEnd end) {
  std::string cmd = base::ToLower(base::TrimSpace(command));
  std::string best;
  for (const auto& raw : patterns) {
    std::string p = base::ToLower(base::TrimSpace(raw));
    if (p.empty()) continue;
    const bool match =
        p == "*" || (end == PrefixEnd::kWord ? CommandPrefixCovers(cmd, p) : base::StartsWith(cmd, p));
    if (match && p.size() > best.size()) best = std::move(p);
  }
  return best;
}

namespace {

// Both arguments are match lengths, with 0 for no match. Allow 8 against deny 3 approves; allow 3
// against deny 3 denies.
protocol::PermissionDecision Table(size_t allow, size_t deny) {
  if (allow > 0 && deny == 0) return protocol::kAutoApprove;
  if (allow == 0 && deny > 0) return protocol::kAutoDeny;
  if (allow == 0 && deny == 0) return protocol::kAskUser;
  return deny >= allow ? protocol::kAutoDeny : protocol::kAutoApprove;
}

// Holds references to the caller's lists, so it must not outlive them. `allow` and `deny` have to
// stay declared before the normalised copies, since members are initialised in that order and the
// copies read them. The copies are made once and serve all parts of a line.
struct Lists {
  const std::vector<std::string>& allow;
  const std::vector<std::string>& deny;
  std::vector<std::string> allow_n = detail::NormalizePatterns(allow);
  std::vector<std::string> deny_n = detail::NormalizePatterns(deny);
};

// One part of an analysed line. `approvable` is false when the part may not be approved
// whatever the lists say.
protocol::PermissionDecision DecidePart(const detail::PartFacts& part, bool approvable, const Lists& lists) {
  std::string raw = StripSimpleRedirection(part.text);
  // A part holding nothing but descriptor copies has no command left to judge, so it does not hold
  // up the others.
  if (base::TrimSpace(raw).empty()) return protocol::kAutoApprove;
  std::string allowed = FindLongestPrefixMatch(raw, lists.allow);
  size_t allow = allowed.size();
  size_t deny = FindLongestPrefixMatch(raw, lists.deny, PrefixEnd::kAnyByte).size();
  // What actually runs, read past quotes, wrappers, git's own options and nested
  // scripts: a deny match there denies the part unless a longer allow entry matches that
  // same text (an allow match on the written part does not speak for a command nested
  // in it).
  for (const auto& form : part.forms) {
    size_t d = detail::LongestCertainMatch(form, lists.deny_n, PrefixEnd::kAnyByte);
    // The test for d > 0 matters: with no match on either side, 0 >= 0 would deny every unlisted
    // command.
    if (d > 0 && d >= detail::LongestCertainMatch(form, lists.allow_n, PrefixEnd::kWord)) {
      return protocol::kAutoDeny;
    }
  }
  // Losing approval only sets the allow weight to 0. Table then denies on a deny match and asks
  // otherwise, so doubt about a part can never hide a denial.
  approvable =
      approvable && part.plain && !detail::DenySuspected(part, lists.deny_n, detail::NormalizePattern(allowed));
  return Table(approvable ? allow : 0, deny);
}

}  // namespace

protocol::PermissionDecision GetSingleCommandDecision(std::string_view command, const std::vector<std::string>& allow,
                                                      const std::vector<std::string>& deny) {
  if (base::TrimSpace(command).empty()) return protocol::kAutoApprove;
  Lists lists{allow, deny};
  auto facts = detail::AnalyzeCommand(command);
  // With two or more parts none is approvable, but each is still judged, so a denied one is found.
  const bool approvable = facts.certain && !facts.dangerous && facts.parts.size() == 1;
  bool asked = false;
  for (const auto& part : facts.parts) {
    auto d = DecidePart(part, approvable, lists);
    if (d == protocol::kAutoDeny) return d;
    // Remembered rather than returned, because a later part may still be denied, and a denial
    // outranks a question.
    asked = asked || d != protocol::kAutoApprove;
  }
  return asked ? protocol::kAskUser : protocol::kAutoApprove;
}

protocol::PermissionDecision GetCommandDecision(std::string_view command, const std::vector<std::string>& allow,
                                                const std::vector<std::string>& deny) {
  std::string_view line = base::TrimSpace(command);
  if (line.empty()) return protocol::kAutoApprove;
  Lists lists{allow, deny};
  auto facts = detail::AnalyzeCommand(line);
  bool all_approved = true;
  for (const auto& part : facts.parts) {
    // Unlike GetSingleCommandDecision, only certainty is passed on here, so a line of several
    // parts can be approved part by part.
    auto d = DecidePart(part, facts.certain, lists);
    if (d == protocol::kAutoDeny) return d;
    all_approved = all_approved && d == protocol::kAutoApprove;
  }
  // Comes after the loop so that a denied part wins over the question a dangerous substitution
  // calls for.
  if (facts.dangerous) return protocol::kAskUser;
  return all_approved ? protocol::kAutoApprove : protocol::kAskUser;
}

// Deny entries play no role here, so true is not a decision to run the line; GetCommandDecision
// weighs both lists.
bool HasAllowedCommandMatch(std::string_view command, const std::vector<std::string>& allow) {
  auto facts = detail::AnalyzeCommand(command);
  if (!facts.certain || facts.dangerous) return false;
  for (const auto& part : facts.parts) {
    if (!part.plain) return false;
    if (FindLongestPrefixMatch(StripSimpleRedirection(part.text), allow).empty()) return false;
  }
  return true;
}

// The text is searched as given, without regard to quoting, so a form inside single quotes counts
// as well.
bool ContainsDangerousSubstitution(std::string_view text) {
  for (const auto& re : Tables().dangerous) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

// For "--no-pager log -3" the loop stops at k = 1, `sub` is "log" and `rest` holds "-3". "-C dir
// status" fails at its first word.
bool IsSafeGitCommand(const std::vector<std::string>& args) {
  size_t k = 0;
  // Options before the subcommand may point git at another repository, configuration
  // or program folder; only these harmless ones pass.
  for (; k < args.size() && base::StartsWith(args[k], "-"); ++k) {
    if (!base::OneOf(args[k], {"--no-pager", "-P", "--no-optional-locks"})) return false;
  }
  // A bare "git", or one with only leading options, has no subcommand and is not safe.
  if (k == args.size() || !InTable(kSafeGitSubcommands, args[k])) return false;
  const std::string& sub = args[k];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
  for (const auto& w : args) {
    // diff, log and show can write their result to the named file. Shortened spellings such as
    // "--out=f" are caught by the abbreviation test.
    if (w == "--output" || base::StartsWith(w, "--output=") || LongOptionAbbreviates(w, {"output"})) return false;
  }
  if (sub == "grep") {
    for (const auto& w : rest) {
      // This option starts a pager program on the matching files; a cluster such as "-nO" counts
      // too.
      if (ShortClusterHas(w, "O") || LongOptionAbbreviates(w, {"open-files-in-pager"})) return false;
    }
  }
  if (sub == "branch") return IsBranchListing(rest);
  // The remotes' names only: their addresses may carry a token.
  if (sub == "remote") return rest.empty();
  return true;
}

bool IsSafeFindCommand(const std::vector<std::string>& args) {
  for (const auto& w : args) {
    // The "-fprint" test is by prefix, so it also covers "-fprint0" and "-fprintf". Like "-fls",
    // these write to a file; the others run programs or delete.
    if (base::OneOf(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls"}) || base::StartsWith(w, "-fprint")) {
      return false;
    }
  }
  return true;
}

// Text tests come first, then the parsed form must be one plain part, then program and arguments
// are checked. A blank line is not safe here, although GetCommandDecision approves it.
bool IsSafeCommand(std::string_view command) {
  std::string_view line = base::TrimSpace(command);
  if (line.empty()) return false;
  for (auto m : kShellMetacharacters) {
    if (base::Contains(line, m)) return false;
  }
  // A single "&" runs what precedes it in the background and goes on with the rest.
  if (base::Contains(line, "&") || line.find('\0') != std::string_view::npos) return false;

  auto parsed = shell::ParseCommandLine(line);
  if (!parsed.certain || parsed.parts.size() != 1) return false;
  const auto& part = parsed.parts[0];
  if (part.substitution || part.file_redirection || part.grouping || part.expansion) return false;
  if (part.words.empty()) return false;

  // The program: written plainly, no assignment in front, and when named by a path,
  // one of the system's own.
  const auto& first = part.words[0];
  if (first.quoted || first.HasUnsure() || first.raw != first.text || base::Contains(first.text, "=")) return false;
  std::string prog = first.text;
  size_t slash = prog.rfind('/');
  if (slash != std::string::npos) {
    std::string_view dir = std::string_view(prog).substr(0, slash);
    // "/usr/bin/cat" passes as "cat"; "./cat" fails on its folder, and "/bin/" fails because no
    // name follows the slash.
    if (!InTable(kSystemProgramDirs, dir) || slash + 1 == prog.size()) return false;
    prog = prog.substr(slash + 1);
  }
  if (!InTable(kSafeCommands, prog) && prog != "git" && prog != "find") return false;

  std::vector<std::string> args;
  for (size_t k = 1; k < part.words.size(); ++k) {
    const auto& w = part.words[k];
    if (InTable(kOptionGuarded, prog) && w.HasUnsure() && (w.unsure[0] != shell::kSure || w.text[0] == '-')) {
      return false;
    }
    // The text with quotes removed is passed on, so the option tests see the word as the program
    // would receive it.
    args.push_back(w.text);
  }
  return ToolArgsSafe(prog, args);
}

// Lower-cased first because the tables hold lower-case names. An empty prefix is reported as not
// risky.
bool IsRiskyCommandApprovalPrefix(std::string_view prefix) {
  std::string p = base::ToLower(base::TrimSpace(prefix));
  if (p.empty()) return false;
  if (ContainsDangerousSubstitution(p) || InTable(kRiskyApprovalPrefixes, p)) return true;
  return RiskyWords(base::Fields(p), 0);
}

// Gathers candidate words from the raw text, the shell's reading and home-folder expansion, then
// tests them all. One outside word is enough, so the readings can only add findings, not cancel
// one another.
bool CommandMentionsPathOutsideRoot(std::string_view command, std::string_view root) {
  std::string r = paths::Clean(base::TrimSpace(root));
  if (base::TrimSpace(root).empty() || r == ".") return false;

  std::vector<std::string> words;
  for (auto& w : base::Fields(command)) {
    // Trims what prose or grouping leaves around a path: in "(cd /tmp)" the second word becomes
    // "/tmp".
    std::string_view t = w;
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    while (!t.empty() && (t.back() == ',' || t.back() == ')')) t.remove_suffix(1);
    words.emplace_back(t);
  }
  // The same words as the shell reads them (quotes inside a word, $'...'), and the
  // values of --option=value words.
  for (const auto& part : shell::ParseCommandLine(command).parts) {
    std::vector<shell::Word> all = part.words;
    all.insert(all.end(), part.redirect_targets.begin(), part.redirect_targets.end());
    for (const auto& w : all) {
      // What the shell would make of such a word is not known; its raw spelling is already in the
      // list from the first loop.
      if (w.HasUnsure()) continue;
      words.push_back(w.text);
      size_t eq = w.text.find('=');
      // With root "/work/app", "--file=/etc/hosts" does not begin with a slash and would pass as
      // relative; its value "/etc/hosts" is what shows it to be outside.
      if (eq != std::string::npos) words.push_back(w.text.substr(eq + 1));
    }
  }
  std::string home;
  // The size is fixed in n before the loop, so expansions appended here are not visited again.
  for (size_t k = 0, n = words.size(); k < n; ++k) {
    const std::string& w = words[k];
    if (w == "~" || base::StartsWith(w, "~/")) {
      if (home.empty()) {
        auto h = platform::HomeDir();
        // When the home folder is unknown, "/" stands in for it, which still makes the word
        // absolute and so comparable with the root.
        home = h ? h->string() : "/";
      }
      // `w` refers into `words` and may dangle once this call grows the vector, so it must not be
      // used afterwards.
      words.push_back(home + w.substr(1));
    }
  }
  for (const auto& w : words) {
    if (OutsideRoot(r, w)) return true;
  }
  return false;
}

}  // namespace quorvane::safeguard
