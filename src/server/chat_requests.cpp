/*
 * Serves the chat requests: it runs, queues and stops prompts, and reads or changes sessions,
 * queued messages, tasks and plans. A prompt passes HandleChat's refusals and strict decoding,
 * then QueueIfBusy either queues it or marks its session busy. RunAndDrain runs a marked request,
 * and DrainQueue goes on with the waiting messages until it unmarks the session. The busy marks
 * and their queue lock are what concurrent requests share, and they keep a session to one run at a
 * time. Some other handlers answer without an agent, from defaults or the session store; the rest
 * stop when there is none.
 */
#include "server/chat_requests.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/aborts.hpp"
#include "agent/session/session.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "keepawake/keepawake.hpp"
#include "server/command_events.hpp"
#include "server/hub.hpp"
#include "server/payload.hpp"
#include "server/requests.hpp"
#include "server/settings_requests.hpp"

namespace quorvane::server {
namespace {

using base::Json;

using detail::Blank;
using detail::LooseText;
using detail::PayloadObject;
using detail::ReadBool;
using detail::ReadText;
using detail::Sorted;

// The payload of a chat message, read strictly; an attached file that does not decode
// is dropped with a warning.
struct ChatPayload {
  agent::ChatRequestInput request;
  std::string delivery;
};

base::Result<ChatPayload> DecodeChat(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  if (!obj) return base::Fail(obj.error());
  ChatPayload p;
  agent::ChatRequestInput& r = p.request;
  // All six reads are done before the loop looks at the first status, because the list is built
  // first. The error returned is the first in this order, not the first in the payload.
  for (auto st : {ReadText(*obj, "content", r.Content), ReadText(*obj, "session_id", r.SessionID),
                  ReadText(*obj, "via", r.Via), ReadText(*obj, "run_id", r.RunID),
                  ReadText(*obj, "delivery", p.delivery), ReadBool(*obj, "plan_mode", r.PlanMode)}) {
    if (!st) return base::Fail(st.error());
  }
  // A missing or null list is fine and one of another kind fails the message, while a single bad
  // entry inside it is only dropped. Of three files with an unreadable second one, the first and
  // third are kept in their order.
  if (const Json* f = base::json::Find(*obj, "context_files", true); f && !f->is_null()) {
    if (!f->is_array()) return base::Fail("payload.context_files: expected array");
    for (const auto& item : *f) {
      base::json::Reader reader("context_files");
      protocol::ContextFileAttachment file;
      reader.Document(item, file);
      if (reader.ok()) {
        r.ContextFiles.push_back(std::move(file));
      } else {
        base::log::Warnf("dropping a context file that does not decode: {}", reader.status().error());
      }
    }
  }
  // A client's prompt is text a person typed; one relayed from a messenger was typed
  // remotely.
  r.TypedByUser = true;
  // Comes after the reads above, since it depends on the Via they fill in.
  r.TypedRemotely = agent::IsRemoteVia(r.Via);
  return p;
}

// Payload records of the requests that decode strictly.
struct HydratePayload {
  std::string session_id;
  std::vector<protocol::Message> messages;
};
void Read(base::json::Reader& r, const Json& j, HydratePayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "messages", v.messages);
}

// Used both to edit and to delete a queued message; a deletion decodes the content too but does
// not use it.
struct QueuedEditPayload {
  std::string session_id;
  std::string message_id;
  std::string content;
};
void Read(base::json::Reader& r, const Json& j, QueuedEditPayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "message_id", v.message_id);
  r.Field(j, "content", v.content);
}

// The decision is kept as the client wrote it. The agent returns the normalized form, and that is
// the one sent back.
struct PlanDecisionPayload {
  std::string session_id;
  std::string artifact_id;
  std::string path;
  std::string decision;
};
void Read(base::json::Reader& r, const Json& j, PlanDecisionPayload& v) {
  r.Field(j, "session_id", v.session_id);
  r.Field(j, "artifact_id", v.artifact_id);
  r.Field(j, "path", v.path);
  r.Field(j, "decision", v.decision);
}

template <typename T>
base::Result<T> DecodePayload(const RPCMessage& msg) {
  return protocol::Decode<T>(msg.Payload.text, "payload");
}

