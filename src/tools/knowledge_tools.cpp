// The memory tools (remember, recall) over the workspace memory, and read_definitions,
// the outline of one source file's definitions.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "context/language_parser.hpp"
#include "context/parser/go_parser.hpp"
#include "platform/fs.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools {

namespace {

// Upper bound on the memories one recall asks for; the model has no argument to change it.
constexpr int kRecallLimit = 10;

// The extensions outlined by the tree-sitter parser; .go has a parser of its own.
constexpr std::string_view kTreeSitterTypes[] = {".js", ".jsx", ".mjs", ".ts", ".tsx", ".py", ".rs"};

// The match is exact, with the leading dot and in lower case: ".ts" passes, "ts" and ".TS" do not.
bool IsTreeSitterType(std::string_view ext) {
  for (auto t : kTreeSitterTypes) {
    if (ext == t) return true;
  }
  return false;
}

// The result is a view into path, so path must outlive it. "src/a/main.go" gives "main.go", a path
// with no slash comes back whole, and one ending in a slash gives an empty name.
std::string_view LastElement(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendLine(std::string& out, std::string_view kind, std::string_view name, int first, int last) {
  fmt::format_to(std::back_inserter(out), "- [{}] {} (Lines {}-{})\n", kind, name, first, last);
}

}  // namespace

base::Result<std::string> NativeExecutor::Remember(const base::Context& /*ctx*/, const base::RawJson& args) {
  if (!deps_.memory) return base::Fail("memory manager not initialized");
  std::string key;
  std::string value;
  if (auto st = DecodeArgs(args, {{"key", &key}, {"value", &value}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  // Neither key nor value is checked for being empty here; whatever was decoded goes to the
  // memory, and success is reported only once Set has succeeded.
  if (auto st = deps_.memory->Set(key, value); !st) {
    return base::Fail(base::Error::Wrap("failed to save memory", st.error()));
  }
  return fmt::format("Remembered: {} = {}", key, value);
}

base::Result<std::string> NativeExecutor::Recall(const base::Context& /*ctx*/, const base::RawJson& args) {
  if (!deps_.memory) return base::Fail("memory manager not initialized");
  std::string query;
  if (auto st = DecodeArgs(args, {{"query", &query}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto hits = deps_.memory->Search(query, kRecallLimit);
  // Finding nothing is a normal answer, not an error, so the model gets a plain sentence instead
  // of a failed call.
  if (hits.empty()) return std::string("No relevant memories found.");
  std::string out = "Found memories:\n";
  for (const auto& h : hits) fmt::format_to(std::back_inserter(out), "- {}: {}\n", h.Key, h.Value);
  return out;
}

base::Result<std::string> NativeExecutor::ReadDefinitions(const base::Context& ctx, const base::RawJson& args) {
  std::string path;
  if (auto st = DecodeArgs(args, {{"path", &path}}); !st) return base::Fail(InvalidArguments(st.error()));
  // The path as given first, then every form of where it leads (a link or "./" spelling
  // of an ignored file is refused like its plain name).
  if (auto st = Ignore().CheckPath(path); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  auto where = ResolveToolPath(ctx, path);
  if (!where) return base::Fail(where.error());
  // The access check needs the resolved path, so it follows ResolveToolPath, and it has to stay
  // ahead of the read below so that a refused file is never opened.
  if (auto st = CheckReadAccess(path, *where); !st) return base::Fail(st.error());

  auto content = ReadJudged(Workspace(), *where);
  // The direct read is a fallback for one case only, when there is no local workspace to read
  // through. Any other error from ReadJudged is kept and fails the call; widening the condition
  // would let a file it refused be read anyway.
  if (!content && content.error().Is(kNoLocalWorkspace)) content = platform::ReadFile(where->real);
  if (!content) return base::Fail(base::Error::Wrap("read file", content.error()));

  // Name and extension come from the resolved path, not the given one: a link notes.txt that leads
  // to main.go is outlined as Go under the name main.go. Both are views that rely on where staying
  // alive.
  const std::string_view name = LastElement(where->real);
  const std::string_view ext = context::PathExtension(name);
  std::string out = fmt::format("Definitions in {}:\n", name);
  size_t found = 0;
  if (ext == ".go") {
    auto defs = context::parser::ParseGo(*content);
    if (!defs) return base::Fail(base::Error::Wrap("parse error", defs.error()));
    for (const auto& d : *defs) {
      AppendLine(out, context::parser::GoDefinitionKindName(d.Type), d.Name, d.LineStart, d.LineEnd);
    }
    found = defs->size();
  } else if (IsTreeSitterType(ext)) {
    context::LanguageParser parser;
    auto analysis = parser.ParseDefinitions(ctx, where->real, *content);
    // Closing before the result is checked releases the parser on the failure path too; the
    // analysis is still used afterwards.
    parser.Close();
    if (!analysis) return base::Fail(base::Error::Wrap("tree-sitter parse error", analysis.error()));
    for (const auto& d : analysis->Definitions) {
      AppendLine(out, context::DefinitionKindName(d.Type), d.Name, d.LineStart, d.LineEnd);
    }
    found = analysis->Definitions.size();
  } else {
    // The type is judged after the read, so an unreadable file of an unsupported type reports the
    // read error instead of this one.
    return base::Fail(base::Errorf("unsupported file type: {} (supported: .go, .js, .ts, .py, .rs)", ext));
  }
  // The heading is already in out by now, so the count, not an empty string, tells that nothing
  // was found.
  if (found == 0) return std::string("No definitions found.");
  return out;
}

}  // namespace quorvane::tools
