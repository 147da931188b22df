// Temporary folders for tests, removed when the fixture goes away.
#pragma once

#include <filesystem>
#include <string>

#include "platform/env.hpp"

namespace quorvane::test {

// An environment variable set (or unset) for the life of the object.
using ScopedEnv = platform::env::ScopedEnv;

// A fresh empty folder under the system temporary folder.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "qv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// HOME pointed at a fresh empty folder for the life of the object.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path ProductDir() const { return dir_.path() / ".quorvane"; }

 private:
  TempDir dir_{"qv-home"};
  platform::env::ScopedEnv env_;
};

// A workspace folder; also the current directory while `chdir` is true.
class TempWorkspace {
 public:
  explicit TempWorkspace(bool chdir = false);
  ~TempWorkspace();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content);
  }

 private:
  TempDir dir_{"qv-ws"};
  std::filesystem::path old_cwd_;
};

}  // namespace quorvane::test
