// The consent path: rules, auto-approval, questions and the editor's inline review,
// with the audit row each decision leaves.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "protocol/context_values.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools {
namespace {

namespace fs = std::filesystem;
using test::GuardedWorkspace;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs an executor against a scripted editor, then checks three things: the status it returns, how
// many questions or proposals the editor received, and the newest audit row. The fixture ties a
// temporary workspace, approval flags, rule store, editor and executor together, so a scripted
// answer, a flag or a stored rule stays in force for the later steps of the same test. Order
// therefore matters: the answer is set before the call that may ask, and the audit row is read
// before another decision adds one. Many steps script "no" on purpose, so that an approval can
// only have come from a rule, a flag or the gate.
base::Context Session(const std::string& id = "s-1") { return protocol::WithSessionID(base::Context::Background(), id); }

// Takes the back of the list as the newest row, so call it right after the decision under test. An
// empty log gives a default entry, which makes the caller's comparison fail instead of calling
// back() on an empty list.
safeguard::PermissionAuditEntry LastAudit(GuardedWorkspace& g) {
  auto audit = g.store().ListAudit();
  if (audit.empty()) return {};
  return audit.back();
}

// An answer is trimmed and compared as a whole, without regard to case: "  Always Allow " grants
// and stores a rule, while "yes please" and "okay" refuse although they begin with an accepted
// word.
TEST(ConsentAnswers, EachAnswerDecidesAndLeavesItsAuditRow) {
  struct Case {
    std::string answer;
    bool approved;
    std::string source;
    // A refusal keeps the user's words in lower case as its reason, so "No, Not Always" is logged
    // as "no, not always"; an approval leaves the reason empty.
    std::string reason;
    bool stores_rule;
  };
  const std::vector<Case> cases = {
      {" yes ", true, "user_once", "", false},
      {"Y", true, "user_once", "", false},
      {"APPROVE", true, "user_once", "", false},
      {"ok", true, "user_once", "", false},
      {"always", true, "user_always", "", true},
      {"  Always Allow ", true, "user_always", "", true},
      {"yes please", false, "user", "yes please", false},
      {"", false, "user", "", false},
      {"No, Not Always", false, "user", "no, not always", false},
      {"okay", false, "user", "okay", false},
  };
  GuardedWorkspace g;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // A new command for each case, because the rule stored by an "always" case would otherwise
    // answer the later ones without a question. The first is "make target1", which the check of
    // the question text below relies on.
    const std::string command = "make target" + std::to_string(++n);
    g.editor.AnswerText(c.answer);
    // Rules pile up over the loop, so each case is judged by the difference: 1 for the two
    // "always" answers, 0 for the rest.
    size_t rules_before = g.store().ListRules().size();
    auto st = g.exec->EnsureConsent(Session(), "execute_command", command, "Run `" + command + "`");
    EXPECT_EQ(st.has_value(), c.approved);
    if (!c.approved) {
      EXPECT_EQ(st.error().message(), "action was rejected by user");
    }
    auto row = LastAudit(g);
    EXPECT_EQ(row.Tool, "execute_command");
    EXPECT_EQ(row.Target, command);
    EXPECT_EQ(row.Project, g.Workspace());
    EXPECT_EQ(row.SessionID, "s-1");
    EXPECT_EQ(row.Decision, c.approved ? "allow" : "deny");
    EXPECT_EQ(row.Source, c.source);
    EXPECT_EQ(row.Reason, c.reason);
    EXPECT_EQ(g.store().ListRules().size(), rules_before + (c.stores_rule ? 1 : 0));
  }
  // The question names the mode and ends with the description; the session is the call's.
  auto asked = g.editor.Sent("ask_user");
  // One question per case also shows that no rule stored on the way covered a later command.
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(asked[0]["payload"]["question"],
            "Mode: 💻 Code\n\nDo you allow Quorvane to perform the following action?\n\nRun `make target1`");
  EXPECT_EQ(asked[0]["payload"]["session_id"], "s-1");
}

TEST(ConsentAnswers, SessionDefaultsAndActiveModeNameInQuestion) {
  GuardedWorkspace g;
  auto modes = std::make_shared<modes::Manager>(g.ws.path(), modes::ManagerOptions{std::chrono::milliseconds(0)});
  auto run_mode = std::make_shared<modes::ActiveMode>(modes, "architect");
  // This second executor shares the fixture's editor host and guard, so its questions and audit
  // rows can be read through g. The mode is not set here: it arrives with the context of the call.
  ExecutorDeps deps;
  deps.host = g.editor.host();
  deps.safeguard = g.guard;
  auto exec = NewNativeExecutor(deps);
  g.editor.AnswerText("no");
  // The question names the mode of the run that asks.
  EXPECT_FALSE(exec->EnsureConsent(modes::WithActiveMode(base::Context::Background(), run_mode), "start_terminal",
                                   "bash", "Start bash")
                   .has_value());
  auto asked = g.editor.Sent("ask_user");
  ASSERT_EQ(asked.size(), 1u);
  // The background context carries no session id, so both the question and the audit row fall back
  // to "default".
  EXPECT_EQ(asked[0]["payload"]["session_id"], "default");
  EXPECT_THAT(asked[0]["payload"]["question"].get<std::string>(),
              StartsWith("Mode: 📐 Architect\n\n"));
  EXPECT_EQ(LastAudit(g).SessionID, "default");
}

