/*
 * Turns a planning session's messages, tasks and to-dos into prompt text, and a summary into JSON
 * or the opening message of the next session. The transcript goes into HandoverPrompt and the
 * model's answer through ParseHandoverReply; FallbackHandover fills the same struct without a
 * model, so HandoverText can render either one. No function keeps state between calls. A parsed
 * reply carries no to-dos, so MigratedTodos has to be filled, as FallbackHandover does with
 * CarryOverTodos, before HandoverText can list the remaining tasks.
 */
#include "agent/handover.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace quorvane::agent {

namespace {

// Counts bytes of the content alone: the role label and the 15-byte truncation note come on top.
constexpr size_t kTranscriptMessageLimit = 2000;

// A runtime format string: its three {} take the transcript, the tasks and the to-dos, in that
// order. A literal brace added here would have to be doubled.
constexpr std::string_view kPromptHead =
    "You are a senior engineer preparing a handover document from a PLANNING session to an IMPLEMENTATION "
    "session.\n\nThe planning session discussed the following:\n\n{}\n\nCurrent task plan:\n{}\n\nCurrent todos:\n{}"
    "\n\nGenerate a JSON handover summary with the following structure:\n";
// Kept apart from kPromptHead because its JSON braces would be read as format fields; it is
// appended after formatting.
constexpr std::string_view kPromptExample =
    "{\n"
    "  \"discoveries\": [\"Key finding 1\", \"Key finding 2\", ...],\n"
    "  \"relevant_files\": [\"path/to/file1.go\", \"path/to/file2.ts\", ...],\n"
    "  \"implementation\": \"Short paragraph describing the implementation approach\",\n"
    "  \"risks\": [\"Risk 1\", \"Risk 2\", ...]\n"
    "}";
constexpr std::string_view kPromptTail =
    "\n\nFocus on actionable information. Be concise. Output ONLY the JSON, no markdown fences.";

// "user" -> "User", "assistant" -> "Assistant"; each word's first letter.
std::string TitleCase(std::string_view role) {
  // Only ASCII letters change. A space, underscore or hyphen starts a new word, so "sub_agent"
  // becomes "Sub_Agent".
  std::string out(role);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ' || c == '_' || c == '-';
  }
  return out;
}

}  // namespace

base::Json ToJson(const HandoverSummary& s) {
  base::Json j = base::Json::object();
  j["discoveries"] = s.Discoveries;
  j["relevant_files"] = s.RelevantFiles;
  j["implementation"] = s.Implementation;
  base::json::PutNonEmpty(j, "risks", s.Risks);
  // Starts as an array so that a summary without to-dos writes [] and not null.
  base::Json todos = base::Json::array();
  for (const auto& t : s.MigratedTodos) todos.push_back(protocol::ToJson(t));
  j["migrated_todos"] = std::move(todos);
  return j;
}

std::string HandoverTranscript(const std::vector<protocol::Message>& messages) {
  std::string body;
  for (const auto& m : messages) {
    if (m.Role == "system" || m.Role == "tool" || m.Content.empty()) continue;
    std::string content = m.Content;
    // Content of exactly 2000 bytes stays whole; from 2001 on it is cut and marked.
    if (content.size() > kTranscriptMessageLimit) {
      content = std::string(base::TruncateUTF8(content, kTranscriptMessageLimit)) + "... (truncated)";
    }
    body += fmt::format("**{}**: {}\n\n", TitleCase(m.Role), content);
  }
  if (body.empty()) return {};
  return "=== PLANNING SESSION TRANSCRIPT ===\n\n" + body;
}

std::string FormatPlanTasks(const std::vector<plan::TaskItem>& tasks) {
  if (tasks.empty()) return "(no tasks)";
  std::string out;
  for (const auto& t : tasks) {
    // A status not named here, "pending" included, gets the empty box.
    std::string_view box = (t.Status == "done" || t.Status == "completed") ? "[x]"
                           : t.Status == "active"                           ? "[>]"
                           : t.Status == "failed"                           ? "[!]"
                                                                            : "[ ]";
    out += fmt::format("{} {}: {}\n", box, t.ID, t.Title);
  }
  return out;
}

std::string FormatTodos(const std::vector<protocol::Todo>& todos) {
  if (todos.empty()) return "(no todos)";
  std::string out;
  for (const auto& t : todos) {
    std::string_view box = t.Status == protocol::kTodoCurrent ? "[>]" : t.Status == protocol::kTodoCompleted ? "[x]" : "[ ]";
    out += fmt::format("{} {}\n", box, t.Text);
  }
  return out;
}

