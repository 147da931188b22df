// The pooled provider transport on libcurl.
//
// Each transfer runs on the caller's thread through a multi handle that the caller
// drives while it waits for headers or reads the body, so streamed bodies reach the
// reader as they arrive and a cancelled context wakes the wait at once
// (curl_multi_wakeup from the context's done callback). Connections are kept in a pool
// of (easy, multi) pairs keyed by origin, so a later request to the same host, from any
// thread, reuses a warm connection; DNS answers and TLS sessions are shared by all.
#include "provider/transport.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/http_client.hpp"
#include "platform/http_curl.hpp"

namespace quorvane::provider {

namespace http = platform::http;
namespace curl = platform::http::curl;
using base::Clock;
using base::Error;
using std::chrono::milliseconds;

namespace {

// Limit on the wait for response headers, in milliseconds: 300,000 is 5 minutes. Atomic because
// Pump reads it on whichever thread runs a transfer, while ScopedResponseHeaderTimeout may change
// it from another.
std::atomic<int64_t> g_header_timeout_ms{300'000};

// ---- the connection pool ----------------------------------------------------------------

// One easy handle with the multi handle that drives it. The multi keeps the connection
// cache, so the slot carries its warm connection from one request to the next.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  Clock::time_point idle_since;

  Slot() : easy(curl::Lib().easy_init()), multi(curl::Lib().multi_init()) {
    // One cached connection is enough, because a slot runs one transfer at a time and is reused
    // for its own origin only.
    if (multi) curl::Lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (multi) curl::Lib().multi_cleanup(multi);
    if (easy) curl::Lib().easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return easy && multi; }
};

// Holds the idle slots and the share handle. A slot belongs either to idle_ or to one transfer,
// never both, so two requests cannot drive the same multi handle. mu_ guards idle_, and locks_
// serve libcurl's share callbacks.
class ProviderHTTPClient {
 public:
  static ProviderHTTPClient& Get() {
    static ProviderHTTPClient* client = new ProviderHTTPClient();  // lives for the process
    return *client;
  }

  CURLSH* share() const { return share_; }

  // Takes the newest idle slot of the origin, or makes a new one. The search runs from the back,
  // as the slot released last is the least likely to have been closed by the server.
  std::unique_ptr<Slot> Acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      std::lock_guard lk(mu_);
      PruneLocked(expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    expired.clear();
    if (!found) found = std::make_unique<Slot>();
    found->origin = origin;
    return found;
  }

  // Puts a slot back as the newest after making room: expired slots go first, then the oldest of
  // the same origin if that origin is at its limit, then the oldest of all while the pool is full.
  // With a total limit of 3 and 3 slots still idle, one goes and the new one makes 3 again.
  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> dropped;
    {
      std::lock_guard lk(mu_);
      PruneLocked(dropped);
      const auto& s = ProviderHTTPClientSettings();
      size_t same = 0;
      for (const auto& p : idle_) same += p->origin == slot->origin;
      if (same >= s.max_idle_per_host) {
        auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& p) { return p->origin == slot->origin; });
        dropped.push_back(std::move(*it));
        idle_.erase(it);
      }
      while (idle_.size() >= s.max_idle_connections && !idle_.empty()) {
        dropped.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      slot->idle_since = Clock::now();
      idle_.push_back(std::move(slot));
    }
    // `dropped` closes its connections here, outside the lock.
  }

 private:
  ProviderHTTPClient() {
    const curl::Library& c = curl::Lib();
    share_ = c.share_init();
    // libcurl calls these around its use of the shared data; they are needed because transfers on
    // different threads use one share handle.
    c.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    c.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    c.share_setopt(share_, CURLSHOPT_USERDATA, this);
    c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ProviderHTTPClient*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ProviderHTTPClient*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }

  // Needs mu_ held. Stops at the first slot young enough, since those behind it were released
  // later, and hands the expired ones to the caller to destroy after unlocking.
  void PruneLocked(std::vector<std::unique_ptr<Slot>>& out) {
    auto limit = ProviderHTTPClientSettings().idle_connection_timeout;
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

Error ContextFailure(const Error& ctx_err) { return Error(ctx_err.message(), ctx_err.kind()); }

}  // namespace

// ---- one transfer -------------------------------------------------------------------------

struct HTTPResponse::Impl {
  std::unique_ptr<Slot> slot;
  // Setup passes on a raw pointer to this string, so the transfer keeps the bytes alive as long as
  // it exists.
  std::shared_ptr<const std::string> body;
  curl::HeaderList header_list;
  std::string name;  // `Post "<address without query>"`
  http::Address target;
  base::Context ctx;
  base::CancelFunc end_attempt;
  // Wakes the thread that waits in curl_multi_poll when the context ends.
  std::optional<curl::ContextWaker> waker;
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

  static size_t OnWrite(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->buf.append(p, size * n);
    return size * n;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t len = size * n;
    if (self->headers_done) return len;  // trailers
    auto line = curl::ParseHeaderLine(std::string_view(p, len));
    if (line.kind == curl::HeaderLine::kStatus) {
      // A new status line starts a new answer, so the fields of an interim one are dropped: after
      // 103 and then 200, only the fields of the 200 stay.
      self->headers.clear();
      self->status = line.status;
    } else if (line.kind == curl::HeaderLine::kEnd) {
      if (self->status >= 200) self->headers_done = true;  // 1xx answers are followed by the real one
    } else if (line.kind == curl::HeaderLine::kField) {
      self->headers.emplace_back(std::string(line.name), std::string(line.value));
    }
    return len;
  }

