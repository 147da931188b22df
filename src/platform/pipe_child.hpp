// A child process that exchanges messages with this one over two pipes of its own,
// besides its standard streams: it reads on its descriptor 3 and writes on its
// descriptor 4 (what a browser started with --remote-debugging-pipe expects). The
// child leads a process group of its own; Stop ends the whole group, so helpers the
// child started go with it.
//
//   auto child = PipeChild::Start({.args = {"chromium", "--remote-debugging-pipe", ...}});
//   (*child)->Write(ctx, message);              // to the child's descriptor 3
//   auto n = (*child)->Read(ctx, buf, size);    // from its descriptor 4; 0 at the end
//   (*child)->Stop(std::chrono::seconds(1));    // grace, then SIGKILL to the group
//
// Framing is the caller's business: these are byte streams. One thread may read while
// another writes; writes from several threads must be serialised by the caller. Standard
// input reads the null device; standard output and error are discarded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvane::platform {

struct PipeChildOptions {
  // The program and its arguments; a name without a slash is looked up in PATH.
  std::vector<std::string> args;
  // "NAME=value" entries laid over this process's environment.
  std::vector<std::string> extra_env;
};

class PipeChild {
 public:
  // Fails when the program cannot be found or started.
  [[nodiscard]] static base::Result<std::unique_ptr<PipeChild>> Start(const PipeChildOptions& opts);
  // Stops the child (no grace) and closes the pipes.
  ~PipeChild();
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  int Pid() const;

  // Writes all of `data`, waiting while the pipe is full. Fails when `ctx` ends first
  // (part of the data may then have gone), or when the child no longer reads.
  [[nodiscard]] base::Status Write(const base::Context& ctx, std::string_view data);
  // Waits for output and reads what is there, at most `len` bytes: the count, 0 once
  // the child and everything it started have closed the pipe. Fails when `ctx` ends.
  [[nodiscard]] base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t len);

  // True once the child has exited (it stays unreaped until Stop).
  bool Exited() const;
  // Waits up to `grace` for the child to exit, then kills what is left of its process
  // group and reaps it. Safe to call more than once and while another thread reads.
  void Stop(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit PipeChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::platform
