// The controller's plans at work: the user's decision about an implementation plan, the
// hand-over to an implementation session, and the loop's plan parts (update_plan, the
// scratchpad tools, the plan and the notes in every turn's prompt), over the loopback
// model service.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "agent/handover.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/scripted_host.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;

// One chat-completions stream turn that calls tools, or answers with text.
test::HttpResponse CallsTurn(const std::vector<std::pair<std::string, Json>>& calls) {
  // Ids join the call's position and the tool's name, so the first create_task becomes
  // "call_0_create_task" and a second one "call_1_create_task". Two calls of one tool in the same
  // turn therefore stay distinct. The arguments are dumped to a string because the
  // chat-completions format carries them as JSON text, not as a nested object.
  Json list = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", "call_" + std::to_string(i) + "_" + calls[i].first},
                    {"type", "function"},
                    {"function", {{"name", calls[i].first}, {"arguments", base::json::Dump(calls[i].second)}}}});
  }
  Json delta = {{"id", "r"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", list}}}}})}};
  // All the calls arrive complete in one delta. The finish reason follows in an event of its own
  // with an empty delta, and the [DONE] marker closes the stream.
  return test::HttpResponse::Sse({test::SseEvent(base::json::Dump(delta)),
                                  test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                                  test::SseEvent("[DONE]")});
}
// The finish reason "stop" with no tool calls is what lets a scripted run end, so the tests queue
// one of these after their last tool turn.
test::HttpResponse TextTurn(const std::string& text) {
  Json delta = {{"id", "t"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return test::HttpResponse::Sse({test::SseEvent(base::json::Dump(delta)),
                                  test::SseEvent(R"({"id":"t","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                  test::SseEvent("[DONE]")});
}
// A whole (not streamed) reply, as the hand-over asks for it.
test::HttpResponse WholeReply(const std::string& content) {
  // Unlike the stream turns above, the text sits under "message" rather than "delta", and the
  // finish reason comes in the same object.
  Json body = {{"id", "w"},
               {"choices", Json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
  return test::HttpResponse::Json(200, base::json::Dump(body));
}

// Gives each test its own controller, host, model server and folders. Replies queued on the server
// and choices queued on the host drive a run. The tests then look at the reported values, the
// request bodies the server got, the live session and the files under SessionsDir().
class PlanningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before the controller is built, so it is in place before the controller can send a
    // request.
    test::AnswerAudits(server_);
    auto cfg = std::make_shared<Config>();
    // The base URL ends in /v1, which is why the tests queue their replies under
    // "/v1/chat/completions".
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-plan", .BaseURL = server_.url() + "/v1"};
    // Reads and edits are approved up front, so a scripted write_file puts no approval question to
    // the host. The test that counts exactly one question, the one about the plan, relies on this.
    cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .read_files = true, .edit_files = true};
    auto built = NewController(cfg, ControllerDeps{.Host = host_, .GlobalDir = global_.path().string()});
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a null
    // ctl_.
    ASSERT_TRUE(built) << built.error().message();
    ctl_ = std::move(*built);
  }

  Planning& P() { return ctl_->GetPlanning(); }
  fs::path SessionsDir() const { return global_.path() / "sessions"; }

  // Runs a prompt; the values it reported.
  std::vector<ChatValue> Chat(const std::string& session, const std::string& content, const std::string& via = "") {
    std::vector<ChatValue> seen;
    std::mutex mu;
    auto st = ctl_->Chat(base::Context::Background(), {.SessionID = session, .Content = content, .Via = via},
                         [&](const ChatValue& v) {
                           // The lock allows for values reported from different threads. The
                           // callback holds references to locals of this function, so it must not
                           // run after Chat has returned.
                           std::lock_guard lock(mu);
                           seen.push_back(v);
                         });
    // EXPECT rather than ASSERT, since the fatal form works only in functions that return void. A
    // failed run is recorded and the values seen so far still go back to the caller.
    EXPECT_TRUE(st) << st.error().message();
    return seen;
  }
  static std::vector<std::string> ProgressStatuses(const std::vector<ChatValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) out.push_back(p->Status);
    }
    return out;
  }
  // The requests' bodies.
  std::vector<Json> Bodies() {
    std::vector<Json> out;
    // Expects a JSON body in each request. The server belongs to the fixture, so the list covers
    // all the runs of one test: front() is its first request and back() its latest.
    for (const auto& r : server_.Requests()) out.push_back(*base::json::Parse(r.body));
    return out;
  }
  // The tool results of a request, in order.
  static std::vector<std::string> ToolResults(const Json& body) {
    // A request repeats the conversation so far, so the results of earlier tool turns in the same
    // session are found here too, not just those of the last turn.
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

  test::TempHome home_;
  test::TempDir dir_{"qv-planning"};  // the workspace
  // The program's data folder, outside the workspace as in a real run: the workspace's
  // snapshots leave out only the product folder of the real home.
  test::TempDir global_{"qv-planning-data"};
  test::HttpServer server_;
  // Built from dir_, which must therefore stay declared above it. The pointer is shared with the
  // controller, so a test can still queue choices and read the questions after SetUp.
  std::shared_ptr<test::ScriptedHost> host_ = std::make_shared<test::ScriptedHost>(dir_.path().string());
  // Declared last so that it is destroyed first, while the host, the server and the folders it was
  // given still exist.
  std::unique_ptr<Controller> ctl_;
};

// ------------------------------------------------------------------ decisions

TEST_F(PlanningTest, ADecisionFromTheClientSetsTheFlagsAndNamesTheArtifact) {
  struct Case {
    std::string decision;
    std::string normalized;
    bool approved, review;  // after the call, starting from both set
  };
  // Case and outer spaces do not matter, and "Save Only" equals "save_only". The nine spellings
  // come down to three outcomes: implement approves and clears the review flag, revise clears both
  // flags, save leaves both as they were.
  const std::vector<Case> cases = {
      {"  Proceed ", "implement", true, false}, {"approve", "implement", true, false},
      {"APPROVED", "implement", true, false},   {"implement", "implement", true, false},
      {"REVISION", "revise", false, false},     {"revise", "revise", false, false},
      {"Save Only", "save", true, true},        {"save_only", "save", true, true},
      {"save", "save", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    auto s = ctl_->GetSessions().CreateSession();
    // Both flags start out true so that "cleared" and "left alone" look different afterwards.
    // Starting from false, save and revise would give the same result.
    ASSERT_TRUE(ctl_->GetSessions().Store().Update(s, [](session::SessionFields& f) {
      f.PlanApproved = f.PlanReviewRequested = true;
      return true;
    }));
    auto d = P().HandlePlanDecision(s->ID(), "s1:implementation_plan", "/w/plan.md", c.decision);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.normalized);
    EXPECT_EQ(s->Fields().PlanApproved, c.approved);
    EXPECT_EQ(s->Fields().PlanReviewRequested, c.review);
    auto last = s->StateHandler().GetLastMessage();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Role, "system");
    EXPECT_EQ(last->ID.size(), 36u);
    // The message carries the normalized word, not what was typed: "  Proceed " is stored as
    // "implement". The artifact's id and path are copied as given.
    EXPECT_EQ(last->Content, "Plan decision for artifact s1:implementation_plan at /w/plan.md: " + c.normalized +
                                 ". Use this exact artifact as the referenced plan; do not search for another "
                                 "implementation_plan.md.");
    // Saved with the session.
    auto file = platform::ReadFile(SessionsDir() / (s->ID() + ".json"));
    ASSERT_TRUE(file);
    // The search text has a space after the colon, so this depends on how the session file is laid
    // out as well as on the value in it.
    EXPECT_NE(file->find(c.approved ? R"("plan_approved": true)" : R"("plan_approved": false)"), std::string::npos);
  }

  auto s = ctl_->GetSessions().CreateSession();
  struct Bad {
    std::string session, decision, error;
  };
  // The error quotes the decision exactly as it came in, so " Nope " keeps its spaces and its
  // capital. "create tasks" is refused here although the host's question offers "Create tasks
  // only": the two ways of deciding accept different sets. An empty session id and an unknown one
  // give different errors.
  for (const auto& b : std::vector<Bad>{{s->ID(), "create tasks", "unknown plan decision \"create tasks\""},
                                        {s->ID(), " Nope ", "unknown plan decision \" Nope \""},
                                        {"", "approve", "session_id is required for plan decision"},
                                        {"s_nope", "approve", "session s_nope not found"}}) {
    auto d = P().HandlePlanDecision(b.session, "a", "p", b.decision);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), b.error);
  }
  // Two of the refused calls named this session, yet it has no message and no approval: a refused
  // decision leaves no trace.
  EXPECT_TRUE(s->StateHandler().GetMessages().empty());
  EXPECT_FALSE(s->Fields().PlanApproved);

  P().ApprovePlan(s->ID());
  EXPECT_TRUE(s->Fields().PlanApproved);
  P().ApprovePlan("s_nope");  // nothing happens
}

