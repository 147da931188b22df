// Workspace memory: a small key-value store of project facts, one JSON file per
// workspace, rewritten whole (atomically) on every change. Anything that looks like a
// secret is refused.
//
// File: <product folder>/memory/<workspace hash>/memory.json, or
// <workspace>/.quorvane/memory.json when QUORVANE_PROJECT_MEMORY is "1" or "true" (any
// case). Layout: {"memories": {"<key>": {"key", "value", "timestamp"}}}, timestamps as
// RFC 3339 local time with nanoseconds.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "protocol/records.hpp"

namespace quorvane::memory {

struct MemoryItem {
  std::string Key;
  std::string Value;
  base::SystemClock::time_point Timestamp;
  bool operator==(const MemoryItem&) const = default;
};

// Prompt part limits.
inline constexpr size_t kPromptFacts = 30;
inline constexpr size_t kSnippetBytes = 800;
inline constexpr const char* kSecretRefusal = "refusing to store secret-looking memory";

// True when the text holds something that looks like a credential: api key, secret,
// token, password, passwd (anywhere, any case), a bearer token, or an OpenAI, GitHub or
// GitLab key prefix followed by a key body.
bool LooksLikeSecret(std::string_view text);

// Where the memory file of `workspace` lives (see above).
std::filesystem::path MemoryFilePath(const std::filesystem::path& workspace);

class Manager {
 public:
  // Creates the file's folder (0755) and loads the file; a missing file is an empty
  // store. Failures: "failed to create config dir: ...", "failed to load memory: ...".
  [[nodiscard]] static base::Result<std::shared_ptr<Manager>> New(const std::filesystem::path& workspace);

  const std::filesystem::path& FilePath() const { return file_; }

  // Stores a fact, replacing one with the same key, and saves. A secret-looking key or
  // value is refused with kSecretRefusal. A save failure is returned; the fact stays.
  [[nodiscard]] base::Status Set(const std::string& key, const std::string& value);
  [[nodiscard]] base::Status SetRaw(const std::string& key, const std::string& value) { return Set(key, value); }
  // The value and whether the key is known.
  std::pair<std::string, bool> Get(const std::string& key) const;
  // Facts whose key or value holds the query (ASCII case ignored; "" matches all), at
  // most `limit` when limit > 0.
  std::vector<MemoryItem> Search(const std::string& query, int limit) const;
  // Search() as scored results: 0.85 for a key hit or 0.5, plus 0.15 for a value hit
  // (0.5 for an empty query); snippets cut at kSnippetBytes followed by "...".
  std::vector<protocol::MemorySearchResult> SearchResults(const std::string& scope, const std::string& query,
                                                          int limit) const;
  // Empties the store and saves.
  [[nodiscard]] base::Status Clear();
  // Stores `text` under "note_<Unix seconds>".
  [[nodiscard]] base::Status AddLegacy(const std::string& text);
  std::vector<MemoryItem> GetAll() const;
  // "\n\n### 🧠 Permanent Memory (Project Facts)\n..." with up to kPromptFacts facts, or
  // "" when there are none.
  std::string GetSystemPromptPart() const;

  explicit Manager(std::filesystem::path file) : file_(std::move(file)) {}

 private:
  [[nodiscard]] base::Status Load();
  [[nodiscard]] base::Status SaveLocked() const;

  std::filesystem::path file_;
  // Set when the file lies in the workspace (project memory): it is then read and written
  // beneath the workspace by the kernel, never through a link the repository carries.
  std::filesystem::path workspace_;
  mutable std::shared_mutex mu_;
  std::map<std::string, MemoryItem> items_;
};

}  // namespace quorvane::memory
