// The tree walk shared by the indexes: depth first, the entries of each folder in
// lexical order, symbolic links never followed (a link is met as a non-folder entry).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/path_filter.hpp"

namespace quorvane::index {

namespace fs = std::filesystem;

// Whether an index may read a file it walked (the path as walked): the owner's read
// rules, so that what the file tools may not read is neither indexed nor shown. Empty:
// every file.
using ReadFilter = base::PathFilter::Fn;

struct WalkOptions {
  // True for a folder name whose whole subtree is passed over; asked for the root too.
  std::function<bool(std::string_view name)> skip_dir;
  // An unreadable folder or entry ends the walk with its error (else it is passed over).
  bool stop_on_error = false;
};

// Calls `on_file` for every regular file (and every symbolic link that is not followed)
// below `root`; a failing callback ends the walk with its error. A cancelled context
// ends it with the context's error. A root that cannot be queried is an error.
[[nodiscard]] base::Status WalkTree(const base::Context& ctx, const fs::path& root, const WalkOptions& opts,
                                    const std::function<base::Status(const fs::path&)>& on_file);

}  // namespace quorvane::index
