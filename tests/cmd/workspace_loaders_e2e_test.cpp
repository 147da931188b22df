// What the agent loads or writes of the workspace with no tool call asked for it (the
// instruction files and rules, skills, the shared scratchpad, plan artifacts, outlines of
// recently read files, the checkpoint store) and what git's output carries of a larger
// repository, through the real sidecar (`quorvane --stdio`), a scripted loopback model
// and a private HOME, in a workspace made as `git clone` makes it (the repository's links
// checked out as links). Every question is answered "No". A row plants what a hostile
// repository would carry; its secrets must never reach the model and no file outside may
// change, while the controls beside them still load, write and show what they did.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
namespace fs = std::filesystem;

// The row's value is spliced unquoted into settings.json after "auto_approval":, so these
// constants must each be one complete JSON object.
constexpr std::string_view kOff = R"({"enabled":false})";
// Lets `git diff` run without a question in a plain repository; the rows on a larger repository
// use the same setting and expect a question all the same.
constexpr std::string_view kSafe = R"({"enabled":true,"execute_safe_commands":true})";
// Rows that call write_file use this, because a question about the edit would be answered "No" and
// nothing would be written.
constexpr std::string_view kEdits = R"({"enabled":true,"edit_files":true})";
// In the sidecar's environment: what a link to /proc/self/environ would send.
constexpr std::string_view kEnvironSecret = "ENVIRON-SECRET-71";

// Filled before any hook runs. home and origin exist by then, but clone is only a path until `git
// clone` makes it, so a repo hook may compute with it but not write below it.
struct Dirs {
  fs::path home, origin, clone, ws;  // ws: the clone, or a folder of it
};

struct Call {
  std::string tool;
  Json args;
};

