/*
 * Holds project facts in a map sorted by key and mirrors it to one JSON file. Manager::New chooses
 * the file, prepares its folder and loads it; after that, reads are answered from memory, and Set
 * and Clear change the map and rewrite the file under one exclusive lock. When project memory is
 * switched on, the file lies inside the workspace and is opened relative to it, with a check that
 * its real path is the expected one. Keys and values pass a pattern check in Set before they are
 * stored.
 */
#include "memory/memory.hpp"

#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::memory {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Compiled once, on first use; initialization of a local static is thread-safe. The plain words
// match inside longer ones, so "tokenizer" counts as well, whereas "bearer" needs white space and
// at least 16 further characters to match.
const RE2& SecretPattern() {
  static const RE2 re(
      R"((?i)(api[_-]?key|secret|token|password|passwd|bearer\s+[a-z0-9._-]{16,}|sk-[a-z0-9]{20,}|ghp_[a-z0-9]{20,}|glpat-[a-z0-9_-]{20,}))");
  return re;
}

// "1", "true" and "TRUE" switch it on; other values, such as "yes", do not. The variable is read
// anew at each call.
bool ProjectMemoryEnabled() {
  std::string v = platform::env::Get("QUORVANE_PROJECT_MEMORY");
  return v == "1" || base::EqualFold(v, "true");
}

// The key is stored inside the record as well as being its name in "memories".
Json ItemJson(const MemoryItem& item) {
  Json j = Json::object();
  j["key"] = item.Key;
  j["value"] = item.Value;
  j["timestamp"] = base::FormatRFC3339Nano(item.Timestamp);
  return j;
}

// Fails on the first malformed entry instead of skipping it, because the next save rewrites the
// file from the map and a skipped entry would be lost for good.
base::Result<std::map<std::string, MemoryItem>> DecodeStore(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return base::Fail("memory file is not a JSON object");
  std::map<std::string, MemoryItem> items;
  const Json* memories = base::json::Find(doc, "memories");
  if (memories == nullptr || memories->is_null()) return items;
  if (!memories->is_object()) return base::Fail("\"memories\" is not an object");
  for (const auto& [name, value] : memories->items()) {
    if (!value.is_object()) return base::Fail(fmt::format("memory {:?} is not an object", name));
    MemoryItem item;
    for (const char* field : {"key", "value", "timestamp"}) {
      const Json* f = base::json::Find(value, field);
      // Missing and null fields are accepted; a number or an object in their place is an error.
      if (f != nullptr && !f->is_string() && !f->is_null()) {
        return base::Fail(fmt::format("memory {:?}: {} is not a string", name, field));
      }
    }
    item.Key = base::json::GetString(value, "key");
    item.Value = base::json::GetString(value, "value");
    std::string stamp = base::json::GetString(value, "timestamp");
    // Without a timestamp the item keeps the default time point, the clock's epoch.
    if (!stamp.empty()) {
      auto t = base::ParseRFC3339(stamp);
      if (!t) return base::Fail(fmt::format("memory {:?}: invalid timestamp {:?}", name, stamp));
      item.Timestamp = *t;
    }
    // Indexed by the name in the object, not by the inner "key"; Set writes the two alike.
    items.emplace(name, std::move(item));
  }
  return items;
}

}  // namespace

bool LooksLikeSecret(std::string_view text) {
  // Passes the length along, since a string_view need not end in a null character.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), SecretPattern());
}

// The project file relative to the workspace, as the Beneath calls need it. It must name the same
// file as the first branch of MemoryFilePath.
constexpr std::string_view kProjectMemoryFile = ".quorvane/memory.json";

fs::path MemoryFilePath(const fs::path& workspace) {
  if (ProjectMemoryEnabled()) return workspace / ".quorvane" / "memory.json";
  return paths::GetGlobalDir() / "memory" / paths::GetWorkspaceHash(workspace) / "memory.json";
}

base::Result<std::shared_ptr<Manager>> Manager::New(const fs::path& workspace) {
  // Compile the pattern before the first fact arrives.
  (void)SecretPattern();
  // make_shared builds the object from outside the class, which is why the constructor is public
  // although New is what prepares and loads a store.
  auto mgr = std::make_shared<Manager>(MemoryFilePath(workspace));
  if (ProjectMemoryEnabled()) {
    // Must be set before Load and any save: both use an empty `workspace_` as the sign that the
    // file lies in the global folder.
    mgr->workspace_ = workspace;
    auto ws = platform::Beneath::Open(workspace);
    if (!ws) return base::Fail(base::Error::Wrap("failed to create config dir", ws.error()));
    // Opened and let go without writing anything, so a path that cannot be written shows up at
    // start and not at the first save.
    if (auto target = ws->OpenForWrite(kProjectMemoryFile, true); !target) {
      return base::Fail(base::Error::Wrap("failed to create config dir", target.error()));
    }
  } else if (auto st = platform::MakeDirs(mgr->file_.parent_path(), 0755); !st) {
    return base::Fail(base::Error::Wrap("failed to create config dir", st.error()));
  }
  if (auto st = mgr->Load(); !st) return base::Fail(base::Error::Wrap("failed to load memory", st.error()));
  return mgr;
}

