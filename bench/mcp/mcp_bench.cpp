// The MCP hub's costs: tool calls through the hub to the pinned everything server (to
// set beside bench/mcp/echo_client.mjs making the same calls over a pipe), and
// connecting ten servers at once beside one after another.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "mcp/hub.hpp"

namespace quorvane::mcp {
namespace {

using base::Json;

const std::string kEverything = std::string(QV_NPM_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";

McpServerConfig Everything() { return McpServerConfig{.command = "node", .args = {kEverything, "stdio"}}; }

void BM_HubEcho(benchmark::State& state) {
  if (!std::filesystem::exists(kEverything)) {
    state.SkipWithError("server-everything is not installed");
    return;
  }
  HubOptions o;
  o.start_watcher = false;
  Hub hub(o);
  auto ctx = base::Context::Background();
  if (!hub.Connect(ctx, "everything", Everything())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto r = hub.CallTool(ctx, "echo", Json{{"message", "hi"}});
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_HubEcho)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ten servers through the settings file: the hub connects them side by side
// (state.range(0) == 1) or, for comparison, one after another with Connect.
void BM_ConnectTen(benchmark::State& state) {
  if (!std::filesystem::exists(kEverything)) {
    state.SkipWithError("server-everything is not installed");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / "qv_mcp_bench_connect";
  std::filesystem::create_directories(dir);
  McpSettings s;
  for (int i = 0; i < 10; ++i) s.servers["s" + std::to_string(i)] = Everything();
  if (!WriteSettingsFile(dir / "mcp_settings.json", s)) {
    state.SkipWithError("cannot write settings");
    return;
  }
  for (auto _ : state) {
    HubOptions o;
    o.config_dir = dir;
    o.start_watcher = false;
    Hub hub(o);
    if (state.range(0) == 1) {
      hub.LoadFromSettings();
      for (;;) {
        bool busy = false;
        for (const auto& [n, c] : hub.GetStatus()) busy = busy || c.status == "connecting";
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      for (const auto& [name, c] : s.servers) (void)hub.Connect(base::Context::Background(), name, c);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConnectTen)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quorvane::mcp
