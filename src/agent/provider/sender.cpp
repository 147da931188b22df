// The shared provider HTTP client on libcurl, and the retrying sender.
//
// Each transfer runs on the caller's thread through a multi handle that the caller
// drives while it waits for headers or reads the body, so streamed bodies reach the
// reader as they arrive and a cancelled context wakes the wait at once
// (curl_multi_wakeup from the context's done callback). Connections are kept in a pool
// of (easy, multi) pairs keyed by origin, so a later request to the same host, from any
// thread, reuses a warm connection; DNS answers and TLS sessions are shared by all.
#include "agent/provider/sender.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"

namespace quorvane::agent {

namespace env = platform::env;
using base::Clock;
using base::Error;
using std::chrono::milliseconds;

namespace {

// Milliseconds a transfer may wait for the final response headers: 300'000 is five minutes. The
// value is process-wide, and Pump loads it again on each round before the headers, so a change
// also reaches transfers already waiting.
std::atomic<int64_t> g_header_timeout_ms{300'000};

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// ---- the connection pool ----------------------------------------------------------------

// One easy handle with the multi handle that drives it. The multi keeps the connection
// cache, so the slot carries its warm connection from one request to the next.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  Clock::time_point idle_since;

  // Each multi handle caches at most one connection, so an idle slot stands for one warm
  // connection and the pool's limits on slots are limits on connections.
  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Either init call returns null on failure, so BuildTransfer tests this before Setup uses the
  // handles.
  bool ok() const { return easy && multi; }
};

// Pool of idle slots plus the curl share object. A slot is owned by exactly one side at a time:
// Acquire moves it out to a transfer, and the transfer's Close moves it back through Release.
// `mu_` guards only the idle list, because a slot in use belongs to its transfer alone.
class ProviderHTTPClient {
 public:
  static ProviderHTTPClient& Get() {
    static ProviderHTTPClient* client = new ProviderHTTPClient();  // lives for the process
    return *client;
  }

  CURLSH* share() const { return share_; }

  // Hands out the most recently used idle slot for the origin, or a new one if none is idle.
  // Searching from the back picks the connection with the least idle time and lets the older ones
  // age out at the front.
  std::unique_ptr<Slot> Acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      std::lock_guard lk(mu_);
      PruneLocked(expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          // A reverse iterator's base() points one element past the one it refers to, so
          // next(it).base() is the forward iterator to the matched element itself. The moved-out
          // null pointer must leave the list here, because later scans dereference each entry.
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    // Destroying a slot can close a network connection, so it waits until the lock is gone and
    // other threads are not held up.
    expired.clear();
    if (!found) found = std::make_unique<Slot>();
    found->origin = origin;
    return found;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> dropped;
    {
      std::lock_guard lk(mu_);
      PruneLocked(dropped);
      const auto& s = providerHTTPClientSettings();
      size_t same = 0;
      for (const auto& p : idle_) same += p->origin == slot->origin;
      // The origin is at its limit, so its oldest idle slot gives way to the returning one. With a
      // limit of 2 and two idle, the older is dropped and the count is 2 again after the push.
      if (same >= s.max_idle_per_host) {
        auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& p) { return p->origin == slot->origin; });
        dropped.push_back(std::move(*it));
        idle_.erase(it);
      }
      // The overall limit drops from the front, so the slot idle longest goes first, whatever its
      // origin.
      while (idle_.size() >= s.max_idle_connections && !idle_.empty()) {
        dropped.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      // Stamping the time and pushing at the back under one lock keeps `idle_` sorted by age,
      // which PruneLocked relies on.
      slot->idle_since = Clock::now();
      idle_.push_back(std::move(slot));
    }
    // `dropped` closes its connections here, outside the lock.
  }

