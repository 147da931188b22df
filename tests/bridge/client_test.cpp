// The bridge schema, and the bridge client against the fake endpoint: through our own
// multiplexer's server side and through the reference yamux (the Go peer).
#include "bridge/client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "bridge/proto/bridge.grpc.pb.h"
#include "bridge/proto/bridge.pb.h"
#include "bridge/websocket_rwc.hpp"
#include "platform/env.hpp"
#include "platform/websocket_conn.hpp"
#include "platform/websocket_stream.hpp"
#include "support/fake_bridge.hpp"

namespace quorvane::bridge {
namespace {

namespace pb = ::bridge;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::FakeBridge;
using test::FakeBridgeOptions;

// Full gRPC method paths, package and service and then method, under which the fake endpoint files
// the calls it receives. The schema test below compares them with the generated descriptors, so a
// renamed method fails there and not just as a wait that runs out.
constexpr const char* kStreamEvents = "/bridge.ChatService/StreamEvents";
constexpr const char* kHandshake = "/bridge.BridgeService/Handshake";
constexpr const char* kSendOutbound = "/bridge.ChatService/SendOutbound";
constexpr const char* kSendMessage = "/bridge.ChatService/SendMessage";
constexpr const char* kAckEvent = "/bridge.ChatService/AckEvent";

// ---- schema

TEST(BridgeSchemaTest, OneofKeepsTheLastPayloadDecodedAndNoPayloadIsFine) {
  pb::BridgeEvent heartbeat;
  heartbeat.set_session_id("s1");
  heartbeat.mutable_heartbeat()->set_timestamp(5);
  pb::BridgeEvent outbound;
  outbound.mutable_outbound_message()->set_text("x");

  // Two encodings one after the other decode as one message: the later payload wins.
  pb::BridgeEvent ev;
  ASSERT_TRUE(ev.ParseFromString(heartbeat.SerializeAsString() + outbound.SerializeAsString()));
  EXPECT_EQ(ev.payload_case(), pb::BridgeEvent::kOutboundMessage);
  EXPECT_EQ(ev.outbound_message().text(), "x");
  // The outbound encoding has no session id, so the one from the heartbeat stays. Fields outside
  // the oneof are merged one by one; just the payload is replaced.
  EXPECT_EQ(ev.session_id(), "s1");
  // Same two encodings in the other order. ParseFromString clears the message first, so nothing is
  // left from the parse above.
  ASSERT_TRUE(ev.ParseFromString(outbound.SerializeAsString() + heartbeat.SerializeAsString()));
  EXPECT_EQ(ev.payload_case(), pb::BridgeEvent::kHeartbeat);
  EXPECT_EQ(ev.heartbeat().timestamp(), 5);

  pb::BridgeEvent bare;
  bare.set_session_id("only");
  ASSERT_TRUE(ev.ParseFromString(bare.SerializeAsString()));
  EXPECT_EQ(ev.payload_case(), pb::BridgeEvent::PAYLOAD_NOT_SET);
  EXPECT_EQ(ev.session_id(), "only");
  EXPECT_EQ(ev.inbound_message().text(), "");  // an absent message reads as empty
}

// Fixes the exact bytes on the wire, so that renumbering a field, which would break the other end,
// fails here.
TEST(BridgeSchemaTest, MessagesWithoutEnvelopeLeaveFieldOneOut) {
  pb::OutboundMessage out;
  out.set_text("hi");
  // The first byte is the tag of field 2 with a length-prefixed value, (2 << 3) | 2 = 0x12,
  // followed by the length 2. An unset envelope writes nothing in front of it.
  EXPECT_EQ(out.SerializeAsString(), std::string("\x12\x02hi"));
  pb::DeliveryAck ack;
  ack.set_event_id("e");
  ack.set_status("completed");
  ack.set_error("");
  // The literals are split on purpose: a hex escape takes in all hex digits that follow, so \x01
  // directly before "e", or \x09 before the "c" of "completed", would be read as a longer number.
  // The error was set to an empty text and takes no bytes.
  EXPECT_EQ(ack.SerializeAsString(), std::string("\x12\x01" "e" "\x1a\x09" "completed"));
  pb::Envelope env;
  env.set_chat_id(-42);
  env.set_correlation_id("c");
  *out.mutable_envelope() = env;
  pb::OutboundMessage back;
  ASSERT_TRUE(back.ParseFromString(out.SerializeAsString()));
  // A chat id below zero must come through the round trip unchanged.
  EXPECT_EQ(back.envelope().chat_id(), -42);
  EXPECT_EQ(back.envelope().correlation_id(), "c");
}

// Checks names, paths and streaming direction against the descriptors, since changing any of them
// changes what the other end has to serve.
TEST(BridgeSchemaTest, ServicesHaveTheirMethodPaths) {
  struct Case {
    const google::protobuf::ServiceDescriptor* service;
    const char* method;
    const char* path;
    bool client_streaming;
    bool server_streaming;
  };
  // The descriptors are looked up by name in the file that defines BridgeEvent; a missing service
  // gives a null pointer, which the loop checks before using it.
  const auto* file = pb::BridgeEvent::descriptor()->file();
  const auto* bridge_service = file->FindServiceByName("BridgeService");
  const auto* chat = file->FindServiceByName("ChatService");
  const auto* stt = file->FindServiceByName("STTService");
  const Case cases[] = {
      {bridge_service, "Handshake", kHandshake, false, false},
      {chat, "SendMessage", kSendMessage, false, false},
      {chat, "SendOutbound", kSendOutbound, false, false},
      {chat, "AckEvent", kAckEvent, false, false},
      {chat, "StreamEvents", kStreamEvents, false, true},
      {stt, "Transcribe", "/bridge.STTService/Transcribe", true, false},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.service, nullptr);
    const auto* m = c.service->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ("/" + c.service->full_name() + "/" + m->name(), c.path);
    EXPECT_EQ(m->client_streaming(), c.client_streaming) << c.path;
    EXPECT_EQ(m->server_streaming(), c.server_streaming) << c.path;
  }
  // Adding or removing a message in the schema means changing this number as well.
  EXPECT_EQ(file->message_type_count(), 20);
  EXPECT_EQ(file->package(), "bridge");
  EXPECT_EQ(std::string(pb::ChatService::service_full_name()), "bridge.ChatService");
}

// ---- the client

// Records Run's pauses and keeps attempts a few milliseconds apart.
class RecordingPauser final : public Pauser {
 public:
  // Stores the pause Run asked for but waits just 5 ms on the context, so a schedule that reaches
  // 32 seconds plays out in milliseconds. The result tells Run whether to go on or whether the
  // context ended meanwhile.
  bool Pause(const base::Context& ctx, milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    }
    cv_.notify_all();
    return !ctx.WaitFor(5ms);
  }
  std::vector<milliseconds> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Blocks until at least n pauses are recorded, and gives up with false after 20 seconds so that
  // a stuck client fails the test.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return pauses_.size() >= n; });
  }

 private:
  // Guards the list, which Run's task writes while the test's thread reads it. It is mutable
  // because the const Pauses has to lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<milliseconds> pauses_;
};

