// The slash commands' handlers headless: dispatch texts, the settings, permission and
// MCP files they change in a temporary HOME, the session, plan and checkpoint forms over
// a fake agent, the provider, model and key forms over a small catalogue, and the shared
// routines (line limits, the local git diff, provider:model words).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/auto_approval.hpp"
#include "config/providers.hpp"
#include "harness.hpp"
#include "mcp/registry.hpp"
#include "platform/process.hpp"
#include "support/golden.hpp"
#include "support/http_server.hpp"
#include "tui/kit/block.hpp"
#include "tui/kit/text.hpp"
#include "tui/provider_screens.hpp"
#include "tui/slash_support.hpp"
#include "tui/style.hpp"

namespace quorvane::tui {
namespace {

using test::UiHarness;

// Calls the handler directly and keeps only the text half of the returned pair. Whatever a command
// hands back to run later is dropped, so a slow command shows just its first line here. Tests that
// need the outcome type the line, press enter and call Settle instead.
std::string Answer(UiHarness& h, const std::string& line) { return h.model->HandleSlashCommand(line).first; }

// Reads a settings file from disk, past the store, so a test sees what was really written. Text
// that does not parse gives a default Json instead of failing here; the caller's own field checks
// then report the problem.
base::Json ReadJson(const std::filesystem::path& p) {
  std::ifstream in(p);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text rather than build a string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = base::json::Parse(text);
  return j ? *j : base::Json();
}

// Compares whole answers, not fragments, so any change of wording in a refusal has to be made here
// too. Three kinds of harness are used: one with an idle agent, one marked busy, and one built
// without an agent.
TEST(SlashDispatchTest, RefusalsAndAliases) {
  struct Case {
    const char* line;
    const char* want;  // the whole answer
  };
  const Case cases[] = {
      {"/auto", "Command `/auto` is not available in this TUI build. Type `/help` to list working commands."},
      {"/commit -m x", "Command `/commit` is not available in this TUI build. Type `/help` to list working commands."},
      {"/demo", "Command `/demo` is not available in this TUI build. Type `/help` to list working commands."},
      {"/live status",
       "Live/Halvo is not initialized. Configure a Telegram token in settings, then restart Quorvane."},
      {"/halvo", "Live/Halvo is not initialized. Configure a Telegram token in settings, then restart Quorvane."},
      {"/copy",
       "Copy integration depends on the host terminal. Select text normally, or use `ctrl+r` to expand command "
       "output before copying."},
      {"/plan", "Plan Manager not available."},
      // Without a hash it lists what can be restored; this agent keeps no checkpoints.
      {"/restore", "Checkpoint list failed: checkpoints are not available"},
      {"/resume", "Usage: /resume <session-id>"},
  };
  // A new harness for each line keeps one command's effects out of the next one's answer.
  for (const auto& c : cases) {
    UiHarness h;
    EXPECT_EQ(Answer(h, c.line), c.want) << c.line;
  }
  // While a run is active, commands that may not run then are refused with the reason.
  UiHarness busy;
  // The flag is set by hand, so no run exists and nothing will clear it; the harness stays busy
  // for both checks below.
  busy.model->IsLoading = true;
  EXPECT_EQ(Answer(busy, "/doctor"),
            "Command `/doctor` is unavailable: wait for the active run to finish, or use `/stop` first.");
  // /raw still answers while busy, which shows that the refusal is decided per command. The first
  // call on a new model turns the switch on, hence `true`.
  EXPECT_EQ(Answer(busy, "/raw"), "Raw timeline debug: `true`.");
  // The lab: no agent, so the session commands are refused and the agent-less texts answer.
  UiHarness lab(false);
  // Session commands are turned away before their handler, with a reason, while the commands after
  // this one run and supply their own text for having no agent.
  EXPECT_EQ(Answer(lab, "/new"), "Command `/new` is unavailable: session controller is not initialized.");
  EXPECT_EQ(Answer(lab, "/usage"), "Usage data unavailable in this terminal-lab session.");
  EXPECT_EQ(Answer(lab, "/status"), "**Session ID**: terminal-lab\n**Model**: terminal-lab\n**Agent**: unavailable in terminal-lab");
  EXPECT_EQ(Answer(lab, "/checkpoint list"), "Checkpoint manager unavailable in this terminal-lab session.");
  EXPECT_EQ(Answer(lab, "/permissions"),
            "Safeguard not initialized. Start a normal Quorvane session to inspect live permission rules.");
  // With an agent /demo is refused as not available, as the table above expects; without one it
  // runs and checks its argument against the fixture names it lists.
  EXPECT_EQ(Answer(lab, "/demo nope"), "Unknown demo fixture `nope`. Available: all, vexmoor, failed, slash-menu");
}

// Pins the texts that report state: first for an untouched harness, then after a running command
// and an action have been put into the model by hand.
TEST(SlashDispatchTest, StatusUsageAndAgentState) {
  UiHarness h;
  // With no tokens used and no limit known, the percentage must still print as 0.0 rather than the
  // result of dividing zero by zero.
  EXPECT_EQ(Answer(h, "/status"), "**Session ID**: session-1\n**Model**: test-model\n**Tokens**: 0 / 0 (0.0%)\n"
                                  "**Cost**: $0.0000\n**Live/Halvo**: disabled");
  std::string usage = Answer(h, "/usage");
  // Asserted rather than expected, because the substr below depends on both fences. The opening
  // fence with its newline is 8 characters and the closing one with its newline is 4, so size
  // minus 12 characters from offset 8 are exactly the JSON.
  ASSERT_TRUE(usage.starts_with("```json\n{\n  ") && usage.ends_with("\n```")) << usage;
  auto j = base::json::Parse(usage.substr(8, usage.size() - 12));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(base::json::GetString(*j, "sessionId"), "session-1");
  EXPECT_EQ(base::json::GetString(*j, "source"), "estimated");

  // A command that has started and has no finishing event counts twice in the answer: as one
  // timeline item and as one running command.
  protocol::CommandEvent run;
  run.ToolUseID = "c1";
  run.Command = "make";
  run.Event = "command_started";
  h.model->ApplyCommandEvent({run});
  // No run was started through the agent, so the two fields that /ps reads for activity and
  // current action are set directly.
  h.model->IsLoading = true;
  h.model->CurrentAction = "Building";
  EXPECT_EQ(Answer(h, "/ps"), "**Agent State**\n- Active: `true`\n- Current action: `Building`\n- Timeline items: `1`\n"
                              "- Running commands: `1`");
}

// Checks how a mode word maps to the four stored switches, and that the answer names the mode
// rather than repeating the word: SAFE gives `auto`, so case does not matter, and dangerous gives
// `full`. An unknown word such as xyz falls to `ask`, the mode with all four switches off, never
// to a wider one.
TEST(SlashSettingsTest, PermissionModesAreReadBackFromTheFile) {
  struct Case {
    const char* word;
    const char* named;
    bool enabled, edit, all, mcp;
  };
  // Each mode starts from "full" so the switches it clears show.
  const Case cases[] = {
      {"auto", "auto", true, true, false, true},  {"SAFE", "auto", true, true, false, true},
      {"full-access", "full", true, true, true, true}, {"dangerous", "full", true, true, true, true},
      {"ask", "ask", false, false, false, false},   {"xyz", "ask", false, false, false, false},
  };
  for (const auto& c : cases) {
    UiHarness h;
    // Asserted because the cases prove nothing if this save fails: with the switches already off,
    // the `ask` rows would pass without the command having cleared anything.
    ASSERT_TRUE(h.store->Update([](config::Settings& s) {
      config::ApplyApprovalModeSwitches(s.auto_approval, config::ApprovalMode::kFull);
    }));
    EXPECT_EQ(Answer(h, fmt::format("/permissions mode {}", c.word)),
              fmt::format("Permission mode set to `{}`.", c.named));
    // Taken from the file and not from the store, so a change held only in memory would fail. The
    // false defaults below mean that a switch left out of the file and one written as false are
    // treated alike.
    auto a = ReadJson(h.dir / "settings.json")["auto_approval"];
    EXPECT_EQ(a.value("enabled", false), c.enabled) << c.word;
    EXPECT_EQ(a.value("edit_files", false), c.edit) << c.word;
    EXPECT_EQ(a.value("execute_all_commands", false), c.all) << c.word;
    EXPECT_EQ(a.value("use_mcp", false), c.mcp) << c.word;
  }
  // Without a mode word the security status shows, nine rules as eight and a more-line.
  UiHarness h;
  // This harness has an agent but no security status yet, so the answer differs from the longer
  // one given without an agent. The status is put in place a few lines down.
  EXPECT_EQ(Answer(h, "/permissions mode"), "Safeguard not initialized.");
  SecurityStatus st{.AutoApproval = true, .AuditEntries = 4};
  // The rules run from npm 0 to npm 8. Eight are listed, so npm 7 is the last one shown and 9 - 8
  // = 1 is left for the closing line.
  for (int i = 0; i < 9; ++i) st.Rules.push_back({"allow", "execute_command", fmt::format("npm {}", i), "project"});
  h.agent->security = st;
  std::string shown = Answer(h, "/permissions");
  EXPECT_TRUE(shown.starts_with("**Security Status**\n- Modes: `/permissions mode ask`, `/permissions mode auto`, "
                                "`/permissions mode full`\n- Auto-Approval: true\n- Rules: 9\n- Audit entries: 4\n"
                                "- `allow` execute_command `npm 0` (project)\n"))
      << shown;
  EXPECT_TRUE(shown.ends_with("- `allow` execute_command `npm 7` (project)\n- ...and 1 more rules\n")) << shown;
}

// The temporary HOME is declared before the harness so that it is in place when the harness is
// built and outlives it. The paths /doctor prints are taken from that home's product directory.
TEST(SlashSettingsTest, ConfigDoctorAndAFailedSave) {
  test::TempHome home;
  UiHarness h;
  ASSERT_TRUE(h.store->Update([](config::Settings& s) {
    s.provider.provider = "openai";
    s.provider.model = "gpt-x";
    s.provider.api_keys["openai"] = "sk-1";
  }));
  const std::string dir = home.ProductDir().string();
  // The key is reported only as `configured`; the stored value sk-1 must not appear, and comparing
  // the whole answer ensures that.
  EXPECT_EQ(Answer(h, "/doctor"),
            fmt::format("**Quorvane Doctor**\n- Settings: `{0}/settings.json`\n- Provider: `openai`\n- Model: `gpt-x`\n"
                        "- Provider key: `configured`\n- MCP settings: `{0}/mcp_settings.json`\n- Permissions: "
                        "`{0}/permissions.json`\n",
                        dir));
  EXPECT_NE(Answer(h, "/config").find("- Provider: `openai`\n- Model: `gpt-x`\n- Auto-Approval: `false`"),
            std::string::npos);
  // A settings file that cannot be written: the theme stays as it was.
  std::filesystem::remove(h.dir / "settings.json");
  // A directory under the file's name makes the save fail whoever runs the test. Taking away write
  // permission would not stop a privileged user.
  std::filesystem::create_directories(h.dir / "settings.json");
  std::string failed = Answer(h, "/theme classic");
  EXPECT_TRUE(failed.starts_with("Failed to save theme: ")) << failed;
  // The theme is held outside the model, so it is read through style::Colors. It must change only
  // once the save has succeeded; otherwise the screen and the settings would disagree.
  EXPECT_EQ(style::Colors().name, "dark");
}

// Follows one harness through the session commands in order: listing, starting, resuming, then
// plans. Later steps use the state left by earlier ones, so the order of the checks matters.
TEST(SlashSessionTest, SessionsNewResumeAndPlans) {
  UiHarness h;
  EXPECT_EQ(Answer(h, "/sessions"), "No sessions yet.");
  // The values are positional: id, message count, cost. s00 therefore costs 0 and s01 costs 0.5,
  // which gives one row without a cost and one with it.
  for (int i = 0; i < 15; ++i) h.agent->sessions.push_back({fmt::format("s{:02}", i), i, i * 0.5});
  // Delegated work's sessions are counted, not listed.
  h.agent->sessions.push_back({.ID = "worker-1", .MessageCount = 4, .TotalCost = 1, .Delegated = true});
  // Makes s01 the current session, the one the list marks with a star.
  h.model->SessionID = "s01";
  std::string list = Answer(h, "/sessions");
  auto lines = base::Split(list, "\n");
  // The count is one heading, 12 sessions, one line for the 15 - 12 = 3 that were cut, and one
  // line for the delegated session. That last session is in neither the 12 nor the 3.
  ASSERT_EQ(lines.size(), 15u) << list;
  EXPECT_EQ(lines[0], "**Sessions**");
  EXPECT_EQ(lines[1], "  `s00` - messages=0");  // no cost known: none shown
  EXPECT_EQ(lines[2], "* `s01` - messages=1 cost=$0.5000");
  EXPECT_EQ(lines[13], "- ...and 3 more");
  EXPECT_EQ(lines[14], "(1 sessions of sub-agents, workers and workflow steps not listed)");
  EXPECT_FALSE(base::Contains(list, "worker-1")) << list;

  // The harness starts in session-1, so the next id is session-2; the model must move to it along
  // with the answer.
  EXPECT_EQ(Answer(h, "/new"), "New session `session-2`.");
  EXPECT_EQ(h.model->SessionID, "session-2");
  // A resume shows the stored conversation; an id without a session switches to nothing.
  h.agent->stored["s07"] = {{"user", "stored question"}, {"assistant", "stored answer"}, {"tool", "tool output"}};
  EXPECT_EQ(Answer(h, "/resume s07"), "Resumed session `s07` (3 stored messages).");
  EXPECT_EQ(h.model->SessionID, "s07");
  // The agent has to be told of the switch too. If only the model's id changed, the screen and the
  // agent would be on different sessions.
  EXPECT_EQ(h.agent->main_sessions.back(), "s07");
  // The size is tested first so that the index cannot run past the end. The question is the second
  // block because another block already stands in front of it.
  EXPECT_TRUE(h.model->Blocks.size() > 2 && h.model->Blocks[1]->Content == "stored question");
  EXPECT_TRUE(base::Contains(h.LastText(), "stored answer")) << h.LastText();
  // Ids must match in full: s7 does not find s07. A failed resume leaves the current session as it
  // was, which the next line checks.
  EXPECT_EQ(Answer(h, "/resume s7"), "Cannot resume: session s7 does not exist");
  EXPECT_EQ(h.model->SessionID, "s07");

  // Before this the agent has no plan, the state in which a bare /plan answers that the manager is
  // not available.
  h.agent->plan = std::make_unique<test::FakePlan>();
  struct Case {
    const char* line;
    const char* want;
  };
  // These lines share one plan and must stay in this order. The add creates task 1, finish marks
  // it, done 9 misses, and remove deletes it; finish and remove are other words for done and rm.
  // The two bare /plan lines toggle the mode on and off again. The double space in the add line
  // comes back as one, since the title is rebuilt from its words.
  const Case cases[] = {
      {"/plan done", "Usage: /plan done <id>"},
      {"/plan rm", "Usage: /plan rm <id>"},
      {"/plan add", "Usage: /plan add <title>"},
      {"/plan list", "Unknown plan action. Use add, done, or rm."},
      {"/plan add write  the docs", "✅ Added task 1: \"write the docs\""},
      {"/plan finish 1", "✅ Task 1 marked as done"},
      {"/plan done 9", "Error updating task: task ID '9' not found"},
      {"/plan remove 1", "🗑️ Task 1 removed"},
      {"/plan", "Plan Mode ENABLED"},
      {"/plan", "Plan Mode DISABLED"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(h, c.line), c.want) << c.line;
  EXPECT_TRUE(h.agent->plan->tasks.empty());
}

// Covers the three ways a compaction can end. No event means there was nothing to compact, an
// event without a failure names itself in the answer, and a failed one gives its error text
// instead of the token figures.
TEST(SlashSessionTest, CompactionOutcomes) {
  // The figures agree with one another: 16000 / 128000 = 0.125, shown as 12.5%.
  protocol::ContextStatus after{.TokensUsed = 16000, .TokensMax = 128000, .Percentage = 12.5};
  struct Case {
    std::optional<protocol::ContextCompactionEvent> event;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "Context compaction skipped: nothing to compact (12.5% (16000/128000 tokens))."},
      {protocol::ContextCompactionEvent{.Event = "context_condensed"},
       "Context compacted: 12.5% (16000/128000 tokens). Event: `context_condensed`"},
      {protocol::ContextCompactionEvent{.Event = "context_compaction_failed", .Error = "provider down"},
       "Context compaction failed: provider down"},
  };
  for (const auto& c : cases) {
    UiHarness h;
    h.agent->compaction = {after, c.event};
    // The command is typed rather than passed to Answer because the result arrives after the first
    // text. Settle runs that work, and the two texts end up as separate paragraphs of the same
    // last block.
    h.Type("/compact");
    h.Key("enter");
    h.Settle();
    EXPECT_TRUE(h.LastText().ends_with(std::string("Compacting context...\n\n") + c.want)) << h.LastText();
    // The loading flag must be cleared after a failure as well; if it stayed set, commands that
    // need an idle model would go on being refused.
    EXPECT_FALSE(h.model->IsLoading);
  }
}

// Live mode as the UI drives it: /halvo (and /live) switch it and show its status,
// /status carries its fields, and the session the UI shows is live mode's main one.
class FakeLive : public LivePort {
 public:
  // Sets the transport along with the flag, because the UI's answer names it: telegram here
  // becomes "enabled via `telegram`" below.
  LiveStatus Enable() override {
    st.Enabled = true;
    st.ConnectedVia = "telegram";
    return st;
  }
  LiveStatus Disable() override {
    st.Enabled = false;
    // Cleared together with the flag so that a later status does not name a transport while live
    // mode is off.
    st.ConnectedVia.clear();
    return st;
  }
  LiveStatus Status() override { return st; }
  // Keeps each id in order instead of just the latest, so a test can count the notices as well as
  // read the last one.
  void SetMainSessionID(const std::string& id) override { mains.push_back(id); }
  // Public so that tests can compare what the UI says with the state itself.
  LiveStatus st;
  std::vector<std::string> mains;
};

// The status row's [LIVE] badge (ctrl+e) shows only while live mode is on.
TEST(SlashLiveTest, TheLiveBadgeNeedsLiveModeOn) {
  UiHarness h;
  auto live = std::make_shared<FakeLive>();
  h.model->LiveCtrl = live;
  h.model->IsHalvoMode = true;
  // Draws the whole view again at each call. The fake's state changes without any message reaching
  // the model, so the badge is found right only if drawing asks the controller for its status each
  // time.
  auto shown = [&] { return kit::PlainText(h.model->View().body).find("[LIVE]") != std::string::npos; };
  EXPECT_FALSE(shown());
  live->Enable();
  EXPECT_TRUE(shown());
  // Live mode is still on at this point, so hiding the badge here shows that both conditions are
  // needed and not just the controller's.
  h.model->IsHalvoMode = false;
  EXPECT_FALSE(shown());
}

// Uses one harness and one controller throughout. The first half checks the texts and the
// switching, the second that each change of session reaches the controller.
TEST(SlashLiveTest, HalvoSwitchesAndShowsLiveMode) {
  UiHarness h;
  auto live = std::make_shared<FakeLive>();
  h.model->LiveCtrl = live;
  const std::string off =
      "**Live/Halvo**\n- Enabled: `false`\n- Transport: `none`\n- Session: `none`\n- Daemon: `false`\n\n"
      "Usage: `/live enable` or `/live disable`; `/help halvo` tells how to set it up";
  EXPECT_EQ(Answer(h, "/halvo status"), off);
  // A bare /live gives the same text as /halvo status, so asking without an argument must not
  // switch anything.
  EXPECT_EQ(Answer(h, "/live"), off);
  // Its help names the settings and the command that sets them.
  const std::string help = Answer(h, "/help /halvo");
  // Looks only for the setting names and commands a user has to copy, leaving the rest of the help
  // free to be reworded. The whole help is printed on a failure.
  for (const char* key : {"quorvane config set live_mode.telegram_token", "live_mode.telegram_chat_id",
                          "live_mode.allowed_user_ids", "live_mode.discord_token", "quorvane live enable"}) {
    EXPECT_NE(help.find(key), std::string::npos) << key << "\n" << help;
  }

  struct Case {
    const char* line;
    const char* said;
    const char* then;
    bool enabled;
  };
  // The rows run on one controller: on, off, on again. The last row leaves live mode enabled,
  // which the /status check after the loop depends on.
  const Case cases[] = {
      {"/halvo enable", "Enabling Live/Halvo...", "Live/Halvo enabled via `telegram`.", true},
      {"/live off", "Disabling Live/Halvo...", "Live/Halvo enabled=false.", false},
      {"/live start", "Enabling Live/Halvo...", "Live/Halvo enabled via `telegram`.", true},
  };
  for (const auto& c : cases) {
    h.Type(c.line);
    h.Key("enter");
    h.Settle();
    EXPECT_TRUE(h.LastText().ends_with(std::string(c.said) + "\n\n" + c.then)) << h.LastText();
    EXPECT_EQ(live->st.Enabled, c.enabled) << c.line;
  }
  EXPECT_EQ(Answer(h, "/status"), "**Session ID**: session-1\n**Model**: test-model\n**Tokens**: 0 / 0 (0.0%)\n"
                                  "**Cost**: $0.0000\n**Live/Halvo**: enabled=true via=telegram daemon=false");

  // The UI's session is live mode's main one: switched by /new and /resume, and by a
  // messenger's turn in another session.
  Answer(h, "/new");
  // An entry with no messages still counts as a session, so the resume succeeds. It is having the
  // id that matters, not having content.
  h.agent->stored["s-old"] = {};
  Answer(h, "/resume s-old");
  // A message from outside names another session than the one on screen, and the UI is expected to
  // follow it as if the user had resumed it.
  h.Send(kit::Msg(RemoteChatMsg{{.Role = "assistant", .Content = "from the chat", .SessionID = "s-chat"}}));
  h.Settle();
  EXPECT_EQ(h.model->SessionID, "s-chat");
  // Exactly three notices: one for /new, one for the resume and one for the remote message. The
  // count catches a change that is reported twice or not at all; it also guards the indexes below.
  ASSERT_EQ(live->mains.size(), 3u);
  EXPECT_EQ(live->mains[1], "s-old");
  EXPECT_EQ(live->mains[2], "s-chat");
  EXPECT_EQ(h.agent->main_sessions.back(), "s-chat");
}

// Checks that the command becomes an ordinary prompt to the agent, once without an argument and
// once with one. Settle completes the first turn before the second is typed.
TEST(SlashSessionTest, ReviewSubmitsItsPromptAsATurn) {
  UiHarness h;
  h.Type("/review");
  h.Key("enter");
  h.Settle();
  h.Type("/review  src/a.cpp   and  b ");
  h.Key("enter");
  h.Settle();
  ASSERT_EQ(h.agent->prompts.size(), 2u);
  EXPECT_EQ(h.agent->prompts[0].Content,
            "Review the current workspace changes. Prioritize bugs, regressions, security risks, and missing tests. "
            "Return findings first with file and line references where possible.");
  // Space around the argument is trimmed but the spacing inside it is kept, unlike the plan titles
  // above, which are joined again from words. With an argument, the text about the current
  // workspace gives way to it.
  EXPECT_TRUE(h.agent->prompts[1].Content.starts_with("Review src/a.cpp   and  b. Prioritize"));
  // The prompt is built by the command, yet it must still be marked as typed by the user.
  EXPECT_TRUE(h.agent->prompts[1].TypedByUser);
  EXPECT_EQ(h.agent->prompts[1].SessionID, h.model->SessionID);
}

// Runs install, list and uninstall against the settings file in a temporary HOME. /mcp and
// /extensions are used in turn to show that they work on the same data; the usage texts name
// /extensions whichever was typed.
TEST(SlashMcpTest, InstallListUninstallOnTheSettingsFile) {
  test::TempHome home;
  UiHarness h;
  const auto file = home.ProductDir() / "mcp_settings.json";
  EXPECT_EQ(Answer(h, "/mcp list"), "No extensions installed.");
  // A name alone is not enough: a server without a command could not be started, so nothing is
  // written.
  EXPECT_EQ(Answer(h, "/mcp install zeta"), "Usage: /extensions install <name> <command> [args...]");
  EXPECT_EQ(Answer(h, "/extensions install zeta npx -y zeta-server"), "✅ Extension **zeta** installed successfully.");
  EXPECT_EQ(Answer(h, "/mcp install alpha node a.js"), "✅ Extension **alpha** installed successfully.");
  auto servers = ReadJson(file)["mcpServers"];
  EXPECT_EQ(servers["zeta"]["command"], "npx");
  // The first word after the name is the command and the others are stored as separate array
  // entries, not as one string.
  EXPECT_EQ(servers["zeta"]["args"], base::Json::array({"-y", "zeta-server"}));
  // The list is in name order, not install order: alpha was added second and comes first.
  EXPECT_EQ(Answer(h, "/mcp list"),
            "**Installed Extensions**:\n- **alpha**: Enabled (node [a.js])\n- **zeta**: Enabled (npx [-y zeta-server])\n");
  EXPECT_EQ(Answer(h, "/mcp uninstall"), "Usage: /extensions uninstall <name>");
  EXPECT_EQ(Answer(h, "/mcp uninstall zeta"), "🗑️ Extension **zeta** uninstalled.");
  // Removing the same name again is an error and not a silent success, since the entry is gone
  // after the first time.
  EXPECT_EQ(Answer(h, "/mcp uninstall zeta"), "Error uninstalling extension: server 'zeta' not found");
  EXPECT_FALSE(ReadJson(file)["mcpServers"].contains("zeta"));
  EXPECT_EQ(Answer(h, "/mcp frob"), "Unknown action. Use list, install, or uninstall.");
  EXPECT_TRUE(Answer(h, "/mcp").starts_with("Usage:\n- /mcp list\n"));
}


// Serves a two-server catalogue from a local HTTP server and checks that a server is suggested
// only when one of its trigger files lies in the workspace. Nothing is fetched from outside.
TEST(SlashMcpTest, DiscoverSuggestsCatalogueServersForTheWorkspace) {
  test::TempHome home;
  mcp::RegistryServer pg{.id = "pg", .name = "postgres", .description = "Query databases", .command = "npx",
                         .args = {"-y", "pg-mcp"}, .trigger_files = {"schema.sql"}};
  mcp::RegistryServer rs{.id = "rs", .name = "rust", .description = "Rust tools", .command = "rust-mcp",
                         .trigger_files = {"Cargo.toml"}};
  // The handler holds references to pg and rs, so both have to be declared before the server and
  // live as long as it does.
  test::HttpServer catalogue(
      [&](const test::HttpRequest&) { return test::HttpResponse::Json(200, "{\"servers\": " + mcp::EncodeRegistryList({pg, rs}) + "}"); });
  // The catalogue's address is read from the environment, so this must be set before the first
  // discover command.
  test::ScopedEnv url{"QUORVANE_MCP_REGISTRY_URL", catalogue.url() + "/servers.json"};
  UiHarness h;
  // Points the model at the harness's own directory, so that files written there count as
  // workspace files.
  h.model->Cwd = h.dir.path().string();
  EXPECT_EQ(Answer(h, "/mcp discover"), "No new extensions recommended based on your workspace.");
  h.dir.Write("schema.sql", "create table t (x int);\n");
  // Only postgres appears, since there is no Cargo.toml to call up the other server. The install
  // line is built from name, command and arguments, ready to be typed as it stands.
  EXPECT_EQ(Answer(h, "/extensions discover"),
            "**Recommended Extensions** (found via Auto-LSP):\n\n**postgres**\n  - Description: Query databases\n"
            "  - Install: `/extensions install postgres npx -y pg-mcp`\n");
}

// ---------------------------------------------------------------- providers and models

constexpr const char* kCatalogue = R"(default_provider: openai
providers:
  openai:
    enabled: true
    key: sk-server
    models:
      - id: gpt-old
        deprecated: true
      - id: gpt-x
        name: GPT X
        context_window: 128000
        supports_tools: true
      - id: gpt-best
        recommended: true
  legacy:
    enabled: true
    key: sk-legacy
    models:
      - id: only-old
        deprecated: true
      - id: only-limited
        limited: true
)";

// A harness whose agent reads its providers from the catalogue above. Of its two providers, openai
// has a recommended model, while both of legacy's are marked, one deprecated and one limited,
// which makes the choice of a default worth testing.
struct CatalogueHarness : UiHarness {
  CatalogueHarness() {
    auto yaml = dir.Write("providers.yaml", kCatalogue);
    agent->providers = config::NewProvidersManager(yaml.string());
  }
  // Returns a copy taken from the store at the time of the call, so ask again after each command
  // rather than keeping an old result.
  config::ProviderSettings Saved() { return store->Get().provider; }
};

TEST(SlashProviderTest, ModelForms) {
  struct Case {
    const char* line;
    const char* provider;
    const char* model;
  };
  // The forms are told apart by colon and word count. A colon with text on both sides splits at
  // the first one, so a:b:c is provider a and model b:c, and the word after it is dropped. Two
  // words without a colon are model, then provider. Names are not checked against the catalogue:
  // gpt-y and provider a are in neither list and are still saved.
  const Case cases[] = {
      {"/model openai:gpt-x", "openai", "gpt-x"},
      {"/model gpt-x openai", "openai", "gpt-x"},
      {"/model gpt-y", "start", "gpt-y"},        // the current provider stays
      {"/models legacy: ", "start", "legacy:"},  // a bare colon is part of the model
      {"/model a:b:c extra", "a", "b:c"},
  };
  for (const auto& c : cases) {
    CatalogueHarness h;
    ASSERT_TRUE(h.store->Update([](config::Settings& s) {
      s.provider.provider = "start";
      s.provider.api_key = "kept";
    }));
    EXPECT_EQ(Answer(h, c.line), fmt::format("Model saved: `{}:{}`.\nActive runs may need restart/reload to use "
                                             "provider changes.",
                                             c.provider, c.model));
    EXPECT_EQ(h.Saved().provider, c.provider) << c.line;
    EXPECT_EQ(h.Saved().model, c.model) << c.line;
    EXPECT_EQ(h.Saved().api_key, "kept") << c.line;  // no api_keys entry: the key stays
    // The name shown on screen must change with the saved one, not at the next start.
    EXPECT_EQ(h.model->ModelName, c.model);
  }
}

// Works through one harness in order, so each switch starts from the provider and keys the
// previous one left. Two places hold keys: the map by provider, and a single key for the current
// provider that has to follow each switch.
TEST(SlashProviderTest, ProviderFormsAndKeys) {
  CatalogueHarness h;
  // The single key and the map entry differ on purpose, so that after a switch it is clear which
  // of them was used.
  ASSERT_TRUE(h.store->Update([](config::Settings& s) {
    s.provider.provider = "openai";
    s.provider.api_key = "old";
    s.provider.api_keys["openai"] = "sk-o";
  }));
  // legacy has no recommended model and gives only-old, its first, although that is deprecated.
  // openai gives gpt-best, its recommended one, although it is listed last.
  EXPECT_EQ(Answer(h, "/provider legacy"), "Provider saved: `legacy`\nDefault model: `only-old`");
  EXPECT_EQ(h.Saved().api_key, "");  // legacy has no api_keys entry
  EXPECT_EQ(Answer(h, "/provider set openai"), "Provider saved: `openai`\nDefault model: `gpt-best`");
  // Coming back to openai fills the single key from the map. The earlier value "old" was replaced
  // on leaving and does not return.
  EXPECT_EQ(h.Saved().api_key, "sk-o");
  EXPECT_EQ(Answer(h, "/provider set"), "Usage: `/provider set <provider>`");
  EXPECT_EQ(Answer(h, "/provider nope"), "Provider `nope` not found or has no models.");
  EXPECT_EQ(Answer(h, "/provider doctor"), "Usage: `/provider test <provider>`");
  // The key in the catalogue counts as the server's, so the provider is available while the user
  // has none of their own. Both models are counted, deprecated and limited included.
  EXPECT_EQ(Answer(h, "/provider test legacy"),
            "**Provider `legacy`**\n- Status: `available`\n- Key source: `server`\n- Access: `byok`\n- Has BYOK: "
            "`false`\n- Models: `2`");
  EXPECT_EQ(Answer(h, "/provider models nope"), "Provider `nope` not found.");
  std::string list = Answer(h, "/providers");
  EXPECT_NE(list.find("\n* `openai` - available, key="), std::string::npos) << list;
  EXPECT_NE(list.find("\n  `legacy` - available, key=server, access=byok, models=2"), std::string::npos) << list;

  // Keys: words joined without a separator; the status never shows a key.
  EXPECT_EQ(Answer(h, "/apikey set legacy sk-part1 part2"), "API key saved for `legacy`.");
  EXPECT_EQ(h.store->Get().provider.api_keys.at("legacy"), "sk-part1part2");
  // Leaves openai, the current provider, with only the single key. The status must still call it
  // configured, so it has to look in both places.
  ASSERT_TRUE(h.store->Update([](config::Settings& s) {
    s.provider.api_keys.erase("openai");
    s.provider.api_key = "single";
  }));
  std::string status = Answer(h, "/apikey");
  EXPECT_EQ(status, "**BYOK key status**\n- `openai`: configured\n- `legacy`: configured\n\nUse `/apikey set "
                    "<provider> <key>` or `/apikey remove <provider>`.");
  EXPECT_EQ(Answer(h, "/apikey unset openai"), "API key removed for `openai`.");
  // Removing the current provider's key clears the single key too; with only the map entry erased,
  // openai would still have a key.
  EXPECT_EQ(h.Saved().api_key, "");
  EXPECT_EQ(Answer(h, "/apikey remove"), "Usage: `/apikey remove <provider>`");
  EXPECT_EQ(Answer(h, "/apikey frob"),
            "Usage: `/apikey status`, `/apikey set <provider> <key>`, or `/apikey remove <provider>`.");
  // The masked entry: opened, typed, saved; the key never reaches the history.
  h.Type("/apikey set openai");
  h.Key("enter");
  ASSERT_TRUE(h.model->APIKeyEntry.has_value());
  // A paste reaches the masked entry as one message. What it holds must end up in the store and in
  // no block of the scrollback, which the loop below checks.
  h.Send(kit::Paste{"sk-secret-typed"});
  h.Key("enter");
  EXPECT_EQ(h.store->Get().provider.api_keys.at("openai"), "sk-secret-typed");
  EXPECT_TRUE(h.LastText().ends_with("API key saved for `openai`.")) << h.LastText();
  for (const auto& b : h.model->Blocks) EXPECT_EQ(b->Content.find("sk-secret"), std::string::npos);
  // With the key typed on the command line itself, the line is kept out of the slash history, so
  // that it cannot be called back later.
  h.Type("/apikey set openai sk-inline");
  h.Key("enter");
  for (const auto& line : h.model->SlashHistory) EXPECT_EQ(line.find("sk-inline"), std::string::npos);
}

TEST(SlashProviderTest, AnswersInTheScrollback) {
  // The provider list and a model picker as the screen shows them: Markdown lists with
  // code spans, each answer a paragraph of its own.
  CatalogueHarness h;
  // The size is fixed because the stored picture includes the wrapping; another width would break
  // the lines elsewhere.
  h.Send(kit::WindowSize{72, 40});
  ASSERT_TRUE(h.store->Update([](config::Settings& s) {
    s.provider.provider = "openai";
    s.provider.model = "gpt-x";
  }));
  h.Type("/provider");
  h.Key("enter");
  h.Type("/provider models openai");
  h.Key("enter");
  kit::Screen screen = h.model->View();
  // Compares the drawn screen with a stored file, so an intended change of text or layout needs
  // that file to be renewed as well.
  test::ExpectGolden(std::filesystem::path(QV_GOLDEN_DIR) / "slash_providers.txt", kit::Dump(screen.body));
}

// A provider reads "available" only when all its models can answer: one that answers
// only with its models that need no key (the hosted free model before /login) says so.
TEST(SlashProviderTest, EachProviderSaysWhatItCanAnswerWith) {
  // vorn is available but has neither kind of key, which is the case that must not read as plainly
  // available. openai and mine each have one of the two kinds, and off has nothing.
  const std::vector<config::AvailableProvider> providers = {
      {.id = "vorn", .key_source = "none", .access_mode = "subscription", .available = true},
      {.id = "openai", .has_key = true, .key_source = "server", .available = true},
      {.id = "mine", .has_user_key = true, .key_source = "user", .available = true},
      {.id = "off", .available = false},
  };
  const std::string out = RenderProviderPicker(providers, config::Settings{});
  EXPECT_NE(out.find("`vorn` - free models only (no key), key=none"), std::string::npos) << out;
  EXPECT_NE(out.find("`openai` - available, key=server"), std::string::npos) << out;
  EXPECT_NE(out.find("`mine` - available, key=user"), std::string::npos) << out;
  EXPECT_NE(out.find("`off` - unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("`/login` signs in to the hosted models"), std::string::npos) << out;
}

// Checks which group a model lands in when several of its flags apply, and where a long group is
// cut. The models are built in code, so no catalogue file is involved.
TEST(SlashProviderTest, ModelPickerGroups) {
  config::AvailableProvider p{.id = "open", .key_source = "user", .available = true};
  for (int i = 0; i < 15; ++i) p.models.push_back({.id = fmt::format("free-{:02}", i), .is_free = true});
  p.models.push_back({.id = "paid", .name = "Paid One", .context_window = 8000, .supports_tools = true});
  // Needs a subscription and is limited as well: it is listed once, under Limited. In the same way
  // the next model is free and deprecated and appears only under Deprecated.
  p.models.push_back({.id = "sub", .requires_subscription = true, .limited = true});
  p.models.push_back({.id = "old", .is_free = true, .deprecated = true});
  config::AvailableProvider off{.id = "off", .access_mode = "subscription"};
  // The model has no flags of its own; the provider's access mode puts it under Subscription. Its
  // provider is not available, yet it is still listed and says so.
  off.models.push_back({.id = "m"});
  config::Settings s;
  s.provider.provider = "open";
  s.provider.model = "free-03";
  std::string out = RenderModelPicker({p, off}, s);
  auto lines = base::Split(out, "\n");
  ASSERT_GE(lines.size(), 17u) << out;
  EXPECT_EQ(lines[3], "**Free**");
  EXPECT_EQ(lines[4], "  `open:free-00` free-00 (provider=open, key=user)");
  EXPECT_EQ(lines[7], "* `open:free-03` free-03 (provider=open, key=user)");
  EXPECT_EQ(lines[16], "- ...and 3 more");
  EXPECT_NE(out.find("**BYOK**\n  `open:paid` paid - Paid One (provider=open, ctx=8000, tools, key=user)\n\n"
                     "**Subscription**\n  `off:m` m (provider=off, access=subscription, unavailable)\n\n"
                     "**Limited**\n  `open:sub` sub (provider=open, key=user)\n\n"
                     "**Deprecated**\n  `open:old` old (provider=open, key=user)"),
            std::string::npos)
      << out;
  EXPECT_EQ(RenderModelPicker({}, s), "**Model Picker**\nUse `/model <provider>:<model>` to select. Use `/model "
                                      "refresh` to sync OpenRouter free models.");
  CatalogueHarness h;  // a catalogue without the hosted provider
  EXPECT_EQ(Answer(h, "/account models"), "Subscription provider `vorn` is not configured.");
}


// ---------------------------------------------------------------- the account

TEST(SlashAccountTest, LoginAccountBillingAndLogout) {
  // A local server plays the account service for the whole cycle: signed out, signing in, signed
  // in, token refused, signed out. The steps depend on one another and cannot be reordered.
  test::HttpServer account;
  // Atomic because the test changes it while the server's handler may be reading it on another
  // thread.
  std::atomic<bool> revoked{false};
  // A queued reply is used up before the handler is asked, so the first poll gets pending and the
  // next one gets the tokens.
  account.Enqueue("/api/v1/auth/device/token", test::HttpResponse::Json(200, R"({"status":"pending"})"));
  account.SetHandler([&](const test::HttpRequest& r) {
    if (r.path == "/api/v1/auth/device/code") {
      return test::HttpResponse::Json(200, R"({"device_code":"dc-1","user_code":"ABCD-1234",
          "verification_url":"https://vorn.example/device","expires_in":600,"interval":1})");
    }
    if (r.path == "/api/v1/auth/device/token") {
      return test::HttpResponse::Json(200, R"({"access_token":"tok-1","refresh_token":"ref-1","expires_in":3600})");
    }
    // Stands below the two device paths because those are called before any token exists. The
    // paths after it need the token, and once revoked is set they answer 401 even to the right
    // one.
    if (revoked || r.Header("Authorization") != "Bearer tok-1") return test::HttpResponse::Json(401, "{}");
    if (r.path == "/api/v1/users/me") {
      // The address carries a terminal title sequence, written as JSON escapes so that it turns
      // into real control characters only when parsed. The screen check further down depends on
      // it.
      return test::HttpResponse::Json(200, R"({"user":{"email":"u@example.com\u001b]0;pwned\u0007"}})");
    }
    if (r.path == "/api/v1/billing/credits") return test::HttpResponse::Json(200, R"({"balance":5})");
    if (r.path == "/api/v1/billing/entitlements") return test::HttpResponse::Json(200, R"({"plan":"pro"})");
    return test::HttpResponse::Json(404, "{}");
  });
  test::ScopedEnv api{"ZIDIRO_API_URL", account.url()};
  // Clears the variable for the length of the test. A token in the developer's own environment
  // would otherwise count as being signed in.
  test::ScopedEnv token{"ZIDIRO_ACCESS_TOKEN", std::nullopt};
  CatalogueHarness h;

  // Only the first text is seen this way; the fetch itself is dropped. The typed form below
  // carries it out and finds that no one is signed in.
  EXPECT_EQ(Answer(h, "/billing"), "Fetching billing state...");
  h.Type("/billing");
  h.Key("enter");
  h.Settle();
  EXPECT_TRUE(h.LastText().ends_with("Not signed in. Run `/login` first.")) << h.LastText();

  // Pending once, then the tokens: saved, and the hosted provider's key set.
  h.Type("/login");
  h.Key("enter");
  h.Settle();
  const std::string text = h.LastText();
  EXPECT_NE(text.find("Starting Vorn Account login..."), std::string::npos) << text;
  EXPECT_NE(text.find("Open `https://vorn.example/device`, continue with Google, and approve code `ABCD-1234`.  \n"
                      "Waiting for approval until "),
            std::string::npos)
      << text;
  // (The headless stepper runs the task inline, so its last report comes before the one
  // it posted on the channel.)
  EXPECT_NE(text.find("Signed in to Vorn Account. Hosted Quorvane models are now available through `vorn` when "
                      "your account has access."),
            std::string::npos)
      << text;
  EXPECT_EQ(h.store->Get().auth.vorn_access_token, "tok-1");
  // The token is needed in two places: the settings, for the account calls, and the provider
  // manager, for the hosted models. Logging out has to clear both, as the last lines check.
  EXPECT_EQ(h.agent->providers->GetAPIKey("vorn"), "tok-1");

  std::string status = Answer(h, "/account");
  // The answer's text still holds the raw control characters. They are made harmless when drawn,
  // so a change to the drawing code matters here as much as one to the command.
  EXPECT_EQ(status, fmt::format("**Vorn Account**\n- Authenticated: `true`\n- Token source: `settings.auth`\n- API: "
                                "`{}`\n- User: `u@example.com\x1b]0;pwned\x07`\n\nCommands: `/login`, `/logout`, `/account billing`, "
                                "`/account models`.",
                                account.url()));
  // The service's text reaches the screen as text, its sequences as pictures.
  h.Type("/account");
  h.Key("enter");
  kit::Screen screen = h.model->View();
  std::string shown = kit::PlainText(screen.body);
  EXPECT_NE(shown.find("u@example.com␛]0;pwned␇"), std::string::npos) << shown;
  // Goes over every cell and not just the address, so a control character anywhere on the screen
  // is caught.
  for (const auto& row : screen.body.rows) {
    for (const auto& cell : row) EXPECT_TRUE(kit::IsNeutral(cell.text)) << cell.text;
  }
  h.Type("/account billing");
  h.Key("enter");
  h.Settle();
  // Two requests are joined into one object, each reply under its own key.
  EXPECT_TRUE(h.LastText().ends_with("```json\n{\n  \"credits\": {\n    \"balance\": 5\n  },\n  \"entitlements\": {\n"
                                     "    \"plan\": \"pro\"\n  }\n}\n```"))
      << h.LastText();

  // The service no longer takes the token.
  revoked = true;
  EXPECT_NE(Answer(h, "/account").find("- Authenticated: `false`"), std::string::npos);
  h.Type("/billing");
  h.Key("enter");
  h.Settle();
  // Only the start of the message is checked; the reason after it comes from the failed request.
  EXPECT_NE(h.LastText().rfind("Billing unavailable: "), std::string::npos) << h.LastText();

  // Signing out works although the service now refuses the token, so a user with a dead token is
  // not left signed in locally.
  EXPECT_EQ(Answer(h, "/logout"), "Signed out of Vorn Account.");
  EXPECT_EQ(h.store->Get().auth.vorn_access_token, "");
  EXPECT_EQ(h.agent->providers->GetAPIKey("vorn"), "");
}

// ---------------------------------------------------------------- shared routines

TEST(SlashSupportTest, LinesAndWords) {
  // Builds n numbered lines with the same text before and after them, which lets a case put blank
  // space at both ends that trimming has to remove.
  auto numbered = [](int n, std::string_view around = "") {
    std::string t(around);
    for (int i = 1; i <= n; ++i) t += fmt::format("line {}\n", i);
    return t + std::string(around);
  };
  EXPECT_EQ(LimitLines("a\nb\nc", 2), "a\nb\n... 1 more lines omitted");
  EXPECT_EQ(LimitLines("a\nb", 2), "a\nb");
  // A limit of 0 means no limit, not an empty result.
  EXPECT_EQ(LimitLines("a\nb\nc", 0), "a\nb\nc");
  // The streaming keeper gives what LimitLines gives for the trimmed whole, however the
  // text is split.
  const std::string texts[] = {"", " \n\t ", numbered(80), numbered(100), numbered(81, "\n \n"), " x\ny  \n\n",
                               numbered(3, "  ")};
  for (const auto& t : texts) {
    for (size_t piece : {1, 7, 4096}) {
      LineKeeper keep(80);
      for (size_t at = 0; at < t.size(); at += piece) keep.Feed(std::string_view(t).substr(at, piece));
      EXPECT_EQ(keep.Text(), LimitLines(base::TrimSpace(t), 80)) << piece << ": " << t.substr(0, 20);
    }
  }
  // The loop only compares the two routines with each other, so this line fixes the actual result:
  // 100 lines less 80 kept leaves 20.
  EXPECT_TRUE(LimitLines(base::TrimSpace(numbered(100)), 80).ends_with("line 80\n... 20 more lines omitted"));

  EXPECT_EQ(ParseProviderModel("openai:gpt-x"), (std::pair<std::string, std::string>{"openai", "gpt-x"}));
  EXPECT_EQ(ParseProviderModel(" a : b:c "), (std::pair<std::string, std::string>{"a", "b:c"}));
  // Nothing after the colon gives an empty pair, not a provider without a model. That is why
  // /model legacy: saves the whole word as a model name.
  EXPECT_EQ(ParseProviderModel("openai:"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(ParseProviderModel("gpt"), (std::pair<std::string, std::string>{}));
  auto user = *base::json::Parse(R"({"email":" ","username":"u","id":42,"name":null})");
  EXPECT_EQ(FirstInterfaceString(user, {"email", "username"}), "");  // present and blank ends the search
  // An absent name is passed over, and a number is turned into text, so 42 comes back as a string.
  EXPECT_EQ(FirstInterfaceString(user, {"nick", "id", "username"}), "42");
  EXPECT_EQ(FirstInterfaceString(user, {"nick"}), "");
  // A blank entry is skipped here, unlike in the search above, and the one chosen is returned with
  // its spaces untouched.
  EXPECT_EQ(FirstNonEmpty({" ", " x ", "y"}), " x ");

  // Answers keep their lines; code and paragraphs stay as they are.
  EXPECT_EQ(HardLineBreaks("**Providers**\nUse this.\n\n* `a` - x\n  `b` - y"),
            "**Providers**  \nUse this.\n\n* `a` - x  \n  `b` - y");
  // Lines inside the fence must not gain trailing spaces, and neither does the line directly
  // before it.
  EXPECT_EQ(HardLineBreaks("Billing:\n```json\n{\n  \"a\": 1\n}\n```\nafter"),
            "Billing:\n```json\n{\n  \"a\": 1\n}\n```\nafter");
  EXPECT_EQ(HardLineBreaks("one line"), "one line");
}

// Runs git in the given directory and returns its output. A failure is recorded but does not stop
// the test, and the result is empty if the process could not be run.
std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.args = {"git", "-C", dir.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // Gives the commit an author without touching any git configuration; on a machine where none is
  // set up, the commit would fail.
  o.extra_env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t"};
  auto r = platform::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r && r->Success()) << base::Join(args, " ");
  return r ? r->stdout_text : "";
}

TEST(SlashSupportTest, LocalGitDiff) {
  EXPECT_EQ(RenderLocalGitDiff(" "), "Cannot render diff: current working directory is unknown.");
  test::TempDir outside{"qv-nogit"};
  EXPECT_EQ(RenderLocalGitDiff(outside.path().string()), "Current directory is not a git repository.");

  test::TempDir repo{"qv-git"};
  Git(repo.path(), {"init", "-q"});
  // The names are padded to three digits so that name order is number order, which the expected
  // first and last files below depend on.
  for (int i = 0; i < 100; ++i) repo.Write(fmt::format("f{:03}.txt", i), "one\n");
  Git(repo.path(), {"add", "."});
  Git(repo.path(), {"commit", "-qm", "base"});
  // The files are committed and unchanged at this point, so there is nothing to show.
  EXPECT_EQ(RenderLocalGitDiff(repo.path().string()), "No unstaged git diff.");

  for (int i = 0; i < 100; ++i) repo.Write(fmt::format("f{:03}.txt", i), "two\n");
  std::string out = RenderLocalGitDiff(repo.path().string());
  // One line out and one in make the 2. The first row has lost the leading space git prints
  // because the whole text is trimmed; f079 in the middle still has its own.
  ASSERT_TRUE(out.starts_with("**Git Diff**\n```text\nf000.txt | 2 +-\n")) << out.substr(0, 200);
  // The summary has 100 file rows and one total, 101 lines. Eighty are kept, f000 to f079, and 101
  // - 80 = 21 are counted as omitted.
  EXPECT_NE(out.find(" f079.txt | 2 +-\n... 21 more lines omitted\n```\n\n```diff\ndiff --git a/f000.txt"),
            std::string::npos);  // 100 files and the summary line: 80 shown
  // Each file's diff is 7 lines: the diff line, index, two file names, the hunk header, one
  // removed and one added. That makes 700, of which 220 are kept and 480 omitted.
  EXPECT_TRUE(out.ends_with(fmt::format("\n... {} more lines omitted\n```", 100 * 7 - 220))) << out.substr(out.size() - 80);
}

}  // namespace
}  // namespace quorvane::tui
