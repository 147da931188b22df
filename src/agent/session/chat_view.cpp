/*
 * Builds what a chat client is shown from a stored session, and words the questions that ask about
 * a tool call. GetState walks the message history and hands each assistant message to
 * ProcessAssistantTurn, which pairs the tool calls with the results in the next message and
 * derives activities and artifacts from them. The ToJson overloads then encode these records,
 * leaving out many empty fields. FormatToolCall works apart from that, from the call's arguments
 * alone. ChatView keeps nothing but its options; the session store and the host among them may be
 * null, and UpdateTodos is the method that changes a session.
 */
#include "agent/session/chat_view.hpp"

#include <system_error>

#include "agent/session/artifacts.hpp"
#include "agent/session/lifecycle.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "protocol/redact.hpp"
#include "tools/categories.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::agent::session {

namespace json = base::json;
using base::Json;

std::string_view ToolCallStatusName(ToolCallStatus s) {
  switch (s) {
    case ToolCallStatus::kPending: return "pending";
    case ToolCallStatus::kRunning: return "running";
    case ToolCallStatus::kCompleted: return "completed";
    case ToolCallStatus::kError: return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return "pending";
}

std::string_view ActivityTypeName(ActivityType t) {
  switch (t) {
    case ActivityType::kListDir: return "list_dir";
    case ActivityType::kAnalyze: return "analyze";
    case ActivityType::kEdit: return "edit";
    case ActivityType::kSearch: return "search";
    case ActivityType::kCommand: return "command";
    case ActivityType::kTaskBoundary: return "task_boundary";
  }
  return "analyze";
}

// --- JSON -------------------------------------------------------------------------

namespace {

// An empty list leaves the key out, so a reader has to take a missing key as an empty list. The
// unqualified ToJson picks the overloads of this namespace, including ones defined further down,
// by argument type.
template <typename T>
void PutList(Json& j, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  j[std::string(key)] = std::move(a);
}

// The same for protocol records; the call is qualified because ToJson for those types is the
// protocol namespace's own.
template <typename T>
void PutProtocolList(Json& j, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  Json a = Json::array();
  for (const auto& e : v) a.push_back(protocol::ToJson(e));
  j[std::string(key)] = std::move(a);
}

}  // namespace

// An empty result is written as no result at all, so a reader tells a finished call by its status,
// not by the presence of "result".
Json ToJson(const ToolCallInfo& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["arguments"] = v.Arguments;
  json::PutNonEmpty(j, "result", v.Result);
  j["status"] = ToolCallStatusName(v.Status);
  j["timestamp"] = v.Timestamp;
  return j;
}

Json ToJson(const ActivityEntry& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["type"] = v.Type;
  json::PutNonEmpty(j, "path", v.Path);
  return j;
}

// Zero counts are left out, so a listing of an empty folder encodes as {}.
Json ToJson(const ActivityCounts& v) {
  Json j = Json::object();
  json::PutNonZero(j, "files", v.Files);
  json::PutNonZero(j, "folders", v.Folders);
  json::PutNonZero(j, "results", v.Results);
  return j;
}

// Type and timestamp are written unconditionally, the rest when not empty or zero. A command that
// ended with exit code 0 therefore carries no "exitCode", and a missing number has to be read as
// 0.
Json ToJson(const ActivityItem& v) {
  Json j = Json::object();
  j["type"] = ActivityTypeName(v.Type);
  json::PutNonEmpty(j, "file", v.File);
  json::PutNonEmpty(j, "lineRange", v.LineRange);
  json::PutNonZero(j, "results", v.Results);
  json::PutNonZero(j, "additions", v.Additions);
  json::PutNonZero(j, "deletions", v.Deletions);
  json::PutNonEmpty(j, "query", v.Query);
  json::PutNonEmpty(j, "message", v.Message);
  json::PutNonEmpty(j, "command", v.Command);
  json::PutNonEmpty(j, "resultPreview", v.ResultPreview);
  PutList(j, "entries", v.Entries);
  if (v.Counts) j["counts"] = ToJson(*v.Counts);
  json::PutNonEmpty(j, "status", v.Status);
  json::PutNonEmpty(j, "error", v.Error);
  json::PutNonZero(j, "exitCode", v.ExitCode);
  json::PutNonZero(j, "durationMs", v.DurationMs);
  json::PutNonEmpty(j, "cwd", v.Cwd);
  json::PutNonEmpty(j, "shell", v.Shell);
  json::PutNonEmpty(j, "script", v.Script);
  json::PutNonZero(j, "startedAt", v.StartedAt);
  json::PutNonZero(j, "completedAt", v.CompletedAt);
  j["timestamp"] = v.Timestamp;
  return j;
}

Json ToJson(const ProgressStep& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["label"] = v.Label;
  j["status"] = v.Status;
  json::PutNonEmpty(j, "details", v.Details);
  return j;
}

std::string_view RunPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::kNone:
      return "";
    case RunPhase::kIntermediate:
      return "intermediate";
    case RunPhase::kFinal:
      return "final";
  }
  return "";
}

