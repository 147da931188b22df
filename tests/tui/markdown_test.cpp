/*
 * Checks the markdown renderer in plain and styled form, and two helpers that work on raw
 * markdown: one tells whether a text opens with a paragraph, the other what to append to close its
 * last block. A sample document is compared with golden files, while the other tests build their
 * input inline. Each closer is checked both by its exact text and by rendering the closed text
 * with a notice after it.
 */
#include "tui/markdown.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/golden.hpp"

namespace quorvane::tui {
namespace {

// A file that cannot be opened yields an empty string, so the caller checks for that first.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(QV_TUI_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MarkdownTest, PlainAndStyledGoldens) {
  const std::string md = ReadData("sample.md");
  ASSERT_FALSE(md.empty());
  auto plain = RenderMarkdown(md, {.width = 100, .styled = false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find('\x1b'), std::string::npos);
  test::ExpectGolden(std::string(QV_TUI_TESTDATA) + "/sample.plain.txt", *plain);
  auto styled = RenderMarkdown(md, {.width = 100, .styled = true});
  ASSERT_TRUE(styled);
  test::ExpectGolden(std::string(QV_TUI_TESTDATA) + "/sample.styled.txt", *styled);
}

TEST(MarkdownTest, WrapsAtTheWidthWithoutSplittingWords) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  for (size_t width : {100u, 40u}) {
    auto out = RenderMarkdown("- " + words, {.width = width});
    ASSERT_TRUE(out);
    std::istringstream lines(*out);
    std::string line, joined;
    while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), width + 2) << line;  // the bullet is 3 bytes, 1 column
      // Strips the indent: two spaces on a continuation line, or four bytes for the bullet and its
      // space. A word split by wrapping would come back with a space inside it and fail the
      // comparison.
      joined += line.substr(line.rfind("  ", 0) == 0 ? 2 : 4) + " ";
    }
    EXPECT_EQ(joined, words) << width;
  }
}

TEST(MarkdownTest, ControlCharactersInStyledOutputAreVisible) {
  auto out = RenderMarkdown("title \x1b]52;c;ZXZpbA==\x07 and `\x1b[2J`", {.styled = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("\x1b]"), std::string::npos);
  // Looks for this one sequence, since styled output may hold other ESC [ sequences of its own.
  EXPECT_EQ(out->find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out->find("\u241b]52;c;ZXZpbA==\u2407"), std::string::npos);
}

// What a label in front of a reply may be glued to, and what closes a text cut off in
// a block so that a notice after it is drawn as itself.
TEST(MarkdownTest, OpeningParagraphsAndClosers) {
  struct Case {
    std::string_view text;
    bool paragraph;
    std::string_view closer;
  };
  // A fence closer starts with a newline only if the text lacks a final one. It repeats the
  // fence's own character: four tildes are not closed by three, and a run of seven backticks
  // inside a five-backtick fence gives a closer of seven. Lists, quotes and tables need just a
  // blank line, or the next line could join them.
  const Case cases[] = {
      {"", true, ""},
      {"Plain words", true, ""},
      {"Two lines\nof prose\n", true, ""},
      {"`inline` code first", true, ""},
      {"```python\ndef f():\n    return 1\n```\nProse after.", false, ""},
      {"```python\ndef f():\n    return 1", false, "\n```\n"},
      {"```python\nx = 1\n", false, "```\n"},
      {"~~~~\nx\n~~~ (not closed)", false, "\n~~~~\n"},
      {"`````\nx ``````` y", false, "\n```````\n"},
      {"    indented code", false, ""},
      {"| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |", false, "\n"},
      {"# Heading", false, ""},
      {"Title\n=====", false, ""},
      {"- one\n- two", false, "\n"},
      {"1. one", false, "\n"},
      {"> quoted", false, "\n"},
      {"---", false, ""},
      {"Some prose\n\n- a list after it", true, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpensWithParagraph(c.text), c.paragraph) << c.text;
    EXPECT_EQ(MarkdownCloser(c.text), c.closer) << c.text;
    // With its closer a following paragraph is one of its own.
    auto out = RenderMarkdown(std::string(c.text) + MarkdownCloser(c.text) + "\nLater notice.", {.line_breaks = true});
    ASSERT_TRUE(out);
    // The first form is for the empty text, where the notice is the whole output.
    EXPECT_TRUE(*out == "Later notice.\n" || out->ends_with("\nLater notice.\n")) << c.text << "\n" << *out;
  }
}

}  // namespace
}  // namespace quorvane::tui
