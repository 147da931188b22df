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
#include "livemode/controller.hpp"
#include "livemode/detail.hpp"
#include "remote/slash_commands.hpp"

namespace quorvane::livemode {

namespace log = base::log;

namespace {

constexpr std::string_view kDisabledText =
    "🔴 **Halvo Gateway is disabled.** Enable Halvo in Quorvane before controlling this session from Telegram or "
    "Discord.";
constexpr std::string_view kFixInstruction = "The quality checks failed. Please fix the reported issues and try again.";
constexpr std::string_view kProceedInstruction =
    "I have reviewed the quality checks and I want you to proceed anyway. Ignore the last veto and finalize the "
    "task.";

std::vector<SessionView> SessionViews(agent::ChatPort& agent) {
  std::vector<SessionView> views;
  for (const auto& s : agent.GetSessions().ListSessions()) views.push_back(SessionView{s->ID(), s->Fields().TotalCost});
  return views;
}

}  // namespace

// ---- buttons

void Controller::HandleTelegramCallback(const base::Context& ctx, const TelegramCallbackEvent& ev) {
  log::Printf("Live Mode received callback: {} from chat {}", ev.Data, ev.ChatID);
  std::shared_ptr<TelegramMessenger> tg;
  agent::ChatPort* agent = nullptr;
  bool enabled = false;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    agent = agent_;
    enabled = enabled_;
  }
  if (!tg) return;
  auto send = [&](const std::string& text) {
    base::log::Dropped(tg->SendMessage(ctx, ev.ChatID, text), "Live Mode: message");
  };

  if (ev.Data == "veto:retry" || ev.Data == "veto:ignore") {
    const bool retry = ev.Data == "veto:retry";
    send(retry ? "🔄 **Retry requested.** Agent is fixing issues..."
               : "🛡️ **Veto ignored.** Agent is proceeding...");
    const std::string text(retry ? kFixInstruction : kProceedInstruction);
    tasks_.Spawn("veto-answer", ctx, [this, chat = ev.ChatID, user = ev.UserID, text](const base::Context& c) {
      InjectUserMessage(c, chat, text, user);
    });
    return;
  }
  if (ev.Data.starts_with("veto:")) {
    const auto parts = base::Split(ev.Data, ":");
    if (parts.size() < 3) return;
    const std::string& action = parts[1];
    const std::string& session_id = parts[2];
    if (action == "fix") {
      send(
          "✍️ **Режим исправления активирован.**\nОтправьте сообщение с исправленной командой или инструкцией. "
          "Агент "
          "подхватит его в следующем цикле.");
    } else if (action == "abort") {
      if (!session_id.empty() && agent) agent->GetAborts().AbortSession(session_id);
      send("🛑 **Задача отменена.**");
    } else if (action == "retry") {
      send("🔄 **Перезапуск последней задачи...**");
      std::optional<agent::ChatRequestInput> last;
      {
        std::shared_lock lock(mu_);
        if (auto it = last_requests_.find(ev.ChatID); it != last_requests_.end()) last = it->second;
      }
      if (!last) {
        send(
            "⚠️ Ошибка: не удалось найти параметры последнего "
            "запроса.");
        return;
      }
      TelegramUserResponse again{.ChatID = ev.ChatID,
                                 .Text = last->Content,
                                 .Username = "User (Retry)",
                                 .MessageID = 0,
                                 .Timestamp = base::UnixMilli(),
                                 .UserID = ev.UserID};
      tasks_.Spawn("retry", base::Context::Background(),
                   [this, again](const base::Context& c) { HandleTelegramMessage(c, again); });
    }
    return;
  }
  if (ev.Data.starts_with("session:")) {
    const std::string session_id = ev.Data.substr(8);
    tg->SetActiveSession(ev.ChatID, session_id);
    send(fmt::format("✅ **Switched to session:** `{}`", session_id));
    SendRecentContext(ctx, ev.ChatID, session_id);
    return;
  }
  if (ev.Data == "new_chat") {
    if (!enabled) return send(std::string(kDisabledText));
    if (!CanCreateRemoteSession("telegram", ev.Data, {.Platform = "telegram", .ChatID = ev.ChatID})) {
      return send(std::string(remote::kRemoteStartRefusal));
    }
    if (!agent) return;
    const std::string id = agent->GetSessions().CreateSession()->ID();
    tg->SetActiveSession(ev.ChatID, id);
    send(fmt::format("🆕 **New Session Started:** `{}`\n\nI am ready. What would you like to build?", id));
    return;
  }
  if (ev.Data == "chat_history") {
    if (!agent) return send("⚠️ Agent not ready.");
    base::log::Dropped(tg->SendSessionList(ctx, ev.ChatID, SessionViews(*agent)), "Live Mode: session list");
  }
}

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

