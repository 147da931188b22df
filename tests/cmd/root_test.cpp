#include "cmd/root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "base/task_group.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace quorvane::cmd {
namespace {

// Records which run mode the command line chose and with what.
struct Chosen {
  // Stays empty until a run mode is called, which is how the failure test shows that none was.
  std::string mode;
  bool daemon = false;
  std::string prompt;
  CliOptions opts;
};

// The handlers hold `c` by reference, so the Chosen must outlive the returned RunModes.
// `terminals` answers for standard input and standard output together.
RunModes Recording(Chosen& c, bool terminals) {
  RunModes m;
  m.stdin_terminal = m.stdout_terminal = terminals;
  m.server = [&c](const base::Context&, CliOptions& o, bool daemon) {
    // Assigning the whole struct copies the options, so a test can still read them after
    // ExecuteRoot has returned.
    c = {"server", daemon, "", o};
    return base::Ok();
  };
  m.stdio = [&c](const base::Context&, CliOptions& o) {
    c = {"stdio", false, "", o};
    return base::Ok();
  };
  m.tui = [&c](const base::Context&, CliOptions& o) {
    c = {"tui", false, "", o};
    return base::Ok();
  };
  return m;
}

// The cases also fix precedence: --server and --daemon win over --stdio, and --stdio wins even
// when terminals are present. --daemon arrives at the same handler as --server, told apart only by
// the bool. With no words at all, terminals lead to the TUI.
TEST(ExecuteRoot, ChoosesTheRunMode) {
  struct Case {
    std::vector<std::string> args;
    bool terminals;
    std::string mode;
    bool daemon;
    std::string prompt;
  };
  const Case cases[] = {
      {{"--server", "--stdio"}, false, "server", false, ""},
      {{"--daemon", "--stdio"}, false, "server", true, ""},
      {{"--stdio"}, true, "stdio", false, ""},
      {{"--tui", "fix", "it"}, false, "tui", false, ""},
      {{}, true, "tui", false, ""},
      // Prompt words run the prompt command (commands_test.cpp).
  };
  for (const auto& c : cases) {
    // A new Chosen for each case, so a mode left from the case before cannot make this one pass.
    Chosen got;
    std::string out;
    auto st = ExecuteRoot(base::Context::Background(), "/ws", c.args, Recording(got, c.terminals), out);
    ASSERT_TRUE(st.has_value()) << c.args.size() << ": " << st.error().message();
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.daemon, c.daemon);
    EXPECT_EQ(got.prompt, c.prompt);
    // No case gives --cwd, so the folder handed to ExecuteRoot must come through unchanged.
    EXPECT_EQ(got.opts.cwd, "/ws");
  }
}

TEST(ExecuteRoot, ParsesGlobalFlags) {
  Chosen got;
  std::string out;
  ASSERT_TRUE(ExecuteRoot(base::Context::Background(), "/ws",
                          {"--stdio", "-c", "a=1,b=2", "--config", "c=3", "-i", "s1", "-s", "h:1",
                           "--port", "6000", "--approval-mode", "full", "--live", "--cwd", "/x"},
                          Recording(got, false), out)
                  .has_value());
  // -c and --config fill one list in the order typed, and a comma does not split a value:
  // "a=1,b=2" stays a single entry.
  EXPECT_EQ(got.opts.config_overrides, (std::vector<std::string>{"a=1,b=2", "c=3"}));
  EXPECT_EQ(got.opts.session_id, "s1");
  EXPECT_EQ(got.opts.server_addr, "h:1");
  EXPECT_EQ(got.opts.port, "6000");
  EXPECT_EQ(got.opts.approval_mode, "full");
  EXPECT_TRUE(got.opts.live);
  // --cwd replaces the "/ws" that was passed in.
  EXPECT_EQ(got.opts.cwd, "/x");
}

