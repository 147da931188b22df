// Batch runs through the real daemon: a run of model workers created, started and
// applied by one WebSocket client while another watches the events, against a loopback
// model that answers each worker by its title; and a daemon killed while its workers
// run, whose run is found interrupted after a restart and completed by a retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// These titles serve three purposes: the run's worker list, the text by which WorkerModel
// recognises a request, and the stem of the file a worker writes. Both w-beta and w-alpha are also
// named literally in the tests, so renaming one here means renaming it there too.
constexpr const char* kWorkers[] = {"w-alpha", "w-beta", "w-gamma", "w-delta", "w-epsilon"};

// The daemon, its output kept for failure messages.
class DaemonProcess {
 public:
  // The constructor returns as soon as the process is launched, so Ready() has to succeed before a
  // client dials port().
  DaemonProcess(const fs::path& home, const fs::path& ws) : home_(home), ws_(ws) { Start(); }
  // Waits until it listens. A port another test took between the look and the start is
  // given up for the next free one.
  bool Ready() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string listening = "Listening on :" + std::to_string(port_);
      bool taken = false;
      {
        std::unique_lock lock(mu_);
        // The predicate searches the whole collected output, so a message that arrives in pieces
        // is still found. It also sets `taken`, and wait_for runs it a last time on timeout, so
        // the value read afterwards is current.
        cv_.wait_for(lock, 60s, [&] {
          taken = err_.find("Address already in use") != std::string::npos;
          return taken || err_.find(listening) != std::string::npos;
        });
        // A timeout ends here with false and no retry, because `taken` stayed false. Only the port
        // clash leads to another attempt.
        if (!taken) return err_.find(listening) != std::string::npos;
      }
      // The lock has been given up by now: the stderr callback needs mu_, and the old process may
      // still be writing while it is killed and awaited.
      if (proc_) {
        proc_->Kill();
        proc_->Wait();
      }
      Start();
    }
    return false;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  platform::Process& proc() { return *proc_; }
  uint16_t port() const { return port_; }

 private:
  void Start() {
    // FreePort only looks for a port and another process can bind it before the daemon does, which
    // is why Ready() may come back here.
    port_ = test::FreePort();
    {
      // Without clearing, the "Address already in use" of the previous attempt would make Ready()
      // give up the new port at once.
      std::lock_guard lock(mu_);
      err_.clear();
    }
    platform::ProcessOptions o;
    o.args = {QV_BINARY, "--server", "--port", std::to_string(port_)};
    o.dir = ws_.string();
    // HOME points the daemon at the settings that Place wrote, and OPENAI_API_KEY is the variable
    // its providers.yaml refers to. Leak detection is turned off so that a sanitizer build does
    // not turn a clean exit into a failing exit code.
    o.extra_env = {"HOME=" + home_.string(), "ASAN_OPTIONS=detect_leaks=0", "OPENAI_API_KEY=sk-batch-test",
                   "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
    o.stdin_mode = platform::StdinMode::kNull;
    o.on_stderr = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      err_.append(s);
      cv_.notify_all();
    };
    o.timeout = 300s;
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    // A failed start leaves proc_ null. Ready() copes with that and times out, but proc()
    // dereferences it, so tests assert Ready() first.
    proc_ = p ? std::move(*p) : nullptr;
  }

  fs::path home_, ws_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  // Declared last so that it is destroyed first, while the mutex, condition variable and string
  // used by the stderr callback still exist.
  std::unique_ptr<platform::Process> proc_;
};

