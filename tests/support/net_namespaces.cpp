/*
 * Builds two network namespaces joined by a virtual cable and moves the constructing thread into
 * one of them. Each namespace lives as long as a sleeping child process or an open descriptor
 * keeps it, so the children's process ids are the handles by which the scripts, the descriptors
 * and later mounts find it. The constructor stops at the first failure, keeps its text and moves
 * the thread only as its last step. Destruction runs the other way: thread back first, then
 * descriptors, then children.
 */
#include "support/net_namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "platform/process.hpp"

namespace quorvane::test {

namespace {

using namespace std::chrono_literals;

// A process that sets up a namespace with `script` and then holds it open, started with
// `unshare` and these flags; its id once it said "ready".
struct Holder {
  std::unique_ptr<platform::Process> process;
  int pid = 0;
};

std::string Start(const std::vector<std::string>& unshare_flags, const std::string& script,
                  const std::vector<std::string>& env, Holder& out) {
  struct Said {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
  };
  // Shared with the output callbacks, which stay with the process after this function has
  // returned.
  auto said = std::make_shared<Said>();
  platform::ProcessOptions o;
  o.args = {"unshare"};
  o.args.insert(o.args.end(), unshare_flags.begin(), unshare_flags.end());
  // `set -e` ends the shell at the first failing command, so "ready" is printed only after the
  // whole script worked. The final `exec` turns the shell into the sleeper under the same process
  // id.
  o.args.insert(o.args.end(), {"--", "sh", "-c", "set -e\n" + script + "\necho ready\nexec sleep 100000\n"});
  o.extra_env = env;
  o.on_stdout = [said](std::string_view s) {
    std::lock_guard lock(said->mu);
    said->out.append(s);
    said->cv.notify_all();
  };
  o.on_stderr = [said](std::string_view s) {
    std::lock_guard lock(said->mu);
    said->err.append(s);
  };
  auto p = platform::Process::Start(base::Context::Background(), std::move(o));
  if (!p) return "unshare did not start: " + p.error().message();
  out.process = std::move(*p);
  // Without `--fork`, unshare becomes the shell and then the sleeper, so this id is the one whose
  // /proc/<pid>/ns entries name the new namespaces.
  out.pid = out.process->Pid();
  std::unique_lock lock(said->mu);
  if (!said->cv.wait_for(lock, 30s, [&] { return said->out.find("ready") != std::string::npos; })) {
    return "a network namespace could not be set up (are we allowed to? we need root):\n" + said->err;
  }
  return "";
}

}  // namespace

NetNamespaces::NetNamespaces() {
  for (const char* tool : {"unshare", "nsenter", "ip", "mount"}) {
    if (!platform::LookPath(tool)) {
      Fail(fmt::format("`{}` is missing: these tests make network namespaces with util-linux's unshare and nsenter "
                       "and iproute2's ip",
                       tool));
      return;
    }
  }
  // `thread-self`, since setns moves one thread and not the process: /proc/self would show the
  // main thread's namespace.
  original_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_fd_ < 0) {
    Fail(fmt::format("cannot open this thread's network namespace: {}", std::strerror(errno)));
    return;
  }
  Holder remote, machine;
  // The remote side comes first because the other script needs its process id to put the far end
  // of the cable there.
  if (auto err = Start({"--net"}, "ip link set lo up", {}, remote); !err.empty()) {
    Fail(err);
    return;
  }
  remote_ = std::move(remote.process);
  remote_pid_ = remote.pid;
  const std::string script = fmt::format(
      "ip link set lo up\n"
      "ip link add qv-own type veth peer name qv-far netns \"$REMOTE\"\n"
      "ip addr add {0}/24 dev qv-own\n"
      "ip link set qv-own up\n"
      "nsenter --net=/proc/\"$REMOTE\"/ns/net sh -c 'ip addr add {1}/24 dev qv-far && ip link set qv-far up'",
      kOwnAddress, kRemoteAddress);
  // Private propagation keeps mounts made in this namespace from showing up in the one it was
  // copied from.
  if (auto err = Start({"--net", "--mount", "--propagation", "private"}, script,
                       {"REMOTE=" + std::to_string(remote_pid_)}, machine);
      !err.empty()) {
    Fail(err);
    return;
  }
  machine_ = std::move(machine.process);
  machine_pid_ = machine.pid;
  machine_fd_ = ::open(fmt::format("/proc/{}/ns/net", machine_pid_).c_str(), O_RDONLY | O_CLOEXEC);
  remote_fd_ = ::open(fmt::format("/proc/{}/ns/net", remote_pid_).c_str(), O_RDONLY | O_CLOEXEC);
  if (machine_fd_ < 0 || remote_fd_ < 0) {
    Fail(fmt::format("cannot open the namespaces: {}", std::strerror(errno)));
    return;
  }
  Enter(machine_fd_);
}

NetNamespaces::~NetNamespaces() {
  // Still -1 when the constructor stopped before opening it; the thread was not moved then.
  if (original_fd_ >= 0) {
    if (::setns(original_fd_, CLONE_NEWNET) != 0) std::abort();  // a thread left elsewhere breaks later tests
    ::close(original_fd_);
  }
  for (int fd : {machine_fd_, remote_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  for (auto* p : {machine_.get(), remote_.get()}) {
    if (!p) continue;
    p->Kill();
    p->Wait();
  }
}

// A descriptor of -1 is passed over, so after a failed construction InRemote runs its function in
// whatever namespace the thread is in.
void NetNamespaces::Enter(int fd) {
  if (fd >= 0 && ::setns(fd, CLONE_NEWNET) != 0) Fail(fmt::format("setns: {}", std::strerror(errno)));
}

bool NetNamespaces::Fail(std::string why) {
  // The first failure is kept, as later ones tend to follow from it. The constant false lets
  // BindFile fail in one return statement.
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool NetNamespaces::BindFile(const std::string& from, const std::string& to) {
  if (machine_pid_ == 0) return Fail("no machine namespace to bind " + to + " in");
  platform::ProcessOptions o;
  // With process id 412 the command is `nsenter --mount=/proc/412/ns/mnt --wd=/ -- mount --bind
  // from to`. It runs from "/", so both paths should be absolute.
  o.args = MountPrefix("/");
  o.args.insert(o.args.end(), {"mount", "--bind", from, to});
  o.on_stdout = [](std::string_view) {};
  std::string err;
  o.on_stderr = [&err](std::string_view s) { err.append(s); };
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  if (!r || r->exit_code != 0) return Fail(fmt::format("mount --bind {} {} failed: {}", from, to, err));
  return true;
}

// Enters the mount namespace alone; no `--net` is given, so the network is the one the starting
// process already has.
std::vector<std::string> NetNamespaces::MountPrefix(const std::string& dir) const {
  // Entering a mount namespace starts at its root: the folder is named again.
  return {"nsenter", fmt::format("--mount=/proc/{}/ns/mnt", machine_pid_), "--wd=" + dir, "--"};
}

}  // namespace quorvane::test
