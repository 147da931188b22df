/*
 * Checks the queue of messages waiting for a session and the notes kept in session memory. The
 * queue tests go through MessageQueue, which works on a SessionManager over a temporary folder,
 * and several then read the session's JSON file back, so they see the saved state and not only the
 * returned values. The memory tests call LooksLikeSecret directly, or AppendSessionMemory and then
 * look for the Markdown file under a temporary home.
 */
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "agent/session/memory.hpp"
#include "agent/session/queue.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "support/fixtures.hpp"

namespace quorvane::agent::session {
namespace {

using protocol::QueuedMessage;

TEST(MessageQueue, DeliveryNormalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {{"steer", "steer"}, {"  STEER ", "steer"}, {"Steer", "steer"}, {"", "queue"},
               {"later", "queue"}, {"Queue", "queue"},    {"steer!", "queue"}};
  // Case and surrounding blanks do not matter, but the word must match in full: "steer!" falls
  // back to "queue", as empty text does.
  for (const auto& c : cases) EXPECT_EQ(NormalizeQueuedMessageDelivery(c.in), c.want) << "'" << c.in << "'";
}

TEST(MessageQueue, DeliveryOrder) {
  auto msgs = [](std::string spec) {
    std::vector<QueuedMessage> out;
    for (size_t i = 0; i < spec.size(); ++i) {
      QueuedMessage m;
      // The ID keeps the letter and the original position, so "qsqs" becomes q0 s1 q2 s3, and the
      // result s1 s3 q0 q2 shows that messages of one kind keep their order.
      m.ID = std::string(1, spec[i]) + std::to_string(i);
      m.Delivery = spec[i] == 's' ? "steer" : spec[i] == 'S' ? " STEER " : "queue";
      out.push_back(m);
    }
    return out;
  };
  auto ids = [](const std::vector<QueuedMessage>& v) {
    std::string s;
    for (const auto& m : v) s += m.ID + " ";
    return s;
  };
  struct Case {
    std::string spec, want;
  } cases[] = {{"", ""}, {"s", "s0 "}, {"qsqs", "s1 s3 q0 q2 "}, {"qqS", "S2 q0 q1 "}, {"ss", "s0 s1 "}};
  for (const auto& c : cases) EXPECT_EQ(ids(OrderQueuedMessagesForDelivery(msgs(c.spec))), c.want) << c.spec;
}

// Members are built in the order they are declared: the store needs the folder's path and the
// queue needs the store, so the three must stay in this order.
class QueueTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  SessionManager store_{dir_.path()};
  MessageQueue queue_{store_};
  // Reads the disk and bypasses store_, so a change held only in memory does not show. A missing
  // file and one that does not decode both give nullopt.
  std::optional<SessionData> File(const std::string& id) {
    auto text = platform::ReadFile(dir_ / (id + ".json"));
    if (!text) return std::nullopt;
    auto d = DecodeSessionData(*text);
    return d ? std::optional<SessionData>(*d) : std::nullopt;
  }
};

TEST_F(QueueTest, QueueingCreatesTheSessionAndKeepsTheText) {
  EXPECT_FALSE(queue_.EnqueueUserMessage("s_new", "r1", "   ", "cli"));
  EXPECT_FALSE(store_.GetSession("s_new"));

  std::vector<protocol::ContextFileAttachment> files{{"a.go", "a.go", "file", 3, "", "", ""}};
  auto m = queue_.EnqueueUserMessage("s_new", "r1", "  hello  ", "telegram", files);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "  hello  ");
  EXPECT_EQ(m->SessionID, "s_new");
  EXPECT_EQ(m->RunID, "r1");
  EXPECT_EQ(m->Via, "telegram");
  EXPECT_EQ(m->Delivery, "queue");
  EXPECT_EQ(m->ContextFiles, files);
  EXPECT_EQ(m->ID.size(), 36u);
  EXPECT_GT(m->Timestamp, 0);
  EXPECT_EQ(m->UpdatedAt, 0);
  auto f = File("s_new");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MessageQueue, std::vector<QueuedMessage>{*m});
}

