// Telling binary data from text, the one test every reader of files the user names uses
// (attached files, the read_file tool, checkpoint diffs): a NUL byte near the start.
//
//   if (base::LooksBinary(content)) return NoteOnBinaryFile(path, content);
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::base {

// How many of the first bytes of a file tell binary data from text.
inline constexpr size_t kBinaryProbeBytes = 8192;

// Binary data rather than text: a NUL byte within the first kBinaryProbeBytes bytes.
inline bool LooksBinary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

}  // namespace quorvane::base
