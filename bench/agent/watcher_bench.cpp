// The file watcher on a large workspace, beside `inotifywait -m -r` watching the same
// tree at the same time: 100,000 files in 1,000 folders, every one matching the hook
// pattern "*.txt" (the watcher then keeps a time for each of them, its largest state).
//
// Both sides are child processes of this program, so they are measured alike: CPU time
// (user plus system) from /proc/<pid>/stat, resident memory from /proc/<pid>/status. Our
// side is this same program started again as `watcher_bench --watch-child <tree>`: a
// FileWatcher with a hook that only writes "fired <file_path>" to its standard output,
// running until its standard input ends. The anchor prints one line per event. Standing
// in its own process, the watcher's figures also carry what a process of its own costs
// (libraries, start-up), which the anchor's carry too.
//
// One run:
//   - start-up: from the start of each child until it is ready (start_s): the anchor
//     says "Watches established."; ours fires for a file written after its first walk;
//   - idle: CPU seconds each child uses over QV_WATCHER_IDLE_SECONDS (60 by default;
//     the goal is read at 60) with nothing changing, and its resident memory at the end
//     (rss_mib, peak_rss_mib). Goals: extra_cpu_s (ours minus the anchor's) at most
//     0.5 s, extra_rss_mib at most 16 MiB. one_file_rss_mib is our child watching a
//     tree of one file: the part of rss_mib that is the process, not the watched tree;
//   - change: a file is appended to, and the time until each child's line about it
//     reaches this program is taken; QV_WATCHER_SAMPLES samples (15 by default), each
//     in another folder. Goal: latency_max_ms at most 250 ms for ours; the anchor's
//     figures show what delivery through a pipe alone costs.
// The tree is made in a fresh temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/file_watcher.hpp"
#include "base/context.hpp"
#include "platform/process_stats.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string RelPath(int folder, int file) { return fmt::format("d{:03}/file{:03}.txt", folder, file); }

// ---- our side, in the child process ----

