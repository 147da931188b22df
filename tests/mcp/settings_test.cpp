/*
 * Checks how Manager loads, changes and saves the MCP settings file, and how a server config is
 * reduced to a digest. Tests write raw text or go through AddServer, then look at both the
 * reloaded settings and the bytes on disk. A change reads the whole file, alters one entry and
 * writes the whole file back, and the cases on lost keys, failures and concurrent writers follow
 * from that.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/settings.hpp"
#include "platform/fs.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;

class McpSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_mcp_settings_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "mcp_settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) { ASSERT_TRUE(platform::WriteFileAtomic(path_, text)); }
  // The marker keeps a missing file distinct from an empty one when contents are compared.
  std::string Read() { return platform::ReadFile(path_).value_or("<missing>"); }
  fs::path dir_, path_;
};

// A missing file, a missing key, a null value and an empty object must load alike, without an
// error, so a first start needs no special handling.
TEST_F(McpSettingsTest, ReadsEmptyFormsAsEmptyMap) {
  struct Case {
    const char* text;  // nullptr: no file
  } cases[] = {{nullptr}, {"{}"}, {R"({"mcpServers": null})"}, {R"({"mcpServers": {}, "other": 1})"}};
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.text) Write(c.text);
    auto s = Manager(path_).LoadSettings();
    ASSERT_TRUE(s) << (c.text ? c.text : "missing") << ": " << s.error().message();
    EXPECT_TRUE(s->servers.empty());
  }
}

TEST_F(McpSettingsTest, RoundTripsEveryFieldAndWritesSortedOwnerOnly) {
  McpServerConfig c;
  c.type = "stdio";
  c.command = "npx";
  c.args = {"-y", "pkg"};
  c.url = "";
  c.auto_approve_tools = {"*"};
  // Given out of alphabetical order, as zeta is added before alpha below, so the order checks
  // would fail if entries were written as they came.
  c.env = {{"ZED", "1"}, {"ALPHA", "2"}};
  c.disabled = true;
  c.auto_approve = {"echo"};
  Manager m(path_);
  ASSERT_TRUE(m.AddServer("zeta", c));
  ASSERT_TRUE(m.AddServer("alpha", McpServerConfig{.command = "node"}));
  auto back = m.LoadSettings();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->servers.at("zeta"), c);
  std::string text = Read();
  // The search is case-sensitive and includes the quotes, so the server "alpha" is not confused
  // with the variable "ALPHA".
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_LT(text.find("\"ALPHA\""), text.find("\"ZED\""));
  EXPECT_NE(text.find("\n  \"mcpServers\""), std::string::npos) << text;
  // Empty fields are left out of the file.
  EXPECT_EQ(text.find("\"url\""), std::string::npos);
  // The mask leaves just the permission bits. If the mode cannot be read, the fallback 0 fails the
  // comparison.
  EXPECT_EQ(platform::FileMode(path_).value_or(0) & 0777, 0600u);
}

TEST_F(McpSettingsTest, AddReplacesWholeEntryAndDropsUnknownKeys) {
  Write(R"({"mcpServers": {"a": {"command": "x", "env": {"K": "v"}, "disabled": true, "extra": 1},
                           "b": {"command": "y"}}, "topLevel": true})");
  // The new entry is not merged with the old: env and disabled go back to their defaults, while b
  // survives. Keys the config type does not know are lost at either level once the file is
  // rewritten.
  ASSERT_TRUE(Manager(path_).AddServer("a", McpServerConfig{.command = "z"}));
  auto s = Manager(path_).LoadSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servers.at("a"), McpServerConfig{.command = "z"});
  EXPECT_EQ(s->servers.at("b").command, "y");
  EXPECT_EQ(Read().find("extra"), std::string::npos);
  EXPECT_EQ(Read().find("topLevel"), std::string::npos);
}

TEST_F(McpSettingsTest, FailuresLeaveFileUntouched) {
  Write(R"({"mcpServers": {"a": {"command": "x"}}})");
  std::string before = Read();
  auto st = Manager(path_).RemoveServer("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server 'nope' not found");
  EXPECT_EQ(Read(), before);

  // Adding to a file that does not parse must stop before writing; otherwise text the user could
  // still repair would be replaced by a single entry.
  Write("{not json");
  auto add = Manager(path_).AddServer("b", McpServerConfig{.command = "y"});
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().message().starts_with("failed to parse mcp_settings.json: ")) << add.error().message();
  EXPECT_EQ(Read(), "{not json");

  // Saving does not create a missing parent folder; it reports an error.
  auto missing_dir = Manager(dir_ / "no" / "mcp_settings.json").SaveSettings({});
  ASSERT_FALSE(missing_dir);
}

// Both children load, change and save the same file. Without exclusion across processes, one could
// save over an entry the other had just added. The names p0_0 to p1_49 do not collide, so exactly
// 100 must remain.
TEST_F(McpSettingsTest, TwoProcessesAddingConcurrentlyLoseNothing) {
  constexpr int kEach = 50;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      Manager m(path_);
      for (int i = 0; i < kEach; ++i) {
        // A failed assertion in a child would not reach the parent's results, so the exit status
        // carries the outcome. _exit also skips the exit handlers and buffered output inherited
        // from the parent.
        if (!m.AddServer("p" + std::to_string(k) + "_" + std::to_string(i), McpServerConfig{.command = "c"})) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int status = 0;
    // Both children must have ended before the file is loaded, or the count could be taken too
    // early.
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = Manager(path_).LoadSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servers.size(), 2u * kEach);
}

TEST(McpServerConfigTest, DigestCoversEveryField) {
  McpServerConfig base{.command = "c"};
  std::string d = ServerConfigDigest(base);
  // Each variant differs from the base in one field, so a field left out of the digest shows up by
  // its index. A new config field needs a variant here as well.
  std::vector<McpServerConfig> variants(8, base);
  variants[0].type = "stdio";
  variants[1].command = "d";
  variants[2].args = {"x"};
  variants[3].url = "u";
  variants[4].auto_approve_tools = {"t"};
  variants[5].env = {{"K", "V"}};
  variants[6].disabled = true;
  variants[7].auto_approve = {"t"};
  for (size_t i = 0; i < variants.size(); ++i) EXPECT_NE(ServerConfigDigest(variants[i]), d) << i;
  // A separately built config with equal fields gives the same digest, so it depends on content
  // and not on the object.
  EXPECT_EQ(ServerConfigDigest(McpServerConfig{.command = "c"}), d);
}

}  // namespace
}  // namespace quorvane::mcp
