// File helpers shared by the hosts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/host.hpp"

namespace quorvane::host {

// Replaces the file with `data` atomically (a missing folder is an error): the old
// content stays whole when the write fails. The file's folder is held open and the
// temporary file made in it (O_EXCL, O_NOFOLLOW) is renamed over the name, so a link
// standing in the file's place is replaced, never written through; an existing file
// keeps its permission bits and, as far as the process may set them, its owner and
// group, and must be writable by this process; a new one gets 0644.
base::Status WritePlainFile(const std::string& path, std::string_view data);
// WritePlainFile after creating the missing folders above `path` (0755): a host's
// write_file.
base::Status WriteFileMakingFolders(const std::string& path, std::string_view data);

// Host::ReplaceInFile on the local disk, written as WritePlainFile writes, without
// holding the file in memory: one pass over the open file finds the target, a second
// copies the file around the replacement into the new file. A file that changed in
// between (its size, time or identity, or the target's bytes) fails the write with
// "file changed while it was being edited" and is left as it was. The file is read
// through its folder held open, the name not followed: a link in its place, a pipe or a
// device is not read, and fails as a read error; other read errors read as those of
// platform::ReadFile on `path`.
ReplaceOutcome ReplaceInPlainFile(const std::string& path, std::string_view target, std::string_view replacement,
                                  const ReplaceGate& gate);

namespace detail {
// The error text of the system, starting in lower case ("no such file or directory").
std::string LowerFirst(std::string s);
// `old` with its `len` bytes at `at` replaced by `replacement`; both are cut to old's end.
std::string Spliced(std::string_view old, size_t at, size_t len, std::string_view replacement);
// Host::ReplaceInFile over the whole old content `old` (or the error reading it),
// writing the new content with `write`.
ReplaceOutcome ReplaceInContent(base::Result<std::string> old, std::string_view target, std::string_view replacement,
                                const ReplaceGate& gate, const std::function<base::Status(std::string_view)>& write);
// ReplaceInPlainFile reading `chunk` bytes at a time (tests use tiny chunks).
ReplaceOutcome ReplaceInPlainFile(const std::string& path, std::string_view target, std::string_view replacement,
                                  const ReplaceGate& gate, size_t chunk);
}  // namespace detail

}  // namespace quorvane::host
