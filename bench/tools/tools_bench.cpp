// The executor's own cost: dispatching a call to a registered tool beside calling the
// tool directly (goal: under 2 µs added, median), and building the catalogue with 27
// registered and 200 MCP tools beside copying a prepared list (goal: within 3x).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "host/native_host.hpp"
#include "platform/fs.hpp"
#include "safeguard/manager.hpp"
#include "tools/executor.hpp"

namespace {

using namespace quorvane;

class NoopTool : public tools::DynamicTool {
 public:
  explicit NoopTool(std::string name) : name_(std::move(name)) {}
  // Parses the schema and makes a new JSON object on every call, so a caller pays for that each
  // time it asks.
  tools::ToolDefinition Definition() const override {
    return {name_, "A tool that does nothing with its arguments.",
            std::make_shared<const base::Json>(
                base::Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"))};
  }
  base::Result<std::string> Execute(const base::Context&, const base::RawJson& args) override {
    benchmark::DoNotOptimize(args.text.data());
    return std::string("ok");
  }

 private:
  std::string name_;
};

class ListedMcp : public tools::McpToolSource {
 public:
  // Hands out a pointer to the fixed list, so this call copies none of the 200 entries.
  std::shared_ptr<const std::vector<tools::McpToolInfo>> GetTools() const override { return snapshot; }
  base::Result<tools::McpToolResult> CallTool(const base::Context&, const std::string&, const base::Json&) override {
    return tools::McpToolResult{};
  }
  std::shared_ptr<const std::vector<tools::McpToolInfo>> snapshot;
};

// One workspace, store and executor for the whole program.
struct Setup {
  Setup() {
    dir = platform::TempDir() / ("qv-tools-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "ws");
    auto store = safeguard::NewPermissionStoreAt(dir / "home");
    tools::ExecutorDeps deps;
    deps.host = host::NewNativeHost((dir / "ws").string());
    deps.safeguard = std::make_shared<safeguard::Manager>(dir / "ws", nullptr, std::move(*store));
    deps.mcp = mcp;
    std::vector<tools::McpToolInfo> listed;
    for (int i = 0; i < 200; ++i) {
      listed.push_back({"server_tool_" + std::to_string(i), "An MCP tool with a description of some length.",
                            std::make_shared<const base::Json>(base::Json{{"type", "object"}})});
    }
    // Set before the executor is made: deps.mcp already points at this source, whose snapshot is
    // null until now.
    mcp->snapshot = std::make_shared<const std::vector<tools::McpToolInfo>>(std::move(listed));
    exec = tools::NewNativeExecutor(deps);
    noop = std::make_shared<NoopTool>("noop");
    (void)exec->RegisterTool(noop);
    // Starts at 1 because noop is already registered: 1 + 26 makes the 27 registered tools.
    for (int i = 1; i < 27; ++i) (void)exec->RegisterTool(std::make_shared<NoopTool>("registered_" + std::to_string(i)));
    // A valid argument object of 1,011 bytes: 1,000 for the text and 11 for the JSON around it.
    args.text = R"({"text":")" + std::string(1000, 'x') + R"("})";
    // Taken last, after the MCP list and the registered tools are in place, so that
    // BM_CopyPreparedList copies the same catalogue that BM_GetDefinitions has the executor build.
    prepared = exec->GetDefinitions();
  }
  ~Setup() {
    // Releases the executor before the folder it works in is removed; a failed removal is ignored
    // through ec.
    exec.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<ListedMcp> mcp = std::make_shared<ListedMcp>();
  std::unique_ptr<tools::NativeExecutor> exec;
  std::shared_ptr<NoopTool> noop;
  base::RawJson args;
  std::vector<tools::ToolDefinition> prepared;
};

// Shared by the four benchmarks and built on the first call, which each of them makes before its
// timed loop.
Setup& S() {
  static Setup s;
  return s;
}

// Uses the same tool object and arguments as BM_CallToolDirectly, so the difference between the
// two rows is what the executor adds.
void BM_ExecuteRegisteredTool(benchmark::State& state) {
  auto& s = S();
  base::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(s.exec->Execute(ctx, "noop", s.args));
}
BENCHMARK(BM_ExecuteRegisteredTool);

void BM_CallToolDirectly(benchmark::State& state) {
  auto& s = S();
  base::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(s.noop->Execute(ctx, s.args));
}
BENCHMARK(BM_CallToolDirectly);

void BM_GetDefinitions(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(s.exec->GetDefinitions());
  state.counters["tools"] = static_cast<double>(s.prepared.size());
}
BENCHMARK(BM_GetDefinitions);

void BM_CopyPreparedList(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    std::vector<tools::ToolDefinition> copy = s.prepared;
    // The copy is destroyed inside the loop, as the returned list is in BM_GetDefinitions, so both
    // rows include the cost of freeing a list.
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPreparedList);

}  // namespace
