// The Discord REST client and gateway session against the loopback Discord mock:
// hello, identify, heartbeats, dispatch, resume, reconnect requests, invalid sessions,
// fatal closes, the closing handshake, rate limits and what errors may show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "discord/rest.hpp"
#include "discord/session.hpp"
#include "support/discord_mock.hpp"

namespace quorvane::discord {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs the gateway session and the REST client against an in-process mock and checks both what the
// client sends and what it reports. Each gateway test builds a mock, then an Events recorder, then
// a Session that holds a pointer to the recorder, so locals are destroyed in the reverse order and
// the session goes first. The tests steer the mock with dispatches, closes and refused requests,
// then wait for the frames or events that result. The recorder is where the threads meet: handler
// callbacks append to a log under a mutex, and the test blocks in Wait until the event it wants is
// there.
class Events final : public EventHandler {
 public:
  void OnReady(const base::Context&, const Json& d) override { Add("READY", d); }
  void OnMessageCreate(const base::Context&, const Json& d) override { Add("MESSAGE_CREATE", d); }
  void OnInteractionCreate(const base::Context&, const Json& d) override { Add("INTERACTION_CREATE", d); }

  // Waits for the n-th event of a type (1-based); its data.
  Json Wait(const std::string& type, size_t n = 1) {
    std::unique_lock lock(mu_);
    Json found;
    // The predicate rescans the whole log on each wake-up, so an event that came before the call
    // counts too. Waiting for number 2 of a type skips the first match and copies out the second,
    // still under the lock.
    bool ok = cv_.wait_for(lock, 30s, [&] {
      size_t seen = 0;
      for (const auto& [t, d] : got_) {
        if (t == type && ++seen == n) {
          found = d;
          return true;
        }
      }
      return false;
    });
    // A timeout is a non-fatal failure: the test goes on with a null Json, and its later
    // comparisons fail as well.
    EXPECT_TRUE(ok) << "no " << type << " #" << n;
    return found;
  }

 private:
  void Add(const std::string& t, const Json& d) {
    std::lock_guard lock(mu_);
    got_.emplace_back(t, d);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Kept in order of arrival and never trimmed, because Wait counts its n-th match from the start.
  std::vector<std::pair<std::string, Json>> got_;
};

// An empty token selects the one the mock accepts. The short first backoff keeps the reconnect
// tests quick, and the events object must outlive the returned session.
std::unique_ptr<Session> NewSession(test::DiscordMock& dc, Events& events, std::string token = {}) {
  auto s = Session::New(token.empty() ? std::string(test::kDiscordToken) : token, &events,
                        {.api_url = dc.api_url(), .open_timeout = 10s, .first_backoff = 50ms});
  EXPECT_TRUE(s) << s.error().message();
  (*s)->SetIntents(4608);
  return s ? std::move(*s) : nullptr;
}

TEST(DiscordGateway, IdentifiesBeatsDispatchesAndClosesNormally) {
  test::DiscordMock dc;
  dc.SetHeartbeatInterval(400ms);  // an acknowledgement late by a loaded machine is not a miss
  Events events;
  auto s = NewSession(dc, events);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Open(base::Context())) << "open";
  // Open asks the REST API for the gateway once before it connects.
  EXPECT_EQ(dc.Requests("GET", "/gateway/bot").size(), 1u);

  const test::GatewayFrame frame = dc.WaitFrame(2);
  EXPECT_TRUE(frame.text) << "JSON goes out as text messages";
  const Json identify = frame.payload["d"];
  EXPECT_EQ(identify["token"], test::kDiscordToken);
  EXPECT_EQ(identify["intents"], 4608);
  EXPECT_TRUE(identify["properties"].contains("os"));
  EXPECT_EQ(events.Wait("READY")["session_id"], "session-1");
  ASSERT_TRUE(s->Me());
  EXPECT_EQ(s->Me()->ID, test::kDiscordBotUserID);

  // Events reach the handler; heartbeats carry the last sequence number.
  dc.Dispatch("GUILD_CREATE", {{"id", "g1"},
                               {"channels", Json::array({{{"id", "c1"}, {"type", 0}}})},
                               {"threads", Json::array({{{"id", "t1"}, {"type", 11}, {"parent_id", "c1"}}})}});
  // The recorder has no callback for GUILD_CREATE, so this later message serves as the marker:
  // once it arrives, the guild sent before it has been handled and the channel cache can be read.
  dc.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("c1", "u1", "hello", "g1"));
  EXPECT_EQ(events.Wait("MESSAGE_CREATE")["content"], "hello");
  auto thread = s->CachedChannel("t1");
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->IsThread());
  EXPECT_EQ(thread->ParentID, "c1");
  // The thread's own JSON has no guild id, so "g1" can only come from the GUILD_CREATE around it.
  EXPECT_EQ(thread->GuildID, "g1");
  size_t beats = 0;
  // Walks the heartbeats by index from 0, since the early ones may have been sent before the last
  // dispatch and carry a lower number.
  for (;;) {
    const Json beat = dc.WaitFrame(1, beats++).payload;
    if (beat["d"] == 3) break;  // READY was 1, GUILD_CREATE 2, MESSAGE_CREATE 3
  }

  s->Close();
  EXPECT_EQ(dc.WaitClientClose(1), 1000);
  EXPECT_FALSE(s->IsOpen());
}

