// How secrets of the settings (provider keys, bot tokens) are shown to daemon clients,
// and how a masked value sent back is told from a new one.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::server {

// Longer than 10 bytes: the first 4, "...", the last 4; else "***"; empty stays empty.
std::string MaskSecret(std::string_view secret);
// The value to store for `sent`: the stored secret when `sent` is its mask (a client
// sends back what it was shown), else `sent`.
std::string KeepMaskedSecret(const std::string& sent, const std::string& stored);

}  // namespace quorvane::server
