/*
 * Sorts prompts by looking for fixed substrings in their normalized text. Each public test
 * normalizes the prompt for itself, so callers pass the raw text, and no state is kept between
 * calls. The order of the tests inside a function matters, because one prompt can match several
 * lists: the excluding list is looked at before the admitting one. IsComplexTaskRequest also leans
 * on IsSimpleFastPathRequest, so a prompt is never both.
 */
#include "agent/gate/classify.hpp"

#include <algorithm>
#include <iterator>
#include <span>


#include "base/text.hpp"

namespace quorvane::agent::gate {
namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view kAnalysisWords[] = {"analyze",   "analyse",  "architecture", "research", "internet",
                                  "trend",     "roadmap",  "plan for",     "проанализ", "архитект",
                                  "исслед",    "интернет", "тренд",        "роадмап",  "дорожн"};
// Entries must be lower case, since they are compared with lower-cased text. Those such as "добав"
// are stems, so one entry matches many inflected forms.
constexpr std::string_view kActionWords[] = {"add",    "insert", "append", "change", "replace", "update",
                                "edit",   "fix",    "remove", "delete", "добав",   "встав",
                                "измени", "замени", "обнов",  "отредакт", "исправ", "удали"};
constexpr std::string_view kFileWords[] = {" file", "file ", "файл", ".md", ".txt", ".json", ".toml", ".yaml", ".yml",
                              ".rs",   ".go",   ".ts",  ".tsx", ".js", ".jsx", "readme", "реадми", "ридми"};
constexpr std::string_view kComplexWords[] = {"analyze",  "analyse", "architecture", "research", "investigate", "review project",
                                 "codebase", "roadmap", "plan",         "проанализ", "анализ",     "архитект",
                                 "исслед",   "проект",  "кодовую баз",  "кодобаз",  "дорожн",      "план"};
constexpr std::string_view kProjectAnalysisWords[] = {"проанализ", "analyze", "analyse", "project", "проект"};
constexpr std::string_view kDocumentWords[] = {".md", "markdown file", "md file", "файл"};
constexpr std::string_view kPlanPhrases[] = {"implementation plan", "plan of work",    "work plan",     "create a plan",
                                "make a plan",         "write a plan",    "создай план",   "сделай план",
                                "план работ",          "план реализации", "имплементационный план"};
constexpr std::string_view kTaskNegations[] = {"do not create tasks",  "don't create tasks",  "не создавай задачи",
                                  "не создавать задачи", "не создавай таски", "не создавать таски"};
constexpr std::string_view kTaskPhrases[] = {"create tasks in hub",  "create hub tasks",     "hub tasks",         "task hub",
                                "create tasks",         "convert to tasks",     "turn this into tasks",
                                "создай задачи",        "создать задачи",       "создай таски",      "создать таски",
                                "переведи в задачи",    "перевести в задачи",   "переведи туда задачу",
                                "перенеси туда задачу", "задачи в hub",         "задачи в хаб",      "таски в hub",
                                "таски в хаб",          "хаб задач",            "канбан"};
constexpr std::string_view kPlanningTools[] = {"subagent",    "next_task",  "list_tasks",   "add_subtask",   "create_task",
                                  "delete_task", "submit_plan", "switch_mode", "start_swarm",   "update_plan",
                                  "update_todos", "complete_task", "task_boundary", "ask_user_choice"};

bool ContainsAny(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return base::Contains(text, w); });
}

// Both the milestones and the status line ask this, so they agree on the kind of plan. The word
// "project" alone is enough to choose the analysis texts.
bool HasProjectAnalysisWord(std::string_view prompt) {
  return ContainsAny(NormalizePrompt(prompt), kProjectAnalysisWords);
}

}  // namespace

std::string NormalizePrompt(std::string_view prompt) {
  return base::LowerUTF8(base::SanitizeUTF8(base::TrimSpace(prompt)));
}

bool IsSimpleFastPathRequest(std::string_view prompt) {
  std::string t = NormalizePrompt(prompt);
  if (t.empty()) return false;
  // An analysis word outweighs a direct edit: "fix readme" takes the fast path, "fix the trend in
  // readme" does not.
  if (ContainsAny(t, kAnalysisWords)) return false;
  if (ContainsAny(t, kActionWords) && ContainsAny(t, kFileWords)) return base::RuneCount(t) < 260;
  return false;
}

bool IsComplexTaskRequest(std::string_view prompt) {
  std::string t = NormalizePrompt(prompt);
  // A prompt that begins with a slash is never complex, whatever its words or length.
  if (t.empty() || t.front() == '/') return false;
  // This has to come before the word list: "update plan.md" is a simple edit, yet it contains
  // "plan" and would be called complex below.
  if (IsSimpleFastPathRequest(prompt)) return false;
  if (ContainsAny(t, kComplexWords)) return true;
  // Without a listed word only length decides. A prompt of exactly 320 code points is not complex;
  // one of 321 is.
  return base::RuneCount(t) > 320;
}

std::vector<std::string> ProvisionalMilestonesForRequest(std::string_view prompt) {
  if (HasProjectAnalysisWord(prompt)) {
    return {"Understand project purpose", "Map architecture and modules", "Review key files and dependencies",
            "Identify risks and gaps", "Summarize findings"};
  }
  return {"Clarify objective and scope", "Inspect relevant project context", "Plan the implementation path",
          "Apply and verify changes", "Summarize results"};
}

std::string ProvisionalStatusForRequest(std::string_view prompt) {
  return HasProjectAnalysisWord(prompt) ? "Planning project analysis..." : "Preparing task plan...";
}

bool IsSimpleFastPathPlanningTool(std::string_view tool) {
  // Tool names are compared whole and with their case, unlike the prompt tests.
  return std::find(std::begin(kPlanningTools), std::end(kPlanningTools), tool) != std::end(kPlanningTools);
}

bool IsPlanArtifactRequest(std::string_view prompt) {
  std::string t = NormalizePrompt(prompt);
  // A mention of a document wins over the plan phrases: "write a plan" matches, "write a plan to
  // notes.md" does not.
  if (t.empty() || ContainsAny(t, kDocumentWords)) return false;
  return ContainsAny(t, kPlanPhrases);
}

bool IsHubTaskCreationRequest(std::string_view prompt) {
  std::string t = NormalizePrompt(prompt);
  // The refusals must be tested first, because "don't create tasks" itself contains the phrase
  // "create tasks".
  if (t.empty() || ContainsAny(t, kTaskNegations)) return false;
  return ContainsAny(t, kTaskPhrases);
}

}  // namespace quorvane::agent::gate
