// What the message-road and button tests share: a real agent controller over a
// loopback chat-completions service and a native host (which cannot ask anything), live
// mode with recording fakes of both bots, a HOME and a workspace of their own, and a
// record of live mode's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/controller.hpp"
#include "host/native_host.hpp"
#include "livemode/controller.hpp"
#include "support/fake_messengers.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace quorvane::livemode {

using nlohmann::json;

// One chat-completions stream event.
inline std::string ChatEvent(const json& j) { return test::SseEvent(j.dump()); }

// A stream that answers with text.
inline test::HttpResponse TextStream(const std::string& text) {
  return test::HttpResponse::Sse({
      ChatEvent({{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}}),
      ChatEvent({{"id", "r"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}),
      ChatEvent(
          {{"id", "r"}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}}}}),
      test::SseEvent("[DONE]"),
  });
}

// A stream that calls one tool.
inline test::HttpResponse ToolCallStream(const std::string& id, const std::string& tool, const json& args) {
  json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  return test::HttpResponse::Sse({
      ChatEvent(
          {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}),
      ChatEvent(
          {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
      test::SseEvent("[DONE]"),
  });
}

// A gate a served stream waits on until the test opens it; shared, since the server may
// still enter it after a test body returned.
struct StreamGate {
  void Hold() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }))
        << "the stream was never asked for";
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

// A text stream whose service holds the answer until the gate opens.
inline test::HttpResponse HeldTextStream(const std::string& text, std::shared_ptr<StreamGate> gate) {
  return test::HttpResponse::Chunked({
      test::BodyPiece{.gate = [gate] { gate->Hold(); }},
      test::BodyPiece{
          .data = ChatEvent(
              {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}})},
      test::BodyPiece{
          .data = ChatEvent(
              {{"id", "r"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})},
      test::BodyPiece{.data = test::SseEvent("[DONE]")},
  });
}

// What live mode reported to the front end, in order.
class Reports {
 public:
  void Attach(Controller& c);
  std::vector<HalvoActivity> Activities() const;
  // "stage:source:username:preview" of every activity.
  std::vector<std::string> ActivityLabels() const;
  std::vector<agent::ChatUpdate> Updates() const;
  void Clear();
  // Waits until `n` activities of `stage` came (at most 30 s).
  void WaitStage(std::string_view stage, size_t n = 1);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HalvoActivity> activities_;
  std::vector<agent::ChatUpdate> updates_;
};

// The agent as live mode sees it: every call goes on to the real one, and the events
// its listeners have returned from are counted, so that a test can wait until live mode
// handled an event before it checks what that must not have done.
class ObservedAgent : public agent::ChatPort {
 public:
  // The agent the calls go to; the counts start again.
  void Bind(agent::ChatPort* agent);
  // Waits until listeners returned from `n` events of `type` since Bind (at most 30 s).
  void WaitHandled(agent::session::EventType type, size_t n);

  base::Status Chat(const base::Context& ctx, const agent::ChatRequestInput& request,
                    const agent::ChatCallback& callback = {}) override {
    return agent_->Chat(ctx, request, callback);
  }
  void SubscribeEvents(agent::session::EventListener listener) override;
  agent::Sessions& GetSessions() override { return agent_->GetSessions(); }
  agent::RunAborts& GetAborts() override { return agent_->GetAborts(); }
  void SetLiveMode(std::shared_ptr<tools::LiveModeProvider> provider) override {
    agent_->SetLiveMode(std::move(provider));
  }
  std::string PlanContext(const std::string& session_id) override { return agent_->PlanContext(session_id); }

 private:
  agent::ChatPort* agent_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<agent::session::EventType, size_t> handled_;
};

class RoadTest : public ::testing::Test {
 protected:
  // Live mode goes first: its tasks run the agent's turns.
  void TearDown() override {
    if (agent_) agent_->SetLiveMode(nullptr);
    live_.reset();
  }
  // Builds the agent and live mode; live mode is started and enabled unless told.
  void Build(Config cfg, bool enable = true, std::function<void(agent::Config&)> agent_cfg = {});
  std::string ModelURL() const { return model_.url() + "/v1/chat/completions"; }
  // The user's text of the n-th model request (its last user message).
  std::string Prompt(size_t n) const;
  size_t SessionCount() { return agent_->GetSessions().ListSessions().size(); }
  void Serve(test::HttpResponse r) { model_.Enqueue("/v1/chat/completions", std::move(r)); }

  // Live mode's clock (progress edits, the chat-update throttle): frozen unless the
  // test gives it a step, by which it moves at every reading.
  void ClockStep(std::chrono::milliseconds d) { clock_step_ms_ = d.count(); }
  // The system prompt of the n-th model request.
  std::string SystemPrompt(size_t n) const;

  test::TempHome home_;
  test::TempWorkspace ws_;
  std::atomic<int64_t> clock_ms_{1000000};
  std::atomic<int64_t> clock_step_ms_{0};
  test::HttpServer model_;
  ObservedAgent observed_;  // live mode's agent: outlives the real one, whose events it counts
  std::unique_ptr<agent::Controller> agent_;
  test::FakeMessengers bots_;
  Reports reports_;
  std::shared_ptr<Controller> live_;  // after the agent: destroyed first
};

}  // namespace quorvane::livemode
