#include "tui/daemon_client.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "tui/stream.hpp"

namespace quorvane::tui {

base::Result<std::unique_ptr<DaemonClient>> DaemonClient::Dial(const base::Context& ctx, const std::string& server_addr) {
  std::string host;
  std::string port_text;
  if (server_addr.starts_with('[')) {
    size_t close = server_addr.find(']');
    if (close == std::string::npos || server_addr.size() < close + 2 || server_addr[close + 1] != ':') {
      return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
    }
    host = server_addr.substr(1, close - 1);
    port_text = server_addr.substr(close + 2);
  } else {
    size_t colon = server_addr.rfind(':');
    if (colon == std::string::npos) return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
    host = server_addr.substr(0, colon);
    port_text = server_addr.substr(colon + 1);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
  }
  auto conn = platform::ws::Client::Dial(ctx, host, static_cast<uint16_t>(std::stoul(port_text)));
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<DaemonClient>(new DaemonClient(std::move(*conn)));
}

std::string DaemonClient::NextID() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("cli-{}-{}", platform::ws::CurrentProcess(), ++counter);
}

base::Status DaemonClient::Send(const std::string& id, const std::string& type, const base::Json& payload) {
  base::Json env = base::Json::object();
  env["id"] = id;
  env["type"] = type;
  env["payload"] = payload;
  return conn_->Send(base::json::Dump(env));
}

base::Result<base::Json> DaemonClient::Request(const base::Context& ctx, const std::string& type,
                                               const base::Json& payload) {
  std::string id = NextID();
  if (auto st = Send(id, type, payload); !st) return base::Fail(st.error());
  const base::Json want = id;
  while (true) {
    auto env = Next(ctx);
    if (!env) return base::Fail(env.error());
    if (!*env) return base::Fail("daemon connection closed");
    const base::Json* got = base::json::Find(**env, "id");
    if (!got || !got->is_string() || !IdsEqual(*got, want)) continue;
    std::string err = base::json::GetString(**env, "error");
    if (!err.empty()) return base::Fail(err);
    return std::move(**env);
  }
}

base::Result<std::optional<base::Json>> DaemonClient::Next(const base::Context& ctx) {
  if (closed_) return std::optional<base::Json>();
  auto msg = conn_->Read(ctx);
  if (!msg) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    closed_ = true;
    return std::optional<base::Json>();
  }
  auto env = base::json::Parse(*msg);
  if (!env || !env->is_object()) {
    // Something that is no envelope ends the conversation.
    closed_ = true;
    conn_->Close();
    return std::optional<base::Json>();
  }
  return std::optional<base::Json>(std::move(*env));
}

void DaemonClient::Close() {
  closed_ = true;
  conn_->Close();
}

}  // namespace quorvane::tui
