/*
 * Adapts the workspace indexer to the search interface the executor uses, copying each hit's
 * document fields and score into a flat record and passing the indexer's error on.
 */
#include "tools/index_search.hpp"

#include <utility>

namespace quorvane::tools {

namespace {

class IndexSearch : public SemanticIndex {
 public:
  explicit IndexSearch(std::shared_ptr<index::Indexer> indexer) : indexer_(std::move(indexer)) {}

  base::Result<std::vector<SearchHit>> Search(const base::Context& ctx, const std::string& query,
                                              int limit) override {
    // A negative limit becomes 0 here, since casting -1 to size_t would ask for a huge count.
    auto found = indexer_->Search(ctx, query, limit > 0 ? static_cast<size_t>(limit) : 0);
    if (!found) return base::Fail(found.error());
    std::vector<SearchHit> hits;
    hits.reserve(found->size());
    for (const auto& r : *found) {
      // Hits without a document are dropped, so the result can be shorter than the indexer's list.
      if (!r.Doc) continue;
      hits.push_back(SearchHit{r.Doc->FilePath, r.Doc->Content, static_cast<int>(r.Doc->LineStart),
                               static_cast<int>(r.Doc->LineEnd), r.Score});
    }
    return hits;
  }

 private:
  std::shared_ptr<index::Indexer> indexer_;
};

}  // namespace

std::shared_ptr<SemanticIndex> NewIndexSearch(std::shared_ptr<index::Indexer> indexer) {
  if (!indexer) return nullptr;
  return std::make_shared<IndexSearch>(std::move(indexer));
}

}  // namespace quorvane::tools
