// Installing and removing marketplace items. Each operation first works out everything
// it is going to write (a plan) and checks what it can without writing, then takes the
// scope's metadata lock and checks the plan against the records before the first write.
#include <algorithm>
#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "marketplace/service.hpp"
#include "paths/paths.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace quorvane::marketplace {

namespace json = base::json;
using Records = std::vector<InstalledItem>;

namespace {

// Upper bound on how long LockMetadata waits for a holder of the same scope's lock; past ten
// seconds the operation fails before it has written any item or record.
constexpr std::chrono::milliseconds kLockWait{10000};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An empty scope becomes "project". The text is not trimmed or lowered first, so " global" and
// "Global" are both refused.
base::Result<std::string> ValidateScope(std::string_view scope) {
  if (scope.empty()) return std::string(kScopeProject);
  if (scope != kScopeProject && scope != kScopeGlobal) return base::Fail(base::Errorf("unsupported install scope: {}", scope));
  return std::string(scope);
}

// Blank text counts as empty and the winner comes back trimmed: {"", "  ", " x "} gives "x". With
// no usable value the result is an empty string, which callers test for.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::TrimSpace(v).empty()) return Trim(v);
  }
  return {};
}

// Keeps the order of first appearance, with `a` before `b`: {"A", " B"} and {"B", "C"} give A, B,
// C. Entries are trimmed before they are compared, and blank ones are dropped.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list) {
      std::string t = Trim(s);
      if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

// A missing key and an empty value look the same to the caller. The empty key is answered early so
// that PlanMcp can pass a parameter's absent name or variable without matching an entry stored
// under "".
std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  if (key.empty()) return {};
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The path made absolute and cleaned, or nullopt.
std::optional<std::string> AbsClean(const fs::path& p) {
  auto abs = paths::Abs(p.string());
  if (!abs) return std::nullopt;
  return *abs;
}

// Plain text comparison, so both arguments must already be absolute and clean. The added slash
// keeps "/a/skills-old" from counting as under "/a/skills", and a root of "/" does not get a
// second one.
bool IsUnder(const std::string& path, const std::string& root) {
  if (path == root) return true;
  std::string prefix = root;
  if (!prefix.ends_with('/')) prefix += '/';
  return path.starts_with(prefix);
}

// Lexically under `root` once both are made absolute.
bool IsUnderRoot(const fs::path& path, const fs::path& root) {
  auto p = AbsClean(path);
  auto r = AbsClean(root);
  return p && r && IsUnder(*p, *r);
}

// Whether `path` (at or below `base`) reaches the same place with its links followed
// as it names lexically, i.e. no symbolic link lies on it below `base`. Links at or
// above `base` (a linked home folder, say) are the user's own and followed freely.
bool FreeOfLinksBelow(const fs::path& base, const fs::path& path) {
  auto b = AbsClean(base);
  auto p = AbsClean(path);
  if (!b || !p || !IsUnder(*p, *b)) return false;
  // Base and path are resolved separately so that links above the base cancel out. If /home/u
  // leads to /data/u, then /home/u/skills/x must resolve to /data/u/skills/x; were skills itself a
  // link to /srv/s, the result would be /srv/s/x and the comparison would fail. A path that cannot
  // be resolved is refused as well.
  auto real_base = platform::ResolveLinks(*b);
  auto real = platform::ResolveLinks(*p);
  if (!real_base || !real) return false;
  std::string rel = p->substr(b->size());
  return paths::Clean(real->string()) == paths::Clean(real_base->string() + rel);
}

// Uses symlink_status so that a link is seen as itself: a dangling link still occupies the name
// and counts as existing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The scope's metadata lock, held for a whole install or removal.
base::Result<platform::FileLock> LockMetadata(const fs::path& metadata) {
  if (auto st = platform::MakeDirs(metadata.parent_path()); !st) return base::Fail(st.error());
  // `+=` extends the file name, giving "marketplace-installed.json.lock" beside the metadata,
  // where `/=` would have made a path below it. The parent folder has to be made first because the
  // lock file lives in it.
  fs::path lock = metadata;
  lock += ".lock";
  auto held = platform::FileLock::Acquire(lock, kLockWait);
  if (!held) return base::Fail(base::Error::Wrap("failed to lock marketplace-installed.json", held.error()));
  return held;
}

