// The Discord REST client: the calls the bot makes (messages, files, typing, channels,
// threads, the application command, interaction answers, the gateway address), with
// the bot's authorization.
//
//   auto rest = discord::Rest::New(token);              // QUORVANE_DISCORD_API_URL or the public API
//   auto msg = (*rest)->CreateMessage(ctx, channel, {{"content", "hi"}});
//   if (!msg) ... // "discord POST /channels/1/messages: 403 Forbidden: Missing Access (50001)"
//
// The token travels only in the Authorization header ("Bot <token>") and appears in no
// error; an interaction's token, which is part of its callback's address, is shown as
// ":token". The address of the service is https, or http to a loopback host (tests);
// redirects stay on that origin.
//
// Rate limits: an answer 429 is waited out (its "retry_after", else its Retry-After
// header) and the request sent again, at most 3 times and only while the waits add up
// to no more than 60 s; then the 429 is the call's error. Other failures are returned
// as they are. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace quorvane::discord {

inline constexpr std::string_view kDefaultApiURL = "https://discord.com/api/v10";
// The setting that points the bot at another Discord API server.
inline constexpr std::string_view kApiURLVariable = "QUORVANE_DISCORD_API_URL";

// The API address: QUORVANE_DISCORD_API_URL when set, else the public service.
std::string ApiURL();

struct RestOptions {
  std::string base_url;                       // empty: ApiURL()
  std::chrono::milliseconds timeout{30'000};  // per request, waits for rate limits apart
};

// A file attached to a message.
struct Attachment {
  std::string name;  // the file's base name
  std::string content_type;
  std::string content;
};

class Rest {
 public:
  // Fails only for an address that is not allowed or does not parse.
  [[nodiscard]] static base::Result<std::unique_ptr<Rest>> New(std::string token, RestOptions options = {});
  ~Rest();
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  // Any call: `path` below the API address ("/channels/1/messages"); `body` is sent as
  // JSON unless it is null. The answer's JSON (null for 204).
  [[nodiscard]] base::Result<base::Json> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                                              const base::Json& body);

  // GET /gateway/bot: the gateway's address.
  [[nodiscard]] base::Result<std::string> GatewayURL(const base::Context& ctx);
  [[nodiscard]] base::Result<base::Json> CreateMessage(const base::Context& ctx, std::string_view channel_id,
                                                       const base::Json& message);
  // The message with one file (multipart: payload_json and files[0]).
  [[nodiscard]] base::Result<base::Json> CreateMessageWithFile(const base::Context& ctx, std::string_view channel_id,
                                                               const base::Json& message, const Attachment& file);
  [[nodiscard]] base::Result<base::Json> EditMessage(const base::Context& ctx, std::string_view channel_id,
                                                     std::string_view message_id, const base::Json& message);
  [[nodiscard]] base::Status TriggerTyping(const base::Context& ctx, std::string_view channel_id);
  [[nodiscard]] base::Result<base::Json> GetChannel(const base::Context& ctx, std::string_view channel_id);
  // A thread without a starting message.
  [[nodiscard]] base::Result<base::Json> StartThread(const base::Context& ctx, std::string_view channel_id,
                                                     const base::Json& thread);
  // The command for every guild, or for one when `guild_id` is set.
  [[nodiscard]] base::Result<base::Json> CreateCommand(const base::Context& ctx, std::string_view application_id,
                                                       std::string_view guild_id, const base::Json& command);
  [[nodiscard]] base::Status InteractionRespond(const base::Context& ctx, std::string_view interaction_id,
                                                std::string_view interaction_token, const base::Json& response);

  struct Impl;

 private:
  explicit Rest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The wait a 429 answer asks for: its "retry_after" (seconds, fractions allowed), else the
// Retry-After header's; 1 s when it names none.
std::chrono::milliseconds RetryAfter(const std::string& body, std::optional<std::chrono::milliseconds> header);
}  // namespace detail

}  // namespace quorvane::discord
