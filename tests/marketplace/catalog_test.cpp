// The catalogue: reading documents, normalising, the cache and built-in fallbacks, the
// download from a loopback server, the records' JSON forms and the built-in items.
#include <fstream>
#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fixture.hpp"
#include "paths/paths.hpp"
#include "skills/skill.hpp"
#include "support/http_server.hpp"

namespace quorvane::marketplace {
namespace {

using base::Json;
using quorvane::test::HttpResponse;
using quorvane::test::HttpServer;
using test::MarketFixture;

// Keeps the order of the items, so comparing its result with a list checks the sorting as well as
// which items are there.
std::vector<std::string> Ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// The ids stand in reverse on purpose: a parse that sorts yields a, b, while one that merely
// copied the document would yield b, a.
const char* kTwoItems = R"([{"id":"b","type":"skill","name":"beta"},{"id":"a","type":"mcp","name":"Alpha"}])";

// Each row either parses into the listed ids or fails; an empty error text marks a row that must
// parse. Even the rows that succeed check the sorting, through the reversed order of kTwoItems.
TEST(ParseCatalogTest, AcceptsObjectAndBareListAndRefusesTheRest) {
  struct Case {
    std::string doc;
    std::vector<std::string> ids;  // expected, when it parses
    std::string error;             // expected prefix of the error otherwise
  };
  // The shape of the document decides which error is reported. A wrong id inside a bare list names
  // its place, as in "[0].id: expected string", while the same item under "items" gives only the
  // general message about an object. The key itself matches whatever its case, but a missing or
  // null "items" is an error and not an empty catalogue.
  const std::vector<Case> cases = {
      {std::string(R"({"items":)") + kTwoItems + "}", {"a", "b"}, ""},
      {kTwoItems, {"a", "b"}, ""},
      {R"({"items":[]})", {}, ""},
      {R"({"ITEMS":[{"id":"x","type":"mcp","name":"X"}]})", {"x"}, ""},
      {R"({"servers":[]})", {}, "parse marketplace catalog: json: cannot unmarshal object"},
      {R"({"items":null})", {}, "parse marketplace catalog: json: cannot unmarshal object"},
      {R"({"items":[{"id":5}]})", {}, "parse marketplace catalog: json: cannot unmarshal object"},
      {R"([{"id":5}])", {}, "parse marketplace catalog: [0].id: expected string"},
      {R"([{"id":"a","mcp":{"args":"x"}}])", {}, "parse marketplace catalog: [0].mcp.args: expected array"},
      {"", {}, "parse marketplace catalog: unexpected end of JSON input"},
      {"42", {}, "parse marketplace catalog: json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    auto items = ParseCatalog(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(items) << c.doc << ": " << items.error().message();
      EXPECT_EQ(Ids(*items), c.ids) << c.doc;
    } else {
      ASSERT_FALSE(items) << c.doc;
      // Only the start is compared, because the parser may add detail after the part the table
      // fixes.
      EXPECT_TRUE(items.error().message().starts_with(c.error)) << c.doc << ": " << items.error().message();
    }
  }
}

TEST(ParseCatalogTest, NormalisesFieldsAndOrder) {
  // Trimming has to come before sorting. Were "beta " compared with its trailing space, it would
  // sort after "Beta" and m1 would come before m2; trimmed, the two names are equal but for case
  // and m2 stays first as in the document. In the same way " mcp" must be trimmed for m2 to be
  // grouped with the other MCP items.
  auto items = ParseCatalog(R"([
    {"id":" s2 ","type":"skill","name":"zeta"},
    {"id":"m2","type":" mcp","name":"beta ","trust":"verified","version":"2.0"},
    {"id":"s1","type":"skill","name":"Alpha"},
    {"id":"m1","type":"mcp","name":"Beta"},
    {"id":"m0","type":"mcp","name":"alpha"}])");
  ASSERT_TRUE(items) << items.error().message();
  // MCP before skills; names without regard to case; equal names keep document order.
  EXPECT_EQ(Ids(*items), (std::vector<std::string>{"m0", "m2", "m1", "s1", "s2"}));
  EXPECT_EQ((*items)[1].name, "beta");
  EXPECT_EQ((*items)[1].type, "mcp");
  EXPECT_EQ((*items)[1].trust, "verified");
  EXPECT_EQ((*items)[1].version, "2.0");
  // m0 names neither trust nor version, so both defaults show here, while m2 above keeps the
  // values it gave.
  EXPECT_EQ((*items)[0].trust, "community");
  EXPECT_EQ((*items)[0].version, "1.0.0");
}

TEST(RecordsTest, JsonKeepsTheDocumentedKeysAndLeavesOutEmptyOnes) {
  Item minimal{.id = "a", .type = "mcp", .name = "A"};
  // The description is written even when empty, unlike version and trust, which disappear.
  EXPECT_EQ(base::json::Dump(ToJson(minimal)), R"({"id":"a","type":"mcp","name":"A","description":""})");

  // Version and trust are set to the very values the parser fills in for blanks, so reading the
  // item back below changes nothing and the two can be compared as equal.
  Item full{.id = "s", .type = "skill", .name = "S", .version = "1.0.0", .trust = "community"};
  // A false user_invocable must appear in the JSON: if it were dropped like an empty field, the
  // reader could not tell it from one never given.
  full.skill = SkillSpec{.skill_name = "s", .files = {{.path = "SKILL.md", .content = "x"}}, .user_invocable = false};
  // An item of type skill also carries an MCP payload here; both are written, so the output
  // follows what is filled in and not the type.
  full.mcp = MCPPayload{.command = "c", .parameters = {{.name = "P", .optional = true}}};
  EXPECT_EQ(base::json::Dump(ToJson(full)),
            R"({"id":"s","type":"skill","name":"S","description":"","version":"1.0.0","trust":"community",)"
            R"("mcp":{"command":"c","parameters":[{"name":"P","optional":true}]},)"
            R"("skill":{"skill_name":"s","files":[{"path":"SKILL.md","content":"x"}],"user_invocable":false}})");
  // What a client sends back reads as the same item.
  auto again = ParseCatalog("[" + base::json::Dump(ToJson(full)) + "]");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front(), full);

