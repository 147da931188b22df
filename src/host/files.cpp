#include "host/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "platform/fs.hpp"

namespace quorvane::host {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kReplaceChunk = 1u << 20;
constexpr std::string_view kChanged = "file changed while it was being edited";

// Where and how a plain write lands: a link's target, with the existing file's mode and
// owner.
struct WriteTarget {
  stdfs::path path;
  unsigned mode = 0644;
  std::optional<platform::FileOwner> owner;
};

base::Result<WriteTarget> PrepareWrite(const std::string& path) {
  // A link is written through: the file it leads to is replaced, the link stays. Only a
  // link in the last place is resolved here; the folders above are followed by the
  // system as the file is written, so a folder held open and named through
  // /proc/self/fd (platform::WriteTarget::anchor) stays the folder written into.
  WriteTarget out;
  out.path = path;
  if (out.path.is_relative()) out.path = stdfs::absolute(out.path);
  std::error_code ec;
  if (stdfs::is_symlink(stdfs::symlink_status(out.path, ec))) {
    if (auto real = platform::ResolveLinks(out.path)) out.path = *real;
  }
  if (auto existing = platform::FileMode(out.path)) {
    out.mode = *existing;
    if (auto o = platform::OwnerOf(out.path)) out.owner = *o;
    // Refuse a file this process may not write, as a plain open would; opening it for
    // appending changes nothing.
    std::FILE* probe = std::fopen(out.path.c_str(), "ab");
    if (!probe) {
      return base::Fail(base::Error(fmt::format("open {}: {}", path, detail::LowerFirst(std::strerror(errno)))));
    }
    std::fclose(probe);
  }
  return out;
}

// Written beside the file and renamed over it: a full disk or a kill leaves the old
// content, never a cut one.
base::Status WriteProduced(const std::string& path, const WriteTarget& to, const platform::FileProducer& produce) {
  auto st = platform::WriteFileAtomic(to.path, produce, to.mode, to.owner ? &*to.owner : nullptr);
  if (!st) return base::Fail(base::Error(fmt::format("write {}: {}", path, st.error().message())));
  return {};
}

ReplaceOutcome Failed(ReplaceStep step, base::Error error) {
  return {ReplaceStatus::kFailed, step, std::move(error)};
}

}  // namespace

base::Status WritePlainFile(const std::string& path, std::string_view data) {
  auto to = PrepareWrite(path);
  if (!to) return base::Fail(to.error());
  return WriteProduced(path, *to, [data](const platform::PieceWriter& write) { return write(data); });
}

base::Status WriteFileMakingFolders(const std::string& path, std::string_view data) {
  const auto parent = stdfs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto st = platform::MakeDirs(parent, 0755); !st) return st;
  }
  return WritePlainFile(path, data);
}

ReplaceOutcome ReplaceInPlainFile(const std::string& path, std::string_view target, std::string_view replacement,
                                  const ReplaceGate& gate) {
  return detail::ReplaceInPlainFile(path, target, replacement, gate, kReplaceChunk);
}

