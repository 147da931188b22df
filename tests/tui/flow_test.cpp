// The UI on the toolkit's real loop over a headless terminal, with a fake agent whose
// runs ask through the UI's host: what a user sees from typing a prompt to quitting.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "harness.hpp"
#include "host/native_host.hpp"
#include "tui/host_adapter.hpp"
#include "tui/kit/screen_emulator.hpp"
#include "tui/model.hpp"

namespace quorvane::tui {
namespace {

using namespace std::chrono_literals;

std::string Title(std::string_view t) { return "\x1b]0;Quorvane " + std::string(t) + "\x07"; }

// Every title the UI sent, in order.
std::vector<std::string> Titles(const std::string& out) {
  std::vector<std::string> titles;
  for (size_t p = out.find("\x1b]0;"); p != std::string::npos; p = out.find("\x1b]0;", p + 1)) {
    titles.push_back(out.substr(p + 4, out.find('\x07', p) - p - 4));
  }
  return titles;
}

struct Flow {
  test::TempDir dir{"qv-flow"};
  std::shared_ptr<config::Store> store = std::make_shared<config::Store>(dir / "settings.json", config::Settings{});
  std::shared_ptr<kit::Channel> chan = std::make_shared<kit::Channel>(100);
  std::shared_ptr<test::FakeAgent> agent = std::make_shared<test::FakeAgent>();
  std::shared_ptr<TuiHost> host =
      std::make_shared<TuiHost>(std::make_shared<host::NativeHost>(dir.path().string()), chan);
  std::unique_ptr<Model> model =
      NewModel("/work/project", "test-model", chan, agent, {.open_settings = [this] { return store; }, .version = "dev"});
  kit::HeadlessTerminal term{{.cols = 80, .rows = 24}};
  base::TaskGroup tasks{"flow"};
  std::unique_ptr<kit::Program> program;
  base::TaskHandle handle;
  base::Status status = base::Ok();

