// The event loop of a full-screen program: a model that takes messages one at a time
// (Update), says what to show (View) and asks for work through commands; the loop runs
// the commands, feeds their results back, draws every change through the frame writer
// and restores the terminal however it ends.
//
//   class Counter : public kit::Model {
//     kit::Cmd Init() override { return {}; }
//     kit::Cmd Update(const kit::Msg& m) override {
//       if (auto* k = std::any_cast<kit::Key>(&m); k && k->String() == "q") return kit::Cmd::Quit();
//       return {};
//     }
//     kit::Screen View() override { return {.body = kit::Text("hello")}; }
//   };
//   Counter m;
//   auto term = kit::NewTtyTerminal(std::move(*platform::Tty::OpenStdio()));
//   auto st = kit::Program(m, *term).Run(ctx);
//
// Messages are values in a std::any: the toolkit's own (Key, Mouse, Paste, WindowSize,
// TaskPanic, a spinner's tick) and whatever the program's commands and channels carry.
// Every call of Init, Update, View and OnQuit happens on the thread that called Run;
// the model needs no locks. Commands:
//   - Task: a function run on a task of the loop's task group (base/task_group.hpp);
//     its message, if any, is delivered when it returns. The task's context ends when
//     the loop ends.
//   - Tick: a message made on the loop after a delay, without a thread of its own.
//   - Receive: one message taken from a Channel when it has one (posters wait while it
//     is full); each Receive delivers exactly one message, in posting order.
//   - Batch, Quit, Deliver (a message on the next round), mouse reporting on and off.
// The loop ends on Quit, when the context given to Run ends, or when the terminal
// closes. Then OnQuit runs, the command tasks are cancelled, the terminal is restored,
// and the tasks are joined (up to a grace period). An exception from the model ends
// Run with an error after the same clean-up.
// Without a terminal, HeadlessTerminal stands in: input is typed into it and the bytes
// written are kept, for tests and benchmarks.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tty.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/keys.hpp"
#include "tui/kit/screen.hpp"

namespace quorvane::tui::kit {

using Msg = std::any;

// The terminal's size, delivered before anything else and after every resize (resizes
// that come faster than the loop handles them are delivered once, with the last size).
struct WindowSize {
  int width = 0;
  int height = 0;
};

// A command's function threw: the task's name and the exception's text.
struct TaskPanic {
  std::string task;
  std::string what;
};

// A bounded queue from any task to the loop. Send waits while it is full; Close
// releases every waiting sender and makes later sends fail.
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // False once the channel is closed (the message is dropped).
  bool Send(Msg m);
  std::optional<Msg> TryReceive();
  // Called from a sender's thread whenever a message arrives.
  void SetWaker(std::function<void()> waker);
  void Close();
  bool Closed() const;
  // Everything not received yet.
  std::vector<Msg> TakeAll();
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<Msg> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

class Cmd {
 public:
  using TaskFn = std::function<Msg(const base::Context&)>;
  using TickFn = std::function<Msg(base::Clock::time_point)>;

  Cmd() = default;  // nothing to do
  static Cmd Quit();
  static Cmd Batch(std::vector<Cmd> cmds);
  static Cmd Task(std::string name, TaskFn fn);
  static Cmd Tick(base::Clock::duration after, TickFn fn);
  // `wrap`, when given, turns the received message into the one delivered (so the
  // model can tell what came through the channel).
  static Cmd Receive(std::shared_ptr<Channel> channel, std::function<Msg(Msg)> wrap = {});
  static Cmd Deliver(Msg m);
  static Cmd MouseReporting(bool on);

  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  explicit Cmd(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// What the model shows: the screen's rows (placed from the top, cut at the size), where
// the cursor stands (none hides it) and the window title.
struct Screen {
  Block body;
  std::optional<Point> cursor;
  std::string title;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Screen View() = 0;
  // The loop has ended (quit, context, closed terminal or exception): the last call,
  // before the command tasks are cancelled.
  virtual void OnQuit() {}
};

// Where a program reads keys and draws.
class Terminal {
 public:
  virtual ~Terminal() = default;
  [[nodiscard]] virtual base::Status Start() = 0;  // raw input
  virtual void Stop() = 0;                         // back as it was; safe to repeat
  virtual platform::TtySize Size() = 0;
  virtual platform::TtyInput Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout) = 0;
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
};

std::unique_ptr<Terminal> NewTtyTerminal(std::unique_ptr<platform::Tty> tty);

class HeadlessTerminal : public Terminal {
 public:
  explicit HeadlessTerminal(platform::TtySize size) : size_(size) {}
  void Type(std::string_view bytes);
  void Resize(platform::TtySize size);
  void Hangup();
  // Every byte written so far, and the number of writes.
  std::string Output() const;
  size_t Writes() const;
  bool Raw() const;
  // Waits until `pred` holds for the output (or the time passes); returns whether it does.
  bool WaitOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds within);
  // Waits until everything typed and every resize was read and the reader waits in Read
  // again, so what it read has been handed on (or the time passes); returns whether so.
  bool WaitReaderIdle(std::chrono::milliseconds within);

  base::Status Start() override;
  void Stop() override;
  platform::TtySize Size() override;
  platform::TtyInput Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout) override;
  base::Status Write(std::string_view bytes) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  platform::TtySize size_;
  std::string input_;
  bool resized_ = false;
  bool closed_ = false;
  int readers_waiting_ = 0;
  bool raw_ = false;
  std::string output_;
  size_t writes_ = 0;
};

struct ProgramOptions {
  ScreenModes modes;
  // How long a lone ESC waits for the rest of a sequence before it counts as "esc".
  std::chrono::milliseconds esc_wait{40};
  // How long the end of Run waits for command tasks after cancelling them.
  std::chrono::milliseconds quit_grace{1500};
};

class Program {
 public:
  Program(Model& model, Terminal& terminal, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] base::Status Run(const base::Context& ctx);
  // From any thread: delivered to Update on the loop.
  void Send(Msg m);
  // From any thread: ends the loop.
  void Quit();

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

// Runs a model's commands on the caller's thread, for headless tests of a model: Send
// calls Update and then runs what it asked for, tasks at once and in order, until
// nothing is left; ticks wait for FireTicks; a receive takes its channel's next message
// as soon as there is one (call Settle after other threads posted).
class Stepper {
 public:
  explicit Stepper(Model& model) : model_(model) {}
  // Init's commands.
  void Start();
  void Send(Msg m);
  // Delivers what outstanding receives can take now, and what that leads to.
  void Settle();
  // Delivers the ticks asked for so far (not those they ask for in turn).
  void FireTicks();
  size_t PendingTicks() const { return ticks_.size(); }
  size_t OutstandingReceives() const { return receives_.size(); }
  bool QuitRequested() const { return quit_; }
  // Names of the tasks run so far, in order.
  const std::vector<std::string>& TasksRun() const { return tasks_run_; }

 private:
  void Exec(const Cmd& c);
  void Run();

  Model& model_;
  std::deque<Msg> queue_;
  std::vector<Cmd::TickFn> ticks_;
  struct Receive {
    std::shared_ptr<Channel> channel;
    std::function<Msg(Msg)> wrap;
  };
  std::deque<Receive> receives_;
  std::vector<std::string> tasks_run_;
  bool quit_ = false;
};

}  // namespace quorvane::tui::kit
