// Fuzz target: a `--config key=value` override. Input is split at the first "=": the key
// is a dotted settings path, the value command-line text. Parsing the value never fails,
// writing it into the settings tree never crashes, and a written string value reads
// back unchanged from the tree.
#include <cmath>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "cmd/settings_writers.hpp"
#include "config/settings.hpp"
#include "fuzz_check.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  size_t eq = text.find('=');
  std::string_view key = eq == std::string_view::npos ? std::string_view("theme") : text.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? text : text.substr(eq + 1);

  auto parsed = cmd::ParseSettingValue(value);
  base::Json v = cmd::SettingValueToJson(parsed);
  if (auto* s = std::get_if<std::string>(&parsed)) QV_FUZZ_CHECK(*s == value);

  base::Json tree = config::SettingsToJson(config::DefaultSettings());
  cmd::SetDottedValue(tree, key, v);
  // The last segment holds the value.
  base::Json* cur = &tree;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string seg(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    QV_FUZZ_CHECK(cur->is_object() && cur->contains(seg));
    cur = &(*cur)[seg];
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  QV_FUZZ_CHECK(*cur == v || (v.is_number_float() && std::isnan(v.get<double>())));
  (void)config::SettingsFromJson(tree);
  return 0;
}
