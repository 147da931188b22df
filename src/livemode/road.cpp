// The road of one messenger text: refusals, slash commands, the choice of the chat's
// session, and a turn of the agent with its progress, final answer and drained queue.
#include <fmt/core.h>

#include <utility>
#include <variant>

#include "agent/aborts.hpp"
#include "agent/ports.hpp"
#include "agent/sessions.hpp"
#include "agent/session/queue.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "halvo/halvo.hpp"
#include "keepawake/keepawake.hpp"
#include "livemode/controller.hpp"
#include "livemode/detail.hpp"
#include "remote/slash_commands.hpp"

namespace quorvane::livemode {

namespace log = base::log;

namespace {

constexpr std::string_view kTelegram = "telegram";
constexpr std::string_view kDiscord = "discord";

constexpr std::string_view kDisabledText =
    "🔴 **Halvo Gateway is disabled.** Enable Halvo in Quorvane before controlling this session from Telegram or "
    "Discord.";
constexpr std::string_view kNoAgentText = "⚠️ Agent not configured and no input handler wired.";
constexpr std::string_view kStaleDiscordBinding =
    "🔒 **This Discord thread is linked to a stale session.** Enable remote session start or switch/link an "
    "existing session.";
constexpr std::string_view kQueuedText = "📥 **Command queued for the active run.**";
// How much of a failed run's error the chat is shown (a model service may answer with a
// whole document).
constexpr size_t kErrorShown = 1000;
constexpr std::string_view kPlanNotReady = "⚠️ Agent or Plan Manager not ready.";
constexpr std::string_view kAgentNotReady = "⚠️ Agent not ready.";
constexpr std::string_view kDiscordHelp =
    "Quorvane commands: `/quorvane new`, `/quorvane status`, `/quorvane sessions`, `/quorvane run`, "
    "`/quorvane cancel`, `/quorvane queue`, `/quorvane switch`.";

agent::session::MessageQueue QueueOf(agent::ChatPort& agent) {
  return agent::session::MessageQueue(agent.GetSessions().Store(), [&agent](const std::string& id) {
    return agent.GetSessions().CreateSessionWithID(id);
  });
}

std::vector<SessionView> SessionViews(agent::ChatPort& agent) {
  std::vector<SessionView> views;
  for (const auto& s : agent.GetSessions().ListSessions()) views.push_back(SessionView{s->ID(), s->Fields().TotalCost});
  return views;
}

// The "/status" answer: the plan of the agent's current session. The agent keeps no
// task plan yet.
std::string PlanStatusText(agent::ChatPort* /*agent*/) { return std::string(kPlanNotReady); }

bool HasQueued(agent::ChatPort& agent, const std::string& session_id) {
  auto s = agent.GetSessions().GetSession(session_id);
  return s && !s->Fields().MessageQueue.empty();
}

std::string QueueText(agent::ChatPort& agent, const std::string& session_id) {
  auto s = agent.GetSessions().GetSession(session_id);
  if (!s) return detail::QueueListing({});
  return detail::QueueListing(s->Fields().MessageQueue);
}

}  // namespace

// One chat or reply channel of a message: where its answers go and how a turn there
// shows its progress and its end.
class Controller::Endpoint {
 public:
  explicit Endpoint(detail::IntakeOrder::Ticket ticket) : ticket_(std::move(ticket)) {}
  virtual ~Endpoint() = default;
  // The text has started its turn or waits in the session's queue: the chat's next text
  // may enter the road.
  void Admitted() { ticket_.Release(); }
  virtual std::string_view Platform() const = 0;
  // Answers in the chat; failures are ignored.
  virtual void Send(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Context TurnContext(const base::Context& ctx) const = 0;
  virtual void RememberRequest(const agent::ChatRequestInput& request) = 0;
  virtual void Progress(const base::Context& ctx, const protocol::TaskProgress& progress) = 0;
  virtual void FinalReply(const base::Context& ctx, const std::string& text) = 0;
  virtual void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) = 0;

