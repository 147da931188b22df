/*
 * Starts real programs on a pseudo-terminal through PTYManager and follows them by polled reads,
 * input, callbacks and the status snapshot. Output goes into a SimpleBuffer that keeps the newest
 * part, while the reader's position counts all bytes ever written, so each read returns just what
 * is new. The callbacks run on the session's reader thread and share data with the test under a
 * lock or through a promise. Several tests keep the shared session pointer after Close or after
 * the manager's end, to look at the state that remains.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "host/pty_manager.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Reads a session's output until `want` shows up (or 10 s pass).
std::string ReadUntil(host::PTYManager& m, const std::string& id, const std::string& want) {
  // Each read returns only new output, so the pieces are joined to find a text that is split over
  // two reads. Whatever arrived along with the wanted text is used up too. On a time-out or read
  // error the part gathered so far is returned, and the caller's check fails on it.
  std::string all;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto r = m.ReadOutput(id);
    if (!r) break;
    all += *r;
    if (all.find(want) == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  return all;
}

// Polls the running flag, the first half of the snapshot. False means the session still ran after
// 10 seconds.
bool WaitStopped(host::PTYSession& s) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (!host::SnapshotStatus(s).first) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(PTYManager, DrivesAProgramThroughInputAndOutput) {
  test::TempDir dir;
  host::PTYManager m;
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional tells whether OnExit ran, the inner one whether it brought an error. A
  // single optional could not tell a clean exit from no exit yet.
  std::optional<std::optional<base::Error>> exited;
  std::string seen;
  host::PTYCallbacks cb;
  cb.OnOutput = [&](host::PTYSession&, std::string chunk) {
    std::lock_guard lk(mu);
    seen += chunk;
  };
  cb.OnExit = [&](host::PTYSession&, const std::optional<base::Error>& err) {
    std::lock_guard lk(mu);
    exited = err;
    cv.notify_all();
  };
  // The shell stops at "read x" until the test sends a line, so it surely still runs during the
  // first checks. Exit code 4 makes the end an error with a known text.
  auto s = m.StartWithCallbacks("sh", {"-c", "printf hi; read x; echo got:$x; exit 4"}, dir.path().string(),
                                {"QV_PTY=1"}, cb);
  ASSERT_TRUE(s) << s.error().message();
  auto id = (*s)->ID;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*s)->Command, "sh");
  EXPECT_EQ(m.GetSession(id), *s);
  EXPECT_THAT(ReadUntil(m, id, "hi"), HasSubstr("hi"));
  EXPECT_EQ(m.ReadOutput(id).value(), "");  // nothing new since the last read
  ASSERT_TRUE(m.WriteInput(id, "there\n"));
  // The terminal may echo the typed "there" as well; the "got:" in front proves that the program
  // received it.
  EXPECT_THAT(ReadUntil(m, id, "got:there"), HasSubstr("got:there"));
  {
    std::unique_lock lk(mu);
    // The predicate covers an exit callback that ran before this wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return exited.has_value(); }));
    ASSERT_TRUE(exited->has_value());
    EXPECT_EQ((*exited)->message(), "exit status 4");
    EXPECT_THAT(seen, HasSubstr("got:there"));
  }
  ASSERT_TRUE(WaitStopped(**s));
  EXPECT_EQ(host::SnapshotStatus(**s).second, "exit status 4");
  // After the end: reads still work, input is refused.
  EXPECT_TRUE(m.ReadOutput(id));
  auto w = m.WriteInput(id, "x\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "session is not running");

  ASSERT_TRUE(m.Close(id));
  // Close removes the session from the manager, while s still keeps the object itself alive.
  EXPECT_EQ(m.GetSession(id), nullptr);
  EXPECT_EQ(m.WriteInput(id, "x").error().message(), "session not found: " + id);
  EXPECT_EQ(m.ReadOutput(id).error().message(), "session not found: " + id);
  // Closing is repeatable: a session already closed and an id that never existed both count as
  // success.
  EXPECT_TRUE(m.Close(id));
  EXPECT_TRUE(m.Close("never-existed"));
}

TEST(PTYManager, CleanExitHasNoErrorAndCloseEndsARunningSession) {
  host::PTYManager m;
  auto ok = m.Start("sh", {"-c", "echo fine"}, "", {});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WaitStopped(**ok));
  // The terminal's end of output after a clean exit is not an error.
  EXPECT_EQ(host::SnapshotStatus(**ok).second, "");
  EXPECT_THAT(m.ReadOutput((*ok)->ID).value(), HasSubstr("fine"));

  bool exit_called = false;
  host::PTYCallbacks cb;
  cb.OnExit = [&](host::PTYSession&, const std::optional<base::Error>&) { exit_called = true; };
  auto s = m.StartWithCallbacks("sleep", {"30"}, "", {}, cb);
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Close((*s)->ID));
  // The program would sleep for 30 seconds, so a quick return shows that Close ended it and did
  // not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(exit_called);  // a session closed by the user reports no exit
  EXPECT_TRUE((*s)->ClosedByUser);

  auto bad = m.Start("qv-no-such-program-anywhere", {}, "", {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to start pty: "));
}

// The manager is held by a unique_ptr so that the test can choose when to destroy it, after a
// session has closed itself.
TEST(PTYManager, ASessionClosedFromItsOwnExitCallbackIsForgotten) {
  auto m = std::make_unique<host::PTYManager>();
  // Carries the result of Close from the reader thread to the test. A second exit callback would
  // make set_value throw.
  std::promise<base::Status> closed;
  host::PTYCallbacks cb;
  // Runs on the session's reader: Close must not wait for the thread it runs on.
  cb.OnExit = [&](host::PTYSession& s, const std::optional<base::Error>&) { closed.set_value(m->Close(s.ID)); };
  // The shell waits for input, so the exit callback cannot run before the test has checked s and
  // copied its id.
  auto s = m->StartWithCallbacks("sh", {"-c", "read x; exit 3"}, "", {}, cb);
  ASSERT_TRUE(s) << s.error().message();
  const std::string id = (*s)->ID;
  ASSERT_TRUE(m->WriteInput(id, "go\n"));
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(m->GetSession(id), nullptr);
  EXPECT_TRUE((*s)->reader.WaitFor(10s));
  EXPECT_EQ(host::SnapshotStatus(**s).second, "exit status 3");
  m.reset();  // joins the reader left to the manager
}

// The copied pointers outlive the manager, so the sessions can be examined after its destructor.
// Done() is asked without waiting, since the readers must have finished by then.
TEST(PTYManager, DestroyingTheManagerEndsRunningSessionsAndWaitsForTheirReaders) {
  std::vector<std::shared_ptr<host::PTYSession>> sessions;
  {
    host::PTYManager m;
    for (int i = 0; i < 3; ++i) {
      auto s = m.Start("sleep", {"30"}, "", {});
      ASSERT_TRUE(s) << s.error().message();
      sessions.push_back(*s);
    }
  }
  for (const auto& s : sessions) {
    EXPECT_TRUE(s->reader.Done());
    EXPECT_FALSE(host::SnapshotStatus(*s).first);
    EXPECT_TRUE(s->ClosedByUser);
  }
}

TEST(SimpleBuffer, KeepsTheNewestMebibyteAndReadersKeepTheirPlace) {
  host::SimpleBuffer b;
  EXPECT_EQ(b.Write("abc"), 3u);
  // The second value is the position after the last byte, to be passed to the next call. A
  // position outside the written range, such as -1 or 99, returns everything still held.
  EXPECT_EQ(b.SnapshotSince(-1), std::make_pair(std::string("abc"), int64_t{3}));
  EXPECT_EQ(b.SnapshotSince(99), std::make_pair(std::string("abc"), int64_t{3}));
  EXPECT_EQ(b.SnapshotSince(1).first, "bc");

  host::SimpleBuffer big;
  std::string first(600000, 'a'), second(600000, 'b');
  big.Write(first);
  auto [r1, off] = big.SnapshotSince(0);
  EXPECT_EQ(r1, first);
  // Of 1,200,000 bytes the newest 1,048,576 stay, so 151,424 are dropped. The reader's position of
  // 600,000 lies beyond them and stays valid.
  big.Write(second);
  // The reader's place survives the drop of old output: only the new bytes come back.
  auto [r2, off2] = big.SnapshotSince(off);
  EXPECT_EQ(r2, second);
  EXPECT_EQ(off2, 1200000);
  std::string all = big.String();
  ASSERT_EQ(all.size(), host::SimpleBuffer::kMaxBytes);
  EXPECT_EQ(all, first.substr(first.size() - (host::SimpleBuffer::kMaxBytes - second.size())) + second);

  host::SimpleBuffer over;
  // One byte more than fits: F must fall out and K become the oldest byte kept. Write still
  // reports the full length as taken.
  std::string data(host::SimpleBuffer::kMaxBytes + 1, 'x');
  data[0] = 'F';
  data[1] = 'K';
  EXPECT_EQ(over.Write(data), data.size());
  EXPECT_EQ(over.String(), data.substr(1));

  // Many small writes wrap around the ring.
  host::SimpleBuffer ring;
  std::string expect;
  // Writes 1,988,890 bytes in pieces of 2 to 7, so the ring wraps and pieces may straddle its end.
  // The last 7 bytes are "299999,".
  for (int i = 0; i < 300000; ++i) {
    std::string piece = std::to_string(i) + ",";
    ring.Write(piece);
    expect += piece;
  }
  EXPECT_EQ(ring.String(), expect.substr(expect.size() - host::SimpleBuffer::kMaxBytes));
  EXPECT_EQ(ring.SnapshotSince(static_cast<int64_t>(expect.size()) - 7).first, expect.substr(expect.size() - 7));
}

TEST(PTYManager, MoreThanAMebibyteOfOutputKeepsOffsetsRight) {
  host::PTYManager m;
  // About 1.5 MiB of numbered lines (the terminal ends lines with "\r\n"); the reader
  // reads part way, then once everything was printed.
  auto s = m.Start("sh", {"-c", "seq 1 200000; echo END"}, "", {});
  ASSERT_TRUE(s);
  std::string first = ReadUntil(m, (*s)->ID, "\n1000\r\n");
  // Nobody reads during this wait, so the program can only finish if its output is still taken in
  // and old bytes are dropped.
  ASSERT_TRUE(WaitStopped(**s));
  std::string rest = m.ReadOutput((*s)->ID).value();
  EXPECT_LE(rest.size(), host::SimpleBuffer::kMaxBytes);
  EXPECT_TRUE(rest.ends_with("END\r\n"));
  EXPECT_GT((*s)->Output.Len(), static_cast<int64_t>(host::SimpleBuffer::kMaxBytes));
  // Not an equality: bytes dropped between the two reads were never returned, though Len() counts
  // them.
  EXPECT_LE(static_cast<int64_t>(first.size() + rest.size()), (*s)->Output.Len());
  // No line is seen twice: the numbers keep rising from the first read into the second.
  auto numbers = [](const std::string& text, bool skip_first, bool skip_last) {
    // The first read may end inside a number and the second may begin inside one, so the piece at
    // each cut is skipped. A "1234" cut into "12" and "34" would otherwise break the order. Lines
    // such as END are left out, as they do not start with a digit.
    std::vector<long> out;
    auto lines = base::Split(text, "\r\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if ((skip_first && i == 0) || (skip_last && i + 1 == lines.size())) continue;
      if (!lines[i].empty() && std::isdigit(static_cast<unsigned char>(lines[i][0]))) out.push_back(std::stol(lines[i]));
    }
    return out;
  };
  auto a = numbers(first, false, true);
  auto b = numbers(rest, true, false);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // A rising number across the two reads rules out repeated lines but allows a gap, which dropped
  // output may cause.
  EXPECT_GT(b.front(), a.back());
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  EXPECT_EQ(b.back(), 200000);
  EXPECT_EQ(m.ReadOutput((*s)->ID).value(), "");
}
