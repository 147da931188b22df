/*
 * Checks how a Manager builds its skill table from built-in rows, a legacy JSON rules file, global
 * skill folders, project skill folders and the workspace's AGENTS.md. A typical test writes files
 * into two temporary directories, loads, and then reads entries back by key through Get or as a
 * whole through Skills. The files have to exist before the load, because the table holds what that
 * load read. Input that can't become a skill is expected as a disabled diagnostic entry, while a
 * bad legacy file fails the whole load. Later tests load the same manager again to see that
 * changed files, overrides and read rules take effect.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "skills/skill.hpp"
#include "support/fixtures.hpp"

namespace quorvane::skills {
namespace {

namespace fs = std::filesystem;

// The workspace holds project skills under .quorvane/skills, while global skills sit directly in
// the global directory as <name>/SKILL.md. Loading is a separate step, so that a test can lay out
// its files first.
struct Fixture {
  test::TempDir ws{"qv-skills-ws"};
  test::TempDir global{"qv-skills-global"};
  // EXPECT is used because a fatal ASSERT needs a function returning void. After a failed load the
  // test therefore goes on with the manager it gets back.
  std::unique_ptr<Manager> Load() {
    auto m = std::make_unique<Manager>(ws.path(), global.path());
    EXPECT_TRUE(m->LoadSkills().has_value());
    return m;
  }
};

TEST(SkillLoading, BuiltInsLoadInOrderWithTheirTools) {
  // The size and both ends of the list are pinned. The entry counts in DiagnosticEntries and
  // LinkedSkillFolders build on the same 11, so a new built-in changes those as well.
  auto rows = PluginDevSkills();
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.front().name, "agent-reliability");
  EXPECT_EQ(rows.back().name, "document-parse");
  Fixture f;
  // Both directories are empty here, so what Get finds can come from the built-in rows alone.
  auto m = f.Load();
  auto verify = m->Get("verify");
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->type, "embedded");
  EXPECT_EQ(verify->source, "bundled");
  EXPECT_EQ(verify->scope, "bundled");
  EXPECT_EQ(verify->execution_context, "fork");
  EXPECT_TRUE(verify->implicit_invocation);
  // Sorted, with the two skill tools always allowed.
  EXPECT_EQ(verify->allowed_tools,
            (std::vector<std::string>{"command_status", "execute_command", "find_by_name", "get_diagnostics",
                                      "grep_search", "invoke_skill", "list_available_skills", "list_dir",
                                      "read_file"}));
  // For this built-in the enforcement field carries a sentence on when to load it, unlike the
  // "force" that a root rule carries.
  EXPECT_EQ(m->Get("plugin-structure")->enforcement,
            "Load when user asks about creating plugins or plugin structure.");
}

TEST(SkillLoading, SourcesOverrideInPrecedenceOrder) {
  Fixture f;
  // "debug" shares its name with a built-in and a global folder, so it tests precedence. "old" has
  // no rival, so it shows how a legacy entry itself is read.
  f.ws.Write(".agent/skills/skill-rules.json",
             R"({"debug": {"description": "legacy debug"}, "old": {"description": "old rule", "enabled": false}})");
  f.global.Write("debug/SKILL.md", "global debug body");
  // The same folder name in both places: the project's copy must replace this one.
  f.global.Write("shared/SKILL.md", "from global");
  f.ws.Write(".quorvane/skills/shared/SKILL.md", "from project");
  f.ws.Write("AGENTS.md", "be nice");
  auto m = f.Load();
  // The global folder beats the built-in, which beats the legacy entry.
  EXPECT_EQ(m->Get("debug")->source, "global");
  EXPECT_EQ(m->Get("debug")->content, "global debug body");
  EXPECT_EQ(m->Get("shared")->source, "project");
  EXPECT_EQ(m->Get("shared")->content, "from project");
  // A legacy entry starts enabled whatever it says; with no .md its description is the content.
  auto old = m->Get("old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->enabled);
  EXPECT_EQ(old->type, "legacy");
  EXPECT_EQ(old->content, "old rule");
  // A root rule is stored under a key of its own, while its name stays the file name. Looking it
  // up needs the key.
  auto agents = m->Get("_root_rules_agents");
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->name, "AGENTS.md");
  EXPECT_EQ(agents->scope, "root_rule");
  EXPECT_EQ(agents->enforcement, "force");
  EXPECT_EQ(agents->content, "be nice");
  // The pattern ".*" lets the rule match whatever the prompt says.
  EXPECT_EQ(agents->prompt_triggers.intent_patterns, std::vector<std::string>{".*"});
}

TEST(SkillLoading, LegacyContentStaysInsideItsFolder) {
  Fixture f;
  // The keys become file names: "../secret" would lead to .agent/secret.md and "a/b" to a nested
  // file. Both files are written below, so getting the description back shows that the key was
  // refused, not that the file was absent.
  f.ws.Write(".agent/skills/skill-rules.json",
             R"({"inside": {"description": "d1"}, "../secret": {"description": "d2"}, "a/b": {"description": "d3"}})");
  f.ws.Write(".agent/skills/inside.md", "inside text");
  f.ws.Write(".agent/secret.md", "must not leak");
  f.ws.Write(".agent/skills/a/b.md", "nested");
  auto m = f.Load();
  EXPECT_EQ(m->Get("inside")->content, "inside text");
  EXPECT_EQ(m->Get("../secret")->content, "d2");
  // The nested file lies inside the skills folder and is still not read, so a key with a separator
  // falls back to its description even when it doesn't climb out.
  EXPECT_EQ(m->Get("a/b")->content, "d3");
}

TEST(SkillLoading, LegacyFileFailures) {
  struct Case {
    const char* what;
    bool as_folder;
    const char* text;
    const char* prefix;
  };
  // The three rows are a path that exists but can't be read as a file, text that isn't JSON, and
  // valid JSON of the wrong shape. The last is reported as a parse failure too, since the rules
  // must be an object keyed by skill.
  for (const Case& c : {Case{"folder", true, "", "read skill rules: "},
                        Case{"bad json", false, "{not json", "parse skill rules: "},
                        Case{"array", false, "[1]", "parse skill rules: "}}) {
    Fixture f;
    // This valid global skill makes the empty-table check below meaningful: a failed load leaves
    // nothing behind, neither this skill nor the built-ins.
    f.global.Write("g/SKILL.md", "x");
    if (c.as_folder) {
      fs::create_directories(f.ws / ".agent/skills/skill-rules.json");
    } else {
      f.ws.Write(".agent/skills/skill-rules.json", c.text);
    }
    // The manager is built by hand because Fixture::Load expects success.
    Manager m(f.ws.path(), f.global.path());
    auto st = m.LoadSkills();
    ASSERT_FALSE(st.has_value()) << c.what;
    // Just the start of the message is compared; what follows it depends on the underlying error.
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << c.what << ": " << st.error().message();
    EXPECT_TRUE(m.Skills().empty()) << c.what;
  }
}

TEST(SkillLoading, SkillFileFormats) {
  struct Case {
    const char* folder;
    const char* text;
    // The key is the front matter's name if there is one, else the folder. The display name
    // doesn't follow the name: "renamed" is stored under "other" but is still shown as "renamed".
    const char* key;
    const char* display_name;
    const char* content;  // nullptr: the whole file
    bool user_invocable;
  };
  // Where both spellings of a field are given, the one with underscores wins, whichever comes
  // first: "titled" shows "First", and "camel" ends up not invocable although userInvocable is
  // true.
  const Case cases[] = {
      {"plain", "  just a body\n", "plain", "plain", "just a body", true},
      {"renamed", "---\nname: other\ndescription: d\n---\nbody\n", "other", "renamed", "body", true},
      {"titled", "---\ndisplay_name: First\ndisplayName: Second\n---\nb", "titled", "First", "b", true},
      {"camel", "---\ndisplayName: Camel\nuserInvocable: true\nuser_invocable: false\n---\nb", "camel", "Camel",
       "b", false},
      {"empty-body", "---\ndescription: d\n---\n  \n", "empty-body", "empty-body", nullptr, true},
      // The second marker is found inside a line: the YAML ends there.
      {"inline", "---\ndescription: a --- b\nmore\n", "inline", "inline", "b\nmore", true},
  };
  Fixture f;
  // All cases share one workspace and one load, so their folders and keys must differ from one
  // another and from the built-ins' names.
  for (const Case& c : cases) f.ws.Write(std::string(".quorvane/skills/") + c.folder + "/SKILL.md", c.text);
  auto m = f.Load();
  for (const Case& c : cases) {
    auto r = m->Get(c.key);
    ASSERT_TRUE(r) << c.folder;
    EXPECT_EQ(r->display_name, c.display_name) << c.folder;
    // Bodies come back trimmed: "  just a body\n" gives "just a body". If nothing but blanks
    // follows the closing marker, the content is the raw file, front matter included.
    EXPECT_EQ(r->content, c.content ? c.content : c.text) << c.folder;
    EXPECT_EQ(r->user_invocable, c.user_invocable) << c.folder;
    EXPECT_EQ(r->type, "dynamic") << c.folder;
    EXPECT_EQ(r->source, "project") << c.folder;
    EXPECT_EQ(r->execution_context, "inline") << c.folder;
    EXPECT_TRUE(r->enabled) << c.folder;
  }
  // The YAML part is cut to "description: a " at the inner marker, and the blank before the marker
  // is not part of the value.
  EXPECT_EQ(m->Get("inline")->description, "a");
}

TEST(SkillLoading, FrontMatterFields) {
  Fixture f;
  // One file with many fields set, several in conflict on purpose: a type that must be ignored,
  // two spellings of the same field, and a tool list with blanks, a repeat and an empty name.
  f.ws.Write(".quorvane/skills/full/SKILL.md",
             "---\n"
             "type: legacy\n"
             "whenToUse: ignored\n"
             "when_to_use: '  when  '\n"
             "argument_names: []\n"
             "argumentNames: [a, b]\n"
             "allowed_tools: [' read_file', list_dir, read_file, '']\n"
             "executionContext: fork\n"
             "source: team\n"
             "enabled: false\n"
             "triggers:\n"
             "  keywords: [k]\n"
             "  intentPatterns: ['(?i)x']\n"
             "  pathPatterns: ['**/*.go']\n"
             "---\n"
             "body");
  auto m = f.Load();
  auto r = m->Get("full");
  ASSERT_TRUE(r);
  // The type comes from where the skill was found, so the file's "legacy" has no effect.
  EXPECT_EQ(r->type, "dynamic");
  EXPECT_EQ(r->when_to_use, "when");
  // An empty argument_names doesn't count as given, so the camel-case spelling supplies the value
  // here.
  EXPECT_EQ(r->argument_names, (std::vector<std::string>{"a", "b"}));
  // Four names become two: " read_file" is trimmed and then equals the later read_file, the empty
  // one is dropped, and the rest is sorted.
  EXPECT_EQ(r->allowed_tools, (std::vector<std::string>{"list_dir", "read_file"}));
  EXPECT_EQ(r->execution_context, "fork");
  EXPECT_EQ(r->source, "team");
  // The scope follows the source that the file names, in place of the "project" that its location
  // would give.
  EXPECT_EQ(r->scope, "team");
  EXPECT_FALSE(r->enabled);
  // The file doesn't set this field; it is false because the skill is disabled.
  EXPECT_FALSE(r->implicit_invocation);
  EXPECT_EQ(r->prompt_triggers.keywords, std::vector<std::string>{"k"});
  EXPECT_EQ(r->file_triggers.path_patterns, std::vector<std::string>{"**/*.go"});
}

