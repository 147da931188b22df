// Fuzz target: what the slash commands read from outside, git's output for /diff and the
// words typed: the streaming line keeper gives what cutting the whole trimmed text gives,
// however the text is split, and keeps no more than its lines; hard line breaks change
// nothing but the ends of lines; provider:model words come out trimmed and non-blank.
#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "tui/slash_support.hpp"

namespace tui = quorvane::tui;
namespace base = quorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the line count and the piece size.
  const int lines = 1 + data[0] % 12;
  const size_t piece = 1 + data[0] / 12;
  std::string_view text = quorvane::fuzz::AsText(data + 1, size - 1);

  tui::LineKeeper keep(lines);
  for (size_t at = 0; at < text.size(); at += piece) keep.Feed(text.substr(at, piece));
  const std::string kept = keep.Text();
  QV_FUZZ_CHECK(kept == tui::LimitLines(base::TrimSpace(text), lines));

  const std::string hard = tui::HardLineBreaks(text);
  std::string plain = hard;
  for (size_t at; (at = plain.find("  \n")) != std::string::npos;) plain.erase(at, 2);
  std::string original(text);
  for (size_t at; (at = original.find("  \n")) != std::string::npos;) original.erase(at, 2);
  QV_FUZZ_CHECK(plain == original);

  auto [provider, model] = tui::ParseProviderModel(text);
  QV_FUZZ_CHECK(provider.empty() == model.empty());
  if (!provider.empty()) {
    QV_FUZZ_CHECK(base::TrimSpace(provider) == provider && base::TrimSpace(model) == model);
    QV_FUZZ_CHECK(provider.find(':') == std::string::npos);
  }
  return 0;
}
