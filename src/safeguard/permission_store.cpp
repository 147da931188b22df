#include "safeguard/permission_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/digest.hpp"
#include "base/glob.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "protocol/redact.hpp"
#include "safeguard/command_analysis.hpp"
#include "safeguard/command_safety.hpp"

namespace quorvane::safeguard {
namespace {

namespace json = base::json;
using base::Json;

constexpr auto kLockTimeout = std::chrono::seconds(10);

// The actions of a stored rule. The field stays text: a rule with any other action is
// kept as written and never decides.
constexpr std::string_view kActionAllow = "allow";
constexpr std::string_view kActionDeny = "deny";

// The tools whose target is a shell command line.
bool IsCommandTool(std::string_view tool) { return tool == "execute_command" || tool == "run_command"; }

// --- JSON ------------------------------------------------------------------------------

base::Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(fmt::format("invalid value for \"{}\": expected a string", key));
  out = v->get<std::string>();
  return {};
}

base::Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Fail(fmt::format("invalid value for \"{}\": number out of range", key));
    }
    out = v->get<int64_t>();
    return {};
  }
  return base::Fail(fmt::format("invalid value for \"{}\": expected an integer", key));
}

base::Result<PermissionRule> RuleFromJson(const Json& j) {
  PermissionRule r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail("invalid rule: expected an object");
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &r.ID},
                            {"tool", &r.Tool},
                            {"path", &r.Path},
                            {"command_prefix", &r.CommandPrefix},
                            {"action", &r.Action},
                            {"scope", &r.Scope},
                            {"project", &r.Project},
                            {"session_id", &r.SessionID}}) {
    if (auto st = ReadString(j, key, *field); !st) return base::Fail(st.error());
  }
  if (auto st = ReadInt(j, "expires_at", r.ExpiresAt); !st) return base::Fail(st.error());
  if (auto st = ReadInt(j, "created_at", r.CreatedAt); !st) return base::Fail(st.error());
  return r;
}

base::Result<PermissionAuditEntry> AuditFromJson(const Json& j) {
  PermissionAuditEntry e;
  if (j.is_null()) return e;
  if (!j.is_object()) return base::Fail("invalid audit entry: expected an object");
  if (auto st = ReadInt(j, "timestamp", e.Timestamp); !st) return base::Fail(st.error());
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"tool", &e.Tool},
                            {"target", &e.Target},
                            {"project", &e.Project},
                            {"session_id", &e.SessionID},
                            {"decision", &e.Decision},
                            {"source", &e.Source},
                            {"reason", &e.Reason}}) {
    if (auto st = ReadString(j, key, *field); !st) return base::Fail(st.error());
  }
  return e;
}

// --- path patterns ------------------------------------------------------------------------

constexpr char kSeparator = '/';

// The last element of a path ("." for an empty one, "/" for only separators).
std::string_view LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == kSeparator) p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind(kSeparator);
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// --- rules ------------------------------------------------------------------------------

bool SameRule(const PermissionRule& a, const PermissionRule& b) {
  return a.Tool == b.Tool && a.Path == b.Path && a.CommandPrefix == b.CommandPrefix && a.Scope == b.Scope &&
         a.Project == b.Project && a.SessionID == b.SessionID;
}

// Expiry, tool and scope: whether the rule speaks about this check at all.
bool Applies(const PermissionRule& r, const PermissionCheck& c, int64_t now) {
  if (r.ExpiresAt != 0 && now >= r.ExpiresAt) return false;
  if (!r.Tool.empty() && r.Tool != "*" && r.Tool != c.Tool) return false;
  if (r.Scope.empty() || r.Scope == kScopeGlobal) return true;
  if (r.Scope == kScopeProject) return r.Project.empty() || r.Project == c.Project;
  if (r.Scope == kScopeSession) return !r.SessionID.empty() && r.SessionID == c.SessionID;
  return false;
}

bool TargetMatches(const PermissionRule& r, std::string_view target) {
  if (!r.CommandPrefix.empty()) return base::StartsWith(target, r.CommandPrefix);
  return RulePathMatches(r.Path, target);
}

