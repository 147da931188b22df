// Condensation and the context window manager, on fixture conversations measured with
// the byte heuristic (4 bytes a token) and a scripted summariser.
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "context/compressor.hpp"
#include "context/condense.hpp"
#include "context/tokens.hpp"
#include "context/window.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context {
namespace {

using protocol::Message;
using protocol::ToolResultBlock;
using protocol::ToolUseBlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A message whose content is `tag` padded to `plain` tokens (4 bytes each).
Message Big(std::string role, int64_t plain, std::string tag = "") {
  // The tag counts towards the size: Big("user", 500, "m1") is 2000 bytes that start with m1. A
  // tag longer than plain * 4 bytes would be cut.
  std::string content = tag;
  content.resize(static_cast<size_t>(plain * 4), 'x');
  return Msg(std::move(role), std::move(content));
}

// The calls travel on an assistant message and their results, built by Answers, on a user message.
// A ToolUseID equal to the call's id is what pairs them.
Message Calls(std::vector<ToolUseBlock> uses, std::string content = "") {
  Message m = Msg("assistant", std::move(content));
  m.ToolUse = std::move(uses);
  return m;
}

Message Answers(std::vector<ToolResultBlock> results, std::string content = "") {
  Message m = Msg("user", std::move(content));
  m.ToolResults = std::move(results);
  return m;
}

// The input is raw JSON text, so two calls count as the same in these tests when their tool name
// and input text agree.
ToolUseBlock Use(std::string id, std::string name, std::string input = "{}") {
  return ToolUseBlock{std::move(id), std::move(name), base::RawJson{std::move(input)}};
}

ToolResultBlock Res(std::string id, std::string content) { return ToolResultBlock{std::move(id), std::move(content), false}; }

// Sums the cautious estimate used for window fill and pruning. It adds about five percent and 4
// tokens a message: 2000 plain tokens count as 2100 + 4 = 2104.
int64_t Budgeted(const std::vector<Message>& msgs) {
  int64_t total = 0;
  for (const auto& m : msgs) total += EstimateMessageBudgetedTokens(m);
  return total;
}

// Sums the estimate without the margin, as condensation reports it. Only the 4 tokens a message
// are added, so 55 tokens of text count as 59.
int64_t Plain(const std::vector<Message>& msgs) {
  int64_t total = 0;
  for (const auto& m : msgs) total += EstimateMessageTokens(m);
  return total;
}

// Twelve bytes are enough to tell the tags apart and to show the count in a notice, as in
// "[Notice: 2 o".
std::vector<std::string> Contents(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Content.substr(0, 12));
  return out;
}

// A summariser that answers from a script (the last answer repeats) and records its
// prompts.
class FakeSummarizer : public CondenseProvider {
 public:
  explicit FakeSummarizer(std::vector<base::Result<std::string>> script) : script_(std::move(script)) {}
  base::Result<std::string> Summarize(const base::Context&, std::string_view prompt) override {
    // Recorded before the script is read, so the size is at least 1 and the index below starts at
    // 0. With two answers, calls one, two and three use entries 0, 1 and 1. The script must hold
    // at least one answer.
    prompts.emplace_back(prompt);
    return script_[std::min(prompts.size(), script_.size()) - 1];
  }
  // Public so that tests can count the summaries asked for and see which messages went into them.
  std::vector<std::string> prompts;

 private:
  std::vector<base::Result<std::string>> script_;
};

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Originals of compressed outputs go to a temporary folder, and the threshold variable is
    // cleared so that a value from the developer's shell cannot shift the results.
    env_.Set("QUORVANE_CONTEXT_STORE", store_.path().string());
    env_.Set("QUORVANE_COMPACT_PCT", std::nullopt);
    base::log::UseCapture();
  }
  void TearDown() override { base::log::UseStderr(); }
  std::string Log() { return base::log::Captured(); }

  // The null tokenizer selects the byte heuristic for the life of the fixture. The exact token
  // figures below depend on it.
  ScopedTokenizerOverride bytes_{nullptr};
  // Declared ahead of env_, so on destruction the variables are restored before the folder they
  // point to goes away.
  test::TempDir store_{"qv-window"};
  platform::env::ScopedEnv env_;
};

// ---------------------------------------------------------------------------------------
// Condensation.

using Condensation = ContextTest;

