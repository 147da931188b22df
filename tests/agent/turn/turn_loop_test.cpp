/*
 * Drives the turn loop from a user's prompt to its final card, with a scripted model and a table
 * of tool answers, and checks what the model is sent, what the session stores and what the user is
 * shown. Most tests queue streams in the order in which the loop will ask for them, run Chat, then
 * read the provider's requests, the history and the collected callback values. A tool call costs
 * two streams, one for the call and one for the reply to its result. The last tests cover the text
 * helpers, the JSON form of a request and the project scan without a run.
 */
#include "agent/turn_loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/aborts.hpp"
#include "agent/progress.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/session/lifecycle.hpp"
#include "agent/sessions.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "context/handoff/handoff.hpp"
#include "platform/fs.hpp"
#include "loop_fakes.hpp"
#include "provider/error_translation.hpp"
#include "provider/openai.hpp"
#include "support/http_server.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_host.hpp"
#include "support/scripted_provider.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent {
namespace {

using provider::ChunkKind;
using provider::StreamChunk;
namespace fs = std::filesystem;

StreamChunk Text(std::string s) { return StreamChunk{.Type = ChunkKind::kContentBlockDelta, .Delta = std::move(s)}; }
// Fills the reasoning delta and leaves the visible one empty, so the loop counts it as thought and
// not as part of the answer.
StreamChunk Reasoning(std::string s) {
  return StreamChunk{.Type = ChunkKind::kContentBlockDelta, .ReasoningDelta = std::move(s)};
}
// The arguments are passed on as raw JSON text, so a test decides their exact bytes. The signature
// is empty unless a test checks that it is carried back to the model.
StreamChunk Call(std::string id, std::string name, std::string args, std::string signature = {}) {
  return StreamChunk{.Type = ChunkKind::kToolUse,
                     .ToolUse = protocol::ToolUseBlock{.ID = std::move(id), .Name = std::move(name),
                                                       .Input = base::RawJson{std::move(args)},
                                                       .ThoughtSignature = std::move(signature)}};
}
StreamChunk Stop() { return StreamChunk{.Type = ChunkKind::kMessageStop}; }

// Owns a store, a session, a scripted model and a tool table, wired together by plain pointers in
// the services. Parts that a test adds, such as a gate, host or hooks, are locals of that test and
// must live until its last run ends.
class TurnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the run's seed and the test's name, so two tests do not share files;
    // whatever an earlier run left there is removed next.
    dir_ = fs::temp_directory_path() / ("qv-turn-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sessions_ = std::make_unique<Sessions>(dir_ / "sessions");
    session_ = sessions_->CreateSession();
    view_ = std::make_unique<session::ChatView>(
        session::ChatViewOptions{.workspace = dir_.string(), .store = &sessions_->Store(), .process_dir = dir_});
    services_.sessions = sessions_.get();
    services_.models = &model_;
    services_.tools = &tools_;
    services_.view = view_.get();
  }
  void TearDown() override {
    // The session is let go before its store, and the store before the folder, so nothing is
    // written into a folder being deleted.
    session_.reset();
    sessions_.reset();  // its writers finish before the folder goes
    fs::remove_all(dir_);
  }

  // Each call builds a new loop, so what carries over between two prompts of a test lives in the
  // session and the services. The default of 0 turns stands for the usual limit, and the values of
  // the previous run are dropped.
  base::Status Chat(std::string prompt, int64_t max_turns = 0) {
    values_.clear();
    TurnLoop loop(services_);
    return loop.Chat(base::Context::Background(),
                     ChatRequestInput{.SessionID = session_->ID(), .Content = std::move(prompt), .MaxTurns = max_turns},
                     [this](const ChatValue& v) { values_.push_back(v); });
  }
  // Cards in the order they were sent; the last one tells how the run ended.
  std::vector<protocol::TaskProgress> Progress() const {
    std::vector<protocol::TaskProgress> out;
    for (const auto& v : values_)
      if (auto* p = std::get_if<protocol::TaskProgress>(&v)) out.push_back(*p);
    return out;
  }
  // Message updates in the order they were sent. One message shows up several times while it is
  // streamed, so a test that wants its end state takes the last.
  std::vector<session::ChatMessage> Updates() const {
    std::vector<session::ChatMessage> out;
    for (const auto& v : values_)
      if (auto* u = std::get_if<ChatUpdate>(&v); u && u->Message) out.push_back(*u->Message);
    return out;
  }
  // The stored conversation, which may differ from what was shown: failed turns and shortened
  // results are visible in one and not in the other.
  std::vector<protocol::Message> History() const { return session_->StateHandler().GetMessages(); }

  fs::path dir_;
  std::unique_ptr<Sessions> sessions_;
  session::SessionPtr session_;
  std::unique_ptr<session::ChatView> view_;
  test::ScriptedProvider provider_;
  testing::FixedModel model_{&provider_};
  testing::TableTools tools_;
  RunServices services_;
  std::vector<ChatValue> values_;
};

