/*
 * Makes the concrete Telegram and Discord bots and hands them out as the livemode interfaces; a
 * bot's creation error is passed on as it came.
 */
#include "server/messengers.hpp"

#include "discord/bot.hpp"
#include "telegram/bot.hpp"

namespace quorvane::server {

base::Result<std::shared_ptr<livemode::TelegramMessenger>> Messengers::NewTelegram(
    const livemode::TelegramBotConfig& config, std::shared_ptr<state::Manager> store) {
  // The factory call brings no context, so the bot is made under the background one, which is
  // never cancelled.
  auto bot = telegram::Bot::New(base::Context::Background(), config, std::move(store));
  if (!bot) return base::Fail(bot.error());
  return std::shared_ptr<livemode::TelegramMessenger>(*bot);
}

base::Result<std::shared_ptr<livemode::DiscordMessenger>> Messengers::NewDiscord(
    std::shared_ptr<state::Manager> store, const livemode::DiscordBotConfig& config) {
  auto bot = discord::Bot::NewWithConfig(std::move(store), config);
  if (!bot) return base::Fail(bot.error());
  return std::shared_ptr<livemode::DiscordMessenger>(*bot);
}

}  // namespace quorvane::server
