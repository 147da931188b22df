#include "safeguard/command_reads.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <system_error>
#include <vector>

#include "base/glob.hpp"
#include "base/text.hpp"
#include "git/history.hpp"
#include "git/repo_config.hpp"
#include "platform/fs.hpp"
#include "safeguard/command_safety.hpp"
#include "safeguard/shell_syntax.hpp"

namespace quorvane::safeguard {
namespace {

namespace fs = std::filesystem;

// Programs of the safe list that read no file their words name ("date -f" does).
bool ReadsNothing(std::string_view prog) {
  return base::OneOf(prog, {"echo", "id", "pwd", "type", "uname", "which", "whoami"});
}

// Devices that hold nothing of anyone's.
bool HarmlessDevice(std::string_view path) {
  return base::OneOf(path, {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"});
}

// How a search program reads its options: the short letters and long names that take
// a value, and the ones that give the pattern (then every operand is a file).
struct Options {
  std::string_view short_valued;
  std::initializer_list<std::string_view> long_valued;
  std::string_view short_pattern;
  std::initializer_list<std::string_view> long_pattern;
  bool abbreviations = false;  // "--con" may stand for "--context"
};

const Options kGrepOptions{
    "ABCDdefm",
    {"after-context", "before-context", "context", "devices", "directories", "regexp", "file", "max-count", "label",
     "include", "exclude", "exclude-from", "exclude-dir", "binary-files", "group-separator"},
    "ef",
    {"regexp", "file"},
    true};

const Options kRipgrepOptions{
    "ABCEMTdefgjmrt",
    {"after-context", "before-context", "context", "color", "colors", "context-separator", "dfa-size-limit",
     "encoding", "engine", "field-context-separator", "field-match-separator", "file", "glob", "hostname-bin",
     "hyperlink-format", "iglob", "ignore-file", "max-columns", "max-count", "max-depth", "max-filesize",
     "path-separator", "pre", "pre-glob", "regex-size-limit", "regexp", "replace", "sort", "sortr", "threads",
     "type", "type-add", "type-clear", "type-not", "generate"},
    "ef",
    {"regexp", "file"},
    false};

const Options kGitGrepOptions{"ABCefm",
                              {"after-context", "before-context", "context", "max-depth", "threads", "max-count"},
                              "ef",
                              {"regexp", "file"},
                              true};

bool NamesOption(std::string_view name, std::initializer_list<std::string_view> names, bool abbreviations) {
  for (auto n : names) {
    if (n == name || (abbreviations && !name.empty() && base::StartsWith(n, name))) return true;
  }
  return false;
}

// A search line's words read by its option table.
struct Reading {
  std::vector<std::string> flags;                            // "-r", "--hidden": every option seen
  std::vector<std::pair<std::string, std::string>> values;  // option and its value
  std::vector<std::string> operands;
  bool pattern_given = false;  // by -e or -f: no operand is the pattern
};

Reading Read(const std::vector<std::string>& words, const Options& o) {
  Reading r;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "--") {
      r.operands.insert(r.operands.end(), words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      r.operands.push_back(w);
      continue;
    }
    if (base::StartsWith(w, "--")) {
      size_t eq = w.find('=');
      std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      r.flags.push_back("--" + name);
      const bool pattern = NamesOption(name, o.long_pattern, o.abbreviations);
      r.pattern_given = r.pattern_given || pattern;
      if (eq != std::string::npos) {
        r.values.emplace_back("--" + name, w.substr(eq + 1));
      } else if (NamesOption(name, o.long_valued, o.abbreviations) && k + 1 < words.size()) {
        r.values.emplace_back("--" + name, words[++k]);
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      r.flags.push_back(std::string("-") + c);
      if (o.short_pattern.find(c) != std::string_view::npos) r.pattern_given = true;
      if (o.short_valued.find(c) == std::string_view::npos) continue;
      if (j + 1 < w.size()) {
        r.values.emplace_back(std::string("-") + c, w.substr(j + 1));
      } else if (k + 1 < words.size()) {
        r.values.emplace_back(std::string("-") + c, words[++k]);
      }
      break;
    }
  }
  return r;
}

bool Has(const Reading& r, std::initializer_list<std::string_view> flags) {
  return std::any_of(r.flags.begin(), r.flags.end(), [&](const std::string& f) { return base::OneOf(f, flags); });
}

// What a folder walk leaves out, as the searching program would.
struct Walk {
  bool hidden = true;   // names beginning with "."
  bool git_dir = true;  // ".git" folders
};

class Judge {
 public:
  explicit Judge(const CommandWorkspace& ws) : ws_(ws), root_(ws.Root()) {}

  // The texts a word stands for once the shell has read it: its matches for a pattern
  // word (none when it matches nothing), its text with a leading "~" made HOME. nullopt
  // when that cannot be known.
  std::optional<std::vector<std::string>> Texts(const shell::Word& w) {
    std::string text = w.text;
    std::vector<unsigned char> unsure = w.unsure;
    if (!w.raw.empty() && w.raw[0] == '~') {
      if (text != "~" && !base::StartsWith(text, "~/")) return std::nullopt;  // ~user, ~+, ~-
      const std::string home = Home();
      text = home + text.substr(1);
      unsure.insert(unsure.begin(), home.size() - 1, shell::kSure);
    }
    if (!w.HasUnsure()) return std::vector<std::string>{std::move(text)};
    if (text[0] == '-') return std::nullopt;
    return Glob(text, unsure);
  }

  // A path a word names; true when nothing is there or the file tools would read it.
  bool Named(std::string_view path) {
    if (path.empty() || path == "-" || HarmlessDevice(path)) return true;
    std::error_code ec;
    if (fs::symlink_status(Abs(path), ec).type() == fs::file_type::not_found) return true;
    return Judged(path);
  }

  // A path of the repository named after "<revision>:": judged whether on disk or not.
  bool Judged(std::string_view path) {
    if (path.empty()) return true;
    auto rel = ws_.Inside(path);
    return rel && ws_.Readable(path, *rel);
  }

  // A path and, when it is a folder, everything below it.
  bool Tree(std::string_view path, Walk walk) {
    if (!Named(path)) return false;
    std::error_code ec;
    if (!fs::is_directory(Abs(path), ec)) return true;
    auto rel = ws_.Inside(path);
    if (!rel) return false;
    std::set<std::string> seen{*rel};
    return Below(*rel, walk, seen);
  }

  // Spends one of the names the line may make us look at.
  bool Spend() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }

 private:
  fs::path Abs(std::string_view path) const {
    fs::path p{std::string(path)};
    return p.is_absolute() ? p : fs::path(root_) / p;
  }

  std::string Home() {
    if (!home_) {
      auto h = platform::HomeDir();
      home_ = h && !h->empty() ? h->string() : std::string("/");
    }
    return *home_;
  }

  bool Below(const std::string& dir_rel, Walk walk, std::set<std::string>& seen) {
    std::error_code ec;
    const fs::path dir = dir_rel == "." ? fs::path(root_) : fs::path(root_) / dir_rel;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
      if (ec || !Spend()) return false;
      const std::string name = it->path().filename().string();
      if ((!walk.hidden && name.front() == '.') || (!walk.git_dir && name == ".git")) continue;
      const std::string rel = dir_rel == "." ? name : dir_rel + "/" + name;
      const bool link = it->is_symlink(ec);
      std::string real = rel;
      if (link) {
        auto r = ws_.Inside(rel);
        if (!r) return false;
        real = *r;
      }
      if (!ws_.Readable(rel, real)) return false;
      // The entry's own type comes with the listing; a link's target needs a look-up.
      if (!(link ? fs::is_directory(it->path(), ec) : it->is_directory(ec))) continue;
      if (!seen.insert(real).second) continue;
      if (!Below(real, walk, seen)) return false;
    }
    return !ec;
  }

  // The names a pattern word matches, element by element as the shell walks them.
  std::optional<std::vector<std::string>> Glob(const std::string& text, const std::vector<unsigned char>& unsure) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (unsure[i] != shell::kPattern) continue;
      if (text[i] == '{' || text[i] == '}' || text[i] == ',') return std::nullopt;  // a brace list
      if (text[i] == '[' && text.find(":]", i) != std::string::npos) return std::nullopt;  // a class
    }
    std::vector<std::string> current{text[0] == '/' ? "/" : ""};
    size_t start = text[0] == '/' ? 1 : 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      const std::string element = text.substr(start, slash - start);
      std::string pattern;
      bool wild = false;
      for (size_t i = start; i < slash; ++i) {
        const char c = text[i];
        const bool set_start = i > start && text[i - 1] == '[' && unsure[i - 1] == shell::kPattern;
        if (unsure[i] == shell::kPattern) {
          wild = true;
          pattern += c;
        } else if (c == '!' && set_start) {
          pattern += '^';  // the shell's negated set
        } else {
          // A plain "]" closes a set the shell opened; outside one it is literal anyway.
          if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
          pattern += c;
        }
      }
      std::vector<std::string> next;
      for (const auto& at : current) {
        auto join = [&](std::string_view name) {
          if (at.empty()) return std::string(name);
          return at == "/" ? "/" + std::string(name) : at + "/" + std::string(name);
        };
        if (element.empty()) {
          next.push_back(at);
          continue;
        }
        if (!wild) {
          next.push_back(join(element));
          continue;
        }
        std::vector<std::string> names;
        if (element.front() == '.') names = {".", ".."};
        std::error_code ec;
        for (fs::directory_iterator it(Abs(at.empty() ? "." : at), ec), end; !ec && it != end; it.increment(ec)) {
          names.push_back(it->path().filename().string());
        }
        for (const auto& name : names) {
          if (!Spend()) return std::nullopt;
          if (name.front() == '.' && element.front() != '.') continue;
          if (base::GlobMatch(pattern, name)) next.push_back(join(name));
        }
      }
      current = std::move(next);
      if (slash == text.size()) break;
      start = slash + 1;
    }
    return current;
  }

  const CommandWorkspace& ws_;
  std::string root_;
  std::optional<std::string> home_;
  size_t budget_ = kMaxJudgedPaths;
};

