// One browser tab for the length of one call, and what the browser tools do in it:
// load a URL, find a visible node by selector, click it, type into it, capture the page.
//
//   auto tab = Tab::Open(ctx, conn, {.bound = 60s});
//   if (auto st = (*tab)->Navigate(ctx, url); !st) ...
//   auto node = (*tab)->WaitVisible(ctx, "#submit");
//   (*tab)->Click(ctx, *node);
//   (*tab)->Close(/*close_target=*/true);           // the tab and the tabs it opened
//
// The page is untrusted. Queries, visibility and input go through the protocol's DOM
// and Input domains, never through page script, so a page that replaces its own DOM
// methods cannot change what is found or clicked; nothing of the page's own text
// (title, content, console, exceptions) appears in any result or error. Dialogs are
// dismissed as they open and downloads are refused.
//
// With a judge, no request leaves the tab unjudged: the tab intercepts every request at
// the request stage (the Fetch domain), its own and those of the frames and workers it
// starts and of the tabs it opens (each attached as it starts, paused until its
// interception is on), redirects and later navigations included, and hands each address
// with its fragment to the judge on a thread of the tab's, one at a time; what the judge
// refuses fails as blocked, and what it answers with bytes of its own (a local file it
// read) the tab answers itself, so the browser never opens that file by name. In a
// browser of our own every tab and shared or service worker that starts belongs to the
// call; in someone else's, the tabs this tab opened do, and whatever else starts there
// is let go at once. A tab that starts at an address no page may have (the browser's own
// pages) is closed before it loads, and Navigate refuses such an address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "browser/cdp.hpp"
#include "tools/services.hpp"

namespace quorvane::browser {

// The longest a click waits for the requests it started, and how long the page must
// then have started no other.
inline constexpr std::chrono::milliseconds kClickSettleMax{10000};
inline constexpr std::chrono::milliseconds kClickQuiet{250};

// Judges one request's address before it is sent, and may answer it (tools::LoadJudge).
using RequestJudge = tools::LoadJudge;

struct TabOptions {
  // The call's bound, named in time-out errors.
  std::chrono::milliseconds bound{60000};
  // The browser is our own, started for this call: downloads are refused for the whole
  // browser rather than for the tab, and every tab and worker it starts is the call's.
  bool own_browser = false;
  // Every request waits for its word; empty lets everything load.
  RequestJudge judge;
};

class Tab : public EventSink {
 public:
  // A new tab (about:blank) on the browser, attached as a flat session.
  [[nodiscard]] static base::Result<std::unique_ptr<Tab>> Open(const base::Context& ctx, Connection& conn,
                                                               TabOptions opts);
  // Stops taking events and judging; the tab itself stays unless Close closed it.
  ~Tab() override;
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& TargetID() const { return target_id_; }

  // Loads the URL and waits for the page's load event. A navigation error of the
  // browser fails with "page load error <net error>"; the judge's refusal of the
  // address itself fails with the refusal.
  [[nodiscard]] base::Status Navigate(const base::Context& ctx, const std::string& url);
  // Polls until a node matching the selector has a box of non-zero size, and returns
  // the first such node. An invalid selector fails at once with the browser's error;
  // when the context ends: "selector <q> did not return any nodes" if nothing ever
  // matched, else a time-out naming the selector.
  [[nodiscard]] base::Result<int64_t> WaitVisible(const base::Context& ctx, const std::string& selector);
  // Scrolls the node into view and presses and releases the left button at its centre,
  // then stays until the requests the click started have been answered (or failed) and
  // the page has started no other for a moment, so that closing the tab cannot cut them
  // off; at most kClickSettleMax of the call's bound. The click itself decides success.
  [[nodiscard]] base::Status Click(const base::Context& ctx, int64_t node);
  // Focuses the node and sends one key event per character, then stays as Click does
  // until the requests the keys started have gone out. A file input instead gets
  // `upload` as its file; without one it is refused.
  [[nodiscard]] base::Status Type(const base::Context& ctx, int64_t node, std::string_view text,
                                  const std::optional<std::string>& upload);
  // A PNG of the whole page, beyond the viewport.
  [[nodiscard]] base::Result<std::string> Screenshot(const base::Context& ctx);

  // Closes the tabs this tab opened and then the tab itself, within a bound of
  // its own (it runs after a cancelled or timed-out call too).
  void Close();

  void OnEvent(std::string_view method, std::string_view session_id, const base::Json& params) override;

 private:
  Tab(Connection& conn, TabOptions opts) : conn_(conn), opts_(opts) {}
  [[nodiscard]] base::Result<base::Json> Call(const base::Context& ctx, std::string_view method,
                                              const base::Json& params);
  // The error for a call that ended with `err`: a time-out of the call's bound reads
  // "<what> timed out after <bound>".
  base::Error Describe(const base::Context& ctx, const base::Error& err, std::string_view what) const;
  [[nodiscard]] base::Status Key(const base::Context& ctx, std::string_view ch);
  // Starts watching the page's requests before a click or keys; false when the browser
  // cannot report them.
  bool WatchRequests(const base::Context& ctx);
  // Waits, after a click or keys, until the requests they started are answered (Click).
  void SettleAfterInput(const base::Context& ctx);
  // Turns request interception on for the tab and the targets it will start.
  [[nodiscard]] base::Status Intercept(const base::Context& ctx);
  // The judging thread: each paused request judged and let go, answered or failed, in
  // order.
  void JudgeLoop(const base::Context& ctx);
  bool OurSession(std::string_view session_id);
  // A target the browser started and attached (paused) at the browser's level: a tab
  // or a shared or service worker, ours to judge or not ours to let go.
  void OnTargetStarted(const base::Json& params);
  // Intercepts the requests of a target of ours attached as `session` (paused until
  // then) and of the targets it starts, then lets it run.
  void InterceptChild(const std::string& session, bool page);

  struct Paused {
    std::string session_id;
    std::string request_id;
    std::string url;  // with its fragment
    bool main_document = false;  // the tab's own page, not a frame's or a resource
  };

  Connection& conn_;
  TabOptions opts_;
  std::string target_id_;
  std::string session_id_;
  bool attached_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> loaded_;   // loaders whose main-frame document has loaded
  std::string committed_;          // the loader of the main frame's newest document
  bool committed_since_navigate_ = false;
  std::optional<std::string> gone_;  // why the page cannot be used any more
  // The page's requests since a click started watching them, not answered yet, and
  // when one last started or ended.
  bool watching_requests_ = false;
  std::set<std::string> in_flight_;
  std::chrono::steady_clock::time_point last_request_activity_{};
  // Interception: the sessions of the frames and workers this tab started, the requests
  // waiting for the judge, and the refusal of the address last navigated to.
  std::set<std::string> child_sessions_;
  std::set<std::string> opened_;  // the tabs this one opened, and theirs, by target id
  std::deque<Paused> paused_;
  std::optional<base::Error> refused_navigation_;
  std::string navigating_to_;
  base::TaskGroup judging_{"browser request judge"};
};

}  // namespace quorvane::browser
