/*
 * Builds a size-limited preview of command output that arrives in chunks, without keeping the
 * whole text. Write splits each chunk at its newlines: the start of the output goes to prefix_
 * until the byte cap is passed, the latest whole lines go to blocks in tail_, and the unfinished
 * line waits in pending_. Finish changes nothing and joins these into the first lines, a note of
 * how many were left out and the last lines, then applies the cap. No lock is taken here, so
 * callers must not write from two threads at once.
 */
#include "host/output_preview.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "base/text.hpp"
#include "format/format.hpp"

namespace quorvane::host {
namespace {

constexpr size_t kCap = kCommandOutputByteCap;
// A kept line is clipped to this many bytes: still longer than the cap whenever the
// real line is, so every length decision comes out the same.
constexpr size_t kLineKeep = kCap + 4;
// The unfinished last line is compacted once it grows past this.
constexpr size_t kPendingMax = 1 << 20;

std::string OmittedNote(size_t n) {
  return fmt::format("... ({} lines omitted; see command log for full output)", n);
}

bool HasControls(std::string_view s) {
  return std::memchr(s.data(), '\r', s.size()) != nullptr || std::memchr(s.data(), '\b', s.size()) != nullptr;
}

std::string ProcessLine(std::string_view raw) {
  if (!HasControls(raw)) return std::string(raw);
  return format::ProcessTerminalOutput(raw);
}

std::string ClipLine(std::string s) {
  // Moving back to a UTF-8 boundary costs at most 3 bytes, so a clipped line keeps at least kCap +
  // 1 and still counts as too long.
  if (s.size() > kLineKeep) s.resize(base::TruncateUTF8(s, kLineKeep).size());
  return s;
}

// The first `n` code points of `s`.
std::string ClipRunes(std::string s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        s.resize(i);
        break;
      }
      ++count;
    }
  }
  return s;
}

size_t CountNewlines(std::string_view s) {
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) n += p[i] == '\n';
  return n;
}

bool IsBlankByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\b';
}

// Head and tail add up to the limit: 5 gives 2 and 3, and 1 gives 1 and 0.
size_t HeadCount(int limit) { return limit / 2 == 0 ? 1 : static_cast<size_t>(limit / 2); }
size_t TailCount(int limit) {
  return limit / 2 == 0 ? static_cast<size_t>(limit - 1) : static_cast<size_t>(limit - limit / 2);
}

}  // namespace

std::string TruncateCommandOutputLines(std::string_view text, int limit, bool* cut) {
  if (cut) *cut = false;
  if (limit < 1 || base::TrimSpace(text).empty()) return std::string(text);
  // A final newline yields an empty last piece that counts. With limit 2, "a\nb\n" has 3 pieces
  // and becomes "a", a note about 1 line and the empty piece.
  std::vector<std::string> pieces = base::Split(text, "\n");
  if (pieces.size() <= static_cast<size_t>(limit)) return std::string(text);
  size_t head = HeadCount(limit), tail = TailCount(limit);
  std::vector<std::string> kept(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(head));
  kept.push_back(OmittedNote(pieces.size() - head - tail));
  kept.insert(kept.end(), pieces.end() - static_cast<std::ptrdiff_t>(tail), pieces.end());
  if (cut) *cut = true;
  return base::Join(kept, "\n");
}

std::string CapCommandOutput(std::string_view text, bool* capped) {
  if (capped) *capped = text.size() > kCap;
  if (text.size() <= kCap) return std::string(text);
  std::string out(base::TruncateUTF8(text, kCap));
  out += "\n... (output truncated, see command log for full output)";
  return out;
}

OutputPreview::OutputPreview(int line_limit)
    : limit_(line_limit < 1 ? kDefaultOutputLineLimit : line_limit),
      head_count_(HeadCount(limit_)),
      tail_count_(TailCount(limit_)) {
  // Only whole lines are held in blocks; the last tail line is the unfinished one in pending_.
  // Limit 500 gives a tail of 250 and so 249 lines here.
  size_t need = tail_count_ > 0 ? tail_count_ - 1 : 0;
  // Compacted lines fill at most half of this, so one compaction leaves room before the next.
  budget_ = std::max<size_t>(4u << 20, 2 * need * (kLineKeep + 1));
}

