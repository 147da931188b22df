// The executor's dispatch: validator, safeguard check, built-ins, registered tools,
// MCP tools, and ask_user_choice on the stdio and native hosts.
#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "protocol/context_values.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools {
namespace {

using ::testing::StartsWith;

// A registered tool that answers with its name and the raw arguments it received.
class EchoTool : public DynamicTool {
 public:
  explicit EchoTool(std::string name, std::string description = "echo")
      : name_(std::move(name)), description_(std::move(description)) {}
  ToolDefinition Definition() const override {
    // The schema is a bare object type and says nothing about fields, so it places no demands on
    // the arguments the tests send.
    return {name_, description_, std::make_shared<const base::Json>(base::Json{{"type", "object"}})};
  }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson& args) override {
    // The text is returned unparsed, so a test can see whether dispatch trimmed, reformatted or
    // rejected the arguments on the way.
    return name_ + " got " + args.text;
  }

 private:
  std::string name_;
  std::string description_;
};

// An MCP source with fixed tools and a scripted result.
class FakeMcp : public McpToolSource {
 public:
  std::shared_ptr<const std::vector<McpToolInfo>> GetTools() const override {
    // The list is copied at the time of the call. A test may therefore assign tools after the
    // executor was built, and a list already handed out does not change under its reader.
    return std::make_shared<const std::vector<McpToolInfo>>(tools);
  }
  base::Result<McpToolResult> CallTool(const base::Context&, const std::string& name,
                                       const base::Json& args) override {
    // The call is recorded before the scripted failure is looked at, so failed calls count too.
    // The arguments are stored as dumped JSON, which makes them comparable as text.
    calls.push_back({name, base::json::Dump(args)});
    if (fail) return base::Fail(*fail);
    return result;
  }

  std::vector<McpToolInfo> tools;
  McpToolResult result;
  // When set, CallTool returns this error and ignores result. It differs from result.IsError,
  // where the server did answer and reported that its tool failed.
  std::optional<base::Error> fail;
  std::vector<std::pair<std::string, std::string>> calls;
};

base::RawJson Raw(const std::string& s) { return base::RawJson{s}; }

// The executor under test gets a scripted editor and a fake MCP source but no safeguard manager;
// tests that need other services build a second executor from their own ExecutorDeps.
struct Dispatch : ::testing::Test {
  Dispatch() {
    ExecutorDeps deps;
    deps.host = editor.host();
    deps.mcp = mcp;
    exec = NewNativeExecutor(deps);
  }
  // Both outcomes are folded into one string, marked "ok: " or "error: ", so a table needs a
  // single expected value per row. The fixed session id s-2 is what the editor should later see in
  // its payload.
  std::string Run(const std::string& tool, const std::string& args) {
    auto r = exec->Execute(protocol::WithSessionID(base::Context::Background(), "s-2"), tool, Raw(args));
    return r ? "ok: " + *r : "error: " + r.error().message();
  }
  quorvane::test::TempWorkspace ws;
  // Must stay below ws, because members are initialized in order of declaration and this one reads
  // the workspace path.
  test::Editor editor{ws.path().string()};
  std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
  // Declared last, so it is destroyed first, while the editor and the MCP source it was given
  // still exist.
  std::unique_ptr<NativeExecutor> exec;
};