TEST_F(Condensation, KeepsTheFirstMessageASummaryAndTheEightNewest) {
  auto fake = std::make_shared<FakeSummarizer>(std::vector<base::Result<std::string>>{std::string("SUMMARY")});
  CondenseManager cm = NewCondenseManager(1000, 0.7, fake);
  EXPECT_EQ(cm.KeepRecent, 8);

  std::vector<Message> eight;
  // Eight messages equal KeepRecent, which leaves nothing older to summarise. The list has to come
  // back unchanged and the provider must not be called.
  for (int i = 0; i < 8; ++i) eight.push_back(Msg(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
  auto r = cm.Condense(base::Context::Background(), eight, "");
  EXPECT_FALSE(r.WasCondensed);
  EXPECT_EQ(r.Messages, eight);
  EXPECT_TRUE(fake->prompts.empty());

  std::vector<Message> nine = eight;
  nine.push_back(Msg("user", "m8"));
  r = cm.Condense(base::Context::Background(), nine, "system prompt text");
  ASSERT_TRUE(r.WasCondensed);
  ASSERT_EQ(fake->prompts.size(), 1u);
  EXPECT_THAT(fake->prompts[0], HasSubstr("\n[PINNED INITIAL TASK] [User]: m0\n"));
  // Only messages ahead of the eight newest are summarised. With nine that is m0 alone, so m1 must
  // not appear.
  EXPECT_THAT(fake->prompts[0], Not(HasSubstr("m1")));
  // m0, the summary and m1 to m8 make ten, one more than went in. Condensing a list this short
  // lowers no message count; the gain comes with longer histories.
  ASSERT_EQ(r.Messages.size(), 10u);
  EXPECT_EQ(r.Messages[0].Content, "m0");
  EXPECT_EQ(r.Messages[1].Role, "user");
  EXPECT_EQ(r.Messages[1].Content, "[Previous conversation summary]\nSUMMARY\n[End of summary]");
  EXPECT_EQ(r.Messages[2].Content, "m1");
  EXPECT_EQ(r.Messages[9].Content, "m8");
  EXPECT_EQ(r.Summary, "SUMMARY");
  // Both figures include the system prompt, although it is not part of the message list, so they
  // can be compared with each other.
  EXPECT_EQ(r.TokensBefore, EstimateTokens("system prompt text") + Plain(nine));
  EXPECT_EQ(r.TokensAfter, EstimateTokens("system prompt text") + Plain(r.Messages));
  EXPECT_THAT(Log(), HasSubstr(fmt::format("Context condensation: {} -> {} tokens, 9 -> 10 messages", r.TokensBefore,
                                           r.TokensAfter)));
}

TEST_F(Condensation, AProviderFailureKeepsTheRepairedHistory) {
  auto fake = std::make_shared<FakeSummarizer>(std::vector<base::Result<std::string>>{base::Fail("boom")});
  CondenseManager cm = NewCondenseManager(1000, 0.7, fake);
  std::vector<Message> msgs(9, Msg("user", "hello"));
  // A call with no result anywhere in the history. Condense repairs this before it asks the
  // provider, so the repair has to survive the failure.
  msgs[3] = Calls({Use("lost", "read_file")});
  auto r = cm.Condense(base::Context::Background(), msgs, "");
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->message(), "condensation failed: boom");
  EXPECT_FALSE(r.WasCondensed);
  EXPECT_EQ(r.Messages.size(), 10u);  // repaired: a synthetic result follows the call
  EXPECT_EQ(r.Messages[4].ToolResults.at(0).ToolUseID, "lost");

  // A missing provider is not an error, unlike a failing one: the step is skipped with a log line
  // and the result carries no Error.
  cm.Provider = nullptr;
  r = cm.Condense(base::Context::Background(), msgs, "");
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_FALSE(r.WasCondensed);
  EXPECT_THAT(Log(), HasSubstr("Context condensation: no provider available, skipping LLM summarization"));
}

TEST_F(Condensation, DueFromTheThresholdWithMoreThanKeepRecentMessages) {
  CondenseManager cm = NewCondenseManager(1000, 0.5, nullptr);
  // 531 of 1000 tokens is over the threshold of 0.5, and nine messages are one more than the eight
  // kept.
  std::vector<Message> msgs(9, Big("user", 55));  // 9 x 59 = 531 plain
  auto [due, ratio] = cm.ShouldCondense(msgs, "");
  EXPECT_TRUE(due);
  EXPECT_DOUBLE_EQ(ratio, 0.531);
  msgs.pop_back();
  // The system prompt alone is 4000 / 4 = 1000 tokens and would fill the window. The message count
  // still rules it out, and the ratio comes back as 0 rather than as a measured value.
  std::tie(due, ratio) = cm.ShouldCondense(msgs, std::string(4000, 's'));  // 8 messages: never due
  EXPECT_FALSE(due);
  EXPECT_EQ(ratio, 0);
}

// Three calls cover the three cases: a has its result, b has none, and the last has an empty id.
// Only b is given a synthetic result, since a result could not be matched to an empty id.
TEST_F(Condensation, EveryUnansweredToolCallGetsOneSyntheticResult) {
  const std::vector<Message> msgs = {
      Msg("user", "go"),
      Calls({Use("a", "read_file"), Use("b", "list_dir"), Use("", "grep_search")}),
      Answers({Res("a", "contents")}),
  };
  const auto repaired = InjectSyntheticToolResults(msgs);
  ASSERT_EQ(repaired.size(), 4u);
  EXPECT_EQ(repaired[1], msgs[1]);
  ASSERT_EQ(repaired[2].ToolResults.size(), 1u);
  EXPECT_EQ(repaired[2].Role, "user");
  EXPECT_EQ(repaired[2].ToolResults[0].ToolUseID, "b");
  EXPECT_TRUE(repaired[2].ToolResults[0].IsError);
  EXPECT_EQ(repaired[2].ToolResults[0].Content,
            "[Synthetic Quorvane tool result: output for list_dir was unavailable after context compaction or "
            "interrupted execution. Re-run the tool if the exact output is needed.]");
  // The synthetic message goes directly after the call and pushes the real answers back by one.
  EXPECT_EQ(repaired[3], msgs[2]);
  // Repairing twice gives the same list, because the synthetic result counts as the answer to b on
  // the second pass.
  EXPECT_EQ(InjectSyntheticToolResults(repaired), repaired);
  EXPECT_TRUE(InjectSyntheticToolResults({}).empty());
}

TEST_F(Condensation, PromptLabelsCutsAndPreservesCommandBlocks) {
  CondenseManager cm = NewCondenseManager(1000, 0.7, nullptr);
  // At over 1400 bytes this block would use up the length limit by itself. The text after it
  // survives in the prompt only if thinking is compressed before the message is cut.
  const std::string thinking = "<thinking>" + std::string(1400, 't') + "</thinking>";
  Message agent = Calls({Use("c1", "execute_command")}, "Plan: " + thinking + " then <command> npm test </command>");
  const std::vector<Message> msgs = {
      Msg("user", "<command>ls</command> " + std::string(1100, 'u')),
      agent,
      Answers({Res("c1", "<thinking>hidden</thinking>" + std::string(600, 'r'))}),
      Msg("system", "<command>make"),
  };
  const std::string p = cm.BuildCondensePrompt(msgs);
  EXPECT_THAT(p, HasSubstr("1. Previous Conversation:"));
  EXPECT_THAT(p, HasSubstr("5. Pending Tasks & Next Steps:"));
  EXPECT_THAT(p, HasSubstr("\n\n=== Conversation History ===\n\n[PINNED INITIAL TASK] [User]: <command>ls</command> uuu"));
  // The command tag and the space in front take 22 bytes, and 22 + 978 = 1000 bytes stand before
  // the cut marker.
  EXPECT_THAT(p, HasSubstr(std::string(978, 'u') + "... [truncated for summary prompt]\n"));
  EXPECT_THAT(p, HasSubstr("\n[Agent]: Plan: [...thinking compressed...] then <command> npm test </command>\n"
                           "  - Used tool: execute_command\n"));
  // Tool results have a shorter limit, and the replacement marker counts towards it: 27 bytes of
  // marker and 473 of r make 500.
  EXPECT_THAT(p, HasSubstr("\n[User]: \n  - Tool result for c1: [...thinking compressed...]" + std::string(473, 'r') +
                           "... [tool result truncated for summary prompt]\n"));
  EXPECT_THAT(p, HasSubstr("\n[User]: <command>make\n"));  // any role but assistant is User
  // Commands are gathered from each of the roles used here. An opening tag without a closing one,
  // as in the last message, takes the rest of its text.
  EXPECT_THAT(p, HasSubstr("\n=== Active Command Blocks To Preserve ===\n- ls\n- npm test\n- make\n"));
  EXPECT_THAT(p, ::testing::EndsWith("\n=== End of History ===\n\nProvide a concise summary:"));

  const std::vector<Message> long_cmd = {Msg("user", "<command>" + std::string(600, 'c') + "</command>")};
  // The command list has its own limit: 600 bytes are cut to 500 before the marker is added.
  EXPECT_THAT(cm.BuildCondensePrompt(long_cmd), HasSubstr("- " + std::string(500, 'c') + "... [command truncated]\n"));
}

TEST(CondenseText, StripThinkingAndCommandBlocks) {
  // A block runs from an opening tag to the next closing tag. So a stray closing tag and an
  // unclosed opening tag stay as they are, and in the nested case the match ends at the inner
  // closing tag, leaving "c</thinking>" behind.
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"a<thinking>x</thinking>b<thinking>y</thinking>c", "a[...thinking compressed...]b[...thinking compressed...]c"},
      {"</thinking>keep<thinking>drop</thinking>", "</thinking>keep[...thinking compressed...]"},
      {"x <thinking>never closed", "x <thinking>never closed"},
      {"<thinking>a<thinking>b</thinking>c</thinking>", "[...thinking compressed...]c</thinking>"},
      {"", ""},
  };
  for (const auto& [in, want] : strip) EXPECT_EQ(StripThinking(in), want) << in;

  // Blocks come back in message order with outer spaces trimmed. Several in one message are found
  // one by one, and an empty block still yields an entry.
  EXPECT_THAT(ExtractActiveCommandBlocks({Msg("user", "<command>ls</command> and <command>   npm test  </command>"),
                                          Msg("assistant", "<command>make"), Msg("user", "<command></command>")}),
              ElementsAre("ls", "npm test", "make", ""));
}

