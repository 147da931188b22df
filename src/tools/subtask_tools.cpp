/*
 * Provides two tools, one that hands a goal to a sub-agent and one that stores a lesson, and a
 * helper that writes a subtask result as JSON. SubtaskTool decodes its arguments, gets the runner
 * from the executor and returns the runner's text or error as it is. IntelligenceTool reads its
 * arguments by hand and passes them to the store_ callback. Both check the arguments before the
 * service behind them, so a malformed call is reported as such even when the service is absent.
 */
#include "tools/subtask_tools.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "protocol/context_values.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

// Only the status is written unconditionally; an empty field is left out, not written as "" or [].
// A result with Status "done" and Summary "ok" gives {"status":"done","summary":"ok"}, so readers
// must treat the other keys as optional.
std::string SubtaskResultText(const SubtaskResult& r) {
  base::Json j = base::Json::object();
  j["status"] = r.Status;
  if (!r.Summary.empty()) j["summary"] = r.Summary;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Artifacts.empty()) j["artifacts"] = r.Artifacts;
  if (!r.RecoveryHint.empty()) j["recovery_hint"] = r.RecoveryHint;
  return base::json::DumpHTMLSafe(j);
}

ToolDefinition SubtaskTool::Definition() const {
  return {"start_subtask",
          "Spawn a sub-agent to handle a complex, multi-step task in isolation. Use this for research, heavy "
          "refactoring, or exploration to keep the main context clean. Returns a summary of the work done.",
          schema::Make(
              {{"goal", schema::Prop("string",
                                     "The specific goal for the sub-agent (e.g., 'Research grep implementation' or "
                                     "'Fix bug in auth.go').")},
               {"context", schema::Prop("string",
                                        "Any necessary context, file paths, or constraints the sub-agent needs to know.")},
               {"role", schema::Prop("string",
                                     "Specialized role for the sub-agent: 'general', 'architect', 'qa', 'researcher'. "
                                     "Default: 'general'.",
                                     {"general", "architect", "qa", "researcher"})}},
              {"goal"})};
}

base::Result<std::string> SubtaskTool::Execute(const base::Context& ctx, const base::RawJson& args) {
  // Only goal is listed as required in the schema; context and role start empty and go to the
  // runner empty when the call omits them. The default role named in the schema is not filled in
  // here.
  std::string goal, context_text, role;
  if (auto st = DecodeArgs(args, {{"goal", &goal}, {"context", &context_text}, {"role", &role}}); !st) {
    return base::Fail(fmt::format("invalid arguments: {}", st.error().message()));
  }
  // The runner is looked up on each call and not stored, so the tool uses what the executor holds
  // at that moment. No executor and an executor without a runner end in the same error.
  auto runner = executor_ ? executor_->Subtasks() : nullptr;
  if (!runner) return base::Fail("subtask executor not initialized");
  // The role is passed on as written: the schema's list only advises the model.
  return runner->RunSubtask(ctx, protocol::SessionIDFrom(ctx), goal, context_text, role, {}, "");
}

ToolDefinition IntelligenceTool::Definition() const {
  return {"store_lesson",
          "Store a permanent lesson or project-specific rule in the agent's long-term memory. Use this when you find "
          "a recurring pattern, a bug fix that was hard to find, or a project-specific convention that should be "
          "remembered in future sessions.",
          schema::Make({{"category", schema::Prop("string", "Short category name (e.g., 'styling', 'database', 'deploy')")},
                        {"content", schema::Prop("string",
                                                 "The lesson content, including code snippets or specific "
                                                 "instructions.")}},
                       {"category", "content"})};
}

base::Result<std::string> IntelligenceTool::Execute(const base::Context&, const base::RawJson& args) {
  auto parsed = ParseArgs(args);
  if (!parsed) return base::Fail(base::Error::Wrap("invalid arguments", parsed.error()));
  // Null passes here and is then reported as missing fields below; an array, a number or a bare
  // string is refused at once.
  if (!parsed->is_object() && !parsed->is_null()) return base::Fail("invalid arguments: not a JSON object");
  // Only non-empty texts count; a number or another kind is missing.
  auto text = [&](const char* key) {
    // Null arguments yield an empty text for both keys, which leads to the "required" error.
    if (!parsed->is_object()) return std::string();
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string category = text("category"), content = text("content");
  // {"category": "deploy", "content": 5} fails here, because the number was read as an empty text.
  // Only emptiness is tested, so a text of spaces passes.
  if (category.empty() || content.empty()) return base::Fail("category and content are required");
  // store_ may be empty, and calling an empty std::function would throw, so this test must come
  // before the call.
  if (!store_) return base::Fail("failed to store lesson: no memory");
  if (auto st = store_(category, content); !st) {
    return base::Fail(base::Error::Wrap("failed to store lesson", st.error()));
  }
  return fmt::format("✅ Lesson stored successfully in category: {}", category);
}

}  // namespace quorvane::tools
