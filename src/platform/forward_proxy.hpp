// A forwarding HTTP proxy on a loopback port: the one way a program of ours (the browser)
// reaches the network. It takes tunnels (CONNECT, which https and WebSockets use) and
// plain http requests in absolute form. Each connection is put to a judge before a byte
// goes on: the judge names the addresses it may go to, and the proxy connects to those
// and to no other, in order, never resolving a name itself. So what was judged is where
// the connection goes, whatever a name answers later.
//
//   auto proxy = platform::ForwardProxy::Start(ctx, [](const base::Context&, const platform::ProxyTarget& t)
//                                                   -> base::Result<std::vector<std::string>> {
//     if (t.host != "example.test") return base::Fail("not there");
//     return std::vector<std::string>{"192.0.2.7"};
//   });
//   start_browser("--proxy-server=http://127.0.0.1:" + std::to_string((*proxy)->Port()));
//   (*proxy)->Stop();                      // every connection cut, its threads joined
//
// A plain request goes on in origin form, one request per connection: its hop-by-hop
// fields give way to "Connection: close", and its answer's head says the same to the
// browser, so every request comes on a connection of its own and is judged. What follows
// a judged head (a body, a tunnel's bytes) goes to the judged address as it comes.
//
// Refused: a tunnel is answered 403 and a plain request 403 with no body, and nothing is
// sent on. A head that cannot be read, or is longer than kMaxProxyHead, is answered 400.
// A connection that cannot be made is answered 502 for a tunnel; a plain request's
// connection is closed without an answer, so the browser reports a failed load rather
// than a page.
//
// The judge runs on a thread of the proxy's, one connection at a time, in the order their
// heads arrived; it may take long (it may ask the user). Its context is a child of the one
// given to Start, and ends when the proxy stops. Only this process's browser is meant to
// use the port, but any local program can reach a loopback port; what it asks for is
// judged the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform {

// Where one connection through the proxy asks to go.
struct ProxyTarget {
  std::string host;  // lower case; an IPv6 address without its brackets
  uint16_t port = 0;
  std::string url;   // a plain request's address ("http://host:port/path?query"); empty for a tunnel
};

// The addresses ("192.0.2.7", "::1") the connection may be made to, tried in order; a
// failure refuses it.
using ProxyJudge = std::function<base::Result<std::vector<std::string>>(const base::Context&, const ProxyTarget&)>;

class ForwardProxy {
 public:
  // Listens on 127.0.0.1 on a free port.
  [[nodiscard]] static base::Result<std::unique_ptr<ForwardProxy>> Start(const base::Context& ctx, ProxyJudge judge);
  // Stop().
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t Port() const;
  // Stops listening, cuts every connection, ends the judge's context and joins the
  // proxy's threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit ForwardProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace proxy {

// The longest request or response head the proxy reads.
inline constexpr size_t kMaxHead = 256 * 1024;

// A request head as the proxy forwards it.
struct RequestHead {
  ProxyTarget target;
  bool tunnel = false;   // CONNECT
  std::string forward;   // a plain request's head to send on (origin form, "Connection: close")
  size_t size = 0;       // the head's length in the input, its blank line included
};

// Reads the request head at the start of `bytes`: nullopt while it is incomplete; fails
// for a head longer than kMaxHead or one that cannot be forwarded (a request line that is
// neither CONNECT host:port nor a method with an http:// address, a malformed field, a
// host with other than letters, digits, '-', '.' and '_', or an IPv6 address, a bad port).
[[nodiscard]] base::Result<std::optional<RequestHead>> ParseRequestHead(std::string_view bytes);

// The length of the head at the start of `bytes`, its blank line included; nullopt while
// it is incomplete.
std::optional<size_t> HeadLength(std::string_view bytes);

// A response head (as HeadLength measured it) as the browser gets it: "Connection: close"
// and "Proxy-Connection: close" in place of the hop-by-hop fields. `interim`: an
// informational answer (1xx but 101), after which another head comes.
struct ResponseHead {
  std::string text;
  bool interim = false;
};
ResponseHead RewriteResponseHead(std::string_view head);

}  // namespace proxy

}  // namespace quorvane::platform
