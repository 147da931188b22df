// quorvane-sandbox: the two ends of a sandbox that stays up between commands, so that a
// confined command costs a connection and a fork instead of building a sandbox each time.
//
//   quorvane-sandbox serve LISTEN LIFELINE READY [SCRATCH]...
//     Runs inside the sandbox (bubblewrap started it with the mounts of one workspace).
//     Writes a byte to the READY pipe, then takes one connection per command on the
//     inherited LISTEN socket: the caller's standard streams (passed as descriptors), the
//     working folder, the environment and the arguments. A request is gathered as it
//     comes, beside every other caller's, so a caller that stops mid-request holds up no
//     one else. Each command runs in a session of its own; the host answers "S" once it
//     started, then the wait status. A signal number the caller sends is passed to the
//     command's process group; a caller that goes away takes its command with it. Once
//     no command runs, whatever a command left running is killed and each SCRATCH folder
//     (the sandbox's own writable ones: /tmp, the emptied home) is emptied, so the next
//     command starts as in a new sandbox. When the LIFELINE pipe closes (the program that
//     started the sandbox let it go, or ended) the connections already made are still
//     taken and served, no new one is, and the host leaves after the last command.
//
//   quorvane-sandbox enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS...
//     Runs outside, where the caller started the command: hands the host at SOCKET its
//     own standard streams, the environment the names given make (nothing of its own),
//     and ARGS; passes on the signals it gets; exits with the command's code (128 + the
//     signal's number for a command a signal ended). A request the host let go before
//     starting it (a host being replaced: SOCKET then leads to its successor) is made
//     once more. It dies with the process that started it. The program's own process
//     runner speaks this end itself (host_protocol.hpp) and starts no relay.
//
//   quorvane-sandbox cover PID MNTNS -- (FOLDER KEEP NAME... HIDE NAME...)...
//     Runs outside, for the program that started a host: joins the user and mount
//     namespaces of the sandbox whose first process is PID (its mount namespace must be
//     MNTNS, the number bubblewrap gave for it) and shows each FOLDER there rebuilt as
//     the sandbox shows a folder that holds a hidden entry: an empty, read-only folder
//     with the KEEP names (a count, then the names) bound in again, so none of the HIDE
//     names is listed or readable. A file to hide that appeared after the sandbox was
//     built then needs no new sandbox. A folder where the sandbox shows none of its HIDE
//     names is left alone. Nothing in the sandbox holds a capability, so nothing there
//     can undo it. Exits 0 once every folder is done.
//
// No library of the program is linked: this starts with each sandbox and must start fast.
#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/host_protocol.hpp"

extern char** environ;

namespace {

using quorvane::platform::host_protocol::kAnswerSize;
using quorvane::platform::host_protocol::kMaxRequest;
using quorvane::platform::host_protocol::kStreams;
constexpr size_t kMaxCallers = 256;       // connections a host holds at once
constexpr int64_t kRequestMs = 30'000;     // for a caller to send its whole request

int g_signal_pipe = -1;

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe, &b, 1);
  errno = saved;
}

void Say(const char* what, const char* detail) {
  std::string line = "quorvane-sandbox: ";
  line += what;
  if (detail && *detail) {
    line += ": ";
    line += detail;
  }
  line += '\n';
  (void)!write(2, line.data(), line.size());
}

// Say's form for a child that shares its parent's memory: nothing is allocated.
void SayFromChild(const char* what, int error) {
  const char* why = strerrordesc_np(error);
  iovec parts[] = {{const_cast<char*>("quorvane-sandbox: "), 18},
                   {const_cast<char*>(what), std::strlen(what)},
                   {const_cast<char*>(": "), 2},
                   {const_cast<char*>(why ? why : "error"), why ? std::strlen(why) : 5},
                   {const_cast<char*>("\n"), 1}};
  (void)!writev(2, parts, 5);
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ParseFd(const char* s, int* fd) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 0 || v > 1 << 20) return false;
  *fd = static_cast<int>(v);
  return true;
}

// ---- inside: the host ---------------------------------------------------------------

