// The workspace index: an embedding-free map of the workspace's source and text files,
// rebuilt by walking the tree (at start, then on a timer, and on request), and the
// queries of the code-intelligence tools over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "context/language_parser.hpp"
#include "index/walk.hpp"
#include "protocol/checkpoint_records.hpp"

namespace quorvane::index {

using protocol::WorkspaceFileRecord;
using protocol::WorkspaceIndexStatus;

// Folder names the workspace walk passes over (and every name beginning ".cache").
bool ShouldSkipWorkspaceDir(std::string_view name);
bool IsIndexableWorkspaceFile(std::string_view path);
// The lower-cased extension without its dot; "yml" is "yaml".
std::string LanguageForPath(std::string_view path);
// Lines that, trimmed, begin like a definition in common languages.
int64_t CountFallbackDefinitions(std::string_view content);
// The names those lines define, in order ("def square(x):" defines "square"; a Go
// method's receiver is passed over).
std::vector<std::string> FallbackDefinitionNames(std::string_view content);
// Whether an import string names the file at `path`.
bool ImportMatchesRecord(std::string_view import, std::string_view path);
// Most definitions first, then largest, then walk order; the first n when 0 < n < count.
std::vector<WorkspaceFileRecord> TopWorkspaceRecords(std::vector<WorkspaceFileRecord> records, int n);

struct DependencyTraceResult {
  bool has_keys = false;  // false for a blank target
  std::vector<WorkspaceFileRecord> dependencies;
  std::vector<WorkspaceFileRecord> dependents;
};

class WorkspaceIndexManager {
 public:
  explicit WorkspaceIndexManager(std::filesystem::path root);
  ~WorkspaceIndexManager();  // Close()
  WorkspaceIndexManager(const WorkspaceIndexManager&) = delete;
  WorkspaceIndexManager& operator=(const WorkspaceIndexManager&) = delete;

  // Files the filter refuses are not read, and records of them (from a rebuild before
  // the rules changed) are left out of every answer. Set before Start.
  void SetReadFilter(ReadFilter filter);

  // Starts the background task: a rebuild at once, then one per interval (none when the
  // interval is zero or less) until the context ends or Close. Returns at once.
  void Start(const base::Context& ctx, std::chrono::milliseconds interval);
  // One full rebuild; the walk's error, if any. Rebuilds run one at a time.
  [[nodiscard]] base::Status Rebuild(const base::Context& ctx);

  WorkspaceIndexStatus Status() const;
  std::vector<WorkspaceFileRecord> Records() const;
  std::vector<WorkspaceFileRecord> Explore(int limit) const;
  // Records whose path, language, imports or names of the definitions they hold
  // contain the query (any letter case).
  std::vector<WorkspaceFileRecord> RouteLookup(std::string_view query, int limit) const;
  DependencyTraceResult DependencyTrace(std::string_view target, int limit) const;
  // The trace of the files that define `symbol` (a definition of that exact name): what
  // they import and who imports them, each record once.
  DependencyTraceResult SymbolTrace(std::string_view symbol, int limit) const;
  // "<status>: <n> files, <n> definitions".
  std::string String() const;
  // Stops and joins the background task, then releases the parser.
  void Close();

  // True when the record's file changed or vanished since it was indexed.
  bool IsRecordStale(const WorkspaceFileRecord& record) const;

 private:
  // A record and the names of the definitions its file holds.
  struct Indexed {
    WorkspaceFileRecord record;
    std::vector<std::string> names;
  };
  struct Previous {
    const WorkspaceFileRecord* record;
    const std::vector<std::string>* names;
  };
  Indexed IndexRecord(const base::Context& ctx, context::LanguageParser& parser, const std::filesystem::path& path,
                      const std::map<std::string, Previous>& previous);
  // The records the read filter admits, each with its definition names.
  std::vector<Indexed> Admitted() const;

  mutable std::shared_mutex mu_;
  const std::filesystem::path root_;
  context::LanguageParser parser_;
  WorkspaceIndexStatus status_;
  std::vector<WorkspaceFileRecord> records_;
  // The names of the definitions each record's file holds, by record path.
  std::map<std::string, std::vector<std::string>> names_;
  base::PathFilter may_read_;

  std::mutex rebuild_mu_;  // one rebuild at a time
  std::mutex ticker_mu_;
  bool stopping_ = false;
  bool started_ = false;
  // The refresh; cancelled and joined by Close.
  base::TaskGroup ticker_{"workspace index"};
};

}  // namespace quorvane::index
