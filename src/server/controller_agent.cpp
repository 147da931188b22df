/*
 * Puts an agent::Controller behind the server's Agent interface, mostly by forwarding each call to
 * the controller's part that owns the matter and turning its results into JSON or base errors. The
 * factory at the end builds the controller from the handler's provider and settings, then wires
 * its callbacks back to the handler. Output therefore takes two paths: what a chat run produces
 * goes to the sink passed with that chat, while controller events and work outside a run go to the
 * handler. Both paths turn chat updates into wire events through the same helper.
 */
#include "server/controller_agent.hpp"

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/config.hpp"
#include "agent/session/chat_view.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "host/host.hpp"
#include "provider/usage.hpp"
#include "server/disk_sessions.hpp"
#include "server/handler_events.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// The settings as they stand when a controller is made, beyond the provider record the
// handler settled; the host keeps the terminal's command output line limit.
void ApplySettings(const config::Settings& s, agent::Config& cfg, host::Host* host) {
  agent::ApplySettings(s, cfg);
  // The limit is an optional ability of a host: a null host, or one that does not implement the
  // setter, makes the cast give null and the step is skipped.
  if (auto* limits = dynamic_cast<host::CommandOutputLineLimitSetter*>(host)) {
    limits->SetCommandOutputLineLimit(agent::CommandOutputLineLimit(s.terminal));
  }
}

// The wire events of one run value: up to three for a chat update, one for every other
// kind.
void SendChatValue(const agent::ChatValue& value, const ChatEventSink& sink) {
  // With no sink there is no receiver, so the value is dropped before any JSON is built.
  if (!sink) return;
  if (const auto* u = std::get_if<agent::ChatUpdate>(&value)) {
    // These locals own the JSON that the record below only points at, so they must stay in scope
    // until PushChatUpdate returns. A null pointer in the record marks a part the update did not
    // carry.
    std::optional<Json> message, usage;
    if (u->Message) message = agent::session::ToJson(*u->Message);
    if (u->Usage) usage = provider::ToJson(*u->Usage);
    PushChatUpdate({.session_id = u->SessionID,
                    .run_id = u->RunID,
                    .message = message ? &*message : nullptr,
                    .context_status = u->ContextStatus ? &*u->ContextStatus : nullptr,
                    .usage = usage ? &*usage : nullptr},
                   sink);
    return;
  }
  std::visit(
      [&](const auto& v) {
        // std::visit instantiates this lambda for every alternative, ChatUpdate included, although
        // that kind has already returned above. The compile-time test keeps PushRecord from being
        // instantiated for it.
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, agent::ChatUpdate>) PushRecord(v, sink);
      },
      value);
}

}  // namespace

// Members are initialized in the order the class declares them, and queue_ is taken from
// controller_, so controller_ must stay declared before queue_. The parameter has been moved from
// by then and cannot be used in its place.
ControllerAgent::ControllerAgent(std::unique_ptr<agent::Controller> controller)
    : controller_(std::move(controller)), queue_(controller_->GetSessions().Queue()) {}

ControllerAgent::~ControllerAgent() = default;

base::Status ControllerAgent::Chat(const base::Context& ctx, const agent::ChatRequestInput& request,
                                   const ChatEventSink& sink) {
  // The sink is captured by value, so the callback has its own copy and does not depend on the
  // caller's reference.
  return controller_->Chat(ctx, request, [sink](const agent::ChatValue& v) { SendChatValue(v, sink); });
}

base::Result<protocol::QueuedMessage> ControllerAgent::Enqueue(const agent::ChatRequestInput& r, bool steer) {
  // Both calls take the same arguments; steer only chooses how the message enters the queue. No
  // message back from either is reported to the caller as an empty message.
  auto q = steer ? queue_.SteerQueuedMessage(r.SessionID, r.RunID, r.Content, r.Via, r.ContextFiles)
                 : queue_.EnqueueUserMessage(r.SessionID, r.RunID, r.Content, r.Via, r.ContextFiles);
  if (!q) return base::Fail("message is empty");
  return *q;
}

void ControllerAgent::RunQueued(const std::string& session_id, const agent::session::QueuedRun& run,
                                const agent::session::QueuedFailure& failed, const agent::session::DrainEnd& end) {
  queue_.RunQueued(session_id, run, failed, end);
}

