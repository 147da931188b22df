// What the history of a repository can show: every path a commit, a reflog entry or the
// index holds, and whether objects lie in the store that none of those reach.
//
// The approval of the model's git commands uses it: "git log -p", "git show", "git diff"
// of other revisions show any file the history holds, also one the work tree no longer
// has. Finding that out runs git (rev-list over every ref, reflog and the index, and a
// listing of the stored objects), with the repository's programs off (runner.hpp). Beyond
// `max_objects` stored objects (counted first from the pack indexes), and for a store that
// borrows objects from another (an alternate), the answer is not worked out.
//
//   auto h = git::ReadHistory(workspace, 20000);
//   if (!h) ...                       // cannot tell (too large, git failed)
//   for (const auto& p : h->paths) judge(p);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::git {

struct History {
  // Paths of files and folders the history holds, each once, relative to the folder
  // asked about; paths outside that folder lead up with "../" (as TrackedPaths names
  // them), the folder itself is left out.
  std::vector<std::string> paths;
  // The store holds objects that no ref, reflog entry or the index reaches (a blob
  // added and then dropped, a commit whose reflog expired): git shows them to whoever
  // names them by their id.
  bool unreachable = false;
};

// The history of the repository holding `dir`; empty outside a repository. nullopt when
// git fails, the store holds more than `max_objects` objects or borrows from another.
std::optional<History> ReadHistory(const std::filesystem::path& dir, size_t max_objects);

// True when `word` may name an object by its id: a run of at least four hexadecimal
// digits standing where a revision may begin ("abc1234", "HEAD..abc1234", "abc1234~2",
// "abc1234:path").
bool MayNameObjectId(std::string_view word);

}  // namespace quorvane::git
