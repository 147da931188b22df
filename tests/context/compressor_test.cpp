// Context fragments and the build report; the compressor with its stored originals.
// Most tests measure with the byte heuristic (4 bytes a token), which makes every
// figure easy to derive by hand.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "context/compressor.hpp"
#include "context/fragments.hpp"
#include "context/tokens.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context {
namespace {

namespace fs = std::filesystem;
using protocol::Message;
using protocol::ToolResultBlock;
using protocol::ToolUseBlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Message Msg(std::string role, std::string content, std::string id = "") {
  Message m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

ToolUseBlock Use(std::string id, std::string name, std::string input) {
  return ToolUseBlock{std::move(id), std::move(name), base::RawJson{std::move(input)}};
}

ToolResultBlock Result(std::string id, std::string content) { return ToolResultBlock{std::move(id), std::move(content), false}; }

// `n` lines of `width` bytes each (the last without a line break).
std::string Lines(int n, int width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = fmt::format("line {:04d} ", i + 1);
    line.resize(static_cast<size_t>(width), 'x');
    out += line;
    if (i + 1 < n) out += "\n";
  }
  return out;
}

// Keeps the permission bits and drops the file type. If stat fails, the struct stays zeroed and
// the result is 0, which matches neither 0600 nor 0700.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Holding the override as a member keeps byte counting in force for the whole test. The expected
// figures come from two steps, both rounded down: bytes divided by 4, then 5% added. So 40 bytes
// give 10 and stay 10 (10.5), while 400 give 100 and then 105.
class Heuristic : public ::testing::Test {
 protected:
  ScopedTokenizerOverride bytes_{nullptr};
};

// ---------------------------------------------------------------------------------------
// Build report.

using ContextReport = Heuristic;

// The system prompt, message texts, tool arguments and tool results each become a fragment, named
// after the message's id or, without one, its number. Empty content adds none, so three messages
// and the prompt give five fragments.
TEST_F(ContextReport, MeasuresEveryContributorAndSortsThemBySize) {
  Message user = Msg("user", std::string(400, 'u'));  // 100 -> 105, numbered message_001
  Message agent = Msg("assistant", std::string(40, 'a'), "m-2");  // 10 -> 10
  agent.ToolUse.push_back(Use("call-1", "read_file", std::string(800, 'i')));  // 200 -> 210
  Message results = Msg("user", "");
  results.ToolResults.push_back(Result("call-1", std::string(400, 'r')));  // 105
  // The window is 1000 tokens and a fragment is large above 200, so the 210-token arguments are
  // flagged and the 105-token pieces are not.
  const auto r = BuildContextReport(std::string(80, 's'), {user, agent, results}, 1000, 200);

  std::vector<std::string> ids;
  for (const auto& c : r.Fragments) ids.push_back(c.ID);
  // Equal sizes keep their collection order (message_001 before message_003:call-1:result).
  EXPECT_THAT(ids, ElementsAre("m-2:read_file:args", "message_001", "message_003:call-1:result", "system_prompt", "m-2"));
  EXPECT_EQ(r.Fragments[0].Type, "tool_use");
  EXPECT_EQ(r.Fragments[0].Source, "read_file");
  EXPECT_EQ(r.Fragments[0].Tokens, 210);
  EXPECT_DOUBLE_EQ(r.Fragments[0].Percent, 21.0);
  EXPECT_EQ(r.Fragments[1].Source, "user");
  EXPECT_EQ(r.Fragments[2].Type, "tool_result");
  EXPECT_EQ(r.Fragments[2].Source, "call-1");
  EXPECT_EQ(r.Fragments[3].Type, "system");
  EXPECT_EQ(r.Fragments[3].Source, "prompt");
  EXPECT_EQ(r.TokensUsed, 210 + 105 + 105 + 21 + 10);  // no per-message overhead
  EXPECT_EQ(r.TokensMax, 1000);
  EXPECT_DOUBLE_EQ(r.Percentage, 45.1);
  EXPECT_EQ(r.TopContributors, r.Fragments);
  EXPECT_THAT(r.Warnings, ElementsAre("m-2:read_file:args is large (210 tokens)"));
  // At 21% the arguments pass the 20% mark for a suggestion; the next largest pieces are at 10.5%.
  // With 45.1% used there is no advice about the window as a whole.
  EXPECT_THAT(r.Suggestions,
              ElementsAre("Reduce m-2:read_file:args before the next turn; it is using more than 20% of the context window."));
  EXPECT_FALSE(r.Compression.has_value());
  EXPECT_GT(r.GeneratedAt, 0);
}

TEST_F(ContextReport, WarnsWhenNearlyFullAndDropsRepeatedWarnings) {
  // Two contributors with the same id give the same warning twice; it is kept once.
  std::vector<Message> msgs = {Msg("user", std::string(2000, 'a'), "dup"), Msg("user", std::string(2000, 'b'), "dup")};
  const auto r = BuildContextReport("", msgs, 1200, 100);  // 525 + 525 = 1050 of 1200: 87.5 %
  // 87.5% is printed rounded to 88. Each fragment takes 43.75% of the window, so the advice to
  // reduce `dup` also applies to both and is kept once.
  EXPECT_THAT(r.Warnings, ElementsAre("dup is large (525 tokens)", "Context is 88% full"));
  EXPECT_THAT(r.Suggestions,
              ElementsAre("Reduce dup before the next turn; it is using more than 20% of the context window.",
                          "Run compaction or narrow file/tool output before starting broad work."));
}

// With a window of 0 there is nothing to take a share of, so both percentages stay 0 and the
// advice based on them is silent. The size warning still works because it needs only the token
// count.
TEST_F(ContextReport, WindowOfZeroGivesNoPercentagesAndNoFullnessAdvice) {
  const auto r = BuildContextReport("", {Msg("user", std::string(40000, 'a'))}, 0, 0);
  ASSERT_EQ(r.Fragments.size(), 1u);
  EXPECT_EQ(r.Fragments[0].Percent, 0);
  EXPECT_EQ(r.Percentage, 0);
  EXPECT_TRUE(r.Suggestions.empty());
  // The fragment limit below 1 means 10000: 10500 tokens are large.
  EXPECT_THAT(r.Warnings, ElementsAre("message_001 is large (10500 tokens)"));
}

TEST_F(ContextReport, SkipsBlankPiecesAndKeepsEightLargest) {
  Message only_tool = Msg("assistant", "");
  only_tool.ToolUse.push_back(Use("c", "list_dir", "{\"path\":\".\"}"));
  auto r = BuildContextReport("", {only_tool}, 1000, 0);
  ASSERT_EQ(r.Fragments.size(), 1u);
  EXPECT_EQ(r.Fragments[0].ID, "message_001:list_dir:args");

  // Blank text of no tokens is skipped; a non-blank text of no tokens is kept.
  r = BuildContextReport("   ", {Msg("user", " \n "), Msg("user", "ok")}, 1000, 0);
  ASSERT_EQ(r.Fragments.size(), 1u);
  // `ok` has 2 bytes and so 0 tokens, yet it stays. Its number is 002 because numbers follow the
  // position in the input, not the fragments kept.
  EXPECT_EQ(r.Fragments[0].ID, "message_002");

  std::vector<Message> nine;
  // Sizes grow with the position, from 10 tokens for message_001 to 94 for message_009, so sorting
  // reverses the list and the first message is the one missing from the top eight.
  for (size_t i = 1; i <= 9; ++i) nine.push_back(Msg("user", std::string(40 * i, 'x')));
  r = BuildContextReport("", nine, 100000, 0);
  EXPECT_EQ(r.Fragments.size(), 9u);
  ASSERT_EQ(r.TopContributors.size(), 8u);
  EXPECT_EQ(r.TopContributors.front().ID, "message_009");
  EXPECT_EQ(r.TopContributors.back().ID, "message_002");
}

// GoogleTest does not let a plain TEST share a suite with TEST_F tests, hence the separate suite
// name and the local override. All 1000 messages cost 1 token, so their input order must survive
// the sort for ids[6] to be message_007.
TEST(ContextReportIds, MessageNumbersAreZeroPaddedToThreeDigits) {
  ScopedTokenizerOverride bytes(nullptr);
  std::vector<Message> msgs(1000, Msg("user", "abcd"));
  const auto r = BuildContextReport("", msgs, 0, 0);
  std::vector<std::string> ids;
  for (const auto& c : r.Fragments) ids.push_back(c.ID);
  EXPECT_EQ(ids[6], "message_007");
  EXPECT_EQ(ids[999], "message_1000");
}

// ---------------------------------------------------------------------------------------
// Fragments and cutting.

using Fragments = Heuristic;

TEST_F(Fragments, TrimToApproxTokensKeepsShortTextsAndCutsLongOnes) {
  const std::string line = "\n[...fragment truncated by Quorvane context budget...]";
  struct Case {
    std::string text;
    int64_t budget;
    std::string want;
  };
  const std::string hundred = "  " + std::string(96, 'a') + "  ";
  // A token of budget is worth 4 bytes, but the cut point is at least 80 bytes. Budget 10 allows
  // 40, so 60 bytes are over it and still stay whole under that floor. Exactly 80 bytes get the
  // marker although no letter is lost, because they exceed their 40; 40000 bytes at the default of
  // 10000 tokens just meet their allowance and get none.
  const std::vector<Case> cases = {
      {std::string(60, 'a'), 10, std::string(60, 'a')},
      {hundred, 10, std::string(78, 'a') + line},  // first 80 bytes, trimmed
      {std::string(80, 'b') + " ", 10, std::string(80, 'b') + line},
      {std::string(80, 'b'), 10, std::string(80, 'b') + line},
      {std::string(40000, 'c'), 0, std::string(40000, 'c')},  // 0 means 10000
      {std::string(40001, 'c'), -5, std::string(40000, 'c') + line},
      {std::string(8, 'd'), 1, std::string(8, 'd')},  // shorter than the 80-byte floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimToApproxTokens(c.text, c.budget), c.want) << c.text.size() << " bytes, budget " << c.budget;
  }
}

TEST_F(Fragments, CutsNeverSplitACharacter) {
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xE4\xB8\xAD";  // 120 bytes of 3-byte characters
  const std::string cut = TrimToApproxTokens(cjk, 10);
  EXPECT_TRUE(base::ValidUTF8(cut));
  // A cut at 80 would end inside the 27th character; 78 bytes are 26 whole ones, and the marker's
  // line break follows at once.
  EXPECT_EQ(cut.substr(0, 78), cjk.substr(0, 78));  // 80 backs off to 78
  EXPECT_EQ(cut[78], '\n');
}

TEST_F(Fragments, LargeContentIsCutToItsBudgetAndKeepsTheWholeHash) {
  // The budget of 1800 tokens allows 7200 bytes, so the tail is lost from Content. The hash still
  // covers all 30000 bytes, which keeps texts apart that differ only after the cut.
  const std::string content = std::string(29994, 'z') + "  tail";  // 30000 bytes: 7500 -> 7875 tokens
  const auto f = NewContextFragment("f1", "file", "a.txt", content, 3, 1800);
  EXPECT_TRUE(f.Truncated);
  EXPECT_EQ(f.Content, std::string(7200, 'z') + "\n[...fragment truncated by Quorvane context budget...]");
  // Tokens is measured after the cut, marker included and with the 5% added. The 7200 letters
  // alone count as 1890, so Tokens can exceed MaxTokens.
  EXPECT_EQ(f.Tokens, EstimateBudgetedTokens(f.Content));
  EXPECT_EQ(f.Hash, FragmentHash(content));
  EXPECT_EQ(f.MaxTokens, 1800);
  EXPECT_EQ(f.Priority, 3);
  EXPECT_EQ(f.ID, "f1");
  EXPECT_EQ(f.Type, "file");
  EXPECT_EQ(f.Source, "a.txt");

  const auto small = NewContextFragment("f2", "file", "b.txt", "short", 0, 0);
  EXPECT_FALSE(small.Truncated);
  EXPECT_EQ(small.Content, "short");
  EXPECT_EQ(small.MaxTokens, 10000);
}

// Runs without the byte override, under which these 360 bytes would count as only 94 tokens and
// fit the budget. With the encoder the text is over 100 tokens but within the 400 bytes that
// budget allows, so there is nothing to cut. Truncated is then true with Content unchanged: the
// flag alone does not prove that text is missing.
TEST(FragmentsWithEncoder, DenseTextOverBudgetButShortInBytesIsKeptWholeAndMarked) {
  std::string dense;  // CJK characters: 3 bytes and at least one token each
  // Steps of 37 give 120 different characters, all in the range that UTF-8 writes in three bytes.
  // The shifts below build those bytes by hand; U+4E00 becomes E4 B8 80.
  for (char32_t c = 0x4E00; c < 0x4E00 + 120 * 37; c += 37) {
    dense += static_cast<char>(0xE0 | (c >> 12));
    dense += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dense += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_GT(EstimateBudgetedTokens(dense), 100);
  ASSERT_LE(dense.size(), 400u);
  const auto f = NewContextFragment("d", "file", "cjk.txt", dense, 0, 100);
  EXPECT_TRUE(f.Truncated);
  EXPECT_EQ(f.Content, dense);
  EXPECT_GT(f.Tokens, 100);
}

TEST(FragmentHelpers, HashAndDedupe) {
  EXPECT_EQ(FragmentHash("abc"), "a9993e364706816a");
  EXPECT_EQ(FragmentHash(""), "da39a3ee5e6b4b0d");
  // Entries are trimmed before they are compared, so ` a ` and `a` are one entry. Blank ones are
  // dropped and first appearances set the order.
  EXPECT_THAT(DedupeStrings({" a ", "b", "a", "", "  ", "b\n", "c"}), ElementsAre("a", "b", "c"));
}

// ---------------------------------------------------------------------------------------
// Compressor.

class Compressor : public Heuristic {
 protected:
  test::TempDir store_{"qv-originals"};
  // The store is a subfolder that does not exist yet, so a test can see whether the compressor
  // creates it and with what mode.
  ContextCompressor NewCompressor() { return NewContextCompressor((store_.path() / "originals").string()); }
  fs::path StoreDir() const { return store_.path() / "originals"; }
  size_t StoredFiles() const {
    std::error_code ec;
    size_t n = 0;
    // A store folder that was never created sets ec and skips the loop, giving 0 instead of an
    // exception.
    for (auto it = fs::directory_iterator(StoreDir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

// Follows one text through the size check, storing, preview, header and report, then back through
// retrieval. Of 200 lines the preview keeps the first 80 and the last 40, which leaves 80 for the
// marker to count.
TEST_F(Compressor, LongTextBecomesHeadAndTailPreviewWithAStoredOriginal) {
  ContextCompressor c = NewCompressor();
  // The preview comes to 7845 bytes, or 2059 tokens. The default limit of 1400 would not hold it,
  // and the comparison below needs it uncut.
  c.MaxPreviewTokens = 2500;
  const std::string text = Lines(200, 64);  // 12999 bytes: 3249 -> 3411 tokens
  Message m = Msg("assistant", text, "a1");
  auto out = c.CompressMessages({Msg("user", "hi"), m});
  ASSERT_TRUE(out.Report.has_value());
  const std::string& got = out.Messages[1].Content;
  const std::string hash = ContentSHA(text);
  // The head equals Lines(80, 64) because numbering starts at 1. The tail is 40 lines of 64 bytes
  // with 39 breaks between them, 40 * 65 - 1 = 2599 bytes.
  const std::string preview = Lines(80, 64) + "\n\n[...Quorvane compressed 80 middle lines...]\n\n" +
                              text.substr(text.size() - (40 * 65 - 1));
  // The header states the size of the preview alone, while CompressedTokens below counts header
  // and preview together. The two figures therefore differ, and the savings are reckoned from the
  // larger one.
  EXPECT_EQ(got, fmt::format("[Quorvane compressed history `a1`: 3411 -> {} approx tokens. Original is stored "
                             "locally as hash {}. Use retrieve_context_original with hash `{}` and optional line "
                             "range when exact content is needed.]\n{}",
                             EstimateBudgetedTokens(preview), hash, hash, preview));
  EXPECT_EQ(out.Messages[0].Content, "hi");

  const auto& rep = *out.Report;
  EXPECT_TRUE(rep.Enabled);
  ASSERT_EQ(rep.Fragments.size(), 1u);
  const auto& f = rep.Fragments[0];
  EXPECT_EQ(f.ID, "a1");
  EXPECT_EQ(f.Type, "history");
  EXPECT_EQ(f.Source, "assistant");
  EXPECT_EQ(f.Hash, hash);
  EXPECT_EQ(f.OriginalTokens, 3411);
  EXPECT_EQ(f.CompressedTokens, EstimateBudgetedTokens(got));
  EXPECT_EQ(f.SavedTokens, f.OriginalTokens - f.CompressedTokens);
  EXPECT_EQ(f.StoreKey, hash + ".json");
  EXPECT_EQ(rep.OriginalTokens, f.OriginalTokens);
  EXPECT_EQ(rep.SavedTokens, f.SavedTokens);

  // The stored original: two-space JSON, owner-only file in an owner-only folder.
  const fs::path file = StoreDir() / f.StoreKey;
  auto stored = platform::ReadFile(file);
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, ::testing::StartsWith("{\n  \"id\": \"a1\",\n  \"type\": \"history\",\n  \"source\": \"assistant\",\n  \"hash\": \""));
  auto j = base::json::Parse(*stored);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(base::json::GetString(*j, "content"), text);
  EXPECT_GT(base::json::GetInt(*j, "created_at"), 0);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(StoreDir()), 0700u);
  EXPECT_EQ(StoredFiles(), 1u);  // no temporary file left behind

  auto whole = RetrieveContextOriginal(StoreDir().string(), hash, 0, 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, text);
}

// A tool result carries only a call id; the tool's name, and from it the kind, comes from the
// ToolUse entry with the same id in another message. `unknown` matches no call, so it falls back
// to tool_output with an empty source.
TEST_F(Compressor, ThresholdsRolesAndToolKinds) {
  ContextCompressor c = NewCompressor();
  const std::string below = std::string(11812, 'b');  // 2953 -> 3100 tokens
  const std::string above = Lines(200, 64);
  Message sys = Msg("system", above);
  sys.ToolResults.push_back(Result("t-sys", above));
  Message agent = Msg("assistant", below);
  agent.ToolUse = {Use("t1", "read_file", "{}"), Use("t2", "grep_search", "{}"), Use("t3", "execute_command", "{}"),
                   Use("t4", "custom_tool", "{}")};
  Message results = Msg("user", "");
  results.ToolResults = {Result("t1", above + "1"), Result("t2", above + "22"), Result("t3", above + "333"),
                         Result("t4", above + "4444"), Result("unknown", above + "55555"), Result("t-small", below)};
  const std::vector<Message> input = {sys, agent, results};
  auto out = c.CompressMessages(input);
  ASSERT_TRUE(out.Report.has_value());

  EXPECT_EQ(out.Messages[0].Content, above);  // a system message's text is never compressed
  EXPECT_THAT(out.Messages[0].ToolResults[0].Content, HasSubstr("[Quorvane compressed tool_output `tool_result_t-sys`"));
  EXPECT_EQ(out.Messages[1].Content, below);  // below the threshold
  EXPECT_EQ(out.Messages[2].ToolResults[5].Content, below);

  std::map<std::string, std::pair<std::string, std::string>> kinds;  // id -> (kind, source)
  for (const auto& f : out.Report->Fragments) kinds[f.ID] = {f.Type, f.Source};
  EXPECT_EQ(kinds["tool_result_t1"], std::make_pair(std::string("file_snippet"), std::string("read_file")));
  EXPECT_EQ(kinds["tool_result_t2"], std::make_pair(std::string("rag_chunk"), std::string("grep_search")));
  EXPECT_EQ(kinds["tool_result_t3"], std::make_pair(std::string("command_log"), std::string("execute_command")));
  EXPECT_EQ(kinds["tool_result_t4"], std::make_pair(std::string("tool_output"), std::string("custom_tool")));
  EXPECT_EQ(kinds["tool_result_unknown"], std::make_pair(std::string("tool_output"), std::string()));
  EXPECT_EQ(out.Report->Fragments.size(), 6u);
  // Fragments are sorted by tokens saved, largest first, so their order says nothing about message
  // order; the map above finds them by id.
  for (size_t i = 1; i < out.Report->Fragments.size(); ++i) {
    EXPECT_GE(out.Report->Fragments[i - 1].SavedTokens, out.Report->Fragments[i].SavedTokens);
  }
  int64_t saved = 0;
  for (const auto& f : out.Report->Fragments) saved += f.SavedTokens;
  EXPECT_EQ(out.Report->SavedTokens, saved);
  EXPECT_EQ(input[2].ToolResults[0].Content, above + "1");  // the caller's list is untouched

  for (auto name : {"get_symbols", "read_definitions"}) EXPECT_EQ(CompressionKindForTool(name), "file_snippet");
  for (auto name : {"web_search", "codebase_search"}) EXPECT_EQ(CompressionKindForTool(name), "rag_chunk");
  for (auto name : {"read_terminal", "command_status"}) EXPECT_EQ(CompressionKindForTool(name), "command_log");
}

TEST_F(Compressor, NothingCompressedGivesTheListBackWithoutReport) {
  // The two zeros ask for defaults, and after the call c itself holds the settled values.
  ContextCompressor c{StoreDir().string(), 0, 0, 80, 40};
  auto out = c.CompressMessages({Msg("user", "small"), Msg("assistant", std::string(11812, 'b'))});
  EXPECT_FALSE(out.Report.has_value());
  EXPECT_EQ(out.Messages.size(), 2u);
  EXPECT_EQ(c.MaxPreviewTokens, 1400);  // defaults settled in the compressor itself
  EXPECT_EQ(c.CompressAtTokens, 3200);
  EXPECT_EQ(StoredFiles(), 0u);
}

// The original is stored before the sizes are compared, so a text that stays as it was can still
// leave a file. Here 13099 bytes give 3437 tokens, over the threshold of 3200, but 100 lines fit
// in the 80 + 40 that a preview keeps. The preview is then the whole text and saves nothing.
TEST_F(Compressor, ShortTextWhosePreviewIsNotSmallerStaysButIsStored) {
  ContextCompressor c = NewCompressor();
  c.MaxPreviewTokens = 10000;
  const std::string text = Lines(100, 130);  // 100 lines: previewed whole, not cut
  auto out = c.CompressText("id", "history", "user", text);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(fs::exists(StoreDir() / (ContentSHA(text) + ".json")));
}

// Files are named by content hash, so equal outputs share one file, while each place in the
// messages still gets its own fragment in the report.
TEST_F(Compressor, SameOutputTwiceWritesOneFileAndTwoFragments) {
  ContextCompressor c = NewCompressor();
  const std::string out_text = Lines(300, 50);
  Message agent = Msg("assistant", "");
  agent.ToolUse = {Use("a", "execute_command", "{}"), Use("b", "execute_command", "{}")};
  Message results = Msg("user", "");
  results.ToolResults = {Result("a", out_text), Result("b", out_text)};
  auto out = c.CompressMessages({agent, results});
  ASSERT_TRUE(out.Report.has_value());
  ASSERT_EQ(out.Report->Fragments.size(), 2u);
  EXPECT_EQ(out.Report->Fragments[0].Hash, out.Report->Fragments[1].Hash);
  EXPECT_EQ(StoredFiles(), 1u);
}

// A regular file stands in the middle of the folder's path, so the store cannot be created. The
// text must then stay whole: a preview would name a hash that nothing can retrieve.
TEST_F(Compressor, AnOriginalThatCannotBeStoredLeavesTheTextAsItWas) {
  store_.Write("blocker", "a file where the store folder should be");
  ContextCompressor c = NewContextCompressor((store_.path() / "blocker" / "originals").string());
  const std::string text = Lines(200, 64);
  auto out = c.CompressMessages({Msg("user", text)});
  EXPECT_FALSE(out.Report.has_value());
  EXPECT_EQ(out.Messages[0].Content, text);
}

TEST_F(Compressor, RetrievesWholeOriginalsAndLineRanges) {
  ContextCompressor c = NewCompressor();
  ASSERT_TRUE(c.StoreOriginal(ContentSHA("l1\nl2\nl3\nl4\nl5") + ".json", "id", "history", "", ContentSHA("l1\nl2\nl3\nl4\nl5"),
                              "l1\nl2\nl3\nl4\nl5", 1));
  const std::string hash = ContentSHA("l1\nl2\nl3\nl4\nl5");
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // Lines count from 1 and both ends are included. A start below 1 means the first line, an end of
  // 0 means the last, and an end past the text is pulled back to it, so -1 to 99 gives all five
  // lines.
  const std::vector<Case> ok = {
      {0, 0, "l1\nl2\nl3\nl4\nl5"}, {5, 0, "l5"}, {0, 3, "l1\nl2\nl3"}, {2, 4, "l2\nl3\nl4"}, {-1, 99, "l1\nl2\nl3\nl4\nl5"}, {3, 3, "l3"},
  };
  for (const auto& k : ok) {
    auto r = RetrieveContextOriginal(StoreDir().string(), hash, k.start, k.end);
    ASSERT_TRUE(r.has_value()) << k.start << "-" << k.end << ": " << r.error().message();
    EXPECT_EQ(*r, k.want) << k.start << "-" << k.end;
  }
  struct Bad {
    int64_t start, end;
    std::string message;
  };
  // The open end is filled in as 5 before the check, which is why {10, 0} is reported as 10-5. A
  // start past the text is an error and is not pulled back as an end is.
  const std::vector<Bad> bad = {{10, 0, "line range 10-5 is outside original content"},
                                {4, 2, "line range 4-2 is outside original content"}};
  for (const auto& k : bad) {
    auto r = RetrieveContextOriginal(StoreDir().string(), hash, k.start, k.end);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k.message);
  }
  // Upper-case digits name the same original.
  EXPECT_TRUE(RetrieveContextOriginal(StoreDir().string(), base::ToUpper(hash), 1, 1).has_value());
}

TEST_F(Compressor, RetrievalRefusesBadHashesAndReportsMissingOrDamagedFiles) {
  auto r = RetrieveContextOriginal(StoreDir().string(), "", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hash is required");

  // Paths and other non-hash texts are refused before anything is read.
  store_.Write("secret.json", "{\"content\":\"secret\"}");
  for (std::string bad : std::vector<std::string>{"../secret", "secret", std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g",
                          "../../../../etc/passwd000000000000000000"}) {
    r = RetrieveContextOriginal(StoreDir().string(), bad, 0, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("40 hexadecimal digits")) << bad;
  }

  const std::string missing(40, 'a');
  r = RetrieveContextOriginal(StoreDir().string(), missing, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsNotFound());

  const std::string damaged(40, 'b');
  // The JSON ends inside the string value; retrieval must return an error, not the part that is
  // there.
  store_.Write("originals/" + damaged + ".json", "{\"content\": \"cut");
  r = RetrieveContextOriginal(StoreDir().string(), damaged, 0, 0);
  ASSERT_FALSE(r);
}

// QUORVANE_CONTEXT_STORE comes first and is used as it stands. XDG_CACHE_HOME and then HOME with
// `.cache` follow, and both get `quorvane/context-originals` added.
TEST_F(Compressor, StoreFolderComesFromTheEnvironmentFirst) {
  test::TempDir dir("qv-store-env");
  {
    platform::env::ScopedEnv env("QUORVANE_CONTEXT_STORE", dir.path().string());
    EXPECT_EQ(DefaultCompressionStoreDir(), dir.path().string());
    ContextCompressor c = NewContextCompressor(DefaultCompressionStoreDir());
    const std::string text = Lines(200, 64);
    auto out = c.CompressMessages({Msg("user", text)});
    ASSERT_TRUE(out.Report.has_value());
    // An empty folder argument means the default store, so this call has to run while the variable
    // is still set.
    auto back = RetrieveContextOriginal("", out.Report->Fragments[0].Hash, 0, 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
  }
  platform::env::ScopedEnv env;
  // A variable that ranks higher must be unset before the next is tried, since a value from the
  // surrounding shell would otherwise win.
  env.Set("QUORVANE_CONTEXT_STORE", std::nullopt);
  env.Set("XDG_CACHE_HOME", "/cache/root");
  EXPECT_EQ(DefaultCompressionStoreDir(), "/cache/root/quorvane/context-originals");
  env.Set("XDG_CACHE_HOME", std::nullopt);
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(DefaultCompressionStoreDir(), "/home/someone/.cache/quorvane/context-originals");
}

}  // namespace
}  // namespace quorvane::context
