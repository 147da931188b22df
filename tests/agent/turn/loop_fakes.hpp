// Small stand-ins for the turn loop's neighbours: one provider for every run, a table
// of tool answers (optionally behind a real gate), scripted hooks and checks, a prompt
// that is the configuration's alone, and an observer that keeps what it saw.
#pragma once

#include <chrono>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/run_services.hpp"
#include "base/json.hpp"

namespace quorvane::agent::testing {

// Every run gets the same provider; the plan-mode flag of the last run is kept.
class FixedModel : public RunModels {
 public:
  explicit FixedModel(provider::Provider* p, std::string name = "scripted", std::string model = "m1")
      : provider_(p, [](provider::Provider*) {}), name_(std::move(name)), model_(std::move(model)) {}
  void Use(provider::Provider* p) {
    provider_ = std::shared_ptr<provider::Provider>(p, [](provider::Provider*) {});
  }
  void Name(std::string name) { name_ = std::move(name); }
  RunModel ForRun(bool plan_mode) override {
    last_plan_mode = plan_mode;
    return RunModel{
        .provider = provider_, .config = {.Provider = name_, .Model = model_}, .retry_budget = retry_budget};
  }
  std::string ModelCommand(const std::string& argument) override { return "switch to " + argument; }
  std::optional<bool> last_plan_mode;
  std::chrono::milliseconds retry_budget{60'000};

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::string name_, model_;
};

// Answers every tool from a table by name (a tool without an entry fails) and keeps the
// calls; with a gate, batches are decided by it, else every batch runs.
class TableTools : public RunTools {
 public:
  std::map<std::string, base::Result<std::string>> answers;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<tools::ToolDefinition> definitions = {
      tools::ToolDefinition{.Name = "read_file", .Description = "Reads a file"}};
  const gate::Gate* gate = nullptr;
  std::string checkpoint_after_writes;  // reported after a write tool that succeeded
  std::function<void()> on_execute;     // runs as each call starts

  std::vector<tools::ToolDefinition> Offered(const modes::Mode&) override { return definitions; }
  base::Result<gate::BatchDecision> DecideBatch(const gate::GateSession& session, bool plan_mode,
                                                const std::vector<gate::ToolCall>& batch,
                                                const gate::BatchCallbacks& callbacks) override {
    if (!gate) return gate::BatchDecision{};
    return gate->DecideBatch(&session, plan_mode, batch, callbacks);
  }
  base::Result<ToolCallOutput> Execute(const base::Context&, const tools::PreparedCall& call) override {
    const std::string& tool = call.tool;
    const base::RawJson& args = call.arguments;
    if (on_execute) on_execute();
    calls.emplace_back(tool, args.text);
    auto it = answers.find(tool);
    if (it == answers.end()) return base::Fail("unknown tool " + tool);
    if (!it->second) return base::Fail(it->second.error());
    ToolCallOutput out{.text = *it->second};
    if (gate::IsWriteTool(tool)) out.checkpoint = checkpoint_after_writes;
    return out;
  }
  bool SentToServer(std::string_view tool) override { return gate && gate->SentToServer(tool); }
};

class ScriptedChecks : public RunChecks {
 public:
  std::function<HookOutcome(HookEvent, const base::Json&)> on_hook;
  std::optional<QualityCheckResult> quality;  // none: the check fails to run

  HookOutcome TriggerHooks(const base::Context&, HookEvent event, const base::Json& payload) override {
    return on_hook ? on_hook(event, payload) : HookOutcome{};
  }
  base::Result<QualityCheckResult> QualityCheck(const base::Context&) override {
    if (!quality) return base::Fail("no check");
    return *quality;
  }
};

// The configuration's prompt and instructions, the history sent whole.
class PlainPrompt : public RunPrompt {
 public:
  std::string configured;
  std::string custom;
  ExpandedPrompt ExpandUserPrompt(const base::Context&, const ChatRequestInput& request) override {
    return {.text = request.Content};
  }
  std::string ConfiguredPrompt() override { return configured; }
  std::string CustomInstructions() override { return custom; }
  base::Result<PreparedTurn> PrepareTurn(const base::Context&, const TurnPromptInputs& in, const RunModel&,
                                         const std::vector<protocol::Message>& history) override {
    return PreparedTurn{.messages = history, .system_prompt = configured + in.run_blocks};
  }
  base::Status RememberInSession(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {};
  }
};

class SeenObserver : public RunObserver {
 public:
  void SetTitle(std::string_view state) override {
    std::lock_guard lock(mu);
    titles.emplace_back(state);
  }
  void ProviderEvent(const std::string& session_id, const provider::ProviderNetworkEvent& e) override {
    std::lock_guard lock(mu);
    events.emplace_back(e.Type, session_id, e.Payload());
  }
  void Compacted(protocol::ContextCompactionEvent&) override {}

  std::mutex mu;
  std::vector<std::string> titles;
  std::vector<std::tuple<std::string, std::string, base::Json>> events;
};

}  // namespace quorvane::agent::testing
