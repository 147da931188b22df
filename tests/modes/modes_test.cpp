/*
 * Checks which tools and files a mode lets through, and how modes load from a project's
 * `.quorvane/modes.yaml`. `IsToolAllowed` is tried on plain `Mode` values, while the file limits
 * go through `ActiveMode`, which holds one conversation's choice over a shared `Manager`. The
 * manager tests write the modes file into a temporary workspace, build a `Manager` on it and look
 * at what it holds. Reloading depends on the file's modification time, so `WriteModes` sets that
 * time explicitly and the order of the offsets within a test matters.
 */
#include "modes/modes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace quorvane::modes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Looks a mode up by slug. A miss is recorded as a failure without stopping the test, so the
// caller still gets a usable, default-made mode.
const Mode& Builtin(std::string_view slug) {
  for (const auto& m : BuiltinModes()) {
    if (m.Slug == slug) return m;
  }
  // Static, because the function returns a reference that must outlive the call.
  static Mode none;
  ADD_FAILURE() << "no built-in mode " << slug;
  return none;
}

// Writes the modes file with a modification time `offset` from now.
void WriteModes(const fs::path& ws, const std::string& text, std::chrono::seconds offset) {
  // The file appears at once with its final time, so a watcher never sees a middle state.
  auto p = ws / ".quorvane" / "modes.yaml";
  // The temporary file sits in the same folder as the final one, so the rename stays within one
  // filesystem and keeps the modification time set before it.
  auto tmp = ws / ".quorvane" / "modes.yaml.new";
  fs::create_directories(p.parent_path());
  // A fatal assertion leaves only this helper, not the calling test, and it compiles only because
  // the helper returns void.
  ASSERT_TRUE(platform::WriteFileAtomic(tmp, text).has_value());
  fs::last_write_time(tmp, fs::file_time_type::clock::now() + offset);
  fs::rename(tmp, p);
}

// Polls for about five seconds (500 tries, 10 ms apart), then looks one last time after the final
// sleep. `f` may run many times, so whatever it changes must bear repeating.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Resumes one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ModesTest, ToolTableOfTheBuiltinModes) {
  const std::vector<std::string> tools = {
      "read_file",     "write_file",   "replace_file_content", "batch_edit",   "execute_command",
      "execute_python", "start_terminal", "send_input",          "command_stop", "browser_open",
      "use_mcp_tool",  "grep_search",  "switch_mode",          "submit_plan",  "update_todos"};
  const std::set<std::string> always = {"switch_mode", "submit_plan", "update_todos"};
  const std::set<std::string> read = {"read_file"};
  const std::set<std::string> edit = {"write_file", "replace_file_content", "batch_edit"};
  const std::set<std::string> command = {"execute_command", "execute_python", "start_terminal", "send_input",
                                         "command_stop"};
  const std::set<std::string> browser = {"browser_open"};
  // `grep_search` stands with the MCP tools, not with `read_file`: the tutor below may read files
  // but is refused `grep_search`, since its row leaves this set out.
  const std::set<std::string> mcp = {"use_mcp_tool", "grep_search"};
  auto join = [](std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> out;
    for (const auto& s : sets) out.insert(s.begin(), s.end());
    return out;
  };
  // The order of the rows counts too, since row i is compared with `BuiltinModes()[i]`. A new
  // built-in mode needs its row at the same position.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"code", join({always, read, edit, command, browser, mcp})},
      {"architect", join({always, read, browser, mcp})},
      {"explorer", join({always, read, browser, mcp})},
      {"simplifier", join({always, read, edit, mcp})},
      {"auditor", join({always, read, edit, mcp})},
      {"test", join({always, read, command, mcp, edit})},
      {"silent-failure-hunter", join({always, read, edit, mcp})},
      {"pr-test-analyzer", join({always, read, command, mcp})},
      {"tutor", join({always, read, edit, command})},
  };
  // Fatal on a mismatch, because the loop indexes `BuiltinModes()` by row and could run past its
  // end.
  ASSERT_EQ(BuiltinModes().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [slug, allowed] = cases[i];
    EXPECT_EQ(BuiltinModes()[i].Slug, slug);
    for (const auto& t : tools) {
      // Each of the 9 modes is asked about each of the 15 tools, so a tool wrongly allowed fails
      // just as one wrongly refused does.
      EXPECT_EQ(IsToolAllowed(t, Builtin(slug)), allowed.contains(t)) << slug << " / " << t;
    }
  }
  // Group names that are not known grant nothing, and case matters: "READ" does not open
  // `read_file`. `update_plan` passes all the same, as it needs no group.
  Mode unknown_groups;
  unknown_groups.ToolGroups = {"everything", "READ"};
  EXPECT_FALSE(IsToolAllowed("read_file", unknown_groups));
  EXPECT_TRUE(IsToolAllowed("update_plan", unknown_groups));
}

