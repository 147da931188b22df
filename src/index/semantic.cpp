/*
 * Turns a workspace into searchable passages and answers text queries against them. A full run
 * walks the tree, cuts the source files into passages, ranks files by who imports them, reuses or
 * requests vectors, then swaps the result into the store and saves it. The import graph lives just
 * for that run, so its ranks travel in passage metadata, where a query picks them up as a score
 * boost. A mutex guards the embedder pointer and the run's status fields; slow work such as
 * embedding runs on copied pointers with the lock released.
 */
#include "index/semantic.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "index/walk.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::index {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Metadata key naming the embedder that made a passage's vector; the next run compares it before
// reusing that vector.
constexpr std::string_view kEmbedderKey = "embedder";
constexpr int kChunkLines = 50;

bool SkipSemanticDir(std::string_view name) {
  return base::StartsWith(name, ".") || name == "node_modules" || name == "vendor" || name == "dist" ||
         name == "out";
}

bool IsSourceFile(const fs::path& p) {
  const std::string ext = base::ToLower(context::PathExtension(p.string()));
  return ext == ".go" || ext == ".js" || ext == ".jsx" || ext == ".ts" || ext == ".tsx" || ext == ".py" ||
         ext == ".rs";
}

// The limit covers the body alone: callers put their "// File:" header in front afterwards, so a
// passage can be slightly longer than kMaxPassageBytes.
std::string Cut(std::string_view text) { return std::string(base::TruncateUTF8(text, kMaxPassageBytes)); }

// Takes the zero-based, half-open range [from, to) and adds no newline at the end; `to` must not
// exceed lines.size().
std::string JoinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// The views point into `s`, which must outlive them. Empty text gives one empty line, and "a\n"
// gives "a" and "".
std::vector<std::string_view> SplitAtNewline(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> ImportStrings(const Metadata& meta) {
  std::vector<std::string> out;
  auto it = meta.find("imports");
  if (it == meta.end()) return out;
  if (const auto* list = it->second.AsList()) {
    for (const auto& v : *list) {
      if (const auto* s = v.AsString()) out.push_back(*s);
    }
  }
  return out;
}

std::string StripSuffix(std::string s, std::string_view suffix) {
  if (base::EndsWith(s, suffix)) s.resize(s.size() - suffix.size());
  return s;
}

}  // namespace

Json ToJson(const IndexStatus& s) {
  return base::json::Write(s, [](auto& f, auto& v) {
    f.Always("is_indexing", v.IsIndexing);
    f.Always("total_docs", v.TotalDocs);
    f.Always("provider_configured", v.ProviderConfigured);
    f.IfSet("last_indexed_at", v.LastIndexedAt);
    f.IfSet("duration_ms", v.DurationMs);
    f.IfSet("error", v.Error);
  });
}

// ---- import graph ----------------------------------------------------------------------

GraphNode* DependencyGraph::ResolveImport(const std::string& imp) {
  // An exact path wins over the suffix search below.
  if (auto it = nodes_.find(imp); it != nodes_.end()) return &it->second;
  // Otherwise the first suffix match in path order is taken, so the choice is stable between runs.
  // For example "src/util/log.ts" becomes "src/util/log" and matches the import "util/log".
  for (auto& [path, node] : nodes_) {
    std::string p = base::ReplaceAll(path, "\\", "/");
    p = StripSuffix(StripSuffix(StripSuffix(std::move(p), ".go"), ".js"), ".ts");
    if (base::EndsWith(p, imp)) return &node;
  }
  return nullptr;
}

void DependencyGraph::BuildGraph(const std::vector<Document>& docs) {
  // All nodes must exist before linking starts: imports may name files that come later in `docs`,
  // and `target` and `self` refer into the map while links are added.
  for (const auto& d : docs) {
    if (!nodes_.contains(d.FilePath)) nodes_[d.FilePath] = GraphNode{d.FilePath, {}, {}, 1, 0};
  }
  for (const auto& d : docs) {
    GraphNode& self = nodes_[d.FilePath];
    for (const auto& imp : ImportStrings(d.Meta)) {
      GraphNode* target = ResolveImport(imp);
      if (!target || target == &self) continue;
      // Passages of one file repeat the same import list, so links already made are skipped; this
      // keeps OutDegree equal to the number of distinct imports.
      if (std::find(self.Imports.begin(), self.Imports.end(), target->FilePath) != self.Imports.end()) continue;
      self.Imports.push_back(target->FilePath);
      target->ReferencedBy.push_back(self.FilePath);
      self.OutDegree++;
    }
  }
}

