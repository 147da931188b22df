// Scripted agent runs for the development lab: each step pairs the message the UI would
// receive in process with the envelope a daemon client would receive for the same event,
// and a delay for paced replay. Four fixtures: "all" (every timeline family), "vexmoor"
// (a sample project), "failed" and "slash-menu".
//
//   auto steps = TerminalLabFixture("vexmoor");          // 14 steps
//   auto st = ReplayTerminalLabFixture(ctx, *chan, "failed", 4.0);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"
#include "tui/kit/program.hpp"
#include "tui/model.hpp"

namespace quorvane::tui {

struct FixtureEvent {
  std::chrono::nanoseconds Delay{0};
  kit::Msg Message;                                  // empty: none
  std::optional<protocol::RPCMessage> RPCMessage;  // no id, no error
};

// The fixtures' base time (Unix milliseconds); null: the clock's now. Tests fix it so
// that steps and snapshots come out the same on every run.
using FixtureClock = int64_t (*)();
void SetFixtureClock(FixtureClock clock);

// The steps of the fixture named (trimmed, any case): "" or "all", "slash" or
// "slash-menu", "failed", "vexmoor"; any other name fails with
// `unknown terminal lab fixture "<name as typed>"`.
[[nodiscard]] base::Result<std::vector<FixtureEvent>> TerminalLabFixture(std::string_view name);

// Puts the fixture's UI messages on `queue`, each after its delay divided by `speed`
// (a speed that is not a finite number above 0 counts as 1); waits while the queue is
// full. Ends early, without an error, when `ctx` ends or the queue is closed.
[[nodiscard]] base::Status ReplayTerminalLabFixture(const base::Context& ctx, kit::Channel& queue,
                                                    std::string_view name, double speed);

// The text of the slash-menu fixture's answer.
std::string SlashMenuFixtureContent();

// The UI's final frame after every step of `steps`, drawn headless at `width` x
// `height` (at least 60 x 24) for the lab model in `cwd`; as plain text.
std::string RenderTerminalLabSnapshot(const std::string& cwd, const std::vector<FixtureEvent>& steps, int width,
                                      int height, const ModelOptions& opts = {});

}  // namespace quorvane::tui
