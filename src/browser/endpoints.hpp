// Where the DevTools protocol comes from: a headless browser of our own, started for one
// call with a fresh private profile and spoken to over pipes, or a running browser's
// remote debugging endpoint spoken to over a WebSocket.
//
//   auto local = LocalBrowser::Launch({});          // chromium, headless
//   use(local->connection());
//   local->Shutdown();                              // Browser.close, exit or kill, profile gone
//
//   auto remote = DialRemote(ctx, "http://127.0.0.1:9222");   // or ws://.../devtools/browser/<id>
//
// The local browser's protocol travels over its descriptors 3 and 4 only, never over a
// port that another local user could reach. It runs headless with no first-run dialogs,
// background networking, sync or component updates, and without the sandbox only when
// this process is the superuser (where the browser refuses to start with it). Given a
// proxy, it reaches the network through that proxy alone: loopback addresses included
// (the browser's own exemption of them is taken away), and WebRTC sends nothing it
// cannot send through the proxy (no UDP at all).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "browser/cdp.hpp"

namespace quorvane::platform {
class PipeChild;
}

namespace quorvane::browser {

struct LaunchOptions {
  // The browser program; empty looks for chromium (and the usual other names) in PATH.
  std::string program;
  // The loopback port of the proxy every connection of the browser goes through; 0
  // for none.
  uint16_t proxy_port = 0;
};

// The browser program to start: `program` when given, else the first browser found.
[[nodiscard]] base::Result<std::string> FindLocalBrowser(const std::string& program);
// The local browser's command line, program first; `proxy_port` as in LaunchOptions.
std::vector<std::string> LocalBrowserArgs(const std::string& program, const std::string& profile, bool superuser,
                                          uint16_t proxy_port = 0);

class LocalBrowser {
 public:
  // Makes the profile folder (mode 0700, in platform::ScratchDir()) and starts the browser. Fails when no browser
  // is found or it cannot be started; nothing is left behind then.
  [[nodiscard]] static base::Result<std::unique_ptr<LocalBrowser>> Launch(const LaunchOptions& opts);
  // Shutdown().
  ~LocalBrowser();
  LocalBrowser(const LocalBrowser&) = delete;
  LocalBrowser& operator=(const LocalBrowser&) = delete;

  Connection& connection() { return *conn_; }
  int Pid() const;
  const std::string& Profile() const { return profile_; }

  // Asks the browser to close, waits for it to exit (a bound allows for a slow
  // machine), kills what is left of its process group, and removes the profile folder.
  // Idempotent.
  void Shutdown();

 private:
  LocalBrowser() = default;

  std::shared_ptr<platform::PipeChild> child_;
  std::unique_ptr<Connection> conn_;
  std::string profile_;
  bool shut_ = false;
};

// The WebSocket address of a DevTools endpoint: a ws:// address as it is, or the
// browser's own address read from http://host:port/json/version.
[[nodiscard]] base::Result<std::string> ResolveEndpoint(const base::Context& ctx, const std::string& url);
// A connection to the endpoint's browser.
[[nodiscard]] base::Result<std::unique_ptr<Connection>> DialRemote(const base::Context& ctx, const std::string& url);

}  // namespace quorvane::browser
