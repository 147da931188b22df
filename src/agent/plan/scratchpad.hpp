// The shared scratchpad: named Markdown notes in <workspace>/.quorvane/scratchpad that
// the main agent and its workers write and read. A note is "<name>.md": a first line
// "<!-- Last Updated: <RFC 3339 local time> -->", then the content as given. Notes are
// written atomically (mode 0644) and outlive runs and sessions; nothing clears them.
//
// A name names a file directly inside the folder: one that holds "/" or "\" or is "."
// or ".." (or is empty) is refused and nothing is written.
//
// The folder is opened beneath the workspace by the kernel and must be the folder itself,
// reached through no link: a repository that carries ".quorvane/scratchpad -> .." (or a
// link to another project) gets no note written, read or removed through it, and a note
// that is a link is neither read nor followed by a write.
//
//   auto pad = plan::NewScratchpadManager(cwd);       // "failed to create scratchpad dir: ..."
//   if (auto st = (*pad)->WriteNote("findings", "auth lives in src/auth"); !st) ...
//   std::string all = (*pad)->GetSummary();           // "=== SHARED SCRATCHPAD ===\n..."
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvane::agent::plan {

inline constexpr std::string_view kNoNotes = "(No notes in scratchpad)";
// The most of the summary a system prompt carries (the tool answers it whole).
inline constexpr size_t kScratchpadPromptLimit = 16 * 1024;

class ScratchpadManager {
 public:
  // Over the scratchpad of `working_folder`; NewScratchpadManager makes its folder.
  explicit ScratchpadManager(std::filesystem::path working_folder);

  const std::filesystem::path& Root() const { return root_; }
  // Replaces the note of that name.
  [[nodiscard]] base::Status WriteNote(const std::string& name, const std::string& content);
  // File name ("<name>.md") -> whole content, header line included; only regular
  // files (not links) ending exactly in ".md". Notes that cannot be read are left out.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> ReadNotes() const;
  // "(No notes in scratchpad)", or "=== SHARED SCRATCHPAD ===\n" and "\n### <file>\n<content>\n"
  // per note in byte order of the file names.
  std::string GetSummary() const;
  // Removes everything inside the folder; the first failure is returned.
  [[nodiscard]] base::Status Cleanup();

 private:
  // The scratchpad folder's real path when it is the folder itself beneath the
  // workspace, reached through no link; an error otherwise.
  [[nodiscard]] base::Result<std::filesystem::path> CheckedRoot() const;

  std::filesystem::path working_folder_;
  std::filesystem::path root_;
  mutable std::shared_mutex mu_;
};

// Makes <working folder>/.quorvane/scratchpad (0755, parents included) beneath the
// working folder; fails when it cannot, or when it is reached through a link.
[[nodiscard]] base::Result<std::unique_ptr<ScratchpadManager>> NewScratchpadManager(
    const std::filesystem::path& working_folder);

// The summary as a system prompt carries it: whole up to kScratchpadPromptLimit bytes,
// else cut there on a character boundary and followed by
// "\n... (scratchpad truncated; call read_scratchpad)".
std::string ScratchpadForPrompt(const std::string& summary);

}  // namespace quorvane::agent::plan
