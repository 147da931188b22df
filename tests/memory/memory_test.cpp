// Workspace memory on a temporary HOME and workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "memory/memory.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::memory {
namespace {

namespace fs = std::filesystem;

class MemoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> Open() {
    auto m = Manager::New(ws_.path());
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : nullptr;
  }
  test::TempHome home_;
  test::TempWorkspace ws_;
  platform::env::ScopedEnv env_{"QUORVANE_PROJECT_MEMORY", std::nullopt};
};

TEST(SecretPattern, Table) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"uses a BPE Tokenizer for counts", true},
      {"my_api_key", true},
      {"API-KEY", true},
      {"apikey", true},
      {"db_password", true},
      {"passwd file", true},
      {"top SECRET", true},
      {"Bearer abcdefghijklmnop", true},        // 16 characters
      {"bearer abc.def_ghi-jkl.mn", true},
      {"Bearer abcdefghijklmno", false},        // 15 characters
      {"bearerabcdefghijklmnopq", false},       // no white space
      {"sk-abcdefghij0123456789", true},        // 20 characters
      {"sk-abcdefghij012345678", false},        // 19
      {"ghp_ABCDEFGHIJ0123456789", true},
      {"ghp_ABCDEFGHIJ012345678", false},
      {"glpat-abc_def-ghij01234567", true},     // 20 characters
      {"glpat-abc_def-ghij0123456", false},     // 19
      {"api key", false},                        // a space is no separator
      {"the build uses CMake and Ninja", false},
      {"pass word", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecret(c.text), c.secret) << c.text;
}

TEST_F(MemoryTest, SecretsAreRefusedAndNothingIsStored) {
  auto m = Open();
  ASSERT_TRUE(m);
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"tokenizer", "plain"}, {"note", "uses a tokenizer"}, {"db_password", "x"}, {"k", "sk-abcdefghij0123456789"}}) {
    auto st = m->Set(k, v);
    ASSERT_FALSE(st) << k;
    EXPECT_EQ(st.error().message(), "refusing to store secret-looking memory");
  }
  EXPECT_FALSE(m->AddLegacy("Bearer abcdefghijklmnopqrstuvwxyz"));
  EXPECT_TRUE(m->GetAll().empty());
  EXPECT_FALSE(fs::exists(m->FilePath()));
}

TEST_F(MemoryTest, FactsAndTimestampsSurviveReopen) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FilePath(),
            home_.ProductDir() / "memory" / paths::GetWorkspaceHash(ws_.path()) / "memory.json");
  ASSERT_TRUE(m->Set("build", "cmake + ninja"));
  ASSERT_TRUE(m->Set("lang", "C++23"));
  ASSERT_TRUE(m->Set("lang", "C++23 with GCC 12"));
  auto before = m->GetAll();
  ASSERT_EQ(before.size(), 2u);

  auto text = platform::ReadFile(m->FilePath());
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::StartsWith(*text, "{\n  \"memories\": {\n    \"build\": {\n      \"key\": \"build\",")) << *text;
  EXPECT_EQ(*platform::FileMode(m->FilePath()), 0644u);

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetAll(), before);
  EXPECT_EQ(again->Get("lang"), (std::pair<std::string, bool>{"C++23 with GCC 12", true}));
  EXPECT_EQ(again->Get("missing"), (std::pair<std::string, bool>{"", false}));
}

TEST_F(MemoryTest, LoadingEdgeCases) {
  struct Case {
    const char* text;
    bool ok;
    size_t facts;
  };
  const std::vector<Case> cases = {
      {"{}", true, 0},
      {"{\"memories\": null}", true, 0},
      {"{\"memories\": {\"a\": {\"key\": \"a\", \"value\": \"1\", \"timestamp\": \"2026-12-14T10:00:00.5Z\"}}}", true, 1},
      {"{\"memories\": {", false, 0},
      {"[1, 2]", false, 0},
      {"{\"memories\": {\"a\": {\"key\": \"a\", \"value\": 3}}}", false, 0},
      {"{\"memories\": {\"a\": {\"key\": \"a\", \"timestamp\": \"yesterday\"}}}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = MemoryFilePath(ws_.path());
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::WriteFileAtomic(path, c.text));
    auto m = Manager::New(ws_.path());
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*m)->GetAll().size(), c.facts);
    } else {
      EXPECT_TRUE(m.error().message().starts_with("failed to load memory: ")) << m.error().message();
    }
  }
}

TEST_F(MemoryTest, ProjectMemorySwitch) {
  for (const char* v : {"1", "true", "TRUE", "True"}) {
    platform::env::ScopedEnv env("QUORVANE_PROJECT_MEMORY", v);
    auto m = Open();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->FilePath(), ws_.path() / ".quorvane" / "memory.json") << v;
    ASSERT_TRUE(m->Set("k", "v"));
    EXPECT_TRUE(fs::exists(ws_.path() / ".quorvane" / "memory.json"));
  }
  for (const char* v : {"0", "yes", ""}) {
    platform::env::ScopedEnv env("QUORVANE_PROJECT_MEMORY", v);
    EXPECT_EQ(MemoryFilePath(ws_.path()).filename(), "memory.json");
    EXPECT_NE(MemoryFilePath(ws_.path()).parent_path(), ws_.path() / ".quorvane") << v;
  }
}

