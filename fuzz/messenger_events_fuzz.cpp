// Fuzz target: what the messengers send the bots. The input is one JSON text handed to
// the Telegram bot's update router and to the Discord bot's message and interaction
// handlers, each admitting the user and chat 42. Anything must be handled or dropped
// without a crash, and nothing may wait: the bots have no service to reach (Telegram)
// or one that refuses at once (Discord), and their queues have room.
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "discord/bot.hpp"
#include "fuzz_check.hpp"
#include "telegram/bot.hpp"

using quorvane::base::Json;
namespace base = quorvane::base;

namespace {

struct Bots {
  Bots() {
    base::log::UseCapture();
    auto tg = quorvane::telegram::Bot::New(base::Context(), {.Token = "", .AllowedUserIDs = {42}}, nullptr);
    QV_FUZZ_CHECK(tg.has_value());
    telegram = *tg;
    auto dc = quorvane::discord::Bot::NewWithConfig(
        nullptr, {.Token = "t", .AllowedUserIDs = {"42"}, .TextMode = true},
        {.session = {.api_url = "http://127.0.0.1:1/api"}, .home = "/nonexistent"});
    QV_FUZZ_CHECK(dc.has_value());
    discord = *dc;
  }
  std::shared_ptr<quorvane::telegram::Bot> telegram;
  std::shared_ptr<quorvane::discord::Bot> discord;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bots bots;
  auto doc = quorvane::base::json::Parse(quorvane::fuzz::AsText(data, size));
  if (!doc) return 0;
  const base::Context ctx;
  bots.telegram->HandleUpdate(ctx, *doc);
  bots.discord->OnMessageCreate(ctx, *doc);
  bots.discord->OnInteractionCreate(ctx, *doc);
  // Whatever got through is taken, so the queues never fill.
  while (bots.telegram->Responses().TryPop()) {
  }
  while (bots.telegram->Callbacks().TryPop()) {
  }
  while (bots.discord->Responses().TryPop()) {
  }
  while (bots.discord->Callbacks().TryPop()) {
  }
  (void)base::log::Captured();
  return 0;
}