TEST_F(Dispatch, ValidatorRefusesSearchCommandsThatHaveABetterTool) {
  const std::string grep_refusal =
      "error: ⚠️ Safety Hook: Use 'rg' (ripgrep) instead of 'grep' for better performance and respect for "
      ".gitignore. If you must use grep, pipe it or use 'git grep'.";
  const std::string find_refusal =
      "error: ⚠️ Safety Hook: Use 'fd' instead of 'find' for faster searching. Example: 'fd pattern'.";
  const std::string passes = "";  // reaches the handler (which the editor's "no" stops)
  // The rows mark the edges of the rule. For grep, a pipe, leading blanks or capitals are enough
  // to pass. For find, "-name" is refused even with a pipe behind it, while "-type f" passes.
  // Arguments without a string under "command", or that do not parse, are not the validator's
  // concern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"grep -r TODO src"})", grep_refusal},
      {R"({"Command":"grep -r TODO src"})", passes},  // the validator reads the exact key
      {R"({"command":"grep -r TODO src | head"})", passes},
      {R"({"command":"  grep -r TODO src"})", passes},
      {R"({"command":"GREP -r TODO src"})", passes},
      {R"({"command":"find . -name '*.go'"})", find_refusal},
      {R"({"command":"find . -type f"})", passes},
      {R"({"command":"find . -name x | grep y"})", find_refusal},
      {R"({"command":42})", passes},
      {R"(["grep x y"])", passes},
      {R"({"command":"grep x y")", passes},
  };
  editor.AnswerText("no");
  for (const auto& [args, want] : cases) {
    // An empty expectation only says that the hook stayed quiet. The call may still end in some
    // other error, which is not compared here.
    if (want.empty()) {
      EXPECT_EQ(Run("execute_command", args).find("Safety Hook"), std::string::npos) << args;
    } else {
      EXPECT_EQ(Run("execute_command", args), want) << args;
    }
  }
  // Only execute_command is inspected.
  EXPECT_EQ(Run("browser_click", R"({"command":"grep -r TODO src"})"), "error: failed to click element: no URL given");
}

TEST_F(Dispatch, BuiltinsAnswerBeforeRegisteredAndMcpTools) {
  // Registration under a built-in's name succeeds; the name is simply answered by the built-in, as
  // the update_plan and web_search rows show.
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("update_plan")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("web_search")).has_value());
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("graph_status")).has_value());
  // The server competes for one built-in name and one registered name, and offers one name that
  // nobody else has.
  mcp->tools = {{"subagent", "", nullptr}, {"graph_status", "", nullptr}, {"mcp_only", "", nullptr}};
  // The fake gives this same answer whatever tool is called, so "from mcp" in any other row would
  // reveal a call sent to the wrong place.
  mcp->result.Content = {Raw(R"({"type":"text","text":"from mcp"})")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"submit_plan", "ok: Interpreted by controller"},
      {"update_plan", "ok: Interpreted by controller"},
      {"update_todos", "ok: Interpreted by controller"},
      {"task_boundary", "ok: Interpreted by controller"},
      {"subagent", "ok: DELEGATED_TO_CONTROLLER"},
      {"read_scratchpad", "ok: DELEGATED_TO_CONTROLLER"},
      {"write_scratchpad", "ok: DELEGATED_TO_CONTROLLER"},
      {"web_search", "error: query is required"},
      {"terminal_close", "error: command id is required"},
      {"browser_click", "error: failed to click element: no URL given"},
      {"graph_status", "ok: graph_status got {\"q\":1}"},
      {"mcp_only", "ok: from mcp\n"},
  };
  // The argument q means nothing to the built-ins, so complaints such as "query is required" prove
  // that the built-in ran: the registered web_search would have answered "web_search got ...".
  for (const auto& [tool, want] : cases) EXPECT_EQ(Run(tool, R"({"q":1})"), want) << tool;
  // Of the twelve calls just one reached the server, so the names it shares with others were not
  // tried there either.
  ASSERT_EQ(mcp->calls.size(), 1u);
  EXPECT_EQ(mcp->calls[0].first, "mcp_only");
}

// A name alone does not earn a category. What a server's tool really does is unknown to the
// executor, so it gets none even when its name looks like a familiar read or shell tool.
TEST_F(Dispatch, ACallsCategoryComesFromWhereItIsDispatched) {
  mcp->tools = {{"grep_search", "a server's search", nullptr}, {"run_command", "a server's shell", nullptr},
                {"read_file", "hidden by the built-in", nullptr}};
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("create_task")));
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("store_lesson")));
  struct Case {
    std::string tool;
    // Empty means that the executor vouches for no category, which callers have to handle as its
    // own case.
    std::optional<ToolCategory> want;
  } cases[] = {
      {"read_file", ToolCategory::kRead},         // built-in
      {"execute_python", ToolCategory::kExecute},  // built-in
      {"create_task", ToolCategory::kMeta},       // registered, in the table
      {"store_lesson", std::nullopt},             // registered, not in the table
      {"grep_search", std::nullopt},              // an MCP server's, though the table names it
      {"run_command", std::nullopt},
      {"view_file", std::nullopt},                // no one answers it but the servers
  };
  for (const auto& c : cases) EXPECT_EQ(exec->DispatchCategory(c.tool), c.want) << c.tool;
  // No result was scripted, so the joined text is empty. The recorded call confirms that the
  // server is the one that answers this name, which is why it had no category above.
  EXPECT_EQ(Run("grep_search", "{}"), "ok: ");
  ASSERT_EQ(mcp->calls.size(), 1u);
  EXPECT_EQ(mcp->calls[0].first, "grep_search");
}

