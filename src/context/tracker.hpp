// Two small trackers feeding the end of each turn's system prompt: where the agent runs
// (EnvironmentTracker) and which files a session has read or edited (FileTracker).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvane::context {

// The short operating-system name ("linux", "darwin", "windows").
const char* OSName();

class EnvironmentTracker {
 public:
  explicit EnvironmentTracker(std::string cwd) : cwd_(std::move(cwd)) {}

  const std::string& GetCwd() const { return cwd_; }

  // "## Environment Context\n- OS: <os>\n- CWD: <cwd>\n[- Project Type: <type>\n]- Time: <RFC 1123>\n".
  // The project type comes from the first of go.mod, package.json, Cargo.toml and
  // requirements.txt present in the working folder; a file that cannot be examined
  // counts as absent.
  std::string GetContext() const;

 private:
  std::string cwd_;
};

// The files a session has touched and when. Paths are compared exactly as recorded
// ("./a.txt" and "a.txt" are two entries). Entries are never removed. Safe to use from
// several threads.
class FileTracker {
 public:
  FileTracker() = default;

  // Records the current time for `path`; an empty path is ignored.
  void AddFile(const std::string& path);
  bool HasRead(const std::string& path) const;
  // Every recorded path, in no particular order.
  std::vector<std::string> GetFiles() const;
  // Recorded paths, newest access first; count > 0 keeps that many, otherwise all.
  std::vector<std::string> GetRecentFiles(int count) const;
  // "## Accessed Files\n" and "- <path>\n" per path, or "" when nothing was recorded.
  std::string GetContext() const;

 private:
  using Clock = std::chrono::system_clock;
  mutable std::shared_mutex mu_;
  std::map<std::string, Clock::time_point> accessed_;
  // Strictly increasing stamps, so two records in the same clock tick keep their order.
  Clock::time_point last_;
};

}  // namespace quorvane::context
