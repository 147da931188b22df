/*
 * Runs the indexer over small temporary workspaces and checks which passages it stores, which
 * texts it sends for embedding and how searches rank the results. The fixture wires a store, a
 * counting fake embedder and an indexer together, so after a run a test can look at both ends: the
 * documents kept and the texts received. Further runs over the same store show what is reused,
 * refused or kept after a failure. One case swaps the fake for a real HTTP client talking to a
 * local server, and two others check the import graph and the status JSON without any indexing.
 */
#include "index/semantic.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/fs.hpp"
#include "provider/openai.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::index {
namespace {

namespace fs = std::filesystem;

// Counts what it embeds; every text gets the same unit vector, so scores differ only by
// the rank boost. Can fail on a chosen call or hold a call until released.
class CountingEmbedder : public Embedder {
 public:
  // Stored vectors are tied to this text: a run with fake/m1 over passages already embedded by
  // fake/m1 reuses them, while fake/m2 makes the indexer embed them again.
  explicit CountingEmbedder(std::string identity = "fake/m1") : identity_(std::move(identity)) {}
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      const std::vector<std::string>& texts) override {
    // The lock is held for the whole call, so calls are counted and recorded one at a time. Only
    // the wait below gives it up, which lets WaitHeld and Release get in while a call is parked.
    std::unique_lock lock(mu_);
    const int call = ++calls;
    if (hold) {
      held = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold; });
    }
    // Sits after the count and before the recording, so a failed call uses up a number but leaves
    // batches and embedded untouched.
    if (call == fail_on_call) return base::Fail("boom");
    batches.push_back(texts.size());
    for (const auto& t : texts) embedded.push_back(t);
    // The length is 1 (0.36 + 0.64), so two such vectors have a cosine of 1 and expected scores
    // can be worked out by hand.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{0.6f, 0.8f});
  }
  std::string Identity() const override { return identity_; }

  // Blocks until a call is parked inside Embed. Release leaves held set, so this marks the first
  // parked call of an embedder.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held; });
  }
  // The flag has to be cleared before the parked call can go on: it rechecks hold on waking and
  // would otherwise sleep again.
  void Release() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }
  // Leaves calls running on, so a later fail_on_call has to be set relative to it.
  void Reset() {
    std::lock_guard lock(mu_);
    embedded.clear();
    batches.clear();
  }

  // Tests touch these fields without the lock, which works because they do so before a run starts
  // or after it has returned.
  int calls = 0;
  // Counts from 1. Since calls is raised before the comparison, the default 0 never matches.
  int fail_on_call = 0;
  bool hold = false;
  bool held = false;
  std::vector<std::string> embedded;
  std::vector<size_t> batches;

 private:
  std::string identity_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Member order matters: home comes first because IndexStorePath gives a path below the product
// folder of that home, and store and indexer are built from the members above them.
struct SemanticFixture : ::testing::Test {
  test::TempHome home;
  test::TempDir ws{"qv-sem"};
  std::shared_ptr<LocalStore> store = std::make_shared<LocalStore>(IndexStorePath(ws.path()));
  std::shared_ptr<CountingEmbedder> embedder = std::make_shared<CountingEmbedder>();
  Indexer indexer{store, embedder, ws.path()};

  // Keeps the snapshot's order, so comparing the whole list checks the order of passages as well
  // as their ids.
  std::vector<std::string> StoredIds() const {
    std::vector<std::string> out;
    for (const auto& d : store->Snapshot()) out.push_back(d->ID);
    return out;
  }
  // Gives null when no stored document has the id; the result shares ownership, so it stays valid
  // after a later run replaces the store's content.
  std::shared_ptr<const Document> Stored(const std::string& id) const {
    for (const auto& d : store->Snapshot()) {
      if (d->ID == id) return d;
    }
    return nullptr;
  }
};