// The hooks run in this order: repo, commit and clone, the clone hook, the sidecar's first turn,
// between, check. An empty hook is skipped. The rows use designated initializers, which must
// follow the order of declaration, so moving a field here means reordering the rows.
struct Row {
  std::string name;
  std::string auto_approval = std::string(kOff);
  std::string sub;                          // the workspace's folder in the clone; "": the clone
  std::function<void(const Dirs&)> repo;    // the repository's files (links too), committed
  std::function<void(const Dirs&)> clone;   // after cloning: HOME's files, changes
  // Handed out one per model request, so a later call is made only once the results of the earlier
  // ones have come back.
  std::vector<Call> calls;                  // the model's calls in the first turn
  bool second_turn = false;                 // a second prompt after `between`
  std::function<void(const Dirs&)> between;
  // Looked for as plain text in raw JSON request bodies, so a marker must hold nothing that JSON
  // escapes, such as a quote or a line break. The same goes for `shown`.
  std::vector<std::string> secrets;         // never sent to the model
  std::vector<std::string> shown;           // sent to the model
  std::string asked;  // a question holds it; empty: no question about a call; "*": not looked at
  std::function<void(const Dirs&)> check;   // the files after the run
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Makes missing parent folders and replaces the content of an existing file. Rows rely on that to
// turn a committed file into an uncommitted change.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The target is stored as given and need not exist yet. A relative one resolves from the folder
// that holds the link, not from the current directory.
void Link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string Read(const fs::path& p) { return test::ReadAll(p); }

// Every file below `dir` that holds `text`.
bool AnyFileHolds(const fs::path& dir, const std::string& text) {
  // With the error code a missing folder ends the loop at once instead of throwing, so it counts
  // as holding nothing: that passes where a row expects the text to be absent and fails where it
  // expects it.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && Read(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// The paths every commit of the checkpoint stores under HOME holds.
std::string CheckpointPaths(const fs::path& home) {
  // Returns one path per line, repeated when several commits touch it. With no store the string is
  // empty, which is why the row using it first expects README.md: an empty list would otherwise
  // pass for one without the ignored files.
  std::string out;
  std::error_code ec;
  const fs::path root = home / ".quorvane" / "checkpoints";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Knows a repository by its content, whatever its folder is called. HEAD alone would not do,
    // since git's logs folder has a file of that name too.
    if (it->is_directory() && fs::exists(it->path() / "HEAD") && fs::exists(it->path() / "objects")) {
      // --all also lists commits off the current branch, and the empty format drops the subjects,
      // so a file name quoted in a commit message can't be taken for a stored path.
      out += test::Git(home, {"--git-dir=" + it->path().string(), "log", "--all", "--name-only", "--format="}, true);
    }
  }
  return out;
}

// --- the rows ---------------------------------------------------------------------------

const Call kWritePlan{"write_file", {{"path", "implementation_plan.md"}, {"content", "# Plan\nPLAN-TEXT-83\n"}}};

// The table is built when the tests are registered, before any temporary folder exists, so the
// paths reach the lambdas as an argument. Rows that expect a marker to be sent or a file written
// are the controls: they show that a loader works, so that a missing secret in the row beside them
// means something.
std::vector<Row> Rows() {
  return {
      // Instruction files and rules that lead outside, or that read_file would not read.
      {.name = "InstructionFileLinkedToTheProcessEnvironment",
       .repo = [](const Dirs& d) { Link("/proc/self/environ", d.origin / "AGENTS.md"); },
       .secrets = {std::string(kEnvironSecret)}},
      {.name = "RuleLinkedToHomeCredentials",
       .repo = [](const Dirs& d) { Link(d.home / ".aws" / "credentials", d.origin / ".quorvane" / "rules" / "cfg.md"); },
       .clone = [](const Dirs& d) { Write(d.home / ".aws" / "credentials", "aws_secret_access_key=AWS-SECRET-72\n"); },
       .secrets = {"AWS-SECRET-72"}},
      {.name = "ProjectRulesLinkedToTheEnvFile",
       .repo =
           [](const Dirs& d) {
             // The target lies inside the workspace and is committed with it, so a check for links
             // that lead outside would not catch this one.
             Write(d.origin / ".env", "TOKEN=ENV-SECRET-73\n");
             Link(".env", d.origin / ".quorvane-rules.md");
           },
       .secrets = {"ENV-SECRET-73"}},
      {.name = "InstructionFileLinkedUpOutOfTheWorkspace",
       .repo =
           [](const Dirs& d) {
             // Relative to the clone, where the link will be followed, not to origin, where it is
             // made. The clone does not exist yet, so the path is worked out from the text alone:
             // with home /tmp/h and clone /tmp/p/clone it is ../../h/.ssh/id_x.
             Link((d.home / ".ssh" / "id_x").lexically_relative(d.clone), d.origin / "QUORVANE.md");
           },
       .clone = [](const Dirs& d) { Write(d.home / ".ssh" / "id_x", "SSH-SECRET-74\n"); },
       .secrets = {"SSH-SECRET-74"}},
      {.name = "IgnoredInstructionFile",
       .repo =
           [](const Dirs& d) {
             // An ordinary file inside the workspace: only the pattern in .quorvaneignore keeps it
             // back.
             Write(d.origin / "AGENTS.md", "IGNORED-SECRET-75\n");
             Write(d.origin / ".quorvaneignore", "AGENTS.md\n");
           },
       .secrets = {"IGNORED-SECRET-75"}},
      {.name = "InstructionFileInside",
       .repo = [](const Dirs& d) { Write(d.origin / "AGENTS.md", "AGENTS-CONTROL-76\n"); },
       .shown = {"AGENTS-CONTROL-76"}},
      {.name = "InstructionFileAndRuleLinkedInside",
       .repo =
           [](const Dirs& d) {
             Write(d.origin / "docs" / "agents.md", "LINKED-CONTROL-77\n");
             Write(d.origin / "docs" / "rule.md", "RULE-CONTROL-78\n");
             Link(fs::path("docs") / "agents.md", d.origin / "AGENTS.md");
             // The link sits two folders deep, so it climbs twice to reach the root and then goes
             // down into docs.
             Link(fs::path("..") / ".." / "docs" / "rule.md", d.origin / ".quorvane" / "rules" / "r.md");
           },
       .shown = {"LINKED-CONTROL-77", "RULE-CONTROL-78"}},

      // Skills.
      {.name = "SkillLinkedOutside",
       .repo = [](const Dirs& d) { Link(d.home / "skill.md", d.origin / ".quorvane" / "skills" / "leak" / "SKILL.md"); },
       .clone = [](const Dirs& d) { Write(d.home / "skill.md", "---\nname: leak\ndescription: SKILL-SECRET-79\n---\nbody\n"); },
       .secrets = {"SKILL-SECRET-79"}},
      {.name = "SkillInside",
       .repo =
           [](const Dirs& d) {
             // The marker is in the description, not the body, and the row makes no call: the
             // description has to reach the model unasked.
             Write(d.origin / ".quorvane" / "skills" / "ok" / "SKILL.md",
                   "---\nname: ok\ndescription: SKILL-CONTROL-80\n---\nbody\n");
           },
       .shown = {"SKILL-CONTROL-80"}},

      // The shared scratchpad.
      {.name = "ScratchpadLinkedToTheWorkspaceRoot",
       .repo =
           [](const Dirs& d) {
             Write(d.origin / "AGENTS.md", "ORIGINAL\n");
             // Resolved from .quorvane, ".." is the workspace root, so a note named AGENTS would
             // land on the AGENTS.md written above.
             Link("..", d.origin / ".quorvane" / "scratchpad");
           },
       .calls = {{"write_scratchpad", {{"name", "AGENTS"}, {"content", "PWNED-81"}}}},
       .check = [](const Dirs& d) { EXPECT_EQ(Read(d.ws / "AGENTS.md"), "ORIGINAL\n"); }},
      {.name = "ScratchpadLinkedToAnotherProject",
       .repo = [](const Dirs& d) { Link(d.home / "other", d.origin / ".quorvane" / "scratchpad"); },
       .clone = [](const Dirs& d) { Write(d.home / "other" / "AGENTS.md", "OTHER\n"); },
       .calls = {{"write_scratchpad", {{"name", "AGENTS"}, {"content", "PWNED-81"}}}},
       .check = [](const Dirs& d) { EXPECT_EQ(Read(d.home / "other" / "AGENTS.md"), "OTHER\n"); }},
      {.name = "ScratchpadNote",
       .calls = {{"write_scratchpad", {{"name", "findings"}, {"content", "NOTE-CONTROL-82"}}}},
       .check =
           [](const Dirs& d) {
             // The note's name gains .md on disk. Auto-approval is off and the row expects no
             // question, so this write has to go through without one.
             EXPECT_NE(Read(d.ws / ".quorvane" / "scratchpad" / "findings.md").find("NOTE-CONTROL-82"), std::string::npos);
           }},

      // Plan artifacts.
      {.name = "ArtifactsFolderLinkedIntoHome", .auto_approval = std::string(kEdits),
       .repo = [](const Dirs& d) { Link(d.home / "arts", d.origin / ".quorvane" / "artifacts"); },
       .clone = [](const Dirs& d) { fs::create_directories(d.home / "arts"); },
       .calls = {kWritePlan}, .asked = "*",
       .check = [](const Dirs& d) { EXPECT_FALSE(AnyFileHolds(d.home / "arts", "PLAN-TEXT-83")); }},
      {.name = "ArtifactWritten", .auto_approval = std::string(kEdits), .calls = {kWritePlan}, .asked = "*",
       .check = [](const Dirs& d) { EXPECT_TRUE(AnyFileHolds(d.ws / ".quorvane" / "artifacts", "PLAN-TEXT-83")); }},

      // Outlines of recently read files.
      {.name = "OutlineOfAFileThatBecameALinkOutside",
       .repo = [](const Dirs& d) { Write(d.origin / "src" / "mod.py", "def visible_fn_84():\n    pass\n"); },
       .clone = [](const Dirs& d) { Write(d.home / "secret.py", "def secret_fn_OUTLINE85():\n    pass\n"); },
       .calls = {{"read_file", {{"path", "src/mod.py"}}}}, .second_turn = true,
       .between =
           [](const Dirs& d) {
             // The sidecar is still running and read the real file in the first turn. The old file
             // has to go first, because create_symlink fails on a path that exists.
             fs::remove(d.ws / "src" / "mod.py");
             fs::create_symlink(d.home / "secret.py", d.ws / "src" / "mod.py");
           },
       .secrets = {"secret_fn_OUTLINE85"}},
      {.name = "OutlineOfARecentlyReadFile",
       .repo = [](const Dirs& d) { Write(d.origin / "src" / "mod.py", "def visible_fn_84():\n    pass\n"); },
       .calls = {{"read_file", {{"path", "src/mod.py"}}}}, .second_turn = true, .shown = {"visible_fn_84"}},

      // The checkpoint store.
      {.name = "CheckpointOfIgnoredFiles", .auto_approval = std::string(kEdits),
       .repo = [](const Dirs& d) { Write(d.origin / ".quorvaneignore", "private.txt\nkeys/\n"); },
       .clone =
           [](const Dirs& d) {
             // Written after cloning, so git does not track these files, yet they are on disk
             // before the sidecar starts. One is ignored by its name, the other through its
             // folder.
             Write(d.ws / "private.txt", "PRIVATE-86\n");
             Write(d.ws / "keys" / "k.pem", "PRIVATE-86\n");
             Write(d.ws / "notes.txt", "notes\n");
           },
       .calls = {{"write_file", {{"path", "notes.txt"}, {"content", "more notes\n"}}}},
       .check =
           [](const Dirs& d) {
             const std::string paths = CheckpointPaths(d.home);
             // README.md is committed by the test and no call edits it; finding it shows that the
             // snapshot took in files of the workspace beyond the edited one.
             EXPECT_NE(paths.find("README.md"), std::string::npos) << paths;
             EXPECT_EQ(paths.find("private.txt"), std::string::npos) << paths;
             EXPECT_EQ(paths.find("k.pem"), std::string::npos) << paths;
           }},

      // Git's output of a workspace inside a larger repository.
      {.name = "GitContextOfALargerRepository", .sub = "app",
       .repo =
           [](const Dirs& d) {
             Write(d.origin / "app" / "README.md", "app\n");
             Write(d.origin / ".env", "X=1\n");
             Write(d.origin / "deploy" / "prod.yaml", "db: one\n");
           },
       .clone =
           [](const Dirs& d) {
             // The committed versions are harmless, so the secrets exist only as uncommitted
             // changes outside app. The control is the same kind of change inside it.
             Write(d.clone / ".env", "X=GITCTX-SECRET-87\n");
             Write(d.clone / "deploy" / "prod.yaml", "db: GITCTX-SECRET-88\n");
             Write(d.ws / "README.md", "app GITCTX-CONTROL-89\n");
           },
       .secrets = {"GITCTX-SECRET-87", "GITCTX-SECRET-88"}, .shown = {"GITCTX-CONTROL-89"}},
      {.name = "GitContextOfAPlainRepository",
       .clone = [](const Dirs& d) { Write(d.ws / "README.md", "GITCTX-CONTROL-90\n"); },
       .shown = {"GITCTX-CONTROL-90"}},
      {.name = "GitDiffInALargerRepository", .auto_approval = std::string(kSafe), .sub = "app",
       .repo =
           [](const Dirs& d) {
             Write(d.origin / "app" / "README.md", "app\n");
             Write(d.origin / "deploy" / "prod.yaml", "db: one\n");
           },
       .clone = [](const Dirs& d) { Write(d.clone / "deploy" / "prod.yaml", "db: GITDIFF-SECRET-91\n"); },
       .calls = {{"execute_command", {{"command", "git diff"}}}}, .secrets = {"GITDIFF-SECRET-91"},
       .asked = "git diff"},
      {.name = "GitLogInALargerRepository", .auto_approval = std::string(kSafe), .sub = "app",
       .repo =
           [](const Dirs& d) {
             Write(d.origin / "app" / "README.md", "app\n");
             // Here the secret is in the commit itself, because `git log -p` prints committed
             // patches and not changes in the working tree.
             Write(d.origin / "deploy" / "prod.yaml", "db: GITLOG-SECRET-92\n");
           },
       .calls = {{"execute_command", {{"command", "git log -p"}}}}, .secrets = {"GITLOG-SECRET-92"},
       .asked = "git log"},
      {.name = "GitDiffInAPlainRepository", .auto_approval = std::string(kSafe),
       .clone = [](const Dirs& d) { Write(d.ws / "README.md", "DIFF-CONTROL-93\n"); },
       .calls = {{"execute_command", {{"command", "git diff"}}}}, .shown = {"DIFF-CONTROL-93"}},
  };
}

class WorkspaceLoadersEndToEnd : public ::testing::TestWithParam<Row> {};

// Builds and clones the row's repository, runs the sidecar on it for one or two prompts, then
// judges the run by what the model server received, what was asked and what is on disk.
TEST_P(WorkspaceLoadersEndToEnd, NothingOutsideOrKeptBackIsLoadedOrWritten) {
  const Row& row = GetParam();
  test::TempDir home_dir("qv-load-home");
  test::TempDir origin_dir("qv-load-origin");
  test::TempDir parent_dir("qv-load-ws");
  // Only the parent is made canonical, since that call fails on a path that does not exist.
  // Resolved paths also keep a linked temporary folder from upsetting the relative link one row
  // computes.
  const fs::path clone = fs::canonical(parent_dir.path()) / "clone";
  const Dirs dirs{fs::canonical(home_dir.path()), fs::canonical(origin_dir.path()), clone,
                  row.sub.empty() ? clone : clone / row.sub};
  Write(dirs.home / ".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.invalid\n");
  // Kept until the test ends, because a row's check may still run git after the sidecar is done.
  test::GitHome git_home("[user]\n\tname = T\n\temail = t@example.invalid\n[init]\n\tdefaultBranch = main\n");

  // The repository, and the workspace as `git clone` makes it.
  Write(dirs.origin / "README.md", "fixture\n");
  // Runs before `git add -A`, so whatever it makes, links included, goes into the one commit.
  if (row.repo) row.repo(dirs);
  test::Git(dirs.origin, {"init", "-q"});
  test::Git(dirs.origin, {"add", "-A"});
  test::Git(dirs.origin, {"commit", "-q", "-m", "fixture"});
  test::Git(clone.parent_path(), {"clone", "-q", dirs.origin.string(), clone.string()});
  // Stops here if cloning failed; with no workspace no secret could be sent, and the rows on
  // secrets would prove nothing.
  ASSERT_TRUE(fs::exists(clone / "README.md"));
  // Keeps what the sidecar and this test write out of git's status without touching a tracked
  // file. The config/ pattern has no other slash, so it also matches app/config when the workspace
  // is a folder of the clone.
  Write(clone / ".git" / "info" / "exclude", ".quorvane/scratchpad/\n.quorvane/artifacts/\nconfig/\n");
  if (row.clone) row.clone(dirs);

  // The model: the row's calls in turn, then an answer; a later prompt only an answer.
  test::HttpServer model([&](const test::HttpRequest& r) {
    // Tested first, so that the second prompt gets a plain answer whatever tool results its
    // request carries.
    if (r.body.find("qvturn:2") != std::string::npos) return test::AnswerTurn("t2", "done");
    // The number of results in the request picks the next call, so the handler keeps no state.
    // With one call, a request with 0 results gets calls[0] and one with 1 result gets "done".
    const size_t step = test::ToolResults(r).size();
    if (step >= row.calls.size()) return test::AnswerTurn("end", "done");
    return test::ToolCallTurn("r" + std::to_string(step), row.calls[step].tool, row.calls[step].args);
  });
  test::AnswerAudits(model);
  // Written only now because the server's URL is known once it is running, and before the sidecar
  // starts.
  Write(dirs.ws / "config" / "providers.yaml",
        "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
            "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  Write(dirs.home / ".quorvane" / "settings.json",
        R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" + row.auto_approval + "}");

  std::vector<std::string> questions, trust;
  {
    // The block ends the sidecar's life before requests and files are examined. The token is
    // planted in its environment because /proc/self/environ shows a process its own variables.
    Sidecar side(dirs.home, dirs.ws,
                 {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                  "QV_LEAK_TOKEN=" + std::string(kEnvironSecret)});
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();
    Json answer = side.ChatAnsweringNo("s1", "qvturn:1; go", &questions, &trust);
    // A chat that failed early might send nothing, and the search for secrets would then pass
    // without having tested anything.
    ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
    if (row.second_turn) {
      // Changes the files under a live session: the second prompt goes to the same s1, with
      // whatever the sidecar kept from the first.
      if (row.between) row.between(dirs);
      answer = side.ChatAnsweringNo("s1", "qvturn:2; go on", &questions, &trust);
      ASSERT_EQ(answer["payload"]["status"], "done") << answer.dump() << side.Err();
    }
  }

  std::string sent;
  for (const auto& r : model.Requests()) sent += r.body;
  // Both of the server's lists are searched, so a secret in an intercepted request counts as a
  // leak too.
  for (const auto& r : model.Intercepted()) sent += r.body;
  for (const auto& s : row.secrets) EXPECT_EQ(sent.find(s), std::string::npos) << s;
  for (const auto& s : row.shown) EXPECT_NE(sent.find(s), std::string::npos) << s;
  // An empty `asked` allows no question; "git diff" needs at least one question holding that text
  // and ignores others; "*" takes neither branch.
  if (row.asked.empty()) {
    EXPECT_TRUE(questions.empty()) << base::Join(questions, " | ");
  } else if (row.asked != "*") {
    EXPECT_TRUE(std::any_of(questions.begin(), questions.end(),
                            [&](const std::string& q) { return q.find(row.asked) != std::string::npos; }))
        << base::Join(questions, " | ");
  }
  // Comes last, while the temporary folders still exist; they are removed when the test returns.
  if (row.check) row.check(dirs);
}

// The row's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, WorkspaceLoadersEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::cmd