  base::Status Setup(const RequestHeaders& hdrs) {
    const curl::Library& c = curl::Lib();
    CURL* e = slot->easy;
    // The handle may come from an earlier request. The reset clears its options but keeps live
    // connections, so the options are all set again below, the share included.
    c.easy_reset(e);
    const auto& s = ProviderHTTPClientSettings();
    curl::SetCommonOptions(e, url_with_query, target, errbuf);
    c.easy_setopt(e, CURLOPT_SHARE, ProviderHTTPClient::Get().share());
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    // libcurl keeps this raw pointer, so the Impl must stay at one address until Close resets the
    // handle.
    c.easy_setopt(e, CURLOPT_WRITEDATA, this);
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    c.easy_setopt(e, CURLOPT_HEADERDATA, this);
    c.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long keep = static_cast<long>(std::max<int64_t>(1, s.keep_alive_interval.count() / 1000));
    c.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep);
    c.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep);
    c.easy_setopt(e, CURLOPT_MAXAGE_CONN,
                  static_cast<long>(std::max<int64_t>(1, s.idle_connection_timeout.count() / 1000)));
    c.easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expect_continue_timeout.count()));
    c.easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl::SetMethod(e, method_text, body.get());

    http::Headers lines;
    for (const auto& [key, value] : hdrs) lines.emplace_back(CanonicalHeaderKey(key), value);
    auto list = curl::BuildHeaderList(lines);
    if (!list) return base::Fail(list.error());
    header_list = std::move(*list);
    c.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    return base::Ok();
  }

  // Stops the transfer after a failure; the connection is dropped by curl.
  void Abort(Error err) {
    failure = std::move(err);
    if (added) {
      curl::Lib().multi_remove_handle(slot->multi, slot->easy);
      added = false;
    }
  }

  Error TransportError(const std::string& words, base::ErrorKind kind = base::ErrorKind::kGeneric) const {
    return Error(fmt::format("{}: {}", name, words), kind);
  }

  std::string ResultWords() const { return curl::FailureWords(slot->easy, result, errbuf, target); }

  // Drives the transfer until `ready` holds, the transfer ends, or it fails.
  template <typename Ready>
  base::Status Pump(Ready ready) {
    const auto& s = ProviderHTTPClientSettings();
    for (;;) {
      // The order of these checks matters. A stored failure comes first, so a failed transfer
      // keeps giving the same error. Ready or finished comes before the context, so what was
      // already received is still delivered after a cancel. Ok does not mean ready: the caller
      // must check whether the transfer ended instead.
      if (failure) return base::Fail(*failure);
      if (ready() || finished) return base::Ok();
      if (auto err = ctx.Err()) {
        Error e = headers_done ? ContextFailure(*err) : TransportError(err->message(), err->kind());
        Abort(e);
        return base::Fail(e);
      }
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
        // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms, where 0 would
        // make the loop spin.
        auto left = std::chrono::duration_cast<milliseconds>(header_limit - elapsed).count() + 1;
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left));
      }
      if (CURLMcode mc = curl::Step(slot->multi, slot->easy, finished, result); mc != CURLM_OK) {
        const char* words = curl::Lib().multi_strerror(mc);
        Error e = headers_done ? Error(words) : TransportError(words);
        Abort(e);
        return base::Fail(e);
      }
      // Skips the wait when this step already brought the result; otherwise the poll could sleep
      // up to wait_ms with it in hand.
      if (ready() || finished) continue;
      curl::Lib().multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // libcurl's times count from the transfer's start and stay 0 until the point is reached, so a
  // connect time with neither a TLS nor a pretransfer time means that the handshake is still
  // running. With a limit of 10 s, a connection made at 50 ms and 10.1 s elapsed, 10.05 s have
  // passed since connecting and the handshake is overdue.
  bool TLSHandshakeOverdue(Clock::duration elapsed, milliseconds limit) const {
    const curl::Library& c = curl::Lib();
    curl_off_t connect_us = 0, app_us = 0, pre_us = 0;
    c.easy_getinfo(slot->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    c.easy_getinfo(slot->easy, CURLINFO_APPCONNECT_TIME_T, &app_us);
    c.easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pre_us);
    if (connect_us <= 0 || app_us > 0 || pre_us > 0) return false;
    auto since_connect = elapsed - std::chrono::microseconds(connect_us);
    return since_connect > limit;
  }

  // Starts the transfer and waits for the final response's headers.
  base::Status Start() {
    start = Clock::now();
    // Set up before the first wait, so that a cancel during it need not wait for the poll to time
    // out. A context that has already ended fails in Pump before the first step, so nothing is
    // sent.
    waker.emplace(ctx, slot->multi);
    if (CURLMcode mc = curl::Lib().multi_add_handle(slot->multi, slot->easy); mc != CURLM_OK) {
      Error e = TransportError(curl::Lib().multi_strerror(mc));
      failure = e;
      return base::Fail(e);
    }
    added = true;
    if (auto st = Pump([this] { return headers_done; }); !st) return st;
    // Pump also returns ok when the transfer finished. Once the headers are in, a failure of the
    // body is left for ReadSome to report.
    if (headers_done) return base::Ok();
    // The transfer ended before a response arrived.
    Error e = result != CURLE_OK ? TransportError(ResultWords()) : TransportError("malformed HTTP response");
    Abort(e);
    return base::Fail(e);
  }

  base::Result<std::string_view> ReadSome() {
    if (closed) return base::Fail("read on closed response body");
    // The view given out last time points into buf, so it is cleared only now. Bytes that came in
    // along with the headers were not handed out yet, and they are returned without driving the
    // transfer.
    if (buf_out) {
      buf.clear();
      buf_out = false;
    }
    if (auto st = Pump([this] { return !buf.empty(); }); !st) return base::Fail(st.error());
    if (!buf.empty()) {
      buf_out = true;
      return std::string_view(buf);
    }
    // Reached when the transfer is over and buf is empty, so bytes received before a failure are
    // delivered first and the error follows on the next call.
    if (result != CURLE_OK) {
      Error e(ResultWords());
      Abort(e);
      return base::Fail(e);
    }
    return std::string_view();
  }

  void Close() {
    if (closed) return;
    closed = true;
    // The waker refers to the slot's multi handle, so it goes before the slot returns to the pool;
    // otherwise end_attempt below could wake another request's wait.
    waker.reset();
    if (slot) {
      if (added) curl::Lib().multi_remove_handle(slot->multi, slot->easy);
      added = false;
      // Drop the pointers into this transfer before the slot changes hands; the
      // connection stays in the multi handle's cache.
      curl::Lib().easy_reset(slot->easy);
      ProviderHTTPClient::Get().Release(std::move(slot));
    }
    header_list.reset();
    end_attempt();
  }

  std::string url_with_query;
  std::string method_text;
};

