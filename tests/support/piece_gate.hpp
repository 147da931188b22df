// Holds pieces of a loopback server's responses back until the test lets them go:
// Gate() is a BodyPiece::gate (support/http_server.hpp) that waits for Release, at most
// `limit`. Shared with the server's handler, it must be released before the server
// stops, since the server's thread may be waiting in it then.
//
//   auto hold = std::make_shared<test::PieceGate>();
//   test::HttpServer server([hold](const test::HttpRequest&) {
//     return test::HttpResponse::Chunked({{.data = "a"}, {.data = "b", .gate = hold->Gate()}});
//   });
//   ... the client has seen "a" ...
//   hold->Release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::test {

class PieceGate : public std::enable_shared_from_this<PieceGate> {
 public:
  // The gate keeps this alive while a piece waits in it.
  std::function<void()> Gate(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return [self = shared_from_this(), limit] {
      std::unique_lock lock(self->mu_);
      self->cv_.wait_for(lock, limit, [&] { return self->released_; });
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace quorvane::test
