// Sessions as a user meets them in every front end of the real program (the daemon with
// its command-line clients, the editor's sidecar, the terminal UI in tmux), on a
// loopback model service: an id that cannot name a session file is refused before
// anything runs; a session that cannot be saved (a full disk) fails its run, naming the
// file, and its last good file stays; a prompt sent to the UI during a run waits for
// it (a steered one ahead of those waiting); and messages queued before the daemon was
// killed run first, in order, after its restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"
#include "daemon_e2e.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "tmux_ui.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

const std::string kRule = "cannot name a session file: an id is 1 to 228 bytes";

// The prompts of these tests are words such as "PROMPT-FIRST"; the first one in `text`.
std::string PromptIn(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("PROMPT-[A-Z]+")) ? m.str() : std::string();
}

// The prompt a model request answers: the one in its last user message that has one.
std::string PromptOf(const test::HttpRequest& r) {
  auto body = base::json::Parse(r.body);
  if (!body || !body->is_object()) return "";
  std::string prompt;
  for (const auto& m : body->value("messages", Json::array())) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    if (std::string p = PromptIn(m["content"].get<std::string>()); !p.empty()) prompt = p;
  }
  return prompt;
}

// A loopback model service that answers each prompt with "answer to <prompt>"; the
// answer to a held prompt waits until Release, and a failing prompt is refused (a 400
// with the service's JSON, which is not retried).
class Model {
 public:
  explicit Model(std::string held = "") {
    if (!held.empty()) held_.insert(std::move(held));
    test::AnswerAudits(server_);
    server_.SetHandler([this](const test::HttpRequest& r) -> test::HttpResponse {
      const std::string prompt = PromptOf(r);
      std::lock_guard lock(mu_);
      if (failing_.contains(prompt)) {
        return test::HttpResponse::Json(400, R"({"error":{"message":"refused )" + prompt + R"(","type":"invalid"}})");
      }
      auto answer = test::AnswerTurn("r", "answer to " + prompt);
      if (held_.contains(prompt)) {
        answer.pieces.front().gate = [this, prompt] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !held_.contains(prompt); });
        };
      }
      return answer;
    });
  }
  ~Model() {
    Release();
    server_.Stop();
  }
  // Holds the answer to `prompt` until the next Release.
  void Hold(const std::string& prompt) {
    std::lock_guard lock(mu_);
    held_.insert(prompt);
  }
  void Fail(const std::string& prompt) {
    std::lock_guard lock(mu_);
    failing_.insert(prompt);
  }
  // Lets every held answer go.
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // The prompt of every model request, in arrival order.
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(PromptOf(r));
    return out;
  }
  bool Asked(const std::string& prompt) const {
    return Eventually([&] {
      auto p = Prompts();
      return std::find(p.begin(), p.end(), prompt) != p.end();
    });
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_, failing_;
  test::HttpServer server_;  // last: stopped first, while what its handler uses still stands
};

// A session file's history, one "<role> <text>" per message, the prompt word standing
// for a user message's text; empty when the file does not parse.
std::vector<std::string> History(const fs::path& file) {
  auto text = platform::ReadFile(file);
  if (!text) return {};
  auto j = base::json::Parse(*text);
  if (!j || !j->is_object()) return {};
  std::vector<std::string> out;
  for (const auto& m : j->value("messages", Json::array())) {
    const std::string role = m.value("role", "");
    const std::string content = m.value("content", "");
    out.push_back(role + " " + (role == "user" ? PromptIn(content) : content));
  }
  return out;
}

// The texts of a session file's queue.
std::vector<std::string> Queue(const fs::path& file) {
  std::vector<std::string> out;
  auto text = platform::ReadFile(file);
  if (!text) return out;
  auto j = base::json::Parse(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& m : j->value("message_queue", Json::array())) out.push_back(m.value("text", ""));
  return out;
}

