/*
 * Keeps snapshots of a workspace as commits in a separate git repository under the task's
 * checkpoint folder, and compares, restores or exports them. Init must succeed first: it builds or
 * reopens that repository and fixes the base hash that events carry. Public calls take mu_, and
 * those that write to the repository also take its writers' lock, before handing over to
 * SaveLocked, PreviewLocked, WritePatch or WriteArchive, which expect both held. A restore runs on
 * the preview: staging the work tree makes the index stand for the present state, and the diff
 * from checkpoint to index drives the loss check and the list of files.
 */
#include "checkpoints/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/log.hpp"
#include "base/binary_data.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::checkpoints {

namespace fs = std::filesystem;
using protocol::CheckpointFileChange;
using protocol::CheckpointRestorePreview;
using protocol::CheckpointRestoreRequest;
using protocol::CheckpointRestoreResult;

namespace {

constexpr std::string_view kNotInitialized = "checkpoint service not initialized";

// The steady clock keeps durations right when the system time is changed during an operation;
// fractions of a millisecond are cut off.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Diff options that keep git's output free of the user's display settings.
std::vector<std::string> DiffArgs(std::initializer_list<std::string> extra) {
  // No external diff or text conversion program of the user's runs, and --no-relative keeps paths
  // counted from the top of the work tree, as PreviewLocked needs when it joins them to the
  // workspace root.
  std::vector<std::string> a = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-relative"};
  a.insert(a.end(), extra);
  return a;
}

// Git would read a revision that starts with a dash as an option. GetDiff hands its arguments to
// git unresolved, so it checks them here first; an empty one passes, since GetDiff may be given no
// second hash.
base::Status RefuseOption(const std::string& hash) {
  std::string_view h = base::TrimSpace(hash);
  if (!h.empty() && h.front() == '-') return base::Fail(base::Errorf("invalid checkpoint hash: {}", h));
  return base::Ok();
}

// RestoreSelected and RestoreWithOptions compare these words ("added", "deleted", "renamed"), so a
// changed spelling here changes what a restore does. Letters not listed, such as T for a changed
// file type, become "changed".
std::string StatusWord(char c) {
  switch (c) {
    case 'A': return "added";
    case 'M': return "modified";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'C': return "copied";
    default: return "changed";
  }
}

// "--name-status -z": a status field, then one path, or two (old, new) for renames
// and copies.
std::vector<CheckpointFileChange> ParseNameStatus(std::string_view out) {
  std::vector<CheckpointFileChange> files;
  auto parts = git::SplitNul(out);
  for (size_t i = 0; i < parts.size();) {
    const std::string& st = parts[i++];
    // An empty status, or a status with no path after it, ends the parse; the entries read so far
    // are kept.
    if (st.empty() || i >= parts.size()) break;
    CheckpointFileChange c;
    c.Status = StatusWord(st[0]);
    // A rename's status carries a score, so only its first letter counts. The fields "R100",
    // "a.txt", "b.txt", "M", "c.txt" give a rename with OldPath a.txt and Path b.txt, then a
    // modified c.txt.
    if ((st[0] == 'R' || st[0] == 'C') && i + 1 < parts.size()) {
      c.OldPath = parts[i++];
      c.Path = parts[i++];
    } else {
      c.Path = parts[i++];
    }
    files.push_back(std::move(c));
  }
  return files;
}

// For a binary file both counts stay zero and the flag tells that apart from an unchanged count.
struct Counts {
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
};

// A single character that is not a digit makes the whole count 0, not the part before it: "12"
// gives 12, "12x" gives 0. Empty text gives 0 too.
int64_t ReadCount(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "--numstat -z": "add\tdel\tpath" or, for a rename, "add\tdel\t" followed by the old
// and the new path as fields of their own. Counts are keyed by the present path.
std::map<std::string, Counts> ParseNumstat(std::string_view out) {
  std::map<std::string, Counts> table;
  auto parts = git::SplitNul(out);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view line = parts[i];
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view add = line.substr(0, t1), del = line.substr(t1 + 1, t2 - t1 - 1);
    std::string path(line.substr(t2 + 1));
    // An empty path marks a rename. With "3\t1\t", "old.txt", "new.txt" as fields, the key is
    // new.txt, and i moves on by 2 so that the loop's own step lands on the next record.
    if (path.empty()) {
      if (i + 2 >= parts.size()) break;
      path = parts[i + 2];
      i += 2;
    }
    Counts c;
    // Git prints a dash in place of each count when it treats the file as binary.
    if (add == "-" || del == "-") {
      c.binary = true;
    } else {
      c.additions = ReadCount(add);
      c.deletions = ReadCount(del);
    }
    table[path] = c;
  }
  return table;
}

// Size and the first bytes of a regular file; links, FIFOs and devices are never opened.
struct Peek {
  // Each flag presupposes the one before it: a dangling link exists but is not regular, and a
  // regular file that could not be opened has a size but no head.
  bool exists = false;
  bool regular = false;
  bool readable = false;
  uintmax_t size = 0;
  std::string head;
};

// Looks at the name first without following a link at it, then opens it through `ws` for the
// content. With a null `ws` the size is still reported but nothing is read.
Peek PeekFile(const platform::Beneath* ws, const fs::path& root, const std::string& rel) {
  Peek out;
  const fs::path p = root / rel;
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return out;
  out.exists = true;
  if (st.type() != fs::file_type::regular) return out;
  out.regular = true;
  out.size = fs::file_size(p, ec);
  // The file may vanish between the two looks; it then counts as empty.
  if (ec) out.size = 0;
  // Opened beneath the workspace, without blocking: a name swapped meanwhile for a link
  // out, a FIFO or a device is not read.
  if (!ws) return out;
  auto file = ws->OpenRead(rel);
  // The type is asked again of the opened file, since the name may have come to mean something
  // else after symlink_status.
  if (!file || !file->is_regular()) return out;
  out.readable = true;
  out.head.resize(kSniffBytes);
  size_t have = 0;
  // One read may return fewer bytes than asked for, so it goes on until the buffer is full, the
  // file ends or a read fails; what was read before a failure is kept.
  while (have < kSniffBytes) {
    auto got = file->ReadAt(static_cast<int64_t>(have), out.head.data() + have, kSniffBytes - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  // Drops the unread tail, whose zero bytes would otherwise be taken for file content by the
  // binary check and the preview.
  out.head.resize(have);
  return out;
}

}  // namespace

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, std::min<size_t>(8, hash.size()))); }

