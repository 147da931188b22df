/*
 * Builds scripted timelines for the terminal UI, then plays them into a queue or renders them to
 * text. Small builders turn each scripted moment into a FixtureEvent that pairs the message for
 * the model with a wire envelope for the same moment. TerminalLabFixture chooses a timeline by
 * name; ReplayTerminalLabFixture sends its messages with pauses, while RenderTerminalLabSnapshot
 * feeds given steps straight to a new model and returns its screen. Timestamps are offsets from a
 * base time taken when a timeline is built, so a replacement clock must be set before that.
 */
#include "tui/fixtures.hpp"

#include <fmt/core.h>

#include <cmath>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "protocol/checkpoint_records.hpp"
#include "protocol/events.hpp"
#include "tui/kit/screen.hpp"
#include "tui/messages.hpp"
#include "tui/model.hpp"

namespace quorvane::tui {

namespace {

using namespace std::chrono_literals;

// The session id in every envelope built here; IdleAgent returns the same one.
constexpr std::string_view kSession = "terminal-lab";
// The pause before each step other than the user's message. It sets the pace of a replay and has
// no link to the timestamps, which may lie much further apart.
constexpr std::chrono::nanoseconds kStepDelay = 100ms;

// While this is null, BaseTime uses the system clock.
FixtureClock g_clock = nullptr;

int64_t BaseTime() { return g_clock ? g_clock() : base::UnixMilli(); }

// The payload is serialized at once, so later changes to the JSON value do not reach the message.
protocol::RPCMessage Envelope(std::string type, const base::Json& payload) {
  protocol::RPCMessage m;
  m.Type = std::move(type);
  m.Payload = base::json::ToRaw(payload);
  return m;
}

// Keeps the two forms of one moment together. The replay and the snapshot below read the message
// and leave the envelope alone.
FixtureEvent Step(std::chrono::nanoseconds delay, kit::Msg msg, protocol::RPCMessage rpc) {
  return {.Delay = delay, .Message = std::move(msg), .RPCMessage = std::move(rpc)};
}

// The chat message of the daemon's "chat_update" (session and run beside it).
FixtureEvent ChatStep(std::chrono::nanoseconds delay, const std::string& run, const std::string& id,
                      const std::string& role, const std::string& text, bool streaming, int64_t at) {
  // The model's message gets the role, text, streaming flag and session. The id, the run and the
  // time go into the JSON only.
  RemoteChatMsg msg;
  msg.Message.Role = role;
  msg.Message.Content = text;
  msg.Message.IsStreaming = streaming;
  msg.Message.SessionID = std::string(kSession);
  base::Json message = base::Json::object();
  message["id"] = id;
  message["role"] = role;
  message["content"] = text;
  message["timestamp"] = at;
  // The key is written only for a streaming message; a finished one leaves it out.
  if (streaming) message["isStreaming"] = true;
  message["run_id"] = run;
  // Each timeline is a single run with a single turn, so the run id serves for both.
  message["turn_id"] = run;
  base::Json update = {{"session_id", kSession}, {"run_id", run}, {"message", message}};
  return Step(delay, msg, Envelope("chat_update", update));
}

// Has no delay, so a replay shows the prompt at once. The message id comes from the run alone,
// which allows one user message per run.
FixtureEvent UserEvent(const std::string& run, const std::string& text, int64_t at) {
  return ChatStep(0ns, run, "user-" + run, "user", text, false, at);
}

// The time is part of the message id so that a draft and the final answer of one run stay
// distinct: in the full timeline the ids end in t + 3000 and t + 3400.
FixtureEvent AssistantEvent(const std::string& run, const std::string& text, bool streaming, int64_t at) {
  return ChatStep(kStepDelay, run, fmt::format("assistant-{}-{}", run, at), "assistant", text, streaming, at);
}

// The status text also serves as the summary. The time is recorded only for a step that is no
// longer active: one at t + 100 that is active has CompletedAt 0, while the closing one at t +
// 3300 has t + 3300.
FixtureEvent ProgressEvent(const std::string& run, const std::string& task, const std::string& status, bool active,
                           int64_t at, std::vector<std::string> steps) {
  protocol::TaskProgress p;
  p.Event = "mission_progress";
  p.SessionID = std::string(kSession);
  p.RunID = run;
  p.TurnID = run;
  p.TaskName = task;
  p.Status = status;
  p.Summary = status;
  p.Steps = std::move(steps);
  p.IsActive = active;
  p.CompletedAt = active ? 0 : at;
  // The struct is copied, not moved, into the first argument: ToJson reads it in the same call,
  // and the order in which arguments are evaluated is not fixed.
  return Step(kStepDelay, p, Envelope("task_progress", protocol::ToJson(p)));
}

FixtureEvent ToolEvent(const std::string& run, const std::string& id, const std::string& tool, int64_t at,
                       const std::string& args, const std::string& status, std::vector<std::string> files,
                       const std::string& preview) {
  protocol::ToolLifecycleEvent t;
  // Only the exact status "failed" makes a failure event; any other text counts as finished.
  t.Event = status == "failed" ? "tool_failed" : "tool_finished";
  t.DurationMs = 120;
  t.SessionID = std::string(kSession);
  t.RunID = run;
  t.TurnID = run;
  t.ToolUseID = id;
  t.ToolName = tool;
  t.Status = status;
  t.ArgsSummary = args;
  t.AffectedFiles = std::move(files);
  t.OutputPreview = preview;
  // A failed tool shows its preview as the error too, so callers pass one text for both.
  if (status == "failed") t.Error = preview;
  t.Timestamp = at;
  return Step(kStepDelay, ToolLifecycleMsg{t}, Envelope("tool_lifecycle", protocol::ToJson(t)));
}

// The command id is what ties the start, output and finish events of one command together, so all
// three must be given the same one.
protocol::CommandEvent CommandBase(const std::string& run, const std::string& id, int64_t at) {
  protocol::CommandEvent e;
  e.SessionID = std::string(kSession);
  e.RunID = run;
  e.TurnID = run;
  e.CommandID = id;
  e.Timestamp = at;
  return e;
}

FixtureEvent CommandStep(const protocol::CommandEvent& e) {
  return Step(kStepDelay, CommandEventMsg{e}, Envelope("command_event", protocol::ToJson(e)));
}

FixtureEvent CommandStarted(const std::string& run, const std::string& id, const std::string& command, int64_t at,
                            const std::string& cwd) {
  // The shell, the working directory and the start time are sent with this event alone; output and
  // finish events do not repeat them.
  auto e = CommandBase(run, id, at);
  e.Event = "command_started";
  e.Shell = "zsh";
  e.Status = "running";
  e.Command = command;
  e.Cwd = cwd;
  e.StartedAt = at;
  return CommandStep(e);
}

FixtureEvent CommandOutput(const std::string& run, const std::string& id, const std::string& chunk, int64_t at) {
  auto e = CommandBase(run, id, at);
  e.Event = "command_output";
  e.Status = "running";
  // The chunk is passed on as it is, including a trailing newline.
  e.OutputChunk = chunk;
  return CommandStep(e);
}

// Carries no start time, so callers must choose a time that fits the duration: `cargo check`
// starts at t + 500 and takes 1240 ms, so it finishes at t + 1740.
FixtureEvent CommandFinished(const std::string& run, const std::string& id, const std::string& command, int64_t code,
                             const std::string& status, const std::string& preview, int64_t duration, int64_t at) {
  auto e = CommandBase(run, id, at);
  // Either sign of failure is enough: the status "failed", or an exit code other than 0 whatever
  // the status says. The status itself is sent unchanged.
  e.Event = status == "failed" || code != 0 ? "command_failed" : "command_succeeded";
  e.Command = command;
  e.Status = status;
  e.ResultPreview = preview;
  e.ExitCode = code;
  e.DurationMs = duration;
  e.CompletedAt = at;
  return CommandStep(e);
}

FixtureEvent ContextEvent(const std::string& run, int64_t used, int64_t max, int64_t at) {
  // The casts come before the division, since integers would truncate to 0. For 11000 of 128000
  // this gives 8.59375, shown in the notice as "8.6% (11000/128000 tokens)", while the envelope
  // keeps the unrounded value. The maximum must not be zero.
  const double pct = static_cast<double>(used) / static_cast<double>(max) * 100.0;
  TimelineNoticeMsg n{.Kind = "Context",
                      .Title = "Context",
                      .Status = "completed",
                      .Detail = fmt::format("{:.1f}% ({}/{} tokens)", pct, used, max),
                      .Timestamp = at};
  protocol::ContextStatus c;
  c.SessionID = std::string(kSession);
  c.RunID = run;
  c.TokensUsed = used;
  c.TokensMax = max;
  c.Percentage = pct;
  return Step(kStepDelay, n, Envelope("context_status", protocol::ToJson(c)));
}

FixtureEvent CheckpointEvent(const std::string& run, const std::string& event, const std::string& hash, int64_t at,
                             const std::string& message) {
  // The notice and the envelope state the duration separately, so a change to 90 has to be made in
  // both. The detail joins message and hash with a space.
  TimelineNoticeMsg n{.Kind = "Checkpoint",
                      .Title = "Checkpoint",
                      .Status = event,
                      .Detail = message + " " + hash,
                      .DurationMs = 90,
                      .Timestamp = at};
  protocol::CheckpointEvent c;
  c.SessionID = std::string(kSession);
  c.RunID = run;
  c.Event = event;
  c.Hash = hash;
  c.Message = message;
  c.DurationMs = 90;
  c.Timestamp = at;
  return Step(kStepDelay, n, Envelope("checkpoint_event", protocol::ToJson(c)));
}

// The broadest timeline, and the only one with command output, a context notice, a checkpoint and
// a streaming draft. Its timestamps span 3400 ms, but a replay at speed 1 pauses for 18 steps of
// 100 ms, about 1.8 seconds.
std::vector<FixtureEvent> AllTimelineFixture() {
  const std::string run = "run-terminal-all";
  // Read once, so that the offsets below stay in order and exact even while the real clock moves
  // on. New steps belong at the place their offset gives them.
  const int64_t t = BaseTime();
  return {
      UserEvent(run, "Run the full terminal timeline fixture", t),
      ProgressEvent(run, "Planning task", "Preparing raw boundary fixture", true, t + 50, {}),
      ProgressEvent(run, "Terminal Dev Lab", "Exploring project", true, t + 100,
                    {"Inspect workspace", "Read source files"}),
      ToolEvent(run, "tool-list", "list_dir", t + 200, "path=Vexmoor", "completed", {"Vexmoor"}, "12 files, 8 folders"),
      ToolEvent(run, "tool-search", "search_files", t + 300, "query=useChat path=webview/src", "completed",
                {"webview/src/hooks/useChat.ts"}, "8 matches"),
      ToolEvent(run, "tool-read", "read_file", t + 400, "path=src/main.rs L1-L150", "completed", {"src/main.rs"},
                "Read 150 lines"),
      CommandStarted(run, "cmd-check", "cargo check", t + 500, "/workspace/Vexmoor"),
      CommandOutput(run, "cmd-check", "Checking vexmoor v0.1.0\n", t + 620),
      CommandFinished(run, "cmd-check", "cargo check", 0, "completed", "Finished dev target(s) in 1.24s\n", 1240,
                      t + 1740),
      ToolEvent(run, "tool-edit", "apply_patch", t + 1900, "path=src/error.rs", "completed", {"src/error.rs"},
                "+12 -4"),
      ToolEvent(run, "tool-review", "audit_reject", t + 2050, "path=src/main.rs", "failed", {"src/main.rs"},
                "Verification rejected the edit"),
      ToolEvent(run, "tool-approval", "request_permission", t + 2200, "execute brew install xgboost", "completed", {},
                "Approval requested and denied in fixture"),
      ToolEvent(run, "tool-artifact", "artifact", t + 2350, "implementation_plan", "completed", {},
                "Created implementation plan artifact"),
      ToolEvent(run, "tool-task", "create_task", t + 2500, "Hub task: Fix terminal renderer", "completed", {},
                "Created Hub Tasks: Fix terminal renderer"),
      ContextEvent(run, 11000, 128000, t + 2650),
      CheckpointEvent(run, "checkpoint_saved", "abc123timeline", t + 2800, "Saved terminal fixture checkpoint"),
      AssistantEvent(run,
                     "Draft result: terminal fixture has exercised project exploration, file reads, commands, edits, "
                     "review, approvals, artifacts, and Hub Tasks.",
                     true, t + 3000),
      ProgressEvent(run, "Verification completed", "All terminal event families were emitted.", false, t + 3300, {}),
      AssistantEvent(run,
                     "All terminal timeline events fixture complete. The transcript should show Explored, Ran, Edited, "
                     "Review, Approvals, Artifacts, Created Hub Tasks, and a final answer without raw system "
                     "leftovers.",
                     false, t + 3400),
  };
}

// Mixes one command that succeeds with two that fail, by exit codes 101 and 1, and ends with a
// finished progress step before the answer. The prompt is in Cyrillic, so text beyond ASCII also
// passes through the model.
std::vector<FixtureEvent> VexmoorFixture() {
  const std::string run = "run-terminal-vexmoor";
  const int64_t t = BaseTime();
  return {
      UserEvent(run, "проанализируй проект", t),
      ProgressEvent(run, "Vexmoor analysis", "Exploring project structure", true, t + 100,
                    {"List project directory", "Read config"}),
      ToolEvent(run, "vexo-list", "list_dir", t + 200, "path=Vexmoor", "completed", {"Vexmoor"}, "12 files, 8 folders"),
      ToolEvent(run, "vexo-src", "list_dir", t + 260, "path=src", "completed", {"src"}, "analysis, execution, config"),
      ToolEvent(run, "vexo-config", "read_file", t + 320, "path=src/config.rs L1-L150", "completed", {"src/config.rs"},
                "Read config module"),
      CommandStarted(run, "vexo-check", "cargo check", t + 400, "/workspace/Vexmoor"),
      CommandFinished(run, "vexo-check", "cargo check", 0, "completed", "Finished dev target(s) in 1.24s\n", 1240,
                      t + 1640),
      CommandStarted(run, "vexo-test", "cargo test", t + 1800, "/workspace/Vexmoor"),
      CommandFinished(run, "vexo-test", "cargo test", 101, "failed",
                      "error: failed to run custom build command for `xgboost-sys`\n", 2100, t + 3900),
      CommandStarted(run, "vexo-brew", "brew install xgboost", t + 4100, "/workspace/Vexmoor"),
      CommandFinished(run, "vexo-brew", "brew install xgboost", 1, "failed", "Error: Cannot install in fixture mode\n",
                      420, t + 4520),
      ToolEvent(run, "vexo-review", "audit_reject", t + 4700, "path=src/error.rs", "failed", {"src/error.rs"},
                "File updated, but verification rejected the edit"),
      ProgressEvent(run, "Analysis completed", "Vexmoor analysis completed with local dependency blockers.", false,
                    t + 5000, {}),
      AssistantEvent(run,
                     "Vexmoor analysis complete. The project compiles with cargo check; tests are blocked locally by "
                     "the native XGBoost dependency.",
                     false, t + 5200),
  };
}

// The edit, the command and the review all fail. No closing progress step follows, so the final
// answer arrives with the task last reported as active.
std::vector<FixtureEvent> FailedCommandFixture() {
  const std::string run = "run-terminal-failed";
  const int64_t t = BaseTime();
  return {
      UserEvent(run, "исправь ошибки и покажи review state", t),
      ProgressEvent(run, "Risky edit", "Applying a risky edit fixture", true, t + 100, {"Patch file", "Run verification"}),
      ToolEvent(run, "failed-edit", "apply_patch", t + 250, "path=src/main.rs", "failed", {"src/main.rs"},
                "Failed edit: verification rejected"),
      CommandStarted(run, "failed-cmd", "brew install xgboost", t + 400, "/workspace/Vexmoor"),
      CommandFinished(run, "failed-cmd", "brew install xgboost", 1, "failed", "Error: Cannot install in fixture mode\n",
                      420, t + 820),
      ToolEvent(run, "failed-review", "audit_reject", t + 900, "path=src/main.rs", "failed", {"src/main.rs"},
                "Audit rejected unsafe edit"),
      AssistantEvent(run,
                     "The edit was rejected by verification, and the install command failed. Review and Errors should "
                     "stay visible.",
                     false, t + 1000),
  };
}

// The answer's text is computed when the fixture is requested, so it follows the slash command
// table instead of a stored copy.
std::vector<FixtureEvent> SlashMenuFixture() {
  const std::string run = "run-terminal-slash-menu";
  const int64_t t = BaseTime();
  return {UserEvent(run, "show slash menu audit", t), AssistantEvent(run, SlashMenuFixtureContent(), false, t + 100)};
}

// An agent that is there and does nothing: the slash menu's questions need one.
class IdleAgent : public AgentPort {
 public:
  // Reports success without ever calling the sink, so no reply text comes from this agent.
  base::Status Chat(const base::Context&, const ChatPrompt&, const ChatSink&) override { return base::Ok(); }
  void AbortCurrentSession() override {}
  std::string CreateSession() override { return std::string(kSession); }
  void SetMainSessionID(const std::string&) override {}
  PlanPort* Plans() override { return nullptr; }
  std::shared_ptr<config::ProvidersManager> Providers() override { return nullptr; }
};

// Join supplies the inner backticks and the outer pair closes the ends, so an empty list still
// yields two backticks.
std::string CodeList(const std::vector<std::string>& names) { return "`" + base::Join(names, "`, `") + "`"; }

// Takes the list by value and filters its own copy. A name that FindSlashCommand does not know is
// kept; only a known row marked DevOnly is dropped.
std::vector<std::string> WithoutDevOnly(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) {
    const SlashCommandSpec* row = FindSlashCommand(n);
    return row != nullptr && row->DevOnly;
  });
  return names;
}

}  // namespace