// A rule whose text matches any command line: no prefix and a path that is empty or
// "*", or the prefix "*" itself (a blank one counts as empty).
bool AllowsEveryCommand(const PermissionRule& r) {
  std::string_view prefix = base::TrimSpace(r.CommandPrefix);
  if (prefix == "*") return true;
  if (!prefix.empty()) return false;
  std::string_view path = base::TrimSpace(r.Path);
  return path.empty() || path == "*";
}

// Every command line unasked is a setting the user turns on knowingly, never a rule.
constexpr std::string_view kEveryCommandRefusal =
    "a rule for every command (no command prefix, or \"*\") is too broad or unsafe to persist; approve a more "
    "specific command instead, or allow every command on purpose with `quorvane config set "
    "auto_approval.execute_all_commands true` and `quorvane config set auto_approval.enabled true`";

// An audit entry as it may be kept and shown: no token of a command line in its target
// or reason (a command's "Authorization: Bearer ..." header, a "--password=" flag).
void MaskAudit(PermissionAuditEntry& e) {
  e.Target = protocol::RedactCommandLine(e.Target);
  e.Reason = protocol::RedactCommandLine(e.Reason);
}

bool IsAbsoluteRulePath(std::string_view p) {
  p = base::TrimSpace(p);
  return !p.empty() && (p.front() == '/' || (p.size() > 2 && p[1] == ':' && (p[2] == '/' || p[2] == '\\')));
}

bool HasPatternChars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The rule names the target itself: a path without a pattern, equal once cleaned.
bool NamesExactly(const PermissionRule& r, std::string_view target) {
  const std::string_view path = base::TrimSpace(r.Path);
  if (!r.CommandPrefix.empty() || path.empty() || HasPatternChars(path)) return false;
  return paths::Clean(path) == paths::Clean(base::TrimSpace(target));
}

