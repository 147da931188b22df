#include "platform/socket_pair.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/task_group.hpp"

namespace quorvane::platform {
namespace {

TEST(SocketPairTest, CarriesBytesBothWaysAndShutdownWakesAWaitingRead) {
  auto pair = OpenSocketPair();
  ASSERT_TRUE(pair) << pair.error().message();
  auto& [a, b] = *pair;
  // More than the kernel buffers hold: the writer waits for room while the reader reads.
  const std::string big(4 << 20, 'x');
  base::TaskGroup tasks("socket pair");
  tasks.Spawn("write", [&](const base::Context&) { EXPECT_TRUE(a.WriteAll(big)); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    auto n = b.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  tasks.Join();
  EXPECT_TRUE(got == big);

  // A read that waits ends with the end of the stream when its own socket shuts down;
  // the other side sees the end too and cannot write.
  tasks.Spawn("read", [&](const base::Context&) {
    auto n = b.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  b.Shutdown();
  tasks.Join();
  auto n = a.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(b.WriteAll("late"));
}

TEST(SocketPairTest, AClosedPeerEndsTheStream) {
  auto pair = OpenSocketPair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->second.WriteAll("last"));
  { LocalSocket gone = std::move(pair->second); }
  char buf[16];
  auto n = pair->first.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "last");
  n = pair->first.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(pair->first.WriteAll(std::string(1 << 20, 'y')));
}

}  // namespace
}  // namespace quorvane::platform
