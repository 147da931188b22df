// Sub-agents side by side. N sub-agents (1, 8, 32), each in a folder of its own (so each
// runs on a child controller of its own), on N threads: five read_file turns, the
// completion and its audit, against the loopback mock service that answers every request
// after 50 ms. Beside it the anchor: the same N x 6 streamed requests sent by N threads
// through the provider client alone.
//
// Read the wall time of SubagentsInFolders against ClientAlone of the same N (goal:
// within 1.3x), rss_per_running_agent_mib (goal: at most 8 MiB, the peak while the N run
// over the figure before) and threads_left / rss_left_mib once every run has ended (goal:
// no thread left, RSS back near the start). first_iteration_ms is the first iteration,
// in which every folder is new (its repositories made), later_iteration_ms the mean of the
// others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/controller.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "host/native_host.hpp"
#include "platform/process_stats.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "provider/openai.hpp"
#include "support/http_server.hpp"
#include "tools/executor.hpp"

namespace {

using namespace quorvane;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kToolTurns = 5;
constexpr auto kPace = 50ms;

constexpr std::string_view kToolRole = R"("role":"tool")";

std::string Event(const json& j) { return test::SseEvent(j.dump()); }

// The mock: a completion audit approves; a conversation with fewer than five tool
// results reads the next file; then the completion.
test::HttpResponse Reply(const test::HttpRequest& req) {
  test::HttpResponse r;
  if (req.body.find("You are a specialized Verification Agent") != std::string::npos) {
    r = test::HttpResponse::Json(
        200, R"({"id":"a","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"COMPLETED"}}]})");
  } else {
    // The tool results so far, counted in the text: parsing the whole request here
    // would charge the service's work to the client on the shared core. Both sides'
    // requests are written by the same provider client, in its compact form.
    int results = 0;
    for (size_t at = req.body.find(kToolRole); at != std::string::npos; at = req.body.find(kToolRole, at + 1)) {
      ++results;
    }
    // Each read must have found its file in the sub-agent's folder: a failed read ends
    // the sub-agent as failed, and the benchmark with an error.
    if (results > 0 && req.body.find(fmt::format("file {} of ", results - 1)) == std::string::npos) {
      r = test::HttpResponse::Sse({
          Event({{"choices", {{{"index", 0}, {"delta", {{"content", "TASK_FAILED: a read found no file"}}}, {"finish_reason", "stop"}}}}}),
          test::SseEvent("[DONE]"),
      });
    } else if (results < kToolTurns) {
      json args = {{"path", fmt::format("f{}.txt", results)}};
      json call = {{"index", 0}, {"id", fmt::format("call_{}", results)}, {"type", "function"},
                   {"function", {{"name", "read_file"}, {"arguments", args.dump()}}}};
      r = test::HttpResponse::Sse({
          Event({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}),
          Event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
          test::SseEvent("[DONE]"),
      });
    } else {
      r = test::HttpResponse::Sse({
          Event({{"choices", {{{"index", 0}, {"delta", {{"content", "TASK_COMPLETE: read five files"}}}, {"finish_reason", "stop"}}}}}),
          test::SseEvent("[DONE]"),
      });
    }
  }
  r.header_delay = kPace;
  return r;
}

// A field of this process's status ("VmRSS" in KiB, "Threads"), 0 when unreadable.
int64_t ProcStatus(std::string_view key) { return platform::ProcessStatusField(0, key).value_or(0); }

struct Fixture {
  fs::path home = platform::TempDir() / fmt::format("qv-subagent-bench-{}", std::random_device{}());
  platform::env::ScopedEnv env{"HOME", home.string()};
  test::HttpServer server{Reply};

  explicit Fixture(int folders) {
    base::log::UseCapture();
    fs::create_directories(home / "ws");
    for (int w = 0; w < folders; ++w) {
      fs::create_directories(Folder(w));
      for (int i = 0; i < kToolTurns; ++i) {
        (void)platform::WriteFileAtomic(Folder(w) / fmt::format("f{}.txt", i), fmt::format("file {} of {}\n", i, w));
      }
    }
  }
  ~Fixture() {
    server.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    base::log::Captured();
    base::log::UseStderr();
  }
  fs::path Folder(int w) const { return home / fmt::format("w{}", w); }
  std::string url() const { return server.url() + "/v1"; }

  // One request through the provider client, untimed, before either side's timing: the
  // first request of the process loads the HTTP library and its dependencies, which
  // only the side that happens to run first would otherwise pay.
  void WarmUp() const {
    auto client = provider::NewOpenAIProvider("sk-bench", "gpt-bench", url(), "", "", 0);
    provider::ChatRequest req{.Messages = {{.Role = "user", .Content = "warm up"}}};
    (void)client->ChatStream(base::Context::Background(), req, [](const provider::StreamChunk&) -> base::Status {
      return {};
    });
  }
};

