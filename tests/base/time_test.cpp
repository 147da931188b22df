/*
 * Checks the reading and writing of times against fixed Unix milliseconds. Texts with different
 * offsets must meet at one instant, and refused texts give an empty optional. The RFC 1123 and
 * kitchen formats depend on the process's time zone, so their tests set TZ and call tzset before
 * formatting, and have the zone read again at the end so that later tests are not affected.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/fixtures.hpp"

using namespace quorvane::base;

TEST(Time, ParseRFC3339ReadsOffsetsAndFractionsAndRejectsTheRest) {
  struct Case {
    std::string in;
    std::optional<int64_t> unix_ms;  // nullopt: rejected
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-14T14:08:50Z", 1797257330000},
      {"2026-12-14t14:08:50z", 1797257330000},
      {"2026-12-14T15:08:50+01:00", 1797257330000},
      {"2026-12-14T13:38:50-00:30", 1797257330000},
      {"2026-12-14T14:08:50.123456789Z", 1797257330123},
      {"2026-12-14T14:08:50.5+00:00", 1797257330500},
      {"2026-12-14 14:08:50Z", std::nullopt},  // space for T
      {"2026-12-14T14:08:50", std::nullopt},   // no zone
      {"2026-02-30T00:00:00Z", std::nullopt},  // no such day
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T14:08:50.Z", std::nullopt},  // empty fraction
      {"2026-12-14T14:08:50+0100", std::nullopt},
      {"2026-12-14T14:08:50Zjunk", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // outside the clock's range
      {"", std::nullopt},
  };
  // The offset is subtracted to reach UTC: 15:08:50+01:00 and 13:38:50-00:30 are both 14:08:50Z.
  // Fraction digits beyond milliseconds do not show in the compared value.
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (!c.unix_ms) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(UnixMilli(*got), *c.unix_ms) << c.in;
  }
}

TEST(Time, FormatRFC1123UsesEnglishNamesAndTheZoneAbbreviation) {
  // The zone is read again once the variables are restored.
  struct Retzset {
    ~Retzset() { tzset(); }
  } retzset;
  // Locals are destroyed in reverse order, so retzset has to be declared before this guard for its
  // tzset to see the restored variable.
  quorvane::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    int64_t unix_ms;
    const char* want;
  };
  for (const auto& c : {
           Case{0, "Thu, 01 Jan 1970 00:00:00 UTC"},
           Case{1797256130999, "Mon, 14 Dec 2026 13:48:50 UTC"},  // fraction dropped, not rounded
           Case{951782400000, "Tue, 29 Feb 2000 00:00:00 UTC"},
       }) {
    EXPECT_EQ(FormatRFC1123(FromUnixMilli(c.unix_ms)), c.want) << c.unix_ms;
  }
  // In a POSIX zone string CET-1 means one hour ahead of UTC. July falls in summer time, so 12:00
  // UTC becomes 14:00 CEST.
  quorvane::test::ScopedEnv berlin("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  EXPECT_EQ(FormatRFC1123(FromUnixMilli(1784030400000)), "Tue, 14 Jul 2026 14:00:00 CEST");
}

TEST(Time, FormatKitchenIsATwelveHourClock) {
  struct Retzset {
    ~Retzset() { tzset(); }
  } retzset;
  quorvane::test::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    int64_t unix_ms;
    const char* want;
  };
  // Hour 0 is written as 12 and hours past noon lose 12, so 16:07 gives 4:07PM without a leading
  // zero.
  for (const auto& c : {
           Case{0, "12:00AM"},                   // midnight
           Case{(12 * 3600 + 59) * 1000, "12:00PM"},  // noon, seconds dropped
           Case{(16 * 3600 + 7 * 60) * 1000, "4:07PM"},
           Case{(9 * 3600 + 30 * 60) * 1000, "9:30AM"},
       }) {
    EXPECT_EQ(FormatKitchen(FromUnixMilli(c.unix_ms)), c.want) << c.unix_ms;
  }
}
