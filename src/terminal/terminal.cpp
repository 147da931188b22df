/*
 * Keeps the latest state under one mutex and shows it as the window title; the lock spans the
 * write, so titles appear in the order the states were set.
 */
#include "terminal/terminal.hpp"

#include <mutex>

#include "platform/console.hpp"

namespace quorvane::terminal {

namespace {
std::mutex mu;
AgentState current;
}  // namespace

void SetTerminalTitle(std::string_view state) {
  std::lock_guard lock(mu);
  current.assign(state);
  if (!platform::StdoutIsTerminal()) return;
  std::string seq = "\x1b]0;Quorvane ";
  seq += state;
  seq += '\a';
  platform::WriteStdout(seq);
}

AgentState CurrentAgentState() {
  std::lock_guard lock(mu);
  return current;
}

}  // namespace quorvane::terminal
