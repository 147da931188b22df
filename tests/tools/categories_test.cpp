// Tool categories, the sed/awk/perl edit pattern and the argument decoder.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tools/args.hpp"
#include "tools/call_targets.hpp"
#include "tools/categories.hpp"

namespace quorvane::tools {
namespace {

// The five counts add up to the table size, 32 + 10 + 7 + 16 + 5 = 70, so no row can belong to
// another category. A new row therefore means changing both the size and one count.
TEST(ToolCategories, TableSizeCountsAndLookups) {
  const auto& table = ToolCategoryTable();
  ASSERT_EQ(table.size(), 70u);
  std::map<ToolCategory, int> counts;
  for (const auto& [name, cat] : table) ++counts[cat];
  EXPECT_EQ(counts[ToolCategory::kRead], 32);
  EXPECT_EQ(counts[ToolCategory::kWrite], 10);
  EXPECT_EQ(counts[ToolCategory::kExecute], 7);
  EXPECT_EQ(counts[ToolCategory::kMeta], 16);
  EXPECT_EQ(counts[ToolCategory::kBrowser], 5);
  // The first and last rows pin the ends of the table, so appending or prepending a row shows up
  // here.
  EXPECT_EQ(table.front().first, "list_dir");
  EXPECT_EQ(table.back().first, "restore_checkpoint");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read_file", "read"},         {"terminal_close", "execute"}, {"restore_checkpoint", "write"},
      {"browser_navigate", "browser"}, {"invoke_skill", "meta"},    {"batch_edit", "write"},
      {"get_references", "read"},    {"get_symbols", "read"},       {"get_implementations", "read"},
      {"store_lesson", "mcp"},       {"jira_search", "mcp"},
      {"READ_FILE", "mcp"},          {"read_file ", "mcp"},         {"", "mcp"},
  };
  // Lookups are exact: a different letter case, a trailing space or an empty name falls back to
  // "mcp", just like an unknown tool.
  for (const auto& [tool, want] : cases) EXPECT_EQ(ToString(CategoryOf(tool)), want) << "'" << tool << "'";
  // CategoryOf hides a missing row behind "mcp", while FindToolCategory reports it as no value.
  // Callers that must tell the two apart need the latter.
  EXPECT_FALSE(FindToolCategory("store_lesson").has_value());
  EXPECT_EQ(FindToolCategory("command_status"), ToolCategory::kRead);
}

// Category alone does not settle the approval: write_file and delete_file are both kWrite but are
// judged as kEdit and kDelete. Likewise the kCommand rows differ in payload, and command_stop has
// none because it carries no text to judge.
TEST(ToolTraits, EachRowSaysWhatTheApprovalJudges) {
  struct Case {
    std::string tool;
    ToolCategory category;
    safeguard::ApprovalKind kind;
    ToolPayload payload;
  } cases[] = {
      {"read_file", ToolCategory::kRead, safeguard::ApprovalKind::kRead, ToolPayload::kNone},
      {"write_file", ToolCategory::kWrite, safeguard::ApprovalKind::kEdit, ToolPayload::kNone},
      {"delete_file", ToolCategory::kWrite, safeguard::ApprovalKind::kDelete, ToolPayload::kNone},
      {"execute_command", ToolCategory::kExecute, safeguard::ApprovalKind::kCommand, ToolPayload::kCommand},
      {"start_terminal", ToolCategory::kExecute, safeguard::ApprovalKind::kCommand, ToolPayload::kCommand},
      {"execute_python", ToolCategory::kExecute, safeguard::ApprovalKind::kCommand, ToolPayload::kScript},
      {"send_input", ToolCategory::kExecute, safeguard::ApprovalKind::kCommand, ToolPayload::kTerminalInput},
      {"command_stop", ToolCategory::kExecute, safeguard::ApprovalKind::kCommand, ToolPayload::kNone},
      {"update_todos", ToolCategory::kMeta, safeguard::ApprovalKind::kFree, ToolPayload::kNone},
      {"browser_click", ToolCategory::kBrowser, safeguard::ApprovalKind::kBrowser, ToolPayload::kNone},
  };
  for (const auto& c : cases) {
    const ToolTraits* t = FindToolTraits(c.tool);
    // Fatal, because the checks below dereference the row.
    ASSERT_NE(t, nullptr) << c.tool;
    EXPECT_EQ(t->category, c.category) << c.tool;
    EXPECT_EQ(t->approval, c.kind) << c.tool;
    EXPECT_EQ(t->payload, c.payload) << c.tool;
  }
  EXPECT_EQ(FindToolTraits("jira_search"), nullptr);
  // A call of another category than the row's (an MCP server's tool of that name) is
  // judged by its category alone.
  EXPECT_EQ(ApprovalKindOf(ToolCategory::kMcp, FindToolTraits("grep_search")), safeguard::ApprovalKind::kMcp);
  // The row's category matches the call's, so its more specific kind wins; without a row, as in
  // the next check, kWrite falls back to kEdit.
  EXPECT_EQ(ApprovalKindOf(ToolCategory::kWrite, FindToolTraits("delete_file")), safeguard::ApprovalKind::kDelete);
  EXPECT_EQ(ApprovalKindOf(ToolCategory::kWrite, nullptr), safeguard::ApprovalKind::kEdit);
}

TEST(CallTargets, WhatRunsIsWhatTheToolDecodesAndNothingBesideIt) {
  // `runs` is the text the tool would carry out, and `rules_line` is what the command rules are
  // matched against. They differ for a script: print(1) runs, but the rules see python3, even when
  // the script is missing.
  struct Case {
    std::string tool, args, runs, rules_line;
  } cases[] = {
      {"execute_python", R"j({"script":"print(1)","command":"ls"})j", "print(1)", "python3"},
      {"execute_python", R"({"command":"ls"})", "", "python3"},
      {"send_input", R"({"id":"t1","text":"touch x\n","command":"ls"})", "touch x\n", "touch x\n"},
      {"execute_command", R"({"command":"make","cmd":"ls"})", "make", "make"},
      {"execute_command", R"({"cmd":"ls","CommandLine":"ls"})", "", ""},
      // The tools decode a key in any letter case when the exact one is missing.
      {"execute_command", R"({"COMMAND":"rm -rf x"})", "rm -rf x", "rm -rf x"},
      {"execute_command", R"({"command":"ls","Command":"rm -rf x"})", "ls", "ls"},
      {"start_terminal", R"({"command":7})", "", ""},
      {"execute_command", "not json", "", ""},
      {"read_file", R"({"command":"ls"})", "", ""},
  };
  for (const auto& c : cases) {
    // Input that cannot be decoded gives an empty text instead of an error: a number under
    // "command", text that is not JSON, and a key the tool does not read, such as "cmd", end up
    // the same way.
    const CallTargets t = ParseCallTargets(FindToolTraits(c.tool), c.args);
    EXPECT_EQ(t.runs, c.runs) << c.tool << " " << c.args;
    EXPECT_EQ(RulesCommandLine(t.payload, t.runs), c.rules_line) << c.tool << " " << c.args;
  }
  // Opaque is separate from the rules line: terminal input reaches the rules unchanged, as "touch
  // x\n" does above, and still counts as opaque.
  EXPECT_TRUE(IsOpaquePayload(ToolPayload::kScript));
  EXPECT_TRUE(IsOpaquePayload(ToolPayload::kTerminalInput));
  EXPECT_FALSE(IsOpaquePayload(ToolPayload::kCommand));
  // Without a row (a server's tool) nothing runs that the approval could judge.
  EXPECT_EQ(ParseCallTargets(nullptr, R"({"command":"ls"})").runs, "");
  // The folder a terminal runs in, as the tool decodes it; other tools run in the workspace.
  EXPECT_EQ(ParseCallTargets(FindToolTraits("start_terminal"), R"({"command":"ls","CWD":"/home/u"})").folder, "/home/u");
  // The exact key beats a differently cased one, so "a" is taken and "b" is ignored.
  EXPECT_EQ(ParseCallTargets(FindToolTraits("start_terminal"), R"({"cwd":"a","Cwd":"b"})").folder, "a");
  EXPECT_EQ(ParseCallTargets(FindToolTraits("execute_command"), R"({"command":"ls","cwd":"/home/u"})").folder, "");
}

// Unlike the argument decoder, which settles on one spelling of a key, CallPaths collects each of
// them: "path" and "Path" in one call yield two paths.
TEST(CallTargets, PathsInEveryLetterCaseTheToolsRead) {
  // " ./b//c " comes back as "b/c", trimmed and with the empty and "." parts removed, but "b/../c"
  // keeps its "..". A null path, or a plain string where a list belongs, adds nothing. The
  // comparison is of vectors, so the order of the results counts.
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"PATH":"/etc/passwd"})", {"/etc/passwd"}},
      {R"({"path":"a","Path":" ./b//c "})", {"a", "b/c"}},
      {R"({"targetfile":"x","FILE_PATH":"y"})", {"x", "y"}},
      {R"({"Files":["a","b/../c"],"EDITS":[{"Path":"e"}]})", {"a", "b/../c", "e"}},
      {R"({"edits":[{"PATH":"/etc/cron.d/evil"},{"path":"ok"}]})", {"/etc/cron.d/evil", "ok"}},
      {R"({"Path":null,"PATHS":"no"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CallPaths(c.args), c.want) << c.args;
}

// The check reads the command's text only. The first word must be sed, awk or perl in either
// letter case, and a > or | must be followed by a word holding a dot. So "| sort.sh" counts
// although it is a pipe, while "| tee log.txt" does not, since the word after the pipe is tee.
TEST(ScriptedFileEdit, SedAwkPerlWritingToAFileAreCaught) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sed -i 's/a/b/' x > out.txt", true},
      {"SED -n p in.txt >out.log", true},
      {"sed 's/a/b/' in.txt | tee log.txt", false},  // the word after the pipe holds no dot
      {"perl -pe 's/x/y/' a >b.txt", true},
      {"awk '{print $1}' data |  sort.sh", true},
      {"sed 's/a/b/' in.txt", false},        // no redirection
      {"awk '{print}' in > out", false},      // the target word holds no dot
      {"cat a | sed 's/x/y/' > b.txt", false},  // sed is not the first word
      {"sedx > a.b", false},
      {"sed> a.b", false},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(IsScriptedFileEdit(cmd), want) << cmd;
}

