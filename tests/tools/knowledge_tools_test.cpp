// The memory tools over a real workspace memory file, and read_definitions over real
// source files: types, letter case, ignored files reached through links, artifacts.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "host/native_host.hpp"
#include "memory/memory.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"
#include "tools/executor.hpp"
#include "tools/index_search.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;

base::Context Session() { return protocol::WithSessionID(base::Context::Background(), "s-1"); }

std::string ErrorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// A workspace on a native host with an ignore file; with a memory file unless told not.
struct Knowledge {
  explicit Knowledge(bool with_memory = true) {
    ws.Write(".quorvaneignore", ".env\nsecret/\n");
    ExecutorDeps deps;
    deps.host = host::NewNativeHost(ws.path().string());
    if (with_memory) {
      auto m = memory::Manager::New(ws.path());
      if (!m) throw std::runtime_error(m.error().message());
      mem = *m;
      deps.memory = mem;
    }
    exec = NewNativeExecutor(std::move(deps));
  }
  base::Result<std::string> Run(const std::string& tool, const base::Json& args) {
    return exec->Execute(Session(), tool, base::RawJson{base::json::Dump(args)});
  }

  quorvane::test::TempHome home;  // the memory file lives under the product folder
  quorvane::test::TempWorkspace ws;
  std::shared_ptr<memory::Manager> mem;
  std::unique_ptr<NativeExecutor> exec;
};

TEST(MemoryTools, RefuseWithoutMemoryBeforeDecoding) {
  Knowledge k(false);
  for (std::string tool : {"remember", "recall"}) {
    EXPECT_EQ(ErrorOf(k.exec->Execute(Session(), tool, base::RawJson{"{not json"})), "memory manager not initialized")
        << tool;
  }
}

TEST(MemoryTools, RememberStoresRecallFindsAtMostTenAndSecretsAreRefused) {
  Knowledge k;
  EXPECT_EQ(ErrorOf(k.Run("recall", {{"query", "deploy"}})), "<ok: No relevant memories found.>");

  auto r = k.Run("remember", {{"Key", "deploy_cmd"}, {"value", "make deploy"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Remembered: deploy_cmd = make deploy");
  EXPECT_EQ(k.mem->Get("deploy_cmd"), std::make_pair(std::string("make deploy"), true));
  // The fact is on disk: a second manager over the same workspace finds it.
  auto again = memory::Manager::New(k.ws.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get("deploy_cmd").first, "make deploy");

  ASSERT_TRUE(k.Run("remember", {{"key", "build"}, {"value", "ninja -C build"}}));
  EXPECT_EQ(ErrorOf(k.Run("recall", {{"query", "BUILD"}})), "<ok: Found memories:\n- build: ninja -C build\n>");

  // A secret-looking value is refused and not stored.
  EXPECT_EQ(ErrorOf(k.Run("remember", {{"key", "gh"}, {"value", "token ghp_0123456789abcdefghijABCDEFGHIJ012345"}})),
            std::string("failed to save memory: ") + memory::kSecretRefusal);
  EXPECT_FALSE(k.mem->Get("gh").second);

  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(k.Run("remember", {{"key", "fact_" + std::to_string(i)}, {"value", "v"}}));
  }
  auto many = k.Run("recall", {{"query", "fact_"}});
  ASSERT_TRUE(many);
  EXPECT_EQ(std::count(many->begin(), many->end(), '\n'), 11) << *many;  // heading and ten hits

  EXPECT_EQ(ErrorOf(k.Run("remember", {{"key", 3}, {"value", "x"}})),
            "invalid arguments: cannot decode number into field key of type string");
}

constexpr const char* kGo = R"(package demo

type Point struct {
	X, Y int
}

func (p Point) Len() int {
	return p.X
}

func Hello() {}
)";

constexpr const char* kJs = R"(function greet() {
  return 1;
}
)";

