#include "server/handler.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "server/command_events.hpp"
#include "support/fixtures.hpp"

namespace quorvane::server {
namespace {

using base::Json;

// Keeps every envelope sent through it.
class CapturingWriter : public ResponseWriter {
 public:
  base::Status Send(const RPCMessage& m) override {
    std::lock_guard l(mu_);
    sent_.push_back(m);
    cv_.notify_all();
    return base::Ok();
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
  base::Status Chat(const base::Context&, const ChatInput& in, const ChatEventSink& sink) override {
    std::unique_lock l(mu_);
    runs_.push_back(in);
    cv_.notify_all();
    if (gated_) cv_.wait(l, [&] { return released_ >= runs_.size(); });
    if (on_run_) {
      auto f = on_run_;
      l.unlock();
      f(in);
      l.lock();
    }
    sink("chat_update", Json{{"text", in.content}});
    if (fail_contents_.contains(in.content)) return base::Fail("run failed: " + in.content);
    return base::Ok();
  }
  base::Result<QueuedMessage> Enqueue(const ChatInput& in, bool steer) override {
    std::lock_guard l(mu_);
    if (in.content.find_first_not_of(" \t\n") == std::string::npos) return base::Fail("message is empty");
    QueuedMessage q{in.session_id, in.run_id, "m" + std::to_string(++ids_), in.content, in.via, {},
                    base::json::ToRaw(Json{{"id", "m" + std::to_string(ids_)}, {"content", in.content}})};
    if (steer) {
      queue_.push_front(q);
    } else {
      queue_.push_back(q);
    }
    return q;
  }
  std::vector<QueuedMessage> DrainQueuedMessages(const std::string&) override {
    std::lock_guard l(mu_);
    drains_++;
    std::vector<QueuedMessage> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }
  bool AbortRun(const std::string& s, const std::string& r) override {
    aborts_.push_back("run " + s + " " + r);
    return true;
  }
  bool AbortSession(const std::string& s) override {
    aborts_.push_back("session " + s);
    return false;
  }
  void AbortCurrentSession() override { aborts_.push_back("all"); }
  Json GetState(const std::string& session_id) override { return Json{{"session", session_id}}; }
  base::Status SetColumn(const std::string& task_id, const std::string&) override {
    if (task_id != "t1") return base::Fail("task " + task_id + " not found");
    return base::Ok();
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
    for (auto& r : runs_) out.push_back(r.content);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false;
  size_t released_ = 0;
  std::vector<ChatInput> runs_;
  std::deque<QueuedMessage> queue_;
  std::set<std::string> fail_contents_;
  std::function<void(const ChatInput&)> on_run_;
  int ids_ = 0;
  int drains_ = 0;
  std::vector<std::string> aborts_;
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
  Handler handler{base::Context::Background(), [this]() -> base::Result<std::shared_ptr<Agent>> {
                    made++;
                    return std::shared_ptr<Agent>(agent);
                  },
                  ProviderFields{"acme", "m1", "sk-test"}};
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
  EXPECT_EQ(f.agent->runs_[0].session_id, "default");
  EXPECT_EQ(f.agent->runs_[0].run_id, "r1");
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
    Handler h(base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> { return agent; },
              ProviderFields{"acme", c.model, c.key}, &pm);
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
    EXPECT_EQ(h.Provider().api_key, c.want_key) << c.model;
    EXPECT_EQ(h.Provider().credential_mode, c.want_mode) << c.model;
  }
}

TEST(ChatMessage, FailedCreationIsAnsweredAndRetried) {
  std::atomic<int> tries{0};
  auto agent = std::make_shared<FakeAgent>();
  Handler h(base::Context::Background(), [&]() -> base::Result<std::shared_ptr<Agent>> {
    if (++tries == 1) return base::Fail("no key");
    return std::shared_ptr<Agent>(agent);
  }, ProviderFields{"acme", "m1", "sk-test"});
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
  f.agent->on_run_ = [&](const ChatInput& in) {
    if (in.content == "steered") {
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

TEST(ChatMessage, FailedRunLeavesTheQueueAndDrainedFailuresArePushed) {
  {
    Fixture f;
    f.agent->fail_contents_ = {"first"};
    ASSERT_TRUE(f.agent->Enqueue({"s", "", "waiting", "", false, {}}, false).has_value());
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})"), w);
    EXPECT_EQ(w.Sent().back().Error, "run failed: first");
    EXPECT_EQ(f.agent->drains_, 0);
    EXPECT_EQ(f.agent->queue_.size(), 1u);
  }
  {
    Fixture f;
    f.agent->fail_contents_ = {"bad"};
    ASSERT_TRUE(f.agent->Enqueue({"s", "r9", "bad", "", false, {}}, false).has_value());
    ASSERT_TRUE(f.agent->Enqueue({"s", "", "good", "", false, {}}, false).has_value());
    CapturingWriter w;
    f.handler.HandleMessage(Request("chat_message", R"({"content":"first","session_id":"s"})"), w);
    auto err = w.WaitFor("queued_message_error");
    EXPECT_EQ(err.Error, "run failed: bad");
    EXPECT_TRUE(err.ID.empty());
    EXPECT_EQ(err.Payload.text,
              R"({"error":"run failed: bad","message_id":"m1","run_id":"r9","session_id":"s"})");
    EXPECT_EQ(f.agent->RunContents(), (std::vector<std::string>{"first", "bad", "good"}));
    EXPECT_EQ(w.Sent().back().Payload.text, R"({"status":"done"})");
  }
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
  Handler h(base::Context::Background(), {}, ProviderFields{"openai", "gpt", "", "", "", "http://x"});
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
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(j["last_provider_request_at"], 0);
  EXPECT_EQ(j["provider"], "openai");
  EXPECT_EQ(j["ok"], true);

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

}  // namespace
}  // namespace quorvane::server
