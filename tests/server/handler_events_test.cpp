#include "server/handler_events.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace quorvane::server {
namespace {

using base::Json;

struct Pushed {
  std::vector<std::pair<std::string, std::string>> events;  // type, payload text
  ChatEventSink Sink() {
    // Payload text as the wire carries it.
    return [this](const std::string& type, const Json& payload) {
      events.emplace_back(type, protocol::EncodeRPC(payload).text);
    };
  }
};

TEST(ChatEvents, AnUpdateGivesItsEventsInOrder) {
  protocol::ContextStatus status;
  status.TokensUsed = 7;
  status.TokensMax = 100;
  const Json message = Json{{"role", "assistant"}, {"content", "hi"}};
  const Json usage = Json{{"sessionId", "s"}, {"totalTokens", 3}};
  struct Case {
    std::string name;
    ChatUpdateEvent update;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"message and usage, no status",
       {"s", "r1", &message, nullptr, &usage},
       {{"chat_update",
         R"({"message":{"role":"assistant","content":"hi"},"run_id":"r1","session_id":"s","usage":{"sessionId":"s","totalTokens":3}})"},
        {"usage_update", R"({"sessionId":"s","totalTokens":3})"}}},
      {"all three",
       {"s", "", &message, &status, &usage},
       {{"chat_update",
         R"({"message":{"role":"assistant","content":"hi"},"run_id":"","session_id":"s","usage":{"sessionId":"s","totalTokens":3}})"},
        {"context_status", R"({"tokens_used":7,"tokens_max":100,"percentage":0})"},
        {"usage_update", R"({"sessionId":"s","totalTokens":3})"}}},
      {"message alone: usage null",
       {"s", "r", &message, nullptr, nullptr},
       {{"chat_update", R"({"message":{"role":"assistant","content":"hi"},"run_id":"r","session_id":"s","usage":null})"}}},
      {"status alone", {"s", "r", nullptr, &status, nullptr},
       {{"context_status", R"({"tokens_used":7,"tokens_max":100,"percentage":0})"}}},
      {"empty update", {"s", "r", nullptr, nullptr, nullptr}, {}},
  };
  for (const auto& c : cases) {
    Pushed p;
    PushChatUpdate(c.update, p.Sink());
    EXPECT_EQ(p.events, c.want) << c.name;
  }
}

TEST(ChatEvents, RecordsKeepTheirTypes) {
  Pushed p;
  PushRecord(protocol::CommandEvent{}, p.Sink());
  PushRecord(protocol::ToolLifecycleEvent{}, p.Sink());
  PushRecord(protocol::ContextCompactionEvent{.Event = "context_condensed"}, p.Sink());
  PushRecord(protocol::TaskProgress{}, p.Sink());
  PushRecord(protocol::CheckpointEvent{}, p.Sink());
  PushRecord(protocol::CommandEvent{}, ChatEventSink{});  // no sink: nothing, no crash
  std::vector<std::string> types;
  for (auto& [t, payload] : p.events) types.push_back(t);
  EXPECT_EQ(types, (std::vector<std::string>{"command_event", "tool_lifecycle", "context_compaction",
                                             "task_progress", "checkpoint_event"}));
  EXPECT_EQ(p.events[2].second, R"({"event":"context_condensed"})");
}

}  // namespace
}  // namespace quorvane::server