// ---------------------------------------------------------------------------------------
// Tier 1 clean-ups.

using CleanUps = ContextTest;

TEST_F(CleanUps, RepeatedReadOnlyCallsKeepOnlyTheNewestOutput) {
  const std::string a = R"({"path":"a.go"})";
  const std::string a5 = R"({"path":"a.go","start_line":5})";
  // The same read_file call is made as r1, r2 and r4, so v1 and v2 are outdated by v3. The
  // execute_command calls also share their input but may have side effects, so both outputs must
  // stay. The last result matches no call, which the lookup by id has to cope with.
  const std::vector<Message> msgs = {
      Msg("user", "task"),
      Calls({Use("r1", "read_file", a), Use("l1", "list_dir", "{}")}),
      Answers({Res("r1", "v1"), Res("l1", "dir")}),
      Calls({Use("r2", "read_file", a), Use("r3", "read_file", a5), Use("x1", "execute_command", "{}")}),
      Answers({Res("r2", "v2"), Res("r3", "part"), Res("x1", "out1")}),
      Calls({Use("r4", "read_file", a), Use("x2", "execute_command", "{}")}),
      Answers({Res("r4", "v3"), Res("x2", "out2"), Res("nobody", "orphan")}),
  };
  const auto out = OptimizeToolResults(msgs);
  // The note repeats the tool name and the raw input, so a reader of the history can tell which
  // later result replaces it.
  const std::string note = "[Previous output from read_file for " + a + " removed to save context. See latest version below.]";
  EXPECT_EQ(out[2].ToolResults[0].Content, note);
  EXPECT_EQ(out[2].ToolResults[1].Content, "dir");
  EXPECT_EQ(out[4].ToolResults[0].Content, note);
  EXPECT_EQ(out[4].ToolResults[1].Content, "part");  // another line range is another call
  EXPECT_EQ(out[4].ToolResults[2].Content, "out1");  // not a read-only tool
  EXPECT_EQ(out[6].ToolResults[0].Content, "v3");
  // The clean-up works on a copy; the caller's history keeps its outputs.
  EXPECT_EQ(msgs[2].ToolResults[0].Content, "v1");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[Memory] Optimized redundant read_file for " + a));
  // Splitting gives one piece more than there are matches, so three pieces mean two log lines, one
  // for v1 and one for v2.
  EXPECT_EQ(base::Split(log, "Optimized redundant").size(), 3u);
}

