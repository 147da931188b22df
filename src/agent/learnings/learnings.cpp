/*
 * Keeps a workspace's lessons in a map and as one JSON file per key, and builds the prompt text
 * from them. Manager's constructor picks the folder, sets up MEMORY.md through MemDir and loads
 * the files; Store then updates the map, writes the file and queues the lesson for one background
 * worker, which embeds it through Indexer. Prompt building searches the index first and falls back
 * to the map. mu_ guards the lessons and the indexer, queue_mu_ the queue and its flags. A set
 * workspace_ means project memory, whose files are read and written through platform::Beneath.
 */
#include "agent/learnings/learnings.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent::learnings {

using base::Json;
namespace json = base::json;

namespace {

// The key becomes the file name "<key>.json", so it has to stay a single path component; ':' is
// refused too because Windows gives it a meaning in paths.
base::Status CheckKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return base::Fail(base::Errorf("invalid lesson key {:?}", key));
  // The bytes must be unsigned: as signed char, the 0xC3 that starts "é" would be -61, fall below
  // 0x20 and be refused as a control character.
  for (unsigned char c : key) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) {
      return base::Fail(base::Errorf("invalid lesson key {:?}: it must not hold '/', '\\', ':' or control characters",
                                     key));
    }
  }
  return base::Ok();
}

Json LearningToJson(const Learning& l) {
  Json j = Json::object();
  j["key"] = l.Key;
  j["value"] = l.Value;
  j["source"] = l.Source;
  j["timestamp"] = l.Timestamp;
  return j;
}

// Absent and null fields are let through to the getters below; only a present value of another
// type rejects the record, so {"key": 5} gives nullopt.
std::optional<Learning> LearningFromText(std::string_view text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* key = json::Find(*j, "key");
  const Json* value = json::Find(*j, "value");
  const Json* source = json::Find(*j, "source");
  const Json* ts = json::Find(*j, "timestamp");
  // A field of the wrong type makes the whole record unreadable.
  if ((key && !key->is_string() && !key->is_null()) || (value && !value->is_string() && !value->is_null()) ||
      (source && !source->is_string() && !source->is_null()) || (ts && !ts->is_number_integer() && !ts->is_null()))
    return std::nullopt;
  Learning l;
  l.Key = json::GetString(*j, "key");
  l.Value = json::GetString(*j, "value");
  l.Source = json::GetString(*j, "source");
  l.Timestamp = json::GetInt(*j, "timestamp");
  return l;
}

// Project memory lives in the workspace and is opened beneath it by the kernel: a file
// must be the workspace's own (`relative` reached through no link), so a repository's
// ".quorvane/MEMORY.md -> ~/.ssh/id_rsa" is neither read into the prompt nor written.
base::Result<std::string> ReadOwnFile(const fs::path& workspace, const std::string& relative) {
  auto ws = platform::Beneath::Open(workspace);
  if (!ws) return base::Fail(ws.error());
  auto file = ws->OpenRead(relative);
  if (!file) return base::Fail(file.error());
  // The path the kernel really opened has to equal the path asked for, and only a regular file is
  // read, so a folder under that name fails here as well.
  if (!file->is_regular() || file->real() != ws->root() / relative) {
    return base::Fail(base::Errorf("{} is no file of the workspace's own", relative));
  }
  return file->ReadAll();
}

// The real path is compared before Write, so a target reached through a link gets no data. Lessons
// pass synced as true; the MEMORY.md template, which can be written again, passes false.
base::Status WriteOwnFile(const fs::path& workspace, const std::string& relative, std::string_view data, bool synced) {
  auto ws = platform::Beneath::Open(workspace);
  if (!ws) return base::Fail(ws.error());
  auto target = ws->OpenForWrite(relative, true);
  if (!target) return base::Fail(target.error());
  if (target->real() != ws->root() / relative) return base::Fail(base::Errorf("{} is reached through a link", relative));
  return target->Write(data, 0644, /*replace=*/true, /*sync=*/synced);
}

// Both paths are relative to the workspace and must match what MemDir and StorageDir build with
// "/", or the files listed and the files opened would differ.
constexpr std::string_view kProjectIndex = ".quorvane/MEMORY.md";
constexpr std::string_view kProjectLessons = ".quorvane/memory";

}  // namespace