// One WebSocket client; everything it reads is kept.
class Client {
 public:
  // A failed dial is recorded as a test failure and leaves conn_ null. Call dereferences conn_, as
  // does ReadUntil once it has to read, so ok() tells whether the client can be used.
  explicit Client(uint16_t port) {
    auto c = platform::ws::Client::Dial(base::Context::Background(), "127.0.0.1", port);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) conn_ = std::move(*c);
  }
  // Reads until a message satisfies `want`; nullopt when the connection ends or `limit` passes.
  std::optional<Json> ReadUntil(const std::function<bool(const Json&)>& want, std::chrono::seconds limit = 60s) {
    // Messages read while waiting for something else are looked at first. If run_finished arrives
    // before the answer to batch_run_start, Call keeps it here and a later Event still finds it.
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (!used_.contains(i) && want(seen_[i])) {
        // Marking the index hands a message out once, so a second wait for the same event needs a
        // second message.
        used_.insert(i);
        return seen_[i];
      }
    }
    // One deadline covers the whole loop, so a steady flow of unwanted messages cannot stretch the
    // wait beyond `limit`.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    for (;;) {
      auto text = conn_->Read(ctx);
      if (!text) {
        cancel();
        return std::nullopt;
      }
      auto j = base::json::Parse(*text);
      // Text that is not JSON is dropped and does not appear in Seen().
      if (!j) continue;
      seen_.push_back(*j);
      if (want(*j)) {
        used_.insert(seen_.size() - 1);
        cancel();
        return *j;
      }
    }
  }
  // Sends a request and returns its answer.
  Json Call(const std::string& type, const Json& payload) {
    const std::string id = "q" + std::to_string(++ids_);
    Json msg = {{"id", id}, {"type", type}, {"payload", payload}};
    EXPECT_TRUE(conn_->Send(base::json::Dump(msg)));
    // Events share the connection with answers, so the answer is picked by id. A message without
    // an id compares as null and does not match.
    auto answer = ReadUntil([&](const Json& j) { return j.value("id", Json()) == Json(id); }, 120s);
    EXPECT_TRUE(answer) << "no answer to " << type;
    // With no answer the caller gets an empty object, so its check of "type" fails with a readable
    // message instead of touching an absent value.
    return answer ? *answer : Json::object();
  }
  // The type is tested first because only then is "payload" read; other messages need not have
  // one.
  std::optional<Json> Event(const std::string& name, std::chrono::seconds limit = 240s) {
    return ReadUntil(
        [&](const Json& j) { return j.value("type", "") == "batch_event" && j["payload"].value("event", "") == name; },
        limit);
  }
  // Holds what has been read so far, used or not. Messages still waiting on the socket are absent
  // until a later ReadUntil or Call reads that far.
  const std::vector<Json>& Seen() const { return seen_; }
  bool ok() const { return conn_ != nullptr; }

 private:
  std::unique_ptr<platform::ws::Client> conn_;
  std::vector<Json> seen_;
  std::set<size_t> used_;
  int ids_ = 0;
};

