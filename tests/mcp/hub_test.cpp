/*
 * Drives the hub that keeps connections to several MCP servers, using real fixture processes and
 * settings files in a folder of the test's own. A test writes global or project settings, loads
 * them or connects directly, waits for the background connects, then checks the status records and
 * where calls are routed. As loading returns before the connects have ended, Settled and WaitFor
 * poll with a time limit. Checks that something did not happen first wait for a sign that the hub
 * has got that far, such as a log line or a process count. Markers among the arguments let a test
 * find its own servers in the process list.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "mcp/hub.hpp"
#include "platform/fs.hpp"
#include "support/processes.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Live processes whose command line holds `marker` as one argument; -1 when the
// listing was cut short, so a caller waiting for a count simply looks again.
int CountProcsWithArg(const std::string& marker) {
  // The marker has to equal a whole argument; a longer argument that merely contains it does not
  // count.
  auto procs = test::LiveProcessesWhere("cmdline", [&](std::string_view cmd) { return test::HasEntry(cmd, marker); });
  return procs ? static_cast<int>(procs->size()) : -1;
}

McpServerConfig Fixture(std::vector<std::string> args = {}) {
  return McpServerConfig{.command = QV_MCP_FIXTURE, .args = std::move(args)};
}

// The process log, captured for the life of the object: what the hub did in the
// background, for a test to wait on before it checks what must not have happened.
class LogLines {
 public:
  LogLines() {
    // Capturing is a setting of the whole process. Reading once right after the switch drops what
    // was captured before, so that counts start from here.
    base::log::UseCapture();
    (void)base::log::Captured();
  }
  ~LogLines() { base::log::UseStderr(); }
  // A copy would switch the log back to stderr when destroyed, while the first object still
  // expects to capture.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // How many captured lines so far hold `text`.
  size_t Count(std::string_view text) {
    // Reading hands out what is new since the last read, so it is gathered in text_. Text()
    // therefore shows the log as of the latest Count or WaitFor.
    text_ += base::log::Captured();
    size_t n = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
    return n;
  }
  // Waits up to 30 s for a line that holds `text`.
  bool WaitFor(std::string_view text) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Gives each test its own configuration and project folders and a marker of its own, built from
// the process id and the test's name, so that test processes running side by side share neither
// files nor process counts.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv_mcp_hub_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "project" / ".quorvane");
    marker_ = "marker-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { fs::remove_all(root_); }

  HubOptions Options() {
    HubOptions o;
    o.config_dir = root_ / "config";
    o.project_dir = root_ / "project";
    // Without the watcher, settings files are read only when a test asks for it, so a test can
    // write several files before one load.
    o.start_watcher = false;
    return o;
  }
  // A failed ASSERT here leaves just this helper; the calling test is marked as failed but runs
  // on.
  void WriteGlobal(const McpSettings& s) { ASSERT_TRUE(WriteSettingsFile(root_ / "config" / "mcp_settings.json", s)); }
  void WriteProject(const McpSettings& s) {
    ASSERT_TRUE(WriteSettingsFile(root_ / "project" / ".quorvane" / "mcp.json", s));
  }
  // Waits until no server of the hub is "connecting".
  static std::map<std::string, McpConnection> Settled(const Hub& hub) {
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto st = hub.GetStatus();
      bool busy = false;
      for (const auto& [n, c] : st) busy = busy || c.status == "connecting";
      // When the time is up the last state is returned as it is, still "connecting", and the
      // caller's own check on the status then fails.
      if (!busy || std::chrono::steady_clock::now() > until) return st;
      std::this_thread::sleep_for(10ms);
    }
  }
  template <typename Pred>
  static bool WaitFor(Pred p, std::chrono::seconds d = 30s) {
    auto until = std::chrono::steady_clock::now() + d;
    // The condition is tried before the clock is looked at, so one that already holds succeeds at
    // once.
    while (!p()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  fs::path root_;
  std::string marker_;
};

TEST_F(HubTest, ConnectsEntriesAndRoutesCalls) {
  McpSettings s;
  s.servers["fx"] = Fixture({"--fail-prompts"});
  // The command does not exist, so an attempt to start it would leave a record with an error. The
  // single record expected below shows that a disabled entry is not tried and not listed.
  s.servers["off"] = McpServerConfig{.command = "/nonexistent", .disabled = true};
  WriteGlobal(s);
  Hub hub(Options());
  hub.LoadFromSettings();
  auto st = Settled(hub);
  ASSERT_EQ(st.size(), 1u);
  const auto& fx = st.at("fx");
  ASSERT_EQ(fx.status, "connected") << fx.error;
  EXPECT_EQ(fx.tools.size(), 8u);
  EXPECT_EQ(fx.resources.size(), 2u);
  EXPECT_EQ(fx.resource_templates.size(), 1u);
  EXPECT_TRUE(fx.prompts.empty());  // listing prompts failed: connected without them
  EXPECT_GT(fx.latency.count(), 0);
  Json enc = EncodeConnection(fx);
  EXPECT_EQ(enc["status"], "connected");
  // Fields without content are left out of the encoded record; here that goes for the error and
  // the prompts.
  EXPECT_FALSE(enc.contains("error"));
  EXPECT_FALSE(enc.contains("prompts"));

  auto ctx = base::Context::Background();
  auto r = hub.CallTool(ctx, "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["content"][0]["text"], "Echo: hi");
  auto missing = hub.CallTool(ctx, "nope", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "tool not found: nope");
  // The server does have this prompt, but its listing failed. The hub routes by what was listed,
  // so it finds no server to ask.
  auto prompt = hub.GetPrompt(ctx, "greet", Json{{"who", true}});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(), "prompt not found: greet");
}

TEST_F(HubTest, ResourceRoutingByUriAndTemplatePrefix) {
  Hub hub(Options());
  ASSERT_TRUE(hub.Connect(base::Context::Background(), "fx", Fixture()));
  struct Case {
    std::string uri;
    std::string want;  // text of the answer, or the error
  } cases[] = {
      {"fix://a", "content of fix://a"},
      {"fix://t/42", "content of fix://t/42"},  // template "fix://t/{id}"
      {"fix://t/", "content of fix://t/"},
      {"other://x", "no server found for resource: other://x"},
      {"fix://b", "no server found for resource: fix://b"},
  };
  for (const auto& c : cases) {
    auto r = hub.ReadResource(base::Context::Background(), c.uri);
    std::string got = r ? (*r)["contents"][0]["text"].get<std::string>() : r.error().message();
    EXPECT_EQ(got, c.want) << c.uri;
  }
}

TEST_F(HubTest, EntryFormsAndTheirOutcome) {
  // A url or the type "sse" makes an entry remote even when it also has a command that would
  // start. An entry without either runs its command just as "stdio" does.
  struct Case {
    const char* name;
    McpServerConfig cfg;
    std::string status;
    std::string error_prefix;
  } cases[] = {
      {"url", McpServerConfig{.command = QV_MCP_FIXTURE, .url = "http://127.0.0.1:1/sse"}, "error",
       "SSE (Remote) MCP servers are not yet fully supported in this version"},
      {"sse", McpServerConfig{.type = "sse", .command = QV_MCP_FIXTURE}, "error",
       "SSE (Remote) MCP servers are not yet fully supported in this version"},
      {"stdio", McpServerConfig{.type = "stdio", .command = QV_MCP_FIXTURE}, "connected", ""},
      {"untyped", McpServerConfig{.command = QV_MCP_FIXTURE}, "connected", ""},
      {"missing", McpServerConfig{.command = "/nonexistent/server"}, "error", "failed to start MCP client for missing: "},
      {"dies", Fixture({"--exit-on-init"}), "error", "failed to initialize MCP client for dies: "},
  };
  McpSettings s;
  // All forms go into one file and one load, so entries that fail must not keep the others from
  // connecting.
  for (const auto& c : cases) s.servers[c.name] = c.cfg;
  WriteGlobal(s);
  Hub hub(Options());
  hub.LoadFromSettings();
  auto st = Settled(hub);
  for (const auto& c : cases) {
    const auto& rec = st.at(c.name);
    EXPECT_EQ(rec.status, c.status) << c.name << ": " << rec.error;
    // The prefix is empty for entries that connect, and every string starts with it; for those the
    // status decides.
    EXPECT_TRUE(rec.error.starts_with(c.error_prefix)) << c.name << ": " << rec.error;
  }
}

TEST_F(HubTest, ArgsAndEnvReachServerButEnvNeverReachesErrors) {
  McpSettings s;
  s.servers["fx"] = McpServerConfig{.command = QV_MCP_FIXTURE, .args = {"a b", "c"}, .env = {{"QV_TOKEN", "tok-123456"}}};
  WriteGlobal(s);
  Hub hub(Options());
  hub.LoadFromSettings();
  ASSERT_EQ(Settled(hub).at("fx").status, "connected");
  auto ctx = base::Context::Background();
  auto argv = hub.CallTool(ctx, "argv", Json::object());
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)["content"][0]["text"], R"(["a b","c"])");
  auto env = hub.CallTool(ctx, "env", Json{{"name", "QV_TOKEN"}});
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["content"][0]["text"], "tok-123456");
  // "a b" is one of the arguments and must not turn up as a variable; the fixture answers
  // "<unset>" for a name it does not find.
  auto noenv = hub.CallTool(ctx, "env", Json{{"name", "a b"}});
  ASSERT_TRUE(noenv);
  EXPECT_EQ((*noenv)["content"][0]["text"], "<unset>");
}

TEST_F(HubTest, ProjectEntryWinsWholeAndWaitsForTrust) {
  McpSettings global, project;
  // The global entry has a variable the project's lacks. The merged entry must equal the project's
  // exactly, so entries are replaced whole and not joined field by field.
  global.servers["fx"] = McpServerConfig{.command = "/nonexistent", .env = {{"G", "1"}}};
  project.servers["fx"] = Fixture({"--from-project"});
  WriteGlobal(global);
  WriteProject(project);
  std::atomic<bool> trust{false};
  std::string seen_digest;
  auto o = Options();
  // The callback refers to local variables, which are declared before the hub so that they outlive
  // it.
  o.project_trusted = [&](const std::string& name, const std::string& digest) {
    seen_digest = digest;
    return trust.load() && name == "fx";
  };
  Hub hub(o);
  auto merged = hub.LoadMergedSettings();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->settings.servers.at("fx"), project.servers.at("fx"));
  hub.LoadFromSettings();
  auto st = Settled(hub);
  EXPECT_EQ(st.at("fx").status, "error");
  EXPECT_NE(st.at("fx").error.find("not trusted"), std::string::npos);
  // The hub asks about the digest of the entry it is going to start, so the one who decides can
  // tie the trust to that content and not just to the name.
  EXPECT_EQ(seen_digest, ServerConfigDigest(project.servers.at("fx")));
  trust = true;
  // Trust is asked for again on a reload; the settings file itself has not changed in between.
  hub.Reload();
  st = Settled(hub);
  ASSERT_EQ(st.at("fx").status, "connected") << st.at("fx").error;
  auto argv = hub.CallTool(base::Context::Background(), "argv", Json::object());
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)["content"][0]["text"], R"(["--from-project"])");
}

TEST_F(HubTest, WatcherAppliesEditsAndKeepsConnectionsOnBadJson) {
  // Declared before the hub, so that it is destroyed after it and catches what the hub logs until
  // its end.
  LogLines log;
  auto o = Options();
  o.start_watcher = true;
  o.watch_period = 50ms;
  Hub hub(o);
  EXPECT_TRUE(hub.GetStatus().empty());
  McpSettings s;
  s.servers["fx"] = Fixture();
  WriteGlobal(s);
  auto connected = [&](const std::string& name) {
    return WaitFor([&] {
      auto st = hub.GetStatus();
      return st.contains(name) && st.at(name).status == "connected";
    });
  };
  ASSERT_TRUE(connected("fx"));
  // Invalid JSON leaves the connections as they were, once the watcher read and refused it.
  ASSERT_TRUE(platform::WriteFileAtomic(root_ / "config" / "mcp_settings.json", "{broken"));
  // The log line proves that the watcher has read the broken file. Without this wait the status
  // check could pass simply because the watcher had not looked yet.
  ASSERT_TRUE(log.WaitFor("Error loading mcp_settings.json")) << log.Text();
  EXPECT_EQ(hub.GetStatus().at("fx").status, "connected");
  // A changed command does not reconnect, once the watcher loaded the edit: the server
  // the same edit adds is connected.
  s.servers["fx"].args = {"--changed"};
  s.servers["added"] = Fixture();
  WriteGlobal(s);
  ASSERT_TRUE(connected("added"));
  auto argv = hub.CallTool(base::Context::Background(), "argv", Json::object());
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)["content"][0]["text"], "[]");
  // Disabling drops the record, as removing the entry does.
  s.servers["fx"].disabled = true;
  s.servers.erase("added");
  WriteGlobal(s);
  // One entry is disabled and the other erased, and an empty status needs both to have gone.
  ASSERT_TRUE(WaitFor([&] { return hub.GetStatus().empty(); }));
}

TEST_F(HubTest, HungCallBlocksNothingAndCloseEndsIt) {
  Hub hub(Options());
  // The server appends a line here for each tool call it receives, which shows from outside that
  // the call has arrived.
  const fs::path calls = root_ / "calls.jsonl";
  ASSERT_TRUE(hub.Connect(base::Context::Background(), "fx", Fixture({marker_, "--record", calls.string()})));
  // Read while the caller's thread is still running, hence atomic. call_error is a plain string
  // and may be read only after the join.
  std::atomic<bool> returned{false};
  std::string call_error;
  std::thread caller([&] {
    auto r = hub.CallTool(base::Context::Background(), "stall", Json::object());
    call_error = r ? "answered" : r.error().message();
    returned = true;
  });
  // The marker is at the same time an argument of the server, so this shows that its process is
  // running before the call is examined.
  ASSERT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 1; }));
  // The server has the call, which it never answers.
  ASSERT_TRUE(WaitFor([&] {
    auto text = platform::ReadFile(calls);
    return text && text->find(R"("tool":"stall")") != std::string::npos;
  }));
  // The call is still hanging, yet status, tools and loads answer.
  EXPECT_FALSE(returned);
  EXPECT_EQ(hub.GetStatus().size(), 1u);
  EXPECT_EQ(hub.GetTools().size(), 8u);
  hub.LoadFromSettings();  // no settings files: removes the record
  EXPECT_TRUE(hub.GetStatus().empty());
  // Removing the record closes the client, and that is what makes the stalled call return, with
  // "client is closed" as its error. A removal that left the client open would keep this join
  // waiting.
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(call_error, "client is closed");
  EXPECT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 0; }));
}

// What a caller learns of a server that fails it: a call that times out names the tool
// and the server; a server whose process ended shows "error" with the reason, and every
// call to it names the server, says that it ended and how to start it again.
TEST_F(HubTest, HungCallNamesToolAndServerAndAnEndedServerShowsError) {
  HubOptions o = Options();
  // The caller's context has no deadline, so the limit comes from the hub's own option, and the
  // message quotes it.
  o.call_timeout = 300ms;
  Hub hub(o);
  ASSERT_TRUE(hub.Connect(base::Context::Background(), "fx", Fixture()));
  auto hung = hub.CallTool(base::Context::Background(), "stall", Json::object());
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().IsDeadline());
  EXPECT_EQ(hung.error().message(),
            "MCP tool \"stall\" of server \"fx\" gave no answer within 300ms; the server may be stuck or busy");
  // A call that runs out of time says nothing certain about the server, so the record stays
  // connected.
  EXPECT_EQ(hub.GetStatus().at("fx").status, "connected");

  struct Case {
    bool kill;
    std::string error;
  };
  for (const auto& c : {Case{false, "server process exited: exit status 3"},
                        Case{true, "server process exited: signal: killed"}}) {
    SCOPED_TRACE(c.error);
    // A fresh hub for each case, since the server of the case before has ended.
    Hub mortal(Options());
    ASSERT_TRUE(mortal.Connect(base::Context::Background(), "fx", Fixture({"--mortal"})));
    auto died = mortal.CallTool(base::Context::Background(), "die", Json{{"kill", c.kill}});
    ASSERT_FALSE(died);
    const std::string gone = "MCP server \"fx\" is not running (" + c.error +
                             "); run \"quorvane mcp enable fx\" to start it anew, or restart quorvane";
    // The call that was running when the server ended, a later one and a prompt request must all
    // bring this same text.
    EXPECT_EQ(died.error().message(), gone);
    auto later = mortal.CallTool(base::Context::Background(), "echo", Json{{"message", "x"}});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), gone);
    auto prompt = mortal.GetPrompt(base::Context::Background(), "greet", Json::object());
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().message(), gone);
    auto rec = mortal.GetStatus().at("fx");
    EXPECT_EQ(rec.status, "error");
    // The record holds the bare reason; the server's name and the advice are added just for the
    // callers.
    EXPECT_EQ(rec.error, c.error);
    EXPECT_EQ(EncodeConnection(rec)["error"], c.error);
  }
}

// A server that ended starts anew when its settings file is saved again; one that runs
// is left as it is. A workspace server's message names the workspace's file.
TEST_F(HubTest, AnEndedServerStartsAnewAtTheNextLoad) {
  McpSettings user, project;
  user.servers["fx"] = Fixture({"--mortal"});
  project.servers["px"] = Fixture({"--mortal"});
  WriteGlobal(user);
  WriteProject(project);
  auto o = Options();
  // Project entries are held back until trusted, so "px" could not connect without this.
  o.project_trusted = [](const std::string&, const std::string&) { return true; };
  Hub hub(o);
  hub.LoadFromSettings();
  auto st = Settled(hub);
  ASSERT_EQ(st.at("fx").status, "connected");
  ASSERT_EQ(st.at("px").status, "connected");
  const auto ctx = base::Context::Background();

  // The tools go to "fx", first by name.
  ASSERT_FALSE(hub.CallTool(ctx, "die", Json::object()));
  auto gone = hub.CallTool(ctx, "echo", Json{{"message", "x"}});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("MCP server \"fx\" is not running"), std::string::npos);
  // The files are unchanged since the first load. It is the ended process alone that makes this
  // load connect "fx" again.
  hub.LoadFromSettings();
  st = Settled(hub);
  ASSERT_EQ(st.at("fx").status, "connected");
  auto echo = hub.CallTool(ctx, "echo", Json{{"message", "again"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ((*echo)["content"][0]["text"], "Echo: again");
  // Loads once more while "fx" is running. The time in its record must still be that of the
  // restart above, since a new connect would set a new one.
  hub.LoadFromSettings();
  EXPECT_EQ(Settled(hub).at("fx").updated_at, st.at("fx").updated_at) << "a running server was started again";

  // With "fx" out of the settings, "px" is the one server left to offer the tools, so the calls
  // below reach it.
  user.servers.clear();
  WriteGlobal(user);
  hub.LoadFromSettings();
  ASSERT_FALSE(hub.CallTool(ctx, "die", Json::object()));
  auto project_gone = hub.CallTool(ctx, "echo", Json::object());
  ASSERT_FALSE(project_gone);
  EXPECT_NE(project_gone.error().message().find("MCP server \"px\" is not running"), std::string::npos);
  // The advice differs from the one for a user's server: it names the workspace's file to save
  // again.
  EXPECT_NE(project_gone.error().message().find("save the workspace's .quorvane/mcp.json again"), std::string::npos)
      << project_gone.error().message();
}

TEST_F(HubTest, EntryRemovedMidConnectLeavesNoProcess) {
  LogLines log;
  McpSettings s;
  // The server reads initialize but does not answer it, so the connect stays open until something
  // ends it.
  s.servers["slow"] = Fixture({"--hang-init", marker_});
  WriteGlobal(s);
  Hub hub(Options());
  hub.LoadFromSettings();
  ASSERT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 1; }));
  EXPECT_EQ(hub.GetStatus().at("slow").status, "connecting");
  // Writes a valid file without entries, which takes the entry away while its connect is still
  // under way.
  WriteGlobal(McpSettings{});
  hub.LoadFromSettings();
  EXPECT_TRUE(hub.GetStatus().empty());
  EXPECT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 0; }));
  // A connect that ends late stores nothing.
  ASSERT_TRUE(log.WaitFor("Discarded a late connection to MCP server: slow")) << log.Text();
  EXPECT_TRUE(hub.GetStatus().empty());
}

TEST_F(HubTest, StartAndInitialiseAreBounded) {
  McpSettings s;
  s.servers["slow"] = Fixture({"--hang-init", marker_});
  WriteGlobal(s);
  auto o = Options();
  // With this limit the silent server turns into an error after 300 ms, and its process must be
  // ended too, not just given up.
  o.connect_timeout = 300ms;
  Hub hub(o);
  hub.LoadFromSettings();
  auto st = Settled(hub);
  EXPECT_EQ(st.at("slow").status, "error");
  EXPECT_TRUE(st.at("slow").error.starts_with("failed to initialize MCP client for slow: no answer within"))
      << st.at("slow").error;
  EXPECT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 0; }));
}

TEST_F(HubTest, ConcurrentLoadsStartEachServerOnce) {
  LogLines log;
  McpSettings s;
  s.servers["fx"] = Fixture({marker_});
  WriteGlobal(s);
  Hub hub(Options());
  std::vector<std::thread> loaders;
  for (int i = 0; i < 4; ++i) loaders.emplace_back([&] { hub.LoadFromSettings(); });
  for (auto& t : loaders) t.join();
  // A load names every connect it starts before it returns.
  EXPECT_EQ(log.Count("Connecting to MCP server: fx"), 1u) << log.Text();
  ASSERT_EQ(Settled(hub).at("fx").status, "connected");
  EXPECT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 1; }));
}

TEST_F(HubTest, ProbeListsAndStops) {
  Hub hub(Options());
  auto p = hub.ProbeServer(base::Context::Background(), Fixture({marker_}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "probe");
  EXPECT_EQ(p->status, "connected");
  EXPECT_EQ(p->tools.size(), 8u);
  // A probe connects, lists and stops the server again under the name "probe", leaving neither a
  // record nor a process behind.
  EXPECT_TRUE(hub.GetStatus().empty());
  EXPECT_TRUE(WaitFor([&] { return CountProcsWithArg(marker_) == 0; }));
  auto remote = hub.ProbeServer(base::Context::Background(), McpServerConfig{.url = "http://127.0.0.1:1"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "SSE probing not yet implemented");
}

TEST_F(HubTest, ToolOfferedTwiceGoesToFirstServerByName) {
  Hub hub(Options());
  auto ctx = base::Context::Background();
  // "b" is connected first on purpose: if the order of connecting decided, the call below would be
  // answered with "from-b".
  ASSERT_TRUE(hub.Connect(ctx, "b", Fixture({"from-b"})));
  ASSERT_TRUE(hub.Connect(ctx, "a", Fixture({"from-a"})));
  auto tools = hub.GetTools();
  // Both servers' eight tools stay in the list, 8 + 8 = 16; a name offered twice is settled at the
  // call, not by dropping one from the list.
  ASSERT_EQ(tools.size(), 16u);
  auto r = hub.CallTool(ctx, "argv", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["content"][0]["text"], R"(["from-a"])");
}

}  // namespace
}  // namespace quorvane::mcp
