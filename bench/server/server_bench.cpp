// A daemon client's state request while another client's first request builds the
// agent controller in a git workspace of 20,000 files (the shadow repository and its
// first staging, the checkpoints, the indexes): the request handler with the real
// controller factory, one thread per client as the connection hub serves them.
//
// Counters: "build_ms", how long the first request took; "get_state_max_ms" and
// "get_state_mean_ms", the state requests answered meanwhile (read the maximum against
// at most 50 ms); "idle_get_state_ms", the same request with the controller built, as
// the anchor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/controller.hpp"
#include "base/log.hpp"
#include "host/native_host.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "server/controller_agent.hpp"
#include "server/handler.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20000;

class NullWriter : public server::ResponseWriter {
 public:
  void Send(const protocol::RPCMessage&) override {}
};

protocol::RPCMessage Request(std::string type, std::string payload) {
  protocol::RPCMessage m;
  m.ID.text = "1";
  m.Type = std::move(type);
  m.Payload.text = std::move(payload);
  return m;
}

bool Git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir.string();
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  return r && r->exit_code == 0;
}

// A folder removed when the program ends.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The workspace, made once: 20,000 small source files in 200 folders, committed.
const fs::path& Workspace() {
  static const TempFolder ws{[] {
    fs::path dir = platform::TempDir() / fmt::format("qv-server-bench-ws-{}", std::random_device{}());
    for (int i = 0; i < kFiles; ++i) {
      fs::path file = dir / fmt::format("pkg{:03}", i % 200) / fmt::format("file{:05}.go", i);
      fs::create_directories(file.parent_path());
      base::log::Dropped(
          platform::WriteFileAtomic(file, fmt::format("package pkg\n\nfunc F{}() int {{ return {} }}\n", i, i)),
          "bench file");
    }
    if (!Git(dir, {"init", "-q"}) || !Git(dir, {"add", "-A"}) || !Git(dir, {"commit", "-q", "-m", "files"})) {
      base::log::Printf("bench: git set-up failed in {}", dir.string());
    }
    return dir;
  }()};
  return ws.path;
}

void StateWhileBuilding(benchmark::State& state) {
  base::log::UseCapture();
  const fs::path& ws = Workspace();
  std::vector<double> during;
  double build_ms = 0, idle_ms = 0;
  int round = 0;
  for (auto _ : state) {
    // A fresh product folder each round: the shadow repository is made and staged anew.
    const fs::path home =
        platform::TempDir() / fmt::format("qv-server-bench-home-{}-{}", std::random_device{}(), round++);
    fs::create_directories(home);
    platform::env::ScopedEnv env("HOME", home.string());
    auto cfg = std::make_shared<agent::Config>();
    server::Handler* self = nullptr;
    server::ControllerAgentOptions opts;
    opts.config = cfg;
    opts.deps.Host = host::NewNativeHost(ws.string());
    opts.deps.GlobalDir = (home / ".quorvane").string();
    server::Handler handler(
        base::Context::Background(), server::ControllerAgentFactory(self, std::move(opts)),
        provider::ProviderConfig{
            .Provider = "openai", .APIKey = "sk-bench", .Model = "gpt-bench", .BaseURL = "http://127.0.0.1:9/v1"});
    self = &handler;

    std::atomic<bool> built{false};
    auto start = Clock::now();
    std::thread first([&] {
      NullWriter w;
      handler.HandleMessage(Request("create_session", R"({"session_id":"s1"})"), w);
      build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      built = true;
    });
    NullWriter w;
    while (!built) {
      auto t0 = Clock::now();
      handler.HandleMessage(Request("get_state", R"({"session_id":"s1"})"), w);
      during.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first.join();
    auto t0 = Clock::now();
    handler.HandleMessage(Request("get_state", R"({"session_id":"s1"})"), w);
    idle_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    base::log::Captured();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  double max = 0, sum = 0;
  for (double d : during) {
    max = std::max(max, d);
    sum += d;
  }
  state.counters["build_ms"] = build_ms;
  state.counters["get_state_max_ms"] = max;
  state.counters["get_state_mean_ms"] = during.empty() ? 0 : sum / static_cast<double>(during.size());
  state.counters["get_state_count"] = static_cast<double>(during.size());
  state.counters["idle_get_state_ms"] = idle_ms;
  base::log::UseStderr();
}
BENCHMARK(StateWhileBuilding)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
