// The daemon's and the sidecar's protocols as their clients see them: the transcripts
// tests/transcripts/daemon_*.jsonl (several WebSocket clients of the connection hub)
// and sidecar_*.jsonl (one editor over JSON lines), played against the real handler,
// hub and line server over an agent whose runs are scripted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/task_group.hpp"
#include "host/stdio_host.hpp"
#include "server/handler.hpp"
#include "server/hub.hpp"
#include "serve_clients.hpp"
#include "support/fixtures.hpp"
#include "support/transcript.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// Every run reports one "chat_update" with what it was asked. A run of "wait" then waits
// until set_column("release") lets it end, or until it is aborted ("context canceled").
// Queued messages are kept, steered ones first.
class ScriptedAgent : public Agent {
 public:
  // A run marks itself as waiting if asked to, reports its update, then waits or finishes. An
  // aborted run returns before done_ is written, so GetState doesn't show its content.
  base::Status Chat(const base::Context&, const agent::ChatRequestInput& r, const ChatEventSink& sink) override {
    Json files = Json::array();
    for (const auto& f : r.ContextFiles) files.push_back(f.Path);
    const bool wait = r.Content == "wait";
    if (wait) {
      // Waiting before the update goes out: a client answers the update with "release"
      // or an abort, which may come before this thread gets back here.
      std::lock_guard lock(mu_);
      waiting_ = true;
    }
    // mu_ isn't held here, since the answer to this update may lead to Release, which takes it.
    sink("chat_update", Json{{"session_id", r.SessionID},
                             {"run_id", r.RunID},
                             {"content", r.Content},
                             {"via", r.Via},
                             {"context_files", files}});
    std::unique_lock lock(mu_);
    if (wait) {
      // The predicate is checked before sleeping, so a release that came during the sink call ends
      // the wait at once and its notification isn't missed.
      cv_.wait(lock, [&] { return !waiting_; });
      if (aborted_) {
        aborted_ = false;
        return base::Fail("context canceled");
      }
    }
    done_[r.SessionID].push_back(r.Content);
    return base::Ok();
  }
  // A steered message goes to the very front, so the latest steered one is taken first: queueing a
  // and b, then steering c and d, gives d, c, a, b. Ids count up from q1 and the timestamp is
  // fixed, which keeps the values the same from one playing to the next.
  base::Result<protocol::QueuedMessage> Enqueue(const agent::ChatRequestInput& r, bool steer) override {
    std::lock_guard lock(mu_);
    protocol::QueuedMessage q{.ID = "q" + std::to_string(++ids_),
                              .SessionID = r.SessionID,
                              .RunID = r.RunID,
                              .Text = r.Content,
                              .Via = r.Via,
                              .ContextFiles = r.ContextFiles,
                              .Delivery = steer ? "steer" : "queue",
                              .Timestamp = 1};
    if (steer) {
      queue_.push_front(q);
    } else {
      queue_.push_back(q);
    }
    return q;
  }
  // The session's drain rule over this fake's queue.
  void RunQueued(const std::string& session_id, const agent::session::QueuedRun& run,
                 const agent::session::QueuedFailure& failed, const agent::session::DrainEnd& end) override {
    // No lock is held around the drain: TakeQueuedMessage locks mu_ for each message by itself,
    // and a std::mutex can't be locked twice by one thread.
    agent::session::RunQueuedMessages([&] { return TakeQueuedMessage(session_id); }, run, failed, end);
  }
  // The session id is ignored: all sessions share one queue.
  std::optional<protocol::QueuedMessage> TakeQueuedMessage(const std::string&) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    protocol::QueuedMessage q = queue_.front();
    queue_.pop_front();
    return q;
  }
  bool HasQueuedMessages(const std::string&) override {
    std::lock_guard lock(mu_);
    return !queue_.empty();
  }
  // The ids are ignored. The result tells whether a run was waiting, so aborting the same run
  // twice gives true, then false.
  bool AbortRun(const std::string&, const std::string&) override { return Release(true); }
  base::Status ReloadProvider(const provider::ProviderConfig&) override { return base::Ok(); }
  bool AbortSession(const std::string&) override { return Release(true); }
  void AbortCurrentSession() override { Release(true); }
  Json GetState(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    // For a session without finished runs, done_[session_id] adds an empty list, so "messages" is
    // an empty array.
    return Json{{"session_id", session_id}, {"messages", done_[session_id]}};
  }
  base::Status SetColumn(const std::string&, const std::string& task_id, const std::string&) override {
    // "release" succeeds only while a run waits; otherwise it falls through to the same "not
    // found" error as an unknown task.
    if (task_id == "release" && Release(false)) return base::Ok();
    return base::Fail("task " + task_id + " not found");
  }
  base::Result<Json> CreateSession(const std::string& id) override { return Json{{"id", id}}; }
  base::Result<Json> ListSessions() override { return Json::array(); }
  base::Status DeleteSession(const std::string&) override { return base::Ok(); }
  base::Status HydrateSession(const std::string&, std::vector<protocol::Message>) override { return base::Ok(); }
  base::Result<Json> GetSessionSnapshot(const std::string& id) override { return Json{{"session_id", id}}; }
  Json GetUsage(const std::string& id) override { return Json{{"sessionId", id}}; }
  protocol::ContextStatus GetContextStatus(const std::string&) override { return {}; }
  base::Result<Compaction> CompactContextNow(const base::Context&, const std::string&) override { return Compaction{}; }
  std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string&, const std::string&,
                                                             const std::string&) override {
    return std::nullopt;
  }
  bool DeleteQueuedMessage(const std::string&, const std::string&) override { return false; }
  base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>> ReplayToolLifecycleEvents(int64_t) override {
    return std::optional<std::vector<protocol::ToolLifecycleEvent>>{};
  }
  Json GetTasks() override { return Json::array(); }
  base::Result<std::string> HandlePlanDecision(const std::string&, const std::string&, const std::string&,
                                               const std::string&) override {
    return base::Fail("plan manager not initialized");
  }

 private:
  // The first caller to find waiting_ set decides how the run ends; a later release or abort
  // returns false. Both flags change under one lock, so the woken run sees the outcome that
  // belongs to its release.
  bool Release(bool abort) {
    std::lock_guard lock(mu_);
    if (!waiting_) return false;
    waiting_ = false;
    aborted_ = abort;
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool aborted_ = false;
  int ids_ = 0;
  std::deque<protocol::QueuedMessage> queue_;
  std::map<std::string, std::vector<std::string>> done_;
};

