// What a read-only command reads, judged in the workspace it runs in.
//
// IsSafeCommand knows programs that neither write files nor run others, but not what
// they read: "cat ~/.ssh/id_rsa" is as read-only as "cat README.md". Here every word of
// such a line is taken as a path it may name and judged as the file tools judge a read:
// a path that leads outside the workspace once links are resolved, one the project's
// rules deny, or one the ignore file hides makes the line not safe, so it is asked as
// reading that file would be. A pattern word stands for every name it matches; a search
// that walks folders (grep -r, rg, git grep, diff of folders) stands for every file below
// what it searches. Where that cannot be known (a brace or class pattern, "~user", a
// list of names read from a file, more than kMaxJudgedPaths names), the line is not safe.
// A word of short options is taken as naming, besides itself, every text that follows
// one of its letters, since any letter may take the rest as its value ("date -uf.env"
// reads ".env"). A git command that shows content (blame, diff, grep, log, show) is
// judged on the files tracked now and on every path its history holds (git::ReadHistory),
// and so is "status -v" (it shows the staged changes, "-vv" the work tree's too); where
// the store holds objects no ref reaches, such a line is not safe when a word may name
// one by its id. A git command is not safe either when the workspace's repository names
// programs that git would run on its own (git::RepositoryPrograms), and "git remote -v"
// never is.
//
// Words are judged only when they name something that exists (a grep pattern such as
// "/api/v1" is no read), except a git "<revision>:<path>", whose path is judged as a
// path of the workspace whether or not it is on disk.
//
//   class Workspace : public CommandWorkspace { ... };   // the file tools' own checks
//   IsSafeCommandInWorkspace("cat README.md", ws);        // true
//   IsSafeCommandInWorkspace("cat .env", ws);             // false: the rules deny it
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::safeguard {

// The workspace as the safe-command test needs it. The tool executor provides it with
// the file tools' own resolver and read checks, so a path is judged the same whether a
// tool or a command names it.
class CommandWorkspace {
 public:
  virtual ~CommandWorkspace() = default;
  // The folder commands run in, absolute.
  virtual std::string Root() const = 0;
  // Where a path leads (taken under Root() unless absolute, links resolved): its
  // "/"-separated path from the workspace ("." for the workspace itself), or nullopt when
  // it leads outside or cannot be resolved.
  virtual std::optional<std::string> Inside(std::string_view path) const = 0;
  // Whether the file tools read a path of the workspace without refusing: `given` as the
  // command names it, `relative` as Inside() gave it.
  virtual bool Readable(std::string_view given, std::string_view relative) const = 0;
};

// Beyond this many names looked at for one line (pattern matches, walked entries), the
// line is not safe.
inline constexpr size_t kMaxJudgedPaths = 20000;
// Beyond this many objects in a repository's store, its history is not read and a git
// line that shows content is not safe.
inline constexpr size_t kMaxHistoryObjects = 100000;

// True when IsSafeCommand holds for the line and it reads nothing the file tools would
// ask about or refuse in `workspace`, as above.
bool IsSafeCommandInWorkspace(std::string_view command, const CommandWorkspace& workspace);

}  // namespace quorvane::safeguard
