/*
 * Builds one record per tool call event and keeps those records in a log of JSON lines.
 * EmitToolLifecycle drives the path: BuildToolLifecycleEvent fills the record, using
 * SummarizeToolArgs and ExtractAffectedFiles on the call's arguments, and the record then goes to
 * the process log, the recorder and the callback, in that order. LifecycleRecorder::Append writes
 * the line under mu_, then counts it under sync_mu_, where a background committer compares
 * written_ with synced_ to know when to flush. Replay takes neither lock and reads the file from
 * its start.
 */
#include "agent/session/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "protocol/redact.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent::session {

namespace json = base::json;
using base::Json;

namespace {

// Length of the code point at s[i]; an ill-formed byte counts as one.
size_t RuneLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
  // byte such as 0x82 matches no pattern and falls through to 1.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text counts as one byte, which keeps the loop below
  // within bounds and lets callers step on by at least one.
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

constexpr std::string_view kTruncated = "... (truncated)";
constexpr size_t kSummaryMax = 240;

// Object keys sorted at every level, for a stable encoding.
Json SortKeys(const Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    // Keys are inserted in sorted order, so the result is sorted even if Json keeps insertion
    // order. Arrays below keep their order, and only objects inside them are rebuilt.
    for (const auto& k : keys) out[k] = SortKeys(j.at(k));
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(SortKeys(e));
    return out;
  }
  return j;
}

// A string is taken bare, without the quotes Dump would put around it.
std::string AsText(const Json& v) { return v.is_string() ? v.get<std::string>() : json::Dump(v); }

bool IsPathKey(std::string_view k) {
  return k == "path" || k == "TargetFile" || k == "AbsolutePath" || k == "file_path";
}

// Cleans before the repeat test, so two spellings that clean to the same path are listed once. The
// set answers the test while the vector keeps the order.
void AddAffectedFile(std::vector<std::string>& out, std::set<std::string>& seen, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  std::string clean = paths::Clean(t);
  if (seen.insert(clean).second) out.push_back(std::move(clean));
}

}  // namespace

// Steps by whole code points, so a cut never splits one: "héllo" with max 2 stops after 3 bytes
// and gives "hé... (truncated)". The marker comes on top of max.
std::string CutRunes(std::string_view s, size_t max) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    i += RuneLen(s, i);
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out += kTruncated;
  return out;
}

std::string SummarizeToolArgs(std::string_view tool_name, std::string_view call_args) {
  const std::string args = protocol::RedactToolCall(tool_name, call_args);
  auto parsed = json::Parse(args);
  // Arrays, numbers and text that does not parse end here as masked text; only an object or null
  // goes on.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return CutRunes(protocol::RedactToolArguments(args), kSummaryMax);
  }
  if (parsed->is_null() || parsed->empty()) return std::string(tool_name);
  // Masks the parsed values before the branches below pick one out, since each of them copies from
  // this object.
  protocol::RedactSecrets(*parsed);
  // What the tool runs comes first, as the tool decodes it; never another argument beside it.
  if (const tools::ToolTraits* row = tools::FindToolTraits(tool_name); row && row->payload != tools::ToolPayload::kNone) {
    // A tool with a payload kind ends in this branch either way: a payload that is absent, not a
    // string or blank gives the tool name instead of trying the keys below.
    const Json* v = json::Find(*parsed, tools::PayloadKey(row->payload), /*fold=*/true);
    std::string text = v && v->is_string() ? std::string(base::TrimSpace(v->get_ref<const std::string&>())) : "";
    return text.empty() ? std::string(tool_name) : CutRunes(text, kSummaryMax);
  }
  // A checklist reads as how far it got and what is current, never as its JSON.
  if (const Json* todos = json::Find(*parsed, "todos"); todos && todos->is_array()) {
    size_t completed = 0;
    std::string current;
    for (const auto& t : *todos) {
      if (!t.is_object()) continue;
      const Json* status = json::Find(t, "status");
      const std::string st = status && status->is_string() ? base::ToLower(status->get_ref<const std::string&>()) : "";
      if (st == "completed" || st == "done") ++completed;
      const Json* text = json::Find(t, "text");
      if (current.empty() && (st == "current" || st == "in_progress") && text && text->is_string()) {
        current = base::TrimSpace(text->get_ref<const std::string&>());
      }
    }
    std::string out = fmt::format("{} todos, {} completed", todos->size(), completed);
    if (!current.empty()) out += "; current: " + current;
    return CutRunes(out, kSummaryMax);
  }
  // The order is the preference: when a call has both a command and a path, the command is shown.
  // A blank value passes the turn to the next key.
  static constexpr std::string_view kKeys[] = {"command",   "query",   "path",     "TargetFile", "AbsolutePath",
                                               "file_path", "pattern", "TaskName", "task_id"};
  for (auto key : kKeys) {
    const Json* v = json::Find(*parsed, key);
    if (!v) continue;
    std::string text(base::TrimSpace(AsText(*v)));
    if (text.empty()) continue;
    if (IsPathKey(key)) text = paths::Clean(text);
    return CutRunes(text, kSummaryMax);
  }
  return CutRunes(json::Dump(SortKeys(*parsed)), kSummaryMax);
}

