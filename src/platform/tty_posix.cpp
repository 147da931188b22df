/*
 * Puts a terminal into raw mode, gathers its keys and resizes through one poll, and sends standard
 * error elsewhere for a while. Read waits on three descriptors: the input, a pipe the SIGWINCH
 * handler writes to, and a wake pipe signalled when the context ends. EnterRaw publishes the write
 * end of the signal pipe in g_winch_fd and Restore withdraws it, so resizes are noted only in raw
 * mode. Writes take a lock, so frames from two threads do not mix.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/core.h>

#include "platform/posix_util.hpp"
#include "platform/tty.hpp"

namespace quorvane::platform {
namespace {

// The window-size signal writes one byte into this pipe; the Tty in raw mode polls it.
std::atomic<int> g_winch_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs in signal context, so it uses only a lock-free atomic load and write, and puts errno back
// for the code it interrupted.
extern "C" void NoteWindowChange(int) {
  int saved = errno;
  int fd = g_winch_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char c = 1;
    // The pipe is non-blocking: when it is full this byte is lost, but the bytes already there
    // still report the resize.
    ssize_t unused = ::write(fd, &c, 1);
    (void)unused;
  }
  errno = saved;
}

// Stops at the first read that brings nothing, so the descriptor must be non-blocking; otherwise
// this would hang once the pipe is empty.
void DrainFd(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct Tty::Impl {
  int in = -1, out = -1;
  std::mutex write_mu;
  termios saved{};
  bool raw = false;
  struct sigaction old_winch {};
  Fd winch_r, winch_w;
  WakePipe wake;
};

Tty::Tty(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tty::~Tty() { Restore(); }

bool StdioIsTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

base::Result<std::unique_ptr<Tty>> Tty::OpenStdio() {
  if (::isatty(STDIN_FILENO) != 1) return base::Fail("standard input is not a terminal");
  if (::isatty(STDOUT_FILENO) != 1) return base::Fail("standard output is not a terminal");
  return Open(STDIN_FILENO, STDOUT_FILENO);
}

base::Result<std::unique_ptr<Tty>> Tty::Open(int in_fd, int out_fd) {
  if (::isatty(in_fd) != 1) return base::Fail("terminal input is not a terminal");
  auto impl = std::make_unique<Impl>();
  impl->in = in_fd;
  impl->out = out_fd;
  if (!MakePipe(impl->winch_r, impl->winch_w)) return base::Fail("create pipe: " + ErrnoText(errno));
  SetNonBlocking(impl->winch_r.get());
  SetNonBlocking(impl->winch_w.get());
  return std::unique_ptr<Tty>(new Tty(std::move(impl)));
}

base::Status Tty::EnterRaw() {
  Impl& t = *impl_;
  // A second call must not get past here: it would save the raw modes over the original ones and
  // Restore would have nothing to go back to.
  if (t.raw) return base::Ok();
  if (::tcgetattr(t.in, &t.saved) != 0) return base::Fail("read terminal modes: " + ErrnoText(errno));
  termios raw = t.saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(t.in, TCSANOW, &raw) != 0) return base::Fail("set raw terminal mode: " + ErrnoText(errno));
  t.raw = true;
  // Published before the handler is installed, so the first signal already finds the pipe.
  g_winch_fd.store(t.winch_w.get());
  struct sigaction sa {};
  sa.sa_handler = NoteWindowChange;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &t.old_winch);
  return base::Ok();
}

void Tty::Restore() {
  Impl& t = *impl_;
  if (!t.raw) return;
  ::sigaction(SIGWINCH, &t.old_winch, nullptr);
  g_winch_fd.store(-1);
  ::tcsetattr(t.in, TCSANOW, &t.saved);
  t.raw = false;
}

TtySize Tty::Size() const {
  winsize ws{};
  // The output side is asked first, the input side only when that fails.
  if (::ioctl(impl_->out, TIOCGWINSZ, &ws) != 0 && ::ioctl(impl_->in, TIOCGWINSZ, &ws) != 0) return {};
  return {.cols = ws.ws_col, .rows = ws.ws_row};
}

TtyInput Tty::Read(const base::Context& ctx, std::optional<std::chrono::milliseconds> timeout) {
  Impl& t = *impl_;
  TtyInput got;
  uint64_t hook = ctx.OnDone([&t] { t.wake.Wake(); });
  const auto deadline = timeout ? std::optional(base::Clock::now() + *timeout) : std::nullopt;
  while (!ctx.Done()) {
    int wait_ms = -1;
    if (deadline) {
      // Worked out again on each pass, so early wake-ups do not stretch the wait: of 50 ms with 20
      // spent, 30 are left.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    pollfd fds[3] = {{.fd = t.in, .events = POLLIN, .revents = 0},
                     {.fd = t.winch_r.get(), .events = POLLIN, .revents = 0},
                     {.fd = t.wake.read_fd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      got.closed = true;
      break;
    }
    if (n == 0) break;
    // This only empties the pipe; the loop condition decides whether ctx has ended, so a wake left
    // over from an earlier Read just causes one more pass.
    if (fds[2].revents != 0) t.wake.Drain();
    if (fds[1].revents != 0) {
      DrainFd(t.winch_r.get());
      got.resized = true;
    }
    // Input is taken before a hang-up is looked at, so the last bytes sent are still delivered and
    // a later Read reports the closing.
    if ((fds[0].revents & POLLIN) != 0) {
      char buf[4096];
      ssize_t r = ::read(t.in, buf, sizeof buf);
      if (r > 0) {
        got.bytes.assign(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        got.closed = true;
      }
    } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      got.closed = true;
    }
    if (!got.bytes.empty() || got.resized || got.closed) break;
  }
  ctx.RemoveOnDone(hook);
  return got;
}

base::Status Tty::Write(std::string_view bytes) {
  std::lock_guard lock(impl_->write_mu);
  if (!WriteAllNoSigpipe(impl_->out, bytes)) return base::Fail("write to terminal: " + ErrnoText(errno));
  return base::Ok();
}

base::Result<std::unique_ptr<StderrRedirect>> StderrRedirect::To(const std::string& path) {
  const char* target = path.empty() ? "/dev/null" : path.c_str();
  Fd file(::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return base::Fail(fmt::format("open {}: {}", target, ErrnoText(errno)));
  if (!path.empty() && ::fchmod(file.get(), 0600) != 0) {
    return base::Fail(fmt::format("chmod {}: {}", target, ErrnoText(errno)));
  }
  // The copy gets number 3 or higher, so it cannot land on a standard descriptor that happens to
  // be closed, and programs started by exec do not inherit it.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return base::Fail("save standard error: " + ErrnoText(errno));
  // Text buffered so far belongs to the old target, so it goes out before the switch.
  std::fflush(stderr);
  if (::dup2(file.get(), STDERR_FILENO) < 0) {
    // Kept because the close below may overwrite errno before the message is built.
    int err = errno;
    ::close(saved);
    return base::Fail("redirect standard error: " + ErrnoText(err));
  }
  return std::unique_ptr<StderrRedirect>(new StderrRedirect(saved));
}

StderrRedirect::~StderrRedirect() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
}

}  // namespace quorvane::platform