void Controller::HandleDiscordCallback(const base::Context& ctx, const DiscordCallbackEvent& ev) {
  log::Printf("Live Mode received Discord callback: {} from channel {}", ev.Data, ev.ChannelID);
  std::shared_ptr<DiscordMessenger> dc;
  agent::ChatPort* agent = nullptr;
  bool enabled = false;
  {
    std::shared_lock lock(mu_);
    dc = dc_;
    agent = agent_;
    enabled = enabled_;
  }
  if (!dc) return;
  const state::MessengerTarget target{.Platform = "discord",
                                      .GuildID = ev.GuildID,
                                      .ChannelID = ev.ChannelID,
                                      .ThreadID = ev.ThreadID,
                                      .UserID = ev.UserID};
  const std::string reply = ev.ThreadID.empty() ? ev.ChannelID : ev.ThreadID;
  auto send = [&](const std::string& text) {
    base::log::Dropped(dc->SendMessage(ctx, reply, text), "Live Mode: message");
  };
  auto message = [&](std::string username, std::string text) {
    return DiscordUserResponse{.ChannelID = ev.ChannelID,
                               .GuildID = ev.GuildID,
                               .ThreadID = ev.ThreadID,
                               .UserID = ev.UserID,
                               .Username = std::move(username),
                               .Text = std::move(text),
                               .Timestamp = base::UnixSeconds()};
  };

  if (ev.Data == "veto:retry" || ev.Data == "veto:ignore") {
    const bool retry = ev.Data == "veto:retry";
    send(retry ? "🔄 **Retry requested.** Agent is fixing issues..."
               : "🛡️ **Veto ignored.** Agent is proceeding...");
    auto override_msg = message("System (Admin Override)", std::string(retry ? kFixInstruction : kProceedInstruction));
    tasks_.Spawn("veto-answer", ctx,
                 [this, override_msg](const base::Context& c) { HandleDiscordMessage(c, override_msg); });
    return;
  }
  if (ev.Data.starts_with("veto:")) {
    const auto parts = base::Split(ev.Data, ":");
    if (parts.size() < 3) return;
    const std::string& action = parts[1];
    const std::string& session_id = parts[2];
    if (action == "fix") {
      send("✍️ **Fix mode active.** Send the corrected instruction and Quorvane will use it in the next cycle.");
    } else if (action == "abort") {
      if (!session_id.empty() && agent) agent->GetAborts().AbortSession(session_id);
      send("🛑 **Task aborted.**");
    } else if (action == "retry") {
      send("🔄 **Retrying the last task...**");
      std::optional<agent::ChatRequestInput> last;
      {
        std::shared_lock lock(mu_);
        if (auto it = last_discord_requests_.find(state::Key(target)); it != last_discord_requests_.end()) {
          last = it->second;
        }
      }
      if (!last) {
        send("⚠️ Could not find the last request for this Discord target.");
        return;
      }
      auto again = message("User (Retry)", last->Content);
      tasks_.Spawn("retry", base::Context::Background(),
                   [this, again](const base::Context& c) { HandleDiscordMessage(c, again); });
    }
    return;
  }
  if (ev.Data.starts_with("session:")) {
    const std::string session_id = ev.Data.substr(8);
    dc->SetActiveSessionForTarget(target, session_id);
    send(fmt::format("✅ **Switched to session:** `{}`", session_id));
    return;
  }
  if (ev.Data == "new_chat") {
    if (!enabled) return send(std::string(kDisabledText));
    if (!CanCreateRemoteSession("discord", ev.Data, target)) return send(std::string(remote::kRemoteStartRefusal));
    if (!agent) return;
    const std::string id = agent->GetSessions().CreateSession()->ID();
    SessionThread thread = dc->CreateSessionThread(ctx, target, id);
    if (thread.Created) {
      send(fmt::format("🧵 **Thread created and linked:** <#{}>", thread.ChannelID));
      base::log::Dropped(
          dc->SendMessage(
              ctx, thread.ChannelID,
              fmt::format("🆕 **New session started:** `{}`\n\nWrite here directly; no mention needed.", id)),
          "Live Mode: message");
      return;
    }
    dc->SetActiveSessionForTarget(target, id);
    send(fmt::format("🆕 **New session started:** `{}`\n\nI am ready.", id));
  }
}

