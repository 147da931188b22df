/*
 * Decides which loaded skills apply to a prompt and a list of files, turns skill records into
 * headers, JSON and manifests, holds per-session tool scopes, and creates, switches and deletes
 * skills. The work runs over one table, skills_, guarded by mu_: listings and matching share the
 * lock, while toggles and scope changes take it alone. A match first compiles the table's intent
 * patterns, at most once per load and reusing a recent identical compilation of the process, then
 * tests keywords, intents and file paths in that order. Creating or deleting a project skill works
 * on the disk and leaves the table as it was until the next load.
 */
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/glob.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "skills/skill.hpp"

namespace quorvane::skills {

namespace {


// Gates the header listing. Root rules and diagnostics are left out, and a load status other than
// empty or "ok" hides the skill even when it is enabled.
bool Listable(const SkillRule& r) {
  return r.enabled && r.type != "root_rule" && r.type != "diagnostic" &&
         (r.load_status.empty() || r.load_status == "ok") && r.visibility != "off";
}

// Gates automatic matching. Unlike Listable it lets root rules through, but it refuses
// "user-invocable-only", which a listing still shows.
bool Matchable(const SkillRule& r) {
  return r.enabled && r.type != "diagnostic" && (r.load_status.empty() || r.load_status == "ok") &&
         r.visibility != "off" && r.visibility != "user-invocable-only";
}

// Takes keywords first, then intent patterns, then file paths, and stops at six. With 4 keywords,
// 3 intent patterns and 2 paths, the hint holds the 4 keywords and the first 2 intent patterns.
std::vector<std::string> TriggerHint(const SkillRule& r) {
  std::vector<std::string> out;
  for (const auto* list : {&r.prompt_triggers.keywords, &r.prompt_triggers.intent_patterns,
                           &r.file_triggers.path_patterns}) {
    for (const auto& v : *list) {
      if (out.size() == 6) return out;
      out.push_back(v);
    }
  }
  return out;
}

// A blank path stays empty instead of going through Clean, so callers can read an empty result as
// "no path given".
std::string CleanPath(std::string_view p) {
  std::string t(base::TrimSpace(p));
  return t.empty() ? std::string() : paths::Clean(t);
}

// The separator is part of the suffix, so "MYSKILL.md" does not pass, and neither does a bare
// "SKILL.md" with no folder before it.
bool EndsWithSkillFile(const std::string& cleaned) {
  std::string suffix = std::string(1, fs::path::preferred_separator) + "SKILL.md";
  return base::EndsWith(cleaned, suffix);
}

// Serves ManifestOf, which has no workspace at hand: it only looks for the skills folder somewhere
// in the path. DeleteProjectSkill decides with DeletableIn, which compares against the real cwd,
// so a manifest may say CanDelete where the deletion is refused.
bool DeletableWithoutWorkspace(const SkillRule& r) {
  if (!IsEditableProjectSkill(r)) return false;
  const char sep = fs::path::preferred_separator;
  std::string marker = std::string(1, sep) + ".quorvane" + sep + "skills" + sep;
  return base::Contains(CleanPath(r.content_path), marker);
}

// The check that a deletion must pass, because the folder holding SKILL.md is then removed whole.
bool DeletableIn(const SkillRule& r, const fs::path& cwd) {
  if (!IsEditableProjectSkill(r)) return false;
  fs::path file(CleanPath(r.content_path));
  if (file.filename() != "SKILL.md") return false;
  // Both sides are made absolute and normalised so that the relative path below is meaningful.
  // With cwd /w, the folder /w/.quorvane/skills/lint gives "lint" and passes, /w/.quorvane/skills
  // gives "." and fails, and /w/other gives "../../other" and fails on its first part.
  fs::path folder = fs::absolute(file.parent_path()).lexically_normal();
  fs::path root = fs::absolute(cwd / ".quorvane" / "skills").lexically_normal();
  // Strictly below the root: the root itself is never removed.
  fs::path rel = folder.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

// In a single-quoted YAML string a quote is written as two: it's becomes 'it''s'.
std::string SingleQuoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// Accepts 1 to 64 characters, with a letter or digit at both ends: "a--b" passes, "-a" and "a-" do
// not. As dots and separators are refused, the name always forms a single path component in
// CreateProjectSkill.
bool ValidProjectName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(n.front()) || !alnum(n.back())) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Names that differ only in case compare equal here, so the callers use a stable sort to keep them
// in table order.
bool ByNameFold(const std::string& a, const std::string& b) { return base::ToLower(a) < base::ToLower(b); }

}  // namespace

// All three conditions count: a project record of another type, or one whose path is not a
// SKILL.md in a folder, is read-only for clients. Both deletion checks start from this one.
bool IsEditableProjectSkill(const SkillRule& r) {
  return r.source == "project" && r.type == "dynamic" && EndsWithSkillFile(CleanPath(r.content_path));
}

SkillHeader HeaderOf(const SkillRule& r) {
  return SkillHeader{.name = r.name,
                     .description = r.description,
                     .trigger_hint = TriggerHint(r),
                     .when_to_use = r.when_to_use,
                     .allowed_tools = r.allowed_tools,
                     .context = r.execution_context,
                     .source = r.source,
                     .enabled = r.enabled};
}

// Name, description and enabled are written even when empty or false; the other fields go through
// PutNonEmpty.
base::Json HeaderToJson(const SkillHeader& h) {
  base::Json j = base::Json::object();
  j["name"] = h.name;
  j["description"] = h.description;
  base::json::PutNonEmpty(j, "trigger_hint", h.trigger_hint);
  base::json::PutNonEmpty(j, "when_to_use", h.when_to_use);
  base::json::PutNonEmpty(j, "allowed_tools", h.allowed_tools);
  base::json::PutNonEmpty(j, "context", h.context);
  base::json::PutNonEmpty(j, "source", h.source);
  j["enabled"] = h.enabled;
  return j;
}

base::Json ScopeToJson(const SkillScope& s) {
  base::Json j = base::Json::object();
  j["session_id"] = s.session_id;
  j["skill_name"] = s.skill_name;
  base::json::PutNonEmpty(j, "allowed_tools", s.allowed_tools);
  j["activated_at"] = base::FormatRFC3339Nano(s.activated_at);
  return j;
}

protocol::SkillManifest ManifestOf(const SkillRule& r) {
  protocol::SkillManifest m;
  m.Name = r.name;
  m.DisplayName = r.display_name;
  m.Description = r.description;
  m.WhenToUse = r.when_to_use;
  m.ArgumentHint = r.argument_hint;
  m.ArgumentNames = r.argument_names;
  m.AllowedTools = r.allowed_tools;
  m.Model = r.model;
  m.Effort = r.effort;
  m.Context = r.execution_context;
  m.Source = r.source;
  m.Enabled = r.enabled;
  m.UserInvocable = r.user_invocable;
  m.Type = r.type;
  m.Enforcement = r.enforcement;
  m.Author = r.author;
  m.Version = r.version;
  m.Icon = r.icon;
  m.DocumentationURL = r.documentation_url;
  m.TriggerHint = TriggerHint(r);
  m.ContentPath = r.content_path;
  m.Path = r.content_path;
  // A blank status is reported as "ok", so clients need not treat the empty value as a separate
  // case.
  m.LoadStatus = base::TrimSpace(r.load_status).empty() ? "ok" : r.load_status;
  m.ValidationErrors = r.validation_errors;
  m.CanEdit = IsEditableProjectSkill(r);
  m.CanDelete = DeletableWithoutWorkspace(r);
  m.Scope = r.scope;
  // The rule's own scope wins, then "root_rule" for root rules, then the source, and the type only
  // when the source is empty too. A "dynamic" skill from "project" without a scope therefore
  // reports "project".
  if (m.Scope.empty()) m.Scope = r.type == "root_rule" ? "root_rule" : (!r.source.empty() ? r.source : r.type);
  m.Visibility = r.visibility.empty() ? "on" : r.visibility;
  m.ImplicitInvocation = r.implicit_invocation;
  return m;
}

// Ties the RE2 set to the skills. The set answers with pattern indexes, and keys[i] is the skill
// of pattern i; a skill with three accepted patterns appears three times.
struct Manager::IntentSet {
  explicit IntentSet(const RE2::Options& opts) : set(opts, RE2::UNANCHORED) {}
  RE2::Set set;
  std::vector<std::string> keys;  // by set index
};

// Intent patterns fail quietly (the load logs each once) within a bounded memory.
static RE2::Options PatternOptions() {
  RE2::Options opts;
  // RE2's own error log is off because the callers log a refused pattern themselves, with the
  // skill's key.
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{64} << 20);
  return opts;
}