// The one session file in `dir` (the UI names its session itself); empty when there is
// none or more than one.
fs::path OnlySessionFile(const fs::path& dir) {
  fs::path found;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json" && !e.path().filename().string().starts_with(".")) {
      found = e.path();
      ++n;
    }
  }
  return n == 1 ? found : fs::path();
}

TEST(SessionIds, AnIdThatCannotNameASessionFileIsRefusedWithTheRuleInEveryFrontEnd) {
  Model model;
  Place place(model);

  // The command line refuses before it reaches for a daemon: none runs here.
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "--session", "feature/login", "PROMPT-RUN"},
                                        {"chat", "--session", "/abs", "PROMPT-CHAT"},
                                        {"chat", "--session", ".."}}) {
    const Outcome r = Client(place, args);
    EXPECT_NE(r.code, 0) << args[2];
    EXPECT_TRUE(base::Contains(r.err, kRule)) << r.err;
    EXPECT_FALSE(base::Contains(r.out, "Connected daemon")) << r.out;
  }

  // The daemon refuses such a session when it is made.
  {
    Daemon daemon(place);
    const Outcome refused = Client(place, {"sessions", "new", "a/b", "--server-addr", daemon.Addr()});
    EXPECT_NE(refused.code, 0);
    EXPECT_TRUE(base::Contains(refused.err + refused.out, kRule)) << refused.err << refused.out;
    const Outcome made = Client(place, {"sessions", "new", "feature-login", "--server-addr", daemon.Addr()});
    EXPECT_EQ(made.code, 0) << made.err;
  }

  // The sidecar refuses it when it is made and when a chat names it.
  {
    Sidecar side(place.home.path(), place.ws.path(), place.env);
    int n = 0;
    for (const std::string& id : {std::string("../../../x"), std::string("a/b"), std::string("/abs"),
                                  std::string(229, 'x')}) {
      const std::string rid = "c" + std::to_string(++n);
      side.Send({{"id", rid}, {"type", "create_session"}, {"payload", {{"session_id", id}}}});
      const Json answer = side.Answer(rid);
      EXPECT_NE(answer.value("type", ""), "session_created") << id;
      EXPECT_TRUE(base::Contains(answer.value("error", ""), kRule)) << answer.dump();
    }
    side.Send({{"id", "m"},
               {"type", "chat_message"},
               {"payload", {{"content", "PROMPT-SIDE"}, {"session_id", "a/b"}, {"via", "cli"}}}});
    EXPECT_TRUE(base::Contains(side.Answer("m").value("error", ""), kRule));
    side.Send({{"id", "ok"}, {"type", "create_session"}, {"payload", {{"session_id", "feature-login"}}}});
    EXPECT_EQ(side.Answer("ok").value("type", ""), "session_created");
  }

  // The UI's /resume refuses it and stays on its session.
  {
    Terminal ui(place);
    ui.Send("/resume feature/login");
    EXPECT_TRUE(ui.Shows("Cannot resume: session id \"feature/login\" cannot name a session file")) << ui.Screen();
    ui.Send("/resume feature-login");
    EXPECT_TRUE(ui.Shows("Resumed session feature-login (0 stored messages).")) << ui.Screen();
  }

  EXPECT_EQ(model.Prompts(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(place.home / "x.json"));
  EXPECT_FALSE(fs::exists(place.Sessions() / "a"));
}

// A tmpfs of 64 KiB mounted over `dir` until the end of the test; Why() says why none
// could be mounted (mounting takes the superuser).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    const Outcome r = Shell({"mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", dir.string()});
    if (r.code != 0) why_ = "cannot mount a tmpfs here: " + std::string(base::TrimSpace(r.err + r.out));
  }
  ~SmallDisk() {
    if (why_.empty()) Shell({"umount", "-l", dir_.string()});
  }
  const std::string& Why() const { return why_; }
  // Fills the disk to the brim: no page is left for another byte.
  void Fill() {
    Shell({"dd", "if=/dev/zero", "of=" + (dir_ / "filler").string(), "bs=4096"});
    const Outcome left = Shell({"sh", "-c", "printf x > '" + (dir_ / "probe").string() + "'"});
    EXPECT_NE(left.code, 0) << "the disk still took a byte";
  }

 private:
  static Outcome Shell(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.args = std::move(args);
    o.timeout = 60s;
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    if (!r) return {.code = -1, .err = r.error().message()};
    return {r->exit_code, r->stdout_text, r->stderr_text};
  }

  fs::path dir_;
  std::string why_;
};

