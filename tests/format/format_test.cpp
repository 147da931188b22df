#include <gtest/gtest.h>

#include <string>

#include "format/format.hpp"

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
      {"unpaired fence stays, backticks pair as inline code", "```go\nx", "<code></code>`go\nx"},
      {"two bold pairs on a line", "**a** and **b**", "<b>a</b> and <b>b</b>"},
      {"single bold stays, and so does the rest", "**a and b", "**a and b"},
      {"third bold marker has no partner", "**a** **b", "<b>a</b> **b"},
      {"identifier with two underscores", "call my_long_name now", "call my<i>long</i>name now"},
      {"odd underscore stays", "snake_case", "snake_case"},
      {"inline code", "run `make` then `ls`", "run <code>make</code> then <code>ls</code>"},
      {"underscores inside a block are paired too", "```\na_b_c\n```", "<pre>a<i>b</i>c\n</pre>"},
      {"escaping happens before tags", "**<x>** & `a<b`", "<b>&lt;x&gt;</b> &amp; <code>a&lt;b</code>"},
      {"mixed passes", "_it_ **bo** `co`", "<i>it</i> <b>bo</b> <code>co</code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::ToTelegramHTML(c.in), c.want) << c.name;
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
