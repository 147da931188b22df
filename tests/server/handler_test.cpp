#include "server/handler.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "platform/fs.hpp"
#include "paths/paths.hpp"
#include "server/batch_executor.hpp"
#include "server/command_events.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// Keeps every envelope sent through it.
class CapturingWriter : public ResponseWriter {
 public:
  void Send(const RPCMessage& m) override {
    std::lock_guard l(mu_);
    sent_.push_back(m);
    cv_.notify_all();
  }
  std::vector<RPCMessage> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Waits until an envelope of `type` has been sent.
  RPCMessage WaitFor(const std::string& type) {
    std::unique_lock l(mu_);
    RPCMessage found;
    cv_.wait(l, [&] {
      for (auto& m : sent_) {
        if (m.Type == type) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RPCMessage> sent_;
};

// An agent whose runs wait for the test to release them, one by one.
class FakeAgent : public Agent {
 public:
  base::Status Chat(const base::Context&, const agent::ChatRequestInput& in, const ChatEventSink& sink) override {
    std::unique_lock l(mu_);
    runs_.push_back(in);
    max_running_ = std::max(max_running_, ++running_);
    cv_.notify_all();
    if (gated_) cv_.wait(l, [&] { return released_ >= runs_.size(); });
    if (on_run_) {
      auto f = on_run_;
      l.unlock();
      f(in);
      l.lock();
    }
    sink("chat_update", Json{{"text", in.Content}});
    running_--;
    if (fail_contents_.contains(in.Content)) return base::Fail("run failed: " + in.Content);
    return base::Ok();
  }
  base::Result<protocol::QueuedMessage> Enqueue(const agent::ChatRequestInput& in, bool steer) override {
    std::lock_guard l(mu_);
    if (in.Content.find_first_not_of(" \t\n") == std::string::npos) return base::Fail("message is empty");
    protocol::QueuedMessage q{.ID = "m" + std::to_string(++ids_),
                              .SessionID = in.SessionID,
                              .RunID = in.RunID,
                              .Text = in.Content,
                              .Via = in.Via};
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
    agent::session::RunQueuedMessages([&] { return TakeQueuedMessage(session_id); }, run, failed, end);
  }
  std::optional<protocol::QueuedMessage> TakeQueuedMessage(const std::string&) {
    std::optional<protocol::QueuedMessage> out;
    {
      std::lock_guard l(mu_);
      takes_++;
      if (!queue_.empty()) {
        out = queue_.front();
        queue_.pop_front();
      }
    }
    if (on_take_) on_take_(out);
    return out;
  }
  bool HasQueuedMessages(const std::string&) override {
    std::lock_guard l(mu_);
    return !queue_.empty();
  }
  bool AbortRun(const std::string& s, const std::string& r) override {
    aborts_.push_back("run " + s + " " + r);
    return true;
  }
  base::Status ReloadProvider(const provider::ProviderConfig& p) override {
    std::lock_guard l(mu_);
    reloads_.push_back(p);
    return base::Ok();
  }
  bool AbortSession(const std::string& s) override {
    aborts_.push_back("session " + s);
    return false;
  }
  void AbortCurrentSession() override { aborts_.push_back("all"); }
  Json GetState(const std::string& session_id) override { return Json{{"session", session_id}}; }
  base::Status SetColumn(const std::string&, const std::string& task_id, const std::string&) override {
    if (task_id != "t1") return base::Fail("task " + task_id + " not found");
    return base::Ok();
  }

  base::Result<Json> CreateSession(const std::string& id) override {
    std::lock_guard l(mu_);
    std::string made = id.empty() ? "new" + std::to_string(sessions_.size() + 1) : id;
    sessions_.insert(made);
    main_session_ = made;
    return Json{{"id", made}};
  }
  base::Result<Json> ListSessions() override {
    std::lock_guard l(mu_);
    Json out = Json::array();
    for (auto& id : sessions_) out.push_back(Json{{"id", id}});
    return out;
  }
  base::Status DeleteSession(const std::string& id) override {
    std::lock_guard l(mu_);
    if (id == "stuck") return base::Fail("failed to delete session stuck: its file is still there");
    sessions_.erase(id);
    return base::Ok();
  }
  base::Status HydrateSession(const std::string& id, std::vector<protocol::Message> messages) override {
    std::lock_guard l(mu_);
    hydrated_[id] = std::move(messages);
    return base::Ok();
  }
  base::Result<Json> GetSessionSnapshot(const std::string& id) override {
    calls_.push_back("snapshot " + id);
    return Json{{"messages", Json::array()}, {"session_id", id}, {"todos", Json::array()}};
  }
  Json GetUsage(const std::string& id) override { return Json{{"sessionId", id}, {"totalTokens", 12}}; }
  protocol::ContextStatus GetContextStatus(const std::string& id) override {
    calls_.push_back("status [" + id + "]");
    protocol::ContextStatus st;
    st.SessionID = id;
    st.TokensMax = 1000;
    return st;
  }
  base::Result<Compaction> CompactContextNow(const base::Context&, const std::string& id) override {
    calls_.push_back("compact [" + id + "]");
    if (id == "broken") return base::Fail("compaction model unavailable");
    Compaction c;
    c.status.TokensUsed = 10;
    if (id == "big") c.event = protocol::ContextCompactionEvent{.SessionID = id, .Event = "context_condensed"};
    return c;
  }
  std::optional<protocol::QueuedMessage> UpdateQueuedMessage(const std::string& session_id,
                                                             const std::string& message_id,
                                                             const std::string& content) override {
    std::lock_guard l(mu_);
    calls_.push_back("update " + session_id + " " + message_id);
    for (auto& q : queue_) {
      if (q.SessionID == session_id && q.ID == message_id) {
        q.Text = content;
        return protocol::QueuedMessage{.ID = message_id, .SessionID = session_id, .Text = content, .Timestamp = 5};
      }
    }
    return std::nullopt;
  }
  bool DeleteQueuedMessage(const std::string& session_id, const std::string& message_id) override {
    std::lock_guard l(mu_);
    calls_.push_back("delete " + session_id + " " + message_id);
    return std::erase_if(queue_, [&](const protocol::QueuedMessage& q) {
             return q.SessionID == session_id && q.ID == message_id;
           }) > 0;
  }
  base::Result<std::optional<std::vector<protocol::ToolLifecycleEvent>>> ReplayToolLifecycleEvents(
      int64_t limit) override {
    calls_.push_back("lifecycle " + std::to_string(limit));
    if (lifecycle_error_) return base::Fail("tool lifecycle log: line longer than 2097152 bytes");
    return lifecycle_;
  }
  Json GetTasks() override { return tasks_; }
  base::Result<std::string> HandlePlanDecision(const std::string& session_id, const std::string& artifact_id,
                                               const std::string& path, const std::string& decision) override {
    calls_.push_back("plan " + session_id + " " + artifact_id + " " + path + " " + decision);
    if (decision == "create tasks") return base::Fail("unknown plan decision \"create tasks\"");
    return std::string(decision == "Approve" ? "implement" : "save");
  }

  struct SubtaskCall {
    std::string parent, goal, context, role, dir;
    SubtaskRunOptions options;
    const base::Context* ctx = nullptr;  // the run's, while it runs
  };
  base::Result<std::string> RunSubtaskInDir(const base::Context& ctx, const std::string& parent, const std::string& goal,
                                            const std::string& context_text, const std::string& role,
                                            const std::string& dir, const SubtaskRunOptions& options) override {
    std::function<base::Result<std::string>(const SubtaskCall&)> f;
    SubtaskCall call{parent, goal, context_text, role, dir, options, &ctx};
    {
      std::lock_guard l(mu_);
      subtasks_.push_back(call);
      f = on_subtask_;
    }
    if (f) return f(call);
    return std::string(R"({"status":"success","summary":"done"})");
  }

  void WaitRuns(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return runs_.size() >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_++;
    cv_.notify_all();
  }
  std::vector<std::string> RunContents() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& r : runs_) out.push_back(r.Content);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false;
  size_t released_ = 0;
  std::vector<agent::ChatRequestInput> runs_;
  std::deque<protocol::QueuedMessage> queue_;
  std::set<std::string> fail_contents_;
  std::function<void(const agent::ChatRequestInput&)> on_run_;
  std::function<void(const std::optional<protocol::QueuedMessage>&)> on_take_;
  int ids_ = 0;
  int takes_ = 0;
  std::vector<std::string> aborts_;
  std::vector<provider::ProviderConfig> reloads_;
  std::set<std::string> sessions_;
  std::string main_session_;
  std::map<std::string, std::vector<protocol::Message>> hydrated_;
  std::vector<std::string> calls_;
  std::optional<std::vector<protocol::ToolLifecycleEvent>> lifecycle_;
  bool lifecycle_error_ = false;
  Json tasks_ = Json::array();
  std::vector<SubtaskCall> subtasks_;
  std::function<base::Result<std::string>(const SubtaskCall&)> on_subtask_;
  // The largest number of runs under way at once.
  int running_ = 0;
  int max_running_ = 0;
};

RPCMessage Request(std::string type, std::string payload, std::string id = "1") {
  RPCMessage m;
  m.Type = std::move(type);
  m.Payload.text = std::move(payload);
  m.ID.text = std::move(id);
  return m;
}

struct Fixture {
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::atomic<int> made{0};
  Handler handler{base::Context::Background(),
                  [this]() -> base::Result<std::shared_ptr<Agent>> {
                    made++;
                    return std::shared_ptr<Agent>(agent);
                  },
                  provider::ProviderConfig{.Provider = "acme", .APIKey = "sk-test", .Model = "m1"}};
};

TEST(HandleMessage, UnknownTypesAnswerAsResponseFailures) {
  Fixture f;
  struct Case {
    std::string type, id;
    bool answered;
  };
  const Case cases[] = {
      {"get_State", "7", true},
      {"Chat_message", "\"7\"", true},
      {"nope", "", true},       // no id: answered without one
      {"nope", "\"\"", false},  // the empty string id: no answer
  };
  for (const auto& c : cases) {
    CapturingWriter w;
    f.handler.HandleMessage(Request(c.type, "{}", c.id), w);
    auto sent = w.Sent();
    if (!c.answered) {
      EXPECT_TRUE(sent.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.type;
    EXPECT_EQ(sent[0].ID.text, c.id);
    EXPECT_EQ(sent[0].Type, "response");
    EXPECT_EQ(sent[0].Error, "Unknown message type: " + c.type);
    EXPECT_TRUE(sent[0].Payload.empty());
    EXPECT_EQ(protocol::Encode(sent[0]).find("\"id\":\"\""), std::string::npos);
  }
  EXPECT_EQ(f.made.load(), 0);
}

TEST(HandleMessage, IdIsCopiedByteForByte) {
  Fixture f;
  CapturingWriter w;
  f.handler.HandleMessage(Request("abort_chat", "{}", "7.50"), w);
  ASSERT_EQ(w.Sent().size(), 1u);
  EXPECT_EQ(w.Sent()[0].ID.text, "7.50");
  EXPECT_EQ(w.Sent()[0].Type, "aborted");
  EXPECT_EQ(w.Sent()[0].Payload.text, R"({"success":false})");  // no agent yet
  EXPECT_EQ(f.made.load(), 0);
}

TEST(ChatMessage, RunsToDoneWithEventsWithoutId) {
  Fixture f;
  CapturingWriter w;
  f.handler.HandleMessage(Request("chat_message", R"({"Content":"hi","via":"cli","run_id":"r1"})", "3"), w);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type, "chat_update");
  EXPECT_TRUE(sent[0].ID.empty());
  EXPECT_EQ(sent[1].Type, "response");
  EXPECT_EQ(sent[1].ID.text, "3");
  EXPECT_EQ(sent[1].Payload.text, R"({"status":"done"})");
  ASSERT_EQ(f.agent->runs_.size(), 1u);
  EXPECT_EQ(f.agent->runs_[0].SessionID, "default");
  EXPECT_EQ(f.agent->runs_[0].RunID, "r1");
  EXPECT_FALSE(f.handler.IsSessionActive("default"));
}

TEST(ChatMessage, FailureForms) {
  struct Case {
    std::string payload;
    std::string type, error;
  };
  const Case cases[] = {
      {R"({"content":5})", "", "Invalid payload: payload.content: expected string"},
      {"", "", "Invalid payload: "},  // missing payload: the reader's text follows
      {R"({"content":"boom"})", "response", "run failed: boom"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agent->fail_contents_ = {"boom"};
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", c.payload), w);
    auto last = w.Sent().back();
    EXPECT_EQ(last.Type, c.type) << c.payload;
    EXPECT_EQ(last.Error.rfind(c.error, 0), 0u) << last.Error;
    EXPECT_EQ(last.ID.text, "1");
  }
}

config::ProvidersConfig Catalog() {
  config::ProvidersConfig c;
  config::ProviderConfig acme;
  acme.enabled = true;
  for (auto [id, mode] : {std::pair{"keyed", "provider_key"}, {"open", "none"}, {"account", "vorn_account"}}) {
    config::ModelConfig m;
    m.id = id;
    m.credential_mode = mode;
    m.api_type = std::string(id) == "keyed" ? "responses" : "";
    acme.models.push_back(m);
  }
  c.providers["acme"] = acme;
  return c;
}

TEST(ChatMessage, CredentialChecksBeforeTheRun) {
  struct Case {
    std::string model, key, user_key;
    std::string error;  // empty: the run happens
    std::string want_key, want_mode;
  };
  const Case cases[] = {
      {"keyed", "sk", "", "", "sk", "provider_key"},
      {"keyed", "", "sk-user", "", "sk-user", "provider_key"},
      {"keyed", "", "", "API key required for acme. Open Settings → Models and add a provider API key.", "", ""},
      {"open", "sk-ignored", "", "", "", "none"},
      {"account", "", "", "Vorn Account sign-in required for acme/account. Run `quorvane login`.", "", ""},
      {"gone", "sk", "", "Selected model acme/gone is not available. Choose another model in Settings.", "", ""},
  };
  for (const auto& c : cases) {
    config::ProvidersManager pm(Catalog(), {});
    if (!c.user_key.empty()) pm.SetUserKey("acme", c.user_key);
    auto agent = std::make_shared<FakeAgent>();
    Handler h(
        base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> { return agent; },
        provider::ProviderConfig{.Provider = "acme", .APIKey = c.key, .Model = c.model}, &pm);
    CapturingWriter w;
    h.HandleMessage(Request("chat_message", R"({"content":"x"})"), w);
    if (!c.error.empty()) {
      ASSERT_EQ(w.Sent().size(), 1u) << c.model;
      EXPECT_EQ(w.Sent()[0].Type, "response");
      EXPECT_EQ(w.Sent()[0].Error, c.error);
      EXPECT_TRUE(agent->runs_.empty());
      EXPECT_EQ(h.CurrentAgent(), nullptr);
      continue;
    }
    EXPECT_EQ(w.Sent().back().Payload.text, R"({"status":"done"})") << c.model;
    EXPECT_EQ(h.Provider().APIKey, c.want_key) << c.model;
    EXPECT_EQ(h.Provider().CredentialMode, c.want_mode) << c.model;
  }
}

TEST(ChatMessage, FailedCreationIsAnsweredAndRetried) {
  std::atomic<int> tries{0};
  auto agent = std::make_shared<FakeAgent>();
  Handler h(
      base::Context::Background(),
      [&]() -> base::Result<std::shared_ptr<Agent>> {
        if (++tries == 1) return base::Fail("no key");
        return std::shared_ptr<Agent>(agent);
      },
      provider::ProviderConfig{.Provider = "acme", .APIKey = "sk-test", .Model = "m1"});
  CapturingWriter w1, w2;
  h.HandleMessage(Request("chat_message", R"({"content":"a"})"), w1);
  ASSERT_EQ(w1.Sent().size(), 1u);
  EXPECT_EQ(w1.Sent()[0].Type, "response");
  EXPECT_EQ(w1.Sent()[0].Error, "Failed to initialize AI provider: no key");
  EXPECT_EQ(h.CurrentAgent(), nullptr);
  h.HandleMessage(Request("chat_message", R"({"content":"a"})"), w2);
  EXPECT_EQ(w2.Sent().back().Payload.text, R"({"status":"done"})");
  EXPECT_EQ(tries.load(), 2);
}

TEST(ChatMessage, ConcurrentFirstRequestsMakeOneAgent) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&f, i] {
      CapturingWriter w;
      f.handler.HandleMessage(
          Request("chat_message", R"({"content":"x","session_id":"s)" + std::to_string(i) + "\"}"), w);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.made.load(), 1);
  EXPECT_EQ(f.agent->runs_.size(), 20u);
}

TEST(ChatMessage, BusySessionQueuesSteersAndDrainsEverything) {
  Fixture f;
  f.agent->gated_ = true;
  CapturingWriter w_first;
  std::thread first([&] {
    f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})", "1"), w_first);
  });
  f.agent->WaitRuns(1);
  ASSERT_TRUE(f.handler.IsSessionActive("s"));