// A deny rule against a command line: the plain test on the whole text, and the
// same text looked for in what each part actually runs.
bool DenyMatchesCommand(const PermissionRule& r, std::string_view target, const detail::LineFacts& facts) {
  if (TargetMatches(r, target)) return true;
  std::string literal = detail::NormalizePattern(r.CommandPrefix.empty() ? r.Path : r.CommandPrefix);
  if (literal.empty()) return false;
  const bool prefix = !r.CommandPrefix.empty();
  if (!prefix && HasPatternChars(r.Path)) return false;
  for (const auto& part : facts.parts) {
    for (const auto& form : part.forms) {
      if (prefix) {
        if (detail::LongestCertainMatch(form, {literal}, PrefixEnd::kAnyByte) > 0) return true;
      } else if (form.text == literal &&
                 std::none_of(form.unsure.begin(), form.unsure.end(), [](unsigned char u) { return u != 0; })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// --- encoding ------------------------------------------------------------------------------

Json ToJson(const PermissionRule& r) {
  Json j = Json::object();
  json::PutNonEmpty(j, "id", r.ID);
  j["tool"] = r.Tool;
  json::PutNonEmpty(j, "path", r.Path);
  json::PutNonEmpty(j, "command_prefix", r.CommandPrefix);
  j["action"] = r.Action;
  j["scope"] = r.Scope;
  json::PutNonEmpty(j, "project", r.Project);
  json::PutNonEmpty(j, "session_id", r.SessionID);
  json::PutNonZero(j, "expires_at", r.ExpiresAt);
  json::PutNonZero(j, "created_at", r.CreatedAt);
  return j;
}

Json ToJson(const PermissionAuditEntry& e) {
  Json j = Json::object();
  j["timestamp"] = e.Timestamp;
  j["tool"] = e.Tool;
  json::PutNonEmpty(j, "target", e.Target);
  json::PutNonEmpty(j, "project", e.Project);
  json::PutNonEmpty(j, "session_id", e.SessionID);
  j["decision"] = e.Decision;
  j["source"] = e.Source;
  json::PutNonEmpty(j, "reason", e.Reason);
  return j;
}

Json ToJson(const Permissions& p) {
  Json j = Json::object();
  if (p.RulesNull) {
    j["rules"] = nullptr;
  } else {
    Json rules = Json::array();
    for (const auto& r : p.Rules) rules.push_back(ToJson(r));
    j["rules"] = std::move(rules);
  }
  if (!p.Audit.empty()) {
    Json audit = Json::array();
    for (const auto& e : p.Audit) audit.push_back(ToJson(e));
    j["audit"] = std::move(audit);
  }
  return j;
}

base::Result<Permissions> ParsePermissions(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("invalid document: expected an object");
  Permissions p;
  const Json* rules = json::Find(*doc, "rules");
  if (!rules || rules->is_null()) {
    p.RulesNull = true;
  } else if (!rules->is_array()) {
    return base::Fail("invalid value for \"rules\": expected a list");
  } else {
    for (const auto& r : *rules) {
      auto rule = RuleFromJson(r);
      if (!rule) return base::Fail(rule.error());
      p.Rules.push_back(std::move(*rule));
    }
  }
  const Json* audit = json::Find(*doc, "audit");
  if (audit && !audit->is_null()) {
    if (!audit->is_array()) return base::Fail("invalid value for \"audit\": expected a list");
    for (const auto& e : *audit) {
      auto entry = AuditFromJson(e);
      if (!entry) return base::Fail(entry.error());
      p.Audit.push_back(std::move(*entry));
    }
  }
  return p;
}

bool RulePathMatches(std::string_view pattern, std::string_view target) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern == target) return true;
  if (base::EndsWith(pattern, "*") && base::StartsWith(target, pattern.substr(0, pattern.size() - 1))) return true;
  if (base::GlobMatch(pattern, target)) return true;
  std::string_view last = LastElement(target);
  return last != target && base::GlobMatch(pattern, last);
}

// --- store ---------------------------------------------------------------------------------

namespace {

// The document behind the text a store of this process last wrote to each file. A store
// that finds the file as it was written (the same store, or another one over the same
// file) takes the document from here instead of parsing and masking the text again: an
// audit line then costs no reading of the whole audit.
struct Written {
  std::string text;
  Permissions doc;
};

std::mutex& WrittenMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<const Written>, std::less<>>& WrittenFiles() {
  static std::map<std::string, std::shared_ptr<const Written>, std::less<>> files;
  return files;
}

bool AllValidUTF8(const Permissions& doc) {
  auto valid = [](const auto&... s) { return (base::ValidUTF8(s) && ...); };
  for (const auto& r : doc.Rules) {
    if (!valid(r.ID, r.Tool, r.Path, r.CommandPrefix, r.Action, r.Scope, r.Project, r.SessionID)) return false;
  }
  for (const auto& e : doc.Audit) {
    if (!valid(e.Tool, e.Target, e.Project, e.SessionID, e.Decision, e.Source, e.Reason)) return false;
  }
  return true;
}

// The document `text` was written from, when a store of this process wrote it last.
std::shared_ptr<const Written> KnownDocument(const std::filesystem::path& path, std::string_view text) {
  std::lock_guard lock(WrittenMu());
  auto it = WrittenFiles().find(path.string());
  if (it == WrittenFiles().end() || it->second->text != text) return nullptr;
  return it->second;
}

void RememberDocument(const std::filesystem::path& path, std::string text, const Permissions& doc) {
  std::shared_ptr<const Written> written;
  // Text that is not UTF-8 is written cleaned, so it would read back otherwise.
  if (AllValidUTF8(doc)) written = std::make_shared<const Written>(Written{std::move(text), doc});
  std::lock_guard lock(WrittenMu());
  if (written) {
    WrittenFiles()[path.string()] = std::move(written);
  } else {
    WrittenFiles().erase(path.string());
  }
}

}  // namespace

PermissionStore::PermissionStore(std::filesystem::path path) : path_(std::move(path)) {}

void PermissionStore::Adopt(Permissions next) {
  // The revision names the rules: an audit line leaves them as they were.
  if (next.Rules != doc_.Rules) revision_.fetch_add(1);
  doc_ = std::move(next);
}

base::Status PermissionStore::Apply(Op& op, Permissions& doc, bool first) {
  switch (op.kind) {
    case Op::kNone:
      return {};
    case Op::kFillIds:
      for (auto& r : doc.Rules) {
        if (r.ID.empty()) r.ID = base::NewUUID();
      }
      return {};
    case Op::kAdd: {
      auto& rules = doc.Rules;
      doc.RulesNull = false;
      auto same = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return SameRule(r, op.rule); });
      if (same == rules.end() && !op.rule.ID.empty()) {
        // Written before (an earlier attempt of this change) or an edit of a known rule.
        same = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.ID == op.rule.ID; });
      }
      if (same != rules.end()) {
        if (op.rule.ID.empty()) op.rule.ID = same->ID;
        *same = op.rule;
        return {};
      }
      if (op.rule.ID.empty()) op.rule.ID = base::NewUUID();
      rules.push_back(op.rule);
      return {};
    }
    case Op::kRemove: {
      auto& rules = doc.Rules;
      auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.ID == op.id; });
      if (it == rules.end()) {
        // Another process may have removed it meanwhile; only the first attempt reports.
        if (first) return base::Fail(fmt::format("permission rule {} not found", op.id));
        return {};
      }
      rules.erase(it);
      doc.RulesNull = false;
      return {};
    }
    case Op::kAudit:
      doc.Audit.push_back(op.entry);
      if (doc.Audit.size() > kMaxAuditEntries) {
        doc.Audit.erase(doc.Audit.begin(),
                        doc.Audit.begin() + static_cast<std::ptrdiff_t>(doc.Audit.size() - kMaxAuditEntries));
      }
      return {};
    case Op::kClearAudit:
      doc.Audit.clear();
      return {};
  }
  return {};
}