// ---- approvals

base::Result<std::string> Controller::AskUserRemote(const base::Context& ctx, const std::string& prompt) {
  std::shared_ptr<TelegramMessenger> tg;
  std::shared_ptr<DiscordMessenger> dc;
  int64_t configured_chat = 0;
  bool enabled = false;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    dc = dc_;
    configured_chat = chat_id_;
    enabled = enabled_;
  }
  if (!enabled) return base::Fail("live mode not enabled");

  std::string source;
  std::string platform;
  std::string id;
  base::Result<std::string> answer;
  if (const state::MessengerTarget* target = detail::DiscordTargetOf(ctx); target && dc) {
    if (target->ChannelID.empty()) return base::Fail("discord channel ID not set");
    source = "discord";
    platform = "Discord";
    id = detail::ApprovalID(base::UnixNano());
    EmitActivity(kStageApprovalRequested, source, "", id);
    answer = dc->AskUser(ctx, *target, fmt::format("Approval `{}`\n\n{}", id, prompt), detail::DiscordOwnerOf(ctx));
  } else {
    if (!tg) return base::Fail("telegram bot not configured");
    if (configured_chat == 0) return base::Fail("telegram chat ID not set");
    source = "telegram";
    platform = "Telegram";
    id = detail::ApprovalID(base::UnixNano());
    EmitActivity(kStageApprovalRequested, source, "", id);
    const int64_t* turn_chat = detail::TelegramChatOf(ctx);
    answer = tg->AskUser(ctx, turn_chat ? *turn_chat : configured_chat, fmt::format("Approval `{}`\n\n{}", id, prompt),
                         detail::TelegramOwnerOf(ctx));
  }
  if (!answer || answer->empty()) return answer;
  EmitActivity(kStageApproved, source, "", id + " " + detail::ApprovalVerdict(*answer, platform));
  return answer;
}

bool Controller::IsMessengerRun(const base::Context& ctx) const {
  return detail::TelegramChatOf(ctx) != nullptr || detail::DiscordTargetOf(ctx) != nullptr;
}

// ---- alerts

void Controller::SetAgent(agent::ChatPort* agent) {
  bool subscribe = false;
  {
    std::unique_lock lock(mu_);
    agent_ = agent;
    if (agent && !subscribed_.contains(agent)) {
      subscribed_.insert(agent);
      subscribe = true;
    }
  }
  if (!subscribe) return;
  std::weak_ptr<Controller> weak = weak_from_this();
  agent->SubscribeEvents([weak](const agent::session::Event& e) {
    if (auto self = weak.lock()) self->HandleAgentEvent(e);
  });
  log::Printf("📬 Live Mode subscribed to Agent Event Bus");
}

void Controller::HandleAgentEvent(const agent::session::Event& event) {
  std::shared_ptr<TelegramMessenger> tg;
  int64_t chat = 0;
  bool enabled = false;
  {
    std::shared_lock lock(mu_);
    tg = tg_;
    chat = chat_id_;
    enabled = enabled_;
  }
  if (!enabled || !tg || chat == 0) return;
  const base::Json empty = base::Json::object();
  const base::Json& payload = event.Payload ? *event.Payload : empty;
  auto field = [&](std::string_view key) { return base::json::GetString(payload, key); };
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
