#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "skills/front_matter.hpp"
#include "skills/skill.hpp"

namespace quorvane::skills {
namespace {

// A key no decoder reads, in a form only the general reader takes: a file with it appended
// is decoded by the general reader alone.
constexpr std::string_view kForceGeneral = "\nzz_general_only: !!str x\n";

std::variant<SkillRule, SkillFileProblem> Parse(std::string_view front_matter) {
  std::string text = "---\n" + std::string(front_matter) + "---\nbody\n";
  return ParseSkillFile("folder", "project", "/ws/.quorvane/skills/folder/SKILL.md", text);
}

std::string Describe(const std::variant<SkillRule, SkillFileProblem>& v) {
  if (const auto* p = std::get_if<SkillFileProblem>(&v)) return p->kind + ": " + p->problem;
  return "skill " + std::get<SkillRule>(v).name;
}

bool SameOutcome(const std::variant<SkillRule, SkillFileProblem>& a, const std::variant<SkillRule, SkillFileProblem>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ra = std::get_if<SkillRule>(&a)) return *ra == std::get<SkillRule>(b);
  const auto& pa = std::get<SkillFileProblem>(a);
  const auto& pb = std::get<SkillFileProblem>(b);
  return pa.kind == pb.kind && pa.problem == pb.problem;
}

// The plain reader takes exactly the forms it names and reads them as the general reader
// does; whatever it takes decodes to the same record (or the same problem) as through the
// general reader alone.
TEST(SkillFrontMatter, PlainReaderAgreesWithTheGeneralReader) {
  struct Case {
    const char* text;
    bool plain;  // the plain reader takes it
  };
  const Case cases[] = {
      {"", true},
      {"\n  \n# only a comment\n", true},
      {"name: x\ndescription: a,b [c] {d} x:y it's \"q\" a#b  two  spaces   \n", true},
      {"a:\nb: ~\nc: null\nd: Null\ne: NULL\nf:   \n", true},
      {"version: 1.10\nenabled: yes\nuser_invocable: Off\nicon: 0x1F\n", true},
      {"allowed_tools:\n  - a\n  -\n  - 'b c'\n  - null\n  - \"d\"\n", true},
      {"allowed_tools:\n- a\n- b\nname: after\n", true},
      {"k: [a, 'b,c', \"d]\", ~, e f,g]\nl: []\nm: [ ]\nn: ['']\n", true},
      {"triggers:\n  keywords: [k]\n  # note\n\n  intentPatterns:\n    - '(?i)x'\n  pathPatterns:\n  - '**/*.go'\n"
       "  contentPatterns:\nafter: 1\n",
       true},
      {"a: 'it''s'\nb: \"x 'y'\"\nc: ''\nd: '  spaced  '\ne: \"\"\n", true},
      {"name: x\r\ndescription: y\r\n", true},
      {"description: Проверь — ü ✓\n", true},
      {"when_to_use: Use when: the user asks\n", false},  // ": " inside a plain value
      {"description: a # comment\n", false},
      {"description: |\n  block\n", false},
      {"description: >\n  folded\n", false},
      {"description: &anchor x\nname: *anchor\n", false},
      {"description: !tag x\n", false},
      {"description: 'two\n  lines'\n", false},
      {"description: \"esc\\n\"\n", false},
      {"description: a\n  continued\n", false},
      {"triggers:\n  deeper:\n    keywords: [k]\n", false},
      {"'quoted': x\n", false},
      {"a: -1\n", false},
      {"a: [x, [y]]\n", false},
      {"a: [x,\n  y]\n", false},
      {"a: [x, ]\n", false},
      {"a: {b: c}\n", false},
      {"a:\n  - [x]\n", false},
      {"a: x\na: y\n", false},
      {"  a: x\n", false},
      {"- a\n", false},
      {"a: x\n...\n", false},
      {"? a\n", false},
      {"a:\tb\n", false},
      {"a: x\rb: y\n", false},
      {"\xEF\xBB\xBFname: x\n", false},
      {"a: [(?i)x]\n", false},
      {"null: x\n", false},
  };
  for (const Case& c : cases) {
    auto plain = ReadPlainFrontMatter(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (!plain) continue;
    auto general = ReadGeneralFrontMatter(c.text);
    ASSERT_TRUE(general.has_value()) << c.text;
    EXPECT_TRUE(*general == *plain) << c.text;
    auto a = Parse(c.text);
    auto b = Parse(std::string(c.text) + std::string(kForceGeneral));
    EXPECT_TRUE(SameOutcome(a, b)) << c.text << "\n" << Describe(a) << "\n" << Describe(b);
  }

  // What a plain file reads as, spelled out once.
  auto r = Parse("name: x\nallowed_tools:\n  - b\n  - a\ntriggers:\n  keywords: [k, ~]\n  intentPatterns: ['it''s']\n");
  ASSERT_TRUE(std::holds_alternative<SkillRule>(r)) << Describe(r);
  const auto& rule = std::get<SkillRule>(r);
  EXPECT_EQ(rule.name, "x");
  EXPECT_EQ(rule.allowed_tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rule.prompt_triggers.keywords, (std::vector<std::string>{"k", ""}));
  EXPECT_EQ(rule.prompt_triggers.intent_patterns, std::vector<std::string>{"it's"});
}

// A plain file with a field of the wrong shape is reported as the general reader reports
// it, with the field's position (lines count from the opening marker's line).
TEST(SkillFrontMatter, WrongShapesKeepTheirPositions) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {"description: ok\nname: [a]\n", "yaml-cpp: error at line 3, column 7: \"name\" must be a string"},
      {"triggers: [a]\n", "yaml-cpp: error at line 2, column 11: \"triggers\" must be a mapping"},
      {"triggers:\n  keywords: k\n", "yaml-cpp: error at line 3, column 13: \"keywords\" must be a list of strings"},
      {"enabled: maybe\n", "yaml-cpp: error at line 2, column 10: bad conversion"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ReadPlainFrontMatter(c.text)) << c.text;
    auto r = Parse(c.text);
    ASSERT_TRUE(std::holds_alternative<SkillFileProblem>(r)) << c.text;
    EXPECT_EQ(std::get<SkillFileProblem>(r).problem, std::string("Invalid SKILL.md YAML frontmatter: ") + c.problem)
        << c.text;
  }
}

}  // namespace
}  // namespace quorvane::skills