void SubagentsInFolders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n);
  auto cfg = std::make_shared<agent::Config>();
  cfg->Provider = {.Provider = "openai", .APIKey = "sk-bench", .Model = "gpt-bench", .BaseURL = f.url()};
  cfg->AutoApproval = config::AutoApprovalSettings{.enabled = true, .read_files = true};
  auto built = agent::NewController(cfg, agent::ControllerDeps{.Host = host::NewNativeHost((f.home / "ws").string()),
                                                               .GlobalDir = (f.home / ".quorvane").string()});
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  auto& ctl = **built;
  f.WarmUp();
  int64_t peak_growth = 0, threads_left = 0, rss_left = 0;
  std::vector<double> iteration_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const int64_t rss0 = ProcStatus("VmRSS"), threads0 = ProcStatus("Threads");
    std::atomic<int> failed{0}, running{0};
    std::atomic<int64_t> peak{rss0};
    {
      base::TaskGroup agents("subagents");
      for (int w = 0; w < n; ++w) {
        agents.Spawn(fmt::format("agent-{}", w), [&, w](const base::Context& ctx) {
          ++running;
          auto r = ctl.RunSubtaskInDir(ctx, "", "read the files", "", "general", f.Folder(w).string(), {}, "");
          if (!r || r->find("\"success\"") == std::string::npos) ++failed;
          --running;
        });
      }
      // The footprint while they run: the highest RSS seen while any is running.
      base::TaskGroup sampler("rss");
      sampler.Spawn("sample", [&](const base::Context& ctx) {
        while (!ctx.WaitFor(20ms)) peak = std::max<int64_t>(peak, ProcStatus("VmRSS"));
      });
      agents.Join();
      sampler.Cancel();
    }
    iteration_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (failed > 0) {
      state.SkipWithError("a sub-agent did not complete");
      return;
    }
    peak_growth = std::max<int64_t>(peak_growth, peak - rss0);
    threads_left = ProcStatus("Threads") - threads0;
    rss_left = ProcStatus("VmRSS") - rss0;
    base::log::Captured();
  }
  state.counters["rss_per_running_agent_mib"] = static_cast<double>(peak_growth) / 1024.0 / n;
  state.counters["threads_left"] = static_cast<double>(threads_left);
  state.counters["rss_left_mib"] = static_cast<double>(rss_left) / 1024.0;
  if (!iteration_ms.empty()) {
    state.counters["first_iteration_ms"] = iteration_ms.front();
    double later = 0;
    for (size_t i = 1; i < iteration_ms.size(); ++i) later += iteration_ms[i];
    if (iteration_ms.size() > 1) state.counters["later_iteration_ms"] = later / static_cast<double>(iteration_ms.size() - 1);
  }
}
BENCHMARK(SubagentsInFolders)->Arg(1)->Arg(8)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same six streamed requests per agent, on N threads, from the client alone.
void ClientAlone(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(0);
  std::vector<protocol::Tool> tools;
  tools::NativeExecutor executor(tools::ExecutorDeps{.host = host::NewNativeHost((f.home / "ws").string())});
  for (const auto& def : executor.GetDefinitions()) tools.push_back(tools::ToProtocolTool(def));
  f.WarmUp();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    base::TaskGroup clients("clients");
    for (int w = 0; w < n; ++w) {
      clients.Spawn(fmt::format("client-{}", w), [&](const base::Context& ctx) {
        auto client = provider::NewOpenAIProvider("sk-bench", "gpt-bench", f.url(), "", "", 0);
        std::vector<protocol::Message> history{{.Role = "user", .Content = "read the files"}};
        for (int turn = 0; turn <= kToolTurns; ++turn) {
          provider::ChatRequest req{.Messages = history, .Tools = tools};
          std::vector<protocol::ToolUseBlock> calls;
          std::string text;
          auto st = client->ChatStream(ctx, req, [&](const provider::StreamChunk& c) -> base::Status {
            if (c.ToolUse) calls.push_back(*c.ToolUse);
            text += provider::AnswerText(c);
            return {};
          });
          if (!st) {
            ++failed;
            return;
          }
          history.push_back(protocol::Message{.Role = "assistant", .Content = text, .ToolUse = calls});
          if (calls.empty()) break;
          history.push_back(protocol::Message{
              .Role = "user", .ToolResults = {protocol::ToolResultBlock{.ToolUseID = calls[0].ID, .Content = fmt::format("file {} of 0\n", turn)}}});
        }
      });
    }
    clients.Join();
    if (failed > 0) {
      state.SkipWithError("a request failed");
      return;
    }
    base::log::Captured();
  }
}
BENCHMARK(ClientAlone)->Arg(1)->Arg(8)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
