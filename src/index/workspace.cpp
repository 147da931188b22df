/*
 * Keeps an in-memory list of a workspace's source and text files with their definitions and
 * imports, and answers lookups over it. Rebuild walks the tree, has IndexRecord turn each file
 * into a record on several threads, and swaps in the new status, records and names together. Start
 * repeats this on a timer, and Close ends it for good. Queries copy what they need under a shared
 * lock, so they can run during a rebuild and see the previous records until the swap. The read
 * filter is applied both when files are gathered and when answers are given.
 */
#include "index/workspace.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "index/walk.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::index {

namespace fs = std::filesystem;

namespace {

// Compared with the whole folder name and in this letter case: "build" is passed over, "Build" and
// "builder" are walked.
constexpr std::array<std::string_view, 14> kSkipDirs = {
    ".git", ".hg", ".svn", ".kilo", ".kilocode", ".quorvane", "node_modules",
    "vendor", "dist", "build", "out", "target", "coverage", "__pycache__"};

// Entries must be in lower case and carry their dot, because the lookup lower-cases the path's
// extension before comparing.
constexpr std::array<std::string_view, 23> kIndexableExts = {
    ".c", ".h", ".cs", ".go", ".js", ".kt", ".md", ".py", ".rb", ".rs", ".ts", ".cpp",
    ".hpp", ".jsx", ".mdx", ".php", ".tsx", ".yml", ".java", ".json", ".toml", ".yaml", ".swift"};

constexpr int kSampleFiles = 20;

struct FileInfo {
  int64_t size = 0;
  int64_t modified_ms = 0;
};

base::Result<FileInfo> StatFile(const fs::path& p) {
  auto st = platform::StatFile(p);
  if (!st) return base::Fail(st.error());
  return FileInfo{st->is_regular ? st->size : 0, st->modified_unix_ms};
}

// With root "/w", "/w/src/a.c" becomes "src/a.c". lexically_relative works on the text alone and
// gives an empty path when no relative form exists, as between an absolute and a relative path;
// the full path is then used.
std::string RelativePath(const fs::path& root, const fs::path& p) {
  fs::path rel = p.lexically_relative(root);
  if (rel.empty()) return p.generic_string();
  return rel.generic_string();
}

std::string TrimQuotes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == '`')) s.remove_suffix(1);
  return std::string(s);
}

std::string_view LastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view WithoutExtension(std::string_view name) {
  std::string_view ext = context::PathExtension(name);
  return name.substr(0, name.size() - ext.size());
}

}  // namespace

