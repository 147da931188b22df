// The UI model headless: key routing by mode, submission and chat runs, suggestions,
// slash history, sizes, questions (two askers at once), quitting, a messenger's turn,
// and what the scrollback keeps in view.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "config/providers.hpp"
#include "harness.hpp"
#include "support/golden.hpp"
#include "host/native_host.hpp"
#include "tui/host_adapter.hpp"
#include "tui/model.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {
namespace {

using test::UiHarness;
using namespace std::chrono_literals;

std::shared_ptr<ReplySlot<std::string>> Approval(UiHarness& h, const std::string& q) {
  auto slot = std::make_shared<ReplySlot<std::string>>();
  h.Send(Pumped{AskUserMsg{q, slot}});
  return slot;
}

std::shared_ptr<ReplySlot<int>> Choice(UiHarness& h, const std::string& q, std::vector<std::string> choices) {
  auto slot = std::make_shared<ReplySlot<int>>();
  h.Send(Pumped{AskUserChoiceMsg{q, std::move(choices), slot}});
  return slot;
}

std::optional<int> Answered(const std::shared_ptr<ReplySlot<int>>& s) {
  if (!s->Answered()) return std::nullopt;
  return s->Wait(base::Context::Background());
}
std::optional<std::string> Answered(const std::shared_ptr<ReplySlot<std::string>>& s) {
  if (!s->Answered()) return std::nullopt;
  return s->Wait(base::Context::Background());
}

TEST(ModelTest, StartsWithTheWelcomeBlock) {
  UiHarness lab(false);
  EXPECT_EQ(lab.model->SessionID, "terminal-lab");
  ASSERT_EQ(lab.model->Blocks.size(), 1u);
  EXPECT_EQ(lab.model->Blocks[0]->Content,
            "Welcome to Quorvane dev\nModel: terminal-lab\nCWD: /work/project\n\nType /help for commands.\nType ? for "
            "shortcuts.\n");
  EXPECT_EQ(lab.model->SlashHistoryIndex, -1);
  UiHarness h;
  EXPECT_EQ(h.model->SessionID, "session-1");
  // Before the first size the screen says so.
  UiHarness unsized(true, 0, 0);
  EXPECT_EQ(kit::PlainText(unsized.model->View().body), "Initializing...");
}

TEST(ModelTest, KeysGoToTheModeThatHoldsThem) {
  struct Case {
    const char* name;
    std::function<void(UiHarness&)> setup;
    std::vector<std::string> keys;
    std::function<void(UiHarness&)> check;
  };
  const Case cases[] = {
      {"? on an empty input toggles the shortcuts", nullptr, {"?"},
       [](UiHarness& h) {
         EXPECT_TRUE(h.model->ShowShortcuts);
         EXPECT_EQ(h.model->Textarea.Value(), "");
       }},
      {"? after text is typed", nullptr, {"a", "?"},
       [](UiHarness& h) {
         EXPECT_FALSE(h.model->ShowShortcuts);
         EXPECT_EQ(h.model->Textarea.Value(), "a?");
       }},
      {"ctrl+p enters plan mode and keys stay out of the input", nullptr, {"ctrl+p", "x", "enter"},
       [](UiHarness& h) {
         EXPECT_TRUE(h.model->IsPlanMode);
         EXPECT_EQ(h.model->Textarea.Value(), "");
         EXPECT_TRUE(h.agent->prompts.empty());
       }},
      {"plan: a takes a task title, enter adds it",
       [](UiHarness& h) { h.agent->plan = std::make_unique<test::FakePlan>(); },
       {"ctrl+p", "a", "f", "i", "x", "enter"},
       [](UiHarness& h) {
         ASSERT_EQ(h.agent->plan->tasks.size(), 1u);
         EXPECT_EQ(h.agent->plan->tasks[0].Title, "fix");
         EXPECT_EQ(h.model->Textarea.Placeholder(), "Enter new task title...");
         EXPECT_FALSE(h.model->PlanAddingTask);
       }},
      {"plan: enter cycles a blocked task to done",
       [](UiHarness& h) {
         h.agent->plan = std::make_unique<test::FakePlan>();
         h.agent->plan->tasks = {{"1", "a", "blocked"}, {"2", "b", "pending"}};
       },
       {"ctrl+p", "j", "j", "enter", "k", "enter"},
       [](UiHarness& h) {
         EXPECT_EQ(h.agent->plan->tasks[1].Status, "active");
         EXPECT_EQ(h.agent->plan->tasks[0].Status, "done");
         EXPECT_EQ(h.model->PlanCursor, 0);
       }},
      {"ctrl+e toggles the live badge only", nullptr, {"ctrl+e"},
       [](UiHarness& h) { EXPECT_TRUE(h.model->IsHalvoMode); }},
      {"tab without suggestions moves the focus to the scrollback", nullptr, {"tab", "x"},
       [](UiHarness& h) {
         EXPECT_TRUE(h.model->IsShellFocused);
         EXPECT_FALSE(h.model->Textarea.Focused());
         EXPECT_EQ(h.model->Textarea.Value(), "");
       }},
      {"ctrl+c while a run loads aborts it and keeps the UI", [](UiHarness& h) { h.model->IsLoading = true; },
       {"ctrl+c"},
       [](UiHarness& h) {
         EXPECT_EQ(h.agent->aborts, 1);
         EXPECT_FALSE(h.model->IsLoading);
         EXPECT_FALSE(h.stepper->QuitRequested());
         EXPECT_TRUE(h.LastText().ends_with("\n\nTask cancelled by user."));
       }},
      {"a second ctrl+c quits", [](UiHarness& h) { h.model->IsLoading = true; }, {"ctrl+c", "ctrl+c"},
       [](UiHarness& h) { EXPECT_TRUE(h.stepper->QuitRequested()); }},
      {"ctrl+c clears a draft and keeps the UI; a second quits", nullptr, {"a", "b", "ctrl+c"},
       [](UiHarness& h) {
         EXPECT_EQ(h.model->Textarea.Value(), "");
         EXPECT_FALSE(h.stepper->QuitRequested());
         EXPECT_TRUE(h.LastText().ends_with("Draft cleared. Press ctrl+c again to quit.")) << h.LastText();
         h.Key("ctrl+c");
         EXPECT_TRUE(h.stepper->QuitRequested());
       }},
      {"ctrl+c answers an open question no and keeps the draft",
       [](UiHarness& h) {
         h.model->Textarea.SetValue("draft");
         auto slot = Approval(h, "Restore?");
         auto choice = Choice(h, "Pick?", {"Yes", "Always", "No"});
         h.Key("ctrl+c");
         EXPECT_EQ(choice->Wait(base::Context::Background()), 2);
         EXPECT_FALSE(h.stepper->QuitRequested());
         h.Key("ctrl+c");
         EXPECT_EQ(slot->Wait(base::Context::Background()), "no");
       },
       {},
       [](UiHarness& h) {
         EXPECT_FALSE(h.stepper->QuitRequested());
         EXPECT_EQ(h.model->Textarea.Value(), "draft");
       }},
      {"esc while a run loads aborts it", [](UiHarness& h) { h.model->IsLoading = true; }, {"esc"},
       [](UiHarness& h) {
         EXPECT_EQ(h.agent->aborts, 1);
         EXPECT_TRUE(h.LastText().ends_with("\n\n⛔ Task cancelled by user."));
       }},
      {"ctrl+d quits", nullptr, {"ctrl+d"}, [](UiHarness& h) { EXPECT_TRUE(h.stepper->QuitRequested()); }},
      {"alt+enter inserts a line break", nullptr, {"a", "alt+enter", "b"},
       [](UiHarness& h) {
         EXPECT_EQ(h.model->Textarea.Value(), "a\nb");
         EXPECT_EQ(h.model->Textarea.Height(), 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness h;
    if (c.setup) c.setup(h);
    for (const auto& k : c.keys) h.Key(k);
    c.check(h);
  }
}

TEST(ModelTest, QuestionsTakeTheirKeysAndWaitTheirTurn) {
  UiHarness h;
  auto c1 = Choice(h, "Allow?", {"Yes", "Yes, always", "No"});
  auto c2 = Choice(h, "Allow again?", {"Yes", "No"});
  auto a1 = Approval(h, "Run rm?");
  EXPECT_EQ(h.model->PendingChoice->Question, "Allow?");
  EXPECT_EQ(h.model->WaitingChoices.size(), 1u);
  h.Key("5");  // past the choices: nothing
  EXPECT_EQ(h.model->ConfirmationIdx, 0);
  h.Key("3");  // highlights without answering
  EXPECT_EQ(h.model->ConfirmationIdx, 2);
  EXPECT_FALSE(Answered(c1));
  h.Key("y");  // the choice question holds the keys, not the consent one
  EXPECT_FALSE(Answered(a1));
  h.Key("enter");
  EXPECT_EQ(Answered(c1), 2);
  // The next question of the kind opens at its first choice.
  ASSERT_TRUE(h.model->PendingChoice);
  EXPECT_EQ(h.model->PendingChoice->Question, "Allow again?");
  EXPECT_EQ(h.model->ConfirmationIdx, 0);
  h.Key("up");  // wraps to the last
  EXPECT_EQ(h.model->ConfirmationIdx, 1);
  h.Key("esc");  // "esc" answers 2 whatever the number of choices
  EXPECT_EQ(Answered(c2), 2);
  EXPECT_FALSE(h.model->PendingChoice);
  // Now the consent question has the keys.
  h.Key("x");
  EXPECT_FALSE(Answered(a1));
  h.Key("a");
  EXPECT_EQ(Answered(a1), "always");
  EXPECT_FALSE(h.model->PendingApproval);
  // A paste answers nothing.
  auto a2 = Approval(h, "Again?");
  h.Send(kit::Paste{"y\n"});
  EXPECT_FALSE(Answered(a2));
  h.Key("d");
  EXPECT_EQ(Answered(a2), "no");
}

TEST(ModelTest, TwoAskersAtOnceThroughTheHost) {
  UiHarness h;
  auto native = std::make_shared<host::NativeHost>(h.dir.path().string());
  TuiHost host(native, h.chan);
  std::string first, second;
  std::thread t1([&] { first = *host.AskUser(base::Context::Background(), "s", "first?"); });
  std::thread t2([&] { second = *host.AskUser(base::Context::Background(), "s", "second?"); });
  // Both questions reach the model; the second waits behind the first.
  for (int i = 0; i < 1000 && (h.model->WaitingApprovals.empty() || !h.model->PendingApproval); ++i) {
    std::this_thread::sleep_for(1ms);
    h.Settle();
  }
  ASSERT_TRUE(h.model->PendingApproval);
  ASSERT_EQ(h.model->WaitingApprovals.size(), 1u);
  std::string q1 = h.model->PendingApproval->Question;
  h.Key("y");
  ASSERT_TRUE(h.model->PendingApproval);
  EXPECT_NE(h.model->PendingApproval->Question, q1);
  h.Key("n");
  t1.join();
  t2.join();
  EXPECT_EQ((q1 == "first?" ? first : second), "yes");
  EXPECT_EQ((q1 == "first?" ? second : first), "no");
}

TEST(ModelTest, QuittingAnswersEveryAskerAndClosesTheChannel) {
  UiHarness h;
  auto open = Approval(h, "open");
  auto waiting = Approval(h, "waiting");
  auto choice = Choice(h, "choice", {"a", "b", "c"});
  auto queued = std::make_shared<ReplySlot<std::string>>();
  ASSERT_TRUE(h.chan->Send(AskUserMsg{"still in the channel", queued}));
  h.Key("ctrl+d");
  ASSERT_TRUE(h.stepper->QuitRequested());
  h.model->OnQuit();
  EXPECT_EQ(Answered(open), "no");
  EXPECT_EQ(Answered(waiting), "no");
  EXPECT_EQ(Answered(choice), 2);
  EXPECT_EQ(Answered(queued), "no");
  EXPECT_EQ(h.agent->aborts, 1);
  // An asker after the end is refused at once instead of waiting for nobody.
  auto native = std::make_shared<host::NativeHost>(h.dir.path().string());
  TuiHost host(native, h.chan);
  EXPECT_EQ(*host.AskUser(base::Context::Background(), "s", "late?"), "no");
  EXPECT_EQ(*host.AskUserChoice(base::Context::Background(), "s", "late?", {"Yes", "No"}), 2);
}

TEST(ModelTest, SubmissionRunsAChatAndStreamsOnlyNewText) {
  UiHarness h;
  h.agent->script = [](const ChatPrompt&, const ChatSink& sink) {
    sink(ChatMessageUpdate{"assistant", "Hello"});
    sink(ChatMessageUpdate{"assistant", "Hel"});  // shrank: nothing posted
    sink(ChatMessageUpdate{"user", "ignored"});
    sink(ChatMessageUpdate{"assistant", "Hello world"});
    sink(protocol::TaskProgress{.TaskName = "t", .Status = "running"});
    return base::Ok();
  };
  h.Type("fix the tests");
  h.Key("enter");
  ASSERT_EQ(h.agent->prompts.size(), 1u);
  const ChatPrompt& p = h.agent->prompts[0];
  EXPECT_EQ(p.Content, "fix the tests");
  EXPECT_EQ(p.SessionID, "session-1");
  EXPECT_EQ(p.Via, "cli");
  EXPECT_TRUE(p.TypedByUser);
  EXPECT_EQ(h.model->Textarea.Value(), "");
  h.Settle();
  EXPECT_EQ(h.LastText(), "**Quorvane**: Hello world");
  EXPECT_FALSE(h.model->IsLoading);
  // The user block and the reply, and the pump still listening.
  EXPECT_EQ(h.model->Blocks[1]->Type, BlockType::kUser);
  EXPECT_EQ(h.model->Blocks[1]->Content, "fix the tests");
  EXPECT_EQ(h.stepper->OutstandingReceives(), 1u);
}

TEST(ModelTest, FailedRunsAndEmptyInput) {
  struct Case {
    const char* name;
    bool with_agent;
    std::string typed;
    std::string last;
  };
  const Case cases[] = {
      {"blank input submits nothing", true, "   ", "Welcome to Quorvane dev"},
      {"a failing run", true, "boom", "`chat` failed: the model is down"},
      {"no controller", false, "hi", "`chat` failed: agent controller is not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness h(c.with_agent);
    if (h.agent) h.agent->script = [](const ChatPrompt&, const ChatSink&) { return base::Fail("the model is down"); };
    h.Type(c.typed);
    h.Key("enter");
    h.Settle();
    EXPECT_TRUE(h.LastText().find(c.last) != std::string::npos) << h.LastText();
    EXPECT_FALSE(h.model->IsLoading);
  }
}

// The history after the welcome block: "> " before a prompt, the reply as shown.
std::vector<std::string> History(const UiHarness& h) {
  std::vector<std::string> out;
  for (size_t i = 1; i < h.model->Blocks.size(); ++i) {
    const auto& b = *h.model->Blocks[i];
    if (b.Type == BlockType::kUser) out.push_back("> " + b.Content);
    if (b.Type == BlockType::kText && !b.Content.empty()) out.push_back(b.Content);
  }
  return out;
}

// The statuses of the queue's rows, in order.
std::vector<std::string> QueueRows(const UiHarness& h) {
  std::vector<std::string> out;
  for (const auto& it : h.model->Timeline) {
    if (it->Title == "Queue") out.push_back(it->Status + " " + it->Detail);
  }
  return out;
}

TEST(ModelTest, PromptsSentDuringARunWaitInTheQueueAndRunInOrder) {
  UiHarness h;
  // Typed while a run goes on: the keys reach the model before the run's end.
  auto type_during_run = [&](const std::string& text) {
    for (char c : text) ASSERT_TRUE(h.chan->Send(test::KeyNamed(std::string(1, c))));
    ASSERT_TRUE(h.chan->Send(test::KeyNamed("enter")));
  };
  std::vector<std::vector<std::string>> rows_at_start;
  h.agent->script = [&](const ChatPrompt& p, const ChatSink& sink) -> base::Status {
    rows_at_start.push_back(QueueRows(h));
    if (p.Content == "first") {
      type_during_run("second");
      type_during_run("third");
      type_during_run("/steer urgent");
    }
    if (p.Content == "boom") {
      type_during_run("waiting");
      return base::Fail("the model is down");
    }
    if (p.Content == "lead") {
      type_during_run("bad");
      type_during_run("good");
    }
    if (p.Content == "bad") return base::Fail("bad gateway");
    sink(ChatMessageUpdate{"assistant", "answer to " + p.Content});
    return base::Ok();
  };
  h.Type("first");
  h.Key("enter");
  h.Settle();
  ASSERT_EQ(h.agent->prompts.size(), 4u);
  for (const auto& p : h.agent->prompts) {
    EXPECT_EQ(p.SessionID, "session-1");
    EXPECT_EQ(p.Via, "cli");
    EXPECT_TRUE(p.TypedByUser);
  }
  // Each waited for the run before it: never a second run on the session; the steered
  // prompt went ahead of those queued before it.
  EXPECT_EQ(History(h), (std::vector<std::string>{"> first", "**Quorvane**: answer to first", "> urgent",
                                                  "**Quorvane**: answer to urgent", "> second",
                                                  "**Quorvane**: answer to second", "> third",
                                                  "**Quorvane**: answer to third"}));
  EXPECT_EQ(rows_at_start,
            (std::vector<std::vector<std::string>>{
                {},
                {"waiting Queued: second", "waiting Queued: third", "completed Steered: urgent"},
                {"completed Queued: second", "waiting Queued: third", "completed Steered: urgent"},
                {"completed Queued: second", "completed Queued: third", "completed Steered: urgent"}}));
  EXPECT_TRUE(h.agent->queue.empty());
  EXPECT_FALSE(h.model->IsLoading);

  // A failed run leaves what waits queued; the next prompt goes behind it.
  h.Type("boom");
  h.Key("enter");
  h.Settle();
  EXPECT_EQ(h.agent->prompts.size(), 5u);
  EXPECT_NE(h.LastText().find("`chat` failed: the model is down"), std::string::npos) << h.LastText();
  EXPECT_NE(h.LastText().find("they run, in order, before the next prompt"), std::string::npos) << h.LastText();
  EXPECT_EQ(h.agent->queue.size(), 1u);
  EXPECT_FALSE(h.model->IsLoading);
  h.Type("after");
  h.Key("enter");
  h.Settle();
  ASSERT_EQ(h.agent->prompts.size(), 7u);
  EXPECT_EQ(h.agent->prompts[5].Content, "waiting");
  EXPECT_EQ(h.agent->prompts[6].Content, "after");
  EXPECT_TRUE(h.agent->queue.empty());

  // A queued prompt whose run fails is told, and the next queued one still runs.
  h.Type("lead");
  h.Key("enter");
  h.Settle();
  ASSERT_EQ(h.agent->prompts.size(), 10u);
  EXPECT_EQ(h.agent->prompts[8].Content, "bad");
  EXPECT_EQ(h.agent->prompts[9].Content, "good");
  EXPECT_TRUE(h.agent->queue.empty());
  const auto history = History(h);
  const std::string all = base::Join(history, "\n");
  EXPECT_NE(all.find("`chat` failed: bad gateway"), std::string::npos) << all;
  EXPECT_EQ(history.back(), "**Quorvane**: answer to good");
  EXPECT_FALSE(h.model->IsLoading);
}

// The user cancels a run and sends the next prompt before the cancelled run has ended
// (its end was still on its way, as on a loaded machine): the prompt waits for that end
// and then runs; it is not left in the queue.
TEST(ModelTest, APromptSentRightAfterACancelRunsOnceTheCancelledRunEnds) {
  UiHarness h;
  h.agent->script = [&](const ChatPrompt& p, const ChatSink& sink) -> base::Status {
    if (p.Content == "first") {
      sink(ChatMessageUpdate{"assistant", "This"});
      // The keys reach the model before this run's end.
      EXPECT_TRUE(h.chan->Send(test::KeyNamed("ctrl+c")));
      for (char c : std::string("second")) EXPECT_TRUE(h.chan->Send(test::KeyNamed(std::string(1, c))));
      EXPECT_TRUE(h.chan->Send(test::KeyNamed("enter")));
      return base::Fail(base::CanceledError());
    }
    sink(ChatMessageUpdate{"assistant", "answer to " + p.Content});
    return base::Ok();
  };
  h.Type("first");
  h.Key("enter");
  h.Settle();
  EXPECT_EQ(h.agent->aborts, 1);
  ASSERT_EQ(h.agent->prompts.size(), 2u) << h.LastText();
  EXPECT_EQ(h.agent->prompts[1].Content, "second");
  EXPECT_TRUE(h.agent->queue.empty());
  EXPECT_EQ(QueueRows(h), (std::vector<std::string>{"completed Queued: second"}));
  const auto history = History(h);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(history.end() - 2, history.end()),
            (std::vector<std::string>{"> second", "**Quorvane**: answer to second"}));
  EXPECT_FALSE(h.model->IsLoading);
}

TEST(ModelTest, SlashLinesSuggestionsAndHistory) {
  UiHarness h;
  // "/" alone opens the list of enabled commands without submitting.
  h.Key("/");
  // Every primary command but /stop, which has no run to stop.
  EXPECT_EQ(h.model->Suggestions,
            (std::vector<std::string>{"/help", "/status", "/account", "/provider", "/model", "/permissions", "/mcp",
                                      "/halvo", "/sessions", "/new", "/resume", "/clear", "/compact", "/diff",
                                      "/review", "/plan", "/theme", "/exit"}));
  h.Key("enter");
  EXPECT_TRUE(h.model->ShowSuggestions);
  EXPECT_EQ(h.model->Textarea.Value(), "/");
  // An advanced row is offered once its prefix is typed.
  h.Type("ver");
  EXPECT_EQ(h.model->Suggestions, (std::vector<std::string>{"/version"}));
  // Enter on a partial command takes the highlighted one and submits it at once.
  h.model->Textarea.SetValue("/he");
  h.Key("down");
  h.Key("up");
  h.Send(kit::WindowSize{80, 30});
  ASSERT_EQ(h.model->Suggestions, (std::vector<std::string>{"/help"}));
  h.Key("enter");
  EXPECT_TRUE(h.LastText().find("**Available Commands**") != std::string::npos);
  EXPECT_EQ(h.model->SlashHistory, (std::vector<std::string>{"/help"}));
  // Tab fills a command that takes arguments and waits.
  h.Type("/th");
  h.Key("tab");
  EXPECT_EQ(h.model->Textarea.Value(), "/theme ");
  EXPECT_FALSE(h.model->ShowSuggestions);
  h.model->Textarea.Reset();
  // The same line twice is recorded once; up recalls, down past the newest clears.
  for (int i = 0; i < 2; ++i) {
    h.Type("/version");
    h.Key("enter");
  }
  h.Type("/apikey set openai sk-secret");
  h.Key("enter");
  EXPECT_EQ(h.model->SlashHistory, (std::vector<std::string>{"/help", "/version"}));
  h.Key("up");
  EXPECT_EQ(h.model->Textarea.Value(), "/version");
  h.Key("up");
  EXPECT_EQ(h.model->Textarea.Value(), "/help");
  h.Key("up");  // stays at the oldest
  EXPECT_EQ(h.model->Textarea.Value(), "/help");
  h.Key("down");
  EXPECT_EQ(h.model->Textarea.Value(), "/version");
  h.Key("down");
  EXPECT_EQ(h.model->Textarea.Value(), "");
  // Prompt text in the input keeps "up" for the input.
  h.Type("hello");
  h.Key("up");
  EXPECT_EQ(h.model->Textarea.Value(), "hello");
}

TEST(ModelTest, FileProviderAndQuestionMarkSuggestions) {
  UiHarness h;
  h.model->Cwd = h.dir.path().string();
  h.dir.Write("src/main.cpp", "");
  h.dir.Write("README.md", "");
  h.dir.Write("scripts/x.sh", "");
  h.Type("look at @s");
  EXPECT_EQ(h.model->Suggestions, (std::vector<std::string>{"@scripts", "@src"}));
  h.Key("tab");
  EXPECT_EQ(h.model->Textarea.Value(), "look at @scripts ");
  h.model->Textarea.Reset();
  h.Type("mail@s");
  EXPECT_FALSE(h.model->ShowSuggestions);
  h.model->Textarea.Reset();
  h.Type("/provider s");
  EXPECT_EQ(h.model->Suggestions, (std::vector<std::string>{"/provider set"}));
  h.model->Textarea.Reset();
  h.Type("?");
  EXPECT_TRUE(h.model->ShowShortcuts) << "? on an empty input is the shortcut key";
}

TEST(ModelTest, SizesFollowTheWindowAndTheInput) {
  struct Case {
    const char* name;
    int height;
    size_t plan_tasks;
    int viewport;
  };
  // The scrollback takes what the header (4 rows at this width), the status bar and the
  // framed input leave, so the screen fills the window.
  const Case cases[] = {{"plain", 30, 0, 22}, {"thirty plan tasks", 30, 30, 5}, {"tiny window", 3, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness h(true, 0, 0);
    if (c.plan_tasks > 0) {
      h.agent->plan = std::make_unique<test::FakePlan>();
      h.agent->plan->tasks.resize(c.plan_tasks);
    }
    h.Send(kit::WindowSize{100, c.height});
    EXPECT_EQ(h.model->Viewport.Height(), c.viewport);
    EXPECT_EQ(h.model->Viewport.Width(), 100);
    EXPECT_EQ(h.model->Textarea.Width(), 94);
  }
  UiHarness h(true, 40, 30);
  // The input grows with its wrapped lines, up to five rows, and the scrollback shrinks.
  h.Type(std::string(34 * 7, 'x'));
  EXPECT_EQ(h.model->Textarea.Height(), 5);
  EXPECT_EQ(h.model->Viewport.Height(), 30 - (5 + 2) - 1 - 3);  // the framed input, the status bar, the header
  // A resize in any mode relays the layout.
  auto c = Choice(h, "q?", {"a", "b", "c"});
  h.Send(kit::WindowSize{1, 1});
  EXPECT_EQ(h.model->TerminalWidth, 1);
  EXPECT_EQ(h.model->Textarea.Width(), 10);
  (void)h.model->View();  // a one-cell window draws without failing
  h.Key("esc");
  EXPECT_EQ(Answered(c), 2);
}

TEST(ModelTest, PastesGoToTheInputWhole) {
  UiHarness h;
  h.Send(kit::Paste{"line one\nline two\n/exit"});
  EXPECT_EQ(h.model->Textarea.Value(), "line one\nline two\n/exit");
  EXPECT_TRUE(h.agent->prompts.empty());
  EXPECT_FALSE(h.stepper->QuitRequested());
  EXPECT_EQ(h.model->Textarea.Height(), 3);
  h.Key("enter");
  ASSERT_EQ(h.agent->prompts.size(), 1u);
  EXPECT_EQ(h.agent->prompts[0].Content, "line one\nline two\n/exit");
}

TEST(ModelTest, RemoteMessagesUpdateTheHistory) {
  UiHarness h;
  h.Send(Pumped{RemoteInputMsg{"from the phone"}});
  EXPECT_TRUE(h.model->IsLoading);
  EXPECT_EQ(h.model->Blocks[h.model->Blocks.size() - 2]->Content, "from the phone");
  h.Send(Pumped{RemoteChatMsg{{.Role = "assistant", .Content = "draft", .IsStreaming = true}}});
  EXPECT_EQ(h.LastText(), "draft");
  EXPECT_EQ(h.model->CurrentAction, "Working...");
  // Reasoning alone replaces the reasoning and keeps the text.
  h.Send(Pumped{RemoteChatMsg{{.Role = "assistant", .Reasoning = "thinking", .IsStreaming = true}}});
  EXPECT_EQ(h.LastText(), "draft");
  EXPECT_EQ(h.model->Blocks.back()->Reasoning, "thinking");
  h.Send(Pumped{RemoteChatMsg{{.Role = "assistant", .Content = "final", .SessionID = "other"}}});
  EXPECT_EQ(h.LastText(), "final");
  EXPECT_FALSE(h.model->IsLoading);
  EXPECT_EQ(h.model->SessionID, "other");
}

// A messenger's turns as live mode reports them to the UI: the echo of each text as it
// came, the turn's own report of it, the streamed and the final answer, the record that
// closes the task (after the answer), and the turn's end. Each text is one user row, the
// tree stands under its prompt, and a turn ends drawn as ended: also a cancelled one,
// whose task no record closes.
TEST(ModelTest, AMessengersTurnsShowEachTextOnceAndEndDrawnAsEnded) {
  UiHarness h(true, 80, 40);
  auto remote = [&](std::string role, std::string content, std::string run, bool streaming = false) {
    h.Send(Pumped{RemoteChatMsg{{.Role = std::move(role), .Content = std::move(content), .IsStreaming = streaming,
                                 .Via = "telegram", .SessionID = "session-1", .RunID = std::move(run)}}});
  };
  auto record = [&](std::string task, std::string event, bool closes, std::string agent = "") {
    protocol::TaskProgress p;
    p.TaskName = std::move(task);
    p.AgentIdentifier = std::move(agent);
    p.Event = std::move(event);
    p.Status = closes ? "Mission Accomplished" : "Running tool";
    p.Result = closes ? "COMPLETED" : "";
    p.IsActive = !closes;
    p.CompletedAt = closes ? 1700 : 0;
    h.Send(Pumped{p});
  };
  auto screen = [&] { return kit::PlainText(h.model->View().body); };
  auto rows_of = [&](const std::string& start) {
    std::vector<size_t> at;
    const auto rows = base::Split(screen(), "\n");
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].starts_with(start)) at.push_back(i);
    }
    return at;
  };
  auto expect_ended = [&] {
    const std::string s = screen();
    EXPECT_EQ(s.find("Working..."), std::string::npos) << s;
    for (const std::string& frame : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
      EXPECT_EQ(s.find(frame), std::string::npos) << "a spinner is drawn\n" << s;
    }
    EXPECT_NE(s.find(" Ready "), std::string::npos) << s;
    EXPECT_FALSE(h.model->IsLoading);
  };

  remote("user", "hello from the chat", "");  // the echo, before the turn starts
  remote("user", "hello from the chat", "r1");
  remote("assistant", "Answered", "r1", true);
  EXPECT_TRUE(h.model->IsLoading);
  // A sub-agent's run ends within the turn: its record closes its own task only.
  record("hello from the chat", "tool", false);
  record("look around", "completed", true, "helper-1");
  EXPECT_TRUE(h.model->IsLoading);
  EXPECT_NE(screen().find("⠋ hello from the chat"), std::string::npos) << screen();
  EXPECT_NE(screen().find("├─ ✓  helper-1  look around"), std::string::npos) << screen();
  remote("assistant", "Answered the chat.", "r1");
  record("hello from the chat", "completed", true);
  h.Send(Pumped{RemoteTurnEndMsg{}});
  auto user = rows_of(">  hello from the chat");
  auto tree = rows_of("├─ ✓ hello from the chat");
  auto answer = rows_of("●  Answered the chat.");
  ASSERT_EQ(user.size(), 1u) << screen();
  ASSERT_EQ(tree.size(), 1u) << screen();
  ASSERT_EQ(answer.size(), 1u) << screen();
  EXPECT_LT(user[0], tree[0]) << screen();
  EXPECT_LT(tree[0], answer[0]) << "the tree stands under its prompt\n" << screen();
  expect_ended();

  // A cancelled turn: its task's record never closes it; the turn's end does.
  remote("user", "run the long job", "");
  remote("user", "run the long job", "r2");
  remote("assistant", "", "r2", true);
  record("run the long job", "tool", false);
  EXPECT_NE(screen().find("└─ ⠋ run the long job"), std::string::npos) << screen();
  h.Send(Pumped{RemoteTurnEndMsg{}});
  EXPECT_EQ(rows_of(">  run the long job").size(), 1u) << screen();
  EXPECT_EQ(rows_of("└─ x run the long job").size(), 1u) << screen();
  expect_ended();

  // A text that starts no turn (a chat command) has no row: only its echo came.
  remote("user", "/sessions", "");
  EXPECT_EQ(screen().find("/sessions"), std::string::npos);
  // Without a messenger (the fixtures) a user message is its own row.
  h.Send(Pumped{RemoteChatMsg{{.Role = "user", .Content = "from a fixture"}}});
  EXPECT_EQ(rows_of(">  from a fixture").size(), 1u) << screen();
}

// While a phone turn runs, the status row is busy (also while the turn waits for the
// phone's approval), output the UI writes meanwhile stays beside the turn's answer, and
// a cancelled turn's cut answer carries the cancel mark.
TEST(ModelTest, APhoneTurnLeavesTheUIsOwnOutputAndMarksItsCancel) {
  UiHarness h(true, 100, 40);
  auto remote = [&](std::string role, std::string content, std::string run, bool streaming = false,
                    bool tools = false) {
    h.Send(Pumped{RemoteChatMsg{{.Role = std::move(role), .Content = std::move(content), .IsStreaming = streaming,
                                 .HasToolCalls = tools, .Via = "telegram", .SessionID = "session-1",
                                 .RunID = std::move(run)}}});
  };
  auto screen = [&] { return kit::PlainText(h.model->View().body); };
  auto count = [](const std::string& s, std::string_view part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
  };

  remote("user", "slow job", "");  // the echo: the turn is on its way
  EXPECT_TRUE(h.model->IsLoading);
  remote("user", "slow job", "r1");
  remote("assistant", "First part", "r1", true);
  // A tool call waits for the phone's approval: still busy.
  remote("assistant", "First part", "r1", false, true);
  EXPECT_TRUE(h.model->IsLoading);
  EXPECT_EQ(screen().find(" Ready "), std::string::npos) << screen();
  h.Type("/status");
  h.Key("enter");
  h.Settle();
  EXPECT_NE(screen().find("Session ID"), std::string::npos) << screen();
  remote("assistant", "First part and the rest.", "r1");
  h.Send(Pumped{RemoteTurnEndMsg{}});
  std::string s = screen();
  EXPECT_NE(s.find("Session ID"), std::string::npos) << "the turn's end overwrote it\n" << s;
  EXPECT_EQ(count(s, "First part"), 1u) << s;
  EXPECT_NE(s.find("First part and the rest."), std::string::npos) << s;
  EXPECT_FALSE(h.model->IsLoading);

  remote("user", "long job", "");
  remote("user", "long job", "r2");
  remote("assistant", "Cut in the mid", "r2", true);
  h.Send(Pumped{RemoteTurnEndMsg{.Cancelled = true}});
  s = screen();
  const size_t cut = s.find("Cut in the mid");
  ASSERT_NE(cut, std::string::npos) << s;
  EXPECT_NE(s.find("⛔ Task cancelled.", cut), std::string::npos) << s;
  EXPECT_FALSE(h.model->IsLoading);
}

// A messenger's turn that ends while a run started here goes on leaves that run alone:
// its task is not cut short, and it ends on its own.
TEST(ModelTest, AMessengersTurnEndLeavesALocalRunRunning) {
  UiHarness h;
  h.agent->script = [chan = h.chan](const ChatPrompt&, const ChatSink& sink) {
    sink(protocol::TaskProgress{.TaskName = "local", .Status = "working", .IsActive = true});
    (void)chan->Send(RemoteTurnEndMsg{});
    return base::Ok();
  };
  h.Type("work here");
  h.Key("enter");
  h.Settle();
  const auto& tree = *h.model->Blocks.back();
  ASSERT_EQ(tree.Type, BlockType::kTaskTree);
  EXPECT_EQ(tree.TaskTree.at(0)->Status, "done");
  EXPECT_FALSE(h.model->IsLoading);
}

// At 80x24 the scrollback has 16 rows, fewer than a run's timeline: the newest answer or
// command output is shown from its first row when it arrives, with the timeline below
// it and reachable by scrolling; work starting after it brings the bottom back.
TEST(ModelTest, TheNewestOutputComesIntoView) {
  UiHarness h(true, 80, 24);
  std::string answer = "Listed the four folders.";
  h.agent->script = [&answer](const ChatPrompt&, const ChatSink& sink) {
    for (int i = 1; i <= 4; ++i) {
      protocol::ToolLifecycleEvent t{.ToolUseID = fmt::format("call-{}", i), .ToolName = "execute_command",
                                     .Status = "running", .ArgsSummary = fmt::format("ls dir{}", i)};
      sink(t);
      protocol::CommandEvent c{.ToolUseID = t.ToolUseID, .Event = std::string(protocol::kCommandStarted),
                               .Command = t.ArgsSummary};
      sink(c);
      c.Event = protocol::kCommandOutput;
      c.Stream = "stdout";
      c.OutputChunk = "a\nb\nc\n";
      sink(c);
      c.Event = protocol::kCommandSucceeded;
      sink(c);
      t.Status = "completed";
      sink(t);
    }
    sink(ChatMessageUpdate{"assistant", answer});
    return base::Ok();
  };
  auto shown = [&] { return kit::PlainText(h.model->Viewport.View()); };
  h.Type("list them");
  h.Key("enter");
  h.Settle();
  // A notice after the answer (usage) leaves it in view.
  h.Send(Pumped{TimelineNoticeMsg{.Kind = "Usage", .Title = "Usage", .Status = "completed", .Detail = "Usage updated"}});
  ASSERT_GT(h.model->Viewport.ContentHeight(), h.model->Viewport.Height());
  EXPECT_NE(shown().find("Quorvane: Listed the four folders."), std::string::npos) << shown();
  EXPECT_NE(shown().find("✓ Ran ls dir1"), std::string::npos) << "the timeline follows below it\n" << shown();
  EXPECT_FALSE(h.model->Viewport.AtBottom());
  // The timeline's end is a scroll away, as before.
  h.Key("tab");
  h.Key("pgdown");
  h.Key("pgdown");
  EXPECT_TRUE(h.model->Viewport.AtBottom());
  EXPECT_NE(shown().find("✓ Ran ls dir4"), std::string::npos) << shown();
  h.Key("tab");

  // A command's output is read from its top.
  h.Type("/help");
  h.Key("enter");
  EXPECT_EQ(shown().rfind("   Available Commands", 0), 0u) << shown();

  // Work starting after it is followed at the bottom.
  h.Send(Pumped{ToolLifecycleMsg{{.ToolUseID = "call-9", .ToolName = "read_file", .Status = "running",
                                  .ArgsSummary = "path=late.txt"}}});
  EXPECT_TRUE(h.model->Viewport.AtBottom());
  EXPECT_NE(shown().find("late.txt"), std::string::npos) << shown();

  // A streamed answer taller than the scrollback shows its newest rows.
  answer.clear();
  for (int i = 1; i <= 30; ++i) answer += fmt::format("row {}\n", i);
  h.Type("count");
  h.Key("enter");
  h.Settle();
  EXPECT_NE(shown().find("row 30"), std::string::npos) << shown();
  EXPECT_EQ(shown().find("row 1\n"), std::string::npos) << shown();
}

// An answer that opens with a code fence, a table or a heading: the reply's header
// stands on a line of its own and the block is drawn as itself (code keeps its indent,
// the prose after it is prose, the table keeps its cells); one opening with prose keeps
// the header on its first line. The answers stream in pieces that cut the fence. What
// follows an answer cut off inside a code block is drawn as itself.
TEST(ModelTest, AnAnswerOpeningWithABlockIsDrawnAsThatBlock) {
  UiHarness h(true, 80, 80);
  const std::map<std::string, std::vector<std::string>> answers = {
      {"code", {"``", "`python\ndef", " area(r):\n    return 3.14 * r * r\n```\n", "The function squares r."}},
      {"table", {"| name | size | kind |\n", "|---|---|---|\n| a.txt | 3 | file |"}},
      {"heading", {"# Summary\n", "All good."}},
      {"prose", {"Plain answer,", " two pieces."}},
      {"cut", {"```sh\nls -l"}},
  };
  h.agent->script = [&answers](const ChatPrompt& p, const ChatSink& sink) {
    std::string so_far;
    for (const auto& piece : answers.at(p.Content)) sink(ChatMessageUpdate{"assistant", so_far += piece});
    return base::Ok();
  };
  for (const char* prompt : {"code", "table", "heading", "prose", "cut"}) {
    h.Type(prompt);
    h.Key("enter");
    h.Settle();
  }
  h.Send(Pumped{LogMsg{"info", "A later notice."}});
  const std::string shown = kit::PlainText(h.model->Viewport.View());
  EXPECT_NE(shown.find("        return 3.14 * r * r"), std::string::npos) << shown;
  EXPECT_NE(shown.find("   The function squares r."), std::string::npos) << shown;
  EXPECT_NE(shown.find("| name | size | kind |"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Quorvane: Plain answer, two pieces."), std::string::npos) << shown;
  EXPECT_NE(shown.find("   A later notice."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("```"), std::string::npos) << shown;
  test::ExpectGolden(std::filesystem::path(QV_GOLDEN_DIR) / "reply_blocks.txt", shown);
}

// The welcome says what the chosen model still needs: a sign-in for the hosted models
// (whose free model answers without one), a key for another provider's.
TEST(ModelTest, TheWelcomeSaysWhatTheModelStillNeeds) {
  test::ScopedEnv no_token{"ZIDIRO_ACCESS_TOKEN", std::nullopt};
  test::ScopedEnv no_openai{"OPENAI_API_KEY", std::nullopt};
  struct Case {
    const char* name;
    std::string provider;
    std::string token;     // the account's access token in the settings
    std::string user_key;  // the user's key for the provider
    std::string hint;      // empty: none
  } cases[] = {
      {"hosted, not signed in", "vorn", "", "", "Not signed in: the free model answers without an account. /login"},
      {"hosted, signed in", "vorn", "tok", "", ""},
      {"a provider without a key", "openai", "", "", "No key for openai: /apikey set openai adds one"},
      {"a provider with the user's key", "openai", "", "sk-x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv-welcome");
    config::Settings settings;
    settings.provider.provider = c.provider;
    settings.auth.vorn_access_token = c.token;
    auto store = std::make_shared<config::Store>(dir.path() / "settings.json", settings);
    auto agent = std::make_shared<test::FakeAgent>();
    agent->providers = config::NewProvidersManager("");
    if (!c.user_key.empty()) agent->providers->SetUserKey(c.provider, c.user_key);
    auto m = NewModel("/work/project", "m", std::make_shared<kit::Channel>(10), agent,
                      {.open_settings = [store] { return store; }, .version = "dev"});
    const std::string& welcome = m->Blocks.front()->Content;
    if (c.hint.empty()) {
      EXPECT_TRUE(welcome.ends_with("Type ? for shortcuts.\n")) << welcome;
    } else {
      EXPECT_NE(welcome.find("Type ? for shortcuts.\n\n" + c.hint), std::string::npos) << welcome;
    }
  }
}

TEST(ModelTest, SlashCommandsOfThisBuild) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // a part of the answer
    bool loading = false;
  };
  const Case cases[] = {
      {"help lists the working commands", "/help", "- `/theme [dark|mono|classic]` - Switch the TUI color theme."},
      {"help of one command", "/help ?", "**/help**\nUsage: `/help [all|command]`\nAliases: `?`"},
      {"the alias runs help", "?", "**Available Commands**"},
      {"shortcuts", "/shortcuts", "**Global**"},
      {"version", "/version", "**Quorvane Core**\n- Version: `"},
      {"clear", "/clear", "Cleared history."},
      {"stop with nothing running", "/stop", "Command `/stop` is unavailable: no active run."},
      {"stop a run", "/stop", "Active run aborted.", true},
      {"steer without a message", "/steer   ", "Usage: /steer <message>"},
      {"theme without argument", "/theme", "Current theme: `dark`"},
      {"unknown theme", "/theme pink", "Unknown theme. Use `dark`, `mono`, or `classic`."},
      {"not a command", "/auto", "Command `/auto` is not available in this TUI build."},
      {"a development command outside the lab", "/demo", "Command `/demo` is not available in this TUI build."},
      {"help of an unknown command", "/help /nope", "Unknown command `/nope`."},
      {"help of a command named without its slash", "/help restore", "**/restore**\nUsage: `/restore <hash>`"},
      {"help of an alias named without its slash", "/help live", "**/halvo**\nUsage: `/halvo"},
      {"help of an unknown command without a slash", "/help nope", "Unknown command `nope`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiHarness h;
    h.model->IsLoading = c.loading;
    auto [text, cmd] = h.model->HandleSlashCommand(c.line);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    if (c.loading) {
      EXPECT_EQ(h.agent->aborts, 1);
      EXPECT_FALSE(h.model->IsLoading);
    }
  }
  UiHarness h;
  auto [text, cmd] = h.model->HandleSlashCommand("   ");
  EXPECT_EQ(text, "");
  EXPECT_FALSE(cmd);
  h.Type("/exit");
  h.Key("enter");
  EXPECT_TRUE(h.stepper->QuitRequested());
  EXPECT_TRUE(h.LastText().ends_with("Goodbye!"));
}

TEST(ModelTest, ThemeIsSavedBeforeItApplies) {
  UiHarness h;
  auto [ok, c1] = h.model->HandleSlashCommand("/theme Mono");
  EXPECT_EQ(ok, "Theme set to `mono`.");
  EXPECT_EQ(h.store->Get().theme, "mono");
  EXPECT_EQ(style::Colors().name, "mono");
  // A store whose file cannot be written keeps the old theme active.
  auto blocked = std::make_shared<config::Store>(h.dir.path() / "no-such-dir" / "x" / "settings.json", config::Settings{});
  std::filesystem::create_directories(h.dir.path() / "no-such-dir");
  h.dir.Write("no-such-dir/x", "a file where the folder should be");
  h.model->SettingsStore = blocked;
  auto [failed, c2] = h.model->HandleSlashCommand("/theme classic");
  EXPECT_TRUE(failed.starts_with("Failed to save theme: ")) << failed;
  EXPECT_EQ(style::Colors().name, "mono");
  style::SetTheme("dark");
}

}  // namespace
}  // namespace quorvane::tui