TEST_F(CleanUps, MicrocompactClearsHeavyResultsOutsideTheFirstAndSixNewest) {
  // The first message and the six newest cover a list of seven completely, so even 5000 bytes at
  // index 1 are left alone.
  std::vector<Message> seven(7, Msg("user", "x"));
  seven[1] = Answers({Res("t", std::string(5000, 'r'))});
  EXPECT_EQ(Microcompact(seven), seven);

  // With eight messages index 1 is the only one that can be cleared: index 0 is the first, and 2
  // to 7 are the six newest. The heavy results at 0 and 2 check both edges.
  std::vector<Message> eight(8, Msg("user", "x"));
  eight[0] = Answers({Res("t0", std::string(5000, 'r'))});
  // One result on each side of the limit: 1024 bytes stay and 1025 are cleared. Results in the
  // same message are judged one by one.
  eight[1] = Answers({Res("t1", std::string(1024, 'r')), Res("t2", std::string(1025, 'r'))});
  eight[2] = Answers({Res("t3", std::string(5000, 'r'))});
  const auto out = Microcompact(eight);
  EXPECT_EQ(out[0], eight[0]);
  EXPECT_EQ(out[1].ToolResults[0].Content, std::string(1024, 'r'));
  EXPECT_EQ(out[1].ToolResults[1].Content,
            "[History: Tool Result from t2 cleared (was 1025 chars) for context window efficiency]");
  EXPECT_EQ(out[2], eight[2]);
  EXPECT_THAT(Log(), HasSubstr("[Context] Microcompact: Cleared 1 heavy tool results from history."));
}

// ---------------------------------------------------------------------------------------
// Pruning. The first message "task" costs 5 tokens; a window of 11005 with an empty
// system prompt leaves a budget of exactly 10000.

using Pruning = ContextTest;

WindowManager Manager(int64_t max) {
  WindowManager w = NewWindowManager(max);
  return w;
}

TEST_F(Pruning, WithAThousandTokensOrLessOnlyTheNewestMessageRemains) {
  const std::vector<Message> msgs = {Msg("user", "task"), Msg("assistant", "a"), Calls({Use("t9", "read_file")}),
                                     Answers({Res("t9", "r")})};
  // A thousand tokens are held back from the window, so nothing is left to share out here. The
  // newest message comes back as it is, without the task and without a notice, and the other three
  // count as hidden.
  auto p = Manager(1000).PruneWithCount(msgs, "");
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0], msgs[3]);
  EXPECT_EQ(p.Hidden, 3);
  // The system prompt is taken off first. A window enlarged by exactly its budgeted cost is
  // therefore still at the limit.
  EXPECT_EQ(Manager(1000 + EstimateBudgetedTokens(std::string(400, 's'))).PruneMessages(msgs, std::string(400, 's')).size(), 1u);
  EXPECT_TRUE(Manager(10).PruneMessages({}, "").empty());

  // One token more: the first message, the notice and the newest with its call.
  p = Manager(1001).PruneWithCount(msgs, "");
  ASSERT_EQ(p.Messages.size(), 4u);
  EXPECT_EQ(p.Messages[0], msgs[0]);
  EXPECT_EQ(p.Messages[1].Content,
            "[Notice: 1 older messages were hidden to stay within context limits. Context safety margin (fudge) applied.]");
  EXPECT_EQ(p.Messages[2], msgs[2]);
  EXPECT_EQ(p.Messages[3], msgs[3]);
  EXPECT_EQ(p.Hidden, 1);

  // The first and the newest message are the whole list here. Nothing is hidden, so there is no
  // notice, even though the second message is far larger than the window.
  const std::vector<Message> two = {Msg("user", "task"), Big("assistant", 50000)};
  EXPECT_EQ(Manager(1001).PruneMessages(two, ""), two);
}

TEST_F(Pruning, TheThreeNewestSurviveAnOverflowUnlessOneIsAFifthOfTheBudget) {
  // Newest 8929, then 1579 (under a fifth of 10000): the overflow keeps three.
  std::vector<Message> msgs = {Msg("user", "task"), Big("user", 500, "m1"), Big("user", 1000, "m2"),
                               Big("user", 1000, "m3"), Big("user", 1500, "m4"), Big("assistant", 8500, "m5")};
  auto p = Manager(11005).PruneWithCount(msgs, "");
  EXPECT_THAT(Contents(p.Messages), ElementsAre("task", "[Notice: 2 o", "m3xxxxxxxxxx", "m4xxxxxxxxxx", "m5xxxxxxxxxx"));
  // With a second-newest of 2104 tokens (a fifth of the budget or more) only the newest stays.
  msgs[4] = Big("user", 2000, "m4");
  p = Manager(11005).PruneWithCount(msgs, "");
  EXPECT_THAT(Contents(p.Messages), ElementsAre("task", "[Notice: 4 o", "m5xxxxxxxxxx"));
  EXPECT_EQ(p.Hidden, 4);
}

