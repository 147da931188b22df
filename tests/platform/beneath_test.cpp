#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// A workspace beside a folder of secrets, with the links a cloned repository can carry.
struct Tree {
  test::TempDir top{"qv-beneath"};
  fs::path ws, secrets;
  Tree() {
    ws = fs::canonical(top.path()) / "ws";
    secrets = fs::canonical(top.path()) / "secrets";
    top.Write("ws/a.txt", "inside");
    top.Write("ws/dir/b.txt", "deeper");
    top.Write("secrets/sub/x", "sub");
    top.Write("secrets/id_x", "KEY");
    fs::create_symlink(secrets / "sub", ws / "lnk");              // absolute, to outside
    fs::create_symlink("../secrets/sub", ws / "rel");             // relative, climbs out
    fs::create_symlink("dir/b.txt", ws / "inner");                // relative, stays inside
    fs::create_symlink(ws / "a.txt", ws / "abs_inner");           // absolute, leads back inside
    fs::create_symlink("/proc/self/environ", ws / "AGENTS.md");   // a kernel file
    fs::create_symlink("/proc/self/cwd", ws / "cwd");             // a magic link
    fs::create_symlink("missing/new.txt", ws / "dangling");       // target missing, inside
    fs::create_symlink("../secrets/new", ws / "dangling_out");    // target missing, outside
    fs::create_symlink("loop", ws / "loop");
  }
};

struct Case {
  std::string path;
  std::string want;  // content read, "LEAVES" or "MISSING" or "ERROR"
};

}  // namespace

// Every spelling that leads outside fails as leaving the folder, whichever resolver runs;
// links that stay inside are read as the files they lead to.
TEST(Beneath, ReadsOnlyWhatResolvesBeneathTheFolder) {
  Tree t;
  const std::vector<Case> cases = {
      {"a.txt", "inside"},
      {"dir/../a.txt", "inside"},
      {"inner", "deeper"},
      {"dir/./b.txt", "deeper"},
      {"lnk/../id_x", "LEAVES"},
      {"rel/../id_x", "LEAVES"},
      {"rel/x", "LEAVES"},
      {"lnk", "LEAVES"},
      {"../secrets/id_x", "LEAVES"},
      {"dir/../../secrets/id_x", "LEAVES"},
      {"abs_inner", "LEAVES"},
      {"AGENTS.md", "LEAVES"},
      {"cwd/a.txt", "LEAVES"},
      {"missing.txt", "MISSING"},
      {"dangling", "MISSING"},
      {"loop", "ERROR"},
  };
  for (bool kernel : {true, false}) {
    platform::detail::UseKernelBeneath(kernel);
    auto root = platform::Beneath::Open(t.ws);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->root(), t.ws);
    for (const auto& c : cases) {
      auto f = root->OpenRead(c.path);
      std::string got;
      if (f) {
        auto content = f->ReadAll();
        got = content ? *content : "READ ERROR " + content.error().message();
      } else if (f.error().Is(platform::kLeavesFolder)) {
        got = "LEAVES";
      } else if (f.error().IsNotFound()) {
        got = "MISSING";
      } else {
        got = "ERROR";
      }
      EXPECT_EQ(got, c.want) << c.path << (kernel ? " (kernel)" : " (walk)");
    }
  }
  platform::detail::UseKernelBeneath(true);
}

// The real path is the kernel's name for what was opened, and a folder lists.
TEST(Beneath, NamesWhatItOpenedByItsRealPath) {
  Tree t;
  auto root = platform::Beneath::Open(t.ws);
  ASSERT_TRUE(root);
  auto f = root->OpenRead("inner");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->real(), t.ws / "dir" / "b.txt");
  EXPECT_TRUE(f->is_regular());
  auto d = root->OpenRead("dir");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir());
  auto entries = d->List();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "b.txt");
  // Read twice through the same handle: the second read starts again at the start.
  EXPECT_EQ(f->ReadAll().value(), "deeper");
  EXPECT_EQ(f->ReadAll().value(), "deeper");
  // The outside read names the file it opened, not the link it was given.
  auto out = platform::OpenReadAnywhere(t.ws / "lnk" / ".." / "id_x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->real(), t.secrets / "id_x");
  EXPECT_FALSE(platform::OpenReadAnywhere(t.ws / "cwd" / "a.txt"));
}

