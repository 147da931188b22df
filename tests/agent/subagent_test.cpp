// A sub-agent run over a scripted turn loop: how it ends (markers, audits, its bound,
// errors), what each request carries, what the parent run hears, and the child session
// it leaves behind.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/services.hpp"
#include "agent/sessions.hpp"
#include "agent/subagent.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent {
namespace {

// One scripted Chat call: the assistant replies it reports (the last complete one is the
// call's reply), and the error it returns.
struct Call {
  // Chat reports each entry twice: first its front half as a streaming message, then the full
  // text. With several entries, the last one stands as the reply of that call.
  std::vector<std::string> replies;
  // Set together with replies, the replies are still reported first and the error is returned
  // after them.
  std::optional<std::string> error;
  bool cancel = false;  // cancels the run's context before returning
};

// Plays back a script in place of the model, the auditor and the precondition runner, and records
// what the run asked of each. One instance serves one Fixture, so its queues and records carry
// over between runs started on the same fixture.
class FakeServices : public SubagentServices {
 public:
  // Taken from the front, one per Chat. Once the queue is empty each further call is silent: no
  // reply, no error. That is how the cases without a marker reach their turn bound.
  std::deque<Call> calls;
  std::deque<base::Result<audit::AuditResult>> verdicts;  // empty: approve
  std::vector<ChatRequestInput> requests;
  std::vector<std::string> audited;  // the summaries audited
  std::vector<std::string> preconditions;
  // Stays set once given, so it fails whichever command comes first, whatever that command is.
  std::optional<std::string> precondition_error;
  // A test that scripts a Call with cancel = true must set this first, because Chat calls it
  // without checking.
  base::CancelFunc cancel;
  // Extra values the sub-agent's run reports on every call, before its replies.
  std::vector<ChatValue> extra;

  base::Status Chat(const base::Context&, const ChatRequestInput& request, const ChatCallback& cb) override {
    // Recorded before the outcome is decided, so requests also counts calls that fail and
    // requests[i] belongs to call i + 1.
    requests.push_back(request);
    Call c;
    if (!calls.empty()) {
      c = calls.front();
      calls.pop_front();
    }
    for (const auto& v : extra) cb(v);
    for (const auto& r : c.replies) {
      // The half text cuts a marker apart: "TASK_COMPLETE: ok" has 17 characters, so 8 are
      // streamed, "TASK_COM". Only the complete message that follows holds the marker.
      session::ChatMessage streaming{.ID = "m", .Role = "assistant", .Content = r.substr(0, r.size() / 2), .IsStreaming = true};
      cb(ChatUpdate{.SessionID = request.SessionID, .RunID = "r", .Message = streaming});
      cb(ChatUpdate{.SessionID = request.SessionID, .RunID = "r", .Message = session::ChatMessage{.ID = "m", .Role = "assistant", .Content = r}});
    }
    // Cancelling before the return means that the run already finds its context ended when it
    // receives this call's error.
    if (c.cancel) cancel();
    if (c.error) return base::Fail(*c.error);
    return base::Ok();
  }

  base::Result<audit::AuditResult> AuditCompletion(const base::Context&, const std::string&,
                                                   const std::string& summary) override {
    audited.push_back(summary);
    if (verdicts.empty()) return audit::AuditResult{.Approved = true};
    // The verdict is copied out before pop_front destroys the queue's element. A verdict may
    // itself be an error, which stands for an audit that could not be made.
    auto v = verdicts.front();
    verdicts.pop_front();
    return v;
  }

  base::Status RunPrecondition(const base::Context&, const std::string&, const std::string& command) override {
    preconditions.push_back(command);
    if (precondition_error) return base::Fail(*precondition_error);
    return base::Ok();
  }
};

// Member order matters: sessions is built from dir.path(), so dir must come first, and it is also
// destroyed last, after the sessions that use the folder. Running twice on one fixture keeps the
// sessions, which the continuation test relies on.
struct Fixture {
  test::TempDir dir{"qv-subagent"};
  Sessions sessions{dir.path(), SessionFilesFactory()};
  FakeServices services;