// A client running Run on a task of its own until the end of the test.
struct Running {
  // The context and its cancel function are stored before the task is spawned, because the task
  // reads ctx through this.
  Running(const std::string& url, ClientOptions opts, std::string session = "s1")
      : client(url, std::move(session), std::move(opts)) {
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancel_fn;
    // The task ignores the context it is handed and uses the member, the one that Stop cancels.
    handle = tasks.Spawn("run", [this](const base::Context&) { client.Run(ctx); });
  }
  // Stopping here, before the members are destroyed, makes sure that Run no longer uses the client
  // when it goes away.
  ~Running() { Stop(); }
  // Cancels first, since Join would otherwise wait for a Run that has no reason to return. Tests
  // that call this themselves get a second call from the destructor, so it has to bear repeating.
  void Stop() {
    cancel();
    tasks.Join();
  }
  Client client;
  base::Context ctx;
  base::CancelFunc cancel;
  base::TaskGroup tasks{"bridge client"};
  base::TaskHandle handle;
};

// The test keeps its own shared pointer to the pauser, so it can read the pauses while the client
// is using it.
ClientOptions WithPauser(std::shared_ptr<RecordingPauser> p) {
  ClientOptions o;
  o.pauser = std::move(p);
  return o;
}

// Builds an event of session "s1" whose id sits in the envelope of the inbound message, which is
// where the tests look when they check order.
pb::BridgeEvent Inbound(std::string id, std::string text) {
  pb::BridgeEvent ev;
  ev.set_session_id("s1");
  ev.mutable_inbound_message()->mutable_envelope()->set_event_id(std::move(id));
  ev.mutable_inbound_message()->set_text(std::move(text));
  return ev;
}

