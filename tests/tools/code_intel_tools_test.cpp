// The code-intelligence tools: the five graph tools over a real workspace index, and
// the five language-server tools through the stdio host, answered by a scripted editor
// (shapes and errors) and by an editor backed by clangd (real answers).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "host/native_host.hpp"
#include "support/fixtures.hpp"
#include "support/lsp_editor.hpp"
#include "tools/executor.hpp"
#include "tools/graph_tools.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Checks the exact replies of two tool families through an executor. Graph builds a workspace and
// its index once, then the graph tools answer from that index; LspPeer puts a scripted editor
// behind the host, so a test sets the answer first, runs the tool, and can then look at what the
// editor was sent. Successes and failures are compared as one string: a success is wrapped as
// "<ok: ...>", so it can't be mistaken for an error message. The last test swaps the script for
// clangd and sends the same kinds of request.
std::string ErrorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// The keys of an object, in the order they were written.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// 45 modules that import "./shared", the shared module, and a Go file with the most
// definitions; the index is built once and the five tools are registered with an
// executor.
struct Graph {
  Graph() {
    // Forty-five importers are more than the limits checked later (40 files explored, 30
    // dependents, 20 likely files), so each limit really cuts something off. Names run from mod_00
    // to mod_44.
    for (int i = 0; i < 45; ++i) {
      ws.Write(fmt::format("web/mod_{:02}.js", i),
               fmt::format("import {{ x }} from \"./shared\";\nexport function f{}() {{ return x; }}\n", i));
    }
    ws.Write("web/shared.js", "export const x = 1;\n");
    ws.Write("lib/util.go", "package lib\n\nfunc A() {}\nfunc B() {}\nfunc C() {}\n");
    // The index is built after the last file is written, since the tests expect the answers to
    // cover all of them.
    index = std::make_shared<index::WorkspaceIndexManager>(ws.path());
    EXPECT_TRUE(index->Rebuild(base::Context::Background()));
    ExecutorDeps deps;
    deps.host = host::NewNativeHost(ws.path().string());
    exec = NewNativeExecutor(std::move(deps));
    // The five tools share this one index, so they answer from the same build.
    for (auto name : kWorkspaceGraphToolNames) {
      EXPECT_TRUE(exec->RegisterTool(std::make_shared<WorkspaceGraphTool>(std::string(name), index)));
    }
  }
  // Arguments are taken as raw text, not as a Json value, so that tests can also pass text that
  // does not parse.
  base::Result<std::string> Run(const std::string& tool, const std::string& args) {
    return exec->Execute(base::Context::Background(), tool, base::RawJson{args});
  }
  Json RunJson(const std::string& tool, const std::string& args) {
    auto r = Run(tool, args);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // success. A failure is recorded and a null Json returned, which lets the calling test go on.
    EXPECT_TRUE(r) << tool << ": " << r.error().message();
    if (!r) return Json();
    auto j = base::json::Parse(*r);
    EXPECT_TRUE(j) << *r;
    return j ? *j : Json();
  }

  // Members are destroyed in reverse order: the executor and the index go before the workspace
  // folder they were built on.
  quorvane::test::TempWorkspace ws;
  std::shared_ptr<index::WorkspaceIndexManager> index;
  std::unique_ptr<NativeExecutor> exec;
};