TEST_F(Pruning, PullsInTheCallOfAKeptResultAndStripsOrphans) {
  // 9990 tokens of text come to more than 10000 with the margin, so this message cannot fit in the
  // budget, whatever else is kept.
  Message big_call = Calls({Use("c2", "read_file")});
  big_call.Content = std::string(4 * 9990, 'b');
  // The walk from the end takes the last four messages and stops at big_call. Keeping the result
  // for c2 then forces its call back in over budget, while the call for c1 at index 1 stays out
  // and its two results lose their partner.
  const std::vector<Message> msgs = {
      Msg("user", "task"),
      Calls({Use("c1", "read_file")}),
      Big("user", 100, "filler"),
      big_call,                                        // stops the walk; pulled in by its result
      Answers({Res("c2", "ok")}),
      Answers({Res("c1", "late")}, "note"),            // its call lies further back: stripped
      Answers({Res("c1", "again")}),                   // nothing left: left out
      Msg("assistant", "done"),
  };
  auto p = Manager(11005).PruneWithCount(msgs, "");
  ASSERT_EQ(p.Messages.size(), 6u);
  EXPECT_EQ(p.Messages[0], msgs[0]);
  EXPECT_THAT(p.Messages[1].Content, HasSubstr("[Notice: 3 older messages were hidden"));
  EXPECT_EQ(p.Messages[2], msgs[3]);
  EXPECT_EQ(p.Messages[3], msgs[4]);
  // Only the orphaned result is removed. The text of the message stays, so the message does too.
  EXPECT_EQ(p.Messages[4], Msg("user", "note"));
  EXPECT_EQ(p.Messages[5], msgs[7]);
  // Five of the eight messages remain. Hidden counts the c1 call, the filler and the message that
  // had nothing left after its result was stripped.
  EXPECT_EQ(p.Hidden, 3);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Warning: removing orphaned tool result for tool call c1"));
}

TEST_F(Pruning, ALeadingSystemMessageAndShortTaskAreKeptOnceAheadOfTheNotice) {
  // The filler is over budget alone, so the walk ends after b and a. It also exceeds a fifth of
  // the budget, so the rule for the three newest does not bring it back.
  const std::vector<Message> msgs = {Msg("system", "sys"), Msg("user", "task"), Big("user", 9990, "filler"),
                                     Msg("assistant", "a"), Msg("user", "b")};
  auto p = Manager(11005).PruneWithCount(msgs, "");
  EXPECT_THAT(Contents(p.Messages), ElementsAre("sys", "task", "[Notice: 1 o", "a", "b"));
  EXPECT_EQ(p.Hidden, 1);
}

// ---------------------------------------------------------------------------------------
// The three tiers.

class Tiers : public ContextTest {
 protected:
  // `n` messages of `plain` tokens (2000: 2104 budgeted each), tagged M00, M01, ...
  static std::vector<Message> Conversation(int n, int64_t plain = 2000) {
    std::vector<Message> msgs;
    for (int i = 0; i < n; ++i) msgs.push_back(Big(i % 2 ? "assistant" : "user", plain, fmt::format("M{:02d} ", i)));
    return msgs;
  }
  // A window in which `msgs` fill `percent` of it (rounded so the fill is just above).
  static int64_t WindowFor(const std::vector<Message>& msgs, double percent) {
    // Cutting the fraction off makes the window slightly smaller and the fill slightly larger. Ten
    // messages at 69.5 percent: 21040 / 0.695 gives 30273, which they fill to 69.501 percent.
    return static_cast<int64_t>(static_cast<double>(Budgeted(msgs)) * 100 / percent);
  }
  // Returned as a shared pointer because the window manager writes an environment threshold back
  // into the caller's object, which a later test looks at.
  std::shared_ptr<ContextSettings> Settings(bool auto_condense, int64_t threshold) {
    auto s = std::make_shared<ContextSettings>();
    s->AutoCondense = auto_condense;
    s->CondenseThreshold = threshold;
    return s;
  }
  // Its one answer repeats, so a test that expects no summary has to check that prompts is empty.
  std::shared_ptr<FakeSummarizer> fake_ = std::make_shared<FakeSummarizer>(
      std::vector<base::Result<std::string>>{std::string("SUMMARY")});
};

TEST_F(Tiers, BelowTheThresholdOnlyTier1Runs) {
  const auto msgs = Conversation(10);
  struct Case {
    double percent;
    int64_t threshold;
  };
  // The second case is a nearly full window under a threshold of 100. It still has to come back
  // whole.
  for (auto c : {Case{69.5, 70}, Case{95, 100}}) {
    WindowManager w = NewWindowManagerWithSettings(WindowFor(msgs, c.percent), Settings(true, c.threshold), fake_);
    ASSERT_NE(w.CondenseManager, nullptr);
    const auto r = w.ManageContext(base::Context::Background(), msgs, "");
    EXPECT_EQ(r.Messages, msgs);
    EXPECT_FALSE(r.WasCondensed || r.WasTruncated);
    EXPECT_LT(r.Percentage, static_cast<double>(c.threshold));
    EXPECT_GT(r.Percentage, c.percent - 0.1);
    EXPECT_EQ(r.TokensUsed, Budgeted(msgs));
    EXPECT_EQ(r.TokensBefore, r.TokensUsed);
    // Ten messages of 2104 make 21040 used, while the report adds up 21000 for the same list.
    EXPECT_EQ(r.Report.TokensUsed, Budgeted(msgs) - 4 * 10);  // the report counts no overhead
    EXPECT_FALSE(r.Report.Compression.has_value());
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(fmt::format("[Context] Tier 1 usage: {}/{} ({:.1f}%)", r.TokensUsed, r.TokensMax, r.Percentage)));
    EXPECT_THAT(log, Not(HasSubstr("Tier 2")));
  }
  EXPECT_TRUE(fake_->prompts.empty());
}

