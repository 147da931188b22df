// Folding command, tool and notice events into timeline entries.
#include "tui/timeline.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "tui/model.hpp"

namespace quorvane::tui {

namespace {

// Callers pass the event's number first and the entry's second, so an event that leaves a field at
// zero does not wipe what an earlier event reported.
int64_t FirstNonZero(int64_t a, int64_t b) { return a != 0 ? a : b; }

// The first number must carry an "L", the second may: "L10:20" matches and "10-20" does not. The
// static local compiles the pattern once, on the first call.
const RE2& LineRangePattern() {
  static const RE2 re(R"((?i)\bL(\d+)\s*[-:]\s*L?(\d+)\b)");
  return re;
}

// Needs one of the four keywords in front of the path. With "path=src/app.go" the group holds
// "src/app.go"; with "dir=src" the second alternative still takes a name that has no dot.
const RE2& PathPattern() {
  static const RE2 re(R"((?i)(?:path|file|dir|target)=?["']?([A-Za-z0-9_./-]+\.[A-Za-z0-9_./-]+|[A-Za-z0-9_./-]+)["']?)");
  return re;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Where the newest part of `out` may start so that at most `keep` bytes follow: at a
// line's start when there is one in reach, else at a code point.
size_t TailStart(std::string_view out, size_t keep, size_t not_before) {
  // Already within `keep`: returning `not_before` means the caller cuts nothing.
  if (out.size() <= keep) return not_before;
  size_t from = std::max(out.size() - keep, not_before);
  if (from == 0 || out[from - 1] == '\n') return from;
  size_t nl = out.find('\n', from);
  // A line break that is the very last byte does not count, as starting after it would leave an
  // empty tail. The loop below then only steps over UTF-8 continuation bytes.
  if (nl != std::string_view::npos && nl + 1 < out.size()) return nl + 1;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return from;
}

}  // namespace

// Keeps Output as a fixed head followed by the newest tail. With a full head of 65536 bytes the
// tail is cut to at most (262144 - 65536) / 2 = 98304 bytes, so at least as many again must arrive
// before the next cut.
void AppendCommandOutput(TimelineItem& item, std::string_view text) {
  item.Output.append(text);
  if (item.Output.size() <= kOutputKeep) return;
  std::string_view out = item.Output;
  // Only the first cut chooses the head. Later cuts find OutputHead set and leave those bytes
  // alone, since by then the text behind them is no longer contiguous with them.
  if (item.OutputHead == 0) {
    // The first lines stay for good: up to the last line break within the head's room.
    size_t nl = out.rfind('\n', kOutputHeadKeep - 1);
    // Searching back from kOutputHeadKeep - 1 keeps nl + 1, which includes the line break, within
    // the head's room. A first line longer than that room is cut at a code point instead.
    item.OutputHead = nl != std::string_view::npos ? nl + 1 : base::TruncateUTF8(out, kOutputHeadKeep).size();
  }
  // Cutting back to half the room leaves space for the next appends, so the cost of
  // keeping the bound stays a small multiple of the bytes appended.
  size_t start = TailStart(out, (kOutputKeep - item.OutputHead) / 2, item.OutputHead);
  // `start` is an offset into the whole Output, so the head's length is taken off to get the count
  // of bytes to erase. The view `out` must not be used after this.
  item.Output.erase(item.OutputHead, start - item.OutputHead);
  item.Truncated = true;
}

// The order of the arguments is the priority: event value first lets the newest text win, entry
// value first makes the earliest one stick.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(t);
  }
  return "";
}

