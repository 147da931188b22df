// Reading streamed replies: a byte source, a line splitter with a line-length limit,
// and the server-sent-event reader that every provider client uses.
//
//   SSEOptions opts;                   // 64 KiB lines, "data: " prefix
//   auto st = ReadSSE(*response, opts, [&](std::string_view payload) -> SSEResult {
//     if (payload == "[DONE]") return SSEControl::kStop;
//     if (auto s = cb(chunk); !s) return std::unexpected(s.error());  // returned as it is
//     return SSEControl::kContinue;
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::provider {

// Where streamed bytes come from (a response body, or memory in tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next bytes as they arrive: a non-empty view that stays valid until the next
  // call, an empty view at the end of the data, or the read error.
  virtual base::Result<std::string_view> ReadSome() = 0;
};

// Bytes from memory, handed out `piece` bytes at a time (0: all at once), optionally
// failing with `fail` once they are used up.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t piece = 0, std::optional<base::Error> fail = std::nullopt);
  base::Result<std::string_view> ReadSome() override;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  std::optional<base::Error> fail_;
};

// The sentinel code of the error for a line over the limit.
inline constexpr std::string_view kLineTooLongCode = "stream_line_too_long";

// Splits a byte stream into lines. A line ends at "\n"; a "\r" right before it is
// dropped; a last line without "\n" still counts. A line longer than `max_line` bytes
// (without its line end) ends reading with an error of code kLineTooLongCode.
class LineReader {
 public:
  LineReader(ByteSource& src, size_t max_line, size_t initial_buffer = 4096);
  // The next line (valid until the next call), nullopt at the end of the data, or an
  // error: the source's read error unchanged, or the line-too-long error.
  base::Result<std::optional<std::string_view>> Next();

 private:
  ByteSource& src_;
  size_t max_line_;
  std::string pending_;       // a line that spans several reads
  bool pending_out_ = false;  // pending_ was handed out and is cleared on the next call
  std::string_view window_;   // unread part of the source's last piece
  bool eof_ = false;
};

// What a handler tells the reader.
enum class SSEControl { kContinue, kStop };
using SSEResult = base::Result<SSEControl>;
using SSEDataHandler = std::function<SSEResult(std::string_view payload)>;
using SSELineHandler = std::function<SSEResult(std::string_view line)>;

struct SSEOptions {
  // Longest line accepted, in bytes; a longer one ends reading with an error.
  size_t max_line = 64 * 1024;
  // Starting size of the line buffer.
  size_t initial_buffer = 64 * 1024;
  // The prefix of a data line; it is stripped before the payload goes to the handler.
  std::string data_prefix = "data: ";
  // Called for every other line that is not empty and not a comment (":"), such as
  // "event: ..." lines, "data:" without the space, or a bare JSON object a service
  // writes outside the event framing. Unset: such lines are ignored.
  SSELineHandler other_line;
};

// Reads lines from `src` until the data ends, a handler returns kStop (both: ok), a
// handler returns an error (that error, exactly as the handler gave it), or reading
// fails (the source's error unchanged, or the line-too-long error). Empty lines and
// lines beginning with ":" are skipped.
base::Status ReadSSE(ByteSource& src, const SSEOptions& opts, const SSEDataHandler& on_data);

}  // namespace quorvane::provider
