/*
 * Turns a folder of Go and TypeScript sources into a map of per-file nodes, scores the nodes by
 * who imports whom and prints the best ones as tagged text. Rebuild walks the tree, parses on
 * several threads through the same Analyze helper that AddFile reaches for a single file, and
 * stores the nodes under the write lock. Fresh nodes score 0, so CalculatePageRank has to run
 * after either of them and before GenerateRepoMap, or new files rank last. Queries hold mu_ shared
 * and return copies. Rebuild takes rebuild_mu_ before mu_, and cache_ is touched only while
 * rebuild_mu_ is held.
 */
#include "codegraph/codegraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "context/language_parser.hpp"
#include "context/syntax_tree.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::codegraph {

namespace fs = std::filesystem;
using context::SyntaxParser;
using context::SyntaxQuery;

namespace {

// The capture names are a contract with Analyze, which sorts captures by the exact words
// import_path and def_name; a capture of another name would be ignored. Methods are captured
// without their receiver, so Close on two types of one file becomes a single definition.
constexpr std::string_view kGoQuery = R"(
(import_spec path: (interpreted_string_literal) @import_path)
(function_declaration name: (identifier) @def_name)
(method_declaration name: (field_identifier) @def_name)
(type_declaration (type_spec name: (type_identifier) @def_name))
)";

// Patterns match at any depth, so a variable declared inside a function body counts as a
// definition too. A destructuring declarator does not match, because its name is a pattern and not
// an identifier.
constexpr std::string_view kTypeScriptQuery = R"(
(import_statement source: (string) @import_path)
(function_declaration name: (identifier) @def_name)
(class_declaration name: (type_identifier) @def_name)
(interface_declaration name: (type_identifier) @def_name)
(variable_declarator name: (identifier) @def_name)
)";

// A fixed number of rounds with no convergence test, so the cost is bounded and the same graph
// gives the same scores.
constexpr int kIterations = 20;
constexpr double kDamping = 0.85;

// Both pointers refer to objects that live as long as the process: the query points at a
// function-local static, so a Grammar can be copied freely and owns nothing.
struct Grammar {
  const TSLanguage* language;
  const base::Result<std::shared_ptr<const SyntaxQuery>>* query;
};

// Each query is compiled once per process and shared read-only; each use runs its own
// cursor.
const base::Result<std::shared_ptr<const SyntaxQuery>>& GoQuery() {
  // Initialization of a local static is thread-safe, so parse workers that arrive together wait
  // for one compilation. A failed compilation is kept as well, and each later file of this
  // language reports the same error.
  static const auto q = SyntaxQuery::Compile(context::GoGrammar(), kGoQuery);
  return q;
}
const base::Result<std::shared_ptr<const SyntaxQuery>>& TypeScriptQuery() {
  static const auto q = SyntaxQuery::Compile(context::TypeScriptGrammar(), kTypeScriptQuery);
  return q;
}
// The same query over the TSX grammar, whose node names are TypeScript's.
const base::Result<std::shared_ptr<const SyntaxQuery>>& TsxQuery() {
  static const auto q = SyntaxQuery::Compile(context::TsxGrammar(), kTypeScriptQuery);
  return q;
}

// The query has to be compiled against the same grammar that parses the file, since node and
// capture ids belong to one grammar. That is why .ts and .tsx get separate entries although their
// query text is equal.
std::optional<Grammar> DetectLanguage(std::string_view ext) {
  if (ext == ".go") return Grammar{context::GoGrammar(), &GoQuery()};
  if (ext == ".ts") return Grammar{context::TypeScriptGrammar(), &TypeScriptQuery()};
  if (ext == ".tsx") return Grammar{context::TsxGrammar(), &TsxQuery()};
  return std::nullopt;
}

// Import captures include their quotes, so "./util" in quotes becomes ./util, the form that can be
// compared with paths. Text made only of quotes gives an empty view.
std::string_view TrimQuotes(std::string_view s) {
  constexpr std::string_view kQuotes = "\"'`";
  size_t b = s.find_first_not_of(kQuotes);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kQuotes);
  return s.substr(b, e - b + 1);
}