 private:
  ProviderHTTPClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // The lock callbacks and their user pointer are set before any data is shared, because
    // transfers on different threads use this share object at once. Connections are not shared
    // here; they stay with each slot's multi handle.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The access mode is ignored, so readers lock exclusively too. There is one mutex per kind of
  // data, so work on DNS answers does not block work on TLS sessions.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ProviderHTTPClient*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ProviderHTTPClient*>(user)->locks_[Index(data)].unlock();
  }
  // Keeps the index inside `locks_`. Lock and Unlock both go through this mapping, so a given kind
  // locks and unlocks the same mutex.
  static size_t Index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }

  // The caller must hold `mu_`. Expired slots are moved to `out`, for the caller to destroy after
  // unlocking. The list is ordered by idle time, so the scan can stop at the first slot that is
  // still young enough.
  void PruneLocked(std::vector<std::unique_ptr<Slot>>& out) {
    auto limit = providerHTTPClientSettings().idle_connection_timeout;
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idle_since > limit) {
      out.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
  std::mutex mu_;
  std::deque<std::unique_ptr<Slot>> idle_;  // oldest first
};

// ---- the failure vocabulary ---------------------------------------------------------------
//
// Every transport failure is described with the words the error tests and the user
// messages look for ("connection refused", "i/o timeout", "connection reset by peer",
// "no such host", "EOF", "certificate", "context canceled", ...). This table is the
// only place that turns curl's and the system's codes into text.

std::string_view ErrnoWords(long e) {
  switch (e) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "i/o timeout";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ECONNABORTED: return "software caused connection abort";
    default: return {};
  }
}

// The parts of a URL that the pool, the proxy choice and the error texts need. `origin` is the
// pool key and includes the port.
struct Target {
  std::string scheme;
  std::string host;
  std::string host_port;
  std::string origin;
};

// Turns a curl result into the shared wording. `detail` is the transfer's error buffer and is
// preferred to curl's generic text; for connect, send and receive failures a known system code
// wins over both. For example, CURLE_COULDNT_CONNECT with ECONNREFUSED gives `dial tcp host:443:
// connect: connection refused`.
std::string FailureWords(CURLcode code, long os_errno, std::string_view detail, const Target& t) {
  std::string_view sys = ErrnoWords(os_errno);
  std::string det = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", t.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup proxy: no such host";
    case CURLE_COULDNT_CONNECT:
      return fmt::format("dial tcp {}: connect: {}", t.host_port, sys.empty() ? std::string_view(det) : sys);
    // The time-out that Setup gives curl is the one for connecting, so this result is worded as a
    // dial failure. Waiting too long for headers is detected in Pump and has its own text.
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("dial tcp {}: i/o timeout", t.host_port);
    case CURLE_SEND_ERROR:
      return fmt::format("write tcp {}: {}", t.host_port, sys.empty() ? std::string_view(det) : sys);
    case CURLE_RECV_ERROR:
      return fmt::format("read tcp {}: {}", t.host_port, sys.empty() ? std::string_view(det) : sys);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "tls: failed to verify certificate: x509: " + det;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failure: " + det;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("unsupported protocol scheme \"{}\"", t.scheme);
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response: " + det;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "http2: " + det;
    case CURLE_BAD_CONTENT_ENCODING:
      return "invalid content encoding: " + det;
    default:
      if (!sys.empty()) return std::string(sys);
      return det;
  }
}

// Used once the headers have arrived: the message and kind are kept, without the `Post "<url>":`
// prefix that failures before the headers carry.
Error ContextFailure(const Error& ctx_err) { return Error(ctx_err.message(), ctx_err.kind()); }

// Gives the method the form used in error texts: "POST" is lowered to "post", then 'p' becomes
// 'P', giving "Post".
std::string MethodWord(std::string_view method) {
  std::string m = base::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Accepts the characters HTTP allows in a token and refuses an empty string. It checks both the
// method and the header names, so a space or line break cannot get into the request line or split
// a header.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A CR or LF would end the header line early and start another one, and a NUL would cut the line
// short, since it is handed to curl as a C string.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  // The IPv6 address is tested with and without brackets because curl's URL parser returns such
  // hosts in brackets.
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1" || h == "[::1]";
}