// Accepts "1" or "true" in any letter case; "yes" or "on" leaves it off. The variable is read on
// each call, while Manager and MemDir keep the mode they started with in workspace_.
bool ProjectMemoryEnabled() {
  const std::string v = platform::env::Get("QUORVANE_PROJECT_MEMORY");
  return v == "1" || base::EqualFold(v, "true");
}

fs::path StorageDir(const fs::path& workspace) {
  if (ProjectMemoryEnabled()) return workspace / ".quorvane" / "memory";
  return paths::GetGlobalDir() / "agent-memory" / paths::GetWorkspaceHash(workspace);
}

// ---- indexer ---------------------------------------------------------------------------

base::Status Indexer::IndexLearning(const base::Context& ctx, const Learning& l) const {
  // A missing half is no error: lessons are still kept as files, they are just not searchable.
  if (!Embedder || !Store) return base::Ok();
  const std::string content = fmt::format("Topic: {}\nLesson: {}", l.Key, l.Value);
  auto vectors = Embedder->Embed(ctx, {content});
  if (!vectors) return base::Fail(base::Error::Wrap("failed to embed learning", vectors.error()));
  if (vectors->empty()) return base::Fail("failed to embed learning: the embedder returned no vector");
  index::Document d;
  // The lesson's key is the document id, which is how SearchRelevant gets the key back.
  d.ID = l.Key;
  d.Content = content;
  d.Embedding = std::move(vectors->front());
  d.Meta["source"] = l.Source;
  d.Meta["timestamp"] = l.Timestamp;
  d.Meta["type"] = "learning";
  Store->Add({std::move(d)});
  return Store->Save();
}

base::Result<std::vector<Learning>> Indexer::SearchRelevant(const base::Context& ctx, const std::string& query,
                                                            size_t n) const {
  // Without an embedder or a store the result is an empty success, which the prompt code treats
  // like a search with no hit.
  std::vector<Learning> out;
  if (!Embedder || !Store) return out;
  auto vectors = Embedder->Embed(ctx, {query});
  if (!vectors) return base::Fail(base::Error::Wrap("failed to embed query", vectors.error()));
  if (vectors->empty()) return base::Fail("failed to embed query: the embedder returned no vector");
  auto hits = Store->Search(vectors->front(), n);
  if (!hits) return base::Fail(hits.error());
  for (const auto& h : *hits) {
    Learning l;
    l.Key = h.Doc->ID;
    // This is the whole embedded text, not the bare lesson: key "build" with value "use ninja"
    // comes back as "Topic: build\nLesson: use ninja". Timestamp is not restored and stays 0.
    l.Value = h.Doc->Content;
    if (auto it = h.Doc->Meta.find("source"); it != h.Doc->Meta.end() && it->second.AsString()) {
      l.Source = *it->second.AsString();
    }
    out.push_back(std::move(l));
  }
  return out;
}

// ---- MEMORY.md -------------------------------------------------------------------------

MemDir::MemDir(const fs::path& workspace) {
  // In project mode MEMORY.md lies one level above the lessons, in .quorvane beside memory/.
  // Otherwise it shares the folder with the lesson files, where Manager::Load passes over it
  // because it looks for ".json".
  root_ = ProjectMemoryEnabled() ? workspace / ".quorvane" : StorageDir(workspace);
  index_path_ = root_ / "MEMORY.md";
  if (ProjectMemoryEnabled()) {
    workspace_ = workspace;
    std::error_code ec;
    const auto status = fs::symlink_status(index_path_, ec);
    // symlink_status looks at the entry itself, so a link counts as existing even when its target
    // is gone, and is left alone. Only a missing entry or an empty regular file gets the template.
    if (!fs::exists(status) || (fs::is_regular_file(status) && fs::file_size(index_path_, ec) == 0 && !ec)) {
      base::log::Dropped(WriteOwnFile(workspace_, std::string(kProjectIndex), kMemoryTemplate, false), "memory index");
    }
    return;
  }
  base::log::Dropped(platform::MakeDirs(root_, 0755), "memory folder");
  // The template is not synced: a crash may leave the file missing or empty, which reads
  // as the template does (an empty index), and either is written again here at the next
  // start.
  std::error_code ec;
  const auto status = fs::symlink_status(index_path_, ec);
  if (!fs::exists(status) || (fs::is_regular_file(status) && fs::file_size(index_path_, ec) == 0 && !ec)) {
    base::log::Dropped(platform::WriteFileAtomicUnsynced(index_path_, kMemoryTemplate, 0644), "memory index");
  }
}

