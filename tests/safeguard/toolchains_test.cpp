// What the sandbox adds for the toolchains of a user's environment, laid out under a
// private home folder as users lay them out: each layout gives what its programs need,
// and never a script or a secret of the user's own.
#include "safeguard/toolchains.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "safeguard/sandbox.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::safeguard {
namespace {

namespace fs = std::filesystem;

// A home folder, a product folder in it and a workspace beside it.
class Layout {
 public:
  Layout() { fs::create_directories(ws_.path()); }
  const fs::path& home() const { return home_.path(); }
  const fs::path& ws() const { return ws_.path(); }
  std::string H(const std::string& rel) const { return (home_.path() / rel).string(); }

  void Script(const std::string& rel, const std::string& body = "echo hi\n") const {
    test::WriteBytes(home_.path() / rel, "#!/bin/sh\n" + body, 0755);
  }
  void Compiled(const std::string& rel) const {
    fs::create_directories((home_.path() / rel).parent_path());
    fs::copy_file("/bin/true", home_.path() / rel, fs::copy_options::overwrite_existing);
  }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories((home_.path() / rel).parent_path());
    fs::create_symlink(target, home_.path() / rel);
  }
  void Venv(const std::string& rel) const {
    home_.Write(rel + "/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
    Link(rel + "/bin/python3", "/usr/bin/python3");
    Link(rel + "/bin/python", "python3");
  }

  ToolchainView Find(std::vector<std::string> environ, const std::string& dir = "") {
    environ.push_back("HOME=" + home().string());
    return found_.Find({.home = home().string(),
                        .product = H(".quorvane"),
                        .root = ws().string(),
                        .dir = dir.empty() ? ws().string() : dir,
                        .copies = H(".quorvane/sandbox")},
                       environ);
  }

 private:
  test::TempDir home_{"qv-tc-home"};
  test::TempDir ws_{"qv-tc-ws"};
  Toolchains found_;
};

bool Has(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

const platform::PickedFolder* PickedAt(const ToolchainView& v, const std::string& p) {
  for (const auto& f : v.picked) {
    if (f.path == p) return &f;
  }
  return nullptr;
}

std::string Dump(const ToolchainView& v) {
  std::string out = "readable: " + base::Join(v.readable, " ") + "\npicked:";
  for (const auto& f : v.picked) {
    out += " " + f.path + "{";
    for (const auto& [n, t] : f.links) out += n + "->" + t + " ";
    for (const auto& n : f.files) out += n + " ";
    out += "}";
  }
  out += "\ngit: " + base::Join(v.git_dirs, " ") + "\nenv:";
  for (const auto& [k, val] : v.env) out += " " + k + "=" + val;
  return out;
}

// A search-path folder of the user's own shows only what runs a toolchain: the link to a
// pipx environment and where it leads, a compiled program; never the user's script, a
// link to one, or anything else kept there.
TEST(Toolchains, AFolderOfTheHomeShowsItsToolchainsNotTheUsersScripts) {
  Layout l;
  l.Script("bin/deploy.sh", "TOKEN=ghp_SECRET\n");
  l.Compiled("bin/fastbin");
  l.Script("scripts/release.sh");
  l.Link("bin/release", l.H("scripts/release.sh"));
  l.Venv(".local/pipx/venvs/black");
  l.Script(".local/pipx/venvs/black/bin/black");
  l.Link(".local/bin/black", "../pipx/venvs/black/bin/black");
  // A node tarball: its node compiled, npm a link into its packages.
  l.Compiled("node-v20/bin/node");
  l.Script("node-v20/lib/node_modules/npm/bin/npm-cli.js");
  l.Link("node-v20/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js");
  l.Link(".local/bin/node", l.H("node-v20/bin/node"));
  l.Link(".local/bin/npm", l.H("node-v20/bin/npm"));
  l.Link(".local/bin/dangling", l.H("nowhere/x"));
  l.Script(".local/bin/mine.sh");
  // pip's entry point for a package installed with --user.
  test::WriteBytes(l.home() / ".local/bin/flask",
                   "#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nimport re\nimport sys\nfrom flask.cli import main\n"
                   "if __name__ == '__main__':\n    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
                   "    sys.exit(main())\n",
                   0755);
  const auto v = l.Find({"PATH=" + l.H("bin") + ":" + l.H(".local/bin") + ":/usr/bin:/bin"});
  SCOPED_TRACE(Dump(v));

  const auto* bin = PickedAt(v, l.H("bin"));
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->files, std::vector<std::string>{"fastbin"});
  EXPECT_TRUE(bin->links.empty());
  const auto* local = PickedAt(v, l.H(".local/bin"));
  ASSERT_NE(local, nullptr);
  std::vector<std::string> links;
  for (const auto& [name, target] : local->links) links.push_back(name + "->" + target);
  EXPECT_EQ(links, (std::vector<std::string>{"black->../pipx/venvs/black/bin/black", "node->" + l.H("node-v20/bin/node"),
                                             "npm->" + l.H("node-v20/bin/npm")}));
  EXPECT_EQ(local->files, std::vector<std::string>{"flask"});
  EXPECT_TRUE(Has(v.readable, l.H(".local/pipx/venvs/black")));
  EXPECT_TRUE(Has(v.readable, l.H("node-v20")));
  for (const auto& r : v.readable) {
    EXPECT_FALSE(base::StartsWith(r, l.H("bin")) || base::StartsWith(r, l.H("scripts")) ||
                 r == l.H(".local/bin") || r == l.H(".local") || r == l.home().string())
        << r;
  }
}

// A folder of the search path that is a toolchain's own, and the toolchains the
// environment names: each shown whole, with the settings go keeps in its file passed on.
TEST(Toolchains, ToolchainFoldersAndSettingsAreFound) {
  Layout l;
  l.Venv("venvs/x");
  l.home().string();
  test::WriteBytes(l.home() / "venvs/x/lib/python3.11/site-packages/greetlib.py", "X = 1\n");
  test::WriteBytes(l.home() / ".local/lib/python3.11/site-packages/userlib.py", "Y = 1\n");
  l.Compiled("sdk/go/bin/go");
  fs::create_directories(l.home() / "sdk/go/pkg/tool/linux_amd64");
  test::WriteBytes(l.home() / "sdk/go/VERSION", "go1.21.4\ntime 2023\n");
  test::WriteBytes(l.home() / ".config/go/env",
                   "GOPATH=" + l.H("gopath") + "\nGOPROXY=https://bob:pw@proxy.example\nGOFLAGS=-mod=mod\n");
  fs::create_directories(l.home() / "gopath/pkg/mod/cache");
  fs::create_directories(l.home() / ".rustup/toolchains");
  fs::create_directories(l.home() / ".cargo/registry");
  test::WriteBytes(l.home() / ".cargo/credentials.toml", "token = \"cargo-secret\"\n");
  test::WriteBytes(l.home() / ".npmrc", "prefix=~/.npm-global\n//registry.npmjs.org/:_authToken=npm-secret\n");
  fs::create_directories(l.home() / ".npm-global/lib/node_modules/typescript");
  const auto v = l.Find({"PATH=" + l.H("venvs/x/bin") + ":" + l.H("sdk/go/bin") + ":/usr/bin", "GOROOT=" + l.H("sdk/go")});
  SCOPED_TRACE(Dump(v));
  for (const auto* want : {"venvs/x", ".local/lib/python3.11/site-packages", "sdk/go", "gopath/pkg/mod", ".rustup",
                           ".cargo/registry", ".npm-global/lib/node_modules"}) {
    EXPECT_TRUE(Has(v.readable, l.H(want))) << want;
  }
  EXPECT_FALSE(Has(v.readable, l.H(".cargo")));
  EXPECT_EQ(v.go_version, "go1.21.4");
  auto env_has = [&](const std::string& k, const std::string& val) {
    return std::find(v.env.begin(), v.env.end(), std::pair<std::string, std::string>{k, val}) != v.env.end();
  };
  EXPECT_TRUE(env_has("GOPATH", l.H("gopath")));
  EXPECT_TRUE(env_has("GOFLAGS", "-mod=mod"));
  EXPECT_TRUE(env_has("NPM_CONFIG_PREFIX", l.H(".npm-global")));
  for (const auto& [k, val] : v.env) EXPECT_EQ(val.find("pw@"), std::string::npos) << k;
}

// The user's git settings are shown as a copy without credentials; the global ignore
// file as it is.
TEST(Toolchains, GitSettingsAreShownWithoutCredentials) {
  Layout l;
  const std::string config =
      "[user]\n\tname = U\n[credential]\n\thelper = store\n[credential \"https://host\"]\n\tusername = u\n"
      "[url \"https://ghp_TOKEN1@github.com/\"]\n\tinsteadOf = https://github.com/\n"
      "[http \"https://host/\"]\n\textraHeader = Authorization: Bearer TOKEN2\n"
      "[safe]\n\tdirectory = /srv/repo\n[remote \"o\"]\n\turl = https://bob:TOKEN3@host/r.git\n"
      "[alias]\n\tlg = log \\\n\t  --oneline\n";
  test::WriteBytes(l.home() / ".gitconfig", config);
  test::WriteBytes(l.home() / ".config/git/ignore", ".idea/\ndebug.log\n");
  const auto v = l.Find({"PATH=/usr/bin"});
  SCOPED_TRACE(Dump(v));
  ASSERT_EQ(v.substitutes.size(), 1u);
  EXPECT_EQ(v.substitutes[0].first, l.H(".gitconfig"));
  const std::string copy = test::ReadAll(v.substitutes[0].second);
  for (const char* gone : {"TOKEN1", "TOKEN2", "TOKEN3", "helper", "username"}) {
    EXPECT_EQ(copy.find(gone), std::string::npos) << gone << "\n" << copy;
  }
  for (const char* kept : {"name = \"U\"", "directory = \"/srv/repo\"", "lg = \"log", "--oneline\""}) {
    EXPECT_NE(copy.find(kept), std::string::npos) << kept << "\n" << copy;
  }
  EXPECT_TRUE(base::StartsWith(v.substitutes[0].second, l.H(".quorvane/sandbox/")));
  EXPECT_TRUE(Has(v.readable, l.H(".config/git/ignore")));
}

// The repository's git folders, as git finds them, when they lie outside the workspace.
TEST(Toolchains, TheRepositorysGitFoldersAreFoundAsGitFindsThem) {
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n"
                         "[protocol \"file\"]\n\tallow = always\n");
  test::TempDir top("qv-tc-repos");
  const fs::path main = top.path() / "main";
  test::WriteBytes(main / "a.txt", "a\n");
  test::WriteBytes(main / "svc/api/b.txt", "b\n");
  test::Git(main, {"init", "-q"});
  test::Git(main, {"add", "."});
  test::Git(main, {"commit", "-q", "-m", "one"});
  test::Git(main, {"worktree", "add", "-q", (top.path() / "wt").string()});
  const fs::path lib = top.path() / "lib";
  test::WriteBytes(lib / "l.txt", "l\n");
  test::Git(lib, {"init", "-q"});
  test::Git(lib, {"add", "."});
  test::Git(lib, {"commit", "-q", "-m", "lib"});
  test::Git(main, {"submodule", "add", "-q", lib.string(), "sub"});