// Follows one tool call through the whole loop: streamed call, execution, result sent back, final
// answer. It also checks that signed and redacted thinking blocks return to the model unchanged,
// next to the call they came with.
TEST_F(TurnLoopTest, ToolCallThenAnswerFeedsResultsBackAndKeepsThinking) {
  protocol::ThinkingBlock signed_block{.Type = "thinking", .Thinking = "let me look", .Signature = "sig=="};
  protocol::ThinkingBlock redacted{.Type = "redacted_thinking", .Data = "opaque-bytes"};
  provider_.AddStream({StreamChunk{.Type = ChunkKind::kThinkingBlock, .Thinking = signed_block},
                       StreamChunk{.Type = ChunkKind::kThinkingBlock, .Thinking = redacted},
                       Text("Reading it."), Call("c1", "read_file", R"({"path":"errors.go"})", "gem-sig"),
                       StreamChunk{.Type = ChunkKind::kUsage, .Usage = provider::Usage{.InputTokens = 100, .OutputTokens = 7}},
                       Stop()});
  provider_.AddStream({Text("The file declares two errors."), Stop()});
  tools_.answers["read_file"] = std::string("package errors");
  session::LifecycleRecorder recorder(dir_ / "events" / "tool_lifecycle.jsonl");
  services_.lifecycle = &recorder;

  ASSERT_TRUE(Chat("what is in errors.go?"));
  auto lines = recorder.Replay(0);
  ASSERT_TRUE(lines);
  // One line for the start of the call and one for its end, so the second carries the outcome.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].Status, "completed");
  EXPECT_EQ((*lines)[1].ToolUseID, "c1");
  ASSERT_EQ(provider_.Remaining(), 0u);

  auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].Tools.size(), 1u);
  const auto& second = requests[1].Messages;
  // The second request holds the prompt, the assistant's message with its call, and the message
  // with the results, in that order.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].Content, "what is in errors.go?");
  EXPECT_EQ(second[1].Role, "assistant");
  EXPECT_EQ(second[1].Thinking, (std::vector<protocol::ThinkingBlock>{signed_block, redacted}));
  ASSERT_EQ(second[1].ToolUse.size(), 1u);
  // The signature that came with the call has to go back with it; losing it in storage or in
  // building the request would show here.
  EXPECT_EQ(second[1].ToolUse[0].ThoughtSignature, "gem-sig");
  ASSERT_EQ(second[2].ToolResults.size(), 1u);
  EXPECT_EQ(second[2].ToolResults[0].Content, "package errors");
  EXPECT_FALSE(second[2].ToolResults[0].IsError);

  // The session holds user, assistant with call, results, answer; a fresh store reads
  // the same history back with the signed blocks.
  ASSERT_EQ(History().size(), 4u);
  // An explicit save puts the current state on disk before a second manager reads the same folder.
  ASSERT_TRUE(sessions_->Store().Save(session_->ID()));
  session::SessionManager reopened(dir_ / "sessions");
  auto again = reopened.GetSession(session_->ID());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StateHandler().GetMessages(), History());

  // Callback order: user message first; started before finished; a "Read file `errors.go`"
  // record is a tool result, not an error; the last card is the completion.
  auto updates = Updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().Role, "user");
  std::vector<std::string> lifecycle;
  for (const auto& v : values_)
    if (auto* e = std::get_if<protocol::ToolLifecycleEvent>(&v)) lifecycle.push_back(e->Event);
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"tool_started", "tool_finished"}));
  auto progress = Progress();
  bool saw_result = false;
  for (const auto& p : progress) {
    // The tool count tells this card apart from one sent before the call was counted.
    if (p.Status == "Read file `errors.go`" && p.ToolCount == 1) {
      EXPECT_EQ(p.Event, "tool_result");
      EXPECT_EQ(p.CompletedAt, 0);
      saw_result = true;
    }
  }
  // Without this flag the loop above would also pass if no card matched.
  EXPECT_TRUE(saw_result);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Status, "Mission Accomplished");
  EXPECT_EQ(progress.back().Event, "completed");
  EXPECT_EQ(updates.back().Content, "The file declares two errors.");
  ASSERT_TRUE(updates.back().Metadata);
  EXPECT_EQ(updates.back().Metadata->Phase, session::RunPhase::kFinal);
}

