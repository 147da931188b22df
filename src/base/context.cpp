#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_group.hpp"

namespace quorvane::base {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind reason = ErrorKind::kGeneric;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;           // the callback Cancel runs at the moment
  std::thread::id cancelling_on;  // the thread Cancel runs on

  void Cancel(ErrorKind why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = why;
      kids.swap(children);
      cancelling_on = std::this_thread::get_id();
    }
    cv.notify_all();
    // One callback at a time, each taken out under the lock and marked running: a
    // RemoveOnDone of it from another thread waits until it has returned, so whatever
    // it refers to may go as soon as RemoveOnDone returns.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto node = callbacks.extract(callbacks.begin());
        running = node.key();
        f = std::move(node.mapped());
      }
      f();
      f = nullptr;  // what it captured goes before its remover goes on
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }

  // Whether the state has ended or its deadline has passed. Runs nothing: a caller may
  // ask while it holds a lock that a callback of this state takes, so the callbacks of a
  // deadline run on the deadline timer's thread (Poll), never in whoever asks.
  bool Expired() {
    std::lock_guard lk(mu);
    return ExpiredLocked();
  }
  bool ExpiredLocked() const { return done || (deadline && Clock::now() >= *deadline); }

  // Why it ended, once Expired.
  ErrorKind Reason() {
    std::lock_guard lk(mu);
    return done ? reason : ErrorKind::kDeadline;
  }

  // Marks the state done when its deadline has passed, running its callbacks (the
  // deadline timer's thread only). Returns done.
  bool Poll() {
    bool expired = false;
    {
      std::lock_guard lk(mu);
      if (done) return true;
      expired = deadline && Clock::now() >= *deadline;
    }
    if (expired) Cancel(ErrorKind::kDeadline);
    return expired;
  }
};

struct ContextNode {
  std::shared_ptr<CancelState> cancel;  // null for Background and its value children
  std::shared_ptr<const ContextNode> parent;
  std::optional<ContextKey> key;
  std::any value;
};

namespace {

// One task that cancels contexts whose deadline passes, so callbacks and waiters learn
// of a deadline without anybody polling. The timer serves the whole process: it and its
// group are never destroyed, so its task is never joined and ends with the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Schedule(Clock::time_point when, std::weak_ptr<CancelState> st) {
    std::lock_guard lk(mu_);
    if (!started_) {
      // The task's context has no deadline, so spawning it schedules nothing here.
      started_ = true;
      group_.Spawn("deadline timer", [this](const Context&) { Run(); });
    }
    queue_.emplace(when, std::move(st));
    // A context that was dropped before its deadline leaves its entry behind, and the
    // entry keeps the context's state allocated: with long deadlines on many requests
    // the queue would grow for as long as the deadlines are away. Whenever it has
    // doubled since the last sweep, the entries of contexts gone are dropped.
    if (queue_.size() >= sweep_at_) {
      std::erase_if(queue_, [](const auto& e) { return e.second.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * queue_.size());
    }
    cv_.notify_one();
  }

  std::size_t Scheduled() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (const auto when = it->first; Clock::now() < when) {
        // By value: the entry may be swept away while the lock is released.
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = it->second.lock();
      queue_.erase(it);
      lk.unlock();
      if (st) st->Poll();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  static constexpr std::size_t kFirstSweep = 256;
  std::size_t sweep_at_ = kFirstSweep;
  bool started_ = false;
  TaskGroup group_{"context"};
};

}  // namespace

std::size_t ScheduledDeadlines() { return DeadlineTimer::Get().Scheduled(); }

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

namespace {
const std::shared_ptr<const ContextNode>& BackgroundNode() {
  static const auto* n = new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return *n;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}
Context::Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}
Context Context::Background() { return Context(); }

bool Context::Done() const { return node_->cancel && node_->cancel->Expired(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return node_->cancel->Reason() == ErrorKind::kDeadline ? DeadlineExceededError() : CanceledError();
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::WaitUntil(Clock::time_point t) const {
  auto& st = node_->cancel;
  if (!st) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->done) return true;
    auto now = Clock::now();
    if (st->deadline && now >= *st->deadline) return true;
    if (now >= t) return false;
    auto until = t;
    if (st->deadline && *st->deadline < until) until = *st->deadline;
    st->cv.wait_until(lk, until);
  }
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  auto& st = node_->cancel;
  if (!st) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

uint64_t Context::OnDone(std::function<void()> f) const {
  auto& st = node_->cancel;
  if (!st) return 0;
  {
    std::lock_guard lk(st->mu);
    if (!st->ExpiredLocked()) {
      uint64_t id = st->next_id++;
      st->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  auto& st = node_->cancel;
  if (!st || id == 0) return;
  std::unique_lock lk(st->mu);
  if (st->callbacks.erase(id) != 0) return;
  // Running now: wait for it to return, unless it runs on this thread (a callback that
  // removes itself, or one reached from it).
  if (st->running == id && st->cancelling_on != std::this_thread::get_id()) {
    st->cv.wait(lk, [&] { return st->running != id; });
  }
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(ContextKey key, std::any value) const {
  auto n = std::make_shared<ContextNode>();
  n->cancel = node_->cancel;
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto st = std::make_shared<CancelState>();
  auto& pst = parent.node_->cancel;
  std::optional<Clock::time_point> dl;
  if (deadline != Clock::time_point::max()) dl = deadline;
  if (pst) {
    std::lock_guard lk(pst->mu);
    if (pst->deadline && (!dl || *pst->deadline < *dl)) dl = pst->deadline;
  }
  st->deadline = dl;
  bool parent_done = false;
  if (pst) {
    std::lock_guard lk(pst->mu);
    if (pst->done) {
      parent_done = true;
    } else {
      // Drop children that have gone away so long-lived parents do not grow.
      auto& kids = pst->children;
      if (kids.size() > 64) std::erase_if(kids, [](auto& w) { return w.expired(); });
      kids.push_back(st);
    }
  }
  if (parent_done) {
    st->Cancel(parent.Err().value_or(CanceledError()).kind());
  }
  if (dl) detail::DeadlineTimer::Get().Schedule(*dl, st);
  auto n = std::make_shared<ContextNode>();
  n->cancel = st;
  n->parent = parent.node_;
  std::weak_ptr<CancelState> w = st;
  return {Context(std::move(n)), CancelFunc([w] {
            if (auto s = w.lock()) s->Cancel(ErrorKind::kCanceled);
          })};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Status SleepContext(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Check();
  return {};
}

}  // namespace quorvane::base
