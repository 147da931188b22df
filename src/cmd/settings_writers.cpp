#include "cmd/settings_writers.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/auto_approval.hpp"

namespace quorvane::cmd {
namespace {

std::optional<int64_t> ParseInteger(std::string_view t) {
  std::string_view digits = t;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the lowest value still fits.
  std::string signed_text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc{} || p != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  // Decimal and exponent forms, "inf" and "nan" words; hexadecimal mantissas are not
  // numbers a user types into a settings value.
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return std::nullopt;
  return v;
}

}  // namespace

SettingValue ParseSettingValue(std::string_view text) {
  if (auto j = base::json::Parse(text); j) {
    base::Json v = std::move(*j);
    if (v.is_number()) v = v.get<double>();
    return v;
  }
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (text == w) return true;
  }
  for (auto w : kFalse) {
    if (text == w) return false;
  }
  if (auto i = ParseInteger(text)) return *i;
  if (auto d = ParseFloat(text)) return *d;
  return std::string(text);
}

base::Json SettingValueToJson(const SettingValue& v) {
  return std::visit([](const auto& x) { return base::Json(x); }, v);
}

void SetDottedValue(base::Json& tree, std::string_view key, base::Json value) {
  if (!tree.is_object()) tree = base::Json::object();
  base::Json* cur = &tree;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string seg(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      (*cur)[seg] = std::move(value);
      return;
    }
    base::Json& next = (*cur)[seg];
    if (!next.is_object()) next = base::Json::object();
    cur = &next;
    start = dot + 1;
  }
}

namespace {

// Whole floats are written as integers, so 80 fits an integer field as well as a
// float one; fractions still fit float fields only.
void WholeFloatsToIntegers(base::Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) j = static_cast<int64_t>(d);
  } else if (j.is_structured()) {
    for (auto& e : j) WholeFloatsToIntegers(e);
  }
}

}  // namespace

namespace {

// The value at the dotted key of the tree, or null.
const base::Json* FindDotted(const base::Json& tree, std::string_view key) {
  const base::Json* cur = &tree;
  for (const std::string& seg : base::Split(key, ".")) {
    if (!cur->is_object()) return nullptr;
    cur = base::json::Find(*cur, seg);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string_view KindOf(const base::Json& j) {
  if (j.is_boolean()) return "true or false";
  if (j.is_number_integer()) return "a whole number";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "a text";
  if (j.is_array()) return "a list";
  return "an object";
}

}  // namespace

base::Status UpdateSettingWithStore(config::Store& store, std::string_view key,
                                    std::string_view text) {
  base::Json value = SettingValueToJson(ParseSettingValue(text));
  WholeFloatsToIntegers(value);
  std::string k(key);
  auto apply = [&](const config::Settings& s) -> base::Result<config::Settings> {
    const base::Json tree = config::SettingsToJson(s);
    // The tree differs from the record only along the key's path, so map entries not
    // named by the key are in the tree and are kept.
    auto merge = [&](base::Json v) {
      base::Json changed = tree;
      SetDottedValue(changed, k, std::move(v));
      return config::SettingsFromJson(changed);
    };
    auto merged = merge(value);
    // A number or a word typed for a text setting is that text.
    if (!merged && value.is_primitive() && !value.is_string()) merged = merge(std::string(text));
    if (!merged) {
      const base::Json* old = FindDotted(tree, k);
      return base::Fail(old && !old->is_null() ? fmt::format("{} takes {}; \"{}\" is not one", k, KindOf(*old), text)
                                               : fmt::format("{}: \"{}\" does not fit this setting: {}", k, text,
                                                             merged.error().message()));
    }
    // The settings keep only what they know: a key they drop names no setting, and
    // saying it was set would lose the value without a word.
    if (!FindDotted(config::SettingsToJson(*merged), k)) {
      return base::Fail(fmt::format("unknown setting {}: nothing was changed", base::Quote(k)));
    }
    return merged;
  };
  // A value that does not fit is refused before anything is written.
  if (auto probe = apply(store.Get()); !probe) return base::Fail(probe.error());
  base::Status fits = base::Ok();
  auto saved = store.Update([&](config::Settings& s) {
    auto merged = apply(s);
    if (!merged) {
      fits = base::Fail(merged.error());
      return;
    }
    s = std::move(*merged);
  });
  if (!fits) return fits;
  return saved;
}

base::Status UpdateSetting(std::string_view key, std::string_view text) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  return UpdateSettingWithStore(**store, key, text);
}

void ApplyApprovalMode(config::Settings& s, std::string_view word) {
  if (auto mode = config::ParseApprovalModeWord(word)) config::ApplyApprovalModeSwitches(s.auto_approval, *mode);
}

base::Status SetApprovalMode(std::string_view word) {
  auto store = config::NewStore();
  if (!store) return base::Fail(store.error());
  return (*store)->Update([&](config::Settings& s) { ApplyApprovalMode(s, word); });
}

}  // namespace quorvane::cmd