// Replaces the whole file with `records`, so callers must pass the complete list for the scope and
// not only the changed entry. Call it with the metadata lock held, on a list read under that same
// lock, or another operation's record could be lost.
base::Status WriteMetadata(const fs::path& path, Records records) {
  if (auto st = platform::MakeDirs(path.parent_path()); !st) return st;
  return platform::WriteFileAtomic(path, EncodeMetadata(std::move(records)) + "\n", 0644);
}

// The result points into `records` and goes stale once that vector is changed. Type is compared
// exactly, so an empty type does not act as a wildcard here as it does in the catalogue search of
// Install.
const InstalledItem* FindInstalled(const Records& records, std::string_view id, std::string_view type) {
  for (const auto& r : records) {
    if (r.id == id && r.type == type) return &r;
  }
  return nullptr;
}

// --- skills ------------------------------------------------------------------------------

struct SkillPlan {
  // The skill's own folder directly under the skills root; its name has passed ValidSkillName, so
  // it is a single path component.
  fs::path folder;
  struct File {
    fs::path target;
    // Borrowed from the catalogue item, which must outlive the plan. Install keeps the catalogue
    // in a local variable until it returns.
    const std::string* content;
    // Lower-case hex of the content as computed here, not the text declared in the catalogue. It
    // ends up in the install record, where RemoveSkill compares it with the file on disk.
    std::string digest;
  };
  std::vector<File> files;
};

// Touches no files: names, paths and checksums are all settled here, so a bad item is refused
// before WriteSkill creates anything.
base::Result<SkillPlan> PlanSkill(const Item& item, const fs::path& skills_root) {
  if (!item.skill) return base::Fail("skill marketplace item is missing skill payload");
  const SkillSpec& spec = *item.skill;
  std::string name = detail::SanitizeName(FirstNonEmpty({spec.skill_name, item.id}));
  // After SanitizeName only two faults can remain: nothing was left of the name, or it is longer
  // than 64 characters.
  if (!detail::ValidSkillName(name)) return base::Fail(base::Errorf("invalid skill_name: {}", spec.skill_name));
  if (spec.files.empty()) return base::Fail("skill item has no declared files");
  bool has_skill_md = false;
  for (const auto& f : spec.files) {
    auto clean = detail::CleanRelativePath(f.path);
    if (!clean) return base::Fail(clean.error());
    // The cleaned path is compared, so "./SKILL.md" passes, while "docs/SKILL.md" and "skill.md"
    // do not.
    if (clean->generic_string() == "SKILL.md") {
      has_skill_md = true;
      break;
    }
  }
  if (!has_skill_md) return base::Fail("skill item must declare SKILL.md");

  SkillPlan plan;
  plan.folder = skills_root / name;
  for (const auto& f : spec.files) {
    auto clean = detail::CleanRelativePath(f.path);
    if (!clean) return base::Fail(clean.error());
    fs::path target = plan.folder / *clean;
    // A second guard behind CleanRelativePath, this time on the joined path, so that a target
    // outside the folder is refused even if the cleaning rules change.
    if (!IsUnderRoot(target, plan.folder)) {
      return base::Fail(base::Errorf("skill file escapes install root: {}", f.path));
    }
    std::string digest = base::Sha256Hex(f.content);
    // A checksum is optional in the catalogue and may be in either case. When it is given, it must
    // match the content that is about to be written.
    if (!f.sha256.empty() && base::ToLower(f.sha256) != digest) {
      return base::Fail(base::Errorf("catalog checksum mismatch for {}", f.path));
    }
    plan.files.push_back({std::move(target), &f.content, std::move(digest)});
  }
  return plan;
}