TEST(ConsentAlways, CommandRuleSurvivesANewStoreAndCoversOnlyThatCommand) {
  GuardedWorkspace g;
  g.editor.AnswerText("always");
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "execute_command", "make build", "Run make build").has_value());
  // No process-wide switch: the flags stay off and another command is asked.
  EXPECT_FALSE(g.flags->Get().enabled);
  EXPECT_FALSE(g.flags->Get().execute_all_commands);
  // From here only a stored rule can approve, so a refusal of "make deploy" shows that the rule
  // for "make build" does not reach it.
  g.editor.AnswerText("no");
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "execute_command", "make deploy", "Run make deploy").has_value());
  EXPECT_EQ(g.editor.Questions(), 2u);

  g.Open();  // a new process over the same store file
  g.editor.AnswerText("no");
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "execute_command", "make build", "Run make build").has_value());
  // Still 2: one question for "make build" and one for "make deploy". The repeat after reopening
  // was settled by the stored rule.
  EXPECT_EQ(g.editor.Questions(), 2u);
  EXPECT_EQ(LastAudit(g).Source, "permission_rule");
  // The line begins with the approved command, but a rule for "make build" does not stretch to
  // what is chained after it, so the user is asked a third time.
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "execute_command", "make build && rm -rf x", "Run it").has_value());
  EXPECT_EQ(g.editor.Questions(), 3u);
}

// For a target that is an id, "always" is taken as a single approval: the audit says user_once
// rather than user_always, and no rule is written that could match the same id later.
TEST(ConsentAlways, IdTargetsApproveOnceAndStoreNothing) {
  GuardedWorkspace g;
  g.editor.AnswerText("always");
  for (const char* tool : {"command_stop", "send_input", "terminal_close"}) {
    ASSERT_TRUE(g.exec->EnsureConsent(Session(), tool, "cmd-17", "Stop cmd-17").has_value()) << tool;
    EXPECT_EQ(LastAudit(g).Source, "user_once") << tool;
  }
  EXPECT_TRUE(g.store().ListRules().empty());
  // A later id of the same text is asked again.
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "command_stop", "cmd-17", "Stop cmd-17").has_value());
  // Three questions from the loop plus one for the repeated command_stop.
  EXPECT_EQ(g.editor.Questions(), 4u);
}

// A target holding * or ? is approved for the call at hand but leaves no rule. Command lines are
// the exception, since their rules are compared as plain text.
TEST(ConsentAlways, PatternCharactersStoreNothingExceptInCommandLines) {
  GuardedWorkspace g;
  g.editor.AnswerText("always");
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "start_terminal", "python3 *.py", "Start it").has_value());
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "browser_click", "http://127.0.0.1/?q=1", "Click").has_value());
  EXPECT_TRUE(g.store().ListRules().empty());
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "start_terminal", "python3", "Start it").has_value());
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "execute_command", "ls *.go", "Run it").has_value());
  std::vector<std::string> stored;
  // Tool and path are joined so that one matcher can check both the number of rules and which tool
  // each belongs to.
  for (const auto& r : g.store().ListRules()) stored.push_back(r.Tool + " " + r.Path);
  EXPECT_THAT(stored, ::testing::UnorderedElementsAre("start_terminal python3", "execute_command ls *.go"));
  // The stored command line is matched literally.
  g.editor.AnswerText("no");
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "execute_command", "ls *.go", "Run it").has_value());
  // As a pattern "ls *.go" would cover "ls a.go"; the refusal shows that the stored text is
  // compared character by character.
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "execute_command", "ls a.go", "Run it").has_value());
}

// A workspace with links in and out, and a folder elsewhere.
struct LinkedWorkspace : GuardedWorkspace {
  // The links make the spelling of a path misleading: link_in/inside.txt is really sub/inside.txt,
  // alias.txt is secret.txt, and link_out/notes.md lies outside although it reads like a workspace
  // path.
  LinkedWorkspace() {
    ws.Write("sub/inside.txt", "x");
    ws.Write("secret.txt", "s");
    elsewhere.Write("notes.md", "n");
    fs::create_symlink(ws.path() / "sub", ws.path() / "link_in");
    fs::create_symlink(elsewhere.path(), ws.path() / "link_out");
    fs::create_symlink(ws.path() / "secret.txt", ws.path() / "alias.txt");
  }
  // Joins the parts without resolving links, so the result may differ from the canonical path that
  // a rule for an outside file has to name.
  std::string Outside(const std::string& rel) const { return (elsewhere.path() / rel).string(); }
};