// RequestPlanDecision puts the question to the host and turns the chosen position into a label.
// PlanReviewRequested then marks the session as asked, and a later request gives an empty string
// without a question.
TEST_F(PlanningTest, TheUserIsAskedOncePerSession) {
  const protocol::Artifact plan{.ID = "x:implementation_plan", .Type = "implementation_plan", .Path = "/w/p.md"};
  struct Case {
    base::Result<int> answer;
    std::string label;
    bool approved;
  };
  std::vector<Case> cases;
  // The answer is a position in the list of choices, and just position 0 approves the plan. A
  // position outside the list, such as 7 or -1, counts as "Save only", the choice that starts no
  // work.
  cases.push_back({0, "Implement plan", true});
  cases.push_back({1, "Create tasks only", false});
  cases.push_back({2, "Revise plan", false});
  cases.push_back({7, "Save only", false});
  cases.push_back({-1, "Save only", false});
  for (const auto& c : cases) {
    auto s = ctl_->GetSessions().CreateSession();
    host_->AddChoice(c.answer);
    auto d = P().RequestPlanDecision(base::Context::Background(), s->ID(), plan);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.label);
    EXPECT_EQ(s->Fields().PlanApproved, c.approved);
    EXPECT_TRUE(s->Fields().PlanReviewRequested);
    // Here the message holds the label as shown to the user, "Implement plan", whereas
    // HandlePlanDecision stores its normalized word, "implement".
    EXPECT_EQ(s->StateHandler().GetLastMessage()->Content,
              "Plan decision for artifact x:implementation_plan at /w/p.md: " + c.label +
                  ". Use this exact artifact as the referenced plan; do not search for another implementation_plan.md.");
    // A second plan in the same session asks nothing.
    auto again = P().RequestPlanDecision(base::Context::Background(), s->ID(), plan);
    ASSERT_TRUE(again);
    // An empty string is a success that means "not asked", so callers have to tell it apart from a
    // label.
    EXPECT_EQ(*again, "");
  }
  auto questions = host_->Questions();
  // Every case made two requests, so ten requests led to five questions.
  ASSERT_EQ(questions.size(), cases.size());
  EXPECT_EQ(questions[0].text, "Implementation plan ready\nArtifact: x:implementation_plan\nPath: /w/p.md\nChoose what "
                               "Quorvane should do next.");
  EXPECT_EQ(questions[0].choices,
            (std::vector<std::string>{"Implement plan", "Create tasks only", "Revise plan", "Save only"}));

  // A host that fails: the error comes back, and the session is not asked again.
  auto s = ctl_->GetSessions().CreateSession();
  // The session is marked as asked even though the host gave no answer. The next request therefore
  // succeeds with an empty string, and the count of questions rises by one, not two.
  host_->AddChoice(base::Fail("editor went away"));
  auto d = P().RequestPlanDecision(base::Context::Background(), s->ID(), plan);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "editor went away");
  EXPECT_TRUE(s->Fields().PlanReviewRequested);
  EXPECT_EQ(*P().RequestPlanDecision(base::Context::Background(), s->ID(), plan), "");
  EXPECT_EQ(host_->Questions().size(), cases.size() + 1);
}

