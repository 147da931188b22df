// A 25 MiB dictation through the request handler: audio_start, 400 audio_chunk requests
// of 64 KiB each (Base64 in JSON, as a web view sends them) and audio_stop (which hands
// the recording on; without a whisper setup it answers at once). The anchor is the
// system's `base64 -d` decoding the same text from a file.
//
// Counters: "peak_ratio", the most memory the handler's run held at once (every
// allocation counted) over the recording's size (read it against at most 2); "MiB/s"
// through the handler and through the anchor (read the handler against at least half
// the anchor's rate).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "server/handler.hpp"

// Every allocation of the program is counted, so the run's peak can be read.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
void* Counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunks = 400;  // 26,214,400 bytes, the limit
constexpr size_t kRecording = kChunk * kChunks;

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

std::vector<std::string>& Pieces() {
  static std::vector<std::string> pieces = [] {
    std::mt19937_64 random(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < kChunks; ++i) {
      std::string bytes(kChunk, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      out.push_back(base::Base64Encode(bytes));
    }
    return out;
  }();
  return pieces;
}

void BM_DictationThroughTheHandler(benchmark::State& state) {
  auto home = platform::MakeTempDir("qv-audio-bench");
  platform::env::ScopedEnv env("HOME", home->string());
  std::vector<protocol::RPCMessage> chunks;
  for (const auto& p : Pieces()) chunks.push_back(Request("audio_chunk", R"({"data":")" + p + "\"}"));
  server::Handler handler(base::Context::Background(), nullptr);
  NullWriter w;
  double peak_ratio = 0;
  for (auto _ : state) {
    const size_t base = g_live.load();
    g_peak.store(base);
    handler.HandleMessage(Request("audio_start", ""), w);
    for (const auto& c : chunks) handler.HandleMessage(c, w);
    handler.HandleMessage(Request("audio_stop", ""), w);
    peak_ratio = static_cast<double>(g_peak.load() - base) / kRecording;
  }
  state.counters["peak_ratio"] = peak_ratio;
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(kRecording) / (1 << 20),
                                               benchmark::Counter::kIsIterationInvariantRate);
  std::error_code ec;
  fs::remove_all(*home, ec);
}
BENCHMARK(BM_DictationThroughTheHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Anchor_Base64Decode(benchmark::State& state) {
  auto dir = platform::MakeTempDir("qv-audio-bench");
  std::string text;
  for (const auto& p : Pieces()) text += p;
  const fs::path file = *dir / "audio.b64";
  if (auto st = platform::WriteFile(file, text); !st) {
    state.SkipWithError("cannot write the anchor's input");
    return;
  }
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.args = {"sh", "-c", "base64 -d \"$0\" > /dev/null", file.string()};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r || r->exit_code != 0) state.SkipWithError("base64 -d failed");
  }
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(kRecording) / (1 << 20),
                                               benchmark::Counter::kIsIterationInvariantRate);
  std::error_code ec;
  fs::remove_all(*dir, ec);
}
BENCHMARK(BM_Anchor_Base64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