// These are patterns in git's ignore form, and they come first in the list that WriteExclude
// builds. What they match is not staged, so it appears in no snapshot or preview; git's exclude
// rules have no effect on files already tracked.
const std::vector<std::string>& DefaultExcludes() {
  static const std::vector<std::string> patterns = {
      ".quorvane/", "task_progress_current.md", "node_modules/", ".git/", "__pycache__/", "*.pyc",
      ".venv/",     "venv/",                    ".env",          "*.log", ".DS_Store",   "dist/",
      "build/",     "target/",                  ".idea/",        ".vscode/", "*.swp",    "*.swo",
  };
  return patterns;
}

// Returns the first .git folder found below the root, or an empty string when there is none; only
// a root that is not a folder is an error. The `skip` folders are not entered.
base::Result<std::string> FindNestedGit(const std::string& root, const std::vector<std::string>& skip) {
  std::error_code ec;
  // The root is not followed if it is a link, so a link to a folder fails here as well. The error
  // code needs no check: a failed look never yields the type directory.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) {
    return base::Fail(base::Errorf("walk {}: not a folder", root));
  }
  // Folders are compared in canonical form; below the canonical root, paths built from
  // entry names (links never followed) are canonical already.
  const fs::path top(root);
  fs::path canonical_top = fs::weakly_canonical(top, ec);
  if (ec) canonical_top = top;
  std::vector<fs::path> skipped;
  for (const auto& s : skip) {
    // A skipped folder need not exist yet: on the first Init the checkpoint folder is made only
    // after this walk, and weakly_canonical accepts a missing tail.
    fs::path c = fs::weakly_canonical(s, ec);
    skipped.push_back(ec ? fs::path(s) : c);
  }
  // Depth-first in name order, like a lexical walk; each entry: (path as given, canonical).
  std::vector<std::pair<fs::path, fs::path>> stack = {{top, canonical_top}};
  while (!stack.empty()) {
    // The pair is moved into locals before the pop, because pop_back destroys the element it came
    // from.
    auto [dir, canonical_dir] = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Links to folders are left out, so the walk cannot leave the root or run in circles. A .git
      // that is a plain file is not collected either.
      if (it->symlink_status(sec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
    }
    ec.clear();  // an unreadable folder is passed over
    std::sort(names.begin(), names.end());
    std::vector<std::pair<fs::path, fs::path>> children;
    for (const auto& name : names) {
      if (name == "node_modules" || name == ".venv" || name == "vendor") continue;
      if (name == ".git") {
        // The workspace's own repository is not a nested one.
        if (dir == top) continue;
        return (dir / name).string();
      }
      fs::path canonical_child = canonical_dir / name;
      if (std::find(skipped.begin(), skipped.end(), canonical_child) != skipped.end()) continue;
      children.emplace_back(dir / name, std::move(canonical_child));
    }
    // Pushed in reverse so that the stack gives them back in name order: for a, b, c the pushes
    // are c, b, a, and a is walked next with everything below it.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return std::string();
}

// Members are initialised in the order the class declares them, and each path here is built from
// members before it, so that order must hold: task_id_, then checkpoint_dir_, then dot_git_dir_,
// then repo_.
CheckpointService::CheckpointService(std::string task_id, std::string workspace_dir, const std::string& base_dir)
    : task_id_(std::move(task_id)),
      workspace_dir_(std::move(workspace_dir)),
      checkpoint_dir_((fs::path(base_dir) / "tasks" / task_id_ / "checkpoints").string()),
      dot_git_dir_((fs::path(checkpoint_dir_) / ".git").string()),
      repo_(workspace_dir_, dot_git_dir_) {}

// Keeps the event as the latest one for Status and passes it to the handler. Callers hold mu_ but
// not fields_mu_, which BaseHash takes here.
void CheckpointService::Record(std::string_view event, std::string hash, std::string message, const base::Error* err,
                               Clock::time_point start) {
  protocol::CheckpointEvent e;
  e.Event = std::string(event);
  e.Hash = std::move(hash);
  e.BaseHash = BaseHash();
  e.Message = std::move(message);
  e.DurationMs = MillisSince(start);
  e.Timestamp = base::UnixMilli();
  if (err) e.Error = err->message();
  last_event_ = e;
  has_last_event_ = true;
  // The handler runs on the calling thread while mu_ is still held. It delays the operation, and
  // of this class it can call BaseHash and IsInitialized, which take only fields_mu_.
  if (on_event_) on_event_(e);
}

// Puts git's whole output into the error when the command fails. SaveLocked searches that text for
// "nothing to commit", so the output must stay in the message.
base::Result<std::string> CheckpointService::RunText(const base::Context& ctx, std::vector<std::string> args) {
  auto r = repo_.Run(ctx, std::move(args), git::GitOutputMode::kCombined);
  if (!r) return base::Fail(base::Wrapf(r.error(), "{}: ", r.error().message()));
  if (!r->exit) return base::Fail(base::Wrapf(r->exit.error(), "{}: {}", r->exit.error().message(), r->output));
  return std::move(r->output);
}

// For output that gets parsed: git's warnings are kept apart, so they cannot slip into a hash or a
// log line, and show up only in the error of a failed command.
base::Result<std::string> CheckpointService::RunOutput(const base::Context& ctx, std::vector<std::string> args) {
  auto r = repo_.Run(ctx, std::move(args), git::GitOutputMode::kSeparate);
  if (!r) return base::Fail(r.error());
  if (!r->exit) return base::Fail(base::Wrapf(r->exit.error(), "{}: {}", r->exit.error().message(), r->error_output));
  return std::move(r->output);
}

// Reads HEAD from the repository's files when that works, which saves a process, and asks git
// otherwise. Git ends its answer with a newline, so callers trim the result.
base::Result<std::string> CheckpointService::HeadHash(const base::Context& ctx) {
  if (auto h = repo_.HeadFromFiles()) return std::move(*h);
  return RunOutput(ctx, {"rev-parse", "HEAD"});
}

// Builds the list in the order defaults, .gitignore, .quorvaneignore. In git a later pattern wins,
// so a "!" line of .gitignore can bring back a default, while the last file has its "!" lines
// dropped and can only exclude more. A file that cannot be read adds nothing.
base::Status CheckpointService::WriteExclude() {
  std::vector<std::string> lines = DefaultExcludes();
  // Both files are read beneath the workspace, never blocking, a regular file only.
  if (auto text = platform::ReadFileBeneath(workspace_dir_, ".gitignore", platform::kSettingsFileMaxBytes)) {
    for (auto line : base::SplitLines(*text)) {
      auto t = base::TrimSpace(line);
      if (t.empty() || t.front() == '#') continue;
      lines.emplace_back(t);
    }
  }
  // What the agent may not read is not copied into the store either: the workspace's
  // ignore file, in git's form (a backslash is a "/", nothing negated), read beneath the
  // workspace.
  if (auto text = platform::ReadFileBeneath(workspace_dir_, ".quorvaneignore", platform::kSettingsFileMaxBytes)) {
    for (auto line : base::SplitLines(*text)) {
      std::string t(base::TrimSpace(line));
      if (t.empty() || t.front() == '#' || t.front() == '!') continue;
      t = base::ReplaceAll(t, "\\", "/");
      if (t.starts_with("./")) t.erase(0, 2);
      if (!t.empty()) lines.push_back(std::move(t));
    }
  }
  return repo_.WriteInfoFiles(lines);
}

// Safe to repeat after a failure, since initialized_ is set only once the repository, the exclude
// file and HEAD are all in place.
base::Status CheckpointService::Init(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto start = Clock::now();
  // A second call after success does nothing and records no event.
  if (IsInitialized()) return base::Ok();

  // The checkpoint folder holds a .git of its own, which would be reported as nested if the store
  // lay inside the workspace.
  auto nested = FindNestedGit(workspace_dir_, {paths::GetGlobalDir().string(), checkpoint_dir_});
  if (!nested) {
    Record(protocol::kCheckpointFailed, "", "", &nested.error(), start);
    return base::Fail(nested.error());
  }
  // A nested repository does not stop Init; its path only adds warnings in Status and in the
  // preview.
  nested_git_path_ = *nested;

  // Copies of the workspace's files, whatever their own modes: the user's alone, also
  // in a store made by an older version.
  if (auto st = platform::MakeDirs(checkpoint_dir_, 0700); !st) {
    return base::Fail(base::Error::Wrap("create checkpoint dir", st.error()));
  }
  if (auto st = platform::Chmod(checkpoint_dir_, 0700); !st) {
    return base::Fail(base::Error::Wrap("create checkpoint dir", st.error()));
  }
  // Another process may be making, or writing, the same repository.
  auto writers = repo_.LockWriters(ctx);
  // Held until Init returns, so the checks below cannot take a repository that another process is
  // still building for an abandoned one.
  if (!writers) return base::Fail(writers.error());
  if (repo_.Unfinished()) {
    // A start that ended before the first commit left a repository with nothing in it:
    // it is made again from the beginning, settings and all.
    std::error_code ec;
    fs::remove_all(dot_git_dir_, ec);
    if (ec) return base::Fail(base::Errorf("remove unfinished checkpoint repository {}: {}", dot_git_dir_, ec.message()));
  }
  // A finished repository is kept with its history, so a task taken up again still has its earlier
  // snapshots.
  if (!repo_.Exists()) {
    // The repository lies apart from the files it tracks, so core.worktree ties it to the
    // workspace. Signing is off and the identity is set here so that commits do not depend on the
    // user's git configuration.
    if (auto st = repo_.CreateRepo({{"core.worktree", workspace_dir_},
                                    {"commit.gpgSign", "false"},
                                    {"user.name", std::string(git::kSnapshotUserName)},
                                    {"user.email", std::string(git::kSnapshotUserEmail)}});
        !st) {
      return base::Fail(base::Error::Wrap("git init", st.error()));
    }
    // The exclude file comes before the first staging, so nothing it excludes ever
    // enters the repository.
    if (auto st = WriteExclude(); !st) return base::Fail(base::Error::Wrap("write exclude", st.error()));
    if (auto st = repo_.StageAll(ctx); !st) return base::Fail(base::Error::Wrap("initial commit", st.error()));
    // The first commit is written without a git process when the index allows; git
    // makes it otherwise. A new repository has nothing to pack or prune: no maintenance
    // process after it.
    if (auto written = repo_.CommitFirstFromIndex("initial commit"); !written) {
      base::log::Debugf("checkpoints: initial commit by git: {}", written.error().message());
      // With --allow-empty even an empty workspace gets a first commit, without which HEAD would
      // name nothing and HeadHash below would fail. --no-verify keeps commit hooks from refusing
      // it.
      if (auto r = RunText(ctx, {"-c", "maintenance.auto=false", "commit", "-q", "--no-verify", "--no-gpg-sign", "-m",
                                 "initial commit", "--allow-empty"});
          !r) {
        return base::Fail(base::Error::Wrap("initial commit", r.error()));
      }
    }
  }
  // An existing repository skipped the block above; this gives it the patterns the ignore files
  // hold now.
  if (auto st = WriteExclude(); !st) return base::Fail(base::Error::Wrap("write exclude", st.error()));
  auto head = HeadHash(ctx);
  if (!head) return base::Fail(base::Error::Wrap("get HEAD", head.error()));
  {
    // Both fields change under one lock, so whoever sees initialized_ set also finds the base
    // hash. The block ends before Record, which takes fields_mu_ again. In a reopened repository
    // the base is the HEAD found now, not the first commit.
    std::lock_guard fl(fields_mu_);
    base_hash_ = std::string(base::TrimSpace(*head));
    initialized_ = true;
  }
  Record(protocol::kCheckpointInitialized, BaseHash(), "shadow git initialized", nullptr, start);
  return base::Ok();
}

// Needs mu_ and the writers' lock held. An empty message gets a default with the time. `stage` is
// false when the caller has just staged the work tree, which saves a second pass over it.
base::Result<std::string> CheckpointService::SaveLocked(const base::Context& ctx, const std::string& message,
                                                        Clock::time_point start, bool stage) {
  std::string msg = message.empty() ? fmt::format("Checkpoint at {}", base::FormatRFC3339(base::SystemClock::now()))
                                    : message;
  if (auto st = stage ? repo_.StageAll(ctx) : base::Ok(); !st) {
    auto err = base::Error::Wrap("git add", st.error());
    Record(protocol::kCheckpointFailed, "", msg, &err, start);
    return base::Fail(err);
  }
  // --allow-empty makes a snapshot even when nothing changed since the last one, so the caller
  // gets a hash of its own for this moment.
  auto c = RunText(ctx, {"commit", "-q", "--no-verify", "--no-gpg-sign", "-m", msg, "--allow-empty"});
  if (!c) {
    // Success with an empty hash means that no snapshot was made; nothing is added to the list and
    // no event is recorded.
    if (base::Contains(c.error().message(), "nothing to commit")) return std::string();
    auto err = base::Error::Wrap("commit", c.error());
    Record(protocol::kCheckpointFailed, "", msg, &err, start);
    return base::Fail(err);
  }
  auto head = HeadHash(ctx);
  if (!head) return base::Fail(base::Error::Wrap("get HEAD after commit", head.error()));
  std::string hash(base::TrimSpace(*head));
  checkpoints_.push_back(Snapshot{.hash = hash, .message = msg, .saved_at_ms = base::UnixMilli()});
  Record(protocol::kCheckpointSaved, hash, msg, nullptr, start);
  return hash;
}

// The duration in the event leaves out the wait for mu_, as the clock starts after it, but
// includes the wait for the writers' lock.
base::Result<std::string> CheckpointService::Save(const std::string& message, const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto start = Clock::now();
  if (!IsInitialized()) {
    base::Error err{std::string(kNotInitialized)};
    Record(protocol::kCheckpointFailed, "", message, &err, start);
    return base::Fail(err);
  }
  auto writers = repo_.LockWriters(ctx);
  if (!writers) {
    Record(protocol::kCheckpointFailed, "", message, &writers.error(), start);
    return base::Fail(writers.error());
  }
  return SaveLocked(ctx, message, start);
}

// Oldest first, in the order of Snapshots, which does the locking.
std::vector<std::string> CheckpointService::List() {
  std::vector<std::string> out;
  for (auto& s : Snapshots()) out.push_back(std::move(s.hash));
  return out;
}

std::vector<Snapshot> CheckpointService::Snapshots() {
  std::lock_guard lock(mu_);
  if (!IsInitialized()) return checkpoints_;
  // A full restore moves HEAD back to its target, so the snapshots taken after it (the
  // safety snapshot among them) are found in HEAD's log of moves, newest first, each
  // "<hash> <commit time> <parents>", then the message after a unit separator; the root
  // commit has no parent. A repository without that log lists HEAD's history.
  const base::Context& ctx = base::Context::Background();
  constexpr const char* kFormat = "--format=%H %ct %P%x1f%s";
  // HEAD stands before the closing "--", so git takes it as a revision even if the workspace has a
  // file of that name.
  auto moves = RunOutput(ctx, {"log", "--walk-reflogs", kFormat, "HEAD", "--"});
  std::vector<std::string> lines;
  if (moves) {
    for (auto line : base::SplitLines(*moves)) lines.emplace_back(line);
    // Oldest first from here on, as the fallback below lists it with --reverse; the removal of
    // duplicates relies on this order.
    std::reverse(lines.begin(), lines.end());
  }
  if (lines.empty()) {
    auto history = RunOutput(ctx, {"log", "--reverse", kFormat, "HEAD", "--"});
    if (!history) {
      base::log::Debugf("checkpoints: list: {}", history.error().message());
      return checkpoints_;
    }
    for (auto line : base::SplitLines(*history)) lines.emplace_back(line);
  }
  std::vector<Snapshot> out;
  std::set<std::string> seen;
  for (const auto& line : lines) {
    const size_t sep = line.find('\x1f');
    auto fields = base::Fields(std::string_view(line).substr(0, sep));
    // The first commit has no parent and so only two fields: it is the starting point, not a
    // snapshot. A full restore puts its target into the log again, and `seen` keeps the earliest
    // mention: moves A, B, C, A are listed as A, B, C.
    if (fields.size() < 3 || !seen.insert(std::string(fields[0])).second) continue;
    int64_t seconds = 0;
    // A time that does not parse becomes 0 and the snapshot is still listed.
    if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), seconds).ec != std::errc()) seconds = 0;
    out.push_back(Snapshot{.hash = std::string(fields[0]),
                           .message = sep == std::string::npos ? std::string() : line.substr(sep + 1),
                           .saved_at_ms = seconds * 1000});
  }
  // What this object took and the log does not show (git may write the log later).
  for (const auto& c : checkpoints_) {
    if (seen.insert(c.hash).second) out.push_back(c);
  }
  return out;
}