// The paths an option or operand word may name: itself, the value of "--x=value", and
// for a word of short options every text that follows one of its letters: any letter
// may be one that takes the rest of the word as its value ("-uf.env" gives "f.env" to
// -u, ".env" to -f, "env" to -.), and the option tables of the programs are not known.
std::vector<std::string> Candidates(const std::string& text) {
  if (text.size() < 2 || text[0] != '-') return {text};
  if (text == "--") return {};
  std::vector<std::string> out;
  if (text[1] == '-') {
    size_t eq = text.find('=');
    if (eq != std::string::npos) out.push_back(text.substr(eq + 1));
    return out;
  }
  for (size_t j = 2; j < text.size(); ++j) out.push_back(text.substr(j));
  return out;
}

// The roots a search walks: its operands past the pattern, else the working folder.
std::vector<std::string> SearchRoots(const Reading& r) {
  std::vector<std::string> roots(r.operands.begin() + (r.pattern_given || r.operands.empty() ? 0 : 1),
                                 r.operands.end());
  if (roots.empty()) roots.emplace_back(".");
  // A first operand taken for the pattern is walked too when it is a path.
  if (!r.pattern_given && !r.operands.empty()) roots.push_back(r.operands.front());
  return roots;
}

bool GitRunsNothingOfTheRepository(const std::string& root) {
  auto programs = git::RepositoryPrograms(root);
  return programs && programs->empty();
}

}  // namespace

