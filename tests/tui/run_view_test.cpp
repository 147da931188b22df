// What a user reads on the screen around a run: a finished run drawn as finished (one
// tree, no spinner, no empty reply), Markdown in answers, questions and the help, the
// help opened at its top, exit codes and the header fitted to the screen, and the
// masked key entry counting what it will save.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "harness.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/text.hpp"
#include "tui/model.hpp"

namespace quorvane::tui {
namespace {

using test::UiHarness;

std::vector<std::string> Rows(UiHarness& h) { return base::Split(kit::PlainText(h.model->View().body), "\n"); }

std::string ScreenText(UiHarness& h) { return kit::PlainText(h.model->View().body); }

bool HasSpinnerFrame(std::string_view text) {
  for (std::string_view f : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

protocol::TaskProgress Progress(std::string event, std::string status, std::vector<std::string> steps) {
  protocol::TaskProgress p;
  p.Event = std::move(event);
  p.TaskName = "Fix the parser";
  p.Status = std::move(status);
  p.Steps = std::move(steps);
  return p;
}

TEST(RunViewTest, AFinishedRunIsDrawnFinished) {
  // The agent's records as a run sends them: progress while it works, a tool call, text
  // after the tool, and an end record whose status is free text.
  struct Case {
    const char* name;
    std::vector<ChatEvent> events;
    bool fails;
    std::string mark;  // the task node's mark once the run is over
  };
  protocol::ToolLifecycleEvent tool;
  tool.Event = "tool_finished";
  tool.ToolUseID = "call_1";
  tool.ToolName = "write_file";
  tool.Status = "completed";
  tool.ArgsSummary = "path=notes.md";
  const std::vector<Case> cases = {
      {"end record with a free status",
       {Progress("phase", "Reading the grammar", {"Reading the grammar"}), ChatMessageUpdate{"assistant", ""}, tool,
        Progress("tool_result", "Wrote notes.md", {"Reading the grammar"}),
        ChatMessageUpdate{"assistant", "First line\nSecond line"},
        Progress("completed", "All set", {"Reading the grammar"})},
       false,
       "✓"},
      {"no end record: the run's end ends it",
       {Progress("phase", "Reading the grammar", {"Reading the grammar"}), tool,
        ChatMessageUpdate{"assistant", "First line\nSecond line"}},
       false,
       "✓"},
      {"a failed run", {Progress("phase", "Reading the grammar", {}), tool}, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness h(true, 80, 30);
    h.agent->script = [&](const ChatPrompt&, const ChatSink& sink) -> base::Status {
      for (const auto& e : c.events) sink(e);
      if (c.fails) return base::Fail("provider went away");
      return base::Ok();
    };
    h.Type("fix it");
    h.Key("enter");
    h.Settle();
    ASSERT_FALSE(h.model->IsLoading);

    // One tree for the run, finished; no reply that says nothing.
    int trees = 0;
    for (const auto& b : h.model->Blocks) {
      if (b->Type == BlockType::kTaskTree) {
        ++trees;
        EXPECT_FALSE(b->IsActive);
        for (const auto& n : b->TaskTree) EXPECT_NE(n->Status, "running") << n->Name;
      }
      if (b->Type == BlockType::kText) {
        EXPECT_NE(base::TrimSpace(b->Content), "**Quorvane**:");
      }
    }
    EXPECT_EQ(trees, 1);
    const std::string screen = ScreenText(h);
    EXPECT_FALSE(HasSpinnerFrame(screen)) << screen;
    EXPECT_NE(screen.find(c.mark + " Fix the parser"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Working..."), std::string::npos) << screen;
    if (!c.fails) {
      // The answer's line break is kept, its header in front of its first line.
      const auto rows = Rows(h);
      auto first = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
        return r.find("Quorvane: First line") != std::string::npos;
      });
      ASSERT_NE(first, rows.end()) << screen;
      ASSERT_NE(first + 1, rows.end());
      EXPECT_NE((first + 1)->find("Second line"), std::string::npos) << screen;
    }
  }
}

// A question is drawn as it stands (the command or path it names shows exactly as it
// will run, never read as Markdown); the help is drawn as Markdown.
TEST(RunViewTest, QuestionsAreDrawnVerbatimAndTheHelpAsMarkdown) {
  UiHarness h(true, 80, 30);
  h.Send(
      Pumped{AskUserChoiceMsg{"The agent wants to execute the following tools:\n\n• write_file\n  Write to "
                              "file `notes.md`\n",
                              {"Yes", "Yes, and don't ask again for this tool", "No"},
                              std::make_shared<ReplySlot<int>>()}});
  std::string screen = ScreenText(h);
  EXPECT_NE(screen.find("• write_file"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Write to file `notes.md`"), std::string::npos) << screen;

  UiHarness a(true, 80, 30);
  a.Send(
      Pumped{AskUserMsg{"Mode: 💻 Code\n\nDo you allow Quorvane to perform the following action?\n\nWrite to file "
                        "`notes.md`",
                        std::make_shared<ReplySlot<std::string>>()}});
  screen = ScreenText(a);
  EXPECT_NE(screen.find("⚠ INTERCEPTION: SENSITIVE ACTION"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Write to file `notes.md`"), std::string::npos) << screen;

  // The help opens at its top, drawn: its title is in view and no Markdown mark is.
  UiHarness help(true, 80, 24);
  help.Key("?");
  screen = ScreenText(help);
  EXPECT_NE(screen.find("│ Shortcuts"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ Global"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("**"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('`'), std::string::npos) << screen;
  // Closing it puts the scrollback back at its bottom.
  help.Key("?");
  EXPECT_TRUE(help.model->Viewport.AtBottom());
}

TEST(RunViewTest, ExitCodesAndTheHeaderFitTheScreen) {
  for (int width : {80, 100, 110, 160}) {
    SCOPED_TRACE(width);
    UiHarness h(true, width, 30);
    CommandEventMsg failed;
    failed.Event.Event = "command_failed";
    failed.Event.CommandID = "c1";
    failed.Event.Command = "exit 3";
    failed.Event.Cwd = "/tmp/quorvane-tui.Zq81xT/commands/workspace/with/a/long/path";
    failed.Event.Shell = "/bin/sh";
    failed.Event.Status = "failed";
    failed.Event.ExitCode = 3;
    failed.Event.DurationMs = 12;
    failed.Event.CompletedAt = 1700000000000;
    failed.Event.Error = "exit status 3";
    h.Send(Pumped{failed});
    const auto rows = Rows(h);
    const std::string screen = ScreenText(h);
    EXPECT_NE(screen.find("x Failed exit 3"), std::string::npos) << screen;
    EXPECT_NE(screen.find("exit=3"), std::string::npos) << screen;
    for (const auto& r : rows) EXPECT_LE(kit::StringWidth(r), width) << r;
    // The header's box spans the screen, as the input's does, its hints whole.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(kit::StringWidth(rows[1]), width) << rows[1];
    EXPECT_TRUE(base::StartsWith(rows[1], "╭") && base::EndsWith(rows[1], "╮")) << rows[1];
    EXPECT_NE(rows[2].find("/help │"), std::string::npos) << rows[2];
  }
}

TEST(RunViewTest, TheMaskedEntryCountsWhatItWillSave) {
  UiHarness h(true, 80, 24);
  h.Type("/apikey set openai");
  h.Key("enter");
  ASSERT_TRUE(h.model->APIKeyEntry.has_value());
  h.Send(kit::Paste{"sk-secret-123\n"});
  const std::string screen = ScreenText(h);
  EXPECT_NE(screen.find("│ " + std::string(13, '*') + " "), std::string::npos) << screen;
  EXPECT_EQ(screen.find(std::string(14, '*')), std::string::npos) << screen;
  EXPECT_EQ(screen.find("sk-secret"), std::string::npos) << screen;
  h.Key("enter");
  EXPECT_EQ(h.store->Get().provider.api_keys.at("openai"), "sk-secret-123");
}

}  // namespace
}  // namespace quorvane::tui
