// The records of one agent run: the request a front end hands to the turn loop, the
// updates it gets back, and the one callback that receives every value a run reports
// (chat updates, progress cards, compaction events and tool lifecycle events) in the
// order the run produces them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/session/chat_view.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "provider/usage.hpp"

namespace quorvane::agent {

// One prompt.
struct ChatRequestInput {
  std::string SessionID;                      // "session_id"
  std::string Content;                        // "content"
  std::string Via;                            // "via", left out when empty
  bool PlanMode = false;                      // "plan_mode", left out when false
  int64_t MaxTurns = 0;                       // "max_turns", left out when 0
  std::string RunID;                          // "run_id", left out when empty
  std::vector<protocol::ContextFileAttachment> ContextFiles;  // "context_files"
  protocol::SandboxSpec Sandbox;                              // its members, flat: "batch_worker_id", ...
  std::vector<std::string> VerificationCommands;  // "verification_commands"
  // In process only, never read from or written to JSON: set by a front end when the
  // content is text a person typed, the only content whose injections get expanded.
  bool TypedByUser = false;
  // With TypedByUser: typed on a remote messenger, so its file mentions stay inside the
  // workspace and its command snippets are not run.
  bool TypedRemotely = false;
  bool operator==(const ChatRequestInput&) const = default;
};

// How a sub-agent's run is bounded and confined (subagent.hpp; the daemon's batch
// workers pass it through the handler); passed by value, so the caller's record never
// changes.
struct SubtaskRunOptions {
  int64_t MaxTurns = 0;   // bound on Chat calls and each call's turn limit; 0 or less: 15 calls
  bool ReadOnly = false;  // every request in plan mode; forced for "researcher"
  // The sub-agent's assistant messages are not passed on to the parent run.
  bool SuppressParentChatUpdates = false;
  // A batch worker's run (its BatchWorkerID set): its session gets the sandbox, and its
  // calls come "via" "batch_worker".
  protocol::SandboxSpec Sandbox;
  std::string AgentSessionID;  // not blank: the session to run in (reused when it exists)
  std::vector<std::string> VerificationCommands;
  bool operator==(const SubtaskRunOptions&) const = default;
};

// Whether a prompt that came `via` this way was typed on a remote messenger (a bot's
// chat or the cloud bridge), so it gets the remote policy (TypedRemotely).
bool IsRemoteVia(std::string_view via);

// One update of a run; exactly one of the three references is set.
struct ChatUpdate {
  std::string SessionID;                                   // "session_id"
  std::string RunID;                                       // "run_id", left out when empty
  std::optional<session::ChatMessage> Message;             // "message"
  std::optional<protocol::ContextStatus> ContextStatus;    // "context_status"
  std::optional<provider::UsageSnapshot> Usage;            // "usage"
};

using ChatValue = std::variant<ChatUpdate, protocol::TaskProgress, protocol::ContextCompactionEvent,
                               protocol::ToolLifecycleEvent>;
using ChatCallback = std::function<void(const ChatValue&)>;

// The run's callback as code inside the run reaches it: a shared handle stored in the
// run context under "chat_callback". Calls from several tasks are serialised (a task may
// call again from inside its own call), and once the run has ended (Close) the handle
// stays valid but drops every value, so a worker that outlives the run reaches nothing
// of the run's caller.
class ChatSink {
 public:
  explicit ChatSink(ChatCallback callback) : callback_(std::move(callback)) {}
  // False when the run has ended and the value went nowhere.
  bool Send(const ChatValue& v);
  void Close();

 private:
  std::recursive_mutex mu_;
  ChatCallback callback_;
  bool closed_ = false;
};

const base::ContextKey& ChatCallbackKey();
// The run's sink on the context, or null outside a run.
std::shared_ptr<ChatSink> ChatSinkOf(const base::Context& ctx);
base::Context WithChatSink(const base::Context& ctx, std::shared_ptr<ChatSink> sink);

base::Json ToJson(const ChatRequestInput& v);
base::Json ToJson(const ChatUpdate& v);
// Fails on a value that is not an object or a field of the wrong type.
[[nodiscard]] base::Result<ChatRequestInput> ChatRequestInputFromJson(const base::Json& j);

// A queued message as the prompt of its own run: its session (`session_id` when the
// record names none), run id, text, channel and attached files, typed by a person.
ChatRequestInput RequestFromQueued(const protocol::QueuedMessage& q, const std::string& session_id);

// The run's turn limit: 1 to 49 as given, anything else 50.
int64_t EffectiveMaxTurns(int64_t max_turns);
// The name of a run's progress card: "Agent activity" for an empty prompt, else the
// prompt cut to 60 bytes (at a code point) plus "...", then cut before a line break
// that comes after the first character.
std::string TaskNameFor(std::string_view prompt);
// The reply without its thinking spans and stray thinking tags, trimmed.
std::string VisibleAssistantContent(std::string_view text);
// A draft long or structured enough to stand as the run's answer.
bool SubstantialVisibleDraft(std::string_view text);

}  // namespace quorvane::agent
