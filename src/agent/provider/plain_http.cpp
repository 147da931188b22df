// The plain HTTP client on libcurl. The transfer runs on the caller's thread through
// its own multi handle; the context's done callback wakes the wait, so a cancelled or
// expired context ends the exchange at once.
#include "agent/provider/plain_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "agent/provider/sender.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"

namespace quorvane::agent {

namespace env = platform::env;
using base::Error;

namespace {

// libcurl's global setup has to come before the handles are made. call_once makes simultaneous
// first requests wait for the same setup.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as transport failures name the method.
std::string MethodWord(std::string_view method) {
  std::string w = base::ToLower(method);
  // The shift to upper case holds only for a first character from a to z, which the standard HTTP
  // methods have.
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

struct Parts {
  std::string scheme;
  std::string host;
};

Parts SplitURL(std::string_view url) {
  Parts p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return p;
  p.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off before the search for "@", since a path or query may contain one too.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address has colons of its own, so the brackets mark its end: in "[::1]:8080" the
  // closing one is at index 4, and 3 characters from index 1 give "::1".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    p.host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    p.host = std::string(rest.substr(0, rest.find(':')));
  }
  p.host = base::ToLower(p.host);
  return p;
}

// Expects the host as SplitURL leaves it, in lower case and without brackets.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || base::StartsWith(host, "127.");
}

// The order of the names is their precedence, and a variable set to nothing counts as unset.
std::string FirstEnv(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = env::Get(n);
    if (!v.empty()) return v;
  }
  return {};
}

// The proxy from the usual variables (read through the environment facade, so curl
// never reads the environment itself); loopback addresses go direct.
std::string ProxyFor(const Parts& p) {
  if (IsLoopback(p.host)) return {};
  std::string proxy =
      p.scheme == "https" ? FirstEnv({"HTTPS_PROXY", "https_proxy"}) : FirstEnv({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = FirstEnv({"ALL_PROXY", "all_proxy"});
  return proxy;
}

// Shared by a request and its done callback. The pointer is read and cleared under the mutex, so a
// wakeup cannot overlap the handle's cleanup; null means the request is over.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  // Response state filled by the callbacks.
  PlainHTTPResponse resp;
  size_t max_body = SIZE_MAX;
  int block_status = 0;         // status of the header block being read
  bool block_location = false;  // the block has a Location header
  bool headers_done = false;    // the final response's headers arrived

  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because curl only borrows it.
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // curl passes one header line at a time, for every response of the exchange. A 302 with a
  // Location ends its block without setting headers_done; the next status line resets the block,
  // and a 200 then completes it. Returning any count but len would abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    std::string_view trimmed = base::TrimSpace(line);
    if (base::StartsWith(line, "HTTP/")) {
      auto fields = base::Fields(line);
      t->block_status = fields.size() >= 2 ? std::atoi(fields[1].c_str()) : 0;
      t->block_location = false;
      t->headers_done = false;
    } else if (trimmed.empty()) {
      // The end of a header block: final unless it is an informational answer or a
      // redirect that curl goes on to follow.
      bool redirect = t->block_status >= 300 && t->block_status < 400 && t->block_location;
      if (t->block_status >= 200 && !redirect) {
        t->headers_done = true;
        t->resp.status = t->block_status;
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (base::EqualFold(base::TrimSpace(line.substr(0, colon)), "location")) t->block_location = true;
    }
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The body never grows past max_body, so this cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 5 keeps 2 and marks the response truncated; a body of exactly 10 is not.
    size_t room = t->max_body - t->resp.body.size();
    if (len > room) {
      t->resp.body.append(data, room);
      t->resp.truncated = true;
      return 0;  // stop reading: the rest is not wanted
    }
    t->resp.body.append(data, len);
    return len;
  }
};

}  // namespace

