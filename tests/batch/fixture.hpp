// A workspace under git with one commit, a storage folder and a batch manager over
// them, for the batch tests; and the reading of a whole test folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "batch/manager.hpp"
#include "platform/env.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::batch::testing {

namespace fs = std::filesystem;

inline constexpr const char* kGitConfig =
    "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n";

class BatchFixture : public ::testing::Test {
 protected:
  test::GitHome home_{kGitConfig};
  test::TempDir ws_{"qv-batch-ws"};
  test::TempDir store_{"qv-batch-store"};
  std::unique_ptr<Manager> m_;

  // A repository with a.txt and b.txt committed.
  void InitRepo() {
    test::Git(ws_.path(), {"init", "-q"});
    ws_.Write("a.txt", "one\n");
    ws_.Write("b.txt", "two\n");
    test::Git(ws_.path(), {"add", "."});
    test::Git(ws_.path(), {"commit", "-q", "-m", "first"});
  }

  void OpenManager() {
    auto m = NewManager(ws_.path().string(), store_.path().string());
    ASSERT_TRUE(m) << m.error().message();
    m_ = std::move(*m);
  }

  BatchRun Create(std::vector<std::string> workers, int64_t max_workers = 5,
                  std::vector<std::string> commands = {}) {
    CreateRunRequest req;
    req.Goal = "Make it better";
    req.SessionID = "sess-1";
    req.MaxWorkers = max_workers;
    req.Workers = std::move(workers);
    req.VerificationCommands = std::move(commands);
    auto run = m_->CreateRun(req);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : BatchRun{};
  }

  std::string StateFile() const { return test::ReadAll(store_.path() / kStateFileName); }
};

}  // namespace quorvane::batch::testing
