// What the end-to-end tests of the real program share: a HOME and a workspace whose
// settings point at a loopback model service, the daemon on a free loopback port, its
// command-line clients run to their end, and the full-screen UI in tmux.
//
//   test::HttpServer model(...);
//   Place place(model);
//   Daemon daemon(place);
//   const Outcome r = Client(place, {"sessions", "list", "--server-addr", daemon.Addr()});
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "support/fixtures.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {

using test::FreePort;

using test::Eventually;


// A HOME and a workspace whose settings point at the model service of `model.url()`.
struct Place {
  template <typename ModelService>
  explicit Place(const ModelService& model) {
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
    home.Write(".quorvane/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                          "    base_url: " + model.url() + "/v1\n"
                                          "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }
  std::filesystem::path Sessions() const { return home / ".quorvane" / "sessions"; }

  test::TempDir home{"qv-sessions-home"};
  test::TempDir ws{"qv-sessions-ws"};
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-sessions", "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1",
                                        "ZIDIRO_ACCESS_TOKEN=", "ZIDIRO_API_URL=http://127.0.0.1:1"};
};

// The daemon on a free loopback port.
class Daemon {
 public:
  explicit Daemon(const Place& place) : p_(test::StartListeningDaemon(QV_BINARY, place.home.path(), place.ws.path(), place.env, port_)) {}
  ~Daemon() {
    if (killed_) return;
    p_->proc().Signal(SIGINT);
    p_->proc().Wait();
  }
  // As a crash or an out-of-memory kill ends it.
  void Kill() {
    p_->proc().Kill();
    p_->proc().Wait();
    killed_ = true;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() { return p_->Err(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<test::Program> p_;
  bool killed_ = false;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline platform::ProcessOptions ClientOptions(const Place& place, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = {QV_BINARY};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = place.ws.path().string();
  o.extra_env = {"HOME=" + place.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
  o.extra_env.insert(o.extra_env.end(), place.env.begin(), place.env.end());
  o.timeout = std::chrono::seconds(120);
  return o;
}

// A command-line client run to its end.
inline Outcome Client(const Place& place, std::vector<std::string> args) {
  auto r = platform::RunProcess(base::Context::Background(), ClientOptions(place, std::move(args)));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  return {r->exit_code, r->stdout_text, r->stderr_text};
}

// The full-screen UI of `place` in a tmux server of its own; `name` tells two apart.
class Terminal : public TmuxUI {
 public:
  explicit Terminal(const Place& place, const std::string& name = "qv-sessions")
      : TmuxUI(place.home.path(), place.ws.path(), place.env, name) {}
};

}  // namespace quorvane::cmd