// Passing null brings the system clock back. Timelines already built keep their times.
void SetFixtureClock(FixtureClock clock) { g_clock = clock; }

base::Result<std::vector<FixtureEvent>> TerminalLabFixture(std::string_view name) {
  // Matching ignores case and outer spaces, so " Failed " finds "failed"; an empty or blank name
  // means the full timeline.
  std::string key = base::ToLower(base::TrimSpace(name));
  if (key.empty() || key == "all") return AllTimelineFixture();
  if (key == "slash" || key == "slash-menu") return SlashMenuFixture();
  if (key == "failed") return FailedCommandFixture();
  if (key == "vexmoor") return VexmoorFixture();
  // The message shows the name as the caller typed it, not the lowered key, and JSON quoting makes
  // quotes and control characters in it visible.
  return base::Fail(fmt::format("unknown terminal lab fixture {}", base::json::Dump(base::Json(std::string(name)))));
}

// The one failure reported is an unknown fixture name. A cancelled context or a queue that takes
// no more messages ends the replay early with success, so the caller cannot tell from the status
// whether every step was sent.
base::Status ReplayTerminalLabFixture(const base::Context& ctx, kit::Channel& queue, std::string_view name,
                                      double speed) {
  auto steps = TerminalLabFixture(name);
  if (!steps) return base::Fail(steps.error());
  // Zero, negative, infinite and NaN speeds all fall back to 1, which keeps the division below
  // meaningful.
  if (!std::isfinite(speed) || speed <= 0) speed = 1;
  for (auto& step : *steps) {
    if (step.Delay.count() > 0) {
      // A higher speed shortens the pause: 100 ms becomes 50 ms at speed 2 and 200 ms at speed
      // 0.5.
      const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(step.Delay.count()) / speed));
      if (!base::SleepContext(ctx, wait)) return base::Ok();
    }
    // A step without a message still costs its pause, then sends nothing.
    if (!step.Message.has_value()) continue;
    // The context is tested again because a step without delay skips the sleep that would have
    // noticed the end. The message can be moved out, since this call owns the list of steps.
    if (ctx.Done() || !queue.Send(std::move(step.Message))) return base::Ok();
  }
  return base::Ok();
}