TEST(DiscordGateway, LostConnectionsAreResumed) {
  // Each row is one way to lose the connection, and all must end in the same resume. The mock and
  // session are rebuilt per row so that connection numbers and session names start afresh.
  struct Case {
    const char* name;
    std::function<void(test::DiscordMock&)> lose;
  };
  const std::vector<Case> cases = {
      {"dropped without a close", [](test::DiscordMock& dc) { dc.Drop(); }},
      {"closed with a resumable code", [](test::DiscordMock& dc) { dc.Close(4000, "Unknown error"); }},
      {"the server asks for a reconnect", [](test::DiscordMock& dc) { dc.SendOp(7, Json()); }},
      {"invalid session, resumable", [](test::DiscordMock& dc) { dc.SendOp(9, true); }},
  };
  for (const auto& c : cases) {
    test::DiscordMock dc;
    Events events;
    auto s = NewSession(dc, events);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Open(base::Context())) << c.name;
    dc.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("c1", "u1", "before"));
    // The event must be received before the connection is lost, or the resume could carry 1
    // instead of 2: READY took 1 and this message 2.
    events.Wait("MESSAGE_CREATE");
    c.lose(dc);
    const test::GatewayFrame resume = dc.WaitFrame(6);
    EXPECT_EQ(resume.connection, 2) << c.name;
    EXPECT_EQ(resume.payload["d"]["session_id"], "session-1") << c.name;
    EXPECT_EQ(resume.payload["d"]["seq"], 2) << c.name;
    EXPECT_EQ(resume.payload["d"]["token"], test::kDiscordToken) << c.name;
    dc.Dispatch("MESSAGE_CREATE", test::DiscordMock::Message("c1", "u1", "after"));
    EXPECT_EQ(events.Wait("MESSAGE_CREATE", 2)["content"], "after") << c.name;
    EXPECT_TRUE(s->IsOpen()) << c.name;
  }
}

TEST(DiscordGateway, AnInvalidSessionIdentifiesAnew) {
  test::DiscordMock dc;
  Events events;
  auto s = NewSession(dc, events);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Open(base::Context()));
  dc.SendOp(9, false);
  // The mock's frame index starts at 0, so this is the second identify, while Events::Wait below
  // counts from 1.
  const test::GatewayFrame second = dc.WaitFrame(2, 1);
  EXPECT_EQ(second.connection, 2);
  EXPECT_EQ(events.Wait("READY", 2)["session_id"], "session-2");
  // Checked after the second READY, when the new handshake is complete and a resume would already
  // be among the frames.
  for (const auto& f : dc.Frames()) EXPECT_NE(f.op(), 6) << "no resume after an invalid session";
}

TEST(DiscordGateway, AMissedHeartbeatAcknowledgementReconnectsAndResumes) {
  test::DiscordMock dc;
  dc.SetHeartbeatInterval(400ms);  // an acknowledgement late by a loaded machine is not a miss
  dc.AckHeartbeats(false);
  Events events;
  auto s = NewSession(dc, events);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Open(base::Context()));
  // The first connection is closed by the client, keeping the session resumable.
  EXPECT_EQ(dc.WaitClientClose(1), 4000);
  // Acknowledgements come back only after the close was seen; otherwise the second connection
  // would be given up in the same way.
  dc.AckHeartbeats(true);
  const test::GatewayFrame resume = dc.WaitFrame(6);
  EXPECT_EQ(resume.payload["d"]["session_id"], "session-1");
}

TEST(DiscordGateway, FatalClosesStopTheGatewayWithTheirReason) {
  {  // At identify: Open fails with the close.
    test::DiscordMock dc;
    // Bit 15 is 32768, and the 37376 set below is 32768 + 4608, so the identify contains the
    // refused bit.
    dc.RefuseIntents(1 << 15);
    Events events;
    auto s = NewSession(dc, events);
    ASSERT_TRUE(s);
    s->SetIntents(37376);
    auto st = s->Open(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "discord gateway: closed 4014 Disallowed intent(s).");
    // Still one connection: a fatal close is not retried.
    EXPECT_EQ(dc.Connections(), 1);
  }
  {  // Later: the gateway stops and does not come back.
    test::DiscordMock dc;
    Events events;
    auto s = NewSession(dc, events);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Open(base::Context()));
    dc.Close(4004, "Authentication failed.");
    // Polls for up to 3000 x 10 ms, or 30 seconds, because the close is handled in the background.
    for (int i = 0; i < 3000 && s->IsOpen(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s->IsOpen());
    ASSERT_TRUE(s->Failure());
    EXPECT_EQ(s->Failure()->message(), "discord gateway: closed 4004 Authentication failed.");
    EXPECT_EQ(dc.Connections(), 1);
  }
  {  // A token the service refuses never reaches the gateway, nor any error text.
    test::DiscordMock dc;
    Events events;
    auto s = NewSession(dc, events, "wrong-token-value");
    ASSERT_TRUE(s);
    auto st = s->Open(base::Context());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("401"));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("wrong-token-value")));
    // The 401 answers the REST request that comes before dialing, so no socket is opened.
    EXPECT_EQ(dc.Connections(), 0);
  }
}

