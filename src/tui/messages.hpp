// The messages of the terminal UI besides the toolkit's own: what background work (chat
// runs, the host adapter, live mode, slash-command follow-ups) posts on the UI's
// channel or returns from a command, for the update loop to apply. A progress report
// travels as the protocol's TaskProgress record itself.
//
// A question carries its own reply slot: the asking task waits on it, the update loop
// answers it exactly once.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/events.hpp"

namespace quorvane::tui {

// One answer handed from the UI loop to a waiting task.
template <typename T>
class ReplySlot {
 public:
  // The first answer counts; later ones are ignored.
  void Answer(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  bool Answered() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  // Waits for the answer; nullopt when `ctx` ends first.
  std::optional<T> Wait(const base::Context& ctx) {
    uint64_t hook = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
      out = value_;
    }
    ctx.RemoveOnDone(hook);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// A chat message from live mode or the fixtures.
struct RemoteChatMessage {
  std::string Role;
  std::string Content;
  std::string Reasoning;
  bool IsStreaming = false;
  bool HasToolCalls = false;
  std::string Via;
  std::string SessionID;
  // The run that reported the message; empty for live mode's echo of a messenger's
  // text, which its run reports again once it starts.
  std::string RunID;
};

struct RemoteChatMsg {
  RemoteChatMessage Message;
};
struct RemoteInputMsg {
  std::string Content;
};
// A messenger's turn has ended (its answer, error or cancel went to the chat): live mode
// reports it once per turn, after everything the turn posted.
struct RemoteTurnEndMsg {
  bool Cancelled = false;  // the turn was stopped before it ended
};
// Live mode's status changed (a messenger connected, or another program holds its bot).
struct LiveStatusMsg {};
struct AskUserMsg {
  std::string Question;
  std::shared_ptr<ReplySlot<std::string>> RespChan;
};
struct AskUserChoiceMsg {
  std::string Question;
  std::vector<std::string> Choices;
  std::shared_ptr<ReplySlot<int>> RespChan;
};
struct LogMsg {
  std::string Level;
  std::string Text;
};
struct StreamMsg {
  std::string Content;
  bool Done = false;
  // The first text of an answer: the reply's header goes in front of it.
  bool Opens = false;
};
// What a chat run started from the prompt posts (its text, progress and end), marked
// with the run's number: once the user has cancelled the run, its late posts are
// dropped and its end only counts it out.
struct RunPostMsg {
  uint64_t Run = 0;
  std::any Post;
};
// A plan the model submitted: shown whole, with the question what to do with it.
struct PlanReviewMsg {
  std::string SessionID;
  std::string ArtifactID;
  std::string Path;
  std::string Title;
  std::string Content;
};
// What the user's decision on a submitted plan did.
struct PlanDecidedMsg {
  std::string Text;
};
// A run went on in another session (a hand-over's implementation session).
struct SessionMovedMsg {
  std::string SessionID;
};
struct SlashCmdResMsg {
  std::string Command;
  std::string Response;
  std::optional<base::Error> Error;
};
struct CommandEventMsg {
  protocol::CommandEvent Event;
};
struct ToolLifecycleMsg {
  protocol::ToolLifecycleEvent Event;
};
// Clears the history and starts replaying a development fixture (the lab's /demo).
struct DemoUpdateMsg {
  std::string Fixture;
};
struct TimelineNoticeMsg {
  std::string Kind, Title, Status, Detail, Path, LineRange, Output, Error;
  int64_t DurationMs = 0;
  int64_t Timestamp = 0;
  // A notice the user has to read (what to do next): it brings the scrollback's bottom
  // into view, as work starting does, finished or not.
  bool Followed = false;
};

}  // namespace quorvane::tui
