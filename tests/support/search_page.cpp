/*
 * Builds the HTML of a results page and the redirect links that go into it. The two functions meet
 * only in the caller, who puts a RedirectLink into a hit's href before rendering the hits.
 */
#include "support/search_page.hpp"

#include <fmt/format.h>

namespace quorvane::test {

std::string SearchResultsHtml(const std::vector<SearchHit>& hits) {
  std::string html = "<!DOCTYPE html>\n<html><head><title>results</title></head><body>\n<div id=\"links\">\n";
  for (const auto& h : hits) {
    // The fields go in unescaped, since title and snippet are already inner HTML; {0} repeats the
    // href in all three links and in the visible address.
    html += fmt::format(
        "<div class=\"result results_links web-result\">\n"
        "  <div class=\"links_main result__body\">\n"
        "    <h2 class=\"result__title\">\n"
        "      <a rel=\"nofollow\" class=\"result__a\" href=\"{0}\">{1}</a>\n"
        "    </h2>\n"
        "    <div class=\"result__extras\"><div class=\"result__extras__url\">\n"
        "      <a class=\"result__url\" href=\"{0}\">\n        {0}\n      </a>\n"
        "    </div></div>\n"
        "    <a class=\"result__snippet\" href=\"{0}\">{2}</a>\n"
        "  </div>\n</div>\n",
        h.href, h.title, h.snippet);
  }
  html += "</div>\n</body></html>\n";
  return html;
}

std::string RedirectLink(const HttpServer& page, std::string_view target) {
  std::string escaped;
  // Reading bytes as unsigned keeps those above 0x7F positive, so each formats as two hex digits:
  // "?a=1" becomes "%3Fa%3D1".
  for (unsigned char c : target) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    escaped += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  // The link starts with "//" and has no scheme, so whoever follows it must supply one.
  return fmt::format("//127.0.0.1:{}/l/?uddg={}&rut=5f2a9c", page.port(), escaped);
}

}  // namespace quorvane::test
