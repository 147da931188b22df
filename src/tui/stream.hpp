// Prints the stream of one chat, as the command-line client receives it from the
// daemon, until the reply to the chat's request: timeline lines and the assistant's text
// as it streams, shown once (then a rule), JSON lines (`jsonl`), or one JSON array at the
// end (`json`). Envelopes of other sessions are skipped in every mode.
//
//   auto st = tui::StreamChat(next, write, chat_id, {.session_id = "cli-default", .terminal = tty});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::tui {

// A question the agent asks the user during a chat ("ask_user", "ask_user_choice",
// "propose_edit"), as the daemon forwards it; answered with a "response" envelope under
// the question's id.
enum class ApprovalKind { kAskUser, kAskUserChoice, kProposeEdit };

struct ApprovalRequest {
  ApprovalKind kind = ApprovalKind::kAskUser;
  std::string id;        // the question's id, as text
  std::string question;  // "ask_user", "ask_user_choice"
  std::vector<std::string> choices;  // "ask_user_choice"
  std::string tool, path, description;  // "propose_edit"
};

// The question of an envelope of `session_id`; nullopt for any other envelope, for
// questions of another session or without one, and for questions without an id.
std::optional<ApprovalRequest> ApprovalOf(const base::Json& envelope, const std::string& session_id);
// The answer that refuses: "no", the index of the choice "No" (-1 when there is none),
// or a rejected edit.
base::Json RefusalFor(const ApprovalRequest& req);
// The "[approval] …" lines of a question; its texts are shown with visible control
// characters when `terminal` is set.
std::string RenderApproval(const ApprovalRequest& req, bool terminal);

// Gives the answer payload to a question.
using Approver = std::function<base::Json(const ApprovalRequest&)>;
// Writes one envelope to the daemon.
using SendEnvelope = std::function<base::Status(const std::string& id, const std::string& type,
                                                const base::Json& payload)>;

// What a stream heard before it ended.
struct StreamSeen {
  bool run = false;    // an event of the session's run (the daemon was working on it)
  bool reply = false;  // the daemon's reply to the prompt
};

struct StreamOptions {
  std::string session_id;  // envelopes naming another session are not shown
  bool json = false;
  bool jsonl = false;
  bool terminal = false;  // standard output is a terminal: styled Markdown, visible controls
  // Questions of this session are answered through `respond` with what `approve` gives
  // (RefusalFor when it is empty), so a run never waits on a client that cannot ask.
  // Without `respond` questions are only shown.
  Approver approve;
  SendEnvelope respond;
  // Filled as the stream goes: a failed reply with no event of the run before it is the
  // daemon's refusal to start it.
  StreamSeen* seen = nullptr;
};

// The next envelope; nullopt once the connection has closed; an error (the context's)
// ends the stream with it.
using NextEnvelope = std::function<base::Result<std::optional<base::Json>>()>;
using WriteText = std::function<void(std::string_view)>;

// What a prompt that was cancelled ends with, instead of an error: one line.
inline constexpr std::string_view kCancelledByUser = "Task cancelled by user.";  // interrupted here
inline constexpr std::string_view kCancelled = "Task cancelled.";  // stopped on the daemon, by another client
// A cancellation error that reads as `text`.
base::Error CancelledError(std::string_view text);

// Questions of the session (ApprovalOf) print their "[approval]" lines in text mode and
// are answered as StreamOptions says, in every mode.
// Fails with the reply's `error` text, "daemon connection closed before response", or
// the error of `next`; a run the daemon reports cancelled fails with a cancellation
// error that reads kCancelled.
[[nodiscard]] base::Status StreamChat(const NextEnvelope& next, const WriteText& write, const base::Json& chat_id,
                                      const StreamOptions& opts);

// Request ids compare by value whether sent as a number or a text: 12 and "12" match.
bool IdsEqual(const base::Json& a, const base::Json& b);

}  // namespace quorvane::tui
