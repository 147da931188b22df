#include "tui/markdown.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/golden.hpp"

namespace quorvane::tui {
namespace {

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
      joined += line.substr(line.rfind("  ", 0) == 0 ? 2 : 4) + " ";
    }
    EXPECT_EQ(joined, words) << width;
  }
}

TEST(MarkdownTest, ControlCharactersInStyledOutputAreVisible) {
  auto out = RenderMarkdown("title \x1b]52;c;ZXZpbA==\x07 and `\x1b[2J`", {.styled = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("\x1b]"), std::string::npos);
  EXPECT_EQ(out->find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out->find("\u241b]52;c;ZXZpbA==\u2407"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::tui
