/*
 * Runs the gate that decides whether an agent's tool calls may proceed. The fixture builds
 * GateOptions around shared settings and a budget, each test adjusts them and builds a Gate, and
 * calls go in as an id, a tool name and JSON arguments. ValidateToolUse covers refusals,
 * IsToolAutoApproved covers what runs unasked, and DecideBatch joins both and puts what remains to
 * a scripted asker. The gate holds pointers to the settings, budget and store, so these must
 * outlive it, and edits made after it is built still count. Later tests add a permission store on
 * disk, spending limits and concurrent checks.
 */
#include "agent/gate/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/gate/gate_fixture.hpp"
#include "base/json.hpp"
#include "provider/usage.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::gate {
namespace {

using testing::LockedSettings;
using testing::TestCategories;

// Searches the built-in modes by slug and returns a copy. An unknown slug marks the test as failed
// and yields an empty mode, so the caller carries on and may report further mismatches that stem
// from the wrong slug.
modes::Mode BuiltinMode(std::string_view slug) {
  for (const auto& m : modes::BuiltinModes()) {
    if (m.Slug == slug) return m;
  }
  // The ASSERT macros return without a value and so do not compile in a function that returns a
  // Mode; this records the failure and lets the function return.
  ADD_FAILURE() << "no built-in mode " << slug;
  return {};
}

// A host question answered from a list; records what was asked.
struct ScriptedAsker {
  // Used up from the front, one entry for each question. An entry may hold an error instead of a
  // choice index, which plays a host that cannot ask.
  std::vector<base::Result<int>> answers;
  std::vector<std::string> questions;
  // Filled in step with questions and sessions: index i in all three belongs to the same call,
  // even when that call then got an error.
  std::vector<std::vector<std::string>> choices;
  std::vector<std::string> sessions;

