// The log file of one shell command, bounded.
//
// The output goes into the file as it comes until the head is full; after that only the
// last `tail` bytes are kept, in memory, and written when the log is closed, after one
// line that says how many bytes were cut there and what the log keeps. However much a
// command prints, its log stays within head + tail and that line: 8 MiB + 2 MiB by
// default, where a command that prints without end would fill the disk. Both cuts fall
// on a character boundary of UTF-8 text. The file is the user's alone (mode 0600).
//
//   auto log = CommandLog::Create(dir / "id.log");
//   (*log)->Write(chunk);   // for every chunk, from one thread at a time
//   (*log)->Close();        // the note and the tail; the destructor does it too
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::host {

inline constexpr size_t kCommandLogHead = size_t{8} << 20;
inline constexpr size_t kCommandLogTail = size_t{2} << 20;

class CommandLog {
 public:
  // Creates the file with mode 0600; a file already there is an error, never reused.
  [[nodiscard]] static base::Result<std::unique_ptr<CommandLog>> Create(const std::filesystem::path& path,
                                                                        size_t head = kCommandLogHead,
                                                                        size_t tail = kCommandLogTail);
  ~CommandLog();
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // Takes raw output; false when the file refused a write.
  bool Write(std::string_view chunk);
  // Writes what the tail holds (after the note when bytes were cut) and closes the file.
  // Later calls do nothing.
  void Close();

 private:
  CommandLog(std::FILE* file, size_t head, size_t tail) : file_(file), head_(head), tail_cap_(tail) {}

  std::FILE* file_;
  size_t head_;
  size_t tail_cap_;
  size_t written_ = 0;  // bytes of the head in the file
  bool head_full_ = false;
  std::string tail_;    // the output after the head, newest last; at most 2 x tail_cap_
  size_t dropped_ = 0;  // bytes after the head that left tail_
};

}  // namespace quorvane::host
