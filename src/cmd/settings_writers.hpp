// The command line's two settings writers: one dotted key set from command-line text
// (`--config key=value`, `config set`), and the approval words (`--approval-mode`,
// `permissions mode`). Both end with one Update of the settings store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "config/settings.hpp"

namespace quorvane::cmd {

// A value parsed from command-line text: any JSON value, a boolean, an integer, a
// float, or the text itself.
using SettingValue = std::variant<base::Json, bool, int64_t, double, std::string>;

// The first rule that accepts the whole text wins: JSON (numbers as floats), the
// boolean words (t, T, TRUE, True, f, F, FALSE, False and JSON's own), a decimal integer
// with optional sign and leading zeros, a float (".5", "5."), else the text.
SettingValue ParseSettingValue(std::string_view text);

// The value as a JSON value.
base::Json SettingValueToJson(const SettingValue& v);

// Sets `value` at the dotted `key` of the object `tree`, creating objects on the way and
// replacing any non-object met on the way.
void SetDottedValue(base::Json& tree, std::string_view key, base::Json value);

// Writes `key` = parsed `text` into the record held by `store` and saves the file. A
// number or word typed for a text setting is taken as that text. A value that does not
// fit its setting changes nothing and is an error naming what the setting takes; a key
// that names no setting changes nothing.
[[nodiscard]] base::Status UpdateSettingWithStore(config::Store& store, std::string_view key,
                                                  std::string_view text);
// The same over the user's settings store.
[[nodiscard]] base::Status UpdateSetting(std::string_view key, std::string_view text);

// Turns an approval word into auto-approval flags (trimmed, any letter case):
//   ask, manual, default  -> master switch off; "run every command" off
//   auto, safe            -> switch, read files, safe commands on; "run every command" off
//   full, danger(ous)     -> switch, read, edit, safe and all commands, MCP on
// Any other word changes nothing.
void ApplyApprovalMode(config::Settings& s, std::string_view word);
[[nodiscard]] base::Status SetApprovalMode(std::string_view word);

}  // namespace quorvane::cmd
