// The event loop over a headless terminal: messages in order, commands, channels with
// back-pressure, resizes, and every way out restoring the terminal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.hpp"
#include "screen_emulator.hpp"
#include "tui/kit/program.hpp"
#include "tui/kit/widgets.hpp"

namespace quorvane::tui::kit {
namespace {

using namespace std::chrono_literals;

// A model that writes down every message it gets, as text, and answers as told.
class Recorder : public Model {
 public:
  // Both hooks may stay unset: Init and Update then answer with an empty Cmd. A test sets them
  // before the program starts, since they are read on the program's task without a lock.
  std::function<Cmd()> on_init;
  std::function<Cmd(const Msg&, const std::string&)> on_update;

  Cmd Init() override { return on_init ? on_init() : Cmd(); }
  // The message is logged and the waiters are woken before the hook runs, and the hook runs
  // without mu_. A hook that blocks or throws therefore leaves its message in the log, and the
  // test thread can still read it.
  Cmd Update(const Msg& m) override {
    std::string name = Describe(m);
    {
      std::lock_guard lock(mu_);
      log_.push_back(name);
    }
    cv_.notify_all();
    return on_update ? on_update(m, name) : Cmd();
  }
  // Shows the last logged message, so each new message changes the screen and a test can look for
  // its name in the terminal's output.
  Screen View() override {
    std::lock_guard lock(mu_);
    return {.body = Text(log_.empty() ? "" : "last: " + log_.back()), .cursor = Point{0, 0}, .title = "rec"};
  }
  void OnQuit() override {
    std::lock_guard lock(mu_);
    quit_called_ = true;
  }

  // The pointer form of any_cast gives null for another type, so the checks fall through one by
  // one. Text is matched only as std::string: a message made from a bare literal would be logged
  // as "other".
  static std::string Describe(const Msg& m) {
    if (auto* k = std::any_cast<Key>(&m)) return "key:" + k->String();
    if (auto* p = std::any_cast<Paste>(&m)) return "paste:" + p->text;
    if (auto* w = std::any_cast<WindowSize>(&m)) return "size:" + std::to_string(w->width) + "x" + std::to_string(w->height);
    if (auto* s = std::any_cast<std::string>(&m)) return *s;
    if (auto* p = std::any_cast<TaskPanic>(&m)) return "panic:" + p->task + ":" + p->what;
    return "other";
  }

