// The cloud bridge client under load, each figure beside its anchor from the same run:
// the same grpc++ calls to the same server over loopback TCP, with nothing of the bridge
// (WebSocket, multiplexer, socket pairs) in their path. The endpoint is the fake bridge
// of the tests, with our multiplexer's server side.
//
//   BM_SendOutbound/reference_yamux:0|1
//       2000 SendOutbound calls through a connected client and as many over TCP, taking
//       turns one by one. Counters: p50_us, p99_us (bridge), tcp_p50_us, tcp_p99_us and the
//       ratios p50_ratio, p99_ratio. Goal: within 2x. With 1 the endpoint is the
//       reference yamux (the Go peer, as the cloud side runs it) forwarding each stream to
//       the same server over TCP; that run needs Go.
//   BM_Events10MiB
//       10 MiB of 4 KiB events streamed to the client and taken from Incoming, and the
//       same events read from a plain StreamEvents call over TCP; three rounds of each,
//       taking turns, the best of each counting. Counters: mib_s, tcp_mib_s, ratio
//       (bridge time over TCP time; goal within 2x), rss_growth_mib over a bridge round
//       (the largest; goal under 8 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/task_group.hpp"
#include "bridge/client.hpp"
#include "bridge/proto/bridge.grpc.pb.h"
#include "bridge/proto/bridge.pb.h"
#include "support/fake_bridge.hpp"

using namespace quorvane;
namespace pb = ::bridge;
using Clock = std::chrono::steady_clock;

namespace {

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

pb::BridgeEvent Outbound() {
  pb::BridgeEvent ev;
  auto* out = ev.mutable_outbound_message();
  out->set_text("✅ Done. The tests pass and the change is committed.");
  out->set_parse_mode("HTML");
  out->mutable_envelope()->set_platform("telegram");
  out->mutable_envelope()->set_chat_id(123456789);
  out->mutable_envelope()->set_correlation_id("evt-0001");
  return ev;
}

void AddMetadata(grpc::ClientContext& cc) {
  cc.AddMetadata("x-bridge-secret", "");
  cc.AddMetadata("x-quorvane-session-id", "bench");
}

void BM_SendOutbound(benchmark::State& state) {
  test::FakeBridgeOptions o;
  o.grpc_tcp = true;
  o.go_peer = state.range(0) == 1;
  if (o.go_peer && !test::FakeBridge::GoPeerAvailable()) return state.SkipWithError("go is not installed");
  test::FakeBridge fake(o);
  quorvane::bridge::Client client(fake.url(), "bench");
  if (auto st = client.Start(base::Context::Background()); !st) return state.SkipWithError(st.error().message().c_str());
  auto tcp = pb::ChatService::NewStub(grpc::CreateChannel(fake.grpc_address(), grpc::InsecureChannelCredentials()));
  const pb::BridgeEvent ev = Outbound();
  constexpr int kCalls = 2000;
  auto bridge_call = [&] { return client.Send(ev).has_value(); };
  auto tcp_call = [&] {
    grpc::ClientContext cc;
    AddMetadata(cc);
    pb::MessageResponse resp;
    return tcp->SendOutbound(&cc, ev.outbound_message(), &resp).ok();
  };
  // The two kinds of call take turns, so both meet the same load on the machine.
  std::vector<double> bridge_us, tcp_us;
  auto timed = [](auto call, std::vector<double>& us) {
    const auto t0 = Clock::now();
    if (!call()) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) (void)(bridge_call() && tcp_call());  // warm-up
    for (int i = 0; i < kCalls; ++i) {
      if (!timed(bridge_call, bridge_us) || !timed(tcp_call, tcp_us)) return state.SkipWithError("a call failed");
    }
  }
  state.counters["p50_us"] = Percentile(bridge_us, 0.50);
  state.counters["p99_us"] = Percentile(bridge_us, 0.99);
  state.counters["tcp_p50_us"] = Percentile(tcp_us, 0.50);
  state.counters["tcp_p99_us"] = Percentile(tcp_us, 0.99);
  state.counters["p50_ratio"] = Percentile(bridge_us, 0.50) / Percentile(tcp_us, 0.50);
  state.counters["p99_ratio"] = Percentile(bridge_us, 0.99) / Percentile(tcp_us, 0.99);
}
BENCHMARK(BM_SendOutbound)->ArgName("reference_yamux")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr size_t kEventBytes = 4096;
constexpr size_t kEvents = (size_t{10} << 20) / kEventBytes;