TEST(DiscordGateway, AConnectionWithoutReadyFailsOpenAfterItsTime) {
  test::DiscordMock dc;
  // The muted mock sends no READY, so only the 300 ms limit can end Open.
  dc.Mute(true);
  Events events;
  auto s = Session::New(std::string(test::kDiscordToken), &events, {.api_url = dc.api_url(), .open_timeout = 300ms});
  ASSERT_TRUE(s);
  auto st = (*s)->Open(base::Context());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no READY"));
}

TEST(DiscordGateway, OnlyEncryptedOrLoopbackAddressesAreDialed) {
  auto dialer = NewWebSocketDialer();
  // One row per reason: an unencrypted remote host, a scheme that is not a WebSocket one even
  // though the host is loopback, and a malformed address.
  for (std::string url : {"ws://gateway.example.test/?v=10", "http://127.0.0.1:1/", "wss:/broken"}) {
    auto conn = dialer->Dial(base::Context(), url);
    ASSERT_FALSE(conn) << url;
  }
  EXPECT_THAT(dialer->Dial(base::Context(), "ws://gateway.example.test/?v=10").error().message(),
              HasSubstr("refused: only wss, or ws to a loopback host"));
}

TEST(DiscordRest, RateLimitsErrorsAndAddresses) {
  test::DiscordMock dc;
  auto rest = Rest::New(std::string(test::kDiscordToken), {.base_url = dc.api_url()});
  ASSERT_TRUE(rest);
  auto limited = [](double after) {
    return test::HttpResponse::Json(
        429,
        base::json::Dump(Json{{"message", "You are being rate limited."}, {"retry_after", after}, {"global", false}}));
  };
  // Queued failures are used up one per request: two 429 answers, then a success, which makes
  // three requests for one call.
  dc.FailNext("POST", "/channels/c1/messages", limited(0.01));
  dc.FailNext("POST", "/channels/c1/messages", limited(0));
  auto sent = (*rest)->CreateMessage(base::Context(), "c1", {{"content", "hi"}});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(dc.Requests("POST", "/channels/c1/messages").size(), 3u);
  EXPECT_EQ(dc.Requests("POST", "/channels/c1/messages")[2].Header("authorization"),
            "Bot " + std::string(test::kDiscordToken));

  // Four limited answers use up all the attempts. A fifth request would have succeeded, so the
  // count of 4 below proves that the client stopped.
  for (int i = 0; i < 4; ++i) dc.FailNext("POST", "/channels/c2/messages", limited(0));
  auto exhausted = (*rest)->CreateMessage(base::Context(), "c2", {{"content", "hi"}});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(),
            "discord POST /channels/c2/messages: 429 Too Many Requests: You are being rate limited.");
  EXPECT_EQ(dc.Requests("POST", "/channels/c2/messages").size(), 4u);

  // A wait as long as 120 is not sat out: the call fails after a single request.
  dc.FailNext("POST", "/channels/c3/messages", limited(120));
  EXPECT_FALSE((*rest)->CreateMessage(base::Context(), "c3", {{"content", "hi"}}));
  EXPECT_EQ(dc.Requests("POST", "/channels/c3/messages").size(), 1u);

  // Discord's error code; an interaction's token is not shown; ids cannot leave their
  // segment.
  auto missing = (*rest)->GetChannel(base::Context(), "404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "discord GET /channels/404: 404 Not Found: Unknown Channel (10003)");
  // The token is part of the request path, and error texts quote the path, so it has to be
  // replaced by a placeholder there.
  dc.FailNext("POST", "/interactions/1/secret-itoken/callback", test::HttpResponse::Json(400, R"({"message":"bad"})"));
  auto answered = (*rest)->InteractionRespond(base::Context(), "1", "secret-itoken", {{"type", 6}});
  ASSERT_FALSE(answered);
  EXPECT_THAT(answered.error().message(), Not(HasSubstr("secret-itoken")));
  EXPECT_THAT(answered.error().message(), HasSubstr("/interactions/1/:token/callback"));
  (void)(*rest)->GetChannel(base::Context(), "../../gateway/bot");
  // Had the dots and slashes in the id been sent as they are, the path could have climbed out of
  // /channels and reached this route.
  EXPECT_EQ(dc.Requests("GET", "/gateway/bot").size(), 0u);

  // Creating a client does not check the token; the refusal comes with the first request.
  auto wrong = Rest::New("other", {.base_url = dc.api_url()});
  auto refused = (*wrong)->CreateMessage(base::Context(), "c1", {{"content", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
  // Plain http is accepted for the loopback mock but refused for a remote host, already at
  // creation.
  EXPECT_FALSE(Rest::New("t", {.base_url = "http://discord.example.test/api"}));
}

}  // namespace
}  // namespace quorvane::discord