// Where a path leads before it exists: links followed beneath the folder, the missing
// rest appended; what leaves fails.
TEST(Beneath, ResolvesWhatDoesNotExistYet) {
  Tree t;
  auto root = platform::Beneath::Open(t.ws);
  ASSERT_TRUE(root);
  struct R {
    std::string path;
    std::string want;  // relative to ws, or "LEAVES"
  };
  const std::vector<R> cases = {
      {"new.txt", "new.txt"},       {"dir/new/deep.txt", "dir/new/deep.txt"},
      {"inner", "dir/b.txt"},       {"dangling", "missing/new.txt"},
      {"dangling_out", "LEAVES"},   {"lnk/../authorized_keys", "LEAVES"},
      {"rel/new", "LEAVES"},        {"nope/../../x", "LEAVES"},
      {"nope/../y", "y"},           {".", ""},
  };
  for (bool kernel : {true, false}) {
    platform::detail::UseKernelBeneath(kernel);
    for (const auto& c : cases) {
      auto r = root->Resolve(c.path);
      std::string got;
      if (r) {
        got = r->lexically_relative(t.ws).generic_string();
        if (got == ".") got = "";
      } else {
        got = r.error().Is(platform::kLeavesFolder) ? "LEAVES" : "ERROR " + r.error().message();
      }
      EXPECT_EQ(got, c.want) << c.path << (kernel ? " (kernel)" : " (walk)");
    }
  }
  platform::detail::UseKernelBeneath(true);
}

// A write goes into the folder that was judged, through the held folder, and never
// through a link out of the workspace.
TEST(Beneath, WritesLandInTheFolderThatWasJudged) {
  Tree t;
  auto root = platform::Beneath::Open(t.ws);
  ASSERT_TRUE(root);
  {
    auto w = root->OpenForWrite("new/deeper/file.txt", /*make_folders=*/true);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->real(), t.ws / "new" / "deeper" / "file.txt");
    ASSERT_TRUE(platform::WriteFileAtomic(w->anchor(), "hello"));
    EXPECT_EQ(t.top.Read("ws/new/deeper/file.txt"), "hello");
  }
  {
    // The link to a file inside is followed to its target.
    auto w = root->OpenForWrite("inner", false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->real(), t.ws / "dir" / "b.txt");
  }
  {
    // The folder swapped for a link after it was opened: the write still lands in it.
    auto w = root->OpenForWrite("dir/c.txt", false);
    ASSERT_TRUE(w);
    fs::rename(t.ws / "dir", t.ws / "moved");
    fs::create_symlink(t.secrets, t.ws / "dir");
    ASSERT_TRUE(platform::WriteFileAtomic(w->anchor(), "kept"));
    EXPECT_EQ(t.top.Read("ws/moved/c.txt"), "kept");
    EXPECT_FALSE(fs::exists(t.secrets / "c.txt"));
  }
  for (const char* bad : {"lnk/../authorized_keys", "rel/x", "dangling_out", "../secrets/y"}) {
    auto w = root->OpenForWrite(bad, true);
    ASSERT_FALSE(w) << bad;
    EXPECT_TRUE(w.error().Is(platform::kLeavesFolder)) << bad << ": " << w.error().message();
  }
  EXPECT_FALSE(fs::exists(t.secrets / "authorized_keys"));
  EXPECT_FALSE(fs::exists(t.secrets / "new"));
  EXPECT_FALSE(root->OpenForWrite(".", false));
}