  // Waits until the log holds `n` entries that `pred` accepts.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    // The predicate runs with mu_ held, so it must use the log it is given and not call Log(),
    // which would lock the same mutex again. After ten seconds without a match the result is
    // false, so a stuck program fails the test instead of hanging it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(log_); });
  }
  // Returns a copy, so the test can walk it while the program goes on logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool QuitCalled() {
    std::lock_guard lock(mu_);
    return quit_called_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  bool quit_called_ = false;
};

bool Has(const std::vector<std::string>& log, const std::string& s) {
  return std::find(log.begin(), log.end(), s) != log.end();
}

// Runs the program on a task; the result lands in `status`.
struct Running {
  // The program starts within the constructor, so the model's hooks must be set before a Running
  // is made. The model and the terminal are taken by reference and have to outlive it.
  Running(Model& m, HeadlessTerminal& t, const base::Context& ctx = base::Context::Background())
      : program(m, t, ProgramOptions{.esc_wait = 5ms}) {
    // The task's own context is ignored: Run gets the copy of ctx captured here, so cancelling the
    // caller's context is what ends the program.
    handle = tasks.Spawn("program", [this, ctx](const base::Context&) { status = program.Run(ctx); });
  }
  void Wait() { handle.Wait(); }
  base::TaskGroup tasks{"test"};
  Program program;
  base::TaskHandle handle;
  // Written by the program's task without a lock; read it only after Wait() has returned.
  base::Status status = base::Ok();
};

TEST(ProgramTest, MessagesCommandsAndChannelsArriveInOrder) {
  Recorder m;
  HeadlessTerminal term({.cols = 30, .rows = 4});
  auto chan = std::make_shared<Channel>(2);
  // Three sources start together, so nothing fixes the order among their messages. The checks
  // below rely on order only within one source, and on the window size coming first.
  m.on_init = [&] {
    return Cmd::Batch({Cmd::Task("work", [](const base::Context&) { return Msg(std::string("task-done")); }),
                       // Due at once: still after the window's size, which came first.
                       Cmd::Tick(0ms, [](base::Clock::time_point) { return Msg(std::string("tick")); }),
                       Cmd::Receive(chan)});
  };
  // The replies form chains: each "chan-" message asks for the next receive, and "task-done" leads
  // to "delivered". The key t starts a task that throws, which must come back as the message
  // "panic:boom:broken" while the loop goes on.
  m.on_update = [&](const Msg&, const std::string& name) -> Cmd {
    if (name.starts_with("chan-")) return Cmd::Receive(chan);  // one receive at a time
    if (name == "key:q") return Cmd::Quit();
    if (name == "task-done") return Cmd::Deliver(Msg(std::string("delivered")));
    if (name == "key:t") {
      return Cmd::Task("boom", [](const base::Context&) -> Msg { throw std::runtime_error("broken"); });
    }
    return {};
  };
  Running run(m, term);
  // Five messages through a channel of two: the poster waits, nothing is lost or reordered.
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(chan->Send(Msg("chan-" + std::to_string(i))));
  });
  // Two keys, then a bracketed paste between ESC[200~ and ESC[201~, then the key t. The newline
  // inside the paste stays part of its text, so "x\ny" is one message and not three.
  term.Type("ab\x1b[200~x\ny\x1b[201~t");
  // Waits for the end of each chain before q is typed. Quitting earlier could drop messages that
  // are still on their way.
  ASSERT_TRUE(m.WaitFor([](const auto& log) {
    return Has(log, "chan-4") && Has(log, "panic:boom:broken") && Has(log, "delivered") && Has(log, "tick");
  }));
  poster.join();
  term.Type("q");
  run.Wait();
  EXPECT_TRUE(run.status) << run.status.error().message();

  auto log = m.Log();
  EXPECT_EQ(log.front(), "size:30x4");
  for (const char* s : {"task-done", "delivered", "tick", "key:a", "key:b", "paste:x\ny", "key:t"}) EXPECT_TRUE(Has(log, s)) << s;
  std::vector<std::string> chans;
  for (const auto& s : log) {
    if (s.starts_with("chan-")) chans.push_back(s);
  }
  EXPECT_EQ(chans, (std::vector<std::string>{"chan-0", "chan-1", "chan-2", "chan-3", "chan-4"}));
  // Input keeps its order; messages of the other sources may come between its events.
  std::vector<std::string> input;
  for (const auto& s : log) {
    if (s.starts_with("key:") || s.starts_with("paste:")) input.push_back(s);
  }
  EXPECT_EQ(input, (std::vector<std::string>{"key:a", "key:b", "paste:x\ny", "key:t", "key:q"}));
  // Fails only if q was logged and something else was logged after it.
  EXPECT_FALSE(Has(log, "key:q") && log.back() != "key:q") << "nothing is handled after quit";
  EXPECT_FALSE(term.Raw());
  EXPECT_TRUE(m.QuitCalled());
  // The output has to end with the leaving sequence, so a frame drawn after the terminal was
  // restored would fail here too.
  EXPECT_TRUE(term.Output().ends_with(LeaveScreen(ScreenModes{})));
}

TEST(ProgramTest, EveryWayOutRestoresTheTerminal) {
  // One way to end the program: `end` triggers it from the test thread, and `ok` tells whether Run
  // should then report success.
  struct Case {
    const char* name;
    std::function<void(HeadlessTerminal&, base::CancelFunc&)> end;
    bool ok;
  };
  const Case cases[] = {
      {"context ends", [](HeadlessTerminal&, base::CancelFunc& cancel) { cancel(); }, true},
      {"terminal hangs up", [](HeadlessTerminal& t, base::CancelFunc&) { t.Hangup(); }, true},
      {"model throws", [](HeadlessTerminal& t, base::CancelFunc&) { t.Type("x"); }, false},
  };
  for (const auto& c : cases) {
    Recorder m;
    // Throws only for x, which just the last case types; the other two cases run with the same
    // model undisturbed.
    m.on_update = [](const Msg&, const std::string& name) -> Cmd {
      if (name == "key:x") throw std::runtime_error("boom");
      return {};
    };
    HeadlessTerminal term({.cols = 10, .rows = 2});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Running run(m, term, ctx);
    // A logged message proves that the loop is running. Without this wait, the check for raw mode
    // could come before the terminal was set up.
    ASSERT_TRUE(m.WaitFor([](const auto& log) { return !log.empty(); })) << c.name;
    EXPECT_TRUE(term.Raw()) << c.name;
    c.end(term, cancel);
    run.Wait();
    EXPECT_EQ(static_cast<bool>(run.status), c.ok) << c.name;
    // An exception from the model does not escape the task: Run returns it as an error with
    // "terminal UI: " before its text.
    if (!c.ok) {
      EXPECT_EQ(run.status.error().message(), "terminal UI: boom");
    }
    EXPECT_FALSE(term.Raw()) << c.name;
    EXPECT_TRUE(m.QuitCalled()) << c.name;
    EXPECT_TRUE(term.Output().ends_with(LeaveScreen(ScreenModes{}))) << c.name;
  }
}

