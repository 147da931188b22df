// Internal to the config package: reading JSON documents into records the way a typed
// decoder does. Keys match ignoring ASCII case (an exact match wins), null and missing
// keys leave the target alone, unknown keys are ignored, and the first value of the
// wrong type becomes the error.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvane::config::detail {

// Copies members of a JSON object into typed fields, one call per field. Each typed method looks
// its key up through Member, converts a value of the right type, and otherwise passes the dotted
// path from Path to Mismatch. The only state that changes is error_, which keeps the first
// failure. Later calls still run and may fill their targets after an error, so a caller has to
// check ok() before using the record.
class StrictReader {
 public:
  // `what` names the record in messages ("settings").
  explicit StrictReader(std::string what) : what_(std::move(what)) {}

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }

  // The member `key` of `obj` when present and not null, else nullptr.
  const base::Json* Member(const base::Json& obj, std::string_view key) const {
    // A null is treated like a missing key, so defaults placed in the target beforehand survive.
    // The pointer refers into `obj` and is valid only as long as that is.
    const base::Json* v = base::json::Find(obj, key, true);
    return v && !v->is_null() ? v : nullptr;
  }

  // True when `v` is an object; otherwise records the error (path names the field).
  bool Object(const base::Json& v, std::string_view path) {
    // An empty path means the document itself: an array there gives "cannot unmarshal array into
    // settings of type object" when what_ is "settings".
    if (v.is_object()) return true;
    Mismatch(v, path, "object");
    return false;
  }

  void String(const base::Json& obj, std::string_view key, std::string& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(*v, Path(path, key), "string");
    }
  }

  void Bool(const base::Json& obj, std::string_view key, bool& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(*v, Path(path, key), "bool");
    }
  }

  // The target is left alone for a missing key, so one that starts out empty lets the caller tell
  // "not given" from an explicit false.
  void OptBool(const base::Json& obj, std::string_view key, std::optional<bool>& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(*v, Path(path, key), "bool");
    }
  }

  void Int(const base::Json& obj, std::string_view key, int64_t& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    IntValue(*v, out, Path(path, key));
  }

  void Double(const base::Json& obj, std::string_view key, double& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    // Whole numbers are accepted too: 1 is read as 1.0.
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      Mismatch(*v, Path(path, key), "number");
    }
  }

  void StringList(const base::Json& obj, std::string_view key, std::vector<std::string>& out, std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    std::string p = Path(path, key);
    if (!v->is_array()) {
      Mismatch(*v, p, "array");
      return;
    }
    // Built aside and moved at the end, so a bad element leaves `out` as it was. A null element
    // becomes an empty string and keeps its position.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        Mismatch(e, p, "string");
        return;
      }
    }
    out = std::move(list);
  }

  void IntList(const base::Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out,
               std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    std::string p = Path(path, key);
    if (!v->is_array()) {
      Mismatch(*v, p, "array");
      return;
    }
    std::vector<int64_t> list;
    for (const auto& e : *v) {
      int64_t n = 0;
      // A null element skips the conversion and adds 0, so [5, null] gives 5 and 0. IntValue has
      // already recorded the error when it returns false.
      if (!e.is_null() && !IntValue(e, n, p)) return;
      list.push_back(n);
    }
    out = std::move(list);
  }

  void StringMap(const base::Json& obj, std::string_view key, std::map<std::string, std::string>& out,
                 std::string_view path) {
    const base::Json* v = Member(obj, key);
    if (!v) return;
    std::string p = Path(path, key);
    if (!v->is_object()) {
      Mismatch(*v, p, "object");
      return;
    }
    // Entries go straight into `out`: existing keys not named in the document stay, and those read
    // before a bad value remain after the error.
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_null()) {
        out[it.key()] = "";
      } else if (it.value().is_string()) {
        out[it.key()] = it.value().get<std::string>();
      } else {
        Mismatch(it.value(), p, "string");
        return;
      }
    }
  }

  static std::string Path(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return std::string(path) + "." + std::string(key);
  }

  void Mismatch(const base::Json& v, std::string_view path, std::string_view want) {
    // Only the first failure is kept; later ones must not replace it.
    if (error_) return;
    std::string got = KindName(v);
    if (path.empty()) {
      error_ = "cannot unmarshal " + got + " into " + what_ + " of type " + std::string(want);
    } else {
      error_ = "cannot unmarshal " + got + " into " + what_ + " field " + std::string(path) + " of type " +
               std::string(want);
    }
  }

 private:
  bool IntValue(const base::Json& v, int64_t& out, std::string_view path) {
    // Signed and unsigned values are stored differently, so each needs its own test. The range
    // check accepts 9223372036854775807 and turns 9223372036854775808 into a mismatch instead of a
    // negative number; a fraction such as 1.5 matches neither test.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(u);
        return true;
      }
    }
    Mismatch(v, path, "integer");
    return false;
  }

  static std::string KindName(const base::Json& v) {
    // Only numbers are shown with their value, as in "number 1.5"; a string is reported by kind
    // alone, which keeps its text out of the message.
    if (v.is_number()) return "number " + base::json::Dump(v);
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "value";
  }

  std::string what_;
  std::optional<std::string> error_;
};

}  // namespace quorvane::config::detail
