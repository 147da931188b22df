#include "browser/endpoints.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/pipe_child.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"

namespace quorvane::browser {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome",
                                              "google-chrome-stable"};

// How long a closing browser gets to answer Browser.close and exit by itself before its
// process group is killed.
constexpr auto kCloseBound = 5s;
// How long the profile's removal keeps trying while processes that left the browser's
// group (its crash handler) still write into it; each try returns once the folder is
// gone, so only a machine that is slow to end them waits long.
constexpr auto kRemoveBound = 10s;
constexpr auto kRemoveRetry = 50ms;

// The protocol over the browser's pipes: one message per NUL-terminated piece.
class PipeTransport : public Transport {
 public:
  explicit PipeTransport(std::shared_ptr<platform::PipeChild> child) : child_(std::move(child)) {}

  base::Status Send(const base::Context& ctx, std::string_view message) override {
    std::string framed;
    framed.reserve(message.size() + 1);
    framed.append(message);
    framed.push_back('\0');
    std::lock_guard lock(send_mu_);
    if (broken_) return base::Fail("DevTools pipe broken by an unfinished message");
    auto st = child_->Write(ctx, framed);
    // A message cut off half-way would run into the next one.
    if (!st) broken_ = true;
    return st;
  }

  base::Result<std::string> Receive(const base::Context& ctx) override {
    for (;;) {
      if (auto msg = frames_.Next()) return std::move(*msg);
      auto n = child_->Read(ctx, buf_.data(), buf_.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("the browser closed its DevTools pipe");
      if (auto st = frames_.Feed(std::string_view(buf_.data(), *n)); !st) return base::Fail(st.error());
    }
  }

 private:
  std::shared_ptr<platform::PipeChild> child_;
  std::mutex send_mu_;
  bool broken_ = false;
  FrameReader frames_;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
};

class WebSocketTransport : public Transport {
 public:
  explicit WebSocketTransport(std::unique_ptr<platform::ws::Client> client) : client_(std::move(client)) {}
  ~WebSocketTransport() override { client_->Close(); }

  base::Status Send(const base::Context& /*ctx*/, std::string_view message) override {
    return client_->Send(message);
  }
  base::Result<std::string> Receive(const base::Context& ctx) override { return client_->Read(ctx); }

 private:
  std::unique_ptr<platform::ws::Client> client_;
};

// What the browser adds to its temporary folder's path for its singleton socket
// ("/org.chromium.Chromium.XXXXXX/SingletonSocket"), and the longest socket path.
constexpr size_t kSocketFolderRoom = 48;
constexpr size_t kSocketPathMax = 107;

// The folder of the browser's singleton socket when it lies outside the profile (the
// usual temporary folder): the profile's SingletonSocket link names it.
void RemoveSocketFolder(const std::string& profile) {
  std::error_code ec;
  const stdfs::path socket = stdfs::read_symlink(stdfs::path(profile) / "SingletonSocket", ec);
  if (ec || socket.filename() != "SingletonSocket") return;
  const stdfs::path folder = socket.parent_path();
  if (!folder.filename().string().starts_with("org.chromium.Chromium.") ||
      folder.string().starts_with(profile + "/")) {
    return;
  }
  stdfs::remove_all(folder, ec);
}

// Removes the profile; a browser process that was still closing files may keep a
// name alive for a moment.
void RemoveProfile(const std::string& dir) {
  for (const auto deadline = std::chrono::steady_clock::now() + kRemoveBound;;) {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (!stdfs::exists(dir, ec)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRemoveRetry);
  }
  base::log::Warnf("Warning: browser profile {} could not be removed", dir);
}

struct WsAddress {
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
};

base::Result<WsAddress> ParseWsAddress(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("invalid browser address {}: {}", base::Quote(url), why));
  };
  constexpr std::string_view kScheme = "ws://";
  if (url.size() < kScheme.size() || !base::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return bad("not a ws:// address");
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WsAddress a;
  if (slash != std::string_view::npos) a.path = std::string(rest.substr(slash));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the host");
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (a.host.empty()) return bad("no host");
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad("bad port");
    }
    a.port = static_cast<uint16_t>(port);
  }
  return a;
}

}  // namespace

base::Result<std::string> FindLocalBrowser(const std::string& program) {
  if (!program.empty()) {
    auto found = platform::LookPath(program);
    if (!found) return base::Fail(base::Errorf("browser {} not found", base::Quote(program)));
    return found;
  }
  for (auto name : kBrowserNames) {
    if (auto found = platform::LookPath(name)) return found;
  }
  return base::Fail(base::Error("no local browser found: install chromium, or point QUORVANE_BROWSER_URL at one",
                                base::ErrorKind::kNotFound));
}