bool ShouldSkipWorkspaceDir(std::string_view name) {
  if (base::StartsWith(name, ".cache")) return true;
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

bool IsIndexableWorkspaceFile(std::string_view path) {
  const std::string ext = base::ToLower(context::PathExtension(path));
  return std::find(kIndexableExts.begin(), kIndexableExts.end(), ext) != kIndexableExts.end();
}

std::string LanguageForPath(std::string_view path) {
  std::string ext = base::ToLower(context::PathExtension(path));
  if (!ext.empty()) ext.erase(0, 1);
  return ext == "yml" ? "yaml" : ext;
}

// Each line counts at most once, and leading spaces don't matter: "def f():\n  class A:\n" gives
// 2. The prefixes end in a space, so "classic" is not taken for "class".
int64_t CountFallbackDefinitions(std::string_view content) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"func ", "type ", "class ", "def ",
                                                               "export function ", "export class "};
  int64_t n = 0;
  size_t start = 0;
  // `start` may equal the size after a final newline; substr then yields an empty line, which
  // matches nothing, and the loop ends.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = base::TrimSpace(line);
    for (auto p : kPrefixes) {
      if (base::StartsWith(line, p)) {
        ++n;
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return n;
}

std::vector<std::string> FallbackDefinitionNames(std::string_view content) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"func ", "type ", "class ", "def ",
                                                               "export function ", "export class "};
  // The cast matters: std::isalnum is undefined for negative values, which bytes of UTF-8 text
  // have where char is signed.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = base::TrimSpace(
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    for (auto p : kPrefixes) {
      if (!base::StartsWith(line, p)) continue;
      std::string_view rest = base::TrimSpace(line.substr(p.size()));
      // "func (s *Set) Add(x int)" leaves "(s *Set) Add(x int)" after the prefix; cutting through
      // the first ")" leaves "Add(x int)", whose leading word is "Add". With no ")" the line gives
      // no name.
      if (p == "func " && base::StartsWith(rest, "(")) {
        // A method: the name follows its receiver.
        size_t close = rest.find(')');
        rest = close == std::string_view::npos ? std::string_view() : base::TrimSpace(rest.substr(close + 1));
      }
      size_t n = 0;
      while (n < rest.size() && word(rest[n])) ++n;
      // A definition without a name adds nothing, so this list can be shorter than
      // CountFallbackDefinitions reports for the same text.
      if (n > 0) out.emplace_back(rest.substr(0, n));
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Tries the import as the end of the path first, then compares file names alone. "pkg/util" fits
// "src/pkg/util.go" through the ".go" suffix; "./util" fits "src/util.ts" only by its last
// element, where folders play no part.
bool ImportMatchesRecord(std::string_view import, std::string_view path) {
  const std::string imp = TrimQuotes(base::ReplaceAll(import, "\\", "/"));
  const std::string p = base::ReplaceAll(path, "\\", "/");
  // Every path ends with the empty string, so an empty import would otherwise match every record.
  if (imp.empty() || p.empty()) return false;
  for (std::string_view suffix : {"", ".go", ".ts", ".tsx", ".js"}) {
    if (base::EndsWith(p, imp + std::string(suffix))) return true;
  }
  const std::string_view stem = WithoutExtension(LastElement(p));
  const std::string_view last = LastElement(imp);
  // Both forms are needed: "./foo.bar" names "foo.bar.ts" only if ".bar" is kept, and "./util.js"
  // names "util.ts" only if ".js" is dropped.
  return last == stem || WithoutExtension(last) == stem;
}

std::vector<WorkspaceFileRecord> TopWorkspaceRecords(std::vector<WorkspaceFileRecord> records, int n) {
  // The stable sort leaves full ties in the order they came in, which for records_ is walk order.
  std::stable_sort(records.begin(), records.end(), [](const WorkspaceFileRecord& a, const WorkspaceFileRecord& b) {
    if (a.Definitions != b.Definitions) return a.Definitions > b.Definitions;
    return a.Size > b.Size;
  });
  if (n > 0 && static_cast<size_t>(n) < records.size()) records.resize(static_cast<size_t>(n));
  return records;
}

// ---- manager ---------------------------------------------------------------------------

WorkspaceIndexManager::WorkspaceIndexManager(fs::path root) : root_(std::move(root)) {
  status_.WorkspaceRoot = root_.string();
  status_.Status = "disabled";
  status_.Enabled = false;
}

WorkspaceIndexManager::~WorkspaceIndexManager() { Close(); }

void WorkspaceIndexManager::SetReadFilter(ReadFilter filter) { may_read_.Set(std::move(filter)); }

void WorkspaceIndexManager::Start(const base::Context& ctx, std::chrono::milliseconds interval) {
  std::lock_guard lock(ticker_mu_);
  // A second Start does nothing, and neither does one after Close; a manager cannot be restarted.
  if (started_ || stopping_) return;
  started_ = true;
  ticker_.Spawn("refresh", ctx, [this, interval](const base::Context& tctx) {
    // A failed rebuild does not end the task; the next tick tries again.
    base::log::Dropped(Rebuild(tctx), "workspace index rebuild");
    if (interval.count() <= 0) return;
    auto next = std::chrono::steady_clock::now() + interval;
    while (!tctx.Done()) {
      if (tctx.WaitUntil(next)) break;
      base::log::Dropped(Rebuild(tctx), "workspace index rebuild");
      // A tick that fell due during the rebuild is delivered once, at once; no backlog.
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 s interval, a tick due at 10 s whose rebuild ends at 35 s would next be due at
      // 20 s. That is moved to 35 s, so one rebuild follows at once and the one after is due at 45
      // s.
      if (next < now) next = now;
    }
  });
}

void WorkspaceIndexManager::Close() {
  {
    std::lock_guard lock(ticker_mu_);
    // Set under the lock before the cancel, so no Start can spawn a task once the join has begun.
    stopping_ = true;
  }
  ticker_.Cancel();
  ticker_.Join();
  // Rebuild may also be called directly from another thread, where the join doesn't reach it.
  // Taking its mutex waits for such a rebuild to finish with parser_ before the parser is closed.
  std::lock_guard rebuild(rebuild_mu_);
  parser_.Close();
}

// Builds the record of one file. It runs on several threads at once, so it only reads `previous`
// and needs a parser no other thread is using. A file that cannot be queried or read still yields
// a record, with its Error set, rather than failing the rebuild.
WorkspaceIndexManager::Indexed WorkspaceIndexManager::IndexRecord(const base::Context& ctx,
                                                                  context::LanguageParser& parser,
                                                                  const fs::path& path,
                                                                  const std::map<std::string, Previous>& previous) {
  Indexed out;
  WorkspaceFileRecord& rec = out.record;
  rec.Path = RelativePath(root_, path);
  auto info = StatFile(path);
  if (!info) {
    rec.Error = info.error().message();
    return out;
  }
  rec.Language = LanguageForPath(path.string());
  rec.Size = info->size;
  rec.ModifiedAt = info->modified_ms;
  // Taken before the content is read, so a write that lands later carries a newer modification
  // time and IsRecordStale can notice it.
  rec.IndexedAt = base::UnixMilli();
  if (auto it = previous.find(rec.Path); it != previous.end()) {
    const WorkspaceFileRecord& old = *it->second.record;
    // Same size and modification time means the old record is reused without reading or parsing. A
    // record with an error or without a hash never qualifies, so files that failed are tried again
    // on each rebuild.
    if (old.Error.empty() && old.Size == rec.Size && old.ModifiedAt == rec.ModifiedAt && !old.Hash.empty()) {
      const int64_t now = rec.IndexedAt;  // `rec` is `out.record`, about to be replaced
      out.record = old;
      out.record.IndexedAt = now;
      out.record.Stale = false;
      if (it->second.names) out.names = *it->second.names;
      return out;
    }
  }
  // Read beneath the workspace: a file that became a link outside is not indexed.
  auto content = platform::ReadFileBeneath(root_, path);
  if (!content) {
    rec.Error = content.error().message();
    return out;
  }
  // 16 hex digits are the first 64 bits of the SHA-1.
  rec.Hash = base::Sha1Hex(*content).substr(0, 16);
  auto analysis = parser.ParseDefinitions(ctx, path.string(), *content);
  if (analysis) {
    // Counts unnamed definitions too, while `names` takes only those with a name.
    rec.Definitions = static_cast<int64_t>(analysis->Definitions.size());
    rec.Imports = std::move(analysis->Imports);
    for (const auto& d : analysis->Definitions) {
      if (!d.Name.empty()) out.names.push_back(d.Name);
    }
  } else {
    // When the parser fails, lines are matched by prefix instead. Imports stay empty on this path,
    // so DependencyTrace finds no dependencies for such a file, though others can still be found
    // to import it.
    rec.Definitions = CountFallbackDefinitions(*content);
    out.names = FallbackDefinitionNames(*content);
  }
  return out;
}

// Holds rebuild_mu_ throughout but mu_ only for the copy at the start and the swap at the end.
// Keep that order, rebuild_mu_ before mu_, and do no file work under mu_, or queries would wait
// for it.
base::Status WorkspaceIndexManager::Rebuild(const base::Context& ctx) {
  std::lock_guard serial(rebuild_mu_);
  const auto started = std::chrono::steady_clock::now();
  std::vector<WorkspaceFileRecord> old;
  std::map<std::string, std::vector<std::string>> old_names;
  {
    std::unique_lock lock(mu_);
    WorkspaceIndexStatus s;
    s.WorkspaceRoot = root_.string();
    s.Status = "indexing";
    s.Enabled = true;
    // The time of the last rebuild is carried over; the other figures start afresh while the
    // status is "indexing".
    s.LastIndexedAt = status_.LastIndexedAt;
    status_ = std::move(s);
    old = records_;
    old_names = names_;
  }
  std::map<std::string, Previous> previous;
  for (const auto& r : old) {
    auto n = old_names.find(r.Path);
    // These pointers lead into `old` and `old_names`, which must stay unchanged until all workers
    // have been joined.
    previous.emplace(r.Path, Previous{&r, n == old_names.end() ? nullptr : &n->second});
  }

  // The walk finds the files; reading, hashing and parsing them runs on several threads,
  // each with a parser of its own, and the records keep walk order.
  std::vector<fs::path> files;
  WalkOptions opts{.skip_dir = ShouldSkipWorkspaceDir, .stop_on_error = false};
  auto walked = WalkTree(ctx, root_, opts, [&](const fs::path& p) -> base::Status {
    // The filter is asked before a file is opened, so the content of a refused file is never read
    // here.
    if (IsIndexableWorkspaceFile(p.string()) && may_read_.Admits(p)) files.push_back(p);
    return base::Ok();
  });
  // Sized in advance so that each thread writes only its own elements and needs no lock. `done`
  // holds char because std::vector<bool> packs its flags into shared words, and writes to
  // neighbouring flags would race.
  std::vector<Indexed> all(files.size());
  std::vector<char> done(files.size(), 0);
  std::atomic<size_t> next = 0;
  auto work = [&](context::LanguageParser& parser) {
    // The atomic increment gives each index to exactly one worker, and slots follow walk order
    // whichever thread finishes first.
    for (size_t i = next++; i < files.size(); i = next++) {
      if (ctx.Done()) return;
      all[i] = IndexRecord(ctx, parser, files[i], previous);
      done[i] = 1;
    }
  };
  // One thread per 64 files, at least one and at most one per hardware thread: 50 files give 1,
  // 640 files give 10, or 8 on an 8-thread machine. The inner max is there because
  // hardware_concurrency may return 0, and clamp needs an upper bound no lower than its lower one.
  const size_t threads = std::clamp<size_t>(files.size() / 64, 1, std::max(1u, std::thread::hardware_concurrency()));
  {
    // Declared before the task group so that it is destroyed after it: the helpers hold references
    // to these parsers. The vector may grow meanwhile, since only the unique_ptrs move.
    std::vector<std::unique_ptr<context::LanguageParser>> parsers;
    base::TaskGroup helpers("workspace index parse", ctx);
    for (size_t t = 1; t < threads; ++t) {
      parsers.push_back(std::make_unique<context::LanguageParser>());
      helpers.Spawn("parse", [&work, &parser = *parsers.back()](const base::Context&) { work(parser); });
    }
    // The calling thread works too, with the manager's own parser, which rebuild_mu_ keeps to one
    // rebuild at a time.
    work(parser_);
    helpers.Join();
  }
  // Workers return quietly on cancellation, so a walk that had succeeded is turned into the
  // context's error here.
  if (walked && ctx.Done()) walked = base::Fail(*ctx.Err());
  std::vector<WorkspaceFileRecord> records;
  std::map<std::string, std::vector<std::string>> names;
  int64_t definitions = 0, bytes = 0;
  // Stops at the first unfinished slot, so after a cancellation the records are an unbroken run
  // from the start of the walk. If slots 0, 1 and 3 are done, only 0 and 1 are kept.
  for (size_t i = 0; i < all.size() && done[i]; ++i) {
    definitions += all[i].record.Definitions;
    bytes += all[i].record.Size;
    // Must come before the record is moved away on the next line, as its Path is the key.
    if (!all[i].names.empty()) names[all[i].record.Path] = std::move(all[i].names);
    records.push_back(std::move(all[i].record));
  }

  WorkspaceIndexStatus s;
  s.WorkspaceRoot = root_.string();
  s.Enabled = true;
  s.FilesTotal = static_cast<int64_t>(records.size());
  s.FilesIndexed = static_cast<int64_t>(records.size());
  s.Definitions = definitions;
  s.BytesIndexed = bytes;
  s.LastIndexedAt = base::UnixMilli();
  s.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  s.Status = walked ? "clean" : "error";
  if (!walked) s.Error = walked.error().message();
  // Copies the records, so it has to run before they are moved into records_.
  s.SampleFiles = TopWorkspaceRecords(records, kSampleFiles);
  // All three change under one lock, so Admitted cannot pair new records with the names of an
  // earlier rebuild.
  std::unique_lock lock(mu_);
  status_ = std::move(s);
  records_ = std::move(records);
  names_ = std::move(names);
  return walked;
}

WorkspaceIndexStatus WorkspaceIndexManager::Status() const {
  WorkspaceIndexStatus s;
  {
    std::shared_lock lock(mu_);
    s = status_;
  }
  // Record paths are relative, while the filter was asked about paths below the root during the
  // walk; joining them to root_ asks the same question again under the current rules.
  std::erase_if(s.SampleFiles,
                [&](const WorkspaceFileRecord& r) { return !may_read_.Admits(root_ / fs::path(r.Path)); });
  return s;
}

std::vector<WorkspaceFileRecord> WorkspaceIndexManager::Records() const {
  std::vector<WorkspaceFileRecord> out;
  {
    std::shared_lock lock(mu_);
    out = records_;
  }
  std::erase_if(out, [&](const WorkspaceFileRecord& r) { return !may_read_.Admits(root_ / fs::path(r.Path)); });
  return out;
}

std::vector<WorkspaceIndexManager::Indexed> WorkspaceIndexManager::Admitted() const {
  std::vector<Indexed> out;
  std::shared_lock lock(mu_);
  for (const auto& r : records_) {
    if (!may_read_.Admits(root_ / fs::path(r.Path))) continue;
    auto n = names_.find(r.Path);
    out.push_back(Indexed{r, n == names_.end() ? std::vector<std::string>() : n->second});
  }
  return out;
}

std::vector<WorkspaceFileRecord> WorkspaceIndexManager::Explore(int limit) const {
  return TopWorkspaceRecords(Records(), limit <= 0 ? 40 : limit);
}

// Indexed at 1000 ms and modified at 1500 ms is stale; modified at 900 ms is not. A file that can
// no longer be queried counts as stale, a record without a path does not.
bool WorkspaceIndexManager::IsRecordStale(const WorkspaceFileRecord& record) const {
  if (record.Path.empty()) return false;
  auto info = StatFile(root_ / fs::path(record.Path).make_preferred());
  if (!info) return true;
  return record.IndexedAt < info->modified_ms;
}

std::vector<WorkspaceFileRecord> WorkspaceIndexManager::RouteLookup(std::string_view query, int limit) const {
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<WorkspaceFileRecord> out;
  if (q.empty()) return out;
  // A file is found by what it defines as well: the index holds those names.
  for (auto& [r, names] : Admitted()) {
    // The query is looked for as one substring of this joined text, so part of a word is enough:
    // "squ" finds a file that defines "square".
    std::string text = base::ToLower(r.Path + " " + r.Language + " " + base::Join(r.Imports, " ") + " " +
                                     base::Join(names, " "));
    if (!base::Contains(text, q)) continue;
    // Checked only for matches, because it queries the file system.
    r.Stale = IsRecordStale(r);
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const WorkspaceFileRecord& a, const WorkspaceFileRecord& b) {
    if (a.Definitions != b.Definitions) return a.Definitions > b.Definitions;
    // Among files with equally many definitions the shorter path comes first, and equal lengths
    // keep walk order.
    return a.Path.size() < b.Path.size();
  });
  const size_t n = static_cast<size_t>(limit <= 0 ? 20 : limit);
  if (out.size() > n) out.resize(n);
  return out;
}