TEST_F(PlanningTest, APlanAToolWroteIsDecidedInTheRunASubmittedOneByTheClient) {
  // Replies are used in the order they are queued: the first turn writes the plan through a tool,
  // and the second, sent after the tool's result, ends the run.
  server_.Enqueue("/v1/chat/completions",
                  CallsTurn({{"write_file", {{"path", "implementation_plan.md"}, {"content", "# Plan\n- a\n"}}}}));
  server_.Enqueue("/v1/chat/completions", TextTurn("Planned."));
  // Queued before the run starts because the question comes up inside it, while Chat is still
  // busy.
  host_->AddChoice(0);
  auto s = ctl_->GetSessions().CreateSession();
  auto values = Chat(s->ID(), "draft it");
  auto statuses = ProgressStatuses(values);
  auto waiting = std::find(statuses.begin(), statuses.end(), "Waiting for plan decision...");
  ASSERT_NE(waiting, statuses.end());
  // Searching from the waiting status onwards, not from the beginning, also proves the order: the
  // decision is reported after the wait.
  EXPECT_NE(std::find(waiting, statuses.end(), "Plan decision: Implement plan"), statuses.end());
  EXPECT_TRUE(s->Fields().PlanApproved);
  ASSERT_EQ(host_->Questions().size(), 1u);

  // submit_plan: its artifact shows with the turn, and no question is asked.
  auto t = ctl_->GetSessions().CreateSession();
  server_.Enqueue("/v1/chat/completions",
                  CallsTurn({{"submit_plan", {{"title", "Login"}, {"content", "# Login page\n1. form\n"}}}}));
  server_.Enqueue("/v1/chat/completions", TextTurn("Submitted."));
  values = Chat(t->ID(), "plan the login page");
  EXPECT_EQ(host_->Questions().size(), 1u);
  bool shown = false;
  for (const auto& v : values) {
    if (const auto* u = std::get_if<ChatUpdate>(&v); u && u->Message) {
      for (const auto& a : u->Message->Artifacts) shown = shown || a.Type == "implementation_plan";
    }
  }
  EXPECT_TRUE(shown);
  // The last request is the one that follows submit_plan. A single tool result in it also shows
  // that the write_file result from the first session did not leak into this one.
  auto results = ToolResults(Bodies().back());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].starts_with("Implementation plan artifact submitted: ")) << results[0];
  // Submitting does not mark the session as asked. The decision is left to the client, through
  // HandlePlanDecision.
  EXPECT_FALSE(t->Fields().PlanReviewRequested);
}

// ------------------------------------------------------------------ hand-over