bool ControllerAgent::HasQueuedMessages(const std::string& session_id) {
  return queue_.HasQueuedMessages(session_id);
}

bool ControllerAgent::AbortRun(const std::string& session_id, const std::string& run_id) {
  return controller_->GetAborts().AbortRun(session_id, run_id);
}

bool ControllerAgent::AbortSession(const std::string& session_id) {
  return controller_->GetAborts().AbortSession(session_id);
}

void ControllerAgent::AbortCurrentSession() { controller_->GetAborts().AbortCurrentSession(); }

base::Json ControllerAgent::GetState(const std::string& session_id) {
  return agent::session::ToJson(controller_->View().GetState(session_id));
}

base::Status ControllerAgent::SetColumn(const std::string& session_id, const std::string& task_id,
                                        const std::string& column) {
  auto& plans = controller_->GetPlanning().Plans();
  // An empty session id means the main plan. Any other id must name a session in the store, and
  // this is checked before a plan is asked for, so an unknown id ends in a "not found" error.
  if (session_id.empty()) return plans.Main()->SetColumn(task_id, column);
  if (!controller_->GetSessions().Store().GetSession(session_id)) {
    return base::Fail(fmt::format("session {} not found", session_id));
  }
  auto plan = plans.ForSession(session_id);
  if (!plan) return base::Fail(plan.error());
  return (*plan)->SetColumn(task_id, column);
}

base::Status ControllerAgent::ReloadProvider(const provider::ProviderConfig& provider) {
  return controller_->GetProviderSelection().ReloadProvider(provider);
}

base::Result<Json> ControllerAgent::CreateSession(const std::string& session_id) {
  auto& sessions = controller_->GetSessions();
  // Trimming serves only the test for a blank id: "  " creates a session without a requested id,
  // while " a " is passed on with its spaces.
  auto s = base::TrimSpace(session_id).empty() ? sessions.CreateSession() : sessions.CreateSessionWithID(session_id);
  if (!s) return base::Fail(fmt::format("failed to create session {}", session_id));
  // Reached only after a successful create, so a failed one leaves the planning side's main
  // session as it was. Each later success replaces it.
  controller_->GetPlanning().SetMainSessionID(s->ID());
  return agent::session::ToJson(*s);
}

base::Result<Json> ControllerAgent::ListSessions() {
  // Starting from an array makes an empty session list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : controller_->GetSessions().ListSessions()) out.push_back(agent::session::ToJson(*s));
  return out;
}

base::Status ControllerAgent::DeleteSession(const std::string& session_id) {
  return DeleteSessionAndFile(controller_->GetSessions().Store(), session_id);
}

base::Status ControllerAgent::HydrateSession(const std::string& session_id, std::vector<protocol::Message> messages) {
  if (!controller_->GetSessions().HydrateSession(session_id, std::move(messages))) {
    return base::Fail(fmt::format("failed to hydrate session {}", session_id));
  }
  return base::Ok();
}

base::Result<Json> ControllerAgent::GetSessionSnapshot(const std::string& session_id) {
  Json snap = controller_->GetSessions().GetSessionSnapshot(session_id);
  Json out = Json::object();
  for (const char* key : {"messages", "session_id", "todos"}) {
    const Json* v = base::json::Find(snap, key);
    out[key] = v ? *v : Json(nullptr);
  }
  return out;
}

Json ControllerAgent::GetUsage(const std::string& session_id) {
  return provider::ToJson(controller_->Usage().GetSessionUsage(session_id));
}

protocol::ContextStatus ControllerAgent::GetContextStatus(const std::string& session_id) {
  return controller_->GetContextReporter().GetContextStatus(session_id);
}

base::Result<Agent::Compaction> ControllerAgent::CompactContextNow(const base::Context& ctx,
                                                                   const std::string& session_id) {
  // The returned Result holds a value on every normal return; how the compaction went has to be
  // read from its status and event.
  auto [status, event] = controller_->GetContextReporter().CompactContextNow(ctx, session_id);
  return Compaction{.status = std::move(status), .event = std::move(event)};
}

std::optional<protocol::QueuedMessage> ControllerAgent::UpdateQueuedMessage(const std::string& session_id,
                                                                            const std::string& message_id,
                                                                            const std::string& content) {
  return queue_.UpdateQueuedMessage(session_id, message_id, content);
}