TEST_F(Dispatch, UnknownToolWithoutMcpHub) {
  ExecutorDeps deps;
  // Neither an MCP source nor a safeguard manager is set, so a name that is neither built in nor
  // registered has nowhere left to go.
  deps.host = editor.host();
  auto bare = NewNativeExecutor(deps);
  auto r = bare->Execute(base::Context::Background(), "no_such_tool", Raw("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown tool: no_such_tool");
  // A built-in whose service is missing says so instead.
  r = bare->Execute(base::Context::Background(), "browser_open", Raw(R"({"url":"http://127.0.0.1:9/"})"));
  EXPECT_EQ(r.error().message(), "failed to open URL: browser automation is not available");
}

TEST_F(Dispatch, SafeguardCheckRunsForEveryName) {
  quorvane::test::TempHome home;
  // The permission store is kept under the temporary home, so grants from a real home directory
  // cannot influence the result.
  auto store = safeguard::NewPermissionStoreAt(home.ProductDir());
  ASSERT_TRUE(store.has_value());
  // No shadow repository is passed; none of the calls below gets far enough to need a checkpoint.
  auto guard = std::make_shared<safeguard::Manager>(ws.path(), nullptr, std::move(*store));
  guard->SetCurrentZone(2);
  ExecutorDeps deps;
  deps.host = editor.host();
  deps.safeguard = guard;
  auto exec2 = NewNativeExecutor(deps);
  // The last name belongs to no tool at all, yet it gets the zone message and not "unknown tool",
  // which shows that the check comes before the lookup.
  for (const char* tool : {"submit_plan", "ask_user_choice", "mcp_whatever"}) {
    auto r = exec2->Execute(base::Context::Background(), tool, Raw("{}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("safeguard violation: tool '{}' requires trust zone 1, but current zone is 2", tool));
  }
  // An auto-approval flag that covers the tool lets it through.
  guard->SetAutoApproval(config::NewAutoApprovalHolder({.enabled = true, .edit_files = true}));
  // (The handler runs, and refuses the empty path.)
  EXPECT_EQ(exec2->Execute(base::Context::Background(), "write_file", Raw("{}")).error().message(),
            "path is required: give the path of the file to write");
}

TEST_F(Dispatch, McpResultsAreShapedIntoOneText) {
  mcp->tools = {{"remote", "", nullptr}};
  struct Case {
    std::vector<std::string> items;
    bool is_error;
    std::string want;
  };
  // Each recognized item adds its text and a line break, so "a" and "b" become "a\nb\n". A text
  // that is not a string, an unknown type and an item without a type add nothing, and a result
  // without items is an empty success.
  const std::vector<Case> cases = {
      {{R"({"type":"text","text":"a"})", R"({"type":"text","text":"b"})"}, false, "ok: a\nb\n"},
      {{R"({"type":"image","data":"AAAA","mimeType":"image/png"})"}, false, "ok: [Image returned]\n"},
      {{R"({"type":"resource","resource":{"uri":"file:///x"}})", R"({"type":"text","text":"t"})"}, false,
       "ok: [Resource returned]\nt\n"},
      {{R"({"type":"text","text":7})", R"({"type":"audio"})", R"({"text":"no type"})"}, false, "ok: "},
      {{}, false, "ok: "},
      {{R"({"type":"image"})"}, true, "error: tool execution failed: [Image returned]\n"},
      {{}, true, "error: tool execution failed: "},
      {{R"({"type":"text","text":"boom"})"}, true, "error: tool execution failed: boom\n"},
  };
  for (const auto& c : cases) {
    // The result is cleared for each row, since the items are appended and would otherwise pile
    // up.
    mcp->result = {};
    for (const auto& i : c.items) mcp->result.Content.push_back(Raw(i));
    mcp->result.IsError = c.is_error;
    EXPECT_EQ(Run("remote", "{}"), c.want) << c.want;
  }
  // An error from the call itself has the prefix "mcp tool error", distinct from "tool execution
  // failed" for a server that answered with IsError.
  mcp->fail = base::Error("server went away");
  EXPECT_EQ(Run("remote", "{}"), "error: mcp tool error: server went away");
}

TEST_F(Dispatch, McpArgumentsMustBeAnObject) {
  mcp->tools = {{"remote", "", nullptr}};
  mcp->result.Content = {Raw(R"({"type":"text","text":"done"})")};
  EXPECT_EQ(Run("remote", R"({"Path":"x","n":[1,2]})"), "ok: done\n");
  // A JSON null and an empty string both count as no arguments, and both reach the server as null.
  EXPECT_EQ(Run("remote", "null"), "ok: done\n");
  EXPECT_EQ(Run("remote", ""), "ok: done\n");
  EXPECT_THAT(Run("remote", "[1,2]"), StartsWith("error: invalid arguments for MCP tool: "));
  EXPECT_THAT(Run("remote", "\"text\""), StartsWith("error: invalid arguments for MCP tool: "));
  EXPECT_THAT(Run("remote", "{"), StartsWith("error: invalid arguments for MCP tool: "));
  // Three of the six calls arrived, so malformed and non-object arguments are turned away before
  // the server is contacted.
  ASSERT_EQ(mcp->calls.size(), 3u);
  EXPECT_EQ(mcp->calls[0].second, R"({"Path":"x","n":[1,2]})");
  EXPECT_EQ(mcp->calls[1].second, "null");
  EXPECT_EQ(mcp->calls[2].second, "null");
}

TEST_F(Dispatch, RegisteredToolsGetTheRawArgumentsUnchanged) {
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("echo")).has_value());
  // Two blanks follow "got": one is written by EchoTool, the other is the leading blank of the
  // arguments, kept along with the trailing one.
  EXPECT_EQ(Run("echo", R"( {"A" : 1} )"), R"(ok: echo got  {"A" : 1} )");
  EXPECT_EQ(Run("echo", "not json"), "ok: echo got not json");
  // Names the providers refuse are not registered.
  for (const std::string& bad : std::vector<std::string>{"", "has space", "dot.name", std::string(65, 'x')}) {
    // The 65 letters fail for their length alone; the other names are empty or hold a blank or a
    // dot.
    auto st = exec->RegisterTool(std::make_shared<EchoTool>(bad));
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_THAT(st.error().message(), StartsWith("invalid tool name"));
  }
  EXPECT_FALSE(exec->RegisterTool(nullptr).has_value());
}

TEST_F(Dispatch, AskUserChoiceOnTheStdioHost) {
  int pick = 1;
  // The lambda captures pick by reference, so assigning it below changes the next answer without a
  // new handler. Other kinds of message get no scripted answer.
  editor.SetAnswer([&](const base::Json& m) -> std::optional<std::string> {
    if (m.value("type", "") == "ask_user_choice") return std::to_string(pick);
    return std::nullopt;
  });
  // The editor answers with a zero-based index and the result counts from one, so index 1 is
  // reported as choice 2, "b".
  EXPECT_EQ(Run("ask_user_choice", R"({"question":"Which?","choices":["a","b"]})"), "ok: User selected choice 2: b");
  auto sent = editor.Sent("ask_user_choice");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["session_id"], "s-2");
  EXPECT_EQ(sent[0]["payload"]["question"], "Which?");
  EXPECT_EQ(sent[0]["payload"]["choices"], base::Json::parse(R"(["a","b"])"));

  // Here the keys match in any case, unlike the "command" key that the validator reads.
  EXPECT_EQ(Run("ask_user_choice", R"({"Question":"Which?","CHOICES":["a","b"]})"), "ok: User selected choice 2: b");
  // With two choices the valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int bad : {2, -1}) {
    pick = bad;
    EXPECT_EQ(Run("ask_user_choice", R"({"question":"Which?","choices":["a","b"]})"),
              fmt::format("error: invalid choice index {}", bad));
  }
  // A decoding failure is returned without a prefix.
  auto r = Run("ask_user_choice", R"({"question":"q","choices":"a,b"})");
  EXPECT_THAT(r, StartsWith("error: "));
  EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr("invalid arguments")));
  EXPECT_THAT(r, ::testing::HasSubstr("choices"));
}

