// Fuzz target: the Discord gateway's reading of what the server sends, and the state the
// client keeps from its events. The input's lines are the payloads of one connection,
// in order; the gateway must open (when a READY comes) or fail, and close, without a
// crash or a hang, whatever they hold.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "discord/gateway.hpp"
#include "discord/session.hpp"
#include "fuzz_check.hpp"

namespace base = quorvane::base;
namespace discord = quorvane::discord;

namespace {

// A connection that replays the lines, then ends.
class Replay final : public discord::GatewaySocket {
 public:
  explicit Replay(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  base::Result<std::string> Read() override {
    std::lock_guard lock(mu_);
    if (closed_ || next_ >= lines_.size()) return base::Fail("websocket: connection closed");
    return lines_[next_++];
  }
  base::Status Send(std::string_view) override { return base::Ok(); }
  void Close(uint16_t) override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  uint16_t CloseCode() const override { return 0; }
  std::string CloseReason() const override { return {}; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Serves the input once; later dials fail, so a gateway that opened keeps retrying.
class Dialer final : public discord::GatewayDialer {
 public:
  explicit Dialer(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  base::Result<std::unique_ptr<discord::GatewaySocket>> Dial(const base::Context&, const std::string&) override {
    std::lock_guard lock(mu_);
    if (used_) return base::Fail("dial: connection refused");
    used_ = true;
    return std::unique_ptr<discord::GatewaySocket>(new Replay(lines_));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool used_ = false;
};

// The session keeps the state the events bring (the bot's user, channels, threads).
class Sink final : public discord::GatewayHandler {
 public:
  Sink() {
    auto s = discord::Session::New("t", nullptr, {.api_url = "http://127.0.0.1:1/api"});
    QV_FUZZ_CHECK(s.has_value());
    session = std::move(*s);
  }
  void OnEvent(const std::string& type, const base::Json& data) override { session->OnEvent(type, data); }
  std::unique_ptr<discord::Session> session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::log::UseCapture();
  std::vector<std::string> lines;
  for (auto line : base::SplitLines(quorvane::fuzz::AsText(data, size))) lines.emplace_back(line);
  Dialer dialer(std::move(lines));
  Sink sink;
  discord::Gateway gw({.token = "t",
                       .intents = 4608,
                       .open_timeout = std::chrono::milliseconds(500),
                       .first_backoff = std::chrono::milliseconds(1),
                       .max_backoff = std::chrono::milliseconds(2)},
                      &sink, &dialer, [](const base::Context&) -> base::Result<std::string> {
                        return std::string("ws://127.0.0.1:1");
                      });
  (void)gw.Open(base::Context());
  gw.Close();
  QV_FUZZ_CHECK(!gw.IsOpen());
  (void)base::log::Captured();
  return 0;
}
