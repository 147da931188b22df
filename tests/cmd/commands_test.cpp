// The daemon client commands against a stand-in daemon on 127.0.0.1, in process and
// through the real executable.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/commands_common.hpp"
#include "cmd/root.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/websocket.hpp"
#include "support/fake_daemon.hpp"
#include "support/fixtures.hpp"

namespace quorvane::cmd {
namespace {

using json = nlohmann::ordered_json;
namespace ws = platform::ws;

using test::FakeDaemon;

// A reply envelope for a request.
json Reply(const json& req, json payload = json::object()) {
  // The id is copied from the request because a client can have other messages on the same
  // connection; `daemon status` is shown below to pass over answers with another id. Without a
  // payload argument the reply carries an empty object, not null.
  return {{"id", req["id"]}, {"type", req["type"]}, {"payload", std::move(payload)}};
}

// A daemon that answers every request with its own payload, and a chat with one
// assistant message.
std::vector<json> Echo(const json& req) {
  // The update goes out before the reply, since the reply is what ends a chat. It names the
  // session of the request, so the client takes it as its own, and the text "done" is what the
  // prompt tests look for in the output.
  if (req["type"] == "chat_message") {
    return {{{"type", "chat_update"},
             {"payload",
              {{"session_id", req["payload"]["session_id"]},
               {"message", {{"id", "m1"}, {"role", "assistant"}, {"content", "done"}}}}}},
            Reply(req)};
  }
  // Handing the payload back unchanged lets a test work out the printed reply from the request it
  // expected, null payloads included.
  return {Reply(req, req["payload"])};
}

// The listener is a local, gone by the time the caller has the number, so a client that dials this
// port is expected to find nobody there. Tests use it for the "cannot connect" paths.
uint16_t DeadPort() {
  auto s = ws::Server::Listen({}, {});
  EXPECT_TRUE(s);
  return (*s)->port();
}

// The output is kept by the way it left the command: `out` is the text ExecuteRoot hands back
// through its last argument, `printed` and `err` are what it wrote as it ran. Request commands are
// checked through `out`, prompt commands through `printed`.
struct Ran {
  base::Status status;
  std::string out, printed, err;
};

// ExecuteRoot with captured streams; `in` is standard input.
Ran Cli(std::vector<std::string> args, std::string in = "", bool stdin_terminal = false) {
  // The callbacks and the `in` pointer refer to these locals, so nothing may use the RunModes once
  // this function has returned.
  Ran r;
  std::istringstream input(in);
  RunModes m;
  // False makes the command treat its input as a pipe: `run` without words then reads its prompt
  // from it, and questions are refused instead of asked.
  m.stdin_terminal = stdin_terminal;
  m.write_out = [&](std::string_view s) { r.printed += s; };
  m.write_err = [&](std::string_view s) { r.err += s; };
  m.in = &input;
  r.status = ExecuteRoot(base::Context::Background(), std::filesystem::current_path().string(), args, m, r.out);
  return r;
}

// The line printed after a plain answer; the prompt test compares the whole output, so the length
// has to match exactly.
const std::string kRule(64, '-');

TEST(RequestCommands, EachSendsItsRequestAndPrintsTheReply) {
  test::TempHome home;
  FakeDaemon d(Echo);
  struct Case {
    std::vector<std::string> args;
    std::string type;
    json payload;
  };
  // A nullptr turns into JSON null, so those requests must carry a null payload, not an empty
  // object. The table also pins down what is left out: `--model m9` does not show in the
  // create_session payload, and the extra word after `checkpoint list` is dropped without an
  // error.
  const Case cases[] = {
      {{"sessions", "list"}, "list_sessions", nullptr},
      // Without a name the daemon makes a fresh id; --session names it.
      {{"sessions", "new"}, "create_session", {{"session_id", ""}}},
      {{"sessions", "new", "-i", "s7"}, "create_session", {{"session_id", "s7"}}},
      {{"sessions", "new", "s2", "--model", "m9"}, "create_session", {{"session_id", "s2"}}},
      {{"sessions", "resume", "-i", "s9"}, "get_state", {{"session_id", "s9"}}},
      {{"sessions", "delete", "old"}, "delete_session", {{"session_id", "old"}}},
      {{"checkpoint", "list", "ignored"}, "checkpoint_list", nullptr},
      {{"checkpoint", "preview", "abc"}, "checkpoint_preview_restore", {{"checkpoint_hash", "abc"}}},
      {{"checkpoint", "restore", "abc"},
       "checkpoint_restore",
       {{"checkpoint_hash", "abc"}, {"mode", "full"}, {"create_safety_checkpoint", true}}},
      {{"daemon", "status", "--json"}, "health_check", nullptr},
  };
  for (const auto& c : cases) {
    // One daemon serves all the cases and its list of requests keeps growing, so each case counts
    // from where the last one ended.
    size_t before = d.Requests().size();
    auto args = c.args;
    args.insert(args.end(), {"-s", d.Addr()});
    auto r = Cli(args);
    ASSERT_TRUE(r.status) << c.type << ": " << r.status.error().message();
    auto reqs = d.Requests();
    // Exactly one more: a command that sent some extra request first would fail here, before its
    // reply is looked at.
    ASSERT_EQ(reqs.size(), before + 1) << c.type;
    const json& req = reqs.back();
    EXPECT_EQ(req["type"], c.type);
    EXPECT_EQ(req["payload"], c.payload) << c.type;
    // The whole envelope is printed, indented by two, with one line break at the end. The text can
    // be compared because the ordered JSON type keeps the keys as Reply wrote them: id, type,
    // payload.
    EXPECT_EQ(r.out, Reply(req, c.payload).dump(2) + "\n") << c.type;
  }
  // Only the prompt commands save the override flags.
  EXPECT_FALSE(std::filesystem::exists(home.ProductDir() / "settings.json"));
}

TEST(RequestCommands, FailuresAndArgumentErrors) {
  FakeDaemon d([](const json& req) -> std::vector<json> {
    if (req["payload"].is_object() && req["payload"].value("session_id", "") == "gone") return {"close"};
    json r = Reply(req);
    r["error"] = "session not found";
    return {r};
  });
  std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole error, or its start when it ends with "…"
  };
  const Case cases[] = {
      {{"sessions", "delete"}, "accepts 1 arg(s), received 0"},
      {{"sessions", "new", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"sessions", "resume", "a", "b", "c"}, "accepts at most 1 arg(s), received 3"},
      {{"checkpoint", "preview"}, "accepts 1 arg(s), received 0"},
      {{"checkpoint", "restore", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"sessions", "delete", "x"}, "session not found"},
      {{"sessions", "delete", "gone"}, "daemon connection closed"},
      {{"sessions", "list", "-s", dead}, "connect to daemon " + dead + ": …"},
  };
  for (const auto& c : cases) {
    size_t before = d.Requests().size();
    auto args = c.args;
    // The case with the dead port brings its own `-s`; the others get the address of the live
    // daemon.
    if (std::find(args.begin(), args.end(), "-s") == args.end()) args.insert(args.end(), {"-s", d.Addr()});
    auto r = Cli(args);
    ASSERT_FALSE(r.status) << c.want;
    std::string got = r.status.error().message();
    if (c.want.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so cutting three leaves the fixed start of the
      // message. Searching backwards from position 0 can match only at the start. The rest of the
      // text comes from the system and is not compared.
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(r.out, "") << c.want;
    // Argument errors have to be found before any connection is made, so the daemon must have seen
    // nothing new.
    if (c.want.starts_with("accepts")) {
      EXPECT_EQ(d.Requests().size(), before) << "dialled before checking " << c.want;
    }
  }
}

// `daemon status` prints the answer with its id as the tree writes it, whether the text
// is plain (read without a tree) or not, and fails with the answer's error.
TEST(DaemonCommands, StatusPrintsItsAnswerOrItsError) {
  // Text without escapes, with one value of each simple kind: string, number, boolean and null.
  const json plain = {{"status", "ok"}, {"clients", 2}, {"active_chat", false}, {"note", nullptr}};
  // These values are easily changed by a careless copy: a non-ASCII letter, a line break and
  // quotes that need escaping, a fraction, and an integer above the signed 64-bit maximum of
  // 9223372036854775807, which would lose digits as a double.
  const json escaped = {{"status", "ok"}, {"text", "caf\u00e9\n\"x\""}, {"load", 1.5}, {"big", 12345678901234567890u}};
  struct Case {
    std::string name;
    // Called twice for a printed answer, by the daemon and again by the check that rebuilds the
    // expected text, so it must give the same result for the same request.
    std::function<std::vector<json>(const json&)> answers;
    std::string error;  // empty: the last answer is printed
  };
  // An empty error string counts as no error and the answer is printed with that field in it. An
  // answer that is no JSON object ends with the same error as a connection that closes.
  const Case cases[] = {
      {"plain", [&](const json& req) { return std::vector<json>{Reply(req, plain)}; }, ""},
      {"escaped", [&](const json& req) { return std::vector<json>{Reply(req, escaped)}; }, ""},
      {"another id first",
       [&](const json& req) {
         // Two answers with foreign ids come first, one with a plain id and one whose id holds a
         // non-ASCII letter. Both must be skipped, and the third, with the id of the request,
         // printed.
         json other = Reply(req, plain), other_escaped = Reply(req, escaped);
         other["id"] = "cli-0-0";
         other_escaped["id"] = "cli-0-\u00e9";
         return std::vector<json>{other, other_escaped, Reply(req, plain)};
       },
       ""},
      {"empty error", [&](const json& req) { json r = Reply(req, plain); r["error"] = ""; return std::vector<json>{r}; }, ""},
      {"error", [&](const json& req) { json r = Reply(req); r["error"] = "daemon busy"; return std::vector<json>{r}; },
       "daemon busy"},
      {"escaped error",
       [&](const json& req) { json r = Reply(req); r["error"] = "no \"x\" h\u00e9re"; return std::vector<json>{r}; },
       "no \"x\" h\u00e9re"},
      {"no object", [&](const json&) { return std::vector<json>{json::array({1, 2})}; }, "daemon connection closed"},
      {"no object, escaped", [&](const json&) { return std::vector<json>{json::array({"\n"})}; },
       "daemon connection closed"},
      {"closed", [&](const json&) { return std::vector<json>{"close"}; }, "daemon connection closed"},
  };
  for (const auto& c : cases) {
    // A new daemon for each case, as the answers differ; that is why the count below is simply
    // one.
    FakeDaemon d(c.answers);
    auto r = Cli({"daemon", "status", "-s", d.Addr()});
    auto reqs = d.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().message(), c.error) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().message();
    // The last answer is the one that carries the id of the request, also in the case where others
    // come before it.
    EXPECT_EQ(r.out, c.answers(reqs[0]).back().dump(2) + "\n") << c.name;
  }
}

TEST(DaemonCommands, StatusWithoutDaemonLogsAndGroups) {
  test::TempHome home;
  std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  // A daemon that cannot be reached fails the command, told on standard output.
  auto r = Cli({"daemon", "status", "-s", dead});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.out.rfind("daemon: unreachable (", 0), 0u) << r.out;
  // No core.pid exists yet in this home, so the output must not speak of one.
  EXPECT_EQ(r.out.find("pid file"), std::string::npos) << r.out;

