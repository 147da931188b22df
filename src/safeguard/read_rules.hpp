// What the file tools may read: the one judgement that read_file, the commands' read
// check, the indexes, the graph tools, the code search and the listings all ask, so a
// file the rules keep from read_file is never read, embedded, sent to a provider or
// named by another road.
//
// A path is refused when any of its forms (as given, and where it leads) lies in the
// program's own folder (refused always), is hidden by the workspace's ignore file,
// refused by the project's file rules (their defaults when the project has none, such as
// ".env*"), names a well-known credential file (kept_paths.hpp) that no allow rule of
// the user's names, or is matched by one of the user's deny rules for read_file (a
// project, global or unscoped rule; a rule of one session is judged by the approval gate
// for that session's calls). The program's folder and the credential files are refused
// outside the workspace too, where every other path is put to the user; the other rules
// are the workspace's.
//
// The user allows a credential file with a stored allow rule for read_file that names it
// exactly, no pattern, relative to the workspace or absolute (`quorvane permissions add
// --tool read_file --path .aws/credentials`): a rule for every path ("*") does not.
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
#include "safeguard/kept_paths.hpp"

namespace quorvane::safeguard {

class Manager;

class ReadRules {
 public:
  // `manager` may be null: then only the ignore file applies.
  ReadRules(const std::filesystem::path& workspace, std::shared_ptr<const Manager> manager);

  // Ok when every form may be read; else the first refusal: CheckKept's, then
  // "quorvaneignore: <cause>", "safeguard: <cause>" (every path while the project's
  // permissions file cannot be loaded), or "action denied by persistent permission
  // rule: read <path>". A relative form is taken under the workspace.
  [[nodiscard]] base::Status Check(const std::vector<std::string>& forms) const;
  // Only what is refused wherever it lies: "refused: <path> lies in quorvane's own
  // folder ..." or "refused: <path> is a credential file (<place>) ...".
  [[nodiscard]] base::Status CheckKept(const std::vector<std::string>& forms) const;

  IgnoreMatcher& Ignore() const { return *ignore_; }

  // Names these rules as they are now: it differs from that of any other rules of this
  // process, and changes whenever Check may answer differently for the same path (the
  // ignore file or the stored rules were read again or changed). Take it under a pin of
  // Ignore().
  std::string Revision() const;

 private:
  // The absolute forms of a form: itself when absolute, else under the workspace as
  // given and as it really is.
  std::vector<std::string> Absolutes(std::string_view form) const;
  // Whether a stored allow rule of the user's names the form (or one of its absolute
  // forms) exactly.
  bool UserAllows(std::string_view form, const std::vector<std::string>& absolutes) const;

  std::string workspace_;
  std::unique_ptr<IgnoreMatcher> ignore_;
  std::shared_ptr<const Manager> manager_;
  const uint64_t id_;
  std::vector<std::string> workspace_forms_;  // absolute and cleaned, and where it really leads
  const KeptPlaces kept_;
};

// The rules of `workspace` as a run sees them before its agent is built (the ignore
// file, the project's permissions and the user's permission store), for what is drawn
// up once at start, such as the system prompt's file tree. A store that cannot be
// opened leaves its rules out, as the agent's own manager would fail to be made.
std::shared_ptr<ReadRules> LoadReadRules(const std::filesystem::path& workspace);

}  // namespace quorvane::safeguard
