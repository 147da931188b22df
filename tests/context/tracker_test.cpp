// Environment block and file tracker.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "context/tracker.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context {
namespace {

// The block without its last line, and the time line alone.
std::pair<std::string, std::string> SplitTime(const std::string& block) {
  // Searches from the end, so a folder name holding the same text cannot cut the block early.
  // Without a time line the second part is empty.
  size_t at = block.rfind("- Time: ");
  if (at == std::string::npos) return {block, ""};
  return {block.substr(0, at), block.substr(at)};
}

TEST(EnvironmentTracker, ProjectTypeFromFirstPresentFile) {
  struct Case {
    std::vector<std::string> files;
    std::string type_line;
  };
  // Read together, the rows fix a precedence: go.mod beats package.json, which beats Cargo.toml,
  // which beats requirements.txt. An empty folder gives no type line at all.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"requirements.txt"}, "- Project Type: Python\n"},
      {{"Cargo.toml", "requirements.txt"}, "- Project Type: Rust\n"},
      {{"package.json", "Cargo.toml"}, "- Project Type: Node.js/JavaScript\n"},
      {{"package.json", "go.mod"}, "- Project Type: Go\n"},
  };
  for (const auto& c : cases) {
    test::TempWorkspace ws;
    // The content is no real manifest, so the type has to come from the file being there.
    for (const auto& f : c.files) ws.Write(f, "x");
    EnvironmentTracker env(ws.path().string());
    EXPECT_EQ(env.GetCwd(), ws.path().string());
    auto [head, time] = SplitTime(env.GetContext());
    EXPECT_EQ(head, "## Environment Context\n- OS: linux\n- CWD: " + ws.path().string() + "\n" + c.type_line)
        << base::Join(c.files, ",");
    EXPECT_FALSE(time.empty());
  }
}

TEST(EnvironmentTracker, MissingFolderHasNoProjectType) {
  EnvironmentTracker env("/nonexistent/qv-workspace");
  EXPECT_EQ(SplitTime(env.GetContext()).first, "## Environment Context\n- OS: linux\n- CWD: /nonexistent/qv-workspace\n");
}

// Compiles a German locale into a temporary folder when the system has none installed.
bool UseGermanLocale(const test::TempDir& dir, platform::env::ScopedEnv& env) {
  // setlocale acts on the whole process, and a null return leaves the locale as it was. After a
  // true result the caller has to set it back.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir.path() / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  // glibc looks in LOCPATH for a folder named after the locale, hence the name of the output
  // folder above.
  env.Set("LOCPATH", dir.path().string());
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(EnvironmentTracker, TimeIsRfc1123InEnglishWhateverTheLocale) {
  // The zone is read again once the variables are restored.
  struct Retzset {
    ~Retzset() { tzset(); }
  } retzset;
  // Has to be declared after retzset: locals are destroyed in reverse order, so the variables are
  // restored first and tzset then reads the restored TZ.
  platform::env::ScopedEnv env("TZ", "UTC");
  tzset();
  test::TempDir locales("qv-locale");
  bool german = UseGermanLocale(locales, env);
  std::string block = EnvironmentTracker("/tmp").GetContext();
  // Reset before the checks, because the locale is process-wide and would carry over into later
  // tests.
  std::setlocale(LC_ALL, "C");
  const std::regex time_line(
      R"(- Time: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d UTC\n)");
  EXPECT_TRUE(std::regex_match(SplitTime(block).second, time_line)) << block;
  // The skip comes last so that the format is still checked when only the C locale was usable.
  if (!german) GTEST_SKIP() << "no German locale available; checked in the C locale only";
}

TEST(FileTracker, EmptyTrackerGivesNothing) {
  FileTracker t;
  EXPECT_EQ(t.GetContext(), "");
  EXPECT_TRUE(t.GetFiles().empty());
  EXPECT_TRUE(t.GetRecentFiles(0).empty());
  t.AddFile("");
  EXPECT_TRUE(t.GetFiles().empty());
  EXPECT_FALSE(t.HasRead(""));
}

TEST(FileTracker, RecentFilesNewestFirstAndExactPaths) {
  FileTracker t;
  t.AddFile("a.txt");
  t.AddFile("b.txt");
  // A second add moves a.txt to the front instead of listing it twice.
  t.AddFile("a.txt");
  EXPECT_EQ(t.GetRecentFiles(1), std::vector<std::string>{"a.txt"});
  // A limit of zero or less asks for the whole list, and one beyond the end is cut to what is
  // there.
  EXPECT_EQ(t.GetRecentFiles(0), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(t.GetRecentFiles(-3), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(t.GetRecentFiles(5).size(), 2u);

  // Paths are compared as text, so ./c.txt and c.txt count as two files.
  t.AddFile("./c.txt");
  EXPECT_TRUE(t.HasRead("./c.txt"));
  EXPECT_FALSE(t.HasRead("c.txt"));
  t.AddFile("c.txt");
  EXPECT_EQ(t.GetFiles().size(), 4u);
  EXPECT_EQ(t.GetRecentFiles(2), (std::vector<std::string>{"c.txt", "./c.txt"}));

  std::string ctx = t.GetContext();
  EXPECT_TRUE(base::StartsWith(ctx, "## Accessed Files\n"));
  for (const char* p : {"- a.txt\n", "- b.txt\n", "- ./c.txt\n", "- c.txt\n"}) {
    EXPECT_NE(ctx.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(base::SplitLines(ctx).size(), 5u);
}

TEST(FileTracker, RecordsFromSeveralThreads) {
  FileTracker t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop changes it while the thread runs; t is shared by the four
    // workers, which mix writes with reads.
    threads.emplace_back([&t, w] {
      for (int i = 0; i < 200; ++i) {
        t.AddFile("w" + std::to_string(w) + "/f" + std::to_string(i));
        (void)t.GetRecentFiles(3);
        (void)t.HasRead("w0/f0");
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 x 200 distinct names, so a lost update would show as a smaller count.
  EXPECT_EQ(t.GetFiles().size(), 800u);
  EXPECT_TRUE(t.HasRead("w3/f199"));
  // Each worker's own files keep their order in the recency list.
  auto recent = t.GetRecentFiles(0);
  for (int w = 0; w < 4; ++w) {
    std::string last = "w" + std::to_string(w) + "/f199";
    std::string first = "w" + std::to_string(w) + "/f0";
    EXPECT_LT(std::find(recent.begin(), recent.end(), last), std::find(recent.begin(), recent.end(), first));
  }
}

}  // namespace
}  // namespace quorvane::context
