// The management commands that work on the user's files (settings, providers and
// models, permissions, MCP servers, live mode), each run as a real quorvane process in
// a temporary HOME and checked by what it prints, its exit code and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "cli_process.hpp"
#include "cmd/command_kit.hpp"
#include "platform/websocket.hpp"
#include "support/fake_daemon.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ordered = nlohmann::ordered_json;

// Only commands that never wait run without the signal task: a waiting one must still
// end cleanly on an interrupt.
TEST(ManagementTree, OnlyCommandsThatNeverWaitEndAtOnce) {
  // The answer hangs on the whole argument list and not on the group alone: "models current" ends
  // at once while "models list" does not. A flag in front changes it too, so "--json config get"
  // is false although "config get theme" is true. An empty list is false.
  struct Case {
    std::vector<std::string> args;
    bool at_once;
  } cases[] = {
      {{"version"}, true},
      {{"config", "get", "theme"}, true},
      {{"config", "set", "a", "b"}, true},
      {{"models", "current", "--json"}, true},
      {{"providers", "key", "set", "openai", "k"}, true},
      {{"halvo", "test"}, true},
      {{"doctor"}, false},              // the model server
      {{"daemon", "status", "-s", "127.0.0.1:1"}, true},  // one bounded request
      {{"daemon", "start"}, false},
      {{"config", "edit"}, false},      // the editor
      {{"login"}, false},               // the account service and the user
      {{"auth", "status"}, false},
      {{"models", "refresh"}, false},   // the model list
      {{"models", "list"}, false},
      {{"live", "enable"}, false},      // the daemon
      {{"halvo", "status"}, false},
      {{"config"}, false},              // a group prints its help, but stays on the safe side
      {{"--json", "config", "get"}, false},
      {{"run", "hello"}, false},
      {{}, false},
  };
  // EndsAtOnce is called in this process and starts no quorvane, so the rows cost nothing. EXPECT
  // lets the loop go on after a mismatch, and the printed arguments tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(EndsAtOnce(c.args), c.at_once) << ::testing::PrintToString(c.args);
}

// ---- the daemon

class DaemonStart : public CliProcessTest {};

