// The scripted provider and host that turn-loop and tool tests stand on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/scripted_host.hpp"
#include "support/scripted_provider.hpp"

using namespace quorvane;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Pins down the rules that other tests rely on when they script a model or a user. Answers are
// queued first and calls take them in order; a call that finds nothing fitting fails with a
// message instead of blocking. Chat and ChatStream draw on one queue of turns, while the host
// keeps free-text answers and choices apart. Calls are recorded even when they fail, and a call
// whose context has ended is recorded but leaves the queue as it was.
provider::ChatRequest Ask(const std::string& text) {
  provider::ChatRequest req;
  req.Messages.push_back(protocol::Message{.Role = "user", .Content = text});
  return req;
}

provider::StreamChunk Delta(const std::string& text) {
  provider::StreamChunk c;
  c.Delta = text;
  return c;
}

}  // namespace

TEST(ScriptedProvider, PlaysTurnsInOrderAndKeepsEveryRequest) {
  test::ScriptedProvider p;
  auto bg = base::Context::Background();
  p.AddReply(provider::ChatResponse{.ID = "r1", .Content = "first"});
  p.AddStream({Delta("a"), Delta("b"), Delta("c")});
  p.AddStream({Delta("x")}, base::Error("stream broke"));
  p.AddError(base::Error("rate limited"));
  p.AddStream({Delta("never")});  // taken by a Chat call: the wrong kind
  p.AddStream({Delta("1"), Delta("2"), Delta("3")});

  auto r = p.Chat(bg, Ask("one"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "first");

  std::string got;
  // Returning an empty status accepts the chunk and lets the stream go on. The text gathers in
  // `got`, which is cleared between calls.
  auto collect = [&](const provider::StreamChunk& c) -> base::Status {
    got += c.Delta;
    return {};
  };
  EXPECT_TRUE(p.ChatStream(bg, Ask("two"), collect));
  EXPECT_EQ(got, "abc");
  got.clear();
  auto broke = p.ChatStream(bg, Ask("three"), collect);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "stream broke");
  EXPECT_EQ(got, "x") << "chunks before the error still arrive";

  auto limited = p.ChatStream(bg, Ask("four"), collect);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "rate limited");
  // The mismatch still uses its turn up: the next call gets the "1", "2", "3" stream, not "never".
  auto wrong = p.Chat(bg, Ask("five"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("another call"));

  // A callback that refuses a chunk stops the stream with its error.
  got.clear();
  auto stopped = p.ChatStream(bg, Ask("six"), [&](const provider::StreamChunk& c) -> base::Status {
    got += c.Delta;
    // "2" is appended before it is refused, so `got` ends as "12" and "3" is not delivered.
    if (c.Delta == "2") return base::Fail("enough");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(got, "12");

  // Six turns were queued and six calls took them, so the seventh gets an error rather than a
  // repeat of the last turn.
  auto empty = p.Chat(bg, Ask("seven"));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("no turn left"));
  EXPECT_EQ(p.Remaining(), 0u);

  std::vector<std::string> asked;
  for (const auto& req : p.Requests()) asked.push_back(req.Messages.at(0).Content);
  EXPECT_THAT(asked, ElementsAre("one", "two", "three", "four", "five", "six", "seven"));
}

TEST(ScriptedProvider, EndedContextTakesNoTurn) {
  test::ScriptedProvider p;
  p.AddReply(provider::ChatResponse{.Content = "kept"});
  p.AddEmbeddings({{1, 2}, {3}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = p.Chat(ctx, Ask("late"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCanceled());
  // The reply and the embeddings both count, and the cancelled call took neither.
  EXPECT_EQ(p.Remaining(), 2u);
  EXPECT_EQ(p.Chat(base::Context::Background(), Ask("now"))->Content, "kept");
  auto e = p.Embed(base::Context::Background(), {"a", "b"});
  ASSERT_TRUE(e);
  // One vector for each input text: "a" gets {1, 2} and "b" gets {3}; their lengths may differ.
  EXPECT_EQ(*e, (std::vector<std::vector<float>>{{1, 2}, {3}}));
  EXPECT_THAT(p.EmbedCalls(), ElementsAre(ElementsAre("a", "b")));
  // The refused "late" and the answered "now" are both kept; Embed calls are listed separately.
  EXPECT_EQ(p.Requests().size(), 2u);
}

TEST(ScriptedHost, AnswersQuestionsByKindAndRecordsWhatWasSent) {
  test::ScriptedHost h("/ws");
  auto bg = base::Context::Background();
  h.AddAnswer(std::string("yes"));
  h.AddAnswer(base::Fail("user went away"));
  h.AddChoice(2);
  h.AddRequestAnswer(base::RawJson{R"({"accepted":true})"});

  // The choice was queued third but is found first, because the texts ahead of it are of another
  // kind.
  EXPECT_EQ(h.AskUserChoice(bg, "s1", "Pick", {"a", "b", "c"}).value_or(-1), 2);
  EXPECT_EQ(h.AskUser(bg, "s1", "Continue?").value_or(""), "yes");
  // A queued failure is an answer too and comes back as the error of the call that takes it.
  auto away = h.AskUser(bg, "s1", "Still there?");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "user went away");
  base::Json edit = base::Json::object();
  edit["path"] = "a.txt";
  EXPECT_EQ(h.SendRequest(bg, "propose_edit", edit)->text, R"({"accepted":true})");
  auto none = h.AskUserChoice(bg, "s2", "Again?", {});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no answer left for ask_user_choice"));
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  // The earlier answers are used up by now, so the one left at the end has to be this one,
  // untouched by the cancelled call.
  h.AddAnswer(std::string("kept"));
  EXPECT_TRUE(h.AskUser(ctx, "s3", "Late?").error().IsCanceled());
  EXPECT_EQ(h.Remaining(), 1u);

  using Q = test::ScriptedHost::Question;
  // One list covers all kinds in call order, including the questions that got no answer. Only the
  // request fills the last field, with its JSON payload.
  EXPECT_THAT(h.Questions(), ElementsAre(Q{"ask_user_choice", "s1", "Pick", {"a", "b", "c"}, ""},
                                         Q{"ask_user", "s1", "Continue?", {}, ""},
                                         Q{"ask_user", "s1", "Still there?", {}, ""},
                                         Q{"propose_edit", "", "", {}, R"({"path":"a.txt"})"},
                                         Q{"ask_user_choice", "s2", "Again?", {}, ""}, Q{"ask_user", "s3", "Late?", {}, ""}));

  h.SendMessage(protocol::MakeRPC("mode_changed", {R"({"mode":"plan"})"}));
  h.ShowMessage("warning", "slow disk");
  ASSERT_EQ(h.Messages().size(), 1u);
  EXPECT_EQ(h.Messages()[0].Type, "mode_changed");
  EXPECT_THAT(h.Notices(), ElementsAre(test::ScriptedHost::Notice{"warning", "slow disk"}));
}

TEST(ScriptedHost, FilesLiveInMemoryAndCommandsTakeScriptedResults) {
  test::ScriptedHost h("/ws");
  auto bg = base::Context::Background();
  h.PutFile("src/main.cc", "int main() {}\n");
  // The path is normalized before it is stored: /ws/src/../README becomes README under the root,
  // the name File finds it by.
  ASSERT_TRUE(h.WriteFile("/ws/src/../README", "hi"));
  EXPECT_EQ(h.ReadFile("/ws/src/main.cc").value_or(""), "int main() {}\n");
  EXPECT_EQ(h.File("README"), "hi");
  EXPECT_TRUE(h.ReadFile("missing.txt").error().IsNotFound());
  auto root = h.ListDir(".");
  ASSERT_TRUE(root);
  // Nobody created "src"; it shows as a folder because a file lies below it. README's size is the
  // 2 bytes of "hi".
  EXPECT_THAT(*root, ElementsAre(host::FileInfo{"README", 2, false}, host::FileInfo{"src", 0, true}));
  EXPECT_TRUE(h.ListDir("nowhere").error().IsNotFound());

  host::CommandResult done;
  done.Output = "ok\n";
  done.ExitCode = 0;
  h.AddCommandResult(done);
  auto r = h.ExecuteCommand(bg, "make test", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "ok\n");
  // Only one result was queued, so the second command fails, yet it is still recorded.
  EXPECT_FALSE(h.ExecuteCommand(bg, "make again", {}));
  EXPECT_THAT(h.Commands(), ElementsAre("make test", "make again"));
}