TEST(GraphTools, AnswerFromTheIndexWithSortedKeysAndTheirDefaults) {
  Graph g;
  // The catalogue lists them in registration order, each with its own schema.
  std::vector<std::string> listed;
  // The filter leaves out any other tools the executor lists, and keeps the catalogue's order, so
  // the comparison below checks order as well as names.
  for (const auto& d : g.exec->GetDefinitions()) {
    if (std::find(kWorkspaceGraphToolNames.begin(), kWorkspaceGraphToolNames.end(), d.Name) !=
        kWorkspaceGraphToolNames.end()) {
      listed.push_back(d.Name);
      EXPECT_EQ((*d.InputSchema)["type"], "object") << d.Name;
    }
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"graph_status", "graph_explore", "route_lookup", "dependency_trace",
                                              "symbol_impact"}));

  // graph_status is the status record itself, keys in the record's order.
  Json status = g.RunJson("graph_status", "not even json");
  // The arguments above are not JSON at all, yet the status still comes back: this tool needs
  // nothing from them.
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"workspace_root", "status", "enabled", "files_total",
                                                   "files_indexed", "definitions", "bytes_indexed",
                                                   "last_indexed_at", "duration_ms", "sample_files"}))
      << status.dump();
  EXPECT_EQ(status["status"], "clean");
  // 45 modules, shared.js and util.go make 47.
  EXPECT_EQ(status["files_total"], 47);

  // Unreadable arguments leave the default of 40; the top file has the most definitions.
  Json explore = g.RunJson("graph_explore", "{not json");
  EXPECT_EQ(Keys(explore), (std::vector<std::string>{"files", "note", "status"}));
  // The default cuts the 47 indexed files down to 40.
  EXPECT_EQ(explore["files"].size(), 40u);
  // util.go has three functions where each module has one, so it leads the list although its path
  // does not come first in the order of writing.
  EXPECT_EQ(explore["files"][0]["path"], "lib/util.go");
  EXPECT_EQ(explore["files"][0]["definitions"], 3);
  EXPECT_EQ(Keys(explore["files"][0]).front(), "path");
  EXPECT_EQ(explore["note"], "If any result has stale=true, read the live file before using it for edits.");
  EXPECT_EQ(g.RunJson("graph_explore", R"({"limit":2})")["files"].size(), 2u);

  // symbol_impact without a limit: up to 20 likely files, up to 30 on each side.
  Json impact = g.RunJson("symbol_impact", R"({"symbol":"shared"})");
  // This answer has its keys in alphabetical order, unlike graph_status, which keeps the order of
  // its record.
  EXPECT_EQ(Keys(impact), (std::vector<std::string>{"impact_trace", "likely_files", "note", "symbol"}));
  EXPECT_EQ(impact["likely_files"].size(), 20u);
  EXPECT_EQ(Keys(impact["impact_trace"]), (std::vector<std::string>{"dependencies", "dependents"}));
  // All 45 modules import shared.js, so the dependents stop at their limit of 30. The file itself
  // imports nothing, which leaves the dependencies empty.
  EXPECT_EQ(impact["impact_trace"]["dependents"].size(), 30u);
  EXPECT_EQ(impact["impact_trace"]["dependencies"].size(), 0u);
  // An explicit limit replaces the default of 20 for the likely files.
  EXPECT_EQ(g.RunJson("symbol_impact", R"({"symbol":"shared","limit":3})")["likely_files"].size(), 3u);

  // The target comes back exactly as written; the trace uses it trimmed.
  Json trace = g.RunJson("dependency_trace", R"({"path_or_import":"  mod_07.js "})");
  EXPECT_EQ(Keys(trace), (std::vector<std::string>{"note", "target", "trace"}));
  EXPECT_EQ(trace["target"], "  mod_07.js ");
  // mod_07.js has a single import, written "./shared"; the index has resolved it to the file
  // web/shared.js, extension included.
  ASSERT_EQ(trace["trace"]["dependencies"].size(), 1u) << trace.dump();
  EXPECT_EQ(trace["trace"]["dependencies"][0]["path"], "web/shared.js");

  // A query that matches nothing lists nothing, as an empty list.
  auto none = g.Run("route_lookup", R"({"query":"no-such-module"})");
  ASSERT_TRUE(none);
  // The raw text is searched, so a null or a left-out list would fail here.
  EXPECT_NE(none->find("\"results\": []"), std::string::npos) << *none;
  EXPECT_EQ(Keys(*base::json::Parse(*none)), (std::vector<std::string>{"note", "query", "results"}));
  EXPECT_NE(none->find("\n  \"note\": "), std::string::npos) << "two-space indentation";
}

TEST(GraphTools, RefuseBlankTargetsAndBadArguments) {
  Graph g;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"route_lookup", R"({"query":"   "})"},
      {"dependency_trace", R"({"path_or_import":""})"},
      {"symbol_impact", "{}"},
  };
  // want[i] belongs to cases[i]. A target of spaces, an empty one and a missing one are refused in
  // the same way, each naming its own field.
  const char* want[] = {"query is required", "path_or_import is required", "symbol is required"};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ErrorOf(g.Run(cases[i].first, cases[i].second)), want[i]) << cases[i].first;
  }
  EXPECT_EQ(ErrorOf(g.Run("route_lookup", R"({"query":5})")), "cannot decode number into field query of type string");
  // graph_explore falls back to its default on unreadable arguments, but a tool that needs a
  // target reports them. Comparing seven characters leaves the rest of the parser's wording open.
  EXPECT_EQ(ErrorOf(g.Run("dependency_trace", "{bad")).substr(0, 7), "invalid");

  // These two tools are built directly, without the executor. Each has one thing wrong, a missing
  // index or an unknown name, so the test does not depend on which of the two is checked first.
  WorkspaceGraphTool bare("graph_status", nullptr);
  EXPECT_EQ(ErrorOf(bare.Execute(base::Context::Background(), {})), "workspace graph is not initialized");
  WorkspaceGraphTool odd("graph_magic", g.index);
  EXPECT_EQ(ErrorOf(odd.Execute(base::Context::Background(), {})), "unknown workspace graph tool: graph_magic");
}