// Covers the two kinds of passage: one per definition, or chunks of 50 lines where a file has no
// definitions. The text file, the dot folder and node_modules must leave no trace in the ids.
TEST_F(SemanticFixture, PassagesOfDefinitionsAndChunks) {
  ws.Write("main.go", "package main\n\nimport \"fmt\"\n\nfunc Hello() {\n\tfmt.Println(\"hi\")\n}\n");
  ws.Write("empty.go", "");
  ws.Write("empty.py", "");
  ws.Write("only_imports.go", "package x\n\nimport (\n\t\"os\"\n\t\"strings\"\n)\n");
  std::string py;
  for (int i = 1; i <= 120; ++i) py += "x" + std::to_string(i) + " = 1\n";
  ws.Write("lib/long.py", py);  // 121 lines: the final line feed leaves an empty one
  ws.Write("notes.txt", "not source");
  ws.Write(".github/ci.js", "function hidden() {}\n");
  ws.Write("node_modules/dep/x.js", "function dep() {}\n");

  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));
  // 121 lines make chunks 1-50, 51-100 and 101-121. In main.go only the function becomes a
  // passage, while only_imports.go has no definition and is taken whole. An empty Go file gives
  // nothing, but an empty Python file still gives one chunk.
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"empty.py:1-1", "lib/long.py:1-50", "lib/long.py:51-100",
                                                   "lib/long.py:101-121", "main.go:5-7", "only_imports.go:1-7"}));
  auto hello = Stored("main.go:5-7");
  ASSERT_TRUE(hello);
  // The header lines are part of the embedded text, and the definition ends at its closing brace
  // without the line feed.
  EXPECT_EQ(hello->Content, "// File: main.go\n// function: Hello\nfunc Hello() {\n\tfmt.Println(\"hi\")\n}");
  EXPECT_EQ(hello->FilePath, "main.go");
  EXPECT_EQ(hello->Meta.at("type"), MetaValue("function"));
  EXPECT_EQ(hello->Meta.at("name"), MetaValue("Hello"));
  EXPECT_EQ(hello->Meta.at("imports"), MetaValue(std::vector<std::string>{"fmt"}));
  EXPECT_EQ(hello->Embedding, (std::vector<float>{0.6f, 0.8f}));

  EXPECT_EQ(Stored("empty.py:1-1")->Content, "// File: empty.py (Lines 1-1)\n");
  EXPECT_FALSE(Stored("empty.py:1-1")->Meta.contains("imports"));
  EXPECT_EQ(Stored("lib/long.py:101-121")->Content.substr(0, 50), "// File: lib/long.py (Lines 101-121)\nx101 = 1\nx102");
  EXPECT_EQ(Stored("only_imports.go:1-7")->Meta.at("imports"), MetaValue(std::vector<std::string>{"os", "strings"}));
  for (const auto& d : store->Snapshot()) EXPECT_TRUE(d->Meta.contains("pagerank")) << d->ID;

  const IndexStatus st = indexer.GetStatus();
  EXPECT_FALSE(st.IsIndexing);
  EXPECT_EQ(st.TotalDocs, 6);
  EXPECT_TRUE(st.ProviderConfigured);
  EXPECT_GT(st.LastIndexedAt, 0);
  EXPECT_EQ(st.Error, "");
  // The file on disk holds the same passages.
  auto reloaded = LocalStore::Open(IndexStorePath(ws.path()));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Count(), 6u);
}

TEST_F(SemanticFixture, LongTextsAreCutAtACharacterWithin8000Bytes) {
  // A definition whose text is 3 + 2 x 5000 bytes of two-byte characters.
  std::string body;
  // 27 bytes of code stand before the first of these characters. That leaves 7973 bytes up to the
  // limit, an odd number, so 3986 whole characters fit and the text ends at 27 + 7972 = 7999.
  for (int i = 0; i < 5000; ++i) body += "é";
  ws.Write("big.js", "function big() {\n  return '" + body + "';\n}\n");
  ws.Write("min.py", std::string(20000, 'a') + "\nb\n");
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));

  auto big = Stored("big.js:1-3");
  ASSERT_TRUE(big);
  const std::string head = "// File: big.js\n// function: big\n";
  ASSERT_TRUE(big->Content.starts_with(head));
  const std::string text = big->Content.substr(head.size());
  EXPECT_EQ(text.size(), 7999u);  // byte 8000 would split a character
  EXPECT_TRUE(text.starts_with("function big() {\n  return '"));
  // The cut shortens the text only; the line range still covers the whole definition.
  EXPECT_EQ(big->LineEnd, 3);

  auto chunk = Stored("min.py:1-3");
  ASSERT_TRUE(chunk);
  // The header is not counted against the limit: the first 8000 letters follow it in full, and the
  // line with b is lost although the id says 1-3.
  EXPECT_EQ(chunk->Content, "// File: min.py (Lines 1-3)\n" + std::string(8000, 'a'));
  // The 100 bytes above the limit leave room for the header lines.
  for (const auto& t : embedder->embedded) EXPECT_LE(t.size(), 8100u);
}