  base::Result<std::string> Run(const base::Context& ctx, SubtaskSpec spec, SubtaskRunOptions o = {}) {
    return RunSubagent(ctx, sessions, services, spec, std::move(o));
  }
  base::Result<std::string> Run(SubtaskSpec spec, SubtaskRunOptions o = {}) {
    return Run(base::Context::Background(), std::move(spec), std::move(o));
  }
};

// Builds the verdict that sends a completion back. The feedback reappears in the next request, or
// as the audit warning in the result when the run ends on a second rejection.
audit::AuditResult Reject(std::string feedback) { return {.Approved = false, .Feedback = std::move(feedback)}; }

// The recovery hint for a run that used up its turns or was rejected twice. A run ended by its
// context gives a different hint.
constexpr const char* kBoundHint = "Use the partial worker activity or run a deep mission for a fuller report.";

TEST(Subagent, EndsByMarkerAuditBoundOrErrorWithTheResultItsCallerReads) {
  struct Case {
    const char* name;
    // Zero asks for the default bound, which the first case shows to be fifteen calls.
    int64_t max_turns;
    std::vector<Call> calls;
    // Used up in order, one per audited completion. Any completion beyond the list is approved.
    std::vector<base::Result<audit::AuditResult>> verdicts;
    size_t want_calls;
    std::string want;  // the result text, or "error: <message>"
  };
  // The result when the bound is reached and no call ever replied. With at least one reply, the
  // result carries that text as its summary and has no error key.
  const std::string bound_timeout =
      std::string(R"({"status":"timeout","error":"Subtask reached its bounded turn limit before reporting completion explicitly.","recovery_hint":")") +
      kBoundHint + "\"}";
  // Summaries of accepted completions are trimmed: "one TASK_COMPLETE: two" gives "one". After a
  // second rejection the text keeps its trailing space, so "second " is followed directly by the
  // blank line and the audit warning. In the case with bound 3, calls two and three are silent, so
  // "still working" from call one remains the summary.
  const std::vector<Case> cases = {
      {"no marker: fifteen calls by default", 0, {}, {}, 15, bound_timeout},
      {"no marker: the given bound", 8, {}, {}, 8, bound_timeout},
      {"completion with one word", 0, {{.replies = {"TASK_COMPLETE:done"}}}, {}, 1,
       R"({"status":"success","summary":"done"})"},
      {"both markers count as a completion", 0, {{.replies = {"TASK_FAILED: a\nTASK_COMPLETE: b"}}}, {}, 1,
       R"({"status":"success","summary":"b"})"},
      {"piece up to the second completion marker", 0, {{.replies = {"TASK_COMPLETE: one TASK_COMPLETE: two"}}}, {}, 1,
       R"({"status":"success","summary":"one"})"},
      {"nothing after the marker: no summary key", 0, {{.replies = {"All good. TASK_COMPLETE"}}}, {}, 1,
       R"({"status":"success"})"},
      {"the last complete reply of the call counts", 3, {{.replies = {"TASK_COMPLETE: early", "still working"}}}, {}, 3,
       std::string(R"({"status":"timeout","summary":"still working","recovery_hint":")") + kBoundHint + "\"}"},
      {"an audit that fails approves", 0, {{.replies = {"TASK_COMPLETE: x"}}}, {base::Fail("provider down")}, 1,
       R"({"status":"success","summary":"x"})"},
      {"rejected twice ends at once", 0,
       {{.replies = {"TASK_COMPLETE: first"}}, {.replies = {"TASK_COMPLETE: second "}}},
       {Reject("tests are missing"), Reject("still no tests")}, 2,
       std::string(R"({"status":"timeout","summary":"second \n\nAudit warning: still no tests","recovery_hint":")") +
           kBoundHint + "\"}"},
      {"rejected once, then accepted", 0,
       {{.replies = {"TASK_COMPLETE: first"}}, {.replies = {"TASK_COMPLETE: fixed"}}}, {Reject("tests are missing")}, 2,
       R"({"status":"success","summary":"fixed"})"},
      {"failure marker alone: no error key", 0, {{.replies = {"TASK_FAILED:"}}}, {}, 1,
       R"({"status":"failed","recovery_hint":"Check the error message and context. You may need to retry with different search terms or paths."})"},
      {"failure text is escaped for markup", 0, {{.replies = {"TASK_FAILED: no <main> & co"}}}, {}, 1,
       R"({"status":"failed","error":"no \u003cmain\u003e \u0026 co","recovery_hint":"Check the error message and context. You may need to retry with different search terms or paths."})"},
      {"a silent call keeps the earlier reply", 2, {{.replies = {"found the parser"}}, {}}, {}, 2,
       std::string(R"({"status":"timeout","summary":"found the parser","recovery_hint":")") + kBoundHint + "\"}"},
      {"an error before any reply", 0, {{.error = "boom"}}, {}, 1, "error: subtask error on turn 1: boom"},
      {"an error on the second call", 0, {{.replies = {"partial"}}, {.error = "boom"}}, {}, 2,
       "error: subtask error on turn 2: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps leftover script entries and recorded requests from
    // reaching the next one.
    Fixture f;
    f.services.calls.assign(c.calls.begin(), c.calls.end());
    f.services.verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    auto r = f.Run({.goal = "g", .role = "general"}, {.MaxTurns = c.max_turns});
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want);
    ASSERT_EQ(f.services.requests.size(), c.want_calls);
    // Requests carry the option as given, so a run using the default sends 0, not 15.
    for (const auto& req : f.services.requests) EXPECT_EQ(req.MaxTurns, c.max_turns);
  }
}

// The same kind of error would normally fail the run with "subtask error on turn 2". Because the
// context has ended, the run instead succeeds with the reply kept from call one and reports a
// timeout.
TEST(Subagent, ARunWhoseContextEndedReturnsItsBestPartialReply) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  f.services.cancel = cancel;
  // The second call has no reply of its own, so the summary can come only from the first.
  f.services.calls = {{.replies = {"read a.cpp and b.cpp"}}, {.replies = {}, .error = "context canceled", .cancel = true}};
  auto r = f.Run(ctx, {.goal = "g"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            R"({"status":"timeout","summary":"read a.cpp and b.cpp","recovery_hint":"Worker reached its bounded runtime and returned the best partial summary available."})");
}

TEST(Subagent, EachRequestCarriesTheStartFeedbackOrContinueTextAndTheOptions) {
  Fixture f;
  f.services.calls = {{.replies = {"TASK_COMPLETE: a"}}, {.replies = {"thinking"}}, {.replies = {"TASK_COMPLETE: b"}}};
  // One rejection for two completions: call one is rejected, so request two carries the feedback.
  // Call two has no marker, so request three carries the continue text. Call three completes and
  // is approved because the queue is empty.
  f.services.verdicts = {Reject("add tests")};
  SubtaskRunOptions o{.MaxTurns = 5,
                      .Sandbox = {.BatchWorkerID = "w1",
                                  .AllowedRoot = "/tmp/wt",
                                  .ScopePaths = {"src"},
                                  .IsolatedAutoApprove = true},
                      .VerificationCommands = {"make test"}};
  auto r = f.Run({.goal = "fix it", .context_text = "in src/", .role = "batch-worker", .expected_outcome = "tests pass"}, o);
  ASSERT_TRUE(r);
  const auto& reqs = f.services.requests;
  // An assertion rather than an expectation, since the checks below index all three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Content, "STARTING SUBTASK: fix it\nContext: in src/\nEXPECTED OUTCOME: tests pass\nPlease proceed.");
  EXPECT_EQ(reqs[1].Content,
            "🕵️ **Verification Failed**: Your task was marked as incomplete by the Auditor.\n\nFeedback: add tests\n\n"
            "Please address these issues and only report TASK_COMPLETE when finished.");
  EXPECT_EQ(reqs[2].Content, std::string(kContinuePrompt));
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Via, "batch_worker");
    EXPECT_FALSE(req.PlanMode);
    EXPECT_EQ(req.Sandbox, o.Sandbox);
    EXPECT_EQ(req.VerificationCommands, std::vector<std::string>{"make test"});
    EXPECT_TRUE(req.RunID.empty());
    EXPECT_EQ(req.SessionID, reqs[0].SessionID);
  }
  // The auditor gets the text after the marker untrimmed, with its leading space. "thinking" is
  // absent because a reply without a marker is not audited.
  EXPECT_EQ(f.services.audited, (std::vector<std::string>{" a", " b"}));
  // The child session is marked as the worker's.
  auto child = f.sessions.GetSession(reqs[0].SessionID);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Fields().Sandbox, o.Sandbox);

  // Without an expected outcome there is no such line; a sub-agent is no batch worker.
  Fixture g;
  g.services.calls = {{.replies = {"TASK_COMPLETE: ok"}}};
  ASSERT_TRUE(g.Run({.goal = "look", .context_text = ""}));
  // An empty context still leaves its "Context: " label in place, unlike the expected outcome,
  // whose whole line is dropped.
  EXPECT_EQ(g.services.requests[0].Content, "STARTING SUBTASK: look\nContext: \nPlease proceed.");
  EXPECT_EQ(g.services.requests[0].Via, "subtask");
  EXPECT_TRUE(g.sessions.GetSession(g.services.requests[0].SessionID)->Fields().Sandbox.BatchWorkerID.empty());
}

