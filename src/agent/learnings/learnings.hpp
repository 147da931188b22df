// Lessons the model records about a workspace: one JSON file per lesson, optionally
// indexed in a vector store for embedding search, and the prompt part that shows the
// lessons fitting the current request followed by the workspace's MEMORY.md.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "index/vector_store.hpp"

namespace quorvane::agent::learnings {

namespace fs = std::filesystem;

struct Learning {
  std::string Key;     // "key": topic or category, as the model named it
  std::string Value;   // "value": the lesson
  std::string Source;  // "source": where it came from
  int64_t Timestamp = 0;  // "timestamp": Unix seconds
  bool operator==(const Learning&) const = default;
};

// The 107-byte text a new MEMORY.md starts with.
inline constexpr std::string_view kMemoryTemplate =
    "# Quorvane Memory Index\n\nThis file is managed by the agent to persist long-term knowledge across sessions.\n";

// A vector store and an embedder for the lessons; either may be absent.
struct Indexer {
  std::shared_ptr<index::VectorStore> Store;
  std::shared_ptr<index::Embedder> Embedder;

  // Embeds the lesson and appends it to the store, then saves the store.
  [[nodiscard]] base::Status IndexLearning(const base::Context& ctx, const Learning& l) const;
  // The n nearest lessons (key = document id, value = the embedded text), best first.
  [[nodiscard]] base::Result<std::vector<Learning>> SearchRelevant(const base::Context& ctx, const std::string& query,
                                                                   size_t n) const;
};

// The workspace's MEMORY.md and its prompt section.
class MemDir {
 public:
  // Creates the folder and the template file when missing; failures are ignored.
  explicit MemDir(const fs::path& workspace);
  const fs::path& Root() const { return root_; }
  const fs::path& IndexPath() const { return index_path_; }
  // The file's text; empty when it cannot be read.
  std::string GetContent() const;
  std::string GetPromptSection() const;

 private:
  fs::path root_;
  fs::path index_path_;
  fs::path workspace_;  // set: project memory, opened beneath the workspace
};

// Whether QUORVANE_PROJECT_MEMORY asks for memory inside the workspace.
bool ProjectMemoryEnabled();
// <product folder>/agent-memory/<workspace hash>, or <workspace>/.quorvane/memory.
fs::path StorageDir(const fs::path& workspace);

class Manager {
 public:
  // Creates the storage folder (a failure is logged), MEMORY.md, and loads the lessons.
  explicit Manager(const fs::path& workspace);
  // Waits for the lessons still being indexed.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetIndexer(std::optional<Indexer> indexer);
  // Keeps, writes and (in the background) indexes one lesson. A key that cannot be a
  // file name in the storage folder is refused and nothing is kept or written.
  [[nodiscard]] base::Status Store(const Learning& l);
  std::string GetRelevantSystemPromptPart(const base::Context& ctx, const std::string& query) const;
  std::string GetSystemPromptPart() const;

  const fs::path& StoragePath() const { return dir_; }
  std::vector<Learning> Lessons() const;
  const MemDir* Dir() const { return memdir_ ? &*memdir_ : nullptr; }

 private:
  void Load();
  void Worker();

  mutable std::shared_mutex mu_;
  fs::path dir_;
  fs::path workspace_;  // set: project memory, opened beneath the workspace
  std::map<std::string, Learning> lessons_;
  std::optional<Indexer> indexer_;
  std::optional<MemDir> memdir_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<Indexer, Learning>> queue_;
  bool closing_ = false;
  bool worker_started_ = false;  // under queue_mu_
  // The indexing worker; joined by the destructor after the queue has drained.
  base::TaskGroup worker_{"learnings index"};
};

}  // namespace quorvane::agent::learnings