// Ranks start equal, and each round gives a file a fixed share plus damped parts of its importers'
// ranks. With two files where A imports B and damping 0.85, round one gives A 0.15 / 2 = 0.075 and
// B 0.075 + 0.85 * 0.5 = 0.5; round two gives B 0.075 + 0.85 * 0.075 = 0.13875.
void DependencyGraph::ComputePageRank(int iterations, double damping) {
  const size_t n = nodes_.size();
  if (n == 0) return;
  const double N = static_cast<double>(n);
  for (auto& [_, node] : nodes_) node.PageRank = 1.0 / N;
  // New ranks are collected apart so that a whole round reads the ranks of the round before,
  // whatever the order of the files.
  std::map<std::string, double> next;
  for (int it = 0; it < iterations; ++it) {
    for (const auto& [path, node] : nodes_) {
      double sum = 0;
      for (const auto& src : node.ReferencedBy) {
        const GraphNode& s = nodes_.at(src);
        if (s.OutDegree > 0) sum += s.PageRank / static_cast<double>(s.OutDegree);
      }
      next[path] = (1 - damping) / N + damping * sum;
    }
    for (auto& [path, node] : nodes_) node.PageRank = next[path];
  }
}

// ---- indexer ---------------------------------------------------------------------------

Indexer::Indexer(std::shared_ptr<VectorStore> store, std::shared_ptr<Embedder> embedder, fs::path root)
    : store_(std::move(store)), provider_(std::move(embedder)), root_(std::move(root)) {}

Indexer::~Indexer() { parser_.Close(); }

// A run or query that has already copied the old pointer finishes with the old embedder.
void Indexer::SetProvider(std::shared_ptr<Embedder> embedder) {
  std::unique_lock lock(mu_);
  provider_ = std::move(embedder);
}

void Indexer::SetReadFilter(ReadFilter filter) { may_read_.Set(std::move(filter)); }

// During a run TotalDocs still counts the earlier content, because IndexAll touches the store's
// documents just once, at its end.
IndexStatus Indexer::GetStatus() const {
  std::shared_lock lock(mu_);
  IndexStatus s;
  s.IsIndexing = isIndexing_;
  s.TotalDocs = store_ ? static_cast<int64_t>(store_->Count()) : 0;
  s.ProviderConfigured = provider_ != nullptr;
  s.LastIndexedAt = lastIndexedAt_;
  s.DurationMs = lastDurationMs_;
  s.Error = lastError_;
  return s;
}

