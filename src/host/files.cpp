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

// The file's folder held open and the file's name in it: every look at the file, its
// read and its write go through the folder's descriptor, the name never followed. The
// folders above are followed once, as the folder is opened, so a folder held open and
// named through /proc/self/fd (platform::WriteTarget::anchor) stays the folder written
// into; a link standing in the file's own place is replaced by the file written, never
// written through (a caller that writes through a link names its target).
struct Place {
  platform::OpenFolder folder;
  std::string name;
};

base::Result<Place> OpenPlace(const std::string& path) {
  stdfs::path p = path;
  if (p.is_relative()) p = stdfs::absolute(p);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::Error(fmt::format("write {}: not a file name", path)));
  }
  auto folder = platform::OpenFolder::Open(p.parent_path());
  if (!folder) {
    // Named as a plain open of the file names its missing folder.
    const std::string held = "open " + p.parent_path().string() + ": ";
    std::string why = folder.error().message();
    if (why.starts_with(held)) why = "open " + path + ": " + why.substr(held.size());
    return base::Fail(base::Error(std::move(why), folder.error().kind()));
  }
  return Place{std::move(*folder), std::move(name)};
}

// How a plain write lands: with the existing file's mode and owner.
struct WriteMode {
  unsigned mode = 0644;
  std::optional<platform::FileOwner> owner;
};

base::Result<WriteMode> PrepareWrite(const std::string& path, const Place& place) {
  WriteMode out;
  auto existing = place.folder.StatEntry(place.name);
  if (!existing) return base::Fail(existing.error());
  using Kind = platform::OpenFolder::EntryStat::Kind;
  if (existing->kind == Kind::kFolder) return base::Fail(base::Error(fmt::format("write {}: is a directory", path)));
  if (existing->kind == Kind::kRegular) {
    out.mode = existing->mode;
    out.owner = existing->owner;
    // Refuse a file this process may not write, as a plain open would; opening it for
    // appending changes nothing.
    if (auto st = place.folder.CheckWritable(place.name); !st) {
      // Named as the caller named the file.
      const std::string held = "open " + (place.folder.path() / place.name).string() + ": ";
      std::string why = st.error().message();
      if (why.starts_with(held)) why = "open " + path + ": " + why.substr(held.size());
      return base::Fail(base::Error(std::move(why)));
    }
  }
  return out;
}

// Written beside the file and renamed over it: a full disk or a kill leaves the old
// content, never a cut one.
base::Status WriteProduced(const std::string& path, const Place& place, const WriteMode& how,
                           const platform::FileProducer& produce) {
  auto st = place.folder.WriteAtomic(place.name, produce, how.mode, how.owner ? &*how.owner : nullptr);
  if (!st) return base::Fail(base::Error(fmt::format("write {}: {}", path, st.error().message())));
  return {};
}

ReplaceOutcome Failed(ReplaceStep step, base::Error error) {
  return {ReplaceStatus::kFailed, step, std::move(error)};
}

}  // namespace

base::Status WritePlainFile(const std::string& path, std::string_view data) {
  auto place = OpenPlace(path);
  if (!place) return base::Fail(place.error());
  auto how = PrepareWrite(path, *place);
  if (!how) return base::Fail(how.error());
  return WriteProduced(path, *place, *how, [data](const platform::PieceWriter& write) { return write(data); });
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
  auto place = OpenPlace(path);
  if (!place) return Failed(ReplaceStep::kRead, place.error());
  // Read through the held folder: a link in the file's place is not followed, and what
  // is no regular file (a pipe, a device) is not read at all.
  auto reader = place->folder.OpenFile(place->name);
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

  auto how = PrepareWrite(path, *place);
  if (!how) return Failed(ReplaceStep::kWrite, how.error());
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
    // The name must still be the file that was read (not a link to it, nor another file).
    auto named = place->folder.StatEntry(place->name);
    if (!named || named->kind != platform::OpenFolder::EntryStat::Kind::kRegular ||
        named->device != before->device || named->inode != before->inode) {
      return base::Fail(std::string(kChanged));
    }
    return {};
  };
  if (auto st = WriteProduced(path, *place, *how, produce); !st) return Failed(ReplaceStep::kWrite, st.error());
  return {ReplaceStatus::kWritten};
}

}  // namespace detail

}  // namespace quorvane::host