// The payload's session id where decoding failures are ignored; empty when unreadable.
std::string LooseSessionID(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  return obj ? LooseText(*obj, "session_id") : std::string();
}

// Replaces only an empty id; one made of spaces passes through unchanged and is left to the
// caller's own checks.
std::string OrDefault(std::string session_id) { return session_id.empty() ? "default" : session_id; }

// An integer `limit` of the payload; 0 when missing, unreadable or not an integer.
int64_t LooseLimit(const RPCMessage& msg) {
  auto obj = PayloadObject(msg);
  if (!obj) return 0;
  const Json* l = base::json::Find(*obj, "limit", true);
  return l && l->is_number_integer() ? l->get<int64_t>() : 0;
}

// The refusal of a request whose client works in a folder other than the daemon's (its
// "workspace", when it sends one): the daemon never edits a folder the user did not
// name. nullopt when the folders are one.
std::optional<std::string> OtherWorkspace(const RPCMessage& msg, const std::string& own) {
  auto obj = PayloadObject(msg);
  const std::string asked = obj ? LooseText(*obj, "workspace") : std::string();
  // The test needs both folders: a client that names none is let through, and so is any client
  // when the daemon has no workspace.
  if (asked.empty() || own.empty()) return std::nullopt;
  // Symbolic links are resolved, so a folder and a link to it count as one. weakly_canonical also
  // accepts a path whose last parts do not exist. If it fails, the path is only tidied as text, so
  // /a/./b still equals /a/b.
  auto real = [](const std::string& dir) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(dir), ec);
    return ec ? std::filesystem::path(dir).lexically_normal() : p;
  };
  if (real(asked) == real(own)) return std::nullopt;
  return fmt::format(
      "this daemon works in {}, not in {}: run the prompt from {}, or start a daemon in {} on a port of its own "
      "(quorvane daemon start --port <port>) and name it with --server-addr",
      own, asked, own, asked);
}

}  // namespace

void ChatRequests::Register(RouteTable& routes) {
  routes.Add("chat_message", this, &ChatRequests::HandleChat);
  routes.Add("abort_chat", this, &ChatRequests::HandleAbort);
  routes.Add("get_state", this, &ChatRequests::HandleGetState);
  routes.Add("set_column", this, &ChatRequests::HandleSetColumn);
  routes.Add("get_command_events", this, &ChatRequests::HandleCommandEvents);
  routes.Add("list_sessions", this, &ChatRequests::HandleListSessions);
  routes.Add("delete_session", this, &ChatRequests::HandleDeleteSession);
  routes.Add("create_session", this, &ChatRequests::HandleCreateSession);
  routes.Add("get_usage", this, &ChatRequests::HandleGetUsage);
  routes.Add("hydrate_session", this, &ChatRequests::HandleHydrateSession);
  routes.Add("get_session_snapshot", this, &ChatRequests::HandleSessionSnapshot);
  routes.Add("get_context_status", this, &ChatRequests::HandleContextStatus);
  routes.Add("compact_context_now", this, &ChatRequests::HandleCompactContext);
  routes.Add("update_queued_message", this, &ChatRequests::HandleUpdateQueued);
  routes.Add("delete_queued_message", this, &ChatRequests::HandleDeleteQueued);
  routes.Add("get_tool_lifecycle_events", this, &ChatRequests::HandleToolLifecycle);
  routes.Add("get_tasks", this, &ChatRequests::HandleGetTasks);
  routes.Add("plan_decision", this, &ChatRequests::HandlePlanDecision);
}

