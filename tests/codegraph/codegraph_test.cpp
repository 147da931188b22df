/*
 * Checks a graph of Go and TypeScript sources whose nodes hold a file's language, imports,
 * definitions and rank. Nodes come in two ways: Rebuild walks a folder on disk and replaces the
 * whole graph, while AddFile takes a path and its text and touches one node. Ranks are a separate
 * step, because fresh nodes score zero until CalculatePageRank runs, so it comes before the checks
 * on real scores. GenerateRepoMap, GetContext and FindReverseDependencies then read the result.
 * Expected scores can be worked out by hand from the small import graphs the tests lay out.
 */
#include "codegraph/codegraph.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace quorvane::codegraph {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Takes its argument by value so that a returned temporary can be sorted in place; it keeps the
// check on the file list free of the order GetAllFiles gives.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class CodeGraphTest : public ::testing::Test {
 protected:
  // After Rebuild, nodes are keyed by their full path under the walked root, so lookups need this
  // prefix. Nodes made with AddFile are keyed by the path exactly as passed and don't use it.
  std::string P(const std::string& rel) const { return (dir_.path() / rel).string(); }
  test::TempDir dir_{"qv-graph"};
};

// A small Go and TypeScript workspace with files the walk must pass over.
void WriteWorkspace(const test::TempDir& dir) {
  // Holds a type alias next to a real type: Server, Run and main must show up as definitions,
  // Alias must not. One import resolves to util/util.go and "fmt" to no file, which matters for
  // the rank.
  dir.Write("main.go",
            "package main\n\nimport (\n\t\"fmt\"\n\t\"example.com/app/util\"\n)\n\n"
            "type Server struct{}\n\ntype Alias = int\n\n"
            "func (s *Server) Run() {}\n\nfunc main() { fmt.Println(util.Helper()) }\n");
  dir.Write("util/util.go", "package util\n\nfunc Helper() string { return \"\" }\n");
  // Consts inside functions count as definitions too, so local and local2 are expected in the map.
  // The name answer is declared twice, at the top level and in again(), and must be listed once.
  dir.Write("web/app.ts",
            "import { x } from './lib';\nimport y from \"./lib\";\n"
            "export function start(): number { const local = 1; const local2 = x; return local + local2; }\n"
            "class App {}\ninterface Props { a: string }\nconst answer = 42;\n"
            "function again() { const answer = 1; return answer; }\n");
  dir.Write("web/lib.ts", "export const x = 1;\nexport default function y() { return 2; }\n");
  // JSX, read with the TSX grammar: what follows it counts too.
  dir.Write("web/view.tsx",
            "import React from 'react';\nexport function View() { return <div className=\"v\">hi</div>; }\n"
            "const after = 1;\n");
  // The extension is matched by case, so .GO is not taken for Go source.
  dir.Write("main.GO", "package main\nfunc Upper() {}\n");
  dir.Write("README.md", "# readme\n");
  // A folder named build is passed over at the top and at any depth below; pkg/sub/keep.go, beside
  // the deep one, shows that its parent is still walked.
  dir.Write("build/skip.go", "package build\nfunc Skipped() {}\n");
  dir.Write("pkg/sub/build/deep.go", "package deep\nfunc Deep() {}\n");
  dir.Write("pkg/sub/keep.go", "package sub\nfunc Keep() {}\n");
  dir.Write("node_modules/dep/index.ts", "export const dep = 1;\n");
  dir.Write("vendor/v.go", "package v\n");
  dir.Write(".git/hooks.go", "package hooks\n");
  dir.Write("dist/out.ts", "export const out = 1;\n");
}