// One connection: first its request, gathered as it comes without ever waiting for the
// rest of it (a caller that stops mid-request holds nothing but its own slot), then the
// command it started.
struct Caller {
  int conn = -1;            // -1 once the caller has gone
  pid_t pid = 0;            // 0 while the request is still coming
  int64_t deadline_ms = 0;  // for the request to be whole
  uint32_t size = 0;        // of the body, once the header is in
  std::string head;         // the header's bytes so far
  std::string body;
  int fds[kStreams] = {-1, -1, -1};
  int nfds = 0;
  bool bad = false;         // more descriptors than streams
  std::string signals;      // a signal number's bytes so far (4 each)

  void CloseStreams() {
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts the command of a whole request: dir \0 count \0 env... \0 args... \0. Returns
// its pid; 0 when the request is unusable.
pid_t Start(Caller& c) {
  std::string& body = c.body;
  if (c.bad || c.nfds != kStreams || body.empty() || body.back() != '\0') return 0;
  std::vector<char*> fields;
  for (size_t at = 0; at < body.size();) {
    fields.push_back(body.data() + at);
    at = body.find('\0', at) + 1;
  }
  if (fields.size() < 3) return 0;
  char* end = nullptr;
  const unsigned long nenv = std::strtoul(fields[1], &end, 10);
  if (*end != '\0' || nenv > fields.size() - 3) return 0;
  std::vector<char*> env(fields.begin() + 2, fields.begin() + 2 + static_cast<long>(nenv));
  env.push_back(nullptr);
  std::vector<char*> args(fields.begin() + 2 + static_cast<long>(nenv), fields.end());
  args.push_back(nullptr);
  const char* dir = fields[0];

  // The command is started with vfork: this process is small, yet copying it for every
  // command cost milliseconds. Until it runs the command, the child shares this
  // process's memory, so it only makes system calls (its complaint too, from the stack),
  // gets no signal (they are blocked around it, and it takes the default actions before
  // unblocking), and the environment it sets for the search is this process's again once
  // it went on.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  char** const own_environ = environ;
  const pid_t pid = vfork();
  if (pid == 0) {
    setsid();
    for (int i = 0; i < kStreams; ++i) {
      if (c.fds[i] != i) dup2(c.fds[i], i);
    }
    close_range(kStreams, ~0U, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir) != 0) {
      SayFromChild(dir, errno);
      _exit(126);
    }
    environ = env.data();  // the search for the program uses the command's own PATH
    execvp(args[0], args.data());
    const int e = errno;
    SayFromChild(args[0], e);
    _exit(e == ENOENT ? 127 : 126);
  }
  environ = own_environ;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return 0;
  return pid;
}

// Takes what a caller whose request is still coming has sent, without waiting for more.
// Returns false when the caller is to be dropped (it went away, or sent a request that
// cannot be one).
bool Gather(Caller& c) {
  for (;;) {
    char buf[64 * 1024];
    char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
    const bool in_head = c.head.size() < sizeof c.size;
    const size_t want = in_head ? sizeof c.size - c.head.size() : std::min(sizeof buf, c.size - c.body.size());
    iovec iov{buf, want};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(c.conn, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m)) {
      if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS) continue;
      const size_t n = (m->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(m) + i * sizeof(int), sizeof fd);
        if (c.nfds < kStreams) {
          c.fds[c.nfds++] = fd;
        } else {
          close(fd);
          c.bad = true;
        }
      }
    }
    if (msg.msg_flags & MSG_CTRUNC) c.bad = true;
    if (got <= 0) return false;
    if (in_head) {
      c.head.append(buf, static_cast<size_t>(got));
      if (c.head.size() < sizeof c.size) continue;
      std::memcpy(&c.size, c.head.data(), sizeof c.size);
      if (c.size == 0 || c.size > kMaxRequest) return false;
      c.body.reserve(c.size);
    } else {
      c.body.append(buf, static_cast<size_t>(got));
    }
    if (c.head.size() == sizeof c.size && c.body.size() == c.size) return true;
  }
}

bool Whole(const Caller& c) { return c.head.size() == sizeof c.size && c.body.size() == c.size; }

// Sends a small answer (the start mark, the wait status) without ever waiting: the
// caller's socket holds far more than these few bytes.
void Answer(int conn, const void* data, size_t n) { (void)send(conn, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); }