// Line numbers are one-based and inclusive: 120 lines give "rel:1-50", "rel:51-100" and
// "rel:101-120". A null `imports` leaves the metadata key out.
std::vector<Document> Indexer::Chunks(const std::string& rel, std::string_view content,
                                      const std::vector<std::string>* imports) const {
  std::vector<Document> out;
  auto lines = SplitAtNewline(content);
  for (size_t i = 0; i < lines.size(); i += kChunkLines) {
    const size_t end = std::min(i + kChunkLines, lines.size());
    Document d;
    d.ID = fmt::format("{}:{}-{}", rel, i + 1, end);
    d.FilePath = rel;
    // The line range is part of the embedded text, so a chunk whose lines shift counts as changed
    // and gets a new vector.
    d.Content = fmt::format("// File: {} (Lines {}-{})\n{}", rel, i + 1, end, Cut(JoinLines(lines, i, end)));
    d.LineStart = static_cast<int64_t>(i + 1);
    d.LineEnd = static_cast<int64_t>(end);
    if (imports) d.Meta["imports"] = MetaValue(*imports);
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<Document>> Indexer::IndexFile(const base::Context& ctx, const fs::path& path) {
  // Read beneath the workspace: a file that became a link outside is not indexed.
  auto content = platform::ReadFileBeneath(root_, path);
  if (!content) return base::Fail(content.error());
  std::error_code ec;
  // The result is empty when no relative path can be formed; the full path then stands in for it.
  fs::path relp = path.lexically_relative(root_);
  std::string rel = (relp.empty() || ec) ? path.string() : relp.string();

  auto analysis = parser_.ParseDefinitions(ctx, path.string(), *content);
  // A parse failure is not an error for the file: it is still indexed, by line chunks and without
  // import links.
  if (!analysis) return Chunks(rel, *content, nullptr);

  auto lines = SplitAtNewline(*content);
  std::vector<Document> out;
  for (const auto& def : analysis->Definitions) {
    const int64_t first = std::max<int64_t>(def.LineStart - 1, 0);
    const int64_t end = std::min<int64_t>(def.LineEnd, static_cast<int64_t>(lines.size()));
    if (first >= end) continue;
    const std::string_view type = context::DefinitionKindName(def.Type);
    Document d;
    d.ID = fmt::format("{}:{}-{}", rel, def.LineStart, def.LineEnd);
    d.FilePath = rel;
    // No line numbers here, unlike in Chunks: a definition that merely moves within its file keeps
    // its text and so its stored vector.
    d.Content = fmt::format("// File: {}\n// {}: {}\n{}", rel, type, def.Name,
                            Cut(JoinLines(lines, static_cast<size_t>(first), static_cast<size_t>(end))));
    d.LineStart = def.LineStart;
    d.LineEnd = def.LineEnd;
    d.Meta["type"] = std::string(type);
    d.Meta["name"] = def.Name;
    d.Meta["imports"] = MetaValue(analysis->Imports);
    out.push_back(std::move(d));
  }
  // An empty file that parses yields no passages; one with text but no usable definitions falls
  // back to chunks.
  if (!out.empty() || content->empty()) return out;
  return Chunks(rel, *content, analysis->Imports.empty() ? nullptr : &analysis->Imports);
}

base::Status Indexer::IndexAll(const base::Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Embedder> embedder;
  {
    // Checking and setting isIndexing_ under one lock keeps two callers from both starting a run.
    // The refused caller leaves lastError_ as it was.
    std::unique_lock lock(mu_);
    if (!provider_) {
      lastError_ = "semantic index disabled: no embedding provider configured";
      return base::Fail(lastError_);
    }
    if (isIndexing_) return base::Fail("indexing already in progress");
    isIndexing_ = true;
    lastError_.clear();
    embedder = provider_;
  }
  // Every return after isIndexing_ is set must go through here, or the flag stays on and later
  // runs are refused. LastIndexedAt moves forward on success alone, while the duration is recorded
  // either way.
  auto finish = [&](base::Status s) {
    std::unique_lock lock(mu_);
    isIndexing_ = false;
    lastDurationMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count();
    if (!s) {
      lastError_ = s.error().message();
    } else {
      lastError_.clear();
      lastIndexedAt_ = base::UnixMilli();
    }
    return s;
  };

  std::vector<Document> docs;
  WalkOptions opts{.skip_dir = SkipSemanticDir, .stop_on_error = true};
  auto walked = WalkTree(ctx, root_, opts, [&](const fs::path& p) -> base::Status {
    if (!IsSourceFile(p) || !may_read_.Admits(p)) return base::Ok();
    auto file_docs = IndexFile(ctx, p);
    // An unreadable file costs its own passages, not the run, so the visitor still reports Ok.
    if (!file_docs) {
      base::log::Printf("Warning: failed to index file {}: {}", p.string(), file_docs.error().message());
      return base::Ok();
    }
    for (auto& d : *file_docs) docs.push_back(std::move(d));
    return base::Ok();
  });
  if (!walked) return finish(walked);
  if (docs.empty()) return finish(base::Ok());

  DependencyGraph graph;
  graph.BuildGraph(docs);
  graph.ComputePageRank(20, 0.85);
  // Search sees stored passages and not the graph, so the rank is copied into each passage's
  // metadata.
  for (auto& d : docs) {
    if (auto it = graph.Nodes().find(d.FilePath); it != graph.Nodes().end()) d.Meta["pagerank"] = it->second.PageRank;
  }

  // Vectors of unchanged passages made by the same embedder are kept.
  const std::string identity = embedder->Identity();
  // Keys and pointers refer into the documents held by `previous`, which must stay alive as long
  // as `known` is used. An empty identity leaves the map empty, and everything is embedded afresh.
  std::unordered_map<std::string_view, const std::vector<float>*> known;
  std::vector<std::shared_ptr<const Document>> previous;
  if (!identity.empty() && store_) {
    previous = store_->Snapshot();
    for (const auto& p : previous) {
      auto it = p->Meta.find(std::string(kEmbedderKey));
      // Vectors of different embedders can't be compared, so a passage without a matching label is
      // not reused.
      if (p->Embedding.empty() || it == p->Meta.end() || !it->second.AsString() || *it->second.AsString() != identity)
        continue;
      known.emplace(p->Content, &p->Embedding);
    }
  }
  std::vector<size_t> pending;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto it = known.find(docs[i].Content); it != known.end()) {
      docs[i].Embedding = *it->second;
      docs[i].Meta[std::string(kEmbedderKey)] = identity;
    } else {
      pending.push_back(i);
    }
  }
  // Requests go out in order, in groups: 45 pending passages make batches of 20, 20 and 5. A
  // failed batch ends the run before Replace, so the store keeps its earlier content.
  for (size_t b = 0; b < pending.size(); b += kEmbedBatchSize) {
    const size_t end = std::min(b + kEmbedBatchSize, pending.size());
    std::vector<std::string> texts;
    for (size_t k = b; k < end; ++k) texts.push_back(docs[pending[k]].Content);
    auto vectors = embedder->Embed(ctx, texts);
    if (!vectors) return finish(base::Fail(base::Error::Wrap("failed to generate embeddings", vectors.error())));
    // `k - b` is the place within the batch: with b = 20 and k = 23, vector 3 belongs to
    // docs[pending[23]]. If fewer vectors come back than texts, the rest stay unlabelled and are
    // tried again on the next run.
    for (size_t k = b; k < end && k - b < vectors->size(); ++k) {
      Document& d = docs[pending[k]];
      d.Embedding = std::move((*vectors)[k - b]);
      if (!identity.empty() && !d.Embedding.empty()) d.Meta[std::string(kEmbedderKey)] = identity;
    }
  }

  if (!store_) return finish(base::Fail("semantic index has no store"));
  // The new passages are searchable from here on, even if the save that follows fails; that error
  // still ends up in the status.
  store_->Replace(docs);
  return finish(store_->Save());
}

