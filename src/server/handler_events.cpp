/*
 * Turns the parts of a chat run's update and its separate records into named JSON events, handing
 * each to the caller's sink before returning and doing nothing when the sink is empty.
 */
#include "server/handler_events.hpp"

#include "base/json.hpp"

namespace quorvane::server {

using base::Json;

void PushChatUpdate(const ChatUpdateEvent& u, const ChatEventSink& sink) {
  if (!sink) return;
  if (u.message) {
    // A map on the wire: keys in lexicographic order.
    Json payload = Json::object();
    payload["message"] = *u.message;
    payload["run_id"] = u.run_id;
    payload["session_id"] = u.session_id;
    // Without a usage record the key is still written, as null, so a client finds the same four
    // keys in each chat_update. A record that is there goes out twice: here and alone as
    // usage_update.
    payload["usage"] = u.usage ? *u.usage : Json();
    sink("chat_update", payload);
  }
  if (u.context_status) sink("context_status", protocol::ToJson(*u.context_status));
  if (u.usage) sink("usage_update", *u.usage);
}

void PushRecord(const protocol::CommandEvent& ev, const ChatEventSink& sink) {
  if (sink) sink("command_event", protocol::ToJson(ev));
}
void PushRecord(const protocol::ToolLifecycleEvent& ev, const ChatEventSink& sink) {
  if (sink) sink("tool_lifecycle", protocol::ToJson(ev));
}
void PushRecord(const protocol::ContextCompactionEvent& ev, const ChatEventSink& sink) {
  if (sink) sink("context_compaction", protocol::ToJson(ev));
}
void PushRecord(const protocol::TaskProgress& ev, const ChatEventSink& sink) {
  if (sink) sink("task_progress", protocol::ToJson(ev));
}
void PushRecord(const protocol::CheckpointEvent& ev, const ChatEventSink& sink) {
  if (sink) sink("checkpoint_event", protocol::ToJson(ev));
}

}  // namespace quorvane::server