// Runs under the write lock. Reads the file again under the advisory lock, applies the
// changes not yet written and then `op`, and writes the result.
base::Status PermissionStore::Change(Op op) {
  auto lock_path = path_;
  lock_path += ".lock";
  auto dir = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
  if (auto st = platform::MakeDirs(dir, 0700); !st) return st;
  auto lock = platform::FileLock::Acquire(lock_path, kLockTimeout, 0600);
  if (!lock) {
    Permissions next = doc_;
    if (auto st = Apply(op, next, true); !st) return st;
    Adopt(std::move(next));
    pending_.push_back(std::move(op));
    return base::Fail(base::Error::Wrap("failed to lock permissions.json", lock.error()));
  }

  Permissions next;
  auto text = platform::ReadFile(path_);
  std::optional<Permissions> disk;
  // The file as a store of this process wrote it: its document is known, masked.
  auto known = text ? KnownDocument(path_, *text) : nullptr;
  if (known) {
    disk = known->doc;
  } else if (text) {
    if (auto parsed = ParsePermissions(*text)) disk = std::move(*parsed);
  } else if (text.error().IsNotFound()) {
    disk = Permissions{};  // removed (or never written): start from an empty list
  }
  if (disk) {
    next = std::move(*disk);
    for (auto& p : pending_) base::log::Dropped(Apply(p, next, false), "pending permission change");
  } else {
    // Unreadable or broken on disk: write what this process knows.
    next = doc_;
  }
  if (auto st = Apply(op, next, true); !st) {
    Adopt(std::move(next));
    return st;
  }
  // Older entries leave the file masked too; new ones were masked when they were added.
  if (!known) {
    for (auto& e : next.Audit) MaskAudit(e);
  }
  std::string data = json::Dump(ToJson(next), 2);
  auto written = platform::WriteFileAtomic(path_, data, 0600);
  if (written) RememberDocument(path_, std::move(data), next);
  Adopt(std::move(next));
  if (!written) {
    pending_.push_back(std::move(op));
    return written;
  }
  pending_.clear();
  return {};
}

