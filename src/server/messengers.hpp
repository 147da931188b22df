// The messenger bots of this program, as live mode gets them: the Telegram bot over the
// Bot API (QUORVANE_TELEGRAM_API_URL, else the public service) and the Discord bot over
// the Discord API and gateway (QUORVANE_DISCORD_API_URL, else the public service).
//
//   server::Messengers bots;
//   auto live = livemode::New(cfg, &agent, {.messengers = &bots});  // the bots of cfg's tokens
//
// Making the Telegram bot checks its token with the service (at most 5 s); the Discord
// bot connects only when live mode starts it. Stateless; one may serve any number of
// live-mode controllers.
#pragma once

#include <memory>

#include "livemode/messenger.hpp"

namespace quorvane::server {

class Messengers final : public livemode::MessengerFactory {
 public:
  [[nodiscard]] base::Result<std::shared_ptr<livemode::TelegramMessenger>> NewTelegram(
      const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store) override;
  [[nodiscard]] base::Result<std::shared_ptr<livemode::DiscordMessenger>> NewDiscord(
      std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config) override;
};

}  // namespace quorvane::server