// Decodes a recorded request as M. EXPECT is used because a gtest ASSERT returns without a value
// and so cannot stand in a function that returns one.
template <class M>
M Parse(const test::BridgeCall& call) {
  M m;
  EXPECT_TRUE(m.ParseFromString(call.request));
  return m;
}

// Through our multiplexer (false) and the reference one (true).
class BridgeClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // The reference peer needs a Go toolchain. Without it these cases are skipped, while the ones
  // through our own multiplexer still run.
  void SetUp() override {
    if (GetParam() && !FakeBridge::GoPeerAvailable()) {
      GTEST_SKIP() << "go is not installed: the reference yamux peer was not built";
    }
  }
  // Tests of this fixture build their fake from these options; one that used the defaults would
  // run twice without ever meeting the reference peer.
  FakeBridgeOptions Options() {
    FakeBridgeOptions o;
    o.go_peer = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Peers, BridgeClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReferenceYamux" : "OurYamux"; });

// Checks where the two environment variables end up: the secret in the handshake request and in
// the metadata, the token as a bearer authorization in the metadata.
TEST_P(BridgeClientTest, HandshakeAndMetadataWithAndWithoutTheVariables) {
  struct Case {
    std::optional<std::string> secret;
    std::optional<std::string> token;
    std::string want_secret;
    std::optional<std::string> want_authorization;
  };
  // The rows have both variables set, both unset, and both set but empty. The last two must give
  // the same result, and without a token there is no authorization entry at all, not a "Bearer"
  // with nothing after it.
  const Case cases[] = {
      {"s3cr3t", "tok", "s3cr3t", "Bearer tok"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  FakeBridge fake(Options());
  size_t n = 0;
  for (const auto& c : cases) {
    platform::env::ScopedEnv env("QUORVANE_BRIDGE_SECRET", c.secret);
    env.Set("ZIDIRO_ACCESS_TOKEN", c.token);
    Client client(fake.url(), "session_abc");
    ASSERT_TRUE(client.Start(base::Context::Background()));
    ++n;
    // One fake serves all the rows and keeps the earlier calls, so the wait is for the n-th
    // stream. After that the last call in each list belongs to this row's client.
    ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, n));
    auto hs = fake.Calls(kHandshake).back();
    auto req = Parse<pb::HandshakeRequest>(hs);
    EXPECT_EQ(req.session_id(), "session_abc");
    EXPECT_EQ(req.version(), "1.0.0");
    EXPECT_EQ(req.secret(), c.want_secret);
    // The unary call and the stream must carry the same metadata, so both are checked.
    for (const auto& call : {hs, fake.Calls(kStreamEvents).back()}) {
      EXPECT_EQ(call.Metadata("x-bridge-secret"), c.want_secret) << call.method;
      EXPECT_EQ(call.Metadata("x-quorvane-session-id"), "session_abc") << call.method;
      EXPECT_EQ(call.Metadata("authorization"), c.want_authorization) << call.method;
    }
    client.Close();
  }
}

// Four events of very different sizes are pushed, and they must come out of the client's queue in
// the same order.
TEST_P(BridgeClientTest, EventsArriveInOrderAcrossSmallAndLargeOnes) {
  FakeBridge fake(Options());
  Running run(fake.url(), {});
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  // One MiB in a pattern that repeats every 23 bytes. That does not line up with buffer sizes that
  // are powers of two, so a lost, repeated or swapped piece would change the text.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  fake.Push(Inbound("e1", "first"));
  fake.Push(Inbound("e2", big));
  // An event without a payload must reach the queue like the others, neither dropped nor taken as
  // the end of the stream.
  pb::BridgeEvent bare;
  bare.set_session_id("s9");
  fake.Push(bare);
  fake.Push(Inbound("e3", "last"));

  std::vector<EventPtr> got;
  for (int i = 0; i < 4; ++i) {
    // Each Pop gets 20 seconds of its own, so a lost event fails the test instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto ev = run.client.Incoming().Pop(ctx);
    ASSERT_TRUE(ev) << "event " << i;
    got.push_back(ev);
  }
  EXPECT_EQ(got[0]->inbound_message().text(), "first");
  // EXPECT_TRUE on the comparison keeps a failure from printing both texts of one MiB.
  EXPECT_TRUE(got[1]->inbound_message().text() == big);
  EXPECT_EQ(got[2]->payload_case(), pb::BridgeEvent::PAYLOAD_NOT_SET);
  EXPECT_EQ(got[2]->session_id(), "s9");
  EXPECT_EQ(got[3]->inbound_message().envelope().event_id(), "e3");
}

// Send chooses the gRPC method by the event's payload, and AckEvent has a method of its own; the
// fake's records show what really went out.
TEST_P(BridgeClientTest, SendsPayloadsAndAcknowledgements) {
  FakeBridge fake(Options());
  Client client(fake.url(), "s1");
  pb::BridgeEvent out;
  // This field belongs to the wrapping event, and Send passes on the payload alone. The session
  // travels in the metadata instead.
  out.set_session_id("not sent");
  out.mutable_outbound_message()->set_text("reply");
  out.mutable_outbound_message()->set_parse_mode("HTML");
  out.mutable_outbound_message()->mutable_envelope()->set_correlation_id("e1");
  // Constructing a client does not connect it; until Start has succeeded, Send reports an error
  // and does not wait.
  auto before = client.Send(out);
  ASSERT_FALSE(before);  // no connection yet
  EXPECT_EQ(before.error().message(), "cloud bridge: not connected");

  ASSERT_TRUE(client.Start(base::Context::Background()));
  ASSERT_TRUE(client.Send(out));
  pb::BridgeEvent legacy;
  // The older payload form goes out through SendMessage, the newer one through SendOutbound.
  legacy.mutable_outgoing_message()->set_chat_id(7);
  legacy.mutable_outgoing_message()->set_body("old form");
  ASSERT_TRUE(client.Send(legacy));
  pb::BridgeEvent heartbeat;
  heartbeat.mutable_heartbeat()->set_timestamp(1);
  // ChatService has no method for a heartbeat, so Send refuses it with a message rather than
  // dropping it silently. An event with no payload is refused as well.
  auto refused = client.Send(heartbeat);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "direct send of event type not implemented via ChatService yet");
  EXPECT_FALSE(client.Send(pb::BridgeEvent()));

  // An empty event id leaves nothing to acknowledge, so the call succeeds without touching the
  // network. The count of one acknowledgement below confirms it.
  EXPECT_TRUE(client.AckEvent("", "completed", ""));  // nothing sent
  ASSERT_TRUE(client.AckEvent("e1", "failed", "boom"));

  ASSERT_TRUE(fake.WaitForCalls(kAckEvent, 1));
  auto sent = Parse<pb::OutboundMessage>(fake.Calls(kSendOutbound).at(0));
  EXPECT_EQ(sent.text(), "reply");
  EXPECT_EQ(sent.parse_mode(), "HTML");
  EXPECT_EQ(sent.envelope().correlation_id(), "e1");
  EXPECT_EQ(Parse<pb::OutgoingMessage>(fake.Calls(kSendMessage).at(0)).body(), "old form");
  auto acks = fake.Calls(kAckEvent);
  ASSERT_EQ(acks.size(), 1u);
  auto ack = Parse<pb::DeliveryAck>(acks[0]);
  EXPECT_EQ(ack.event_id(), "e1");
  EXPECT_EQ(ack.status(), "failed");
  EXPECT_EQ(ack.error(), "boom");
  EXPECT_FALSE(ack.has_envelope());
  EXPECT_EQ(acks[0].Metadata("x-quorvane-session-id"), "s1");
}