// Fills accepted_ and intent_set_ from the table. Callers hold mu_ shared, so several may arrive
// together: compile_mu_ lets one do the work while the rest wait and then find the flag set.
void Manager::CompilePatternsOnce() const {
  std::lock_guard lock(compile_mu_);
  if (compiled_) return;
  compiled_ = true;
  // The sets compiled lately in this process, by the patterns they hold: the child
  // controllers of one workspace load the same skills, and compiling the set is most of
  // a first match. A pattern refused is logged again by every manager that meets it.
  struct Refused {
    std::string key, pattern, error;
  };
  // One finished compilation, shared read-only between managers. It keeps the refused patterns as
  // well, so that a manager served from here can still log them.
  struct Compiled {
    std::string patterns;  // each skill key and pattern, in table order, length-prefixed
    std::shared_ptr<const IntentSet> set;
    std::vector<std::pair<std::string, std::string>> accepted;
    std::vector<Refused> refused;
  };
  constexpr size_t kKept = 4;
  static std::mutex recent_mu;
  // Allocated once and never destroyed, so it stays usable even while other static objects are
  // being torn down at exit.
  static auto* recent = new std::deque<std::shared_ptr<const Compiled>>();

  std::string patterns;
  for (const auto& [key, r] : skills_) {
    for (const auto& p : r.prompt_triggers.intent_patterns) {
      // The lengths keep different tables apart: key "ab" with pattern "c" gives "2:ab1:c", while
      // key "a" with "bc" gives "1:a2:bc". Joined without lengths, both would read "abc" and one
      // table would get the other's set.
      patterns += fmt::format("{}:{}{}:{}", key.size(), key, p.size(), p);
    }
  }
  std::shared_ptr<const Compiled> found;
  {
    // Held for the look-up only, so a slow compilation does not block other managers. Two managers
    // may then compile the same patterns at once; each result is complete and either one serves
    // later look-ups.
    std::lock_guard recent_lock(recent_mu);
    auto it = std::find_if(recent->begin(), recent->end(), [&](const auto& c) { return c->patterns == patterns; });
    if (it != recent->end()) found = *it;
  }
  if (!found) {
    auto fresh = std::make_shared<Compiled>();
    fresh->patterns = std::move(patterns);
    const RE2::Options opts = PatternOptions();
    auto all = std::make_shared<IntentSet>(opts);
    // The set parses each pattern as it is added: one it refuses is left out.
    for (const auto& [key, r] : skills_) {
      for (const auto& p : r.prompt_triggers.intent_patterns) {
        std::string error;
        // The prefix makes the pattern ignore case. It is not stored in accepted_, so
        // CompilePerKeyOnce has to add it again.
        if (all->set.Add("(?i)" + p, &error) < 0) {
          fresh->refused.push_back({key, p, std::move(error)});
          continue;
        }
        // Appended only after a successful Add. A refused pattern takes no index in the set, so a
        // key pushed for it would shift every later index to the wrong skill.
        all->keys.push_back(key);
        fresh->accepted.emplace_back(key, p);
      }
    }
    // A set must be compiled before it can match. With no accepted pattern, or when compiling
    // fails, the pointer stays null and matching falls back to the per-key patterns.
    if (!fresh->accepted.empty() && all->set.Compile()) fresh->set = std::move(all);
    found = fresh;
    std::lock_guard recent_lock(recent_mu);
    recent->push_front(found);
    // Entries leave in the order they came: a hit does not move its entry to the front, so the
    // fifth new table drops the first.
    if (recent->size() > kKept) recent->pop_back();
  }
  for (const auto& r : found->refused) {
    base::log::Warnf("skill {}: intent pattern {} does not compile: {}", r.key, base::Quote(r.pattern), r.error);
  }
  accepted_ = found->accepted;
  // The shared pointer keeps the set alive for this manager after the entry has left the recent
  // list.
  intent_set_ = found->set;
}