void OutputPreview::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  if (blank_) {
    for (char c : chunk) {
      if (!IsBlankByte(c)) {
        blank_ = false;
        break;
      }
    }
  }
  const char* data = chunk.data();
  const void* first_nl = std::memchr(data, '\n', chunk.size());
  if (first_nl == nullptr) {
    AppendPending(chunk);
    return;
  }
  // With "a" pending, the chunk "b\nc\nd\ne" completes the line "ab", passes "c\nd\n" on as whole
  // lines and leaves "e" pending.
  size_t first = static_cast<size_t>(static_cast<const char*>(first_nl) - data);
  AppendPending(chunk.substr(0, first));
  CompletePending();
  size_t last = static_cast<size_t>(static_cast<const char*>(::memrchr(data, '\n', chunk.size())) - data);
  if (last > first) {
    std::string_view middle = chunk.substr(first + 1, last - first);  // whole lines
    size_t n = CountNewlines(middle);
    newlines_ += n;
    std::string_view rest = middle;
    while (!prefix_full_ && !rest.empty()) {
      size_t nl = rest.find('\n');
      AddHeadLine(ProcessLine(rest.substr(0, nl)));
      rest.remove_prefix(nl + 1);
    }
    size_t need = tail_count_ > 0 ? tail_count_ - 1 : 0;
    if (n >= need) {
      // These lines alone hold the whole tail: keep only its last `need` lines.
      tail_.clear();
      tail_lines_ = tail_bytes_ = 0;
      size_t start = 0, end = middle.size() - 1, found = 0;  // middle[end] is its last "\n"
      // Steps back one newline at a time. For need 2 and "a\nb\nc\n" it goes from index 5 to 3 and
      // then 1, so start is 2 and "b\nc\n" stays. With exactly need lines start stays 0.
      while (found < need && end > 0) {
        const void* nl = ::memrchr(middle.data(), '\n', end);
        if (nl == nullptr) break;
        end = static_cast<size_t>(static_cast<const char*>(nl) - middle.data());
        if (++found == need) start = end + 1;
      }
      if (need > 0) PushBlock(Block{std::string(middle.substr(start)), need, false});
    } else {
      // Stored raw: control characters are resolved only for lines that reach KeepTail.
      PushBlock(Block{std::string(middle), n, false});
    }
  }
  AppendPending(chunk.substr(last + 1));
}

void OutputPreview::AppendPending(std::string_view bytes) {
  if (bytes.empty()) return;
  if (drop_plain_) {
    // The line is already far longer than any preview shows; only a carriage return
    // can bring later text back into view.
    size_t cr = bytes.find('\r');
    if (cr == std::string_view::npos) return;
    bytes.remove_prefix(cr);
    drop_plain_ = false;
  }
  pending_.append(bytes);
  if (pending_.size() <= kPendingMax) return;
  // Replaying the line up to its last carriage return and putting the shown text back
  // in front of that return gives the same line as the raw bytes did.
  size_t cr = pending_.rfind('\r');
  if (cr != std::string::npos && cr > 0) {
    std::string shown = ClipRunes(format::ProcessTerminalOutput(std::string_view(pending_).substr(0, cr)), kLineKeep);
    shown.append(pending_, cr, std::string::npos);
    pending_ = std::move(shown);
  }
  // No carriage return helped, or too much follows it. The line is cut to 512 KiB and later bytes
  // are dropped up to the next carriage return or newline.
  if (pending_.size() > kPendingMax) {
    pending_.resize(kPendingMax / 2);
    drop_plain_ = true;
  }
}

void OutputPreview::CompletePending() {
  ++newlines_;
  std::string line = ProcessLine(pending_);
  pending_.clear();
  drop_plain_ = false;
  AddHeadLine(line);
  line = ClipLine(std::move(line));
  line += '\n';
  PushBlock(Block{std::move(line), 1, true});
}

