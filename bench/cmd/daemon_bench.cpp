// The daemon (`quorvane --server --port P`) as its clients meet it: the real Release
// executable in a temporary HOME and workspace, spoken to over WebSocket on 127.0.0.1.
//
//   BM_HealthCheckDaemon / BM_HealthCheckEcho
//       one "health_check" round trip through the daemon, and the same request sent to a
//       bare Beast echo server (written below, nothing of ours in its path) by the same
//       client code; goal: the daemon within 1.3x of the echo. The daemon run reports
//       echo_us and ratio beside its own time.
//   BM_ChatFanOut/<turns>/<reads>/<clients>
//       <clients> connected; the first one runs a chat in which a loopback model service
//       asks for <reads> file reads per turn for <turns> turns, then answers. Text
//       deltas alone would not do: the run sends streamed text at most every 50 ms. Every
//       client must receive every event the first one received, and none may be cut
//       off (the run fails otherwise). Goal: 100 clients, about 10,000 events (24/50).
//       Counters: events per chat, deliveries per second, the CPU the daemon and the
//       clients spent, the daemon's RSS afterwards.
//   BM_IdleRss
//       the daemon's resident set (VmRSS) 6 s after it was started, with no client; goal
//       at most 8 MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/task_group.hpp"
#include "platform/process_stats.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- the anchor: a bare Beast WebSocket echo server on 127.0.0.1

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

  void Start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buf_.data(), [self](beast::error_code wec, size_t) {
        if (wec) return;
        self->buf_.consume(self->buf_.size());
        self->Read();
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
};

class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    tasks_.Spawn("echo-io", [this](const base::Context&) { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    tasks_.Join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<EchoSession>(std::move(socket))->Start();
      Accept();
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  base::TaskGroup tasks_{"echo server"};
};

// ---- the daemon: the real executable with a HOME and workspace of its own

uint16_t FreePort() {
  auto srv = platform::ws::Server::Listen({.port = 0}, {});
  return srv ? (*srv)->port() : 0;
}

class Daemon {
 public:
  // Settings that pick the loopback `model` when given; none otherwise. The workspace
  // holds `notes` small files notes/<i>.txt.
  explicit Daemon(const test::HttpServer* model = nullptr, int notes = 0) {
    for (int i = 0; i < notes; ++i) ws_.Write(fmt::format("notes/{}.txt", i), fmt::format("note {}\n", i));
    std::vector<std::string> env = {"HOME=" + home_.path().string(), "OPENAI_API_KEY=sk-bench",
                                    "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
    if (model) {
      ws_.Write("config/providers.yaml",
                "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                "    base_url: " +
                    model->url() +
                    "/v1\n"
                    "    models:\n      - {id: bench-model, supports_tools: true}\n");
      home_.Write(".quorvane/settings.json",
                  R"({"provider":{"provider":"openai","model":"bench-model"},"auto_approval":{"enabled":true}})");
    }
    port_ = FreePort();
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "--server", "--port", std::to_string(port_)};
    o.dir = ws_.path().string();
    o.extra_env = std::move(env);
    o.on_stderr = [this](std::string_view s) {
      {
        std::lock_guard lock(mu_);
        err_.append(s);
      }
      cv_.notify_all();
    };
    o.on_stdout = [](std::string_view) {};
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    if (p) proc_ = std::move(*p);
  }
  ~Daemon() {
    if (!proc_) return;
    proc_->Signal(SIGINT);
    if (!proc_->WaitFor(10s)) proc_->Kill();
    proc_->Wait();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // True once the daemon says it listens (within 30 s).
  bool Ready() {
    if (!proc_ || port_ == 0) return false;
    const std::string line = "Listening on :" + std::to_string(port_);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return err_.find(line) != std::string::npos; });
  }
  uint16_t port() const { return port_; }
  int pid() const { return proc_->Pid(); }
  // The end of what the daemon logged.
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_.size() > 4000 ? err_.substr(err_.size() - 4000) : err_;
  }

 private:
  test::TempDir home_{"qv-bench-home"};
  test::TempDir ws_{"qv-bench-ws"};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::unique_ptr<platform::Process> proc_;
};

// VmRSS of a process in bytes; nullopt when it cannot be read.
std::optional<double> ResidentBytes(int pid) {
  auto kib = platform::ProcessStatusField(pid, "VmRSS");
  if (!kib) return std::nullopt;
  return static_cast<double>(*kib) * 1024;
}