DependencyTraceResult WorkspaceIndexManager::DependencyTrace(std::string_view target_in, int limit) const {
  DependencyTraceResult out;
  const std::string target(base::TrimSpace(base::ReplaceAll(target_in, "\\", "/")));
  if (target.empty()) return out;
  // Set once the target is known not to be blank, even if nothing is found later.
  out.has_keys = true;
  const auto records = Records();
  for (const auto& r : records) {
    // The end of a path is enough: "b.go" picks out "a/b.go", and several records may match.
    if (r.Path != target && !base::EndsWith(r.Path, target)) continue;
    for (const auto& imp : r.Imports) {
      for (const auto& cand : records) {
        if (!ImportMatchesRecord(imp, cand.Path)) continue;
        WorkspaceFileRecord c = cand;
        c.Stale = IsRecordStale(c);
        out.dependencies.push_back(std::move(c));
      }
    }
  }
  for (const auto& r : records) {
    for (const auto& imp : r.Imports) {
      // Imports are compared with the target text itself, so dependents can be found even when no
      // record matches the target.
      if (ImportMatchesRecord(imp, target)) {
        WorkspaceFileRecord c = r;
        c.Stale = IsRecordStale(c);
        out.dependents.push_back(std::move(c));
        // One matching import is enough; going on would list the same file once per match.
        break;
      }
    }
  }
  const size_t n = static_cast<size_t>(limit <= 0 ? 30 : limit);
  if (out.dependencies.size() > n) out.dependencies.resize(n);
  if (out.dependents.size() > n) out.dependents.resize(n);
  return out;
}

