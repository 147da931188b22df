/*
 * Exercises the hook manager against real files: hook definitions and scripts are written into a
 * temporary workspace, an event is fired, and the returned text or error is compared exactly. A
 * trigger reads the definitions again by itself, so most tests go straight from writing files to
 * firing, and rewriting a file between two triggers is how a change is tested. Scripts run only
 * once approved, and the approvals live in a second temporary folder that the fixture's helper and
 * the manager both point at. Matching of events and conditions is also tested directly, without
 * files.
 */
#include "agent/hooks/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"
#include "support/processes.hpp"

using namespace quorvane;
using namespace quorvane::agent::hooks;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
base::Json J(std::string_view text) { return *base::json::Parse(text); }

class HooksTest : public ::testing::Test {
 protected:
  DynamicHookManager Make(std::chrono::milliseconds timeout = kScriptTimeout) {
    // The manager gets its own WorkspaceTrust over the same two folders that Approve uses. The
    // records folder is their only link, which lets an approval given after the manager was made
    // still reach it.
    return DynamicHookManager(ws_.path(),
                              {.script_timeout = timeout, .trust = safeguard::WorkspaceTrust(ws_.path(), records_.path())});
  }
  // Writing the same name again replaces the file, which is how the tests edit a hook.
  void Hook(const std::string& name, const std::string& text) { ws_.Write(".quorvane/hooks/" + name, text); }
  fs::path Script(const std::string& rel, const std::string& body) {
    auto p = ws_.path() / rel;
    fs::create_directories(p.parent_path());
    // Mode 0755 makes the script executable.
    EXPECT_TRUE(platform::WriteFileAtomic(p, body, 0755).has_value());
    return p;
  }
  void Approve(const std::vector<fs::path>& scripts) {
    // A failed ASSERT in a helper leaves only the helper; the test goes on and then fails at the
    // script's expected output.
    ASSERT_TRUE(safeguard::WorkspaceTrust(ws_.path(), records_.path()).Trust(scripts).has_value());
  }
  // The trigger's text, or "ERR: " and the error.
  std::string Fire(DynamicHookManager& m, std::string_view event, const base::Json& input) {
    auto r = m.TriggerHooks(base::Context::Background(), event, input);
    return r ? *r : "ERR: " + r.error().message();
  }

  test::TempDir records_;
  test::TempWorkspace ws_;
};

TEST_F(HooksTest, FilesListsSinglesAndMarkdown) {
  // Three hooks should survive from these files: "first", "single" and "md". The entry "off" never
  // sets enabled, d.md has no front matter, e.txt has the wrong extension, f.yaml does not parse,
  // and sub.yaml is a folder despite its name.
  Hook("a.yaml",
       "- name: first\n  enabled: true\n  event: PreToolUse\n  action: warn\n  pattern: rm\n"
       "- name: off\n  event: PreToolUse\n  action: block\n  pattern: rm\n");
  Hook("b.yml", "name: single\nenabled: true\nevent: all\nmessage: hi\nconditions:\n"
                "  - {field: command, operator: contains, pattern: x}\n");
  // After the C++ and the YAML escapes the pattern is \.env$, a literal dot and "env" at the end
  // of the path. The text below the front matter becomes the message, with the blanks around it
  // trimmed.
  Hook("c.md",
       "---\nname: md\nenabled: true\nevent: PreToolUse\naction: block\nconditions:\n"
       "  - field: file_path\n    operator: regex_match\n    pattern: \"\\\\.env$\"\n---\n\n  Never touch env files.  \n");
  Hook("d.md", "no front matter\nname: x\n");
  Hook("e.txt", "name: ignored\nenabled: true\n");
  Hook("f.yaml", "name: [broken\n");
  ws_.Write(".quorvane/hooks/sub.yaml/inner.yaml", "name: in-folder\nenabled: true\n");

  auto m = Make();
  EXPECT_TRUE(m.ListHooks().empty());  // nothing before the first load
  base::log::UseCapture();
  // A file that does not parse is logged and passed over; loading still succeeds and the other
  // files count.
  ASSERT_TRUE(m.LoadHooks().has_value());
  std::string log = base::log::Captured();
  // Logging goes back to stderr before the checks, so that a failed ASSERT cannot leave the
  // capture on for later tests.
  base::log::UseStderr();
  EXPECT_NE(log.find("Error loading hook f.yaml: "), std::string::npos) << log;

  auto hooks = m.ListHooks();
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].Name, "first");
  EXPECT_EQ(hooks[1].Name, "single");
  EXPECT_EQ(hooks[1].Message, "hi");
  EXPECT_EQ(hooks[1].Conditions, (std::vector<Condition>{{"command", "contains", "x"}}));
  EXPECT_EQ(hooks[2].Name, "md");
  EXPECT_EQ(hooks[2].Message, "Never touch env files.");

  // The path ends in .env, so "md" blocks. "first" listens to the same event but its pattern looks
  // at commands, and this input has none.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"write_file","file_path":"config/.env"})")),
            "ERR: Hook 'md' blocked execution: Never touch env files.");
}