base::Status PermissionStore::Load() {
  std::unique_lock lock(mu_);
  auto text = platform::ReadFile(path_);
  if (!text) return base::Fail(text.error());
  auto parsed = ParsePermissions(*text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to parse permissions.json", parsed.error()));
  bool missing_ids =
      std::any_of(parsed->Rules.begin(), parsed->Rules.end(), [](const auto& r) { return r.ID.empty(); });
  if (missing_ids) return Change(Op{Op::kFillIds});
  Permissions next = std::move(*parsed);
  for (auto& p : pending_) base::log::Dropped(Apply(p, next, false), "pending permission change");
  Adopt(std::move(next));
  return {};
}

base::Status PermissionStore::Save() {
  std::unique_lock lock(mu_);
  return Change(Op{});
}

base::Status PermissionStore::AddRule(PermissionRule rule) {
  std::unique_lock lock(mu_);
  if (rule.Scope.empty()) rule.Scope = kScopeProject;
  if (rule.Action.empty()) rule.Action = kActionAllow;
  if (rule.CreatedAt == 0) rule.CreatedAt = base::UnixSeconds();
  // Refused for every rule that reaches command calls, wildcard tools included.
  const bool command_rule = IsCommandTool(rule.Tool) || rule.Tool.empty() || rule.Tool == "*";
  if (rule.Action == kActionAllow && command_rule) {
    if (AllowsEveryCommand(rule)) return base::Fail(std::string(kEveryCommandRefusal));
    if (!rule.CommandPrefix.empty() && IsRiskyCommandApprovalPrefix(rule.CommandPrefix)) {
      return base::Fail(
          fmt::format("command prefix {} is too broad or unsafe to persist; approve a more specific command instead",
                      base::Quote(rule.CommandPrefix)));
    }
  }
  Op op{Op::kAdd};
  op.rule = std::move(rule);
  return Change(std::move(op));
}

base::Status PermissionStore::RemoveRule(std::string_view id) {
  if (base::TrimSpace(id).empty()) return base::Fail("permission rule id is required");
  std::unique_lock lock(mu_);
  Op op{Op::kRemove};
  op.id = std::string(id);
  return Change(std::move(op));
}

base::Status PermissionStore::AppendAudit(PermissionAuditEntry entry) {
  std::unique_lock lock(mu_);
  if (entry.Timestamp == 0) entry.Timestamp = base::UnixSeconds();
  MaskAudit(entry);
  Op op{Op::kAudit};
  op.entry = std::move(entry);
  return Change(std::move(op));
}

base::Status PermissionStore::ClearAudit() {
  std::unique_lock lock(mu_);
  return Change(Op{Op::kClearAudit});
}

std::vector<PermissionRule> PermissionStore::ListRules() const {
  std::shared_lock lock(mu_);
  return doc_.Rules;
}

std::vector<PermissionAuditEntry> PermissionStore::ListAudit() const {
  std::shared_lock lock(mu_);
  std::vector<PermissionAuditEntry> audit = doc_.Audit;
  for (auto& e : audit) MaskAudit(e);  // entries written before they were masked
  return audit;
}

std::string_view ToString(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::kAllow: return "allow";
    case PermissionDecision::kDeny: return "deny";
    case PermissionDecision::kUnknown: return "unknown";
  }
  return "unknown";
}

std::optional<PermissionDecision> ParsePermissionDecision(std::string_view word) {
  for (auto d : {PermissionDecision::kAllow, PermissionDecision::kDeny, PermissionDecision::kUnknown}) {
    if (ToString(d) == word) return d;
  }
  return std::nullopt;
}

PermissionDecision PermissionStore::Decide(const PermissionCheck& check) const {
  std::shared_lock lock(mu_);
  const int64_t now = base::UnixSeconds();
  if (IsCommandTool(check.Tool)) return DecideCommand(check, now);
  bool allowed = false;
  for (const auto& r : doc_.Rules) {
    if (!Applies(r, check, now) || !TargetMatches(r, check.Target)) continue;
    if (r.Action == kActionDeny) return kPermissionDeny;
    if (r.Action == kActionAllow && (!check.Outside || IsAbsoluteRulePath(r.Path)) &&
        (!check.Guarded || NamesExactly(r, check.Target))) {
      allowed = true;
    }
  }
  return allowed ? kPermissionAllow : kPermissionUnknown;
}