// Sends the delta as one chunk, then an empty delta with the finish reason, then the [DONE] marker
// that closes an OpenAI-style stream.
test::HttpResponse Stream(const Json& delta) {
  Json chunk = {{"id", "r"}, {"choices", Json::array({{{"index", 0}, {"delta", delta}}})}};
  Json end = {{"id", "r"}, {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
  return test::HttpResponse::Sse(
      {test::SseEvent(base::json::Dump(chunk)), test::SseEvent(base::json::Dump(end)), test::SseEvent("[DONE]")});
}

// In this format the arguments travel as a string that itself contains JSON, hence the inner Dump.
// The id comes from the tool name, so it is distinct only while a conversation uses a tool once,
// as the scripted ones do.
test::HttpResponse Call(const std::string& tool, const Json& args) {
  Json call = {{"index", 0},
               {"id", "call_" + tool},
               {"type", "function"},
               {"function", {{"name", tool}, {"arguments", base::json::Dump(args)}}}};
  return Stream({{"role", "assistant"}, {"tool_calls", Json::array({call})}});
}

test::HttpResponse WriteCall(const std::string& path, const std::string& content) {
  return Call("write_file", {{"path", path}, {"content", content}});
}

// The loopback model of the workers. Each worker is known by its title in the request:
// its first call writes "<title>.txt" (w-beta's says BROKEN), the call after the tool
// result completes the task; w-beta's self-fix reads the file, then replaces its
// content. Until `hold_until` workers have made their first request, first requests
// wait; with `hold_forever` they are never answered. Non-streamed requests (audits)
// are approved.
class WorkerModel {
 public:
  explicit WorkerModel(size_t hold_until, bool hold_forever = false)
      : hold_until_(hold_until), hold_forever_(hold_forever), server_([this](const test::HttpRequest& r) {
          return Answer(r);
        }) {}
  // Handlers may still be asleep in Answer, for up to 120 seconds; they are woken before the
  // server is stopped.
  ~WorkerModel() {
    Release();
    server_.Stop();
  }

  std::string url() const { return server_.url(); }
  // The release is permanent. With hold_forever_ the woken requests are still dropped, not
  // answered.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The most first requests that were waiting at one moment.
  size_t MaxWaiting() {
    std::lock_guard lock(mu_);
    return max_waiting_;
  }
  // Counts the requests waiting now, not those that ever waited. The number is steady only with
  // hold_forever, as otherwise the waiters leave once enough have come.
  bool WaitForWaiting(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  int SelfFixes(const std::string& title) {
    std::lock_guard lock(mu_);
    return self_fixes_[title];
  }
  std::vector<test::HttpRequest> Requests() const { return server_.Requests(); }

 private:
  // The next step is worked out from the conversation in the request, not from stored progress, so
  // a restarted daemon can carry on with the same model. Shared state serves only the holding and
  // the counts. Handlers have to run concurrently for several to wait here together.
  test::HttpResponse Answer(const test::HttpRequest& r) {
    auto body = base::json::Parse(r.body);
    if (!body || !body->is_object()) return test::HttpResponse::Json(400, "{}");
    if (!body->value("stream", false)) {
      // The two kinds of non-streamed request want different words: one that mentions the
      // Verification Agent gets COMPLETED, any other gets APPROVED.
      const bool completion = base::Contains(r.body, "Verification Agent");
      Json reply = {{"id", "a"},
                    {"choices", Json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", completion ? "COMPLETED" : "APPROVED"}}},
                                              {"finish_reason", "stop"}}})}};
      return test::HttpResponse::Json(200, base::json::Dump(reply));
    }
    std::string title;
    for (const char* t : kWorkers) {
      // The raw body is searched, where a newline inside a JSON string is written as a backslash
      // and an n. Including it marks the end of the title, so a title that merely begins with
      // another one would not match.
      if (base::Contains(r.body, std::string("STARTING SUBTASK: ") + t + "\\n")) title = t;
    }
    if (title.empty()) return Stream({{"role", "assistant"}, {"content", "Nothing to do."}});
    // The latest start of this worker's conversation, and whether a tool ran since.
    const Json& messages = (*body)["messages"];
    // A self-fix can follow the first attempt in the same conversation. Counting from the last
    // start keeps the tool results of the first attempt out of the new count.
    size_t start = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (base::Contains(base::json::Dump(messages[i]), "STARTING SUBTASK")) start = i;
    }
    size_t tools = 0;
    // For w-beta the first attempt gives 0, write the file, then 1, complete. After the self-fix
    // message the count starts again: 0 reads, 1 replaces, 2 completes.
    for (size_t i = start + 1; i < messages.size(); ++i) tools += messages[i].value("role", "") == "tool";
    const bool self_fix = base::Contains(base::json::Dump(messages[start]), "Previous verification failed");
    if (self_fix && tools == 0) return Call("read_file", {{"path", title + ".txt"}});
    if (tools >= (self_fix ? 2u : 1u)) {
      return Stream({{"role", "assistant"}, {"content", "TASK_COMPLETE: wrote " + title + ".txt"}});
    }
    {
      std::unique_lock lock(mu_);
      if (self_fix) {
        // Counted at the replacement step, since the read step has already returned above without
        // taking the lock. One self-fix therefore adds one.
        if (tools == 1) self_fixes_[title]++;
      } else if (firsts_.insert(title).second) {
        ++waiting_;
        max_waiting_ = std::max(max_waiting_, waiting_);
        // Wakes both the other held requests, whose condition may now be met, and a test sleeping
        // in WaitForWaiting.
        cv_.notify_all();
        // The condition uses firsts_, which only grows, and not waiting_. With five workers the
        // first to leave lowers waiting_ to 4, and the rest would then go on sleeping. After 120
        // seconds the request proceeds anyway, so too little parallelism shows up as a low
        // MaxWaiting(), not as a hang.
        cv_.wait_for(lock, 120s, [&] { return released_ || (!hold_forever_ && firsts_.size() >= hold_until_); });
        --waiting_;
        if (hold_forever_) return test::HttpResponse::Drop();
      }
    }
    if (self_fix) {
      // The target has to equal what w-beta wrote in its first attempt, below. The result, "by
      // w-beta\n", has the same form as the other workers' files.
      return Call("replace_file_content",
                  {{"path", title + ".txt"}, {"TargetContent", "BROKEN\n"}, {"ReplacementContent", "by " + title + "\n"}});
    }
    return WriteCall(title + ".txt", title == "w-beta" ? "BROKEN\n" : "by " + title + "\n");
  }

  const size_t hold_until_;
  const bool hold_forever_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> firsts_;
  size_t waiting_ = 0, max_waiting_ = 0;
  bool released_ = false;
  std::map<std::string, int> self_fixes_;
  // Declared last because its handler uses the members above: they are ready before the first
  // request can come in and outlive the server.
  test::HttpServer server_;
};

