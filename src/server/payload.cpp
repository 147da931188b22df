/*
 * Turns a request's payload text into a JSON object and takes typed fields out of it. The strict
 * readers look a field up through Given, which makes missing and null the same, and word a wrong
 * type through Expected. They write `out` only on success, so a default the caller put there
 * survives both an absent field and an error.
 */
#include "server/payload.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvane::server::detail {

using base::Json;

// The std::map has already ordered the keys, so entries given as rules, audit are inserted as
// audit, rules.
Json Sorted(std::map<std::string, Json> entries) {
  Json out = Json::object();
  for (auto& [k, v] : entries) out[k] = std::move(v);
  return out;
}

// Valid JSON of another kind, such as 42 or [], is refused too, so callers may look up fields
// without checking.
base::Result<Json> PayloadObject(const protocol::RPCMessage& msg) {
  auto j = base::json::Parse(msg.Payload.text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("payload: expected object");
  return std::move(*j);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

namespace {
const Json* Given(const Json& obj, std::string_view key) {
  const Json* v = base::json::Find(obj, key, true);
  return v && !v->is_null() ? v : nullptr;
}
base::Error Expected(std::string_view key, std::string_view what) {
  return base::Error(fmt::format("payload.{}: expected {}", key, what));
}
}  // namespace

// An absent field keeps the caller's text, while a present empty string replaces it.
base::Status ReadText(const Json& obj, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  if (auto st = ReadOptText(obj, key, v); !st) return st;
  if (v) out = std::move(*v);
  return base::Ok();
}

base::Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  std::optional<bool> v;
  if (auto st = ReadOptBool(obj, key, v); !st) return st;
  if (v) out = *v;
  return base::Ok();
}

base::Status ReadOptText(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(Expected(key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadOptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(Expected(key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 3.0 reads as 3 and 3.5 is refused. The bound lies just under 2^63 (about 9.223e18), since
    // casting a double outside the int64_t range is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Fail(Expected(key, "integer"));
}

base::Status ReadOptNumber(const Json& obj, std::string_view key, std::optional<double>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (!v->is_number()) return base::Fail(Expected(key, "number"));
  out = v->get<double>();
  return base::Ok();
}

base::Status ReadOptTextList(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(Expected(key, "array"));
  // Filled aside, so a bad item leaves `out` untouched; an empty array still sets it, to an empty
  // list.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return base::Fail(Expected(key, "array of strings"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return base::Ok();
}

base::Status ReadOptTextMap(const Json& obj, std::string_view key,
                            std::optional<std::map<std::string, std::string>>& out) {
  const Json* v = Given(obj, key);
  if (!v) return base::Ok();
  if (!v->is_object()) return base::Fail(Expected(key, "object"));
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null value keeps its key with empty text, whereas ReadOptTextList refuses a null item:
    // {"A": null, "B": "x"} gives A="" and B="x".
    if (it.value().is_null()) {
      map[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return base::Fail(Expected(key, "object of strings"));
    map[it.key()] = it.value().get<std::string>();
  }
  out = std::move(map);
  return base::Ok();
}

// Cannot fail, so the caller can't tell a missing field from a number or an empty string.
std::string LooseText(const Json& obj, std::string_view key) {
  const Json* v = base::json::Find(obj, key, true);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Whitespace alone counts as blank: "", "  ", " a " gives "a".
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!Blank(t)) return Trimmed(t);
  }
  return {};
}

}  // namespace quorvane::server::detail
