/*
 * Carries one browser call from start to teardown. Run picks or starts a browser, opens a tab in
 * it, passes that tab through a list of steps and then releases everything, users before what they
 * use. The page calls below differ in the steps they hand to Run. Steps pass results such as a
 * node id or the image bytes through locals of their caller, captured by reference, which works
 * because Run executes them before it returns. The judge goes two ways: its connect part to the
 * proxy, its load part to the tab.
 */
#include "browser/manager.hpp"

#include <utility>

#include "browser/endpoints.hpp"
#include "platform/forward_proxy.hpp"
#include "platform/net.hpp"

namespace quorvane::browser {

namespace {

// The proxy's judge: the call's, or, without one, where this machine's resolver takes a name.
platform::ProxyJudge DoorJudge(const tools::ConnectJudge& judge) {
  // The judge is copied into the returned function, so the proxy's callback does not refer back to
  // the caller's object.
  if (judge) {
    return [judge](const base::Context& ctx, const platform::ProxyTarget& t) {
      return judge(ctx, tools::ConnectRequest{.host = t.host, .port = t.port, .url = t.url});
    };
  }
  // Here the lookup is the whole decision: whatever it returns for the host is the answer.
  return [](const base::Context&, const platform::ProxyTarget& t) { return platform::HostAddresses(t.host); };
}

}  // namespace

base::Status BrowserManager::Run(const base::Context& ctx, const std::vector<Action>& actions,
                                 const tools::PageJudge& judge) const {
  // A call whose context is already over starts neither proxy nor browser.
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto [bounded, cancel] = base::WithTimeout(ctx, opts_.timeout);
  std::unique_ptr<platform::ForwardProxy> proxy;
  std::unique_ptr<LocalBrowser> local;
  std::unique_ptr<Connection> remote;
  Connection* conn = nullptr;
  if (opts_.remote_url.empty()) {
    // The proxy has to run first because the browser's command line needs its port.
    auto started = platform::ForwardProxy::Start(bounded, DoorJudge(judge.connect));
    if (!started) return base::Fail(started.error());
    proxy = std::move(*started);
    // Runs before the launch, so it has been called even when the launch then fails.
    if (judge.browser_started) judge.browser_started();
    auto launched = LocalBrowser::Launch({.program = opts_.program, .proxy_port = proxy->Port()});
    if (!launched) return base::Fail(launched.error());
    local = std::move(*launched);
    conn = &local->connection();
  } else {
    auto dialed = DialRemote(bounded, opts_.remote_url);
    if (!dialed) return base::Fail(dialed.error());
    remote = std::move(*dialed);
    conn = remote.get();
  }

  base::Status st;
  auto tab = Tab::Open(bounded, *conn,
                       {.bound = opts_.timeout, .own_browser = local != nullptr, .judge = judge.load});
  if (!tab) {
    st = base::Fail(tab.error());
  } else {
    // The first failure ends the steps, but the teardown below still runs. An empty list leaves
    // the default status.
    for (const auto& action : actions) {
      st = action(bounded, **tab);
      if (!st) break;
    }
  }

  // The time-out, then the tab, then the browser (ours ends; someone else's stays).
  cancel();
  // In a remote browser the tab must be closed by hand; a local one ends with its browser. The
  // reset has to come before the connection goes, because the tab's destructor still takes its
  // sink off it.
  if (tab) {
    if (remote) (*tab)->Close();
    tab->reset();
  }
  // The browser ends before the proxy that it depends on for its connections.
  if (local) local->Shutdown();
  if (proxy) proxy->Stop();
  if (remote) remote->Close();
  return st;
}

base::Status BrowserManager::Navigate(const base::Context& ctx, const std::string& url,
                                      const tools::PageJudge& judge) {
  return Run(ctx, {[&](const base::Context& c, Tab& tab) { return tab.Navigate(c, url); }}, judge);
}

base::Result<std::string> BrowserManager::Screenshot(const base::Context& ctx, const std::string& url,
                                                     const tools::PageJudge& judge) {
  // Filled by the second step and returned only when both steps succeeded.
  std::string png;
  auto st = Run(ctx, {
                         [&](const base::Context& c, Tab& tab) { return tab.Navigate(c, url); },
                         [&](const base::Context& c, Tab& tab) -> base::Status {
                           auto shot = tab.Screenshot(c);
                           if (!shot) return base::Fail(shot.error());
                           png = std::move(*shot);
                           return base::Ok();
                         },
                     },
                     judge);
  if (!st) return base::Fail(st.error());
  return png;
}

base::Status BrowserManager::Click(const base::Context& ctx, const std::string& url, const std::string& selector,
                                   const tools::PageJudge& judge) {
  // Written by the second step and read by the third. A failed wait ends the run, so the click is
  // not reached with this initial 0.
  int64_t node = 0;
  return Run(ctx, {
                      [&](const base::Context& c, Tab& tab) { return tab.Navigate(c, url); },
                      [&](const base::Context& c, Tab& tab) -> base::Status {
                        auto found = tab.WaitVisible(c, selector);
                        if (!found) return base::Fail(found.error());
                        node = *found;
                        return base::Ok();
                      },
                      [&](const base::Context& c, Tab& tab) { return tab.Click(c, node); },
                  },
             judge);
}

base::Status BrowserManager::Type(const base::Context& ctx, const std::string& url, const std::string& selector,
                                  const std::string& text, const std::optional<std::string>& upload,
                                  const tools::PageJudge& judge) {
  // Shared between steps as in Click. The upload is handed on as it is; Tab::Type decides whether
  // the element calls for it.
  int64_t node = 0;
  return Run(ctx, {
                      [&](const base::Context& c, Tab& tab) { return tab.Navigate(c, url); },
                      [&](const base::Context& c, Tab& tab) -> base::Status {
                        auto found = tab.WaitVisible(c, selector);
                        if (!found) return base::Fail(found.error());
                        node = *found;
                        return base::Ok();
                      },
                      [&](const base::Context& c, Tab& tab) { return tab.Type(c, node, text, upload); },
                  },
             judge);
}

// Sets the address alone, so the time-out and the program keep their defaults.
std::shared_ptr<BrowserManager> NewBrowserManager(std::string remote_url) {
  return std::make_shared<BrowserManager>(ManagerOptions{.remote_url = std::move(remote_url)});
}

}  // namespace quorvane::browser
