/*
 * Feeds StreamChat a scripted queue of JSON envelopes and compares the text it writes, the status
 * it returns and the replies it sends with exact expectations. The Stream helper supplies both
 * ends: one callback pops envelopes until none are left, the other gathers the output. Everything
 * runs synchronously, so the order of the queue is the order in which StreamChat sees the
 * envelopes. The tests cover text and JSON output, error replies, an early close, the matching of
 * ids and the questions a session asks during a run.
 */
#include "tui/stream.hpp"

#include <deque>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::tui {
namespace {

using json = nlohmann::ordered_json;

// Status and text are kept side by side because a failed run may already have printed something,
// and the tests check both.
struct Run {
  base::Status status;
  std::string out;
};

// Streams `envs`; after the last one the connection counts as closed.
Run Stream(std::deque<json> envs, const json& chat_id, StreamOptions opts) {
  Run r;
  r.status = StreamChat(
      [&]() -> base::Result<std::optional<json>> {
        // An empty optional is a successful read that says the connection has closed. StreamChat
        // itself turns it into an error when no matching response came first.
        if (envs.empty()) return std::optional<json>();
        // Copied before the pop, since pop_front destroys the element that front() refers to.
        json e = envs.front();
        envs.pop_front();
        return std::optional<json>(e);
      },
      [&](std::string_view s) { r.out += s; }, chat_id, opts);
  return r;
}

json Update(const std::string& session, const std::string& id, const std::string& content) {
  // Nested braces become a JSON object when every element is a pair that starts with a string;
  // otherwise they become an array.
  return json{{"type", "chat_update"},
              {"payload", {{"session_id", session}, {"message", {{"id", id}, {"role", "assistant"}, {"content", content}}}}}};
}

// The parentheses matter: with braces the initializer-list constructor would win and give a string
// of two characters.
const std::string kRule(64, '-');

TEST(StreamChatTest, TextModeShowsOwnSessionThenTheMarkdown) {
  std::deque<json> envs = {
      Update("s1", "m1", "Hello **world**"),
      Update("other", "x", "not mine"),
      json{{"type", "tool_lifecycle"}, {"payload", {{"session_id", "other"}, {"tool_name", "grep"}}}},
      Update("s1", "m2", "Hi"),
      json{{"id", "12"}, {"type", "response"}, {"payload", {{"ok", true}}}},
  };
  // The chat id is the number 12 while the response carries the text "12". Without a match across
  // the types the queue would run dry and the status would be an error.
  auto r = Stream(envs, 12, {.session_id = "s1"});
  ASSERT_TRUE(r.status);
  // The answer shows once, as it streamed; a rule ends the run.
  EXPECT_EQ(r.out, "Hello **world**\n\nHi\n" + kRule + "\n");
}

TEST(StreamChatTest, JsonModesErrorsAndEarlyClose) {
  const json reply_ok = {{"id", 2}, {"type", "response"}, {"payload", json::object()}};
  const json reply_err = {{"id", 2}, {"type", "response"}, {"error", "session busy"}};
  const json queued = {{"type", "message_queued"}};
  struct Case {
    const char* name;
    std::deque<json> envs;
    StreamOptions opts;
    // Compared for failing cases too, so whatever was printed before the error is pinned as well.
    std::string want_out;
    std::string want_err;  // empty: success
  };
  // With jsonl each envelope is written at once as a compact line; with json they are gathered and
  // written as one indented array when the response arrives. Hence "both" prints the lines first,
  // an error reply still prints its array, and an early close under json prints nothing. In text
  // mode the closing rule appears only after a successful response.
  const std::vector<Case> cases = {
      {"jsonl", {queued, reply_ok}, {.jsonl = true}, queued.dump() + "\n" + reply_ok.dump() + "\n", ""},
      {"json", {queued, reply_ok}, {.json = true}, json::array({queued, reply_ok}).dump(2) + "\n", ""},
      {"both", {queued, reply_ok}, {.json = true, .jsonl = true},
       queued.dump() + "\n" + reply_ok.dump() + "\n" + json::array({queued, reply_ok}).dump(2) + "\n", ""},
      {"queued only", {queued, reply_ok}, {}, "\n[queue] Message queued for the active run.\n\n" + kRule + "\n", ""},
      {"error reply", {queued, reply_err}, {}, "\n[queue] Message queued for the active run.\n", "session busy"},
      {"error reply json", {reply_err}, {.json = true}, json::array({reply_err}).dump(2) + "\n", "session busy"},
      {"early close", {queued}, {}, "\n[queue] Message queued for the active run.\n",
       "daemon connection closed before response"},
      {"early close json", {queued}, {.json = true}, "", "daemon connection closed before response"},
  };
  for (const auto& c : cases) {
    auto r = Stream(c.envs, 2, c.opts);
    EXPECT_EQ(r.out, c.want_out) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.status) << c.name;
    } else {
      // ASSERT leaves the test here, so error() is not reached on a status that holds success.
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().message(), c.want_err) << c.name;
    }
  }
}