// Reads the file on every call, so edits made to it while the program runs show up in the next
// prompt.
std::string MemDir::GetContent() const {
  auto text = workspace_.empty() ? platform::ReadFile(index_path_) : ReadOwnFile(workspace_, std::string(kProjectIndex));
  return text ? std::move(*text) : std::string();
}

std::string MemDir::GetPromptSection() const {
  const std::string content = GetContent();
  std::string out = "\n\n### 🧠 MARNOCH MEMORY (MEMORY.md)\n";
  out += fmt::format("You have a persistent, file-based memory system managed by Quorvane storage as `{}`.\n",
                     "MEMORY.md");
  out +=
      "You should build up this memory system over time so that future conversations can have a complete picture "
      "of who the user is, project context, and your learned behaviors.\n\n";
  out += "## How to use memory\n";
  out += "1. **Read**: Review the index below to orient yourself.\n";
  out += "2. **Write**: Update memory only through Quorvane memory tools or explicit user-approved project memory "
         "files.\n";
  out += "3. **Distinction**: Use memory for information that will be useful in FUTURE conversations. Use 'Plan' or "
         "'Tasks' for the CURRENT conversation.\n";
  out += "4. **Taxonomy**: Organize by User Preferences, Feedback, Project Intent, or Reference.\n";
  const std::string_view trimmed = base::TrimSpace(content);
  // Both sides are trimmed, so a template that lost or gained a final newline still counts as
  // empty.
  if (trimmed.empty() || trimmed == base::TrimSpace(kMemoryTemplate)) {
    out += "\n*Current Memory index is empty. Start by recording project goals or user preferences.*\n";
  } else {
    out += "\n## Memory Index Content:\n";
    out += content;
  }
  return out;
}

// ---- manager ---------------------------------------------------------------------------

Manager::Manager(const fs::path& workspace) : dir_(StorageDir(workspace)) {
  // With project memory no folder is made here by plain path; WriteOwnFile opens lesson files
  // beneath the workspace instead.
  if (ProjectMemoryEnabled()) {
    workspace_ = workspace;
  } else if (auto s = platform::MakeDirs(dir_, 0755); !s) {
    base::log::Printf("[Memory] Warning: failed to create storage: {}", s.error().message());
  }
  memdir_.emplace(workspace);
  // Load needs dir_ and workspace_ set, as they decide where and how the files are read.
  Load();
}

Manager::~Manager() {
  {
    // Setting the flag under queue_mu_ keeps the worker from missing it between testing its
    // condition and going to sleep. Join must come before the members go away, since the worker
    // uses the queue and its lock.
    std::lock_guard lock(queue_mu_);
    closing_ = true;
  }
  queue_cv_.notify_all();
  worker_.Join();
}

void Manager::Load() {
  std::vector<fs::path> files;
  if (workspace_.empty()) {
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".json") files.push_back(it->path());
    }
  } else if (auto ws = platform::Beneath::Open(workspace_)) {
    auto folder = ws->OpenRead(kProjectLessons);
    // A lessons folder that is reached through a link is passed over, and the manager starts with
    // no lessons.
    if (folder && folder->is_dir() && folder->real() == ws->root() / kProjectLessons) {
      if (auto listed = folder->List()) {
        for (const auto& e : *listed) {
          if (fs::path(e.name).extension() == ".json") files.push_back(dir_ / e.name);
        }
      }
    }
  }
  // Directory order is unspecified; sorting makes duplicates resolve the same way each time. If
  // a.json and b.json both hold key "x", the lesson from b.json wins.
  std::sort(files.begin(), files.end());
  std::unique_lock lock(mu_);
  for (const auto& f : files) {
    auto text = workspace_.empty() ? platform::ReadFile(f)
                                   : ReadOwnFile(workspace_, std::string(kProjectLessons) + "/" + f.filename().string());
    if (!text) continue;
    auto l = LearningFromText(*text);
    if (!l) continue;
    // The key inside the record decides, not the file name. Unreadable or malformed files were
    // skipped above, so one bad file does not stop the rest from loading.
    lessons_[l->Key] = std::move(*l);
  }
}

void Manager::SetIndexer(std::optional<Indexer> indexer) {
  std::unique_lock lock(mu_);
  indexer_ = std::move(indexer);
}