// A variable set to an empty value counts as unset, so the search moves on to the next name.
std::string FirstEnv(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = env::Get(n);
    if (!v.empty()) return v;
  }
  return {};
}

// The proxy for a request from the usual variables; loopback addresses go direct.
std::string ProxyFor(const Target& t) {
  if (IsLoopbackHost(t.host)) return {};
  // The upper-case name wins over the lower-case one, and the variable for the scheme wins over
  // the ALL_PROXY pair.
  std::string p = t.scheme == "https" ? FirstEnv({"HTTPS_PROXY", "https_proxy"}) : FirstEnv({"HTTP_PROXY", "http_proxy"});
  if (p.empty()) p = FirstEnv({"ALL_PROXY", "all_proxy"});
  return p;
}

// Splits the URL into the parts of Target. The parse error quotes the redacted address rather than
// the one passed in.
base::Result<Target> ParseTarget(std::string_view url) {
  std::string safe = RedactURL(url);
  CURLU* u = curl_url();
  if (!u) return base::Fail("out of memory");
  std::string text(url);
  // Unknown schemes are let through the parse, so that the transfer itself refuses them and
  // FailureWords can report `unsupported protocol scheme`.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return base::Fail(base::Errorf("parse \"{}\": {}", safe, curl_url_strerror(rc)));
  }
  // Copies one part out and frees curl's string; a part that is absent comes back empty.
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  Target t;
  t.scheme = base::ToLower(part(CURLUPART_SCHEME));
  t.host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  t.host_port = port.empty() ? t.host : t.host + ":" + port;
  t.origin = t.scheme + "://" + t.host_port;
  return t;
}

}  // namespace

// ---- one transfer -------------------------------------------------------------------------

struct HTTPResponse::Impl {
  // Wakes the thread that waits in curl_multi_poll when the context ends.
  struct Waker {
    // Guards `multi`, which is null once the transfer has stopped listening for cancellation.
    std::mutex mu;
    CURLM* multi = nullptr;
  };

  std::unique_ptr<Slot> slot;
  // curl sends straight from these bytes without copying them, so the transfer holds a reference;
  // retries share the same string.
  std::shared_ptr<const std::string> body;
  // curl keeps only a pointer to this list, so it must outlive the use of the handle; Close frees
  // it after the reset.
  curl_slist* header_list = nullptr;
  std::string url;  // without its query
  std::string method_word;
  Target target;
  base::Context ctx;
  base::CancelFunc end_attempt;
  std::shared_ptr<Waker> waker;
  uint64_t on_done_id = 0;
  bool watching = false;
  // True while the easy handle is attached to the multi handle. Abort and Close both detach, and
  // this flag keeps the second from repeating it.
  bool added = false;
  bool closed = false;

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  std::string buf;        // body bytes received and not yet handed out
  bool buf_out = false;   // buf was handed out by ReadSome and is cleared on the next call
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // sticky
  char errbuf[CURL_ERROR_SIZE] = {0};
  Clock::time_point start;

  ~Impl() { Close(); }

  // curl treats any return value other than the full byte count as a write error and ends the
  // transfer. Body bytes may arrive in the same round as the headers; they wait in `buf` for the
  // first ReadSome.
  static size_t OnWrite(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->buf.append(p, size * n);
    return size * n;
  }