TEST(ReadDefinitions, FileTypesAndTheirTexts) {
  Knowledge k(false);
  k.ws.Write("src/main.go", kGo);
  k.ws.Write("main.GO", kGo);
  k.ws.Write("web/app.js", kJs);
  k.ws.Write("tool.py", "def f():\n    return 1\n");
  k.ws.Write("empty.go", "package demo\n");
  k.ws.Write("broken.go", "package demo\nfunc (\n");
  k.ws.Write("Makefile", "all:\n");
  k.ws.Write("notes.txt", "x\n");
  struct Case {
    std::string path;
    std::string want;  // the answer, or the start of the error
  };
  const std::vector<Case> cases = {
      {"src/main.go",
       "<ok: Definitions in main.go:\n- [struct] Point (Lines 3-5)\n- [method] Len (Lines 7-9)\n"
       "- [function] Hello (Lines 11-11)\n>"},
      {"./src/../src/main.go", "<ok: Definitions in main.go:\n- [struct] Point (Lines 3-5)\n"},
      {(k.ws.path() / "src/main.go").string(), "<ok: Definitions in main.go:\n"},
      {"main.GO", "unsupported file type: .GO (supported: .go, .js, .ts, .py, .rs)"},
      {"web/app.js", "<ok: Definitions in app.js:\n- [function] greet (Lines 1-3)\n>"},
      {"tool.py", "tree-sitter parse error: "},
      {"empty.go", "<ok: No definitions found.>"},
      {"broken.go", "parse error: "},
      {"Makefile", "unsupported file type:  (supported: .go, .js, .ts, .py, .rs)"},
      {"notes.txt", "unsupported file type: .txt (supported"},
      {"missing.go", "read file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got = ErrorOf(k.Run("read_definitions", {{"path", c.path}}));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST(ReadDefinitions, IgnoredFilesAreRefusedUnderEverySpelling) {
  Knowledge k(false);
  k.ws.Write(".env", "package env\n");
  k.ws.Write("secret/keys.go", "package keys\nfunc Key() {}\n");
  fs::create_symlink(k.ws.path() / "secret/keys.go", k.ws.path() / "keys.go");
  fs::create_symlink(k.ws.path() / "secret", k.ws.path() / "open");
  for (const std::string& path : std::vector<std::string>{"secret/keys.go", "./secret/keys.go", "src/../secret/keys.go", "keys.go", "open/keys.go",
                           (k.ws.path() / "secret/keys.go").string()}) {
    SCOPED_TRACE(path);
    std::string got = ErrorOf(k.Run("read_definitions", {{"path", path}}));
    EXPECT_EQ(got.rfind("quorvaneignore: ", 0), 0u) << got;
  }
}

TEST(ReadDefinitions, ArtifactNamesAreReadFromTheSessionFolder) {
  Knowledge k(false);
  k.ws.Write(".quorvane/artifacts/s-1/walkthrough.go", "package a\nfunc InArtifacts() {}\n");
  k.ws.Write("docs/walkthrough.go", "package a\nfunc InDocs() {}\n");
  EXPECT_EQ(ErrorOf(k.Run("read_definitions", {{"path", "docs/walkthrough.go"}})),
            "<ok: Definitions in walkthrough.go:\n- [function] InArtifacts (Lines 2-2)\n>");
}

// Every text gets the same vector: the order of hits comes from the index alone.
class FlatEmbedder : public index::Embedder {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      const std::vector<std::string>& texts) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{0.6f, 0.8f});
  }
  std::string Identity() const override { return "flat/1"; }
};

TEST(CodebaseSearch, SectionsOfTheRealIndexWithIgnoredFilesLeftOut) {
  Knowledge k(false);
  for (int i = 0; i < 3; ++i) {
    k.ws.Write("pkg/f" + std::to_string(i) + ".go", "package pkg\n\nfunc F" + std::to_string(i) + "() {}\n");
  }
  k.ws.Write("secret/hidden.go", "package secret\n\nfunc Hidden() {}\n");
  auto store = std::make_shared<index::LocalStore>(index::IndexStorePath(k.ws.path()));
  auto indexer = std::make_shared<index::Indexer>(store, std::make_shared<FlatEmbedder>(), k.ws.path());
  ASSERT_TRUE(indexer->IndexAll(base::Context::Background()));
  const auto docs = store->Snapshot();
  ASSERT_TRUE(std::any_of(docs.begin(), docs.end(), [](const auto& d) { return d->FilePath == "secret/hidden.go"; }))
      << "the index itself holds the ignored file";

  ExecutorDeps deps;
  deps.host = host::NewNativeHost(k.ws.path().string());
  deps.indexer = NewIndexSearch(indexer);
  auto exec = NewNativeExecutor(std::move(deps));
  auto run = [&](const base::Json& args) {
    return exec->Execute(Session(), "codebase_search", base::RawJson{base::json::Dump(args)});
  };

  auto all = run({{"query", "functions"}, {"limit", 50}});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->rfind("Semantic search results for 'functions':\n\n", 0), 0u) << *all;
  EXPECT_NE(all->find("--- pkg/f1.go (Lines 3-3, Score: "), std::string::npos) << *all;
  EXPECT_NE(all->find("func F1() {}\n\n"), std::string::npos) << *all;
  EXPECT_EQ(all->find("Hidden"), std::string::npos) << "an ignored file's passages are left out";
  const std::regex header(R"(--- \S+ \(Lines \d+-\d+, Score: \d+\.\d\d\) ---\n)");
  auto count = [&](const std::string& text) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), header), std::sregex_iterator());
  };
  EXPECT_EQ(count(*all), 3);

  for (int i = 3; i < 9; ++i) {
    k.ws.Write("pkg/f" + std::to_string(i) + ".go", "package pkg\n\nfunc F" + std::to_string(i) + "() {}\n");
  }
  ASSERT_TRUE(indexer->IndexAll(base::Context::Background()));
  auto capped = run({{"query", "functions"}, {"limit", 0}});
  ASSERT_TRUE(capped);
  EXPECT_LE(count(*capped), 5);
  EXPECT_GE(count(*capped), 4);  // at most one of the five best is the ignored file

  ExecutorDeps none;
  none.host = deps.host;
  EXPECT_EQ(ErrorOf(NewNativeExecutor(std::move(none))->Execute(Session(), "codebase_search", base::RawJson{"{x"})),
            "code indexing is not enabled or indexer not initialized");
  EXPECT_EQ(NewIndexSearch(nullptr), nullptr);
}

}  // namespace
}  // namespace quorvane::tools::test