  void Start(const base::Context& ctx = base::Context::Background()) {
    model->SettingsStore = store;
    program = std::make_unique<kit::Program>(*model, term, kit::ProgramOptions{.modes = {.mouse = true}, .esc_wait = 5ms});
    handle = tasks.Spawn("ui", [this, ctx](const base::Context&) { status = program->Run(ctx); });
  }
  bool WaitFor(std::string_view part, size_t after = 0) {
    return term.WaitOutput([&](const std::string& o) { return o.find(part, after) != std::string::npos; }, 10s);
  }
  // The screen the output leaves (by default what the terminal shows now).
  static test::ScreenEmulator ScreenOf(const std::string& out) {
    test::ScreenEmulator s(80, 24);
    s.Feed(out.substr(out.rfind("\x1b[0m\x1b[H\x1b[2J")));
    return s;
  }
  static std::string TextOf(const std::string& out) {
    auto s = ScreenOf(out);
    std::string t;
    for (int r = 0; r < 24; ++r) t += s.RowText(r) + "\n";
    return t;
  }
  test::ScreenEmulator Screen() { return ScreenOf(term.Output()); }
  std::string ScreenText() { return TextOf(term.Output()); }
  bool WaitScreen(std::string_view part) {
    return term.WaitOutput([&](const std::string& o) { return TextOf(o).find(part) != std::string::npos; }, 10s);
  }
};

TEST(UiFlowTest, APromptAQuestionAndTheAnswerThenQuit) {
  Flow f;
  std::latch finish(1);
  std::optional<int> choice;
  f.agent->script = [&](const ChatPrompt& p, const ChatSink& sink) {
    sink(ChatMessageUpdate{"assistant", "Checking"});
    choice = *f.host->AskUserChoice(base::Context::Background(), p.SessionID, "Allow edit of a.txt?",
                                    {"Yes", "Yes, and don't ask again for this tool", "No"});
    sink(ChatMessageUpdate{"assistant", "Checking. Approved with " + std::to_string(*choice)});
    finish.wait();
    return base::Ok();
  };
  f.Start();
  ASSERT_TRUE(f.WaitFor(Title("◇ Ready")));
  f.term.Type("hello there\r");
  ASSERT_TRUE(f.WaitFor(Title("✋ Action Required")));
  size_t asked = f.term.Output().rfind(Title("✋ Action Required"));
  EXPECT_NE(f.ScreenText().find("Allow edit of a.txt?"), std::string::npos) << f.ScreenText();
  f.term.Type("\x1b[B\r");  // down, enter: the second choice
  // After the answer the run is still going, and the UI says so.
  ASSERT_TRUE(f.WaitFor(Title("✦ Working…"), asked));
  finish.count_down();
  ASSERT_TRUE(f.WaitFor(Title("◇ Ready"), asked));
  EXPECT_EQ(choice, 1);
  ASSERT_TRUE(f.WaitScreen("Approved with 1")) << f.ScreenText();
  EXPECT_EQ(f.Screen().error, "");
  f.term.Type("\x04");  // ctrl+d
  f.handle.Wait();
  EXPECT_TRUE(f.status);
  EXPECT_FALSE(f.term.Raw());
  auto titles = Titles(f.term.Output());
  // Frames are coalesced: when the question comes before the first frame of the run is
  // drawn, the first "Working" title is never shown. The rest is fixed.
  if (titles.size() > 1 && titles[1] == "Quorvane ✦ Working…") titles.erase(titles.begin() + 1);
  ASSERT_GE(titles.size(), 3u) << testing::PrintToString(titles);
  EXPECT_EQ(titles[0], "Quorvane ◇ Ready");
  EXPECT_EQ(titles[1], "Quorvane ✋ Action Required");
  EXPECT_EQ(titles[2], "Quorvane ✦ Working…");
}

// The user cancels while the answer streams; the run goes on posting a little (text it
// had on its way, then its failure) before it ends. The notice is the run's last line.
TEST(UiFlowTest, ACancelledRunEndsWithItsNotice) {
  Flow f;
  std::latch first_ended(1);
  f.agent->script = [&](const ChatPrompt& p, const ChatSink& sink) {
    if (p.Content != "first") {
      sink(ChatMessageUpdate{"assistant", "Second answer"});
      return base::Ok();
    }
    sink(ChatMessageUpdate{"assistant", "This"});
    for (int i = 0; i < 2000 && f.agent->aborts == 0; ++i) std::this_thread::sleep_for(5ms);
    sink(ChatMessageUpdate{"assistant", "This is the rest of the sentence."});
    first_ended.count_down();
    return base::Status(base::Fail(base::CanceledError()));
  };
  f.Start();
  ASSERT_TRUE(f.WaitFor(Title("◇ Ready")));
  f.term.Type("first\r");
  ASSERT_TRUE(f.WaitScreen("Quorvane: This")) << f.ScreenText();
  f.term.Type("\x03");  // ctrl+c
  ASSERT_TRUE(f.WaitScreen("Task cancelled by user.")) << f.ScreenText();
  first_ended.wait();
  // The next prompt's answer comes after all the cancelled run posted.
  f.term.Type("second\r");
  ASSERT_TRUE(f.WaitScreen("Second answer")) << f.ScreenText();
  const std::string screen = f.ScreenText();
  EXPECT_EQ(f.agent->aborts, 1);
  EXPECT_LT(screen.find("Quorvane: This"), screen.find("Task cancelled by user.")) << screen;
  for (const char* late : {"rest of the sentence", "failed", "context canceled", "error"}) {
    EXPECT_EQ(screen.find(late), std::string::npos) << late << "\n" << screen;
  }
  f.program->Quit();
  f.handle.Wait();
}

TEST(UiFlowTest, OutsideTextNeverDrivesTheTerminal) {
  Flow f;
  const std::string evil =
      "title\x1b]0;pwned\x07 clip\x1b]52;c;aGVsbG8=\x07 clear\x1b[2J\x1b[3J report\x1b[6n\x1b[c "
      "c1\xC2\x9B" "31m bell\x07 tab\tend";
  f.agent->script = [&](const ChatPrompt&, const ChatSink& sink) {
    sink(ChatMessageUpdate{"assistant", evil});
    return base::Ok();
  };
  f.Start();
  ASSERT_TRUE(f.WaitFor(Title("◇ Ready")));
  f.term.Type("go\r");
  ASSERT_TRUE(f.WaitScreen("end")) << f.ScreenText();
  const std::string out = f.term.Output();
  for (const char* bad : {"\x1b]52", "pwned\x07", "\x1b[3J", "\x1b[6n", "\x1b[c", "\xC2\x9B"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << testing::PrintToString(std::string(bad));
  }
  std::string screen = f.ScreenText();
  EXPECT_NE(screen.find("title␛]0;pwned␇"), std::string::npos) << screen;
  EXPECT_NE(screen.find("clip␛]52;c;aGVsbG8=␇"), std::string::npos) << screen;
  EXPECT_EQ(f.Screen().error, "");
  for (const auto& t : Titles(out)) EXPECT_TRUE(t.starts_with("Quorvane ")) << t;
  f.program->Quit();
  f.handle.Wait();
}

TEST(UiFlowTest, EndingTheContextAnswersAWaitingAskerAndRestores) {
  Flow f;
  std::optional<base::Result<int>> answer;
  std::latch asked(1);
  f.agent->script = [&](const ChatPrompt& p, const ChatSink&) {
    asked.count_down();
    answer = f.host->AskUserChoice(base::Context::Background(), p.SessionID, "Allow?", {"Yes", "Always", "No"});
    return base::Ok();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  f.Start(ctx);
  ASSERT_TRUE(f.WaitFor(Title("◇ Ready")));
  f.term.Type("run\r");
  asked.wait();
  ASSERT_TRUE(f.WaitFor(Title("✋ Action Required")));
  cancel();  // as the termination signal does
  f.handle.Wait();
  EXPECT_TRUE(f.status);
  EXPECT_FALSE(f.term.Raw());
  f.tasks.Cancel();
  ASSERT_TRUE(f.tasks.JoinFor(10s));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, 2);
  EXPECT_GE(f.agent->aborts, 1);
  EXPECT_TRUE(f.term.Output().ends_with(kit::LeaveScreen({.mouse = true})));
}

}  // namespace
}  // namespace quorvane::tui