// Checked before the metadata lock is taken, so that a refused install does not even
// leave a lock file where a link leads.
base::Status CheckSkillLinks(const SkillPlan& plan, const fs::path& base) {
  for (const auto& f : plan.files) {
    if (!FreeOfLinksBelow(base, f.target)) {
      return base::Fail(base::Errorf("skill install path leads through a symbolic link: {}", f.target.string()));
    }
  }
  return base::Ok();
}

// Checked under the metadata lock, before anything is written.
base::Status CheckSkillFolderOwned(const SkillPlan& plan, const Records& records) {
  // A new folder needs no owner. An existing one may be written into only if some recorded skill
  // path lies in it, which lets a reinstall or upgrade through while a folder the user made by
  // hand is left alone.
  if (Exists(plan.folder)) {
    bool recorded = false;
    for (const auto& r : records) {
      if (r.type != kTypeSkill) continue;
      for (const auto& p : r.paths) recorded = recorded || IsUnderRoot(p.path, plan.folder);
    }
    if (!recorded) {
      return base::Fail(base::Errorf("skill folder exists and was not installed by the marketplace: {}",
                                     plan.folder.string()));
    }
  }
  return base::Ok();
}

// Returns what the install record needs, in plan order: each path as written and the digest of its
// content. It does no checking itself, so CheckSkillLinks and CheckSkillFolderOwned must have
// passed first.
base::Result<std::vector<InstalledPath>> WriteSkill(const SkillPlan& plan) {
  std::vector<InstalledPath> written;
  for (const auto& f : plan.files) {
    if (auto st = platform::MakeDirs(f.target.parent_path(), 0755); !st) return base::Fail(st.error());
    if (auto st = platform::WriteFileAtomic(f.target, *f.content, 0644); !st) return base::Fail(st.error());
    written.push_back({f.target.string(), f.digest});
  }
  return written;
}

// Deletes `start` and its parents while they are empty and strictly under `root`.
void RemoveEmptyParents(const fs::path& start, const fs::path& root) {
  auto r = AbsClean(root);
  auto dir = AbsClean(start);
  if (!r || !dir) return;
  // The inequality keeps the root itself from being deleted, since IsUnder also accepts an equal
  // path.
  while (*dir != *r && IsUnder(*dir, *r)) {
    std::error_code ec;
    // fs::remove does not delete a directory that still has entries, so the climb ends at the
    // first folder holding another file. With a/b/c.md just deleted, b goes, and then a unless
    // something else is in it.
    if (!fs::remove(*dir, ec) || ec) return;
    *dir = fs::path(*dir).parent_path().string();
  }
}

// Works in three passes over the paths: location, content, deletion. Each pass finishes before the
// next begins, so a bad path or an edited file late in the list stops the removal while all files
// are still in place. `force` skips only the content pass.
base::Status RemoveSkill(const InstalledItem& rec, const fs::path& base, const fs::path& root, bool force) {
  for (const auto& p : rec.paths) {
    // Cleaned and with its links followed, the path must stay inside the skills root.
    if (!IsUnderRoot(p.path, root) || !FreeOfLinksBelow(base, p.path) || *AbsClean(p.path) == *AbsClean(root)) {
      return base::Fail(base::Errorf("recorded skill path is outside skill root: {}", p.path));
    }
  }
  if (!force) {
    for (const auto& p : rec.paths) {
      auto text = platform::ReadFile(*AbsClean(p.path));
      if (!text) return base::Fail(text.error());
      if (base::Sha256Hex(*text) != base::ToLower(p.sha256)) {
        return base::Fail(base::Errorf("installed file changed since install: {}", p.path));
      }
    }
  }
  for (const auto& p : rec.paths) {
    fs::path target = *AbsClean(p.path);
    std::error_code ec;
    fs::remove(target, ec);
    // A file that is already gone is no obstacle. This matters with `force`; without it, the read
    // in the pass above would already have failed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("remove {}: {}", target.string(), ec.message()));
    }
    RemoveEmptyParents(target.parent_path(), root);
  }
  return base::Ok();
}

// --- MCP servers -------------------------------------------------------------------------

