// The events a chat run pushes to its client, in wire form. The binding of the agent
// turns each value its run reports into calls of the run's ChatEventSink through these.
#pragma once

#include <string>

#include "base/json_fwd.hpp"
#include "protocol/events.hpp"
#include "server/handler.hpp"

namespace quorvane::server {

// One update of a run, its parts already in wire form; a null part is missing. The
// parts must outlive the call.
struct ChatUpdateEvent {
  std::string session_id;
  std::string run_id;
  const base::Json* message = nullptr;                      // the chat message record
  const protocol::ContextStatus* context_status = nullptr;  // the window's fill level
  const base::Json* usage = nullptr;                        // the usage snapshot record
};

// Sends up to three events, in this order and each only when its part is there:
// "chat_update" {"message", "run_id", "session_id", "usage"} (usage null when absent),
// "context_status" (the status record), "usage_update" (the usage record).
void PushChatUpdate(const ChatUpdateEvent& update, const ChatEventSink& sink);

// The record events of a run: "command_event", "tool_lifecycle", "context_compaction",
// "task_progress", "checkpoint_event", each with its record as payload.
void PushRecord(const protocol::CommandEvent& ev, const ChatEventSink& sink);
void PushRecord(const protocol::ToolLifecycleEvent& ev, const ChatEventSink& sink);
void PushRecord(const protocol::ContextCompactionEvent& ev, const ChatEventSink& sink);
void PushRecord(const protocol::TaskProgress& ev, const ChatEventSink& sink);
void PushRecord(const protocol::CheckpointEvent& ev, const ChatEventSink& sink);

}  // namespace quorvane::server