std::string SlashMenuFixtureContent() {
  // Built directly instead of through NewModel, so the controller and the channel have to be
  // filled in by hand before suggestions are asked for.
  auto idle = std::make_unique<Model>();
  idle->Controller = std::make_shared<IdleAgent>();
  idle->MsgChan = std::make_shared<kit::Channel>(1);
  std::string out = "Slash menu fixture complete.\n\n";
  out += "Idle `/` popup:\n" + CodeList(idle->EnabledSlashCommandSuggestions("/")) + "\n\n";
  // The same model is asked again with only this flag changed, so any difference between the two
  // lists comes from the active run.
  idle->IsLoading = true;
  out += "Active run `/` popup:\n" + CodeList(idle->EnabledSlashCommandSuggestions("/")) + "\n\n";
  // These searches call the free function instead of the model, and developer-only commands are
  // filtered out of the result here.
  out += "Typed advanced search `/ver`:\n" + CodeList(WithoutDevOnly(SlashCommandSuggestions("/ver", false))) + "\n\n";
  out += "Alias search stays canonical:\n";
  out += fmt::format("- `/models` -> {}\n", CodeList(WithoutDevOnly(SlashCommandSuggestions("/models", false))));
  out += fmt::format("- `/ext` -> {}\n\n", CodeList(WithoutDevOnly(SlashCommandSuggestions("/ext", false))));
  // Describes an active run without a model, just to obtain the reason text. The lookup below is
  // dereferenced directly, so `/review` must stay in the command table.
  SlashContext running{.is_loading = true};
  out += fmt::format("Disabled reason:\nCommand `/review` is unavailable: {}\n\n",
                     SlashCommandDisabledReason(*FindSlashCommand("/review"), running));
  out += "Default `/help`:\n" + RenderSlashHelp("");
  // This list is fixed text, unlike the sections above it, and has to be edited by hand when these
  // commands change.
  out += "\n\n`/help all` includes advanced commands such as `/version`, `/usage`, `/checkpoint`, `/restore`, `/raw`, "
         "and `/ps`.";
  return out;
}

