/*
 * Builds the reminder text for one turn from the given state alone and keeps nothing between
 * calls. BuildEphemeralMessage first decides whether a message is due, then collects the blocks
 * that apply in a fixed order, fills the artifact path into the last one and wraps them all in a
 * single EPHEMERAL_MESSAGE element. The constants hold the fixed blocks; the artifact list is put
 * together in place.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "prompts/prompts.hpp"

namespace quorvane::prompts {

namespace {

constexpr const char* kPlanningReminder =
    "<planning_reminder>\n"
    "💡 TIP: You are in PLANNING mode.\n"
    "- Focus on research and architecture.\n"
    "- Submit an implementation plan artifact with submit_plan before making any changes.\n"
    "- Do not run modifying commands until the user approves your plan.\n"
    "</planning_reminder>";

constexpr const char* kExecutionWithPlan =
    "<execution_reminder>\n"
    "⚡ You are in EXECUTION mode.\n"
    "- Follow the approved implementation plan.\n"
    "- Update task.md as you progress.\n"
    "- Keep the user informed of your status.\n"
    "- Use replace_file_content for targeted edits.\n"
    "</execution_reminder>";

// Chosen in place of kExecutionWithPlan, never beside it, so the two can share one tag.
constexpr const char* kExecutionWithoutPlan =
    "<execution_reminder>\n"
    "🚨 CRITICAL: You are in EXECUTION mode but have no implementation plan!\n"
    "- This is highly discouraged. Large tasks require a plan.\n"
    "- Consider switching back to PLANNING mode or creating a plan immediately.\n"
    "</execution_reminder>";

constexpr const char* kErrorRecovery =
    "<error_recovery_reminder>\n"
    "🚨 CAUTION: The last tool call failed.\n"
    "- Analyze the error before retrying.\n"
    "- If you're stuck, use search_web to find a solution or ask the user for help.\n"
    "</error_recovery_reminder>";

// The stopwatch is U+23F1 followed by the emoji presentation selector U+FE0F.
constexpr const char* kProgress =
    "<progress_reminder>\n"
    "\u23F1\uFE0F You've made several tool calls in this turn.\n"
    "- Ensure you're not in a loop.\n"
    "- Consider summarizing progress.\n"
    "</progress_reminder>";

// A format string, unlike the other blocks: its one {} takes the artifact path, and a literal
// brace added to the text must be doubled.
constexpr const char* kCommunication =
    "<communication_reminder>\n"
    "📢 LARGE OUTPUT RULE:\n"
    "- For requested implementation plans, use submit_plan.\n"
    "- For analysis and reviews, answer in chat by default.\n"
    "- Create a durable artifact only when the user asks for a file, the content is too large for chat, or the "
    "result must be edited later.\n"
    "- When you create a user-facing artifact, prefer: {}\n"
    "- Use the '.resolved' extension for final artifacts.\n"
    "</communication_reminder>";

}  // namespace

std::string BuildEphemeralMessage(const EphemeralState& state) {
  const std::string& phase = state.Phase;
  bool known_phase = phase == "planning" || phase == "execution" || phase == "verification";
  // To-do items open the gate for an unknown phase too. "code" is not a known phase here, so
  // without to-dos it gives "" even after a failed tool call.
  if (!state.HasTodos && !known_phase) return "";

  std::vector<std::string> parts;
  if (phase == "planning" && !state.HasPlan) parts.emplace_back(kPlanningReminder);
  if (phase == "execution") parts.emplace_back(state.HasPlan ? kExecutionWithPlan : kExecutionWithoutPlan);
  if (state.LastToolFailed) parts.emplace_back(kErrorRecovery);
  // Five calls add nothing; the sixth brings the progress block.
  if (state.ToolCallCount > 5) parts.emplace_back(kProgress);
  if (!state.Artifacts.empty()) {
    parts.push_back("<artifact_reminder>\n📄 You have active artifacts: " + base::Join(state.Artifacts, ", ") +
                    "\n- Keep them updated as you work.\n</artifact_reminder>");
  }
  // Without a session ID the folder level is dropped, which avoids an empty path segment.
  std::string artifact_path = state.SessionID.empty()
                                  ? std::string(".quorvane/artifacts/filename.resolved")
                                  : fmt::format(".quorvane/artifacts/{}/filename.resolved", state.SessionID);
  // Added without a condition, so past the gate parts is never empty: "verification" with nothing
  // else set yields this block alone. fmt::runtime leaves the format check to run time, where a
  // malformed format string throws.
  parts.push_back(fmt::format(fmt::runtime(kCommunication), artifact_path));

  return "\n<EPHEMERAL_MESSAGE>\nYou have the following system-injected reminders:\n\n" + base::Join(parts, "\n\n") +
         "\n</EPHEMERAL_MESSAGE>";
}

}  // namespace quorvane::prompts
