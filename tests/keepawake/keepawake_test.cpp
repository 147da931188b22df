/*
 * Start returns an empty guard, and Stop accepts that guard, repeated calls and a null pointer.
 */
#include <gtest/gtest.h>

#include "keepawake/keepawake.hpp"

using namespace quorvane;

TEST(KeepAwake, GuardIsEmptyAndStopIsSafe) {
  keepawake::Guard g = keepawake::Start();
  EXPECT_TRUE(g.Empty());
  keepawake::Stop(&g);
  keepawake::Stop(&g);  // twice is fine
  keepawake::Stop(nullptr);
  EXPECT_TRUE(g.Empty());
}