// A hook file is read beneath the workspace: one that is a link leading out (to a file
// of the user's, or one another project holds) is not loaded; a link to a file of the
// workspace is.
TEST_F(HooksTest, AHookFileThatLeadsOutIsNotLoaded) {
  test::TempDir elsewhere{"qv-hooks-elsewhere"};
  elsewhere.Write("outside.yaml", "name: outside\nenabled: true\nevent: all\nmessage: from outside\n");
  ws_.Write("shared/inside.yaml", "name: inside\nenabled: true\nevent: all\nmessage: from inside\n");
  // This test writes no hook through the helper, so the folder for the links has to be made first.
  fs::create_directories(ws_.path() / ".quorvane/hooks");
  fs::create_symlink(elsewhere.path() / "outside.yaml", ws_.path() / ".quorvane/hooks/a.yaml");
  // A relative target is resolved from the link's own folder: two levels up from .quorvane/hooks
  // is the workspace, so this one stays inside.
  fs::create_symlink("../../shared/inside.yaml", ws_.path() / ".quorvane/hooks/b.yaml");

  auto m = Make();
  base::log::UseCapture();
  ASSERT_TRUE(m.LoadHooks().has_value());
  const std::string log = base::log::Captured();
  base::log::UseStderr();
  auto hooks = m.ListHooks();
  ASSERT_EQ(hooks.size(), 1u) << log;
  EXPECT_EQ(hooks[0].Name, "inside");
  EXPECT_NE(log.find("Error loading hook a.yaml: "), std::string::npos) << log;
}

TEST_F(HooksTest, MatcherGroups) {
  struct Case {
    const char* matcher;
    const char* tool;
    bool fits;
  };
  // A matcher is a group name or a tool name, compared without regard to case. "edit" takes
  // apply_diff but not write_file, while "file" takes both viewing and replacing. "*" and an empty
  // matcher fit even an event without a tool; a named tool does not.
  const Case cases[] = {
      {"Bash", "execute_command", true},  {"bash", "run_command", true},
      {"bash", "write_file", false},      {"EXECUTE_COMMAND", "execute_command", true},
      {"edit", "apply_diff", true},       {"edit", "write_file", false},
      {"file", "view_file", true},        {"file", "replace_file_content", true},
      {"write", "write_to_file", true},   {"write", "read_file", false},
      {"*", "anything", true},            {"", "", true},
      {"read_file", "", false},
  };
  for (const auto& c : cases) {
    DynamicHookConfig h{.Name = "h", .Enabled = true, .Event = "PreToolUse", .Matcher = c.matcher};
    base::Json input = base::Json::object();
    // An empty name in the table leaves the key out of the input altogether.
    if (*c.tool) input["tool"] = c.tool;
    EXPECT_EQ(EventMatches("PreToolUse", input, h), c.fits) << c.matcher << " / " << c.tool;
  }
  // The event "all" fits any event name; other names have to be equal.
  DynamicHookConfig all{.Event = "all"};
  EXPECT_TRUE(EventMatches("FileChanged", J("{}"), all));
  DynamicHookConfig post{.Event = "PostToolUse"};
  EXPECT_FALSE(EventMatches("PreToolUse", J("{}"), post));
}