// ---- language-server tools ----------------------------------------------------------

// An executor on a stdio host whose editor answers every language-server request with
// `answer` (nullopt: never).
struct LspPeer {
  LspPeer() : editor(ws.path().string()) {
    ExecutorDeps deps;
    deps.host = editor.host();
    // The project's rules as a workspace without a permissions file has them.
    deps.safeguard = std::make_shared<safeguard::Manager>(ws.path(), nullptr, nullptr);
    exec = NewNativeExecutor(std::move(deps));
  }
  void AnswerWith(std::function<std::optional<std::string>(const Json& msg)> answer) {
    // Messages whose type does not start with "get_" get no scripted reply, so an answer function
    // sees language-server requests alone. It is captured by value because it is called long after
    // AnswerWith has returned.
    editor.SetAnswer([answer](const Json& m) -> std::optional<std::string> {
      if (!m.value("type", "").starts_with("get_")) return std::nullopt;
      return answer(m);
    });
  }
  // The text is the raw JSON of the reply: [] is an empty list, and a string needs its own quotes,
  // as in "x".
  void AnswerText(std::string text) {
    AnswerWith([text](const Json&) { return text; });
  }
  base::Result<std::string> Run(const std::string& tool, const std::string& args,
                                const base::Context& ctx = base::Context::Background()) {
    return exec->Execute(ctx, tool, base::RawJson{args});
  }

  // The editor is constructed from ws.path(), and members are initialised in the order declared
  // here, so ws must stay above editor.
  quorvane::test::TempWorkspace ws;
  Editor editor;
  std::unique_ptr<NativeExecutor> exec;
};

TEST(LspTools, DiagnosticsIconsAndShapes) {
  LspPeer p;
  struct Case {
    std::string answer;
    std::string want;
  };
  // Severity is matched to the letter: "Error" gets the cross and "Information" the info sign,
  // while "error", "information" and an empty severity get the warning sign like "Warning". The
  // heading repeats the path from the request, src/a.cpp, not the file named in the answer. Bad
  // shapes are reported with the place of the fault, such as [0].line.
  const Case cases[] = {
      {"[]", "<ok: No errors or warnings found.>"},
      {"null", "<ok: No errors or warnings found.>"},
      {R"([{"file":"a.cpp","line":3,"message":"boom","severity":"Error"},
           {"file":"a.cpp","line":4,"message":"fyi","severity":"Information"},
           {"file":"a.cpp","line":5,"message":"hm","severity":"Warning"},
           {"file":"a.cpp","line":6,"message":"lower","severity":"error"},
           {"file":"a.cpp","line":7,"message":"info","severity":"information"},
           {"file":"a.cpp","line":8,"message":"none","severity":""}])",
       "<ok: Diagnostics for src/a.cpp:\n❌ Line 3: [Error] boom\nℹ️ Line 4: [Information] fyi\n"
       "⚠️ Line 5: [Warning] hm\n⚠️ Line 6: [error] lower\n⚠️ Line 7: [information] info\n⚠️ Line 8: [] none\n>"},
      {R"({"file":"a.cpp"})", "failed to parse diagnostics: expected array"},
      {R"([{"line":"3"}])", "failed to parse diagnostics: [0].line: expected integer"},
      {R"([1])", "failed to parse diagnostics: [0]: expected object"},
  };
  for (const auto& c : cases) {
    p.AnswerText(c.answer);
    EXPECT_EQ(ErrorOf(p.Run("get_diagnostics", R"({"path":"src/a.cpp"})")), c.want) << c.answer;
  }
  // A relative path goes to the editor joined to the working folder.
  auto sent = p.editor.Sent("get_diagnostics");
  ASSERT_FALSE(sent.empty());
  // canonical() resolves symbolic links in the temporary folder's path, as the path sent to the
  // editor has them resolved too.
  EXPECT_EQ(sent.back()["payload"], (Json{{"path", (fs::canonical(p.ws.path()) / "src/a.cpp").string()}}));
}