// The handler over the scripted agent, with a stdio host for the hub's answers, in a
// HOME of its own (batch runs and checkpoints are kept there).
struct Served {
  test::GitHome home{"[user]\n\tname = Tester\n\temail = tester@example.invalid\n"};
  test::TempDir ws{"qv-transcripts"};
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  // The factory hands out the one scripted agent each time. The handler is declared last, so the
  // agent and the folders exist before it and outlive it.
  Handler handler{base::Context::Background(),
                  [this]() -> base::Result<std::shared_ptr<Agent>> { return std::shared_ptr<Agent>(agent); },
                  provider::ProviderConfig{.Provider = "acme", .APIKey = "sk-test", .Model = "m1"}};
  Served() { handler.SetWorkspace(ws.path().string()); }
};

// Each call builds its own handler, agent and folders, so no queue or history carries over. The
// host's writer discards its lines, because the clients get their messages through the hub's
// links.
void ServeDaemon(const std::vector<rpc::MemoryTransport*>& ends) {
  Served s;
  auto host = std::make_shared<host::StdioHost>(s.ws.path().string(),
                                                host::StdioHostOptions{.writer = [](std::string_view) {}});
  testing::ServeClients(s.handler, host, ends);
}

// One client is served here: only the first end is used, so the list must not be empty, and the
// host writes to that end directly.
void ServeSidecar(const std::vector<rpc::MemoryTransport*>& ends) {
  Served s;
  host::StdioHost host(s.ws.path().string(), host::StdioHostOptions{.writer = [&](std::string_view line) {
                         while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
                         EXPECT_TRUE(ends.front()->SendText(line));
                       }});
  LineServer lines(s.handler, host);
  EXPECT_TRUE(lines.Serve(base::Context::Background(), *ends.front()));
  // Finish comes after Serve has returned, while the agent, handler and host are still alive, and
  // must succeed with a limit of ten seconds.
  EXPECT_TRUE(lines.Finish(std::chrono::seconds(10)));
}

TEST(Transcripts, Daemon) {
  auto files = test::TranscriptFiles("daemon_");
  // Without this check, a prefix that matches no file would leave the loop empty and the test
  // green.
  ASSERT_FALSE(files.empty());
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    // Comparing with an empty list, not just testing for emptiness, prints the returned strings
    // when a transcript fails.
    EXPECT_EQ(test::PlayClientsTranscriptFile(name, ServeDaemon), std::vector<std::string>{});
  }
}

TEST(Transcripts, Sidecar) {
  auto files = test::TranscriptFiles("sidecar_");
  ASSERT_FALSE(files.empty());
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    // ServeSidecar takes the same list of ends as ServeDaemon, so one player drives both
    // protocols.
    EXPECT_EQ(test::PlayClientsTranscriptFile(name, ServeSidecar), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvane::server