// To-dos keep their own status, so a current one stays current, while an active task restarts as
// pending. Tasks with another status, such as "failed", are not carried. Nothing is merged: a task
// titled like an open to-do gives a second entry.
std::vector<protocol::Todo> CarryOverTodos(const std::vector<protocol::Todo>& todos,
                                           const std::vector<plan::TaskItem>& tasks) {
  std::vector<protocol::Todo> out;
  for (const auto& t : todos) {
    if (t.Status != protocol::kTodoCompleted) out.push_back(t);
  }
  for (const auto& t : tasks) {
    if (t.Status == "pending" || t.Status == "active") {
      out.push_back(protocol::Todo{.Text = t.Title, .Status = std::string(protocol::kTodoPending)});
    }
  }
  return out;
}

std::string HandoverPrompt(const std::string& transcript, const std::vector<plan::TaskItem>& tasks,
                           const std::vector<protocol::Todo>& todos) {
  return fmt::format(fmt::runtime(kPromptHead), transcript, FormatPlanTasks(tasks), FormatTodos(todos)) +
         std::string(kPromptExample) + std::string(kPromptTail);
}

// Leaves MigratedTodos alone, so a list the model makes up never enters the summary.
static void Read(base::json::Reader& r, const base::Json& j, HandoverSummary& s) {
  r.Field(j, "discoveries", s.Discoveries);
  r.Field(j, "relevant_files", s.RelevantFiles);
  r.Field(j, "implementation", s.Implementation);
  r.Field(j, "risks", s.Risks);
}

// Surrounding space goes first, or the fence checks would miss a fence after a blank line; the
// second trim drops the line breaks the fences leave. "```json\n{}\n```" becomes "\n{}\n" and then
// "{}". Prose around the JSON is not removed, so such a reply depends on what the parser accepts.
base::Result<HandoverSummary> ParseHandoverReply(std::string_view reply) {
  std::string_view text = base::TrimSpace(reply);
  if (base::StartsWith(text, "```json")) text.remove_prefix(7);
  if (base::StartsWith(text, "```")) text.remove_prefix(3);
  if (base::EndsWith(text, "```")) text.remove_suffix(3);
  text = base::TrimSpace(text);
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  base::json::Reader r;
  HandoverSummary s;
  r.Document(*parsed, s);
  if (!r.ok()) return base::Fail(r.status().error());
  return s;
}

// Completed tasks become discoveries and the open ones go to MigratedTodos. Risks stays empty,
// which makes ToJson and HandoverText leave that part out.
HandoverSummary FallbackHandover(const std::vector<std::string>& read_files, const std::vector<plan::TaskItem>& tasks,
                                 const std::vector<protocol::Todo>& todos) {
  HandoverSummary s;
  for (const auto& t : tasks) {
    if (t.Status == "done" || t.Status == "completed") s.Discoveries.push_back("Completed: " + t.Title);
  }
  s.RelevantFiles = read_files;
  s.Implementation = std::string(kFallbackImplementation);
  s.MigratedTodos = CarryOverTodos(todos, tasks);
  return s;
}

std::string HandoverText(const HandoverSummary& s) {
  std::string out = "## Implementation Handover\n\n### Key Discoveries\n";
  for (const auto& d : s.Discoveries) out += fmt::format("- {}\n", d);
  out += "\n### Relevant Files\n";
  for (const auto& f : s.RelevantFiles) out += fmt::format("- `{}`\n", f);
  // The plan text gets no line break of its own; whichever heading follows brings two.
  out += "\n### Implementation Plan\n" + s.Implementation;
  if (!s.Risks.empty()) {
    out += "\n\n### Risks & Edge Cases\n";
    for (const auto& r : s.Risks) out += fmt::format("- \u26A0\uFE0F {}\n", r);
  }
  out += "\n\n### Remaining Tasks\n";
  for (const auto& t : s.MigratedTodos) {
    // A current to-do shows the same empty box as a pending one, unlike in FormatTodos.
    out += fmt::format("{} {}\n", t.Status == protocol::kTodoCompleted ? "[x]" : "[ ]", t.Text);
  }
  return out;
}

}  // namespace quorvane::agent
