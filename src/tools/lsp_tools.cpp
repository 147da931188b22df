// The language-server tools: get_diagnostics, get_definitions, get_references,
// get_symbols and get_implementations. Each sends one request named like the tool to
// the editor through the host and turns the editor's answer into text. Only an editor
// behind the stdio host answers; other hosts (and the daemon's, which has no editor)
// refuse the request at once, and that refusal is the tool's error. An editor that does
// not answer within 30 seconds fails the call with a message saying so. Line and character pass to the editor as the model gave them (the
// catalogue tells the model: line 1-based, character 0-based).
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "protocol/records.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools {

namespace {

using base::Json;

constexpr std::chrono::seconds kEditorAnswerLimit{30};

struct LspAnswer {
  std::string given_path;  // as the model wrote it
  Json answer;             // null for an empty answer
};

// A list of records as the editor sent it: null is the empty list, a null element the
// empty record.
template <typename T>
base::Result<std::vector<T>> DecodeList(const Json& v) {
  std::vector<T> out;
  if (v.is_null()) return out;
  base::json::Reader r;
  if (!v.is_array()) {
    r.Mismatch(v, "array");
    return base::Fail(r.status().error());
  }
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto at = r.At(i);
    T item{};
    if (!v[i].is_null() && r.ExpectObject(v[i])) Read(r, v[i], item);
    if (!r.ok()) return base::Fail(r.status().error());
    out.push_back(std::move(item));
  }
  return out;
}

std::string_view DiagnosticIcon(std::string_view severity) {
  if (severity == "Error") return "❌";
  if (severity == "Information") return "ℹ️";
  return "⚠️";
}

// The editor's locations, but those in files read_file refuses (they are not named).
base::Result<std::string> Locations(const NativeExecutor& exec, const Json& answer, std::string_view what,
                                    std::string_view none) {
  auto list = DecodeList<protocol::DefinitionLocation>(answer);
  if (!list) return base::Fail(base::Error::Wrap(fmt::format("failed to parse {}", what), list.error()));
  std::string out;
  for (const auto& l : *list) {
    if (auto where = exec.ResolvePath(l.File); where && !where->outside && !exec.Readable(l.File, where->relative)) {
      continue;
    }
    out += fmt::format("- {}:{}-{}\n", l.File, l.StartLine, l.EndLine);
  }
  if (out.empty()) return std::string(none);
  return out;
}

}  // namespace

// Decodes the arguments, resolves the path as the file tools do and asks the editor;
// `what` names the answer in a parse failure.
static base::Result<LspAnswer> AskEditor(NativeExecutor& exec, const base::Context& ctx, const base::RawJson& args,
                                         const std::string& method, bool with_position, std::string_view what) {
  std::string path;
  int64_t line = 0, character = 0;
  auto decoded = with_position ? DecodeArgs(args, {{"path", &path}, {"line", &line}, {"character", &character}})
                               : DecodeArgs(args, {{"path", &path}});
  if (!decoded) return base::Fail(InvalidArguments(decoded.error()));
  auto where = exec.ResolveToolPath(ctx, path);
  if (!where) return base::Fail(where.error());
  // The editor answers from the file's text: a file read_file refuses is not asked about.
  if (!where->outside) {
    if (auto st = exec.CheckReadAccess(path, *where); !st) return base::Fail(st.error());
  }
  Json payload = Json::object();
  payload["path"] = where->real;
  if (with_position) {
    payload["line"] = line;
    payload["character"] = character;
  }
  // An editor that does not answer must not hold the run: the question has a bound of
  // its own, well below the host's.
  auto [ask_ctx, cancel] = base::WithTimeout(ctx, kEditorAnswerLimit);
  auto raw = exec.Host()->SendRequest(ask_ctx, method, payload);
  const bool unanswered = !raw && ask_ctx.Done() && !ctx.Done();
  cancel();
  if (unanswered) {
    return base::Fail(fmt::format("lsp request failed: no editor answered {} within {} s", method,
                                  std::chrono::duration_cast<std::chrono::seconds>(kEditorAnswerLimit).count()));
  }
  if (!raw) return base::Fail(base::Error::Wrap("lsp request failed", raw.error()));
  LspAnswer out{std::move(path), Json()};
  if (!raw->empty()) {
    auto parsed = base::json::Parse(raw->text);
    if (!parsed) return base::Fail(base::Error::Wrap(fmt::format("failed to parse {}", what), parsed.error()));
    out.answer = std::move(*parsed);
  }
  return out;
}

base::Result<std::string> NativeExecutor::GetDiagnostics(const base::Context& ctx, const base::RawJson& args) {
  auto a = AskEditor(*this, ctx, args, "get_diagnostics", false, "diagnostics");
  if (!a) return base::Fail(a.error());
  auto list = DecodeList<protocol::Diagnostic>(a->answer);
  if (!list) return base::Fail(base::Error::Wrap("failed to parse diagnostics", list.error()));
  if (list->empty()) return std::string("No errors or warnings found.");
  std::string out = fmt::format("Diagnostics for {}:\n", a->given_path);
  for (const auto& d : *list) {
    out += fmt::format("{} Line {}: [{}] {}\n", DiagnosticIcon(d.Severity), d.Line, d.Severity, d.Message);
  }
  return out;
}

base::Result<std::string> NativeExecutor::GetDefinitionsLSP(const base::Context& ctx, const base::RawJson& args) {
  auto a = AskEditor(*this, ctx, args, "get_definitions", true, "definitions");
  if (!a) return base::Fail(a.error());
  return Locations(*this, a->answer, "definitions", "No definition found.");
}

base::Result<std::string> NativeExecutor::GetReferencesLSP(const base::Context& ctx, const base::RawJson& args) {
  auto a = AskEditor(*this, ctx, args, "get_references", true, "references");
  if (!a) return base::Fail(a.error());
  return Locations(*this, a->answer, "references", "No references found.");
}

base::Result<std::string> NativeExecutor::GetImplementationsLSP(const base::Context& ctx,
                                                                const base::RawJson& args) {
  auto a = AskEditor(*this, ctx, args, "get_implementations", true, "implementations");
  if (!a) return base::Fail(a.error());
  return Locations(*this, a->answer, "implementations", "No implementations found.");
}

base::Result<std::string> NativeExecutor::GetSymbolsLSP(const base::Context& ctx, const base::RawJson& args) {
  auto a = AskEditor(*this, ctx, args, "get_symbols", false, "symbols");
  if (!a) return base::Fail(a.error());
  return base::json::Dump(a->answer);  // the editor's shape, whatever it is
}

}  // namespace quorvane::tools