TEST(StreamChatTest, IdsMatchAsNumbersOrTexts) {
  EXPECT_TRUE(IdsEqual(12, "12"));
  EXPECT_TRUE(IdsEqual("cli-1-2", "cli-1-2"));
  EXPECT_FALSE(IdsEqual(12, 13));
  // Null matches nothing, not even another null, so two missing ids do not pair up.
  EXPECT_FALSE(IdsEqual(nullptr, nullptr));
  EXPECT_FALSE(IdsEqual(json::object(), "12"));
}

TEST(StreamChatTest, QuestionsOfTheSessionAreShownAndAnswered) {
  json choice = {{"id", "choice-1"}, {"type", "ask_user_choice"},
                 {"payload", {{"session_id", "s"}, {"question", "Run \x1b[2Jrm?"}, {"choices", {"Yes", "Always", "No"}}}}};
  // A numeric id reaches the respond callback as text: 7 comes back as "7".
  json edit = {{"id", 7}, {"type", "propose_edit"},
               {"payload", {{"session_id", "s"}, {"tool", "write_file"}, {"path", "a.txt"}, {"description", "create"}}}};
  json ask = {{"id", "req-2"}, {"type", "ask_user"}, {"payload", {{"session_id", "s"}, {"question", "Name?"}}}};
  // This envelope and the next two must get no reply: one names another session, one names no
  // session, and one has no id to answer to.
  json foreign = {{"id", "req-3"}, {"type", "ask_user"}, {"payload", {{"session_id", "other"}, {"question", "x"}}}};
  json unnamed = {{"id", "req-4"}, {"type", "ask_user"}, {"payload", {{"question", "y"}}}};
  json no_id = {{"type", "ask_user"}, {"payload", {{"session_id", "s"}, {"question", "z"}}}};
  json done = {{"id", "c"}, {"type", "response"}, {"payload", json::object()}};

  std::vector<std::pair<std::string, json>> sent;
  StreamOptions opts{.session_id = "s", .terminal = true,
                     .respond = [&](const std::string& id, const std::string& type, const json& payload) {
                       EXPECT_EQ(type, "response");
                       sent.emplace_back(id, payload);
                       return base::Ok();
                     }};
  // No approver: every question of the session is refused, the rest left alone.
  auto r = Stream({choice, edit, ask, foreign, unnamed, no_id, done}, "c", opts);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(sent.size(), 3u);
  // The refusal is the zero-based index of "No": Yes is 0, Always 1, No 2, although the printed
  // list numbers it 3. The other two kinds are refused with an object and with plain text.
  EXPECT_EQ(sent[0], (std::pair<std::string, json>{"choice-1", 2}));
  EXPECT_EQ(sent[1], (std::pair<std::string, json>{"7", {{"decision", "rejected"}}}));
  EXPECT_EQ(sent[2], (std::pair<std::string, json>{"req-2", "no"}));
  EXPECT_EQ(r.out,
            // A line holding a control is shown quoted, escaped, as every front end shows it.
            "\n[approval] \"Run \\x1b[2Jrm?\"\n           1. Yes\n           2. Always\n           3. No\n"
            "\n[approval] write_file a.txt - create\n"
            "\n[approval] Name?\n"
            "\n" + kRule + "\n");

  // An approver's answers go back as given; JSON modes print no approval lines.
  sent.clear();
  // The respond callback still refers to the same vector, which is why it was emptied before this
  // second run.
  opts.jsonl = true;
  opts.approve = [](const ApprovalRequest& q) -> json {
    return q.kind == ApprovalKind::kAskUserChoice ? json(0) : json("yes");
  };
  r = Stream({choice, ask, done}, "c", opts);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, 0);
  EXPECT_EQ(sent[1].second, "yes");
  EXPECT_EQ(r.out.find("[approval]"), std::string::npos) << r.out;

  // Without a "No" among the choices the refusal is no valid index.
  ApprovalRequest q{.kind = ApprovalKind::kAskUserChoice, .choices = {"Yes", "Maybe"}};
  EXPECT_EQ(RefusalFor(q), -1);
}

}  // namespace
}  // namespace quorvane::tui
