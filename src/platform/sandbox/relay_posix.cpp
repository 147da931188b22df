// quorvane-sandbox: the two ends of a sandbox that stays up between commands, so that a
// confined command costs a connection and a fork instead of building a sandbox each time.
//
//   quorvane-sandbox serve LISTEN LIFELINE READY [SCRATCH]...
//     Runs inside the sandbox (bubblewrap started it with the mounts of one workspace).
//     Writes a byte to the READY pipe, then takes one connection per command on the
//     inherited LISTEN socket: the caller's standard streams (passed as descriptors), the
//     working folder, the environment and the arguments. Each command runs in a session
//     of its own; its wait status is the answer. A signal number the caller sends is
//     passed to the command's process group; a caller that goes away takes its command
//     with it. Once no command runs, whatever a command left running is killed and each
//     SCRATCH folder (the sandbox's own writable ones: /tmp, the emptied home) is emptied,
//     so the next command starts as in a new sandbox. When the LIFELINE pipe closes (the
//     program that started the sandbox let it go, or ended) no new command is taken, and
//     the host leaves after the last one.
//
//   quorvane-sandbox enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS...
//     Runs outside, where the caller started the command: hands the host at SOCKET its
//     own standard streams, the environment the names given make (nothing of its own),
//     and ARGS; passes on the signals it gets; exits with the command's code (128 + the
//     signal's number for a command a signal ended). It dies with the process that
//     started it.
//
// No library of the program is linked: this starts once per command and must start fast.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kMaxRequest = 16u << 20;  // dir, environment and arguments together
constexpr int kStreams = 3;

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

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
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

struct Command {
  int conn = -1;    // -1 once the caller has gone
  pid_t pid = 0;    // the command's process, leader of its own session and group
};

