// The user's standing permission rules and the audit of permission answers, kept in
// permissions.json in the product folder and shared by every workspace.
//
// Each process holds the document in memory and answers Decide from it. Every change
// is written back whole: under an advisory lock on "permissions.json.lock" the file is
// read again, this process's change is applied to what is on disk, and the result is
// written atomically with mode 0600. So rules and audit entries that another process
// added meanwhile (the command line while the daemon runs) are kept, and the memory of
// this process picks them up. A file found exactly as a store of this process last wrote
// it is not parsed again: its document is known. A change whose write fails stays in
// memory and is applied again with the next write.
//
// Audit entries are kept and listed with the secrets of command lines masked
// (protocol::RedactCommandLine): an entry is masked when it is added, and entries of an
// older file when they are listed and when the file is next written.
//
// For the command tools a rule matches literally, one part of the command line at a
// time: a stored command or command prefix approves a part only when the part starts
// with it (or equals it), and a line is allowed only when every part is. Parts that
// substitute commands, redirect into files or cannot be read are never allowed by a rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::safeguard {

// "project", "session" or "global"; empty means unrestricted.
using PermissionScope = std::string;
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeSession = "session";
inline constexpr std::string_view kScopeGlobal = "global";

// The store's answer: allow, deny or unknown (no rule applies); in words "allow",
// "deny" and "unknown".
enum class PermissionDecision { kAllow, kDeny, kUnknown };
inline constexpr PermissionDecision kPermissionAllow = PermissionDecision::kAllow;
inline constexpr PermissionDecision kPermissionDeny = PermissionDecision::kDeny;
inline constexpr PermissionDecision kPermissionUnknown = PermissionDecision::kUnknown;
std::string_view ToString(PermissionDecision d);
// The decision a word names, or nullopt for any other text.
std::optional<PermissionDecision> ParsePermissionDecision(std::string_view word);

inline constexpr std::string_view kPermissionsFileName = "permissions.json";
inline constexpr size_t kMaxAuditEntries = 500;

struct PermissionRule {
  std::string ID;             // "id", left out when empty
  std::string Tool;           // "tool": empty or "*" means every tool
  std::string Path;           // "path", left out when empty
  std::string CommandPrefix;  // "command_prefix", left out when empty
  std::string Action;         // "action": "allow" or "deny"; other values never decide
  PermissionScope Scope;      // "scope"
  std::string Project;        // "project", left out when empty
  std::string SessionID;      // "session_id", left out when empty
  int64_t ExpiresAt = 0;      // "expires_at" (Unix seconds), left out when 0 (never)
  int64_t CreatedAt = 0;      // "created_at" (Unix seconds), left out when 0
  bool operator==(const PermissionRule&) const = default;
};

struct PermissionAuditEntry {
  int64_t Timestamp = 0;  // "timestamp" (Unix seconds), always written
  std::string Tool;       // "tool"
  std::string Target;     // "target", left out when empty
  std::string Project;    // "project", left out when empty
  std::string SessionID;  // "session_id", left out when empty
  std::string Decision;   // "decision": "allow" or "deny"
  std::string Source;     // "source"
  std::string Reason;     // "reason", left out when empty
  bool operator==(const PermissionAuditEntry&) const = default;
};

// The file's document.
struct Permissions {
  std::vector<PermissionRule> Rules;        // "rules", always written
  bool RulesNull = false;                   // the file held no list: "rules" is written as null
  std::vector<PermissionAuditEntry> Audit;  // "audit", oldest first; left out when empty
};

// One question put to the store.
struct PermissionCheck {
  std::string Tool;
  std::string Target;     // the path or the command of the call
  std::string Project;    // the caller's working folder
  std::string SessionID;  // "default" when the caller has none
  // The target is a path outside the project (given absolute): only a rule whose path
  // is absolute can allow it, so a rule for "notes.md" never approves
  // "/elsewhere/notes.md" by its last element. Deny rules still match as usual.
  bool Outside = false;
  // The target is a file that holds the agent's own limits (IsGuardedPath): only a rule
  // that names exactly this path, without a pattern, can allow it.
  bool Guarded = false;
};

base::Json ToJson(const PermissionRule& r);
base::Json ToJson(const PermissionAuditEntry& e);
base::Json ToJson(const Permissions& p);
// Reads the file's text; fails on malformed JSON or values of the wrong type.
base::Result<Permissions> ParsePermissions(std::string_view text);

// A rule's path matched against a target as file-name patterns: "" and "*" match all,
// a trailing "*" matches by prefix, else a glob over the whole target or its last
// element.
bool RulePathMatches(std::string_view pattern, std::string_view target);

class PermissionStore {
 public:
  // A store over `path` with an empty document; nothing is read (NewPermissionStoreAt).
  explicit PermissionStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Reads the file; a read failure is returned unchanged (a missing file has the
  // not-found kind). Rules without an id get one and the file is written again.
  base::Status Load();
  // Writes the document (merged with the file as described above).
  base::Status Save();

  // Adds the rule, or replaces the stored one with the same tool, path, command prefix,
  // scope, project and session id. Refuses an allow rule for a command tool whose
  // prefix is too broad to keep.
  base::Status AddRule(PermissionRule rule);
  base::Status RemoveRule(std::string_view id);

  PermissionDecision Decide(const PermissionCheck& check) const;
  bool IsAllowed(std::string_view tool, std::string_view target) const;

  base::Status AppendAudit(PermissionAuditEntry entry);
  base::Status ClearAudit();

  std::vector<PermissionRule> ListRules() const;
  std::vector<PermissionAuditEntry> ListAudit() const;

  // Changes each time the rules Decide reads change (a load or a change that made them
  // differ); an audit entry leaves it as it was.
  uint64_t Revision() const { return revision_.load(); }

 private:
  struct Op {
    enum Kind { kNone, kFillIds, kAdd, kRemove, kAudit, kClearAudit } kind = kNone;
    PermissionRule rule;
    std::string id;
    PermissionAuditEntry entry;
  };
  static base::Status Apply(Op& op, Permissions& doc, bool first);
  // Makes `next` the document, moving the revision when its rules differ.
  void Adopt(Permissions next);
  base::Status Change(Op op);
  PermissionDecision DecideCommand(const PermissionCheck& check, int64_t now) const;

  std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Permissions doc_;
  std::vector<Op> pending_;  // changes not yet written
  std::atomic<uint64_t> revision_{0};
};

// The store in the product folder (~/.quorvane).
base::Result<std::unique_ptr<PermissionStore>> NewPermissionStore();
// The store in `dir` (created with mode 0700); a missing file is written at once.
base::Result<std::unique_ptr<PermissionStore>> NewPermissionStoreAt(const std::filesystem::path& dir);

}  // namespace quorvane::safeguard