base::Result<std::vector<SearchResult>> Indexer::Search(const base::Context& ctx, const std::string& query,
                                                        size_t limit) {
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<VectorStore> store;
  {
    std::shared_lock lock(mu_);
    embedder = provider_;
    store = store_;
  }
  if (!embedder) return base::Fail("semantic search disabled: no embedding provider configured");
  auto vectors = embedder->Embed(ctx, {query});
  if (!vectors) return base::Fail(vectors.error());
  if (vectors->empty()) return std::vector<SearchResult>{};
  if (!store) return std::vector<SearchResult>{};
  // Twice the limit is fetched, 20 candidates for a limit of 10, so that refused files can drop
  // out and the rank boost can lift passages from below the cut.
  auto results = store->Search(vectors->front(), limit * 2);
  if (!results) return base::Fail(results.error());
  // Also drops results without a document, which the loop below would dereference. Stored paths
  // are relative to the root, so they are joined to it for the filter.
  std::erase_if(*results, [&](const SearchResult& r) {
    return !r.Doc || !may_read_.Admits(root_ / fs::path(r.Doc->FilePath));
  });
  for (auto& r : *results) {
    auto it = r.Doc->Meta.find("pagerank");
    if (it != r.Doc->Meta.end()) {
      // A cosine is at most about 1, so the boost weighs heavily: a rank of 0.01 already adds 1.
      if (const double* rank = it->second.AsDouble()) r.Score += 100 * *rank;
    }
  }
  // The boost changes the order the store returned, so sorting and cutting to `limit` come after
  // it.
  SortTopResults(*results, limit);
  return std::move(*results);
}

}  // namespace quorvane::index
