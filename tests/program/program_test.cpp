// What a user and an editor see of the agent core through the real program: the sidecar
// on pipes and the daemon driven by `quorvane run`, each in a temporary HOME and
// workspace, against a loopback model service. One row per behaviour; each checks the
// model's requests, the lines and events out, the log or the files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/websocket.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// kSidecar keeps one process on pipes and exchanges JSON lines with it for the whole row.
// kDaemonRun keeps one daemon and starts a fresh client process for each step. Play branches on
// this when it starts, prompts, collects output and stops.
enum class Mode { kSidecar, kDaemonRun };

// What a row's conversation left behind.
struct Seen {
  // Filled once, after the last step, so a step's `before` hook still finds it empty. Checks index
  // it by turn: a tool call costs two requests, the one that gets the call and the one that
  // carries the result back.
  std::vector<test::HttpRequest> requests;  // the model's chat requests, in order
  // For the sidecar this is a snapshot taken just before the check. A check that provokes further
  // output has to read process->Out() again instead.
  std::string out;                          // the sidecar's lines, or every `run --jsonl` output
  // Borrowed, like the two directories below: all three belong to Play's locals and are valid only
  // while the hooks and the check run.
  test::Program* process = nullptr;         // the sidecar or the daemon, still running
  const test::TempDir* ws = nullptr;
  const test::TempDir* home = nullptr;
};

// Steps of a row run strictly one after another against the same process and session, so a later
// prompt builds on the conversation that the earlier ones left.
struct Step {
  std::string prompt;
  // Runs before the prompt is sent.
  std::function<void(Seen&)> before;
};

// Rows are written with designated initializers, which C++ requires in declaration order, so a new
// member has to go where the existing rows can still name theirs in sequence.
struct Row {
  const char* name;
  Mode mode;
  Json settings;  // merged into settings that pick the loopback model and approve edits and commands
  std::map<std::string, std::string> files;
  // Counts replies, not prompts: one prompt that leads to a tool call needs a reply with the call
  // and another for the request that follows it. The hand-off row needs a third, for the
  // specification asked for in between.
  std::vector<test::HttpResponse> turns;  // the model's replies, in order
  std::vector<Step> steps;
  std::function<void(Seen&)> check;
  // The sidecar's first request is the first chat, in the default session: the agent is
  // made for it.
  bool chat_first = false;
};

// Joins the text of all system messages, so a check doesn't depend on how the prompt is split
// among them. System content that isn't a plain string is left out.
std::string SystemPrompt(const test::HttpRequest& r) {
  std::string out;
  const Json body = Json::parse(r.body);
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "system" && m["content"].is_string()) out += m["content"].get<std::string>();
  }
  return out;
}

std::vector<std::string> ToolNames(const test::HttpRequest& r) {
  std::vector<std::string> names;
  const Json body = Json::parse(r.body);
  // A request without tools gives an empty list rather than an error, so a check that a tool is
  // absent would pass on it too. The fast-path row therefore also checks that write_file is
  // present.
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) names.push_back(t["function"].value("name", ""));
  }
  return names;
}

// The text of the request's messages of `role`, in order.
std::vector<std::string> Contents(const test::HttpRequest& r, const std::string& role) {
  std::vector<std::string> out;
  const Json body = Json::parse(r.body);
  for (const auto& m : body["messages"]) {
    // Content that isn't a string is kept as its JSON text, so there is one entry per message of
    // the role and positions such as results[1] stay meaningful.
    if (m.value("role", "") == role) out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  }
  return out;
}

// The envelopes and events of `type` among the lines.
std::vector<Json> OfType(const std::string& out, const std::string& type) {
  std::vector<Json> found;
  for (auto& j : test::JsonLines(out)) {
    if (j.value("type", "") == type) found.push_back(std::move(j));
  }
  return found;
}