TEST(HandoverTexts, TranscriptPlanTodosAndText) {
  // The é takes two bytes, numbers 2000 and 2001, so a cut after 2000 bytes would split it. The
  // expected text stops after the 1999 a's: the whole character is dropped rather than leaving
  // broken UTF-8.
  const std::string long_text = std::string(1999, 'a') + "é" + std::string(499, 'b');  // 2500 bytes
  std::vector<protocol::Message> messages = {{.Role = "system", .Content = "rules"},
                                             {.Role = "user", .Content = long_text},
                                             {.Role = "tool", .Content = "out"},
                                             {.Role = "assistant", .Content = ""},
                                             {.Role = "assistant", .Content = "ok"}};
  EXPECT_EQ(HandoverTranscript(messages), "=== PLANNING SESSION TRANSCRIPT ===\n\n**User**: " + std::string(1999, 'a') +
                                              "... (truncated)\n\n**Assistant**: ok\n\n");
  // With nothing but skipped roles the result is empty, without even the heading. The same pair of
  // roles makes GenerateHandover report "no meaningful messages" further down.
  EXPECT_EQ(HandoverTranscript({{.Role = "system", .Content = "x"}, {.Role = "tool", .Content = "y"}}), "");

  std::vector<plan::TaskItem> tasks = {{.ID = "1", .Title = "a", .Status = "done"},
                                       {.ID = "2", .Title = "b", .Status = "completed"},
                                       {.ID = "3", .Title = "c", .Status = "active"},
                                       {.ID = "4", .Title = "d", .Status = "failed"},
                                       {.ID = "5", .Title = "e", .Status = "in_progress"},
                                       {.ID = "6", .Title = "f", .Status = "pending"}};
  // "done" and "completed" are both ticked. "in_progress" gets the same empty box as "pending",
  // since the current mark belongs to "active".
  EXPECT_EQ(FormatPlanTasks(tasks), "[x] 1: a\n[x] 2: b\n[>] 3: c\n[!] 4: d\n[ ] 5: e\n[ ] 6: f\n");
  EXPECT_EQ(FormatPlanTasks({}), "(no tasks)");
  std::vector<protocol::Todo> todos = {{.Text = "t1", .Status = "current"},
                                       {.Text = "t2", .Status = "completed"},
                                       {.Text = "t3", .Status = "cancelled"}};
  // To-dos use "current" where tasks use "active", and a cancelled one is shown with an empty box,
  // like an open one.
  EXPECT_EQ(FormatTodos(todos), "[>] t1\n[x] t2\n[ ] t3\n");
  EXPECT_EQ(FormatTodos({}), "(no todos)");
  // Carried: every to-do not completed, then a pending one per pending or active task.
  auto carried = CarryOverTodos(todos, tasks);
  std::vector<std::string> texts;
  for (const auto& t : carried) texts.push_back(t.Text + ":" + t.Status);
  // t2 is dropped as completed, while t1 and t3 keep their own status. Of the six tasks just c
  // (active) and f (pending) come along, both reset to pending. The failed d and the in_progress e
  // stay behind with the finished ones.
  EXPECT_EQ(texts, (std::vector<std::string>{"t1:current", "t3:cancelled", "c:pending", "f:pending"}));

  HandoverSummary s{.Discoveries = {"d1"}, .RelevantFiles = {"a.go"}, .Implementation = "Do it.",
                    .MigratedTodos = {{.Text = "x", .Status = "completed"}, {.Text = "y", .Status = "pending"}}};
  EXPECT_EQ(HandoverText(s),
            "## Implementation Handover\n\n### Key Discoveries\n- d1\n\n### Relevant Files\n- `a.go`\n\n### "
            "Implementation Plan\nDo it.\n\n### Remaining Tasks\n[x] x\n[ ] y\n");
  // The risks section appears only when there are risks: the text checked just above goes straight
  // from the plan to the remaining tasks.
  s.Risks = {"r1"};
  EXPECT_NE(HandoverText(s).find("Do it.\n\n### Risks & Edge Cases\n- \u26A0\uFE0F r1\n\n\n### Remaining Tasks\n"),
            std::string::npos);
}