void ChatRequests::HandleChat(const RPCMessage& msg, ResponseWriter& w) {
  std::string content;
  // Read loosely just for the log, so a message that is refused further down still appears there
  // with its text.
  if (auto obj = PayloadObject(msg)) content = LooseText(*obj, "content");
  base::log::Printf("Received chat message: {}", content);
  // A session that could never be saved is refused before anything runs.
  if (auto id = agent::session::CheckSessionID(OrDefault(LooseSessionID(msg))); !id) {
    w.Send(ResponseFailure(msg, id.error().message()));
    return;
  }

  // Tested before the agent is asked for and before the session is marked or queued, so a refusal
  // here leaves nothing to undo.
  if (auto other = OtherWorkspace(msg, basis_.Workspace())) {
    w.Send(ResponseFailure(msg, *other));
    return;
  }
  auto agent = settings_.AgentForRun();
  if (!agent) {
    w.Send(ResponseFailure(msg, agent.error().message()));
    return;
  }
  auto decoded = DecodeChat(msg);
  if (AnsweredFailure(decoded, msg, w, "Invalid payload: ")) return;
  agent::ChatRequestInput request = std::move(decoded->request);
  // Must give the same id as the check at the top, because the busy mark and the queue both go by
  // it.
  if (request.SessionID.empty()) request.SessionID = "default";
  // Holds the id of this request's own queue entry when older messages have to run first. Left
  // empty, the request runs directly.
  std::optional<std::string> behind;
  if (QueueIfBusy(msg, w, **agent, request, decoded->delivery, behind)) return;
  RunAndDrain(msg, w, **agent, request, behind);
}

// Returns true when the request has been answered here, either as queued or as failed. False means
// that the session is now marked busy for this request, and the caller has to run it and see that
// the mark is cleared. For an idle session with two messages waiting, the request is marked,
// queued as well, and returned as false with `behind` set.
bool ChatRequests::QueueIfBusy(const RPCMessage& msg, ResponseWriter& w, Agent& agent,
                               const agent::ChatRequestInput& request, const std::string& delivery,
                               std::optional<std::string>& behind) {
  // The busy test and the marking are one step, so two messages for one idle session
  // give one run and one queued message.
  std::optional<base::Result<protocol::QueuedMessage>> queued;
  // Any letter case will do, so "Steer" counts too; another value, or none, queues the message in
  // the ordinary way.
  const bool steer = base::ToLower(delivery) == "steer";
  {
    // Queueing for a busy session and a run's last look at its queue exclude each other,
    // so a message is never queued after that look found nothing.
    std::lock_guard q(busy_.QueueLock());
    // TryMark both tests and marks. If it fails, the running request's drain will pick the message
    // up. If it succeeds and nothing waits, `behind` stays empty; it also stays empty when
    // queueing behind older messages fails, and then the request runs at once, ahead of them.
    if (!busy_.TryMark(request.SessionID, request.RunID)) {
      queued = agent.Enqueue(request, steer);
    } else if (agent.HasQueuedMessages(request.SessionID)) {
      // Messages still waiting from before (a run that failed, a restart) go first: this
      // one takes its place behind them and runs in its turn.
      if (auto own = agent.Enqueue(request, steer)) behind = own->ID;
    }
  }
  // The optional and the result inside it say different things: an empty optional means the
  // session was marked for this request, while a held error means it was busy and the message
  // could not be queued. The queue lock is already released here, so no answer is sent while
  // holding it.
  if (!queued) return false;
  if (!*queued) {
    // Never a second run on a busy session.
    w.Send(ResponseFailure(msg, queued->error().message()));
    return true;
  }
  // This is the final answer for a queued request. Its output comes later, through the request
  // whose drain runs it.
  w.Send(Reply(msg, "message_queued",
               Sorted({{"session_id", Json(request.SessionID)},
                       {"run_id", Json(request.RunID)},
                       {"message", protocol::ToJson(**queued)}})));
  return true;
}

// Called anew for each run, the drained ones included, and built from the root context and not
// from the previous run's, so each run has a notice of its own. The callback captures nothing and
// therefore depends on no local of the caller.
base::Context ChatRequests::StoppableRoot() const {
  return agent::WithAbortableNotice(basis_.root, [] { MarkServedChatStoppable(); });
}

