#include "git/hidden_index.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/context.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "git/repo_config.hpp"
#include "git/runner.hpp"
#include "git/snapshot_repo.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::git {

namespace {

namespace fs = std::filesystem;

// Copies kept in the store; the oldest beyond are removed as a new one is made.
constexpr size_t kKeptCopies = 32;

struct Repository {
  fs::path git_dir;
  std::string top;                // the work tree's top folder, cleaned
  std::set<std::string> files;    // hidden files, relative to the top
  std::set<std::string> folders;  // hidden folders, relative to the top
  std::string sets;               // both, as the key of a marked copy
};

// The repositories holding a list of hidden paths, and which of their paths are hidden.
struct Plan {
  std::vector<platform::HiddenPath> hidden;
  std::map<std::string, Repository> repos;  // git dir -> repository
};
// The plans found for the pictures of workspaces, by the picture's number.
std::mutex g_plans_mu;
std::map<uint64_t, std::shared_ptr<const Plan>> g_plans;

// The index entries of a repository as last read, by the index's version.
struct ReadIndex {
  platform::FileVersion version;
  std::vector<std::string> paths;
};
std::mutex g_read_mu;
std::map<std::string, std::shared_ptr<const ReadIndex>> g_read;
// The copy made for an index and a set of hidden paths (none: nothing to mark, or it
// could not be made), by both.
std::mutex g_marked_mu;
std::map<std::string, std::optional<fs::path>> g_marked;

std::shared_ptr<const ReadIndex> Entries(const fs::path& index) {
  auto version = platform::VersionOf(index);
  if (!version) return nullptr;
  {
    std::lock_guard lock(g_read_mu);
    if (auto it = g_read.find(index.string()); it != g_read.end() && it->second->version == *version) return it->second;
  }
  auto data = platform::ReadFileBeneath(index.parent_path(), index.filename());
  if (!data) return nullptr;
  auto entries = ReadIndexEntries(*data);
  if (!entries) return nullptr;
  auto read = std::make_shared<ReadIndex>();
  read->version = *version;
  for (auto& e : *entries) read->paths.push_back(std::move(e.path));
  std::lock_guard lock(g_read_mu);
  if (g_read.size() >= 64) g_read.clear();
  g_read[index.string()] = read;
  return read;
}

// Whether the entry lies at a hidden file or below a hidden folder.
bool Hidden(const Repository& repo, const std::string& entry) {
  if (repo.files.contains(entry)) return true;
  for (size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1)) {
    if (repo.folders.contains(entry.substr(0, slash))) return true;
  }
  return repo.folders.contains(entry);
}

void Prune(const fs::path& store) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    copies.emplace_back(it->last_write_time(ec), it->path());
  }
  if (copies.size() <= kKeptCopies) return;
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + kKeptCopies < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

