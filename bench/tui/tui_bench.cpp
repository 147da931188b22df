// The full-screen UI in a 120x40 pseudo-terminal, beside `less` in the same terminal:
//   - key to echo: a letter typed into the prompt input, until the terminal receives it,
//     against `less` echoing the same letters in its search prompt ("/");
//     counters p50_us, p99_us and bytes_per_key (everything written per key);
//   - idle: CPU seconds used and bytes written over QV_TUI_IDLE_SECONDS (60 by
//     default) with nothing happening, against `less +F` following a file.
// The UI runs the real executable with a throw-away HOME whose model is never called.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.hpp"
#include "platform/process_stats.hpp"
#include "platform/fs.hpp"
#include "platform/pty.hpp"
#include "support/fixtures.hpp"

namespace qv = quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A program in a pseudo-terminal whose output a task gathers as it comes.
class Terminal {
 public:
  Terminal(std::vector<std::string> args, const std::string& dir, std::vector<std::string> env) {
    qv::platform::PtyOptions o;
    o.args = std::move(args);
    o.dir = dir;
    o.extra_env = std::move(env);
    o.extra_env.push_back("TERM=xterm-256color");
    o.rows = 40;
    o.cols = 120;
    auto p = qv::platform::Pty::Start(o);
    if (!p) std::abort();
    pty_ = std::move(*p);
    tasks_.Spawn("pty reader", [this](const qv::base::Context&) {
      for (;;) {
        auto chunk = pty_->Read();
        std::lock_guard lock(mu_);
        if (!chunk || chunk->empty()) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_ += *chunk;
        last_ = Clock::now();
        cv_.notify_all();
      }
    });
  }
  ~Terminal() {
    pty_->Kill();
    pty_->Close();
    tasks_.Join();
    (void)pty_->Wait();
  }
  int Pid() const { return pty_->Pid(); }
  void Type(std::string_view keys) { (void)pty_->Write(keys); }
  size_t Size() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  // Waits until the output from `from` on holds `text`; the time the bytes came.
  std::optional<Clock::time_point> WaitFor(std::string_view text, size_t from, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] { return out_.find(text, from) != std::string::npos || ended_; });
    if (!ok || out_.find(text, from) == std::string::npos) return std::nullopt;
    return last_;
  }
  // Waits until nothing has come for `quiet`.
  void Settle(std::chrono::milliseconds quiet = 150ms) {
    for (;;) {
      size_t before = Size();
      std::this_thread::sleep_for(quiet);
      if (Size() == before) return;
    }
  }

 private:
  std::unique_ptr<qv::platform::Pty> pty_;
  qv::base::TaskGroup tasks_{"bench"};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  Clock::time_point last_;
  bool ended_ = false;
};

// A HOME and workspace for the UI: a model of the loopback catalogue, never called.
struct UiHome {
  qv::test::TempDir dir{"qv-tui-bench"};
  UiHome() {
    dir.Write("home/.quorvane/providers.yaml",
              "default_provider: openai\nproviders:\n  openai:\n    enabled: true\n    key: sk-bench\n"
              "    base_url: http://127.0.0.1:9/v1\n    models:\n      - id: bench-model\n");
    dir.Write("home/.quorvane/settings.json", R"({"provider": {"provider": "openai", "model": "bench-model"}})");
    dir.Write("ws/README.md", "bench\n");
  }
  std::unique_ptr<Terminal> Start() {
    auto t = std::make_unique<Terminal>(std::vector<std::string>{QV_BINARY, "--tui"}, (dir / "ws").string(),
                                        std::vector<std::string>{"HOME=" + (dir / "home").string(),
                                                                 "ASAN_OPTIONS=detect_leaks=0"});
    if (!t->WaitFor("Ask Quorvane", 0)) std::abort();
    t->Settle();
    return t;
  }
};

std::unique_ptr<Terminal> StartLess(const std::string& file, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"less"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(file);
  auto t = std::make_unique<Terminal>(std::move(args), "", std::vector<std::string>{"LESSHISTFILE=-"});
  t->Settle(300ms);
  return t;
}

// Types `keys` letters one at a time, each after the last one's echo, clearing the line
// every 40 keys (not measured). Reports the percentiles and bytes per key.
void KeyEcho(benchmark::State& state, Terminal& t, int keys) {
  std::vector<double> us;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < keys; ++i) {
      if (i > 0 && i % 40 == 0) {
        t.Type("\x15");  // ctrl+u: the line empties
        t.Settle(100ms);
      }
      char c = static_cast<char>('a' + i % 26);
      size_t from = t.Size();
      auto t0 = Clock::now();
      t.Type(std::string_view(&c, 1));
      auto got = t.WaitFor(std::string_view(&c, 1), from);
      if (!got) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(*got - t0).count());
      t.Settle(20ms);  // everything the key made, counted below
      bytes += t.Size() - from;
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / static_cast<double>(us.size());
}

void BM_KeyEcho_Quorvane(benchmark::State& state) {
  UiHome home;
  auto t = home.Start();
  KeyEcho(state, *t, 400);
}

void BM_KeyEcho_Less(benchmark::State& state) {
  qv::test::TempDir dir{"qv-less"};
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a file to page through\n";
  auto file = dir.Write("file.txt", text);
  auto t = StartLess(file.string());
  t->Type("/");
  t->Settle();
  KeyEcho(state, *t, 400);
}

// User plus system CPU seconds of a process; -1 when unreadable.
double CpuSeconds(int pid) { return qv::platform::ProcessCpuSeconds(pid).value_or(-1); }

void Idle(benchmark::State& state, Terminal& t) {
  const char* env = std::getenv("QV_TUI_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    double cpu0 = CpuSeconds(t.Pid());
    size_t out0 = t.Size();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.counters["cpu_s"] = CpuSeconds(t.Pid()) - cpu0;
    state.counters["bytes_written"] = static_cast<double>(t.Size() - out0);
    state.counters["seconds"] = seconds;
  }
}

void BM_Idle_Quorvane(benchmark::State& state) {
  UiHome home;
  auto t = home.Start();
  Idle(state, *t);
}

void BM_Idle_LessFollow(benchmark::State& state) {
  qv::test::TempDir dir{"qv-less"};
  auto file = dir.Write("file.txt", "a file that does not grow\n");
  auto t = StartLess(file.string(), {"+F"});
  Idle(state, *t);
}

}  // namespace

BENCHMARK(BM_KeyEcho_Quorvane)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEcho_Less)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_Quorvane)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_LessFollow)->Iterations(1)->Unit(benchmark::kSecond);
