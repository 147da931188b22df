// The controller's per-workspace services are live in its turn loop: the active mode
// decides the tools, the system prompt that reaches the model carries the project's
// rules, memory, mode and the files the session read, and the window manager condenses
// a long history with the run's own provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/controller.hpp"
#include "codegraph/codegraph.hpp"
#include "memory/memory.hpp"
#include "support/audit_replies.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_host.hpp"
#include "terminal/terminal.hpp"

namespace quorvane::agent {
namespace {

using testing::HasSubstr;
using testing::Not;

// One streamed turn with a single call, always under the id call_1. The arguments are passed as
// ready JSON text and go in as a string, so a test can write them exactly as a model would send
// them.
test::HttpResponse ToolCall(const std::string& name, const std::string& args_json) {
  nlohmann::json delta = {{"id", "r"},
                          {"choices",
                           {{{"index", 0},
                             {"delta",
                              {{"role", "assistant"},
                               {"tool_calls",
                                {{{"index", 0},
                                  {"id", "call_1"},
                                  {"type", "function"},
                                  {"function", {{"name", name}, {"arguments", args_json}}}}}}}}}}}};
  return test::HttpResponse::Sse({
      test::SseEvent(delta.dump()),
      test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
      test::SseEvent("[DONE]"),
  });
}

// A text turn in two events, the content first and the finish reason after it. It asks for no tool
// and so ends a run.
test::HttpResponse Answer(const std::string& text) {
  nlohmann::json delta = {{"id", "a"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return test::HttpResponse::Sse({
      test::SseEvent(delta.dump()),
      test::SseEvent(R"({"id":"a","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
      test::SseEvent("[DONE]"),
  });
}

// The request's system prompt, and the names of the tools it offered.
struct SentRequest {
  std::string system;
  std::vector<std::string> tools;
  std::string tool_result;  // the content of the last tool message, if any
};

// Reduces a request to what the tests compare. Later messages overwrite earlier ones, so the last
// system and the last tool message win. Content that is not a string is skipped, and a request
// without a tools member gives an empty list.
SentRequest Decode(const test::HttpRequest& r) {
  SentRequest out;
  auto j = nlohmann::json::parse(r.body);
  for (const auto& m : j["messages"]) {
    if (m["role"] == "system" && m["content"].is_string()) out.system = m["content"].get<std::string>();
    if (m["role"] == "tool" && m["content"].is_string()) out.tool_result = m["content"].get<std::string>();
  }
  if (j.contains("tools")) {
    for (const auto& t : j["tools"]) out.tools.push_back(t["function"]["name"].get<std::string>());
  }
  return out;
}

// The chat requests the server saw (the memory's embedding look-ups left out).
std::vector<test::HttpRequest> ChatRequests(const test::HttpServer& server) {
  std::vector<test::HttpRequest> out;
  for (auto& r : server.Requests()) {
    if (r.path == "/v1/chat/completions") out.push_back(std::move(r));
  }
  return out;
}

// The constructor only prepares the configuration and the server; Build() makes the controller. In
// between, a test can change settings, write project files or replace the host or the graph, which
// the controller takes over when it is built.
struct Fixture {
  test::TempHome home;
  test::TempDir ws{"qv-services-ws"};
  test::HttpServer server;
  std::shared_ptr<test::ScriptedHost> host = std::make_shared<test::ScriptedHost>(ws.path().string());
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Controller> ctl;
  std::vector<ChatValue> values;
  std::shared_ptr<codegraph::Service> graph;  // the caller's code graph, if any

  // A window of 0 leaves the size to the controller; the system prompt test below sees 128000
  // reported for it. The audits are answered separately, so they do not consume queued turns.
  explicit Fixture(int64_t window = 0) {
    test::AnswerAudits(server);
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = server.url() + "/v1"};
    cfg->SystemPrompt = "You are the agent.";
    cfg->ContextWindow = window;
    cfg->Tools.disable_llm_correction = true;
    cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .read_files = true, .edit_files = true};
  }

  // A failed assertion here leaves only this method, not the test. The controller then stays null,
  // which is why each caller checks ctl right after.
  void Build() {
    ControllerDeps deps{.Host = host, .GlobalDir = (home.ProductDir()).string()};
    deps.Codegraph = graph;
    auto built = NewController(cfg, deps);
    ASSERT_TRUE(built) << built.error().message();
    ctl = std::move(*built);
  }

  // Runs one chat under the fixed run id "run-1". Streamed values are appended, so after a second
  // run on the same fixture the list holds the values of both.
  base::Status Run(const std::string& session_id, const std::string& prompt) {
    return ctl->Chat(base::Context::Background(),
                     ChatRequestInput{.SessionID = session_id, .Content = prompt, .RunID = "run-1"},
                     [this](const ChatValue& v) { values.push_back(v); });
  }
};

// The model asks for the same write in each row; only mode and context settings differ. The rows
// check what was offered to the model, what it was told afterwards and whether a checkpoint was
// added.
TEST(ControllerServices, TheActiveModeDecidesTheToolsAndAWriteSavesACheckpointWhenTheSettingsSaySo) {
  struct Case {
    const char* name;
    const char* mode;
    config::ContextSettings context;
    bool write_offered;
    bool want_checkpoint;
  };
  // The first two rows differ in one value. An untouched block gives checkpoints on writes, but
  // once auto_condense is set the block counts as set and the checkpoints it does not mention are
  // off.
  const Case cases[] = {
      {"code mode, settings unset (checkpoints on writes)", "code", {}, true, true},
      {"code mode, checkpoints left off", "code", {.auto_condense = true}, true, false},
      {"architect mode", "architect", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg->Context = c.context;
    f.Build();
    ASSERT_TRUE(f.ctl);
    // The list may already hold entries after the build, so the test compares the growth: one more
    // in the first row, none in the others.
    auto before = f.ctl->Checkpoints().List();
    ASSERT_TRUE(before) << before.error().message();
    auto s = f.ctl->GetSessions().CreateSession();
    ASSERT_TRUE(f.ctl->SetSessionMode(s->ID(), c.mode));
    f.server.Enqueue("/v1/chat/completions", ToolCall("write_file", R"({"path":"out.txt","content":"hello"})"));
    f.server.Enqueue("/v1/chat/completions", Answer("done"));
    ASSERT_TRUE(f.Run(s->ID(), "write the file"));

    auto requests = ChatRequests(f.server);
    ASSERT_EQ(requests.size(), 2u);
    auto first = Decode(requests[0]);
    EXPECT_EQ(std::find(first.tools.begin(), first.tools.end(), "write_file") != first.tools.end(), c.write_offered);
    // Reading is offered in each row, so a missing write_file is the mode's doing and not an empty
    // tool list.
    EXPECT_NE(std::find(first.tools.begin(), first.tools.end(), "read_file"), first.tools.end());
    auto second = Decode(requests[1]);
    if (c.write_offered) {
      EXPECT_EQ(second.tool_result, "File written successfully");
      // The write goes through the scripted host, so the file is looked up there and not in the
      // workspace folder.
      EXPECT_EQ(f.host->File("out.txt").value_or(""), "hello");
    } else {
      // The model named a tool its mode does not offer: refused by the gate, nothing written.
      EXPECT_THAT(second.tool_result,
                  HasSubstr("⚠️ Action denied: Tool 'write_file' is not allowed in architect mode."));
      EXPECT_FALSE(f.host->File("out.txt").has_value());
    }
    auto after = f.ctl->Checkpoints().List();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->size(), before->size() + (c.want_checkpoint ? 1 : 0));
  }
}

TEST(ControllerServices, AutoApprovalChangedByTheCallerReachesTheGateAndTheConsentAlike) {
  Fixture f;
  // Edits need consent when the controller is built. The change below comes afterwards, so a part
  // that had kept its own copy of these settings would still ask.
  f.cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .read_files = true, .edit_files = false};
  f.Build();
  ASSERT_TRUE(f.ctl);
  // The caller changes the one settings record the approval policy decides by.
  f.ctl->Services().approval->Settings().Update([](config::AutoApprovalSettings& a) { a.edit_files = true; });
  auto s = f.ctl->GetSessions().CreateSession();
  f.server.Enqueue("/v1/chat/completions", ToolCall("write_file", R"({"path":"out.txt","content":"hello"})"));
  f.server.Enqueue("/v1/chat/completions", Answer("done"));
  auto st = f.Run(s->ID(), "write the file");
  ASSERT_TRUE(st) << st.error().message();
  // No answer was scripted either: the write has to pass without any question.
  EXPECT_TRUE(f.host->Questions().empty());
  EXPECT_EQ(f.host->File("out.txt").value_or(""), "hello");
  EXPECT_TRUE(f.ctl->Services().approval->Settings().Get().edit_files);
}

// Calls the tools directly through the executor, with no model turn and no session. What one call
// stores the next must find, shown as "key: value".
TEST(ControllerServices, RememberAndRecallReachTheWorkspaceMemory) {
  Fixture f;
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto& tools = f.ctl->ToolExecutor();
  auto stored = tools.Execute(base::Context::Background(), "remember",
                              base::RawJson{R"({"key":"build","value":"ninja -C build"})"});
  ASSERT_TRUE(stored) << stored.error().message();
  auto found = tools.Execute(base::Context::Background(), "recall", base::RawJson{R"({"query":"build"})"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_NE(found->find("build: ninja -C build"), std::string::npos) << *found;
}

// One run with one read. The first request shows the prompt built from the project before anything
// was read, the second the prompt after the read.
TEST(ControllerServices, TheSystemPromptCarriesRulesMemoryModeGraphAndTheFilesTheSessionRead) {
  Fixture f;
  f.ws.Write("AGENTS.md", "Indent with tabs in this project.\n");
  f.ws.Write(".quorvane/rules/naming.md", "---\nname: naming\n---\nName things in snake case.\n");
  const std::string source = "package main\n\nfunc helperForPrompt() int { return 1 }\n\nfunc main() {}\n";
  f.ws.Write("main.go", source);
  // The source goes to two places: the folder on disk, from which the code graph is rebuilt, and
  // the scripted host's own files.
  f.host->PutFile("main.go", source);
  f.graph = std::make_shared<codegraph::Service>();
  // The order matters: the ranking works on the rebuilt graph, and both steps come before the
  // build so that the controller receives a finished graph.
  ASSERT_TRUE(f.graph->Rebuild(base::Context::Background(), f.ws.path()));
  f.graph->CalculatePageRank();
  f.Build();
  ASSERT_TRUE(f.ctl);
  ASSERT_TRUE(f.ctl->Services().project_memory);
  // Stored straight in the project memory before the run, so the first prompt can already carry
  // it.
  ASSERT_TRUE(f.ctl->Services().project_memory->Set("database", "postgres-16"));

  auto s = f.ctl->GetSessions().CreateSession();
  f.server.Enqueue("/v1/chat/completions", ToolCall("read_file", R"({"path":"main.go"})"));
  f.server.Enqueue("/v1/chat/completions", Answer("read it"));
  ASSERT_TRUE(f.Run(s->ID(), "look at main"));

  auto requests = ChatRequests(f.server);
  ASSERT_EQ(requests.size(), 2u);
  auto first = Decode(requests[0]);
  EXPECT_TRUE(first.system.starts_with("You are the agent."));
  for (const char* part :
       {"Indent with tabs in this project.", "Name things in snake case.", "postgres-16",
        "### Current Mode: ", "## Environment Context", "YOUR ROLE: Coordinator Agent", "<repository_map>",
        "(This repository map is auto-generated based on Code Graph PageRank analysis)"}) {
    EXPECT_THAT(first.system, HasSubstr(part));
  }
  // Nothing has been read when the first prompt is composed, so both sections about read files
  // must be missing. The same two are required in the second prompt.
  EXPECT_THAT(first.system, Not(HasSubstr("## Accessed Files")));
  EXPECT_THAT(first.system, Not(HasSubstr("### Folded Recently Read File Context")));
  // The read is recorded in the session's tracker and shows in the next turn's prompt,
  // with the file's outline.
  auto second = Decode(requests[1]);
  EXPECT_THAT(second.system, HasSubstr("## Accessed Files\n- main.go\n"));
  EXPECT_THAT(second.system, HasSubstr("### Folded Recently Read File Context\n"));
  EXPECT_THAT(second.system, HasSubstr("helperForPrompt"));
  // The prompt sections come from this tracker, so it is checked as well, under the path the tool
  // call used.
  auto tracker = f.ctl->GetFileTracker(s->ID());
  ASSERT_TRUE(tracker);
  EXPECT_TRUE(tracker->HasRead("main.go"));

  // Every turn reports its context status.
  int statuses = 0;
  for (const auto& v : f.values) {
    if (auto* u = std::get_if<ChatUpdate>(&v); u && u->ContextStatus) {
      ++statuses;
      EXPECT_EQ(u->ContextStatus->TokensMax, 128000);
      EXPECT_EQ(u->ContextStatus->RunID, "run-1");
    }
  }
  // One status for each of the two model turns, the read and the closing answer.
  EXPECT_EQ(statuses, 2);
}

// A prompt of just "?" counts as a help question. Only the base prompt is replaced; the mode
// section is still added after it.
TEST(ControllerServices, AHelpQuestionGetsTheHelpPromptInPlaceOfTheBasePrompt) {
  Fixture f;
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto s = f.ctl->GetSessions().CreateSession();
  f.server.Enqueue("/v1/chat/completions", Answer("here is help"));
  ASSERT_TRUE(f.Run(s->ID(), "?"));
  auto sent = Decode(ChatRequests(f.server).back());
  EXPECT_THAT(sent.system, Not(HasSubstr("You are the agent.")));
  // Compared with the help agent's own text instead of a literal, so a change of its wording does
  // not break the test.
  EXPECT_THAT(sent.system, HasSubstr(f.ctl->GetHelpAgent().GetSystemPrompt()));
  EXPECT_THAT(sent.system, HasSubstr("### Current Mode: "));
}

// Fills the session with 24 messages of at least 400 characters each, so 9600 or more against a
// window of 2000 tokens, which is enough to make the controller condense before it asks the model.
TEST(ControllerServices, ALongHistoryIsCondensedByTheRunsProviderBeforeTheModelCall) {
  Fixture f(2000);
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto s = f.ctl->GetSessions().CreateSession();
  std::vector<protocol::Message> history;
  for (int i = 0; i < 24; ++i) {
    // The running number and the growing length keep the texts distinct from each other.
    std::string text = "turn " + std::to_string(i) + ":";
    while (text.size() < 400) text += " alpha beta gamma delta " + std::to_string(i * 7 + text.size());
    history.push_back({.Role = i % 2 ? "assistant" : "user", .Content = text});
  }
  s->StateHandler().SetMessages(history);

  // Both replies wait at the same address, so their order counts. The condensing request comes
  // first and takes the unstreamed JSON; the turn itself then gets the streamed answer.
  f.server.Enqueue(
      "/v1/chat/completions",
      test::HttpResponse::Json(
          200,
          R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"OLDER-TURNS-SUMMARY"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  f.server.Enqueue("/v1/chat/completions", Answer("continuing"));
  ASSERT_TRUE(f.Run(s->ID(), "go on"));

  ASSERT_EQ(ChatRequests(f.server).size(), 2u);
  auto final_request = Decode(ChatRequests(f.server).back());
  EXPECT_THAT(final_request.system, HasSubstr("SESSION SUMMARY (Pruned History)"));
  // The summary reaches the model in the system prompt, where it stands in for the messages that
  // were dropped.
  EXPECT_THAT(final_request.system, HasSubstr("OLDER-TURNS-SUMMARY"));
  // The stored history itself is shorter, although the run added its own prompt and answer to it.
  EXPECT_LT(s->StateHandler().GetMessages().size(), history.size());

  const protocol::ContextCompactionEvent* ev = nullptr;
  const protocol::ContextStatus* status = nullptr;
  // Keeps the last compaction event but only the first status, as the first one describes the turn
  // that was condensed. The pointers refer into f.values and stay valid because no further run
  // appends to it.
  for (const auto& v : f.values) {
    if (auto* e = std::get_if<protocol::ContextCompactionEvent>(&v)) ev = e;
    if (auto* u = std::get_if<ChatUpdate>(&v); u && u->ContextStatus && !status) status = &*u->ContextStatus;
  }
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Event, "context_condensed");
  EXPECT_EQ(ev->Summary, "OLDER-TURNS-SUMMARY");
  EXPECT_EQ(ev->TokensMax, 2000);
  // The reporter must return the very event that was streamed, so a later status query tells the
  // same story as the live run.
  auto remembered = f.ctl->GetContextReporter().LastCompaction(s->ID());
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(*remembered, *ev);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->WasCondensed);
  EXPECT_EQ(status->TokensMax, 2000);
  ASSERT_TRUE(status->LastCompaction.has_value());
  EXPECT_EQ(status->LastCompaction->Event, "context_condensed");
}

// The hook's pattern "prod" occurs in "deploy prod". The command is approved at the question and
// must still not run, so consent does not override a hook.
TEST(ControllerServices, AProjectHookBlocksAToolCallBeforeItRuns) {
  Fixture f;
  f.ws.Write(".quorvane/hooks/guard.yaml",
             "{name: no-prod, enabled: true, event: PreToolUse, action: block, message: not on prod, pattern: prod}\n");
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto s = f.ctl->GetSessions().CreateSession();
  f.server.Enqueue("/v1/chat/completions", ToolCall("execute_command", R"({"command":"deploy prod"})"));
  f.server.Enqueue("/v1/chat/completions", Answer("stopped"));
  f.host->AddChoice(0);  // the user approves the command; the hook still stops it
  auto st = f.Run(s->ID(), "deploy");
  // A blocked call does not fail the run. The refusal goes back to the model as the tool's result
  // and the run ends normally with its next answer.
  ASSERT_TRUE(st) << st.error().message();
  auto second = Decode(ChatRequests(f.server).back());
  EXPECT_THAT(second.tool_result, HasSubstr("Hook 'no-prod' blocked execution: not on prod"));
  // The host never received a command, so the block came before execution.
  EXPECT_TRUE(f.host->Commands().empty());
}

// Each operation the controller offers other parts of the program reaches the owner
// that does the work, over a real workspace (real git for the checkpoints).
TEST(ControllerServices, TheControllersOperationsReachTheirOwners) {
  struct Case {
    const char* name;
    // Left empty in the rows that need nothing before the build; the loop tests it before calling.
    // Hook files have to be written here because the finished controller is expected to list them.
    std::function<void(Fixture&)> prepare;  // before the controller is built
    std::function<void(Fixture&)> check;
  };
  const Case cases[] = {
      {"memory: added notes show in the prompt part, cleared ones do not", {},
       [](Fixture& f) {
         EXPECT_EQ(f.ctl->GetMemory(), "");
         ASSERT_TRUE(f.ctl->AddMemory("the build uses ninja"));
         EXPECT_THAT(f.ctl->GetMemory(), HasSubstr("the build uses ninja"));
         ASSERT_TRUE(f.ctl->ClearMemory());
         EXPECT_THAT(f.ctl->GetMemory(), Not(HasSubstr("the build uses ninja")));
       }},
      {"a stored lesson is kept with its source and time", {},
       [](Fixture& f) {
         ASSERT_TRUE(f.ctl->StoreLesson("build", "run ninja from the build folder"));
         auto lessons = f.ctl->Services().learnings->Lessons();
         ASSERT_EQ(lessons.size(), 1u);
         EXPECT_EQ(lessons[0].Key, "build");
         EXPECT_EQ(lessons[0].Value, "run ninja from the build folder");
         // The caller gave only key and value; the source is filled in on the way to the store.
         EXPECT_EQ(lessons[0].Source, "user_store_tool");
         EXPECT_GT(lessons[0].Timestamp, 1700000000);
         // A key that is not a plain file name is refused, not written elsewhere.
         EXPECT_FALSE(f.ctl->StoreLesson("../escape", "x"));
       }},
      {"hooks are listed in load order, a disabled one too",
       [](Fixture& f) {
         f.ws.Write(".quorvane/hooks/b.yaml", "{name: lint, enabled: true, event: FileChanged, message: lint}\n");
         f.ws.Write(".quorvane/hooks/a.yaml",
                    "- {name: no-prod, enabled: true, event: PreToolUse, action: block, pattern: prod}\n"
                    "- {name: idle, enabled: false, event: PostToolUse, message: off}\n");
       },
       [](Fixture& f) {
         // Files load by name, not by time of writing: a.yaml comes before b.yaml although it was
         // written second. Hooks in one file keep their order, and the disabled "idle" is listed
         // like the rest.
         EXPECT_EQ(f.ctl->GetActiveHooks(),
                   (std::vector<std::string>{"no-prod (PreToolUse)", "idle (PostToolUse)", "lint (FileChanged)"}));
       }},
      {"checkpoints: saved, listed, restored", {},
       [](Fixture& f) {
         f.ws.Write("notes.txt", "first\n");
         auto hash = f.ctl->SaveCheckpoint("before the edit");
         ASSERT_TRUE(hash) << hash.error().message();
         auto list = f.ctl->ListCheckpoints();
         ASSERT_TRUE(list) << list.error().message();
         ASSERT_FALSE(list->empty());
         // The list starts with the checkpoint just saved, and its ID is the hash the save
         // returned.
         EXPECT_EQ(list->front().ID, *hash);
         f.ws.Write("notes.txt", "second\n");
         ASSERT_TRUE(f.ctl->RestoreCheckpoint(*hash));
         EXPECT_EQ(f.ws.Read("notes.txt"), "first\n");
         EXPECT_FALSE(f.ctl->RestoreCheckpoint("0000000000000000000000000000000000000000"));
       }},
      {"task progress: none without a callback, the context's run id filled in", {},
       [](Fixture& f) {
         auto ctx = protocol::WithRunID(base::Context::Background(), "run-7");
         f.ctl->ReportTaskProgress(ctx, {.TaskName = "w1"});  // no callback yet: nothing happens
         std::vector<protocol::TaskProgress> got;
         f.ctl->SetOnTaskProgress([&](const protocol::TaskProgress& p) { got.push_back(p); });
         f.ctl->ReportTaskProgress(ctx, {.TaskName = "w1", .Status = "running"});
         // This report has a run id of its own, which wins over "run-7" from the context. The next
         // has neither, so its id stays empty.
         f.ctl->ReportTaskProgress(ctx, {.RunID = "own-run", .TaskName = "w2"});
         f.ctl->ReportTaskProgress(base::Context::Background(), {.TaskName = "w3"});
         // Four reports were made, but the one before the callback was set is dropped and not
         // delivered later.
         ASSERT_EQ(got.size(), 3u);
         EXPECT_EQ(got[0].RunID, "run-7");
         EXPECT_EQ(got[0].Status, "running");
         EXPECT_EQ(got[1].RunID, "own-run");
         EXPECT_EQ(got[2].RunID, "");
       }},
      {"the project overview from the model is kept in the project memory", {},
       [](Fixture& f) {
         f.ws.Write("go.mod", "module shop\n");
         f.server.Enqueue("/v1/chat/completions", Answer("A small Go shop service."));
         auto overview = f.ctl->InitProject(base::Context::Background());
         ASSERT_TRUE(overview) << overview.error().message();
         EXPECT_EQ(*overview, "A small Go shop service.");
         // The overview is stored under the key project_summary, which shows next to its text in
         // the memory part of the prompt.
         EXPECT_THAT(f.ctl->GetMemory(), HasSubstr("project_summary"));
         EXPECT_THAT(f.ctl->GetMemory(), HasSubstr("A small Go shop service."));
         ASSERT_EQ(ChatRequests(f.server).size(), 1u);
       }},
      {"a model failure fails the overview and keeps nothing", {},
       [](Fixture& f) {
         // The error status makes the overview fail, and the memory must not gain a
         // project_summary entry, not even an empty one.
         f.server.Enqueue("/v1/chat/completions",
                          test::HttpResponse{.status = 400, .body = R"({"error":{"message":"bad request"}})"});
         auto overview = f.ctl->InitProject(base::Context::Background());
         ASSERT_FALSE(overview);
         EXPECT_THAT(f.ctl->GetMemory(), Not(HasSubstr("project_summary")));
       }},
      {"the safeguard and the provider catalogue are the controller's own", {},
       [](Fixture& f) {
         // Compares addresses, not contents: callers must get the controller's own objects, since
         // changes made to a copy would have no effect on its runs.
         EXPECT_EQ(f.ctl->GetSafeguard(), f.ctl->Services().safeguard.get());
         EXPECT_EQ(f.ctl->GetProvidersManager(), f.ctl->GetProviderSelection().Providers());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so memory, hooks and checkpoints start afresh.
    Fixture f;
    if (c.prepare) c.prepare(f);
    f.Build();
    ASSERT_TRUE(f.ctl);
    c.check(f);
  }
}

// The workspace brings two scripts of its own: one named by a hook, the other at .agent/qc.sh. One
// question covers both, and its answer is kept for later runs.
TEST(ControllerServices, RepositoryProgramsAskForWorkspaceTrustOncePerUntrustedWorkspace) {
  Fixture f;
  f.ws.Write(".agent/qc.sh", "#!/bin/sh\nexit 0\n");
  f.ws.Write(".quorvane/hooks/lint.yaml", "{name: lint, enabled: true, event: FileChanged, script: tools/lint.sh}\n");
  f.ws.Write("tools/lint.sh", "#!/bin/sh\nexit 0\n");
  f.Build();
  ASSERT_TRUE(f.ctl);
  // The order is part of the check: the hook's script first, then the other one. The question must
  // list them in the same order.
  EXPECT_THAT(f.ctl->Services().RepositoryPrograms(), testing::ElementsAre("tools/lint.sh", ".agent/qc.sh"));

  auto s = f.ctl->GetSessions().CreateSession();
  // Queued before the run, because the question comes up while the run is in progress.
  f.host->AddChoice(0);  // "Yes"
  f.server.Enqueue("/v1/chat/completions", Answer("hi"));
  ASSERT_TRUE(f.Run(s->ID(), "hello"));
  auto questions = f.host->Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_THAT(questions[0].text, HasSubstr("• \"tools/lint.sh\"\n• \".agent/qc.sh\"\n"));
  EXPECT_TRUE(f.ctl->Services().trust->IsTrusted());
  EXPECT_TRUE(f.ctl->Services().trust->CheckScript(".agent/qc.sh"));

  // Trusted and approved: the next run asks nothing.
  f.server.Enqueue("/v1/chat/completions", Answer("again"));
  ASSERT_TRUE(f.Run(s->ID(), "hello again"));
  // The count covers both runs, so 1 means that the second one added no question.
  EXPECT_EQ(f.host->Questions().size(), 1u);
}

// Refusing trust does not stop the run itself: it still succeeds and only the scripts stay barred.
// The refusal is not remembered, so the next run asks again.
TEST(ControllerServices, ANoLeavesTheRepositoryProgramsUntrustedAndTheNextRunAsksAgain) {
  Fixture f;
  f.ws.Write(".agent/qc.sh", "#!/bin/sh\nexit 0\n");
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto s = f.ctl->GetSessions().CreateSession();
  struct Case {
    int answer;
    size_t want_questions;
    bool want_trusted;
  };
  // The two rows share fixture and session and depend on their order. Answer 1 is "no" and leaves
  // one question and no trust; answer 0 then brings the total to two questions and grants it.
  for (const Case& c : {Case{1, 1, false}, Case{0, 2, true}}) {
    SCOPED_TRACE(c.answer);
    f.host->AddChoice(c.answer);
    f.server.Enqueue("/v1/chat/completions", Answer("hi"));
    ASSERT_TRUE(f.Run(s->ID(), "hello"));
    EXPECT_EQ(f.host->Questions().size(), c.want_questions);
    EXPECT_EQ(f.ctl->Services().trust->CheckScript(".agent/qc.sh").has_value(), c.want_trusted);
  }
}

// The prompt's wording alone decides the path here. Both rows use the same default mode and the
// same scripted write, which plan mode refuses and the fast path carries out.
TEST(ControllerServices, APlanArtifactRequestRunsInPlanModeAndASimpleEditTakesTheFastPath) {
  struct Case {
    std::string prompt;
    bool plan, fast;
    std::string want_result;
  };
  const Case cases[] = {
      {"Create a plan for the migration", true, false,
       "⚠️ Action denied: Tool 'write_file' is forbidden in PLAN MODE. Please switch to Act Mode or complete your "
       "planning phase."},
      {"Fix the typo in README", false, true, "File written successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Fixture f;
    f.Build();
    ASSERT_TRUE(f.ctl);
    auto s = f.ctl->GetSessions().CreateSession();
    f.server.Enqueue("/v1/chat/completions", ToolCall("write_file", R"({"path":"README","content":"fixed"})"));
    f.server.Enqueue("/v1/chat/completions", Answer("done"));
    ASSERT_TRUE(f.Run(s->ID(), c.prompt));
    auto requests = ChatRequests(f.server);
    ASSERT_EQ(requests.size(), 2u);
    auto first = Decode(requests[0]);
    // Exactly one of the two markers may appear: each search is turned into a bool and compared
    // with its column, so a marker in the wrong row fails too.
    EXPECT_EQ(first.system.find("[PLAN MODE CONSTRAINT]") != std::string::npos, c.plan);
    EXPECT_EQ(first.system.find("[SIMPLE WORK RUNTIME MODE]") != std::string::npos, c.fast);
    // The fast path withholds the planning tools.
    EXPECT_EQ(std::find(first.tools.begin(), first.tools.end(), "update_todos") == first.tools.end(), c.fast);
    EXPECT_EQ(Decode(requests[1]).tool_result, c.want_result);
    // A file the run wrote is one the session has touched.
    auto tracker = f.ctl->GetFileTracker(s->ID());
    ASSERT_TRUE(tracker);
    // The column fast also stands for "the write ran" here. The write refused in plan mode must
    // not leave README marked as touched.
    EXPECT_EQ(tracker->HasRead("README"), c.fast);
  }
}

// Keeps the terminal title each question was asked under.
class TitleHost : public test::ScriptedHost {
 public:
  using test::ScriptedHost::ScriptedHost;
  std::vector<std::string> titles;
  // Records the title before passing the question on, so it is the state the user would see while
  // the question is open and not the one after the answer.
  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id, const std::string& question,
                                  const std::vector<std::string>& choices) override {
    titles.push_back(terminal::CurrentAgentState());
    return test::ScriptedHost::AskUserChoice(ctx, session_id, question, choices);
  }
};

TEST(ControllerServices, TheTerminalTitleFollowsTheRun) {
  Fixture f;
  // Edits are left out of the auto-approval, so the write below has to be asked and the title has
  // a reason to change.
  f.cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .read_files = true};
  auto host = std::make_shared<TitleHost>(f.ws.path().string());
  // Replaced before the build, because the controller takes its host from the fixture then. The
  // local variable keeps the derived type, through which the titles are read.
  f.host = host;
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto s = f.ctl->GetSessions().CreateSession();
  host->AddChoice(0);
  f.server.Enqueue("/v1/chat/completions", ToolCall("write_file", R"({"path":"out.txt","content":"x"})"));
  f.server.Enqueue("/v1/chat/completions", Answer("done"));
  ASSERT_TRUE(f.Run(s->ID(), "write the file"));
  EXPECT_EQ(host->titles, std::vector<std::string>{"✋ Action Required"});
  // After the run the title is back at the ready state and does not stay on the question's.
  EXPECT_EQ(terminal::CurrentAgentState(), "◇ Ready");
}

}  // namespace
}  // namespace quorvane::agent

namespace quorvane::agent {
namespace {

// With the refresh off, nothing is indexed until a rebuild is requested. With it on, the index has
// to fill without any request from the caller.
TEST(ControllerServices, TheWorkspaceIndexIsDisabledUntilItsFirstRebuild) {
  struct Case {
    const char* name;
    bool refresh;  // the settings switch the background refresh on
  };
  const Case cases[] = {{"refresh off: rebuilt on request", false}, {"refresh on: rebuilt in the background", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ws.Write("main.go", "package main\n\nfunc main() {}\n");
    f.cfg->Context.workspace_index_enabled = c.refresh;
    f.Build();
    ASSERT_TRUE(f.ctl);
    if (!c.refresh) {
      // Checked only with the refresh off: with it on, the background rebuild may already be done
      // at this point, so the early state would be a matter of timing.
      EXPECT_EQ(f.ctl->GetWorkspaceIndexStatus().Status, "disabled");
      ASSERT_TRUE(f.ctl->RebuildWorkspaceIndex(base::Context::Background()));
    } else {
      // Waits for the background rebuild; the bound only keeps a broken build from hanging.
      for (int i = 0; i < 600 && f.ctl->GetWorkspaceIndexStatus().FilesTotal == 0; ++i) {
        // Up to 600 waits of 50 ms, so at most about 30 seconds. The loop ends as soon as a file
        // is counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    auto st = f.ctl->GetWorkspaceIndexStatus();
    // The workspace holds a single source file, main.go, so the total is exactly 1.
    EXPECT_EQ(st.FilesTotal, 1);
    EXPECT_NE(st.Status, "disabled");
  }
}

// The process's threads by id, each with its name.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> out;
  // With an error code the iterator gives an empty range instead of throwing when the folder
  // cannot be opened. The caller checks for an empty map, so this cannot pass for a process
  // without threads.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between the listing and this read. The name is then empty, but the id is
    // still recorded, and the comparison goes by id.
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[e.path().filename().string()] = name;
  }
  return out;
}

// The threads not among `before`, as "id name".
std::vector<std::string> Added(const std::map<std::string, std::string>& before) {
  // Threads that have ended since the snapshot are ignored; only ids that were not in it are
  // returned.
  std::vector<std::string> out;
  for (const auto& [id, name] : Threads()) {
    if (!before.contains(id)) out.push_back(id + " " + name);
  }
  return out;
}

// Takes a snapshot of the threads, builds the controller, destroys it and compares again. Both
// rows keep the same limit, so the workspace index must not bring more than the four threads
// allowed.
TEST(ControllerServices, ConstructionAddsFewThreadsAndDestructionJoinsThemAll) {
  struct Case {
    const char* name;
    bool index;
  };
  const Case cases[] = {{"plain", false}, {"with the workspace index", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg->Context.workspace_index_enabled = c.index;
    f.ws.Write("main.go", "package main\nfunc main() {}\n");
    // By id, not by count: a thread of an earlier test may still be ending.
    const auto before = Threads();
    // An empty snapshot would mean the list could not be read, and each running thread would then
    // look like a new one.
    ASSERT_FALSE(before.empty());
    f.Build();
    ASSERT_TRUE(f.ctl);
    EXPECT_LE(Added(before).size(), 4u) << ::testing::PrintToString(Added(before));
    // Destroys the controller while the fixture's server and host live on, so the threads looked
    // for below are compared with a snapshot that already included theirs.
    f.ctl.reset();
    // A joined thread stays listed until the kernel has removed it, a moment after the
    // join returned: each of the controller's must go within the bound.
    std::vector<std::string> left = Added(before);
    for (int i = 0; i < 3000 && !left.empty(); ++i) {
      // Up to 3000 waits of 10 ms, about 30 seconds in all, and none when the list is already
      // empty.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = Added(before);
    }
    EXPECT_TRUE(left.empty()) << "threads left behind: " << ::testing::PrintToString(left);
  }
}

// Goes through a provider that embeds, a failed reload, one that does not embed and back again,
// asking the same indexer each time.
TEST(ControllerServices, TheSemanticIndexFollowsTheMainProviderAcrossReloads) {
  Fixture f;
  f.Build();
  ASSERT_TRUE(f.ctl);
  auto& indexer = *f.ctl->Services().indexer;
  // True only for this exact error message. A search that fails for another reason, such as an
  // error from the server, counts as enabled, so the test needs no embedding replies.
  auto disabled = [&] {
    auto r = indexer.Search(base::Context::Background(), "where is main", 3);
    return !r && r.error().message() == "semantic search disabled: no embedding provider configured";
  };
  // A copy, not a reference, so the original settings are at hand for the last reload whatever the
  // reloads in between do to the shared configuration.
  const provider::ProviderConfig openai = f.cfg->Provider;
  EXPECT_FALSE(disabled());  // "openai" embeds
  EXPECT_FALSE(f.ctl->GetProviderSelection().ReloadProvider({.Provider = "foo", .APIKey = "k", .Model = "m"}));
  EXPECT_FALSE(disabled());  // a failed reload keeps the embedder
  ASSERT_TRUE(
      f.ctl->GetProviderSelection().ReloadProvider({.Provider = "anthropic", .APIKey = "k", .Model = "claude-test"}));
  // A successful reload to this provider must take the embedder away; keeping the old one would
  // send searches to a provider no longer in use.
  EXPECT_TRUE(disabled());
  ASSERT_TRUE(f.ctl->GetProviderSelection().ReloadProvider(openai));
  // The way back works as well: the indexer held since the start of the test searches again
  // without the controller being rebuilt.
  EXPECT_FALSE(disabled());
}

}  // namespace
}  // namespace quorvane::agent
