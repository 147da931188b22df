// The Discord API client the bot works through: REST calls, the gateway, the state the
// gateway reports (the bot's own user, known channels and threads) and the scheduling
// of event handlers.
//
//   auto s = discord::Session::New(token, &handler);     // QUORVANE_DISCORD_API_URL or the public API
//   (*s)->SetIntents(4608);
//   if (auto st = (*s)->Open(ctx); !st) ...              // gateway up, READY seen
//   (*s)->rest().CreateMessage(ctx, channel, {{"content", "hi"}});
//   (*s)->Close();                                       // close 1000, handlers joined
//
// Every READY, MESSAGE_CREATE and INTERACTION_CREATE goes to the handler on a task of its
// own (handlers of different channels run at the same time as each other, those of one
// channel in the order the events came); the state is updated first, on the
// gateway's reader, so a handler sees what the events before it brought. Channels come
// from GUILD_CREATE (channels and threads), the CHANNEL_ and THREAD_ events, and
// channels fetched over REST.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task_group.hpp"
#include "discord/gateway.hpp"
#include "discord/rest.hpp"

namespace quorvane::base {
class JobPool;
}

namespace quorvane::discord {

inline constexpr int kChannelAnnouncementThread = 10;
inline constexpr int kChannelPublicThread = 11;
inline constexpr int kChannelPrivateThread = 12;

struct Channel {
  std::string ID;
  std::string GuildID;
  std::string ParentID;  // a thread's channel
  int Type = 0;
  bool IsThread() const {
    return Type == kChannelAnnouncementThread || Type == kChannelPublicThread || Type == kChannelPrivateThread;
  }
};
Channel ChannelFromJson(const base::Json& j);

struct User {
  std::string ID;
  std::string Username;
  std::string Discriminator;
  std::string GlobalName;
  bool Bot = false;
};
User UserFromJson(const base::Json& j);

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The event's data as the gateway gave it; each call on a task of its own, whose
  // context ends when the session closes.
  virtual void OnReady(const base::Context& ctx, const base::Json& ready) = 0;
  virtual void OnMessageCreate(const base::Context& ctx, const base::Json& message) = 0;
  virtual void OnInteractionCreate(const base::Context& ctx, const base::Json& interaction) = 0;
};

struct SessionOptions {
  std::string api_url;              // empty: ApiURL()
  GatewayDialer* dialer = nullptr;  // empty: WebSocket connections (wss, or ws to loopback)
  std::chrono::milliseconds open_timeout{30'000};
  std::chrono::milliseconds first_backoff{1'000};
};

class Session final : public GatewayHandler {
 public:
  // Fails only for an API address that is not allowed.
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> New(std::string token, EventHandler* handler,
                                                                  SessionOptions options = {});
  ~Session() override;

  // The intents of the next identify.
  void SetIntents(int64_t intents);
  int64_t Intents() const;

  // Opens the gateway (see Gateway::Open; the context bounds the opening only); handlers
  // run from now on, until Close.
  [[nodiscard]] base::Status Open(const base::Context& ctx);
  // Closes the gateway with code 1000 and waits for the handlers.
  void Close();
  bool IsOpen() const;
  std::optional<base::Error> Failure() const;

  Rest& rest() { return *rest_; }

  // The bot's own user from the latest READY; nullopt before one came.
  std::optional<User> Me() const;
  // A channel the state knows.
  std::optional<Channel> CachedChannel(const std::string& id) const;
  // The channel from the state, else over REST (then kept).
  [[nodiscard]] base::Result<Channel> FetchChannel(const base::Context& ctx, const std::string& id);

  void OnEvent(const std::string& type, const base::Json& data) override;

 private:
  Session(std::string token, EventHandler* handler, SessionOptions options, std::unique_ptr<Rest> rest);
  void Remember(const Channel& c);

  std::string token_;
  EventHandler* handler_;
  SessionOptions options_;
  std::unique_ptr<Rest> rest_;
  std::unique_ptr<GatewayDialer> own_dialer_;
  std::unique_ptr<Gateway> gateway_;

  mutable std::mutex mu_;
  int64_t intents_ = 0;
  std::optional<User> me_;
  std::map<std::string, Channel> channels_;
  std::unique_ptr<base::TaskGroup> events_;
  std::unique_ptr<base::JobPool> pool_;
};

// Connections to ws:// and wss:// addresses; ws only to loopback hosts.
std::unique_ptr<GatewayDialer> NewWebSocketDialer();

}  // namespace quorvane::discord
