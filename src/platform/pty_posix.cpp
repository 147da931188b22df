/*
 * Runs a program on a new pseudo-terminal and passes its output and input through the controlling
 * side. Start opens both sides, hands the far one to the child and keeps the other in Impl. Read
 * and Write borrow that descriptor by a use count, so a Close from another thread neither pulls it
 * away mid-call nor lets its number be reused. One mutex guards the descriptor and the exit state,
 * which lets Kill, Close and Wait overlap.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/core.h>

#include "platform/posix_util.hpp"
#include "platform/pty.hpp"

namespace quorvane::platform {

using base::Error;

struct Pty::Impl {
  pid_t pid = 0;
  WakePipe wake;

  std::mutex mu;
  std::condition_variable cv;
  int master = -1;
  // While this is above zero the descriptor stays open even after a close; the last user then
  // closes it.
  int users = 0;  // reads and writes in progress on `master`
  bool closed = false;
  bool reaped = false;
  // Set while one caller of Wait collects the child; other callers sleep on `cv` until `exit` is
  // filled.
  bool waiting = false;
  std::optional<ProcessExit> exit;

  // Takes a use of the descriptor; -1 once closed.
  int Acquire() {
    std::lock_guard lk(mu);
    if (closed || master < 0) return -1;
    ++users;
    return master;
  }
  void ReleaseUse() {
    std::lock_guard lk(mu);
    if (--users == 0 && closed && master >= 0) {
      ::close(master);
      master = -1;
    }
  }
  void CloseMaster() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      if (users == 0 && master >= 0) {
        ::close(master);
        master = -1;
      }
    }
    // Comes after `closed` is set, so a Read woken by it finds the flag and returns the end.
    wake.Wake();
  }
  void KillGroup() {
    std::lock_guard lk(mu);
    // Once reaped, the pid may belong to another process, so no signal goes out then.
    if (pid > 0 && !reaped) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    }
  }
};

Pty::Pty(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pty::~Pty() {
  // The kill must come first: Wait would otherwise block for as long as the program chose to run.
  impl_->KillGroup();
  impl_->CloseMaster();
  Wait();
}

base::Result<std::unique_ptr<Pty>> Pty::Start(const PtyOptions& opts) {
  auto fail = [](std::string_view what) {
    return base::Fail(Error(fmt::format("{}: {}", what, ErrnoText(errno))));
  };
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  Fd master(AboveStdio(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (!master) return fail("open pseudo-terminal");
  if (::grantpt(master.get()) != 0) return fail("grantpt");
  if (::unlockpt(master.get()) != 0) return fail("unlockpt");
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail("ptsname");
  Fd slave(AboveStdio(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (!slave) return fail(fmt::format("open {}", name));
  winsize ws{};
  // Set before the program starts, so its first look at the window size already finds these
  // values.
  ws.ws_row = opts.rows;
  ws.ws_col = opts.cols;
  ::ioctl(slave.get(), TIOCSWINSZ, &ws);

  SpawnSpec spec;
  spec.args = opts.args;
  spec.dir = opts.dir;
  spec.env = opts.env;
  spec.extra_env = opts.extra_env;
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = slave.get();
  spec.new_session = true;
  auto spawned = Spawn(spec);
  if (!spawned) return base::Fail(spawned.error());
  // With this copy left open, the terminal would still have a holder after the program ended, and
  // Read would never see the end.
  slave.Reset();

  auto impl = std::make_unique<Impl>();
  impl->pid = spawned->pid;
  impl->master = master.Release();
  return std::unique_ptr<Pty>(new Pty(std::move(impl)));
}

int Pty::Pid() const { return impl_->pid; }

base::Result<std::string> Pty::Read(size_t max) {
  int fd = impl_->Acquire();
  if (fd < 0) return std::string();
  struct Releaser {
    Impl* impl;
    ~Releaser() { impl->ReleaseUse(); }
  } releaser{impl_.get()};
  // A zero-byte read returns 0, which would pass for the end of output, so at least one byte is
  // asked for.
  std::string buf(max == 0 ? 1 : max, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wake.read_fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Error(fmt::format("read terminal: {}", ErrnoText(errno))));
    }
    {
      std::lock_guard lk(impl_->mu);
      // Checked before the drain, so the wake-up of a close stays in the pipe for other blocked
      // reads.
      if (impl_->closed) return std::string();
    }
    if (fds[1].revents) impl_->wake.Drain();
    // Tests for any event, not just POLLIN: a hang-up must also reach the read below, which
    // reports the end.
    if (!fds[0].revents) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Linux reports EIO once no process holds the terminal open any more: that is
    // the end of the output, not a failure.
    if (n == 0 || errno == EIO) return std::string();
    return base::Fail(Error(fmt::format("read terminal: {}", ErrnoText(errno))));
  }
}

base::Status Pty::Write(std::string_view data) {
  int fd = impl_->Acquire();
  if (fd < 0) return base::Fail(Error("write terminal: file already closed"));
  struct Releaser {
    Impl* impl;
    ~Releaser() { impl->ReleaseUse(); }
  } releaser{impl_.get()};
  if (!WriteAllNoSigpipe(fd, data)) {
    return base::Fail(Error(fmt::format("write terminal: {}", ErrnoText(errno))));
  }
  return {};
}

void Pty::Kill() { impl_->KillGroup(); }

void Pty::Close() { impl_->CloseMaster(); }

ProcessExit Pty::Wait() {
  Impl& im = *impl_;
  {
    std::unique_lock lk(im.mu);
    im.cv.wait(lk, [&] { return im.exit.has_value() || !im.waiting; });
    if (im.exit) return *im.exit;
    im.waiting = true;
  }
  // Learn of the end without reaping, so the group id stays reserved while KillGroup
  // might still use it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(im.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ProcessExit result;
  result.pid = im.pid;
  // Held across both the reaping and `reaped`, so KillGroup never runs between them. The child has
  // already ended by now, so waitpid has nothing to wait for.
  std::lock_guard lk(im.mu);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(im.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  im.reaped = true;
  // A program that returns 3 gives exit_code 3; one ended by SIGKILL gives signal 9.
  if (r == im.pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (r == im.pid && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  im.exit = result;
  im.waiting = false;
  im.cv.notify_all();
  return result;
}

}  // namespace quorvane::platform
