// A loopback search engine page for web_search: results pages in the engine's markup,
// served by an HttpServer at "/html/" (the address goes into QUORVANE_WEB_SEARCH_URL).
//
//   HttpServer page;
//   page.Enqueue("/html/", HttpResponse::Text(200, SearchResultsHtml({
//       {"<b>Go</b> docs", RedirectLink(page, "https://go.dev/doc/?a=1"), "The <b>Go</b> docs"}}), "text/html"));
//   ScopedEnv env("QUORVANE_WEB_SEARCH_URL", page.url());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace quorvane::test {

struct SearchHit {
  std::string title;    // inner HTML of the title link
  std::string href;     // the link as the page writes it
  std::string snippet;  // inner HTML of the snippet
};

// A results page with one block per hit, in the engine's markup.
std::string SearchResultsHtml(const std::vector<SearchHit>& hits);

// The engine's redirect link to `target` on the loopback page: "//127.0.0.1:<port>/l/?uddg=
// <target escaped>&rut=<token>".
std::string RedirectLink(const HttpServer& page, std::string_view target);

}  // namespace quorvane::test
