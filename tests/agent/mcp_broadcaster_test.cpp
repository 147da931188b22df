// The MCP status broadcaster: one event while the hub is steady, one more per change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/controller.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent {
namespace {

// The controller's task calls GetStatus on its own thread, so a test that runs a controller must
// hold mu when it changes servers. The test that calls Tick itself stays on one thread and needs
// no lock.
class FakeHub : public McpStatusSource {
 public:
  std::map<std::string, McpServerStatus> GetStatus() override {
    std::lock_guard lock(mu);
    return servers;
  }
  std::mutex mu;
  std::map<std::string, McpServerStatus> servers;
};

TEST(McpBroadcaster, EmitsOnceWhileSteadyAndAgainOnEachChange) {
  std::vector<nlohmann::ordered_json> sent;
  McpBroadcaster b([&](const base::Json& p) { sent.push_back(p); });
  // Without a hub nothing is sent, and the tick does not use up the first broadcast.
  b.Tick(nullptr);
  EXPECT_TRUE(sent.empty());

  FakeHub hub;
  b.Tick(&hub);  // the first tick with a hub always emits, even with no servers
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"servers":{}})");

  hub.servers["fs"] = {.Status = "connecting", .Latency = "0s"};
  b.Tick(&hub);
  b.Tick(&hub);
  ASSERT_EQ(sent.size(), 2u);
  hub.servers["fs"].Status = "connected";
  hub.servers["fs"].Tools = 3;
  // Status and tool count changed between two ticks, so they make one event. The latency alone
  // then makes another, which gives four in all.
  b.Tick(&hub);
  hub.servers["fs"].Latency = "250ms";
  b.Tick(&hub);
  b.Tick(&hub);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].dump(),
            R"({"servers":{"fs":{"status":"connected","error":"","tools":3,"resources":0,"prompts":0,"latency":"250ms"}}})");
}

TEST(McpBroadcaster, TheControllerBroadcastsOnItsTaskAndStopsItWhenDestroyed) {
  test::TempHome home;
  test::TempWorkspace ws(true);
  auto hub = std::make_shared<FakeHub>();
  auto cfg = std::make_shared<Config>();
  cfg->Provider = {.Provider = "anthropic", .APIKey = "k", .Model = "m"};
  ControllerDeps deps;
  deps.McpStatus = hub;
  deps.McpStatusTick = std::chrono::milliseconds(5);
  auto c = NewController(cfg, deps);
  ASSERT_TRUE(c.has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  (*c)->SubscribeEvents([&](const session::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(std::string(session::EventTypeName(e.Type)) + " " + (e.Payload ? e.Payload->dump() : ""));
    cv.notify_all();
  });
  // The first broadcast may come before the listener is in place: the test follows changes.
  auto change_and_wait = [&](const std::string& status, const std::string& want) {
    {
      // The hub's lock is released before the wait: holding it would block GetStatus, and the
      // awaited event could never come.
      std::lock_guard lock(hub->mu);
      hub->servers["db"] = {.Status = status};
    }
    std::unique_lock lock(mu);
    // Only the newest event is examined, and the long limit merely stops a hang.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return !events.empty() && events.back().find(want) != std::string::npos;
    });
  };
  ASSERT_TRUE(change_and_wait("connecting", R"("db":{"status":"connecting")"));
  ASSERT_TRUE(change_and_wait("connected", R"("db":{"status":"connected")"));
  {
    std::lock_guard lock(mu);
    for (const auto& e : events) EXPECT_TRUE(e.starts_with("mcp_hub_status {\"servers\":")) << e;
  }
  // The test's own deps also holds the hub; both this reference and the controller's must go
  // before the count can fall to 1.
  deps.McpStatus.reset();
  c->reset();  // joins the broadcaster task, which held the hub
  EXPECT_EQ(hub.use_count(), 1);
}

}  // namespace
}  // namespace quorvane::agent
