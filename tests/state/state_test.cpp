// The messenger state store: the file's bytes (goldens), the binding keys, the
// migration of the plain tables, look-ups, heartbeats, a corrupt file moved aside, and
// a writer killed mid-rewrite.
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"

namespace quorvane::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::SystemClock;

fs::path Golden(const std::string& name) { return fs::path(QV_GOLDEN_DIR) / name; }

// 2026-03-01 10:20:30 UTC plus `ns` nanoseconds.
SystemClock::time_point At(int64_t ns = 0) {
  // The cast brings the sum, which is in nanoseconds, to the system clock's own tick. The
  // fractions used below are whole multiples of 100 ns, so a clock with 100 ns ticks still holds
  // them exactly.
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(std::chrono::seconds(1772360430) +
                                                                                   std::chrono::nanoseconds(ns)));
}

// A store in a temporary folder whose clock the test sets.
struct Store {
  // The clock is declared before mgr and set first, because NewManager may already ask for the
  // time while it loads a file. The lambda keeps a pointer to this Store, so a Store must stay
  // where it was built.
  explicit Store(const fs::path& dir) : clock(At()) {
    auto m = NewManager({.dir = dir, .now = [this] { return clock; }});
    // A constructor cannot use ASSERT, which returns from the function. After a failure mgr stays
    // null, and a test must not go on to use it.
    EXPECT_TRUE(m) << m.error().message();
    if (m) mgr = *m;
  }
  std::string File() const { return *platform::ReadFile(mgr->Path()); }
  SystemClock::time_point clock;
  std::shared_ptr<Manager> mgr;
};

MessengerTarget Telegram(int64_t chat) { return {.Platform = "telegram", .ChatID = chat}; }

