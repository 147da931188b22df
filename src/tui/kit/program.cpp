/*
 * Runs a terminal model by passing messages to its Update and carrying out the commands it
 * returns. The input reader and the command tasks run elsewhere and post their results to a locked
 * inbox, while channels keep their own queues and wake the loop. Each turn of Run drains the
 * inbox, due timers and channels, draws at most one frame, then sleeps until there is work or the
 * context ends. Commands are immutable values with two interpreters: the program's loop, and
 * Stepper, which does the work on its caller's thread.
 */
#include "tui/kit/program.hpp"

#include <algorithm>
#include <exception>
#include <queue>
#include <variant>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/task_group.hpp"

namespace quorvane::tui::kit {

// ---------------------------------------------------------------- channel

bool Channel::Send(Msg m) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    // Checked before pushing because Close also ends the wait above, even when the queue is still
    // full.
    if (closed_) return false;
    items_.push_back(std::move(m));
    wake = waker_;
  }
  // Called with mu_ released: the loop's waker locks Loop::mu, and WaitForWork holds Loop::mu
  // while Size locks mu_. Waking under mu_ would take the two locks in opposite orders and could
  // deadlock.
  if (wake) wake();
  return true;
}

// Does not look at closed_, so messages queued before Close can still be received. One removal
// frees one slot, hence a single sender is woken.
std::optional<Msg> Channel::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  space_.notify_one();
  return m;
}

// There is one waker per channel, and a new one replaces the last.
void Channel::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void Channel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  space_.notify_all();
}

bool Channel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<Msg> Channel::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<Msg> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  // Every slot is free now, so all waiting senders may try again, not just one.
  space_.notify_all();
  return out;
}

size_t Channel::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---------------------------------------------------------------- commands

struct QuitCmd {};
struct BatchCmd {
  std::vector<Cmd> cmds;
};
struct TaskCmd {
  std::string name;
  Cmd::TaskFn fn;
};
struct TickCmd {
  base::Clock::duration after;
  Cmd::TickFn fn;
};
struct ReceiveCmd {
  std::shared_ptr<Channel> channel;
  std::function<Msg(Msg)> wrap;
};
struct DeliverCmd {
  Msg msg;
};
struct MouseCmd {
  bool on;
};

// Held through a shared_ptr to const, so copies of a Cmd share one Impl. Both Exec functions visit
// this variant, and a new alternative needs a branch in each to have an effect.
struct Cmd::Impl {
  std::variant<QuitCmd, BatchCmd, TaskCmd, TickCmd, ReceiveCmd, DeliverCmd, MouseCmd> v;
};


Cmd Cmd::Quit() { return Cmd(std::make_shared<const Impl>(Impl{QuitCmd{}})); }
// Empty commands are dropped and a lone one is returned unwrapped: {empty, Quit} gives plain Quit,
// and {empty, empty} gives an empty Cmd that Exec skips.
Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return cmds[0];
  return Cmd(std::make_shared<const Impl>(Impl{BatchCmd{std::move(cmds)}}));
}
Cmd Cmd::Task(std::string name, TaskFn fn) {
  return Cmd(std::make_shared<const Impl>(Impl{TaskCmd{std::move(name), std::move(fn)}}));
}
Cmd Cmd::Tick(base::Clock::duration after, TickFn fn) {
  return Cmd(std::make_shared<const Impl>(Impl{TickCmd{after, std::move(fn)}}));
}
Cmd Cmd::Receive(std::shared_ptr<Channel> channel, std::function<Msg(Msg)> wrap) {
  return Cmd(std::make_shared<const Impl>(Impl{ReceiveCmd{std::move(channel), std::move(wrap)}}));
}
Cmd Cmd::Deliver(Msg m) { return Cmd(std::make_shared<const Impl>(Impl{DeliverCmd{std::move(m)}})); }
Cmd Cmd::MouseReporting(bool on) { return Cmd(std::make_shared<const Impl>(Impl{MouseCmd{on}})); }

// ---------------------------------------------------------------- terminals

namespace {

class TtyTerminal : public Terminal {
 public:
  explicit TtyTerminal(std::unique_ptr<platform::Tty> tty) : tty_(std::move(tty)) {}
  base::Status Start() override { return tty_->EnterRaw(); }
  void Stop() override { tty_->Restore(); }
  platform::TtySize Size() override { return tty_->Size(); }
  platform::TtyInput Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout) override {
    return tty_->Read(ctx, timeout);
  }
  base::Status Write(std::string_view bytes) override { return tty_->Write(bytes); }

