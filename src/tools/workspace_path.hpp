// Where a path given to a tool really leads, and whether that is inside the workspace.
//
// The file tools, the consent path and the approval gate all use this one resolver, so
// no spelling of a path ("a/../../x", "lnk/../x" with a link to another folder, an
// absolute path) is judged inside by one of them and outside by another. The kernel
// resolves the path beneath the workspace's folder (platform/beneath.hpp), never the
// text: what it cannot reach from inside (a link out, ".." above the folder) is an
// outside path, named by the real path the system follows it to, and a path through a
// magic link (/proc/<pid>/fd, cwd) cannot be resolved at all. Tools then open what was
// judged with OpenJudged / OpenJudgedForWrite and read or write through that handle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/beneath.hpp"
#include "safeguard/read_rules.hpp"

namespace quorvane::tools {

struct ResolvedPath {
  std::string real;      // absolute, links resolved
  std::string relative;  // "/"-separated from the workspace ("." for itself); empty when outside
  bool outside = false;
};

// An empty path is the workspace itself. Fails when the workspace is empty, or a path
// cannot be looked up (a link loop, a folder that cannot be read).
[[nodiscard]] base::Result<ResolvedPath> ResolveWorkspacePath(std::string_view workspace, std::string_view path);

// A file or folder a tool opened for reading, and where the kernel found it.
struct OpenedPath {
  platform::OpenedFile file;
  ResolvedPath where;
};

// Opens the file `judged` names (as ResolveWorkspacePath gave it) for reading: beneath
// the workspace when it lies inside, where it leads (magic links refused) when outside.
// Fails with the code kNotWhereJudged when what the kernel opened is not the file that
// was judged (a name swapped for a link meanwhile), with a not-found error for a missing
// file, and with the code kNoLocalWorkspace when the workspace is no folder on this disk
// (a scripted host's): the caller then reads through its host.
inline constexpr std::string_view kNotWhereJudged = "not_where_judged";
inline constexpr std::string_view kNoLocalWorkspace = "no_local_workspace";
[[nodiscard]] base::Result<OpenedPath> OpenJudged(std::string_view workspace, const ResolvedPath& judged);

// The whole content of the judged file, read through the descriptor OpenJudged opened.
[[nodiscard]] base::Result<std::string> ReadJudged(std::string_view workspace, const ResolvedPath& judged);

// The folder a write of the judged file (inside the workspace) goes into, held open
// beneath the workspace, missing folders made beneath it first: write through
// `anchor()`. Fails as OpenJudged does, and for a path outside the workspace.
[[nodiscard]] base::Result<platform::WriteTarget> OpenJudgedForWrite(std::string_view workspace,
                                                                     const ResolvedPath& judged);

// The path as a question names it: relative inside the workspace, the whole real path
// marked " (outside the workspace)" outside it; never the last element alone.
std::string ShownPath(const ResolvedPath& where);

// Whether a path lies outside the workspace. An empty path is inside; with an empty
// workspace every other path is outside, and so is a path that cannot be resolved.
bool IsOutsideWorkspace(std::string_view workspace, std::string_view path);

// The checks the file tools make before reading a resolved path: the ignore file
// ("quorvaneignore: ...") and the project's deny patterns ("safeguard: ..."). The
// executor provides them to tools that read workspace files on their own.
class ReadChecks {
 public:
  virtual ~ReadChecks() = default;
  [[nodiscard]] virtual base::Status CheckReadAccess(std::string_view given, const ResolvedPath& where) = 0;
};

// How read_file would meet a path: read, put to the user (it leads outside the
// workspace, or cannot be resolved), or refused by the read rules (over the path as given
// and the workspace-relative path it leads to).
enum class ReadVerdict { kReadable, kOutside, kRefused };
ReadVerdict JudgeRead(std::string_view workspace, const safeguard::ReadRules& rules, std::string_view path);

// Whether a reader that asks nobody (an index, a code search, a graph tool) may read the
// file: only what read_file reads unasked.
inline bool ReadableUnasked(std::string_view workspace, const safeguard::ReadRules& rules, std::string_view path) {
  return JudgeRead(workspace, rules, path) == ReadVerdict::kReadable;
}

// The two judgements as functions a lower package can hold (an index, the prompt's
// file tree): whether read_file reads the path unasked, and whether it refuses it.
using PathJudgement = std::function<bool(const std::filesystem::path&)>;
PathJudgement ReadableUnaskedIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules);
PathJudgement RefusedToReadIn(std::string workspace, std::shared_ptr<const safeguard::ReadRules> rules);

// True when a path holds characters that rules read as a pattern ("*", "?", "[", "\").
bool HasPatternChars(std::string_view path);

}  // namespace quorvane::tools