// Expects the session to be marked busy already. The mark is cleared on both ways out: here when
// the first run fails, and in DrainQueue's idle callback otherwise.
void ChatRequests::RunAndDrain(const RPCMessage& msg, ResponseWriter& w, Agent& agent,
                               const agent::ChatRequestInput& request, const std::optional<std::string>& behind) {
  const std::string& session_id = request.SessionID;
  // Holds the writer by reference, so it must not be used after this call. The events carry no
  // request id; only the final answer is built as a reply to the message.
  ChatEventSink sink = [&w](const std::string& type, const Json& payload) {
    RPCMessage ev;
    ev.Type = type;
    ev.Payload = protocol::EncodeRPC(payload);
    w.Send(ev);
  };
  // Covers the drain as well as the first run, and is stopped before the answer is sent.
  auto guard = keepawake::Start();
  // Queued behind others, the request runs in its turn of the drain. A stop of this
  // session may start once a run is registered, before its prompt is built (snippets
  // and converters can take long).
  auto result = behind ? base::Status() : agent.Chat(StoppableRoot(), request, sink);
  // With `behind` set nothing has run yet, and the default status has to count as success to reach
  // the drain. Without it the request has already run, and the drain returns success whatever
  // becomes of the other messages, so their failures do not change this answer.
  if (result) {
    result = DrainQueue(agent, request, behind, sink, w);  // unmarks the session as it ends
  } else {
    // After a failed run the waiting messages are not started. The next message for this session
    // finds them in QueueIfBusy and takes its place behind them.
    busy_.Set(session_id, request.RunID, false);  // the queue stays for a later run
  }
  guard.Stop();
  if (!result) {
    base::log::Printf("Chat error: {}", result.error());
    w.Send(ResponseFailure(msg, result.error().message()));
    return;
  }
  w.Send(Reply(msg, "response", Sorted({{"status", Json("done")}})));
}

// Returns the outcome of the request's own message when `own` names one, and success otherwise.
// Failures of other messages are sent as events and do not show in the return value.
base::Status ChatRequests::DrainQueue(Agent& agent, const agent::ChatRequestInput& request,
                                      const std::optional<std::string>& own, const ChatEventSink& sink,
                                      ResponseWriter& w) {
  // The session's rule: one message at a time, those not yet run staying in the
  // session file, a failed one pushed and the next run. The session stays marked
  // through the drain, each run's id in the mark, and is unmarked under the queue lock
  // together with the look that finds the queue empty: a message queued meanwhile runs
  // in this drain, one arriving after that look starts a run of its own.
  const std::string& session_id = request.SessionID;
  base::Status own_result;
  const auto is_own = [&](const protocol::QueuedMessage& q) { return own && q.ID == *own; };
  // The callbacks refer to locals of this call, own_result among them, so RunQueued has to be
  // finished with them when it returns.
  agent.RunQueued(
      session_id,
      [&](const protocol::QueuedMessage& q) -> base::Status {
        if (is_own(q)) {
          // The request's own message runs as it was sent; its result is the request's
          // answer.
          busy_.Set(session_id, request.RunID, true);
          // Kept as well as returned: the queue needs the status to settle this entry, and the
          // caller needs it as the answer once later messages have run.
          own_result = agent.Chat(StoppableRoot(), request, sink);
          return own_result;
        }
        // The request is rebuilt from what was stored with the message, and the mark is changed to
        // its run id before the run starts, so it does not go on naming the run before.
        agent::ChatRequestInput next = agent::RequestFromQueued(q, session_id);
        busy_.Set(session_id, next.RunID, true);
        return agent.Chat(StoppableRoot(), next, sink);
      },
      [&](const protocol::QueuedMessage& q, const base::Error& error) {
        if (is_own(q)) return;  // answered as the request's failure once the drain ends
        // A stored message may lack a session id; it is then reported under the session being
        // drained, so the client can still place the error.
        const std::string& in_session = q.SessionID.empty() ? session_id : q.SessionID;
        RPCMessage ev;
        ev.Type = "queued_message_error";
        ev.Error = error.message();
        ev.Payload = protocol::EncodeRPC(Sorted({{"error", Json(ev.Error)},
                                                 {"message_id", Json(q.ID)},
                                                 {"run_id", Json(q.RunID)},
                                                 {"session_id", Json(in_session)}}));
        w.Send(ev);
      },
      {.lock = &busy_.QueueLock(), .idle = [&] { busy_.Set(session_id, request.RunID, false); }});
  return own_result;
}

void ChatRequests::HandleAbort(const RPCMessage& msg, ResponseWriter& w) {
  base::log::Print("Received abort_chat request");
  std::string session_id, run_id;
  if (auto obj = PayloadObject(msg)) {
    session_id = LooseText(*obj, "session_id");
    run_id = LooseText(*obj, "run_id");
  }
  bool ok = false;
  if (auto agent = basis_.agents->CurrentAgent()) {
    // The ids given set how far the stop reaches: both stop one run, a session id alone stops that
    // session, and no session id stops the current one. A run id without a session id is ignored
    // and so falls into the last case.
    if (!session_id.empty() && !run_id.empty()) {
      ok = agent->AbortRun(session_id, run_id);
    } else if (!session_id.empty()) {
      ok = agent->AbortSession(session_id);
    } else {
      agent->AbortCurrentSession();
      // Here success says only that there was an agent to ask, while the other two branches pass
      // on what the agent reported. Without an agent the answer is false.
      ok = true;
    }
  }
  w.Send(Reply(msg, "aborted", Sorted({{"success", Json(ok)}})));
}

