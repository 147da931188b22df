/*
 * Builds errors and searches their chains of causes. Wrapping copies the cause into a shared,
 * constant Error, so copies of a wrapping error share the causes below it.
 */
#include "base/error.hpp"

namespace quorvane::base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::WithCode(std::string code, std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.code_ = std::move(code);
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return WrapMessage(std::move(msg), cause);
}

Error Error::WrapMessage(std::string message, const Error& cause) {
  Error e(std::move(message));
  // The wrapper itself stays kGeneric with no code: after wrapping CanceledError(), kind() gives
  // kGeneric while Is(kCanceled) finds the cause.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An empty code means none was set, so Is("") is false even for errors without one.
    if (!e->code_.empty() && e->code_ == code) return true;
  }
  return false;
}

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }
Error NotFoundError(std::string message) { return Error(std::move(message), ErrorKind::kNotFound); }

}  // namespace quorvane::base
