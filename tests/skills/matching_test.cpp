/*
 * Checks what can be done with a loaded skill table: matching prompts and files against triggers,
 * listing skills, bounding a session's tools, and switching, creating or deleting skills. A test
 * writes skill files, loads the fixture's manager, and then works on that one manager. Overrides
 * have to come after a load, since a reload drops them, while active tool scopes outlive it.
 * Intent patterns are compiled when a prompt first needs them, and some tests follow this through
 * the captured log. The last tests change the workspace's files through the manager and check the
 * disk as well.
 */
#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "skills/skill.hpp"
#include "support/fixtures.hpp"

namespace quorvane::skills {
namespace {

namespace fs = std::filesystem;

// The manager is kept as a member so that helpers and tests share it. Tests reload with
// m->LoadSkills(), because calling Load again would replace the manager and lose its scopes.
struct Fixture {
  test::TempDir ws{"qv-skills-ws"};
  test::TempDir global{"qv-skills-global"};
  std::unique_ptr<Manager> m;
  // Returns void so that ASSERT can be used. A failure leaves this function but not the calling
  // test.
  void Load() {
    m = std::make_unique<Manager>(ws.path(), global.path());
    ASSERT_TRUE(m->LoadSkills().has_value());
  }
  // Gives names, not table keys, sorted so that the result doesn't depend on match order.
  // Duplicates are kept, which the root rule test needs for its count.
  std::vector<std::string> Matches(std::string_view prompt, const std::vector<std::string>& files = {}) {
    std::vector<std::string> out;
    for (const auto& r : m->FindApplicableSkills(prompt, files)) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The type of the second argument picks the overload: a file list gives all matching names, a
  // single name gives a yes or no.
  bool Matches(std::string_view prompt, const std::string& name, const std::vector<std::string>& files = {}) {
    auto v = Matches(prompt, files);
    return std::find(v.begin(), v.end(), name) != v.end();
  }
};

TEST(SkillMatching, TriggersAndVisibilities) {
  Fixture f;
  f.ws.Write(".quorvane/skills/gopher/SKILL.md", "---\ntriggers:\n  pathPatterns: ['**/*.go']\n---\nb");
  f.ws.Write(".quorvane/skills/rooted/SKILL.md", "---\ntriggers:\n  pathPatterns: ['src/*.rs']\n---\nb");
  // The first pattern doesn't compile and the second does. The bad one must not cost the skill its
  // good one.
  f.ws.Write(".quorvane/skills/broken/SKILL.md",
             "---\ntriggers:\n  intentPatterns: ['(unclosed', 'fine.*here']\n---\nb");
  f.ws.Write(".quorvane/skills/quiet/SKILL.md", "---\ntriggers:\n  keywords: [quietword]\n---\nb");
  f.ws.Write(".quorvane/skills/named/SKILL.md", "---\ntriggers:\n  keywords: [namedword]\n---\nb");
  f.Load();
  // "quiet" and "named" both have a plain keyword trigger, so any difference between them below
  // comes from the visibility set here.
  f.m->ApplyOverrides({{.name = "quiet", .visibility = "user-invocable-only"}, {.name = "named", .visibility = "name-only"}});

  struct Case {
    const char* prompt;
    std::vector<std::string> files;
    const char* skill;
    bool want;
  };
  const Case cases[] = {
      {"please VERIFY this", {}, "verify", true},             // keyword, any case
      {"Проверь результат", {}, "verify", true},              // keyword in another script
      {"could you check the work I did", {}, "verify", true},  // intent only
      {"hello there", {}, "verify", false},
      {"x", {"/deep/down/main.go"}, "gopher", true},  // "**/" on the base name
      {"x", {"main.go"}, "gopher", true},
      {"x", {}, "gopher", false},
      {"x", {"src/lib.rs"}, "rooted", true},
      {"x", {"src/a/lib.rs"}, "rooted", false},  // "*" stays within a folder
      {"this is fine over here", {}, "broken", true},
      {"(unclosed", {}, "broken", false},
      {"quietword", {}, "quiet", false},  // user-invocable-only never matches
      {"namedword", {}, "named", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.Matches(c.prompt, c.skill, c.files), c.want) << c.prompt << " / " << c.skill;
  }
  // The path relative to the workspace counts too.
  EXPECT_TRUE(f.Matches("x", "rooted", {(f.ws / "src/lib.rs").string()}));

  // A skill that no prompt can match is still listed, so that a user can find it and invoke it.
  std::vector<std::string> listed;
  for (const auto& h : f.m->ListSkillHeaders()) listed.push_back(h.name);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "quiet"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "named"), listed.end());
}

TEST(SkillMatching, RootRulesMatchEveryPromptOnceByName) {
  Fixture f;
  f.ws.Write("AGENTS.md", "rules");
  // This folder skill takes the root rule's name, so two table entries with different keys share
  // one name.
  f.ws.Write(".quorvane/skills/dup/SKILL.md", "---\nname: AGENTS.md\ntriggers:\n  keywords: ['']\n---\nb");
  f.Load();
  auto got = f.Matches("anything at all");
  // The helper doesn't remove duplicates, so a count of one shows that the manager itself gave the
  // name once.
  EXPECT_EQ(std::count(got.begin(), got.end(), "AGENTS.md"), 1);
  // Root rules are not listed as skills: only the folder skill of that name is.
  auto headers = f.m->ListSkillHeaders();
  EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.name == "AGENTS.md"; }), 1);
}

