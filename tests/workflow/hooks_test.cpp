/*
 * Exercises workspace hooks and workflow command trust with real files in temporary directories.
 * Hook commands leave marker files, so a file's presence shows whether a command ran. The order
 * matters: write hooks.json, approve it if the test needs that, load it, trigger events, then wait
 * before looking at the disk. The last test applies the same approval records to a workflow file
 * and follows the trust decision as the file changes.
 */
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "workflow/hooks.hpp"

namespace quorvane::workflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: trust is built from both directory paths, so the directories must be
// declared before it.
struct Fixture {
  test::TempDir ws{"qv-hooks-ws"};
  test::TempDir records{"qv-hooks-trust"};
  safeguard::WorkspaceTrust trust{ws.path(), records.path()};
  std::unique_ptr<HookManager> Make(std::chrono::milliseconds timeout = 30s) {
    return std::make_unique<HookManager>(ws.path(), HookManager::Options{.timeout = timeout, .trust = trust});
  }
  // Approval is for the content present at this moment, so the file must be written first. The
  // helper returns void because ASSERT_TRUE needs that.
  void TrustHooks() { ASSERT_TRUE(trust.Trust({ws / ".agent/hooks.json"}).has_value()); }
};

TEST(Hooks, TrustedCommandsRunWithoutAShell) {
  Fixture f;
  f.ws.Write(".agent/hooks.json",
             R"({"on_start": ["touch started", "touch \"quoted name\""], "on_session_created": ["touch s1"],
                 "on_shutdown": ["false", "touch after-failure"]})");
  f.TrustHooks();
  auto h = f.Make();
  ASSERT_TRUE(h->LoadHooks().has_value());
  h->Trigger("on_start");
  h->Trigger("on_shutdown");
  // An unknown event name is ignored.
  h->Trigger("bogus");
  // The marker files are only certain to exist once Wait has returned.
  h->Wait();
  EXPECT_TRUE(fs::exists(f.ws / "started"));
  EXPECT_TRUE(fs::exists(f.ws / "\"quoted"));  // quotes are part of the word
  EXPECT_TRUE(fs::exists(f.ws / "name\""));
  EXPECT_TRUE(fs::exists(f.ws / "after-failure"));  // a failing command does not stop the list
  // Loading a list is not enough to run it: on_session_created was never triggered.
  EXPECT_FALSE(fs::exists(f.ws / "s1"));
}

// The first pass never approves the file; the second approves it and then rewrites it. Loading
// succeeds in both, and the refusal shows only when the event is triggered.
TEST(Hooks, UntrustedOrChangedFilesRunNothing) {
  for (bool change_after_trust : {false, true}) {
    Fixture f;
    f.ws.Write(".agent/hooks.json", R"({"on_start": ["touch ran"]})");
    if (change_after_trust) {
      f.TrustHooks();
      f.ws.Write(".agent/hooks.json", R"({"on_start": ["touch ran", "touch more"]})");
    }
    auto h = f.Make();
    ASSERT_TRUE(h->LoadHooks().has_value());
    // Two entries in the second pass prove that the rewritten file was loaded, not the approved
    // one.
    EXPECT_EQ(h->Config().on_start.size(), change_after_trust ? 2u : 1u);
    h->Trigger("on_start");
    // A repeated trigger must not get past the refusal.
    h->Trigger("on_start");
    h->Wait();
    EXPECT_FALSE(fs::exists(f.ws / "ran")) << change_after_trust;
  }
}

TEST(Hooks, SlowCommandIsKilled) {
  Fixture f;
  f.ws.Write(".agent/hooks.json", R"({"on_start": ["sleep 30", "touch next"]})");
  f.TrustHooks();
  auto h = f.Make(200ms);
  ASSERT_TRUE(h->LoadHooks().has_value());
  auto start = std::chrono::steady_clock::now();
  h->Trigger("on_start");
  h->Wait();
  // The bound lies between the 200 ms timeout and the 30 s sleep, so it holds only if the sleep
  // was cut short, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The timeout applies to each command, not the whole list, so the next one still runs.
  EXPECT_TRUE(fs::exists(f.ws / "next"));
}

