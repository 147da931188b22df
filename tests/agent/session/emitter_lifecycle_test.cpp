/*
 * Checks the delivery of session events to listeners and the recording of tool lifecycle events.
 * Emitter tests subscribe callbacks that run on worker threads, collect events in an Inbox and
 * wait for a count before they assert. Lifecycle tests follow a tool call from its argument
 * summary and affected files, through the built event, to the log line, the callback and a file of
 * JSON lines that Replay reads back. The last test forks two writers onto one file to show that
 * their lines do not mix.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/session/emitter.hpp"
#include "agent/session/lifecycle.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::session {
namespace {

using base::Json;
using protocol::ToolLifecycleEvent;

// Collects what a listener receives and lets a test wait for a count.
class Inbox {
 public:
  // Runs on the emitter's workers while the test thread waits, hence the lock around the vector.
  void Put(const Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a lost event fails the test instead of hanging
  // it. More than n events also satisfy it; exact counts need a separate check.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST(EventEmitter, EveryListenerGetsEveryLaterEventOnce) {
  EventEmitter em;
  // This event has no "id", so if it were kept for later listeners, the at("id") lookup below
  // would throw, besides the count being wrong.
  em.Emit(MakeEvent(EventType::kPlanUpdated, "", Json{{"timestamp", "now"}}));  // nobody listens yet
  Inbox a, b;
  em.Subscribe([&](const Event& e) { a.Put(e); });
  em.Subscribe([&](const Event& e) { b.Put(e); });
  for (int i = 0; i < 50; ++i) em.Emit(MakeEvent(EventType::kTaskStarted, "", Json{{"id", std::to_string(i)}}));
  ASSERT_TRUE(a.WaitFor(50));
  ASSERT_TRUE(b.WaitFor(50));
  // WaitFor returns at the fiftieth event; the pause gives a duplicate delivery time to arrive and
  // break the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (Inbox* in : {&a, &b}) {
    auto events = in->Events();
    ASSERT_EQ(events.size(), 50u);
    std::set<std::string> ids;
    for (const auto& e : events) ids.insert(e.Payload->at("id").get<std::string>());
    // Fifty events with fifty distinct ids rule out a lost event hidden by a repeated one. The
    // order of arrival is not checked.
    EXPECT_EQ(ids.size(), 50u);
  }
  // Both listeners share one payload.
  EXPECT_EQ(a.Events()[0].Payload.get(), b.Events()[0].Payload.get());
}

TEST(EventEmitter, AStuckListenerHoldsUpNobody) {
  // Declared first, the emitter would be destroyed last, after the latches and the Inbox its
  // workers use. The pointer lets the test end it earlier, by reset().
  auto em = std::make_unique<EventEmitter>();
  std::latch release(1);
  std::latch stuck_started(1);
  std::atomic<int> stuck_calls{0};
  Inbox other;
  em->Subscribe([&](const Event&) {
    // Only the first call may count down: the latch starts at 1, and taking it below zero is
    // undefined behaviour.
    if (++stuck_calls == 1) stuck_started.count_down();
    release.wait();
  });
  em->Subscribe([&](const Event& e) { other.Put(e); });
  em->Emit(MakeEvent(EventType::kVetoed, "s1", Json{{"error", "first"}}));
  stuck_started.wait();
  // The first listener now blocks; emitting must neither wait for it nor hold up the
  // second listener.
  auto emitting = std::async(std::launch::async, [&] {
    // Emitting on another thread turns a blocking Emit into a timeout the test can report.
    for (int i = 0; i < 20; ++i) em->Emit(MakeEvent(EventType::kVetoed, "s1", Json{{"error", "no"}}));
  });
  ASSERT_EQ(emitting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Emit waited for a listener";
  // One event from before the block and twenty from the loop make 21.
  EXPECT_TRUE(other.WaitFor(21)) << "the second listener waited for the stuck one";
  // The count stays at 1 because a listener is called for one event at a time; its later events
  // wait until the first call returns.
  EXPECT_EQ(stuck_calls.load(), 1);
  // Must come before reset(), which would otherwise join a worker still waiting on this latch.
  // Once open, the latch lets the remaining calls straight through.
  release.count_down();
  em.reset();  // joins the workers
}

TEST(EventEmitter, JsonAndNames) {
  auto e = MakeEvent(EventType::kPlanUpdated, "", Json{{"timestamp", "now"}});
  // An empty session id is left out of the JSON, and so is an empty payload in the next case.
  EXPECT_EQ(base::json::Dump(ToJson(e)), R"({"type":"plan_updated","payload":{"timestamp":"now"}})");
  EXPECT_EQ(base::json::Dump(ToJson(MakeEvent(EventType::kVetoed, "s", Json::object()))),
            R"({"type":"vetoed","session_id":"s"})");
  for (auto name : {"mcp_hub_status", "provider_request_started", "provider_request_retrying",
                    "provider_request_succeeded", "provider_request_failed", "vetoed", "plan_updated", "task_started",
                    "task_finished", "file_changed"}) {
    auto t = ParseEventType(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(EventTypeName(*t), name);
  }
  // Tool lifecycle events are named by plain strings elsewhere and are not part of this enum.
  EXPECT_FALSE(ParseEventType("tool_started"));
}

// --- tool lifecycle -------------------------------------------------------------------

TEST(ToolLifecycle, ArgumentSummaries) {
  std::string long_text(300, 'x');
  // A path wins over a pattern, and a blank string is passed over, so a blank command falls
  // through to query. Without a known key the JSON is shown with sorted keys, and {} or null gives
  // the tool name. execute_python with just a command also gives its name, since that argument is
  // not what it runs.
  struct Case {
    // Text is cut after 240 characters, not bytes. Values under secret keys become "***"; if such
    // text does not parse, the whole of it is replaced.
    std::string tool, args, want;
  } cases[] = {
      {"write_file", R"({"path": "src//a/./b.go", "content": "x"})", "src/a/b.go"},
      {"grep", R"({"command": "  ", "query": "foo"})", "foo"},
      {"noop", "{}", "noop"},
      {"noop", "null", "noop"},
      {"other", R"({"b": {"z": 1, "a": [2]}, "a": 1})", R"({"a":1,"b":{"a":[2],"z":1}})"},
      {"raw", long_text, std::string(240, 'x') + "... (truncated)"},
      {"raw", "[1,2]", "[1,2]"},
      {"task", R"({"task_id": 7})", "7"},
      // A checklist: its count, how far it got, what is current.
      {"update_todos",
       R"({"todos": [{"text": "map", "status": "completed"}, {"text": " write tests ", "status": "current"},
                     {"text": "ship", "status": "pending"}]})",
       "3 todos, 1 completed; current: write tests"},
      {"update_todos", R"({"todos": []})", "0 todos, 0 completed"},
      {"install_mcp_server", R"({"name": "x", "env": {"TOKEN": "zz"}})", R"({"env":{"TOKEN":"***"},"name":"x"})"},
      {"raw", R"({"password": "zz)", "***"},
      {"mix", R"({"pattern": "a", "TargetFile": "./x/../y.go"})", "y.go"},
      // What runs, never an argument beside it.
      {"execute_python", R"j({"script": " print(1) ", "command": "ls"})j", "print(1)"},
      {"send_input", R"({"id": "t1", "text": "touch x\n", "command": "ls"})", "touch x"},
      {"execute_python", R"({"command": "ls"})", "execute_python"},
      {"execute_command", R"({"COMMAND": "make"})", "make"},
      {"cmd", R"({"command": ")" + std::string(250, 'e') + "\"}", std::string(240, 'e') + "... (truncated)"},
      // Code points, not bytes: 241 two-byte letters are cut after 240 of them.
      {"cmd", R"({"query": ")" + [] { std::string s; for (int i = 0; i < 241; ++i) s += "é"; return s; }() + "\"}",
       [] { std::string s; for (int i = 0; i < 240; ++i) s += "é"; return s + "... (truncated)"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarizeToolArgs(c.tool, c.args), c.want) << c.args.substr(0, 60);
}

TEST(ToolLifecycle, AffectedFiles) {
  using V = std::vector<std::string>;
  struct Case {
    std::string args;
    // Paths are cleaned before duplicates are dropped, so "x" and "./x" give one entry.
    // Single-path keys come before the files list, whose blank items are skipped; a files value
    // that is not an array adds nothing.
    V want;
  } cases[] = {
      {R"({"path": "src//a/./b.go", "content": "x"})", {"src/a/b.go"}},
      {R"({"path": "a.go", "files": ["a.go", "b.go", " "]})", {"a.go", "b.go"}},
      {R"({"TargetFile": "x", "AbsolutePath": "/r/y", "file_path": "./x"})", {"x", "/r/y"}},
      {R"({"files": "a.go"})", {}},
      {"not json", {}},
      {R"(["a.go"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractAffectedFiles(c.args), c.want) << c.args;
}

TEST(ToolLifecycle, EventsFromTheBuilder) {
  protocol::ToolUseBlock call{"tu_1", "write_file", base::RawJson{R"({"path":"a.go","content":"x"})"}, ""};
  ToolRun run{"s1", "r1", ""};
  // Starting 250 ms in the past gives the duration a known lower bound. The checks use GE because
  // more time passes before the event is built.
  auto started = base::SystemClock::now() - std::chrono::milliseconds(250);

  // A started event has no outcome yet, so the output and error passed in are dropped and the
  // completion time stays 0. The run's empty source falls back to "assistant".
  auto s = BuildToolLifecycleEvent("tool_started", started, "ignored", run, call, "ignored");
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Source, "assistant");
  EXPECT_EQ(s.TurnID, "r1");
  EXPECT_EQ(s.CompletedAt, 0);
  EXPECT_EQ(s.DurationMs, 0);
  EXPECT_EQ(s.OutputPreview, "");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.AffectedFiles, std::vector<std::string>{"a.go"});

  auto f = BuildToolLifecycleEvent("tool_finished", started, std::string(1500, 'o'), ToolRun{"s1", "r1", "cli"}, call, "");
  EXPECT_EQ(f.Status, "completed");
  EXPECT_EQ(f.Source, "cli");
  // The preview keeps 1000 characters, so 1500 letters lose their last 500.
  EXPECT_EQ(f.OutputPreview, std::string(1000, 'o') + "... (truncated)");
  EXPECT_GE(f.DurationMs, 250);
  EXPECT_EQ(f.StartedAt, base::UnixMilli(started));
  EXPECT_GE(f.CompletedAt, f.StartedAt + 250);

  auto x = BuildToolLifecycleEvent("tool_failed", started, "out", run, call, "disk full");
  EXPECT_EQ(x.Status, "failed");
  EXPECT_EQ(x.Error, "disk full");
  EXPECT_EQ(x.OutputPreview, "out");
  // An aborted call drops its output but keeps the error, while the failed one above keeps both.
  auto ab = BuildToolLifecycleEvent("tool_aborted", started, "out", run, call, "stop");
  EXPECT_EQ(ab.Status, "aborted");
  EXPECT_EQ(ab.OutputPreview, "");
  EXPECT_EQ(ab.Error, "stop");
  // An event name that is not known counts as running.
  EXPECT_EQ(BuildToolLifecycleEvent("tool_paused", started, "", run, call, "").Status, "running");
}

TEST(ToolLifecycle, EmitLogsAppendsAndCalls) {
  test::TempDir dir;
  LifecycleRecorder rec(dir / "events" / "tool_lifecycle.jsonl");
  std::vector<ToolLifecycleEvent> seen;
  // The captured text must be fetched before UseStderr switches the log back, which is done ahead
  // of the assertions so that a failing one cannot leave capture on.
  base::log::UseCapture();
  protocol::ToolUseBlock call{"tu", "run_command", base::RawJson{R"({"command":"make"})"}, ""};
  auto e = EmitToolLifecycle(&rec, [&](const ToolLifecycleEvent& ev) { seen.push_back(ev); }, "tool_failed",
                             base::SystemClock::now(), "", ToolRun{"s", "r", ""}, call, std::string(200, 'e'));
  std::string log = base::log::Captured();
  base::log::UseStderr();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], e);
  // The log line cuts the error to 160 of its 200 characters.
  EXPECT_NE(log.find("[ToolLifecycle] run=r tool=run_command status=failed files=0 error=\"" + std::string(160, 'e') +
                     "... (truncated)\""),
            std::string::npos)
      << log;
  // A limit of 0 reads the whole file, and the event must come back equal to the one returned and
  // passed to the callback.
  auto back = rec.Replay(0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], e);
  EXPECT_EQ(platform::FileMode(dir / "events" / "tool_lifecycle.jsonl").value_or(0), 0600u);
  // Without a recorder or a callback nothing fails.
  (void)EmitToolLifecycle(nullptr, {}, "tool_started", base::SystemClock::now(), "", {}, call, "");
}

// The number goes into the tool name, so the replay order can be read off the names.
ToolLifecycleEvent Numbered(int i) {
  ToolLifecycleEvent e;
  e.ToolName = "t" + std::to_string(i);
  e.Event = "tool_started";
  e.Status = "running";
  e.Timestamp = 1000 + i;
  return e;
}

TEST(ToolLifecycle, ReplayLimitsAndForeignLines) {
  test::TempDir dir;
  LifecycleRecorder rec(dir / "log.jsonl");
  // A log file that does not exist yet counts as an empty history, not as an error.
  auto none = rec.Replay(5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(rec.Append(Numbered(i)));
  // Blank lines, plain text, an object that is no event and an array must all be skipped, without
  // hiding the events on either side.
  ASSERT_TRUE(platform::AppendFile(dir / "log.jsonl", "\n   \nnot json at all\n{\"foo\": 1}\n[1]\n"));
  for (int i = 4; i <= 5; ++i) ASSERT_TRUE(rec.Append(Numbered(i)));
  auto names = [](const std::vector<ToolLifecycleEvent>& v) {
    std::string s;
    for (const auto& e : v) s += e.ToolName + " ";
    return s;
  };
  struct Case {
    // Zero or less means no limit. Otherwise the newest events are kept in file order: of five, a
    // limit of 2 gives t4 t5, and 10 gives all five.
    int64_t limit;
    std::string want;
  } cases[] = {{0, "t1 t2 t3 t4 t5 "}, {-1, "t1 t2 t3 t4 t5 "}, {2, "t4 t5 "}, {10, "t1 t2 t3 t4 t5 "}, {1, "t5 "}};
  for (const auto& c : cases) {
    auto r = rec.Replay(c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names(*r), c.want) << c.limit;
  }
}

TEST(ToolLifecycle, ReplayFailsOnAnOverlongLine) {
  test::TempDir dir;
  LifecycleRecorder rec(dir / "log.jsonl");
  ASSERT_TRUE(rec.Append(Numbered(1)));
  // Short foreign lines are skipped, but a 3 MiB line makes the whole replay fail, even with valid
  // events before and after it.
  ASSERT_TRUE(platform::AppendFile(dir / "log.jsonl", std::string(3 * 1024 * 1024, 'x') + "\n"));
  ASSERT_TRUE(rec.Append(Numbered(2)));
  EXPECT_FALSE(rec.Replay(0));
  // A blank path records and replays nothing.
  LifecycleRecorder blank("");
  EXPECT_TRUE(blank.Append(Numbered(1)));
  EXPECT_TRUE(blank.Replay(0)->empty());
}

TEST(ToolLifecycle, TwoProcessesAppendWholeLines) {
  test::TempDir dir;
  auto path = dir / "shared.jsonl";
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own recorder after the fork, so whole lines must hold between
      // processes and not just between threads.
      LifecycleRecorder rec(path);
      for (int i = 0; i < 500; ++i) {
        auto e = Numbered(i);
        e.SessionID = "proc" + std::to_string(p);
        e.OutputPreview = std::string(512 + i, static_cast<char>('a' + p));  // long enough to interleave if split
        // A child has to leave through _exit: returning would run the rest of the test and its
        // cleanup a second time. The exit code reports a failed append, since a gtest failure in
        // the child would not reach the parent.
        if (!rec.Append(e)) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Both children must be reaped before the file is read, or lines could still be missing.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  size_t lines = 0;
  std::map<std::string, int> per_proc;
  for (auto line : base::Split(*text, "\n")) {
    // The final newline leaves an empty last piece after the split.
    if (line.empty()) continue;
    ++lines;
    // Two lines written into each other would fail to decode here; the counts below catch lost or
    // doubled ones, with 2 × 500 = 1000 in all.
    auto e = protocol::Decode<ToolLifecycleEvent>(line);
    ASSERT_TRUE(e) << line.substr(0, 80);
    ++per_proc[e->SessionID];
  }
  EXPECT_EQ(lines, 1000u);
  EXPECT_EQ(per_proc["proc0"], 500);
  EXPECT_EQ(per_proc["proc1"], 500);
}

}  // namespace
}  // namespace quorvane::agent::session