// What remains of unfinished writes beside the session files.
std::vector<std::string> TemporaryFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (base::Contains(e.path().filename().string(), ".tmp-")) out.push_back(e.path().filename().string());
  }
  return out;
}

// One front end talking about the session: Send runs a prompt to its end and returns
// the error the user is shown ("" when it went well); File is the session's file.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual std::string Send(const std::string& prompt) = 0;
  virtual fs::path File() = 0;
};

class DaemonFrontEnd : public FrontEnd {
 public:
  explicit DaemonFrontEnd(const Place& place) : place_(place), daemon_(place) {}
  std::string Send(const std::string& prompt) override {
    const Outcome r = Client(place_, {"run", "--session", "Q", "--server-addr", daemon_.Addr(), prompt});
    if (r.code == 0) return "";
    return r.err.empty() ? "exit " + std::to_string(r.code) : r.err;
  }
  fs::path File() override { return place_.Sessions() / "Q.json"; }

 private:
  const Place& place_;
  Daemon daemon_;
};

class SidecarFrontEnd : public FrontEnd {
 public:
  explicit SidecarFrontEnd(const Place& place) : place_(place), side_(place.home.path(), place.ws.path(), place.env) {
    side_.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "Q"}}}});
    EXPECT_EQ(side_.Answer("c").value("type", ""), "session_created") << side_.Err();
  }
  std::string Send(const std::string& prompt) override {
    const std::string id = "m-" + prompt;
    side_.Send({{"id", id},
                {"type", "chat_message"},
                {"payload", {{"content", prompt}, {"session_id", "Q"}, {"via", "cli"}}}});
    const Json answer = side_.Answer(id);
    return answer.value("error", "");
  }
  fs::path File() override { return place_.Sessions() / "Q.json"; }

 private:
  const Place& place_;
  Sidecar side_;
};

class TerminalFrontEnd : public FrontEnd {
 public:
  explicit TerminalFrontEnd(const Place& place) : place_(place), ui_(place) {}
  std::string Send(const std::string& prompt) override {
    ui_.Send(prompt);
    // The run's end: the answer on the screen and in the file, or its failure.
    std::string error;
    EXPECT_TRUE(Eventually([&] {
      const std::string screen = ui_.Screen();
      if (auto at = screen.find("chat failed: "); at != std::string::npos) {
        error = screen.substr(at);
        return true;
      }
      auto history = History(File());
      return !history.empty() && history.back() == "assistant answer to " + prompt;
    })) << ui_.Screen() << ui_.Log();
    return error;
  }
  fs::path File() override { return OnlySessionFile(place_.Sessions()); }

 private:
  const Place& place_;
  Terminal ui_;
};