TEST_F(QueueTest, DrainDeliversSteeredFirstAndEmptiesTheFile) {
  for (auto [text, steer] : {std::pair{"q1", false}, {"s1", true}, {"q2", false}, {"s2", true}}) {
    auto m = steer ? queue_.SteerQueuedMessage("s", "", text, "cli") : queue_.EnqueueUserMessage("s", "", text, "cli");
    ASSERT_TRUE(m);
  }
  std::vector<std::string> got;
  for (const auto& m : queue_.DrainQueuedMessages("s")) got.push_back(m.Text);
  EXPECT_EQ(got, (std::vector<std::string>{"s1", "s2", "q1", "q2"}));
  EXPECT_TRUE(queue_.DrainQueuedMessages("s").empty());
  auto text = platform::ReadFile(dir_ / "s.json");
  ASSERT_TRUE(text);
  // An emptied queue drops the member from the file altogether instead of leaving an empty list.
  EXPECT_EQ(text->find("message_queue"), std::string::npos);
  EXPECT_TRUE(queue_.DrainQueuedMessages("unknown").empty());
}

// Running the queue: each message is taken out only when it runs (the others stay
// saved), a message queued meanwhile runs in its turn, and a failed run is reported and
// the next one runs, so the queue ends empty.
TEST_F(QueueTest, RunQueuedTakesOneAtATimeAndGoesOnAfterAFailure) {
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(queue_.EnqueueUserMessage("s", "", text, "cli"));
  std::vector<std::string> ran, failed;
  queue_.RunQueued(
      "s",
      [&](const QueuedMessage& m) -> base::Status {
        ran.push_back(m.Text);
        if (m.Text == "a") {
          // What the others see while "a" runs: it is out, the rest still saved.
          auto f = File("s");
          EXPECT_TRUE(f && f->MessageQueue.size() == 2u);
          // This call comes from inside the running callback, so RunQueued must not hold a lock it
          // needs, and must look at the queue again after each message: this one is picked before
          // "b" and "c".
          EXPECT_TRUE(queue_.SteerQueuedMessage("s", "", "steered meanwhile", "cli"));
        }
        if (m.Text == "b") return base::Fail("model down");
        return base::Ok();
      },
      [&](const QueuedMessage& m, const base::Error& e) { failed.push_back(m.Text + ": " + e.message()); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "steered meanwhile", "b", "c"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"b: model down"}));
  EXPECT_FALSE(queue_.HasQueuedMessages("s"));
  auto f = File("s");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->MessageQueue.empty());
  // The first function fails on purpose: if it were called for this unknown session, its error
  // would reach the second function and fail the test.
  queue_.RunQueued(
      "unknown", [](const QueuedMessage&) { return base::Status(base::Fail("never")); },
      [](const QueuedMessage&, const base::Error&) { ADD_FAILURE() << "nothing to run"; });
}

TEST_F(QueueTest, DrainingAnEmptyQueueWritesNothing) {
  store_.CreateSessionWithID("s_empty");
  // With the file gone while the session is still in memory, a save made by the drain would show
  // as a new file.
  std::filesystem::remove(dir_ / "s_empty.json");
  EXPECT_TRUE(queue_.DrainQueuedMessages("s_empty").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s_empty.json"));
}

TEST_F(QueueTest, EditAndDelete) {
  auto a = *queue_.EnqueueUserMessage("s", "", "a", "cli");
  auto b = *queue_.EnqueueUserMessage("s", "", "b", "cli");
  auto c = *queue_.SteerQueuedMessage("s", "", "c", "cli");

  // Refused in turn: blank text, a blank id, an id not in the queue, and a session that does not
  // exist.
  EXPECT_FALSE(queue_.UpdateQueuedMessage("s", b.ID, "  "));
  EXPECT_FALSE(queue_.UpdateQueuedMessage("s", " ", "x"));
  EXPECT_FALSE(queue_.UpdateQueuedMessage("s", "nope", "x"));
  EXPECT_FALSE(queue_.UpdateQueuedMessage("ghost", b.ID, "x"));
  auto edited = queue_.UpdateQueuedMessage("s", b.ID, " B ");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Text, " B ");
  EXPECT_EQ(edited->Timestamp, b.Timestamp);
  EXPECT_GT(edited->UpdatedAt, 0);
  EXPECT_EQ(edited->Delivery, "queue");

  EXPECT_FALSE(queue_.DeleteQueuedMessage("s", "nope"));
  EXPECT_FALSE(queue_.DeleteQueuedMessage("s", ""));
  EXPECT_TRUE(queue_.DeleteQueuedMessage("s", b.ID));
  auto f = File("s");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->MessageQueue.size(), 2u);
  // The file still lists a before c although c is steered: delivery order is worked out when
  // messages are taken out, not when they are stored.
  EXPECT_EQ(f->MessageQueue[0].ID, a.ID);
  EXPECT_EQ(f->MessageQueue[1].ID, c.ID);
}