// The numbers are written even when zero, unlike those of an activity. The phase name of kNone is
// empty, so "runPhase" is then left out.
Json ToJson(const TaskMetadata& v) {
  Json j = Json::object();
  j["tokensIn"] = v.TokensIn;
  j["tokensOut"] = v.TokensOut;
  j["totalCost"] = v.TotalCost;
  j["contextLimit"] = v.ContextLimit;
  json::PutNonEmpty(j, "runPhase", std::string(RunPhaseName(v.Phase)));
  return j;
}

// The keys mix two spellings, "run_id" and "turn_id" beside "sessionId" and "toolCalls". They are
// what a reader of this JSON looks up, so they cannot be evened out on this side alone.
Json ToJson(const ChatMessage& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["role"] = v.Role;
  j["content"] = v.Content;
  json::PutNonEmpty(j, "reasoning", v.Reasoning);
  j["timestamp"] = v.Timestamp;
  json::PutTrue(j, "isStreaming", v.IsStreaming);
  json::PutNonEmpty(j, "run_id", v.RunID);
  json::PutNonEmpty(j, "turn_id", v.TurnID);
  json::PutNonZero(j, "sequence", v.Sequence);
  json::PutNonEmpty(j, "segment_id", v.SegmentID);
  PutList(j, "toolCalls", v.ToolCalls);
  PutList(j, "activities", v.Activities);
  PutList(j, "steps", v.Steps);
  if (v.Metadata) j["metadata"] = ToJson(*v.Metadata);
  json::PutNonEmpty(j, "via", v.Via);
  json::PutNonEmpty(j, "sessionId", v.SessionID);
  json::PutNonEmpty(j, "username", v.Username);
  PutProtocolList(j, "artifacts", v.Artifacts);
  json::PutNonEmpty(j, "checkpointHash", v.CheckpointHash);
  PutProtocolList(j, "contextFiles", v.ContextFiles);
  return j;
}

Json ToJson(const StateSnapshot& v) {
  Json j = Json::object();
  Json msgs = Json::array();
  for (const auto& m : v.Messages) msgs.push_back(ToJson(m));
  j["messages"] = std::move(msgs);
  j["liveModeEnabled"] = v.LiveModeEnabled;
  j["mode"] = v.Mode;
  // Keeps two cases apart for the reader: null when the session has no to-do list, [] when it has
  // an empty one.
  if (v.Todos) {
    Json todos = Json::array();
    for (const auto& t : *v.Todos) todos.push_back(protocol::ToJson(t));
    j["todos"] = std::move(todos);
  } else {
    j["todos"] = nullptr;
  }
  return j;
}

// --- helpers ----------------------------------------------------------------------

ListDirActivity ParseListDirActivity(std::string_view dir, std::string_view listing) {
  // Reads one entry per line. With `dir` "src", the lines "lib (dir)" and "a.cpp (file)" give the
  // paths "src/lib" and "src/a.cpp", and counts of one folder and one file.
  ListDirActivity out;
  for (const auto& raw : base::Split(listing, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line == "(empty directory)") continue;
    ActivityEntry e;
    if (base::EndsWith(line, " (dir)")) {
      // Six is the length of " (dir)" with its leading space; the seven removed below is that of "
      // (file)".
      e.Name = std::string(line.substr(0, line.size() - 6));
      e.Type = "dir";
      ++out.Counts.Folders;
    } else {
      e.Type = "file";
      // A line with neither marker still becomes a file entry but is not counted, so the counts
      // may add up to less than the number of entries.
      if (base::EndsWith(line, " (file)")) {
        line.remove_suffix(7);
        ++out.Counts.Files;
      }
      e.Name = std::string(line);
    }
    if (dir.empty() || dir == ".") {
      e.Path = e.Name;
    } else {
      // Entry paths use forward slashes on every platform, whatever separators `dir` was written
      // with.
      e.Path = base::ReplaceAll(paths::Clean(std::string(dir) + "/" + e.Name), "\\", "/");
    }
    out.Entries.push_back(std::move(e));
  }
  return out;
}