std::vector<std::string> LocalBrowserArgs(const std::string& program, const std::string& profile, bool superuser,
                                          uint16_t proxy_port) {
  std::vector<std::string> args = {
      program,
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--user-data-dir=" + profile,
      "--remote-debugging-pipe",
      // WebRTC: no UDP, and TCP only through the proxy. Older browsers read the second name.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
  if (proxy_port != 0) {
    args.push_back(fmt::format("--proxy-server=http://127.0.0.1:{}", proxy_port));
    // "<-loopback>" takes away the browser's own exemption of loopback addresses: they go
    // through the proxy as every other address does.
    args.emplace_back("--proxy-bypass-list=<-loopback>");
  }
  // The browser refuses to run its sandbox as the superuser.
  if (superuser) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

base::Result<std::unique_ptr<LocalBrowser>> LocalBrowser::Launch(const LaunchOptions& opts) {
  auto program = FindLocalBrowser(opts.program);
  if (!program) return base::Fail(program.error());
  // A fresh profile is a few hundred synced writes (the browser's databases being
  // made): in a memory-backed folder they cost nothing, on a busy disk seconds.
  auto profile = platform::MakeTempDir(platform::ScratchDir(), "quorvane-browser-");
  if (!profile) return base::Fail(base::Error::Wrap("failed to create the browser profile", profile.error()));
  const std::string dir = profile->string();
  platform::PipeChildOptions po;
  po.args = LocalBrowserArgs(*program, dir, platform::RunningAsSuperuser(), opts.proxy_port);
  // Whatever the browser keeps beside its profile (crash reports, caches, the folder of
  // its singleton socket) stays in the private folder and goes with it, also when the
  // browser is killed. The socket's path must fit a socket address: a profile whose
  // path is too long for that keeps the usual temporary folder, and Shutdown removes
  // the socket's folder there.
  po.extra_env = {"XDG_CONFIG_HOME=" + dir + "/config", "XDG_CACHE_HOME=" + dir + "/cache"};
  if (const std::string tmp = dir + "/tmp"; tmp.size() + kSocketFolderRoom <= kSocketPathMax) {
    std::error_code ec;
    if (stdfs::create_directory(tmp, ec)) po.extra_env.push_back("TMPDIR=" + tmp);
  }
  auto child = platform::PipeChild::Start(po);
  if (!child) {
    RemoveProfile(dir);
    return base::Fail(base::Error::Wrap("failed to start the browser", child.error()));
  }
  std::unique_ptr<LocalBrowser> b(new LocalBrowser());
  b->child_ = std::shared_ptr<platform::PipeChild>(std::move(*child));
  b->conn_ = std::make_unique<Connection>(std::make_unique<PipeTransport>(b->child_));
  b->profile_ = dir;
  return b;
}

LocalBrowser::~LocalBrowser() { Shutdown(); }

int LocalBrowser::Pid() const { return child_->Pid(); }

void LocalBrowser::Shutdown() {
  if (shut_) return;
  shut_ = true;
  // Closing lets what the page last started (a click's request) leave the browser. Both
  // waits end at their event (the reply, the exit); the bounds only keep a browser that
  // hangs from holding the call, and allow for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  if (!conn_->Ended()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseBound);
    base::log::Dropped(conn_->Call(ctx, "Browser.close", base::Json::object()), "Browser.close");
    cancel();
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  child_->Stop(std::max(left, std::chrono::milliseconds(0)));
  conn_->Close();
  RemoveSocketFolder(profile_);
  RemoveProfile(profile_);
}

base::Result<std::string> ResolveEndpoint(const base::Context& ctx, const std::string& url) {
  std::string_view u = base::TrimSpace(url);
  if (base::StartsWith(base::ToLower(u.substr(0, 5)), "ws://")) return std::string(u);
  if (!base::StartsWith(base::ToLower(u.substr(0, 7)), "http://")) {
    return base::Fail(base::Errorf("invalid browser address {}: use ws://host:port/... or http://host:port",
                                   base::Quote(u)));
  }
  std::string_view rest = u.substr(7);
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  platform::http::Request req;
  req.url = fmt::format("http://{}/json/version", authority);
  req.max_body = 1 << 20;
  req.timeout = 10s;
  auto resp = platform::http::Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap("browser endpoint unreachable", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Errorf("browser endpoint {} answered {}", req.url, resp->status));
  }
  auto doc = base::json::Parse(resp->body);
  std::string ws = doc ? base::json::GetString(*doc, "webSocketDebuggerUrl") : std::string();
  if (ws.empty()) return base::Fail(base::Errorf("browser endpoint {} named no webSocketDebuggerUrl", req.url));
  return ws;
}

base::Result<std::unique_ptr<Connection>> DialRemote(const base::Context& ctx, const std::string& url) {
  auto ws_url = ResolveEndpoint(ctx, url);
  if (!ws_url) return base::Fail(ws_url.error());
  auto addr = ParseWsAddress(*ws_url);
  if (!addr) return base::Fail(addr.error());
  platform::ws::DialOptions opts;
  opts.path = addr->path;
  opts.max_message = kMaxMessage;
  auto client = platform::ws::Client::Dial(ctx, addr->host, addr->port, opts);
  if (!client) return base::Fail(base::Error::Wrap("browser endpoint unreachable", client.error()));
  return std::make_unique<Connection>(std::make_unique<WebSocketTransport>(std::move(*client)));
}

}  // namespace quorvane::browser
