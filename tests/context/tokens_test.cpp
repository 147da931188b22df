// Token counting: exactness against the npm tiktoken package (a committed fixture, and
// a live comparison when node and the package are present), the split pattern, the two
// merge strategies, and the estimates built on top.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "context/tokens.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context {
namespace {

namespace fs = std::filesystem;
using protocol::Message;
using protocol::ToolResultBlock;
using protocol::ToolUseBlock;

fs::path SourceDir() {
  std::string dir = platform::env::Get("QV_SOURCE_DIR");
  if (!dir.empty()) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

const BpeEncoder& Encoder() {
  const BpeEncoder* enc = GetTokenizer();
  if (enc == nullptr) {
    ADD_FAILURE() << "the embedded cl100k_base table did not load";
    std::abort();
  }
  return *enc;
}

struct CountCase {
  std::string name;
  std::string text;
  int64_t tokens;
};

std::vector<CountCase> LoadFixture() {
  auto text = platform::ReadFile(SourceDir() / "tests/context/data/token_counts.json");
  EXPECT_TRUE(text.has_value()) << text.error().message();
  if (!text) return {};
  auto j = base::json::Parse(*text);
  EXPECT_TRUE(j.has_value());
  std::vector<CountCase> out;
  for (const auto& c : *j) {
    out.push_back({base::json::GetString(c, "name"), base::json::GetString(c, "text"),
                   base::json::GetInt(c, "tokens")});
  }
  return out;
}

std::string Escaped(std::string_view s) { return base::json::Dump(base::Json(std::string(s))); }

TEST(Cl100kEncoder, CountsMatchTheNpmPackageOnTheCommittedCorpus) {
  const auto cases = LoadFixture();
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    EXPECT_EQ(Encoder().CountTokens(c.text), c.tokens) << c.name;
  }
}

TEST(Cl100kEncoder, TokensReassembleTheTextAndNoSpecialTokenIsProduced) {
  for (const auto& c : LoadFixture()) {
    std::string joined;
    for (uint32_t r : Encoder().Encode(c.text)) {
      ASSERT_LT(r, 100256u) << c.name;
      joined += Encoder().TokenBytes(r);
    }
    EXPECT_EQ(joined, c.text) << c.name;
  }
  EXPECT_EQ(Encoder().CountTokens("<|endoftext|> is text"), 9);
  EXPECT_EQ(Encoder().VocabularySize(), 100256u);
}

TEST(Cl100kEncoder, SplitsTextAsTheEncodingPatternDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"don't", {"don", "'t"}},
      {"YOU'RE 'll 'LL'd", {"YOU", "'RE", " '", "ll", " '", "LL", "'d"}},
      {"x'ſx", {"x", "'\xC5\xBF", "x"}},  // the long s folds to s
      {"12345 6", {"123", "45", " ", "6"}},
      {"  \n  x", {"  \n", " ", " x"}},
      {"a  b", {"a", " ", " b"}},
      {"end   ", {"end", "   "}},
      {"\tfoo (bar) ((baz", {"\tfoo", " (", "bar", ")", " ((", "baz"}},
      {" !!\n\nnext", {" !!\n\n", "next"}},
      {"a\xC2\xA0\xC2\xA0" "b", {"a", "\xC2\xA0", "\xC2\xA0" "b"}},
      {"x \r\n\t y", {"x", " \r\n", "\t", " y"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96", {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xEF\xBC\x8C\xE4\xB8\x96"}},
      {"a\xFF" "b", {"a", "\xFF" "b"}},  // an ill-formed byte is one symbol
      // Letters, digits and white space that reach past ASCII or past 16 bytes.
      {"na\xC3\xAFve caf\xC3\xA9", {"na\xC3\xAFve", " caf\xC3\xA9"}},
      {"Stra\xC3\x9F" "enbahnlinienverkehr123456", {"Stra\xC3\x9F" "enbahnlinienverkehr", "123", "456"}},
      {"1234567", {"123", "456", "7"}},
      {"12\xD9\xA3" "45 \xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3", {"12\xD9\xA3", "45", " ", "\xD9\xA3\xD9\xA3\xD9\xA3", "\xD9\xA3"}},
      {"\n" + std::string(20, ' ') + "x", {"\n", std::string(19, ' '), " x"}},
      {"x" + std::string(18, ' '), {"x", std::string(18, ' ')}},
      {"a  \xC2\xA0" "b", {"a", "  ", "\xC2\xA0" "b"}},
      {"a \t b", {"a", " \t", " b"}},
      // Line ends: CRLF runs, spaces before a line end.
      {"a\r\n\r\n  b", {"a", "\r\n\r\n", " ", " b"}},
      {"foo   \nbar", {"foo", "   \n", "bar"}},
      {"x  \r\n", {"x", "  \r\n"}},
      // Contractions in either case; an apostrophe after a space is punctuation.
      {"it'S we'll THEY'LL 'Re", {"it", "'S", " we", "'ll", " THEY", "'LL", " '", "Re"}},
      {"x'q 'x'", {"x", "'q", " '", "x", "'"}},
      // Ill-formed UTF-8: truncated at the end, an encoded surrogate, a lead byte
      // without its continuation, a stray continuation byte.
      {"ab\xE2\x82", {"ab", "\xE2\x82"}},
      {"\xED\xA0\x80x", {"\xED\xA0\x80", "x"}},
      {"\xC3(", {"\xC3("}},
      {" \x80" "a", {" \x80", "a"}},
      {"\x80" "abc", {"\x80" "abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got, by_character;
    for (auto p : SplitCl100kPieces(c.text)) got.emplace_back(p);
    for (auto p : SplitCl100kPiecesByCharacter(c.text)) by_character.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << Escaped(c.text);
    EXPECT_EQ(by_character, c.pieces) << Escaped(c.text);
  }
}

// Both merge strategies must give the same tokens; ties between equal ranks are the
// hard part, so the pieces come from small alphabets with many repeats.
TEST(Cl100kEncoder, QueuedAndDirectMergesAgree) {
  std::mt19937 rng(12345);
  const std::vector<std::string> alphabets = {"ab", "a", "x ", "ab1", "\xC3\xA9" "e", " =-", "aaab", "\xE6\x97\xA5" "a"};
  for (int i = 0; i < 600; ++i) {
    const std::string& alpha = alphabets[i % alphabets.size()];
    // Build from whole characters so the pieces stay valid UTF-8 where the alphabet is.
    std::vector<std::string> symbols;
    for (size_t k = 0; k < alpha.size();) {
      size_t len = (static_cast<unsigned char>(alpha[k]) >= 0xE0) ? 3 : (static_cast<unsigned char>(alpha[k]) >= 0xC0) ? 2 : 1;
      symbols.push_back(alpha.substr(k, len));
      k += len;
    }
    std::string piece;
    const size_t n = (i % 50 == 0) ? 3000 : 1 + rng() % 120;
    for (size_t k = 0; k < n; ++k) piece += symbols[rng() % symbols.size()];
    std::vector<uint32_t> direct, heap;
    const int64_t a = Encoder().MergePieceDirect(piece, &direct);
    const int64_t b = Encoder().MergePieceQueued(piece, &heap);
    ASSERT_EQ(direct, heap) << Escaped(piece);
    ASSERT_EQ(a, static_cast<int64_t>(direct.size()));
    ASSERT_EQ(b, a);
  }
}

// The worst cases of a quadratic merge: one piece of 100,000 letters, one of 512 KiB.
// Counted once with the npm package (14 s and 218 s there).
TEST(Cl100kEncoder, LongRunsOfOneLetterCountAsTheNpmPackageDoes) {
  EXPECT_EQ(Encoder().CountTokens(std::string(100000, 'a')), 12500);
  EXPECT_EQ(Encoder().CountTokens(std::string(512 * 1024, 'x')), 65536);
}

TEST(Cl100kEncoder, MalformedTablesAreRefused) {
  EXPECT_FALSE(BpeEncoder::FromTable(""));
  EXPECT_FALSE(BpeEncoder::FromTable("NOTATABLE\n\x01\x00\x00\x00"));
  // A table that ends inside its first entry.
  std::string truncated = std::string("QVBPE1\n") + std::string("\x02\x00\x00\x00", 4) + "\x05" "ab";
  auto r = BpeEncoder::FromTable(truncated);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("ends early"));
  // Well formed, but without every single byte as a token of its own.
  std::string no_bytes = std::string("QVBPE1\n") + std::string("\x01\x00\x00\x00", 4) + "\x01" "a";
  r = BpeEncoder::FromTable(no_bytes);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("single byte"));
}

