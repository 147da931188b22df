/*
 * Runs the workspace index against real temporary folders: files are written, Rebuild walks the
 * root, and the records it leaves are read back through the status, the samples, the lookups and
 * the traces. The rules for folders, languages, imports and fallback definitions are checked
 * separately on plain strings. Queries answer from the last rebuild, so a later change on disk
 * shows at most as a Stale flag until Rebuild runs again, either by hand or from the task that
 * Start launches.
 */
#include "index/workspace.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace quorvane::index {
namespace {

namespace fs = std::filesystem;
using base::Context;

std::vector<std::string> Paths(const std::vector<WorkspaceFileRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Path);
  return out;
}

// The result points into the given vector, so with a temporary such as Find(m.Records(), ...) it
// may be used only within the same expression. It is null when no record has exactly this path.
const WorkspaceFileRecord* Find(const std::vector<WorkspaceFileRecord>& records, const std::string& path) {
  for (const auto& r : records) {
    if (r.Path == path) return &r;
  }
  return nullptr;
}

// Thirty seconds ahead is far more than the resolution of file times, so the change is seen
// without sleeping first.
void TouchLater(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(30));
}

TEST(WorkspaceIndexRules, SkipsLanguagesAndFallbackCounts) {
  for (std::string_view skipped : {".git", "node_modules", "__pycache__", ".cache", ".cache-loader", "build", "vendor"}) {
    EXPECT_TRUE(ShouldSkipWorkspaceDir(skipped)) << skipped;
  }
  // Names are compared whole and by case: "Build" and "builds" are walked though "build" is not,
  // and ".github" is not caught by ".git".
  for (std::string_view walked : {"Build", "src", ".github", "cache", "builds"}) {
    EXPECT_FALSE(ShouldSkipWorkspaceDir(walked)) << walked;
  }
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"README.MD", "md"}, {"config.yml", "yaml"}, {"a/b.GO", "go"}, {"x.tsx", "tsx"}, {"Makefile", ""}};
  for (const auto& [path, lang] : languages) EXPECT_EQ(LanguageForPath(path), lang) << path;
  EXPECT_TRUE(IsIndexableWorkspaceFile("README.MD"));
  EXPECT_TRUE(IsIndexableWorkspaceFile("a.SWIFT"));
  EXPECT_FALSE(IsIndexableWorkspaceFile("Makefile"));
  EXPECT_FALSE(IsIndexableWorkspaceFile("a.txt"));
  // The extension has to be on the last path component; one on a parent folder does not make a
  // file indexable.
  EXPECT_FALSE(IsIndexableWorkspaceFile("dir.go/file"));

  EXPECT_EQ(CountFallbackDefinitions("def a():\n  pass\n    class B:\n  def c(self):\nfunction x() {}\n"
                                     "export function y() {}\nexport class Z {}\ntype T int\nfunc f() {}\ndefine\n"),
            7);
  EXPECT_EQ(CountFallbackDefinitions(""), 0);
}

TEST(WorkspaceIndexRules, ImportMatching) {
  struct Case {
    std::string import, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"./utils", "src/utils.ts", true},          // by stem
      {"lib/api", "src/lib/api.ts", true},         // path ends with import + ".ts"
      {"../lib/api.js", "lib/api.js", true},       // only through the stem rule
      {"'fmt'", "pkg/fmt.go", true},               // quotes trimmed
      {"  \"os\"  ", "os", true},
      {"lib\\api", "src\\lib\\api.tsx", true},     // backslashes turned around
      {"utils", "src/myutils.ts", true},          // a plain suffix, not bound to a folder
      {"api", "src/apiclient.ts", false},
      {"", "a.go", false},
      {"\"\"", "a.go", false},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportMatchesRecord(c.import, c.path), c.match) << c.import << " " << c.path;
}

// The order of the members matters: the folder exists before the manager gets its path, and it is
// removed only after the manager's destructor has run.
struct WorkspaceFixture : ::testing::Test {
  test::TempDir ws{"qv-wsidx"};
  WorkspaceIndexManager m{ws.path()};
};

