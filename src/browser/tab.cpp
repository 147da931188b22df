/*
 * Drives one browser tab over the DevTools protocol. Open creates a blank tab, attaches a session
 * and, given a judge, sets up interception before anything is loaded; page actions then send
 * commands and wait for answers or events. OnEvent turns incoming events into state guarded by mu_
 * and wakes waiters through cv_, while a separate judge task takes paused requests from a queue
 * and answers them. Waits also end when the context does, through a hook that signals cv_. Close
 * works under a time limit of its own, and the destructor detaches from the connection before it
 * stops the judge task.
 */
#include "browser/tab.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "tools/browser_tools.hpp"

namespace quorvane::browser {

namespace {

using namespace std::chrono_literals;

// Also halved, to 50 ms, for the polling in Close.
constexpr auto kPollInterval = 100ms;
// Closing returns as soon as the browser no longer lists the tabs; the bound only keeps
// a browser that never lets them go from holding the call.
constexpr auto kTabCloseBound = 15s;
// The eight bytes that begin every PNG file; Screenshot checks for them after decoding.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// A missing or non-numeric value becomes 0, which callers treat as having no size.
double Number(const base::Json& j, std::string_view key) {
  const base::Json* v = base::json::Find(j, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Gives 0 when there is no usable id. WaitVisible skips ids of 0 in query results.
int64_t NodeID(const base::Json& j, std::string_view key) {
  const base::Json* v = base::json::Find(j, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// The length of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t CharLength(unsigned char lead) {
  // Tested from the highest range down, so each test needs just a lower limit: 0xE2 fails the
  // first, passes the second and gives 3. Continuation bytes, 0x80 to 0xBF, fall through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Order matters here: the session id is set before the sink is added, and interception is in place
// before the caller can navigate. On failure after the tab exists, it is closed again before the
// error is returned.
base::Result<std::unique_ptr<Tab>> Tab::Open(const base::Context& ctx, Connection& conn, TabOptions opts) {
  std::unique_ptr<Tab> tab(new Tab(conn, opts));
  // A blank page, so that no request goes out before the judge can see it.
  auto created = conn.Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
  if (!created) return base::Fail(tab->Describe(ctx, created.error(), "opening a tab"));
  tab->target_id_ = base::json::GetString(*created, "targetId");
  if (tab->target_id_.empty()) return base::Fail("the browser opened a tab without an id");
  // From here on a tab exists in the browser, so each later failure has to close it.
  auto fail = [&](const base::Error& e) {
    tab->Close();
    return base::Fail(tab->Describe(ctx, e, "opening a tab"));
  };
  // With flatten, the session's messages share this connection and are told apart by their session
  // id.
  auto attached = conn.Call(ctx, "Target.attachToTarget", {{"targetId", tab->target_id_}, {"flatten", true}});
  if (!attached) return fail(attached.error());
  tab->session_id_ = base::json::GetString(*attached, "sessionId");
  if (tab->session_id_.empty()) return fail(base::Error("the browser attached to the tab without a session"));
  // Added before interception starts, since paused requests arrive as events. The flag tells the
  // destructor that there is a sink to remove.
  conn.AddSink(tab.get());
  tab->attached_ = true;
  if (tab->opts_.judge) {
    if (auto st = tab->Intercept(ctx); !st) return fail(st.error());
  }
  for (const char* method : {"Page.enable", "Page.setLifecycleEventsEnabled"}) {
    auto r = tab->Call(ctx, method, std::string_view(method) == "Page.enable" ? base::Json::object()
                                                                             : base::Json{{"enabled", true}});
    if (!r) return fail(r.error());
  }
  // Downloads: our own browser refuses them everywhere; in someone else's only this tab
  // does (and downloads it starts anyway are cancelled as they begin).
  auto deny = opts.own_browser
                  ? conn.Call(ctx, "Browser.setDownloadBehavior", {{"behavior", "deny"}})
                  : tab->Call(ctx, "Page.setDownloadBehavior", {{"behavior", "deny"}});
  // A browser that does not accept the command is tolerated, because OnEvent still cancels
  // downloads as they begin. An ended context is a real failure.
  if (!deny) {
    if (ctx.Done()) return fail(deny.error());
    base::log::Debugf("browser: downloads not refused up front: {}", deny.error().message());
  }
  return tab;
}

// The sink goes first so that events stop reaching an object being destroyed, and the join comes
// last because the judge loop uses members of this tab.
Tab::~Tab() {
  if (attached_) conn_.RemoveSink(this);
  judging_.Cancel();
  {
    // The loop tests its context under this lock. It either sees the cancellation at that test or
    // is already waiting when the signal comes, so the wake-up cannot be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  judging_.Join();
}

namespace {

// Interception at the request stage of every address, in every scheme.
base::Json InterceptAll() {
  base::Json pattern = base::Json::object();
  pattern["urlPattern"] = "*";
  pattern["requestStage"] = "Request";
  base::Json params = base::Json::object();
  params["patterns"] = base::Json::array();
  params["patterns"].push_back(std::move(pattern));
  return params;
}

// Frames in other processes and workers start paused until they are told to run:
// attached to, with their own requests intercepted first.
base::Json AttachChildren() {
  base::Json params = base::Json::object();
  params["autoAttach"] = true;
  params["waitForDebuggerOnStart"] = true;
  params["flatten"] = true;
  return params;
}

// Tabs and shared and service workers, started anywhere in the browser: each attached as
// it starts, paused until it is told to run.
base::Json AttachStarted() {
  base::Json params = AttachChildren();
  base::Json filter = base::Json::array();
  for (const char* type : {"page", "shared_worker", "service_worker"}) filter.push_back({{"type", type}});
  // Filter entries are tried in order and the first match decides. This one matches everything, so
  // it has to stay last to exclude just the types not named above.
  filter.push_back({{"exclude", true}});
  params["filter"] = std::move(filter);
  return params;
}

}  // namespace

// Three layers are set up: the tab's own requests, the frames and workers beneath it, and, on the
// browser's own session, targets started elsewhere. The judge loop runs first so that there is
// someone to answer the first paused request.
base::Status Tab::Intercept(const base::Context& ctx) {
  judging_.Spawn("judge", ctx, [this](const base::Context& c) { JudgeLoop(c); });
  if (auto r = Call(ctx, "Fetch.enable", InterceptAll()); !r) return base::Fail(r.error());
  if (auto r = Call(ctx, "Target.setAutoAttach", AttachChildren()); !r) return base::Fail(r.error());
  if (auto r = conn_.Call(ctx, "Target.setAutoAttach", AttachStarted()); !r) return base::Fail(r.error());
  return base::Ok();
}

// Called from event handling, so commands are posted rather than awaited. The order is the point:
// the child is told to run last, after its interception and that of its own children have been
// requested.
void Tab::InterceptChild(const std::string& session, bool page) {
  {
    // Recorded before Fetch.enable is sent; otherwise OnEvent would not recognise the session when
    // its first paused request arrives, and that request would stay unanswered.
    std::lock_guard lock(mu_);
    child_sessions_.insert(session);
  }
  conn_.Post("Fetch.enable", InterceptAll(), session);
  conn_.Post("Target.setAutoAttach", AttachChildren(), session);
  if (page && !opts_.own_browser) conn_.Post("Page.setDownloadBehavior", {{"behavior", "deny"}}, session);
  conn_.Post("Runtime.runIfWaitingForDebugger", base::Json::object(), session);
}

// Sorts targets reported on the browser's own session into those to intercept, those to close and
// those to leave alone. The events cover the whole browser, so in someone else's most of the work
// is telling this call's tabs from the rest.
void Tab::OnTargetStarted(const base::Json& params) {
  const std::string session = base::json::GetString(params, "sessionId");
  const base::Json* info = base::json::Find(params, "targetInfo");
  if (session.empty() || session == session_id_ || !info) return;
  const base::Json* waiting = base::json::Find(params, "waitingForDebugger");
  if (!waiting || !waiting->is_boolean() || !waiting->get<bool>()) {
    // What ran before (this tab itself, the browser's first tab, someone's own tabs).
    conn_.Post("Target.detachFromTarget", {{"sessionId", session}});
    return;
  }
  const std::string id = base::json::GetString(*info, "targetId");
  const std::string type = base::json::GetString(*info, "type");
  const std::string opener = base::json::GetString(*info, "openerId");
  // In our own browser everything that starts belongs to the call. In another's, a page counts
  // when its opener is this tab or one already recorded, and shared and service workers do not
  // count.
  bool ours = opts_.own_browser;
  if (!ours && type == "page") {
    std::lock_guard lock(mu_);
    ours = opener == target_id_ || opened_.contains(opener);
  }
  if (!ours) {
    // Attaching has paused a target that is not ours, so it must be told to run before it is let
    // go, or it would hang.
    conn_.Post("Runtime.runIfWaitingForDebugger", base::Json::object(), session);
    conn_.Post("Target.detachFromTarget", {{"sessionId", session}});
    return;
  }
  const std::string url = base::json::GetString(*info, "url");
  if (type == "page") {
    {
      std::lock_guard lock(mu_);
      // Recording the id extends the chain: if this tab opens A and A opens B, B is recognised
      // because its opener A is in the set.
      opened_.insert(id);
    }
    // The tab is still paused here and is closed without having been told to run. An empty address
    // passes, and its later requests go to the judge.
    if (!url.empty() && !tools::detail::IsPageAddress(url)) {
      base::log::Debugf("browser: a tab opened at {} is closed", url);
      conn_.Post("Target.closeTarget", {{"targetId", id}});
      return;
    }
  }
  InterceptChild(session, type == "page");
}

// The tab's own id is fixed before events arrive and is compared without the lock; the set of
// children changes while events come in and needs it.
bool Tab::OurSession(std::string_view session_id) {
  if (session_id == session_id_) return true;
  std::lock_guard lock(mu_);
  return child_sessions_.contains(std::string(session_id));
}

// Takes paused requests one at a time in arrival order and gives each one of three answers: a body
// from the judge, leave to continue, or a failure. A slow verdict therefore delays the requests
// queued behind it.
void Tab::JudgeLoop(const base::Context& ctx) {
  // The context knows nothing of cv_, so this hook turns its end into a wake-up.
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Paused p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !paused_.empty() || ctx.Done(); });
      // Tested before the queue is read, so an ended call stops even when requests are still
      // waiting.
      if (ctx.Done()) break;
      p = std::move(paused_.front());
      paused_.pop_front();
    }
    // Called without the lock, so OnEvent can go on queueing requests while the judge decides.
    auto verdict = opts_.judge(ctx, p.url);
    if (verdict && verdict->body) {
      // Answered with the judge's bytes: the browser loads nothing itself.
      base::Json header = {{"name", "Content-Type"}, {"value", verdict->mime}};
      // The answer must carry the session that the request was paused in, which may be a child's.
      conn_.Post("Fetch.fulfillRequest",
                 {{"requestId", p.request_id},
                  {"responseCode", 200},
                  {"responseHeaders", base::Json::array({std::move(header)})},
                  {"body", base::Base64Encode(*verdict->body)}},
                 p.session_id);
      continue;
    }
    if (verdict) {
      conn_.Post("Fetch.continueRequest", {{"requestId", p.request_id}}, p.session_id);
      continue;
    }
    base::log::Debugf("browser: not loaded: {}", verdict.error().message());
    // Kept before the failure is sent, so that Navigate finds the reason when Page.navigate comes
    // back with its error. The first refusal stays; later ones do not replace it.
    if (p.main_document) {
      std::lock_guard lock(mu_);
      if (!refused_navigation_) refused_navigation_ = verdict.error();
    }
    conn_.Post("Fetch.failRequest", {{"requestId", p.request_id}, {"errorReason", "BlockedByClient"}}, p.session_id);
  }
  ctx.RemoveOnDone(hook);
  // What still waits is never let through: the tab is closing.
}

// Sends on the tab's session; calls made directly on conn_ without a session address the browser
// as a whole.
base::Result<base::Json> Tab::Call(const base::Context& ctx, std::string_view method, const base::Json& params) {
  return conn_.Call(ctx, method, params, session_id_);
}

// An ended context outranks the command's own error, which is then usually just a consequence. A
// deadline is reported with the bound of the whole call, not the time this step took; a
// cancellation is returned as it is.
base::Error Tab::Describe(const base::Context& ctx, const base::Error& err, std::string_view what) const {
  auto ended = ctx.Err();
  if (ended && ended->IsDeadline()) {
    return base::Error(fmt::format("{} timed out after {}", what, base::FormatDuration(opts_.bound)),
                       base::ErrorKind::kDeadline);
  }
  if (ended) return *ended;
  return err;
}

// Sorts events by session: those of this tab and its children that concern interception, then
// those of the browser as a whole, then the tab's own page events. It only records state or posts
// commands, leaving the judge's decision to JudgeLoop.
void Tab::OnEvent(std::string_view method, std::string_view session_id, const base::Json& params) {
  if (opts_.judge && !session_id.empty() && OurSession(session_id)) {
    if (method == "Fetch.requestPaused") {
      const base::Json* request = base::json::Find(params, "request");
      Paused p{.session_id = std::string(session_id),
               .request_id = base::json::GetString(params, "requestId"),
               .url = request ? base::json::GetString(*request, "url") + base::json::GetString(*request, "urlFragment")
                              : std::string(),
               .main_document = session_id == session_id_ && base::json::GetString(params, "frameId") == target_id_ &&
                                base::json::GetString(params, "resourceType") == "Document"};
      std::lock_guard lock(mu_);
      paused_.push_back(std::move(p));
      cv_.notify_all();
      return;
    }
    if (method == "Target.attachedToTarget") {
      // A frame in another process or a worker, paused until it is told to run: its
      // requests are intercepted first (a worker has no interception of its own: its
      // requests reach its page's), and so are the targets it starts.
      InterceptChild(base::json::GetString(params, "sessionId"), false);
      return;
    }
    if (method == "Target.detachedFromTarget") {
      std::lock_guard lock(mu_);
      child_sessions_.erase(base::json::GetString(params, "sessionId"));
      return;
    }
    // Other events of child sessions are dropped, so a frame's state is not mistaken for the
    // page's.
    if (session_id != session_id_) return;
  }
  if (session_id.empty()) {
    if (opts_.judge && method == "Target.attachedToTarget") {
      OnTargetStarted(params);
      return;
    }
    if (opts_.judge && method == "Target.detachedFromTarget") {
      std::lock_guard lock(mu_);
      child_sessions_.erase(base::json::GetString(params, "sessionId"));
    }
    if (method == "Target.detachedFromTarget" && base::json::GetString(params, "sessionId") == session_id_) {
      std::lock_guard lock(mu_);
      // The first reason is kept, so a crash is not overwritten by the detachment that follows it.
      if (!gone_) gone_ = "the tab was closed";
      cv_.notify_all();
    }
    return;
  }
  if (session_id != session_id_) return;
  if (method == "Page.lifecycleEvent") {
    if (base::json::GetString(params, "frameId") != target_id_) return;  // the main frame's id is the tab's
    const std::string name = base::json::GetString(params, "name");
    const std::string loader = base::json::GetString(params, "loaderId");
    std::lock_guard lock(mu_);
    // A new document has taken over the frame. Its loader id is remembered so that Navigate can
    // follow a page that replaces itself.
    if (name == "init") {
      committed_ = loader;
      committed_since_navigate_ = true;
    } else if (name == "load") {
      // Kept as a set because the load may arrive before Navigate has learned its loader id or
      // begun to wait.
      loaded_.insert(loader);
      cv_.notify_all();
    }
  } else if (method == "Page.javascriptDialogOpening") {
    // Dismissed, so that an alert cannot hold the call; leaving a page is let through.
    const bool leave = base::json::GetString(params, "type") == "beforeunload";
    conn_.Post("Page.handleJavaScriptDialog", {{"accept", leave}}, session_id_);
  } else if (method == "Page.downloadWillBegin") {
    conn_.Post("Browser.cancelDownload", {{"guid", base::json::GetString(params, "guid")}});
  } else if (method == "Network.requestWillBeSent" || method == "Network.responseReceived" ||
             method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    std::lock_guard lock(mu_);
    // Requests count only between WatchRequests and the end of SettleAfterInput.
    if (!watching_requests_) return;
    const std::string id = base::json::GetString(params, "requestId");
    if (method == "Network.requestWillBeSent") {
      // A redirect reports the same request id again, and the set counts it once.
      in_flight_.insert(id);
    } else {
      // A request stops counting once its response begins. The finishing event that follows erases
      // an id already gone, which does nothing, but still renews the activity time.
      in_flight_.erase(id);
    }
    last_request_activity_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  } else if (method == "Inspector.targetCrashed" || method == "Inspector.detached") {
    std::lock_guard lock(mu_);
    if (!gone_) gone_ = method == "Inspector.targetCrashed" ? "the page crashed" : "the tab was closed";
    cv_.notify_all();
  }
}

// Returns once the document asked for, or the newest one that replaced it, has loaded. A missing
// loader id means that no new document is coming, so there is nothing to wait for.
base::Status Tab::Navigate(const base::Context& ctx, const std::string& url) {
  if (!tools::detail::IsPageAddress(url)) {
    return base::Fail(base::Errorf("refusing to load {}: no page address", base::Quote(url)));
  }
  {
    std::lock_guard lock(mu_);
    // Cleared before the command is sent: done later, this could wipe out a commit or refusal that
    // belongs to this navigation. It also keeps a previous document's load from counting as this
    // one's.
    committed_since_navigate_ = false;
    refused_navigation_.reset();
  }
  auto r = Call(ctx, "Page.navigate", {{"url", url}});
  if (!r) return base::Fail(Describe(ctx, r.error(), "page load"));
  if (std::string net = base::json::GetString(*r, "errorText"); !net.empty()) {
    std::lock_guard lock(mu_);
    // The judge's reason says more than the browser's general error text for a blocked request, so
    // it is preferred.
    if (refused_navigation_) return base::Fail(*refused_navigation_);
    return base::Fail(base::Errorf("page load error {}", net));
  }
  const std::string loader = base::json::GetString(*r, "loaderId");
  if (loader.empty()) return base::Ok();  // a move within the same document
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The page may replace itself before it loads (a redirect by script): the newest
  // document's load counts then.
  cv_.wait(lock, [&] {
    return loaded_.contains(loader) || (committed_since_navigate_ && loaded_.contains(committed_)) || gone_ ||
           ctx.Done();
  });
  // Worked out again under the same lock, so a load that came together with the time-out or the
  // tab's end still counts as success.
  const bool loaded = loaded_.contains(loader) || (committed_since_navigate_ && loaded_.contains(committed_));
  std::optional<std::string> gone = gone_;
  lock.unlock();
  ctx.RemoveOnDone(hook);
  if (loaded) return base::Ok();
  if (gone) return base::Fail(base::Error(*gone));
  // Reached only when the context has ended, so the message is a time-out or a cancellation.
  return base::Fail(Describe(ctx, ctx.Err().value_or(base::CanceledError()), "page load"));
}

// Polls until some match has a box with width and height, and returns the first such node in the
// order listed. With matches that are unrendered, 0 by 0 and 80 by 20, the third is returned. How
// it fails depends on what was learned before time ran out.
base::Result<int64_t> Tab::WaitVisible(const base::Context& ctx, const std::string& selector) {
  bool asked = false;    // a query answered
  bool matched = false;  // with a node
  std::optional<base::Error> refused;  // the last query failed so
  int failures = 0;
  while (!ctx.Done()) {
    {
      std::lock_guard lock(mu_);
      if (gone_) return base::Fail(base::Error(*gone_));
    }
    // Asked again on every round, because node ids belong to one document and the page may have
    // been replaced meanwhile.
    auto doc = Call(ctx, "DOM.getDocument", {{"depth", 0}});
    if (!doc) {
      if (ctx.Done()) break;
      return base::Fail(doc.error());
    }
    const base::Json* root = base::json::Find(*doc, "root");
    auto found = Call(ctx, "DOM.querySelectorAll",
                      {{"nodeId", root ? NodeID(*root, "nodeId") : 0}, {"selector", selector}});
    if (!found) {
      if (ctx.Done()) break;
      // The document may have been replaced between the two calls; the same failure
      // on a fresh document is the selector's own.
      refused = base::Errorf("invalid selector {}: {}", base::Quote(selector), found.error().message());
      // The first failure retries at once without a pause, and the second in a row is returned. A
      // successful query resets the count.
      if (++failures < 2) continue;
      return base::Fail(*refused);
    }
    failures = 0;
    refused.reset();
    asked = true;
    const base::Json* ids = base::json::Find(*found, "nodeIds");
    if (ids && ids->is_array()) {
      for (const auto& id : *ids) {
        // An id of 0 stands for no node and does not count as a match.
        if (!id.is_number_integer() || id.get<int64_t>() == 0) continue;
        matched = true;
        auto box = Call(ctx, "DOM.getBoxModel", {{"nodeId", id}});
        if (!box) continue;  // not rendered
        const base::Json* model = base::json::Find(*box, "model");
        if (model && Number(*model, "width") > 0 && Number(*model, "height") > 0) return id.get<int64_t>();
      }
    }
    // Pauses between rounds; a true result means that the context ended during the pause.
    if (ctx.WaitFor(kPollInterval)) break;
  }
  auto ended = ctx.Err().value_or(base::CanceledError());
  if (!ended.IsDeadline()) return base::Fail(ended);
  // The time ran out before the failure could be asked again of a fresh document: the
  // selector's own, most likely, and the only answer there was.
  if (refused) return base::Fail(*refused);
  // Separates a selector that matched nothing from one whose matches never became visible, which
  // gets the time-out message below.
  if (asked && !matched) return base::Fail(base::Errorf("selector {} did not return any nodes", base::Quote(selector)));
  return base::Fail(base::Error(fmt::format("timed out after {} waiting for selector {} to be visible",
                                            base::FormatDuration(opts_.bound), base::Quote(selector)),
                                base::ErrorKind::kDeadline));
}

// Clicks the middle of the element's content box with real mouse events, so the page reacts as it
// would to a user. Each protocol error is passed through Describe and so names the click.
base::Status Tab::Click(const base::Context& ctx, int64_t node) {
  auto fail = [&](const base::Error& e) { return base::Fail(Describe(ctx, e, "click")); };
  // Mouse positions are relative to the viewport, so the element is brought into view before its
  // box is measured.
  if (auto r = Call(ctx, "DOM.scrollIntoViewIfNeeded", {{"nodeId", node}}); !r) return fail(r.error());
  auto box = Call(ctx, "DOM.getBoxModel", {{"nodeId", node}});
  if (!box) return fail(box.error());
  const base::Json* model = base::json::Find(*box, "model");
  const base::Json* quad = model ? base::json::Find(*model, "content") : nullptr;
  // Four corners as x and y in turn, eight numbers in all.
  if (!quad || !quad->is_array() || quad->size() != 8) return fail(base::Error("the element has no box to click"));
  double x = 0, y = 0;
  // Averages the corners: 10,20, 110,20, 110,60, 10,60 gives x = 240/4 = 60 and y = 160/4 = 40.
  // This also finds the centre of a rotated box.
  for (size_t i = 0; i < 8; ++i) {
    if (!(*quad)[i].is_number()) return fail(base::Error("the element has no box to click"));
    (i % 2 == 0 ? x : y) += (*quad)[i].get<double>() / 4;
  }
  const base::Json events[] = {
      {{"type", "mouseMoved"}, {"x", x}, {"y", y}},
      {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
      {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}},
  };
  // The page's requests are watched from before the press: those the click starts must
  // have gone out before the tab may close.
  const bool watched = WatchRequests(ctx);
  for (const auto& e : events) {
    if (auto r = Call(ctx, "Input.dispatchMouseEvent", e); !r) return fail(r.error());
  }
  if (watched) SettleAfterInput(ctx);
  return base::Ok();
}

// A false result means that the browser refused, and the input then goes ahead without the
// settling wait. Requests begun earlier are not in the set, though their later events still renew
// the activity time.
bool Tab::WatchRequests(const base::Context& ctx) {
  if (!Call(ctx, "Network.enable", base::Json::object())) return false;
  std::lock_guard lock(mu_);
  watching_requests_ = true;
  in_flight_.clear();
  last_request_activity_ = std::chrono::steady_clock::now();
  return true;
}

// Holds the call until the input's requests have been answered and a quiet spell of kClickQuiet
// has passed. The tab's end, the context's end or the cap stops it earlier. It reports no failure,
// since the input itself has already succeeded.
void Tab::SettleAfterInput(const base::Context& ctx) {
  // A round trip through the page: what its click handler started has been reported
  // before the answer comes back.
  (void)Call(ctx, "DOM.getDocument", {{"depth", 0}});
  const auto cap = std::chrono::steady_clock::now() + kClickSettleMax;
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The quiet moment counts from here: the handler has run, its timers are set.
  last_request_activity_ = std::max(last_request_activity_, std::chrono::steady_clock::now());
  // A request that goes out 10 ms before the quiet point and is answered 40 ms later moves that
  // point to the answer plus kClickQuiet.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto quiet_at = last_request_activity_ + kClickQuiet;
    if ((in_flight_.empty() && now >= quiet_at) || gone_ || ctx.Done() || now >= cap) break;
    // With requests open, only an event or the cap can change anything; with none open, the quiet
    // point may come first. The loop tests everything again after each wake-up.
    cv_.wait_until(lock, in_flight_.empty() ? std::min(quiet_at, cap) : cap);
  }
  if (!in_flight_.empty()) {
    base::log::Debugf("browser: {} request(s) of the input still open when the tab closes", in_flight_.size());
  }
  watching_requests_ = false;
  lock.unlock();
  ctx.RemoveOnDone(hook);
}

// Sends one character as a key press and release. Letters, digits, space, Enter and Tab carry a
// key code; other characters carry just their text.
base::Status Tab::Key(const base::Context& ctx, std::string_view ch) {
  base::Json down = {{"type", "keyDown"}};
  base::Json up = {{"type", "keyUp"}};
  // Fills both events alike; an empty code or a zero key code is left out.
  auto name = [&](std::string_view key, std::string_view code, int vk) {
    for (base::Json* e : {&down, &up}) {
      (*e)["key"] = key;
      if (!code.empty()) (*e)["code"] = code;
      if (vk) (*e)["windowsVirtualKeyCode"] = vk;
    }
  };
  if (ch == "\n" || ch == "\r") {
    name("Enter", "Enter", 13);
    down["text"] = "\r";
    down["unmodifiedText"] = "\r";
  } else if (ch == "\t") {
    // Tab is sent without text, so it acts as a key rather than inserting a character.
    name("Tab", "Tab", 9);
  } else {
    // A character of several bytes becomes '\0' here and so reaches the last branch.
    const char c = ch.size() == 1 ? ch[0] : '\0';
    if (c >= 'a' && c <= 'z') {
      // For "a" this gives key "a", code "KeyA" and key code 65. "A" shares the code and the
      // number and differs in key and text.
      name(ch, fmt::format("Key{}", static_cast<char>(c - 'a' + 'A')), c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      name(ch, fmt::format("Key{}", c), c);
    } else if (c >= '0' && c <= '9') {
      name(ch, fmt::format("Digit{}", c), c);
    } else if (c == ' ') {
      name(ch, "Space", 32);
    } else {
      name(ch, "", 0);
    }
    down["text"] = ch;
    down["unmodifiedText"] = ch;
  }
  if (auto r = Call(ctx, "Input.dispatchKeyEvent", down); !r) return base::Fail(r.error());
  if (auto r = Call(ctx, "Input.dispatchKeyEvent", up); !r) return base::Fail(r.error());
  return base::Ok();
}

// Looks at the element first: a file input receives the allowed file, and anything else receives
// the text key by key.
base::Status Tab::Type(const base::Context& ctx, int64_t node, std::string_view text,
                       const std::optional<std::string>& upload) {
  auto fail = [&](const base::Error& e) { return base::Fail(Describe(ctx, e, "typing")); };
  auto described = Call(ctx, "DOM.describeNode", {{"nodeId", node}});
  if (!described) return fail(described.error());
  const base::Json* n = base::json::Find(*described, "node");
  bool file_input = false;
  if (n && base::EqualFold(base::json::GetString(*n, "nodeName"), "input")) {
    const base::Json* attrs = base::json::Find(*n, "attributes");
    if (attrs && attrs->is_array()) {
      // Attributes come as one flat list of names and values, such as type, file, name, doc, hence
      // the step of 2. The limit keeps i + 1 inside a list of odd length.
      for (size_t i = 0; i + 1 < attrs->size(); i += 2) {
        if ((*attrs)[i].is_string() && (*attrs)[i + 1].is_string() &&
            base::EqualFold((*attrs)[i].get<std::string>(), "type") &&
            base::EqualFold(base::TrimSpace((*attrs)[i + 1].get<std::string>()), "file")) {
          file_input = true;
        }
      }
    }
  }
  // This branch does not read the text; the path handed over comes from upload.
  if (file_input) {
    // The text names a file to hand to the page: only one the caller allowed.
    if (!upload) return base::Fail(base::Error("a file input takes only a file that read_file may read"));
    // As for typing: what the page's change handler sends goes out before the tab may close.
    const bool watched = WatchRequests(ctx);
    if (auto r = Call(ctx, "DOM.setFileInputFiles", {{"files", {*upload}}, {"nodeId", node}}); !r) {
      return fail(r.error());
    }
    if (watched) SettleAfterInput(ctx);
    return base::Ok();
  }
  // Key events go to whatever has the focus. Existing content is not cleared first.
  if (auto r = Call(ctx, "DOM.focus", {{"nodeId", node}}); !r) return fail(r.error());
  // As for a click: what the page's key handlers send goes out before the tab may close.
  const bool watched = WatchRequests(ctx);
  // This string must outlive the loop, because rest and the pieces cut from it point into it.
  const std::string clean = base::SanitizeUTF8(text);
  std::string_view rest = clean;
  while (!rest.empty()) {
    // "é" starts with 0xC3 and takes 2 bytes. The minimum keeps a character cut short at the end
    // within the string, and the length is at least 1, so the loop advances.
    size_t len = std::min(CharLength(static_cast<unsigned char>(rest[0])), rest.size());
    if (auto st = Key(ctx, rest.substr(0, len)); !st) return fail(st.error());
    rest.remove_prefix(len);
  }
  if (watched) SettleAfterInput(ctx);
  return base::Ok();
}

// Captures the whole document, not just the visible part. If the document reports no size, the
// viewport's is used, and if that is missing too, no clip is sent.
base::Result<std::string> Tab::Screenshot(const base::Context& ctx) {
  auto fail = [&](const base::Error& e) { return base::Fail(Describe(ctx, e, "screenshot")); };
  auto metrics = Call(ctx, "Page.getLayoutMetrics", base::Json::object());
  if (!metrics) return fail(metrics.error());
  const base::Json* size = base::json::Find(*metrics, "cssContentSize");
  if (!size) size = base::json::Find(*metrics, "contentSize");
  // Rounded up so that a fraction at the edge is not cut off: 1023.4 becomes 1024.
  double width = size ? std::ceil(Number(*size, "width")) : 0;
  double height = size ? std::ceil(Number(*size, "height")) : 0;
  if (width <= 0 || height <= 0) {
    const base::Json* view = base::json::Find(*metrics, "cssLayoutViewport");
    width = view ? Number(*view, "clientWidth") : 0;
    height = view ? Number(*view, "clientHeight") : 0;
  }
  base::Json params = {{"format", "png"}, {"captureBeyondViewport", true}, {"fromSurface", true}};
  if (width > 0 && height > 0) {
    params["clip"] = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}};
  }
  auto shot = Call(ctx, "Page.captureScreenshot", params);
  if (!shot) return fail(shot.error());
  std::string png;
  // Broken base64, missing data and bytes of another format all end in the same error.
  if (!base::Base64Decode(base::json::GetString(*shot, "data"), png) || !base::StartsWith(png, kPngSignature)) {
    return base::Fail(base::Error("the browser's screenshot is not a PNG image"));
  }
  return png;
}

// Closes this tab and the tabs that descend from it, then waits until the browser has let them go.
// Does nothing when no tab was created or the connection has ended. Failures are logged, not
// returned.
void Tab::Close() {
  if (target_id_.empty() || conn_.Ended()) return;
  // Not derived from the call's context, which Run has already cancelled when it gets here.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTabCloseBound);
  // The browser's targets by id, with who opened each; empty when it cannot tell.
  auto targets = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = conn_.Call(ctx, "Target.getTargets", base::Json::object());
    const base::Json* infos = r ? base::json::Find(*r, "targetInfos") : nullptr;
    if (infos && infos->is_array()) {
      for (const auto& info : *infos) {
        out.emplace_back(base::json::GetString(info, "targetId"), base::json::GetString(info, "openerId"));
      }
    }
    return out;
  };
  auto ours_in = [](const std::vector<std::string>& ours, const std::string& id) {
    return std::find(ours.begin(), ours.end(), id) != ours.end();
  };
  // The tabs this one opened (popups, and theirs in turn) go first.
  std::vector<std::string> ours = {target_id_};
  // If the list cannot be had it is empty, and just this tab is closed.
  const auto listed = targets();
  // Repeats until a pass adds nothing, because the list may name a tab before its opener. If this
  // tab opened A and A opened B, and B is listed first, the first pass adds A, the second adds B
  // and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, opener] : listed) {
      if (!opener.empty() && ours_in(ours, opener) && !ours_in(ours, id)) {
        ours.push_back(id);
        grew = true;
      }
    }
  }
  // Openers were added before the tabs they opened, so going backwards closes the opened ones
  // first.
  for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
    // One tab that cannot be closed does not keep the others from being closed.
    if (auto r = conn_.Call(ctx, "Target.closeTarget", {{"targetId", *it}}); !r) {
      base::log::Debugf("browser: tab {} not closed: {}", *it, r.error().message());
    }
  }
  // Closing goes on after the answer: wait until the browser no longer lists them.
  while (!ctx.Done()) {
    const auto now = targets();
    // An empty list, as after a failed query, also ends the wait.
    if (std::none_of(now.begin(), now.end(), [&](const auto& t) { return ours_in(ours, t.first); })) break;
    if (ctx.WaitFor(kPollInterval / 2)) break;
  }
  cancel();
}

}  // namespace quorvane::browser
