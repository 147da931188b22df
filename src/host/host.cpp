#include "host/host.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "base/json.hpp"
#include "host/files.hpp"
#include "platform/fs.hpp"

namespace quorvane::host {

namespace stdfs = std::filesystem;

int64_t UnixMillis(SystemTime t) {
  if (t == SystemTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t DurationMsBetween(SystemTime a, SystemTime b) {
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

base::Json ToJson(const CommandStatus& s) {
  namespace json = base::json;
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["status"] = std::string(ToString(s.Status));
  json::PutNonEmpty(j, "output", s.Output);
  json::PutNonEmpty(j, "error", s.Error);
  json::PutNonEmpty(j, "log_file", s.LogFile);
  json::PutNonZero(j, "exit_code", static_cast<int64_t>(s.ExitCode));
  json::PutNonZero(j, "duration_ms", s.DurationMs);
  json::PutNonZero(j, "started_at", s.StartedAt);
  json::PutNonZero(j, "completed_at", s.CompletedAt);
  json::PutTrue(j, "truncated", s.Truncated);
  json::PutNonZero(j, "process_id", static_cast<int64_t>(s.ProcessID));
  json::PutTrue(j, "background", s.Background);
  json::PutNonEmpty(j, "shell", s.Shell);
  json::PutNonEmpty(j, "exit_signal", s.ExitSignal);
  return j;
}

namespace {
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

base::Result<std::vector<FileInfo>> ListDirEntries(const std::string& path) {
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) {
    auto kind = ec == std::errc::no_such_file_or_directory ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric;
    return base::Fail(base::Error(fmt::format("open {}: {}", path, LowerFirst(ec.message())), kind));
  }
  std::vector<FileInfo> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FileInfo fi;
    fi.Name = it->path().filename().string();
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2) continue;  // removed since the folder was read
    fi.IsDir = stdfs::is_directory(st);
    if (stdfs::is_regular_file(st)) {
      auto size = it->file_size(e2);
      fi.Size = e2 ? 0 : static_cast<int64_t>(size);
    }
    out.push_back(std::move(fi));
  }
  if (ec) return base::Fail(base::Error(fmt::format("readdirent {}: {}", path, LowerFirst(ec.message()))));
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

base::Status WritePlainFile(const std::string& path, std::string_view data) {
  // A link is written through: the file it leads to is replaced, the link stays.
  stdfs::path target = path;
  if (target.is_relative()) target = stdfs::absolute(target);
  if (auto real = platform::ResolveLinks(target)) target = *real;
  unsigned mode = 0644;
  std::optional<platform::FileOwner> owner;
  if (auto existing = platform::FileMode(target)) {
    mode = *existing;
    if (auto o = platform::OwnerOf(target)) owner = *o;
    // Refuse a file this process may not write, as a plain open would; opening it for
    // appending changes nothing.
    std::FILE* probe = std::fopen(target.c_str(), "ab");
    if (!probe) return base::Fail(base::Error(fmt::format("open {}: {}", path, LowerFirst(std::strerror(errno)))));
    std::fclose(probe);
  }
  // Written beside the file and renamed over it: a full disk or a kill leaves the old
  // content, never a cut one.
  auto st = owner ? platform::WriteFileAtomic(target, data, mode, *owner) : platform::WriteFileAtomic(target, data, mode);
  if (!st) {
    return base::Fail(base::Error(fmt::format("write {}: {}", path, st.error().message())));
  }
  return {};
}

}  // namespace quorvane::host