  struct Case {
    std::string what;
    fs::path ws;
  } cases[] = {
      {"a worktree", top.path() / "wt"},
      {"a submodule", main / "sub"},
      {"a folder of a repository", main / "svc/api"},
      {"the repository itself", main},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home("qv-tc-home");
    Toolchains found;
    const auto v = found.Find({.home = home.path().string(),
                               .product = (home.path() / ".quorvane").string(),
                               .root = c.ws.string(),
                               .dir = c.ws.string()},
                              {"PATH=/usr/bin"});
    // What git itself names, less what lies in the workspace.
    std::vector<std::string> want;
    const std::string named = test::Git(c.ws, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    for (const auto& line : base::SplitLines(named)) {
      const std::string g = fs::path(std::string(base::TrimSpace(line))).lexically_normal().string();
      if (g.empty() || base::StartsWith(g, c.ws.string() + "/") || Has(want, g)) continue;
      want.push_back(g);
    }
    EXPECT_EQ(v.git_dirs, want) << Dump(v);
  }
}

// A git folder's own changes (each command that writes its index) leave the view as it
// is; a ".git" that becomes a file naming a folder elsewhere, or names another one, is
// followed by the next look.
TEST(Toolchains, AWorkspacesGitEntryIsFollowedAsItChanges) {
  test::TempDir top("qv-tc-gitentry");
  test::TempDir home("qv-tc-home");
  const fs::path ws = top.path() / "ws";
  fs::create_directories(ws / ".git");
  fs::create_directories(top.path() / "store.git");
  fs::create_directories(top.path() / "other.git");
  Toolchains found;
  auto find = [&] {
    return found
        .Find({.home = home.path().string(), .product = (home.path() / ".quorvane").string(), .root = ws.string(),
               .dir = ws.string()},
              {"PATH=/usr/bin"})
        .git_dirs;
  };
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(find(), Dirs{});
  test::WriteBytes(ws / ".git/index", "changed\n");
  EXPECT_EQ(find(), Dirs{});
  fs::remove_all(ws / ".git");
  test::WriteBytes(ws / ".git", "gitdir: ../store.git\n");
  EXPECT_EQ(find(), Dirs{(top.path() / "store.git").string()});
  std::fstream(ws / ".git", std::ios::in | std::ios::out) << "gitdir: ../other.git\n";
  EXPECT_EQ(find(), Dirs{(top.path() / "other.git").string()});
  fs::remove(ws / ".git");
  fs::create_directories(ws / ".git");
  EXPECT_EQ(find(), Dirs{});
}

// What was found is used again while nothing it came from changed; a folder that appears
// later is found by the next look.
TEST(Toolchains, AFolderThatAppearsLaterIsFound) {
  Layout l;
  const std::vector<std::string> env = {"PATH=" + l.H(".local/bin") + ":/usr/bin"};
  auto first = l.Find(env);
  EXPECT_FALSE(Has(first.readable, l.H("go/pkg/mod")));
  EXPECT_EQ(PickedAt(first, l.H(".local/bin")), nullptr);
  fs::create_directories(l.home() / "go/pkg/mod");
  l.Venv(".local/share/pipx/venvs/black");
  l.Script(".local/share/pipx/venvs/black/bin/black");
  l.Link(".local/bin/black", l.H(".local/share/pipx/venvs/black/bin/black"));
  auto second = l.Find(env);
  EXPECT_TRUE(Has(second.readable, l.H("go/pkg/mod"))) << Dump(second);
  EXPECT_TRUE(Has(second.readable, l.H(".local/share/pipx/venvs/black"))) << Dump(second);
  ASSERT_NE(PickedAt(second, l.H(".local/bin")), nullptr);
}

TEST(Toolchains, TellsPipsEntryPointsFromOtherScripts) {
  const std::string entry =
      "#!/home/u/.local/pipx/venvs/black/bin/python\n# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
      "from black import patched_main\nif __name__ == \"__main__\":\n"
      "    sys.argv[0] = re.sub(r\"(-script\\.pyw|\\.exe)?$\", \"\", sys.argv[0])\n    sys.exit(patched_main())\n";
  EXPECT_TRUE(detail::IsPipEntryPoint(entry));
  EXPECT_FALSE(detail::IsPipEntryPoint(entry + "print('TOKEN')\n"));
  EXPECT_FALSE(detail::IsPipEntryPoint("#!/bin/sh\necho hi\n"));
  std::string changed = entry;
  changed.replace(changed.find("import sys"), 10, "import os ");
  EXPECT_FALSE(detail::IsPipEntryPoint(changed));
}

}  // namespace
}  // namespace quorvane::safeguard