// The last element of a slash-separated path ("." for an empty one).
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above keeps one slash, so "///" ends up here as "/", while "a/b/" has become "a/b"
  // and goes on to give "b".
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The last element without its extension.
std::string_view Stem(std::string_view p) {
  // For example "src/util.go" has the base "util.go" and the stem "util", which is what an import
  // such as "./util" ends with.
  std::string_view base = BaseName(p);
  return base.substr(0, base.size() - context::PathExtension(base).size());
}

// The result has three outcomes: an error, an empty optional for a file of another language, or a
// node. The parser is passed in so that a Rebuild worker can reuse one for all its files; it is
// not shared between threads.
base::Result<std::optional<Node>> Analyze(SyntaxParser& parser, std::string_view path, std::string_view content) {
  std::string_view ext = context::PathExtension(path);
  auto grammar = DetectLanguage(ext);
  if (!grammar) return std::optional<Node>();
  auto tree = parser.Parse(grammar->language, content);
  if (!tree) return base::Fail(base::Error::Wrap("parsing failed", tree.error()));
  const auto& query = *grammar->query;
  if (!query) return base::Fail(base::Error::Wrap("query creation failed", query.error()));

  Node node;
  node.Path = std::string(path);
  node.Language = std::string(ext);
  // The sets hold views into content, which outlives them, so only the strings stored in the node
  // are copied. Dropping repeats also matters for ranking: the number of imports is the divisor of
  // the file's vote.
  std::unordered_set<std::string_view> seen_defs;
  std::unordered_set<std::string_view> seen_imports;
  const SyntaxQuery& q = **query;
  context::QueryCursor cursor(q, tree->Root());
  TSQueryMatch match;
  while (cursor.NextMatch(match)) {
    for (uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& cap = match.captures[i];
      std::string_view name = q.CaptureName(cap.index);
      std::string_view text = context::NodeText(cap.node, content);
      if (name == "def_name") {
        if (seen_defs.insert(text).second) node.Definitions.emplace_back(text);
      } else if (name == "import_path") {
        // Quotes go before the duplicate test, so the same module written with single and double
        // quotes counts as one import.
        text = TrimQuotes(text);
        if (seen_imports.insert(text).second) node.Imports.emplace_back(text);
      }
    }
  }
  return std::optional<Node>(std::move(node));
}

bool SkippedFolder(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == "vendor" || name == "dist" || name == "build";
}

bool GraphExtension(std::string_view path) {
  std::string_view ext = context::PathExtension(path);
  return ext == ".go" || ext == ".ts" || ext == ".tsx";
}

// The file's path joined the way the walk names it ("a/b.go" under ".").
std::string JoinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

// On an error, files still holds everything found before it, and Rebuild adds those files before
// it returns the error.
struct WalkResult {
  std::vector<std::string> files;
  std::optional<base::Error> error;  // the walk stopped here
};

