#include <gtest/gtest.h>

#include "agent/gate/classify.hpp"
#include "agent/gate/loop_detector.hpp"
#include "base/text.hpp"

namespace quorvane::agent::gate {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LoopDetector, ToolCallSequences) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> calls;
    std::vector<bool> reports;
  };
  const std::pair<std::string, std::string> a{"read_file", R"({"path":"a"})"};
  const std::pair<std::string, std::string> b{"read_file", R"({"path":"b"})"};
  const Case cases[] = {
      {"AAA", {a, a, a}, {false, false, true}},
      {"AABA", {a, a, b, a}, {false, false, false, false}},
      {"AAAA", {a, a, a, a}, {false, false, true, true}},
      {"spacing differs", {a, a, {"read_file", R"({"path": "a"})"}}, {false, false, false}},
      {"other name", {a, a, {"view_file", a.second}}, {false, false, false}},
      {"ABBB", {a, b, b, b}, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    LoopDetector d;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      auto st = d.CheckTool(c.calls[i].first, c.calls[i].second);
      EXPECT_EQ(!st.has_value(), c.reports[i]) << c.name << " call " << i;
    }
  }
  LoopDetector d;
  (void)d.CheckTool("grep_search", "{}");
  (void)d.CheckTool("grep_search", "{}");
  auto st = d.CheckTool("grep_search", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "loop detected: tool 'grep_search' with identical arguments called 3 times in a row. STOP RETRYING. "
            "Proceed to the next step or change strategy.");
  d.Reset();
  EXPECT_TRUE(d.CheckTool("grep_search", "{}"));
}

TEST(LoopDetector, ErrorsAndReplies) {
  LoopDetector d;
  EXPECT_TRUE(d.CheckError("permission denied"));
  EXPECT_TRUE(d.CheckError("permission denied"));
  auto st = d.CheckError("permission denied");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stuck detected: identical error received 3 times in a row");
  EXPECT_TRUE(d.CheckError("permission denied ")) << "errors compare whole";

  // Short replies are not recorded; longer ones compare trimmed.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(d.CheckContent("  ok then  "));
  EXPECT_TRUE(d.CheckContent("Let me look at the file."));
  EXPECT_TRUE(d.CheckContent("\nLet me look at the file.  "));
  st = d.CheckContent("Let me look at the file.");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "loop detected: you have repeated the same textual response 3 times. Please summarize progress and change "
            "approach.");
  // The windows are separate: tool calls did not feed them.
  EXPECT_TRUE(d.CheckTool("x", "{}"));
}

TEST(LoopDetector, ShortReplyDoesNotBreakARun) {
  LoopDetector d;
  EXPECT_TRUE(d.CheckContent("I will now retry the build."));
  EXPECT_TRUE(d.CheckContent("I will now retry the build."));
  EXPECT_TRUE(d.CheckContent("ok"));
  EXPECT_FALSE(d.CheckContent("I will now retry the build."));
}

TEST(Classifiers, PromptTable) {
  struct Case {
    std::string prompt;
    bool fast, complex, plan_doc, hub;
  };
  const std::string action_file = "Исправь ФАЙЛ ";  // 13 code points, 24 bytes
  const auto pad_to = [](std::string s, size_t n, std::string_view letter) {
    while (base::RuneCount(s) < n) s += letter;
    return s;
  };
  const Case cases[] = {
      {"Fix the typo in README", true, false, false, false},
      {pad_to("Fix the typo in README ", 259, "x"), true, false, false, false},
      {pad_to("Fix the typo in README ", 260, "x"), false, false, false, false},
      {"Исправь опечатку в файле README", true, false, false, false},
      {"ОБНОВИ РИДМИ", true, false, false, false},
      {pad_to(action_file, 259, "Я"), true, false, false, false},
      {pad_to(action_file, 260, "Я"), false, false, false, false},
      {Repeat("ж", 320), false, false, false, false},
      {Repeat("Ж", 321), false, true, false, false},
      {"Update config.yaml and analyze the results", false, true, false, false},
      {"Add a plan for the api file", false, true, false, false},
      {"/plan the release", false, false, false, false},
      {"Проанализируй Архитектуру проекта", false, true, false, false},
      {"Show me the address book", false, false, false, false},
      {"Show me the address file", true, false, false, false},
      {"Write a plan in docs/plan.md", false, true, false, false},
      {"Create a plan for the migration", false, true, true, false},
      {"Составь ИМПЛЕМЕНТАЦИОННЫЙ ПЛАН", false, true, true, false},
      {"Сделай план и сохрани в файл", false, true, false, false},
      {"Please don't create tasks, just list them", false, false, false, false},
      {"Create tasks in HUB from this", false, false, false, true},
      {"Переведи в задачи всё это", false, false, false, true},
      {"НЕ СОЗДАВАЙ ЗАДАЧИ, просто создай задачи позже", false, false, false, false},
      {"покажи канбан", false, false, false, true},
      {"", false, false, false, false},
      {" \t\n ", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSimpleFastPathRequest(c.prompt), c.fast) << c.prompt;
    EXPECT_EQ(IsComplexTaskRequest(c.prompt), c.complex) << c.prompt;
    EXPECT_EQ(IsPlanArtifactRequest(c.prompt), c.plan_doc) << c.prompt;
    EXPECT_EQ(IsHubTaskCreationRequest(c.prompt), c.hub) << c.prompt;
  }
}

TEST(Classifiers, MilestonesStatusAndTools) {
  const std::vector<std::string> analysis = {"Understand project purpose", "Map architecture and modules",
                                             "Review key files and dependencies", "Identify risks and gaps",
                                             "Summarize findings"};
  const std::vector<std::string> implementation = {"Clarify objective and scope", "Inspect relevant project context",
                                                   "Plan the implementation path", "Apply and verify changes",
                                                   "Summarize results"};
  struct Case {
    std::string prompt;
    bool analysis;
  } cases[] = {{"ПРОАНАЛИЗИРУЙ код", true}, {"review the Project", true}, {"Проект", true},
               {"build the feature", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProvisionalMilestonesForRequest(c.prompt), c.analysis ? analysis : implementation) << c.prompt;
    EXPECT_EQ(ProvisionalStatusForRequest(c.prompt),
              c.analysis ? "Planning project analysis..." : "Preparing task plan...")
        << c.prompt;
  }
  EXPECT_TRUE(IsSimpleFastPathPlanningTool("update_plan"));
  EXPECT_TRUE(IsSimpleFastPathPlanningTool("ask_user_choice"));
  EXPECT_FALSE(IsSimpleFastPathPlanningTool("Update_Plan"));
  EXPECT_FALSE(IsSimpleFastPathPlanningTool("read_file"));
  EXPECT_EQ(NormalizePrompt("  ÀÉ ΣΑΣ Ёж\xff "), "àé σασ ёж\xef\xbf\xbd");
}

}  // namespace
}  // namespace quorvane::agent::gate
