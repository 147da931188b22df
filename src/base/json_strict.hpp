// Records to and from parsed JSON: strict reading with the path of the first bad field,
// and one member list per record that serves both directions (QV_JSON_RECORD below).
//
// The rules, the same for every record of the system: keys match ignoring ASCII case
// (an exact match wins); null and missing keys leave the target alone; unknown keys are
// ignored; the first value of the wrong type becomes the error, named by its path from
// the document root ("payload.messages[3].role: expected string"). After the first
// error the reader stops reading, so one bad field costs no further work.
//
// A record gets one free function next to it, found by argument-dependent lookup:
//   void Read(base::json::Reader& r, const base::Json& j, T& out);
// which reads the members of the object `j` with Field(); Field() of a record, of a
// list of records or of an optional record then calls it with the path extended.
// QV_JSON_RECORD defines it, with the record's ToJson, from one list of its members.
// For source files: this header includes the full JSON library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorvane::base::json {

// The first value of the wrong type met by a Reader.
struct FieldError {
  std::string path;  // "messages[3].role"; empty for the document itself
  std::string want;  // "string", "bool", "integer", "number", "array", "object"
  std::string got;   // "string", "bool", "array", "object" or "number 1.5"
  // "messages[3].role: expected string", or "expected object" at the root.
  std::string Text() const;
  bool operator==(const FieldError&) const = default;
};

class Reader {
 public:
  // `root` prefixes every path ("payload" for a request's payload).
  explicit Reader(std::string root = {}) : path_(std::move(root)) {}

  bool ok() const { return !error_.has_value(); }
  const std::optional<FieldError>& error() const { return error_; }
  // Success, or the error's Text() as an Error.
  [[nodiscard]] Status status() const;

  // The member `key` of the object `obj` when present and not null, else nullptr.
  static const Json* Member(const Json& obj, std::string_view key);

  // Reads the member `key` of the object `obj` into `out`. A list of texts reads a null
  // element as empty text, a list of integers a null element as zero, a map of texts a
  // null value as empty text; a null element of a list of records is the empty record.
  void Field(const Json& obj, std::string_view key, std::string& out);
  void Field(const Json& obj, std::string_view key, bool& out);
  void Field(const Json& obj, std::string_view key, std::optional<bool>& out);
  void Field(const Json& obj, std::string_view key, int64_t& out);
  void Field(const Json& obj, std::string_view key, double& out);
  void Field(const Json& obj, std::string_view key, std::vector<std::string>& out);
  void Field(const Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out);
  void Field(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
  // Any JSON value, kept as compact text (a parsed tree has no original bytes).
  void Field(const Json& obj, std::string_view key, RawJson& out);
  template <typename T>
  void Field(const Json& obj, std::string_view key, T& out);
  template <typename T>
  void Field(const Json& obj, std::string_view key, std::vector<T>& out);
  template <typename T>
  void Field(const Json& obj, std::string_view key, std::optional<T>& out);

  // Calls `read(member)` for the member `key` when it is an object; null and missing
  // call nothing; another value is the error.
  template <typename F>
  void Object(const Json& obj, std::string_view key, F&& read);
  // Calls `read(element)` for each element of the member `key` when it is a list, with
  // "[i]" on the path; null and missing call nothing; another value is the error.
  template <typename F>
  void List(const Json& obj, std::string_view key, F&& read);

  // Checks that `v`, found at the current path, is an object; records the error if not.
  bool ExpectObject(const Json& v);
  // Reads a whole document: `v` must be an object, then Read(*this, v, out).
  template <typename T>
  void Document(const Json& v, T& out) {
    if (ok() && ExpectObject(v)) Read(*this, v, out);
  }
  // Records that the value `v` at the current path is not of the kind `want`.
  void Mismatch(const Json& v, std::string_view want);

  // Extends the path for its lifetime: ".key" (or "key" at the root), or "[i]".
  class Scope {
   public:
    ~Scope() { path_.resize(size_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class Reader;
    Scope(std::string& path, size_t size) : path_(path), size_(size) {}
    std::string& path_;
    size_t size_;
  };
  [[nodiscard]] Scope Enter(std::string_view key);
  [[nodiscard]] Scope At(size_t index);
  const std::string& path() const { return path_; }

 private:
  // The member for a field read, or nullptr when there is nothing to read.
  const Json* Take(const Json& obj, std::string_view key) const {
    return error_ ? nullptr : Member(obj, key);
  }
  bool IntValue(const Json& v, int64_t& out);

  std::string path_;
  std::optional<FieldError> error_;
};

// The kind of a value as FieldError::got names it.
std::string KindName(const Json& v);

template <typename T>
void Reader::Field(const Json& obj, std::string_view key, T& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (ExpectObject(*v)) Read(*this, *v, out);
}

template <typename T>
void Reader::Field(const Json& obj, std::string_view key, std::vector<T>& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!v->is_array()) return Mismatch(*v, "array");
  std::vector<T> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size() && ok(); ++i) {
    const Json& e = (*v)[i];
    auto at = At(i);
    T item{};
    if (!e.is_null() && ExpectObject(e)) Read(*this, e, item);
    list.push_back(std::move(item));
  }
  if (ok()) out = std::move(list);
}

template <typename T>
void Reader::Field(const Json& obj, std::string_view key, std::optional<T>& out) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!ExpectObject(*v)) return;
  T item{};
  Read(*this, *v, item);
  if (ok()) out = std::move(item);
}

