/*
 * Checks ParseGo, which takes Go source text and returns either the list of definitions or one
 * error with a position. Successful results pass through Defs, which makes them comparable by
 * kind, name and line range in source order. Unlike a tolerant parse, one syntax error here
 * rejects the whole file. Reported lines follow line directives, so several tests expect numbers
 * that differ from the physical lines.
 */
#include "context/parser/go_parser.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../go_fixture.hpp"

namespace quorvane::context::parser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Def {
  std::string type;
  std::string name;
  int start;
  int end;
  bool operator==(const Def&) const = default;
  friend void PrintTo(const Def& d, std::ostream* os) {
    *os << d.type << " " << d.name << " " << d.start << "-" << d.end;
  }
};

// Kinds are compared by their printed names, so these tests also pin down the words that
// GoDefinitionKindName returns.
std::vector<Def> Defs(const std::vector<Definition>& in) {
  std::vector<Def> out;
  for (const auto& d : in) out.push_back({std::string(GoDefinitionKindName(d.Type)), d.Name, d.LineStart, d.LineEnd});
  return out;
}

TEST(ParseGoTest, FixtureTellsStructsInterfacesAndAliasesApart) {
  auto r = ParseGo(kGoFixture);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(Defs(*r), ElementsAre(Def{"type", "A", 9, 9}, Def{"struct", "B", 10, 12}, Def{"type", "Alias", 15, 15},
                                    Def{"interface", "Shape", 17, 19}, Def{"method", "Method", 21, 24},
                                    Def{"struct", "inner", 22, 22}, Def{"function", "Bodiless", 26, 26},
                                    Def{"function", "Shifted", 100, 101}));
}

TEST(ParseGoTest, TypeLinesRunFromNameToEndOfTypeExpression) {
  // A doc comment is not counted; a generic type and a parenthesised struct are
  // ordinary and "type" respectively.
  const char* src =
      "package p\n"
      "\n"
      "// List is a list.\n"
      "type List[T any] struct {\n"
      "\tnext *List[T]\n"
      "}\n"
      "type Wrapped (struct{})\n"
      "type Fn func(\n"
      "\tint,\n"
      ") error\n"
      "type Pair = struct{ a, b int }\n";
  auto r = ParseGo(src);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // An alias is told apart by its type expression like any other type.
  EXPECT_THAT(Defs(*r), ElementsAre(Def{"struct", "List", 4, 6}, Def{"type", "Wrapped", 7, 7}, Def{"type", "Fn", 8, 10},
                                    Def{"struct", "Pair", 11, 11}));
}

