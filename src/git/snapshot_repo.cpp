#include "git/snapshot_repo.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::git {

namespace fs = std::filesystem;

namespace {

// The folder `inner` relative to `outer` when it lies inside it ("" otherwise).
std::string InsideRelative(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) return {};
  fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return {};
  std::string os = o.generic_string(), is = i.generic_string();
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  if (is.size() <= os.size() || is.compare(0, os.size(), os) != 0) return {};
  if (os != "/" && is[os.size()] != '/') return {};
  std::string rel = is.substr(os == "/" ? 1 : os.size() + 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return rel;
}

// An ignore pattern that matches exactly this folder below the top of the work tree.
std::string LiteralFolderPattern(std::string_view rel) {
  std::string out = "/";
  for (char c : rel) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('/');
  return out;
}

bool StartsWithFolder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool UnderAny(std::string_view entry, const std::vector<std::string>& only) {
  if (only.empty()) return true;
  std::string_view e = entry;
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  for (const auto& p : only) {
    if (e == p || StartsWithFolder(e, p) || StartsWithFolder(p, e)) return true;
  }
  return false;
}

bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Writes the file atomically unless it already holds exactly `data` with `mode`: the
// info files are written on every start, and an unchanged one then costs a read instead
// of a write and a new file. Not synced: every start checks them again before the
// repository is used, so a file a crash emptied or lost is written again then.
base::Status WriteUnlessSame(const fs::path& p, const std::string& data, unsigned mode) {
  auto have = platform::ReadFile(p);
  if (have && *have == data) {
    if (auto m = platform::FileMode(p); m && *m == mode) return base::Ok();
  }
  return platform::WriteFileAtomicUnsynced(p, data, mode);
}

// A whole object name: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool IsObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The branch a HEAD file's text names ("refs/heads/..."), nullopt for anything else (a
// hash, another kind of reference, a name that leaves the folder).
std::optional<std::string_view> NamedBranch(std::string_view head) {
  constexpr std::string_view kRef = "ref: ";
  head = base::TrimSpace(head);
  if (!head.starts_with(kRef)) return std::nullopt;
  std::string_view name = base::TrimSpace(head.substr(kRef.size()));
  if (!name.starts_with("refs/heads/") || name.find("..") != std::string_view::npos) return std::nullopt;
  return name;
}

}  // namespace

std::string OutputText(const GitOutcome& o) {
  return std::string(base::TrimSpace(o.output + (o.error_output.empty() ? "" : "\n" + o.error_output)));
}

SnapshotRepo::SnapshotRepo(std::string work_tree, std::string git_dir)
    : work_tree_(std::move(work_tree)), git_dir_(std::move(git_dir)) {}

bool SnapshotRepo::Exists() const { return Present(fs::path(git_dir_)); }

std::vector<std::string> SnapshotRepo::BaseArgs() const {
  std::vector<std::string> a = {
      "-c", "core.hooksPath=/dev/null",
      "-c", "commit.gpgSign=false",
      "-c", fmt::format("user.name={}", kSnapshotUserName),
      "-c", fmt::format("user.email={}", kSnapshotUserEmail),
      "-c", "user.useConfigOnly=false",
      "-c", "core.autocrlf=false",
      "-c", "core.safecrlf=false",
      "-c", "core.symlinks=true",
      "-c", "core.fsmonitor=false",
      "-c", "core.quotePath=false",
      "-c", "color.ui=false",
      "-c", "diff.noprefix=false",
      "-c", "diff.relative=false",
      // The housekeeping git may start after a commit runs before the command returns,
      // inside the writers' lock, instead of packing references behind its back.
      "-c", "gc.autoDetach=false",
      "-c", "maintenance.autoDetach=false",
#ifndef _WIN32
      // POSIX files carry their executable bit; a restored script keeps it.
      "-c", "core.fileMode=true",
#else
      "-c", "core.fileMode=false",
#endif
      "--git-dir=" + git_dir_,
      "--work-tree=" + work_tree_,
  };
  return a;
}

