/*
 * Runs git commands in one workspace folder and copies files from it into other trees. The Manager
 * methods build an argument list and hand it to Execute, which turns a run without a result as
 * well as a failing exit into an error. Where the output is split at NUL bytes it is taken raw,
 * elsewhere trimmed. To hand uncommitted work to a worktree, CreateWorktree comes first, as git
 * refuses to add one on a folder that already holds files; SyncDirtyFilesToWorktree then walks the
 * status list and copies or removes path by path.
 */
#include "git/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "git/runner.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::git {

namespace fs = std::filesystem;

namespace {

base::Error FsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return base::Errorf("{} {}: {}", what, p.string(), ec.message());
}

// A path that is already missing counts as removed, so callers need not test for it first. A link
// is removed itself; what it leads to stays.
base::Status RemovePath(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Fail(FsError("remove", p, ec));
  return base::Ok();
}

base::Status CopyFile(const fs::path& src, const fs::path& dst, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return base::Fail(FsError("mkdir", dst.parent_path(), ec));
  // A link or folder standing where the file goes is replaced, never written through.
  auto existing = fs::symlink_status(dst, ec);
  if (!ec && existing.type() != fs::file_type::regular && existing.type() != fs::file_type::not_found) {
    if (auto st = RemovePath(dst); !st) return st;
  }
  std::ifstream in(src, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: cannot read", src.string()));
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(base::Errorf("open {}: cannot write", dst.string()));
  out << in.rdbuf();
  out.flush();
  if (!out) return base::Fail(base::Errorf("write {}: failed", dst.string()));
  out.close();
  // The stream creates a new file with default permissions, so the source's bits, such as the
  // execute bits of 0755, have to be set here. The mask keeps only the permission bits proper
  // (07777).
  fs::permissions(dst, perms & fs::perms::mask, ec);
  if (ec) return base::Fail(FsError("chmod", dst, ec));
  return base::Ok();
}

// The link's target text is copied unchanged and not checked: a relative target such as "../lib"
// is resolved from the new place, and a dangling link stays one.
base::Status CopyLink(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto target = fs::read_symlink(src, ec);
  if (ec) return base::Fail(FsError("readlink", src, ec));
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return base::Fail(FsError("mkdir", dst.parent_path(), ec));
  if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) {
    if (auto st = RemovePath(dst); !st) return st;
  }
  fs::create_symlink(target, dst, ec);
  if (ec) return base::Fail(FsError("symlink", dst, ec));
  return base::Ok();
}

}  // namespace

base::Status CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) return base::Fail(FsError("stat", src, ec));
  switch (st.type()) {
    case fs::file_type::symlink:
      return CopyLink(src, dst);
    case fs::file_type::regular:
      return CopyFile(src, dst, st.permissions());
    case fs::file_type::directory: {
      auto existing = fs::symlink_status(dst, ec);
      // Only something other than a folder is cleared away. An existing folder is merged into, and
      // entries that `src` lacks stay in it.
      if (!ec && existing.type() != fs::file_type::directory && existing.type() != fs::file_type::not_found) {
        if (auto rs = RemovePath(dst); !rs) return rs;
      }
      fs::create_directories(dst, ec);
      if (ec) return base::Fail(FsError("mkdir", dst, ec));
      std::vector<fs::path> names;
      // A failing increment ends the loop, which is why `ec` is tested after it. The names are
      // gathered first so that they can be sorted.
      for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename());
      }
      if (ec) return base::Fail(FsError("read folder", src, ec));
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        // Keeps the target's own `.git`, which in a worktree is the file leading to the
        // repository. The name is tested for children only, at each depth.
        if (name == ".git") continue;
        if (auto cs = CopyTree(src / name, dst / name); !cs) return cs;
      }
      return base::Ok();
    }
    default:
      // Sockets, FIFOs and devices have no content to copy.
      return base::Ok();
  }
}

base::Result<std::string> Manager::Execute(const base::Context& ctx, std::vector<std::string> args, bool raw) const {
  GitCommand cmd;
  cmd.dir = cwd_;
  cmd.args = std::move(args);
  auto r = RunGit(ctx, cmd);
  const std::string& sub = cmd.args.empty() ? std::string() : cmd.args.front();
  if (!r) return base::Fail(base::Wrapf(r.error(), "git {} failed: {}\nOutput: ", sub, r.error().message()));
  if (!r->exit) {
    return base::Fail(base::Wrapf(r->exit.error(), "git {} failed: {}\nOutput: {}", sub, r->exit.error().message(),
                                  r->output));
  }
  if (raw) return std::move(r->output);
  return std::string(base::TrimSpace(r->output));
}

