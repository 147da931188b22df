// The terminal UI (the real program in tmux) beside the phone: a UI whose bot another
// program holds says so in its status bar and takes the bot over once that program
// stops; a phone text waiting for the UI's run is named after the UI dies; and the UI's
// own question shows an action's invisible characters escaped.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "live_chat.hpp"
#include "live_e2e.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

constexpr std::string_view kQueuedReceipt = "📥 <b>Command queued for the active run.</b>";

const std::vector<std::string> kUIEnv = {"QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1", "ZIDIRO_ACCESS_TOKEN=",
                                         "ZIDIRO_API_URL=http://127.0.0.1:1"};

std::vector<std::string> UIEnv(std::vector<std::string> env) {
  env.insert(env.end(), kUIEnv.begin(), kUIEnv.end());
  return env;
}

// A daemon holds the Telegram bot of the HOME the UI starts in: the UI's status bar
// says its bot is held elsewhere (not a bare [LIVE]) while the phone is answered by the
// daemon; once the daemon stops, the UI takes the bot over, its bar says [LIVE], and the
// phone is answered by the UI. Control: the daemon answers the phone once before.
TEST(LiveOneProgramUI, TheUIBesideADaemonSaysItsBotIsHeldAndTakesItOverWhenTheDaemonStops) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r1", "Answered by the daemon."));
  auto daemon = place.Start("daemon");
  TmuxUI ui(place.home.path(), place.ws.path(), UIEnv(place.env), "qv-live-ui");
  ASSERT_TRUE(ui.Shows("[LIVE: Telegram held by another program]")) << ui.Screen() << ui.Log();

  place.Say("who answers");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Answered by the daemon."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(ui.Screen().find("who answers"), std::string::npos) << ui.Screen();

  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Answered by the terminal."));
  daemon->proc().Kill();
  daemon->proc().Wait();
  ASSERT_TRUE(ui.Shows("[LIVE] ")) << ui.Screen() << ui.Log();
  EXPECT_EQ(ui.Screen().find("held by another program"), std::string::npos) << ui.Screen();
  place.Say("and now");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Answered by the terminal."; }))
      << Dump(Chat(place.tg)) << ui.Log();
  EXPECT_TRUE(ui.Shows("Answered by the terminal.")) << ui.Screen();
  EXPECT_EQ(place.model.RequestCount(), 2u);
}

// A phone text told it waits for the UI's own run is named as not run by the daemon
// started after the UI was killed, and never runs. Control: the next prompt after the
// restart runs.
TEST(LiveRestartsUI, APhoneTextWaitingForTheUIsRunIsNamedAsNotRunAfterTheUIIsKilled) {
  LivePlace place;
  place.EnableLiveModeForTheNextStart();
  auto held = std::make_shared<HeldAnswer>();
  place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "The terminal's answer."));
  {
    TmuxUI ui(place.home.path(), place.ws.path(), UIEnv(place.env), "qv-live-ui-kill");
    ASSERT_TRUE(place.tg.WaitForPolls(1)) << ui.Screen() << ui.Log();
    ui.Send("the terminal's prompt");
    ASSERT_TRUE(held->WaitEntered()) << ui.Screen() << ui.Log();
    place.Say("phone prompt");
    ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == kQueuedReceipt; }))
        << Dump(Chat(place.tg)) << ui.Log();
    ASSERT_EQ(::kill(ui.Pid(), SIGKILL), 0);
    ASSERT_TRUE(test::Eventually([&] { return ::kill(ui.Pid(), 0) != 0; }));
  }
  held->Open();

  place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("r2", "Next answer."));
  const size_t polls = place.tg.Polls();
  auto daemon = place.Start("daemon");
  ASSERT_TRUE(place.tg.WaitForPolls(polls + 2)) << daemon->Err();
  ASSERT_TRUE(ChatBecomes(place.tg, [](const std::vector<ChatLine>& chat) {
    return HasLine(chat, [](const ChatLine& l) { return l.text.starts_with("⚠️ <b>Not run:</b> phone prompt"); });
  })) << Dump(Chat(place.tg)) << daemon->Err();
  place.Say("next prompt");
  ASSERT_TRUE(LastBecomes(place.tg, [](const ChatLine& l) { return l.text == "Next answer."; }))
      << Dump(Chat(place.tg)) << daemon->Err();
  EXPECT_EQ(place.model.RequestCount(), 2u);
}

// The UI's own question shows a command's invisible format characters escaped (a
// zero-width space splitting "rm" reads as r\u200bm, never as rm). Control: a plain
// command reads as written.
TEST(ShownUI, TheUIsQuestionShowsInvisibleCharactersOfACommandEscaped) {
  LiveHome place;
  place.home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  struct Row {
    std::string command;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"npm run build", "npm run build"},  // control
      {"r\xE2\x80\x8Bm -rf build", "r\\u200bm -rf build"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    place.model.Enqueue("/v1/chat/completions",
                        test::ToolCallTurn("c" + std::to_string(i), "execute_command", {{"command", rows[i].command}}));
    place.model.Enqueue("/v1/chat/completions", test::AnswerTurn("a" + std::to_string(i), "Left alone."));
  }
  TmuxUI ui(place.home.path(), place.ws.path(),
            UIEnv({"OPENAI_API_KEY=sk-ui", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"}), "qv-shown-ui");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    ui.Send("run the command");
    ASSERT_TRUE(ui.Shows(row.shown)) << ui.Screen() << ui.Log();
    ui.Send("3");  // No
    ASSERT_TRUE(ui.Shows("Left alone.")) << ui.Screen();
    ASSERT_TRUE(ui.Idle()) << ui.Screen();
    ui.Send("/clear");
    ASSERT_TRUE(test::Eventually([&] { return ui.Screen().find("Left alone.") == std::string::npos; })) << ui.Screen();
  }
}

}  // namespace
}  // namespace quorvane::cmd
