/*
 * Checks how workflow definitions are read from Markdown with YAML front matter and gathered by
 * the manager. ParseWorkflow is fed texts derived from one valid front matter with a single line
 * changed, so a failure can be pinned to that line. The manager is then loaded over temporary
 * workspaces, first an empty one that shows the built-in set, then one whose files replace, extend
 * or fail to join that set. LoadWorkflows has to run before the lookups.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "workflow/workflow.hpp"

namespace quorvane::workflow {
namespace {

// A valid front matter with one line replaced or removed: `key` names the line.
std::string Front(const std::string& replace_key = "", const std::string& with = "") {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"name", "name: Demo"},
      {"description", "description: Does things"},
      {"version", "version: \"1\""},
      {"risk", "risk: low"},
      {"steps", "steps:\n  - id: one\n    action: do it"},
      {"verification", "verification: [checked]"},
      {"forbidden_actions", "forbidden_actions: [nothing]"},
      {"completion_criteria", "completion_criteria: [done]"},
  };
  std::string out = "---\n";
  for (const auto& [k, v] : lines) {
    if (k == replace_key) {
      // With no replacement text the line is left out altogether, which is how the missing-field
      // cases are made.
      if (!with.empty()) out += with + "\n";
    } else {
      out += v + "\n";
    }
  }
  // "extra" matches none of the keys above, so the valid lines all stay and one more is appended.
  if (replace_key == "extra") out += with + "\n";
  return out + "---\n# Demo\n";
}

TEST(WorkflowDefinitions, BuiltInsLoad) {
  test::TempDir ws;
  // The workspace is empty, so whatever loads is built in.
  Manager m(ws.path());
  ASSERT_TRUE(m.LoadWorkflows().has_value());
  std::vector<std::string> commands;
  for (const auto& w : m.GetWorkflows()) commands.push_back(w.command);
  // Sorted so that the check does not depend on the order in which the manager lists them.
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"/code-review", "/commit-push-pr", "/create-plugin", "/dedupe",
                                                "/feature-dev", "/issue-triage"}));
  auto review = m.GetWorkflow("/code-review");
  ASSERT_TRUE(review);
  std::vector<std::string> ids;
  for (const auto& s : review->steps) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"scope", "findings", "coverage", "report"}));
  for (const auto& w : m.GetWorkflows()) {
    EXPECT_EQ(w.version, "1") << w.command;
    ASSERT_EQ(w.inputs.size(), 1u) << w.command;
    EXPECT_EQ(w.inputs[0].name, "input");
    // The user's input needs a line of its own in the first step, where the placeholder is
    // replaced.
    EXPECT_NE(w.steps.front().action.find("\n{{input}}\n"), std::string::npos) << w.command;
    for (const auto& s : w.steps) EXPECT_EQ(s.type, "agent") << w.command;
    // An empty file marks a built-in; one loaded from the workspace carries its path.
    EXPECT_TRUE(w.file.empty());
  }
  // Commands are looked up with their leading slash; the bare name finds nothing.
  EXPECT_FALSE(m.GetWorkflow("code-review"));
  nlohmann::json j = ToJson(*review);
  EXPECT_EQ(j["steps"][0].size(), 8u);
  EXPECT_EQ(j["inputs"][0]["required"], false);
}

TEST(WorkflowDefinitions, Validation) {
  struct Case {
    const char* key;
    const char* with;
    const char* error;  // "" when it must pass
  };
  const Case cases[] = {
      {"name", "name: '  '", "workflow demo-file missing name"},
      {"description", "", "workflow demo-file missing description"},
      {"version", "version: 1", ""},
      {"version", "version: 1.0", "workflow demo-file must declare version: \"1\""},
      {"extra", "command: review", "workflow demo-file command must start with /"},
      {"risk", "", "workflow demo-file missing risk"},
      {"steps", "steps: []", "workflow demo-file must define at least one structured step"},
      {"verification", "", "workflow demo-file missing verification criteria"},
      {"verification", "verification: ['']", ""},
      {"forbidden_actions", "", "workflow demo-file missing forbidden_actions"},
      {"completion_criteria", "", "workflow demo-file missing completion_criteria"},
      {"steps", "steps:\n  - action: x", "workflow demo-file has a step without id"},
      {"steps", "steps:\n  - id: p\n    type: parallel\n    parallel: []", "workflow demo-file step p has no parallel substeps"},
      {"steps", "steps:\n  - id: p\n    type: parallel\n    parallel:\n      - id: a\n        action: x\n      - id: b\n        action: ''",
       "workflow demo-file step b missing action"},
      {"steps", "steps:\n  - id: p\n    type: parallel\n    parallel:\n      - id: a\n        action: x", ""},
      {"steps", "steps:\n  - id: u\n    type: user_input", "workflow demo-file step u uses unsupported user_input step type"},
      {"steps", "steps:\n  - id: c\n    type: Agent\n    action: x", "workflow demo-file step c has unsupported type \"Agent\""},
      {"steps", "steps: nope", "parse YAML frontmatter for demo-file.md: "},
  };
  for (const Case& c : cases) {
    auto w = ParseWorkflow("demo-file.md", Front(c.key, c.with));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(w.has_value()) << c.key << " " << c.with << ": " << (w ? "" : w.error().message());
    } else {
      ASSERT_FALSE(w.has_value()) << c.key << " " << c.with;
      // Compared by prefix, since the YAML parser's own words follow in the last case.
      EXPECT_TRUE(w.error().message().starts_with(c.error)) << w.error().message();
    }
  }
  // Defaults reach nested steps as well: the substep gets the type "agent". With no command given,
  // it comes from the file name, so d.md becomes /d.
  auto parallel = ParseWorkflow("d.md", Front("steps", "steps:\n  - id: p\n    type: parallel\n    parallel:\n      - id: a\n        action: x"));
  ASSERT_TRUE(parallel.has_value());
  EXPECT_EQ(parallel->steps[0].parallel[0].type, "agent");
  EXPECT_EQ(parallel->command, "/d");
}

// The opening --- must be the very first line, so one blank line before it already counts as
// missing front matter, as does an empty block. The line of 70 * 1024 = 71680 characters is
// reported as unterminated even though a closing --- follows. The last case has valid front matter
// and is refused for its body.
TEST(WorkflowDefinitions, FileShape) {
  const std::pair<std::string, const char*> cases[] = {
      {"\n---\nname: x\n---\n", "missing YAML frontmatter"},
      {"no front matter", "missing YAML frontmatter"},
      {"---\n---\nbody", "missing YAML frontmatter"},
      {"---\nname: x\n", "unterminated YAML frontmatter"},
      {"---\nname: x\n" + std::string(70 * 1024, 'a') + "\n---\n", "unterminated YAML frontmatter"},
      {Front() + "x = a + \"`\" + b", "contains broken template garbage"},
  };
  for (const auto& [text, error] : cases) {
    auto w = ParseWorkflow("f.md", text);
    ASSERT_FALSE(w.has_value()) << error;
    EXPECT_EQ(w.error().message(), error);
  }
  auto ok = ParseWorkflow("f.md", Front());
  ASSERT_TRUE(ok.has_value());
  // The content keeps the whole text, front matter included, not just the body.
  EXPECT_EQ(ok->content, Front());
}

TEST(WorkflowDefinitions, WorkspaceFiles) {
  test::TempDir ws;
  ws.Write(".agent/workflows/code-review.md", Front());                             // replaces the built-in
  ws.Write(".agent/workflows/other.md", Front("extra", "command: /mine"));          // adds /mine
  ws.Write(".agent/workflows/LOUD.MD", Front());                                    // ignored
  ws.Write(".agent/workflows/broken.md", "---\nname: [\n---\n");                    // skipped
  ws.Write(".agent/workflows/notes.txt", "x");
  Manager m(ws.path());
  // Loading succeeds although broken.md cannot be parsed: one bad file does not keep the others
  // out.
  ASSERT_TRUE(m.LoadWorkflows().has_value());
  EXPECT_EQ(m.GetWorkflow("/code-review")->name, "Demo");
  EXPECT_EQ(m.GetWorkflow("/code-review")->file, ws / ".agent/workflows/code-review.md");
  EXPECT_TRUE(m.GetWorkflow("/mine"));
  // A command in the front matter takes the place of the one made from the file name, so other.md
  // is reachable only as /mine.
  EXPECT_FALSE(m.GetWorkflow("/other"));
  EXPECT_FALSE(m.GetWorkflow("/LOUD"));
  EXPECT_FALSE(m.GetWorkflow("/broken"));
  // Six built-ins, one of them replaced in place, plus /mine make seven.
  EXPECT_EQ(m.GetWorkflows().size(), 7u);
}

}  // namespace
}  // namespace quorvane::workflow