  // curl calls this once per header line. A status line starts a new block, and an empty line
  // closes it.
  static size_t OnHeader(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t len = size * n;
    if (self->headers_done) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // Each status line discards the previous block, so fields from a 1xx answer do not mix with
      // those of the final response.
      self->headers.clear();
      self->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads the digits after the first space: "HTTP/1.1 503 Busy" goes 5, 50, 503. A line with
        // no digits there leaves the status at 0.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
        self->status = code;
      }
    } else if (line.empty()) {
      if (self->status >= 200) self->headers_done = true;  // 1xx answers are followed by the real one
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // Order, duplicates and the sender's letter case are kept; Header() ignores case when it
        // looks a name up.
        self->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(base::TrimSpace(line.substr(colon + 1))));
      }
    }
    return len;
  }

  base::Status Setup(std::string_view method, const RequestHeaders& hdrs) {
    CURL* e = slot->easy;
    // A pooled handle still carries options from earlier use. The reset clears them but leaves the
    // cached connection alone.
    curl_easy_reset(e);
    const auto& s = providerHTTPClientSettings();
    std::string full_url = url_with_query;
    curl_easy_setopt(e, CURLOPT_URL, full_url.c_str());
    // Keeps curl from using signals for its time-outs, which is unsafe with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_SHARE, ProviderHTTPClient::Get().share());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The settings count milliseconds while curl takes whole seconds here: 30'000 becomes 30, and
    // 500 would become 0 but is raised to 1.
    long keep = static_cast<long>(std::max<int64_t>(1, s.keep_alive_interval.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep);
    // Ties curl's own age limit for reuse to the pool's idle limit, with the same rounding to at
    // least one second.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<int64_t>(1, s.idle_connection_timeout.count() / 1000)));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expect_continue_timeout.count()));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Without this, a proxy's `200` reply to CONNECT would reach OnHeader, and its closing empty
    // line would set `headers_done` with the proxy's status instead of the server's.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
    proxy = ProxyFor(target);
    no_proxy = FirstEnv({"NO_PROXY", "no_proxy"});
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means direct
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

    if (method == "HEAD") {
      // A HEAD answer has no body even when it states a length; this tells curl not to wait for
      // one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST") {
      // CUSTOMREQUEST changes only the method word. The POST option below still makes curl send
      // the body, which is how a PUT with a body works.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The explicit size lets bodies contain NUL bytes, which would otherwise end the data early.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }

    bool has_type = false;
    for (const auto& [name, value] : hdrs) {
      if (!IsToken(name)) return base::Fail(base::Errorf("invalid header field name \"{}\"", name));
      if (!ValidHeaderValue(value)) {
        return base::Fail(base::Errorf("invalid header field value for \"{}\"", CanonicalHeaderKey(name)));
      }
      std::string key = CanonicalHeaderKey(name);
      has_type = has_type || key == "Content-Type";
      // In curl's syntax `Name;` sends the header with an empty value, while `Name:` with nothing
      // after it would remove the header.
      std::string line = value.empty() ? key + ";" : key + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No guessed form type on bodies the caller did not type.
    if (!has_type) header_list = curl_slist_append(header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    return base::Ok();
  }

  void Watch() {
    waker = std::make_shared<Waker>();
    waker->multi = slot->multi;
    // The callback holds only a weak reference, so one that runs after the transfer is gone finds
    // nothing and returns.
    std::weak_ptr<Waker> w = waker;
    on_done_id = ctx.OnDone([w] {
      if (auto k = w.lock()) {
        std::lock_guard lk(k->mu);
        // curl_multi_wakeup may be called from another thread. If it comes before the poll begins,
        // the next poll returns at once, so a cancellation between the check in Pump and the poll
        // is not lost.
        if (k->multi) curl_multi_wakeup(k->multi);
      }
    });
    watching = true;
  }

  // After this returns, no callback can touch the multi handle: one already running holds the
  // mutex until its wakeup is done, and a later one sees null. Close calls it before giving the
  // slot back, when the handle may pass to another transfer.
  void Unwatch() {
    if (!watching) return;
    watching = false;
    ctx.RemoveOnDone(on_done_id);
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }

  // Stops the transfer after a failure; the connection is dropped by curl.
  void Abort(Error err) {
    // Stored first, so that each later Pump returns this same error instead of driving a detached
    // handle.
    failure = std::move(err);
    if (added) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      added = false;
    }
  }

  Error TransportError(const std::string& words, base::ErrorKind kind = base::ErrorKind::kGeneric) const {
    return Error(fmt::format("{} \"{}\": {}", method_word, url, words), kind);
  }

  // Must run while the easy handle still holds the finished transfer's details, thus before Close
  // resets it.
  std::string ResultWords() const {
    long os_errno = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &os_errno);
    return FailureWords(result, os_errno, errbuf, target);
  }

  // Drives the transfer until `ready` holds, the transfer ends, or it fails.
  template <typename Ready>
  base::Status Pump(Ready ready) {
    const auto& s = providerHTTPClientSettings();
    for (;;) {
      if (failure) return base::Fail(*failure);
      // Tested before the context, so data that has already arrived is still delivered after a
      // cancellation.
      if (ready() || finished) return base::Ok();
      if (auto err = ctx.Err()) {
        Error e = headers_done ? ContextFailure(*err) : TransportError(err->message(), err->kind());
        Abort(e);
        return base::Fail(e);
      }
      // Upper limit for one wait. It also bounds how late the TLS check below is repeated when the
      // sockets are quiet.
      int wait_ms = 1000;
      if (!headers_done) {
        auto header_limit = milliseconds(g_header_timeout_ms.load());
        auto elapsed = Clock::now() - start;
        if (elapsed >= header_limit) {
          Error e = TransportError("timeout awaiting response headers");
          Abort(e);
          return base::Fail(e);
        }
        if (target.scheme == "https" && TLSHandshakeOverdue(elapsed, s.tls_handshake_timeout)) {
          Error e = TransportError("TLS handshake timeout");
          Abort(e);
          return base::Fail(e);
        }
        // The cast rounds down, so one millisecond is added: with 0.4 ms left the wait is 1 ms,
        // not a string of zero-length polls.
        auto left = std::chrono::duration_cast<milliseconds>(header_limit - elapsed).count() + 1;
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left));
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        Error e = headers_done ? Error(curl_multi_strerror(mc)) : TransportError(curl_multi_strerror(mc));
        Abort(e);
        return base::Fail(e);
      }
      int queued = 0;
      // Takes the completion message from the queue. `finished` means only that curl is done;
      // `result` tells whether it went well.
      while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == slot->easy) {
          finished = true;
          result = m->data.result;
        }
      }
      // This round brought what was waited for, so go back to the top and return rather than sleep
      // in the poll.
      if (ready() || finished) continue;
      // Returns on socket activity, on a wakeup from the context's callback, or after `wait_ms`.
      curl_multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // curl has no separate limit for the handshake, so it is worked out from curl's timers:
  // connected, but neither the handshake nor the step before sending is complete. With a 10 s
  // limit, a connect at 0.04 s and 10.05 s elapsed, the handshake has taken 10.01 s and is
  // overdue. Without a recorded connect time the answer is false.
  bool TLSHandshakeOverdue(Clock::duration elapsed, milliseconds limit) const {
    curl_off_t connect_us = 0, app_us = 0, pre_us = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(slot->easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
    curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pre_us);
    if (connect_us <= 0 || app_us > 0 || pre_us > 0) return false;
    auto since_connect = elapsed - std::chrono::microseconds(connect_us);
    return since_connect > limit;
  }

  // Starts the transfer and waits for the final response's headers.
  base::Status Start() {
    // The header and handshake limits in Pump count from this moment.
    start = Clock::now();
    Watch();
    if (CURLMcode mc = curl_multi_add_handle(slot->multi, slot->easy); mc != CURLM_OK) {
      Error e = TransportError(curl_multi_strerror(mc));
      failure = e;
      return base::Fail(e);
    }
    added = true;
    if (auto st = Pump([this] { return headers_done; }); !st) return st;
    // Headers may arrive in the same round in which the transfer fails. That still counts as a
    // started response; ReadSome reports the failure after handing out the bytes received.
    if (headers_done) return base::Ok();
    // The transfer ended before a response arrived.
    Error e = result != CURLE_OK ? TransportError(ResultWords()) : TransportError("malformed HTTP response");
    Abort(e);
    return base::Fail(e);
  }

  // Returns the next piece of the body; an empty view means the body ended normally. The view
  // points into `buf`, so it holds only until the next ReadSome or the end of the response.
  base::Result<std::string_view> ReadSome() {
    if (closed) return base::Fail("read on closed response body");
    if (buf_out) {
      buf.clear();
      buf_out = false;
    }
    if (auto st = Pump([this] { return !buf.empty(); }); !st) return base::Fail(st.error());
    // Received bytes go out before `result` is looked at. If the connection breaks after 100
    // bytes, this call returns the 100 and the next one returns the error.
    if (!buf.empty()) {
      buf_out = true;
      return std::string_view(buf);
    }
    if (result != CURLE_OK) {
      Error e(ResultWords());
      Abort(e);
      return base::Fail(e);
    }
    return std::string_view();
  }

  // Safe to repeat, and the destructor calls it too. The order matters: stop the cancel callback,
  // detach and reset the handle, return the slot, then free the header list and end the attempt's
  // context.
  void Close() {
    if (closed) return;
    closed = true;
    Unwatch();
    if (slot) {
      // The handle must leave the multi before the slot is pooled, because the next transfer adds
      // it again.
      if (added) curl_multi_remove_handle(slot->multi, slot->easy);
      added = false;
      // Drop the pointers into this transfer before the slot changes hands; the
      // connection stays in the multi handle's cache.
      curl_easy_reset(slot->easy);
      ProviderHTTPClient::Get().Release(std::move(slot));
    }
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    end_attempt();
  }

  // The full address goes only to curl; messages use `url`.
  std::string url_with_query;
  std::string method_text;
  std::string proxy;
  std::string no_proxy;
};