TEST(ProgramTest, ResizesCoalesceIntoOneRepaint) {
  Recorder m;
  // Together these hold the loop at a known point: `hold` tells the test that Update has been
  // entered, and `release` keeps it there until the count drops to zero.
  std::latch release(1);
  std::atomic<bool> hold{false};
  m.on_update = [&](const Msg&, const std::string& name) -> Cmd {
    if (name == "key:w") {
      hold = true;
      release.wait();  // the loop is busy while the window changes three times
    }
    return {};
  };
  HeadlessTerminal term({.cols = 10, .rows = 3});
  Running run(m, term);
  // The first frame is drawn whole before the window changes.
  ASSERT_TRUE(term.WaitOutput([](const std::string& o) { return o.find("\x1b[2J") != std::string::npos; }, 10s));
  term.Type("w");
  while (!hold) std::this_thread::sleep_for(1ms);
  term.Resize({.cols = 20, .rows = 5});
  term.Resize({.cols = 30, .rows = 6});
  term.Resize({.cols = 40, .rows = 7});
  // The reader has handed on what it saw while the loop is still held.
  ASSERT_TRUE(term.WaitReaderIdle(10s));
  // The loop continues only now, after the three resizes, so it finds them waiting together.
  release.count_down();
  ASSERT_TRUE(m.WaitFor([](const auto& log) { return Has(log, "size:40x7"); }));
  term.Type("z");
  ASSERT_TRUE(m.WaitFor([](const auto& log) { return Has(log, "key:z"); }));
  auto log = m.Log();
  int sizes = 0;
  for (const auto& s : log) sizes += s.starts_with("size:");
  // The two sizes are 10x3 from the start and 40x7 from the end; 20x5 and 30x6 must not reach the
  // model.
  EXPECT_EQ(sizes, 2) << testing::PrintToString(log);
  // The screen at its new size, drawn whole once, then changed in place.
  auto shows_z = [](const std::string& out) {
    // Replays from the last full clear, because earlier output was meant for a screen 10 columns
    // wide. Output that stops in the middle of a sequence sets the emulator's error, which counts
    // as not there yet.
    size_t clear = out.rfind("\x1b[0m\x1b[H\x1b[2J");
    if (clear == std::string::npos) return false;
    test::ScreenEmulator screen(40, 7);
    screen.Feed(out.substr(clear));
    return screen.error.empty() && screen.RowText(0).starts_with("last: key:z");
  };
  EXPECT_TRUE(term.WaitOutput(shows_z, 10s));
  std::string out = term.Output();
  size_t clears = 0;
  // One clear belongs to the first frame and one to the new size. A third would mean that a resize
  // in between, or the key z, caused a full repaint.
  for (size_t p = out.find("\x1b[2J"); p != std::string::npos; p = out.find("\x1b[2J", p + 1)) ++clears;
  EXPECT_EQ(clears, 2u);
  run.program.Quit();
  run.Wait();
}

TEST(ProgramTest, AnIdleProgramWritesNothing) {
  Recorder m;
  HeadlessTerminal term({.cols = 30, .rows = 2});
  Running run(m, term);
  // The name of the first message on the screen means that the frame following it has been
  // written, so the count taken next starts from a settled program.
  ASSERT_TRUE(term.WaitOutput([](const std::string& o) { return o.find("size:30x2") != std::string::npos; }, 10s));
  size_t writes = term.Writes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(term.Writes(), writes);
  run.program.Quit();
  run.Wait();
}

TEST(ChannelTest, CloseReleasesWaitingSendersAndKeepsWhatWasQueued) {
  Channel ch(1);
  ASSERT_TRUE(ch.Send(Msg(1)));
  std::atomic<bool> returned{false};
  // Starts as true, so false after the join can only come from Send. It needs no atomic because it
  // is read after the join.
  bool sent = true;
  std::thread t([&] {
    sent = ch.Send(Msg(2));  // waits: the channel is full
    returned = true;
  });
  // Gives the sender time to reach its wait; a Send that did not block would most likely have set
  // `returned` by now.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(returned);
  ch.Close();
  t.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(ch.Send(Msg(3)));
  // Only the 1 is left: the waiting 2 was refused when the channel closed, and the 3 was refused
  // because it was closed already.
  auto rest = ch.TakeAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(rest[0]), 1);
}

}  // namespace
}  // namespace quorvane::tui::kit
