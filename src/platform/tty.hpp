// The terminal a full-screen program draws on: raw keyboard input, the window size and
// its changes, and reads that a context can end. Also the redirection of standard error
// to a file while such a program owns the screen.
//
//   auto tty = platform::Tty::OpenStdio();          // fails when either side is no terminal
//   if (auto st = (*tty)->EnterRaw(); !st) ...
//   auto in = (*tty)->Read(ctx, std::chrono::milliseconds(50));
//   if (in.resized) size = (*tty)->Size();
//   (*tty)->Write(frame);                             // the whole frame, one write
//   (*tty)->Restore();                                // also done by the destructor
//
// Only one Tty may be in raw mode at a time: the window-size signal has one handler per
// process. Restore puts back exactly the modes EnterRaw found.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform {

struct TtySize {
  int cols = 0;
  int rows = 0;
  bool operator==(const TtySize&) const = default;
};

// What one Read brought; several fields may be set at once.
struct TtyInput {
  std::string bytes;     // keyboard bytes as the terminal sent them
  bool resized = false;  // the window changed size since the previous Read
  bool closed = false;   // the terminal is gone (hang-up, end of input, read error)
};

class Tty {
 public:
  // Standard input and standard output, which must both be terminals ("standard input
  // is not a terminal", "standard output is not a terminal").
  [[nodiscard]] static base::Result<std::unique_ptr<Tty>> OpenStdio();
  // Any two descriptors of one terminal (a pseudo-terminal's side in tests); the caller
  // keeps them open for the Tty's life and closes them after.
  [[nodiscard]] static base::Result<std::unique_ptr<Tty>> Open(int in_fd, int out_fd);
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  // Saves the input side's modes and switches to raw input: no echo, no line editing,
  // no signals from keys, no output processing. Starts watching the window size.
  [[nodiscard]] base::Status EnterRaw();
  // Puts back the saved modes and stops watching the size; does nothing when not raw.
  void Restore();

  // The window's size; {0, 0} when the terminal does not tell.
  TtySize Size() const;
  // Waits until input arrives, the window is resized, the terminal closes, `timeout`
  // passes (nullopt: no limit) or `ctx` ends; returns what happened (all fields empty
  // after a time-out or the end of ctx).
  TtyInput Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Writes all of `bytes`, retrying short and interrupted writes.
  [[nodiscard]] base::Status Write(std::string_view bytes);

  struct Impl;

 private:
  explicit Tty(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when both standard input and standard output are terminals.
bool StdioIsTerminal();

// Sends the process's standard error to a file until the guard ends, then restores it.
// The file is opened for appending, created with mode 0600 and set to 0600 when it
// already exists (it may hold prompts and answers). An empty path sends standard error
// to the null device.
class StderrRedirect {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<StderrRedirect>> To(const std::string& path);
  ~StderrRedirect();
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  explicit StderrRedirect(int saved) : saved_(saved) {}
  int saved_ = -1;
};

}  // namespace quorvane::platform
