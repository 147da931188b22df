/*
 * Helpers for slash commands: a local git diff rendered as Markdown, line limiting, hard line
 * breaks, and small parsers for provider and model text and JSON fields. For the diff, RunGit
 * streams git's output into a LineKeeper, which stores only the first lines but counts the rest,
 * and RenderLocalGitDiff wraps the results in code fences.
 */
#include "tui/slash_support.hpp"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "git/runner.hpp"
#include "platform/process.hpp"

namespace quorvane::tui {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Both fields can be set: when git ran but failed, output still holds what it printed, and the
// caller shows it beside the error.
struct GitRun {
  std::optional<base::Error> error;
  std::string output;  // trimmed and cut to its lines
};

GitRun RunGit(const std::string& folder, std::vector<std::string> args, int lines) {
  LineKeeper keep(lines);
  GitRun out;
  // The repository's own programs (pager, monitor, text conversions...) stay off.
  auto guarded = git::WithoutRepositoryPrograms(folder, args);
  if (!guarded) {
    out.error = guarded.error();
    return out;
  }
  platform::ProcessOptions o;
  o.args = {"git"};
  o.args.insert(o.args.end(), guarded->begin(), guarded->end());
  o.dir = folder;
  o.combine_output = true;
  // The callback refers to the local keeper, which must outlive the run; its text is read only
  // after RunProcess returns.
  o.on_stdout = [&keep](std::string_view chunk) { keep.Feed(chunk); };
  // The pager and colours stay off whatever the user's git configuration says.
  o.extra_env = {"GIT_PAGER=cat", "PAGER=cat", "GIT_TERMINAL_PROMPT=0"};
  auto ran = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!ran) {
    out.error = ran.error();
  } else if (auto st = ran->Check(); !st) {
    out.error = st.error();
  }
  out.output = keep.Text();
  return out;
}

}  // namespace

// A limit of zero or less means no limit. With n = 2, "a\nb\nc" becomes "a\nb\n... 1 more lines
// omitted".
std::string LimitLines(std::string_view text, int n) {
  auto lines = base::Split(text, "\n");
  if (n <= 0 || lines.size() <= static_cast<size_t>(n)) return std::string(text);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += lines[i];
    out += '\n';
  }
  return out + fmt::format("... {} more lines omitted", lines.size() - n);
}

// State lives in members, so chunks may split anywhere. Leading white space is dropped, and
// last_line_ moves only on visible characters, so trailing blank lines are not counted as omitted.
void LineKeeper::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (!started_) {
      if (IsSpace(c)) continue;
      started_ = true;
    }
    if (line_ < static_cast<size_t>(n_)) kept_ += c;
    if (c == '\n') {
      ++line_;
    } else if (!IsSpace(c)) {
      last_line_ = line_;
    }
  }
}

std::string LineKeeper::Text() const {
  if (!started_) return "";
  const size_t total = last_line_ + 1;
  if (total <= static_cast<size_t>(n_)) return std::string(base::TrimSpace(kept_));
  std::string head = kept_;
  // Removes just the newline that ends the last kept line, as the notice brings its own. For n =
  // 2, "a\nb\nc\n\n" keeps "a\nb\n", counts 3 lines and reports 1 omitted.
  if (!head.empty() && head.back() == '\n') head.pop_back();
  return head + fmt::format("\n... {} more lines omitted", total - n_);
}

std::string RenderLocalGitDiff(const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return "Cannot render diff: current working directory is unknown.";
  if (RunGit(folder, {"rev-parse", "--is-inside-work-tree"}, 1).error) {
    return "Current directory is not a git repository.";
  }
  GitRun stat = RunGit(folder, {"diff", "--stat"}, 80);
  // Without a revision or `--cached`, git compares the work tree with the index, hence "unstaged"
  // in the reply below.
  GitRun diff = RunGit(folder, {"diff", "--", "."}, 220);
  if (stat.error) return fmt::format("Git diff stat failed: {}\n{}", stat.error->message(), stat.output);
  if (diff.error) return fmt::format("Git diff failed: {}\n{}", diff.error->message(), diff.output);
  if (stat.output.empty() && diff.output.empty()) return "No unstaged git diff.";
  std::string out = "**Git Diff**";
  if (!stat.output.empty()) out += "\n```text\n" + stat.output + "\n```\n";
  if (!diff.output.empty()) out += "\n```diff\n" + diff.output + "\n```";
  return out;
}

std::string HardLineBreaks(std::string_view text) {
  auto lines = base::Split(text, "\n");
  std::string out;
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string_view trimmed = base::TrimSpace(line);
    const bool fence = base::StartsWith(trimmed, "```") || base::StartsWith(trimmed, "~~~");
    out += line;
    if (i + 1 == lines.size()) break;
    const bool next_fence = base::StartsWith(base::TrimSpace(lines[i + 1]), "```") ||
                            base::StartsWith(base::TrimSpace(lines[i + 1]), "~~~");
    if (fence) fenced = !fenced;
    // Two trailing spaces are Markdown's hard break. Fenced code, fence lines and lines next to a
    // blank one go without: "a\nb\n\nc" gains spaces only after "a".
    if (!fenced && !fence && !next_fence && !trimmed.empty() && !base::TrimSpace(lines[i + 1]).empty()) out += "  ";
    out += '\n';
  }
  return out;
}

// Splits at the first colon, so "p:m:x" gives "p" and "m:x". Without a colon, or with either side
// blank, both parts come back empty.
std::pair<std::string, std::string> ParseProviderModel(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view provider = base::TrimSpace(text.substr(0, colon));
  std::string_view model = base::TrimSpace(text.substr(colon + 1));
  if (provider.empty() || model.empty()) return {};
  return {std::string(provider), std::string(model)};
}

// The first key present decides, even if its value is null or blank: for keys a and b,
// {"a":null,"b":"x"} gives "". Other non-string values come back as JSON text.
std::string FirstInterfaceString(const base::Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return "";
  for (auto key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end()) continue;
    std::string text = it->is_string() ? it->get<std::string>() : it->is_null() ? std::string() : base::json::Dump(*it);
    return std::string(base::TrimSpace(text));
  }
  return "";
}

}  // namespace quorvane::tui
