// The terminal window title, showing the agent's state.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::terminal {

// The state shown in the window title.
using AgentState = std::string;
inline constexpr std::string_view kWorking = "✦ Working…";
inline constexpr std::string_view kActionRequired = "✋ Action Required";
inline constexpr std::string_view kReady = "◇ Ready";

// Remembers the state and, when standard output is a terminal, sets the window title
// to "Quorvane <state>" (ESC ]0; ... BEL). Nothing is written when standard output is
// not a terminal or its state cannot be read.
void SetTerminalTitle(std::string_view state);

// The state most recently set; empty before the first call.
AgentState CurrentAgentState();

}  // namespace quorvane::terminal
