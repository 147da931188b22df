// The development lab's fixtures: their steps and envelopes, the names they answer to,
// the replay into a queue, and golden snapshots of the UI's final frame.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/json.hpp"
#include "harness.hpp"
#include "support/golden.hpp"
#include "tui/fixtures.hpp"
#include "tui/messages.hpp"

namespace quorvane::tui {
namespace {

// The moment each fixture starts from under FixedClock; expected timestamps are this value plus an
// offset.
constexpr int64_t kBase = 1'700'000'000'000;

// The fixture clock is shared by the whole process. Clearing it in the destructor keeps the fixed
// time out of later tests, even when a failed ASSERT leaves the test early.
struct FixedClock {
  FixedClock() { SetFixtureClock([] { return kBase; }); }
  ~FixedClock() { SetFixtureClock(nullptr); }
};

std::filesystem::path Golden(const std::string& name) { return std::filesystem::path(QV_GOLDEN_DIR) / name; }

// Needs a step that has an RPCMessage with valid JSON in its payload; both are dereferenced
// unchecked.
base::Json Payload(const FixtureEvent& e) { return *base::json::Parse(e.RPCMessage->Payload.text); }

TEST(FixtureTest, StepsEnvelopesAndNames) {
  FixedClock clock;
  struct Case {
    const char* name;
    size_t steps;
    const char* run;
  };
  // Names are matched without regard to case or surrounding spaces. An empty name means "all" and
  // "slash" is short for "slash-menu"; the run id shows the full name whichever spelling was used.
  const Case cases[] = {{"", 19, "run-terminal-all"},         {" ALL ", 19, "run-terminal-all"},
                        {"Vexmoor", 14, "run-terminal-vexmoor"}, {"failed", 7, "run-terminal-failed"},
                        {" Slash-Menu ", 2, "run-terminal-slash-menu"}, {"slash", 2, "run-terminal-slash-menu"}};
  for (const auto& c : cases) {
    auto steps = TerminalLabFixture(c.name);
    ASSERT_TRUE(steps.has_value()) << c.name;
    ASSERT_EQ(steps->size(), c.steps) << c.name;
    for (const auto& s : *steps) {
      ASSERT_TRUE(s.RPCMessage.has_value());
      EXPECT_TRUE(s.Message.has_value());
      auto envelope = protocol::ToJson(*s.RPCMessage);
      EXPECT_FALSE(envelope.contains("id")) << c.name;  // no client may take it for a reply
      EXPECT_FALSE(envelope.contains("error"));
      EXPECT_EQ(base::json::GetString(Payload(s), "run_id"), c.run);
      EXPECT_EQ(base::json::GetString(Payload(s), "session_id"), "terminal-lab");
    }
    // Only a user step has no delay.
    EXPECT_EQ(steps->front().Delay.count(), 0);
    EXPECT_EQ(steps->back().Delay, std::chrono::milliseconds(100));
  }
  auto bad = TerminalLabFixture(" Nope\"x ");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the name as it was typed, spaces included, with the inner quote escaped.
  EXPECT_EQ(bad.error().message(), R"(unknown terminal lab fixture " Nope\"x ")");

  auto all = *TerminalLabFixture("all");
  std::vector<std::string> types;
  for (const auto& s : all) types.push_back(s.RPCMessage->Type);
  // The whole order is pinned because the checks below pick steps by index: adding or moving a
  // step means renumbering them.
  EXPECT_EQ(types, (std::vector<std::string>{"chat_update", "task_progress", "task_progress", "tool_lifecycle",
                                             "tool_lifecycle", "tool_lifecycle", "command_event", "command_event",
                                             "command_event", "tool_lifecycle", "tool_lifecycle", "tool_lifecycle",
                                             "tool_lifecycle", "tool_lifecycle", "context_status", "checkpoint_event",
                                             "chat_update", "task_progress", "chat_update"}));
  EXPECT_EQ(base::json::GetInt(Payload(all[0])["message"], "timestamp"), kBase);
  EXPECT_EQ(base::json::GetInt(Payload(all[18])["message"], "timestamp"), kBase + 3400);
  // A failed tool carries its preview as the error; a completed one none.
  EXPECT_EQ(base::json::GetString(Payload(all[10]), "event"), "tool_failed");
  EXPECT_EQ(base::json::GetString(Payload(all[10]), "error"), "Verification rejected the edit");
  EXPECT_EQ(base::json::GetString(Payload(all[9]), "event"), "tool_finished");
  EXPECT_FALSE(Payload(all[9]).contains("error"));
  const auto* context = std::any_cast<TimelineNoticeMsg>(&all[14].Message);
  ASSERT_NE(context, nullptr);
  // 11000 / 128000 is 0.0859, shown rounded to one decimal as 8.6%.
  EXPECT_EQ(context->Detail, "8.6% (11000/128000 tokens)");
  EXPECT_EQ(base::json::GetString(Payload(all[8]), "event"), "command_succeeded");
  auto vex = *TerminalLabFixture("vexmoor");
  // The event follows the exit code: a non-zero code turns the last command event into a failure.
  EXPECT_EQ(base::json::GetString(Payload(vex[8]), "event"), "command_failed");  // exit code 101
  EXPECT_EQ(base::json::GetInt(Payload(vex[8]), "exitCode"), 101);
}

TEST(FixtureTest, SlashMenuContent) {
  std::string text = SlashMenuFixtureContent();
  EXPECT_TRUE(text.starts_with("Slash menu fixture complete.\n\nIdle `/` popup:\n`/help`, `/status`, ")) << text;
  // The active run offers only what may run then: /stop among them, /review not.
  EXPECT_NE(text.find("Active run `/` popup:\n`/help`, `/status`, `/clear`, `/plan`, `/stop`, `/theme`, "
                      "`/exit`\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Typed advanced search `/ver`:\n`/version`\n\n"), std::string::npos);
  EXPECT_NE(text.find("- `/models` -> `/model`\n- `/ext` -> `/mcp`\n\n"), std::string::npos);
  EXPECT_NE(text.find("Command `/review` is unavailable: wait for the active run to finish, or use `/stop` first."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("`/raw`, and `/ps`."));
}

TEST(FixtureTest, ReplayPutsEveryMessageOnTheQueue) {
  kit::Channel queue(64);
  // A speed that is not a number above 0 counts as 1 (and never reaches a conversion).
  for (double speed : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -2.0,
                       1000.0}) {
    // The factor leaves NaN and infinity as they are and turns -2 into -2000, so those three
    // replay at speed 1 and wait out the last step's 100 ms. The fourth runs at 1,000,000, where
    // that wait shrinks to 0.1 microseconds.
    ASSERT_TRUE(ReplayTerminalLabFixture(base::Context::Background(), queue, "slash", speed * 1000));
    auto got = queue.TakeAll();
    // The replay has finished when it returns, so both messages can be taken at once.
    ASSERT_EQ(got.size(), 2u) << speed;
    EXPECT_NE(std::any_cast<RemoteChatMsg>(&got[1]), nullptr);
  }
  auto bad = ReplayTerminalLabFixture(base::Context::Background(), queue, "nope", 1);
  EXPECT_FALSE(bad.has_value());
  // An unknown name fails before anything is queued.
  EXPECT_TRUE(queue.TakeAll().empty());
  // A closed queue (the UI has quit) ends the replay.
  queue.Close();
  // Ending early this way counts as success, not as an error.
  EXPECT_TRUE(ReplayTerminalLabFixture(base::Context::Background(), queue, "all", 1e9));
}

TEST(FixtureTest, SnapshotsOfTheFourFixtures) {
  // The frames are compared with stored files, so whatever varies between runs is pinned: the
  // clock, NO_COLOR, the version and the size.
  FixedClock clock;
  test::ScopedEnv no_color{"NO_COLOR", std::nullopt};
  // The settings callback hands out a null store, which keeps the settings of whoever runs the
  // test out of the frames.
  const ModelOptions opts{.open_settings = [] { return std::shared_ptr<config::Store>(); }, .version = "dev"};
  for (const char* name : {"all", "vexmoor", "failed", "slash-menu"}) {
    auto steps = TerminalLabFixture(name);
    ASSERT_TRUE(steps.has_value());
    test::ExpectGolden(Golden(std::string("lab_") + name + ".txt"),
                       RenderTerminalLabSnapshot("/workspace/Vexmoor", *steps, 100, 120, opts));
  }
  // A size below the smallest is drawn at 60 x 24.
  std::string small = RenderTerminalLabSnapshot("/workspace/Vexmoor", *TerminalLabFixture("all"), 10, 5, opts);
  test::ExpectGolden(Golden("lab_all_small.txt"), small);
  size_t lines = 0;
  for (char c : small) lines += c == '\n';
  // Each of the 24 rows ends in a newline, the last one included; without it the count would be
  // 23.
  EXPECT_EQ(lines, 24u);
}

}  // namespace
}  // namespace quorvane::tui
