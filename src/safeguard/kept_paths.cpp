/*
 * Recognises the user's credential stores and the product's own folder by comparing path text with
 * fixed names and known folders. OfThisUser collects the home and product folders, each in up to
 * two forms, and the caller passes them to CredentialPlace or InProductFolder with a cleaned
 * absolute path. The home warning turns the question round and uses the same forms to see whether
 * the workspace contains the home folder.
 */
#include "safeguard/kept_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

namespace {

// The cleaned path and, when it differs, where it leads.
std::vector<std::string> FormsOf(const std::string& path) {
  // The first form is the path as given, which the home warning relies on when it prints one. If
  // links cannot be resolved it is the only form, so the list is never empty.
  std::vector<std::string> out{paths::Clean(path)};
  if (auto real = platform::ResolveLinks(path); real && paths::Clean(real->string()) != out.front()) {
    out.push_back(paths::Clean(real->string()));
  }
  return out;
}

// Folders whose whole content is a credential store, at any depth.
constexpr std::array<std::string_view, 6> kStoreFolders = {".ssh", ".aws", ".kube", ".gnupg", ".azure",
                                                           ".password-store"};
// Files that hold credentials, at any depth.
constexpr std::array<std::string_view, 6> kStoreFiles = {".netrc", ".git-credentials", ".pgpass",
                                                         ".pypirc", ".my.cnf",          ".vault-token"};
// A folder and the entry in it that is a store (a folder or a file).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStoresIn = {{
    {".config", "gh"},
    {".config", "gcloud"},
    {".docker", "config.json"},
    {".cargo", "credentials"},
    {".cargo", "credentials.toml"},
    {".gem", "credentials"},
}};

// What a shell or an interpreter keeps of every line typed into it.
bool IsHistory(std::string_view name) {
  if (name == "fish_history" || name == ".histfile" || name == ".lesshst") return true;
  // ".history" and ".bash_history" pass, "history" and "history.txt" do not. The length test also
  // keeps `front()` away from an empty name.
  return name.size() > std::string_view("history").size() && name.front() == '.' && base::EndsWith(name, "history");
}

}  // namespace

// The character after the folder must be a slash, so "/home/user2" is not under "/home/u". "/" is
// handled apart because it already ends in that slash.
bool AtOrUnder(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

KeptPlaces KeptPlaces::OfThisUser() {
  KeptPlaces out;
  if (auto home = platform::HomeDir(); home && home->is_absolute() && paths::Clean(home->string()) != "/") {
    out.home = FormsOf(home->string());
  }
  // With "/" as the product folder every absolute path would lie in it, so it is left out, and
  // InProductFolder then answers false.
  if (auto product = paths::Abs(paths::GetGlobalDir().string()); product && *product != "/") {
    out.product = FormsOf(*product);
  }
  return out;
}

std::optional<std::string> CredentialPlace(std::string_view absolute, const KeptPlaces& places) {
  for (const auto& home : places.home) {
    // A home form can still be "/" when the home folder is a link to it; joining would give
    // "//.npmrc", which no cleaned path equals.
    if (absolute == (home == "/" ? "/.npmrc" : home + "/.npmrc")) return std::string("~/.npmrc");
  }
  // Walks the components and remembers the one before, so two-part stores are found at any depth.
  // In "/home/u/.config/gh/hosts.yml" the walk stops at "gh" with ".config" before it and returns
  // ".config/gh".
  std::string_view previous;
  for (size_t start = 0; start < absolute.size();) {
    size_t end = absolute.find('/', start);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view name = absolute.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (std::find(kStoreFolders.begin(), kStoreFolders.end(), name) != kStoreFolders.end() ||
        std::find(kStoreFiles.begin(), kStoreFiles.end(), name) != kStoreFiles.end() || IsHistory(name)) {
      return std::string(name);
    }
    for (const auto& [folder, entry] : kStoresIn) {
      if (previous == folder && name == entry) return fmt::format("{}/{}", folder, entry);
    }
    previous = name;
  }
  return std::nullopt;
}

bool InProductFolder(std::string_view absolute, const KeptPlaces& places) {
  return std::any_of(places.product.begin(), places.product.end(),
                     [&](const std::string& product) { return AtOrUnder(absolute, product); });
}

std::optional<std::string> HomeWorkspaceWarning(const std::filesystem::path& workspace) {
  const KeptPlaces places = KeptPlaces::OfThisUser();
  if (places.home.empty()) return std::nullopt;
  auto abs = paths::Abs(workspace.string());
  if (!abs) return std::nullopt;
  for (const auto& ws : FormsOf(*abs)) {
    for (const auto& home : places.home) {
      // Asks whether home lies in the workspace, not the reverse. For the home "/home/u", the
      // workspace "/home/u" is reported with "is" and "/home" with "holds", while
      // "/home/u/project" gives no warning.
      if (!AtOrUnder(home, ws)) continue;
      return fmt::format(
          "the workspace {} {} your home folder{}: every file in it is the workspace's, so the agent may read, "
          "search and change any of them (credential files and quorvane's own folder stay refused); start "
          "quorvane in a project's folder instead",
          *abs, home == ws ? "is" : "holds", home == ws ? "" : " " + places.home.front());
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::safeguard