// Counts come from a per-thread cache of merged pieces: a piece counted again, or by
// another encoder on the same thread, must count as the encoding does.
TEST(Cl100kEncoder, CountsOfRepeatedPiecesMatchTheEncodingForEveryEncoder) {
  const BpeEncoder* cl100k = GetTokenizer();
  ASSERT_NE(cl100k, nullptr);
  // A small table: every single byte, then "ab" and "abc".
  std::string table = std::string("QVBPE1\n") + std::string("\x02\x01\x00\x00", 4);
  for (int b = 0; b < 256; ++b) table += std::string(1, '\x01') + std::string(1, static_cast<char>(b));
  table += std::string(1, '\x02') + "ab";
  table += std::string(1, '\x03') + "abc";
  auto small = BpeEncoder::FromTable(table);
  ASSERT_TRUE(small) << small.error().message();
  const std::vector<std::string> texts = {"abcabc ababab zqxjkv", "abcabc ababab zqxjkv", " ababab zqxjkvzqxjkv wxyzw",
                                          "unbelievablyxq frobnicatorz frobnicatorz"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : texts) {
      EXPECT_EQ(cl100k->CountTokens(t), static_cast<int64_t>(cl100k->Encode(t).size())) << t;
      EXPECT_EQ((*small)->CountTokens(t), static_cast<int64_t>((*small)->Encode(t).size())) << t;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Live comparison with the npm package.

// Random texts from an alphabet of characters that exercise every branch of the split
// pattern: scripts, digits of several kinds, marks, emoji, every kind of white space,
// apostrophes and contraction letters.
std::vector<std::string> RandomTexts(int count) {
  const std::vector<std::string> chars = {
      "a", "b", "s", "t", "l", "e", "r", "v", "m", "d", "S", "T", "L", "E", "R", "V", "M", "D", "Z", "x",
      "0", "1", "9", "'", "'", "'", " ", " ", " ", " ", "\t", "\n", "\r", "\r\n", "\v", "\f",
      ".", ",", "(", ")", "{", "}", "=", "-", "_", "/", "\\", "\"", "!", "?", "#", "<|", "|>",
      "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85", "\xE2\x80\x8B", "\xE2\x80\x83",  // NBSP, ideographic, LS, NEL, ZWSP, em space
      "\xD0\xB6", "\xD0\x96", "\xD1\x8F",                   // Cyrillic
      "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE3\x81\x82", "\xE3\x82\xAB",  // CJK, kana
      "\xED\x95\x9C",                                        // Hangul
      "\xC3\xA9", "e\xCC\x81", "\xCC\x81", "\xE0\xA4\xB9\xE0\xA4\xBF",  // accents, combining, Devanagari
      "\xC2\xB2", "\xC2\xBD", "\xE2\x85\xAB", "\xD9\xA3", "\xEF\xBC\x91",  // ², ½, Ⅻ, Arabic-Indic 3, fullwidth 1
      "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE2\x80\x8D", "\xF0\x9F\x87\xAB",  // emoji, ZWJ, flag part
      "\xC5\xBF", "\xE2\x80\x99", "\xEF\xBB\xBF",            // long s, right quote, BOM
  };
  std::mt19937 rng(20240501);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 48);
    for (int k = 0; k < n; ++k) {
      // Runs of one character now and then (long space and letter runs matter).
      const std::string& c = chars[rng() % chars.size()];
      const int times = (rng() % 8 == 0) ? 1 + static_cast<int>(rng() % 12) : 1;
      for (int t = 0; t < times; ++t) s += c;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The fast splitter (ASCII by table, sixteen bytes a step) against the one that decodes
// every character, on texts of every kind of character, long runs across the 16-byte
// steps, and arbitrary bytes.
TEST(Cl100kEncoder, FastSplitterAgreesWithThePerCharacterOne) {
  std::vector<std::string> texts = RandomTexts(3000);
  for (const auto& c : LoadFixture()) texts.push_back(c.text);
  std::mt19937 rng(777);
  for (int i = 0; i < 4000; ++i) {
    // Arbitrary bytes, tilted toward the ones the splitter tells apart; every other text
    // ASCII only, with runs (ASCII is split 64 bytes at a time from bit masks).
    static const std::string kBytes = " \t\r\n'sLeaZ09.(\x80\xBF\xC3\xC5\xE2\xED\xF0\xFF";
    static const std::string kAscii = "  \t\r\n\v\f'''sStTmMdDrReEvVlLxZ0919.(;";
    const bool ascii = i % 2 == 0;
    const std::string& tilt = ascii ? kAscii : kBytes;
    std::string s;
    const size_t n = rng() % 400;
    while (s.size() < n) {
      const char ch = (rng() % 2) ? tilt[rng() % tilt.size()] : static_cast<char>(rng() % (ascii ? 128 : 256));
      s.append((rng() % 8 == 0) ? 1 + rng() % 20 : 1, ch);
    }
    texts.push_back(std::move(s));
  }
  for (int run : {15, 16, 17, 31, 33}) {
    texts.push_back("x" + std::string(run, ' ') + "y" + std::string(run, 'q') + "\xC3\xA9" + std::string(run, 'Q') + "!");
    texts.push_back(std::string(run, ' '));
    texts.push_back(std::string(run, 'a'));
  }
  for (const auto& t : texts) {
    const auto fast = SplitCl100kPieces(t);
    ASSERT_EQ(fast, SplitCl100kPiecesByCharacter(t)) << Escaped(t);
  }
}

TEST(Cl100kEncoder, CountsMatchTheNpmPackageLive) {
  const fs::path tiktoken = SourceDir() / "third_party/npm/node_modules/tiktoken";
  const fs::path script = SourceDir() / "tests/context/data/count_tokens.cjs";
  auto node = platform::LookPath("node");
  std::error_code ec;
  if (!node || !fs::exists(tiktoken / "package.json", ec)) {
    GTEST_SKIP() << "node or the npm tiktoken package is not available";
  }
  std::vector<std::string> texts = RandomTexts(1500);
  for (const auto& c : LoadFixture()) texts.push_back(c.text);
  // Long runs stay moderate: the package's merge is quadratic in a piece's length.
  texts.push_back(std::string(30000, 'a'));
  texts.push_back(std::string(3000, ' ') + "x" + std::string(5000, '\n'));
  // Our own sources: real code with real comments.
  for (const char* rel : {"src/context/tokenizer.cpp", "src/base/json.cpp", "tests/context/data/make_token_counts.cjs"}) {
    if (auto t = platform::ReadFile(SourceDir() / rel)) texts.push_back(*t);
  }

  test::TempDir dir("qv-tokens");
  base::Json in = base::Json::array();
  for (const auto& t : texts) in.push_back(t);
  dir.Write("in.json", base::json::Dump(in));
  platform::ProcessOptions opts;
  opts.args = {*node, script.string(), tiktoken.string(), (dir.path() / "in.json").string(),
               (dir.path() / "out.json").string()};
  auto run = platform::RunProcess(base::Context::Background(), std::move(opts));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->stderr_text;
  auto out = base::json::Parse(dir.Read("out.json"));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), texts.size());
  int failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
    const int64_t want = (*out)[i].get<int64_t>();
    const int64_t got = Encoder().CountTokens(texts[i]);
    if (got != want) {
      ++failures;
      std::string pieces;
      for (auto p : SplitCl100kPieces(texts[i])) pieces += Escaped(p) + " ";
      ADD_FAILURE() << "text " << i << " " << Escaped(base::TruncateUTF8(texts[i], 300)) << ": ours " << got
                    << ", npm " << want << "\npieces: " << base::TruncateUTF8(pieces, 600);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Estimates.

TEST(TokenEstimates, EmptyTextIsZeroWithOrWithoutEncoder) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateBudgetedTokens(""), 0);
  ScopedTokenizerOverride none(nullptr);
  EXPECT_EQ(EstimateTokens(""), 0);
}

TEST(TokenEstimates, WithoutEncoderBytesAreDividedByFour) {
  ScopedTokenizerOverride none(nullptr);
  EXPECT_EQ(EstimateTokens("1234567"), 1);
  EXPECT_EQ(EstimateTokens("123"), 0);
  EXPECT_EQ(EstimateTokens("\xD0\xB6\xD0\xB6"), 1);  // bytes, not characters
}

TEST(TokenEstimates, BudgetedIsTheWholePartOfPlainTimes1Point05) {
  ScopedTokenizerOverride none(nullptr);
  const std::vector<std::pair<int, int64_t>> cases = {{19, 19}, {20, 21}, {100, 105}, {1, 1}, {40, 42}, {1000, 1050}};
  for (auto [plain, budgeted] : cases) {
    EXPECT_EQ(EstimateBudgetedTokens(std::string(plain * 4, 'x')), budgeted) << plain;
  }
}

TEST(TokenEstimates, WithEncoderTheCountIsTheEncodingsCount) {
  EXPECT_EQ(EstimateTokens("hello world"), 2);
  EXPECT_EQ(EstimateTokens(std::string(5000, 'a')), 625);
}

TEST(TokenEstimates, MessageCostsItsPiecesEachMeasuredAloneAndFour) {
  ScopedTokenizerOverride none(nullptr);
  Message empty;
  empty.Role = "assistant";
  EXPECT_EQ(EstimateMessageTokens(empty), 4);
  EXPECT_EQ(EstimateMessageBudgetedTokens(empty), 4);

  Message m;
  m.ID = std::string(400, 'i');
  m.Role = "assistant";
  m.Via = std::string(400, 'v');
  m.Content = std::string(80, 'c');  // 20
  m.ToolUse.push_back(ToolUseBlock{std::string(400, 'u'), "name", base::RawJson{std::string(76, 'j')}});  // 1 + 19
  EXPECT_EQ(EstimateMessageBudgetedTokens(m), 21 + 1 + 19 + 4);
  EXPECT_EQ(EstimateMessageTokens(m), 20 + 1 + 19 + 4);

  m.ReasoningContent = std::string(100000, 'r');
  m.ToolResults.push_back(ToolResultBlock{std::string(400, 't'), std::string(40, 'o'), true});  // 10
  EXPECT_EQ(EstimateMessageTokens(m), 20 + 1 + 19 + 10 + 4);
}

TEST(TokenEstimates, AFailedLoadLogsOneWarningAndLeavesNoEncoder) {
  base::log::UseCapture();
  auto settled = detail::SettleTokenizer(BpeEncoder::FromTable("garbage"));
  const std::string logged = base::log::Captured();
  base::log::UseStderr();
  EXPECT_EQ(settled, nullptr);
  EXPECT_THAT(logged, ::testing::HasSubstr("Warning: "));
  EXPECT_THAT(logged, ::testing::HasSubstr("no valid header"));
  EXPECT_THAT(logged, ::testing::HasSubstr("heuristic"));
}

}  // namespace
}  // namespace quorvane::context