// The pause doubles after each rejected handshake. Three rejections are scripted, so the fourth
// attempt gets through.
TEST_P(BridgeClientTest, RejectedHandshakesRedialOneTwoFourSecondsApart) {
  FakeBridge fake(Options());
  fake.ScriptHandshakes({{false, "bad secret"}, {false, "bad secret"}, {false, "bad secret"}});
  auto pauser = std::make_shared<RecordingPauser>();
  Running run(fake.url(), WithPauser(pauser));
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  // Three rejected handshakes and one accepted.
  EXPECT_EQ(fake.Calls(kHandshake).size(), 4u);
  // Three pauses, one after each rejection and none once the stream is up.
  EXPECT_EQ(pauser->Pauses(), (std::vector<milliseconds>{1000ms, 2000ms, 4000ms}));
}

// Cancelling must end Run and also close the connection, after which calls on the client fail.
TEST_P(BridgeClientTest, CancellingRunClosesTheConnectionAndReturns) {
  FakeBridge fake(Options());
  Running run(fake.url(), {});
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  run.Stop();
  // Stop has joined the task, so it must be finished by now.
  EXPECT_TRUE(run.handle.Done());
  auto st = run.client.AckEvent("e1", "completed", "");
  EXPECT_FALSE(st);  // closed
  // Checked with our own peer alone, in line with the section below, which keeps the fake's
  // connection controls to that peer.
  if (!GetParam()) {
    EXPECT_TRUE(fake.WaitForNoConnections());
  }
}