HTTPResponse::HTTPResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPResponse::~HTTPResponse() = default;

int HTTPResponse::StatusCode() const { return impl_->status; }

// Returns the first match. An empty result means either an absent header or one with an empty
// value.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& HTTPResponse::Headers() const { return impl_->headers; }

base::Result<std::string_view> HTTPResponse::ReadSome() { return impl_->ReadSome(); }

// Collects at most `limit` bytes: with a limit of 10 and two pieces of 8, the second adds 2.
// Reaching the limit ends the loop without a sign that more was left, and a read error discards
// what was collected.
base::Result<std::string> HTTPResponse::ReadAll(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = ReadSome();
    if (!piece) return base::Fail(piece.error());
    if (piece->empty()) break;
    out.append(piece->substr(0, limit - out.size()));
  }
  return out;
}

void HTTPResponse::Close() { impl_->Close(); }

// ---- request body ----------------------------------------------------------------------------

RequestBody::RequestBody(std::string bytes) : bytes_(std::move(bytes)) {}

RequestBody RequestBody::FromReader(std::function<base::Result<std::string>()> read) {
  RequestBody b;
  b.reader_ = std::move(read);
  return b;
}

// A reader takes precedence over stored bytes. DoRequestWithTimeout calls this once per request
// and reuses the result for its retries, so the reader need not be repeatable.
base::Result<std::string> RequestBody::Read() const {
  if (reader_) return reader_();
  return bytes_.value_or(std::string());
}