// Applies every step at once, ignoring the delays, and returns the final screen as plain text with
// one line per row.
std::string RenderTerminalLabSnapshot(const std::string& cwd, const std::vector<FixtureEvent>& steps, int width,
                                      int height, const ModelOptions& opts) {
  // Nothing in this function reads the channel, so its capacity grows with the number of steps and
  // leaves four places spare.
  auto model = NewModel(cwd, std::string(kLabModelName), std::make_shared<kit::Channel>(steps.size() + 4), nullptr, opts);
  // The limits come first because the model, the resize message and the frame must all use the
  // same size: a request for 40 by 10 is drawn at 60 by 24.
  width = std::max(width, 60);
  height = std::max(height, 24);
  model->TerminalWidth = width;
  model->TerminalHeight = height;
  (void)model->Update(kit::WindowSize{width, height});
  for (const auto& step : steps) {
    // Whatever Update returns is dropped, so follow-up work it may ask for is not run and the
    // picture depends on the steps alone.
    if (step.Message.has_value()) (void)model->Update(step.Message);
  }
  // Runs after the last step and before View, so that the viewport is brought up to date before
  // the screen is taken.
  model->UpdateViewport();
  kit::Screen screen = model->View();
  kit::Frame frame = kit::Frame::FromBlock(screen.body, width, height);
  std::string out;
  for (int r = 0; r < frame.height; ++r) {
    // Cells are joined as strings, since the text of one cell may be several bytes long. Spaces at
    // the end are cut, but a blank row still gives an empty line, so line numbers in the output
    // match screen rows.
    std::string line;
    for (int c = 0; c < frame.width; ++c) line += frame.At(r, c).text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace quorvane::tui
