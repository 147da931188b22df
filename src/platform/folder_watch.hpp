// Change notes for the entries of chosen folders: which names of a watched folder
// appeared (made, moved in) or went away (removed, moved out), asked for without
// waiting. Unlike WatchTree (tree_watch.hpp) nothing is watched unless the caller adds
// it, so a caller that keeps its own picture of a tree (which folders matter, which are
// left alone) watches exactly those. On Linux this is inotify: one descriptor, one watch
// per folder. A change of what a file holds is not noted, only its name's coming and
// going.
//
//   auto w = platform::NewFolderWatch();
//   (*w)->Add("/ws");                     // fails when the user's watches ran out
//   auto c = (*w)->Take();                // {changes: [{"/ws/.env", appeared}], overflow: false}
//
// A note says what happened, not what is there now: a name that appeared may be gone
// again by the time it is read, so a caller looks. The kernel's queue can overflow
// (Changes::overflow): some notes were lost, and the caller looks at everything again.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace quorvane::platform {

class FolderWatch {
 public:
  struct Change {
    std::filesystem::path path;  // the folder's path joined with the entry's name
    bool appeared = false;       // made or moved in; else removed or moved out
  };
  struct Changes {
    std::vector<Change> changes;  // in the order they happened
    bool overflow = false;        // notes were lost: look at everything again
  };
  virtual ~FolderWatch() = default;
  // Watches the entries of `dir` (not what lies deeper). A `dir` that is gone, or is no
  // folder, needs no watch: its parent's tells when one comes there. Fails when it
  // cannot watch: the user's watches ran out (the error says so), or another failure.
  [[nodiscard]] virtual base::Status Add(const std::filesystem::path& dir) = 0;
  // Stops watching `dir` and every folder below it.
  virtual void Remove(const std::filesystem::path& dir) = 0;
  // What changed since the last call; never waits.
  [[nodiscard]] virtual base::Result<Changes> Take() = 0;
  // How many folders are watched.
  virtual size_t Count() const = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<FolderWatch>> NewFolderWatch();

}  // namespace quorvane::platform
