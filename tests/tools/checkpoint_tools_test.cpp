// The checkpoint tools over a real shadow git repository in a temporary home: a
// checkpoint taken by the model, edits after it, and a restore that brings the
// workspace back.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "config/auto_approval.hpp"
#include "host/native_host.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/git_manager.hpp"
#include "safeguard/manager.hpp"
#include "support/fixtures.hpp"
#include "support/workspace_tree.hpp"
#include "tools/executor.hpp"

namespace quorvane::tools::test {
namespace {

namespace fs = std::filesystem;

// Takes one workspace through a checkpoint's life: write two files, record them, change both in
// one batch, try a restore that must be refused, then restore the recorded state. The steps share
// the files on disk, so each one starts from what the step before left and the order is fixed. The
// hash cut out of the create reply is what links it to the final restore.
TEST(CheckpointTools, CheckpointAndRestoreOnRealGit) {
  quorvane::test::GitHome home{""};
  quorvane::test::TempDir ws{"qv-ckpt-ws"};
  ws.Write("a.txt", "one\n");
  ws.Write("sub/b.txt", "b1\n");
  auto guard = safeguard::NewManager(ws.path(), safeguard::GitShadowRepositories());
  ASSERT_TRUE(guard) << guard.error().message();
  auto flags = config::NewAutoApprovalHolder();
  // Edits are approved up front, because the native host used here has no editor that could answer
  // a question about batch_edit.
  flags->Update([](config::AutoApprovalSettings& s) {
    s.enabled = true;
    s.edit_files = true;
  });
  (*guard)->SetAutoApproval(flags);
  ExecutorDeps deps;
  deps.host = host::NewNativeHost(ws.path().string());
  // The guard moves into the executor's dependencies here, so the approval flags have to be set on
  // it before this line.
  deps.safeguard = std::shared_ptr<safeguard::Manager>(std::move(*guard));
  auto exec = NewNativeExecutor(std::move(deps));
  const base::Context ctx = protocol::WithSessionID(base::Context::Background(), "s-1");
  auto run = [&](const std::string& tool, const base::Json& args) {
    return exec->Execute(ctx, tool, base::RawJson{base::json::Dump(args)});
  };

  auto made = run("create_checkpoint", {{"message", "before refactor"}});
  ASSERT_TRUE(made) << made.error().message();
  std::smatch m;
  // regex_match must cover the whole reply, so extra text fails the test; group 1 is the bare hash
  // that restore_checkpoint takes.
  ASSERT_TRUE(std::regex_match(*made, m, std::regex("Checkpoint created\\. Hash: ([0-9a-f]{40})"))) << *made;
  const std::string hash = m[1];

  auto edited = run("batch_edit", {{"edits",
                                    {{{"path", "a.txt"}, {"type", "write"}, {"content", "two\n"}},
                                     {{"path", "sub/b.txt"},
                                      {"type", "replace"},
                                      {"target_content", "b1"},
                                      {"replacement_content", "b2"}}}}});
  ASSERT_TRUE(edited) << edited.error().message();
  ASSERT_EQ(ws.Read("a.txt"), "two\n");
  ASSERT_EQ(ws.Read("sub/b.txt"), "b2\n");

  // The refusal is tried while the edits are still in place: if it touched the files, a.txt would
  // no longer read "two".
  auto bad = run("restore_checkpoint", {{"hash", std::string(40, '0')}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("restore failed: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(ws.Read("a.txt"), "two\n") << "a refused restore changes nothing";

  auto restored = run("restore_checkpoint", {{"hash", hash}});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, "Successfully restored to checkpoint " + hash);
  EXPECT_EQ(ws.Read("a.txt"), "one\n");
  EXPECT_EQ(ws.Read("sub/b.txt"), "b1\n");
  EXPECT_FALSE(fs::exists(ws.path() / ".git")) << "the shadow repository lives outside the workspace";
}

}  // namespace
}  // namespace quorvane::tools::test
