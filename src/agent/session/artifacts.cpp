/*
 * Turns tool calls of the model into artifact records and stores submitted plans on disk.
 * DeriveArtifact recognises a document from the tool name and the target path alone.
 * BuildPlanArtifactFromPayload decodes a plan's JSON and fills in what the model left out. Both
 * only compute a record, so they can run again for the same call; SubmitPlanArtifact is the one
 * that writes, and it builds the record first so that a bad payload touches nothing.
 */
#include "agent/session/artifacts.hpp"

#include "agent/session/session.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::session {

namespace json = base::json;
using base::Json;

namespace {

std::filesystem::path ArtifactsDir(const std::filesystem::path& base_dir) {
  return base_dir / ".quorvane" / "artifacts";
}

// A path that ends in a separator gives an empty name: "docs/" yields "", "docs\plan.md" yields
// "plan.md".
std::string LastElement(std::string_view path) {
  // Both separators: the model may write either.
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

struct Kind {
  std::string_view type, title, summary;
};

}  // namespace

std::optional<protocol::Artifact> DeriveArtifact(const std::filesystem::path& base_dir, std::string_view session_id,
                                                 std::string_view tool_name, std::string_view args) {
  if (tool_name != "write_file" && tool_name != "write_to_file" && tool_name != "replace_file_content" &&
      tool_name != "multi_replace_file_content") {
    return std::nullopt;
  }
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string path;
  // The first key that holds a string ends the search, even an empty one, so {"path": "",
  // "TargetFile": "plan.md"} yields no artifact.
  for (auto key : {"path", "TargetFile", "AbsolutePath"}) {
    if (const Json* v = json::Find(*parsed, key); v && v->is_string()) {
      path = v->get<std::string>();
      break;
    }
  }
  if (path.empty()) return std::nullopt;
  std::string name = LastElement(path);
  std::string lower_name = base::ToLower(name);
  // The lower-cased copy with forward slashes serves the comparisons; the record keeps the path as
  // the model wrote it.
  std::string lower_path = base::ReplaceAll(base::ToLower(path), "\\", "/");
  // The second test covers a relative path, which has no slash before the folder name. The slash
  // in the first keeps a folder such as "my.quorvane" from matching.
  bool in_artifacts = base::Contains(lower_path, "/.quorvane/artifacts/") ||
                      base::StartsWith(lower_path, ".quorvane/artifacts/");
  bool document = base::EndsWith(lower_name, ".md") &&
                  (base::Contains(lower_name, "plan") || base::Contains(lower_name, "analysis") ||
                   base::Contains(lower_name, "report") || base::Contains(lower_name, "walkthrough") ||
                   base::Contains(lower_name, "task"));
  // This is tested apart from `document` because "plan.md.resolved" no longer ends in ".md".
  bool final_name = base::EndsWith(lower_name, ".resolved");
  protocol::Artifact a;
  if (in_artifacts) {
    a.Path = path;
  } else {
    if (!document && !final_name) return std::nullopt;
    // A session id that is no plain name would point the file outside the folder.
    if (!IsStorableSessionID(session_id)) return std::nullopt;
    // The folders of the written path are dropped: "docs/Plan.md" in session s1 becomes
    // .quorvane/artifacts/s1/Plan.md under the base folder.
    a.Path = (ArtifactsDir(base_dir) / std::string(session_id) / name).string();
  }
  a.ID = std::string(session_id) + ":" + name;
  a.SessionID = std::string(session_id);
  a.Status = "proposed";
  std::string report_title = name;
  // Cuts at the last dot, so "status_report.md" is titled "status_report" and "report.md.resolved"
  // keeps "report.md".
  if (auto dot = name.rfind('.'); dot != std::string::npos) report_title = name.substr(0, dot);
  // The order of the tests decides when a name holds several words: "task_plan.md" is a plan, not
  // a task, and "task_report.md" is a report.
  if (base::Contains(lower_name, "plan")) {  // "implementation_plan" included
    a.Type = "implementation_plan";
    a.Title = "Implementation Plan";
    a.Summary = "Detailed technical strategy and architecture for the requested changes.";
  } else if (base::Contains(lower_name, "walkthrough")) {
    a.Type = "walkthrough";
    a.Title = "Walkthrough";
    a.Summary = "Summary of completed changes and verification results.";
  } else if (base::Contains(lower_name, "report")) {
    a.Type = "report";
    a.Title = report_title;
    a.Summary = "Assistant generated report.";
  } else if (base::Contains(lower_name, "task")) {
    a.Type = "task";
    a.Title = "Task Checklist";
    a.Summary = "Progress tracker for individual components and features.";
  } else if (base::Contains(lower_name, "analysis")) {
    a.Type = "other";
    a.Title = "Project Analysis";
    a.Summary = "Comprehensive analysis of the codebase and requested features.";
  } else {
    a.Type = "other";
    a.Title = "Artifact";
    a.Summary = "Assistant generated document.";
  }
  // Runs after the kind is chosen, so it adds to whichever title was set:
  // "walkthrough.md.resolved" becomes "Walkthrough (Final)".
  if (final_name) {
    a.Title += " (Final)";
    a.Status = "final";
  }
  return a;
}

base::Result<protocol::Artifact> BuildPlanArtifactFromPayload(const std::filesystem::path& base_dir,
                                                              std::string_view session_id, std::string_view args) {
  auto parsed = json::Parse(args);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "invalid submit_plan arguments: {}", parsed.error()));
  // JSON null is let through with objects; other kinds, such as an array or a number, get this
  // message.
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Fail("invalid submit_plan arguments: arguments must be a JSON object");
  }
  // Filled in the order of `keys`, and read below by index: 0 title, 1 summary, 2 content, 3 kind.
  // Reordering one means reordering the other.
  std::string fields[4];
  const char* keys[4] = {"title", "summary", "content", "kind"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = json::Find(*parsed, keys[i]);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Fail(fmt::format("invalid submit_plan arguments: \"{}\" must be a string", keys[i]));
    fields[i] = v->get<std::string>();
  }
  std::string content(base::TrimSpace(fields[2]));
  if (content.empty()) return base::Fail("submit_plan requires non-empty content");
  std::string title(base::TrimSpace(fields[0]));
  std::string summary(base::TrimSpace(fields[1]));
  // The derived summary can still be empty, for instance when the content is nothing but list
  // items; the fixed sentence further down covers that.
  if (summary.empty()) summary = SummarizeArtifactContent(content);
  std::string kind(base::TrimSpace(fields[3]));
  if (kind.empty()) kind = "implementation_plan";
  // The kind affects just the file name: "Design Doc" gives "design-doc.md", while the type below
  // stays "implementation_plan".
  std::string file = kind == "implementation_plan" ? "implementation_plan.md" : SafeArtifactSegment(kind) + ".md";
  std::string session = session_id.empty() ? "default" : std::string(session_id);
  protocol::Artifact a;
  // The folder takes the cleaned session id, but the ID and SessionID keep it as given: session "S
  // 1" is stored in "s-1" and identified as "S 1:implementation_plan".
  a.Path = (ArtifactsDir(base_dir) / SafeArtifactSegment(session) / file).string();
  // Dropping three characters removes ".md", which both forms of `file` end in.
  a.ID = session + ":" + file.substr(0, file.size() - 3);
  a.Type = "implementation_plan";
  a.Title = title.empty() ? "Implementation Plan" : title;
  a.Summary = summary.empty() ? "Review the implementation plan and choose how Quorvane should proceed." : summary;
  a.Content = content;
  a.SessionID = session;
  a.Status = "proposed";
  return a;
}

