// Read-only commands judged in the workspace they run in: a line is safe only when
// every path it may read is one the file tools would read unasked (inside the
// workspace once links are resolved, not denied by the project's rules, not ignored),
// and a git line only when the repository names no program git would run.
#include "safeguard/command_reads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/path_glob.hpp"
#include "safeguard/project_permissions.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::safeguard {
namespace {

namespace fs = std::filesystem;

// The file tools' judgement of a read over real files: links resolved against the
// workspace's real path, the default deny globs and the ignore file.
class FileToolsWorkspace : public CommandWorkspace {
 public:
  explicit FileToolsWorkspace(const fs::path& root)
      : root_(platform::ResolveLinks(fs::absolute(root)).value_or(root).string()), ignore_(root_) {}
  std::string Root() const override { return root_; }
  std::optional<std::string> Inside(std::string_view path) const override {
    fs::path p{std::string(path)};
    auto real = platform::ResolveLinks(p.is_absolute() ? p : fs::path(root_) / p);
    if (!real) return std::nullopt;
    std::string r = paths::Clean(real->string());
    if (r == root_) return ".";
    if (!r.starts_with(root_ + "/")) return std::nullopt;
    return r.substr(root_.size() + 1);
  }
  bool Readable(std::string_view given, std::string_view relative) const override {
    for (std::string_view form : {given, relative}) {
      if (ignore_.IsIgnored(form).first) return false;
      for (const auto& deny : deny_) {
        if (deny.Matches(NormalizeRulePath(root_, form))) return false;
      }
    }
    return true;
  }

 private:
  std::string root_;
  mutable IgnoreMatcher ignore_;
  std::vector<PathGlob> deny_ = [] {
    std::vector<PathGlob> out;
    for (const auto& glob : DefaultPermissionConfig().Files.Deny) out.emplace_back(glob);
    return out;
  }();
};

struct Case {
  const char* command;
  bool safe;
};

void Check(const FileToolsWorkspace& ws, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(IsSafeCommandInWorkspace(c.command, ws), c.safe) << c.command;
}

// home/.ssh/id_rsa beside the workspace; in the workspace a README, a denied .env, an
// ignored secret.txt, a link "keys" to home/.ssh and a link inside to .env.
class CommandReads : public ::testing::Test {
 protected:
  void SetUp() override {
    top_.Write("home/.ssh/id_rsa", "KEY\n");
    top_.Write("ws/README.md", "hello\n");
    top_.Write("ws/.env", "TOKEN=1\n");
    top_.Write("ws/secret.txt", "SECRET\n");
    top_.Write("ws/.quorvaneignore", "secret.txt\n");
    top_.Write("ws/src/main.go", "package main\n");
    fs::create_directory_symlink(top_ / "home/.ssh", top_ / "ws/keys");
    fs::create_directories(top_ / "ws/docs");
    fs::create_symlink("../.env", top_ / "ws/docs/env-link");
  }

