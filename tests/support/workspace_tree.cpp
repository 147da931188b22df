/*
 * Builds file trees and git settings that are awkward for tools which save and restore a
 * workspace, and compares trees by content. ReadManifest turns a directory into a Manifest and
 * ManifestDiff lists how two of them differ. BuildRichWorkspace lays down a tree and
 * MutateRichWorkspace then changes that same tree, so they must run in that order. GitHome and
 * HostileGitConfigs control which git configuration applies, while the Git helper shields its own
 * commands from it.
 */
#include "support/workspace_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/process.hpp"

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

void Walk(const fs::path& root, const fs::path& dir, const std::vector<std::string>& skip, Manifest& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path p = it->path();
    std::string rel = fs::relative(p, root).generic_string();
    bool skipped = false;
    // The match is on the whole relative path: "src" skips that directory with all below it, since
    // Walk never enters it, but not "src2".
    for (const auto& s : skip) skipped = skipped || rel == s;
    if (skipped) continue;
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory is recorded as a link and not walked.
    // An entry that cannot be examined is left out.
    if (::lstat(p.c_str(), &st) != 0) continue;
    TreeEntry e;
    if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.data = fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      Walk(root, p, skip, out);
    } else if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      e.data = ss.str();
      // Only the owner's execute bit is kept; 0755 and 0744 count as equal.
      e.exec = (st.st_mode & S_IXUSR) != 0;
    } else {
      // Pipes, sockets and devices are noted by type alone, since reading one could block.
      e.type = 'o';
    }
    out[rel] = std::move(e);
  }
}

}  // namespace

Manifest ReadManifest(const fs::path& root, const std::vector<std::string>& skip) {
  Manifest m;
  Walk(root, root, skip, m);
  return m;
}

// An empty result means the manifests are equal.
std::string ManifestDiff(const Manifest& want, const Manifest& got) {
  std::string out;
  auto show = [](const TreeEntry& e) {
    // Contents are cut to 40 bytes for display, but the size shown is the full one: an executable
    // file holding "abc" reads fx 3B "abc".
    std::string d = e.data.size() > 40 ? e.data.substr(0, 40) + "..." : e.data;
    return std::string(1, e.type) + (e.exec ? "x " : " ") + std::to_string(e.data.size()) + "B \"" + d + "\"";
  };
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      out += "missing: " + k + "\n";
    } else if (!(it->second == v)) {
      out += "differs: " + k + " want " + show(v) + " got " + show(it->second) + "\n";
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) out += "extra: " + k + "\n";
  }
  return out;
}

// Makes the given text the user's git configuration by pointing HOME at a directory that holds it.
// The other variables would bring in settings from elsewhere: GIT_CONFIG_GLOBAL replaces
// ~/.gitconfig, the author and committer names supply an identity the text may lack on purpose,
// and GIT_DIR leads git to another repository.
GitHome::GitHome(const std::string& gitconfig) {
  env_.Set("HOME", dir_.path().string());
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  env_.Set("GIT_CONFIG_NOSYSTEM", "1");
  env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
                        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) {
    env_.Set(v, std::nullopt);
  }
  dir_.Write(".gitconfig", gitconfig);
}

std::string Git(const fs::path& dir, const std::vector<std::string>& args, bool may_fail, int* exit_code) {
  platform::ProcessOptions o;
  // Settings given with -c override the configuration files, so these commits work without an
  // identity, with signing demanded or with failing hooks configured. They must stand before the
  // subcommand, which is why `args` is appended.
  o.args = {"git", "-c", "user.name=Fixture", "-c", "user.email=fixture@example.invalid", "-c",
            "commit.gpgSign=false", "-c", "core.hooksPath=/dev/null"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir.string();
  // Error output is mixed into the returned text, so a caller that parses it may meet warnings
  // there.
  o.combine_output = true;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r) {
    ADD_FAILURE() << "git could not start: " << r.error().message();
    return {};
  }
  if (exit_code) *exit_code = r->exit_code;
  // `may_fail` excuses a non-zero exit only; a git that cannot start fails the test in either
  // case.
  if (!may_fail && !r->Success()) ADD_FAILURE() << "git " << (args.empty() ? "" : args[0]) << " failed: " << r->stdout_text;
  return r->stdout_text;
}

void WriteBytes(const fs::path& p, const std::string& bytes, unsigned mode) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string RunTool(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.args = argv;
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) {
    ADD_FAILURE() << argv[0] << " failed: " << (r ? r->stderr_text : r.error().message());
    return {};
  }
  return r->stdout_text;
}

// The same seed gives the same bytes, because the standard fixes the output of mt19937. About one
// byte in seven is forced to zero, so the data looks binary.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(gen() % 7 == 0 ? 0 : gen() & 0xff);
  return s;
}

}  // namespace quorvane::test

