// The hidden development group: `dev terminal-lab` replays the UI's scripted fixtures,
// as the daemon envelopes they stand for (--jsonl), as the UI's final frame
// (--snapshot) or live in the full-screen UI.
#include <fmt/core.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cmd/command_kit.hpp"
#include "platform/tty.hpp"
#include "tui/fixtures.hpp"
#include "tui/kit/program.hpp"
#include "tui/model.hpp"

namespace quorvane::cmd {
namespace {

// Looks up a named fixture once and sends it down one of three paths: JSON lines, one rendered
// frame or a live UI. The first two append their text to the invocation's output, while the live
// path takes over the terminal and hands back only a status. On that path a replay task and the UI
// share one channel, created with this capacity: the task sends notices and fixture steps in, and
// the model reads them out. Numeric flags arrive as text and are parsed before any drawing starts.
constexpr size_t kLiveQueue = 256;

// from_chars stops at the first character it cannot use and still reports success, so the end
// pointer has to be compared too: "1.5x" yields 1.5 but stops at the x and is refused. Empty text
// fails through the error code.
base::Result<double> NumberFlag(const Invocation& in, const std::string& name) {
  const std::string& text = in.Flag(name);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(fmt::format("invalid argument \"{}\" for \"--{}\" flag", text, name));
  }
  return v;
}

// Same full-match rule as NumberFlag, for integers: "12.5" stops at the dot and is refused, and a
// number too large for int fails through the error code rather than wrapping.
base::Result<int> WholeFlag(const Invocation& in, const std::string& name) {
  const std::string& text = in.Flag(name);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(fmt::format("invalid argument \"{}\" for \"--{}\" flag", text, name));
  }
  return v;
}

// The live lab: the UI over a queue the replay task fills; it stays open after the
// fixture until the user leaves.
base::Status RunTerminalLabTUI(const base::Context& ctx, const std::string& cwd, const std::string& fixture,
                               bool no_alt_screen, double speed) {
  // Opened before anything is redirected or started, so a process without a usable terminal fails
  // with nothing to undo.
  auto tty = platform::Tty::OpenStdio();
  if (!tty) return base::Fail(tty.error());
  // The screen belongs to the UI: the log goes nowhere meanwhile.
  auto quiet = platform::StderrRedirect::To("");
  // Follows the redirect above, so log lines sent to standard error do not land on the UI's
  // screen.
  base::log::UseStderr();

  // Shared ownership lets the replay task keep the channel alive through its own captured copy.
  auto queue = std::make_shared<tui::kit::Channel>(kLiveQueue);
  auto model = tui::NewModel(cwd, std::string(tui::kLabModelName), queue, nullptr);
  base::TaskGroup tasks("terminal-lab", ctx);
  // The captures are copies, so the task does not lean on this function's parameters.
  tasks.Spawn("fixture replay", [queue, fixture, speed](const base::Context& c) {
    (void)queue->Send(tui::TimelineNoticeMsg{.Kind = "Terminal Dev Lab",
                                             .Title = "Terminal Dev Lab",
                                             .Status = "running",
                                             .Detail = "Replaying fixture " + fixture,
                                             .Timestamp = base::UnixMilli()});
    // The task has no status to return, so a failed replay is shown as a notice in the timeline;
    // the command's own result comes from the UI program alone.
    if (auto st = tui::ReplayTerminalLabFixture(c, *queue, fixture, speed); !st) {
      (void)queue->Send(tui::TimelineNoticeMsg{.Kind = "Errors",
                                               .Title = "Errors",
                                               .Status = "failed",
                                               .Error = st.error().message(),
                                               .Timestamp = base::UnixMilli()});
    }
    // A cancelled replay ends without the closing notice, since the user has already left or the
    // command is being stopped.
    if (c.Done()) return;
    (void)queue->Send(tui::TimelineNoticeMsg{.Kind = "Terminal Dev Lab",
                                             .Title = "Terminal Dev Lab",
                                             .Status = "completed",
                                             .Detail = "Fixture complete. Press Ctrl+C to exit.",
                                             .Timestamp = base::UnixMilli(),
                                             .Followed = true});
  });
  // Ownership of the terminal moves here; tty must not be used after this line.
  auto terminal = tui::kit::NewTtyTerminal(std::move(*tty));
  base::Status ran = base::Ok();
  // Turning an exception into a failed status lets control reach the cancel and join below, and
  // the error is reported like any other.
  try {
    ran = tui::kit::Program(*model, *terminal, {.modes = {.alt_screen = !no_alt_screen, .bracketed_paste = true}})
              .Run(ctx);
  } catch (const std::exception& e) {
    ran = base::Fail(e.what());
  }
  // The model closed the queue on quit, so a replay waiting on it is released.
  tasks.Cancel();
  // Join waits for the task, so the cancel has to come first: a user who quits halfway could
  // otherwise wait for the rest of the replay.
  tasks.Join();
  return ran;
}