// Both a.js and b.js import utils, so its file gathers rank from two sources. The fake embedder
// makes the texts equally similar to the query, which leaves the rank as the one thing that can
// order the results.
TEST_F(SemanticFixture, ImportGraphRanksAndSearchBoosts) {
  ws.Write("src/utils.js", "function util() { return 1; }\n");
  ws.Write("a.js", "import u from 'utils';\nfunction a() { return u; }\n");
  ws.Write("b.js", "import u from 'utils';\nfunction b() { return u; }\n");
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));

  auto rank = [&](const std::string& id) { return *Stored(id)->Meta.at("pagerank").AsDouble(); };
  // With three files the base rank is 0.15 / 3 = 0.05. The two importers each pass on their 0.05
  // through a single link, giving 0.05 + 0.85 x 0.1 = 0.135.
  EXPECT_NEAR(rank("src/utils.js:1-1"), 0.05 + 0.85 * 0.1, 1e-12);
  EXPECT_NEAR(rank("a.js:2-2"), 0.05, 1e-12);
  EXPECT_NEAR(rank("b.js:2-2"), 0.05, 1e-12);

  auto results = indexer.Search(base::Context::Background(), "util", 5);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].Doc->ID, "src/utils.js:1-1");
  // The score is the cosine plus 100 times the rank: 1 + 13.5 here, and 1 + 5 for each of the
  // importers, whose mutual order is left open.
  EXPECT_NEAR((*results)[0].Score, 1 + 13.5, 1e-6);
  EXPECT_NEAR((*results)[1].Score, 1 + 5.0, 1e-6);
  // The boost is not written into the stored document.
  EXPECT_NEAR(rank("src/utils.js:1-1"), 0.135, 1e-12);
  auto one = indexer.Search(base::Context::Background(), "util", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// A bare name matches a file without its folder and extension, so utils finds src/utils.js; a name
// with the extension, as in b.go, matches too.
TEST(DependencyGraph, ResolvesBareImportsNotRelativeOnes) {
  auto doc = [](std::string path, std::vector<std::string> imports) {
    Document d;
    d.FilePath = std::move(path);
    d.Meta["imports"] = MetaValue(imports);
    return d;
  };
  DependencyGraph g;
  g.BuildGraph({doc("src/utils.js", {}), doc("a.js", {"./utils", "utils", "utils", "a"}), doc("b.go", {"a.js"})});
  EXPECT_EQ(g.Nodes().at("a.js").Imports, (std::vector<std::string>{"src/utils.js"}));  // no self link, no repeat
  EXPECT_EQ(g.Nodes().at("a.js").OutDegree, 1);
  EXPECT_EQ(g.Nodes().at("src/utils.js").ReferencedBy, (std::vector<std::string>{"a.js"}));
  EXPECT_EQ(g.Nodes().at("b.go").Imports, (std::vector<std::string>{"a.js"}));
  // Imports metadata of another shape counts as none.
  Document odd;
  odd.FilePath = "c.js";
  // A plain text instead of a list. The graph does hold a utils.js it could match, so the empty
  // result shows that the shape was rejected and not that the name was unknown.
  odd.Meta["imports"] = "utils";
  DependencyGraph g2;
  g2.BuildGraph({doc("utils.js", {}), odd});
  EXPECT_TRUE(g2.Nodes().at("c.js").Imports.empty());
}

TEST_F(SemanticFixture, DisabledAndOverlappingRuns) {
  ws.Write("a.go", "package a\n\nfunc A() {}\n");
  // An indexer without an embedder can still be built; the failure comes with the call, and
  // IndexAll also records it in the status.
  Indexer none(store, nullptr, ws.path());
  auto r = none.IndexAll(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "semantic index disabled: no embedding provider configured");
  EXPECT_EQ(none.GetStatus().Error, r.error().message());
  EXPECT_EQ(none.Search(base::Context::Background(), "q", 3).error().message(),
            "semantic search disabled: no embedding provider configured");

  // Has to be set before the thread starts. WaitHeld then returns only once the first run is
  // inside Embed, so the overlap does not depend on timing.
  embedder->hold = true;
  std::thread first([&] { EXPECT_TRUE(indexer.IndexAll(base::Context::Background())); });
  embedder->WaitHeld();
  auto second = indexer.IndexAll(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "indexing already in progress");
  const IndexStatus during = indexer.GetStatus();
  EXPECT_TRUE(during.IsIndexing);
  // The refusal goes to the second caller alone; the status keeps describing the run in progress.
  EXPECT_EQ(during.Error, "");
  EXPECT_EQ(during.TotalDocs, 0);  // searches see the old content until the run ends
  // Must come before the join, since the first run cannot finish while its call is parked.
  embedder->Release();
  first.join();
  EXPECT_EQ(indexer.GetStatus().TotalDocs, 1);
  EXPECT_FALSE(indexer.GetStatus().IsIndexing);
}

TEST_F(SemanticFixture, FailedBatchLeavesTheIndexAsItWas) {
  // Two-digit names keep path order equal to number order, so f00.go is the first stored document.
  // Each file gives one passage, hence 25 texts in batches of 20 and 5.
  for (int i = 0; i < 25; ++i) ws.Write(fmt::format("f{:02}.go", i), fmt::format("package f\n\nfunc F{}() {{}}\n", i));
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));
  EXPECT_EQ(embedder->batches, (std::vector<size_t>{20, 5}));
  const std::string before = platform::ReadFile(IndexStorePath(ws.path())).value();

  // Renaming every function makes all 25 passages new. With unchanged text the vectors would be
  // reused and the failing call would never happen.
  for (int i = 0; i < 25; ++i) ws.Write(fmt::format("f{:02}.go", i), fmt::format("package f\n\nfunc G{}() {{}}\n", i));
  // The first run used calls 1 and 2, so this is 4: call 3 succeeds with 20 texts and call 4
  // fails.
  embedder->fail_on_call = embedder->calls + 2;  // the second batch fails
  auto r = indexer.IndexAll(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to generate embeddings: boom");
  EXPECT_EQ(indexer.GetStatus().Error, "failed to generate embeddings: boom");
  // The 20 vectors that did arrive are dropped as well: neither the file nor the store in memory
  // takes on part of a failed run.
  EXPECT_EQ(platform::ReadFile(IndexStorePath(ws.path())).value(), before);
  EXPECT_EQ(store->Snapshot()[0]->Content, "// File: f00.go\n// function: F0\nfunc F0() {}");
}

