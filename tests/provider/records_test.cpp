/*
 * Builds requests, responses and stream chunks by hand and compares their dumped JSON with exact
 * strings, so field order and omissions are pinned along with names and values. Optional fields
 * are expected only once they are set. Token usage is also read back from its JSON and compared
 * with the original.
 */
#include <gtest/gtest.h>

#include "provider/provider.hpp"
#include "base/json.hpp"

using namespace quorvane;
using namespace quorvane::provider;

TEST(ProviderRecords, EncodeWithOmissions) {
  ChatRequest minimal{.Model = "m", .Messages = {{.Role = "user", .Content = "hi"}}};
  EXPECT_EQ(base::json::Dump(ToJson(minimal)), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  // Starting from a copy keeps the model and messages the same, so the longer text differs only by
  // the fields set below.
  ChatRequest full = minimal;
  full.MaxTokens = 4096;
  full.Temperature = 0.2;
  full.TopP = 1;
  // The schema is held as JSON text but must come out as a nested object, not as a quoted string.
  full.Tools = {{"ls", "List files", {R"({"type":"object"})"}}};
  full.SystemPrompt = "be brief";
  EXPECT_EQ(base::json::Dump(ToJson(full)),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4096,"temperature":0.2,"top_p":1,)"
            R"("tools":[{"name":"ls","description":"List files","input_schema":{"type":"object"}}],"system":"be brief"})");

  // The three trailing zero counts must vanish from the usage object, leaving just input and
  // output tokens.
  ChatResponse resp{.ID = "r", .Model = "m", .Content = "x", .StopReason = "stop", .Usage = {10, 5, 0, 0, 0}};
  EXPECT_EQ(base::json::Dump(ToJson(resp)),
            R"({"id":"r","model":"m","content":"x","stop_reason":"stop","usage":{"input_tokens":10,"output_tokens":5}})");
  resp.ToolCalls = {{"c1", "ls", {R"({"path":"."})"}}};
  // Five different numbers make a swapped pair of counters show up in the text.
  resp.Usage = {1, 2, 3, 4, 5};
  EXPECT_EQ(base::json::Dump(ToJson(resp)),
            R"({"id":"r","model":"m","content":"x","tool_calls":[{"id":"c1","name":"ls","input":{"path":"."}}],"stop_reason":"stop",)"
            R"("usage":{"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"cache_creation_tokens":4,"reasoning_output_tokens":5}})");
  EXPECT_EQ(UsageFromJson(ToJson(resp.Usage)), resp.Usage);
}

// A chunk writes its type plus the fields that were set. Usage is the exception to dropping zeros:
// with only InputTokens = 3, output_tokens still appears as 0.
TEST(ProviderRecords, ChunkKinds) {
  struct Case {
    StreamChunk chunk;
    const char* want;
  } cases[] = {
      {{.Type = ChunkKind::kContentBlockDelta, .Delta = "a"}, R"({"type":"content_block_delta","delta":"a"})"},
      {{.Type = ChunkKind::kContentBlockDelta, .Delta = "t", .ReasoningDelta = "t"},
       R"({"type":"content_block_delta","delta":"t","reasoning_delta":"t"})"},
      {{.Type = ChunkKind::kToolUse, .ToolUse = ToolUseBlock{"c", "ls", {"{}"}}},
       R"({"type":"tool_use","tool_use":{"id":"c","name":"ls","input":{}}})"},
      {{.Type = ChunkKind::kUsage, .Usage = Usage{.InputTokens = 3}}, R"({"type":"usage","usage":{"input_tokens":3,"output_tokens":0}})"},
      {{.Type = ChunkKind::kMessageDelta, .StopReason = "end_turn"}, R"({"type":"message_delta","stop_reason":"end_turn"})"},
      {{.Type = ChunkKind::kMessageStop}, R"({"type":"message_stop"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::Dump(ToJson(c.chunk)), c.want);
}