// A HOME whose settings pick the loopback model and approve nothing by themselves, and
// a committed git workspace.
struct Place {
  test::TempDir home{"qv-batch-home"};
  test::TempDir ws{"qv-batch-ws"};

  // The model has to be listening already, since its URL is written into the provider file. The
  // files are written before `git add`, so the first commit contains them.
  explicit Place(const WorkerModel& model) {
    home.Write(".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n");
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
    ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model.url() + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
    ws.Write("README.md", "batch test\n");
    Git({"init", "-q"});
    Git({"add", "."});
    Git({"commit", "-q", "-m", "first"});
  }
  std::string Git(std::vector<std::string> args) {
    // HOME is changed in the test process for this call, so git takes its identity from the
    // .gitconfig above and not from the machine's user.
    platform::env::ScopedEnv h("HOME", home.path().string());
    return test::Git(ws.path(), args);
  }
};

// The result points into `run`, which must stay alive and unchanged while it is used; null means
// no worker has that title.
const Json* WorkerNamed(const Json& run, const std::string& title) {
  for (const auto& w : run["workers"]) {
    if (w.value("title", "") == title) return &w;
  }
  return nullptr;
}

bool AnyQuestion(const std::vector<Json>& seen) {
  return std::any_of(seen.begin(), seen.end(), [](const Json& j) {
    const std::string type = j.value("type", "");
    return type == "ask_user" || type == "ask_user_choice" || type == "propose_edit";
  });
}