// Checks each kind of path under three flag settings, comparing the external-path test, the
// auto-approval test and the full consent call, which must agree with each other.
TEST(ConsentFlags, EditFlagsByInsideAndOutsidePaths) {
  LinkedWorkspace g;
  struct Path {
    std::string path;
    bool outside;
    bool guarded = false;  // holds the agent's own limits: no setting covers it
  };
  // Whether a path is inside is judged after links and ".." are resolved, and also for files that
  // do not exist yet. In "sub/../../escape.txt" the first ".." returns to the workspace root and
  // the second climbs above it; link_out/new.md is outside because its parent is.
  const std::vector<Path> paths = {
      {"sub/inside.txt", false},
      {"link_in/inside.txt", false},
      {"new/dir/file.txt", false},
      {(g.ws.path() / "sub/inside.txt").string(), false},
      {"link_out/notes.md", true},
      {"link_out/new.md", true},
      {"sub/../../escape.txt", true},
      {g.Outside("notes.md"), true},
      {".quorvaneignore", false, true},
      {"sub/../.quorvane/permissions.yaml", false, true},
      {(g.ws.path() / ".quorvane/hooks/pre.sh").string(), false, true},
  };
  struct Flags {
    bool enabled, edit, external;
  };
  // Inside edits only, outside edits only, and both with the main switch off. The last must
  // approve nothing, as neither edit flag works without enabled.
  for (Flags f : {Flags{true, true, false}, Flags{true, false, true}, Flags{false, true, true}}) {
    g.flags->Update([&](config::AutoApprovalSettings& s) {
      s.enabled = f.enabled;
      s.edit_files = f.edit;
      s.edit_files_external = f.external;
    });
    for (const auto& p : paths) {
      SCOPED_TRACE(p.path + " enabled=" + std::to_string(f.enabled) + " edit=" + std::to_string(f.edit) +
                   " external=" + std::to_string(f.external));
      EXPECT_EQ(g.exec->IsExternalPath(p.path), p.outside);
      // The two edit flags do not imply each other. With edit on and external off,
      // link_out/notes.md is outside, so only external counts and the user is asked; with the
      // flags swapped it passes and sub/inside.txt is asked instead. Guarded paths are asked under
      // every setting.
      const bool expect = f.enabled && !p.guarded && (p.outside ? f.external : f.edit);
      EXPECT_EQ(g.exec->CanAutoApproveAction("write_file", p.path), expect);
      // With "no" scripted, consent can only come from the flags, and the audit source tells the
      // two outcomes apart.
      g.editor.AnswerText("no");
      auto st = g.exec->EnsureConsent(Session(), "write_file", p.path, "Write " + p.path);
      EXPECT_EQ(st.has_value(), expect);
      EXPECT_EQ(LastAudit(g).Source, expect ? "auto_approval" : "user");
    }
  }
  // An empty path counts as inside the workspace, not as external.
  EXPECT_FALSE(g.exec->IsExternalPath(""));
}

TEST(ConsentFlags, CommandFlags) {
  GuardedWorkspace g;
  struct Case {
    bool safe, all;
    std::string command;
    bool approved;
  };
  // The main switch is on in every case, so {false, false} shows that it grants nothing alone. The
  // safe flag passes "ls -la" but not "rm -rf build"; the flag for all commands passes whatever
  // line it is given.
  const std::vector<Case> cases = {
      {true, false, "ls -la", true},   {true, false, "rm -rf build", false}, {false, true, "rm -rf build", true},
      {false, false, "ls -la", false}, {false, true, "anything at all", true},
  };
  g.editor.AnswerText("no");
  for (const auto& c : cases) {
    // Set hands over a whole settings value, so fields not named here take their defaults and
    // nothing carries over from the case before.
    g.flags->Set({.enabled = true, .execute_safe_commands = c.safe, .execute_all_commands = c.all});
    EXPECT_EQ(g.exec->EnsureConsent(Session(), "execute_command", c.command, c.command).has_value(), c.approved)
        << c.command << " safe=" << c.safe << " all=" << c.all;
  }
  // Tools no flag covers are always asked.
  g.flags->Set({.enabled = true, .edit_files = true, .execute_all_commands = true, .use_browser = true});
  // A terminal is not covered by execute_all_commands even though it starts a program; only
  // execute_command is.
  EXPECT_FALSE(g.exec->CanAutoApproveAction("start_terminal", "bash"));
  EXPECT_FALSE(g.exec->CanAutoApproveAction("command_stop", "c1"));
  EXPECT_TRUE(g.exec->CanAutoApproveAction("browser_click", "http://127.0.0.1/"));
}