// Removes what `dir` holds, on its own file system only and without following a link:
// what is mounted inside it (the workspace, a folder shown read-only) is left alone.
void Empty(const char* dir) {
  nftw(
      dir,
      [](const char* path, const struct stat*, int, struct FTW* at) {
        if (at->level > 0) (void)remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int Serve(int listen_fd, int lifeline, int ready, const std::vector<const char*>& scratch) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int sp[2];
  if (pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  g_signal_pipe = sp[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (int fd : {listen_fd, lifeline}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  if (write(ready, "1", 1) != 1) return 1;
  close(ready);

  std::vector<Caller> callers;
  bool taking = true;
  // Every connection already made is taken: the ones waiting when the host stops
  // taking new ones (its program let it go) were handed this host and are served.
  auto accept_all = [&] {
    while (callers.size() < kMaxCallers) {
      const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Caller c;
      c.conn = conn;
      c.deadline_ms = NowMs() + kRequestMs;
      callers.push_back(std::move(c));
    }
  };
  auto drop = [](Caller& c) {
    c.CloseStreams();
    if (c.conn >= 0) close(c.conn);
    c.conn = -1;
  };
  for (;;) {
    if (!taking && callers.empty()) break;
    std::vector<pollfd> p;
    p.push_back({sp[0], POLLIN, 0});
    const bool listening = taking && callers.size() < kMaxCallers;
    if (taking) p.push_back({lifeline, POLLIN, 0});
    if (listening) p.push_back({listen_fd, POLLIN, 0});
    const size_t first_conn = p.size();
    std::vector<size_t> which;
    int64_t next_deadline = -1;
    for (size_t i = 0; i < callers.size(); ++i) {
      if (callers[i].conn < 0) continue;
      p.push_back({callers[i].conn, POLLIN, 0});
      which.push_back(i);
      if (callers[i].pid == 0 && (next_deadline < 0 || callers[i].deadline_ms < next_deadline)) {
        next_deadline = callers[i].deadline_ms;
      }
    }
    int timeout = -1;
    if (next_deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(0, next_deadline - NowMs()) + 1);
    if (poll(p.data(), p.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const int64_t now = NowMs();
    // What each caller sent: more of its request, a signal number for its command, or
    // its end.
    for (size_t k = 0; k < which.size(); ++k) {
      Caller& c = callers[which[k]];
      const short ev = p[first_conn + k].revents;
      if (c.pid == 0) {
        if (ev != 0 && !Gather(c)) {
          drop(c);
        } else if (Whole(c)) {
          c.pid = Start(c);
          c.CloseStreams();
          std::string().swap(c.body);
          if (c.pid > 0) {
            Answer(c.conn, "S", 1);  // started: from here on the command is this host's
          } else {
            drop(c);
          }
        } else if (now >= c.deadline_ms) {
          drop(c);  // a request never completed
        }
        continue;
      }
      if (ev == 0) continue;
      char buf[256];
      ssize_t r;
      do {
        r = recv(c.conn, buf, sizeof buf, MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r <= 0) {
        kill(-c.pid, SIGKILL);  // a caller that goes away takes its command with it
        close(c.conn);
        c.conn = -1;
        continue;
      }
      c.signals.append(buf, static_cast<size_t>(r));
      size_t at = 0;
      for (; at + sizeof(int32_t) <= c.signals.size(); at += sizeof(int32_t)) {
        int32_t sig;
        std::memcpy(&sig, c.signals.data() + at, sizeof sig);
        if (sig > 0 && sig < NSIG && sig != SIGSTOP) kill(-c.pid, sig);
      }
      c.signals.erase(0, at);
    }
    // Callers dropped before their command started leave at once; the others stay
    // until their command's end is known.
    std::erase_if(callers, [](const Caller& c) { return c.pid == 0 && c.conn < 0; });
    if (taking && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      taking = false;
      accept_all();
      close(listen_fd);
      close(lifeline);
    } else if (listening && (p[2].revents & POLLIN)) {
      accept_all();
    }
    if (p[0].revents & POLLIN) {
      char drain[64];
      while (read(sp[0], drain, sizeof drain) > 0) {
      }
      bool ended = false;
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < callers.size(); ++i) {
          if (callers[i].pid != pid) continue;
          if (callers[i].conn >= 0) {
            const int32_t st = status;
            Answer(callers[i].conn, &st, sizeof st);
            close(callers[i].conn);
          }
          callers.erase(callers.begin() + static_cast<long>(i));
          ended = true;
          break;
        }
      }
      // Nothing a command started outlives it: with no command running, whatever is
      // left in the sandbox (a process that left its session) is ended, and what the
      // commands wrote in the sandbox's own folders is removed.
      const bool running = std::any_of(callers.begin(), callers.end(), [](const Caller& c) { return c.pid > 0; });
      if (ended && !running) {
        kill(-1, SIGKILL);
        for (const char* dir : scratch) Empty(dir);
      }
    }
  }
  kill(-1, SIGKILL);
  return 0;
}

// ---- outside: the caller's end ------------------------------------------------------

int Enter(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  namespace hp = quorvane::platform::host_protocol;
  hp::Enter request;
  std::string why, detail;
  if (!hp::ParseEnter(argc, argv, &request, &why, &detail)) {
    Say(why.c_str(), detail.c_str());
    return 125;
  }

  int streams[kStreams];
  for (int s = 0; s < kStreams; ++s) {
    struct stat st;
    streams[s] = fstat(s, &st) == 0 ? s : open("/dev/null", O_RDWR | O_CLOEXEC);
  }

  // Signals are noted before the request goes, so none is lost in between.
  int sp[2];
  if (pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return 125;
  g_signal_pipe = sp[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The host says "S" once it started the command, then sends its wait status. A host
  // that lets the connection go before "S" never started it: its program was replacing
  // it (the socket then leads to the new one) or it ended, and the request is made once
  // more. So are the signals already passed on.
  std::vector<int32_t> passed;
  for (int attempt = 0;; ++attempt) {
    const int sock = hp::SendRequest(request.socket, streams, request.body);
    if (sock < 0) {
      if (attempt == 0) continue;
      Say("cannot reach the sandbox", std::strerror(errno));
      return 125;
    }
    for (int32_t sig : passed) (void)WriteAll(sock, &sig, sizeof sig);
    bool started = false;
    char answer[kAnswerSize];
    size_t have = 0;
    for (;;) {
      pollfd p[2] = {{sock, POLLIN, 0}, {sp[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 125;
      }
      if (p[1].revents & POLLIN) {
        unsigned char b;
        while (read(sp[0], &b, 1) == 1) {
          const int32_t sig = b;
          if (!started) passed.push_back(sig);
          (void)WriteAll(sock, &sig, sizeof sig);
        }
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r;
      do {
        r = read(sock, answer + have, sizeof answer - have);
      } while (r < 0 && errno == EINTR);
      if (r > 0) {
        have += static_cast<size_t>(r);
        started = started || answer[0] == 'S';
        if (have < sizeof answer) continue;
        if (answer[0] != 'S') return 125;
        int32_t status;
        std::memcpy(&status, answer + 1, sizeof status);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 125;
      }
      close(sock);
      if (!started && attempt == 0) break;  // not taken: once more
      Say("the sandbox ended before the command", nullptr);
      return 125;
    }
  }
}

// ---- outside: hiding what appeared since the sandbox was built ----------------------

bool PlainName(std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos; }

// Shows `folder` (found from the sandbox's root `root` without following a link) rebuilt:
// an empty, read-only folder into which each of `keep` is bound again as it is shown now
// (a link made again), so none of `hide` is listed or readable there. Left as it is when
// the sandbox shows neither the folder nor any of `hide` in it. False on a failure.
bool Rebuild(int root, const char* folder, const std::vector<const char*>& keep, const std::vector<const char*>& hide) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* rel = folder + std::strspn(folder, "/");
  const int dir = static_cast<int>(*rel == '\0' ? dup(root) : syscall(SYS_openat2, root, rel, &how, sizeof how));
  if (dir < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // not shown: nothing there to hide
    Say(folder, std::strerror(errno));
    return false;
  }
  struct stat st{};
  const bool shown = std::any_of(hide.begin(), hide.end(), [&](const char* n) { return fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) == 0; });
  if (!shown) {
    close(dir);
    return true;
  }
  // Put together detached, then moved into place at once: a command running meanwhile
  // sees the folder as it was, then as it is to be.
  const int fs = static_cast<int>(syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
  if (fs < 0 || syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
      syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    Say("cannot make a folder", std::strerror(errno));
    return false;
  }
  const int made = static_cast<int>(syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, 0));
  close(fs);
  if (made < 0) {
    Say("cannot make a folder", std::strerror(errno));
    return false;
  }
  for (const char* name : keep) {
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      Say(name, std::strerror(errno));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlinkat(dir, name, target, sizeof target - 1);
      if (n < 0) return false;
      target[n] = '\0';
      if (symlinkat(target, made, name) != 0) return false;
      continue;
    }
    const int point = S_ISDIR(st.st_mode) ? mkdirat(made, name, 0755) : openat(made, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (point < 0) {
      Say(name, std::strerror(errno));
      return false;
    }
    if (!S_ISDIR(st.st_mode)) close(point);
    const int tree = static_cast<int>(syscall(SYS_open_tree, dir, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW));
    if (tree < 0 || syscall(SYS_move_mount, tree, "", made, name, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      Say(name, std::strerror(errno));
      return false;
    }
    close(tree);
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (syscall(SYS_mount_setattr, made, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0 ||
      syscall(SYS_move_mount, made, "", dir, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    Say(folder, std::strerror(errno));
    return false;
  }
  close(made);
  close(dir);
  return true;
}

int Cover(int argc, char** argv) {
  auto usage = [] {
    Say("usage", "cover PID MNTNS -- (FOLDER KEEP NAME... HIDE NAME...)...");
    return 2;
  };
  if (argc < 5 || std::string_view(argv[4]) != "--") return usage();
  char* end = nullptr;
  const long pid = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || pid <= 0) return usage();
  const unsigned long long mntns = std::strtoull(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0') return usage();
  // Each folder with the names it keeps and those it hides, checked before anything is done.
  struct Folder {
    const char* path;
    std::vector<const char*> keep, hide;
  };
  std::vector<Folder> folders;
  for (int i = 5; i < argc;) {
    Folder f{argv[i++], {}, {}};
    if (f.path[0] != '/') return usage();
    for (auto* list : {&f.keep, &f.hide}) {
      if (i >= argc) return usage();
      const unsigned long n = std::strtoul(argv[i], &end, 10);
      if (end == argv[i] || *end != '\0' || n > static_cast<unsigned long>(argc - i - 1)) return usage();
      ++i;
      for (unsigned long k = 0; k < n; ++k, ++i) {
        if (!PlainName(argv[i])) return usage();
        list->push_back(argv[i]);
      }
    }
    folders.push_back(std::move(f));
  }
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
  // The mount namespace is checked first: a process that took the number of one that
  // ended has another one, and then nothing is joined.
  const int mnt_fd = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (mnt_fd < 0 || fstat(mnt_fd, &st) != 0 || st.st_ino != mntns) {
    Say("cover", "the sandbox is gone");
    return 1;
  }
  const int user_fd = open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
  if (user_fd < 0 || setns(user_fd, CLONE_NEWUSER) != 0 || setns(mnt_fd, CLONE_NEWNS) != 0) {
    Say("cannot join the sandbox", std::strerror(errno));
    return 1;
  }
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;
  for (const auto& f : folders) {
    if (!Rebuild(root, f.path, f.keep, f.hide)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "enter") return Enter(argc, argv);
  // Having joined the sandbox's namespaces, this process sees the sandbox's /proc: it
  // leaves without the exit-time work a checking build adds, which reads its own.
  if (mode == "cover") _exit(Cover(argc, argv));
  if (mode == "serve" && argc >= 5) {
    int listen_fd, lifeline, ready;
    if (ParseFd(argv[2], &listen_fd) && ParseFd(argv[3], &lifeline) && ParseFd(argv[4], &ready)) {
      return Serve(listen_fd, lifeline, ready, std::vector<const char*>(argv + 5, argv + argc));
    }
  }
  Say("usage",
      "serve LISTEN LIFELINE READY [SCRATCH]... | enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS... | cover PID "
      "MNTNS -- (FOLDER KEEP NAME... HIDE NAME...)...");
  return 125;
}
