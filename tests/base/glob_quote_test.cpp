// File-name patterns and quoted text.
#include <gtest/gtest.h>

#include <string>

#include "base/glob.hpp"
#include "base/text.hpp"

using namespace quorvane::base;

namespace {

enum class Want { kMatch, kNoMatch, kBad };

struct GlobCase {
  std::string pattern;
  std::string name;
  Want want;
};

}  // namespace

TEST(Glob, MatchesWholeNamesWithoutCrossingTheSeparator) {
  const GlobCase cases[] = {
      {"abc", "abc", Want::kMatch},
      {"abc", "abcd", Want::kNoMatch},
      {"", "", Want::kMatch},
      {"", "a", Want::kNoMatch},
      {"*", "abc", Want::kMatch},
      {"*", "", Want::kMatch},
      {"*", "a/b", Want::kNoMatch},
      {"*c", "abc", Want::kMatch},
      {"a*", "a", Want::kMatch},
      {"a*", "ab/c", Want::kNoMatch},
      {"a*/b", "abc/b", Want::kMatch},
      {"a*/b", "a/c/b", Want::kNoMatch},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", Want::kMatch},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", Want::kMatch},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", Want::kNoMatch},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", Want::kNoMatch},
      // The last chunk must use up the name, even when an earlier spot matched it.
      {"a*b?c*x", "abxbbxdbxebxczzx", Want::kMatch},
      {"a*b?c*x", "abxbbxdbxebxczzy", Want::kNoMatch},
      {"*x", "xxx", Want::kMatch},
      {"*.go", "main.go.bak", Want::kNoMatch},
      {"a?b", "a/b", Want::kNoMatch},
      {"a*b", "a/b", Want::kNoMatch},
      // Sets and ranges.
      {"ab[c]", "abc", Want::kMatch},
      {"ab[b-d]", "abc", Want::kMatch},
      {"ab[e-g]", "abc", Want::kNoMatch},
      {"ab[^c]", "abc", Want::kNoMatch},
      {"ab[^b-d]", "abc", Want::kNoMatch},
      {"ab[^e-g]", "abc", Want::kMatch},
      {"[\\]a]", "]", Want::kMatch},
      {"[\\-]", "-", Want::kMatch},
      {"[x\\-]", "-", Want::kMatch},
      {"[x\\-]", "z", Want::kNoMatch},
      {"[\\-x]", "x", Want::kMatch},
      // Escapes.
      {"a\\*b", "a*b", Want::kMatch},
      {"a\\*b", "ab", Want::kNoMatch},
      {"a\\*b", "axb", Want::kNoMatch},
      // One "?" or set member is one code point, not one byte.
      {"a?b", "a\xE2\x98\xBA" "b", Want::kMatch},
      {"a[^a]b", "a\xE2\x98\xBA" "b", Want::kMatch},
      {"a???b", "a\xE2\x98\xBA" "b", Want::kNoMatch},
      {"[a-\xCE\xB6]*", "\xCE\xB1", Want::kMatch},
      {"*[a-\xCE\xB6]", "A", Want::kNoMatch},
      // Malformed patterns, also where the name already failed to match before them.
      {"[]a]", "]", Want::kBad},
      {"[-]", "-", Want::kBad},
      {"[x-]", "x", Want::kBad},
      {"[-x]", "x", Want::kBad},
      {"[a-b-c]", "a", Want::kBad},
      {"\\", "a", Want::kBad},
      {"[", "a", Want::kBad},
      {"[^", "a", Want::kBad},
      {"[^bc", "a", Want::kBad},
      {"a[", "a", Want::kBad},
      {"a[", "ab", Want::kBad},
      {"a[", "x", Want::kBad},
      {"a/b[", "x", Want::kBad},
      {"a*[", "x", Want::kBad},
      {"[\xFF]", "a", Want::kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pattern " + Quote(c.pattern) + " name " + Quote(c.name));
    auto checked = GlobMatchChecked(c.pattern, c.name);
    switch (c.want) {
      case Want::kMatch:
        ASSERT_TRUE(checked.has_value()) << checked.error().message();
        EXPECT_TRUE(*checked);
        EXPECT_TRUE(GlobMatch(c.pattern, c.name));
        break;
      case Want::kNoMatch:
        ASSERT_TRUE(checked.has_value()) << checked.error().message();
        EXPECT_FALSE(*checked);
        EXPECT_FALSE(GlobMatch(c.pattern, c.name));
        break;
      case Want::kBad:
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message(), "syntax error in pattern");
        EXPECT_FALSE(GlobMatch(c.pattern, c.name));
        break;
    }
  }
}