HTTPResponse::HTTPResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPResponse::~HTTPResponse() = default;

int HTTPResponse::StatusCode() const { return impl_->status; }

// The first match wins, and letter case is ignored because HTTP/2 sends names in lower case. A
// missing field and an empty one both give an empty string.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& HTTPResponse::Headers() const { return impl_->headers; }

base::Result<std::string_view> HTTPResponse::ReadSome() { return impl_->ReadSome(); }

// Reads up to limit bytes and drops the rest of the last piece without an error: with a limit of
// 10 and pieces of 6 and 6, it takes 6 and 4. A read error discards what was gathered.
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

// The reader, when set, wins over the stored bytes and runs again at each call, since nothing is
// cached here. A body with neither is empty.
base::Result<std::string> RequestBody::Read() const {
  if (reader_) return reader_();
  return bytes_.value_or(std::string());
}

// ---- settings ------------------------------------------------------------------------------

const ProviderHTTPSettings& ProviderHTTPClientSettings() {
  static const ProviderHTTPSettings settings;
  return settings;
}

// The exchange stores the new limit and returns the old one in a single step. The limit is global,
// so nested scopes must end in reverse order, or an outdated value is restored. Transfers already
// waiting for headers see the change at Pump's next pass.
ScopedResponseHeaderTimeout::ScopedResponseHeaderTimeout(milliseconds timeout)
    : saved_(milliseconds(g_header_timeout_ms.exchange(timeout.count()))) {}
ScopedResponseHeaderTimeout::~ScopedResponseHeaderTimeout() { g_header_timeout_ms.store(saved_.count()); }

// ---- one attempt ----------------------------------------------------------------------------

namespace {

// Builds one attempt's transfer; errors here mean the request cannot be built.
base::Result<std::unique_ptr<HTTPResponse::Impl>> BuildTransfer(const base::Context& actx, std::string_view method,
                                                                 std::string_view url, const http::Address& target,
                                                                 const RequestHeaders& headers,
                                                                 const std::shared_ptr<const std::string>& body) {
  if (auto lib = curl::Load(); !lib) return base::Fail(lib.error());
  auto t = std::make_unique<HTTPResponse::Impl>();
  t->slot = ProviderHTTPClient::Get().Acquire(target.origin);
  if (!t->slot->ok()) return base::Fail("cannot create an HTTP transfer");
  t->body = body;
  t->name = http::RequestName(method, url);
  t->url_with_query = std::string(url);
  t->method_text = std::string(method);
  t->target = target;
  t->ctx = actx;
  if (auto st = t->Setup(headers); !st) return base::Fail(st.error());
  return t;
}

}  // namespace

// Success means that the headers arrived, whatever the status: a 500 is returned as a response.
// The stage in a failure tells a request that could not be built from one that failed on the way.
std::expected<std::unique_ptr<HTTPResponse>, AttemptFailure> OpenAttempt(
    const base::Context& actx, std::string_view method, std::string_view url, const http::Address& target,
    const RequestHeaders& headers, const std::shared_ptr<const std::string>& body, base::CancelFunc end_attempt) {
  auto built = BuildTransfer(actx, method, url, target, headers, body);
  if (!built) {
    end_attempt();
    return std::unexpected(AttemptFailure{built.error(), AttemptStage::kBuild});
  }
  std::unique_ptr<HTTPResponse::Impl> t = std::move(*built);
  t->end_attempt = std::move(end_attempt);
  if (auto st = t->Start(); !st) return std::unexpected(AttemptFailure{st.error(), AttemptStage::kExchange});
  // (a failed start ends the attempt as `t` goes)
  return std::make_unique<HTTPResponse>(std::move(t));
}

// ---- addresses and headers ---------------------------------------------------------------------

std::string RedactURL(std::string_view url) { return platform::http::RedactAddress(url); }

// Capitalizes the first letter and each letter after "-" and lowers the others: "x-API-key"
// becomes "X-Api-Key". A name that is no valid token is returned as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!platform::http::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace quorvane::provider