TEST_F(CodeGraphTest, RepositoryMapOfASmallWorkspace) {
  WriteWorkspace(dir_);
  Service graph;
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  EXPECT_THAT(Sorted(graph.GetAllFiles()), ElementsAre(P("main.go"), P("pkg/sub/keep.go"), P("util/util.go"),
                                                       P("web/app.ts"), P("web/lib.ts"), P("web/view.tsx")));
  graph.CalculatePageRank();
  // Files come by falling score, and the four that tie at 0.15 by full path, although only the
  // file name is printed: main.go, pkg/sub/keep.go, web/app.ts, web/view.tsx. Definitions keep
  // their source order.
  EXPECT_EQ(graph.GenerateRepoMap(100),
            "<repository_map>\n"
            "  <file path=\"lib.ts\" score=\"0.28\">\n"
            "    <def>x</def>\n"
            "    <def>y</def>\n"
            "  </file>\n"
            "  <file path=\"util.go\" score=\"0.21\">\n"
            "    <def>Helper</def>\n"
            "  </file>\n"
            "  <file path=\"main.go\" score=\"0.15\">\n"
            "    <def>Server</def>\n"
            "    <def>Run</def>\n"
            "    <def>main</def>\n"
            "  </file>\n"
            "  <file path=\"keep.go\" score=\"0.15\">\n"
            "    <def>Keep</def>\n"
            "  </file>\n"
            "  <file path=\"app.ts\" score=\"0.15\">\n"
            "    <def>start</def>\n"
            "    <def>local</def>\n"
            "    <def>local2</def>\n"
            "    <def>App</def>\n"
            "    <def>Props</def>\n"
            "    <def>answer</def>\n"
            "    <def>again</def>\n"
            "  </file>\n"
            "  <file path=\"view.tsx\" score=\"0.15\">\n"
            "    <def>View</def>\n"
            "    <def>after</def>\n"
            "  </file>\n"
            "</repository_map>");
  // The limit counts files: two leave room for lib.ts and util.go, and main.go, third in order, is
  // cut.
  EXPECT_EQ(graph.GenerateRepoMap(2).find("main.go"), std::string::npos);

  auto app = graph.GetNode(P("web/app.ts"));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->Language, ".ts");
  // Single and double quotes give the same path, listed once.
  EXPECT_THAT(app->Imports, ElementsAre("./lib"));
  auto main = graph.GetNode(P("main.go"));
  ASSERT_TRUE(main.has_value());
  EXPECT_THAT(main->Imports, ElementsAre("fmt", "example.com/app/util"));
  EXPECT_EQ(graph.GetNode(P("web/view.tsx"))->Language, ".tsx");
}

TEST_F(CodeGraphTest, UnlinkedFilesRankAtOneMinusDamping) {
  Service graph;
  ASSERT_TRUE(graph.AddFile("a/one.go", "package a\nfunc One() {}\n").has_value());
  ASSERT_TRUE(graph.AddFile("b/two.ts", "export function two() {}\n").has_value());
  // Before ranking every score is zero.
  EXPECT_EQ(graph.GenerateRepoMap(100),
            "<repository_map>\n  <file path=\"one.go\" score=\"0.00\">\n    <def>One</def>\n  </file>\n"
            "  <file path=\"two.ts\" score=\"0.00\">\n    <def>two</def>\n  </file>\n</repository_map>");
  graph.CalculatePageRank();
  // The exact double that 1 - 0.85 yields, compared without tolerance; writing the term as a
  // literal 0.15 in the ranking would fail here.
  EXPECT_EQ(graph.GetNode("a/one.go")->PageRank, 0.15000000000000002);
  EXPECT_EQ(graph.GetNode("b/two.ts")->PageRank, 0.15000000000000002);
  // A limit of zero, a negative limit and an empty graph all give the bare wrapper, so a caller
  // can rely on well-formed output.
  EXPECT_EQ(graph.GenerateRepoMap(0), "<repository_map>\n</repository_map>");
  EXPECT_EQ(graph.GenerateRepoMap(-1), "<repository_map>\n</repository_map>");
  EXPECT_EQ(Service().GenerateRepoMap(100), "<repository_map>\n</repository_map>");
}

