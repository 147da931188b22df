/*
 * Connects a workspace's agent to chats that arrive over a cloud link. Start opens the link and
 * runs tasks that pump it, read its events and close it when the root context ends. Each event is
 * reduced to a text, a session and a chat endpoint; the sender is checked, and the text is then
 * answered here as a slash command or passed to the server handler as a chat message. Replies
 * travel back over the same link through a writer bound to that one event, which also acknowledges
 * it. Texts run in parallel tasks, so the table binding a chat to its session is guarded by a
 * mutex.
 */
#include "cmd/cloud_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "format/format.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "protocol/records.hpp"
#include "remote/slash_commands.hpp"
#include "server/handler.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
using protocol::RPCMessage;

// The commands answered here, in the order /help lists them.
constexpr std::string_view kHelpText =
    "Safe remote commands:\n\n/status\n/sessions\n/queue\n/cancel\n/new\n/switch <session-id>\n/steer <message>\n/help";
constexpr std::string_view kLocalOnly =
    "⚠️ This slash command is local-only and cannot be executed from remote control. Send `/help` for safe remote "
    "commands.";
constexpr std::string_view kNotReady = "⚠️ Agent is not ready.";
constexpr size_t kSessionsListed = 8;
constexpr size_t kQueueListed = 5;
constexpr size_t kQueueTextMax = 120;
// Three bytes below kQueueTextMax, which leaves room for the "..." put after a cut text.
constexpr size_t kQueueTextCut = 117;

// The first of the values that is not blank, as it stands; empty when all are blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return {};
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The whole text must be a decimal number: "42" gives 42, while "42x", " 42", an empty text and a
// value beyond int64 give nothing.
std::optional<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string JsonText(const Json& v) { return base::json::Dump(v); }

// The writer of one inbound text's replies: the first complete assistant text of the
// run goes to the chat at once; failing that, the last one goes when the run's answer
// arrives. The answer also acknowledges the event.
class BridgeWriter final : public server::ResponseWriter {
 public:
  BridgeWriter(bridge::Link& link, std::string event_id, BridgeEndpoint endpoint, std::string session_id)
      : link_(link),
        event_id_(std::move(event_id)),
        endpoint_(std::move(endpoint)),
        session_id_(std::move(session_id)) {}

  // Turns the handler's messages into chat replies and acknowledgements. Message types not named
  // here are ignored.
  void Send(const RPCMessage& msg) override {
    if (msg.Type == "chat_update") {
      ChatUpdate(msg);
    } else if (msg.Type == "message_queued") {
      Drop(SendText("📥 Command queued for the current Quorvane run."), "bridge reply");
      Ack("completed", "");
    } else if (msg.Type == "response" && !msg.Error.empty()) {
      Ack("failed", msg.Error);
      Drop(SendText("❌ " + msg.Error), "bridge reply");
    } else if (msg.Type == "response") {
      std::string final_text;
      {
        std::lock_guard lock(mu_);
        // Reached with sent_final_ unset when every assistant text so far was marked as streaming;
        // the latest one then serves as the answer. The flag is set under the lock so the same run
        // cannot send a second final text.
        if (!last_text_.empty() && !sent_final_) {
          sent_final_ = true;
          final_text = last_text_;
        }
      }
      // Sent after the lock is released, so a slow link does not hold up a chat update waiting for
      // mu_.
      if (!final_text.empty()) Drop(SendText(final_text), "bridge reply");
      Ack("completed", "");
    }
  }