 private:
  std::unique_ptr<platform::Tty> tty_;
};

}  // namespace

std::unique_ptr<Terminal> NewTtyTerminal(std::unique_ptr<platform::Tty> tty) {
  return std::make_unique<TtyTerminal>(std::move(tty));
}

void HeadlessTerminal::Type(std::string_view bytes) {
  std::lock_guard lock(mu_);
  input_.append(bytes);
  cv_.notify_all();
}

void HeadlessTerminal::Resize(platform::TtySize size) {
  std::lock_guard lock(mu_);
  size_ = size;
  resized_ = true;
  cv_.notify_all();
}

void HeadlessTerminal::Hangup() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string HeadlessTerminal::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

size_t HeadlessTerminal::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool HeadlessTerminal::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

// The predicate runs with mu_ held, at the start and after each notification, so it must not call
// this terminal's own methods: Output() would lock mu_ a second time.
bool HeadlessTerminal::WaitOutput(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return pred(output_); });
}

bool HeadlessTerminal::WaitReaderIdle(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return readers_waiting_ > 0 && input_.empty() && !resized_; });
}

base::Status HeadlessTerminal::Start() {
  std::lock_guard lock(mu_);
  raw_ = true;
  return base::Ok();
}

void HeadlessTerminal::Stop() {
  std::lock_guard lock(mu_);
  raw_ = false;
}

platform::TtySize HeadlessTerminal::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

platform::TtyInput HeadlessTerminal::Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout) {
  // Registered before the lock is taken: OnDone runs the callback at once when the
  // context has already ended, and the callback takes the lock.
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return ctx.Done() || !input_.empty() || resized_ || closed_; };
  // Counted under the same lock as the wait. Typed bytes keep WaitReaderIdle false until this
  // reader has taken them and come back for more.
  ++readers_waiting_;
  cv_.notify_all();  // WaitReaderIdle
  if (timeout) {
    cv_.wait_for(lock, *timeout, ready);
  } else {
    cv_.wait(lock, ready);
  }
  --readers_waiting_;
  platform::TtyInput in;
  // When the context has ended, the result stays empty and unread input is left in place.
  // Otherwise the bytes and the resize flag are consumed, while closed_ stays set and is reported
  // by each later read.
  if (!ctx.Done()) {
    in.bytes = std::move(input_);
    input_.clear();
    in.resized = std::exchange(resized_, false);
    in.closed = closed_;
  }
  // The context callback locks mu_, so the lock is let go before the hook is removed and a
  // callback already under way can finish.
  lock.unlock();
  ctx.RemoveOnDone(hook);
  return in;
}

base::Status HeadlessTerminal::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
  ++writes_;
  cv_.notify_all();
  return base::Ok();
}

// ---------------------------------------------------------------- the loop

struct TerminalClosed {};

struct Program::Loop {
  Model& model;
  Terminal& term;
  ProgramOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> inbox;  // guarded by mu
  bool quit_requested = false;  // guarded by mu
  bool woken = false;           // guarded by mu: a channel has something

  // Loop-thread state.
  struct Timer {
    base::Clock::time_point at;
    uint64_t seq;
    Cmd::TickFn fn;
    // Used through std::greater, this puts the earliest timer on top of the queue. Equal times
    // fall back to seq, so two ticks due at the same instant fire in the order they were asked
    // for.
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  uint64_t timer_seq = 0;
  std::deque<ReceiveCmd> receives;  // one entry per outstanding Receive
  std::deque<Msg> ready;                          // delivered on this round
  bool quit = false;
  bool dirty = true;
  WindowSize size;
  bool mouse = false;
  FrameWriter writer;
  base::TaskGroup* tasks = nullptr;

  Loop(Model& m, Terminal& t, ProgramOptions o) : model(m), term(t), opts(std::move(o)) {}

  // May be called from any thread. A new size overwrites one still queued and keeps its place:
  // with 80x24 waiting, 100x30 turns it into a single 100x30 message, still ahead of keys posted
  // in between.
  void Post(Msg m) {
    std::lock_guard lock(mu);
    if (auto* ws = std::any_cast<WindowSize>(&m)) {
      for (auto& queued : inbox) {
        if (auto* q = std::any_cast<WindowSize>(&queued)) {
          *q = *ws;  // one repaint for a burst of resizes
          return;
        }
      }
    }
    inbox.push_back(std::move(m));
    cv.notify_one();
  }

