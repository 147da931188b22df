#include "agent/swarm_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agent/plan/task_tools.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "protocol/context_values.hpp"
#include "tools/args.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent {

namespace {

namespace log = base::log;

// The plan of `session_id`, or null (logged) when it cannot be had.
std::shared_ptr<plan::TaskPlan> PlanOf(plan::PlanManager& plans, const std::string& session_id) {
  auto plan = plans.ForSession(session_id);
  if (!plan) {
    log::Printf("[Swarm] No plan for session {}: {}", session_id, plan.error().message());
    return nullptr;
  }
  return std::move(*plan);
}

void LogPlanFailure(std::string_view what, const std::string& session_id, const base::Status& st) {
  if (!st) log::Printf("[Swarm] Failed to {} in the plan of session {}: {}", what, session_id, st.error().message());
}

// ------------------------------------------------------------------ start_swarm

struct Role {
  std::string_view title;
  std::string_view text;
};

constexpr Role kRoles[] = {
    {"Architecture Analysis",
     "You are a senior software architect. Analyze module boundaries, control flow, state management, provider/tool "
     "abstractions, and subagent orchestration. Report concrete risks and targeted improvements with file references."},
    {"Reliability and Runtime Analysis",
     "You are a reliability engineer. Analyze error handling, cancellation, concurrency, background worker lifecycle, "
     "logging, retries, filesystem/git isolation, and recovery behavior. Report concrete failure modes and fixes with "
     "file references."},
    {"Security and Permission Analysis",
     "You are a security reviewer for an IDE coding agent. Analyze command execution, file write boundaries, approval "
     "flows, secret handling, MCP/tool permissions, and workspace isolation. Report vulnerabilities and mitigations "
     "with file references."},
    {"Testing and Developer Experience Analysis",
     "You are a senior test engineer. Analyze existing tests, missing regression coverage, build scripts, "
     "extension/core integration risks, and developer workflow pain points. Propose focused tests and quick wins with "
     "file references."},
    {"Frontend and Extension UX Analysis",
     "You are a VS Code extension UX engineer. Analyze chat streaming, permission UI, task progress, session state, "
     "logs, and error surfacing. Report UX/runtime issues and practical fixes with file references."},
};

constexpr std::string_view kDefaultGoal =
    "Analyze the current project comprehensively and identify architecture, reliability, security, testing, and "
    "developer-experience improvements.";
constexpr std::string_view kFastSuffix =
    "\n\nFAST BOUNDED MODE: inspect only the highest-signal files, prefer grouped reads/searches, use the scratchpad "
    "only for concise notes, and finish with TASK_COMPLETE within 8 turns or a best-effort summary.";

// Plan workers when the limit reads below 1.
constexpr int64_t kPlanWorkersFallback = 5;

struct StartSwarmArgs {
  bool confirm = false;
  std::string goal;
  int64_t min_workers = 0;
  std::string depth;
};

// The number of workers of a deep swarm: min_workers when it is 3 to 5, 5 above, 4 below.
int64_t DeepWorkers(int64_t min_workers) {
  if (min_workers > 5) return 5;
  if (min_workers >= 3) return min_workers;
  return 4;
}

}  // namespace

// ------------------------------------------------------------------ SessionPlans

void SessionPlans::SetColumn(const std::string& session_id, const std::string& task_id, const std::string& column) {
  if (auto plan = PlanOf(plans_, session_id))
    LogPlanFailure("move a task", session_id, plan->SetColumn(task_id, column));
}

std::optional<SwarmPlan::TaskTerms> SessionPlans::FindTask(const std::string& session_id, const std::string& task_id) {
  auto plan = PlanOf(plans_, session_id);
  if (!plan) return std::nullopt;
  auto tasks = plan->ListTasks("");
  if (!tasks) return std::nullopt;
  auto it = std::ranges::find(*tasks, task_id, &plan::TaskItem::ID);
  if (it == tasks->end()) return std::nullopt;
  return TaskTerms{.preconditions = it->Preconditions, .expected_outcome = it->ExpectedOutcome};
}

void SessionPlans::UpdateTaskStatus(const std::string& session_id, const std::string& task_id,
                                    const std::string& status) {
  if (auto plan = PlanOf(plans_, session_id)) {
    LogPlanFailure("set a task's status", session_id, plan->UpdateTaskStatus(task_id, status));
  }
}

void SessionPlans::CompleteTask(const std::string& session_id, const std::string& task_id, const std::string& output) {
  if (auto plan = PlanOf(plans_, session_id)) {
    LogPlanFailure("complete a task", session_id, plan->CompleteTask(task_id, output));
  }
}