  struct Queued {
    std::string payload;
    std::string type;
  };
  const Queued queued[] = {
      {R"({"content":"queued","session_id":"s","run_id":"r2"})", "message_queued"},
      {R"({"content":"steered","session_id":"s","delivery":"Steer"})", "message_queued"},
      {R"({"content":"   ","session_id":"s"})", "response"},  // refused: no second run
  };
  for (const auto& q : queued) {
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", q.payload, "2"), w);
    ASSERT_EQ(w.Sent().size(), 1u);
    EXPECT_EQ(w.Sent()[0].Type, q.type) << q.payload;
    EXPECT_EQ(w.Sent()[0].ID.text, "2");
  }
  EXPECT_EQ(f.agent->RunContents().size(), 1u);

  // A message queued while the drained ones run still runs before the answer.
  f.agent->on_run_ = [&](const agent::ChatRequestInput& in) {
    if (in.Content == "steered") {
      CapturingWriter w;
      f.handler.HandleMessage(Request("chat_message", R"({"content":"late","session_id":"s"})"), w);
      EXPECT_EQ(w.Sent()[0].Type, "message_queued");
    }
  };
  for (int i = 0; i < 4; i++) f.agent->Release();
  first.join();
  EXPECT_EQ(f.agent->RunContents(), (std::vector<std::string>{"first", "steered", "queued", "late"}));
  EXPECT_EQ(w_first.Sent().back().Payload.text, R"({"status":"done"})");
  EXPECT_FALSE(f.handler.IsSessionActive("s"));
}

