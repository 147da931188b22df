/*
 * One message handler does the work: under the mutex it parses and records the request and runs
 * the script, then it sends the replies once the lock is released.
 */
#include "support/fake_daemon.hpp"

#include <gtest/gtest.h>

namespace quorvane::test {

FakeDaemon::FakeDaemon(Script script) : script_(std::move(script)) {
  platform::ws::Server::Handlers h;
  h.on_message = [this](platform::ws::ClientId who, std::string text) {
    json req = json::parse(text, nullptr, false);
    std::vector<json> replies;
    {
      // Script calls never overlap, since they run under the lock; a script must not call
      // Requests() or Of(), which take the same mutex.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      replies = script_(req);
    }
    for (auto& env : replies) {
      // Replies ahead of "close" have already gone out; those after it are dropped.
      if (env.is_string() && env == "close") {
        server_->Close(who);
        return;
      }
      server_->Broadcast(env.dump());
    }
  };
  auto s = platform::ws::Server::Listen({}, std::move(h));
  EXPECT_TRUE(s.has_value());
  if (s) server_ = std::move(*s);
}

FakeDaemon::~FakeDaemon() = default;

std::string FakeDaemon::Addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }

std::vector<FakeDaemon::json> FakeDaemon::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeDaemon::json> FakeDaemon::Of(const std::string& type) {
  std::vector<json> out;
  for (auto& r : Requests()) {
    if (r.value("type", "") == type) out.push_back(r);
  }
  return out;
}

}  // namespace quorvane::test
