// Telling binary data from text, the one test every reader of files the user names uses
// (attached files, the read_file tool, checkpoint diffs): a NUL byte near the start. A
// UTF-16 text, which is full of NUL bytes, is told by its byte-order mark first.
//
//   if (auto text = base::TextFromUTF16(content)) return *text;
//   if (base::LooksBinary(content)) return NoteOnBinaryFile(path, content);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::base {

// How many of the first bytes of a file tell binary data from text.
inline constexpr size_t kBinaryProbeBytes = 8192;

// Binary data rather than text: a NUL byte within the first kBinaryProbeBytes bytes.
inline bool LooksBinary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

// A text that opens with a UTF-16 byte-order mark (FF FE little-endian, FE FF
// big-endian), as UTF-8 without the mark; nullopt for anything else. An unpaired
// surrogate or a last odd byte becomes U+FFFD.
std::optional<std::string> TextFromUTF16(std::string_view bytes);

}  // namespace quorvane::base