// ---- through our multiplexer only (the fake's connection controls)

TEST(BridgeClientOwnPeerTest, FramesSplitAcrossMessagesWithEmptyOnesBetween) {
  FakeBridgeOptions o;
  // A yamux frame header is 12 bytes long, so pieces of 5 cut through the headers too. The client
  // must put frames together from the byte stream and not expect one frame in each message.
  o.split = 5;
  // An empty message between two pieces carries no bytes and must not be read as the end of the
  // stream.
  o.empty_messages = true;
  FakeBridge fake(o);
  Running run(fake.url(), {});
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  fake.Push(Inbound("e1", std::string(20'000, 'q')));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto ev = run.client.Incoming().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->inbound_message().text(), std::string(20'000, 'q'));
}

// A consumer that does not read must hold back its own stream alone. If the session's reader
// waited for room in the queue, pings would go unanswered and the connection would look dead.
TEST(BridgeClientOwnPeerTest, PingsAreAnsweredWhileIncomingIsFull) {
  FakeBridge fake;
  ClientOptions o;
  // Room for two events, so the queue is full almost at once.
  o.incoming_capacity = 2;
  Running run(fake.url(), o);
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  // Far more than the queue, the sockets and the stream's window hold together.
  const std::string chunk(64 * 1024, 'w');
  // 128 events of 64 KiB are 8 MiB of text.
  constexpr int kEvents = 128;
  for (int i = 0; i < kEvents; ++i) fake.Push(Inbound("e" + std::to_string(i), chunk));
  while (run.client.Incoming().Size() < 2) std::this_thread::sleep_for(5ms);
  // Nothing has been taken from the queue at this point, so each answer comes while it is full.
  for (int i = 0; i < 3; ++i) {
    auto rtt = fake.PingClient();
    EXPECT_TRUE(rtt) << rtt.error().message();
  }
  EXPECT_GT(fake.Pending(), 0u);  // the stream is held back, not the session
  // Once the test starts reading, all 128 events must arrive in order, which shows that the full
  // queue delayed events and lost none.
  for (int i = 0; i < kEvents; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto ev = run.client.Incoming().Pop(ctx);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->inbound_message().envelope().event_id(), "e" + std::to_string(i));
  }
}

// A connection that got as far as its stream resets the backoff, so a later drop starts again at
// one second.
TEST(BridgeClientOwnPeerTest, AfterADropTheNextAttemptComesOneSecondLater) {
  FakeBridge fake;
  fake.ScriptHandshakes({{false, "not yet"}, {false, "not yet"}});
  auto pauser = std::make_shared<RecordingPauser>();
  Running run(fake.url(), WithPauser(pauser));
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  fake.GoAway();  // no new streams; then the connection goes
  fake.DropAll();
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 2));
  // Two rejected connections, the one that was dropped and the new one.
  ASSERT_TRUE(fake.WaitForConnections(4));
  // 1 s and 2 s follow the two rejections. After the drop the pause is 1 s again; without the
  // reset it would be 4 s.
  EXPECT_EQ(pauser->Pauses(), (std::vector<milliseconds>{1000ms, 2000ms, 1000ms}));
  // The events of the new connection reach the same queue.
  fake.Push(Inbound("after", "x"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto ev = run.client.Incoming().Pop(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->inbound_message().envelope().event_id(), "after");
}

// With nothing listening, each dial fails and the pause doubles until it reaches its ceiling.
TEST(BridgeClientOwnPeerTest, FailedDialsBackOffUpToThirtyTwoSeconds) {
  int port;
  {
    FakeBridge gone;  // a port that was just free
    // The port comes after the last colon of the address; stoi stops at the first character that
    // is not a digit, so a path behind it does no harm.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  auto pauser = std::make_shared<RecordingPauser>();
  Running run("ws://127.0.0.1:" + std::to_string(port) + "/bridge", WithPauser(pauser));
  ASSERT_TRUE(pauser->WaitFor(8));
  // Run is stopped before the list is read, so nothing more is added to it.
  run.Stop();
  auto p = pauser->Pauses();
  // Further attempts may have been recorded between the wait and the stop, so just the first eight
  // are compared.
  p.resize(8);
  // Doubling from 1 s reaches 32 s at the sixth pause, and from there it stays.
  EXPECT_EQ(p, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s}));
}

