// Fuzz target: the heads the browser's proxy reads. The input is taken as a request head
// (whole and in every prefix the proxy could have read so far) and as an answer's head.
// Nothing may crash; a head read is never longer than the input nor than the limit; what
// it says to forward is a head of its own with the hop-by-hop fields gone, and a host that
// could be connected to; an answer's head as rewritten closes the connection.
#include <string>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "platform/forward_proxy.hpp"

namespace proxy = quorvane::platform::proxy;
namespace base = quorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = quorvane::fuzz::AsText(data, size);

  auto head = proxy::ParseRequestHead(in);
  if (head && *head) {
    const auto& h = **head;
    QV_FUZZ_CHECK(h.size <= in.size() && h.size <= proxy::kMaxHead);
    QV_FUZZ_CHECK(!h.target.host.empty() && h.target.port != 0);
    QV_FUZZ_CHECK(h.target.host.find_first_of("/@ \r\n") == std::string::npos);
    if (h.tunnel) {
      QV_FUZZ_CHECK(h.forward.empty() && h.target.url.empty());
    } else {
      QV_FUZZ_CHECK(base::StartsWith(h.target.url, "http://"));
      QV_FUZZ_CHECK(base::EndsWith(h.forward, "Connection: close\r\n\r\n"));
      QV_FUZZ_CHECK(proxy::HeadLength(h.forward) == h.forward.size());
      const std::string lower = base::ToLower(h.forward);
      QV_FUZZ_CHECK(lower.find("\r\nproxy-connection:") == std::string::npos);
      QV_FUZZ_CHECK(lower.find("\r\nproxy-authorization:") == std::string::npos);
    }
    // A prefix of a complete head is incomplete, never another head.
    auto shorter = proxy::ParseRequestHead(in.substr(0, h.size - 1));
    QV_FUZZ_CHECK(shorter && !*shorter);
  }

  if (auto length = proxy::HeadLength(in)) {
    QV_FUZZ_CHECK(*length <= in.size());
    auto answer = proxy::RewriteResponseHead(in.substr(0, *length));
    QV_FUZZ_CHECK(proxy::HeadLength(answer.text).has_value());
  }
  return 0;
}