// ---- settings ------------------------------------------------------------------------------

const ProviderHTTPSettings& providerHTTPClientSettings() {
  // Built once on first use and constant afterwards, so any thread may read it without a lock.
  static const ProviderHTTPSettings settings;
  return settings;
}

// Swaps in the new limit and remembers the old one in a single atomic step. The limit is global,
// so nested scopes must end in reverse order to restore the right value.
ScopedResponseHeaderTimeout::ScopedResponseHeaderTimeout(milliseconds timeout)
    : saved_(milliseconds(g_header_timeout_ms.exchange(timeout.count()))) {}
ScopedResponseHeaderTimeout::~ScopedResponseHeaderTimeout() { g_header_timeout_ms.store(saved_.count()); }

// ---- the sender ------------------------------------------------------------------------------

namespace {

// Builds one attempt's transfer; errors here mean the request cannot be built.
base::Result<std::unique_ptr<HTTPResponse::Impl>> BuildTransfer(const base::Context& actx, std::string_view method,
                                                                 std::string_view url, const Target& target,
                                                                 const RequestHeaders& headers,
                                                                 const std::shared_ptr<const std::string>& body) {
  auto t = std::make_unique<HTTPResponse::Impl>();
  // From here the transfer owns the slot; its destructor returns it to the pool.
  t->slot = ProviderHTTPClient::Get().Acquire(target.origin);
  if (!t->slot->ok()) return base::Fail("cannot create an HTTP transfer");
  t->body = body;
  t->url = RedactURL(url);
  t->url_with_query = std::string(url);
  t->method_text = std::string(method);
  t->method_word = MethodWord(method);
  t->target = target;
  t->ctx = actx;
  if (auto st = t->Setup(method, headers); !st) return base::Fail(st.error());
  return t;
}

}  // namespace

