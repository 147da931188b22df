// The DevTools connection over an in-memory wire: transcripts of what the connection
// sends and what a browser answers, in the orders a browser may answer in.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "browser/cdp.hpp"

namespace quorvane::browser {
namespace {

using namespace std::chrono_literals;

// Both ends of an in-memory transport: what the connection sent, and what the "browser"
// has to say.
struct Wire {
  std::mutex mu;
  // Serves both directions: Sent waits for sent to grow, Receive for inbox, closed or a cancelled
  // context. Hence notify_all, as notify_one could wake the wrong waiter and leave the right one
  // asleep.
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::deque<std::string> inbox;
  bool closed = false;

  void Push(std::string msg) {
    std::lock_guard lock(mu);
    inbox.push_back(std::move(msg));
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // The n-th message sent (from 0), parsed, once it has been sent.
  base::Json Sent(size_t n) {
    // Gives up after five seconds with a null Json, so a command that was not sent fails the test
    // instead of hanging it. The text is parsed with the lock still held, because a concurrent
    // Send may reallocate the vector.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return sent.size() > n; })) return nullptr;
    return *base::json::Parse(sent[n]);
  }
};

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  base::Status Send(const base::Context&, std::string_view message) override {
    std::lock_guard lock(w_->mu);
    if (w_->closed) return base::Fail("pipe closed");
    w_->sent.emplace_back(message);
    w_->cv.notify_all();
    return base::Ok();
  }
  base::Result<std::string> Receive(const base::Context& ctx) override {
    // The wait below sleeps on the wire's condition variable, which a cancelled context would not
    // wake by itself. The hook takes mu before notifying, so the wake-up cannot fall between the
    // predicate's check and the sleep. It holds its own shared_ptr to the wire.
    uint64_t hook = ctx.OnDone([w = w_] {
      std::lock_guard lock(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lock(w_->mu);
    w_->cv.wait(lock, [&] { return !w_->inbox.empty() || w_->closed || ctx.Done(); });
    base::Result<std::string> out = base::Fail("the browser closed its DevTools pipe");
    // Queued messages win over both cancellation and closing, so what was pushed before Close is
    // still delivered. With an empty inbox and no cancellation, the preset closed-pipe error
    // stands.
    if (!w_->inbox.empty()) {
      out = std::move(w_->inbox.front());
      w_->inbox.pop_front();
    } else if (ctx.Done()) {
      out = base::Fail(base::CanceledError());
    }
    // The hook locks mu as well, so mu is released first; otherwise a RemoveOnDone that waits for
    // a running hook would deadlock.
    lock.unlock();
    ctx.RemoveOnDone(hook);
    return out;
  }

 private:
  std::shared_ptr<Wire> w_;
};

struct EventLog : EventSink {
  std::mutex mu;
  std::vector<std::string> seen;  // "method@session:params"
  void OnEvent(std::string_view method, std::string_view session, const base::Json& params) override {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{}@{}:{}", method, session, base::json::Dump(params)));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Transcript : ::testing::Test {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  Connection conn{std::make_unique<MemoryTransport>(wire)};

  // Calls in the background; the future holds "ok: <result>" or "error: <message>".
  std::future<std::string> Start(std::string method, base::Json params = base::Json::object(),
                                 std::string session = {}, base::Context ctx = base::Context::Background()) {
    // Launched with async, since a deferred call would not run until get() and the tests wait for
    // the sent command before that. Arguments are captured by copy because Start returns while the
    // call may still be running.
    return std::async(std::launch::async, [=, this] {
      auto r = conn.Call(ctx, method, params, session);
      return r ? "ok: " + base::json::Dump(*r) : "error: " + r.error().message();
    });
  }
};

TEST_F(Transcript, RepliesOutOfOrderReachTheirOwnCalls) {
  auto first = Start("Target.createTarget", {{"url", "about:blank"}});
  // Waiting for the first command before starting the second fixes the ids: this one gets 1 and
  // the next gets 2.
  ASSERT_EQ(wire->Sent(0), base::Json::parse(R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})"));
  auto second = Start("Page.enable", base::Json::object(), "S1");
  ASSERT_EQ(wire->Sent(1), base::Json::parse(R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})"));
  wire->Push(R"({"id":2,"result":{},"sessionId":"S1"})");
  wire->Push(R"({"id":1,"result":{"targetId":"T1"}})");
  EXPECT_EQ(second.get(), "ok: {}");
  EXPECT_EQ(first.get(), R"(ok: {"targetId":"T1"})");
}

TEST_F(Transcript, EventsBeforeTheReplyGoToSinksInOrder) {
  EventLog log;
  conn.AddSink(&log);
  auto call = Start("Page.navigate", {{"url", "http://127.0.0.1:1/"}}, "S1");
  ASSERT_FALSE(wire->Sent(0).is_null());
  wire->Push(R"({"method":"Page.frameStartedLoading","params":{"frameId":"F"},"sessionId":"S1"})");
  wire->Push(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T2"}}})");
  wire->Push(R"({"method":"Page.lifecycleEvent","sessionId":"S1"})");  // no params at all
  // The reply goes last: with messages handled in order, the three events are in the log by the
  // time get() returns, so it can be read without waiting.
  wire->Push(R"({"id":1,"result":{"frameId":"F","loaderId":"L"},"sessionId":"S1"})");
  EXPECT_EQ(call.get(), R"(ok: {"frameId":"F","loaderId":"L"})");
  EXPECT_EQ(log.Seen(), (std::vector<std::string>{
                            R"(Page.frameStartedLoading@S1:{"frameId":"F"})",
                            R"(Target.targetCreated@:{"targetInfo":{"targetId":"T2"}})",
                            R"(Page.lifecycleEvent@S1:{})",
                        }));
  conn.RemoveSink(&log);
  wire->Push(R"({"method":"Page.loadEventFired","params":{},"sessionId":"S1"})");
  // This round trip is a barrier. Its reply is queued behind the event, so once it is answered the
  // event has been processed, and a count still at 3 means the sink was skipped, not that the
  // event is pending.
  auto after = Start("Browser.getVersion");
  ASSERT_FALSE(wire->Sent(1).is_null());
  wire->Push(R"({"id":2,"result":{}})");
  EXPECT_EQ(after.get(), "ok: {}");
  EXPECT_EQ(log.Seen().size(), 3u);  // nothing after RemoveSink
}

TEST_F(Transcript, AnErrorReplyFailsOnlyItsCall) {
  auto bad = Start("DOM.querySelectorAll", {{"nodeId", 1}, {"selector", "[["}}, "S1");
  ASSERT_FALSE(wire->Sent(0).is_null());
  wire->Push(R"({"id":1,"error":{"code":-32000,"message":"DOM Error while querying"},"sessionId":"S1"})");
  EXPECT_EQ(bad.get(), "error: DOM Error while querying");
  auto with_data = Start("Page.navigate", {{"url", ""}});
  ASSERT_FALSE(wire->Sent(1).is_null());
  wire->Push(R"({"id":2,"error":{"code":-32602,"message":"Invalid parameters","data":"url: string value expected"}})");
  EXPECT_EQ(with_data.get(), "error: Invalid parameters (url: string value expected)");
  // The connection goes on.
  auto good = Start("Browser.getVersion");
  ASSERT_FALSE(wire->Sent(2).is_null());
  wire->Push(R"({"id":99,"result":{"stray":true}})");  // an id nobody waits for is dropped
  wire->Push(R"({"id":3,"result":{"product":"x"}})");
  EXPECT_EQ(good.get(), R"(ok: {"product":"x"})");
  EXPECT_FALSE(conn.Ended());
}

TEST_F(Transcript, AClosedPipeFailsWaitingAndLaterCalls) {
  auto waiting = Start("Page.navigate", {{"url", "http://127.0.0.1:1/"}}, "S1");
  ASSERT_FALSE(wire->Sent(0).is_null());
  wire->Close();
  // The waiting call reports the reason Receive gave, and the later call gets that same text
  // rather than "pipe closed", which is what Send returns on a closed wire.
  EXPECT_EQ(waiting.get(), "error: the browser closed its DevTools pipe");
  auto later = conn.Call(base::Context::Background(), "Browser.getVersion", base::Json::object());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "the browser closed its DevTools pipe");
}

TEST_F(Transcript, BadMessagesEndTheConnectionNotTheProcess) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"result":{)", "invalid DevTools message: unexpected end of JSON input"},
      {R"([1,2])", "invalid DevTools message: not an object"},
      {R"({"id":"1","result":{}})", "invalid DevTools message: id is not an integer"},
      {R"({"result":{}})", "invalid DevTools message: neither a reply nor an event"},
      {R"({"id":1,"result":[]})", "invalid DevTools message: result is not an object"},
  };
  for (const auto& [text, want] : cases) {
    // Each bad message ends its connection, so each case gets a wire and connection of its own and
    // the fixture's pair stays unused.
    auto w = std::make_shared<Wire>();
    Connection c(std::make_unique<MemoryTransport>(w));
    // Capturing by reference works because call is declared after c: if an assertion returns
    // early, the future's destructor waits for the task before c is destroyed.
    auto call = std::async(std::launch::async, [&] {
      auto r = c.Call(base::Context::Background(), "Browser.getVersion", base::Json::object());
      return r ? std::string("ok") : r.error().message();
    });
    ASSERT_FALSE(w->Sent(0).is_null());
    w->Push(text);
    EXPECT_EQ(call.get(), want) << text;
    ASSERT_TRUE(c.Ended().has_value()) << text;
  }
}

TEST_F(Transcript, ACancelledCallReturnsAndItsLateReplyIsDropped) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = Start("Page.navigate", {{"url", "http://127.0.0.1:1/"}}, "S1", ctx);
  ASSERT_FALSE(wire->Sent(0).is_null());
  // Cancelled only after the command is on the wire, so the call is abandoned while waiting for
  // its reply and not before sending.
  cancel();
  EXPECT_EQ(call.get(), "error: context canceled");
  // Id 1 is not reused: the next call gets 2, so this late reply cannot be taken for its answer.
  wire->Push(R"({"id":1,"result":{}})");
  auto next = Start("Browser.getVersion");
  ASSERT_FALSE(wire->Sent(1).is_null());
  wire->Push(R"({"id":2,"result":{"ok":1}})");
  EXPECT_EQ(next.get(), R"(ok: {"ok":1})");
}

TEST_F(Transcript, PostedCommandsAreSentAndTheirRepliesIgnored) {
  conn.Post("Page.handleJavaScriptDialog", {{"accept", false}}, "S1");
  EXPECT_EQ(wire->Sent(0),
            base::Json::parse(R"({"id":1,"method":"Page.handleJavaScriptDialog","params":{"accept":false},"sessionId":"S1"})"));
  // Post draws from the same id counter as Call, so the reply to 1 has no waiter and the following
  // call is 2.
  wire->Push(R"({"id":1,"result":{}})");
  auto call = Start("Browser.getVersion");
  ASSERT_FALSE(wire->Sent(1).is_null());
  wire->Push(R"({"id":2,"result":{}})");
  EXPECT_EQ(call.get(), "ok: {}");
}

TEST(FrameReader, SplitsTheStreamAtNulBytes) {
  FrameReader r(16);
  // The length is explicit because the literal contains a NUL: 7 bytes of the first message, the
  // NUL, and 4 bytes of the second make 12. Those 4 bytes stay buffered until the next Feed
  // completes them.
  ASSERT_TRUE(r.Feed(std::string_view("{\"a\":1}\0{\"b\"", 12)).has_value());
  EXPECT_EQ(r.Next(), "{\"a\":1}");
  EXPECT_EQ(r.Next(), std::nullopt);
  ASSERT_TRUE(r.Feed(std::string_view(":2}\0\0", 5)).has_value());
  EXPECT_EQ(r.Next(), "{\"b\":2}");
  EXPECT_EQ(r.Next(), "");  // an empty message is the parser's to refuse
  EXPECT_EQ(r.Next(), std::nullopt);
  // A message may be exactly the cap long; one byte more without its NUL fails.
  ASSERT_TRUE(r.Feed(std::string(16, 'x') + '\0').has_value());
  EXPECT_EQ(r.Next(), std::string(16, 'x'));
  // Ten bytes fit under the cap of 16 and are held; seven more make 17 without a NUL, so Feed
  // fails at once instead of buffering further.
  ASSERT_TRUE(r.Feed(std::string(10, 'y')).has_value());
  auto over = r.Feed(std::string(7, 'y'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "DevTools message longer than 16 bytes");
}

TEST(ParseMessage, RepliesEventsAndErrors) {
  // One payload is reused throughout: ParseMessage overwrites it with a reply's result or an
  // event's params and returns the rest of the envelope.
  base::Json payload;
  auto reply = ParseMessage(R"({"id":7,"result":{"x":1},"sessionId":"S"})", payload);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, 7);
  EXPECT_EQ(reply->session_id, "S");
  EXPECT_EQ(payload, base::Json::parse(R"({"x":1})"));
  auto event = ParseMessage(R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})", payload);
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->id.has_value());
  EXPECT_EQ(event->method, "Page.loadEventFired");
  EXPECT_EQ(payload, base::Json::parse(R"({"timestamp":1.5})"));
  auto error = ParseMessage(R"({"id":3,"error":{"code":-32000}})", payload);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error, "unknown DevTools error");
  for (const char* bad : {"", "null", R"({"method":5})", R"({"id":1.5,"result":{}})", R"({"id":1,"sessionId":3})",
                          R"({"method":"x","params":"y"})", "\xff\xfe"}) {
    EXPECT_FALSE(ParseMessage(bad, payload).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvane::browser
