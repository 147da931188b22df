// Reading request payloads and writing reply maps, shared by the request families.
//
// Fields are matched ignoring letter case; a missing or null field leaves its value
// unset; a field of another type is an error whose text names it ("payload.enabled:
// expected bool"). A map reply is written with its keys in lexicographic order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/records.hpp"

namespace quorvane::server::detail {

// A map payload: keys in lexicographic order.
base::Json Sorted(std::map<std::string, base::Json> entries);
// The payload as an object; a missing payload fails as a reader of empty input does.
[[nodiscard]] base::Result<base::Json> PayloadObject(const protocol::RPCMessage& msg);
bool Blank(std::string_view s);
std::string Trimmed(std::string_view s);

[[nodiscard]] base::Status ReadText(const base::Json& obj, std::string_view key, std::string& out);
[[nodiscard]] base::Status ReadBool(const base::Json& obj, std::string_view key, bool& out);
[[nodiscard]] base::Status ReadOptText(const base::Json& obj, std::string_view key, std::optional<std::string>& out);
[[nodiscard]] base::Status ReadOptBool(const base::Json& obj, std::string_view key, std::optional<bool>& out);
// A whole number (a number with a fraction is refused).
[[nodiscard]] base::Status ReadOptInt(const base::Json& obj, std::string_view key, std::optional<int64_t>& out);
[[nodiscard]] base::Status ReadOptNumber(const base::Json& obj, std::string_view key, std::optional<double>& out);
[[nodiscard]] base::Status ReadOptTextList(const base::Json& obj, std::string_view key,
                                           std::optional<std::vector<std::string>>& out);
[[nodiscard]] base::Status ReadOptTextMap(const base::Json& obj, std::string_view key,
                                          std::optional<std::map<std::string, std::string>>& out);
// A text field where a value of another kind reads as empty.
std::string LooseText(const base::Json& obj, std::string_view key);
// The first text that is not blank, trimmed; empty when all are blank.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace quorvane::server::detail