// Fallback for when the combined set is null or fails on a prompt. It reads accepted_, so
// CompilePatternsOnce must have run first.
void Manager::CompilePerKeyOnce() const {
  std::lock_guard lock(compile_mu_);
  if (per_key_compiled_) return;
  per_key_compiled_ = true;
  const RE2::Options opts = PatternOptions();
  for (const auto& [key, p] : accepted_) {
    auto re = std::make_shared<const RE2>("(?i)" + p, opts);
    if (!re->ok()) {  // parsed, but too large for its budget
      base::log::Warnf("skill {}: intent pattern {} does not compile: {}", key, base::Quote(p), re->error());
      continue;
    }
    intents_[key].push_back(std::move(re));
  }
}

// Tries the cheap tests first and stops at the first hit per skill: keywords, then intents, then
// paths. The result holds copies, in key order, which stay valid after the lock is released.
std::vector<SkillRule> Manager::FindApplicableSkills(std::string_view prompt,
                                                     const std::vector<std::string>& files) const {
  // Held to the end, since the loops walk skills_ and the compiled patterns belong to this very
  // table; a load between the two would mix old patterns with new skills.
  std::shared_lock lock(mu_);
  CompilePatternsOnce();
  const std::string lower = base::LowerUTF8(prompt);
  // Every intent pattern in one pass when the set serves; else each key's own patterns.
  std::optional<std::set<std::string>> intent_hits;
  if (intent_set_) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo info;
    // Match returns false both for "no match" and for a failure such as running out of memory, so
    // info.kind has to tell the two apart. Taking a failure for "no match" would silently lose
    // intent hits.
    if (intent_set_->set.Match(re2::StringPiece(prompt.data(), prompt.size()), &matched, &info)) {
      intent_hits.emplace();
      for (int i : matched) intent_hits->insert(intent_set_->keys[static_cast<size_t>(i)]);
    } else if (info.kind == RE2::Set::kNoError) {
      intent_hits.emplace();  // nothing matched
    }
  }
  if (!intent_hits) CompilePerKeyOnce();
  std::set<std::string> seen;
  std::vector<SkillRule> out;
  for (const auto& [key, r] : skills_) {
    // A name is entered in seen only on a hit, so if two keys share a name and the first does not
    // match, the second still gets its chance.
    if (!Matchable(r) || seen.contains(r.name)) continue;
    // Keywords match as plain substrings with case folded on both sides: "git" also hits a prompt
    // containing "digit".
    bool hit = std::any_of(r.prompt_triggers.keywords.begin(), r.prompt_triggers.keywords.end(),
                           [&](const std::string& k) { return base::Contains(lower, base::LowerUTF8(k)); });
    if (!hit && intent_hits) {
      hit = intent_hits->contains(key);
    } else if (!hit) {
      // Uses find rather than operator[], because other readers may be in this map at the same
      // time and an insertion would change it under them. A key is absent when none of its
      // patterns compiled.
      if (auto it = intents_.find(key); it != intents_.end()) {
        const re2::StringPiece text(prompt.data(), prompt.size());
        hit = std::any_of(it->second.begin(), it->second.end(),
                          [&](const auto& re) { return RE2::PartialMatch(text, *re); });
      }
    }
    if (!hit && !files.empty()) {
      for (const auto& pat : r.file_triggers.path_patterns) {
        for (const auto& f : files) {
          fs::path fp(f);
          if (pat.starts_with("**/") && base::GlobMatch(std::string_view(pat).substr(3), fp.filename().string())) {
            hit = true;
          } else if (base::GlobMatch(pat, f)) {
            hit = true;
          } else {
            fs::path rel = fp.lexically_relative(cwd_);
            hit = !rel.empty() && base::GlobMatch(pat, rel.string());
          }
          if (hit) break;
        }
        if (hit) break;
      }
    }
    if (hit) {
      seen.insert(r.name);
      out.push_back(r);
    }
  }
  return out;
}

