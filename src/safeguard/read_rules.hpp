// What the file tools may read: the one judgement that read_file, the commands' read
// check, the indexes, the graph tools, the code search and the listings all ask, so a
// file the rules keep from read_file is never read, embedded, sent to a provider or
// named by another road.
//
// A path is refused when any of its forms (as given, and where it leads) is hidden by
// the workspace's ignore file, refused by the project's file rules (their defaults when
// the project has none, such as ".env*"), or matched by one of the user's deny rules for
// read_file (a project, global or unscoped rule; a rule of one session is judged by the
// approval gate for that session's calls).
//
//   safeguard::ReadRules rules(workspace, manager);
//   if (auto st = rules.Check({"keys.py"}); !st) refuse(st.error());
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "safeguard/ignore.hpp"

namespace quorvane::safeguard {

class Manager;

class ReadRules {
 public:
  // `manager` may be null: then only the ignore file applies.
  ReadRules(const std::filesystem::path& workspace, std::shared_ptr<const Manager> manager);

  // Ok when every form may be read; else the first refusal: "quorvaneignore: <cause>",
  // "safeguard: <cause>" (every path while the project's permissions file cannot be
  // loaded), or "action denied by persistent permission rule: read <path>".
  [[nodiscard]] base::Status Check(const std::vector<std::string>& forms) const;

  IgnoreMatcher& Ignore() const { return *ignore_; }

  // Names these rules as they are now: it differs from that of any other rules of this
  // process, and changes whenever Check may answer differently for the same path (the
  // ignore file or the stored rules were read again or changed). Take it under a pin of
  // Ignore().
  std::string Revision() const;

 private:
  std::string workspace_;
  std::unique_ptr<IgnoreMatcher> ignore_;
  std::shared_ptr<const Manager> manager_;
  const uint64_t id_;
};

// The rules of `workspace` as a run sees them before its agent is built (the ignore
// file, the project's permissions and the user's permission store), for what is drawn
// up once at start, such as the system prompt's file tree. A store that cannot be
// opened leaves its rules out, as the agent's own manager would fail to be made.
std::shared_ptr<ReadRules> LoadReadRules(const std::filesystem::path& workspace);

}  // namespace quorvane::safeguard