  // The directory is made here because opening a file for writing does not create its parents.
  std::filesystem::create_directories(home.ProductDir());
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the command reads it.
  std::ofstream(home.ProductDir() / "core.pid") << "4242\n";
  r = Cli({"daemon", "status", "-s", dead});
  ASSERT_FALSE(r.status);
  // The file holds "4242" and a line break; the output must end with a single one, so the pid is
  // printed without the break it was stored with.
  EXPECT_TRUE(r.out.ends_with(")\npid file: 4242\n")) << r.out;

  // The log path is built from `--cwd` alone: nothing here creates /some/ws, and the command still
  // succeeds.
  r = Cli({"daemon", "logs", "--cwd", "/some/ws"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out.rfind("TUI log: /some/ws/quorvane.log\nWorkspace logs: " + (home.ProductDir() / "logs/").string(), 0),
            0u)
      << r.out;

  // The bare group succeeds and its text names its subcommands.
  r = Cli({"daemon"});
  ASSERT_TRUE(r.status);
  EXPECT_NE(r.out.find("status"), std::string::npos) << r.out;

  r = Cli({"daemon", "start"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "daemon mode is not available in this build");
}

TEST(PromptCommands, PromptsFromWordsPipesAndTheRootCommand) {
  test::TempHome home;
  FakeDaemon d(Echo);
  struct Case {
    std::vector<std::string> args;
    std::string in;
    bool stdin_terminal;
    std::string want_prompt;  // empty: fails with "prompt is required"
  };
  const std::string review_tail =
      ". Prioritize bugs, regressions, security risks, and missing tests. Return findings first with file and line "
      "references where possible.";
  // `run` trims the joined words, `chat` does not: " a" and "b " give " a b ". Standard input is
  // read by `run` only when there are no words and it is not a terminal; input of blanks alone
  // counts as no prompt. The last case has no command word, so the root takes the words as a
  // prompt.
  const Case cases[] = {
      {{"run", " fix", "it "}, "", false, "fix it"},
      {{"run"}, "  from a pipe\n", false, "from a pipe"},
      {{"run"}, "ignored", true, ""},
      {{"run"}, " \n", false, ""},
      {{"chat", " a", "b "}, "", false, " a b "},
      {{"review"}, "", false, "Review the current workspace changes" + review_tail},
      {{"review", "src/", "only"}, "", false, "Review src/ only" + review_tail},
      {{"fix", "the", "bug", "--model", "quorvane-code"}, "", false, "fix the bug"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-s", d.Addr()});
    size_t before = d.Of("chat_message").size();
    auto r = Cli(args, c.in, c.stdin_terminal);
    auto chats = d.Of("chat_message");
    if (c.want_prompt.empty()) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), "prompt is required");
      // A missing prompt is found before anything is sent.
      EXPECT_EQ(chats.size(), before);
      continue;
    }
    ASSERT_TRUE(r.status) << c.want_prompt << ": " << r.status.error().message();
    ASSERT_EQ(chats.size(), before + 1);
    EXPECT_EQ(chats.back()["payload"]["content"], c.want_prompt);
    EXPECT_EQ(chats.back()["payload"]["session_id"], "cli-default");
    // The daemon sends the text once, in the update, and an empty payload in the reply. A client
    // that printed the message again at the end of the chat would show "done" twice.
    EXPECT_EQ(r.printed, "done\n" + kRule + "\n");  // the answer once, as it streamed
  }
  // The root's prompt saved its override first.
  config::Store s(home.ProductDir() / "settings.json", {});
  // Loaded from the same home the commands used, to see what the `--model` flag of the last case
  // left on disk.
  ASSERT_TRUE(s.Load().has_value());
  EXPECT_EQ(s.Get().provider.model, "quorvane-code");
}