// Every case runs without terminals, which is why the empty command line fails here while the same
// words choose the TUI in ChoosesTheRunMode. The error is only returned: `out` must stay empty and
// no run mode may have been called.
TEST(ExecuteRoot, FailuresComeBackAsOneError) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const Case cases[] = {
      {{}, "non-interactive use requires `quorvane run`, `quorvane chat <prompt>`, or `quorvane mcp-server`"},
      {{"mcp-server", "--port", "1"}, "--port"},  // a root-only flag
      {{"mcp-server"}, "MCP server mode is not wired to the unified agent yet"},
      {{"--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    Chosen got;
    std::string out;
    auto st = ExecuteRoot(base::Context::Background(), "/ws", c.args, Recording(got, false), out);
    ASSERT_FALSE(st.has_value()) << c.error_part;
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    EXPECT_EQ(got.mode, "");
    EXPECT_EQ(out, "");
  }
}

// --json comes after the command's name and still takes effect, and `version` accepts a spare
// word.
TEST(ExecuteRoot, GlobalFlagsReachSubCommands) {
  Chosen got;
  std::string out;
  ASSERT_TRUE(ExecuteRoot(base::Context::Background(), "/ws", {"version", "--json", "extra"},
                          Recording(got, false), out)
                  .has_value());
  EXPECT_NE(out.find("\"version\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"executable_path\""), std::string::npos) << out;
}

// Commands make only the flags the words name; help, errors and parsed values must be
// what they are with every flag made.
TEST(ExecuteRoot, NamedFlagsParseAsEveryFlag) {
  test::TempHome home;
  // No expected text is written down, since each case only compares two parses of the same words.
  // Clusters such as "-sh", "-ih" and "-is" matter because -s and -i take a value, so the next
  // letter could be read as that value or as another flag, and both parses must decide alike.
  const std::vector<std::vector<std::string>> cases = {
      // Help, which lists every flag.
      {"--help"}, {"-h"}, {"version", "--help"}, {"version", "-h"}, {"daemon"}, {"daemon", "--help"},
      {"daemon", "status", "-h"}, {"config"}, {"config", "get", "--help"}, {"run", "--help"},
      {"checkpoint"}, {"models", "--help"}, {"mcp-server", "--help"}, {"version", "--json", "-h"},
      {"daemon", "status", "-sh"}, {"-ih"}, {"version", "--help=1"},
      // Errors.
      {"version", "--port", "5"}, {"version", "--bogus"}, {"daemon", "status", "--jsonx"}, {"daemon", "nope"},
      {"--bogus"}, {"mcp-server", "--port", "1"}, {"daemon", "logs", "-s"}, {"version", "--cwd"}, {"-s"},
      {"--port"}, {"sessions", "delete"}, {"daemon", "logs", "--json=maybe"}, {"--tui=2"}, {"-x"},
      // Values.
      {"version"}, {"version", "--json"}, {"version", "extra", "--json"}, {"version", "--", "--json"},
      {"--stdio", "-s", "h:1", "--json"}, {"--cwd", "/x", "--tui", "-i", "s2"}, {"--daemon", "--port=7"},
      {"daemon", "logs", "--cwd", "/w"}, {"daemon", "logs", "--cwd=/v", "-s", "h:2"},
      {"daemon", "status", "-s", "127.0.0.1:1"}, {"daemon", "status", "-s127.0.0.1:1"},
      {"--server", "-c", "a=1", "--config", "b=2"}, {"--stdio", "-is"}, {"--tui", "-", "-5"},
  };
  for (const auto& args : cases) {
    std::string words;
    for (const auto& a : args) words += " " + a;
    // Each parse gets its own Chosen and output string, so neither can cover for something the
    // other left out.
    Chosen named, every;
    std::string named_out, every_out;
    auto named_st = ExecuteRoot(base::Context::Background(), "/ws", args, Recording(named, false), named_out);
    auto every_st =
        detail::ExecuteRootWithEveryFlag(base::Context::Background(), "/ws", args, Recording(every, false), every_out);
    EXPECT_EQ(named_out, every_out) << words;
    // Must stop the test on a mismatch: past this line, a failed `named_st` means `every_st`
    // failed too, so both error() calls below are valid.
    ASSERT_EQ(named_st.has_value(), every_st.has_value()) << words;
    if (!named_st) {
      EXPECT_EQ(named_st.error().message(), every_st.error().message()) << words;
    }
    EXPECT_EQ(named.mode, every.mode) << words;
    EXPECT_EQ(named.daemon, every.daemon) << words;
    const CliOptions &a = named.opts, &b = every.opts;
    // The fields are listed by hand, so a field added to CliOptions has to be added to both ties
    // or a difference in it goes unseen. When no run mode was called, both sides are still default
    // options and compare equal.
    EXPECT_EQ(std::tie(a.cwd, a.session_id, a.server_addr, a.model, a.provider, a.config_overrides, a.approval_mode,
                       a.json_out, a.jsonl, a.no_color, a.live, a.port),
              std::tie(b.cwd, b.session_id, b.server_addr, b.model, b.provider, b.config_overrides, b.approval_mode,
                       b.json_out, b.jsonl, b.no_color, b.live, b.port))
        << words;
  }
}

// The first number is the limit and the second is the count received, so ExactArgs(1, 2) means one
// wanted, two given.
TEST(ArgCounts, Texts) {
  EXPECT_TRUE(ExactArgs(1, 1).has_value());
  EXPECT_EQ(ExactArgs(1, 2).error().message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(MaxArgs(1, 3).error().message(), "accepts at most 1 arg(s), received 3");
  EXPECT_EQ(MinArgs(2, 1).error().message(), "requires at least 2 arg(s), only received 1");
}

// Letter case is ignored but spaces are not trimmed: "TRUE" turns logs on while " 1" does not. A
// word outside the accepted set, such as "debug", counts as off.
TEST(DebugLogsEnabled, Words) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"TRUE", true}, {"On", true}, {"yes", true},
      {" 1", false}, {"0", false}, {"", false}, {"debug", false},
  };
  for (auto [v, want] : cases) {
    platform::env::ScopedEnv e("QUORVANE_DEBUG", std::string(v));
    EXPECT_EQ(DebugLogsEnabled(), want) << v;
  }
  // A variable that is not set is a separate case from the empty string in the table.
  platform::env::ScopedEnv unset("QUORVANE_DEBUG", std::nullopt);
  EXPECT_FALSE(DebugLogsEnabled());
}

