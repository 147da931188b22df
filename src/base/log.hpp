// The process logger. Every line reads
//   [quorvane-core] 2026/12/14 14:08:50 [Component] message
// and goes to standard error (the default) or to a file. Nothing here ever writes to
// standard output: the sidecar uses standard output as its protocol channel.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::base::log {

// The prefix placed before the date ("[quorvane-core] " by default).
void SetPrefix(std::string prefix);
// Sends log lines to standard error (the default).
void UseStderr();
// Appends log lines to `path` (created 0644 when missing). Returns false if it cannot
// be opened; logging then stays where it was.
bool UseFile(const std::string& path);
// Captures log lines in memory instead (tests); Captured() returns and clears them.
void UseCapture();
std::string Captured();

// Hands every line, as given, to `forward` instead of writing it (nullptr: write again).
// A module loaded at run time carries its own copy of this logger and forwards its lines
// to the program's, so they go where the program's go.
using Forward = void (*)(std::string_view line);
void UseForward(Forward forward);

// Debug lines are written only when enabled (QUORVANE_DEBUG is read by the entry point).
void SetDebug(bool on);
bool DebugEnabled();

// Writes one line (a line break is added when missing).
void Print(std::string_view line);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// "Warning: " + message, for recoverable failures.
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Print("Warning: " + fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugEnabled()) Print(fmt::format(f, std::forward<Args>(args)...));
}

// Drops a failure that nothing depends on, on purpose and visibly: a failed result is
// logged at debug as "<what>: <cause>". Use it instead of a cast to void.
void DroppedError(std::string_view what, const Error& error);
template <typename T>
void Dropped(const Result<T>& result, std::string_view what) {
  if (!result) DroppedError(what, result.error());
}

// An API key as logs may show it: first and last four characters around "...",
// or "..." alone for a key of 10 characters or fewer.
std::string MaskKey(std::string_view key);

}  // namespace quorvane::base::log