// Takes no lock of its own: FindApplicableSkills locks mu_, and a thread must not lock a
// shared_mutex it already holds.
std::vector<SkillHeader> Manager::GetAvailableSkillHeaders(std::string_view prompt,
                                                           const std::vector<std::string>& files) const {
  std::vector<SkillHeader> out;
  for (const auto& r : FindApplicableSkills(prompt, files)) out.push_back(HeaderOf(r));
  return out;
}

namespace {
// Sources compare exactly and names without regard to case; full ties keep the key order of the
// table.
template <typename T>
void SortBySourceThenName(std::vector<T>& v, auto source, auto name) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    if (source(a) != source(b)) return source(a) < source(b);
    return ByNameFold(name(a), name(b));
  });
}
}  // namespace

std::vector<SkillHeader> Manager::ListSkillHeaders() const {
  std::shared_lock lock(mu_);
  std::vector<SkillHeader> out;
  for (const auto& [key, r] : skills_) {
    if (Listable(r)) out.push_back(HeaderOf(r));
  }
  SortBySourceThenName(out, [](const SkillHeader& h) { return h.source; }, [](const SkillHeader& h) { return h.name; });
  return out;
}

// Nothing is filtered, so disabled skills and diagnostics are included, unlike in
// ListSkillHeaders.
std::vector<SkillRule> Manager::ListAllSkills() const {
  std::shared_lock lock(mu_);
  std::vector<SkillRule> out;
  for (const auto& [key, r] : skills_) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), [](const SkillRule& a, const SkillRule& b) { return ByNameFold(a.name, b.name); });
  return out;
}