std::string FormatCommandOutputChunk(const protocol::CommandEvent& ev) {
  if (ev.Stream != "stderr" || ev.OutputChunk.empty()) return ev.OutputChunk;
  std::string out;
  out.reserve(ev.OutputChunk.size() + 16);
  std::string_view rest = ev.OutputChunk;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Each piece keeps its own line break, so the chunk's layout survives: "a\n\nb" becomes
    // "[stderr] a\n\n[stderr] b".
    std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    if (!base::IsBlank(piece)) out += "[stderr] ";
    out.append(piece);
    rest.remove_prefix(piece.size());
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Looks for substrings in the lower-cased name and summary together, and the first matching group
// wins, so the order of the tests matters. "read_dir" has to be caught by the directory group
// before the plain "read" test, which would match it too.
ToolHeading ClassifyToolLifecycleEvent(const TimelineItem& entry, const protocol::ToolLifecycleEvent& ev) {
  const std::string probe = base::LowerUTF8(base::TrimSpace(ev.ToolName)) + " " + base::LowerUTF8(ev.ArgsSummary);
  // Section and Title get the same text; only the detail differs between the groups.
  auto same = [](std::string heading, std::string detail) { return ToolHeading{heading, heading, std::move(detail)}; };
  if (ContainsAny(probe, {"list_dir", "list directory", "read_dir", "analyze directory", "folder"})) {
    return same("Explored", "Analyzed");
  }
  if (ContainsAny(probe, {"search", "grep", "rg ", "file_search"})) return same("Explored", "Searched");
  if (ContainsAny(probe, {"read", "analyze", "cat ", "open file"})) return same("Explored", "Read");
  if (ContainsAny(probe, {"edit", "apply_patch", "write_file", "replace"})) {
    // The heading is the verb already: the row goes on with the file.
    return same("Edited", entry.Detail);
  }
  if (ContainsAny(probe, {"review", "audit", "reject", "verification"})) {
    // The entry's detail comes first, so a detail set by an earlier event outlives the default
    // word. The groups below work the same way.
    return same("Review", FirstNonEmpty({entry.Detail, "Verification"}));
  }
  if (ContainsAny(probe, {"approval", "permission", "request_permission"})) {
    return same("Approvals", FirstNonEmpty({entry.Detail, "Permission"}));
  }
  if (ContainsAny(probe, {"artifact", "document", "plan artifact"})) {
    return same("Artifacts", FirstNonEmpty({entry.Detail, "Created"}));
  }
  if (ContainsAny(probe, {"create_task", "add_subtask", "tasks_updated", "hub task"})) {
    return same("Created Hub Tasks", entry.Detail);
  }
  // No group matched: the title the entry already has is kept, and the tool's name only fills in
  // on its first event.
  return same(FirstNonEmpty({entry.Title, ev.ToolName, "Tool"}), FirstNonEmpty({entry.Detail, ev.ArgsSummary}));
}

std::string NormalizeLineRange(std::string_view text) {
  std::string a, b;
  // The digits are captured as text, so a very long number cannot overflow. "l3 - 7" comes out as
  // "L3-L7".
  if (!RE2::PartialMatch(text, LineRangePattern(), &a, &b)) return "";
  return fmt::format("L{}-L{}", a, b);
}

std::string WorkerIDIn(std::string_view text) {
  // An "agent-" without a hexadecimal digit after it is passed over and the search goes on one
  // byte further: "agent-x agent-1f" yields "agent-1f".
  for (size_t at = text.find("agent-"); at != std::string_view::npos; at = text.find("agent-", at + 1)) {
    size_t end = at + 6;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 6) return std::string(text.substr(at, end - at));
  }
  return "";
}

bool LooksRawSystemText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  if (ContainsAny(base::LowerUTF8(t), {"planning task", "running task", "task_boundary"})) return true;
  // The first character alone decides here; the text is not parsed as JSON.
  return t.front() == '{' || t.front() == '[';
}

std::string ExtractPath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || LooksRawSystemText(t)) return "";
  std::string found;
  // A keyword match wins over the word scan below, wherever it stands in the text.
  if (RE2::PartialMatch(t, PathPattern(), &found)) return std::string(TrimAny(found, "`\"'"));
  for (const std::string& field : base::Fields(t)) {
    std::string_view f = TrimAny(field, "`\"',;");
    // A sentence's last word ("updated successfully.") names no file: its full stop goes.
    while (!f.empty() && (f.back() == '.' || f.back() == ':')) f.remove_suffix(1);
    // A slash or a dot is what makes a word look like a path; braces rule out fragments of JSON or
    // templates. In "open README.md, then" the first word has neither, and the second has already
    // lost its comma.
    if ((base::Contains(f, "/") || base::Contains(f, ".")) && !base::Contains(f, "{") && !base::Contains(f, "}")) {
      return std::string(f);
    }
  }
  return "";
}

bool ShouldHideTaskProgress(const protocol::TaskProgress& p) {
  return LooksRawSystemText(p.Event) || LooksRawSystemText(p.TaskName) || LooksRawSystemText(p.Status) ||
         LooksRawSystemText(p.Summary);
}

// --- the model's timeline