// Takes fields_mu_ alone, so it answers while a long save holds mu_, and Record can call it from
// under mu_.
std::string CheckpointService::BaseHash() const {
  std::lock_guard fl(fields_mu_);
  return base_hash_;
}

bool CheckpointService::IsInitialized() const {
  std::lock_guard fl(fields_mu_);
  return initialized_;
}

std::string CheckpointService::NestedGitPath() {
  std::lock_guard lock(mu_);
  return nested_git_path_;
}

// Waits for mu_, so the handler is not replaced while Record is calling it. An empty handler turns
// events off.
void CheckpointService::SetEventHandler(EventHandler handler) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(handler);
}

// Only reads, so it takes no writers' lock and stages nothing; files git does not track yet are
// absent from a comparison with the work tree.
base::Result<std::string> CheckpointService::GetDiff(const std::string& from, const std::string& to,
                                                     const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!IsInitialized()) return base::Fail(std::string(kNotInitialized));
  if (auto st = RefuseOption(from); !st) return base::Fail(base::Error::Wrap("git diff", st.error()));
  if (auto st = RefuseOption(to); !st) return base::Fail(base::Error::Wrap("git diff", st.error()));
  // One hash compares that commit with the work tree; two, such as a1 and b2, become "a1..b2" and
  // compare the commits.
  std::string range = to.empty() ? from : fmt::format("{}..{}", from, to);
  auto r = RunOutput(ctx, DiffArgs({"--stat", range, "--"}));
  if (!r) return base::Fail(base::Error::Wrap("git diff", r.error()));
  return r;
}

