#include "safeguard/command_analysis.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "git/runner.hpp"
#include "safeguard/command_safety.hpp"
#include "safeguard/shell_syntax.hpp"

namespace quorvane::safeguard::detail {
namespace {

using shell::Word;

// Nested scripts are read this deep (sh -c "sh -c '...'"); deeper ones are opaque.
constexpr int kMaxDepth = 4;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

Form LowerForm(std::string_view text) {
  Form f;
  f.text.reserve(text.size());
  for (char c : text) f.text += Lower(c);
  f.unsure.assign(f.text.size(), shell::kSure);
  return f;
}

// The words from `from` on, joined by single spaces; the first one reduced to its last
// path element when `base_first` is set.
Form Join(const std::vector<Word>& words, size_t from, bool base_first) {
  Form f;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) {
      f.text += ' ';
      f.unsure.push_back(shell::kSure);
    }
    const Word& w = words[k];
    size_t off = 0;
    if (k == from && base_first) {
      size_t slash = w.text.rfind('/');
      if (slash != std::string::npos && slash + 1 < w.text.size()) off = slash + 1;
    }
    for (size_t j = off; j < w.text.size(); ++j) {
      f.text += Lower(w.text[j]);
      f.unsure.push_back(w.unsure[j]);
    }
  }
  return f;
}

std::string JoinText(const std::vector<Word>& words, size_t from) {
  std::string out;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) out += ' ';
    out += words[k].text;
  }
  return out;
}