// Twelve files are written and seven indexed: Makefile has no known extension, and four lie in
// skipped folders.
TEST_F(WorkspaceFixture, RebuildCountsFilesAndOrdersSamples) {
  EXPECT_EQ(m.Status().Status, "disabled");
  EXPECT_FALSE(m.Status().Enabled);
  ws.Write("main.go", "package main\n\nimport \"fmt\"\n\nfunc A() {}\nfunc B() {}\n");
  ws.Write("web/app.js", "import x from './util';\nfunction f() {}\nclass C {}\n");
  ws.Write("web/util.js", "export function util() {}\n");
  ws.Write("tool.py", "import os\n\ndef a():\n  pass\n  def b():\n    pass\n");
  ws.Write("README.MD", "# hi\n");
  ws.Write("config.yml", "a: 1\n");
  ws.Write("Makefile", "all:\n");
  ws.Write("Build/keep.c", "int main() {}\n");
  ws.Write("build/out.c", "int x;\n");
  ws.Write(".cache/a.go", "package a\n");
  ws.Write(".cache-loader/b.go", "package b\n");
  ws.Write("node_modules/m/index.js", "function m() {}\n");
  // A walk that followed this link would list app.js and util.js a second time under link/.
  fs::create_symlink(ws.path() / "web", ws.path() / "link");

  ASSERT_TRUE(m.Rebuild(Context::Background()));
  const auto records = m.Records();
  // The order is by byte value, so the capitals of Build and README.MD come before config.yml, and
  // files and folders are sorted together.
  EXPECT_EQ(Paths(records), (std::vector<std::string>{"Build/keep.c", "README.MD", "config.yml", "main.go", "tool.py",
                                                      "web/app.js", "web/util.js"}));
  const auto* go = Find(records, "main.go");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->Language, "go");
  EXPECT_EQ(go->Definitions, 2);
  EXPECT_EQ(go->Imports, (std::vector<std::string>{"fmt"}));
  EXPECT_EQ(go->Size, 52);
  EXPECT_EQ(go->Hash.size(), 16u);
  EXPECT_GT(go->ModifiedAt, 0);
  EXPECT_GE(go->IndexedAt, go->ModifiedAt);
  EXPECT_EQ(Find(records, "README.MD")->Language, "md");
  EXPECT_EQ(Find(records, "config.yml")->Language, "yaml");
  EXPECT_EQ(Find(records, "tool.py")->Definitions, 2);
  // The file does contain `import os`, but that statement leaves no entry in the record.
  EXPECT_TRUE(Find(records, "tool.py")->Imports.empty());

  const auto st = m.Status();
  EXPECT_EQ(st.Status, "clean");
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.FilesTotal, 7);
  EXPECT_EQ(st.FilesIndexed, 7);
  // The terms are main.go, web/app.js, web/util.js and tool.py. Build/keep.c adds none, although
  // it holds a main function.
  EXPECT_EQ(st.Definitions, 2 + 2 + 1 + 2);
  int64_t bytes = 0;
  for (const auto& r : records) bytes += r.Size;
  EXPECT_EQ(st.BytesIndexed, bytes);
  EXPECT_GT(st.LastIndexedAt, 0);
  // Most definitions first, then the larger file, then walk order.
  EXPECT_EQ(Paths(st.SampleFiles), (std::vector<std::string>{"main.go", "web/app.js", "tool.py", "web/util.js",
                                                             "Build/keep.c", "README.MD", "config.yml"}));
  // Three files have two definitions each, with 52, 51 and 47 bytes, so a limit of 2 cuts off
  // tool.py.
  EXPECT_EQ(Paths(m.Explore(2)), (std::vector<std::string>{"main.go", "web/app.js"}));
  EXPECT_EQ(m.String(), "clean: 7 files, 7 definitions");
}

