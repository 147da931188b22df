/*
 * Answers five graph queries from one shared index manager, choosing the query by the name the
 * instance was built with. Definition looks that name up in a static table for the description and
 * argument schema, while Execute compares it with string literals, so a name has to agree in both
 * places. Execute decodes the arguments, asks the manager, gathers the records into one JSON
 * object and returns it as indented text. Bad arguments to the three lookups that need a text fail
 * before the manager is asked.
 */
#include "tools/graph_tools.hpp"

#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "tools/args.hpp"
#include "tools/schema_builder.hpp"

namespace quorvane::tools {

namespace {

using base::Json;

constexpr std::string_view kExploreNote = "If any result has stale=true, read the live file before using it for edits.";
constexpr std::string_view kRouteNote = "Graph results are navigation hints. Read exact line ranges before making edits.";
constexpr std::string_view kTraceNote =
    "This is a heuristic impact radius; verify with search/LSP before editing shared code.";
constexpr std::string_view kImpactNote =
    "Impact is estimated from local graph data. Use LSP/search and read live files before changing behavior.";

struct GraphDefinition {
  std::string_view name;
  std::string_view description;
  Schema schema;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The default counts quoted in the descriptions are only text for the model: Execute
// starts limit at 0 and never fills those numbers in.
const std::vector<GraphDefinition>& Definitions() {
  using schema::Make;
  using schema::Prop;
  static const std::vector<GraphDefinition> defs = {
      {"graph_status",
       "Return local workspace graph/index status. Use before broad codebase exploration to know whether local "
       "project intelligence is ready or stale.",
       Make({})},
      {"graph_explore",
       "Explore the most important indexed files in the local workspace graph without reading full files. Returns "
       "path, language, size, imports, definition counts, and stale warnings.",
       Make({{"limit", Prop("integer", "Maximum files to return (default 40)")}})},
      {"route_lookup",
       "Find likely files/routes/modules for a query using the local workspace graph. Use this before broad "
       "grep/read when navigating unfamiliar code.",
       Make({{"query", Prop("string", "Path, module, feature, file name, import, or language hint")},
             {"limit", Prop("integer", "Maximum results (default 20)")}},
            {"query"})},
      {"dependency_trace",
       "Show files imported by a target file/module and files that appear to import it. Use before edits to "
       "understand impact radius.",
       Make({{"path_or_import", Prop("string", "Workspace path or import/module suffix")},
             {"limit", Prop("integer", "Maximum dependencies/dependents per side (default 30)")}},
            {"path_or_import"})},
      {"symbol_impact",
       "Estimate impact radius for a symbol or file using local graph route lookup and dependency trace. Read exact "
       "files before editing.",
       Make({{"symbol", Prop("string", "Symbol, file path, module, or import name")},
             {"limit", Prop("integer", "Maximum results (default 20)")}},
            {"symbol"})},
  };
  return defs;
}

Json Records(const std::vector<index::WorkspaceFileRecord>& records) {
  // Starting from an explicit array makes an empty input come out as [] instead of null.
  Json list = Json::array();
  for (const auto& r : records) list.push_back(protocol::ToJson(r));
  return list;
}

Json Trace(const index::DependencyTraceResult& t) {
  Json out = Json::object();
  out["dependencies"] = Records(t.dependencies);
  out["dependents"] = Records(t.dependents);
  return out;
}

// The text argument `key` and the limit; the text must not be blank.
base::Status DecodeTarget(const base::RawJson& args, std::string_view key, std::string& text, int& limit) {
  if (auto st = DecodeArgs(args, {{key, &text}, {"limit", &limit}}); !st) return st;
  // Only the check uses the trimmed text. A value of three spaces is refused, while " main.go "
  // passes and reaches the manager with its spaces.
  if (base::TrimSpace(text).empty()) return base::Fail(base::Errorf("{} is required", key));
  return base::Ok();
}

}  // namespace

ToolDefinition WorkspaceGraphTool::Definition() const {
  for (const auto& d : Definitions()) {
    if (d.name == NameValue) return {NameValue, std::string(d.description), d.schema};
  }
  // A name outside the table still gets a definition, with no description and no arguments;
  // Execute refuses such a name.
  return {NameValue, "", schema::Make({})};
}

base::Result<std::string> WorkspaceGraphTool::Execute(const base::Context&, const base::RawJson& args) {
  // This comes before the choice by name, so without a manager even an unknown name reports the
  // missing graph.
  if (!Manager) return base::Fail("workspace graph is not initialized");
  Json out;
  if (NameValue == "graph_status") {
    out = protocol::ToJson(Manager->Status());
  } else if (NameValue == "graph_explore") {
    int limit = 0;
    // Unreadable arguments leave the default.
    base::log::Dropped(DecodeArgs(args, {{"limit", &limit}}), "graph_explore arguments");
    // Keys are assigned in alphabetical order here and in the branches below, the order the header
    // promises. Put a new key in its alphabetical place.
    out = Json::object();
    out["files"] = Records(Manager->Explore(limit));
    out["note"] = kExploreNote;
    // Status is a second call to the manager, so a refresh between the two can make it newer than
    // the files listed above.
    out["status"] = protocol::ToJson(Manager->Status());
  } else if (NameValue == "route_lookup") {
    std::string query;
    int limit = 0;
    if (auto st = DecodeTarget(args, "query", query, limit); !st) return base::Fail(st.error());
    out = Json::object();
    out["note"] = kRouteNote;
    out["query"] = query;
    out["results"] = Records(Manager->RouteLookup(query, limit));
  } else if (NameValue == "dependency_trace") {
    std::string target;
    int limit = 0;
    if (auto st = DecodeTarget(args, "path_or_import", target, limit); !st) return base::Fail(st.error());
    out = Json::object();
    out["note"] = kTraceNote;
    out["target"] = target;
    out["trace"] = Trace(Manager->DependencyTrace(target, limit));
  } else if (NameValue == "symbol_impact") {
    std::string symbol;
    int limit = 0;
    if (auto st = DecodeTarget(args, "symbol", symbol, limit); !st) return base::Fail(st.error());
    out = Json::object();
    // A symbol that names no file is traced through the files that define it.
    auto trace = Manager->DependencyTrace(symbol, limit);
    // The fallback runs only when both sides are empty. With 0 dependencies and 3 dependents the
    // first trace stands; with 0 and 0 the definition trace replaces it if it has at least one
    // record on either side.
    if (trace.dependencies.empty() && trace.dependents.empty()) {
      auto by_definition = Manager->SymbolTrace(symbol, limit);
      if (!by_definition.dependencies.empty() || !by_definition.dependents.empty()) trace = std::move(by_definition);
    }
    out["impact_trace"] = Trace(trace);
    // The lookup runs whichever trace was kept, so a symbol with an empty trace can still yield
    // files to read.
    out["likely_files"] = Records(Manager->RouteLookup(symbol, limit));
    out["note"] = kImpactNote;
    out["symbol"] = symbol;
  } else {
    return base::Fail(base::Errorf("unknown workspace graph tool: {}", NameValue));
  }
  return base::json::Dump(out, 2);
}

}  // namespace quorvane::tools