protocol::CheckpointStatus CheckpointService::Status(bool enabled, bool checkpoint_on_writes) {
  std::lock_guard lock(mu_);
  protocol::CheckpointStatus s;
  s.Enabled = enabled;
  s.CheckpointOnWrites = checkpoint_on_writes;
  s.Initialized = IsInitialized();
  s.BaseHash = BaseHash();
  // Counts what this object saved, not the snapshots that an earlier run left in the repository,
  // which Snapshots does list.
  s.CheckpointCount = static_cast<int64_t>(checkpoints_.size());
  if (!nested_git_path_.empty()) s.Warning = "Nested git repository detected; restore may need manual review.";
  if (has_last_event_) {
    s.LastCheckpointAt = last_event_.Timestamp;
    if (!last_event_.Hash.empty()) s.LastCheckpointHash = last_event_.Hash;
    if (!last_event_.Error.empty()) s.Error = last_event_.Error;
    // Judges only the latest operation, and a nested repository's warning is not overwritten by
    // this one.
    if (last_event_.DurationMs > kSlowOperationMs) {
      s.Slow = true;
      if (s.Warning.empty()) s.Warning = "Checkpoint operation is slow in this workspace.";
    }
  }
  return s;
}

// Needs mu_ and the writers' lock held, since it stages the work tree. The workspace's files stay
// as they are, and the index afterwards matches them, which a following safety snapshot and
// restore build on. `resolved` may be null; otherwise it gets the commit.
base::Result<CheckpointRestorePreview> CheckpointService::PreviewLocked(const base::Context& ctx,
                                                                        const std::string& hash,
                                                                        std::string* resolved) {
  std::string h(base::TrimSpace(hash));
  if (h.empty()) return base::Fail("checkpoint hash is required");
  // Resolved before staging, so an unknown hash fails without the cost of a pass over the work
  // tree.
  auto target = repo_.ResolveCommit(ctx, h);
  if (!target) return base::Fail(base::Error::Wrap("git diff name-status", target.error()));
  if (resolved) *resolved = *target;
  if (auto st = repo_.StageAll(ctx); !st) return base::Fail(base::Error::Wrap("git add", st.error()));

  CheckpointRestorePreview p;
  p.CheckpointHash = hash;
  // The four reads of the staged index are independent; they run side by side.
  using git::GitOutputMode;
  // The results come back by position: tree, stat, name-status, numstat. The diffs run from the
  // checkpoint to the index, so "added" is a file the checkpoint lacks and "deleted" one that only
  // the checkpoint has.
  auto runs = repo_.RunAll(
      ctx, {{{"write-tree"}, GitOutputMode::kSeparate},
            {DiffArgs({"--cached", "--stat", *target, "--"}), GitOutputMode::kSeparate},
            {DiffArgs({"--cached", "--name-status", "-z", "--find-renames", *target, "--"}), GitOutputMode::kSeparate},
            {DiffArgs({"--cached", "--numstat", "-z", "--find-renames", *target, "--"}), GitOutputMode::kSeparate}});
  // Only the name-status run is required. If one of the others fails, its part of the preview
  // stays empty and the call still succeeds.
  auto ok = [](const base::Result<git::GitOutcome>& r) { return r && r->exit; };
  // This is the hash of a tree, not of a commit: write-tree stores the staged state without adding
  // to the history.
  if (ok(runs[0])) p.CurrentHash = std::string(base::TrimSpace(runs[0]->output));
  if (ok(runs[1])) p.DiffStat = std::string(base::TrimSpace(runs[1]->output));
  if (!runs[2]) return base::Fail(base::Error::Wrap("git diff name-status", runs[2].error()));
  if (!runs[2]->exit) {
    return base::Fail(base::Error::Wrap(
        "git diff name-status",
        base::Wrapf(runs[2]->exit.error(), "{}: {}", runs[2]->exit.error().message(), runs[2]->error_output)));
  }
  const std::string* names = &runs[2]->output;
  std::map<std::string, Counts> counts;
  if (ok(runs[3])) counts = ParseNumstat(runs[3]->output);
  p.Files = ParseNameStatus(*names);
  const fs::path root(workspace_dir_);
  auto ws = platform::Beneath::Open(root);
  for (auto& f : p.Files) {
    // Both listings ran with --find-renames, so a renamed file has its present path as the key in
    // each.
    if (auto it = counts.find(f.Path); it != counts.end()) {
      f.Additions = it->second.additions;
      f.Deletions = it->second.deletions;
      f.Binary = it->second.binary;
    }
    Peek peek = PeekFile(ws ? &*ws : nullptr, root, f.Path);
    // A deleted file has nothing on disk to show, and a link is not followed; both keep only their
    // status and counts.
    if (!peek.exists || !peek.regular) continue;
    f.Large = peek.size > static_cast<uintmax_t>(kLargeFileBytes);
    // The sniffed bytes catch binary content that numstat did not flag, for instance because that
    // run failed.
    if (!f.Binary) f.Binary = base::LooksBinary(peek.head);
    if (!f.Binary && peek.readable) {
      // Either sign of more content marks the preview as cut: the bytes read, or the size seen
      // before the file was opened.
      if (peek.head.size() > kPreviewBytes || peek.size > kPreviewBytes) {
        f.Preview = std::string(base::TruncateUTF8(peek.head, kPreviewBytes)) + "\n...";
      } else {
        f.Preview = peek.head;
      }
    }
  }
  if (!nested_git_path_.empty()) {
    p.Warnings.push_back(fmt::format(
        "Nested git repository detected at {}; checkpoint excludes should be reviewed before restore.",
        nested_git_path_));
  }
  if (p.Files.size() >= kBroadRestoreFiles) {
    p.Warnings.push_back(fmt::format(
        "{} files would change; prefer selected restore or patch review for broad changes.", p.Files.size()));
  }
  p.Summary = p.Files.empty() ? "No file changes detected."
                              : fmt::format("{} file(s) differ from checkpoint {}.", p.Files.size(), ShortHash(h));
  p.SafetyRequired = !p.Files.empty();
  p.RestoreModes = protocol::CheckpointRestoreModes();
  p.GeneratedAt = base::UnixMilli();
  return p;
}

