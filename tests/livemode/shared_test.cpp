// What both messenger bots share: the approval question board and the session inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/answer_slot.hpp"
#include "base/task_group.hpp"
#include "livemode/questions.hpp"
#include "livemode/queue.hpp"

namespace quorvane::livemode {
namespace {

using namespace std::chrono_literals;
using Board = QuestionBoard<std::string, std::string>;

// Asks on `board` in a task; `asked` gets the question's id as its send begins; it is
// shown in the message "m<id>". With `showing`, the send waits until that slot is filled.
base::TaskHandle AskInTask(base::TaskGroup& tasks, Board& board, const std::string& key, const std::string& owner,
                           base::AnswerSlot& asked, std::optional<base::Result<std::string>>& result,
                           base::AnswerSlot* showing = nullptr) {
  return tasks.Spawn("ask", [&board, key, owner, &asked, &result, showing](const base::Context& ctx) {
    result = board.Ask(
        ctx, key, owner, "@" + owner,
        [&](uint64_t id) -> base::Result<std::vector<std::string>> {
          asked.Put(std::to_string(id));
          if (showing) (void)showing->Wait(ctx);
          return std::vector<std::string>{"m" + std::to_string(id)};
        },
        "replaced");
  });
}

TEST(QuestionBoard, WhoMayAnswer) {
  auto anyone_allowed = [](const std::string& user) { return user == "allowed"; };
  struct Case {
    const char* name;
    std::string owner;
    std::string presser;
    bool answers;
  } cases[] = {
      {"the owner answers", "u1", "u1", true},
      {"another user does not, allowed or not", "u1", "allowed", false},
      {"without owner an admitted user answers", "", "allowed", true},
      {"without owner another user does not", "", "stranger", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    base::TaskGroup tasks("questions");
    base::AnswerSlot asked;
    std::optional<base::Result<std::string>> result;
    auto task = AskInTask(tasks, board, "chat", c.owner, asked, result);
    ASSERT_TRUE(asked.Wait(base::Context::Background()));
    EXPECT_EQ(board.Take("other chat", c.presser, anyone_allowed), nullptr);
    auto slot = board.Take("chat", c.presser, anyone_allowed);
    EXPECT_EQ(slot != nullptr, c.answers);
    EXPECT_EQ(board.Waits("chat"), !c.answers) << "an answered question no longer waits";
    if (slot) {
      slot->Put("yes");
      ASSERT_TRUE(task.WaitFor(30s));
      ASSERT_TRUE(result && *result);
      EXPECT_EQ(**result, "yes");
    } else {
      tasks.Cancel();
      ASSERT_TRUE(task.WaitFor(30s));
      ASSERT_TRUE(result);
      EXPECT_FALSE(*result) << "the question ends with its context";
      EXPECT_FALSE(board.Waits("chat")) << "a question whose context ended is forgotten";
    }
  }
}

TEST(QuestionBoard, ANewerQuestionEndsTheOlderAndAFailedSendIsForgotten) {
  Board board;
  base::TaskGroup tasks("questions");
  base::AnswerSlot asked;
  std::optional<base::Result<std::string>> first;
  auto task = AskInTask(tasks, board, "chat", "u1", asked, first);
  ASSERT_TRUE(asked.Wait(base::Context::Background()));

  // The second question can't be shown: it fails, and still ends the first.
  auto second = board.Ask(
      base::Context::Background(), "chat", "u2", "@u2", [](uint64_t) { return base::Status(base::Fail("network down")); },
      "replaced");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to send question: network down");
  ASSERT_TRUE(task.WaitFor(30s));
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().message(), "replaced");
  EXPECT_FALSE(board.Waits("chat"));
}

// A press names its question: only the question that waits takes it, and the data of
// answer buttons reads back whatever the answer.
TEST(QuestionBoard, APressAnswersOnlyItsOwnQuestion) {
  Board board;
  base::TaskGroup tasks("questions");
  base::AnswerSlot asked;
  std::optional<base::Result<std::string>> result;
  auto task = AskInTask(tasks, board, "chat", "u1", asked, result);
  auto shown = asked.Wait(base::Context::Background());
  ASSERT_TRUE(shown);
  const uint64_t id = std::stoull(*shown);
  auto anyone = [](const std::string&) { return true; };
  EXPECT_EQ(board.Take("chat", "u1", anyone, id + 1), nullptr);
  EXPECT_EQ(board.Take("chat", "u1", anyone, 0), nullptr);
  EXPECT_FALSE(board.Waits("chat", id + 1));
  EXPECT_TRUE(board.Waits("chat", id));
  auto slot = board.Take("chat", "u1", anyone, id);
  ASSERT_NE(slot, nullptr);
  slot->Put("no");
  ASSERT_TRUE(task.WaitFor(30s));
  EXPECT_EQ(**result, "no");

  struct Case {
    std::string data;
    std::optional<std::pair<std::string, uint64_t>> want;
  } cases[] = {
      {AnswerData("yes", 7), std::pair<std::string, uint64_t>{"yes", 7}},
      {AnswerData("always allow", 12), std::pair<std::string, uint64_t>{"always allow", 12}},
      {"no", std::pair<std::string, uint64_t>{"no", 0}},
      {"yes:", std::nullopt},
      {"yes:x1", std::nullopt},
      {"yesterday", std::nullopt},
      {"session:abc", std::nullopt},
      {"no:18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAnswerData(c.data);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.data;
    if (got) { EXPECT_EQ(std::make_pair(got->answer, got->question), *c.want) << c.data; }
  }
}

// A typed answer that replies to a message answers only when that message shows the
// question; one that comes while the question is still being sent waits for it. A
// member who may not answer learns whose question it is.
TEST(QuestionBoard, ATypedReplyAnswersOnlyTheQuestionsOwnMessage) {
  auto nobody = [](const std::string&) { return false; };
  Board board;
  base::TaskGroup tasks("questions");
  base::AnswerSlot asked, showing;
  std::optional<base::Result<std::string>> result;
  auto task = AskInTask(tasks, board, "chat", "u1", asked, result, &showing);
  auto id = asked.Wait(base::Context::Background());
  ASSERT_TRUE(id);
  // While the question is being sent, a reply to its message waits until it is shown.
  std::shared_ptr<base::AnswerSlot> taken;
  auto reply = tasks.Spawn("reply", [&](const base::Context&) {
    taken = board.TakeTyped("chat", "u1", nobody, std::optional<std::string>("m" + *id));
  });
  // Whose it is, for a member who may not answer it.
  EXPECT_EQ(board.OwnedByAnother("chat", "u2", nobody), std::optional<std::string>("@u1"));
  EXPECT_EQ(board.OwnedByAnother("chat", "u1", nobody), std::nullopt);
  EXPECT_EQ(board.OwnedByAnother("other chat", "u2", nobody), std::nullopt);
  EXPECT_EQ(board.OwnedByAnother("chat", "u2", nobody, std::stoull(*id) + 1), std::nullopt) << "another question";
  // Another member's words are no answer.
  EXPECT_EQ(board.TakeTyped("chat", "u2", nobody, std::nullopt), nullptr);
  showing.Put("shown");
  ASSERT_TRUE(reply.WaitFor(30s));
  ASSERT_NE(taken, nullptr);
  taken->Put("yes");
  ASSERT_TRUE(task.WaitFor(30s));
  EXPECT_EQ(**result, "yes");

  // A reply to another message does not answer; the owner's plain words do.
  base::AnswerSlot asked2;
  std::optional<base::Result<std::string>> result2;
  auto task2 = AskInTask(tasks, board, "chat", "u1", asked2, result2);
  auto id2 = asked2.Wait(base::Context::Background());
  ASSERT_TRUE(id2);
  EXPECT_EQ(board.TakeTyped("chat", "u1", nobody, std::optional<std::string>("m" + *id)), nullptr)
      << "a reply to the earlier question's message";
  EXPECT_TRUE(board.Waits("chat"));
  auto plain = board.TakeTyped("chat", "u1", nobody, std::nullopt);
  ASSERT_NE(plain, nullptr);
  plain->Put("no");
  ASSERT_TRUE(task2.WaitFor(30s));
  EXPECT_EQ(**result2, "no");
}

TEST(SessionInbox, DeliversWhileTheQueueHasRoomAndKeepsTheRest) {
  SessionInbox inbox;
  auto queue = std::make_shared<Queue<std::string>>(1);
  inbox.Register("s1", queue);
  EXPECT_TRUE(inbox.HasConsumer("s1"));
  EXPECT_FALSE(inbox.HasConsumer("s2"));

  EXPECT_TRUE(inbox.Deliver("s1", "one"));
  EXPECT_FALSE(inbox.Deliver("s1", "two")) << "a full queue is not waited on";
  EXPECT_FALSE(inbox.Deliver("s2", "elsewhere"));
  EXPECT_EQ(queue->TryPop(), "one");
  EXPECT_EQ(inbox.TakeUnread("s1"), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(inbox.TakeUnread("s1").empty()) << "kept texts are handed out once";

  inbox.Unregister("s1");
  EXPECT_FALSE(inbox.Deliver("s1", "three"));
  EXPECT_FALSE(queue->TryPop().has_value());
  EXPECT_EQ(inbox.TakeUnread("s1"), (std::vector<std::string>{"three"}));
  EXPECT_EQ(inbox.TakeUnread("s2"), (std::vector<std::string>{"elsewhere"}));
}

}  // namespace
}  // namespace quorvane::livemode
