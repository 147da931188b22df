/*
 * Writes a command's output to a file while holding its size down. Write sends bytes straight to
 * the file until the head is full, then collects the rest in memory and trims it from the front.
 * Close adds the note, if bytes were cut, and the remembered tail, so the end of a long output
 * reaches the file only then.
 */
#include "host/command_log.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/fs.hpp"

namespace quorvane::host {
namespace {

// "8 MiB" for whole mebibytes, else the bytes.
std::string SizeText(size_t n) {
  constexpr size_t kMiB = size_t{1} << 20;
  return n != 0 && n % kMiB == 0 ? fmt::format("{} MiB", n / kMiB) : fmt::format("{} bytes", n);
}

}  // namespace

base::Result<std::unique_ptr<CommandLog>> CommandLog::Create(const std::filesystem::path& path, size_t head,
                                                             size_t tail) {
  // The exclusive create sets the mode and refuses an existing file; fopen then opens that empty
  // file, whose mode stays.
  if (auto st = platform::CreateFileExclusive(path, 0600); !st) return base::Fail(st.error());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return base::Fail(base::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  // Unbuffered, so head bytes reach the file during Write and a refused write shows in its result.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<CommandLog>(new CommandLog(f, head, tail));
}

CommandLog::~CommandLog() { Close(); }

bool CommandLog::Write(std::string_view chunk) {
  if (!file_) return false;
  bool ok = true;
  if (!head_full_) {
    std::string_view part = chunk;
    // With head_ 10, written_ 8 and a chunk of 5, at most 2 bytes still go to the head.
    if (written_ + chunk.size() >= head_) {
      // The head ends before the character that would cross it.
      part = chunk.substr(0, base::RuneBoundaryBefore(chunk, head_ - written_));
      head_full_ = true;
    }
    ok = std::fwrite(part.data(), 1, part.size(), file_) == part.size();
    written_ += part.size();
    chunk.remove_prefix(part.size());
  }
  if (chunk.empty()) return ok;
  tail_.append(chunk);
  if (tail_.size() > 2 * tail_cap_) {
    // Dropped in large steps, so every byte moves about once; the kept part starts at a
    // character, not among the continuation bytes of one cut off.
    size_t drop = tail_.size() - tail_cap_;
    // A UTF-8 character has at most three continuation bytes, so the limit also stops the skipping
    // in binary output.
    for (int i = 0; i < 3 && drop < tail_.size() && (static_cast<unsigned char>(tail_[drop]) & 0xC0) == 0x80; ++i) {
      ++drop;
    }
    tail_.erase(0, drop);
    dropped_ += drop;
  }
  return ok;
}

void CommandLog::Close() {
  if (!file_) return;
  std::string_view kept = tail_;
  // The tail may hold up to twice its cap with nothing dropped yet. With a cap of 10, 11 bytes
  // dropped and 15 ASCII bytes held, 10 are kept and the note says 16.
  if (dropped_ != 0 || kept.size() > tail_cap_) {
    kept = base::TailUTF8(kept, tail_cap_);
    const size_t cut = dropped_ + (tail_.size() - kept.size());
    const std::string note =
        fmt::format("\n[... {} bytes of output cut here: a command's log keeps the first {} and the last {} ...]\n",
                    cut, SizeText(head_), SizeText(tail_cap_));
    std::fwrite(note.data(), 1, note.size(), file_);
  }
  std::fwrite(kept.data(), 1, kept.size(), file_);
  std::fclose(file_);
  // The null pointer turns later Close calls, the destructor's included, into no-ops and makes
  // Write return false.
  file_ = nullptr;
  tail_.clear();
}

}  // namespace quorvane::host
