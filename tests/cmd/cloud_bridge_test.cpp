/*
 * Tables of cases check the helpers that stand between a bridge event and a local session. An
 * inbound event is reduced to a session id, an event id, a text and an endpoint; the endpoint
 * yields the key that names its chat and is what the allow lists are checked against. The id maker
 * is the one helper here that remembers earlier calls, so its cases depend on their order, while
 * the other tables can be reordered freely.
 */
#include "cmd/cloud_bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane::cmd {
namespace {

using bridge::Envelope;
using bridge::InboundEvent;
using Kind = bridge::InboundEvent::Kind;

// On Discord a channel outranks the user, who makes a key only when no channel is given; a thread
// is appended to its channel. Telegram keys use the chat id alone, negative ids included, and a
// blank platform counts as Telegram.
TEST(CloudBridgeEndpoints, KeysNameTheChat) {
  struct Case {
    BridgeEndpoint e;
    std::string key;
  };
  const Case cases[] = {
      {{.Platform = "discord", .ChannelID = "c", .ThreadID = "t", .UserID = "u"}, "discord:channel:c:thread:t"},
      {{.Platform = "discord", .ChannelID = "c", .UserID = "u"}, "discord:channel:c"},
      {{.Platform = "discord", .UserID = "u"}, "discord:dm:u"},
      {{.Platform = "discord"}, ""},
      {{.Platform = "telegram", .ChatID = -100}, "telegram:chat:-100"},
      {{.ChatID = 7}, "telegram:chat:7"},
      {{.Platform = "telegram", .UserID = "5"}, ""},    // chat id 0: no chat
      {{.Platform = "Discord", .ChannelID = "c"}, ""},  // platforms compare exactly
      {{.Platform = "slack", .ChatID = 7}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Key(), c.key) << c.e.Platform << "/" << c.e.ChatID << "/" << c.e.ChannelID;
    // Ties the two methods together: an endpoint is zero exactly when it has no key, even if some
    // fields are set, as with a Telegram user id but no chat id.
    EXPECT_EQ(c.e.IsZero(), c.key.empty());
  }
}

// Remote "/new" and the runs of relayed texts get ids from the clock; two in one
// millisecond must not share one, or two chats end up in one conversation.
TEST(CloudBridgeEndpoints, IdsMadeInOneMillisecondStayApart) {
  struct Case {
    const char* name;
    // The clock is passed in, so a case can repeat a millisecond or step back without waiting.
    std::vector<std::pair<std::string, int64_t>> made;  // prefix, clock
    std::vector<std::string> want;
  };
  // The last number used is kept per prefix and outlives a case: a clock at or below it gives that
  // number plus one, so 2999 after 3000 gives 3001. Each case therefore starts above the numbers
  // the earlier ones reached; a new case with a lower clock would get bumped ids.
  const Case cases[] = {
      {"a pair in one millisecond", {{"s_remote_", 1000}, {"s_remote_", 1000}}, {"s_remote_1000", "s_remote_1001"}},
      {"three in one, then the clock moves past them",
       {{"s_remote_", 2000}, {"s_remote_", 2000}, {"s_remote_", 2000}, {"s_remote_", 2005}},
       {"s_remote_2000", "s_remote_2001", "s_remote_2002", "s_remote_2005"}},
      {"the clock stepping back", {{"s_remote_", 3000}, {"s_remote_", 2999}}, {"s_remote_3000", "s_remote_3001"}},
      {"session and run ids apart from each other", {{"s_remote_", 4000}, {"cloud-", 4000}, {"cloud-", 4000}},
       {"s_remote_4000", "cloud-4000", "cloud-4001"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& [prefix, ms] : c.made) got.push_back(RemoteID(prefix, ms));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CloudBridgeEndpoints, InboundEventsGiveSessionEventTextAndSender) {
  // The platform is left blank on purpose: the expected endpoints below say "telegram", so
  // extraction has to fill it in.
  const Envelope env{.event_id = "ev1", .session_id = "env-s", .platform = "", .chat_id = 9, .user_id = "5"};
  struct Case {
    const char* name;
    InboundEvent ev;
    BridgeInbound want;
  };
  // For messages, the envelope's session wins over the event's, and the default is used when both
  // are blank, spaces counting as blank. Text wins over callback data, so "cb" is dropped in the
  // first case.
  const Case cases[] = {
      {"a message with its envelope",
       {.kind = Kind::kInboundMessage, .session_id = "ev-s", .envelope = env, .text = "hi", .callback_data = "cb"},
       {"env-s", "ev1", "hi", {.Platform = "telegram", .ChatID = 9, .UserID = "5"}}},
      {"a button press: its data is the text, a blank envelope session keeps the event's",
       {.kind = Kind::kInboundMessage,
        .session_id = "ev-s",
        .envelope = Envelope{.event_id = "ev2", .session_id = "  ", .platform = "discord", .channel_id = "c"},
        .callback_data = "/status"},
       {"ev-s", "ev2", "/status", {.Platform = "discord", .ChannelID = "c"}}},
      {"a message without envelope: the default session, no id, no sender",
       {.kind = Kind::kInboundMessage, .session_id = " ", .text = "hi"},
       {"main", "", "hi", {}}},
      {"an incoming message: a chat of its platform",
       {.kind = Kind::kIncomingMessage, .chat_id = 3, .platform = "", .body = "yo"},
       {"main", "", "yo", {.Platform = "telegram", .ChatID = 3}}},
      {"a session control names its target",
       {.kind = Kind::kSessionControl, .envelope = env, .body = "go", .target_session_id = "target"},
       {"target", "ev1", "go", {.Platform = "telegram", .ChatID = 9, .UserID = "5"}}},
      {"a session control without target: the envelope's session",
       {.kind = Kind::kSessionControl, .envelope = env, .body = "go"},
       {"env-s", "ev1", "go", {.Platform = "telegram", .ChatID = 9, .UserID = "5"}}},
      {"a session control without envelope says nothing",
       {.kind = Kind::kSessionControl, .body = "go", .target_session_id = "target"},
       {"main", "", "", {}}},
      {"any other payload says nothing", {.kind = Kind::kOther, .text = "x"}, {"main", "", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = ExtractBridgeInbound(c.ev, "main");
    EXPECT_EQ(got.session_id, c.want.session_id) << c.name;
    EXPECT_EQ(got.event_id, c.want.event_id) << c.name;
    EXPECT_EQ(got.text, c.want.text) << c.name;
    // The key alone would miss errors: a blank platform and "telegram" give the same key, and a
    // chat's key leaves out the user. Both fields are compared separately for that reason.
    EXPECT_EQ(got.endpoint.Key(), c.want.endpoint.Key()) << c.name;
    EXPECT_EQ(got.endpoint.Platform, c.want.endpoint.Platform) << c.name;
    EXPECT_EQ(got.endpoint.UserID, c.want.endpoint.UserID) << c.name;
  }
}

TEST(CloudBridgeEndpoints, SendersAreCheckedLikeTheBots) {
  config::LiveModeSettings live;
  // User ids and group chat ids share this one list; a match on either the sender or the chat
  // admits.
  live.allowed_user_ids = std::vector<int64_t>{42, -100};
  live.discord_allowed_user_ids = {"u7"};
  // Adds a channel list to the same users. It narrows access: u7 is admitted in c9 under the first
  // settings but refused there under these, unless the thread is listed.
  config::LiveModeSettings channels = live;
  channels.discord_allowed_channel_ids = {"c1"};
  config::LiveModeSettings nobody;
  struct Case {
    const char* name;
    BridgeEndpoint e;
    const config::LiveModeSettings& live;
    bool allowed;
  };
  // "42x" guards against number parsing that stops at the first bad character, which would read it
  // as the listed 42.
  const Case cases[] = {
      {"a listed user in any chat", {.Platform = "telegram", .ChatID = 5, .UserID = "42"}, live, true},
      {"a listed group chat", {.Platform = "telegram", .ChatID = -100, .UserID = "77"}, live, true},
      {"an empty platform is Telegram", {.ChatID = -100}, live, true},
      {"an unlisted Telegram sender", {.Platform = "telegram", .ChatID = 5, .UserID = "6"}, live, false},
      {"a user id that is no number", {.Platform = "telegram", .ChatID = 5, .UserID = "42x"}, live, false},
      {"no list admits nobody", {.Platform = "telegram", .ChatID = 42, .UserID = "42"}, nobody, false},
      {"a listed Discord user", {.Platform = "discord", .ChannelID = "c9", .UserID = "u7"}, live, true},
      {"an unlisted Discord user", {.Platform = "discord", .ChannelID = "c1", .UserID = "u8"}, live, false},
      {"a listed channel", {.Platform = "discord", .ChannelID = "c1", .UserID = "u7"}, channels, true},
      {"a listed thread", {.Platform = "discord", .ChannelID = "c9", .ThreadID = "c1", .UserID = "u7"}, channels, true},
      {"a channel off the list", {.Platform = "discord", .ChannelID = "c9", .UserID = "u7"}, channels, false},
      {"another platform", {.Platform = "slack", .ChatID = 42, .UserID = "42"}, live, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeSenderAllowed(c.e, c.live), c.allowed) << c.name;
}

}  // namespace
}  // namespace quorvane::cmd
