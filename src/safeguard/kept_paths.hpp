// Paths the file tools keep from the model whatever a project's rules say: the program's
// own folder (~/.quorvane: settings with provider keys, the permission store, sessions,
// logs of command output, copies of workspace files), and the well-known places where
// programs keep the user's credentials. ReadRules refuses them; everything that follows
// the read rules (read_file and the other file tools, the indexes, the loaders of
// instructions and skills, the safe-command judgement, the sandbox's hidden files) then
// keeps them out too, inside the workspace as well as outside it.
//
// Both are recognised by the path, before and after links are resolved, never by
// content, so a file that is not there yet is judged the same.
//
//   const auto places = safeguard::KeptPlaces::OfThisUser();
//   safeguard::CredentialPlace("/home/u/.ssh/id_ed25519", places);   // ".ssh"
//   safeguard::InProductFolder("/home/u/.quorvane/settings.json", places);  // true
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::safeguard {

// The user's home folder and the product folder, each as given and where it really
// leads (absolute, cleaned, each form once).
struct KeptPlaces {
  std::vector<std::string> home;     // empty when the home folder is unknown
  std::vector<std::string> product;  // empty when the product folder is unknown
  // From HOME and the product folder this process uses.
  static KeptPlaces OfThisUser();
};

// The credential store `absolute` (a cleaned absolute path) is or lies in, by its
// well-known name (".ssh", ".config/gh", ".docker/config.json", "~/.npmrc", a shell
// history such as ".bash_history"); nullopt when it is none. A store is recognised at
// any depth (a repository's own ".ssh" folder too), except the npm settings, which are
// the user's only in the home folder (a project's ".npmrc" configures its build).
//
// The places: the folders ".ssh", ".aws", ".kube", ".gnupg", ".azure",
// ".password-store", ".config/gh" and ".config/gcloud" with everything below them; the
// files ".netrc", ".git-credentials", ".pgpass", ".pypirc", ".my.cnf", ".vault-token",
// ".docker/config.json", ".cargo/credentials", ".cargo/credentials.toml" and
// ".gem/credentials"; the histories of shells and interpreters (a name beginning with
// "." and ending in "history", "fish_history", ".histfile", ".lesshst"); and
// "~/.npmrc".
std::optional<std::string> CredentialPlace(std::string_view absolute, const KeptPlaces& places);

// Whether `path` is `folder` or lies below it (both cleaned, compared as text).
bool AtOrUnder(std::string_view path, std::string_view folder);

// Whether `absolute` (cleaned) is the product folder or lies in it.
bool InProductFolder(std::string_view absolute, const KeptPlaces& places);

// The warning given once as a run mode starts when its workspace is the home folder or a
// folder that holds it ("the workspace /home/u is your home folder: ..."): every file
// there is the workspace's. nullopt otherwise.
std::optional<std::string> HomeWorkspaceWarning(const std::filesystem::path& workspace);

}  // namespace quorvane::safeguard