// Gives the preview without a restore, and records no event.
base::Result<CheckpointRestorePreview> CheckpointService::PreviewRestore(const std::string& hash,
                                                                         const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!IsInitialized()) return base::Fail(std::string(kNotInitialized));
  // The preview stages the work tree.
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return base::Fail(writers.error());
  return PreviewLocked(ctx, hash, nullptr);
}

// Fills `result` as it goes, so that when a step fails the caller can still report the files
// already restored. Expects the index as PreviewLocked left it.
base::Status CheckpointService::RestoreSelected(const base::Context& ctx, const std::string& target,
                                                const std::vector<RequestedPath>& requested,
                                                const std::vector<CheckpointFileChange>& files,
                                                CheckpointRestoreResult& result) {
  std::map<std::string, std::string> status;
  for (const auto& f : files) status[f.Path] = f.Status;
  const fs::path root(workspace_dir_);
  auto ws = platform::Beneath::Open(root);
  for (const auto& [rel, skip] : requested) {
    if (skip) {
      result.SkippedFiles.push_back(rel);
      continue;
    }
    auto it = status.find(rel);
    if (it != status.end() && it->second == "added") {
      // Removed from its folder opened beneath the workspace: a folder on the way swapped
      // for a link out fails, and a link at the name is removed itself.
      if (!ws) return base::Fail(ws.error());
      // A file that is already gone counts as removed.
      if (auto st = ws->Remove(rel); !st && !st.error().IsNotFound()) return base::Fail(st.error());
      // The index entry goes too, with a failure only logged, since the staging at the end brings
      // the index in line anyway.
      base::log::Dropped(repo_.Run(ctx, {"--literal-pathspecs", "rm", "-q", "--cached", "--ignore-unmatch", "--", rel}),
                         "unstage");
      result.FilesRestored.push_back(rel);
      continue;
    }
    // Literal pathspecs make a name such as "a[1].txt" mean that file and not a pattern. The
    // checkout writes the file and its index entry but leaves HEAD where it is.
    auto r = repo_.Run(ctx, {"--literal-pathspecs", "checkout", target, "--", rel});
    if (r && r->exit) {
      result.FilesRestored.push_back(rel);
    } else {
      // A path git cannot check out, such as one the checkpoint does not know, is reported as
      // skipped and the others go on.
      result.SkippedFiles.push_back(rel);
    }
  }
  if (auto st = repo_.StageAll(ctx); !st) return base::Fail(base::Error::Wrap("git add", st.error()));
  return base::Ok();
}

