// A Discord REST and gateway server for tests, on 127.0.0.1: the REST routes the bot
// uses (gateway address, messages with files, edits, typing, channels, threads, the
// application command, interaction answers) and a WebSocket gateway that says hello,
// checks identify and resume, acknowledges heartbeats and lets the test dispatch events
// (to every session of the bot, as Discord does: two programs on one token both get
// each message), send any op, close with any code or drop the connection.
//
//   test::DiscordMock dc;                                   // token test::kDiscordToken
//   ... point the bot at dc.api_url() ...
//   auto identify = dc.WaitFrame(2);                        // the bot identified
//   dc.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("c1", "u1", "hello"));
//   auto posted = dc.WaitRequest("POST", "/channels/c1/messages");
//   dc.Close(4004, "Authentication failed.");               // the current connection
//
// An identify with another token is answered with close 4004, and one whose intents
// hold a bit the mock was told to refuse with 4014; otherwise READY (session
// "session-<n>", the mock's resume address, the bot user, the application). A resume
// of a known session gets RESUMED, of an unknown one Invalid Session (false).
// Heartbeats are acknowledged unless that was turned off. Everything the bot sends is
// recorded per connection, and so is the code of the close frame it sends. A message
// (posted or edited) whose content is over 2,000 characters is refused with 400, code
// 50035, as the service refuses it. The messages the bot posted are kept as a channel
// shows them (Messages).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/http_server.hpp"

namespace quorvane::test {

inline constexpr std::string_view kDiscordToken = "discord-test-token.secret";
inline constexpr std::string_view kDiscordBotUserID = "900";
inline constexpr std::string_view kDiscordApplicationID = "800";

// One message the bot posted, as it stands: its latest content and its buttons' data.
struct PostedMessage {
  std::string id;
  std::string channel_id;
  std::string content;
  std::vector<std::string> custom_ids;
};

// One payload the bot sent on the gateway.
struct GatewayFrame {
  int connection = 0;  // 1-based
  base::Json payload;
  bool text = false;  // came as a text message
  int64_t op() const { return payload.value("op", int64_t{-1}); }
};

class DiscordMock {
 public:
  explicit DiscordMock(std::string token = std::string(kDiscordToken));
  ~DiscordMock();
  DiscordMock(const DiscordMock&) = delete;
  DiscordMock& operator=(const DiscordMock&) = delete;

  std::string api_url() const;      // "http://127.0.0.1:<p>/api/v10"
  std::string gateway_url() const;  // "ws://127.0.0.1:<q>"
  HttpServer& rest() { return rest_; }

  // ---- REST
  // The next request of `method` to `path` (below /api/v10) gets this answer instead.
  void FailNext(std::string method, std::string path, HttpResponse response);
  // GET /channels/<id> answers with this channel.
  void AddChannel(base::Json channel);
  // Requests below /api/v10 (path without that prefix), in order, optionally only one
  // method and path.
  std::vector<HttpRequest> Requests(std::string_view method = {}, std::string_view path = {}) const;
  // Waits (at most 30 s; the test fails otherwise) for the `skip`+1-th such request
  // whose JSON body `pred` accepts; returns it.
  HttpRequest WaitRequest(std::string_view method, std::string_view path,
                          const std::function<bool(const base::Json&)>& pred = {}, size_t skip = 0);
  // The JSON body of a request (multipart: its payload_json), null when none.
  static base::Json Body(const HttpRequest& req);
  // The messages the mock took (edits applied), oldest first; with `channel_id`, that
  // channel's alone.
  std::vector<PostedMessage> Messages(std::string_view channel_id = {}) const;

  // ---- gateway
  void SetHeartbeatInterval(std::chrono::milliseconds interval);
  void AckHeartbeats(bool on);
  // Identifies whose intents hold any of these bits are closed with 4014.
  void RefuseIntents(int64_t bits);
  // Answers identify and resume with nothing (no READY or RESUMED).
  void Mute(bool on);

  // Every payload the bot sent, in order.
  std::vector<GatewayFrame> Frames() const;
  // Waits (30 s at most; the test fails otherwise) for the `skip`+1-th payload with this
  // op; returns it.
  GatewayFrame WaitFrame(int64_t op, size_t skip = 0);
  int Connections() const;
  bool WaitConnections(int n);
  // Waits for the close frame the bot sends on connection `n`; its code (0 when the
  // connection ended without one, or none came in 30 s).
  uint16_t WaitClientClose(int connection);

  // A dispatch, as Discord sends it: to every connection whose session is ready
  // (identified or resumed), each with its session's next sequence number.
  void Dispatch(std::string_view type, base::Json data);
  // Sends to the newest connection: any op, a close frame, or a cut without one.
  void SendOp(int64_t op, base::Json d);
  void Close(uint16_t code, std::string reason = {});
  void Drop();

  // ---- payloads as the gateway writes them
  static base::Json Message(std::string_view channel_id, std::string_view author_id, std::string_view content,
                            std::string_view guild_id = {}, std::string_view message_id = "1100000000000000000");
  static base::Json Interaction(int type, std::string_view channel_id, std::string_view user_id, base::Json data,
                                std::string_view guild_id = {});
  // The press of the button `custom_id` on `message` by `user_id`.
  static base::Json Press(const PostedMessage& message, std::string_view user_id, std::string_view custom_id,
                          std::string_view guild_id = {});

  struct Impl;

 private:
  HttpResponse Handle(const HttpRequest& req);
  void Keep(const base::Json& msg);

  std::string token_;
  std::unique_ptr<Impl> impl_;
  HttpServer rest_;  // last: stopped first
};

}  // namespace quorvane::test
