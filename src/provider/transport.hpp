// The pooled HTTP transport of the provider clients: one shared client whose
// connections are kept per origin and reused from any thread, and the response whose
// body streams to the reader while the request runs. One call opens one attempt; the
// retrying sender (sender.hpp) is built on it.
//
// Transport failures read like "Post \"https://host/v1/x\": dial tcp host:443: connect:
// connection refused": the address never shows its query, and the failure words are
// the ones the error tests (error_translation.hpp) look for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "provider/sse.hpp"

namespace quorvane::platform::http {
struct Address;
}  // namespace quorvane::platform::http

namespace quorvane::provider {

// The address without its query (and fragment), as every HTTP message shows it.
std::string RedactURL(std::string_view url);

// Header names to values. Names are sent in canonical form ("content-type" goes out as
// "Content-Type").
using RequestHeaders = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; names with characters outside the token set are
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A request body: none, bytes, or a reader that produces the bytes (read once, before
// anything is sent; its failure ends the call with that error and no event).
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::string bytes);  // NOLINT: implicit on purpose
  RequestBody(const char* bytes) : RequestBody(std::string(bytes)) {}  // NOLINT
  static RequestBody FromReader(std::function<base::Result<std::string>()> read);

  bool present() const { return bytes_.has_value() || static_cast<bool>(reader_); }
  // The bytes (reading the reader when there is one).
  base::Result<std::string> Read() const;

 private:
  std::optional<std::string> bytes_;
  std::function<base::Result<std::string>()> reader_;
};

// A response whose headers have arrived. The body is read from the network while the
// caller reads it (ReadSome/ReadAll), so streamed replies arrive as they are sent.
// Closing (or destroying) the response ends the transfer and its attempt; a connection
// whose body was read to the end goes back to the pool.
class HTTPResponse : public ByteSource {
 public:
  struct Impl;
  explicit HTTPResponse(std::unique_ptr<Impl> impl);
  ~HTTPResponse() override;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int StatusCode() const;
  // The first value of a header (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
  // Every header line of the final response, names as received.
  const std::vector<std::pair<std::string, std::string>>& Headers() const;

  // The next piece of the body (see ByteSource). Read errors use the transport
  // vocabulary ("unexpected EOF", "connection reset by peer", "context canceled").
  base::Result<std::string_view> ReadSome() override;
  // The rest of the body; with `limit`, at most that many bytes (reading stops there).
  base::Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Ends the transfer (idempotent).
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- one attempt ------------------------------------------------------------------------

// Where an attempt failed: before anything was sent (the request cannot be built) or
// in the exchange (connection, headers, time-outs).
enum class AttemptStage { kBuild, kExchange };

struct AttemptFailure {
  base::Error error;
  AttemptStage stage = AttemptStage::kExchange;
};

// Opens one attempt on a pooled connection under `actx` and waits for the final
// response's headers. `end_attempt` runs when the response is closed or destroyed (or
// at once when the attempt fails). `body` may be null (no body).
[[nodiscard]] std::expected<std::unique_ptr<HTTPResponse>, AttemptFailure> OpenAttempt(
    const base::Context& actx, std::string_view method, std::string_view url, const platform::http::Address& target,
    const RequestHeaders& headers, const std::shared_ptr<const std::string>& body, base::CancelFunc end_attempt);

// ---- the shared client ------------------------------------------------------------------

// Connection settings of the shared provider client.
struct ProviderHTTPSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds keep_alive_interval{15'000};
  std::chrono::milliseconds tls_handshake_timeout{20'000};
  size_t max_idle_connections = 100;
  size_t max_idle_per_host = 10;
  std::chrono::milliseconds idle_connection_timeout{30'000};
  std::chrono::milliseconds response_header_timeout{300'000};
  std::chrono::milliseconds expect_continue_timeout{1'000};
};
const ProviderHTTPSettings& ProviderHTTPClientSettings();

// Replaces the response-header time-out for the life of the object (tests).
class ScopedResponseHeaderTimeout {
 public:
  explicit ScopedResponseHeaderTimeout(std::chrono::milliseconds timeout);
  ~ScopedResponseHeaderTimeout();
  ScopedResponseHeaderTimeout(const ScopedResponseHeaderTimeout&) = delete;
  ScopedResponseHeaderTimeout& operator=(const ScopedResponseHeaderTimeout&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace quorvane::provider