struct McpPlan {
  std::string name;
  mcp::McpServerConfig entry;
};

// Without install methods the caller's empty `none` is returned, so every field falls back to the
// payload and `requested` is not looked at. With methods but no request the first one wins. The
// result points into `p` or at `none`, so both must outlive it.
base::Result<const MCPInstallMethod*> SelectMethod(const MCPPayload& p, const std::string& requested,
                                                   const MCPInstallMethod& none) {
  if (p.install_methods.empty()) return &none;
  if (requested.empty()) return &p.install_methods.front();
  for (const auto& m : p.install_methods) {
    if (m.name == requested) return &m;
  }
  return base::Fail(base::Errorf("unknown MCP install method: {}", requested));
}

// Turns the item and the user's values into one settings entry without writing anything. Parameter
// values are collected first, because the command, URL, arguments and environment are all filled
// in from them.
base::Result<McpPlan> PlanMcp(const Item& item, const InstallRequest& req, std::string_view scope) {
  if (!item.mcp) return base::Fail("MCP marketplace item is missing mcp payload");
  const MCPPayload& payload = *item.mcp;
  const MCPInstallMethod none;
  auto picked = SelectMethod(payload, req.method, none);
  if (!picked) return base::Fail(picked.error());
  const MCPInstallMethod& method = **picked;

  std::vector<const Parameter*> declared;
  // Payload parameters come before the method's, so when both declare the same label the method's
  // value is stored last and is the one used.
  for (const auto& p : payload.parameters) declared.push_back(&p);
  for (const auto& p : method.parameters) declared.push_back(&p);

  // Values by label, and also by name and variable where the parameter has them.
  std::map<std::string, std::string> recorded;
  std::vector<std::pair<std::string, std::string>> env_params;  // variable, label
  for (const Parameter* p : declared) {
    // The label is the parameter's main identity: key, else name, else variable. A parameter with
    // none of the three could not be given a value, so it is skipped.
    std::string label = FirstNonEmpty({p->key, p->name, p->env_var});
    if (label.empty()) continue;
    std::string name = Trim(p->name), env_var = Trim(p->env_var);
    // A value may be sent under any of the three spellings, tried as label, name, variable and
    // then the default. Blank input counts as not sent, so a user who clears the field gets the
    // default.
    std::string value = Trim(Lookup(req.parameters, label));
    if (value.empty()) value = Trim(Lookup(req.parameters, name));
    if (value.empty()) value = Trim(Lookup(req.parameters, env_var));
    if (value.empty()) value = p->default_value;
    // A parameter marked neither way is required exactly when it has no default: default "8080"
    // makes it optional, an empty default makes it required. An explicit `required` wins over
    // `optional`.
    bool required = p->required || (!p->optional && p->default_value.empty());
    // A secret belongs in the user's own settings file, never in one inside the
    // repository where it would be shared with everyone who clones it.
    if (p->secret && scope != kScopeGlobal && (required || !value.empty())) {
      return base::Fail(base::Errorf("secret parameters can only be installed in global scope: {}", label));
    }
    if (required && base::TrimSpace(value).empty()) {
      return base::Fail(base::Errorf("missing required parameter: {}", label));
    }
    // Stored even when empty, so the placeholder of an omitted optional parameter is replaced by
    // nothing instead of staying in the command as literal text.
    recorded[label] = value;
    if (!name.empty()) recorded[name] = value;
    if (!env_var.empty()) {
      recorded[env_var] = value;
      env_params.emplace_back(env_var, label);
    }
  }

  McpPlan plan;
  // This name becomes the key in the settings file, so an id like "acme.files" is stored as
  // "acme-files". An id without any ASCII letter or digit sanitizes to nothing and gets the fixed
  // name below.
  plan.name = detail::SanitizeName(item.id);
  if (plan.name.empty()) plan.name = "marketplace-server";
  mcp::McpServerConfig& e = plan.entry;
  e.type = FirstNonEmpty({method.transport, payload.transport, "stdio"});
  e.command = detail::SubstituteDeclared(FirstNonEmpty({method.command, payload.command}), recorded);
  e.url = detail::SubstituteDeclared(FirstNonEmpty({method.url, payload.url}), recorded);
  // The method's arguments replace the payload's list as a whole; the two are not joined.
  for (const auto& a : method.args.empty() ? payload.args : method.args) {
    e.args.push_back(detail::SubstituteDeclared(a, recorded));
  }
  // Tested after substitution, so a command made up only of a placeholder with an empty value is
  // refused too.
  if (e.type == "stdio" && base::TrimSpace(e.command).empty()) return base::Fail("stdio MCP install requires command");
  // Each variable listed here must end up with a value, whether or not a parameter declares it. An
  // undeclared one can be supplied directly in the request under the variable's own name.
  for (const auto& var : UniqueStrings(payload.env_vars, method.env_vars)) {
    std::string value = Trim(Lookup(req.parameters, var));
    if (value.empty()) value = Lookup(recorded, var);
    if (value.empty()) return base::Fail(base::Errorf("missing required parameter: {}", var));
    e.env[var] = std::move(value);
  }
  // Runs last so that a declared parameter's resolved value wins. If key "token" has variable
  // "TOKEN" and the request sends token=A and TOKEN=B, the loop above may set B and this one puts
  // A. Empty values are left out, so an omitted optional variable is not set to "".
  for (const auto& [var, label] : env_params) {
    if (std::string v = Lookup(recorded, label); !v.empty()) e.env[var] = std::move(v);
  }
  return plan;
}