TEST(SkillLoading, DiagnosticEntries) {
  Fixture f;
  // Both folder names sanitize to "my-skill" and neither holds a SKILL.md, so their diagnostics
  // compete for the same key.
  fs::create_directories(f.ws / ".quorvane/skills/My Skill");
  fs::create_directories(f.ws / ".quorvane/skills/my_skill");
  f.ws.Write(".quorvane/skills/open/SKILL.md", "---\nname: x\nbody");
  // This is valid YAML, but description must be a string. A wrong shape is reported under the same
  // kind of key as a syntax error.
  f.ws.Write(".quorvane/skills/badyaml/SKILL.md", "---\ndescription: [1, 2]\n---\nbody");
  // A directory named SKILL.md exists but can't be read as a file, which gives the "read"
  // diagnostic and not the "missing" one.
  fs::create_directories(f.ws / ".quorvane/skills/dirfile/SKILL.md");
  // The .md extension counts in either case, so this is a misplaced skill file. The .txt file
  // beside it must leave no entry, which the total at the end confirms.
  f.global.Write("Stray.MD", "x");
  f.global.Write("notes.txt", "ignored");
  auto m = f.Load();
  const size_t builtins = 11;

  auto first = m->Get("_diagnostic_missing_my-skill");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "diagnostic");
  EXPECT_EQ(first->display_name, "Invalid project skill: My Skill");
  EXPECT_EQ(first->description, "Missing SKILL.md. Skills must use skills/<name>/SKILL.md.");
  EXPECT_EQ(first->scope, "project");
  // A diagnostic is there to be shown, not run: it is off, disabled, not invocable and has no
  // content.
  EXPECT_EQ(first->visibility, "off");
  EXPECT_EQ(first->load_status, "warning");
  EXPECT_FALSE(first->enabled);
  EXPECT_FALSE(first->user_invocable);
  EXPECT_TRUE(first->content.empty());

  // Folder order is by name: "My Skill" < "badyaml" < "dirfile" < "my_skill" < "open".
  // The misplaced global file (1), the built-ins and the first three project entries precede it.
  std::string second_key = fmt::format("_diagnostic_missing_my-skill_{}", builtins + 1 + 3 + 1);
  // 11 + 1 + 3 = 15 entries come before this one, so it is the sixteenth and its key ends in
  // "_16". The suffix depends on the load order, so a change in that order breaks this check.
  ASSERT_TRUE(m->Get(second_key)) << second_key;

  auto open = m->Get("_diagnostic_frontmatter_open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->validation_errors,
            std::vector<std::string>{"SKILL.md starts with frontmatter but does not include a closing --- marker."});
  auto yaml = m->Get("_diagnostic_yaml_badyaml");
  ASSERT_TRUE(yaml);
  ASSERT_EQ(yaml->validation_errors.size(), 1u);
  EXPECT_TRUE(yaml->validation_errors[0].starts_with("Invalid SKILL.md YAML frontmatter: "));
  auto unreadable = m->Get("_diagnostic_read_dirfile");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->display_name, "Unreadable project skill: dirfile");
  EXPECT_TRUE(unreadable->description.starts_with("Could not read SKILL.md: "));

  // The key uses the sanitized, lower-case stem. The display name and the suggested folder keep
  // the spelling found on disk.
  auto stray = m->Get("_diagnostic_misplaced_stray");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->display_name, "Misplaced skill file: Stray.MD");
  EXPECT_EQ(stray->source, "global");
  EXPECT_EQ(stray->validation_errors,
            (std::vector<std::string>{"Global skills must live at skills/<name>/SKILL.md.",
                                      "Move this file into " + (fs::path("skills") / "Stray" / "SKILL.md").string() +
                                          " to load it."}));
  // The six are two missing files, one unclosed front matter, one YAML error, one unreadable file
  // and one misplaced file.
  EXPECT_EQ(m->Skills().size(), builtins + 6);
}