 private:
  detail::IntakeOrder::Ticket ticket_;
};

class Controller::TelegramChat final : public Controller::Endpoint {
 public:
  TelegramChat(Controller& c, std::shared_ptr<TelegramMessenger> bot, int64_t chat, int64_t owner,
               detail::IntakeOrder::Ticket ticket = {})
      : Endpoint(std::move(ticket)), c_(c), bot_(std::move(bot)), chat_(chat), owner_(owner) {}
  std::string_view Platform() const override { return kTelegram; }
  void Send(const base::Context& ctx, const std::string& text) override {
    base::log::Dropped(bot_->SendMessage(ctx, chat_, text), "Live Mode: message");
  }
  base::Context TurnContext(const base::Context& ctx) const override {
    return detail::WithTelegramTurn(ctx, chat_, owner_);
  }
  void RememberRequest(const agent::ChatRequestInput& request) override {
    std::unique_lock lock(c_.mu_);
    c_.last_requests_[chat_] = request;
  }
  void Progress(const base::Context& ctx, const protocol::TaskProgress& progress) override {
    c_.TelegramProgress(ctx, chat_, progress);
  }
  void FinalReply(const base::Context& ctx, const std::string& text) override {
    c_.TelegramFinalReply(ctx, chat_, text);
  }
  void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) override {
    base::log::Dropped(bot_->SendErrorActions(ctx, chat_, session_id, error), "Live Mode: error actions");
  }

 private:
  Controller& c_;
  std::shared_ptr<TelegramMessenger> bot_;
  int64_t chat_;
  int64_t owner_;
};

class Controller::DiscordChannel final : public Controller::Endpoint {
 public:
  DiscordChannel(Controller& c, std::shared_ptr<DiscordMessenger> bot, state::MessengerTarget target, std::string owner,
                 detail::IntakeOrder::Ticket ticket = {})
      : Endpoint(std::move(ticket)), c_(c), bot_(std::move(bot)), target_(std::move(target)), owner_(std::move(owner)) {
    reply_ = target_.ThreadID.empty() ? target_.ChannelID : target_.ThreadID;
  }
  const std::string& Reply() const { return reply_; }
  const state::MessengerTarget& Target() const { return target_; }
  std::string_view Platform() const override { return kDiscord; }
  void Send(const base::Context& ctx, const std::string& text) override {
    base::log::Dropped(bot_->SendMessage(ctx, reply_, text), "Live Mode: message");
  }
  base::Context TurnContext(const base::Context& ctx) const override {
    return detail::WithDiscordTurn(ctx, target_, owner_);
  }
  void RememberRequest(const agent::ChatRequestInput& request) override {
    std::unique_lock lock(c_.mu_);
    c_.last_discord_requests_[state::Key(target_)] = request;
  }
  void Progress(const base::Context&, const protocol::TaskProgress&) override {}
  void FinalReply(const base::Context& ctx, const std::string& text) override {
    if (text.empty()) return;
    if (auto r = bot_->SendMessageAndTrack(ctx, reply_, text); !r) {
      log::Printf("Failed to send final message to Discord: {}", r.error().message());
    }
  }
  void ErrorActions(const base::Context& ctx, const std::string& session_id, const std::string& error) override {
    base::log::Dropped(bot_->SendErrorActions(ctx, reply_, session_id, error), "Live Mode: error actions");
  }

 private:
  Controller& c_;
  std::shared_ptr<DiscordMessenger> bot_;
  state::MessengerTarget target_;
  std::string owner_;
  std::string reply_;
};

bool Controller::TryMarkSessionBusy(const std::string& session_id) {
  std::unique_lock lock(mu_);
  return busy_sessions_.insert(session_id).second;
}

void Controller::MarkSessionIdle(const std::string& session_id) {
  std::unique_lock lock(mu_);
  busy_sessions_.erase(session_id);
}

// ---- Telegram