TEST(ChatMessage, AMessageArrivingAsTheDrainEndsIsNotStranded) {
  Fixture f;
  CapturingWriter late_w;
  std::thread late;
  f.agent->on_take_ = [&](const std::optional<protocol::QueuedMessage>& taken) {
    if (taken || late.joinable()) return;
    // The first run's last look found the queue empty: a message arrives right now.
    late = std::thread([&] {
      f.handler.HandleMessage(Request("chat_message", R"({"content":"late","session_id":"s"})", "2"), late_w);
    });
    // Give it every chance to find the session still busy and queue itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  CapturingWriter w;
  f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})"), w);
  ASSERT_TRUE(late.joinable());
  late.join();
  // Either the first request ran it or it ran itself; it was never left in the queue.
  EXPECT_EQ(f.agent->RunContents(), (std::vector<std::string>{"first", "late"}));
  EXPECT_TRUE(f.agent->queue_.empty());
  EXPECT_EQ(late_w.Sent().back().Payload.text, R"({"status":"done"})");
  EXPECT_FALSE(f.handler.IsSessionActive("s"));
}

TEST(ChatMessage, FailedRunLeavesTheQueueAndDrainedFailuresArePushed) {
  {
    // Queued while the run went on; the run fails: the message waits for a later run.
    Fixture f;
    f.agent->gated_ = true;
    f.agent->fail_contents_ = {"first"};
    CapturingWriter w;
    std::thread first(
        [&] { f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})"), w); });
    f.agent->WaitRuns(1);
    CapturingWriter queued_w;
    f.handler.HandleMessage(Request("chat_message", R"({"content":"waiting","session_id":"s"})"), queued_w);
    EXPECT_EQ(queued_w.Sent().back().Type, "message_queued");
    f.agent->Release();
    first.join();
    EXPECT_EQ(w.Sent().back().Error, "run failed: first");
    EXPECT_EQ(f.agent->takes_, 0);
    EXPECT_EQ(f.agent->queue_.size(), 1u);
    EXPECT_FALSE(f.handler.IsSessionActive("s"));
  }
  {
    // Messages left waiting run before the new one, in order; a queued message's
    // failure is pushed and the drain goes on.
    Fixture f;
    f.agent->fail_contents_ = {"bad"};
    ASSERT_TRUE(f.agent->Enqueue(agent::ChatRequestInput{.SessionID = "s", .Content = "bad", .RunID = "r9"}, false)
                    .has_value());
    ASSERT_TRUE(f.agent->Enqueue(agent::ChatRequestInput{.SessionID = "s", .Content = "good"}, false).has_value());
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})"), w);
    auto err = w.WaitFor("queued_message_error");
    EXPECT_EQ(err.Error, "run failed: bad");
    EXPECT_TRUE(err.ID.empty());
    EXPECT_EQ(err.Payload.text,
              R"({"error":"run failed: bad","message_id":"m1","run_id":"r9","session_id":"s"})");
    EXPECT_EQ(f.agent->RunContents(), (std::vector<std::string>{"bad", "good", "first"}));
    EXPECT_EQ(w.Sent().back().Payload.text, R"({"status":"done"})");
  }
}

TEST(ChatMessage, ANewMessageWaitsBehindTheQueueItFindsAndAnswersForItsOwnRun) {
  // Left from before (a failed run, a restart): "older" waits in the idle session.
  Fixture f;
  f.agent->fail_contents_ = {"new"};
  ASSERT_TRUE(f.agent->Enqueue(agent::ChatRequestInput{.SessionID = "s", .Content = "older"}, false).has_value());
  // While "older" runs, another message arrives: it waits behind "new".
  f.agent->on_run_ = [&](const agent::ChatRequestInput& in) {
    if (in.Content != "older") return;
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", R"({"content":"later","session_id":"s"})"), w);
    EXPECT_EQ(w.Sent().back().Type, "message_queued");
  };
  CapturingWriter w;
  f.handler.HandleMessage(
      Request("chat_message", R"({"content":"new","session_id":"s","run_id":"r-new","plan_mode":true})"), w);
  // The request runs as it was sent, and its failure is its answer, given once the
  // drain ends. By the session's rule, as in live mode and the terminal UI, a failed
  // message in the queue does not stop it: "later" still runs.
  ASSERT_EQ(f.agent->RunContents(), (std::vector<std::string>{"older", "new", "later"}));
  EXPECT_EQ(f.agent->runs_[1].RunID, "r-new");
  EXPECT_TRUE(f.agent->runs_[1].PlanMode);
  EXPECT_EQ(w.Sent().back().Type, "response");
  EXPECT_EQ(w.Sent().back().Error, "run failed: new");
  int own_failures_pushed = 0, later_updates = 0;
  for (const auto& m : w.Sent()) {
    own_failures_pushed += m.Type == "queued_message_error";
    later_updates += m.Type == "chat_update" && m.Payload.text == R"({"text":"later"})";
  }
  EXPECT_EQ(own_failures_pushed, 0);  // the request's failure is its answer, not a push
  EXPECT_EQ(later_updates, 1);
  EXPECT_TRUE(f.agent->queue_.empty());
  EXPECT_FALSE(f.handler.IsSessionActive("s"));
}

TEST(AbortChat, FourForms) {
  struct Case {
    std::string payload;
    std::string call;
    bool success;
  };
  const Case cases[] = {
      {R"({"session_id":"s","run_id":"r"})", "run s r", true},
      {R"({"session_id":"s"})", "session s", false},
      {R"({"run_id":"r"})", "all", true},
      {"not json", "all", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.handler.LazyInitAgent().has_value());
    CapturingWriter w;
    f.handler.HandleMessage(Request("abort_chat", c.payload), w);
    ASSERT_EQ(f.agent->aborts_.size(), 1u) << c.payload;
    EXPECT_EQ(f.agent->aborts_[0], c.call);
    EXPECT_EQ(w.Sent()[0].Payload.text, c.success ? R"({"success":true})" : R"({"success":false})");
  }
}

TEST(HealthCheck, SortedKeysAndProviderHealth) {
  Handler h(base::Context::Background(), {},
            provider::ProviderConfig{.Provider = "openai", .Model = "gpt", .BaseURL = "http://x"});
  auto check = [&] {
    CapturingWriter w;
    h.HandleMessage(Request("health_check", ""), w);
    EXPECT_EQ(w.Sent()[0].Type, "health_check");
    return Json::parse(w.Sent()[0].Payload.text);
  };
  Json j = check();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 13u);
  // The daemon's own sandbox, which may not be the sandbox of the shell asking.
  EXPECT_TRUE(j["sandbox"].contains("available")) << j.dump();
  EXPECT_EQ(j["sandbox"]["name"], "bubblewrap") << j.dump();
  EXPECT_EQ(j["last_provider_request_at"], 0);
  EXPECT_EQ(j["provider"], "openai");
  EXPECT_EQ(j["ok"], true);

  std::vector<std::string> forwarded;
  h.SetOnEvent([&](const std::string& type, const Json&) { forwarded.push_back(type); });
  h.HandleAgentEvent("provider_request_started", Json::object());
  h.HandleAgentEvent("chat_update", Json::object());
  EXPECT_EQ(forwarded, (std::vector<std::string>{"provider_request_started", "chat_update"}));
  EXPECT_GT(check()["last_provider_request_at"].get<int64_t>(), 0);

  h.RecordProviderEvent("provider_request_failed",
                        Json{{"timestamp", 1000}, {"error", "rate"}, {"category", "rate_limit"}, {"latency_ms", 5}});
  h.RecordProviderEvent("provider_request_retrying", Json{{"timestamp", 2000.9}, {"error", 3}});
  j = check();
  EXPECT_EQ(j["last_provider_request_at"], 2000);
  EXPECT_EQ(j["last_provider_error"], "rate");  // not text: kept
  EXPECT_EQ(j["last_provider_latency_ms"], 0);
  EXPECT_EQ(j["last_provider_success_at"], 0);

  h.RecordProviderEvent("provider_request_succeeded", Json{{"timestamp", 3000}, {"latency_ms", 42}});
  j = check();
  EXPECT_EQ(j["last_provider_success_at"], 3000);
  EXPECT_EQ(j["last_provider_error"], "");
  EXPECT_EQ(j["last_provider_category"], "");
  EXPECT_EQ(j["last_provider_latency_ms"], 42);
}

