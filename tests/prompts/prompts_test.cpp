// The system prompt (golden on a fixture workspace, section order, rule titles, quoted
// texts), the file tree with its limits, and the reminder message for every turn state.
//
// After a deliberate change to the prompt text, rewrite the golden and review the diff:
//   (cd build/test && QV_UPDATE_GOLDEN=1 ctest -R prompts_test)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "prompts/prompts.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"

namespace quorvane::prompts {
namespace {

namespace fs = std::filesystem;

// Golden files are found through QV_SOURCE_DIR when it is set, so the test can run from any build
// directory. With an empty value the directory comes from __FILE__, which works only if the path
// given to the compiler can still be reached from where the test runs.
fs::path TestDir() {
  std::string root = platform::env::Get("QV_SOURCE_DIR");
  if (root.empty()) return fs::path(__FILE__).parent_path();
  return fs::path(root) / "tests" / "prompts";
}

// .git/config, README.md and a/b/c/d.txt.
void WriteFixture(const test::TempWorkspace& ws) {
  // A hidden folder with a file in it: the expected trees must show neither.
  ws.Write(".git/config", "[core]\n");
  ws.Write("README.md", "# demo\n");
  // Four levels down on purpose. The expected tree stops at c/, the third level, so d.txt proves
  // the depth limit.
  ws.Write("a/b/c/d.txt", "deep\n");
}

TEST(SystemPrompt, MatchesGoldenOnFixture) {
  test::TempWorkspace ws;
  WriteFixture(ws);
  std::string prompt = BuildSystemPrompt(ws.path());
  // The temporary workspace path is part of the prompt, so it is swapped for /WORKSPACE before
  // comparing. Without that the golden would hold the path of one particular run.
  test::ExpectGolden(TestDir() / "golden/system_prompt.txt",
                     base::ReplaceAll(prompt, ws.path().string(), "/WORKSPACE"));
}

TEST(SystemPrompt, SectionsInOrderJoinedByBlankLines) {
  test::TempWorkspace ws;
  std::string prompt = BuildSystemPrompt(ws.path());
  ASSERT_TRUE(base::StartsWith(prompt, "You are Quorvane, a highly skilled and comprehensive AI software engineer."));
  const std::vector<std::string> headings = {
      "\n\n====\nCAPABILITIES\n\n",         "\n\n====\nEXECUTION CONTRACT\n\n",
      "\n\n====\nTOOL USE GUIDELINES\n\n",  "\n\n====\nRULES\n\n",
      "\n\n====\nRECURSIVE META-COGNITION FRAMEWORK\n\n", "\n\n====\nINITIAL CONTEXT\n\n",
  };
  // The search for each heading begins where the previous one ended. A heading that exists but
  // comes too early is therefore not found and fails like a missing one. Because the headings
  // carry their own line breaks on both sides, two neighbours cannot share a blank line either.
  size_t pos = 0;
  for (const auto& h : headings) {
    size_t at = prompt.find(h, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << h;
    pos = at + h.size();
  }
  // The fixed part is paid for on every request: it must not outgrow about 21 KB.
  size_t fixed = prompt.find("====\nINITIAL CONTEXT");
  // The offset of the last heading equals the number of bytes before the part that depends on the
  // workspace. The lower bound catches sections that got lost. If the heading were absent, npos
  // would pass this check but fail the upper bound.
  EXPECT_GT(fixed, 10000u);
  EXPECT_LT(fixed, 21500u);
}

TEST(SystemPrompt, RuleTitlesInOrder) {
  test::TempWorkspace ws;
  std::string prompt = BuildSystemPrompt(ws.path());
  size_t rules = prompt.find("====\nRULES\n\n");
  size_t end = prompt.find("====\nRECURSIVE META-COGNITION FRAMEWORK");
  ASSERT_NE(rules, std::string::npos);
  // The cut ends right at the ==== of the next heading, so the two line breaks that separate
  // sections stay inside. Together with the line break closing the last rule they make the three
  // that the final check expects.
  std::string section = prompt.substr(rules, end - rules);
  const std::vector<std::string> titles = {
      "RELIABILITY CONTRACT.",
      "SWARM ACTIVATION - CRITICAL (STRICT ENFORCEMENT).",
      "Do not assume the outcome of any tool use.",
      "Read Before Edit.",
      "'replace_file_content' is ENFORCED.",
      "Do not use placeholders.",
      "Respect user settings and project instructions.",
      "Think First.",
      "Path Locking.",
      "Tool Confirmation.",
      "NO ACKNOWLEDGMENT - NO REPETITION.",
      "BRIEF EXPLANATION BEFORE TOOL - MANDATORY.",
      "Goal Progress.",
      "Transparency.",
      "FAST PATH FOR SIMPLE WORK.",
      "PLANNING IS A TOOL FOR COMPLEX WORK, NOT A DEFAULT GATE.",
      "CREATE FILES ONLY WHEN THEY HELP THE USER.",
      "WORKFLOW ADHERENCE.",
      "VERIFICATION AND REVIEW CONTRACT.",
      "AUTONOMOUS TASK MANAGEMENT (V3.0).",
  };
  size_t pos = 0;
  for (size_t i = 0; i < titles.size(); ++i) {
    // The number comes from the position in the list, so the first title becomes "1. **RELIABILITY
    // CONTRACT.**". Inserting or moving a rule shifts the numbers after it, and the list above
    // must follow.
    std::string line = std::to_string(i + 1) + ". **" + titles[i] + "**";
    // The leading line break ties the match to the start of a line; otherwise "1. " could also
    // match the tail of "11. ".
    size_t at = section.find("\n" + line, pos);
    ASSERT_NE(at, std::string::npos) << "rule " << i + 1 << " missing or out of order";
    // One past the matched line break is enough to keep the next search from finding the same rule
    // again.
    pos = at + 1;
  }
  // The list holds twenty titles. A rule added at the end would pass the loop unseen, so this
  // check forces the list to grow with the prompt.
  EXPECT_EQ(section.find("\n21. "), std::string::npos);
  // The rules section ends with a blank line before the next section.
  EXPECT_TRUE(base::EndsWith(section, ".\n\n\n"));
}

TEST(SystemPrompt, QuotedTextsVerbatim) {
  test::TempWorkspace ws;
  std::string prompt = BuildSystemPrompt(ws.path());
  // Each text is searched from the start of the prompt, so this list checks wording but not order.
  // The tags and line breaks inside the strings count as well.
  for (const char* text : {
           "You are Quorvane, a highly skilled and comprehensive AI software engineer.",
           "STRICT \"NO FLUFF\" POLICY:",
           "\"I was created by a team of developers\"",
           "<agentic_mode_overview>\nYou are in AGENTIC mode.",
           "</agentic_mode_overview>",
           "<task_boundary_tool>",
           "\"%SAME%\"",
           "<ask_user_choice_tool>",
           "Do not call notify_user; it is not an available tool.",
           "<mode_descriptions>",
           "<task_execution>",
           "<verification_policy>",
           "\"not verified\"",
           "<skills_and_memory_policy>",
           "<workflow_policy>",
           "'./quorvane swarm'",
           "\"requires approval\"",
           "\"I will read the App.tsx file to locate the main container.\"",
           "Before acting on complex tasks, apply this self-verification process:",
           "## 1. DECOMPOSITION",
           "## 2. MULTI-PERSPECTIVE VERIFICATION",
           "## 3. CONFIDENCE SCORING",
           "## 4. REFLECTION & CORRECTION",
           "## 5. ITERATIVE REFINEMENT",
       }) {
    // EXPECT rather than ASSERT, so one run names all the missing texts.
    EXPECT_NE(prompt.find(text), std::string::npos) << text;
  }
  // The identity section ends without a line break of its own.
  EXPECT_NE(prompt.find("developers\".\n\n====\nCAPABILITIES"), std::string::npos);
}

TEST(InitialContext, ExactBlockOnFixture) {
  test::TempWorkspace ws;
  WriteFixture(ws);
  EXPECT_EQ(GenerateFileTree(ws.path()), "README.md\na/\n  b/\n    c/\n");
  // The block closes with one line break more than the tree itself, which leaves an empty line at
  // the end.
  std::string want = "====\nINITIAL CONTEXT\n\nCurrent Working Directory: " + ws.path().string() +
                     "\n\nFile Structure:\nREADME.md\na/\n  b/\n    c/\n\n";
  EXPECT_EQ(GetInitialContext(ws.path()), want);
  std::string prompt = BuildSystemPrompt(ws.path());
  // The initial context must be the last section. Since it alone is compared with the workspace
  // path and tree, anything appended after it would break this check.
  EXPECT_TRUE(base::EndsWith(prompt, "\n\n" + want));
}

TEST(InitialContext, EmptyAndMissingWorkspacesGiveEmptyTree) {
  test::TempWorkspace ws;
  // A path that does not exist must behave like an empty folder: no exception, the path still
  // printed, and nothing between the heading and the closing line break.
  for (const fs::path& p : {ws.path(), ws.path() / "missing"}) {
    EXPECT_EQ(GetInitialContext(p),
              "====\nINITIAL CONTEXT\n\nCurrent Working Directory: " + p.string() + "\n\nFile Structure:\n\n");
  }
}

TEST(FileTree, DependencyFoldersListedNotEnteredAndHiddenLeftOut) {
  test::TempWorkspace ws;
  ws.Write("node_modules/left-pad/index.js", "");
  ws.Write("build/out.o", "");
  ws.Write("src/app/main.go", "");
  ws.Write("src/.cache/x", "");
  ws.Write(".env", "");
  ws.Write("Zeta.txt", "");
  std::error_code ec;
  // The link points at a folder that is also listed itself. Following it would list src twice, and
  // a link to a parent could go round in circles.
  fs::create_directory_symlink(ws.path() / "src", ws.path() / "link", ec);
  ASSERT_FALSE(ec);
  // Names sort by byte value, so the capital Z comes before b, and files and folders are mixed.
  // node_modules/ and build/ appear without their contents, link has no slash because it is not
  // treated as a folder, and .env and src/.cache are gone.
  EXPECT_EQ(GenerateFileTree(ws.path()), "Zeta.txt\nbuild/\nlink\nnode_modules/\nsrc/\n  app/\n    main.go\n");
}

TEST(FileTree, LargeWorkspaceIsCapped) {
  test::TempWorkspace ws;
  fs::create_directories(ws.path() / "node_modules");
  fs::create_directories(ws.path() / "src");
  // These files would use up the whole limit if node_modules were entered, and src/ would then not
  // appear as the second line.
  for (int i = 0; i < 20000; ++i) std::ofstream(ws.path() / "node_modules" / ("m" + std::to_string(i) + ".js"));
  for (int i = 0; i < 600; ++i) {
    char name[16];
    // Zero padding makes the byte order of the names equal to their numeric order, which the line
    // checks below rely on.
    std::snprintf(name, sizeof name, "f%03d.c", i);
    std::ofstream(ws.path() / "src" / name);
  }
  std::string tree = GenerateFileTree(ws.path());
  auto lines = base::SplitLines(tree);
  // 500 entries plus the marker line. It is an ASSERT because the checks below index into the
  // lines.
  ASSERT_EQ(lines.size(), kMaxTreeEntries + 1);
  EXPECT_EQ(lines[0], "node_modules/");
  EXPECT_EQ(lines[1], "src/");
  EXPECT_EQ(lines[2], "  f000.c");
  // Two folder lines come first, so index 499 holds file number 497, the last of the 500 entries.
  EXPECT_EQ(lines[499], "  f497.c");
  EXPECT_EQ(lines[500], "... (file tree truncated at 500 entries)");
  EXPECT_TRUE(base::EndsWith(tree, "entries)\n"));

  // Exactly 500 entries fit without the marker.
  for (int i = 498; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.c", i);
    fs::remove(ws.path() / "src" / name);
  }
  tree = GenerateFileTree(ws.path());
  EXPECT_EQ(base::SplitLines(tree).size(), kMaxTreeEntries);
  EXPECT_EQ(tree.find("truncated"), std::string::npos);
}

// ---- reminders ------------------------------------------------------------------------------

constexpr const char* kPlanning = "<planning_reminder>";
// The full stop matters: the text for a missing plan goes on with "mode but", so neither string is
// contained in the other and the absence checks stay meaningful.
constexpr const char* kExecPlan = "⚡ You are in EXECUTION mode.";
constexpr const char* kExecNoPlan = "🚨 CRITICAL: You are in EXECUTION mode but have no implementation plan!";
constexpr const char* kError = "<error_recovery_reminder>";
constexpr const char* kProgress = "<progress_reminder>";
constexpr const char* kArtifact = "<artifact_reminder>";

// One turn state and what its message must hold. When empty is set, the message has to be an empty
// string and the two lists are not looked at.
struct ReminderCase {
  const char* name;
  EphemeralState state;
  bool empty;
  std::vector<const char*> present;  // in this order
  std::vector<const char*> absent;
};

TEST(Reminders, BlocksFollowTheTurnState) {
  const std::vector<ReminderCase> cases = {
      {"code phase, no todos", {.Phase = "code"}, true, {}, {}},
      {"no phase, no todos", {}, true, {}, {}},
      {"unknown phase with todos", {.Phase = "code", .HasTodos = true}, false, {}, {kPlanning, kExecNoPlan}},
      {"planning", {.Phase = "planning"}, false, {kPlanning}, {kExecPlan, kExecNoPlan}},
      {"planning with plan", {.Phase = "planning", .HasPlan = true}, false, {}, {kPlanning}},
      {"execution with plan", {.Phase = "execution", .HasPlan = true}, false, {kExecPlan}, {kExecNoPlan}},
      {"execution without plan", {.Phase = "execution"}, false, {kExecNoPlan}, {kExecPlan}},
      {"verification", {.Phase = "verification"}, false, {}, {kPlanning, kExecPlan, kExecNoPlan}},
      {"five tool calls", {.Phase = "verification", .ToolCallCount = 5}, false, {}, {kProgress}},
      {"six tool calls", {.Phase = "verification", .ToolCallCount = 6}, false, {kProgress}, {}},
      {"failed tool", {.Phase = "verification", .LastToolFailed = true}, false, {kError}, {}},
      {"everything",
       {.Phase = "execution", .ToolCallCount = 9, .LastToolFailed = true, .Artifacts = {"plan.md"}},
       false,
       {kExecNoPlan, kError, kProgress, kArtifact, "<communication_reminder>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg = BuildEphemeralMessage(c.state);
    if (c.empty) {
      EXPECT_EQ(msg, "");
      continue;
    }
    ASSERT_TRUE(base::StartsWith(msg, "\n<EPHEMERAL_MESSAGE>\nYou have the following system-injected reminders:\n\n"));
    // Every message that is not empty ends with the communication block, even when no other
    // reminder applies.
    ASSERT_TRUE(base::EndsWith(msg, "</communication_reminder>\n</EPHEMERAL_MESSAGE>"));
    size_t pos = 0;
    for (const char* p : c.present) {
      size_t at = msg.find(p, pos);
      EXPECT_NE(at, std::string::npos) << p;
      // The position moves only on a hit, so one missing block is reported without spoiling the
      // search for the blocks after it.
      if (at != std::string::npos) pos = at;
    }
    for (const char* a : c.absent) EXPECT_EQ(msg.find(a), std::string::npos) << a;
  }
}

TEST(Reminders, CommunicationAloneIsExact) {
  // The verification phase adds no block of its own, which makes it the way to see the
  // communication block by itself.
  EphemeralState s{.Phase = "verification", .SessionID = "s-42"};
  EXPECT_EQ(BuildEphemeralMessage(s),
            "\n<EPHEMERAL_MESSAGE>\nYou have the following system-injected reminders:\n\n"
            "<communication_reminder>\n📢 LARGE OUTPUT RULE:\n"
            "- For requested implementation plans, use submit_plan.\n"
            "- For analysis and reviews, answer in chat by default.\n"
            "- Create a durable artifact only when the user asks for a file, the content is too large for chat, or the "
            "result must be edited later.\n"
            "- When you create a user-facing artifact, prefer: .quorvane/artifacts/s-42/filename.resolved\n"
            "- Use the '.resolved' extension for final artifacts.\n"
            "</communication_reminder>\n</EPHEMERAL_MESSAGE>");
  // Without a session the folder level disappears from the path, and no doubled slash is left
  // behind.
  s.SessionID.clear();
  EXPECT_NE(BuildEphemeralMessage(s).find("prefer: .quorvane/artifacts/filename.resolved\n"), std::string::npos);
}

TEST(Reminders, ExactProgressArtifactAndPlanningBlocks) {
  EphemeralState s{.Phase = "planning", .ToolCallCount = 6, .Artifacts = {"plan.md", "notes.md"}};
  std::string msg = BuildEphemeralMessage(s);
  // A single search over three blocks and the start of the fourth also proves that they are
  // adjacent, in this order, with one blank line between them. The artifact names are joined by a
  // comma and a space.
  EXPECT_NE(msg.find("<planning_reminder>\n💡 TIP: You are in PLANNING mode.\n- Focus on research and architecture.\n"
                     "- Submit an implementation plan artifact with submit_plan before making any changes.\n"
                     "- Do not run modifying commands until the user approves your plan.\n</planning_reminder>\n\n"
                     "<progress_reminder>\n\xE2\x8F\xB1\xEF\xB8\x8F You've made several tool calls in this turn.\n"
                     "- Ensure you're not in a loop.\n- Consider summarizing progress.\n</progress_reminder>\n\n"
                     "<artifact_reminder>\n📄 You have active artifacts: plan.md, notes.md\n"
                     "- Keep them updated as you work.\n</artifact_reminder>\n\n<communication_reminder>"),
            std::string::npos)
      << msg;
}

}  // namespace
}  // namespace quorvane::prompts
