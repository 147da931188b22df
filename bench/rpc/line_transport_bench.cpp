// Envelopes through the wire: decoding one line, and lines per second through a JSON
// lines transport over a pipe.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "base/json.hpp"
#include "platform/stream.hpp"
#include "protocol/records.hpp"
#include "rpc/line_transport.hpp"

using namespace quorvane;

namespace {

// Wraps a run of x's in one JSON chat envelope and times it decoded straight from memory, then
// sent as 1,000 lines from a writer thread through a pipe to a reading transport. The payload size
// is only that of the padding; the line itself is somewhat longer.
std::string Envelope(size_t payload_bytes) {
  return R"({"id":17,"type":"chat_message","payload":{"session_id":"s1","content":")" +
         std::string(payload_bytes, 'x') + R"(","messages":[{"role":"user","content":"hi"}]}})";
}

void BM_DecodeEnvelope(benchmark::State& state) {
  std::string line = Envelope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = protocol::Decode<protocol::RPCMessage>(line);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(64)->Arg(4096)->Arg(256 << 10);

void BM_LinesThroughPipe(benchmark::State& state) {
  const int lines = 1000;
  std::string line = Envelope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto pipe = platform::OpenStreamPipe();
    if (!pipe) {
      state.SkipWithError("no pipe");
      return;
    }
    // Each transport gets one end of the pipe, with -1 for the side it lacks, and owns its
    // descriptor.
    rpc::LineTransport in(pipe->read_fd, -1, {.own_fds = true});
    rpc::LineTransport out(-1, pipe->write_fd, {.own_fds = true});
    // Writing needs its own thread: 1,000 lines can exceed what a pipe holds, and the writer would
    // then block with nobody reading.
    std::thread writer([&] {
      for (int i = 0; i < lines; ++i) {
        if (!out.SendText(line)) break;
      }
      // Closing the write end gives the reader its end of input, which lets Run return.
      out.Close();
    });
    int seen = 0;
    auto st = in.Run(base::Context::Background(), [&](base::Result<protocol::RPCMessage> m) { seen += m ? 1 : 0; });
    // Joined before any check, as destroying a joinable thread ends the program.
    writer.join();
    if (!st || seen != lines) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_LinesThroughPipe)->Arg(64)->Arg(4096);

}  // namespace