DependencyTraceResult WorkspaceIndexManager::SymbolTrace(std::string_view symbol_in, int limit) const {
  DependencyTraceResult out;
  const std::string symbol(base::TrimSpace(symbol_in));
  if (symbol.empty()) return out;
  out.has_keys = true;
  std::set<std::string> seen_deps, seen_dependents;
  for (const auto& [r, names] : Admitted()) {
    if (std::find(names.begin(), names.end(), symbol) == names.end()) continue;
    // Each trace is already cut to `limit`; the merged lists are cut again below.
    auto trace = DependencyTrace(r.Path, limit);
    for (auto& d : trace.dependencies) {
      // Files that define the same symbol can share imports and importers, so the sets let each
      // path in only once and keep its first position.
      if (seen_deps.insert(d.Path).second) out.dependencies.push_back(std::move(d));
    }
    for (auto& d : trace.dependents) {
      if (seen_dependents.insert(d.Path).second) out.dependents.push_back(std::move(d));
    }
  }
  const size_t n = static_cast<size_t>(limit <= 0 ? 30 : limit);
  if (out.dependencies.size() > n) out.dependencies.resize(n);
  if (out.dependents.size() > n) out.dependents.resize(n);
  return out;
}

std::string WorkspaceIndexManager::String() const {
  auto s = Status();
  return fmt::format("{}: {} files, {} definitions", s.Status, s.FilesIndexed, s.Definitions);
}

}  // namespace quorvane::index