TEST(SessionSaves, OnAFullDiskTheRunFailsNamingTheFileAndTheLastGoodFileStays) {
  struct Mode {
    const char* name;
    std::function<std::unique_ptr<FrontEnd>(const Place&)> start;
  };
  const Mode modes[] = {
      {"daemon", [](const Place& p) { return std::make_unique<DaemonFrontEnd>(p); }},
      {"sidecar", [](const Place& p) { return std::make_unique<SidecarFrontEnd>(p); }},
      {"terminal UI", [](const Place& p) { return std::make_unique<TerminalFrontEnd>(p); }},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Model model;
    Place place(model);
    SmallDisk disk(place.Sessions());
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    auto front = mode.start(place);

    ASSERT_EQ(front->Send("PROMPT-ONE"), "");
    const fs::path file = front->File();
    ASSERT_FALSE(file.empty());
    const std::vector<std::string> good = {"user PROMPT-ONE", "assistant answer to PROMPT-ONE"};
    ASSERT_EQ(History(file), good);

    disk.Fill();
    const std::string error = front->Send("PROMPT-TWO");
    EXPECT_TRUE(base::Contains(error, "failed to save session")) << error;
    if (std::string(mode.name) != "terminal UI") {
      // The screen wraps the UI's long line; the clients print it whole.
      EXPECT_TRUE(base::Contains(error, "to " + file.string() + ": ")) << error;
      EXPECT_TRUE(base::Contains(error, "No space left on device")) << error;
    }
    EXPECT_TRUE(model.Asked("PROMPT-TWO"));
    EXPECT_EQ(History(file), good);
    EXPECT_EQ(TemporaryFiles(place.Sessions()), std::vector<std::string>{});
  }
}

