/*
 * Checks how a list of paths becomes one text of file outlines, together with a record for each
 * file. The fixture writes small sources into a temporary workspace and calls
 * BuildFoldedFileContext, which resolves paths against the root, drops repeats and outsiders,
 * outlines what remains and stops at a byte budget. Text and Files are checked separately because
 * they can differ: limits on the text do not shorten the records, and an unreadable file appears
 * only in the records. The helpers for path containment, keyword outlines and whitespace are also
 * tested directly.
 */
#include "context/folded.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/fixtures.hpp"

namespace quorvane::context {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char* kGoFile = "package pkg\n\nimport \"fmt\"\n\nfunc Hello() {\n\tfmt.Println(\"hi\")\n}\n";

class FoldedTest : public ::testing::Test {
 protected:
  FoldedFileContext Build(const std::vector<std::string>& paths, int64_t budget = 0) {
    return BuildFoldedFileContext(base::Context::Background(), root_, paths, budget);
  }
  test::TempDir dir_{"qv-folded"};
  // The workspace lies one level down so that a test can put files beside it, outside the root. It
  // is built from dir_, which must stay declared first.
  std::filesystem::path root_ = dir_.path() / "ws";
};

TEST_F(FoldedTest, EmptyListGivesEmptyTextAndDefaultBudget) {
  auto r = Build({});
  EXPECT_EQ(r.Text, "");
  EXPECT_THAT(r.Files, IsEmpty());
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Budget, 20000);
  EXPECT_EQ(r.Root, root_.string());
  EXPECT_GT(r.GeneratedAt, 0);
}

TEST_F(FoldedTest, OneFileNamedThreeWaysGivesOneOutline) {
  dir_.Write("ws/pkg/a.go", kGoFile);
  dir_.Write("outside.go", kGoFile);
  // The first three spellings resolve to one file. The outside file is dropped both as a relative
  // and as an absolute path, and blank entries vanish too; none of these leaves an error record.
  auto r = Build({"pkg/a.go", "  ./pkg/a.go ", (root_ / "pkg/a.go").string(), "../outside.go",
                  (dir_.path() / "outside.go").string(), "", "   "});
  EXPECT_EQ(r.Text,
            "<file-outline path=\"pkg/a.go\">\n"
            "imports:\n"
            "- fmt\n"
            "definitions:\n"
            "- function Hello lines 5-7\n"
            "</file-outline>");
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Path, "pkg/a.go");
  EXPECT_EQ(r.Files[0].Language, "go");
  EXPECT_THAT(r.Files[0].Imports, ElementsAre("fmt"));
  EXPECT_THAT(r.Files[0].Definitions, ElementsAre("function Hello lines 5-7"));
  EXPECT_FALSE(r.Truncated);
}

TEST_F(FoldedTest, UnknownLanguagesGetAKeywordOutline) {
  std::string py;
  for (int i = 1; i <= 11; ++i) py += i == 1 ? "class Shape:\n" : "    # note\n";
  py += "    def   area(self,\t other):\n";
  py += "        return 1\n";
  dir_.Write("ws/shape.PY", py);
  auto r = Build({"shape.PY"});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Language, "py");
  EXPECT_THAT(r.Files[0].Definitions, ElementsAre("class Shape: line 1", "def area(self, other): line 12"));
  EXPECT_THAT(r.Files[0].Imports, IsEmpty());
  EXPECT_EQ(r.Text,
            "<file-outline path=\"shape.PY\">\ndefinitions:\n- class Shape: line 1\n"
            "- def area(self, other): line 12\n</file-outline>");
}

TEST_F(FoldedTest, CommentOnlyFileAddsNothingAndUnreadableFileAddsItsError) {
  dir_.Write("ws/notes.js", "// just a comment\n/* and another */\n");
  auto r = Build({"notes.js", "missing.go"});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Path, "missing.go");
  EXPECT_EQ(r.Files[0].Language, "go");
  EXPECT_FALSE(r.Files[0].Error.empty());
  EXPECT_THAT(r.Files[0].Definitions, IsEmpty());
  EXPECT_EQ(r.Text, "");
}