TEST_F(MemoryTest, SearchAndScores) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Set("build_system", "CMake with Ninja"));
  ASSERT_TRUE(m->Set("style", "two-space JSON, build in Debug"));
  ASSERT_TRUE(m->Set("build_tool", "ninja"));
  ASSERT_TRUE(m->Set("owner", "the platform team"));

  EXPECT_EQ(m->Search("", 0).size(), 4u);
  EXPECT_EQ(m->Search("", 2).size(), 2u);
  EXPECT_EQ(m->Search("NINJA", 0).size(), 2u);
  EXPECT_TRUE(m->Search("absent", 10).empty());

  auto results = m->SearchResults("workspace", "  Build ", 0);
  // "  Build " as a substring query finds nothing ("  build " is not in any fact), the
  // scoring query is trimmed: the hits come from the untrimmed query.
  EXPECT_TRUE(results.empty());
  results = m->SearchResults("workspace", "build", 0);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    EXPECT_EQ(r.Scope, "workspace");
    EXPECT_EQ(r.Path, m->FilePath().string());
    EXPECT_GT(r.Timestamp, 0);
    double want = r.Key == "build_system" ? 0.85 : r.Key == "build_tool" ? 0.85 : 0.65;
    EXPECT_DOUBLE_EQ(r.Score, want) << r.Key;
  }
  results = m->SearchResults("workspace", "ninja", 0);
  for (const auto& r : results) EXPECT_DOUBLE_EQ(r.Score, 0.65) << r.Key;
  results = m->SearchResults("workspace", "", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_DOUBLE_EQ(results[0].Score, 0.5);
}

TEST_F(MemoryTest, SnippetCutAt800BytesOnCharacterBoundary) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Set("exact", std::string(800, 'a')));
  ASSERT_TRUE(m->Set("long", std::string(801, 'b')));
  ASSERT_TRUE(m->Set("multi", std::string(799, 'c') + "é" + "d"));
  for (const auto& r : m->SearchResults("s", "", 0)) {
    std::string want = r.Key == "exact"  ? std::string(800, 'a')
                       : r.Key == "long" ? std::string(800, 'b') + "..."
                                         : std::string(799, 'c') + "...";
    EXPECT_EQ(r.Snippet, want) << r.Key;
  }
}

TEST_F(MemoryTest, PromptPartShowsThirtyFacts) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetSystemPromptPart(), "");
  ASSERT_TRUE(m->Set("only", "one fact"));
  EXPECT_EQ(m->GetSystemPromptPart(),
            "\n\n### 🧠 Permanent Memory (Project Facts)\nRetrieved from Quorvane workspace memory storage:\n"
            "- **only**: one fact\n");
  for (int i = 1; i < 31; ++i) ASSERT_TRUE(m->Set("fact" + std::to_string(i), "value"));
  ASSERT_EQ(m->GetAll().size(), 31u);
  std::string part = m->GetSystemPromptPart();
  auto lines = base::SplitLines(part);
  ASSERT_EQ(lines.size(), 2u + 2u + 30u + 1u);  // two empty lines, heading, source line, facts, marker
  EXPECT_EQ(lines.back(), "... (more memories hidden)");
  EXPECT_TRUE(base::EndsWith(part, "\n... (more memories hidden)\n"));
}

TEST_F(MemoryTest, ClearAndLegacyNotes) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AddLegacy("first note"));
  ASSERT_TRUE(m->AddLegacy("second note"));
  auto all = m->GetAll();
  // Both notes fall in the same second nearly always; then the second replaces the first.
  ASSERT_GE(all.size(), 1u);
  ASSERT_LE(all.size(), 2u);
  for (const auto& item : all) EXPECT_TRUE(item.Key.starts_with("note_")) << item.Key;
  if (all.size() == 1) {
    EXPECT_EQ(all[0].Value, "second note");
  }

  ASSERT_TRUE(m->Clear());
  EXPECT_TRUE(m->GetAll().empty());
  auto doc = base::json::Parse(*platform::ReadFile(m->FilePath()));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["memories"].is_object());
  EXPECT_TRUE((*doc)["memories"].empty());
}

TEST_F(MemoryTest, WritersFromSeveralThreadsAllReachTheFile) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&m, w] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(m->Set("w" + std::to_string(w) + "_" + std::to_string(i), "fact"));
        (void)m->Search("fact", 3);
        (void)m->GetSystemPromptPart();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetAll().size(), 40u);
}

}  // namespace
}  // namespace quorvane::memory
