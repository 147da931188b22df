// Button presses on both messengers, approval questions asked over a messenger, and the
// proactive Telegram alerts raised by the agent's events.
#include <fmt/core.h>

#include <utility>

#include "agent/aborts.hpp"
#include "agent/ports.hpp"
#include "agent/sessions.hpp"
#include "agent/session/emitter.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "format/format.hpp"
#include "livemode/controller.hpp"
#include "livemode/detail.hpp"
#include "livemode/questions.hpp"
#include "livemode/road.hpp"
#include "remote/slash_commands.hpp"

namespace quorvane::livemode {

namespace log = base::log;

// ---- buttons

void Controller::Road::Press(Controller& c, const base::Context& ctx, Endpoint& chat, const std::string& data) {
  // These two exact texts come from the alert buttons made in HandleAgentEvent. They carry no
  // session id, so they are matched before the general "veto:" branch, which would drop them for
  // having two parts instead of three.
  if (data == "veto:retry" || data == "veto:ignore") {
    static constexpr std::string_view kFixInstruction =
        "The quality checks failed. Please fix the reported issues and try again.";
    static constexpr std::string_view kProceedInstruction =
        "I have reviewed the quality checks and I want you to proceed anyway. Ignore the last veto and finalize the "
        "task.";
    const bool retry = data == "veto:retry";
    chat.Send(ctx, retry ? "🔄 **Retry requested.** Agent is fixing issues..."
                         : "🛡️ **Veto ignored.** Agent is proceeding...");
    chat.Resubmit(ctx, false, std::string(retry ? kFixInstruction : kProceedInstruction));
    return;
  }
  if (data.starts_with("veto:")) {
    // "veto:abort:s1" splits into "veto", "abort" and "s1". Data with fewer than three parts gets
    // no answer, and neither does an action other than fix, abort or retry.
    const auto parts = base::Split(data, ":");
    if (parts.size() < 3) return;
    const std::string& action = parts[1];
    const std::string& session_id = parts[2];
    const ErrorActionTexts& texts = chat.Texts();
    if (action == "fix") {
      chat.Send(ctx, std::string(texts.fix));
    } else if (action == "abort") {
      if (!session_id.empty() && agent) {
        // Noted before the abort: the turn may end before this answer goes out.
        c.NoteCancelSaid(session_id);
        // When AbortSession reports false, the note is taken back, so it is not left behind for a
        // later turn of the same session.
        if (!agent->GetAborts().AbortSession(session_id)) (void)c.TakeCancelSaid(session_id);
      }
      chat.Send(ctx, std::string(texts.abort));
    } else if (action == "retry") {
      // A Retry runs once, and only while it is the chat's newest: a second tap, or a tap
      // after the chat sent another prompt or the program started anew, does nothing.
      if (!c.TakeRetry(state::Key(chat.Target()))) return chat.Send(ctx, std::string(kExpiredButtonText));
      chat.Send(ctx, std::string(texts.retry));
      auto last = chat.LastRequest();
      // The retry is already used up at this point, so a chat without a last request gets the
      // explanation, and a second tap finds the button expired.
      if (!last) return chat.Send(ctx, std::string(texts.no_last_request));
      chat.Resubmit(ctx, true, last->Content);
    }
    return;
  }
  if (data.starts_with("session:")) {
    // The prefix is eight characters long, so "session:abc" gives "abc". Binding comes before the
    // confirmation, so a prompt sent on reading it already finds the chat bound to the new
    // session.
    const std::string session_id = data.substr(8);
    chat.Bind(session_id);
    chat.Send(ctx, fmt::format("✅ **Switched to session:** `{}`", session_id));
    chat.Switched(ctx, session_id);
    return;
  }
  if (data == "new_chat") {
    // The checks run from the live mode switch to the permission to the agent. The first two
    // answer with their reason; without an agent the press ends with no message.
    if (!enabled) return chat.Send(ctx, std::string(kDisabledText));
    if (!c.CanCreateRemoteSession(chat.Platform(), data, chat.Target())) {
      return chat.Send(ctx, std::string(remote::kRemoteStartRefusal));
    }
    if (!agent) return;
    chat.StartSession(ctx, agent->GetSessions().CreateSession()->ID(), true);
  }
}

// Runs on the listener's own loop, not on a task. It answers "chat_history" itself because Press
// has no branch for it, so the same data from Discord does nothing. Other data goes to Press with
// a chat object made for this one press, and without a Telegram bot the press is dropped.
void Controller::HandleTelegramCallback(const base::Context& ctx, const TelegramCallbackEvent& ev) {
  log::Printf("Live Mode received callback: {} from chat {}", ev.Data, ev.ChatID);
  Road road = Road::Of(*this);
  if (!road.tg) return;
  TelegramChat chat(*this, road.tg, ev.ChatID, ev.UserID, "");
  if (ev.Data == "chat_history") {
    if (!road.agent) return chat.Send(ctx, "⚠️ Agent not ready.");
    return chat.SendSessions(ctx, SessionViews(*road.agent));
  }
  road.Press(*this, ctx, chat, ev.Data);
}

// Copies the bot's pointer under the lock and sends after releasing it, so a slow send does not
// hold up others waiting for mu_. A missing agent, bot or session, or a session without messages,
// means nothing is sent.
void Controller::SendRecentContext(const base::Context& ctx, int64_t chat_id, const std::string& session_id) {
  agent::ChatPort* agent = Agent();
  std::shared_ptr<TelegramMessenger> tg;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
  }
  if (!agent || !tg) return;
  auto s = agent->GetSessions().GetSession(session_id);
  if (!s) return;
  auto messages = s->StateHandler().GetMessages();
  if (messages.empty()) return;
  base::log::Dropped(tg->SendMessage(ctx, chat_id, detail::RecentContext(messages)), "Live Mode: message");
}

