// Two sessions of the real daemon running at once, each from a client of its own, on a
// scripted loopback model: each run is refused or allowed by its own session's mode,
// whatever the other session's run starts in meanwhile; sequential runs keep theirs too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
#include "platform/fs.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Each prompt plays its script, one turn per model request after it (then "done"). The
// first request of a held prompt waits until the test lets it go.
class Model {
 public:
  Model() {
    test::AnswerAudits(server_);
    server_.SetHandler([this](const test::HttpRequest& r) { return Answer(r); });
  }
  ~Model() {
    Release();
    server_.Stop();
  }
  std::string url() const { return server_.url(); }
  void Prompt(const std::string& text, std::vector<test::HttpResponse> turns, bool held = false) {
    std::lock_guard lock(mu_);
    prompts_[text] = std::move(turns);
    if (held) held_.insert(text);
  }
  // True once the held prompt's first request has come.
  bool Waiting(const std::string& prompt) {
    std::lock_guard lock(mu_);
    return waiting_.contains(prompt);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // The tool answers the conversation had after `prompt`, as of its last request.
  std::vector<std::string> AnswersTo(const std::string& prompt) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (test::LastUserText(r) != prompt) continue;
      out.clear();
      auto body = base::json::Parse(r.body);
      if (!body) continue;
      for (const auto& m : (*body)["messages"]) {
        if (m.value("role", "") == "user" && m["content"].is_string() && m["content"] == prompt) out.clear();
        if (m.value("role", "") == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
      }
    }
    return out;
  }

 private:
  // The model's turns since the prompt: the session's earlier runs are in its history.
  static size_t TurnsSince(const test::HttpRequest& r, const std::string& prompt) {
    auto body = base::json::Parse(r.body);
    size_t turns = 0;
    if (!body) return turns;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string() && m["content"] == prompt) turns = 0;
      if (m.value("role", "") == "assistant") ++turns;
    }
    return turns;
  }

  test::HttpResponse Answer(const test::HttpRequest& r) {
    const std::string prompt = test::LastUserText(r);
    const size_t turn = TurnsSince(r, prompt);
    std::unique_lock lock(mu_);
    if (held_.contains(prompt)) {
      waiting_.insert(prompt);
      cv_.wait_for(lock, 240s, [&] { return !held_.contains(prompt); });
    }
    auto it = prompts_.find(prompt);
    if (it == prompts_.end() || turn >= it->second.size()) return test::AnswerTurn("t", "done");
    return it->second[turn];
  }

  test::HttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<test::HttpResponse>> prompts_;
  std::set<std::string> held_, waiting_;
};

struct EditingPlace : Place {
  explicit EditingPlace(const Model& model) : Place(model) {
    home.Write(".quorvane/settings.json",
               R"({"provider":{"provider":"openai","model":"mock-model"},)"
               R"("auto_approval":{"enabled":true,"read_files":true,"edit_files":true}})");
  }
};

// Session A switched to architect mode. While A's next run waits for the model, session
// B (a new session, in the first mode) runs a write of its own to its end from another
// client; then A's model asks for a write, which A's mode refuses. B's write went
// through in B's mode. Run one after another, the same prompts hold as well.
TEST(SessionModes, TwoSessionsAtOnceAreEachJudgedByTheirOwnMode) {
  Model model;
  EditingPlace place(model);
  auto write = [](const std::string& path) {
    return test::ToolCallTurn("w", "write_file", {{"path", path}, {"content", path + "\n"}});
  };
  model.Prompt("plan only", {test::ToolCallTurn("s", "switch_mode", {{"mode", "architect"}}),
                             test::AnswerTurn("p", "Now planning.")});
  model.Prompt("A writes", {write("a.txt"), test::AnswerTurn("a", "A tried.")}, /*held=*/true);
  model.Prompt("B writes", {write("b.txt"), test::AnswerTurn("b", "B wrote.")});
  model.Prompt("A writes again", {write("a2.txt"), test::AnswerTurn("a", "A tried again.")});
  model.Prompt("B writes again", {write("b2.txt"), test::AnswerTurn("b", "B wrote again.")});
  Daemon daemon(place);
  auto run = [&](const std::string& session, const std::string& prompt) {
    return Client(place, {"run", "--session", session, "--server-addr", daemon.Addr(), prompt});
  };
  ASSERT_EQ(run("mode-a", "plan only").code, 0);

  Outcome a;
  std::thread client_a([&] { a = run("mode-a", "A writes"); });
  ASSERT_TRUE(test::Eventually([&] { return model.Waiting("A writes"); })) << daemon.Log();
  const Outcome b = run("mode-b", "B writes");
  model.Release();
  client_a.join();

  EXPECT_EQ(b.code, 0) << b.out << b.err;
  EXPECT_EQ(platform::ReadFile(place.ws.path() / "b.txt").value_or(""), "b.txt\n");
  ASSERT_EQ(model.AnswersTo("B writes").size(), 1u);
  EXPECT_FALSE(base::Contains(model.AnswersTo("B writes")[0], "not allowed")) << model.AnswersTo("B writes")[0];

  EXPECT_EQ(a.code, 0) << a.out << a.err;
  EXPECT_FALSE(fs::exists(place.ws.path() / "a.txt")) << "architect mode wrote: " << a.out;
  EXPECT_TRUE(base::Contains(a.out, "Tool 'write_file' is not allowed in architect mode")) << a.out;

  // One after another: each session still keeps its own.
  const Outcome b2 = run("mode-b", "B writes again");
  const Outcome a2 = run("mode-a", "A writes again");
  EXPECT_EQ(platform::ReadFile(place.ws.path() / "b2.txt").value_or(""), "b2.txt\n") << b2.out;
  EXPECT_FALSE(fs::exists(place.ws.path() / "a2.txt"));
  EXPECT_TRUE(base::Contains(a2.out, "Tool 'write_file' is not allowed in architect mode")) << a2.out;
}

}  // namespace
}  // namespace quorvane::cmd