TEST(Hooks, LoadFailures) {
  // Broken syntax, a wrong top-level type and a string in place of a list all give the same
  // prefix. Only the prefix is compared, as the parser's detail follows it.
  const std::pair<const char*, const char*> cases[] = {
      {"{not json", "failed to parse hooks.json: "},
      {"[]", "failed to parse hooks.json: "},
      {R"({"on_start": "touch x"})", "failed to parse hooks.json: "},
  };
  for (const auto& [text, prefix] : cases) {
    Fixture f;
    f.ws.Write(".agent/hooks.json", text);
    auto h = f.Make();
    auto st = h->LoadHooks();
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().message().starts_with(prefix)) << st.error().message();
    EXPECT_TRUE(h->Config().on_start.empty());
  }
  Fixture missing;
  // Hooks are optional, so a workspace without the file loads successfully.
  EXPECT_TRUE(missing.Make()->LoadHooks().has_value());
}

}  // namespace
}  // namespace quorvane::workflow

#include "workflow/trust.hpp"

namespace quorvane::workflow {
namespace {

TEST(WorkflowTrust, WorkspaceFilesNeedTheirDigestApproved) {
  test::TempDir ws{"qv-wftrust-ws"};
  test::TempDir records{"qv-wftrust-rec"};
  safeguard::WorkspaceTrust trust(ws.path(), records.path());
  const std::string text =
      "---\nname: S\ndescription: d\nversion: \"1\"\nrisk: low\nsteps:\n  - id: a\n    action: 'x !`git status` y'\n"
      "    allow_command_injection: true\n  - id: p\n    type: parallel\n    parallel:\n      - id: b\n"
      "        action: '!`ls -la` !`unclosed'\nverification: [v]\nforbidden_actions: [f]\ncompletion_criteria: [c]\n---\n";
  ws.Write(".agent/workflows/spans.md", text);
  Manager m(ws.path());
  ASSERT_TRUE(m.LoadWorkflows().has_value());
  // The lookup key follows the file name spans.md, not the name field, which is S.
  auto wf = m.GetWorkflow("/spans");
  ASSERT_TRUE(wf);
  // Spans are collected from sub-steps as well as top-level steps, in file order, and the unclosed
  // one is left out.
  EXPECT_EQ(CommandSpans(*wf), (std::vector<std::string>{"git status", "ls -la"}));
  EXPECT_EQ(WorkflowCommandTrust(*wf, trust), CommandTrust::kUntrusted);
  ASSERT_TRUE(trust.Trust({wf->file}).has_value());
  EXPECT_EQ(WorkflowCommandTrust(*wf, trust), CommandTrust::kTrusted);
  ws.Write(".agent/workflows/spans.md", text + "changed\n");
  // The workflow in memory is still the approved text, but the file on disk no longer matches its
  // approval.
  EXPECT_EQ(WorkflowCommandTrust(*wf, trust), CommandTrust::kUntrusted);
  // Approving the changed file does not cover the text loaded before the change.
  ASSERT_TRUE(trust.Trust({wf->file}).has_value());
  // Trust needs the loaded text itself to match what was approved; a new approval helps only after
  // loading again.
  EXPECT_EQ(WorkflowCommandTrust(*wf, trust), CommandTrust::kUntrusted);
  // This workflow was not written by the test, and it is trusted without any approval.
  EXPECT_EQ(WorkflowCommandTrust(*m.GetWorkflow("/code-review"), trust), CommandTrust::kTrusted);
  EXPECT_TRUE(CommandSpans(*m.GetWorkflow("/code-review")).empty());
}

}  // namespace
}  // namespace quorvane::workflow
