// Folded file outlines: a list of files folded down to their imports and definitions
// with line ranges, as one tagged text block within a byte budget, plus a summary per
// file. The agent core puts the outlines of recently read files into the system prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "protocol/records.hpp"

namespace quorvane::context {

inline constexpr int64_t kDefaultFoldedBudget = 20000;
// Longer files are outlined from their first bytes only.
inline constexpr size_t kFoldedMaxFileBytes = 1000000;

struct FoldedFileContext {
  std::string Root;                                // absolute workspace root
  std::vector<protocol::FoldedFileSummary> Files;  // in the order requested
  std::string Text;                                // the rendered outlines
  int64_t Budget = 0;                              // bytes of text allowed
  bool Truncated = false;                          // Text was cut at the budget
  int64_t GeneratedAt = 0;                         // Unix ms when the build started
};

// Outlines of `paths` (relative to `root` or absolute). Paths outside the root, empty
// ones and repeats are skipped; an unreadable file gets a summary with its error; a file
// the definition parser does not handle gets a keyword outline. A budget below 1 means
// 20000. The build stops at the first file that takes the text past the budget. Never
// fails.
FoldedFileContext BuildFoldedFileContext(const base::Context& ctx, const std::filesystem::path& root,
                                         const std::vector<std::string>& paths, int64_t budget);

// Lines that begin with a declaration keyword, as "<compacted line> line <n>"; at most 80.
std::vector<std::string> FallbackOutline(std::string_view content);
// True when `path` is `root` or lies below it (both absolute and clean).
bool IsPathInside(const std::filesystem::path& root, const std::filesystem::path& path);
// The words of `text` joined by single spaces.
std::string CompactWhitespace(std::string_view text);

}  // namespace quorvane::context