TEST(NoAgentRequests, AnswerWithoutCreatingOne) {
  struct Case {
    std::string type, payload;
    std::string reply_type, payload_text, error;
  };
  const Case cases[] = {
      {"get_state", "", "state", R"({"liveModeEnabled":false,"messages":[]})", ""},
      {"set_column", R"({"taskId":"t1","column":"done"})", "", "", "agent not initialized"},
      {"set_column", R"({"taskId":1})", "", "", "Invalid payload: payload.taskId: expected string"},
      {"list_sessions", "", "session_list", R"({"sessions":[]})", ""},
      {"delete_session", R"({"session_id":"s"})", "session_deleted", "", ""},
      {"delete_session", R"({"session_id":3})", "", "", "payload.session_id: expected string"},
      {"get_command_events", "", "command_events", R"({"events":[]})", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    CapturingWriter w;
    f.handler.HandleMessage(Request(c.type, c.payload), w);
    ASSERT_EQ(w.Sent().size(), 1u) << c.type;
    EXPECT_EQ(w.Sent()[0].Type, c.reply_type) << c.type;
    EXPECT_EQ(w.Sent()[0].Payload.text, c.payload_text) << c.type;
    EXPECT_EQ(w.Sent()[0].Error, c.error) << c.type;
    EXPECT_EQ(f.made.load(), 0) << c.type;
  }
}

TEST(NoAgentRequests, WithAnAgentStateAndColumnReachIt) {
  Fixture f;
  ASSERT_TRUE(f.handler.LazyInitAgent().has_value());
  CapturingWriter w;
  f.handler.HandleMessage(Request("get_state", R"({"session_id":""})"), w);
  f.handler.HandleMessage(Request("set_column", R"({"taskId":"t1","column":"done"})"), w);
  f.handler.HandleMessage(Request("set_column", R"({"taskId":"t9","column":"done"})"), w);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Payload.text, R"({"session":"default"})");
  EXPECT_EQ(sent[1].Payload.text, R"({"success":true})");
  EXPECT_EQ(sent[2].Error, "task t9 not found");
}

class FailingSessions : public SessionStore {
 public:
  base::Result<Json> ListSessions() override { return Json::array({Json{{"id", "a"}}}); }
  base::Status DeleteSession(const std::string& id) override { return base::Fail("remove " + id + ": busy"); }
};

TEST(NoAgentRequests, SessionStoreAnswersListAndDelete) {
  Fixture f;
  FailingSessions store;
  f.handler.SetSessionStore(&store);
  CapturingWriter w;
  f.handler.HandleMessage(Request("list_sessions", ""), w);
  f.handler.HandleMessage(Request("delete_session", R"({"session_id":"a"})"), w);
  auto sent = w.Sent();
  EXPECT_EQ(sent[0].Payload.text, R"({"sessions":[{"id":"a"}]})");
  EXPECT_EQ(sent[1].Type, "");
  EXPECT_EQ(sent[1].Error, "remove a: busy");
}

TEST(SessionRequests, CreateSessionMakesTheAgentAndTheMainSession) {
  Fixture f;
  struct Case {
    std::string payload, want;
  };
  const Case cases[] = {
      {R"({"session_id":"abc"})", R"({"id":"abc"})"},
      {R"({"session_id":"abc"})", R"({"id":"abc"})"},  // the existing session again
      {"", R"({"id":"new2"})"},                         // no payload: a fresh id
      {R"({"session_id":5})", R"({"id":"new3"})"},      // not strict: the id is left empty
  };
  for (const auto& c : cases) {
    CapturingWriter w;
    f.handler.HandleMessage(Request("create_session", c.payload, "4"), w);
    ASSERT_EQ(w.Sent().size(), 1u);
    EXPECT_EQ(w.Sent()[0].Type, "session_created") << c.payload;
    EXPECT_EQ(w.Sent()[0].ID.text, "4");
    EXPECT_EQ(w.Sent()[0].Payload.text, c.want) << c.payload;
    EXPECT_EQ(f.agent->main_session_, Json::parse(c.want)["id"].get<std::string>());
  }
  EXPECT_EQ(f.made.load(), 1);
}

TEST(SessionRequests, CreationTakesProviderAndKeyFromTheSettings) {
  struct Case {
    std::string name, api_key;
    std::map<std::string, std::string> api_keys;
    std::string user_key, catalogue_key;
    std::string want;
  };
  const Case cases[] = {
      {"settings key first", "sk-settings", {{"acme", "sk-map"}}, "sk-user", "sk-cat", "sk-settings"},
      {"then the api_keys entry", "", {{"acme", "sk-map"}}, "sk-user", "sk-cat", "sk-map"},
      {"then the user key", "", {{"other", "sk-other"}}, "sk-user", "sk-cat", "sk-user"},
      {"then the catalogue", "", {}, "", "sk-cat", "sk-cat"},
      {"a blank entry removes the user key", "", {{"acme", "  "}}, "sk-user", "sk-cat", "sk-cat"},
      {"nothing at all", "", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    config::Settings settings;
    settings.provider.provider = "acme";
    settings.provider.model = "keyed";
    settings.provider.api_key = c.api_key;
    settings.provider.api_keys = c.api_keys;
    config::Store store(dir / "settings.json", settings);
    auto catalog = Catalog();
    catalog.providers["acme"].key = c.catalogue_key;
    config::ProvidersManager pm(catalog, {});
    if (!c.user_key.empty()) pm.SetUserKey("acme", c.user_key);

    auto agent = std::make_shared<FakeAgent>();
    provider::ProviderConfig seen;
    Handler* hp = nullptr;
    Handler h(
        base::Context::Background(),
        [&]() -> base::Result<std::shared_ptr<Agent>> {
          seen = hp->Provider();
          return std::shared_ptr<Agent>(agent);
        },
        provider::ProviderConfig{.Provider = "old",
                                 .APIKey = "sk-old",
                                 .Model = "old-model",
                                 .BaseURL = "http://old",
                                 .APIType = "responses",
                                 .CredentialMode = "provider_key"},
        &pm);
    hp = &h;
    h.SetSettingsStore(&store);
    CapturingWriter w;
    h.HandleMessage(Request("create_session", "{}"), w);
    ASSERT_EQ(w.Sent()[0].Type, "session_created") << c.name;
    EXPECT_EQ(seen.Provider, "acme") << c.name;
    EXPECT_EQ(seen.Model, "keyed") << c.name;
    EXPECT_EQ(seen.APIKey, c.want) << c.name;
    EXPECT_EQ(seen.BaseURL, "http://old") << c.name;  // left as it was
    if (c.api_keys.contains("other")) {
      EXPECT_EQ(pm.GetAPIKey("other"), "sk-other") << c.name;
    }
  }
}

// Another process saves the settings while the daemon runs: the next chat uses them.
TEST(ChatMessage, SettingsSavedMeanwhileReachTheNextChat) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  config::Settings settings;
  settings.provider.provider = "acme";
  settings.provider.model = "keyed";
  settings.provider.api_key = "sk-first";
  config::Store store(path, settings);
  ASSERT_TRUE(store.Save());
  auto catalog = Catalog();
  catalog.providers["acme"].base_url = "http://acme.test/v1";
  catalog.providers["beta"] = catalog.providers["acme"];
  catalog.providers["beta"].base_url = "http://beta.test/v1";
  config::ProvidersManager pm(catalog, {});
  auto agent = std::make_shared<FakeAgent>();
  Handler h(
      base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> { return std::shared_ptr<Agent>(agent); },
      provider::ProviderConfig{.Provider = "acme", .APIKey = "sk-first", .Model = "keyed",
                               .BaseURL = "http://acme.test/v1"},
      &pm);
  h.SetSettingsStore(&store);
  auto chat = [&] {
    CapturingWriter w;
    h.HandleMessage(Request("chat_message", R"({"content":"x"})"), w);
    return w.Sent().empty() ? std::string() : w.Sent().back().Error;
  };
  // Another writer of the same file, as `quorvane config` or `quorvane run --model` is.
  auto save_elsewhere = [&](const std::function<void(config::Settings&)>& change) {
    config::Store other(path, {});
    ASSERT_TRUE(other.Load());
    ASSERT_TRUE(other.Update(change));
    // A later modification time than the last save, however coarse the clock.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  };

  EXPECT_EQ(chat(), "");
  EXPECT_TRUE(agent->reloads_.empty());
  EXPECT_EQ(chat(), "");  // nothing changed: nothing rebuilt
  EXPECT_TRUE(agent->reloads_.empty());

  save_elsewhere([](config::Settings& st) { st.provider.api_key = "sk-second"; });
  EXPECT_EQ(chat(), "");
  ASSERT_EQ(agent->reloads_.size(), 1u);
  EXPECT_EQ(agent->reloads_[0].APIKey, "sk-second");
  EXPECT_EQ(agent->reloads_[0].BaseURL, "http://acme.test/v1");

  // Another provider: its own address from the catalogue, never the old one's.
  save_elsewhere([](config::Settings& st) {
    st.provider.provider = "beta";
    st.provider.api_key = "sk-beta";
  });
  base::log::UseCapture();
  EXPECT_EQ(chat(), "");
  base::log::UseStderr();
  ASSERT_EQ(agent->reloads_.size(), 2u);
  EXPECT_EQ(agent->reloads_[1].Provider, "beta");
  EXPECT_EQ(agent->reloads_[1].APIKey, "sk-beta");
  EXPECT_EQ(agent->reloads_[1].BaseURL, "http://beta.test/v1");

  // A setting read only at start-up: the log names the restart it needs.
  save_elsewhere([](config::Settings& st) { st.custom_instructions = "be brief"; });
  base::log::UseCapture();
  EXPECT_EQ(chat(), "");
  const std::string log = base::log::Captured();
  base::log::UseStderr();
  EXPECT_NE(log.find("restart the daemon"), std::string::npos) << log;
  EXPECT_EQ(agent->reloads_.size(), 2u);

  // A file that cannot be read keeps the settings the daemon has.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "{not json"));
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(chat(), "");
  EXPECT_EQ(h.Provider().APIKey, "sk-beta");
}

TEST(SessionRequests, ConcurrentCreateSessionMakesOneAgent) {
  std::atomic<int> made{0};
  auto agent = std::make_shared<FakeAgent>();
  Handler h(base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> {
    made++;
    std::this_thread::yield();
    return std::shared_ptr<Agent>(agent);
  });
  CapturingWriter w;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&h, &w, i] {
      h.HandleMessage(Request("create_session", R"({"session_id":"s)" + std::to_string(i) + "\"}"), w);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 20u);
  for (auto& m : sent) EXPECT_EQ(m.Type, "session_created") << m.Error;
  EXPECT_EQ(agent->sessions_.size(), 20u);
}

