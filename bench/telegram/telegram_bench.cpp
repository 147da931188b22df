// The Telegram bot's intake: 10,000 text updates served by the loopback Bot API stub in
// answers of 100, polled, routed and put on the bot's response queue (read as live mode
// reads it), beside parsing the same 100 answers alone. Goal: within 2x of the parse.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "livemode/queue.hpp"
#include "platform/fs.hpp"
#include "support/telegram_stub.hpp"
#include "telegram/bot.hpp"

namespace quorvane::telegram {
namespace {

using base::Json;
constexpr int kUpdates = 10'000;
constexpr int kBatch = 100;

Json Update(int i) { return test::TelegramStub::Text(42, 42, "message number " + std::to_string(i), "ann"); }

void BM_UpdatesToTheResponseQueue(benchmark::State& state) {
  base::log::UseCapture();
  test::TelegramStub tg;
  // A folder of this call's own: the bot keeps its update offset there, and a stub of a
  // later call numbers its updates from 1 again.
  auto made = platform::MakeTempDir("qv-telegram-bench-");
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  const std::filesystem::path dir = *made;
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  auto bot = Bot::New(base::Context(), {.Token = tg.token(), .AllowedUserIDs = {42}}, nullptr,
                      {.api = {.base_url = tg.url()}, .lock_dir = dir, .tmp_dir = dir});
  if (!bot) {
    state.SkipWithError(bot.error().message().c_str());
    return;
  }
  auto signal = std::make_shared<livemode::Signal>();
  (*bot)->Responses().Watch(signal);
  base::TaskGroup tasks("bench");
  tasks.Spawn("poll", [&](const base::Context& c) { (*bot)->Start(c); });
  tg.WaitForPolls(1);
  for (auto _ : state) {
    for (int i = 0; i < kUpdates; ++i) tg.PushUpdate(Update(i));
    int got = 0;
    while (got < kUpdates) {
      const uint64_t seen = signal->Count();
      while ((*bot)->Responses().TryPop()) ++got;
      if (got < kUpdates) signal->Wait(base::Context(), seen);
    }
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  tasks.Cancel();
  tasks.Join();
  (void)base::log::Captured();
  base::log::UseStderr();
}
BENCHMARK(BM_UpdatesToTheResponseQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same answers (100 answers of 100 updates) parsed, nothing else.
void BM_ParseTheSameAnswers(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int b = 0; b < kUpdates / kBatch; ++b) {
    Json result = Json::array();
    for (int i = 0; i < kBatch; ++i) {
      Json u = Update(b * kBatch + i);
      u["update_id"] = b * kBatch + i + 1;
      result.push_back(std::move(u));
    }
    bodies.push_back(base::json::Dump(Json{{"ok", true}, {"result", std::move(result)}}));
  }
  for (auto _ : state) {
    for (const auto& body : bodies) benchmark::DoNotOptimize(base::json::Parse(body));
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_ParseTheSameAnswers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::telegram
