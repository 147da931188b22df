// Start-up cost of the command line: `quorvane version` and `quorvane daemon status`
// (against a daemon stand-in on 127.0.0.1 answering "health_check"), beside
// `git --version` as the yardstick of a small native program. Goals: version under
// 5 ms, daemon status under 20 ms.
//
// The management commands that read the settings file, beside `git config --get
// user.name` reading its own (both in one temporary HOME): `config get theme` and
// `models current` within 1.5x of it (medians), `providers list` within 2x. Run with
// --benchmark_repetitions=N to get the medians.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/websocket.hpp"

using namespace quorvane;

namespace {

void RunOnce(benchmark::State& state, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.args = args;
  o.extra_env = {"HOME=" + std::filesystem::temp_directory_path().string()};
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || !r->Success()) state.SkipWithError("the program failed");
}

// CPU per run, beside the wall time: the program's (`child_cpu_ms`) and the bench
// process's (`bench_cpu_ms`: starting and reaping the program, and for `daemon status`
// the stand-in server's threads), so a row's time can be split without a profiler.
class CpuCounters {
 public:
  explicit CpuCounters(benchmark::State& state) : state_(state) {
    ::getrusage(RUSAGE_SELF, &self_);
    ::getrusage(RUSAGE_CHILDREN, &children_);
  }
  ~CpuCounters() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto n = static_cast<double>(state_.iterations());
    if (n == 0) return;
    state_.counters["bench_cpu_ms"] = (Ms(self) - Ms(self_)) / n;
    state_.counters["child_cpu_ms"] = (Ms(children) - Ms(children_)) / n;
  }

 private:
  static double Ms(const rusage& r) {
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
  }
  benchmark::State& state_;
  rusage self_{}, children_{};
};

void BM_QuorvaneVersion(benchmark::State& state) {
  CpuCounters cpu(state);
  for (auto _ : state) RunOnce(state, {QV_BINARY, "version"});
}
BENCHMARK(BM_QuorvaneVersion)->Unit(benchmark::kMillisecond);

void BM_GitVersion(benchmark::State& state) {
  CpuCounters cpu(state);
  for (auto _ : state) RunOnce(state, {"git", "--version"});
}
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond);

void BM_QuorvaneDaemonStatus(benchmark::State& state) {
  std::unique_ptr<platform::ws::Server> server;
  platform::ws::Server::Handlers h;
  h.on_message = [&server](platform::ws::ClientId who, std::string text) {
    auto req = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!req.is_object()) return;
    nlohmann::ordered_json reply = {{"id", req["id"]}, {"type", "health_check"}, {"payload", {{"status", "ok"}}}};
    server->Send(who, reply.dump());
  };
  auto s = platform::ws::Server::Listen({}, std::move(h));
  if (!s) {
    state.SkipWithError("no server");
    return;
  }
  server = std::move(*s);
  const std::string addr = "127.0.0.1:" + std::to_string(server->port());
  CpuCounters cpu(state);
  for (auto _ : state) RunOnce(state, {QV_BINARY, "daemon", "status", "-s", addr});
}
BENCHMARK(BM_QuorvaneDaemonStatus)->Unit(benchmark::kMillisecond);

// A HOME with a settings file and a git configuration, for the commands that read them.
const std::string& SettingsHome() {
  static const std::string home = [] {
    auto dir = std::filesystem::temp_directory_path() / "qv-cmd-bench-home";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".gitconfig") << "[user]\n\tname = Bench User\n";
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "config", "get", "theme"};  // writes the default settings
    o.extra_env = {"HOME=" + dir.string()};
    (void)platform::RunProcess(base::Context::Background(), std::move(o));
    return dir.string();
  }();
  return home;
}

void RunInHome(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string& home = SettingsHome();
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = args;
    o.extra_env = {"HOME=" + home, "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Success()) state.SkipWithError("the program failed");
  }
}

void BM_GitConfigGet(benchmark::State& state) { RunInHome(state, {"git", "config", "--get", "user.name"}); }
BENCHMARK(BM_GitConfigGet)->Unit(benchmark::kMillisecond);

void BM_QuorvaneConfigGetTheme(benchmark::State& state) { RunInHome(state, {QV_BINARY, "config", "get", "theme"}); }
BENCHMARK(BM_QuorvaneConfigGetTheme)->Unit(benchmark::kMillisecond);

void BM_QuorvaneModelsCurrent(benchmark::State& state) { RunInHome(state, {QV_BINARY, "models", "current"}); }
BENCHMARK(BM_QuorvaneModelsCurrent)->Unit(benchmark::kMillisecond);

void BM_QuorvaneProvidersList(benchmark::State& state) { RunInHome(state, {QV_BINARY, "providers", "list"}); }
BENCHMARK(BM_QuorvaneProvidersList)->Unit(benchmark::kMillisecond);

}  // namespace
