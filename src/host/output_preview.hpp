// Bounded previews of command output.
//
// A command may print without end, but its previews only need the first lines, the
// last lines, the line count and the first bytes after the line cut. OutputPreview
// takes the output chunk by chunk and keeps just that, so memory stays bounded (about
// the kept lines times the byte cap) however much the command prints, while the
// preview comes out as if the whole text had been kept:
//   1. carriage returns and backspaces are applied line by line;
//   2. a text of more than L lines (split at "\n") that is not blank keeps its first
//      L/2 lines and last L - L/2 lines around a line
//      "... (N lines omitted; see command log for full output)";
//   3. a result longer than 10,240 bytes is cut there and
//      "\n... (output truncated, see command log for full output)" is appended.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace quorvane::host {

inline constexpr size_t kCommandOutputByteCap = 10240;
inline constexpr int kDefaultOutputLineLimit = 500;

// The line cut (step 2) of a whole text. `cut` tells whether lines were left out.
std::string TruncateCommandOutputLines(std::string_view text, int limit, bool* cut = nullptr);
// The byte cap (step 3) of a whole text. `capped` tells whether it was cut.
std::string CapCommandOutput(std::string_view text, bool* capped = nullptr);

class OutputPreview {
 public:
  explicit OutputPreview(int line_limit);

  // Appends raw output.
  void Write(std::string_view chunk);

  struct Result {
    std::string text;        // the preview
    bool lines_cut = false;  // step 2 left lines out
    bool over_cap = false;   // the text after step 2 was longer than the byte cap
  };
  // The preview of everything written so far.
  Result Finish() const;

  // Bytes currently held (for tests of the bound).
  size_t RetainedBytes() const;

 private:
  struct Block {
    std::string text;  // whole lines, each ending in "\n"
    size_t lines = 0;
    bool processed = false;  // control characters already applied and lines clipped
  };

  void AppendPending(std::string_view bytes);
  void CompletePending();
  void AddHeadLine(std::string_view processed);
  void PushBlock(Block b);
  void Compact();
  void KeepTail(std::deque<Block>& blocks, size_t& lines, size_t& bytes) const;
  std::string TailText() const;

  int limit_;
  size_t head_count_;  // lines before the omission note
  size_t tail_count_;  // lines after it (the last piece included)
  size_t budget_;

  bool blank_ = true;
  size_t newlines_ = 0;
  std::string prefix_;  // the first cap+1 bytes of the processed text
  bool prefix_full_ = false;

  std::string pending_;  // the unfinished last line, raw (bounded, see AppendPending)
  bool drop_plain_ = false;

  std::deque<Block> tail_;  // complete lines, newest last; enough for the last lines
  size_t tail_lines_ = 0;
  size_t tail_bytes_ = 0;
};

}  // namespace quorvane::host
