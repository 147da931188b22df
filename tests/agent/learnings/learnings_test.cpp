/*
 * Checks how lessons are kept on disk, reloaded, indexed for search and turned into a part of the
 * system prompt. A Manager writes each stored lesson as a JSON file beside or below a MEMORY.md
 * index, and a new Manager on the same workspace reads them back. With an Indexer set, storing
 * also embeds the lesson in the background, and the Manager's destructor waits for that work;
 * tests therefore close a scope before they look at the vector store. Prompt parts come from
 * search hits when there are some, and otherwise from the whole list while it is small.
 */
#include "agent/learnings/learnings.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fixtures.hpp"
#include "index/vector_store.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::learnings {
namespace {

namespace fs = std::filesystem;

// Vectors by the first letters of the lesson: a query "Topic: x" finds lessons on x.
class LetterEmbedder : public index::Embedder {
 public:
  // Each text becomes 26 letter counts taken from its first three characters, after any "Topic: "
  // prefix. So "abc" and "Topic: abc\nLesson: ..." get the same vector, "abd" shares two letters
  // with them and "xyz" none. Characters outside a to z count for nothing.
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      const std::vector<std::string>& texts) override {
    calls++;
    if (fail) return base::Fail("embedder down");
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::vector<float> v(26, 0.0f);
      std::string_view topic = t;
      if (topic.starts_with("Topic: ")) topic.remove_prefix(7);
      for (size_t i = 0; i < topic.size() && i < 3; ++i) {
        if (topic[i] >= 'a' && topic[i] <= 'z') v[static_cast<size_t>(topic[i] - 'a')] += 1.0f;
      }
      out.push_back(v);
    }
    return out;
  }
  std::atomic<int> calls = 0;
  // This is a plain bool, so change it only while no indexing runs in the background.
  bool fail = false;
};

struct MemoryFixture : ::testing::Test {
  test::TempHome home;
  test::TempWorkspace ws;
  // The variable is cleared for every test, so a value in the developer's own environment cannot
  // move the lessons into the workspace.
  platform::env::ScopedEnv project{"QUORVANE_PROJECT_MEMORY", std::nullopt};
};

constexpr std::string_view kHeader =
    "\n\n### 🧠 PERSISTENT MEMORY (Context-Relevant Lessons)\n"
    "You have learned the following about this project from previous interactions:\n";

TEST_F(MemoryFixture, FileLayoutAndTemplate) {
  // The length pins the template's exact text: a MEMORY.md that holds just the template is treated
  // as empty, so a changed template would make older untouched files look like user content.
  EXPECT_EQ(kMemoryTemplate.size(), 107u);
  {
    Manager m(ws.path());
    const fs::path dir = home.ProductDir() / "agent-memory" / paths::GetWorkspaceHash(ws.path());
    EXPECT_EQ(m.StoragePath(), dir);
    ASSERT_TRUE(m.Store({"build", "use ninja", "user_store_tool", 1700000000}));
    auto text = platform::ReadFile(dir / "build.json");
    ASSERT_TRUE(text);
    // The whole file is compared, so field order, two-space indent and the missing final newline
    // are all part of the format.
    EXPECT_EQ(*text,
              "{\n  \"key\": \"build\",\n  \"value\": \"use ninja\",\n  \"source\": \"user_store_tool\",\n"
              "  \"timestamp\": 1700000000\n}");
    EXPECT_EQ(platform::FileMode(dir / "build.json").value_or(0), 0644u);
    EXPECT_EQ(platform::ReadFile(dir / "MEMORY.md").value_or(""), kMemoryTemplate);
  }
  // Reloaded by the record's key, a later file winning; MEMORY.md and broken files skipped.
  const fs::path dir = home.ProductDir() / "agent-memory" / paths::GetWorkspaceHash(ws.path());
  // This file sorts after build.json and carries the same key. Its value wins although its
  // timestamp, 2, is far older than 1700000000: file order decides, not time.
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "zz.json", R"({"key":"build","value":"use make","source":"s","timestamp":2})"));
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "bad.json", "{"));
  // The record is valid, but the file does not end in .json and so is not loaded.
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "note.txt", R"({"key":"x","value":"y"})"));
  Manager again(ws.path());
  EXPECT_EQ(again.Lessons(), (std::vector<Learning>{{"build", "use make", "s", 2}}));
}

