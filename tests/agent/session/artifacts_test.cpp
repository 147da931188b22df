/*
 * Checks how tool calls become artifact records and how submitted plans are stored. Tables of
 * inputs go to DeriveArtifact, SafeArtifactSegment and SummarizeArtifactContent, and the results
 * are compared as exact strings. The plan test lets SubmitPlanArtifact write below a temporary
 * directory and reads the file back, then checks the records and errors that
 * BuildPlanArtifactFromPayload returns. The tests share just a constant base path, so their order
 * does not matter.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/session/artifacts.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::session {
namespace {

const std::filesystem::path kBase = "/work/proj";

// A path outside an artifacts folder is redirected: its last component goes under the base and
// session folder, and backslashes split too, so c:\docs\task.md ends as task.md there. A path
// already under .quorvane/artifacts is kept as written, even a relative one. Plain notes.md counts
// as an artifact in that folder but not elsewhere.
TEST(Artifacts, DerivedFromFileWrites) {
  struct Case {
    std::string tool, args;
    bool some;
    std::string type, title, status, path;
  } cases[] = {
      {"write_file", R"({"path": "docs/analysis_report.md"})", true, "report", "analysis_report", "proposed",
       "/work/proj/.quorvane/artifacts/s1/analysis_report.md"},
      {"write_file", R"({"path": "notes.md"})", false},
      {"write_file", R"({"path": "/w/.quorvane/artifacts/s1/notes.md"})", true, "other", "Artifact", "proposed",
       "/w/.quorvane/artifacts/s1/notes.md"},
      {"write_to_file", R"({"path": ".quorvane/artifacts/s1/notes.md"})", true, "other", "Artifact", "proposed",
       ".quorvane/artifacts/s1/notes.md"},
      {"replace_file_content", R"({"TargetFile": "x/implementation_plan.md.resolved"})", true, "implementation_plan",
       "Implementation Plan (Final)", "final", "/work/proj/.quorvane/artifacts/s1/implementation_plan.md.resolved"},
      {"write_file", R"({"path": "task_plan.md"})", true, "implementation_plan", "Implementation Plan", "proposed",
       "/work/proj/.quorvane/artifacts/s1/task_plan.md"},
      {"write_file", R"({"path": "Walkthrough.MD"})", true, "walkthrough", "Walkthrough", "proposed",
       "/work/proj/.quorvane/artifacts/s1/Walkthrough.MD"},
      {"write_file", R"({"path": "c:\\docs\\task.md"})", true, "task", "Task Checklist", "proposed",
       "/work/proj/.quorvane/artifacts/s1/task.md"},
      {"multi_replace_file_content", R"({"path": 3, "AbsolutePath": "/a/analysis.md"})", true, "other",
       "Project Analysis", "proposed", "/work/proj/.quorvane/artifacts/s1/analysis.md"},
      {"write_file", R"({"path": "data.txt.resolved"})", true, "other", "Artifact (Final)", "final",
       "/work/proj/.quorvane/artifacts/s1/data.txt.resolved"},
      {"write_file", R"({"path": "plan.txt"})", false},
      {"write_file", R"({"path": ""})", false},
      {"read_file", R"({"path": "plan.md"})", false},
      {"write_file", "not json", false},
  };
  for (const auto& c : cases) {
    auto a = DeriveArtifact(kBase, "s1", c.tool, c.args);
    ASSERT_EQ(a.has_value(), c.some) << c.args;
    if (!a) continue;
    EXPECT_EQ(a->Type, c.type) << c.args;
    EXPECT_EQ(a->Title, c.title) << c.args;
    EXPECT_EQ(a->Status, c.status) << c.args;
    EXPECT_EQ(a->Path, c.path) << c.args;
    EXPECT_EQ(a->SessionID, "s1");
    // The full file name goes into the ID, suffix included, so implementation_plan.md.resolved
    // gets an ID distinct from that of implementation_plan.md.
    EXPECT_EQ(a->ID, "s1:" + std::filesystem::path(a->Path).filename().string()) << c.args;
  }
}

// A redirected path would hold the session id as a folder name, so "../../etc" must give no
// artifact. A path that already names an artifacts folder is not built from the id and is still
// accepted.
TEST(Artifacts, SessionIdThatIsNoNameGivesNoRedirectedPath) {
  EXPECT_FALSE(DeriveArtifact(kBase, "../../etc", "write_file", R"({"path": "plan.md"})"));
  EXPECT_TRUE(DeriveArtifact(kBase, "../../etc", "write_file", R"({"path": ".quorvane/artifacts/x/plan.md"})"));
}

TEST(Artifacts, SafeSegments) {
  // A run of other characters becomes one hyphen, hyphens at the ends are dropped and letters are
  // lowered. In "Ünïcode 2" the leading Ü vanishes, while ï and the space turn into hyphens,
  // leaving n-code-2.
  struct Case {
    std::string in, want;
  } cases[] = {{"  Foo  Bar/Baz ", "foo-bar-baz"}, {"***", "artifact"}, {"", "artifact"},
               {"Design Notes!", "design-notes"}, {"a__b", "a__b"},     {"Ünïcode 2", "n-code-2"},
               {"../x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(SafeArtifactSegment(c.in), c.want) << c.in;
}

// The summary is the first line that is neither blank nor a list item, with one heading mark
// removed. The limit is 220 bytes including the dots: 300 letters keep 217, while three-byte
// characters keep 72 (216 bytes), since a 73rd would be split.
TEST(Artifacts, ContentSummaries) {
  std::string ascii300(300, 'a');
  std::string wide;  // 100 three-byte characters: 300 bytes
  for (int i = 0; i < 100; ++i) wide += "€";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"## Goal\n- step", "# Goal"},
      {"\n- a\n* b\n  \n# Title\nbody", "Title"},
      {"- only\n* items", ""},
      {ascii300, std::string(217, 'a') + "..."},
      {wide, [&] { std::string s; for (int i = 0; i < 72; ++i) s += "€"; return s + "..."; }()},
      {std::string(220, 'b'), std::string(220, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizeArtifactContent(c.in), c.want) << c.in.substr(0, 30);
}

TEST(Artifacts, SubmittedPlans) {
  test::TempDir dir;
  auto a = SubmitPlanArtifact(dir.path(), "s1", R"({"title": " My Plan ", "content": "## Goal\nDo it\n", "kind": ""})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ID, "s1:implementation_plan");
  EXPECT_EQ(a->Type, "implementation_plan");
  EXPECT_EQ(a->Title, "My Plan");
  EXPECT_EQ(a->Summary, "# Goal");
  // The record holds trimmed content, while the file ends with a newline.
  EXPECT_EQ(a->Content, "## Goal\nDo it");
  EXPECT_EQ(a->Path, (dir / ".quorvane/artifacts/s1/implementation_plan.md").string());
  EXPECT_EQ(platform::ReadFile(a->Path).value_or(""), "## Goal\nDo it\n");
  EXPECT_EQ(platform::FileMode(a->Path).value_or(0), 0600u);

  // An empty session id becomes default. The kind is turned into a segment for the ID and file
  // name but does not change Type, and a given summary is used, trimmed, in place of one derived
  // from the content.
  auto b = BuildPlanArtifactFromPayload(dir.path(), "", R"({"content": "x", "kind": "Design Notes!", "summary": " s "})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ID, "default:design-notes");
  EXPECT_EQ(b->Path, (dir / ".quorvane/artifacts/default/design-notes.md").string());
  EXPECT_EQ(b->Type, "implementation_plan");
  EXPECT_EQ(b->Title, "Implementation Plan");
  EXPECT_EQ(b->Summary, "s");
  EXPECT_EQ(b->SessionID, "default");

  // List items alone give an empty summary, so a fixed sentence stands in.
  auto c = BuildPlanArtifactFromPayload(dir.path(), "s", R"({"content": "- only a list"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Summary, "Review the implementation plan and choose how Quorvane should proceed.");

  // A session id with separators stays inside the artifacts folder.
  auto d = BuildPlanArtifactFromPayload(dir.path(), "../../x", R"({"content": "c"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Path, (dir / ".quorvane/artifacts/x/implementation_plan.md").string());

  EXPECT_EQ(BuildPlanArtifactFromPayload(dir.path(), "s", R"({"content": "   "})").error().message(),
            "submit_plan requires non-empty content");
  for (std::string bad : {"{", R"({"content": 5})", "[1]"}) {
    auto r = BuildPlanArtifactFromPayload(dir.path(), "s", bad);
    ASSERT_FALSE(r) << bad;
    // rfind with start 0 can match at the beginning alone, which makes this a prefix test and
    // leaves the detail after it open.
    EXPECT_EQ(r.error().message().rfind("invalid submit_plan arguments: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace quorvane::agent::session
