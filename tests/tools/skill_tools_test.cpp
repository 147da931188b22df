/*
 * Runs the two skill tools directly on a skills manager loaded from temporary folders, and the
 * get_workflows tool through a complete executor. Invoking a skill returns its instructions as
 * text and also changes which tools its session may use, so the tests check the output and then
 * ask the manager about the scope. That scope lives in the manager under a session id, which makes
 * the order of the calls inside a test matter. The workflow test shares one catalog between calls
 * to show that files are read again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers.hpp"
#include "protocol/context_values.hpp"
#include "support/fixtures.hpp"
#include "tools/executor.hpp"
#include "tools/skill_tools.hpp"

namespace quorvane::tools {
namespace {

// The skill file has to be on disk before LoadSkills runs. Its front matter names no tools, which
// makes "plain" the skill that lifts a scope.
struct SkillTools : ::testing::Test {
  void SetUp() override {
    ws.Write(".quorvane/skills/plain/SKILL.md", "---\ndescription: no tools\n---\nplain body");
    manager = std::make_shared<skills::Manager>(ws.path(), global.path());
    ASSERT_TRUE(manager->LoadSkills().has_value());
  }
  base::RawJson Args(const std::string& text) { return base::RawJson{text}; }
  quorvane::test::TempDir ws{"qv-skilltools-ws"};
  quorvane::test::TempDir global{"qv-skilltools-global"};
  std::shared_ptr<skills::Manager> manager;
};

TEST_F(SkillTools, InvokeSetsTheSessionScope) {
  InvokeSkillTool tool(manager);
  auto ctx = protocol::WithSessionID(base::Context::Background(), "s1");
  auto out = tool.Execute(ctx, Args(R"({"name": "verify"})"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto verify = manager->GetSkill("verify");
  // The expected text takes its wording from the loaded skill, so rewording the skill keeps the
  // test valid; only the headings, their order and the blank lines are fixed here.
  std::string want = "=== SKILL INVOKED: verify ===\n" + verify->description + "\n\nWHEN TO USE:\n" +
                     verify->when_to_use + "\n\nINSTRUCTIONS:\n" + verify->content +
                     "\n\nACTIVE SKILL TOOL SCOPE:\nSkill `verify` may use only these tools until the next user "
                     "request resets the scope:\n";
  for (const auto& t : verify->allowed_tools) want += "- " + t + "\n";
  EXPECT_EQ(*out, want);
  EXPECT_FALSE(manager->ToolAllowedInActiveScope("s1", "write_file").allowed);
  // Scopes are kept per session: restricting "s1" must leave "default" free.
  EXPECT_TRUE(manager->ToolAllowedInActiveScope("default", "write_file").allowed);

  // An unknown name fails and leaves the scope; a skill without tools clears it.
  auto missing = tool.Execute(ctx, Args(R"({"name": "Verify"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "skill 'Verify' not found");
  EXPECT_FALSE(manager->ToolAllowedInActiveScope("s1", "write_file").allowed);
  auto plain = tool.Execute(ctx, Args(R"({"name": "plain"})"));
  ASSERT_TRUE(plain.has_value());
  // The sections for when to use the skill and for its tool scope are left out entirely when the
  // skill has neither.
  EXPECT_EQ(*plain, "=== SKILL INVOKED: plain ===\nno tools\n\nINSTRUCTIONS:\nplain body");
  EXPECT_TRUE(manager->ToolAllowedInActiveScope("s1", "write_file").allowed);

  // Without a session the scope goes to "default".
  ASSERT_TRUE(tool.Execute(base::Context::Background(), Args(R"({"name": "stuck"})")).has_value());
  EXPECT_FALSE(manager->ToolAllowedInActiveScope("default", "write_file").allowed);

  // A name of the wrong JSON type is an error, not an empty name.
  EXPECT_FALSE(tool.Execute(ctx, Args(R"({"name": 5})")).has_value());
}

TEST_F(SkillTools, ListByHint) {
  ListSkillsTool tool(manager);
  struct Case {
    const char* args;
    bool expect_verify;
  };
  // Arguments that do not parse are no failure here: they give the same sentence as a hint that
  // matches nothing.
  for (const Case& c : {Case{R"({"prompt_hint": "please verify"})", true}, Case{"{not json", false},
                        Case{R"({"prompt_hint": "zzz"})", false}}) {
    auto out = tool.Execute(base::Context::Background(), Args(c.args));
    ASSERT_TRUE(out.has_value()) << c.args;
    if (!c.expect_verify) {
      EXPECT_EQ(*out, "No specific skills currently recommended for this context.") << c.args;
      continue;
    }
    auto j = nlohmann::json::parse(*out);
    ASSERT_TRUE(j.is_array());
    bool found = false;
    // Other skills may match the hint too, so the test looks for "verify" anywhere in the array.
    for (const auto& h : j) found = found || h["name"] == "verify";
    EXPECT_TRUE(found);
    EXPECT_NE(out->find("\n  {"), std::string::npos);  // two-space indentation
  }
  EXPECT_EQ(tool.Definition().Name, "list_available_skills");
  EXPECT_EQ(InvokeSkillTool(manager).Definition().InputSchema->at("required"), nlohmann::json::array({"name"}));
}

TEST(GetWorkflowsTool, ListsReloadedWorkflows) {
  quorvane::test::TempHome home;
  quorvane::test::TempWorkspace ws;
  test::Editor editor{ws.path().string()};
  // Each call builds a new executor, so the catalog is the only workflow state carried from one
  // call to the next.
  auto call = [&](std::shared_ptr<WorkflowCatalog> catalog) {
    ExecutorDeps deps;
    deps.host = editor.host();
    deps.workflows = std::move(catalog);
    return NewNativeExecutor(deps)->Execute(base::Context::Background(), "get_workflows", base::RawJson{});
  };
  auto none = call(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "[]");

  auto manager = std::make_shared<workflow::Manager>(ws.path());
  auto catalog = std::make_shared<WorkflowManagerCatalog>(manager);
  auto first = call(catalog);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The count before the test writes a workflow of its own; the file added below makes it 7.
  EXPECT_EQ(nlohmann::json::parse(*first).size(), 6u);
  EXPECT_EQ(first->find('\n'), std::string::npos);  // compact

  // Edits show up on the next call.
  ws.Write(".agent/workflows/extra.md",
           "---\nname: E\ndescription: d\nversion: \"1\"\nrisk: low\nsteps:\n  - id: a\n    action: x\n"
           "verification: [v]\nforbidden_actions: [f]\ncompletion_criteria: [c]\n---\n");
  auto second = call(catalog);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(nlohmann::json::parse(*second).size(), 7u);
}

}  // namespace
}  // namespace quorvane::tools