int64_t CountNonEmptyLines(std::string_view text) {
  int64_t n = 0;
  for (const auto& line : base::Split(text, "\n")) {
    if (!base::TrimSpace(line).empty()) ++n;
  }
  return n;
}

// Blank lines count here, and one final line feed does not start another line: "a\n\nb\n" gives 3,
// "\n" gives 1, and an empty text gives 0.
int64_t CountNonEmptyOrLineCount(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  int64_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

namespace {

// The first of `keys` whose value is a string that is not blank, trimmed.
std::string FirstNonBlank(const Json& args, std::initializer_list<std::string_view> keys) {
  // A blank value does not end the search, unlike in FirstString: {"path": " ", "file": "a.txt"}
  // yields "a.txt" when both keys are asked for.
  for (auto k : keys) {
    const Json* v = json::Find(args, k);
    if (!v || !v->is_string()) continue;
    std::string_view t = base::TrimSpace(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The first of `keys` whose value is a string, empty or not.
std::optional<std::string> FirstString(const Json& args, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json* v = json::Find(args, k);
    if (v && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

// The result whole, or its first `max` code points and a marker when it is longer.
std::string Preview(std::string_view result, size_t max) {
  // `max` counts code points and size() counts bytes. A text has no more code points than bytes,
  // so a short one is settled here without decoding it.
  if (result.size() <= max) return std::string(result);
  return CutRunes(result, max);
}

bool Is(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// --- ChatView ---------------------------------------------------------------------

ChatView::ChatView(ChatViewOptions opts) : opts_(std::move(opts)) {}

// A missing callback and an empty slug both fall back to "code", so a snapshot's mode is not left
// blank.
std::string ChatView::ModeSlug() const {
  std::string slug = opts_.active_mode ? opts_.active_mode() : "";
  return slug.empty() ? "code" : slug;
}

// A configured folder wins over the real one. The error_code overload turns a failure, such as a
// deleted working folder, into an empty path instead of an exception.
std::filesystem::path ChatView::ProcessDir() const {
  if (!opts_.process_dir.empty()) return opts_.process_dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

// Folds a run of tool use into one shown message. A history of user, assistant with a tool call,
// user with its result, assistant with the answer comes out as two messages, the second holding
// both assistant texts and the tool call.
StateSnapshot ChatView::GetState(const std::string& session_id) const {
  StateSnapshot snap;
  snap.Mode = ModeSlug();
  SessionPtr s = opts_.store ? opts_.store->GetSession(session_id) : nullptr;
  if (!s) {
    // Without a session the to-do list is set but empty, so it encodes as [] and not as null.
    snap.Todos = std::vector<protocol::Todo>{};
    return snap;
  }
  auto messages = s->StateHandler().GetMessages();
  bool last_assistant = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // Skipped before `last_assistant` is touched: the assistant messages on either side of tool
    // results thus count as adjacent and are merged below.
    if (m.Role == "user" && !m.ToolResults.empty()) continue;
    if (m.Role == "assistant" && last_assistant && !snap.Messages.empty()) {
      auto& shown = snap.Messages.back();
      // Empty texts add no line: "A", "" and "B" are shown as "A\nB".
      if (!m.Content.empty()) shown.Content = shown.Content.empty() ? m.Content : shown.Content + "\n" + m.Content;
      // `i` must index the stored history, not the shown list, because the tool results are looked
      // up at i + 1.
      auto turn = ProcessAssistantTurn(session_id, messages, i);
      shown.ToolCalls.insert(shown.ToolCalls.end(), turn.ToolCalls.begin(), turn.ToolCalls.end());
      shown.Activities.insert(shown.Activities.end(), turn.Activities.begin(), turn.Activities.end());
      shown.Artifacts.insert(shown.Artifacts.end(), turn.Artifacts.begin(), turn.Artifacts.end());
      continue;
    }
    ChatMessage cm;
    // The fallback id uses the position in the history, so ids skip the messages that were folded
    // in: "msg-0", "msg-1", "msg-4".
    cm.ID = m.ID.empty() ? fmt::format("msg-{}", i) : m.ID;
    cm.Role = m.Role;
    cm.Content = m.Content;
    // These are not the real sending times: message i is stamped i seconds after the session was
    // created, which keeps the stamps in the order of the history.
    cm.Timestamp = base::UnixMilli(s->CreatedAt() + std::chrono::seconds(static_cast<int64_t>(i)));
    if (m.Role == "assistant") {
      auto turn = ProcessAssistantTurn(session_id, messages, i);
      cm.ToolCalls = std::move(turn.ToolCalls);
      cm.Activities = std::move(turn.Activities);
      cm.Artifacts = std::move(turn.Artifacts);
    }
    last_assistant = m.Role == "assistant";
    snap.Messages.push_back(std::move(cm));
  }
  snap.Todos = s->Fields().Todos;
  return snap;
}

AssistantTurn ChatView::ProcessAssistantTurn(const std::string& session_id,
                                             const std::vector<protocol::Message>& messages, size_t index) const {
  AssistantTurn turn;
  if (index >= messages.size()) return turn;
  const auto& m = messages[index];
  // Stays null when the next message carries no tool results, as when the tools are still running;
  // the calls are then listed without a result.
  const protocol::Message* results = nullptr;
  if (index + 1 < messages.size() && messages[index + 1].Role == "user" && !messages[index + 1].ToolResults.empty()) {
    results = &messages[index + 1];
  }
  // One stamp for all calls of the turn: the time this view was built, not the time the tools ran.
  int64_t now = base::UnixMilli();
  for (const auto& use : m.ToolUse) {
    ToolCallInfo call;
    call.ID = use.ID;
    call.Name = use.Name;
    call.Arguments = protocol::RedactToolCall(use.Name, use.Input.text);
    call.Timestamp = now;
    const protocol::ToolResultBlock* r = nullptr;
    if (results) {
      // Matched by id, so results may arrive in another order than the calls; the first match is
      // taken.
      for (const auto& tr : results->ToolResults) {
        if (tr.ToolUseID == use.ID) {
          r = &tr;
          break;
        }
      }
    }
    if (r) {
      call.Result = r->Content;
      call.Status = r->IsError ? ToolCallStatus::kError : ToolCallStatus::kCompleted;
    }
    // A failed call or an empty result is still listed as a tool call, but yields neither an
    // activity nor an artifact.
    if (r && !r->IsError && !r->Content.empty()) {
      if (auto a = DeriveActivity(use.Name, use.Input.text, r->Content)) turn.Activities.push_back(std::move(*a));
      std::optional<protocol::Artifact> artifact;
      // A plan's payload names no path, so it goes through the payload builder, which writes
      // nothing and can run at every refresh. A payload it rejects just leaves the turn without
      // that artifact.
      if (use.Name == "submit_plan") {
        if (auto p = BuildPlanArtifactFromPayload(ProcessDir(), session_id, use.Input.text)) artifact = std::move(*p);
      } else {
        artifact = DeriveArtifact(ProcessDir(), session_id, use.Name, use.Input.text);
      }
      if (artifact) turn.Artifacts.push_back(std::move(*artifact));
    }
    turn.ToolCalls.push_back(std::move(call));
  }
  return turn;
}

// Gives nullopt for undecodable arguments, for a tool it has no branch for, and where a listing,
// read, edit or search lacks the key that names its subject. The status is fixed to "completed"
// because ProcessAssistantTurn passes in successful results only.
std::optional<ActivityItem> ChatView::DeriveActivity(std::string_view tool_name, std::string_view args,
                                                     std::string_view result) const {
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& a = *parsed;
  ActivityItem item;
  item.Timestamp = base::UnixMilli();
  item.Status = "completed";
  if (tool_name == "list_dir") {
    item.Type = ActivityType::kListDir;
    // The order of the keys is their precedence, and it differs between branches: a listing
    // prefers "path", an edit prefers "TargetFile".
    item.File = FirstNonBlank(a, {"path", "DirectoryPath", "dir"});
    if (item.File.empty()) return std::nullopt;
    auto listing = ParseListDirActivity(item.File, result);
    item.Entries = std::move(listing.Entries);
    item.Counts = listing.Counts;
  } else if (Is(tool_name, {"read_file", "view_file", "view_file_outline", "read_definitions"})) {
    item.Type = ActivityType::kAnalyze;
    item.File = FirstNonBlank(a, {"path", "AbsolutePath", "TargetFile", "file", "target"});
    if (item.File.empty()) return std::nullopt;
  } else if (Is(tool_name, {"edit_file", "write_file", "replace_file_content", "multi_replace_file_content"})) {
    item.Type = ActivityType::kEdit;
    item.File = FirstNonBlank(a, {"TargetFile", "path", "file"});
    if (item.File.empty()) return std::nullopt;
    // A call that carries the text to write counts each of its lines, blank ones included, as an
    // addition and reports no deletions.
    if (const Json* content = json::Find(a, "content"); content && content->is_string()) {
      item.Additions = CountNonEmptyOrLineCount(content->get_ref<const std::string&>());
    } else {
      for (char c : result) {
        item.Additions += c == '+';
        item.Deletions += c == '-';
      }
    }
  } else if (Is(tool_name, {"web_search", "grep_search", "find_by_name", "search_files", "codebase_search"})) {
    item.Type = ActivityType::kSearch;
    item.Query = FirstNonBlank(a, {"query", "Query", "pattern", "Pattern"});
    if (item.Query.empty()) return std::nullopt;
    // Takes each line of the result that is not blank as one hit; the same number goes to the
    // counts, where the zero files and folders are not encoded.
    item.Results = CountNonEmptyLines(result);
    item.Counts = ActivityCounts{0, 0, item.Results};
    item.ResultPreview = Preview(result, 2000);
  } else if (tool_name == "task_boundary") {
    // The task's name travels in File and its status in Message. Either may be missing, and the
    // activity is shown all the same.
    item.Type = ActivityType::kTaskBoundary;
    if (const Json* v = json::Find(a, "TaskName"); v && v->is_string()) {
      item.File = std::string(base::TrimSpace(v->get_ref<const std::string&>()));
    }
    if (const Json* v = json::Find(a, "TaskStatus"); v && v->is_string()) {
      item.Message = std::string(base::TrimSpace(v->get_ref<const std::string&>()));
    }
  } else if (Is(tool_name, {"execute_command", "run_command"})) {
    item.Type = ActivityType::kCommand;
    // Unlike the branches above, a missing command does not drop the activity: its result preview
    // is still worth showing.
    item.Command = FirstNonBlank(a, {"command", "CommandLine", "cmd"});
    item.ResultPreview = Preview(result, 4000);
    item.Shell = "sh";
    item.Cwd = ProcessDir().string();
  } else if (tool_name == "execute_python") {
    item.Type = ActivityType::kCommand;
    if (const Json* v = json::Find(a, "script"); v && v->is_string()) {
      item.Script = std::string(base::TrimSpace(v->get_ref<const std::string&>()));
    }
    item.Command = "python3 " + item.Script;
    item.ResultPreview = Preview(result, 4000);
    item.Shell = "python";
    item.Cwd = ProcessDir().string();
  } else {
    return std::nullopt;
  }
  return item;
}

namespace {

// The text of a payload as a question shows it: its first 2000 bytes (cut at a code
// point), marked when cut.
std::string ShownPayload(std::string_view text) {
  constexpr size_t kShown = 2000;
  std::string shown(base::TruncateUTF8(text, kShown));
  if (shown.size() < text.size()) shown += "…";
  return shown;
}

// A command or path as a question shows it: in backticks as written, or quoted with its
// control characters escaped when it holds any (a line break would push the rest out of
// sight).
std::string ShownInline(std::string_view text) {
  return base::Printable(text) ? fmt::format("`{}`", text) : base::Quote(text);
}

// The value of `key` as the tools decode it: as spelt, else in any letter case.
std::optional<std::string> DecodedString(const Json& args, std::string_view key) {
  const Json* v = json::Find(args, key, /*fold=*/true);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Each branch sets `out` only if the call holds a key it knows. Otherwise control falls through to
// a "path" or "file" key, and last to the redacted arguments, so a call with unexpected keys still
// gets a question. An empty return means there is nothing to ask about.
std::string ChatView::FormatToolCall(std::string_view tool_name, std::string_view args) const {
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->is_object()) {
    // Arguments that do not parse cannot be split into target and typed text, so nothing of them
    // is shown for browser_type.
    return tool_name == "browser_type" ? std::string("Type text") : protocol::RedactToolArguments(args);
  }
  const Json& a = *parsed;
  // The built-in file tools read "path" (replace_file_content "TargetFile" without it):
  // the question names that file, whatever other keys the call holds.
  auto decoded_path = [&]() -> std::optional<std::string> {
    // No value for other tools, such as view_file, which lets with_path go on to the keys its
    // caller listed.
    if (!Is(tool_name, {"list_dir", "read_file", "write_file", "replace_file_content"})) return std::nullopt;
    auto path = DecodedString(a, "path");
    // An empty "path" counts as missing here. With {"path": "", "TargetFile": "a.cpp"} the
    // question names a.cpp; without a TargetFile the empty path stays.
    if (tool_name == "replace_file_content" && path.value_or("").empty()) {
      if (auto target = DecodedString(a, "TargetFile")) path = target;
    }
    return path;
  };
  auto with_path = [&](std::string_view verb, std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    // The decoded path comes first, so for the tools it covers the listed keys matter only when it
    // finds nothing.
    auto v = decoded_path();
    if (!v) v = FirstString(a, keys);
    if (!v) return std::nullopt;
    return fmt::format("{} {}", verb, ShownInline(DisplayPath(*v)));
  };
  auto quoted = [&](std::string_view fmt_prefix, std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    auto v = FirstString(a, keys);
    if (!v) return std::nullopt;
    // Text with control characters is escaped by Quote, so a line break in a query cannot split
    // the question.
    return fmt::format("{}{}", fmt_prefix, base::Printable(*v) ? "\"" + *v + "\"" : base::Quote(*v));
  };
  std::optional<std::string> out;
  if (tool_name == "list_dir") {
    out = with_path("List directory", {"DirectoryPath", "path", "dir"});
  } else if (Is(tool_name, {"read_file", "view_file", "view_file_outline"})) {
    out = with_path("Read file", {"path", "AbsolutePath", "file", "target"});
  } else if (Is(tool_name, {"write_file", "write_to_file"})) {
    out = with_path("Write to file", {"path", "TargetFile", "file"});
  } else if (Is(tool_name, {"replace_file_content", "multi_replace_file_content"})) {
    out = with_path("Edit file", {"TargetFile", "path", "file"});
  } else if (Is(tool_name, {"execute_command", "run_command"})) {
    // The command the tool runs; the other spellings only when it has none.
    auto v = DecodedString(a, "command");
    if (!v) v = FirstString(a, {"CommandLine", "cmd"});
    if (v) out = "Run command: " + ShownInline(*v);
  } else if (tool_name == "execute_python") {
    // A missing script leaves the part after the colon empty; the question still says that a
    // script is to run.
    out = fmt::format("Run Python script:\n{}", ShownPayload(DecodedString(a, "script").value_or("")));
  } else if (tool_name == "send_input") {
    out = fmt::format("Send input to terminal {}:\n{}", DecodedString(a, "id").value_or(""),
                      ShownPayload(DecodedString(a, "text").value_or("")));
  } else if (tool_name == "start_terminal") {
    auto v = DecodedString(a, "command").value_or("");
    // An empty command is shown as the default terminal program rather than as nothing, so the
    // question names what is started.
    std::string text = "Start interactive terminal: " + ShownInline(v.empty() ? tools::kDefaultTerminalProgram : v);
    // The folder it runs in, whenever it is not the workspace.
    auto folder = DecodedString(a, "cwd").value_or("");
    if (!folder.empty() && folder != "." && folder != "./") text += "\nIn folder: " + ShownInline(folder);
    out = std::move(text);
  } else if (tool_name == "grep_search") {
    out = quoted("Search for ", {"Query", "query", "pattern"});
  } else if (tool_name == "codebase_search") {
    out = quoted("Semantic search: ", {"Query", "query"});
  } else if (tool_name == "web_search") {
    out = quoted("Search web: ", {"query", "Query"});
  } else if (tool_name == "browser_type") {
    // What is typed may be a password: the question names where it goes, never what.
    const std::string selector = FirstString(a, {"selector"}).value_or(""), url = FirstString(a, {"url"}).value_or("");
    out = fmt::format("Type text into {} on {}", base::Printable(selector) ? "'" + selector + "'" : base::Quote(selector),
                      base::Printable(url) ? url : base::Quote(url));
    // Unless it names a file: a file input sends that file to the page, so it is named.
    if (auto file = NamedFile(DecodedString(a, "text").value_or(""))) {
      *out += "; a file input there is given the file " + ShownInline(*file);
    }
  } else if (Is(tool_name, {"update_todos", "task_boundary", "get_context_stats"})) {
    // Returns directly: leaving `out` unset would go on to the fallbacks below and put the raw
    // arguments in a question.
    return "";
  }
  if (out) return *out;
  // Also reached by the tools above when they lack their own keys, for instance a web_search that
  // holds just "file".
  if (auto v = FirstString(a, {"path", "file"})) return fmt::format("{} {}", tool_name, ShownInline(DisplayPath(*v)));
  // The rest as given, secrets masked; an environment's values that change what runs
  // (install_mcp_server's "env") are shown.
  return protocol::RedactForApproval(args);
}

// Tells whether typed text names an existing regular file of those the workspace path rules
// resolve. Blank text, text with a NUL (which no path can hold) and a missing workspace are ruled
// out before the file system is asked.
std::optional<std::string> ChatView::NamedFile(std::string_view text) const {
  if (base::TrimSpace(text).empty() || text.find('\0') != std::string_view::npos || opts_.workspace.empty()) {
    return std::nullopt;
  }
  auto where = tools::ResolveWorkspacePath(opts_.workspace, text);
  std::error_code ec;
  // With the error_code overload a file that cannot be examined counts as no file instead of
  // throwing; a directory does not count either.
  if (!where || !std::filesystem::is_regular_file(where->real, ec)) return std::nullopt;
  return tools::ShownPath(*where);
}

std::string ChatView::DisplayPath(std::string_view path) const {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return "";
  std::string clean = paths::Clean(t);
  // Without an absolute workspace there is nothing to resolve against, so the path is cleaned as
  // text and links are not followed.
  if (opts_.workspace.empty() || opts_.workspace.front() != '/') return clean;
  // Where the tools resolve it, links followed: the text as given, since "lnk/../x"
  // leads where the link leads, not to "x".
  if (auto where = tools::ResolveWorkspacePath(opts_.workspace, t)) return tools::ShownPath(*where);
  // A path that cannot be resolved (a link loop, a /proc link) is judged outside by the
  // tools too, and shown as given: its text cleaned would name another file.
  const bool absolute = t.front() == '/';
  // A relative path is joined by hand and not cleaned: "loop/../x" in workspace "/w" is passed on
  // as "/w/loop/../x", marked as outside.
  return tools::ShownPath({.real = absolute ? std::string(t) : opts_.workspace + "/" + std::string(t), .outside = true});
}

// The list is normalized once, and that same list is stored, compared with the previous one and
// sent. Without a session the previous list is empty, and the message and the view are still
// produced.
protocol::TodoView ChatView::UpdateTodos(const std::string& session_id, std::vector<protocol::Todo> todos) const {
  auto normalized = protocol::NormalizeTodoList(std::move(todos));
  std::vector<protocol::Todo> previous;
  SessionPtr s = opts_.store ? opts_.store->GetSession(session_id) : nullptr;
  if (s) {
    // The old list is read and the new one set within one update, so `previous` is the very list
    // that was replaced. A failed update does not stop the steps below.
    base::log::Dropped(opts_.store->Update(s,
                                           [&](SessionFields& f) {
                                             // Has to come before the assignment on the next line,
                                             // or the view would compare the new list with itself.
                                             if (f.Todos) previous = *f.Todos;
                                             f.Todos = normalized;
                                             return true;
                                           }),
                       "to-do list");
  }
  auto view = protocol::CalculateTodoView(previous, normalized);
  // The host is optional; without one the caller still gets the view.
  if (opts_.host) {
    Json payload = Json::object();
    payload["session_id"] = session_id;
    Json list = Json::array();
    for (const auto& t : normalized) list.push_back(protocol::ToJson(t));
    payload["todos"] = std::move(list);
    payload["todo_view"] = protocol::ToJson(view);
    opts_.host->SendMessage(protocol::MakeRPC("task_state_updated", protocol::EncodeRPC(payload)));
  }
  return view;
}

}  // namespace quorvane::agent::session