namespace quorvane::test {

namespace fs = std::filesystem;

void BuildRichWorkspace(const fs::path& ws, const fs::path& outside) {
  WriteBytes(outside / "o.txt", "outside\n");
  WriteBytes(ws / "a.txt", "alpha\r\nbeta\r\n");
  WriteBytes(ws / "lf.txt", "one\ntwo\n");
  // Three MiB, 3145728 bytes; MutateRichWorkspace makes the same bytes again from the same size
  // and seed.
  WriteBytes(ws / "blob.bin", RandomBytes(3 << 20, 7));
  WriteBytes(ws / "with blank.txt", "blank\n");
  WriteBytes(ws / " edge blank ", "edges\n");
  WriteBytes(ws / "tab\tname", "tab\n");
  WriteBytes(ws / "line\nbreak", "break\n");
  WriteBytes(ws / "\xc3\xa9.txt", "accent\n");
  WriteBytes(ws / "run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteBytes(ws / "tools/gen.sh", "#!/bin/sh\necho gen\n", 0755);
  WriteBytes(ws / "src/deep/code.c", "int main(void) { return 0; }\n");
  WriteBytes(ws / "f.dat", "$Id$\nlittle\n");
  // These attributes let git change bytes on the way in and out: line endings become CRLF on
  // checkout, and "$Id$" in f.dat is expanded.
  WriteBytes(ws / ".gitattributes", "* text eol=crlf\n*.dat filter=boom ident\n");
  WriteBytes(ws / ".gitignore", "*.tmp\n");
  WriteBytes(ws / "keep.tmp", "ignored v1\n");
  fs::create_symlink("a.txt", ws / "link-in");
  fs::create_symlink(outside, ws / "link-out");
  WriteBytes(ws / "nested/n.txt", "nested\n");
  // The directory becomes a repository of its own with one commit, inside the workspace.
  Git(ws / "nested", {"init", "-q"});
  Git(ws / "nested", {"add", "."});
  Git(ws / "nested", {"commit", "-q", "-m", "nested"});
}

void MutateRichWorkspace(const fs::path& ws) {
  WriteBytes(ws / "a.txt", "alpha\r\nBETA\r\ngamma\r\n");
  fs::remove(ws / "lf.txt");
  fs::remove_all(ws / "tools");
  // rename throws if the source is missing, so this needs the tree from BuildRichWorkspace.
  fs::rename(ws / "\xc3\xa9.txt", ws / "renamed \xc3\xa9.txt");
  WriteBytes(ws / "tab\tname", "tab edited\n");
  WriteBytes(ws / " edge blank ", "edges edited\n");
  fs::remove(ws / "line\nbreak");
  WriteBytes(ws / "new file.txt", "new\n");
  WriteBytes(ws / "newdir/inner/x.txt", "x\n");
  fs::remove(ws / "link-in");
  // lf.txt was removed above, so the link now dangles.
  fs::create_symlink("lf.txt", ws / "link-in");
  WriteBytes(ws / "run.sh", "#!/bin/sh\necho changed\n", 0644);
  std::string blob = RandomBytes(3 << 20, 7);
  // One flipped byte and 100 zeros at the end: the size grows to 3145828 while nearly all the
  // content stays.
  blob[12345] ^= 0x5a;
  blob += std::string(100, '\0');
  WriteBytes(ws / "blob.bin", blob);
  fs::remove_all(ws / "src");
  // The link has to go first, as writing through it would open the directory it points to.
  fs::remove(ws / "link-out");
  WriteBytes(ws / "link-out", "now a file\n");
  WriteBytes(ws / "keep.tmp", "ignored v2\n");
  WriteBytes(ws / "fresh.tmp", "fresh ignored\n");
}

// Both names match the *.tmp rule in .gitignore; fresh.tmp exists only after MutateRichWorkspace.
const std::vector<std::string>& RichIgnored() {
  static const std::vector<std::string> v = {"keep.tmp", "fresh.tmp"};
  return v;
}

// The text accumulates, so each case keeps the settings of those before it. The failing hooks are
// written up front but are configured only in the last case.
std::vector<GitConfigCase> HostileGitConfigs(const fs::path& hooks_dir) {
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "reference-transaction", "post-checkout",
                           "pre-auto-gc", "post-index-change"}) {
    WriteBytes(hooks_dir / hook, "#!/bin/sh\nexit 1\n", 0755);
  }
  // useConfigOnly stops git from guessing an identity, so a commit without a configured one fails.
  std::string text = "[user]\n\tuseConfigOnly = true\n";
  std::vector<GitConfigCase> out;
  out.push_back({"no identity", text});
  // The program "false" exits with an error, so any attempt to sign fails.
  text += "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = false\n";
  out.push_back({"signing", text});
  // The filter does not restore what it took in: "little" in f.dat is stored as "Little" and
  // checked out as "Xittle".
  text += "[core]\n\tautocrlf = true\n[filter \"boom\"]\n\tclean = sed s/l/L/\n\tsmudge = sed s/L/X/\n"
          "\trequired = true\n";
  out.push_back({"autocrlf and filter", text});
  text += "[core]\n\thooksPath = " + hooks_dir.string() + "\n";
  out.push_back({"failing hooks", text});
  return out;
}

}  // namespace quorvane::test
