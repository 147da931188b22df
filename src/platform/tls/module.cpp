// The TLS module's entry point: wss:// streams with OpenSSL, which the program itself
// never links (platform/websocket_stream.hpp). Only this function is exported.
#include <exception>
#include <string>

#include "base/log.hpp"
#include "platform/websocket_stream.hpp"

extern "C" __attribute__((visibility("default"))) quorvane::platform::ws::detail::Stream* quorvane_tls_stream_v1(
    quorvane::base::log::Forward forward, bool debug, std::string& error) {
  namespace log = quorvane::base::log;
  log::UseForward(forward);
  log::SetDebug(debug);
  // Nothing thrown here crosses into the program, whose run-time is another copy.
  try {
    return quorvane::platform::ws::detail::NewTlsStream().release();
  } catch (const std::exception& e) {
    error = std::string("tls: ") + e.what();
    return nullptr;
  }
}