// Gathers the event's ids into one messenger target, so that Press can treat a Discord channel
// like a Telegram chat through the common Endpoint. Without a Discord bot the press is dropped.
void Controller::HandleDiscordCallback(const base::Context& ctx, const DiscordCallbackEvent& ev) {
  log::Printf("Live Mode received Discord callback: {} from channel {}", ev.Data, ev.ChannelID);
  Road road = Road::Of(*this);
  if (!road.dc) return;
  DiscordChannel chat(*this, road.dc,
                      {.Platform = std::string(kDiscord),
                       .GuildID = ev.GuildID,
                       .ChannelID = ev.ChannelID,
                       .ThreadID = ev.ThreadID,
                       .UserID = ev.UserID},
                      ev.UserID, ev.Username);
  road.Press(*this, ctx, chat, ev.Data);
}

// ---- approvals

namespace {

// An approval question as a messenger shows it: the question's id, then the question
// itself verbatim in a code block, never converted as Markdown (the command it names
// keeps its backquotes and underscores), with what would hide or reorder it escaped.
std::string RemoteQuestion(std::string_view id, std::string_view prompt) {
  // The prompt is escaped first and fenced second, so the fence is chosen for the text as it will
  // be shown. The id stays outside the block, apart from the text being approved.
  return fmt::format("Approval `{}`\n\n{}", id, format::CodeBlock(base::ShownLines(prompt)));
}

}  // namespace

// Asks in the place the turn came from and returns the answer given there. A turn with a Discord
// target is asked on Discord; other turns go to Telegram, where the turn's own chat wins over the
// configured one. A Discord target without a Discord bot also falls through to Telegram. One
// activity is emitted before the question is asked and another once a non-empty answer is in.
base::Result<std::string> Controller::AskUserRemote(const base::Context& ctx, const std::string& prompt) {
  const Road road = Road::Of(*this);
  const std::shared_ptr<TelegramMessenger>& tg = road.tg;
  const std::shared_ptr<DiscordMessenger>& dc = road.dc;
  const int64_t configured_chat = road.chat_id;
  const bool enabled = road.enabled;
  if (!enabled) return base::Fail("live mode not enabled");

  std::string source;
  std::string platform;
  std::string id;
  base::Result<std::string> answer;
  if (const state::MessengerTarget* target = detail::DiscordTargetOf(ctx); target && dc) {
    // A Discord target without a channel fails here; it does not fall back to Telegram, which
    // would put the question in a chat the turn did not come from.
    if (target->ChannelID.empty()) return base::Fail("discord channel ID not set");
    source = "discord";
    platform = "Discord";
    // The id is made from the clock in nanoseconds. It appears in the question and in both
    // activities, so a verdict can be matched to its request.
    id = detail::ApprovalID(base::UnixNano());
    EmitActivity(kStageApprovalRequested, source, "", id);
    answer = dc->AskUser(ctx, *target, RemoteQuestion(id, prompt), detail::DiscordOwnerOf(ctx),
                         detail::OwnerNameOf(ctx));
  } else {
    if (!tg) return base::Fail("telegram bot not configured");
    if (configured_chat == 0) return base::Fail("telegram chat ID not set");
    source = "telegram";
    platform = "Telegram";
    id = detail::ApprovalID(base::UnixNano());
    EmitActivity(kStageApprovalRequested, source, "", id);
    const int64_t* turn_chat = detail::TelegramChatOf(ctx);
    answer = tg->AskUser(ctx, turn_chat ? *turn_chat : configured_chat, RemoteQuestion(id, prompt),
                         detail::TelegramOwnerOf(ctx), detail::OwnerNameOf(ctx));
  }
  // An error or an empty answer goes back as it is: no second activity is emitted and the chat
  // hears nothing more.
  if (!answer || answer->empty()) return answer;
  EmitActivity(kStageApproved, source, "", id + " " + detail::ApprovalVerdict(*answer, platform));
  // A typed answer: the chat hears how it was read.
  if (!ParseAnswerData(*answer)) {
    const std::string said = detail::TypedAnswerText(*answer);
    if (source == "discord") {
      // Not null here: source is "discord" only if this same lookup on the same context succeeded
      // above, with dc set as well. The reply goes to the thread if the target names one,
      // otherwise to the channel.
      const state::MessengerTarget* target = detail::DiscordTargetOf(ctx);
      base::log::Dropped(dc->SendMessage(ctx, target->ThreadID.empty() ? target->ChannelID : target->ThreadID, said),
                         "Live Mode: answer read");
    } else {
      const int64_t* turn_chat = detail::TelegramChatOf(ctx);
      base::log::Dropped(tg->SendMessage(ctx, turn_chat ? *turn_chat : configured_chat, said), "Live Mode: answer read");
    }
  }
  return answer;
}