// Counts nothing itself: every call is one line on standard output, read by the parent.
class PrintingHooks : public agent::ChangeHooks {
 public:
  std::vector<std::string> Patterns() override { return {"*.txt"}; }
  void Fire(const base::Context&, const base::Json& data) override {
    const std::string line = "fired " + data.value("file_path", std::string()) + "\n";
    std::lock_guard lock(mu_);
    for (size_t at = 0; at < line.size();) {
      ssize_t n = ::write(1, line.data() + at, line.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

int WatchChild(const char* tree) {
  agent::FileWatcher watcher({.workspace = tree, .hooks = std::make_shared<PrintingHooks>()});
  watcher.Start(base::Context::Background());
  char buf[256];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
  return 0;
}

// ---- the parent ----

// User plus system CPU seconds; -1 when unreadable.
double CpuSeconds(int pid) { return platform::ProcessCpuSeconds(pid).value_or(-1); }

// A memory field of the process's status in MiB ("VmRSS", "VmHWM"); -1 when unreadable.
double StatusMiB(int pid, std::string_view key) {
  auto kib = platform::ProcessStatusField(pid, key);
  return kib ? static_cast<double>(*kib) / 1024.0 : -1;
}

// A watching child whose output lines are kept with the time each reached us.
class Watcher {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  explicit Watcher(std::vector<std::string> args, bool pipe_stdin) {
    platform::ProcessOptions o;
    o.args = std::move(args);
    o.stdin_mode = pipe_stdin ? platform::StdinMode::kPipe : platform::StdinMode::kNull;
    o.kill_grace = 2000ms;
    o.on_stdout = [this](std::string_view chunk) { Take(chunk, out_partial_, out_); };
    o.on_stderr = [this](std::string_view chunk) { Take(chunk, err_partial_, err_); };
    started_ = Clock::now();
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    if (p) {
      process_ = std::move(*p);
    } else {
      error_ = p.error().message();
    }
  }

  const std::string& Error() const { return error_; }
  int Pid() const { return process_->Pid(); }
  Clock::time_point Started() const { return started_; }
  platform::Process& Proc() { return *process_; }

  // The first line (of standard output, or of standard error) holding `needle` that
  // came after `since`, waiting up to `limit`; nullopt when none came.
  std::optional<Line> WaitFor(std::string_view needle, Clock::time_point since, Clock::duration limit,
                              bool from_stderr = false) {
    std::unique_lock lock(mu_);
    std::optional<Line> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : from_stderr ? err_ : out_) {
        if (l.at >= since && l.text.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t LinesSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::ranges::count_if(out_, [&](const Line& l) { return l.at >= since; }));
  }

 private:
  void Take(std::string_view chunk, std::string& partial, std::vector<Line>& lines) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    partial.append(chunk);
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back({now, partial.substr(0, nl)});
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_partial_, err_partial_;
  std::vector<Line> out_, err_;
  Clock::time_point started_;
  std::string error_;
  std::unique_ptr<platform::Process> process_;
};

// The tree, in a temporary folder removed with the object.
class Tree {
 public:
  Tree() {
    auto dir = platform::MakeTempDir("qv-watcher-bench");
    if (!dir) return;
    top_ = *dir;
    root_ = top_ / "ws";
    bare_ = top_ / "bare";
    fs::create_directories(bare_);
    std::ofstream(bare_ / "probe.txt") << "probe\n";
    const std::string content = "a line of a watched file\n";
    for (int d = 0; d < kFolders; ++d) {
      fs::create_directories(root_ / fmt::format("d{:03}", d));
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(root_ / RelPath(d, f)) << content;
    }
  }
  ~Tree() {
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  const fs::path& Root() const { return root_; }
  const fs::path& Bare() const { return bare_; }

 private:
  fs::path top_, root_, bare_;
};

// Our child is ready once a file written after its first walk fires: `rel` is written
// to until then. The line of that call, or nullopt after two minutes.
std::optional<Watcher::Line> Ready(Watcher& w, const fs::path& root, const std::string& rel) {
  for (int i = 0; i < 1200; ++i) {
    std::ofstream(root / rel, std::ios::app) << "probe\n";
    if (auto fired = w.WaitFor("fired " + rel, w.Started(), 100ms)) return fired;
  }
  return std::nullopt;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_WatcherBesideInotifywait(benchmark::State& state) {
  const int idle_seconds = EnvInt("QV_WATCHER_IDLE_SECONDS", 60);
  const int samples = EnvInt("QV_WATCHER_SAMPLES", 15);
  if (!platform::LookPath("inotifywait")) {
    state.SkipWithError("inotifywait not found (Debian package inotify-tools)");
    return;
  }
  Tree tree;
  if (tree.Root().empty()) {
    state.SkipWithError("cannot make the temporary tree");
    return;
  }
  const std::string root = tree.Root().string();

  for (auto _ : state) {
    // Start-up, one after the other so neither slows the other's first walk.
    Watcher anchor({"inotifywait", "-m", "-r", "--format", "%w%f %e", root}, false);
    if (!anchor.Error().empty()) {
      state.SkipWithError(("inotifywait: " + anchor.Error()).c_str());
      return;
    }
    auto established = anchor.WaitFor("Watches established", anchor.Started(), 120s, true);
    if (!established) {
      state.SkipWithError("inotifywait did not establish its watches");
      return;
    }
    const double anchor_start = std::chrono::duration<double>(established->at - anchor.Started()).count();

    Watcher ours({platform::ExecutablePath(), "--watch-child", root}, true);
    if (!ours.Error().empty()) {
      state.SkipWithError(("watch child: " + ours.Error()).c_str());
      return;
    }
    auto fired = Ready(ours, tree.Root(), RelPath(0, 0));
    if (!fired) {
      state.SkipWithError("the watcher never fired for the probe file");
      return;
    }
    const double start = std::chrono::duration<double>(fired->at - ours.Started()).count();
    // The same process watching a tree of one file: what the process alone costs.
    Watcher bare({platform::ExecutablePath(), "--watch-child", tree.Bare().string()}, true);
    if (!bare.Error().empty() || !Ready(bare, tree.Bare(), "probe.txt")) {
      state.SkipWithError("the watcher of the one-file tree never fired");
      return;
    }

    // Idle.
    std::this_thread::sleep_for(1s);
    const auto idle_from = Clock::now();
    const double cpu0 = CpuSeconds(ours.Pid()), anchor_cpu0 = CpuSeconds(anchor.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = CpuSeconds(ours.Pid()) - cpu0, anchor_cpu = CpuSeconds(anchor.Pid()) - anchor_cpu0;
    const double rss = StatusMiB(ours.Pid(), "VmRSS"), anchor_rss = StatusMiB(anchor.Pid(), "VmRSS");
    const double peak = StatusMiB(ours.Pid(), "VmHWM"), anchor_peak = StatusMiB(anchor.Pid(), "VmHWM");
    const size_t idle_events = ours.LinesSince(idle_from);
    const double bare_rss = StatusMiB(bare.Pid(), "VmRSS");
    bare.Proc().CloseStdin();
    bare.Proc().Wait();

    // A change to one file of another folder each time, seen by both.
    std::vector<double> lat, anchor_lat;
    int missed = 0;
    for (int i = 0; i < samples; ++i) {
      const std::string rel = RelPath((1 + i * 67) % kFolders, (i * 13) % kFilesPerFolder);
      const auto at = Clock::now();
      std::ofstream(tree.Root() / rel, std::ios::app) << "changed\n";
      auto a = ours.WaitFor("fired " + rel, at, 5s);
      auto b = anchor.WaitFor("/" + rel + " ", at, 5s);
      if (a) lat.push_back(Ms(a->at - at));
      if (b) anchor_lat.push_back(Ms(b->at - at));
      missed += a ? 0 : 1;
      std::this_thread::sleep_for(200ms);
    }

    // Ours ends when its input does.
    ours.Proc().CloseStdin();
    const bool clean = ours.Proc().WaitFor(10s) && ours.Proc().Wait().Success();
    if (!clean) ours.Proc().Kill();
    anchor.Proc().Stop();
    anchor.Proc().Wait();

    state.SetIterationTime(idle_seconds);
    state.counters["idle_s"] = idle_seconds;
    state.counters["cpu_s"] = cpu;
    state.counters["anchor_cpu_s"] = anchor_cpu;
    state.counters["extra_cpu_s"] = cpu - anchor_cpu;
    state.counters["rss_mib"] = rss;
    state.counters["anchor_rss_mib"] = anchor_rss;
    state.counters["extra_rss_mib"] = rss - anchor_rss;
    state.counters["one_file_rss_mib"] = bare_rss;
    state.counters["peak_rss_mib"] = peak;
    state.counters["anchor_peak_rss_mib"] = anchor_peak;
    state.counters["start_s"] = start;
    state.counters["anchor_start_s"] = anchor_start;
    state.counters["idle_hook_calls"] = static_cast<double>(idle_events);
    state.counters["latency_median_ms"] = Median(lat);
    state.counters["latency_max_ms"] = lat.empty() ? -1 : std::ranges::max(lat);
    state.counters["anchor_latency_median_ms"] = Median(anchor_lat);
    state.counters["anchor_latency_max_ms"] = anchor_lat.empty() ? -1 : std::ranges::max(anchor_lat);
    state.counters["missed_changes"] = missed;
    state.counters["clean_exit"] = clean ? 1 : 0;
  }
}

}  // namespace

BENCHMARK(BM_WatcherBesideInotifywait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The program is also our side's child process (see the top of the file).
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--watch-child") return WatchChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