  // Sends `text` to the endpoint's chat; a blank text or a chat without a key sends nothing.
  std::string SendText(const std::string& text) {
    if (base::TrimSpace(text).empty() || endpoint_.IsZero()) return {};
    bridge::OutboundText out;
    out.envelope.platform = endpoint_.Platform.empty() ? "telegram" : endpoint_.Platform;
    // Telegram gets the text converted to HTML and must be told the parse mode; other platforms
    // get the text as it stands.
    if (out.envelope.platform == "telegram") {
      out.text = format::ToTelegramHTML(text);
      out.parse_mode = "HTML";
    } else {
      out.text = text;
    }
    out.session_id = session_id_;
    out.envelope.session_id = session_id_;
    out.envelope.chat_id = endpoint_.ChatID;
    out.envelope.channel_id = endpoint_.ChannelID;
    out.envelope.thread_id = endpoint_.ThreadID;
    out.envelope.user_id = endpoint_.UserID;
    // Ties the reply to the inbound event it answers.
    out.envelope.correlation_id = event_id_;
    return link_.Send(out);
  }

  void Ack(const std::string& status, const std::string& error) {
    Drop(link_.AckEvent(event_id_, status, error), "bridge acknowledgement");
  }

 private:
  // Keeps the newest assistant text and sends the first one that is complete. For streaming "He",
  // streaming "Hello", then complete "Hello", only the last is sent, and the closing response adds
  // nothing. Updates with other roles, non-string content or blank text are passed over and leave
  // last_text_ alone.
  void ChatUpdate(const RPCMessage& msg) {
    auto payload = base::json::Parse(msg.Payload.text);
    if (!payload) return;
    const Json* m = base::json::Find(*payload, "message");
    // The object check must come first, because value() throws on any other JSON type.
    if (!m || !m->is_object() || m->value("role", "") != "assistant") return;
    const Json* content = base::json::Find(*m, "content");
    if (!content || !content->is_string()) return;
    const std::string& text = content->get_ref<const std::string&>();
    if (base::TrimSpace(text).empty()) return;
    const bool streaming = m->value("isStreaming", false);
    bool final_message = false;
    {
      std::lock_guard lock(mu_);
      last_text_ = text;
      // Later complete texts still replace last_text_ but are not sent, since sent_final_ stays
      // set for the life of the writer.
      if (!streaming && !sent_final_) final_message = sent_final_ = true;
    }
    if (final_message) Drop(SendText(text), "bridge reply");
  }

  // A failed reply or acknowledgement is only logged, so it does not interrupt the run being
  // reported.
  static void Drop(const std::string& error, std::string_view what) {
    if (!error.empty()) base::log::Debugf("{}: {}", what, error);
  }

  bridge::Link& link_;
  const std::string event_id_;
  const BridgeEndpoint endpoint_;
  const std::string session_id_;
  std::mutex mu_;  // guards last_text_ and sent_final_
  std::string last_text_;
  bool sent_final_ = false;
};

// Drops every answer (the sessions the bridge makes on its own).
class DiscardWriter final : public server::ResponseWriter {
 public:
  void Send(const RPCMessage&) override {}
};

}  // namespace

// ---- endpoints and events

std::string BridgeEndpoint::Key() const {
  if (Platform == "discord") {
    if (!ThreadID.empty()) return "discord:channel:" + ChannelID + ":thread:" + ThreadID;
    if (!ChannelID.empty()) return "discord:channel:" + ChannelID;
    if (!UserID.empty()) return "discord:dm:" + UserID;
    return {};
  }
  if ((Platform == "telegram" || Platform.empty()) && ChatID != 0) return fmt::format("telegram:chat:{}", ChatID);
  return {};
}

BridgeEndpoint EndpointFromEnvelope(const std::optional<bridge::Envelope>& e) {
  if (!e) return {};
  return BridgeEndpoint{.Platform = FirstNonBlank({e->platform, "telegram"}),
                        .ChatID = e->chat_id,
                        .ChannelID = e->channel_id,
                        .ThreadID = e->thread_id,
                        .UserID = e->user_id};
}