// `force` waives only the hash comparison; a missing entry is still an error. A record without a
// hash cannot be compared, so its entry is removed as it stands.
base::Status RemoveMcpEntry(const InstalledItem& rec, const fs::path& settings, bool force) {
  return mcp::UpdateSettingsFile(settings, [&](mcp::McpSettings& s) -> base::Status {
    auto it = s.servers.find(rec.config_name);
    if (it == s.servers.end()) return base::Fail(base::Errorf("MCP config entry not found: {}", rec.config_name));
    if (!force && !rec.config_sha256.empty() && McpConfigHash(it->second) != base::ToLower(rec.config_sha256)) {
      return base::Fail(base::Errorf("MCP config entry changed since install: {}", rec.config_name));
    }
    s.servers.erase(it);
    return base::Ok();
  });
}

}  // namespace

// Hashes the encoded entry and not the settings file's text, so edits to other servers do not
// count as a change to this one. Recorded hashes depend on this encoding: changing it would make
// untouched entries look edited at removal.
std::string McpConfigHash(const mcp::McpServerConfig& c) {
  return base::Sha256Hex(json::DumpHTMLSafe(mcp::EncodeServerConfig(c)));
}

namespace detail {

// Each run of other characters becomes one dash, and dashes at the ends are cut: "My Tool!!v2"
// gives "my-tool-v2". A dash in the input is kept and ends the run, so "a -b" gives "a--b". The
// result can be empty, and callers must handle that.
std::string SanitizeName(std::string_view s) {
  std::string lower = base::ToLower(base::TrimSpace(s));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool ValidSkillName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Backslashes count as separators on every platform, so a catalogue path means the same
// everywhere. Cleaning comes before the traversal test: "a/../b" becomes "b" and passes, while
// "a/../../b" becomes "../b" and is refused. A path that cleans to "." names the folder itself,
// not a file.
base::Result<fs::path> CleanRelativePath(std::string_view declared) {
  std::string p = Trim(declared);
  if (p.empty()) return base::Fail("file path is required");
  if (fs::path(p).is_absolute() || p.starts_with('/') || p.starts_with('\\')) {
    return base::Fail(base::Errorf("absolute file paths are not allowed: {}", p));
  }
  std::string slashed = base::ReplaceAll(p, "\\", "/");
  std::string clean = paths::Clean(slashed);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Fail(base::Errorf("path traversal is not allowed: {}", p));
  }
  return fs::path(clean).make_preferred();
}

// A single pass from left to right: inserted values are not scanned again, so a value that
// contains "${x}" stays as typed. Names must match exactly, spaces included. An unknown or
// unclosed placeholder is copied as it is.
std::string SubstituteDeclared(std::string_view s, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    std::string_view open, close;
    if (s.substr(i).starts_with("${")) {
      open = "${", close = "}";
    } else if (s.substr(i).starts_with("{{")) {
      open = "{{", close = "}}";
    }
    if (!open.empty()) {
      size_t end = s.find(close, i + open.size());
      if (end != std::string_view::npos) {
        auto it = values.find(std::string(s.substr(i + open.size(), end - i - open.size())));
        if (it != values.end()) {
          out += it->second;
          i = end + close.size();
          continue;
        }
      }
    }
    // Moves on by one character only, so a placeholder that starts inside an unmatched one is
    // still found. With x=1, "${{x}}" first looks for the name "{x", emits "$", and then replaces
    // "{{x}}", giving "$1".
    out += s[i++];
  }
  return out;
}

}  // namespace detail