base::Result<GitOutcome> SnapshotRepo::Run(const base::Context& ctx, std::vector<std::string> args,
                                           GitOutputMode mode) const {
  GitCommand cmd;
  cmd.args = BaseArgs();
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.dir = work_tree_;
  cmd.env = GitEnv::kSanitized;
  cmd.output = mode;
  return RunGit(ctx, cmd);
}

base::Result<platform::FileLock> SnapshotRepo::LockWriters(const base::Context& ctx) const {
  const fs::path file = fs::path(git_dir_).parent_path() / "writers.lock";
  const auto deadline = std::chrono::steady_clock::now() + kWritersWait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto lock = platform::FileLock::TryAcquire(file);
    if (!lock) return base::Fail(base::Wrapf(lock.error(), "failed to lock snapshot repository: {}", lock.error()));
    if (lock->held()) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("failed to lock snapshot repository: another process has been writing {} for {}",
                                     git_dir_, base::FormatDuration(kWritersWait)));
    }
    if (ctx.WaitFor(pause)) return base::Fail(ctx.Err().value_or(base::CanceledError()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::vector<base::Result<GitOutcome>> SnapshotRepo::RunAll(
    const base::Context& ctx, std::vector<std::pair<std::vector<std::string>, GitOutputMode>> cmds) const {
  std::vector<GitCommand> all;
  for (auto& [args, mode] : cmds) {
    GitCommand cmd;
    cmd.args = BaseArgs();
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = work_tree_;
    cmd.env = GitEnv::kSanitized;
    cmd.output = mode;
    all.push_back(std::move(cmd));
  }
  return RunGitAll(ctx, all);
}

std::optional<std::string> SnapshotRepo::HeadFromFiles() const {
  const fs::path git(git_dir_);
  auto head = platform::ReadFile(git / "HEAD");
  if (!head) return std::nullopt;
  std::string_view h = base::TrimSpace(*head);
  if (IsObjectName(h)) return std::string(h);
  auto name = NamedBranch(h);
  if (!name) return std::nullopt;
  auto ref = platform::ReadFile(git / std::string(*name));
  if (!ref) return std::nullopt;
  std::string_view r = base::TrimSpace(*ref);
  if (!IsObjectName(r)) return std::nullopt;
  return std::string(r);
}

bool SnapshotRepo::Unfinished() const {
  const fs::path git(git_dir_);
  if (!Present(git)) return false;
  if (!Present(git / "HEAD")) return true;
  auto head = platform::ReadFile(git / "HEAD");
  if (!head) return false;
  auto branch = NamedBranch(*head);
  if (!branch) return false;
  const std::string_view name = *branch;
  if (Present(git / std::string(name))) return false;
  if (!Present(git / "packed-refs")) return true;
  auto packed = platform::ReadFile(git / "packed-refs");
  if (!packed) return false;
  for (auto line : base::SplitLines(*packed)) {
    if (line.ends_with(name) && line.size() > name.size() && line[line.size() - name.size() - 1] == ' ') return false;
  }
  return true;
}

namespace {

// The configuration `git init` writes for a repository that is not bare.
constexpr std::string_view kNewRepoConfig =
    "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n";

// The settings as `git config` writes them, each value quoted so that leading or
// trailing blanks, '#' and ';' stay part of it.
base::Result<std::string> SettingsText(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string text;
  for (const auto& [key, value] : settings) {
    auto dot = key.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == key.size()) {
      return base::Fail(base::Errorf("invalid git setting name: {}", key));
    }
    std::string quoted = "\"";
    for (char c : value) {
      switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\b': quoted += "\\b"; break;
        default: quoted += c;
      }
    }
    quoted += '"';
    text += fmt::format("[{}]\n\t{} = {}\n", key.substr(0, dot), key.substr(dot + 1), quoted);
  }
  return text;
}

// The folders and files of a new git folder, made in `dir`.
base::Status FillGitFolder(const fs::path& dir, std::string_view settings) {
  for (const char* sub : {"objects", "objects/info", "objects/pack", "refs", "refs/heads", "refs/tags"}) {
    std::error_code ec;
    // As git makes them: 0777 less the umask.
    fs::create_directory(dir / sub, ec);
    if (ec) return base::Fail(base::Errorf("mkdir {}: {}", (dir / sub).string(), ec.message()));
  }
  if (auto st = platform::WriteFile(dir / "HEAD", "ref: refs/heads/master\n", 0666); !st) return st;
  if (auto st = platform::WriteFile(dir / "config", kNewRepoConfig, 0666); !st) return st;
  // git's own probe: a file system that finds the file under another case ignores case.
  std::string extra;
  if (Present(dir / "CoNfIg")) extra = "\tignorecase = true\n";
  extra += settings;
  if (extra.empty()) return base::Ok();
  return platform::AppendFile(dir / "config", extra, 0666);
}

}  // namespace

