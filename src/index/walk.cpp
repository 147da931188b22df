/*
 * Walks a folder tree depth first and hands each entry that is not a folder to a callback.
 * WalkTree checks the root and gives it to Walker::Entry, which either calls back or goes into
 * Dir; Dir lists one folder, sorts it and returns each name to Entry. The first failed status
 * passes straight up through the recursion and ends the walk.
 */
#include "index/walk.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::index {

namespace {

base::Status FsError(const fs::path& p, const std::error_code& ec) {
  return base::Fail(base::Error(fmt::format("lstat {}: {}", p.string(), ec.message()),
                                ec == std::errc::no_such_file_or_directory ? base::ErrorKind::kNotFound
                                                                            : base::ErrorKind::kGeneric));
}

struct Walker {
  const base::Context& ctx;
  const WalkOptions& opts;
  const std::function<base::Status(const fs::path&)>& on_file;

  bool Skip(const fs::path& p) const {
    return opts.skip_dir && opts.skip_dir(p.filename().string());
  }

  base::Status Dir(const fs::path& dir) {
    std::error_code ec;
    // The entry type comes with the listing on most file systems: no query per entry.
    std::vector<std::pair<fs::path, fs::file_type>> names;
    fs::directory_iterator it(dir, ec);
    // On an error the loop stops before `it` is used again, and the names gathered so far are
    // kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code tec;
      fs::file_type type = it->symlink_status(tec).type();
      // A type that could not be read is stored as none, which makes Entry query the path itself.
      names.emplace_back(it->path(), tec ? fs::file_type::none : type);
    }
    if (ec) {
      if (opts.stop_on_error) return base::Fail(base::Error(fmt::format("open {}: {}", dir.string(), ec.message())));
      // Whatever could be listed is still walked.
    }
    // Directory listings come in no fixed order; sorting makes two walks of the same tree agree.
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return a.first.filename().native() < b.first.filename().native(); });
    for (const auto& [p, type] : names) {
      if (auto s = Entry(p, type); !s) return s;
    }
    return base::Ok();
  }

  base::Status Entry(const fs::path& p, fs::file_type type = fs::file_type::none) {
    if (auto s = ctx.Check(); !s) return s;
    if (type == fs::file_type::none || type == fs::file_type::unknown) {
      std::error_code ec;
      type = fs::symlink_status(p, ec).type();
      if (ec) {
        if (opts.stop_on_error) return FsError(p, ec);
        return base::Ok();
      }
    }
    if (type == fs::file_type::directory) {
      if (Skip(p)) return base::Ok();
      return Dir(p);
    }
    return on_file(p);
  }
};

}  // namespace

base::Status WalkTree(const base::Context& ctx, const fs::path& root, const WalkOptions& opts,
                      const std::function<base::Status(const fs::path&)>& on_file) {
  std::error_code ec;
  (void)fs::symlink_status(root, ec);
  if (ec) return FsError(root, ec);
  fs::path start = root;
  // Without this the last name would be empty and skip_dir would be asked about "". A bare "/" has
  // no relative path and stays as it is.
  if (!start.has_filename() && start.has_relative_path()) start = start.parent_path();  // "a/b/" is "a/b"
  Walker w{ctx, opts, on_file};
  return w.Entry(start);
}

}  // namespace quorvane::index
