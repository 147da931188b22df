// The transcript runner: a transcript that matches passes, and each kind of mismatch
// is reported against its line.
#include "support/transcript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"

using namespace quorvane;
using protocol::RPCMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

// Answers "ping" with "pong" and a fresh id and time, "echo" with the envelope itself,
// "twice" with two lines, and a line that does not decode with its error.
void Echo(rpc::Transport& end) {
  // Each connection counts its own pings, so a new transcript starts at "r-1" again and expected
  // ids can be written down in advance.
  int next = 0;
  // Run keeps this thread until the connection ends. A line that does not decode arrives here as
  // an error, so it can be answered and the loop goes on.
  auto st = end.Run(base::Context::Background(), [&](base::Result<RPCMessage> m) {
    if (!m) {
      EXPECT_TRUE(end.Send(RPCMessage{{}, "bad", {}, m.error().message()}));
    } else if (m->Type == "ping") {
      ++next;
      // The first ping gives {"n":1,"at":170001}, the second {"n":2,"at":170002}.
      std::string payload = R"({"n":)" + std::to_string(next) + R"(,"at":17000)" + std::to_string(next) + "}";
      // The id is raw JSON, so a string id carries its own quotes; a number would have none.
      EXPECT_TRUE(end.Send(RPCMessage{{"\"r-" + std::to_string(next) + "\""}, "pong", {payload}, ""}));
    } else if (m->Type == "twice") {
      // Both answers carry the id of the request, so only their type tells them apart.
      EXPECT_TRUE(end.Send(RPCMessage{m->ID, "one", {}, ""}));
      EXPECT_TRUE(end.Send(RPCMessage{m->ID, "two", {}, ""}));
    } else {
      EXPECT_TRUE(end.Send(*m));
    }
  });
  EXPECT_TRUE(st);
}

}  // namespace

TEST(Transcript, MatchingTranscriptPassesWithCapturedIds) {
  // The first expected pong captures "r-1" under the name `first`, and later steps put it back,
  // even inside a payload. In send_text the placeholder has no quotes around it because the
  // captured id brings its own. The unnamed <id> works the same way for the second pong, which the
  // literal "r-2" at the end confirms.
  const char* text = R"({"comment": "ids and times are captured or skipped"}
{"send": {"type":"ping"}}
{"expect": {"id":"<id:first>","type":"pong","payload":{"n":1,"at":"<time>"}}}
{"send": {"id":"<id:first>","type":"echo","payload":[1,"<id:first>"]}}
{"expect": {"id":"<id:first>","type":"echo","payload":[1,"r-1"]}}
{"send_text": "{\"id\":<id:first>,\"type\":3}"}
{"expect": {"type":"bad","error":"type: expected string"}}

{"send": {"type":"ping"}}
{"expect": {"id":"<id>","type":"pong","payload":{"n":2,"at":"<time>"}}}
{"send": {"id":"<id>","type":"echo"}}
{"expect": {"id":"r-2","type":"echo"}}
)";
  EXPECT_THAT(test::PlayTranscript(text, Echo), IsEmpty());
}

TEST(Transcript, MismatchesAreReportedAgainstTheirLine) {
  // Lines are counted from 1 within each text. Keys are compared in order as well as by value, so
  // an object with the same members in another order is a mismatch. Each case plays against a
  // fresh Echo, which is why its first ping can be relied on to give "r-1".
  struct Case {
    std::string name;
    std::string text;
    std::string failure;
  } cases[] = {
      {"other value", R"({"send": {"type":"echo","payload":{"a":1}}}
{"expect": {"type":"echo","payload":{"a":2}}})",
       "line 2: payload.a: expected 2"},
      {"keys in another order", R"({"send": {"id":1,"type":"echo"}}
{"expect": {"type":"echo","id":1}})",
       "line 2: type: expected key \"type\" here, got \"id\""},
      {"missing key", R"({"send": {"type":"echo"}}
{"expect": {"type":"echo","error":"x"}})",
       "line 2: the line: key \"error\" is missing"},
      {"extra key", R"({"send": {"type":"echo","error":"x"}}
{"expect": {"type":"echo"}})",
       "line 2: the line: unexpected key \"error\""},
      {"named id changes", R"({"send": {"type":"ping"}}
{"expect": {"id":"<id:a>","type":"pong","payload":{"n":1,"at":"<time>"}}}
{"send": {"type":"ping"}}
{"expect": {"id":"<id:a>","type":"pong","payload":{"n":2,"at":"<time>"}}})",
       "line 4: id: <id:a> was \"r-1\" before, now \"r-2\""},
      {"id not captured", R"({"send": {"id":"<id:never>","type":"echo"}})", "line 1: <id:never> was not captured yet"},
      {"line not expected", R"({"send": {"id":1,"type":"twice"}}
{"expect": {"id":1,"type":"one"}})",
       "unexpected line after the last step: {\"id\":1,\"type\":\"two\"}"},
      {"not a step", R"({"send": {"type":"echo"}, "expect": {}})", "line 1: a step is one JSON object with one key"},
      {"unknown step", R"({"sned": {"type":"echo"}})", "line 1: unknown step \"sned\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failures = test::PlayTranscript(c.text, Echo);
    ASSERT_FALSE(failures.empty());
    // Only the first failure is compared; one mismatch may bring others after it.
    EXPECT_THAT(failures.front(), HasSubstr(c.failure));
  }
}

TEST(Transcript, AMissingLineFailsAfterTheWait) {
  // Nothing is sent, so Echo stays silent and the test takes about as long as the wait, which is
  // therefore kept short.
  auto failures = test::PlayTranscript(R"({"expect": {"type":"never"}})", Echo, 20ms);
  EXPECT_THAT(failures, ElementsAre(HasSubstr("line 1: nothing came back; expected {\"type\":\"never\"}")));
}

TEST(Transcript, ClientsHaveConnectionsOfTheirOwnAndRacingLinesMatchInAnyOrder) {
  // Each client's end echoes on its own; client 2's "twice" answers race in no order
  // the transcript can rely on.
  auto serve = [](const std::vector<rpc::MemoryTransport*>& ends) {
    // Echo blocks until its connection ends, so each one needs a thread. Served one after another,
    // client 2 would get no answer while the first connection is open.
    std::vector<std::thread> loops;
    for (auto* end : ends) loops.emplace_back([end] { Echo(*end); });
    for (auto& t : loops) t.join();
  };
  // Client 2 sends first but is read second, which works because each connection keeps its own
  // lines. The expect_any list names "two" before "one", the reverse of the order Echo sends them
  // in, and still has to match.
  const char* text = R"({"send": {"id":1,"type":"echo"}, "client": 2}
{"send": {"id":2,"type":"echo"}}
{"expect": {"id":2,"type":"echo"}}
{"expect": {"id":1,"type":"echo"}, "client": 2}
{"send": {"id":3,"type":"twice"}, "client": 2}
{"expect_any": [{"id":3,"type":"two"}, {"id":3,"type":"one"}], "client": 2}
)";
  EXPECT_THAT(test::PlayClientsTranscript(text, serve), IsEmpty());

  // "two" finds its entry but "one" does not, since the list has "three" in its place; each
  // received line needs an entry of its own.
  auto failures = test::PlayClientsTranscript(R"({"send": {"id":3,"type":"twice"}, "client": 2}
{"expect_any": [{"id":3,"type":"two"}, {"id":3,"type":"three"}], "client": 2})",
                                              serve);
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures.front(), HasSubstr("line 2: no listed envelope matches"));
}