// A command line the project's rules can neither approve nor deny runs only on the
// user's own yes: the settings and an approval the gate gave by itself do not cover it;
// an answer to the tool's question, a standing answer at the gate or a stored rule do (a
// plain yes at the gate lets the call through it, and the tool still asks); a denied line
// never runs, whoever approved it.
TEST(ConsentCommandRules, LinesTheRulesCannotApproveRunOnTheUsersOwnYes) {
  GuardedWorkspace g;
  // Allowing "*" makes the point sharp: "echo plain" is approved by it, yet the line with a
  // substitution still needs the user, and the deny entry for touch wins over the wildcard.
  g.ws.Write(".quorvane/permissions.yaml", "commands:\n  allow: [\"*\"]\n  deny: [\"touch\"]\n");
  // The guard already exists when the file is written, so the rules must be loaded again before
  // they count.
  g.guard->ReloadPermissions();
  g.flags->Set({.enabled = true, .execute_all_commands = true});
  // The text "sub-ok" appears only once the shell has run the inner printf, so finding it in the
  // output proves that the line was executed and not merely approved.
  const std::string substitution = "echo $(printf 'sub%s' -ok)";
  struct Case {
    std::string command;
    // How the gate let the call through; empty when the call carries no gate decision.
    std::optional<GateApproval> gate;
    std::string answer;
    std::string result;  // the tool's output or its error
    size_t questions;
  };
  // The pairs with opposite answers separate the sources of consent. After kAutoApproval or
  // kUserOnce the scripted answer decides, at the cost of one question. After kUserAlways or
  // kPermissionRule the line runs with 0 questions although "no" is scripted. A denied line fails
  // with 0 questions even when "yes" is waiting.
  const std::vector<Case> cases = {
      {substitution, std::nullopt, "yes", "sub-ok\n", 1},
      {substitution, GateApproval::kAutoApproval, "yes", "sub-ok\n", 1},
      {substitution, GateApproval::kAutoApproval, "no", "action was rejected by user", 1},
      {substitution, GateApproval::kUserOnce, "no", "action was rejected by user", 1},
      {substitution, GateApproval::kUserOnce, "yes", "sub-ok\n", 1},
      {substitution, GateApproval::kUserAlways, "no", "sub-ok\n", 0},
      {substitution, GateApproval::kPermissionRule, "no", "sub-ok\n", 0},
      {"echo plain", std::nullopt, "no", "plain\n", 0},
      {"touch made.txt", GateApproval::kUserOnce, "yes", "safeguard: command denied by permissions: \"touch made.txt\"", 0},
      {"echo $(touch made.txt)", std::nullopt, "yes",
       "safeguard: command denied by permissions: \"echo $(touch made.txt)\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " answered " + c.answer);
    g.editor.AnswerText(c.answer);
    const size_t before = g.editor.Questions();
    // The arguments are built through the JSON writer because the command contains quotes and
    // other characters that would need escaping by hand.
    const PreparedCall call{.tool = "execute_command",
                            .arguments = base::RawJson{base::json::Dump(base::Json{{"command", c.command}})},
                            .approval = c.gate};
    auto r = g.exec->Execute(Session(), call);
    // Output and error message are folded into one string, so a single expected value covers both
    // a run and a refusal.
    EXPECT_EQ(r ? *r : r.error().message(), c.result);
    // The editor's count runs over the whole test, hence the difference.
    EXPECT_EQ(g.editor.Questions() - before, c.questions);
  }
  // Neither denied line had an effect, including the one that hides touch inside a substitution.
  EXPECT_FALSE(fs::exists(g.ws.path() / "made.txt"));

  // "always" runs it, and the line is asked again next time: stored rules never approve
  // what the command reader cannot follow.
  g.editor.AnswerText("always");
  auto args = base::RawJson{base::json::Dump(base::Json{{"command", substitution}})};
  ASSERT_TRUE(g.exec->Execute(Session(), "execute_command", args));
  g.editor.AnswerText("no");
  const size_t before = g.editor.Questions();
  // Same session, same arguments, and the earlier "always" does not help: the scripted "no" is
  // reached and refuses the line.
  auto again = g.exec->Execute(Session(), "execute_command", args);
  EXPECT_EQ(again ? *again : again.error().message(), "action was rejected by user");
  EXPECT_EQ(g.editor.Questions(), before + 1);
}

TEST(ConsentRules, DenyRuleBeatsEditFlagEvenThroughALink) {
  LinkedWorkspace g;
  // The edit flag alone would approve these writes, so the refusals below show that the deny rule
  // is consulted first.
  g.flags->Set({.enabled = true, .edit_files = true});
  ASSERT_TRUE(g.store()
                  .AddRule({.Tool = "write_file", .Path = "secret.txt", .Action = "deny", .Scope = "project",
                            .Project = g.Workspace()})
                  .has_value());
  // Three spellings of one file: the plain name, one with "." and ".." to be folded away, and a
  // symlink. The rule matches the resolved path, and the audit row names "secret.txt" for all
  // three.
  for (const char* path : {"secret.txt", "./sub/../secret.txt", "alias.txt"}) {
    auto st = g.exec->EnsureConsent(Session(), "write_file", path, "Write secret");
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().message(), "action denied by persistent permission rule: Write secret");
    auto row = LastAudit(g);
    EXPECT_EQ(row.Decision, "deny");
    EXPECT_EQ(row.Source, "permission_rule");
    EXPECT_EQ(row.Reason, "matched deny rule");
    EXPECT_EQ(row.Target, "secret.txt");
  }
  // The inline review applies the deny rule before it contacts the editor, so the user is never
  // shown a proposal for a forbidden file.
  auto review = g.exec->ReviewProposedEdit(Session(), "write_file", "alias.txt", "Edit secret", "s", "t");
  ASSERT_FALSE(review.has_value());
  EXPECT_EQ(review.error().message(), "action denied by persistent permission rule: Edit secret");
  EXPECT_TRUE(g.editor.Sent("propose_edit").empty());
}

TEST(ConsentRules, AlwaysForAFileCoversThatFileOnly) {
  LinkedWorkspace g;
  g.editor.AnswerText("always");
  // Approved through the link but stored under the resolved path, so the rule also holds when the
  // file is later named directly.
  ASSERT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "link_in/inside.txt", "Write it").has_value());
  auto rules = g.store().ListRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Path, "sub/inside.txt");  // the real path inside the workspace
  EXPECT_EQ(rules[0].Tool, "write_file");
  EXPECT_EQ(rules[0].Project, g.Workspace());

  g.editor.AnswerText("no");
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "sub/inside.txt", "Write it").has_value());
  EXPECT_EQ(LastAudit(g).Source, "permission_rule");
  // A neighbour in the same folder is not covered; this is the second question, after the one that
  // stored the rule.
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "write_file", "sub/other.txt", "Write other").has_value());
  EXPECT_EQ(g.editor.Questions(), 2u);
}

