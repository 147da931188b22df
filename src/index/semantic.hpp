// The semantic index: source files cut into passages (one per definition, or 50-line
// chunks), embedded, stored, and found again by a text query with a boost for files
// that many others import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "context/language_parser.hpp"
#include "index/vector_store.hpp"
#include "index/walk.hpp"

namespace quorvane::index {

// Bytes of a definition's or chunk's text kept in its passage (cut at a character).
inline constexpr size_t kMaxPassageBytes = 8000;
// Passages per embedding request.
inline constexpr size_t kEmbedBatchSize = 20;

struct IndexStatus {
  bool IsIndexing = false;          // "is_indexing"
  int64_t TotalDocs = 0;            // "total_docs"
  bool ProviderConfigured = false;  // "provider_configured"
  int64_t LastIndexedAt = 0;        // "last_indexed_at", left out when 0
  int64_t DurationMs = 0;           // "duration_ms", left out when 0
  std::string Error;                // "error", left out when empty
  bool operator==(const IndexStatus&) const = default;
};
base::Json ToJson(const IndexStatus& s);

struct GraphNode {
  std::string FilePath;
  std::vector<std::string> Imports;       // distinct paths this file links to
  std::vector<std::string> ReferencedBy;  // paths that link to it
  double PageRank = 1;
  int OutDegree = 0;
};

// The import graph of the indexed files.
class DependencyGraph {
 public:
  // One node per document path; links from each file's "imports" metadata.
  void BuildGraph(const std::vector<Document>& docs);
  // Plain power iteration: no convergence test, no redistribution of dangling rank.
  void ComputePageRank(int iterations, double damping);
  const std::map<std::string, GraphNode>& Nodes() const { return nodes_; }

 private:
  GraphNode* ResolveImport(const std::string& imp);
  std::map<std::string, GraphNode> nodes_;
};

class Indexer {
 public:
  Indexer(std::shared_ptr<VectorStore> store, std::shared_ptr<Embedder> embedder, std::filesystem::path root);
  ~Indexer();

  // Replaces the embedder; none disables indexing and search.
  void SetProvider(std::shared_ptr<Embedder> embedder);
  // Files the filter refuses are neither read nor embedded, and stored passages of them
  // (indexed before the rules changed) are never found.
  void SetReadFilter(ReadFilter filter);
  // One full run over the workspace; the store's content is replaced in one step at the
  // end. Passages whose text and embedder are unchanged keep their stored vectors.
  [[nodiscard]] base::Status IndexAll(const base::Context& ctx);
  // The nearest passages to `query`, boosted by 100 x their file's rank, best first.
  [[nodiscard]] base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                               size_t limit);
  IndexStatus GetStatus() const;

  // The passages of one file (exposed for tests); `path` is absolute or under the root.
  [[nodiscard]] base::Result<std::vector<Document>> IndexFile(const base::Context& ctx,
                                                              const std::filesystem::path& path);

 private:
  std::vector<Document> Chunks(const std::string& rel, std::string_view content,
                               const std::vector<std::string>* imports) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<VectorStore> store_;
  std::shared_ptr<Embedder> provider_;
  base::PathFilter may_read_;
  context::LanguageParser parser_;
  std::filesystem::path root_;
  bool isIndexing_ = false;
  std::string lastError_;
  int64_t lastIndexedAt_ = 0;
  int64_t lastDurationMs_ = 0;
};

}  // namespace quorvane::index
