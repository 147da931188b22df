// The slash commands that may be run from remote control (a messenger text relayed by
// the cloud bridge), and the test the bridge glue applies to every such text before
// anything runs: plain text always passes; a slash command passes only when its first
// word is one of
//   /status /sessions /queue /cancel /new /switch /steer /help
// exactly, case counting. Arguments are not looked at ("/steer add tests" passes).
#pragma once

#include <string_view>

namespace quorvane::remote {

// The answer to a remote text that would start a session while remote session starts
// are not allowed.
inline constexpr std::string_view kRemoteStartRefusal =
    "🔒 **Remote session start is disabled.** Enable `Allow remote messages to wake Halvo and start sessions` in "
    "Quorvane Settings, or link this messenger target to an existing session first.";

// True for a text that after trimming is empty or does not begin with "/", or whose
// first word is a remote-safe command.
bool IsSafeSlashCommand(std::string_view text);

}  // namespace quorvane::remote