TEST_F(Dispatch, AskUserChoiceOnTheNativeHost) {
  ExecutorDeps deps;
  deps.host = host::NewNativeHost(ws.path().string());
  auto native = NewNativeExecutor(deps);
  auto r = native->Execute(base::Context::Background(), "ask_user_choice",
                           Raw(R"({"question":"Deploy now?","choices":["yes","later","never"]})"));
  // This is a success and not an error: the text is an instruction for the model, which must carry
  // the question to the user itself.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "Interactive choice is not available in this execution host. Do not assume approval. Present the "
            "question and choices to the user in the final response and wait for an explicit follow-up.\n\n"
            "Question: Deploy now?\nChoices: yes, later, never");
}

TEST_F(Dispatch, ProvidersAndRegistrationsMayChangeWhileCallsRun) {
  editor.AnswerText("yes");
  auto live = std::make_shared<test::FakeLiveMode>();
  // Registered before the thread starts, so the first lookup below cannot miss it. The thread
  // later registers the same name again, and each version gives the same answer.
  ASSERT_TRUE(exec->RegisterTool(std::make_shared<EchoTool>("tool_0")).has_value());
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      exec->SetLiveMode(i % 2 ? live : nullptr);
      (void)exec->RegisterTool(std::make_shared<EchoTool>("tool_" + std::to_string(i % 50)));
    }
  });
  int approved = 0;
  for (int i = 0; i < 500; ++i) {
    // Failures are counted here and compared after the join. A fatal assertion inside the loop
    // would leave the test with the thread still joinable, and destroying such a thread ends the
    // process.
    approved += exec->EnsureConsent(base::Context::Background(), "execute_command", "make", "Run make").has_value();
    auto defs = exec->GetDefinitions();
    // Only a lower bound can be checked, because the other thread is adding definitions meanwhile.
    EXPECT_GE(defs.size(), 36u);
    auto r = exec->Execute(base::Context::Background(), "tool_0", Raw("{}"));
    EXPECT_EQ(r ? *r : r.error().message(), "tool_0 got {}");
  }
  // The flag must be set before the join, which would otherwise wait forever.
  stop = true;
  changer.join();
  EXPECT_EQ(approved, 500);
}