// Commands are judged part by part. Any deny rule that matches the line, or what one of
// its parts runs, denies it. The line is allowed only when the reader followed it, it
// holds no dangerous substitution, and every part is plain and is covered by an allowed
// command prefix (up to a word's end: CommandPrefixCovers) or equals an allowed command
// (a rule without path allows every command of its tool); a stored text is never read
// as a file-name pattern here.
PermissionDecision PermissionStore::DecideCommand(const PermissionCheck& check, int64_t now) const {
  std::vector<const PermissionRule*> allow, deny;
  for (const auto& r : doc_.Rules) {
    if (!Applies(r, check, now)) continue;
    if (r.Action == kActionDeny) deny.push_back(&r);
    if (r.Action == kActionAllow) allow.push_back(&r);
  }
  auto facts = detail::AnalyzeCommand(check.Target);
  for (const auto* r : deny) {
    if (DenyMatchesCommand(*r, check.Target, facts)) return kPermissionDeny;
  }
  if (allow.empty() || !facts.certain || facts.dangerous) return kPermissionUnknown;

  std::vector<std::string> deny_texts;
  for (const auto* r : deny) {
    if (!r->CommandPrefix.empty()) {
      deny_texts.push_back(detail::NormalizePattern(r->CommandPrefix));
    } else if (!r->Path.empty() && r->Path != "*" && !HasPatternChars(r->Path)) {
      deny_texts.push_back(detail::NormalizePattern(r->Path));
    }
  }
  const std::string_view whole = base::TrimSpace(check.Target);
  for (const auto& part : facts.parts) {
    if (!part.plain) return kPermissionUnknown;
    bool covered = false;
    for (const auto* r : allow) {
      std::string matched;
      if (!r->CommandPrefix.empty()) {
        if (!CommandPrefixCovers(part.text, r->CommandPrefix)) continue;
        matched = r->CommandPrefix;
      } else if (r->Path.empty() || r->Path == "*") {
        matched = "*";
      } else {
        std::string_view path = base::TrimSpace(r->Path);
        if (path != part.text && path != whole) continue;
        matched = path == part.text ? std::string(path) : "";
      }
      if (detail::DenySuspected(part, deny_texts, detail::NormalizePattern(matched))) continue;
      covered = true;
      break;
    }
    if (!covered) return kPermissionUnknown;
  }
  return kPermissionAllow;
}

bool PermissionStore::IsAllowed(std::string_view tool, std::string_view target) const {
  return Decide(PermissionCheck{std::string(tool), std::string(target), "", ""}) == kPermissionAllow;
}

base::Result<std::unique_ptr<PermissionStore>> NewPermissionStore() {
  auto home = platform::HomeDir();
  if (!home) return base::Fail(base::Error::Wrap("failed to get home dir", home.error()));
  return NewPermissionStoreAt(paths::GetGlobalDir());
}

base::Result<std::unique_ptr<PermissionStore>> NewPermissionStoreAt(const std::filesystem::path& dir) {
  if (auto st = platform::MakeDirs(dir, 0700); !st) {
    return base::Fail(base::Error::Wrap("failed to create config dir", st.error()));
  }
  auto store = std::make_unique<PermissionStore>(dir / std::string(kPermissionsFileName));
  auto loaded = store->Load();
  if (!loaded) {
    if (!loaded.error().IsNotFound()) {
      return base::Fail(base::Error::Wrap("failed to load permissions", loaded.error()));
    }
    if (auto st = store->Save(); !st) {
      return base::Fail(base::Error::Wrap("failed to save default permissions", st.error()));
    }
  }
  return store;
}

}  // namespace quorvane::safeguard
