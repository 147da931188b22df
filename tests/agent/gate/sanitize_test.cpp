#include "agent/gate/sanitize.hpp"

#include <gtest/gtest.h>

namespace quorvane::agent::gate {
namespace {

using protocol::Message;
using protocol::ToolResultBlock;
using protocol::ToolUseBlock;

Message A(std::string text, std::vector<std::string> calls = {}) {
  Message m;
  m.Role = "assistant";
  m.Content = std::move(text);
  for (auto& id : calls) m.ToolUse.push_back({id, "tool_" + id, {R"({"x":1})"}, ""});
  return m;
}

Message U(std::string text, std::vector<std::string> answered = {}) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  for (auto& id : answered) m.ToolResults.push_back({id, "result " + id, false});
  return m;
}

ToolResultBlock Missing(std::string id) { return {std::move(id), std::string(kMissingResultText), true}; }
ToolResultBlock Dangling(std::string id) { return {std::move(id), std::string(kDanglingResultText), true}; }
ToolResultBlock Real(const std::string& id) { return {id, "result " + id, false}; }

Message WithResults(Message m, std::vector<ToolResultBlock> results) {
  m.ToolResults = std::move(results);
  return m;
}

TEST(SanitizeMessages, Table) {
  struct Case {
    std::string name;
    std::string model;
    std::vector<Message> in;
    std::vector<Message> want;
  };
  Message thinking_only = A("");
  thinking_only.Thinking.push_back({"thinking", "hmm", "sig", ""});
  const Case cases[] = {
      {"empty", "m", {}, {}},
      {"gemini bootstrap", "Gemini-2.5-Flash", {A("hi"), U("q")}, {U("(session bootstrap)"), A("hi"), U("q")}},
      {"google bootstrap", "google/x", {A("hi")}, {U("(session bootstrap)"), A("hi")}},
      {"no bootstrap elsewhere", "claude-sonnet", {A("hi"), U("q")}, {A("hi"), U("q")}},
      {"no bootstrap before a user turn", "gemini-pro", {U("q"), A("hi")}, {U("q"), A("hi")}},
      {"dangling calls at end",
       "m",
       {U("go"), A("", {"c1", "c2", "c3"})},
       {U("go"), A("", {"c1", "c2", "c3"}), WithResults(U(""), {Dangling("c1"), Dangling("c2"), Dangling("c3")})}},
      {"plain user reply answers every call",
       "m",
       {A("t", {"c1", "c2"}), U("stop that")},
       {A("t", {"c1", "c2"}), WithResults(U("stop that"), {Missing("c1"), Missing("c2")})}},
      {"assistant after assistant",
       "m",
       {A("", {"c1", "c2"}), A("next")},
       {A("", {"c1", "c2"}), WithResults(U(""), {Missing("c1"), Missing("c2")}), A("next")}},
      {"refused batch of three leaves two unanswered",
       "m",
       {A("", {"c1", "c2", "c3"}), U("", {"c2"}), A("ok")},
       {A("", {"c1", "c2", "c3"}), WithResults(U(""), {Missing("c1"), Real("c2"), Missing("c3")}), A("ok")}},
      {"results follow call order, repeats dropped",
       "m",
       {A("", {"c1", "c2"}), U("", {"c2", "c1", "c2"})},
       {A("", {"c1", "c2"}), U("", {"c1", "c2"})}},
      {"orphan dropped alone",
       "m",
       {A("", {"c1"}), U("note", {"zz", "c1"})},
       {A("", {"c1"}), U("note", {"c1"})}},
      {"orphan-only message keeps its text",
       "m",
       {U("a"), A("plain"), U("see this", {"zz"})},
       {U("a"), A("plain"), U("see this")}},
      {"orphan-only message without text is left out", "m", {U("a"), U("", {"zz"}), A("b")}, {U("a"), A("b")}},
      {"empty assistant left out", "m", {U("a"), A(""), A("  \n"), U("b")}, {U("a"), U("b")}},
      {"thinking-only assistant kept", "m", {U("a"), thinking_only}, {U("a"), thinking_only}},
      {"thought_signature scrubbed in assistant text only",
       "m",
       {U(R"({"thought_signature":1})"), A(R"(x {"thought_signature":"s"} thought_signature)")},
       {U(R"({"thought_signature":1})"), A(R"(x {"_ts_cln":"s"} _ts_cln)")}},
  };
  for (const auto& c : cases) {
    const auto before = c.in;
    auto got = SanitizeMessages(c.in, c.model);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(c.in, before) << c.name << ": input changed";
  }
}

TEST(SanitizeMessages, IdsSignaturesAndThinkingPassUntouched) {
  Message a = A("calling", {"toolu_1", "toolu_2"});
  a.ID = "msg-1";
  a.ToolUse[0].ThoughtSignature = "opaque==";
  a.Thinking.push_back({"redacted_thinking", "", "", "ZGF0YQ=="});
  a.ReasoningContent = "why";
  Message u = U("", {"toolu_2"});
  u.ID = "msg-2";
  auto got = SanitizeMessages({a, u}, "gemini-2.5-pro");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], U("(session bootstrap)"));
  EXPECT_EQ(got[1], a);
  EXPECT_EQ(got[2].ID, "msg-2");
  EXPECT_EQ(got[2].ToolResults, (std::vector<ToolResultBlock>{Missing("toolu_1"), Real("toolu_2")}));
}

// Every call of the result has exactly one answer in the message after it, and every
// answer follows its call: what the providers demand.
TEST(SanitizeMessages, EveryCallAnsweredOnceAcrossAMessyHistory) {
  std::vector<Message> h = {U("start"),   A("", {"a1", "a2"}),   U("", {"a2", "x9"}), A(""),
                            A("", {"b1"}), A("text", {"c1"}),    U("", {"c1", "c1"}), U("", {"a1"}),
                            A("", {"d1", "d2", "d3"})};
  auto got = SanitizeMessages(h, "m");
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& m = got[i];
    if (m.Role == "assistant") {
      EXPECT_FALSE(m.Content.empty() && m.ToolUse.empty() && m.Thinking.empty()) << i;
      if (m.ToolUse.empty()) continue;
      ASSERT_LT(i + 1, got.size());
      const auto& next = got[i + 1];
      EXPECT_EQ(next.Role, "user");
      ASSERT_EQ(next.ToolResults.size(), m.ToolUse.size()) << i;
      for (size_t k = 0; k < m.ToolUse.size(); ++k) EXPECT_EQ(next.ToolResults[k].ToolUseID, m.ToolUse[k].ID);
    } else if (!m.ToolResults.empty()) {
      ASSERT_GT(i, 0u);
      EXPECT_FALSE(got[i - 1].ToolUse.empty()) << "results at " << i << " follow no calls";
    }
  }
}

}  // namespace
}  // namespace quorvane::agent::gate