// "sub" is relative, so it resolves only while the workspace is the current folder. Success
// changes the current folder of the whole test process, not just the returned path.
TEST(PrepareCWD, MakesAbsoluteAndMovesThere) {
  test::TempWorkspace ws(true);
  std::filesystem::create_directories(ws.path() / "sub");
  auto got = PrepareCWD("sub");
  ASSERT_TRUE(got.has_value());
  // Compared in canonical form because a temporary folder may be reached through a symbolic link,
  // while the current path is reported resolved.
  EXPECT_EQ(std::filesystem::path(*got), std::filesystem::canonical(ws.path() / "sub"));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(ws.path() / "sub"));
  EXPECT_FALSE(PrepareCWD("does-not-exist").has_value());
}

// Saved() opens a new Store on the settings file, so tests see what reached the disk rather than
// what ApplyGlobalSettings held in memory. A failed load marks the test as failed but still
// returns the store's settings.
class GlobalSettingsTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  config::Settings Saved() {
    config::Store s(home_.ProductDir() / "settings.json", {});
    EXPECT_TRUE(s.Load().has_value());
    return s.Get();
  }
};

TEST_F(GlobalSettingsTest, NoOverrideOpensNoStore) {
  // Cleared first, so the "1" read at the end can only come from ApplyGlobalSettings. The no-color
  // choice travels by environment variable, which is why no settings file should appear.
  platform::env::ScopedEnv nc("QUORVANE_NO_COLOR", std::nullopt);
  CliOptions o;
  o.no_color = true;
  ASSERT_TRUE(ApplyGlobalSettings(o).has_value());
  EXPECT_FALSE(std::filesystem::exists(home_.ProductDir() / "settings.json"));
  EXPECT_EQ(platform::env::Get("QUORVANE_NO_COLOR"), "1");
}

TEST_F(GlobalSettingsTest, OverridesAreWrittenInOrder) {
  CliOptions o;
  // Only the first "=" splits key from value, so the second entry stores "sk=x" under
  // provider.api_keys.openai. The dotted key reaches down to a single map entry.
  o.config_overrides = {"theme=light", "provider.api_keys.openai=sk=x"};
  o.provider = "openai";
  o.model = "gpt-5.4-mini";
  o.approval_mode = "auto";
  o.live = true;
  ASSERT_TRUE(ApplyGlobalSettings(o).has_value());
  auto s = Saved();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.provider.api_keys.at("openai"), "sk=x");
  EXPECT_EQ(s.provider.provider, "openai");
  EXPECT_EQ(s.provider.model, "gpt-5.4-mini");
  EXPECT_TRUE(s.auto_approval.enabled);
  EXPECT_TRUE(s.live_mode.enabled);
}