// A settings file read with a bound: only a regular file beneath the folder, at most the
// bound, opened without blocking; everything else is refused with a reason that says
// which.
TEST(Beneath, ABoundedReadTakesOnlyAPlainFileOfTheFolder) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.ws / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", t.ws / "zero");
  fs::create_symlink("/dev/stdin", t.ws / "stdin");
  t.top.Write("ws/big", std::string(2048, 'x'));
  struct Case {
    std::string path;
    std::string want;  // the content, or the refusal's code and a word of its message
  };
  const std::vector<Case> cases = {
      {"a.txt", "inside"},
      {"inner", "deeper"},
      {"pipe", "not_regular: a FIFO"},
      {"dir", "is a directory"},
      {"zero", "leaves_folder: leads outside"},
      {"stdin", "leaves_folder: leads outside"},
      {"rel/x", "leaves_folder: leads outside"},
      {"big", "too_large: 1 KiB"},
      {"missing", "missing"},
  };
  for (const auto& c : cases) {
    auto got = platform::ReadFileBeneath(t.ws, c.path, 1024);
    std::string seen;
    if (got) {
      seen = *got;
    } else if (got.error().IsNotFound()) {
      seen = "missing";
    } else {
      for (auto code : {platform::kNotRegular, platform::kLeavesFolder, platform::kTooLarge}) {
        if (got.error().Is(code)) seen = std::string(code) + ": ";
      }
      const bool refusal = c.want.find(": ") != std::string::npos;
      const std::string word = c.want.substr(refusal ? c.want.find(": ") + 2 : 0);
      if (got.error().message().find(word) != std::string::npos) seen += word;
      EXPECT_EQ(platform::IsRefusal(got.error()), refusal) << got.error().message();
    }
    EXPECT_EQ(seen, c.want) << c.path << ": " << (got ? "" : got.error().message());
  }
}

// Below a folder held open, a path without links is opened where the folder's real path
// says; a link on the way is told, whichever resolver runs.
TEST(Beneath, APlainPathBelowAHeldFolderIsItsRealPath) {
  Tree t;
  fs::create_directories(t.ws / "skills" / "one");
  t.top.Write("ws/skills/one/SKILL.md", "one");
  fs::create_directory_symlink("../dir", t.ws / "skills" / "two");
  for (bool kernel : {true, false}) {
    platform::detail::UseKernelBeneath(kernel);
    auto root = platform::Beneath::Open(t.ws);
    ASSERT_TRUE(root);
    auto folder = root->OpenRead("skills");
    ASSERT_TRUE(folder && folder->is_dir());
    auto plain = folder->OpenPlain("one/SKILL.md");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->real(), t.ws / "skills" / "one" / "SKILL.md");
    EXPECT_EQ(plain->ReadAll().value_or(""), "one");
    for (const char* linked : {"two/b.txt", "one/../one/SKILL.md"}) {
      auto r = folder->OpenPlain(linked);
      ASSERT_FALSE(r) << linked;
      EXPECT_TRUE(r.error().Is(platform::kLinkOnTheWay)) << linked << ": " << r.error().message();
    }
    auto missing = folder->OpenPlain("three/SKILL.md");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
  }
  platform::detail::UseKernelBeneath(true);
}

// A write through the held folder replaces what stands at the name, a link included,
// and never writes where the link leads; a removal removes the link itself.
TEST(Beneath, AWriteOrARemovalThroughTheHeldFolderNeverFollowsALinkAtTheName) {
  Tree t;
  auto root = platform::Beneath::Open(t.ws);
  ASSERT_TRUE(root);
  auto w = root->OpenForWrite("dir/c.txt", false);
  ASSERT_TRUE(w);
  fs::create_symlink(t.secrets / "id_x", t.ws / "dir" / "c.txt");  // swapped in after the judgement
  ASSERT_TRUE(w->Write("written", 0600));
  EXPECT_EQ(t.top.Read("secrets/id_x"), "KEY");
  EXPECT_FALSE(fs::is_symlink(t.ws / "dir" / "c.txt"));
  EXPECT_EQ(t.top.Read("ws/dir/c.txt"), "written");
  EXPECT_EQ(fs::status(t.ws / "dir" / "c.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto fresh = w->Write("again", 0600, /*replace=*/false);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().Is(platform::kFileExists));

  fs::create_symlink(t.secrets / "id_x", t.ws / "dir" / "gone");
  ASSERT_TRUE(root->Remove("dir/gone"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.ws / "dir" / "gone")));
  EXPECT_EQ(t.top.Read("secrets/id_x"), "KEY");
  auto out = root->Remove("lnk/x");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(platform::kLeavesFolder)) << out.error().message();
  EXPECT_TRUE(fs::exists(t.secrets / "sub" / "x"));
}