std::vector<std::string> ExtractAffectedFiles(std::string_view args) {
  std::vector<std::string> out;
  auto parsed = json::Parse(args);
  if (!parsed || !parsed->is_object()) return out;
  std::set<std::string> seen;
  // Paths come out in the order of this list, not of the arguments: an object with file_path "b"
  // before path "a" still gives a first.
  for (auto key : {"path", "TargetFile", "AbsolutePath", "file_path"}) {
    if (const Json* v = json::Find(*parsed, key)) AddAffectedFile(out, seen, AsText(*v));
  }
  if (const Json* files = json::Find(*parsed, "files"); files && files->is_array()) {
    for (const auto& e : *files) AddAffectedFile(out, seen, AsText(e));
  }
  return out;
}

protocol::ToolLifecycleEvent BuildToolLifecycleEvent(std::string_view event, base::SystemClock::time_point started,
                                                     std::string_view output, const ToolRun& run,
                                                     const protocol::ToolUseBlock& call, std::string_view error) {
  protocol::ToolLifecycleEvent e;
  e.SessionID = run.SessionID;
  e.RunID = run.RunID;
  e.TurnID = run.RunID;
  e.ToolUseID = call.ID;
  e.ToolName = call.Name;
  e.Source = base::TrimSpace(run.Via).empty() ? "assistant" : run.Via;
  e.Event = std::string(event);
  // These flags decide which optional fields are filled: ending the completion time and duration,
  // preview the output, with_error the error text.
  bool ending = true;
  bool preview = false;
  bool with_error = false;
  if (event == protocol::kToolFinished) {
    e.Status = "completed";
    preview = true;
  } else if (event == protocol::kToolFailed) {
    e.Status = "failed";
    preview = with_error = true;
  } else if (event == protocol::kToolAborted) {
    e.Status = "aborted";
    with_error = true;
  } else {
    // Any event name other than the three above counts as still running, so it gets no completion
    // time and no duration.
    e.Status = "running";
    ending = false;
  }
  // One clock reading serves CompletedAt, DurationMs and Timestamp, so they agree: a start at 1000
  // ms and a reading at 1250 ms give a duration of 250.
  auto now = base::SystemClock::now();
  e.StartedAt = base::UnixMilli(started);
  if (ending) {
    e.CompletedAt = base::UnixMilli(now);
    e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  }
  e.ArgsSummary = SummarizeToolArgs(call.Name, call.Input.text);
  e.AffectedFiles = ExtractAffectedFiles(call.Input.text);
  if (with_error) e.Error = std::string(error);
  if (preview) e.OutputPreview = CutRunes(output, 1000);
  e.Timestamp = base::UnixMilli(now);
  return e;
}

LifecycleRecorder::LifecycleRecorder(std::filesystem::path path) : path_(std::move(path)) {}

LifecycleRecorder::~LifecycleRecorder() {
  {
    // The flag is set under the committer's mutex so that it cannot slip between the committer's
    // test and its wait, which would lose the wakeup. The lock is released before Join because
    // Commit needs it to finish.
    std::lock_guard lk(sync_mu_);
    stopping_ = true;
  }
  sync_cv_.notify_all();
  committer_.Join();
}

base::Status LifecycleRecorder::Append(protocol::ToolLifecycleEvent event) {
  if (base::TrimSpace(path_.string()).empty()) return {};
  if (event.Timestamp == 0) event.Timestamp = base::UnixMilli();
  // A log: no token of a command line in it.
  std::string line = protocol::RedactForLog(protocol::Encode(event));
  line += '\n';
  {
    // Held over the folder check and the write, so threads of this process append one at a time.
    // It is released before sync_mu_ is taken, so the two locks are never held together.
    std::lock_guard lk(mu_);
    auto dir = path_.parent_path();
    if (!dir_made_ && !dir.empty()) {
      if (auto s = platform::MakeDirs(dir, 0700); !s) return s;
      // Set only after success, so a failed folder creation is tried again by the next Append.
      dir_made_ = true;
    }
    if (auto s = platform::AppendFile(path_, line, 0600); !s) return s;
  }
  std::lock_guard lk(sync_mu_);
  // Counted only once the write has succeeded, so the committer never waits on or syncs for a line
  // that is not in the file.
  ++written_;
  // The committer starts with the first line written, so a recorder used only for Replay starts
  // none. Testing the flag under sync_mu_ keeps it to one.
  if (!committer_started_) {
    committer_started_ = true;
    committer_.Spawn("commit", [this](const base::Context&) {
      platform::LowerCurrentThreadPriority();  // its syncs wait for no turn
      Commit();
    });
  }
  sync_cv_.notify_all();
  return {};
}

