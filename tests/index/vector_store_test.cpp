/*
 * Checks the vector store from its file format up to searches and concurrent saves. Documents are
 * added in memory, encoded to JSON by a save and decoded again by an open, and the cases compare
 * both ends of that path, bit for bit where floats are concerned. Damaged input goes straight to
 * the decoder, while search cases never touch the disk and look only at scores and order. The last
 * case lets a second process and several threads save to one path at the same time.
 */
#include "index/vector_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "platform/fs.hpp"

namespace quorvane::index {
namespace {

// Leaves the other fields at their defaults; an empty embedding stands for a document that was
// never embedded.
Document Doc(std::string id, std::vector<float> embedding) {
  Document d;
  d.ID = std::move(id);
  d.Embedding = std::move(embedding);
  return d;
}

std::vector<std::string> Ids(const std::vector<SearchResult>& r) {
  std::vector<std::string> out;
  for (const auto& x : r) out.push_back(x.Doc->ID);
  return out;
}

TEST(LocalStore, WritesTheDocumentedBytes) {
  test::TempDir dir;
  // Neither folder exists yet; Save has to create them.
  LocalStore store(dir / "sub" / "deeper" / "s.vdb");
  Document a;
  a.ID = "a.go:1-3";
  a.FilePath = "a.go";
  a.Content = "say \"hi\"\n";
  a.LineStart = 1;
  a.LineEnd = 3;
  a.Embedding = {0.1f, 0.2f, 0.3f};
  a.Meta["pagerank"] = 0.25;
  a.Meta["imports"] = MetaValue(std::vector<std::string>{"fmt", "os"});
  a.Meta["count"] = 3;
  Document b;  // never embedded, no metadata
  b.ID = "k";
  b.Content = "c";
  store.Add({a, b});
  ASSERT_TRUE(store.Save());
  // Metadata keys come out sorted, although pagerank was set first. A document without a vector
  // gets null, and one without metadata gets no such key at all.
  EXPECT_EQ(dir.Read("sub/deeper/s.vdb"),
            R"([{"id":"a.go:1-3","file_path":"a.go","content":"say \"hi\"\n","line_start":1,"line_end":3,)"
            R"("embedding":[0.1,0.2,0.3],"metadata":{"count":3,"imports":["fmt","os"],"pagerank":0.25}},)"
            R"({"id":"k","file_path":"","content":"c","line_start":0,"line_end":0,"embedding":null}])");

  // Reading back: the same vectors bit for bit, numbers as doubles, lists as lists of values.
  auto loaded = LocalStore::Open(store.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto docs = (*loaded)->Snapshot();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]->Embedding, a.Embedding);
  EXPECT_EQ(docs[0]->Content, a.Content);
  // JSON has a single number type, so the integer 3 comes back as the double 3.0.
  EXPECT_EQ(docs[0]->Meta.at("count"), MetaValue(3.0));
  EXPECT_EQ(docs[0]->Meta.at("imports"), MetaValue(MetaValue::List{MetaValue("fmt"), MetaValue("os")}));
  EXPECT_TRUE(docs[1]->Embedding.empty());
  EXPECT_TRUE(docs[1]->Meta.empty());
}