TEST(ArgumentDecoder, KeysMatchInAnyCaseAndTypesAreChecked) {
  // The initial values are what a case expects for keys that are absent or null.
  struct Out {
    std::string path;
    int64_t limit = 0;
    bool force = false;
    std::vector<std::string> items;
  };
  struct Case {
    std::string args;
    bool ok;
    std::string path;
    int64_t limit;
    bool force;
    std::vector<std::string> items;
    std::string error_part;
  };
  // An exact key wins even when a folded one comes before it, unknown keys are ignored, and both
  // "null" and an empty text count as no arguments. Values are not converted: 2.5 and "3" are
  // refused for an integer, "true" for a flag, and one wrong element refuses its whole list.
  const std::vector<Case> cases = {
      {R"({"path":"a","limit":3,"force":true,"items":["x","y"]})", true, "a", 3, true, {"x", "y"}, ""},
      {R"({"PATH":"a","Limit":3})", true, "a", 3, false, {}, ""},
      {R"({"Path":"folded","path":"exact"})", true, "exact", 0, false, {}, ""},
      {R"({"unknown":1,"path":null,"items":null})", true, "", 0, false, {}, ""},
      {"null", true, "", 0, false, {}, ""},
      {"", true, "", 0, false, {}, ""},
      {R"({"path":5})", false, "", 0, false, {}, "path"},
      {R"({"limit":2.5})", false, "", 0, false, {}, "limit"},
      {R"({"limit":"3"})", false, "", 0, false, {}, "limit"},
      {R"({"force":"true"})", false, "", 0, false, {}, "force"},
      {R"({"items":["x",1]})", false, "", 0, false, {}, "items"},
      {R"({"items":"x"})", false, "", 0, false, {}, "items"},
      {R"([1,2])", false, "", 0, false, {}, "array"},
      {R"({"path":)", false, "", 0, false, {}, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case; otherwise a value decoded earlier would linger where the next case
    // leaves its key out.
    Out o;
    // Each key is paired with the address to fill, and the type of that target decides which JSON
    // type is accepted. The targets must outlive the call.
    auto st = DecodeArgs(base::RawJson{c.args},
                         {{"path", &o.path}, {"limit", &o.limit}, {"force", &o.force}, {"items", &o.items}});
    // Fatal, because the branches below rely on it: st.error() may be read only when decoding
    // failed.
    ASSERT_EQ(st.has_value(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(o.path, c.path) << c.args;
      EXPECT_EQ(o.limit, c.limit) << c.args;
      EXPECT_EQ(o.force, c.force) << c.args;
      EXPECT_EQ(o.items, c.items) << c.args;
    } else {
      // For a wrong type the message must contain the key at fault, such as "limit"; for a
      // top-level list it must contain "array". The fields of o are not checked after a failure,
      // so nothing here promises that they stay untouched.
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.error_part)) << c.args;
      // The prefix is checked on the wrapped error, so InvalidArguments is the step that must
      // supply it.
      EXPECT_THAT(InvalidArguments(st.error()).message(), ::testing::StartsWith("invalid arguments: "));
    }
  }
}

}  // namespace
}  // namespace quorvane::tools