TEST(ConsentRules, OutsidePathsAreAllowedOnlyByAbsoluteRules) {
  LinkedWorkspace g;
  ASSERT_TRUE(g.store()
                  .AddRule({.Tool = "write_file", .Path = "notes.md", .Action = "allow", .Scope = "project",
                            .Project = g.Workspace()})
                  .has_value());
  g.editor.AnswerText("no");
  // The relative rule approves a notes.md inside, never one elsewhere by its last element.
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "notes.md", "Write notes").has_value());
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "write_file", g.Outside("notes.md"), "Write notes").has_value());
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "write_file", "link_out/notes.md", "Write notes").has_value());
  EXPECT_EQ(g.editor.Questions(), 2u);

  // The rule has to name the fully resolved path, since that is what link_out/notes.md is reduced
  // to before rules are compared. The temporary folder itself may be reached through a link, so
  // joining its path with the name would not be enough.
  const std::string real = fs::canonical(g.elsewhere.path() / "notes.md").string();
  ASSERT_TRUE(g.store()
                  .AddRule({.Tool = "write_file", .Path = real, .Action = "allow", .Scope = "project",
                            .Project = g.Workspace()})
                  .has_value());
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "link_out/notes.md", "Write notes").has_value());
  EXPECT_EQ(LastAudit(g).Target, real);

  // "Always" for an outside path or a path with pattern characters stores nothing.
  g.editor.AnswerText("always");
  size_t before = g.store().ListRules().size();
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "link_out/other.md", "Write other").has_value());
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "src/*.go", "Write glob").has_value());
  EXPECT_TRUE(g.exec->EnsureConsent(Session(), "write_file", "a[1].txt", "Write bracket").has_value());
  EXPECT_EQ(g.store().ListRules().size(), before);
  // The source stays user_always although no rule was written, unlike id targets, where the same
  // answer is logged as user_once. The audit source therefore does not prove that a rule exists.
  EXPECT_EQ(LastAudit(g).Source, "user_always");
}

TEST(ConsentBatch, RulesPerPathAndOneRulePerPathForAlways) {
  LinkedWorkspace g;
  // ASSERT_TRUE inside a lambda leaves only the lambda, so a failed insert marks the test as
  // failed while the steps below still run.
  auto add = [&](const std::string& path, const std::string& action) {
    ASSERT_TRUE(g.store()
                    .AddRule({.Tool = "batch_edit", .Path = path, .Action = action, .Scope = "project",
                              .Project = g.Workspace()})
                    .has_value());
  };
  add("a.txt", "allow");
  add("b.txt", "allow");
  add("secret.txt", "deny");
  g.editor.AnswerText("no");

  // Both paths have their own allow rule, so no question is needed. The audit row holds
  // "multiple_files" as its target in place of the separate paths.
  EXPECT_TRUE(g.exec->EnsureBatchConsent(Session(), "batch_edit", {"a.txt", "b.txt"}, "Batch").has_value());
  EXPECT_EQ(LastAudit(g).Source, "permission_rule");
  EXPECT_EQ(LastAudit(g).Target, "multiple_files");

  // One denied path refuses the whole batch even though a.txt is allowed; alias.txt is caught
  // because it resolves to secret.txt.
  auto denied = g.exec->EnsureBatchConsent(Session(), "batch_edit", {"a.txt", "alias.txt"}, "Batch");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "action denied by persistent permission rule: Batch");

  // Allowed only when every path is: c.txt has no rule, so the user is asked.
  EXPECT_FALSE(g.exec->EnsureBatchConsent(Session(), "batch_edit", {"a.txt", "c.txt"}, "Batch").has_value());
  EXPECT_EQ(g.editor.Questions(), 1u);

  // One outside path makes the batch outside for the edit flags.
  g.flags->Set({.enabled = true, .edit_files = true});
  EXPECT_TRUE(g.exec->EnsureBatchConsent(Session(), "batch_edit", {"c.txt", "d.txt"}, "Batch").has_value());
  // c.txt would pass under the edit flag, but the second path climbs out of the workspace and
  // edit_files_external is off, so the batch goes to the user, who refuses.
  EXPECT_FALSE(
      g.exec->EnsureBatchConsent(Session(), "batch_edit", {"c.txt", "sub/../../x.txt"}, "Batch").has_value());
  EXPECT_EQ(g.editor.Questions(), 2u);
  // Back to the default settings, so that what follows rests on the answer and the stored rules
  // rather than on the edit flag.
  g.flags->Set({});

  g.editor.AnswerText("always");
  // Each path is stored separately and resolved: c.txt and sub/inside.txt gain rules, while
  // link_out/n.md is approved this time but left out because it lies outside.
  ASSERT_TRUE(
      g.exec->EnsureBatchConsent(Session(), "batch_edit", {"c.txt", "link_in/inside.txt", "link_out/n.md"}, "Batch")
          .has_value());
  std::vector<std::string> stored;
  for (const auto& r : g.store().ListRules()) {
    // Skips the deny rule for secret.txt, which is still in the store.
    if (r.Action == "allow") stored.push_back(r.Path);
  }
  EXPECT_THAT(stored, ::testing::UnorderedElementsAre("a.txt", "b.txt", "c.txt", "sub/inside.txt"));
  EXPECT_EQ(LastAudit(g).Target, "multiple_files");
  g.editor.AnswerText("no");
  // The scripted "no" is not reached: the rules stored one by one also approve a new combination
  // of those paths.
  EXPECT_TRUE(g.exec->EnsureBatchConsent(Session(), "batch_edit", {"c.txt", "sub/inside.txt"}, "Batch").has_value());
}

