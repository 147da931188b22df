/*
 * Decodes marked UTF-16 in one pass: the mark fixes the byte order, then each unit or joined
 * surrogate pair goes to AppendUTF8.
 */
#include "base/binary_data.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace quorvane::base {

std::optional<std::string> TextFromUTF16(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  bool little = false;
  if (b0 == 0xFF && b1 == 0xFE) {
    little = true;
  } else if (!(b0 == 0xFE && b1 == 0xFF)) {
    return std::nullopt;
  }
  constexpr uint32_t kReplacement = 0xFFFD;
  // The caller must ensure i + 1 is in range; the unsigned casts keep bytes from 0x80 up from
  // sign-extending into the high bits.
  auto unit = [&bytes, little](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (static_cast<uint32_t>(b) << 8 | a) : (static_cast<uint32_t>(a) << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size());
  size_t i = 2;
  for (; i + 1 < bytes.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    AppendUTF8(out, u);  // a lone surrogate becomes U+FFFD
  }
  // After an even length i equals the size, so nothing is added.
  if (i < bytes.size()) AppendUTF8(out, kReplacement);
  return out;
}

}  // namespace quorvane::base
