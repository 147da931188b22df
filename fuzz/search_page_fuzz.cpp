// Fuzz target: the web search's results-page scraper. The first byte chooses the result
// count; the rest is the page. Every result must carry a link that begins with "http"
// and trimmed texts, a smaller count must give the first results of a larger one, and
// the Markdown answer must be made without fault.
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "tools/web_search.hpp"

namespace tools = quorvane::tools;
namespace base = quorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int count = 1 + data[0] % 10;
  const std::string page(quorvane::fuzz::AsText(data + 1, size - 1));
  constexpr std::string_view kPrefix = "//127.0.0.1:8/l/?uddg=";

  const auto all = tools::detail::ScrapeSearchPage(page, kPrefix, 10);
  const auto some = tools::detail::ScrapeSearchPage(page, kPrefix, count);
  QV_FUZZ_CHECK(all.size() <= 10);
  QV_FUZZ_CHECK(some.size() <= static_cast<size_t>(count));
  QV_FUZZ_CHECK(some.size() == std::min(all.size(), static_cast<size_t>(count)));
  for (size_t i = 0; i < some.size(); ++i) QV_FUZZ_CHECK(some[i] == all[i]);
  for (const auto& r : all) {
    QV_FUZZ_CHECK(base::StartsWith(r.URL, "http"));
    QV_FUZZ_CHECK(base::TrimSpace(r.Title) == r.Title);
    QV_FUZZ_CHECK(base::TrimSpace(r.Snippet) == r.Snippet);
  }
  if (!all.empty()) {
    const std::string answer = tools::detail::FormatWebSearchResults(page.substr(0, 64), all);
    QV_FUZZ_CHECK(base::StartsWith(answer, "### Web Search Results for: \""));
  }
  return 0;
}
