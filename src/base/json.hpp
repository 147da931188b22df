// JSON conventions on nlohmann::ordered_json.
//
// Writing: Dump() is our own writer. Keys stay in insertion order; integral numbers
// print as 1, not 1.0; other numbers in their shortest form without exponent between
// 1e-6 and 1e21; strings with ill-formed UTF-8 get U+FFFD instead of throwing; raw
// JSON (see Raw()) is copied verbatim. Files use two-space indentation (indent = 2).
//
// Reading: Parse() never throws; ill-formed UTF-8 inside the text is replaced first, and
// so is a \u escape of half a surrogate pair without its other half (U+FFFD for it).
// The Get* helpers read a key of an object with a default for a missing key or a value
// of another type, so decoders tolerate missing keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

// Instantiated once in json_instance.cpp.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#include "base/json_fwd.hpp"

namespace quorvane::base::json {

// Writes `j`; indent < 0 is compact, otherwise pretty with that many spaces per level.
std::string Dump(const Json& j, int indent = -1);

// Dump() with every "<", ">" and "&" written as \u003c, \u003e and \u0026: the form
// of files and digests shared with peers whose writers escape these by default.
std::string DumpHTMLSafe(const Json& j, int indent = -1);

// Parses JSON text. The error text reads like "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value".
Result<Json> Parse(std::string_view text);

// Embeds raw JSON text into a value tree so Dump() copies it unchanged. Empty raw text
// becomes null. The raw text must itself be valid JSON; that is the caller's promise.
Json Raw(const RawJson& raw);
Json Raw(std::string_view text);
// The text of a value: its raw bytes when it was made by Raw(), else Dump(j).
RawJson ToRaw(const Json& j);
// True for values made by Raw().
bool IsRaw(const Json& j);

// The members of a JSON object text as (key, raw value text) in document order, or the
// elements of an array text; the views point into `text`. Errors on malformed input.
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text);
Result<std::vector<std::string_view>> ArrayElements(std::string_view text);
// The raw text of member `key` of an object text (exact key match), or nullopt.
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

// Member lookup in an object; `fold` matches keys ignoring ASCII case (an exact match
// wins). Returns nullptr when `j` is no object or the key is missing.
const Json* Find(const Json& j, std::string_view key, bool fold = false);

std::string GetString(const Json& j, std::string_view key, std::string def = {}, bool fold = false);
int64_t GetInt(const Json& j, std::string_view key, int64_t def = 0, bool fold = false);
double GetDouble(const Json& j, std::string_view key, double def = 0, bool fold = false);
bool GetBool(const Json& j, std::string_view key, bool def = false, bool fold = false);
std::vector<std::string> GetStringList(const Json& j, std::string_view key, bool fold = false);

// Omit-when-empty setters: they add the key only when the value is not empty/zero/false.
void PutNonEmpty(Json& j, std::string_view key, const std::string& v);
void PutNonZero(Json& j, std::string_view key, int64_t v);
void PutNonZero(Json& j, std::string_view key, double v);
void PutTrue(Json& j, std::string_view key, bool v);
void PutNonEmpty(Json& j, std::string_view key, const std::vector<std::string>& v);
void PutNonEmpty(Json& j, std::string_view key, const RawJson& v);

}  // namespace quorvane::base::json
