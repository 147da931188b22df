#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/context_values.hpp"
#include "protocol/message_text.hpp"
#include "protocol/records.hpp"

using namespace quorvane;
using namespace quorvane::protocol;

namespace {

// Encodes, compares with the golden text, decodes the golden text back and compares.
template <typename T>
void RoundTrip(const T& value, const std::string& golden) {
  EXPECT_EQ(Encode(value), golden);
  auto back = Decode<T>(golden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == value) << "decoded differs for " << golden;
}

}  // namespace

TEST(Records, RPCMessageIdsOfEveryKindSurvive) {
  RoundTrip(RPCMessage{{}, "ping", {}, ""}, R"({"type":"ping"})");
  RoundTrip(RPCMessage{{"0"}, "reply", {R"({"a":[1, 2]})"}, ""}, R"({"id":0,"type":"reply","payload":{"a":[1, 2]}})");
  RoundTrip(RPCMessage{{"\"req-1\""}, "x", {}, "boom"}, R"({"id":"req-1","type":"x","error":"boom"})");
  // A raw payload keeps its bytes exactly, white space included.
  auto m = Decode<RPCMessage>(R"({ "type":"chat_message", "payload" : { "content" : "hi\u00e9" ,"n":1.50}, "id":null })");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload.text, R"({ "content" : "hi\u00e9" ,"n":1.50})");
  EXPECT_TRUE(m->ID.empty()) << "a null id reads as absent";
  EXPECT_EQ(Encode(*m), R"({"type":"chat_message","payload":{ "content" : "hi\u00e9" ,"n":1.50}})");
  // A reply copies the id unchanged.
  RPCMessage reply = MakeRPC("response", {}, m->ID);
  EXPECT_EQ(Encode(reply), R"({"type":"response"})");
}

TEST(Records, MessageGoldens) {
  Message minimal{.Role = "user", .Content = ""};
  RoundTrip(minimal, R"({"role":"user","content":""})");
  Message full{.ID = "m1",
               .Role = "assistant",
               .Content = "done",
               .ReasoningContent = "think",
               .ToolUse = {{"call_1", "read_file", {R"({"path": "a.go"})"}}, {"call_2", "noop", {}}},
               .ToolResults = {{"call_0", "ok", false}, {"call_9", "failed", true}},
               .Via = "cli"};
  RoundTrip(full,
            R"({"id":"m1","role":"assistant","content":"done","reasoning_content":"think",)"
            R"("tool_use":[{"id":"call_1","name":"read_file","input":{"path": "a.go"}},{"id":"call_2","name":"noop","input":null}],)"
            R"("tool_results":[{"tool_use_id":"call_0","content":"ok"},{"tool_use_id":"call_9","content":"failed","is_error":true}],)"
            R"("via":"cli"})");
  auto list = DecodeMessages("[" + Encode(full) + "," + Encode(minimal) + "]");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], full);
}

TEST(Records, SmallRecordGoldens) {
  RoundTrip(Tool{"ls", "List", {R"({"type":"object"})"}}, R"({"name":"ls","description":"List","input_schema":{"type":"object"}})");
  RoundTrip(ContextFileAttachment{.Path = "a.txt"}, R"({"path":"a.txt"})");
  RoundTrip(ContextFileAttachment{"a.txt", "A", "file", 12, "drop", "text/plain", "/tmp/s"},
            R"({"path":"a.txt","name":"A","kind":"file","size":12,"source":"drop","mime":"text/plain","stagedPath":"/tmp/s"})");
  RoundTrip(Artifact{.Type = "doc"}, R"({"type":"doc","title":"","summary":"","path":""})");
  RoundTrip(DefinitionLocation{"a.go", 1, 3}, R"({"file":"a.go","start_line":1,"end_line":3})");
  RoundTrip(Diagnostic{"a.go", 4, "unused", "warning"}, R"({"file":"a.go","line":4,"message":"unused","severity":"warning"})");
  RoundTrip(MemorySearchResult{.Scope = "project", .Snippet = "x"}, R"({"scope":"project","snippet":"x"})");
  RoundTrip(MemorySearchResult{"p", "k", "f", 1, 2, "s", 0.5, "src", 1700000000000},
            R"({"scope":"p","key":"k","path":"f","line_start":1,"line_end":2,"snippet":"s","score":0.5,"source":"src","timestamp":1700000000000})");
  RoundTrip(FoldedFileSummary{.Path = "a"}, R"({"path":"a"})");
  RoundTrip(FoldedFileSummary{"a", "go", {"func A()"}, {"fmt"}, true, ""},
            R"json({"path":"a","language":"go","definitions":["func A()"],"imports":["fmt"],"truncated":true})json");
  RoundTrip(SkillManifest{.Name = "s"}, R"({"name":"s","enabled":false})");
  SkillManifest sk{.Name = "s", .AllowedTools = {"read"}, .Enabled = true, .UserInvocable = true,
                   .Visibility = "name-only", .ImplicitInvocation = true};
  RoundTrip(sk, R"({"name":"s","allowed_tools":["read"],"enabled":true,"user_invocable":true,"visibility":"name-only","implicit_invocation":true})");
}

