// How provider failures are classed (retryable network condition, fatal, ...) and the
// short message shown to the user for each.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::provider {

// The failure's text names a transient network condition (time-out, reset, EOF, ...).
bool IsRetryableNetworkError(const std::optional<base::Error>& err);
// The request context has ended, or the text names a failure no retry can mend: a
// refused connection, an unknown host, a failed TLS handshake or a certificate problem.
bool IsFatalNetworkError(const base::Context& ctx, const std::optional<base::Error>& err);
// "" for no error, else "fatal", "network" or "unknown".
std::string ProviderNetworkCategoryFromError(const base::Context& ctx, const std::optional<base::Error>& err);

// The service failed on its side and the same request may well succeed later: a
// status of 500 and above ("API error 529: ...", "gemini error 503: ..."), or an error
// the service reported inside a stream as its own trouble (codes "overloaded_error",
// "api_error", "server_error").
bool IsServerSideError(const std::optional<base::Error>& err);

// The short message shown to the user for a provider error; "" for no error.
std::string TranslateError(const std::optional<base::Error>& err);

}  // namespace quorvane::provider