TEST(Subagent, RolesChooseThePromptReadOnlyAndTheProgressColour) {
  struct Case {
    std::string role;
    std::string prompt_start;
    bool read_only;
    std::string color;
  };
  // Prompt and colour are chosen separately: "swarm-worker" shares the general prompt but has its
  // own colour. Of these roles only "researcher" makes the request a plan-mode one.
  const std::vector<Case> cases = {
      {"qa", "You are a specialized QA/Security Agent.\nGOAL: g\nCONTEXT: c\n\nROLE: Critically", false, "#FF9D00"},
      {"architect", "You are a specialized System Architect Agent.\nGOAL: g\nCONTEXT: c\n\nROLE: Focus", false, "#9D65FF"},
      {"researcher", "You are a specialized Research Agent.\nGOAL: g\nCONTEXT: c\n\nROLE: Gather", true, "#00AFFF"},
      {"batch-worker", "You are a Quorvane batch model-worker.\nGOAL: g\nCONTEXT: c\n\nROLE: Work only", false, "#767676"},
      {"swarm-worker", "You are a Sub-Agent focused on a specific task.\nGOAL: g\nCONTEXT: c\n\nPerform", false, "#00FF99"},
      {"general", "You are a Sub-Agent focused on a specific task.\nGOAL: g\nCONTEXT: c\n\nPerform", false, "#767676"},
      {"", "You are a Sub-Agent focused on a specific task.\nGOAL: g\nCONTEXT: c\n\nPerform", false, "#767676"},
      // A role that differs only in case is another role.
      {"Researcher", "You are a Sub-Agent focused on a specific task.\nGOAL: g\nCONTEXT: c\n\nPerform", false, "#767676"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("role '" + c.role + "'");
    Fixture f;
    f.services.calls = {{.replies = {"TASK_COMPLETE: ok"}}};
    // Sent without colour or identifier, so the values checked below must have been filled in on
    // the way to the parent.
    f.services.extra = {protocol::TaskProgress{.TaskName = "t", .Status = "working"}};
    std::vector<ChatValue> heard;
    auto sink = std::make_shared<ChatSink>([&](const ChatValue& v) { heard.push_back(v); });
    auto r = f.Run(WithChatSink(base::Context::Background(), sink), {.goal = "g", .context_text = "c", .role = c.role});
    ASSERT_TRUE(r);
    const auto& req = f.services.requests.at(0);
    EXPECT_EQ(req.PlanMode, c.read_only);
    auto history = f.sessions.GetSession(req.SessionID)->StateHandler().GetMessages();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].Role, "system");
    EXPECT_TRUE(history[0].Content.starts_with(c.prompt_start)) << history[0].Content;
    ASSERT_FALSE(heard.empty());
    // The progress value is first because the fake reports its extra values before any reply.
    const auto* p = std::get_if<protocol::TaskProgress>(&heard[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->AgentColor, c.color);
    std::string upper = c.role;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The hyphen passes unchanged: "batch-worker" becomes "BATCH-WORKER", and an empty role gives
    // an empty identifier.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(p->AgentIdentifier, upper);
  }
}

