// Error values and Result<T>.
//
// An Error carries its full message text and, when it wraps another error, that cause.
// Wrapping follows the product's convention: a short lower-case prefix, ": ", then the
// cause's text ("failed to parse settings.json: unexpected end of input").
// Callers can ask whether cancellation, a deadline or a not-found condition sits
// anywhere in the chain, or whether a named sentinel code does.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace quorvane::base {

enum class ErrorKind {
  kGeneric,
  kCanceled,   // the context was cancelled ("context canceled")
  kDeadline,   // the context's deadline passed ("context deadline exceeded")
  kNotFound,   // a file, record or key does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // An error with a sentinel code that callers can test with Is(code).
  static Error WithCode(std::string code, std::string message,
                        ErrorKind kind = ErrorKind::kGeneric);

  // "prefix: cause", keeping the cause in the chain.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message formatted by the caller (it usually contains the cause's text),
  // keeping the cause in the chain.
  static Error WrapMessage(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind or the code.
  bool Is(ErrorKind kind) const;
  bool Is(std::string_view code) const;
  bool IsCanceled() const { return Is(ErrorKind::kCanceled); }
  bool IsDeadline() const { return Is(ErrorKind::kDeadline); }
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }
  // Cancellation or deadline.
  bool IsContextError() const { return IsCanceled() || IsDeadline(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// The context errors, with the texts the rest of the system matches on.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"
Error NotFoundError(std::string message);

// A value or an Error. The type is [[nodiscard]]: a call whose Result or Status is
// dropped fails to compile; a failure that truly does not matter is dropped with
// base::log::Dropped (base/log.hpp), which logs it at debug, never with a cast to void.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "API error {}: {}", code, cause) — the format decides where the cause's
// text goes; the cause stays in the chain.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WrapMessage(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline Status Ok() { return {}; }

}  // namespace quorvane::base

// An Error formats as its message. It takes no format spec, so that this header needs
// only the core of fmt.
template <>
struct fmt::formatter<quorvane::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const quorvane::base::Error& e, Ctx& ctx) const {
    const std::string& m = e.message();
    return std::copy(m.begin(), m.end(), ctx.out());
  }
};
