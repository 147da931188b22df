// The chat and session requests: chat_message (a run, or a queued message while its
// session is busy), abort_chat, the chat view, the task board and plan decisions, the
// sessions (list, create, delete, hydrate, snapshot), usage, the context window, the
// queue of a session, and the command and tool lifecycle logs.
//
// A chat run goes through the settings family (SettingsRequests::AgentForRun) for a
// settled provider and the agent; the handler's busy set makes one run per session at
// a time. A session's queue runs in order, one message at a time, and what waits in it
// (after a failed run, or from before a restart) runs before a new message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "server/handler.hpp"

namespace quorvane::server {

struct RequestBasis;
class RouteTable;
class SettingsRequests;

class ChatRequests {
 public:
  // All three must outlive the family.
  ChatRequests(const RequestBasis& basis, SettingsRequests& settings, BusySessions& busy)
      : basis_(basis), settings_(settings), busy_(busy) {}
  void Register(RouteTable& routes);

  // Set before the first request.
  void SetCommandEventLog(std::filesystem::path path) { command_log_ = std::move(path); }
  void SetSessionStore(SessionStore* store) { sessions_ = store; }

 private:
  void HandleChat(const RPCMessage& msg, ResponseWriter& w);
  // Queues the request when its session is busy (answered, true); else marks the
  // session busy and returns false. When messages still wait in the idle session's
  // queue, the request is queued behind them and `behind` names its queued message.
  bool QueueIfBusy(const RPCMessage& msg, ResponseWriter& w, Agent& agent, const agent::ChatRequestInput& request,
                   const std::string& delivery, std::optional<std::string>& behind);
  // Runs the request (at once, or in its turn behind the messages waiting before it),
  // then what was queued for its session meanwhile, and answers.
  void RunAndDrain(const RPCMessage& msg, ResponseWriter& w, Agent& agent, const agent::ChatRequestInput& request,
                   const std::optional<std::string>& behind);
  // Runs the session's queue by the session's rule until none waits, then unmarks the
  // session; `own`, the request's queued message, runs as the request, and its result
  // (returned) is the request's answer.
  [[nodiscard]] base::Status DrainQueue(Agent& agent, const agent::ChatRequestInput& request,
                                        const std::optional<std::string>& own, const ChatEventSink& sink,
                                        ResponseWriter& w);
  // The context a chat runs under: its run, once registered for aborts, lets later
  // stops of its session start (MarkServedChatStoppable).
  base::Context StoppableRoot() const;
  void HandleAbort(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetState(const RPCMessage& msg, ResponseWriter& w);
  void HandleSetColumn(const RPCMessage& msg, ResponseWriter& w);
  void HandleCommandEvents(const RPCMessage& msg, ResponseWriter& w);
  void HandleListSessions(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetUsage(const RPCMessage& msg, ResponseWriter& w);
  void HandleCreateSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleHydrateSession(const RPCMessage& msg, ResponseWriter& w);
  void HandleSessionSnapshot(const RPCMessage& msg, ResponseWriter& w);
  void HandleContextStatus(const RPCMessage& msg, ResponseWriter& w);
  void HandleCompactContext(const RPCMessage& msg, ResponseWriter& w);
  void HandleUpdateQueued(const RPCMessage& msg, ResponseWriter& w);
  void HandleDeleteQueued(const RPCMessage& msg, ResponseWriter& w);
  void HandleToolLifecycle(const RPCMessage& msg, ResponseWriter& w);
  void HandleGetTasks(const RPCMessage& msg, ResponseWriter& w);
  void HandlePlanDecision(const RPCMessage& msg, ResponseWriter& w);

  const RequestBasis& basis_;
  SettingsRequests& settings_;
  BusySessions& busy_;
  std::filesystem::path command_log_;
  SessionStore* sessions_ = nullptr;
};

}  // namespace quorvane::server