TEST_F(FoldedTest, OnlyTheFirstTwentyImportsAndEightyDefinitionsAreShown) {
  std::string js;
  for (int i = 0; i < 25; ++i) js += "import m" + std::to_string(i) + " from 'm" + std::to_string(i) + "';\n";
  for (int i = 0; i < 90; ++i) js += "function f" + std::to_string(i) + "() {}\n";
  dir_.Write("ws/many.js", js);
  auto r = Build({"many.js"});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Imports.size(), 25u);
  EXPECT_EQ(r.Files[0].Definitions.size(), 90u);
  EXPECT_THAT(r.Text, HasSubstr("- m19\ndefinitions:\n"));
  EXPECT_THAT(r.Text, HasSubstr("- function f79 lines 105-105\n</file-outline>"));
}

TEST_F(FoldedTest, BudgetCutStopsTheBuild) {
  dir_.Write("ws/pkg/a.go", kGoFile);
  dir_.Write("ws/pkg/b.go", kGoFile);
  auto r = Build({"pkg/a.go", "pkg/b.go"}, 100);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Budget, 100);
  // The cut text keeps its leading line break: it is not trimmed.
  std::string full = "\n<file-outline path=\"pkg/a.go\">\nimports:\n- fmt\ndefinitions:\n- function Hello lines 5-7\n</file-outline>\n";
  // The budget counts the outline's bytes only; the note is added on top, so Text is longer than
  // 100.
  EXPECT_EQ(r.Text, full.substr(0, 100) + "\n[...folded file context truncated by budget...]");
  ASSERT_EQ(r.Files.size(), 1u);  // b.go was never looked at
}

TEST_F(FoldedTest, BudgetCutNeverSplitsACharacter) {
  // The outline line of the function name crosses byte 100 inside a two-byte letter.
  std::string name = "f";
  std::string prefix = "\n<file-outline path=\"a.js\">\ndefinitions:\n- function ";
  while (prefix.size() + name.size() < 99) name += "x";
  name += "\xc3\xa9\xc3\xa9";  // "éé": byte 100 falls inside the first
  dir_.Write("ws/a.js", "function " + name + "() {}\n");
  auto r = Build({"a.js"}, 100);
  ASSERT_TRUE(r.Truncated);
  const std::string note = "\n[...folded file context truncated by budget...]";
  ASSERT_TRUE(base::EndsWith(r.Text, note));
  std::string kept = r.Text.substr(0, r.Text.size() - note.size());
  // Prefix and padding fill 99 bytes, so the two-byte letter would straddle the cut and is left
  // out whole.
  EXPECT_EQ(kept.size(), 99u);
  EXPECT_TRUE(base::ValidUTF8(r.Text));
}

TEST_F(FoldedTest, LongFilesAreOutlinedFromTheirFirstMegabyte) {
  std::string py = "def first():\n";
  // The filler pushes `beyond` past byte 1000000. The file has 1000028 bytes, fewer than 1048576,
  // so the limit it runs into is a decimal megabyte.
  py += std::string(1000000, '#');
  py += "\ndef beyond():\n";
  dir_.Write("ws/big.py", py);
  auto r = Build({"big.py"});
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_TRUE(r.Files[0].Truncated);
  EXPECT_THAT(r.Files[0].Definitions, ElementsAre("def first(): line 1"));
}

TEST_F(FoldedTest, PathAttributeIsQuoted) {
  dir_.Write("ws/we\"ird\\name.go", kGoFile);
  auto r = Build({"we\"ird\\name.go"});
  EXPECT_THAT(r.Text, ::testing::StartsWith("<file-outline path=\"we\\\"ird\\\\name.go\">\n"));
}

TEST(FoldedHelpersTest, PathInsideRoot) {
  struct Case {
    const char* path;
    bool inside;
  };
  // Whole path components decide, not text prefixes: `/wsx` merely starts like the root, and `..a`
  // is an ordinary name that does not climb out of it.
  const Case cases[] = {{"/ws", true}, {"/ws/a/b.go", true}, {"/ws/..a", true}, {"/wsx/a", false}, {"/a", false}, {"/", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPathInside("/ws", c.path), c.inside) << c.path;
}

TEST(FoldedHelpersTest, FallbackOutlineStopsAtEightyLines) {
  std::string src;
  for (int i = 0; i < 100; ++i) src += "const  x" + std::to_string(i) + " = 1\n";
  auto lines = FallbackOutline(src);
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines[0], "const x0 = 1 line 1");
  EXPECT_EQ(lines[79], "const x79 = 1 line 80");
  EXPECT_EQ(CompactWhitespace("  a \t b\n\nc "), "a b c");
}

}  // namespace
}  // namespace quorvane::context