// Gives one entry for each requested path in the order asked, the unusable ones marked `skip`
// instead of dropped, so that RestoreSelected can report them.
std::vector<CheckpointService::RequestedPath> CheckpointService::ResolveRequested(
    const std::vector<std::string>& requested, const std::vector<CheckpointFileChange>& files) const {
  std::vector<RequestedPath> out;
  const fs::path root(workspace_dir_);
  for (const auto& path : requested) {
    std::string_view trimmed = base::TrimSpace(path);
    if (trimmed.empty()) {
      out.push_back({".", true});
      continue;
    }
    // A name with blanks at its edges is taken as it stands when the workspace or the
    // preview knows it; otherwise surrounding blanks are dropped.
    std::string exact = paths::Clean(path);
    bool known = std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.Path == exact; });
    std::error_code ec;
    // Looks at the name without following a link, so a dangling link counts as known too.
    if (!known) known = fs::symlink_status(root / exact, ec).type() != fs::file_type::not_found;
    std::string rel = known ? exact : paths::Clean(trimmed);
    // Absolute paths, paths that still start with ".." after cleaning, and the workspace folder
    // itself are skipped.
    bool outside = base::StartsWith(rel, "..") || base::StartsWith(rel, "/") || rel == ".";
    out.push_back({rel, outside});
  }
  return out;
}

