/*
 * Posts one query to a search page and picks titles, links and snippets out of the HTML with
 * regular expressions. A call decodes its arguments, checks the address, fetches the page, scrapes
 * it and formats the list; an error before the scrape ends the call, while a page without usable
 * results is an ordinary answer. The address check also yields the redirect prefix, so links are
 * unwrapped for the same host that was asked.
 */
#include "tools/web_search.hpp"

#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "tools/args.hpp"

namespace quorvane::tools {

namespace http = platform::http;

namespace {

constexpr std::chrono::seconds kSearchTimeout{15};

// The page's patterns, compiled once. Latin-1 makes every byte one character, so a
// page with bytes that are not UTF-8 is matched like any other.
struct PagePatterns {
  static RE2::Options Options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  // (?s) lets the dot cross line breaks, and the lazy group ends at the first closing tag instead
  // of running on into later results.
  RE2 snippet{R"re((?s)<a class="result__snippet[^>]*>(.*?)</a>)re", Options()};
  // [^>]* cannot pass the end of the tag, so an href is found only when it follows the class
  // inside the same tag.
  RE2 link{R"re((?s)<a class="result__url[^>]*href="([^"]+)")re", Options()};
  RE2 title{R"re((?s)<h2 class="result__title">.*?<a[^>]*>(.*?)</a>)re", Options()};
};

const PagePatterns& Patterns() {
  static const PagePatterns patterns;
  return patterns;
}

// The first group of every match, in document order.
std::vector<std::string_view> FindAll(std::string_view text, const RE2& re) {
  // The views point into `text`, which must outlive them. Each match is consumed whole, so matches
  // do not overlap.
  std::vector<std::string_view> out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&rest, re, &group)) out.emplace_back(group.data(), group.size());
  return out;
}

std::string Clean(std::string_view html) {
  return std::string(base::TrimSpace(base::ReplaceAll(base::ReplaceAll(html, "<b>", ""), "</b>", "")));
}

// Takes the target out of a redirect link: "/url?q=a%3Db&sa=1" loses its first 7 characters, is
// cut to "a%3Db" and decoded to "a=b". A link with neither prefix comes back unchanged.
std::string Unwrap(std::string_view link, std::string_view redirect_prefix) {
  std::string_view rest;
  if (!redirect_prefix.empty() && base::StartsWith(link, redirect_prefix)) {
    rest = link.substr(redirect_prefix.size());
  } else if (base::StartsWith(link, "/url?q=")) {
    rest = link.substr(7);
  } else {
    return std::string(link);
  }
  // Cut before decoding, so an escaped "%26" stays part of the target. Without an '&' find gives
  // npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('&'));
  auto decoded = http::QueryUnescape(rest);
  return decoded ? std::move(*decoded) : std::string(rest);
}

bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<WebSearchEndpoint> WebSearchEndpointFrom(std::string_view address) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Errorf("invalid {} {}: {}", kWebSearchURLVariable, base::Quote(address), why));
  };
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return invalid("not an absolute address");
  std::string scheme = base::ToLower(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return invalid("give only the scheme, host and port");
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not allowed");
  // The host, with the port split off (an IPv6 host keeps its brackets).
  std::string_view host = authority;
  // An IPv6 host holds colons of its own, so a bracketed host ends at its ']'; the search for a
  // port colon is only for the other hosts.
  if (size_t close = authority.rfind(']'); authority.starts_with('[') && close != std::string_view::npos) {
    host = authority.substr(0, close + 1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  std::string_view port = authority.substr(host.size());
  if (!port.empty()) {
    port.remove_prefix(1);  // ':'
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return invalid("bad port");
    }
  }
  // The port was split at the last colon, so an unbracketed "a:b:80" leaves the host "a:b", which
  // fails here because of its colon.
  if (!PlainHost(host)) return invalid("bad host");
  if (scheme != "https" && !(scheme == "http" && http::IsLoopbackHost(host))) {
    return invalid("use https, or http to a loopback host");
  }
  return WebSearchEndpoint{fmt::format("{}://{}", scheme, authority), fmt::format("//{}/l/?uddg=", authority)};
}

namespace detail {

std::vector<WebSearchResult> ScrapeSearchPage(std::string_view html, std::string_view redirect_prefix, int count) {
  const auto& p = Patterns();
  const auto snippets = FindAll(html, p.snippet);
  const auto links = FindAll(html, p.link);
  const auto titles = FindAll(html, p.title);
  std::vector<WebSearchResult> out;
  for (size_t i = 0; i < snippets.size() && i < links.size() && i < titles.size(); ++i) {
    // The limit is on results kept, not positions looked at: with a count of 2 and an unusable
    // first link, positions 0, 1 and 2 are all tried.
    if (static_cast<int>(out.size()) >= count) break;
    std::string url = Unwrap(links[i], redirect_prefix);
    if (!base::StartsWith(url, "http")) continue;
    out.push_back({Clean(titles[i]), std::move(url), Clean(snippets[i])});
  }
  return out;
}

std::string FormatWebSearchResults(std::string_view query, const std::vector<WebSearchResult>& results) {
  std::string out = fmt::format("### Web Search Results for: {}\n\n", base::Quote(query));
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("{}. **[{}]({})**\n", i + 1, r.Title, r.URL);
    // The blank line between entries comes with the snippet, so after an entry without one the
    // next number follows directly.
    if (!r.Snippet.empty()) out += fmt::format("   {}\n\n", r.Snippet);
  }
  return out;
}

}  // namespace detail

// One request to the results page; the page's body.
static base::Result<std::string> FetchResultsPage(const base::Context& ctx, const WebSearchEndpoint& endpoint,
                                                  std::string_view query) {
  http::Request req;
  req.method = "POST";
  // The query travels in the address although the method is POST; without the escaping an '&' or
  // '#' in it would end the parameter early.
  req.url = fmt::format("{}/html/?q={}", endpoint.origin, http::QueryEscape(query));
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
      {"Content-Type", "application/x-www-form-urlencoded"},
  };
  req.max_body = kWebSearchMaxBody;
  req.timeout = kSearchTimeout;
  auto resp = http::Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  // Tested before the body error, so a refused request reports its status even when reading its
  // body failed too.
  if (resp->status < 200 || resp->status > 299) return base::Fail(http::StatusLine(resp->status));
  if (resp->body_error) return base::Fail(*resp->body_error);
  return std::move(resp->body);
}

base::Result<std::string> WebSearchTool::Execute(const base::Context& ctx, const base::RawJson& args) const {
  std::string query;
  int64_t max_results = 0;
  if (auto st = DecodeArgs(args, {{"query", &query}, {"max_results", &max_results}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  if (query.empty()) return base::Fail("query is required");
  // A value out of range is not clamped: 11 gives 5, not 10. A missing max_results stays 0 and so
  // gives 5 as well.
  const int count = max_results >= 1 && max_results <= 10 ? static_cast<int>(max_results) : 5;

  std::string address = platform::env::Get(kWebSearchURLVariable);
  auto endpoint = WebSearchEndpointFrom(address.empty() ? kDefaultWebSearchURL : address);
  if (!endpoint) return base::Fail(base::Error::Wrap("web search failed", endpoint.error()));
  auto page = FetchResultsPage(ctx, *endpoint, query);
  if (!page) return base::Fail(base::Error::Wrap("web search failed", page.error()));
  auto results = detail::ScrapeSearchPage(*page, endpoint->redirect_prefix, count);
  if (results.empty()) return "No results found for: " + query;
  return detail::FormatWebSearchResults(query, results);
}

}  // namespace quorvane::tools
