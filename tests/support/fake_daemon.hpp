// A daemon stand-in on 127.0.0.1 for the command-line client's tests: every request is
// recorded and answered with what the script returns for it, broadcast to every client
// (as the hub does for chats); the text "close" closes the asker's connection instead.
//
//   test::FakeDaemon d([](const nlohmann::ordered_json& req) { return std::vector{...}; });
//   RunCommand({"--server-addr", d.Addr(), "sessions", "list"});
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/websocket.hpp"

namespace quorvane::test {

class FakeDaemon {
 public:
  using json = nlohmann::ordered_json;
  using Script = std::function<std::vector<json>(const json& request)>;

  explicit FakeDaemon(Script script);
  ~FakeDaemon();

  // "127.0.0.1:<port>"
  std::string Addr() const;
  std::vector<json> Requests();
  // The requests of one type, in arrival order.
  std::vector<json> Of(const std::string& type);

 private:
  Script script_;
  std::mutex mu_;
  std::vector<json> requests_;
  std::unique_ptr<platform::ws::Server> server_;
};

}  // namespace quorvane::test