TEST(PromptCommands, InteractiveChatSendsEachLine) {
  FakeDaemon d(Echo);
  // Empty and blank lines are skipped, and the words that leave the chat are matched by case:
  // "Exit" is sent as a prompt, "quit" ends the loop, and "never" stays unsent. That makes two
  // chats.
  auto r = Cli({"chat", "-s", d.Addr()}, "hello\n\n  \nExit\nquit\nnever\n");
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto chats = d.Of("chat_message");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["payload"]["content"], "hello");
  EXPECT_EQ(chats[1]["payload"]["content"], "Exit");
  EXPECT_EQ(r.printed.rfind("Connected daemon: " + d.Addr() + "\nType exit or quit to leave.\nYou > done\n", 0), 0u)
      << r.printed;

  // Errors go to standard error and the chat goes on; a last line without a break is
  // dropped.
  std::string dead = "127.0.0.1:" + std::to_string(DeadPort());
  r = Cli({"chat", "-s", dead}, "one\ntwo");
  // The failed line does not fail the command; the chat ends well when its input ends.
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err.rfind("connect to daemon " + dead, 0), 0u) << r.err;
  // The first error starts at position 0, so a search from 1 finds a second one, which sending
  // "two" would have caused.
  EXPECT_EQ(r.err.find("connect", 1), std::string::npos) << "the unfinished line was sent: " << r.err;
}