  void Wake() {
    std::lock_guard lock(mu);
    // A flag as well as a notification: a wake that arrives while the loop is busy would otherwise
    // be lost, since nobody is waiting on cv yet.
    woken = true;
    cv.notify_one();
  }

  // Runs on the loop's thread, as it changes timers, receives and ready without a lock. Quit only
  // sets a flag, so the rest of a batch is still carried out: Batch{Quit, Task} does start the
  // task.
  void Exec(const Cmd& cmd) {
    if (!cmd) return;
    const Cmd::Impl& impl = *cmd.impl();
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, QuitCmd>) {
            quit = true;
          } else if constexpr (std::is_same_v<T, BatchCmd>) {
            for (const Cmd& sub : c.cmds) Exec(sub);
          } else if constexpr (std::is_same_v<T, TaskCmd>) {
            Spawn(c);
          } else if constexpr (std::is_same_v<T, TickCmd>) {
            timers.push(Timer{base::Clock::now() + c.after, timer_seq++, c.fn});
          } else if constexpr (std::is_same_v<T, ReceiveCmd>) {
            // A null channel is skipped here because Drain and WaitForWork use the channel of a
            // queued receive without checking it.
            if (c.channel) {
              c.channel->SetWaker([this] { Wake(); });
              receives.push_back(c);
            }
          } else if constexpr (std::is_same_v<T, DeliverCmd>) {
            ready.push_back(c.msg);
          } else if constexpr (std::is_same_v<T, MouseCmd>) {
            // Tracks the terminal's actual mode, so repeated requests write nothing and Run knows
            // on leaving whether reporting must be turned off.
            if (c.on != mouse) {
              mouse = c.on;
              base::log::Dropped(term.Write(MouseReporting(c.on)), "[TUI] mouse reporting");
            }
          }
        },
        impl.v);
  }

  void Spawn(const TaskCmd& c) {
    // The name and function are copied because the task may run after the command itself is gone.
    // An exception becomes a TaskPanic message, so the model learns of it and the loop keeps
    // running.
    tasks->Spawn(c.name, [this, name = c.name, fn = c.fn](const base::Context& ctx) {
      Msg m;
      try {
        m = fn(ctx);
      } catch (const std::exception& e) {
        m = TaskPanic{name, e.what()};
      } catch (...) {
        m = TaskPanic{name, "unknown exception"};
      }
      // An empty std::any means the task has nothing to report.
      if (m.has_value()) Post(std::move(m));
    });
  }

  // TerminalClosed stops here and never reaches the model. Any other message marks the screen
  // dirty, even if Update changes nothing; the frame writer then finds out whether bytes are
  // needed.
  void Deliver(const Msg& m) {
    if (std::any_cast<TerminalClosed>(&m)) {
      quit = true;
      return;
    }
    if (auto* ws = std::any_cast<WindowSize>(&m)) {
      size = *ws;
      writer.Invalidate();
    }
    dirty = true;
    Exec(model.Update(m));
  }

  // Messages of due timers, of the inbox and of the channels, handled in turn until
  // none is left or the loop quits.
  void Drain() {
    while (!quit) {
      // What was posted comes before the timers that fell due meanwhile: the window's
      // size, posted before the model's first commands ran, is its first message even
      // when a short tick of theirs is due by the time the loop first looks.
      {
        std::lock_guard lock(mu);
        for (auto& m : inbox) ready.push_back(std::move(m));
        inbox.clear();
        // Cleared before the channels are tried below. A send that comes after this point sets it
        // again, so WaitForWork returns at once instead of sleeping over the message.
        woken = false;
        if (quit_requested) quit = true;
      }
      // The time is read once per pass. Ticks asked for by the messages delivered below wait for
      // the next pass, even with a zero delay.
      auto now = base::Clock::now();
      while (!timers.empty() && timers.top().at <= now) {
        Timer t = timers.top();
        timers.pop();
        // The function gets the time the tick was due, not the possibly later time at which it
        // runs.
        Msg m = t.fn(t.at);
        if (m.has_value()) ready.push_back(std::move(m));
      }
      size_t pending = receives.size();
      for (size_t i = 0; i < pending && !receives.empty(); ++i) {
        auto m = receives.front().channel->TryReceive();
        if (!m) break;  // receives are served in order
        auto wrap = std::move(receives.front().wrap);
        receives.pop_front();
        ready.push_back(wrap ? wrap(std::move(*m)) : std::move(*m));
      }
      if (ready.empty()) return;
      // A Deliver command run from here joins the end of ready and is handled in this same inner
      // loop, before the inbox is looked at again. Once quit is set, whatever remains is left
      // undelivered.
      while (!ready.empty() && !quit) {
        Msg m = std::move(ready.front());
        ready.pop_front();
        Deliver(m);
      }
    }
  }

  // Expects Drain to have run just before. Without timers it sleeps until notified; with them, at
  // latest until the earliest is due, and the next Drain fires it. An early return does no harm,
  // as Drain then finds nothing and Render has nothing dirty.
  void WaitForWork(const base::Context& ctx) {
    std::unique_lock lock(mu);
    auto has_work = [&] {
      if (!inbox.empty() || quit_requested || woken || ctx.Done()) return true;
      return false;
    };
    // A channel that already holds a message for an outstanding receive is work too.
    if (!receives.empty() && receives.front().channel->Size() > 0) return;
    if (timers.empty()) {
      cv.wait(lock, has_work);
    } else {
      cv.wait_until(lock, timers.top().at, has_work);
    }
  }

  void Render() {
    // With a zero size dirty stays set, so the frame is drawn as soon as a usable size is
    // delivered.
    if (!dirty || size.width <= 0 || size.height <= 0) return;
    dirty = false;
    Screen s = model.View();
    Frame f = Frame::FromBlock(s.body, size.width, size.height, s.cursor, std::move(s.title));
    std::string bytes = writer.Render(f);
    if (!bytes.empty()) base::log::Dropped(term.Write(bytes), "[TUI] frame");
  }

  // Runs as its own task and touches the loop's state only through Post; the decoder and event
  // list are local to it.
  void ReadInput(const base::Context& ctx) {
    KeyDecoder dec;
    std::vector<InputEvent> evs;
    while (!ctx.Done()) {
      // Blocks without limit unless the decoder holds an unfinished sequence. After a single ESC
      // byte the next read lasts at most esc_wait, 40 ms by default: "[A" arriving in time
      // completes an arrow key, silence makes it the esc key.
      auto wait = dec.Pending() ? std::optional(opts.esc_wait) : std::nullopt;
      platform::TtyInput in = term.Read(ctx, wait);
      if (ctx.Done()) return;
      if (in.resized) {
        auto sz = term.Size();
        Post(WindowSize{sz.cols, sz.rows});
      }
      if (!in.bytes.empty()) {
        dec.Feed(in.bytes, evs);
      } else if (!in.resized && !in.closed && dec.Pending()) {
        dec.Flush(evs);  // the wait passed: a lone ESC is the esc key
      }
      // Unwraps the variant so that each message holds the event's own type; a model's any_cast to
      // Key would fail on a stored InputEvent.
      for (auto& ev : evs) std::visit([&](auto& e) { Post(Msg(std::move(e))); }, ev);
      evs.clear();
      // Handled last, so keys read together with the hangup are posted ahead of it.
      if (in.closed) {
        Post(TerminalClosed{});
        return;
      }
    }
  }
};

