#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/confinement.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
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

// The sandbox's own empty, writable folders (besides the emptied home).
constexpr std::string_view kPrivateFolders[] = {"/tmp", "/var/tmp", "/run"};

// Where the distributions install env(1), which starts bubblewrap with nothing of the
// caller's environment but the confinement's own.
constexpr std::string_view kEnvPlaces[] = {"/usr/bin/env", "/bin/env"};

// Every mount bubblewrap makes reads the whole mount table again, so the time to build
// a sandbox grows with the square of its mounts; bubblewrap also takes at most 9,000
// arguments. The workspace's folders rebuilt without their hidden entries stay within
// this many mounts; beyond it, a folder's hidden entries are shown empty in place.
constexpr size_t kRebuildMountBudget = 400;

std::string Parent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

std::string Name(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// The entry of a rebuilt folder as it is shown again: a link recreated, anything else
// bound from the original.
struct ShownEntry {
  std::string path;
  std::optional<std::string> link;  // the link's target
};

// The entries of `folder` (absolute), each with what a link holds; empty when it cannot
// be listed (a folder that went away is shown empty).
std::vector<ShownEntry> ListForRebuild(const std::string& folder) {
  std::vector<ShownEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    ShownEntry e{it->path().string(), std::nullopt};
    if (it->is_symlink(ec)) {
      auto target = std::filesystem::read_symlink(it->path(), ec);
      if (ec) continue;  // went away since the listing
      e.link = target.string();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The entries of `paths` (all strictly below `tree`) that lie below no other.
std::set<std::string> Outermost(const std::set<std::string>& paths, const std::string& tree) {
  std::set<std::string> out;
  for (const auto& h : paths) {
    bool below_other = false;
    for (std::string p = Parent(h); p != tree && AtOrBelow(p, tree) && !below_other; p = Parent(p)) {
      below_other = paths.contains(p);
    }
    if (!below_other) out.insert(h);
  }
  return out;
}

// Components below `root` ("/ws/a/b" below "/ws": 2).
size_t DepthBelow(std::string_view p, std::string_view root) {
  return static_cast<size_t>(std::count(p.begin() + static_cast<std::ptrdiff_t>(root == "/" ? 0 : root.size()), p.end(), '/'));
}

// How a tree is shown less its hidden entries: each folder that directly holds a hidden
// entry becomes an empty folder into which its other entries are bound again, so a
// hidden name is not even listed. When the budget cannot pay for that, folders that
// hold hidden entries are hidden whole, from the deepest up. When even that does not
// fit (a hidden entry in a folder of thousands of entries near the top), the folders
// the budget cannot pay for are shown whole, each of their hidden entries covered by an
// empty file or folder: its name is listed there, nothing of it can be read.
struct Rebuilt {
  bool whole_hidden = false;                           // the tree itself is not shown
  std::vector<std::pair<std::string, std::vector<ShownEntry>>> folders;  // parents first
  std::vector<std::string> covered;                    // hidden entries covered in place
  size_t mounts = 0;
};

Rebuilt PlanRebuild(const std::string& tree, const std::set<std::string>& hidden_in) {
  // Hidden entries strictly below the tree, none below another (a folder hidden whole
  // takes what is below it along).
  std::set<std::string> hidden;
  for (const auto& h : hidden_in) {
    if (h == tree) return {.whole_hidden = true};
    if (AtOrBelow(h, tree)) hidden.insert(h);
  }
  hidden = Outermost(hidden, tree);
  // Each folder that directly holds one of `hide`, with the entries it shows again and
  // what it costs rebuilt: the empty folder, its remount read-only, a bind per entry (a
  // link is made, not bound).
  struct Holder {
    std::vector<std::string> inside;
    std::vector<ShownEntry> shown;
    size_t cost = 2;
  };
  auto holders_of = [&](const std::set<std::string>& hide) {
    std::map<std::string, Holder> by_parent;  // sorted: a folder before those below it
    for (const auto& h : hide) by_parent[Parent(h)].inside.push_back(h);
    for (auto& [folder, holder] : by_parent) {
      for (auto& e : ListForRebuild(folder)) {
        if (hide.contains(e.path) || by_parent.contains(e.path)) continue;
        holder.cost += e.link ? 0 : 1;
        holder.shown.push_back(std::move(e));
      }
    }
    return by_parent;
  };
  auto rebuild_all = [](std::map<std::string, Holder>& by_parent) {
    Rebuilt r;
    for (auto& [folder, holder] : by_parent) {
      r.mounts += holder.cost;
      r.folders.emplace_back(folder, std::move(holder.shown));
    }
    return r;
  };
  auto total = [](const std::map<std::string, Holder>& by_parent) {
    size_t n = 0;
    for (const auto& [folder, holder] : by_parent) n += holder.cost;
    return n;
  };
  auto exact = holders_of(hidden);
  if (total(exact) <= kRebuildMountBudget) return rebuild_all(exact);
  // Too many: hide whole every folder at one depth that holds a hidden entry, from the
  // deepest depth up, until the rest fits.
  size_t deepest = 0;
  for (const auto& h : hidden) deepest = std::max(deepest, DepthBelow(Parent(h), tree));
  for (size_t depth = deepest; depth >= 1; --depth) {
    std::set<std::string> coarse;
    for (const auto& h : hidden) {
      std::string p = h;
      while (DepthBelow(p, tree) > depth) p = Parent(p);
      coarse.insert(p);
    }
    const std::set<std::string> kept = Outermost(coarse, tree);
    auto holders = holders_of(kept);
    if (total(holders) <= kRebuildMountBudget) {
      base::log::Warnf("sandbox: {} hidden entries under {} need too many mounts; {} folders are hidden whole",
                       hidden.size(), tree, kept.size());
      return rebuild_all(holders);
    }
  }
  // The cheapest folders are rebuilt while the budget lasts; the rest are covered.
  std::vector<std::pair<size_t, std::string>> costs;
  for (const auto& [folder, holder] : exact) costs.emplace_back(holder.cost, folder);
  std::sort(costs.begin(), costs.end());
  std::set<std::string> rebuilt;
  size_t spent = 0;
  for (const auto& [cost, folder] : costs) {
    if (spent + cost > kRebuildMountBudget) break;
    spent += cost;
    rebuilt.insert(folder);
  }
  Rebuilt r;
  r.mounts = spent;
  for (auto& [folder, holder] : exact) {
    if (rebuilt.contains(folder)) {
      r.folders.emplace_back(folder, std::move(holder.shown));
    } else {
      r.covered.insert(r.covered.end(), holder.inside.begin(), holder.inside.end());
    }
  }
  base::log::Warnf("sandbox: {} folders under {} hold too many entries to be shown without their hidden names; "
                   "{} hidden entries there are shown empty",
                   exact.size() - rebuilt.size(), tree, r.covered.size());
  return r;
}

constexpr std::string_view kHostProgram = "/quorvane-sandbox";
constexpr auto kHostStartWait = std::chrono::seconds(10);

// The sandboxes that stay up between commands, one per workspace, each for one set of
// mounts: a command of a workspace whose mounts are unchanged enters the running one
// instead of building its own.
//
// A workspace's host is reached at one socket name for the life of the pool. A workspace
// whose mounts change (a file appeared that must be hidden) gets a new host, bound under
// a name of its own and then renamed over the workspace's, so a command that enters at
// any moment reaches a host: the new one, or the old one, which serves every connection
// made before it was let go and leaves after its last command. Each host holds the read
// end of a pipe whose write end only this process has: when this process ends, every
// host leaves with it.
//
// A host that is slow to start is not waited for beyond kHostStartWait: the commands
// meanwhile build a sandbox each, and the host is used once it is up. A host that cannot
// start is tried again when the workspace's mounts change, or a minute later.
class HostPool {
 public:
  explicit HostPool(std::string helper) : helper_(std::move(helper)) {}
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;
  ~HostPool() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::none_of(roots_.begin(), roots_.end(), [](const auto& r) { return r.second.starting; });
    });
    for (auto& [root, r] : roots_) {
      if (r.host) Retire(*r.host);
      if (r.pending) Abandon(*r.pending);
    }
    ReapRetired();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& helper() const { return helper_; }

  // The socket of the running host of `root` for `key` (its mounts, and whatever else
  // must match), started now when there is none; nullopt when none runs for it now (the
  // caller builds a sandbox for its command). `mounts` are bubblewrap's mount arguments;
  // `scratch` the sandbox's own writable folders, emptied whenever no command runs.
  // `base_key` is the key of the earlier picture this one adds `added` to (hidden paths
  // that appeared since), when it is one (see Cover); empty otherwise.
  std::optional<std::string> SocketFor(const std::string& bwrap, const std::vector<std::string>& mounts,
                                       const std::string& key, const std::string& root,
                                       const std::vector<std::string>& scratch, const std::string& base_key = {},
                                       const std::vector<HiddenPath>& added = {}) {
    std::unique_lock lock(mu_);
    ReapRetired();
    if (!PrepareDir()) return std::nullopt;
    if (!roots_.contains(root)) MakeRoom();
    Root& r = roots_[root];
    r.used = ++uses_;
    if (r.socket.empty()) r.socket = fmt::format("{}/w{}.sock", dir_, ++serial_);
    for (;;) {
      if (r.host && r.host->key == key) {
        if (Alive(*r.host)) return r.socket;
        Retire(*r.host);
        r.host.reset();
      }
      if (!r.starting) break;
      cv_.wait(lock);  // another command is starting this workspace's host: its outcome decides
    }
    // A host started earlier that was slow: used once it is up.
    if (r.pending && r.pending->key == key) {
      switch (Poll(*r.pending, 0)) {
        case Readiness::kReady:
          return Install(r);
        case Readiness::kWaiting:
          return std::nullopt;
        case Readiness::kFailed:
          Fail(r, key, "the kept-up sandbox ended while it started");
          return std::nullopt;
      }
    }
    if (r.pending) Abandon(*r.pending);
    r.pending.reset();
    if (r.failed_key == key && Clock::now() - r.failed_at < kRetryAfter) return std::nullopt;

    r.starting = true;
    const std::string temp = fmt::format("{}/s{}.sock", dir_, ++serial_);
    lock.unlock();
    std::string why;
    auto started = Start(bwrap, mounts, key, scratch, temp, &why);
    if (started) {
      started->base_key = base_key.empty() ? key : base_key;
      for (const auto& a : added) started->covered.insert(a.path);
    }
    Readiness ready = started ? Poll(*started, static_cast<int>(std::chrono::milliseconds(kHostStartWait).count()))
                              : Readiness::kFailed;
    lock.lock();
    r.starting = false;
    cv_.notify_all();
    if (ready == Readiness::kFailed) {
      if (started) Abandon(*started);
      Fail(r, key, why.empty() ? "the kept-up sandbox ended while it started" : why);
      return std::nullopt;
    }
    r.pending = std::move(started);
    if (ready == Readiness::kWaiting) {
      Note(fmt::format("the kept-up sandbox did not start within {} s", kHostStartWait.count()));
      return std::nullopt;
    }
    return Install(r);
  }

  // The socket of the workspace's running host for `key` when it was started for an
  // earlier picture (`base_key`) that this one differs from only by the hidden paths
  // `added` that appeared since: each folder holding one the host does not hide yet is
  // rebuilt in it, as a new host would show it (its entries as they are now, less
  // `hidden`). nullopt when there is no such host, a folder holds too many entries to
  // rebuild or directly holds one of `emptied` (shown as an empty folder of its own), or
  // rebuilding failed: the caller then goes the usual way (SocketFor), which starts a
  // host for `key`.
  std::optional<std::string> Cover(const std::string& root, const std::string& key, const std::string& base_key,
                                   const std::vector<HiddenPath>& added, const std::vector<HiddenPath>& hidden,
                                   const std::vector<std::string>& emptied) {
    std::unique_lock lock(mu_);
    auto it = roots_.find(root);
    if (cover_broken_ || it == roots_.end()) return std::nullopt;
    Root& r = it->second;
    if (r.starting || !r.host || !Alive(*r.host)) return std::nullopt;
    Host& h = *r.host;
    if (h.key != key && h.base_key != base_key) return std::nullopt;
    std::vector<std::string> fresh;
    std::map<std::string, std::vector<std::string>> folders;  // each folder to rebuild, the names it hides
    for (const auto& a : added) {
      if (!h.covered.contains(a.path) && Absolute(a.path) && Parent(a.path) != a.path) {
        fresh.push_back(a.path);
        folders.try_emplace(Parent(a.path));
      }
    }
    if (h.key != key && !fresh.empty()) {
      for (const auto& e : emptied) {
        if (folders.contains(Parent(e))) return std::nullopt;
      }
      std::set<std::string> hidden_paths;
      for (const auto& e : hidden) hidden_paths.insert(e.path);
      for (const auto& e : hidden) {
        if (auto f = folders.find(Parent(e.path)); f != folders.end()) f->second.push_back(Name(e.path));
      }
      ProcessOptions o;
      o.args = {helper_, "cover", "", "", "--"};
      for (const auto& [folder, hide] : folders) {
        std::vector<std::string> keep;
        const auto listed = ListForRebuild(folder);
        std::error_code ec;
        if (listed.empty() && !std::filesystem::is_empty(folder, ec) && !ec) return std::nullopt;  // not listed
        for (const auto& e : listed) {
          if (!hidden_paths.contains(e.path)) keep.push_back(Name(e.path));
        }
        if (keep.size() + 2 > kRebuildMountBudget) return std::nullopt;  // a new host shows it as it can
        o.args.push_back(folder);
        for (const std::vector<std::string>* names : {&std::as_const(keep), &hide}) {
          o.args.push_back(std::to_string(names->size()));
          o.args.insert(o.args.end(), names->begin(), names->end());
        }
      }
      if (!Identify(h)) return std::nullopt;
      o.args[2] = std::to_string(h.sandbox_pid);
      o.args[3] = std::to_string(h.mntns);
      o.env = std::vector<std::string>{};
      o.combine_output = true;
      o.collect_limit = 4096;
      o.timeout = std::chrono::seconds(10);
      auto ran = RunProcess(base::Context::Background(), std::move(o));
      if (!ran || !ran->Success()) {
        // Not again in this process: every later new picture gets a host of its own.
        cover_broken_ = true;
        base::log::Warnf("sandbox: cannot cover new hidden files in the kept-up sandbox ({}); each new one starts "
                         "a new sandbox",
                         ran ? std::string(base::TrimSpace(ran->stdout_text)) : ran.error().message());
        return std::nullopt;
      }
      base::log::Debugf("sandbox: covered {} new hidden entries in the kept-up sandbox of {}", fresh.size(), root);
      h.covered.insert(fresh.begin(), fresh.end());
    }
    h.key = key;
    r.used = ++uses_;
    return r.socket;
  }

  // Once after commands began to build a sandbox each because the kept-up one could not
  // start: a sentence saying so and why; empty otherwise.
  std::string TakeNotice() {
    std::lock_guard lock(mu_);
    return std::exchange(notice_, std::string());
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxRoots = 8;
  static constexpr auto kRetryAfter = std::chrono::seconds(60);

  struct Host {
    std::string key;
    std::string base_key;           // the picture new hidden paths are covered from
    std::set<std::string> covered;  // hidden paths added to that picture, hidden here
    int info = -1;                  // read end: bubblewrap says which processes it made
    pid_t sandbox_pid = 0;          // the sandbox's first process, once known
    uint64_t mntns = 0;             // its mount namespace
    std::string socket;  // where it listens: its own name until it is installed
    pid_t pid = 0;
    int lifeline = -1;   // write end
    int ready = -1;      // read end, until it said it is ready
  };
  struct Root {
    std::string socket;  // the name the workspace's commands enter by
    std::optional<Host> host;
    std::optional<Host> pending;  // started, not ready yet
    bool starting = false;
    std::string failed_key;
    Clock::time_point failed_at;
    uint64_t used = 0;
  };
  enum class Readiness { kReady, kWaiting, kFailed };

  bool PrepareDir() {
    if (!dir_.empty()) return true;
    // A short private folder: a socket's name has a small limit.
    auto made = MakeTempDir("qv-sandbox-");
    if (made && made->string().size() + 24 < sizeof(sockaddr_un{}.sun_path)) {
      dir_ = made->string();
      return true;
    }
    if (made) {
      std::error_code ec;
      std::filesystem::remove(*made, ec);
    }
    std::string tmpl = "/tmp/qv-sandbox-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    return true;
  }

  // With kMaxRoots workspaces served, the one used longest ago is let go.
  void MakeRoom() {
    while (roots_.size() >= kMaxRoots) {
      auto oldest = roots_.end();
      for (auto it = roots_.begin(); it != roots_.end(); ++it) {
        if (!it->second.starting && (oldest == roots_.end() || it->second.used < oldest->second.used)) oldest = it;
      }
      if (oldest == roots_.end()) return;
      if (oldest->second.host) Retire(*oldest->second.host);
      if (oldest->second.pending) Abandon(*oldest->second.pending);
      ::unlink(oldest->second.socket.c_str());
      roots_.erase(oldest);
    }
  }

  static bool Alive(const Host& h) {
    int status;
    return h.pid > 0 && waitpid(h.pid, &status, WNOHANG) == 0;
  }

  // Whether `h` said it is ready, waiting up to `wait_ms`.
  static Readiness Poll(Host& h, int wait_ms) {
    pollfd p{h.ready, POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&p, 1, wait_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) return Alive(h) ? Readiness::kWaiting : Readiness::kFailed;
    char byte = 0;
    if (polled != 1 || ::read(h.ready, &byte, 1) != 1) return Readiness::kFailed;
    ::close(h.ready);
    h.ready = -1;
    return Readiness::kReady;
  }

  // The pending host becomes the workspace's: its socket takes the workspace's name
  // (atomically: a command entering now reaches one host or the other), and the host
  // it replaces serves what it was handed, then leaves.
  std::optional<std::string> Install(Root& r) {
    Host h = std::move(*r.pending);
    r.pending.reset();
    if (::rename(h.socket.c_str(), r.socket.c_str()) != 0) {
      Abandon(h);
      Fail(r, h.key, fmt::format("cannot name its socket: {}", std::strerror(errno)));
      return std::nullopt;
    }
    h.socket = r.socket;
    if (r.host) Retire(*r.host);
    r.host = std::move(h);
    r.failed_key.clear();
    told_ = false;
    return r.socket;
  }

  void Fail(Root& r, const std::string& key, const std::string& why) {
    r.failed_key = key;
    r.failed_at = Clock::now();
    Note(why);
  }

  void Note(const std::string& why) {
    if (told_) return;
    told_ = true;
    notice_ = fmt::format("Confined commands now build a sandbox each, which is slower: {}.", why);
    base::log::Warnf("sandbox: {}", notice_);
  }

  // Reads, once, which process is the sandbox's first and its mount namespace, as
  // bubblewrap wrote them when it started it.
  static bool Identify(Host& h) {
    if (h.sandbox_pid > 0) return true;
    if (h.info < 0) return false;
    std::string text;
    char buf[1024];
    while (text.size() < 16384 && text.find('}') == std::string::npos) {
      pollfd p{h.info, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) break;
      const ssize_t n = ::read(h.info, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(h.info);
    h.info = -1;
    auto info = base::json::Parse(text);
    if (!info) return false;
    const int64_t pid = base::json::GetInt(*info, "child-pid");
    const int64_t mntns = base::json::GetInt(*info, "mnt-namespace");
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || mntns <= 0) return false;
    h.mntns = static_cast<uint64_t>(mntns);
    h.sandbox_pid = static_cast<pid_t>(pid);
    return true;
  }

  // Let go: takes no new connection, serves those it has, leaves after its last command.
  void Retire(Host& h) {
    if (h.info >= 0) ::close(h.info);
    h.info = -1;
    if (h.lifeline >= 0) ::close(h.lifeline);
    h.lifeline = -1;
    if (h.pid > 0) retired_.push_back(h.pid);
    h.pid = 0;
  }

  // A host never installed: ended at once.
  void Abandon(Host& h) {
    if (h.pid > 0) ::kill(h.pid, SIGKILL);
    if (h.ready >= 0) ::close(h.ready);
    h.ready = -1;
    ::unlink(h.socket.c_str());
    Retire(h);
  }

  void ReapRetired() {
    std::erase_if(retired_, [](pid_t pid) {
      int status;
      return waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  // Starts a host listening at `socket`; it says it is ready through Host::ready.
  std::optional<Host> Start(const std::string& bwrap, const std::vector<std::string>& mounts, const std::string& key,
                            const std::vector<std::string>& scratch, const std::string& socket, std::string* why) {
    Host h;
    h.key = key;
    h.socket = socket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (h.socket.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, h.socket.c_str(), h.socket.size() + 1);
    Fd listening(AboveStdio(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    Fd null_in(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    Fd null_out(AboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    Fd life_r, life_w, ready_r, ready_w, info_r, info_w;
    if (!listening || !null_in || !null_out || !MakePipe(info_r, info_w) ||
        ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listening.get(), 128) != 0 || !MakePipe(life_r, life_w) || !MakePipe(ready_r, ready_w)) {
      *why = fmt::format("cannot make its socket: {}", std::strerror(errno));
      ::unlink(h.socket.c_str());
      return std::nullopt;
    }

    SpawnSpec spec;
    spec.args = {bwrap};
    spec.args.insert(spec.args.end(), mounts.begin(), mounts.end());
    // The host's own program at a place of its own, outside anything the mounts show
    // or hide.
    spec.args.insert(spec.args.end(), {"--ro-bind", helper_, std::string(kHostProgram), "--remount-ro", "/",
                                       "--unshare-all", "--cap-drop", "ALL", "--new-session", "--chdir", "/",
                                       "--info-fd", "6", "--",
                                       std::string(kHostProgram), "serve", "3", "4", "5"});
    spec.args.insert(spec.args.end(), scratch.begin(), scratch.end());
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    spec.stdin_fd = null_in.get();
    spec.stdout_fd = null_out.get();  // never the protocol channel
    spec.stderr_fd = STDERR_FILENO;
    spec.extra_fds = {listening.get(), life_r.get(), ready_w.get(), info_w.get()};
    auto spawned = Spawn(spec);
    // The host's copy of the socket is the only one: with the host gone, a command is
    // refused, never left waiting.
    listening.Reset();
    life_r.Reset();
    ready_w.Reset();
    info_w.Reset();
    if (!spawned) {
      *why = fmt::format("cannot start bubblewrap: {}", spawned.error().message());
      ::unlink(h.socket.c_str());
      return std::nullopt;
    }
    h.pid = spawned->pid;
    h.lifeline = life_w.Release();
    h.ready = ready_r.Release();
    h.info = info_r.Release();
    return h;
  }

  const std::string helper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Root> roots_;
  std::vector<pid_t> retired_;
  std::string dir_;
  uint64_t serial_ = 0;
  uint64_t uses_ = 0;
  std::string notice_;
  bool told_ = false;
  bool cover_broken_ = false;  // covering failed once: new pictures get new hosts
};

// The relay programs the confiners of this process use.
std::mutex g_relays_mu;
std::set<std::string, std::less<>>& Relays() {
  static auto* relays = new std::set<std::string, std::less<>>();  // outlives every process
  return *relays;
}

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
    if (!helper.empty()) {
      {
        std::lock_guard lock(g_relays_mu);
        Relays().insert(helper);
      }
      hosts_ = std::make_unique<HostPool>(std::move(helper));
    }
    for (auto place : kEnvPlaces) {
      if (FileExists(place)) {
        env_ = std::string(place);
        break;
      }
    }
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
    // Mounts named by what they are made from: the hidden paths by their view, when it
    // names them (Confinement::view), so a workspace of many hidden paths has its mounts
    // made once, not for every command.
    std::string key;
    std::string base_key;  // the same for the picture this one adds new hidden paths to
    std::shared_ptr<const std::vector<std::string>> mounts;
    if (c.view != 0 && !c.scratch) {
      key = fmt::format("{}\n{}\n{}\n{}\n", c.view, c.root, c.empty_file, c.empty_dir);
      for (const auto* list : {&c.emptied, &c.readable, &c.system, &c.git_dirs, &c.kept}) {
        for (const auto& p : *list) {
          key += p;
          key += '\0';
        }
        key += '\n';
      }
      for (const auto& h : c.covered) {
        key += h.path;
        key += '\0';
      }
      key += '\n';
      for (const auto& p : c.picked) {
        key += p.path;
        key += '\0';
        for (const auto& [name, target] : p.links) key += name + '\0' + target + '\0';
        for (const auto& name : p.files) key += name + '\0';
        key += '\n';
      }
      for (const auto& r : c.replaced) {
        key += r.source;
        key += '\0';
        key += r.path;
        key += '\0';
      }
      if (c.view_base != 0 && c.view_base != c.view) {
        base_key = fmt::format("{}\n", c.view_base) + key.substr(key.find('\n') + 1);
      }
      // A picture that only adds hidden paths to the one the workspace's host shows is
      // served by that host once they are covered in it: no new sandbox, no new mounts.
      if (hosts_ && !base_key.empty() && !c.terminal && c.kept.empty()) {
        if (auto socket = hosts_->Cover(c.root, key, base_key, c.view_added, c.hidden, c.emptied)) {
          return EnterArgs(*socket, c, args);
        }
      }
      std::lock_guard lock(mounts_mu_);
      if (auto it = mounts_made_.find(key); it != mounts_made_.end()) mounts = it->second;
    }
    if (!mounts) {
      auto made = detail::BubblewrapMounts(c);
      if (!made) return base::Fail(made.error());
      mounts = std::make_shared<const std::vector<std::string>>(std::move(*made));
      if (key.empty()) {
        key = "0\n";
        for (const auto& m : *mounts) {
          key += m;
          key += '\0';
        }
      } else {
        std::lock_guard lock(mounts_mu_);
        if (mounts_made_.size() >= kMountsKept) mounts_made_.erase(mounts_made_.begin());
        mounts_made_[key] = mounts;
      }
    }
    const std::string& dir = c.dir.empty() ? c.root : c.dir;
    // A plain command enters the sandbox kept for these mounts. A command on a terminal
    // of its own keeps that terminal only in a sandbox of its own, and a build works in
    // a throwaway copy made for it, or with writable folders of its own.
    if (hosts_ && !c.terminal && !c.scratch && c.kept.empty()) {
      if (auto socket = hosts_->SocketFor(program_, *mounts, key, c.root, WritableFolders(c), base_key,
                                          c.view_added)) {
        return EnterArgs(*socket, c, args);
      }
    }
    // bubblewrap and the first process it starts inside (which any program there can
    // read the environment of) get the confinement's environment and nothing else.
    if (env_.empty()) return base::Fail("sandbox: env(1) is not installed");
    if (base::Contains(program_, "=")) return base::Fail(base::Errorf("bubblewrap path {} holds \"=\"", program_));
    std::vector<std::string> a{env_, "-i"};
    for (const auto& [name, value] : c.env) {
      if (!name.empty() && !base::Contains(name, "=")) a.push_back(name + "=" + value);
    }
    a.push_back(program_);
    a.insert(a.end(), mounts->begin(), mounts->end());
    auto add = [&a](std::initializer_list<std::string_view> words) {
      for (auto w : words) a.emplace_back(w);
    };
    add({"--remount-ro", "/", "--unshare-all", "--cap-drop", "ALL", "--die-with-parent"});
    if (!c.terminal) add({"--new-session"});
    add({"--chdir", dir, "--"});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  std::string TakeNotice() const override { return hosts_ ? hosts_->TakeNotice() : std::string(); }

 private:
  // The command line that runs `args` in the kept-up sandbox listening at `socket`.
  std::vector<std::string> EnterArgs(const std::string& socket, const Confinement& c,
                                     const std::vector<std::string>& args) const {
    std::vector<std::string> a{hosts_->helper(), "enter", socket, "--dir", c.dir.empty() ? c.root : c.dir};
    for (const auto& [name, value] : c.env) a.insert(a.end(), {"--set", name, value});
    a.emplace_back("--");
    a.insert(a.end(), args.begin(), args.end());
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

  static constexpr size_t kMountsKept = 8;

  std::string program_;
  std::string env_;                  // env(1)
  std::unique_ptr<HostPool> hosts_;  // null: no relay program, a sandbox per command
  mutable std::mutex mounts_mu_;
  mutable std::map<std::string, std::shared_ptr<const std::vector<std::string>>> mounts_made_;
  mutable std::once_flag probed_;
  mutable base::Status ready_;
};

}  // namespace

std::vector<std::string> WritableFolders(const Confinement& c) {
  std::vector<std::string> out(std::begin(kPrivateFolders), std::end(kPrivateFolders));
  for (const auto& e : c.emptied) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

namespace detail {

base::Result<std::vector<std::string>> BubblewrapMounts(const Confinement& c) {
  auto check = [](const std::string& p, std::string_view what) -> base::Status {
    if (!Absolute(p)) return base::Fail(base::Errorf("sandbox {} {} is not absolute", what, base::Quote(p)));
    return base::Ok();
  };
  if (auto st = check(c.root, "root"); !st) return base::Fail(st.error());
  for (const auto& e : c.emptied) {
    if (auto st = check(e, "folder"); !st) return base::Fail(st.error());
  }
  std::vector<std::string> a;
  auto add = [&a](std::initializer_list<std::string_view> words) {
    for (auto w : words) a.emplace_back(w);
  };
  std::vector<std::string> read_only_again;  // rebuilt folders, made read-only at the end

  // The system's programs, libraries and configuration, each as it is on the machine.
  for (const auto& s : c.system) {
    struct stat st{};
    if (!Absolute(s) || ::lstat(s.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(s, ec);
      if (!ec) add({"--symlink", target.string(), s});
    } else if (S_ISDIR(st.st_mode)) {
      add({"--ro-bind", s, s});
    }
  }
  for (const auto& h : c.covered) {
    const bool shown = std::any_of(c.system.begin(), c.system.end(), [&](const std::string& s) { return AtOrBelow(h.path, s); });
    // One gone since it was found needs no cover (and a read-only folder cannot get one).
    struct stat st{};
    if (!shown || !Absolute(h.path) || ::lstat(h.path.c_str(), &st) != 0) continue;
    const std::string& empty = h.dir ? c.empty_dir : c.empty_file;
    if (!Absolute(empty)) return base::Fail(base::Errorf("sandbox: nothing to show in place of {}", h.path));
    add({"--ro-bind", empty, h.path});
  }
  add({"--dev", "/dev", "--proc", "/proc"});
  for (auto w : kPrivateFolders) add({"--tmpfs", w});

  // The home folder stays empty, even where the workspace is it or holds it.
  std::vector<std::string> home_below_root;
  for (const auto& e : c.emptied) {
    if (e != c.root && AtOrBelow(e, c.root)) {
      home_below_root.push_back(e);
    } else {
      add({"--tmpfs", e});
    }
  }
  const bool root_emptied = std::any_of(c.emptied.begin(), c.emptied.end(), [&](const std::string& e) { return e == c.root; });

  // The workspace, or its throwaway copy, less what is hidden.
  std::set<std::string> hidden;
  for (const auto& h : c.hidden) {
    if (Absolute(h.path)) hidden.insert(h.path);
  }
  for (const auto& e : home_below_root) hidden.insert(e);
  std::vector<std::string> cover_later;  // hidden entries shown empty in place
  auto show_tree = [&](const std::string& tree, bool bind_tree) {
    Rebuilt r = PlanRebuild(tree, hidden);
    if (r.whole_hidden) return;
    if (bind_tree && (r.folders.empty() || r.folders.front().first != tree)) add({"--ro-bind", tree, tree});
    for (const auto& [folder, entries] : r.folders) {
      add({"--tmpfs", folder});
      for (const auto& e : entries) {
        if (e.link) {
          add({"--symlink", *e.link, e.path});
        } else {
          add({"--ro-bind-try", e.path, e.path});
        }
      }
      read_only_again.push_back(folder);
    }
    cover_later.insert(cover_later.end(), r.covered.begin(), r.covered.end());
  };
  std::vector<std::string> shown_trees;
  if (root_emptied) {
    // Not even a copy of it.
  } else if (c.scratch) {
    if (auto st = check(*c.scratch, "copy"); !st) return base::Fail(st.error());
    add({"--bind", *c.scratch, c.root});
    for (const auto& p : c.passthrough) {
      if (!Absolute(p) || !AtOrBelow(p, c.root) || p == c.root || hidden.contains(p)) continue;
      add({"--ro-bind-try", p, p});
      show_tree(p, false);
      shown_trees.push_back(p);
    }
  } else {
    show_tree(c.root, true);
    shown_trees.push_back(c.root);
  }
  for (const auto& e : home_below_root) add({"--tmpfs", e});

  // What is shown again: never inside the workspace (which shows it, or hides it), nor a
  // folder that holds the workspace or the home folder.
  auto may_show_again = [&](const std::string& p) {
    if (!Absolute(p) || AtOrBelow(p, c.root) || AtOrBelow(c.root, p)) return false;
    return std::none_of(c.emptied.begin(), c.emptied.end(), [&](const std::string& e) { return AtOrBelow(e, p); });
  };
  // A picked folder is a small file system of its own, so that the emptying of the
  // folder that holds it between commands leaves it alone; it is made read-only last,
  // once everything below it is in place.
  for (const auto& p : c.picked) {
    if (!may_show_again(p.path)) continue;
    add({"--tmpfs", p.path});
    for (const auto& [name, target] : p.links) add({"--symlink", target, p.path + "/" + name});
    for (const auto& name : p.files) add({"--ro-bind-try", p.path + "/" + name, p.path + "/" + name});
    read_only_again.push_back(p.path);
  }
  for (const auto* list : {&c.readable, &c.git_dirs}) {
    for (const auto& r : *list) {
      if (may_show_again(r)) {
        add({"--ro-bind-try", r, r});
        shown_trees.push_back(r);
      }
    }
  }
  for (const auto& k : c.kept) {
    if (may_show_again(k)) add({"--bind", k, k});
  }
  for (const auto& r : c.replaced) {
    if (!Absolute(r.source) || !Absolute(r.path)) continue;
    const bool in_view = std::any_of(shown_trees.begin(), shown_trees.end(), [&](const std::string& t) { return AtOrBelow(r.path, t); });
    const bool in_home = std::any_of(c.emptied.begin(), c.emptied.end(), [&](const std::string& e) { return r.path != e && AtOrBelow(r.path, e); });
    const bool hid = std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return AtOrBelow(r.path, h); });
    if (hid || !(in_view || in_home)) continue;
    // In the emptied home it is made there; where the view shows it, it is in place.
    add({in_view ? "--ro-bind" : "--ro-bind-try", r.source, r.path});
  }
  for (const auto& h : cover_later) {
    struct stat st{};
    if (::lstat(h.c_str(), &st) != 0) continue;  // gone meanwhile: nothing to cover
    const std::string& empty = S_ISDIR(st.st_mode) ? c.empty_dir : c.empty_file;
    if (!Absolute(empty)) return base::Fail(base::Errorf("sandbox: nothing to show in place of {}", h));
    add({"--ro-bind", empty, h});
  }
  for (const auto& f : read_only_again) add({"--remount-ro", f});
  return a;
}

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

bool detail::IsRelayProgram(std::string_view path) {
  std::lock_guard lock(g_relays_mu);
  return Relays().find(path) != Relays().end();
}

std::shared_ptr<const Confiner> SystemConfiner() {
  static const std::shared_ptr<const Confiner> confiner = [] {
    if (auto named = env::Lookup(kBubblewrapEnv); named && !named->empty()) return NewBubblewrap(*named);
    return NewBubblewrap({});
  }();
  return confiner;
}

}  // namespace quorvane::platform