// The template is written without a sync, so a crash can leave MEMORY.md missing or
// empty: the next start writes the template again. What a user wrote stays.
TEST_F(MemoryFixture, AMissingOrEmptiedIndexGetsTheTemplateAgainAndAWrittenOneStays) {
  const fs::path index = home.ProductDir() / "agent-memory" / paths::GetWorkspaceHash(ws.path()) / "MEMORY.md";
  struct Case {
    const char* name;
    // No value means that the file is deleted; an empty string means that it exists with no bytes.
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::string(kMemoryTemplate)},
      {"empty", "", std::string(kMemoryTemplate)},
      {"written", "  goals: ship\n", "  goals: ship\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { Manager first(ws.path()); }
    if (c.before) {
      ASSERT_TRUE(platform::WriteFileAtomic(index, *c.before));
    } else {
      fs::remove(index);
    }
    Manager m(ws.path());
    // The fallback text keeps a file that cannot be read apart from one that is empty.
    EXPECT_EQ(platform::ReadFile(index).value_or("(unreadable)"), c.after);
  }
}

TEST_F(MemoryFixture, ProjectMemoryLivesInTheWorkspace) {
  // The variable is set before the Manager is built, since the storage place is expected from the
  // start. Upper case is accepted.
  project.Set("QUORVANE_PROJECT_MEMORY", "TRUE");
  Manager m(ws.path());
  ASSERT_TRUE(m.Store({"k", "v", "s", 1}));
  // Here the lessons sit in a memory directory with MEMORY.md one level above, while under the
  // home directory both share one directory.
  EXPECT_TRUE(fs::exists(ws.path() / ".quorvane" / "memory" / "k.json"));
  EXPECT_TRUE(fs::exists(ws.path() / ".quorvane" / "MEMORY.md"));
  EXPECT_FALSE(fs::exists(home.ProductDir() / "agent-memory"));
}

TEST_F(MemoryFixture, RefusedKeysLeaveNoFile) {
  Manager m(ws.path());
  // A key becomes a file name ("build" gives build.json), so separators, colons, control
  // characters, the empty key and the two dot names are refused.
  for (std::string key : std::vector<std::string>{"a/b", "a\\b", "", ".", "..", "c:d", std::string("x\ny"), std::string("t\x01")}) {
    EXPECT_FALSE(m.Store({key, "v", "s", 1})) << key;
  }
  EXPECT_TRUE(m.Lessons().empty());
  size_t files = 0;
  // The whole home tree is searched, so a stray file is found wherever a refused key might have
  // put it; each match adds 1.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(fs::exists(home.path() / "b.json"));
  // Dots inside a key are fine.
  EXPECT_TRUE(m.Store({"v1.2 notes", "v", "s", 1}));
}

std::string Line(const std::string& k, const std::string& v) { return "- [" + k + "]: " + v + "\n"; }

TEST_F(MemoryFixture, PromptPartsByLessonCount) {
  Manager m(ws.path());
  EXPECT_EQ(m.GetSystemPromptPart(), "");  // no lessons: nothing, MEMORY.md included
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.Store({"k" + std::to_string(i), "v" + std::to_string(i), "s", 1}));
  // Taken while MEMORY.md still holds the template, because the expected prompt part ends with
  // this very section.
  const std::string section = m.Dir()->GetPromptSection();
  EXPECT_NE(section.find("*Current Memory index is empty."), std::string::npos);
  EXPECT_EQ(m.GetSystemPromptPart(),
            std::string(kHeader) + Line("k0", "v0") + Line("k1", "v1") + Line("k2", "v2") + section);

  // Content beyond the template shows untrimmed; the template with blank lines counts as empty.
  ASSERT_TRUE(platform::WriteFileAtomic(m.Dir()->IndexPath(), "\n\n" + std::string(kMemoryTemplate) + "\n\n"));
  EXPECT_NE(m.Dir()->GetPromptSection().find("*Current Memory index is empty."), std::string::npos);
  ASSERT_TRUE(platform::WriteFileAtomic(m.Dir()->IndexPath(), "  goals: ship\n"));
  // The two leading blanks and the final newline must survive: trimming serves only to decide
  // whether the index is empty.
  EXPECT_TRUE(m.Dir()->GetPromptSection().ends_with("\n## Memory Index Content:\n  goals: ship\n"));

  // This raises the count from 3 to 11, the first number above the limit of 10.
  for (int i = 3; i < 11; ++i) ASSERT_TRUE(m.Store({"k" + std::to_string(i), "v", "s", 1}));
  EXPECT_EQ(m.GetSystemPromptPart(), "");  // over 10 lessons and no search hit
}