// Feeds `n` events to the fake, never more than a few ahead of the reader.
void Feed(test::FakeBridge& fake, size_t n) {
  pb::BridgeEvent ev;
  ev.mutable_inbound_message()->set_text(std::string(kEventBytes, 'e'));
  for (size_t i = 0; i < n; ++i) {
    while (fake.Pending() > 32) std::this_thread::sleep_for(std::chrono::microseconds(50));
    ev.mutable_inbound_message()->mutable_envelope()->set_event_id(std::to_string(i));
    fake.Push(ev);
  }
}

// Seconds to read kEvents events from a plain StreamEvents call over TCP.
double TcpRound(test::FakeBridge& fake) {
  auto tcp = pb::ChatService::NewStub(grpc::CreateChannel(fake.grpc_address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  AddMetadata(cc);
  auto reader = tcp->StreamEvents(&cc, pb::Empty());
  base::TaskGroup feeder("feeder");
  const auto t0 = Clock::now();
  feeder.Spawn("feed", [&](const base::Context&) { Feed(fake, kEvents); });
  pb::BridgeEvent ev;
  double secs = -1;
  size_t i = 0;
  while (i < kEvents && reader->Read(&ev)) ++i;
  if (i == kEvents) secs = std::chrono::duration<double>(Clock::now() - t0).count();
  feeder.Join();
  cc.TryCancel();
  (void)reader->Finish();
  return secs;
}

// Seconds to take kEvents events from a connected client's Incoming; `rss_growth`
// gets the change of the resident set over the round, in KiB.
double BridgeRound(test::FakeBridge& fake, int64_t& rss_growth) {
  quorvane::bridge::Client client(fake.url(), "bench");
  if (!client.Start(base::Context::Background())) return -1;
  {
    // Settle: one round of events before the resident set is taken.
    base::TaskGroup feeder("feeder");
    feeder.Spawn("feed", [&](const base::Context&) { Feed(fake, 64); });
    for (int i = 0; i < 64; ++i) client.Incoming().Pop(base::Context::Background());
  }
  const int64_t rss0 = RssKiB();
  base::TaskGroup feeder("feeder");
  const auto t0 = Clock::now();
  feeder.Spawn("feed", [&](const base::Context&) { Feed(fake, kEvents); });
  for (size_t i = 0; i < kEvents; ++i) client.Incoming().Pop(base::Context::Background());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  feeder.Join();
  rss_growth = std::max(rss_growth, RssKiB() - rss0);
  return secs;
}

void BM_Events10MiB(benchmark::State& state) {
  test::FakeBridgeOptions o;
  o.grpc_tcp = true;
  test::FakeBridge fake(o);
  // Rounds take turns; the best round of each kind counts.
  double bridge_s = 1e9, tcp_s = 1e9;
  int64_t rss_growth = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double t = TcpRound(fake);
      const double b = BridgeRound(fake, rss_growth);
      if (t < 0 || b < 0) return state.SkipWithError("a round failed");
      tcp_s = std::min(tcp_s, t);
      bridge_s = std::min(bridge_s, b);
    }
  }
  const double mib = static_cast<double>(kEvents * kEventBytes) / (1 << 20);
  state.counters["mib_s"] = mib / bridge_s;
  state.counters["tcp_mib_s"] = mib / tcp_s;
  state.counters["ratio"] = bridge_s / tcp_s;
  state.counters["rss_growth_mib"] = static_cast<double>(rss_growth) / 1024.0;
}
BENCHMARK(BM_Events10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