TEST_F(WorkspaceFixture, RootsThatIndexNothing) {
  test::TempDir parent{"qv-wsroot"};
  parent.Write("build/a.go", "package a\n");
  // The skip rule also covers the root's own name: a root called build gives a successful rebuild
  // with no records, although a.go lies in it. A root that does not exist is an error instead.
  WorkspaceIndexManager skipped(parent / "build");
  ASSERT_TRUE(skipped.Rebuild(Context::Background()));
  EXPECT_EQ(skipped.Status().Status, "clean");
  EXPECT_TRUE(skipped.Records().empty());

  WorkspaceIndexManager missing(parent / "nope");
  EXPECT_FALSE(missing.Rebuild(Context::Background()));
  EXPECT_EQ(missing.Status().Status, "error");
  EXPECT_NE(missing.Status().Error, "");
  EXPECT_TRUE(missing.Records().empty());

  // Cancelling before Rebuild starts keeps the outcome free of timing. The context's own message
  // ends up in the status.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  ws.Write("a.go", "package a\n");
  auto r = m.Rebuild(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(m.Status().Status, "error");
  EXPECT_EQ(m.Status().Error, "context canceled");
}

TEST_F(WorkspaceFixture, LookupTraceAndStaleness) {
  ws.Write("src/utils.ts", "export function a() {}\nexport function b() {}\n");
  ws.Write("src/lib/api.ts", "export function get() {}\n");
  ws.Write("app.js", "import u from './utils';\nimport api from 'lib/api';\nimport React from 'react';\nfunction main() {}\n");
  ws.Write("other.js", "import React from 'react';\nfunction o() {}\n");
  ws.Write("zzz/deep/x.js", "function x() {}\n");
  ASSERT_TRUE(m.Rebuild(Context::Background()));

  // A package name found only in imports; equal definition counts by path length.
  EXPECT_EQ(Paths(m.RouteLookup("  REACT ", 0)), (std::vector<std::string>{"app.js", "other.js"}));
  // A limit of 0 does not mean no results: all three come back. Each has one definition, so the
  // path lengths 6, 8 and 13 decide the order.
  EXPECT_EQ(Paths(m.RouteLookup("js", 0)), (std::vector<std::string>{"app.js", "other.js", "zzz/deep/x.js"}));
  // "ts" alone finds files, so one word that matches nothing is enough to empty the result.
  EXPECT_EQ(Paths(m.RouteLookup("typescript ts", 0)), std::vector<std::string>{});
  // The limit applies after ranking: src/lib/api.ts comes first in the walk, but src/utils.ts has
  // two definitions against its one.
  EXPECT_EQ(Paths(m.RouteLookup("ts", 1)), (std::vector<std::string>{"src/utils.ts"}));
  EXPECT_TRUE(m.RouteLookup("   ", 0).empty());

  auto trace = m.DependencyTrace("app.js", 0);
  EXPECT_TRUE(trace.has_keys);
  // The import of react matches no indexed file and is simply left out.
  EXPECT_EQ(Paths(trace.dependencies), (std::vector<std::string>{"src/utils.ts", "src/lib/api.ts"}));
  EXPECT_TRUE(trace.dependents.empty());
  // The key is trimmed and its backslashes become slashes before it is compared with the record
  // paths.
  auto back = m.DependencyTrace(" src\\utils.ts ", 0);
  EXPECT_EQ(Paths(back.dependents), (std::vector<std::string>{"app.js"}));
  // has_keys tells a blank request from a path that is merely unknown; both have empty lists.
  EXPECT_FALSE(m.DependencyTrace("  ", 0).has_keys);
  auto none = m.DependencyTrace("nothing.go", 0);
  EXPECT_TRUE(none.has_keys);
  EXPECT_TRUE(none.dependencies.empty() && none.dependents.empty());
  EXPECT_EQ(m.DependencyTrace("app.js", 1).dependencies.size(), 1u);

  for (const auto& r : m.RouteLookup("js", 0)) EXPECT_FALSE(r.Stale) << r.Path;
  TouchLater(ws / "app.js");
  // No rebuild follows yet, so the deleted file still has its record. Staleness comes from
  // comparing that record with the disk at the time of the query.
  fs::remove(ws / "src/utils.ts");
  const auto looked = m.RouteLookup("js", 0);
  EXPECT_TRUE(Find(looked, "app.js")->Stale);
  EXPECT_FALSE(Find(looked, "other.js")->Stale);
  const auto deps = m.DependencyTrace("app.js", 0).dependencies;
  EXPECT_TRUE(Find(deps, "src/utils.ts")->Stale);  // deleted
  EXPECT_FALSE(Find(deps, "src/lib/api.ts")->Stale);
  for (const auto& r : m.Explore(0)) EXPECT_FALSE(r.Stale);  // never computed there

  // The rebuild takes over the file's current time, so record and disk agree again and the flag
  // clears. The record of the deleted file goes away in the same run.
  fs::last_write_time(ws / "app.js", fs::file_time_type::clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  EXPECT_FALSE(Find(m.RouteLookup("js", 0), "app.js")->Stale);
  EXPECT_EQ(Find(m.Records(), "src/utils.ts"), nullptr);
}

// A file is found by the names of the definitions it holds, whether the parser or the
// line rule found them, also after a rebuild that reused its record; a symbol is traced
// through the files that define it.
TEST_F(WorkspaceFixture, AFileIsFoundByTheNamesItDefines) {
  ws.Write("util.py", "def greet(name):\n    return name\n\nclass Shape:\n    pass\n");
  ws.Write("geo.go", "package geo\n\nfunc (s *Square) Area() int { return 0 }\n");
  ws.Write("src/utils.ts", "export function tally() {}\n");
  ws.Write("app.js", "import u from './utils';\nfunction main() {}\n");
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  // The first pass reads records made by parsing, the second those that the rebuild at the end of
  // the loop carried over. Names lost on reuse would fail only in the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Paths(m.RouteLookup("greet", 0)), std::vector<std::string>{"util.py"});
    EXPECT_EQ(Paths(m.RouteLookup("shape", 0)), std::vector<std::string>{"util.py"});
    EXPECT_EQ(Paths(m.RouteLookup("Area", 0)), std::vector<std::string>{"geo.go"});
    EXPECT_EQ(Paths(m.RouteLookup("tally", 0)), std::vector<std::string>{"src/utils.ts"});
    // The trace takes two steps: tally is defined in src/utils.ts, and app.js imports that file as
    // './utils'.
    auto trace = m.SymbolTrace("tally", 0);
    EXPECT_TRUE(trace.has_keys);
    EXPECT_EQ(Paths(trace.dependents), std::vector<std::string>{"app.js"});
    EXPECT_TRUE(m.SymbolTrace("tal", 0).dependents.empty());  // a whole name only
    ASSERT_TRUE(m.Rebuild(Context::Background()));  // the records are reused
  }
  // Indentation, a leading export and a Go receiver are passed over to reach the name, so the
  // method yields Name and not T. A bare class without a name yields nothing.
  EXPECT_EQ(FallbackDefinitionNames("  def square(x):\nfunc (r *T) Name() {}\nclass\nexport class Box {}\n"),
            (std::vector<std::string>{"square", "Name", "Box"}));
}

TEST_F(WorkspaceFixture, UnchangedFilesKeepTheirRecordWithAFreshTime) {
  const auto file = ws.Write("a.go", "package a\n\nfunc A() {}\n");
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  // This is a copy, so the later rebuilds cannot change the values compared against.
  const auto first = m.Records().at(0);

  // Same size and time: the record is reused (the hash stays even though the bytes moved).
  const auto mtime = fs::last_write_time(file);
  ws.Write("a.go", "package b\n\nfunc B() {}\n");
  fs::last_write_time(file, mtime);
  // Without the pause both rebuilds could get the same clock reading, and the strict comparison of
  // IndexedAt would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  const auto reused = m.Records().at(0);
  EXPECT_EQ(reused.Hash, first.Hash);
  EXPECT_GT(reused.IndexedAt, first.IndexedAt);

  // Only the time changes here, which is enough for the file to be read again; the hash then
  // reflects the bytes written earlier.
  TouchLater(file);
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  EXPECT_NE(m.Records().at(0).Hash, first.Hash);
}

TEST_F(WorkspaceFixture, BackgroundTaskRebuildsAndCloseJoinsIt) {
  ws.Write("a.go", "package a\n");
  m.Start(Context::Background(), std::chrono::milliseconds(20));
  // Polling ends as soon as the state is reached; the 500 rounds of 10 ms only cap the wait at
  // about five seconds.
  for (int i = 0; i < 500 && m.Status().Status != "clean"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.Status().Status, "clean");
  // Written after the first clean status, so it can only appear through a further rebuild by the
  // ticker.
  ws.Write("b.go", "package b\n");
  for (int i = 0; i < 500 && m.Records().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.Records().size(), 2u);
  m.Close();  // returns: the ticker has stopped

  WorkspaceIndexManager once{ws.path()};
  // An interval of zero still has to give a rebuild.
  once.Start(Context::Background(), std::chrono::milliseconds(0));
  for (int i = 0; i < 500 && once.Status().Status != "clean"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(once.Status().Status, "clean");
  once.Close();
  WorkspaceIndexManager idle{ws.path()};
  idle.Start(Context::Background(), std::chrono::hours(1));
}  // the destructors stop a ticker that would wait an hour

}  // namespace
}  // namespace quorvane::index

