// The catalogue offered to the model, against the documented tool tables.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "tools/categories.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools {
namespace {

using ::testing::ElementsAreArray;

// Key order of objects does not matter; list order does.
nlohmann::json Plain(const base::Json& j) { return nlohmann::json::parse(base::json::Dump(j)); }

// The path is relative to the working directory unless QV_TEST_DATA is set. A file that can't be
// opened leaves the text empty and parsing it throws, so a missing golden fails the test instead
// of comparing as an empty catalogue.
nlohmann::json Golden(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/tools/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Starting from array() keeps an empty list as [] rather than null. Elements are pushed in the
// order given, so comparing the result with a golden checks the order as well as the contents.
nlohmann::json AsJson(const std::vector<ToolDefinition>& defs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : defs) out.push_back(Plain(ToJson(d)));
  return out;
}

// Duplicates are kept, so a name offered twice shows up when the lists are compared.
std::vector<std::string> Names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

// The description is what tells two tools of the same name apart: the assertions read it to see
// which registration survived.
class NamedTool : public DynamicTool {
 public:
  NamedTool(std::string name, std::string description) : def_{std::move(name), std::move(description), nullptr} {}
  ToolDefinition Definition() const override { return def_; }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson&) override { return def_.Name; }

 private:
  ToolDefinition def_;
};

// The list is a public field so that a test can fill it after the executor is built. GetTools
// copies it into a new snapshot on each call, so a list already handed out does not change when
// the field does.
class ListedMcp : public McpToolSource {
 public:
  std::shared_ptr<const std::vector<McpToolInfo>> GetTools() const override {
    return std::make_shared<const std::vector<McpToolInfo>>(tools);
  }
  base::Result<McpToolResult> CallTool(const base::Context&, const std::string&, const base::Json&) override {
    return McpToolResult{};
  }
  std::vector<McpToolInfo> tools;
};

struct Catalogue : ::testing::Test {
  // Without the guard, deps.safeguard stays as ExecutorDeps sets it, and the catalogue is then
  // expected to lack restore_checkpoint.
  std::unique_ptr<NativeExecutor> Make(bool with_guard, std::shared_ptr<McpToolSource> mcp = nullptr) {
    ExecutorDeps deps;
    deps.host = editor.host();
    deps.mcp = std::move(mcp);
    if (with_guard) {
      auto store = safeguard::NewPermissionStoreAt(home.ProductDir());
      deps.safeguard = std::make_shared<safeguard::Manager>(ws.path(), nullptr, std::move(*store));
    }
    return NewNativeExecutor(deps);
  }
  quorvane::test::TempHome home;
  quorvane::test::TempWorkspace ws;
  // Members are built in declaration order, so ws must stand above editor, whose initialiser reads
  // its path. Destruction runs in reverse, so the editor goes before its workspace.
  test::Editor editor{ws.path().string()};
};

TEST_F(Catalogue, BuiltinsMatchTheGoldenWithAndWithoutSafeguard) {
  const nlohmann::json golden = Golden("catalogue.json");
  ASSERT_EQ(golden.size(), 37u);
  EXPECT_EQ(AsJson(Make(true)->GetDefinitions()), golden);

  // One golden serves both cases: leaving out a single entry must not move the others, and 37 - 1
  // gives the 36 checked below.
  nlohmann::json without = nlohmann::json::array();
  for (const auto& e : golden) {
    if (e["name"] != "restore_checkpoint") without.push_back(e);
  }
  auto defs = Make(false)->GetDefinitions();
  EXPECT_EQ(AsJson(defs), without);
  ASSERT_EQ(defs.size(), 36u);
  // Zero-based, so this is the twelfth entry; the fatal size check above keeps the index in range.
  EXPECT_EQ(defs[11].Name, "read_definitions");
}

TEST_F(Catalogue, TaskToolsMatchTheGoldenAndTaskBoundaryIsShared) {
  nlohmann::json got = nlohmann::json::array();
  for (const auto& d : TaskToolDefinitions()) got.push_back(Plain(ToJson(d)));
  EXPECT_EQ(got, Golden("task_tools.json"));

  auto exec = Make(true);
  const ToolDefinition* shared = FindTaskToolDefinition("task_boundary");
  ASSERT_NE(shared, nullptr);
  for (int turn = 0; turn < 2; ++turn) {
    auto defs = exec->GetDefinitions();
    auto it = std::find_if(defs.begin(), defs.end(), [](const auto& d) { return d.Name == "task_boundary"; });
    ASSERT_NE(it, defs.end());
    // Compares addresses, not contents: on both turns the catalogue must hand out the same schema
    // object that the task table holds. An equal copy would fail.
    EXPECT_EQ(it->InputSchema.get(), shared->InputSchema.get());
  }
  EXPECT_EQ(FindTaskToolDefinition("read_file"), nullptr);
}