// Works in an order that puts each check before what it guards: mode, writers' lock, preview,
// requested paths, safety snapshot, loss check, and only then changes to the workspace. `partial`,
// when given, receives on failure what had been done by then.
base::Result<CheckpointRestoreResult> CheckpointService::RestoreWithOptions(const CheckpointRestoreRequest& request,
                                                                            const base::Context& ctx,
                                                                            CheckpointRestoreResult* partial) {
  std::lock_guard lock(mu_);
  auto start = Clock::now();
  const std::string& h = request.CheckpointHash;
  CheckpointRestoreResult result;
  auto fail = [&](std::string_view message, base::Error err) -> base::Result<CheckpointRestoreResult> {
    Record(protocol::kCheckpointFailed, h, std::string(message), &err, start);
    if (partial) *partial = result;
    return base::Fail(std::move(err));
  };
  if (!IsInitialized()) return fail("restore", base::Error(std::string(kNotInitialized)));
  std::string mode = request.Mode.empty() ? std::string(protocol::kRestoreFull) : request.Mode;
  const bool changes_workspace = mode == protocol::kRestoreFull || mode == protocol::kRestoreSelectedFiles;
  // An unknown mode is refused before anything is locked or staged.
  if (!changes_workspace && mode != protocol::kRestorePatchOnly && mode != protocol::kRestoreExportSnapshot) {
    return fail("restore", base::Errorf("unsupported checkpoint restore mode: {}", mode));
  }
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return fail("restore", writers.error());

  std::string target;
  auto preview = PreviewLocked(ctx, h, &target);
  if (!preview) {
    Record(protocol::kCheckpointFailed, h, "restore preview", &preview.error(), start);
    if (partial) *partial = CheckpointRestoreResult{};
    return base::Fail(preview.error());
  }
  result.RestoredHash = h;
  result.Mode = mode;

  if (changes_workspace) {
    // Cleaned relative forms of the requested paths, for the loss check.
    std::vector<RequestedPath> requested;
    std::vector<std::string> only;
    if (mode == protocol::kRestoreSelectedFiles) {
      if (request.Paths.empty()) return fail("selected restore", base::Error("selected restore requires at least one path"));
      requested = ResolveRequested(request.Paths, preview->Files);
      for (const auto& r : requested) {
        if (!r.skip) only.push_back(r.rel);
      }
    }
    if (request.CreateSafetyCheckpoint) {
      // The preview has just staged the work tree.
      auto safety = SaveLocked(ctx, fmt::format("Safety checkpoint before restore to {}", ShortHash(h)), Clock::now(),
                               /*stage=*/false);
      if (!safety) return fail("safety checkpoint", base::Error::Wrap("safety checkpoint", safety.error()));
      // Set as soon as the snapshot exists, so a later failure still hands its hash out through
      // `partial`.
      result.SafetyCheckpointHash = *safety;
    }
    // A selected restore whose paths are all skipped changes no file and needs no check. In full
    // mode `only` stays empty.
    if (mode == protocol::kRestoreFull || !only.empty()) {
      // The preview already holds the difference between the target and the index.
      git::SnapshotRepo::Difference diff;
      for (const auto& f : preview->Files) {
        if (f.Status == "deleted") diff.target_only.push_back(f.Path);
        if (f.Status == "added") diff.index_only.push_back(f.Path);
        // A rename counts on both sides: for a.txt renamed to b.txt, only the checkpoint has a.txt
        // and only the index has b.txt.
        if (f.Status == "renamed") {
          diff.target_only.push_back(f.OldPath);
          diff.index_only.push_back(f.Path);
        }
      }
      auto lost = repo_.UnsavedLosses(ctx, target, only, &diff);
      if (!lost) return fail("restore", lost.error());
      // Any loss found stops the restore with the workspace still untouched; a safety snapshot
      // already taken remains.
      if (!lost->empty()) return fail("restore", git::UnsavedLossError(*lost));
    }
    if (mode == protocol::kRestoreSelectedFiles) {
      if (auto st = RestoreSelected(ctx, target, requested, preview->Files, result); !st) {
        return fail("selected restore", st.error());
      }
    } else {
      // Removes files and folders that are untracked at this point. Without -x git leaves ignored
      // files alone, so what the exclude file covers survives a restore.
      if (auto r = RunText(ctx, {"clean", "-fd"}); !r) return fail("restore", base::Error::Wrap("git clean", r.error()));
      // Files made since the checkpoint are tracked because the preview staged them, so the hard
      // reset deletes them; unstaged they would stay behind. It also moves HEAD to the target,
      // which is why Snapshots reads the log of moves.
      if (auto r = RunText(ctx, {"reset", "-q", "--hard", target, "--"}); !r) {
        return fail("restore", base::Error::Wrap("git reset", r.error()));
      }
      // Lists every file that differed, the deleted ones included; a rename appears under the name
      // it had before the restore.
      for (const auto& f : preview->Files) result.FilesRestored.push_back(f.Path);
    }
  } else if (mode == protocol::kRestorePatchOnly) {
    auto path = WritePatch(ctx, target);
    if (!path) return fail("patch", path.error());
    result.PatchPath = *path;
  } else {
    auto path = WriteArchive(ctx, target);
    if (!path) return fail("export", path.error());
    result.ExportPath = *path;
  }
  result.DurationMs = MillisSince(start);
  Record(protocol::kCheckpointRestored, h, mode, nullptr, start);
  return result;
}

