/*
 * Lets a model find skills by a hint and load one in full, and lists the workflows as JSON.
 * Listing returns headers only, while invoking also activates the skill's tool scope for the
 * session, so it changes state besides returning text. Workflows take a separate path:
 * NativeExecutor::GetWorkflows asks its catalogue, which WorkflowManagerCatalog implements over
 * the workflow manager.
 */
#include "tools/skill_tools.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

ToolDefinition ListSkillsTool::Definition() const {
  return {"list_available_skills",
          "List available skills for the current context. Returns metadata only; use invoke_skill to load full "
          "instructions.",
          schema::Make({{"prompt_hint", schema::Prop("string", "Optional keyword or intent hint to narrow down skills")}})};
}

base::Result<std::string> ListSkillsTool::Execute(const base::Context&, const base::RawJson& args) {
  std::string hint;
  // A bad argument leaves the hint empty.
  base::log::Dropped(DecodeArgs(args, {{"prompt_hint", &hint}}), "skill arguments");
  auto headers = manager_->GetAvailableSkillHeaders(hint, {});
  // An empty result is a success with a sentence, so the model does not take it for a failed call.
  if (headers.empty()) return std::string("No specific skills currently recommended for this context.");
  base::Json list = base::Json::array();
  for (const auto& h : headers) list.push_back(skills::HeaderToJson(h));
  return base::json::Dump(list, 2);
}

ToolDefinition InvokeSkillTool::Definition() const {
  return {"invoke_skill", "Load the full content and specialized instructions of a skill into the current context window.",
          schema::Make({{"name", schema::Prop("string", "Name of the skill to invoke")}}, {"name"})};
}

base::Result<std::string> InvokeSkillTool::Execute(const base::Context& ctx, const base::RawJson& args) {
  std::string name;
  if (auto st = DecodeArgs(args, {{"name", &name}}); !st) return base::Fail(st.error());
  auto skill = manager_->GetSkill(name);
  if (!skill) return base::Fail(base::Errorf("skill '{}' not found", name));
  // Runs only once the skill is found, so an unknown name does not reach the scope change. The
  // scope is tied to the session of ctx and to the name stored in the skill, not the text of the
  // request.
  auto scope = manager_->ActivateSkillScope(SessionIDOrDefault(ctx), skill->name);
  std::string out = fmt::format("=== SKILL INVOKED: {} ===\n{}\n\n", skill->name, skill->description);
  if (!skill->when_to_use.empty()) out += "WHEN TO USE:\n" + skill->when_to_use + "\n\n";
  if (!skill->argument_hint.empty()) out += "ARGUMENT HINT:\n" + skill->argument_hint + "\n\n";
  out += "INSTRUCTIONS:\n" + skill->content;
  // An activated scope is printed from the scope itself, with the notice that it binds until the
  // next user request. Without one, the skill's own list is printed without that notice, and if
  // that is empty too, no tool section appears.
  if (scope) {
    out += "\n\nACTIVE SKILL TOOL SCOPE:\n";
    out += fmt::format("Skill `{}` may use only these tools until the next user request resets the scope:\n",
                       scope->skill_name);
    for (const auto& t : scope->allowed_tools) out += "- " + t + "\n";
  } else if (!skill->allowed_tools.empty()) {
    out += "\n\nALLOWED TOOLS:\n";
    for (const auto& t : skill->allowed_tools) out += "- " + t + "\n";
  }
  return out;
}

base::Result<base::RawJson> WorkflowManagerCatalog::ReloadAndList() {
  // The reload has to come before the list is read, or the result would miss changes. If it fails,
  // the error is returned in place of the workflows loaded earlier.
  if (auto st = manager_->LoadWorkflows(); !st) return base::Fail(st.error());
  auto list = manager_->GetWorkflows();
  // Sorting a local copy by command makes the output independent of the manager's order. std::sort
  // is not stable, so workflows with equal commands may come in either order.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.command < b.command; });
  base::Json arr = base::Json::array();
  for (const auto& w : list) arr.push_back(workflow::ToJson(w));
  return base::RawJson{base::json::Dump(arr)};
}

base::Result<std::string> NativeExecutor::GetWorkflows(const base::Context&, const base::RawJson&) {
  const auto& catalog = Workflows();
  // A missing catalogue reads as an empty JSON array, so callers can parse the answer the same
  // way; only a failed reload is an error.
  if (!catalog) return std::string("[]");
  auto list = catalog->ReloadAndList();
  if (!list) return base::Fail(base::Error::Wrap("failed to reload workflows", list.error()));
  return list->text;
}

}  // namespace quorvane::tools