TEST(SessionRequests, FailedCreationIsAPlainFailureAndRetried) {
  struct Case {
    std::string type, payload, error;
  };
  const Case cases[] = {
      {"create_session", "{}", "no key"},
      {"get_session_snapshot", "{}", "no key"},
      {"delete_queued_message", "not json", "no key"},  // creation comes before decoding
      {"plan_decision", "{}", "Failed to initialize AI provider: no key"},
  };
  for (const auto& c : cases) {
    std::atomic<int> tries{0};
    auto agent = std::make_shared<FakeAgent>();
    Handler h(base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> {
      if (++tries == 1) return base::Fail("no key");
      return std::shared_ptr<Agent>(agent);
    });
    CapturingWriter w1, w2;
    h.HandleMessage(Request(c.type, c.payload), w1);
    ASSERT_EQ(w1.Sent().size(), 1u);
    EXPECT_EQ(w1.Sent()[0].Type, "") << c.type;
    EXPECT_EQ(w1.Sent()[0].Error, c.error) << c.type;
    EXPECT_EQ(h.CurrentAgent(), nullptr);
    h.HandleMessage(Request(c.type, c.payload), w2);
    EXPECT_EQ(tries.load(), 2) << c.type;
    EXPECT_NE(h.CurrentAgent(), nullptr) << c.type;
  }
}

// Each request against a made agent: reply type, payload (or error) and what the agent
// was asked.
TEST(SessionRequests, RepliesOfTheAgentRequests) {
  struct Case {
    std::string type, payload;
    std::string reply_type, reply, error;
    std::string call;  // the agent's last recorded call; empty when none
  };
  const Case cases[] = {
      {"get_usage", "", "response", R"({"sessionId":"default","totalTokens":12})", "", ""},
      {"get_session_snapshot", R"({"session_id":""})", "response",
       R"({"messages":[],"session_id":"default","todos":[]})", "", "snapshot default"},
      {"get_context_status", "{}", "response", R"({"tokens_used":0,"tokens_max":1000,"percentage":0})", "",
       "status []"},
      {"compact_context_now", R"({"session_id":"big"})", "response",
       R"({"event":{"session_id":"big","event":"context_condensed"},"status":{"tokens_used":10,"tokens_max":0,"percentage":0}})",
       "", "compact [big]"},
      {"compact_context_now", "{}", "response",
       R"({"event":null,"status":{"tokens_used":10,"tokens_max":0,"percentage":0}})", "", "compact []"},
      {"compact_context_now", R"({"session_id":"broken"})", "", "", "compaction model unavailable",
       "compact [broken]"},
      {"update_queued_message", R"({"message_id":"m1","content":"edited"})", "queued_message_updated",
       R"({"message":{"id":"m1","session_id":"default","text":"edited","timestamp":5},"session_id":"default"})", "",
       "update default m1"},
      {"update_queued_message", R"({"message_id":"m9","content":"edited"})", "", "",
       "queued message not found or invalid update", "update default m9"},
      {"update_queued_message", R"({"message_id":"m1","content":"  "})", "", "",
       "queued message not found or invalid update", ""},
      {"update_queued_message", R"({"message_id":1})", "", "", "Invalid payload: payload.message_id: expected string",
       ""},
      {"delete_queued_message", R"({"session_id":"default","message_id":"m1"})", "queued_message_deleted",
       R"({"delete_kind":"queued_message","message_id":"m1","session_id":"default"})", "", "delete default m1"},
      {"delete_queued_message", R"({"message_id":"m9"})", "", "", "queued message not found", "delete default m9"},
      {"delete_queued_message", R"({"message_id":""})", "", "", "queued message not found", ""},
      {"get_tool_lifecycle_events", R"({"limit":3})", "tool_lifecycle_events", R"({"events":null})", "",
       "lifecycle 3"},
      {"get_tool_lifecycle_events", R"({"limit":"x"})", "tool_lifecycle_events", R"({"events":null})", "",
       "lifecycle 0"},
      {"get_tasks", "", "response", R"({"tasks":[]})", "", ""},
      {"plan_decision", R"({"session_id":"s","artifact_id":"a1","path":"plan.md","decision":"Approve"})",
       "plan_decision_result",
       R"({"artifact_id":"a1","decision":"implement","ok":true,"path":"plan.md","planApproved":true,"session_id":"s"})",
       "", "plan s a1 plan.md Approve"},
      {"plan_decision", R"({"session_id":"s","artifact_id":"a1","decision":"save only"})", "plan_decision_result",
       R"({"artifact_id":"a1","decision":"save","ok":true,"path":"","planApproved":false,"session_id":"s"})", "",
       "plan s a1  save only"},
      {"plan_decision", R"({"session_id":"s","decision":"create tasks"})", "", "",
       "unknown plan decision \"create tasks\"", "plan s   create tasks"},
      {"plan_decision", R"({"decision":["x"]})", "", "", "Invalid payload: payload.decision: expected string", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.handler.LazyInitAgent().has_value());
    ASSERT_TRUE(f.agent->Enqueue(agent::ChatRequestInput{.SessionID = "default", .Content = "waiting"}, false)
                    .has_value());  // "m1"
    CapturingWriter w;
    f.handler.HandleMessage(Request(c.type, c.payload, "9"), w);
    ASSERT_EQ(w.Sent().size(), 1u) << c.type << " " << c.payload;
    const auto got = w.Sent()[0];
    EXPECT_EQ(got.ID.text, "9");
    EXPECT_EQ(got.Type, c.reply_type) << c.type << " " << c.payload;
    EXPECT_EQ(got.Payload.text, c.reply) << c.type << " " << c.payload;
    EXPECT_EQ(got.Error, c.error) << c.type << " " << c.payload;
    EXPECT_EQ(f.agent->calls_.empty() ? "" : f.agent->calls_.back(), c.call) << c.type << " " << c.payload;
  }
}

