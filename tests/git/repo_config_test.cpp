// A repository's own configuration read without git, and the product's git commands
// run with the programs it names switched off, against real git.
#include "git/repo_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/manager.hpp"
#include "git/runner.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Flattens entries to "key=value" in the order parsed, repeats included, so one comparison covers
// keys, values and order.
std::vector<std::string> Keys(const std::vector<git::ConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + "=" + e.value);
  return out;
}

// Section and key names become lower case, while a quoted subsection keeps its case: [diff "Bin"]
// gives diff.Bin.textconv. A key with no "=" has the value true. Spaces around a value are dropped
// unless quoted. A continued line joins as it stands: one space before the backslash and two
// opening the next line make the three in "first   second". A broken header drops the keys under
// it up to the next header, while an unclosed quote or an unknown escape drops just its own line.
TEST(GitConfig, ParsesAsGitReadsTheFile) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[core]\n\tfsmonitor = ./w.sh\n", {"core.fsmonitor=./w.sh"}},
      {"[Core]\n\tFSMonitor=x", {"core.fsmonitor=x"}},
      {"[diff \"Bin\"]\n\ttextconv = conv\n", {"diff.Bin.textconv=conv"}},
      {"[diff \"a\\\"b\\\\c\"]\n\tcommand = x\n", {"diff.a\"b\\c.command=x"}},
      {"[Filter.Crypt]\n\tclean = c\n", {"filter.crypt.clean=c"}},  // the old form: all lower case
      {"[core] pager = less\n", {"core.pager=less"}},
      {"[core]\n\tbare\n", {"core.bare=true"}},
      {"[core]\n\tpager = \" less -R \" # note\n", {"core.pager= less -R "}},
      {"[core]\n\tpager = a\\tb\\\\c \\\"d\\\"\n", {"core.pager=a\tb\\c \"d\""}},
      {"[core]\n\tpager = first \\\n  second\n", {"core.pager=first   second"}},
      {"[core]\r\n\tpager = less\r\n", {"core.pager=less"}},
      {"\xEF\xBB\xBF[core]\n\tpager = less ; comment\n", {"core.pager=less"}},
      {"# [core]\n; pager = x\n[core]\n\tpager = y\n", {"core.pager=y"}},
      // What git would refuse is skipped; the reader goes on.
      {"pager = orphan\n[core\n\tpager = x\n[core]\n\tpager = \"open\n\tsshCommand = s\n",
       {"core.sshcommand=s"}},
      {"[core]\n\tpager = bad \\q escape\n\tgitProxy = p\n", {"core.gitproxy=p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(git::ParseConfig(c.text)), c.want) << c.text;
}

TEST(GitConfig, ProgramKeysAreTheOnesGitRunsWhileShowing) {
  auto keys = git::ProgramKeys(git::ParseConfig(
      "[core]\n\tfsmonitor = false\n\tfsmonitor = hook.sh\n\tpager = true\n\tpager = less\n\tsshCommand = s\n"
      "\thooksPath = h\n\teditor = vim\n[pager]\n\tlog = off\n\tdiff = delta\n[diff]\n\texternal = x\n"
      "\tcolorMoved = zebra\n[diff \"b\"]\n\ttextconv = t\n\tcommand = c\n\tbinary = true\n[filter \"f\"]\n"
      "\trequired = true\n[gpg]\n\tprogram = g\n[gpg \"ssh\"]\n\tprogram = s\n[alias]\n\tst = status\n"));
  // Keys come in file order, each once: fsmonitor is set to false and then to a script, and gives
  // one entry. A pager turned off for log is left out, the one for diff is kept. The editor,
  // aliases and plain display settings are not reported, while a filter's "required" is, even with
  // no command beside it.
  EXPECT_EQ(keys, (std::vector<std::string>{"core.fsmonitor", "core.pager", "core.sshcommand", "core.hookspath",
                                            "pager.diff", "diff.external", "diff.b.textconv", "diff.b.command",
                                            "filter.f.required", "gpg.program", "gpg.ssh.program"}));
}

TEST(GitConfig, RepositoryProgramsFollowIncludesWorktreesAndHooks) {
  test::TempDir root("qv-gitcfg");
  // A main repository, a linked worktree of it, and a folder inside it.
  root.Write("main/.git/config", "[include]\n\tpath = ../shared.cfg\n[includeIf \"gitdir:/nowhere/\"]\n\tpath = ~/cond.cfg\n");
  // The include path "../shared.cfg" counts from the folder of the file that names it, main/.git,
  // and so leads here.
  root.Write("main/shared.cfg", "[user]\n\tname = x\n");
  // Counts from the worktree's own git folder: two levels up from main/.git/worktrees/wt is
  // main/.git, where the shared configuration and hooks lie.
  root.Write("main/.git/worktrees/wt/commondir", "../..\n");
  // Settings of this one worktree. The main configuration does not turn on
  // extensions.worktreeConfig, and the program named here is still expected in the list.
  root.Write("main/.git/worktrees/wt/config.worktree", "[diff]\n\texternal = d.sh\n");
  root.Write("wt/.git", "gitdir: " + (root / "main/.git/worktrees/wt").string() + "\n");
  fs::create_directories(root / "main/src/deep");
  // The conditional include starts with "~", so HOME has to point into the test's folder before
  // the first look.
  test::ScopedEnv home("HOME", (root / "home").string());
  root.Write("home/cond.cfg", "[core]\n\tpager = less\n");

  auto in_main = git::RepositoryPrograms(root / "main/src/deep");
  ASSERT_TRUE(in_main) << in_main.error().message();
  EXPECT_EQ(*in_main, std::vector<std::string>{"core.pager"});  // whatever the condition says
  auto in_wt = git::RepositoryPrograms(root / "wt");
  ASSERT_TRUE(in_wt) << in_wt.error().message();
  // The shared configuration's keys come first, then the worktree's own. The main folder above
  // does not report diff.external.
  EXPECT_EQ(*in_wt, (std::vector<std::string>{"core.pager", "diff.external"}));

  // Placed in the main repository's hooks but looked for from the worktree, so it is found through
  // commondir. The ".sample" file beside it is not reported, as git does not run a hook under that
  // name.
  root.Write("main/.git/hooks/post-index-change", "#!/bin/sh\n");
  root.Write("main/.git/hooks/pre-commit.sample", "#!/bin/sh\n");
  EXPECT_EQ(*git::RepositoryPrograms(root / "wt"),
            (std::vector<std::string>{"core.pager", "diff.external", "hooks/post-index-change"}));

  // An include that includes itself ends at the depth limit: the caller cannot tell.
  root.Write("loop/.git/config", "[include]\n\tpath = config\n");
  EXPECT_FALSE(git::RepositoryPrograms(root / "loop"));
  // No repository is a success with an empty list, unlike the loop above, which is an error. A
  // caller can so tell "no programs" from "could not find out".
  EXPECT_EQ(*git::RepositoryPrograms(root / "home"), std::vector<std::string>{});  // no repository
}

TEST(GitConfig, TrackedPathsAreTheIndexSeenFromTheFolder) {
  test::GitHome home("[user]\n\tname = T\n\temail = t@example.invalid\n");
  test::TempDir ws("qv-tracked");
  ws.Write("a.txt", "a\n");
  ws.Write("sub/b.txt", "b\n");
  ws.Write("sub/untracked.txt", "u\n");
  EXPECT_EQ(*git::TrackedPaths(ws.path()), std::vector<std::string>{});  // no repository
  test::Git(ws.path(), {"init", "-q"});
  // A new repository has no index file until something is added, and that counts as nothing
  // tracked, not as a failure.
  EXPECT_EQ(*git::TrackedPaths(ws.path()), std::vector<std::string>{});  // nothing added
  test::Git(ws.path(), {"add", "a.txt", "sub/b.txt"});
  EXPECT_EQ(*git::TrackedPaths(ws.path()), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  // From a folder inside, what lies above it leads up: git shows it there too.
  EXPECT_EQ(*git::TrackedPaths(ws / "sub"), (std::vector<std::string>{"../a.txt", "b.txt"}));
  ws.Write(".git/index", "damaged");
  // A damaged index must be an error: an empty list would read as if no file were tracked.
  EXPECT_FALSE(git::TrackedPaths(ws.path()));
}

// The one look the hidden-file indexes take per folder finds what the two looks find.
TEST(GitConfig, OneLookFromARealFolderFindsTheGitFolderAndTheWorkTree) {
  test::GitHome home("[user]\n\tname = T\n\temail = t@example.invalid\n");
  test::TempDir dir("qv-place");
  const fs::path main = dir / "main";
  fs::create_directories(main / "sub/deep");
  test::Git(main, {"init", "-q"});
  dir.Write("main/a.txt", "a\n");
  test::Git(main, {"add", "."});
  // The worktree below is made from HEAD, which needs a commit to exist.
  test::Git(main, {"commit", "-q", "-m", "a"});
  test::Git(main, {"worktree", "add", "-q", (dir / "wt").string()});
  fs::create_directories(dir / "elsewhere");
  // The link's own parent folder is in no repository, but its target is, so the two ways of
  // looking agree here only if both follow the link.
  fs::create_symlink(main / "sub", dir / "link");
  for (const fs::path& from : {main, main / "sub/deep", dir / "wt", main / ".git", main / ".git/refs",
                               dir / "elsewhere", dir / "link"}) {
    SCOPED_TRACE(from.string());
    // FindRepositoryFrom is given a path with its links resolved, while FindGitDir and
    // FindWorkTree get the path as written.
    auto real = platform::ResolveLinks(from);
    ASSERT_TRUE(real.has_value());
    auto place = git::FindRepositoryFrom(*real);
    auto git_dir = git::FindGitDir(from);
    // For the "elsewhere" folder both must find nothing, and the loop goes on before either empty
    // result is read.
    ASSERT_EQ(place.has_value(), git_dir.has_value());
    if (!place) continue;
    EXPECT_EQ(place->git_dir, *git_dir);
    EXPECT_EQ(place->top, git::FindWorkTree(from));
  }
  // Fixed answers beside the comparison, which would also pass if both looks were wrong in the
  // same way: a linked worktree is its own top, and a place inside ".git" has a git folder but no
  // work tree.
  const fs::path wt = *platform::ResolveLinks(dir / "wt");
  EXPECT_EQ(git::FindRepositoryFrom(wt)->top, wt);
  EXPECT_FALSE(git::FindRepositoryFrom(*platform::ResolveLinks(main / ".git"))->top.has_value());
}

// A repository whose configuration, attributes and hooks run a program that leaves a
// mark for each thing git could start on its own.
class HostileRepository : public ::testing::Test {
 protected:
  // The order matters: the first commit is made while the configuration is still harmless, so the
  // attributes name a filter that has no command yet and no mark is left. The programs are added
  // last, and marks found later come from the commands under test.
  void SetUp() override {
    test::Git(ws_.path(), {"init", "-q"});
    // Each script appends its own path to one file and prints nothing, so the marks tell which
    // program ran. As a filter or converter it would yield empty content in place of the file's.
    const std::string mark = "#!/bin/sh\necho \"$0\" >> '" + (marks_ / "ran").string() + "'\n";
    for (const char* p : {"watch.sh", "pager.sh", "conv.sh", "ext.sh", "clean.sh", "smudge.sh", "hook.sh"}) {
      test::WriteBytes(marks_ / p, mark, 0755);
    }
    ws_.Write("a.bin", "one\n");
    ws_.Write(".gitattributes", "*.bin diff=conv filter=crypt\n");
    test::Git(ws_.path(), {"add", "."});
    test::Git(ws_.path(), {"commit", "-q", "-m", "first"});
    // An uncommitted change, so that status and diff have something to show and a reason to call
    // the filter and the converter.
    ws_.Write("a.bin", "two\n");
    const std::string m = marks_.string();
    // Appended to what git init wrote, which keeps the repository's own settings in force.
    ws_.Write(".git/config", test::ReadAll(ws_ / ".git/config") + "[core]\n\tfsmonitor = " + m + "/watch.sh\n\tpager = " + m + "/pager.sh\n\thooksPath = " +
                                 m + "/hooks\n[diff]\n\texternal = " + m + "/ext.sh\n[diff \"conv\"]\n\ttextconv = " +
                                 m + "/conv.sh\n[filter \"crypt\"]\n\tclean = " + m + "/clean.sh\n\tsmudge = " + m +
                                 "/smudge.sh\n\trequired = true\n");
    // The hooks call hook.sh instead of leaving a mark themselves, so a hook that runs shows under
    // that script's name.
    test::WriteBytes(marks_ / "hooks/post-index-change", "#!/bin/sh\n" + m + "/hook.sh\n", 0755);
    test::WriteBytes(marks_ / "hooks/post-checkout", "#!/bin/sh\n" + m + "/hook.sh\n", 0755);
  }
  std::string Ran() { return test::ReadAll(marks_ / "ran"); }

  test::GitHome home_{"[user]\n\tname = T\n\temail = t@example.invalid\n"};
  test::TempDir ws_{"qv-hostile"};
  // The scripts and their marks lie outside the workspace, where they cannot appear as untracked
  // files. marks_ copies this folder's path and so has to be declared after it.
  test::TempDir marks_dir_{"qv-marks"};
  fs::path marks_ = marks_dir_.path();
};

TEST_F(HostileRepository, TheProductsGitCommandsRunNoneOfItsPrograms) {
  git::Manager m(ws_.path().string());
  auto status = m.Status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_NE(status->find("a.bin"), std::string::npos);
  auto diff = m.Diff();
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;  // the file's own bytes
  // Each command gives another program its chance: log and show print diffs and would use a pager,
  // add would clean a.bin, checkout would smudge it, and a new worktree would smudge files and
  // call post-checkout.
  for (std::vector<std::string> args : {std::vector<std::string>{"log", "-p"}, {"show", "HEAD"}, {"add", "."},
                                        {"checkout", "-q", "HEAD", "--", "a.bin"},
                                        {"worktree", "add", "-q", (marks_ / "wt").string()}}) {
    git::GitCommand cmd{.args = args, .dir = ws_.path().string()};
    auto r = git::RunGit(base::Context::Background(), cmd);
    ASSERT_TRUE(r) << r.error().message();
    // Success is checked for each command because one that stopped early would leave no mark
    // either, and the empty list below would then prove nothing.
    EXPECT_TRUE(r->exit) << args[0] << ": " << r->output;
  }
  EXPECT_EQ(Ran(), "");

  // The same repository does run them for a plain git: the fixture is hostile indeed.
  test::Git(ws_.path(), {"status"});
  EXPECT_NE(Ran().find("watch.sh"), std::string::npos) << Ran();
}

TEST(GitProgramsOff, AFilterDriverThatCannotBeSwitchedOffIsRefused) {
  test::TempDir ws("qv-filter-eq");
  // Git splits the argument of -c at its first "=", so "filter.a=b.clean=" would set filter.a and
  // leave this driver on. The command is refused instead of being run with the filter active.
  ws.Write(".git/config", "[filter \"a=b\"]\n\tclean = x\n");
  auto args = git::WithoutRepositoryPrograms(ws.path().string(), {"status"});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(), "git refused: the repository's filter driver \"a=b\" cannot be switched off");
  test::TempDir other("qv-filter-none");
  auto plain = git::WithoutRepositoryPrograms(other.path().string(), {"-c", "x.y=z", "diff", "--cached"});
  ASSERT_TRUE(plain);
  // The general switches come first and the caller's own -c follows, so for a key named twice git
  // would take the caller's value. The two diff options belong to the subcommand and so stand
  // right after "diff", before the caller's --cached.
  EXPECT_EQ(*plain, (std::vector<std::string>{"--no-pager", "-c", "core.fsmonitor=false", "-c",
                                              "core.hooksPath=/dev/null", "-c", "x.y=z", "diff", "--no-ext-diff",
                                              "--no-textconv", "--cached"}));
}

}  // namespace
