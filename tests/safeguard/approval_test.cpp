// The one approval procedure: which actions the settings run unasked, how stored rules
// decide a group of checks, and the "don't ask again" answer.
#include "safeguard/approval.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace quorvane::safeguard {
namespace {

using S = config::AutoApprovalSettings;

// Each row gives a policy its settings, asks SettingsApprove about one action, and compares the
// answer with want. The row's name is printed on a mismatch. Rows come in near pairs that differ
// in one fact, so a wrong answer points at that fact: inside or outside, edit or deletion, with or
// without project rules.
TEST(ApprovalPolicy, SettingsApproveByKindPlaceAndCommand) {
  // Both lists hold command beginnings as well as whole lines: "rm -rf build" is refused because
  // of the entry "rm", while "npm test" is an entry in full. Rows that take these rules also have
  // execute_all_commands on, so the rules narrow that switch and are not tested as a grant of
  // their own.
  const CommandRules rules{.Allow = {"npm test", "ls"}, .Deny = {"rm"}};
  struct Case {
    const char* name;
    S settings;
    ApprovalAction action;
    // Null means no project rules. That matters for "rm -rf build" under execute_all_commands,
    // which is approved with null and refused with &rules.
    const CommandRules* rules;
    bool want;
  };
  // With these switches on, a refusal has to come from the action itself. The rows that use it
  // expect false because of plan_mode, guarded, or the kind kAsk, so they would fail if a switch
  // were consulted first and its answer taken as final.
  const S all_on{.enabled = true,
                 .read_files = true,
                 .read_files_external = true,
                 .edit_files = true,
                 .edit_files_external = true,
                 .execute_safe_commands = true,
                 .execute_all_commands = true,
                 .delete_files = true,
                 .delete_files_external = true,
                 .use_browser = true,
                 .use_mcp = true};
  // Only enabled differs from all_on. edit_files is still true here, so the refused edit shows
  // that no single switch counts while the master is off.
  S master_off = all_on;
  master_off.enabled = false;
  // Fields a row leaves out keep their defaults, so an action without .external is one inside the
  // workspace. The inside and outside switches are separate: read_files_external alone approves a
  // read outside, and edit_files alone does not approve an edit outside. The .opaque rows carry
  // harmless text such as "ls" on purpose: the safe-command switch must refuse them even so, while
  // execute_all_commands still checks that text against the rules.
  const Case cases[] = {
      {"the loop's own tools, whatever the settings", {}, {.kind = ApprovalKind::kFree}, nullptr, true},
      {"a read inside, whatever the settings", {}, {.kind = ApprovalKind::kRead}, nullptr, true},
      {"a read outside needs its switch",
       {.enabled = true, .read_files = true},
       {.kind = ApprovalKind::kRead, .external = true},
       nullptr,
       false},
      {"a read outside with it",
       {.enabled = true, .read_files_external = true},
       {.kind = ApprovalKind::kRead, .external = true},
       nullptr,
       true},
      {"the master switch off", master_off, {.kind = ApprovalKind::kEdit}, nullptr, false},
      {"an edit inside", {.enabled = true, .edit_files = true}, {.kind = ApprovalKind::kEdit}, nullptr, true},
      {"an edit outside is not an edit inside",
       {.enabled = true, .edit_files = true},
       {.kind = ApprovalKind::kEdit, .external = true},
       nullptr,
       false},
      {"no edit in plan mode", all_on, {.kind = ApprovalKind::kEdit, .plan_mode = true}, nullptr, false},
      {"a deletion is not an edit",
       {.enabled = true, .edit_files = true},
       {.kind = ApprovalKind::kDelete},
       nullptr,
       false},
      {"a deletion outside",
       {.enabled = true, .delete_files_external = true},
       {.kind = ApprovalKind::kDelete, .external = true},
       nullptr,
       true},
      {"a safe command",
       {.enabled = true, .execute_safe_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "ls -la"},
       nullptr,
       true},
      {"a command that is not safe",
       {.enabled = true, .execute_safe_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "rm -rf build"},
       nullptr,
       false},
      {"every command, no project rules",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "rm -rf build"},
       nullptr,
       true},
      {"every command, within the project's rules",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "npm test"},
       &rules,
       true},
      {"every command, but the rules deny it",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "rm -rf build"},
       &rules,
       false},
      {"every command, but a substitution is not followed",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "echo $(touch x)"},
       nullptr,
       false},
      {"no command in plan mode",
       all_on,
       {.kind = ApprovalKind::kCommand, .command = "ls", .plan_mode = true},
       nullptr,
       false},
      {"the browser", {.enabled = true, .use_browser = true}, {.kind = ApprovalKind::kBrowser}, nullptr, true},
      {"MCP", {.enabled = true, .use_mcp = true}, {.kind = ApprovalKind::kMcp}, nullptr, true},
      {"MCP is not the browser", {.enabled = true, .use_browser = true}, {.kind = ApprovalKind::kMcp}, nullptr, false},
      {"no switch covers it", all_on, {.kind = ApprovalKind::kAsk}, nullptr, false},
      {"a script is never a safe command",
       {.enabled = true, .execute_safe_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "ls", .opaque = true},
       nullptr,
       false},
      {"a script under every command, within the rules",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "ls", .opaque = true},
       &rules,
       true},
      {"a script under every command, but the rules deny its program",
       {.enabled = true, .execute_all_commands = true},
       {.kind = ApprovalKind::kCommand, .command = "rm", .opaque = true},
       &rules,
       false},
      {"an edit of the agent's own limits", all_on, {.kind = ApprovalKind::kEdit, .guarded = true}, nullptr, false},
      {"a deletion of them outside",
       all_on,
       {.kind = ApprovalKind::kDelete, .external = true, .guarded = true},
       nullptr,
       false},
  };
  // Every row gets a new holder and policy, so nothing one row sets can reach the next.
  for (const auto& c : cases) {
    ApprovalPolicy policy(config::NewAutoApprovalHolder(c.settings));
    EXPECT_EQ(policy.SettingsApprove(c.action, c.rules), c.want) << c.name;
  }
}