TEST(ModesTest, BuiltinTexts) {
  EXPECT_EQ(Builtin("test").Name, "🧪 Tester");
  EXPECT_EQ(Builtin("tutor").Name, "Tutor");
  const std::string& tutor = Builtin("tutor").CustomInstructions;
  EXPECT_TRUE(tutor.starts_with("\n### Operating Rules\n"));
  EXPECT_NE(tutor.find("\n### When to Request Code\n"), std::string::npos);
  EXPECT_NE(tutor.find("\n### When to Write Code Yourself\n"), std::string::npos);
  // The rule character takes several bytes in UTF-8, so the lines are built by appending a string;
  // the fill constructor of `std::string` repeats a single char.
  std::string rule37, rule49;
  for (int i = 0; i < 37; ++i) rule37 += "─";
  for (int i = 0; i < 49; ++i) rule49 += "─";
  EXPECT_NE(tutor.find("`\n★ Insight " + rule37 +
                       "\n[2-3 key educational points about the current pattern or architecture]\n" + rule49 + "\n`\n"),
            std::string::npos);
  for (const auto& m : BuiltinModes()) {
    if (m.Slug != "tutor") {
      EXPECT_EQ(m.CustomInstructions, "") << m.Slug;
    }
  }
  // A mode without file restrictions leaves the key out of its JSON altogether; the tester has
  // some and must come back equal after the round trip.
  base::Json j = ToJson(Builtin("code"));
  EXPECT_FALSE(j.contains("file_restrictions"));
  EXPECT_TRUE(ToJson(Builtin("test")).contains("file_restrictions"));
  auto back = ModeFromJson(ToJson(Builtin("test")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Builtin("test"));
}

// A conversation's mode switches on its own: two of them over one manager each keep
// theirs, a switch is told to the manager's listener, and the tester's files are limited.
TEST(ModesManagerTest, SwitchingAndTesterRestriction) {
  test::TempWorkspace ws;
  auto m = std::make_shared<Manager>(ws.path(), ManagerOptions{.watch_interval = 0ms});
  std::vector<std::string> changes;
  m->SetOnModeChange([&](const std::string& slug) { changes.push_back(slug); });
  // Without a slug a conversation starts in "code"; the second one starts in the mode it names.
  ActiveMode one(m), other(m, "architect");
  EXPECT_EQ(one.Get().Slug, "code");
  EXPECT_EQ(one.CanAccessFile("main.go"), std::make_pair(true, std::string()));

  // A failed switch returns an error and leaves the mode as it was.
  auto bad = one.Set("nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "mode nope not found");
  EXPECT_EQ(one.Get().Slug, "code");

  ASSERT_TRUE(one.Set("test").has_value());
  // Exactly one entry: neither the failed switch to "nope" nor starting `other` in "architect" was
  // told to the listener.
  EXPECT_EQ(changes, std::vector<std::string>{"test"});
  EXPECT_EQ(other.Get().Slug, "architect");
  EXPECT_FALSE(IsToolAllowed("write_file", other.Get()));
  for (const char* ok : {"pkg/a_test.go", "README.md", "src/x.test.ts", "lib/y.test.js", "plan.resolved"}) {
    EXPECT_TRUE(one.CanAccessFile(ok).first) << ok;
  }
  // The patterns bind at the end of the name: `a_test.go` would pass, `a_test.go.bak` does not.
  // `src/x.ts` is refused although `src/x.test.ts` is allowed.
  for (const char* refused : {"main.go", "src/x.ts", "a_test.go.bak"}) {
    EXPECT_EQ(one.CanAccessFile(refused),
              std::make_pair(false, std::string("Mode 🧪 Tester is restricted to: Test files, documentation, and "
                                                "analysis reports")))
        << refused;
  }
  EXPECT_TRUE(other.CanAccessFile("main.go").first);

  // A context carries one run's mode to the tools; one without reads as "code".
  auto carried = std::make_shared<ActiveMode>(m, "explorer");
  const base::Context ctx = WithActiveMode(base::Context::Background(), carried);
  // The context hands back the same shared object, not a copy, so a switch made through either is
  // seen by both.
  EXPECT_EQ(ActiveModeOf(ctx), carried);
  EXPECT_EQ(ModeOf(ctx).Slug, "explorer");
  EXPECT_EQ(ModeOf(base::Context::Background()).Slug, "code");
}

TEST(ModesManagerTest, CustomModesFromTheProject) {
  test::TempWorkspace ws;
  // The regex is unescaped twice: four backslashes in this literal put two in the file, and the
  // YAML double quotes turn those into one, giving `\.md$`. The second regex does not compile, on
  // purpose.
  WriteModes(ws.path(),
             "custom_modes:\n"
             "  - slug: code\n"
             "    name: Project Code\n"
             "    role_definition: You follow our house style.\n"
             "    tool_groups: [read]\n"
             "  - slug: bare\n"
             "    name: Bare\n"
             "  - slug: docs\n"
             "    name: Docs\n"
             "    tool_groups: [read, edit]\n"
             "    file_restrictions:\n"
             "      - regex: \"\\\\.md$\"\n"
             "        description: Markdown\n"
             "      - regex: \"([\"\n"
             "        description: Broken\n"
             "    unknown_key: 1\n",
             0s);
  auto m = std::make_shared<Manager>(ws.path(), ManagerOptions{.watch_interval = 0ms});
  ActiveMode active(m);
  Mode code = active.Get();
  EXPECT_EQ(code.Name, "Project Code");
  EXPECT_EQ(code.Source, "project");
  // The project's "code" takes the place of the built-in one and its groups are not merged: with
  // only `read` listed, writing is gone.
  EXPECT_FALSE(IsToolAllowed("write_file", code));
  ASSERT_TRUE(active.Set("code").has_value());
  EXPECT_EQ(active.Get().Name, "Project Code");

  // A mode without `tool_groups` keeps just the tools that need no group; a tool name the test
  // makes up is refused as well.
  ASSERT_TRUE(active.Set("bare").has_value());
  Mode bare = active.Get();
  EXPECT_TRUE(IsToolAllowed("switch_mode", bare));
  EXPECT_FALSE(IsToolAllowed("read_file", bare));
  EXPECT_FALSE(IsToolAllowed("some_mcp_tool", bare));

  ASSERT_TRUE(active.Set("docs").has_value());
  EXPECT_TRUE(active.CanAccessFile("guide.md").first);
  // The broken regex does not keep the mode from loading and matches nothing here, yet its
  // description still appears in the refusal.
  EXPECT_EQ(active.CanAccessFile("main.go"),
            std::make_pair(false, std::string("Mode Docs is restricted to: Markdown; Broken")));
}

// A project's modes file that is a link leading out of the workspace (or to a /proc
// file) defines no mode; one that leads to a file inside still does.
TEST(ModesManagerTest, AModesFileThatLeadsOutsideIsNotLoaded) {
  test::TempDir outside("qv-modes-outside");
  outside.Write("modes.yaml", "custom_modes:\n  - slug: away\n    name: Away\n");
  struct Case {
    std::function<void(const fs::path& ws)> plant;
    bool loaded;
  };
  const Case cases[] = {
      {[&](const fs::path& ws) { fs::create_symlink(outside.path() / "modes.yaml", ws / ".quorvane/modes.yaml"); },
       false},
      {[&](const fs::path& ws) {
         // A relative link is resolved from the folder that holds it, so the target is worked out
         // from `.quorvane`, not from the workspace.
         fs::create_symlink((outside.path() / "modes.yaml").lexically_relative(ws / ".quorvane"),
                            ws / ".quorvane/modes.yaml");
       },
       false},
      {[&](const fs::path& ws) {
         fs::copy_file(outside.path() / "modes.yaml", ws / "team-modes.yaml");
         // Climbs out of `.quorvane` but lands in the workspace itself, so a `..` in the target is
         // not in itself a reason to refuse.
         fs::create_symlink("../team-modes.yaml", ws / ".quorvane/modes.yaml");
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh workspace per case, with the link in place before the manager is built, since the
    // check looks at its modes straight after construction.
    test::TempWorkspace ws;
    fs::create_directories(ws.path() / ".quorvane");
    c.plant(ws.path());
    Manager m(ws.path(), {.watch_interval = 0ms});
    EXPECT_EQ(m.CustomModes().contains("away"), c.loaded) << fs::read_symlink(ws.path() / ".quorvane/modes.yaml");
  }
}

TEST(ModesManagerTest, WatcherFollowsTheFile) {
  test::TempWorkspace ws;
  WriteModes(ws.path(), "custom_modes:\n  - slug: one\n    name: One\n", -10s);
  Manager m(ws.path(), {.watch_interval = 10ms});
  int reloads = 0;
  std::mutex mu;
  m.SetOnReload([&] {
    // The listener can run on the watcher's thread while the test reads the counter, hence the
    // lock on both sides.
    std::lock_guard lock(mu);
    ++reloads;
  });
  EXPECT_TRUE(m.CustomModes().contains("one"));

  WriteModes(ws.path(), "custom_modes:\n  - slug: two\n    name: Two\n", 0s);
  ASSERT_TRUE(Eventually([&] { return m.CustomModes().contains("two"); }));
  EXPECT_FALSE(m.CustomModes().contains("one"));
  {
    std::lock_guard lock(mu);
    // The load of "one" came before the listener was set, so the single count belongs to "two".
    EXPECT_EQ(reloads, 1);  // a load is told
  }

  // A file whose time goes backwards is not read again; a deleted file leaves the last
  // modes in force. The watcher's look at the file, made here, has been made once it
  // returns.
  WriteModes(ws.path(), "custom_modes:\n  - slug: three\n    name: Three\n", -5s);
  // At -5s the file is newer than the first version (-10s) but older than the one in force (0s),
  // which is the one it is measured against.
  m.ReloadIfChanged();
  EXPECT_FALSE(m.CustomModes().contains("three"));
  fs::remove(ws.path() / ".quorvane" / "modes.yaml");
  m.ReloadIfChanged();
  EXPECT_TRUE(m.CustomModes().contains("two"));
}

TEST(ModesManagerTest, BadFileWarnsOncePerVersion) {
  test::TempWorkspace ws;
  WriteModes(ws.path(), "custom_modes:\n  - slug: good\n", -10s);
  // Capture starts before the manager exists, so no warning of its watcher can go elsewhere.
  base::log::UseCapture();
  std::string log;
  {
    Manager m(ws.path(), {.watch_interval = 5ms});
    WriteModes(ws.path(), "custom_modes: [unclosed\n", 0s);
    ASSERT_TRUE(Eventually([&] {
      // Adding up works only if `Captured()` hands out each line once; a line returned twice would
      // push the count past 1.
      log += base::log::Captured();
      return Count(log, "Warning: Failed to parse .quorvane/modes.yaml: failed to parse modes config: ") == 1;
    }));
    for (int i = 0; i < 40; ++i) m.ReloadIfChanged();  // forty more looks at the same version
    log += base::log::Captured();
    EXPECT_EQ(Count(log, "Failed to parse .quorvane/modes.yaml"), 1u) << log;
    EXPECT_TRUE(m.CustomModes().contains("good"));  // the last good modes stay

    // Still broken, but with a later time (5s against 0s), so it counts as a new version and earns
    // a second warning.
    WriteModes(ws.path(), "custom_modes: {still: [bad\n", 5s);
    ASSERT_TRUE(Eventually([&] {
      log += base::log::Captured();
      return Count(log, "Failed to parse .quorvane/modes.yaml") == 2;
    }));
  }
  base::log::UseStderr();
}

}  // namespace