void Controller::HandleTelegramMessage(const base::Context& ctx, const TelegramUserResponse& msg,
                                       detail::IntakeOrder::Ticket ticket) {
  log::Printf("Live Mode received message from chat {}: {}", msg.ChatID, msg.Text);
  const std::string trimmed(base::TrimSpace(msg.Text));
  std::shared_ptr<TelegramMessenger> tg;
  agent::ChatPort* agent = nullptr;
  bool enabled = false;
  std::function<void(const std::string&)> on_user_message;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    agent = agent_;
    enabled = enabled_;
    on_user_message = on_user_message_;
  }
  if (!tg) return;
  TelegramChat chat(*this, tg, msg.ChatID, msg.UserID, std::move(ticket));
  const state::MessengerTarget target{.Platform = std::string(kTelegram), .ChatID = msg.ChatID};

  if (!enabled) return chat.Send(ctx, std::string(kDisabledText));
  if (!agent) {
    std::string failure;
    agent = AgentOrSource(failure);
    if (!failure.empty()) return chat.Send(ctx, failure);
    if (!agent && on_user_message) return on_user_message(msg.Text);
    if (!agent) return chat.Send(ctx, std::string(kNoAgentText));
  }
  if (trimmed == "/stop") {
    Disable(ctx);
    return;
  }
  if (trimmed == "/new") {
    if (!CanCreateRemoteSession(kTelegram, trimmed, target)) return chat.Send(ctx, std::string(remote::kRemoteStartRefusal));
    auto s = agent->GetSessions().CreateSession();
    tg->SetActiveSession(msg.ChatID, s->ID());
    return chat.Send(ctx, fmt::format("🆕 **New Session Started:** `{}`", s->ID()));
  }

  EmitActivity(kStageReceiving, kTelegram, msg.Username, msg.Text);

  // The chat's session: its bound one while it exists, else (when remote start is
  // allowed) the newest session or a new one, bound from now on.
  std::string session_id = tg->GetActiveSession(msg.ChatID);
  if (session_id.empty() || !agent->GetSessions().GetSession(session_id)) {
    if (!CanCreateRemoteSession(kTelegram, trimmed, target)) return chat.Send(ctx, std::string(remote::kRemoteStartRefusal));
    auto sessions = agent->GetSessions().ListSessions();
    if (!sessions.empty()) {
      session_id = sessions.front()->ID();
      log::Printf("Live Mode: Resuming existing active session {} for chat {}", session_id, msg.ChatID);
    } else {
      session_id = agent->GetSessions().CreateSession()->ID();
      log::Printf("Live Mode: Created new session {} for chat {}", session_id, msg.ChatID);
    }
    tg->SetActiveSession(msg.ChatID, session_id);
  }

  if (msg.Text == "/cancel") {
    return chat.Send(ctx, agent->GetAborts().AbortSession(session_id)
                              ? fmt::format("🛑 **Cancel requested for session:** `{}`", session_id)
                              : fmt::format("ℹ️ **No active run for session:** `{}`", session_id));
  }

  EmitChatUpdate(
      agent::ChatUpdate{.SessionID = session_id,
                        .Message = agent::session::ChatMessage{.ID = fmt::format("tg-{}-{}", msg.ChatID, msg.MessageID),
                                                               .Role = "user",
                                                               .Content = msg.Text,
                                                               .Timestamp = msg.Timestamp,
                                                               .Via = std::string(kTelegram),
                                                               .SessionID = session_id,
                                                               .Username = msg.Username}});
  tg->SendTyping(ctx, msg.ChatID);
  EmitActivity(kStageProcessing, kTelegram, msg.Username, "");

  if (msg.Text == "/sessions") {
    base::log::Dropped(tg->SendSessionList(ctx, msg.ChatID, SessionViews(*agent)), "Live Mode: session list");
    return;
  }
  if (msg.Text == "/status") return chat.Send(ctx, PlanStatusText(agent));
  if (msg.Text == "/queue") return chat.Send(ctx, QueueText(*agent, session_id));

  RunTurn(ctx, *agent, chat, session_id, msg.Text, msg.Username);
}

void Controller::TelegramProgress(const base::Context& ctx, int64_t chat_id, const protocol::TaskProgress& progress) {
  std::shared_ptr<TelegramMessenger> tg;
  const std::string text = detail::ProgressDraftText(progress);
  const auto now = Now();
  int64_t draft = 0;
  {
    std::unique_lock lock(mu_);
    tg = tg_;
    if (auto it = drafts_.find(chat_id); it != drafts_.end()) {
      // At most one edit a second per chat; a text held back gives way to a newer one
      // and goes out with the next edit or at the turn's end.
      if (now - it->second.last_edit < std::chrono::seconds(1)) {
        it->second.pending = text;
        return;
      }
      it->second.last_edit = now;
      it->second.pending.clear();
      draft = it->second.message_id;
    }
  }
  if (!tg) return;
  if (draft != 0) {
    base::log::Dropped(tg->EditMessage(ctx, chat_id, draft, text), "Live Mode: progress edit");
    return;
  }
  if (auto id = tg->SendMessageAndTrack(ctx, chat_id, text)) {
    std::unique_lock lock(mu_);
    drafts_[chat_id] = Draft{.message_id = *id, .last_edit = now};
  }
}

