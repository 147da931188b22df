// Files attached to a prompt: the block appended to the user's message, with a manifest
// of every attached file and its status, a bounded snippet of each file whose text could
// be read, and a warning for each file that was skipped.
//
// A request carries attachments as ContextFileAttachment records; prompts of older
// clients name them in a "Context Files" section of "@" lines, which are merged in.
// Paths must lie inside the workspace as the tools' resolver sees it (a link that leads
// out is outside); uploads staged by a client must lie in ".quorvane/attachments/";
// files that the ignore file or the root .gitignore block are listed but never read.
// PDF documents go through `pdftotext`, raster images through `tesseract` (each at
// most 12 s, stopped when the run ends); other files are read up to 512 KiB. Only
// regular files are read. Nothing here changes a file, and no failure reaches the
// caller: each ends as a manifest entry.
//
//   std::string block = input::BuildContextFileAttachmentContext(ctx, workspace, prompt, request.ContextFiles);
//   stored_text = expanded_prompt + block;
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::agent::input {

inline constexpr size_t kAttachmentByteLimit = 524288;
inline constexpr std::chrono::seconds kAttachmentToolTimeout{12};

// The attachments named in the prompt's "Context Files" sections.
std::vector<protocol::ContextFileAttachment> ParseLegacyContextFileMentions(std::string_view prompt);
// One list without repeats, the first list's entries first: paths trimmed, one leading
// "@" dropped, "\" turned into "/"; a name and the kind "file" filled in when missing.
std::vector<protocol::ContextFileAttachment> MergeContextFileAttachments(
    const std::vector<protocol::ContextFileAttachment>& first, const std::vector<protocol::ContextFileAttachment>& second);
// For each attachment its Path, then its StagedPath, each when not blank.
std::vector<std::string> ContextFileAttachmentPaths(const std::vector<protocol::ContextFileAttachment>& files);

// The block to append to the user's message for the request's attachments and the
// prompt's legacy mentions; empty when no attachment has a path.
std::string BuildContextFileAttachmentContext(const base::Context& ctx, const std::filesystem::path& workspace,
                                              std::string_view prompt,
                                              const std::vector<protocol::ContextFileAttachment>& files);

namespace detail {

bool IsAttachmentKind(const protocol::ContextFileAttachment& a);
bool IsStagedContextAttachment(std::string_view relative, const protocol::ContextFileAttachment& a);
std::string AttachedFileDisplayName(std::string_view path, const protocol::ContextFileAttachment& a);
std::string NormalizedAttachmentMime(const protocol::ContextFileAttachment& a);
bool IsPDFAttachment(std::string_view path, const protocol::ContextFileAttachment& a);
bool IsRasterImageAttachment(std::string_view path, const protocol::ContextFileAttachment& a);
std::string LanguageFenceForPath(std::string_view path);

// The patterns of the workspace's root .gitignore.
class RootGitIgnore {
 public:
  static RootGitIgnore Load(const std::filesystem::path& workspace);
  static RootGitIgnore FromText(std::string_view text);
  // The first pattern that matches the relative path, or nullopt.
  std::optional<std::string> Match(std::string_view relative) const;

 private:
  std::vector<std::string> patterns_;
};

// Where an outside program is: the search path, else (unless
// QUORVANE_DISABLE_ATTACHMENT_TOOL_FALLBACK is "1") the usual folders of executables.
std::optional<std::string> LookLocalAttachmentTool(std::string_view name);

}  // namespace detail

}  // namespace quorvane::agent::input