// The copy of the repository's index with `marked` skipped in the work tree: made once
// per index version and set of marked paths.
std::optional<fs::path> CopyWithMarks(const Repository& repo, const fs::path& index,
                                      const platform::FileVersion& version, const std::vector<std::string>& marked,
                                      const fs::path& store) {
  std::string key = repo.git_dir.string();
  key += '\0' + std::to_string(version.device) + ':' + std::to_string(version.inode) + ':' +
         std::to_string(version.size) + ':' + std::to_string(version.modified_ns);
  for (const auto& m : marked) key += '\0' + m;
  const fs::path copy = store / ("index-" + base::Sha1Hex(key));
  std::error_code ec;
  if (fs::is_regular_file(copy, ec)) return copy;
  if (auto st = platform::MakeDirs(store, 0700); !st) return std::nullopt;
  const fs::path made = store / (copy.filename().string() + ".tmp-" + std::to_string(::getpid()));
  fs::copy_file(index, made, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  std::string input;
  for (const auto& m : marked) input += m + '\0';
  auto r = RunGit(base::Context::Background(), {.args = {"update-index", "--skip-worktree", "-z", "--stdin"},
                                                .dir = repo.top,
                                                .env = GitEnv::kSanitized,
                                                .output = GitOutputMode::kSeparate,
                                                .input = std::move(input),
                                                .index_file = made.string()});
  if (!r || !r->exit) {
    base::log::Debugf("sandbox: failed to mark hidden files in a copy of {}: {}", index.string(),
                      r ? r->error_output : r.error().message());
    fs::remove(made, ec);
    return std::nullopt;
  }
  fs::rename(made, copy, ec);
  if (ec) {
    fs::remove(made, ec);
    return std::nullopt;
  }
  Prune(store);
  return copy;
}

// Each hidden path's repository, found once per folder holding hidden paths, and the
// folder as it really is (the repository's top is named so).
std::shared_ptr<const Plan> MakePlan(const std::vector<platform::HiddenPath>& hidden) {
  struct Folder {
    fs::path real;
    std::optional<std::string> git_dir;
  };
  auto plan = std::make_shared<Plan>();
  plan->hidden = hidden;
  std::map<std::string, Folder> folders;  // folder -> where it leads, its repository
  auto& repos = plan->repos;
  for (const auto& h : hidden) {
    const fs::path path(paths::Clean(h.path));
    const std::string folder = path.parent_path().string();
    auto [at, fresh] = folders.try_emplace(folder);
    if (fresh) {
      auto real = platform::ResolveLinks(folder);
      at->second.real = real ? *real : fs::path(folder);
      std::optional<RepositoryPlace> place;
      if (real) {
        place = FindRepositoryFrom(*real);
      } else if (auto git_dir = FindGitDir(folder)) {
        place = RepositoryPlace{*git_dir, FindWorkTree(folder)};
      }
      if (place && place->top) {
        at->second.git_dir = place->git_dir.string();
        Repository& repo = repos[place->git_dir.string()];
        repo.git_dir = place->git_dir;
        repo.top = paths::Clean(place->top->string());
      }
    }
    if (!at->second.git_dir) continue;
    Repository& repo = repos[*at->second.git_dir];
    const std::string rel = (at->second.real / path.filename()).lexically_relative(repo.top).generic_string();
    if (rel.empty() || rel == "." || base::StartsWith(rel, "..")) continue;
    (h.dir ? repo.folders : repo.files).insert(rel);
  }
  for (auto& [name, repo] : repos) {
    for (const auto* set : {&repo.files, &repo.folders}) {
      repo.sets += '\n';
      for (const auto& p : *set) repo.sets += p + '\0';
    }
  }
  return plan;
}

}  // namespace

std::vector<IndexStandIn> IndexesForHidden(const std::vector<platform::HiddenPath>& hidden, const fs::path& store,
                                           uint64_t picture) {
  std::shared_ptr<const Plan> plan;
  if (picture != 0) {
    std::lock_guard lock(g_plans_mu);
    if (auto it = g_plans.find(picture); it != g_plans.end() && it->second->hidden == hidden) plan = it->second;
  }
  if (!plan) {
    plan = MakePlan(hidden);
    if (picture != 0) {
      std::lock_guard lock(g_plans_mu);
      if (g_plans.size() >= 16) g_plans.clear();
      g_plans[picture] = plan;
    }
  }
  std::vector<IndexStandIn> out;
  for (const auto& [name, repo] : plan->repos) {
    const fs::path index = repo.git_dir / "index";
    auto read = Entries(index);
    if (!read) continue;
    // The same index and the same hidden paths mark the same files: the copy found for
    // them is used again without a look through every entry of the index.
    std::string key = store.string() + '\0' + repo.git_dir.string() + '\0' + std::to_string(read->version.device) +
                      ':' + std::to_string(read->version.inode) + ':' + std::to_string(read->version.size) + ':' +
                      std::to_string(read->version.modified_ns) + repo.sets;
    {
      std::lock_guard lock(g_marked_mu);
      if (auto it = g_marked.find(key); it != g_marked.end()) {
        std::error_code ec;
        if (!it->second) continue;
        if (fs::is_regular_file(*it->second, ec)) {
          out.push_back({*it->second, index});
          continue;
        }
      }
    }
    std::vector<std::string> marked;
    for (const auto& e : read->paths) {
      if (Hidden(repo, e)) marked.push_back(e);
    }
    std::optional<fs::path> copy;
    if (!marked.empty()) copy = CopyWithMarks(repo, index, read->version, marked, store);
    if (copy) out.push_back({*copy, index});
    std::lock_guard lock(g_marked_mu);
    if (g_marked.size() >= 64) g_marked.clear();
    g_marked[key] = copy;
  }
  return out;
}

}  // namespace quorvane::git