TEST(Glob, StrayBytesInTheNameNeverReadPastItsEnd) {
  // A name cut inside a character: every operator steps over whole bytes safely.
  for (const std::string pattern : {"?", "??", "[^a]", "*", "[\xE2\x98\xBA]", "a*?"}) {
    for (const std::string& name : {std::string("\xE2\x98"), std::string("a\xF0"), std::string("\xC3")}) {
      auto r = GlobMatchChecked(pattern, name);
      EXPECT_TRUE(r.has_value()) << Quote(pattern) << " " << Quote(name);
    }
  }
  // A stray byte counts as one character.
  EXPECT_TRUE(GlobMatch("a?", "a\xFF"));
  EXPECT_FALSE(GlobMatch("a??", "a\xFF"));
}

TEST(Text, QuoteEscapesWhatWouldBreakALineOrHideABadByte) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x01\x1b[0m\x7f", R"("\x01\x1b[0m\x7f")"},
      // Well-formed characters stay; stray, cut, overlong and surrogate bytes do not.
      {"h\xC3\xA9llo \xE2\x98\xBA \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x98\xBA \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")"},
      {"ab\xE2\x98", R"("ab\xe2\x98")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\x80x", R"("\x80x")"},
      // C1 controls and the marks that reorder text show as their code points.
      {"rm -rf \xE2\x80\xAE" "fdp.exe", R"("rm -rf \u202efdp.exe")"},
      {"ls \xC2\x9B" "2J", R"("ls \u009b2J")"},
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9 \xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", R"("a\u2066b\u2069 \u200e\u200f\u061c")"},
      // So do the other invisible format characters (a zero-width space splitting "rm",
      // joiners, the soft hyphen, the byte order mark, a tag) and the line separators.
      {"r\xE2\x80\x8Bm -rf /", R"("r\u200bm -rf /")"},
      {"a\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0" "b", R"("a\u200c\u200d\u2060b")"},
      {"c\xC2\xADu\xEF\xBB\xBF" "x", R"("c\u00adu\ufeffx")"},
      {"t\xF3\xA0\x80\x81", R"("t\U000e0001")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_TRUE(ValidUTF8(Quote(c.in)));
  }
  // What may be shown as written: quotes and well-formed characters, no control byte.
  for (std::string_view s : {"", "say \"hi\" \\ bye", "h\xC3\xA9llo \xF0\x9F\x98\x80"}) EXPECT_TRUE(Printable(s)) << s;
  for (std::string_view s : {"a\nb", "\t", "\x1b[2J", "\x7f", "\xFF", "ab\xE2\x98", "x\xE2\x80\xAEy", "\xC2\x9B",
                             "\xE2\x81\xA7", "\xD8\x9C", "r\xE2\x80\x8Bm", "\xEF\xBB\xBF", "a\xE2\x80\xA8" "b"}) {
    EXPECT_FALSE(Printable(s)) << s;
  }
  // Shown: as written when printable, else quoted; ShownLines line by line.
  EXPECT_EQ(Shown("npm test"), "npm test");
  EXPECT_EQ(Shown("a\xE2\x80\xAE" "b"), R"("a\u202eb")");
  EXPECT_EQ(ShownLines("Run:\nnpm test"), "Run:\nnpm test");
  EXPECT_EQ(ShownLines("Run:\nls \xC2\x9B" "2J\n\tok"), "Run:\n\"ls \\u009b2J\"\n\"\\tok\"");
  EXPECT_EQ(ShownLines("Run:\nr\xE2\x80\x8Bm -rf x"), "Run:\n\"r\\u200bm -rf x\"");
  // Visible characters outside ASCII stay as written: accents, scripts, emoji.
  for (std::string_view s : {"caf\xC3\xA9", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(Printable(s)) << s;
  }
}
