// What live mode's road adds to a turn. A Telegram text goes through the road to its
// final reply (the listener, the session choice, the echo, the progress draft, the turn,
// the final edit) beside the same one-answer turn run by the agent's Chat alone, both
// against the loopback mock service. Read the medians' difference against at most 1 ms.
// Two more cases part the cost: a text refused at once (live mode off) times the
// hand-offs alone, from the bot's queue to the listener, to a task of its own and back;
// the same turn run by Chat on a thread started for it times what running every
// message on a task of its own costs the turn (on a busy machine a new thread waits
// for a processor longer than one that ran before).
//
//   build/perf/bench/road_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Every turn adds two messages to its session file, written to the disk; to compare
// the road's own cost, put the temporary folder on memory: TMPDIR=/dev/shm.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "agent/controller.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "host/native_host.hpp"
#include "livemode/controller.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/http_server.hpp"

namespace {

using namespace quorvane;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kAnswer = "All done.";

test::HttpResponse Reply(const test::HttpRequest&) {
  auto event = [](const json& j) { return test::SseEvent(j.dump()); };
  return test::HttpResponse::Sse({
      event({{"choices", {{{"index", 0}, {"delta", {{"content", std::string(kAnswer)}}}, {"finish_reason", "stop"}}}}}),
      event({{"choices", json::array()}, {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 3}}}}),
      test::SseEvent("[DONE]"),
  });
}

// A Telegram bot that only counts the final replies.
class CountingBot final : public livemode::TelegramMessenger {
 public:
  void WaitReplies(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return replies_ >= n; });
  }
  void Start(const base::Context& ctx) override { ctx.Wait(); }
  void SetTranscriber(std::shared_ptr<whisper::Transcriber>) override {}
  livemode::Queue<livemode::TelegramUserResponse>& Responses() override { return responses_; }
  livemode::Queue<livemode::TelegramCallbackEvent>& Callbacks() override { return callbacks_; }
  base::Status SendMessage(const base::Context&, int64_t, const std::string& text) override {
    if (text.starts_with("🔴 **Halvo Gateway is disabled.**")) Count(std::string(kAnswer));
    return base::Ok();
  }
  base::Status SendMessageWithButtons(const base::Context&, int64_t, const std::string&,
                                      const livemode::ButtonRows&) override {
    return base::Ok();
  }
  base::Result<int64_t> SendMessageAndTrack(const base::Context&, int64_t, const std::string& text) override {
    Count(text);
    return ++next_id_;
  }
  base::Status EditMessage(const base::Context&, int64_t, int64_t, const std::string& text) override {
    Count(text);
    return base::Ok();
  }
  bool IsLastMessage(int64_t, int64_t) override { return true; }
  void SendTyping(const base::Context&, int64_t) override {}
  std::string Owner() const override { return "this_window"; }
  std::string StatusError() const override { return ""; }
  void SetOnOwnerChange(std::function<void()>) override {}
  base::Status DeleteMessage(const base::Context&, int64_t, int64_t) override { return base::Ok(); }
  base::Status SendSessionList(const base::Context&, int64_t, const std::vector<livemode::SessionView>&) override {
    return base::Ok();
  }
  base::Status SendErrorActions(const base::Context&, int64_t, const std::string&, const std::string& error) override {
    base::log::Printf("road_bench: the turn failed: {}", error);
    return base::Ok();
  }
  base::Result<std::string> AskUser(const base::Context&, int64_t, const std::string&, int64_t,
                                    const std::string&) override {
    return std::string("no");
  }
  std::string GetActiveSession(int64_t) override {
    std::lock_guard lock(mu_);
    return session_;
  }
  void SetActiveSession(int64_t, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    session_ = session_id;
  }

 private:
  void Count(const std::string& text) {
    if (text != kAnswer) return;
    std::lock_guard lock(mu_);
    ++replies_;
    cv_.notify_all();
  }
  livemode::Queue<livemode::TelegramUserResponse> responses_;
  livemode::Queue<livemode::TelegramCallbackEvent> callbacks_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t replies_ = 0;
  int64_t next_id_ = 0;
  std::string session_;
};

