/*
 * Builds two Markdown sections about the agent's surroundings: one with platform, working folder,
 * project type and time, one with the files touched so far. The environment text is worked out
 * afresh on each call from the stored folder. The file record is a map from path to access stamp
 * behind a shared mutex: AddFile locks it exclusively, the queries share it, and GetRecentFiles
 * sorts by the stamps.
 */
#include "context/tracker.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/time.hpp"

namespace quorvane::context {

namespace fs = std::filesystem;

const char* OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string EnvironmentTracker::GetContext() const {
  static constexpr std::pair<const char*, const char*> kProjectFiles[] = {
      {"go.mod", "Go"},
      {"package.json", "Node.js/JavaScript"},
      {"Cargo.toml", "Rust"},
      {"requirements.txt", "Python"},
  };
  std::string out = "## Environment Context\n";
  out += "- OS: " + std::string(OSName()) + "\n";
  out += "- CWD: " + cwd_ + "\n";
  // Array order is priority: a folder holding both go.mod and package.json is reported as Go.
  for (const auto& [file, type] : kProjectFiles) {
    std::error_code ec;
    if (fs::exists(fs::path(cwd_) / file, ec) && !ec) {
      out += "- Project Type: " + std::string(type) + "\n";
      break;
    }
  }
  out += "- Time: " + base::FormatRFC1123(base::SystemClock::now()) + "\n";
  return out;
}

void FileTracker::AddFile(const std::string& path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  auto now = Clock::now();
  // When the clock has not moved, or was set back, the stamp becomes one tick after the last one,
  // so newest-first order still follows call order.
  if (now <= last_) now = last_ + Clock::duration(1);
  last_ = now;
  accessed_[path] = now;
}

bool FileTracker::HasRead(const std::string& path) const {
  std::shared_lock lock(mu_);
  return accessed_.contains(path);
}

std::vector<std::string> FileTracker::GetFiles() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(accessed_.size());
  for (const auto& [path, _] : accessed_) out.push_back(path);
  return out;
}

std::vector<std::string> FileTracker::GetRecentFiles(int count) const {
  std::vector<std::pair<std::string, Clock::time_point>> items;
  {
    // Copying under the lock and sorting after its release keeps writers from waiting on the sort.
    std::shared_lock lock(mu_);
    items.assign(accessed_.begin(), accessed_.end());
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (count > 0 && items.size() > static_cast<size_t>(count)) items.resize(static_cast<size_t>(count));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& [path, _] : items) out.push_back(std::move(path));
  return out;
}

std::string FileTracker::GetContext() const {
  std::shared_lock lock(mu_);
  if (accessed_.empty()) return "";
  std::string out = "## Accessed Files\n";
  for (const auto& [path, _] : accessed_) out += "- " + path + "\n";
  return out;
}

}  // namespace quorvane::context
