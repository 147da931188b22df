// The view bubblewrap builds from a confinement, as a confined program lists it: a folder
// that holds hidden entries is rebuilt without them (their names not even listed), a
// folder hidden whole is absent, the home folder stays empty wherever the workspace lies,
// and a workspace with more hidden entries than mounts can pay for hides whole folders
// instead of failing. Each case runs `find` in the sandbox over a small tree (skipped,
// with a message, where bubblewrap cannot start).
#include "platform/confinement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// A confinement over `root` with the system's programs, for `find` to run.
Confinement Over(const fs::path& root) {
  Confinement c;
  c.root = root.string();
  c.system = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc"};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// The bubblewrap of this machine, building a sandbox per command (no relay).
std::shared_ptr<const Confiner> PerCommand() {
  env::ScopedEnv helper(kSandboxHelperEnv, "");
  return NewBubblewrap("");
}

// What `find <top>` lists inside, as paths relative to `top` ("." first left out); a
// folder ends in "/", a link in "@".
std::set<std::string> Listed(const Confiner& confiner, const Confinement& c, const fs::path& top) {
  auto args = confiner.Wrap(c, {"find", top.string(), "-mindepth", "1", "-printf", "%P%y\\n"});
  EXPECT_TRUE(args.has_value()) << (args ? "" : args.error().message());
  if (!args) return {};
  ProcessOptions o;
  o.args = std::move(*args);
  o.timeout = std::chrono::seconds(120);
  auto r = RunProcess(base::Context::Background(), std::move(o));
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  std::set<std::string> out;
  for (const auto& line : base::Split(r->stdout_text, "\n")) {
    if (line.empty()) continue;
    const char kind = line.back();
    out.insert(line.substr(0, line.size() - 1) + (kind == 'd' ? "/" : kind == 'l' ? "@" : ""));
  }
  return out;
}

class ConfinementView : public ::testing::Test {
 protected:
  void SetUp() override {
    confiner_ = PerCommand();
    if (auto st = confiner_->Ready(); !st) GTEST_SKIP() << "no sandbox on this machine: " << st.error().message();
  }
  std::shared_ptr<const Confiner> confiner_;
};

// The workspace less its hidden entries, as listed inside: every case's whole listing.
TEST_F(ConfinementView, AWorkspaceShowsEverythingButItsHiddenEntriesNotEvenTheirNames) {
  test::TempDir ws("qv-view");
  ws.Write("a.txt", "a");
  ws.Write(".env", "s");
  ws.Write("src/main.go", "m");
  ws.Write("src/.env.local", "s");
  ws.Write("src/deep/x.go", "x");
  ws.Write("private/notes.txt", "p");
  ws.Write("docs/readme.md", "r");
  fs::create_symlink("a.txt", ws.path() / "link");
  const fs::path root = ws.path();
  auto hide = [&](std::initializer_list<std::pair<const char*, bool>> entries) {
    std::vector<HiddenPath> out;
    for (const auto& [rel, dir] : entries) out.push_back({(root / rel).string(), dir});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<HiddenPath> hidden;
    std::set<std::string> listed;
  };
  const std::set<std::string> all = {"a.txt",       ".env",    "src/",         "src/main.go",      "src/.env.local",
                                     "src/deep/",   "src/deep/x.go", "private/", "private/notes.txt", "docs/",
                                     "docs/readme.md", "link@"};
  auto without = [&](std::initializer_list<const char*> gone) {
    std::set<std::string> s = all;
    for (const char* g : gone) s.erase(g);
    return s;
  };
  const Case cases[] = {
      {"nothing hidden", {}, all},
      {"a file at the top", hide({{".env", false}}), without({".env"})},
      {"a folder at the top", hide({{"private", true}}), without({"private/", "private/notes.txt"})},
      {"a file deeper, beside a folder kept", hide({{"src/.env.local", false}}), without({"src/.env.local"})},
      {"at two depths at once", hide({{".env", false}, {"src/.env.local", false}, {"private", true}}),
       without({".env", "src/.env.local", "private/", "private/notes.txt"})},
      {"an entry below a hidden folder", hide({{"private", true}, {"private/notes.txt", false}}),
       without({"private/", "private/notes.txt"})},
  };
  for (const auto& c : cases) {
    Confinement conf = Over(root);
    conf.hidden = c.hidden;
    EXPECT_EQ(Listed(*confiner_, conf, root), c.listed) << c.what;
  }
}

// The home folder is empty inside, whether the workspace lies in it, is it or holds it;
// a folder shown again never brings back the workspace or the home folder.
TEST_F(ConfinementView, TheHomeFolderStaysEmptyWhereverTheWorkspaceLies) {
  test::TempDir top("qv-view-home");
  top.Write("home/.ssh/id_rsa", "k");
  top.Write("home/notes.txt", "n");
  top.Write("home/proj/a.txt", "a");
  top.Write("other/b.txt", "b");
  const fs::path home = top.path() / "home";
  struct Case {
    const char* what;
    fs::path root;
    std::vector<std::string> readable;
    std::set<std::string> listed;  // below `top`
  };
  const Case cases[] = {
      {"a workspace in the home folder", home / "proj", {}, {"home/", "home/proj/", "home/proj/a.txt"}},
      {"the home folder as the workspace", home, {}, {"home/"}},
      {"a workspace that holds the home folder", top.path(), {}, {"home/", "other/", "other/b.txt"}},
      {"a folder shown again that holds the workspace", home / "proj", {top.path().string()},
       {"home/", "home/proj/", "home/proj/a.txt"}},
  };
  for (const auto& c : cases) {
    Confinement conf = Over(c.root);
    conf.emptied = {home.string()};
    conf.home = home.string();
    conf.readable = c.readable;
    EXPECT_EQ(Listed(*confiner_, conf, top.path()), c.listed) << c.what;
  }
}

// Thousands of hidden entries spread over as many folders cost more mounts than a
// sandbox can make: whole folders are hidden instead, never a hidden name listed, and
// the sandbox still starts.
TEST_F(ConfinementView, TooManyHiddenEntriesHideWholeFoldersInstead) {
  test::TempDir ws("qv-view-many");
  std::vector<HiddenPath> hidden;
  constexpr int kPackages = 1500;
  for (int i = 0; i < kPackages; ++i) {
    const std::string pkg = "pkgs/p" + std::to_string(i);
    ws.Write(pkg + "/index.js", "x");
    ws.Write(pkg + "/.env", "s");
    hidden.push_back({(ws.path() / pkg / ".env").string(), false});
  }
  ws.Write("README.md", "r");
  Confinement conf = Over(ws.path());
  conf.hidden = hidden;
  auto mounts = detail::BubblewrapMounts(conf);
  ASSERT_TRUE(mounts.has_value()) << mounts.error().message();
  EXPECT_LT(mounts->size(), 3000u);
  const auto listed = Listed(*confiner_, conf, ws.path());
  EXPECT_TRUE(listed.contains("README.md"));
  EXPECT_FALSE(std::any_of(listed.begin(), listed.end(), [](const std::string& p) { return p.ends_with(".env"); }));
}

// A hidden entry in a folder of more entries than mounts can pay for, at the top of the
// workspace: the workspace is still shown, every other entry as it is, and the hidden
// one is there empty (its name listed, nothing of it readable), never the whole
// workspace taken away.
TEST_F(ConfinementView, AHiddenEntryBesideThousandsOfEntriesIsShownEmptyInPlace) {
  test::TempDir ws("qv-view-wide");
  test::TempDir own("qv-view-own");
  for (int i = 0; i < 600; ++i) ws.Write("d" + std::to_string(i) + "/f.txt", "x");
  ws.Write("README.md", "READ-ME");
  ws.Write(".env", "WIDE-SECRET");
  own.Write("empty", "");
  fs::create_directories(own.path() / "empty.d");
  Confinement conf = Over(ws.path());
  conf.hidden = {{(ws.path() / ".env").string(), false}};
  conf.empty_file = (own.path() / "empty").string();
  conf.empty_dir = (own.path() / "empty.d").string();
  auto args = confiner_->Wrap(conf, {"/bin/sh", "-c", "cat README.md .env; ls | wc -l"});
  ASSERT_TRUE(args.has_value()) << args.error().message();
  ProcessOptions o;
  o.args = std::move(*args);
  o.dir = ws.path().string();
  o.timeout = std::chrono::seconds(120);
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_EQ(r->stdout_text, "READ-ME601\n") << r->stderr_text;
}

// A build's throwaway copy shows the original's package folders read-only, less what is
// hidden in them; a file shown in place of another is what the program reads there.
TEST_F(ConfinementView, ACopyShowsItsPackageFoldersLessWhatIsHidden) {
  test::TempDir ws("qv-view-ws");
  test::TempDir copy("qv-view-copy");
  ws.Write("node_modules/pkg/index.js", "x");
  ws.Write("node_modules/pkg/.env", "s");
  ws.Write(".git/config", "[remote \"o\"]\n\turl = https://bob:tok@h/r.git\n");
  copy.Write("a.txt", "a");
  test::TempDir side("qv-view-side");
  side.Write("config", "[remote \"o\"]\n\turl = https://h/r.git\n");
  Confinement conf = Over(ws.path());
  conf.scratch = copy.path().string();
  conf.passthrough = {(ws.path() / "node_modules").string(), (ws.path() / ".git").string()};
  conf.hidden = {{(ws.path() / "node_modules/pkg/.env").string(), false}};
  conf.replaced = {{(side.path() / "config").string(), (ws.path() / ".git/config").string()}};
  EXPECT_EQ(Listed(*confiner_, conf, ws.path()),
            (std::set<std::string>{"a.txt", "node_modules/", "node_modules/pkg/", "node_modules/pkg/index.js", ".git/",
                                   ".git/config"}));
  auto args = confiner_->Wrap(conf, {"cat", (ws.path() / ".git/config").string()});
  ASSERT_TRUE(args.has_value());
  ProcessOptions o;
  o.args = std::move(*args);
  auto r = RunProcess(base::Context::Background(), std::move(o));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "[remote \"o\"]\n\turl = https://h/r.git\n") << r->stderr_text;
}

}  // namespace
}  // namespace quorvane::platform
