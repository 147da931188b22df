// The tool lifecycle log: every tool call a run makes is announced when it starts and
// when it ends, logged, appended as one JSON line to a file shared by every process of
// the user, and handed to the run's callback. The file is read back on request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"

namespace quorvane::agent::session {

// The longest line Replay reads (2 MiB); a longer one fails the replay.
inline constexpr size_t kLifecycleMaxLine = 2 * 1024 * 1024;

// The first `max` code points of `s` and "... (truncated)" when it has more.
std::string CutRunes(std::string_view s, size_t max);

// One-line summary of a call's arguments: a checklist ("todos") as its count, how many
// are completed and the current one; else the first non-empty of command, query, path
// (cleaned), ... task_id; else the tool name for {} or null, the object's JSON (sorted
// keys, secrets masked) otherwise, or the text (masked) when it is no object. At most
// 240 code points.
std::string SummarizeToolArgs(std::string_view tool_name, std::string_view args);

// The cleaned paths named by path, TargetFile, AbsolutePath, file_path and the "files"
// list, without repeats, in order of first appearance.
std::vector<std::string> ExtractAffectedFiles(std::string_view args);

// The run a tool call belongs to.
struct ToolRun {
  std::string SessionID;
  std::string RunID;
  std::string Via;
};

// The event `event` ("tool_started", "tool_finished", ...) of one call. `error` is
// recorded for failed and aborted calls, `output` previewed for finished and failed
// ones.
protocol::ToolLifecycleEvent BuildToolLifecycleEvent(std::string_view event, base::SystemClock::time_point started,
                                                     std::string_view output, const ToolRun& run,
                                                     const protocol::ToolUseBlock& call, std::string_view error);

class LifecycleRecorder {
 public:
  // A blank path records nothing.
  explicit LifecycleRecorder(std::filesystem::path path);
  // Commits what was appended, then stops.
  ~LifecycleRecorder();
  LifecycleRecorder(const LifecycleRecorder&) = delete;
  LifecycleRecorder& operator=(const LifecycleRecorder&) = delete;

  // Appends the event as one line with one write (the folder 0700 and the file 0600
  // are created when missing); a zero timestamp becomes now. Lines are flushed to the
  // disk in groups, by a committer that syncs the file once for every line written
  // since its last sync, so a run never waits for the disk.
  [[nodiscard]] base::Status Append(protocol::ToolLifecycleEvent event);
  // The file's events, oldest first: all for limit <= 0, else the last `limit`. Blank
  // and foreign lines are skipped; a missing file gives none; a line over 2 MiB fails.
  [[nodiscard]] base::Result<std::vector<protocol::ToolLifecycleEvent>> Replay(int64_t limit);

  const std::filesystem::path& Path() const { return path_; }

 private:
  void Commit();

  std::filesystem::path path_;
  std::mutex mu_;  // orders this process's writes
  bool dir_made_ = false;
  // The group commit (under sync_mu_).
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  uint64_t written_ = 0;
  uint64_t synced_ = 0;
  bool stopping_ = false;
  bool committer_started_ = false;
  base::TaskGroup committer_{"lifecycle commit"};  // last: joined first
};

using LifecycleCallback = std::function<void(const protocol::ToolLifecycleEvent&)>;

// Builds the event, logs it, appends it through `recorder` (when given; failures are
// dropped) and hands it to `callback` (when given). Returns the event.
protocol::ToolLifecycleEvent EmitToolLifecycle(LifecycleRecorder* recorder, const LifecycleCallback& callback,
                                               std::string_view event, base::SystemClock::time_point started,
                                               std::string_view output, const ToolRun& run,
                                               const protocol::ToolUseBlock& call, std::string_view error);

}  // namespace quorvane::agent::session