// User plus system CPU time of a process in seconds; nullopt when it cannot be read.
std::optional<double> CpuSeconds(int pid) { return platform::ProcessCpuSeconds(pid); }

std::unique_ptr<platform::ws::Client> Dial(uint16_t port) {
  auto c = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", port);
  return c ? std::move(*c) : nullptr;
}

// Reads until a message carries `"id":"<id>"`; the texts read go to `seen` when given.
// False when the connection ends or `ctx` does.
bool ReadUntilId(platform::ws::Client& c, const std::string& id, const base::Context& ctx,
                 std::vector<std::string>* seen = nullptr, base::Json* last = nullptr) {
  const std::string tag = "\"id\":\"" + id + "\"";
  for (;;) {
    auto text = c.Read(ctx);
    if (!text) return false;
    if (seen) seen->push_back(*text);
    if (text->find(tag) == std::string::npos) continue;
    auto j = base::json::Parse(*text);
    if (!j || !j->is_object() || j->value("id", "") != id) continue;
    if (last) *last = *j;
    return true;
  }
}

// The same within `limit`.
bool ReadUntilId(platform::ws::Client& c, const std::string& id, std::chrono::seconds limit,
                 std::vector<std::string>* seen = nullptr, base::Json* last = nullptr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  const bool found = ReadUntilId(c, id, ctx, seen, last);
  cancel();
  return found;
}

// The limit of a batch of round trips. Each batch, not each read, gets a deadline: a
// deadline stays in the process's deadline timer until it passes, even once its context
// is cancelled, and expiring the entries of one benchmark's reads cost the next one a
// share of the core (the daemon's row measured after the echo's took 1.5 times as
// long as alone).
class TripLimit {
 public:
  static constexpr int kTrips = 1000;
  // The context for the next round trip: a new one every kTrips trips, of 10 s plus a
  // millisecond a trip.
  const base::Context& Next() {
    if (trips_++ % kTrips == 0) {
      cancel_();
      std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), 10s + std::chrono::milliseconds(kTrips));
    }
    return ctx_;
  }
  ~TripLimit() { cancel_(); }
  TripLimit() = default;
  TripLimit(const TripLimit&) = delete;
  TripLimit& operator=(const TripLimit&) = delete;

 private:
  uint64_t trips_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// ---- many clients, cheaply: a few io threads drive every connection

// The clients of the fan-out. Each keeps what it received as a digest and size per
// message (the chat's events would take gigabytes kept whole), in arrival order, and
// parses a message only when its text names the id it waits for.
class ClientPool {
 public:
  static constexpr int kThreads = 4;

  struct Received {
    uint64_t digest;
    size_t size;
    bool operator==(const Received&) const = default;
    bool operator<(const Received& o) const { return digest != o.digest ? digest < o.digest : size < o.size; }
  };

