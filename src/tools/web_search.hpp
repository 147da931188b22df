// web_search: one query to the search engine's HTML results page, answered as a short
// Markdown list of titles, links and snippets.
//
// The page is an outside service: what the tool relies on is the request (a POST to
// "<address>/html/?q=<query>" without a body), three patterns that find the snippets,
// the links and the titles, and the unwrapping of the engine's redirect links. The
// address is QUORVANE_WEB_SEARCH_URL when set (https, or http to a loopback host, no
// path), else the engine's own; its host and port also make the redirect prefix
// ("//<host[:port]>/l/?uddg="). The body is read up to 2 MiB and the request ends after
// 15 seconds or with the run. A failed request (transport error, time-out, a status
// outside 2xx) fails "web search failed: <cause>", the cause being the status line for
// a status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::tools {

inline constexpr std::string_view kWebSearchURLVariable = "QUORVANE_WEB_SEARCH_URL";
inline constexpr std::string_view kDefaultWebSearchURL = "https://duckduckgo.com";
inline constexpr size_t kWebSearchMaxBody = size_t{2} << 20;

struct WebSearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
  bool operator==(const WebSearchResult&) const = default;
};

// Where the search page lives.
struct WebSearchEndpoint {
  std::string origin;           // "https://host[:port]"
  std::string redirect_prefix;  // "//host[:port]/l/?uddg="
};
// The endpoint of an address setting; fails for anything but an https address, or an
// http address of a loopback host, with no user, path (other than "/"), query or
// fragment.
[[nodiscard]] base::Result<WebSearchEndpoint> WebSearchEndpointFrom(std::string_view address);

// The built-in handler of web_search. Arguments: "query" (required, not trimmed) and
// "max_results" (1 to 10, else 5).
class WebSearchTool {
 public:
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const base::RawJson& args) const;
};

namespace detail {

// The results of a page in document order, at most `count`: the snippets, links and
// titles are found independently and paired by position; a link is unwrapped from the
// redirect prefix or "/url?q=", and a result whose link does not then begin with
// "http" is skipped without counting.
std::vector<WebSearchResult> ScrapeSearchPage(std::string_view html, std::string_view redirect_prefix, int count);
// The Markdown answer for results (not empty).
std::string FormatWebSearchResults(std::string_view query, const std::vector<WebSearchResult>& results);

}  // namespace detail

}  // namespace quorvane::tools
