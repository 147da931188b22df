// The order of an editor's requests through the real sidecar (`quorvane --stdio`) and the
// loopback model service: a chat sent right after its session's creation runs in that
// session, and "/implement" answers once the hand-over's session exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/json.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/piece_gate.hpp"
#include "support/processes.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A HOME and a workspace whose settings pick the loopback model.
struct Place {
  test::TempDir home{"qv-order-home"};
  test::TempDir ws{"qv-order-ws"};
  std::vector<std::string> env{"OPENAI_API_KEY=sk-order", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};

  explicit Place(const test::HttpServer& model) {
    ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model.url() + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  }
};

// The user messages of a model request, in order.
std::vector<std::string> UserMessages(const test::HttpRequest& r) {
  std::vector<std::string> out;
  auto body = base::json::Parse(r.body);
  if (!body) return out;
  for (const auto& m : (*body)["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

// Every request goes out at once, without waiting for an answer: each session's
// creation, its chat, and for every other session a second chat.
TEST(SidecarRequests, ChatsSentRightAfterTheirSessionsCreationRunInOrder) {
  test::HttpServer model([](const test::HttpRequest&) { return test::AnswerTurn("a", "ok"); });
  test::AnswerAudits(model);
  Place place(model);
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  constexpr int kSessions = 200;
  auto chat = [&](const std::string& id, const std::string& session, const std::string& text) {
    side.Send({{"id", id}, {"type", "chat_message"}, {"payload", {{"content", text}, {"session_id", session}}}});
  };
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i);
    side.Send({{"id", "c" + n}, {"type", "create_session"}, {"payload", {{"session_id", "s" + n}}}});
    chat("m" + n, "s" + n, "first " + n);
    if (i % 2 == 0) chat("n" + n, "s" + n, "second " + n);
  }
  int done = 0;
  for (int i = 0; i < kSessions; ++i) {
    Json answer = side.Answer("m" + std::to_string(i));
    if (answer.contains("payload") && answer["payload"].value("status", "") == "done") {
      ++done;
    } else {
      ADD_FAILURE() << "chat " << i << ": " << answer.dump();
    }
  }
  EXPECT_EQ(done, kSessions) << side.Err().substr(0, 4000);
  // Each second chat ran after its session's first, in the same history.
  const size_t chats = kSessions + kSessions / 2;
  ASSERT_TRUE(model.WaitForRequests(chats, 60s)) << model.RequestCount();
  int seconds = 0;
  for (const auto& r : model.Requests()) {
    auto users = UserMessages(r);
    if (users.empty() || !users.back().starts_with("second ")) continue;
    ++seconds;
    const std::string first = "first " + users.back().substr(7);
    EXPECT_EQ(users, (std::vector<std::string>{first, users.back()}));
  }
  EXPECT_EQ(seconds, kSessions / 2);
}

// A stop sent right after a chat stops that chat: the model's answer is held until the
// end, so only the stop can end the chat.
TEST(SidecarRequests, AStopSentRightAfterAChatStopsIt) {
  auto hold = std::make_shared<test::PieceGate>();
  test::HttpServer model([hold](const test::HttpRequest&) {
    test::BodyPiece wait{.gate = hold->Gate()};
    return test::HttpResponse::Chunked({wait, {.data = test::SseEvent("[DONE]")}});
  });
  struct ReleaseAtEnd {
    std::shared_ptr<test::PieceGate> hold;
    ~ReleaseAtEnd() { hold->Release(); }
  } release_at_end{hold};
  test::AnswerAudits(model);
  Place place(model);
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  constexpr int kSessions = 10;
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i);
    side.Send({{"id", "c" + n}, {"type", "create_session"}, {"payload", {{"session_id", "s" + n}}}});
    side.Send({{"id", "m" + n},
               {"type", "chat_message"},
               {"payload", {{"content", "take your time"}, {"session_id", "s" + n}}}});
    side.Send({{"id", "a" + n}, {"type", "abort_chat"}, {"payload", {{"session_id", "s" + n}}}});
  }
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i);
    Json stop = side.Answer("a" + n);
    EXPECT_EQ(stop["type"], "aborted") << stop.dump();
    EXPECT_EQ(stop["payload"]["success"], true) << "stop " << n << ": " << stop.dump();
    Json answer = side.Answer("m" + n);
    EXPECT_EQ(answer["type"], "response") << answer.dump();
    // Stopped before or during its model request.
    EXPECT_THAT(answer.value("error", ""), HasSubstr("context canceled")) << answer.dump();
  }
}

// The live processes that run `sleep <seconds>`.
std::vector<int> Sleepers(const std::string& seconds) {
  for (;;) {
    auto procs = test::LiveProcessesWhere(
        "cmdline", [&](std::string_view cmd) { return test::HasEntry(cmd, "sleep") && test::HasEntry(cmd, seconds); });
    if (procs) return *procs;
  }
}

