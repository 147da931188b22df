// Text passages with their embedding vectors, kept in memory and persisted as one compact
// JSON file, and the seam through which texts become vectors.
//
//   auto store = LocalStore::Open(IndexStorePath(workspace));
//   (*store)->Add(docs);
//   auto best = (*store)->Search(query_vector, 10);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::provider {
class Provider;
}

namespace quorvane::index {

namespace fs = std::filesystem;

// One metadata value: null, a boolean, an integer, a 64-bit float, a string, a list of
// values, or any other JSON (an object) kept as its text. After a load every number is a
// double and every list a list of values.
struct MetaValue {
  using List = std::vector<MetaValue>;
  std::variant<std::monostate, bool, int64_t, double, std::string, List, base::RawJson> v;

  MetaValue() = default;
  MetaValue(bool b) : v(b) {}  // NOLINT: implicit on purpose, metadata reads like a map literal
  MetaValue(int i) : v(int64_t{i}) {}
  MetaValue(int64_t i) : v(i) {}
  MetaValue(double d) : v(d) {}
  MetaValue(const char* s) : v(std::string(s)) {}
  MetaValue(std::string s) : v(std::move(s)) {}
  MetaValue(const std::vector<std::string>& list);
  MetaValue(List list) : v(std::move(list)) {}

  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const double* AsDouble() const { return std::get_if<double>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  bool operator==(const MetaValue&) const = default;
};

// Keys in sorted order, as written to the file.
using Metadata = std::map<std::string, MetaValue>;

// One stored passage.
struct Document {
  std::string ID;        // "id": chosen by the writer
  std::string FilePath;  // "file_path": workspace-relative; empty for learnings
  std::string Content;   // "content": the text that was embedded
  int64_t LineStart = 0;  // "line_start": 1-based; 0 when not taken from a file
  int64_t LineEnd = 0;    // "line_end": inclusive
  std::vector<float> Embedding;  // "embedding": null in the file when empty
  Metadata Meta;                 // "metadata": left out of the file when empty
  bool operator==(const Document&) const = default;
};

// A search hit. The document is shared with the store and stays valid after the store
// is cleared or replaced.
struct SearchResult {
  std::shared_ptr<const Document> Doc;
  double Score = 0;
};

// Cosine similarity: products in float, sums in double, 0 for different lengths or a
// zero norm.
double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// Sorts highest score first with the exchange sort whose order of equal scores callers
// rely on, stopping once the first `keep` positions are settled; the list is cut to
// `keep` entries.
void SortTopResults(std::vector<SearchResult>& results, size_t keep);

class VectorStore {
 public:
  virtual ~VectorStore() = default;
  virtual void Add(const std::vector<Document>& docs) = 0;
  virtual void Clear() = 0;
  virtual size_t Count() const = 0;
  [[nodiscard]] virtual base::Status Load() = 0;
  [[nodiscard]] virtual base::Status Save() const = 0;
  [[nodiscard]] virtual base::Result<std::vector<SearchResult>> Search(const std::vector<float>& query,
                                                                       size_t n) const = 0;
  // Replaces every document in one step: a reader sees the old or the new content.
  virtual void Replace(const std::vector<Document>& docs) = 0;
  // The current documents, shared with the store.
  virtual std::vector<std::shared_ptr<const Document>> Snapshot() const = 0;
};

class LocalStore : public VectorStore {
 public:
  // A store on `path`: loaded at once when something exists there (a failed load is the
  // error); empty when nothing does. Nothing is written until Save.
  [[nodiscard]] static base::Result<std::unique_ptr<LocalStore>> Open(const fs::path& path);
  explicit LocalStore(fs::path path) : path_(std::move(path)) {}

  void Add(const std::vector<Document>& docs) override;
  void Clear() override;
  size_t Count() const override;
  // Replaces the documents by the file's content; a read or decode error leaves them.
  [[nodiscard]] base::Status Load() override;
  // Creates the parent folders and replaces the file atomically. Saves run one at a
  // time, each writing the documents as they stand when it begins.
  [[nodiscard]] base::Status Save() const override;
  [[nodiscard]] base::Result<std::vector<SearchResult>> Search(const std::vector<float>& query,
                                                               size_t n) const override;
  void Replace(const std::vector<Document>& docs) override;
  std::vector<std::shared_ptr<const Document>> Snapshot() const override;

  const fs::path& path() const { return path_; }

 private:
  struct Entry {
    std::shared_ptr<const Document> doc;
    double norm = 0;  // sum of the squared components, in index order
  };
  static Entry MakeEntry(Document doc);

  fs::path path_;
  mutable std::shared_mutex mu_;
  mutable std::mutex save_mu_;
  std::vector<Entry> docs_;
};

// The file's JSON text for `docs`, and its decoding (exposed for tests and tools).
[[nodiscard]] base::Result<std::string> EncodeDocuments(const std::vector<std::shared_ptr<const Document>>& docs);
[[nodiscard]] base::Result<std::vector<Document>> DecodeDocuments(std::string_view text);

// Turns texts into vectors, one per text in order.
class Embedder {
 public:
  virtual ~Embedder() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context& ctx, const std::vector<std::string>& texts) = 0;
  // Which service and model make the vectors ("openai/text-embedding-3-small"); vectors
  // of different identities are never mixed. Empty when unknown.
  virtual std::string Identity() const { return {}; }
};

// A model-provider client as an embedder. `model` names the provider's embedding model
// for the identity.
class ProviderEmbedder : public Embedder {
 public:
  ProviderEmbedder(std::shared_ptr<provider::Provider> provider, std::string model);
  [[nodiscard]] base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context& ctx, const std::vector<std::string>& texts) override;
  std::string Identity() const override;

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::string model_;
};

// <product folder>/index/<workspace hash>/index.vdb: one semantic index per workspace.
fs::path IndexStorePath(const fs::path& workspace);
// <product folder>/memory.vdb: the user's learnings, shared by every workspace.
fs::path MemoryStorePath();

}  // namespace quorvane::index
