/*
 * Keeps the gateway connection, a cache of what its events report, and the queue that runs the
 * bot's handlers. Open creates the task group and job pool before the gateway, because events can
 * arrive while it is still opening. OnEvent then updates the cache and queues a handler job with a
 * copy of the data. Close goes the other way: gateway first, then the jobs, then the gateway
 * object. mu_ guards the intents, the bot's user, the channels and the pool; it is not recursive,
 * so it must not be held when calling Remember or CachedChannel.
 */
#include "discord/session.hpp"

#include <utility>

#include "base/job_pool.hpp"
#include "base/json.hpp"

namespace quorvane::discord {

using base::Json;

Channel ChannelFromJson(const Json& j) {
  Channel c;
  c.ID = base::json::GetString(j, "id");
  c.GuildID = base::json::GetString(j, "guild_id");
  c.ParentID = base::json::GetString(j, "parent_id");
  c.Type = static_cast<int>(base::json::GetInt(j, "type"));
  return c;
}

User UserFromJson(const Json& j) {
  User u;
  u.ID = base::json::GetString(j, "id");
  u.Username = base::json::GetString(j, "username");
  u.Discriminator = base::json::GetString(j, "discriminator");
  u.GlobalName = base::json::GetString(j, "global_name");
  u.Bot = base::json::GetBool(j, "bot");
  return u;
}

Session::Session(std::string token, EventHandler* handler, SessionOptions options, std::unique_ptr<Rest> rest)
    : token_(std::move(token)), handler_(handler), options_(std::move(options)), rest_(std::move(rest)) {}

Session::~Session() { Close(); }

base::Result<std::unique_ptr<Session>> Session::New(std::string token, EventHandler* handler, SessionOptions options) {
  // The token is copied here because the session needs it too, for the gateway's identify; the
  // constructor below takes the original.
  auto rest = Rest::New(token, {.base_url = options.api_url});
  if (!rest) return base::Fail(rest.error());
  std::unique_ptr<Session> s(new Session(std::move(token), handler, std::move(options), std::move(*rest)));
  // options_.dialer is a plain pointer in both cases. The session's own dialer is kept alive by
  // own_dialer_, while one passed in must outlive the session.
  if (!s->options_.dialer) {
    s->own_dialer_ = NewWebSocketDialer();
    s->options_.dialer = s->own_dialer_.get();
  }
  return s;
}

void Session::SetIntents(int64_t intents) {
  std::lock_guard lock(mu_);
  intents_ = intents;
}

int64_t Session::Intents() const {
  std::lock_guard lock(mu_);
  return intents_;
}

base::Status Session::Open(const base::Context& ctx) {
  // Makes a second Open a clean restart: the old connection and its handlers have ended before new
  // ones exist.
  Close();
  GatewayOptions g{.token = token_, .open_timeout = options_.open_timeout, .first_backoff = options_.first_backoff};
  {
    std::lock_guard lock(mu_);
    // Copied at this point, so a SetIntents made after it takes effect with the next Open.
    g.intents = intents_;
    events_ = std::make_unique<base::TaskGroup>("discord events");
    pool_ = std::make_unique<base::JobPool>(*events_, "discord event");
  }
  // The address is looked up through a callback that holds a plain pointer to rest_, which is
  // destroyed after gateway_.
  gateway_ = std::make_unique<Gateway>(std::move(g), this, options_.dialer,
                                       [rest = rest_.get()](const base::Context& c) { return rest->GatewayURL(c); });
  if (auto st = gateway_->Open(ctx); !st) {
    // Undoes the half-made state, including handlers that may already have started. The gateway is
    // gone afterwards, so the reason is in the returned status and not in Failure().
    Close();
    return st;
  }
  return base::Ok();
}

// May be called repeatedly or before any Open; there is then nothing to stop.
void Session::Close() {
  if (gateway_) gateway_->Close();
  std::unique_ptr<base::TaskGroup> events;
  std::unique_ptr<base::JobPool> pool;
  {
    // The pool is taken out under the lock, so a late OnEvent finds none and returns. The join
    // happens after the lock is released, because a running handler may call Me or CachedChannel,
    // which need it. `pool` is declared after `events` and so destroyed first, while the group it
    // refers to still exists.
    std::lock_guard lock(mu_);
    events = std::move(events_);
    pool = std::move(pool_);
  }
  if (events) {
    events->Cancel();
    events->Join();
  }
  gateway_.reset();
}

bool Session::IsOpen() const { return gateway_ && gateway_->IsOpen(); }

std::optional<base::Error> Session::Failure() const {
  if (!gateway_) return std::nullopt;
  return gateway_->Failure();
}

std::optional<User> Session::Me() const {
  std::lock_guard lock(mu_);
  return me_;
}

std::optional<Channel> Session::CachedChannel(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

base::Result<Channel> Session::FetchChannel(const base::Context& ctx, const std::string& id) {
  if (auto c = CachedChannel(id)) return *c;
  auto got = rest_->GetChannel(ctx, id);
  if (!got) return base::Fail(got.error());
  Channel c = ChannelFromJson(*got);
  // An answer without an id is filed under the one asked for; Remember would otherwise ignore it.
  if (c.ID.empty()) c.ID = id;
  Remember(c);
  return c;
}

void Session::Remember(const Channel& c) {
  if (c.ID.empty()) return;
  std::lock_guard lock(mu_);
  channels_[c.ID] = c;
}

void Session::OnEvent(const std::string& type, const Json& data) {
  if (type == "READY") {
    std::lock_guard lock(mu_);
    if (const Json* u = base::json::Find(data, "user")) me_ = UserFromJson(*u);
  } else if (type == "GUILD_CREATE") {
    const std::string guild = base::json::GetString(data, "id");
    for (const char* list : {"channels", "threads"}) {
      const Json* items = base::json::Find(data, list);
      if (!items || !items->is_array()) continue;
      for (const auto& item : *items) {
        Channel c = ChannelFromJson(item);
        // Entries listed inside a guild may lack its id, so it is filled in from the enclosing
        // event.
        if (c.GuildID.empty()) c.GuildID = guild;
        Remember(c);
      }
    }
  } else if (type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE" || type == "THREAD_CREATE" ||
             type == "THREAD_UPDATE") {
    Remember(ChannelFromJson(data));
  } else if (type == "CHANNEL_DELETE" || type == "THREAD_DELETE") {
    std::lock_guard lock(mu_);
    channels_.erase(base::json::GetString(data, "id"));
  }

  void (EventHandler::*call)(const base::Context&, const Json&) = nullptr;
  if (type == "READY") call = &EventHandler::OnReady;
  if (type == "MESSAGE_CREATE") call = &EventHandler::OnMessageCreate;
  if (type == "INTERACTION_CREATE") call = &EventHandler::OnInteractionCreate;
  // Other event types end here, having changed the cache at most.
  if (!call || !handler_) return;
  std::lock_guard lock(mu_);
  if (!pool_) return;
  auto job = [h = handler_, call, data](const base::Context& ctx) { (h->*call)(ctx, data); };
  // A channel's messages and presses reach the handler in the order they came.
  const std::string channel = base::json::GetString(data, "channel_id");
  // Events without a channel, such as READY, run with no ordering key. A message in channel 42
  // runs under "channel:42", behind earlier jobs with that key.
  if (channel.empty()) {
    pool_->Run(std::move(job));
  } else {
    pool_->Run("channel:" + channel, std::move(job));
  }
}

}  // namespace quorvane::discord