TEST_F(Tiers, Tier2ReplacesTheOlderHistoryBySummary) {
  const auto msgs = Conversation(12);
  // Twelve messages are 25248 budgeted tokens, so the window is 33664. That is over the threshold
  // of 70 percent but below the emergency limit, so pruning stays out of it.
  WindowManager w = NewWindowManagerWithSettings(WindowFor(msgs, 75), Settings(true, 70), fake_);
  const auto r = w.ManageContext(base::Context::Background(), msgs, "sys");
  ASSERT_TRUE(r.WasCondensed);
  EXPECT_FALSE(r.WasTruncated);
  EXPECT_EQ(r.Summary, "SUMMARY");
  // M00, the summary and the eight newest, M04 to M11. The prompt therefore covers M00 to M03.
  ASSERT_EQ(r.Messages.size(), 10u);
  EXPECT_EQ(r.Messages[0], msgs[0]);
  EXPECT_EQ(r.Messages[1].Content, "[Previous conversation summary]\nSUMMARY\n[End of summary]");
  EXPECT_EQ(r.Messages[2], msgs[4]);
  EXPECT_EQ(r.TokensBefore, Plain(msgs));  // plain figures from the condensation ("sys" is 0)
  // After a condensation the figures change from budgeted to plain ones, so they should not be
  // compared with the Tier 1 usage. Here 24048 tokens become nine messages of 2004 and a summary
  // of 18, together 18054.
  EXPECT_EQ(r.TokensUsed, Plain(r.Messages));
  EXPECT_DOUBLE_EQ(r.Percentage, static_cast<double>(r.TokensUsed) / static_cast<double>(r.TokensMax) * 100);
  EXPECT_EQ(r.Report.Fragments.size(), 11u);  // rebuilt over the condensed list, and "sys"
  ASSERT_EQ(fake_->prompts.size(), 1u);
  EXPECT_THAT(fake_->prompts[0], HasSubstr("M03"));
  EXPECT_THAT(fake_->prompts[0], Not(HasSubstr("M04")));
  EXPECT_THAT(Log(), HasSubstr("[Context] Tier 2: Threshold reached, attempting LLM condensation..."));
}

// A condensation that leaves the window over the threshold is not paid for again while
// the history only grew by fewer messages than it keeps; one that got under it is.
TEST_F(Tiers, ACondensationThatLeftTheWindowFullIsNotRepeatedForTheSameHistory) {
  struct Case {
    int64_t threshold;  // the first condensation leaves the window at about 53 %
    size_t summaries_after_two_more;
  };
  // 18054 of 33664 tokens is about 53.6 percent. That is still over a threshold of 30, so the
  // second turn must skip the summary. It is under 60, and two more messages lift the fill to
  // about 69 percent, so that case pays for a second one.
  for (const auto& c : {Case{30, 1}, Case{60, 2}}) {
    SCOPED_TRACE(c.threshold);
    auto fake = std::make_shared<FakeSummarizer>(std::vector<base::Result<std::string>>{std::string("SUMMARY")});
    const auto first = Conversation(12);
    const int64_t window = WindowFor(first, 75);
    // Each turn builds a new window manager, as the lambda below does. The memo is what carries
    // the last condensation from one turn to the next, so it has to live outside the turn and be
    // attached before ManageContext runs.
    auto memo = std::make_shared<CondenseMemo>();
    auto turn = [&](const std::vector<Message>& history) {
      WindowManager w = NewWindowManagerWithSettings(window, Settings(true, c.threshold), fake);
      w.Memo = memo;
      return w.ManageContext(base::Context::Background(), history, "");
    };
    const auto r1 = turn(first);
    ASSERT_TRUE(r1.WasCondensed);
    ASSERT_EQ(fake->prompts.size(), 1u);
    // The next turn adds a reply and a result.
    auto history = r1.Messages;
    for (const auto& m : Conversation(2)) history.push_back(m);
    const auto r2 = turn(history);
    EXPECT_EQ(fake->prompts.size(), c.summaries_after_two_more);
    EXPECT_EQ(r2.WasCondensed, c.summaries_after_two_more == 2);
    if (c.summaries_after_two_more == 1) {
      EXPECT_GE(r2.Percentage, static_cast<double>(c.threshold));
      // A skipped condensation leaves the list untouched, although the window is over its
      // threshold.
      EXPECT_EQ(r2.Messages, history);
      EXPECT_THAT(Log(), HasSubstr("[Context] Tier 2: skipped"));
      // Once the kept messages have all moved on, the history is a new one.
      for (const auto& m : Conversation(6)) history.push_back(m);
      EXPECT_TRUE(turn(history).WasCondensed);
      EXPECT_EQ(fake->prompts.size(), 2u);
    }
  }
}

