// One prompt through a running daemon: dial, create the session, send the chat message,
// then print its stream (tui::StreamChat) until the daemon's reply.
//
//   auto st = tui::RunPrompt(ctx, {.server_addr = "localhost:5555", .session_id = "cli-default"},
//                            "fix the tests", [](std::string_view s) { WriteStdout(s); });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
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
  // What the stream heard (StreamOptions::seen).
  StreamSeen* seen = nullptr;
};

// Dialling and creating the session are bounded by 10 seconds; the stream lasts as long
// as the agent works (until `ctx` ends). When `ctx` ends first (an interrupt), the run
// is aborted on the daemon ("abort_chat" with its session and run id) before the
// connection closes, and the prompt fails with a cancellation error that reads
// kCancelledByUser. A daemon that cannot be reached fails with
// "connect to daemon <addr>: <reason> (start it with `quorvane daemon start`)".
[[nodiscard]] base::Status RunPrompt(const base::Context& ctx, const PromptOptions& opts, const std::string& prompt,
                                     const WriteText& write);

class DaemonClient;

// The interactive chat's connection: it stays open from one prompt to the next, so the
// questions of the work its prompts started (a background sub-agent, a swarm worker, a
// task's precondition) reach the chat while it is open, between prompts too. A reader
// task takes every envelope as it arrives.
//
//   auto link = ChatLink::Open(ctx, opts);                    // dial, create the session
//   (*link)->SetOnArrival([&] { wake_the_input_wait(); });
//   (*link)->Prompt(ctx, "fix it", write);                     // as RunPrompt, on this link
//   (*link)->AnswerWaiting(write);                              // questions that came meanwhile
class ChatLink {
 public:
  // Fails as RunPrompt does when the daemon cannot be reached or refuses the session.
  [[nodiscard]] static base::Result<std::unique_ptr<ChatLink>> Open(const base::Context& ctx,
                                                                     const PromptOptions& opts);
  ~ChatLink();
  ChatLink(const ChatLink&) = delete;
  ChatLink& operator=(const ChatLink&) = delete;

  // One prompt as RunPrompt runs it (its questions answered with opts.approve), on this
  // connection.
  [[nodiscard]] base::Status Prompt(const base::Context& ctx, const std::string& prompt, const WriteText& write);
  // Shows and answers the questions of the session that arrived while no prompt ran;
  // every other envelope is passed over. True when it answered one.
  bool AnswerWaiting(const WriteText& write);
  // Called on the reader's task as each envelope arrives (and once when the connection
  // closes), and at once when something arrived before; it must not block.
  void SetOnArrival(std::function<void()> fn);
  // True once the daemon closed the connection.
  bool Closed() const;

 private:
  ChatLink(std::unique_ptr<DaemonClient> client, PromptOptions opts);
  // The next envelope, waiting for it; nullopt once the connection has closed.
  base::Result<std::optional<base::Json>> Next(const base::Context& ctx);
  void Read(const base::Context& ctx);

  std::unique_ptr<DaemonClient> client_;
  PromptOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Json> arrived_;
  bool closed_ = false;
  std::function<void()> on_arrival_;
  base::TaskGroup reader_{"chat link"};
};

}  // namespace quorvane::tui