TEST_F(GlobalSettingsTest, OverrideWithoutEqualsStopsButKeepsEarlierOnes) {
  CliOptions o;
  // Overrides are applied from left to right: "theme=light" is saved, "oops" ends the work, and
  // the third entry is never reached. The model flag is not applied either.
  o.config_overrides = {"theme=light", "oops", "custom_instructions=never"};
  o.model = "quorvane-code";  // one that exists: the failed override stops it all the same
  auto st = ApplyGlobalSettings(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "--config expects key=value, got \"oops\"");
  auto s = Saved();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.custom_instructions, "");
  EXPECT_NE(s.provider.model, "quorvane-code");
}

// The real executable.
struct RunResult {
  int code;
  std::string out, err;
};

RunResult RunBinary(std::vector<std::string> args, const std::filesystem::path& home,
                    std::vector<std::string> env = {}) {
  platform::ProcessOptions o;
  o.args = {QV_BINARY};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.extra_env = {"HOME=" + home.string()};
  // The caller's variables go in after HOME, which each run gets so that the program reads and
  // writes settings under the test's folder.
  o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
  o.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  EXPECT_TRUE(r.has_value());
  // ASSERT macros need a void function, so a failed start is reported by EXPECT and returned as
  // -1, a code that also fails the caller's exit code check.
  if (!r) return {-1, "", ""};
  return {r->exit_code, r->stdout_text, r->stderr_text};
}

