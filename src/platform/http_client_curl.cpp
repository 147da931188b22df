// The plain HTTP client on libcurl, and the curl-level pieces it shares with the
// provider sender.
//
// A request runs on the caller's thread through its own multi handle; the context's
// done callback wakes the wait, so a cancelled or expired context ends the exchange at
// once. Redirects are followed here rather than by curl, one transfer per hop on the
// same handles (the connection stays warm), so the policy sees every target.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <tuple>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/http_curl.hpp"

namespace quorvane::platform::http {

using base::Error;

// ---- shared pieces ---------------------------------------------------------------------

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  // Repeated fields are settled by order: with two fields of the same name the one sent first
  // wins. The value is returned as a copy.
  for (const auto& [n, v] : headers) {
    if (base::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

// Reads the whole trimmed value as one floating-point number of seconds, so fractions count: "1.5"
// gives 1500 ms, while "5 s" leaves text behind the number and gives nullopt.
std::optional<std::chrono::milliseconds> RetryAfterHeader(const Response& resp) {
  auto v = FindHeader(resp.headers, "retry-after");
  if (!v) return std::nullopt;
  std::string text(base::TrimSpace(*v));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double secs = std::strtod(text.c_str(), &end);
  // The negated comparison also turns away NaN, for which each ordering test is false. The
  // one-year cap rejects infinity and keeps the multiplication and the cast below well inside the
  // int64_t range.
  if (errno != 0 || end != text.c_str() + text.size() || !(secs >= 0) || secs > 86400.0 * 365) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000.0 + 0.5));
}

namespace {

// Quotes and line breaks would end a disposition parameter early.
std::string DispositionValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace

Form MultipartForm(const std::vector<FormPart>& parts) {
  std::string boundary;
  // A boundary that occurs inside a value would end that part early, so a new one is drawn until
  // no value contains it.
  for (;;) {
    boundary = "qv-" + base::NewUUID();
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.value.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  Form f;
  f.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& p : parts) {
    // A plain field "a" with value "x" becomes the boundary line, `Content-Disposition: form-data;
    // name="a"`, an empty line, then x and a line break. A file part has its Content-Type line
    // before the empty line.
    f.body += "--" + boundary + "\r\n";
    f.body += "Content-Disposition: form-data; name=\"" + DispositionValue(p.name) + "\"";
    if (!p.filename.empty()) {
      f.body += "; filename=\"" + DispositionValue(p.filename) + "\"\r\n";
      f.body += "Content-Type: " +
                (p.content_type.empty() ? std::string("application/octet-stream") : DispositionValue(p.content_type));
    }
    // One break ends the last header line, whichever branch wrote it, and the second is the empty
    // line that starts the value. The file branch must therefore leave its last line unterminated.
    f.body += "\r\n\r\n";
    f.body += p.value;
    f.body += "\r\n";
  }
  // The two extra dashes mark the end of the whole form. With no parts the body consists of this
  // line alone.
  f.body += "--" + boundary + "--\r\n";
  return f;
}

// An address with neither mark is returned whole, because find_first_of then gives npos and substr
// takes everything.
std::string RedactAddress(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string StatusLine(int code) {
  static const std::map<int, const char*> kReasons = {
      {200, "OK"},           {201, "Created"},           {202, "Accepted"},
      {204, "No Content"},   {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"},    {304, "Not Modified"},      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},         {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
}

std::string RequestName(std::string_view method, std::string_view url) {
  // Lower-casing first and raising the first letter afterwards gives one spelling for any input:
  // "POST", "post" and "PoSt" all become "Post".
  std::string word = base::ToLower(method.empty() ? "GET" : method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return fmt::format("{} \"{}\"", word, RedactAddress(url));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters for bytes from 0x80 up: as a negative char the shift below would
  // give an index outside kHex. Byte 0xE9 splits into 14 and 9 and is written "%E9".
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text. For "%41" at i = 0 the test is 2 >= 3 and decoding
      // goes on; for "%4" it is 2 >= 2 and the input is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives hi = 4 and lo = 1, so 4 * 16 + 1 = 65, the letter A. The decoded byte is not
      // looked at again, so "%2B" yields a plus sign and not a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted. As negative chars they
  // would fall below 0x20 and be refused.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return base::Fail(base::Errorf("invalid header field name \"{}\"", name));
    if (!ValidHeaderValue(value)) return base::Fail(base::Errorf("invalid header field value for \"{}\"", name));
  }
  return base::Ok();
}

base::Result<Address> ParseAddress(std::string_view url) {
  auto lib = curl::Load();
  if (!lib) return base::Fail(base::Errorf("parse \"{}\": {}", RedactAddress(url), lib.error().message()));
  const curl::Library& c = **lib;
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  if (!u) return base::Fail("out of memory");
  // curl wants a zero-terminated string, which a string_view does not promise.
  std::string text(url);
  // The flag lets schemes that this curl cannot transfer, such as ws, still be parsed. Whether a
  // transfer may use the scheme is decided later by the protocol list in SetCommonOptions.
  CURLUcode rc = c.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail(base::Errorf("parse \"{}\": {}", RedactAddress(url), c.url_strerror(rc)));
  // A part that is absent comes back as an empty string, so callers of this lambda cannot tell
  // missing from empty. The text belongs to curl and has to go back through curl's free.
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (c.url_get(u.get(), p, &v, flags) == CURLUE_OK && v) out = v;
    c.free(v);
    return out;
  };
  Address a;
  a.scheme = base::ToLower(part(CURLUPART_SCHEME));
  a.host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // curl knows the WebSocket schemes' ports only when built with WebSocket support.
  if (port.empty() && a.scheme == "ws") port = "80";
  if (port.empty() && a.scheme == "wss") port = "443";
  a.port = port;
  a.host_port = port.empty() ? a.host : a.host + ":" + port;
  a.origin = base::ToLower(a.scheme + "://" + a.host_port);
  a.path = part(CURLUPART_PATH);
  if (a.path.empty()) a.path = "/";
  a.query = part(CURLUPART_QUERY);
  a.user_info = !part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty();
  return a;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  // IPv6 is matched with and without brackets; ParseAddress supplies the bracketed form.
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1" || h == "[::1]";
}

namespace {

// A variable that is set but empty counts as unset, and the search moves on to the next name.
std::string FirstEnv(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = env::Get(n);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

std::string ProxyFor(const Address& a) {
  if (IsLoopbackHost(a.host)) return {};
  // The variable follows the scheme of the target, not of the proxy. Anything other than https
  // uses the HTTP pair, and ALL_PROXY is a fallback for both.
  std::string p =
      a.scheme == "https" ? FirstEnv({"HTTPS_PROXY", "https_proxy"}) : FirstEnv({"HTTP_PROXY", "http_proxy"});
  if (p.empty()) p = FirstEnv({"ALL_PROXY", "all_proxy"});
  return p;
}

std::string NoProxyList() { return FirstEnv({"NO_PROXY", "no_proxy"}); }

// ---- curl-level pieces -----------------------------------------------------------------

namespace curl {

// Do calls this for each hop, after the handle was reset, because the proxy depends on the hop's
// address. `errbuf` is kept by pointer: it needs CURL_ERROR_SIZE bytes and must outlive the
// transfer.
void SetCommonOptions(CURL* e, const std::string& url, const Address& a, char* errbuf) {
  const curl::Library& c = curl::Lib();
  c.easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals, which act on the whole process and do not suit a program with
  // several threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // The answer of a proxy to CONNECT would otherwise reach the header callback, where its 200
  // would be taken for the final headers of the real answer.
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl copies string options, and "" means direct; curl never reads the environment.
  c.easy_setopt(e, CURLOPT_PROXY, ProxyFor(a).c_str());
  c.easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
}

// Chooses the transfer kind first and the method word second: a PUT with a body runs as a curl
// POST whose word is replaced, and a DELETE without one runs as a GET with its word replaced. HEAD
// sends no body even when one is given.
void SetMethod(CURL* e, const std::string& method, const std::string* body) {
  const curl::Library& c = curl::Lib();
  if (method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (body || method == "POST") {
    if (method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    c.easy_setopt(e, CURLOPT_POST, 1L);
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    // curl keeps this pointer and does not copy the bytes, so the body must stay unchanged until
    // the transfer is over. The explicit size set above lets it contain zero bytes.
    c.easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

namespace {

bool Append(HeaderList& list, const std::string& line) {
  curl_slist* head = curl::Lib().slist_append(list.get(), line.c_str());
  if (!head) return false;
  if (!list) list.reset(head);  // otherwise the line went to the end of the same list
  return true;
}

}  // namespace

base::Result<HeaderList> BuildHeaderList(const Headers& headers) {
  // The check has to come before the lines are joined: in the joined text a line break inside a
  // value could no longer be told from the end of a header.
  if (auto st = CheckHeaders(headers); !st) return base::Fail(st.error());
  HeaderList list;
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    has_type = has_type || base::EqualFold(name, "content-type");
    // In curl's list syntax "Name:" with nothing after it removes a header, and "Name;" sends it
    // with an empty value. The semicolon form is what keeps empty values on the wire.
    if (!Append(list, value.empty() ? name + ";" : name + ": " + value)) return base::Fail("out of memory");
  }
  // Without this curl would add its own form content type to a POST. The bare colon suppresses it,
  // so a request without a type goes out without one.
  if (!has_type && !Append(list, "Content-Type:")) return base::Fail("out of memory");
  return list;
}

namespace {

std::string_view ErrnoWords(long e) {
  switch (e) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "i/o timeout";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ECONNABORTED:
      return "software caused connection abort";
    default:
      return {};
  }
}

}  // namespace

// Turns a curl result into the reason text of a failure. Known system errors win where they say
// more, then the error buffer, then curl's general text for the code. It reads the errno from the
// handle, so it must run before the handle is reset for another hop.
std::string FailureWords(CURL* easy, CURLcode code, const char* errbuf, const Address& a) {
  const curl::Library& c = curl::Lib();
  long os_errno = 0;
  c.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string_view sys = ErrnoWords(os_errno);
  std::string_view detail = errbuf ? base::TrimSpace(errbuf) : std::string_view();
  std::string det = detail.empty() ? std::string(c.easy_strerror(code)) : std::string(detail);
  // `cause` may point into `det`, so `det` must stay alive and unchanged through the switch.
  std::string_view cause = sys.empty() ? std::string_view(det) : sys;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", a.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup proxy: no such host";
    case CURLE_COULDNT_CONNECT:
      return fmt::format("dial tcp {}: connect: {}", a.host_port, cause);
    // Do's own time-out does not arrive here: it ends the context and is reported as the context's
    // error. This case is for limits that curl itself applies.
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("dial tcp {}: i/o timeout", a.host_port);
    case CURLE_SEND_ERROR:
      return fmt::format("write tcp {}: {}", a.host_port, cause);
    case CURLE_RECV_ERROR:
      return fmt::format("read tcp {}: {}", a.host_port, cause);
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
      return fmt::format("unsupported protocol scheme \"{}\"", a.scheme);
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response: " + det;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "http2: " + det;
    case CURLE_BAD_CONTENT_ENCODING:
      return "invalid content encoding: " + det;
    default:
      return std::string(sys.empty() ? std::string_view(det) : sys);
  }
}

// Advances the transfer without waiting and then empties the message queue. `done` and `result`
// are written when this handle has finished and are otherwise left alone, so the caller sets their
// starting values.
CURLMcode Step(CURLM* multi, CURL* easy, bool& done, CURLcode& result) {
  const curl::Library& c = curl::Lib();
  int running = 0;
  CURLMcode mc = c.multi_perform(multi, &running);
  if (mc != CURLM_OK) return mc;
  int queued = 0;
  while (CURLMsg* m = c.multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
      done = true;
      // The result is copied out at once because the message belongs to curl and does not outlive
      // later calls on the multi handle.
      result = m->data.result;
    }
  }
  return CURLM_OK;
}

// The callback may run on another thread and even after this object is gone. It therefore holds a
// weak reference to a small shared target, and the mutex there keeps the multi handle from being
// closed in the middle of a wakeup.
ContextWaker::ContextWaker(const base::Context& ctx, CURLM* multi) : ctx_(ctx), target_(std::make_shared<Target>()) {
  target_->multi = multi;
  std::weak_ptr<Target> weak = target_;
  id_ = ctx_.OnDone([weak] {
    if (auto t = weak.lock()) {
      std::lock_guard lk(t->mu);
      if (t->multi) curl::Lib().multi_wakeup(t->multi);
    }
  });
}

ContextWaker::~ContextWaker() {
  ctx_.RemoveOnDone(id_);
  // A callback already under way either finishes its wakeup before this lock is granted or finds a
  // null handle afterwards. For this to hold, the waker must be destroyed before the multi handle.
  std::lock_guard lk(target_->mu);
  target_->multi = nullptr;
}

HeaderLine ParseHeaderLine(std::string_view raw) {
  HeaderLine h;
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The status test comes before the colon test, since a reason phrase may contain a colon.
  // "HTTP/1.1 404 Not Found" gives 404: digits are read from the first space up to the next
  // non-digit.
  if (line.starts_with("HTTP/")) {
    h.kind = HeaderLine::kStatus;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        h.status = h.status * 10 + (line[i] - '0');
      }
    }
  } else if (base::TrimSpace(line).empty()) {
    h.kind = HeaderLine::kEnd;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    h.kind = HeaderLine::kField;
    h.name = line.substr(0, colon);
    h.value = base::TrimSpace(line.substr(colon + 1));
  }
  return h;
}

}  // namespace curl

// ---- the client ------------------------------------------------------------------------

namespace {

constexpr int kMaxRequests = 10;  // the first request and nine redirects

struct EasyDeleter {
  void operator()(CURL* c) const { curl::Lib().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl::Lib().multi_cleanup(m); }
};

// Other 3xx answers, such as 304, are handed to the caller like any final answer.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that stay with their origin.
bool IsCredential(std::string_view name) {
  return base::EqualFold(name, "authorization") || base::EqualFold(name, "cookie") ||
         base::EqualFold(name, "cookie2") || base::EqualFold(name, "www-authenticate");
}

// One request and its redirects on one easy handle driven by one multi handle.
struct Exchange {
  std::unique_ptr<CURL, EasyDeleter> easy{curl::Lib().easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl::Lib().multi_init()};
  curl::HeaderList header_list;
  bool added = false;

  // The current hop, filled by the callbacks.
  Response resp;
  size_t max_body = SIZE_MAX;
  Headers block_headers;      // fields of the header block being read
  int block_status = 0;       // status of the header block being read
  bool headers_done = false;  // the hop's final headers arrived
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The body of the destructor runs before the members are destroyed, so the easy handle leaves
  // the multi handle while both are still open.
  ~Exchange() { Detach(); }

  void Detach() {
    if (added) curl::Lib().multi_remove_handle(multi.get(), easy.get());
    added = false;
  }

  // Collects one header block at a time and publishes it at its empty line. For a 100 followed by
  // a 200, the first block ends with headers_done still false, and the next status line clears its
  // fields. Fields that come after the final block, such as trailers, are ignored.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    auto line = curl::ParseHeaderLine(std::string_view(data, size * n));
    if (line.kind == curl::HeaderLine::kStatus) {
      x->block_status = line.status;
      x->block_headers.clear();
      x->headers_done = false;
    } else if (line.kind == curl::HeaderLine::kField && !x->headers_done) {
      x->block_headers.emplace_back(std::string(line.name), std::string(line.value));
    } else if (line.kind == curl::HeaderLine::kEnd && x->block_status >= 200 && !x->headers_done) {
      x->headers_done = true;  // 1xx blocks are followed by the real one
      x->resp.status = x->block_status;
      x->resp.headers = std::move(x->block_headers);
      x->block_headers.clear();
    }
    // curl aborts the transfer when a callback reports a different number of bytes than it was
    // given.
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t len = size * n;
    // Cannot wrap around, because the body never grows past max_body. With a limit of 10 and 8
    // bytes held, room is 2: a chunk of 5 adds 2 bytes and sets `truncated`, while a chunk of 2
    // fits exactly and does not.
    size_t room = x->max_body - x->resp.body.size();
    if (len > room) {
      x->resp.body.append(data, room);
      x->resp.truncated = true;
      return 0;  // stop reading: the rest is not wanted
    }
    x->resp.body.append(data, len);
    return len;
  }
};

struct Hop {
  bool stopped = false;  // the context ended the transfer
  CURLcode result = CURLE_OK;
};

}  // namespace

base::Result<Response> Do(const base::Context& parent, const Request& req) {
  auto lib = curl::Load();
  if (!lib) return base::Fail(Error::Wrap(RequestName(req.method, req.url), lib.error()));
  const curl::Library& c = **lib;
  base::Context ctx = parent;
  base::CancelFunc cancel;
  // From here on the shorter of the parent's life and the request's time-out governs all hops
  // together, since the derived context is made once, outside the loop.
  if (req.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, req.timeout);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Fixed before the loop, so a failure on a later hop is still reported under the address the
  // caller asked for.
  const std::string name = RequestName(req.method, req.url);
  auto fail = [&](const Error& reason) { return base::Fail(Error::Wrap(name, reason)); };

  if (auto err = ctx.Err()) return fail(*err);
  std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (!IsToken(method)) return fail(base::Errorf("invalid method \"{}\"", method));
  auto first = ParseAddress(req.url);
  if (!first) return fail(first.error());

  Exchange x;
  if (!x.easy || !x.multi) return fail(Error("failed to create HTTP client"));
  x.max_body = req.max_body;
  // Declared after `x` so that it is destroyed first, while the multi handle it may wake is still
  // open.
  curl::ContextWaker waker(ctx, x.multi.get());

  std::string url = req.url;
  Address addr = *first;
  // Points into the caller's request, which outlives the call; no copy is made for curl or for the
  // next hop.
  const std::string* body = req.body ? &*req.body : nullptr;
  bool body_dropped = false;
  for (int request = 1;; ++request) {
    // Credentials stay with the origin the caller addressed; a body that was dropped
    // takes its type along.
    Headers headers;
    for (const auto& h : req.headers) {
      // The comparison is with the first origin and not the previous hop: on a path from A to B
      // and back to A, the credentials are left out at B and sent again at A.
      if (addr.origin != first->origin && IsCredential(h.first)) continue;
      if (body_dropped && base::EqualFold(h.first, "content-type")) continue;
      headers.push_back(h);
    }
    auto list = curl::BuildHeaderList(headers);
    if (!list) return fail(list.error());
    x.header_list = std::move(*list);
    // Never wait for a 100-continue answer before sending the body.
    if (!curl::Append(x.header_list, "Expect:")) return fail(Error("out of memory"));

    CURL* e = x.easy.get();
    // Clears the options of the previous hop, such as a POST body or a custom method, but leaves
    // open connections usable. All options have to be set again below.
    c.easy_reset(e);
    x.resp = Response{};
    x.block_status = 0;
    x.headers_done = false;
    x.errbuf[0] = 0;
    curl::SetCommonOptions(e, url, addr, x.errbuf);
    curl::SetMethod(e, method, body);
    c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    c.easy_setopt(e, CURLOPT_HEADERDATA, &x);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &x);
    c.easy_setopt(e, CURLOPT_HTTPHEADER, x.header_list.get());

    if (CURLMcode mc = c.multi_add_handle(x.multi.get(), e); mc != CURLM_OK) {
      return fail(Error(c.multi_strerror(mc)));
    }
    x.added = true;

    Hop hop;
    // The finished state is looked at before the context, so an exchange that completes just as
    // the context ends still counts as completed.
    for (bool done = false; !done;) {
      if (CURLMcode mc = curl::Step(x.multi.get(), e, done, hop.result); mc != CURLM_OK) {
        return fail(Error(c.multi_strerror(mc)));
      }
      if (done) break;
      if (ctx.Done()) {
        hop.stopped = true;
        break;
      }
      // A wakeup sent between the context check and this call is not lost: curl remembers it and
      // the poll returns at once. The 1000 ms is an upper limit on one wait, after which the loop
      // checks again.
      c.multi_poll(x.multi.get(), nullptr, 0, 1000, nullptr);
    }
    // The handle must be out of the multi handle before the next hop resets and adds it again. Its
    // transfer information can still be read afterwards.
    x.Detach();

    // Where a redirect would lead, when this hop is one the policy follows.
    std::string next;
    std::optional<Address> next_addr;
    if (x.headers_done && IsRedirect(x.resp.status)) {
      char* location = nullptr;
      // curl resolves a relative Location against the current address, so `next` is absolute. The
      // text belongs to the handle and is copied before the next reset.
      if (c.easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) next = location;
      if (!next.empty()) {
        if (auto a = ParseAddress(next)) next_addr = std::move(*a);
        // Under the same-origin policy a target that cannot be parsed is not allowed, and the 3xx
        // answer itself is returned. Under kFollow it stays in `next` and becomes a parse failure
        // further down.
        bool allowed = req.redirects == RedirectPolicy::kFollow || (next_addr && next_addr->origin == first->origin);
        if (!allowed) next.clear();
      }
    }

    if (hop.stopped) {
      Error err = *ctx.Err();
      // With final headers in hand and nowhere further to go, the caller gets the partial answer
      // with body_error. When the headers are missing or a redirect was still to be followed,
      // there is no final answer to return, so the call fails.
      if (!x.headers_done || !next.empty()) return fail(err);
      x.resp.body_error = err;
      return std::move(x.resp);
    }
    // OnBody stops a body that is too long by returning 0, which curl reports as a write error.
    // The `truncated` flag tells this wanted stop from a real failure.
    bool cut_on_purpose = hop.result == CURLE_WRITE_ERROR && x.resp.truncated;
    if (hop.result != CURLE_OK && !cut_on_purpose) {
      Error err(curl::FailureWords(e, hop.result, x.errbuf, addr));
      if (!x.headers_done) return fail(err);
      if (next.empty()) {
        x.resp.body_error = err;
        return std::move(x.resp);
      }
      // A redirect whose own body broke off still leads on.
    } else if (!x.headers_done) {
      return fail(Error("malformed HTTP response"));
    }
    if (next.empty()) return std::move(x.resp);

    // Requests count from 1, so a redirect in answer to the tenth is refused with an error and no
    // eleventh request is sent.
    if (request >= kMaxRequests) return fail(Error("stopped after 10 redirects"));
    // Parsed a second time to obtain the error text, which was not kept at the first attempt.
    if (!next_addr) return fail(ParseAddress(next).error());
    int status = x.resp.status;
    // A POST answered with 302 goes on as a GET without its body, and a later 307 then repeats
    // that GET. On 307 and 308 the method and body pass to the next hop unchanged.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      // Stays true for all later hops once set. It is not set when there was no body to drop, so a
      // Content-Type header sent without a body is kept.
      body_dropped = body_dropped || body != nullptr;
      body = nullptr;
    }
    url = std::move(next);
    addr = std::move(*next_addr);
  }
}

}  // namespace quorvane::platform::http
