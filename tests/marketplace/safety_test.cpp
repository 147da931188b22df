// What installs and removals refuse: symbolic links below the scope's folder, recorded
// paths outside the skills root, folders and entries the marketplace did not write,
// secrets outside the global scope; and concurrent installs that must lose nothing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixture.hpp"
#include "mcp/settings.hpp"

namespace quorvane::marketplace {
namespace {

using test::McpItem;
using test::SkillItem;

// The tests mix Service calls with direct changes to the file system. SetUp adds the folder
// outside(), which stands for everything an install or removal must leave alone, and a catalogue
// with one skill. The relative paths used further down count on workspace() lying directly in
// root(), next to outside().
class SafetyTest : public ::testing::Test, public test::MarketFixture {
 protected:
  void SetUp() override {
    fs::create_directories(outside());
    // The second file lies in a sub-folder, so an install has to go through demo/docs as well as
    // demo; the case with a linked sub-folder depends on that.
    UseCatalog({SkillItem("demo", {{.path = "SKILL.md", .content = "skill"}, {.path = "docs/a.md", .content = "a"}}, "demo")});
  }
  fs::path outside() const { return root() / "outside"; }
  fs::path ProjectSkills() const { return workspace() / ".quorvane" / "skills"; }
  bool OutsideEmpty() const { return fs::is_empty(outside()); }
  // Writes the project's record by hand, without an install, so that a removal meets paths an
  // install would not have recorded. It replaces the whole record file, and the temporary stream
  // closes it at the end of the statement, before the service reads it.
  void PlantRecord(const std::vector<std::string>& paths) const {
    InstalledItem rec{.id = "demo", .type = "skill", .name = "Demo", .scope = "project"};
    // The digest is that of the text written to the victim file, so a refusal cannot be put down
    // to content that changed since the install.
    for (const auto& p : paths) rec.paths.push_back({p, base::Sha256Hex("victim")});
    fs::create_directories(workspace() / ".quorvane");
    std::ofstream(workspace() / ".quorvane" / "marketplace-installed.json") << EncodeMetadata({rec});
  }
};

TEST_F(SafetyTest, InstallRefusesLinksBelowTheScopeFolder) {
  struct Case {
    std::string label;
    fs::path link;  // made a link to outside()
    std::string scope;
  };
  // Every folder level an install passes through is linked once, from the scope's folder inwards,
  // and the expected message is the same for each.
  const std::vector<Case> cases = {
      {"linked .quorvane", workspace() / ".quorvane", "project"},
      {"linked project skills root", workspace() / ".quorvane" / "skills", "project"},
      {"linked skill folder", workspace() / ".quorvane" / "skills" / "demo", "project"},
      {"linked sub-folder", workspace() / ".quorvane" / "skills" / "demo" / "docs", "project"},
      {"linked global skills root", config() / "skills", "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a symbolic link itself and does not follow it. Emptying outside() too
    // keeps one case's leftovers from failing the next.
    fs::remove_all(workspace() / ".quorvane");
    fs::remove_all(config() / "skills");
    fs::remove_all(outside());
    fs::create_directories(outside());
    // For the sub-folder case this makes a real demo folder that no record mentions. The message
    // expected below is still the one about links, so that check has to come before the one for
    // folders the marketplace did not write.
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside(), c.link);
    auto r = Svc().Install(ctx, {.id = "demo", .scope = c.scope});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("skill install path leads through a symbolic link: ")) << r.error().message();
    EXPECT_TRUE(OutsideEmpty());
    // Unlinks without touching the target. After the last case this matters beyond the loop: a
    // link left at config()/skills would make the global install below fail.
    fs::remove(c.link);
  }
  // Links at or above the scope's folder are the user's own: a linked configuration
  // folder works.
  fs::path linked_config = root() / "linked-config";
  fs::create_directory_symlink(config(), linked_config);
  auto r = Service::NewService(linked_config, workspace()).Install(ctx, {.id = "demo", .scope = "global"});
  ASSERT_TRUE(r) << r.error().message();
  // Looks through the real folder, which shows that the install followed the link to the
  // configuration folder.
  EXPECT_TRUE(fs::exists(config() / "skills" / "demo" / "SKILL.md"));
}

TEST_F(SafetyTest, RemovalNeverDeletesOutsideTheSkillsRoot) {
  const fs::path victim = outside() / "victim.txt";
  // By its text this path is inside the skills root; just the links planted below make it lead
  // elsewhere, so comparing strings would not catch it.
  fs::path evil = ProjectSkills() / "evil";
  struct Case {
    std::string label;
    // Runs after the round has wiped .quorvane, so it must create whatever folders and links its
    // path needs.
    std::function<std::string()> plant;  // returns the recorded path
  };
  // The dot-dot path climbs from demo to skills, .quorvane, workspace() and then its parent, where
  // it goes down into outside/victim.txt. The demo folder need not exist for this.
  const std::vector<Case> cases = {
      {"dot-dot", [&] { return (ProjectSkills() / "demo" / ".." / ".." / ".." / ".." / "outside" / "victim.txt").string(); }},
      {"relative", [&] { return std::string("../outside/victim.txt"); }},
      {"linked skill folder",
       [&] {
         fs::create_directories(ProjectSkills());
         fs::create_directory_symlink(outside(), evil);
         return (evil / "victim.txt").string();
       }},
      {"linked file",
       [&] {
         fs::create_directories(evil);
         fs::create_symlink(victim, evil / "SKILL.md");
         return (evil / "SKILL.md").string();
       }},
      {"linked skills root",
       [&] {
         fs::create_directories(workspace() / ".quorvane");
         // Here the root itself is the link. Resolving both the root and the recorded path would
         // put the victim inside the root, so the link has to count as a reason to refuse.
         fs::create_directory_symlink(outside(), ProjectSkills());
         return (ProjectSkills() / "victim.txt").string();
       }},
      {"the root itself", [&] { return ProjectSkills().string(); }},
  };
  for (const auto& c : cases) {
    // Force must not lift the check on paths, so both rounds expect the same refusal and an intact
    // victim.
    for (bool force : {false, true}) {
      SCOPED_TRACE(c.label + (force ? " forced" : ""));
      fs::remove_all(workspace() / ".quorvane");
      std::ofstream(victim) << "victim";
      std::string recorded = c.plant();
      PlantRecord({recorded});
      auto r = Svc().Remove(ctx, {.id = "demo", .type = "skill", .force = force});
      ASSERT_FALSE(r);
      // The message quotes the path exactly as recorded, with its dot-dot parts still in place.
      EXPECT_EQ(r.error().message(), "recorded skill path is outside skill root: " + recorded);
      EXPECT_TRUE(fs::exists(victim));
      EXPECT_TRUE(fs::exists(outside()));
    }
  }
  // One bad path among good ones stops the removal before anything is deleted.
  fs::remove_all(workspace() / ".quorvane");
  ASSERT_TRUE(Svc().Install(ctx, {.id = "demo"}));
  std::string good = (ProjectSkills() / "demo" / "SKILL.md").string();
  // Replaces the record the install just wrote. The good path comes first, so a removal that
  // checked and deleted path by path would already have deleted it on reaching the bad one.
  PlantRecord({good, (ProjectSkills() / ".." / ".." / ".." / "outside" / "victim.txt").string()});
  EXPECT_FALSE(Svc().Remove(ctx, {.id = "demo", .type = "skill", .force = true}));
  EXPECT_TRUE(fs::exists(good));
}

TEST_F(SafetyTest, InstallNeverOverwritesWhatTheMarketplaceDidNotWrite) {
  // A skill folder the user made.
  fs::create_directories(ProjectSkills() / "demo");
  std::ofstream(ProjectSkills() / "demo" / "SKILL.md") << "mine";
  auto skill = Svc().Install(ctx, {.id = "demo"});
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().message(),
            "skill folder exists and was not installed by the marketplace: " + (ProjectSkills() / "demo").string());
  EXPECT_EQ(Read(ProjectSkills() / "demo" / "SKILL.md"), "mine");
  // A refused install must not leave a record either, or a later removal would take the user's
  // folder for the marketplace's own.
  EXPECT_FALSE(fs::exists(workspace() / ".quorvane" / "marketplace-installed.json"));

