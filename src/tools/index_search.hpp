// The workspace's semantic index as the executor's code search (codebase_search): each
// hit of the index becomes one section with its file, lines, text and score, in the
// index's order. Build it once per workspace and hand it to ExecutorDeps::indexer.
#pragma once

#include <memory>

#include "index/semantic.hpp"
#include "tools/services.hpp"

namespace quorvane::tools {

// Null for a null indexer (code search then reports that indexing is off).
std::shared_ptr<SemanticIndex> NewIndexSearch(std::shared_ptr<index::Indexer> indexer);

}  // namespace quorvane::tools