// Precedence and position differ. A built-in beats a registered tool, which beats a server's tool
// of that name, yet the server's surviving tools are listed before the registered ones.
TEST_F(Catalogue, EachNameOnceAsTheEntryDispatchReaches) {
  auto mcp = std::make_shared<ListedMcp>();
  auto exec = Make(true, mcp);
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("start_subtask", "v1")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("graph_status", "graph")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("read_file", "shadowed")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("terminal_close", "shadowed")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("update_plan", "plan")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("start_subtask", "v2")).has_value());
  // Filled after Make and the registrations, so these entries appear only if the source is asked
  // when definitions are requested. Of the ten, four names are answered elsewhere, one is a repeat
  // and three are malformed, which leaves the first jira_search and db-query_2.
  mcp->tools = {
      {"read_file", "server read", nullptr},     // a built-in answers this name
      {"submit_plan", "server plan", nullptr},   // so does the turn loop's fixed answer
      {"terminal_close", "server", nullptr},     // another name of command_stop
      {"graph_status", "server graph", nullptr}, // the registered tool answers
      {"jira_search", "first", nullptr},
      {"jira_search", "second server", nullptr},
      {"bad name", "x", nullptr},
      {std::string(65, 'a'), "x", nullptr},
      {"", "x", nullptr},
      {"db-query_2", "ok", nullptr},
  };
  // Capturing starts after the registrations, so only lines logged by the two GetDefinitions calls
  // are counted.
  base::log::UseCapture();
  auto defs = exec->GetDefinitions();
  auto again = exec->GetDefinitions();
  // Three malformed names over two calls must give three lines; a warning per call would give six.
  // The count also shows that shadowed and repeated names are dropped without a line.
  std::string log = base::log::Captured();
  base::log::UseStderr();

  auto names = Names(defs);
  EXPECT_EQ(names, Names(again));  // identical calls give identical lists
  // 26 built-ins, five added tools and the remaining 11 built-ins make 42 names. start_subtask was
  // registered first and again last, and keeps its first slot.
  std::vector<std::string> expected;
  auto golden = Golden("catalogue.json");
  for (size_t i = 0; i < 26; ++i) expected.push_back(golden[i]["name"]);
  for (const char* n : {"jira_search", "db-query_2", "start_subtask", "graph_status", "update_plan"}) {
    expected.push_back(n);
  }
  for (size_t i = 26; i < golden.size(); ++i) expected.push_back(golden[i]["name"]);
  EXPECT_THAT(names, ElementsAreArray(expected));

  auto find = [&](const std::string& n) {
    return *std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.Name == n; });
  };
  EXPECT_EQ(find("start_subtask").Description, "v2");  // the later registration, in the first place
  EXPECT_EQ(find("graph_status").Description, "graph");
  EXPECT_EQ(find("jira_search").Description, "first");
  // The built-in's own text, neither "server read" nor "shadowed".
  EXPECT_EQ(find("read_file").Description, "Read file content");

  // Refused names are warned about once, not on every turn.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_THAT(log, ::testing::HasSubstr("\"bad name\""));
}

TEST_F(Catalogue, McpToolsKeepTheirSchemasAndStandBeforeRegisteredTools) {
  auto mcp = std::make_shared<ListedMcp>();
  auto exec = Make(false, mcp);
  auto schema = std::make_shared<const base::Json>(base::Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"));
  mcp->tools = {{"search_docs", "Search the docs", schema}, {"no_schema", "none", nullptr}};
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<NamedTool>("store_lesson", "lesson")).has_value());
  auto defs = exec->GetDefinitions();
  auto names = Names(defs);
  // An unlisted name gives names.size(). Positions are checked against neighbours, so the test
  // holds no fixed index.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("search_docs"), at("browser_type") + 1);
  EXPECT_EQ(at("no_schema"), at("search_docs") + 1);
  EXPECT_EQ(at("store_lesson"), at("no_schema") + 1);
  EXPECT_EQ(at("start_terminal"), at("store_lesson") + 1);
  EXPECT_EQ(Plain(ToJson(defs[at("search_docs")]))["input_schema"], Plain(*schema));
  // Passes for a null value and for an absent key alike, because operator[] on a non-const json
  // object inserts null for a key it lacks.
  EXPECT_TRUE(Plain(ToJson(defs[at("no_schema")]))["input_schema"].is_null());
}

TEST_F(Catalogue, EveryBuiltinNameIsCategorisedOrDocumentedAsMcp) {
  // The language-server tools are read tools now; these few are still judged as MCP tools.
  const std::set<std::string> uncategorised = {"create_checkpoint", "remember", "recall"};
  for (const auto& d : Make(true)->GetDefinitions()) {
    // Exactly one of the two must hold. A new built-in with no category fails until it is added to
    // the set, and a listed name such as recall fails once it gains a category.
    EXPECT_NE(FindToolCategory(d.Name).has_value(), uncategorised.count(d.Name) > 0) << d.Name;
    EXPECT_TRUE(IsValidToolName(d.Name)) << d.Name;
  }
}

}  // namespace
}  // namespace quorvane::tools
