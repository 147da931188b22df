/*
 * Turns the lines of the ignore file into RE2 expressions and tests workspace-relative paths, and
 * the words of shell commands, against them. A check first lets ReloadIfNeeded bring the patterns
 * up to date, then normalizes the path and takes the first pattern that matches. One shared mutex
 * guards the patterns together with the record of what was last read: matching shares it,
 * replacing or dropping takes it alone. While a pin is counted the reload step returns at once,
 * which keeps one set of patterns in force for a long walk.
 */
#include "safeguard/ignore.hpp"

#include <re2/re2.h>

#include <array>
#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "base/log.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "safeguard/path_glob.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

struct IgnoreMatcher::Pattern {
  Pattern(std::string l, const std::string& expr, const RE2::Options& o) : line(std::move(l)), re(expr, o) {}
  std::string line;
  RE2 re;
};

namespace {

std::optional<std::string> CompileExpr(std::string_view raw) {
  std::string p = base::ReplaceAll(base::TrimSpace(raw), "\\", "/");
  if (base::StartsWith(p, "./")) p.erase(0, 2);
  bool anchored = false;
  if (base::StartsWith(p, "/")) {
    anchored = true;
    p.erase(0, 1);
  }
  bool folder = false;
  if (base::EndsWith(p, "/")) {
    folder = true;
    p.pop_back();
  }
  if (p.empty()) return std::nullopt;
  std::string expr = "^";
  // The slash is looked for after the outer ones are gone, so "build/" still matches at any depth
  // while "src/build/" counts from the root.
  if (!anchored && p.find('/') == std::string::npos) expr += "(?:.*/)?";
  std::string literal;
  // Plain characters are gathered and quoted as one run, so a dot or a bracket in a pattern stands
  // for itself. Every wildcard branch must flush first, or the text before it would land after it.
  auto flush = [&] {
    if (!literal.empty()) expr += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      flush();
      if ((i == 0 || p[i - 1] == '/') && i + 2 < p.size() && p[i + 2] == '/') {
        // "**/" is any number of folders, none included: "**/.env" matches the root's
        // ".env" too, and "a/**/b" matches "a/b".
        expr += "(?:.*/)?";
        // Passes the second star and the slash, which the group already covers; the loop's own
        // step passes the first star.
        i += 2;
      } else {
        expr += ".*";
        ++i;
      }
    } else if (c == '*') {
      flush();
      expr += "[^/]*";
    } else if (c == '?') {
      flush();
      expr += "[^/]";
    } else {
      literal += c;
    }
  }
  flush();
  if (folder) expr += "(?:/.*)?";
  expr += "$";
  return expr;
}

// Only the last path component counts, so "/bin/cat" is a reader as much as "cat".
bool IsReader(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kReaders = {"awk",  "cat",  "grep", "head", "less",
                                                               "more", "rg",   "sed",  "tail"};
  size_t slash = word.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  for (auto r : kReaders) {
    if (r == base) return true;
  }
  return false;
}

// Separators end a word and are dropped: "cat a|grep b" gives cat, a, grep, b. Words that are
// empty once their outer quotes are removed are left out, which lets CheckCommand call `front()`
// without a test.
std::vector<std::string> CommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  auto push = [&] {
    std::string_view w = cur;
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
    cur.clear();
  };
  for (char c : command) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == ';' || c == '|') {
      push();
    } else {
      cur += c;
    }
  }
  push();
  return words;
}

}  // namespace

IgnoreMatcher::IgnoreMatcher(const fs::path& root)
    : root_(paths::Clean(root.string())), file_(root_ / std::string(kIgnoreFileName)) {}

IgnoreMatcher::~IgnoreMatcher() = default;

// The reload has to come before the count goes up, because it does nothing while a pin is counted.
// A pin taken while another lives therefore shares that one's patterns.
IgnoreMatcher::Pin::Pin(IgnoreMatcher& m) : m_(m) {
  m_.ReloadIfNeeded();
  m_.pins_.fetch_add(1);
}

IgnoreMatcher::Pin::~Pin() { m_.pins_.fetch_sub(1); }