// Session Q's FIRST runs (the model holds its answer) and SECOND waits behind it; then
// the daemon is killed, leaving SECOND in the session file's queue.
void LeaveSecondQueuedByAKilledDaemon(Model& model, Place& place, const fs::path& file) {
  Daemon daemon(place);
  auto first = platform::Process::Start(
      base::Context::Background(),
      ClientOptions(place, {"run", "--session", "Q", "--server-addr", daemon.Addr(), "PROMPT-FIRST"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(model.Asked("PROMPT-FIRST")) << daemon.Log();
  const Outcome second = Client(place, {"run", "--session", "Q", "--server-addr", daemon.Addr(), "PROMPT-SECOND"});
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(base::Contains(second.out, "[queue] Message queued")) << second.out << second.err;
  ASSERT_TRUE(Eventually([&] {
    return History(file) == std::vector<std::string>{"user PROMPT-FIRST"} &&
           Queue(file) == std::vector<std::string>{"PROMPT-SECOND"};
  })) << platform::ReadFile(file).value_or("<no file>");
  daemon.Kill();
  model.Release();
  EXPECT_NE((*first)->Wait().exit_code, 0);
}

TEST(MessageQueue, MessagesQueuedBeforeTheDaemonWasKilledRunFirstInOrderAfterItsRestart) {
  Model model("PROMPT-FIRST");
  Place place(model);
  const fs::path file = place.Sessions() / "Q.json";
  ASSERT_NO_FATAL_FAILURE(LeaveSecondQueuedByAKilledDaemon(model, place, file));

  // After the restart a new prompt waits behind the queued one; its client is shown
  // both answers of its session, in order.
  auto daemon = std::make_unique<Daemon>(place);
  const Outcome third = Client(place, {"run", "--session", "Q", "--server-addr", daemon->Addr(), "PROMPT-THIRD"});
  ASSERT_EQ(third.code, 0) << third.err << daemon->Log();
  const size_t answer2 = third.out.find("answer to PROMPT-SECOND");
  const size_t answer3 = third.out.find("answer to PROMPT-THIRD");
  ASSERT_NE(answer2, std::string::npos) << third.out;
  ASSERT_NE(answer3, std::string::npos) << third.out;
  EXPECT_LT(answer2, answer3) << third.out;
  EXPECT_EQ(History(file), (std::vector<std::string>{"user PROMPT-FIRST", "user PROMPT-SECOND",
                                                     "assistant answer to PROMPT-SECOND", "user PROMPT-THIRD",
                                                     "assistant answer to PROMPT-THIRD"}));
  EXPECT_EQ(Queue(file), std::vector<std::string>{});
  EXPECT_EQ(model.Prompts(), (std::vector<std::string>{"PROMPT-FIRST", "PROMPT-SECOND", "PROMPT-THIRD"}));
}

// The daemon runs its session's queue by the session's rule, as live mode and the UI
// do: a prompt that waits behind older ones runs in its turn, and when it fails its
// client is told so, and the prompt queued behind it still runs.
TEST(MessageQueue, APromptThatFailsInTheDaemonsQueueIsToldAndThoseBehindItStillRun) {
  Model model("PROMPT-FIRST");
  model.Fail("PROMPT-BAD");
  Place place(model);
  const fs::path file = place.Sessions() / "Q.json";
  ASSERT_NO_FATAL_FAILURE(LeaveSecondQueuedByAKilledDaemon(model, place, file));

  // After the restart BAD waits behind SECOND, and LATER, sent while SECOND runs,
  // behind BAD.
  model.Hold("PROMPT-SECOND");
  auto daemon = std::make_unique<Daemon>(place);
  Outcome bad;
  std::thread bad_client(
      [&] { bad = Client(place, {"run", "--session", "Q", "--server-addr", daemon->Addr(), "PROMPT-BAD"}); });
  struct Ending {  // on every way out: the answers go and BAD's client ends
    Model& model;
    std::thread& client;
    ~Ending() {
      model.Release();
      if (client.joinable()) client.join();
    }
  } ending{model, bad_client};
  ASSERT_TRUE(model.Asked("PROMPT-SECOND")) << daemon->Log();
  const Outcome later = Client(place, {"run", "--session", "Q", "--server-addr", daemon->Addr(), "PROMPT-LATER"});
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_TRUE(base::Contains(later.out, "[queue] Message queued")) << later.out;
  EXPECT_TRUE(Eventually([&] { return Queue(file) == std::vector<std::string>{"PROMPT-BAD", "PROMPT-LATER"}; }))
      << platform::ReadFile(file).value_or("<no file>");
  model.Release();
  bad_client.join();

  // BAD's client is told of its failure; LATER still ran, and its answer reached the
  // session's client; nothing is left in the queue.
  EXPECT_NE(bad.code, 0) << bad.out;
  EXPECT_TRUE(base::Contains(bad.out + bad.err, "refused PROMPT-BAD")) << bad.out << bad.err;
  const size_t answer2 = bad.out.find("answer to PROMPT-SECOND");
  const size_t answer_later = bad.out.find("answer to PROMPT-LATER");
  ASSERT_NE(answer2, std::string::npos) << bad.out;
  ASSERT_NE(answer_later, std::string::npos) << bad.out;
  EXPECT_LT(answer2, answer_later) << bad.out;
  EXPECT_EQ(model.Prompts(),
            (std::vector<std::string>{"PROMPT-FIRST", "PROMPT-SECOND", "PROMPT-BAD", "PROMPT-LATER"}));
  EXPECT_TRUE(Eventually([&] { return Queue(file).empty(); })) << platform::ReadFile(file).value_or("<no file>");
  const auto history = History(file);
  ASSERT_FALSE(history.empty()) << platform::ReadFile(file).value_or("<no file>");
  EXPECT_EQ(history.back(), "assistant answer to PROMPT-LATER");
}

TEST(MessageQueue, APromptSentToTheUIDuringARunWaitsForItAndTheHistoryStaysInOrder) {
  Model model("PROMPT-FIRST");
  Place place(model);
  Terminal ui(place);
  ui.Send("PROMPT-FIRST");
  ASSERT_TRUE(model.Asked("PROMPT-FIRST")) << ui.Log();
  ui.Send("PROMPT-SECOND");
  ASSERT_TRUE(ui.Shows("Queued: PROMPT-SECOND")) << ui.Screen();
  // A steered prompt goes ahead of those that wait.
  ui.Send("/steer PROMPT-STEERED");
  ASSERT_TRUE(ui.Shows("Steered: PROMPT-STEERED")) << ui.Screen();
  // The first run goes on alone: no second run started on the session.
  EXPECT_EQ(model.Prompts(), std::vector<std::string>{"PROMPT-FIRST"});
  EXPECT_FALSE(base::Contains(ui.Screen(), "Ready")) << ui.Screen();

  model.Release();
  ASSERT_TRUE(ui.Shows("answer to PROMPT-SECOND")) << ui.Screen();
  const fs::path file = OnlySessionFile(place.Sessions());
  const std::vector<std::string> want = {"user PROMPT-FIRST",    "assistant answer to PROMPT-FIRST",
                                         "user PROMPT-STEERED", "assistant answer to PROMPT-STEERED",
                                         "user PROMPT-SECOND",  "assistant answer to PROMPT-SECOND"};
  EXPECT_TRUE(Eventually([&] { return History(file) == want; })) << platform::ReadFile(file).value_or("<no file>");
  EXPECT_EQ(model.Prompts(), (std::vector<std::string>{"PROMPT-FIRST", "PROMPT-STEERED", "PROMPT-SECOND"}));
  EXPECT_EQ(Queue(file), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::cmd

namespace quorvane::cmd {
namespace {

// Two UIs and the daemon on one session: a resume shows what the file holds and keeps
// it; a front end whose copy is behind the file continues from the file; one whose
// answer came while another wrote the session is refused, naming that writer, and
// the file keeps both conversations.
TEST(SharedSessions, EveryFrontEndContinuesFromTheFileAndNoSaveDropsAnotherOnesMessages) {
  Model model("PROMPT-HELD");
  Place place(model);
  const fs::path file = place.Sessions() / "shared.json";
  Daemon daemon(place);
  // Both UIs start before the session exists.
  Terminal a(place, "qv-ui-a");
  Terminal b(place, "qv-ui-b");

  ASSERT_EQ(Client(place, {"run", "--session", "shared", "--server-addr", daemon.Addr(), "PROMPT-FIRST"}).code, 0);
  std::vector<std::string> want = {"user PROMPT-FIRST", "assistant answer to PROMPT-FIRST"};
  ASSERT_EQ(History(file), want);

  // A resume shows the stored conversation and leaves the file as it was.
  a.Send("/resume shared");
  EXPECT_TRUE(a.Shows("Resumed session shared (2 stored messages).")) << a.Screen();
  EXPECT_TRUE(a.Shows("answer to PROMPT-FIRST")) << a.Screen();
  EXPECT_EQ(History(file), want);

  // Each front end continues from what the others stored.
  a.Send("PROMPT-ALPHA");
  ASSERT_TRUE(a.Shows("answer to PROMPT-ALPHA")) << a.Screen();
  b.Send("/resume shared");
  EXPECT_TRUE(b.Shows("Resumed session shared (4 stored messages).")) << b.Screen();
  b.Send("PROMPT-BETA");
  ASSERT_TRUE(b.Shows("answer to PROMPT-BETA")) << b.Screen();
  const Outcome gamma = Client(place, {"run", "--session", "shared", "--server-addr", daemon.Addr(), "PROMPT-GAMMA"});
  EXPECT_EQ(gamma.code, 0) << gamma.err;
  for (const char* p : {"PROMPT-ALPHA", "PROMPT-BETA", "PROMPT-GAMMA"}) {
    want.push_back(std::string("user ") + p);
    want.push_back(std::string("assistant answer to ") + p);
  }
  ASSERT_TRUE(Eventually([&] { return History(file) == want; })) << platform::ReadFile(file).value_or("");

  // The daemon's answer is held while UI A stores a turn: the daemon's save is refused
  // with A named, and A's turn stays in the file.
  auto held = platform::Process::Start(
      base::Context::Background(),
      ClientOptions(place, {"run", "--session", "shared", "--server-addr", daemon.Addr(), "PROMPT-HELD"}));
  ASSERT_TRUE(held);
  ASSERT_TRUE(model.Asked("PROMPT-HELD"));
  want.push_back("user PROMPT-HELD");
  ASSERT_TRUE(Eventually([&] { return History(file) == want; })) << platform::ReadFile(file).value_or("");
  a.Send("PROMPT-DELTA");
  ASSERT_TRUE(a.Shows("answer to PROMPT-DELTA")) << a.Screen();
  want.push_back("user PROMPT-DELTA");
  want.push_back("assistant answer to PROMPT-DELTA");
  ASSERT_TRUE(Eventually([&] { return History(file) == want; })) << platform::ReadFile(file).value_or("");
  model.Release();
  auto end = (*held)->Wait();
  EXPECT_NE(end.exit_code, 0);
  const std::string said = end.stdout_text + end.stderr_text;
  EXPECT_TRUE(base::Contains(said, "the terminal UI (pid " + std::to_string(a.Pid()) + ") changed this session"))
      << said;
  EXPECT_EQ(History(file), want);

  // The refused session recovers: `sessions resume` shows the file's conversation, and
  // the daemon's next turn continues from it and is saved.
  const Outcome resumed = Client(place, {"sessions", "resume", "shared", "--server-addr", daemon.Addr()});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(base::Contains(resumed.out, "answer to PROMPT-DELTA")) << resumed.out;
  const Outcome after =
      Client(place, {"run", "--session", "shared", "--server-addr", daemon.Addr(), "PROMPT-EPSILON"});
  EXPECT_EQ(after.code, 0) << after.err << after.out;
  EXPECT_FALSE(base::Contains(after.err + after.out, "failed to save session")) << after.err << after.out;
  want.push_back("user PROMPT-EPSILON");
  want.push_back("assistant answer to PROMPT-EPSILON");
  ASSERT_TRUE(Eventually([&] { return History(file) == want; })) << platform::ReadFile(file).value_or("");
}

// A session that does not exist is said so: /resume makes none, delete fails; a delete
// takes the session's folder with it, and `sessions new` without a name makes a new one.
TEST(SharedSessions, AMissingSessionIsNeverReportedAsResumedOrDeleted) {
  Model model;
  Place place(model);
  Daemon daemon(place);
  ASSERT_EQ(Client(place, {"run", "--session", "kept", "--server-addr", daemon.Addr(), "PROMPT-KEPT"}).code, 0);

  {
    Terminal ui(place);
    ui.Send("/resume kpet");
    EXPECT_TRUE(ui.Shows("Cannot resume: session kpet does not exist")) << ui.Screen();
    ui.Send("/status");
    EXPECT_TRUE(ui.Shows("Session ID: s_")) << ui.Screen();
  }
  EXPECT_FALSE(fs::exists(place.Sessions() / "kpet.json"));

  const Outcome missing = Client(place, {"sessions", "delete", "no-such-session", "--server-addr", daemon.Addr()});
  EXPECT_NE(missing.code, 0) << missing.out;
  EXPECT_TRUE(base::Contains(missing.err + missing.out, "session no-such-session does not exist"))
      << missing.err << missing.out;

  // The session's folder (its plan) goes with its file.
  place.home.Write(".quorvane/sessions/kept/plan.json", "{}");
  const Outcome deleted = Client(place, {"sessions", "delete", "kept", "--server-addr", daemon.Addr()});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_FALSE(fs::exists(place.Sessions() / "kept.json"));
  EXPECT_FALSE(fs::exists(place.Sessions() / "kept"));

  // Without a name, each `sessions new` makes a session of its own.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Outcome made = Client(place, {"sessions", "new", "--json", "--server-addr", daemon.Addr()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto j = base::json::Parse(made.out);
    ASSERT_TRUE(j && j->is_object()) << made.out;
    ids.push_back(j->value("payload", Json::object()).value("id", ""));
    EXPECT_TRUE(ids.back().starts_with("s_")) << made.out;
    EXPECT_TRUE(fs::exists(place.Sessions() / (ids.back() + ".json"))) << made.out;
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace quorvane::cmd
