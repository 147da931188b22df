// The wss:// stream: the WebSocket over OpenSSL over TCP. Linked into the TLS module
// (platform/tls/module.cpp) only; the program reaches it through that module.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket_stream_beast.hpp"

namespace quorvane::platform::ws::detail {
namespace {

namespace ssl = asio::ssl;

// What the error means for a user: certificate failures say why.
std::string TlsErrorText(const beast::error_code& ec, SSL* ssl) {
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
  }
  return ec.message();
}

// TLS with trusted roots of its own, read afresh for every connection. The SSL stream
// is Asio's own: with Beast's wrapper clang 16 finds two equal `async_teardown`
// overloads and refuses the WebSocket stream over it.
struct TlsLayer {
  using Next = ssl::stream<beast::tcp_stream>;

  websocket::stream<Next> NewStream(asio::io_context& ioc) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return websocket::stream<Next>(ioc, *tls);
  }

  std::string Secure(asio::io_context& ioc, websocket::stream<Next>& ws, const std::string& host) {
    auto& stream = ws.next_layer();
    // SNI names the host; the certificate must name it too (or its address).
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      return fmt::format("tls handshake: cannot set the server name {}", host);
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto shaken = Await<beast::error_code>(ioc, [&](auto done) {
      stream.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
    });
    if (shaken) return "tls handshake: " + TlsErrorText(shaken, stream.native_handle());
    return {};
  }

  static bool EndedByPeer(const beast::error_code& ec) { return ec == ssl::error::stream_truncated; }

  std::unique_ptr<ssl::context> tls;
};

}  // namespace

std::unique_ptr<Stream> NewTlsStream() { return std::make_unique<StreamConn<TlsLayer>>(); }

}  // namespace quorvane::platform::ws::detail