// --- the operations ------------------------------------------------------------------------

base::Result<InstallResult> Service::Install(const base::Context& ctx, const InstallRequest& req) const {
  // Runs as lookup, plan, lock, recheck, write, record. The plan for a skill points into
  // `catalog`, so that variable must stay alive until the files are written.
  std::string id = Trim(req.id);
  auto scope = ValidateScope(req.scope);
  if (!scope) return base::Fail(scope.error());
  CatalogResponse catalog = GetCatalog(ctx);
  const Item* item = nullptr;
  for (const auto& i : catalog.items) {
    if (i.id == id && (req.type.empty() || i.type == req.type)) {
      item = &i;
      break;
    }
  }
  if (!item) return base::Fail(base::Errorf("marketplace item not found in curated catalog: {}", id));
  const Places places = PlacesOf(*scope);

  InstalledItem rec{.id = item->id, .type = item->type, .name = item->name, .version = item->version, .scope = *scope};
  // After the branches below exactly one of these two is set, and the write step relies on it: no
  // skill means `server` holds a value.
  std::optional<SkillPlan> skill;
  std::optional<McpPlan> server;
  if (item->type == kTypeSkill) {
    auto plan = PlanSkill(*item, places.skills_root);
    if (!plan) return base::Fail(plan.error());
    if (auto st = CheckSkillLinks(*plan, places.base); !st) return base::Fail(st.error());
    skill = std::move(*plan);
  } else if (item->type == kTypeMCP) {
    auto plan = PlanMcp(*item, req, *scope);
    if (!plan) return base::Fail(plan.error());
    server = std::move(*plan);
  } else {
    return base::Fail(base::Errorf("unsupported marketplace item type: {}", item->type));
  }

  {
    auto lock = LockMetadata(places.metadata);
    if (!lock) return base::Fail(lock.error());
    // Read only once the lock is held, so that records added by an operation that finished while
    // this one waited are kept when the file is rewritten.
    auto read = ReadMetadata(*scope);
    if (!read) return base::Fail(read.error());
    Records records = read->value_or(Records{});

    if (skill) {
      // Repeated because a link may have appeared since the first check, for instance during the
      // wait for the lock.
      if (auto st = CheckSkillLinks(*skill, places.base); !st) return base::Fail(st.error());
      if (auto st = CheckSkillFolderOwned(*skill, records); !st) return base::Fail(st.error());
      auto written = WriteSkill(*skill);
      if (!written) return base::Fail(written.error());
      rec.paths = std::move(*written);
    } else {
      rec.config_name = server->name;
      // Taken from the planned entry, which is the same one stored in the settings below.
      // RemoveMcpEntry compares against this hash.
      rec.config_sha256 = McpConfigHash(server->entry);
      bool recorded = false;
      for (const auto& r : records) recorded = recorded || (r.type == kTypeMCP && r.config_name == server->name);
      if (auto st = platform::MakeDirs(places.mcp_settings.parent_path()); !st) return base::Fail(st.error());
      auto st = mcp::UpdateSettingsFile(places.mcp_settings, [&](mcp::McpSettings& s) -> base::Status {
        // An entry of the same name may be replaced only if a record claims it. The test sits
        // inside the update so that it looks at the very settings being changed, and a failure
        // here ends the install before a record is written.
        if (s.servers.contains(server->name) && !recorded) {
          return base::Fail(base::Errorf("MCP config entry exists and was not installed by the marketplace: {}",
                                         server->name));
        }
        s.servers[server->name] = server->entry;
        return base::Ok();
      });
      if (!st) return base::Fail(st.error());
      auto text = platform::ReadFile(places.mcp_settings);
      rec.paths = {{places.mcp_settings.string(), text ? base::Sha256Hex(*text) : std::string()}};
    }
    rec.installed_at = base::FormatRFC3339Nano(std::chrono::system_clock::now());
    // A reinstall replaces the old record, leaving one per id and type in the scope. `rec` is then
    // copied, not moved, because the answer below returns it.
    std::erase_if(records, [&](const InstalledItem& r) { return r.id == rec.id && r.type == rec.type; });
    records.push_back(rec);
    if (auto st = WriteMetadata(places.metadata, std::move(records)); !st) return base::Fail(st.error());
  }

  // Read back after the block has ended, so the answer shows both scopes as they are stored,
  // including the record just written.
  auto metadata = InstalledMetadata();
  if (!metadata) return base::Fail(metadata.error());
  InstallResult res;
  res.success = true;
  res.item = std::move(rec);
  res.metadata = std::move(*metadata);
  res.message = fmt::format("Installed {} in {} scope", item->name, *scope);
  return res;
}

