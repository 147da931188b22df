/*
 * Starts a child with a pipe in each direction and moves bytes over them without blocking past the
 * end of a context. Start gives the child its two ends and keeps the others in Impl, set
 * non-blocking. Read and Write try the system call first and go to WaitReady only when the pipe is
 * empty or full. Stop and Exited share `mu` and `reaped`, which keep the process id from being
 * used after the child is reaped; Read and Write take no lock.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "platform/pipe_child.hpp"
#include "platform/posix_util.hpp"

namespace quorvane::platform {

using base::Clock;
using base::Error;

struct PipeChild::Impl {
  pid_t pid = 0;
  Fd to_child;    // our end of the child's descriptor 3
  Fd from_child;  // our end of the child's descriptor 4
  // Reader and writer each have their own wake pipe: with a shared one, the first thread to drain
  // it could leave the other asleep after its context ended.
  WakePipe read_wake;
  WakePipe write_wake;

  std::mutex mu;
  bool reaped = false;

  // Waits until `fd` is ready for `events` or `ctx` ends; false when `ctx` ended.
  static bool WaitReady(const base::Context& ctx, int fd, short events, WakePipe& wake) {
    // The hook is set before the first Done check, so a context that ends between that check and
    // poll still leaves a byte that wakes poll.
    uint64_t hook = ctx.OnDone([&wake] { wake.Wake(); });
    bool ready = false;
    while (!ctx.Done()) {
      pollfd fds[2] = {{fd, events, 0}, {wake.read_fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) wake.Drain();
      // Hang-up and error flags count as ready too; the caller's next read or write then reports
      // what happened.
      if (fds[0].revents) {
        ready = true;
        break;
      }
    }
    ctx.RemoveOnDone(hook);
    return ready && !ctx.Done();
  }

  // Under mu.
  bool ExitedLocked() const {
    if (reaped) return true;
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, so its id stays taken until Stop. While the child
    // runs, WNOHANG returns 0 with si_pid still 0, which doesn't match `pid`.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
  }
};

PipeChild::PipeChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeChild::~PipeChild() { Stop(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<PipeChild>> PipeChild::Start(const PipeChildOptions& opts) {
  if (opts.args.empty()) return base::Fail(Error("exec: no program given"));
  auto pipe_err = [](std::string_view what) {
    return base::Fail(Error(fmt::format("{}: {}", what, ErrnoText(errno))));
  };
  Fd null_in(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  Fd null_out(AboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (!null_in || !null_out) return pipe_err("open /dev/null");
  Fd in_r, in_w, out_r, out_w;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w)) return pipe_err("pipe");

  SpawnSpec spec;
  spec.args = opts.args;
  spec.extra_env = opts.extra_env;
  spec.stdin_fd = null_in.get();
  spec.stdout_fd = null_out.get();
  spec.stderr_fd = null_out.get();
  // The order matters: the first becomes the child's descriptor 3, which it reads, and the second
  // its descriptor 4, which it writes.
  spec.extra_fds = {in_r.get(), out_w.get()};
  auto spawned = Spawn(spec);
  if (!spawned) return base::Fail(spawned.error());

  auto impl = std::make_unique<Impl>();
  impl->pid = spawned->pid;
  // Only our ends change: the two ends of a pipe have separate status flags, so the child's stay
  // blocking.
  SetNonBlocking(in_w.get());
  SetNonBlocking(out_r.get());
  impl->to_child = std::move(in_w);
  impl->from_child = std::move(out_r);
  return std::unique_ptr<PipeChild>(new PipeChild(std::move(impl)));
}

int PipeChild::Pid() const { return impl_->pid; }

base::Status PipeChild::Write(const base::Context& ctx, std::string_view data) {
  const int fd = impl_->to_child.get();
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data);
    if (n > 0) {
      // A full pipe may take only part of the data. Of 100000 bytes with room for 65536, the first
      // write takes 65536, the next waits for space, and 34464 remain to be sent.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Impl::WaitReady(ctx, fd, POLLOUT, impl_->write_wake)) {
        return base::Fail(ctx.Err().value_or(base::CanceledError()));
      }
      continue;
    }
    return base::Fail(Error(fmt::format("write to child: {}", ErrnoText(errno))));
  }
  return base::Ok();
}

base::Result<size_t> PipeChild::Read(const base::Context& ctx, char* buf, size_t len) {
  const int fd = impl_->from_child.get();
  for (;;) {
    // Checked before each try, so an ended context fails the read even when output is waiting.
    // Write looks at the context only once the pipe is full.
    if (auto err = ctx.Err()) return base::Fail(*err);
    ssize_t n = ::read(fd, buf, len);
    // Zero means the end of the output, so `len` must be above 0 for the caller to tell the two
    // apart.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(Error(fmt::format("read from child: {}", ErrnoText(errno))));
    }
    if (!Impl::WaitReady(ctx, fd, POLLIN, impl_->read_wake)) {
      return base::Fail(ctx.Err().value_or(base::CanceledError()));
    }
  }
}

bool PipeChild::Exited() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ExitedLocked();
}

void PipeChild::Stop(std::chrono::milliseconds grace) {
  // Held through the whole grace period, so Exited and a second Stop wait until this one finishes.
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  const auto deadline = Clock::now() + grace;
  while (!impl_->ExitedLocked() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The leader is not reaped yet, so its group id cannot have passed to anyone else:
  // whatever still runs in the group is the child's.
  if (::kill(-impl_->pid, SIGKILL) != 0 && errno == ESRCH) ::kill(impl_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Set only after the reaping, when the system may give the id to another process; later calls
  // return before they reach kill.
  impl_->reaped = true;
}

}  // namespace quorvane::platform
