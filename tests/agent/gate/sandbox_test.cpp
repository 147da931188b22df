#include "agent/gate/sandbox.hpp"

#include <gtest/gtest.h>

#include "agent/gate/gate_fixture.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::gate {
namespace {

using testing::FollowLinks;
using testing::TestCategories;

TEST(AffectedFiles, KeysOrderAndRepeats) {
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"path":" ./a//b.go "})", {"a/b.go"}},
      {R"({"TargetFile":"x","path":"y","files":["y","z/../w"]})", {"y", "x", "z/../w"}},
      {R"({"old_path":"a","new_path":" b ","DirectoryPath":"d"})", {"d", "a", "b"}},
      // Later keys are trimmed but not cleaned, and compared exactly.
      {R"({"path":"a/./b","targetFile":"a/./b"})", {"a/b", "a/./b"}},
      {R"({"edits":[{"path":"e1"},"skip",{"file_path":"e2","TargetFile":"e1"}]})", {"e1", "e2"}},
      {R"({"targetFile":12})", {"12"}},
      {R"({"path":""})", {}},
      {"not json", {}},
      {R"(["path"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AffectedFiles(c.args), c.want) << c.args;
}

TEST(PathAllowed, RootsAndScopes) {
  struct Case {
    std::string root;
    std::vector<std::string> scope;
    std::string path;
    bool want;
  };
  const std::vector<std::string> agent{"internal/agent"};
  const Case cases[] = {
      {"/w", {}, "", true},
      {"/w", {}, "internal/x.go", true},
      {"/w", {}, "/w/internal/x.go", true},
      {"/w", {}, "/w", true},
      {"/w", {}, "../other/file.go", false},
      {"/w", {}, "a/../../x", false},
      {"/w", {}, "/etc/passwd", false},
      {"/w", {}, "/wx/file", false},
      {"/w/", {"."}, "any/where.txt", true},
      {"/w", {""}, "any/where.txt", true},
      {"/w", {"."}, "../x", false},
      {"/w", agent, "internal/agent/x.go", true},
      {"/w", agent, "internal/agent", true},
      {"/w", agent, "/w/internal/agent/sub/y.go", true},
      {"/w", agent, "internal/agentx/y.go", false},
      {"/w", agent, "README.md", false},
      {"/w", {"docs", " internal/agent/ "}, "internal/agent/z", true},
      {"", {}, "rel/file", true},
      {"", {}, "/abs/file", false},
      {".", {}, "../up", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathAllowed(c.root, c.scope, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(PathContained, LinkPointingOutIsOutside) {
  test::TempDir outside("qv-out");
  test::TempDir root("qv-root");
  root.Write("inside/file.txt", "x");
  std::filesystem::create_directory_symlink(outside.path(), root / "escape");
  std::filesystem::create_directory_symlink(root / "inside", root / "alias");
  const std::string r = root.path().string();

  EXPECT_TRUE(PathAllowed(r, {}, "escape/secret")) << "lexically the link is inside";
  EXPECT_FALSE(PathContained(FollowLinks(), r, {}, "escape/secret"));
  EXPECT_FALSE(PathContained(FollowLinks(), r, {}, r + "/escape"));
  EXPECT_TRUE(PathContained(FollowLinks(), r, {}, "alias/file.txt"));
  EXPECT_TRUE(PathContained(FollowLinks(), r, {}, "inside/new-file.txt"));
  // ".." after a link leaves the link's target, whatever the text says.
  EXPECT_FALSE(PathContained(FollowLinks(), r, {}, "escape/../secret"));
  EXPECT_FALSE(PathContained(FollowLinks(), r, {}, r + "/escape/../secret"));
  EXPECT_TRUE(PathContained(FollowLinks(), r, {}, "alias/../inside/file.txt"));
  EXPECT_TRUE(PathContained({}, r, {}, "escape/secret")) << "no resolver: lexical only";
  PathResolver failing = [](const std::string&) -> base::Result<std::string> { return base::Fail("boom"); };
  EXPECT_FALSE(PathContained(failing, r, {}, "inside/file.txt"));
}

TEST(BatchWorkerCommand, AllowedAndRefused) {
  const char* allowed[] = {"make test",     "npm run typecheck", "yarn lint",  "cargo clippy",
                           "go vet ./...",  "go test ./...",     "npm test",   "pnpm run build --watch",
                           "  ls -la  ",    "git status",        "MAKE Check", "cargo build --release"};
  const char* refused[] = {"",
                           "make",
                           "npm ci",
                           "go build ./...",
                           "npm run deploy",
                           "go test ./... > out.txt",
                           "npm test && git push",
                           "git push origin main",
                           "GIT MERGE x",
                           "git reset --hard HEAD",
                           "rm -rf /",
                           "go test; rm x",
                           "go test `id`",
                           "npm test | tee log",
                           "echo ${x@P}",
                           "python script.py",
                           "cargo run"};
  for (auto c : allowed) EXPECT_TRUE(BatchWorkerCommandAllowed(c)) << c;
  for (auto c : refused) EXPECT_FALSE(BatchWorkerCommandAllowed(c)) << c;
  EXPECT_TRUE(BatchSafeScript(" TypeCheck "));
  EXPECT_FALSE(BatchSafeScript("deploy"));
}

TEST(ValidateBatchWorkerTool, RefusalTexts) {
  const BatchWorker w{"w1", "/wt", {"internal/agent"}, false};
  auto cat = TestCategories();
  struct Case {
    std::string tool;
    std::string args;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {"subagent", "{}", "⚠️ Action denied: batch worker 'w1' cannot use nested agents or browser automation."},
      {"start_subtask", "{}", "⚠️ Action denied: batch worker 'w1' cannot use nested agents or browser automation."},
      {"browser_open", R"({"url":"x"})",
       "⚠️ Action denied: batch worker 'w1' cannot use nested agents or browser automation."},
      {"browser_scroll", "{}", "⚠️ Action denied: batch worker 'w1' cannot use mcp tools."},
      {"list_mcp_servers", "{}", "⚠️ Action denied: batch worker 'w1' cannot use mcp tools."},
      {"write_file", R"({"content":"x"})",
       "⚠️ Action denied: batch worker 'w1' write tool has no explicit target path."},
      {"read_file", "{}", ""},
      {"read_file", R"({"path":"internal/agent/a.go"})", ""},
      {"read_file", R"({"path":"README.md"})",
       "⚠️ Action denied: batch worker 'w1' cannot access path outside assigned worktree/scope: README.md"},
      {"move_file", R"({"old_path":"internal/agent/a","new_path":"internal/agentx/b"})",
       "⚠️ Action denied: batch worker 'w1' cannot access path outside assigned worktree/scope: internal/agentx/b"},
      {"write_file", R"({"path":"/wt/internal/agent/new.go"})", ""},
      {"write_file", R"({"path":"../other/file.go"})",
       "⚠️ Action denied: batch worker 'w1' cannot access path outside assigned worktree/scope: ../other/file.go"},
      {"execute_command", R"({"command":"go test ./..."})", ""},
      {"execute_command", R"({"command":"go test ../other/..."})",
       "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: go test ../other/..."},
      {"execute_command", R"({"command":"cat /etc/passwd"})",
       "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: cat /etc/passwd"},
      {"execute_python", R"j({"code":"print(1)"})j", "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: "},
      // A command beside what runs buys nothing; a path in another letter case is read.
      {"execute_python", R"j({"script":"import os","command":"go test ./..."})j",
       "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: "},
      {"send_input", R"({"id":"t1","text":"rm -rf /wt\n","command":"go test ./..."})",
       "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: "},
      {"read_file", R"({"path":"internal/agent/a.go","PATH":"README.md"})",
       "⚠️ Action denied: batch worker 'w1' cannot access path outside assigned worktree/scope: README.md"},
      {"start_terminal", "{}", "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: "},
      {"execute_command", R"({"command":["go","test"]})",
       "⚠️ Action denied: batch worker 'w1' cannot run unsafe command: "},
      {"update_todos", R"({"path":"/elsewhere"})", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateBatchWorkerTool(w, c.tool, c.args, CategoryOf(cat, c.tool), {});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.tool << " " << c.args << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.tool << " " << c.args;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ValidateBatchWorkerTool, WholeRootScopes) {
  auto cat = TestCategories();
  for (std::vector<std::string> scope : {std::vector<std::string>{}, std::vector<std::string>{"."}}) {
    const BatchWorker w{"w", "/wt", scope, false};
    EXPECT_TRUE(ValidateBatchWorkerTool(w, "read_file", R"({"path":"README.md"})", ToolCategory::kRead, {}));
    EXPECT_TRUE(ValidateBatchWorkerTool(w, "write_file", R"({"path":"a/b/c"})", ToolCategory::kWrite, {}));
    EXPECT_FALSE(ValidateBatchWorkerTool(w, "read_file", R"({"path":"/etc/hosts"})", ToolCategory::kRead, {}));
  }
}

TEST(BatchWorkerAutoApproval, ByCategoryAndIsolation) {
  struct Case {
    std::string tool;
    std::string args;
    ToolCategory cat;
    bool isolated_off;
    bool isolated_on;
  };
  const Case cases[] = {
      {"read_file", R"({"path":"a"})", ToolCategory::kRead, true, true},
      {"update_todos", "{}", ToolCategory::kMeta, true, true},
      {"write_file", R"({"path":"a"})", ToolCategory::kWrite, false, true},
      {"execute_command", R"({"command":"make test"})", ToolCategory::kExecute, false, true},
      {"execute_command", R"({"command":"make deploy"})", ToolCategory::kExecute, false, false},
      {"write_file", R"({"path":"/x"})", ToolCategory::kWrite, false, false},
      {"read_file", R"({"path":"../x"})", ToolCategory::kRead, false, false},
      {"some_mcp", "{}", ToolCategory::kMcp, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBatchWorkerToolAutoApproved({"w", "/wt", {}, false}, c.tool, c.args, c.cat, {}), c.isolated_off)
        << c.tool << c.args;
    EXPECT_EQ(IsBatchWorkerToolAutoApproved({"w", "/wt", {}, true}, c.tool, c.args, c.cat, {}), c.isolated_on)
        << c.tool << c.args;
  }
}

}  // namespace
}  // namespace quorvane::agent::gate