void Model::ApplyCommandEvent(const CommandEventMsg& msg) {
  const protocol::CommandEvent& e = msg.Event;
  // All events of one command must yield the same key to land in one entry. The tool use id is
  // preferred, then the command id, then the command text; the timestamp only serves when all
  // three are blank.
  const std::string key = FirstNonEmpty({e.ToolUseID, e.CommandID, e.Command, fmt::format("command-{}", e.Timestamp)});
  // A new key gives an empty slot, filled just below. The map and Timeline then share one object,
  // so later events change the row in place and it keeps its position.
  TimelineItemRef& slot = CommandItems[key];
  if (!slot) {
    slot = std::make_shared<TimelineItem>();
    slot->Kind = "command";
    slot->ID = key;
    slot->ToolUseID = e.ToolUseID;
    Timeline.push_back(slot);
  }
  TimelineItem& it = *slot;
  it.Title = "Command";
  for (auto [from, to] : {std::pair{&e.Command, &it.Command}, {&e.Cwd, &it.Cwd}, {&e.Shell, &it.Shell},
                          {&e.Error, &it.Error}, {&e.Stream, &it.Stream}, {&e.Source, &it.Source},
                          {&e.TerminalID, &it.TerminalID}, {&e.LogFile, &it.LogFile},
                          {&e.StdoutPreview, &it.StdoutPreview}, {&e.StderrPreview, &it.StderrPreview},
                          {&e.ExitSignal, &it.ExitSignal}}) {
    // A blank field in this event says nothing new, so the value from an earlier event stays.
    if (!base::IsBlank(*from)) *to = *from;
  }
  it.Sequence = FirstNonZero(e.Sequence, it.Sequence);
  it.ProcessID = FirstNonZero(e.ProcessID, it.ProcessID);
  it.DurationMs = FirstNonZero(e.DurationMs, it.DurationMs);
  it.StartedAt = FirstNonZero(e.StartedAt, it.StartedAt);
  it.CompletedAt = FirstNonZero(e.CompletedAt, it.CompletedAt);
  // Copied without a zero check, unlike the numbers above, because zero is a real exit code.
  it.ExitCode = e.ExitCode;
  // These three flags only ever turn on: a later event that lacks the flag does not clear it.
  it.Background = it.Background || e.Background;
  it.Truncated = it.Truncated || e.Truncated;
  it.Sandboxed = it.Sandboxed || e.Sandboxed;

  auto fill_output = [&] {
    // The previews are used only when no output was streamed; otherwise the same text could appear
    // twice.
    if (it.Output.empty()) AppendCommandOutput(it, FirstNonEmpty({e.ResultPreview, e.StdoutPreview, e.StderrPreview}));
  };
  if (e.Event == protocol::kCommandStarted) {
    it.Status = "running";
    FollowBottom();
    IsLoading = true;
    CurrentAction = "Running command";
  } else if (e.Event == protocol::kCommandOutput) {
    // The event's own status wins, then the one the entry has, so "running" applies only when
    // neither is known.
    it.Status = FirstNonEmpty({e.Status, it.Status, "running"});
    AppendCommandOutput(it, FormatCommandOutputChunk(e));
    IsLoading = true;
    CurrentAction = "Streaming command output";
  } else if (e.Event == protocol::kCommandSucceeded) {
    it.Status = FirstNonEmpty({e.Status, "succeeded"});
    fill_output();
    CurrentAction = "Command succeeded";
  } else if (e.Event == protocol::kCommandFailed) {
    it.Status = FirstNonEmpty({e.Status, "failed"});
    fill_output();
    CurrentAction = "Command failed";
  } else {
    it.Status = FirstNonEmpty({e.Status, it.Status});
  }
  // Bumped for every event, even one that changed nothing, since renderings compare this number to
  // see whether they are stale.
  ++it.Revision;
}

// Every notice becomes a new entry; nothing is folded. The timestamp tells repeats apart: kind
// "usage" at 17 gets the ID "usage-17", and with no timestamp it is just "usage".
void Model::ApplyTimelineNotice(const std::string& kind, const std::string& title, const std::string& status,
                                const std::string& detail, const std::string& path, const std::string& line_range,
                                const std::string& output, const std::string& error, int64_t duration_ms,
                                int64_t timestamp) {
  auto it = std::make_shared<TimelineItem>();
  it->ID = FirstNonEmpty({kind, title, fmt::format("notice-{}", timestamp)});
  if (timestamp > 0) it->ID = fmt::format("{}-{}", it->ID, timestamp);
  it->Kind = "event";
  it->Section = FirstNonEmpty({kind, title});
  it->Title = FirstNonEmpty({title, kind});
  it->Status = status;
  it->Detail = detail;
  it->Path = path;
  it->LineRange = NormalizeLineRange(line_range);
  it->Output = output;
  it->Error = error;
  it->DurationMs = duration_ms;
  // The pointer is moved away here, so the code below works from the parameters and must not touch
  // `it`.
  Timeline.push_back(std::move(it));
  // Work starting or failing is followed at the bottom; a finished notice (usage, a
  // checkpoint) leaves the newest output in view.
  if (status == "running" || status == "failed") FollowBottom();
  if (status == "running") {
    IsLoading = true;
    CurrentAction = title;
  }
}