TEST_F(MemoryFixture, SearchHitsShowTheNearestLessons) {
  auto store = std::make_shared<index::LocalStore>(index::MemoryStorePath());
  auto embedder = std::make_shared<LetterEmbedder>();
  {
    Manager m(ws.path());
    m.SetIndexer(Indexer{store, embedder});
    // Twelve lessons are over the limit for listing them all, so whatever the prompt shows must
    // come from the search. Only "abd" shares letters with "abc", so just the first two places
    // have a certain order.
    for (std::string k : {"abc", "xyz", "abd", "qrs", "mno", "ghi", "jkl", "def", "tuv", "pqr", "stu", "vwx"}) {
      ASSERT_TRUE(m.Store({k, "lesson " + k, "user_store_tool", 5}));
    }
  }  // destruction waits for the indexing
  EXPECT_EQ(store->Count(), 12u);
  // A second Manager reloads the lessons from their files and searches the vectors that the first
  // one left in the shared store.
  Manager m(ws.path());
  m.SetIndexer(Indexer{store, embedder});
  const std::string part = m.GetRelevantSystemPromptPart(base::Context::Background(), "abc");
  ASSERT_TRUE(part.starts_with(std::string(kHeader) + "- [abc]: Topic: abc\nLesson: lesson abc\n" +
                               "- [abd]: Topic: abd\nLesson: lesson abd\n"))
      << part;
  size_t lines = 0;
  // The header ends with a newline, so the first bullet is counted like the others. Five of the
  // twelve lessons are shown.
  for (size_t p = part.find("\n- ["); p != std::string::npos; p = part.find("\n- [", p + 1)) ++lines;
  EXPECT_EQ(lines, 5u);
  EXPECT_NE(part.find("MARNOCH MEMORY"), std::string::npos);

  auto hits = Indexer{store, embedder}.SearchRelevant(base::Context::Background(), "xyz", 1);
  ASSERT_TRUE(hits);
  // A hit carries the indexed text as its value, not the bare lesson, and its timestamp is 0
  // instead of the stored 5.
  EXPECT_EQ(*hits, (std::vector<Learning>{{"xyz", "Topic: xyz\nLesson: lesson xyz", "user_store_tool", 0}}));
  // A failed search falls back to the small-memory rule: 12 lessons show nothing.
  embedder->fail = true;
  EXPECT_EQ(m.GetRelevantSystemPromptPart(base::Context::Background(), "abc"), "");
  const Learning lesson{"k", "v", "s", 1};
  const Indexer failing{store, embedder};
  // Called directly, the indexer reports the embedder's failure to its caller.
  EXPECT_FALSE(failing.IndexLearning(base::Context::Background(), lesson));
}

TEST_F(MemoryFixture, FiftyLessonsIndexedBackToBackAllReachTheFile) {
  auto embedder = std::make_shared<LetterEmbedder>();
  {
    // The store is created inside the block, so that the Manager has finished indexing and both
    // are gone before the file is opened again.
    auto store = std::make_shared<index::LocalStore>(index::MemoryStorePath());
    Manager m(ws.path());
    m.SetIndexer(Indexer{store, embedder});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.Store({"lesson" + std::to_string(i), "v", "s", i}));
  }
  auto loaded = index::LocalStore::Open(index::MemoryStorePath());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->Count(), 50u);
  auto docs = (*loaded)->Snapshot();
  // The first document is lesson0, stored with timestamp 0, so documents keep the order in which
  // they were stored; the number comes back as a double.
  EXPECT_EQ(docs[0]->Meta.at("type"), index::MetaValue("learning"));
  EXPECT_EQ(docs[0]->Meta.at("timestamp"), index::MetaValue(0.0));
  // Without an embedder a lesson is stored and not indexed, without an error.
  Manager m(ws.path());
  m.SetIndexer(Indexer{std::make_shared<index::LocalStore>(index::MemoryStorePath()), nullptr});
  EXPECT_TRUE(m.Store({"plain", "v", "s", 1}));
}

}  // namespace
}  // namespace quorvane::agent::learnings