TEST_F(CodeGraphTest, ImportsLinkBySuffixAndByStem) {
  Service graph;
  ASSERT_TRUE(graph.AddFile("cmd/main.go", "package main\nimport \"example.com/x/util\"\nfunc main() {}\n").has_value());
  ASSERT_TRUE(graph.AddFile("util/util.go", "package util\nfunc U() {}\n").has_value());
  ASSERT_TRUE(graph.AddFile("web/util.ts", "export const u = 1;\n").has_value());
  // "fmt" + ".ts" is a plain suffix of ./x/myfmt.ts; "web/util" reaches web/util.ts by
  // suffix and both util files by stem; "web/util.ts" is web/util.ts's exact path.
  ASSERT_TRUE(
      graph.AddFile("web/app.ts", "import 'fmt';\nimport { u } from 'web/util';\nimport 'web/util.ts';\n").has_value());
  ASSERT_TRUE(graph.AddFile("./x/myfmt.ts", "export const m = 1;\n").has_value());
  graph.CalculatePageRank();
  // Neither importer is imported by another file, so both stay at 0.15. cmd/main.go has one import
  // and passes on all of it; web/app.ts has three and passes 0.05 through each. An import that
  // matches several files gives its full share to each of them, not a split.
  const double main_share = 0.15, app_share = 0.15 / 3;
  // Works out as 0.85 * (0.15 + 0.05) + 0.15 = 0.32: both importers reach this file by its stem,
  // util.
  EXPECT_DOUBLE_EQ(graph.GetNode("util/util.go")->PageRank, 0.85 * (main_share + app_share) + 0.15);
  // Counted once per matching import.
  EXPECT_DOUBLE_EQ(graph.GetNode("web/util.ts")->PageRank, 0.85 * (main_share + 2 * app_share) + 0.15);
  EXPECT_DOUBLE_EQ(graph.GetNode("./x/myfmt.ts")->PageRank, 0.85 * app_share + 0.15);
  EXPECT_DOUBLE_EQ(graph.GetNode("web/app.ts")->PageRank, 0.15);

  // Resolving for a context is stricter than linking for the rank: "fmt" gave its share to
  // ./x/myfmt.ts above but brings no file here, and an import yields at most one file rather than
  // all its matches.
  auto ctx = graph.GetContext("web/app.ts");
  ASSERT_TRUE(ctx.node.has_value());
  ASSERT_EQ(ctx.imports.size(), 2u);                 // "fmt" resolves to nothing
  EXPECT_EQ(ctx.imports[0].Path, "util/util.go");  // first stem match in path order
  EXPECT_EQ(ctx.imports[1].Path, "web/util.ts");   // exact path
  EXPECT_FALSE(graph.GetContext("absent.go").node.has_value());
  EXPECT_THAT(graph.GetContext("absent.go").imports, IsEmpty());

  // The search goes by the text of the imports, not by the files they resolve to. That is why
  // "util.ts" below finds only web/app.ts, though cmd/main.go also links to web/util.ts by stem. A
  // file with several matching imports is listed once.
  EXPECT_THAT(graph.FindReverseDependencies("util"), UnorderedElementsAre("cmd/main.go", "web/app.ts"));
  EXPECT_THAT(graph.FindReverseDependencies("x/util"), ElementsAre("cmd/main.go"));
  EXPECT_THAT(graph.FindReverseDependencies("util.ts"), ElementsAre("web/app.ts"));
  EXPECT_THAT(graph.FindReverseDependencies("nothing"), IsEmpty());
}

