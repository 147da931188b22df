// Fuzz target: the marketplace's readers of outside text: a downloaded catalogue
// document and a metadata file (which may come with a cloned repository). The first
// byte picks the reader, the rest is the text. Any text must load or fail with an
// error; what loads must write out as text that loads again to the same records.
#include <string>

#include "fuzz_check.hpp"
#include "marketplace/records.hpp"

namespace market = quorvane::marketplace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = quorvane::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto items = market::ParseCatalog(text)) {
      auto again = market::ParseCatalog(market::EncodeCatalogCache(*items));
      QV_FUZZ_CHECK(again.has_value());
      QV_FUZZ_CHECK(*again == *items);
    }
  } else {
    if (auto records = market::DecodeMetadata(text); records && records->has_value()) {
      std::string written = market::EncodeMetadata(**records);
      auto again = market::DecodeMetadata(written);
      QV_FUZZ_CHECK(again.has_value() && again->has_value());
      QV_FUZZ_CHECK(market::EncodeMetadata(**again) == written);
    }
  }
  return 0;
}