// Session ids are tried from the most specific source to the default. An event that yields no text
// comes back with text empty, and InboundLoop then skips it.
BridgeInbound ExtractBridgeInbound(const bridge::InboundEvent& ev, const std::string& default_session_id) {
  BridgeInbound in{.session_id = FirstNonBlank({ev.session_id, default_session_id})};
  using Kind = bridge::InboundEvent::Kind;
  switch (ev.kind) {
    case Kind::kInboundMessage:
      if (ev.envelope) {
        // The envelope's session outranks the event's own, which in.session_id already holds, and
        // that outranks the default.
        in.session_id = FirstNonBlank({ev.envelope->session_id, in.session_id});
        in.event_id = ev.envelope->event_id;
        in.endpoint = EndpointFromEnvelope(ev.envelope);
      }
      // An event without text, such as a button press, is represented by its callback data.
      in.text = ev.text.empty() ? ev.callback_data : ev.text;
      break;
    case Kind::kIncomingMessage:
      // This kind fills in neither an event id nor a user id, so on Telegram the sender check can
      // rest only on the chat id.
      in.endpoint = BridgeEndpoint{.Platform = FirstNonBlank({ev.platform, "telegram"}), .ChatID = ev.chat_id};
      in.text = ev.body;
      break;
    case Kind::kSessionControl:
      if (ev.envelope) {
        // The session the control event targets comes before the one it was sent from.
        in.session_id = FirstNonBlank({ev.target_session_id, ev.envelope->session_id, in.session_id});
        in.event_id = ev.envelope->event_id;
        in.endpoint = EndpointFromEnvelope(ev.envelope);
        in.text = ev.body;
      }
      break;
    case Kind::kOther:
      break;
  }
  return in;
}

