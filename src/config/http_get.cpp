/*
 * Runs a blocking HTTP GET on top of libcurl. HttpGet makes one Perform call per hop, each with
 * fresh handles, and decides itself whether a redirect may be followed, so the request's headers
 * never reach an address its policy excludes. Perform drives the transfer in short steps so that
 * it can notice a cancelled context, while WriteBody collects the body up to the caller's limit.
 * Addresses pass through RedactQuery before they enter an error message built here.
 */
#include "config/http_get.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace quorvane::config::detail {
namespace {

// libcurl's global setup must come before its other calls and must not race with itself; call_once
// covers first requests made from several threads at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
};

// Relies on the body never being longer than max, or the subtraction would wrap; this holds
// because no append here exceeds room. With max 10 and 8 bytes held, a chunk of 5 adds 2, sets
// truncated and returns 0, which libcurl reports as CURLE_WRITE_ERROR. A body of exactly max bytes
// is not marked truncated.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->body->size();
  if (len > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // stop reading: the caller wants no more
  }
  sink->body->append(data, len);
  return len;
}

// "scheme://authority" in lower case, or empty.
std::string Origin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return base::ToLower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  long status = 0;
  std::string body;
  std::string redirect;  // absolute address of a redirect, or empty
};

base::Result<Hop> Perform(const base::Context& ctx, const HttpGetRequest& req, const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail("failed to create HTTP client");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return base::Fail("failed to create HTTP client");
    // The new head may be the same pointer the old owner holds, so ownership is given up first;
    // reset alone would free the list still in use. If the append fails, the old list is still
    // owned and gets freed.
    headers.release();
    headers.reset(next);
  }

  Hop hop;
  Sink sink{&hop.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to HttpGet, because libcurl following them itself would bypass the redirect
  // policy.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  curl_multi_add_handle(multi.get(), c);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      return base::Fail(base::Errorf("GET {}: {}", RedactQuery(url), curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that has already ended is not reported as
    // cancelled.
    if (finished || running == 0) break;
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // Short polls keep a cancelled context from waiting long.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);

  std::string where = RedactQuery(url);
  if (canceled) return base::Fail(base::Error::Wrap(fmt::format("GET {}", where), *ctx.Err()));
  // A write error caused by reaching max_body counts as success, with the shortened body kept.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    if (ctx.Done()) return base::Fail(base::Error::Wrap(fmt::format("GET {}", where), *ctx.Err()));
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return base::Fail(base::Errorf("GET {}: {}", where, reason));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status >= 300 && hop.status < 400) {
    char* loc = nullptr;
    // libcurl owns the string behind loc, so it is copied before the handle is cleaned up on
    // return.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.redirect = loc;
  }
  return hop;
}

}  // namespace

base::Result<HttpGetResponse> HttpGet(const base::Context& ctx, const HttpGetRequest& req) {
  GlobalInit();
  if (auto st = ctx.Check(); !st) {
    return base::Fail(base::Error::Wrap(fmt::format("GET {}", RedactQuery(req.url)), st.error()));
  }
  std::string url = req.url;
  for (int hops = 0;; ++hops) {
    auto hop = Perform(ctx, req, url);
    if (!hop) return base::Fail(hop.error());
    bool follow =
        !hop->redirect.empty() && (req.redirects == RedirectPolicy::kFollow || Origin(hop->redirect) == Origin(url));
    // A redirect the policy refuses is not an error: the caller gets the 3xx status and its body.
    if (!follow) return HttpGetResponse{hop->status, std::move(hop->body)};
    // hops is 9 while the tenth answer is handled, so a chain makes at most ten requests.
    if (hops >= 9) return base::Fail(base::Errorf("GET {}: stopped after 10 redirects", RedactQuery(url)));
    url = hop->redirect;
  }
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep ch >> 4 within 0 to 15 for non-ASCII input: byte 0xC3 becomes "%C3". "a
  // b&c" becomes "a+b%26c".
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

std::string RedactQuery(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace quorvane::config::detail