// The table pins four matching rules. Letter case is ignored (".QUORVANE/Permissions.YAML"), and
// the path is normalised first ("a/../.quorvane/modes.yaml"). Names match by whole component, so
// ".quorvane/hooksx/a" is free though ".quorvane/hooks" is guarded. Some file names count in any
// folder ("sub/dir/.quorvaneignore", "src/app/QUORVANE.md"), while the product folders and
// config/providers.yaml count only at the workspace root, which is why
// "docs/.quorvane/permissions.yaml" is expected to be free.
TEST(ApprovalPolicy, GuardedFilesAreTheOnesThatHoldTheAgentsLimits) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {".quorvaneignore", true},         {"sub/dir/.quorvaneignore", true},   {"./.QuorvaneIgnore", true},
      {".quorvane-rules.md", true},      {".quorvane", true},                 {".quorvane/permissions.yaml", true},
      {".quorvane/modes.yaml", true},    {".quorvane/hooks", true},           {".quorvane/hooks/pre.sh", true},
      {".quorvane/rules/style.md", true}, {".QUORVANE/Permissions.YAML", true}, {"a/../.quorvane/modes.yaml", true},
      {".quorvaneignore.bak", false},    {".quorvane/artifacts/s1/plan.md", false}, {".quorvane/hooksx/a", false},
      {"docs/.quorvane/permissions.yaml", false}, {"notes.md", false},        {"", false},
      {".", false},                      {"/etc/passwd", false},
      // what the product loads into later prompts or runs as the user's configuration
      {"AGENTS.md", true},               {"src/app/QUORVANE.md", true},       {"docs/agents.MD", true},
      {".quorvane/skills", true},        {".quorvane/skills/setup/SKILL.md", true}, {".quorvane/mcp.json", true},
      {".quorvane/memory.json", true},   {".quorvane/MEMORY.md", true},       {".quorvane/memory/k.json", true},
      {".agent", true},                  {".agent/skills/skill-rules.json", true}, {".agent/workflows/ship.md", true},
      {".agent/hooks.json", true},       {".agent/qc.sh", true},              {"config/providers.yaml", true},
      {"config/.env.local", true},       {".env.local", true},
      {"AGENTS.md.bak", false},          {"docs/agents-guide.md", false},     {".agent/notes.md", false},
      {".agent/skillsx/a", false},       {".quorvane/scratchpad/n.md", false}, {"src/config/providers.yaml", false},
  };
  // The empty path and "." must give false rather than fail, and the absolute "/etc/passwd" is not
  // matched here: paths outside the workspace go to IsGuardedOutsidePath below.
  for (const auto& c : cases) EXPECT_EQ(IsGuardedPath(c.path), c.want) << c.path;

  // The temporary home has to exist before the calls below and outlive them, since the guarded
  // places are looked up under it. A file directly in the home is free, and so is the folder
  // ".quorvanex", whose name only begins like a guarded one.
  test::TempHome home;
  EXPECT_TRUE(IsGuardedOutsidePath((home.ProductDir() / "settings.json").string()));
  EXPECT_TRUE(IsGuardedOutsidePath((home.ProductDir() / "permissions.json").string()));
  EXPECT_FALSE(IsGuardedOutsidePath((home.path() / "notes.md").string()));
  EXPECT_FALSE(IsGuardedOutsidePath((home.path() / ".quorvanex" / "a").string()));
}

