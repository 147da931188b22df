/*
 * Reads members of a parsed JSON tree into C++ values and remembers the first value of the wrong
 * type. The Field overloads fetch their member through Take, which yields nothing once an error is
 * stored, so later reads leave their targets alone. Enter and At extend one shared path while
 * their Scope lives, and Mismatch copies that path into the error. Callers can therefore read a
 * whole record and check status() once at the end.
 */
#include "base/json_strict.hpp"

#include <limits>

#include <fmt/core.h>

namespace quorvane::base::json {

std::string FieldError::Text() const {
  if (path.empty()) return "expected " + want;
  return fmt::format("{}: expected {}", path, want);
}

std::string KindName(const Json& v) {
  // Only a number brings its value along; Text() leaves this kind out of the message.
  if (v.is_number()) return "number " + Dump(v);
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Status Reader::status() const {
  if (!error_) return {};
  return Fail(error_->Text());
}

const Json* Reader::Member(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key, true);
  return v && !v->is_null() ? v : nullptr;
}

Reader::Scope Reader::Enter(std::string_view key) {
  // The old length is what Scope cuts back to: "payload" (7) grows to "payload.messages" and
  // shrinks to 7 again, so scopes must end in reverse order.
  size_t size = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += key;
  return Scope(path_, size);
}

Reader::Scope Reader::At(size_t index) {
  size_t size = path_.size();
  path_ += fmt::format("[{}]", index);
  return Scope(path_, size);
}

void Reader::Mismatch(const Json& v, std::string_view want) {
  if (error_) return;
  error_ = FieldError{path_, std::string(want), KindName(v)};
}

bool Reader::ExpectObject(const Json& v) {
  if (v.is_object()) return true;
  Mismatch(v, "object");
  return false;
}

bool Reader::IntValue(const Json& v, int64_t& out) {
  // Unsigned goes first because the library's is_number_integer() is also true for unsigned
  // values. 9223372036854775808 fails the range check and ends in the mismatch instead of wrapping
  // to a negative number; 1.0 is a float and is refused too.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return true;
    }
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  Mismatch(v, "integer");
  return false;
}

void Reader::Field(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  if (v->is_string()) {
    out = v->get<std::string>();
    return;
  }
  auto s = Enter(key);
  Mismatch(*v, "string");
}

void Reader::Field(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
    return;
  }
  auto s = Enter(key);
  Mismatch(*v, "bool");
}

void Reader::Field(const Json& obj, std::string_view key, std::optional<bool>& out) {
  bool b = false;
  // Looked up here as well, since the bool overload cannot tell a missing member from false;
  // without this, a missing key would set `out` to false.
  const Json* v = Take(obj, key);
  if (!v) return;
  Field(obj, key, b);
  if (ok()) out = b;
}

void Reader::Field(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  IntValue(*v, out);
}

void Reader::Field(const Json& obj, std::string_view key, double& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  if (v->is_number()) {
    out = v->get<double>();
    return;
  }
  auto s = Enter(key);
  Mismatch(*v, "number");
}

void Reader::Field(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!v->is_array()) return Mismatch(*v, "array");
  // Filled aside, so a bad element leaves `out` as it was.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      auto at = At(i);
      return Mismatch(e, "string");
    }
  }
  out = std::move(list);
}

void Reader::Field(const Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!v->is_array()) return Mismatch(*v, "array");
  std::vector<int64_t> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    int64_t n = 0;
    // A null keeps the zero in `n`; IntValue would report it as an error.
    if (!(*v)[i].is_null()) {
      auto at = At(i);
      if (!IntValue((*v)[i], n)) return;
    }
    list.push_back(n);
  }
  out = std::move(list);
}

void Reader::Field(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!v->is_object()) return Mismatch(*v, "object");
  // Starts from the present entries, so the document merges into them: {a:1, b:2} read with {b:3}
  // gives {a:1, b:3}. Lists are replaced instead.
  std::map<std::string, std::string> map = out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      map[it.key()] = "";
    } else if (it.value().is_string()) {
      map[it.key()] = it.value().get<std::string>();
    } else {
      auto member = Enter(it.key());
      return Mismatch(it.value(), "string");
    }
  }
  out = std::move(map);
}

void Reader::Field(const Json& obj, std::string_view key, RawJson& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  out = ToRaw(*v);
}

}  // namespace quorvane::base::json