  // The returned function keeps a pointer to this object, so the asker must outlive it and must
  // not be moved after binding. Several Bind() results share one answer list and one record, which
  // lets a test bind anew for each batch and still count all questions together.
  Asker Bind() {
    return [this](const std::string& session, const std::string& q, const std::vector<std::string>& c) {
      sessions.push_back(session);
      questions.push_back(q);
      choices.push_back(c);
      // The question is recorded before this check, so a question the test did not plan for shows
      // up twice: in the record and as an error from the asker.
      if (answers.empty()) return base::Result<int>(base::Fail("no scripted answer"));
      // Copied, not referenced, because the erase on the next line would leave a reference to the
      // first element dangling.
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

class GateTest : public ::testing::Test {
 protected:
  // Gives a fresh options value that a test may alter without touching the others. It points at
  // the fixture's settings and budget, and leaves the store, command rules, skill scope, resolver
  // and describer at their defaults, so a test that needs one of those must set it.
  GateOptions Options() {
    GateOptions o;
    o.workspace = "/ws";
    o.category_of = TestCategories();
    o.approval = &settings;
    o.budget = &budget;
    return o;
  }
  // Edits the record the gate points to, so a test may call this before or after it builds its
  // Gate.
  void Set(const std::function<void(config::AutoApprovalSettings&)>& edit) { settings.Update(edit); }

  LockedSettings settings;
  // Must stay below settings: members are built in declaration order, and the budget takes the
  // address of settings. The null stands where other tests pass a function that returns a
  // session's cost, so tests on this budget exercise only the request limit.
  AutoApprovalBudget budget{&settings, nullptr};
};

// Checks refusals by their full text, since the wording tells which rule fired. Plan mode is
// tested before the mode's own tool list: write_file in architect mode gives the PLAN MODE text
// with plan on, and the "not allowed in architect mode" text with plan off.
TEST_F(GateTest, RefusalsByPlanModeModeAndSkill) {
  struct Case {
    std::string tool;
    bool plan;
    std::string mode;
    std::string want;  // empty: may proceed
  };
  // Only the tail of the message; each row puts the tool name in front of it. Writes and commands
  // have different tails, so a tool placed in the wrong category fails its row.
  const std::string plan_write =
      "is forbidden in PLAN MODE. Please switch to Act Mode or complete your planning phase.";
  const std::string plan_exec = "is forbidden in PLAN MODE. Shell commands require Act Mode.";
  const Case cases[] = {
      {"read_file", false, "code", ""},
      {"write_file", false, "code", ""},
      {"some_mcp_tool", false, "code", ""},
      {"write_file", true, "code", "⚠️ Action denied: Tool 'write_file' " + plan_write},
      {"delete_file", true, "code", "⚠️ Action denied: Tool 'delete_file' " + plan_write},
      {"execute_command", true, "code", "⚠️ Action denied: Tool 'execute_command' " + plan_exec},
      {"read_file", true, "code", ""},
      {"browser_open", true, "code", ""},
      {"write_file", true, "architect", "⚠️ Action denied: Tool 'write_file' " + plan_write},
      {"write_file", false, "architect", "⚠️ Action denied: Tool 'write_file' is not allowed in architect mode."},
      {"replace_file_content", false, "architect",
       "⚠️ Action denied: Tool 'replace_file_content' is not allowed in architect mode."},
      {"execute_command", false, "architect",
       "⚠️ Action denied: Tool 'execute_command' is not allowed in architect mode."},
      // A write tool that no group lists does not slip in through the mcp group.
      {"delete_file", false, "architect", "⚠️ Action denied: Tool 'delete_file' is not allowed in architect mode."},
      {"write_to_file", false, "explorer", "⚠️ Action denied: Tool 'write_to_file' is not allowed in explorer mode."},
      {"grep_search", false, "architect", ""},
      {"update_todos", false, "architect", ""},
      {"some_mcp_tool", false, "architect", ""},
      {"browser_open", false, "architect", ""},
      {"browser_open", false, "simplifier", "⚠️ Action denied: Tool 'browser_open' is not allowed in simplifier mode."},
      {"delete_file", false, "simplifier", ""},
      {"execute_command", false, "pr-test-analyzer", ""},
      {"write_file", false, "pr-test-analyzer",
       "⚠️ Action denied: Tool 'write_file' is not allowed in pr-test-analyzer mode."},
      {"some_mcp_tool", false, "tutor", "⚠️ Action denied: Tool 'some_mcp_tool' is not allowed in tutor mode."},
      {"run_command", false, "tutor", ""},
  };
  for (const auto& c : cases) {
    Gate gate(Options());
    GateSession s{.id = "s1", .mode = BuiltinMode(c.mode)};
    auto st = gate.ValidateToolUse(&s, c.tool, "{}", c.plan);
    if (c.want.empty()) {
      // The text after << is evaluated only when the check fails, so st.error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(st.has_value()) << c.tool << " in " << c.mode << ": " << st.error().message();
    } else {
      // Ends the test here when the call was let through, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(st.has_value()) << c.tool << " in " << c.mode;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Both refusals are asked for with plan mode on, which alone would refuse write_file with the PLAN
// MODE text. Getting the skill's and the worker's texts instead proves that those checks run
// earlier.
TEST_F(GateTest, SkillScopeAndSandboxComeFirst) {
  auto o = Options();
  o.skill_scope = [](const std::string& session, std::string_view tool) -> std::optional<SkillRefusal> {
    // Returns the skill's name and its permitted tools; the message quotes the name and joins the
    // list with commas in the order given here.
    if (session == "s1" && tool == "write_file") return SkillRefusal{"docs", {"read_file", "grep_search"}};
    return std::nullopt;
  };
  Gate gate(o);
  GateSession s{"s1", {}};
  auto st = gate.ValidateToolUse(&s, "write_file", "{}", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "⚠️ Action denied: Tool 'write_file' is outside active skill 'docs' allowed tools: read_file, grep_search.");
  EXPECT_TRUE(gate.ValidateToolUse(nullptr, "write_file", "{}", false)) << "no session, no skill scope";

  // The worker's id "w9" is quoted in the refusal and "/wt" is the tree it is confined to. The
  // path /etc/x lies outside that tree, so the call fails on scope before plan mode is looked at.
  GateSession worker{"s2", {"w9", "/wt", {}, false}};
  st = gate.ValidateToolUse(&worker, "write_file", R"({"path":"/etc/x"})", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "⚠️ Action denied: batch worker 'w9' cannot access path outside assigned worktree/scope: /etc/x");
}

// Each row names the tool call, the switches set for it, plan mode and the verdict. Many rows come
// in pairs that differ in one thing: /etc/hosts with read_files_external is refused while the main
// switch is off and passes once it is on.
TEST_F(GateTest, AutoApprovalBySettingsAndCategory) {
  using S = config::AutoApprovalSettings;
  struct Case {
    std::string tool;
    std::string args;
    // Applied to a new settings record, so a row states all the switches it relies on.
    std::function<void(S&)> on;
    bool plan;
    bool want;
  };
  // Leaves the defaults, under which a read inside the workspace and a meta tool such as
  // update_todos still pass.
  auto none = [](S&) {};
  // Wraps an edit so that the main switch is on as well. Rows that pass a bare lambda leave it off
  // on purpose, to show that a category switch does nothing alone. The inner function is captured
  // by value because it must live on in the table after this call returns.
  auto en = [](std::function<void(S&)> f) {
    return [f](S& s) {
      s.enabled = true;
      f(s);
    };
  };
  const Case cases[] = {
      {"read_file", R"({"path":"src/a.go"})", none, false, true},
      {"list_dir", R"({"path":"/ws/src"})", none, true, true},
      {"read_file", R"({"path":"/etc/hosts"})", none, false, false},
      {"read_file", R"({"path":"../other/x"})", en([](S& s) { s.read_files = true; }), false, false},
      {"read_file", R"({"path":"/etc/hosts"})", [](S& s) { s.read_files_external = true; }, false, false},
      {"read_file", R"({"path":"/etc/hosts"})", en([](S& s) { s.read_files_external = true; }), false, true},
      {"write_file", R"({"path":"a.txt"})", [](S& s) { s.edit_files = true; }, false, false},
      {"write_file", R"({"path":"a.txt"})", en([](S& s) { s.edit_files = true; }), false, true},
      {"write_file", R"({"path":"a.txt"})", en([](S& s) { s.edit_files = true; }), true, false},
      {"write_file", R"({"path":"/tmp/a.txt"})", en([](S& s) { s.edit_files = true; }), false, false},
      {"write_file", R"({"path":"/tmp/a.txt"})", en([](S& s) { s.edit_files_external = true; }), false, true},
      {"delete_file", R"({"path":"a.txt"})", en([](S& s) { s.edit_files = true; }), false, false},
      {"delete_file", R"({"path":"a.txt"})", en([](S& s) { s.delete_files = true; }), false, true},
      {"delete_file", R"({"path":"/x/a.txt"})", en([](S& s) { s.delete_files = true; }), false, false},
      {"delete_file", R"({"path":"/x/a.txt"})", en([](S& s) { s.delete_files_external = true; }), false, true},
      {"execute_command", R"({"command":"ls -la"})", en([](S& s) { s.execute_safe_commands = true; }), false, true},
      {"execute_command", R"({"command":"ls -la"})", en([](S& s) { s.execute_safe_commands = true; }), true, false},
      {"execute_command", R"({"command":"rm -rf build"})", en([](S& s) { s.execute_safe_commands = true; }), false,
       false},
      {"execute_command", R"({"command":"ls ${x@P}"})", en([](S& s) { s.execute_safe_commands = true; }), false,
       false},
      {"execute_command", R"({"command":"rm -rf build"})", en([](S& s) { s.execute_all_commands = true; }), false,
       true},
      {"execute_command", R"({"command":"ls -la"})", [](S& s) { s.execute_all_commands = true; }, false, false},
      {"browser_open", R"({"url":"http://x"})", en([](S& s) { s.use_browser = true; }), false, true},
      {"browser_open", R"({"url":"http://x"})", en([](S&) {}), false, false},
      {"some_mcp_tool", "{}", en([](S& s) { s.use_mcp = true; }), false, true},
      {"some_mcp_tool", "{}", en([](S& s) { s.use_browser = true; }), false, false},
      {"update_todos", "{}", none, true, true},
      // Each tool is judged by what it runs; a command beside it buys nothing.
      {"execute_python", R"j({"script":"open('x','w')","command":"ls"})j",
       en([](S& s) { s.execute_safe_commands = true; }), false, false},
      {"send_input", R"({"id":"t1","text":"touch x\n","command":"ls"})",
       en([](S& s) { s.execute_safe_commands = true; }), false, false},
      {"send_input", R"({"id":"t1","text":"ls\n"})", en([](S& s) { s.execute_safe_commands = true; }), false, false},
      {"execute_python", R"j({"script":"print(1)"})j", en([](S& s) { s.execute_all_commands = true; }), false, true},
      {"send_input", R"({"id":"t1","text":"ls\n"})", en([](S& s) { s.execute_all_commands = true; }), false, true},
      {"execute_command", R"({"cmd":"ls"})", en([](S& s) { s.execute_safe_commands = true; }), false, false},
      {"execute_command", R"({"COMMAND":"rm -rf build","command2":"ls"})",
       en([](S& s) { s.execute_safe_commands = true; }), false, false},
      {"start_terminal", R"({"command":"ls"})", en([](S& s) { s.execute_safe_commands = true; }), false, true},
      // The folder a terminal runs in is judged with it: the safe-command list speaks for
      // the workspace only, and a folder outside needs what reading there needs too.
      {"start_terminal", R"({"command":"ls","cwd":"/ws"})", en([](S& s) { s.execute_safe_commands = true; }), false,
       true},
      {"start_terminal", R"({"command":"ls","cwd":"src"})", en([](S& s) { s.execute_safe_commands = true; }), false,
       false},
      {"start_terminal", R"({"command":"ls","cwd":"src"})", en([](S& s) { s.execute_all_commands = true; }), false,
       true},
      {"start_terminal", R"({"command":"ls","cwd":"/home/u"})", en([](S& s) { s.execute_safe_commands = true; }),
       false, false},
      {"start_terminal", R"({"command":"ls","CWD":"../.."})", en([](S& s) { s.execute_safe_commands = true; }), false,
       false},
      {"start_terminal", R"({"command":"ls","cwd":"/home/u"})", en([](S& s) { s.execute_all_commands = true; }),
       false, false},
      {"start_terminal", R"({"command":"ls","cwd":"/home/u"})", en([](S& s) {
         // Both switches are needed: the row above has the same call with only
         // execute_all_commands and is refused, because the folder /home/u lies outside the
         // workspace.
         s.execute_all_commands = true;
         s.read_files_external = true;
       }),
       false, true},
      // A path in any letter case is a path the tool reads.
      {"read_file", R"({"PATH":"/etc/hosts"})", none, false, false},
      {"write_file", R"({"Path":"/tmp/a.txt"})", en([](S& s) { s.edit_files = true; }), false, false},
      // The files that hold the agent's own limits are never changed unasked.
      {"write_file", R"({"path":".quorvaneignore"})", en([](S& s) { s.edit_files = true; }), false, false},
      {"replace_file_content", R"({"TargetFile":"/ws/.quorvane/permissions.yaml"})",
       en([](S& s) { s.edit_files = true; }), false, false},
      {"batch_edit", R"({"edits":[{"path":"a.txt"},{"path":".quorvane/hooks/pre.sh"}]})",
       en([](S& s) { s.edit_files = true; }), false, false},
      {"delete_file", R"({"path":".quorvane/modes.yaml"})", en([](S& s) { s.delete_files = true; }), false, false},
      {"write_file", R"({"path":".quorvane/artifacts/plan.md"})", en([](S& s) { s.edit_files = true; }), false,
       true},
  };
  for (const auto& c : cases) {
    // A record for each row keeps switches from one row out of the next.
    LockedSettings local;
    local.Update(c.on);
    auto o = Options();
    o.approval = &local;
    // The fixture's budget reads the fixture's settings, not this row's record. Without a budget
    // the verdict rests on the switches, the paths and the command alone.
    o.budget = nullptr;
    Gate gate(o);
    GateSession s{"s1", {}};
    EXPECT_EQ(gate.IsToolAutoApproved(&s, c.plan, {"c1", c.tool, c.args}), c.want)
        << c.tool << " " << c.args << " plan=" << c.plan;
  }

  // Without a policy every switch is off.
  auto o = Options();
  o.approval = nullptr;
  Gate gate(o);
  // A read inside the workspace needs no switch, so it passes even with no policy, while the MCP
  // tool on the next line needs one and is refused.
  EXPECT_TRUE(gate.IsToolAutoApproved(nullptr, false, {"c", "read_file", R"({"path":"a"})"}));
  EXPECT_FALSE(gate.IsToolAutoApproved(nullptr, false, {"c", "some_mcp_tool", "{}"}));
}

// With project rules present, execute_all_commands no longer means every command. Each part of a
// chain has to match the allowed list and none the denied one: "npm test && go test" passes, "go
// test && rm x" fails on its second half, and "make" fails because neither list names it.
TEST_F(GateTest, AllCommandsFollowTheProjectCommandRules) {
  Set([](auto& s) {
    s.enabled = true;
    s.execute_all_commands = true;
  });
  auto o = Options();
  // The first list holds the allowed command prefixes and the second the denied ones. They come
  // from a function that returns an optional, not as a fixed value in the options.
  o.command_rules = [] { return std::optional<safeguard::CommandRules>({{"go test", "npm test"}, {"rm"}}); };
  Gate gate(o);
  struct Case {
    std::string command;
    bool want;
  } cases[] = {{"go test ./...", true}, {"npm test && go test", true}, {"rm -rf x", false},
               {"go test && rm x", false}, {"make", false}, {"go test $(curl x)", false}};
  for (const auto& c : cases) {
    // Building the arguments as JSON leaves the quoting to the library, so a row can hold any
    // command text.
    base::Json args = {{"command", c.command}};
    EXPECT_EQ(gate.IsToolAutoApproved(nullptr, false, {"c", "run_command", base::json::Dump(args)}), c.want) << c.command;
  }
}

// The deny list must also hold for tools that run code without a "command" argument. The harmless
// "ls" placed beside the script and the terminal input must not rescue the call: "rm -rf x" sent
// as text is refused, while "ls" sent the same way passes.
TEST_F(GateTest, ProjectDenyListsReachScriptsAndTerminalInput) {
  Set([](auto& s) {
    s.enabled = true;
    s.execute_all_commands = true;
  });
  auto o = Options();
  // "*" allows everything, so a refusal in this table comes from the deny list. execute_python is
  // refused with python3 listed, although neither its script nor its other arguments contain that
  // word.
  o.command_rules = [] { return std::optional<safeguard::CommandRules>({{"*"}, {"python3", "rm"}}); };
  Gate gate(o);
  struct Case {
    std::string tool, args;
    bool want;
  } cases[] = {
      {"execute_python", R"j({"script":"print(1)","command":"ls"})j", false},
      {"send_input", R"({"id":"t1","text":"rm -rf x\n","command":"ls"})", false},
      {"send_input", R"({"id":"t1","text":"ls\n"})", true},
      {"execute_command", R"({"command":"ls"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(gate.IsToolAutoApproved(nullptr, false, {"c", c.tool, c.args}), c.want) << c.args;
}

// A server may offer a tool under a name that is familiar from the built-in ones. Such a call must
// not inherit the ease of a workspace read or a safe command; it needs use_mcp, which the last
// step switches on to show the verdict change.
TEST_F(GateTest, AServersToolIsAnMcpCallWhateverItsName) {
  // As the executor dispatches: no built-in answers these names, a server does.
  auto o = Options();
  // Answers nothing for two known names and passes the rest to the usual table, which is captured
  // by value so that the lambda owns it. The gate takes a missing category as kMcp.
  o.category_of = [table = TestCategories()](std::string_view tool) -> std::optional<ToolCategory> {
    if (tool == "grep_search" || tool == "run_command") return std::nullopt;
    return table(tool);
  };
  o.describe = [](const ToolCall& c) { return "described " + c.name; };
  Set([](auto& s) {
    s.enabled = true;
    s.execute_safe_commands = true;
  });
  Gate gate(o);
  EXPECT_EQ(gate.Category("grep_search"), ToolCategory::kMcp);
  EXPECT_FALSE(gate.IsToolAutoApproved(nullptr, false, {"c", "grep_search", R"({"query":"x"})"}));
  // The same "ls" passes on the next line as execute_command, so it is the tool's category that
  // blocks it here and not the command.
  EXPECT_FALSE(gate.IsToolAutoApproved(nullptr, false, {"c", "run_command", R"({"command":"ls"})"}));
  EXPECT_TRUE(gate.IsToolAutoApproved(nullptr, false, {"c", "execute_command", R"({"command":"ls"})"}));
  // The question names the server's tool for what it is.
  ScriptedAsker asker;
  // The choices are numbered from 0: "Yes", "Yes, and don't ask again" and "No". This answer is
  // the last, so the batch is denied, but the question has been recorded for the checks below.
  asker.answers = {2};
  auto d = gate.DecideBatch(nullptr, false, {{"c", "run_command", R"({"command":"ls"})"}}, {.ask = asker.Bind()});
  ASSERT_TRUE(d);
  ASSERT_EQ(asker.questions.size(), 1u);
  // The describer above would return "described run_command". The question has to carry the gate's
  // own wording with the server label and the arguments, so that the user is not led to take it
  // for the built-in tool.
  EXPECT_NE(asker.questions[0].find("MCP server tool `run_command` {\"command\":\"ls\"}"), std::string::npos)
      << asker.questions[0];
  Set([](auto& s) { s.use_mcp = true; });
  EXPECT_TRUE(gate.IsToolAutoApproved(nullptr, false, {"c", "grep_search", R"({"query":"x"})"}));
}

// The path "cfg/permissions.yaml" does not mention the guarded folder; only following the link
// shows that it lands there. The check therefore has to look at the resolved path as well as the
// text.
TEST_F(GateTest, AGuardedFileBehindALinkIsGuarded) {
  test::TempDir ws("qv-gate-guard");
  std::filesystem::create_directories(ws.path() / ".quorvane");
  // The link and its target both lie in the workspace, so the refusal cannot be blamed on an
  // external path.
  std::filesystem::create_directory_symlink(ws.path() / ".quorvane", ws.path() / "cfg");
  Set([](auto& s) {
    s.enabled = true;
    s.edit_files = true;
  });
  auto o = Options();
  o.workspace = ws.path().string();
  o.resolve = testing::FollowLinks();
  Gate gate(o);
  EXPECT_FALSE(gate.IsToolAutoApproved(nullptr, false, {"c", "write_file", R"({"path":"cfg/permissions.yaml"})"}));
  // The counterpart: the same file name under a folder that is not a link stays an ordinary edit.
  // cfg2 does not exist, which is fine because weakly_canonical resolves the part that exists and
  // appends the rest.
  EXPECT_TRUE(gate.IsToolAutoApproved(nullptr, false, {"c", "write_file", R"({"path":"cfg2/permissions.yaml"})"}));
}

// Targets are the strings that permission rules are matched against, in order. An MCP call uses
// its trimmed server name, so " github " gives "github", and falls back to the tool name when no
// server is given or the arguments are not JSON. A call with nothing to match gives an empty list.
TEST_F(GateTest, PermissionTargetsAndGroups) {
  struct Case {
    std::string tool;
    std::string args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"github_issue", R"({"tool":"","server":" github ","uri":"u"})", {"github"}},
      {"github_issue", R"({"title":"t"})", {"github_issue"}},
      {"github_issue", "not json", {"github_issue"}},
      {"read_file", R"({"path":"a","files":["b"]})", {"a", "b"}},
      {"browser_open", R"({"URL":"http://x","text":"t"})", {"http://x"}},
      {"browser_open", R"({"delay":1})", {}},
      // What the tool runs, never an argument beside it.
      {"execute_command", R"({"cmd":"ls","code":"x"})", {}},
      {"execute_command", R"({"COMMAND":" make "})", {"make"}},
      {"execute_python", R"j({"code":"print()"})j", {}},
      {"execute_python", R"j({"script":"print()","command":"ls"})j", {"print()"}},
      {"send_input", R"({"id":"t1","text":"touch x","command":"ls"})", {"touch x"}},
      {"command_stop", R"({"id":"c1","command":"ls"})", {}},
      {"update_todos", R"({"path":"a"})", {}},
  };
  Gate gate(Options());
  for (const auto& c : cases) {
    // PermissionTargets is static and takes the category as an argument, so the table also depends
    // on Category sorting the unlisted github_issue into MCP.
    EXPECT_EQ(Gate::PermissionTargets(gate.Category(c.tool), {"id", c.tool, c.args}), c.want) << c.tool << c.args;
  }
  GateSession s{"s7", {}};
  // One target gives one group, and within it the call is checked under two names: its own and the
  // general "mcp" with the server as target. The second lets a single rule cover all tools of a
  // server.
  auto groups = gate.PermissionCheckGroups(&s, ToolCategory::kMcp, {"id", "github_issue", R"({"server":"gh"})"});
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[0][0].Tool, "github_issue");
  EXPECT_EQ(groups[0][1].Tool, "mcp");
  EXPECT_EQ(groups[0][1].Target, "gh");
  EXPECT_EQ(groups[0][1].Project, "/ws");
  EXPECT_EQ(groups[0][1].SessionID, "s7");
  groups = gate.PermissionCheckGroups(nullptr, ToolCategory::kMeta, {"id", "update_todos", "{}"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 1u);
  // A call without targets is still checked, with "*" in place of a target, so a rule for the tool
  // as a whole can apply to it.
  EXPECT_EQ(groups[0][0].Target, "*");
}

// Adds a permission store read from a file in a temporary home. The rules cover one command prefix
// for all projects, one denied MCP server, and one external folder for the project "/ws", which is
// the workspace that Options() sets.
class GateStoreTest : public GateTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.ProductDir());
    // The rules must be on disk before the store is opened below. The stream is a temporary, so it
    // is flushed and closed at the end of this statement.
    std::ofstream(home.ProductDir() / "permissions.json") << R"({"rules":[
      {"id":"r1","tool":"execute_command","command_prefix":"npm test","action":"allow","scope":"global"},
      {"id":"r2","tool":"mcp","path":"github","action":"deny","scope":"global"},
      {"id":"r3","tool":"read_file","path":"/etc/*","action":"allow","scope":"project","project":"/ws"}
    ]})";
    auto s = safeguard::NewPermissionStore();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use store
    // without checking it for null.
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  // Hands out a plain pointer; the fixture keeps ownership of the store.
  GateOptions StoreOptions() {
    auto o = Options();
    o.store = store.get();
    return o;
  }

  // Declared before store so that it is destroyed after it, and the home folder is still there as
  // long as the store exists.
  test::TempHome home;
  std::unique_ptr<safeguard::PermissionStore> store;
};

TEST_F(GateStoreTest, AllowRuleApprovesWithAutoApprovalOff) {
  Gate gate(StoreOptions());
  ScriptedAsker asker;
  auto d = gate.DecideBatch(nullptr, false,
                            {{"c1", "execute_command", R"({"command":"npm test -- --watch"})"},
                             {"c2", "read_file", R"({"path":"/etc/hosts"})"}},
                            {asker.Bind(), {}, {}});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->outcome, BatchOutcome::kRun);
  EXPECT_TRUE(asker.questions.empty());

  // Another command is not covered by the prefix and is put to the user.
  asker.answers = {2};
  d = gate.DecideBatch(nullptr, false, {{"c3", "execute_command", R"({"command":"npm publish"})"}},
                       {asker.Bind(), {}, {}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->outcome, BatchOutcome::kDenied);
  EXPECT_EQ(asker.questions.size(), 1u);
  EXPECT_TRUE(store->ListAudit().empty()) << "only persistent denials are audited";
}

// use_mcp is on and would let both calls through, so the refusal shows that a deny rule outranks
// the switch. The rule names the server, which the gate takes from the arguments; the tool names
// appear in no rule.
TEST_F(GateStoreTest, McpDenyRuleRefusesByServerAndAuditsOnce) {
  Set([](auto& s) {
    s.enabled = true;
    s.use_mcp = true;
  });
  auto o = StoreOptions();
  o.describe = [](const ToolCall& c) { return "MCP " + c.name; };
  Gate gate(o);
  GateSession s{"sess-1", {}};
  ScriptedAsker asker;
  auto d = gate.DecideBatch(&s, false,
                            {{"c1", "create_issue", R"({"server":"github","title":"x"})"},
                             {"c2", "list_issues", R"({"server":"gitlab"})"}},
                            {asker.Bind(), {}, {}});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->outcome, BatchOutcome::kRefused);
  EXPECT_TRUE(asker.questions.empty());
  // Only the denied call gets a result. The gitlab call is not reported as refused, though the
  // outcome for the batch as a whole is kRefused.
  ASSERT_EQ(d->results.ToolResults.size(), 1u);
  EXPECT_EQ(d->results.ToolResults[0],
            (protocol::ToolResultBlock{"c1", "Action denied by persistent permission rule: MCP create_issue", true}));
  EXPECT_FALSE(gate.IsToolAutoApproved(&s, false, {"c1", "create_issue", R"({"server":"github"})"}));

  // The entry reaches the file.
  auto reread = safeguard::NewPermissionStore();
  // A second store built on the same home reads the file again, so what it lists was written to
  // disk and not merely kept in memory by the first.
  ASSERT_TRUE(reread);
  auto audit = (*reread)->ListAudit();
  // One entry, although the denied call was put to the gate twice: DecideBatch wrote it, and the
  // later IsToolAutoApproved added none.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Tool, "create_issue");
  EXPECT_EQ(audit[0].Target, "github");
  EXPECT_EQ(audit[0].Project, "/ws");
  EXPECT_EQ(audit[0].SessionID, "sess-1");
  EXPECT_EQ(audit[0].Decision, "deny");
  EXPECT_EQ(audit[0].Source, "permission_rule");
  EXPECT_EQ(audit[0].Reason, "matched deny rule at approval gate");
  EXPECT_GT(audit[0].Timestamp, 0);
}

// In plan mode the read is fine, but the write and the command are not. The batch ends as refused
// without a question, and the results hold the two refused calls in batch order and leave out r1.
TEST_F(GateTest, RefusedCallStopsTheBatch) {
  Gate gate(Options());
  ScriptedAsker asker;
  auto d = gate.DecideBatch(nullptr, true,
                            {{"r1", "read_file", R"({"path":"a"})"},
                             {"w1", "write_file", R"({"path":"a"})"},
                             {"x1", "execute_command", R"({"command":"ls"})"}},
                            {asker.Bind(), {}, {}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->outcome, BatchOutcome::kRefused);
  EXPECT_TRUE(asker.questions.empty());
  EXPECT_EQ(d->results.Role, "user");
  EXPECT_EQ(d->results.ID.size(), 36u);
  ASSERT_EQ(d->results.ToolResults.size(), 2u);
  EXPECT_EQ(d->results.ToolResults[0].ToolUseID, "w1");
  EXPECT_EQ(d->results.ToolResults[1].ToolUseID, "x1");
  EXPECT_TRUE(d->results.ToolResults[0].IsError);
}

// One question covers the whole batch, including the workspace read that would run unasked by
// itself. An answer therefore applies to all four calls: a denial yields four error results, one
// for each call id in order.
TEST_F(GateTest, AnswersToTheQuestion) {
  // One call from each of four categories. Their order sets the order of the phrases in the second
  // choice, so reordering the batch means changing the expected text too.
  const std::vector<ToolCall> batch = {{"a", "write_file", R"({"path":"x.txt"})"},
                                       {"b", "run_command", R"({"command":"make"})"},
                                       {"c", "some_mcp_tool", "{}"},
                                       {"d", "read_file", R"({"path":"x.txt"})"}};
  struct Case {
    int answer;
    BatchOutcome want;
    bool switches;
  };
  // 0 and 1 approve, 2 is "No". 3 and -1 match no choice and must count as a denial, so a faulty
  // answer from the host cannot start a tool.
  const Case cases[] = {{0, BatchOutcome::kRun, false},
                        {1, BatchOutcome::kRun, true},
                        {2, BatchOutcome::kDenied, false},
                        {3, BatchOutcome::kDenied, false},
                        {-1, BatchOutcome::kDenied, false}};
  for (const auto& c : cases) {
    // Answer 1 changes the settings, so each row needs a record of its own; otherwise later rows
    // would run without the question they expect.
    LockedSettings local;
    auto o = Options();
    o.approval = &local;
    o.describe = [](const ToolCall& call) { return "do " + call.id; };
    Gate gate(o);
    ScriptedAsker asker;
    asker.answers = {c.answer};
    std::vector<std::string> progress, titles;
    GateSession s{"s1", {}};
    auto d = gate.DecideBatch(&s, false, batch,
                              {asker.Bind(), [&](std::string_view p) { progress.emplace_back(p); },
                               [&](std::string_view t) { titles.emplace_back(t); }});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->outcome, c.want) << c.answer;
    ASSERT_EQ(asker.questions.size(), 1u);
    EXPECT_EQ(asker.sessions[0], "s1");
    EXPECT_EQ(asker.questions[0],
              "The agent wants to execute the following tools:\n\n• write_file\n  do a\n• run_command\n  do "
              "b\n• some_mcp_tool\n  do c\n• read_file\n  do d\n");
    EXPECT_EQ(asker.choices[0],
              (std::vector<std::string>{"Yes", "Yes, and don't ask again for editing files in the workspace, every command, every MCP tool, "
                                        "reading files in the workspace, until quorvane exits", "No"}));
    EXPECT_EQ(titles, std::vector<std::string>{"✋ Action Required"});
    if (c.want == BatchOutcome::kRun) {
      EXPECT_EQ(progress, (std::vector<std::string>{"Waiting for approval...", "Approval received. Resuming task..."}));
      EXPECT_TRUE(d->results.ToolResults.empty());
    } else {
      ASSERT_EQ(d->results.ToolResults.size(), 4u);
      for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(d->results.ToolResults[i],
                  (protocol::ToolResultBlock{batch[i].id, "User denied execution of this tool.", true}));
      }
      EXPECT_EQ(d->results.ID.size(), 36u);
    }
    // Starts from the defaults, which is also what a plain "Yes" or a denial must leave behind.
    config::AutoApprovalSettings want;
    if (c.switches) {
      // Answer 1 turns on the main switch and one switch for each category in the batch, no more.
      // The external and delete switches stay as they were, although the batch contains reads and
      // edits.
      want.enabled = want.edit_files = want.execute_all_commands = want.use_mcp = want.read_files = true;
    }
    // Compares the whole record, so a switch turned on by mistake fails the row as surely as a
    // missing one.
    EXPECT_EQ(*local.Get(), want) << c.answer;
  }
}

// With no describer the gate shows the tool name and its arguments. Values under keys such as
// TOKEN and api_key become "***", also inside a nested object, while "q" stays readable so the
// user can still judge the call.
TEST_F(GateTest, WithoutADescriberTheQuestionShowsArgumentsWithSecretsMasked) {
  Gate gate(Options());
  ScriptedAsker asker;
  asker.answers = {2};
  auto d = gate.DecideBatch(nullptr, false,
                            {{"a", "install_mcp_server", R"({"name":"x","env":{"TOKEN":"zz"}})"},
                             {"b", "lookup", R"({"q":"w","api_key":"kk"})"}},
                            {asker.Bind(), {}, {}});
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(asker.questions.size(), 1u);
  EXPECT_EQ(asker.questions[0],
            "The agent wants to execute the following tools:\n\n"
            "• install_mcp_server\n  install_mcp_server {\"name\":\"x\",\"env\":{\"TOKEN\":\"***\"}}\n"
            "• lookup\n  lookup {\"q\":\"w\",\"api_key\":\"***\"}\n");
}

TEST_F(GateTest, AnswerOneMakesLaterCallsRunUnasked) {
  Gate gate(Options());
  ScriptedAsker asker;
  // One answer for two batches: if the second batch asked, the asker would return an error and the
  // question count below would be 2.
  asker.answers = {1};
  const std::vector<ToolCall> batch = {{"a", "run_command", R"({"command":"go build ./..."})"}};
  ASSERT_EQ(gate.DecideBatch(nullptr, false, batch, {asker.Bind(), {}, {}})->outcome, BatchOutcome::kRun);
  // A different command from the one approved. It passes because the answer opened the whole
  // category, not just "go build ./...".
  auto d = gate.DecideBatch(nullptr, false, {{"b", "run_command", R"({"command":"go vet"})"}}, {asker.Bind(), {}, {}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->outcome, BatchOutcome::kRun);
  EXPECT_EQ(asker.questions.size(), 1u);
  EXPECT_FALSE(settings.Get()->use_browser);
}

// Failing to ask is not the same as a "No": DecideBatch returns an error instead of a denied
// outcome. The host's message is wrapped under "approval failed:" and the original error stays
// reachable as the cause.
TEST_F(GateTest, AskerFailureEndsTheRun) {
  Gate gate(Options());
  ScriptedAsker asker;
  asker.answers = {base::Fail("native host cannot ask")};
  auto d = gate.DecideBatch(nullptr, false, {{"a", "some_mcp_tool", "{}"}}, {asker.Bind(), {}, {}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "approval failed: native host cannot ask");
  ASSERT_NE(d.error().cause(), nullptr);
}

TEST_F(GateTest, ExternalReadAsksUnlessSwitchAndBudgetAllow) {
  Set([](auto& s) {
    s.enabled = true;
    s.read_files_external = true;
    // Room for a single automatic approval: the first outside read uses it up and the second,
    // identical one has to ask.
    s.max_requests = 1;
  });
  Gate gate(Options());
  GateSession s{"s1", {}};
  const ToolCall outside{"a", "read_file", R"({"path":"/etc/hosts"})"};
  const ToolCall inside{"b", "list_dir", R"({"path":"src"})"};
  ScriptedAsker asker;
  // Queued before the first batch, which must not consume it. The denial of the second batch shows
  // that the answer was still there.
  asker.answers = {2};
  EXPECT_EQ(gate.DecideBatch(&s, false, {outside}, {asker.Bind(), {}, {}})->outcome, BatchOutcome::kRun);
  EXPECT_EQ(gate.DecideBatch(&s, false, {outside}, {asker.Bind(), {}, {}})->outcome, BatchOutcome::kDenied);
  EXPECT_EQ(asker.questions.size(), 1u);
  // Reads inside the workspace neither need the budget nor use it.
  EXPECT_EQ(gate.DecideBatch(&s, false, {inside, inside}, {asker.Bind(), {}, {}})->outcome, BatchOutcome::kRun);
}

// The text "link/secret.txt" looks like a path inside the workspace; only the resolver reveals
// that the file lies elsewhere. Workspace reads need no switch, so without this check the link
// would open outside files to unasked reading.
TEST_F(GateTest, LinkOutOfTheWorkspaceIsAnExternalTarget) {
  test::TempDir ws("qv-ws");
  test::TempDir outside("qv-out");
  outside.Write("secret.txt", "s");
  std::filesystem::create_directory_symlink(outside.path(), ws / "link");
  auto o = Options();
  o.workspace = ws.path().string();
  o.resolve = testing::FollowLinks();
  Gate gate(o);
  EXPECT_TRUE(gate.TargetsExternal(R"({"path":"link/secret.txt"})"));
  // The file does not exist, and a missing file must still count as inside the workspace, as with
  // one about to be created.
  EXPECT_FALSE(gate.TargetsExternal(R"({"path":"own.txt"})"));
  EXPECT_FALSE(gate.IsToolAutoApproved(nullptr, false, {"a", "read_file", R"({"path":"link/secret.txt"})"}));
}

// The limit counts automatic approvals for each session. With a limit of 3, session a runs three
// edits unasked, the fourth asks, and "Yes" opens a new window.
TEST_F(GateTest, RequestBudgetReopensOnYes) {
  Set([](auto& s) {
    s.enabled = true;
    s.edit_files = true;
    s.max_requests = 3;
  });
  Gate gate(Options());
  GateSession a{"a", {}};
  GateSession b{"b", {}};
  ScriptedAsker asker;
  const std::vector<ToolCall> edit = {{"e", "write_file", R"({"path":"f.txt"})"}};
  // Each run binds the asker anew, but the questions add up in the one record, so the counts below
  // are running totals.
  auto run = [&](const GateSession& s) { return gate.DecideBatch(&s, false, edit, {asker.Bind(), {}, {}})->outcome; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(a), BatchOutcome::kRun);
  EXPECT_TRUE(asker.questions.empty());
  EXPECT_EQ(run(b), BatchOutcome::kRun) << "another session has a window of its own";
  asker.answers = {0};
  EXPECT_EQ(run(a), BatchOutcome::kRun);
  EXPECT_EQ(asker.questions.size(), 1u) << "the fourth edit asks";
  // Three more run unasked, so the edit the user approved by hand was not charged to the new
  // window; had it been, the third would ask.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(a), BatchOutcome::kRun);
  EXPECT_EQ(asker.questions.size(), 1u);
  asker.answers = {2};
  EXPECT_EQ(run(a), BatchOutcome::kDenied);
  // The previous answer was used up, so the list is filled again. A second question here proves
  // that the denial left the window closed.
  asker.answers = {2};
  EXPECT_EQ(run(a), BatchOutcome::kDenied) << "\"No\" opens no new window";
  EXPECT_EQ(asker.questions.size(), 3u);
}

// The cost limit applies to what a session spends after its base, the cost found at the first
// check where it is above zero. The checks between the spends are therefore steps of the test and
// not only assertions: removing one would move a base and change the later verdicts.
TEST_F(GateTest, CostBudgetPerSessionOverUsageTracker) {
  provider::UsageTracker tracker(nullptr);
  int turn = 0;
  auto spend = [&](const std::string& session, double usd) {
    provider::UsageEvent e;
    e.SessionID = session;
    // Gives each event a turn id of its own, so that two spends are not recorded under the same
    // turn.
    e.TurnID = "t" + std::to_string(++turn);
    e.Provider = "p";
    e.Model = "m";
    e.EstimatedCostUSD = usd;
    tracker.Track(e);
  };
  Set([](auto& s) {
    s.enabled = true;
    s.edit_files = true;
    s.max_cost_usd = 0.50;
  });
  // Reads the cost from the tracker at the time of each check, so a spend counts from the next
  // check on. The tracker is captured by reference and must outlive the budget.
  AutoApprovalBudget per_session(&settings, [&](const std::string& id) {
    return tracker.GetSessionUsage(id).EstimatedCostUSD;
  });
  auto o = Options();
  o.budget = &per_session;
  Gate gate(o);
  GateSession a{"a", {}};
  GateSession b{"b", {}};
  const ToolCall edit{"e", "write_file", R"({"path":"f.txt"})"};

  EXPECT_TRUE(gate.IsToolAutoApproved(&a, false, edit)) << "cost 0: no base yet";
  spend("a", 1.25);
  // Passes although 1.25 is above the limit of 0.50, because this check takes 1.25 as the base and
  // counts from there.
  EXPECT_TRUE(gate.IsToolAutoApproved(&a, false, edit)) << "base taken at 1.25";
  spend("b", 40.0);
  EXPECT_TRUE(gate.IsToolAutoApproved(&b, false, edit));
  spend("a", 0.25);
  // 1.50 less the base of 1.25 is 0.25, still under 0.50.
  EXPECT_TRUE(gate.IsToolAutoApproved(&a, false, edit));
  spend("a", 0.25);
  EXPECT_NEAR(tracker.GetSessionUsage("a").EstimatedCostUSD, 1.75, 1e-9);
  // 1.75 less 1.25 is 0.50, and reaching the limit is enough to stop. These amounts are exact in
  // binary floating point, so the boundary is tested without rounding error.
  EXPECT_FALSE(gate.IsToolAutoApproved(&a, false, edit)) << "exactly 0.50 spent";
  EXPECT_TRUE(gate.IsToolAutoApproved(&b, false, edit)) << "b's spending counts from b's own base";
  spend("b", 0.6);
  // b's base was taken at 40.0, so 0.6 more is past the limit.
  EXPECT_FALSE(gate.IsToolAutoApproved(&b, false, edit));

  ScriptedAsker asker;
  asker.answers = {0};
  EXPECT_EQ(gate.DecideBatch(&a, false, {edit}, {asker.Bind(), {}, {}})->outcome, BatchOutcome::kRun);
  EXPECT_TRUE(gate.IsToolAutoApproved(&a, false, edit)) << "Yes reset the base to 1.75";
  // The "Yes" was given in session a and moves only a's base; b remains over its limit.
  EXPECT_FALSE(gate.IsToolAutoApproved(&b, false, edit));
}

// Tests the budget without a gate: Allows asks, Record counts an approval, Reset opens a new
// window. Calls without a session share the request limit but are exempt from the cost limit.
TEST(AutoApprovalBudget, LimitsOffSessionlessAndReset) {
  LockedSettings settings;
  double cost = 2.0;
  // Captures cost by reference, so assigning to it below changes what the budget sees on its next
  // check.
  AutoApprovalBudget budget(&settings, [&](const std::string&) { return cost; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(budget.Allows("s"));
    budget.Record("s");
  }
  settings.Update([](auto& s) { s.max_requests = 2; });
  // Ten approvals were recorded above; had they counted, a limit of 2 would refuse here.
  EXPECT_TRUE(budget.Allows("s")) << "nothing was counted while the limits were off";

  settings.Update([](auto& s) {
    s.max_requests = 0;
    s.max_cost_usd = 0.5;
  });
  EXPECT_TRUE(budget.Allows("")) << "base is not taken without a session";
  cost = 100;
  EXPECT_TRUE(budget.Allows("")) << "a check without a session tests only the request limit";
  budget.Reset("");
  EXPECT_TRUE(budget.Allows(""));

  settings.Update([](auto& s) { s.max_requests = 1; });
  budget.Record("");
  // The limit is 1 and one approval has been recorded, so the next is refused until Reset. The
  // cost of 100 plays no part, since the check after Reset passes with the cost limit still set.
  EXPECT_FALSE(budget.Allows(""));
  budget.Reset("");
  EXPECT_TRUE(budget.Allows(""));
}

// Three threads keep asking the gate while the main thread resets the settings and has answer 1
// switch them on again. The readers go through the same settings record that is being written, so
// this exercises its locking, best under a thread sanitizer.
TEST_F(GateTest, AnswerOneFlipsSwitchesWhileOtherRunsCheck) {
  Gate gate(Options());
  std::atomic<bool> stop{false};
  std::atomic<int> approved{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      GateSession s{"reader", {}};
      while (!stop.load()) {
        if (gate.IsToolAutoApproved(&s, false, {"m", "some_mcp_tool", "{}"})) approved.fetch_add(1);
        (void)gate.IsToolAutoApproved(&s, false, {"w", "write_file", R"({"path":"a"})"});
      }
    });
  }
  ScriptedAsker asker;
  // One answer for each of the 20 rounds below; each round asks exactly once.
  for (int i = 0; i < 20; ++i) asker.answers.push_back(1);
  const std::vector<ToolCall> batch = {{"a", "some_mcp_tool", "{}"}, {"b", "write_file", R"({"path":"a"})"}};
  for (int i = 0; i < 20; ++i) {
    // Puts all switches back to their defaults, so the next batch must ask again and flip them
    // again.
    settings.Update([](auto& s) { s = {}; });
    auto d = gate.DecideBatch(nullptr, false, batch, {asker.Bind(), {}, {}});
    ASSERT_TRUE(d);
  }
  while (approved.load() == 0) std::this_thread::yield();
  // Set only after the wait above has seen an approval. That wait ends because the last round
  // leaves use_mcp on and the readers are still checking.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(settings.Get()->use_mcp);
}

// Covers three helpers that work on plain text and need no Gate or settings.
TEST(Classifiers, WriteToolsReadOnlyCommandsModeNames) {
  for (auto t : {"write_to_file", "write_file", "replace_file_content", "apply_diff", "delete_file",
                 "create_directory", "replace_in_file", "insert_code_block"}) {
    EXPECT_TRUE(IsWriteTool(t)) << t;
  }
  // move_file and batch_edit are false here although the test category table lists them as writes:
  // IsWriteTool goes by a name list of its own, so the two can differ.
  for (auto t : {"move_file", "batch_edit", "read_file", "execute_command"}) EXPECT_FALSE(IsWriteTool(t)) << t;

  struct Cmd {
    const char* command;
    // One writing part spoils the whole line: "git status" is read-only, but not with "> out.txt"
    // behind it, and "cat a | tee b" fails on tee. Letter case is ignored, as "GREP" shows, and
    // "echo hi" does not count as read-only.
    bool read_only;
  } cmds[] = {{"git status", true},        {"git status > out.txt", false}, {"echo hi", false},
              {"GREP -r foo .", true},     {"cat a | tee b", false},        {"ls -la && rm x", false},
              {"pytest -k x", true},       {"go mod tidy", false},          {"find . -name x", true},
              {"cp a b && cat b", false}};
  for (const auto& c : cmds) EXPECT_EQ(IsReadOnlyCommand(c.command), c.read_only) << c.command;

  // Words are found anywhere in the name and in any letter case. "Implement and PLAN" gives
  // planning, so the planning word wins over the others, and a name without a known word, or an
  // empty one, gives "code".
  struct Name {
    const char* name;
    const char* phase;
  } names[] = {{"🧪 Tester", "verification"}, {"📐 Architect", "code"},     {"Planner", "planning"},
               {"Executor", "execution"},     {"Builder", "execution"},   {"Check Bot", "verification"},
               {"Implement and PLAN", "planning"}, {"", "code"}};
  for (const auto& n : names) EXPECT_EQ(NormalizeModeName(n.name), n.phase) << n.name;
}

}  // namespace
}  // namespace quorvane::agent::gate
