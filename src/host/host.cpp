/*
 * Backs every host with one way to describe commands, list folders, edit files and pass on
 * unanswered questions. A command's state is flattened into a result or a status, and the status
 * can then go out as JSON; unset times become zeros on the way. The default edit reads the whole
 * file, requires exactly one match, asks the gate and only then writes, so each earlier stop
 * leaves the file alone. The question listener travels inside the context and is looked up when a
 * question fails.
 */
#include "host/host.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "host/files.hpp"
#include "platform/fs.hpp"

namespace quorvane::host {

namespace stdfs = std::filesystem;

// The default time point stands for "not set" and is tested first. The cast drops the fraction, so
// 1999 microseconds past the epoch give 1.
int64_t UnixMillis(SystemTime t) {
  if (t == SystemTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t DurationMsBetween(SystemTime a, SystemTime b) {
  // A running command has no end time yet; subtracting anyway would give a huge negative duration.
  // An end before the start is not clamped and comes out negative.
  if (a == SystemTime{} || b == SystemTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

CommandResult CommandResultFromState(const CommandState& s, const std::string& cwd) {
  CommandResult r;
  r.ID = s.ID;
  r.Output = s.Output;
  r.Status = s.Status;
  r.ExitCode = s.ExitCode;
  r.Cwd = cwd;
  r.Shell = s.Shell;
  r.LogFile = s.LogFile;
  r.ProcessID = s.ProcessID;
  r.Background = s.Background;
  r.ExitSignal = s.ExitSignal;
  r.StartedAt = s.StartTime;
  r.CompletedAt = s.EndTime;
  r.DurationMs = s.EndTime != SystemTime{} ? DurationMsBetween(s.StartTime, s.EndTime) : 0;
  r.Truncated = s.Truncated;
  return r;
}

CommandStatus CommandStatusFromState(const CommandState& s) {
  CommandStatus c;
  c.ID = s.ID;
  c.Status = s.Status;
  c.Output = s.Output;
  c.Error = s.Error;
  c.LogFile = s.LogFile;
  c.ExitCode = s.ExitCode;
  c.DurationMs = DurationMsBetween(s.StartTime, s.EndTime);
  c.StartedAt = UnixMillis(s.StartTime);
  c.CompletedAt = UnixMillis(s.EndTime);
  c.Truncated = s.Truncated;
  c.ProcessID = s.ProcessID;
  c.Background = s.Background;
  c.Shell = s.Shell;
  c.ExitSignal = s.ExitSignal;
  return c;
}

// A zero exit code is left out, so a command that succeeded and one still running both lack
// "exit_code"; readers must tell them apart by "status".
base::Json ToJson(const CommandStatus& s) {
  return base::json::Write(s, [](auto& f, auto& v) {
    f.Always("id", v.ID);
    f.Always("status", ToString(v.Status));
    f.IfSet("output", v.Output);
    f.IfSet("error", v.Error);
    f.IfSet("log_file", v.LogFile);
    f.IfSet("exit_code", v.ExitCode);
    f.IfSet("duration_ms", v.DurationMs);
    f.IfSet("started_at", v.StartedAt);
    f.IfSet("completed_at", v.CompletedAt);
    f.IfSet("truncated", v.Truncated);
    f.IfSet("process_id", v.ProcessID);
    f.IfSet("background", v.Background);
    f.IfSet("shell", v.Shell);
    f.IfSet("exit_signal", v.ExitSignal);
  });
}

base::Result<std::vector<FileInfo>> ListDirEntries(const std::string& path) {
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) {
    auto kind = ec == std::errc::no_such_file_or_directory ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
    return base::Fail(base::Error(fmt::format("open {}: {}", path, detail::LowerFirst(ec.message())), kind));
  }
  std::vector<FileInfo> out;
  // A failed increment turns the iterator into the end one, so the loop can stop with ec set; the
  // check after it keeps a partial listing from passing as complete.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FileInfo fi;
    fi.Name = it->path().filename().string();
    std::error_code e2;
    // The link itself is examined, so a link to a folder is listed with IsDir false and size 0.
    auto st = it->symlink_status(e2);
    if (e2) continue;  // removed since the folder was read
    fi.IsDir = stdfs::is_directory(st);
    if (stdfs::is_regular_file(st)) {
      auto size = it->file_size(e2);
      // On failure file_size returns the largest unsigned value, which would turn into -1 here.
      fi.Size = e2 ? 0 : static_cast<int64_t>(size);
    }
    out.push_back(std::move(fi));
  }
  if (ec) return base::Fail(base::Error(fmt::format("readdirent {}: {}", path, detail::LowerFirst(ec.message()))));
  // Byte order, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

size_t CountStarts(std::string_view hay, std::string_view needle, size_t* first) {
  size_t count = 0;
  size_t pos = hay.find(needle);
  if (pos != std::string_view::npos) *first = pos;
  while (pos != std::string_view::npos && count < 2) {
    // Searching resumes one byte on, not past the match: "aa" in "aaa" starts at 0 and 1 and
    // counts as two.
    ++count;
    // Reached with an empty needle in empty text: the one start at 0 is counted and the search
    // ends. In "a" the empty needle is found at 0 and 1, giving two.
    if (pos + 1 > hay.size()) break;
    pos = hay.find(needle, pos + 1);
  }
  return count;
}

ReplaceOutcome Host::ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                                   const ReplaceGate& gate) {
  return detail::ReplaceInContent(ReadFile(path), target, replacement, gate,
                                  [&](std::string_view data) { return WriteFile(path, data); });
}

namespace detail {

ReplaceOutcome ReplaceInContent(base::Result<std::string> old, std::string_view target, std::string_view replacement,
                                const ReplaceGate& gate, const std::function<base::Status(std::string_view)>& write) {
  if (!old) return {ReplaceStatus::kFailed, ReplaceStep::kRead, old.error()};
  size_t at = 0;
  size_t count = CountStarts(*old, target, &at);
  if (count == 0) return {ReplaceStatus::kNotFound};
  if (count > 1) return {ReplaceStatus::kMultiple};
  // The offset stays valid after the move because it is a position, not a pointer. With "ab cd",
  // target "cd" and replacement "x", at is 3 and updated becomes "ab x".
  EditContents contents{std::move(*old), {}};
  contents.updated = Spliced(contents.original, at, target.size(), replacement);
  // The gate receives a copy, so nothing it does to the texts changes what is written below.
  auto allowed = gate([&]() -> base::Result<EditContents> { return contents; });
  if (!allowed) return {ReplaceStatus::kFailed, ReplaceStep::kGate, allowed.error()};
  if (!*allowed) return {ReplaceStatus::kLeft};
  if (auto st = write(contents.updated); !st) return {ReplaceStatus::kFailed, ReplaceStep::kWrite, st.error()};
  return {ReplaceStatus::kWritten};
}

}  // namespace detail

namespace {

const char kUnaskedKeyOwner = 0;  // identity of this package's context key
base::ContextKey UnaskedKey() { return base::ContextKey{&kUnaskedKeyOwner, "unasked_questions"}; }

}  // namespace

base::Context WithUnaskedQuestions(const base::Context& ctx, UnaskedQuestion listener) {
  return ctx.WithValue(UnaskedKey(), std::move(listener));
}

void ReportUnasked(const base::Context& ctx, const std::string& question, const base::Error& why) {
  if (ctx.Done()) return;
  // An empty function may have been stored, and calling it would throw, hence the second test.
  if (const auto* listener = ctx.ValueAs<UnaskedQuestion>(UnaskedKey()); listener && *listener) {
    (*listener)(question, why);
  }
}

}  // namespace quorvane::host