TEST(LocalStore, FloatsRoundTripExactly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  Document d = Doc("x", {});
  // The exponent runs from -30 to 29 and starts over every 60 values, so very small and very large
  // numbers are covered while 2 x 10^29 stays well within float range.
  for (int i = 0; i < 2000; ++i) d.Embedding.push_back(dist(rng) * std::pow(10.0f, static_cast<float>(i % 60 - 30)));
  d.Embedding.push_back(0.0f);
  d.Embedding.push_back(-0.0f);
  d.Embedding.push_back(std::numeric_limits<float>::denorm_min());
  d.Embedding.push_back(std::numeric_limits<float>::max());
  auto text = EncodeDocuments({std::make_shared<const Document>(d)});
  ASSERT_TRUE(text);
  auto back = DecodeDocuments(*text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  ASSERT_EQ((*back)[0].Embedding.size(), d.Embedding.size());
  for (size_t i = 0; i < d.Embedding.size(); ++i) {
    // Bits are compared because plain equality would take 0.0 and -0.0 for the same value.
    EXPECT_EQ(std::bit_cast<uint32_t>((*back)[0].Embedding[i]), std::bit_cast<uint32_t>(d.Embedding[i])) << i;
  }
  // A vector that JSON cannot hold is a save error, not a broken file.
  d.Embedding = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_FALSE(EncodeDocuments({std::make_shared<const Document>(d)}));
}

TEST(LocalStore, MissingAndInvalidFiles) {
  test::TempDir dir;
  auto missing = LocalStore::Open(dir / "none" / "index.vdb");
  ASSERT_TRUE(missing);
  // A missing file counts as an empty store, and opening it creates nothing on disk; only the save
  // does.
  EXPECT_EQ((*missing)->Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  ASSERT_TRUE((*missing)->Save());
  EXPECT_EQ(dir.Read("none/index.vdb"), "[]");

  struct Case {
    std::string text;
    bool ok;
    size_t count;
  };
  // JSON null is accepted as an empty list. Cut-off text and fields of the wrong type must fail
  // the whole file instead of dropping one document.
  const std::vector<Case> cases = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"id":"a","embedding":[1,2.5e-3]}])", true, 1},
      {"[{\"id\":\"a\",", false, 0},
      {"not json", false, 0},
      {R"([{"id":"a","embedding":["x"]}])", false, 0},
      {R"([{"id":"a","line_start":"one"}])", false, 0},
      {R"([{"id":"a","metadata":[1]}])", false, 0},
  };
  for (const auto& c : cases) {
    dir.Write("f.vdb", c.text);
    auto store = LocalStore::Open(dir / "f.vdb");
    EXPECT_EQ(store.has_value(), c.ok) << c.text;
    if (store) {
      EXPECT_EQ((*store)->Count(), c.count) << c.text;
    }
  }
  // A failed reload keeps what the store held.
  LocalStore kept(dir / "f.vdb");
  // The file still holds the last case above, whose metadata is a list, so the load is bound to
  // fail.
  kept.Add({Doc("a", {1})});
  EXPECT_FALSE(kept.Load());
  EXPECT_EQ(kept.Count(), 1u);
}

TEST(LocalStore, DamagedFilesFailCleanly) {
  // Every prefix and every single-byte change of a valid file decodes or fails; none crashes.
  const std::string good =
      R"([{"id":"a\u00e9","file_path":"p","content":"x\ny","line_start":1,"line_end":2,)"
      R"("embedding":[0.5,-1e-3,3],"metadata":{"l":["s",1,null,{"o":true}],"n":2.5}}])";
  ASSERT_TRUE(DecodeDocuments(good));
  // The closing bracket is the last byte, so no shorter prefix can be valid.
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(DecodeDocuments(good.substr(0, cut))) << cut;
  for (size_t i = 0; i < good.size(); ++i) {
    // Some of these changes leave valid JSON, for example when the byte already was that
    // character, so the result is ignored and only a normal return counts.
    for (char c : {'"', ',', ']', '}', '\\', 'e', '-', '\xff'}) {
      std::string bad = good;
      bad[i] = c;
      (void)DecodeDocuments(bad);
    }
  }
  // Objects inside metadata survive a round trip as their text.
  auto docs = DecodeDocuments(good).value();
  auto again = EncodeDocuments({std::make_shared<const Document>(docs[0])});
  ASSERT_TRUE(again);
  EXPECT_EQ(DecodeDocuments(*again).value(), docs);
}

