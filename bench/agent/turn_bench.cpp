// The turn loop's own cost per turn. A run of 20 turns (19 auto-approved read_file
// calls on files of the workspace, then the answer) through a real controller against
// the loopback mock service, beside the same 20 streamed requests sent by the provider
// client alone. Both report seconds per turn ("per_turn"); the difference is what the
// loop adds: read it against at most 5 ms per turn on an empty history and 50 ms with
// 1,000 earlier messages (the argument).
//
// The product folder lies in the temporary folder, on disk: the session files and the
// tool lifecycle log are written as in use (by the sessions' writers and the log's
// group commit, beside the run).
//
// Both sides run once untimed first. The first request of a process loads libcurl and
// its libraries and the first count builds the token table; under load a run takes
// one timed iteration, which then measured those loads (a few hundred ms, 10 to 20 ms
// a turn) and not the loop, while the anchor, run after it in the same process, never
// paid them (bench/agent/FINDINGS.md).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/controller.hpp"
#include "base/log.hpp"
#include "host/native_host.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "provider/openai.hpp"
#include "support/http_server.hpp"
#include "tools/executor.hpp"

namespace {

using namespace quorvane;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kTurns = 20;

std::string Event(const json& j) { return test::SseEvent(j.dump()); }

// The mock: while fewer than 19 tool results came, a call of read_file on the next file;
// then the answer.
test::HttpResponse Reply(const test::HttpRequest& req) {
  auto body = json::parse(req.body, nullptr, false);
  int results = 0;
  if (!body.is_discarded())
    for (const auto& m : body["messages"]) results += m.value("role", "") == "tool" ? 1 : 0;
  if (results < kTurns - 1) {
    json args = {{"path", fmt::format("f{}.txt", results)}};
    json call = {{"index", 0}, {"id", fmt::format("call_{}", results)}, {"type", "function"},
                 {"function", {{"name", "read_file"}, {"arguments", args.dump()}}}};
    return test::HttpResponse::Sse({
        Event({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}),
        Event({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
        Event({{"choices", json::array()}, {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}}),
        test::SseEvent("[DONE]"),
    });
  }
  return test::HttpResponse::Sse({
      Event({{"choices", {{{"index", 0}, {"delta", {{"content", "All files read."}}}, {"finish_reason", "stop"}}}}}),
      test::SseEvent("[DONE]"),
  });
}

// Earlier conversation: alternating user and assistant text of about 400 bytes.
std::vector<protocol::Message> Earlier(int count) {
  std::vector<protocol::Message> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(protocol::Message{.ID = fmt::format("m{}", i), .Role = i % 2 ? "assistant" : "user",
                                    .Content = fmt::format("message {} {}", i, std::string(400, 'x'))});
  }
  return out;
}

struct Fixture {
  fs::path home = platform::TempDir() / fmt::format("qv-turn-bench-{}", std::random_device{}());
  platform::env::ScopedEnv env{"HOME", home.string()};
  test::HttpServer server{Reply};

  Fixture() {
    base::log::UseCapture();  // keep the per-turn log lines out of the report
    fs::create_directories(home / "ws");
    for (int i = 0; i < kTurns; ++i) {
      (void)platform::WriteFileAtomic(home / "ws" / fmt::format("f{}.txt", i), fmt::format("file {}\n", i));
    }
  }
  ~Fixture() {
    server.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    base::log::Captured();
    base::log::UseStderr();
  }
  std::string url() const { return server.url() + "/v1"; }
};

void TurnLoopRun(benchmark::State& state) {
  Fixture f;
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
  const auto earlier = Earlier(static_cast<int>(state.range(0)));
  ctl.GetSessions().HydrateSession("s_bench_warm", earlier);
  if (auto st = ctl.Chat(base::Context::Background(),
                         agent::ChatRequestInput{.SessionID = "s_bench_warm", .Content = "read every file"});
      !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  base::log::Captured();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = fmt::format("s_bench_{}", run++);
    ctl.GetSessions().HydrateSession(id, earlier);
    base::log::Captured();
    state.ResumeTiming();
    auto st =
        ctl.Chat(base::Context::Background(), agent::ChatRequestInput{.SessionID = id, .Content = "read every file"});
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["per_turn"] = benchmark::Counter(static_cast<double>(kTurns) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TurnLoopRun)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 20 requests, built as the loop builds them, sent by the client alone.
void ClientAlone(benchmark::State& state) {
  Fixture f;
  auto client = provider::NewOpenAIProvider("sk-bench", "gpt-bench", f.url(), "", "", 0);
  std::vector<protocol::Tool> tools;
  tools::NativeExecutor executor(tools::ExecutorDeps{.host = host::NewNativeHost((f.home / "ws").string())});
  for (const auto& def : executor.GetDefinitions()) tools.push_back(tools::ToProtocolTool(def));
  const auto earlier = Earlier(static_cast<int>(state.range(0)));
  {
    std::vector<protocol::Message> warm = earlier;
    warm.push_back(protocol::Message{.Role = "user", .Content = "read every file"});
    auto st = client->ChatStream(base::Context::Background(), provider::ChatRequest{.Messages = warm, .Tools = tools},
                                 [](const provider::StreamChunk&) -> base::Status { return {}; });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    std::vector<protocol::Message> history = earlier;
    history.push_back(protocol::Message{.Role = "user", .Content = "read every file"});
    for (int turn = 0; turn < kTurns; ++turn) {
      provider::ChatRequest req{.Messages = history, .Tools = tools};
      std::vector<protocol::ToolUseBlock> calls;
      std::string text;
      auto st = client->ChatStream(base::Context::Background(), req, [&](const provider::StreamChunk& c) -> base::Status {
        if (c.ToolUse) calls.push_back(*c.ToolUse);
        text += provider::AnswerText(c);
        return {};
      });
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      history.push_back(protocol::Message{.Role = "assistant", .Content = text, .ToolUse = calls});
      if (calls.empty()) break;
      history.push_back(protocol::Message{
          .Role = "user", .ToolResults = {protocol::ToolResultBlock{.ToolUseID = calls[0].ID, .Content = "file"}}});
    }
    base::log::Captured();
  }
  state.counters["per_turn"] = benchmark::Counter(static_cast<double>(kTurns) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ClientAlone)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