// Runs one row from an empty HOME to a clean exit. A failed ASSERT here returns from this
// function, so the remaining rows still run, and the trace gives the name of the row that failed.
// An ASSERT inside a hook or a check leaves just that lambda, and Play carries on.
void Play(const Row& row) {
  SCOPED_TRACE(row.name);
  // The directories and the model service are declared before the process, so on any return, an
  // early one included, they are destroyed after it.
  test::TempDir home("qv-program-home"), ws("qv-program-ws");
  test::HttpServer model;
  test::AnswerAudits(model);
  for (const auto& t : row.turns) model.Enqueue("/v1/chat/completions", t);
  const std::vector<std::string> env{"OPENAI_API_KEY=sk-program-test", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                                     "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"};
  // The key is a reference to the variable set in `env`, and the model id is the one the settings
  // select; both pairs have to stay in step. The base URL ends in /v1, which gives the chat path
  // that the replies are queued under.
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  for (const auto& [path, text] : row.files) ws.Write(path, text);
  Json settings = {{"provider", {{"provider", "openai"}, {"model", "mock-model"}}},
                   {"auto_approval", {{"enabled", true}, {"edit_files", true}, {"execute_all_commands", true}}}};
  // A merge patch goes key by key into nested objects: {"auto_approval": {"read_files": true}}
  // adds that key and keeps the three approvals above. A row without settings holds null, and
  // patching with null would replace the whole document, hence the test for an object.
  if (row.settings.is_object()) settings.merge_patch(row.settings);
  home.Write(".quorvane/settings.json", settings.dump());

  Seen seen{.ws = &ws, .home = &home};
  std::unique_ptr<test::Program> process;
  uint16_t port = 0;
  if (row.mode == Mode::kSidecar) {
    process = std::make_unique<test::Program>(QV_BINARY, std::vector<std::string>{"--stdio"}, home.path(), ws.path(),
                                              env, /*pipe_stdin=*/true);
    // Creating s1 uses up request id 1, and the prompts wait for its confirmation. A chat_first
    // row sends nothing yet and waits just for the ready line, so its `before` hook can still
    // change files ahead of the first request.
    if (!row.chat_first) {
      ASSERT_TRUE(process->proc().WriteStdin(R"({"id":1,"type":"create_session","payload":{"session_id":"s1"}})" "\n"));
      ASSERT_TRUE(process->WaitFor(R"("id":1,"type":"session_created")", true)) << process->Out() << process->Err();
    } else {
      ASSERT_TRUE(process->WaitFor(R"("type":"ready")", true)) << process->Err();
    }
  } else {
    process = test::StartListeningDaemon(QV_BINARY, home.path(), ws.path(), env, port);
    ASSERT_TRUE(process->WaitFor("Listening on :" + std::to_string(port))) << process->Err();
  }
  seen.process = process.get();

  int id = 1;
  for (const auto& step : row.steps) {
    if (step.before) step.before(seen);
    // Incremented before use, so the first prompt has id 2 and the second id 3, clear of the id 1
    // that create_session takes.
    ++id;
    if (row.mode == Mode::kSidecar) {
      Json chat = {{"id", id},
                   {"type", "chat_message"},
                   {"payload", {{"content", step.prompt}, {"via", "cli"}}}};
      // Leaving the session id out is what sends a chat_first prompt to the default session.
      if (!row.chat_first) chat["payload"]["session_id"] = "s1";
      ASSERT_TRUE(process->proc().WriteStdin(base::json::Dump(chat) + "\n"));
      // A choice put to the user on the way (the workspace's trust, when the repository
      // names a build) is answered "No": these rows look at what reaches the user without it.
      std::set<std::string> answered;
      // Each round waits up to 2 s for the response and then looks for questions to answer, since
      // an unanswered one could hold the response back. With full waits, the round at waited = 58
      // is the last to pass the limit, and the next fails after about 62 s.
      for (int waited = 0;; waited += 2) {
        // The text is matched as written, with the comma straight after the number, so looking for
        // id 2 can't match id 20.
        if (process->WaitFor(R"("id":)" + std::to_string(id) + R"(,"type":"response")", true, 2s)) break;
        ASSERT_LT(waited, 60) << process->Out() << process->Err();
        for (const auto& line : base::Split(process->Out(), "\n")) {
          // This parse reports failure through its result, so a line that isn't valid JSON is
          // skipped and the scan goes on.
          auto parsed = base::json::Parse(line);
          if (!parsed || !parsed->is_object() || parsed->value("type", "") != "ask_user_choice") continue;
          const std::string qid = (*parsed)["id"].is_string() ? (*parsed)["id"].get<std::string>() : "";
          // Each round scans the whole output from the start, so questions already answered turn
          // up again. The set lets each id through once; a question without a string id can't be
          // answered and is skipped.
          if (qid.empty() || !answered.insert(qid).second) continue;
          ASSERT_TRUE(process->proc().WriteStdin(
              base::json::Dump(Json{{"id", qid}, {"type", "response"}, {"payload", 1}}) + "\n"));
        }
      }
    } else {
      // Each prompt is a new client process, but they all name session s1 on the same daemon,
      // which is what ties the steps into one conversation. Waiting for the client to exit keeps
      // the steps in order.
      test::Program run(QV_BINARY, {"-s", "127.0.0.1:" + std::to_string(port), "run", "--jsonl", "-i", "s1", step.prompt},
                        home.path(), ws.path(), env);
      const auto& exit = run.proc().Wait();
      EXPECT_EQ(exit.exit_code, 0) << run.Err() << process->Err();
      seen.out += run.Out();
    }
  }
  for (auto& r : model.Requests()) {
    if (r.path == "/v1/chat/completions") seen.requests.push_back(std::move(r));  // not the indexer's embeddings
  }
  if (row.mode == Mode::kSidecar) seen.out = process->Out();
  // The check runs while the process is still alive, because some checks go on to change a file
  // and wait for the event it causes.
  row.check(seen);

  if (row.mode == Mode::kSidecar) {
    // Every line the sidecar wrote is a protocol line (no window title, no log).
    for (const auto& line : test::JsonLines(process->Out())) EXPECT_TRUE(line.contains("type")) << line.dump();
    // End of input is the sidecar's signal to finish, as SIGINT is the daemon's. Either way the
    // exit code has to be 0, so a crash on shutdown fails the row.
    process->proc().CloseStdin();
  } else {
    process->proc().Signal(SIGINT);
  }
  EXPECT_EQ(process->proc().Wait().exit_code, 0) << process->Err();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `size` bytes that begin as a PNG image does, then noise with NUL bytes in it.
std::string PngLikeBlob(size_t size) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // A linear congruential generator with a fixed seed, so the bytes are the same on every run. The
  // unsigned arithmetic is meant to wrap, and the top byte is used because the low bits of such a
  // generator repeat quickly.
  for (uint32_t x = 12345; out.size() < size;) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

// One item in each state. The rows rely on the text of the current one, "Fix the parser", coming
// back as a progress status.
const Json kTodos = {{"todos",
                      {{{"text", "Read the parser"}, {"status", "completed"}},
                       {{"text", "Fix the parser"}, {"status", "current"}},
                       {{"text", "Run the tests"}, {"status", "pending"}}}}};

// Compared byte for byte with the file the hand-off writes, so the blank lines and the final
// newline count.
const std::string kSpec =
    "# SPEC\n\n1. **Goal**\nAn LRU cache.\n\n2. **Decisions**\nIn cache.go.\n\n3. **Plan**\nWrite it, test it.\n\n"
    "4. **Context**\ncache.go\n";

TEST(Program, EveryPartOfTheCoreReachesTheUser) {
  const std::vector<Row> rows = {
      {.name = "the repository map is in the prompt once the graph is built, and follows an edit",
       .mode = Mode::kSidecar,
       .files = {{"go.mod", "module example.com/shop\n\ngo 1.21\n"},
                 {"main.go", "package main\n\nfunc CheckoutCart() {}\n\nfunc main() { CheckoutCart() }\n"}},
       .turns = {test::AnswerTurn("r1", "Hi."), test::AnswerTurn("r2", "Again."),
                 test::ToolCallTurn("r3", "write_file",
                                    {{"path", "pricing.go"}, {"content", "package main\n\nfunc ApplyDiscount() {}\n"}}),
                 test::AnswerTurn("r4", "Added pricing.go.")},
       .steps = {{.prompt = "hello"},
                 {.prompt = "what is here?",
                  .before = [](Seen& s) { ASSERT_TRUE(s.process->WaitFor("PageRank computed")) << s.process->Err(); }},
                 {.prompt = "add a discount function"}},
       .check =
           [](Seen& s) {
             EXPECT_TRUE(Contains(s.process->Err(), "Building code graph...")) << s.process->Err();
             // One request for each of the first two prompts, then two for the third: index 2 gets
             // the write_file call and index 3 follows the write. Only from index 1 on is the
             // graph known to be ready, because that step waited for it.
             ASSERT_EQ(s.requests.size(), 4u);
             const std::string second = SystemPrompt(s.requests[1]);
             EXPECT_TRUE(Contains(second, "<repository_map>")) << second;
             EXPECT_TRUE(Contains(second, "CheckoutCart")) << second;
             EXPECT_TRUE(Contains(second, "Code Graph PageRank")) << second;
             EXPECT_FALSE(Contains(second, "ApplyDiscount"));
             // The turn after the edit sees what the new file defines.
             EXPECT_TRUE(Contains(SystemPrompt(s.requests[3]), "ApplyDiscount")) << SystemPrompt(s.requests[3]);
           }},
      {.name = "mode_changed reaches the editor for a switch and for a changed modes file",
       .mode = Mode::kSidecar,
       .turns = {test::ToolCallTurn("r1", "switch_mode", {{"mode", "architect"}}), test::AnswerTurn("r2", "Planning.")},
       .steps = {{.prompt = "let us plan"}},
       .check =
           [](Seen& s) {
             auto changes = OfType(s.out, "mode_changed");
             ASSERT_EQ(changes.size(), 1u) << s.out;
             EXPECT_EQ(changes[0]["payload"], Json({{"mode", "architect"}}));
             // The event answers no request, so it carries no id.
             EXPECT_FALSE(changes[0].contains("id"));
             // Changing the modes file announces the mode again without switching it: the new
             // reviewer mode is just defined, and the second event still says architect. The loop
             // below allows about 20 s, 200 polls of 100 ms.
             s.ws->Write(".quorvane/modes.yaml",
                         "custom_modes:\n  - slug: reviewer\n    name: Reviewer\n    role_definition: You review.\n"
                         "    tool_groups: [read]\n");
             // Late events of the run may come before it.
             for (int i = 0; i < 200 && OfType(s.process->Out(), "mode_changed").size() < 2; ++i) {
               std::this_thread::sleep_for(100ms);
             }
             changes = OfType(s.process->Out(), "mode_changed");
             ASSERT_EQ(changes.size(), 2u) << s.process->Out();
             EXPECT_EQ(changes[1]["payload"]["mode"], "architect");
           }},
      {.name = "switch_mode with the hand-off flag leaves the model's specification in .quorvane/SPEC.md",
       .mode = Mode::kSidecar,
       .turns = {test::ToolCallTurn("r1", "switch_mode", {{"mode", "code"}, {"handoff", true}}),
                 test::HttpResponse::Json(200, Json({{"id", "h1"},
                                                     {"choices",
                                                      {{{"index", 0},
                                                        {"finish_reason", "stop"},
                                                        {"message", {{"role", "assistant"}, {"content", kSpec}}}}}}})
                                                   .dump()),
                 test::AnswerTurn("r2", "Coding now.")},
       .steps = {{.prompt = "we agreed on an LRU cache in cache.go; hand it over to code"}},
       .check =
           [](Seen& s) {
             EXPECT_EQ(s.ws->Read(".quorvane/SPEC.md"), kSpec);
             // Index 0 gets the switch_mode call, index 1 is the hand-off's own request for the
             // specification, and index 2 carries the tool result back.
             ASSERT_EQ(s.requests.size(), 3u);
             // The hand-off asks once, without streaming, with the conversation and the
             // sections the hand-off document must have.
             const Json asked = Json::parse(s.requests[1].body);
             EXPECT_FALSE(asked.value("stream", false));
             const std::string prompt = Contents(s.requests[1], "user").back();
             for (const char* part : {"CONVERSATION HISTORY:\nUSER: we agreed on an LRU cache in cache.go",
                                      "1. **Goal**", "2. **Decisions**", "3. **Plan**", "4. **Context**",
                                      "Output ONLY the Markdown content for SPEC.md."}) {
               EXPECT_TRUE(Contains(prompt, part)) << part << "\n" << prompt;
             }
             auto results = Contents(s.requests[2], "tool");
             ASSERT_FALSE(results.empty());
             EXPECT_TRUE(
                 Contains(results.back(), "🧠 **Intelligent Handoff Complete**\nContext condensed into `SPEC.md`."))
                 << results.back();
             EXPECT_TRUE(Contains(s.process->Err(), "🧠 Triggering Intelligent Handoff...")) << s.process->Err();
           }},
      {.name = "the settings' output line limit cuts a command's output for the model",
       .mode = Mode::kDaemonRun,
       .settings = {{"terminal", {{"output_line_limit", 5}}}},
       .turns = {test::ToolCallTurn("r1", "execute_command", {{"command", "seq 1 40"}}),
                 test::AnswerTurn("r2", "Counted.")},
       .steps = {{.prompt = "count to forty"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 2u);
             auto results = Contents(s.requests[1], "tool");
             ASSERT_FALSE(results.empty());
             // With a limit of 5, the 40 lines become the first two, the marker and the last two.
             // The marker takes one of the five places, so 40 - 4 = 36 lines are reported as
             // omitted.
             EXPECT_TRUE(Contains(results.back(), "1\n2\n... (36 lines omitted; see command log for full output)\n39\n40"))
                 << results.back();
           }},
      {.name = "the turn's message names the automatic checkpoint taken after an edit",
       .mode = Mode::kDaemonRun,
       .settings = {{"context", {{"enable_checkpoints", true}, {"checkpoint_on_writes", true}}}},
       .turns = {test::ToolCallTurn("r1", "write_file", {{"path", "hello.txt"}, {"content", "hello\n"}}),
                 test::AnswerTurn("r2", "Wrote it.")},
       .steps = {{.prompt = "write hello"}},
       .check =
           [](Seen& s) {
             EXPECT_EQ(s.ws->Read("hello.txt"), "hello\n");
             std::string hash;
             for (const auto& e : test::JsonLines(s.out)) {
               const Json payload = e.value("payload", Json::object());
               const Json* m = base::json::Find(payload, "message");
               // Events without a message or a hash are passed over, and the last hash seen wins.
               // If none arrives the string stays empty and the length check fails.
               if (m && m->contains("checkpointHash")) hash = (*m)["checkpointHash"].get<std::string>();
             }
             EXPECT_EQ(hash.size(), 40u) << s.out;
           }},
      {.name = "update_todos reports the current to-do as the task's status",
       .mode = Mode::kSidecar,
       .turns = {test::ToolCallTurn("r1", "update_todos", kTodos), test::AnswerTurn("r2", "Listed.")},
       .steps = {{.prompt = "plan the parser fix in steps"}},
       .check =
           [](Seen& s) {
             std::vector<std::string> statuses;
             for (const auto& p : OfType(s.out, "task_progress")) statuses.push_back(p["payload"].value("status", ""));
             // Looks for the text anywhere among the statuses, since other progress events may be
             // reported around it.
             EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Fix the parser"), statuses.end()) << s.out;
           }},
      {.name = "a session with to-dos gets the reminder in the next request, never stored",
       .mode = Mode::kSidecar,
       .turns = {test::ToolCallTurn("r1", "update_todos", kTodos), test::AnswerTurn("r2", "Listed."),
                 test::AnswerTurn("r3", "Still on it.")},
       .steps = {{.prompt = "plan the parser fix in steps"}, {.prompt = "go on"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 3u);
             auto first = Contents(s.requests[0], "user");
             EXPECT_FALSE(Contains(first.back(), "<EPHEMERAL_MESSAGE>"));
             // Index 1 follows the update_todos call within the first step, and index 2 is the
             // second prompt. Index 0 was sent before any to-do existed, so it has no reminder.
             for (size_t i : {1u, 2u}) {
               auto users = Contents(s.requests[i], "user");
               ASSERT_FALSE(users.empty());
               EXPECT_TRUE(Contains(users.back(), "<EPHEMERAL_MESSAGE>")) << users.back();
               // Only the newest request carries it: earlier ones were not stored.
               size_t count = 0;
               for (const auto& u : users) count += Contains(u, "<EPHEMERAL_MESSAGE>");
               EXPECT_EQ(count, 1u);
             }
             EXPECT_TRUE(Contains(s.process->Err(), "Ephemeral message appended (mode=code)")) << s.process->Err();
             EXPECT_TRUE(Contains(s.process->Err(), "Context: ")) << s.process->Err();
           }},
      {.name = "a simple edit takes the fast path without planning tools",
       .mode = Mode::kSidecar,
       .files = {{"notes.txt", "teh notes\n"}},
       .turns = {test::AnswerTurn("r1", "Fixed.")},
       .steps = {{.prompt = "fix the typo in notes.txt"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 1u);
             EXPECT_TRUE(Contains(SystemPrompt(s.requests[0]), "[SIMPLE WORK RUNTIME MODE]"));
             auto tools = ToolNames(s.requests[0]);
             EXPECT_NE(std::find(tools.begin(), tools.end(), "write_file"), tools.end());
             EXPECT_EQ(std::find(tools.begin(), tools.end(), "update_todos"), tools.end());
           }},
      {.name = "a request for hub tasks asks the model to create them",
       .mode = Mode::kSidecar,
       .turns = {test::AnswerTurn("r1", "On it.")},
       .steps = {{.prompt = "create hub tasks for the login work"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 1u);
             EXPECT_TRUE(Contains(SystemPrompt(s.requests[0]), "[HUB TASK CREATION REQUIRED]"));
             auto tools = ToolNames(s.requests[0]);
             EXPECT_NE(std::find(tools.begin(), tools.end(), "create_task"), tools.end());
           }},
      {.name = "settings saved after the sidecar started are the agent's when its first chat makes it",
       .mode = Mode::kSidecar,
       .turns = {test::ToolCallTurn("r1", "execute_command", {{"command", "seq 1 40"}}), test::AnswerTurn("r2", "Done.")},
       .steps = {{.prompt = "count to forty",
                  .before =
                      [](Seen& s) {
                        // Edits the file Play wrote rather than replacing it, so the loopback
                        // provider and the approvals survive. The sidecar is already up at this
                        // point, so values it had fixed at startup would show in the checks.
                        Json saved = Json::parse(s.home->Read(".quorvane/settings.json"));
                        saved["custom_instructions"] = "Answer in one line.";
                        saved["provider"]["temperature"] = 0.25;
                        saved["terminal"] = {{"output_line_limit", 5}};
                        s.home->Write(".quorvane/settings.json", saved.dump());
                      }}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 2u);
             EXPECT_TRUE(Contains(SystemPrompt(s.requests[0]), "[USER CUSTOM INSTRUCTIONS]\nAnswer in one line."));
             // 0.25 is exact in binary, so comparing for equality is sound, and the fallback of
             // 0.0 makes a missing field fail.
             EXPECT_EQ(Json::parse(s.requests[0].body).value("temperature", 0.0), 0.25) << s.requests[0].body;
             auto results = Contents(s.requests[1], "tool");
             ASSERT_FALSE(results.empty());
             EXPECT_TRUE(Contains(results.back(), "lines omitted")) << results.back();
           },
       .chat_first = true},
      {.name = "read_file answers a binary file with a note on it, a text file with its text, UTF-16 too",
       .mode = Mode::kSidecar,
       .settings = {{"auto_approval", {{"read_files", true}}}},
       // "héllo €\n" in UTF-16, little-endian with its byte-order mark.
       .files = {{"data/shot.png", PngLikeBlob(225 * 1024)},
                 {"notes.txt", "kept as text\n"},
                 {"wide.txt", std::string("\xFF\xFEh\0\xE9\0l\0l\0o\0 \0\xAC\x20\n\0", 18)}},
       .turns = {test::ToolCallsTurn("r1", {{"read_file", {{"path", "data/shot.png"}}},
                                            {"read_file", {{"path", "notes.txt"}}},
                                            {"read_file", {{"path", "wide.txt"}}}}),
                 test::AnswerTurn("r2", "Read both.")},
       .steps = {{.prompt = "look at the screenshot and the notes"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 2u);
             auto results = Contents(s.requests[1], "tool");
             // The three calls come in one model turn, and their results are expected back in the
             // order of the calls.
             ASSERT_EQ(results.size(), 3u);
             // The blob is 225 * 1024 = 230400 bytes, which gives the 225.0 KiB in the note. The
             // size limit below shows that the note stands in for the data, and the U+FFFD check
             // that no bytes were forced into text.
             EXPECT_TRUE(Contains(results[0], "data/shot.png is a binary file (PNG image, 225.0 KiB)")) << results[0];
             EXPECT_TRUE(Contains(results[0], "`xxd data/shot.png | head -n 20`")) << results[0];
             EXPECT_LT(results[0].size(), 400u);
             EXPECT_FALSE(Contains(results[0], "\xEF\xBF\xBD"));  // U+FFFD
             EXPECT_EQ(results[1], "kept as text\n");
             // The file's 18 bytes are the two-byte mark and eight two-byte characters. In UTF-8
             // they become 11 bytes: the mark is gone, é takes two and € three.
             EXPECT_EQ(results[2], "h\xC3\xA9llo \xE2\x82\xAC\n");
           }},
      {.name = "a plan request runs in plan mode",
       .mode = Mode::kDaemonRun,
       .turns = {test::AnswerTurn("r1", "Here is the plan.")},
       .steps = {{.prompt = "write an implementation plan for the parser"}},
       .check =
           [](Seen& s) {
             ASSERT_EQ(s.requests.size(), 1u);
             EXPECT_TRUE(Contains(SystemPrompt(s.requests[0]), "[PLAN MODE CONSTRAINT]"));
             // The two runtime modes exclude each other here: a prompt taken as a plan must not
             // get the simple-work instructions as well.
             EXPECT_FALSE(Contains(SystemPrompt(s.requests[0]), "[SIMPLE WORK RUNTIME MODE]"));
           }},
  };
  for (const auto& row : rows) Play(row);
}

}  // namespace
}  // namespace quorvane