base::Result<protocol::Artifact> SubmitPlanArtifact(const std::filesystem::path& base_dir,
                                                    std::string_view session_id, std::string_view args) {
  auto a = BuildPlanArtifactFromPayload(base_dir, session_id, args);
  if (!a) return a;
  // Written beneath the folder the plan is for, into the artifacts folder itself: a link
  // a repository carries in its place takes no write.
  const std::filesystem::path path(a->Path);
  auto base = platform::Beneath::Open(base_dir);
  if (!base) return base::Fail(base::Wrapf(base.error(), "create plan artifact directory: {}", base.error()));
  // Computed from the text of the two paths without following links, which is what makes the
  // comparison with the real path below meaningful.
  const std::filesystem::path relative = path.lexically_relative(base_dir);
  auto target = base->OpenForWrite(relative.generic_string(), true);
  if (!target) return base::Fail(base::Wrapf(target.error(), "create plan artifact directory: {}", target.error()));
  // Must stay ahead of the chmod and the write, so that a path reached through a link has neither
  // its mode nor its content changed by them.
  if (target->real() != base->root() / relative) {
    return base::Fail(base::Errorf("create plan artifact directory: {} is reached through a link",
                                   relative.parent_path().generic_string()));
  }
  // The plan's own folder stays the user's alone, as it was made.
  if (auto s = platform::Chmod(target->anchor().parent_path(), 0700); !s) {
    return base::Fail(base::Wrapf(s.error(), "create plan artifact directory: {}", s.error()));
  }
  // The line feed goes to the file alone; the returned record keeps the trimmed content.
  if (auto s = target->Write(a->Content + "\n", 0600); !s) {
    return base::Fail(base::Wrapf(s.error(), "write plan artifact: {}", s.error()));
  }
  return a;
}

std::string SummarizeArtifactContent(std::string_view markdown) {
  for (const auto& raw : base::Split(markdown, "\n")) {
    std::string_view line = raw;
    // Removes one '#' from the start of the untrimmed line: "# Goal" gives "Goal", "## Goal" gives
    // "# Goal".
    if (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = base::TrimSpace(line);
    // A line that opens with bold text ("**Note**") or a "---" rule is skipped like a list item.
    if (line.empty() || line.front() == '-' || line.front() == '*') continue;
    if (line.size() <= 220) return std::string(line);
    return std::string(base::TruncateUTF8(line, 217)) + "...";
  }
  return "";
}

// Works byte by byte, so dots, separators and non-ASCII letters all turn into '-'. " My Plan: v2!
// " becomes "my-plan-v2-" and, once trimmed, "my-plan-v2"; ".." becomes "-" and then "artifact",
// so the result cannot climb out of a folder.
std::string SafeArtifactSegment(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "artifact";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

}  // namespace quorvane::agent::session