// A guild with a thread gives the full key even if the channel is empty, hence the double colon.
// Without a guild the thread is dropped, and a user counts only when there is no channel. A guild
// alone, a chat id of 0 or a platform name in another case gives the empty key.
TEST(StateKeys, EveryRuleOfTheBindingKey) {
  struct Case {
    MessengerTarget target;
    const char* key;
  } cases[] = {
      {{.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"},
       "discord:guild:g:channel:c:thread:t"},
      {{.Platform = "discord", .GuildID = "g", .ThreadID = "t"}, "discord:guild:g:channel::thread:t"},
      {{.Platform = "discord", .GuildID = "g", .ChannelID = "c"}, "discord:guild:g:channel:c"},
      {{.Platform = "discord", .ChannelID = "c", .ThreadID = "t"}, "discord:channel:c"},
      {{.Platform = "discord", .ChannelID = "c", .UserID = "u"}, "discord:channel:c"},
      {{.Platform = "discord", .GuildID = "g", .UserID = "u"}, "discord:dm:u"},
      {{.Platform = "discord", .GuildID = "g"}, ""},
      {{.Platform = "Discord", .ChannelID = "c"}, ""},
      {{.Platform = "telegram", .ChatID = 123}, "telegram:chat:123"},
      {{.Platform = "telegram", .ChatID = -1001234}, "telegram:chat:-1001234"},
      {{.Platform = "telegram", .ChatID = 0, .ChannelID = "c"}, ""},
      {{.Platform = "TELEGRAM", .ChatID = 5}, ""},
      {{.Platform = "", .ChatID = 5, .ChannelID = "c"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.target), c.key) << c.key;
}

TEST(StateFile, MatchesTheGoldens) {
  test::TempDir dir;
  struct Case {
    const char* golden;
    const char* tz;
    std::function<void(Store&)> fill;
  } cases[] = {
      {"empty.json", "UTC0", [](Store& s) { ASSERT_TRUE(s.mgr->Save()); }},
      // Chat ids in the byte order of their text: every negative id first.
      {"chat_order.json", "UTC0",
       [](Store& s) {
         // Sorted as text these give -100, -1001234567890, -20, 100, 42, 5: the minus sign comes
         // before the digits, and 42 before 5. They are set in a different order, so keeping the
         // order of insertion would not match.
         for (int64_t id :
              {int64_t{100}, int64_t{5}, int64_t{-20}, int64_t{42}, int64_t{-100}, int64_t{-1001234567890}}) {
           ASSERT_TRUE(s.mgr->SetActiveSession(id, "s" + std::to_string(id)));
         }
       }},
      {"escapes.json", "UTC0",
       [](Store& s) {
         ASSERT_TRUE(s.mgr->SetDiscordActiveSession("c<1>", "a<b>&c \"q\""));
         ASSERT_TRUE(s.mgr->UpdateHeartbeat("<script>&amp;"));
       }},
      // Every kind of target, and the plain tables a binding also sets.
      {"bindings.json", "UTC0",
       [](Store& s) {
         ASSERT_TRUE(s.mgr->SetSessionBinding(
             {.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"}, "s4", "discord"));
         ASSERT_TRUE(
             s.mgr->SetSessionBinding({.Platform = "discord", .GuildID = "g", .ChannelID = "c2"}, "s5", "discord"));
         ASSERT_TRUE(s.mgr->SetSessionBinding({.Platform = "discord", .UserID = "u7"}, "s6", ""));
         ASSERT_TRUE(s.mgr->SetSessionBinding(Telegram(-42), "s7", "custom"));
         ASSERT_TRUE(s.mgr->SetSessionBinding({.Platform = "Discord", .ChannelID = "x"}, "never", "discord"));
         ASSERT_TRUE(s.mgr->SetPrimaryChatID(-42));
       }},
      // The same instants in two zones; nanoseconds with trailing zeros dropped, none
      // for a whole second.
      {"times_utc.json", "UTC0",
       [](Store& s) {
         s.clock = At(123456700);
         ASSERT_TRUE(s.mgr->SetSessionBinding(Telegram(1), "s1", "discord"));
         s.clock = At(0);
         ASSERT_TRUE(s.mgr->UpdateHeartbeat("s1"));
         s.clock = At(500000000);
         ASSERT_TRUE(s.mgr->UpdateHeartbeat("s2"));
       }},
      {"times_ist.json", "IST-5:30",
       [](Store& s) {
         // In a POSIX TZ value the minus sign means east of UTC, so IST-5:30 is +05:30 and
         // 10:20:30 UTC reads 15:50:30.
         s.clock = At(123456700);
         ASSERT_TRUE(s.mgr->SetSessionBinding(Telegram(1), "s1", "discord"));
         s.clock = At(0);
         ASSERT_TRUE(s.mgr->UpdateHeartbeat("s1"));
         s.clock = At(500000000);
         ASSERT_TRUE(s.mgr->UpdateHeartbeat("s2"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // The zone has to be in place before the store writes any time, and to last until the
    // re-encoding at the end of the loop, which formats the times again.
    platform::env::ScopedEnv tz("TZ", c.tz);
    test::TempDir folder;
    Store s(folder.path());
    c.fill(s);
    test::ExpectGolden(Golden(c.golden), s.File());
    EXPECT_EQ(*platform::FileMode(s.mgr->Path()), 0644u);
    // What was written reads back to the same state.
    auto back = DecodeState(s.File());
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the bytes of a second encoding catches a field that is written but lost or changed
    // on reading.
    EXPECT_EQ(EncodeState(*back), s.File());
  }
}

TEST(StateFile, ReadingIgnoresUnknownKeysAndTakesNullMapsAsEmpty) {
  auto s = DecodeState(R"({"active_sessions":null,"discord_active_sessions":{"c":"s"},"extra":[1,2],
                          "session_bindings":{"k":{"target":{"platform":"discord","channel_id":"c","x":1},
                          "session_id":"s","updated_at":"2026-03-01T10:20:30.5+01:00"}},"last_seen":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->ActiveSessions.empty());
  EXPECT_EQ(s->DiscordActiveSessions.at("c"), "s");
  EXPECT_EQ(s->SessionBindings.at("k").Target, (MessengerTarget{.Platform = "discord", .ChannelID = "c"}));
  // 10:20:30.5 at +01:00 is 09:20:30.5 UTC, one hour before At(500000000).
  EXPECT_EQ(s->SessionBindings.at("k").UpdatedAt, At(500000000) - 1h);
  EXPECT_EQ(s->PrimaryChatID, 0);
}

// The migration binds the plain tables' entries in memory only; the next setter writes
// them. A binding already in the file wins over its plain entry.
TEST(StateMigration, LegacyEntriesAreBoundAndWrittenOnlyByTheNextSetter) {
  platform::env::ScopedEnv tz("TZ", "UTC0");
  test::TempDir folder;
  // Chat 456 is in both tables with different sessions, s1 plain and s2 bound, which shows which
  // one wins. Chat 123 and channel c9 have only a plain entry and need a binding made for them.
  const std::string legacy = R"({
  "active_sessions": {
    "123": "s1",
    "456": "s1"
  },
  "discord_active_sessions": {
    "c9": "s2"
  },
  "session_bindings": {
    "telegram:chat:456": {
      "target": {
        "platform": "telegram",
        "chat_id": 456
      },
      "session_id": "s2",
      "updated_at": "2026-01-01T00:00:00Z"
    }
  },
  "primary_chat_id": 0,
  "last_seen": {}
})";
  folder.Write("state.json", legacy);
  Store s(folder.path());

  auto bindings = s.mgr->GetSessionBindings();
  ASSERT_EQ(bindings.size(), 3u);
  // A migrated binding is marked "legacy" and carries the time of the load, here the store's
  // clock, as the plain tables hold no times.
  EXPECT_EQ(bindings.at("telegram:chat:123"), (SessionBinding{Telegram(123), "s1", "legacy", At()}));
  EXPECT_EQ(bindings.at("discord:channel:c9"),
            (SessionBinding{{.Platform = "discord", .ChannelID = "c9"}, "s2", "legacy", At()}));
  EXPECT_EQ(bindings.at("telegram:chat:456").SessionID, "s2");
  EXPECT_EQ(s.mgr->GetSessionForTarget(Telegram(456)), "s2");
  EXPECT_EQ(s.File(), legacy);  // untouched until a setter runs

  // A plain entry set later leaves the binding alone; look-ups keep the binding's.
  ASSERT_TRUE(s.mgr->SetActiveSession(123, "s3"));
  EXPECT_EQ(s.mgr->GetActiveSessions().at(123), "s3");
  EXPECT_EQ(s.mgr->GetSessionForTarget(Telegram(123)), "s1");
  // The setter writes the whole state, so the migrated bindings reach the file along with the new
  // plain entry.
  test::ExpectGolden(Golden("migrated.json"), s.File());
}

TEST(StateLookups, BindingsFirstThenThePlainTables) {
  test::TempDir folder;
  Store s(folder.path());
  ASSERT_TRUE(s.mgr->SetActiveSession(7, "plain"));
  // Besides the binding this sets the plain Discord entry of the parent channel, c to s4. The two
  // parent look-ups below have no binding of their own and find the session that way.
  ASSERT_TRUE(s.mgr->SetSessionBinding({.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"}, "s4",
                                       "discord"));
  ASSERT_TRUE(s.mgr->SetSessionBinding({.Platform = "discord", .ChannelID = "e"}, "", "discord"));
  struct Case {
    MessengerTarget target;
    const char* session;
  } cases[] = {
      {Telegram(7), "plain"},  // no binding: the plain table
      {Telegram(8), ""},
      {{.Platform = "discord", .GuildID = "g", .ChannelID = "c", .ThreadID = "t"}, "s4"},
      {{.Platform = "discord", .ChannelID = "c"}, "s4"},  // the thread's parent points at it
      {{.Platform = "discord", .GuildID = "g", .ChannelID = "c"}, "s4"},
      {{.Platform = "discord", .ChannelID = "e"}, ""},  // a binding to "" is still the answer
      {{.Platform = "discord", .UserID = "nobody"}, ""},
      {{.Platform = "Discord", .ChannelID = "c"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.mgr->GetSessionForTarget(c.target), c.session) << Key(c.target);
  EXPECT_EQ(s.mgr->GetDiscordActiveSessions().at("c"), "s4");
}

TEST(StateHeartbeat, ActiveForLessThanFiveMinutes) {
  test::TempDir folder;
  Store s(folder.path());
  EXPECT_FALSE(s.mgr->IsSessionActive("s1"));
  ASSERT_TRUE(s.mgr->UpdateHeartbeat("s1"));
  const auto seen = s.clock;
  // Both sides of the limit: 299 seconds is still active, exactly 300 seconds is not.
  s.clock = seen + 4min + 59s;
  EXPECT_TRUE(s.mgr->IsSessionActive("s1"));
  s.clock = seen + 5min;
  EXPECT_FALSE(s.mgr->IsSessionActive("s1"));
  EXPECT_EQ(s.mgr->GetLastSeen().at("s1"), seen);
}

TEST(StateRecovery, AnUnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* name;
    const char* content;  // null: state.json is a folder
  } cases[] = {
      {"not JSON", "{\"active_sessions\": {\"1\": "},
      {"a list", "[]"},
      {"a map of the wrong type", R"({"active_sessions": []})"},
      {"a chat id that is no number", R"({"active_sessions": {"abc": "s1"}})"},
      {"a time that is no time", R"({"last_seen": {"s1": "yesterday"}})"},
      {"a session id of the wrong type", R"({"discord_active_sessions": {"c": 5}})"},
      {"unreadable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    if (c.content) {
      folder.Write("state.json", c.content);
    } else {
      // A folder under the file's name makes the read itself fail, where the other cases fail only
      // once the text is decoded.
      ASSERT_TRUE(platform::MakeDirs(folder / "state.json"));
    }
    Store s(folder.path());
    // The store must come up in spite of the bad file. The ASSERT also stops the test before a
    // null mgr is used.
    ASSERT_TRUE(s.mgr);
    EXPECT_TRUE(s.mgr->GetActiveSessions().empty());
    EXPECT_TRUE(s.mgr->GetSessionBindings().empty());

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder.path())) {
      if (e.path().filename().string().starts_with("state.json.corrupt.")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string stamp = aside[0].filename().string().substr(std::string("state.json.corrupt.").size());
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    if (c.content) {
      EXPECT_EQ(*platform::ReadFile(aside[0]), c.content);  // kept whole
    }

    // The next setter writes a fresh file.
    ASSERT_TRUE(s.mgr->SetActiveSession(5, "s5"));
    // Reading the new file back also shows that the move freed the name state.json, which in the
    // last case was taken by a folder.
    auto back = DecodeState(s.File());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ActiveSessions.at(5), "s5");
  }
}

TEST(StateRecovery, OnlyAFolderThatCannotBeMadeFailsTheStore) {
  test::TempDir folder;
  folder.Write("file", "x");
  // "file" is an ordinary file, so no folder can be made below it. Unlike bad content, this leaves
  // the store nowhere to write, and NewManager returns an error.
  auto m = NewManager({.dir = folder / "file" / "sub"});
  EXPECT_FALSE(m);
}

// The child of the kill test: rewrites a large state again and again until killed.
TEST(StateKillChild, RewritesUntilKilled) {
  const std::string dir = platform::env::Get("QV_STATE_WRITER_DIR");
  // In a normal run of the suite the variable is unset, and the endless loop below must not start.
  if (dir.empty()) GTEST_SKIP() << "runs only as the kill test's child";
  auto m = NewManager({.dir = dir});
  ASSERT_TRUE(m);
  // Ends only by the kill or by a failed write, which the parent notices as an early exit.
  for (int64_t i = 0;; ++i) {
    // The ids wrap at 3000, so the state stops growing there. The letter still changes on each
    // pass: id 0 gets 'a' at i = 0 and 'k' at i = 3000, so each write has something new.
    ASSERT_TRUE((*m)->SetActiveSession(i % 3000, std::string(40, static_cast<char>('a' + i % 26))));
  }
}

TEST(StateKill, KillsMidRewriteLeaveAFileThatParses) {
  const std::string self = platform::ExecutablePath();
  ASSERT_FALSE(self.empty());
  test::TempDir folder;
  const fs::path file = folder / "state.json";
  std::mt19937 rng(46);
  // The folder is shared by the rounds, so each new writer starts from whatever the last kill
  // left.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    platform::ProcessOptions o;
    // The test binary starts itself, limited to the child test; the variable tells that test to
    // run and where to write.
    o.args = {self, "--gtest_filter=StateKillChild.RewritesUntilKilled"};
    o.extra_env = {"QV_STATE_WRITER_DIR=" + folder.path().string()};
    o.collect_limit = 0;
    auto p = platform::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(p) << p.error().message();
    // Wait for a rewrite of this round, then kill at a random moment of the next ones.
    auto before = platform::VersionOf(file);
    for (;;) {
      auto now = platform::VersionOf(file);
      if (now && (!before || !(*now == *before))) break;
      // Without this check a child that failed at once would leave the loop waiting forever.
      ASSERT_FALSE((*p)->Done()) << "the writer ended on its own";
      std::this_thread::sleep_for(1ms);
    }
    // A delay from 0 to 19,999 microseconds, so the kills land at different points of the
    // rewriting.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    (*p)->Kill();
    (*p)->Wait();

    auto text = platform::ReadFile(file);
    ASSERT_TRUE(text) << text.error().message();
    auto back = DecodeState(*text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text->substr(0, 200);
    // An empty state would parse as well, so parsing alone does not prove that entries survived.
    EXPECT_FALSE(back->ActiveSessions.empty());
  }
}

}  // namespace
}  // namespace quorvane::state