TEST_F(HooksTest, PatternAndConditions) {
  struct Case {
    const char* pattern;
    std::vector<Condition> conditions;
    const char* input;
    bool holds;
  };
  // Conditions, when there are some, decide alone and all must hold: "nomatch" with a condition
  // that holds fires, and "git" with one that fails does not, though the command contains git. The
  // field "command" also reads CommandLine, even when "command" is present but is a number, and
  // "file_path" also reads TargetFile. An expression that does not compile never matches, while
  // "contains" takes the same characters literally.
  const Case cases[] = {
      {"rm\\s+-rf", {}, R"({"tool":"execute_command","command":"rm -rf build"})", true},
      {"rm\\s+-rf", {}, R"({"tool":"write_file","command":"rm -rf build"})", false},  // pattern: commands only
      {"rm", {}, R"({"tool":"execute_command","command":["rm"]})", false},
      {"nomatch", {{"command", "contains", "push"}}, R"({"tool":"execute_command","command":"git push"})", true},
      {"git", {{"command", "contains", "push"}}, R"({"tool":"execute_command","command":"git pull"})", false},
      {"", {{"command", "contains", "push"}}, R"({"CommandLine":"git push"})", true},
      {"", {{"command", "contains", "push"}}, R"({"command":7,"CommandLine":"git push"})", true},
      {"", {{"file_path", "regex_match", "^src/"}}, R"({"TargetFile":"src/a.go"})", true},
      {"", {{"file_path", "regex_match", "^src/"}}, R"({"AbsolutePath":"/x/src/a.go"})", false},
      {"", {{"file_path", "regex_match", "(["}}, R"({"file_path":"(["})", false},  // bad expression
      {"", {{"file_path", "contains", "(["}}, R"({"file_path":"a(["})", true},
      {"", {{"command", "contains", "a"}, {"file_path", "contains", "b"}}, R"({"command":"a","file_path":"c"})", false},
      {"", {{"other", "contains", ""}}, R"({})", true},  // unknown field is empty text
  };
  for (const auto& c : cases) {
    DynamicHookConfig h{.Pattern = c.pattern, .Conditions = c.conditions};
    EXPECT_EQ(EvaluateConditions(J(c.input), h), c.holds) << c.pattern << " " << c.input;
  }
}

TEST_F(HooksTest, WarningsJoinAndBlocksStop) {
  // The first two literals join into a single YAML line, as the first has no line break.
  Hook("1.yaml",
       "- {name: w1, enabled: true, event: all, action: warn, message: careful,"
       "   conditions: [{field: command, operator: contains, pattern: deploy}]}\n"
       "- {name: noop, enabled: true, event: all, action: block, message: never}\n"  // no pattern: never fires
       "- {name: w2, enabled: true, event: PreToolUse, matcher: bash, action: warn, message: again, pattern: deploy}\n");
  Hook("2.yaml", "{name: stop, enabled: true, event: PreToolUse, action: block, message: no prod,"
                 " pattern: prod}\n");
  auto m = Make();
  // w1 fires through its condition; w2 through the bash matcher, which covers execute_command, and
  // its pattern. The warnings come in hook order, one to a line.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"make deploy"})")),
            "Hook Warning (w1): careful\nHook Warning (w2): again");
  // Both warnings fit this command too, but a block returns only its error and their text is
  // dropped.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"deploy prod"})")),
            "ERR: Hook 'stop' blocked execution: no prod");
  // w1 listens to every event, but without a command its condition looks at empty text and fails.
  EXPECT_EQ(Fire(m, "TaskCompleted", J(R"({"last_message":"done"})")), "");

  // The tool name is passed beside the input, which has no "tool" key; w2 still fires, so its
  // matcher sees the name.
  auto pre = m.CheckPreToolUse(base::Context::Background(), "execute_command", J(R"({"command":"deploy"})"));
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(*pre, "Hook Warning (w1): careful\nHook Warning (w2): again");

  // Edits apply at the next trigger; a deleted folder keeps the last hooks.
  Hook("2.yaml", "{name: stop, enabled: false, event: PreToolUse, action: block, pattern: prod}\n");
  // This command contains no "deploy", so only the hook that was just switched off could have
  // answered.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"prod"})")), "");
  fs::remove_all(ws_.path() / ".quorvane" / "hooks");
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"deploy"})")),
            "Hook Warning (w1): careful\nHook Warning (w2): again");
  // w1, noop and w2 remain; the disabled "stop" is not listed.
  EXPECT_EQ(m.ListHooks().size(), 3u);
}

TEST_F(HooksTest, ScriptExitsAndExactInput) {
  // Exit code 0 returns stdout, trimmed, and drops stderr. The copy of stdin goes to the script's
  // working directory, which the checks below expect to be the workspace.
  Script("hooks/ok.sh", "#!/bin/sh\ncat > \"$PWD/stdin.json\"\necho '  looks fine  '\necho noise >&2\n");
  // Output of blanks alone adds no line to the result.
  Script("hooks/quiet.sh", "#!/bin/sh\necho '   '\n");
  Script("hooks/warn.sh", "#!/bin/sh\necho ' not great ' >&2\nexit 1\n");
  // For exit codes 1 and 2 the message comes from stderr: 1 gives a warning, 2 blocks.
  Script("hooks/block.sh", "#!/bin/sh\necho 'ignored output'\necho ' tests are red ' >&2\nexit 2\n");
  // Approval has to follow the writing of the scripts, since a changed script is no longer
  // trusted.
  Approve({"hooks/ok.sh", "hooks/quiet.sh", "hooks/warn.sh", "hooks/block.sh"});
  Hook("a.yaml",
       "- {name: ok, enabled: true, event: PreToolUse, script: hooks/ok.sh}\n"
       "- {name: quiet, enabled: true, event: PreToolUse, script: hooks/quiet.sh}\n"
       "- {name: warn, enabled: true, event: PreToolUse, script: hooks/warn.sh}\n"
       "- {name: gate, enabled: true, event: PostToolUse, script: hooks/block.sh}\n");
  auto m = Make();
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","zeta":[1,{"b":2,"a":"é"}],"command":"ls"})")),
            "looks fine\nHook Warning (warn Script): not great");
  // The script gets compact JSON with the keys sorted at every level, so "zeta" moves behind
  // "tool" and "a" before "b", and nothing follows the last brace. The tool name is repeated at
  // the top.
  EXPECT_EQ(*platform::ReadFile(ws_.path() / "stdin.json"),
            R"({"event":"PreToolUse","input":{"command":"ls","tool":"execute_command","zeta":[1,{"a":"é","b":2}]},"tool":"execute_command"})");
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"x":1})")), "looks fine\nHook Warning (warn Script): not great");
  // Without a tool the key stays and holds null, so a script can rely on finding it.
  EXPECT_EQ(*platform::ReadFile(ws_.path() / "stdin.json"), R"({"event":"PreToolUse","input":{"x":1},"tool":null})");
  EXPECT_EQ(Fire(m, "PostToolUse", J(R"({"tool":"write_file","result":"ok"})")),
            "ERR: Hook 'gate' (Script) BLOCKED execution: tests are red");
}