TEST_F(PlanningTest, TheHandoverSummaryComesFromTheModelOrFromThePlan) {
  auto s = ctl_->GetSessions().CreateSession();
  s->StateHandler().AddMessage({.Role = "user", .Content = "Plan the login page"});
  s->StateHandler().AddMessage({.Role = "assistant", .Content = "Here is the plan"});
  (void)ctl_->GetSessions().Store().Update(s, [](session::SessionFields& f) {
    f.Todos = std::vector<protocol::Todo>{{.Text = "Write tests", .Status = "pending"},
                                          {.Text = "Read code", .Status = "completed"}};
    return true;
  });
  auto plan = *P().Plans().ForSession(s->ID());
  ASSERT_TRUE(plan->SetPlan({{.ID = "1", .Title = "Build form", .Status = "active"},
                             {.ID = "2", .Title = "Design API", .Status = "done"}}));
  // Traced from the setup: "Read code" is completed and "Design API" is done, so both drop out,
  // and "Build form" turns from active to pending. Each case below must give this same list,
  // whatever the model answered.
  const std::vector<std::string> carried = {"Write tests:pending", "Build form:pending"};
  auto texts = [](const std::vector<protocol::Todo>& todos) {
    std::vector<std::string> out;
    for (const auto& t : todos) out.push_back(t.Text + ":" + t.Status);
    return out;
  };

  struct Case {
    std::string name;
    test::HttpResponse reply;
    std::vector<std::string> discoveries;
    std::string implementation;
    std::vector<std::string> risks;
  };
  // Besides the useful fields the reply holds a to-do named "bogus" and an unknown key. The to-dos
  // come from the session and its plan, so "bogus" must not show up, and the unknown key must not
  // make the reply fail.
  const std::string object =
      R"({"discoveries":["d1"],"relevant_files":["src/login.ts"],"implementation":"Build it.","risks":["r1"],)"
      R"("migrated_todos":[{"text":"bogus","status":"pending"}],"extra":1})";
  std::vector<Case> cases;
  cases.push_back({"fenced", WholeReply("```json\n" + object + "\n```"), {"d1"}, "Build it.", {"r1"}});
  cases.push_back({"bare fences", WholeReply("  ```\n" + object + "\n```  "), {"d1"}, "Build it.", {"r1"}});
  // An empty object is a valid summary with empty fields and does not trigger the fallback. Text
  // before the object, or an error from the service, does: then the discoveries are built from the
  // finished task and the implementation is a fixed text.
  cases.push_back({"empty object", WholeReply("{}"), {}, "", {}});
  cases.push_back({"prose first", WholeReply("Sure! " + object), {"Completed: Design API"},
                   std::string(kFallbackImplementation), {}});
  cases.push_back({"model refuses", test::HttpResponse::Json(400, R"({"error":{"message":"bad request"}})"),
                   {"Completed: Design API"}, std::string(kFallbackImplementation), {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("/v1/chat/completions", c.reply);
    auto summary = P().GenerateHandover(base::Context::Background(), s->ID());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->Discoveries, c.discoveries);
    EXPECT_EQ(summary->Implementation, c.implementation);
    EXPECT_EQ(summary->Risks, c.risks);
    EXPECT_EQ(texts(summary->MigratedTodos), carried);
  }
  // The request: the default model, one user message, 4000 tokens, no tools.
  auto body = Bodies().front();
  EXPECT_EQ(body["model"], "gpt-plan");
  EXPECT_EQ(body["max_tokens"], 4000);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_FALSE(body.contains("tools"));
  const std::string prompt = body["messages"][0]["content"];
  // The prompt shows finished tasks and to-dos as well, ticked, although they are left out of the
  // list that is carried over.
  EXPECT_TRUE(prompt.starts_with("You are a senior engineer preparing a handover document from a PLANNING session to "
                                 "an IMPLEMENTATION session.\n\nThe planning session discussed the following:\n\n=== "
                                 "PLANNING SESSION TRANSCRIPT ===\n\n**User**: Plan the login page\n\n**Assistant**: "
                                 "Here is the plan\n\n\n\nCurrent task plan:\n[>] 1: Build form\n[x] 2: Design API\n\n\n"
                                 "Current todos:\n[ ] Write tests\n[x] Read code\n\n\nGenerate a JSON handover summary "
                                 "with the following structure:\n{\n  \"discoveries\": [\"Key finding 1\", \"Key "
                                 "finding 2\", ...],\n"))
      << prompt;
  // The model is told to leave out markdown fences, yet the fenced cases above show that a reply
  // which has them is still read.
  EXPECT_TRUE(prompt.ends_with("\"risks\": [\"Risk 1\", \"Risk 2\", ...]\n}\n\nFocus on actionable information. Be "
                               "concise. Output ONLY the JSON, no markdown fences."))
      << prompt;

  // Sessions without anything to hand over.
  auto empty = ctl_->GetSessions().CreateSession();
  // This session does have messages, but none that a transcript would show, so its error differs
  // from that of the empty session.
  auto only_system = ctl_->GetSessions().CreateSession();
  only_system->StateHandler().AddMessage({.Role = "system", .Content = "x"});
  only_system->StateHandler().AddMessage({.Role = "tool", .Content = "y"});
  struct Bad {
    std::string id, error;
  };
  for (const auto& b : std::vector<Bad>{{"s_nope", "session 's_nope' not found"},
                                        {empty->ID(), "no messages in planning session"},
                                        {only_system->ID(), "no meaningful messages in planning session"}}) {
    auto r = P().GenerateHandover(base::Context::Background(), b.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
    // ImplementPlan reports the same error behind a prefix of its own. The callback is left empty,
    // as the failure comes back as the returned status.
    auto st = P().ImplementPlan(base::Context::Background(), b.id, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "handover generation failed: " + b.error);
  }
}

// Without the model's summary the hand-over carries the approved plan, read from the
// artifacts folder only: not when that folder, or the plan, is a link that leads
// elsewhere (a repository can carry one).
TEST_F(PlanningTest, TheHandoverCarriesTheApprovedPlanOnlyFromTheArtifactsFolder) {
  // Lies outside the workspace and holds a marker text, so following a link would show up as that
  // marker in the summary.
  test::TempDir elsewhere{"qv-planning-elsewhere"};
  elsewhere.Write("plan.md", "OUTSIDE-SECRET\n");
  const fs::path artifacts = dir_.path() / ".quorvane" / "artifacts";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"in the folder", [&] { dir_.Write(".quorvane/artifacts/plan.md", "PLAN-IN-PLACE\n"); }, true},
      {"the folder is a link",
       [&] {
         fs::create_directories(artifacts.parent_path());
         fs::create_directory_symlink(elsewhere.path(), artifacts);
       },
       false},
      {"the plan is a link",
       [&] {
         fs::create_directories(artifacts);
         fs::create_symlink(elsewhere.path() / "plan.md", artifacts / "plan.md");
       },
       false},
      {"the plan is a link to a workspace file",
       [&] {
         // Staying inside the workspace is not enough: the plan itself must not be a link. The
         // file uses the same marker text, so the one check below covers this case too.
         dir_.Write("notes.md", "OUTSIDE-SECRET\n");
         fs::create_directories(artifacts);
         fs::create_symlink(dir_.path() / "notes.md", artifacts / "plan.md");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's setup, since creating a link fails where something already
    // exists. remove_all deletes a link itself and does not follow it, so the plan.md in the other
    // folder survives for the later cases.
    fs::remove_all(dir_.path() / ".quorvane");
    fs::remove(dir_.path() / "notes.md");
    c.arrange();
    auto s = ctl_->GetSessions().CreateSession();
    s->StateHandler().AddMessage({.Role = "user", .Content = "Plan it"});
    // Worded like the message HandlePlanDecision stores, but with a path relative to the
    // workspace. Nothing else in this session names the plan.
    s->StateHandler().AddMessage(
        {.Role = "system",
         .Content = "Plan decision for artifact a1 at .quorvane/artifacts/plan.md: implement. Use this exact artifact "
                    "as the referenced plan; do not search for another implementation_plan.md."});
    // The refusal forces the fallback, which is where the approved plan's text gets carried.
    server_.Enqueue("/v1/chat/completions", test::HttpResponse::Json(400, R"({"error":{"message":"bad"}})"));
    auto summary = P().GenerateHandover(base::Context::Background(), s->ID());
    ASSERT_TRUE(summary) << summary.error().message();
    // A plan that may not be read is no error: the summary still succeeds, just without the plan's
    // text.
    EXPECT_EQ(base::Contains(summary->Implementation, "PLAN-IN-PLACE"), c.carried) << summary->Implementation;
    EXPECT_FALSE(base::Contains(summary->Implementation, "OUTSIDE-SECRET")) << summary->Implementation;
  }
}

TEST_F(PlanningTest, ImplementOpensANewSessionWithTheHandoverAndAnEmptyPlan) {
  auto s = ctl_->GetSessions().CreateSession();
  s->StateHandler().AddMessage({.Role = "user", .Content = "Plan the login page"});
  auto plan = *P().Plans().ForSession(s->ID());
  ASSERT_TRUE(plan->SetPlan({{.ID = "1", .Title = "Build form", .Status = "pending"}}));
  // Kept to compare at the end, where the planning session's plan file must be unchanged byte for
  // byte. Reading it right after SetPlan also shows that setting a plan saves it at once.
  const auto plan_file = *platform::ReadFile(SessionsDir() / s->ID() / "plan.json");
  // Makes the planning session the main one first, so that the switch to the new session can be
  // seen afterwards.
  P().SetMainSessionID(s->ID());
  // A mode other than the first one, so that a new session which wrongly inherited it would be
  // noticed.
  ASSERT_TRUE(ctl_->SetSessionMode(s->ID(), "architect"));

  server_.Enqueue("/v1/chat/completions",
                  WholeReply(R"({"discoveries":["form exists"],"relevant_files":["login.ts"],"implementation":"Wire it."})"));
  std::vector<ChatUpdate> updates;
  ASSERT_TRUE(P().ImplementPlan(base::Context::Background(), s->ID(), [&](const ChatValue& v) {
    // std::get throws on any other kind of value, so this also checks that ImplementPlan reports
    // nothing but chat updates.
    updates.push_back(std::get<ChatUpdate>(v));
  }));

  // ImplementPlan returns just a status, so the new session's id is read from the plans, where it
  // has become the main one.
  const std::string next_id = P().Plans().MainSessionID();
  ASSERT_NE(next_id, s->ID());
  auto next = ctl_->GetSessions().GetSession(next_id);
  ASSERT_TRUE(next);
  // The reply names no to-dos, so the remaining task comes from the planning session's own plan.
  const std::string text =
      "## Implementation Handover\n\n### Key Discoveries\n- form exists\n\n### Relevant Files\n- `login.ts`\n\n### "
      "Implementation Plan\nWire it.\n\n### Remaining Tasks\n[ ] Build form\n";
  auto messages = next->StateHandler().GetMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_EQ(messages[0].Content, text);
  ASSERT_TRUE(next->Fields().Todos);
  ASSERT_EQ(next->Fields().Todos->size(), 1u);
  EXPECT_EQ(next->Fields().Todos->at(0).Text, "Build form");
  // Saved: the session file holds the message and the to-dos.
  auto file = platform::ReadFile(SessionsDir() / (next_id + ".json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("Build form"), std::string::npos);

  // The open task moved on as a to-do of the new session, not as a task, so the new main plan
  // starts out empty.
  EXPECT_TRUE(P().Plans().Main()->GetTasks().empty());
  EXPECT_EQ(*platform::ReadFile(SessionsDir() / s->ID() / "plan.json"), plan_file);
  // The new session starts in the first mode; the planning session keeps its own.
  EXPECT_EQ(ctl_->SessionMode(next_id), "code");
  EXPECT_EQ(ctl_->SessionMode(s->ID()), "architect");

  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].SessionID, next_id);
  ASSERT_TRUE(updates[0].Message);
  // The announcement uses the new session's id as its message id and has a zero timestamp. It is
  // reported but not stored: the new session holds just the system message with the hand-over.
  EXPECT_EQ(updates[0].Message->ID, next_id);
  EXPECT_EQ(updates[0].Message->Role, "assistant");
  EXPECT_EQ(updates[0].Message->Timestamp, 0);
  EXPECT_EQ(updates[0].Message->Content, "🚀 **Implementation Session Started**\n\n" + text +
                                             "\n\n---\n*Carried over 1 todos from planning. Ready to code!*");
}

// The chat returns once the hand-over is done: its messages all came before.
TEST_F(PlanningTest, SlashImplementReturnsOnceTheHandoverIsDone) {
  std::mutex mu;
  std::vector<std::string> contents;
  auto run = [&](const std::string& session) {
    auto st = ctl_->Chat(base::Context::Background(), {.SessionID = session, .Content = "/implement"},
                         [&](const ChatValue& v) {
                           if (const auto* u = std::get_if<ChatUpdate>(&v); u && u->Message) {
                             std::lock_guard lock(mu);
                             contents.push_back(u->Message->Content);
                           }
                         });
    ASSERT_TRUE(st);
    // Exactly two messages must be there when Chat returns, the notice and the outcome. If the
    // hand-over went on in the background, the second could still be missing here.
    std::lock_guard lock(mu);
    ASSERT_EQ(contents.size(), 2u);
  };

  // Nothing to hand over: the failure is reported.
  auto empty = ctl_->GetSessions().CreateSession();
  run(empty->ID());
  EXPECT_EQ(contents[0], "🔄 Generating implementation handover from planning session...");
  // A failed hand-over is told to the user as a chat message, while the Chat call itself still
  // succeeds, as run() asserts.
  EXPECT_EQ(contents[1], "❌ Handover failed: handover generation failed: no messages in planning session");

  // run() expects exactly two messages, so those of the first run have to go.
  contents.clear();
  auto s = ctl_->GetSessions().CreateSession();
  s->StateHandler().AddMessage({.Role = "user", .Content = "Plan it"});
  server_.Enqueue("/v1/chat/completions", WholeReply("{}"));
  run(s->ID());
  EXPECT_TRUE(contents[1].starts_with("🚀 **Implementation Session Started**")) << contents[1];
  EXPECT_EQ(s->StateHandler().GetMessages().size(), 1u);  // "/implement" is not stored
}

// ------------------------------------------------------------------ the loop's plan parts

TEST_F(PlanningTest, TheLoopUpdatesThePlanAndTheNotesAndShowsBothInEveryPrompt) {
  auto s = ctl_->GetSessions().CreateSession();
  // The seven calls belong to one turn and build on each other: update_plan refers to the task the
  // first call created, and read_scratchpad must see the note written two calls earlier.
  server_.Enqueue("/v1/chat/completions",
                  CallsTurn({{"create_task", {{"title", "Login"}, {"priority", 2}}},
                             {"create_task", {{"title", "Api"}}},
                             {"update_plan", {{"task_id", "1"}, {"status", "active"}, {"dependencies", {"2", "3"}}}},
                             {"update_plan", {{"task_id", "9"}, {"status", "done"}, {"dependencies", {"1"}}}},
                             {"write_scratchpad", {{"name", "findings"}, {"content", "auth in src/auth"}}},
                             {"write_scratchpad", {{"name", "../escape"}, {"content", "x"}}},
                             {"read_scratchpad", Json::object()}}));
  server_.Enqueue("/v1/chat/completions", TextTurn("Done."));
  Chat(s->ID(), "create the tasks");

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto results = ToolResults(bodies[1]);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], "✅ Task created with ID: 1");
  // Dependencies are taken as given. Just tasks 1 and 2 exist, yet the dependency on 3 is accepted
  // and still there at the end of the test.
  EXPECT_EQ(results[2], "Updated task 1 -> active. Set dependencies: [2 3].");
  // Setting the status and setting the dependencies are tried separately, so an unknown task is
  // reported for both.
  EXPECT_EQ(results[3], "Failed to update plan status: task ID '9' not found (Failed to set deps: task ID '9' not found)");
  EXPECT_EQ(results[4], "✅ Note 'findings' saved to shared scratchpad.");
  EXPECT_EQ(results[5], "Failed to write to scratchpad: invalid note name \"../escape\"");
  // The start and the end are checked separately because the time of the last update stands
  // between them. Together they also show that the refused note is absent.
  EXPECT_TRUE(results[6].starts_with("=== SHARED SCRATCHPAD ===\n\n### findings.md\n<!-- Last Updated: ")) << results[6];
  EXPECT_TRUE(results[6].ends_with(" -->\nauth in src/auth\n")) << results[6];

  // The session's plan, twice in the next prompt; the notes after the role.
  std::string system = bodies[1]["messages"][0]["content"];
  // Priority 2 gives Login the [HIGH] tag, and its active status the arrow and the focus mark. Api
  // was created without a priority and has no tag. The block closes with a line of 40 equal signs.
  const std::string plan_block = "\n=== 🧭 MASTER PLAN (AUTONOMOUS MODE) ===\n[>] 1. Login (CURRENT FOCUS) [HIGH]\n[ ] 2. Api\n" +
                                 std::string(40, '=') + "\n";
  size_t first = system.find(plan_block);
  ASSERT_NE(first, std::string::npos) << system;
  // Starting one character after the first match finds a second copy of the block.
  EXPECT_NE(system.find(plan_block, first + 1), std::string::npos);
  EXPECT_NE(system.find("### 🎓 YOUR ROLE: Coordinator Agent\n"), std::string::npos);
  EXPECT_NE(system.find("- Synthesize worker outputs before reporting to the user.\n\n=== SHARED SCRATCHPAD ==="),
            std::string::npos);
  // The first prompt had no plan yet.
  std::string before = bodies[0]["messages"][0]["content"];
  EXPECT_EQ(before.find("MASTER PLAN"), std::string::npos);
  EXPECT_NE(before.find("- Synthesize worker outputs before reporting to the user.\n\n(No notes in scratchpad)\n"),
            std::string::npos);

  // An ordinary run makes its session the main one; the test did not set this itself.
  EXPECT_EQ(P().Plans().MainSessionID(), s->ID());
  auto tasks = (*P().Plans().ForSession(s->ID()))->GetTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].Dependencies, (std::vector<std::string>{"2", "3"}));
}