// A workspace whose file tools refuse the path ".env" and find nothing outside.
class EnvRefused : public CommandWorkspace {
 public:
  explicit EnvRefused(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  // Judges the text alone: an absolute path is outside, and anything else is inside under the name
  // it was given. Links and ".." are not resolved, which is enough for the plain file names this
  // test uses.
  std::optional<std::string> Inside(std::string_view path) const override {
    if (path.starts_with("/")) return std::nullopt;
    return std::string(path);
  }
  // Compares the path as the command spelled it and ignores the relative form, so only the exact
  // text ".env" is refused. A test that wants a refusal must use that spelling.
  bool Readable(std::string_view given, std::string_view) const override { return given != ".env"; }

 private:
  std::string root_;
};

// The same command is judged with and without a workspace, so the difference in the answers can
// only come from what the workspace says about the paths read.
TEST(ApprovalPolicy, SafeCommandsReadOnlyWhatTheFileToolsWouldInTheirWorkspace) {
  test::TempDir ws("qv-approval-ws");
  ws.Write(".env", "TOKEN=1\n");
  ws.Write("README.md", "hello\n");
  const EnvRefused workspace(ws.path().string());
  // Only the safe-command switch is on and the calls pass no rules, so an approval here means the
  // line was judged to be safe.
  ApprovalPolicy policy(config::NewAutoApprovalHolder({.enabled = true, .execute_safe_commands = true}));
  // The action carries the workspace as a plain pointer, so the workspace must stay alive for the
  // whole call. Here it is a local that outlives the lambda.
  auto approve = [&](std::string_view command, const CommandWorkspace* where) {
    return policy.SettingsApprove({.kind = ApprovalKind::kCommand, .command = command, .workspace = where}, nullptr);
  };
  EXPECT_TRUE(approve("cat .env", nullptr)) << "without a workspace the text alone is judged";
  EXPECT_FALSE(approve("cat .env", &workspace));
  EXPECT_TRUE(approve("cat README.md", &workspace));
  // The workspace never widens the switch.
  EXPECT_FALSE(approve("rm README.md", &workspace));
}

// The policy must not keep a copy of the settings: the test changes the record from both sides and
// asks the same question again after each change.
TEST(ApprovalPolicy, ChangesToTheSharedRecordCountAtTheNextDecision) {
  auto record = config::NewAutoApprovalHolder();
  ApprovalPolicy policy(record);
  const ApprovalAction edit{.kind = ApprovalKind::kEdit};
  EXPECT_FALSE(policy.SettingsApprove(edit, nullptr));
  // This goes through the test's own handle, not the policy. The next answer turns true only if
  // the policy reads the shared record at each decision.
  record->Set({.enabled = true, .edit_files = true});
  EXPECT_TRUE(policy.SettingsApprove(edit, nullptr));
  // The other direction: the policy's accessor reaches the same record. Set replaces the record as
  // a whole, so an empty value clears enabled as well as edit_files.
  policy.Settings().Set({});
  EXPECT_FALSE(policy.SettingsApprove(edit, nullptr));
  EXPECT_FALSE(ApprovalPolicy().SettingsApprove(edit, nullptr)) << "without a record every switch is off";
}

// Whole records are compared, so a switch turned on by mistake fails the test just as a missing
// one does.
TEST(ApprovalPolicy, DontAskAgainTurnsOnTheSwitchOfEachKind) {
  ApprovalPolicy policy;
  policy.AllowFromNowOn({ApprovalKind::kFree, ApprovalKind::kAsk});
  EXPECT_EQ(policy.Settings().Get(), (S{.enabled = true})) << "kinds no switch covers only turn the master on";
  // A second call adds to the first and clears nothing.
  policy.AllowFromNowOn(
      {ApprovalKind::kRead, ApprovalKind::kDelete, ApprovalKind::kCommand, ApprovalKind::kBrowser, ApprovalKind::kMcp});
  // kEdit was not in the list, so edit_files stays off. A command turns on execute_all_commands,
  // not execute_safe_commands, and the switches for places outside the workspace stay off too.
  EXPECT_EQ(policy.Settings().Get(), (S{.enabled = true,
                                        .read_files = true,
                                        .execute_all_commands = true,
                                        .delete_files = true,
                                        .use_browser = true,
                                        .use_mcp = true}));
}

// "Don't ask again" for one kind lets the next action of that kind run unasked, leaves
// every other kind as it was, and the choice and /permissions name the same thing.
TEST(ApprovalPolicy, DontAskAgainCoversExactlyTheKindItNames) {
  // The command is one the safe-command switch refuses, so only execute_all_commands can approve
  // it. An index in this list is the kind number printed on a failure.
  const std::vector<ApprovalAction> actions{
      {.kind = ApprovalKind::kRead},    {.kind = ApprovalKind::kEdit},
      {.kind = ApprovalKind::kDelete},  {.kind = ApprovalKind::kCommand, .command = "rm -rf build"},
      {.kind = ApprovalKind::kBrowser}, {.kind = ApprovalKind::kMcp},
  };
  const struct {
    ApprovalKind kind;
    // One text serves both checks at the end of the loop, which ties the wording of the choice to
    // the wording of AllowedUntilExit.
    const char* covers;
  } cases[] = {
      {ApprovalKind::kRead, "reading files in the workspace"},
      {ApprovalKind::kEdit, "editing files in the workspace"},
      {ApprovalKind::kDelete, "deleting files in the workspace"},
      {ApprovalKind::kCommand, "every command"},
      {ApprovalKind::kBrowser, "the browser"},
      {ApprovalKind::kMcp, "every MCP tool"},
  };
  for (const auto& c : cases) {
    ApprovalPolicy policy;
    // The answers from before are kept because they are not all false: a read inside is approved
    // with every switch off. Expecting false for the other kinds would fail on it.
    std::vector<bool> before;
    for (const auto& a : actions) before.push_back(policy.SettingsApprove(a, nullptr));
    policy.AllowFromNowOn({c.kind});
    for (size_t i = 0; i < actions.size(); ++i) {
      const bool after = policy.SettingsApprove(actions[i], nullptr);
      if (actions[i].kind == c.kind) {
        EXPECT_TRUE(after) << c.covers;
      } else {
        EXPECT_EQ(after, before[i]) << c.covers << ": kind " << i << " changed";
      }
    }
    EXPECT_EQ(policy.AllowedUntilExit(), std::vector<std::string>{c.covers});
    // Index 1 is the middle of the three choices, the one that grants from now on.
    EXPECT_EQ(ApprovalPolicy::BatchChoices({c.kind})[1],
              std::string("Yes, and don't ask again for ") + c.covers + ", until quorvane exits");
  }
}

// What "don't ask again" switched on is told while it holds: until the settings change.
TEST(ApprovalPolicy, WhatDontAskAgainAllowsIsToldWhileItHolds) {
  ApprovalPolicy policy;
  EXPECT_TRUE(policy.AllowedUntilExit().empty());
  policy.AllowFromNowOn({ApprovalKind::kAsk});
  EXPECT_TRUE(policy.AllowedUntilExit().empty()) << "no switch covers it";
  // kCommand is given twice but listed once, and the list keeps the order in which the kinds were
  // first given, so the command comes before the read.
  policy.AllowFromNowOn({ApprovalKind::kCommand, ApprovalKind::kRead, ApprovalKind::kCommand});
  EXPECT_EQ(policy.AllowedUntilExit(), (std::vector<std::string>{"every command", "reading files in the workspace"}));
  // Update changes one field and leaves the rest. The list must follow the switches: with
  // execute_all_commands off its text goes, while the text for reads stays.
  policy.Settings().Update([](S& s) { s.execute_all_commands = false; });
  EXPECT_EQ(policy.AllowedUntilExit(), (std::vector<std::string>{"reading files in the workspace"}));
  policy.Settings().Set({});
  EXPECT_TRUE(policy.AllowedUntilExit().empty());
}

// The outer list holds groups that must all be allowed, and the inner list holds checks of which
// one allowed is enough. A denial in any place overrides both.
TEST(ApprovalPolicy, StoredRulesDecideGroupsOfChecks) {
  test::TempDir dir;
  // The store lives in a temporary folder of its own, so rules from elsewhere cannot change the
  // answers.
  auto store = NewPermissionStoreAt(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto& s = **store;
  ASSERT_TRUE(
      s.AddRule({.Tool = "write_file", .Path = "ok.txt", .Action = "allow", .Scope = std::string(kScopeGlobal)}));
  ASSERT_TRUE(s.AddRule({.Tool = "mcp", .Path = "x", .Action = "deny", .Scope = std::string(kScopeGlobal)}));
  const PermissionCheck ok{"write_file", "ok.txt", "/ws", "s"};
  const PermissionCheck other{"write_file", "other.txt", "/ws", "s"};
  const PermissionCheck denied{"mcp", "x", "/ws", "s"};
  EXPECT_EQ(ApprovalPolicy::DecideByRules(&s, {{ok}}), kPermissionAllow);
  EXPECT_EQ(ApprovalPolicy::DecideByRules(&s, {{ok}, {other}}), kPermissionUnknown) << "every group must allow";
  EXPECT_EQ(ApprovalPolicy::DecideByRules(&s, {{other, ok}}), kPermissionAllow) << "one check of a group suffices";
  // The second group would be allowed by ok alone, so this shows that the remaining checks of a
  // satisfied group are still looked at for a denial.
  EXPECT_EQ(ApprovalPolicy::DecideByRules(&s, {{ok}, {ok, denied}}), kPermissionDeny) << "any denial wins";
  // With no groups there is nothing that fails to allow, yet the answer must be unknown and not
  // allow. A missing store gives the same answer.
  EXPECT_EQ(ApprovalPolicy::DecideByRules(&s, {}), kPermissionUnknown);
  EXPECT_EQ(ApprovalPolicy::DecideByRules(nullptr, {{ok}}), kPermissionUnknown);
}

TEST(ApprovalPolicy, QuestionTexts) {
  EXPECT_EQ(ApprovalPolicy::ActionQuestion("💻 Code", "Write a.txt"),
            "Mode: 💻 Code\n\nDo you allow Quorvane to perform the following action?\n\nWrite a.txt");
  // Each tool takes two lines, a bullet with its name and its detail indented by two spaces, and
  // the text ends with a line break.
  EXPECT_EQ(ApprovalPolicy::BatchQuestion({{"write_file", "a.txt"}, {"run", "ls"}}),
            "The agent wants to execute the following tools:\n\n• write_file\n  a.txt\n• run\n  ls\n");
  EXPECT_EQ(ApprovalPolicy::BatchChoices(),
            (std::vector<std::string>{"Yes", "Yes, and don't ask again for this tool", "No"}));
  // The second choice of a batch says what it lets run unasked, and until when.
  struct Case {
    // The phrases follow the order of the kinds given. A kind without a switch adds no phrase:
    // kFree vanishes beside kMcp, and kAsk alone leaves the general wording.
    std::vector<ApprovalKind> kinds;
    std::string always;
  } cases[] = {
      {{ApprovalKind::kCommand}, "Yes, and don't ask again for every command, until quorvane exits"},
      {{ApprovalKind::kEdit, ApprovalKind::kDelete, ApprovalKind::kRead},
       "Yes, and don't ask again for editing files in the workspace, deleting files in the workspace, "
       "reading files in the workspace, until quorvane exits"},
      {{ApprovalKind::kFree, ApprovalKind::kMcp}, "Yes, and don't ask again for every MCP tool, until quorvane exits"},
      {{ApprovalKind::kAsk}, "Yes, and don't ask again for this tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApprovalPolicy::BatchChoices(c.kinds), (std::vector<std::string>{"Yes", c.always, "No"}));
  }
}

}  // namespace
}  // namespace quorvane::safeguard