std::vector<Learning> Manager::Lessons() const {
  std::shared_lock lock(mu_);
  std::vector<Learning> out;
  for (const auto& [_, l] : lessons_) out.push_back(l);
  return out;
}

base::Status Manager::Store(const Learning& l) {
  if (auto s = CheckKey(l.Key); !s) return s;
  {
    // The lock covers only the map update; the disk write below runs without it, so readers do not
    // wait for the disk.
    std::unique_lock lock(mu_);
    lessons_[l.Key] = l;
  }
  const std::string text = json::Dump(LearningToJson(l), 2);
  if (auto s = workspace_.empty() ? platform::WriteFileAtomic(dir_ / (l.Key + ".json"), text, 0644)
                                  : WriteOwnFile(workspace_, std::string(kProjectLessons) + "/" + l.Key + ".json", text, true);
      !s) {
    // A lesson whose write failed is not queued for indexing, though it stays in the map and is
    // shown while this manager lives.
    return s;
  }
  std::optional<Indexer> indexer;
  {
    std::shared_lock lock(mu_);
    indexer = indexer_;
  }
  if (indexer) {
    std::lock_guard lock(queue_mu_);
    // Each entry carries its own copy of the indexer, whose shared pointers keep the store and
    // embedder alive even if SetIndexer replaces them before the worker gets here.
    queue_.emplace_back(*indexer, l);
    // The worker starts with the first lesson to index and once only; the flag is tested and set
    // under queue_mu_, so two concurrent calls cannot start two.
    if (!worker_started_) {
      worker_started_ = true;
      // Indexing drains the queue even while the manager closes; it needs no context.
      worker_.Spawn("index", [this](const base::Context&) { Worker(); });
    }
    queue_cv_.notify_one();
  }
  return base::Ok();
}

void Manager::Worker() {
  std::unique_lock lock(queue_mu_);
  while (true) {
    // Closing alone does not end the loop: it returns only when the queue is empty too, so lessons
    // queued before destruction are still indexed, one at a time and in order.
    queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing with nothing left to index
    auto [indexer, lesson] = std::move(queue_.front());
    queue_.pop_front();
    // Embedding may take long, so it runs unlocked and Store can go on queueing. The entry was
    // moved out and popped first, so nothing refers into the queue meanwhile.
    lock.unlock();
    // A failure is logged and the lesson is not queued again; its JSON file is already written.
    if (auto s = indexer.IndexLearning(base::Context::Background(), lesson); !s) {
      base::log::Printf("[Memory] Warning: Failed to index learning: {}", s.error().message());
    }
    lock.lock();
  }
}

std::string Manager::GetRelevantSystemPromptPart(const base::Context& ctx, const std::string& query) const {
  std::optional<Indexer> indexer;
  std::vector<Learning> all;
  {
    // Copies are taken under the lock so that the search below runs without it and does not hold
    // up Store.
    std::shared_lock lock(mu_);
    indexer = indexer_;
    for (const auto& [_, l] : lessons_) all.push_back(l);
  }
  std::vector<Learning> shown;
  if (indexer && !query.empty()) {
    auto hits = indexer->SearchRelevant(ctx, query, 5);
    // A failed search is treated like one without hits and falls through to the full list.
    if (hits && !hits->empty()) {
      base::log::Printf("[Memory] RAG: Retrieved {} relevant lessons for query: {}", hits->size(), query);
      shown = std::move(*hits);
    }
  }
  // With no hits, 10 lessons are all shown, in key order; with 11 the result is an empty string.
  if (shown.empty()) {
    // A large memory without a relevant hit shows nothing rather than every lesson.
    if (all.size() > 10) return {};
    shown = std::move(all);
  }
  if (shown.empty()) return {};
  std::string out = "\n\n### 🧠 PERSISTENT MEMORY (Context-Relevant Lessons)\n";
  out += "You have learned the following about this project from previous interactions:\n";
  for (const auto& l : shown) out += fmt::format("- [{}]: {}\n", l.Key, l.Value);
  if (memdir_) out += memdir_->GetPromptSection();
  return out;
}

// The empty query skips the search, so this gives all lessons up to 10 and an empty string beyond
// that.
std::string Manager::GetSystemPromptPart() const { return GetRelevantSystemPromptPart(base::Context::Background(), ""); }

}  // namespace quorvane::agent::learnings