// Discord needs a listed user and, when a channel list is set, a listed channel or thread as well.
// Telegram needs just one match, on the chat id or the user id. An unknown platform is refused.
bool BridgeSenderAllowed(const BridgeEndpoint& e, const config::LiveModeSettings& live) {
  if (e.Platform == "discord") {
    if (e.UserID.empty() || !Contains(live.discord_allowed_user_ids, e.UserID)) return false;
    const auto& channels = live.discord_allowed_channel_ids;
    // An empty channel list places no limit on channels; the user has already been matched.
    if (channels.empty()) return true;
    return (!e.ChannelID.empty() && Contains(channels, e.ChannelID)) ||
           (!e.ThreadID.empty() && Contains(channels, e.ThreadID));
  }
  if (e.Platform != "telegram" && !e.Platform.empty()) return false;
  // With no id list configured, nobody on Telegram is allowed.
  if (!live.allowed_user_ids) return false;
  const auto& ids = *live.allowed_user_ids;
  auto listed = [&](int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (e.ChatID != 0 && listed(e.ChatID)) return true;
  auto user = ParseID(e.UserID);
  // The user id arrives as text while the list holds numbers; an id that does not parse, or zero,
  // matches nothing.
  return user && *user != 0 && listed(*user);
}

// Makes ids from the time that strictly increase per prefix within the process, even when two
// calls share a millisecond or the clock steps back. Calls at 1000, 1000 and 900 give 1000, 1001
// and 1002.
std::string RemoteID(std::string_view prefix, int64_t unix_ms) {
  static std::mutex mu;
  static std::map<std::string, int64_t, std::less<>> last;
  std::lock_guard lock(mu);
  auto it = last.find(prefix);
  // Starting one below the current time lets the first id carry the time itself: max(1000, 999 +
  // 1) is 1000.
  if (it == last.end()) it = last.emplace(std::string(prefix), unix_ms - 1).first;
  it->second = std::max(unix_ms, it->second + 1);
  return fmt::format("{}{}", prefix, it->second);
}

// ---- the bridge

std::unique_ptr<CloudBridge> CloudBridge::Start(const base::Context& root, const std::string& workspace,
                                                server::Handler& handler, config::LiveModeSettings live) {
  std::string url(base::TrimSpace(platform::env::Get("QUORVANE_CLOUD_URL")));
  if (url.empty()) return nullptr;
  std::string session_id(base::TrimSpace(platform::env::Get("QUORVANE_SESSION_ID")));
  // Without a configured id the session is named from the workspace's hash.
  if (session_id.empty()) session_id = "session_" + paths::GetWorkspaceHash(workspace);
  auto link = bridge::OpenLink(bridge::ModuleBesideProgram(), {.cloud_url = url, .session_id = session_id});
  if (!link) {
    base::log::Printf("Cloud bridge connection failed: {}", link.error());
    return nullptr;
  }
  base::log::Printf("Cloud bridge enabled for session {}", session_id);
  std::unique_ptr<CloudBridge> b(new CloudBridge(root, std::move(*link), session_id, handler, std::move(live)));
  // The tasks hold plain pointers to the link and the bridge. This holds only because the
  // destructor joins them before any member is destroyed.
  b->tasks_.Spawn("cloud bridge", [l = b->link_.get()](const base::Context&) { l->Run(); });
  b->tasks_.Spawn("cloud bridge inbound", [p = b.get()](const base::Context&) { p->InboundLoop(); });
  // The end of the root context closes the link, which ends both.
  b->tasks_.Spawn("cloud bridge close", [l = b->link_.get()](const base::Context& ctx) {
    ctx.Wait();
    l->Close();
  });
  return b;
}

CloudBridge::CloudBridge(const base::Context& root, std::unique_ptr<bridge::Link> link, std::string session_id,
                         server::Handler& handler, config::LiveModeSettings live)
    : link_(std::move(link)),
      session_id_(std::move(session_id)),
      handler_(handler),
      live_(std::move(live)),
      tasks_("cloud bridge", root) {}

// The order matters: closing the link ends its run and the inbound loop, cancelling wakes the task
// that waits on the context, and only then can the join finish. That task closes the link too, so
// Close must bear being called twice.
CloudBridge::~CloudBridge() {
  link_->Close();
  tasks_.Cancel();
  tasks_.Join();
}

void CloudBridge::InboundLoop() {
  while (auto ev = link_->Next()) {
    BridgeInbound in = ExtractBridgeInbound(*ev, session_id_);
    if (base::TrimSpace(in.text).empty()) continue;
    // Each text gets its own task, so the loop keeps reading during a long run and a /cancel can
    // be handled meanwhile. Texts close together may therefore be handled out of order.
    tasks_.Spawn("cloud bridge text", [this, in = std::move(in)](const base::Context&) { HandleText(in); });
  }
}

// A session bound by /new or /switch outranks the one the event names, which is only the fallback.
std::string CloudBridge::ActiveSession(const BridgeEndpoint& endpoint, const std::string& fallback) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(endpoint.Key());
  if (it != sessions_.end() && !base::TrimSpace(it->second).empty()) return it->second;
  return fallback;
}

void CloudBridge::BindSession(const BridgeEndpoint& endpoint, const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_[endpoint.Key()] = session_id;
}

// Starts the agent if there is none yet. A failed start or an unreadable session list counts as
// "does not exist", so with remote starts off the caller refuses.
bool CloudBridge::SessionExists(const std::string& session_id) {
  auto agent = handler_.CurrentAgent();
  if (!agent) {
    auto made = handler_.LazyInitAgent();
    if (!made) return false;
    agent = *made;
  }
  auto list = agent->ListSessions();
  if (!list || !list->is_array()) return false;
  for (const auto& s : *list) {
    if (s.is_object() && s.value("id", "") == session_id) return true;
  }
  return false;
}

// Sends an ordinary create_session request without first checking whether the session exists. Its
// answer is discarded so that it does not show up in the chat; a failure is not reported either.
void CloudBridge::EnsureSession(const std::string& session_id) {
  if (base::TrimSpace(session_id).empty()) return;
  DiscardWriter discard;
  handler_.HandleMessage(protocol::MakeRPC("create_session", protocol::EncodeRPC(Json{{"session_id", session_id}}),
                                           base::RawJson{JsonText("bridge-create-" + session_id)}),
                         discard);
}

