/*
 * Drives RunPrompt against a scripted daemon inside the test process and checks the text handed to
 * the output callback, the returned status and the requests the daemon recorded. A run sends
 * create_session, then chat_message, and prints the events it receives until the reply to the chat
 * arrives. The scripts cover a normal reply, an error, a dropped connection and two runs at once,
 * while one test dials a port where no daemon listens.
 */
#include "tui/prompt.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/websocket.hpp"
#include "support/fake_daemon.hpp"
#include "tui/daemon_client.hpp"

namespace quorvane::tui {
namespace {

using json = nlohmann::ordered_json;
namespace ws = platform::ws;

// A daemon stand-in that answers create_session (an error for the session "refused")
// and answers a chat_message with what `on_chat` returns (the reply last, under the
// chat's id).
class FakeDaemon : public test::FakeDaemon {
 public:
  explicit FakeDaemon(Script on_chat)
      : test::FakeDaemon([on_chat = std::move(on_chat)](const json& req) -> std::vector<json> {
          std::string type = req.value("type", "");
          if (type == "create_session") {
            // The request's id is echoed so the client can match the reply, and its payload goes
            // back unchanged, session_id included.
            json reply = {{"id", req["id"]}, {"type", "session_created"}, {"payload", req["payload"]}};
            if (req["payload"].value("session_id", "") == "refused") reply["error"] = "no such workspace";
            return {reply};
          }
          if (type == "chat_message") return on_chat(req);
          // Other request types get no answer, so a client that waited for one would hang.
          return {};
        }) {}
};

// The event has no top-level id, which sets it apart from a reply. It copies the chat's session_id
// so a client can tell whose message it is.
json Update(const json& req, const std::string& msg_id, const std::string& content) {
  return {{"type", "chat_update"},
          {"payload",
           {{"session_id", req["payload"]["session_id"]},
            {"message", {{"id", msg_id}, {"role", "assistant"}, {"content", content}}}}}};
}

// Parentheses matter here: with braces the string would hold two characters, '@' (code 64) and
// '-', not 64 dashes.
const std::string kRule(64, '-');

TEST(RunPromptTest, StreamsTheChatAndEndsAtItsReply) {
  FakeDaemon d([](const json& req) {
    return std::vector<json>{
        {{"type", "tool_lifecycle"},
         {"payload", {{"session_id", req["payload"]["session_id"]}, {"tool_name", "write_file"},
                      {"args_summary", "path=hello.txt"}, {"status", "completed"}}}},
        Update(req, "a1", "Wrote hello.txt."),
        {{"id", req["id"]}, {"type", "response"}, {"payload", {{"ok", true}}}},
    };
  });
  std::string out;
  auto st = RunPrompt(base::Context::Background(), {.server_addr = d.Addr(), .session_id = "s1"}, "write it",
                      [&](std::string_view s) { out += s; });
  ASSERT_TRUE(st) << st.error().message();
  // The argument summary "path=hello.txt" is shortened to the bare path, and a newline is added
  // after the message so the closing rule starts on its own line.
  EXPECT_EQ(out, "\n[Edited] Changed \u2022 hello.txt \u2022 completed\nWrote hello.txt.\n" + kRule + "\n");
  auto reqs = d.Requests();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["type"], "create_session");
  EXPECT_EQ(reqs[1]["type"], "chat_message");
  EXPECT_EQ(reqs[1]["payload"]["content"], "write it");
  EXPECT_EQ(reqs[1]["payload"]["via"], "cli");
  std::string id0 = reqs[0]["id"], id1 = reqs[1]["id"];
  // Request ids are this prefix plus a counter. The test takes the first number as it finds it and
  // expects the next one: after "cli-4321-7" must come "cli-4321-8".
  std::string prefix = "cli-" + std::to_string(ws::CurrentProcess()) + "-";
  // rfind with position 0 is a starts-with test. It must be fatal, because the substr below relies
  // on the prefix being there.
  ASSERT_EQ(id0.rfind(prefix, 0), 0u) << id0;
  EXPECT_EQ(id1, prefix + std::to_string(std::stoul(id0.substr(prefix.size())) + 1));
}

TEST(RunPromptTest, FailuresReadAsTheDaemonSaidThem) {
  FakeDaemon d([](const json& req) -> std::vector<json> {
    std::string content = req["payload"]["content"];
    if (content == "fail") return {{{"id", req["id"]}, {"type", "response"}, {"error", "model unavailable"}}};
    // The plain string "close" ends the connection after the partial message, so the run sees an
    // event but no reply.
    if (content == "hang up") return {Update(req, "a", "partial"), "close"};
    return {};
  });
  struct Case {
    std::string session;
    std::string prompt;
    std::string want;
  };
  // The "refused" session fails at create_session, so its prompt "x" needs no scripted answer.
  const Case cases[] = {
      {"s", "fail", "model unavailable"},
      {"s", "hang up", "daemon connection closed before response"},
      {"refused", "x", "no such workspace"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto st = RunPrompt(base::Context::Background(), {.server_addr = d.Addr(), .session_id = c.session}, c.prompt,
                        [&](std::string_view s) { out += s; });
    ASSERT_FALSE(st) << c.prompt;
    // Exact equality also shows that the daemon's own error text comes through with no prefix
    // added.
    EXPECT_EQ(st.error().message(), c.want) << c.prompt;
  }
}

TEST(RunPromptTest, NoDaemonAndBadAddresses) {
  // A port nothing listens on: take one and let it go.
  uint16_t port;
  {
    auto s = ws::Server::Listen({}, {});
    ASSERT_TRUE(s);
    // The port number is copied out before the block ends, where the server is destroyed and the
    // port released.
    port = (*s)->port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto st = RunPrompt(base::Context::Background(), {.server_addr = addr}, "hi", [](std::string_view) {});
  ASSERT_FALSE(st);
  // Only the start and end of the message are compared, since the reason between them comes from
  // the failed connection and can differ by platform.
  EXPECT_EQ(st.error().message().rfind("connect to daemon " + addr + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("(start it with `quorvane daemon start`)")) << st.error().message();
  // In order: no colon, empty port, empty host, port above 65535, no colon after the bracketed
  // host, and letters after the port digits.
  for (const char* bad : {"localhost", "localhost:", ":5555", "host:99999", "[::1]5555", "h:12ab"}) {
    auto c = DaemonClient::Dial(base::Context::Background(), bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_NE(c.error().message().find("want host:port"), std::string::npos) << bad;
  }
}

TEST(RunPromptTest, TwoConcurrentRunsEachSeeTheirOwnSession) {
  // The daemon sends every event to every client, as a hub does.
  std::atomic<int> chats{0};
  FakeDaemon d([&](const json& req) {
    ++chats;
    std::string session = req["payload"]["session_id"];
    return std::vector<json>{Update(req, "m-" + session, "answer for " + session),
                             {{"id", req["id"]}, {"type", "response"}, {"payload", json::object()}}};
  });
  // Each thread writes its own string and status, and the main thread reads them after both joins,
  // so they need no lock.
  std::string out_a, out_b;
  base::Status st_a, st_b;
  std::thread a([&] {
    st_a = RunPrompt(base::Context::Background(), {.server_addr = d.Addr(), .session_id = "A", .jsonl = true}, "x",
                     [&](std::string_view s) { out_a += s; });
  });
  std::thread b([&] {
    st_b = RunPrompt(base::Context::Background(), {.server_addr = d.Addr(), .session_id = "B", .jsonl = true}, "y",
                     [&](std::string_view s) { out_b += s; });
  });
  a.join();
  b.join();
  ASSERT_TRUE(st_a && st_b);
  EXPECT_EQ(chats, 2);
  auto reqs = d.Requests();
  // Two runs send two requests each. Their order can interleave, so the ids go into a set and are
  // not compared by position.
  ASSERT_EQ(reqs.size(), 4u);
  std::set<std::string> ids;
  for (const auto& r : reqs) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u) << "two clients of one process shared a request id";
  EXPECT_NE(out_a.find("answer for A"), std::string::npos);
  // Both answers reach both clients, so this fails if a run prints events without checking their
  // session_id.
  EXPECT_EQ(out_a.find("answer for B"), std::string::npos);
  EXPECT_NE(out_b.find("answer for B"), std::string::npos);
  EXPECT_EQ(out_b.find("answer for A"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::tui