void IgnoreMatcher::ReloadIfNeeded() {
  if (pins_.load() > 0) return;
  std::error_code ec;
  const auto kind = fs::symlink_status(file_, ec).type();
  // Tested before `ec`, since a missing file may set the error code as well.
  if (kind == fs::file_type::not_found) {
    DropPatterns();
    return;
  }
  if (ec) return;  // cannot be looked up: the patterns stay
  // A plain file is read again only when it changed; anything else (a link, a pipe)
  // is opened beneath the workspace on every look, which never blocks and reads only a
  // regular file there.
  std::optional<platform::FileVersion> version;
  if (kind == fs::file_type::regular) {
    // Taken before the text is read. If the file changes in between, the older version is stored
    // with the newer text, so the next look sees a difference and reads again.
    auto v = platform::VersionOf(file_);
    if (!v) return;
    version = *v;
    std::shared_lock lock(mu_);
    if (version_ && *version_ == *version) return;
  }
  auto text = platform::ReadFileBeneath(root_, std::string(kIgnoreFileName), platform::kSettingsFileMaxBytes);
  if (!text) {
    if (text.error().IsNotFound()) {
      DropPatterns();
    } else if (platform::IsRefusal(text.error())) {
      // Taken as absent, and said once for each reason.
      const std::string why = text.error().message();
      bool tell = false;
      {
        // The lock ends with this block because DropPatterns takes the same mutex. A successful
        // load clears `refused_`, after which the same reason is told again.
        std::unique_lock lock(mu_);
        tell = refused_ != why;
        refused_ = why;
      }
      if (tell) base::log::Warnf("{} is not used, so it blocks nothing: {}", kIgnoreFileName, why);
      DropPatterns();
    }
    return;  // another failure: the patterns stay
  }
  {
    std::shared_lock lock(mu_);
    // Without a version the text decides, provided the last read had none either. The `loaded_`
    // part matters at the start: `text_` is empty then, and a link to an empty file would pass for
    // one already read.
    if (!version && !version_ && text_ == *text && (loaded_ || !patterns_.empty())) return;
  }
  std::vector<std::shared_ptr<const Pattern>> list;
  RE2::Options o;
  o.set_log_errors(false);
  // File names may contain a newline, and a folder pattern must still cover them.
  o.set_dot_nl(true);
  for (auto line : base::Split(*text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l.front() == '#' || l.front() == '!') continue;
    // Match gives a name that is not UTF-8 the same RuleText form, so both sides compare alike.
    // The pattern keeps the line as written, for messages.
    auto expr = CompileExpr(RuleText(l));
    if (!expr) continue;
    auto p = std::make_shared<const Pattern>(std::string(l), *expr, o);
    if (p->re.ok()) list.push_back(std::move(p));
  }
  // Compiling is done before the lock is taken, so other checks go on with the old patterns and
  // wait only for the swap.
  std::unique_lock lock(mu_);
  patterns_ = std::move(list);
  revision_.fetch_add(1);
  version_ = version;
  text_ = std::move(*text);
  loaded_ = true;
  refused_.clear();
}

void IgnoreMatcher::DropPatterns() {
  std::unique_lock lock(mu_);
  // Counts only when something was in force, so repeated looks at a missing file leave the
  // revision alone.
  if (loaded_ || !patterns_.empty()) revision_.fetch_add(1);
  patterns_.clear();
  version_.reset();
  text_.clear();
  loaded_ = false;
}

// Works on the text alone and follows no links. With the root "/w", "a/../b" gives "b", "/w" gives
// "." and "/x/f" gives "../x/f"; a blank path stays empty.
std::string IgnoreMatcher::Normalize(std::string_view path) const {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return p;
  p = base::ReplaceAll(p, "\\", "/");
  std::string root = root_.string();
  std::string abs = p.front() == '/' ? paths::Clean(p) : paths::Clean(root + "/" + p);
  std::string rel;
  if (abs == root) {
    // The added slash keeps "/work2" from counting as inside "/work". A root of "/" already ends
    // in one, and "//" would match no cleaned path.
    rel = ".";
  } else if (base::StartsWith(abs, root == "/" ? root : root + "/")) {
    rel = abs.substr(root == "/" ? 1 : root.size() + 1);
  } else {
    auto r = fs::path(abs).lexically_relative(root_);
    rel = r.empty() ? abs : r.string();
  }
  if (base::StartsWith(rel, "./")) rel.erase(0, 2);
  return rel;
}

std::pair<bool, std::string> IgnoreMatcher::Match(const std::string& rel) const {
  // A name that is not UTF-8 is matched byte for byte, as any other (RuleText).
  const std::string text = base::ValidUTF8(rel) ? std::string() : RuleText(rel);
  const std::string_view matched = text.empty() ? std::string_view(rel) : std::string_view(text);
  std::shared_lock lock(mu_);
  for (const auto& p : patterns_) {
    if (RE2::FullMatch(matched, p->re)) return {true, p->line};
  }
  return {false, {}};
}

std::pair<bool, std::string> IgnoreMatcher::IsIgnored(std::string_view path) {
  ReloadIfNeeded();
  return Match(Normalize(path));
}

base::Status IgnoreMatcher::CheckPath(std::string_view path) {
  auto [ignored, line] = IsIgnored(path);
  if (!ignored) return base::Ok();
  return base::Fail(base::Errorf("path {} is blocked by .quorvaneignore pattern {}", base::Quote(path), base::Quote(line)));
}

base::Status IgnoreMatcher::CheckCommand(std::string_view command) {
  if (base::TrimSpace(command).empty()) return base::Ok();
  ReloadIfNeeded();
  {
    // Released before the loop, since Match locks the same mutex again.
    std::shared_lock lock(mu_);
    if (patterns_.empty()) return base::Ok();
  }
  // Never reset, because the words no longer show where one command ends: in "cat a; rm b" the
  // words a, rm and b are all tested as paths.
  bool reading = false;
  for (const auto& word : CommandWords(command)) {
    if (IsReader(word)) {
      reading = true;
      continue;
    }
    if (!reading) continue;
    std::string_view candidate = word;
    if (word.front() == '-') {
      size_t eq = word.find('=');
      if (!base::StartsWith(word, "--") || eq == std::string::npos) continue;
      // For `--file=".env"` the closing quote went when the words were split; the opening one, now
      // at the front of the value, is removed here, leaving ".env".
      candidate = std::string_view(word).substr(eq + 1);
      while (!candidate.empty() && (candidate.front() == '"' || candidate.front() == '\'')) candidate.remove_prefix(1);
      if (candidate.empty()) continue;
    }
    auto [ignored, line] = Match(Normalize(candidate));
    if (ignored) {
      return base::Fail(base::Errorf("command reads ignored path {} blocked by .quorvaneignore pattern {}",
                                     base::Quote(candidate), base::Quote(line)));
    }
  }
  return base::Ok();
}

}  // namespace quorvane::safeguard