std::vector<SwarmPlan::RunnableTask> SessionPlans::GetRunnableTasks(const std::string& session_id) {
  std::vector<RunnableTask> out;
  auto plan = PlanOf(plans_, session_id);
  if (!plan) return out;
  for (auto& t : plan->GetRunnableTasks()) {
    out.push_back({.id = std::move(t.ID),
                   .title = std::move(t.Title),
                   .prompt = t.Context.empty() ? std::move(t.Description) : std::move(t.Context)});
  }
  return out;
}

// ------------------------------------------------------------------ start_swarm

tools::ToolDefinition StartSwarmToolImpl::Definition() const { return *tools::FindTaskToolDefinition("start_swarm"); }

base::Result<std::string> StartSwarmToolImpl::Execute(const base::Context& ctx, const base::RawJson& args) {
  if (orchestrator_ == nullptr) return base::Fail("swarm orchestrator not initialized");
  StartSwarmArgs a;
  if (auto st = tools::DecodeArgs(
          args, {{"confirm", &a.confirm}, {"goal", &a.goal}, {"min_workers", &a.min_workers}, {"depth", &a.depth}});
      !st) {
    return base::Fail(tools::InvalidArguments(st.error()));
  }
  if (!a.confirm) return base::Fail("confirm must be true to start swarm");
  std::string parent = protocol::SessionIDFrom(ctx);
  if (parent.empty()) parent = "default";
  const int64_t limit = orchestrator_->MaxWorkers();

  // One worker per runnable task of the parent's plan, up to the concurrency limit.
  if (SwarmPlan* plan = orchestrator_->Plan()) {
    auto runnable = plan->GetRunnableTasks(parent);
    if (!runnable.empty()) {
      const size_t take = static_cast<size_t>(limit < 1 ? kPlanWorkersFallback : limit);
      std::vector<std::string> lines;
      for (const auto& t : runnable) {
        if (lines.size() == take) break;
        auto id = orchestrator_->SpawnWorkerWithOptions(ctx, parent, t.id, t.title, t.prompt, {});
        lines.push_back(fmt::format("{} -> {}", id, t.title));
      }
      return fmt::format("Swarm started with {} worker(s) from the runnable plan:\n{}", lines.size(),
                         base::Join(lines, "\n"));
    }
  }

  // The default analysis swarm.
  const std::string depth_word = base::ToLower(base::TrimSpace(a.depth));
  const bool deep = depth_word == "deep";
  std::string goal(base::TrimSpace(a.goal));
  if (goal.empty()) goal = kDefaultGoal;
  WorkerOptions options;
  int64_t workers = 1;
  if (deep) {
    options.Depth = "deep";
    workers = DeepWorkers(a.min_workers);
  } else {
    options = {.Depth = "fast",
               .MaxTurns = 8,
               .Timeout = std::chrono::seconds(120),
               .ReadOnly = true,
               .SuppressParentChatUpdates = true};
  }
  std::vector<std::string> lines;
  for (int64_t i = 0; i < workers; ++i) {
    const Role& role = kRoles[i];
    std::string prompt = fmt::format(
        "Overall user goal: {}\n\n{}\n\nWork independently. Do not edit files unless explicitly necessary; focus on a "
        "concise, evidence-backed report.",
        goal, role.text);
    if (!deep) prompt += kFastSuffix;
    auto id = orchestrator_->SpawnWorkerWithOptions(ctx, parent, "", std::string(role.title), prompt, options);
    lines.push_back(fmt::format("{} -> {}", id, role.title));
  }
  const int64_t concurrency = limit < 1 ? workers : limit;
  const std::string list = base::Join(lines, "\n");
  if (!deep) {
    return fmt::format("Fast bounded swarm started with {} compact worker(s), running up to {} at a time:\n{}", workers,
                       concurrency, list);
  }
  if (concurrency < workers) {
    return fmt::format("Deep swarm queued {} specialized worker(s), running up to {} at a time:\n{}", workers,
                       concurrency, list);
  }
  return fmt::format("Deep swarm started with {} specialized worker(s):\n{}", workers, list);
}

// ------------------------------------------------------------------ update_plan

tools::ToolDefinition UpdatePlanToolImpl::Definition() const { return *tools::FindTaskToolDefinition("update_plan"); }

base::Result<std::string> UpdatePlanToolImpl::Execute(const base::Context& ctx, const base::RawJson& args) {
  auto u = plan::DecodePlanUpdate(args);
  if (!u) return base::Fail(u.error());
  if (plans_ == nullptr) return std::string("Failed to update plan status: no plan manager is available");
  return plan::ApplyPlanUpdate(*plans_, protocol::SessionIDFrom(ctx), *u);
}

std::vector<std::shared_ptr<tools::DynamicTool>> NewSwarmTools(SwarmOrchestrator* orchestrator,
                                                               plan::PlanManager* plans) {
  return {std::make_shared<StartSwarmToolImpl>(orchestrator), std::make_shared<UpdatePlanToolImpl>(plans)};
}

}  // namespace quorvane::agent