// A full restore that always takes a safety snapshot first. The caller gets only success or the
// error; the snapshot's hash can be found through Snapshots.
base::Status CheckpointService::Restore(const std::string& hash, const base::Context& ctx) {
  CheckpointRestoreRequest req;
  req.CheckpointHash = hash;
  req.Mode = std::string(protocol::kRestoreFull);
  req.CreateSafetyCheckpoint = true;
  auto r = RestoreWithOptions(req, ctx);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Needs mu_ and the writers' lock held. The patch leads from the checkpoint to the present work
// tree, so going back means applying it in reverse.
base::Result<std::string> CheckpointService::WritePatch(const base::Context& ctx, const std::string& hash) {
  std::string h(base::TrimSpace(hash));
  if (h.empty()) return base::Fail("checkpoint hash is required");
  auto target = repo_.ResolveCommit(ctx, h);
  if (!target) return base::Fail(base::Error::Wrap("git diff patch", target.error()));
  // The diff below reads the index, so files made since the last staging would be missing from the
  // patch without this.
  if (auto st = repo_.StageAll(ctx); !st) return base::Fail(base::Error::Wrap("git add", st.error()));
  fs::path dir = fs::path(checkpoint_dir_) / "patches";
  if (auto st = platform::MakeDirs(dir, 0755); !st) return base::Fail(st.error());
  // The time in milliseconds keeps a later patch against the same checkpoint from replacing this
  // one.
  fs::path file = dir / fmt::format("restore-{}-{}.patch", ShortHash(h), base::UnixMilli());
  // Git writes the file itself: a patch of any size never passes through memory.
  auto r = RunOutput(ctx, DiffArgs({"--cached", "--binary", "--output=" + file.string(), *target, "--"}));
  if (!r) return base::Fail(base::Error::Wrap("git diff patch", r.error()));
  // Sets the mode outright, whatever the process's umask made of the new file.
  if (auto st = platform::Chmod(file, 0644); !st) return base::Fail(st.error());
  return file.string();
}

// Gives the patch without a restore: it takes the locks WritePatch needs and records no event.
base::Result<std::string> CheckpointService::CreatePatch(const std::string& hash, const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!IsInitialized()) return base::Fail(std::string(kNotInitialized));
  auto writers = repo_.LockWriters(ctx);
  if (!writers) return base::Fail(writers.error());
  return WritePatch(ctx, hash);
}

// Packs the commit itself, so unlike WritePatch it stages nothing and the present work tree plays
// no part.
base::Result<std::string> CheckpointService::WriteArchive(const base::Context& ctx, const std::string& hash) {
  std::string h(base::TrimSpace(hash));
  if (h.empty()) return base::Fail("checkpoint hash is required");
  auto target = repo_.ResolveCommit(ctx, h);
  if (!target) return base::Fail(base::Error::Wrap("git archive", target.error()));
  fs::path dir = fs::path(checkpoint_dir_) / "exports";
  if (auto st = platform::MakeDirs(dir, 0755); !st) return base::Fail(st.error());
  // The name carries no time, so exporting the same checkpoint again replaces the earlier archive.
  fs::path file = dir / fmt::format("snapshot-{}.tar", ShortHash(h));
  auto r = RunText(ctx, {"archive", "--format=tar", "-o", file.string(), *target});
  if (!r) return base::Fail(base::Error::Wrap("git archive", r.error()));
  return file.string();
}

}  // namespace quorvane::checkpoints