bool IsSafeCommandInWorkspace(std::string_view command, const CommandWorkspace& workspace) {
  if (!IsSafeCommand(command)) return false;
  const auto line = shell::ParseCommandLine(base::TrimSpace(command));
  if (!line.certain || line.parts.size() != 1) return false;
  const auto& words = line.parts[0].words;
  // A program named by a path that leads into the workspace is the repository's own.
  if (base::Contains(words[0].text, "/") && workspace.Inside(words[0].text)) return false;
  std::string prog = words[0].text.substr(words[0].text.rfind('/') + 1);
  if (ReadsNothing(prog)) return true;

  Judge judge(workspace);
  size_t first = 1;
  if (prog == "git") {
    if (!GitRunsNothingOfTheRepository(workspace.Root())) return false;
    while (first < words.size() && base::StartsWith(words[first].text, "-")) ++first;
    ++first;  // the sub-command
  }

  // Every word, as the program gets it.
  std::vector<std::string> texts;
  for (size_t k = first; k < words.size(); ++k) {
    auto t = judge.Texts(words[k]);
    if (!t) return false;
    texts.insert(texts.end(), t->begin(), t->end());
  }
  std::vector<std::string> named;  // every path a word may name
  for (const auto& t : texts) {
    // Names read from a file, under any abbreviation of the option ("--files0=names"),
    // or a short option glued to others ("file -bf names").
    if (detail::LongOptionAbbreviates(t, {"files0-from"}) ||
        (prog == "file" && (detail::ShortClusterHas(t, "f") || detail::LongOptionAbbreviates(t, {"files-from"})))) {
      return false;
    }
    for (auto& c : Candidates(t)) {
      if (!judge.Spend() || !judge.Named(c)) return false;
      named.push_back(std::move(c));
    }
  }

  const std::string sub = prog == "git" && first - 1 < words.size() ? words[first - 1].text : "";
  if (prog == "git") {
    for (const auto& t : texts) {
      size_t colon = t.find(':');
      if (t.empty() || t[0] == '-' || colon == std::string::npos) continue;
      if (!judge.Judged(t.substr(colon + 1))) return false;
    }
  }

  // Searches that walk folders.
  std::vector<std::string> roots;
  Walk walk;
  if (prog == "grep") {
    Reading r = Read(texts, kGrepOptions);
    bool recursive = Has(r, {"-r", "-R"});
    for (const auto& f : r.flags) {
      if (f.size() > 2 && (NamesOption(f.substr(2), {"recursive", "dereference-recursive"}, true))) recursive = true;
    }
    for (const auto& [option, value] : r.values) {
      if ((option == "-d" || NamesOption(option.substr(2), {"directories"}, true)) && value == "recurse") {
        recursive = true;
      }
    }
    if (recursive) roots = SearchRoots(r);
  } else if (prog == "rg") {
    Reading r = Read(texts, kRipgrepOptions);
    roots = SearchRoots(r);
    walk.hidden = Has(r, {"--hidden", "-.", "-u", "--unrestricted"});
  } else if (prog == "git") {
    const bool no_index = std::find(texts.begin(), texts.end(), "--no-index") != texts.end();
    const bool untracked = std::find(texts.begin(), texts.end(), "--untracked") != texts.end();
    // "status -v" shows the staged changes, "-vv" those of the work tree too, as diff does.
    auto verbose = [](const std::string& t) {
      return detail::ShortClusterHas(t, "v") || detail::LongOptionAbbreviates(t, {"verbose"});
    };
    const bool verbose_status = sub == "status" && std::any_of(texts.begin(), texts.end(), verbose);
    // What git shows of the work tree: the files it tracks.
    if ((base::OneOf(sub, {"blame", "diff", "grep", "log", "show"}) || verbose_status) && !no_index) {
      auto tracked = git::TrackedPaths(workspace.Root());
      if (!tracked) return false;
      // A path above the workspace (in a larger repository) is outside it: asked.
      auto outside = [](const std::string& path) { return path == ".." || base::StartsWith(path, "../"); };
      for (const auto& path : *tracked) {
        if (outside(path) || !workspace.Readable(path, path)) return false;
      }
      // And of every revision: any path the history holds, and an object no ref
      // reaches to a line that may name one by its id.
      auto history = git::ReadHistory(workspace.Root(), kMaxHistoryObjects);
      if (!history) return false;
      for (const auto& path : history->paths) {
        if (!judge.Spend() || outside(path) || !workspace.Readable(path, path)) return false;
      }
      if (history->unreachable && std::any_of(texts.begin(), texts.end(), git::MayNameObjectId)) return false;
    }
    if (sub == "grep" && (no_index || untracked)) {
      roots = SearchRoots(Read(texts, kGitGrepOptions));
      walk.git_dir = false;
    }
    if (sub == "diff" && no_index) roots = named;  // folders compared file by file
  } else if (prog == "diff") {
    roots = named;
  }
  for (const auto& root : roots) {
    if (!judge.Tree(root, walk)) return false;
  }
  return true;
}

}  // namespace quorvane::safeguard
