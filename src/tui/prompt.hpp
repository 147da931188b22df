// One prompt through a running daemon: dial, create the session, send the chat message,
// then print its stream (tui::StreamChat) until the daemon's reply.
//
//   auto st = tui::RunPrompt(ctx, {.server_addr = "localhost:5555", .session_id = "cli-default"},
//                            "fix the tests", [](std::string_view s) { WriteStdout(s); });
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tui/stream.hpp"

namespace quorvane::tui {

struct PromptOptions {
  std::string server_addr = "localhost:5555";
  std::string session_id = "cli-default";
  // The folder the prompt is for: a daemon that works in another one refuses it.
  std::string workspace;
  bool json = false;
  bool jsonl = false;
  bool terminal = false;  // standard output is a terminal
  // Answers the questions of the session during the chat; they are refused when empty.
  Approver approve;
};

// Dialling and creating the session are bounded by 10 seconds; the stream lasts as long
// as the agent works (until `ctx` ends). When `ctx` ends first (an interrupt), the run
// is aborted on the daemon ("abort_chat" with its session and run id) before the
// connection closes, and the prompt fails with a cancellation error that reads
// kCancelledByUser. A daemon that cannot be reached fails with
// "connect to daemon <addr>: <reason> (start it with `quorvane daemon start`)".
[[nodiscard]] base::Status RunPrompt(const base::Context& ctx, const PromptOptions& opts, const std::string& prompt,
                                     const WriteText& write);

}  // namespace quorvane::tui
