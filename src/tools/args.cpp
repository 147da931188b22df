/*
 * Turns a tool call's JSON arguments into typed variables. The raw text is parsed, each listed
 * field is looked up by name without regard to case, and a visitor picks the conversion by the
 * type of the output pointer. Conversions are strict: a wrong type or an integer that does not fit
 * gives an error naming the field, and the decoding stops there, with earlier fields already
 * written.
 */
#include "tools/args.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"

namespace quorvane::tools {
namespace {

std::string_view TypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

base::Error WrongType(std::string_view key, std::string_view want, const base::Json& v) {
  return base::Errorf("cannot decode {} into field {} of type {}", TypeName(v), key, want);
}

// Holds references to the key and the value, so it must not outlive the visit it is made for. A
// conversion that fails leaves its output as it was.
struct Filler {
  std::string_view key;
  const base::Json& v;

  base::Status operator()(std::string* out) const {
    if (!v.is_string()) return base::Fail(WrongType(key, "string", v));
    *out = v.get<std::string>();
    return base::Ok();
  }
  base::Status operator()(int64_t* out) const {
    // Unsigned values come first because the integer test below accepts them too:
    // 9223372036854775808 would turn negative there instead of being reported.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail(base::Errorf("number {} overflows field {}", u, key));
      }
      *out = static_cast<int64_t>(u);
      return base::Ok();
    }
    // A number written with a fraction is refused even if it is whole, so 3.0 does not fill an
    // integer.
    if (!v.is_number_integer()) return base::Fail(WrongType(key, "integer", v));
    *out = v.get<int64_t>();
    return base::Ok();
  }
  base::Status operator()(int* out) const {
    int64_t wide = 0;
    if (auto st = (*this)(&wide); !st) return st;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return base::Fail(base::Errorf("number {} overflows field {}", wide, key));
    }
    *out = static_cast<int>(wide);
    return base::Ok();
  }
  base::Status operator()(bool* out) const {
    if (!v.is_boolean()) return base::Fail(WrongType(key, "boolean", v));
    *out = v.get<bool>();
    return base::Ok();
  }
  base::Status operator()(double* out) const {
    if (!v.is_number()) return base::Fail(WrongType(key, "number", v));
    *out = v.get<double>();
    return base::Ok();
  }
  base::Status operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return base::Fail(WrongType(key, "list of strings", v));
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      // A null element becomes an empty string, which keeps the positions: ["a", null] gives "a"
      // and "".
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) return base::Fail(WrongType(key, "list of strings", e));
      items.push_back(e.get<std::string>());
    }
    *out = std::move(items);
    return base::Ok();
  }
  base::Status operator()(base::Json* out) const {
    *out = v;
    return base::Ok();
  }
};

}  // namespace

base::Result<base::Json> ParseArgs(const base::RawJson& raw) {
  // No text gives a null value, which DecodeArgs accepts as a call without arguments.
  if (raw.empty()) return base::Json();
  return base::json::Parse(raw.text);
}

base::Status DecodeArgs(const base::Json& args, std::initializer_list<ArgField> fields) {
  if (args.is_null()) return base::Ok();
  if (!args.is_object()) return base::Fail(base::Errorf("cannot decode {} into an arguments object", TypeName(args)));
  for (const auto& f : fields) {
    const base::Json* v = base::json::Find(args, f.key, /*fold=*/true);
    // An absent or null argument leaves the variable alone, so callers set their defaults
    // beforehand and must check required fields themselves.
    if (!v || v->is_null()) continue;
    if (auto st = std::visit(Filler{f.key, *v}, f.out); !st) return st;
  }
  return base::Ok();
}

base::Status DecodeArgs(const base::RawJson& raw, std::initializer_list<ArgField> fields) {
  auto parsed = ParseArgs(raw);
  if (!parsed) return base::Fail(parsed.error());
  return DecodeArgs(*parsed, fields);
}

base::Error InvalidArguments(const base::Error& cause) { return base::Error::Wrap("invalid arguments", cause); }

}  // namespace quorvane::tools
