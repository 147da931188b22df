#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"

#include "format/format.hpp"
#include "support/telegram_html.hpp"

using namespace quorvane;

namespace {
struct Case {
  const char* name;
  std::string in;
  std::string want;
};
}  // namespace

TEST(Format, EscapeHTMLEscapesAmpersandFirst) {
  EXPECT_EQ(format::EscapeHTML("a & b < c > d"), "a &amp; b &lt; c &gt; d");
  EXPECT_EQ(format::EscapeHTML("&lt;"), "&amp;lt;");
  EXPECT_EQ(format::EscapeHTML(""), "");
}

TEST(Format, TelegramConversion) {
  const Case cases[] = {
      {"plain text is only escaped", "if a<b && c>d", "if a&lt;b &amp;&amp; c&gt;d"},
      {"fence drops language line, keeps final break", "```go\nfmt.Println(1)\n```", "<pre>fmt.Println(1)\n</pre>"},
      {"fence on one line keeps its text", "```x := 1```", "<pre>x := 1</pre>"},
      {"two fenced blocks", "```\na\n``` and ```\nb\n```", "<pre>a\n</pre> and <pre>b\n</pre>"},
      {"unclosed fence stays text", "```go\nx", "```go\nx"},
      {"two bold pairs on a line", "**a** and **b**", "<b>a</b> and <b>b</b>"},
      {"single bold stays, and so does the rest", "**a and b", "**a and b"},
      {"third bold marker has no partner", "**a** **b", "<b>a</b> **b"},
      {"identifier with two underscores", "call my_long_name now", "call my_long_name now"},
      {"underscores inside words are text", "Use my_var and other_var", "Use my_var and other_var"},
      {"bold around an identifier, a file name after", "Set **max_tokens** in config_file.yaml",
       "Set <b>max_tokens</b> in config_file.yaml"},
      {"italic at word edges", "an _important_ word", "an <i>important</i> word"},
      {"crossed pairs: the inner opener stays text", "**a _b** c_", "<b>a _b</b> c_"},
      {"italic inside bold", "**a _b_ c**", "<b>a <i>b</i> c</b>"},
      {"a delimiter between spaces is text", "2 ** 3 and a _ b", "2 ** 3 and a _ b"},
      {"code span inside bold", "**run `a_b`**", "<b>run <code>a_b</code></b>"},
      {"bold does not span a block", "**a\n```\nx\n```\nb**", "**a\n<pre>x\n</pre>\nb**"},
      {"odd underscore stays", "snake_case", "snake_case"},
      {"inline code", "run `make` then `ls`", "run <code>make</code> then <code>ls</code>"},
      {"a block's content is only escaped", "```\na_b_c **x** <y>\n```", "<pre>a_b_c **x** &lt;y&gt;\n</pre>"},
      {"escaping happens before tags", "**<x>** & `a<b`", "<b>&lt;x&gt;</b> &amp; <code>a&lt;b</code>"},
      {"mixed passes", "_it_ **bo** `co`", "<i>it</i> <b>bo</b> <code>co</code>"},
      {"a dunder name is text", "edit __init__ now", "edit __init__ now"},
      {"dunder names beside italics", "_see_ __init__.py and __main__", "<i>see</i> __init__.py and __main__"},
      {"a run of underscores is text", "____ line", "____ line"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::ToTelegramHTML(c.in), c.want) << c.name;
}

// Discord shows Markdown itself: runs of underscores are escaped so that __init__ is
// not underlined, except in code and web addresses.
TEST(Format, DiscordEscapesUnderscoreRuns) {
  const Case cases[] = {
      {"a dunder name", "edit __init__ now", "edit \\_\\_init\\_\\_ now"},
      {"single underscores stay", "my_var and _it_", "my_var and _it_"},
      {"code span and block stay", "`__init__` and\n```\n__x__\n```", "`__init__` and\n```\n__x__\n```"},
      {"an address stays", "see https://x.test/a__b and __c", "see https://x.test/a__b and \\_\\_c"},
      {"an unclosed fence is code to the end", "```\n__x", "```\n__x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format::EscapeDiscordUnderscoreRuns(c.in), c.want) << c.name;
    EXPECT_EQ(format::DiscordParts(c.in), std::vector<std::string>{c.want}) << c.name;
  }
}

// Whatever the Markdown, the HTML is what Telegram takes: known tags, nested.
TEST(Format, TelegramConversionAlwaysNests) {
  const std::string texts[] = {
      "**a _b** c_", "_a **b_ c**", "**x** _y_ **z", "__init__ and **kw**args_", "`a` ` b **c` d**",
      "a_b_ _c_d ** e **f_", "```\nx **\n``` **y** ```", "***bold italic***", "_**x**_", "**_x**_",
  };
  for (const auto& t : texts) EXPECT_EQ(test::TelegramHTMLFault(format::ToTelegramHTML(t)), "") << t;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An 11,000-character answer: paragraphs with Markdown, a long code block and one long
// line with no break. Each service's parts are within its limit, valid alone, and read
// together give the answer back.
TEST(Format, LongTextSplitsIntoValidPartsWithinEachLimit) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += fmt::format("Paragraph {}: set **max_tokens** in config_file.yaml & <check> it.\n", i);
  text += "```cpp\n";
  for (int i = 0; i < 80; ++i) text += fmt::format("int value_{} = {}; // a_b\n", i, i);
  text += "```\n";
  text += Repeat("word ", 900) + "\n";
  text += Repeat("é", 2500) + "\nlast line";
  ASSERT_GT(base::RuneCount(text), 11000u);

  const auto tg = format::TelegramParts(text);
  ASSERT_GT(tg.size(), 2u);
  for (const auto& p : tg) {
    const std::string html = format::ToTelegramHTML(p);
    EXPECT_LE(format::UTF16Length(html), format::kTelegramMessageLimit);
    EXPECT_EQ(test::TelegramHTMLFault(html), "") << p.substr(0, 80);
    EXPECT_FALSE(p.empty());
  }
  const auto dc = format::DiscordParts(text);
  ASSERT_GT(dc.size(), 5u);
  for (const auto& p : dc) EXPECT_LE(base::RuneCount(p), format::kDiscordMessageLimit);

  // Each part of the block is a block of its own, with its language.
  for (const auto* parts : {&tg, &dc}) {
    std::string rebuilt;
    for (const auto& p : *parts) {
      EXPECT_EQ(std::count(p.begin(), p.end(), '`') % 2, 0) << p.substr(0, 80);
      rebuilt += (rebuilt.empty() ? "" : "\n") + p;
    }
    rebuilt = base::ReplaceAll(rebuilt, "\n```\n```cpp\n", "\n");
    // Parts cut inside a line (the long word line, the accented one) joined there.
    EXPECT_EQ(base::ReplaceAll(base::ReplaceAll(rebuilt, "\n", ""), " ", ""),
              base::ReplaceAll(base::ReplaceAll(text, "\n", ""), " ", ""));
  }
  // Lines are cut at a space where one fits.
  for (const auto& p : dc) {
    if (p.starts_with("word")) { EXPECT_TRUE(p.ends_with("word ") || p.ends_with("word")) << p.substr(p.size() - 10); }
  }
}

TEST(Format, SplitKeepsShortTextWholeAndCutsAtCharacters) {
  EXPECT_EQ(format::TelegramParts("short\n\ntext\n"), std::vector<std::string>{"short\n\ntext\n"});
  EXPECT_EQ(format::DiscordParts(""), std::vector<std::string>{""});
  // No space, no line break: cut between characters, never inside one.
  const auto parts = format::SplitMessage(Repeat("日本", 10), 7, [](std::string_view s) { return base::RuneCount(s); });
  EXPECT_EQ(parts, (std::vector<std::string>{"日本日本日本日", "本日本日本日本", "日本日本日本"}));
  // A size that counts escaping: "&" weighs five.
  const auto amps = format::TelegramParts(Repeat("&", 5000));
  ASSERT_EQ(amps.size(), 7u);
  for (const auto& p : amps) EXPECT_LE(format::ToTelegramHTML(p).size(), format::kTelegramMessageLimit);
}

// A text that ends inside a block it never closes: every part, the last one included,
// goes out as it was measured, so each is within the limit and closes its block.
TEST(Format, ABlockLeftOpenAtTheEndIsClosedInTheLastPart) {
  const std::function<size_t(std::string_view)> html = [](std::string_view p) {
    return format::UTF16Length(format::ToTelegramHTML(p));
  };
  const std::function<size_t(std::string_view)> runes = [](std::string_view p) { return base::RuneCount(p); };
  struct Row {
    std::string text;
    const std::function<size_t(std::string_view)>& size;
    size_t limit;
  };
  const Row rows[] = {
      {"````\n" + Repeat("``\n", 30) + "`", html, 64},
      {"````\n" + Repeat("``\n", 30) + "`", runes, 12},
      {"```py\n" + Repeat("x = 1\n", 40), html, 64},
      {"```py\n" + Repeat("x = 1\n", 40), runes, 64},
  };
  for (const Row& r : rows) {
    const auto parts = format::SplitMessage(r.text, r.limit, r.size);
    ASSERT_GT(parts.size(), 1u) << r.text;
    for (const auto& p : parts) {
      EXPECT_LE(r.size(p), r.limit) << p;
      EXPECT_TRUE(p.ends_with("\n```")) << p;
    }
  }
}

TEST(Format, UTF16LengthCountsSurrogatePairs) {
  EXPECT_EQ(format::UTF16Length("abc"), 3u);
  EXPECT_EQ(format::UTF16Length("é→"), 2u);
  EXPECT_EQ(format::UTF16Length("🤖"), 2u);
}

TEST(Format, TerminalOutputReplaysCarriageReturnsAndBackspaces) {
  const Case cases[] = {
      {"nothing to do", "plain\ntext\n", "plain\ntext\n"},
      {"longer progress figure wins", "10%\r100%", "100%"},
      {"shorter overwrite keeps the old tail", "abc\rX", "Xbc"},
      {"two backspaces replace two places back", "abcd\b\bX", "abXd"},
      {"backspace stops at line start", "\b\b\bab", "ab"},
      {"CRLF line endings lose only the CR", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"lines are independent, empty lines stay", "aaa\r\n\nbb\rc", "aaa\n\ncb"},
      {"multi-byte characters count as one place", "héllo\rÜ\b→", "→éllo"},
      {"progress bar frames", "[#   ]\r[##  ]\r[####]\n", "[####]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::ProcessTerminalOutput(c.in), c.want) << c.name;
}

TEST(Format, TerminalOutputTurnsBadUTF8IntoReplacement) {
  // An invalid byte counts as one place and comes out as U+FFFD.
  EXPECT_EQ(format::ProcessTerminalOutput("a\xff" "c\rX"), "X\xEF\xBF\xBD" "c");
  // Without CR or backspace the text is passed through untouched.
  EXPECT_EQ(format::ProcessTerminalOutput("a\xff"), "a\xff");
}