TEST(SkillLoading, SanitizeSkillName) {
  // Each run of other characters turns into one hyphen, and hyphens at the ends are dropped. In
  // "Ünïcode" the first letter leaves a leading hyphen, which goes, and the "ï" leaves the one in
  // "n-code". If nothing remains, the name is "skill".
  const std::pair<const char*, const char*> cases[] = {
      {"My_Cool Skill!", "my-cool-skill"}, {"  --a__b--  ", "a-b"}, {"!!!", "skill"}, {"", "skill"},
      {"Ünïcode", "n-code"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeSkillName(in), want) << in;
  // These are 65 characters. Cutting to 64 leaves a hyphen at the end, which has to be removed
  // after the cut, so 63 letters remain.
  std::string long_name = std::string(63, 'a') + "-b";
  EXPECT_EQ(SanitizeSkillName(long_name), std::string(63, 'a'));
}

// A load after the files changed reads what is there now: a skill file read unchanged
// before is not parsed again, and a table entry reused from the last load is whole again.
TEST(SkillLoading, ReloadSeesEveryChange) {
  Fixture f;
  f.ws.Write(".quorvane/skills/same/SKILL.md", "---\nname: same\ndescription: kept\n---\nsame body");
  f.ws.Write(".quorvane/skills/edited/SKILL.md", "---\ndescription: first\n---\nfirst body");
  f.ws.Write(".quorvane/skills/gone/SKILL.md", "going");
  f.ws.Write(".quorvane/skills/broken/SKILL.md", "---\nname: x\nbody");
  // The project's "same" hides this one. The reload has to settle that again, even though neither
  // file changes.
  f.global.Write("same/SKILL.md", "global same");
  auto m = f.Load();
  ASSERT_TRUE(m->Get("gone"));
  ASSERT_TRUE(m->Get("_diagnostic_frontmatter_broken"));
  // This changes the loaded entry itself. A reload that reused the entry as it stands would keep
  // the skill disabled and off.
  m->ApplyOverrides({{.name = "same", .enabled = false, .visibility = "off"}});
  ASSERT_FALSE(m->Get("same")->enabled);

  f.ws.Write(".quorvane/skills/edited/SKILL.md", "---\ndescription: second\n---\nsecond body");
  fs::remove_all(f.ws / ".quorvane/skills/gone");
  // The repaired file also names itself "fixed", so the old diagnostic key must vanish and a key
  // unlike the folder's name must appear.
  f.ws.Write(".quorvane/skills/broken/SKILL.md", "---\nname: fixed\n---\nnow whole");
  f.ws.Write(".quorvane/skills/added/SKILL.md", "new one");
  ASSERT_TRUE(m->LoadSkills().has_value());
  auto same = m->Get("same");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->enabled);
  EXPECT_EQ(same->visibility, "on");
  EXPECT_EQ(same->description, "kept");
  EXPECT_EQ(same->source, "project");
  EXPECT_EQ(m->Get("edited")->description, "second");
  EXPECT_EQ(m->Get("edited")->content, "second body");
  EXPECT_FALSE(m->Get("gone"));
  EXPECT_FALSE(m->Get("_diagnostic_frontmatter_broken"));
  EXPECT_EQ(m->Get("fixed")->content, "now whole");
  EXPECT_EQ(m->Get("added")->content, "new one");

  // The table of the reload is the table a fresh manager reads.
  Manager fresh(f.ws.path(), f.global.path());
  ASSERT_TRUE(fresh.LoadSkills().has_value());
  // Comparing the whole tables also catches a leftover or a lost entry that the single checks
  // above don't ask for.
  EXPECT_EQ(m->Skills(), fresh.Skills());
}

