// Installing and removing skills and MCP servers: requests, name and path rules,
// parameters and substitution, the recorded hashes, re-installs and removals.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "fixture.hpp"
#include "mcp/settings.hpp"
#include "skills/skill.hpp"

namespace quorvane::marketplace {
namespace {

using base::Json;
using test::McpItem;
using test::SkillItem;

class InstallTest : public ::testing::Test, public test::MarketFixture {
 protected:
  base::Result<InstallResult> Install(InstallRequest req) { return Svc().Install(ctx, req); }
  base::Result<RemoveResult> Remove(RemoveRequest req) { return Svc().Remove(ctx, req); }
  fs::path ProjectSkills() const { return workspace() / ".quorvane" / "skills"; }
  // An unreadable file fails the test without stopping it, and the caller goes on with empty
  // settings.
  mcp::McpSettings Settings(const fs::path& p) const {
    auto s = mcp::ReadSettingsFile(p);
    EXPECT_TRUE(s);
    return s ? *s : mcp::McpSettings{};
  }
  // Every file below the root folder, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root())) {
      if (!e.is_directory()) out.insert(fs::relative(e.path(), root()).string());
    }
    return out;
  }
};

TEST_F(InstallTest, RequestsAreCheckedAndFindItemsAsDocumented) {
  // Two items share the id "tool" and differ only in type, so the rows can show when the type
  // decides. The "widget" item can be found but not installed.
  UseCatalog({SkillItem("tool", {{.path = "SKILL.md", .content = "s"}}),
              McpItem("tool", {.command = "srv"}),
              Item{.id = "odd", .type = "widget", .name = "Odd"}});
  struct Case {
    InstallRequest req;
    std::string error;  // empty: installs
    std::string type;   // the installed type
    std::string scope;
  };
  // The rows share one workspace, and the counts after the loop depend on all of them. Ids are
  // trimmed, an omitted scope means project, and scopes are matched exactly, so "Project" is
  // refused. A type that no item with this id has gives "not found", while the widget is found and
  // then refused for its type. The bare id gives the MCP item although the list above names the
  // skill first.
  const std::vector<Case> cases = {
      {{.id = " tool "}, "", "mcp", "project"},  // first match by id alone, in catalogue order
      {{.id = "tool", .type = "skill"}, "", "skill", "project"},
      {{.id = "tool", .type = "mcp", .scope = "global"}, "", "mcp", "global"},
      {{.id = "tool", .scope = "Project"}, "unsupported install scope: Project", "", ""},
      {{.id = "tool", .scope = "user"}, "unsupported install scope: user", "", ""},
      {{.id = "tool", .type = "workflow"}, "marketplace item not found in curated catalog: tool", "", ""},
      {{.id = "nope"}, "marketplace item not found in curated catalog: nope", "", ""},
      {{.id = "odd"}, "unsupported marketplace item type: widget", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.id + "/" + c.req.type + "/" + c.req.scope);
    auto r = Install(c.req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->item.type, c.type);
    EXPECT_EQ(r->item.scope, c.scope);
    EXPECT_EQ(r->message, "Installed " + r->item.name + " in " + c.scope + " scope");
  }
  auto meta = Svc().InstalledMetadata();
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->project && meta->global);
  // The first two rows leave an MCP and a skill record in the project, the third an MCP record in
  // global scope. Refused rows add none.
  EXPECT_EQ(meta->project->size(), 2u);
  EXPECT_EQ(meta->global->size(), 1u);
  // The installed catalogue was the cached one; nothing was fetched or changed there.
  EXPECT_EQ(Svc().GetCatalog(ctx).installed_count, 2);

  // Unlike an install, a removal does not pick an item by id alone: both "tool" items are
  // installed in the project, yet none is found without a type.
  auto no_type = Remove({.id = "tool"});
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().message(), "installed marketplace item not found: tool");
  auto bad_scope = Remove({.id = "tool", .type = "mcp", .scope = "Global"});
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(bad_scope.error().message(), "unsupported install scope: Global");
  auto removed = Remove({.id = " tool ", .type = "skill"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->message, "Removed Skill tool from project scope");
  // The MCP record with the same id stays, because the type is part of the match.
  EXPECT_EQ(removed->metadata.project->size(), 1u);
}