TEST_F(SemanticFixture, OnlyChangedPassagesAreEmbeddedAgain) {
  ws.Write("a.go", "package a\n\nfunc A() {}\n\nfunc A2() {}\n");
  ws.Write("b.go", "package b\n\nfunc B() {}\n");
  ws.Write("c.py", "def c():\n    pass\n");
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));
  // Two functions in a.go and one each in b.go and c.py.
  EXPECT_EQ(embedder->embedded.size(), 4u);

  embedder->Reset();
  ws.Write("b.go", "package b\n\nfunc B() { return }\n");
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));
  EXPECT_EQ(embedder->embedded, (std::vector<std::string>{"// File: b.go\n// function: B\nfunc B() { return }"}));
  EXPECT_EQ(store->Count(), 4u);
  // Passages that were not sent again must still carry their old vector of two numbers.
  for (const auto& d : store->Snapshot()) EXPECT_EQ(d->Embedding.size(), 2u) << d->ID;

  // The kept vectors survive a restart: they are read back with their embedder.
  embedder->Reset();
  auto reopened = LocalStore::Open(IndexStorePath(ws.path()));
  ASSERT_TRUE(reopened);
  Indexer again(std::shared_ptr<LocalStore>(std::move(*reopened)), embedder, ws.path());
  ASSERT_TRUE(again.IndexAll(base::Context::Background()));
  EXPECT_TRUE(embedder->embedded.empty());

  // Another embedder, or one that cannot say what it is, re-embeds everything.
  for (std::string identity : {"fake/m2", ""}) {
    auto other = std::make_shared<CountingEmbedder>(identity);
    // The files do not change between the rounds, so the embedder alone makes the four passages
    // new work.
    indexer.SetProvider(other);
    ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));
    EXPECT_EQ(other->embedded.size(), 4u) << identity;
  }
}

TEST_F(SemanticFixture, TwoWorkspacesKeepTheirOwnIndex) {
  test::TempDir other{"qv-sem-b"};
  ws.Write("a.go", "package a\n\nfunc OnlyInA() {}\n");
  other.Write("b.go", "package b\n\nfunc OnlyInB() {}\n");
  EXPECT_NE(IndexStorePath(ws.path()), IndexStorePath(other.path()));
  EXPECT_EQ(IndexStorePath(ws.path()).filename(), "index.vdb");
  EXPECT_TRUE(IndexStorePath(ws.path()).string().starts_with((home.ProductDir() / "index").string()));
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));

  auto store_b = LocalStore::Open(IndexStorePath(other.path()));
  ASSERT_TRUE(store_b);
  Indexer b(std::shared_ptr<LocalStore>(std::move(*store_b)), embedder, other.path());
  ASSERT_TRUE(b.IndexAll(base::Context::Background()));
  auto hits = b.Search(base::Context::Background(), "only", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The embedder scores any text alike, so a document from the first workspace would show up here
  // if the two shared an index.
  EXPECT_EQ((*hits)[0].Doc->FilePath, "b.go");
  // Read from disk after the second run, which shows that it did not overwrite the first
  // workspace's file.
  EXPECT_EQ(LocalStore::Open(IndexStorePath(ws.path())).value()->Snapshot()[0]->FilePath, "a.go");
}

