#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;

// Whole files of any size, and files whose length the system does not know ahead (a
// pipe, a /proc file) past the first buffer's worth.
TEST(Fs, ReadFileReadsEverything) {
  test::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 4093) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(platform::WriteFileAtomic(dir / "f", body));
    EXPECT_EQ(platform::ReadFile(dir / "f").value(), body) << size;
  }
  const auto fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += "line " + std::to_string(i) + "\n";
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << sent; });
  auto got = platform::ReadFile(fifo);
  writer.join();
  EXPECT_EQ(got.value(), sent);
  auto status = platform::ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// An open folder lists its entries with their kinds (links followed) and reads files
// by names relative to it, with errors that name the whole path.
TEST(Fs, OpenFolderListsAndReadsBelowIt) {
  test::TempDir dir;
  dir.Write("sub/inner.txt", "inner");
  dir.Write("plain.txt", "plain");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "to-sub");
  std::filesystem::create_symlink(dir / "plain.txt", dir / "to-plain");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  auto folder = platform::OpenFolder::Open(dir.path());
  ASSERT_TRUE(folder);
  auto listed = folder->List();
  ASSERT_TRUE(listed);
  std::set<std::tuple<std::string, bool, bool>> got;
  for (const auto& e : *listed) got.emplace(e.name, e.is_dir, e.is_regular);
  EXPECT_EQ(got, (std::set<std::tuple<std::string, bool, bool>>{{"dangling", false, false},
                                                                 {"plain.txt", false, true},
                                                                 {"sub", true, false},
                                                                 {"to-plain", false, true},
                                                                 {"to-sub", true, false}}));
  EXPECT_EQ(folder->ReadFile("sub/inner.txt").value(), "inner");
  EXPECT_EQ(folder->ReadFile("to-sub/inner.txt").value(), "inner");
  auto missing = folder->ReadFile("sub/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), platform::ReadFile(dir / "sub/none.txt").error().message());
  auto folder_as_file = folder->ReadFile("sub");
  ASSERT_FALSE(folder_as_file);
  EXPECT_EQ(folder_as_file.error().message(), platform::ReadFile(dir / "sub").error().message());
  // Moving keeps the folder open; a missing folder is not found.
  platform::OpenFolder moved = std::move(*folder);
  EXPECT_EQ(moved.ReadFile("plain.txt").value(), "plain");
  auto none = platform::OpenFolder::Open(dir / "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotFound());
  EXPECT_FALSE(platform::OpenFolder::Open(dir / "plain.txt"));
}

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  test::TempDir dir;
  auto p = dir / "settings.json";
  ASSERT_TRUE(platform::WriteFileAtomic(p, "first", 0644));
  ASSERT_TRUE(platform::WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(platform::ReadFile(p).value(), "second");
  EXPECT_EQ(platform::FileMode(p).value(), 0600u);
  // No temporary file is left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1);
  auto missing = platform::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(platform::WriteFileAtomic(dir / "no/such/dir/x", "x"));
  // A file where a folder should be is an error, not a silent success.
  EXPECT_FALSE(platform::MakeDirs(p / "sub"));
  EXPECT_FALSE(platform::MakeDirs(p));
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b/c"));
  EXPECT_TRUE(platform::MakeDirs(dir / "a/b/c"));
}

// What a writer killed half-way left beside the file goes; a writer at work keeps its
// temporary file, and other names stay.
TEST(Fs, AbandonedWritesAreRemovedAndLiveOnesKept) {
  test::TempDir dir;
  const auto plan = dir / "plan.json";
  dir.Write(".plan.json.tmp-0123456789abcdef", "[{\"id\":");  // a writer killed half-way
  dir.Write(".plan.json.tmp-fedcba9876543210", "");
  for (const char* other : {"plan.json.tmp-1", ".plan.json.tmp-", ".other.json.tmp-1", ".plan.jsonx.tmp-1"}) {
    dir.Write(other, "x");
  }
  size_t swept_mid_write = 99;
  ASSERT_TRUE(platform::WriteFileAtomic(
      plan,
      [&](const platform::PieceWriter& write) -> base::Status {
        if (auto st = write("[1,"); !st) return st;
        swept_mid_write = platform::RemoveAbandonedWrites(plan);  // the dead ones, not this one
        return write("2]");
      },
      0644, nullptr));
  EXPECT_EQ(swept_mid_write, 2u);
  EXPECT_EQ(platform::ReadFile(plan).value(), "[1,2]");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"plan.json", "plan.json.tmp-1", ".plan.json.tmp-", ".other.json.tmp-1",
                                         ".plan.jsonx.tmp-1"}));
  EXPECT_EQ(platform::RemoveAbandonedWrites(plan), 0u);
  EXPECT_EQ(platform::RemoveAbandonedWrites(dir / "missing/plan.json"), 0u);
}

TEST(Fs, StatFileFollowsLinksAndGivesMillisecondTimes) {
  test::TempDir dir;
  auto f = dir.Write("a.txt", "hello");
  std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto st = platform::StatFile(f);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular);
  EXPECT_FALSE(st->is_dir);
  EXPECT_EQ(st->size, 5);
  const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(f)).time_since_epoch());
  EXPECT_EQ(st->modified_unix_ms, want.count());
  std::filesystem::create_symlink(f, dir / "link");
  EXPECT_EQ(platform::StatFile(dir / "link").value().size, 5);
  EXPECT_TRUE(platform::StatFile(dir.path()).value().is_dir);
  auto missing = platform::StatFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(Fs, AppendCreatesWithModeAndKeepsWhatIsThere) {
  test::TempDir dir;
  auto p = dir / "log.jsonl";
  ASSERT_TRUE(platform::AppendFile(p, "one\n", 0600, true));
  ASSERT_TRUE(platform::AppendFile(p, "two\n", 0644, false));  // the mode applies only at creation
  EXPECT_EQ(platform::ReadFile(p).value(), "one\ntwo\n");
  EXPECT_EQ(platform::FileMode(p).value(), 0600u);
  EXPECT_FALSE(platform::AppendFile(dir / "no/such/dir/x", "x"));
}