// Intent patterns are compiled once per load: a refused pattern is reported once however
// often prompts are matched, concurrent first matches agree, and a reload sees the new
// patterns and reports a refused one again.
TEST(SkillMatching, IntentPatternsCompiledOncePerLoad) {
  Fixture f;
  f.ws.Write(".quorvane/skills/intent/SKILL.md", "---\ntriggers:\n  intentPatterns: ['(bad', 'alpha.*beta']\n---\nb");
  // Capture starts before the load, so that anything logged while loading would show in the check
  // below.
  base::log::UseCapture();
  f.Load();
  EXPECT_EQ(base::log::Captured(), "");  // nothing compiled before a prompt needs it

  // One slot for each thread, so the threads write to separate elements and need no lock.
  std::vector<int> hits(4, 0);
  {
    // The threads are joined when this vector leaves the inner block. Without that block the
    // counts would be read while threads may still be writing.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < hits.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 5; ++n) hits[i] += f.Matches("ALPHA then beta", "intent") ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(hits, std::vector<int>(4, 5));
  // The pattern wants "alpha" before "beta". Both words in the other order must not match.
  EXPECT_FALSE(f.Matches("beta then alpha", "intent"));
  std::string log = base::log::Captured();
  // Newlines stand for reports. Four threads with five calls each and the one call after them make
  // 21 matches, yet the refused pattern is reported once.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("skill intent: intent pattern \"(bad\" does not compile"), std::string::npos) << log;

  f.ws.Write(".quorvane/skills/intent/SKILL.md", "---\ntriggers:\n  intentPatterns: ['(bad', 'gamma']\n---\nb");
  ASSERT_TRUE(f.m->LoadSkills().has_value());
  // This prompt fits the pattern from before the reload, so a match would mean that the old
  // compilation is still in use.
  EXPECT_FALSE(f.Matches("alpha beta", "intent"));
  EXPECT_TRUE(f.Matches("Gamma", "intent"));
  // The expected single line is the reload's own report, so this relies on the earlier Captured
  // call having handed over the first one.
  log = base::log::Captured();
  base::log::UseStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Managers whose skills hold the same patterns share one compilation: each matches its
// own patterns only (a skill of the same name with other patterns is no match), and each
// reports a refused pattern of its own.
TEST(SkillMatching, ManagersShareOnlyTheSamePatterns) {
  // "a" and "a_again" hold equal patterns, while "b" uses the same skill name with a different
  // second one. A compilation shared by name instead of by pattern would give "b" the wrong
  // matches.
  Fixture a, b, a_again;
  a.ws.Write(".quorvane/skills/intent/SKILL.md", "---\ntriggers:\n  intentPatterns: ['(bad', 'alpha.*beta']\n---\nb");
  b.ws.Write(".quorvane/skills/intent/SKILL.md", "---\ntriggers:\n  intentPatterns: ['(bad', 'gamma']\n---\nb");
  a_again.ws.Write(".quorvane/skills/intent/SKILL.md",
                   "---\ntriggers:\n  intentPatterns: ['(bad', 'alpha.*beta']\n---\nb");
  base::log::UseCapture();
  // All three are loaded before any matching starts, so the managers are alive together when
  // patterns are first compiled.
  for (Fixture* f : {&a, &b, &a_again}) f->Load();
  for (Fixture* f : {&a, &b, &a_again}) {
    const bool alpha = f != &b;
    EXPECT_EQ(f->Matches("ALPHA then beta", "intent"), alpha);
    EXPECT_EQ(f->Matches("gamma", "intent"), !alpha);
  }
  std::string log = base::log::Captured();
  base::log::UseStderr();
  // One line per manager: "a_again" reports its refused pattern too, although "a" has already had
  // the same patterns compiled.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST(SkillListings, HeadersAndManifests) {
  Fixture f;
  f.ws.Write(".quorvane/skills/mine/SKILL.md", "---\ndescription: d\n---\nb");
  fs::create_directories(f.ws / ".quorvane/skills/broken");
  f.Load();
  auto headers = f.m->ListSkillHeaders();
  // Headers come ordered by source. Neighbours are compared, so the loop starts at the second one;
  // equal sources are fine.
  for (size_t i = 1; i < headers.size(); ++i) EXPECT_LE(headers[i - 1].source, headers[i].source);
  auto verify = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.name == "verify"; });
  ASSERT_NE(verify, headers.end());
  // The hint joins both kinds of prompt trigger: the keywords first, then the intent pattern.
  EXPECT_EQ(verify->trigger_hint,
            (std::vector<std::string>{"verify", "check your work", "проверь", "верифицируй", "проверка",
                                      "(?i)(verify|validate|check).*(result|changes|task|work)"}));
  nlohmann::json j = HeaderToJson(*verify);
  // In the JSON the execution context is called "context", the same word that the project skill
  // template uses.
  EXPECT_EQ(j["context"], "fork");
  EXPECT_EQ(j["enabled"], true);

  auto manifests = f.m->ListSkillManifests();
  auto find = [&](const std::string& n) {
    return *std::find_if(manifests.begin(), manifests.end(), [&](const auto& m) { return m.Name == n; });
  };
  auto mine = find("mine");
  EXPECT_TRUE(mine.CanEdit);
  EXPECT_TRUE(mine.CanDelete);
  // For a project skill both paths name the same SKILL.md.
  EXPECT_EQ(mine.Path, mine.ContentPath);
  EXPECT_EQ(mine.Scope, "project");
  // Built-ins appear among the manifests as well but can be neither edited nor deleted.
  auto builtin = find("verify");
  EXPECT_FALSE(builtin.CanEdit);
  EXPECT_FALSE(builtin.CanDelete);
  // A diagnostic's manifest has the table key as its name, so the lookup uses the full
  // "_diagnostic_" form.
  auto diag = find("_diagnostic_missing_broken");
  EXPECT_EQ(diag.LoadStatus, "warning");
  EXPECT_EQ(diag.Visibility, "off");
}