TEST(Records, EncodeRPCDropsUnencodableValues) {
  base::Json bad = base::Json::object();
  bad["x"] = std::nan("");
  RPCMessage m = MakeRPC("event", EncodeRPC(bad));
  EXPECT_EQ(Encode(m), R"({"type":"event"})");
  EXPECT_EQ(EncodeRPC(Message{.Role = "user"}).text, R"({"role":"user","content":""})");
  EXPECT_FALSE(Decode<RPCMessage>("{\"type\":").has_value());
}

TEST(Records, RequestContextValuesUseThePackagesOwnKeys) {
  auto ctx = base::Context::Background().WithValue({nullptr, "session_id"}, std::string("plain"));
  EXPECT_EQ(SessionIDFrom(ctx), "");
  ctx = WithSessionID(WithRunID(ctx, "r1"), "s1");
  ctx = WithToolUseID(ctx, "t1");
  EXPECT_EQ(SessionIDFrom(ctx), "s1");
  EXPECT_EQ(RunIDFrom(ctx), "r1");
  EXPECT_EQ(ToolUseIDFrom(ctx), "t1");
}

// The error text of decoding `text` as a T, or "ok".
template <typename T>
std::string DecodeError(const std::string& text, std::string_view root = {}) {
  auto v = Decode<T>(text, root);
  return v ? "ok" : v.error().message();
}

