// Streamed replies through the chat-completions client, against a loopback server.
//
//   build/perf/bench/provider_stream_bench
//
// BM_ChatStreamThroughput   50,000 chunks through ChatStream (sender, SSE reader,
//                           chunk decoding, callback); items/s = chunks per second.
// BM_CurlReadsSameStream    the same stream read by `curl -sN` to /dev/null, as the
//                           floor the transport itself allows on this machine.
// BM_ChatStreamAddedLatency 2,000 chunks sent 1 ms apart; p50/p99 (µs) of the time from
//                           the server writing a chunk to the callback receiving it.
// Goals: at least 100,000 chunks/s and under 2 ms p99 added latency.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "provider/openai.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Queues a scripted event stream on a loopback server, then makes one request that reads it to its
// end, and turns the counts or times into counters. The three benchmarks share one server and
// client through Shared(), so each must queue its reply before its request and read it fully. For
// latency, the number inside a chunk's text ties the moment it was sent to the moment the callback
// saw it.
constexpr int kThroughputChunks = 50'000;
constexpr int kLatencyChunks = 2'000;

// The text is "t" plus the chunk's number, so chunk 17 carries "t17" and the latency callback can
// find its slot. Doubled braces are fmt's escape for single ones; the closing blank line ends the
// event.
std::string ChunkLine(int i) {
  return fmt::format(
      "data: {{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"bench-model\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"t{}\"}},"
      "\"finish_reason\":null}}]}}\n\n",
      i);
}

// Two events in one piece: the stop with its usage, then [DONE]. The usage numbers are fixed and
// don't follow the length of the stream.
std::string Tail() {
  return "data: {\"id\":\"chatcmpl-bench\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
         "\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":50000}}\n\ndata: [DONE]\n\n";
}

// Gives n numbered pieces plus the tail. The gates keep the raw `sent` pointer, so that vector
// needs at least n elements and must outlive the sending. The first piece has no gap: 2,000 chunks
// at 1 ms wait 1,999 times, about 2 s in all.
test::HttpResponse Stream(int n, std::vector<Clock::time_point>* sent = nullptr, std::chrono::milliseconds gap = 0ms) {
  std::vector<test::BodyPiece> pieces;
  pieces.reserve(n + 1);
  for (int i = 0; i < n; ++i) {
    test::BodyPiece p{ChunkLine(i), i == 0 ? 0ms : gap, nullptr};
    if (sent) p.gate = [sent, i] { (*sent)[i] = Clock::now(); };
    pieces.push_back(std::move(p));
  }
  pieces.push_back(test::BodyPiece{Tail(), 0ms, nullptr});
  return test::HttpResponse::Chunked(std::move(pieces));
}

struct Env {
  // Declared before the client, so it is destroyed after it.
  test::HttpServer server;
  std::unique_ptr<provider::OpenAIProvider> client;
  provider::ChatRequest req;
  Env() {
    base::log::UseCapture();  // keep the per-call log lines out of the report
    client = provider::NewOpenAIProvider("sk-bench-key-000000", "bench-model", server.url() + "/v1", "", "", 0);
    req.Messages = {{.Role = "user", .Content = "stream please"}};
  }
};

Env& Shared() {
  static Env env;
  return env;
}

void BM_ChatStreamThroughput(benchmark::State& state) {
  Env& env = Shared();
  int64_t chunks = 0;
  for (auto _ : state) {
    // Building 50,000 pieces is the bench's own work and stays off the clock.
    state.PauseTiming();
    env.server.Enqueue("/v1/chat/completions", Stream(kThroughputChunks));
    base::log::Captured();
    state.ResumeTiming();
    int64_t n = 0;
    auto st = env.client->ChatStream(base::Context(), env.req, [&](const provider::StreamChunk&) -> base::Status {
      // Counts callback calls of every kind, not just text, so the sum need not be exactly 50,000
      // per stream.
      ++n;
      return base::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    chunks += n;
  }
  state.SetItemsProcessed(chunks);
  // kIsRate divides by the elapsed time, which UseRealTime makes wall time: 100,000 chunks in 0.5
  // s show as 200,000.
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatStreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CurlReadsSameStream(benchmark::State& state) {
  Env& env = Shared();
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.server.Enqueue("/v1/chat/completions", Stream(kThroughputChunks));
    state.ResumeTiming();
    platform::ProcessOptions o;
    // -N turns off curl's output buffering and -s its progress meter. Starting the process is part
    // of the measured time.
    o.args = {"curl", "-sN", "-o", "/dev/null", env.server.url() + "/v1/chat/completions"};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || !r->Check()) {
      state.SkipWithError("curl failed (is it installed?)");
      return;
    }
    // The 2 stands for the tail's two events, giving 50,002 per stream.
    chunks += kThroughputChunks + 2;
  }
  state.SetItemsProcessed(chunks);
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlReadsSameStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ChatStreamAddedLatency(benchmark::State& state) {
  Env& env = Shared();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(kLatencyChunks);
    std::vector<Clock::time_point> got(kLatencyChunks);
    env.server.Enqueue("/v1/chat/completions", Stream(kLatencyChunks, &sent, 1ms));
    base::log::Captured();
    auto st = env.client->ChatStream(base::Context(), env.req, [&](const provider::StreamChunk& c) -> base::Status {
      // Only text such as "t17" passes. The size check keeps std::stoi from an empty string, on
      // which it throws, and the range check below keeps the index inside `got`.
      if (c.Type == provider::ChunkKind::kContentBlockDelta && c.Delta.size() > 1 && c.Delta[0] == 't') {
        int i = std::stoi(c.Delta.substr(1));
        if (i >= 0 && i < kLatencyChunks) got[i] = Clock::now();
      }
      return base::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    for (int i = 0; i < kLatencyChunks; ++i) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // Needs the sorted vector and rounds the index down: with 2 × 2,000 = 4,000 samples, p99 is 0.99
  // × 3,999 = 3,959.01, so element 3,959.
  auto pct = [&](double p) { return latencies_us[static_cast<size_t>(p * (latencies_us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = latencies_us.back();
}
BENCHMARK(BM_ChatStreamAddedLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
