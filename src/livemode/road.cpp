// The road of one messenger text: refusals, slash commands, the choice of the chat's
// session, and a turn of the agent with its progress, final answer and drained queue.
#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <iterator>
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
#include "livemode/road.hpp"
#include "remote/slash_commands.hpp"

namespace quorvane::livemode {

namespace log = base::log;

namespace {

constexpr std::string_view kNoAgentText = "⚠️ Agent not configured and no input handler wired.";
constexpr std::string_view kStaleDiscordBinding =
    "🔒 **This Discord thread is linked to a stale session.** Enable remote session start or switch/link an "
    "existing session.";
constexpr std::string_view kQueuedText = "📥 **Command queued for the active run.**";
// The answers to the error-action buttons (fix, abort, retry, no request to retry): the
// Telegram chat's in Russian, the Discord target's in English.
constexpr ErrorActionTexts kErrorActionTexts[] = {
    {"✍️ **Режим исправления активирован.**\nОтправьте сообщение с исправленной командой или инструкцией. "
     "Агент подхватит его в следующем цикле.",
     "🛑 **Задача отменена.**", "🔄 **Перезапуск последней задачи...**",
     "⚠️ Ошибка: не удалось найти параметры последнего запроса."},
    {"✍️ **Fix mode active.** Send the corrected instruction and Quorvane will use it in the next cycle.",
     "🛑 **Task aborted.**", "🔄 **Retrying the last task...**",
     "⚠️ Could not find the last request for this Discord target."},
};
// The pauses before the final answer is sent again after the service failed it.
constexpr std::chrono::milliseconds kFinalReplyPauses[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
// How much of a failed run's error the chat is shown (a model service may answer with a
// whole document).
constexpr size_t kErrorShown = 1000;
constexpr std::string_view kPlanNotReady = "⚠️ Agent or Plan Manager not ready.";
constexpr std::string_view kAgentNotReady = "⚠️ Agent not ready.";
constexpr std::string_view kDiscordHelp =
    "Quorvane commands: `/quorvane new`, `/quorvane status`, `/quorvane sessions`, `/quorvane run`, "
    "`/quorvane cancel`, `/quorvane queue`, `/quorvane switch`.";

agent::session::MessageQueue QueueOf(agent::ChatPort& agent) { return agent.GetSessions().Queue(); }

// The "/status" answer: the task plan of the chat's session.
std::string PlanStatusText(agent::ChatPort* agent, const std::string& session_id) {
  if (!agent) return std::string(kPlanNotReady);
  const std::string plan = agent->PlanContext(session_id);
  if (plan.empty()) return "📭 **No active plan found.**";
  return "📊 **Current Status & Plan**\n" + plan;
}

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

std::vector<SessionView> SessionViews(agent::ChatPort& agent) {
  std::vector<SessionView> views;
  for (const auto& s : agent.GetSessions().ListSessions()) views.push_back(SessionView{s->ID(), s->Fields().TotalCost});
  return views;
}

// ---- the two endpoints

void Controller::TelegramChat::Send(const base::Context& ctx, const std::string& text) {
  base::log::Dropped(bot_->SendMessage(ctx, chat_, text), "Live Mode: message");
}

void Controller::TelegramChat::SendSessions(const base::Context& ctx, const std::vector<SessionView>& sessions) {
  base::log::Dropped(bot_->SendSessionList(ctx, chat_, sessions), "Live Mode: session list");
}

void Controller::TelegramChat::StartSession(const base::Context& ctx, const std::string& id, bool from_button) {
  Bind(id);
  Send(ctx, fmt::format("🆕 **New Session Started:** `{}`{}", id,
                        from_button ? "\n\nI am ready. What would you like to build?" : ""));
}

void Controller::TelegramChat::Switched(const base::Context& ctx, const std::string& session_id) {
  c_.SendRecentContext(ctx, chat_, session_id);
}

const ErrorActionTexts& Controller::TelegramChat::Texts() const { return kErrorActionTexts[0]; }

base::Context Controller::TelegramChat::TurnContext(const base::Context& ctx, const detail::Asker& owner) const {
  int64_t id = 0;
  std::from_chars(owner.id.data(), owner.id.data() + owner.id.size(), id);
  return detail::WithTelegramTurn(ctx, chat_, id, owner.name);
}

void Controller::TelegramChat::RememberRequest(const agent::ChatRequestInput& request) {
  std::unique_lock lock(c_.mu_);
  c_.last_requests_[chat_] = request;
}

std::optional<agent::ChatRequestInput> Controller::TelegramChat::LastRequest() const {
  std::shared_lock lock(c_.mu_);
  if (auto it = c_.last_requests_.find(chat_); it != c_.last_requests_.end()) return it->second;
  return std::nullopt;
}

void Controller::TelegramChat::Resubmit(const base::Context& ctx, bool retry, const std::string& text) {
  Controller* c = &c_;
  if (!retry) {
    c->tasks_.Spawn("veto-answer", ctx, [c, chat = chat_, user = owner_, name = Author().name, text](const base::Context& t) {
      c->InjectUserMessage(t, chat, text, user, name);
    });
    return;
  }
  TelegramUserResponse again{.ChatID = chat_,
                             .Text = text,
                             .Username = "User (Retry)",
                             .MessageID = 0,
                             .Timestamp = base::UnixMilli(),
                             .UserID = owner_,
                             .SenderName = Author().name};
  c->tasks_.Spawn("retry", base::Context::Background(),
                  [c, again](const base::Context& t) { c->HandleTelegramMessage(t, again); });
}

void Controller::TelegramChat::ErrorActions(const base::Context& ctx, const std::string& session_id,
                                            const std::string& error) {
  base::log::Dropped(bot_->SendErrorActions(ctx, chat_, session_id, error), "Live Mode: error actions");
}

void Controller::DiscordChannel::Send(const base::Context& ctx, const std::string& text) {
  base::log::Dropped(bot_->SendMessage(ctx, reply_, text), "Live Mode: message");
}

void Controller::DiscordChannel::SendSessions(const base::Context& ctx, const std::vector<SessionView>& sessions) {
  base::log::Dropped(bot_->SendSessionList(ctx, reply_, sessions), "Live Mode: session list");
}

std::string_view Controller::DiscordChannel::StaleRefusal() const { return kStaleDiscordBinding; }

void Controller::DiscordChannel::StartSession(const base::Context& ctx, const std::string& id, bool from_button) {
  SessionThread thread = bot_->CreateSessionThread(ctx, target_, id);
  if (thread.Created) {
    Send(ctx, fmt::format("🧵 **Thread created and linked:** <#{}>", thread.ChannelID));
    base::log::Dropped(
        bot_->SendMessage(
            ctx, thread.ChannelID,
            fmt::format("🆕 **New session started:** `{}`\n\nWrite here directly; no mention needed.", id)),
        "Live Mode: message");
    return;
  }
  Bind(id);
  Send(ctx, fmt::format("🆕 **New session started:** `{}`{}", id, from_button ? "\n\nI am ready." : ""));
}

const ErrorActionTexts& Controller::DiscordChannel::Texts() const { return kErrorActionTexts[1]; }

void Controller::DiscordChannel::RememberRequest(const agent::ChatRequestInput& request) {
  std::unique_lock lock(c_.mu_);
  c_.last_discord_requests_[state::Key(target_)] = request;
}

std::optional<agent::ChatRequestInput> Controller::DiscordChannel::LastRequest() const {
  std::shared_lock lock(c_.mu_);
  if (auto it = c_.last_discord_requests_.find(state::Key(target_)); it != c_.last_discord_requests_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void Controller::DiscordChannel::Resubmit(const base::Context& ctx, bool retry, const std::string& text) {
  Controller* c = &c_;
  DiscordUserResponse again{.ChannelID = target_.ChannelID,
                            .GuildID = target_.GuildID,
                            .ThreadID = target_.ThreadID,
                            .UserID = owner_,
                            .Username = retry ? "User (Retry)" : "System (Admin Override)",
                            .Text = text,
                            .Timestamp = base::UnixSeconds()};
  c->tasks_.Spawn(retry ? "retry" : "veto-answer", retry ? base::Context::Background() : ctx,
                  [c, again](const base::Context& t) { c->HandleDiscordMessage(t, again); });
}

void Controller::DiscordChannel::FinalReply(const base::Context& ctx, const std::string& text) {
  if (text.empty()) return;
  base::Error failure("no attempt");
  for (size_t attempt = 0; attempt < std::size(kFinalReplyPauses) + 1; ++attempt) {
    if (attempt > 0 && !base::SleepContext(ctx, kFinalReplyPauses[attempt - 1])) break;
    auto r = bot_->SendMessageAndTrack(ctx, reply_, text);
    if (r) return;
    failure = r.error();
    log::Warnf("Failed to send final message to Discord: {}", failure.message());
  }
  base::log::Dropped(bot_->SendMessage(ctx, reply_, detail::UndeliveredAnswerText(failure.message())),
                     "Live Mode: undelivered answer");
}

void Controller::DiscordChannel::ErrorActions(const base::Context& ctx, const std::string& session_id,
                                              const std::string& error) {
  base::log::Dropped(bot_->SendErrorActions(ctx, reply_, session_id, error), "Live Mode: error actions");
}

// ---- the steps both roads take

Controller::Road Controller::Road::Of(Controller& c) {
  std::shared_lock lock(c.mu_);
  return Road{.tg = c.tg_,
              .dc = c.dc_,
              .agent = c.agent_,
              .enabled = c.enabled_,
              .chat_id = c.chat_id_,
              .on_user_message = c.on_user_message_};
}

agent::ChatPort* Controller::Road::AgentFor(Controller& c, const base::Context& ctx, Endpoint& chat,
                                              const std::string& text) {
  if (!enabled) {
    chat.Send(ctx, std::string(kDisabledText));
    return nullptr;
  }
  if (agent) return agent;
  std::string failure;
  agent = c.AgentOrSource(failure);
  if (!failure.empty()) {
    chat.Send(ctx, failure);
  } else if (!agent && on_user_message) {
    on_user_message(text);
  } else if (!agent) {
    chat.Send(ctx, std::string(kNoAgentText));
  }
  return agent;
}

std::string Controller::Road::SessionFor(Controller& c, const base::Context& ctx, agent::ChatPort& agent,
                                         Endpoint& chat, const std::string& command) {
  std::string session_id = chat.BoundSession();
  const bool stale = !session_id.empty() && !agent.GetSessions().GetSession(session_id);
  if (!session_id.empty() && !stale) return session_id;
  if (!c.CanCreateRemoteSession(chat.Platform(), command, chat.Target())) {
    chat.Send(ctx, std::string(stale ? chat.StaleRefusal() : remote::kRemoteStartRefusal));
    return "";
  }
  // The newest session is adopted unless another chat or target is linked to it: each
  // user's chat has a session of its own, so the prompts of one never run in another's
  // session, nor its answers and questions go to another's chat.
  auto sessions = agent.GetSessions().ListSessions();
  if (!sessions.empty() && !c.LinkedElsewhere(sessions.front()->ID(), chat.Target())) {
    session_id = sessions.front()->ID();
    log::Printf("Live Mode: Resuming existing active session {} for {}", session_id, chat.Where());
  } else {
    session_id = agent.GetSessions().CreateSession()->ID();
    log::Printf("Live Mode: Created new session {} for {}", session_id, chat.Where());
  }
  chat.Bind(session_id);
  return session_id;
}

bool Controller::Road::Command(Controller& c, const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat,
                               const std::string& command) {
  if (command == "/stop") {
    c.Disable(ctx);
    return true;
  }
  if (command != "/new") return false;
  if (!c.CanCreateRemoteSession(chat.Platform(), command, chat.Target())) {
    chat.Send(ctx, std::string(remote::kRemoteStartRefusal));
  } else {
    chat.StartSession(ctx, agent.GetSessions().CreateSession()->ID(), false);
  }
  return true;
}

void Controller::Road::Cancel(Controller& c, const base::Context& ctx, agent::ChatPort& agent, Endpoint& chat,
                             const std::string& session_id) {
  // Noted before the abort: the turn may end before this answer goes out.
  c.NoteCancelSaid(session_id);
  if (!agent.GetAborts().AbortSession(session_id)) {
    (void)c.TakeCancelSaid(session_id);
    return chat.Send(ctx, fmt::format("ℹ️ **No active run for session:** `{}`", session_id));
  }
  chat.Send(ctx, fmt::format("🛑 **Cancel requested for session:** `{}`", session_id));
  // The texts queued behind the cancelled run are not run by it: the chat sees them, and
  // they run after its next prompt.
  auto s = agent.GetSessions().GetSession(session_id);
  const auto queued = s ? s->Fields().MessageQueue : std::vector<protocol::QueuedMessage>{};
  if (!queued.empty()) chat.Send(ctx, detail::StillQueuedText(queued));
}

void Controller::Road::Echo(Controller& c, const base::Context& ctx, Endpoint& chat, const std::string& session_id,
                            const std::string& message_id, const std::string& text, int64_t timestamp,
                            const std::string& username) {
  c.EmitChatUpdate(agent::ChatUpdate{.SessionID = session_id,
                                     .Message = agent::session::ChatMessage{.ID = chat.EchoID(message_id),
                                                                            .Role = "user",
                                                                            .Content = text,
                                                                            .Timestamp = timestamp,
                                                                            .Via = std::string(chat.Platform()),
                                                                            .SessionID = session_id,
                                                                            .Username = username}});
  chat.Typing(ctx);
  c.EmitActivity(kStageProcessing, chat.Platform(), username, "");
}

bool Controller::LinkedElsewhere(const std::string& session_id, const state::MessengerTarget& target) const {
  if (!state_) return false;
  const std::string own = state::Key(target);
  for (const auto& [key, binding] : state_->GetSessionBindings()) {
    if (key != own && binding.SessionID == session_id) return true;
  }
  for (const auto& [chat, id] : state_->GetActiveSessions()) {
    if (id == session_id && !(target.Platform == kTelegram && target.ChatID == chat)) return true;
  }
  for (const auto& [channel, id] : state_->GetDiscordActiveSessions()) {
    if (id == session_id && !(target.Platform == kDiscord && target.ChannelID == channel)) return true;
  }
  return false;
}

bool Controller::TryMarkSessionBusy(const std::string& session_id) {
  std::unique_lock lock(mu_);
  return busy_sessions_.insert(session_id).second;
}

void Controller::MarkSessionIdle(const std::string& session_id) {
  std::unique_lock lock(mu_);
  busy_sessions_.erase(session_id);
}

void Controller::ArmRetry(const std::string& chat_key) {
  std::unique_lock lock(mu_);
  retry_armed_.insert(chat_key);
}

void Controller::DropRetry(const std::string& chat_key) {
  std::unique_lock lock(mu_);
  retry_armed_.erase(chat_key);
}

bool Controller::TakeRetry(const std::string& chat_key) {
  std::unique_lock lock(mu_);
  return retry_armed_.erase(chat_key) > 0;
}

void Controller::NoteCancelSaid(const std::string& session_id) {
  std::unique_lock lock(mu_);
  cancel_said_.insert(session_id);
}

bool Controller::TakeCancelSaid(const std::string& session_id) {
  std::unique_lock lock(mu_);
  return cancel_said_.erase(session_id) > 0;
}

// ---- Telegram

void Controller::HandleTelegramMessage(const base::Context& ctx, const TelegramUserResponse& msg,
                                       detail::IntakeOrder::Ticket ticket) {
  log::Printf("Live Mode received message from chat {}: {}", msg.ChatID, msg.Text);
  const std::string trimmed(base::TrimSpace(msg.Text));
  Road road = Road::Of(*this);
  if (!road.tg) return;
  TelegramChat chat(*this, road.tg, msg.ChatID, msg.UserID, msg.SenderName, std::move(ticket));
  {
    std::unique_lock lock(mu_);
    served_chats_.insert(msg.ChatID);
  }

  agent::ChatPort* agent = road.AgentFor(*this, ctx, chat, msg.Text);
  if (!agent) return;
  if (Road::Command(*this, ctx, *agent, chat, trimmed)) return;

  EmitActivity(kStageReceiving, kTelegram, msg.Username, msg.Text);
  const std::string session_id = Road::SessionFor(*this, ctx, *agent, chat, trimmed);
  if (session_id.empty()) return;
  if (msg.Text == "/cancel") return Road::Cancel(*this, ctx, *agent, chat, session_id);

  Road::Echo(*this, ctx, chat, session_id, std::to_string(msg.MessageID), msg.Text, msg.Timestamp, msg.Username);
  if (msg.Text == "/sessions") return chat.SendSessions(ctx, SessionViews(*agent));
  if (msg.Text == "/status") return chat.Send(ctx, PlanStatusText(agent, session_id));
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
      // At most one edit a second per chat: a progress text within the second is
      // skipped (the next one shows the newer state; at the turn's end the draft goes).
      if (now - it->second.last_edit < std::chrono::seconds(1)) return;
      it->second.last_edit = now;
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

std::optional<Controller::Draft> Controller::TakeDraft(int64_t chat_id, std::shared_ptr<TelegramMessenger>& tg) {
  std::unique_lock lock(mu_);
  tg = tg_;
  auto it = drafts_.find(chat_id);
  if (it == drafts_.end()) return std::nullopt;
  Draft draft = it->second;
  drafts_.erase(it);
  return draft;
}

void Controller::TelegramFinalReply(const base::Context& ctx, int64_t chat_id, const std::string& final_text) {
  std::shared_ptr<TelegramMessenger> tg;
  const std::optional<Draft> draft = TakeDraft(chat_id, tg);
  if (!tg || final_text.empty()) return;
  // The answer takes the draft's place while the draft is the chat's newest message;
  // once anything came after it (a question, its confirmation, a queued text's receipt)
  // the answer goes below, so the chat ends with it, and the draft goes. A service that
  // fails both is tried again a few times.
  base::Error failure("no attempt");
  for (size_t attempt = 0; attempt < std::size(kFinalReplyPauses) + 1; ++attempt) {
    if (attempt > 0 && !base::SleepContext(ctx, kFinalReplyPauses[attempt - 1])) break;
    if (draft && tg->IsLastMessage(chat_id, draft->message_id)) {
      auto edited = tg->EditMessage(ctx, chat_id, draft->message_id, final_text);
      if (edited) return;
      log::Warnf("Live Mode: the answer could not replace the progress message: {}", edited.error().message());
    }
    auto sent = tg->SendMessageAndTrack(ctx, chat_id, final_text);
    if (sent) {
      if (draft) base::log::Dropped(tg->DeleteMessage(ctx, chat_id, draft->message_id), "Live Mode: progress removal");
      return;
    }
    failure = sent.error();
    log::Warnf("Failed to send final message to Telegram: {}", failure.message());
  }
  // Nothing reached the chat: the progress message stays, and the chat is told why.
  const std::string notice = detail::UndeliveredAnswerText(failure.message());
  if (draft && tg->EditMessage(ctx, chat_id, draft->message_id, notice)) return;
  base::log::Dropped(tg->SendMessage(ctx, chat_id, notice), "Live Mode: undelivered answer");
}

void Controller::TelegramEndDraft(const base::Context& ctx, int64_t chat_id) {
  std::shared_ptr<TelegramMessenger> tg;
  const std::optional<Draft> draft = TakeDraft(chat_id, tg);
  if (tg && draft) base::log::Dropped(tg->DeleteMessage(ctx, chat_id, draft->message_id), "Live Mode: progress removal");
}

void Controller::InjectUserMessage(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                   int64_t owner_user_id, const std::string& owner_name) {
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
                                                  .UserID = owner_user_id,
                                                  .SenderName = owner_name});
}

// ---- Discord

void Controller::HandleDiscordMessage(const base::Context& ctx, const DiscordUserResponse& msg,
                                      detail::IntakeOrder::Ticket ticket) {
  log::Printf("Live Mode received Discord message from channel {}: {}", msg.ChannelID, msg.Text);
  const std::string trimmed(base::TrimSpace(msg.Text));
  Road road = Road::Of(*this);
  if (!road.dc) return;
  DiscordChannel chat(*this, road.dc,
                      state::MessengerTarget{.Platform = std::string(kDiscord),
                                             .GuildID = msg.GuildID,
                                             .ChannelID = msg.ChannelID,
                                             .ThreadID = msg.ThreadID,
                                             .UserID = msg.UserID},
                      msg.UserID, msg.Username, std::move(ticket));
  const state::MessengerTarget& target = chat.Target();

  // Read-only commands answer whatever the state.
  if (trimmed == "/status") return chat.Send(ctx, PlanStatusText(road.agent, chat.BoundSession()));
  if (trimmed == "/sessions") {
    if (!road.agent) return chat.Send(ctx, std::string(kAgentNotReady));
    return chat.SendSessions(ctx, SessionViews(*road.agent));
  }
  if (trimmed == "/help") return chat.Send(ctx, std::string(kDiscordHelp));

  agent::ChatPort* agent = road.AgentFor(*this, ctx, chat, msg.Text);
  if (!agent) return;
  if (Road::Command(*this, ctx, *agent, chat, trimmed)) return;
  if (trimmed == "/switch" || trimmed.starts_with("/switch ")) {
    const std::string id(base::TrimSpace(std::string_view(trimmed).substr(7)));
    if (id.empty()) return chat.Send(ctx, "Usage: `/quorvane switch session:<session_id>`");
    chat.Bind(id);
    return chat.Send(ctx, fmt::format("✅ **Switched to session:** `{}`", id));
  }

  EmitActivity(kStageReceiving, kDiscord, msg.Username, msg.Text);
  const std::string session_id = Road::SessionFor(*this, ctx, *agent, chat, trimmed);
  if (session_id.empty()) return;
  if (trimmed == "/cancel") return Road::Cancel(*this, ctx, *agent, chat, session_id);
  if (trimmed == "/queue") return chat.Send(ctx, QueueText(*agent, session_id));

  // The agent hears of the message at its next turn too.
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

  Road::Echo(*this, ctx, chat, session_id, msg.MessageID, msg.Text, msg.Timestamp, msg.Username);
  RunTurn(ctx, *agent, chat, session_id, msg.Text, msg.Username);
}

// ---- the turn

void Controller::RunTurn(const base::Context& ctx, agent::ChatPort& agent_ref, Endpoint& chat,
                         const std::string& session_id, const std::string& text, const std::string& username) {
  agent::ChatPort* agent = &agent_ref;
  const std::string platform(chat.Platform());
  const agent::ChatRequestInput request{.SessionID = session_id, .Content = text, .Via = platform};
  chat.RememberRequest(request);
  // A newer prompt: the Retry of an earlier failure would no longer retry what it showed.
  DropRetry(state::Key(chat.Target()));
  // The record of this text on disk while it waits or runs: a program that stops first
  // leaves it for the next to tell the chat.
  const RunRecord record{.Platform = platform,
                         .Target = chat.Target(),
                         .SessionID = session_id,
                         .Text = text,
                         .OwnerID = chat.Author().id,
                         .OwnerName = chat.Author().name};

  if (!TryMarkSessionBusy(session_id)) {
    // The session runs a live-mode turn: the text waits in its queue for that turn's
    // drain, kept on record with its author, who owns its questions when it runs.
    bool queued = false;
    {
      std::lock_guard lock(queue_mu_);
      const std::string trimmed(base::TrimSpace(text));
      auto queue = QueueOf(*agent);
      auto waiting = trimmed.starts_with("/steer ")
                         ? queue.SteerQueuedMessage(session_id, "",
                                                    std::string(base::TrimSpace(trimmed.substr(7))), platform)
                         : queue.EnqueueUserMessage(session_id, "", text, platform);
      if (waiting) {
        RunRecord waits = record;
        waits.Queued = true;
        waits.QueuedID = waiting->ID;
        runs_->Begin(std::move(waits));
        queued = true;
      }
    }
    chat.Admitted();
    if (queued) chat.Send(ctx, std::string(kQueuedText));
    return;
  }
  // A cancel said before this turn began was about another run.
  (void)TakeCancelSaid(session_id);
  chat.Admitted();
  // A session has one runner at a time: a turn another front end started on it (the
  // terminal UI's) runs to its end first, and this text waits as a queued one would,
  // on record as one.
  std::optional<uint64_t> recorded;
  if (agent->GetAborts().SessionRuns(session_id)) {
    RunRecord waits = record;
    waits.Queued = true;
    recorded = runs_->Begin(std::move(waits));
    chat.Send(ctx, std::string(kQueuedText));
    // The program stops (the other run may end because it does): the record stays for
    // the next program to name the text as not run.
    if (!agent->GetAborts().WaitSessionFree(chat.TurnContext(ctx, chat.Author()), session_id) || ctx.Done()) {
      MarkSessionIdle(session_id);
      return;
    }
    runs_->Started(*recorded);
  }

  // Each run that succeeded answers with the content of its last assistant message, sent
  // as the run ends, so queued texts get their answers in order; the user's own message,
  // which the run also reports, is never sent back as one, nor is the text a failed run
  // ends with (the error goes out with its actions instead).
  std::string run_text;
  auto forward = [&](const agent::ChatUpdate& u) {
    if (u.Message->Role == "assistant") run_text = u.Message->Content;
    agent::ChatUpdate copy = u;
    copy.Message->Via = platform;
    EmitChatUpdate(std::move(copy));
  };
  // The turn's own run reports progress; a drained one only its messages.
  base::Context turn_ctx;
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
  // One run, its questions the owner's; `on_record` is the run's record when it already
  // has one (a text that waited), else the run gets one of its own.
  auto run = [&](const agent::ChatRequestInput& req, const agent::ChatCallback& cb, const detail::Asker& owner,
                 std::optional<uint64_t> on_record, const std::string& shown_text) {
    run_text.clear();
    turn_ctx = chat.TurnContext(ctx, owner);
    RunRecord running = record;
    running.Text = shown_text;
    running.OwnerID = owner.id;
    running.OwnerName = owner.name;
    const uint64_t under_way = on_record ? *on_record : runs_->Begin(std::move(running));
    keepawake::Guard guard = keepawake::Start();
    auto st = agent->Chat(turn_ctx, req, cb);
    guard.Stop();
    if (st && !run_text.empty()) chat.FinalReply(ctx, run_text);
    // A run the program's stop cut short stays on record: the next start tells the chat.
    if (st || !ctx.Done()) runs_->End(under_way);
    return st;
  };
  // A failure is told at once: the error with its actions, or for a cancel that the run
  // was stopped (unless the chat's own cancel already said so).
  auto tell_failure = [&](const base::Error& error) {
    if (error.IsCanceled()) {
      if (!TakeCancelSaid(session_id)) chat.Send(ctx, std::string(chat.Texts().abort));
    } else {
      ArmRetry(state::Key(chat.Target()));
      chat.ErrorActions(ctx, session_id, detail::CutBytes(error.message(), kErrorShown));
    }
  };
  // Runs the session's queued messages, each announced before it runs, its questions
  // its author's (a message queued elsewhere has no owner); one that fails is told and
  // the next runs.
  auto drain = [&]() {
    QueueOf(*agent).RunQueued(
        session_id,
        [&](const protocol::QueuedMessage& queued) {
          detail::Asker owner;
          std::optional<uint64_t> on_record;
          {
            std::lock_guard lock(queue_mu_);
            if (auto r = runs_->StartQueued(queued.ID)) {
              on_record = r->first;
              owner = {.id = r->second.OwnerID, .name = r->second.OwnerName};
            }
          }
          chat.Send(ctx, detail::RunningQueuedText(queued.Text));
          agent::ChatRequestInput next = agent::RequestFromQueued(queued, session_id);
          if (detail::IsRemoteVia(next.Via)) next.TypedByUser = false;
          return run(next, drained_cb, owner, on_record, queued.Text);
        },
        [&](const protocol::QueuedMessage&, const base::Error& error) { tell_failure(error); });
  };
  // The turn's end: a progress message no answer replaced goes, and the failure of the
  // turn's own run is told. The session is free again before the turn reports its end,
  // so a text sent in answer to that report starts a turn of its own instead of waiting
  // in the queue (after a failed turn nothing would take it up).
  auto finish = [&](const base::Status& result) {
    chat.EndDraft(ctx);
    if (!result) tell_failure(result.error());
    MarkSessionIdle(session_id);
    const bool cancelled = !result && result.error().IsCanceled();
    log::Printf("Live Mode: the turn of session {} in {} ended{}", session_id, chat.Where(),
                cancelled ? " (cancelled)" : result ? "" : " (failed)");
    EmitActivity(kStageResponding, platform, username, cancelled ? std::string(kTurnCancelled) : std::string());
  };

  // After a failed run the queue waits for the session's next turn, which runs its own
  // text first and then the queue.
  const base::Status result = run(request, first, chat.Author(), recorded, text);
  if (result) drain();
  finish(result);
  // A text queued after the drain found the session busy and has no turn to run it:
  // take it up, unless another turn started meanwhile and will.
  while (result && HasQueued(*agent, session_id) && TryMarkSessionBusy(session_id)) {
    drain();
    finish(base::Ok());
  }
}

}  // namespace quorvane::livemode
