/*
 * Carries JSON request envelopes to a daemon over WebSocket and picks out the answers by id. A
 * client made by Dial keeps one connection open: Send writes to it, and Request sends and then
 * loops over Next until its own id comes back. RequestOnce needs no client object, since it runs a
 * whole exchange in one call and judges each message in a callback. Both ways share the address
 * parser, the id counter and the dial options that check the daemon's owner.
 */
#include "tui/daemon_client.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_plain.hpp"
#include "tui/stream.hpp"

namespace quorvane::tui {

namespace {

struct Address {
  std::string host;
  uint16_t port = 0;
};

// Splits the address into host and port, dropping the brackets of an IPv6 host: "[::1]:5555" has
// its bracket at index 4, so the host is "::1" and the port text starts at index 6.
base::Result<Address> ParseAddress(const std::string& server_addr) {
  std::string host;
  std::string port_text;
  if (server_addr.starts_with('[')) {
    size_t close = server_addr.find(']');
    // The size test must come before the index: "[::1]" has 5 characters, fewer than the 6 needed,
    // so it fails before index 5 is read.
    if (close == std::string::npos || server_addr.size() < close + 2 || server_addr[close + 1] != ':') {
      return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
    }
    host = server_addr.substr(1, close - 1);
    port_text = server_addr.substr(close + 2);
  } else {
    // The last colon is the separator, so "localhost:5555" splits at index 9.
    size_t colon = server_addr.rfind(':');
    if (colon == std::string::npos) return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
    host = server_addr.substr(0, colon);
    port_text = server_addr.substr(colon + 1);
  }
  // The tests run left to right, so std::stoul sees one to five digits and cannot throw; "70000"
  // gets that far and fails the range test.
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return base::Fail(base::Errorf("bad server address {:?}: want host:port", server_addr));
  }
  return Address{host, static_cast<uint16_t>(std::stoul(port_text))};
}

// The daemon's connection options: a daemon on this machine must be this user's own.
platform::ws::DialOptions DaemonDial() { return {.check_owner = true}; }

// A daemon of another user is named with what to do about it; other failures pass.
base::Error ForeignDaemon(const base::Error& e, const Address& addr) {
  if (!e.Is(platform::ws::kPeerOfAnotherUser)) return e;
  // ParseAddress removed the brackets, so a host with a colon gets them back and the suggested
  // flag can be parsed again: "::1" becomes "[::1]:<port>".
  return base::Wrapf(e,
                     "{}; nothing was sent to it. This is not your Quorvane daemon: stop it as its user "
                     "(`quorvane daemon stop`), or start yours on another port (`quorvane daemon start --port "
                     "<port>`) and pass `--server-addr {}:<port>`",
                     e, addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host);
}

std::string NewRequestID() {
  // Atomic, so that threads asking at the same time still get different numbers.
  static std::atomic<uint64_t> counter{0};
  return fmt::format("cli-{}-{}", platform::ws::CurrentProcess(), ++counter);
}

}  // namespace

base::Result<std::unique_ptr<DaemonClient>> DaemonClient::Dial(const base::Context& ctx, const std::string& server_addr) {
  auto addr = ParseAddress(server_addr);
  if (!addr) return base::Fail(addr.error());
  auto conn = platform::ws::Client::Dial(ctx, addr->host, addr->port, DaemonDial());
  if (!conn) return base::Fail(ForeignDaemon(conn.error(), *addr));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<DaemonClient>(new DaemonClient(std::move(*conn)));
}

base::Result<std::string> DaemonClient::RequestOnce(const std::string& server_addr, const std::string& type,
                                                    const base::Json& payload, std::chrono::milliseconds limit) {
  auto addr = ParseAddress(server_addr);
  // A malformed address gets the dial-failure code, so a caller that tests for that code handles
  // it like a daemon it cannot reach. Dial returns the parse error unchanged.
  if (!addr) return base::Fail(base::Error::WithCode(std::string(platform::ws::kDialFailed), addr.error().message()));
  const std::string id = NewRequestID();
  base::Json env = base::Json::object();
  env["id"] = id;
  env["type"] = type;
  env["payload"] = payload;
  const base::Json want = id;
  // The answer written out, or nullopt when something that is no envelope ended the
  // conversation; its `error` text.
  std::optional<std::string> reply;
  std::string err;
  // The callback returns true to end the exchange and false to wait for another message.
  auto text = platform::ws::Exchange(addr->host, addr->port, base::json::Dump(env), limit, [&](std::string_view msg) {
    // The daemon's answers are plain JSON: read on their text (no key twice, strings
    // without escapes), with the same outcome the tree below gives.
    base::json::PlainMembers members;
    if (auto plain = base::json::IndentPlain(msg, 2, &members)) {
      if (!plain->starts_with('{')) return true;
      // A plain string's text is its raw text without the quotes.
      auto text_of = [&members](std::string_view key) -> std::optional<std::string_view> {
        for (const auto& [k, raw] : members) {
          if (k == key) return raw.starts_with('"') ? std::optional(raw.substr(1, raw.size() - 2)) : std::nullopt;
        }
        return std::nullopt;
      };
      // An answer with another id, or with an id that is no string, is passed over.
      if (text_of("id") != id) return false;
      err = text_of("error").value_or("");
      reply = std::move(*plain);
      return true;
    }
    // Text that IndentPlain does not take is parsed in full here, with the same rules for ending
    // or waiting.
    auto got = base::json::Parse(msg);
    if (!got || !got->is_object()) return true;
    const base::Json* got_id = base::json::Find(*got, "id");
    if (!got_id || !got_id->is_string() || !IdsEqual(*got_id, want)) return false;
    err = base::json::GetString(*got, "error");
    reply = base::json::Dump(*got, 2);
    return true;
  }, DaemonDial());
  // Must precede the mapping below, which would reduce this failure to "daemon connection closed"
  // and lose the advice.
  if (!text && text.error().Is(platform::ws::kPeerOfAnotherUser)) return base::Fail(ForeignDaemon(text.error(), *addr));
  if (!text) {
    if (text.error().Is(platform::ws::kDialFailed) || text.error().IsDeadline()) return base::Fail(text.error());
    return base::Fail("daemon connection closed");
  }
  if (!reply) return base::Fail("daemon connection closed");
  // The reply is set even when the daemon answered with an error, so the error text has to be
  // tested first.
  if (!err.empty()) return base::Fail(err);
  return std::move(*reply);
}

std::string DaemonClient::NextID() { return NewRequestID(); }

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
    // Envelopes skipped here are gone: a later Next will not return them, so answers to an earlier
    // Send can be lost while a Request waits.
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
    // An ended context is reported as its own error and leaves closed_ false, so a later Next with
    // a live context reads again. Other read failures close the conversation for good.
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