namespace detail {

bool NoRepositoryCanHold(const std::string& dir) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (!platform::env::Get(name).empty()) return false;
  }
  // Git looks from the folder's real path upwards: a ".git" entry (folder or file), or a
  // folder that is itself a git folder.
  std::error_code ec;
  fs::path at = fs::canonical(dir, ec);
  if (ec || !at.is_absolute()) return false;
  for (;;) {
    if (fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found) return false;
    if (fs::exists(at / "HEAD", ec) && fs::is_directory(at / "objects", ec)) return false;
    // `ec` holds the error of whichever test ran last; a missing HEAD or objects folder is the
    // normal case and lets the walk go on.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    // The root is its own parent: without this test, made after the root itself was looked at, the
    // loop would not end.
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

}  // namespace detail

bool Manager::IsRepo(const base::Context& ctx) const {
  // No fork when no repository can hold the folder.
  if (detail::NoRepositoryCanHold(cwd_)) return false;
  return Execute(ctx, {"rev-parse", "--is-inside-work-tree"}, false).has_value();
}

// False also in a repository without a first commit, where HEAD names a branch that does not exist
// yet. CreateWorktree checks out HEAD, so it fails there.
bool Manager::HasValidHead(const base::Context& ctx) const {
  return Execute(ctx, {"rev-parse", "--verify", "HEAD"}, false).has_value();
}

base::Result<std::string> Manager::Prefix(const base::Context& ctx) const {
  return Execute(ctx, {"rev-parse", "--show-prefix"}, false);
}

namespace {

// Arguments that leave the paths out of a status or diff (exact names, from the top).
std::vector<std::string> WithoutPaths(std::vector<std::string> args, const std::vector<std::string>& without) {
  if (without.empty()) return args;
  args.push_back("--");
  // `top` counts the path from the repository's top folder whatever the working folder is, and
  // `literal` keeps a name such as "a*b" from matching "axxb".
  for (const auto& p : without) args.push_back(":(top,literal,exclude)" + p);
  return args;
}

}  // namespace

base::Result<std::string> Manager::Status(const base::Context& ctx, const std::vector<std::string>& without) const {
  return Execute(ctx, WithoutPaths({"status", "--short"}, without), false);
}

base::Result<std::string> Manager::Diff(const base::Context& ctx, const std::vector<std::string>& without) const {
  auto staged = Execute(ctx, WithoutPaths({"diff", "--cached"}, without), false);
  if (!staged) return staged;
  auto unstaged = Execute(ctx, WithoutPaths({"diff"}, without), false);
  if (!unstaged) return unstaged;
  if (staged->empty() && unstaged->empty()) return std::string();
  return fmt::format("=== Staged ===\n{}\n\n=== Unstaged ===\n{}", *staged, *unstaged);
}

base::Result<std::string> Manager::TopLevel(const base::Context& ctx) const {
  return Execute(ctx, {"rev-parse", "--show-toplevel"}, false);
}

base::Result<std::vector<std::string>> Manager::ChangedPaths(const base::Context& ctx) const {
  // Raw, because trimming would eat the leading blank of a first entry " M a.txt": the path taken
  // from offset 3 would then be ".txt". The untracked mode is given to override the user's
  // status.showUntrackedFiles.
  auto out = Execute(ctx, {"status", "--porcelain", "-z", "--untracked-files=normal"}, true);
  if (!out) return base::Fail(out.error());
  std::vector<std::string> paths;
  const std::string& text = *out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    const bool renamed = entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C';
    std::string path(entry.substr(3));
    if (!path.empty() && path.back() == '/') path.pop_back();
    paths.push_back(std::move(path));
    // A rename or copy carries its old path as the next field.
    if (renamed) {
      end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      // With -z the new path comes first and the old one after it: "R  b", then "a" gives b, a.
      // The old field has no status letters, so `at` has to move past it here.
      if (end > at) paths.emplace_back(text.data() + at, end - at);
      at = end + 1;
    }
  }
  return paths;
}

base::Status Manager::StageAll(const base::Context& ctx) const {
  if (auto r = Execute(ctx, {"add", "."}, false); !r) return base::Fail(r.error());
  return base::Ok();
}

