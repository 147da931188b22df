// Headless tests of the terminal UI model: a fake agent behind the UI's agent port, a
// model built over a settings store in a temporary folder, keys by name, and the
// toolkit's Stepper running the model's commands on the test's thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "support/fixtures.hpp"
#include "tui/agent_port.hpp"
#include "tui/kit/program.hpp"
#include "tui/model.hpp"

namespace quorvane::test {

class FakePlan : public tui::PlanPort {
 public:
  std::vector<tui::PlanTask> tasks;
  std::vector<tui::PlanTask> GetTasks() override { return tasks; }
  base::Result<std::string> AddTask(const std::string& title, const std::string&) override;
  base::Status UpdateTaskStatus(const std::string& id, const std::string& status) override;
  base::Status RemoveTask(const std::string& id) override;
};

class FakeAgent : public tui::AgentPort {
 public:
  // What a run does; the default answers "Hello" then "Hello world".
  std::function<base::Status(const tui::ChatPrompt&, const tui::ChatSink&)> script;
  std::vector<tui::ChatPrompt> prompts;
  std::atomic<int> aborts{0};
  std::vector<std::string> main_sessions;
  std::unique_ptr<FakePlan> plan;  // absent: no plan manager
  int sessions_made = 0;
  std::shared_ptr<config::ProvidersManager> providers;  // absent: none
  std::vector<tui::SessionSummary> sessions;             // what ListSessions gives
  std::vector<std::string> resumed;                      // ids given to ResumeSession
  std::optional<tui::SecurityStatus> security;
  // What CompactContextNow gives (nothing compacted by default).
  std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> compaction;

  base::Status Chat(const base::Context& ctx, const tui::ChatPrompt& prompt, const tui::ChatSink& sink) override;
  void AbortCurrentSession() override { ++aborts; }
  std::string CreateSession() override { return "session-" + std::to_string(++sessions_made); }
  void SetMainSessionID(const std::string& id) override { main_sessions.push_back(id); }
  tui::PlanPort* Plans() override { return plan.get(); }
  std::vector<tui::SessionSummary> ListSessions() override { return sessions; }
  // Stored conversations by session id; ResumeSession refuses an id not here.
  std::map<std::string, std::vector<tui::StoredMessage>> stored;
  base::Result<std::vector<tui::StoredMessage>> ResumeSession(const std::string& id) override {
    resumed.push_back(id);
    auto it = stored.find(id);
    if (it == stored.end()) return base::Fail(base::Errorf("session {} does not exist", id));
    return it->second;
  }
  std::optional<tui::SecurityStatus> Security() override { return security; }
  // The session's queue in delivery order: the steered prompts first, each kind in
  // arrival order.
  std::deque<tui::QueuedPrompt> queue;
  size_t steered = 0;  // how many of the queue's first prompts were steered
  base::Result<std::string> QueuePrompt(const tui::ChatPrompt& prompt, bool steer) override {
    tui::QueuedPrompt q{.ID = "q" + std::to_string(++queued_made), .Prompt = prompt};
    queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(steer ? steered++ : queue.size()), q);
    return q.ID;
  }
  std::optional<tui::QueuedPrompt> TakeQueuedPrompt(const std::string&) override {
    if (queue.empty()) return std::nullopt;
    tui::QueuedPrompt q = queue.front();
    queue.pop_front();
    if (steered > 0) --steered;
    return q;
  }
  bool HasQueuedPrompts(const std::string&) override { return !queue.empty(); }
  int queued_made = 0;
  std::pair<protocol::ContextStatus, std::optional<protocol::ContextCompactionEvent>> CompactContextNow(
      const base::Context&, const std::string&) override {
    return compaction;
  }
  std::shared_ptr<config::ProvidersManager> Providers() override { return providers; }
};

// A key by its name ("enter", "ctrl+c", "alt+enter", "shift+tab", "space", "a").
tui::kit::Key KeyNamed(const std::string& name);

struct UiHarness {
  explicit UiHarness(bool with_agent = true, int width = 80, int height = 30);

  // Sends keys by name; `Type` sends each character of the text as a key.
  void Key(const std::string& name) { stepper->Send(tui::kit::Msg(KeyNamed(name))); }
  void Type(const std::string& text);
  void Send(tui::kit::Msg m) { stepper->Send(std::move(m)); }
  // Delivers what waits in the channel.
  void Settle() { stepper->Settle(); }
  // The text of the last history block.
  std::string LastText() const;

  // The screens are checked in their colours, whatever the environment asks for.
  ScopedEnv no_color{"NO_COLOR", std::nullopt};
  ScopedEnv quorvane_no_color{"QUORVANE_NO_COLOR", std::nullopt};
  TempDir dir{"qv-tui"};
  std::shared_ptr<config::Store> store;
  std::shared_ptr<tui::kit::Channel> chan = std::make_shared<tui::kit::Channel>(100);
  std::shared_ptr<FakeAgent> agent;
  std::unique_ptr<tui::Model> model;
  std::unique_ptr<tui::kit::Stepper> stepper;
};

}  // namespace quorvane::test