TEST_F(InstallTest, BuiltInItemsInstallWithoutACache) {
  // No catalogue was put in place, so both ids have to come from the items the program brings
  // along.
  auto r = Install({.id = "project-review"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(ProjectSkills() / "project-review" / "SKILL.md"));
  auto mem = Install({.id = "memory", .scope = "global"});
  ASSERT_TRUE(mem) << mem.error().message();
  auto s = Settings(config() / "mcp_settings.json");
  // The whole entry is compared, so a stray argument or variable would fail too.
  EXPECT_EQ(s.servers.at("memory"),
            (mcp::McpServerConfig{.type = "stdio", .command = "npx", .args = {"-y", "@modelcontextprotocol/server-memory"}}));
}

TEST_F(InstallTest, SkillRulesAndTheirExactTexts) {
  const std::string body = "---\nname: x\n---\nbody\n";
  const std::string digest = base::Sha256Hex(body);
  struct Case {
    std::string label;
    Item item;
    std::string error;   // empty: installs
    std::string folder;  // the folder it installs to
  };
  // The defaults give a valid name and id, so a row spells out only what it is about.
  auto item = [](std::vector<SkillFile> files, std::string skill_name = "demo", std::string id = "demo") {
    return SkillItem(std::move(id), std::move(files), std::move(skill_name));
  };
  // A blank skill_name falls back to the id, and either one is sanitised: "  My Skill!! v2__ "
  // becomes "my-skill-v2". A name that can't be made valid is reported as it was given. Paths are
  // trimmed and may start with "./", but SKILL.md must match in case. In the "bad last digest" row
  // the first file is fine and the second carries the digest of another text, so the row shows
  // that every file is checked before the first one is written.
  const std::vector<Case> cases = {
      {"leading ./", item({{.path = "./SKILL.md", .content = body}}), "", "demo"},
      {"upper-case digest", item({{.path = "SKILL.md", .content = body, .sha256 = base::ToUpper(digest)}}), "", "demo"},
      {"sanitised name", item({{.path = "SKILL.md", .content = body}}, "  My Skill!! v2__ "), "", "my-skill-v2"},
      {"id when no skill_name", item({{.path = "SKILL.md", .content = body}}, " ", "From-Id"), "", "from-id"},
      {"lower-case only", item({{.path = "skill.md", .content = body}}), "skill item must declare SKILL.md", ""},
      {"no files", item({}), "skill item has no declared files", ""},
      {"traversal", item({{.path = "SKILL.md", .content = body}, {.path = "../evil.md", .content = "x"}}),
       "path traversal is not allowed: ../evil.md", ""},
      {"traversal inside", item({{.path = "SKILL.md", .content = body}, {.path = "a/../../evil.md", .content = "x"}}),
       "path traversal is not allowed: a/../../evil.md", ""},
      {"dot", item({{.path = "SKILL.md", .content = body}, {.path = " . ", .content = "x"}}),
       "path traversal is not allowed: .", ""},
      {"absolute", item({{.path = "/tmp/SKILL.md", .content = body}}), "absolute file paths are not allowed: /tmp/SKILL.md", ""},
      {"blank path", item({{.path = "  ", .content = body}}), "file path is required", ""},
      {"bad last digest",
       item({{.path = "SKILL.md", .content = body}, {.path = "docs/b.md", .content = "b", .sha256 = digest}}),
       "catalog checksum mismatch for docs/b.md", ""},
      {"blank name and id", item({{.path = "SKILL.md", .content = body}}, "", " "), "invalid skill_name: ", ""},
      {"punctuation only", item({{.path = "SKILL.md", .content = body}}, "!!!"), "invalid skill_name: !!!", ""},
      {"65 characters", item({{.path = "SKILL.md", .content = body}}, std::string(65, 'a')),
       "invalid skill_name: " + std::string(65, 'a'), ""},
      {"no payload", Item{.id = "demo", .type = "skill", .name = "D"}, "skill marketplace item is missing skill payload", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a folder left by an earlier row would make the check for a refused install
    // fail.
    fs::remove_all(workspace() / ".quorvane");
    UseCatalog({c.item});
    auto r = Install({.id = c.item.id});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(ProjectSkills())) << "a refused install writes no file";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    fs::path file = ProjectSkills() / c.folder / "SKILL.md";
    EXPECT_EQ(Read(file), body);
    ASSERT_EQ(r->item.paths.size(), 1u);
    EXPECT_EQ(r->item.paths[0].path, file.string());
    // The record holds the digest as Sha256Hex writes it, also in the row whose catalogue gives it
    // in upper case.
    EXPECT_EQ(r->item.paths[0].sha256, digest);
  }
}

TEST_F(InstallTest, InstalledSkillIsAPlainRecordedFolderTheLoaderReads) {
  const std::string md = "---\nname: helper\ndescription: Helps.\n---\nDo it well.\n";
  // The second file lies in a subfolder, so the install has to create folders below the skill's
  // own.
  UseCatalog({SkillItem("helper", {{.path = "SKILL.md", .content = md}, {.path = "ref/notes.md", .content = "n"}},
                        "helper")});
  auto r = Install({.id = "helper", .scope = "global"});
  ASSERT_TRUE(r) << r.error().message();
  fs::path folder = config() / "skills" / "helper";
  for (const char* f : {"SKILL.md", "ref/notes.md"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / f).c_str(), &st), 0) << f;
    // Skill files are readable by everyone and writable by the owner only; the mask leaves just
    // the permission bits of the mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
  // A skill has no entry in a settings file, so the name of one stays empty.
  EXPECT_EQ(r->item.config_name, "");
  EXPECT_EQ(r->item.paths[1].path, (folder / "ref" / "notes.md").string());
  EXPECT_EQ(r->item.paths[1].sha256, base::Sha256Hex("n"));
  EXPECT_TRUE(base::ParseRFC3339(r->item.installed_at)) << r->item.installed_at;
  // A scope in which nothing was ever installed has no list at all. This differs from the empty
  // list that stays behind when the last item of a scope is removed.
  EXPECT_FALSE(r->metadata.project);
  ASSERT_TRUE(r->metadata.global);
  // The returned item and the stored record must be equal, since a later removal works from the
  // record.
  EXPECT_EQ(r->metadata.global->front(), r->item);

  // The loader is a separate reader of the same folder: it gets the global skills folder and must
  // accept the files as they were written, with the description taken from the front matter.
  skills::Manager loader(workspace(), config() / "skills");
  ASSERT_TRUE(loader.LoadSkills());
  auto loaded = loader.Get("helper");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->load_status, "ok");
  EXPECT_EQ(loaded->description, "Helps.");
}