TEST(SessionRequests, HydrateSessionIsStrict) {
  Fixture f;
  CapturingWriter w;
  f.handler.HandleMessage(Request("hydrate_session", R"({"session_id":"h","messages":[{"role":"user","content":"hi"},
      {"role":"assistant","content":"hello"}]})"), w);
  f.handler.HandleMessage(Request("hydrate_session", R"({"session_id":"h2","messages":[{"role":1}]})"), w);
  f.handler.HandleMessage(Request("hydrate_session", ""), w);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Type, "session_hydrated");
  EXPECT_EQ(sent[0].Payload.text, R"({"success":true})");
  ASSERT_EQ(f.agent->hydrated_["h"].size(), 2u);
  EXPECT_EQ(f.agent->hydrated_["h"][1].Content, "hello");
  EXPECT_EQ(sent[1].Type, "");
  EXPECT_EQ(sent[1].Error, "Invalid payload: payload.messages[0].role: expected string");
  EXPECT_FALSE(f.agent->hydrated_.contains("h2"));
  EXPECT_EQ(sent[2].Error.rfind("Invalid payload: ", 0), 0u);
}

TEST(SessionRequests, IdsThatCannotNameASessionFileAreRefusedWithTheRule) {
  const std::string rule = "cannot name a session file: an id is 1 to 228 bytes";
  struct Case {
    std::string type, payload;
    std::string reply_type;  // "response" for a chat's failure, "" for a plain one
  };
  const Case cases[] = {
      {"create_session", R"({"session_id":"feature/login"})", ""},
      {"create_session", R"({"session_id":"../../../x"})", ""},
      {"create_session", R"({"session_id":"/abs"})", ""},
      {"create_session", R"({"session_id":".."})", ""},
      {"create_session", Json{{"session_id", std::string(229, 'x')}}.dump(), ""},
      {"chat_message", R"({"content":"hi","session_id":"a\\b"})", "response"},
      {"chat_message", R"({"content":"hi","session_id":"a/b"})", "response"},
      {"hydrate_session", R"({"session_id":"x/y","messages":[]})", ""},
      {"hydrate_session", R"({"session_id":"","messages":[]})", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    CapturingWriter w;
    f.handler.HandleMessage(Request(c.type, c.payload, "1"), w);
    ASSERT_EQ(w.Sent().size(), 1u) << c.payload;
    EXPECT_EQ(w.Sent()[0].Type, c.reply_type) << c.payload;
    EXPECT_NE(w.Sent()[0].Error.find(rule), std::string::npos) << w.Sent()[0].Error;
    EXPECT_TRUE(f.agent->sessions_.empty()) << c.payload;
    EXPECT_TRUE(f.agent->runs_.empty()) << c.payload;
    EXPECT_TRUE(f.agent->hydrated_.empty()) << c.payload;
  }
  // The longest id that has a file, and a blank id (a new session), are made as before.
  for (const std::string& id : {std::string(228, 'x'), std::string("feature-login"), std::string("")}) {
    Fixture f;
    CapturingWriter w;
    f.handler.HandleMessage(Request("create_session", Json{{"session_id", id}}.dump(), "1"), w);
    EXPECT_EQ(w.Sent().back().Type, "session_created") << id;
  }
}

TEST(SessionRequests, LifecycleEventsAndTasksFromTheAgent) {
  Fixture f;
  CapturingWriter w;
  f.handler.HandleMessage(Request("get_tasks", ""), w);  // no agent: [] and none made
  EXPECT_EQ(f.made.load(), 0);
  ASSERT_TRUE(f.handler.LazyInitAgent().has_value());
  f.agent->tasks_ = Json::array({Json{{"id", "t1"}, {"column", "todo"}}});
  f.agent->lifecycle_ = std::vector<protocol::ToolLifecycleEvent>{};
  f.handler.HandleMessage(Request("get_tasks", ""), w);
  f.handler.HandleMessage(Request("get_tool_lifecycle_events", ""), w);
  f.agent->lifecycle_error_ = true;
  f.handler.HandleMessage(Request("get_tool_lifecycle_events", ""), w);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Payload.text, R"({"tasks":[]})");
  EXPECT_EQ(sent[1].Payload.text, R"({"tasks":[{"id":"t1","column":"todo"}]})");
  EXPECT_EQ(sent[2].Payload.text, R"({"events":[]})");
  EXPECT_EQ(sent[3].Type, "");
  EXPECT_EQ(sent[3].Error, "tool lifecycle log: line longer than 2097152 bytes");
}

TEST(SessionRequests, ListAndDeleteGoToTheAgentOnceItExists) {
  Fixture f;
  FailingSessions store;  // lists "a", never deletes
  f.handler.SetSessionStore(&store);
  ASSERT_TRUE(f.handler.LazyInitAgent().has_value());
  ASSERT_TRUE(f.agent->CreateSession("x").has_value());
  ASSERT_TRUE(f.agent->CreateSession("stuck").has_value());
  CapturingWriter w;
  f.handler.HandleMessage(Request("delete_session", R"({"session_id":"x"})"), w);
  f.handler.HandleMessage(Request("delete_session", R"({"session_id":"stuck"})"), w);
  f.handler.HandleMessage(Request("list_sessions", ""), w);
  auto sent = w.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Type, "session_deleted");
  EXPECT_TRUE(sent[0].Payload.empty());
  EXPECT_EQ(sent[1].Type, "");
  EXPECT_EQ(sent[1].Error, "failed to delete session stuck: its file is still there");
  EXPECT_EQ(sent[2].Payload.text, R"({"sessions":[{"id":"stuck"}]})");
}

TEST(ChatMessage, TwoSimultaneousMessagesForAnIdleSessionGiveOneRun) {
  Fixture f;
  f.agent->gated_ = true;
  CapturingWriter w;
  std::vector<std::thread> threads;
  for (const char* content : {"one", "two"}) {
    threads.emplace_back([&f, &w, content] {
      f.handler.HandleMessage(
          Request("chat_message", fmt::format(R"({{"content":"{}","session_id":"s"}})", content)), w);
    });
  }
  f.agent->WaitRuns(1);
  w.WaitFor("message_queued");
  EXPECT_EQ(f.agent->RunContents().size(), 1u);
  f.agent->Release();
  f.agent->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.agent->RunContents().size(), 2u);  // the queued one ran after the first
  EXPECT_EQ(f.agent->max_running_, 1);
  int queued = 0, done = 0;
  for (auto& m : w.Sent()) {
    queued += m.Type == "message_queued";
    done += m.Type == "response" && m.Payload.text == R"({"status":"done"})";
  }
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(done, 1);
}

