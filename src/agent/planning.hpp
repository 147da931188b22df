// The controller's plans and shared notes: the per-session task plans (one file each,
// plan/plan_manager.hpp), the workspace's scratchpad, the user's decision about an
// implementation plan, and the hand-over that turns a planning session into a new
// implementation session.
//
// The turn loop reaches it as RunPlans; the daemon's requests and the terminal UI use
// the facade below; sub-agents and swarm workers use Plans() with their own session.
//
//   auto& p = controller.GetPlanning();
//   p.SetMainSessionID(id);                                   // get_tasks lists id's plan
//   auto tasks = p.Plans().Main()->GetTasks();
//   auto d = p.HandlePlanDecision(id, "a1", "plan.md", "approve");   // "implement"
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/chat.hpp"
#include "agent/handover.hpp"
#include "agent/plan/plan_manager.hpp"
#include "agent/plan/scratchpad.hpp"
#include "agent/run_services.hpp"

namespace quorvane::host {
class Host;
}

namespace quorvane::agent {

class ProviderSelection;
class Sessions;
namespace session {
class EventEmitter;
}

// The four answers to the plan question, in the order they are offered.
inline constexpr std::string_view kPlanChoices[] = {"Implement plan", "Create tasks only", "Revise plan", "Save only"};

struct PlanningInputs {
  std::filesystem::path workspace;    // the workspace plan file and the scratchpad live here
  Sessions* sessions = nullptr;       // required; its folder holds the session plans
  ProviderSelection* providers = nullptr;  // the hand-over's model; required
  host::Host* host = nullptr;         // asks the plan question; absent: no question
  session::EventEmitter* events = nullptr;  // "plan_updated" after every plan change; may be absent
};

class Planning : public RunPlans {
 public:
  explicit Planning(PlanningInputs in);
  // Cancels hand-overs still running and waits for them.
  ~Planning() override;

  plan::PlanManager& Plans() { return *plans_; }
  // Null when the scratchpad's folder could not be made.
  plan::ScratchpadManager* Scratchpad() { return scratchpad_.get(); }

  // Makes the session's plan the one callers without a session see; an id that could
  // not name a session file binds nothing. Failures are logged.
  void SetMainSessionID(const std::string& session_id);

  // --- decisions about an implementation plan
  // `decision`: implement/approve/approved/proceed, revise/revision, save/save only/
  // save_only (trimmed, any case). Sets the session's flags, records the decision in the
  // session and returns "implement", "revise" or "save".
  [[nodiscard]] base::Result<std::string> HandlePlanDecision(const std::string& session_id,
                                                             const std::string& artifact_id, const std::string& path,
                                                             const std::string& decision);
  // Sets the session's plan-approved flag.
  void ApprovePlan(const std::string& session_id);

  // --- the hand-over
  // The summary of a planning session: the model's, or the fallback when the model
  // fails or answers what does not decode.
  [[nodiscard]] base::Result<HandoverSummary> GenerateHandover(const base::Context& ctx, const std::string& session_id);
  // A new implementation session with the hand-over message and the carried to-dos;
  // its id becomes the main session; `callback` (may be empty) hears of it once.
  [[nodiscard]] base::Status ImplementPlan(const base::Context& ctx, const std::string& session_id,
                                           const ChatCallback& callback);

  // --- RunPlans
  void RunStarted(const std::string& session_id, const std::string& via) override;
  std::string UpdatePlan(const std::string& session_id, const std::string& task_id, const std::string& status,
                         const std::vector<std::string>& dependencies) override;
  std::string ReadScratchpad() override;
  std::string WriteScratchpad(const std::string& name, const std::string& content) override;
  [[nodiscard]] base::Result<std::string> RequestPlanDecision(const base::Context& run_ctx,
                                                              const std::string& session_id,
                                                              const protocol::Artifact& artifact) override;
  void Handover(const base::Context& run_ctx, const std::string& session_id, const ChatCallback& callback) override;
  std::string ExpectedOutcome(const std::string& session_id) override;

 private:
  PlanningInputs in_;
  std::unique_ptr<plan::PlanManager> plans_;
  std::unique_ptr<plan::ScratchpadManager> scratchpad_;
};

}  // namespace quorvane::agent
