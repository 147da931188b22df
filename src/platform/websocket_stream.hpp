// The connection behind ws::Conn (websocket_conn.hpp), in plain calls on standard types
// only: the wss:// one lives in a module of its own, `quorvane_tls.so` beside the
// program, which the first wss:// dial loads, so that no other run loads TLS and its
// tables at start-up. The module carries its own copies of this program's libraries;
// only standard types cross, and errors come back as text (empty: none).
//
// Nothing here is for callers of ws::Conn; the module's entry point and the tests use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace quorvane::platform::ws::detail {

// Where a stream dials, from the parsed address.
struct StreamTarget {
  std::string host;       // without brackets
  std::string port;
  std::string host_port;  // as the Host header and the errors name it
  std::string target;     // path and query
  size_t max_message = 0;
};

// One connection, plain or over TLS; the calls of ws::Conn with the same meaning.
class Stream {
 public:
  virtual ~Stream() = default;
  // Connects and completes the handshakes; empty once open, else the step that failed
  // ("dial h:443: connection refused", "tls handshake: ..."), or "cancelled" when
  // `cancelled` says the dial's context ended meanwhile.
  virtual std::string Open(const StreamTarget& target, const std::function<bool()>& cancelled) = 0;
  // Ends Open's operations at once; from any thread.
  virtual void Abort() = 0;
  // The bytes read, with `error` empty; or 0 with `error` set.
  virtual size_t ReadSome(char* buf, size_t size, bool& message_end, std::string& error) = 0;
  // Empty once queued, else why not.
  virtual std::string Write(std::string_view bytes, bool text) = 0;
  virtual void Close() = 0;
  virtual void CloseWith(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) = 0;
  // The server's close frame: code and reason.
  virtual std::pair<uint16_t, std::string> CloseFrame() const = 0;
};

// A stream over TLS, built from the libraries linked with the caller: the module's
// entry point calls it.
std::unique_ptr<Stream> NewTlsStream();

// The module's one exported function: a new TLS stream, whose log lines go to `log`;
// null with `error` set when TLS could not be set up. The name carries the interface's
// version, so a module of another version is not called.
inline constexpr const char* kTlsModuleEntry = "quorvane_tls_stream_v1";
using TlsModuleEntry = Stream* (*)(base::log::Forward log, bool debug, std::string& error);
inline constexpr const char* kTlsModuleName = "quorvane_tls";

// Loads the module (once per process) and makes a TLS stream with it. Fails with the
// loader's reason, which names the file.
std::unique_ptr<Stream> OpenTlsStream(std::string& error);

// Loads the module from `file` instead of from beside the program (tests, whose
// programs live elsewhere in the build tree). Before the first wss:// dial.
void UseTlsModule(std::filesystem::path file);

}  // namespace quorvane::platform::ws::detail