  test::TempDir top_{"qv-reads"};
  test::ScopedEnv home_{"HOME", (top_ / "home").string()};
};

TEST_F(CommandReads, PathsOutsideDeniedOrIgnoredMakeALineAsked) {
  FileToolsWorkspace ws(top_ / "ws");
  Check(ws, {
                {"cat README.md", true},
                {"cat ./README.md src/main.go", true},
                {"cat missing.txt ../missing.txt", true},  // nothing there to read
                {"grep /api/v1 src/main.go", true},        // a pattern, not a file
                {"head -c 100 /dev/zero", true},
                {"diff README.md /dev/null", true},
                {"echo ~/.ssh/id_rsa", true},  // names it, reads nothing
                {"date +%s", true},
                {"find . -name '*.go'", true},
                {"ls -la", true},
                // outside, also through a link
                {"cat ~/.ssh/id_rsa", false},
                {"cat ../home/.ssh/id_rsa", false},
                {"cat keys/id_rsa", false},
                {"ls keys", false},
                {"ls ~", false},
                {"cat /etc/hostname", false},
                {"cat ~root/.profile", false},
                // denied to the file tools, also by another spelling or a link
                {"cat .env", false},
                {"head -n 3 ./src/../.env", false},
                {"cat docs/env-link", false},
                // ignored
                {"sort secret.txt", false},
                {"diff secret.txt /dev/null", false},
                {"grep -f secret.txt README.md", false},
                {"grep -fsecret.txt README.md", false},
                {"grep --file=secret.txt README.md", false},
                // names read from a file cannot be judged
                {"wc --files0-from=README.md", false},
                {"date -f .env", false},  // each line read as a date, and shown
                {"file -f README.md", false},
                // under an abbreviation of the option, or glued to other short options
                {"sort --files0=README.md", false},
                {"sort --files0-f=README.md", false},
                {"wc --files0 README.md", false},
                {"file -bf README.md", false},
                {"file -fb README.md", false},
                {"file --files=README.md", false},
                {"sort README.md", true},
                {"file -b README.md", true},
            });
}

// A file glued to a word of short options: any letter may be the one that takes the
// rest of the word, whatever the program's options are.
TEST_F(CommandReads, AFileGluedToShortOptionsIsJudged) {
  FileToolsWorkspace ws(top_ / "ws");
  Check(ws, {
                {"date -uf.env", false},
                {"date -f.env", false},
                {"file -bm.env README.md", false},
                {"date -Rfkeys/id_rsa", false},  // outside through a link
                {"date -Rfdocs/env-link", false},
                {"date -uf=.env", false},  // "=.env" to -f, ".env" to -=
                {"head -qn3secret.txt", false},
                {"sort -ko/dev/null -Tsecret.txt README.md", false},
                // controls: the same words over files the tools read
                {"date -ufREADME.md", true},
                {"file -bmREADME.md README.md", true},
                {"head -qn3 README.md", true},
                {"wc -lc README.md", true},
                {"ls -la src", true},
            });
}

TEST_F(CommandReads, PatternsStandForEveryNameTheyMatch) {
  FileToolsWorkspace ws(top_ / "ws");
  Check(ws, {
                {"cat READ*", true},
                {"wc -l src/*.go", true},
                {"cat nothing-matches-*", true},
                {"cat secre*", false},
                {"cat s?cret.txt", false},
                {"cat [s]ecret.txt", false},
                {"cat [!R]ecret.txt", false},
                {"cat .e*", false},
                {"wc -l *", false},       // keys and secret.txt among them
                {"cat k*/id_rsa", false},  // through the link
                {"cat ~/.ss*/id_rsa", false},
                // what the reader cannot expand here
                {"cat {README.md,.env}", false},
                {"cat [[:upper:]]*", false},
            });
}

TEST_F(CommandReads, SearchesCountEveryFileBelowWhatTheyWalk) {
  FileToolsWorkspace ws(top_ / "ws");
  Check(ws, {
                {"grep -r WORD src", true},
                {"grep --recursive -n WORD src", true},
                {"grep -e WORD -r src", true},
                {"grep WORD README.md", true},
                {"rg WORD src", true},
                {"rg -n -e WORD src", true},
                {"grep -rn WORD", false},  // the working folder
                {"grep -r WORD .", false},
                {"grep -d recurse WORD", false},
                {"grep -r WORD src docs", false},  // docs/env-link
                {"grep -A 2 -r WORD", false},
                {"rg WORD", false},
                {"rg -e WORD", false},
                {"git grep --no-index -h WORD", false},
                {"diff -r src docs", false},
            });
}

TEST_F(CommandReads, HiddenFilesAreWalkedOnlyWhereTheSearchReadsThem) {
  top_.Write("ws/.quorvaneignore", "");
  top_.Write("ws/.cache/blob", "x");
  fs::remove(top_ / "ws/docs/env-link");
  fs::remove(top_ / "ws/keys");
  FileToolsWorkspace ws(top_ / "ws");
  // rg leaves hidden names (.env) out unless asked; grep reads them.
  Check(ws, {{"rg WORD", true}, {"rg --hidden WORD", false}, {"rg -uu WORD", false}, {"grep -r WORD", false}});
}

TEST_F(CommandReads, AWalkTooLargeToJudgeIsAsked) {
  const fs::path one = top_.Write("ws/big/f", "");
  for (size_t i = 0; i < kMaxJudgedPaths; ++i) fs::create_hard_link(one, top_ / "ws/big" / std::to_string(i));
  FileToolsWorkspace ws(top_ / "ws");
  Check(ws, {{"grep -r WORD big", false}, {"grep -r WORD src", true}, {"cat big/f", true}});
}

// A repository whose config names programs git runs while it shows status or
// differences: every git line is asked; other lines are judged as before.
TEST(CommandReadsGit, ARepositoryThatNamesProgramsMakesGitLinesAsked) {
  struct GitCase {
    const char* config;
    bool safe;
  } cases[] = {
      {"", true},
      {"[core]\n\tfsmonitor = .git/watch.sh\n", false},
      {"[core]\n\tfsmonitor = true\n", true},  // git's own monitor
      {"[core]\n\tpager = less\n", false},
      {"[pager]\n\tlog = false\n", true},
      {"[core]\n\tsshCommand = ./ssh.sh\n", false},
      {"[core]\n\thooksPath = tools/hooks\n", false},
      {"[diff]\n\texternal = ./d.sh\n", false},
      {"[diff \"bin\"]\n\ttextconv = ./conv.sh\n", false},
      {"[filter \"crypt\"]\n\tclean = ./clean.sh\n", false},
      {"[gpg]\n\tprogram = ./gpg.sh\n", false},
      {"[include]\n\tpath = extra.cfg\n", false},  // extra.cfg names one
      {"[color]\n\tui = auto\n[user]\n\tname = x\n", true},
  };
  for (const auto& c : cases) {
    test::TempDir ws("qv-reads-git");
    ws.Write(".git/config", c.config);
    ws.Write(".git/extra.cfg", "[core]\n\tsshCommand = ./ssh.sh\n");
    ws.Write("README.md", "hello\n");
    FileToolsWorkspace w(ws.path());
    EXPECT_EQ(IsSafeCommandInWorkspace("git status", w), c.safe) << c.config;
    EXPECT_EQ(IsSafeCommandInWorkspace("git --no-pager log --oneline", w), c.safe) << c.config;
    EXPECT_TRUE(IsSafeCommandInWorkspace("cat README.md", w)) << c.config;
  }
  // A hook that a status refresh runs.
  test::TempDir ws("qv-reads-hook");
  ws.Write(".git/config", "");
  ws.Write(".git/hooks/post-index-change", "#!/bin/sh\n");
  EXPECT_FALSE(IsSafeCommandInWorkspace("git status", FileToolsWorkspace(ws.path())));
}

TEST(CommandReadsGit, GitShowsOnlyWhatTheFileToolsMayRead) {
  test::GitHome home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  test::TempDir ws("qv-reads-repo");
  ws.Write("README.md", "hello\n");
  ws.Write("secret.txt", "SECRET\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "."});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  FileToolsWorkspace w(ws.path());
  Check(w, {
               {"git status", true},
               {"git status -v", true},
               {"git diff", true},
               {"git log -p", true},
               {"git show HEAD:README.md", true},
               {"git show HEAD:.env", false},  // denied, on disk or not
               {"git remote", true},
               {"git remote -v", false},  // addresses may carry a token
           });
  // Once the tracked secret.txt is ignored, what shows tracked content is asked, "status"
  // with its diffs ("-v", "-vv", any spelling) too.
  ws.Write(".quorvaneignore", "secret.txt\n");
  Check(w, {
               {"git status", true},
               {"git status --short -b", true},
               {"git status --no-verbose", true},
               {"git status -v", false},
               {"git status -vv", false},
               {"git status -sv", false},
               {"git status --verbose", false},
               {"git status --verb", false},
               {"git ls-files", true},
               {"git diff", false},
               {"git log -p", false},
               {"git grep WORD", false},
               {"git show HEAD:secret.txt", false},
               {"git blame secret.txt", false},
           });
}

// A repository whose history holds files the work tree no longer has: whatever shows
// other revisions is judged on every path the history holds, and an object nothing
// reaches makes a line that may name it by its id asked.
TEST(CommandReadsGit, HistoryIsJudgedOnEveryPathItHolds) {
  test::GitHome home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");
  struct Repo {
    const char* name;
    std::vector<std::pair<std::string, std::string>> first;  // files of the first commit
    bool clean;                                              // history holds nothing kept back
  } repos[] = {
      {"denied .env removed", {{"README.md", "hello\n"}, {".env", "TOKEN=1\n"}}, false},
      {"ignored file removed", {{"README.md", "hello\n"}, {"token.txt", "TOKEN=2\n"}}, false},
      {"denied file in a folder", {{"README.md", "hello\n"}, {"conf/.env", "TOKEN=3\n"}}, false},
      {"clean", {{"README.md", "hello\n"}, {"old.txt", "old\n"}}, true},
  };
  for (const auto& r : repos) {
    SCOPED_TRACE(r.name);
    test::TempDir ws("qv-reads-history");
    for (const auto& [path, text] : r.first) ws.Write(path, text);
    test::Git(ws.path(), {"init", "-q"});
    test::Git(ws.path(), {"add", "."});
    test::Git(ws.path(), {"commit", "-q", "-m", "first"});
    for (const auto& [path, text] : r.first) {
      if (path != "README.md") test::Git(ws.path(), {"rm", "-q", path});
    }
    ws.Write(".quorvaneignore", "token.txt\n");
    ws.Write(".gitignore", ".env\ntoken.txt\n");
    test::Git(ws.path(), {"add", ".gitignore"});
    test::Git(ws.path(), {"commit", "-q", "-m", "second"});
    FileToolsWorkspace w(ws.path());
    for (const char* line : {"git log -p", "git log --all --stat", "git show HEAD~1", "git diff HEAD~1",
                             "git diff --cached", "git grep TOKEN HEAD~1", "git blame HEAD~1 -- README.md",
                             "git status -v"}) {
      EXPECT_EQ(IsSafeCommandInWorkspace(line, w), r.clean) << line;
    }
    for (const char* line : {"git status", "git ls-files", "cat README.md"}) {
      EXPECT_TRUE(IsSafeCommandInWorkspace(line, w)) << line;
    }
  }

  // A blob added and dropped again: nothing reaches it, yet git shows it by its id.
  test::TempDir ws("qv-reads-dangling");
  ws.Write("README.md", "hello\n");
  test::Git(ws.path(), {"init", "-q"});
  test::Git(ws.path(), {"add", "."});
  test::Git(ws.path(), {"commit", "-q", "-m", "first"});
  FileToolsWorkspace w(ws.path());
  Check(w, {{"git show HEAD", true}, {"git log -p", true}});
  ws.Write(".env", "TOKEN=4\n");
  test::Git(ws.path(), {"add", "-f", ".env"});
  test::Git(ws.path(), {"rm", "-q", "--cached", ".env"});
  Check(w, {{"git show HEAD", true}, {"git log -p", true}, {"git show 1a2b3c4", false}, {"git log -p HEAD..cafe", false}});
}

}  // namespace
}  // namespace quorvane::safeguard
