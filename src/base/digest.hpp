// Digests as lower-case hex, and random UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::base {

std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);
// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
std::string HexEncode(std::string_view bytes);
// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();
// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard or URL-safe base64, with or without padding; nullopt-like empty
// string with ok=false on bad input.
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace quorvane::base