void ChatRequests::HandleGetState(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id;
  if (auto obj = PayloadObject(msg)) session_id = LooseText(*obj, "session_id");
  if (session_id.empty()) session_id = "default";
  // Uses the agent only if there is one already. Without it the answer is an empty state, so a
  // client can ask before any chat has begun.
  auto agent = basis_.agents->CurrentAgent();
  if (!agent) {
    w.Send(Reply(msg, "state", Sorted({{"liveModeEnabled", Json(false)}, {"messages", Json::array()}})));
    return;
  }
  w.Send(Reply(msg, "state", agent->GetState(session_id)));
}

void ChatRequests::HandleSetColumn(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = PayloadObject(msg);
  std::string task_id, column, session_id;
  // The statuses form a chain: once one step fails the later reads are skipped. This also protects
  // the uses of *obj below, which would be invalid if the payload had not been read.
  base::Status st = obj ? ReadText(*obj, "taskId", task_id) : base::Status(base::Fail(obj.error()));
  if (st) st = ReadText(*obj, "column", column);
  // A board that names its session moves that session's task, never the main plan's.
  if (st) st = ReadText(*obj, "session_id", session_id);
  if (AnsweredFailure(st, msg, w, "Invalid payload: ")) return;
  base::log::Printf("[Handler] Setting column for task {} to {}", task_id, column);
  // Moving a task does not create an agent; without one the request fails.
  auto agent = basis_.agents->CurrentAgent();
  if (!agent) {
    w.Send(PlainFailure(msg, "agent not initialized"));
    return;
  }
  if (AnsweredFailure(agent->SetColumn(session_id, task_id, column), msg, w)) return;
  w.Send(Reply(msg, "response", Sorted({{"success", Json(true)}})));
}

void ChatRequests::HandleCommandEvents(const RPCMessage& msg, ResponseWriter& w) {
  int64_t limit = 0;
  std::string session_id, run_id;
  if (auto obj = PayloadObject(msg)) {
    if (const Json* l = base::json::Find(*obj, "limit", true); l && l->is_number_integer()) limit = l->get<int64_t>();
    session_id = LooseText(*obj, "session_id");
    run_id = LooseText(*obj, "run_id");
  }
  Json events = Json::array();
  // Without a command log there is nothing to replay, and the answer is an empty list and not an
  // error. A log that cannot be replayed is an error.
  if (!command_log_.empty()) {
    auto got = ReplayCommandEvents(command_log_, limit, session_id, run_id);
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    for (const auto& e : *got) events.push_back(protocol::ToJson(e));
  }
  w.Send(Reply(msg, "command_events", Sorted({{"events", std::move(events)}})));
}

void ChatRequests::HandleListSessions(const RPCMessage& msg, ResponseWriter& w) {
  Json sessions = Json::array();
  // The agent's own list is preferred, and the session store stands in while there is no agent, so
  // sessions can be listed before the first chat. With neither, the list is empty.
  if (auto agent = basis_.agents->CurrentAgent()) {
    auto got = agent->ListSessions();
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    sessions = std::move(*got);
  } else if (sessions_) {
    auto got = sessions_->ListSessions();
    if (!got) {
      w.Send(PlainFailure(msg, got.error().message()));
      return;
    }
    sessions = std::move(*got);
  }
  w.Send(Reply(msg, "session_list", Sorted({{"sessions", std::move(sessions)}})));
}

