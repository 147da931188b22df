/*
 * Builds the set of skills an agent can use from a legacy JSON rules file, bundled rows, a global
 * folder, root instruction files and the workspace's own skill folder. LoadSkills runs these
 * sources in a fixed order under the exclusive lock, and a later skill replaces an earlier one of
 * the same key. SKILL.md texts go through ParseSkillFile, whose results are kept between loads so
 * that an unchanged file is not parsed again. A folder skill that cannot be read or decoded
 * becomes a disabled diagnostic entry, while a broken legacy file fails the whole load.
 * ApplyOverrides then edits the loaded rules in place, and readers get copies under a shared lock.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "skills/front_matter.hpp"
#include "skills/skill.hpp"

namespace quorvane::skills {

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The set drops duplicates and sorts, so the order in the file is lost: " Read", "Bash", "Read",
// "" becomes "Bash", "Read".
std::vector<std::string> NormalizeTools(const std::vector<std::string>& in) {
  std::set<std::string> seen;
  for (const auto& t : in) {
    std::string v = Trim(t);
    if (!v.empty()) seen.insert(std::move(v));
  }
  return {seen.begin(), seen.end()};
}

// Derived from four other fields, so it must run again after a change to enabled, visibility, type
// or load_status. A visibility of "on" or "name-only" leaves the flag true for an enabled, cleanly
// loaded skill.
void SetImplicit(SkillRule& r) {
  r.implicit_invocation = r.enabled && r.visibility != "off" && r.visibility != "user-invocable-only" &&
                          r.type != "diagnostic" && r.load_status == "ok";
}

// A root rule keeps its own scope even though its source is "project"; for the rest the source
// decides, and the type stands in when the source is empty.
std::string ScopeOf(const SkillRule& r) {
  if (r.type == "root_rule") return "root_rule";
  if (!r.source.empty()) return r.source;
  return r.type;
}

// Brings a freshly filled rule into the form the rest of the class expects. The order matters:
// source and type are filled before ScopeOf reads them, and SetImplicit comes last because it
// reads the final enabled, visibility, type and load_status.
void ApplyDefaults(SkillRule& r, const std::string& source) {
  r.name = Trim(r.name);
  if (r.display_name.empty()) r.display_name = r.name;
  if (r.source.empty()) r.source = source;
  if (r.type.empty()) r.type = source;
  if (r.execution_context.empty()) r.execution_context = "inline";
  // A false that was not set explicitly counts as "not given" and becomes true. An explicit
  // `enabled: false` survives because the decoder sets enabled_configured with it.
  if (!r.enabled && !r.enabled_configured) r.enabled = true;
  r.allowed_tools = NormalizeTools(r.allowed_tools);
  if (r.load_status.empty()) r.load_status = "ok";
  r.scope = ScopeOf(r);
  r.visibility = NormalizeVisibility(r.visibility);
  // NormalizeVisibility returns empty for a missing or unknown word, so both end up as "on".
  if (r.visibility.empty()) r.visibility = "on";
  // This comes after the defaults above so that it overrides them: a rule that did not load
  // cleanly stays disabled even if it was configured as enabled.
  if (r.type == "diagnostic" || r.load_status != "ok") {
    r.enabled = false;
    r.visibility = "off";
  }
  SetImplicit(r);
}

// --- SKILL.md front matter -------------------------------------------------------------
//
// One decoder over two readings of the front matter: the plain reader's tree (tried
// first) and the general YAML reader's nodes. A field of the wrong shape stops the plain
// decoding, and the general reader then decodes the text again, so every problem is
// reported with its position.

struct GeneralAccess {
  using Node = YAML::Node;
  // The map is const, so a missing key yields an undefined node and nothing is added to the
  // document.
  static Node Get(const Node& map, const char* key) { return map[key]; }
  // IsDefined has to be asked first: IsNull throws on the invalid node that a lookup of a missing
  // key returns. A key with no value counts as absent too.
  static bool Absent(const Node& v) { return !v.IsDefined() || v.IsNull(); }
  static bool IsScalar(const Node& v) { return v.IsScalar(); }
  static bool IsList(const Node& v) { return v.IsSequence(); }
  static bool IsMap(const Node& v) { return v.IsMap(); }
  static const std::string& Text(const Node& v) { return v.Scalar(); }
  static bool Bool(const Node& v) { return v.as<bool>(); }  // throws a decoder message on anything else
  template <typename F>
  static void ForEachItem(const Node& v, F&& f) {
    // The yaml-cpp iterator yields a type that is both a Node and a key/value pair; the cast picks
    // the Node side for the callback.
    for (const auto& item : v) f(static_cast<const Node&>(item));
  }
  // The mark carries the line and column of the offending node into what(), which ParseSkillFile
  // puts into the diagnostic text.
  [[noreturn]] static void Fail(const Node& v, const std::string& message) { throw YAML::Exception(v.Mark(), message); }
};

// Thrown when the plain tree cannot be decoded: the general reader takes over.
struct NotPlain {};

// The same interface as GeneralAccess over the plain tree. A Node here is a pointer into that
// tree, with null for a missing key, so the tree must outlive the decoding.
struct PlainAccess {
  using Node = const FrontMatterValue*;
  using Kind = FrontMatterValue::Kind;
  static Node Get(Node map, const char* key) {
    if (map == nullptr || map->kind != Kind::kMap) return nullptr;
    for (const auto& [k, v] : map->entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  static bool Absent(Node v) { return v == nullptr || v->kind == Kind::kNull; }
  static bool IsScalar(Node v) { return v != nullptr && v->kind == Kind::kScalar; }
  static bool IsList(Node v) { return v != nullptr && v->kind == Kind::kList; }
  static bool IsMap(Node v) { return v != nullptr && v->kind == Kind::kMap; }
  static const std::string& Text(Node v) { return v->scalar; }
  // Uses yaml-cpp's own conversion on the scalar, so words such as "yes" or "off" mean the same in
  // both readings. A word it refuses goes to the general reader, which then reports the error.
  static bool Bool(Node v) {
    bool out = false;
    if (!IsScalar(v) || !YAML::convert<bool>::decode(YAML::Node(v->scalar), out)) throw NotPlain{};
    return out;
  }
  template <typename F>
  static void ForEachItem(Node v, F&& f) {
    for (const auto& item : v->items) f(&item);
  }
  // The message is dropped on purpose: the plain tree has no positions, and the general decoding
  // meets the same problem and words it with one.
  [[noreturn]] static void Fail(Node, const std::string&) { throw NotPlain{}; }
};

// A key that is absent or has no value gives nullopt, an empty quoted string gives "", and a list
// or mapping is an error. The text comes back untrimmed.
template <typename A>
std::optional<std::string> YamlString(const typename A::Node& map, const char* key) {
  typename A::Node v = A::Get(map, key);
  if (A::Absent(v)) return std::nullopt;
  if (!A::IsScalar(v)) A::Fail(v, fmt::format("\"{}\" must be a string", key));
  return A::Text(v);
}

// The first non-blank of the aliases, trimmed.
template <typename A>
std::string FirstString(const typename A::Node& map, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* k : keys) {
    auto v = YamlString<A>(map, k);  // every alias must decode, even when an earlier one wins
    // With `display_name: " "` and `displayName: " Foo "` the blank first alias is passed over and
    // the result is "Foo".
    if (out.empty() && v && !base::TrimSpace(*v).empty()) out = Trim(*v);
  }
  return out;
}

// A single scalar is not taken as a list of one: `allowed_tools: Read` is an error, while an
// absent key or an empty value gives an empty list.
template <typename A>
std::vector<std::string> YamlList(const typename A::Node& map, const char* key) {
  typename A::Node v = A::Get(map, key);
  if (A::Absent(v)) return {};
  if (!A::IsList(v)) A::Fail(v, fmt::format("\"{}\" must be a list of strings", key));
  std::vector<std::string> out;
  A::ForEachItem(v, [&](const typename A::Node& item) {
    if (A::Absent(item)) {
      // An empty item is kept as "" so the items after it keep their positions.
      out.emplace_back();
      return;
    }
    if (!A::IsScalar(item)) A::Fail(item, fmt::format("\"{}\" must be a list of strings", key));
    out.push_back(A::Text(item));
  });
  return out;
}

// Takes the first alias whose list has items, so an empty `[]` under the first spelling lets the
// second one win. As in FirstString, the later aliases are still decoded and can still fail.
template <typename A>
std::vector<std::string> FirstList(const typename A::Node& map, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    auto v = YamlList<A>(map, k);
    if (out.empty() && !v.empty()) out = std::move(v);
  }
  return out;
}

template <typename A>
std::optional<bool> YamlBool(const typename A::Node& map, const char* key) {
  typename A::Node v = A::Get(map, key);
  if (A::Absent(v)) return std::nullopt;
  return A::Bool(v);
}

// Copies the fields from either reading into r. It may stop halfway by throwing, leaving r partly
// filled, so the callers must not use r after a failure. Optional fields that are missing become
// empty here and get their defaults later in ApplyDefaults.
template <typename A>
void DecodeFrontMatter(const typename A::Node& root, SkillRule& r) {
  if (A::Absent(root)) return;
  if (!A::IsMap(root)) A::Fail(root, "front matter must be a mapping");
  // A blank name leaves the folder name that ParseSkillFile put there; display_name and source
  // below keep their earlier values in the same way.
  if (auto n = FirstString<A>(root, {"name"}); !n.empty()) r.name = n;
  if (auto v = FirstString<A>(root, {"display_name", "displayName"}); !v.empty()) r.display_name = v;
  r.description = FirstString<A>(root, {"description"});
  r.when_to_use = FirstString<A>(root, {"when_to_use", "whenToUse"});
  r.argument_hint = FirstString<A>(root, {"argument_hint", "argumentHint"});
  r.argument_names = FirstList<A>(root, {"argument_names", "argumentNames"});
  (void)YamlString<A>(root, "type");  // the type of a skill folder is always "dynamic"
  r.enforcement = YamlString<A>(root, "enforcement").value_or("");
  r.priority = YamlString<A>(root, "priority").value_or("");
  r.model = YamlString<A>(root, "model").value_or("");
  r.effort = YamlString<A>(root, "effort").value_or("");
  r.execution_context = FirstString<A>(root, {"context", "execution_context", "executionContext"});
  if (auto s = FirstString<A>(root, {"source"}); !s.empty()) r.source = s;
  if (auto e = YamlBool<A>(root, "enabled")) {
    r.enabled = *e;
    // Records that the value came from the file; without it ApplyDefaults would turn an explicit
    // false back into true.
    r.enabled_configured = true;
  }
  // Both spellings are decoded before one is chosen, so a bad value under either is reported. When
  // both are given the snake_case one wins; when neither is, the caller's default stays.
  auto ui_camel = YamlBool<A>(root, "userInvocable");
  auto ui_snake = YamlBool<A>(root, "user_invocable");
  if (ui_snake) {
    r.user_invocable = *ui_snake;
  } else if (ui_camel) {
    r.user_invocable = *ui_camel;
  }
  r.author = YamlString<A>(root, "author").value_or("");
  r.version = YamlString<A>(root, "version").value_or("");
  r.icon = YamlString<A>(root, "icon").value_or("");
  r.documentation_url = YamlString<A>(root, "documentation_url").value_or("");
  typename A::Node t = A::Get(root, "triggers");
  if (!A::Absent(t)) {
    if (!A::IsMap(t)) A::Fail(t, "\"triggers\" must be a mapping");
    // One mapping in the file feeds two configs: keywords and intent patterns go to the prompt
    // triggers, path and content patterns to the file triggers.
    r.prompt_triggers.keywords = YamlList<A>(t, "keywords");
    r.prompt_triggers.intent_patterns = YamlList<A>(t, "intentPatterns");
    r.file_triggers.path_patterns = YamlList<A>(t, "pathPatterns");
    r.file_triggers.content_patterns = YamlList<A>(t, "contentPatterns");
  }
  r.allowed_tools = FirstList<A>(root, {"allowed_tools", "allowedTools"});
}

// Decodes the front matter into r: through the plain reader when the text is in its form
// and decodes cleanly, else through the general reader (which throws YAML::Exception).
void DecodeFrontMatter(std::string_view yaml, SkillRule& r) {
  if (auto tree = ReadPlainFrontMatter(yaml)) {
    // Decodes into a copy, since NotPlain can be thrown after some fields are set; r then reaches
    // the general reader untouched.
    SkillRule plain = r;
    try {
      DecodeFrontMatter<PlainAccess>(&*tree, plain);
      r = std::move(plain);
      return;
    } catch (const NotPlain&) {
    }
  }
  // Reached when the text is not in the plain form or its tree did not decode. Syntax errors from
  // Load and shape errors from the decoder both arrive as YAML::Exception.
  DecodeFrontMatter<GeneralAccess>(YAML::Load(std::string(yaml)), r);
}

// --- legacy rules file -----------------------------------------------------------------

TriggerConfig TriggersFromJson(const base::Json& j, std::string_view key) {
  // A missing key or a value that is not an object gives a config with no triggers rather than an
  // error.
  TriggerConfig t;
  const base::Json* o = base::json::Find(j, key);
  if (o == nullptr || !o->is_object()) return t;
  t.keywords = base::json::GetStringList(*o, "keywords");
  t.intent_patterns = base::json::GetStringList(*o, "intentPatterns");
  t.path_patterns = base::json::GetStringList(*o, "pathPatterns");
  t.content_patterns = base::json::GetStringList(*o, "contentPatterns");
  return t;
}

// Fills in what the JSON entry holds; name, enabled and content are set by LoadLegacy, which also
// runs ApplyDefaults.
SkillRule RuleFromJson(const base::Json& j) {
  namespace json = base::json;
  SkillRule r;
  r.display_name = json::GetString(j, "display_name");
  r.type = json::GetString(j, "type");
  r.enforcement = json::GetString(j, "enforcement");
  r.priority = json::GetString(j, "priority");
  r.prompt_triggers = TriggersFromJson(j, "promptTriggers");
  r.file_triggers = TriggersFromJson(j, "fileTriggers");
  r.content_path = json::GetString(j, "content_path");
  r.description = json::GetString(j, "description");
  r.when_to_use = json::GetString(j, "when_to_use");
  r.argument_hint = json::GetString(j, "argument_hint");
  r.argument_names = json::GetStringList(j, "argument_names");
  r.allowed_tools = json::GetStringList(j, "allowedTools");
  r.model = json::GetString(j, "model");
  r.effort = json::GetString(j, "effort");
  r.execution_context = json::GetString(j, "context");
  r.source = json::GetString(j, "source");
  r.user_invocable = json::GetBool(j, "user_invocable");
  r.author = json::GetString(j, "author");
  r.version = json::GetString(j, "version");
  r.icon = json::GetString(j, "icon");
  r.documentation_url = json::GetString(j, "documentation_url");
  r.load_status = json::GetString(j, "load_status");
  r.validation_errors = json::GetStringList(j, "validation_errors");
  r.visibility = json::GetString(j, "visibility");
  return r;
}

// A legacy key names a file beside the rules file only when it cannot leave that folder.
bool SafeLegacyName(std::string_view name) {
  // The test for ".." is a plain substring test, so a key such as "a..b" is refused as well and
  // its rule takes its description as content.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Paths from overrides and from skills both pass through this, so ApplyOverrides compares them in
// one form.
std::string ContentPathKey(std::string_view p) { return paths::Clean(base::TrimSpace(p)); }

}  // namespace

// The outcome must depend on the arguments alone, because LoadFolder keeps it and reuses it for
// the same source, file and text. Problems come back as a value, which lets LoadFolder turn them
// into diagnostics.
std::variant<SkillRule, SkillFileProblem> ParseSkillFile(std::string_view folder, std::string_view source,
                                                        const fs::path& file, std::string_view all) {
  SkillRule r;
  r.name = std::string(folder);
  r.display_name = std::string(folder);
  r.type = "dynamic";
  r.source = std::string(source);
  r.enabled = true;
  r.user_invocable = true;
  r.content_path = file.string();
  if (all.starts_with("---")) {
    // The search starts after the opening marker. For "---\nname: a\n---\nBody" close is 12, so
    // the YAML is the 9 characters from index 3 and the content is what follows index 14, trimmed
    // to "Body".
    size_t close = all.find("---", 3);
    if (close == std::string_view::npos) {
      return SkillFileProblem{"frontmatter", "SKILL.md starts with frontmatter but does not include a closing --- marker."};
    }
    try {
      DecodeFrontMatter(all.substr(3, close - 3), r);
    } catch (const YAML::Exception& ex) {
      return SkillFileProblem{"yaml", std::string("Invalid SKILL.md YAML frontmatter: ") + ex.what()};
    }
    r.type = "dynamic";
    r.content = Trim(all.substr(close + 3));
  } else {
    r.content = Trim(all);
  }
  // A file with front matter and no body uses its whole text as content, so content is empty only
  // when the file is.
  if (r.content.empty()) r.content = std::string(all);
  ApplyDefaults(r, std::string(source));
  return r;
}

// Matches exactly after trimming, so "Off" is not recognised. The empty result means "no valid
// value": ApplyDefaults turns it into "on", while ApplyOverrides keeps the skill's present
// visibility.
std::string NormalizeVisibility(std::string_view v) {
  std::string t = Trim(v);
  if (t == "on" || t == "off" || t == "name-only" || t == "user-invocable-only") return t;
  return {};
}

// Reduces a name to a-z, 0-9 and single dashes, at most 64 characters, for use in diagnostic keys.
// "My  Skill!!" becomes "my--skill-", then "my-skill-", then "my-skill"; a name with nothing
// usable, such as "***", becomes "skill".
std::string SanitizeSkillName(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = '-';
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (ok) {
      out.push_back(c);
      // A run of other characters yields one dash, so a letter of several UTF-8 bytes does not
      // leave several. Dashes that were in the name or came from spaces are merged in the next
      // pass.
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  std::string collapsed;
  for (char c : out) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  auto strip = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    size_t e = s.find_last_not_of('-');
    s = s.substr(b, e - b + 1);
  };
  strip(collapsed);
  if (collapsed.size() > 64) {
    collapsed.resize(64);
    // The cut can leave a dash at the end: with a dash as the 64th character the result has 63.
    strip(collapsed);
  }
  return collapsed.empty() ? "skill" : collapsed;
}

Manager::Manager(fs::path cwd, fs::path global_skills_dir)
    : cwd_(std::move(cwd)),
      global_dir_(global_skills_dir.empty() ? paths::GetGlobalDir() / "skills" : std::move(global_skills_dir)) {}

// Adds a disabled entry that shows why a skill did not load. It skips ApplyDefaults, so the fields
// that would need a default are set here. The caller must hold mu_ exclusively, as LoadSkills
// does.
void Manager::AddDiagnostic(std::string key, std::string title, const fs::path& path, std::string source,
                            std::vector<std::string> problems) {
  key = Trim(key);
  if (key.empty()) key = "_diagnostic_skill";
  // A diagnostic does not replace an existing entry. If the key is taken and there are 7 skills,
  // the new key ends in "_8".
  if (skills_.contains(key)) key = fmt::format("{}_{}", key, skills_.size() + 1);
  if (Trim(source).empty()) source = "project";
  SkillRule r;
  r.name = key;
  r.display_name = std::move(title);
  r.type = "diagnostic";
  r.enforcement = "suggest";
  r.priority = "low";
  r.content_path = path.string();
  r.description = problems.empty() ? "Skill could not be loaded." : problems.front();
  r.when_to_use = base::Join(problems, " ");
  r.source = source;
  r.scope = source;
  r.enabled = false;
  r.enabled_configured = true;
  r.user_invocable = false;
  r.load_status = "warning";
  // The list is moved last because the description and when_to_use above still read it.
  r.validation_errors = std::move(problems);
  r.visibility = "off";
  skills_[key] = std::move(r);
}

// Reads a file given by its path from the workspace root. A failure keeps the error of the open,
// so callers can tell a missing file from an unreadable one.
base::Result<std::string> Manager::ReadWorkspaceFile(const std::string& relative) const {
  auto ws = platform::Beneath::Open(cwd_);
  if (!ws) return base::Fail(ws.error());
  auto file = ws->OpenRead(relative);
  if (!file) return base::Fail(file.error());
  if (!file->is_regular()) return base::Fail(base::Errorf("read {}: not a regular file", relative));
  // The rules are asked about the real path of the opened file, so a link is judged by where it
  // leads and not by its own name.
  if (!may_read_.Admits(file->real().lexically_relative(ws->root()))) {
    return base::Fail(base::Errorf("read {}: kept back by the read rules", relative));
  }
  return file->ReadAll();
}

base::Result<Manager::SkillText> Manager::ReadBelow(const platform::Beneath& ws, const platform::OpenedFile& folder,
                                                    const std::string& relative) const {
  // Opened below the folder held open while no link lies on the way: the file is then
  // where the folder's judgement put it. A link on the way is followed beneath the
  // workspace and judged where it leads.
  auto file = folder.OpenPlain(relative);
  if (!file && file.error().Is(platform::kLinkOnTheWay)) {
    // The folder's path from the workspace root is put in front, because ReadWorkspaceFile starts
    // at that root and not at the folder.
    auto text = ReadWorkspaceFile((folder.real().lexically_relative(ws.root()) / relative).generic_string());
    if (!text) return base::Fail(text.error());
    // Returned without a stamp, so the next load opens and reads this file again.
    return SkillText{.text = std::move(*text)};
  }
  if (!file) return base::Fail(file.error());
  if (!file->is_regular()) return base::Fail(base::Errorf("read {}: not a regular file", relative));
  fs::path judged = file->real().lexically_relative(ws.root());
  if (may_read_.Filters() && !may_read_.Admits(judged)) {
    return base::Fail(base::Errorf("read {}: kept back by the read rules", relative));
  }
  auto text = file->ReadAll();
  if (!text) return base::Fail(text.error());
  // The stamp and the judged path let LoadFolder accept the file next time without opening it,
  // after asking the rules about that same path.
  return SkillText{.text = std::move(*text), .stamp = file->stamp(), .judged = std::move(judged)};
}

// Global files carry no stamp and are not put to the read rules. They are read on each load, and
// LoadFolder then saves the parsing if the text is the same.
base::Result<Manager::SkillText> Manager::ReadGlobal(const platform::OpenFolder& folder, const std::string& relative) {
  auto text = folder.ReadFile(relative);
  if (!text) return base::Fail(text.error());
  return SkillText{.text = std::move(*text)};
}

base::Status Manager::LoadLegacy() {
  fs::path dir = cwd_ / ".agent" / "skills";
  auto text = ReadWorkspaceFile(".agent/skills/skill-rules.json");
  if (!text) {
    // Having no legacy file is normal. Other read errors, and the parse errors below, fail the
    // whole load.
    if (text.error().IsNotFound()) return base::Ok();
    return base::Fail(base::Error::Wrap("read skill rules", text.error()));
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed) return base::Fail(base::Error::Wrap("parse skill rules", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Error("parse skill rules: not a JSON object"));
  // Checks the shape of the entries before the next loop stores the first one, so a bad entry is
  // found before any rule is added.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) return base::Fail(base::Errorf("parse skill rules: entry \"{}\" is not an object", key));
  }
  for (const auto& [key, value] : parsed->items()) {
    SkillRule r = RuleFromJson(value);
    r.name = key;
    r.enabled = true;  // a legacy entry starts enabled whatever it says
    ApplyDefaults(r, "legacy");
    std::optional<std::string> content;
    if (SafeLegacyName(key)) {
      auto md = ReadWorkspaceFile(".agent/skills/" + key + ".md");
      if (md) content = std::move(*md);
    }
    // A missing or refused .md file is not an error; the description serves as the content.
    r.content = content ? std::move(*content) : r.description;
    skills_[r.name] = std::move(r);
  }
  return base::Ok();
}

void Manager::PutLoaded(const SkillRule& r) {
  // The entry of the same key from the load before, when there is one, is reused: its
  // strings keep their memory.
  if (auto node = previous_.extract(r.name)) {
    node.mapped() = r;
    auto put = skills_.insert(std::move(node));
    // Insertion fails when an earlier source of this load already holds the key. The node comes
    // back with its value, which is moved over the older one so that the later source wins.
    if (!put.inserted) put.position->second = std::move(put.node.mapped());
    return;
  }
  skills_.insert_or_assign(r.name, r);
}

// Loads the skill folders below root. A root that is missing or cannot be listed adds nothing and
// is not reported. Results that still hold move from parsed_ to fresh; what is left behind is
// dropped when LoadSkills replaces parsed_.
void Manager::LoadFolder(const fs::path& root, const std::string& source, ParsedFiles& fresh, bool in_workspace) {
  // The folder is held open: its entries' names and kinds as the listing gives them,
  // sorted by name, and each SKILL.md read relative to it; the workspace's beneath the
  // workspace, so a skill that is a link to a file outside is not loaded.
  std::optional<platform::OpenFolder> folder;
  std::optional<platform::Beneath> ws;
  std::optional<platform::OpenedFile> held;
  std::string relative;
  std::vector<platform::OpenFolder::Entry> entries;
  if (in_workspace) {
    auto opened = platform::Beneath::Open(cwd_);
    if (!opened) return;
    ws.emplace(std::move(*opened));
    relative = root.lexically_relative(cwd_).generic_string();
    auto dir = ws->OpenRead(relative);
    if (!dir || !dir->is_dir()) return;
    auto listed = dir->List();
    if (!listed) return;
    entries = std::move(*listed);
    // From here held being set marks the workspace case: ws and held are filled together, and
    // otherwise folder is.
    held.emplace(std::move(*dir));
  } else {
    auto opened = platform::OpenFolder::Open(root);
    if (!opened) return;
    auto listed = opened->List();
    if (!listed) return;
    entries = std::move(*listed);
    folder.emplace(std::move(*opened));
  }
  // Sorting fixes which skill wins when two folders give the same name in their front matter: of
  // "a" and "b" both naming "x", the one in "b" stays.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::string label = source == "global" ? "Global" : "Project";
  // A file whose last change is dated before this moment cannot change again and keep
  // its stamp. A second earlier still: a write dates the file as it starts, so one still
  // under way as the file is read must not pass for settled.
  constexpr int64_t kSettledNs = 1'000'000'000;
  const int64_t settled = platform::FileClockNs() - kSettledNs;
  for (const auto& e : entries) {
    const std::string& fname = e.name;
    if (e.is_dir) {
      // The reading depends on the source, the file and its text alone.
      std::string cache_key = source;
      // A NUL cannot occur in a path, so as a separator it keeps different combinations of root
      // and name from forming the same key.
      cache_key += '\0';
      cache_key += root.native();
      cache_key += '\0';
      cache_key += fname;
      const std::string skill_file = fname + "/SKILL.md";
      const std::variant<SkillRule, SkillFileProblem>* parsed = nullptr;
      auto known = parsed_.find(cache_key);
      // The file read last time, still there and unchanged, and still admitted: its
      // reading stands without opening it again.
      if (held && known != parsed_.end() && known->second.stamp) {
        auto stamp = held->StampBelow(skill_file);
        if (stamp && *stamp == *known->second.stamp &&
            (!may_read_.Filters() || may_read_.Admits(known->second.judged))) {
          // Moving the map node keeps the address of its value, so parsed stays valid while it now
          // belongs to fresh.
          parsed = &fresh.insert(parsed_.extract(known)).position->second.result;
        }
      }
      if (!parsed) {
        base::Result<SkillText> text = held ? ReadBelow(*ws, *held, skill_file) : ReadGlobal(*folder, skill_file);
        if (!text) {
          const fs::path file = root / skill_file;
          const std::string sname = SanitizeSkillName(fname);
          if (text.error().IsNotFound()) {
            AddDiagnostic("_diagnostic_missing_" + sname, "Invalid " + source + " skill: " + fname, file, source,
                          {"Missing SKILL.md. Skills must use skills/<name>/SKILL.md."});
          } else {
            AddDiagnostic("_diagnostic_read_" + sname, "Unreadable " + source + " skill: " + fname, file, source,
                          {"Could not read SKILL.md: " + text.error().message()});
          }
          continue;
        }
        // With the clock at 10.0 s settled is 9.0 s, so a file changed at 9.5 s loses its stamp
        // and is read again on the next load. By then the stamp can be trusted if the file has
        // been left alone.
        if (text->stamp && text->stamp->changed_ns >= settled) text->stamp.reset();
        // The same text gives the same result, so the kept one is reused and just its stamp and
        // judged path are brought up to date. This also covers files that were touched but not
        // changed.
        if (known != parsed_.end() && known->second.text == text->text) {
          auto& kept = fresh.insert(parsed_.extract(known)).position->second;
          kept.stamp = text->stamp;
          kept.judged = std::move(text->judged);
          parsed = &kept.result;
        } else {
          auto result = ParseSkillFile(fname, source, root / skill_file, text->text);
          parsed = &fresh
                        .insert_or_assign(std::move(cache_key), ParsedFile{std::move(text->text), std::move(result),
                                                                           text->stamp, std::move(text->judged)})
                        .first->second.result;
        }
      }
      // Problems are kept like good results, so an unchanged bad file is not parsed again, yet its
      // diagnostic must be added on each load because skills_ starts empty.
      if (auto* bad = std::get_if<SkillFileProblem>(parsed)) {
        AddDiagnostic("_diagnostic_" + bad->kind + "_" + SanitizeSkillName(fname), "Invalid " + source + " skill: " + fname,
                      root / skill_file, source, {bad->problem});
        continue;
      }
      PutLoaded(std::get<SkillRule>(*parsed));
    } else if (e.is_regular && base::EqualFold(fs::path(fname).extension().string(), ".md")) {
      const fs::path path = root / fname;
      const std::string stem = path.stem().string();
      AddDiagnostic("_diagnostic_misplaced_" + SanitizeSkillName(stem), "Misplaced skill file: " + fname, path,
                    source,
                    {label + " skills must live at skills/<name>/SKILL.md.",
                     "Move this file into " + (fs::path("skills") / stem / "SKILL.md").string() + " to load it."});
    }
  }
}

// Adds the project's instruction files as enforced rules whose ".*" pattern matches any prompt. A
// file that is missing or refused by the read rules is skipped without a diagnostic.
void Manager::LoadRootRules() {
  struct RootFile {
    const char* file;
    const char* name;
    const char* description;
  };
  static constexpr RootFile kFiles[] = {
      {".quorvane-rules.md", "Project Rules", "Global rules for this project (from .quorvane-rules.md)"},
      {"QUORVANE.md", "QUORVANE.md", "Project instructions for Quorvane agents"},
      {"AGENTS.md", "AGENTS.md", "Project instructions shared with coding agents"},
  };
  for (const auto& f : kFiles) {
    fs::path p = cwd_ / f.file;
    auto text = ReadWorkspaceFile(f.file);
    if (!text) continue;
    SkillRule r;
    r.name = f.name;
    r.description = f.description;
    r.type = "root_rule";
    r.enforcement = "force";
    r.content = std::move(*text);
    r.content_path = p.string();
    r.when_to_use = "Always apply these project-level instructions when working inside this repository.";
    r.source = "project";
    r.enabled = true;
    r.prompt_triggers.intent_patterns = {".*"};
    ApplyDefaults(r, "project");
    // The key comes from the file name and not from r.name: "AGENTS.md" is stored under the prefix
    // followed by "agents".
    skills_[std::string(kRootRulesPrefix) + base::ToLower(p.stem().string())] = std::move(r);
  }
}

// Rebuilds everything under the exclusive lock, so readers see either the old set or the finished
// new one. A legacy failure leaves no skills at all rather than the old set.
base::Status Manager::LoadSkills() {
  std::unique_lock lock(mu_);
  previous_.clear();
  // Leaves skills_ empty and keeps the old entries in previous_, where PutLoaded picks them up for
  // reuse.
  previous_.swap(skills_);
  {
    // compile_mu_ is taken while mu_ is held; code that needs both must keep this order or risk a
    // deadlock. The state reset here must not outlive the skills being replaced.
    std::lock_guard compile_lock(compile_mu_);
    compiled_ = false;
    per_key_compiled_ = false;
    accepted_.clear();
    intents_.clear();
    intent_set_.reset();
  }
  if (auto st = LoadLegacy(); !st) {
    skills_.clear();
    previous_.clear();
    return st;
  }
  for (auto& row : PluginDevSkills()) {  // a fresh copy: its fields are moved
    SkillRule r;
    r.name = std::move(row.name);
    r.display_name = std::move(row.display_name);
    r.description = std::move(row.description);
    r.when_to_use = std::move(row.when_to_use);
    r.argument_hint = std::move(row.argument_hint);
    r.argument_names = std::move(row.argument_names);
    r.allowed_tools = std::move(row.allowed_tools);
    r.model = std::move(row.model);
    r.effort = std::move(row.effort);
    r.execution_context = std::move(row.execution_context);
    r.content = std::move(row.content);
    r.enforcement = std::move(row.enforcement);
    r.prompt_triggers.keywords = std::move(row.triggers.keywords);
    r.prompt_triggers.intent_patterns = std::move(row.triggers.intent_patterns);
    r.file_triggers.path_patterns = std::move(row.triggers.path_patterns);
    r.type = "embedded";
    r.source = "bundled";
    r.enabled = true;
    r.user_invocable = true;
    ApplyDefaults(r, "bundled");
    // The key is copied out first, since r is moved into the map in the same call.
    std::string key = r.name;
    skills_.insert_or_assign(std::move(key), std::move(r));
  }
  ParsedFiles fresh;
  // The order of these calls is the precedence: a project skill replaces a global, bundled or
  // legacy one of the same name.
  LoadFolder(global_dir_, "global", fresh, false);
  LoadRootRules();
  LoadFolder(cwd_ / ".quorvane" / "skills", "project", fresh, true);
  parsed_ = std::move(fresh);  // only the files of this load are kept
  previous_.clear();
  return base::Ok();
}

// The two steps lock mu_ one after the other, because the exclusive lock cannot be taken again by
// a thread that already holds it. On a failed load the overrides are not applied.
base::Status Manager::LoadSkillsWithOverrides(const std::vector<SkillOverride>& overrides) {
  if (auto st = LoadSkills(); !st) return st;
  ApplyOverrides(overrides);
  return base::Ok();
}

// Indexes the overrides by path and by name, then edits each skill in place. A later override in
// the list replaces an earlier one with the same path or name.
void Manager::ApplyOverrides(const std::vector<SkillOverride>& overrides) {
  std::unique_lock lock(mu_);
  std::map<std::string, SkillOverride> by_path, by_name;
  for (const auto& o : overrides) {
    SkillOverride n = o;
    n.visibility = NormalizeVisibility(o.visibility);
    // An override that gives both a path and a name is entered in both maps and can match
    // different skills through each.
    if (!base::TrimSpace(o.content_path).empty()) by_path[ContentPathKey(o.content_path)] = n;
    if (!base::TrimSpace(o.name).empty()) by_name[base::ToLower(base::TrimSpace(o.name))] = n;
  }
  for (auto& [key, r] : skills_) {
    if (r.load_status.empty()) r.load_status = "ok";
    r.scope = ScopeOf(r);
    r.visibility = NormalizeVisibility(r.visibility);
    if (r.visibility.empty()) r.visibility = "on";
    // Diagnostics and rules that did not load cleanly are settled before the lookup, so an
    // override cannot enable them.
    if (r.type == "diagnostic" || r.load_status != "ok") {
      r.enabled = false;
      r.visibility = "off";
      r.implicit_invocation = false;
      continue;
    }
    const SkillOverride* found = nullptr;
    if (!base::TrimSpace(r.content_path).empty()) {
      if (auto it = by_path.find(ContentPathKey(r.content_path)); it != by_path.end()) found = &it->second;
    }
    // The name is tried only when the path found nothing, so an override for the exact file beats
    // one for the name. Names compare without regard to case, and r.name is used, not the map key,
    // which differs for root rules.
    if (found == nullptr) {
      if (auto it = by_name.find(base::ToLower(r.name)); it != by_name.end()) found = &it->second;
    }
    if (found != nullptr) {
      if (found->enabled) {
        r.enabled = *found->enabled;
        r.enabled_configured = true;
      }
      if (!found->visibility.empty()) r.visibility = found->visibility;
    }
    // Visibility "off" wins over enabled, even when the same override sets enabled to true.
    // SetImplicit must follow, as it reads both.
    if (r.visibility == "off") r.enabled = false;
    SetImplicit(r);
  }
}

// Returns a copy made under the shared lock, so the caller can keep using it while a reload
// replaces the skills.
std::map<std::string, SkillRule> Manager::Skills() const {
  std::shared_lock lock(mu_);
  return skills_;
}

// The key must match exactly, case included. Root rules are found under their prefixed key and not
// under their name.
std::optional<SkillRule> Manager::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = skills_.find(key);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::skills
