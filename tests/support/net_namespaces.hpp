// Two network namespaces for a test whose traffic must stay on this machine but needs
// more than loopback:
//   "machine": where the program under test and its browser run: loopback, and
//       kOwnAddress on an interface of its own, as a server's public address or a laptop's
//       is (an address of no named private range);
//   "remote": a host of its own at kRemoteAddress, reached from "machine" over a virtual
//       cable (a veth pair): an address no interface of "machine" holds, as a site on the
//       internet is.
// Nothing is routed beyond the two. Each is held by a process started with `unshare` and
// set up with `ip` and `nsenter`; "machine" also has a mount namespace of its own, where
// files of the test can be bound over system files (/etc/resolv.conf) for the programs
// started in it. The machine's real interfaces are never touched.
//
//   test::NetNamespaces nets;                 // this thread is in "machine" from here on
//   ASSERT_EQ(nets.error(), "");              // a missing tool or a refusal, said plainly
//   test::HttpServer admin("0.0.0.0", 0);      // made here, it listens in "machine"
//   auto site = nets.InRemote([] { return std::make_unique<test::HttpServer>(test::NetNamespaces::kRemoteAddress, 0); });
//   nets.BindFile(resolv, "/etc/resolv.conf"); // for programs started through MountPrefix(dir)
//   args = nets.MountPrefix(dir) + {program, ...};
//   // destroyed: the thread back in its own namespace, the holders ended
//
// The thread that made it must also destroy it; sockets and threads made meanwhile stay
// in the namespace they were made in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform {
class Process;
}

namespace quorvane::test {

class NetNamespaces {
 public:
  static constexpr const char* kOwnAddress = "198.18.0.1";
  static constexpr const char* kRemoteAddress = "198.18.0.2";

  NetNamespaces();
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Empty when both namespaces are up and this thread is in "machine"; else what failed.
  const std::string& error() const { return error_; }

  // Runs `make` with this thread in "remote", and returns what it made.
  template <typename F>
  auto InRemote(F make) -> decltype(make()) {
    Enter(remote_fd_);
    auto out = make();
    Enter(machine_fd_);
    return out;
  }

  // Binds the file `from` over `to` in the machine's mount namespace; false (with
  // error() saying why) when it cannot.
  bool BindFile(const std::string& from, const std::string& to);
  // The arguments that start a program in the machine's mount namespace, in the folder
  // `dir` (put them before its own): it then sees the files bound there.
  std::vector<std::string> MountPrefix(const std::string& dir) const;

 private:
  void Enter(int fd);
  bool Fail(std::string why);

  std::string error_;
  std::unique_ptr<platform::Process> remote_, machine_;
  int remote_pid_ = 0, machine_pid_ = 0;
  int original_fd_ = -1, machine_fd_ = -1, remote_fd_ = -1;
};

}  // namespace quorvane::test
