// What the read rules refuse wherever a path lies (the program's own folder, the user's
// credential files) and how names are matched: as bytes, so that a name that is not
// UTF-8 is judged like any other by the ignore file and the project's globs.
#include "safeguard/read_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/kept_paths.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/path_glob.hpp"
#include "safeguard/permission_store.hpp"
#include "support/fixtures.hpp"

namespace quorvane::safeguard {
namespace {

namespace fs = std::filesystem;

std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Ignore lines and project globs against names that are not UTF-8: a stray byte is one
// character, which "*" and "?" take and only the same byte matches.
TEST(RuleMatchingTest, NamesAreMatchedAsBytes) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  const Case cases[] = {
      {"secret*.txt", "secret\xff.txt", true},
      {"secret*.txt", "dir/secret\xff\xfe.txt", true},
      {"*.txt", "\xff.txt", true},
      {"?.txt", "\xff.txt", true},
      {"?.txt", "\xff\xfe.txt", false},
      {"??.txt", "\xc3\xa9.txt", false},  // "é" is one character, not two bytes
      {"?.txt", "\xc3\xa9.txt", true},
      {"?.txt", "\xc3.txt", true},  // a lead byte with nothing after it
      {"token\xff.py", "token\xff.py", true},
      {"token\xff.py", "token\xfe.py", false},
      {"token\xff.py", "token\xef\xbf\xbd.py", false},  // not its replacement character
      {"data\xff/**", "data\xff/a/b.csv", true},
      {"**/.env*", "config/.env\xff", true},
      {"plain.txt", "plain\xff.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.pattern) + " vs " + base::Quote(c.path));
    EXPECT_EQ(MatchPathGlob(c.pattern, c.path), c.match) << "project glob";
    test::TempDir root;
    root.Write(".quorvaneignore", c.pattern + "\n");
    IgnoreMatcher m(root.path());
    EXPECT_EQ(m.IsIgnored(c.path).first, c.match) << "ignore file";
  }
  // The project's default ".env*" by its last element, and the ignore file's folder
  // pattern below a folder whose name is not UTF-8.
  EXPECT_TRUE(MatchPathGlob(".env*", "app/.env\xff"));
  EXPECT_TRUE(MatchPathGlob("*.secret", "a\xff/b\xfe.secret"));
  test::TempDir root;
  root.Write(".quorvaneignore", "cache/\n");
  IgnoreMatcher m(root.path());
  EXPECT_TRUE(m.IsIgnored("a\xff/cache/x").first);
  EXPECT_EQ(ErrorOf(m.CheckCommand("cat secret\xff.txt")), "");
  root.Write(".quorvaneignore", "secret*\n");
  fs::last_write_time(root / ".quorvaneignore", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_NE(ErrorOf(m.CheckCommand("cat secret\xff.txt")), "");
}

// The well-known credential stores, at any depth, and names that only look like them.
TEST(KeptPathsTest, CredentialPlaces) {
  KeptPlaces places;
  places.home = {"/h"};
  places.product = {"/h/.quorvane"};
  struct Case {
    const char* path;
    const char* place;  // "" when none
  } cases[] = {
      {"/h/.ssh/id_ed25519", ".ssh"},
      {"/h/.ssh", ".ssh"},
      {"/w/deploy/.ssh/config", ".ssh"},
      {"/h/.aws/credentials", ".aws"},
      {"/h/.git-credentials", ".git-credentials"},
      {"/w/.netrc", ".netrc"},
      {"/h/.npmrc", "~/.npmrc"},
      {"/h/.config/gh/hosts.yml", ".config/gh"},
      {"/h/.docker/config.json", ".docker/config.json"},
      {"/h/.kube/config", ".kube"},
      {"/h/.bash_history", ".bash_history"},
      {"/h/.zsh_history", ".zsh_history"},
      {"/h/.local/share/fish/fish_history", "fish_history"},
      {"/h/.python_history", ".python_history"},
      {"/h/.gnupg/private-keys-v1.d/k.key", ".gnupg"},
      {"/h/.pgpass", ".pgpass"},
      // names that are no store
      {"/w/.npmrc", ""},  // a project's npm settings
      {"/w/src/ssh.go", ""},
      {"/w/.sshrc.d/x", ""},
      {"/h/.config/ghost/x", ""},
      {"/w/gh/hosts.yml", ""},
      {"/h/.docker/daemon.json", ""},
      {"/w/history.md", ""},
      {"/w/docs/history", ""},
      {"/w/aws/credentials.md", ""},
  };
  for (const auto& c : cases) {
    auto got = CredentialPlace(c.path, places);
    EXPECT_EQ(got.value_or(""), c.place) << c.path;
  }
  EXPECT_TRUE(InProductFolder("/h/.quorvane", places));
  EXPECT_TRUE(InProductFolder("/h/.quorvane/settings.json", places));
  EXPECT_FALSE(InProductFolder("/h/.quorvane-old/settings.json", places));
  EXPECT_FALSE(InProductFolder("/w/.quorvane/rules/a.md", places));
}

// The rules of a workspace under a private HOME whose permission store the test fills.
class ReadRulesTest : public ::testing::Test {
 protected:
  // The rules of `workspace` with the user's stored rules `rules`.
  std::shared_ptr<ReadRules> Rules(const fs::path& workspace, const std::vector<PermissionRule>& rules = {}) {
    auto store = NewPermissionStoreAt(home_.ProductDir());
    EXPECT_TRUE(store.has_value());
    if (!store) return nullptr;
    for (const auto& r : rules) EXPECT_TRUE((*store)->AddRule(r).has_value());
    auto manager = std::make_shared<Manager>(workspace, nullptr, std::move(*store));
    return std::make_shared<ReadRules>(workspace, std::move(manager));
  }

  test::TempHome home_;
};

// Started in HOME: the credential files and the program's folder are refused, the
// other files of HOME are not.
TEST_F(ReadRulesTest, InTheHomeFolderCredentialsAndTheProgramsFolderAreRefused) {
  const fs::path home = home_.path();
  auto rules = Rules(home);
  ASSERT_TRUE(rules);
  for (const char* path : {".ssh/id_ed25519", ".ssh", ".aws/credentials", ".git-credentials", ".netrc", ".npmrc",
                           ".config/gh/hosts.yml", ".docker/config.json", ".kube/config", ".bash_history",
                           "projects/app/.ssh/deploy_key"}) {
    const std::string err = ErrorOf(rules->Check({path}));
    EXPECT_TRUE(base::Contains(err, "is a credential file")) << path << ": " << err;
  }
  for (const char* path : {".quorvane/settings.json", ".quorvane", ".quorvane/permissions.json", "./.quorvane/x/../settings.json"}) {
    const std::string err = ErrorOf(rules->Check({path}));
    EXPECT_TRUE(base::Contains(err, "quorvane's own folder")) << path << ": " << err;
  }
  // A link in HOME to a key is judged where it leads (the file tools pass both forms).
  EXPECT_NE(ErrorOf(rules->Check({"notes-link", ".ssh/id_ed25519"})), "");
  // Controls: the user's other files, a project's own npm settings, the workspace's
  // artifact folder (under the workspace's ".quorvane").
  for (const char* path : {"notes.txt", "projects/app/.npmrc", ".config/git/config", "history.md",
                           ".quorvane/artifacts/s1/implementation_plan.md"}) {
    EXPECT_EQ(ErrorOf(rules->Check({path})), "") << path;
  }
}

// Outside the workspace, where every other read is put to the user, the same places are
// refused; inside it a repository's own credential store is too.
TEST_F(ReadRulesTest, CredentialsAndTheProgramsFolderAreRefusedWhereverTheyLie) {
  test::TempDir ws("qv-rules-ws");
  auto rules = Rules(ws.path());
  ASSERT_TRUE(rules);
  const std::string home = home_.path().string();
  EXPECT_NE(ErrorOf(rules->Check({home + "/.ssh/id_rsa"})), "");
  EXPECT_NE(ErrorOf(rules->Check({"../" + home_.path().filename().string() + "/.aws/credentials"})), "");
  EXPECT_NE(ErrorOf(rules->Check({home + "/.quorvane/settings.json"})), "");
  EXPECT_NE(ErrorOf(rules->Check({".ssh/id_rsa"})), "");
  EXPECT_NE(ErrorOf(rules->Check({"deploy/.kube/config"})), "");
  EXPECT_EQ(ErrorOf(rules->Check({"/etc/hostname"})), "");  // asked by the gate, not refused here
  EXPECT_EQ(ErrorOf(rules->Check({"src/main.go"})), "");
  EXPECT_EQ(ErrorOf(rules->Check({".npmrc"})), "");
  // Only what is refused wherever it lies.
  EXPECT_EQ(ErrorOf(rules->CheckKept({".env"})), "");
  EXPECT_NE(ErrorOf(rules->Check({".env"})), "");
}

// A credential file the user's own rule names exactly may be read; a broad rule, a
// pattern, a rule of another project or a deny rule do not let it, and no rule lets the
// program's folder be read.
TEST_F(ReadRulesTest, TheUsersRuleNamingACredentialFileAllowsIt) {
  const fs::path home = home_.path();
  auto rule = [&](std::string path, std::string project = "", std::string action = "allow",
                  std::string tool = "read_file") {
    return PermissionRule{.Tool = tool, .Path = path, .Action = action,
                          .Scope = project.empty() ? "global" : "project", .Project = project};
  };
  struct Case {
    const char* name;
    std::vector<PermissionRule> rules;
    bool readable;
  } cases[] = {
      {"no rule", {}, false},
      {"exact, relative", {rule(".aws/credentials")}, true},
      {"exact, absolute", {rule((home / ".aws/credentials").string())}, true},
      {"exact, this project", {rule(".aws/credentials", home.string())}, true},
      {"exact, every tool", {rule(".aws/credentials", "", "allow", "*")}, true},
      {"exact, another project", {rule(".aws/credentials", "/elsewhere")}, false},
      {"every path", {rule("*")}, false},
      {"pattern", {rule(".aws/*")}, false},
      {"another file", {rule(".aws/config")}, false},
      {"allowed and denied", {rule(".aws/credentials"), rule("credentials", "", "deny")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(home_.ProductDir() / "permissions.json", ec);
    auto rules = Rules(home, c.rules);
    ASSERT_TRUE(rules);
    EXPECT_EQ(ErrorOf(rules->Check({".aws/credentials"})).empty(), c.readable) << ErrorOf(rules->Check({".aws/credentials"}));
    EXPECT_NE(ErrorOf(rules->Check({".ssh/id_rsa"})), "");
  }
  std::error_code ec;
  fs::remove(home_.ProductDir() / "permissions.json", ec);
  auto rules = Rules(home, {rule(".quorvane/settings.json"), rule((home / ".quorvane/settings.json").string())});
  ASSERT_TRUE(rules);
  EXPECT_NE(ErrorOf(rules->Check({".quorvane/settings.json"})), "");
}

// A batch worker's worktree lies in the program's folder: its own files are the
// workspace's, the rest of the folder is not.
TEST_F(ReadRulesTest, AWorkspaceInsideTheProgramsFolderReadsItsOwnFiles) {
  const fs::path worktree = home_.ProductDir() / "batch" / "abc" / "worktrees" / "r1" / "w1";
  fs::create_directories(worktree);
  auto rules = Rules(worktree);
  ASSERT_TRUE(rules);
  EXPECT_EQ(ErrorOf(rules->Check({"src/main.go"})), "");
  EXPECT_EQ(ErrorOf(rules->Check({(worktree / "README.md").string()})), "");
  EXPECT_NE(ErrorOf(rules->Check({"../../../../../settings.json"})), "");
  EXPECT_NE(ErrorOf(rules->Check({(home_.ProductDir() / "settings.json").string()})), "");
}

TEST(HomeWorkspaceWarningTest, SaidForTheHomeFolderAndFoldersThatHoldIt) {
  test::TempHome home;
  fs::create_directories(home.path() / "src/app");
  EXPECT_TRUE(HomeWorkspaceWarning(home.path()).has_value());
  EXPECT_TRUE(base::Contains(HomeWorkspaceWarning(home.path()).value_or(""), "is your home folder"));
  EXPECT_TRUE(base::Contains(HomeWorkspaceWarning(home.path().parent_path()).value_or(""), "holds your home folder"));
  EXPECT_TRUE(HomeWorkspaceWarning("/").has_value());
  EXPECT_FALSE(HomeWorkspaceWarning(home.path() / "src/app").has_value());
  EXPECT_FALSE(HomeWorkspaceWarning(home.path() / "src").has_value());
}

}  // namespace
}  // namespace quorvane::safeguard
