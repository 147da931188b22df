// Golden grids of the UI's screens: the welcome at the header's two widths, the status
// bar's states, question panels, suggestions, the shell focus, the mono theme, and wide
// and combining text in the scrollback and in a question's box.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "support/golden.hpp"
#include "tui/kit/block.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {
namespace {

using test::UiHarness;

// QV_GOLDEN_DIR must be defined as a string when this is compiled, as there is no fallback
// directory.
std::filesystem::path Golden(const std::string& name) { return std::filesystem::path(QV_GOLDEN_DIR) / name; }

// The cursor and the title are written below the grid, so a change in either fails the comparison
// even when the drawn cells stay the same. A hidden cursor gets a line of its own.
std::string Screen(UiHarness& h) {
  kit::Screen s = h.model->View();
  std::string out = kit::Dump(s.body);
  out += s.cursor ? fmt::format("cursor {},{}\n", s.cursor->row, s.cursor->col) : "cursor hidden\n";
  out += "title " + s.title + "\n";
  return out;
}

TEST(ViewGoldenTest, WelcomeAtTheHeadersTwoWidths) {
  // 59 columns: the one-line header; 60: the wide one, whose hints wrap inside the panel.
  for (int w : {59, 60}) {
    UiHarness h(true, w, 24);
    test::ExpectGolden(Golden(fmt::format("welcome_{}.txt", w)), Screen(h));
  }
}

TEST(ViewGoldenTest, StatusBarStates) {
  UiHarness h(true, 60, 24);
  std::string out;
  // Each state goes under its own heading into one string, so a single golden file holds them all
  // and the order of the calls is part of it.
  auto add = [&](const char* name) { out += std::string("== ") + name + "\n" + kit::Dump(h.model->RenderStatusBar()); };
  add("ready");
  h.model->IsLoading = true;
  h.model->CurrentAction = "Reading files";
  add("working with an action");
  h.model->CurrentAction.clear();
  add("working");
  h.model->IsLoading = false;
  h.model->PendingApproval = AskUserMsg{"q", std::make_shared<ReplySlot<std::string>>()};
  add("waiting approval");
  // Cleared so that the waiting state does not carry over into the badge states below; the same
  // harness serves them all.
  h.model->PendingApproval.reset();
  h.model->IsPlanMode = true;
  h.model->IsHalvoMode = true;
  // The live badge shows while live mode is on.
  struct LiveOn : LivePort {
    LiveStatus Enable() override { return Status(); }
    LiveStatus Disable() override { return Status(); }
    // A fixed answer, also returned by Enable and Disable, so the badge can be drawn without any
    // connection.
    LiveStatus Status() override { return {.Enabled = true, .ConnectedVia = "telegram"}; }
    void SetMainSessionID(const std::string&) override {}
  };
  h.model->LiveCtrl = std::make_shared<LiveOn>();
  add("plan and live badges");
  // Set on the model directly, without a window size message. The plan and live flags are still
  // on, so the bar has plenty of text for ten columns.
  h.model->TerminalWidth = 10;
  add("narrower than its texts");
  test::ExpectGolden(Golden("status_bar.txt"), out);
}

TEST(ViewGoldenTest, QuestionPanels) {
  UiHarness h(true, 70, 24);
  // Typed before the question arrives, so the golden also records how the panel treats an unsent
  // draft.
  h.Type("draft");
  h.Send(Pumped{AskUserChoiceMsg{"Allow write_file on notes.md?", {"Yes", "Yes, and don't ask again for this tool", "No"},
                                 std::make_shared<ReplySlot<int>>()}});
  h.Key("2");
  test::ExpectGolden(Golden("question_choice.txt"), Screen(h));
  // A new harness, since the first one still has its question open.
  UiHarness a(true, 70, 24);
  a.Send(Pumped{AskUserMsg{"Mode: code\n\nDo you allow Quorvane to perform the following action?\n\nrun `rm -rf build` "
                           "in /work/project and then a long tail that must wrap inside the box instead of being cut",
                           std::make_shared<ReplySlot<std::string>>()}});
  test::ExpectGolden(Golden("question_approval.txt"), Screen(a));
}

TEST(ViewGoldenTest, SuggestionsAndShellFocus) {
  UiHarness h(true, 60, 24);
  h.Key("/");
  h.Key("down");
  test::ExpectGolden(Golden("suggestions.txt"), Screen(h));
  UiHarness s(true, 60, 24);
  s.Key("tab");
  test::ExpectGolden(Golden("shell_focus.txt"), Screen(s));
}

TEST(ViewGoldenTest, MonoThemeWithShortcutsAndAReply) {
  UiHarness h(true, 72, 40);
  h.Type("/theme mono");
  h.Key("enter");
  ASSERT_EQ(style::Colors().name, "mono");
  h.Type("explain the **build**");
  h.Key("enter");
  // Waits for the reply to finish, so the shortcuts are opened over a settled screen and the grid
  // does not depend on timing.
  h.Settle();
  h.Key("?");
  test::ExpectGolden(Golden("mono_shortcuts.txt"), Screen(h));
  // The theme lives outside the harness, so it is put back here; otherwise tests run later in the
  // same process would draw in mono.
  style::SetTheme("dark");
}

TEST(ViewGoldenTest, WideAndCombiningText) {
  UiHarness h(true, 40, 32);
  h.agent->script = [](const ChatPrompt&, const ChatSink& sink) {
    // Covers characters of two cells, an accent sent as a separate code point, a family joined
    // from three emoji and a flag made of two code points. Counting code points as cells would
    // misalign the rows.
    sink(ChatMessageUpdate{"assistant", "日本語の答え: cafe\u0301 👨\u200D👩\u200D👧 🇯🇵 done"});
    return base::Ok();
  };
  h.Type("質問です 😀");
  h.Key("enter");
  h.Settle();
  // Sent after the turn has settled, so one grid shows the reply in the scrollback and the wide
  // text in the question's box.
  h.Send(Pumped{AskUserMsg{"書き込みますか? ファイル: ノート.md (e\u0301)", std::make_shared<ReplySlot<std::string>>()}});
  test::ExpectGolden(Golden("wide_text.txt"), Screen(h));
}

}  // namespace
}  // namespace quorvane::tui