void Controller::TelegramFinalReply(const base::Context& ctx, int64_t chat_id, const std::string& final_text) {
  std::shared_ptr<TelegramMessenger> tg;
  std::optional<Draft> draft;
  {
    std::unique_lock lock(mu_);
    tg = tg_;
    if (auto it = drafts_.find(chat_id); it != drafts_.end()) {
      if (final_text.empty()) {
        // No answer replaces the draft, which stays for the chat's next turn; it shows
        // the newest progress at least.
        if (!it->second.pending.empty()) draft = it->second;
        it->second.pending.clear();
      } else {
        draft = it->second;
        drafts_.erase(it);
      }
    }
  }
  if (!tg) return;
  if (final_text.empty()) {
    if (draft)
      base::log::Dropped(tg->EditMessage(ctx, chat_id, draft->message_id, draft->pending), "Live Mode: progress edit");
    return;
  }
  // The answer takes the draft's place while the draft is the chat's newest message;
  // once anything came after it (a question, its confirmation, a queued text's receipt)
  // the answer goes below, so the chat ends with it.
  if (draft && tg->IsLastMessage(chat_id, draft->message_id)) {
    if (!tg->EditMessage(ctx, chat_id, draft->message_id, final_text)) {
      base::log::Dropped(tg->SendMessageAndTrack(ctx, chat_id, final_text), "Live Mode: message");
    }
    return;
  }
  if (auto r = tg->SendMessageAndTrack(ctx, chat_id, final_text); !r) {
    log::Printf("Failed to send final message to Telegram: {}", r.error().message());
  }
}

void Controller::InjectUserMessage(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                   int64_t owner_user_id) {
  agent::ChatPort* agent = Agent();
  std::shared_ptr<TelegramMessenger> tg;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
  }
  if (!agent || !tg) return;
  std::string session_id = tg->GetActiveSession(chat_id);
  if (session_id.empty()) {
    auto sessions = agent->GetSessions().ListSessions();
    if (sessions.empty()) return;
    session_id = sessions.front()->ID();
  }
  HandleTelegramMessage(ctx, TelegramUserResponse{.ChatID = chat_id,
                                                  .Text = text,
                                                  .SessionID = session_id,
                                                  .Username = "System (Admin Override)",
                                                  .MessageID = 0,
                                                  .Timestamp = base::UnixSeconds(),
                                                  .UserID = owner_user_id});
}

// ---- Discord