base::Status Manager::Load() {
  // Both ways of reading end in one result, so a missing file is treated the same for the global
  // and the workspace store.
  auto text = [&]() -> base::Result<std::string> {
    if (workspace_.empty()) return platform::ReadFile(file_);
    auto ws = platform::Beneath::Open(workspace_);
    if (!ws) return base::Fail(ws.error());
    auto file = ws->OpenRead(kProjectMemoryFile);
    if (!file) return base::Fail(file.error());
    // If ".quorvane" or the file is a link, even to another place in the workspace, the real path
    // differs from the expected one and the file is refused.
    if (!file->is_regular() || file->real() != ws->root() / kProjectMemoryFile) {
      return base::Fail(base::Errorf("{} is no file of the workspace's own", kProjectMemoryFile));
    }
    return file->ReadAll();
  }();
  if (!text) {
    if (text.error().IsNotFound()) return base::Ok();
    return base::Fail(text.error());
  }
  auto items = DecodeStore(*text);
  if (!items) return base::Fail(items.error());
  // Taken only once the text has been decoded; a failed load leaves the map untouched.
  std::unique_lock lock(mu_);
  items_ = std::move(*items);
  return base::Ok();
}

// The caller must hold `mu_` exclusively, and this must not lock it again because the mutex is not
// recursive. Keeping it through the write also makes file versions follow the order of changes in
// memory.
base::Status Manager::SaveLocked() const {
  Json memories = Json::object();
  for (const auto& [key, item] : items_) memories[key] = ItemJson(item);
  Json doc = Json::object();
  doc["memories"] = std::move(memories);
  if (workspace_.empty()) return platform::WriteFileAtomic(file_, base::json::Dump(doc, 2), 0644);
  auto ws = platform::Beneath::Open(workspace_);
  if (!ws) return base::Fail(ws.error());
  auto target = ws->OpenForWrite(kProjectMemoryFile, true);
  if (!target) return base::Fail(target.error());
  // Into the workspace's own folder, under the file's own name: a link there is
  // replaced, never followed.
  if (target->real() != ws->root() / kProjectMemoryFile) {
    return base::Fail(base::Errorf("{} is reached through a link", kProjectMemoryFile));
  }
  return target->Write(base::json::Dump(doc, 2), 0644);
}

base::Status Manager::Set(const std::string& key, const std::string& value) {
  if (LooksLikeSecret(key) || LooksLikeSecret(value)) return base::Fail(kSecretRefusal);
  std::unique_lock lock(mu_);
  // Goes into the map before the save, so a fact whose save failed is written by the next one that
  // succeeds.
  items_[key] = MemoryItem{key, value, base::SystemClock::now()};
  return SaveLocked();
}

// The flag tells an unknown key from one stored with an empty value.
std::pair<std::string, bool> Manager::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return {"", false};
  return {it->second.Value, true};
}

std::vector<MemoryItem> Manager::Search(const std::string& query, int limit) const {
  std::string q = base::ToLower(query);
  std::vector<MemoryItem> out;
  std::shared_lock lock(mu_);
  for (const auto& [_, item] : items_) {
    // Facts are visited in key order, so a limit keeps the first matches by key, not the newest or
    // the best. Zero or a negative limit means no limit.
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    if (base::Contains(base::ToLower(item.Key), q) || base::Contains(base::ToLower(item.Value), q)) {
      out.push_back(item);
    }
  }
  return out;
}

std::vector<protocol::MemorySearchResult> Manager::SearchResults(const std::string& scope, const std::string& query,
                                                                 int limit) const {
  std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<protocol::MemorySearchResult> out;
  for (const auto& item : Search(query, limit)) {
    // A hit in both key and value scores 0.85 + 0.15 = 1.0, in the key alone 0.85, in the value
    // alone 0.5 + 0.15 = 0.65. Results stay in key order and are not sorted by score.
    double score = 0.5;
    if (!q.empty()) {
      score = base::Contains(base::ToLower(item.Key), q) ? 0.85 : 0.5;
      if (base::Contains(base::ToLower(item.Value), q)) score += 0.15;
    }
    protocol::MemorySearchResult r;
    r.Scope = scope;
    r.Key = item.Key;
    r.Path = file_.string();
    // A value of exactly 800 bytes is kept whole; at 801 it is cut and gets the dots, which come
    // on top of the limit.
    if (item.Value.size() > kSnippetBytes) {
      r.Snippet = std::string(base::TruncateUTF8(item.Value, kSnippetBytes)) + "...";
    } else {
      r.Snippet = item.Value;
    }
    r.Score = score;
    r.Timestamp = base::UnixMilli(item.Timestamp);
    out.push_back(std::move(r));
  }
  return out;
}

// The file remains, holding an empty "memories" object.
base::Status Manager::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
  return SaveLocked();
}

// Goes through Set, so text that looks like a secret is refused here too.
base::Status Manager::AddLegacy(const std::string& text) {
  return Set(fmt::format("note_{}", base::UnixSeconds()), text);
}

std::vector<MemoryItem> Manager::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<MemoryItem> out;
  out.reserve(items_.size());
  for (const auto& [_, item] : items_) out.push_back(item);
  return out;
}

std::string Manager::GetSystemPromptPart() const {
  // Works on a copy, so the lock is not held while the text is built.
  auto all = GetAll();
  if (all.empty()) return "";
  std::string out = "\n\n### 🧠 Permanent Memory (Project Facts)\nRetrieved from Quorvane workspace memory storage:\n";
  for (size_t i = 0; i < all.size(); ++i) {
    // With 30 facts the loop ends without the marker; with 31 the first 30 by key are listed and
    // the marker stands for the rest. Values are not shortened here, so the limit is on the number
    // of facts, not on the length of the text.
    if (i == kPromptFacts) {
      out += "... (more memories hidden)\n";
      break;
    }
    out += fmt::format("- **{}**: {}\n", all[i].Key, all[i].Value);
  }
  return out;
}

}  // namespace quorvane::memory