std::vector<protocol::SkillManifest> Manager::ListSkillManifests() const {
  std::shared_lock lock(mu_);
  std::vector<protocol::SkillManifest> out;
  for (const auto& [key, r] : skills_) out.push_back(ManifestOf(r));
  SortBySourceThenName(
      out, [](const protocol::SkillManifest& m) { return m.Source; },
      [](const protocol::SkillManifest& m) { return m.Name; });
  return out;
}

// Replaces the session's scope with the tools of the skill under this exact key. A blank session
// or key changes nothing, but an unknown key or a skill without tools removes the scope already
// there, which leaves the session unrestricted.
std::optional<SkillScope> Manager::ActivateSkillScope(const std::string& session_id, const std::string& key) {
  if (base::TrimSpace(session_id).empty() || base::TrimSpace(key).empty()) return std::nullopt;
  std::unique_lock lock(mu_);
  auto it = skills_.find(key);
  std::vector<std::string> tools;
  if (it != skills_.end()) {
    // The set drops blanks and duplicates and sorts: " read_file ", "", "grep", "grep" becomes
    // "grep", "read_file".
    std::set<std::string> set;
    for (const auto& t : it->second.allowed_tools) {
      std::string v(base::TrimSpace(t));
      if (!v.empty()) set.insert(std::move(v));
    }
    tools.assign(set.begin(), set.end());
  }
  if (tools.empty()) {
    scopes_.erase(session_id);
    return std::nullopt;
  }
  // Reading it->second is valid here because tools can only be non-empty when the key was found.
  SkillScope s{.session_id = session_id,
               .skill_name = it->second.name,
               .allowed_tools = std::move(tools),
               .activated_at = std::chrono::system_clock::now()};
  scopes_[session_id] = s;
  return s;
}

