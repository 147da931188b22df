/*
 * Executes a definition's steps in order, feeding each result into the variables that later
 * prompts can use. Execute hands a step to RunStep, which builds the prompt with Interpolate and
 * passes it to the agent executor, or fans out through RunParallel. The first failing step ends
 * the run, and the record so far is returned with the error. The methods are const and keep a
 * run's state in locals, so runs on one Engine share only the two executors.
 */
#include "workflow/engine.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/task_group.hpp"
#include "base/text.hpp"

namespace quorvane::workflow {

namespace {

// Replaces "{{name}}" placeholders of known variables; values are not searched again.
std::string Substitute(std::string_view text, const std::map<std::string, std::string>& vars) {
  // Names are matched verbatim and unknown ones stay as written: with x set to 1, "{{x}}-{{y}}-{{
  // x }}" gives "1-{{y}}-{{ x }}".
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string name(text.substr(open + 2, close - open - 2));
    if (auto it = vars.find(name); it != vars.end()) {
      out += it->second;
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  // Adds the rest after the last complete placeholder, including an unclosed "{{". pos is at most
  // text.size(), so substr cannot throw.
  out.append(text.substr(pos));
  return out;
}

}  // namespace

base::Json ToJson(const ExecutionContext& c) {
  base::Json j = base::Json::object();
  j["workflow_id"] = c.workflow_id;
  base::Json vars = base::Json::object();
  // Names and values may hold arbitrary bytes, and nlohmann's dump throws on invalid UTF-8 by
  // default.
  for (const auto& [k, v] : c.variables) vars[base::SanitizeUTF8(k)] = base::SanitizeUTF8(v);
  j["variables"] = std::move(vars);
  base::Json hist = base::Json::array();
  for (const auto& s : c.history) {
    base::Json e = {{"step_id", s.step_id}, {"output", base::SanitizeUTF8(s.output)}, {"status", s.status}};
    if (!s.context.empty()) e["context"] = s.context;
    hist.push_back(std::move(e));
  }
  j["history"] = std::move(hist);
  return j;
}

base::Result<std::string> Engine::Interpolate(const base::Context& ctx, const std::string& action,
                                              const std::map<std::string, std::string>& vars, bool allow_commands,
                                              CommandTrust trust) const {
  // Looks for the opening mark alone and runs before any command does, so a refused action has no
  // side effects.
  if (action.find("!`") != std::string::npos) {
    if (!allow_commands) return base::Fail("command injection is disabled for this workflow step");
    if (commands_ == nullptr) return base::Fail("command injection requested but no command executor is configured");
  }
  std::string out;
  size_t pos = 0;
  while (pos < action.size()) {
    size_t open = action.find("!`", pos);
    if (open == std::string::npos) break;
    size_t close = action.find('`', open + 2);
    if (close == std::string::npos) break;  // an unclosed span is plain text
    // Only text outside the spans is substituted. Variables therefore do not reach a command line,
    // and placeholders in a command's output stay as they are. With n set to Bo, "Hi {{n}}
    // !`date`" becomes "Hi Bo " followed by the output of date.
    out += Substitute(std::string_view(action).substr(pos, open - pos), vars);
    std::string command = action.substr(open + 2, close - open - 2);
    // An untrusted or failing command does not fail the step; the agent gets the error text in the
    // command's place.
    if (trust != CommandTrust::kTrusted) {
      out += "[Error executing `" + command + "`: workspace not trusted]";
    } else if (auto r = commands_->Execute(ctx, command); !r) {
      out += "[Error executing `" + command + "`: " + r.error().message() + "]";
    } else {
      out += r->empty() ? std::string("(no output)") : *r;
    }
    pos = close + 1;
  }
  out += Substitute(std::string_view(action).substr(pos), vars);
  return out;
}

base::Result<std::string> Engine::RunParallel(const base::Context& ctx, const WorkflowStep& step,
                                              const std::map<std::string, std::string>& vars,
                                              CommandTrust trust) const {
  // Declared outside the block below because the tasks hold references to them and must be
  // finished before they go away.
  std::mutex mu;
  int failures = 0;
  std::map<std::string, std::string> results;
  {
    base::TaskGroup tasks("workflow-parallel", ctx);
    for (const WorkflowStep& sub : step.parallel) {
      // The sub-step is captured by value, everything else by reference.
      tasks.Spawn("substep-" + sub.id, ctx, [&, sub](const base::Context& tctx) {
        auto prompt = Interpolate(tctx, sub.action, vars, sub.allow_command_injection, trust);
        base::Result<std::string> out = prompt ? executor_.Execute(tctx, *prompt) : base::Result<std::string>(base::Fail(prompt.error()));
        // Taken only after the agent has returned, so the lock covers the bookkeeping and not the
        // runs themselves.
        std::lock_guard lock(mu);
        if (!out) {
          ++failures;
        } else {
          results[sub.id] = std::move(*out);
        }
      });
    }
    // After this no task writes failures or results, so the code below reads them without the
    // lock.
    tasks.Join();
  }
  // One failure fails the whole step, and the outputs of the sub-steps that succeeded are dropped.
  if (failures > 0) return base::Fail(base::Errorf("parallel execution failed with {} errors", failures));
  std::string combined;
  std::set<std::string> written;
  for (const WorkflowStep& sub : step.parallel) {  // in sub-step order
    // results keeps one entry per id, so a repeated id is printed once: ids a, b, a give two
    // sections.
    if (!written.insert(sub.id).second) continue;
    combined += fmt::format("--- Result from {} ---\n{}\n\n", sub.id, results[sub.id]);
  }
  return combined;
}

base::Result<std::string> Engine::RunStep(const base::Context& ctx, const WorkflowStep& step,
                                          const std::map<std::string, std::string>& vars, CommandTrust trust) const {
  if (step.type == "parallel") return RunParallel(ctx, step, vars, trust);
  if (step.type == "user_input") return base::Fail(base::Errorf("workflow step {} requires unsupported user input", step.id));
  // A step of another type with no action counts as a success with empty output and does not call
  // the agent.
  if (step.type != "agent" && step.action.empty()) return std::string();
  auto prompt = Interpolate(ctx, step.action, vars, step.allow_command_injection, trust);
  if (!prompt) return base::Fail(prompt.error());
  return executor_.Execute(ctx, *prompt);
}

RunOutcome Engine::Execute(const base::Context& ctx, const WorkflowDefinition& def,
                           std::map<std::string, std::string> variables, CommandTrust trust) const {
  RunOutcome out;
  out.record.workflow_id = def.name;
  out.record.variables = std::move(variables);
  for (const WorkflowStep& step : def.steps) {
    // Cancellation is checked before a step starts and adds no history entry, unlike a step that
    // fails.
    if (auto err = ctx.Err()) {
      out.error = *err;
      return out;
    }
    auto r = RunStep(ctx, step, out.record.variables, trust);
    if (!r) {
      // The error's text takes the output's place, and the variables keep the values of the steps
      // before.
      out.record.history.push_back({step.id, r.error().message(), "failed", ""});
      out.error = r.error();
      return out;
    }
    out.record.history.push_back({step.id, *r, "success", ""});
    out.record.variables["last_output"] = *r;
    // The move must come last, since the two lines above still copy from r. After a step with id
    // "plan", later prompts can use {{last_output}} and {{step.plan.output}}.
    out.record.variables[fmt::format("step.{}.output", step.id)] = std::move(*r);
  }
  return out;
}

// Copies the workflow into a definition so that both overloads share one loop. A field added to
// WorkflowDefinition that the run needs must be copied here too.
RunOutcome Engine::Execute(const base::Context& ctx, const Workflow& wf, std::map<std::string, std::string> variables,
                           CommandTrust trust) const {
  WorkflowDefinition def;
  def.name = wf.name;
  def.description = wf.description;
  def.version = wf.version;
  def.command = wf.command;
  def.risk = wf.risk;
  def.inputs = wf.inputs;
  def.steps = wf.steps;
  def.verification = wf.verification;
  def.forbidden_actions = wf.forbidden_actions;
  def.completion_criteria = wf.completion_criteria;
  return Execute(ctx, def, std::move(variables), trust);
}

}  // namespace quorvane::workflow