// A reload takes a skill file's reading from the load before while the same file stands
// there unchanged; every change after that load is seen, even one that keeps the file's
// size and modification time, and the read rules are asked again.
TEST(SkillLoading, AReloadSeesChangesThatKeepSizeAndTime) {
  // The two texts differ in their last letter alone, so the file size can't give the change away.
  const std::string before = "---\nname: kept\ndescription: d\n---\nKEPT-TEXT-A";
  const std::string after = "---\nname: kept\ndescription: d\n---\nKEPT-TEXT-B";
  struct Case {
    const char* name;
    // The manager is passed for the case that changes its read rules, and the outside directory
    // for the one that links to it.
    std::function<void(Fixture&, Manager&, const fs::path& outside)> change;
    std::optional<std::string> content;  // none: the skill is not loaded
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Fixture&, Manager&, const fs::path&) {}, "KEPT-TEXT-A"},
      {"rewritten in place, its time set back",
       [&](Fixture& f, Manager&, const fs::path&) {
         const fs::path file = f.ws / ".quorvane/skills/kept/SKILL.md";
         const auto time = fs::last_write_time(file);
         // Opening with in and out doesn't truncate, so the same file is overwritten. The
         // temporary stream closes at the end of this statement, before the time is set back; a
         // later flush would stamp the file anew.
         std::fstream(file, std::ios::in | std::ios::out) << after;
         fs::last_write_time(file, time);
       },
       "KEPT-TEXT-B"},
      {"replaced by a file of the same size",
       [&](Fixture& f, Manager&, const fs::path&) {
         // The spare file is written inside the workspace, so that the rename below can put a
         // different file at the old path in one step.
         f.ws.Write("spare.md", after);
         fs::rename(f.ws / "spare.md", f.ws / ".quorvane/skills/kept/SKILL.md");
       },
       "KEPT-TEXT-B"},
      {"its folder swapped for a link outside the workspace",
       [&](Fixture& f, Manager&, const fs::path& outside) {
         fs::create_directories(outside / "kept");
         // The copy must come before the removal, since the folder removed next is its source. The
         // text stays the same, so the skill disappears because of where the link leads.
         fs::copy_file(f.ws / ".quorvane/skills/kept/SKILL.md", outside / "kept/SKILL.md");
         fs::remove_all(f.ws / ".quorvane/skills/kept");
         fs::create_directory_symlink(outside / "kept", f.ws / ".quorvane/skills/kept");
       },
       std::nullopt},
      {"refused by the read rules since",
       [](Fixture&, Manager& m, const fs::path&) {
         // The file is untouched here. Reusing its earlier reading without asking the new filter
         // would still load the skill.
         m.SetReadFilter([](const fs::path& p) { return p.filename() != "SKILL.md"; });
       },
       std::nullopt},
  };
  // All the files are written first, so that a single wait covers all cases instead of one wait
  // per case.
  std::vector<std::unique_ptr<Fixture>> fixtures;
  for (size_t i = 0; i < cases.size(); ++i) {
    fixtures.push_back(std::make_unique<Fixture>());
    fixtures.back()->ws.Write(".quorvane/skills/kept/SKILL.md", before);
  }
  // Files changed over a second before a load are the ones whose stamp it trusts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Fixture& f = *fixtures[i];
    SCOPED_TRACE(c.name);
    test::TempDir outside{"qv-skills-outside"};
    auto m = f.Load();
    // Shows that the first load really read the old text; without this, the later comparison could
    // pass for the wrong reason.
    ASSERT_EQ(m->Get("kept")->content, "KEPT-TEXT-A");
    c.change(f, *m, outside.path());
    ASSERT_TRUE(m->LoadSkills().has_value());
    auto got = m->Get("kept");
    // A missing skill becomes an empty optional, so one comparison covers both changed text and a
    // skill that must be gone.
    EXPECT_EQ(got ? std::optional<std::string>(got->content) : std::nullopt, c.content);
    for (const auto& [key, r] : m->Skills()) {
      // For a refused file the text must not turn up in another entry's content either, a
      // diagnostic's included.
      if (!c.content) EXPECT_EQ(r.content.find("KEPT-TEXT"), std::string::npos) << key;
    }
  }
}

