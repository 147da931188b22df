/*
 * Exercises the server catalogue from download to suggestion. A local HTTP server hands out queued
 * answers, Registry turns them into a list kept in memory and in a cache file, and Detect matches
 * that list against the files of a project folder, leaving out servers already in the settings.
 * The fixture gives each test its own folder tree, so cache, project and settings start out empty.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/registry.hpp"
#include "platform/fs.hpp"
#include "support/http_server.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;

// Served as the HTTP body and also parsed directly to fill a cache. The three entries differ in
// how they trigger: "*" for any folder, an extension, and file names with a path pattern. Changing
// one shifts the expected names in the detector cases.
const char* kCatalogue = R"({"servers": [
  {"id": "1", "name": "everything", "description": "d", "category": "c", "command": "npx", "args": ["-y", "x"],
   "trigger_files": ["*"]},
  {"id": "2", "name": "gopher", "description": "d", "category": "c", "command": "g", "trigger_exts": [".go"]},
  {"id": "3", "name": "noder", "description": "d", "category": "c", "command": "n",
   "trigger_files": ["package.json", "src/*.ts"], "requires_api_key": true, "envVars": ["KEY"]}
]})";

// Process id and test name together form the folder name, so tests running side by side do not
// delete each other's files.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv_mcp_registry_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "project");
  }
  void TearDown() override { fs::remove_all(root_); }
  // A failed ASSERT here returns from Touch only; the calling test goes on, though it is marked as
  // failed.
  void Touch(const fs::path& rel) {
    fs::create_directories((root_ / "project" / rel).parent_path());
    ASSERT_TRUE(platform::WriteFileAtomic(root_ / "project" / rel, "x"));
  }
  fs::path root_;
  test::HttpServer server_;
};

TEST_F(RegistryTest, SyncWritesCacheAndFetchUsesIt) {
  server_.Enqueue("/servers.json", test::HttpResponse::Json(200, kCatalogue));
  // SetUp makes only the project folder, so the cache folder does not exist yet and has to be
  // created when the list is stored.
  Registry reg(root_ / "cache", server_.url() + "/servers.json");
  auto list = reg.FetchServers(base::Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].args, (std::vector<std::string>{"-y", "x"}));
  EXPECT_TRUE((*list)[2].requires_api_key);
  EXPECT_NE(reg.GetLastSynced(), std::chrono::system_clock::time_point{});
  // The cache is the bare list; a second catalogue reads it without the network.
  auto cached = platform::ReadFile(root_ / "cache" / "mcp_registry_cache.json");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->starts_with("[\n  {")) << *cached;
  // A new object has no list in memory. With the request count still at one afterwards, its list
  // must have come from the cache file.
  Registry again(root_ / "cache", server_.url() + "/servers.json");
  auto hit = again.FetchServers(base::Context::Background());
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, *list);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(RegistryTest, FailuresKeepTheListInMemory) {
  // Answers are used up in the order queued: a good list, a 404, then a 200 whose body does not
  // parse. The last one passes the status check and fails in decoding, which covers the second
  // error path.
  server_.Enqueue("/servers.json", test::HttpResponse::Json(200, kCatalogue));
  server_.Enqueue("/servers.json", test::HttpResponse::Text(404, "gone"));
  server_.Enqueue("/servers.json", test::HttpResponse::Json(200, "{not json"));
  Registry reg(root_ / "cache", server_.url() + "/servers.json");
  ASSERT_TRUE(reg.Sync(base::Context::Background()));
  auto notfound = reg.Sync(base::Context::Background());
  ASSERT_FALSE(notfound);
  EXPECT_EQ(notfound.error().message(), "registry returned non-OK status: 404 Not Found");
  auto bad = reg.Sync(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode registry JSON: ")) << bad.error().message();
  // The three servers from the first Sync remain, so a failed one must not clear or replace the
  // list before the new one has been decoded.
  EXPECT_EQ(reg.GetServers().size(), 3u);
}

TEST_F(RegistryTest, EmptyCacheDownloads) {
  fs::create_directories(root_ / "cache");
  // "[]" is a valid cache file but holds no servers; it counts as a miss, so the catalogue is
  // downloaded instead of an empty list being returned.
  ASSERT_TRUE(platform::WriteFileAtomic(root_ / "cache" / "mcp_registry_cache.json", "[]"));
  server_.Enqueue("/servers.json", test::HttpResponse::Json(200, kCatalogue));
  Registry reg(root_ / "cache", server_.url() + "/servers.json");
  auto list = reg.FetchServers(base::Context::Background());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(RegistryTest, DetectorSuggestions) {
  fs::create_directories(root_ / "cache");
  Registry seed(root_ / "cache", "http://127.0.0.1:1/unused");
  auto doc = base::json::Parse(kCatalogue);
  ASSERT_TRUE(doc);
  std::vector<RegistryServer> list;
  // The cache holds the bare list without the "servers" wrapper, so the entries are taken out,
  // decoded and encoded again in the form the registry reads.
  for (const auto& e : (*doc)["servers"]) list.push_back(DecodeRegistryServer(e));
  ASSERT_TRUE(platform::WriteFileAtomic(root_ / "cache" / "mcp_registry_cache.json", EncodeRegistryList(list)));

  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> configured;
    std::vector<std::string> want;
  } cases[] = {
      {"empty folder", {}, {}, {"everything"}},
      {"extension in capitals", {"MAIN.GO"}, {}, {"everything", "gopher"}},
      {"trigger file", {"package.json"}, {}, {"everything", "noder"}},
      {"nested pattern", {"src/app.ts"}, {}, {"everything", "noder"}},
      {"nested too deep", {"lib/go/x.go"}, {}, {"everything"}},
      {"configured (even disabled) is skipped", {"a.go"}, {"everything", "gopher"}, {}},
  };
  for (const auto& c : cases) {
    // Files left from the previous case would still trigger their servers, so the project is
    // rebuilt each time.
    fs::remove_all(root_ / "project");
    fs::create_directories(root_ / "project");
    for (const auto& f : c.files) Touch(f);
    // The settings file sits beside the project folder, not in it, so it cannot count as a project
    // file.
    Manager m(root_ / "mcp_settings.json");
    McpSettings s;
    for (const auto& n : c.configured) s.servers[n] = McpServerConfig{.command = "x", .disabled = true};
    ASSERT_TRUE(m.SaveSettings(s));
    Registry reg(root_ / "cache", "http://127.0.0.1:1/unused");
    auto got = Detect(base::Context::Background(), reg, root_ / "project", m);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    std::vector<std::string> names;
    for (const auto& g : *got) names.push_back(g.name);
    EXPECT_EQ(names, c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::mcp