base::Status SnapshotRepo::CreateRepo(const std::vector<std::pair<std::string, std::string>>& settings) const {
  auto text = SettingsText(settings);
  if (!text) return base::Fail(text.error());
  const fs::path git(git_dir_);
  auto building = platform::MakeTempDir(git.parent_path(), ".git.new-");
  if (!building) return base::Fail(building.error());
  std::error_code ec;
  base::Status st = FillGitFolder(*building, *text);
  if (st) st = platform::Chmod(*building, 0755);
  if (st) {
    fs::rename(*building, git, ec);
    if (!ec) return base::Ok();
  }
  std::error_code rm;
  fs::remove_all(*building, rm);
  if (Exists()) return base::Ok();
  if (!st) return st;
  return base::Fail(base::Errorf("create repository {}: {}", git_dir_, ec.message()));
}

base::Status SnapshotRepo::WriteInfoFiles(const std::vector<std::string>& exclude_patterns) const {
  fs::path info = fs::path(git_dir_) / "info";
  if (auto st = platform::MakeDirs(info, 0755); !st) return st;
  if (auto st = WriteUnlessSame(info / "attributes", std::string(kSnapshotAttributes) + "\n", 0644); !st) return st;
  std::vector<std::string> lines = exclude_patterns;
  // A file being written atomically (by this process or another on the workspace) is a
  // temporary name until its rename: never content, and it may be gone by the time git
  // looks at it.
  lines.push_back(platform::AtomicWriteTemporaryPattern());
  // The product's own folders never become part of a snapshot, even when the workspace
  // holds them (a workspace at the home folder).
  for (const fs::path& own : {paths::GetGlobalDir(), fs::path(git_dir_).parent_path()}) {
    std::string rel = InsideRelative(work_tree_, own);
    if (!rel.empty()) lines.push_back(LiteralFolderPattern(rel));
  }
  return WriteUnlessSame(info / "exclude", base::Join(lines, "\n"), 0644);
}

base::Status SnapshotRepo::StageAll(const base::Context& ctx) const {
  // A file that goes away between git's listing of its folder and its look at the file
  // (another program's temporary file) makes git give up: staging is tried again.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    auto r = Run(ctx, {"add", ".", "--ignore-errors"});
    if (!r) return base::Fail(r.error());
    // Status 1 means some files were refused and left out; anything else means git gave
    // up, and committing now would record the old index as if it were the work tree.
    if (r->exit || r->exit_code == 1) return base::Ok();
    if (attempt == kTries || ctx.Done()) {
      return base::Fail(base::Wrapf(r->exit.error(), "{}: {}", r->exit.error().message(), OutputText(*r)));
    }
  }
}

namespace {

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}


}  // namespace