// Unlike SessionExists, this does not start an agent; without one the reply says it is not ready.
std::string CloudBridge::SessionsText(const std::string& active) {
  auto agent = handler_.CurrentAgent();
  if (!agent) return std::string(kNotReady);
  auto list = agent->ListSessions();
  if (!list || !list->is_array() || list->empty()) return "📭 No sessions yet.";
  std::string out = "🧭 Remote sessions:\n\n";
  size_t shown = 0;
  for (const auto& s : *list) {
    if (shown == kSessionsListed) break;
    if (!s.is_object()) continue;
    const std::string id = s.value("id", "");
    const double cost = s.value("total_cost", 0.0);
    out += fmt::format("{} `{}` — ${:.4f}\n", id == active ? "•" : " ", id, cost);
    ++shown;
  }
  // With 11 sessions, 8 are listed and the line reads "…and 3 more".
  if (list->size() > kSessionsListed) out += fmt::format("…and {} more", list->size() - kSessionsListed);
  return out;
}

std::string CloudBridge::QueueText(const std::string& active) {
  auto agent = handler_.CurrentAgent();
  if (!agent) return std::string(kNotReady);
  constexpr std::string_view kEmpty = "📭 Queue is empty.";
  auto list = agent->ListSessions();
  if (!list || !list->is_array()) return std::string(kEmpty);
  // Points into `list`, which must stay alive until the reply is built.
  const Json* queue = nullptr;
  for (const auto& s : *list) {
    if (s.is_object() && s.value("id", "") == active) queue = base::json::Find(s, "message_queue");
  }
  if (!queue || !queue->is_array() || queue->empty()) return std::string(kEmpty);
  std::string out = "📥 Queued commands:\n\n";
  for (size_t i = 0; i < queue->size() && i < kQueueListed; ++i) {
    const Json& q = (*queue)[i];
    std::string text(base::TrimSpace(q.is_object() ? q.value("text", "") : std::string()));
    // A text of 121 bytes is over the limit and is cut to at most 117 bytes plus "...", so at most
    // 120.
    if (text.size() > kQueueTextMax) text = std::string(base::TruncateUTF8(text, kQueueTextCut)) + "...";
    std::string delivery = q.is_object() ? q.value("delivery", "") : std::string();
    if (delivery.empty()) delivery = "queue";
    out += fmt::format("{}. `{}` — {}\n", i + 1, delivery, text);
  }
  if (queue->size() > kQueueListed) out += fmt::format("…and {} more", queue->size() - kQueueListed);
  return out;
}