Program::Program(Model& model, Terminal& terminal, ProgramOptions opts)
    : loop_(std::make_unique<Loop>(model, terminal, std::move(opts))) {}

// Defined here because the unique_ptr needs the complete Loop type to delete it.
Program::~Program() = default;

void Program::Send(Msg m) { loop_->Post(std::move(m)); }

// Sets a flag rather than posting a message, so it overtakes the inbox: Drain sees it on its next
// pass and delivers nothing more. An Update in progress finishes first.
void Program::Quit() {
  std::lock_guard lock(loop_->mu);
  loop_->quit_requested = true;
  loop_->cv.notify_one();
}

base::Status Program::Run(const base::Context& ctx) {
  Loop& L = *loop_;
  // A failed start returns before anything needs undoing, so OnQuit is not called.
  if (auto st = L.term.Start(); !st) return st;
  base::TaskGroup tasks("tui", ctx);
  L.tasks = &tasks;
  L.mouse = L.opts.modes.mouse;
  // The loop sleeps on its own condition variable, so the end of the context has to wake it
  // explicitly.
  uint64_t hook = ctx.OnDone([&L] { L.Wake(); });

  bool restored = false;
  auto restore = [&] {
    if (restored) return;
    restored = true;
    ScreenModes m = L.opts.modes;
    // Uses the current mouse state, not the initial option: a program started without the mouse
    // that later turned it on must still turn it off here.
    m.mouse = L.mouse;
    base::log::Dropped(L.term.Write(LeaveScreen(m)), "[TUI] leaving the screen");
    L.term.Stop();
  };
  std::optional<base::Error> failure;
  // The order matters. OnQuit runs while tasks are still alive, and its exceptions are only logged
  // so that the terminal is restored regardless. The terminal is given back before the join, so a
  // slow task cannot hold the screen for the length of quit_grace.
  auto finish = [&] {
    try {
      L.model.OnQuit();
    } catch (const std::exception& e) {
      base::log::Warnf("[TUI] clean-up failed: {}", e.what());
    } catch (...) {
      base::log::Warnf("[TUI] clean-up failed");
    }
    tasks.Cancel();
    restore();
    ctx.RemoveOnDone(hook);
    if (auto st = tasks.JoinFor(L.opts.quit_grace); !st) base::log::Warnf("[TUI] {}", st.error().message());
  };

  try {
    base::log::Dropped(L.term.Write(EnterScreen(L.opts.modes)), "[TUI] entering the screen");
    auto sz = L.term.Size();
    // Posted before the input task starts and before Init's commands run, so their messages queue
    // behind the size.
    L.Post(WindowSize{sz.cols, sz.rows});
    tasks.Spawn("tui input", [&L](const base::Context& c) { L.ReadInput(c); });
    L.Exec(L.model.Init());
    while (true) {
      L.Drain();
      // Checked between draining and drawing, so no frame is drawn after a quit. If Init itself
      // asks to quit, Drain does nothing and the loop ends here.
      if (L.quit || ctx.Done()) break;
      L.Render();
      L.WaitForWork(ctx);
    }
  } catch (const std::exception& e) {
    // Kept rather than returned at once, because finish must run before Run reports the error.
    failure = base::Error(fmt::format("terminal UI: {}", e.what()));
  } catch (...) {
    failure = base::Error("terminal UI: unknown exception");
  }
  finish();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

// ---------------------------------------------------------------- stepper

void Stepper::Start() {
  Exec(model_.Init());
  Run();
}

void Stepper::Send(Msg m) {
  queue_.push_back(std::move(m));
  Run();
}

void Stepper::Settle() { Run(); }

void Stepper::FireTicks() {
  // The list is taken out first, so ticks requested while these are handled collect in ticks_ for
  // the next call. Delays are not kept: a 5 s and a 10 ms tick both fire now, in the order
  // requested.
  auto ticks = std::move(ticks_);
  ticks_.clear();
  for (auto& t : ticks) {
    Msg m = t(base::Clock::now());
    if (m.has_value()) queue_.push_back(std::move(m));
  }
  Run();
}

// Counterpart of Loop::Exec without threads. A task runs to its end inside this call, and its
// message waits in queue_ until Run reaches it. Mouse commands have no branch and are ignored.
void Stepper::Exec(const Cmd& cmd) {
  if (!cmd) return;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, QuitCmd>) {
          // Recorded for QuitRequested; Run does not look at it and goes on handling what is
          // queued.
          quit_ = true;
        } else if constexpr (std::is_same_v<T, BatchCmd>) {
          for (const Cmd& sub : c.cmds) Exec(sub);
        } else if constexpr (std::is_same_v<T, TaskCmd>) {
          tasks_run_.push_back(c.name);
          Msg m;
          try {
            m = c.fn(base::Context::Background());
          } catch (const std::exception& e) {
            m = TaskPanic{c.name, e.what()};
          }
          if (m.has_value()) queue_.push_back(std::move(m));
        } else if constexpr (std::is_same_v<T, TickCmd>) {
          ticks_.push_back(c.fn);
        } else if constexpr (std::is_same_v<T, ReceiveCmd>) {
          if (c.channel) receives_.push_back({c.channel, c.wrap});
        } else if constexpr (std::is_same_v<T, DeliverCmd>) {
          queue_.push_back(c.msg);
        }
      },
      cmd.impl()->v);
}

// Queued messages go first, and a receive is tried only when the queue is empty. What it yields
// passes through the queue too, so all that follows from one message is handled before the next is
// received.
void Stepper::Run() {
  while (true) {
    if (!queue_.empty()) {
      Msg m = std::move(queue_.front());
      queue_.pop_front();
      Exec(model_.Update(m));
      continue;
    }
    if (!receives_.empty()) {
      if (auto m = receives_.front().channel->TryReceive()) {
        auto wrap = std::move(receives_.front().wrap);
        receives_.pop_front();
        queue_.push_back(wrap ? wrap(std::move(*m)) : std::move(*m));
        continue;
      }
    }
    return;
  }
}

}  // namespace quorvane::tui::kit