// A chat that asks three questions of its session (and one of another session), and
// replies once all three are answered.
class AskingDaemon {
 public:
  AskingDaemon()
      : d_([this](const json& req) -> std::vector<json> {
          if (req["type"] == "create_session") return {Reply(req)};
          if (req["type"] == "chat_message") {
            // Kept before the questions go out, so it is there when the answers come back; the
            // final reply needs its id and type.
            chat_ = req;
            std::string s = req["payload"]["session_id"];
            // The question of the other session comes first on purpose. A client that answered it
            // would put "q-other" among the answers, and the comparison with the expected three
            // would fail.
            return {{{"id", "q-other"}, {"type", "ask_user"}, {"payload", {{"session_id", "other"}, {"question", "?"}}}},
                    {{"id", "q1"},
                     {"type", "ask_user_choice"},
                     {"payload", {{"session_id", s}, {"question", "Run tests?"}, {"choices", {"Yes", "Always", "No"}}}}},
                    {{"id", "q2"},
                     {"type", "propose_edit"},
                     {"payload", {{"session_id", s}, {"tool", "write_file"}, {"path", "a.txt"}, {"description", "new"}}}},
                    {{"id", "q3"}, {"type", "ask_user"}, {"payload", {{"session_id", s}, {"question", "Name?"}}}}};
          }
          if (req["type"] == "response") {
            std::lock_guard lock(mu_);
            // Stored under the question's id, so a repeated answer replaces the earlier one and
            // does not count towards the three.
            answers_[req["id"].get<std::string>()] = req["payload"];
            // The chat stays open until this reply, so a client that leaves a question unanswered
            // keeps waiting. The stored request is used because the current one is only the third
            // answer.
            if (answers_.size() == 3) return {Reply(chat_)};
          }
          // An empty list sends nothing back: the first two answers get no reply.
          return {};
        }) {}
  std::string Addr() const { return d_.Addr(); }
  json Answers() {
    // The test reads from its own thread while the daemon may be storing an answer, so the copy is
    // made under the lock.
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::mutex mu_;
  json chat_;
  json answers_ = json::object();
  // Declared last, so the lock and both JSON values exist before the daemon can call the handler,
  // and are destroyed after it. Moving it up would let the handler reach members that are not
  // there.
  FakeDaemon d_;
};

TEST(PromptCommands, QuestionsAreAskedOnATerminalAndRefusedOtherwise) {
  struct Case {
    bool terminal;
    std::string in;
    bool jsonl;
    json want;
  };
  // Choices are typed from 1 but sent from 0. In the first case "7" is out of range and asked
  // again, "1" gives 0, "y" accepts the edit and "Ada" is the free answer. Where input ends or is
  // no terminal, the answer is a refusal: index 2 ("No"), "rejected" or "no". In the third case
  // the typed lines are there but must not be used.
  const Case cases[] = {
      {true, "7\n1\ny\nAda\n", false, {{"q1", 0}, {"q2", {{"decision", "accepted"}, {"applied", false}}}, {"q3", "Ada"}}},
      {true, "3\nn\n", false, {{"q1", 2}, {"q2", {{"decision", "rejected"}}}, {"q3", "no"}}},  // input ends
      {false, "1\ny\nAda\n", false, {{"q1", 2}, {"q2", {{"decision", "rejected"}}}, {"q3", "no"}}},
      {false, "", true, {{"q1", 2}, {"q2", {{"decision", "rejected"}}}, {"q3", "no"}}},
  };
  for (const auto& c : cases) {
    AskingDaemon d;
    std::vector<std::string> args{"run", "go", "-s", d.Addr()};
    if (c.jsonl) args.push_back("--jsonl");
    auto r = Cli(args, c.in, c.terminal);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(d.Answers(), c.want) << c.in;
    // In plain output the other session's question must not appear; with `--jsonl` either outcome
    // is accepted.
    EXPECT_EQ(r.printed.find("q-other"), c.jsonl ? r.printed.find("q-other") : std::string::npos);
    if (c.jsonl) {
      // Standard output stays JSON lines; the notes went to standard error.
      std::istringstream lines(r.printed);
      for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line;
      EXPECT_NE(r.err.find("[approval] refused"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.printed.find("\n[approval] Run tests?\n           1. Yes\n"), std::string::npos) << r.printed;
    EXPECT_NE(r.printed.find("\n[approval] write_file a.txt - new\n"), std::string::npos) << r.printed;
    EXPECT_NE(r.printed.find("\n[approval] Name?\n"), std::string::npos) << r.printed;
    // Only the first case types a number out of range, so only there must the hint appear.
    if (c.terminal && c.in.starts_with("7")) {
      EXPECT_NE(r.printed.find("[approval] enter a number from 1 to 3\n"), std::string::npos) << r.printed;
    }
    if (!c.terminal) {
      EXPECT_NE(r.printed.find("[approval] refused: standard input is not a terminal\n"), std::string::npos);
    }
  }
}

// The real executable.
struct BinaryRun {
  // The exit code of the child, or -1 with empty texts when it could not be run.
  int code;
  std::string out, err;
};

BinaryRun RunBinary(std::vector<std::string> args, const std::filesystem::path& home) {
  platform::ProcessOptions o;
  o.args = {QV_BINARY};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The child finds its settings and pid file through HOME, so this keeps it inside the test's
  // directory.
  o.extra_env = {"HOME=" + home.string()};
  o.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(base::Context::Background(), std::move(o));
  // An ASSERT returns without a value and cannot be used in a function that returns one, hence the
  // EXPECT followed by an early return.
  EXPECT_TRUE(r.has_value());
  if (!r) return {-1, "", ""};
  return {r->exit_code, r->stdout_text, r->stderr_text};
}

TEST(Binary, StreamsJsonAndErrorsAgainstADaemon) {
  test::TempHome home;
  // The prompt picks the behaviour: "fail" gets an error reply, "hang up" a closed connection,
  // anything else an update and a reply. The answer names its session, so output that ended up in
  // the wrong client can be told.
  FakeDaemon d([](const json& req) -> std::vector<json> {
    if (req["type"] != "chat_message") return {Reply(req)};
    std::string content = req["payload"]["content"];
    std::string s = req["payload"]["session_id"];
    if (content == "fail") {
      json r = Reply(req);
      r["error"] = "model unavailable";
      return {r};
    }
    if (content == "hang up") return {"close"};
    auto update = [&](const std::string& id, const std::string& text) {
      return json{{"type", "chat_update"},
                  {"payload", {{"session_id", s}, {"message", {{"id", id}, {"role", "assistant"}, {"content", text}}}}}};
    };
    return {update("m-" + s, "answer for " + s), Reply(req)};
  });
  {
    auto r = RunBinary({"run", "hi", "--jsonl", "-i", "A", "-s", d.Addr()}, home.path());
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(json::accept(line)) << line;
    // One line for each of the two messages the daemon sends for a chat, the update and the reply.
    EXPECT_EQ(n, 2);
  }
  {
    auto r = RunBinary({"run", "hi", "--json", "-s", d.Addr()}, home.path());
    EXPECT_EQ(r.code, 0) << r.err;
    json all = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(all.is_array()) << r.out;
    // The same two messages, this time as one array that is valid only as a whole.
    EXPECT_EQ(all.size(), 2u);
  }
  {
    auto r = RunBinary({"run", "fail", "-s", d.Addr()}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "model unavailable\n");
  }
  {
    auto r = RunBinary({"run", "hang up", "-s", d.Addr()}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "daemon connection closed before response\n");
  }
  {
    // Two prompts at once through one daemon: each sees only its own session.
    auto start = [&](const std::string& session) {
      // Starts the program and returns without waiting, so the second one is started before
      // anybody waits for the first.
      platform::ProcessOptions o;
      o.args = {QV_BINARY, "run", "x", "--jsonl", "-i", session, "-s", d.Addr()};
      o.extra_env = {"HOME=" + home.path().string()};
      o.timeout = std::chrono::seconds(60);
      auto p = platform::Process::Start(base::Context::Background(), std::move(o));
      EXPECT_TRUE(p.has_value());
      return std::move(*p);
    };
    auto a = start("A");
    auto b = start("B");
    auto ra = a->Wait(), rb = b->Wait();
    EXPECT_EQ(ra.exit_code, 0);
    EXPECT_EQ(rb.exit_code, 0);
    EXPECT_NE(ra.stdout_text.find("answer for A"), std::string::npos) << ra.stdout_text;
    EXPECT_EQ(ra.stdout_text.find("answer for B"), std::string::npos) << ra.stdout_text;
    EXPECT_NE(rb.stdout_text.find("answer for B"), std::string::npos) << rb.stdout_text;
    EXPECT_EQ(rb.stdout_text.find("answer for A"), std::string::npos) << rb.stdout_text;
  }
  {
    // The missing argument is reported before dialling, so the address plays no part.
    auto r = RunBinary({"sessions", "delete", "-s", "127.0.0.1:1"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "accepts 1 arg(s), received 0\n");
  }
  {
    auto r = RunBinary({"daemon", "status", "-s", "127.0.0.1:" + std::to_string(DeadPort())}, home.path());
    EXPECT_EQ(r.code, 1) << r.err;
    // The state is told on standard output and the exit code says it failed; nothing may be
    // repeated on standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("daemon: unreachable (", 0), 0u) << r.out;
  }
}

// `-c` takes one value each time it is given: the words around it are the prompt.
TEST(Binary, ConfigOverridesAndPromptWordsAreToldApart) {
  FakeDaemon d(Echo);
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    std::string theme, instructions;  // as saved
  };
  // A value ends at the next word, so "fix the bug" after `-c theme=light` is the prompt. Only the
  // first equals sign splits key from value: "custom_instructions=a=b" saves "a=b". After `--`
  // even `-c` and `--json` are prompt words.
  const Case cases[] = {
      {{"run", "-c", "theme=light", "fix the bug"}, "fix the bug", "light", ""},
      {{"-c", "theme=light", "fix", "the", "bug"}, "fix the bug", "light", ""},
      {{"run", "fix", "it", "--config", "theme=light"}, "fix it", "light", ""},
      {{"run", "-c", "theme=light", "-c", "custom_instructions=be brief", "go", "on"}, "go on", "light", "be brief"},
      {{"-c", "theme=light", "go", "-c", "custom_instructions=a=b"}, "go", "light", "a=b"},
      {{"run", "-c", "theme=light", "--", "-c", "x=y", "now"}, "-c x=y now", "light", ""},
      {{"--config", "theme=light", "--", "--json"}, "--json", "light", ""},
      {{"chat", "-c", "theme=light", "hello"}, "hello", "light", ""},
      {{"review", "-c", "theme=light", "src"}, "Review src. Prioritize", "light", ""},
  };
  for (const auto& c : cases) {
    // A new home for each case, or the settings saved by one would still be there for the next and
    // hide an override that was not saved.
    test::TempHome home;
    const std::string label = ::testing::PrintToString(c.args);
    size_t before = d.Of("chat_message").size();
    auto args = c.args;
    // Put in front, not at the end as in the tests above: behind a `--` the address would become
    // part of the prompt.
    args.insert(args.begin(), {"-s", d.Addr()});
    auto r = RunBinary(args, home.path());
    EXPECT_EQ(r.code, 0) << label << ": " << r.err;
    auto chats = d.Of("chat_message");
    ASSERT_EQ(chats.size(), before + 1) << label;
    std::string content = chats.back()["payload"]["content"];
    // Only the start is compared, as the review command adds a long fixed tail to its words.
    EXPECT_EQ(content.rfind(c.prompt, 0), 0u) << label << ": " << content;
    config::Store s(home.ProductDir() / "settings.json", {});
    ASSERT_TRUE(s.Load().has_value()) << label;
    EXPECT_EQ(s.Get().theme, c.theme) << label;
    EXPECT_EQ(s.Get().custom_instructions, c.instructions) << label;
  }
}

TEST(Binary, ControlSequencesOfAReplyAreShownOnATerminal) {
  test::TempHome home;
  // Three kinds of terminal control: one that sets the window title, a colour, and one that writes
  // to the clipboard. A terminal would act on them if they were passed through as they are.
  const std::string evil = "title\x1b]0;pwned\x07 \x1b[31mred\x1b[0m \x1b]52;c;Y2xpcA==\x07";
  FakeDaemon d([&](const json& req) -> std::vector<json> {
    if (req["type"] != "chat_message") return {Reply(req)};
    return {{{"type", "chat_update"},
             {"payload",
              {{"session_id", req["payload"]["session_id"]},
               {"message", {{"id", "m"}, {"role", "assistant"}, {"content", evil}}}}}},
            {{"type", "command_event"},
             {"payload", {{"session_id", req["payload"]["session_id"]}, {"event", "command_output"}, {"outputChunk", "\x1b[2J"}}}},
            Reply(req)};
  });
  // A pseudo-terminal is needed because the test is about output that goes to a terminal. The wide
  // window leaves room for the reply on one line, so the searched text is not split.
  auto pty = platform::Pty::Start({.args = {QV_BINARY, "run", "hi", "-s", d.Addr()},
                                   .extra_env = {"HOME=" + home.path().string()},
                                   .cols = 200});
  ASSERT_TRUE(pty.has_value()) << pty.error().message();
  std::string screen;
  while (true) {
    auto chunk = (*pty)->Read();
    // An error or an empty chunk both mean the program has closed its side. Reading to the end
    // before waiting also keeps the child from blocking on a full terminal buffer.
    if (!chunk || chunk->empty()) break;
    screen += *chunk;
  }
  auto exit = (*pty)->Wait();
  EXPECT_EQ(exit.exit_code, 0) << screen;
  // ESC and BEL are shown as the visible symbols U+241B and U+2407, and the text around them
  // stays.
  EXPECT_NE(screen.find("title\u241b]0;pwned\u2407 \u241b[31mred"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u241b[2J"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b]"), std::string::npos) << "an OSC sequence reached the terminal";
  EXPECT_EQ(screen.find("\x1b[31m"), std::string::npos) << "a colour of the reply reached the terminal";
}

// Reads the terminal until `want` shows (true) or the program closes it (false).
bool ReadUntil(platform::Pty& pty, std::string& screen, std::string_view want) {
  // The search covers all text gathered so far, so a match split over two chunks is found, and
  // text that an earlier call already read counts without another read.
  while (screen.find(want) == std::string::npos) {
    auto chunk = pty.Read();
    if (!chunk || chunk->empty()) return false;
    screen += *chunk;
  }
  return true;
}

TEST(Binary, QuestionsOnATerminalAreAnsweredThenAnInterruptRefuses) {
  test::TempHome home;
  {
    // Answers typed ahead of the questions are kept for them.
    AskingDaemon d;
    auto pty = platform::Pty::Start({.args = {QV_BINARY, "run", "go", "-s", d.Addr()},
                                     .extra_env = {"HOME=" + home.path().string()}});
    ASSERT_TRUE(pty.has_value()) << pty.error().message();
    ASSERT_TRUE((*pty)->Write("2\nyes\nAda\n"));
    std::string screen;
    // Text the program is not expected to print, so this reads until the program closes the
    // terminal.
    ReadUntil(**pty, screen, "\x01never");
    EXPECT_EQ((*pty)->Wait().exit_code, 0) << screen;
    // "2" picks the second choice, sent as index 1, and "yes" is taken like "y".
    EXPECT_EQ(d.Answers(), (json{{"q1", 1}, {"q2", {{"decision", "accepted"}, {"applied", false}}}, {"q3", "Ada"}}))
        << screen;
  }
  {
    // An interrupt while asked ends the wait: the question is refused, the run ends.
    AskingDaemon d;
    auto pty = platform::Pty::Start({.args = {QV_BINARY, "run", "go", "-s", d.Addr()},
                                     .extra_env = {"HOME=" + home.path().string()}});
    ASSERT_TRUE(pty.has_value());
    std::string screen;
    // The interrupt must come while the question waits for its answer; sent earlier, it would test
    // something else.
    ASSERT_TRUE(ReadUntil(**pty, screen, "choice (1-3) > ")) << screen;
    // The byte that Ctrl-C types: the terminal turns it into an interrupt and echoes it as ^C.
    ASSERT_TRUE((*pty)->Write("\x03"));
    ReadUntil(**pty, screen, "\x01never");
    auto exit = (*pty)->Wait();
    EXPECT_EQ(exit.exit_code, 1) << screen;
    // Nothing of the stream after the interrupt: one line that says so ends the run.
    EXPECT_TRUE(screen.ends_with("choice (1-3) > ^C\r\nTask cancelled by user.\r\n")) << screen;
    EXPECT_EQ(d.Answers()["q1"], 2) << screen;
  }
}

TEST(Binary, DaemonStopSignalsOnlyOurExecutable) {
  test::TempHome home;
  std::filesystem::create_directories(home.ProductDir());
  // Each call replaces the whole file, and the temporary stream closes it before the command runs.
  auto pid_file = [&](const std::string& text) { std::ofstream(home.ProductDir() / "core.pid") << text; };
  {
    auto r = RunBinary({"daemon", "stop"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("core.pid"), std::string::npos) << r.err;
  }
  {
    pid_file("not a pid\n");
    auto r = RunBinary({"daemon", "stop"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("parse pid"), std::string::npos) << r.err;
  }
  {
    // A live process of another program keeps running.
    platform::ProcessOptions o;
    o.args = {"sleep", "60"};
    auto sleeper = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(sleeper.has_value());
    pid_file(std::to_string((*sleeper)->Pid()) + "\n");
    auto r = RunBinary({"daemon", "stop"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "no Quorvane daemon running (stale pid file)\n");
    // Signal 0 delivers nothing and only asks whether the pid can be signalled.
    EXPECT_EQ(::kill((*sleeper)->Pid(), 0), 0) << "the stranger was signalled";
    (*sleeper)->Kill();
  }
  {
    // A pid nobody has (pid_max is far below this).
    pid_file("99999999\n");
    auto r = RunBinary({"daemon", "stop"}, home.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "no Quorvane daemon running (stale pid file)\n");
  }
  {
    // Our own program, waiting in an interactive chat, gets the signal.
    platform::ProcessOptions o;
    // Nobody has to listen at this address, since the chat shows its prompt before it has a line
    // to send.
    o.args = {QV_BINARY, "chat", "-s", "127.0.0.1:1"};
    o.extra_env = {"HOME=" + home.path().string()};
    // The open pipe gives the chat neither a line nor an end of input, so it stays alive until it
    // is signalled.
    o.stdin_mode = platform::StdinMode::kPipe;
    o.timeout = std::chrono::seconds(60);
    // The output callback may run on another thread than the loop below, so both take this lock.
    // It and the text are declared before the process and so outlive it.
    std::mutex mu;
    std::string printed;
    o.on_stdout = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      printed += chunk;
    };
    auto ours = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(ours.has_value());
    // Wait for the prompt: by then the child runs our program.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (printed.find("You > ") != std::string::npos) break;
      }
      // The sleep is outside the lock so the callback can add text meanwhile. With 3000 rounds of
      // 10 ms the wait ends after about 30 seconds, even if the prompt did not show.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int pid = (*ours)->Pid();
    // Written without a line break this time, so the pid must be read either way.
    pid_file(std::to_string(pid));
    auto r = RunBinary({"daemon", "stop"}, home.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sent SIGTERM to Quorvane daemon pid " + std::to_string(pid) + "\n");
    (*ours)->CloseStdin();
    (*ours)->Wait();
  }
}

}  // namespace
}  // namespace quorvane::cmd