// Takes a request from `conn`: the streams, the folder, the environment and the arguments.
// Starts the command and returns its pid; 0 when the request is unusable.
pid_t Start(int conn) {
  uint32_t size = 0;
  char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
  iovec iov{&size, sizeof size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(conn, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int fds[kStreams] = {-1, -1, -1};
  int nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (nfds < kStreams) {
        fds[nfds++] = fd;
      } else {
        close(fd);
      }
    }
  }
  auto drop = [&] {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    return pid_t{0};
  };
  if (got != static_cast<ssize_t>(sizeof size) || nfds != kStreams || size == 0 || size > kMaxRequest) return drop();
  std::string body(size, '\0');
  if (!ReadAll(conn, body.data(), size) || body.back() != '\0') return drop();

  // dir \0 count \0 env... \0 args... \0
  std::vector<char*> fields;
  for (size_t at = 0; at < body.size();) {
    fields.push_back(body.data() + at);
    at = body.find('\0', at) + 1;
  }
  if (fields.size() < 3) return drop();
  char* end = nullptr;
  const unsigned long nenv = std::strtoul(fields[1], &end, 10);
  if (*end != '\0' || nenv > fields.size() - 3) return drop();
  std::vector<char*> env(fields.begin() + 2, fields.begin() + 2 + static_cast<long>(nenv));
  env.push_back(nullptr);
  std::vector<char*> args(fields.begin() + 2 + static_cast<long>(nenv), fields.end());
  args.push_back(nullptr);
  const char* dir = fields[0];

  const pid_t pid = fork();
  if (pid < 0) return drop();
  if (pid == 0) {
    setsid();
    for (int i = 0; i < kStreams; ++i) {
      if (fds[i] != i) dup2(fds[i], i);
    }
    close_range(kStreams, ~0U, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir) != 0) {
      Say(dir, std::strerror(errno));
      _exit(126);
    }
    environ = env.data();  // the search for the program uses the command's own PATH
    execvp(args[0], args.data());
    const int e = errno;
    Say(args[0], std::strerror(e));
    _exit(e == ENOENT ? 127 : 126);
  }
  drop();
  return pid;
}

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
  if (write(ready, "1", 1) != 1) return 1;
  close(ready);

  std::vector<Command> running;
  bool taking = true;
  for (;;) {
    if (!taking && running.empty()) break;
    std::vector<pollfd> p;
    p.push_back({sp[0], POLLIN, 0});
    if (taking) {
      p.push_back({lifeline, POLLIN, 0});
      p.push_back({listen_fd, POLLIN, 0});
    }
    const size_t first_conn = p.size();
    std::vector<size_t> which;
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i].conn < 0) continue;
      p.push_back({running[i].conn, POLLIN, 0});
      which.push_back(i);
    }
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // A caller that sends a signal number, or goes away.
    for (size_t k = 0; k < which.size(); ++k) {
      const short ev = p[first_conn + k].revents;
      if (ev == 0) continue;
      Command& c = running[which[k]];
      int32_t sig = 0;
      ssize_t r;
      do {
        r = read(c.conn, &sig, sizeof sig);
      } while (r < 0 && errno == EINTR);
      if (r == static_cast<ssize_t>(sizeof sig) && sig > 0 && sig < NSIG && sig != SIGSTOP) {
        kill(-c.pid, sig);
      } else if (r <= 0) {
        kill(-c.pid, SIGKILL);
        close(c.conn);
        c.conn = -1;
      }
    }
    if (taking && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      taking = false;
      close(listen_fd);
      close(lifeline);
    } else if (taking && (p[2].revents & POLLIN)) {
      const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        const pid_t pid = Start(conn);
        if (pid > 0) {
          running.push_back({conn, pid});
        } else {
          close(conn);
        }
      }
    }
    if (p[0].revents & POLLIN) {
      char drain[64];
      while (read(sp[0], drain, sizeof drain) > 0) {
      }
      bool ended = false;
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < running.size(); ++i) {
          if (running[i].pid != pid) continue;
          if (running[i].conn >= 0) {
            const int32_t st = status;
            (void)WriteAll(running[i].conn, &st, sizeof st);
            close(running[i].conn);
          }
          running.erase(running.begin() + static_cast<long>(i));
          ended = true;
          break;
        }
      }
      // Nothing a command started outlives it: with no command running, whatever is
      // left in the sandbox (a process that left its session) is ended, and what the
      // commands wrote in the sandbox's own folders is removed.
      if (ended && running.empty()) {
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
  if (argc < 3) {
    Say("usage", "enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS...");
    return 125;
  }
  const char* socket_path = argv[2];
  std::string dir = "/";
  std::vector<std::string> set;
  int i = 3;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--set" && i + 2 < argc) {
      set.push_back(std::string(argv[i + 1]) + "=" + argv[i + 2]);
      i += 2;
    } else {
      Say("unknown argument", argv[i]);
      return 125;
    }
  }
  if (i >= argc) {
    Say("no program to run", nullptr);
    return 125;
  }

  // The command's environment is the one given, whatever this process inherited.
  std::vector<std::string_view> env(set.begin(), set.end());
  std::string body = dir;
  body += '\0';
  body += std::to_string(env.size());
  body += '\0';
  for (auto e : env) {
    body.append(e);
    body += '\0';
  }
  for (; i < argc; ++i) {
    body += argv[i];
    body += '\0';
  }
  if (body.size() > kMaxRequest) {
    Say("the command and its environment are too long", nullptr);
    return 125;
  }

  int streams[kStreams];
  for (int s = 0; s < kStreams; ++s) {
    struct stat st;
    streams[s] = fstat(s, &st) == 0 ? s : open("/dev/null", O_RDWR | O_CLOEXEC);
  }

  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path) {
    Say("socket path too long", socket_path);
    return 125;
  }
  std::strcpy(addr.sun_path, socket_path);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Say("cannot reach the sandbox", std::strerror(errno));
    return 125;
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

  const uint32_t size = static_cast<uint32_t>(body.size());
  char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
  iovec iov{const_cast<uint32_t*>(&size), sizeof size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * kStreams);
  std::memcpy(CMSG_DATA(c), streams, sizeof streams);
  ssize_t sent;
  do {
    sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof size) || !WriteAll(sock, body.data(), body.size())) {
    Say("cannot reach the sandbox", std::strerror(errno));
    return 125;
  }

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
        (void)WriteAll(sock, &sig, sizeof sig);
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      int32_t status = 0;
      if (!ReadAll(sock, &status, sizeof status)) {
        Say("the sandbox ended before the command", nullptr);
        return 125;
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 125;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "enter") return Enter(argc, argv);
  if (mode == "serve" && argc >= 5) {
    int listen_fd, lifeline, ready;
    if (ParseFd(argv[2], &listen_fd) && ParseFd(argv[3], &lifeline) && ParseFd(argv[4], &ready)) {
      return Serve(listen_fd, lifeline, ready, std::vector<const char*>(argv + 5, argv + argc));
    }
  }
  Say("usage", "serve LISTEN LIFELINE READY [SCRATCH]... | enter SOCKET [--dir D] [--set NAME VALUE]... -- ARGS...");
  return 125;
}