// Depth first, entries of a folder in byte order of their names, links not followed:
// a folder's later entries come after everything under its earlier subfolders.
WalkResult WalkWorkspace(const fs::path& root) {
  WalkResult out;
  std::error_code ec;
  // The root itself is not followed when it is a link: it then counts as a non-folder and is
  // listed only if its own name has a graph extension.
  fs::file_status st = fs::symlink_status(root, ec);
  if (ec) {
    out.error = base::Errorf("lstat {}: {}", root.string(), ec.message());
    return out;
  }
  if (!fs::is_directory(st)) {
    if (GraphExtension(root.string())) out.files.push_back(root.string());
    return out;
  }
  // An explicit stack replaces recursion, so deep trees do not use up the call stack. Each frame
  // remembers how far its sorted entries have been handled.
  struct Frame {
    std::string dir;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& dir) -> bool {
    // A skipped folder is a success that pushes no frame, so the walk simply goes on with the next
    // entry. The name is normalized first because the root can be given in a form such as
    // "x/../build".
    if (SkippedFolder(BaseName(fs::path(dir).lexically_normal().string()))) return true;
    Frame f{dir, {}, 0};
    std::error_code e;
    fs::directory_iterator it(dir, e);
    // The error_code form of increment reports a failure in the middle of a listing through e,
    // which ends the loop and is turned into the walk's error below.
    for (; !e && it != fs::directory_iterator(); it.increment(e)) {
      std::error_code e2;
      bool is_dir = it->symlink_status(e2).type() == fs::file_type::directory;
      f.entries.emplace_back(it->path().filename().string(), is_dir);
    }
    if (e) {
      out.error = base::Errorf("open {}: {}", dir, e.message());
      return false;
    }
    // Directory iteration has no defined order; sorting makes the walk repeatable, and with it the
    // point where a failure cuts the graph off.
    std::sort(f.entries.begin(), f.entries.end());
    stack.push_back(std::move(f));
    return true;
  };
  if (!enter(root.string())) return out;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The entry is copied, not referenced: enter may grow the stack, which moves the frames and
    // leaves top dangling. For the same reason path is built before enter is called.
    const auto [name, is_dir] = top.entries[top.next++];
    std::string path = JoinPath(top.dir, name);
    if (is_dir) {
      if (!enter(path)) return out;
    } else if (GraphExtension(name)) {
      out.files.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace

base::Result<std::optional<Node>> AnalyzeFile(std::string_view path, std::string_view content) {
  SyntaxParser parser;
  return Analyze(parser, path, content);
}

void Service::SetReadFilter(ReadFilter filter) { may_read_.Set(std::move(filter)); }

// A refused path also drops the node stored earlier under it. Parsing happens before the lock is
// taken, so a slow file does not block readers. If parsing fails or the language is not handled,
// an existing node of that path stays as it was.
base::Status Service::AddFile(std::string_view path, std::string_view content) {
  if (!may_read_.Admits(fs::path(path))) {
    std::unique_lock lock(mu_);
    if (auto it = nodes_.find(path); it != nodes_.end()) nodes_.erase(it);
    return base::Ok();
  }
  auto node = AnalyzeFile(path, content);
  if (!node) return base::Fail(node.error());
  if (!*node) return base::Ok();
  std::unique_lock lock(mu_);
  nodes_.insert_or_assign(std::string(path), std::move(**node));
  return base::Ok();
}

// Readers see an empty graph while files are parsed, since mu_ is released between clearing and
// storing. If ctx ends, the graph is left without the walked files and the previous cache_ is
// kept, so the next run can still reuse it.
base::Status Service::Rebuild(const base::Context& ctx, const fs::path& root) {
  std::lock_guard rebuild_lock(rebuild_mu_);
  {
    std::unique_lock lock(mu_);
    nodes_.clear();
  }
  // A file changed within this margin before it is read may change again within the
  // same timestamp tick, keeping its size and time: such files are not remembered.
  constexpr auto kRacyMargin = std::chrono::seconds(2);
  // Taken before the walk, so it is earlier than every stat and read below. With a start at second
  // 100, a file changed at 97 is remembered (99 < 100), while one changed at 99 is parsed again
  // next time.
  const auto started = fs::file_time_type::clock::now();

  WalkResult walk = WalkWorkspace(root);
  std::erase_if(walk.files, [&](const std::string& f) { return !may_read_.Admits(fs::path(f)); });
  const size_t count = walk.files.size();

  struct Parsed {
    std::optional<CachedFile> file;  // nullopt: unreadable or not a graph file
    std::optional<base::Error> error;
  };
  // One slot per file, sized up front: each worker writes only the slot whose index it drew from
  // next, so the slots need no lock, and walk order survives whatever order the threads finish in.
  std::vector<Parsed> parsed(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    SyntaxParser parser;
    for (size_t i = next++; i < count; i = next++) {
      if (ctx.Done()) return;
      const std::string& path = walk.files[i];
      std::error_code ec;
      // Size and time are taken before the content is read. If the file changes in between, the
      // cache holds the older time, which no longer matches at the next Rebuild, and the file is
      // parsed again.
      uintmax_t size = fs::file_size(path, ec);
      fs::file_time_type mtime = ec ? fs::file_time_type() : fs::last_write_time(path, ec);
      bool stat_ok = !ec;
      if (stat_ok) {
        auto hit = cache_.find(path);
        if (hit != cache_.end() && hit->second.size == size && hit->second.mtime == mtime) {
          // Copied because several workers read cache_ at once and none may change it. The copy
          // keeps remembered set, so it passes into the next cache, and its score is reset like
          // that of a newly parsed node.
          CachedFile reused = hit->second;
          reused.node.PageRank = 0;
          parsed[i].file = std::move(reused);
          continue;
        }
      }
      // Read beneath the workspace: a file that became a link outside is passed over.
      auto content = platform::ReadFileBeneath(root, path);
      if (!content) continue;  // unreadable files are passed over
      auto node = Analyze(parser, path, *content);
      if (!node) {
        parsed[i].error = node.error();
        continue;
      }
      if (!*node) continue;
      CachedFile f;
      f.node = std::move(**node);
      // Only a file that had not changed for a while when it was read is remembered.
      if (stat_ok && mtime + kRacyMargin < started) {
        f.size = size;
        f.mtime = mtime;
        f.remembered = true;
      }
      parsed[i].file = std::move(f);
    }
  };
  unsigned threads = options_.parse_threads ? options_.parse_threads : std::thread::hardware_concurrency();
  // At least one thread, even when the core count is reported as 0, and never more than there are
  // files: 3 files on 16 cores use 3 threads. The calling thread is one of them, so one fewer is
  // spawned.
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(count, 1))));
  {
    base::TaskGroup pool("code graph parse", ctx);
    for (unsigned t = 1; t < threads; ++t) pool.Spawn("parse", [&](const base::Context&) { work(); });
    work();
    pool.Join();
  }
  // Checked after the join, when no worker can still be writing; workers that stopped early left
  // slots that would otherwise pass for unreadable files.
  if (auto err = ctx.Err()) return base::Fail(*err);

  // Files join the graph in walk order up to the first failure, as a walk that stops
  // there would have left it.
  std::map<std::string, CachedFile, std::less<>> cache;
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < count; ++i) {
      if (parsed[i].error) {
        failure = parsed[i].error;
        break;
      }
      if (!parsed[i].file) continue;
      CachedFile& f = *parsed[i].file;
      nodes_.insert_or_assign(f.node.Path, f.node);
      if (f.remembered) cache.emplace(f.node.Path, std::move(f));
    }
  }
  cache_ = std::move(cache);
  if (failure) return base::Fail(*failure);
  if (walk.error) return base::Fail(*walk.error);
  return base::Ok();
}

