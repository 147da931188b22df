/*
 * Builds the whole road a message travels in these tests: test bots, the live-mode controller, the
 * agent controller, and a model server that keeps the requests it gets. Live mode talks to the
 * agent through an observer that counts each event once live mode has handled it, while a second
 * recorder keeps the activities and chat updates live mode reports. Both arrive on other threads,
 * so tests wait on these records instead of sleeping. The prompt readers then look at what reached
 * the model.
 */
#include "road_fixture.hpp"

#include <fmt/core.h>

namespace quorvane::livemode {

void Reports::Attach(Controller& c) {
  c.SetOnActivity([this](const HalvoActivity& a) {
    std::lock_guard lock(mu_);
    activities_.push_back(a);
    cv_.notify_all();
  });
  // Wakes nobody, because the only wait here is for activities; a test reads the updates after
  // some other wait.
  c.SetOnChatUpdate([this](const agent::ChatUpdate& u) {
    std::lock_guard lock(mu_);
    updates_.push_back(u);
  });
}

// Later waits count from zero again, so a stage seen before the clear no longer satisfies them.
void Reports::Clear() {
  std::lock_guard lock(mu_);
  activities_.clear();
  updates_.clear();
}

std::vector<HalvoActivity> Reports::Activities() const {
  std::lock_guard lock(mu_);
  return activities_;
}

std::vector<std::string> Reports::ActivityLabels() const {
  std::vector<std::string> out;
  // Works on a copy, so the lock is not held while formatting. An activity with only a stage and a
  // source reads "receiving:telegram::".
  for (const auto& a : Activities())
    out.push_back(fmt::format("{}:{}:{}:{}", a.Stage, a.Source, a.Username, a.Preview));
  return out;
}

std::vector<agent::ChatUpdate> Reports::Updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

// Satisfied by n or more matching activities since the last Clear, including ones that came before
// the call. A timeout records a failure and returns.
void Reports::WaitStage(std::string_view stage, size_t n) {
  std::unique_lock lock(mu_);
  const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
    size_t seen = 0;
    for (const auto& a : activities_) seen += a.Stage == stage ? 1 : 0;
    return seen >= n;
  });
  EXPECT_TRUE(ok) << "fewer than " << n << " \"" << stage << "\" activities";
}

void ObservedAgent::Bind(agent::ChatPort* agent) {
  std::lock_guard lock(mu_);
  // Kept without ownership, and needed before SubscribeEvents, which calls straight through it.
  agent_ = agent;
  handled_.clear();
}

void ObservedAgent::WaitHandled(agent::session::EventType type, size_t n) {
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return handled_[type] >= n; }))
      << "live mode handled " << handled_[type] << " of " << n << " \"" << agent::session::EventTypeName(type)
      << "\" events";
}

void ObservedAgent::SubscribeEvents(agent::session::EventListener listener) {
  agent_->SubscribeEvents([this, listener = std::move(listener)](const agent::session::Event& e) {
    // Runs first and outside the lock. Counting afterwards is what lets WaitHandled promise that
    // live mode is done with the event, not merely that it was sent.
    listener(e);
    std::lock_guard lock(mu_);
    ++handled_[e.Type];
    cv_.notify_all();
  });
}

// A failed ASSERT in here ends only Build, not the calling test, which would go on without a live
// controller.
void RoadTest::Build(Config cfg, bool enable, std::function<void(agent::Config&)> agent_cfg) {
  auto ac = std::make_shared<agent::Config>();
  ac->Provider = {.Provider = "openai", .APIKey = "sk-test", .Model = "gpt-test", .BaseURL = model_.url() + "/v1"};
  if (agent_cfg) agent_cfg(*ac);
  auto built =
      agent::NewController(ac, agent::ControllerDeps{.Host = std::make_shared<host::NativeHost>(ws_.path().string()),
                                                     .GlobalDir = home_.ProductDir().string()});
  ASSERT_TRUE(built) << built.error().message();
  agent_ = std::move(*built);
  // Must come before New, which is handed the observer and may use the agent behind it.
  observed_.Bind(agent_.get());
  // Each reading returns the current value and then moves the clock on by the step: from 1000 with
  // step 5 it gives 1000, then 1005. A step of 0 holds time still.
  auto live = New(cfg, &observed_, {.messengers = &bots_, .now = [this] {
                                        return base::Clock::time_point(
                                            std::chrono::milliseconds(clock_ms_.fetch_add(clock_step_ms_.load())));
                                      }});
  ASSERT_TRUE(live) << live.error().message();
  live_ = *live;
  // Attached before Start and Enable, so their reports are recorded too.
  reports_.Attach(*live_);
  agent_->SetLiveMode(live_);
  live_->Start(base::Context::Background());
  if (enable) live_->Enable(base::Context::Background());
}

// Counts requests from zero and returns the first system message with plain text. A request that
// never came gives an empty string without failing the test, unlike Prompt.
std::string RoadTest::SystemPrompt(size_t n) const {
  auto requests = model_.Requests();
  if (n >= requests.size()) return "";
  auto body = json::parse(requests[n].body, nullptr, false);
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
  }
  return "";
}

std::string RoadTest::Prompt(size_t n) const {
  auto requests = model_.Requests();
  if (n >= requests.size()) {
    ADD_FAILURE() << "model request " << n << " never came (" << requests.size() << " came)";
    return "";
  }
  auto body = json::parse(requests[n].body, nullptr, false);
  // Overwritten on each match, so the newest user text wins over the earlier turns sent along with
  // it.
  std::string last;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
  }
  return last;
}

}  // namespace quorvane::livemode