// The order of checks is the rule here: sender first, then /steer is unwrapped, then /help, then
// the safe-command check, and only after that the commands that touch sessions or the agent.
// Whatever no branch answers is forwarded as a prompt.
void CloudBridge::HandleText(const BridgeInbound& in) {
  std::string text(base::TrimSpace(in.text));
  std::string active = ActiveSession(in.endpoint, in.session_id);
  // Sends a reply and then acknowledges the event. The session given is the one the reply is
  // labelled with, so /new and /switch pass the new one.
  auto answer = [&](const std::string& reply, const std::string& session, const std::string& status,
                    const std::string& error = "") {
    BridgeWriter w(*link_, in.event_id, in.endpoint, session);
    if (auto e = w.SendText(reply); !e.empty()) base::log::Debugf("bridge reply: {}", e);
    w.Ack(status, error);
  };

  if (!BridgeSenderAllowed(in.endpoint, live_)) {
    base::log::Printf("Cloud bridge: sender not allowed ({})", in.endpoint.Key());
    // A refused sender gets an acknowledgement but no chat message.
    BridgeWriter(*link_, in.event_id, in.endpoint, active).Ack("rejected", "sender not allowed");
    return;
  }
  // A text that would start a session while remote starts are off is refused.
  auto refuse_remote_start = [&](const std::string& session) {
    // Existence is looked up only when remote starts are off and a session is named. An existing
    // session may still be used then; a new one may not be made.
    if (live_.allow_remote_session_start || (!session.empty() && SessionExists(session))) return false;
    base::log::Printf("Remote session start denied platform=cloud target={}", in.endpoint.Key());
    answer(std::string(remote::kRemoteStartRefusal), active, "rejected", "remote session start disabled");
    return true;
  };

  std::string delivery = "queue";
  if (base::StartsWith(text, "/steer ")) {
    // Drops the 7 characters of "/steer ". The remainder goes through the same command checks
    // below, and the delivery mode matters only if it ends up forwarded as a prompt.
    text = std::string(base::TrimSpace(std::string_view(text).substr(7)));
    delivery = "steer";
  }
  if (base::StartsWith(text, "/help")) return answer(std::string(kHelpText), active, "completed");
  if (!remote::IsSafeSlashCommand(text)) {
    return answer(std::string(kLocalOnly), active, "rejected", "unsafe remote command");
  }
  if (base::StartsWith(text, "/status")) {
    return answer(fmt::format("🟢 Quorvane is online.\n\nActive session: `{}`", active), active, "completed");
  }
  if (base::StartsWith(text, "/sessions")) return answer(SessionsText(active), active, "completed");
  if (base::StartsWith(text, "/queue")) {
    // Looking at the queue must not create a session while remote starts are off, so the session
    // is ensured only when it exists or may be made.
    if (live_.allow_remote_session_start || SessionExists(active)) EnsureSession(active);
    return answer(QueueText(active), active, "completed");
  }
  if (base::StartsWith(text, "/cancel")) {
    auto agent = handler_.CurrentAgent();
    const bool aborted = agent && agent->AbortSession(active);
    return answer(aborted ? fmt::format("🛑 Cancel requested for session `{}`.", active)
                          : fmt::format("ℹ️ No active run found for session `{}`.", active),
                  active, "completed");
  }
  if (base::StartsWith(text, "/new")) {
    // No session is named, so the setting alone decides.
    if (refuse_remote_start("")) return;
    const std::string id = RemoteID("s_remote_", base::UnixMilli());
    // The session is requested before the chat is bound to it, so that a parallel text from this
    // chat is not sent to an id not yet asked for.
    EnsureSession(id);
    BindSession(in.endpoint, id);
    return answer(fmt::format("🆕 New remote session started: `{}`", id), id, "completed");
  }
  if (base::StartsWith(text, "/switch ") && !base::TrimSpace(std::string_view(text).substr(8)).empty()) {
    const std::string target(base::TrimSpace(std::string_view(text).substr(8)));
    if (refuse_remote_start(target)) return;
    EnsureSession(target);
    BindSession(in.endpoint, target);
    return answer(fmt::format("✅ Switched to session: `{}`", target), target, "completed");
  }

  // Plain prompts fall under the same rule: with remote starts off, a chat whose active session
  // does not exist yet is refused rather than given one.
  if (refuse_remote_start(active)) return;
  EnsureSession(active);
  ForwardPrompt(in, active, text, delivery);
}

// Hands the prompt to the handler as a chat_message request. The request id is the event id as
// JSON text, and the run id is made fresh for each prompt.
void CloudBridge::ForwardPrompt(const BridgeInbound& in, const std::string& session, const std::string& text,
                                const std::string& delivery) {
  // The writer lives on this stack frame and is passed by reference, so it must not be used after
  // HandleMessage returns.
  BridgeWriter w(*link_, in.event_id, in.endpoint, session);
  Json payload = {{"content", text},
                  {"session_id", session},
                  {"via", "cloud"},
                  {"run_id", RemoteID("cloud-", base::UnixMilli())},
                  {"delivery", delivery}};
  handler_.HandleMessage(
      protocol::MakeRPC("chat_message", protocol::EncodeRPC(payload), base::RawJson{JsonText(in.event_id)}), w);
}

}  // namespace quorvane::cmd
