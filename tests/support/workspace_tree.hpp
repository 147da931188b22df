// Workspace trees for the snapshot tests: a manifest of every entry (type, bytes, link
// target, executable bit) read without following links, a HOME with a chosen git
// configuration, and a plain git runner for setting up fixtures.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/fixtures.hpp"

namespace quorvane::test {

struct TreeEntry {
  char type = '?';   // 'f' file, 'l' link, 'd' folder, 'o' other
  std::string data;  // file bytes or link target
  bool exec = false;
  bool operator==(const TreeEntry&) const = default;
};

// Relative path (generic form) -> entry. `skip` names entries left out together with
// everything below them.
using Manifest = std::map<std::string, TreeEntry>;
Manifest ReadManifest(const std::filesystem::path& root, const std::vector<std::string>& skip = {});
// Paths whose entries differ (missing on one side, or different), for failure messages.
std::string ManifestDiff(const Manifest& want, const Manifest& got);

// HOME pointed at a fresh folder holding `gitconfig` as ~/.gitconfig; the system git
// configuration and the author/committer variables are kept out for the object's life.
class GitHome {
 public:
  explicit GitHome(const std::string& gitconfig);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"qv-githome"};
  platform::env::ScopedEnv env_;
};

// Runs git with the arguments in `dir`; returns its combined output and fails the
// current test when git fails (unless `may_fail`).
std::string Git(const std::filesystem::path& dir, const std::vector<std::string>& args, bool may_fail = false,
                int* exit_code = nullptr);

// Writes bytes to a file (parents created) and sets its permission bits.
void WriteBytes(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0644);
// The whole file ("" when unreadable).
std::string ReadAll(const std::filesystem::path& p);
// Runs a program (argv) and returns its standard output; fails the test on a failure.
std::string RunTool(const std::vector<std::string>& argv);
// Pseudo-random bytes (with NULs) from a seed.
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace quorvane::test

namespace quorvane::test {

// A workspace with the cases snapshots must keep exactly: CRLF and LF text, a 3 MiB
// binary with NULs, names with edge blanks, a tab, a line break and "é", an executable
// script, links inside and to the `outside` folder, attributes that would convert line
// ends and run a filter, an ignored file and a nested repository with a commit.
void BuildRichWorkspace(const std::filesystem::path& ws, const std::filesystem::path& outside);
// Edits, deletes, renames, adds, retargets a link, drops an executable bit and changes
// the ignored file.
void MutateRichWorkspace(const std::filesystem::path& ws);
// Entries ignored by the rich workspace's .gitignore (left out of manifest comparisons).
const std::vector<std::string>& RichIgnored();

// The git configurations snapshots must work under: no identity (useConfigOnly), then
// signing with a failing signer, then line-end conversion with a failing filter, then
// failing hooks in `hooks_dir` (created here).
struct GitConfigCase {
  std::string name;
  std::string text;
};
std::vector<GitConfigCase> HostileGitConfigs(const std::filesystem::path& hooks_dir);

}  // namespace quorvane::test