TEST(Binary, EntryPaths) {
  // The blocks share this home and run in order, so the theme saved by the override block is
  // already there for the runs after it.
  test::TempHome home;
  {
    auto r = RunBinary({}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "non-interactive use requires `quorvane run`, `quorvane chat <prompt>`, or `quorvane mcp-server`\n");
  }
  {
    // The way out a message offers is a command this build has.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"mcp-server"}}) {
      auto r = RunBinary(args, home.path());
      EXPECT_EQ(r.code, 1);
      // Counts the commands quoted in the message. Without the check after the loop, a message
      // that quotes none would pass with nothing tested.
      size_t named = 0;
      for (size_t at = r.err.find("`quorvane "); at != std::string::npos; at = r.err.find("`quorvane ", at + 1)) {
        const size_t end = r.err.find('`', at + 1);
        std::vector<std::string> words;
        // The 10 skips "`quorvane " with its backtick and space. From "`quorvane chat <prompt>`"
        // this leaves "chat <prompt>", the loop stops at "<", and the help asked for is that of
        // `quorvane chat`.
        std::istringstream in(r.err.substr(at + 10, end - at - 10));
        for (std::string w; in >> w;) {
          if (w.starts_with('<')) break;  // a placeholder such as <prompt>
          words.push_back(w);
        }
        std::string usage = "Usage: quorvane";
        for (const auto& w : words) usage += " " + w;
        words.push_back("--help");
        auto help = RunBinary(words, home.path());
        // The command's own help, not the root's taking its words for a prompt.
        EXPECT_EQ(help.code, 0) << r.err.substr(at, end - at + 1) << ": " << help.err;
        // The space after the usage text keeps a longer command name that merely begins the same
        // way from matching.
        EXPECT_NE(help.out.find(usage + " "), std::string::npos) << r.err.substr(at, end - at + 1) << ": " << help.out;
        ++named;
      }
      EXPECT_GT(named, 0u) << r.err;
    }
  }
  {
    auto r = RunBinary({"mcp-server"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "MCP server mode is not wired to the unified agent yet; use `quorvane daemon start` for Quorvane clients "
              "or configure MCP servers with `quorvane mcp`\n");
  }
  {
    auto r = RunBinary({"mcp-server", "--port", "1"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--port"), std::string::npos) << r.err;
  }
  {
    // The error is about the override and not about the missing terminal, so overrides are applied
    // before the TUI is tried. The valid one ahead of the broken one is still saved.
    auto r = RunBinary({"-c", "theme=light", "--config", "broken", "--tui"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "--config expects key=value, got \"broken\"\n");
    config::Store s(home.ProductDir() / "settings.json", {});
    ASSERT_TRUE(s.Load().has_value());
    EXPECT_EQ(s.Get().theme, "light");
  }
  {
    // Forced without a terminal: said on standard output, once.
    auto r = RunBinary({"--tui"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Error running Quorvane TUI: standard input is not a terminal\n");
    EXPECT_EQ(r.err, "");
  }
  {
    auto r = RunBinary({"version"}, home.path(), {"QUORVANE_DEBUG=1"});
    EXPECT_EQ(r.code, 0);
    // rfind from position 0 is a starts-with test: even with debug logs on, nothing may come
    // before the version text on standard output.
    EXPECT_EQ(r.out.rfind("Quorvane ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nexecutable: "), std::string::npos);
  }
}

// `quorvane <path> --help` for each path, eight at a time.
std::vector<RunResult> HelpOfEach(const std::vector<std::vector<std::string>>& paths, const std::filesystem::path& home) {
  // Sized up front so that tasks can write without a lock: `next++` gives each index to exactly
  // one task, and results stay in the order of `paths` whichever run ends first.
  std::vector<RunResult> out(paths.size());
  std::atomic<size_t> next{0};
  base::TaskGroup tasks("help");
  for (int i = 0; i < 8; ++i) {
    tasks.Spawn("help", [&](const base::Context&) {
      for (size_t at; (at = next++) < paths.size();) {
        std::vector<std::string> args = paths[at];
        args.push_back("--help");
        out[at] = RunBinary(args, home);
      }
    });
  }
  // The tasks use this function's locals by reference, so they must all have ended before it
  // returns.
  tasks.Join();
  return out;
}

// Walks the whole command tree through `--help`, the hidden development command too:
// every usage line starts with the command as a user types it, and words a command
// repeats read as "[WORDS...]", never as the count the parser expects.
TEST(Binary, EveryHelpNamesTheCommandAsTyped) {
  test::TempHome home;
  // Must match a whole word after the command's name. "[PROMPT...]" and "WORDS..." pass, while a
  // bare "NAME" without dots fails.
  const std::regex usage_word(R"(\[OPTIONS\]|\[SUBCOMMANDS?\]|SUBCOMMANDS?|\[[A-Z]+\.\.\.\]|[A-Z]+\.\.\.)");
  std::set<std::vector<std::string>> seen;
  // The walk learns of commands only from the "Subcommands:" lists, so a hidden one has to be put
  // in by hand.
  std::vector<std::vector<std::string>> level = {{}, {"dev", "terminal-lab"}};
  // Goes level by level: the help of one level is fetched in parallel, its listed commands form
  // the next, and the walk ends when a level adds nothing new.
  while (!level.empty()) {
    std::vector<std::vector<std::string>> below;
    const auto helps = HelpOfEach(level, home.path());
    for (size_t i = 0; i < level.size(); ++i) {
      const std::vector<std::string>& path = level[i];
      const RunResult& r = helps[i];
      seen.insert(path);
      std::string typed = "quorvane";
      for (const auto& w : path) typed += " " + w;
      SCOPED_TRACE(typed + " --help");
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.find("1048576"), std::string::npos) << r.out;
      std::istringstream lines(r.out);
      bool in_subcommands = false;
      int usages = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Usage: ")) {
          ++usages;
          EXPECT_TRUE(line == "Usage: " + typed || line.starts_with("Usage: " + typed + " ")) << line;
          // The 7 is the length of "Usage: ". For "quorvane daemon", 15 characters, the rest
          // starts at 22. The min matters when the check above has failed on a shorter line, since
          // substr throws if it starts past the end.
          std::istringstream rest(line.substr(std::min(line.size(), 7 + typed.size())));
          for (std::string w; rest >> w;) EXPECT_TRUE(std::regex_match(w, usage_word)) << w << " in " << line;
        }
        // A blank line closes the list. The heading is tested last in the loop, so the heading
        // line itself is never read as a command and reading starts on the line after it.
        if (line.empty()) in_subcommands = false;
        if (in_subcommands && line.starts_with("  ")) {
          std::istringstream words(line);
          std::string name;
          words >> name;
          if (name.ends_with(',')) name.pop_back();  // the first of a command's names
          std::vector<std::string> sub = path;
          sub.push_back(name);
          // Commands already visited are left out, so a list that names one again does not send
          // the walk round in circles.
          if (!seen.count(sub)) below.push_back(std::move(sub));
        }
        if (line == "Subcommands:") in_subcommands = true;
      }
      // With no usage line the checks above would never have run, so exactly one is required.
      EXPECT_EQ(usages, 1) << r.out;
    }
    level = std::move(below);
  }
  // The tree was walked, not only its root.
  EXPECT_TRUE(seen.count({"providers", "models"})) << seen.size();
  EXPECT_TRUE(seen.count({"daemon", "status"})) << seen.size();
}

}  // namespace
}  // namespace quorvane::cmd