TEST(ProviderEmbedder, ForwardsToTheOpenAICompatibleClientInRequestsOfTwenty) {
  test::TempHome home;
  test::TempDir ws{"qv-sem-http"};
  std::string py;
  for (int i = 0; i < 45 * 50; ++i) py += "v = " + std::to_string(i) + "\n";
  py.pop_back();  // exactly 2250 lines: 45 chunks
  ws.Write("big.py", py);

  test::HttpServer server;
  // One answer per expected request, in order, with as many vectors as that request has texts: 45
  // = 20 + 20 + 5.
  for (size_t n : {20u, 20u, 5u}) {
    base::Json data = base::Json::array();
    // 0.25 and 0.5 are exact as floats, so the stored vectors can be compared with plain equality.
    for (size_t i = 0; i < n; ++i) data.push_back({{"embedding", {0.25, 0.5}}, {"index", i}});
    server.Enqueue("/v1/embeddings", test::HttpResponse::Json(200, base::json::Dump(base::Json{{"data", data}})));
  }
  auto client = std::make_shared<provider::OpenAIProvider>("sk-test", "gpt-test", server.url() + "/v1", "", "", 0);
  auto embedder = std::make_shared<ProviderEmbedder>(client, "text-embedding-3-small");
  EXPECT_EQ(embedder->Identity(), client->Name() + "/text-embedding-3-small");
  auto store = std::make_shared<LocalStore>(ws / "index.vdb");
  Indexer indexer(store, embedder, ws.path());
  ASSERT_TRUE(indexer.IndexAll(base::Context::Background()));

  std::vector<size_t> sizes;
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.path, "/v1/embeddings");
    auto body = base::json::Parse(req.body);
    ASSERT_TRUE(body);
    sizes.push_back((*body)["input"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(store->Count(), 45u);
  for (const auto& d : store->Snapshot()) EXPECT_EQ(d->Embedding, (std::vector<float>{0.25f, 0.5f}));
}

}  // namespace
}  // namespace quorvane::index

namespace quorvane::index {
namespace {

TEST_F(SemanticFixture, UnreadableFilesAreLoggedAndLeftOut) {
  ws.Write("ok.go", "package ok\n\nfunc Ok() {}\n");
  // The target is never created, so the walk finds the link but reading it fails.
  std::filesystem::create_symlink(ws / "missing.go", ws / "dangling.go");
  base::log::UseCapture();
  auto r = indexer.IndexAll(base::Context::Background());
  const std::string logged = base::log::Captured();
  // Logging goes back to stderr before the first ASSERT, because a failing ASSERT leaves the test
  // at once and later tests would keep writing into the capture.
  base::log::UseStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(logged.find("Warning: failed to index file " + (ws / "dangling.go").string()), std::string::npos) << logged;
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"ok.go:3-3"}));

  // A run over a root that is gone fails and keeps the index.
  Indexer gone(store, embedder, ws / "nope");
  EXPECT_FALSE(gone.IndexAll(base::Context::Background()));
  EXPECT_NE(gone.GetStatus().Error, "");
  EXPECT_EQ(store->Count(), 1u);
}

// The first three fields are written even when false or 0; the time, the duration and the error
// appear only when set.
TEST(IndexStatusJson, LeavesOutEmptyFields) {
  EXPECT_EQ(base::json::Dump(ToJson(IndexStatus{})),
            R"({"is_indexing":false,"total_docs":0,"provider_configured":false})");
  EXPECT_EQ(base::json::Dump(ToJson(IndexStatus{true, 4, true, 1700000000000, 12, "boom"})),
            R"({"is_indexing":true,"total_docs":4,"provider_configured":true,"last_indexed_at":1700000000000,)"
            R"("duration_ms":12,"error":"boom"})");
}

}  // namespace
}  // namespace quorvane::index