void Model::ApplyToolLifecycleEvent(const ToolLifecycleMsg& msg) {
  const protocol::ToolLifecycleEvent& e = msg.Event;
  // Without a tool use id, calls fold by tool name.
  const std::string key = FirstNonEmpty({e.ToolUseID, e.ToolName, fmt::format("tool-{}", e.Timestamp)});
  TimelineItemRef& slot = ToolItems[key];
  if (!slot) {
    slot = std::make_shared<TimelineItem>();
    slot->Kind = "event";
    slot->ID = key;
    slot->ToolUseID = e.ToolUseID;
    Timeline.push_back(slot);
  }
  TimelineItem& it = *slot;
  // Has to run before the fields are overwritten, because it reads the entry's earlier Title and
  // Detail to decide what to keep.
  ToolHeading h = ClassifyToolLifecycleEvent(it, e);
  it.Section = std::move(h.Section);
  it.Title = std::move(h.Title);
  it.Detail = std::move(h.Detail);
  it.Status = FirstNonEmpty({e.Status, it.Status});
  it.Error = FirstNonEmpty({e.Error, it.Error});
  it.DurationMs = FirstNonZero(e.DurationMs, it.DurationMs);
  it.StartedAt = FirstNonZero(e.StartedAt, it.StartedAt);
  it.CompletedAt = FirstNonZero(e.CompletedAt, it.CompletedAt);
  for (const std::string& f : e.AffectedFiles) {
    // Files build up over the call's events in the order first seen, each listed once.
    if (!f.empty() && std::find(it.AffectedFiles.begin(), it.AffectedFiles.end(), f) == it.AffectedFiles.end()) {
      it.AffectedFiles.push_back(f);
    }
  }
  if (!e.ArgsSummary.empty()) it.Command = e.ArgsSummary;
  std::string first_file;
  for (const std::string& f : e.AffectedFiles) {
    if (!base::IsBlank(f)) {
      first_file = f;
      break;
    }
  }
  // The entry's own path comes first, so the first path found sticks and later events cannot
  // change it. LineRange follows the same rule.
  it.Path = FirstNonEmpty({it.Path, first_file, ExtractPath(e.ArgsSummary), ExtractPath(e.OutputPreview)});
  it.LineRange = FirstNonEmpty({it.LineRange, NormalizeLineRange(e.ArgsSummary), NormalizeLineRange(e.OutputPreview)});
  // A preview replaces the previous one, whereas a command's chunks are appended.
  if (!e.OutputPreview.empty()) it.Output = e.OutputPreview;
  // A `subagent` call answers as soon as its worker is queued: its row goes on running
  // until the worker's end record (EndWorker) says how it ended.
  if (e.ToolName == "subagent" && (it.Status == "completed" || it.Status == "succeeded")) {
    if (std::string worker = WorkerIDIn(e.OutputPreview); !worker.empty()) {
      // The worker may have ended before this answer was handled. Its recorded status and the text
      // for the detail are then applied at once; otherwise the shared slot is registered so that
      // the end record can find the row.
      if (auto done = EndedWorkers.find(worker); done != EndedWorkers.end()) {
        it.Status = done->second.first;
        it.Detail += done->second.second;
      } else {
        it.Status = "running";
        WorkerItems[worker] = slot;
      }
    }
  }
  // Tests the event's status, not the entry's: a subagent row just set back to running does not
  // start the loading state again.
  if (e.Status == "running") {
    FollowBottom();
    IsLoading = true;
    CurrentAction = "Running " + it.Title;
  }
  ++it.Revision;
}

bool ShowsOutputBlock(const TimelineItem& it) {
  // A command shows its block whatever its status; a tool entry has to pass the failure test
  // below.
  if (it.Kind == "command") return !base::IsBlank(it.Output);
  // A failed tool entry shows its output, with the same hint to expand it.
  if (it.Status != "failed") return false;
  std::string_view out = it.Output;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return !out.empty();
}

bool Model::ToggleLastTimelineExpansion() {
  // Walks from the newest entry back and skips those without an output block, so the toggle acts
  // on the last block that can be expanded. False tells the caller there was none.
  for (auto it = Timeline.rbegin(); it != Timeline.rend(); ++it) {
    TimelineItem& item = **it;
    if (!ShowsOutputBlock(item)) continue;
    item.Expanded = !item.Expanded;
    ++item.Revision;
    return true;
  }
  return false;
}

}  // namespace quorvane::tui
