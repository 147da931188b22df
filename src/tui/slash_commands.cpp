// The slash-command dispatcher and the handlers of the core, view, session, workspace,
// agent, security and integration commands. The provider, model, key and account
// commands are in slash_accounts.cpp.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/auto_approval.hpp"
#include "config/settings.hpp"
#include "marketplace/service.hpp"
#include "mcp/registry.hpp"
#include "mcp/settings.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "tui/fixtures.hpp"
#include "tui/keymap.hpp"
#include "tui/model.hpp"
#include "tui/slash_support.hpp"
#include "tui/style.hpp"
#include "version/version.hpp"

namespace quorvane::tui {

namespace {

using SlashAnswer = std::pair<std::string, kit::Cmd>;

// Reads a word by position and turns a missing one into an empty text, so a handler can compare an
// optional argument without checking the count first. For a bare `/mcp`, Arg(words, 1) is "".
std::string Arg(const std::vector<std::string>& words, size_t i) { return i < words.size() ? words[i] : ""; }

// Puts the words from index `from` to the end back into one text. They were already split, so sep
// stands between them whatever the user typed there. An index at or past the end gives "", which
// also keeps begin() + from inside the vector.
std::string JoinFrom(const std::vector<std::string>& words, size_t from, std::string_view sep) {
  if (from >= words.size()) return "";
  return base::Join(std::vector<std::string>(words.begin() + static_cast<ptrdiff_t>(from), words.end()), sep);
}

// Only composes the path for display; it does not check that the file exists.
std::string GlobalFile(std::string_view name) { return (paths::GetGlobalDir() / std::string(name)).string(); }

std::string Bool(bool v) { return v ? "true" : "false"; }

std::string FencedJson(const base::Json& j) { return "```json\n" + base::json::Dump(j, 2) + "\n```"; }

// Go's %v of a list of texts: the items between brackets, separated by blanks.
std::string ListText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

// A run-time format string with one argument, the command word as the user typed it. Callers pass
// it through fmt::runtime, so a second placeholder added here would compile and then throw when
// the text is formatted.
constexpr std::string_view kNotAvailable =
    "Command `{}` is not available in this TUI build. Type `/help` to list working commands.";

}  // namespace

// The UI's commands, then what else a line can start: the agent's workflows (a line
// that begins with one runs it) and the skills the agent may use. A workflow's command
// is explained like a UI command.
std::string Model::HelpText(std::string_view argument) const {
  const std::string arg(base::TrimSpace(argument));
  std::vector<AgentCommand> workflows, skills;
  // Without a controller both lists stay empty, and the help covers the UI's commands alone.
  if (Controller) {
    workflows = Controller->Workflows();
    skills = Controller->Skills();
  }
  // A UI command wins over a workflow of the same name, since workflows are searched only when the
  // table knows neither form. The argument is tried as typed and with a slash in front, so `/help
  // plan` is looked up as "plan" and then as "/plan".
  if (!arg.empty() && FindSlashCommand(arg) == nullptr && FindSlashCommand("/" + arg) == nullptr) {
    for (const auto& wf : workflows) {
      // The same leniency for workflows: the user may leave out the leading slash of the name.
      if (wf.Name != arg && wf.Name != "/" + arg) continue;
      return fmt::format("**{}**\nUsage: `{} <what to work on>`\n\nWorkflow: {}\n\nSteps, each one run of the agent "
                         "that gets the text after the command and what the earlier steps found: {}. The report comes "
                         "back here and stays in the session.",
                         wf.Name, wf.Name, wf.Description, base::Join(wf.Steps, ", "));
    }
  }
  // An argument that matched no workflow also ends here, and RenderSlashHelp decides what to say
  // about it.
  std::string out = RenderSlashHelp(arg);
  // The two lists below belong to the general help, asked for with no argument, `all`, `--all` or
  // `-a`. Help on a single command stops here.
  if (!arg.empty() && arg != "all" && arg != "--all" && arg != "-a") return out;
  if (!workflows.empty()) {
    out += "\n\n**Workflows** (`/help <command>` explains one)\n";
    for (const auto& wf : workflows) out += fmt::format("- `{} <what to work on>` - {}\n", wf.Name, wf.Description);
  }
  if (!skills.empty()) {
    out += "\n\n**Skills** (the agent uses them when a prompt calls for one)\n";
    for (const auto& sk : skills) out += fmt::format("- `{}` - {}\n", sk.Name, sk.Description);
  }
  return std::string(base::TrimSpace(out));
}

// Gathers the three facts the availability check judges by. They are read afresh at each call, so
// a command refused during a run can be accepted once IsLoading has dropped.
SlashContext Model::SlashState() const {
  return {.is_loading = IsLoading, .has_controller = Controller != nullptr, .has_channel = MsgChan != nullptr};
}

// Answers with a text to show and a command for the UI to run afterwards; either may be empty. The
// line passes three gates before dispatch: it must hold a word, the word must lead to a usable
// table row, and the row must be available in the current state. Slow work is mostly handed back
// as a kit::Cmd::Task instead of being done here.
std::pair<std::string, kit::Cmd> Model::HandleSlashCommand(std::string_view line) {
  auto words = base::Fields(line);
  // A blank line gets an empty answer, and words[0] below is valid only because of this test.
  if (words.empty()) return {"", {}};
  const std::string& word = words[0];
  const std::string arg = Arg(words, 1);
  const SlashCommandSpec* row = FindSlashCommand(word);
  // Unknown words, rows not implemented and development commands outside the lab share one answer,
  // so a user outside the lab is not told that a development command exists.
  if (row == nullptr || !row->Implemented || (row->DevOnly && !IsLab())) {
    return Say(fmt::format(fmt::runtime(kNotAvailable), word));
  }
  // An empty reason means the command may run. This comes before any handler, so a refused command
  // has changed nothing.
  if (std::string why = SlashCommandDisabledReason(*row, SlashState()); !why.empty()) {
    return Say(fmt::format("Command `{}` is unavailable: {}", row->Name, why));
  }
  // The branches compare the name in the table row, not the typed word, so a row found under
  // another spelling still reaches its branch. The typed word is kept for messages and for cutting
  // the line in /review and /steer.
  const std::string& name = row->Name;

  // --- core and view
  if (name == "/help") return Say(HelpText(arg));
  if (name == "/shortcuts" || name == "/keymap") {
    // The flag is set, not toggled: repeating the command leaves the shortcuts shown.
    ShowShortcuts = true;
    return Say(keymap::RenderHelp());
  }
  if (name == "/version") {
    auto info = version::Get();
    return Say(fmt::format("**Quorvane Core**\n- Version: `{}`\n- Commit: `{}`\n- Build time: `{}`\n- Executable: `{}`",
                           info.Version, info.Commit, info.BuildTime, info.ExecutablePath));
  }
  if (name == "/status") {
    // Without a controller there are no token or cost figures to ask for, so the answer is cut
    // down to what the model itself knows.
    if (!Controller) {
      return Say(fmt::format("**Session ID**: {}\n**Model**: {}\n**Agent**: unavailable in terminal-lab", SessionID,
                             ModelName));
    }
    auto usage = Controller->SessionUsage(SessionID);
    auto ctx = Controller->GetContextStatus(SessionID);
    // Stays "disabled" when there is no live controller at all; with one, the text shows its own
    // enabled flag instead.
    std::string live = "disabled";
    if (LiveCtrl) {
      // One Status() result feeds all three values, so they describe the same moment.
      const LiveStatus st = LiveCtrl->Status();
      live = fmt::format("enabled={} via={} daemon={}", Bool(st.Enabled), st.ConnectedVia, Bool(st.IsDaemon));
    }
    return Say(fmt::format("**Session ID**: {}\n**Model**: {}\n**Tokens**: {} / {} ({:.1f}%)\n**Cost**: ${:.4f}\n"
                           "**Live/Halvo**: {}",
                           SessionID, ModelName, ctx.TokensUsed, ctx.TokensMax, ctx.Percentage,
                           usage.EstimatedCostUSD, live));
  }
  if (name == "/usage") {
    if (!Controller) return Say("Usage data unavailable in this terminal-lab session.");
    return Say(FencedJson(provider::ToJson(Controller->SessionUsage(SessionID))));
  }
  if (name == "/doctor") {
    if (!SettingsStore) return Say("Settings store unavailable.");
    auto s = SettingsStore->Get();
    // The iterator points into s, the local copy of the settings, so it must not be used beyond
    // that copy's life.
    auto keyed = s.provider.api_keys.find(s.provider.provider);
    // A key counts as configured when the general field is filled or the current provider has a
    // filled entry of its own. An entry that exists but is empty counts as missing. The report
    // tells only whether there is a key and never prints it.
    const bool configured = !s.provider.api_key.empty() ||
                            (keyed != s.provider.api_keys.end() && !keyed->second.empty());
    return Say(fmt::format("**Quorvane Doctor**\n- Settings: `{}`\n- Provider: `{}`\n- Model: `{}`\n"
                           "- Provider key: `{}`\n- MCP settings: `{}`\n- Permissions: `{}`\n",
                           GlobalFile("settings.json"), s.provider.provider, s.provider.model,
                           configured ? "configured" : "missing", GlobalFile("mcp_settings.json"),
                           GlobalFile("permissions.json")));
  }
  if (name == "/config") {
    if (!SettingsStore) return Say("Settings store unavailable.");
    auto s = SettingsStore->Get();
    return Say(fmt::format("**Settings**\n- Provider: `{}`\n- Model: `{}`\n- Auto-Approval: `{}`\n"
                           "- Context auto-condense: `{}` at `{}%`\n- Checkpoints: `{}`\n"
                           "- Terminal output line limit: `{}`\n- Settings path: `{}`",
                           s.provider.provider, s.provider.model, Bool(s.auto_approval.enabled),
                           Bool(s.context.auto_condense), s.context.condense_threshold,
                           Bool(s.context.enable_checkpoints), s.terminal.output_line_limit,
                           SettingsStore->Path().string()));
  }
  if (name == "/raw") {
    // The flag flips before the viewport is updated, and the message reports the new value: the
    // first use in a session that started with it off prints `true`.
    ShowRawTimeline = !ShowRawTimeline;
    UpdateViewport();
    return Say(fmt::format("Raw timeline debug: `{}`.", Bool(ShowRawTimeline)));
  }
  if (name == "/copy") {
    return Say("Copy integration depends on the host terminal. Select text normally, or use `ctrl+r` to expand "
               "command output before copying.");
  }
  if (name == "/transcript") {
    return Say("Transcript view is the main scrollback. Use mouse/PageUp/PageDown to inspect history and `ctrl+r` "
               "to expand the latest command output.");
  }
  if (name == "/theme") {
    if (!SettingsStore) return Say("Settings store unavailable.");
    // With no argument the command only reports. A setting that was never filled in is shown as
    // `dark`.
    if (arg.empty()) {
      std::string current = SettingsStore->Get().theme;
      return Say(fmt::format("Current theme: `{}`\nUsage: `/theme dark`, `/theme mono`, or `/theme classic`.",
                             current.empty() ? "dark" : current));
    }
    // Lower-casing comes before the comparison, so `/theme Mono` is accepted and stored as `mono`.
    std::string theme = base::ToLower(base::TrimSpace(arg));
    if (theme != "dark" && theme != "mono" && theme != "classic") {
      return Say("Unknown theme. Use `dark`, `mono`, or `classic`.");
    }
    // The choice is saved before it is applied. When saving fails the handler returns here, and
    // the running style still agrees with the settings.
    if (auto st = SettingsStore->Update([&](config::Settings& s) { s.theme = theme; }); !st) {
      return Say(fmt::format("Failed to save theme: {}", st.error().message()));
    }
    style::SetTheme(theme);
    UpdateViewport();
    return Say(fmt::format("Theme set to `{}`.", theme));
  }
  if (name == "/exit") return {"Goodbye!", kit::Cmd::Quit()};

  // --- sessions and history
  if (name == "/sessions" || name == "/new" || name == "/resume") return HandleSessionCommand(name, words);
  // Replaces the scrollback blocks with a single welcome block. This branch leaves SessionID and
  // Timeline alone, so it clears what is shown and does not start a new session.
  if (name == "/clear") {
    auto b = std::make_shared<HistoryBlock>();
    b->Type = BlockType::kText;
    b->Content = WelcomeText();
    Blocks = {b};
    UpdateViewport();
    return Say("Cleared history.");
  }
  if (name == "/compact") {
    // The task gets its own copies of the controller and the session ID and does not reach into
    // the model. If the user switches sessions while it runs, it still compacts the session it was
    // started for.
    auto controller = Controller;
    std::string session = SessionID;
    return {"Compacting context...", kit::Cmd::Task("/compact", [controller, session](const base::Context& ctx) {
              // Quitting the UI ends the program's context, and the compaction with it.
              auto [status, event] = controller->CompactContextNow(ctx, session);
              if (!event) {
                // A history too short to summarise, or no model to summarise it.
                return kit::Msg(SlashCmdResMsg{
                    "/compact", fmt::format("Context compaction skipped: nothing to compact ({:.1f}% ({}/{} tokens)).",
                                            status.Percentage, status.TokensUsed, status.TokensMax)});
              }
              // A failure arrives as an event too, with its reason in Error. An event of any other
              // kind is reported as success and named in the message.
              if (event->Event == protocol::kContextCompactionFailed) {
                return kit::Msg(SlashCmdResMsg{"/compact", fmt::format("Context compaction failed: {}", event->Error)});
              }
              return kit::Msg(SlashCmdResMsg{
                  "/compact", fmt::format("Context compacted: {:.1f}% ({}/{} tokens). Event: `{}`", status.Percentage,
                                          status.TokensUsed, status.TokensMax, event->Event)});
            })};
  }

  // --- workspace
  if (name == "/checkpoint" || name == "/restore") return HandleCheckpointCommand(name, words);
  if (name == "/diff") return Say(RenderLocalGitDiff(Cwd));

  // --- agent
  if (name == "/review") {
    // Works on the line itself rather than on the split words, so the text after the command keeps
    // its own spacing. The cut is as long as the word that was typed: from `/review src  only`
    // seven characters go, and trimming leaves `src  only`. The std::min keeps the offset within
    // the text, because substr throws when it starts beyond the end.
    std::string_view rest = base::TrimSpace(line);
    rest = base::TrimSpace(rest.substr(std::min(rest.size(), word.size())));
    std::string scope = rest.empty() ? "the current workspace changes" : std::string(rest);
    // A review is an ordinary chat prompt with fixed instructions after the scope. Whatever the
    // user typed becomes the scope, and with nothing typed it is the current workspace changes.
    return {"", StartChat("Review " + scope +
                          ". Prioritize bugs, regressions, security risks, and missing tests. Return findings first "
                          "with file and line references where possible.")};
  }
  if (name == "/steer") {
    std::string_view rest = base::TrimSpace(line);
    // The same cut as in /review, but here an empty rest has no default and gets the usage text.
    rest = base::TrimSpace(rest.substr(std::min(rest.size(), word.size())));
    if (rest.empty()) return Say("Usage: /steer <message>");
    return {"", StartChat(std::string(rest), true)};
  }
  if (name == "/plan") return HandlePlanCommand(words);
  if (name == "/ps") {
    // Counted from the timeline each time, so there is no separate counter to keep in step with
    // the items' statuses.
    int running = 0;
    for (const auto& item : Timeline) {
      if (item->Kind == "command" && item->Status == "running") ++running;
    }
    return Say(fmt::format("**Agent State**\n- Active: `{}`\n- Current action: `{}`\n- Timeline items: `{}`\n"
                           "- Running commands: `{}`",
                           Bool(IsLoading), base::TrimSpace(CurrentAction).empty() ? "idle" : CurrentAction,
                           Timeline.size(), running));
  }
  if (name == "/stop") {
    // Both tests are needed: without a controller there is nothing to call, and without a run
    // there is nothing to abort.
    if (!Controller || !IsLoading) return Say("No active run.");
    Controller->AbortCurrentSession();
    runs_cancelled_ = runs_started_;  // their late text and failure stay out of view
    // The UI's run state is reset at once, without waiting for the aborted run to report back. A
    // `/ps` straight afterwards therefore shows Active `false` and the action `idle`.
    IsLoading = false;
    CurrentAction.clear();
    FinishActiveBlocks();
    return Say("Active run aborted.");
  }

  // --- security and integrations
  if (name == "/permissions") return HandlePermissionsCommand(words);
  if (name == "/mcp") return HandleMcpCommand(words);
  if (name == "/halvo") return HandleLiveCommand(words);

  // --- providers, models, keys and the account
  if (name == "/model") return HandleModelCommand(name, words);
  if (name == "/provider") return HandleProviderCommand(words);
  if (name == "/apikey") return HandleAPIKeyCommand(words);
  if (name == "/login") return {"Starting Vorn Account login...", LoginCommand()};
  if (name == "/logout") return HandleLogout();
  if (name == "/account" || name == "/billing") return HandleAccountCommand(name, words);

  // --- the development lab
  if (name == "/demo") return HandleDemoCommand(words);

  // Reached when a row is marked implemented but no branch above handles its name. A new command
  // thus needs both its table row and a branch here.
  return Say(fmt::format(fmt::runtime(kNotAvailable), word));
}

// Serves /sessions and /new by name and treats whatever is left as /resume, so a further command
// sent here needs its own branch before that point. The handler uses Controller without testing
// it, so it must be called only when there is one.
SlashAnswer Model::HandleSessionCommand(const std::string& name, const std::vector<std::string>& words) {
  if (name == "/sessions") {
    // The user's own sessions: those of delegated work (sub-agents, workers, workflow
    // steps) are counted, not listed. A cost is shown only when this process knows it
    // (session files keep none).
    auto all = Controller->ListSessions();
    std::vector<SessionSummary> list;
    size_t delegated = 0;
    for (auto& s : all) {
      // The current session is listed even if it is delegated, so the entry marked with `*` is not
      // counted away.
      if (s.Delegated && s.ID != SessionID) {
        ++delegated;
      } else {
        // Moves the summary out of `all`, which must not be read again after this loop.
        list.push_back(std::move(s));
      }
    }
    // With only delegated sessions this test does not hold, and the answer is the heading with
    // their count.
    if (list.empty() && delegated == 0) return Say("No sessions yet.");
    constexpr size_t kShown = 12;
    std::string out = "**Sessions**\n";
    // Shows the first 12 in the order the controller returned them. With 15 sessions that makes 12
    // entries and a line `...and 3 more`.
    for (size_t i = 0; i < list.size() && i < kShown; ++i) {
      const auto& s = list[i];
      out += fmt::format("{} `{}` - messages={}", s.ID == SessionID ? "*" : " ", s.ID, s.MessageCount);
      if (s.TotalCost > 0) out += fmt::format(" cost=${:.4f}", s.TotalCost);
      out += "\n";
    }
    if (list.size() > kShown) out += fmt::format("- ...and {} more\n", list.size() - kShown);
    if (delegated > 0) out += fmt::format("({} sessions of sub-agents, workers and workflow steps not listed)\n", delegated);
    return Say(std::string(base::TrimSpace(out)));
  }
  if (name == "/new") {
    std::string id = Controller->CreateSession();
    // An empty ID is how CreateSession reports failure. Testing it before the switch keeps the
    // current session in place.
    if (id.empty()) return Say("Failed to create session.");
    SwitchSession(id);
    return Say(fmt::format("New session `{}`.", id));
  }
  if (words.size() < 2) return Say("Usage: /resume <session-id>");
  const std::string& id = words[1];
  // The stored messages are fetched before anything changes, so a session that cannot be resumed
  // leaves the current one and its scrollback as they were.
  auto stored = Controller->ResumeSession(id);
  if (!stored) return Say(fmt::format("Cannot resume: {}", stored.error().message()));
  SwitchSession(id);
  // The scrollback shows the resumed conversation, as its file holds it.
  auto welcome = std::make_shared<HistoryBlock>();
  welcome->Type = BlockType::kText;
  welcome->Content = WelcomeText();
  // The old blocks go before the replay starts; otherwise the resumed messages would be appended
  // below the previous conversation.
  Blocks = {welcome};
  for (const auto& m : *stored) {
    // Blank messages, and those whose role is neither user nor assistant, are left out of the
    // scrollback. The count in the closing message still includes them, as it is the size of the
    // stored list.
    if (base::IsBlank(m.Content)) continue;
    if (m.Role == "user") {
      AppendUserBlock(m.Content);
    } else if (m.Role == "assistant") {
      AppendOutput("\n\n" + m.Content);
    }
  }
  // Ends the blocks the replay may have left active before the closing message is added.
  FinishActiveBlocks();
  return Say(fmt::format("Resumed session `{}` ({} stored message{}).", id, stored->size(),
                         stored->size() == 1 ? "" : "s"));
}

// The session ID is held in three places: here, in the agent's controller and in the live
// controller. Changing sessions through this method keeps them in agreement; setting SessionID
// alone would leave the other two on the old session. Either controller may be absent.
void Model::SwitchSession(const std::string& id) {
  SessionID = id;
  if (Controller) Controller->SetMainSessionID(id);
  if (LiveCtrl) LiveCtrl->SetMainSessionID(id);
}

// Switching on or off runs as a task, since it may take time, while a status request is answered
// directly. An argument that is neither an on word nor an off word also gets the status and the
// usage text.
SlashAnswer Model::HandleLiveCommand(const std::vector<std::string>& words) {
  if (!LiveCtrl) {
    return Say("Live/Halvo is not initialized. Configure a Telegram token in settings, then restart Quorvane.");
  }
  const std::string arg = Arg(words, 1);
  // The tasks capture this copy and not the model itself.
  auto live = LiveCtrl;
  if (arg == "on" || arg == "start" || arg == "enable") {
    return {"Enabling Live/Halvo...", kit::Cmd::Task("/halvo", [live](const base::Context&) {
              // Live mode stays on after this task: the switch gets no context of its own.
              const LiveStatus st = live->Enable();
              return kit::Msg(SlashCmdResMsg{"/halvo", fmt::format("Live/Halvo enabled via `{}`.", st.ConnectedVia)});
            })};
  }
  if (arg == "off" || arg == "stop" || arg == "disable") {
    return {"Disabling Live/Halvo...", kit::Cmd::Task("/halvo", [live](const base::Context&) {
              const LiveStatus st = live->Disable();
              // Reports the state that Disable() returned instead of assuming that the switch took
              // effect.
              return kit::Msg(SlashCmdResMsg{"/halvo", fmt::format("Live/Halvo enabled={}.", Bool(st.Enabled))});
            })};
  }
  const LiveStatus st = LiveCtrl->Status();
  return Say(fmt::format(
      "**Live/Halvo**\n- Enabled: `{}`\n- Transport: `{}`\n- Session: `{}`\n- Daemon: `{}`\n\n"
      "Usage: `/live enable` or `/live disable`; `/help halvo` tells how to set it up",
      Bool(st.Enabled), st.ConnectedVia.empty() ? "none" : st.ConnectedVia, st.SessionID.empty() ? "none" : st.SessionID,
      Bool(st.IsDaemon)));
}

// With /restore, a hash leads to the confirmation in AskRestore and no hash lists the choices.
// With /checkpoint, `list` lists and anything else saves one.
SlashAnswer Model::HandleCheckpointCommand(const std::string& name, const std::vector<std::string>& words) {
  if (!Controller) return Say("Checkpoint manager unavailable in this terminal-lab session.");
  // Each checkpoint by its short hash, with what it was saved as and when, oldest first.
  auto listing = [&](std::string_view heading, std::string_view empty, std::string_view tail) -> SlashAnswer {
    // Each call asks the controller again. A failed listing and an empty one get different
    // answers, so an error is not taken for having no checkpoints.
    auto list = Controller->ListCheckpoints();
    if (!list) return Say(fmt::format("Checkpoint list failed: {}", list.error().message()));
    if (list->empty()) return Say(std::string(empty));
    std::string out = fmt::format("**{}** (oldest first)\n", heading);
    for (const auto& c : *list) {
      const std::string label = c.Message.empty() ? c.Name : c.Message;
      // IDs are cut to eight characters for display, and a shorter one is shown whole.
      out += fmt::format("- `{}` {} — {}\n", c.ID.substr(0, std::min<size_t>(8, c.ID.size())), label,
                         base::FormatRFC3339(c.SavedAt));
    }
    return Say(std::string(base::TrimSpace(out + std::string(tail))));
  };
  if (name == "/restore") {
    if (words.size() < 2) {
      return listing("Checkpoints you can restore", "No checkpoints yet: there is nothing to restore.",
                     "\nRestore one with `/restore <hash>`.");
    }
    return AskRestore(words[1]);
  }
  if (Arg(words, 1) == "list") return listing("Checkpoints", "No checkpoints yet.", "");
  // All words after the command form the label: `/checkpoint before refactor` is saved as `before
  // refactor`, and a bare `/checkpoint` as `manual`. A label cannot start with the separate word
  // `list`, which the line above has already taken as a request for the listing.
  std::string label = words.size() > 1 ? JoinFrom(words, 1, " ") : "manual";
  auto id = Controller->SaveCheckpoint(label);
  if (!id) return Say(fmt::format("Checkpoint failed: {}", id.error().message()));
  return Say(fmt::format("Checkpoint saved: `{}`", *id));
}

namespace {

// What restoring a checkpoint does to one file, in the user's words.
// Questions are shown as they stand, never read as Markdown: the names carry no marks.
std::string RestoreChangeText(const protocol::CheckpointFileChange& f) {
  // Status tells what happened to the file since the checkpoint, so each text describes the
  // reverse: a file added since then is deleted, and a renamed one goes from Path back to OldPath.
  // A status not named here reads as an overwrite.
  if (f.Status == "added") return fmt::format("delete {} (made after the checkpoint)", f.Path);
  if (f.Status == "deleted") return fmt::format("bring back {}", f.Path);
  if (f.Status == "renamed") return fmt::format("rename {} back to {}", f.Path, f.OldPath);
  return fmt::format("overwrite {} with the checkpoint's version", f.Path);
}

}  // namespace

// Restoring has two halves. This one, run by the UI, previews the restore and puts up a question;
// the returned task waits for the reply and only then changes files. Controller must be set, which
// HandleCheckpointCommand checks before calling.
SlashAnswer Model::AskRestore(const std::string& ref) {
  auto preview = Controller->PreviewCheckpointRestore(ref);
  if (!preview) return Say(fmt::format("Restore failed: {}", preview.error().message()));
  // The task restores by the hash the preview resolved and not by the user's reference, so the
  // checkpoint that was shown is the one restored, even if the reference would later resolve
  // differently.
  const std::string hash = preview->CheckpointHash;
  const std::string shown = hash.substr(0, std::min<size_t>(8, hash.size()));
  // Without differences there is nothing to confirm, so no question is put up and no task starts.
  if (preview->Files.empty()) {
    return Say(fmt::format("Nothing to restore: the workspace matches checkpoint `{}`.", shown));
  }
  constexpr size_t kListed = 12;
  std::string question = fmt::format("Restore checkpoint {}? This changes {} file{}:\n", shown,
                                     preview->Files.size(), preview->Files.size() == 1 ? "" : "s");
  // Names at most 12 files, while the question's first line gives the full number. For 20 files
  // the user sees 12 names and `...and 8 more`.
  for (size_t i = 0; i < preview->Files.size() && i < kListed; ++i) {
    question += "- " + RestoreChangeText(preview->Files[i]) + "\n";
  }
  if (preview->Files.size() > kListed) question += fmt::format("- ...and {} more\n", preview->Files.size() - kListed);
  question += "\nA safety checkpoint of the workspace as it is now is taken first.";
  // The slot links the question to the waiting task: the reply is put in on one side and read on
  // the other. Shared ownership keeps it alive until both sides have let go.
  auto slot = std::make_shared<ReplySlot<std::string>>();
  AskUserMsg ask{question, slot};
  // Only one question is pending at a time. Overwriting PendingApproval would lose the earlier
  // question, and whoever waits on its slot would get no reply, so a later question joins the
  // queue.
  if (PendingApproval) {
    WaitingApprovals.push_back(std::move(ask));
  } else {
    PendingApproval = std::move(ask);
  }
  UpdateViewport();
  auto controller = Controller;
  return {"", kit::Cmd::Task("/restore", [controller, slot, hash, shown](const base::Context& ctx) {
            // The wait belongs in the task: blocking in the handler would stop the UI that has to
            // collect the reply.
            auto answer = slot->Wait(ctx);
            // No reply, for instance because the context ended, counts as a refusal, as does any
            // text other than `yes` or `always`. Here `always` means the same as `yes`: nothing is
            // remembered, and the next restore asks again.
            if (!answer || (*answer != "yes" && *answer != "always")) {
              return kit::Msg(SlashCmdResMsg{"/restore", "Restore cancelled: nothing was changed."});
            }
            auto done = controller->RestoreCheckpoint(hash);
            if (!done) {
              return kit::Msg(SlashCmdResMsg{"/restore", fmt::format("Restore failed: {}", done.error().message())});
            }
            std::string text = fmt::format("Restored checkpoint `{}` ({} file{}).", shown, done->FilesRestored.size(),
                                           done->FilesRestored.size() == 1 ? "" : "s");
            // The hint on how to undo appears only when the result names a safety checkpoint.
            if (!done->SafetyCheckpointHash.empty()) {
              const std::string& safety = done->SafetyCheckpointHash;
              text += fmt::format("\nSafety checkpoint `{0}` holds the workspace as it was: `/restore {0}` undoes this.",
                                  safety.substr(0, 8));
            }
            return kit::Msg(SlashCmdResMsg{"/restore", text});
          })};
}

// A bare `/plan` toggles plan mode; with an action the command edits the task list. Both need the
// plan port, so even the toggle is refused without a controller. The port is a plain pointer
// obtained from the controller and is not kept beyond this call.
SlashAnswer Model::HandlePlanCommand(const std::vector<std::string>& words) {
  PlanPort* plans = Controller ? Controller->Plans() : nullptr;
  if (plans == nullptr) return Say("Plan Manager not available.");
  if (words.size() < 2) {
    IsPlanMode = !IsPlanMode;
    UpdateViewport();
    return Say(fmt::format("Plan Mode {}", IsPlanMode ? "ENABLED" : "DISABLED"));
  }
  const std::string& action = words[1];
  if (action == "add") {
    // The title is every word after `add`, so it needs no quotes: `/plan add fix the parser` gives
    // `fix the parser`.
    std::string title = JoinFrom(words, 2, " ");
    if (title.empty()) return Say("Usage: /plan add <title>");
    // The command takes a single text, which fills both of AddTask's arguments.
    auto id = plans->AddTask(title, title);
    if (!id) return Say(fmt::format("Error adding task: {}", id.error().message()));
    UpdateViewport();
    return Say(fmt::format("✅ Added task {}: \"{}\"", *id, title));
  }
  if (action == "done" || action == "finish") {
    if (words.size() < 3) return Say("Usage: /plan done <id>");
    // The ID goes to the port as typed, without being checked here; an error the port returns
    // becomes the answer. Words after the ID are ignored.
    if (auto st = plans->UpdateTaskStatus(words[2], "done"); !st) {
      return Say(fmt::format("Error updating task: {}", st.error().message()));
    }
    UpdateViewport();
    return Say(fmt::format("✅ Task {} marked as done", words[2]));
  }
  if (action == "rm" || action == "remove") {
    if (words.size() < 3) return Say("Usage: /plan rm <id>");
    if (auto st = plans->RemoveTask(words[2]); !st) {
      return Say(fmt::format("Error removing task: {}", st.error().message()));
    }
    UpdateViewport();
    return Say(fmt::format("🗑️ Task {} removed", words[2]));
  }
  return Say("Unknown plan action. Use add, done, or rm.");
}

SlashAnswer Model::HandlePermissionsCommand(const std::vector<std::string>& words) {
  // This comes before the controller test, so the mode can be set with no agent running as long as
  // there is a settings store. `mode` without a value does not match and falls through to the
  // status.
  if (Arg(words, 1) == "mode" && words.size() > 2) {
    if (!SettingsStore) return Say("Settings store unavailable.");
    // The typed name is normalised first, and the confirmation prints the resulting mode, so the
    // user sees what was applied and not merely what was typed.
    const config::ApprovalMode mode = config::NormalizeApprovalModeName(words[2]);
    if (auto st = SettingsStore->Update(
            [mode](config::Settings& s) { config::ApplyApprovalModeSwitches(s.auto_approval, mode); });
        !st) {
      return Say(fmt::format("Failed to update approval mode: {}", st.error().message()));
    }
    // The running agent decides by them from now on, as the daemon's does after a save.
    if (Controller) Controller->SetAutoApproval(SettingsStore->Get().auto_approval);
    return Say(fmt::format("Permission mode set to `{}`.", config::ApprovalModeName(mode)));
  }
  if (!Controller) {
    return Say("Safeguard not initialized. Start a normal Quorvane session to inspect live permission rules.");
  }
  // May be empty even with a controller, so it is tested separately from the controller itself.
  auto status = Controller->Security();
  if (!status) return Say("Safeguard not initialized.");
  std::string out = "**Security Status**\n";
  out += "- Modes: `/permissions mode ask`, `/permissions mode auto`, `/permissions mode full`\n";
  out += fmt::format("- Auto-Approval: {}\n", Bool(status->AutoApproval));
  if (!status->AllowedUntilExit.empty()) {
    out += fmt::format("- Don't ask again, until quorvane exits: {}\n", base::Join(status->AllowedUntilExit, ", "));
  }
  out += fmt::format("- Rules: {}\n", status->Rules.size());
  out += fmt::format("- Audit entries: {}\n", status->AuditEntries);
  constexpr size_t kShown = 8;
  // Lists the first 8 rules; the `Rules` line above gives the full number, so with 11 rules the
  // last line reads `...and 3 more rules`.
  for (size_t i = 0; i < status->Rules.size() && i < kShown; ++i) {
    const auto& r = status->Rules[i];
    out += fmt::format("- `{}` {} `{}` ({})\n", r.Action, r.Tool, r.Target, r.Scope);
  }
  if (status->Rules.size() > kShown) out += fmt::format("- ...and {} more rules\n", status->Rules.size() - kShown);
  return Say(out);
}

// Works on the settings file through a manager built anew for each call, so nothing is cached
// between commands. The list adds the state the running agent reports, but installing and
// uninstalling go only through the manager.
SlashAnswer Model::HandleMcpCommand(const std::vector<std::string>& words) {
  if (words.size() < 2) {
    return Say("Usage:\n- /mcp list\n- /mcp discover\n- /mcp install <name> <command> [args...]\n"
               "- /mcp uninstall <name>\n\n`/extensions` is kept as an alias.");
  }
  mcp::Manager manager(paths::GetGlobalDir() / "mcp_settings.json");
  const std::string& action = words[1];
  // Writers need the product folder (a first install may come before anything made it).
  auto folder = [&]() -> base::Status {
    // Mode 0700 gives access to the owner alone. The error is wrapped so that the message says
    // which step failed, as callers put their own heading in front of it.
    if (auto st = platform::MakeDirs(paths::GetGlobalDir(), 0700); !st) {
      return base::Fail(base::Error::Wrap("failed to create config dir", st.error()));
    }
    return base::Ok();
  };
  if (action == "list") {
    auto settings = manager.LoadSettings();
    if (!settings) return Say(fmt::format("Error listing servers: {}", settings.error().message()));
    if (settings->servers.empty()) return Say("No extensions installed.");
    // In name order (the map's own).
    std::string out = "**Installed Extensions**:\n";
    // What the agent's hub does with each, beside what the settings say.
    const auto states = Controller ? Controller->McpServerStates() : std::nullopt;
    for (const auto& [server, c] : settings->servers) {
      std::string state;
      // The state is left out when the agent's states are unknown or the server is disabled. A
      // server that is enabled in the settings but missing from the known states is shown as `not
      // running`.
      if (states && !c.disabled) {
        auto it = states->find(server);
        state = " - " + (it == states->end() ? std::string("not running") : it->second);
      }
      out += fmt::format("- **{}**: {} ({} {}){}\n", server, c.disabled ? "Disabled" : "Enabled", c.command,
                         ListText(c.args), state);
    }
    return Say(out);
  }
  if (action == "install") {
    // A name and a command are required, which makes four words with `/mcp install`. That minimum
    // also makes begin() + 4 below valid: with exactly four words it equals end(), and the
    // argument list is empty.
    if (words.size() < 4) return Say("Usage: /extensions install <name> <command> [args...]");
    mcp::McpServerConfig c;
    c.command = words[3];
    c.args.assign(words.begin() + 4, words.end());
    base::Status st = folder();
    // The server is added only if the folder is there. One status carries whichever step failed,
    // so a single error branch below serves both.
    if (st) st = manager.AddServer(words[2], c);
    if (!st) {
      return Say(fmt::format("Error installing extension: {}", st.error().message()));
    }
    return Say(fmt::format("✅ Extension **{}** installed successfully.", words[2]));
  }
  if (action == "discover") {
    // The catalogue is cached in the product folder.
    if (auto st = folder(); !st) return Say(fmt::format("Error detecting extensions: {}", st.error().message()));
    mcp::Registry registry(paths::GetGlobalDir());
    // The catalogue may have to be downloaded: the screen waits for it at most this long.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto found = mcp::Detect(ctx, registry, Cwd, manager);
    cancel();
    if (!found) {
      // The online catalogue cannot be read: the catalogue the program carries (or its
      // cached copy) still names the servers there are, as the daemon serves it.
      auto catalogue = marketplace::Service::NewService(paths::GetGlobalDir(), Cwd).GetCatalog(ctx);
      // Used only to mark what is installed. If the settings cannot be read the list still
      // appears, with no entry marked.
      auto configured = manager.LoadSettings();
      std::string out = fmt::format(
          "The online MCP catalogue could not be read ({}). MCP servers of the {} catalogue:\n",
          found.error().message(), catalogue.source == "bundled" ? "built-in" : catalogue.source);
      size_t listed = 0;
      for (const auto& item : catalogue.items) {
        // The catalogue holds other kinds of item too; only those of type `mcp` that carry server
        // details are listed.
        if (item.type != "mcp" || !item.mcp) continue;
        const bool have = configured && configured->servers.contains(item.id);
        out += fmt::format("\n**{}**{}\n  - Description: {}\n", item.name, have ? " (installed)" : "", item.description);
        // The install line is left out for servers already configured and for those without a
        // command, since `/mcp install` needs one.
        if (!item.mcp->command.empty() && !have) {
          // The blank before the arguments is added only when there are some, so the suggested
          // command does not end in a stray blank.
          out += fmt::format("  - Install: `/mcp install {} {}{}{}`\n", item.id, item.mcp->command,
                             item.mcp->args.empty() ? "" : " ", base::Join(item.mcp->args, " "));
        }
        ++listed;
      }
      if (listed == 0) out += "\nNo MCP servers in it.";
      return Say(out);
    }
    // An empty result is not an error: detection worked and had nothing to suggest.
    if (found->empty()) return Say("No new extensions recommended based on your workspace.");
    std::string out = "**Recommended Extensions** (found via Auto-LSP):\n";
    for (const auto& s : *found) {
      out += fmt::format("\n**{}**\n  - Description: {}\n  - Install: `/extensions install {} {} {}`\n", s.name,
                         s.description, s.name, s.command, base::Join(s.args, " "));
    }
    return Say(out);
  }
  if (action == "uninstall") {
    if (words.size() < 3) return Say("Usage: /extensions uninstall <name>");
    base::Status st = folder();
    // As with installing, the removal runs only once the folder is there, and either failure ends
    // in the same message.
    if (st) st = manager.RemoveServer(words[2]);
    if (!st) {
      return Say(fmt::format("Error uninstalling extension: {}", st.error().message()));
    }
    return Say(fmt::format("🗑️ Extension **{}** uninstalled.", words[2]));
  }
  return Say("Unknown action. Use list, install, or uninstall.");
}

// The fixture is looked up here only to reject an unknown name at once; the steps found are
// dropped, and the delivered message carries just the name. Without an argument the fixture is
// `all`.
SlashAnswer Model::HandleDemoCommand(const std::vector<std::string>& words) {
  std::string fixture = words.size() > 1 ? words[1] : "all";
  if (auto steps = TerminalLabFixture(fixture); !steps) {
    return Say(fmt::format("Unknown demo fixture `{}`. Available: all, vexmoor, failed, slash-menu", fixture));
  }
  return {fmt::format("Starting terminal dev lab fixture `{}`...", fixture), kit::Cmd::Deliver(DemoUpdateMsg{fixture})};
}

}  // namespace quorvane::tui