// Judged by the context alone, so the result belongs to the turn and does not change when live
// mode is switched or a bot is absent.
bool Controller::IsMessengerRun(const base::Context& ctx) const {
  return detail::TelegramChatOf(ctx) != nullptr || detail::DiscordTargetOf(ctx) != nullptr;
}

// ---- alerts

void Controller::SetAgent(agent::ChatPort* agent) {
  bool subscribe = false;
  {
    std::unique_lock lock(mu_);
    agent_ = agent;
    // An agent is subscribed once, however often it is set. Setting A, then B, then A again adds
    // no second handler to A, which would double its alerts. Nothing is unsubscribed here, so A's
    // events still arrive while B is the current agent.
    if (agent && !subscribed_.contains(agent)) {
      subscribed_.insert(agent);
      subscribe = true;
    }
  }
  // The queued texts a program that is gone left behind go before this agent runs any.
  if (agent) DropStaleQueued();
  if (!subscribe) return;
  // The handler holds a weak pointer, so the subscription does not keep the controller alive, and
  // an event that arrives after its end does nothing. Subscribing happens after the lock is
  // released, so an event raised during the call can enter methods that take mu_.
  std::weak_ptr<Controller> weak = weak_from_this();
  agent->SubscribeEvents([weak](const agent::session::Event& e) {
    if (auto self = weak.lock()) self->HandleAgentEvent(e);
  });
  log::Printf("📬 Live Mode subscribed to Agent Event Bus");
}

// Turns four kinds of agent event into messages for the configured Telegram chat and ignores the
// rest. With live mode off, no Telegram bot or a chat id of zero, no alert is sent; Discord gets
// none from here.
void Controller::HandleAgentEvent(const agent::session::Event& event) {
  const Road road = Road::Of(*this);
  const std::shared_ptr<TelegramMessenger>& tg = road.tg;
  const int64_t chat = road.chat_id;
  const bool enabled = road.enabled;
  if (!enabled || !tg || chat == 0) return;
  // Stands in for an absent payload, so the field lookups below read an object instead of
  // following a null pointer. It must live as long as the payload reference, which may be bound to
  // it.
  const base::Json empty = base::Json::object();
  const base::Json& payload = event.Payload ? *event.Payload : empty;
  auto field = [&](std::string_view key) { return base::json::GetString(payload, key); };
  // An event brings no caller's context with it, so the sends below run under the background one.
  const base::Context ctx = base::Context::Background();
  using agent::session::EventType;
  switch (event.Type) {
    case EventType::kFileChanged:
      base::log::Dropped(
          tg->SendMessage(
              ctx, chat,
              fmt::format("👁️ **File Changed Externally**\n\nI detected an external edit to `{}`. Should I "
                          "re-index or adjust context?",
                          field("file"))),
          "Live Mode: message");
      break;
    case EventType::kTaskStarted:
      base::log::Dropped(
          tg->SendMessage(ctx, chat,
                          fmt::format("🏗️ **Task Started**\n\nI've begun working on: `{}`", field("title"))),
          "Live Mode: message");
      log::Printf("Proactive Task Started Alert sent to Telegram chat {}", chat);
      break;
    case EventType::kTaskFinished:
      base::log::Dropped(tg->SendMessage(ctx, chat,
                                         fmt::format("✅ **Task Finished**\n\n**Goal:** `{}`\n\n**Summary:**\n{}",
                                                     field("title"), field("summary"))),
                         "Live Mode: message");
      log::Printf("Proactive Task Finished Alert sent to Telegram chat {}", chat);
      break;
    case EventType::kVetoed:
      // The data of both buttons comes back through HandleTelegramCallback and is compared as a
      // whole in Press. A change to either text has to be made there too, or the press would match
      // no branch that acts on it.
      base::log::Dropped(
          tg->SendMessageWithButtons(
              ctx, chat,
              fmt::format(
                  "🚨 **VETO ALERT**\n\nA quality check hook blocked the task completion.\n\n**Issue:**\n`{}`\n\nHow "
                  "should I proceed?",
                  field("error")),
              {{ButtonConfig{.Text = "🔄 Retry (Apply Fix)", .Data = "veto:retry"},
                ButtonConfig{.Text = "🛡️ Ignore (Proceed)", .Data = "veto:ignore"}}}),
          "Live Mode: alert");
      log::Printf("Proactive Veto Alert sent to Telegram chat {}", chat);
      break;
    default:
      break;
  }
}

}  // namespace quorvane::livemode