TEST(Subagent, TheParentHearsAssistantMessagesUnderItsSessionAndProgressOnly) {
  for (bool suppress : {false, true}) {
    SCOPED_TRACE(suppress ? "suppressed" : "forwarded");
    Fixture f;
    f.services.calls = {{.replies = {"TASK_COMPLETE: ok"}}};
    // None of these may reach the parent: a user message, an update with usage but no message, a
    // tool event and a compaction event. Each would fail a check in the loop below or add an entry
    // to seen.
    f.services.extra = {
        ChatUpdate{.SessionID = "child", .Message = session::ChatMessage{.ID = "u", .Role = "user", .Content = "hi"}},
        ChatUpdate{.SessionID = "child", .Usage = provider::UsageSnapshot{}},
        protocol::ToolLifecycleEvent{},
        protocol::ContextCompactionEvent{},
    };
    std::vector<ChatValue> heard;
    auto sink = std::make_shared<ChatSink>([&](const ChatValue& v) { heard.push_back(v); });
    auto r = f.Run(WithChatSink(base::Context::Background(), sink), {.parent_session_id = "parent", .goal = "g"},
                   {.SuppressParentChatUpdates = suppress});
    ASSERT_TRUE(r);
    // The result is the same in both passes, so suppressing the parent's updates does not stop the
    // run from reading the reply.
    EXPECT_EQ(*r, R"({"status":"success","summary":"ok"})");
    std::vector<std::string> seen;
    for (const auto& v : heard) {
      const auto* u = std::get_if<ChatUpdate>(&v);
      ASSERT_TRUE(u) << "only chat updates were forwarded here";
      EXPECT_EQ(u->SessionID, "parent");
      EXPECT_EQ(u->RunID, "r");
      seen.push_back(u->Message->Content + (u->Message->IsStreaming ? " (streaming)" : ""));
    }
    if (suppress) {
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"TASK_COM (streaming)", "TASK_COMPLETE: ok"}));
    }
  }
  // A closed sink (its run ended) hears nothing; the run still reads its markers.
  Fixture f;
  f.services.calls = {{.replies = {"TASK_COMPLETE: ok"}}};
  int heard = 0;
  auto sink = std::make_shared<ChatSink>([&](const ChatValue&) { ++heard; });
  // Closed before the run starts, so even the first update finds it closed.
  sink->Close();
  EXPECT_EQ(*f.Run(WithChatSink(base::Context::Background(), sink), {.goal = "g"}),
            R"({"status":"success","summary":"ok"})");
  EXPECT_EQ(heard, 0);
}

