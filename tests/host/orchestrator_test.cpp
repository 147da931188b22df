/*
 * Runs real shell commands through a CommandOrchestrator and checks the returned status against
 * the events, the log file and the processes left behind. A recorder is attached to the context
 * before a command starts, so what it holds after Execute or StopCommand returns can be compared
 * with the status from that call. Background commands print the pid of a grandchild, which the
 * tests fetch from the log and later use to see that the whole tree ended. The last part feeds
 * OutputPreview in random pieces and compares it with the functions that work on the complete
 * text, then checks its memory use and the status words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/context.hpp"
#include "base/text.hpp"
#include "format/format.hpp"
#include "host/orchestrator.hpp"
#include "host/output_preview.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "support/processes.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using host::CommandOrchestrator;
using host::CommandOutputEvent;
using ::testing::HasSubstr;

namespace {
using test::Alive;
using test::GoneWithin;

// Collects events under a mutex, since a sink may be called from another thread than the test's.
// The sink holds a pointer to this object, so a Recorder must outlive every command started with
// the context that Attach returned.
struct Recorder {
  std::mutex mu;
  std::vector<CommandOutputEvent> events;
  base::Context Attach(const base::Context& ctx) {
    return host::WithCommandEventSink(ctx, [this](const CommandOutputEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    });
  }
  // Returns a copy, so events that arrive later cannot change the list a test is looking at.
  std::vector<CommandOutputEvent> Take() {
    std::lock_guard lk(mu);
    return events;
  }
};


// Member order matters: orch is built from the path of ws, and ctx needs rec to be there before it
// can attach to it.
class OrchestratorTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempWorkspace ws;
  CommandOrchestrator orch{ws.path().string()};
  Recorder rec;
  base::Context ctx = rec.Attach(base::Context::Background());
};

// The events of a finished command: start first, final last with the highest number.
void ExpectWellFormed(const std::vector<CommandOutputEvent>& events) {
  // A failed ASSERT leaves only this helper, not the calling test. It also keeps front() and
  // back() below from running on an empty list.
  ASSERT_GE(events.size(), 2u);
  std::vector<int64_t> seqs;
  for (auto& e : events) seqs.push_back(e.Sequence);
  // Events may be recorded out of order, so the numbers are sorted before they are compared with
  // 1, 2, 3 and so on. Received as 1, 3, 2, 4 they pass; 1, 2, 2, 4 fails at the third place,
  // which catches both the duplicate and the gap.
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  EXPECT_TRUE(events.front().Started);
  // As the numbers run from 1 to the count without gaps, equality with the count means that the
  // last event received also has the highest number.
  EXPECT_EQ(events.back().Sequence, static_cast<int64_t>(events.size()));
  EXPECT_FALSE(events.back().Started);
  EXPECT_EQ(events.back().Stream, "system");
  for (auto& e : events) EXPECT_EQ(e.Source, "execute_command");
}

}  // namespace

// With no output there are no stdout or stderr events, which leaves exactly the start event and
// the final one.
TEST_F(OrchestratorTest, SilentCommandCompletesWithStartAndFinalEvents) {
  auto st = orch.Execute(ctx, "true", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ToString(st->Status), "completed");
  EXPECT_EQ(st->ExitCode, 0);
  EXPECT_EQ(st->Error, "");
  EXPECT_EQ(st->Output, "");
  EXPECT_FALSE(st->Truncated);
  EXPECT_EQ(st->Shell, "bash");
  EXPECT_EQ(st->ID.size(), 36u);
  // A default-constructed time means "not ended"; the background test expects that very value
  // while its command runs.
  EXPECT_NE(st->EndTime, host::SystemTime{});
  auto events = rec.Take();
  ASSERT_EQ(events.size(), 2u);
  ExpectWellFormed(events);
  EXPECT_EQ(events[0].Sequence, 1);
  EXPECT_EQ(ToString(events[0].Status), "running");
  EXPECT_EQ(events[0].ProcessID, st->ProcessID);
  EXPECT_EQ(events[0].Cwd, ws.path().string());
  EXPECT_EQ(events[1].Sequence, 2);
  EXPECT_EQ(ToString(events[1].Status), "completed");
  EXPECT_EQ(events[1].LogFile, st->LogFile);
  EXPECT_NE(events[1].EndTime, host::SystemTime{});
}

TEST_F(OrchestratorTest, ExitStatusOutputEventsAndLogFile) {
  // The doubled backslashes reach the shell's printf as escapes. Stdout gets "out\r\n" and then
  // "a\rb" without a line break, stderr gets "err\n".
  auto st = orch.Execute(ctx, "printf 'out\\r\\n'; printf 'err\\n' >&2; printf 'a\\rb'; exit 3", {});
  ASSERT_TRUE(st);
  EXPECT_EQ(ToString(st->Status), "failed");
  EXPECT_EQ(st->ExitCode, 3);
  EXPECT_EQ(st->Error, "exit status 3");
  EXPECT_EQ(st->StderrPreview, "err\n");
  // The "\r\n" collapses to "\n". In "a\rb" the return goes back to the start of the line, so b
  // takes the place of a.
  EXPECT_EQ(st->StdoutPreview, "out\nb");  // carriage returns applied
  // The log keeps the raw bytes in the product folder's per-workspace log folder.
  auto expected_log = paths::GetLogDir(ws.path()) / (st->ID + ".log");
  EXPECT_EQ(st->LogFile, expected_log.string());
  auto log = platform::ReadFile(st->LogFile);
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("out\r\n"));
  EXPECT_THAT(*log, HasSubstr("err\n"));
  EXPECT_THAT(*log, HasSubstr("a\rb"));
  // The pieces are 5, 4 and 3 bytes, so a log of 12 bytes holds them and nothing else. The log is
  // not compared as one string because stdout and stderr may be interleaved in either order.
  EXPECT_EQ(log->size(), std::string("out\r\nerr\na\rb").size());

  auto events = rec.Take();
  ExpectWellFormed(events);
  std::string out_text, err_text;
  for (auto& e : events) {
    if (e.Stream == "stdout") out_text += e.Output;
    if (e.Stream == "stderr") err_text += e.Output;
    // Output events say "running" even though this command will fail; the outcome appears in the
    // final event.
    if (e.Stream != "system") {
      EXPECT_EQ(ToString(e.Status), "running");
    }
  }
  EXPECT_EQ(err_text, "err\n");
  EXPECT_THAT(out_text, HasSubstr("out"));
  EXPECT_EQ(ToString(events.back().Status), "failed");
  EXPECT_EQ(events.back().ExitCode, 3);
  EXPECT_EQ(events.back().Error, "exit status 3");
  EXPECT_EQ(events.back().ResultPreview, st->Output);
}

TEST_F(OrchestratorTest, TimeoutKillsTheWholeTree) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep first, so the test can follow a process that
  // is not the orchestrator's direct child. The time-out has to strike during "sleep 5", before
  // "echo x".
  auto st = orch.Execute(ctx, "sleep 30 & echo $!; sleep 5; echo x", {.timeouts = {0, -2, 1}});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(st);
  EXPECT_LT(took, 4.0);  // not the 5 seconds of the command
  EXPECT_EQ(ToString(st->Status), "timeout");
  EXPECT_EQ(st->Error, "command timed out");
  EXPECT_EQ(st->ExitSignal, "timeout");
  EXPECT_EQ(st->ExitCode, -1);
  EXPECT_THAT(st->Output, ::testing::Not(HasSubstr("x")));
  // The only output is the pid line, and stoi stops at its line break. With empty output it would
  // throw and so fail the test.
  int grandchild = std::stoi(st->Output);
  EXPECT_TRUE(GoneWithin(grandchild, 2000ms)) << "background sleep survived the time-out";
  auto events = rec.Take();
  ExpectWellFormed(events);
  EXPECT_EQ(ToString(events.back().Status), "timeout");
}

TEST_F(OrchestratorTest, RunCancellationAbortsAForegroundCommand) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Execute blocks the calling thread, so the cancellation has to come from a second one. The
  // delay gives the shell time to start, so that a running command is cancelled.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto st = orch.Execute(run_ctx, "sleep 30", {});
  // Join before any ASSERT: an early return with the thread still joinable would call
  // std::terminate and take down the whole test program.
  canceller.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(ToString(st->Status), "aborted");
  EXPECT_EQ(st->Error, "command aborted");
  EXPECT_EQ(st->ExitSignal, "aborted");
}

TEST_F(OrchestratorTest, BackgroundCommandRunsUntilStopped) {
  struct Case {
    bool force;
    const char* status;
    const char* error;
  };
  // Both passes share orch but have their own Recorder, because each command numbers its events
  // from 1 and ExpectWellFormed needs them apart.
  for (const Case& c : {Case{false, "aborted", "command aborted"}, Case{true, "killed", "command killed"}}) {
    SCOPED_TRACE(c.status);
    Recorder r;
    auto bg = orch.Execute(r.Attach(base::Context::Background()), "sleep 30 & echo $!; sleep 30", {.background = true});
    ASSERT_TRUE(bg);
    EXPECT_EQ(ToString(bg->Status), "running");
    EXPECT_TRUE(bg->Background);
    EXPECT_GT(bg->ProcessID, 0);
    EXPECT_EQ(bg->EndTime, host::SystemTime{});
    EXPECT_FALSE(bg->LogFile.empty());
    auto live = orch.GetStatus(bg->ID);
    ASSERT_TRUE(live);
    EXPECT_EQ(ToString(live->Status), "running");

    // Wait for the background grandchild's pid in the log.
    std::string log;
    // Waits up to 300 times 10 ms, about 3 seconds. It looks for the line break and not just for
    // some bytes, so that a half-written pid is never parsed; a log that cannot be read yet counts
    // as empty.
    for (int i = 0; i < 300 && log.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      log = platform::ReadFile(bg->LogFile).value_or("");
    }
    int grandchild = std::stoi(log);

    auto stopped = orch.StopCommand(base::Context::Background(), bg->ID, c.force);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(ToString(stopped->Status), c.status);
    EXPECT_EQ(stopped->Error, c.error);
    EXPECT_EQ(stopped->ExitCode, -1);
    EXPECT_TRUE(GoneWithin(grandchild, 2000ms));
    // Taken straight after StopCommand returns, so the final event must have been delivered by
    // then.
    auto events = r.Take();
    ExpectWellFormed(events);
    EXPECT_EQ(ToString(events.back().Status), c.status);

    // Stopping again changes nothing; an unknown id is not found.
    auto again = orch.StopCommand(base::Context::Background(), bg->ID, true);
    ASSERT_TRUE(again);
    // In the first pass the command was stopped without force and is now stopped with it. The
    // label must stay "aborted" and not turn into "killed".
    EXPECT_EQ(ToString(again->Status), c.status);
  }
  EXPECT_FALSE(orch.StopCommand(base::Context::Background(), "no-such-id", false));
  EXPECT_FALSE(orch.GetStatus("no-such-id"));
  // Stopped commands stay in the list, one from each pass, and the lookups of an unknown id add
  // nothing.
  EXPECT_EQ(orch.ListCommands().size(), 2u);
}

// Does without the fixture because the orchestrator has to be destroyed in the middle of the test,
// while the recorder and the temporary folders live on.
TEST(OrchestratorLifetime, DestructionEndsBackgroundCommandsAndWaitsForTheirFinalEvents) {
  test::TempHome home;
  test::TempWorkspace ws;
  Recorder rec;
  std::vector<std::string> ids;
  std::vector<int> grandchildren;
  {
    CommandOrchestrator orch(ws.path().string());
    for (int i = 0; i < 3; ++i) {
      auto bg = orch.Execute(rec.Attach(base::Context::Background()), "sleep 30 & echo $!; sleep 30", {.background = true});
      ASSERT_TRUE(bg) << bg.error().message();
      ids.push_back(bg->ID);
      std::string log;
      for (int k = 0; k < 300 && log.find('\n') == std::string::npos; ++k) {
        std::this_thread::sleep_for(10ms);
        log = platform::ReadFile(bg->LogFile).value_or("");
      }
      // Checked before stoi, which would throw on an empty log. It also makes sure the grandchild
      // exists before the destructor has to end it.
      ASSERT_NE(log.find('\n'), std::string::npos);
      grandchildren.push_back(std::stoi(log));
    }
  }
  // Every command delivered its final event before the orchestrator was gone.
  auto events = rec.Take();
  // Three commands share one recorder and their events may be mixed. Each command has its own
  // numbering, so the events are split by id before the check.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::vector<CommandOutputEvent> mine;
    for (const auto& e : events) {
      if (e.ID == id) mine.push_back(e);
    }
    ExpectWellFormed(mine);
    ASSERT_FALSE(mine.empty());
    // Which ending the destructor gives a command is left open here; it just may not be "running".
    EXPECT_NE(mine.back().Status, host::CommandLabel::kRunning);
    EXPECT_NE(mine.back().EndTime, host::SystemTime{});
  }
  for (int pid : grandchildren) EXPECT_TRUE(GoneWithin(pid, 2000ms)) << pid;
}

TEST_F(OrchestratorTest, FailuresAfterRegistrationFinishTheCommand) {
  // The working folder is gone: the process cannot start.
  test::TempDir gone;
  std::string dir = (gone.path() / "missing").string();
  // The missing folder belongs to a second orchestrator, so the fixture's orch is still unused
  // when the log folder is tested below.
  CommandOrchestrator bad(dir);
  Recorder r;
  auto st = bad.Execute(r.Attach(base::Context::Background()), "true", {});
  // A foreground command that cannot start still yields a status, marked failed, whereas the
  // background call further down yields an error.
  ASSERT_TRUE(st);
  EXPECT_EQ(ToString(st->Status), "failed");
  EXPECT_EQ(st->ExitCode, -1);
  EXPECT_THAT(st->Error, HasSubstr("chdir"));
  // ExpectWellFormed does not fit here: it asks for at least two events and for a start event at
  // the front.
  auto events = r.Take();
  ASSERT_EQ(events.size(), 1u);  // a final event without a start event
  EXPECT_EQ(ToString(events[0].Status), "failed");
  EXPECT_FALSE(bad.Execute(base::Context::Background(), "true", {.background = true}));  // background reports the error

  // The log folder cannot be made: an error, and the entry is not left running.
  auto logs = paths::GetLogDir(ws.path()).parent_path();
  // A plain file takes the place of the folder above the workspace's log folder, so nothing can be
  // created below it. Its own parent must exist first, because ofstream does not make folders.
  std::filesystem::create_directories(logs.parent_path());
  std::filesystem::remove_all(logs);
  { std::ofstream(logs.string()) << "a file where the folder should be"; }
  auto res = orch.Execute(base::Context::Background(), "true", {});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("failed to create log directory: "));
  auto all = orch.ListCommands();
  // The one entry is the command that just failed. The runs of the other orchestrator are not
  // listed here.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(ToString(all[0].Status), "failed");
  EXPECT_EQ(all[0].Error, res.error().message());
}

TEST_F(OrchestratorTest, PreviewsOfLongOutput) {
  struct Case {
    std::string command;
    int limit;
    std::string output;
    bool truncated;
  };
  std::string seq_head, seq_tail;
  // A limit of 500 keeps 250 lines from the start and 250 from the end. Of 1000 lines that leaves
  // 1 to 250 and 751 to 1000, with 500 omitted.
  for (int i = 1; i <= 250; ++i) seq_head += std::to_string(i) + "\n";
  for (int i = 751; i <= 1000; ++i) seq_tail += std::to_string(i) + (i < 1000 ? "\n" : "");
  std::string seq_tail_nl;
  // With a final line break there are 1001 pieces, the last one empty. The 250 pieces of the tail
  // are then 752 to 1000 plus the empty one, and 501 are omitted.
  for (int i = 752; i <= 1000; ++i) seq_tail_nl += std::to_string(i) + "\n";
  // With a limit of 1 the single kept line comes from the start and the tail is empty, so "a\nb"
  // ends with the note about 1 omitted line.
  const Case cases[] = {
      {"seq 1000 | head -c -1", 500,
       seq_head + "... (500 lines omitted; see command log for full output)\n" + seq_tail, true},
      // The final line break makes a last, empty piece.
      {"seq 1000", 500, seq_head + "... (501 lines omitted; see command log for full output)\n" + seq_tail_nl, true},
      {"printf 'a\\nb'", 1, "a\n... (1 lines omitted; see command log for full output)", true},
      {"printf 'one line'", 1, "one line", false},
      {"printf '\\n\\n  \\n\\n'", 1, "\n\n  \n\n", false},  // blank text is never cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    orch.SetOutputLineLimit(c.limit);
    auto st = orch.Execute(base::Context::Background(), c.command, {});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Output, c.output);
    EXPECT_EQ(st->StdoutPreview, c.output);
    EXPECT_EQ(st->Truncated, c.truncated);
  }
  // The loop left the limit at 1, so reading 500 shows that zero restores the default and is not
  // simply ignored.
  orch.SetOutputLineLimit(0);
  EXPECT_EQ(orch.OutputLineLimit(), 500);
  orch.SetOutputLineLimit(-5);
  EXPECT_EQ(orch.OutputLineLimit(), 500);

  // The byte cap: exactly 10,240 bytes stay, one more is cut with the note.
  for (int n : {10240, 10241}) {
    // Produces n letters without a line break, so the line limit has nothing to cut and the byte
    // cap acts alone.
    auto st = orch.Execute(base::Context::Background(), "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x",
                           {});
    ASSERT_TRUE(st);
    if (n == 10240) {
      EXPECT_EQ(st->Output, std::string(10240, 'x'));
      EXPECT_FALSE(st->Truncated);
    } else {
      EXPECT_EQ(st->Output, std::string(10240, 'x') + "\n... (output truncated, see command log for full output)");
      EXPECT_TRUE(st->Truncated);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The bounded preview against the whole-text rules.

namespace {

// The expected result, built from the complete text. The order counts: terminal control characters
// are applied first, then lines are cut, and the byte cap comes last, so it also counts the note
// about omitted lines.
std::string Reference(const std::string& text, int limit, bool* cut, bool* capped) {
  return host::CapCommandOutput(host::TruncateCommandOutputLines(format::ProcessTerminalOutput(text), limit, cut),
                                capped);
}

// Feeds the text in random pieces and expects the same text and flags as Reference. An empty text
// causes no Write at all, which tests Finish on an untouched preview.
void CheckPreview(const std::string& text, int limit, std::mt19937& rng) {
  bool cut = false, capped = false;
  std::string want = Reference(text, limit, &cut, &capped);
  host::OutputPreview p(limit);
  size_t pos = 0;
  while (pos < text.size()) {
    // A piece may end anywhere, even inside a "\r\n" or a multi-byte character. It may also reach
    // past the end: substr shortens it, and pos then ends the loop.
    size_t n = std::uniform_int_distribution<size_t>(1, 70000)(rng);
    p.Write(std::string_view(text).substr(pos, n));
    pos += n;
  }
  auto got = p.Finish();
  EXPECT_EQ(got.text, want);
  EXPECT_EQ(got.lines_cut, cut);
  EXPECT_EQ(got.over_cap, capped);
}

}  // namespace

TEST(OutputPreview, MatchesTheWholeTextRulesForAnyChunking) {
  // The fixed seed lets a failing split come back on the next run.
  std::mt19937 rng(7);
  std::string many_lines;
  for (int i = 0; i < 5000; ++i) many_lines += "line " + std::to_string(i) + "\n";
  std::string long_lines;
  // Each line has its own length, from 3000 to 3039 bytes, so a lost or swapped line shows. Five
  // of them already exceed the byte cap, so with a limit of 10 both kinds of cut happen.
  for (int i = 0; i < 40; ++i) long_lines += std::string(3000 + i, static_cast<char>('a' + i % 26)) + "\n";
  std::string progress;
  // One line rewritten 101 times; only "progress 100%" remains of it once the returns are applied.
  for (int i = 0; i <= 100; ++i) progress += "\rprogress " + std::to_string(i) + "%";
  progress += "\ndone\n";
  // The limits lie on both sides of the line counts: 6000 is more than many_lines has, while 1, 2
  // and 7 try the split into head and tail. The last text has 10,240 characters before its line
  // break but 10,241 bytes in UTF-8, which tells a byte count from a character count.
  const std::pair<std::string, int> cases[] = {
      {"", 500},
      {"x", 500},
      {many_lines, 500},
      {many_lines.substr(0, many_lines.size() - 1), 500},
      {many_lines, 1},
      {many_lines, 2},
      {many_lines, 7},
      {many_lines, 6000},
      {long_lines, 500},
      {long_lines, 10},
      {progress, 500},
      {progress + many_lines + progress, 3},
      {"abc\rX\nab\b\bZ\n", 500},
      {std::string(300000, '\n'), 4},
      {std::string(20000, 'y') + "\r" + "short", 500},
      {"é" + std::string(10239, 'z') + "\n", 500},
  };
  for (const auto& [text, limit] : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << text.size() << " limit " << limit);
    // The generator runs on between rounds, so each round splits the text differently.
    for (int round = 0; round < 3; ++round) CheckPreview(text, limit, rng);
  }
}

// One preview takes all three kinds of input in turn, so the bounds must hold for the sum of what
// was written and not just for each kind.
TEST(OutputPreview, MemoryStaysBoundedForEndlessOutput) {
  host::OutputPreview p(500);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "some output line number " + std::to_string(i) + "\n";
  for (int i = 0; i < 200; ++i) p.Write(lines);  // ~10 MB of short lines
  EXPECT_LT(p.RetainedBytes(), 1u << 20);
  std::string huge(1 << 20, 'q');
  for (int i = 0; i < 20; ++i) p.Write(huge);  // one 20 MB line without a break
  EXPECT_LT(p.RetainedBytes(), 8u << 20);
  std::string progress;
  // Returns without a line break keep rewriting the line that the long run of q left open, so
  // there is no finished line to let go of until "\nlast\n" arrives.
  for (int i = 0; i < 100000; ++i) progress += "\r" + std::to_string(i);
  for (int i = 0; i < 20; ++i) p.Write(progress);
  p.Write("\nlast\n");
  EXPECT_LT(p.RetainedBytes(), 8u << 20);
  auto r = p.Finish();
  EXPECT_TRUE(r.lines_cut);
  EXPECT_TRUE(r.over_cap);
}

TEST(CommandLabel, EachStatusHasOneWordThatReadsBack) {
  const std::pair<host::CommandLabel, std::string_view> words[] = {
      {host::CommandLabel::kRunning, "running"}, {host::CommandLabel::kCompleted, "completed"},
      {host::CommandLabel::kFailed, "failed"},   {host::CommandLabel::kTimeout, "timeout"},
      {host::CommandLabel::kKilled, "killed"},   {host::CommandLabel::kAborted, "aborted"},
  };
  for (const auto& [label, word] : words) {
    EXPECT_EQ(ToString(label), word);
    EXPECT_EQ(host::ParseCommandLabel(word), label) << word;
  }
  // Parsing is exact: a capital letter, a trailing space, an empty word and words of similar
  // meaning are all refused.
  for (std::string_view other : {"", "Running", "done", "running ", "cancelled"}) {
    EXPECT_FALSE(host::ParseCommandLabel(other)) << other;
  }
}