void ChatRequests::HandleDeleteSession(const RPCMessage& msg, ResponseWriter& w) {
  auto obj = PayloadObject(msg);
  std::string session_id;
  // Read strictly, so an id of the wrong type is answered as an error and not taken for an empty
  // one.
  base::Status st = obj ? ReadText(*obj, "session_id", session_id) : base::Status(base::Fail(obj.error()));
  if (AnsweredFailure(st, msg, w)) return;
  // A session left on disk is never reported as deleted.
  if (auto agent = basis_.agents->CurrentAgent()) {
    if (auto del = agent->DeleteSession(session_id); !del) {
      w.Send(PlainFailure(msg, del.error().message()));
      return;
    }
  } else if (sessions_) {
    if (auto del = sessions_->DeleteSession(session_id); !del) {
      w.Send(PlainFailure(msg, del.error().message()));
      return;
    }
  }
  // Put together by hand because this answer has only an id and a type, with no payload.
  RPCMessage m;
  m.ID = msg.ID;
  m.Type = "session_deleted";
  w.Send(m);
}

void ChatRequests::HandleGetUsage(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = OrDefault(LooseSessionID(msg));
  auto agent = basis_.agents->CurrentAgent();
  // Without an agent the answer holds just the session id and no figures, so a client must be
  // ready for those members to be missing.
  if (!agent) {
    w.Send(Reply(msg, "response", Sorted({{"sessionId", Json(session_id)}})));
    return;
  }
  w.Send(Reply(msg, "response", agent->GetUsage(session_id)));
}

void ChatRequests::HandleCreateSession(const RPCMessage& msg, ResponseWriter& w) {
  const std::string session_id = LooseSessionID(msg);  // blank: a new id
  if (auto other = OtherWorkspace(msg, basis_.Workspace())) {
    w.Send(ResponseFailure(msg, *other));
    return;
  }
  // A blank id skips the check, since it asks for a new one and would have nothing to validate. An
  // id the client chose is tested before the agent is asked for.
  if (!Blank(session_id)) {
    if (AnsweredFailure(agent::session::CheckSessionID(session_id), msg, w)) return;
  }
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto made = agent->CreateSession(session_id);
  if (AnsweredFailure(made, msg, w)) return;
  w.Send(Reply(msg, "session_created", *made));
}