TEST(Subagent, TheChildSessionStartsWithTheParentsFilesAndCanBeContinued) {
  Fixture f;
  auto parent = f.sessions.CreateSession();
  SessionFilesOf(parent)->Files().AddFile("src/a.cpp");
  SessionFilesOf(parent)->Files().AddFile("src/b.cpp");
  f.services.calls = {{.replies = {"TASK_COMPLETE: ok"}}, {.replies = {"TASK_COMPLETE: again"}}};
  // The padded id and the plain one in the next run must name the same session, so surrounding
  // spaces are trimmed.
  ASSERT_TRUE(f.Run({.parent_session_id = parent->ID(), .goal = "g"}, {.AgentSessionID = "  agent-1 "}));
  ASSERT_TRUE(f.Run({.parent_session_id = parent->ID(), .goal = "g2"}, {.AgentSessionID = "agent-1"}));
  EXPECT_EQ(f.services.requests[0].SessionID, "agent-1");
  EXPECT_EQ(f.services.requests[1].SessionID, "agent-1");
  auto child = f.sessions.GetSession("agent-1");
  auto files = SessionFilesOf(child)->Files().GetFiles();
  // Sorted so that the comparison does not depend on the order in which GetFiles lists them.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"src/a.cpp", "src/b.cpp"}));
  // Both role prompts are in the one session; the parent's history is untouched.
  size_t prompts = 0;
  for (const auto& m : child->StateHandler().GetMessages()) prompts += m.Role == "system";
  EXPECT_EQ(prompts, 2u);
  EXPECT_TRUE(parent->StateHandler().GetMessages().empty());
}

TEST(Subagent, AFailedPreconditionEndsTheRunBeforeAnyCall) {
  Fixture f;
  f.services.precondition_error = "exit status 1";
  // The fake runs no shell: "true" fails only because precondition_error is set. "false" is never
  // reached, since the first failure ends the run.
  auto r = f.Run({.goal = "g", .preconditions = {"true", "false"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "precondition failed: 'true' error: exit status 1");
  EXPECT_TRUE(f.services.requests.empty());
  EXPECT_EQ(f.services.preconditions, std::vector<std::string>{"true"});
  // The child session keeps its role prompt.
  size_t with_prompt = 0;
  // Counts sessions holding exactly one message. A start message added to the history before the
  // preconditions ran would make it two and the count zero.
  for (const auto& s : f.sessions.ListSessions()) with_prompt += s->StateHandler().Count() == 1;
  EXPECT_EQ(with_prompt, 1u);
}

}  // namespace
}  // namespace quorvane::agent
