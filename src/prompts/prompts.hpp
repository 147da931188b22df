// The fixed system prompt of a workspace and the per-turn reminder message.
//
// The system prompt is built once per process: six fixed sections (identity,
// capabilities, execution contract, tool use guidelines, rules, meta-cognition) and the
// INITIAL CONTEXT section with the workspace folder and a three-level file tree. The
// reminder message is rebuilt for every turn from the turn's state and is never stored.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::prompts {

// The state of a turn from which the reminders are chosen.
struct EphemeralState {
  // "planning", "execution", "verification" or "code" (anything else counts as none).
  std::string Phase;
  bool HasPlan = false;       // an approved implementation plan exists
  int ToolCallCount = 0;      // tool calls made so far in this turn
  bool LastToolFailed = false;
  bool HasTodos = false;      // the session has to-do items
  std::vector<std::string> Artifacts;  // names of the session's active artifacts
  std::string SessionID;
};

// The most entries the file tree lists before it stops with kTreeTruncatedLine.
inline constexpr size_t kMaxTreeEntries = 500;
inline constexpr const char* kTreeTruncatedLine = "... (file tree truncated at 500 entries)";

// True for an entry (its path under the workspace) the prompt must not name: what the
// file tools may not read. Empty: every entry is named.
using TreeHidden = std::function<bool(const std::filesystem::path&)>;

// The whole system prompt: the six fixed sections, each followed by a blank line, then
// the INITIAL CONTEXT section for `workspace`.
std::string BuildSystemPrompt(const std::filesystem::path& workspace, const TreeHidden& hidden = {});

// "====\nINITIAL CONTEXT\n\nCurrent Working Directory: <workspace>\n\nFile Structure:\n<tree>\n"
std::string GetInitialContext(const std::filesystem::path& workspace, const TreeHidden& hidden = {});

// The file tree: entries of depth 0 to 2 below `workspace`, names sorted by their bytes,
// each folder before its contents, two spaces of indentation per level, folders with a
// trailing "/". Hidden entries are left out; dependency and build folders (node_modules,
// vendor, dist, build, out, target, coverage, __pycache__) are listed but not entered.
// After kMaxTreeEntries entries the tree ends with kTreeTruncatedLine. Unreadable
// entries are left out, and so are those `hidden` holds (with what is below them); a
// missing folder gives an empty tree.
std::string GenerateFileTree(const std::filesystem::path& workspace, const TreeHidden& hidden = {});

// The reminder message for a turn, or "" when no reminder applies.
std::string BuildEphemeralMessage(const EphemeralState& state);

}  // namespace quorvane::prompts