TEST(BatchDaemon, FiveWorkersRunAtOnceOneFixesItselfAndOneIsApplied) {
  WorkerModel model(5);
  Place p(model);
  DaemonProcess d(p.home.path(), p.ws.path());
  ASSERT_TRUE(d.Ready()) << d.Err();
  // The watcher connects before the run is created and sends nothing, so what it receives was not
  // sent as an answer to a request of its own.
  Client user(d.port()), watcher(d.port());
  ASSERT_TRUE(user.ok() && watcher.ok());

  Json workers = Json::array();
  for (const char* t : kWorkers) workers.push_back(t);
  // The command passes when grep finds nothing. For w-beta's first file grep exits 0 and `!` makes
  // that a failure; after the fix grep exits 1 and it passes. The other workers lack the file: -s
  // silences the error, grep exits 2, and `!` turns that into success. max_workers has to be 5, or
  // the model would hold the first requests until its timeout.
  Json created = user.Call("batch_run_create", {{"session_id", "sess-1"},
                                                {"goal", "Each worker writes its own file"},
                                                {"max_workers", 5},
                                                {"workers", workers},
                                                {"verification_commands", Json::array({"! grep -qs BROKEN w-beta.txt"})}});
  ASSERT_EQ(created.value("type", ""), "batch_run") << created.dump() << d.Err();
  const std::string run_id = created["payload"]["id"];
  EXPECT_FALSE(created["payload"].value("base_checkpoint_hash", "").empty());

  Json started = user.Call("batch_run_start", {{"run_id", run_id}});
  ASSERT_EQ(started.value("type", ""), "batch_run") << started.dump() << d.Err();

  // Waiting here also reads the events sent earlier into watcher.Seen(), which the checks below
  // rely on.
  auto finished = watcher.Event("run_finished");
  ASSERT_TRUE(finished) << d.Err();
  EXPECT_EQ((*finished)["payload"]["status"], "completed") << finished->dump();
  EXPECT_EQ(model.MaxWaiting(), 5u);  // all five workers had their first request out at once
  EXPECT_EQ(model.SelfFixes("w-beta"), 1);
  for (const char* t : kWorkers) {
    if (std::string(t) != "w-beta") {
      EXPECT_EQ(model.SelfFixes(t), 0) << t;
    }
  }

  Json runs = user.Call("batch_run_list", Json::object());
  ASSERT_EQ(runs["payload"]["runs"].size(), 1u) << runs.dump();
  const Json& run = runs["payload"]["runs"][0];
  for (const char* t : kWorkers) {
    const Json* w = WorkerNamed(run, t);
    ASSERT_TRUE(w) << t;
    EXPECT_EQ((*w)["status"], "completed") << w->dump();
    EXPECT_EQ((*w)["verification_status"], "passed") << w->dump();
    EXPECT_EQ(test::ReadAll(fs::path((*w)["path"].get<std::string>()) / (std::string(t) + ".txt")),
              "by " + std::string(t) + "\n");
  }
  // The watcher saw every worker's events, and nobody was asked anything.
  std::set<std::string> completed;
  // Ids go into a set, so a repeated event for one worker cannot make up for a missing one.
  for (const auto& j : watcher.Seen()) {
    if (j.value("type", "") == "batch_event" && j["payload"].value("event", "") == "worker_completed") {
      completed.insert(j["payload"].value("worker_id", ""));
    }
  }
  EXPECT_EQ(completed.size(), 5u);
  EXPECT_FALSE(AnyQuestion(watcher.Seen()));
  EXPECT_FALSE(AnyQuestion(user.Seen()));
  EXPECT_FALSE(fs::exists(p.ws.path() / "w-alpha.txt"));  // nothing reaches the workspace unasked
  // What the sandbox let through unasked is in the permission audit, by worker session.
  auto permissions = base::json::Parse(test::ReadAll(p.home.path() / ".quorvane" / "permissions.json"));
  ASSERT_TRUE(permissions) << "no permission audit";
  std::set<std::string> audited;
  for (const auto& e : (*permissions)["audit"]) {
    if (e.value("tool", "") == "write_file" && e.value("decision", "") == "allow" &&
        e.value("source", "") == "auto_approval") {
      audited.insert(e.value("session_id", ""));
    }
  }
  std::set<std::string> sessions;
  for (const auto& w : run["workers"]) sessions.insert(w.value("agent_session_id", ""));
  // Equality works both ways: every worker session has an automatically approved write, and no
  // other session has one.
  EXPECT_EQ(audited, sessions) << permissions->dump();

  const std::string beta = (*WorkerNamed(run, "w-beta"))["id"];
  Json diff = user.Call("batch_worker_diff", {{"worker_id", beta}});
  EXPECT_NE(diff["payload"].value("patch", "").find("+by w-beta"), std::string::npos) << diff.dump();
  Json applied = user.Call("batch_worker_apply", {{"worker_id", beta}});
  ASSERT_EQ(applied.value("type", ""), "batch_worker") << applied.dump();
  EXPECT_EQ(applied["payload"]["status"], "applied");
  EXPECT_EQ(test::ReadAll(p.ws.path() / "w-beta.txt"), "by w-beta\n");
  EXPECT_FALSE(fs::exists(p.ws.path() / "w-gamma.txt"));
  {
    // The workspace's checkpoints: the preflight one is the run's base, then the one
    // saved before the apply.
    platform::env::ScopedEnv h("HOME", p.home.path().string());
    auto git_dir = paths::GetCheckpointsDir() / "tasks" / paths::GetWorkspaceHash(p.ws.path()) /
                   "checkpoints" / ".git";
    // The log lists the newest first, so the checkpoint taken before the apply comes ahead of the
    // preflight one, and HEAD~1 below is the base hash reported when the run was created.
    EXPECT_EQ(p.Git({"--git-dir", git_dir.string(), "log", "--format=%s", "-2"}),
              "Safety checkpoint before applying batch worker " + beta + "\nBatch preflight checkpoint\n");
    EXPECT_EQ(p.Git({"--git-dir", git_dir.string(), "rev-parse", "HEAD~1"}),
              created["payload"]["base_checkpoint_hash"].get<std::string>() + "\n");
  }

  Json cleaned = user.Call("batch_run_cleanup", {{"run_id", run_id}});
  ASSERT_EQ(cleaned.value("type", ""), "batch_run") << cleaned.dump();
  EXPECT_EQ(cleaned["payload"]["status"], "cleaned");
  // `run` was listed before the cleanup, so it still holds the directories that must now be gone.
  // The applied file is in the workspace and has to survive.
  for (const auto& w : run["workers"]) EXPECT_FALSE(fs::exists(w["path"].get<std::string>())) << w.dump();
  EXPECT_EQ(test::ReadAll(p.ws.path() / "w-beta.txt"), "by w-beta\n");

  d.proc().Signal(SIGINT);
  EXPECT_EQ(d.proc().Wait().exit_code, 0) << d.Err();
}

