#include "server/controller_agent.hpp"

#include <map>
#include <utility>
#include <variant>

#include "agent/session/chat_view.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "provider/usage.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// The attachments of a request, as far as they decode; one that does not is dropped.
std::vector<protocol::ContextFileAttachment> Attachments(const base::RawJson& raw) {
  std::vector<protocol::ContextFileAttachment> out;
  if (raw.empty()) return out;
  auto list = base::json::Parse(raw.text);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    auto f = protocol::Decode<protocol::ContextFileAttachment>(base::json::Dump(item));
    if (f) {
      out.push_back(std::move(*f));
    } else {
      base::log::Warnf("dropping a context file that does not decode: {}", f.error());
    }
  }
  return out;
}

QueuedMessage FromRecord(const protocol::QueuedMessage& q) {
  QueuedMessage m;
  m.session_id = q.SessionID;
  m.run_id = q.RunID;
  m.message_id = q.ID;
  m.content = q.Text;
  m.via = q.Via;
  if (!q.ContextFiles.empty()) {
    Json files = Json::array();
    for (const auto& f : q.ContextFiles) files.push_back(protocol::ToJson(f));
    m.context_files.text = base::json::Dump(files);
  }
  m.record.text = protocol::Encode(q);
  return m;
}

}  // namespace

void SendChatValue(const agent::ChatValue& value, const ChatEventSink& sink) {
  if (!sink) return;
  if (const auto* u = std::get_if<agent::ChatUpdate>(&value)) {
    if (u->Message) {
      // A map on the wire: keys in lexicographic order.
      Json p = Json::object();
      p["message"] = agent::session::ToJson(*u->Message);
      p["run_id"] = u->RunID;
      p["session_id"] = u->SessionID;
      p["usage"] = u->Usage ? provider::ToJson(*u->Usage) : Json(nullptr);
      sink("chat_update", p);
    }
    if (u->ContextStatus) sink("context_status", protocol::ToJson(*u->ContextStatus));
    if (u->Usage) sink("usage_update", provider::ToJson(*u->Usage));
    return;
  }
  if (const auto* p = std::get_if<protocol::TaskProgress>(&value)) {
    sink("task_progress", protocol::ToJson(*p));
  } else if (const auto* c = std::get_if<protocol::ContextCompactionEvent>(&value)) {
    sink("context_compaction", protocol::ToJson(*c));
  } else if (const auto* t = std::get_if<protocol::ToolLifecycleEvent>(&value)) {
    sink("tool_lifecycle", protocol::ToJson(*t));
  }
}

ControllerAgent::ControllerAgent(std::unique_ptr<agent::Controller> controller)
    : controller_(std::move(controller)),
      queue_(controller_->Sessions(), [c = controller_.get()](const std::string& id) {
        return c->CreateSessionWithID(id);
      }) {}

ControllerAgent::~ControllerAgent() = default;

base::Status ControllerAgent::Chat(const base::Context& ctx, const ChatInput& in, const ChatEventSink& sink) {
  agent::ChatRequest req;
  req.SessionID = in.session_id;
  req.RunID = in.run_id;
  req.Prompt = in.content;
  req.PlanMode = in.plan_mode;
  req.OnUpdate = [sink](const agent::ChatValue& v) { SendChatValue(v, sink); };
  return controller_->Chat(ctx, req);
}

base::Result<QueuedMessage> ControllerAgent::Enqueue(const ChatInput& in, bool steer) {
  auto files = Attachments(in.context_files);
  auto q = steer ? queue_.SteerQueuedMessage(in.session_id, in.run_id, in.content, in.via, std::move(files))
                 : queue_.EnqueueUserMessage(in.session_id, in.run_id, in.content, in.via, std::move(files));
  if (!q) return base::Fail("message is empty");
  return FromRecord(*q);
}

std::vector<QueuedMessage> ControllerAgent::DrainQueuedMessages(const std::string& session_id) {
  std::vector<QueuedMessage> out;
  for (const auto& q : queue_.DrainQueuedMessages(session_id)) out.push_back(FromRecord(q));
  return out;
}

bool ControllerAgent::AbortRun(const std::string& session_id, const std::string& run_id) {
  return controller_->AbortRun(session_id, run_id);
}

bool ControllerAgent::AbortSession(const std::string& session_id) { return controller_->AbortSession(session_id); }

void ControllerAgent::AbortCurrentSession() { controller_->AbortCurrentSession(); }

base::Json ControllerAgent::GetState(const std::string& session_id) {
  return agent::session::ToJson(controller_->View().GetState(session_id));
}

base::Status ControllerAgent::SetColumn(const std::string&, const std::string&) {
  // The task board belongs to the plan manager, which this build does not have.
  return base::Fail("plan manager not initialized");
}

AgentFactory ControllerAgentFactory(Handler* const& handler_slot, ControllerAgentOptions opts) {
  return [&handler_slot, opts = std::move(opts)]() -> base::Result<std::shared_ptr<Agent>> {
    if (handler_slot == nullptr) return base::Fail("agent factory used before its handler was bound");
    Handler& handler = *handler_slot;
    auto cfg = opts.config ? opts.config : std::make_shared<agent::Config>();
    ProviderFields f = handler.Provider();
    cfg->Provider.Provider = f.provider;
    cfg->Provider.Model = f.model;
    cfg->Provider.APIKey = f.api_key;
    cfg->Provider.CredentialMode = f.credential_mode;
    cfg->Provider.APIType = f.api_type;
    cfg->Provider.BaseURL = f.base_url;
    auto made = agent::NewController(cfg, opts.deps);
    if (!made) return base::Fail(made.error());
    auto on_event = opts.on_event;
    (*made)->SubscribeEvents([&handler, on_event](const agent::session::Event& e) {
      std::string type(agent::session::EventTypeName(e.Type));
      const Json payload = e.Payload ? *e.Payload : Json::object();
      handler.RecordProviderEvent(type, payload);
      if (on_event) on_event(type, e.SessionID, payload);
    });
    return std::shared_ptr<Agent>(std::make_shared<ControllerAgent>(std::move(*made)));
  };
}

WorkspaceSessions::WorkspaceSessions(const Handler& handler, std::filesystem::path storage_dir)
    : handler_(handler), disk_(std::move(storage_dir)) {}

base::Result<base::Json> WorkspaceSessions::ListSessions() {
  auto agent = handler_.CurrentAgent();
  if (auto* c = dynamic_cast<ControllerAgent*>(agent.get())) {
    Json out = Json::array();
    for (const auto& s : c->Controller().ListSessions()) out.push_back(agent::session::ToJson(*s));
    return out;
  }
  std::lock_guard lock(mu_);
  return disk_.ListSessions();
}

base::Status WorkspaceSessions::DeleteSession(const std::string& session_id) {
  auto agent = handler_.CurrentAgent();
  if (auto* c = dynamic_cast<ControllerAgent*>(agent.get())) {
    auto& ctl = c->Controller();
    ctl.DeleteSession(session_id);
    if (auto path = ctl.Sessions().SessionPath(session_id)) {
      std::error_code ec;
      if (std::filesystem::exists(*path, ec) || ec) {
        return base::Fail(fmt::format("failed to delete session {}: its file is still there", session_id));
      }
    }
    return base::Ok();
  }
  std::lock_guard lock(mu_);
  return disk_.DeleteSession(session_id);
}

}  // namespace quorvane::server
