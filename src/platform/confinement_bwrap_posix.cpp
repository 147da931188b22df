#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/text.hpp"
#include "platform/confinement.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/posix_util.hpp"
#include "platform/process.hpp"

namespace quorvane::platform {
namespace {

// Where the distributions install bubblewrap, looked at before the search path.
constexpr std::string_view kSystemPlaces[] = {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"};

constexpr auto kProbeTimeout = std::chrono::seconds(10);

bool Absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// `p` is `root` or lies below it.
bool AtOrBelow(std::string_view p, std::string_view root) {
  if (root == "/") return true;
  return p == root || (base::StartsWith(p, root) && p.size() > root.size() && p[root.size()] == '/');
}

constexpr auto kHostStartTimeout = std::chrono::seconds(10);

// The sandboxes that stay up between commands, one per set of mounts: a command of a
// workspace whose mounts are unchanged enters the running one instead of building its
// own. A workspace whose mounts change (a file appeared that must be hidden) gets a new
// one; the old one takes no new command and leaves after its last. Each host holds the
// read end of a pipe whose write end only this process has: when this process ends,
// every host leaves with it.
class HostPool {
 public:
  explicit HostPool(std::string helper) : helper_(std::move(helper)) {}
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;
  ~HostPool() {
    std::lock_guard lock(mu_);
    for (auto& [key, h] : hosts_) Retire(h);
    ReapRetired();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& helper() const { return helper_; }

  // The socket of the running host for `mounts` under `root`, started now when there is
  // none; nullopt when no host can run here (the caller builds a sandbox per command).
  // `scratch` are the sandbox's own writable folders, emptied whenever no command runs.
  std::optional<std::string> SocketFor(const std::string& bwrap, const std::vector<std::string>& mounts,
                                       const std::string& root, const std::vector<std::string>& scratch) {
    std::string key;
    for (const auto& m : mounts) {
      key += m;
      key += '\0';
    }
    std::lock_guard lock(mu_);
    if (broken_) return std::nullopt;
    ReapRetired();
    if (auto it = hosts_.find(key); it != hosts_.end()) {
      if (Alive(it->second)) return it->second.socket;
      Retire(it->second);
      hosts_.erase(it);
    }
    // The workspace's earlier mounts are let go.
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      if (it->second.root == root || hosts_.size() >= kMaxHosts) {
        Retire(it->second);
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
    auto h = Start(bwrap, mounts, root, scratch);
    if (!h) {
      broken_ = true;
      return std::nullopt;
    }
    std::string socket = h->socket;
    hosts_.emplace(std::move(key), std::move(*h));
    return socket;
  }

 private:
  static constexpr size_t kMaxHosts = 8;

  struct Host {
    std::string root;
    std::string socket;
    pid_t pid = 0;
    int lifeline = -1;  // write end
  };

  static bool Alive(const Host& h) {
    int status;
    return h.pid > 0 && waitpid(h.pid, &status, WNOHANG) == 0;
  }

  void Retire(Host& h) {
    if (h.lifeline >= 0) close(h.lifeline);
    h.lifeline = -1;
    ::unlink(h.socket.c_str());
    if (h.pid > 0) retired_.push_back(h.pid);
  }

  void ReapRetired() {
    std::erase_if(retired_, [](pid_t pid) {
      int status;
      return waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  std::optional<Host> Start(const std::string& bwrap, const std::vector<std::string>& mounts,
                            const std::string& root, const std::vector<std::string>& scratch) {
    if (dir_.empty()) {
      std::string tmpl = "/tmp/qv-sandbox-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
      dir_ = tmpl;
    }
    Host h;
    h.root = root;
    h.socket = fmt::format("{}/h{}.sock", dir_, ++serial_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (h.socket.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, h.socket.c_str(), h.socket.size() + 1);
    Fd listening(AboveStdio(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    Fd null_in(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    Fd null_out(AboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    Fd life_r, life_w, ready_r, ready_w;
    if (!listening || !null_in || !null_out ||
        ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listening.get(), 64) != 0 || !MakePipe(life_r, life_w) || !MakePipe(ready_r, ready_w)) {
      ::unlink(h.socket.c_str());
      return std::nullopt;
    }

    SpawnSpec spec;
    spec.args = {bwrap};
    spec.args.insert(spec.args.end(), mounts.begin(), mounts.end());
    spec.args.insert(spec.args.end(), {"--ro-bind", helper_, helper_, "--unshare-all", "--cap-drop", "ALL",
                                       "--new-session", "--chdir", "/", "--", helper_, "serve", "3", "4", "5"});
    spec.args.insert(spec.args.end(), scratch.begin(), scratch.end());
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    spec.stdin_fd = null_in.get();
    spec.stdout_fd = null_out.get();  // never the protocol channel
    spec.stderr_fd = STDERR_FILENO;
    spec.extra_fds = {listening.get(), life_r.get(), ready_w.get()};
    auto spawned = Spawn(spec);
    // The host's copy of the socket is the only one: with the host gone, a command is
    // refused, never left waiting.
    listening.Reset();
    life_r.Reset();
    ready_w.Reset();
    if (!spawned) {
      ::unlink(h.socket.c_str());
      return std::nullopt;
    }
    h.pid = spawned->pid;
    pollfd p{ready_r.get(), POLLIN, 0};
    char byte = 0;
    int polled;
    do {
      polled = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHostStartTimeout).count()));
    } while (polled < 0 && errno == EINTR);
    if (polled != 1 || ::read(ready_r.get(), &byte, 1) != 1) {
      ::kill(h.pid, SIGKILL);
      int status;
      ::waitpid(h.pid, &status, 0);
      ::unlink(h.socket.c_str());
      return std::nullopt;
    }
    h.lifeline = life_w.Release();
    return h;
  }

  const std::string helper_;
  std::mutex mu_;
  std::map<std::string, Host> hosts_;
  std::vector<pid_t> retired_;
  std::string dir_;
  int serial_ = 0;
  bool broken_ = false;
};

// The relay program beside this one, or the one kSandboxHelperEnv names; empty when
// there is none (every command then builds its own sandbox).
std::string FindHelper() {
  if (auto named = env::Lookup(kSandboxHelperEnv)) return Absolute(*named) && ::access(named->c_str(), X_OK) == 0 ? *named : "";
  const std::string self = ExecutablePath();
  if (self.empty()) return "";
  const std::string beside = (std::filesystem::path(self).parent_path() / "quorvane-sandbox").string();
  return ::access(beside.c_str(), X_OK) == 0 ? beside : "";
}

class Bubblewrap : public Confiner {
 public:
  Bubblewrap(std::string program, std::string helper) : program_(std::move(program)) {
    if (!helper.empty()) hosts_ = std::make_unique<HostPool>(std::move(helper));
  }

  std::string_view Name() const override { return "bubblewrap"; }

  base::Status Ready() const override {
    std::call_once(probed_, [this] { ready_ = Probe(); });
    return ready_;
  }

  base::Result<std::vector<std::string>> Wrap(const Confinement& c,
                                              const std::vector<std::string>& args) const override {
    if (program_.empty()) return base::Fail("bubblewrap is not installed");
    if (!Absolute(c.root)) return base::Fail(base::Errorf("sandbox root {} is not absolute", c.root));
    if (args.empty()) return base::Fail("sandbox: no program to run");
    auto mounts = Mounts(c);
    if (!mounts) return base::Fail(mounts.error());
    const std::string& dir = c.dir.empty() ? c.root : c.dir;
    // A plain command enters the sandbox kept for these mounts. A command on a terminal
    // of its own keeps that terminal only in a sandbox of its own, and a build works in
    // a throwaway copy made for it, or with writable folders of its own.
    if (hosts_ && !c.terminal && !c.scratch && c.kept.empty()) {
      std::vector<std::string> scratch{"/tmp", "/var/tmp", "/run"};
      scratch.insert(scratch.end(), c.emptied.begin(), c.emptied.end());
      for (const auto& h : c.hidden) {
        if (h.dir && AtOrBelow(h.path, c.root) && h.path != c.root) scratch.push_back(h.path);
      }
      if (auto socket = hosts_->SocketFor(program_, *mounts, c.root, scratch)) {
        std::vector<std::string> a{hosts_->helper(), "enter", *socket, "--dir", dir};
        for (const auto& name : c.unset) a.insert(a.end(), {"--unset", name});
        for (const auto& [name, value] : c.env) a.insert(a.end(), {"--set", name, value});
        a.emplace_back("--");
        a.insert(a.end(), args.begin(), args.end());
        return a;
      }
    }
    std::vector<std::string> a{program_};
    a.insert(a.end(), mounts->begin(), mounts->end());
    auto add = [&a](std::initializer_list<std::string_view> words) {
      for (auto w : words) a.emplace_back(w);
    };
    add({"--unshare-all", "--cap-drop", "ALL", "--die-with-parent"});
    if (!c.terminal) add({"--new-session"});
    for (const auto& name : c.unset) add({"--unsetenv", name});
    for (const auto& [name, value] : c.env) add({"--setenv", name, value});
    add({"--chdir", dir, "--"});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

 private:
  // The file system the program sees, as bubblewrap's arguments.
  static base::Result<std::vector<std::string>> Mounts(const Confinement& c) {
    std::vector<std::string> a;
    auto add = [&a](std::initializer_list<std::string_view> words) {
      for (auto w : words) a.emplace_back(w);
    };
    add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp",
         "--tmpfs", "/run"});
    for (const auto& e : c.emptied) {
      if (!Absolute(e)) return base::Fail(base::Errorf("sandbox folder {} is not absolute", e));
      add({"--tmpfs", e});
    }
    // A picked folder is a small file system of its own, so that the emptying of the
    // folder that holds it between commands leaves it alone; it is made read-only last,
    // once everything below it is in place.
    for (const auto& p : c.picked) {
      if (!Absolute(p.path)) continue;
      add({"--tmpfs", p.path});
      for (const auto& [name, target] : p.links) add({"--symlink", target, p.path + "/" + name});
      for (const auto& name : p.files) add({"--ro-bind-try", p.path + "/" + name, p.path + "/" + name});
    }
    for (const auto& r : c.readable) {
      if (Absolute(r)) add({"--ro-bind-try", r, r});
    }
    for (const auto& g : c.git_dirs) {
      if (Absolute(g)) add({"--ro-bind-try", g, g});
    }
    for (const auto& [path, source] : c.substitutes) {
      if (Absolute(path) && Absolute(source)) add({"--ro-bind-try", source, path});
    }
    for (const auto& k : c.kept) {
      if (Absolute(k)) add({"--bind", k, k});
    }
    if (c.scratch) {
      add({"--bind", *c.scratch, c.root});
      for (const auto& p : c.passthrough) {
        if (AtOrBelow(p, c.root)) add({"--ro-bind-try", p, p});
      }
    } else {
      add({"--ro-bind", c.root, c.root});
    }
    for (const auto& h : c.hidden) {
      if (!AtOrBelow(h.path, c.root) || h.path == c.root) continue;
      if (h.dir) {
        add({"--tmpfs", h.path});
      } else {
        add({"--ro-bind", c.empty_file.empty() ? std::string("/dev/null") : c.empty_file, h.path});
      }
    }
    // A folder emptied above that the workspace shows again (the workspace holds the
    // home folder) is emptied once more.
    for (const auto& e : c.emptied) {
      if (AtOrBelow(e, c.root) && e != c.root) add({"--tmpfs", e});
    }
    for (const auto& p : c.picked) {
      if (Absolute(p.path)) add({"--remount-ro", p.path});
    }
    return a;
  }

  base::Status Probe() const {
    if (program_.empty()) {
      return base::Fail(
          "bubblewrap is not installed (looked in /usr/bin, /bin, /usr/local/bin and the search path; the Debian "
          "package \"bubblewrap\" provides it)");
    }
    if (!Absolute(program_)) return base::Fail(base::Errorf("bubblewrap path {} is not absolute", program_));
    if (!FileExists(program_)) return base::Fail(base::Errorf("bubblewrap not found at {}", program_));
    ProcessOptions o;
    o.args = {program_, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
              "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--", "true"};
    o.combine_output = true;
    o.collect_limit = 4096;
    o.timeout = kProbeTimeout;
    auto r = RunProcess(base::Context::Background(), std::move(o));
    if (!r) return base::Fail(base::Error::Wrap("bubblewrap cannot start", r.error()));
    if (auto st = r->Check(); !st) {
      std::string said(base::TrimSpace(r->stdout_text));
      if (said.empty()) said = st.error().message();
      return base::Fail(base::Errorf("bubblewrap cannot start: {}", said));
    }
    return base::Ok();
  }

  std::string program_;
  std::unique_ptr<HostPool> hosts_;  // null: no relay program, a sandbox per command
  mutable std::once_flag probed_;
  mutable base::Status ready_;
};

}  // namespace

namespace detail {

std::string FindBubblewrap(const std::vector<std::string>& places, std::string_view search_path,
                           std::string_view here) {
  for (const auto& place : places) {
    if (FileExists(place)) return place;
  }
  for (const auto& entry : base::Split(search_path, ":")) {
    if (!Absolute(entry)) continue;
    std::string dir = std::filesystem::path(entry).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (Absolute(here) && here != "/" && AtOrBelow(dir, here)) continue;
    const std::string candidate = dir + "/bwrap";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace detail

std::shared_ptr<const Confiner> NewBubblewrap(std::string program) {
  if (program.empty()) {
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).lexically_normal().string();
    program = detail::FindBubblewrap({std::begin(kSystemPlaces), std::end(kSystemPlaces)}, env::Get("PATH"),
                                     ec ? std::string() : here);
  }
  return std::make_shared<Bubblewrap>(std::move(program), FindHelper());
}

std::shared_ptr<const Confiner> SystemConfiner() {
  static const std::shared_ptr<const Confiner> confiner = [] {
    if (auto named = env::Lookup(kBubblewrapEnv); named && !named->empty()) return NewBubblewrap(*named);
    return NewBubblewrap({});
  }();
  return confiner;
}

}  // namespace quorvane::platform