TEST(BridgeClientOwnPeerTest, AMissedKeepAliveEndsTheConnectionAndRunRedials) {
  FakeBridge fake;
  ClientOptions o;
  // Short times, so that an unanswered ping ends the connection within a fraction of a second.
  o.mux.keep_alive_interval = 50ms;
  o.mux.write_timeout = 200ms;
  o.pauser = std::make_shared<RecordingPauser>();
  Running run(fake.url(), o);
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  fake.Freeze(true);  // the endpoint stops reading: pings go unanswered
  // The second connection arrives while the endpoint is still frozen, so it was the client that
  // gave up on the first one.
  ASSERT_TRUE(fake.WaitForConnections(2));
  // The new connection needs answers for its handshake, so reading has to resume before a second
  // stream can open.
  fake.Freeze(false);
  ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 2));
}

// An endpoint that accepts the connection but does not answer must not hold Start for longer than
// the handshake timeout.
TEST(BridgeClientOwnPeerTest, AHandshakeWithoutAnswerFailsAtItsDeadline) {
  FakeBridge fake;
  fake.Freeze(true);
  ClientOptions o;
  o.handshake_timeout = 300ms;
  Client client(fake.url(), "s1", o);
  auto st = client.Start(base::Context::Background());
  ASSERT_FALSE(st);
  // The prefix names the step, so this also shows that dialling went through and the handshake was
  // what ran out of time.
  EXPECT_TRUE(st.error().message().starts_with("handshake failed: rpc error: code = DeadlineExceeded"))
      << st.error().message();
  fake.Freeze(false);
}

// The start of each message tells which step failed: a handshake that was turned down, or a dial
// that never connected.
TEST(BridgeClientOwnPeerTest, StartFailuresSayWhichStepFailed) {
  FakeBridge fake;
  fake.ScriptHandshakes({{false, "bad secret"}});
  Client rejected(fake.url(), "s1");
  auto st = rejected.Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "handshake rejected: bad secret");
  EXPECT_TRUE(fake.WaitForNoConnections());  // what it opened is closed again

  // Relies on nothing listening on port 1 of the local machine.
  Client nowhere("ws://127.0.0.1:1/bridge", "s1");
  st = nowhere.Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("websocket dial: dial 127.0.0.1:1: ")) << st.error().message();
}