// Skill folders reached through symbolic links inside the workspace load like real ones;
// a link to a file is a stray file, a dangling link neither. A project skill that leads
// outside the workspace is not loaded, only named as unreadable.
TEST(SkillLoading, LinkedSkillFolders) {
  Fixture f;
  test::TempDir elsewhere{"qv-skills-elsewhere"};
  f.ws.Write("shared/linked/SKILL.md", "through a link");
  f.ws.Write("shared/Loose.md", "a file");
  elsewhere.Write("out/SKILL.md", "---\nname: out\ndescription: from outside\n---\noutside text");
  fs::create_directories(f.ws / ".quorvane/skills");
  // A relative target is resolved from the link's own folder, so two steps up from
  // .quorvane/skills is the workspace root.
  fs::create_directory_symlink("../../shared/linked", f.ws / ".quorvane/skills/linked");
  fs::create_symlink("../../shared/Loose.md", f.ws / ".quorvane/skills/Loose.md");
  fs::create_symlink(elsewhere / "missing", f.ws / ".quorvane/skills/dangling");
  fs::create_directory_symlink(elsewhere / "out", f.ws / ".quorvane/skills/out");
  auto m = f.Load();
  ASSERT_TRUE(m->Get("linked"));
  EXPECT_EQ(m->Get("linked")->content, "through a link");
  // The recorded path goes through the link as it stands in the skills folder, not to the folder
  // it points at.
  EXPECT_EQ(m->Get("linked")->content_path, (f.ws / ".quorvane/skills/linked/SKILL.md").string());
  EXPECT_TRUE(m->Get("_diagnostic_misplaced_loose"));
  EXPECT_FALSE(m->Get("out"));
  ASSERT_TRUE(m->Get("_diagnostic_read_out"));
  EXPECT_FALSE(m->Get("_diagnostic_read_out")->enabled);
  for (const auto& [key, r] : m->Skills()) EXPECT_EQ(r.content.find("outside text"), std::string::npos) << key;
  // The three are the linked skill, the misplaced file and the unreadable "out". The dangling link
  // adds nothing.
  EXPECT_EQ(m->Skills().size(), 11u + 3);
}

