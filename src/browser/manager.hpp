// BrowserManager: the browser tools' driver. Every call is self-contained: it opens a
// fresh tab, loads its URL, does its one thing and closes the tab again, so nothing of a
// page carries over from one call to the next.
//
//   auto browser = NewBrowserManager(env::Get("QUORVANE_BROWSER_URL"));
//   auto png = browser->Screenshot(ctx, "http://127.0.0.1:8000/");
//
// Without a remote address each call starts a headless browser of its own with a fresh
// private profile and ends it afterwards (Browser.close, its exit awaited, then the
// whole process group killed; the profile removed) on every path: success, failure, time-out
// and cancellation. That browser reaches the network only through a proxy of the call's
// (platform/forward_proxy.hpp), which puts every connection to the judge's `connect`
// and goes to the addresses it judged, and to no other. With one (ws://host:port/devtools/browser/<id>, or http://host:port
// to look that up) each call opens a tab in that browser, in its default context so the
// browser's cookies stay its own, and closes it and the tabs it opened afterwards; the
// browser itself and its state stay.
//
// A bound (60 seconds unless set otherwise) covers the whole call: starting the browser,
// loading and every action. Cancelling the call's context ends it at once. The manager
// holds no mutable state: calls may run at the same time, each with its own tab (and
// locally its own browser).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "browser/tab.hpp"
#include "tools/services.hpp"

namespace quorvane::browser {

inline constexpr std::chrono::milliseconds kCallBound{60000};

struct ManagerOptions {
  // The DevTools endpoint of a running browser; empty starts a local one per call.
  std::string remote_url;
  // Bounds each call, from starting the browser to its last action.
  std::chrono::milliseconds timeout = kCallBound;
  // The local browser program; empty looks for chromium in PATH.
  std::string program;
};

// One step of a call, run in the call's tab under the call's bound.
using Action = std::function<base::Status(const base::Context&, Tab&)>;

class BrowserManager : public tools::BrowserDriver {
 public:
  explicit BrowserManager(ManagerOptions opts) : opts_(std::move(opts)) {}

  const std::string& RemoteURL() const { return opts_.remote_url; }

  // Runs the actions in order in a fresh tab and returns the first failure. With a
  // judge's `load`, every request of the tab, of the frames and workers it starts and of
  // the tabs it opens waits for the judge's word first; every connection the local
  // browser makes waits for its `connect` (without one, a name goes where this machine's
  // resolver takes it).
  [[nodiscard]] base::Status Run(const base::Context& ctx, const std::vector<Action>& actions,
                                 const tools::PageJudge& judge = {}) const;

  [[nodiscard]] base::Status Navigate(const base::Context& ctx, const std::string& url,
                                      const tools::PageJudge& judge) override;
  [[nodiscard]] base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& url,
                                                     const tools::PageJudge& judge) override;
  [[nodiscard]] base::Status Click(const base::Context& ctx, const std::string& url, const std::string& selector,
                                   const tools::PageJudge& judge) override;
  [[nodiscard]] base::Status Type(const base::Context& ctx, const std::string& url, const std::string& selector,
                                  const std::string& text, const std::optional<std::string>& upload,
                                  const tools::PageJudge& judge) override;

 private:
  ManagerOptions opts_;
};

// The manager for `remote_url` (empty: a local browser per call) with the usual bound.
std::shared_ptr<BrowserManager> NewBrowserManager(std::string remote_url);

}  // namespace quorvane::browser