TEST(SkillScopes, InvokedSkillBoundsTheSessionsTools) {
  Fixture f;
  f.ws.Write(".quorvane/skills/star/SKILL.md", "---\nallowed_tools: ['*']\n---\nb");
  f.ws.Write(".quorvane/skills/free/SKILL.md", "b");
  f.Load();
  // With no active scope a session may use any tool; this is the state that the later checks
  // return to.
  EXPECT_TRUE(f.m->ToolAllowedInActiveScope("s1", "write_file").allowed);
  auto scope = f.m->ActivateSkillScope("s1", "verify");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->skill_name, "verify");
  struct Case {
    const char* tool;
    bool want;
  };
  // The name is trimmed and then compared with case, so " read_file " passes and "READ_FILE"
  // doesn't. update_todos and task_boundary are missing from the tool list of "verify" and still
  // pass, as does an empty name.
  for (const Case& c : {Case{"write_file", false}, Case{"read_file", true}, Case{" read_file ", true},
                        Case{"update_todos", true}, Case{"task_boundary", true}, Case{"", true},
                        Case{"READ_FILE", false}}) {
    auto check = f.m->ToolAllowedInActiveScope("s1", c.tool);
    EXPECT_EQ(check.allowed, c.want) << c.tool;
    // The scope comes back with an allowed tool as well as with a refused one, so a caller can
    // tell which skill sets the bounds.
    ASSERT_TRUE(check.scope) << c.tool;
  }
  EXPECT_TRUE(f.m->ToolAllowedInActiveScope("s2", "write_file").allowed);  // other sessions are free

  // Scopes survive a reload.
  ASSERT_TRUE(f.m->LoadSkills().has_value());
  EXPECT_FALSE(f.m->ToolAllowedInActiveScope("s1", "write_file").allowed);

  // Activating another skill replaces the session's scope, and "*" then admits any tool name.
  ASSERT_TRUE(f.m->ActivateSkillScope("s1", "star"));
  EXPECT_TRUE(f.m->ToolAllowedInActiveScope("s1", "anything").allowed);

  // A skill without tools, or an unknown one, removes the scope.
  ASSERT_TRUE(f.m->ActivateSkillScope("s1", "verify"));
  // The empty result has a side effect: the scope of "verify" set just before is gone. It is set
  // again before the next case so that its removal can be seen too.
  EXPECT_FALSE(f.m->ActivateSkillScope("s1", "free"));
  EXPECT_FALSE(f.m->ActiveSkillScope("s1"));
  ASSERT_TRUE(f.m->ActivateSkillScope("s1", "verify"));
  EXPECT_FALSE(f.m->ActivateSkillScope("s1", "no-such"));
  EXPECT_FALSE(f.m->ActiveSkillScope("s1"));
  // A blank session name gets no scope, even with a skill that has tools.
  EXPECT_FALSE(f.m->ActivateSkillScope(" ", "verify"));

  ASSERT_TRUE(f.m->ActivateSkillScope("s1", "verify"));
  f.m->ClearSkillScope("s1");
  EXPECT_TRUE(f.m->ToolAllowedInActiveScope("s1", "write_file").allowed);
}