TEST_F(PlanningTest, TwoSessionsRunningAtOnceKeepTheirPlans) {
  // The model answers each run by its own prompt: three create_task turns, then text.
  server_.SetHandler([](const test::HttpRequest& r) {
    // A handler is used instead of queued replies because the two runs mix in an unknown order,
    // and a queue could not tell whose request comes next. It works from the request alone and
    // shares no state, so simultaneous requests cannot disturb each other.
    Json body = *base::json::Parse(r.body);
    std::string who, last_role;
    for (const auto& m : body["messages"]) {
      last_role = m.value("role", "");
      if (last_role == "user" && m["content"].is_string() && base::StartsWith(m["content"].get<std::string>(), "run "))
        who = m["content"].get<std::string>().substr(4);
    }
    int results = 0;
    // The number of tool results tells how far the run has got. With 0, 1 and 2 results run A is
    // told to create "A-0", "A-1" and "A-2", and with 3 it gets the closing text.
    for (const auto& m : body["messages"]) results += m.value("role", "") == "tool";
    if (results >= 3) return TextTurn("done " + who);
    return CallsTurn({{"create_task", {{"title", who + "-" + std::to_string(results)}}}});
  });
  auto a = ctl_->GetSessions().CreateSession();
  auto b = ctl_->GetSessions().CreateSession();
  std::thread ta([&] { Chat(a->ID(), "run A"); });
  std::thread tb([&] { Chat(b->ID(), "run B"); });
  // Both threads hold references to locals of this test, so they have to finish before the
  // sessions are checked or go out of scope.
  ta.join();
  tb.join();
  for (const auto& [s, who] : {std::pair{a, std::string("A")}, std::pair{b, std::string("B")}}) {
    auto tasks = (*P().Plans().ForSession(s->ID()))->GetTasks();
    ASSERT_EQ(tasks.size(), 3u) << who;
    for (size_t i = 0; i < 3; ++i) {
      // Ids count from 1 in each session. A counter or plan shared by both runs would show up as
      // gaps or as the other run's titles.
      EXPECT_EQ(tasks[i].ID, std::to_string(i + 1));
      EXPECT_EQ(tasks[i].Title, who + "-" + std::to_string(i));
    }
    auto file = platform::ReadFile(SessionsDir() / s->ID() / "plan.json");
    ASSERT_TRUE(file);
    // What was saved must match the tasks in memory, so neither run may have overwritten the
    // other's file.
    EXPECT_EQ(*plan::DecodePlanFile(*file), tasks);
  }
}