TEST(Fs, WriteReplacesContentInPlace) {
  test::TempDir dir;
  auto p = dir / "summary.md";
  ASSERT_TRUE(platform::WriteFile(p, "a longer first text\n"));
  const auto inode = platform::VersionOf(p).value().inode;
  ASSERT_TRUE(platform::WriteFile(p, "short"));
  EXPECT_EQ(platform::ReadFile(p).value(), "short");
  EXPECT_EQ(platform::VersionOf(p).value().inode, inode);  // the same file, not a new one
  ASSERT_TRUE(platform::WriteFile(p, ""));
  EXPECT_EQ(platform::ReadFile(p).value(), "");
  EXPECT_FALSE(platform::WriteFile(dir / "no/such/dir/x", "x"));
}

// A new file with exactly the mode asked for; anything already there, a dangling link
// included, is refused and left as it was.
TEST(Fs, CreateFileExclusiveMakesOnlyNewFiles) {
  test::TempDir dir;
  const mode_t old_mask = umask(077);
  ASSERT_TRUE(platform::CreateFileExclusive(dir / "new", 0640));
  umask(old_mask);
  EXPECT_EQ(*platform::FileMode(dir / "new"), 0640u);
  EXPECT_EQ(*platform::ReadFile(dir / "new"), "");

  dir.Write("taken", "kept");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  for (const char* name : {"taken", "link"}) {
    auto st = platform::CreateFileExclusive(dir / name);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().message().find("File exists"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(dir.Read("taken"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// The scratch folder is the runtime folder when that is a folder this process may write
// in with room to spare; anything else falls through to the next place.
TEST(Fs, ScratchDirTakesOnlyAUsableRuntimeFolder) {
  test::TempDir dir;
  if (std::filesystem::space(dir.path()).available < (uintmax_t{1} << 30)) GTEST_SKIP() << "under 1 GiB free here";
  std::filesystem::create_directories(dir / "locked");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read);
  dir.Write("file", "x");
  const bool root = ::geteuid() == 0;  // the superuser writes anywhere
  struct Case {
    std::string runtime;
    bool chosen;
  };
  const std::vector<Case> cases = {
      {dir.path().string(), true},  {"", false},  {"relative/dir", false}, {(dir / "missing").string(), false},
      {(dir / "file").string(), false}, {(dir / "locked").string(), root},
  };
  for (const auto& c : cases) {
    platform::env::ScopedEnv e("XDG_RUNTIME_DIR", c.runtime);
    const auto got = platform::ScratchDir();
    EXPECT_EQ(got == std::filesystem::path(c.runtime), c.chosen) << c.runtime << " -> " << got;
    EXPECT_TRUE(got.is_absolute()) << got;
  }
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
}

TEST(FileLock, TryAcquireTakesAFreeLockAndReportsABusyOneWithoutWaiting) {
  test::TempDir dir;
  const auto path = dir / "bot.lock";
  auto first = platform::FileLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(std::filesystem::exists(path));

  auto busy = platform::FileLock::TryAcquire(path);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(busy->held());

  first->Release();
  auto again = platform::FileLock::TryAcquire(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held());

  auto nowhere = platform::FileLock::TryAcquire(dir / "missing" / "bot.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message().find("missing"), std::string::npos);
}

// A name one process of the machine holds at a time, whatever its folders: a second
// claim of it is not held while the first is, and a program the holder started keeps
// nothing of it once the holder lets go.
TEST(MachineClaim, OneHolderAtATimeAndChildrenKeepNothing) {
  const std::string name = "test-claim-" + std::to_string(::getpid());
  auto first = platform::MachineClaim::TryAcquire(name);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());
  auto busy = platform::MachineClaim::TryAcquire(name);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(busy->held());
  auto other = platform::MachineClaim::TryAcquire(name + "-other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->held());

  platform::ProcessOptions o;
  o.args = {"sleep", "30"};
  auto child = platform::Process::Start(base::Context(), std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  first->Release();
  auto again = platform::MachineClaim::TryAcquire(name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held()) << "the child inherited the claim";
  (*child)->Kill();
  (void)(*child)->Wait();

  EXPECT_FALSE(platform::MachineClaim::TryAcquire(""));
  EXPECT_FALSE(platform::MachineClaim::TryAcquire("with space"));
}

TEST(Env, FacadeAndHome) {
  {
    platform::env::ScopedEnv e("QV_TEST_VAR", "one");
    EXPECT_EQ(platform::env::Get("QV_TEST_VAR"), "one");
    platform::env::Set("QV_TEST_VAR", "two");
    EXPECT_EQ(platform::env::Lookup("QV_TEST_VAR").value(), "two");
  }
  EXPECT_FALSE(platform::env::Lookup("QV_TEST_VAR").has_value());
  test::TempHome home;
  EXPECT_EQ(platform::HomeDir().value(), home.path());
  EXPECT_EQ(platform::ProductDir().value(), home.path() / ".quorvane");
}