TEST(BatchDaemon, AKilledDaemonLeavesItsRunInterruptedAndARetryFinishesIt) {
  // With hold_forever the count of 3 has no effect on the model; the test itself waits for three
  // requests below.
  WorkerModel model(3, /*hold_forever=*/true);
  Place p(model);
  std::string run_id;
  Json workers_before;
  {
    DaemonProcess d(p.home.path(), p.ws.path());
    ASSERT_TRUE(d.Ready()) << d.Err();
    Client user(d.port());
    Json created = user.Call("batch_run_create", {{"goal", "Write files"},
                                                  {"max_workers", 3},
                                                  {"workers", Json::array({"w-alpha", "w-gamma", "w-delta"})}});
    ASSERT_EQ(created.value("type", ""), "batch_run") << created.dump() << d.Err();
    run_id = created["payload"]["id"];
    Json started = user.Call("batch_run_start", {{"run_id", run_id}});
    ASSERT_EQ(started.value("type", ""), "batch_run") << started.dump();
    workers_before = started["payload"]["workers"];
    // Ensures that all three workers have a request out when the daemon is killed, so none has
    // finished or is yet to start.
    ASSERT_TRUE(model.WaitForWaiting(3, 120s)) << d.Err();
    d.proc().Kill();
    // The old process has to be gone before a second daemon starts on the same home and workspace.
    d.proc().Wait();
  }
  model.Release();

  DaemonProcess d(p.home.path(), p.ws.path());
  ASSERT_TRUE(d.Ready()) << d.Err();
  Client user(d.port());
  Json runs = user.Call("batch_run_list", Json::object());
  ASSERT_EQ(runs["payload"]["runs"].size(), 1u) << runs.dump();
  // A copy, so the worker ids and paths stay valid independently of the reply.
  const Json run = runs["payload"]["runs"][0];
  EXPECT_EQ(run["status"], "interrupted");
  for (const auto& w : run["workers"]) {
    EXPECT_EQ(w["status"], "interrupted") << w.dump();
    EXPECT_TRUE(fs::is_directory(w["path"].get<std::string>())) << w.dump();
  }

  const std::string alpha = (*WorkerNamed(run, "w-alpha"))["id"];
  // The retry alone sets the run going again: its answer is the run, and no batch_run_start
  // follows. Only w-alpha is retried, so only its result is checked at the end.
  Json retried = user.Call("batch_worker_retry", {{"worker_id", alpha}});
  ASSERT_EQ(retried.value("type", ""), "batch_run") << retried.dump() << d.Err();
  auto finished = user.Event("run_finished");
  ASSERT_TRUE(finished) << d.Err();
  Json after = user.Call("batch_run_list", Json::object());
  const Json* w = WorkerNamed(after["payload"]["runs"][0], "w-alpha");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["status"], "completed") << w->dump();
  EXPECT_EQ(test::ReadAll(fs::path((*w)["path"].get<std::string>()) / "w-alpha.txt"), "by w-alpha\n");
  EXPECT_FALSE(AnyQuestion(user.Seen()));

  d.proc().Signal(SIGINT);
  EXPECT_EQ(d.proc().Wait().exit_code, 0) << d.Err();
}

