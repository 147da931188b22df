// The Discord bot's intake: 10,000 MESSAGE_CREATE events sent by the loopback Discord
// mock over the gateway, read, routed through the access filter and put on the bot's
// response queue (read as live mode reads it), beside a bare Beast client reading the
// same events from the same mock. Goal: within 1.5x of the bare reader.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "discord/bot.hpp"
#include "livemode/queue.hpp"
#include "support/discord_mock.hpp"
#include "support/fixtures.hpp"

namespace quorvane::discord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::Json;
constexpr int kMessages = 10'000;

void Send(test::DiscordMock& dc) {
  for (int i = 0; i < kMessages; ++i) {
    dc.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("D", "42", "message number " + std::to_string(i)));
  }
}

void BM_MessagesToTheResponseQueue(benchmark::State& state) {
  base::log::UseCapture();
  test::TempDir home("qv-discord-bench");
  test::DiscordMock dc;
  auto bot = Bot::NewWithConfig(nullptr,
                                {.Token = std::string(test::kDiscordToken), .AllowedUserIDs = {"42"}, .TextMode = true},
                                {.session = {.api_url = dc.api_url()}, .home = home.path()});
  if (!bot) {
    state.SkipWithError(bot.error().message().c_str());
    return;
  }
  if (auto st = (*bot)->Start(base::Context()); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto signal = std::make_shared<livemode::Signal>();
  (*bot)->Responses().Watch(signal);
  for (auto _ : state) {
    Send(dc);
    int got = 0;
    while (got < kMessages) {
      const uint64_t seen = signal->Count();
      while ((*bot)->Responses().TryPop()) ++got;
      if (got < kMessages) signal->Wait(base::Context(), seen);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  (void)(*bot)->Stop();
  (void)base::log::Captured();
  base::log::UseStderr();
}
BENCHMARK(BM_MessagesToTheResponseQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: a plain synchronous Beast client that reads the same events and nothing
// more.
void BM_BareBeastReader(benchmark::State& state) {
  test::DiscordMock dc;
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  const std::string url = dc.gateway_url();  // ws://127.0.0.1:<port>
  const std::string port = url.substr(url.rfind(':') + 1);
  beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", port).begin());
  ws.handshake("127.0.0.1:" + port, "/?v=10&encoding=json");
  beast::flat_buffer buf;
  ws.read(buf);  // hello
  buf.consume(buf.size());
  for (auto _ : state) {
    Send(dc);
    for (int i = 0; i < kMessages; ++i) {
      ws.read(buf);
      benchmark::DoNotOptimize(buf.data());
      buf.consume(buf.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
}
BENCHMARK(BM_BareBeastReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::discord