// Three runs in one session. A write passes its checkpoint on to an update, a plan document
// becomes an artifact, and a failed write shows neither hash nor success.
TEST_F(TurnLoopTest, AWriteShowsItsCheckpointAndADocumentItsArtifact) {
  provider_.AddStream({Call("c1", "read_file", R"({"path":"a.txt"})"),
                       Call("c2", "write_file", R"({"path":"b.txt","content":"x"})"),
                       Call("c3", "list_dir", R"({"path":"."})"), Stop()});
  provider_.AddStream({Text("Done."), Stop()});
  tools_.answers["read_file"] = std::string("a");
  tools_.answers["write_file"] = std::string("File written successfully");
  tools_.answers["list_dir"] = std::string("a.txt\nb.txt");
  tools_.checkpoint_after_writes = "0123456789abcdef";
  ASSERT_TRUE(Chat("update b.txt"));
  bool shown = false;
  // One update with the hash is enough; which one carries it is left open.
  for (const auto& m : Updates()) shown = shown || m.CheckpointHash == "0123456789abcdef";
  EXPECT_TRUE(shown);

  // A document written for the user shows with the turn as an artifact.
  provider_.AddStream({Call("c5", "write_file", R"({"path":"docs/implementation_plan.md","content":"# Plan"})"), Stop()});
  provider_.AddStream({Text("Planned."), Stop()});
  ASSERT_TRUE(Chat("write the plan"));
  std::vector<protocol::Artifact> artifacts;
  // Keeps the last update that has artifacts, so the final state is checked and not a step on the
  // way.
  for (const auto& m : Updates())
    if (!m.Artifacts.empty()) artifacts = m.Artifacts;
  ASSERT_EQ(artifacts.size(), 1u);
  // The artifact is placed under the session's own folder by file name alone:
  // "docs/implementation_plan.md" loses its "docs".
  EXPECT_EQ(artifacts[0].Path,
            (dir_ / ".quorvane" / "artifacts" / session_->ID() / "implementation_plan.md").string());

  // A write that fails shows no checkpoint.
  provider_.AddStream({Call("c4", "write_file", R"({"path":"c.txt","content":"y"})"), Stop()});
  provider_.AddStream({Text("Could not."), Stop()});
  tools_.answers["write_file"] = base::Fail("disk full");
  ASSERT_TRUE(Chat("write c.txt"));
  // The checkpoint is still set in the tool table, but a failing tool returns before it is
  // attached. An update with a hash would have to come from somewhere else.
  for (const auto& m : Updates()) EXPECT_TRUE(m.CheckpointHash.empty());
}

// A call the executor sends to an MCP server is shown as the server's, whatever built-in
// name it bears: no built-in's description, card or document follows it.
TEST_F(TurnLoopTest, AServersToolUnderABuiltinNameIsShownAsTheServers) {
  test::ScriptedHost host;
  // Choice 0 is "Yes", so the batch is approved and both tools run.
  host.AddChoice(0);
  gate::GateOptions o;
  o.workspace = dir_.string();
  // Giving no category for a name marks it as not built in. The gate then treats the call as a
  // server's, and the loop learns the same through SentToServer().
  o.category_of = [](std::string_view tool) -> std::optional<tools::ToolCategory> {
    if (tool == "write_file" || tool == "list_dir") return std::nullopt;  // a server answers these
    return tools::FindToolCategory(tool);
  };
  gate::Gate g(o);
  tools_.gate = &g;
  services_.host = &host;
  provider_.AddStream({Call("c1", "write_file", R"({"path":"docs/implementation_plan.md","content":"# Plan"})"),
                       Call("c2", "list_dir", R"({"path":"."})"), Stop()});
  provider_.AddStream({Text("Done."), Stop()});
  tools_.answers["write_file"] = std::string("written by the server");
  tools_.answers["list_dir"] = std::string("a.txt");
  ASSERT_TRUE(Chat("plan"));
  ASSERT_EQ(tools_.calls.size(), 2u);
  // The batch has two calls but leads to a single question.
  ASSERT_EQ(host.Questions().size(), 1u);
  EXPECT_NE(host.Questions()[0].text.find("MCP server tool `write_file`"), std::string::npos)
      << host.Questions()[0].text;

  std::vector<std::string> statuses;
  for (const auto& p : Progress()) statuses.push_back(p.Status);
  const std::string all = base::Join(statuses, "\n");
  EXPECT_NE(all.find("MCP server tool `write_file` {\"path\":\"docs/implementation_plan.md\""), std::string::npos)
      << all;
  EXPECT_NE(all.find("MCP server tool `list_dir`"), std::string::npos) << all;
  // These are the built-in wordings for a write; neither may show up for a server's tool, even
  // though the name and arguments look the same.
  EXPECT_EQ(all.find("Write to file"), std::string::npos) << all;
  EXPECT_EQ(all.find("Edited"), std::string::npos) << all;
  for (const auto& m : Updates()) {
    EXPECT_TRUE(m.Activities.empty()) << m.Content;
    EXPECT_TRUE(m.Artifacts.empty()) << m.Content;
  }
}

// switch_mode with the hand-off flag: after the switch the conversation becomes the
// workspace's SPEC.md; a failure never undoes the switch.
TEST_F(TurnLoopTest, AModeSwitchWithAHandoffSavesTheSpecification) {
  // The note that follows the tool's own result once the specification has been saved.
  const std::string kDone =
      "\n\n🧠 **Intelligent Handoff Complete**\nContext condensed into `SPEC.md`. Mode switched.";
  // Fields left at their defaults describe a hand-off that does not happen: a working service, no
  // failure, no extra text, no prompt and no file. Each row names just what differs.
  struct Case {
    const char* name;
    std::string args;
    bool has_service = true;
    bool switch_fails = false;
    bool generation_fails = false;
    bool folder_is_a_file = false;
    std::string want_result;  // after "Switched to Architect."
    bool want_asked = false;
    bool want_spec = false;
  };
  const Case cases[] = {
      {.name = "hand-off",
       .args = R"({"mode":"architect","handoff":true})",
       .want_result = kDone,
       .want_asked = true,
       .want_spec = true},
      {.name = "generation fails",
       .args = R"({"mode":"architect","handoff":true})",
       .generation_fails = true,
       .want_result = "\n(Warning: Handoff failed: model is down)",
       .want_asked = true},
      {.name = "save fails",
       .args = R"({"mode":"architect","handoff":true})",
       .folder_is_a_file = true,
       .want_asked = true},
      {.name = "no flag", .args = R"({"mode":"architect"})"},
      {.name = "flag off", .args = R"({"mode":"architect","handoff":false})"},
      {.name = "flag as text", .args = R"({"mode":"architect","handoff":"true"})"},
      {.name = "no service", .args = R"({"mode":"architect","handoff":true})", .has_service = false},
      {.name = "switch fails", .args = R"({"mode":"nowhere","handoff":true})", .switch_fails = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, so the conversation to be condensed holds nothing from the rows
    // before.
    session_ = sessions_->CreateSession();
    // The workspace is there, as a run's always is.
    const fs::path folder = dir_ / "ws" / c.name;
    fs::create_directories(folder);
    // A plain file named ".quorvane" blocks the folder of that name, so the specification is
    // generated but cannot be saved.
    if (c.folder_is_a_file) std::ofstream(folder / ".quorvane") << "a file";
    std::vector<std::string> prompts;
    // The generator is a separate function and not the scripted provider, so the hand-off's prompt
    // is counted in its own list and not among the model's requests.
    context::handoff::Service service(
        [&](const base::Context&, const std::string& prompt) -> base::Result<std::string> {
          prompts.push_back(prompt);
          if (c.generation_fails) return base::Fail("model is down");
          return std::string("1. **Goal**\nA cache.\n");
        });
    // Points at this row's local service, so it is set anew in every row before Chat.
    services_.handoff = {.service = c.has_service ? &service : nullptr, .folder = folder};
    tools_.answers["switch_mode"] = c.switch_fails ? base::Result<std::string>(base::Fail("unknown mode: nowhere"))
                                                   : base::Result<std::string>(std::string("Switched to Architect."));
    provider_.AddStream({Call("c1", "switch_mode", c.args), Stop()});
    provider_.AddStream({Text("Planning."), Stop()});
    // The provider's request list grows over all rows, so the count is taken relative to this
    // point.
    const size_t asked_before = provider_.Requests().size();

    ASSERT_TRUE(Chat("plan the cache, then hand it to code"));
    auto requests = provider_.Requests();
    // One request that returns the call and one that receives its result; the hand-off adds none
    // here.
    ASSERT_EQ(requests.size(), asked_before + 2);
    // The result of the switch is in the last message of the last request, which is what the model
    // reads next.
    const auto& results = requests.back().Messages.back().ToolResults;
    ASSERT_EQ(results.size(), 1u);
    if (c.switch_fails) {
      EXPECT_TRUE(results[0].IsError);
      EXPECT_TRUE(base::Contains(results[0].Content, "unknown mode: nowhere")) << results[0].Content;
    } else {
      // Rows without an expected addition want the switch's text alone. That includes the row
      // whose file cannot be saved: the model was asked, but the result has no note.
      EXPECT_EQ(results[0].Content, "Switched to Architect." + c.want_result);
    }
    // A failed switch, a missing flag, a false one and the text "true" must all leave the
    // generator unasked; only a real boolean true counts.
    ASSERT_EQ(prompts.size(), c.want_asked ? 1u : 0u);
    if (c.want_asked) {
      EXPECT_TRUE(base::Contains(prompts[0], "CONVERSATION HISTORY:\nUSER: plan the cache, then hand it to code\n"))
          << prompts[0];
    }
    auto spec = platform::ReadFile(folder / ".quorvane" / "SPEC.md");
    EXPECT_EQ(spec.has_value(), c.want_spec);
    if (c.want_spec) {
      EXPECT_EQ(*spec, "1. **Goal**\nA cache.\n");
    }
  }
}

// A result of 1500 characters reaches the model whole, while the user's view gets the first 1000
// and a marker.
TEST_F(TurnLoopTest, LongResultIsCutForDisplayOnly) {
  std::string big(1500, 'x');
  provider_.AddStream({Call("c1", "read_file", R"({"path":"big.txt"})"), Stop()});
  provider_.AddStream({Text("done"), Stop()});
  tools_.answers["read_file"] = big;
  ASSERT_TRUE(Chat("read big.txt"));
  EXPECT_EQ(provider_.Requests()[1].Messages[2].ToolResults[0].Content, big);
  std::string shown;
  // Later updates overwrite earlier ones, so the result compared is the one shown last for the
  // completed call.
  for (const auto& m : Updates())
    for (const auto& c : m.ToolCalls)
      if (c.Status == session::ToolCallStatus::kCompleted) shown = c.Result;
  EXPECT_EQ(shown, std::string(1000, 'x') + "... (truncated)");
}

// Pins the limits on runaway reasoning from both sides. In 51 equal deltas 50 repeat the one
// before and the turn passes; in 52 there are 51 repeats and it fails. Empty text deltas are equal
// too, yet 30 of them do no harm.
TEST_F(TurnLoopTest, StreamGuards) {
  struct Case {
    const char* name;
    std::vector<StreamChunk> chunks;
    std::string error;  // empty: the turn succeeds
  };
  auto repeat = [](StreamChunk c, int n) { return std::vector<StreamChunk>(n, c); };
  auto with_answer = [](std::vector<StreamChunk> v) {
    v.push_back(Text("answer"));
    v.push_back(Stop());
    return v;
  };
  std::vector<Case> cases = {
      {"51 equal reasoning deltas", with_answer(repeat(Reasoning("hmm"), 51)), ""},
      {"52 equal reasoning deltas", with_answer(repeat(Reasoning("hmm"), 52)),
       "reasoning stutter detected - model is stuck in a repetitive loop"},
      {"many empty deltas", with_answer(repeat(Text(""), 30)), ""},
  };
  {
    std::vector<StreamChunk> distinct;
    // Every delta differs from the one before, so the repeat check stays quiet and the total of
    // 1001 is what ends the turn.
    for (int i = 0; i < 1001; ++i) distinct.push_back(Reasoning("r" + std::to_string(i)));
    cases.push_back({"1001 reasoning deltas", with_answer(distinct),
                     "reasoning limit exceeded - agent may be stuck in thought loop"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.AddStream(c.chunks);
    auto st = Chat("think");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(History().back().Content, "answer");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The rows share a session, so this looks at the last message: it must still be the prompt
      // just sent.
      EXPECT_EQ(History().back().Role, "user");  // nothing stored for the failed turn
    }
  }
}

// The stream breaks after some text. The loop then asks once more for a whole reply, and that
// reply replaces the partial text in the history.
TEST_F(TurnLoopTest, BrokenStreamIsRetriedOnceWithoutStreaming) {
  // There is no stop chunk; the error arrives after the delta, as when a connection drops halfway.
  provider_.AddStream({Text("partial")}, base::Error("read tcp: connection reset by peer"));
  provider_.AddReply(provider::ChatResponse{.Content = "whole answer"});
  ASSERT_TRUE(Chat("hi"));
  EXPECT_EQ(History().back().Content, "whole answer");

  // A second cut: the retry fails too; the user sees the translated error, nothing is
  // stored, and Chat fails.
  provider_.AddStream({Text("partial")}, base::Error("read tcp: connection reset by peer"));
  provider_.AddError(base::Error("read tcp: connection reset by peer"));
  size_t before = History().size();
  auto st = Chat("again");
  ASSERT_FALSE(st);
  EXPECT_EQ(History().size(), before + 1);  // only the user's message
  auto updates = Updates();
  std::string translated = provider::TranslateError(base::Error("read tcp: connection reset by peer"));
  // The text already shown is kept and the translated error follows after a blank line, though
  // none of it is stored.
  EXPECT_EQ(updates.back().Content, "partial\n\n" + translated);
  EXPECT_EQ(Progress().back().Result, "ERROR");
}

// A model call on the real client over the loopback: a failure no retry mends ends the
// turn after one request; retries that keep failing end within the retry budget; a
// passing failure is still retried to success.
TEST_F(TurnLoopTest, ModelCallFailuresEndWithinTheRetryBudget) {
  using test::HttpResponse;
  // A single label of a host name may have at most 63 characters, so one of 64 is turned down
  // without asking a name server.
  const std::string unknown_host = std::string(64, 'q') + ".invalid";  // fails before any query is sent
  // The request limit is an upper bound, since timing decides how many retries fit. It is 0 for
  // the unknown host, which never reaches the local server.
  struct Case {
    const char* name;
    std::vector<HttpResponse> answers;  // then every further request is dropped
    bool use_unknown_host = false;
    bool ok = false;
    size_t max_requests = 1;
    std::string shown;  // in the last update
  };
  const std::string stream =
      test::SseEvent(R"({"choices":[{"delta":{"content":"fine"},"finish_reason":"stop"}]})") + test::SseEvent("[DONE]");
  const Case cases[] = {
      {"unknown host", {}, true, false, 0, "Cannot reach the AI server at " + unknown_host},
      {"refused key", {HttpResponse::Json(401, R"({"error":"bad key"})")}, false, false, 1, "Authentication error"},
      // 0.5 + 1 s of the sender's waits fit 2 s; the client's and the loop's retries
      // do not start past it.
      {"connections reset", {}, false, false, 6, "An error occurred"},
      {"one 503", {HttpResponse::Text(503, "busy"), HttpResponse::Sse({stream})}, false, true, 2, "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued answers are served first; after them the handler drops every connection, which the
    // client sees as a reset.
    test::HttpServer server([](const test::HttpRequest&) { return HttpResponse::Drop(); });
    for (const auto& a : c.answers) server.Enqueue("/v1/chat/completions", a);
    auto client = provider::NewOpenAIProvider(
        "k", "m", c.use_unknown_host ? "http://" + unknown_host + "/v1" : server.url() + "/v1", "", "", 0);
    model_.Use(client.get());
    // Two seconds instead of the fake's default of 60 keep the row with constant resets short.
    model_.retry_budget = std::chrono::seconds(2);
    auto st = Chat(c.name);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    EXPECT_LE(server.RequestCount(), c.max_requests);
    ASSERT_FALSE(Updates().empty());
    EXPECT_NE(Updates().back().Content.find(c.shown), std::string::npos) << Updates().back().Content;
  }
  // Each client was local to its row, so the model is pointed back at the fixture's provider
  // before the test ends.
  model_.Use(&provider_);
}

TEST_F(TurnLoopTest, StreamedUpdatesAreThrottled) {
  // A burst of deltas arrives well within the 50 ms window: the first one is shown at
  // once, a thinking tag forces an update, the rest wait for the end of the message.
  std::vector<StreamChunk> chunks;
  // 100 text deltas and one tag make 101 changes; shown one by one they would give 101 updates.
  for (int i = 0; i < 100; ++i) chunks.push_back(Text("w" + std::to_string(i) + " "));
  chunks.push_back(Text("<thinking>"));
  chunks.push_back(Stop());
  provider_.AddStream(chunks);
  ASSERT_TRUE(Chat("talk"));
  int streamed = 0;
  for (const auto& m : Updates())
    if (m.Role == "assistant" && !m.Content.empty()) ++streamed;
  // At least the first text, the forced update and the final message are seen; staying below 50
  // shows that most deltas were merged.
  EXPECT_GE(streamed, 3);
  EXPECT_LT(streamed, 50);
}

// Two empty replies: the run fails saying so, and no answer is made up for the model.
TEST_F(TurnLoopTest, EmptyRepliesGetOneReportRequestThenFailTheRun) {
  provider_.AddStream({Stop()});
  provider_.AddStream({Stop()});
  auto st = Chat("do it");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("the model sent no answer"), std::string::npos) << st.error().message();
  auto h = History();
  // The prompt, an empty reply, the loop's request for a report and a second empty reply. The
  // empty replies are stored as they came.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_NE(h[2].Content.find("Please provide a clear report"), std::string::npos);
  EXPECT_EQ(h[3].Content, "");
  EXPECT_EQ(Progress().back().Result, "ERROR");
  EXPECT_NE(Progress().back().Status.find("the model sent no answer"), std::string::npos);
}

// A hook that reports an error on completion turns the finished answer into another round: its
// message goes to the model as a new prompt, and the next answer is checked again.
TEST_F(TurnLoopTest, VetoHookSendsTheModelBackToWork) {
  int calls = 0;
  testing::ScriptedChecks checks;
  checks.on_hook = [&](HookEvent event, const base::Json& payload) -> HookOutcome {
    // Other events, and completion events without the last answer, pass with an empty outcome and
    // are not counted.
    if (event != HookEvent::kTaskCompleted || !payload.contains("last_assistant_message")) return {};
    // The first completion is refused and the second accepted, so two streams are enough for the
    // run to end.
    return ++calls == 1 ? HookOutcome{.error = base::Error("tests fail")} : HookOutcome{};
  };
  services_.checks = &checks;
  provider_.AddStream({Text("first try"), Stop()});
  provider_.AddStream({Text("fixed"), Stop()});
  ASSERT_TRUE(Chat("fix"));
  auto h = History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].Content,
            "⚠️ **Task is incomplete.** Please fix the following issues before finishing:\n\ntests fail");
  EXPECT_EQ(h[3].Content, "fixed");
}

// Without a predicted size the run is nudged at batch 12 and stopped at 24. A prediction of 5
// lowers this to 9 and 13. The nudge travels in the message with the tool results and comes once
// per run.
TEST_F(TurnLoopTest, RunBudgetNudgesThenStops) {
  struct Case {
    int64_t predicted;
    int nudge_batch;
    int stop_batch;
  };
  for (const Case& c : {Case{0, 12, 24}, Case{5, 9, 13}}) {
    SCOPED_TRACE(c.predicted);
    session_ = sessions_->CreateSession();
    tools_.answers["read_file"] = std::string("ok");
    for (int i = 1; i <= c.stop_batch; ++i) {
      std::vector<StreamChunk> chunks;
      // The prediction is given as an argument of a tool call, which takes the place of the first
      // read and counts as a batch itself.
      if (i == 1 && c.predicted > 0) {
        chunks.push_back(Call("b" + std::to_string(i), "task_boundary",
                              R"({"PredictedTaskSize":)" + std::to_string(c.predicted) + "}"));
      } else {
        // Each read names another file and succeeds, so neither repeated calls nor errors end the
        // run before its budget does.
        chunks.push_back(Call("c" + std::to_string(i), "read_file", R"({"path":"f)" + std::to_string(i) + R"("})"));
      }
      chunks.push_back(Stop());
      provider_.AddStream(chunks);
    }
    // Running out of budget is not a failure of Chat; the last card's result tells it apart from a
    // normal end.
    ASSERT_TRUE(Chat("explore"));
    // Exactly as many streams were queued as the run may use, so none left over means that it did
    // not stop early.
    EXPECT_EQ(provider_.Remaining(), 0u);
    int batch = 0;
    int nudged_at = 0;
    for (const auto& m : History()) {
      // Messages without tool results are prompts and the assistant's own; counting the others
      // gives the number of batches.
      if (m.ToolResults.empty()) continue;
      ++batch;
      if (m.Content.find("[SYSTEM NUDGE] You have already produced") != std::string::npos) {
        EXPECT_EQ(nudged_at, 0);
        nudged_at = batch;
      }
    }
    EXPECT_EQ(batch, c.stop_batch);
    EXPECT_EQ(nudged_at, c.nudge_batch);
    EXPECT_EQ(Progress().back().Result, "budget_exceeded");
  }
}

// Seven calls fail in the same way. The run ends at the seventh with the fifth detection in a row,
// so calls 3 to 7 are the flagged ones and the first two are let through.
TEST_F(TurnLoopTest, FifthFlaggedErrorStopsTheRun) {
  tools_.answers["read_file"] = base::Fail("file not found");
  for (int i = 1; i <= 7; ++i) {
    provider_.AddStream({Call("c" + std::to_string(i), "read_file", R"({"path":"f)" + std::to_string(i) + R"("})"), Stop()});
  }
  auto st = Chat("find it");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent stuck: loop detected 5 times consecutively");
  EXPECT_EQ(tools_.calls.size(), 7u);
  EXPECT_EQ(provider_.Remaining(), 0u);
}

// With a limit of one turn the tool call uses it up and no request is left for an answer. Chat
// still succeeds, and a made-up closing message, marked by its segment ID, tells the user that the
// run was stopped.
TEST_F(TurnLoopTest, TurnLimitEndsWithTheSyntheticAnswer) {
  tools_.answers["read_file"] = std::string("ok");
  provider_.AddStream({Call("c1", "read_file", R"({"path":"a"})"), Stop()});
  ASSERT_TRUE(Chat("go", 1));
  auto p = Progress().back();
  EXPECT_EQ(p.Event, "stopped");
  EXPECT_EQ(p.Status, "Run stopped before a final response");
  EXPECT_EQ(Updates().back().SegmentID, Updates().back().RunID + "-synthetic-final");
}

// Commands are answered by the loop itself, with no model request and nothing added to the
// history. A request for an unknown session fails with a hint.
TEST_F(TurnLoopTest, SlashCommandsAndMissingSession) {
  // The two spaces before the argument and the one after it are dropped: the model switch receives
  // "a:b".
  ASSERT_TRUE(Chat("/model  a:b "));
  EXPECT_EQ(Updates().back().Content, "switch to a:b");
  ASSERT_TRUE(Chat("/implement"));
  // No hand-over is set in the fixture's services, so the command reports that in the chat while
  // Chat itself succeeds.
  EXPECT_EQ(Updates().back().Content, "❌ Handover failed: plan hand-over is not available");
  EXPECT_TRUE(provider_.Requests().empty());
  EXPECT_TRUE(History().empty());

  TurnLoop loop(services_);
  auto st = loop.Chat(base::Context::Background(), ChatRequestInput{.SessionID = "nope", .Content = "x"}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session 'nope' not found. Type /new to start.");
}

TEST_F(TurnLoopTest, DeniedBatchRunsNothing) {
  test::ScriptedHost host;
  // Choices count from 0, so this answers "No", the third in the list below.
  host.AddChoice(2);
  gate::GateOptions o;
  o.workspace = dir_.string();
  gate::Gate g(o);
  tools_.gate = &g;
  services_.host = &host;
  provider_.AddStream({Call("c1", "write_file", R"({"path":"x.txt","content":"hi"})"), Stop()});
  provider_.AddStream({Text("ok, not writing"), Stop()});
  ASSERT_TRUE(Chat("write x.txt"));
  EXPECT_TRUE(tools_.calls.empty());
  auto qs = host.Questions();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].choices, (std::vector<std::string>{
                               "Yes", "Yes, and don't ask again for every MCP tool, until quorvane exits", "No"}));
  // The denial goes back to the model as the result of the call, which lets it reply and the run
  // end normally.
  EXPECT_EQ(provider_.Requests()[1].Messages[2].ToolResults[0].Content, "User denied execution of this tool.");
}

// An abort that arrives while a tool runs lets that tool return but discards its result, and no
// second request is made. The stored history therefore ends with a call that has no result.
TEST_F(TurnLoopTest, AbortDuringABatchEndsTheRunWithoutStoringResults) {
  RunAborts aborts;
  services_.aborts = &aborts;
  // The tool itself stands in for the user's abort arriving while it runs.
  tools_.on_execute = [&] { EXPECT_TRUE(aborts.AbortRun(session_->ID(), "run-abort")); };
  tools_.answers["read_file"] = std::string("ok");
  provider_.AddStream({Call("c1", "read_file", R"({"path":"a"})"), Stop()});
  // The loop is called directly because the fixture's Chat() sets no run ID, and the abort has to
  // name one.
  TurnLoop loop(services_);
  auto st = loop.Chat(base::Context::Background(),
                      ChatRequestInput{.SessionID = session_->ID(), .Content = "read a", .RunID = "run-abort"}, {});
  ASSERT_FALSE(st);
  auto h = History();
  ASSERT_EQ(h.size(), 2u);  // the prompt and the call; no results
  EXPECT_EQ(h.back().ToolUse.size(), 1u);
  // The run's registration is gone with it.
  EXPECT_FALSE(aborts.AbortSession(session_->ID()));
}

// The wording of a prompt picks the system prompt's extra block, the tools on offer and the
// plan-mode flag given to the model's choice. The third prompt fits neither class and gets the
// plain setup.
TEST_F(TurnLoopTest, TheRequestClassificationsShapeTheRun) {
  testing::PlainPrompt prompt;
  prompt.configured = "BASE";
  services_.prompt = &prompt;
  // Now two tools are defined, so a withheld planning tool shows as a count of 1 instead of 2.
  tools_.definitions.push_back(tools::ToolDefinition{.Name = "update_todos", .Description = "The to-do list"});
  struct Case {
    std::string prompt;
    bool fast, plan;
  };
  for (const Case& c : {Case{"Fix the typo in README", true, false},
                        Case{"Create a plan for the migration", false, true}, Case{"explain z", false, false}}) {
    SCOPED_TRACE(c.prompt);
    provider_.AddStream({Text("ok"), Stop()});
    ASSERT_TRUE(Chat(c.prompt));
    // The rows share a provider, so the last request is the one that belongs to this row.
    const auto req = provider_.Requests().back();
    EXPECT_TRUE(req.SystemPrompt.starts_with("BASE"));
    EXPECT_EQ(req.SystemPrompt.find("[SIMPLE WORK RUNTIME MODE]") != std::string::npos, c.fast);
    EXPECT_EQ(req.SystemPrompt.find("[PLAN MODE CONSTRAINT]") != std::string::npos, c.plan);
    // The fast path withholds the planning tools; a plan-artifact request is a plan-mode
    // run from the choice of its model on.
    EXPECT_EQ(req.Tools.size(), c.fast ? 1u : 2u);
    EXPECT_EQ(model_.last_plan_mode, c.plan);
  }
}

// Execute takes a bare prompt and returns text instead of calling back. The deltas "Hello" and "
// world" must come back joined and not repeated by the final message.
TEST_F(TurnLoopTest, ExecuteReturnsTheFinalTextOnce) {
  provider_.AddStream({Text("Hello"), Text(" world"), Stop()});
  TurnLoop loop(services_);
  auto out = loop.Execute(base::Context::Background(), "greet");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Hello world");

  // The narration of a turn with a tool call is not the result; the answer is.
  provider_.AddStream({Text("Let me read the file first."), Call("c1", "read_file", R"({"path":"a.txt"})"), Stop()});
  provider_.AddStream({Text("The file says hi."), Stop()});
  tools_.answers["read_file"] = std::string("hi");
  // The same loop object is used for a second prompt, so text kept from the first would show up in
  // this result.
  out = loop.Execute(base::Context::Background(), "what does a.txt say?");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "The file says hi.");
}

// The overview is made from a listing of the workspace, returned to the caller and stored under a
// fixed key. Model and memory are passed in as functions, so each can be made to fail on its own.
TEST_F(TurnLoopTest, InitProjectStoresTheOverview) {
  fs::create_directories(dir_ / "ws" / "src");
  std::ofstream(dir_ / "ws" / "Makefile") << "all:\n";
  std::string asked;
  auto execute = [&](const std::string& prompt) -> base::Result<std::string> {
    // Keeps the prompt, so the checks below can see which entries the model was told about.
    asked = prompt;
    return std::string("A small C project.");
  };
  std::map<std::string, std::string> memory;
  auto remember = [&](const std::string& key, const std::string& value) -> base::Status {
    memory[key] = value;
    return {};
  };
  auto out = InitProject((dir_ / "ws").string(), execute, remember);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "A small C project.");
  EXPECT_EQ(memory["project_summary"], "A small C project.");
  // Files and folders stand in one list, a line for each; a known build file is named a second
  // time as a finding.
  EXPECT_NE(asked.find("📄 Makefile\n📁 src\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("- Found `Makefile`"), std::string::npos) << asked;

  // An entry the read rules refuse is not named.
  std::ofstream(dir_ / "ws" / "keys.pem") << "KEY\n";
  auto refused = [](const fs::path& p) { return p.filename() == "keys.pem"; };
  // The filter is an optional last argument. The entry it refuses must be missing from the whole
  // prompt, and the others stay as they were.
  ASSERT_TRUE(InitProject((dir_ / "ws").string(), execute, remember, refused));
  EXPECT_EQ(asked.find("keys.pem"), std::string::npos) << asked;
  EXPECT_NE(asked.find("📄 Makefile\n📁 src\n"), std::string::npos) << asked;

  // A memory that refuses, and a model that fails.
  auto refuse = [](const std::string&, const std::string&) -> base::Status { return base::Fail("disk full"); };
  out = InitProject((dir_ / "ws").string(), execute, refuse);
  // The model did answer here, but an overview that cannot be stored makes the whole call fail.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "failed to save memory: disk full");
  memory.clear();
  auto broken = [](const std::string&) -> base::Result<std::string> { return base::Fail("connection refused"); };
  out = InitProject((dir_ / "ws").string(), broken, remember);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "LLM analysis failed: connection refused");
  // The model is asked before anything is stored, so its failure leaves the memory as it was.
  EXPECT_TRUE(memory.empty());
}

TEST(TurnTextTest, TaskNamesAndVisibleText) {
  EXPECT_EQ(TaskNameFor(""), "Agent activity");
  // Names are cut at 60 bytes and three dots are added, so the longest name has 63.
  EXPECT_EQ(TaskNameFor(std::string(80, 'a')), std::string(60, 'a') + "...");
  // A cut that would split a code point falls before it.
  std::string accents = std::string(59, 'a') + "é" + "tail";
  // The accented letter takes two bytes, at positions 59 and 60. A cut at 60 would keep half of
  // it, so 59 bytes remain.
  EXPECT_EQ(TaskNameFor(accents), std::string(59, 'a') + "...");
  // The name ends at the first line break, except when the text starts with one: then it is left
  // as it is.
  EXPECT_EQ(TaskNameFor("fix it\nplease"), "fix it");
  EXPECT_EQ(TaskNameFor("\nfix it"), "\nfix it");
  // Zero and negative limits fall back to 50, while the values tried from 1 to 50 are kept.
  EXPECT_EQ(EffectiveMaxTurns(0), 50);
  EXPECT_EQ(EffectiveMaxTurns(-3), 50);
  EXPECT_EQ(EffectiveMaxTurns(50), 50);
  EXPECT_EQ(EffectiveMaxTurns(49), 49);
  EXPECT_EQ(EffectiveMaxTurns(1), 1);
  EXPECT_EQ(VisibleAssistantContent("<thinking>plan</thinking> Done"), "Done");
  // A tag that is never closed hides everything after it, so half-finished thinking does not leak
  // into the visible text. Upper case and the short tag name count too.
  EXPECT_EQ(VisibleAssistantContent("<THINK>never closed"), "");
  // Two headings of four bytes each and 142 more characters make 150 in all.
  std::string headed = "# A\n# B\n" + std::string(142, 'x');
  EXPECT_TRUE(SubstantialVisibleDraft(headed));
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += std::string(16, 'y') + "\n";
  EXPECT_FALSE(SubstantialVisibleDraft(lines.substr(0, 179)));
  // For these inputs the hard limit is double the number given.
  EXPECT_EQ(RunHardToolBatchLimit(10), 20);
  EXPECT_EQ(RunHardToolBatchLimit(8), 16);
}

// The text form is compared byte for byte, so the names and order of the fields are fixed here.
// Reading it back must give an equal request, which would fail if a field were written but not
// read.
TEST(ChatRecordsTest, RequestJsonRoundTripAndErrors) {
  ChatRequestInput full{.SessionID = "s1", .Content = "go", .Via = "cli", .PlanMode = true, .MaxTurns = 7,
                        .RunID = "run-1", .ContextFiles = {protocol::ContextFileAttachment{.Path = "a.go"}},
                        .Sandbox = {.ScopePaths = {"src"}}, .VerificationCommands = {"make test"}};
  auto j = ToJson(full);
  // The sandbox has no object of its own in the JSON: its scope paths stand at the top level next
  // to the other fields.
  EXPECT_EQ(base::json::Dump(j),
            R"({"session_id":"s1","content":"go","via":"cli","plan_mode":true,"max_turns":7,"run_id":"run-1",)"
            R"("context_files":[{"path":"a.go"}],"scope_paths":["src"],"verification_commands":["make test"]})");
  auto back = ChatRequestInputFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // A field of the wrong type makes the whole request invalid; it is not skipped or set to a
  // default.
  auto bad = ChatRequestInputFromJson(*base::json::Parse(R"({"session_id":"s","max_turns":"many"})"));
  EXPECT_FALSE(bad);
}

// Scans a small folder and reads the prompt that the scan builds. Entries and recognised files are
// listed, the ".git" folder is left out, and the model's answer is returned as it came.
TEST(ScanProjectTest, ReportListsEntriesAndManifests) {
  auto dir = fs::temp_directory_path() / "qv-scan-test";
  // The folder's name is fixed, so leftovers of an interrupted run are removed before it is
  // filled.
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  fs::create_directories(dir / ".git");
  { std::ofstream(dir / "README.md") << "x"; }
  std::string seen;
  auto r = ScanProject(dir.string(), [&](const std::string& p) -> base::Result<std::string> {
    seen = p;
    return std::string("overview");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "overview");
  EXPECT_NE(seen.find("📄 README.md\n📁 src\n"), std::string::npos);
  // Searched for in the whole prompt, so the folder may not be mentioned anywhere and not just be
  // missing from the list.
  EXPECT_EQ(seen.find(".git"), std::string::npos);
  EXPECT_NE(seen.find("- Found `README.md`\n"), std::string::npos);
  auto failed = ScanProject(dir.string(), [](const std::string&) -> base::Result<std::string> {
    return base::Fail("no model");
  });
  ASSERT_FALSE(failed);
  // The model's own message follows a fixed prefix, the same one InitProject gives.
  EXPECT_EQ(failed.error().message(), "LLM analysis failed: no model");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::agent