// Syncs the file once for every group of lines written since the last sync; the last
// group is synced before the committer stops.
void LifecycleRecorder::Commit() {
  std::unique_lock lk(sync_mu_);
  for (;;) {
    sync_cv_.wait(lk, [&] { return stopping_ || written_ > synced_; });
    // With nothing pending, the wait can only have ended because of stopping_. A stop with lines
    // pending goes on to sync them first.
    if (written_ == synced_) return;
    // Taken before the sync, because a line written during it may not be covered. With written_ 5
    // and synced_ 3 the target is 5; if two lines arrive meanwhile, written_ is 7 and the loop
    // syncs again.
    const uint64_t target = written_;
    // Unlocked during the sync so that Append can count its line without waiting for the disk.
    lk.unlock();
    // An empty append with a sync flushes what is written to the disk.
    base::log::Dropped(platform::AppendFile(path_, {}, 0600, true), "tool lifecycle log sync");
    lk.lock();
    // Advanced even when the sync failed, so a failing disk does not make this loop spin.
    synced_ = target;
  }
}

base::Result<std::vector<protocol::ToolLifecycleEvent>> LifecycleRecorder::Replay(int64_t limit) {
  std::vector<protocol::ToolLifecycleEvent> result;
  if (base::TrimSpace(path_.string()).empty()) return result;
  std::error_code ec;
  // Only a definite absence gives an empty result. If the check itself fails, the open below
  // decides.
  if (!std::filesystem::exists(path_, ec) && !ec) return result;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: cannot read the file", path_.string()));
  std::deque<protocol::ToolLifecycleEvent> events;
  auto take = [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    auto e = protocol::Decode<protocol::ToolLifecycleEvent>(line);
    if (!e || e->Event.empty()) return;
    events.push_back(std::move(*e));
    // Keeps a sliding window: with limit 2, events a, b, c leave b and c, so memory holds about
    // limit events however long the file is.
    if (limit > 0 && events.size() > static_cast<uint64_t>(limit)) events.pop_front();
  };
  std::string line;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t part = nl == std::string_view::npos ? chunk.size() : nl;
      // Tested before the append, so a file without newlines cannot grow the buffer past the
      // limit.
      if (line.size() + part > kLifecycleMaxLine) {
        return base::Fail(fmt::format("read {}: a line is longer than {} bytes", path_.string(), kLifecycleMaxLine));
      }
      line.append(chunk.substr(0, part));
      // The line goes on in the next chunk, so what was gathered stays in line.
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The loop ends on zero bytes both at the end of the file and on an error; bad() tells them
  // apart.
  if (in.bad()) return base::Fail(fmt::format("read {}: read failure", path_.string()));
  // The last line may lack its newline. After a final newline, line is empty and take ignores it.
  take(line);
  result.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  return result;
}

protocol::ToolLifecycleEvent EmitToolLifecycle(LifecycleRecorder* recorder, const LifecycleCallback& callback,
                                               std::string_view event, base::SystemClock::time_point started,
                                               std::string_view output, const ToolRun& run,
                                               const protocol::ToolUseBlock& call, std::string_view error) {
  auto e = BuildToolLifecycleEvent(event, started, output, run, call, error);
  // Encoding the shortened error as a JSON string escapes its quotes and newlines, which keeps the
  // log entry on one line.
  base::log::Printf("[ToolLifecycle] run={} tool={} status={} files={} error={}", e.RunID, e.ToolName, e.Status,
                    e.AffectedFiles.size(), json::Dump(Json(CutRunes(error, 160))));
  // Append takes its own copy, so a timestamp it fills in does not reach the callback, and a
  // failed append does not keep the callback from running.
  if (recorder) base::log::Dropped(recorder->Append(e), "tool lifecycle log");
  if (callback) callback(e);
  return e;
}

}  // namespace quorvane::agent::session
