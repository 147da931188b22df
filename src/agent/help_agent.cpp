/*
 * Decides by plain substring search whether a prompt is about the tool, and supplies a fixed
 * system prompt for that case.
 */
#include "agent/help_agent.hpp"

#include "base/text.hpp"

namespace quorvane::agent {

// Keywords must be in lower case, because they are compared with a lower-cased prompt; one holding
// a capital could never match.
HelpAgent::HelpAgent()
    : keywords_{"how do i", "how to", "what is", "help with", "/commands", "quorvane",
                "config",   "settings", "usage", "tutorial", "guide"} {}

// Keywords are found inside words too: "Reconfigure it" matches through "config". The two exact
// forms allow nothing around them, so "/help me" matches neither them nor a default keyword. An
// empty keyword would match every prompt.
bool HelpAgent::IsHelpQuery(std::string_view prompt) const {
  const std::string p = base::ToLower(prompt);
  if (p == "/help" || p == "?") return true;
  for (const auto& k : keywords_) {
    if (p.find(k) != std::string::npos) return true;
  }
  return false;
}

std::string HelpAgent::GetSystemPrompt() const {
  return "You are the Quorvane CLI Help Agent.\n"
         "Your goal is to help users use and configure the Quorvane CLI tool and understand its features.\n"
         "You have access to the full documentation of Quorvane.\n"
         "\n"
         "Key Features to explain if asked:\n"
         "- **Modes**: Plan (read-only), Act (execution).\n"
         "- **Commands**: /help, /status, /version, /login, /provider, /model, /apikey, /permissions, /mcp, /halvo, "
         "/clear, /stop, /theme, /exit.\n"
         "- **Workflow**: Auto-approval, safe guard, tool usage.\n"
         "- **TUI**: ? shows shortcuts, Alt+M opens model selection, Alt+P opens provider selection, Ctrl+C "
         "interrupts an active run or exits when idle.\n"
         "\n"
         "If the user asks a general coding question or a question about their own project, politely explain that "
         "you are the Help Agent and hand back to the main assistant if needed, or answer when the question is "
         "about Quorvane's capabilities in that area.\n";
}

}  // namespace quorvane::agent
