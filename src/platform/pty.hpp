// A program attached to a new pseudo-terminal.
//
// The child leads a new session whose controlling terminal is the pseudo-terminal, so
// it behaves as in a terminal window (line editing, colours, prompts). The caller reads
// what it prints and writes its keyboard input through the controlling side.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace quorvane::platform {

struct PtyOptions {
  std::vector<std::string> args;  // program and arguments (looked up like ProcessOptions)
  std::string dir;                // working folder; empty keeps the current one
  std::optional<std::vector<std::string>> env;  // nullopt inherits this process's
  std::vector<std::string> extra_env;           // laid over it, later entries win
  unsigned short rows = 24;
  unsigned short cols = 80;
};

class Pty {
 public:
  // Starts the program. Where the system has no pseudo-terminals this fails.
  static base::Result<std::unique_ptr<Pty>> Start(const PtyOptions& opts);
  // Kills the program's group if it still runs, closes the terminal and reaps it.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Pid() const;

  // Blocks until output is available and returns up to `max` bytes of it. An empty
  // text means the end: the program and everything it started closed the terminal, or
  // Close was called. Errors are read failures other than that end.
  base::Result<std::string> Read(size_t max = 32 * 1024);
  // Writes input as typed keys. Fails after Close.
  base::Status Write(std::string_view data);
  // SIGKILL to the program's process group.
  void Kill();
  // Closes the controlling side; a blocked Read returns the end, later writes fail.
  void Close();
  // Waits for the program to end and reports how it ended.
  ProcessExit Wait();

  struct Impl;

 private:
  explicit Pty(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::platform