TEST(CommandEvents, LimitFiltersAndBadLines) {
  test::TempDir dir;
  std::string log;
  for (int i = 1; i <= 5; i++) {
    log += fmt::format(R"({{"session_id":"s","run_id":"r{}","event":"e{}"}})", i % 2, i) + "\n";
    log += R"({"session_id":"other","event":"x"})" "\n";
  }
  log += "not json\n\n   \n";
  auto path = dir.Write("command_events.jsonl", log);

  struct Case {
    std::string payload;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {R"({"limit":2,"session_id":"s"})", {"e4", "e5"}},
      {R"({"session_id":"s","run_id":"r0"})", {"e2", "e4"}},
      {R"({"limit":0,"session_id":"s"})", {"e1", "e2", "e3", "e4", "e5"}},
      {R"({"limit":"x","session_id":"s","run_id":"r1"})", {"e1", "e3", "e5"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.handler.SetCommandEventLog(path);
    CapturingWriter w;
    f.handler.HandleMessage(Request("get_command_events", c.payload), w);
    ASSERT_EQ(w.Sent()[0].Type, "command_events") << w.Sent()[0].Error;
    std::vector<std::string> got;
    Json reply = Json::parse(w.Sent()[0].Payload.text);
    for (auto& e : reply["events"]) got.push_back(e["event"]);
    EXPECT_EQ(got, c.events) << c.payload;
  }

  // One line over the bound fails the request, whatever else matches.
  dir.Write("big.jsonl", log + std::string(kMaxCommandEventLine + 1, 'x') + "\n");
  Fixture f;
  f.handler.SetCommandEventLog(dir / "big.jsonl");
  CapturingWriter w;
  f.handler.HandleMessage(Request("get_command_events", R"({"session_id":"s"})"), w);
  EXPECT_EQ(w.Sent()[0].Type, "");
  EXPECT_NE(w.Sent()[0].Error.find("line longer than"), std::string::npos);

  // No file: no events.
  f.handler.SetCommandEventLog(dir / "missing.jsonl");
  CapturingWriter w2;
  f.handler.HandleMessage(Request("get_command_events", ""), w2);
  EXPECT_EQ(w2.Sent()[0].Payload.text, R"({"events":[]})");
}


// ---------------------------------------------------------------- batch runs

TEST(BatchWorkerReport, TheSubAgentsTextBecomesTheWorkersResult) {
  const std::string long_text(1500, 'x');
  // 999 bytes, then a two-byte character that a cut at 1000 bytes would split.
  const std::string wide = std::string(999, 'a') + "\xC3\xA9" + "b";
  const std::string empty_report = R"({"status":"","summary":"","error":""})";
  struct Case {
    std::string text;
    std::string status, summary, preview;
  } cases[] = {
      {"  plain answer \n", "completed", "plain answer", "plain answer"},
      {R"( {"status":"SUCCESS","summary":"  did it  "} )", "completed", "did it", "did it"},
      {R"({"status":"failed","error":" no HEAD ","recovery_hint":"commit first"})", "failed",
       "no HEAD\n\ncommit first", "no HEAD\n\ncommit first"},
      {R"({"status":"","summary":"set"})", "", "set", "set"},
      {R"({"Status":"timeout","SUMMARY":"partial","extra":1})", "timeout", "partial", "partial"},
      // Nothing set, or a member that is not text: the text stands as written.
      {empty_report, "completed", empty_report, empty_report},
      {R"({"status":5,"summary":"x"})", "completed", R"({"status":5,"summary":"x"})", R"({"status":5,"summary":"x"})"},
      {long_text, "completed", long_text, long_text.substr(0, 1000) + "..."},
      {wide, "completed", wide, std::string(999, 'a') + "..."},
  };
  for (const auto& c : cases) {
    auto r = detail::WorkerResultFromReport(c.text);
    EXPECT_EQ(r.Status, c.status) << c.text;
    EXPECT_EQ(r.Summary, c.summary) << c.text;
    EXPECT_EQ(r.OutputPreview, c.preview) << c.text;
  }
}

TEST(BatchWorkerExecutor, RunsTheWorkerAsASubAgentOnlyOnceTheAgentExists) {
  Fixture f;
  BatchWorkerExecutor exec(&f.handler);
  const batch::WorkerExecutionRequest req{.RunID = "br_1",
                                          .WorkerID = "bw_1",
                                          .AgentSessionID = "bw_1_a2",
                                          .ParentSessionID = "sess-1",
                                          .Goal = "Make it better",
                                          .WorkerTitle = "Tidy the parser",
                                          .Contract = "the contract",
                                          .WorktreePath = "/tmp/wt/bw_1",
                                          .ScopePaths = {"src/parser"},
                                          .Attempt = 2,
                                          .SelfFix = true,
                                          .VerificationFailure = "exit 1",
                                          .VerificationCommands = {"make check"}};
  auto none = exec.ExecuteBatchWorker(base::Context::Background(), req);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->message(), "agent controller is not initialized");
  EXPECT_EQ(none.Result.Status, "");
  EXPECT_EQ(f.made, 0);  // the executor never makes the agent

  ASSERT_TRUE(f.handler.LazyInitAgent());
  f.agent->on_subtask_ = [](const FakeAgent::SubtaskCall&) -> base::Result<std::string> {
    return std::string("TASK done\n");
  };
  auto ran = exec.ExecuteBatchWorker(base::Context::Background(), req);
  EXPECT_FALSE(ran.Err);
  EXPECT_EQ(ran.Result.Status, "completed");
  EXPECT_EQ(ran.Result.Summary, "TASK done");
  ASSERT_EQ(f.agent->subtasks_.size(), 1u);
  const auto& call = f.agent->subtasks_[0];
  EXPECT_EQ(call.parent, "sess-1");
  EXPECT_EQ(call.goal, "Tidy the parser");
  EXPECT_EQ(call.context, "the contract");
  EXPECT_EQ(call.role, "batch-worker");
  EXPECT_EQ(call.dir, "/tmp/wt/bw_1");
  EXPECT_EQ(call.options, (SubtaskRunOptions{.MaxTurns = 8,
                                             .ReadOnly = false,
                                             .SuppressParentChatUpdates = true,
                                             .Sandbox = {.BatchWorkerID = "bw_1",
                                                         .AllowedRoot = "/tmp/wt/bw_1",
                                                         .ScopePaths = {"src/parser"},
                                                         .IsolatedAutoApprove = true},
                                             .AgentSessionID = "bw_1_a2",
                                             .VerificationCommands = {"make check"}}));

  // A failed run is reported beside the result made of what it returned (nothing).
  f.agent->on_subtask_ = [](const FakeAgent::SubtaskCall&) -> base::Result<std::string> {
    return base::Fail("failed to create child controller: no provider");
  };
  auto failed = exec.ExecuteBatchWorker(base::Context::Background(), req);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->message(), "failed to create child controller: no provider");
  EXPECT_EQ(failed.Result.Status, "completed");
  EXPECT_EQ(failed.Result.Summary, "");

  // Without a worktree nothing runs: the agent's own folder is never the worker's.
  auto no_folder = req;
  no_folder.WorktreePath.clear();
  auto refused = exec.ExecuteBatchWorker(base::Context::Background(), no_folder);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->message(), "batch worker has no worktree path");
  EXPECT_EQ(f.agent->subtasks_.size(), 2u);
}

constexpr const char* kBatchGitConfig =
    "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n";

// A committed git workspace, a HOME of its own, and a handler serving it whose agent's
// sub-agents write "<title>.txt" in their folder.
struct BatchFixture {
  test::GitHome home{kBatchGitConfig};
  test::TempDir ws{"qv-batch-ws"};
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::atomic<int> made{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::BatchEvent> events;
  Handler handler{base::Context::Background(), [this]() -> base::Result<std::shared_ptr<Agent>> {
                    made++;
                    return std::shared_ptr<Agent>(agent);
                  }};

  BatchFixture() {
    test::Git(ws.path(), {"init", "-q"});
    ws.Write("a.txt", "one\n");
    test::Git(ws.path(), {"add", "."});
    test::Git(ws.path(), {"commit", "-q", "-m", "first"});
    handler.SetWorkspace(ws.path().string());
    handler.SetOnBatchEvent([this](const protocol::BatchEvent& e) {
      std::lock_guard l(mu);
      events.push_back(e);
      cv.notify_all();
    });
    agent->on_subtask_ = [](const FakeAgent::SubtaskCall& c) -> base::Result<std::string> {
      if (auto st = platform::WriteFileAtomic(std::filesystem::path(c.dir) / (c.goal + ".txt"), "by " + c.goal + "\n",
                                              0644);
          !st) {
        return base::Fail(st.error());
      }
      return std::string(R"({"status":"success","summary":"wrote it"})");
    };
  }

  RPCMessage Call(const std::string& type, const std::string& payload) {
    CapturingWriter w;
    handler.HandleMessage(Request(type, payload), w);
    auto sent = w.Sent();
    EXPECT_EQ(sent.size(), 1u) << type;
    return sent.empty() ? RPCMessage{} : sent.back();
  }
  Json Payload(const RPCMessage& m) {
    EXPECT_EQ(m.Error, "") << m.Type;
    auto j = base::json::Parse(m.Payload.text);
    return j ? *j : Json();
  }
  void WaitForEvent(const std::string& name) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.Event == name; });
    })) << name;
  }
  // Subjects of the handler's checkpoints, newest first.
  std::vector<std::string> CheckpointSubjects() {
    auto git_dir = paths::GetCheckpointsDir() / "tasks" / paths::GetWorkspaceHash(ws.path()) / "checkpoints" /
                   ".git";
    std::string log = test::Git(ws.path(), {"--git-dir", git_dir.string(), "log", "--format=%s"});
    std::vector<std::string> out;
    for (auto line : base::SplitLines(log)) out.emplace_back(line);
    return out;
  }
};