TEST_F(HooksTest, MissingAndHangingScripts) {
  // The shell records its own process id and that of its background sleep. Both must be gone
  // later, so ending just the shell is not enough.
  Script("hooks/hang.sh", "#!/bin/sh\necho $$ > hang.pid\n/bin/sleep 60 &\necho $! > child.pid\nwait\n");
  Approve({"hooks/hang.sh"});
  // The limit must leave the script time to write both id files before it is stopped.
  auto m = Make(3000ms);

  // In a trusted workspace a script that is not there fails the trigger like a block.
  for (const char* path : {"hooks/absent.sh", "/nonexistent/hook.sh"}) {
    Hook("a.yaml", std::string("{name: gone, enabled: true, event: FileChanged, script: ") + path + "}\n");
    std::string gone = Fire(m, "FileChanged", J(R"({"file_path":"a.go"})"));
    EXPECT_TRUE(gone.starts_with("ERR: failed to execute hook script: ")) << gone;
  }

  Hook("a.yaml", "{name: slow, enabled: true, event: FileChanged, script: hooks/hang.sh}\n");
  // Running out of time is only a warning, unlike the missing script above and the cancelled
  // context below.
  EXPECT_EQ(Fire(m, "FileChanged", J(R"({"file_path":"a.go"})")), "Hook Warning (slow Script): timed out after 3s");
  for (const char* f : {"hang.pid", "child.pid"}) {
    auto pid = platform::ReadFile(ws_.path() / f);
    ASSERT_TRUE(pid.has_value()) << f;
    EXPECT_TRUE(test::GoneWithin(std::stoi(*pid), 5s)) << f;
  }

  // The run's context ends a script too, and that fails the trigger.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the trigger starts; the slow hook is still the one configured.
  cancel();
  auto r = m.TriggerHooks(ctx, "FileChanged", J("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to execute hook script: context canceled");
}

TEST_F(HooksTest, UntrustedScriptsAreSkippedDeclarativeHooksApply) {
  // The file "ran" is the proof of a run, apart from what the script prints.
  Script("hooks/mark.sh", "#!/bin/sh\ntouch ran\necho from-script\n");
  Hook("a.yaml",
       "- {name: w, enabled: true, event: PreToolUse, action: warn, message: hm, pattern: ls}\n"
       "- {name: s, enabled: true, event: PreToolUse, script: hooks/mark.sh}\n");
  auto m = Make();
  base::log::UseCapture();
  // The skipped guard is named in the text the caller gets back.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"ls"})")),
            "Hook Warning (w): hm\nHook 's' skipped: workspace not trusted");
  std::string log = base::log::Captured();
  base::log::UseStderr();
  EXPECT_NE(log.find("is not trusted"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ws_.path() / "ran"));

  // The same manager picks up the approval at its next trigger, with no reload call.
  Approve({"hooks/mark.sh"});
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"ls"})")),
            "Hook Warning (w): hm\nfrom-script");
  EXPECT_TRUE(fs::exists(ws_.path() / "ran"));

  // The marker must go first, or the last check would find the one left by the approved run.
  fs::remove(ws_.path() / "ran");
  Script("hooks/mark.sh", "#!/bin/sh\ntouch ran\necho changed\n");
  // The new content no longer fits the approval, so the script is skipped again. This time the
  // result does not name the skipped hook, as it did at this manager's first trigger.
  EXPECT_EQ(Fire(m, "PreToolUse", J(R"({"tool":"execute_command","command":"ls"})")), "Hook Warning (w): hm");
  EXPECT_FALSE(fs::exists(ws_.path() / "ran"));
}

}  // namespace
