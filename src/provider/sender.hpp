// The one way provider clients talk HTTP: a shared client with a connection pool, a
// sender that retries transient failures with a doubling back-off and reports every
// request's life as network events, the transport-error tests, and the translation of
// provider errors into short user messages.
//
//   auto sent = DoRequestWithTimeout(ctx, "POST", url, headers, RequestBody(body), 45s);
//   if (!sent) return base::Wrapf(sent.error(), "request failed: {}", sent.error());
//   HTTPResponse& resp = *sent->Response;
//   if (resp.StatusCode() != 200) ...
//   ReadSSE(resp, opts, handler);       // the body streams while the request runs
//
// Transport failures read like "Post \"https://host/v1/x\": dial tcp host:443: connect:
// connection refused": the address never shows its query, and the failure words are
// the ones the error tests below look for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/sse.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {

// ---- network events -------------------------------------------------------------------

inline constexpr std::string_view kProviderRequestStarted = "provider_request_started";
inline constexpr std::string_view kProviderRequestRetrying = "provider_request_retrying";
inline constexpr std::string_view kProviderRequestFailed = "provider_request_failed";
inline constexpr std::string_view kProviderRequestSucceeded = "provider_request_succeeded";

// Attempts the sender makes at most.
inline constexpr int kProviderMaxAttempts = 5;

// One step in the life of one provider request.
struct ProviderNetworkEvent {
  std::string Type;        // "type"
  std::string Provider;    // "provider"
  std::string Model;       // "model"
  std::string SessionID;   // "session_id"
  std::string RunID;       // "run_id"
  std::string Method;      // "method"
  std::string URL;         // "url": without its query
  int StatusCode = 0;      // "status_code"
  int Attempt = 0;         // "attempt", from 1
  int MaxAttempts = 0;     // "max_attempts"
  int64_t DelayMs = 0;     // "delay_ms"
  int64_t LatencyMs = 0;   // "latency_ms"
  std::string Error;       // "error"
  std::string Category;    // "category"
  int64_t Timestamp = 0;   // "timestamp": Unix milliseconds

  // All fifteen keys, empty texts and zeros included (the agent event's payload).
  base::Json Payload() const;
  bool operator==(const ProviderNetworkEvent&) const = default;
};

// The JSON form: every key but "type" and "timestamp" left out when empty or 0.
base::Json ToJson(const ProviderNetworkEvent& e);

using ProviderNetworkObserver = std::function<void(const ProviderNetworkEvent&)>;

struct ProviderNetworkMetadata {
  std::string Provider;
  std::string Model;
  std::string SessionID;
  std::string RunID;
};

// A context whose provider requests report their events to `observer`.
base::Context WithProviderNetworkObserver(const base::Context& ctx, ProviderNetworkObserver observer);
// A context whose provider requests' events carry these four texts.
base::Context WithProviderNetworkMetadata(const base::Context& ctx, std::string provider, std::string model,
                                          std::string session_id, std::string run_id);

// Delivers `event` to the context's observer (nothing without one), with the context's
// metadata (all four, empty ones included) and the current time when Timestamp is 0.
void emitProviderNetworkEvent(const base::Context& ctx, ProviderNetworkEvent event);

// ---- error tests and translation --------------------------------------------------------

// The failure's text names a transient network condition (time-out, reset, EOF, ...).
bool isRetryableNetworkError(const std::optional<base::Error>& err);
// The request context has ended, or the text names a refused connection or a
// certificate problem.
bool isFatalNetworkError(const base::Context& ctx, const std::optional<base::Error>& err);
// "" for no error, else "fatal", "network" or "unknown".
std::string providerNetworkCategoryFromError(const base::Context& ctx, const std::optional<base::Error>& err);

// The short message shown to the user for a provider error; "" for no error.
std::string TranslateError(const std::optional<base::Error>& err);

// The address without its query (and fragment), as every HTTP message shows it.
std::string RedactURL(std::string_view url);

// ---- requests ---------------------------------------------------------------------------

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

struct SentRequest {
  std::unique_ptr<HTTPResponse> Response;
  // Ends the attempt's context; set only when a per-attempt time-out was given. Closing
  // or destroying the response ends the attempt as well.
  base::CancelFunc Cancel;
};

// Sends a request through the shared client with up to five attempts: transport
// failures that are retryable and not fatal, and statuses of 500 and above, are retried
// after 0.5, 1, 2 and 4 s. Returns the response whatever its status (4xx at once; 5xx
// when the last attempt gets one). `attempt_timeout` > 0 bounds each attempt, reading
// of the body included. Events go to the context's observer.
base::Result<SentRequest> DoRequestWithTimeout(const base::Context& ctx, std::string_view method,
                                               std::string_view url, const RequestHeaders& headers,
                                               const RequestBody& body,
                                               std::chrono::milliseconds attempt_timeout);

// DoRequestWithTimeout without a per-attempt time-out.
base::Result<std::unique_ptr<HTTPResponse>> doRequest(const base::Context& ctx, std::string_view method,
                                                      std::string_view url, const RequestHeaders& headers,
                                                      const RequestBody& body);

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
const ProviderHTTPSettings& providerHTTPClientSettings();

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