TEST_F(Tiers, Tier3PrunesWithoutTier2WhenCondensingIsOffOrNotDue) {
  for (int n : {10, 8}) {  // AutoCondense off; then on but 8 messages are never due
    // Eight or ten messages of 1054 tokens fall just short of fitting. With ten, the window is
    // 11456; less 1000 and the first message that leaves 9402 for nine messages costing 9486. At
    // 2000 tokens a message the same percentage would hide nothing.
    const auto msgs = Conversation(n, 1000);  // small enough that 92 % overflows the pruning budget
    const bool auto_condense = n == 8;
    WindowManager w = NewWindowManagerWithSettings(WindowFor(msgs, 92), Settings(auto_condense, 70), fake_);
    const auto r = w.ManageContext(base::Context::Background(), msgs, "");
    EXPECT_TRUE(r.WasTruncated) << n;
    EXPECT_FALSE(r.WasCondensed);
    // Hiding one message and adding the notice leaves the length unchanged, so the list may be as
    // long as before but not longer.
    EXPECT_LT(r.Messages.size(), msgs.size() + 1);
    EXPECT_THAT(r.Messages[1].Content, HasSubstr("older messages were hidden"));
    // Pruning measures its result with the budgeted estimate, unlike condensation, so both figures
    // here are on the same scale.
    EXPECT_EQ(r.TokensUsed, Budgeted(r.Messages));
    EXPECT_EQ(r.TokensBefore, Budgeted(msgs));
    EXPECT_LT(r.Percentage, 90);
    EXPECT_TRUE(r.Summary.empty());  // 10 messages or fewer: no summary
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("[Context] Tier 3: Emergency limit reached, snipping history..."));
    EXPECT_THAT(log, Not(HasSubstr("Tier 2")));
  }
  EXPECT_TRUE(fake_->prompts.empty());
}

TEST_F(Tiers, AFailedCondensationFallsThroughToPruningWithASummaryOfTheOldest) {
  // The order of the answers matters: the first goes to the condensation in Tier 2 and the second
  // to the summary that Tier 3 asks for.
  auto fake = std::make_shared<FakeSummarizer>(
      std::vector<base::Result<std::string>>{base::Fail("provider down"), std::string("TOMBSTONE")});
  // Eleven is the smallest count for which Tier 3 asks for a summary; the test above shows none
  // for ten.
  const auto msgs = Conversation(11);
  WindowManager w = NewWindowManagerWithSettings(WindowFor(msgs, 120), Settings(true, 70), fake);
  const auto r = w.ManageContext(base::Context::Background(), msgs, "");
  EXPECT_FALSE(r.WasCondensed);
  EXPECT_TRUE(r.WasTruncated);
  EXPECT_EQ(r.Summary, "TOMBSTONE");
  ASSERT_EQ(fake->prompts.size(), 2u);
  EXPECT_THAT(fake->prompts[1], HasSubstr("[PINNED INITIAL TASK] [User]: M00"));
  // Eleven less six leaves M00 to M04 for the prompt. That selection is made by count and does not
  // depend on how many messages pruning hides.
  EXPECT_THAT(fake->prompts[1], HasSubstr("M04"));  // all but the 6 newest
  EXPECT_THAT(fake->prompts[1], Not(HasSubstr("M05")));
  for (const auto& m : r.Messages) EXPECT_THAT(m.Content, Not(HasSubstr("TOMBSTONE")));  // the caller places it
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[Context] Tier 2: Full condensation failed/skipped. Falling back to Tier 3."));
  EXPECT_THAT(log, HasSubstr("[Context] Tier 3: Successfully generated tombstone summary for pruned history."));
}

TEST_F(Tiers, AFailedTombstoneSummaryStillPrunes) {
  // The failure repeats, so it meets both the condensation and the summary. Neither may stop the
  // history from being shortened.
  auto fake = std::make_shared<FakeSummarizer>(std::vector<base::Result<std::string>>{base::Fail("provider down")});
  const auto msgs = Conversation(11);
  WindowManager w = NewWindowManagerWithSettings(WindowFor(msgs, 120), Settings(true, 70), fake);
  const auto r = w.ManageContext(base::Context::Background(), msgs, "");
  EXPECT_TRUE(r.WasTruncated);
  EXPECT_TRUE(r.Summary.empty());
  EXPECT_THAT(Log(), HasSubstr("[Context] Tier 3: Failed to generate summary: provider down"));
}

// Near the limit of a large window the budget still holds every message: nothing is
// hidden, so the history is not marked truncated and no summary is paid for.
TEST_F(Tiers, Tier3ThatHidesNothingIsNeitherTruncatedNorSummarised) {
  auto settings = Settings(false, 70);
  // The loop below adds messages until they reach 92 percent of 128000, which is 117760. That
  // takes 56 messages, or 117824 tokens. After 1000 and the first message are set aside, 124896
  // tokens remain for the other 55, which need 115720.
  std::vector<Message> msgs = Conversation(11);
  while (Budgeted(msgs) < 117760) msgs.push_back(Big("user", 2000, "more"));
  WindowManager w = NewWindowManagerWithSettings(128000, settings, fake_);
  // Set by hand because the constructor makes no condense manager when AutoCondense is off. With a
  // provider in place, an empty prompt list shows that no summary was requested, not merely that
  // none was possible.
  w.CondenseManager = std::make_shared<CondenseManager>(NewCondenseManager(128000, 0.7, fake_));
  const auto r = w.ManageContext(base::Context::Background(), msgs, "");
  EXPECT_GE(r.Percentage, 92);
  EXPECT_FALSE(r.WasTruncated);
  EXPECT_TRUE(r.Summary.empty());
  EXPECT_EQ(r.Messages, msgs);
  EXPECT_TRUE(fake_->prompts.empty());
  EXPECT_THAT(Log(), HasSubstr("[Context] Tier 3: Emergency limit reached"));
}

