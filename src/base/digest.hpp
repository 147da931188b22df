// Digests as lower-case hex, and random UUIDs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::base {

std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);
// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
std::string HexEncode(std::string_view bytes);

// A SHA-1 digest fed piece by piece, for data too large to hold at once.
class Sha1Stream {
 public:
  Sha1Stream();
  ~Sha1Stream();
  Sha1Stream(const Sha1Stream&) = delete;
  Sha1Stream& operator=(const Sha1Stream&) = delete;
  void Update(std::string_view data);
  // The raw 20-byte digest of everything fed; the stream is spent afterwards.
  std::string Finish();

 private:
  void* ctx_;  // SHA_CTX
};
// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();
// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard or URL-safe base64, with or without padding; nullopt-like empty
// string with ok=false on bad input.
bool Base64Decode(std::string_view in, std::string& out);
// Decodes standard base64 with its padding and nothing else (no line breaks, no
// URL-safe letters); appends to `out`. Fails with "illegal base64 data at input byte
// N" (N counted from 0) and leaves `out` as it was.
[[nodiscard]] Status Base64DecodeStrict(std::string_view in, std::string& out);

}  // namespace quorvane::base