TEST_F(PlanningTest, RunsForOtherSessionsDoNotMoveTheMainPlan) {
  auto user = ctl_->GetSessions().CreateSession();
  auto worker = ctl_->GetSessions().CreateSession();
  // This run has no via, so it makes the user's session the main one, which the worker runs below
  // must not change.
  server_.Enqueue("/v1/chat/completions", TextTurn("hi"));
  Chat(user->ID(), "hello");
  for (const char* via : {"subtask", "batch_worker"}) {
    server_.Enqueue("/v1/chat/completions", CallsTurn({{"create_task", {{"title", std::string("by ") + via}}}}));
    server_.Enqueue("/v1/chat/completions", TextTurn("ok"));
    Chat(worker->ID(), "work", via);
    EXPECT_EQ(P().Plans().MainSessionID(), user->ID()) << via;
  }
  // The worker's tasks landed in its own session's plan, not in the user's.
  EXPECT_TRUE(P().Plans().Main()->GetTasks().empty());
  // Both worker runs used the same session and created one task each, so its plan holds two.
  EXPECT_EQ((*P().Plans().ForSession(worker->ID()))->GetTasks().size(), 2u);
  // A missing session binds nothing.
  auto st = ctl_->Chat(base::Context::Background(), {.SessionID = "s_missing", .Content = "x"}, {});
  EXPECT_FALSE(st);
  EXPECT_EQ(P().Plans().MainSessionID(), user->ID());
  // The failed run must not leave a folder behind for a session that does not exist.
  EXPECT_FALSE(fs::exists(SessionsDir() / "s_missing"));
}

}  // namespace
}  // namespace quorvane::agent