TEST(SkillEnabling, BySelector) {
  Fixture f;
  fs::path p = f.ws.Write(".quorvane/skills/mine/SKILL.md", "b");
  fs::create_directories(f.ws / ".quorvane/skills/broken");
  f.Load();
  // The doubled slash shows that paths are compared after cleaning them up, not as plain text.
  std::string messy = (f.ws / ".quorvane/skills//mine/SKILL.md").string();
  ASSERT_TRUE(f.m->SetEnabledBySelector("", messy, false).has_value());
  EXPECT_FALSE(f.m->Get("mine")->enabled);
  // Disabling also turns the visibility off, and enabling has to bring it back to "on", or the
  // skill would stay hidden.
  EXPECT_EQ(f.m->Get("mine")->visibility, "off");
  ASSERT_TRUE(f.m->SetEnabled("MINE", true).has_value());
  EXPECT_TRUE(f.m->Get("mine")->enabled);
  EXPECT_EQ(f.m->Get("mine")->visibility, "on");
  EXPECT_TRUE(f.m->Get("mine")->implicit_invocation);

  f.m->ApplyOverrides({{.name = "debug", .visibility = "user-invocable-only"}});
  ASSERT_TRUE(f.m->SetEnabled("debug", true).has_value());
  // Enabling replaces an "off" alone. A narrower visibility chosen before is kept, and with it the
  // lack of implicit invocation.
  EXPECT_EQ(f.m->Get("debug")->visibility, "user-invocable-only");
  EXPECT_FALSE(f.m->Get("debug")->implicit_invocation);

  // The second name is in the table, since its folder has no SKILL.md, but a diagnostic can't be
  // enabled and is reported as if it were unknown.
  for (const char* name : {"nope", "_diagnostic_missing_broken"}) {
    auto st = f.m->SetEnabled(name, true);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().message(), std::string("skill not found: ") + name);
  }
}