void ChatRequests::HandleHydrateSession(const RPCMessage& msg, ResponseWriter& w) {
  auto p = DecodePayload<HydratePayload>(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  // The id gets no default here: an empty one goes to the check as it is, so messages are not put
  // into the default session by accident.
  if (AnsweredFailure(agent::session::CheckSessionID(p->session_id), msg, w)) return;
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  if (AnsweredFailure(agent->HydrateSession(p->session_id, std::move(p->messages)), msg, w)) return;
  w.Send(Reply(msg, "session_hydrated", Sorted({{"success", Json(true)}})));
}

void ChatRequests::HandleSessionSnapshot(const RPCMessage& msg, ResponseWriter& w) {
  // An empty id means the default session here, unlike in the context requests below, which pass
  // it on empty.
  std::string session_id = OrDefault(LooseSessionID(msg));
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto snap = agent->GetSessionSnapshot(session_id);
  if (AnsweredFailure(snap, msg, w)) return;
  w.Send(Reply(msg, "response", *snap));
}

void ChatRequests::HandleContextStatus(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = LooseSessionID(msg);  // no default: a blank id is an empty history
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  w.Send(Reply(msg, "response", protocol::ToJson(agent->GetContextStatus(session_id))));
}

void ChatRequests::HandleCompactContext(const RPCMessage& msg, ResponseWriter& w) {
  std::string session_id = LooseSessionID(msg);
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  // Runs under the root context, and the id is passed on as it was read, with no default filled
  // in.
  auto done = agent->CompactContextNow(basis_.root, session_id);
  if (AnsweredFailure(done, msg, w)) return;
  // Null when the compaction produced no event. The status is sent in both cases, so a client can
  // refresh its display either way.
  Json event = done->event ? protocol::ToJson(*done->event) : Json();
  w.Send(Reply(msg, "response", Sorted({{"event", std::move(event)}, {"status", protocol::ToJson(done->status)}})));
}

void ChatRequests::HandleUpdateQueued(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto p = DecodePayload<QueuedEditPayload>(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  std::string session_id = OrDefault(p->session_id);
  std::optional<protocol::QueuedMessage> updated;
  // A blank text does not reach the agent, so an edit cannot empty a queued message. A blank id, a
  // blank text and a refusal by the agent all end in the one failure below.
  if (!Blank(p->message_id) && !Blank(p->content)) {
    updated = agent->UpdateQueuedMessage(session_id, p->message_id, p->content);
  }
  if (!updated) {
    w.Send(PlainFailure(msg, "queued message not found or invalid update"));
    return;
  }
  w.Send(Reply(msg, "queued_message_updated",
               Sorted({{"message", protocol::ToJson(*updated)}, {"session_id", Json(session_id)}})));
}

void ChatRequests::HandleDeleteQueued(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto p = DecodePayload<QueuedEditPayload>(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  std::string session_id = OrDefault(p->session_id);
  // The order of the two tests keeps a blank id away from the agent. A message that has already
  // left the queue should be expected to fail here, as the agent then has nothing to delete.
  if (Blank(p->message_id) || !agent->DeleteQueuedMessage(session_id, p->message_id)) {
    w.Send(PlainFailure(msg, "queued message not found"));
    return;
  }
  w.Send(Reply(msg, "queued_message_deleted",
               Sorted({{"delete_kind", Json("queued_message")},
                       {"message_id", Json(p->message_id)},
                       {"session_id", Json(session_id)}})));
}

void ChatRequests::HandleToolLifecycle(const RPCMessage& msg, ResponseWriter& w) {
  auto agent = AgentOrAnswer(*basis_.agents, msg, w);
  if (!agent) return;
  auto got = agent->ReplayToolLifecycleEvents(LooseLimit(msg));
  if (AnsweredFailure(got, msg, w)) return;
  Json events;  // null: no lifecycle log
  // Two layers are opened here: the result was tested above, and this asks whether it holds a list
  // at all. A log without events is therefore sent as [], and a missing log as null.
  if (*got) {
    events = Json::array();
    for (const auto& e : **got) events.push_back(protocol::ToJson(e));
  }
  w.Send(Reply(msg, "tool_lifecycle_events", Sorted({{"events", std::move(events)}})));
}

void ChatRequests::HandleGetTasks(const RPCMessage& msg, ResponseWriter& w) {
  Json tasks = Json::array();
  if (auto agent = basis_.agents->CurrentAgent()) {
    Json got = agent->GetTasks();
    // Anything but an array is dropped in favour of the empty list, so a client can loop over
    // "tasks" without testing its type.
    if (got.is_array()) tasks = std::move(got);
  }
  w.Send(Reply(msg, "response", Sorted({{"tasks", std::move(tasks)}})));
}

void ChatRequests::HandlePlanDecision(const RPCMessage& msg, ResponseWriter& w) {
  // Decoded before the agent is asked for, so a malformed decision is refused whether or not an
  // agent can be had.
  auto p = DecodePayload<PlanDecisionPayload>(msg);
  if (AnsweredFailure(p, msg, w, "Invalid payload: ")) return;
  auto agent = AgentOrAnswer(*basis_.agents, msg, w, "Failed to initialize AI provider: ");
  if (!agent) return;
  base::log::Printf(
      "[PlanDecision] received session_id={} artifact_id={} path={} decision={} webview_timeline_mutated=false",
      p->session_id, p->artifact_id, p->path, p->decision);
  // On success this holds the normalized decision. The log line and the answer below use it in
  // place of the client's wording, and planApproved is derived from it: "implement" gives true and
  // any other value false.
  auto decided = agent->HandlePlanDecision(p->session_id, p->artifact_id, p->path, p->decision);
  if (!decided) {
    base::log::Printf(
        "[PlanDecision] failed session_id={} artifact_id={} decision={} error={} webview_timeline_mutated=false",
        p->session_id, p->artifact_id, p->decision, decided.error());
    w.Send(PlainFailure(msg, decided.error().message()));
    return;
  }
  base::log::Printf(
      "[PlanDecision] applied session_id={} artifact_id={} normalized_decision={} webview_timeline_mutated=false",
      p->session_id, p->artifact_id, *decided);
  w.Send(Reply(msg, "plan_decision_result",
               Sorted({{"ok", Json(true)},
                       {"session_id", Json(p->session_id)},
                       {"artifact_id", Json(p->artifact_id)},
                       {"path", Json(p->path)},
                       {"decision", Json(*decided)},
                       {"planApproved", Json(*decided == "implement")}})));
}

}  // namespace quorvane::server