TEST(ConsentAnswerWords, WholeAnswerAfterTrimAndLowerCase) {
  // The answer has to equal a known word once trimmed and lowered: " Y\n" becomes "y" and approves
  // once. One extra mark or word, as in "always allow!" or "yes always", makes it a refusal.
  const std::map<std::string, ConsentAnswer> cases = {
      {"yes", ConsentAnswer::kOnce},           {" Y\n", ConsentAnswer::kOnce},
      {"Approve", ConsentAnswer::kOnce},       {"OK", ConsentAnswer::kOnce},
      {"always", ConsentAnswer::kAlways},      {"ALWAYS ALLOW", ConsentAnswer::kAlways},
      {"always allow!", ConsentAnswer::kRefuse}, {"no, not always", ConsentAnswer::kRefuse},
      {"yes always", ConsentAnswer::kRefuse},  {"", ConsentAnswer::kRefuse},
      {"yep", ConsentAnswer::kRefuse},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(ParseConsentAnswer(answer), want) << "'" << answer << "'";
}

// A messenger's answer to a multiple-choice question: the plain yes, the standing yes
// of a three-way question, else the refusal (the last choice).
TEST(ConsentAnswers, RemoteAnswersPickAChoice) {
  struct Case {
    const char* answer;
    size_t choices;
    // The index is zero-based. "always allow" gives 1 both times, but of three choices that is the
    // standing yes, and of two it is the last choice, the refusal.
    size_t want;
  } cases[] = {
      {"yes", 3, 0}, {" Yes ", 3, 0}, {"always allow", 3, 1}, {"no", 3, 2},       {"session:s1", 3, 2},
      {"", 3, 2},    {"yes", 2, 0},   {"always allow", 2, 1}, {"maybe", 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteChoiceIndex(c.answer, c.choices), c.want) << "'" << c.answer << "' of " << c.choices;
  }
}

}  // namespace
}  // namespace quorvane::tools
