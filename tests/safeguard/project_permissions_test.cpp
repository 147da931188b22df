/*
 * Exercises the rules that decide whether a tool may touch a path, run a command line or be used
 * in a trust zone. Path checks build on two pieces tested first, glob matching and reduction of a
 * path to a workspace-relative form; the manager then applies allow and deny lists taken from the
 * defaults or from the workspace's permissions file. A manager reads that file while it is being
 * constructed, so tests write it beforehand. The last test builds a manager through a factory with
 * a fake repository and a temporary home, and shows that a broken user permissions file blocks
 * access instead of stopping construction.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "safeguard/command_safety.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/path_glob.hpp"
#include "safeguard/project_permissions.hpp"
#include "support/fixtures.hpp"

using namespace quorvane;
using namespace quorvane::safeguard;
namespace fs = std::filesystem;

namespace {

// Turns a status into text so that one string comparison covers both outcomes: an empty string
// stands for success, anything else is the exact refusal. A failure with an empty message would
// therefore look like success.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().message(); }

// A manager over the workspace with no shadow repository and no permission store.
std::unique_ptr<Manager> Bare(const fs::path& ws) { return std::make_unique<Manager>(ws, nullptr, nullptr); }

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

TEST(PathGlobTest, Table) {
  const GlobCase cases[] = {
      {"**/x", "x", true},            {"**/x", "a/b/x", true},
      {"a/**", "a", true},            {"a/**", "a/b/c", true},
      {"a/**", "ab", false},          {"**", "deep/er/path", true},
      {"*.go", "a/b.go", true},  // no "/" in the glob: the base name is tried too
      {"src/*.go", "src/a/b.go", false}, {"src/*.go", "src/b.go", true},
      {"src/**/*.go", "src/b.go", true}, {"src/**/*.go", "src/x/y/b.go", true},
      {"file?.txt", "file1.txt", true},  {"file?.txt", "file12.txt", false},
      {"[abc].txt", "b.txt", true},      {"[!abc].txt", "b.txt", false},
      {"[!abc].txt", "d.txt", true},     {"[a-c]x", "bx", true},
      {"[abc", "[abc", false},  // malformed: matches nothing
      {"a.b", "aXb", false},             {"(x)+", "(x)+", true},
      {"[a_b].txt", "_.txt", true},      {"*.[ch]", "src/x.h", true},
      {"[]x]", "]", true},               {"[a-]", "-", true},
      {"[é]", "é", true},                {"ünï*", "dir/ünïcode", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPathGlob(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(PathGlobTest, NormalizesEverySpellingToOneForm) {
  // The test never creates this folder, so the expected results follow from the text of the paths
  // and not from what is on disk.
  fs::path root = "/work/ws";
  // Paths inside the root become relative with forward slashes, and the root itself becomes ".".
  // The root is compared by whole components: "/work/wsx/a" shares the leading characters of
  // "/work/ws" but lies outside it, so it stays absolute. "../out" also keeps its form, since no
  // relative path inside the root could name it.
  const std::pair<const char*, const char*> cases[] = {
      {"./x", "x"},           {"a/../x", "x"},         {"/work/ws/a/b", "a/b"}, {"a\\b\\c", "a/b/c"},
      {"/work/ws", "."},      {"/work/wsx/a", "/work/wsx/a"}, {"../out", "../out"}, {"/etc/passwd", "/etc/passwd"},
      {"a//b/", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRulePath(root, in), want) << in;
}

TEST(ProjectPermissionsTest, DefaultsRefuseProtectedPathsInEverySpelling) {
  test::TempWorkspace ws;
  auto m = Bare(ws.path());
  ASSERT_TRUE(m->Permissions().has_value());
  // No permissions file was written to this workspace, and that absence selects the defaults. An
  // existing but empty file behaves differently, as a later test shows.
  EXPECT_EQ(*m->Permissions(), DefaultPermissionConfig());
  // The absolute spelling has to be built at run time because the workspace folder is temporary.
  std::string abs_env = (ws.path() / ".env.local").string();
  // An empty second string means access is granted. Matching uses the normalized path, while the
  // message quotes the path as the caller wrote it: "docs/../.env" is reduced to ".env" and hits
  // '.env*', yet the refusal still says "docs/../.env". "config/.env" is caught because '.env*'
  // has no slash and so is also tried on the base name. ".gitignore" and "environment.txt" guard
  // against patterns that reach too far.
  const std::pair<std::string, std::string> cases[] = {
      {"src/main.go", ""},
      {".gitignore", ""},
      {"environment.txt", ""},
      {".git/objects/ab/cd", "access denied: path '.git/objects/ab/cd' matches deny pattern '.git/**'"},
      {".git\\config", "access denied: path '.git\\config' matches deny pattern '.git/**'"},
      {"./.env", "access denied: path './.env' matches deny pattern '.env*'"},
      {"config/.env", "access denied: path 'config/.env' matches deny pattern '.env*'"},
      {"docs/../.env", "access denied: path 'docs/../.env' matches deny pattern '.env*'"},
      {abs_env, "access denied: path '" + abs_env + "' matches deny pattern '.env*'"},
      {"prod.secret", "access denied: path 'prod.secret' matches deny pattern '**/*.secret'"},
      {"keys/prod.secret", "access denied: path 'keys/prod.secret' matches deny pattern '**/*.secret'"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(ErrorOf(m->CheckFileAccess(path, false)), want) << path;
    EXPECT_EQ(ErrorOf(m->CheckFileAccess(path, true)), want) << path << " (write)";
  }
  EXPECT_EQ(ErrorOf(m->CheckCommand("rm -rf /")), "command denied by permissions: \"rm -rf /\"");
  EXPECT_EQ(ErrorOf(m->CheckCommand("ls -la && go test ./...")), "");
}

// Under the defaults a line the rules cannot approve on their own is still refused by
// the check alone, with the code that lets the user's own yes run it; the auto-approval
// decision over the same lists is unchanged, and a denied line never carries the code.
TEST(ProjectPermissionsTest, LinesTheDefaultsCannotApproveWaitForTheUser) {
  test::TempWorkspace ws;
  auto m = Bare(ws.path());
  // The same lists that the manager holds here, so both calls in the loop below judge a command by
  // identical rules.
  const auto defaults = DefaultPermissionConfig();
  struct Case {
    std::string command;
    protocol::PermissionDecision decision;  // GetCommandDecision over the default lists
  };
  // One denied part is enough to refuse a whole line, as in "ls; rm -rf /", and a "sudo" in front
  // does not hide it. Substitutions, subshells, unclosed quotes and output to a file go to the
  // user even when the leading command is harmless: "echo plain 2>&1" is approved, but "ls >
  // out.txt" is not.
  const Case cases[] = {
      {"echo $(printf 'sub%s' -ok-5)", protocol::kAskUser},
      {"echo $((6*7))", protocol::kAskUser},
      {"ls `pwd`", protocol::kAskUser},
      {"cat <(ls)", protocol::kAskUser},
      {"ls > out.txt", protocol::kAskUser},
      {"(cd src && make)", protocol::kAskUser},
      {"echo 'unclosed", protocol::kAskUser},
      {"echo ${!name}", protocol::kAskUser},
      {"ls -la && go test ./...", protocol::kAutoApprove},
      {"echo plain 2>&1", protocol::kAutoApprove},
      {"rm -rf /", protocol::kAutoDeny},
      {"ls; rm -rf /", protocol::kAutoDeny},
      {"sudo rm -rf /", protocol::kAutoDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(GetCommandDecision(c.command, defaults.Commands.Allow, defaults.Commands.Deny), c.decision);
    auto st = m->CheckCommand(c.command);
    if (c.decision == protocol::kAutoApprove) {
      EXPECT_TRUE(st.has_value());
      // An approved command has no error to inspect, so the checks below apply to refusals alone.
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const bool asks = c.decision == protocol::kAskUser;
    // The code is what separates a refusal the user may overrule from a final one, so it must be
    // set for "ask" and absent for "deny".
    EXPECT_EQ(st.error().Is(kNeedsUserApproval), asks);
    EXPECT_EQ(st.error().message(), (asks ? "command requires explicit permission: " : "command denied by permissions: ") +
                                        base::Quote(c.command));
  }
}

// Once a permissions file exists, a section it leaves out is empty and does not fall back to the
// defaults. With "commands only", "src/a.go" is refused because the file section allows nothing,
// and with "files only", even "ls" needs explicit permission.
TEST(ProjectPermissionsTest, ProjectFileReplacesDefaultsSectionBySection) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::pair<std::string, std::string>> paths;
    std::vector<std::pair<std::string, std::string>> commands;
  };
  const Case cases[] = {
      {"commands only",
       "commands:\n  allow: [\"git status\", \"npm test\"]\n  deny: [\"git push\"]\nextra: ignored\n",
       {{"src/a.go", "access denied: path 'src/a.go' does not match any allow pattern"}},
       {{"git status", ""},
        {"npm test -- --watch", ""},
        {"git push origin main", "command denied by permissions: \"git push origin main\""},
        {"make", "command requires explicit permission: \"make\""}}},
      {"files only",
       "files:\n  allow: [\"src/**\", \"*.md\"]\n  deny: [\"src/gen/**\"]\n",
       {{"src/a/b.go", ""},
        {"docs/readme.md", ""},
        {"src/gen/x.go", "access denied: path 'src/gen/x.go' matches deny pattern 'src/gen/**'"},
        {"main.go", "access denied: path 'main.go' does not match any allow pattern"},
        {".env", "access denied: path '.env' does not match any allow pattern"}},
       {{"ls", "command requires explicit permission: \"ls\""}}},
      {"empty file",
       "",
       {{"a.txt", "access denied: path 'a.txt' does not match any allow pattern"}},
       {{"ls", "command requires explicit permission: \"ls\""}}},
  };
  for (const auto& c : cases) {
    // A fresh workspace for each case keeps one case's file from deciding the next.
    test::TempWorkspace ws;
    ws.Write(".quorvane/permissions.yaml", c.yaml);
    auto m = Bare(ws.path());
    ASSERT_TRUE(m->Permissions().has_value()) << c.name;
    for (const auto& [p, want] : c.paths) EXPECT_EQ(ErrorOf(m->CheckFileAccess(p, true)), want) << c.name << ": " << p;
    for (const auto& [cmd, want] : c.commands) EXPECT_EQ(ErrorOf(m->CheckCommand(cmd)), want) << c.name << ": " << cmd;
  }
}

// A file that exists but cannot be understood must not be treated as missing, because that would
// silently bring back the defaults. The inputs are a YAML syntax error, a section of the wrong
// type, a list given as a map, and a top level that is a list.
TEST(ProjectPermissionsTest, BrokenFileRefusesEveryPathAndCommand) {
  const char* broken[] = {"files: [unclosed\n", "files: just-a-text\n", "commands:\n  allow: {a: b}\n", "- a\n- b\n"};
  for (const char* yaml : broken) {
    test::TempWorkspace ws;
    auto file = ws.Write(".quorvane/permissions.yaml", yaml);
    // Capture has to be on before the manager is built, since the warning is logged during
    // construction. The text is then taken and stderr restored before any assertion, because a
    // failing ASSERT leaves the function and would otherwise leave logging captured for later
    // tests.
    base::log::UseCapture();
    auto m = Bare(ws.path());
    std::string log = base::log::Captured();
    base::log::UseStderr();
    ASSERT_FALSE(m->Permissions().has_value()) << yaml;
    ASSERT_TRUE(m->PermissionsError().has_value());
    const std::string& why = m->PermissionsError()->message();
    EXPECT_TRUE(why.starts_with("failed to parse permissions config: ")) << why;
    EXPECT_NE(log.find("Warning: " + file.string()), std::string::npos) << log;

    for (const char* p : {"README.md", "src/a.go"}) {
      // The refusal carries both the file's path and the load error, so the user can tell which
      // file to repair.
      EXPECT_EQ(ErrorOf(m->CheckFileAccess(p, false)), "access denied: " + file.string() + " could not be loaded: " + why);
    }
    EXPECT_EQ(ErrorOf(m->CheckCommand("ls")), "command denied: " + file.string() + " could not be loaded: " + why);
  }
}

// Reading and parsing failures have different message prefixes. This one calls the loader
// directly, without a manager.
TEST(ProjectPermissionsTest, UnreadableFileIsAReadFailure) {
  test::TempWorkspace ws;
  fs::create_directories(ws.path() / ".quorvane" / "permissions.yaml");  // a folder cannot be read as a file
  auto cfg = LoadConfig(ws.path());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("failed to read permissions config: ")) << cfg.error().message();
}

TEST(TrustZoneTest, ZonesAndAutoApprovalFlags) {
  // Zone 1 is the more trusted one: a tool that needs it is refused in zone 2, while the tools in
  // the loop below are accepted there.
  EXPECT_EQ(ErrorOf(CheckZonePermission(2, "write_file")), "tool 'write_file' requires trust zone 1, but current zone is 2");
  for (const char* t : {"read_file", "list_dir", "codebase_search", "browser_open"}) {
    EXPECT_EQ(ErrorOf(CheckZonePermission(2, t)), "") << t;
  }

  struct Case {
    const char* tool;
    // Values in the table follow this order, and the loop copies them into the settings fields one
    // by one.
    bool enabled, read, edit, browser, all_commands;
    bool allowed;
  };
  const Case cases[] = {
      // A zone-1 tool in zone 2 needs its flag, and the flags count only when enabled.
      {"write_file", false, true, true, true, true, false},
      {"write_file", true, true, false, true, true, false},
      {"write_file", true, false, true, false, false, true},
      {"replace_file_content", true, false, true, false, false, true},
      {"apply_diff", true, false, true, false, false, true},
      {"execute_command", true, true, true, true, false, false},
      {"execute_command", true, false, false, false, true, true},
      {"browser_click", true, false, false, true, false, true},
      {"browser_type", true, false, false, false, false, false},
      {"execute_python", true, true, true, true, true, false},  // no flag covers it
      {"read_file", false, false, false, false, false, true},   // zone 2 tool
  };
  test::TempWorkspace ws;
  auto m = Bare(ws.path());
  EXPECT_EQ(m->CurrentZone(), 1);
  // A manager starts in zone 1, where tools pass without any approval flag, so the table would
  // prove nothing without this switch.
  m->SetCurrentZone(2);
  for (const auto& c : cases) {
    config::AutoApprovalSettings s;
    s.enabled = c.enabled;
    s.read_files = c.read;
    s.edit_files = c.edit;
    s.use_browser = c.browser;
    s.execute_all_commands = c.all_commands;
    // A new holder per case means no flag carries over from the row before.
    m->SetAutoApproval(config::NewAutoApprovalHolder(s));
    EXPECT_EQ(m->CheckPermission(c.tool).has_value(), c.allowed) << c.tool << " enabled=" << c.enabled;
  }

  // The manager keeps the caller's record: a later change is seen by the next check.
  auto shared = config::NewAutoApprovalHolder();
  m->SetAutoApproval(shared);
  EXPECT_FALSE(m->CheckPermission("write_file").has_value());
  shared->Update([](config::AutoApprovalSettings& a) {
    a.enabled = true;
    a.edit_files = true;
  });
  EXPECT_TRUE(m->CheckPermission("write_file").has_value());

  // In zone 1 no approval record is needed, and a tool name that appears in no table is accepted
  // too. Passing null also shows that the manager works without a record.
  m->SetCurrentZone(1);
  m->SetAutoApproval(nullptr);
  EXPECT_TRUE(m->CheckPermission("anything_else").has_value());
}

// Stands in for a real shadow repository: Init returns the status chosen by the test, Commit and
// Restore record their arguments, and the commit hash is fixed so callers can compare it.
class FakeRepo : public ShadowRepository {
 public:
  explicit FakeRepo(base::Status init) : init_(std::move(init)) {}
  base::Status Init() override { return init_; }
  base::Result<std::string> Commit(std::string_view message) override {
    commits.emplace_back(message);
    return std::string("abc123");
  }
  base::Status Restore(std::string_view hash) override {
    restored = std::string(hash);
    return base::Ok();
  }
  base::Status init_;
  std::vector<std::string> commits;
  std::string restored;
};

TEST(SafeguardManagerTest, MakingTheManager) {
  test::TempHome home;
  test::TempWorkspace ws;
  // A non-owning view of the fake that the manager owns. It is valid only while that manager
  // lives, and a later run of the factory points it at another fake, so the checks on it come
  // before the second successful build.
  FakeRepo* repo = nullptr;
  fs::path seen_base;
  auto ok_factory = [&](const fs::path&, const fs::path& base) -> base::Result<std::unique_ptr<ShadowRepository>> {
    seen_base = base;
    auto r = std::make_unique<FakeRepo>(base::Ok());
    repo = r.get();
    return r;
  };
  auto m = NewManager(ws.path(), ok_factory);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Neither the factory nor the fake creates a folder, so the manager's construction must have
  // made it. It sits two levels below the product folder.
  EXPECT_TRUE(fs::is_directory(seen_base));
  EXPECT_EQ(seen_base.parent_path().parent_path(), home.ProductDir());
  ASSERT_NE((*m)->Store(), nullptr);
  // A first successful build also writes the user's permissions file, which the last part of this
  // test then overwrites.
  EXPECT_TRUE(fs::exists(home.ProductDir() / "permissions.json"));
  auto hash = (*m)->CreateCheckpoint("before edit");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, "abc123");
  EXPECT_EQ(repo->commits, std::vector<std::string>{"before edit"});
  ASSERT_TRUE((*m)->RestoreCheckpoint("abc123").has_value());
  EXPECT_EQ(repo->restored, "abc123");

  auto failing_factory = [](const fs::path&, const fs::path&) -> base::Result<std::unique_ptr<ShadowRepository>> {
    return base::Fail("git not found");
  };
  auto bad_init = [](const fs::path&, const fs::path&) -> base::Result<std::unique_ptr<ShadowRepository>> {
    return std::make_unique<FakeRepo>(base::Fail("exit status 128"));
  };
  // The two failures keep distinct prefixes: one when the factory yields no repository, the other
  // when a repository exists but its Init fails.
  EXPECT_EQ(NewManager(ws.path(), failing_factory).error().message(), "failed to create git manager: git not found");
  EXPECT_EQ(NewManager(ws.path(), bad_init).error().message(), "failed to init shadow repo: exit status 128");

  // A user's permissions file that cannot be loaded: the manager is made without a
  // store, and refuses every path and command, naming the file, until it is fixed;
  // nothing is written over the file.
  const fs::path file = home.ProductDir() / "permissions.json";
  ASSERT_TRUE(platform::WriteFileAtomic(file, "{not json").has_value());
  auto no_store = NewManager(ws.path(), ok_factory);
  ASSERT_TRUE(no_store.has_value()) << no_store.error().message();
  EXPECT_EQ((*no_store)->Store(), nullptr);
  ASSERT_TRUE((*no_store)->StoreError());
  // The free function reports the same problem as the manager. The empty fallback makes a missing
  // problem show up as a failed comparison instead of an access to an empty value.
  EXPECT_EQ(UserPermissionsProblem().value_or(base::Error("")).message(), (*no_store)->StoreError()->message());
  const std::string named = file.string() + " could not be loaded (fix or remove it): ";
  auto read = (*no_store)->CheckFileAccess("a.txt", false);
  auto write = (*no_store)->CheckFileAccess("a.txt", true);
  auto command = (*no_store)->CheckCommand("ls");
  // Pointers let the loop visit the three results without copying them. Reads, writes and commands
  // must all be refused, even "ls", which the default lists would approve.
  for (const auto* st : {&read, &write, &command}) {
    ASSERT_FALSE(*st);
    EXPECT_TRUE(base::Contains(st->error().message(), named)) << st->error().message();
  }
  EXPECT_EQ(platform::ReadFile(file).value_or(""), "{not json");
}

}  // namespace