// Holds the write lock throughout, because it keeps pointers to the nodes and views of their
// paths. Scores are not normalized to a sum of 1: a file nobody imports gets 0.15, and a file
// whose sole importer has that rank and two imports gets 0.15 + 0.85 * 0.075 = 0.21375.
void Service::CalculatePageRank() {
  std::unique_lock lock(mu_);
  std::vector<Node*> nodes;
  nodes.reserve(nodes_.size());
  for (auto& [path, node] : nodes_) nodes.push_back(&node);
  const size_t n = nodes.size();

  // Targets of an import: files whose path ends with the import, or with the import
  // plus ".go" or ".ts", and files whose stem is the import's last element. Suffixes
  // are found by binary search among the reversed paths, stems through a map.
  std::vector<std::pair<std::string, uint32_t>> reversed;
  reversed.reserve(n);
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_stem;
  for (uint32_t i = 0; i < n; ++i) {
    // Reversing turns "ends with" into "starts with", which a sorted list answers with one search
    // followed by a run of neighbours.
    reversed.emplace_back(std::string(nodes[i]->Path.rbegin(), nodes[i]->Path.rend()), i);
    by_stem[Stem(nodes[i]->Path)].push_back(i);
  }
  std::sort(reversed.begin(), reversed.end());

  std::vector<std::vector<uint32_t>> incoming(n);
  std::vector<uint64_t> mark(n, 0);
  uint64_t generation = 0;
  std::string key;
  for (uint32_t s = 0; s < n; ++s) {
    for (const std::string& imp : nodes[s]->Imports) {
      // A new generation empties mark without clearing it. A file found both by suffix and by stem
      // gets one vote per import, yet two different imports that reach the same file give it two.
      ++generation;
      auto add = [&](uint32_t t) {
        if (mark[t] == generation) return;
        mark[t] = generation;
        incoming[t].push_back(s);
      };
      for (std::string_view suffix : {std::string_view(), std::string_view(".go"), std::string_view(".ts")}) {
        // The extension goes first because the key is reversed: import "a/util" with ".go" gives
        // "og.litu/a", a prefix of the reversed "src/a/util.go".
        key.assign(suffix.rbegin(), suffix.rend());
        key.append(imp.rbegin(), imp.rend());
        auto it = std::lower_bound(reversed.begin(), reversed.end(), key,
                                   [](const auto& entry, const std::string& k) { return entry.first < k; });
        for (; it != reversed.end() && base::StartsWith(it->first, key); ++it) add(it->second);
      }
      // This catches relative imports: "./util" is not the tail of "src/util.ts", but its last
      // element equals that file's stem.
      if (auto hit = by_stem.find(BaseName(imp)); hit != by_stem.end()) {
        for (uint32_t t : hit->second) add(t);
      }
    }
  }

  std::vector<double> rank(n, 1.0);
  std::vector<double> next(n, 0.0);
  for (int iter = 0; iter < kIterations; ++iter) {
    for (size_t t = 0; t < n; ++t) {
      double sum = 0;
      for (uint32_t s : incoming[t]) {
        size_t out = nodes[s]->Imports.empty() ? 1 : nodes[s]->Imports.size();
        sum += rank[s] / static_cast<double>(out);
      }
      // Written to next and swapped after the round, so every file is computed from the previous
      // round's ranks and the order of the nodes has no influence.
      next[t] = kDamping * sum + (1 - kDamping);
    }
    rank.swap(next);
  }
  for (size_t i = 0; i < n; ++i) nodes[i]->PageRank = rank[i];
}