TEST(SkillOverrides, EnabledAndVisibility) {
  Fixture f;
  // Legacy entries start enabled whatever the file says, so the "false" expected for "old" below
  // comes from the override.
  f.ws.Write(".agent/skills/skill-rules.json", R"({"old": {"description": "d", "enabled": false}})");
  fs::path p = f.ws.Write(".quorvane/skills/pathy/SKILL.md", "x");
  auto m = f.Load();
  // Names match in any case, and the path matches although it contains "./". For "pathy" the order
  // doesn't decide: the later entry by name loses to the earlier one by path. The last two entries
  // fit nothing in the table and don't stop the others from applying.
  m->ApplyOverrides({
      {.name = "OLD", .enabled = false},
      {.name = "verify", .enabled = true, .visibility = "off"},
      {.name = "debug", .visibility = "user-invocable-only"},
      {.name = "stuck", .enabled = false},
      {.name = "stuck", .enabled = true},  // the later one wins
      {.name = "remember", .enabled = false, .visibility = "hidden"},  // unknown word: not given
      {.content_path = (f.ws / ".quorvane/skills/./pathy/SKILL.md").string(), .enabled = true},
      {.name = "pathy", .enabled = false},  // the path wins over the name
      {.name = "_diagnostic_x", .enabled = true},
      {.name = "nobody", .enabled = false},
  });
  struct Want {
    const char* key;
    bool enabled;
    const char* visibility;
    bool implicit;
  };
  // An "off" visibility also disables, although "verify" asks for enabled. Among these rows,
  // implicit invocation is left just where a skill is both enabled and "on", so "debug" loses it
  // while staying enabled.
  for (const Want& w : {Want{"old", false, "on", false}, Want{"verify", false, "off", false},
                        Want{"debug", true, "user-invocable-only", false}, Want{"stuck", true, "on", true},
                        Want{"remember", false, "on", false}, Want{"pathy", true, "on", true},
                        Want{"research", true, "on", true}}) {
    auto r = m->Get(w.key);
    ASSERT_TRUE(r) << w.key;
    EXPECT_EQ(r->enabled, w.enabled) << w.key;
    EXPECT_EQ(r->visibility, w.visibility) << w.key;
    EXPECT_EQ(r->implicit_invocation, w.implicit) << w.key;
  }
  // Overrides survive until the next load.
  ASSERT_TRUE(m->LoadSkillsWithOverrides({{.name = "research", .enabled = false}}).has_value());
  // The new load starts from the files again, so the earlier override of "old" is gone and the
  // list given with this load is what applies.
  EXPECT_TRUE(m->Get("old")->enabled);
  EXPECT_FALSE(m->Get("research")->enabled);
}

}  // namespace
}  // namespace quorvane::skills