TEST(BatchRequests, CreateStartApplyAndCleanUpARun) {
  BatchFixture f;
  auto listed = f.Call("batch_run_list", "");
  EXPECT_EQ(listed.Type, "batch_runs");
  EXPECT_EQ(listed.Payload.text, R"({"runs":[]})");
  EXPECT_EQ(f.made, 0);

  auto created = f.Call("batch_run_create",
                        R"({"session_id":"sess-1","goal":"Tidy up","max_workers":2,"workers":["alpha","beta"],)"
                        R"("verification_commands":["test -f alpha.txt || test -f beta.txt"],)"
                        R"("base_checkpoint_hash":"from-the-client"})");
  ASSERT_EQ(created.Type, "batch_run") << created.Error;
  Json run = f.Payload(created);
  const std::string run_id = run["id"].get<std::string>();
  ASSERT_EQ(run["workers"].size(), 2u);
  const std::string alpha = run["workers"][0]["id"].get<std::string>();
  EXPECT_EQ(run["status"], "draft");
  // The run's base is the preflight checkpoint the handler saved, not the client's hash.
  EXPECT_EQ(f.CheckpointSubjects().front(), "Batch preflight checkpoint");
  auto shadow = paths::GetCheckpointsDir() / "tasks" / paths::GetWorkspaceHash(f.ws.path()) /
                "checkpoints" / ".git";
  EXPECT_EQ(run["base_checkpoint_hash"],
            std::string(base::TrimSpace(test::Git(f.ws.path(), {"--git-dir", shadow.string(), "rev-parse", "HEAD"}))));
  EXPECT_EQ(f.made, 0);

  auto started = f.Call("batch_run_start", R"({"run_id":")" + run_id + R"("})");
  ASSERT_EQ(started.Type, "batch_run") << started.Error;
  EXPECT_EQ(f.Payload(started)["status"], "running");
  const std::string worktree = f.Payload(started)["workers"][0]["path"].get<std::string>();
  EXPECT_EQ(f.made, 1);
  f.WaitForEvent("run_finished");
  {
    std::lock_guard l(f.mu);
    std::multiset<std::string> names;
    for (const auto& e : f.events) names.insert(e.Event);
    EXPECT_EQ(names, (std::multiset<std::string>{"run_started", "worker_running", "worker_running",
                                                 "worker_completed", "worker_completed", "run_finished"}));
    EXPECT_EQ(f.events.back().Status, "completed");
  }

  auto diff = f.Payload(f.Call("batch_worker_diff", R"({"worker_id":")" + alpha + R"("})"));
  EXPECT_EQ(diff["worker_id"], alpha);
  EXPECT_NE(diff["patch"].get<std::string>().find("+by alpha"), std::string::npos) << diff;

  auto applied = f.Call("batch_worker_apply", R"({"worker_id":")" + alpha + R"("})");
  ASSERT_EQ(applied.Type, "batch_worker") << applied.Error;
  EXPECT_EQ(f.Payload(applied)["status"], "applied");
  EXPECT_EQ(test::ReadAll(f.ws.path() / "alpha.txt"), "by alpha\n");
  EXPECT_FALSE(std::filesystem::exists(f.ws.path() / "beta.txt"));
  EXPECT_EQ(f.CheckpointSubjects().front(), "Safety checkpoint before applying batch worker " + alpha);

  auto artifacts = f.Payload(f.Call("batch_worker_artifacts", R"({"worker_id":")" + alpha + R"("})"));
  EXPECT_EQ(artifacts["worker_id"], alpha);
  EXPECT_FALSE(artifacts["artifacts"].empty());

  auto cleaned = f.Call("batch_run_cleanup", R"({"run_id":")" + run_id + R"("})");
  ASSERT_EQ(cleaned.Type, "batch_run") << cleaned.Error;
  EXPECT_EQ(f.Payload(cleaned)["status"], "cleaned");
  EXPECT_FALSE(std::filesystem::exists(worktree));
}

TEST(BatchRequests, AbortAndCleanupStopTheRunningWorkerFirst) {
  BatchFixture f;
  // The worker's sub-agent runs until its context ends, and notes what it found then.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::string> seen_at_end;
  f.agent->on_subtask_ = [&](const FakeAgent::SubtaskCall& c) -> base::Result<std::string> {
    {
      std::lock_guard l(mu);
      ++running;
      cv.notify_all();
    }
    c.ctx->WaitFor(std::chrono::seconds(60));
    std::lock_guard l(mu);
    seen_at_end.push_back(std::filesystem::is_directory(c.dir) ? "worktree kept" : "worktree gone");
    return base::Fail("context canceled");
  };
  auto start_one = [&](int n) {
    auto created = f.Payload(f.Call("batch_run_create", R"({"goal":"Hold","workers":["w"]})"));
    const std::string id = created["id"];
    EXPECT_EQ(f.Call("batch_run_start", R"({"run_id":")" + id + R"("})").Type, "batch_run");
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return running == n; }));
    return id;
  };

  const std::string aborted = start_one(1);
  auto reply = f.Call("batch_run_abort", R"({"run_id":")" + aborted + R"("})");
  ASSERT_EQ(reply.Type, "batch_run") << reply.Error;
  EXPECT_EQ(f.Payload(reply)["status"], "aborted");
  f.WaitForEvent("run_finished");

  // A cleanup while a worker runs waits for it before the worktree goes.
  const std::string cleaned = start_one(2);
  auto done = f.Call("batch_run_cleanup", R"({"run_id":")" + cleaned + R"("})");
  ASSERT_EQ(done.Type, "batch_run") << done.Error;
  EXPECT_EQ(f.Payload(done)["status"], "cleaned");
  std::lock_guard l(mu);
  EXPECT_EQ(seen_at_end, (std::vector<std::string>{"worktree kept", "worktree kept"}));
}

TEST(BatchRequests, FailuresArePlainAndCheckpointsComeFirst) {
  BatchFixture f;
  // Without a goal the preflight checkpoint is still saved.
  auto no_goal = f.Call("batch_run_create", R"({"workers":["alpha"]})");
  EXPECT_EQ(no_goal.Type, "");
  EXPECT_EQ(no_goal.Error, "batch goal is required");
  EXPECT_EQ(f.CheckpointSubjects().front(), "Batch preflight checkpoint");

  auto apply = f.Call("batch_worker_apply", R"({"worker_id":"nope"})");
  EXPECT_EQ(apply.Type, "response");  // a failed apply is typed
  EXPECT_EQ(apply.Error, "batch worker not found: nope");
  EXPECT_EQ(f.CheckpointSubjects().front(), "Safety checkpoint before applying batch worker nope");
  EXPECT_FALSE(std::filesystem::exists(f.ws.path() / "nope"));

  // Payloads that do not decode are read as far as they go; a missing id fails as not found.
  struct Case {
    std::string type, payload, error;
  } cases[] = {
      {"batch_run_start", "[1,2]", "batch run not found: "},
      {"batch_run_abort", R"({"run_id":7})", "batch run not found: "},
      {"batch_run_cleanup", "", "batch run not found: "},
      {"batch_worker_diff", R"({"worker_id":"bw_x"})", "batch worker not found: bw_x"},
      {"batch_worker_artifacts", "{}", "batch worker not found: "},
      {"batch_worker_retry", R"({"worker_id":"bw_y"})", "batch worker not found: bw_y"},
      {"batch_run_create", R"({"goal":"G","workers":"alpha","max_workers":"two"})", ""},
  };
  for (const auto& c : cases) {
    auto m = f.Call(c.type, c.payload);
    EXPECT_EQ(m.Error, c.error) << c.type << " " << c.payload;
  }
  // The create above went through with its goal and the default worker.
  auto runs = f.Payload(f.Call("batch_run_list", ""))["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["goal"], "G");
  EXPECT_EQ(runs[0]["workers"].size(), 1u);
}

TEST(BatchRequests, ManagerAndAgentFailuresAreAnsweredAndRetried) {
  test::GitHome home{kBatchGitConfig};
  test::TempDir ws{"qv-batch-ws"};
  std::atomic<int> attempts{0};
  Handler handler{base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> {
                    attempts++;
                    return base::Fail("create provider: unknown provider: foo");
                  }};
  CapturingWriter w;
  handler.HandleMessage(Request("batch_run_list", ""), w);
  EXPECT_EQ(w.Sent().back().Error, "batch cwd is required");
  handler.SetWorkspace(ws.path().string());
  handler.HandleMessage(Request("batch_run_list", ""), w);
  EXPECT_EQ(w.Sent().back().Type, "batch_runs");
  for (const char* type : {"batch_run_start", "batch_run_abort", "batch_worker_retry"}) {
    handler.HandleMessage(Request(type, R"({"run_id":"r","worker_id":"w"})"), w);
    EXPECT_EQ(w.Sent().back().Error, "create provider: unknown provider: foo") << type;
  }
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace quorvane::server