// The secret, the token and the query of the address are each given a value that is easy to search
// for, and none of them may show up in the log.
TEST(BridgeClientOwnPeerTest, LogsShowTheAddressButNeverTheSecretOrToken) {
  FakeBridge fake;
  platform::env::ScopedEnv env("QUORVANE_BRIDGE_SECRET", "s3cr3t-value");
  env.Set("ZIDIRO_ACCESS_TOKEN", "tok-value");
  // Capture begins before the client exists, and the inner scope ends its life before the log is
  // read, so lines written while it closes are searched as well.
  base::log::UseCapture();
  {
    Client client(fake.url() + "?key=query-value", "s1");
    ASSERT_TRUE(client.Start(base::Context::Background()));
  }
  const std::string logs = base::log::Captured();
  base::log::UseStderr();
  // The dots follow directly after the fake's own address, so the query added to it was left out
  // of the line.
  EXPECT_NE(logs.find("Connecting to Quorvane Cloud at " + fake.url() + "..."), std::string::npos) << logs;
  EXPECT_NE(logs.find("Cloud Bridge Handshake successful: welcome"), std::string::npos) << logs;
  for (const char* secret : {"s3cr3t-value", "tok-value", "query-value"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST(BridgeClientOwnPeerTest, WssChecksTheCertificateAndTheName) {
  // wss goes through the TLS module, which lives beside the program, not this test.
  platform::ws::detail::UseTlsModule(QV_TLS_MODULE);
  FakeBridgeOptions o;
  o.tls = true;
  FakeBridge fake(o);
  {
    // With the variable unset, the fake's own certificate is unknown to the client and the TLS
    // handshake must fail.
    platform::env::ScopedEnv env("SSL_CERT_FILE", std::nullopt);  // the system's roots only
    Client client(fake.url(), "s1");
    auto st = client.Start(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("websocket dial: tls handshake: certificate verify failed"))
        << st.error().message();
  }
  // From here on the fake's certificate is accepted as a root, so a later refusal comes from the
  // name.
  platform::env::ScopedEnv env("SSL_CERT_FILE", fake.cert_file());
  {
    Client client(fake.url(), "s1");
    ASSERT_TRUE(client.Start(base::Context::Background()));
    ASSERT_TRUE(fake.WaitForCalls(kStreamEvents, 1));
  }
  // The certificate names localhost only: the same server by its address is refused.
  std::string by_address = fake.url();
  // 9 is the length of "localhost".
  by_address.replace(by_address.find("localhost"), 9, "127.0.0.1");
  Client client(by_address, "s1");
  auto st = client.Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("websocket dial: tls handshake: ")) << st.error().message();
  // The single handshake is that of the accepted client. The two refused ones stopped during TLS,
  // before a bridge handshake could carry the secret to the server.
  EXPECT_EQ(fake.Calls(kHandshake).size(), 1u);
}

TEST(BridgeAddressTest, PlainWebSocketOnlyToLoopbackAndNoCredentialsShown) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"wss://bridge.example.test/connect", true}, {"ws://127.0.0.1:8080/x", true},
      {"ws://localhost:9", true},                  {"ws://[::1]:9/", true},
      {"ws://bridge.example.test/connect", false}, {"ws://10.0.0.1/x", false},
      {"http://bridge.example.test", false},       {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::CheckAddress(c.url).has_value(), c.ok) << c.url;
  // No port was given, so the message shows 80, the default for ws; the wss address below gets 443
  // in the same way.
  EXPECT_EQ(detail::CheckAddress("ws://bridge.example.test/connect").error().message(),
            "refusing ws://bridge.example.test:80: the bridge secret and token would travel unencrypted; use wss://");
  // User and password, query and fragment are all left out, because any of them may hold a
  // credential.
  EXPECT_EQ(detail::DisplayAddress("wss://user:pw@bridge.example.test/connect?token=t#f"),
            "wss://bridge.example.test:443/connect");
  // A missing path is shown as a single slash.
  EXPECT_EQ(detail::DisplayAddress("ws://127.0.0.1:7"), "ws://127.0.0.1:7/");

  // A refused address never dials.
  Client client("ws://bridge.example.test/connect", "s1");
  EXPECT_FALSE(client.Start(base::Context::Background()));
}

// WebSocketRWC hides message borders when reading, which is what the multiplexer on top of it
// needs.
TEST(BridgeTransportTest, MessagesReadAsOneByteStreamAndWritesAreOneMessageEach) {
  FakeBridgeOptions o;
  // Raw mode leaves the multiplexer out, so the test sees the transport's bytes themselves.
  o.raw = true;
  FakeBridge fake(o);
  auto conn = platform::ws::Conn::Dial(base::Context::Background(), fake.url());
  ASSERT_TRUE(conn) << conn.error().message();
  WebSocketRWC rwc(std::move(*conn));
  ASSERT_TRUE(fake.WaitForConnections(1));
  // 10, 0 and 5 bytes, so the loop below stops at 15.
  ASSERT_TRUE(fake.SendRaw({"0123456789", "", "abcde"}));
  std::string got;
  char buf[64];
  while (got.size() < 15) {
    auto n = rwc.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of zero bytes would look like the end of the stream, so the empty message has to be
    // skipped inside Read.
    ASSERT_GT(*n, 0u);  // never zero bytes without an error
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789abcde");

  ASSERT_TRUE(rwc.Write("xyz"));
  ASSERT_TRUE(rwc.Write(std::string(70'000, 'k')));
  // 3 bytes from the first write and 70,000 from the second.
  ASSERT_TRUE(fake.WaitForRaw(70'003));
  // The first k comes right after "xyz", so the two writes kept their order with nothing between
  // them.
  EXPECT_EQ(fake.ReceivedRaw().substr(0, 4), "xyzk");

  rwc.Close();
  // Reading after Close must return an error and not block.
  auto after = rwc.Read(buf, sizeof buf);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quorvane::bridge
