// A filter of paths that worker threads ask while its owner may set or replace it: the
// read rules an index or a graph is given, so that it reads only what its owner allows.
//
//   base::PathFilter may_read;
//   may_read.Set([](const std::filesystem::path& p) { return p.filename() != ".env"; });
//   if (may_read.Admits(file)) read(file);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvane::base {

class PathFilter {
 public:
  using Fn = std::function<bool(const std::filesystem::path&)>;

  // An empty function admits every path.
  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::unique_lock lock(mu_);
    fn_ = std::move(next);
  }
  // Whether a filter is set (without one, every path is admitted).
  bool Filters() const {
    std::shared_lock lock(mu_);
    return fn_ != nullptr;
  }
  // True when no filter is set or the filter admits the path. The filter runs outside
  // the lock, so it may take its time.
  bool Admits(const std::filesystem::path& path) const {
    std::shared_ptr<const Fn> fn;
    {
      std::shared_lock lock(mu_);
      fn = fn_;
    }
    return !fn || (*fn)(path);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

}  // namespace quorvane::base
