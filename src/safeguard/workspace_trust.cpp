/*
 * Decides whether a workspace's scripts may run by comparing their present bytes with digests kept
 * in a JSON record. Trust hashes the listed scripts and merges them into the record, CheckScript
 * reads record and script afresh and compares, and Revoke overwrites the record with an untrusted,
 * empty one. Approving and checking share Key and ScriptBytes, so both name and read a script in
 * the same way. The two writers take a lock file beside the record; the readers take no lock and
 * depend on the record being replaced atomically.
 */
#include "safeguard/workspace_trust.hpp"

#include <chrono>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

// Far above any hook script or settings file a workspace approves.
constexpr uint64_t kMaxScriptBytes = uint64_t{16} << 20;

struct Record {
  bool trusted = false;
  base::Json scripts = base::Json::object();  // key -> sha256 hex
};

// Fails closed: a record that is missing, unreadable or not a JSON object gives the default
// Record, untrusted and without approvals. Digests that are not strings are dropped, which lets
// CheckScript take the value as a string without testing its type.
Record ReadRecord(const fs::path& path) {
  Record r;
  auto text = platform::ReadFile(path);
  if (!text) return r;
  auto j = base::json::Parse(*text);
  if (!j || !j->is_object()) return r;
  r.trusted = base::json::GetBool(*j, "trusted");
  if (const base::Json* s = base::json::Find(*j, "scripts"); s && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (it.value().is_string()) r.scripts[it.key()] = it.value();
    }
  }
  return r;
}

// A script's bytes for its digest: one in the workspace read beneath it, one outside
// by its path; either opened without blocking, and read only when it is a regular file.
base::Result<std::string> ScriptBytes(const fs::path& workspace, const fs::path& abs) {
  const fs::path rel = abs.lexically_relative(workspace);
  // With workspace /w, /w/a.sh gives "a.sh" and is read beneath it, while /x/b.sh gives
  // "../x/b.sh" and is read by its path. The comparison is of path text only.
  if (!rel.empty() && *rel.begin() != "..") {
    return platform::ReadFileBeneath(workspace, rel, kMaxScriptBytes);
  }
  auto file = platform::OpenReadAnywhere(abs);
  if (!file) return base::Fail(file.error());
  if (!file->is_regular()) return base::Fail(base::Errorf("{}: not a regular file", abs.string()));
  return file->ReadAll();
}

}  // namespace

WorkspaceTrust::WorkspaceTrust(fs::path workspace, fs::path record_dir) : workspace_(std::move(workspace)) {
  auto abs = paths::Abs(workspace_.string());
  // Made absolute before the hash is taken, because the record's file name comes from this path.
  // If that fails, the path stays as it was given.
  if (abs) workspace_ = *abs;
  record_ = record_dir / (paths::GetWorkspaceHash(workspace_) + ".json");
}

WorkspaceTrust WorkspaceTrust::ForWorkspace(const fs::path& workspace) {
  return ForWorkspace(workspace, paths::GetGlobalDir());
}

WorkspaceTrust WorkspaceTrust::ForWorkspace(const fs::path& workspace, const fs::path& product_dir) {
  return WorkspaceTrust(workspace, product_dir / "trust");
}

fs::path WorkspaceTrust::Resolve(const fs::path& script) const {
  return script.is_absolute() ? script : workspace_ / script;
}

std::string WorkspaceTrust::Key(const fs::path& script) const {
  std::string abs = paths::Clean(Resolve(script).string());
  std::string root = workspace_.string();
  // The slash is part of the match: under root /work, /work/a.sh becomes "a.sh", but /work2/a.sh
  // keeps its full path.
  if (abs.size() > root.size() + 1 && abs.compare(0, root.size() + 1, root + "/") == 0) {
    return abs.substr(root.size() + 1);
  }
  return abs;
}

bool WorkspaceTrust::IsTrusted() const { return ReadRecord(record_).trusted; }

base::Status WorkspaceTrust::CheckScript(const fs::path& script) const {
  Record r = ReadRecord(record_);
  if (!r.trusted) return base::Fail(base::Errorf("workspace {} is not trusted", workspace_.string()));
  std::string key = Key(script);
  auto it = r.scripts.find(key);
  if (it == r.scripts.end()) return base::Fail(base::Errorf("script {} has not been approved", key));
  auto content = ScriptBytes(workspace_, paths::Clean(Resolve(script).string()));
  if (!content) return base::Fail(base::Error::Wrap(fmt::format("script {}", key), content.error()));
  if (base::Sha256Hex(*content) != it.value().get<std::string>()) {
    return base::Fail(base::Errorf("script {} changed since it was approved", key));
  }
  return base::Ok();
}

base::Result<std::string> WorkspaceTrust::ReadScript(const fs::path& script) const {
  return ScriptBytes(workspace_, paths::Clean(Resolve(script).string()));
}

base::Status WorkspaceTrust::Trust(const std::vector<fs::path>& scripts) {
  if (auto st = platform::MakeDirs(record_.parent_path(), 0700); !st) return st;
  auto lock = platform::FileLock::Acquire(record_.string() + ".lock", std::chrono::seconds(10));
  if (!lock) return base::Fail(lock.error());
  // Read under the lock, so approvals another process has just written are merged with these and
  // not lost.
  Record r = ReadRecord(record_);
  r.trusted = true;
  for (const auto& s : scripts) {
    auto content = ScriptBytes(workspace_, paths::Clean(Resolve(s).string()));
    // One unreadable script ends the call before the write, so none of the listed scripts is
    // approved.
    if (!content) return base::Fail(base::Error::Wrap(fmt::format("script {}", Key(s)), content.error()));
    r.scripts[Key(s)] = base::Sha256Hex(*content);
  }
  base::Json doc = base::Json::object();
  doc["workspace"] = workspace_.string();
  doc["trusted"] = true;
  doc["scripts"] = r.scripts;
  return platform::WriteFileAtomic(record_, base::json::Dump(doc, 2), 0600);
}

base::Status WorkspaceTrust::Revoke() {
  if (auto st = platform::MakeDirs(record_.parent_path(), 0700); !st) return st;
  auto lock = platform::FileLock::Acquire(record_.string() + ".lock", std::chrono::seconds(10));
  if (!lock) return base::Fail(lock.error());
  // Built without reading the old record, so a later Trust starts with no approvals.
  base::Json doc = base::Json::object();
  doc["workspace"] = workspace_.string();
  doc["trusted"] = false;
  doc["scripts"] = base::Json::object();
  return platform::WriteFileAtomic(record_, base::json::Dump(doc, 2), 0600);
}

}  // namespace quorvane::safeguard