// Runs the user's hooks and signing settings, and fails when nothing is staged, since git then
// exits with an error; CommitEverything differs in both.
base::Status Manager::Commit(const std::string& message, const base::Context& ctx) const {
  if (auto r = Execute(ctx, {"commit", "-m", message}, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<std::string>> Manager::CommitEverything(const std::string& message,
                                                                const std::vector<std::string>& without,
                                                                const base::Context& ctx) const {
  std::vector<std::string> add = {"add", "-A", "--", "."};
  for (const auto& p : without) add.push_back(":(top,literal,exclude)" + p);
  if (auto r = Execute(ctx, std::move(add), false); !r) return base::Fail(r.error());
  // Read between the add and the commit, as the staged difference is empty afterwards. It lists
  // the whole index difference, so changes staged before this call are named and committed too.
  auto staged = Execute(ctx, {"diff", "--cached", "--name-only", "-z"}, true);
  if (!staged) return base::Fail(staged.error());
  std::vector<std::string> paths;
  for (auto& p : SplitNul(*staged)) {
    if (!p.empty()) paths.push_back(std::move(p));
  }
  if (paths.empty()) return paths;
  std::vector<std::string> args = {"-c", "commit.gpgsign=false"};
  // git refuses a commit without an identity; the user's own is used when there is one.
  auto email = Execute(ctx, {"config", "user.email"}, false);
  if (!email || email->empty()) {
    args.insert(args.end(), {"-c", "user.name=Quorvane", "-c", "user.email=quorvane@localhost"});
  }
  args.insert(args.end(), {"commit", "--no-verify", "-q", "-m", message});
  if (auto r = Execute(ctx, std::move(args), false); !r) return base::Fail(r.error());
  return paths;
}

base::Status Manager::CreateWorktree(const std::string& path, const std::vector<std::string>& extra_args,
                                     const base::Context& ctx) const {
  // Without this test git would take a path such as "-f" for an option, as it is passed without a
  // "--" before it.
  if (path.empty() || path.front() == '-') return base::Fail(base::Errorf("invalid worktree path: {:?}", path));
  std::vector<std::string> args = {"worktree", "add"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(path);
  args.emplace_back("HEAD");
  if (auto r = Execute(ctx, std::move(args), false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Manager::RemoveWorktree(const std::string& path, const base::Context& ctx) const {
  if (path.empty() || path.front() == '-') return base::Fail(base::Errorf("invalid worktree path: {:?}", path));
  // git refuses to remove a worktree with changed or untracked files, and SyncDirtyFilesToWorktree
  // puts such files there, hence --force.
  if (auto r = Execute(ctx, {"worktree", "remove", "--force", path}, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Manager::SyncDirtyFilesToWorktree(const std::string& worktree, const base::Context& ctx) const {
  auto out = Execute(ctx, {"status", "--porcelain=v1", "-z"}, true);
  if (!out) return base::Fail(out.error());
  auto entries = SplitNul(*out);
  const fs::path root(cwd_);
  const fs::path target_root(worktree);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.size() <= 3) continue;
    char x = entry[0], y = entry[1];
    std::string path = entry.substr(3);
    if (x == 'R' || y == 'R' || x == 'C' || y == 'C') {
      // For "R  b", "a" this removes a from the worktree and steps over its field, which would
      // otherwise be read as a status entry of its own. A failed removal does not stop the sync.
      if (i + 1 < entries.size() && !entries[i + 1].empty()) {
        // The old name of a rename is gone from the workspace; a copy keeps it.
        if (x == 'R' || y == 'R') base::log::Dropped(RemovePath(target_root / entries[i + 1]), "renamed path");
        ++i;
      }
    }
    // Folder entries of untracked folders end in "/".
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    fs::path src = root / path;
    fs::path dst = target_root / path;
    std::error_code ec;
    auto st = fs::symlink_status(src, ec);
    // What is on disk decides, not the status letters: a file staged and then deleted ("AD") is
    // removed like any deleted one. Tested before `ec`, which may be set for a missing path as
    // well.
    if (st.type() == fs::file_type::not_found) {
      if (auto rs = RemovePath(dst); !rs) return rs;
      continue;
    }
    if (ec) return base::Fail(FsError("stat", src, ec));
    // An untracked folder listed as one entry is copied whole, with files inside it that git
    // ignores.
    if (auto cs = CopyTree(src, dst); !cs) return cs;
  }
  return base::Ok();
}

}  // namespace quorvane::git