void Manager::ClearSkillScope(const std::string& session_id) {
  if (base::TrimSpace(session_id).empty()) return;
  std::unique_lock lock(mu_);
  scopes_.erase(session_id);
}

std::optional<SkillScope> Manager::ActiveSkillScope(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = scopes_.find(session_id);
  if (it == scopes_.end()) return std::nullopt;
  return it->second;
}

// A session without a scope gets the default ScopeCheck, allowed and with no scope attached.
// Otherwise the scope is returned with the verdict, also on a refusal, so the caller can name the
// skill behind it.
Manager::ScopeCheck Manager::ToolAllowedInActiveScope(const std::string& session_id, std::string_view tool) const {
  std::shared_lock lock(mu_);
  auto it = scopes_.find(session_id);
  if (it == scopes_.end() || it->second.allowed_tools.empty()) return {};
  ScopeCheck out{.allowed = false, .scope = it->second};
  std::string_view t = base::TrimSpace(tool);
  // These names pass under any scope, whatever the skill lists.
  static constexpr std::string_view kAlways[] = {"invoke_skill", "update_todos", "task_boundary",
                                                 "list_available_skills"};
  if (t.empty() || std::find(std::begin(kAlways), std::end(kAlways), t) != std::end(kAlways)) {
    out.allowed = true;
  } else {
    for (const auto& a : it->second.allowed_tools) {
      // Names must be equal in full; "*" is the one wildcard and admits every tool.
      if (a == t || a == "*") out.allowed = true;
    }
  }
  return out;
}

namespace {
// The selector look-up: by cleaned content path, then exact key, then lower-cased name.
template <typename Map>
auto FindBySelector(Map& skills_, const std::string& name, const std::string& content_path)
    -> decltype(&skills_.begin()->second) {
  // The pointer type follows the map's constness: SetEnabledBySelector gets a writable record,
  // DeleteProjectSkill a const one. It points into the table, so it may be used only while the
  // caller holds mu_.
  decltype(&skills_.begin()->second) none = nullptr;
  std::string want = CleanPath(content_path);
  if (!want.empty()) {
    // A path that matches no record is not an error; the search goes on with the name.
    for (auto& [key, r] : skills_) {
      if (!r.content_path.empty() && CleanPath(r.content_path) == want) return &r;
    }
  }
  std::string n(base::TrimSpace(name));
  if (n.empty()) return none;
  if (auto it = skills_.find(n); it != skills_.end()) return &it->second;
  const std::string lower = base::ToLower(n);
  // Several names may be equal once lower-cased; the first in key order wins.
  for (auto& [key, r] : skills_) {
    if (base::ToLower(r.name) == lower) return &r;
  }
  return none;
}
}  // namespace

base::Status Manager::SetEnabled(const std::string& name, bool enabled) { return SetEnabledBySelector(name, "", enabled); }

// Changes the record in memory only and writes no file. Diagnostics and skills that failed to load
// are reported as not found, so they cannot be switched on.
base::Status Manager::SetEnabledBySelector(const std::string& name, const std::string& content_path, bool enabled) {
  std::unique_lock lock(mu_);
  SkillRule* r = FindBySelector(skills_, name, content_path);
  if (r == nullptr || r->type == "diagnostic" || !(r->load_status.empty() || r->load_status == "ok")) {
    return base::Fail(base::Errorf("skill not found: {}", base::TrimSpace(name).empty() ? content_path : name));
  }
  r->enabled = enabled;
  r->enabled_configured = true;
  if (enabled) {
    // Only "off" or an empty visibility becomes "on"; a narrower one such as "name-only" is kept.
    if (r->visibility == "off" || r->visibility.empty()) r->visibility = "on";
  } else {
    r->visibility = "off";
  }
  // Derived from the two fields above, so it must be set after them. An enabled
  // "user-invocable-only" skill ends up false here.
  r->implicit_invocation = r->enabled && r->visibility != "off" && r->visibility != "user-invocable-only";
  return base::Ok();
}