std::string Service::GenerateRepoMap(int limit) const {
  std::shared_lock lock(mu_);
  std::vector<const Node*> ranked;
  ranked.reserve(nodes_.size());
  for (const auto& [path, node] : nodes_) ranked.push_back(&node);
  // Equal scores keep their collection order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Node* a, const Node* b) { return a->PageRank > b->PageRank; });
  std::string out = "<repository_map>\n";
  // A zero or negative limit gives the two outer tags with nothing between them.
  const size_t wanted = limit <= 0 ? 0 : static_cast<size_t>(limit);
  size_t shown = 0;
  for (size_t i = 0; i < ranked.size() && shown < wanted; ++i) {
    const Node& node = *ranked[i];
    // Tested before counting, so a refused file does not use up a place: with a limit of 2 and the
    // best file refused, the second and third are shown.
    if (!may_read_.Admits(fs::path(node.Path))) continue;
    ++shown;
    out += fmt::format("  <file path=\"{}\" score=\"{:.2f}\">\n", BaseName(node.Path), node.PageRank);
    for (const std::string& def : node.Definitions) out += fmt::format("    <def>{}</def>\n", def);
    out += "  </file>\n";
  }
  out += "</repository_map>";
  return out;
}

std::optional<Node> Service::GetNode(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Service::GetAllFiles() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const auto& [path, node] : nodes_) out.push_back(path);
  return out;
}

std::vector<std::string> Service::FindReverseDependencies(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, node] : nodes_) {
    for (const std::string& imp : node.Imports) {
      // The stored import must end with the argument, so "pkg/util" finds an importer of
      // "example/pkg/util". No extension is added or removed here.
      if (base::EndsWith(imp, path)) out.push_back(p);
    }
  }
  return out;
}

// Resolves more narrowly than the ranking does: at most one file per import, and no suffix search.
// Imports that match nothing are left out, so positions in the result need not line up with those
// in the node's Imports.
Service::FileContext Service::GetContext(std::string_view path) const {
  std::shared_lock lock(mu_);
  FileContext out;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return out;
  out.node = it->second;
  for (const std::string& imp : it->second.Imports) {
    if (auto exact = nodes_.find(imp); exact != nodes_.end()) {
      out.imports.push_back(exact->second);
      continue;
    }
    std::string_view last = BaseName(imp);
    for (const auto& [p, node] : nodes_) {
      // nodes_ is ordered by path, so among equal stems the smallest path wins: "a/util.go" comes
      // before "b/util.ts".
      if (Stem(p) == last) {
        out.imports.push_back(node);
        break;
      }
    }
  }
  return out;
}

}  // namespace quorvane::codegraph