base::Result<RemoveResult> Service::Remove(const base::Context&, const RemoveRequest& req) const {
  std::string id = Trim(req.id);
  auto scope = ValidateScope(req.scope);
  if (!scope) return base::Fail(scope.error());
  const Places places = PlacesOf(*scope);
  std::string removed_name;
  {
    // Nothing to remove without a metadata file; the lock would make its folder.
    auto before = ReadMetadata(*scope);
    if (!before) return base::Fail(before.error());
    // An early answer only. The same search is made again under the lock, since the record may
    // disappear in between.
    if (!*before || !FindInstalled(**before, id, req.type)) {
      return base::Fail(base::Errorf("installed marketplace item not found: {}", id));
    }
    auto lock = LockMetadata(places.metadata);
    if (!lock) return base::Fail(lock.error());
    auto read = ReadMetadata(*scope);
    if (!read) return base::Fail(read.error());
    Records records = read->value_or(Records{});
    const InstalledItem* found = FindInstalled(records, id, req.type);
    if (!found) return base::Fail(base::Errorf("installed marketplace item not found: {}", id));
    // A copy, because `found` points into `records`, which erase_if changes below while still
    // comparing against this id and type.
    const InstalledItem rec = *found;
    if (rec.type == kTypeSkill) {
      if (auto st = RemoveSkill(rec, places.base, places.skills_root, req.force); !st) return base::Fail(st.error());
    } else if (rec.type == kTypeMCP) {
      if (auto st = RemoveMcpEntry(rec, places.mcp_settings, req.force); !st) return base::Fail(st.error());
    } else {
      return base::Fail(base::Errorf("unsupported marketplace item type: {}", rec.type));
    }
    // The record is dropped only after the files or the settings entry are gone. If that step
    // fails, the record stays and the removal can be tried again.
    std::erase_if(records, [&](const InstalledItem& r) { return r.id == rec.id && r.type == rec.type; });
    if (auto st = WriteMetadata(places.metadata, std::move(records)); !st) return base::Fail(st.error());
    removed_name = rec.name;
  }
  auto metadata = InstalledMetadata();
  if (!metadata) return base::Fail(metadata.error());
  RemoveResult res;
  res.success = true;
  res.metadata = std::move(*metadata);
  res.message = fmt::format("Removed {} from {} scope", removed_name, *scope);
  return res;
}

}  // namespace quorvane::marketplace