TEST_F(CodeGraphTest, SameFileNameInTwoFoldersShowsTwice) {
  Service graph;
  ASSERT_TRUE(graph.AddFile("a/service.go", "package a\nfunc A() {}\n").has_value());
  ASSERT_TRUE(graph.AddFile("b/service.go", "package b\nfunc B() {}\n").has_value());
  ASSERT_TRUE(graph.AddFile("c/service.go", "package c\nfunc C() {}\n").has_value());
  graph.CalculatePageRank();
  // The map prints bare file names, so the three entries look alike; counting them shows that
  // nodes are kept apart by path and none overwrites another.
  std::string map = graph.GenerateRepoMap(100);
  size_t count = 0;
  for (size_t at = map.find("path=\"service.go\""); at != std::string::npos; at = map.find("path=\"service.go\"", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

TEST_F(CodeGraphTest, AddFileKeepsDistinctNamesAndPassesOverOtherLanguages) {
  Service graph;
  ASSERT_TRUE(graph.AddFile("x.ts", "const a = 1;\nfunction f() { const a = 2; const b = 3; }\nconst b = 4;\n").has_value());
  // The first sighting of a name fixes its place: b is met inside f, before the outer b, and still
  // comes after f.
  EXPECT_THAT(graph.GetNode("x.ts")->Definitions, ElementsAre("a", "f", "b"));
  ASSERT_TRUE(graph.AddFile("main.GO", "package main\nfunc F() {}\n").has_value());
  // An unsupported extension is a success that adds no node, so callers need not filter paths
  // first.
  ASSERT_TRUE(graph.AddFile("script.js", "function f() {}\n").has_value());
  EXPECT_THAT(graph.GetAllFiles(), ElementsAre("x.ts"));
  // Replacing a node.
  ASSERT_TRUE(graph.AddFile("x.ts", "const c = 1;\n").has_value());
  EXPECT_THAT(graph.GetNode("x.ts")->Definitions, ElementsAre("c"));
  // A type alias is no definition; nesting a hundred thousand deep is no problem.
  ASSERT_TRUE(graph.AddFile("t.go", "package t\ntype A = int\ntype B int\n").has_value());
  EXPECT_THAT(graph.GetNode("t.go")->Definitions, ElementsAre("B"));
  // A tree walk that called itself once per level could run out of stack on this input.
  std::string deep = "const top = " + std::string(100000, '[') + std::string(100000, ']') + ";\n";
  ASSERT_TRUE(graph.AddFile("deep.ts", deep).has_value());
  EXPECT_THAT(graph.GetNode("deep.ts")->Definitions, ElementsAre("top"));
}

TEST_F(CodeGraphTest, RebuildReusesUnchangedFilesOnly) {
  dir_.Write("a.go", "package a\nfunc Old() {}\n");
  dir_.Write("b.go", "package b\nfunc B() {}\n");
  // Both files are dated a day back because a recent timestamp rules out reuse, as the last part
  // of this test shows.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(P("a.go"), long_ago);
  fs::last_write_time(P("b.go"), long_ago);
  Service graph(ServiceOptions{.parse_threads = 3});
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  graph.CalculatePageRank();
  EXPECT_THAT(graph.GetNode(P("a.go"))->Definitions, ElementsAre("Old"));

  // Same size and time: the node is kept, and comes back unranked.
  dir_.Write("a.go", "package a\nfunc New() {}\n");
  // Writing gave the file a new time, so the old one is put back. Old and New have the same
  // length, which leaves size and time equal and only the text different.
  fs::last_write_time(P("a.go"), long_ago);
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  EXPECT_THAT(graph.GetNode(P("a.go"))->Definitions, ElementsAre("Old"));
  // Reuse covers the parsed data, not the score, so ranking has to be run again after every
  // Rebuild.
  EXPECT_EQ(graph.GetNode(P("a.go"))->PageRank, 0);

  // A new time: parsed again. A removed file leaves the graph.
  fs::last_write_time(P("a.go"), long_ago + std::chrono::seconds(1));
  fs::remove(P("b.go"));
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  EXPECT_THAT(graph.GetNode(P("a.go"))->Definitions, ElementsAre("New"));
  EXPECT_THAT(graph.GetAllFiles(), ElementsAre(P("a.go")));

  // A file written just now is never trusted on size and time alone: it may change
  // again within the same timestamp tick.
  dir_.Write("a.go", "package a\nfunc Now() {}\n");
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  // The time is saved and restored around a rewrite of equal length, so nothing but the file's
  // recent date can make Rebuild parse it again.
  auto stamp = fs::last_write_time(P("a.go"));
  dir_.Write("a.go", "package a\nfunc Bis() {}\n");
  fs::last_write_time(P("a.go"), stamp);
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  EXPECT_THAT(graph.GetNode(P("a.go"))->Definitions, ElementsAre("Bis"));
}

TEST_F(CodeGraphTest, RebuildIsTheSameOnOneAndManyThreads) {
  for (int i = 0; i < 40; ++i) {
    // The files form a ring in which each imports the next: p0/f0.go imports "p1/f1", and
    // p4/f39.go wraps round to "p0/f0". The folders line up at the wrap because 40 is a multiple
    // of 5.
    dir_.Write("p" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".go",
               "package p\nimport \"p" + std::to_string((i + 1) % 5) + "/f" + std::to_string((i + 1) % 40) +
                   "\"\nfunc F" + std::to_string(i) + "() {}\n");
  }
  Service one(ServiceOptions{.parse_threads = 1});
  Service many(ServiceOptions{.parse_threads = 8});
  ASSERT_TRUE(one.Rebuild(base::Context::Background(), dir_.path()).has_value());
  ASSERT_TRUE(many.Rebuild(base::Context::Background(), dir_.path()).has_value());
  one.CalculatePageRank();
  many.CalculatePageRank();
  // The limit of 100 exceeds the 40 files, so the comparison covers every node, score and
  // position.
  EXPECT_EQ(one.GenerateRepoMap(100), many.GenerateRepoMap(100));
  EXPECT_EQ(one.GetAllFiles().size(), 40u);
}

TEST_F(CodeGraphTest, ReadersAndWritersMayRunTogether) {
  for (int i = 0; i < 30; ++i) dir_.Write("f" + std::to_string(i) + ".go", "package p\nfunc F() {}\n");
  Service graph(ServiceOptions{.parse_threads = 4});
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) {
      std::string map = graph.GenerateRepoMap(100);
      // Holds whatever moment the reader hits, since even an empty graph gives the opening line.
      EXPECT_TRUE(map.starts_with("<repository_map>\n"));
      for (const std::string& path : graph.GetAllFiles()) (void)graph.GetContext(path);
    }
  });
  std::vector<std::jthread> adders;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    adders.emplace_back([&graph, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(graph.AddFile("extra" + std::to_string(t) + "_" + std::to_string(i) + ".ts", "const a = 1;\n"));
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
    graph.CalculatePageRank();
  }
  // Destroying the jthreads joins them, so no AddFile can land after the last Rebuild. That one
  // must drop whatever is left of the 60 extra entries, which have no file on disk, and leave the
  // 30 real ones.
  adders.clear();
  // Has to be set before the join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path()).has_value());
  EXPECT_EQ(graph.GetAllFiles().size(), 30u);
}

TEST_F(CodeGraphTest, RebuildReportsAMissingRootAndSkipsARootNamedBuild) {
  Service graph;
  ASSERT_TRUE(graph.AddFile("stale.go", "package s\n").has_value());
  auto st = graph.Rebuild(base::Context::Background(), dir_.path() / "absent");
  ASSERT_FALSE(st.has_value());
  // A failed Rebuild still empties the graph: stale.go is gone rather than kept from before.
  EXPECT_THAT(graph.GetAllFiles(), IsEmpty());

  dir_.Write("build/x.go", "package x\n");
  // The rule on skipped folder names applies to the root itself; the result is a success with no
  // files, not an error.
  ASSERT_TRUE(graph.Rebuild(base::Context::Background(), dir_.path() / "build").has_value());
  EXPECT_THAT(graph.GetAllFiles(), IsEmpty());
}

}  // namespace
}  // namespace quorvane::codegraph
