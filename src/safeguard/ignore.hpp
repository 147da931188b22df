// The workspace's ".quorvaneignore": paths the agent must not touch.
//
// One glob per line; empty lines and lines beginning with "#" or "!" are skipped ("!"
// negation is not supported). "\" counts as "/", a leading "./" is dropped, a leading
// "/" anchors the pattern at the workspace root, a trailing "/" makes a folder pattern
// (the folder and everything below it). A pattern without "/" matches at any depth, one
// with "/" inside is anchored at the root. "**/" at the start or after a "/" matches
// any number of folders, none included ("**/.env" matches ".env" at the root, as in
// git); any other "**" matches any run of characters, "/" included; "*" a run without
// "/"; "?" one character other than "/". Matching is case-sensitive over the whole
// workspace-relative path, byte for byte: a name that is not UTF-8 is matched like any
// other, each stray byte one character (RuleText in path_glob.hpp).
//
// The file is read again at the next check whenever it changes; a deleted file lifts
// every block. It is read beneath the workspace, never blocking: a link that leads out,
// something other than a regular file (a pipe, a device) or a file over 1 MiB counts as
// absent, and a warning says which and why. A file that cannot be read or looked up for
// another reason keeps the patterns in force. A walk that checks thousands of paths holds
// a `Pin` for its length: the file is looked at once, when the pin is taken.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

inline constexpr std::string_view kIgnoreFileName = ".quorvaneignore";

class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::filesystem::path& root);
  ~IgnoreMatcher();
  IgnoreMatcher(const IgnoreMatcher&) = delete;
  IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;

  // Whether the path is ignored, and the pattern line that matched (first in file order).
  std::pair<bool, std::string> IsIgnored(std::string_view path);
  // Fails with "path %q is blocked by .quorvaneignore pattern %q".
  [[nodiscard]] base::Status CheckPath(std::string_view path);
  // Fails with "command reads ignored path %q blocked by .quorvaneignore pattern %q"
  // when a word after a reading command (awk, cat, grep, head, less, more, rg, sed,
  // tail) names an ignored path. Every non-option word after the first reading command
  // is tested, and the value of an "--option=value" word.
  [[nodiscard]] base::Status CheckCommand(std::string_view command);

  // The workspace-relative "/" form of a path (a path outside begins with "..").
  std::string Normalize(std::string_view path) const;

  // Changes each time the patterns are read again or dropped. Take it under a pin.
  uint64_t Revision() const { return revision_.load(); }

  // While a pin lives, checks use the patterns as they were when it was taken, without
  // looking at the file again; pins may overlap and be held on any thread.
  class Pin {
   public:
    explicit Pin(IgnoreMatcher& m);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    IgnoreMatcher& m_;
  };

 private:
  struct Pattern;
  void ReloadIfNeeded();
  void DropPatterns();
  std::pair<bool, std::string> Match(const std::string& rel) const;

  std::filesystem::path root_;
  std::filesystem::path file_;
  mutable std::shared_mutex mu_;
  std::optional<platform::FileVersion> version_;  // of the plain file last read
  std::string text_;                             // the text last read (a link is looked at by it)
  std::string refused_;                          // why the file was last refused (told once)
  bool loaded_ = false;
  std::atomic<int> pins_{0};
  std::atomic<uint64_t> revision_{0};
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

}  // namespace quorvane::safeguard