TEST_F(QueueTest, QueueSurvivesARestart) {
  auto m = queue_.EnqueueUserMessage("s_keep", "", "wait for me", "cli");
  ASSERT_TRUE(m);
  // A second store over the same folder plays the restarted process; it knows the message only
  // from the file.
  SessionManager again(dir_.path());
  MessageQueue q2(again);
  auto drained = q2.DrainQueuedMessages("s_keep");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], *m);
}

// --- session memory -----------------------------------------------------------------

TEST(SessionMemory, SecretWords) {
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"the api key is here", false},  // words apart
      {"set API_KEY now", true},
      {"an apikey", true},
      {"api-key", true},
      {"my Secretary", true},
      {"a token budget of 4000", true},
      {"tokens used: 12", true},
      {"PASSWORD", true},
      {"passwd file", true},
      {"Bearer abcdefghijklmnop", true},
      {"Bearer abcdefghijklmno", false},  // 15 characters
      {"sk-" + std::string(20, 'a'), true},
      {"sk-" + std::string(19, 'a'), false},
      {"ghp_" + std::string(20, '1'), true},
      {"glpat-" + std::string(10, 'x') + "_-" + std::string(8, 'y'), true},
      {"refactored the parser and added tests", false},
  };
  // Words count in either case and inside longer ones, as "secret" in "Secretary". Key forms need
  // a minimum length: 16 characters after "Bearer " and 20 after "sk-", where 19 pass as harmless;
  // the glpat case reaches 20 as 10 + 2 + 8.
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecret(c.text), c.secret) << c.text;
}

class SessionMemoryTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::TempDir ws_{"qv-ws"};
  std::filesystem::path File(const std::string& id) {
    return home_.ProductDir() / "session-memory" / paths::GetWorkspaceHash(ws_.path()) / (id + ".md");
  }
};

TEST_F(SessionMemoryTest, LengthLimitAndEntryForm) {
  // The text is 182 characters long but 179 once trimmed, one short of the 180 that are written
  // below, so the length counts after trimming. Skipping a short text is a success, not an error.
  std::string short_text = "  " + std::string(179, 'x') + "\n";
  ASSERT_TRUE(AppendSessionMemory(ws_.path(), "s_1", "run-1", "assistant_final", short_text));
  EXPECT_FALSE(std::filesystem::exists(File("s_1")));

  std::string body(180, 'y');
  ASSERT_TRUE(AppendSessionMemory(ws_.path(), "s_1", "run-1", "assistant_final", "\n " + body + " \n"));
  ASSERT_TRUE(AppendSessionMemory(ws_.path(), "s_1", "", "context_condensed", body));
  auto text = platform::ReadFile(File("s_1"));
  ASSERT_TRUE(text);
  // Group 1 is the time zone, 2 the run and 3 the source. The body follows directly and ends in
  // one newline, so the blanks around the first text must be gone; an empty run id still gets its
  // line.
  std::regex entry(
      "\n\n## \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n\n- run: `([^`]*)`\n- source: `([a-z_]+)`\n\n" +
      body + "\n");
  auto it = std::sregex_iterator(text->begin(), text->end(), entry);
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[2], "run-1");
  EXPECT_EQ((*it)[3], "assistant_final");
  ++it;
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[2], "");
  EXPECT_EQ((*it)[3], "context_condensed");
  EXPECT_EQ(std::distance(std::sregex_iterator(text->begin(), text->end(), entry), std::sregex_iterator()), 2);
  EXPECT_EQ(platform::FileMode(File("s_1")).value_or(0), 0600u);
}

TEST_F(SessionMemoryTest, NothingIsWrittenForSecretsOrWithoutASession) {
  // Well above 180 characters, so only the word "token" can keep it out.
  std::string secret = "We stayed under the token budget. " + std::string(500, 'z');
  ASSERT_TRUE(AppendSessionMemory(ws_.path(), "s_2", "r", "assistant_final", secret));
  ASSERT_TRUE(AppendSessionMemory(ws_.path(), "", "r", "assistant_final", std::string(300, 'a')));
  EXPECT_FALSE(std::filesystem::exists(File("s_2").parent_path()));
  // An id that is a path is an error, while the empty id above is a quiet success.
  EXPECT_FALSE(AppendSessionMemory(ws_.path(), "../x", "r", "assistant_final", std::string(300, 'a')));
  EXPECT_FALSE(std::filesystem::exists(File("x")));
}

}  // namespace
}  // namespace quorvane::agent::session