TEST(LspTools, LocationsSymbolsAndPositionsAsGiven) {
  LspPeer p;
  struct Case {
    std::string tool;
    std::string answer;
    std::string want;
  };
  // One range spans lines and one does not; the second is still written in full, as 9-9.
  const std::string two = R"([{"file":"/w/a.cpp","start_line":3,"end_line":5},{"file":"/w/b.cpp","start_line":9,"end_line":9}])";
  // An empty list and null give the same sentence, worded for each tool. get_symbols does not
  // format its answer but writes the JSON out again in compact form, which is why spaces vanish
  // and 3.0 becomes 3.
  const Case cases[] = {
      {"get_definitions", "[]", "<ok: No definition found.>"},
      {"get_references", "null", "<ok: No references found.>"},
      {"get_implementations", "[]", "<ok: No implementations found.>"},
      {"get_definitions", two, "<ok: - /w/a.cpp:3-5\n- /w/b.cpp:9-9\n>"},
      {"get_references", two, "<ok: - /w/a.cpp:3-5\n- /w/b.cpp:9-9\n>"},
      {"get_implementations", two, "<ok: - /w/a.cpp:3-5\n- /w/b.cpp:9-9\n>"},
      {"get_definitions", R"({"file":"a"})", "failed to parse definitions: expected array"},
      {"get_references", R"("x")", "failed to parse references: expected array"},
      {"get_implementations", R"([{"start_line":1.5}])", "failed to parse implementations: [0].start_line: expected integer"},
      {"get_symbols", "null", "<ok: null>"},
      {"get_symbols", R"({ "symbols" : [ {"name":"Area", "line": 3.0} ] })",
       R"(<ok: {"symbols":[{"name":"Area","line":3}]}>)"},
  };
  for (const auto& c : cases) {
    p.AnswerText(c.answer);
    EXPECT_EQ(ErrorOf(p.Run(c.tool, R"({"path":"/w/a.cpp","line":0,"character":-1})")), c.want)
        << c.tool << " " << c.answer;
  }
  // Line and character pass unchanged; the file-only requests carry the path alone.
  auto defs = p.editor.Sent("get_definitions");
  ASSERT_FALSE(defs.empty());
  EXPECT_EQ(base::json::Dump(defs.back()["payload"]), R"({"path":"/w/a.cpp","line":0,"character":-1})");
  EXPECT_EQ(base::json::Dump(p.editor.Sent("get_symbols").back()["payload"]), R"({"path":"/w/a.cpp"})");

  // The decoding message is the one the graph tools return, here with "invalid arguments: " in
  // front.
  EXPECT_EQ(ErrorOf(p.Run("get_references", R"({"path":3})")),
            "invalid arguments: cannot decode number into field path of type string");
}

// The editor answers from the files' text: a file read_file refuses (the default deny
// list, the ignore file) is neither asked about nor named in an answer.
TEST(LspTools, FilesTheReadRulesKeepAreNeitherAskedAboutNorNamed) {
  LspPeer p;
  p.ws.Write(".env", "TOKEN=1\n");
  p.ws.Write("secret.go", "package s\n");
  // The two kept files are refused for different reasons: this ignore file names secret.go, while
  // .env is on the default deny list.
  p.ws.Write(".quorvaneignore", "secret.go\n");
  p.ws.Write("main.go", "package main\n");
  const std::string root = fs::canonical(p.ws.path()).string();
  for (const char* tool : {"get_diagnostics", "get_symbols", "get_definitions"}) {
    for (const char* kept : {".env", "secret.go"}) {
      EXPECT_EQ(p.Run(tool, fmt::format(R"({{"path":"{}","line":1}})", kept)).has_value(), false) << tool << kept;
    }
    // An empty list shows that the refusal came before anything was sent, not after the editor had
    // replied.
    EXPECT_TRUE(p.editor.Sent(tool).empty()) << tool;
  }
  // The answer names both kept files and one readable file, by absolute paths under the canonical
  // root. In the format string {0} is that root and doubled braces stand for single ones.
  p.AnswerText(fmt::format(R"([{{"file":"{0}/secret.go","start_line":1,"end_line":1}},)"
                           R"({{"file":"{0}/.env","start_line":1,"end_line":1}},)"
                           R"({{"file":"{0}/main.go","start_line":2,"end_line":3}}])",
                           root));
  // The two kept files drop out without an error or a note, and main.go is listed as if it were
  // the whole answer.
  EXPECT_EQ(ErrorOf(p.Run("get_references", R"({"path":"main.go","line":1})")),
            "<ok: - " + root + "/main.go:2-3\n>");
}

