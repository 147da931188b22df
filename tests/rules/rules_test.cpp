// Scoped instruction files and project rules on temporary workspaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rules/rules.hpp"
#include "support/fixtures.hpp"

namespace quorvane::rules {
namespace {

// Redirects the log of the whole process while it lives; the destructor switches it back to stderr
// so that later tests are not affected.
class LogCapture {
 public:
  LogCapture() { base::log::UseCapture(); }
  ~LogCapture() { base::log::UseStderr(); }
  std::string Take() { return base::log::Captured(); }
};

TEST(ScopedInstructions, FolderOrderRootThenEachFilesFolders) {
  test::TempWorkspace ws;
  const std::string root = ws.path().string();
  ws.Write("AGENTS.md", "root agents\n");
  ws.Write("QUORVANE.md", "root quorvane\n");
  ws.Write("src/AGENTS.md", "src agents");
  ws.Write("src/api/QUORVANE.md", "  api quorvane  \n");
  ws.Write("docs/AGENTS.md", "docs agents");
  ws.Write("other/AGENTS.md", "never read");
  Manager m(root);

  // Blank names and files outside the root are dropped, while an absolute path beneath the root
  // counts like a relative one.
  std::vector<std::string> files = {"src/api/handler.go", "  ", "", root + "/docs/guide.md", "/elsewhere/x.go",
                                    "../outside/y.go", "src/main.go"};
  // Folders keep the order in which they are first met: the first file gives the root, src and
  // src/api, the guide adds docs, and src/main.go adds nothing new.
  EXPECT_EQ(m.ScopedDirs(files),
            (std::vector<std::string>{root, root + "/src", root + "/src/api", root + "/docs"}));

  // Texts are trimmed and headed by their path from the root, with AGENTS.md before QUORVANE.md in
  // the root folder. The file in "other" is left out because no listed file lies there.
  EXPECT_EQ(m.GetScopedInstructions(files),
            "\n\n### Scoped Project Instructions\n"
            "Instructions are ordered from broadest to nearest scope; later sections take precedence when they "
            "conflict.\n"
            "\n#### AGENTS.md\nroot agents\n"
            "\n#### QUORVANE.md\nroot quorvane\n"
            "\n#### src/AGENTS.md\nsrc agents\n"
            "\n#### src/api/QUORVANE.md\napi quorvane\n"
            "\n#### docs/AGENTS.md\ndocs agents\n");
}

TEST(ScopedInstructions, RelativeRootWorksLikeTheAbsoluteOne) {
  // Changing into the workspace is what makes the root "." refer to it.
  test::TempWorkspace ws(/*chdir=*/true);
  ws.Write("AGENTS.md", "root");
  ws.Write("src/api/AGENTS.md", "api");
  Manager m(".");
  // Results keep the relative form of the root. The absolute path to z.go maps to ".", which is
  // already listed.
  EXPECT_EQ(m.ScopedDirs({"src/api/x.go", "../other/y.go", ws.path().string() + "/z.go"}),
            (std::vector<std::string>{".", "src", "src/api"}));
  // The leading "./" does not show up in the heading, and src, which has no instruction file,
  // leaves no gap between the two sections.
  std::string text = m.GetScopedInstructions({"./src/api/x.go"});
  EXPECT_NE(text.find("\n#### AGENTS.md\nroot\n\n#### src/api/AGENTS.md\napi\n"), std::string::npos) << text;
}

TEST(ScopedInstructions, CommentOnlyFilesAddNothing) {
  test::TempWorkspace ws;
  ws.Write("AGENTS.md", "<!-- just a note\nover two lines -->\n  \n");
  Manager m(ws.path().string());
  // Once the comment and the white space are gone nothing is left, so even the section heading is
  // omitted.
  EXPECT_EQ(m.GetScopedInstructions({}), "");

  // Only the comment itself goes: the spaces on both sides stay, which gives the two spaces in
  // "keep  this".
  ws.Write("src/AGENTS.md", "keep <!-- drop --> this");
  EXPECT_EQ(m.GetScopedInstructions({"src/a.go"}),
            "\n\n### Scoped Project Instructions\n"
            "Instructions are ordered from broadest to nearest scope; later sections take precedence when they "
            "conflict.\n\n#### src/AGENTS.md\nkeep  this\n");
}

TEST(HtmlComments, Stripped) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An opening mark without an end stays as text, and so does a lone closing mark. A comment may
  // span lines or be empty.
  for (const auto& c : std::vector<Case>{
           {"a<!-- x -->b", "ab"},
           {"a<!--\nx\n-->b<!--y-->c", "abc"},
           {"a<!-- unclosed", "a<!-- unclosed"},
           {"a<!-- one --> b <!-- two", "a b <!-- two"},
           {"-->a<!---->", "-->a"},
       }) {
    EXPECT_EQ(StripHTMLComments(c.in), c.out) << c.in;
  }
}

TEST(RuleFiles, FrontMatterForms) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string body;
    bool enabled;
    std::vector<std::string> paths;
  };
  // Text without front matter is kept untrimmed, while a body after a closing fence is trimmed. A
  // missing fence is no error but gives an empty body. In the CRLF row the opening line is not
  // recognized, so its "enabled: false" has no effect.
  const std::vector<Case> cases = {
      {"no front matter", "  plain <!-- c --> body\n", true, "  plain  body\n", true, {}},
      {"full", "---\nname: Go style\npaths:\n  - \"*.go\"\n  - \"**/*.ts\"\nenabled: false\n---\n\n  Use gofmt.\n", true,
       "Use gofmt.", false, {"*.go", "**/*.ts"}},
      {"enabled unset", "---\nname: x\n---\nbody", true, "body", true, {}},
      {"empty front matter", "---\n---\nbody", true, "body", true, {}},
      {"no closing fence", "---\nname: x\nbody without end", true, "", true, {}},
      {"CRLF is no front matter", "---\r\nenabled: false\r\n---\r\nbody\r\n", true,
       "---\r\nenabled: false\r\n---\r\nbody\r\n", true, {}},
      {"invalid YAML", "---\nname: [unclosed\n---\nbody", false, "", true, {}},
      {"paths not a list", "---\npaths: \"*.go\"\n---\nbody", false, "", true, {}},
      {"enabled not a flag", "---\nenabled: maybe\n---\nbody", false, "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRule(c.text);
    // Has to stop the test on a mismatch, since the lines below read either the error or the
    // value.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().message().starts_with("invalid YAML frontmatter: ")) << r.error().message();
      continue;
    }
    EXPECT_EQ(r->Body, c.body);
    EXPECT_EQ(r->Enabled, c.enabled);
    EXPECT_EQ(r->Paths, c.paths);
  }
}