// Sends the request up to kProviderMaxAttempts times, with a fresh transfer for each attempt, and
// reports progress as events. Network errors judged retryable and 5xx answers are retried. An HTTP
// error status that is not retried comes back as a response, so callers must check the status as
// well as the result.
base::Result<SentRequest> DoRequestWithTimeout(const base::Context& ctx, std::string_view method,
                                               std::string_view url, const RequestHeaders& headers,
                                               const RequestBody& body, milliseconds attempt_timeout) {
  std::shared_ptr<const std::string> bytes;
  if (body.present()) {
    auto read = body.Read();
    if (!read) return base::Fail(read.error());
    bytes = std::make_shared<const std::string>(std::move(*read));
  }

  const std::string safe_url = RedactURL(url);
  const std::string method_text(method);
  auto event = [&](std::string_view type, int attempt) {
    ProviderNetworkEvent e;
    e.Type = std::string(type);
    e.Method = method_text;
    e.URL = safe_url;
    e.Attempt = attempt;
    e.MaxAttempts = kProviderMaxAttempts;
    return e;
  };

  const auto start = Clock::now();
  emitProviderNetworkEvent(ctx, event(kProviderRequestStarted, 1));

  if (!IsToken(method)) return base::Fail(base::Errorf("invalid method \"{}\"", method));
  auto target = ParseTarget(url);
  if (!target) return base::Fail(target.error());

  // The pause doubles after each wait: 500 ms, then 1 s, then 2 s, for as many retries as the
  // attempt limit allows.
  milliseconds backoff(500);
  for (int n = 1; n <= kProviderMaxAttempts; ++n) {
    base::Context actx = ctx;
    base::CancelFunc end_attempt;
    // Each attempt gets its own deadline, derived from the caller's context, so time spent on a
    // failed attempt or in back-off is not taken from the next one. Zero means no deadline per
    // attempt.
    if (attempt_timeout.count() > 0) std::tie(actx, end_attempt) = base::WithTimeout(ctx, attempt_timeout);

    auto built = BuildTransfer(actx, method, url, *target, headers, bytes);
    if (!built) {
      end_attempt();
      return base::Fail(built.error());
    }
    std::unique_ptr<HTTPResponse::Impl> t = std::move(*built);
    // Close on the transfer calls this, so dropping a failed attempt also ends its context.
    t->end_attempt = end_attempt;
    const auto attempt_start = Clock::now();

    // Waits out the back-off; false (after the closing event) when the request ends.
    auto wait_backoff = [&]() -> base::Status {
      // Waits on the caller's context, not the attempt's, which has already ended when this runs.
      if (auto st = base::SleepContext(ctx, backoff); !st) {
        ProviderNetworkEvent e = event(kProviderRequestFailed, n);
        e.LatencyMs = MillisSince(start);
        e.Error = st.error().message();
        e.Category = "cancelled";
        emitProviderNetworkEvent(ctx, std::move(e));
        return st;
      }
      backoff *= 2;
      return base::Ok();
    };

    if (auto st = t->Start(); !st) {
      Error err = st.error();
      // Gives the slot back before the back-off instead of holding it while asleep. `err` was
      // copied first, so it stays usable.
      t.reset();  // ends the attempt
      // The caller's context is passed in, not the attempt's, so the check sees whether the whole
      // request has ended.
      if (n < kProviderMaxAttempts && !isFatalNetworkError(ctx, err) && isRetryableNetworkError(err)) {
        base::log::Printf("[Network] Attempt {} failed: {}. Retrying in {}...", n, err.message(),
                          base::FormatDuration(backoff));
        ProviderNetworkEvent e = event(kProviderRequestRetrying, n);
        e.DelayMs = backoff.count();
        // Retry events carry the time of this attempt alone; closing events measure from the start
        // of the request, back-off included.
        e.LatencyMs = MillisSince(attempt_start);
        e.Error = err.message();
        e.Category = providerNetworkCategoryFromError(ctx, err);
        emitProviderNetworkEvent(ctx, std::move(e));
        if (auto w = wait_backoff(); !w) return base::Fail(w.error());
        continue;
      }
      ProviderNetworkEvent e = event(kProviderRequestFailed, n);
      e.LatencyMs = MillisSince(start);
      e.Error = err.message();
      e.Category = providerNetworkCategoryFromError(ctx, err);
      emitProviderNetworkEvent(ctx, std::move(e));
      return base::Fail(err);
    }

    const int status = t->status;
    // On the last attempt a 5xx falls through and is returned as a response, so the caller can
    // read the error body.
    if (status >= 500 && n < kProviderMaxAttempts) {
      base::log::Printf("[Network] API returned {}. Retrying in {}...", status, base::FormatDuration(backoff));
      ProviderNetworkEvent e = event(kProviderRequestRetrying, n);
      e.StatusCode = status;
      e.DelayMs = backoff.count();
      e.LatencyMs = MillisSince(attempt_start);
      e.Error = fmt::format("provider returned HTTP {}", status);
      e.Category = "server";
      emitProviderNetworkEvent(ctx, std::move(e));
      // The body of the discarded answer is not read; closing the transfer ends it before the
      // wait.
      t.reset();
      if (auto w = wait_backoff(); !w) return base::Fail(w.error());
      continue;
    }

    // Any status under 400 counts as success here, 3xx included, since Setup does not ask curl to
    // follow redirects. A 429 gets its own category but is not retried.
    ProviderNetworkEvent e = event(status < 400 ? kProviderRequestSucceeded : kProviderRequestFailed, n);
    e.StatusCode = status;
    e.LatencyMs = MillisSince(start);
    if (status < 400) {
      e.Category = "ok";
    } else {
      e.Error = fmt::format("provider returned HTTP {}", status);
      if (status == 400 || status == 401 || status == 403) {
        e.Category = "config";
      } else if (status == 429) {
        e.Category = "rate_limit";
      } else if (status >= 500) {
        e.Category = "server";
      } else {
        e.Category = "http";
      }
    }
    emitProviderNetworkEvent(ctx, std::move(e));
    // The attempt's context stays alive with the response, so its deadline covers reading the body
    // too. The caller gets the same cancel function that the transfer calls on Close.
    return SentRequest{std::make_unique<HTTPResponse>(std::move(t)), end_attempt};
  }
  // Reached only if kProviderMaxAttempts is less than 1; the last pass of the loop returns in
  // every branch.
  return base::Fail("unreachable: no attempt made");
}

base::Result<std::unique_ptr<HTTPResponse>> doRequest(const base::Context& ctx, std::string_view method,
                                                      std::string_view url, const RequestHeaders& headers,
                                                      const RequestBody& body) {
  // Zero sets no deadline per attempt; the caller's context, the connect and handshake limits and
  // the header time-out still apply.
  auto sent = DoRequestWithTimeout(ctx, method, url, headers, body, milliseconds(0));
  if (!sent) return base::Fail(sent.error());
  // Only the response is passed on. It keeps its own copy of the cancel function and calls it on
  // Close.
  return std::move(sent->Response);
}

}  // namespace quorvane::agent