  ClientPool() = default;
  ~ClientPool() {
    ioc_.stop();
    threads_.Join();
  }
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Connects `n` clients to the daemon on `port`, then starts reading on all of them.
  bool Connect(uint16_t port, size_t n) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<Conn>(ioc_);
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).connect(ep, ec);
      if (!ec) c->ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws", ec);
      if (ec) return false;
      conns_.push_back(std::move(c));
    }
    for (auto& c : conns_) asio::post(c->ws.get_executor(), [this, c = c.get()] { Read(*c); });
    for (int i = 0; i < kThreads; ++i) {
      threads_.Spawn(fmt::format("clients-{}", i), [this](const base::Context&) { ioc_.run(); });
    }
    return true;
  }

  size_t size() const { return conns_.size(); }

  // The first `n` clients wait for a message carrying `"id":"<id>"`; every client's
  // record starts anew.
  void Expect(const std::string& id, size_t n) {
    {
      std::lock_guard lock(mu_);
      finished_ = 0;
      expected_ = n;
    }
    for (size_t i = 0; i < conns_.size(); ++i) {
      auto& c = *conns_[i];
      bool closed = false;
      {
        std::lock_guard lock(c.mu);
        c.id = i < n ? id : "";
        c.tag = i < n ? "\"id\":\"" + id + "\"" : "";
        c.got.clear();
        c.answer.reset();
        c.finished = false;
        closed = c.closed;
      }
      if (closed) Finish(c);
    }
  }

  // Queues `text` for client `i` to send.
  void Send(size_t i, std::string text) {
    Conn* c = conns_[i].get();
    asio::post(c->ws.get_executor(), [this, c, text = std::move(text)]() mutable {
      c->outbox.push_back(std::move(text));
      if (c->outbox.size() == 1) Write(*c);
    });
  }

  // Waits until every expecting client got its answer or lost its connection; false
  // when `limit` passes first.
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= expected_; });
  }

  // After Wait: what client `i` received since Expect, and the answer (nullopt when its
  // connection ended first).
  const std::vector<Received>& Got(size_t i) const { return conns_[i]->got; }
  const std::optional<base::Json>& Answer(size_t i) const { return conns_[i]->answer; }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    std::deque<std::string> outbox;  // on the strand
    std::mutex mu;                   // the rest
    std::string id, tag;
    std::vector<Received> got;
    std::optional<base::Json> answer;
    bool finished = false;
    bool closed = false;
  };

  void Read(Conn& c) {
    c.ws.async_read(c.buf, [this, &c](beast::error_code ec, size_t) {
      if (ec) {
        {
          std::lock_guard lock(c.mu);
          c.closed = true;
        }
        return Finish(c);
      }
      const auto data = c.buf.data();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      bool answered = false;
      {
        std::lock_guard lock(c.mu);
        c.got.push_back({std::hash<std::string_view>{}(text), text.size()});
        if (!c.finished && !c.tag.empty() && text.find(c.tag) != std::string_view::npos) {
          auto j = base::json::Parse(text);
          if (j && j->is_object() && j->value("id", "") == c.id) {
            c.answer = std::move(*j);
            answered = true;
          }
        }
      }
      c.buf.consume(c.buf.size());
      if (answered) Finish(c);
      Read(c);
    });
  }

  void Write(Conn& c) {
    c.ws.text(true);
    c.ws.async_write(asio::buffer(c.outbox.front()), [this, &c](beast::error_code ec, size_t) {
      c.outbox.pop_front();
      if (!ec && !c.outbox.empty()) Write(c);
    });
  }

  // The client is done with the id it waits for (answered, or its connection ended).
  void Finish(Conn& c) {
    {
      std::lock_guard lock(c.mu);
      if (c.finished || c.tag.empty()) return;
      c.finished = true;
    }
    {
      std::lock_guard lock(mu_);
      ++finished_;
    }
    cv_.notify_all();
  }

  asio::io_context ioc_{kThreads};
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t finished_ = 0, expected_ = 0;
  base::TaskGroup threads_{"bench clients"};
};

// ---- health_check round trip

// The request both servers get; its id is the same length every time, and its padding
// (ignored by the daemon) makes it about as long as the daemon's answer, so the echo
// carries as many bytes each way as the daemon does.
std::string HealthRequest(uint64_t n) {
  return fmt::format(R"({{"id":"h{:010}","type":"health_check","payload":{{"pad":"{}"}}}})", n, std::string(270, 'x'));
}

// Round trips of `client` until the state ends; the mean in microseconds.
double RoundTrips(benchmark::State& state, platform::ws::Client& client) {
  uint64_t n = 0;
  size_t reply_bytes = 0;
  TripLimit limit;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string id = fmt::format("h{:010}", ++n);
    if (!client.Send(HealthRequest(n))) {
      state.SkipWithError("send failed");
      return 0;
    }
    std::vector<std::string> seen;
    if (!ReadUntilId(client, id, limit.Next(), &seen)) {
      state.SkipWithError("no reply");
      return 0;
    }
    reply_bytes = seen.back().size();
  }
  const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["request_bytes"] = static_cast<double>(HealthRequest(0).size());
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  return n ? took / static_cast<double>(n) : 0;
}

// The echo anchor measured once per process, for the daemon run's ratio.
double EchoMicros() {
  static const double us = [] {
    EchoServer echo;
    auto client = Dial(echo.port());
    if (!client) return 0.0;
    // A round to warm up, then the mean of a second one.
    constexpr int kTrips = 2000;
    double mean = 0;
    TripLimit limit;
    for (int round = 0; round < 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kTrips; ++i) {
        if (!client->Send(HealthRequest(static_cast<uint64_t>(i)))) return 0.0;
        if (!ReadUntilId(*client, fmt::format("h{:010}", i), limit.Next())) return 0.0;
      }
      mean = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kTrips;
    }
    client->Close();
    return mean;
  }();
  return us;
}

void BM_HealthCheckEcho(benchmark::State& state) {
  EchoServer echo;
  auto client = Dial(echo.port());
  if (!client) {
    state.SkipWithError("cannot reach the echo server");
    return;
  }
  const double us = RoundTrips(state, *client);
  state.counters["round_trip_us"] = us;
  client->Close();
}
BENCHMARK(BM_HealthCheckEcho)->Unit(benchmark::kMicrosecond);

