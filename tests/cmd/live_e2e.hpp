// What the live-mode tests of the real program share, whichever messenger stands in for
// the phone: a HOME and a workspace whose settings pick the loopback model service and
// hold the caller's live-mode section, the daemon on a free loopback port, and a model
// answer held back until the test opens it.
//
//   LiveHome place;
//   place.WriteSettings({{"enabled", true}, {"discord_token", ...}}, /*ask_for_edits=*/true);
//   auto held = std::make_shared<HeldAnswer>();
//   place.model.Enqueue("/v1/chat/completions", HeldAnswer::Make(held, "r1", "Answer A"));
//   auto daemon = place.StartDaemon(env);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "daemon_e2e.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {

// A model answer held back until the test opens it.
struct HeldAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  static test::HttpResponse Make(const std::shared_ptr<HeldAnswer>& held, const std::string& id,
                                 const std::string& text) {
    test::HttpResponse r = test::AnswerTurn(id, text);
    r.pieces.insert(r.pieces.begin(), test::BodyPiece{.gate = [held] {
                      std::unique_lock lock(held->mu);
                      held->entered = true;
                      held->cv.notify_all();
                      held->cv.wait_for(lock, std::chrono::seconds(60), [&] { return held->open; });
                    }});
    return r;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A HOME and workspace whose settings pick the loopback model; live mode's section is
// the caller's.
struct LiveHome {
  test::TempDir home{"qv-live-home"};
  test::TempDir ws{"qv-live-ws"};
  test::HttpServer model;
  uint16_t port = 0;  // the daemon's

  LiveHome() {
    test::AnswerAudits(model);
    ws.Write("config/providers.yaml",
             "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
             "    base_url: " +
                 model.url() +
                 "/v1\n"
                 "    models:\n      - {id: mock-model, supports_tools: true}\n");
  }

  // Edits are done unasked unless `ask_for_edits`.
  void WriteSettings(const base::Json& live_mode, bool ask_for_edits) {
    base::Json settings = {{"provider", {{"provider", "openai"}, {"model", "mock-model"}}},
                           {"auto_approval", {{"enabled", true}, {"edit_files", !ask_for_edits}}},
                           {"live_mode", live_mode}};
    home.Write(".quorvane/settings.json", base::json::Dump(settings));
  }

  // The daemon on a free loopback port, with `env` ("NAME=value").
  std::unique_ptr<test::Program> StartDaemon(const std::vector<std::string>& env) {
    return test::StartListeningDaemon(QV_BINARY, home.path(), ws.path(), env, port);
  }
};

// One channel ("telegram", "discord") of `quorvane live status` asked of `place`'s
// daemon: configured, active, owner and error; null when the daemon did not answer.
inline base::Json LiveChannel(const LiveHome& place, const std::vector<std::string>& env, const std::string& name) {
  test::Program cli(QV_BINARY, {"live", "status", "-s", "127.0.0.1:" + std::to_string(place.port)},
                    place.home.path(), place.ws.path(), env);
  if (!cli.started()) return base::Json();
  (void)cli.proc().Wait();
  auto reply = base::json::Parse(cli.Out());
  if (!reply) {
    ADD_FAILURE() << "live status: " << cli.Out() << cli.Err();
    return base::Json();
  }
  // The daemon's reply as the command prints it: the status is its payload.
  base::Json status = *reply;
  if (const base::Json* p = base::json::Find(*reply, "payload")) {
    status = p->is_string() ? base::json::Parse(p->get<std::string>()).value_or(base::Json()) : *p;
  }
  const base::Json* channels = base::json::Find(status, "channels");
  const base::Json* channel = channels ? base::json::Find(*channels, name) : nullptr;
  return channel ? *channel : base::Json();
}

// Waits (at most 60 s) until the channel satisfies `pred`; the last one seen.
inline base::Json LiveChannelBecomes(const LiveHome& place, const std::vector<std::string>& env,
                                     const std::string& name, const std::function<bool(const base::Json&)>& pred) {
  base::Json seen;
  (void)test::Eventually([&] {
    seen = LiveChannel(place, env, name);
    return pred(seen);
  });
  return seen;
}

}  // namespace quorvane::cmd