// A package clause with nothing after it is a valid file, so the result is an empty list and not
// an error.
TEST(ParseGoTest, PackageClauseAloneGivesNoDefinitions) {
  auto r = ParseGo("// Package p.\npackage p\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, IsEmpty());
}

TEST(ParseGoTest, SyntaxErrorsFailTheWholeFileWithAPosition) {
  struct Case {
    const char* name;
    const char* src;
    const char* message;
  };
  // Columns count from 1 and, for a bad directive, point at the faulty number: in "//line
  // f.go:3:0" the 3 is at column 13 and the 0 at column 15. In the comment-only case the text
  // takes 10 columns and the newline the 11th, so the end of the file is reported at 1:12.
  const Case cases[] = {
      {"empty", "", "parse error: 1:1: expected 'package', found 'EOF'"},
      {"comment only", "// nothing\n", "parse error: 1:12: expected 'package', found 'EOF'"},
      {"no package", "func f() {}\n", "parse error: 1:1: expected 'package', found function_declaration"},
      {"statement at top level", "package p\nx := 1\n", "parse error: 2:1: expected declaration"},
      {"import after declaration", "package p\nvar v int\nimport \"os\"\n",
       "parse error: 3:1: imports must appear before other declarations"},
      {"second package clause", "package p\npackage q\n", "parse error: 2:1: expected declaration"},
      {"bad line number", "package p\n//line f.go:x\nfunc f() {}\n", "parse error: 2:13: invalid line number: x"},
      {"line zero", "package p\n//line f.go:0\nfunc f() {}\n", "parse error: 2:13: invalid line number: 0"},
      {"column zero", "package p\n//line f.go:3:0\nfunc f() {}\n", "parse error: 2:15: invalid column number: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseGo(c.src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Malformed code: the position of the first error node, whatever the grammar calls it.
  for (const char* src : {"package p\nfunc f( {\n", "package p\n\nfunc f() {\n\treturn 1 +\n", "package p\ntype T struct {\n"}) {
    SCOPED_TRACE(src);
    auto r = ParseGo(src);
    ASSERT_FALSE(r.has_value());
    // Only the shape of the message is fixed here, since the node names come from the grammar.
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("parse error: [0-9]+:[0-9]+: .+"));
  }
}

TEST(ParseGoTest, LineDirectivesFollowTheGoScanner) {
  struct Case {
    const char* name;
    const char* directive;  // placed on line 2, before "func f() {\n}" on lines 3-4
    int start;
    int end;
  };
  const Case cases[] = {
      {"file and line", "//line gen.go:10\n", 10, 11},
      {"file, line and column", "//line gen.go:10:4\n", 10, 11},
      {"empty file name with column", "//line :20:1\n", 20, 21},
      {"not at line start", " //line gen.go:10\n", 3, 4},
      {"no colon", "//line gen.go\n", 3, 4},
      {"not a directive", "//lines gen.go:10\n", 3, 4},
      {"windows line end", "//line gen.go:10\r\n", 10, 11},
      {"block form sets the position right after it", "/*line gen.go:50*/\n", 51, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = std::string("package p\n") + c.directive + "func f() {\n}\n";
    auto r = ParseGo(src);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(Defs(*r), ElementsAre(Def{"function", "f", c.start, c.end}));
  }
  // A block directive in the middle of a line moves what follows on that line.
  auto r = ParseGo("package p\n/*line g.go:7*/type T int\nfunc f() {}\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // T follows the comment on the same line and gets 7 itself; the next line then counts on to 8.
  EXPECT_THAT(Defs(*r), ElementsAre(Def{"type", "T", 7, 7}, Def{"function", "f", 8, 8}));
}

TEST(ParseGoTest, AcceptsByteOrderMarkAndWindowsLineEnds) {
  struct Case {
    const char* name;
    const char* src;
    Def want;
  };
  // The byte order mark must not count as content before the package clause. A carriage return
  // with its newline is one line end, and it must not become part of the directive's number.
  const Case cases[] = {
      {"byte order mark", "\xef\xbb\xbfpackage p\n\nfunc F() {}\n", {"function", "F", 3, 3}},
      {"windows line ends", "package p\r\n\r\n//line x.go:10\r\nfunc F() {\r\n}\r\n", {"function", "F", 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseGo(c.src);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(Defs(*r), ElementsAre(c.want));
  }
}

TEST(ParseGoTest, DefinitionJsonLeavesOutAnEmptySignature) {
  Definition d{"Area", GoDefinitionKind::kMethod, "", 3, 5};
  // The output is compared as text, so the order of the keys matters as well as their values. An
  // empty signature leaves the key out altogether.
  EXPECT_EQ(ToJson(d).dump(), R"({"name":"Area","type":"method","line_start":3,"line_end":5})");
  d.Signature = "func()";
  EXPECT_EQ(ToJson(d).dump(), R"j({"name":"Area","type":"method","signature":"func()","line_start":3,"line_end":5})j");
}

TEST(ParseGoTest, DeeplyNestedExpressionIsHandledWithoutRecursion) {
  const size_t depth = 100000;
  std::string src = "package p\n\nvar x = " + std::string(depth, '(') + "1" + std::string(depth, ')') + "\n\nfunc F() {}\n";
  auto r = ParseGo(src);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(Defs(*r), ElementsAre(Def{"function", "F", 5, 5}));
}

}  // namespace
}  // namespace quorvane::context::parser