// Walks through the replies an editor can send. The key and the value of the decision are accepted
// in either case, any word other than "accepted" refuses, and a reply of the wrong shape is an
// error of its own rather than a refusal.
TEST(EditReview, ProposalKeysAndEditorDecisions) {
  GuardedWorkspace g;
  struct Case {
    std::string reply;
    bool approved;
    // Separate from approval: an accepted reply with applied set to false still succeeds, and the
    // call then returns false.
    bool applied;
    // Compared as a prefix, because a parse failure adds its own detail after the fixed text.
    std::string error;
    // When the reply gives no usable reason, the decision word takes its place: "rejected" with an
    // empty reason logs "rejected", and "later" logs "later". Left empty for a refused case, it
    // means that no audit row is expected.
    std::string audit_reason;
  };
  const std::vector<Case> cases = {
      {R"({"decision":"Accepted","applied":true})", true, true, "", ""},
      {R"({"Decision":"accepted","Applied":false})", true, false, "", ""},
      {R"({"decision":"rejected","reason":"too risky"})", false, false, "action was not applied: too risky",
       "too risky"},
      {R"({"decision":"rejected","reason":""})", false, false, "action was rejected by user", "rejected"},
      {R"({"decision":"later"})", false, false, "action was rejected by user", "later"},
      {R"({"decision":true})", false, false, "failed to parse proposed edit response: ", ""},
      {R"(["accepted"])", false, false, "failed to parse proposed edit response: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    g.editor.SetAnswer([&](const base::Json& m) -> std::optional<std::string> {
      if (m.value("type", "") == "propose_edit") return c.reply;
      return std::nullopt;
    });
    // Taken before the call so that an unreadable reply can be shown to add no row; LastAudit
    // alone would return the row of an earlier case.
    size_t audits = g.store().ListAudit().size();
    auto r = g.exec->ReviewProposedEdit(Session("s-9"), "write_file", "./dir/f.txt", "Create f", "old", "new");
    ASSERT_EQ(r.has_value(), c.approved);
    if (c.approved) {
      EXPECT_EQ(*r, c.applied);
      EXPECT_EQ(LastAudit(g).Source, "inline_review");
      EXPECT_EQ(LastAudit(g).Decision, "allow");
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
      if (!c.audit_reason.empty()) {
        EXPECT_EQ(LastAudit(g).Reason, c.audit_reason);
        EXPECT_EQ(LastAudit(g).Source, "inline_review");
      } else {
        EXPECT_EQ(g.store().ListAudit().size(), audits);
      }
    }
  }
  auto sent = g.editor.Sent("propose_edit");
  ASSERT_EQ(sent.size(), cases.size());
  const auto& p = sent[0]["payload"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // ElementsAre checks the order as well as the names, so reordering or adding a payload key fails
  // here.
  EXPECT_THAT(keys, ::testing::ElementsAre("proposal_id", "session_id", "tool", "path", "description",
                                           "original_content", "new_content"));
  EXPECT_THAT(p["proposal_id"].get<std::string>(), ::testing::MatchesRegex("edit-[0-9]+"));
  EXPECT_EQ(p["session_id"], "s-9");
  EXPECT_EQ(p["tool"], "write_file");
  // The editor gets the path as the caller spelled it, while the audit row checked below holds the
  // normalised "dir/f.txt".
  EXPECT_EQ(p["path"], "./dir/f.txt");
  EXPECT_EQ(p["description"], "Create f");
  EXPECT_EQ(p["original_content"], "old");
  EXPECT_EQ(p["new_content"], "new");
  // This is the row of the "later" case, since the two malformed replies after it wrote none.
  EXPECT_EQ(LastAudit(g).Target, "dir/f.txt");
}

TEST(EditReview, FallsBackToTheQuestionWhenTheHostCannotPropose) {
  GuardedWorkspace g;
  // The editor never answers proposals: the request times out and the user is asked.
  g.editor.host()->SetWaitLimits(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  // Only questions are answered here, so the approval can come only after the proposal has timed
  // out.
  g.editor.AnswerText("yes");
  auto r = g.exec->ReviewProposedEdit(Session(), "replace_file_content", "f.txt", "Edit f", "a", "b");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Approved by a plain question, so the editor has applied nothing and the result is false.
  EXPECT_FALSE(*r);
  EXPECT_EQ(g.editor.Sent("propose_edit").size(), 1u);
  EXPECT_EQ(g.editor.Questions(), 1u);
  EXPECT_EQ(LastAudit(g).Source, "user_once");

  // The native host can neither propose nor ask.
  ExecutorDeps deps;
  // When there is no way to ask at all, the edit fails with the host's error wrapped in the
  // message; a missing answer is never taken as consent.
  deps.host = host::NewNativeHost(g.Workspace());
  deps.safeguard = g.guard;
  auto native = NewNativeExecutor(deps);
  auto n = native->ReviewProposedEdit(Session(), "write_file", "f.txt", "Write f", "", "b");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "failed to get user consent: AskUser not implemented for NativeHost");
}

