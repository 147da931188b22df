// The hub against real MCP servers from the test-only npm pins.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/hub.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;

// QV_NPM_MODULES must be a string literal or convertible to one; the slash is added here, so the
// value needs none at its end.
std::string Peer(const std::string& package) {
  return std::string(QV_NPM_MODULES) + "/@modelcontextprotocol/" + package + "/dist/index.js";
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on without its peer.
#define REQUIRE_PEER(path)                                                                        \
  do {                                                                                            \
    if (!fs::exists(path) || !platform::LookPath("node")) GTEST_SKIP() << "missing peer: " << path; \
  } while (0)

// Puts a line break after each text item, so a lone "Echo: hi" comes back as "Echo: hi\n". Items
// without text are passed over.
std::string Texts(const Json& result) {
  std::string out;
  for (const auto& c : result["content"]) {
    if (c.contains("text")) out += c["text"].get<std::string>() + "\n";
  }
  return out;
}

TEST(McpPeers, EverythingServerConnectsAndEchoes) {
  std::string script = Peer("server-everything");
  REQUIRE_PEER(script);
  HubOptions o;
  o.start_watcher = false;
  Hub hub(o);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(hub.Connect(ctx, "everything", McpServerConfig{.command = "node", .args = {script, "stdio"}}));
  auto st = hub.GetStatus().at("everything");
  EXPECT_EQ(st.status, "connected");
  // An exact count, so it holds only for the pinned package; a new pin that adds or drops a tool
  // must change it.
  EXPECT_EQ(st.tools.size(), 13u);
  EXPECT_FALSE(st.resources.empty());
  EXPECT_FALSE(st.prompts.empty());
  auto r = hub.CallTool(ctx, "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), "Echo: hi\n");
}

TEST(McpPeers, FilesystemServerListsAFolder) {
  std::string script = Peer("server-filesystem");
  REQUIRE_PEER(script);
  fs::path dir = fs::temp_directory_path() / ("qv_mcp_fs_peer_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "a.txt", "hello"));
  HubOptions o;
  o.start_watcher = false;
  Hub hub(o);
  auto ctx = base::Context::Background();
  // The temp folder may be reached through a symlink. Resolving it once gives the server's allowed
  // root and the requested path the same spelling.
  std::string root = fs::canonical(dir).string();
  ASSERT_TRUE(hub.Connect(ctx, "fs", McpServerConfig{.command = "node", .args = {script, root}}));
  auto r = hub.CallTool(ctx, "list_directory", Json{{"path", root}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), "[FILE] a.txt\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::mcp