void BM_HealthCheckDaemon(benchmark::State& state) {
  Daemon d;
  if (!d.Ready()) {
    state.SkipWithError(("the daemon did not start: " + d.Err()).c_str());
    return;
  }
  auto client = Dial(d.port());
  if (!client) {
    state.SkipWithError("cannot reach the daemon");
    return;
  }
  // The first answers warm the daemon's paths up.
  for (int i = 0; i < 100; ++i) {
    if (!client->Send(HealthRequest(0)) || !ReadUntilId(*client, "h0000000000", 10s)) {
      state.SkipWithError("no warm-up reply");
      return;
    }
  }
  const double us = RoundTrips(state, *client);
  const double echo = EchoMicros();
  state.counters["round_trip_us"] = us;
  state.counters["echo_us"] = echo;
  state.counters["ratio"] = echo > 0 ? us / echo : 0;
  client->Close();
}
BENCHMARK(BM_HealthCheckDaemon)->Unit(benchmark::kMicrosecond);

// ---- a chat fanned out to 100 clients

// The model's side of one chat: `turns` turns that each ask for `calls` reads at once,
// every read of a file of its own (notes/<n>.txt; a file read over and over looks like
// a stuck loop), then an answer in `deltas` text deltas. Which turn a request is for
// shows in how many tool results it carries.
class ChatScript {
 public:
  ChatScript(int turns, int calls, int deltas) : turns_(turns), calls_(calls) {
    std::vector<std::string> answer;
    for (int i = 0; i < deltas; ++i) {
      answer.push_back(
          test::SseEvent(fmt::format(R"({{"id":"r","choices":[{{"index":0,"delta":{{"content":"w{} "}}}}]}})", i)));
    }
    answer.push_back(test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
    answer.push_back(test::SseEvent("[DONE]"));
    answer_ = test::HttpResponse::Sse(std::move(answer));
  }

  int files() const { return turns_ * calls_; }

  test::HttpResponse Reply(const test::HttpRequest& req) const {
    auto body = base::json::Parse(req.body);
    if (!body || !body->is_object() || !body->contains("messages") || !(*body)["messages"].is_array()) {
      return test::HttpResponse::Text(400, "no messages");
    }
    // Results of this chat only: those after its last user message.
    int results = 0;
    for (const auto& m : (*body)["messages"]) {
      if (!m.is_object()) continue;
      const std::string role = m.value("role", "");
      if (role == "user") results = 0;
      if (role == "tool") ++results;
    }
    const int turn = results / calls_;
    if (turn >= turns_) return answer_;
    std::vector<std::string> ask;
    for (int i = 0; i < calls_; ++i) {
      const int n = turn * calls_ + i;
      ask.push_back(test::SseEvent(fmt::format(
          R"({{"id":"r","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{0},"id":"call_{1}","type":"function",)"
          R"("function":{{"name":"read_file","arguments":"{{\"path\":\"notes/{1}.txt\"}}"}}}}]}}}}]}})",
          i, n)));
    }
    ask.push_back(test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"));
    ask.push_back(test::SseEvent("[DONE]"));
    return test::HttpResponse::Sse(std::move(ask));
  }

 private:
  int turns_, calls_;
  test::HttpResponse answer_;
};

