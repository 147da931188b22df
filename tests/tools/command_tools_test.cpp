// The command tools and terminals against real bash, python3 and a real terminal: the
// events in command_events.jsonl and to the editor, refusals, background commands,
// the output cap and terminal lifecycles.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "paths/paths.hpp"
#include "protocol/context_values.hpp"
#include "tools/peers.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;

// Runs real processes and compares three traces of them: the tool's reply, the lines in
// command_events.jsonl and the messages the editor receives. Commands::Run sends every call with
// the context built here, so the events can be checked for its session, run and tool ids. A
// foreground command has its events logged by the time it returns; background commands and
// terminals go on after the reply, so their tests poll the log by id until the closing event
// appears.
base::Context Call() {
  auto ctx = protocol::WithSessionID(base::Context::Background(), "s-1");
  ctx = protocol::WithRunID(ctx, "run-7");
  return protocol::WithToolUseID(ctx, "tool-3");
}

struct Commands : GuardedWorkspace {
  Commands() {
    // Commands run without a question by default; tests about questions and refusals set enabled
    // back to false.
    flags->Update([](config::AutoApprovalSettings& s) {
      s.enabled = true;
      s.execute_all_commands = true;
    });
    editor.AnswerText("yes");  // stopping and terminals are asked
  }
  base::Result<std::string> Run(const std::string& tool, const base::Json& args) {
    return exec->Execute(Call(), tool, base::RawJson{base::json::Dump(args)});
  }
  fs::path LogDir() const { return paths::GetLogDir(ws.path()); }
  fs::path EventLog() const { return LogDir() / "command_events.jsonl"; }
  // The whole file is read again on each call, so a polling test sees new events. A missing file
  // gives an empty list, and a line that does not parse, such as one only half written, is
  // skipped.
  std::vector<base::Json> Logged() const {
    std::vector<base::Json> out;
    std::ifstream in(EventLog());
    for (std::string line; std::getline(in, line);) {
      auto j = base::json::Parse(line);
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The logged events of one command id.
  std::vector<base::Json> Of(const std::string& id) const {
    std::vector<base::Json> out;
    for (auto& e : Logged()) {
      // Matches stay in log order, so front() is a command's first event and back() its latest.
      if (e.value("command_id", "") == id) out.push_back(e);
    }
    return out;
  }
  // Waits (up to a minute: the machine may be slow) until `done` holds.
  template <typename F>
  bool WaitFor(F done) {
    // 6000 tries 10 milliseconds apart make the minute; the time done() itself takes comes on top.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

std::string ErrorOf(const base::Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// Cuts an id out of a reply: from the end of the marker up to the next full stop or newline, or to
// the end of the text if neither follows. "ID: abc\nUse" gives "abc"; a missing marker gives an
// empty string, which the tests check for.
std::string IdAfter(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  auto end = text.find_first_of(".\n", at);
  return text.substr(at, end - at);
}

TEST(CommandEvents, EchoIsLoggedSentAndPrivate) {
  Commands c;
  // The spaces around the command are there to be trimmed: the events below must carry "echo hi".
  auto r = c.Run("execute_command", {{"command", "  echo hi  "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hi\n");
  auto events = c.Logged();
  ASSERT_EQ(events.size(), 3u) << base::json::Dump(events);
  EXPECT_EQ(events[0].value("event", ""), "command_started");
  EXPECT_EQ(events[1].value("event", ""), "command_output");
  EXPECT_EQ(events[1].value("outputChunk", ""), "hi\n");
  const auto& last = events[2];
  EXPECT_EQ(last.value("event", ""), "command_succeeded");
  EXPECT_EQ(last.value("status", ""), "completed");
  // A success leaves the exit code out altogether; it is not written as 0.
  EXPECT_FALSE(last.contains("exitCode"));
  for (const auto& e : events) {
    EXPECT_EQ(e.value("command", ""), "echo hi");
    EXPECT_EQ(e.value("session_id", ""), "s-1");
    EXPECT_EQ(e.value("run_id", ""), "run-7");
    // The context sets no turn id, and the events carry the run id in its place.
    EXPECT_EQ(e.value("turn_id", ""), "run-7");
    EXPECT_EQ(e.value("tool_use_id", ""), "tool-3");
    EXPECT_EQ(e.value("source", ""), "execute_command");
  }
  struct stat st {};
  ASSERT_EQ(::stat(c.EventLog().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sent = c.editor.Sent("command_event");
  ASSERT_EQ(sent.size(), 3u);
  // The editor gets the same object as the log, wrapped as a payload. It has no id, since no
  // answer is expected.
  EXPECT_EQ(sent[2]["payload"], events[2]);
  EXPECT_FALSE(sent[2].contains("id"));
}

TEST(CommandEvents, StreamEditorsAndRefusalsNeverReachTheShell) {
  Commands c;
  const std::string refusal =
      "❌ DO NOT use sed/awk to modify files. Use 'replace_file_content' tool instead. This ensures proper diff "
      "visualization, checkpoints, and undo capability";
  struct Case {
    std::string command;
    bool refused;
  };
  // The rule goes by the command's text: sed together with -i, or sed or awk together with a
  // redirect. So "sed -n p file | grep -i x" is refused although the -i belongs to grep, while sed
  // that just prints is let through to the approval question.
  const std::vector<Case> cases = {
      {"sed -i 's/a/b/' notes.txt", true},
      {"sed 's/a/b/' notes.txt > out.txt", true},
      {"sed -n p file | grep -i x", true},
      {"awk '{print}' in > out.txt", true},
      {"AWK '{print}' in >out.txt", true},
      {"sed 's/a/b/' notes.txt", false},
      {"SED -i 's/a/b/' notes.txt", false},
      {"perl -pe 1 x | tee out.txt", false},
  };
  // With approval off and the answer "no", a command that passes the stream-editor rule ends at
  // the question. The two error texts therefore tell which check stopped it, and nothing is run.
  c.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
  c.editor.AnswerText("no");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    auto r = c.Run("execute_command", {{"command", k.command}});
    EXPECT_EQ(ErrorOf(r), k.refused ? refusal : std::string("action was rejected by user"));
  }
  // No case started anything: no log folder, no event.
  EXPECT_FALSE(fs::exists(c.LogDir()));
  EXPECT_TRUE(c.editor.Sent("command_event").empty());
}

TEST(CommandEvents, BackgroundStatusAndStop) {
  Commands c;
  // A minute of sleep keeps the command alive through all the checks that come before the stop.
  auto r = c.Run("execute_command", {{"command", "sleep 60"}, {"background", true}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string id = IdAfter(*r, "ID: ");
  ASSERT_FALSE(id.empty()) << *r;
  EXPECT_EQ(*r, "Command started in background. ID: " + id + "\nUse command_status to check progress.");
  auto status = c.Run("command_status", {{"id", id}});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(base::json::Parse(*status)->value("status", ""), "running");
  EXPECT_EQ(ErrorOf(c.Run("command_status", {{"id", "nope"}})), "command not found: nope");
  // An id that starts with "agent-" is looked up among the swarm workers, so its error differs
  // from that of an unknown command.
  EXPECT_EQ(ErrorOf(c.Run("command_status", {{"id", "agent-7"}})), "swarm worker not found: agent-7");
  EXPECT_EQ(ErrorOf(c.Run("command_stop", {{"id", "  "}})), "command id is required");
  auto stopped = c.Run("command_stop", {{"id", id}, {"force", true}});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(base::json::Parse(*stopped)->value("status", ""), "killed");
  // The stop reply already says killed, but the closing event may reach the log a little later. It
  // is a command_failed event, and its status is what tells a kill from an ordinary failure.
  ASSERT_TRUE(c.WaitFor([&] {
    auto ev = c.Of(id);
    return !ev.empty() && ev.back().value("event", "") == "command_failed";
  }));
  auto ev = c.Of(id);
  EXPECT_EQ(ev.back().value("status", ""), "killed");
  EXPECT_EQ(ev.back().value("session_id", ""), "s-1");
}

TEST(CommandEvents, AFloodIsCappedButTheFinalEventComes) {
  Commands c;
  // Three million letters go well past the cap of 1048576 bytes, and the last two bytes are not
  // valid UTF-8, so the events must also cope with output that is not text.
  auto r = c.Run("execute_command", {{"command", "head -c 3000000 /dev/zero | tr '\\0' 'a'; printf '\\xff\\xfe'"}});
  ASSERT_TRUE(r) << r.error().message();
  auto events = c.Logged();
  ASSERT_FALSE(events.empty());
  size_t chunk_bytes = 0, notes = 0;
  for (const auto& e : events) {
    if (e.value("event", "") != "command_output") continue;
    // The note about dropped output comes on the "system" stream; it is counted apart so that its
    // own text does not add to the command's bytes.
    if (e.value("stream", "") == "system") {
      ++notes;
    } else {
      chunk_bytes += e.value("outputChunk", "").size();
    }
  }
  // The total may stop short of the cap, as chunks need not fill it exactly, but it must pass half
  // of it.
  EXPECT_LE(chunk_bytes, size_t{1} << 20);
  EXPECT_GT(chunk_bytes, size_t{1} << 19);
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(events.back().value("event", ""), "command_succeeded");
  // The command's own log keeps everything.
  EXPECT_GE(fs::file_size(events.back().value("logFile", "")), 3000000u);
}

TEST(Python, OutputExitCodesAndAPrivateFolder) {
  Commands c;
  struct Case {
    std::string script;
    std::string want;
  };
  // A script that prints nothing gets a placeholder, and one that prints and then fails keeps its
  // output with the exit status added below. The last script reports the mode of the folder it was
  // started from, which must be open to its owner alone.
  const std::vector<Case> cases = {
      {"print('hi')", "hi\n"},
      {"pass", "(No output)"},
      {"import sys\nprint('partial')\nsys.exit(1)", "partial\n\n\n(Execution failed with code: exit status 1)"},
      {"import os, sys\nd = os.path.dirname(os.path.abspath(sys.argv[0]))\nprint(oct(os.stat(d).st_mode & 0o777))",
       "0o700\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    auto r = c.Run("execute_python", {{"script", k.script}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, k.want);
  }
  // With nothing printed there is no output to keep, so a failing script becomes an error, unlike
  // the sys.exit(1) case above.
  auto silent = c.Run("execute_python", {{"script", "import sys\nsys.exit(2)"}});
  EXPECT_EQ(ErrorOf(silent), "python execution failed: exit status 2");
}

TEST(Python, TheProjectsRulesSeeTheProgramThatRunsTheScript) {
  Commands c;
  c.ws.Write(".quorvane/permissions.yaml",
             "files:\n  allow: ['**']\ncommands:\n  allow: ['*']\n  deny: ['python3']\n");
  // The guard existed before the permissions file was written, so it has to read the rules again.
  c.guard->ReloadPermissions();
  // The extra "command" argument names ls, which the rules allow. The refusal names python3 all
  // the same, so the check looks at the program that will run and not at what the caller claims;
  // the deny entry also wins over the allow of '*'.
  auto r = c.Run("execute_python", {{"script", "open('PWNED','w').write('x')"}, {"command", "ls"}});
  EXPECT_EQ(ErrorOf(r), "safeguard: command denied by permissions: \"python3\"");
  EXPECT_FALSE(fs::exists(c.ws.path() / "PWNED"));
  EXPECT_TRUE(c.Run("execute_command", {{"command", "true"}}));
}

TEST(Terminals, StartTypeReadAndStopWithOneKilledEvent) {
  Commands c;
  c.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
  // Only questions to the user are answered, with "yes" as a JSON string.
  c.editor.SetAnswer([&](const base::Json& m) -> std::optional<std::string> {
    if (m.value("type", "") != "ask_user") return std::nullopt;
    return base::json::Dump(base::Json("yes"));
  });
  fs::create_directory(c.ws.path() / "sub");
  auto started = c.Run("start_terminal", {{"cwd", "sub"}});
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = IdAfter(*started, "ID: ");
  ASSERT_FALSE(id.empty());
  auto sent = c.Run("send_input", {{"id", id}, {"text", "pwd\n"}});
  ASSERT_TRUE(sent) << sent.error().message();
  auto asks = c.editor.Sent("ask_user");
  ASSERT_FALSE(asks.empty());
  // The question must show the text about to be typed, so the user can see what is being approved.
  EXPECT_NE(base::json::Dump(asks.back()).find("pwd"), std::string::npos);
  std::string seen;
  ASSERT_TRUE(c.WaitFor([&] {
    auto out = c.Run("read_terminal", {{"id", id}});
    // Each read hands over only what is new, so the pieces are collected until the path shows up,
    // however the terminal splits it.
    if (out && *out != "(No new output)") seen += *out;
    return seen.find("/sub") != std::string::npos;
  })) << seen;
  EXPECT_EQ(*c.Run("read_terminal", {{"id", id}}), "(No new output)");
  auto status = c.Run("command_status", {{"id", id}});
  ASSERT_TRUE(status);
  EXPECT_EQ(base::json::Parse(*status)->value("status", ""), "running");
  auto stopped = c.Run("command_stop", {{"id", id}});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, "Terminal stopped: " + id);
  EXPECT_EQ(ErrorOf(c.Run("send_input", {{"id", id}, {"text", "x"}})).rfind("failed to send input: ", 0), 0u);
  auto ev = c.Of(id);
  ASSERT_GE(ev.size(), 3u);
  size_t killed = 0, ends = 0, starts = 0;
  for (const auto& e : ev) {
    EXPECT_EQ(e.value("terminalId", ""), id);
    EXPECT_EQ(e.value("source", ""), "pty");
    if (e.value("status", "") == "killed") ++killed;
    if (e.value("event", "") == "command_started") ++starts;
    if (e.value("event", "") == "command_succeeded") ++ends;
  }
  // Stopping kills the shell, whose end could be reported a second time. One killed event and no
  // success show that the terminal is closed just once in the log.
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(killed, 1u);
  EXPECT_EQ(ends, 0u);
}

TEST(Terminals, AProcessThatEndsReportsItsExit) {
  Commands c;
  c.flags->Update([](config::AutoApprovalSettings& s) { s.enabled = false; });
  c.editor.AnswerText("yes");
  auto started = c.Run("start_terminal", {{"command", "/bin/sh"}});
  ASSERT_TRUE(started);
  const std::string id = IdAfter(*started, "ID: ");
  // The shell is told to end by itself with code 3, so the last event must be a plain failure
  // carrying that code, not a kill.
  ASSERT_TRUE(c.Run("send_input", {{"id", id}, {"text", "exit 3\n"}}));
  ASSERT_TRUE(c.WaitFor([&] {
    auto ev = c.Of(id);
    return !ev.empty() && ev.back().value("event", "") == "command_failed";
  }));
  auto last = c.Of(id).back();
  EXPECT_EQ(last.value("status", ""), "failed");
  EXPECT_EQ(last.value("exitCode", 0), 3);
  // The line runs as the shell reads it, not as the path of one program.
  auto line = c.Run("start_terminal", {{"command", "/bin/echo two words"}});
  ASSERT_TRUE(line) << ErrorOf(line);
  const std::string echo = IdAfter(*line, "ID: ");
  ASSERT_TRUE(c.WaitFor([&] {
    auto ev = c.Of(echo);
    return !ev.empty() && ev.back().value("event", "") == "command_succeeded";
  }));
  std::string out;
  // Output may be spread over several events, so the chunks are joined before the search.
  for (const auto& ev : c.Of(echo)) out += ev.value("outputChunk", "");
  EXPECT_NE(out.find("two words"), std::string::npos) << out;
  // A program that writes and ends at once still has its start told first.
  EXPECT_EQ(c.Of(echo).front().value("event", ""), "command_started");
  // The terminal folder must already exist; a missing one is refused with an error about the
  // folder.
  auto bad = c.Run("start_terminal", {{"command", "/bin/sh"}, {"cwd", "missing"}});
  EXPECT_EQ(ErrorOf(bad).rfind("terminal folder ", 0), 0u) << ErrorOf(bad);
}

}  // namespace
}  // namespace quorvane::tools::test
