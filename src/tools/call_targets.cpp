/*
 * Turns the raw JSON arguments of a tool call into the files it names, the text it runs and the
 * folder it runs in. ParseCallTargets parses once and hands the object to PathsOf, which feeds the
 * values to a Paths collector: exact key spellings first, other letter cases after them. What
 * runs, and where, come from single keys picked by the payload kind and the tool's name. The small
 * functions at the end answer questions about a payload or a tool name without touching the JSON.
 */
#include "tools/call_targets.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

namespace quorvane::tools {
namespace {

using base::Json;

using Keys = std::span<const std::string_view>;

constexpr std::array<std::string_view, 4> kCleanedKeys = {"path", "TargetFile", "AbsolutePath", "file_path"};
// "targetFile" and the "TargetFile" above differ only by case yet are treated differently, so keys
// are compared exactly before letter case is folded.
constexpr std::array<std::string_view, 4> kTrimmedKeys = {"DirectoryPath", "targetFile", "old_path", "new_path"};
constexpr std::array<std::string_view, 4> kEditKeys = {"path", "TargetFile", "targetFile", "file_path"};
constexpr std::string_view kFilesKey = "files";
constexpr std::string_view kEditsKey = "edits";

bool OneOf(std::string_view key, Keys keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool FoldsToOneOf(std::string_view key, Keys keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return base::EqualFold(key, k); });
}

// A value that is no string is taken as its JSON text, so a path given as the number 5 still
// yields "5" and is not lost.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::json::Dump(v);
}

class Paths {
 public:
  void Cleaned(const Json& v) {
    if (v.is_null()) return;
    std::string t(base::TrimSpace(ValueText(v)));
    if (t.empty()) return;
    // A ".." is left to the kernel: after a link it climbs from where the link leads,
    // which cleaning the text would hide ("lnk/../x" is not "x").
    const bool climbs = t == ".." || t.starts_with("../") || t.ends_with("/..") || base::Contains(t, "/../");
    // The test looks at whole segments: "a/../b" is kept as written, while "a..b" has no such
    // segment and is cleaned.
    Add(climbs ? t : paths::Clean(t));
  }
  void Trimmed(const Json& v) { Add(std::string(base::TrimSpace(ValueText(v)))); }

  // The keys of an "edits" object: as spelt, then in other letter cases.
  void Edit(const Json& e) {
    if (!e.is_object()) return;
    for (std::string_view key : kEditKeys) {
      if (const Json* v = base::json::Find(e, key)) Trimmed(*v);
    }
    // Exact spellings were taken above, so this pass picks up just the likes of "PATH".
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (!OneOf(it.key(), kEditKeys) && FoldsToOneOf(it.key(), kEditKeys)) Cleaned(it.value());
    }
  }

  std::vector<std::string> Take() { return std::move(out_); }

 private:
  // Compares the finished text, so "a" given under two keys is listed once, while "./a" from a
  // trimmed key stays beside "a".
  void Add(std::string value) {
    if (value.empty()) return;
    if (std::find(out_.begin(), out_.end(), value) != out_.end()) return;
    out_.push_back(std::move(value));
  }
  std::vector<std::string> out_;
};

// The order of the passes fixes the order of the result, not the order in the JSON:
// {"new_path":"b","path":"a"} gives a, then b.
std::vector<std::string> PathsOf(const Json& obj) {
  Paths p;
  for (std::string_view key : kCleanedKeys) {
    if (const Json* v = base::json::Find(obj, key)) p.Cleaned(*v);
  }
  if (const Json* files = base::json::Find(obj, kFilesKey); files && files->is_array()) {
    for (const auto& f : *files) p.Cleaned(f);
  }
  for (std::string_view key : kTrimmedKeys) {
    if (const Json* v = base::json::Find(obj, key)) p.Trimmed(*v);
  }
  if (const Json* edits = base::json::Find(obj, kEditsKey); edits && edits->is_array()) {
    for (const auto& e : *edits) p.Edit(e);
  }
  // The same keys in another letter case: a tool decoding its arguments reads them.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (OneOf(key, kCleanedKeys) || OneOf(key, kTrimmedKeys) || key == kFilesKey || key == kEditsKey) continue;
    const Json& v = it.value();
    if (FoldsToOneOf(key, kCleanedKeys) || FoldsToOneOf(key, kTrimmedKeys)) {
      p.Cleaned(v);
    } else if (base::EqualFold(key, kFilesKey) && v.is_array()) {
      for (const auto& f : v) p.Cleaned(f);
    } else if (base::EqualFold(key, kEditsKey) && v.is_array()) {
      for (const auto& e : v) p.Edit(e);
    }
  }
  return p.Take();
}

}  // namespace

CallTargets ParseCallTargets(const ToolTraits* traits, std::string_view arguments) {
  CallTargets out;
  // Set before the parse, so a call with unreadable arguments still reports its payload kind.
  if (traits) out.payload = traits->payload;
  auto parsed = base::json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return out;
  out.paths = PathsOf(*parsed);
  if (std::string_view key = PayloadKey(out.payload); !key.empty()) {
    const Json* v = base::json::Find(*parsed, key, /*fold=*/true);
    if (v && v->is_string()) out.runs = v->get<std::string>();
  }
  if (std::string_view key = FolderKey(traits ? traits->name : std::string_view()); !key.empty()) {
    const Json* v = base::json::Find(*parsed, key, /*fold=*/true);
    if (v && v->is_string()) out.folder = v->get<std::string>();
  }
  return out;
}

std::vector<std::string> CallPaths(std::string_view arguments) { return ParseCallTargets(nullptr, arguments).paths; }

// For a command or terminal input the result is a view into the text behind `runs`, which must
// outlive it.
std::string_view RulesCommandLine(ToolPayload payload, std::string_view runs) {
  switch (payload) {
    case ToolPayload::kCommand:
    case ToolPayload::kTerminalInput:
      return runs;
    case ToolPayload::kScript:
      return kPythonProgram;
    case ToolPayload::kNone:
      break;
  }
  return {};
}

std::string_view FolderKey(std::string_view tool) { return tool == "start_terminal" ? "cwd" : ""; }

bool IsOpaquePayload(ToolPayload payload) {
  return payload == ToolPayload::kScript || payload == ToolPayload::kTerminalInput;
}

}  // namespace quorvane::tools