  // A scope without a record is written as null, so both keys are present in the answer.
  InstalledMetadata none;
  EXPECT_EQ(base::json::Dump(ToJson(none)), R"({"project":null,"global":null})");
  InstalledItem rec{.id = "m", .type = "mcp", .name = "M", .scope = "global", .installed_at = "2026-01-02T03:04:05Z"};
  EXPECT_EQ(base::json::Dump(ToJson(rec)),
            R"({"id":"m","type":"mcp","name":"M","scope":"global","installed_at":"2026-01-02T03:04:05Z"})");

  auto req = DecodeInstallRequest(Json::parse(R"({"id":"x","scope":"global","parameters":{"K":"v"}})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->parameters.at("K"), "v");
  // The string "yes" is not converted to a bool; decoding fails and the message names the field.
  auto bad = DecodeRemoveRequest(Json::parse(R"({"id":"x","force":"yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "force: expected bool");
}

TEST(MetadataFileTest, ReadsWritesAndRefusesWrongTypes) {
  // Three outcomes are kept apart: a failed decode, a decode that found no "items" key, and one
  // that holds a list. An empty object is the second, so the outer result succeeds while the inner
  // optional is empty.
  auto missing_items = DecodeMetadata("{}");
  ASSERT_TRUE(missing_items);
  EXPECT_FALSE(missing_items->has_value());
  for (const char* bad : {"[]", "{", R"({"items":{}})", R"({"items":[{"paths":"x"}]})"}) {
    EXPECT_FALSE(DecodeMetadata(bad)) << bad;
  }
  // Encoding sorts the records: "z" moves from last to first because it is an MCP item, then the
  // skills follow as "A", "b". The ids therefore read back as 3, 1, 2.
  std::vector<InstalledItem> recs = {{.id = "2", .type = "skill", .name = "b"},
                                     {.id = "1", .type = "skill", .name = "A"},
                                     {.id = "3", .type = "mcp", .name = "z"}};
  std::string text = EncodeMetadata(recs);
  EXPECT_TRUE(text.starts_with("{\n  \"items\": [\n    {\n")) << text;
  auto back = DecodeMetadata(text);
  ASSERT_TRUE(back && back->has_value());
  std::vector<std::string> order;
  for (const auto& r : **back) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{"3", "1", "2"}));
}

TEST(BuiltInCatalogTest, FourVerifiedItemsInCatalogueOrder) {
  auto items = DefaultCatalogItems();
  EXPECT_EQ(Ids(items), (std::vector<std::string>{"github", "memory", "mcp-integration-audit", "project-review"}));
  for (const auto& i : items) {
    EXPECT_EQ(i.trust, "verified") << i.id;
    EXPECT_EQ(i.version, "1.0.0") << i.id;
    EXPECT_FALSE(i.docs_url.empty()) << i.id;
    // Compares two truth values, so it checks both directions: a skill must have no source address
    // and every other item must have one.
    EXPECT_EQ(i.source_url.empty(), i.type == "skill") << i.id;
  }
  const Item& github = items[0];
  ASSERT_TRUE(github.mcp);
  EXPECT_EQ(github.mcp->args, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-github"}));
  ASSERT_EQ(github.mcp->parameters.size(), 1u);
  EXPECT_TRUE(github.mcp->parameters[0].required && github.mcp->parameters[0].secret);

  // The skills' files load as valid skills with the front matter they promise.
  for (const auto& i : items) {
    if (i.type != "skill") continue;
    ASSERT_TRUE(i.skill);
    ASSERT_EQ(i.skill->files.size(), 1u);
    auto parsed = skills::ParseSkillFile(i.skill->skill_name, "project", "SKILL.md", i.skill->files[0].content);
    // The parser returns a variant; the pointer is null when it holds something other than a rule,
    // and the assertion then stops the test before the pointer is used.
    auto* rule = std::get_if<skills::SkillRule>(&parsed);
    ASSERT_NE(rule, nullptr) << i.id;
    EXPECT_EQ(rule->name, i.id);
    EXPECT_EQ(rule->display_name, i.name);
    EXPECT_TRUE(rule->user_invocable);
    // Compared as sets, so the order in which the front matter lists the tools does not matter.
    EXPECT_EQ(std::set<std::string>(rule->allowed_tools.begin(), rule->allowed_tools.end()),
              (std::set<std::string>{"read_file", "grep_search", "list_files"}));
    EXPECT_FALSE(rule->when_to_use.empty());
  }
}

TEST(ServiceTest, ConstructionFillsBlankFoldersAndReadsTheAddress) {
  quorvane::test::TempHome home;
  // Clears the variable first, since a value from the surrounding environment would replace the
  // default address expected below.
  quorvane::test::ScopedEnv unset(kCatalogUrlEnv, std::nullopt);
  Service blank = Service::NewService("  ", "");
  EXPECT_EQ(blank.ConfigDir(), paths::GetGlobalDir());
  EXPECT_EQ(blank.Cwd(), fs::current_path());
  EXPECT_EQ(blank.CatalogURL(), kDefaultCatalogUrl);
  EXPECT_EQ(blank.CachePath(), paths::GetGlobalDir() / "marketplace_catalog_cache.json");
  EXPECT_EQ(blank.ProjectMCPConfigPath(), fs::current_path() / ".quorvane" / "mcp.json");
  EXPECT_EQ(blank.GlobalMCPConfigPath(), paths::GetGlobalDir() / "mcp_settings.json");

  quorvane::test::ScopedEnv set(kCatalogUrlEnv, "http://127.0.0.1:1/c.json");
  EXPECT_EQ(Service::NewService("/c", "/w").CatalogURL(), "http://127.0.0.1:1/c.json");
}

// Svc(url) hides the fixture's own Svc(), because name lookup stops at this class. Tests that want
// a service without choosing an address must therefore write MarketFixture::Svc().
class CatalogTest : public ::testing::Test, public MarketFixture {
 protected:
  Service Svc(const std::string& url) const {
    Service s = MarketFixture::Svc();
    s.SetCatalogURL(url);
    return s;
  }
};

TEST_F(CatalogTest, GetCatalogFallsBackToTheBuiltInItems) {
  auto fresh = MarketFixture::Svc().GetCatalog(ctx);
  EXPECT_EQ(fresh.source, "bundled");
  EXPECT_TRUE(fresh.stale);
  EXPECT_FALSE(fresh.last_synced);
  EXPECT_EQ(fresh.item_count, 4);
  Json j = ToJson(fresh);
  // A catalogue that was never synced has no time in the record, but its JSON carries the year-one
  // timestamp instead of null.
  EXPECT_EQ(j["last_synced"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("installed_count"));

  for (const char* cache : {R"({"items":[]})", "not json", R"({"items":{}})"}) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // GetCatalog reads it. Each round overwrites the cache of the one before.
    std::ofstream(MarketFixture::Svc().CachePath()) << cache;
    auto r = MarketFixture::Svc().GetCatalog(ctx);
    EXPECT_EQ(r.source, "bundled") << cache;
    EXPECT_TRUE(r.stale) << cache;
  }

  UseCatalog({Item{.id = "only", .type = "mcp", .name = "Only"}});
  auto cached = MarketFixture::Svc().GetCatalog(ctx);
  EXPECT_EQ(cached.source, "cache");
  EXPECT_FALSE(cached.stale);
  EXPECT_EQ(Ids(cached.items), std::vector<std::string>{"only"});
  ASSERT_TRUE(cached.last_synced);
  // The sync time of a cached catalogue is the cache file's modification time; the small tolerance
  // allows for rounding between the two clocks.
  auto mtime = fs::last_write_time(MarketFixture::Svc().CachePath());
  auto want = std::chrono::file_clock::to_sys(mtime);
  EXPECT_LT(std::chrono::abs(*cached.last_synced - std::chrono::time_point_cast<std::chrono::system_clock::duration>(want)),
            std::chrono::milliseconds(2));
}

TEST_F(CatalogTest, RefreshAnswersEachServerReplyAsPromised) {
  const std::string object_doc = std::string(R"({"items":)") + kTwoItems + "}";
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string source;  // of the answer
    bool stale;
    std::string error;  // expected prefix
    std::vector<std::string> ids;
  };
  // A 204 passes the status check and fails only on its empty body, while a 304 is refused by
  // status. The oversized body is a valid empty list of 4194304 spaces and two brackets, 4194306
  // bytes, so nothing but its size can refuse it.
  const std::vector<Case> cases = {
      {"object", HttpResponse::Json(200, object_doc), "remote", false, "", {"a", "b"}},
      {"bare list", HttpResponse::Json(200, kTwoItems), "remote", false, "", {"a", "b"}},
      {"empty items", HttpResponse::Json(200, R"({"items":[]})"), "remote", false, "", {}},
      {"404", HttpResponse::Text(404, "nope"), "bundled", true, "registry returned 404 Not Found", {}},
      {"304", HttpResponse::Text(304, ""), "bundled", true, "registry returned 304 Not Modified", {}},
      {"204", HttpResponse::Text(204, ""), "bundled", true, "parse marketplace catalog: ", {}},
      {"no items", HttpResponse::Json(200, R"({"servers":[]})"), "bundled", true, "parse marketplace catalog: ", {}},
      {"oversized", HttpResponse::Json(200, "[" + std::string(kMaxCatalogBytes, ' ') + "]"), "bundled", true,
       "marketplace catalog is larger than 4194304 bytes", {}},
      {"cut", [] { auto r = HttpResponse::Json(200, std::string(1000, ' ')); r.cut_after_bytes = 10; return r; }(),
       "bundled", true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful row leaves a cache behind, and the next failing row would then answer "cache"
    // instead of "bundled".
    fs::remove(MarketFixture::Svc().CachePath());
    HttpServer server;
    server.Enqueue("/catalog.json", c.reply);
    auto r = Svc(server.url() + "/catalog.json").RefreshCatalog(ctx);
    // A failed download is still a successful call: the catalogue comes back from a fallback and
    // the reason stands in its error field.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->stale, c.stale);
    EXPECT_TRUE(r->error.starts_with(c.error)) << r->error;
    // Needed beside the prefix check, since an empty prefix matches any text: the "cut" row would
    // otherwise pass without an error, and a remote answer could carry one.
    EXPECT_EQ(r->error.empty(), !c.stale) << r->error;
    if (c.source == "remote") {
      EXPECT_EQ(Ids(r->items), c.ids);
      ASSERT_TRUE(r->last_synced);
      // Cached in the object form; an empty catalogue reads back as the built-in one.
      Json cache = Json::parse(Read(MarketFixture::Svc().CachePath()));
      ASSERT_TRUE(cache.is_object());
      EXPECT_EQ(cache["items"].size(), c.ids.size());
      auto next = MarketFixture::Svc().GetCatalog(ctx);
      EXPECT_EQ(next.source, c.ids.empty() ? "bundled" : "cache");
    } else {
      EXPECT_EQ(r->item_count, 4);
      // A refused reply must leave no file, or the next GetCatalog would read it as a cache.
      EXPECT_FALSE(fs::exists(MarketFixture::Svc().CachePath()));
    }
    EXPECT_EQ(server.LastRequest().method, "GET");
  }
}

TEST_F(CatalogTest, FailedRefreshKeepsTheCachedCatalogue) {
  UseCatalog({Item{.id = "kept", .type = "mcp", .name = "Kept"}});
  HttpServer server;
  server.Enqueue("/c", HttpResponse::Text(500, "boom"));
  auto r = Svc(server.url() + "/c").RefreshCatalog(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "cache");
  EXPECT_TRUE(r->stale);
  EXPECT_EQ(r->error, "registry returned 500 Internal Server Error");
  EXPECT_EQ(Ids(r->items), std::vector<std::string>{"kept"});
}

TEST_F(CatalogTest, RefreshFetchesOnlyFromTheConfiguredOrigin) {
  HttpServer elsewhere;
  elsewhere.Enqueue("/evil", HttpResponse::Json(200, kTwoItems));
  HttpServer server;
  // A relative Location stays on the same server and is followed; the one below leads to another
  // port, which is another origin.
  server.Enqueue("/moved", HttpResponse::Text(302, "").Header("Location", "/c"));
  server.Enqueue("/c", HttpResponse::Json(200, kTwoItems));
  server.Enqueue("/away", HttpResponse::Text(302, "").Header("Location", elsewhere.url() + "/evil"));

  auto same = Svc(server.url() + "/moved").RefreshCatalog(ctx);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->source, "remote");

  // The refresh above wrote a cache; without removing it the rows below would report "cache" and
  // not "bundled".
  fs::remove(MarketFixture::Svc().CachePath());
  auto cross = Svc(server.url() + "/away").RefreshCatalog(ctx);
  ASSERT_TRUE(cross);
  EXPECT_TRUE(cross->stale);
  EXPECT_EQ(cross->error, "registry returned 302 Found");
  // The count shows that the other server was not even contacted, not merely that its reply was
  // dropped.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  struct Case {
    std::string url;
    std::string error;
  };
  // Plain http to the loopback address works in the tests above, so the https rule exempts it; the
  // ftp row shows that this exemption does not cover other schemes.
  for (const Case& c : std::vector<Case>{{"  ", "catalog URL is not configured"},
                                          {"http://example.invalid/c.json", "catalog URL must use https: http://example.invalid/c.json"},
                                          {"ftp://127.0.0.1/c.json", "catalog URL must use https: ftp://127.0.0.1/c.json"}}) {
    auto r = Svc(c.url).RefreshCatalog(ctx);
    ASSERT_TRUE(r) << c.url;
    EXPECT_TRUE(r->stale);
    EXPECT_EQ(r->source, "bundled");
    EXPECT_EQ(r->error, c.error);
  }
  EXPECT_FALSE(Svc("http://[::1").RefreshCatalog(ctx)) << "an address that cannot be parsed is an error";
}

