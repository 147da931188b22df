// Prints the stream of one chat, as the command-line client receives it from the
// daemon, until the reply to the chat's request: timeline lines and the assistant's text
// (then its Markdown between two rules), JSON lines (`jsonl`), or one JSON array at the
// end (`json`). Envelopes of other sessions are skipped in every mode.
//
//   auto st = tui::StreamChat(next, write, chat_id, {.session_id = "cli-default", .terminal = tty});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::tui {

struct StreamOptions {
  std::string session_id;  // envelopes naming another session are not shown
  bool json = false;
  bool jsonl = false;
  bool terminal = false;  // standard output is a terminal: styled Markdown, visible controls
};

// The next envelope; nullopt once the connection has closed; an error (the context's)
// ends the stream with it.
using NextEnvelope = std::function<base::Result<std::optional<base::Json>>()>;
using WriteText = std::function<void(std::string_view)>;

// Fails with the reply's `error` text, "daemon connection closed before response", or
// the error of `next`.
[[nodiscard]] base::Status StreamChat(const NextEnvelope& next, const WriteText& write, const base::Json& chat_id,
                                      const StreamOptions& opts);

// Request ids compare by value whether sent as a number or a text: 12 and "12" match.
bool IdsEqual(const base::Json& a, const base::Json& b);

}  // namespace quorvane::tui