void Controller::HandleDiscordMessage(const base::Context& ctx, const DiscordUserResponse& msg,
                                      detail::IntakeOrder::Ticket ticket) {
  log::Printf("Live Mode received Discord message from channel {}: {}", msg.ChannelID, msg.Text);
  const std::string trimmed(base::TrimSpace(msg.Text));
  std::shared_ptr<DiscordMessenger> dc;
  agent::ChatPort* agent = nullptr;
  bool enabled = false;
  std::function<void(const std::string&)> on_user_message;
  {
    std::shared_lock lock(mu_);
    dc = dc_;
    agent = agent_;
    enabled = enabled_;
    on_user_message = on_user_message_;
  }
  if (!dc) return;
  DiscordChannel chat(*this, dc,
                      state::MessengerTarget{.Platform = std::string(kDiscord),
                                             .GuildID = msg.GuildID,
                                             .ChannelID = msg.ChannelID,
                                             .ThreadID = msg.ThreadID,
                                             .UserID = msg.UserID},
                      msg.UserID, std::move(ticket));
  const state::MessengerTarget& target = chat.Target();
  const std::string key = state::Key(target);

  // Read-only commands answer whatever the state.
  if (trimmed == "/status") return chat.Send(ctx, PlanStatusText(agent));
  if (trimmed == "/sessions") {
    if (!agent) return chat.Send(ctx, std::string(kAgentNotReady));
    base::log::Dropped(dc->SendSessionList(ctx, chat.Reply(), SessionViews(*agent)), "Live Mode: session list");
    return;
  }
  if (trimmed == "/help") return chat.Send(ctx, std::string(kDiscordHelp));

  if (!enabled) return chat.Send(ctx, std::string(kDisabledText));
  if (!agent) {
    std::string failure;
    agent = AgentOrSource(failure);
    if (!failure.empty()) return chat.Send(ctx, failure);
    if (!agent && on_user_message) return on_user_message(msg.Text);
    if (!agent) return chat.Send(ctx, std::string(kNoAgentText));
  }
  if (trimmed == "/stop") {
    Disable(ctx);
    return;
  }
  if (trimmed == "/new") {
    if (!CanCreateRemoteSession(kDiscord, trimmed, target)) return chat.Send(ctx, std::string(remote::kRemoteStartRefusal));
    const std::string id = agent->GetSessions().CreateSession()->ID();
    SessionThread thread = dc->CreateSessionThread(ctx, target, id);
    if (thread.Created) {
      chat.Send(ctx, fmt::format("🧵 **Thread created and linked:** <#{}>", thread.ChannelID));
      base::log::Dropped(
          dc->SendMessage(
              ctx, thread.ChannelID,
              fmt::format("🆕 **New session started:** `{}`\n\nWrite here directly; no mention needed.", id)),
          "Live Mode: message");
      return;
    }
    dc->SetActiveSessionForTarget(target, id);
    return chat.Send(ctx, fmt::format("🆕 **New session started:** `{}`", id));
  }
  if (trimmed == "/switch" || trimmed.starts_with("/switch ")) {
    const std::string id(base::TrimSpace(std::string_view(trimmed).substr(7)));
    if (id.empty()) return chat.Send(ctx, "Usage: `/quorvane switch session:<session_id>`");
    dc->SetActiveSessionForTarget(target, id);
    return chat.Send(ctx, fmt::format("✅ **Switched to session:** `{}`", id));
  }

  EmitActivity(kStageReceiving, kDiscord, msg.Username, msg.Text);

  std::string session_id = dc->GetActiveSessionForTarget(target);
  const bool stale = !session_id.empty() && !agent->GetSessions().GetSession(session_id);
  if (session_id.empty() || stale) {
    if (!CanCreateRemoteSession(kDiscord, trimmed, target)) {
      return chat.Send(ctx, std::string(stale ? kStaleDiscordBinding : remote::kRemoteStartRefusal));
    }
    auto sessions = agent->GetSessions().ListSessions();
    if (!sessions.empty()) {
      session_id = sessions.front()->ID();
      log::Printf("Live Mode: Resuming existing active session {} for Discord target {}", session_id, key);
    } else {
      session_id = agent->GetSessions().CreateSession()->ID();
      log::Printf("Live Mode: Created new session {} for Discord target {}", session_id, key);
    }
    dc->SetActiveSessionForTarget(target, session_id);
  }

  if (trimmed == "/cancel") {
    return chat.Send(ctx, agent->GetAborts().AbortSession(session_id)
                              ? fmt::format("🛑 **Cancel requested for session:** `{}`", session_id)
                              : fmt::format("ℹ️ **No active run for session:** `{}`", session_id));
  }
  if (trimmed == "/queue") return chat.Send(ctx, QueueText(*agent, session_id));

  // The agent hears of the message at its next turn too.
  if (!session_id.empty()) {
    const int64_t seconds = msg.Timestamp > 0 ? msg.Timestamp : base::UnixSeconds();
    halvo::Get().Enqueue(session_id, halvo::Event{.Type = std::string(halvo::kUserMessage),
                                                  .Content = msg.Text,
                                                  .Timestamp = base::FromUnixMilli(seconds * 1000),
                                                  .Metadata = {{"platform", "discord"},
                                                               {"guild_id", target.GuildID},
                                                               {"channel_id", target.ChannelID},
                                                               {"thread_id", target.ThreadID},
                                                               {"user_id", msg.UserID},
                                                               {"username", msg.Username},
                                                               {"message_id", msg.MessageID}}});
  }

  EmitChatUpdate(agent::ChatUpdate{
      .SessionID = session_id,
      .Message = agent::session::ChatMessage{.ID = fmt::format("discord-{}-{}", msg.ChannelID, msg.MessageID),
                                             .Role = "user",
                                             .Content = msg.Text,
                                             .Timestamp = msg.Timestamp,
                                             .Via = std::string(kDiscord),
                                             .SessionID = session_id,
                                             .Username = msg.Username}});
  dc->SendTyping(ctx, chat.Reply());
  EmitActivity(kStageProcessing, kDiscord, msg.Username, "");

  RunTurn(ctx, *agent, chat, session_id, msg.Text, msg.Username);
}

// ---- the turn