TEST(ProjectSkills, CreateWritesTheTemplate) {
  Fixture f;
  f.Load();
  // The folder gets the sanitized "my-cool-skill" while the display name becomes "my cool skill".
  // The empty description is replaced by a default sentence.
  auto path = f.m->CreateProjectSkill("My_Cool Skill!", "");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, f.ws / ".quorvane/skills/my-cool-skill/SKILL.md");
  EXPECT_EQ(f.ws.Read(".quorvane/skills/my-cool-skill/SKILL.md"),
            "---\n"
            "name: my-cool-skill\n"
            "display_name: 'my cool skill'\n"
            "description: 'Project-specific Quorvane skill.'\n"
            "when_to_use: 'Use when the user asks for my cool skill work in this repository.'\n"
            "allowed_tools:\n"
            "  - read_file\n"
            "context: inline\n"
            "enabled: true\n"
            "triggers:\n"
            "  keywords:\n"
            "    - my-cool-skill\n"
            "---\n"
            "# my cool skill\n"
            "\n"
            "Describe the workflow, constraints, examples, and edge cases this skill should handle.\n");

  // The description has both kinds of quote and outer blanks. Reading it back after the reload
  // shows that the blanks are trimmed and that the quoting written to the file survives the
  // parser.
  auto quoted = f.m->CreateProjectSkill("quotes", "  it's \"here\"  ");
  ASSERT_TRUE(quoted.has_value());
  ASSERT_TRUE(f.m->LoadSkills().has_value());
  EXPECT_EQ(f.m->Get("quotes")->description, "it's \"here\"");
  EXPECT_EQ(f.m->Get("my-cool-skill")->display_name, "my cool skill");

  // A different spelling that sanitizes to the same folder. It must be refused, and the file
  // already there must keep its text.
  auto again = f.m->CreateProjectSkill("my cool skill", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "project skill already exists: my-cool-skill");
  EXPECT_NE(f.ws.Read(".quorvane/skills/my-cool-skill/SKILL.md").find("Project-specific"), std::string::npos);

  // A name of 65 letters is cut to 64, and one with nothing usable becomes "skill".
  EXPECT_EQ(f.m->CreateProjectSkill(std::string(65, 'a'), "")->parent_path().filename(), std::string(64, 'a'));
  EXPECT_EQ(f.m->CreateProjectSkill("?!", "")->parent_path().filename(), "skill");
}

TEST(ProjectSkills, DeleteOnlyProjectFolders) {
  Fixture f;
  f.ws.Write(".quorvane/skills/mine/SKILL.md", "b");
  // A second file in the folder, so that the deletion below has to remove the whole folder and not
  // just SKILL.md.
  f.ws.Write(".quorvane/skills/mine/extra.txt", "x");
  f.global.Write("glob/SKILL.md", "b");
  f.ws.Write("AGENTS.md", "r");
  fs::create_directories(f.ws / ".quorvane/skills/broken");
  f.Load();
  // One name for each kind that may not be deleted: a global skill, a built-in, a root rule and a
  // diagnostic. All four are in the table, so the refusal is about their kind, not about a failed
  // lookup.
  for (const char* name : {"glob", "verify", "_root_rules_agents", "_diagnostic_missing_broken"}) {
    auto st = f.m->DeleteProjectSkill(name, "");
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().message(), "only project skills under .quorvane/skills/<name>/SKILL.md can be deleted")
        << name;
  }
  // With an empty name the path is the selector, and a path that fits no entry gives "not found"
  // with that path in the message.
  auto missing = f.m->DeleteProjectSkill("", "/no/such/SKILL.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "skill not found: /no/such/SKILL.md");
  EXPECT_TRUE(fs::exists(f.global / "glob/SKILL.md"));

  ASSERT_TRUE(f.m->DeleteProjectSkill("mine", "").has_value());
  EXPECT_FALSE(fs::exists(f.ws / ".quorvane/skills/mine"));
  // The shared parent folder must stay, since other project skills live there.
  EXPECT_TRUE(fs::exists(f.ws / ".quorvane/skills"));
}

}  // namespace
}  // namespace quorvane::skills