void OutputPreview::AddHeadLine(std::string_view processed) {
  if (prefix_full_) return;
  // One byte beyond the cap is enough to show that the cap is passed, so prefix_ is never left
  // with more than kCap + 1 bytes.
  prefix_.append(processed.substr(0, kCap + 1));
  prefix_ += '\n';
  if (prefix_.size() > kCap) {
    prefix_.resize(kCap + 1);
    prefix_full_ = true;
  }
}

void OutputPreview::PushBlock(Block b) {
  size_t need = tail_count_ > 0 ? tail_count_ - 1 : 0;
  tail_bytes_ += b.text.size();
  tail_lines_ += b.lines;
  tail_.push_back(std::move(b));
  // The oldest block goes only while the others still hold need lines. With need 3 and blocks of
  // 2, 2 and 2 lines, one goes and 4 lines stay; KeepTail later skips the extra one.
  while (!tail_.empty() && tail_lines_ - tail_.front().lines >= need) {
    tail_lines_ -= tail_.front().lines;
    tail_bytes_ -= tail_.front().text.size();
    tail_.pop_front();
  }
  if (tail_bytes_ > budget_) Compact();
}

// Merges the blocks into one that holds the last need lines, processed and clipped. Each block has
// to end in a newline, since the loop steps past the found one without a check.
void OutputPreview::KeepTail(std::deque<Block>& blocks, size_t& lines, size_t& bytes) const {
  size_t need = tail_count_ > 0 ? tail_count_ - 1 : 0;
  size_t skip = lines > need ? lines - need : 0;
  std::string text;
  size_t kept = 0;
  for (const Block& b : blocks) {
    std::string_view rest = b.text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (skip > 0) {
        --skip;
        continue;
      }
      if (b.processed) {
        text.append(line);
      } else {
        text += ClipLine(ProcessLine(line));
      }
      text += '\n';
      ++kept;
    }
  }
  blocks.clear();
  lines = kept;
  bytes = text.size();
  if (kept > 0) blocks.push_back(Block{std::move(text), kept, true});
}

void OutputPreview::Compact() { KeepTail(tail_, tail_lines_, tail_bytes_); }

// Works on a copy, so more output can follow. The pending text is added last, as the final line,
// even when it is empty.
std::string OutputPreview::TailText() const {
  std::deque<Block> copy = tail_;
  size_t lines = tail_lines_, bytes = tail_bytes_;
  KeepTail(copy, lines, bytes);
  std::string text = copy.empty() ? std::string() : std::move(copy.front().text);
  text += ClipLine(ProcessLine(pending_));
  return text;
}

OutputPreview::Result OutputPreview::Finish() const {
  std::string last = ProcessLine(pending_);
  size_t pieces = newlines_ + 1;
  std::string prefix = prefix_;
  if (!prefix_full_) {
    prefix.append(std::string_view(last).substr(0, kCap + 1));
    if (prefix.size() > kCap) prefix.resize(kCap + 1);
  }
  Result r;
  std::string text;
  if (!blank_ && pieces > static_cast<size_t>(limit_)) {
    r.lines_cut = true;
    // The first lines, up to the end of the last head line.
    size_t pos = 0, seen = 0, end = std::string::npos;
    while (seen < head_count_) {
      size_t nl = prefix.find('\n', pos);
      if (nl == std::string::npos) break;
      ++seen;
      end = nl;
      pos = nl + 1;
    }
    // Fewer newlines than head_count_ means that prefix_ was cut at the cap; the text is then over
    // it and the tail below is skipped.
    text = seen == head_count_ ? prefix.substr(0, end) : prefix;
    text += '\n';
    text += OmittedNote(pieces - static_cast<size_t>(limit_));
    if (tail_count_ > 0 && text.size() <= kCap) {
      text += '\n';
      text += TailText();
    }
  } else {
    text = std::move(prefix);
  }
  r.text = CapCommandOutput(text, &r.over_cap);
  return r;
}

size_t OutputPreview::RetainedBytes() const { return tail_bytes_ + pending_.size() + prefix_.size(); }

}  // namespace quorvane::host