void Controller::RunTurn(const base::Context& ctx, agent::ChatPort& agent_ref, Endpoint& chat,
                         const std::string& session_id, const std::string& text, const std::string& username) {
  agent::ChatPort* agent = &agent_ref;
  const std::string platform(chat.Platform());
  const base::Context turn_ctx = chat.TurnContext(ctx);
  const agent::ChatRequestInput request{.SessionID = session_id, .Content = text, .Via = platform};
  chat.RememberRequest(request);

  // Waits in the session's queue; nullopt when the agent refused it (a blank text).
  auto enqueue = [&]() {
    const std::string trimmed(base::TrimSpace(text));
    auto queue = QueueOf(*agent);
    if (trimmed.starts_with("/steer ")) {
      return queue.SteerQueuedMessage(session_id, "", std::string(base::TrimSpace(trimmed.substr(7))), platform);
    }
    return queue.EnqueueUserMessage(session_id, "", text, platform);
  };
  if (!TryMarkSessionBusy(session_id)) {
    // The session runs a live-mode turn: the text waits for its end.
    const bool queued = enqueue().has_value();
    chat.Admitted();
    if (queued) chat.Send(ctx, std::string(kQueuedText));
    return;
  }
  // Texts still queued from the turn before go first: this one takes its place behind them.
  const bool behind_queue = HasQueued(*agent, session_id) && enqueue().has_value();
  chat.Admitted();

  // The answer is the content of the last assistant message of a run that succeeded;
  // the user's own message, which the run also reports, is never sent back as one, nor
  // is the text a failed run ends with (the error goes out with its actions instead).
  std::string final_text;
  std::string run_text;
  auto forward = [&](const agent::ChatUpdate& u) {
    if (u.Message->Role == "assistant") run_text = u.Message->Content;
    agent::ChatUpdate copy = u;
    copy.Message->Via = platform;
    EmitChatUpdate(std::move(copy));
  };
  const agent::ChatCallback first = [&](const agent::ChatValue& v) {
    if (const auto* p = std::get_if<protocol::TaskProgress>(&v)) {
      EmitTaskProgress(*p);
      chat.Progress(turn_ctx, *p);
    } else if (const auto* u = std::get_if<agent::ChatUpdate>(&v); u && u->Message) {
      forward(*u);
    }
  };
  const agent::ChatCallback drained_cb = [&](const agent::ChatValue& v) {
    if (const auto* u = std::get_if<agent::ChatUpdate>(&v); u && u->Message) forward(*u);
  };
  auto run = [&](const agent::ChatRequestInput& req, const agent::ChatCallback& cb) {
    run_text.clear();
    keepawake::Guard guard = keepawake::Start();
    auto st = agent->Chat(turn_ctx, req, cb);
    guard.Stop();
    if (st && !run_text.empty()) final_text = run_text;
    return st;
  };
  // Runs the session's queued messages in delivery order; the first failure ends the
  // drain, and what it left unrun goes back to the head of the queue, in order.
  auto drain = [&]() -> base::Status {
    auto queue = QueueOf(*agent);
    std::vector<protocol::QueuedMessage> drained = queue.DrainQueuedMessages(session_id);
    for (size_t i = 0; i < drained.size(); ++i) {
      chat.Send(ctx, detail::RunningQueuedText(drained[i].Text));
      agent::ChatRequestInput next = agent::RequestFromQueued(drained[i], session_id);
      if (detail::IsRemoteVia(next.Via)) next.TypedByUser = false;
      if (auto st = run(next, drained_cb); !st) {
        std::vector<protocol::QueuedMessage> rest(drained.begin() + static_cast<std::ptrdiff_t>(i) + 1, drained.end());
        if (auto s = agent->GetSessions().GetSession(session_id); s && !rest.empty()) {
          auto saved = agent->GetSessions().Store().Update(s, [&](agent::session::SessionFields& f) {
            f.MessageQueue.insert(f.MessageQueue.begin(), rest.begin(), rest.end());
            return true;
          });
          if (!saved) {
            log::Warnf("Live Mode: failed to save the queue of session {}: {}", session_id, saved.error().message());
          }
        }
        return st;
      }
    }
    return base::Ok();
  };
  // The chat's last word is the turn's: its answer, or the error with its actions.
  auto reply = [&](const base::Status& result) {
    chat.FinalReply(ctx, final_text);
    if (!result) chat.ErrorActions(ctx, session_id, detail::CutBytes(result.error().message(), kErrorShown));
    EmitActivity(kStageResponding, platform, username, "");
  };

  base::Status result = behind_queue ? base::Ok() : run(request, first);
  if (result) result = drain();
  reply(result);
  MarkSessionIdle(session_id);
  // A text queued after the drain found the session busy and has no turn to run it:
  // take it up, unless another turn started meanwhile and will.
  while (result && HasQueued(*agent, session_id) && TryMarkSessionBusy(session_id)) {
    final_text.clear();
    result = drain();
    reply(result);
    MarkSessionIdle(session_id);
  }
}

}  // namespace quorvane::livemode
