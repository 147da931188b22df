/*
 * Makes uniquely named temporary folders and deletes them again, and points HOME or the current
 * directory at one while its fixture lives.
 */
#include "support/fixtures.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/core.h>

namespace quorvane::test {

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / fmt::format("{}-{:08x}{:08x}", tag, rd(), rd());
    std::error_code ec;
    // create_directory returns false for a name that is already taken, so the loop draws another.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
  // Symlinks are resolved here, so the path compares equal to what current_path() reports inside
  // the folder.
  path_ = std::filesystem::canonical(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TempHome::TempHome() { env_.Set("HOME", dir_.path().string()); }

TempWorkspace::TempWorkspace(bool chdir) {
  if (chdir) {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
}

TempWorkspace::~TempWorkspace() {
  // This body runs before dir_ is destroyed, so the process leaves the folder before it is
  // removed.
  if (!old_cwd_.empty()) {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
  }
}

}  // namespace quorvane::test
