// Change notifications for a folder tree: every folder below the root is watched,
// folders made later included (what they hold when they are first seen counts as
// changed), so a caller learns which paths changed without walking the tree. On Linux
// this is inotify (one descriptor, one watch per folder); where the system has no such
// service, WatchTree fails and the caller polls.
//
//   auto w = platform::WatchTree("/work/ws");
//   auto c = (*w)->Wait(std::chrono::seconds(2));   // {paths: ["/work/ws/src/a.go"], overflow: false}
//
// Limits: the kernel's queue can overflow (Changes::overflow: the caller walks again);
// a tree with more folders than the per-user watch limit is watched in part (the
// folders past the limit are skipped and logged once). The descriptor is closed when the
// watch is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvane::platform {

class TreeWatch {
 public:
  struct Changes {
    std::vector<std::filesystem::path> paths;  // what changed (made, written, moved, removed)
    // Of `paths`: the files made in place (not moved in), and the files a writer closed.
    // A file made but not yet closed is still being written by its maker: the writes
    // that follow belong to its making, up to the batch that names it as closed.
    std::vector<std::filesystem::path> made;
    std::vector<std::filesystem::path> closed;
    bool overflow = false;  // some changes were lost: walk again
  };
  virtual ~TreeWatch() = default;
  // Waits until something changed or `timeout` passed (no paths then).
  [[nodiscard]] virtual base::Result<Changes> Wait(std::chrono::milliseconds timeout) = 0;
  // Whether every change below the root is told: each folder is watched (none was
  // skipped at the watch limit) and the root lies on a local file system, whose changes
  // the system sees (a network file system's changes made elsewhere are not told).
  virtual bool Whole() const { return false; }
};

[[nodiscard]] base::Result<std::unique_ptr<TreeWatch>> WatchTree(const std::filesystem::path& root);

}  // namespace quorvane::platform