namespace quorvane::index {
namespace {

TEST(WorkspaceIndexManager, ManyFilesKeepWalkOrderAcrossWorkers) {
  test::TempDir ws{"qv-wsmany"};
  std::vector<std::string> want;
  int64_t want_defs = 0;
  for (int i = 0; i < 400; ++i) {
    // For example, i = 7 gives d0/f007.go with two functions. The three-digit padding makes name
    // order equal to number order within a folder.
    const std::string name = fmt::format("d{}/f{:03}.{}", i % 7, i, i % 2 ? "go" : "js");
    const int defs = i % 5;
    std::string body = i % 2 ? "package p\n" : "";
    for (int k = 0; k < defs; ++k) body += i % 2 ? fmt::format("func F{}() {{}}\n", k) : fmt::format("function f{}() {{}}\n", k);
    ws.Write(name, body);
    want_defs += defs;
  }
  // Builds the expected walk order folder by folder, whereas the files were written in turn across
  // all seven folders.
  for (int d = 0; d < 7; ++d) {
    for (int i = d; i < 400; i += 7) want.push_back(fmt::format("d{}/f{:03}.{}", d, i, i % 2 ? "go" : "js"));
  }
  WorkspaceIndexManager m(ws.path());
  ASSERT_TRUE(m.Rebuild(Context::Background()));
  EXPECT_EQ(Paths(m.Records()), want);
  EXPECT_EQ(m.Status().Definitions, want_defs);
  // The total could be right even with counts attached to the wrong files, so each count is
  // checked against the number in its own path. The first 'f' is the one before the digits, as the
  // folder names have none.
  for (const auto& r : m.Records()) {
    const int i = std::stoi(r.Path.substr(r.Path.find('f') + 1, 3));
    EXPECT_EQ(r.Definitions, i % 5) << r.Path;
  }
}

}  // namespace
}  // namespace quorvane::index
