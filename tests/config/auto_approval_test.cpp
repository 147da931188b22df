// The shared auto-approval record: readers never see half of a change.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/auto_approval.hpp"

namespace quorvane::config {
namespace {

TEST(AutoApprovalHolder, ReadersSeeWholeChangesWhileWritersFlipFlags) {
  auto holder = NewAutoApprovalHolder({.enabled = true});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        AutoApprovalSettings s = holder->Get();
        // Every write sets the three flags together and the count to match.
        if (s.edit_files != s.execute_all_commands || s.edit_files != s.use_browser ||
            (s.max_requests % 2 == 1) != s.edit_files) {
          ++torn;
        }
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) {
    holder->Update([i](AutoApprovalSettings& s) {
      const bool on = i % 2 == 1;
      s.edit_files = on;
      s.execute_all_commands = on;
      s.use_browser = on;
      s.max_requests = i;
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(holder->Get().enabled);
  EXPECT_EQ(holder->Get().max_requests, 20000);
  holder->Set({});
  EXPECT_EQ(holder->Get(), AutoApprovalSettings{});
}

}  // namespace
}  // namespace quorvane::config