std::optional<std::vector<IndexEntry>> ReadIndexEntries(std::string_view data) {
  constexpr size_t kHash = 20;
  if (data.size() < 12 + kHash || data.substr(0, 4) != "DIRC") return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  // The trailing checksum, when the writer did not leave it out (zeros).
  const std::string_view sum = data.substr(data.size() - kHash);
  if (sum.find_first_not_of('\0') != std::string_view::npos) {
    base::Sha1Stream h;
    h.Update(data.substr(0, data.size() - kHash));
    if (h.Finish() != sum) return std::nullopt;
  }
  const uint32_t version = Be32(b + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = Be32(b + 8);
  const size_t end = data.size() - kHash;
  size_t at = 12;
  std::vector<IndexEntry> out;
  std::string previous;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = at;
    if (at + 62 > end) return std::nullopt;
    IndexEntry e;
    e.mode = Be32(b + at + 24);
    e.oid.assign(data.substr(at + 40, kHash));
    const uint16_t flags = static_cast<uint16_t>((b[at + 60] << 8) | b[at + 61]);
    at += 62;
    if ((flags >> 12) & 3) return std::nullopt;  // a conflict's stage
    if (flags & 0x4000) {                         // extended flags: skip-worktree, intent-to-add
      if (version < 3 || at + 2 > end) return std::nullopt;
      if ((b[at] << 8 | b[at + 1]) != 0) return std::nullopt;
      at += 2;
    }
    if (version == 4) {
      // The number of bytes to drop from the previous path, then the rest of the path.
      uint64_t drop = b[at] & 127;
      while (b[at++] & 128) {
        if (at >= end) return std::nullopt;
        drop = ((drop + 1) << 7) | (b[at] & 127);
      }
      if (drop > previous.size()) return std::nullopt;
      const size_t nul = data.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      e.path = previous.substr(0, previous.size() - drop);
      e.path.append(data.substr(at, nul - at));
      at = nul + 1;
    } else {
      const size_t nul = data.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      e.path.assign(data.substr(at, nul - at));
      // Entries are padded with NULs to a multiple of eight bytes.
      at = start + ((nul - start + 8) & ~size_t{7});
      if (at > end) return std::nullopt;
    }
    const uint32_t kind = e.mode & 0170000;
    const bool plain = kind == 0100000 && ((e.mode & 0777) == 0644 || (e.mode & 0777) == 0755);
    if (!plain && e.mode != 0120000 && e.mode != 0160000) return std::nullopt;  // a sparse folder, say
    if (e.path.empty() || e.path.front() == '/' || e.path.back() == '/' || e.path.find("//") != std::string::npos ||
        (!out.empty() && out.back().path >= e.path)) {
      return std::nullopt;
    }
    previous = e.path;
    out.push_back(std::move(e));
  }
  // A split index keeps entries in another file; a sparse one holds folders.
  while (at + 8 <= end) {
    const std::string_view sig = data.substr(at, 4);
    if (sig == "link" || sig == "sdir") return std::nullopt;
    const size_t size = Be32(b + at + 4);
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  if (at != end) return std::nullopt;
  return out;
}

namespace {

// A zlib stream of stored (uncompressed) blocks: what git inflates like any other.
std::string Stored(std::string_view data) {
  std::string out = "\x78\x01";
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(data.size() - at, 65535);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  uint32_t a = 1, c = 0;
  for (unsigned char ch : data) {
    a = (a + ch) % 65521;
    c = (c + a) % 65521;
  }
  const uint32_t adler = (c << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
  return out;
}

// Writes a loose object unless the repository has it; its raw name.
base::Result<std::string> WriteObject(const fs::path& git, std::string_view type, std::string_view body) {
  std::string whole = fmt::format("{} {}", type, body.size());
  whole += '\0';
  whole.append(body);
  base::Sha1Stream h;
  h.Update(whole);
  std::string oid = h.Finish();
  const std::string hex = base::HexEncode(oid);
  const fs::path file = git / "objects" / hex.substr(0, 2) / hex.substr(2);
  if (Present(file)) return oid;
  if (auto st = platform::MakeDirs(file.parent_path(), 0755); !st) return base::Fail(st.error());
  if (auto st = platform::WriteFileAtomicUnsynced(file, Stored(whole), 0444); !st) return base::Fail(st.error());
  return oid;
}

// The tree of entries [begin, end), whose paths all start with the same folder of
// `prefix` bytes (its '/' included); its raw name. The index's order (by whole path) is
// the trees' order (a folder's name sorts as if it ended in '/').
base::Result<std::string> WriteTree(const fs::path& git, const std::vector<IndexEntry>& entries, size_t begin,
                                    size_t end, size_t prefix) {
  std::string body;
  for (size_t i = begin; i < end;) {
    const std::string_view rest = std::string_view(entries[i].path).substr(prefix);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      body += fmt::format("{:o} ", entries[i].mode);
      body.append(rest);
      body += '\0';
      body += entries[i].oid;
      ++i;
      continue;
    }
    const std::string_view folder = rest.substr(0, slash + 1);
    size_t j = i;
    while (j < end && std::string_view(entries[j].path).substr(prefix).starts_with(folder)) ++j;
    auto sub = WriteTree(git, entries, i, j, prefix + folder.size());
    if (!sub) return sub;
    body += "40000 ";
    body.append(folder.substr(0, slash));
    body += '\0';
    body += *sub;
    i = j;
  }
  return WriteObject(git, "tree", body);
}

}  // namespace

base::Result<std::string> SnapshotRepo::CommitFirstFromIndex(std::string_view message) const {
  const fs::path git(git_dir_);
  auto head = platform::ReadFile(git / "HEAD");
  if (!head) return base::Fail(head.error());
  auto branch = NamedBranch(*head);
  if (!branch) return base::Fail("HEAD names no branch");
  const std::string ref(*branch);
  if (Present(git / ref) || Present(git / "packed-refs")) return base::Fail("the branch has a commit already");
  // Staging nothing leaves no index: the first commit is then the empty tree.
  std::vector<IndexEntry> entries;
  if (Present(git / "index")) {
    auto index = platform::ReadFile(git / "index");
    if (!index) return base::Fail(index.error());
    auto read = ReadIndexEntries(*index);
    if (!read) return base::Fail("an index in a form this writer does not take");
    entries = std::move(*read);
  }

  auto tree = WriteTree(git, entries, 0, entries.size(), 0);
  if (!tree) return base::Fail(tree.error());
  const std::string who = fmt::format("{} <{}> {}", kSnapshotUserName, kSnapshotUserEmail,
                                      base::FormatUnixWithOffset(base::SystemClock::now()));
  std::string text = fmt::format("tree {}\nauthor {}\ncommitter {}\n\n{}", base::HexEncode(*tree), who, who,
                                 base::TrimSpace(message));
  text += '\n';
  auto commit = WriteObject(git, "commit", text);
  if (!commit) return base::Fail(commit.error());
  const std::string hex = base::HexEncode(*commit);
  if (auto st = platform::MakeDirs((git / ref).parent_path(), 0755); !st) return base::Fail(st.error());
  if (auto st = platform::WriteFileAtomicUnsynced(git / ref, hex + "\n", 0644); !st) return base::Fail(st.error());
  // The reference logs `git commit` writes; a log that cannot be written loses no commit.
  const std::string line = fmt::format("{} {} {}\tcommit (initial): {}\n", std::string(40, '0'), hex, who,
                                       base::TrimSpace(message));
  for (const fs::path& log : {git / "logs" / "HEAD", git / "logs" / ref}) {
    if (platform::MakeDirs(log.parent_path(), 0755)) (void)platform::AppendFile(log, line, 0644);
  }
  return hex;
}

base::Result<std::string> SnapshotRepo::ResolveCommit(const base::Context& ctx, std::string_view rev) const {
  std::string_view h = base::TrimSpace(rev);
  if (h.empty()) return base::Fail("checkpoint hash is required");
  if (h.front() == '-') return base::Fail(base::Errorf("invalid checkpoint hash: {}", h));
  auto r = Run(ctx, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", h)}, GitOutputMode::kSeparate);
  if (!r) return base::Fail(r.error());
  std::string full(base::TrimSpace(r->output));
  if (!r->exit || full.empty()) return base::Fail(base::Errorf("unknown checkpoint: {}", h));
  return full;
}

base::Result<std::vector<std::string>> SnapshotRepo::UnsavedLosses(const base::Context& ctx, std::string_view target,
                                                                   const std::vector<std::string>& only,
                                                                   const Difference* difference) const {
  std::vector<std::string> lost;
  const fs::path root(work_tree_);

  auto untracked = Run(ctx, {"ls-files", "-z", "--others", "--exclude-standard"},
                       GitOutputMode::kSeparate);
  if (!untracked) return base::Fail(untracked.error());
  if (!untracked->exit) {
    return base::Fail(base::Wrapf(untracked->exit.error(), "list untracked files: {}", OutputText(*untracked)));
  }
  for (auto& e : SplitNul(untracked->output)) {
    if (e.empty() || !UnderAny(e, only)) continue;
    std::string name = e;
    while (!name.empty() && name.back() == '/') name.pop_back();
    // A nested repository is left in place by git's clean.
    if (e.back() == '/' && Present(root / name / ".git")) continue;
    lost.push_back(name);
  }

  // Paths the target holds that the index (the staged work tree) lacks: a restore
  // writes them, so whatever stands there now, or where their folders go, is untracked
  // (ignored or refused) and held by no snapshot.
  Difference computed;
  if (!difference) {
    auto diff = Run(ctx, {"diff", "--cached", "--name-status", "-z", "--no-renames", "--no-color", "--no-ext-diff",
                          std::string(target), "--"},
                    GitOutputMode::kSeparate);
    if (!diff) return base::Fail(diff.error());
    if (!diff->exit) {
      return base::Fail(base::Wrapf(diff->exit.error(), "compare with checkpoint: {}", OutputText(*diff)));
    }
    auto parts = SplitNul(diff->output);
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i] == "D") computed.target_only.push_back(parts[i + 1]);
      if (parts[i] == "A") computed.index_only.push_back(parts[i + 1]);
    }
    difference = &computed;
  }
  const std::vector<std::string>& target_only = difference->target_only;
  std::vector<std::string> index_only = difference->index_only;
  std::sort(index_only.begin(), index_only.end());
  for (const auto& p : target_only) {
    if (!UnderAny(p, only)) continue;
    auto names = base::Split(p, "/");
    std::string q;
    for (size_t i = 0; i < names.size(); ++i) {
      q = q.empty() ? names[i] : q + "/" + names[i];
      std::error_code ec;
      auto t = fs::symlink_status(root / q, ec).type();
      if (t == fs::file_type::not_found) break;
      const bool last = i + 1 == names.size();
      if (!last) {
        if (t == fs::file_type::directory) continue;
        // A file where the target needs a folder: safe only when it is staged.
        if (!std::binary_search(index_only.begin(), index_only.end(), q)) lost.push_back(q);
        break;
      }
      if (t != fs::file_type::directory) {
        lost.push_back(q);
        break;
      }
      // A folder where the target has a file: lost when it holds anything unstaged.
      auto inside = Run(ctx, {"--literal-pathspecs", "ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                              "--", q + "/"},
                        GitOutputMode::kSeparate);
      if (!inside || !inside->exit || !inside->output.empty()) lost.push_back(q);
    }
  }
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  return lost;
}

base::Error UnsavedLossError(const std::vector<std::string>& paths) {
  constexpr size_t kShown = 20;
  std::vector<std::string> shown(paths.begin(), paths.begin() + std::min(paths.size(), kShown));
  std::string list = base::Join(shown, ", ");
  if (paths.size() > kShown) list += fmt::format(" and {} more", paths.size() - kShown);
  return base::Errorf("restore would delete or overwrite files that no checkpoint holds: {}", list);
}

}  // namespace quorvane::git