class OneBot final : public livemode::MessengerFactory {
 public:
  std::shared_ptr<CountingBot> bot = std::make_shared<CountingBot>();
  base::Result<std::shared_ptr<livemode::TelegramMessenger>> NewTelegram(const livemode::TelegramBotConfig&,
                                                                         std::shared_ptr<state::Manager>) override {
    return std::shared_ptr<livemode::TelegramMessenger>(bot);
  }
  base::Result<std::shared_ptr<livemode::DiscordMessenger>> NewDiscord(std::shared_ptr<state::Manager>,
                                                                       const livemode::DiscordBotConfig&) override {
    return base::Fail("no discord here");
  }
};

struct Fixture {
  fs::path home = platform::TempDir() / fmt::format("qv-road-bench-{}", std::random_device{}());
  platform::env::ScopedEnv env{"HOME", home.string()};
  test::HttpServer server{Reply};
  std::unique_ptr<agent::Controller> agent;
  OneBot bots;
  std::shared_ptr<livemode::Controller> live;

  Fixture() {
    base::log::UseCapture();  // the turn's log lines would dwarf it
    (void)platform::MakeDirs(home / "ws");
    auto cfg = std::make_shared<agent::Config>();
    cfg->Provider = {.Provider = "openai", .APIKey = "sk-bench", .Model = "gpt-bench", .BaseURL = server.url() + "/v1"};
    auto c = agent::NewController(cfg, {.Host = std::make_shared<host::NativeHost>((home / "ws").string()),
                                        .GlobalDir = (home / ".quorvane").string()});
    if (!c) throw std::runtime_error(c.error().message());
    agent = std::move(*c);
    auto l = livemode::New({.TelegramToken = "bench", .TelegramChatID = 42}, agent.get(), {.messengers = &bots});
    if (!l) throw std::runtime_error(l.error().message());
    live = *l;
    live->Start(base::Context::Background());
    live->Enable(base::Context::Background());
  }
  ~Fixture() {
    live.reset();
    agent.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
    (void)base::log::Captured();
    base::log::UseStderr();
  }
};

void BM_ChatAlone(benchmark::State& state) {
  Fixture f;
  auto s = f.agent->GetSessions().CreateSession();
  for (auto _ : state) {
    auto st = f.agent->Chat(base::Context::Background(), {.SessionID = s->ID(), .Content = "hello", .Via = "telegram"});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}

void BM_ChatOnAFreshThread(benchmark::State& state) {
  Fixture f;
  auto s = f.agent->GetSessions().CreateSession();
  base::TaskGroup tasks("bench");
  for (auto _ : state) {
    tasks
        .Spawn("turn",
               [&](const base::Context& ctx) {
                 (void)f.agent->Chat(ctx, {.SessionID = s->ID(), .Content = "hello", .Via = "telegram"});
               })
        .Wait();
  }
}

void BM_ThroughTheRoad(benchmark::State& state) {
  Fixture f;
  auto s = f.agent->GetSessions().CreateSession();
  f.bots.bot->SetActiveSession(42, s->ID());
  int64_t sent = 0;
  for (auto _ : state) {
    (void)f.bots.bot->Responses().Push(base::Context::Background(), {.ChatID = 42,
                                                                     .Text = "hello",
                                                                     .Username = "bench",
                                                                     .MessageID = ++sent,
                                                                     .Timestamp = 1700000000,
                                                                     .UserID = 7});
    f.bots.bot->WaitReplies(sent);
  }
}

void BM_RefusedAtOnce(benchmark::State& state) {
  Fixture f;
  f.live->Disable(base::Context::Background());
  int64_t sent = 0;
  for (auto _ : state) {
    (void)f.bots.bot->Responses().Push(base::Context::Background(),
                                       {.ChatID = 42, .Text = "hello", .MessageID = ++sent, .UserID = 7});
    f.bots.bot->WaitReplies(sent);
  }
}

BENCHMARK(BM_ChatAlone)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChatOnAFreshThread)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughTheRoad)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefusedAtOnce)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