// Writes a starter SKILL.md and returns its path. The name is sanitised first and the result then
// checked, so an input that leaves nothing usable fails before the disk is touched. The new skill
// is not entered in the table.
base::Result<fs::path> Manager::CreateProjectSkill(std::string_view raw_name, std::string_view raw_description) const {
  const std::string name = SanitizeSkillName(raw_name);
  if (!ValidProjectName(name)) {
    return base::Fail("skill name must use lowercase letters, numbers, and hyphens");
  }
  std::string description(base::TrimSpace(raw_description));
  const std::string display = base::ReplaceAll(name, "-", " ");
  std::string text;
  text += "---\n";
  text += "name: " + name + "\n";
  text += "display_name: " + SingleQuoted(display) + "\n";
  text += "description: " + SingleQuoted(description.empty() ? "Project-specific Quorvane skill." : description) + "\n";
  text += "when_to_use: " + SingleQuoted("Use when the user asks for " + display + " work in this repository.") + "\n";
  text += "allowed_tools:\n  - read_file\n";
  text += "context: inline\nenabled: true\n";
  text += "triggers:\n  keywords:\n    - " + name + "\n";
  text += "---\n";
  text += "# " + display + "\n\nDescribe the workflow, constraints, examples, and edge cases this skill should handle.\n";
  // Written through the skill's folder held open beneath the workspace: a .quorvane or
  // skills folder that leads out makes nothing there, and an existing SKILL.md (a link
  // too) is never replaced.
  auto root = platform::Beneath::Open(cwd_);
  if (!root) return base::Fail(root.error());
  const std::string relative = ".quorvane/skills/" + name + "/SKILL.md";
  auto target = root->OpenForWrite(relative, /*make_folders=*/true);
  if (!target) return base::Fail(target.error());
  const fs::path file = root->root() / ".quorvane" / "skills" / name / "SKILL.md";
  // Compares where the opened folder really is with where it should be below the resolved root; a
  // difference means that some folder on the way is a link.
  if (target->folder() != file.parent_path()) {
    return base::Fail(base::Errorf("cannot create {}: .quorvane/skills/{} is reached through a link", relative, name));
  }
  // The folder is right but the file resolves elsewhere, so SKILL.md itself already exists as a
  // link.
  if (target->real() != file) return base::Fail(base::Errorf("project skill already exists: {}", name));
  // With replace off, the write itself refuses an existing file, so one that appears after the
  // open is reported too instead of being overwritten.
  if (auto st = target->Write(text, 0644, /*replace=*/false); !st) {
    if (st.error().Is(platform::kFileExists)) return base::Fail(base::Errorf("project skill already exists: {}", name));
    return base::Fail(st.error());
  }
  // Built from cwd_ as the manager was given it, not from the resolved root used in the checks
  // above.
  return cwd_ / ".quorvane" / "skills" / name / "SKILL.md";
}

// Removes the skill's whole folder, with any other files beside SKILL.md. The record stays in the
// table until the next load.
base::Status Manager::DeleteProjectSkill(const std::string& name, const std::string& content_path) const {
  fs::path folder;
  {
    // The lock covers the look-up and the check. The folder is copied out because r points into
    // the table and must not be used once the lock is gone; the removal then runs without holding
    // up other callers.
    std::shared_lock lock(mu_);
    const SkillRule* r = FindBySelector(skills_, name, content_path);
    if (r == nullptr) {
      return base::Fail(base::Errorf("skill not found: {}", base::TrimSpace(name).empty() ? content_path : name));
    }
    if (!DeletableIn(*r, cwd_)) {
      return base::Fail("only project skills under .quorvane/skills/<name>/SKILL.md can be deleted");
    }
    folder = fs::path(CleanPath(r->content_path)).parent_path();
  }
  std::error_code ec;
  // The error_code form reports failures without throwing. A folder that is already gone is no
  // error, so the deletion then succeeds.
  fs::remove_all(folder, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", folder.string(), ec.message()));
  return base::Ok();
}

}  // namespace quorvane::skills