// Ties follow an exchange sort, not a stable one. For 0.5, 0.5, 0.9 the last entry swaps places
// with the first, which gives 2, 1, 0; for 0.5, 0.9, 0.5 the swap of the first two gives 1, 0, 2.
TEST(SortTopResults, ExchangeOrderOfEqualScores) {
  struct Case {
    std::vector<double> scores;
    // May exceed the number of results, which keeps them all; 0 empties the list.
    size_t keep;
    std::vector<int> want;  // original positions
  };
  const std::vector<Case> cases = {
      {{0.5, 0.5, 0.9}, 3, {2, 1, 0}},
      {{0.5, 0.9, 0.5}, 3, {1, 0, 2}},
      {{0.5, 0.5, 0.9}, 1, {2}},
      {{0.1, 0.3, 0.2, 0.3, 0.0}, 2, {1, 3}},
      {{0.1, 0.3, 0.2, 0.3, 0.0}, 10, {1, 3, 2, 0, 4}},
      {{0.4, 0.2}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> r;
    for (size_t i = 0; i < c.scores.size(); ++i) {
      // The id records the original position, so the order can be read back after sorting.
      r.push_back({std::make_shared<const Document>(Doc(std::to_string(i), {})), c.scores[i]});
    }
    SortTopResults(r, c.keep);
    std::vector<int> got;
    for (const auto& x : r) got.push_back(std::stoi(x.Doc->ID));
    EXPECT_EQ(got, c.want);
  }
}

TEST(LocalStore, SearchScoresAndOrder) {
  LocalStore store("unused.vdb");
  auto empty = store.Search({1, 0}, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Against the query (1, 0), same has cosine 1 and half has 1 / sqrt(2). The sort first swaps
  // same with orth and then half with none, which leaves short, orth, none behind them.
  store.Add({Doc("orth", {0, 1}), Doc("none", {}), Doc("short", {1}), Doc("same", {2, 0}), Doc("half", {1, 1})});
  auto r = store.Search({1, 0}, 10);
  ASSERT_TRUE(r);
  // Zero scores (orthogonal, empty, other length) keep the exchange sort's order.
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"same", "half", "short", "orth", "none"}));
  EXPECT_DOUBLE_EQ((*r)[0].Score, 1.0);
  EXPECT_NEAR((*r)[1].Score, std::sqrt(0.5), 1e-12);
  EXPECT_EQ((*r)[2].Score, 0.0);
  EXPECT_EQ((*r)[2].Doc->ID, "short");  // other length: score 0, still returned
  EXPECT_EQ((*r)[4].Score, 0.0);

  auto top = store.Search({1, 0}, 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(Ids(*top), (std::vector<std::string>{"same", "half"}));
  // A query of length zero would mean dividing by zero; the score must be 0 and not NaN.
  auto zero = store.Search({0, 0}, 10);
  ASSERT_TRUE(zero);
  for (const auto& x : *zero) EXPECT_EQ(x.Score, 0.0);
  EXPECT_TRUE(store.Search({1, 0}, 0)->empty());

  // Results own their documents: still readable after the store lets go of them.
  store.Clear();
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ((*r)[0].Doc->ID, "same");
  EXPECT_EQ((*r)[0].Doc->Embedding, (std::vector<float>{2, 0}));
}

TEST(LocalStore, SearchScoresEqualThePlainFormulaBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  LocalStore store("unused.vdb");
  std::vector<Document> docs;
  for (int i = 0; i < 23; ++i) {  // not a multiple of the four scored together
    // Document 5 has another length than the query and document 9 is all zeros, so the special
    // cases are mixed in with ordinary vectors.
    std::vector<float> v(i == 5 ? 7 : 37);
    for (auto& x : v) x = dist(rng);
    if (i == 9) std::fill(v.begin(), v.end(), 0.0f);
    docs.push_back(Doc(std::to_string(i), v));
  }
  store.Add(docs);
  std::vector<float> q(37);
  for (auto& x : q) x = dist(rng);
  // The limit lies above the 23 documents, so none escapes the comparison.
  auto r = store.Search(q, 100);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), docs.size());
  for (const auto& x : *r) {
    const double want = CosineSimilarity(q, docs[static_cast<size_t>(std::stoi(x.Doc->ID))].Embedding);
    // Comparing bits rules out even a rounding difference, such as one from adding up the products
    // in another order.
    EXPECT_EQ(std::bit_cast<uint64_t>(x.Score), std::bit_cast<uint64_t>(want)) << x.Doc->ID;
  }
}

TEST(LocalStore, SavesFromThreadsAndAKilledWriterAlwaysLeaveALoadableFile) {
  test::TempDir dir;
  const auto path = dir / "memory.vdb";
  std::vector<Document> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(Doc("d" + std::to_string(i), std::vector<float>(256, 0.001f * i)));

  // Forked before any thread exists, so the child starts as a plain single-threaded copy.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LocalStore writer(path);
    writer.Add(docs);
    // Saves without pause until killed, so the child never gets back into the test framework.
    for (;;) (void)writer.Save();
  }
  LocalStore store(path);
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value since the loop goes on changing it; with the thread's
    // own counter it makes each id unique.
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        store.Add({Doc(fmt::format("t{}-{}", t, i++), {1, 2, 3})});
        EXPECT_TRUE(store.Save());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped it can no longer replace the file, so the checks below see only what
  // this process and past saves left.
  waitpid(child, &status, 0);
  stop = true;
  for (auto& t : threads) t.join();
  auto loaded = LocalStore::Open(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_GT((*loaded)->Count(), 0u);
  // The last save in this process wrote everything added before it.
  ASSERT_TRUE(store.Save());
  auto last = LocalStore::Open(path);
  ASSERT_TRUE(last);
  // Exact equality can be asked for only now: the child is gone, the threads are joined and
  // nothing is added after the save.
  EXPECT_EQ((*last)->Count(), store.Count());
}

}  // namespace
}  // namespace quorvane::index
