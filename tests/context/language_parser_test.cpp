/*
 * Runs source texts through LanguageParser and checks the definitions, line ranges and imports it
 * reports for Go, JavaScript and TSX. The file extension picks the grammar, and a refused
 * extension fails before any definitions are given. Most tests go through MustParse and then Defs,
 * which turns the analysis into plain values that can be compared in order. The remaining tests
 * cover cancellation, very deep nesting and use after Close, where the state held by the parser
 * object matters.
 */
#include "context/language_parser.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "go_fixture.hpp"

namespace quorvane::context {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds a definition as plain values with its kind as text, so whole lists can be compared at
// once. PrintTo is found by GoogleTest and makes a failed match readable, as in "method size
// 12-12".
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

// Keeps the parser's order, so the ElementsAre checks also verify that an outer definition comes
// before the ones nested in it.
std::vector<Def> Defs(const FileAnalysis& a) {
  std::vector<Def> out;
  for (const auto& d : a.Definitions) {
    out.push_back({std::string(DefinitionKindName(d.Type)), d.Name, d.LineStart, d.LineEnd});
  }
  return out;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// caller gets an empty analysis and goes on to its own checks.
FileAnalysis MustParse(LanguageParser& p, std::string_view path, std::string_view content) {
  auto r = p.ParseDefinitions(base::Context::Background(), path, content);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : FileAnalysis{};
}

// Letter case in the extension does not matter, .jsx shares the TSX grammar, and .ts is refused
// although .tsx is accepted. A dot in a folder name is no extension, with either kind of slash:
// "pkg.v2/Makefile" gives an empty one.
TEST(LanguageParserTest, ChoosesGrammarByLowerCasedExtension) {
  struct Case {
    const char* path;
    const TSLanguage* grammar;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"main.go", GoGrammar(), ""},
      {"/src/MAIN.GO", GoGrammar(), ""},
      {"lib/app.MJS", JavaScriptGrammar(), ""},
      {"a.jsx", TsxGrammar(), ""},
      {"a.js", JavaScriptGrammar(), ""},
      {"web/app.ts", nullptr, "unsupported language for extension: .ts"},
      {"web/App.TSX", TsxGrammar(), ""},
      {"Makefile", nullptr, "unsupported language for extension: "},
      {"pkg.v2/Makefile", nullptr, "unsupported language for extension: "},
      {"pkg.v2\\Makefile", nullptr, "unsupported language for extension: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto lang = GetLanguageForFile(c.path);
    if (c.grammar) {
      ASSERT_TRUE(lang.has_value());
      // Grammars are compared by address, so each grammar function must return the same object on
      // every call.
      EXPECT_EQ(*lang, c.grammar);
    } else {
      ASSERT_FALSE(lang.has_value());
      EXPECT_EQ(lang.error().message(), c.error);
      // ParseDefinitions must pass on the same message without adding a prefix.
      LanguageParser p;
      auto r = p.ParseDefinitions(base::Context::Background(), c.path, "x");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LanguageParserTest, GoFixtureGivesTypesMethodsFunctionsAndImports) {
  LanguageParser p;
  FileAnalysis a = MustParse(p, "demo.go", kGoFixture);
  // The alias has a node type of its own and is no definition here; tree-sitter knows
  // nothing of line directives, so Shifted keeps its physical lines.
  EXPECT_THAT(Defs(a), ElementsAre(Def{"type", "A", 9, 9}, Def{"type", "B", 10, 12}, Def{"type", "Shape", 17, 19},
                                   Def{"method", "Method", 21, 24}, Def{"type", "inner", 22, 22},
                                   Def{"function", "Bodiless", 26, 26}, Def{"function", "Shifted", 29, 30}));
  // Only double quotes are removed: the raw-string path keeps its backquotes.
  EXPECT_THAT(a.Imports, ElementsAre("strings", "`fmt`"));
}

// A require call counts as an import wherever it stands, even inside a method, but only with an
// ordinary string: the variable, the template string and the dynamic import("lazy") are left out.
// The arrow function and the generator give no definitions.
TEST(LanguageParserTest, JavaScriptDefinitionsAndImports) {
  const char* src = R"js(import React from "react";
import './side-effect.css';
const fs = require('fs');
const dyn = require(name);
const tpl = require(`tpl`);
function outer() {
  function inner() {}
  return inner;
}
class Box {
  constructor() {}
  size() { return require("./size"); }
}
const arrow = () => 1;
function* gen() {}
import("lazy");
)js";
  LanguageParser p;
  FileAnalysis a = MustParse(p, "app.js", src);
  EXPECT_THAT(Defs(a), ElementsAre(Def{"function", "outer", 6, 9}, Def{"function", "inner", 7, 7},
                                   Def{"class", "Box", 10, 13}, Def{"method", "constructor", 11, 11},
                                   Def{"method", "size", 12, 12}));
  EXPECT_THAT(a.Imports, ElementsAre("react", "./side-effect.css", "fs", "./size"));
}

TEST(LanguageParserTest, JavaScriptSyntaxErrorKeepsWhatIsRecognised) {
  const char* src = "function good() {}\nfoo(1, ;\nclass Later { run() {} }\n";
  LanguageParser p;
  FileAnalysis a = MustParse(p, "broken.jsx", src);
  EXPECT_THAT(Defs(a), ElementsAre(Def{"function", "good", 1, 1}, Def{"class", "Later", 3, 3},
                                   Def{"method", "run", 3, 3}));
}

// JSX, in either kind of file, hides nothing that follows it.
TEST(LanguageParserTest, JsxFilesGiveTheirDefinitionsAfterTheMarkup) {
  struct Case {
    const char* path;
    const char* src;
  };
  // The TSX case adds type arguments and a generic class, which plain JSX does not have. Props is
  // a type alias and the callbacks have no name of their own, so none of them is in the expected
  // list.
  const Case cases[] = {
      {"View.tsx", R"(import React from "react";
type Props = { title: string };
export function View({ title }: Props) {
  return <div className="v" onClick={() => go<number>(1)}>{title}<br /></div>;
}
class After<T> {
  run(): T | undefined { return undefined; }
}
function later() { return <>{[1].map((n) => <i key={n}>{n}</i>)}</>; }
)"},
      {"View.jsx", R"(import React from "react";
export function View({ title }) {
  return <div className="v" onClick={() => go(1)}>{title}<br /></div>;
}
class After {
  run() { return undefined; }
}
function later() { return <>{[1].map((n) => <i key={n}>{n}</i>)}</>; }
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LanguageParser p;
    FileAnalysis a = MustParse(p, c.path, c.src);
    std::vector<std::string> names;
    for (const auto& d : a.Definitions) names.push_back(d.Name);
    EXPECT_THAT(names, ElementsAre("View", "After", "run", "later"));
    EXPECT_THAT(a.Imports, ElementsAre("react"));
  }
}

TEST(LanguageParserTest, CancelledParseLeavesNoTraceForTheNextFile) {
  // Large enough that tree-sitter checks for cancellation during the parse.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "function f" + std::to_string(i) + "() { return [1, 2, 3]; }\n";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the parse starts makes the outcome independent of timing.
  cancel();
  LanguageParser p;
  auto r = p.ParseDefinitions(ctx, "big.js", big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse error: context canceled");
  EXPECT_TRUE(r.error().IsCanceled());

  // The same parser, now on a short file of the other language: nothing of the
  // abandoned text may come back.
  FileAnalysis a = MustParse(p, "x.go", "package x\n\nfunc Only() {}\n");
  EXPECT_THAT(Defs(a), ElementsAre(Def{"function", "Only", 3, 3}));
  EXPECT_THAT(a.Imports, IsEmpty());
}

TEST(LanguageParserTest, DeeplyNestedBracketsAreWalkedWithoutRecursion) {
  const size_t depth = 100000;
  // The brackets make a syntax tree about 100,000 levels deep, where a walk using one call per
  // level could exhaust the stack. The function before them must still be reported.
  std::string src = "function top() {}\nx = " + std::string(depth, '[') + std::string(depth, ']') + ";\n";
  LanguageParser p;
  FileAnalysis a = MustParse(p, "deep.js", src);
  EXPECT_THAT(Defs(a), ElementsAre(Def{"function", "top", 1, 1}));
}

TEST(LanguageParserTest, ClosedParserFails) {
  LanguageParser p;
  // Closing twice must be harmless, and a later parse must return an error.
  p.Close();
  p.Close();
  EXPECT_FALSE(p.ParseDefinitions(base::Context::Background(), "a.go", "package a\n").has_value());
}

}  // namespace
}  // namespace quorvane::context