TEST(BatchSidecar, AnEditorGetsTheRunsEventsAsLines) {
  // With a count of 1 the first request meets the condition itself and is not held.
  WorkerModel model(1);
  Place p(model);
  // These are declared before the process because its output callbacks refer to them, so they are
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  platform::ProcessOptions o;
  o.args = {QV_BINARY, "--stdio"};
  o.dir = p.ws.path().string();
  o.extra_env = {"HOME=" + p.home.path().string(), "ASAN_OPTIONS=detect_leaks=0", "OPENAI_API_KEY=sk-batch-test",
                 "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
  o.stdin_mode = platform::StdinMode::kPipe;
  o.on_stdout = [&](std::string_view s) {
    std::lock_guard lock(mu);
    out.append(s);
    cv.notify_all();
  };
  o.on_stderr = [&](std::string_view s) {
    std::lock_guard lock(mu);
    err.append(s);
  };
  o.timeout = 300s;
  auto proc = platform::Process::Start(base::Context::Background(), std::move(o));
  ASSERT_TRUE(proc) << proc.error().message();
  // The answer or event line holding `text`, once it came.
  auto line_with = [&](const std::string& text) -> std::optional<Json> {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    cv.wait_for(lock, 240s, [&] {
      // The whole output is searched on every look and nothing is marked as used. That is why
      // worker_completed can be asked for below after run_finished has already been found.
      for (auto line : base::SplitLines(out)) {
        if (base::Contains(line, text)) {
          found = base::json::Parse(line).value_or(Json());
          return true;
        }
      }
      return false;
    });
    return found;
  };
  ASSERT_TRUE((*proc)->WriteStdin(R"({"id":"c1","type":"batch_run_create","payload":{"goal":"One file","workers":["w-alpha"]}})"
                                  "\n"));
  // The text is matched as it stands in the line, without spaces around the colon, so the search
  // depends on the sidecar writing compact JSON.
  auto created = line_with(R"("id":"c1")");
  ASSERT_TRUE(created && (*created)["type"] == "batch_run") << out << err;
  Json start = {{"id", "s1"}, {"type", "batch_run_start"}, {"payload", {{"run_id", (*created)["payload"]["id"]}}}};
  ASSERT_TRUE((*proc)->WriteStdin(base::json::Dump(start) + "\n"));
  auto finished = line_with(R"("event":"run_finished")");
  ASSERT_TRUE(finished) << out << err;
  EXPECT_EQ((*finished)["type"], "batch_event");
  EXPECT_EQ((*finished)["payload"]["status"], "completed") << finished->dump();
  EXPECT_TRUE(line_with(R"("event":"worker_completed")"));
  (*proc)->CloseStdin();
  // Closing stdin is the sidecar's signal to end: it has to exit by itself with code 0, without
  // the SIGINT the daemon tests send.
  EXPECT_EQ((*proc)->Wait().exit_code, 0) << err;
}

}  // namespace
}  // namespace quorvane::cmd