// A second daemon is refused with a failure that names the port and the workspace of
// the one that runs.
TEST_F(DaemonStart, ASecondDaemonFailsNamingThePortAndWorkspaceOfTheFirst) {
  // Port 0 makes the system pick a free port. The probe server is destroyed when the lambda
  // returns, before a daemon is started on that number. A failed listen is reported and gives 0.
  auto free_port = [] {
    auto srv = platform::ws::Server::Listen({.port = 0}, {});
    EXPECT_TRUE(srv);
    return srv ? (*srv)->port() : 0;
  };
  // Kept as text because it serves twice: as the first daemon's argument and as the number the
  // second one's error must contain.
  const std::string port = std::to_string(free_port());
  auto first = Start({"--daemon", "--port", port});
  ASSERT_TRUE(first) << first.error().message();
  // It records what it serves once it listens.
  for (int i = 0; i < 600 && !std::filesystem::exists(Product() / "core.json"); ++i) {
    // At most 600 rounds of 100 ms, so a daemon that does not come up fails the assertion below
    // after about a minute instead of hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(Product() / "core.json"));
  // The second daemon gets a port of its own, so a port clash cannot be what stops it. What the
  // two share is the HOME, and the port in the error has to be the first one's, not the one asked
  // for here.
  auto second = Qv({"--daemon", "--port", std::to_string(free_port())});
  EXPECT_NE(second.code, 0);
  EXPECT_THAT(second.err, HasSubstr("already running"));
  EXPECT_THAT(second.err, HasSubstr("on port " + port));
  EXPECT_THAT(second.err, HasSubstr(home_.path().string()));
  (*first)->Signal(SIGTERM);
  (*first)->Wait();
  // This holds only once Wait has returned: the record disappears while the daemon shuts down
  // after SIGTERM, and a look before that would race with it.
  EXPECT_FALSE(std::filesystem::exists(Product() / "core.json"));
}

// ---- config and doctor

class ConfigCommands : public CliProcessTest {};

// Both forms of the command run on one patched file. Without a key it prints the whole record,
// with defaults filled in and secrets as ***; with a dotted key it prints just that part as JSON,
// or fails when the path leads nowhere.
TEST_F(ConfigCommands, GetPrintsTheMaskedRecordSortedAndOneDottedKey) {
  PatchSettings({{"provider",
                  {{"api_key", "sk-current-0123456789"},
                   {"api_keys", {{"openai", "sk-openai-0123456789"}, {"deepseek", "sk-deep-0123456789"}}},
                   {"temperature", 0.25}}},
                 {"live_mode", {{"telegram_token", "123:tg-secret"}}}});
  auto all = Qv({"config", "get"});
  ASSERT_EQ(all.code, 0) << all.err;
  // Sorted at every level: the text is the same as the keys-sorted form of itself.
  auto parsed = json::parse(all.out);
  // Comparing with a fresh dump also pins the two-space indent and the single final newline, not
  // just the key order.
  EXPECT_EQ(all.out, parsed.dump(2) + "\n");
  EXPECT_EQ(parsed["provider"]["api_key"], "***");
  EXPECT_EQ(parsed["provider"]["api_keys"], (json{{"deepseek", "***"}, {"openai", "***"}}));
  EXPECT_EQ(parsed["live_mode"]["telegram_token"], "***");
  // This setting is not in the patch above, so the value shows that defaults are part of the
  // printed record.
  EXPECT_EQ(parsed["context"]["max_fragment_tokens"], 10000);
  // The three provider keys in the patch start with "sk-", so one search covers them wherever they
  // might turn up. The Telegram token has no such prefix and is checked by its own line above.
  EXPECT_EQ(all.out.find("sk-"), std::string::npos) << all.out;

  // A row with code 0 gives the expected standard output; a row with code 1 gives the expected
  // standard error. An existing setting printed as text keeps its JSON quotes, as "dark" does.
  struct Case {
    std::string key;
    int code;
    std::string out_or_err;
  } cases[] = {
      {"provider",
       0,
       "{\n  \"api_key\": \"***\",\n  \"api_keys\": {\n    \"deepseek\": \"***\",\n    \"openai\": \"***\"\n  },\n"
       "  \"max_tokens\": 4096,\n  \"model\": \"qwen/qwen3-coder:free\",\n  \"provider\": \"vorn\",\n"
       "  \"temperature\": 0.25,\n  \"top_p\": 1\n}\n"},
      {"provider.api_keys.openai", 0, "\"***\"\n"},
      {"provider.api_keys", 0, "{\n  \"deepseek\": \"***\",\n  \"openai\": \"***\"\n}\n"},
      {"provider.max_tokens", 0, "4096\n"},
      {"theme", 0, "\"dark\"\n"},
      {"auth.vorn_access_token", 1, "setting \"auth.vorn_access_token\" not found\n"},
      {"theme.colour", 1, "setting \"theme.colour\" not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Qv({"config", "get", c.key});
    EXPECT_EQ(r.code, c.code) << c.key;
    // The comparison is exact, final newline included, on the stream that the row's code selects.
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.out_or_err) << c.key;
  }
  // The count is checked before the keys are looked up: neither "a" nor "b" is a setting, yet the
  // error is about the number of arguments.
  auto extra = Qv({"config", "get", "a", "b"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.err, "accepts at most 1 arg(s), received 2\n");
}

// Values arrive as words on the command line and are turned into the type of the setting they go
// to. The rows that fit run first and build on each other in one file; the refused ones then have
// to leave that file as it was.
TEST_F(ConfigCommands, SetParsesTheValueAndRefusesWhatDoesNotFit) {
  PatchSettings({{"provider", {{"api_keys", {{"deepseek", "sk-deep"}}}}}});
  // The pointer may name a parent of the key that is set. For provider.api_keys.openai it names
  // the whole api_keys object, so the row also proves that the deepseek key from the patch is
  // still there.
  struct Case {
    std::string key, value;
    std::string pointer;  // where to look in settings.json
    json want;
  } cases[] = {
      {"provider.temperature", ".5", "/provider/temperature", 0.5},
      {"terminal.output_line_limit", "007", "/terminal/output_line_limit", 7},
      {"auto_approval.read_files", "True", "/auto_approval/read_files", true},
      {"context.auto_condense", "f", "/context/auto_condense", false},
      {"custom_instructions", "\"80\"", "/custom_instructions", "80"},
      {"mode_models.plan", R"({"provider":"openai","model":"gpt"})", "/mode_models/plan",
       {{"model", "gpt"}, {"provider", "openai"}}},
      {"provider.api_keys.openai", "sk-new", "/provider/api_keys", {{"deepseek", "sk-deep"}, {"openai", "sk-new"}}},
      // A number for a text setting is its text.
      {"live_mode.discord_application_id", "901", "/live_mode/discord_application_id", "901"},
      {"theme", "1", "/theme", "1"},
  };
  // The exit code is asserted, not just expected, because at() with a JSON pointer throws when the
  // path is missing, which would hide the command's own error text.
  for (const auto& c : cases) {
    auto r = Qv({"config", "set", c.key, c.value});
    ASSERT_EQ(r.code, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.key;
    EXPECT_EQ(Settings().at(json::json_pointer(c.pointer)), c.want) << c.key << " = " << c.value;
  }
  // The quotes in the output show that 901 was stored as text. A number would print bare, as 4096
  // does for provider.max_tokens.
  EXPECT_EQ(Qv({"config", "get", "live_mode.discord_application_id"}).out, "\"901\"\n");
  // A value that does not fit its setting is an error naming what the setting takes, and
  // changes nothing.
  const json before = Settings();
  // The err field is matched as a prefix. Rows that end in a newline therefore pin the first line
  // whole, while the theme.x row leaves the rest of its message open.
  struct Refused {
    std::string key, value, err;
  } refused[] = {
      {"provider.max_tokens", "lots", "provider.max_tokens takes a whole number; \"lots\" is not one\n"},
      {"auto_approval.read_files", "maybe", "auto_approval.read_files takes true or false; \"maybe\" is not one\n"},
      {"theme.x", "light", "theme.x: \"light\" does not fit this setting"},
      // A key that names no setting is refused rather than dropped in silence.
      {"nosuchsection.x", "1", "unknown setting \"nosuchsection.x\": nothing was changed\n"},
      {"provider.base_url", "http://x", "unknown setting \"provider.base_url\": nothing was changed\n"},
  };
  for (const auto& c : refused) {
    auto r = Qv({"config", "set", c.key, c.value});
    EXPECT_EQ(r.code, 1) << c.key;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // Compared after each refused row with the one record read before the loop, so the row that
    // slipped a change in is the one reported.
    EXPECT_EQ(Settings(), before) << c.key;
  }
  auto one = Qv({"config", "set", "theme"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.err, "accepts 2 arg(s), received 1\n");
}

// Shell scripts stand in for the editor and leave a trace in HOME/edited. The steps depend on
// their order: the first edit turns the theme from dark to light, and the later one with a space
// in its path turns it back.
TEST_F(ConfigCommands, EditRunsTheEditorOnTheSettingsFile) {
  test::TempDir bin;
  // The editor records what it was given and changes the theme.
  auto editor = bin.Write("ed.sh",
                          "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/edited\"\n"
                          "sed -i 's/\"theme\": \"dark\"/\"theme\": \"light\"/' \"$1\"\n");
  auto failing = bin.Write("fail.sh", "#!/bin/sh\nexit 3\n");
  auto vi = bin.Write("vi", "#!/bin/sh\necho vi >> \"$HOME/edited\"\n");
  // Without the execute bit the scripts could not be started as programs, and the cases would fail
  // for a reason that has nothing to do with the command.
  for (const auto& p : {editor, failing, vi}) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  // The editor is handed this draft and not settings.json itself, which is what lets a failed or
  // bad edit leave the settings alone.
  const std::string draft = (Product() / "settings.draft.json").string();

  // The script writes its first argument to HOME/edited and changes the theme in that file. The
  // command then takes the draft over as the settings and removes it, which the next four checks
  // follow step by step.
  auto r = Qv({"config", "edit"}, {"EDITOR=" + editor.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(home_.Read("edited"), draft);
  EXPECT_EQ(Qv({"config", "get", "theme"}).out, "\"light\"\n");
  EXPECT_FALSE(std::filesystem::exists(draft));

  // An editor that ends with a non-zero status means the edit is not taken in, and that status, 3
  // here, appears in the message.
  r = Qv({"config", "edit"}, {"EDITOR=" + failing.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "run editor " + failing.string() + ": exit status 3; settings.json is unchanged\n");

  // EDITOR is one program first: a path holding a space runs as it is, not as "My" with
  // "Editor/ed.sh" for an argument.
  auto spaced = bin.Write("My Editor/ed.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/edited\"\n"
                                            "sed -i 's/\"theme\": \"light\"/\"theme\": \"dark\"/' \"$1\"\n");
  std::filesystem::permissions(spaced, std::filesystem::perms::owner_all);
  r = Qv({"config", "edit"}, {"EDITOR=" + spaced.string()});
  // The theme has to be light at this point for the sed in this script to find anything, so the
  // first edit must have been saved.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(home_.Read("edited"), draft);
  EXPECT_EQ(Qv({"config", "get", "theme"}).out, "\"dark\"\n");

  // Without EDITOR it is vi; a file that no longer parses still opens, to be mended, and
  // stays as it is while it is not.
  WriteProduct("settings.json", "{oops");
  // The script folder comes first in PATH, so a bare "vi" finds the script there; the system
  // folders stay behind it for other programs.
  r = Qv({"config", "edit"}, {"PATH=" + bin.path().string() + ":/usr/bin:/bin"});
  // The script leaves the file as it found it, so the draft is still "{oops" and the command fails
  // with 1.
  EXPECT_EQ(r.code, 1) << r.err;
  // A substring is matched because this script appends: HOME/edited still holds the draft path
  // from the run before, with no line break after it, so the text ends in "settings.draft.jsonvi".
  EXPECT_THAT(home_.Read("edited"), HasSubstr("vi\n"));
  EXPECT_EQ(ReadProduct("settings.json"), "{oops");
}

// An editor that saves something that is not settings leaves the last good file in
// place, keeps the edit aside and says what is wrong; EDITOR may carry arguments.
TEST_F(ConfigCommands, EditKeepsTheLastGoodFileWhenTheEditIsNoSettings) {
  test::TempDir bin;
  // Writing the theme once makes sure that settings.json exists with known content, which is the
  // good text the bad edits are compared with.
  ASSERT_EQ(Qv({"config", "set", "theme", "dark"}).code, 0);
  const std::string good = ReadProduct("settings.json");
  const std::string draft = (Product() / "settings.draft.json").string();
  struct Case {
    const char* name;
    const char* saves;  // what the editor writes over the file it is given
    const char* error;  // empty: taken in
  } cases[] = {
      {"cut JSON", "{\"theme\": \"light\"", "the edited settings are not valid JSON"},
      {"no object", "[1, 2]", "the edited settings are not a JSON object"},
      {"wrong type", "{\"theme\": 7}", "the edited settings"},
      {"good", "{\"theme\": \"light\"}", ""},
  };
  // The good row has to stay last. It replaces the settings and removes the draft, while the rows
  // before it expect the file to equal the text read at the top and the theme to be dark.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script exits with 9 unless its first argument is --wait, so a lost or reordered argument
    // shows up as an editor failure. The saved text sits between single quotes in the shell, so a
    // row must not contain one.
    auto script = bin.Write("save.sh", std::string("#!/bin/sh\n[ \"$1\" = --wait ] || exit 9\nprintf '%s' '") + c.saves +
                                           "' > \"$2\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A program and its arguments, as `EDITOR="code --wait"` is written.
    auto r = Qv({"config", "edit"}, {"EDITOR=" + script.string() + " --wait"});
    // An empty error marks the row that must be accepted. It is checked here and skips the checks
    // for refused edits below.
    if (c.error[0] == '\0') {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(Qv({"config", "get", "theme"}).out, "\"light\"\n");
      EXPECT_FALSE(std::filesystem::exists(draft));
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr("settings.json is unchanged and your edit is kept in " + draft));
    EXPECT_EQ(ReadProduct("settings.json"), good);
    // The draft is kept byte for byte as the editor left it, so the user can go on from there.
    EXPECT_EQ(home_.Read(".quorvane/settings.draft.json"), c.saves);
    // Every later command still works.
    auto get = Qv({"config", "get", "theme"});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "\"dark\"\n");
  }
}

// The providers file of the HOME: each provider's model server at `url`.
void WriteProvidersAt(const test::TempDir& home, const std::string& url) {
  // Both providers point at the same server under /v1, and each has one model. A caller has to
  // write this before it runs the doctor, or the model check would go to the addresses of the
  // catalogue in use.
  home.Write(".quorvane/providers.yaml",
             "providers:\n"
             "  vorn:\n    enabled: true\n    base_url: " + url + "/v1\n    models:\n      - {id: qwen/qwen3-coder:free}\n"
             "  openai:\n    enabled: true\n    base_url: " + url + "/v1\n    models:\n      - {id: gpt-4o}\n");
}

// Plain "doctor" prints the same summary as "config doctor" and then goes on with further checks.
// The summary is thus spelled out once and used as the exact output of one command and as the
// prefix of the other.
TEST_F(ConfigCommands, DoctorPrintsTheSummaryBothWays) {
  test::HttpServer models([](const test::HttpRequest&) { return test::HttpResponse::Json(200, R"({"data":[]})"); });
  WriteProvidersAt(home_, models.url());
  auto dir = Product().string();
  // The stray word is accepted and changes nothing, unlike after a daemon command, where it is an
  // error.
  auto fresh = Qv({"doctor", "ignored"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  const std::string summary = "settings: " + dir + "/settings.json\nprovider: vorn\nmodel: qwen/qwen3-coder:free\n"
                              "provider key: missing\nlive mode: enabled=false telegram_token=missing chat_id=0\n"
                              "mcp settings: " + dir + "/mcp_settings.json\npermissions: " + dir + "/permissions.json\n"
                              "terminal output line limit: 500\n"
                              "daemon allowed origins (QUORVANE_ALLOWED_ORIGINS): none\n";
  // The full check adds the sandbox, the model server, the daemon and the workspace.
  EXPECT_THAT(fresh.out, testing::StartsWith(summary + "sandbox: "));
  EXPECT_THAT(fresh.out, HasSubstr("\nmodel server: " + models.url() + "/v1 answers (200 OK)\n"));
  // The check asks for the model list under the provider's base URL: /v1 from the catalogue plus
  // /models.
  EXPECT_EQ(models.LastRequest().path, "/v1/models");
  EXPECT_EQ(Qv({"config", "doctor"}).out, summary);
  // The value has spaces at both ends and an empty entry between two commas. The output shows the
  // entries trimmed, the empty one dropped and the two others joined by a comma and a space.
  auto listed = Qv({"doctor"}, {"QUORVANE_ALLOWED_ORIGINS= https://ide.example.test,,http://localhost:3000 "});
  EXPECT_THAT(listed.out, HasSubstr("\ndaemon allowed origins (QUORVANE_ALLOWED_ORIGINS): "
                                            "https://ide.example.test, http://localhost:3000\n"));
  // The key is stored only under provider.api_keys and still counts as configured, because openai
  // is now the current provider.
  PatchSettings({{"provider", {{"provider", "openai"}, {"api_keys", {{"openai", "sk-o"}}}}},
                 {"live_mode", {{"enabled", true}, {"telegram_token", "t"}, {"telegram_chat_id", 42}}}});
  auto set = Qv({"config", "doctor"});
  EXPECT_THAT(set.out, HasSubstr("provider: openai\n"));
  EXPECT_THAT(set.out, HasSubstr("provider key: configured\nlive mode: enabled=true telegram_token=configured chat_id=42\n"));
  auto full = Qv({"doctor"}).out;
  // Taking the other command's output as the prefix proves that both summaries follow the changed
  // settings in the same way.
  EXPECT_THAT(full, testing::StartsWith(set.out + "sandbox: "));
  EXPECT_THAT(full, HasSubstr("\nmodel server: " + models.url() + "/v1 answers (200 OK)\n"));
}

// Something wrong: a settings file that does not parse is named with its path and the
// place it breaks, and every other check still runs (on the default settings); a model
// server that does not answer is named. Either fails the command.
TEST_F(ConfigCommands, DoctorNamesWhatIsWrongAndRunsEveryCheck) {
  test::HttpServer models([](const test::HttpRequest&) { return test::HttpResponse::Json(404, "{}"); });
  WriteProvidersAt(home_, models.url());
  const std::string settings = (Product() / "settings.json").string();
  WriteProduct("settings.json", "{\n  \"provider\": {\"provider\": \"openai\",}\n}\n");
  auto broken = Qv({"doctor"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, StartsWith("settings error: " + settings + ": "));
  EXPECT_THAT(broken.out, HasSubstr("failed to parse settings.json"));
  EXPECT_THAT(broken.out, HasSubstr(" at line 2, column 37\n"));
  // The broken file names openai, but the summary says vorn: nothing of a file that does not parse
  // is used, and the defaults stand in for all of it.
  EXPECT_THAT(broken.out, HasSubstr("\nsettings: " + settings + "\nprovider: vorn\n"));
  EXPECT_THAT(broken.out, HasSubstr("\nterminal output line limit: 500\n"));
  // The server answered, if only with 404: it is there.
  EXPECT_THAT(broken.out, HasSubstr("\nmodel server: " + models.url() + "/v1 answers (404 Not Found)\n"));
  EXPECT_THAT(broken.err, HasSubstr(settings + " does not read"));

  // The settings are mended and the model server is moved to a loopback port where nothing is
  // expected to listen, so one fault is swapped for the other.
  WriteProduct("settings.json", R"({"provider": {"provider": "openai", "model": "gpt-4o"}})");
  WriteProvidersAt(home_, "http://127.0.0.1:1");
  auto down = Qv({"doctor"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.out, HasSubstr("\nprovider: openai\n"));
  EXPECT_THAT(down.out, HasSubstr("\nmodel server: http://127.0.0.1:1/v1 unreachable: "));
  EXPECT_THAT(down.err, HasSubstr("the model server is unreachable"));
  // With the file mended, the complaint about it must be gone, so the error line names just what
  // is wrong in this run.
  EXPECT_THAT(down.err, Not(HasSubstr("does not read")));

  // The catalogue written above lists vorn and openai, not acme, so there is no base URL to ask,
  // and the line names the provider instead of an unreachable server.
  WriteProduct("settings.json", R"({"provider": {"provider": "acme", "model": "m"}})");
  auto unknown = Qv({"doctor"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.out, HasSubstr("\nmodel server: unknown provider \"acme\"\n"));
  EXPECT_THAT(unknown.err, HasSubstr("provider \"acme\" is not configured"));
}

// ---- the daemon's commands as a user meets them

class DaemonCommandLine : public CliProcessTest {};

// With none running, `stop` and `status` say so and fail; a stray word after a daemon
// command is refused before anything starts; `daemon start --port` serves that port,
// where `status` finds it, and `stop` ends it.
TEST_F(DaemonCommandLine, NoneRunningStrayWordsAndThePort) {
  const std::string pid_file = (Product() / "core.pid").string();
  // "stop" goes by the pid file and reports on standard error, while "status" below asks the given
  // address and reports on standard output with standard error left empty.
  auto stop = Qv({"daemon", "stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "no Quorvane daemon running (no pid file " + pid_file + ")\n");
  auto status = Qv({"daemon", "status", "-s", "127.0.0.1:1"});
  EXPECT_EQ(status.code, 1);
  EXPECT_THAT(status.out, StartsWith("daemon: unreachable ("));
  EXPECT_EQ(status.err, "");
  // "start" is in the list on purpose: were the stray word accepted, a daemon would come up here.
  // The check for the pid file after the loop shows that none did.
  for (const std::string command : {"start", "status", "stop", "logs"}) {
    auto r = Qv({"daemon", command, "bogus"});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "daemon " + command + " takes no arguments, got \"bogus\"\n");
    EXPECT_EQ(r.out, "") << command;
  }
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // With port 0 the system picks the port, and the daemon names it in its log, from which the
  // lines below read it.
  test::Program daemon(QV_BINARY, {"daemon", "start", "--port", "0"}, home_.path(), home_.path(),
                       {"QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1", "ZIDIRO_API_URL=http://127.0.0.1:1"});
  ASSERT_TRUE(daemon.WaitFor("Listening on :")) << daemon.Err();
  const std::string err = daemon.Err();
  // 14 is the length of "Listening on :", so this is the position of the first digit of the port.
  const size_t at = err.find("Listening on :") + 14;
  // Takes the digits up to the first character that is not one: "Listening on :41234" followed by
  // a line break gives 41234. If the text ends with the digits, the count becomes huge and substr
  // stops at the end by itself.
  const std::string port = err.substr(at, err.find_first_not_of("0123456789", at) - at);
  auto up = Qv({"daemon", "status", "-s", "127.0.0.1:" + port});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_THAT(up.out, HasSubstr("health_check"));
  auto stopped = Qv({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, StartsWith("sent SIGTERM to Quorvane daemon pid "));
}

// Every command's help flag says whose help it is.
TEST_F(DaemonCommandLine, EachHelpFlagNamesItsCommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"daemon", "-h"}, {"daemon", "start", "--help"}, {"config", "get", "-h"},
      {"providers", "key", "set", "-h"}, {"run", "-h"}, {"version", "-h"},
  };
  for (const auto& args : cases) {
    auto r = Qv(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The expected name is built from the words that are not flags: providers key set -h gives
    // "quorvane providers key set", and -h alone gives "quorvane".
    std::string command = "quorvane";
    for (const auto& a : args) {
      if (!a.starts_with('-')) command += " " + a;
    }
    EXPECT_THAT(r.out, HasSubstr("help for " + command + "\n")) << r.out;
  }
  EXPECT_THAT(Qv({"daemon", "start", "-h"}).out, HasSubstr("--port"));
}

// Two processes at once, each setting 25 keys of its own in separate runs.
TEST_F(ConfigCommands, ConcurrentProcessesKeepEveryKey) {
  // One command runs to its end first, so neither of the two loops below is the first run in this
  // HOME.
  ASSERT_EQ(Qv({"config", "get", "theme"}).code, 0);
  // Starts a shell that sets keys such as a0 to a24 one after another, each in a quorvane process
  // of its own, and returns without waiting. The first failing run ends the shell with 1, which
  // the caller sees as its exit code.
  auto loop = [&](const std::string& tag) {
    platform::ProcessOptions o;
    o.args = {"/bin/sh", "-c",
              "i=0; while [ $i -lt 25 ]; do \"$QV\" config set provider.api_keys." + tag +
                  "$i k || exit 1; i=$((i+1)); done"};
    // Both loops get the same HOME and so write the same settings file. The program's path goes in
    // as a variable, which saves quoting it inside the script.
    o.extra_env = {"HOME=" + home_.path().string(), std::string("QV=") + QV_BINARY};
    o.timeout = std::chrono::seconds(240);
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  };
  // Both shells are started before either is waited for; waiting between the two starts would run
  // them one after the other and prove nothing.
  auto a = loop("a");
  auto b = loop("b");
  EXPECT_EQ(a->Wait().exit_code, 0) << a->Wait().stderr_text;
  EXPECT_EQ(b->Wait().exit_code, 0) << b->Wait().stderr_text;
  // 25 keys from each loop make 50. Each run reads the record, adds a key and writes it back, so a
  // run that worked from an outdated copy would drop the other loop's key and leave fewer.
  EXPECT_EQ(Settings()["provider"]["api_keys"].size(), 50u);
}

// ---- providers and models

class ProviderCommands : public CliProcessTest {
 protected:
  // A catalogue of our own, read from the product folder.
  void Catalogue(const std::string& yaml) { WriteProduct("providers.yaml", yaml); }
};

// Each provider here is shaped for a case. In acme the recommended model is deprecated and the
// next is limited, so the choice has to go past both; legacy has nothing but such models, empty
// has none, and vorn has a plain recommended one.
constexpr const char* kSmallCatalogue = R"(
byok:
  enabled: true
providers:
  vorn:
    enabled: true
    key_source: hosted
    access_mode: subscription
    models:
      - {id: code-pro, name: Code Pro, recommended: true, supports_tools: true}
      - {id: code-lite, limited: true}
  acme:
    enabled: true
    models:
      - {id: old, name: Old, recommended: true, deprecated: true}
      - {id: capped, limited: true}
      - {id: fine, name: Fine, supports_tools: true}
      - {id: gratis, free: true}
  legacy:
    enabled: true
    models:
      - {id: l1, deprecated: true}
      - {id: l2, limited: true}
  empty:
    enabled: true
    models: []
)";

// One catalogue and one set of keys go through the commands that read them. A key of blanks for
// vorn and a key for acme outside api_keys are there to show what does not count as configured.
TEST_F(ProviderCommands, ReadinessModelsAndUnknownProviders) {
  Catalogue(kSmallCatalogue);
  PatchSettings({{"provider", {{"provider", "acme"}, {"model", "fine"}, {"api_key", "only-in-api-key"},
                               {"api_keys", {{"vorn", "  "}, {"legacy", "sk-l"}}}}}});
  auto acme = Qv({"providers", "doctor", "acme"});
  ASSERT_EQ(acme.code, 0) << acme.err;
  // The current provider's key only in provider.api_key counts as missing here.
  EXPECT_EQ(acme.out, "acme current\n  status: available\n  key: missing (user)\n  access: byok\n  models: 4\n");
  // With a provider named, "test" is the same report as "doctor"; without a name, "doctor" is the
  // same as "list".
  EXPECT_EQ(Qv({"providers", "test", "acme"}).out, acme.out);
  EXPECT_EQ(Qv({"providers", "doctor", "legacy"}).out,
            "legacy\n  status: available\n  key: configured (user)\n  access: byok\n  models: 2\n");

  auto list = Qv({"providers", "list"});
  EXPECT_EQ(Qv({"providers", "doctor"}).out, list.out);
  EXPECT_THAT(list.out, HasSubstr("vorn\n  status: unavailable\n  key: missing (none)\n  access: subscription\n"));
  auto json_list = json::parse(Qv({"providers", "list", "--json"}).out);
  ASSERT_TRUE(json_list.is_array());
  // The list keeps the order of the catalogue file; sorted by name, acme would come first.
  EXPECT_EQ(json_list[0]["id"], "vorn");
  EXPECT_EQ(json_list[0]["models"].size(), 2u);
  EXPECT_EQ(Qv({"providers", "doctor", "--json"}).out, list.out);  // text whatever --json says

  // The star marks the current model, fine. The brackets hold the labels deprecated, limited,
  // tools and free; being recommended is not shown.
  EXPECT_EQ(Qv({"providers", "models", "acme"}).out,
            "acme (byok)\n    old - Old [deprecated]\n    capped [limited]\n  * fine - Fine [tools]\n"
            "    gratis [free]\n");
  // The provider's access mode is put in front of each model's own labels, and there is no star
  // because vorn is not the current provider.
  EXPECT_EQ(Qv({"providers", "models", "vorn"}).out,
            "vorn (subscription)\n    code-pro - Code Pro [subscription, tools]\n"
            "    code-lite [subscription, limited]\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"providers", "doctor", "nope"}, {"providers", "test", "nope"}, {"providers", "models", "nope"},
           {"providers", "set", "nope"}}) {
    auto r = Qv(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err, "provider \"nope\" not found\n") << args[1];
  }
  EXPECT_EQ(Qv({"providers", "doctor", "a", "b"}).err, "accepts at most 1 arg(s), received 2\n");
}

// "providers set" chooses the model itself, while "models set" takes the one it is given, here one
// that the first command passed over.
TEST_F(ProviderCommands, SetChoosesAModelAndModelsSetTakesAnything) {
  Catalogue(kSmallCatalogue);
  // vorn gives its recommended model. acme skips old, which is deprecated, and capped, which is
  // limited, and lands on fine. legacy has no better one, so its first model is taken. empty has
  // nothing to choose and fails.
  struct Case {
    std::string provider;
    std::string model;  // empty: fails
  } cases[] = {{"vorn", "code-pro"}, {"acme", "fine"}, {"legacy", "l1"}, {"empty", ""}};
  for (const auto& c : cases) {
    auto r = Qv({"providers", "set", c.provider});
    if (c.model.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "provider \"" + c.provider + "\" has no models\n");
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "provider: " + c.provider + "\nmodel: " + c.model + "\n");
    // Read from the file as well, since the printed lines alone would not show that the choice was
    // saved.
    EXPECT_EQ(Settings()["provider"]["model"], c.model);
  }
  auto set = Qv({"models", "set", "acme", "gratis"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(Qv({"models", "current"}).out, "provider: acme\nmodel: gratis\n");
  EXPECT_EQ(Qv({"models", "current", "--json"}).out, "{\n  \"model\": \"gratis\",\n  \"provider\": \"acme\"\n}\n");
}

// A value that does not fit its setting is refused before anything is written; a write
// that is taken writes the whole record, the approval switches included (all off where
// the file had none).
TEST_F(ProviderCommands, ASettingWriteRefusesABadValueFirstAndWritesTheWholeRecord) {
  Catalogue(kSmallCatalogue);
  // The file holds a theme and nothing else, so whatever else is in it afterwards was put there by
  // a write.
  WriteProduct("settings.json", R"({"theme": "dark"})");
  auto bad = Qv({"config", "set", "auto_approval.read_files", "maybe"});
  EXPECT_EQ(bad.code, 1);
  // Compared as text: even a rewrite with the same meaning but other spacing would fail here.
  EXPECT_EQ(ReadProduct("settings.json"), R"({"theme": "dark"})");
  // The second command replaces the model typed by the first, so the file must end up with fine.
  // The typed name is not in the catalogue and is accepted all the same.
  for (const auto& args : std::vector<std::vector<std::string>>{{"config", "set", "provider.model", "m-typed"},
                                                                 {"models", "set", "acme", "fine"},
                                                                 {"config", "set", "theme", "light"}}) {
    auto r = Qv(args);
    ASSERT_EQ(r.code, 0) << base::Join(args, " ") << ": " << r.err;
  }
  const json s = Settings();
  EXPECT_EQ(s["provider"]["provider"], "acme");
  EXPECT_EQ(s["provider"]["model"], "fine");
  EXPECT_EQ(s["theme"], "light");
  ASSERT_TRUE(s.contains("auto_approval")) << s.dump();
  // The count pins the full set of approval switches, so adding or removing one means changing
  // this number.
  EXPECT_EQ(s["auto_approval"].size(), 12u) << s.dump();
  for (const auto& [key, value] : s["auto_approval"].items()) EXPECT_EQ(value, false) << key;
}

// A provider that does not exist is refused before it is saved, by `models set` and by
// the --provider of a prompt command; a model is taken whether the catalogue lists it or
// not, and kept for later commands.
TEST_F(ProviderCommands, AnUnknownProviderIsNeverSavedAndAnyModelIs) {
  Catalogue(kSmallCatalogue);
  // Gives both refusals a known state to leave untouched, and gives the rows after them acme as
  // the provider.
  ASSERT_EQ(Qv({"models", "set", "acme", "fine"}).code, 0);
  // The "run" row points at a port where no daemon is expected, yet the error is about the
  // provider: that check comes before the connection is tried.
  const std::vector<std::string> refused[] = {
      {"models", "set", "nosuchprov", "m1"},
      {"run", "-s", "127.0.0.1:1", "--provider", "nosuchprov", "hello"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Qv(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("provider \"nosuchprov\" not found"));
    EXPECT_EQ(Qv({"models", "current"}).out, "provider: acme\nmodel: fine\n");
  }
  // The code tells whether the whole command worked. The "run" rows end with 1 because there is no
  // daemon to take the prompt, but their model is saved all the same, which the last check in the
  // loop shows.
  struct Taken {
    std::vector<std::string> args;
    int code;
    const char* model;
  } taken[] = {
      {{"models", "set", "acme", "acme-next-preview"}, 0, "acme-next-preview"},  // not listed
      {{"run", "-s", "127.0.0.1:1", "--model", "other-model", "hello"}, 1, "other-model"},  // not listed; no daemon
      {{"run", "-s", "127.0.0.1:1", "--model", "gratis", "hello"}, 1, "gratis"},  // listed; no daemon
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Qv(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("has no model")));
    // Each row overwrites the model of the one before and leaves the provider at acme, so a model
    // left from an earlier row would be noticed.
    EXPECT_EQ(Qv({"models", "current"}).out, std::string("provider: acme\nmodel: ") + c.model + "\n");
  }
  auto help = Qv({"run", "--help"});
  EXPECT_THAT(help.out + help.err, HasSubstr("saved as the default for later commands"));
}

// A key has more than one home. Setting the current provider's key also updates provider.api_key,
// and the key of vorn goes into the auth section. Removal has to clear the matching places again.
TEST_F(ProviderCommands, KeysSetAndRemovedForTheCurrentProviderAndTheAccount) {
  PatchSettings({{"provider", {{"provider", "openai"}, {"api_key", "sk-old"}}},
                 {"auth", {{"vorn_refresh_token", "r"}, {"vorn_expires_at", 5}}}});
  auto set = Qv({"providers", "key", "set", "openai", " sk-typed "});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  auto p = Settings()["provider"];
  EXPECT_EQ(p["api_keys"]["openai"], " sk-typed ");  // kept exactly as typed
  // openai is the current provider, so the old key in provider.api_key has to be replaced as well,
  // or the two would differ.
  EXPECT_EQ(p["api_key"], " sk-typed ");

  ASSERT_EQ(Qv({"providers", "key", "set", "vorn", "acc-typed"}).code, 0);
  EXPECT_EQ(Settings()["auth"]["vorn_access_token"], "acc-typed");
  EXPECT_EQ(Settings()["provider"]["api_key"], " sk-typed ");  // not the current provider

  // vorn counts as configured through its account token, although provider.api_keys has no entry
  // for it.
  auto status = json::parse(Qv({"providers", "key", "status", "--json"}).out);
  EXPECT_EQ(status["openai"], "configured");
  EXPECT_EQ(status["vorn"], "configured");
  EXPECT_EQ(status["anthropic"], "missing");
  EXPECT_THAT(Qv({"providers", "key", "status"}).out, HasSubstr("openai: configured\n"));

  // openai is the one entry in api_keys, so removing it takes the empty object out of the file
  // too, while api_key stays as an empty string.
  ASSERT_EQ(Qv({"providers", "key", "remove", "openai"}).code, 0);
  ASSERT_EQ(Qv({"providers", "key", "remove", "vorn"}).code, 0);
  auto after = Settings();
  EXPECT_EQ(after["provider"]["api_key"], "");
  EXPECT_FALSE(after["provider"].contains("api_keys"));
  EXPECT_EQ(after["auth"], json::object());  // the account sign-in is gone too
  EXPECT_EQ(Qv({"providers", "key", "set", "openai"}).err, "accepts 2 arg(s), received 1\n");
}

// The two groups lie on either side of the limit: 30 free models are cut to 25 with "...and 5
// more", while exactly 25 others are shown with no such line. The deprecated model goes into a
// group of its own and does not push the second one over the limit.
TEST_F(ProviderCommands, PickerGroupsShowTwentyFiveEntries) {
  std::string yaml = "providers:\n  many:\n    enabled: true\n    models:\n";
  for (int i = 0; i < 30; ++i) yaml += "      - {id: f" + std::to_string(i) + ", free: true}\n";
  yaml += "  byok:\n    enabled: true\n    models:\n";
  for (int i = 0; i < 25; ++i) yaml += "      - {id: b" + std::to_string(i) + "}\n";
  yaml += "      - {id: gone, name: Gone, deprecated: true, supports_tools: true}\n";
  Catalogue(yaml);
  PatchSettings({{"provider", {{"provider", "byok"}, {"model", "b3"}}}});
  auto r = Qv({"models", "pick"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = "Use `quorvane models set <provider> <model>` to select.\n\nFree\n";
  for (int i = 0; i < 25; ++i) want += "    many:f" + std::to_string(i) + " [free]\n";
  want += "  ...and 5 more\n\nBYOK\n";
  // The current model b3 gets the star in the place of a space, so the column of names does not
  // move.
  for (int i = 0; i < 25; ++i) want += std::string("  ") + (i == 3 ? "*" : " ") + " byok:b" + std::to_string(i) + "\n";
  want += "\nDeprecated\n    byok:gone - Gone [deprecated, tools]\n";
  EXPECT_EQ(r.out, want);
}

// A local server plays the model list and counts the requests. Its one model has a name of its
// own, so finding that name in the output tells that the answer was used.
TEST_F(ProviderCommands, OnlyTheRefreshingCommandsAskForTheModelList) {
  test::HttpServer models;
  models.SetHandler([](const test::HttpRequest&) {
    return test::HttpResponse::Json(
        200, R"({"data":[{"id":"fresh/model:free","name":"Fresh","pricing":{"prompt":"0","completion":"0"}}]})");
  });
  std::vector<std::string> env = {"OPENROUTER_MODELS_URL=" + models.url() + "/api/v1/models"};
  // The requests field is what this one run may add, not a running total.
  struct Case {
    std::vector<std::string> args;
    bool disabled;
    size_t requests;
  } cases[] = {
      {{"models", "pick"}, false, 0},
      {{"providers", "list"}, false, 0},
      {{"models", "refresh"}, true, 0},
      {{"models", "list"}, true, 0},
      {{"models", "refresh"}, false, 1},
      {{"models", "list"}, false, 1},
  };
  for (const auto& c : cases) {
    auto run_env = env;
    // An empty value leaves the refresh switched on, which the last two rows rely on when they
    // expect a request.
    run_env.push_back(std::string("QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=") + (c.disabled ? "1" : ""));
    // The server counts across the rows, so the run's share is the difference between before and
    // after.
    size_t before = models.RequestCount();
    auto r = Qv(c.args, run_env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(models.RequestCount() - before, c.requests) << c.args[1] << (c.disabled ? " (switched off)" : "");
    EXPECT_EQ(r.out.find("fresh/model:free") != std::string::npos, c.requests == 1) << c.args[1];
  }
  // A model list that cannot be had leaves the catalogue as it is.
  models.SetHandler([](const test::HttpRequest&) { return test::HttpResponse::Text(500, "down"); });
  // The server now answers 500. The command still ends with 0 and prints the catalogue, with its
  // usual model for vorn.
  auto r = Qv({"models", "list"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("vorn (available, key=none, access=subscription)\n  * qwen/qwen3-coder:free"));
  EXPECT_THAT(r.out, HasSubstr("\nopenrouter (unavailable, key=none)\n"));
}

// ---- permissions

class PermissionCommands : public CliProcessTest {
 protected:
  // Reads the rules from the file and not through "permissions list", so what is stored is checked
  // apart from how it is printed.
  json Rules() { return json::parse(ReadProduct("permissions.json"))["rules"]; }
};

// Three spellings of one folder, relative with a detour, absolute and plain relative, must come
// down to one stored path. Were they kept as typed, the rules would count as different and pile
// up.
TEST_F(PermissionCommands, AddReplacesTheSameRuleAndStoresTheWorkspaceAbsolute) {
  std::filesystem::create_directories(home_.path() / "ws");
  // A relative --cwd with a detour and a trailing separator names the same workspace.
  auto first = Qv({"permissions", "add", "--tool", "read_file", "--cwd", "ws/../ws/"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  ASSERT_EQ(Qv({"permissions", "add", "--tool", "read_file", "--cwd", (home_.path() / "ws").string()}).code, 0);
  auto rules = Rules();
  // Two adds have run by now; a single rule means that the second was recognised as the first.
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0]["tool"], "read_file");
  EXPECT_EQ(rules[0]["action"], "allow");
  EXPECT_EQ(rules[0]["scope"], "project");
  EXPECT_EQ(rules[0]["project"], (home_.path() / "ws").string());
  EXPECT_EQ(rules[0]["session_id"], "cli-default");
  std::string id = rules[0]["id"];

  // Blank action and scope take the defaults; the same rule again keeps its id.
  ASSERT_EQ(Qv({"permissions", "add", "--tool", "read_file", "--action", "", "--scope", "  ", "--cwd", "ws"}).code, 0);
  EXPECT_EQ(Rules().size(), 1u);
  EXPECT_EQ(Rules()[0]["id"], id);

  // Another tool, path, action and session make this a rule of its own, and it comes after the
  // first in the list. No --cwd is given, so the folder the command runs in is used.
  ASSERT_EQ(Qv({"permissions", "add", "--tool", "write_file", "--path", "src/*", "--action", "deny", "--scope",
                "session", "-i", "s1"})
                .code,
            0);
  auto listed = json::parse(Qv({"permissions", "list"}).out);
  EXPECT_EQ(listed["audit"], json::array());
  ASSERT_EQ(listed["rules"].size(), 2u);
  EXPECT_EQ(listed["rules"][1]["action"], "deny");
  EXPECT_EQ(listed["rules"][1]["session_id"], "s1");
  EXPECT_EQ(listed["rules"][1]["project"], home_.path().string());  // the current folder by default

  auto removed = Qv({"permissions", "remove", id});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(Rules().size(), 1u);
}

// Nothing in the table may leave a rule behind. The list is therefore compared at the end with the
// one printed at the start, before the approval mode is looked at.
TEST_F(PermissionCommands, FailuresAndTheApprovalMode) {
  const std::string kEveryCommand =
      "a rule for every command (no command prefix, or \"*\") is too broad or unsafe to persist; approve a more "
      "specific command instead, or allow every command on purpose with `quorvane config set "
      "auto_approval.execute_all_commands true` and `quorvane config set auto_approval.enabled true`\n";
  auto fresh = Qv({"permissions", "list"});
  EXPECT_EQ(fresh.out, "{\n  \"audit\": [],\n  \"rules\": []\n}\n");
  // Removed so that the first row, the missing --tool, can show that a refused add does not even
  // create the file.
  std::filesystem::remove(Product() / "permissions.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"permissions", "add", "--path", "x"}, "--tool is required\n"},
      {{"permissions", "add", "--tool", "execute_command", "--command-prefix", "bash"},
       "command prefix \"bash\" is too broad or unsafe to persist; approve a more specific command instead\n"},
      // Every form of a rule that would allow any command line gets one answer, which
      // names the setting that does that on purpose.
      {{"permissions", "add", "--tool", "execute_command"}, kEveryCommand},
      {{"permissions", "add", "--tool", "execute_command", "--command-prefix", ""}, kEveryCommand},
      {{"permissions", "add", "--tool", "execute_command", "--command-prefix", "*"}, kEveryCommand},
      {{"permissions", "add", "--tool", "run_command", "--path", "*"}, kEveryCommand},
      {{"permissions", "add", "--tool", "*", "--command-prefix", "  "}, kEveryCommand},
      {{"permissions", "remove", "no-such-id"}, "permission rule no-such-id not found\n"},
      {{"permissions", "remove", " "}, "permission rule id is required\n"},
      {{"permissions", "remove"}, "accepts 1 arg(s), received 0\n"},
      {{"permissions", "mode"}, "accepts 1 arg(s), received 0\n"},
  };
  for (const auto& c : cases) {
    auto r = Qv(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Checked for that row alone, since the commands after it may create the file.
    if (c.err.starts_with("--tool")) {
      EXPECT_FALSE(std::filesystem::exists(Product() / "permissions.json"));
    }
  }
  EXPECT_EQ(Qv({"permissions", "list"}).out, fresh.out);

  auto mode = Qv({"permissions", "mode", "auto"});
  EXPECT_EQ(mode.code, 0);
  EXPECT_EQ(mode.out, "");
  // The mode is a shortcut that sets approval switches in the settings. "auto" turns on reading
  // files and safe commands, and leaves editing files off.
  auto a = Settings()["auto_approval"];
  EXPECT_TRUE(a["enabled"] && a["read_files"] && a["execute_safe_commands"]) << a.dump();
  EXPECT_FALSE(a["edit_files"]);
}

// ---- MCP servers

class McpCommands : public CliProcessTest {
 protected:
  // Looks into the file itself, where environment values stand unmasked; "mcp list" would show
  // some of them as ***.
  json Servers() { return json::parse(ReadProduct("mcp_settings.json"))["mcpServers"]; }
};

TEST_F(McpCommands, AddFormsListMaskingAndToggles) {
  // With --url the words after the name are dropped. A command without arguments gets no args
  // field at all. After "--", words that look like flags, such as -y, belong to the server's
  // command line and are stored as they are.
  struct Case {
    std::vector<std::string> args;
    json entry;
  } cases[] = {
      {{"mcp", "add", "web", "--url", "https://mcp.example/sse", "ignored", "words"},
       {{"type", "sse"}, {"url", "https://mcp.example/sse"}}},
      {{"mcp", "add", "fs", "server-fs"}, {{"type", "stdio"}, {"command", "server-fs"}}},
      {{"mcp", "add", "one", "prog", "arg"}, {{"type", "stdio"}, {"command", "prog"}, {"args", {"arg"}}}},
      {{"mcp", "add", "npx", "npx", "--", "-y", "@scope/server", "--root=/tmp"},
       {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "@scope/server", "--root=/tmp"}}}},
  };
  for (const auto& c : cases) {
    auto r = Qv(c.args);
    ASSERT_EQ(r.code, 0) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Servers()[c.args[2]], c.entry) << c.args[2];
  }
  EXPECT_EQ(Qv({"mcp", "add", "bare"}).err, "command is required unless --url is set\n");
  EXPECT_EQ(Qv({"mcp", "add"}).err, "requires at least 1 arg(s), only received 0\n");

  // An entry with secrets in its environment, written by hand.
  json file = json::parse(ReadProduct("mcp_settings.json"));
  // This entry has no type and starts out disabled, so it also shows that the commands cope with
  // what "mcp add" would not write itself.
  file["mcpServers"]["gh"] = {{"command", "gh-mcp"},
                              {"env", {{"GITHUB_TOKEN", "ghp_secret"}, {"API_KEY", "k-secret"}, {"REGION", "eu"}}},
                              {"disabled", true}};
  WriteProduct("mcp_settings.json", file.dump(2));
  auto list = Qv({"mcp", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  auto listed = json::parse(list.out);
  EXPECT_EQ(list.out, listed.dump(2) + "\n");  // names and keys sorted
  // Masking goes by the variable's name: the token and the key are hidden, while the region stays
  // readable.
  EXPECT_EQ(listed["gh"]["env"], (json{{"API_KEY", "***"}, {"GITHUB_TOKEN", "***"}, {"REGION", "eu"}}));
  // Both hidden values contain the word "secret", so one search shows that neither is printed
  // anywhere in the list.
  EXPECT_EQ(list.out.find("secret"), std::string::npos);

  ASSERT_EQ(Qv({"mcp", "enable", "gh"}).code, 0);
  // Enabling takes the field out and does not set it to false.
  EXPECT_FALSE(Servers()["gh"].contains("disabled"));
  // The stars belong to the printed list. Had a toggle written the masked form back, the real
  // token would be lost.
  EXPECT_EQ(Servers()["gh"]["env"]["GITHUB_TOKEN"], "ghp_secret");  // the rest stays
  ASSERT_EQ(Qv({"mcp", "disable", "gh"}).code, 0);
  EXPECT_EQ(Servers()["gh"]["disabled"], true);

  // The text before the failing commands; after them the file must be the same to the byte.
  std::string before = ReadProduct("mcp_settings.json");
  for (const char* word : {"enable", "disable"}) {
    auto r = Qv({"mcp", word, "ghost"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "MCP server \"ghost\" not found\n");
  }
  EXPECT_EQ(Qv({"mcp", "remove", "ghost"}).err, "server 'ghost' not found\n");
  EXPECT_EQ(ReadProduct("mcp_settings.json"), before);

  ASSERT_EQ(Qv({"mcp", "remove", "web"}).code, 0);
  EXPECT_FALSE(Servers().contains("web"));
  // Adding under a taken name replaces the entry whole.
  ASSERT_EQ(Qv({"mcp", "add", "gh", "other"}).code, 0);
  // The old environment is gone as well, so nothing of the former server's secrets passes to the
  // new command.
  EXPECT_EQ(Servers()["gh"], (json{{"type", "stdio"}, {"command", "other"}}));
}

// ---- live mode

class LiveCommands : public CliProcessTest {
 protected:
  // Builds a daemon's answer, which carries the id of its request. Questions and changes get the
  // same answer type. The key order is fixed by ordered_json, so the text can be compared with
  // what the command prints.
  static ordered Reply(const ordered& req, ordered payload) {
    return {{"id", req["id"]}, {"type", "live_mode_status"}, {"payload", std::move(payload)}};
  }
};

// Port 1 on the loopback plays the part of a daemon that is not there. Status then comes from the
// settings with the tokens masked, and enable and disable still save and end with 0.
TEST_F(LiveCommands, WithoutADaemonTheSettingsAnswer) {
  PatchSettings({{"live_mode", {{"telegram_token", "123:tg-secret"}, {"discord_token", "dc-secret"}}}});
  auto status = Qv({"live", "status", "-s", "127.0.0.1:1"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"allowed_user_ids\": null,\n  \"discord_require_mention\": true,\n  \"discord_token\": \"***\",\n"
            "  \"enabled\": false,\n  \"telegram_chat_id\": 0,\n  \"telegram_token\": \"***\"\n}\n");
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(Qv({"halvo", "status", "-s", "127.0.0.1:1"}).out, status.out);

  auto on = Qv({"live", "enable", "-s", "127.0.0.1:1"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "live mode setting saved: enabled=true (daemon is not reachable)\n");
  EXPECT_EQ(Settings()["live_mode"]["enabled"], true);
  auto off = Qv({"halvo", "disable", "-s", "127.0.0.1:1"});
  EXPECT_EQ(off.out, "live mode setting saved: enabled=false (daemon is not reachable)\n");
  EXPECT_EQ(Settings()["live_mode"]["enabled"], false);

  auto test = Qv({"live", "test"});
  EXPECT_EQ(test.out, "Telegram token configured: yes\nTelegram chat ID: 0\n");
  // A token made of blanks still counts as configured for this command; the empty string two lines
  // below is what makes it fail.
  PatchSettings({{"live_mode", {{"telegram_token", "   "}, {"telegram_chat_id", 77}}}});
  EXPECT_EQ(Qv({"live", "test"}).out, "Telegram token configured: yes\nTelegram chat ID: 77\n");
  PatchSettings({{"live_mode", {{"telegram_token", ""}}}});
  auto missing = Qv({"live", "test"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "telegram token is not configured\n");
}

TEST_F(LiveCommands, ADaemonThatAnswersIsAskedAndPrinted) {
  // Atomic because the test sets it while the daemon's handler, which may run on another thread,
  // reads it.
  std::atomic<bool> refuse = false;
  // Refusal comes first. A status question gets a fixed answer, and anything else gets back the
  // enabled value it sent, so the printed reply also shows what the command asked for.
  test::FakeDaemon d([&](const ordered& req) -> std::vector<ordered> {
    if (refuse) {
      ordered r = {{"id", req["id"]}, {"type", ""}, {"error", "live mode unavailable"}};
      return {r};
    }
    if (req["type"] == "get_live_mode_status") return {Reply(req, {{"enabled", false}, {"isDaemon", true}})};
    return {Reply(req, {{"enabled", req["payload"]["enabled"]}, {"isDaemon", true}})};
  });
  auto status = Qv({"halvo", "status", "-s", d.Addr()});
  ASSERT_EQ(status.code, 0) << status.err;
  auto reqs = d.Of("get_live_mode_status");
  ASSERT_EQ(reqs.size(), 1u);
  // A status question carries no data, so its payload is null and not an empty object.
  EXPECT_TRUE(reqs[0]["payload"].is_null());
  // The id is made up by the command, so the expected text is built from the request that was
  // received. The daemon's reply is printed whole, with id and type, not just its payload.
  EXPECT_EQ(status.out, Reply(reqs[0], {{"enabled", false}, {"isDaemon", true}}).dump(2) + "\n");

  auto on = Qv({"live", "enable", "-s", d.Addr()});
  ASSERT_EQ(on.code, 0) << on.err;
  auto sets = d.Of("set_live_mode");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["payload"], (ordered{{"enabled", true}}));
  EXPECT_EQ(on.out, Reply(sets[0], {{"enabled", true}, {"isDaemon", true}}).dump(2) + "\n");
  EXPECT_EQ(Settings()["live_mode"]["enabled"], true);  // saved before the daemon is told

  // A daemon that answers with an error: the settings, and the saved-setting line.
  refuse = true;
  // An error reply is treated like a daemon that is not there: the settings are printed and the
  // exit code stays 0.
  auto fallback = Qv({"live", "status", "-s", d.Addr()});
  EXPECT_EQ(fallback.code, 0);
  EXPECT_THAT(fallback.out, StartsWith("{\n  \"allowed_user_ids\": null,"));
  EXPECT_EQ(Qv({"live", "disable", "-s", d.Addr()}).out,
            "live mode setting saved: enabled=false (daemon is not reachable)\n");
}


class TerminalLab : public CliProcessTest {};

// The fixtures are run first as JSON lines, then once as a drawn frame. The line counts pin the
// content of each fixture, so a change to one needs its number changed here.
TEST_F(TerminalLab, JsonLinesSnapshotsAndNames) {
  struct Case {
    const char* fixture;
    size_t lines;
  };
  // " ALL " gives the same 19 lines as "all": the name is trimmed and its case ignored.
  const Case cases[] = {{"all", 19}, {" ALL ", 19}, {"vexmoor", 14}, {"failed", 7}, {"slash-menu", 2}};
  for (const auto& c : cases) {
    // --snapshot is not looked at with --jsonl.
    auto r = Qv({"dev", "terminal-lab", "--jsonl", "--snapshot", "--fixture", c.fixture});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.lines) << c.fixture;
    for (const auto& line : lines) {
      auto j = json::parse(line);
      // Each line is an event with a type and a payload; an id would mark it as the answer to a
      // request.
      EXPECT_FALSE(j.contains("id"));
      EXPECT_TRUE(j["type"].is_string() && j["payload"].is_object()) << line;
    }
  }
  auto bad = Qv({"dev", "terminal-lab", "--fixture", "Nope", "--jsonl"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  // The name is quoted as it was typed, capital included, although case does not matter when it is
  // looked up.
  EXPECT_NE(bad.err.find(R"(unknown terminal lab fixture "Nope")"), std::string::npos) << bad.err;

  // A snapshot asked for at 10 x 5 is drawn at 60 x 24, without styling, with a final
  // line break.
  auto snap = Qv({"dev", "terminal-lab", "--snapshot", "--width", "10", "--height", "5", "--cwd", "/ws/lab"});
  ASSERT_EQ(snap.code, 0) << snap.err;
  // 24 rows with a line break after each, the last one included, make 24.
  EXPECT_EQ(std::count(snap.out.begin(), snap.out.end(), '\n'), 24);
  EXPECT_EQ(snap.out.find('\x1b'), std::string::npos);
  // The fixture's final answer is in view, the timeline under it.
  EXPECT_NE(snap.out.find("●  All terminal timeline events fixture complete."), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find("✓ Explored Analyzed Vexmoor 120ms"), std::string::npos) << snap.out;
  EXPECT_EQ(snap.err, "");  // the log is quiet while the frame is drawn

  // The flag takes no word such as "fast", so the command is refused while the arguments are read.
  auto speed = Qv({"dev", "terminal-lab", "--speed", "fast"});
  EXPECT_EQ(speed.code, 1);
  EXPECT_NE(speed.err.find(R"(invalid argument "fast" for "--speed" flag)"), std::string::npos) << speed.err;
  // The group is hidden from the help but runs.
  EXPECT_EQ(Qv({"--help"}).out.find("dev"), std::string::npos);
}

// The daemon itself answers the live-mode commands: without a bot token it builds a
// controller without bots, which runs "offline (demo)".
TEST_F(LiveCommands, TheRealDaemonAnswersStatusAndToggles) {
  uint16_t port = 0;
  {
    // The probe lives in a block of its own, so it is gone before the daemon is started on the
    // port it found.
    auto probe = platform::ws::Server::Listen({.port = 0}, {});
    ASSERT_TRUE(probe);
    port = (*probe)->port();
  }
  auto daemon = Start({"--daemon", "--port", std::to_string(port)});
  ASSERT_TRUE(daemon) << daemon.error().message();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Up to 300 tries, 100 ms apart, so roughly half a minute. Dialling the port shows that it
  // accepts connections, which the commands below need.
  for (int i = 0; i < 300 && !up; ++i) {
    auto c = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", port, {});
    up = c.has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "the daemon did not listen";

  // Checks the envelope that the replies share and hands back the payload. The id must start with
  // "cli-", which shows that the answer belongs to a request made by the command.
  auto payload = [](const CliRun& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["type"], "live_mode_status") << r.out << r.err;
    EXPECT_TRUE(j["id"].get<std::string>().starts_with("cli-")) << j["id"];
    return j["payload"];
  };
  auto status = Qv({"live", "status", "-s", addr});
  ASSERT_EQ(status.code, 0) << status.err;
  json before = payload(status);
  EXPECT_EQ(before["enabled"], false);
  EXPECT_EQ(before["isDaemon"], false);  // built from the settings: no controller yet
  EXPECT_EQ(before["channels"]["telegram"]["configured"], false);

  auto on = Qv({"live", "enable", "-s", addr});
  ASSERT_EQ(on.code, 0) << on.err;
  json enabled = payload(on);
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["connectedVia"], "offline (demo)");
  EXPECT_EQ(enabled["isDaemon"], true);
  // Another connection sees the controller's status.
  EXPECT_EQ(payload(Qv({"halvo", "status", "-s", addr}))["enabled"], true);

  auto off = Qv({"live", "disable", "-s", addr});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(payload(off)["enabled"], false);
  EXPECT_EQ(Settings()["live_mode"]["enabled"], false);

  (*daemon)->Signal(SIGINT);
  // The wait is bounded, so a daemon that ignores the interrupt fails here instead of blocking the
  // run. After that, Wait just gives the result: an interrupt has to count as a normal end.
  ASSERT_TRUE((*daemon)->WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE((*daemon)->Wait().Success()) << (*daemon)->Wait().stderr_text;
}

}  // namespace
}  // namespace quorvane::cmd