TEST(LspTools, FailWithoutAnEditorAtTheWaitLimitAndWithTheRun) {
  {
    // The native host has no way to carry a request to an editor, so the tools fail at once with
    // its message behind their common prefix.
    quorvane::test::TempWorkspace ws;
    ExecutorDeps deps;
    deps.host = host::NewNativeHost(ws.path().string());
    auto exec = NewNativeExecutor(std::move(deps));
    for (const char* tool : {"get_diagnostics", "get_definitions", "get_references", "get_symbols",
                             "get_implementations"}) {
      EXPECT_EQ(ErrorOf(exec->Execute(base::Context::Background(), tool, base::RawJson{R"({"path":"a.go"})"})),
                "lsp request failed: SendRequest not implemented for NativeHost")
          << tool;
    }
  }
  LspPeer p;
  p.AnswerWith([](const Json&) { return std::nullopt; });
  // The second limit is the one that can run out here, 50 milliseconds against a day, so it is
  // what ends the wait for a reply that never comes.
  p.editor.host()->SetWaitLimits(std::chrono::hours(24), std::chrono::milliseconds(50));
  EXPECT_EQ(ErrorOf(p.Run("get_symbols", R"({"path":"a.go"})")), "lsp request failed: request timeout");

  // The run ends while the editor thinks: the wait ends with it.
  p.editor.host()->SetWaitLimits(std::chrono::hours(24), std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel is called from inside the answer function, so the request has already reached the
  // editor when the context ends. The capture gives the lambda its own copy.
  p.AnswerWith([cancel = cancel](const Json&) {
    cancel();
    return std::nullopt;
  });
  EXPECT_EQ(ErrorOf(p.Run("get_definitions", R"({"path":"a.go","line":1})", ctx)),
            "lsp request failed: context canceled");
  // Both abandoned requests, the timed-out one and the cancelled one, must have left the host's
  // table of pending requests.
  EXPECT_EQ(p.editor.host()->PendingCount(), 0u);
}

TEST(LspTools, AnswersOfClangdThroughTheEditor) {
  LspPeer p;
  // clangd reads its compiler flags from this file, so it is written before the server starts.
  p.ws.Write("compile_flags.txt", "-std=c++17\n");
  const fs::path file = p.ws.Write("shapes.cpp", std::string(quorvane::test::kShapesSource));
  auto clangd = quorvane::test::LspEditor::Start(p.ws.path());
  ASSERT_TRUE(clangd) << "clangd is needed (scripts/setup.sh installs it): " << clangd.error().message();
  // A bare pointer: clangd keeps ownership, so requests may be made only while that variable is in
  // scope.
  auto* server = clangd->get();
  p.AnswerWith([server](const Json& m) -> std::optional<std::string> {
    auto answer = server->Answer(m.value("type", ""), m["payload"]);
    // A failing server marks the test as failed but still replies "null", so the tool gets an
    // answer and does not sit out its wait limit.
    if (!answer) ADD_FAILURE() << answer.error().message();
    return answer ? base::json::Dump(*answer) : "null";
  });
  const std::string path = fs::canonical(file).string();

  EXPECT_EQ(ErrorOf(p.Run("get_diagnostics", R"({"path":"shapes.cpp"})")),
            "<ok: Diagnostics for shapes.cpp:\n❌ Line 11: [Error] Use of undeclared identifier 'missing_value'\n>");
  // s.Area() on line 11 (character 40) is the declaration on line 3.
  EXPECT_EQ(ErrorOf(p.Run("get_definitions", R"({"path":"shapes.cpp","line":11,"character":40})")),
            "<ok: - " + path + ":3-3\n>");
  EXPECT_EQ(ErrorOf(p.Run("get_implementations", R"({"path":"shapes.cpp","line":3,"character":17})")),
            "<ok: - " + path + ":8-8\n>");
  auto refs = p.Run("get_references", R"({"path":"shapes.cpp","line":3,"character":17})");
  ASSERT_TRUE(refs) << refs.error().message();
  // References are searched for one by one, so their order does not matter. The closing newline
  // keeps 3-3 from matching a longer number such as 3-30.
  EXPECT_NE(refs->find("- " + path + ":3-3\n"), std::string::npos) << *refs;
  EXPECT_NE(refs->find("- " + path + ":11-11\n"), std::string::npos) << *refs;
  auto symbols = p.Run("get_symbols", R"({"path":"shapes.cpp"})");
  ASSERT_TRUE(symbols) << symbols.error().message();
  auto list = base::json::Parse(*symbols);
  ASSERT_TRUE(list && list->is_array()) << *symbols;
  std::vector<std::string> names;
  // Each symbol becomes name:line. The expected list is flat and in file order: members such as
  // side:7 stand beside their class, not inside it.
  for (const auto& s : *list) names.push_back(fmt::format("{}:{}", s.value("name", ""), s.value("start_line", 0)));
  EXPECT_EQ(names, (std::vector<std::string>{"Shape:1", "~Shape:2", "Area:3", "Square:6", "side:7", "Area:8",
                                             "Total:11"}));
}

}  // namespace
}  // namespace quorvane::tools::test