namespace detail {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Spliced(std::string_view old, size_t at, size_t len, std::string_view replacement) {
  at = std::min(at, old.size());
  len = std::min(len, old.size() - at);
  std::string out;
  out.reserve(old.size() - len + replacement.size());
  out.append(old.substr(0, at));
  out.append(replacement);
  out.append(old.substr(at + len));
  return out;
}

ReplaceOutcome ReplaceInPlainFile(const std::string& path, std::string_view target, std::string_view replacement,
                                  const ReplaceGate& gate, size_t chunk) {
  chunk = std::max<size_t>(chunk, 1);
  if (auto kind = platform::StatFile(path); kind && !kind->is_regular) {
    return ReplaceInContent(platform::ReadFile(path), target, replacement, gate,
                            [&](std::string_view data) { return WritePlainFile(path, data); });
  }
  auto reader = platform::FileReader::Open(path);
  if (!reader) return Failed(ReplaceStep::kRead, reader.error());
  auto before = reader->Version();
  if (!before) return Failed(ReplaceStep::kRead, before.error());

  // Pass 1: count the starts of the target, overlapping ones included, up to two. Each
  // window keeps the last target.size()-1 bytes of the one before, so a match across
  // two reads is seen once, in the window where it ends.
  const size_t keep = target.empty() ? 0 : target.size() - 1;
  std::string buf(chunk + keep, '\0');
  size_t count = 0;
  int64_t at = 0;
  if (target.empty()) {
    // The empty target starts at every position: once in an empty file only.
    auto got = reader->ReadAt(0, buf.data(), 1);
    if (!got) return Failed(ReplaceStep::kRead, got.error());
    count = *got == 0 ? 1 : 2;
  } else {
    int64_t base = 0;  // the file offset of buf[0]
    size_t have = 0;
    for (;;) {
      auto got = reader->ReadAt(base + static_cast<int64_t>(have), buf.data() + have, chunk);
      if (!got) return Failed(ReplaceStep::kRead, got.error());
      have += *got;
      std::string_view window(buf.data(), have);
      for (size_t pos = window.find(target); pos != std::string_view::npos && count < 2;
           pos = window.find(target, pos + 1)) {
        if (count++ == 0) at = base + static_cast<int64_t>(pos);
      }
      if (count >= 2 || *got < chunk) break;
      const size_t k = std::min(keep, have);
      std::memmove(buf.data(), buf.data() + have - k, k);
      base += static_cast<int64_t>(have - k);
      have = k;
    }
  }
  if (count == 0) return {ReplaceStatus::kNotFound};
  if (count > 1) return {ReplaceStatus::kMultiple};

  const EditContentsSource contents = [&]() -> base::Result<EditContents> {
    EditContents out;
    for (int64_t off = 0;;) {
      const size_t len = out.original.size();
      out.original.resize(len + chunk);
      auto got = reader->ReadAt(off, out.original.data() + len, chunk);
      if (!got) return base::Fail(got.error());
      out.original.resize(len + *got);
      off += static_cast<int64_t>(*got);
      if (*got < chunk) break;
    }
    out.updated = Spliced(out.original, static_cast<size_t>(at), target.size(), replacement);
    return out;
  };
  auto write = gate(contents);
  if (!write) return Failed(ReplaceStep::kGate, write.error());
  if (!*write) return {ReplaceStatus::kLeft};

  auto to = PrepareWrite(path);
  if (!to) return Failed(ReplaceStep::kWrite, to.error());
  // Pass 2: the bytes before the target, the replacement, the bytes after, from the same
  // open file, which must still be the file pass 1 read.
  auto produce = [&](const platform::PieceWriter& put) -> base::Status {
    auto same = [&]() -> base::Status {
      auto now = reader->Version();
      if (!now) return base::Fail(now.error());
      if (*now != *before) return base::Fail(std::string(kChanged));
      return {};
    };
    if (auto st = same(); !st) return st;
    // Copies [from, to) of the old file, or to its end when `to` is unset; a file
    // shorter than that changed.
    auto copy = [&](int64_t from, std::optional<int64_t> upto) -> base::Result<int64_t> {
      int64_t off = from;
      for (;;) {
        size_t want = chunk;
        if (upto) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), *upto - off));
        if (want == 0) break;
        auto got = reader->ReadAt(off, buf.data(), want);
        if (!got) return base::Fail(got.error());
        if (*got > 0) {
          if (auto st = put(std::string_view(buf.data(), *got)); !st) return base::Fail(st.error());
        }
        off += static_cast<int64_t>(*got);
        if (*got < want) {
          if (upto) return base::Fail(std::string(kChanged));
          break;
        }
      }
      return off;
    };
    if (auto done = copy(0, at); !done) return base::Fail(done.error());
    for (size_t off = 0; off < target.size();) {
      const size_t want = std::min(chunk, target.size() - off);
      auto got = reader->ReadAt(at + static_cast<int64_t>(off), buf.data(), want);
      if (!got) return base::Fail(got.error());
      if (std::string_view(buf.data(), *got) != target.substr(off, want)) return base::Fail(std::string(kChanged));
      off += want;
    }
    if (!replacement.empty()) {
      if (auto st = put(replacement); !st) return st;
    }
    auto end = copy(at + static_cast<int64_t>(target.size()), std::nullopt);
    if (!end) return base::Fail(end.error());
    if (*end != before->size) return base::Fail(std::string(kChanged));
    if (auto st = same(); !st) return st;
    // The name must still lead to the file that was read.
    auto named = platform::VersionOf(to->path);
    if (!named || named->device != before->device || named->inode != before->inode) {
      return base::Fail(std::string(kChanged));
    }
    return {};
  };
  if (auto st = WriteProduced(path, *to, produce); !st) return Failed(ReplaceStep::kWrite, st.error());
  return {ReplaceStatus::kWritten};
}

}  // namespace detail

}  // namespace quorvane::host