template <typename F>
void Reader::Object(const Json& obj, std::string_view key, F&& read) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (ExpectObject(*v)) read(*v);
}

template <typename F>
void Reader::List(const Json& obj, std::string_view key, F&& read) {
  const Json* v = Take(obj, key);
  if (!v) return;
  auto s = Enter(key);
  if (!v->is_array()) return Mismatch(*v, "array");
  for (size_t i = 0; i < v->size() && ok(); ++i) {
    auto at = At(i);
    read((*v)[i]);
  }
}

// --- Records both ways ----------------------------------------------------------------
//
// A record lists its members once, in the order they are written, as a function of a
// field visitor `f` and the record `v`; the same list writes (ToJson) and reads (Read):
//   QV_JSON_RECORD(CheckpointEvent, [](auto& f, auto& v) {
//     f.IfSet("session_id", v.SessionID);  // left out when empty, zero, false or absent
//     f.Always("event", v.Event);          // always written
//     f.OrNull("files", v.Files);          // always written, null when the list is empty
//   })
// A new field is one line. Every member is read with Reader::Field whatever its writing
// rule; a document from outside is read by ReadTolerant() instead. A record with a
// member of its own form names its list (a constexpr lambda), writes with Write() and
// fixes that key afterwards (a key keeps its place when assigned again), and reads with
// ReadFields().
//
// Member types: text, bool, integers, double, RawJson (written verbatim, null when
// empty), lists of texts or integers, a map of texts, records with a ToJson (found by
// argument-dependent lookup), lists of them and optional ones. A record only written
// (json::Write) may also give a value of its own making: a text, or a Json value.

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// The JSON value of one member, as the writer puts it.
template <typename T>
Json Value(const T& v) {
  if constexpr (std::is_same_v<T, RawJson>) {
    return Raw(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return Json(std::string(v));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? Value(*v) : Json();
  } else if constexpr (detail::IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Value(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = e;
    return o;
  } else {
    return ToJson(v);
  }
}

// True for a member IfSet leaves out: empty, zero, false or absent.
template <typename T>
bool Unset(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// The visitor that writes a record's members into an object.
class FieldWriter {
 public:
  template <typename T>
  void Always(std::string_view key, const T& v) {
    out_[std::string(key)] = Value(v);
  }
  template <typename T>
  void IfSet(std::string_view key, const T& v) {
    if (!Unset(v)) Always(key, v);
  }
  template <typename T>
  void OrNull(std::string_view key, const std::vector<T>& v) {
    out_[std::string(key)] = v.empty() ? Json() : Value(v);
  }
  Json Take() { return std::move(out_); }

 private:
  Json out_ = Json::object();
};

namespace detail {

// A reader reads a member the same way whatever rule writes it.
template <typename Self>
class ReadsEveryRule {
 public:
  template <typename T>
  void Always(std::string_view key, T& v) {
    static_cast<Self&>(*this).Take(key, v);
  }
  template <typename T>
  void IfSet(std::string_view key, T& v) {
    static_cast<Self&>(*this).Take(key, v);
  }
  template <typename T>
  void OrNull(std::string_view key, T& v) {
    static_cast<Self&>(*this).Take(key, v);
  }
};

}  // namespace detail

// The visitor that reads a record's members from an object with Reader::Field().
class FieldReader : public detail::ReadsEveryRule<FieldReader> {
 public:
  FieldReader(Reader& r, const Json& obj) : r_(r), obj_(obj) {}
  template <typename T>
  void Take(std::string_view key, T& v) {
    r_.Field(obj_, key, v);
  }

 private:
  Reader& r_;
  const Json& obj_;
};

// The visitor of ReadTolerant(): every member read as the Get* helpers of base/json.hpp
// read it, whatever its writing rule.
class TolerantFieldReader : public detail::ReadsEveryRule<TolerantFieldReader> {
 public:
  explicit TolerantFieldReader(const Json& obj) : obj_(obj) {}
  template <typename T>
  void Take(std::string_view key, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = GetBool(obj_, key);
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(GetInt(obj_, key));
    } else if constexpr (std::is_floating_point_v<T>) {
      v = GetDouble(obj_, key);
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = GetString(obj_, key);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      v = GetStringList(obj_, key);
    } else {
      static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "no tolerant reading of this member");
      v.clear();
      if (const Json* m = Find(obj_, key); m && m->is_object()) {
        for (const auto& [k, e] : m->items()) {
          if (e.is_string()) v[k] = e.template get<std::string>();
        }
      }
    }
  }

 private:
  const Json& obj_;
};

// The object of `v`'s members as `fields` lists them.
template <typename T, typename F>
Json Write(const T& v, const F& fields) {
  FieldWriter w;
  fields(w, v);
  return w.Take();
}

// Reads the members of the object `obj` into `v` as `fields` lists them.
template <typename T, typename F>
void ReadFields(Reader& r, const Json& obj, T& v, const F& fields) {
  FieldReader f(r, obj);
  fields(f, v);
}

// The record T read from `obj` as `fields` lists its members, the tolerant way of
// documents from outside that must never fail to read (another tool's settings file, a
// registry's list): keys match exactly; a missing key, or a value of another type, reads
// as empty, zero or false; a list keeps its texts and drops other elements, a map its
// text values. Members of texts, numbers, bools, lists of texts and maps of texts only.
template <typename T, typename F>
T ReadTolerant(const Json& obj, const F& fields) {
  T v{};
  TolerantFieldReader f(obj);
  fields(f, v);
  return v;
}

// The list of `v` as a JSON array (records through their ToJson).
template <typename T>
Json List(const std::vector<T>& v) {
  return Value(v);
}

}  // namespace quorvane::base::json

// Defines ToJson(const T&) and Read(Reader&, const Json&, T&) of the record T, in the
// namespace where it stands, from the member list that follows the type.
#define QV_JSON_RECORD(T, ...)                                                                        \
  ::quorvane::base::Json ToJson(const T& v) { return ::quorvane::base::json::Write(v, __VA_ARGS__); } \
  void Read(::quorvane::base::json::Reader& r, const ::quorvane::base::Json& j, T& v) {               \
    ::quorvane::base::json::ReadFields(r, j, v, __VA_ARGS__);                                         \
  }
