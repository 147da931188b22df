/*
 * Runs the native, stdio and scoped hosts against temporary folders and real shell commands,
 * checking file access, command records, messages, questions to the user and confinement. For the
 * stdio host a pipe stands between host and test: the host writes JSON lines, a reader thread
 * queues them, and the test answers by passing the id found in a line to HandleResponse. A
 * question blocks its caller until that answer, a timeout or a cancellation, so answered questions
 * are asked from a second thread. The scoped host is tested on top of a parent, to show which
 * calls it keeps and which it passes on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "host/native_host.hpp"
#include "host/scoped_host.hpp"
#include "host/stdio_host.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The host comes last because its initialiser reads the workspace path and members are built in
// declaration order; it is also released before the folders are.
class NativeHostTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempWorkspace ws;
  std::shared_ptr<host::NativeHost> h = host::NewNativeHost(ws.path().string());
};

}  // namespace

TEST_F(NativeHostTest, FilesResolveAgainstTheWorkingFolder) {
  ws.Write("a/b.txt", "inside");
  test::TempDir other;
  auto abs = other.Write("x.txt", "outside");
  EXPECT_EQ(h->ReadFile("a/b.txt").value(), "inside");
  EXPECT_EQ(h->ReadFile("./a/../a/b.txt").value(), "inside");
  EXPECT_EQ(h->ReadFile(abs.string()).value(), "outside");
  EXPECT_FALSE(h->ReadFile("missing.txt"));

  ASSERT_TRUE(h->WriteFile("new/deep/c.txt", "first"));
  // The second text is shorter on purpose: a write that did not truncate the file would leave
  // "2ndst".
  ASSERT_TRUE(h->WriteFile("new/deep/c.txt", "2nd"));
  EXPECT_EQ(h->ReadFile("new/deep/c.txt").value(), "2nd");

  auto list = h->ListDir(".");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The size reported for a folder depends on the file system, so the expected record borrows it
  // and only the name and the folder flag are really compared.
  EXPECT_EQ((*list)[0], (host::FileInfo{"a", (*list)[0].Size, true}));
  EXPECT_EQ((*list)[1].Name, "new");
  auto files = h->ListDir("a");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<host::FileInfo>{{"b.txt", 6, false}}));
  std::filesystem::create_directory(ws.path() / "empty");
  // An empty folder is a success with no entries, unlike a missing one, which is an error.
  EXPECT_TRUE(h->ListDir("empty").value().empty());
  EXPECT_FALSE(h->ListDir("no-such-folder"));
}

TEST_F(NativeHostTest, CommandsAndStatusRecords) {
  auto fg = h->ExecuteCommand(base::Context::Background(), "echo hi", {});
  ASSERT_TRUE(fg);
  EXPECT_EQ(ToString(fg->Status), "completed");
  EXPECT_EQ(fg->Output, "hi\n");
  EXPECT_EQ(fg->Cwd, ws.path().string());
  EXPECT_FALSE(fg->Error);
  EXPECT_NE(fg->CompletedAt, host::SystemTime{});
  EXPECT_GE(fg->DurationMs, 0);

  auto st = h->GetCommandStatus(fg->ID);
  ASSERT_TRUE(st);
  auto j = base::json::Dump(host::ToJson(*st));
  EXPECT_THAT(j, StartsWith("{\"id\":\"" + fg->ID + "\",\"status\":\"completed\",\"output\":\"hi\\n\",\"log_file\":"));
  // A zero exit code is left out of the JSON, as is an empty error, so a reader has to take a
  // missing exit_code as zero.
  EXPECT_THAT(j, ::testing::Not(HasSubstr("exit_code")));
  EXPECT_THAT(j, ::testing::Not(HasSubstr("error")));
  EXPECT_THAT(j, HasSubstr("\"completed_at\":"));

  // A background call returns while the command still runs, so the record has a process id and a
  // log file but no duration or completion time yet.
  auto bg = h->ExecuteCommand(base::Context::Background(), "sleep 30", {.background = true});
  ASSERT_TRUE(bg);
  EXPECT_EQ(ToString(bg->Status), "running");
  EXPECT_GT(bg->ProcessID, 0);
  EXPECT_FALSE(bg->LogFile.empty());
  EXPECT_EQ(bg->DurationMs, 0);
  EXPECT_EQ(bg->CompletedAt, host::SystemTime{});
  auto running = h->GetCommandStatus(bg->ID);
  ASSERT_TRUE(running);
  auto rj = base::json::Dump(host::ToJson(*running));
  EXPECT_THAT(rj, ::testing::Not(HasSubstr("completed_at")));
  EXPECT_THAT(rj, ::testing::Not(HasSubstr("output")));
  EXPECT_THAT(rj, HasSubstr("\"background\":true"));
  // Stopping ends the sleep long before its 30 seconds are up, and the returned record then has
  // the completion time that the running one lacked.
  auto stopped = h->StopCommand(base::Context::Background(), bg->ID, true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(ToString(stopped->Status), "killed");
  EXPECT_GT(stopped->CompletedAt, 0);

  EXPECT_FALSE(h->GetCommandStatus("unknown"));
  EXPECT_FALSE(h->StopCommand(base::Context::Background(), "unknown", false));
}

TEST(CommandStatus, JsonKeysInOrderAndEmptyOnesLeftOut) {
  host::CommandStatus s;
  s.ID = "c1";
  s.Status = host::CommandLabel::kRunning;
  EXPECT_EQ(base::json::Dump(host::ToJson(s)), R"({"id":"c1","status":"running"})");
  // The values are positional and follow the field order of CommandStatus, which here is also the
  // order of the JSON keys. Each is non-empty, so every key must appear; the times agree as well,
  // 1015 - 1000 giving the duration of 15.
  s = {"c2", host::CommandLabel::kFailed, "out", "exit status 2", "/l.log", 2, 15, 1000, 1015, true, 42, true, "bash", "timeout"};
  EXPECT_EQ(base::json::Dump(host::ToJson(s)),
            R"({"id":"c2","status":"failed","output":"out","error":"exit status 2","log_file":"/l.log",)"
            R"("exit_code":2,"duration_ms":15,"started_at":1000,"completed_at":1015,"truncated":true,)"
            R"("process_id":42,"background":true,"shell":"bash","exit_signal":"timeout"})");
}

TEST_F(NativeHostTest, ConsoleLinesAndNoUserInteraction) {
  // Both calls have to fall between the start of the capture and the read of it, which also ends
  // the capture and restores stdout.
  testing::internal::CaptureStdout();
  h->ShowMessage("info", "hello");
  h->SendMessage(protocol::MakeRPC("usage_update", base::RawJson{R"({"a":1})"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[info] hello\n[NOTIFICATION] Type: usage_update, Payload: {\"a\":1}\n");
  auto ask = h->AskUser(base::Context::Background(), "s", "q?");
  ASSERT_FALSE(ask);
  EXPECT_EQ(ask.error().message(), "AskUser not implemented for NativeHost");
  EXPECT_EQ(h->AskUserChoice(base::Context::Background(), "s", "q", {"a"}).error().message(),
            "AskUserChoice not implemented for NativeHost");
  EXPECT_EQ(h->SendRequest(base::Context::Background(), "get_symbols", base::Json::object()).error().message(),
            "SendRequest not implemented for NativeHost");
}

// ---------------------------------------------------------------------------------------
// Stdio host over a real pipe: the host writes lines into it, a reader thread plays the
// editor.

namespace {

// Plays the far end of the stdio host. The reader thread alone uses the read descriptor; the queue
// of finished lines is shared with the test thread and guarded by mu_. An Editor must outlive the
// hosts that were given its options, because their writer holds the bare descriptor number and
// would otherwise write to a closed or reused one.
class Editor {
 public:
  Editor() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    read_fd_ = p[0];
    write_fd_ = p[1];
    // The thread starts in the constructor body, when the mutex, condition variable and queue
    // declared after reader_ already exist; started from the initialiser list it could use them
    // too early.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // The order matters: closing the write end makes the blocked read return 0, which ends ReadLoop
  // and lets join finish. Joining first would wait forever, and the read end stays open until the
  // thread no longer uses it.
  ~Editor() {
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
  }
  host::StdioHostOptions Options() {
    host::StdioHostOptions o;
    o.writer = [fd = write_fd_](std::string_view line) {
      // A pipe may take only part of the data in one write, so the rest is sent in further turns;
      // a failed write gives up on the remainder of the line.
      while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<size_t>(n));
      }
    };
    return o;
  }
  // The next line the host wrote.
  std::string NextLine() {
    std::unique_lock lk(mu_);
    // The predicate covers a line that was queued before the wait began as well as spurious
    // wakeups. The limit turns a line that never comes into an empty string, so the test fails
    // instead of hanging.
    cv_.wait_for(lk, 10s, [&] { return !lines_.empty(); });
    if (lines_.empty()) return "";
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  // A line that is not valid JSON gives an empty id.
  static std::string IdOf(const std::string& line) {
    auto j = base::json::Parse(line);
    return j ? base::json::GetString(*j, "id") : "";
  }

 private:
  // Reads do not follow line boundaries, so bytes collect in buf until a newline completes a line.
  // After reading "ab\ncd" the loop queues "ab" and keeps "cd" for the next read. An unfinished
  // piece at the end of the stream is discarded.
  void ReadLoop() {
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
        // The lock is released before notifying, so a woken NextLine does not at once block on the
        // mutex.
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
  }
  int read_fd_ = -1, write_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

class StdioHostTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempWorkspace ws;
  Editor editor;
  // Declared after the editor because it takes its options from there, and therefore destroyed
  // first, while the pipe is still open.
  std::shared_ptr<host::StdioHost> h = std::make_shared<host::StdioHost>(ws.path().string(), editor.Options());
};

}  // namespace

TEST_F(StdioHostTest, ShowMessageWritesOneEnvelopeLine) {
  h->ShowMessage("warning", "disk \"full\"");
  EXPECT_EQ(editor.NextLine(),
            R"({"id":"","type":"show_message","payload":{"level":"warning","text":"disk \"full\""}})");
  // An RPC message made without an id has no id key at all, whereas ShowMessage writes the key
  // with an empty string.
  h->SendMessage(protocol::MakeRPC("command_event", base::RawJson{R"({"x":[1,2]})"}));
  EXPECT_EQ(editor.NextLine(), R"({"type":"command_event","payload":{"x":[1,2]}})");
}

TEST_F(StdioHostTest, RawValuesThatSpanLinesStillWriteOneLine) {
  // A tool input as a model streamed it, with line breaks between tokens and in a string.
  h->SendMessage(protocol::MakeRPC("tool_use", base::RawJson{"{\n  \"path\": \"a\\nb\",\r\n  \"n\": [1,\n2]\n}"}));
  h->ShowMessage("info", "next");
  std::string line = editor.NextLine();
  // Each raw line break byte becomes one space: "\r\n" and two spaces of indent turn into four
  // spaces. The escaped \n inside the string is two ordinary characters and stays, so the decoded
  // path still has its newline.
  EXPECT_EQ(line, "{\"type\":\"tool_use\",\"payload\":{   \"path\": \"a\\nb\",    \"n\": [1, 2] }}");
  auto back = protocol::Decode<protocol::RPCMessage>(line);
  ASSERT_TRUE(back) << back.error().message();
  auto payload = base::json::Parse(back->Payload.text);
  ASSERT_TRUE(payload);
  EXPECT_EQ(base::json::GetString(*payload, "path"), "a\nb");
  // Finding the second message right here shows that the first one took up a single line.
  EXPECT_THAT(editor.NextLine(), ::testing::HasSubstr("\"type\":\"show_message\""));
}

TEST_F(StdioHostTest, QuestionsAndTheirAnswers) {
  // A string answer to a question.
  std::thread ask([&] {
    auto a = h->AskUser(base::Context::Background(), "s1", "Proceed?");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, "yes");
  });
  std::string line = editor.NextLine();
  // The id is made by the host during the call, so the line has to be read before the question can
  // be answered.
  std::string id = Editor::IdOf(line);
  EXPECT_THAT(id, ::testing::MatchesRegex("req-[0-9]+"));
  EXPECT_EQ(line, R"({"id":")" + id + R"(","type":"ask_user","payload":{"question":"Proceed?","session_id":"s1"}})");
  h->HandleResponse("req-unknown", base::RawJson{"\"ignored\""});
  h->HandleResponse(id, base::RawJson{"\"yes\""});
  // The first answer settles the question; this repeat must neither change the "yes" the asker
  // sees nor leave an entry pending.
  h->HandleResponse(id, base::RawJson{"\"second answer\""});
  ask.join();
  EXPECT_EQ(h->PendingCount(), 0u);

  // Choices: a number is the index; anything else is a parse failure.
  struct Case {
    std::string answer;
    std::optional<int> index;
  };
  for (const Case& c : {Case{"2", 2}, Case{"\"2\"", std::nullopt}, Case{"1.5", std::nullopt}}) {
    SCOPED_TRACE(c.answer);
    // The lambda refers to the loop's c, so the thread is joined before the turn ends.
    std::thread choose([&] {
      auto r = h->AskUserChoice(base::Context::Background(), "s1", "Pick", {"a", "b", "c"});
      if (c.index) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, *c.index);
      } else {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), StartsWith("failed to parse choice response: "));
      }
    });
    line = editor.NextLine();
    id = Editor::IdOf(line);
    EXPECT_THAT(id, ::testing::MatchesRegex("choice-[0-9]+"));
    // The payload keys come out in alphabetical order, not in the order of the call's arguments.
    EXPECT_EQ(line, R"({"id":")" + id +
                        R"(","type":"ask_user_choice","payload":{"choices":["a","b","c"],"question":"Pick",)"
                        R"("session_id":"s1"}})");
    h->HandleResponse(id, base::RawJson{c.answer});
    choose.join();
  }

  // A question answered with a number fails.
  std::thread bad([&] {
    auto a = h->AskUser(base::Context::Background(), "s1", "Name?");
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().message(), StartsWith("failed to parse response: "));
  });
  h->HandleResponse(Editor::IdOf(editor.NextLine()), base::RawJson{"7"});
  bad.join();

  // A request passes its answer back undecoded.
  std::thread req([&] {
    base::Json p = base::Json::object();
    p["path"] = "main.go";
    auto r = h->SendRequest(base::Context::Background(), "get_symbols", p);
    ASSERT_TRUE(r);
    // The comparison is on the raw text, so even a change of spacing in the answer would show.
    EXPECT_EQ(r->text, R"([{"name":"main"}])");
  });
  line = editor.NextLine();
  EXPECT_THAT(line, HasSubstr(R"("type":"get_symbols","payload":{"path":"main.go"}})"));
  h->HandleResponse(Editor::IdOf(line), base::RawJson{R"([{"name":"main"}])"});
  req.join();
}

TEST_F(StdioHostTest, TimeoutsAndCancellationEndTheWait) {
  // Nobody answers here, so the short limits let all three calls run out on the test's own thread,
  // each with its own error text.
  h->SetWaitLimits(150ms, 100ms);
  auto a = h->AskUser(base::Context::Background(), "s", "q");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "user response timeout");
  auto c = h->AskUserChoice(base::Context::Background(), "s", "q", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "user choice response timeout");
  auto r = h->SendRequest(base::Context::Background(), "get_symbols", base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timeout");
  EXPECT_EQ(h->PendingCount(), 0u);
  EXPECT_THAT(editor.NextLine(), HasSubstr(R"("type":"ask_user")"));
  // An empty list of choices is sent as null, not as an empty array.
  EXPECT_THAT(editor.NextLine(), HasSubstr(R"("payload":{"choices":null,"question":"q","session_id":"s"})"));
  // Lines arrive in call order, so the third belongs to the SendRequest that has already timed
  // out.
  std::string late = Editor::IdOf(editor.NextLine());
  h->HandleResponse(late, base::RawJson{"1"});  // a late answer finds nothing
  EXPECT_EQ(h->PendingCount(), 0u);

  // The run's context ends a long wait.
  h->SetWaitLimits(std::chrono::hours(24), std::chrono::hours(24));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel function is copied through an init-capture, since a structured binding cannot
  // portably be captured by name in C++17.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto w = h->AskUser(ctx, "s", "still there?");
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().IsCanceled());
  // Ten seconds is far above the 100 ms delay, to allow for a slow machine, and far below the
  // limit of a day.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(h->PendingCount(), 0u);
}

TEST_F(StdioHostTest, RequestIdsStayUniqueUnderLoad) {
  h->SetWaitLimits(50ms, 50ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The requests go unanswered and their timeouts are ignored; only the ids they wrote matter.
    threads.emplace_back([&] { (void)h->SendRequest(base::Context::Background(), "get_symbols", nullptr); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.insert(Editor::IdOf(editor.NextLine()));
  // A set drops duplicates, so 16 entries from 16 lines mean that no id was used twice.
  EXPECT_EQ(ids.size(), 16u);
}

TEST_F(StdioHostTest, PathsAndCommands) {
  ws.Write("f.txt", "data");
  test::TempDir other;
  auto abs = other.Write("g.txt", "abs");
  EXPECT_EQ(h->ReadFile("f.txt").value(), "data");
  EXPECT_EQ(h->ReadFile(abs.string()).value(), "abs");
  EXPECT_FALSE(h->ReadFile(""));  // the working folder itself
  // An empty path means the working folder, which can be listed but not read as a file. This runs
  // before the writes below, so f.txt is still the only entry.
  auto list = h->ListDir("");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "f.txt");
  ASSERT_TRUE(h->WriteFile("sub/new.txt", "x"));  // the folders it needs are made
  EXPECT_EQ(h->ReadFile("sub/new.txt").value(), "x");
  ASSERT_TRUE(h->WriteFile("new.txt", "x"));
  EXPECT_EQ(h->ReadFile("new.txt").value(), "x");

  auto r = h->ExecuteCommand(base::Context::Background(), "pwd", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cwd, ws.path().string());
  EXPECT_EQ(ToString(h->GetCommandStatus(r->ID)->Status), "completed");

  // A given orchestrator is used as it is.
  auto shared = host::NewCommandOrchestrator(ws.path().string());
  host::StdioHostOptions o = editor.Options();
  o.orchestrator = shared;
  host::StdioHost h2(ws.path().string(), o);
  auto r2 = h2.ExecuteCommand(base::Context::Background(), "true", {});
  ASSERT_TRUE(r2);
  // The command was started through h2, yet the shared orchestrator knows its id; the line limit
  // set through h2 below shows up there in the same way.
  EXPECT_TRUE(shared->GetStatus(r2->ID));
  h2.SetCommandOutputLineLimit(7);
  EXPECT_EQ(shared->OutputLineLimit(), 7);
}

// ---------------------------------------------------------------------------------------

TEST(ScopedHost, FilesAndCommandsStayLocalQuestionsGoToTheParent) {
  test::TempHome home;
  test::TempWorkspace parent_ws;
  test::TempDir worker;
  Editor editor;
  auto parent = std::make_shared<host::StdioHost>(parent_ws.path().string(), editor.Options());
  auto scoped = host::NewScopedHost(parent, worker.path().string());

  EXPECT_EQ(scoped->GetCWD(), worker.path().string());
  ASSERT_TRUE(scoped->WriteFile("out/w.txt", "worker"));
  EXPECT_TRUE(std::filesystem::exists(worker.path() / "out/w.txt"));
  EXPECT_FALSE(std::filesystem::exists(parent_ws.path() / "out"));

  auto pr = parent->ExecuteCommand(base::Context::Background(), "true", {});
  ASSERT_TRUE(pr);
  // Parent and scoped host keep separate command records: an id from one is unknown to the other,
  // in both directions.
  EXPECT_FALSE(scoped->GetCommandStatus(pr->ID));
  EXPECT_TRUE(parent->GetCommandStatus(pr->ID));
  auto sr = scoped->ExecuteCommand(base::Context::Background(), "pwd", {});
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->Cwd, worker.path().string());
  EXPECT_TRUE(scoped->GetCommandStatus(sr->ID));
  EXPECT_FALSE(parent->GetCommandStatus(sr->ID));

  scoped->ShowMessage("info", "from worker");
  EXPECT_THAT(editor.NextLine(), HasSubstr(R"("text":"from worker")"));

  auto native_parent = host::NewScopedHost(host::NewNativeHost(parent_ws.path().string()), worker.path().string());
  auto ask = native_parent->AskUser(base::Context::Background(), "s", "q");
  ASSERT_FALSE(ask);
  // The error comes back unchanged, naming the native parent although the call was made on the
  // scoped host.
  EXPECT_EQ(ask.error().message(), "AskUser not implemented for NativeHost");
}

// ---------------------------------------------------------------------------------------

// A confinement that records the folder it was asked for and runs a stand-in command, or
// refuses; and says once the command ended whether its output may go on.
class RecordingConfinement : public host::CommandConfinement {
 public:
  explicit RecordingConfinement(bool can) : can_(can) {}
  // The given command is ignored and a fixed one returned, so the output tells whether the wrapped
  // command ran and pwd tells in which folder. The folder is recorded before the refusal, so
  // refused calls count too.
  base::Result<std::vector<std::string>> Wrap(const std::string& dir, const std::vector<std::string>&) override {
    dirs.push_back(dir);
    if (!can_) return base::Fail("cannot show " + dir);
    return std::vector<std::string>{"/bin/sh", "-c", "echo CONFINED-RUN; pwd"};
  }
  // No value lets the output through; a text holds it back and is given as the reason.
  std::optional<std::string> Withheld() override { return withhold; }
  std::vector<std::string> dirs;
  std::optional<std::string> withhold;

 private:
  bool can_;
};

// Every host runs a command confined as its call says, in its own folder, or refuses it
// and runs nothing; the output of one whose confinement withholds it is not handed on.
TEST(HostConfinement, EachHostRunsTheCommandConfinedOrNotAtAll) {
  test::TempHome home;
  test::TempWorkspace ws;
  test::TempDir worker;
  Editor editor;
  auto stdio = std::make_shared<host::StdioHost>(ws.path().string(), editor.Options());
  struct Case {
    const char* name;
    std::shared_ptr<host::Host> host;
    std::string folder;
  };
  const Case cases[] = {
      {"native", host::NewNativeHost(ws.path().string()), ws.path().string()},
      {"stdio", stdio, ws.path().string()},
      {"scoped", host::NewScopedHost(stdio, worker.path().string()), worker.path().string()},
  };
  // Only the unwrapped command would create this file. One path serves all hosts, so the single
  // check after the loop covers every run.
  const std::string marker = (ws.path() / "ran-unconfined").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto confined = std::make_shared<RecordingConfinement>(true);
    auto r = c.host->ExecuteCommand(base::Context::Background(), "touch '" + marker + "'", {.confine = confined});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Output, "CONFINED-RUN\n" + c.folder + "\n");
    // Comparing the whole list also shows that Wrap was called exactly once for the command.
    EXPECT_EQ(confined->dirs, std::vector<std::string>{c.folder});

    auto refusing = std::make_shared<RecordingConfinement>(false);
    auto refused = c.host->ExecuteCommand(base::Context::Background(), "touch '" + marker + "'", {.confine = refusing});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("cannot show " + c.folder));

    auto withholding = std::make_shared<RecordingConfinement>(true);
    withholding->withhold = "a hidden file appeared";
    auto held = c.host->ExecuteCommand(base::Context::Background(), "true", {.confine = withholding});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Output, "[output withheld: a hidden file appeared]\n");
    // Withholding hides the output but does not turn the command into a failure.
    EXPECT_EQ(held->ExitCode, 0);
    auto log = platform::ReadFile(held->LogFile);
    ASSERT_TRUE(log);
    // The log file is a second way to the output, so the withheld text must be missing there as
    // well.
    EXPECT_EQ(log->find("CONFINED-RUN"), std::string::npos) << *log;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}