TEST(EditReview, AutoApprovalAndRulesSkipTheEditor) {
  GuardedWorkspace g;
  // The flag settles the review before the editor is contacted: no answer is scripted, no proposal
  // is sent, and false reports that the editor did not apply the edit.
  g.flags->Set({.enabled = true, .edit_files = true});
  auto r = g.exec->ReviewProposedEdit(Session(), "write_file", "f.txt", "Write f", "", "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(LastAudit(g).Source, "auto_approval");
  EXPECT_TRUE(g.editor.Sent("propose_edit").empty());
}

TEST(LiveMode, QuestionsGoToTheMessengerAndNoProposalIsSent) {
  GuardedWorkspace g;
  auto live = std::make_shared<test::FakeLiveMode>();
  // An answer from the messenger is read like one from the editor, so "always allow" also stores a
  // rule for f.txt.
  live->answer = "always allow";
  g.exec->SetLiveMode(live);
  auto r = g.exec->ReviewProposedEdit(Session(), "write_file", "f.txt", "Write f", "", "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(g.editor.Sent("propose_edit").empty());
  EXPECT_EQ(g.editor.Questions(), 0u);
  ASSERT_EQ(live->prompts.size(), 1u);
  EXPECT_THAT(live->prompts[0], HasSubstr("Write f"));
  ASSERT_EQ(g.store().ListRules().size(), 1u);
  EXPECT_EQ(g.store().ListRules()[0].Path, "f.txt");

  // Switched off, the host is asked again.
  live->enabled = false;
  g.editor.AnswerText("no");
  // Uses another tool and target, because the rule just stored for f.txt would approve a repeated
  // write without asking anyone.
  EXPECT_FALSE(g.exec->EnsureConsent(Session(), "execute_command", "make", "Run make").has_value());
  EXPECT_EQ(g.editor.Questions(), 1u);
  EXPECT_EQ(live->prompts.size(), 1u);
}

TEST(Cancellation, ACancelledCallAsksNothingAndFails) {
  GuardedWorkspace g;
  g.editor.AnswerText("yes");
  auto [ctx, cancel] = base::WithCancel(Session());
  // Cancelled before the first call, so the "yes" waiting in the editor must never be reached.
  cancel();
  auto st = g.exec->EnsureConsent(ctx, "execute_command", "make", "Run make");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to get user consent: context canceled");
  // Callers can tell a cancelled call from a refusal by this check. Since nobody decided anything,
  // no audit row is written either.
  EXPECT_TRUE(st.error().IsCanceled());
  // A cancelled review does not fall back to a question, as it does when a proposal times out.
  auto r = g.exec->ReviewProposedEdit(ctx, "write_file", "f.txt", "Write f", "", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCanceled());
  EXPECT_EQ(g.editor.Questions(), 0u);
  EXPECT_TRUE(g.store().ListAudit().empty());
}

TEST(Cancellation, AWaitingQuestionEndsWithTheCall) {
  GuardedWorkspace g;  // the editor never answers
  auto [ctx, cancel] = base::WithCancel(Session());
  // Waits until the question has gone out, so the cancellation meets a call that is already
  // blocked rather than one that has yet to ask. Should no question ever be sent, this loop would
  // not end and the join below would hang.
  std::thread canceller([&, c = cancel] {
    while (g.editor.Questions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto st = g.exec->EnsureConsent(ctx, "execute_command", "make", "Run make");
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsCanceled());
  // The abandoned question must also be dropped from the host, or each cancelled call would leave
  // an entry behind.
  EXPECT_EQ(g.editor.host()->PendingCount(), 0u);
}

TEST(ConsentWithoutSafeguard, EveryActionIsAskedAndNothingIsAudited) {
  quorvane::test::TempDir dir;
  test::Editor editor(dir.path().string());
  ExecutorDeps deps;
  // Only the host is set. Without a safeguard there is nowhere to keep a rule, so the "always"
  // below lasts for one call and the same command is asked twice.
  deps.host = editor.host();
  auto exec = NewNativeExecutor(deps);
  editor.AnswerText("always");
  EXPECT_FALSE(exec->CanAutoApproveAction("execute_command", "ls"));
  EXPECT_TRUE(exec->EnsureConsent(Session(), "execute_command", "ls", "Run ls").has_value());
  EXPECT_TRUE(exec->EnsureConsent(Session(), "execute_command", "ls", "Run ls").has_value());
  EXPECT_EQ(editor.Questions(), 2u);
}

// The gate's approval handed with the call: a rule, the settings or "don't ask again"
// stand for the consent of that call's tool; a plain "Yes" lets the call through the gate
// and the action is still put to the user (an edit to the editor first), who can refuse
// it there. A record of another tool approves nothing.
TEST(ConsentAfterTheGate, APlainYesStillAsksTheOthersDoNot) {
  struct Case {
    const char* name;
    GateApproval how;
    bool asks;
    std::string source;  // the audit row of an approval that asked nothing
  };
  const Case cases[] = {
      {"yes", GateApproval::kUserOnce, true, ""},
      {"yes, don't ask again", GateApproval::kUserAlways, false, "user_always"},
      {"rule", GateApproval::kPermissionRule, false, "permission_rule"},
      {"settings", GateApproval::kAutoApproval, false, "auto_approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace for each case keeps the counts at zero and leaves no earlier audit rows to
    // be mistaken for this one's.
    GuardedWorkspace g;
    // Both the question and the proposal are refused, so any approval below must come from the
    // gate's record.
    g.editor.SetAnswer([](const base::Json& m) -> std::optional<std::string> {
      if (m.value("type", "") == "ask_user") return base::json::Dump(base::Json("no"));
      if (m.value("type", "") == "propose_edit") return std::string(R"({"decision":"rejected"})");
      return std::nullopt;
    });
    // The record names the tool it was given for; consent checks that name as well as how the
    // approval came about.
    const PreparedCall run{.tool = "execute_command", .approval = c.how};
    const PreparedCall write{.tool = "write_file", .approval = c.how};
    auto command = g.exec->EnsureConsent(Session(), "execute_command", "make deploy", "Run `make deploy`", &run);
    auto edit =
        g.exec->ReviewProposedEdit(Session(), "write_file", "f.txt", "Write to file `f.txt`", "", "new\n", &write);
    // For a plain yes the two calls split evenly: the command raises the one question, and the
    // edit raises the one proposal. The editor's "rejected" is final, so the edit does not go on
    // to ask.
    EXPECT_EQ(g.editor.Questions(), c.asks ? 1u : 0u);
    EXPECT_EQ(g.editor.Sent("propose_edit").size(), c.asks ? 1u : 0u);
    EXPECT_EQ(command.has_value(), !c.asks);
    EXPECT_EQ(edit.has_value(), !c.asks);
    if (c.asks) {
      EXPECT_EQ(command.error().message(), "action was rejected by user");
      EXPECT_EQ(LastAudit(g).Decision, "deny");
    } else {
      EXPECT_EQ(LastAudit(g).Source, c.source);
    }
    // The command's record put to another tool's consent: asked as if no gate decided.
    auto stop = g.exec->EnsureConsent(Session(), "command_stop", "cmd-1", "Stop command or terminal: cmd-1", &run);
    // The word "ran" stands in for success, so an approval that should not have happened shows up
    // as a readable mismatch.
    EXPECT_EQ(stop ? std::string("ran") : stop.error().message(), "action was rejected by user");
    // One more question than before in every case: 1 becomes 2 after a plain yes, and 0 becomes 1
    // for the others, even where the gate's approval was a standing one.
    EXPECT_EQ(g.editor.Questions(), c.asks ? 2u : 1u);
  }
}

// With safe commands on, a read-only line runs unasked only when read_file would read
// its paths unasked: the executor judges a command's words with the file tools' checks.
TEST(ConsentSafeCommands, ALineRunsUnaskedOnlyWhenReadFileWouldReadItsPaths) {
  GuardedWorkspace g;
  // Only safe commands are on, so the lines below differ by the files they name and not by broader
  // flags.
  g.flags->Set({.enabled = true, .execute_safe_commands = true});
  g.ws.Write("README.md", "hi\n");
  g.ws.Write(".env", "T=1\n");
  g.ws.Write("secret.txt", "s\n");
  g.ws.Write(".quorvaneignore", "secret.txt\n");
  g.elsewhere.Write("id_rsa", "k\n");
  fs::create_directory_symlink(g.elsewhere.path(), g.ws.path() / "keys");
  // cat and sort only read, so the path decides: .env is asked although nothing in this test lists
  // it, secret.txt is in the ignore file, and the last two reach the same outside file, once
  // through a link and once by its absolute path.
  const struct {
    std::string command;
    bool unasked;
  } cases[] = {
      {"cat README.md", true},
      {"cat .env", false},
      {"sort secret.txt", false},
      {"cat keys/id_rsa", false},
      {"cat " + (g.elsewhere / "id_rsa").string(), false},
  };
  for (const auto& c : cases) {
    // Only the decision is queried; none of these lines is run.
    EXPECT_EQ(g.exec->CanAutoApproveAction("execute_command", c.command), c.unasked) << c.command;
  }
}

// A project permissions file that cannot be loaded refuses every path and command until
// it is fixed, whatever the settings allow.
TEST(ConsentSafeCommands, APermissionsFileThatCannotBeLoadedRefusesReadsEditsAndCommands) {
  GuardedWorkspace g;
  g.ws.Write("README.md", "hi\n");
  // The bracket is never closed, so the file is not valid YAML and loading it fails at the reload
  // below.
  g.ws.Write(".quorvane/permissions.yaml", "files: [unclosed\n");
  g.guard->ReloadPermissions();
  // These flags would otherwise approve the write and the command, so a refusal can only come from
  // the broken file.
  g.flags->Set({.enabled = true, .edit_files = true, .execute_all_commands = true});
  const std::pair<std::string, base::Json> calls[] = {
      {"read_file", {{"path", "README.md"}}},
      {"write_file", {{"path", "new.txt"}, {"content", "x"}}},
      {"execute_command", {{"command", "echo hi"}}},
  };
  for (const auto& [tool, args] : calls) {
    // README.md exists, so the failed read is not a missing file; the message must name the
    // permissions file for each of the three tools.
    auto r = g.exec->Execute(Session(), tool, base::RawJson{base::json::Dump(args)});
    ASSERT_FALSE(r) << tool;
    EXPECT_THAT(r.error().message(), HasSubstr("permissions.yaml could not be loaded")) << tool;
  }
  // The write was refused before it touched the disk.
  EXPECT_FALSE(fs::exists(g.ws.path() / "new.txt"));
}

}  // namespace
}  // namespace quorvane::tools
