// The libcurl pieces shared by code that drives transfers itself: the plain client
// (http_client_curl.cpp) and the provider sender with its connection pool. Only such
// .cpp files include this header; everything else uses http_client.hpp. libcurl is
// loaded on first use (curl_library.hpp): an entry point calls curl::Load() before it
// creates a handle, and everything here runs after that.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/curl_library.hpp"
#include "platform/http_client.hpp"

namespace quorvane::platform::http::curl {

// Options every transfer sets: the address, no signals, the error buffer, http and
// https only, any content encoding, no proxy CONNECT headers in the header callback,
// and the proxy choice (ProxyFor, NoProxyList) for `a`. Callbacks, method, body and
// headers are the caller's.
void SetCommonOptions(CURL* easy, const std::string& url, const Address& a, char* errbuf);

// The method and body: HEAD asks for no body; a body (or POST) goes out as the request
// body, which must outlive the transfer; other methods are sent as given.
void SetMethod(CURL* easy, const std::string& method, const std::string* body);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl::Lib().slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines after CheckHeaders: "Name: value", "Name;" for an empty value, and
// an empty Content-Type when the caller gave none, so no form type is guessed for a
// body. Names are sent as given.
base::Result<HeaderList> BuildHeaderList(const Headers& headers);

// Describes a failed transfer with the words the error tests and user messages look
// for: "dial tcp host:port: connect: connection refused", "dial tcp host:port: i/o
// timeout", "read tcp host:port: connection reset by peer", "EOF", "unexpected EOF",
// "dial tcp: lookup host: no such host", "tls: failed to verify certificate: x509: ...".
// The only place that turns curl's and the system's codes into text.
std::string FailureWords(CURL* easy, CURLcode code, const char* errbuf, const Address& a);

// One round of curl_multi_perform; sets `done` and `result` once `easy` finished.
CURLMcode Step(CURLM* multi, CURL* easy, bool& done, CURLcode& result);

// Wakes curl_multi_poll on `multi` when the context ends, from construction until
// destruction (a callback that runs late finds nothing to wake).
class ContextWaker {
 public:
  ContextWaker(const base::Context& ctx, CURLM* multi);
  ~ContextWaker();
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

 private:
  struct Target {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  base::Context ctx_;
  std::shared_ptr<Target> target_;
  uint64_t id_ = 0;
};

// One line handed to a header callback.
struct HeaderLine {
  enum Kind { kStatus, kField, kEnd, kOther };
  Kind kind = kOther;
  int status = 0;          // kStatus: the code of "HTTP/x y ..."
  std::string_view name;   // kField
  std::string_view value;  // kField, trimmed
};
HeaderLine ParseHeaderLine(std::string_view raw);

}  // namespace quorvane::platform::http::curl
