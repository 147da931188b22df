// Delegated work keeps what it found, through the real sidecar (`quorvane --stdio`) on a
// scripted loopback model: each step of a workflow after the first is asked with the
// target and the earlier steps' findings, the report keeps every step's whole answer in
// the session that ran it; a hand-over whose model reply is no summary still carries the
// approved plan; and documents reach the model as text (document_parse, @mentions).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using test::LastUserText;
using base::Json;
using namespace std::chrono_literals;

// A finding far longer than a line: the marker, then 400 characters, then its end.
std::string Finding(const std::string& marker) { return marker + " " + std::string(400, 'x') + " END-OF-" + marker; }

TEST(WorkflowResults, LaterStepsGetTheTargetAndFindingsAndTheWholeReportIsKept) {
  test::TempDir home("qv-wf-home");
  test::TempDir ws("qv-wf-ws");
  test::HttpServer model;
  // Each step answers with a finding named after its order.
  std::mutex mu;
  int step = 0;
  model.SetHandler([&](const test::HttpRequest& r) {
    if (!base::Contains(r.path, "chat/completions")) return test::AnswerTurn("x", "{}");
    std::lock_guard lock(mu);
    ++step;
    return test::AnswerTurn("s", Finding("FINDING-" + std::to_string(step)));
  });
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                        "    base_url: " + model.url() + "/v1\n"
                                        "    models:\n      - {id: mock-model, supports_tools: true}\n");
  Sidecar side(home.path(), ws.path(), {"OPENAI_API_KEY=sk-wf", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  side.Send({{"id", "w"},
             {"type", "chat_message"},
             {"payload", {{"content", "/code-review src/login.cpp TARGET-42"}, {"session_id", "s1"}, {"via", "cli"}}}});
  ASSERT_EQ(side.Answer("w", 120s)["payload"]["status"], "done") << side.Err();
  auto report = side.WaitFor([](const Json& l) {
    return l["type"] == "chat_update" &&
           base::Contains(l["payload"]["message"].value("content", ""), "Workflow Completed");
  });
  ASSERT_TRUE(report) << side.Err();

  // The four steps of /code-review asked the model, each after the first with the
  // target and every earlier finding whole.
  std::vector<std::string> asked;
  for (const auto& r : model.Requests()) {
    if (base::Contains(r.path, "chat/completions")) asked.push_back(LastUserText(r));
  }
  ASSERT_EQ(asked.size(), 4u);
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_TRUE(base::Contains(asked[i], "TARGET-42")) << asked[i];
    for (size_t earlier = 1; earlier <= i; ++earlier) {
      EXPECT_TRUE(base::Contains(asked[i], "END-OF-FINDING-" + std::to_string(earlier))) << asked[i];
    }
  }

  // The report holds every step's whole answer, the final one too.
  const std::string text = (*report)["payload"]["message"]["content"];
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(base::Contains(text, Finding("FINDING-" + std::to_string(i)))) << text;
  EXPECT_FALSE(base::Contains(text, "(truncated)")) << text;
  EXPECT_EQ((*report)["payload"]["session_id"], "s1");

  // The session that ran it keeps the command and the report: a resumed session shows it.
  side.Send({{"id", "g"}, {"type", "get_session_snapshot"}, {"payload", {{"session_id", "s1"}}}});
  const std::string kept = side.Answer("g").dump();
  EXPECT_TRUE(base::Contains(kept, "/code-review src/login.cpp TARGET-42")) << kept;
  EXPECT_TRUE(base::Contains(kept, "END-OF-FINDING-4")) << kept;
  std::string file;
  for (int i = 0; i < 100 && !base::Contains(file, "END-OF-FINDING-4"); ++i) {
    file = platform::ReadFile(home.path() / ".quorvane" / "sessions" / "s1.json").value_or("");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(base::Contains(file, "END-OF-FINDING-4")) << file;
}

// A HOME whose settings point at `model`, a workspace, and the sidecar on them with
// session s1.
struct SidecarPlace {
  explicit SidecarPlace(const test::HttpServer& model,
                        std::string_view settings = R"({"provider":{"provider":"openai","model":"mock-model"}})") {
    home.Write(".quorvane/settings.json", std::string(settings));
    home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                          "    base_url: " + model.url() + "/v1\n"
                                          "    models:\n      - {id: mock-model, supports_tools: true}\n");
    side = std::make_unique<Sidecar>(home.path(), ws.path(),
                                     std::vector<std::string>{"OPENAI_API_KEY=sk-wf", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"});
    side->Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    EXPECT_EQ(side->Answer("c")["type"], "session_created") << side->Err();
  }
  // Runs the prompt, saying yes to every question, until its answer "done".
  void Chat(const std::string& id, const std::string& content) { (void)side->Converse(id, content); }
  fs::path Sessions() const { return home.path() / ".quorvane" / "sessions"; }

  test::TempDir home{"qv-dr-home"};
  test::TempDir ws{"qv-dr-ws"};
  std::unique_ptr<Sidecar> side;
};

// The file once it holds `part` (sessions are saved in the background); its last text.
std::string FileHolding(const fs::path& path, const std::string& part) {
  std::string text;
  for (int i = 0; i < 200 && !base::Contains(text, part); ++i) {
    text = platform::ReadFile(path).value_or("");
    if (!base::Contains(text, part)) std::this_thread::sleep_for(50ms);
  }
  return text;
}

// The model submits a plan, the user approves it, and "/implement" gets a reply that is
// no JSON summary: the implementation session still starts with the plan's content.
TEST(DelegatedResults, AHandOverWithoutTheModelsSummaryCarriesTheApprovedPlan) {
  test::HttpServer model;
  SidecarPlace place(model);
  const std::string plan = "# Login page\n1. Build the form PLAN-STEP-ONE\n2. Wire the api PLAN-STEP-TWO\n";
  model.Enqueue("/v1/chat/completions", test::ToolCallTurn("p", "submit_plan", {{"title", "Login"}, {"content", plan}}));
  model.Enqueue("/v1/chat/completions", test::AnswerTurn("a", "Plan submitted."));
  place.Chat("m1", "Create a plan for the login page");
  auto with_artifact = place.side->WaitFor([](const Json& l) {
    return l["type"] == "chat_update" && l["payload"]["message"].contains("artifacts");
  });
  ASSERT_TRUE(with_artifact);
  const Json artifact = (*with_artifact)["payload"]["message"]["artifacts"][0];
  place.side->Send({{"id", "d"},
                    {"type", "plan_decision"},
                    {"payload", {{"session_id", "s1"}, {"artifact_id", artifact["id"]}, {"path", artifact["path"]},
                                 {"decision", "approve"}}}});
  ASSERT_EQ(place.side->Answer("d")["payload"]["decision"], "implement");

  model.Enqueue("/v1/chat/completions",
                test::HttpResponse::Json(200, R"({"id":"h","choices":[{"index":0,"finish_reason":"stop","message":)"
                                              R"({"role":"assistant","content":"Sure, here is what we planned."}}]})"));
  place.Chat("m2", "/implement");
  auto started = place.side->WaitFor([](const Json& l) {
    return l["type"] == "chat_update" &&
           base::StartsWith(l["payload"]["message"].value("content", ""), "🚀 **Implementation Session Started**");
  });
  ASSERT_TRUE(started) << place.side->Err();
  const std::string shown = (*started)["payload"]["message"]["content"];
  EXPECT_TRUE(base::Contains(shown, "PLAN-STEP-ONE") && base::Contains(shown, "PLAN-STEP-TWO")) << shown;
  const std::string next = (*started)["payload"]["session_id"];
  const std::string file = FileHolding(place.Sessions() / (next + ".json"), "PLAN-STEP-TWO");
  EXPECT_TRUE(base::Contains(file, "PLAN-STEP-ONE") && base::Contains(file, "PLAN-STEP-TWO")) << file;
}

// A PDF and an image reach the model as their text, through document_parse and through
// an @mention, never as raw bytes; a binary file that is neither is not pasted.
TEST(DelegatedResults, DocumentsReachTheModelAsText) {
  test::HttpServer model;
  SidecarPlace place(model);
  const fs::path data = fs::path(platform::env::Get("QV_TEST_DATA")) / "attachments";
  fs::copy_file(data / "invoice.pdf", place.ws.path() / "invoice.pdf");
  fs::copy_file(data / "invoice.png", place.ws.path() / "scan.png");
  place.ws.Write("blob.bin", std::string("\x00\x01RAW-BYTES\x00\xff", 14));

  model.Enqueue("/v1/chat/completions", test::ToolCallsTurn("d", {{"document_parse", {{"path", "invoice.pdf"}}},
                                                                  {"document_parse", {{"path", "scan.png"}}}}));
  model.Enqueue("/v1/chat/completions", test::AnswerTurn("a", "Read them."));
  place.Chat("m1", "parse the invoice");
  std::vector<std::string> results;
  for (const auto& r : model.Requests()) {
    if (auto got = test::ToolResults(r); got.size() > results.size()) results = got;
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(base::Contains(results[0], "Invoice total 4217 euros")) << results[0];
  EXPECT_TRUE(base::Contains(results[1], "4217")) << results[1];

  model.Enqueue("/v1/chat/completions", test::AnswerTurn("b", "Seen."));
  place.Chat("m2", "look at @scan.png and @blob.bin");
  const std::string sent = LastUserText(model.Requests().back());
  EXPECT_TRUE(base::Contains(sent, "4217")) << sent;
  EXPECT_FALSE(base::Contains(sent, "PNG")) << "the image's bytes were pasted:\n" << sent;
  EXPECT_FALSE(base::Contains(sent, "RAW-BYTES")) << sent;
}

}  // namespace
}  // namespace quorvane::cmd