void BM_ChatFanOut(benchmark::State& state) {
  const ChatScript script(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 100);
  const size_t kClients = static_cast<size_t>(state.range(2));
  test::HttpServer model([&script](const test::HttpRequest& req) { return script.Reply(req); });
  Daemon d(&model, script.files());
  if (!d.Ready()) {
    state.SkipWithError(("the daemon did not start: " + d.Err()).c_str());
    return;
  }
  ClientPool clients;
  if (!clients.Connect(d.port(), kClients)) {
    state.SkipWithError("a client could not connect");
    return;
  }
  clients.Expect("c1", 1);
  clients.Send(0, R"({"id":"c1","type":"create_session","payload":{"session_id":"s1"}})");
  if (!clients.Wait(30s) || !clients.Answer(0)) {
    state.SkipWithError("no session");
    return;
  }

  const double daemon_cpu_before = CpuSeconds(d.pid()).value_or(0);
  const std::clock_t own_cpu_before = std::clock();
  size_t events = 0;
  size_t reordered = 0;  // clients that got the chat's events in another order
  size_t delivered = 0;
  size_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("m{}", ++run);
    // Every client reads until the chat's answer; what each saw is compared afterwards.
    clients.Expect(id, kClients);
    clients.Send(0, fmt::format(
                        R"({{"id":"{}","type":"chat_message","payload":{{"content":"talk","session_id":"s1","run_id":"run-{}"}}}})",
                        id, run));
    if (!clients.Wait(600s)) {
      state.SkipWithError("the chat did not end within 600 s");
      return;
    }
    state.PauseTiming();
    // Clients the daemon cut off before the chat's answer reached them.
    std::vector<size_t> cut;
    for (size_t i = 0; i < kClients; ++i) {
      if (!clients.Answer(i)) cut.push_back(i);
    }
    if (!cut.empty()) {
      size_t most = 0;
      for (size_t i = 0; i < kClients; ++i) most = std::max(most, clients.Got(i).size());
      state.SkipWithError((fmt::format("{} of {} clients were cut off before the chat ended (the first after {} "
                                       "events; the most any client read: {}; daemon RSS {:.0f} MB)",
                                       cut.size(), kClients, clients.Got(cut.front()).size(), most,
                                       ResidentBytes(d.pid()).value_or(0) / (1 << 20)) +
                           "\n" + d.Err())
                              .c_str());
      return;
    }
    const std::string answer = clients.Answer(0)->dump();
    if (answer.find(R"("payload":{"status":"done"})") == std::string::npos) {
      state.SkipWithError(("the chat did not end well: " + answer + "\n" + d.Err()).c_str());
      return;
    }
    // The first client's events are the chat's; every other client must end with the
    // same ones, message for message (compared by digest and size). Events broadcast
    // from two threads at once may reach clients in either order, so a different order
    // counts apart and only a missing event fails.
    const auto& want = clients.Got(0);
    std::vector<ClientPool::Received> want_sorted(want.begin(), want.end());
    std::sort(want_sorted.begin(), want_sorted.end());
    for (size_t i = 1; i < kClients; ++i) {
      const auto& got = clients.Got(i);
      if (got.size() < want.size()) {
        state.SkipWithError(fmt::format("client {} missed events: {} of {}", i, got.size(), want.size()).c_str());
        return;
      }
      const auto tail = got.end() - static_cast<std::ptrdiff_t>(want.size());
      if (std::equal(want.begin(), want.end(), tail)) continue;
      std::vector<ClientPool::Received> got_sorted(tail, got.end());
      std::sort(got_sorted.begin(), got_sorted.end());
      if (got_sorted != want_sorted) {
        state.SkipWithError(fmt::format("client {} missed events of the chat", i).c_str());
        return;
      }
      ++reordered;
    }
    events = want.size();
    delivered += want.size() * kClients;
    for (const auto& t : want) bytes += t.size * kClients;
    state.ResumeTiming();
  }
  state.counters["daemon_cpu_s"] = CpuSeconds(d.pid()).value_or(0) - daemon_cpu_before;
  state.counters["clients_cpu_s"] = static_cast<double>(std::clock() - own_cpu_before) / CLOCKS_PER_SEC;
  state.counters["clients"] = static_cast<double>(kClients);
  state.counters["events_per_chat"] = static_cast<double>(events);
  state.counters["clients_reordered"] = static_cast<double>(reordered);
  state.counters["events_delivered/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["bytes_delivered/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  if (auto rss = ResidentBytes(d.pid())) state.counters["rss_after_mb"] = *rss / (1 << 20);
}
// A read costs about 8 events (its progress, lifecycle and message updates). The run's
// budget ends a run after 24 tool batches, so 10,000 events take wide turns: 24 turns
// of 50 reads give about 9,800; 10 turns of 25 about 2,100.
BENCHMARK(BM_ChatFanOut)
    ->Args({10, 25, 1})
    ->Args({10, 25, 100})
    ->Args({24, 25, 100})
    ->Args({24, 50, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---- the idle daemon's memory

void BM_IdleRss(benchmark::State& state) {
  const auto started = std::chrono::steady_clock::now();
  Daemon d;
  if (!d.Ready()) {
    state.SkipWithError(("the daemon did not start: " + d.Err()).c_str());
    return;
  }
  std::this_thread::sleep_until(started + 6s);  // as the goal is stated: 6 s after start
  double rss = 0;
  for (auto _ : state) {
    auto r = ResidentBytes(d.pid());
    if (!r) {
      state.SkipWithError("VmRSS unreadable");
      return;
    }
    rss = *r;
  }
  state.counters["rss_mb"] = rss / (1 << 20);
}
BENCHMARK(BM_IdleRss)->Iterations(1);

}  // namespace