TEST(RuleMatching, GlobsAgainstBaseNames) {
  struct Case {
    // With no globs a rule applies even when no file is given; with globs at least one file has to
    // match one of them.
    std::vector<std::string> globs;
    std::vector<std::string> files;
    bool applies;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {"x.go"}, true},
      {{"*.go"}, {}, false},
      {{"*.go"}, {"README.md", "cmd/main.go"}, true},
      {{"**/*.ts"}, {"web/app.ts"}, true},
      {{"**/*.ts"}, {"deep/er/x.ts"}, true},
      {{"**/*.ts"}, {"web/app.tsx"}, false},
      {{"web/*.ts"}, {"web/app.ts"}, false},
      {{"src/**/*.ts"}, {"src/a/b.ts"}, false},
      {{"?.c"}, {"a.c"}, true},
      {{"?.c"}, {"ab.c"}, false},
      {{"[a-c]*.py"}, {"b_test.py"}, true},
      {{"[^a-c]*.py"}, {"b_test.py"}, false},
      {{"[!a-c]x"}, {"!x"}, true},
      {{"Makefile"}, {"sub/Makefile"}, true},
      {{"[unclosed", "*.md"}, {"x.md"}, true},
      {{"[unclosed"}, {"[unclosed"}, false},
      {{"\\*.go"}, {"*.go"}, true},
      {{"\\*.go"}, {"a.go"}, false},
      {{"é*.txt"}, {"élan.txt"}, true},
      {{"?lan.txt"}, {"élan.txt"}, true},
  };
  for (const auto& c : cases) {
    RuleConfig rule{.Paths = c.globs};
    EXPECT_EQ(RuleMatchesPaths(rule, c.files), c.applies)
        << (c.globs.empty() ? "<none>" : c.globs[0]) << " vs " << (c.files.empty() ? "<none>" : c.files[0]);
  }
}

TEST(ProjectRules, AppliedInNameOrderWithHeadings) {
  test::TempWorkspace ws;
  // Written out of name order, so the sorted result cannot come from the order of creation.
  ws.Write(".quorvane/rules/b-always.md", "Always applies.");
  ws.Write(".quorvane/rules/a-ts.md", "---\nname: TypeScript\npaths: [\"**/*.ts\"]\n---\nUse strict mode.\n");
  ws.Write(".quorvane/rules/c-off.md", "---\nenabled: false\n---\nNever shown.");
  ws.Write(".quorvane/rules/d-web.md", "---\npaths: [\"web/*.ts\"]\n---\nNever matches a base name.");
  // The ending is compared with case, so ".MD" does not count.
  ws.Write(".quorvane/rules/e-upper.MD", "Not a rule file.");
  ws.Write(".quorvane/rules/f-folder.md/inner.md", "A folder is not a rule file.");
  ws.Write(".quorvane/rules/notes.txt", "Not a rule file.");
  Manager m(ws.path().string());

  // The heading shows the file name even though a-ts.md has a name of its own in its front matter.
  EXPECT_EQ(m.GetRulesForFiles({"web/app.ts"}),
            "\n\n### Project-Specific Rules\n"
            "\n#### Rule: a-ts.md\nUse strict mode.\n"
            "\n#### Rule: b-always.md\nAlways applies.\n");
  // Without files a rule limited to paths does not apply, and one without paths still does.
  EXPECT_EQ(m.GetRulesForFiles({}), "\n\n### Project-Specific Rules\n\n#### Rule: b-always.md\nAlways applies.\n");
}