TEST_F(Tiers, LargeOutputsAreCompressedAndReported) {
  std::vector<Message> msgs = {Msg("user", "task"), Calls({Use("t1", "read_file")})};
  std::string big;
  // Each line is 50 bytes with its newline, so the output is 15000 bytes or 3750 tokens. The
  // numbers in the lines let the test recognise one line of the original later.
  for (int i = 0; i < 300; ++i) big += fmt::format("line {:03d} of a long file with plenty of text in it\n", i);
  msgs.push_back(Answers({Res("t1", big)}));
  // Compared after the call to show that compression replaces the output in the returned list and
  // not in the caller's.
  const std::vector<Message> copy = msgs;
  WindowManager w = NewWindowManagerWithSettings(128000, Settings(true, 70), fake_);
  const auto r = w.ManageContext(base::Context::Background(), msgs, "");
  EXPECT_EQ(msgs, copy);
  ASSERT_TRUE(r.Report.Compression.has_value());
  EXPECT_EQ(r.Report.Compression->Fragments.at(0).ID, "tool_result_t1");
  EXPECT_THAT(r.Messages[2].ToolResults[0].Content, HasSubstr("[Quorvane compressed file_snippet `tool_result_t1`"));
  EXPECT_LT(r.TokensUsed, r.TokensBefore);
  // The hash from the report is the key to the stored original. Lines count from one and both ends
  // are included, so 2, 2 is the second line, which carries the number 001.
  auto original = RetrieveContextOriginal("", r.Report.Compression->Fragments[0].Hash, 2, 2);
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(*original, "line 001 of a long file with plenty of text in it");
}

TEST_F(Tiers, ThresholdFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    int64_t with_settings;  // written into the caller's settings (starting at 70)
    int64_t plain;          // NewWindowManager
  };
  // The two constructors differ in range. With the caller's settings any whole number in this
  // table is taken, even 0, 150 and -3, while NewWindowManager takes 85 but falls back to 70 for
  // those three. A leading plus is accepted; letters or a leading space leave the threshold as it
  // was.
  const std::vector<Case> cases = {{std::nullopt, 70, 70}, {"0", 0, 70}, {"85", 85, 85}, {"+85", 85, 85},
                                   {"150", 150, 70},      {"-3", -3, 70}, {"abc", 70, 70}, {" 85", 70, 70}};
  for (const auto& c : cases) {
    env_.Set("QUORVANE_COMPACT_PCT", c.env);
    // Made anew for every row, because the constructor writes into it and a value from one row
    // would otherwise reach the next.
    auto s = Settings(true, 70);
    WindowManager w = NewWindowManagerWithSettings(1000, s, fake_);
    EXPECT_EQ(s->CondenseThreshold, c.with_settings) << c.env.value_or("unset");
    ASSERT_NE(w.CondenseManager, nullptr);
    // The settings hold a percentage and the condense manager a fraction, so 85 becomes 0.85.
    EXPECT_DOUBLE_EQ(w.CondenseManager->Threshold, static_cast<double>(c.with_settings) / 100);
    EXPECT_EQ(w.CondenseManager->MaxTokens, 1000);
    EXPECT_EQ(NewWindowManager(1000).Settings->CondenseThreshold, c.plain) << c.env.value_or("unset");
  }

  // A threshold of 0 lets every call through the gate: a tiny conversation condenses.
  env_.Set("QUORVANE_COMPACT_PCT", "0");
  // Nine messages, because a condensation still needs more than the eight it keeps. They fill
  // about two percent of the window, so only the threshold of 0 can let them through.
  const auto msgs = Conversation(9);
  WindowManager w = NewWindowManagerWithSettings(1000000, Settings(true, 70), fake_);
  EXPECT_TRUE(w.ManageContext(base::Context::Background(), msgs, "").WasCondensed);

  // No condense manager without settings, with AutoCondense off, or without a provider.
  EXPECT_EQ(NewWindowManagerWithSettings(1000, nullptr, fake_).CondenseManager, nullptr);
  EXPECT_EQ(NewWindowManagerWithSettings(1000, Settings(false, 70), fake_).CondenseManager, nullptr);
  EXPECT_EQ(NewWindowManagerWithSettings(1000, Settings(true, 70), nullptr).CondenseManager, nullptr);
  // The variable is still "0" here, which this constructor ignores. AutoCondense is on by default,
  // but no provider is given, so there is no condense manager until a caller supplies one.
  const auto defaults = NewWindowManager(5000);
  EXPECT_TRUE(defaults.Settings->AutoCondense);
  EXPECT_EQ(defaults.Settings->SlidingWindowSize, 20);
  EXPECT_EQ(defaults.Settings->MaxFragmentTokens, 10000);
  EXPECT_TRUE(defaults.Settings->ShowContextIndicator && defaults.Settings->ShowContributorPanel);
  EXPECT_EQ(defaults.CondenseManager, nullptr);
}

}  // namespace
}  // namespace quorvane::context
