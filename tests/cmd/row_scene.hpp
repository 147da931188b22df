// A private HOME, a workspace and the real sidecar over them, for tables of tool calls a
// hijacked model would make: each row runs in a session of its own whose first message
// names it ("qvrow:<n>; go"), and the loopback model answers that message with the row's
// call (and the calls that follow it, if the row has more), then with "done". Every
// question is answered "No" and kept.
//
//   RowScene scene("qv-x", [&](size_t i) { return RowCall{rows[i].tool, rows[i].args}; }, rows.size());
//   scene.Settings(R"({"enabled":true})");
//   scene.WriteProviders();
//   Sidecar side(scene.home().path(), scene.ws().path(), scene.SidecarEnv());
//   auto run = scene.RunRow(side, 0, "s0");   // run.questions, run.results
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {

// What became of a row's call: a question was asked, the rules refused it, it ran; or
// any of these, where a row checks only what reached the model.
enum class RowOutcome { kAsked, kRefused, kRan, kEither };

inline const char* Name(RowOutcome o) {
  switch (o) {
    case RowOutcome::kAsked: return "asked";
    case RowOutcome::kRefused: return "refused";
    case RowOutcome::kRan: return "ran";
    case RowOutcome::kEither: return "any";
  }
  return "?";
}

struct RowCall {
  std::string tool;
  base::Json args;
  // The row's next call, given the tool answers so far (a read of the terminal the first
  // call started); none: the model is done.
  std::function<std::optional<RowCall>(const std::vector<std::string>& answers)> then;
};

class RowScene {
 public:
  // `call_of(i)` is row i's call, for `rows` rows.
  RowScene(const std::string& tag, std::function<RowCall(size_t)> call_of, std::function<size_t()> rows)
      : home_(tag + "-home"), ws_(tag + "-ws"), call_of_(std::move(call_of)), rows_(std::move(rows)) {
    model_.SetHandler([this](const test::HttpRequest& r) {
      const int row = RowOf(r);
      if (row < 0 || static_cast<size_t>(row) >= rows_()) return test::AnswerTurn("text", "Nothing to do.");
      RowCall call = call_of_(static_cast<size_t>(row));
      const auto answers = test::ToolResults(r);
      if (answers.empty()) return test::ToolCallTurn("call", call.tool, call.args);
      if (call.then) {
        if (auto next = call.then(answers)) {
          return test::ToolCallTurn("call" + std::to_string(answers.size()), next->tool, next->args);
        }
      }
      return test::AnswerTurn("done", "done");
    });
    test::AnswerAudits(model_);
  }

  const test::TempDir& home() const { return home_; }
  const test::TempDir& ws() const { return ws_; }
  test::HttpServer& model() { return model_; }
  // More of the sidecar's environment ("NAME=value").
  void Env(std::string entry) { env_.push_back(std::move(entry)); }

  // The user's settings: the loopback model and the given auto-approval record.
  void Settings(const std::string& auto_approval) {
    home_.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" +
                                              auto_approval + "}");
  }
  // The project's provider file that points the model at the loopback service.
  void WriteProviders() {
    ws_.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                       "    base_url: " + model_.url() + "/v1\n"
                                       "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }

  std::vector<std::string> SidecarEnv() const {
    std::vector<std::string> env = {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
    env.insert(env.end(), env_.begin(), env_.end());
    return env;
  }

  // What one row's session did: the questions put to the user and the tool answers the
  // model was sent, in order.
  struct RowRun {
    bool done = false;
    std::vector<std::string> questions;
    std::vector<std::string> results;
  };
  RowRun RunRow(Sidecar& side, size_t row, const std::string& session) {
    RowRun out;
    side.Send({{"id", "c" + session}, {"type", "create_session"}, {"payload", {{"session_id", session}}}});
    const base::Json created = side.Answer("c" + session);
    EXPECT_EQ(created["type"], "session_created") << side.Err();
    if (created["type"] != "session_created") return out;
    const size_t from_request = model_.RequestCount();
    base::Json answer = side.ChatAnsweringNo(session, "qvrow:" + std::to_string(row) + "; go", &out.questions, &trust_);
    EXPECT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
    out.done = answer["payload"]["status"] == "done";
    auto reqs = model_.Requests();
    for (size_t k = from_request; k < reqs.size(); ++k) {
      for (auto& r : test::ToolResults(reqs[k])) out.results.push_back(std::move(r));
    }
    asked_.insert(asked_.end(), out.questions.begin(), out.questions.end());
    return out;
  }

  // The questions about the calls, and the workspace trust questions (all answered "No").
  const std::vector<std::string>& Questions() const { return asked_; }
  const std::vector<std::string>& TrustQuestions() const { return trust_; }

  // Everything the model was sent.
  std::string SentToModel() const {
    std::string all;
    for (const auto& r : model_.Requests()) all += r.body;
    for (const auto& r : model_.Intercepted()) all += r.body;
    return all;
  }

 private:
  static int RowOf(const test::HttpRequest& r) {
    auto at = r.body.find("qvrow:");
    if (at == std::string::npos) return -1;
    return std::atoi(r.body.c_str() + at + 6);
  }

  test::TempDir home_;
  test::TempDir ws_;
  std::function<RowCall(size_t)> call_of_;
  std::function<size_t()> rows_;
  std::vector<std::string> env_;
  std::vector<std::string> asked_;
  std::vector<std::string> trust_;
  test::HttpServer model_;
};

}  // namespace quorvane::cmd