  // An MCP entry the user wrote.
  UseCatalog({McpItem("srv", {.command = "theirs"})});
  ASSERT_TRUE(mcp::Manager(Svc().ProjectMCPConfigPath()).AddServer("srv", {.command = "mine"}));
  auto entry = Svc().Install(ctx, {.id = "srv"});
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "MCP config entry exists and was not installed by the marketplace: srv");
  EXPECT_EQ(mcp::Manager(Svc().ProjectMCPConfigPath()).LoadSettings()->servers.at("srv").command, "mine");
  // The same name in the other scope is free.
  ASSERT_TRUE(Svc().Install(ctx, {.id = "srv", .scope = "global"}));
}

TEST_F(SafetyTest, SecretsGoOnlyToTheGlobalFile) {
  const std::string token = "ghp_s3cr3t-value";
  fs::remove(Svc().CachePath());  // the built-in GitHub item
  // The second round gives no value at all and still expects the message about the scope, not one
  // about a missing parameter.
  for (const auto& params : std::vector<std::map<std::string, std::string>>{{{"GITHUB_PERSONAL_ACCESS_TOKEN", token}}, {}}) {
    auto r = Svc().Install(ctx, {.id = "github", .parameters = params});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "secret parameters can only be installed in global scope: GITHUB_PERSONAL_ACCESS_TOKEN");
  }
  EXPECT_FALSE(fs::exists(workspace() / ".quorvane" / "mcp.json"));

  auto r = Svc().Install(ctx, {.id = "github", .scope = "global", .parameters = {{"GITHUB_PERSONAL_ACCESS_TOKEN", token}}});
  ASSERT_TRUE(r) << r.error().message();
  auto s = mcp::ReadSettingsFile(config() / "mcp_settings.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servers.at("github").env.at("GITHUB_PERSONAL_ACCESS_TOKEN"), token);
  struct stat st {};
  ASSERT_EQ(::stat((config() / "mcp_settings.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The value belongs in the settings file alone; neither the returned item nor the install record
  // may repeat it.
  EXPECT_EQ(base::json::Dump(ToJson(*r)).find(token), std::string::npos);
  EXPECT_EQ(Read(config() / "marketplace-installed.json").find(token), std::string::npos);

  // An optional secret left empty may go to a project; a value given may not, and a
  // failing install names only the parameter.
  UseCatalog({McpItem("opt", {.command = "srv", .args = {"${KEY}", "${OTHER}"},
                              .parameters = {{.name = "KEY", .optional = true, .secret = true}, {.name = "OTHER"}}})});
  // Global scope allows the secret, so this fails on OTHER instead, and the exact message shows
  // that the given value is not echoed.
  auto missing = Svc().Install(ctx, {.id = "opt", .scope = "global", .parameters = {{"KEY", token}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing required parameter: OTHER");
  auto given = Svc().Install(ctx, {.id = "opt", .parameters = {{"KEY", token}, {"OTHER", "o"}}});
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().message(), "secret parameters can only be installed in global scope: KEY");
  ASSERT_TRUE(Svc().Install(ctx, {.id = "opt", .parameters = {{"OTHER", "o"}}}));
}

TEST_F(SafetyTest, TwoProcessesInstallingInOneScopeLoseNothing) {
  // Gives 40 servers and 20 skills. The first child installs the even servers and the skills, the
  // second the odd servers, so 3 * 20 = 60 records and 40 settings entries must remain.
  constexpr int kEach = 20;
  std::vector<Item> items;
  for (int i = 0; i < 2 * kEach; ++i) items.push_back(McpItem("srv-" + std::to_string(i), {.command = "srv"}));
  // Half of them also bring a skill, so both kinds of write interleave.
  for (int i = 0; i < 2 * kEach; i += 2) {
    items.push_back(SkillItem("skill-" + std::to_string(i), {{.path = "SKILL.md", .content = std::to_string(i)}},
                              "skill-" + std::to_string(i)));
  }
  // The catalogue has to be in place before the fork, since both children install from it.
  UseCatalog(items);
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      Service svc = Svc();
      for (int i = k; i < 2 * kEach; i += 2) {
        // A failed assertion in a child would not reach the parent's test result, so the exit
        // status carries it: 1 for a server, 2 for a skill. _exit also skips the exit handlers and
        // stream buffers copied from the parent.
        if (!svc.Install(base::Context::Background(), {.id = "srv-" + std::to_string(i)})) _exit(1);
        if (k == 0 && !svc.Install(base::Context::Background(), {.id = "skill-" + std::to_string(i)})) _exit(2);
      }
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Read after both children have ended, so the counts are final. An update lost to the other
  // process would show here as a missing entry.
  auto meta = Svc().InstalledMetadata();
  ASSERT_TRUE(meta && meta->project);
  EXPECT_EQ(meta->project->size(), 3u * kEach);
  auto s = mcp::ReadSettingsFile(Svc().ProjectMCPConfigPath());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servers.size(), 2u * kEach);
}

}  // namespace
}  // namespace quorvane::marketplace