std::string BaseName(std::string_view text) {
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool IsAssignmentText(std::string_view t) {
  if (t.empty() || !(std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  for (size_t k = 1; k < t.size(); ++k) {
    char c = t[k];
    if (c == '=' || (c == '+' && k + 1 < t.size() && t[k + 1] == '=')) return true;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return false;
}

// NAME=value before a command: the name must be written without quotes.
bool IsAssignment(const Word& w) { return IsAssignmentText(w.raw) && IsAssignmentText(w.text); }

// Programs that run the command given in their arguments.
struct Wrapper {
  std::string_view name;
  std::string_view short_with_arg;  // option letters that take a value
  std::initializer_list<std::string_view> long_with_arg;
  bool operand = false;          // one operand before the command (timeout's duration)
  std::string_view lookup_only;  // option letters that make it run nothing
};

const Wrapper kWrappers[] = {
    {"env", "uCS", {"unset", "chdir", "split-string"}, false, ""},
    {"nice", "n", {"adjustment"}, false, ""},
    {"nohup", "", {}, false, ""},
    {"setsid", "", {}, false, ""},
    {"builtin", "", {}, false, ""},
    {"command", "", {}, false, "vV"},
    {"exec", "a", {}, false, ""},
    {"time", "fo", {"format", "output"}, false, ""},
    {"timeout", "sk", {"signal", "kill-after"}, true, ""},
    {"sudo",
     "ugCDhprtTU",
     {"user", "group", "chdir", "host", "prompt", "role", "type", "other-user", "close-from", "command-timeout"},
     false,
     ""},
    {"doas", "uC", {}, false, ""},
    {"xargs",
     "adEILnPs",
     {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"},
     false,
     ""},
    {"stdbuf", "ioe", {"input", "output", "error"}, false, ""},
    {"ionice", "cnp", {"class", "classdata", "pid"}, false, ""},
    {"chrt", "", {}, true, ""},
    {"taskset", "", {}, true, ""},
    {"busybox", "", {}, false, ""},
    {"unbuffer", "", {}, false, ""},
};

const Wrapper* FindWrapper(std::string_view name) {
  for (const auto& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool IsShell(std::string_view name) {
  return base::OneOf(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "pwsh", "powershell"});
}

// Settings git may be given on its command line that name no program and no other
// command: colours, hints and the author's name. Any other "-c" (an alias, core.*,
// a pager, a diff or filter driver, an include...) may make git run something else.
bool HarmlessGitSetting(std::string_view key) {
  for (std::string_view prefix : {"color.", "advice.", "column."}) {
    if (base::StartsWith(key, prefix)) return true;
  }
  return key == "user.name" || key == "user.email" || key == "init.defaultbranch";
}

// The key of a "-c key=value" or "--config-env=key=variable" setting, lower case.
std::string SettingKey(std::string_view setting) {
  std::string key(setting.substr(0, setting.find('=')));
  for (char& c : key) c = Lower(c);
  return key;
}

class Collector {
 public:
  std::vector<Form> forms;
  bool opaque = false;
  bool configures = false;  // sets up git to run another program or command

  void Part(const shell::Part& p, int depth) {
    // Git's configuration from the environment, however it is put there (an
    // assignment, env, export, declare).
    for (const auto& w : p.words) {
      if (base::StartsWith(w.text, "GIT_CONFIG") && base::Contains(w.text, "=")) configures = true;
    }
    forms.push_back(Join(p.words, 0, false));
    Words(p.words, 0, depth);
    for (const auto& body : p.substitutions) Script(body, depth + 1);
  }

  void Script(std::string_view script, int depth) {
    if (depth > kMaxDepth) {
      opaque = true;
      return;
    }
    auto line = shell::ParseCommandLine(script);
    if (!line.certain) opaque = true;
    for (const auto& p : line.parts) {
      forms.push_back(LowerForm(p.text));
      Part(p, depth);
    }
  }

  // The command a word list runs, once leading assignments, keywords and wrappers are
  // taken away, and the commands nested in it.
  void Words(const std::vector<Word>& words, size_t k, int depth) {
    if (depth > kMaxDepth) {
      opaque = true;
      return;
    }
    const size_t n = words.size();
    for (int guard = 0; guard < 64 && k < n; ++guard) {
      const Word& w = words[k];
      if (IsAssignment(w)) {
        ++k;
        continue;
      }
      if (w.HasUnsure()) break;
      if (base::OneOf(w.text, {"!", "{", "}", "then", "do", "else", "elif", "if", "while", "until", "coproc"})) {
        ++k;
        continue;
      }
      if (w.text == "function") {
        k += 2;
        continue;
      }
      std::string name = BaseName(w.text);
      if (name == "eval") {
        forms.push_back(Join(words, k, true));
        Script(JoinText(words, k + 1), depth + 1);
        return;
      }
      if (name == "watch") {
        forms.push_back(Join(words, k, true));
        size_t j = k + 1;
        while (j < n && base::StartsWith(words[j].text, "-")) {
          const std::string& t = words[j].text;
          if (t == "-n" || t == "--interval" || t == "-q" || t == "--equexit") ++j;
          ++j;
        }
        Script(JoinText(words, j), depth + 1);
        return;
      }
      const Wrapper* wr = FindWrapper(name);
      if (!wr) break;
      forms.push_back(Join(words, k, true));
      k = SkipWrapper(*wr, words, k + 1, depth);
    }
    if (k >= n) return;
    forms.push_back(Join(words, k, true));
    Nested(words, k, depth);
  }

 private:
  // Index of the command a wrapper runs; n when it runs none (or its command was read
  // as a script here).
  size_t SkipWrapper(const Wrapper& wr, const std::vector<Word>& words, size_t k, int depth) {
    const size_t n = words.size();
    for (; k < n; ++k) {
      const std::string& t = words[k].text;
      if (t == "--") {
        ++k;
        break;
      }
      if (wr.name == "env" && (IsAssignmentText(t) || t == "-")) continue;
      if (t.size() < 2 || t[0] != '-') break;
      if (base::StartsWith(t, "--")) {
        size_t eq = t.find('=');
        std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (wr.name == "env" && name == "split-string") {
          std::string script = eq != std::string::npos ? t.substr(eq + 1) : (k + 1 < n ? words[++k].text : "");
          Script(script + " " + JoinText(words, k + 1), depth + 1);
          return n;
        }
        if (eq == std::string::npos && base::OneOf(name, wr.long_with_arg)) ++k;
        continue;
      }
      for (size_t j = 1; j < t.size(); ++j) {
        char o = t[j];
        if (!wr.lookup_only.empty() && wr.lookup_only.find(o) != std::string_view::npos) return n;
        if (wr.name == "env" && o == 'S') {
          std::string script = j + 1 < t.size() ? t.substr(j + 1) : (k + 1 < n ? words[++k].text : "");
          Script(script + " " + JoinText(words, k + 1), depth + 1);
          return n;
        }
        if (wr.short_with_arg.find(o) != std::string_view::npos) {
          if (j + 1 == t.size()) ++k;  // the value is the next word
          break;
        }
      }
    }
    if (wr.operand && k < n) ++k;
    return k;
  }

  // git past its own options: the sub-command as a deny rule reads it ("git -C . push"
  // is "git push"), an alias set on the same line read as what it stands for.
  void Git(const std::vector<Word>& words, size_t k, int depth) {
    const size_t n = words.size();
    std::vector<std::string> settings;
    size_t j = k + 1;
    bool skipped = false;
    while (j < n) {
      const std::string& t = words[j].text;
      if (words[j].HasUnsure() || t.empty() || t[0] != '-' || t == "--") break;
      skipped = true;
      if (git::GlobalOptionTakesValue(t)) {
        if (j + 1 < n && (t == "-c" || t == "--config-env")) settings.push_back(words[j + 1].text);
        j += 2;
        continue;
      }
      if (base::StartsWith(t, "--config-env=")) settings.push_back(t.substr(13));
      if (base::StartsWith(t, "--exec-path=")) configures = true;  // git's own programs from elsewhere
      ++j;
    }
    for (const auto& s : settings) {
      if (!HarmlessGitSetting(SettingKey(s))) configures = true;
    }
    if (j >= n) return;
    std::string rest = JoinText(words, j + 1);
    std::string sub = words[j].text;
    for (char& c : sub) c = Lower(c);
    for (const auto& s : settings) {
      size_t eq = s.find('=');
      if (eq == std::string::npos || SettingKey(s) != "alias." + sub) continue;
      std::string_view value = base::TrimSpace(std::string_view(s).substr(eq + 1));
      if (base::StartsWith(value, "!")) {
        Script(std::string(value.substr(1)) + " " + rest, depth + 1);
      } else {
        forms.push_back(LowerForm("git " + std::string(value) + " " + rest));
      }
    }
    if (!skipped) return;
    Form f = LowerForm("git ");
    Form tail = Join(words, j, false);
    f.text += tail.text;
    f.unsure.insert(f.unsure.end(), tail.unsure.begin(), tail.unsure.end());
    forms.push_back(std::move(f));
  }

  void Nested(const std::vector<Word>& words, size_t k, int depth) {
    const size_t n = words.size();
    std::string prog = BaseName(words[k].text);
    for (char& c : prog) c = Lower(c);
    if (prog == "git") {
      Git(words, k, depth);
      return;
    }
    if (IsShell(prog)) {
      const bool pwsh = prog == "pwsh" || prog == "powershell";
      bool inline_script = false;
      size_t j = k + 1;
      for (; j < n; ++j) {
        std::string t = words[j].text;
        for (char& c : t) c = Lower(c);
        if (t == "--" || t == "-") {
          ++j;
          break;
        }
        if (t.empty() || (t[0] != '-' && t[0] != '+')) break;
        if (pwsh) {
          if (base::StartsWith(t, "-e")) {  // -EncodedCommand: base64 text
            opaque = true;
            return;
          }
          if (base::StartsWith(t, "-c")) {
            inline_script = true;
            ++j;
            break;
          }
          continue;
        }
        if (base::StartsWith(t, "--")) {
          if (t == "--command") inline_script = true;
          if (t == "--rcfile" || t == "--init-file") ++j;
          continue;
        }
        if (t.find('c') != std::string::npos) inline_script = true;
        if (t.find('o') != std::string::npos) ++j;  // -o takes an option name
      }
      if (!inline_script || j >= n) return;
      if (words[j].HasUnsure()) {
        opaque = true;
        return;
      }
      Script(pwsh ? JoinText(words, j) : words[j].text, depth + 1);
      return;
    }
    if (prog == "find") {
      for (size_t j = k + 1; j < n; ++j) {
        if (!base::OneOf(words[j].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::vector<Word> sub;
        for (++j; j < n && words[j].text != ";" && words[j].text != "+"; ++j) sub.push_back(words[j]);
        Words(sub, 0, depth + 1);
      }
      return;
    }
    if (prog == "fd" || prog == "fdfind") {
      for (size_t j = k + 1; j < n; ++j) {
        if (!base::OneOf(words[j].text, {"-x", "-X", "--exec", "--exec-batch"})) continue;
        std::vector<Word> sub;
        for (++j; j < n && words[j].text != ";"; ++j) sub.push_back(words[j]);
        Words(sub, 0, depth + 1);
      }
    }
  }
};

bool IsBoundary(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ';':
    case '|':
    case '&':
    case '(':
    case ')':
    case '{':
    case '}':
    case '<':
    case '>':
    case '\'':
    case '"':
    case '`':
    case '=':
      return true;
    default:
      return false;
  }
}

enum class Hit { kNone, kCertain, kPossible };

// `patterns_count`: whether file-name patterns may stand for the pattern's text (they
// do in the command's own name, not in its arguments).
Hit MatchAt(const Form& f, size_t pos, std::string_view pattern, bool patterns_count = true) {
  for (size_t k = 0; k < pattern.size(); ++k) {
    size_t at = pos + k;
    if (at >= f.text.size()) return Hit::kNone;
    if (f.unsure[at] == shell::kPattern && !patterns_count) return Hit::kNone;
    if (f.unsure[at] != shell::kSure) return Hit::kPossible;
    if (f.text[at] != pattern[k]) return Hit::kNone;
  }
  return Hit::kCertain;
}

}  // namespace

LineFacts AnalyzeCommand(std::string_view line) {
  LineFacts facts;
  std::string_view trimmed = base::TrimSpace(line);
  facts.dangerous = ContainsDangerousSubstitution(trimmed);
  auto parsed = shell::ParseCommandLine(trimmed);
  facts.certain = parsed.certain;
  for (const auto& p : parsed.parts) {
    PartFacts pf;
    pf.text = p.text;
    pf.plain = !p.substitution && !p.file_redirection && !p.grouping;
    Collector c;
    c.forms.push_back(LowerForm(StripSimpleRedirection(p.text)));
    c.Part(p, 0);
    pf.plain = pf.plain && !c.configures;
    pf.opaque = c.opaque;
    pf.forms = std::move(c.forms);
    facts.parts.push_back(std::move(pf));
  }
  return facts;
}

std::string NormalizePattern(std::string_view pattern) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(pattern)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += Lower(c);
  }
  return out;
}

std::vector<std::string> NormalizePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    std::string n = NormalizePattern(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

size_t LongestCertainMatch(const Form& form, const std::vector<std::string>& patterns, PrefixEnd end) {
  size_t best = 0;
  for (const auto& p : patterns) {
    size_t len = 0;
    if (p == "*") {
      len = 1;
    } else if (MatchAt(form, 0, p) == Hit::kCertain &&
               (end == PrefixEnd::kAnyByte || p.size() == form.text.size() || p.back() == ' ' ||
                (form.text[p.size()] == ' ' && form.unsure[p.size()] == shell::kSure))) {
      len = p.size();
    }
    best = std::max(best, len);
  }
  return best;
}

bool DenySuspected(const PartFacts& part, const std::vector<std::string>& deny, std::string_view allowed) {
  bool any = false;
  for (const auto& p : deny) any = any || p != "*";
  if (!any) return false;
  if (part.opaque) return true;
  for (const Form& f : part.forms) {
    // Inner words inside the approved text are what the user approved.
    size_t skip = 0;
    if (!allowed.empty() && allowed != "*" && MatchAt(f, 0, allowed) == Hit::kCertain) skip = allowed.size();
    for (const auto& p : deny) {
      if (p == "*") continue;
      // The command itself: anything unsure may turn into the denied text.
      if (MatchAt(f, 0, p) == Hit::kPossible) return true;
      for (size_t i = std::max<size_t>(skip, 1); i < f.text.size(); ++i) {
        // An expansion is split into words as the shell likes, so each one may start a
        // word; file-name patterns only stand for whole argument words.
        const bool expansion_start = f.unsure[i] == shell::kExpansion && f.unsure[i - 1] != shell::kExpansion;
        const bool word_start = IsBoundary(f.text[i - 1]) && !IsBoundary(f.text[i]) && f.unsure[i] != shell::kPattern;
        if (!expansion_start && !word_start) continue;
        if (MatchAt(f, i, p, /*patterns_count=*/false) != Hit::kNone) return true;
      }
    }
  }
  return false;
}

}  // namespace quorvane::safeguard::detail
