#include "livemode/runs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/websocket.hpp"
#include "support/fixtures.hpp"

namespace quorvane::livemode {
namespace {

namespace fs = std::filesystem;

// A process id no process has: above the kernel's largest.
constexpr int kGonePid = 4194305;

RunRecord Telegram(std::string text) {
  return {.Platform = "telegram",
          .Target = {.Platform = "telegram", .ChatID = -1001},
          .SessionID = "s_1",
          .Text = std::move(text)};
}

// The runs under way are kept while they run and gone once they end; a later program
// takes the records of a process that is gone, once, and leaves a running one's alone.
TEST(RunLedger, TheRunsOfAProcessThatIsGoneAreTakenOnce) {
  test::TempDir dir;
  const fs::path own = dir / (std::to_string(platform::ws::CurrentProcess()) + ".json");
  RunLedger runs(dir.path());
  const uint64_t a = runs.Begin(Telegram("first"));
  const uint64_t b = runs.Begin({.Platform = "discord",
                                 .Target = {.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"},
                                 .SessionID = "s_2",
                                 .Text = "second"});
  ASSERT_TRUE(fs::exists(own));
  // This process's own file is never taken: its runs are under way.
  EXPECT_TRUE(runs.TakeInterrupted().empty());
  runs.End(a);
  EXPECT_TRUE(fs::exists(own));

  // The file as a process that is gone left it; a broken file beside it is dropped.
  fs::copy_file(own, dir / (std::to_string(kGonePid) + ".json"));
  dir.Write("4194306.json", "{not json");
  dir.Write("notes.txt", "left alone");
  RunLedger later(dir.path());
  const auto taken = later.TakeInterrupted();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], (RunRecord{.Platform = "discord",
                                 .Target = {.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"},
                                 .SessionID = "s_2",
                                 .Text = "second"}));
  EXPECT_FALSE(fs::exists(dir / (std::to_string(kGonePid) + ".json")));
  EXPECT_TRUE(later.TakeInterrupted().empty());
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  runs.End(b);
  EXPECT_FALSE(fs::exists(own));
}

// A text told it is queued is kept with its author; when its turn comes it is a run
// under way from then on, found by its queued message; what a gone program left queued
// comes back as queued.
TEST(RunLedger, AQueuedTextIsKeptWithItsAuthorUntilItsTurnComes) {
  test::TempDir dir;
  RunLedger runs(dir.path());
  RunRecord queued = Telegram("later");
  queued.Queued = true;
  queued.QueuedID = "q_1";
  queued.OwnerID = "8";
  queued.OwnerName = "@bob";
  RunRecord waits = Telegram("behind the terminal");
  waits.Queued = true;
  runs.Begin(queued);
  const uint64_t w = runs.Begin(waits);
  EXPECT_FALSE(runs.StartQueued("q_2"));
  EXPECT_FALSE(runs.StartQueued(""));

  const fs::path own = dir / (std::to_string(platform::ws::CurrentProcess()) + ".json");
  fs::copy_file(own, dir / (std::to_string(kGonePid) + ".json"));
  auto left = RunLedger(dir.path()).TakeInterrupted();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], queued);
  EXPECT_EQ(left[1], waits);

  auto started = runs.StartQueued("q_1");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->second, queued);
  EXPECT_FALSE(runs.StartQueued("q_1")) << "taken once";
  runs.Started(w);
  fs::copy_file(own, dir / (std::to_string(kGonePid) + ".json"));
  left = RunLedger(dir.path()).TakeInterrupted();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(left[0].Queued);
  EXPECT_EQ(left[0].QueuedID, "");
  EXPECT_EQ(left[0].OwnerName, "@bob");
  EXPECT_FALSE(left[1].Queued);
  runs.End(started->first);
  runs.End(w);
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
}  // namespace quorvane::livemode