TEST(ProjectRules, NoFolderOrNoApplyingRuleGivesNothing) {
  test::TempWorkspace ws;
  Manager m(ws.path().string());
  EXPECT_EQ(m.GetRulesForFiles({"a.go"}), "");
  // The folder now exists and its rule is valid, but "*.ts" does not match a.go, so no heading may
  // appear either.
  ws.Write(".quorvane/rules/ts.md", "---\npaths: [\"*.ts\"]\n---\nTS only.");
  EXPECT_EQ(m.GetRulesForFiles({"a.go"}), "");
}

TEST(ProjectRules, InvalidFileIsLoggedAndOthersStillApply) {
  test::TempWorkspace ws;
  ws.Write(".quorvane/rules/a-broken.md", "---\npaths: [unclosed\n---\nbody");
  ws.Write(".quorvane/rules/b-good.md", "Good rule.");
  ws.Write("AGENTS.md", "Root instructions.");
  Manager m(ws.path().string());
  // Capture starts after the manager is built, so the logged error comes from GetRules and not
  // from the constructor.
  LogCapture log;
  // A broken rule must be reported in the log alone; standard output has to stay empty.
  testing::internal::CaptureStdout();
  std::string rules = m.GetRules();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_NE(rules.find("\n#### AGENTS.md\nRoot instructions.\n"), std::string::npos);
  // Scoped instructions come before project rules in the joined text.
  EXPECT_LT(rules.find("### Scoped Project Instructions"), rules.find("### Project-Specific Rules"));
  EXPECT_NE(rules.find("\n#### Rule: b-good.md\nGood rule.\n"), std::string::npos);
  EXPECT_EQ(rules.find("a-broken"), std::string::npos);
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Error loading rule a-broken.md: invalid YAML frontmatter: "), std::string::npos) << logged;
}

// Instruction files and rules are opened beneath the workspace: what a link takes outside
// (the process environment, a file of HOME, ".." above the root) is never read, nor what
// the read filter keeps back; a link to a file inside still loads.
TEST(ProjectFiles, NothingOutsideOrKeptBackIsRead) {
  namespace fs = std::filesystem;
  test::TempDir home("qv-rules-home");
  home.Write("credentials", "HOME-SECRET");
  test::TempWorkspace ws;
  ws.Write("docs/agents.md", "linked inside");
  ws.Write("docs/rule.md", "rule inside");
  ws.Write("kept.md", "KEPT-SECRET");
  fs::create_directories(ws.path() / "sub" / "deeper");
  fs::create_directories(ws.path() / ".quorvane" / "rules");
  fs::create_symlink("docs/agents.md", ws.path() / "AGENTS.md");
  fs::create_symlink("/proc/self/environ", ws.path() / "QUORVANE.md");
  fs::create_symlink(home.path() / "credentials", ws.path() / "sub" / "AGENTS.md");
  // A relative link is resolved from its own folder: three steps up from sub/deeper is the folder
  // holding the workspace. The link reaches the home folder only because both temporary folders
  // have the same parent.
  fs::create_symlink("../../../" + home.path().filename().string() + "/credentials",
                     ws.path() / "sub" / "deeper" / "AGENTS.md");
  fs::create_symlink("../../docs/rule.md", ws.path() / ".quorvane" / "rules" / "a.md");
  fs::create_symlink(home.path() / "credentials", ws.path() / ".quorvane" / "rules" / "b.md");
  // The link's own name passes the filter below; only its target is kept back.
  fs::create_symlink("../../kept.md", ws.path() / ".quorvane" / "rules" / "c.md");
  fs::create_symlink("../kept.md", ws.path() / "sub" / "QUORVANE.md");

  Manager m(ws.path().string());
  // The filter compares with "kept.md", so it has to be given the link's target as a path from the
  // workspace root. Given "c.md" or "sub/QUORVANE.md" it would let the text through.
  m.SetReadFilter([](const fs::path& p) { return p != "kept.md"; });
  // This file makes the root, sub and sub/deeper all count as scopes, so the instruction links in
  // them are all tried.
  const std::string all = m.GetScopedInstructions({"sub/deeper/x.go"}) + m.GetRulesForFiles({});
  // Links inside the workspace do load, so the missing secrets below are not explained by links
  // being ignored altogether.
  EXPECT_NE(all.find("linked inside"), std::string::npos) << all;
  EXPECT_NE(all.find("rule inside"), std::string::npos) << all;
  // The last two would show up if the process environment had been read through QUORVANE.md.
  for (const char* secret : {"HOME-SECRET", "KEPT-SECRET", "PATH=", "HOME="}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
}

}  // namespace
}  // namespace quorvane::rules