TEST(Records, DecodingErrorsNameTheField) {
  EXPECT_EQ(DecodeError<RPCMessage>(R"({"type":5})"), "type: expected string");
  EXPECT_EQ(DecodeError<RPCMessage>(R"({"type":"x","error":{}})"), "error: expected string");
  EXPECT_EQ(DecodeError<RPCMessage>(R"([{"type":"x"}])"), "expected object");
  EXPECT_EQ(DecodeError<Message>(R"({"role":"user","content":[]})", "payload"), "payload.content: expected string");
  EXPECT_EQ(DecodeError<Message>(R"({"role":"assistant","tool_use":[{"id":"a","input":{}},{"id":2}]})"),
            "tool_use[1].id: expected string");
  EXPECT_EQ(DecodeError<Message>(R"({"tool_results":[{"tool_use_id":"a","is_error":"yes"}]})"),
            "tool_results[0].is_error: expected bool");
  EXPECT_EQ(DecodeError<DefinitionLocation>(R"({"file":"a","start_line":1.5})"), "start_line: expected integer");
  auto list = DecodeMessages(R"([{"role":"user"},{"role":1}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "[1].role: expected string");
}

TEST(Records, RawFieldsKeepTheirBytesUnderAnyKeyCase) {
  // Keys match ignoring case; the raw bytes come from the member the reader took.
  auto m = Decode<RPCMessage>(R"({"ID": 7, "Type":"x", "PAYLOAD": { "a" : 1 }})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ID.text, "7");
  EXPECT_EQ(m->Type, "x");
  EXPECT_EQ(m->Payload.text, R"({ "a" : 1 })");
  // Of duplicate keys the last counts, for the raw bytes as for the tree.
  m = Decode<RPCMessage>(R"({"type":"x","payload":1,"payload":{ "b" : 2 }})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload.text, R"({ "b" : 2 })");
  // An exact key wins over one that matches ignoring case, wherever it stands.
  m = Decode<RPCMessage>(R"({"Payload":[ 1 ],"type":"x","payload":[ 2 ]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload.text, "[ 2 ]");
  auto msg = Decode<Message>(R"({"role":"assistant","Tool_Use":[{"id":"c","Input":{ "p" : 1 }},null,{"id":"d"}]})");
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_EQ(msg->ToolUse.size(), 3u);
  EXPECT_EQ(msg->ToolUse[0].Input.text, R"({ "p" : 1 })");
  EXPECT_EQ(msg->ToolUse[1], ToolUseBlock{});
  EXPECT_TRUE(msg->ToolUse[2].Input.empty());
  auto tool = Decode<Tool>(R"({"name":"t","input_schema":{ "type" : "object" }})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->InputSchema.text, R"({ "type" : "object" })");
}

// A message list is read straight from its text when it has the plain form stored files
// have, and through a parsed tree otherwise: both must give the same records, and every
// other form the tree's result or error.
TEST(Records, PlainMessageListsReadAsTheTreeReadsThem) {
  struct Case {
    std::string text;
    bool plain;  // read in one pass
  };
  const std::string full =
      R"({"id":"m1","role":"assistant","content":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00 é 😀","reasoning_content":"r",)"
      R"("tool_use":[{"id":"c1","name":"read_file","input":{ "path" : "a.go", "n": [1, -2.50, 0, true, false, null, "x\u0041"] },)"
      R"("thought_signature":"sig"},{"id":"c2","name":"noop","input":null},{"id":"c3","name":"s","input":"text"}],)"
      R"("tool_results":[{"tool_use_id":"c1","content":"ok","is_error":false},{"tool_use_id":"c2","content":"no","is_error":true}],)"
      R"("via":"cli","thinking_blocks":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"redacted_thinking","data":"d"}]})";
  const std::vector<Case> cases = {
      {"[]", true},
      {" [ ] ", true},
      {"[" + full + "]", true},
      {"[\n  " + full + " ,\n  {\"role\":\"user\",\"content\":\"\"}\n]\n", true},
      {R"([{"role":null,"content":"x","tool_use":null,"tool_results":[]}])", true},
      {R"([{"role":"user","content":"\u0000"}])", true},
      // Outside the plain form: the tree decides.
      {R"([{"role":"user","role":"assistant"}])", false},               // a repeated key: the last counts
      {R"([{"Role":"user","content":"x"}])", false},                    // a key in other case
      {R"([{"role":"user","extra":{"a":1}}])", false},                  // a key no record has
      {R"([{"role":"assistant","tool_use":[null,{"id":"d"}]}])", false},  // a null record
      {R"([{"role":"assistant","tool_use":[{"id":"c","input":{"n":1e3}}]}])", false},
      {R"([{"role":"assistant","tool_use":[{"id":"c","input":{"n":1e999}}]}])", false},
      {R"([{"role":"assistant","tool_use":[{"id":"c","input":{"n":01}}]}])", false},
      {R"([{"role":"assistant","tool_use":[{"id":"c","input":{"n":-}}]}])", false},
      {"[{\"role\":\"us\xff" "er\"}]", false},                            // not UTF-8
      {"[{\"role\":\"a\tb\"}]", false},                                 // a raw control character
      {R"([{"role":"\ud800"}])", false},                                // a lone surrogate
      {R"([{"role":"\q"}])", false},
      {R"([{"role":1}])", false},
      {R"([{"role":"user"},])", false},
      {R"([{"role":"user"}] x)", false},
      {R"([{"role":"user"})", false},
      {R"([{"tool_results":[{"is_error":"yes"}]}])", false},
      {R"({"role":"user"})", false},
      {"", false},
      {"[null]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = detail::DecodeMessagesTree(c.text);
    auto plain = detail::ReadPlainMessages(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(*plain, *tree);
    }
    auto got = DecodeMessages(c.text);
    ASSERT_EQ(got.has_value(), tree.has_value());
    if (got) {
      EXPECT_EQ(*got, *tree);
    } else {
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
  // The raw arguments keep their bytes, white space included.
  auto read = detail::ReadPlainMessages("[" + full + "]");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].ToolUse[0].Input.text,
            R"({ "path" : "a.go", "n": [1, -2.50, 0, true, false, null, "x\u0041"] })");
  EXPECT_TRUE((*read)[0].ToolUse[1].Input.empty());
  EXPECT_EQ((*read)[0].ToolUse[2].Input.text, "\"text\"");
  EXPECT_EQ((*read)[0].Content, "a\"b\\c/d\b\f\n\r\t\u00e9\U0001F600 é 😀");
}

// Envelopes likewise: the plain form in one pass, every other form through the tree,
// with the same record or the same error either way.
TEST(Records, PlainEnvelopesReadAsTheTreeReadsThem) {
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {R"({"id":"h1","type":"health_check","payload":{"pad":"xx"}})", true},
      {" {\n \"type\" : \"chat\" , \"id\" : 7 ,\"payload\": { \"a\" : [1, -2.5, true, null, \"\\u00e9\"] } } ", true},
      {R"({"id":null,"type":null,"payload":null,"error":null})", true},
      {R"({"type":"x","error":"boom \"quoted\" é","id":[1,{"k":"v"}],"payload":"text"})", true},
      {R"({})", true},
      // Outside the plain form: the tree decides.
      {R"({"type":"a","type":"b"})", false},    // a repeated key: the last counts
      {R"({"Type":"chat"})", false},            // a key in other case
      {R"({"type":"chat","extra":1})", false},  // a key the envelope has not
      {R"({"type":1})", false},                 // a wrong kind: the tree's error
      {R"({"type":"x","payload":{"n":1e3}})", false},
      {R"({"type":"x","payload":{"n":01}})", false},
      {"{\"type\":\"ch\xff" "at\"}", false},  // not UTF-8
      {R"({"type":"\ud800"})", false},
      {R"({"type":"x"} x)", false},
      {R"({"type":"x")", false},
      {R"(["type"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = detail::DecodeEnvelopeTree(c.text);
    auto plain = detail::ReadPlainEnvelope(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(*plain, *tree);
      // Written straight, as the tree writer writes it.
      EXPECT_EQ(Encode(*plain), base::json::Dump(ToJson(*plain)));
    }
    auto got = Decode<RPCMessage>(c.text, "request");
    auto want = detail::DecodeEnvelopeTree(c.text, "request");
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
  // The raw members keep their bytes, white space inside them included.
  auto read = detail::ReadPlainEnvelope(R"({"id" : 7 ,"payload": { "a" : [1, 2] } })");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ID.text, "7");
  EXPECT_EQ(read->Payload.text, R"({ "a" : [1, 2] })");
}