bool ControllerAgent::DeleteQueuedMessage(const std::string& session_id, const std::string& message_id) {
  return queue_.DeleteQueuedMessage(session_id, message_id);
}

base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>> ControllerAgent::ReplayToolLifecycleEvents(
    int64_t limit) {
  auto& log = controller_->Lifecycle();
  std::error_code ec;
  // No log gives a successful result holding an empty optional, which callers can tell apart from
  // a log that exists but yields an empty list.
  if (!std::filesystem::exists(log.Path(), ec)) return std::optional<std::vector<protocol::ToolLifecycleEvent>>();
  auto events = log.Replay(limit);
  if (!events) return base::Fail(events.error());
  return std::optional<std::vector<protocol::ToolLifecycleEvent>>(std::move(*events));
}

Json ControllerAgent::GetTasks() { return agent::plan::ToJson(controller_->GetPlanning().Plans().Main()->GetTasks()); }

base::Result<std::string> ControllerAgent::HandlePlanDecision(const std::string& session_id,
                                                              const std::string& artifact_id, const std::string& path,
                                                              const std::string& decision) {
  return controller_->GetPlanning().HandlePlanDecision(session_id, artifact_id, path, decision);
}

base::Result<std::string> ControllerAgent::RunSubtaskInDir(const base::Context& ctx,
                                                          const std::string& parent_session_id,
                                                          const std::string& goal, const std::string& context_text,
                                                          const std::string& role, const std::string& dir,
                                                          const SubtaskRunOptions& options) {
  // The controller's own sub-agent run: in another folder a child controller over a
  // scoped host runs it and is gone, its tasks joined, when it returns.
  return controller_->RunSubtaskInDirWithOptions(ctx, parent_session_id, goal, context_text, role, dir, {}, "",
                                                 options);
}

// The slot is captured by reference and read only when the factory runs, so the factory can be
// made before its handler exists. The slot must outlive the factory, so pass a lasting variable
// and not a temporary.
AgentFactory ControllerAgentFactory(Handler* const& handler_slot, ControllerAgentOptions opts) {
  return [&handler_slot, opts = std::move(opts)]() -> base::Result<std::shared_ptr<Agent>> {
    if (handler_slot == nullptr) return base::Fail("agent factory used before its handler was bound");
    // The callbacks below capture the handler itself and not the slot, so the handler must outlive
    // any controller that can still call them.
    Handler& handler = *handler_slot;
    // A config given in the options is shared, not copied: each call writes the provider and
    // settings into that same object. Without one, each call starts from a fresh config.
    auto cfg = opts.config ? opts.config : std::make_shared<agent::Config>();
    // The handler's record, with the credentials it settled, is the controller's.
    cfg->Provider = handler.Provider();
    // This has to come before NewController, which receives the finished config. Without a
    // settings store, the config keeps the values it already had apart from the provider.
    if (const config::Store* settings = handler.SettingsStore()) ApplySettings(settings->Get(), *cfg, opts.deps.Host.get());
    auto made = agent::NewController(cfg, opts.deps);
    if (!made) return base::Fail(made.error());
    (*made)->SubscribeEvents([&handler](const agent::session::Event& e) {
      // An event without a payload is passed on with an empty object, so the null pointer is never
      // dereferenced.
      handler.HandleAgentEvent(std::string(agent::session::EventTypeName(e.Type)),
                               e.Payload ? *e.Payload : Json::object());
    });
    // Tasks that run outside a chat (the swarm's workers) report to every client.
    (*made)->SetOnTaskProgress([&handler](const protocol::TaskProgress& p) {
      handler.HandleAgentEvent("task_progress", protocol::ToJson(p));
    });
    // So do the messages of workers whose parent's run has ended.
    (*made)->SetOnChatUpdate([&handler](const agent::ChatUpdate& u) {
      // Wrapping the handler as a sink sends these updates through the same conversion as a run's
      // own, so clients get the same event shapes either way.
      SendChatValue(u, [&handler](const std::string& type, const Json& payload) {
        handler.HandleAgentEvent(type, payload);
      });
    });
    // The agent is handed out only after all three callbacks are in place, so no chat started
    // through it can run ahead of them.
    return std::shared_ptr<Agent>(std::make_shared<ControllerAgent>(std::move(*made)));
  };
}

}  // namespace quorvane::server