TEST_F(InstallTest, McpParametersAndSubstitution) {
  // The rows leave the id out of the request, because the loop fills it in. The wanted entry is
  // compared as a whole, so it also shows what must not appear in it.
  struct Case {
    std::string label;
    MCPPayload payload;
    InstallRequest req;
    std::string error;  // empty: installs this entry
    mcp::McpServerConfig want;
  };
  // A parameter can be answered and referred to by its key, name or env_var, and an env_var also
  // puts the value into env. Values from the request are trimmed (" k1 " becomes "k1"), defaults
  // are not (" 80 " stays). Substitution is a single pass, so A set to "${B}" remains that text.
  // Declared variables are trimmed, merged and dropped when blank: " HOME_DIR ", "HOME_DIR" and ""
  // give one entry. The command is checked after substitution, so "${C}" with an empty C counts as
  // no command. Method names are matched exactly.
  const std::vector<Case> cases = {
      {"name only is required", {.command = "srv", .parameters = {{.name = "TOKEN"}}}, {}, "missing required parameter: TOKEN", {}},
      {"optional stays empty",
       {.command = "srv", .args = {"--t=${TOKEN}", "{{TOKEN}}x"}, .parameters = {{.name = "TOKEN", .optional = true}}},
       {},
       "",
       {.type = "stdio", .command = "srv", .args = {"--t=", "x"}}},
      {"default used",
       {.command = "srv", .args = {"${PORT}"}, .parameters = {{.name = "PORT", .default_value = " 80 "}}},
       {},
       "",
       {.type = "stdio", .command = "srv", .args = {" 80 "}}},
      {"env_var only labels the parameter",
       {.command = "srv", .args = {"--key", "${API_KEY}"}, .parameters = {{.env_var = "API_KEY"}}},
       {.parameters = {{"API_KEY", " k1 "}}},
       "",
       {.type = "stdio", .command = "srv", .args = {"--key", "k1"}, .env = {{"API_KEY", "k1"}}}},
      {"key wins, name and env_var also answer",
       {.command = "srv",
        .args = {"${dir}", "${DIR_NAME}", "{{ROOT}}"},
        .parameters = {{.name = "DIR_NAME", .key = "dir", .env_var = "ROOT"}}},
       {.parameters = {{"DIR_NAME", "/w"}}},
       "",
       {.type = "stdio", .command = "srv", .args = {"/w", "/w", "/w"}, .env = {{"ROOT", "/w"}}}},
      {"one pass: a value that looks like a placeholder stays text",
       {.command = "srv", .args = {"${A}", "${B}"}, .parameters = {{.name = "A"}, {.name = "B"}}},
       {.parameters = {{"A", "${B}"}, {"B", "{{A}}"}}},
       "",
       {.type = "stdio", .command = "srv", .args = {"${B}", "{{A}}"}}},
      {"unknown placeholder stays", {.command = "srv", .args = {"${NOPE}", "{{x"}}, {}, "",
       {.type = "stdio", .command = "srv", .args = {"${NOPE}", "{{x"}}},
      {"declared variable from the request",
       {.command = "srv", .env_vars = {" HOME_DIR ", "HOME_DIR", ""}},
       {.parameters = {{"HOME_DIR", "/h"}}},
       "",
       {.type = "stdio", .command = "srv", .env = {{"HOME_DIR", "/h"}}}},
      {"declared variable missing", {.command = "srv", .env_vars = {"NEEDED"}}, {}, "missing required parameter: NEEDED", {}},
      {"no command", {.args = {"x"}}, {}, "stdio MCP install requires command", {}},
      {"command only a placeholder", {.command = "${C}", .parameters = {{.name = "C", .optional = true}}}, {},
       "stdio MCP install requires command", {}},
      {"remote needs no command", {.transport = "sse", .url = "https://h/${P}", .parameters = {{.name = "P"}}},
       {.parameters = {{"P", "x"}}},
       "",
       {.type = "sse", .url = "https://h/x"}},
      {"methods: the first by default",
       {.install_methods = {{.name = "docker", .command = "docker", .args = {"run", "${IMG}"}, .parameters = {{.name = "IMG"}}},
                            {.name = "npx", .command = "npx"}},
        .command = "srv",
        .args = {"base"}},
       {.parameters = {{"IMG", "i"}}},
       "",
       {.type = "stdio", .command = "docker", .args = {"run", "i"}}},
      {"methods: by name, empty fields from the item",
       {.install_methods = {{.name = "docker", .command = "docker"}, {.name = "local", .env_vars = {"E"}}},
        .command = "srv",
        .args = {"base"}},
       {.method = "local", .parameters = {{"E", "e"}}},
       "",
       {.type = "stdio", .command = "srv", .args = {"base"}, .env = {{"E", "e"}}}},
      {"methods: unknown name", {.install_methods = {{.name = "docker", .command = "docker"}}}, {.method = "Docker"},
       "unknown MCP install method: Docker", {}},
      {"no methods: a requested name is ignored", {.command = "srv"}, {.method = "anything"}, "",
       {.type = "stdio", .command = "srv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts without mcp.json, which the refused rows check for and the count of one
    // server relies on.
    fs::remove_all(workspace() / ".quorvane");
    UseCatalog({McpItem("Srv One", c.payload)});
    InstallRequest req = c.req;
    // The id is no valid entry name as it stands; "Srv One" is sanitised to "srv-one", the key
    // looked up below.
    req.id = "Srv One";
    auto r = Install(req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(workspace() / ".quorvane" / "mcp.json"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->item.config_name, "srv-one");
    auto s = Settings(Svc().ProjectMCPConfigPath());
    ASSERT_EQ(s.servers.size(), 1u);
    EXPECT_EQ(s.servers.at("srv-one"), c.want);
  }
  // The item is built by hand because McpItem always sets a payload. The lambda runs at once and
  // keeps the catalogue change and the install together.
  auto missing_payload = [&] {
    UseCatalog({Item{.id = "m", .type = "mcp", .name = "M"}});
    return Install({.id = "m"});
  }();
  ASSERT_FALSE(missing_payload);
  EXPECT_EQ(missing_payload.error().message(), "MCP marketplace item is missing mcp payload");
}

TEST_F(InstallTest, McpRecordHashesTheCompactEntryAndTheFile) {
  // The id has no usable character, so the entry gets the fallback name. The arguments hold
  // characters that JSON writers treat differently, and Z goes into both args and env.
  UseCatalog({McpItem("!!!", {.command = "node", .args = {"a<&>b", "${Z}"}, .parameters = {{.name = "Z", .env_var = "Z"}}})});
  auto r = Install({.id = "!!!", .scope = "global", .parameters = {{"Z", "é\"q"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->item.config_name, "marketplace-server");
  // The compact form written out by hand: keys in the record's order, env sorted.
  const std::string compact =
      R"({"type":"stdio","command":"node","args":["a\u003c\u0026\u003eb","é\"q"],"env":{"Z":"é\"q"}})";
  EXPECT_EQ(r->item.config_sha256, base::Sha256Hex(compact));
  // Reading the entry back from the file gives the same hash, so the layout of the file has no
  // influence on it.
  EXPECT_EQ(McpConfigHash(Settings(config() / "mcp_settings.json").servers.at("marketplace-server")),
            r->item.config_sha256);
  // The variables are given as B, A and hashed as A, B. The missing type leaves no key behind.
  mcp::McpServerConfig two_env{.command = "c", .env = {{"B", "2"}, {"A", "1"}}};
  EXPECT_EQ(McpConfigHash(two_env), base::Sha256Hex(R"({"command":"c","env":{"A":"1","B":"2"}})"));

  ASSERT_EQ(r->item.paths.size(), 1u);
  EXPECT_EQ(r->item.paths[0].path, (config() / "mcp_settings.json").string());
  // This hash covers the whole settings file, whereas config_sha256 covers one entry in it.
  EXPECT_EQ(r->item.paths[0].sha256, base::Sha256Hex(Read(config() / "mcp_settings.json")));
  struct stat st {};
  ASSERT_EQ(::stat((config() / "mcp_settings.json").c_str(), &st), 0);
  // Only the owner may read this file, unlike the skill files with 0644; its entries can contain
  // parameter values such as keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallTest, ReinstallingReplacesAndRemovalUndoesAnMcpInstall) {
  UseCatalog({McpItem("srv", {.command = "srv", .args = {"${V}"}, .parameters = {{.name = "V"}}})});
  // Entries written by someone else stay.
  fs::create_directories(workspace() / ".quorvane");
  // Goes through the MCP manager and not through an install, so there is an entry but no
  // marketplace record for it.
  ASSERT_TRUE(mcp::Manager(Svc().ProjectMCPConfigPath()).AddServer("mine", {.command = "x"}));
  ASSERT_TRUE(Install({.id = "srv", .parameters = {{"V", "1"}}}));
  auto again = Install({.id = "srv", .parameters = {{"V", "2"}}});
  ASSERT_TRUE(again) << again.error().message();
  auto s = Settings(Svc().ProjectMCPConfigPath());
  // "mine" and one "srv": the second install replaced the entry, and its record was replaced as
  // well.
  EXPECT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers.at("srv").args, std::vector<std::string>{"2"});
  ASSERT_EQ(again->metadata.project->size(), 1u);

  // A hand edit blocks the removal until it is forced.
  ASSERT_TRUE(mcp::Manager(Svc().ProjectMCPConfigPath()).AddServer("srv", {.type = "stdio", .command = "srv", .args = {"2", "--more"}}));
  auto changed = Remove({.id = "srv", .type = "mcp"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "MCP config entry changed since install: srv");
  EXPECT_TRUE(Settings(Svc().ProjectMCPConfigPath()).servers.contains("srv"));
  auto forced = Remove({.id = "srv", .type = "mcp", .force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  // Reads the file again, since s still holds the state from before the removal.
  s = Settings(Svc().ProjectMCPConfigPath());
  EXPECT_EQ(s.servers.size(), 1u);
  EXPECT_TRUE(s.servers.contains("mine"));
  // The list is present but empty: the scope had records and lost the last one.
  ASSERT_TRUE(forced->metadata.project);
  EXPECT_TRUE(forced->metadata.project->empty());

  // An entry deleted by hand cannot be removed, forced or not, and the record stays.
  ASSERT_TRUE(Install({.id = "srv", .parameters = {{"V", "3"}}}));
  ASSERT_TRUE(mcp::Manager(Svc().ProjectMCPConfigPath()).RemoveServer("srv"));
  // Force skips the comparison of hashes, but there must still be an entry to remove. Forced skill
  // removal differs: it accepts files that are gone.
  for (bool force : {false, true}) {
    auto gone = Remove({.id = "srv", .type = "mcp", .force = force});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "MCP config entry not found: srv");
  }
  // Neither attempt dropped the record, so the item still counts as installed.
  EXPECT_EQ(Svc().InstalledMetadata()->project->size(), 1u);
}

TEST_F(InstallTest, SkillRemovalChecksFilesAndClearsEmptyFolders) {
  UseCatalog({SkillItem("deep", {{.path = "SKILL.md", .content = "s"}, {.path = "a/b/c.md", .content = "c"}}, "deep")});
  ASSERT_TRUE(Install({.id = "deep"}));
  fs::path folder = ProjectSkills() / "deep";
  // The stream is a temporary that closes at the end of the statement, so the new text is on disk
  // before the removal reads it.
  std::ofstream(folder / "SKILL.md") << "edited";
  auto changed = Remove({.id = "deep", .type = "skill"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "installed file changed since install: " + (folder / "SKILL.md").string());
  // This file was unchanged and could have been deleted, so its presence shows that all files are
  // checked before the first one goes.
  EXPECT_TRUE(fs::exists(folder / "a" / "b" / "c.md"));

  auto forced = Remove({.id = "deep", .type = "skill", .force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  // With both files gone, a/b, a and the skill's folder become empty one after the other and are
  // removed from the inside out.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(ProjectSkills())) << "the skills root stays";

  // A file the user added keeps its folder; a missing recorded file is fine only forced.
  ASSERT_TRUE(Install({.id = "deep"}));
  std::ofstream(folder / "a" / "mine.md") << "mine";
  fs::remove(folder / "a" / "b" / "c.md");
  auto missing = Remove({.id = "deep", .type = "skill"});
  ASSERT_FALSE(missing);
  // A missing file is reported as not found, which callers can tell from the error for a changed
  // file.
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
  ASSERT_TRUE(Remove({.id = "deep", .type = "skill", .force = true}));
  // Once c.md is gone, a/b is empty and goes, while a still holds mine.md and so keeps itself and
  // the skill's folder. Only recorded files are deleted, even with force.
  EXPECT_TRUE(fs::exists(folder / "a" / "mine.md"));
  EXPECT_FALSE(fs::exists(folder / "a" / "b"));
  EXPECT_FALSE(fs::exists(folder / "SKILL.md"));
}

TEST_F(InstallTest, NameAndPathHelpers) {
  struct NameCase {
    std::string in, out;
  };
  // Letters become lower case, and a run of other characters becomes one dash, so "__" gives "-".
  // Dashes already there are kept, so "--" stays double inside a name, but dashes at either end
  // are cut off. Non-ASCII letters count as other characters: "ÄÖ ok" leaves "ok". Nothing usable
  // gives an empty string, which callers have to handle.
  for (const auto& c : std::vector<NameCase>{{"  Hello World ", "hello-world"},
                                             {"a__b--c", "a-b--c"},
                                             {"--x--", "x"},
                                             {"ÄÖ ok", "ok"},
                                             {"!!!", ""},
                                             {"", ""}}) {
    EXPECT_EQ(detail::SanitizeName(c.in), c.out) << c.in;
  }
  // A valid name has 1 to 64 characters, lower-case letters, digits and dashes, with no dash at
  // either end. SanitizeName does not shorten, so a name that is too long is still refused here.
  for (const std::string& ok : std::vector<std::string>{"a", "a-b", "0", std::string(64, 'z')}) {
    EXPECT_TRUE(detail::ValidSkillName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "A", "a_b", std::string(65, 'z')}) {
    EXPECT_FALSE(detail::ValidSkillName(bad)) << bad;
  }
  // A ".." is allowed while it stays inside: after trimming, the empty part and "." drop out, "b"
  // and ".." cancel each other, and a/c.md is left.
  auto clean = detail::CleanRelativePath(" a//./b/../c.md ");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->generic_string(), "a/c.md");
  // Backslashes separate parts on every platform. The first ".." cancels "a" and the second would
  // leave the folder. The message repeats the path as it was given, with its backslashes.
  auto back = detail::CleanRelativePath("a\\..\\..\\x");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "path traversal is not allowed: a\\..\\..\\x");
}

}  // namespace
}  // namespace quorvane::marketplace