// The order of the tests sets the precedence: --jsonl wins over --snapshot, and the live UI runs
// when neither is given.
base::Status RunTerminalLab(Invocation& in) {
  const std::string fixture = in.Flag("fixture");
  auto steps = tui::TerminalLabFixture(fixture);
  if (!steps) return base::Fail(steps.error());
  if (in.Switch("jsonl")) {
    for (const auto& step : *steps) {
      // Steps without an RPC message are skipped, so there can be fewer lines than steps.
      if (step.RPCMessage) in.out += base::json::Dump(protocol::ToJson(*step.RPCMessage)) + "\n";
    }
    return base::Ok();
  }
  auto speed = NumberFlag(in, "speed");
  if (!speed) return base::Fail(speed.error());
  if (!in.Switch("snapshot")) {
    return RunTerminalLabTUI(in.ctx, in.opts.cwd, fixture, in.Switch("no-alt-screen"), *speed);
  }
  auto width = WholeFlag(in, "width");
  if (!width) return base::Fail(width.error());
  auto height = WholeFlag(in, "height");
  if (!height) return base::Fail(height.error());
  // Declared outside the block so the frame outlives the redirect, which ends at the closing
  // brace.
  std::string text;
  {
    // The log says nothing while the frame is drawn.
    auto quiet = platform::StderrRedirect::To("");
    text = tui::RenderTerminalLabSnapshot(in.opts.cwd, *steps, *width, *height);
  }
  // Matches sequences that open with ESC and a bracket, up to their final letter or symbol, so a
  // red word coded as ESC[1;31m, red, ESC[0m comes out as plain "red". Being static, the pattern
  // is compiled once.
  static const re2::RE2 kControl(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  re2::RE2::GlobalReplace(&text, kControl, "");
  // An empty frame also gets a line break, so the output always ends on a finished line.
  if (!text.ends_with("\n")) text += "\n";
  in.out += text;
  return base::Ok();
}

}  // namespace

CommandSpec NewDevCommand() {
  // Defaults are written as text because they go through the same parsers as typed values; one for
  // speed, width or height must parse completely. The entries marked true are the ones read with
  // Switch instead of Flag.
  CommandSpec lab{.name = "terminal-lab",
                  .description = "Replay terminal timeline fixtures",
                  .flags = {{"fixture", "fixture: all, vexmoor, failed, slash-menu", "all"},
                            {"speed", "replay speed multiplier", "1"},
                            {"no-alt-screen", "run TUI without alternate screen", "", true},
                            {"snapshot", "print final terminal frame and exit", "", true},
                            {"jsonl", "print fixture RPC messages as JSONL and exit", "", true},
                            {"width", "snapshot terminal width", "100"},
                            {"height", "snapshot terminal height", "120"}},
                  .run = RunTerminalLab};
  return CommandSpec{
      .name = "dev", .description = "Internal development tools", .subcommands = {lab}, .hidden = true};
}

}  // namespace quorvane::cmd