TEST_F(CatalogTest, RefreshFailsWhenTheCacheCannotBeWritten) {
  HttpServer server;
  server.Enqueue("/c", HttpResponse::Json(200, kTwoItems));
  // A regular file stands where a parent folder is needed, so the config folder below cannot be
  // created. The download itself succeeds, which leaves the cache write as the cause of the
  // failure.
  std::ofstream(root() / "file") << "x";
  Service s = Service::NewService(root() / "file" / "config", workspace());
  s.SetCatalogURL(server.url() + "/c");
  EXPECT_FALSE(s.RefreshCatalog(ctx));
}

TEST_F(CatalogTest, InstalledCountCountsDistinctItemsOfBothScopes) {
  fs::create_directories(workspace() / ".quorvane");
  std::ofstream(workspace() / ".quorvane" / "marketplace-installed.json")
      << EncodeMetadata({{.id = "x", .type = "mcp", .name = "X"}, {.id = "x", .type = "skill", .name = "X"}});
  std::ofstream(config() / "marketplace-installed.json")
      << EncodeMetadata({{.id = "x", .type = "mcp", .name = "X"}, {.id = "y", .type = "mcp", .name = "Y"}});
  // Type and id together make an item distinct: MCP x, skill x and MCP y give 3, and the MCP x
  // recorded in both scopes counts once.
  EXPECT_EQ(MarketFixture::Svc().GetCatalog(ctx).installed_count, 3);

  // An unreadable file counts as no records for the count, but fails the listing.
  std::ofstream(config() / "marketplace-installed.json") << "{";
  // Only the workspace's records remain, MCP x and skill x.
  EXPECT_EQ(MarketFixture::Svc().GetCatalog(ctx).installed_count, 2);
  EXPECT_FALSE(MarketFixture::Svc().InstalledMetadata());
}

}  // namespace
}  // namespace quorvane::marketplace