// Whether the final headers arrived decides how a broken exchange is reported. Before them the
// call fails; after them the caller gets the response with the partial body and the cause in
// body_error.
base::Result<PlainHTTPResponse> PlainHTTPClient::Do(const base::Context& parent, const PlainHTTPRequest& req) const {
  GlobalInit();
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (timeout_.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, timeout_);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  std::string word = MethodWord(req.method.empty() ? "GET" : req.method);
  // Error texts name the URL as RedactURL returns it, not as it was passed in.
  std::string where = RedactURL(req.url);
  auto transport = [&](const std::string& reason) { return Error(fmt::format("{} \"{}\": {}", word, where, reason)); };
  auto ended = [&](const Error& err) { return Error::Wrap(fmt::format("{} \"{}\"", word, where), err); };

  if (auto err = ctx.Err()) return base::Fail(ended(*err));

  Transfer t;
  t.max_body = req.max_body;
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (!t.easy || !t.multi) return base::Fail(transport("failed to create HTTP client"));
  for (const auto& [name, value] : req.headers) {
    // curl reads "Name:" as an order to drop that header; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // A failed append returns null and leaves the old list intact, so t.headers keeps it for the
    // destructor to free.
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (!next) return base::Fail(transport("failed to create HTTP client"));
    t.headers = next;
  }
  // Never wait for a 100-continue answer before sending the body.
  if (curl_slist* next = curl_slist_append(t.headers, "Expect:")) t.headers = next;

  Parts parts = SplitURL(req.url);
  std::string proxy = ProxyFor(parts);
  std::string no_proxy = FirstEnv({"NO_PROXY", "no_proxy"});
  std::string method = base::ToUpper(req.method.empty() ? "GET" : req.method);
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Requests run on whichever thread calls, so curl must not use signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // One redirect more fails the transfer, and as a redirect block never sets headers_done, the
  // caller gets an error.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means direct
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. curl does not copy the data, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Only the verb is replaced: a DELETE without a body is otherwise handled like a GET.
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Wake the wait below when the context ends.
  auto waker = std::make_shared<Waker>();
  waker->multi = t.multi;
  // The callback holds the waker weakly, so one that runs after the request has gone finds nothing
  // to wake.
  std::weak_ptr<Waker> weak = waker;
  uint64_t watch = ctx.OnDone([weak] {
    if (auto w = weak.lock()) {
      // curl_multi_wakeup may be called from another thread while this one polls, unlike the other
      // multi calls.
      std::lock_guard lk(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    }
  });
  struct Unwatch {
    const base::Context& ctx;
    uint64_t id;
    std::shared_ptr<Waker> waker;
    // Declared after the transfer, so it runs first: the callback is removed and the pointer
    // cleared before the multi handle is destroyed.
    ~Unwatch() {
      ctx.RemoveOnDone(id);
      std::lock_guard lk(waker->mu);
      waker->multi = nullptr;
    }
  } unwatch{ctx, watch, waker};

  if (CURLMcode mc = curl_multi_add_handle(t.multi, e); mc != CURLM_OK) {
    return base::Fail(transport(curl_multi_strerror(mc)));
  }
  // Set only after success, so the destructor does not remove a handle that was never added.
  t.added = true;

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<Error> stopped;  // the context ended first
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK) {
      return base::Fail(transport(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(t.multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        finished = true;
        result = m->data.result;
      }
    }
    // Checked before the context, so a transfer that completes just as the context ends still
    // counts as completed.
    if (finished) break;
    if (auto err = ctx.Err()) {
      stopped = *err;
      break;
    }
    // Sleeps until there is socket activity, a wakeup or one second has passed; the loop then
    // looks at the context again.
    curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
  }

  if (stopped) {
    if (!t.headers_done) return base::Fail(ended(*stopped));
    t.resp.body_error = *stopped;
    return std::move(t.resp);
  }
  // OnBody stops a body over the limit by returning 0, which curl reports as a write error. With
  // truncated set, that is a normal result.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.resp.truncated)) {
    if (t.resp.status == 0) return base::Fail(transport("malformed HTTP response"));
    return std::move(t.resp);
  }
  // curl's detailed message is preferred; the buffer starts zeroed, so an empty one means the
  // general text for the code is used.
  std::string reason = errbuf[0] ? std::string(base::TrimSpace(errbuf)) : std::string(curl_easy_strerror(result));
  if (!t.headers_done) return base::Fail(transport(reason));
  t.resp.body_error = Error(reason);
  return std::move(t.resp);
}

}  // namespace quorvane::agent