// A stop reaches a chat still building its prompt: sent while the prompt's command
// snippet (half a minute long) runs, it is answered before the chat says anything, and
// the snippet is stopped with the chat.
TEST(SidecarRequests, AStopReachesAChatWhileItsCommandSnippetRuns) {
  test::HttpServer model([](const test::HttpRequest&) { return test::AnswerTurn("a", "ok"); });
  test::AnswerAudits(model);
  Place place(model);
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  const std::string seconds = "29." + std::to_string(1000 + ::getpid() % 9000);
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
  const size_t from = side.Count();
  side.Send({{"id", "m"},
             {"type", "chat_message"},
             {"payload", {{"content", "look at this !{sleep " + seconds + "}"}, {"session_id", "s"}}}});
  std::vector<int> sleepers;
  for (int i = 0; i < 600 && sleepers.empty(); ++i) {
    sleepers = Sleepers(seconds);
    if (sleepers.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(sleepers.size(), 1u) << side.Err();
  const size_t before_stop = side.Count();
  side.Send({{"id", "a"}, {"type", "abort_chat"}, {"payload", {{"session_id", "s"}}}});
  Json stop = side.Answer("a");
  EXPECT_EQ(stop["type"], "aborted") << stop.dump();
  EXPECT_EQ(stop["payload"]["success"], true) << stop.dump();
  // The stop reached the chat while its snippet ran: the chat ends cancelled, not with
  // the model's answer once the snippet would have ended by itself.
  Json answer = side.Answer("m");
  EXPECT_THAT(answer.value("error", ""), HasSubstr("context canceled")) << answer.dump();
  // Nothing of the chat came out while its snippet ran. Once the stop cancels the chat,
  // the chat's end and the stop's answer are written by two tasks, in either order.
  const auto lines = side.Lines();
  for (size_t i = from; i < before_stop && i < lines.size(); ++i) {
    const Json& l = lines[i];
    const bool of_chat = l.value("id", Json()) == Json("m") ||
                         (l.contains("payload") && l["payload"].is_object() &&
                          l["payload"].value("session_id", Json()) == Json("s"));
    EXPECT_FALSE(of_chat) << "the chat went on while its snippet ran: " << l.dump();
  }
  EXPECT_TRUE(Sleepers(seconds).empty()) << "the snippet outlived its chat";
  EXPECT_FALSE(test::Alive(sleepers[0]));
}

// The hand-over's model call is held back a little: a chat that answered before its
// hand-over ended would answer while the call is held.
TEST(SidecarRequests, SlashImplementAnswersOnceTheHandoverSessionExists) {
  auto hold = std::make_shared<test::PieceGate>();
  test::HttpServer model([hold](const test::HttpRequest& r) {
    if (r.body.find("PLANNING SESSION TRANSCRIPT") == std::string::npos) {
      return test::AnswerTurn("a", "Plan: parse in two passes.");
    }
    Json body = {{"id", "h"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", "{}"}}},
                                           {"finish_reason", "stop"}}})}};
    test::BodyPiece piece{.data = base::json::Dump(body), .gate = hold->Gate(2s)};
    return test::HttpResponse::Chunked({piece}, "application/json");
  });
  test::AnswerAudits(model);
  Place place(model);
  Sidecar side(place.home.path(), place.ws.path(), place.env);
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "plan"}}}});
  side.Send({{"id", "m1"}, {"type", "chat_message"}, {"payload", {{"content", "plan the parser"}, {"session_id", "plan"}}}});
  ASSERT_EQ(side.Answer("m1")["payload"]["status"], "done") << side.Err();

  side.Send({{"id", "m2"}, {"type", "chat_message"}, {"payload", {{"content", "/implement"}, {"session_id", "plan"}}}});
  Json answer = side.Answer("m2");
  // What the sidecar had said when the answer came, and the session files then.
  auto lines = side.Lines();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(place.home.path() / ".quorvane" / "sessions")) files.push_back(e.path());
  hold->Release();

  ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
  std::string next;
  for (const auto& l : lines) {
    if (l.value("type", "") == "response" && l.value("id", Json()) == Json("m2")) break;
    if (l.value("type", "") != "chat_update" || !l.contains("payload")) continue;
    const Json& p = l["payload"];
    if (p.contains("message") &&
        p["message"].value("content", "").starts_with("🚀 **Implementation Session Started**")) {
      next = p.value("session_id", "");
    }
  }
  ASSERT_FALSE(next.empty()) << "the answer came before the hand-over's session";
  EXPECT_NE(next, "plan");
  EXPECT_NE(std::find(files.begin(), files.end(), place.home.path() / ".quorvane" / "sessions" / (next + ".json")),
            files.end());
}

}  // namespace
}  // namespace quorvane::cmd
