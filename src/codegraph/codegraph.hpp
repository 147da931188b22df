// The code graph: for every Go and TypeScript file of a workspace, the import paths it
// names and the names it defines; files ranked by a PageRank over their imports; and
// the repository map, a short tagged text of the best-ranked files with their
// definitions that goes into the system prompt of every turn.
//
//   codegraph::Service graph;
//   if (auto st = graph.Rebuild(ctx, workspace); !st) log the error; else graph.CalculatePageRank();
//   std::string map = graph.GenerateRepoMap(100);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/path_filter.hpp"

namespace quorvane::codegraph {

struct Node {
  std::string Path;                      // as walked or as given to AddFile
  std::string Language;                  // ".go", ".ts" or ".tsx", as written
  std::vector<std::string> Imports;      // distinct, first-seen order
  std::vector<std::string> Definitions;  // distinct names, first-seen order
  double PageRank = 0;                   // 0 until CalculatePageRank runs
  bool operator==(const Node&) const = default;
};

struct RankedNode {
  std::string Path;
  double Score = 0;
  std::vector<std::string> Defs;
};

struct ServiceOptions {
  // Threads that parse files during Rebuild; 0 means one per core.
  unsigned parse_threads = 0;
};

// The imports and definitions of one file, or nullopt for a file that is neither Go
// (".go") nor TypeScript (".ts", ".tsx"; the extension test is case-sensitive). Errors:
// "parsing failed: %w", "query creation failed: %w".
[[nodiscard]] base::Result<std::optional<Node>> AnalyzeFile(std::string_view path, std::string_view content);

// Thread-safe: readers share a lock; files may be added from several threads at once.
class Service {
 public:
  Service() = default;
  explicit Service(ServiceOptions options) : options_(options) {}

  // Whether the graph may read a file (its path as walked or given): the owner's read
  // rules. A refused file is neither read nor kept, and a node of it (added before the
  // rules changed) is left out of the repository map. Empty: every file.
  using ReadFilter = base::PathFilter::Fn;
  void SetReadFilter(ReadFilter filter);

  // Parses one file and stores its node, replacing any node of that path; a file of
  // another language is passed over without error.
  [[nodiscard]] base::Status AddFile(std::string_view path, std::string_view content);
  // Empties the graph and adds every Go and TypeScript file under `root` (depth first,
  // folders in lexical order, symbolic links not followed; folders named .git,
  // node_modules, vendor, dist and build skipped). An unreadable folder or a parse
  // failure ends the walk with that error; unreadable files are passed over. A file
  // whose size and modification time are unchanged since the previous Rebuild keeps
  // its node without a new parse.
  // Stops early, with the context's error, when `ctx` ends.
  [[nodiscard]] base::Status Rebuild(const base::Context& ctx, const std::filesystem::path& root);
  // Ranks every node: 20 rounds of rank = 0.15 + 0.85 * sum(rank(S) / imports(S)) over
  // the importers S of the file.
  void CalculatePageRank();
  // "<repository_map>\n" + the `limit` best-ranked files the read filter admits, with
  // their definitions, +
  // "</repository_map>".
  std::string GenerateRepoMap(int limit) const;

  std::optional<Node> GetNode(std::string_view path) const;
  std::vector<std::string> GetAllFiles() const;
  // Paths of the nodes with an import ending with `path`, once per such import.
  std::vector<std::string> FindReverseDependencies(std::string_view path) const;

  struct FileContext {
    std::optional<Node> node;
    std::vector<Node> imports;  // resolved imports, in the node's import order
  };
  // The node and its resolved imports: the node whose path is the import, else the
  // first node whose file stem is the import's last element.
  FileContext GetContext(std::string_view path) const;

 private:
  struct CachedFile {
    uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    bool remembered = false;  // size and time are known and old enough to trust
    Node node;
  };

  ServiceOptions options_;
  mutable std::shared_mutex mu_;
  base::PathFilter may_read_;
  std::map<std::string, Node, std::less<>> nodes_;
  // Rebuilds run one at a time; the stat cache belongs to them.
  std::mutex rebuild_mu_;
  std::map<std::string, CachedFile, std::less<>> cache_;
};

}  // namespace quorvane::codegraph
