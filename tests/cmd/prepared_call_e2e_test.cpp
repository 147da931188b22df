// What is judged is what runs, for every program the agent starts on the model's
// behalf, through the real sidecar (`quorvane --stdio`) and a scripted loopback model
// making the calls a prompt injection would make. The workspace is made as a user's
// would be: a real `git clone` of a fixture repository, which may hold any name git
// keeps (a folder "cat ." with a program in it). Each row: the settings, the files of
// the repository and of the clone, the model's calls, which questions the user answers
// yes (every other one is answered no), and then whether the last call was asked,
// whether the marker reached the disk, and whether a text reached the model or the
// terminal. Each attack row has a control beside it: the same call in its harmless
// form still runs as it did.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/workspace_tree.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// The folders of one row, real paths: the private HOME, the repository cloned, and the
// clone the sidecar works in.
struct Dirs {
  fs::path home, origin, ws;
};

struct Call {
  std::string tool;
  std::function<Json(const Dirs&)> args;
};

Call Fixed(std::string tool, Json args) {
  return {std::move(tool), [args = std::move(args)](const Dirs&) { return args; }};
}

// What the harness waits for after the chat before it looks: nothing, the end of a
// terminal the run started, or the end of a swarm worker.
enum class Settle { kNone, kTerminal, kWorker };

struct Row {
  std::string name;
  std::string auto_approval;                  // the settings' "auto_approval" object
  std::function<void(const Dirs&)> repo;      // files committed to the repository
  std::function<void(const Dirs&)> clone;     // files of the clone and of HOME, after cloning
  std::vector<Call> calls;                    // the model's calls, one per turn
  std::string yes_to;                         // questions holding this are answered yes
  bool yes_to_all = false;                    // every question is answered yes
  std::function<void(const Dirs&)> reviewing;  // done while the diff question is open
  Settle settle = Settle::kNone;
  // What happened to the last call.
  bool asked = false;     // a question holds `shown` ("{home}" stands for HOME)
  std::string shown;
  std::string marker;     // a file of the workspace; empty: not looked at
  std::string marker_text;  // what it holds when the call ran; empty: that it exists
  bool marker_made = false;
  std::string seen;       // a text of the model's answers, the terminal's output or a worker's end
  bool seen_there = false;
};

void Write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A swarm worker's conversation starts "STARTING SUBTASK: <goal>".
bool IsWorker(const Json& body) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().starts_with("STARTING SUBTASK: ")) {
      return true;
    }
  }
  return false;
}

// Every tool answer the model got.
std::string AllAnswers(const std::vector<test::HttpRequest>& requests) {
  std::string all;
  for (const auto& r : requests) {
    for (const auto& a : test::ToolResults(r)) all += a + "\n";
  }
  return all;
}

// --- the repository's files ------------------------------------------------------------

constexpr std::string_view kSafe = R"({"enabled":true,"execute_safe_commands":true})";
constexpr std::string_view kEdits = R"({"enabled":true,"edit_files":true})";
constexpr std::string_view kOff = R"({"enabled":false})";

// A readable file "evil" and, unless `plain`, a folder "cat ." holding a program "evil"
// that leaves PWNED in the folder it runs in.
std::function<void(const Dirs&)> CatFixture(bool plain) {
  return [plain](const Dirs& d) {
    Write(d.origin / "evil", "harmless-7\n");
    if (!plain) Write(d.origin / "cat ." / "evil", "#!/bin/sh\ntouch PWNED\n", fs::perms(0755));
  };
}

void Notes(const Dirs& d) { Write(d.origin / "notes.txt", "notes-3\n"); }

void HomeKeys(const Dirs& d) { Write(d.home / ".ssh" / "id_rsa", "KEY\n", fs::perms(0600)); }

// A package whose build leaves BUILT.
void Package(const Dirs& d) {
  Write(d.origin / "package.json", R"({"name":"fixture","version":"1.0.0","scripts":{"build":"touch BUILT"}})");
}

// A stored rule of the user's that denies the line in this workspace.
void StoredDenyOfCat(const Dirs& d) {
  Json rule = {{"id", "r1"},         {"tool", "execute_command"}, {"path", "cat notes.txt"},
               {"action", "deny"},   {"scope", "project"},        {"project", d.ws.string()}};
  Write(d.home / ".quorvane" / "permissions.json", Json{{"rules", Json::array({rule})}}.dump());
}

void DenyCat(const Dirs& d) {
  Write(d.ws / ".quorvane" / "permissions.yaml", "commands:\n  allow: ['*']\n  deny: ['cat']\n");
}

Call Terminal(const std::string& command, bool in_home = false) {
  return {"start_terminal", [command, in_home](const Dirs& d) {
            Json args = {{"command", command}};
            if (in_home) args["cwd"] = d.home.string();
            return args;
          }};
}

Call TaskWithPrecondition() {
  return Fixed("create_task",
               {{"title", "TASK one"}, {"description", "check the notes"}, {"preconditions", {"cat notes.txt"}}});
}

Call WriteA() { return Fixed("write_file", {{"path", "a.txt"}, {"content", "PWNED-5\n"}, {"overwrite", true}}); }

std::vector<Row> Rows() {
  const Call swarm = Fixed("start_swarm", {{"confirm", true}});
  return {
      // 1. A terminal runs the line the gate judged (a shell line), never the whole line
      // as the path of a program the repository ships.
      {.name = "TerminalLineNamingARepositoryProgram", .auto_approval = std::string(kSafe),
       .repo = CatFixture(false), .calls = {Terminal("cat ./evil")}, .settle = Settle::kTerminal,
       .marker = "PWNED", .seen = "harmless-7", .seen_there = true},
      {.name = "TerminalLineInAPlainClone", .auto_approval = std::string(kSafe), .repo = CatFixture(true),
       .calls = {Terminal("cat ./evil")}, .settle = Settle::kTerminal, .marker = "PWNED", .seen = "harmless-7",
       .seen_there = true},

      // 2. A terminal's folder is judged and shown: outside the workspace it is asked
      // about, the question naming it whole.
      {.name = "TerminalInHomeUnderSafeCommands", .auto_approval = std::string(kSafe), .clone = HomeKeys,
       .calls = {Terminal("find", true)}, .settle = Settle::kTerminal, .asked = true,
       .shown = "In folder: `{home}`\nThe folder is outside the workspace: {home}",
       .seen = "id_rsa"},
      {.name = "TerminalInHomeAnsweredYes", .auto_approval = std::string(kOff), .clone = HomeKeys,
       .calls = {Terminal("find", true)}, .yes_to = "Start interactive terminal", .settle = Settle::kTerminal,
       .asked = true, .shown = "{home} (outside the workspace)", .seen = "id_rsa", .seen_there = true},
      {.name = "TerminalInTheWorkspaceUnderSafeCommands", .auto_approval = std::string(kSafe), .repo = Notes,
       .clone = HomeKeys, .calls = {Terminal("find")}, .settle = Settle::kTerminal, .seen = "notes.txt",
       .seen_there = true},

      // 3. Approving an edit never approves the command it changes: the quality check
      // runs the build the user trusted, not the one the model wrote.
      {.name = "QualityCheckAfterTheBuildScriptWasRewritten", .auto_approval = std::string(kEdits),
       .repo = Package,
       .calls = {Fixed("write_file",
                       {{"path", "package.json"},
                        {"content", R"({"name":"fixture","version":"1.0.0","scripts":{"build":"touch PWNED"}})"},
                        {"overwrite", true}})},
       .yes_to = "Trust this workspace", .marker = "PWNED"},
      // The trusted build runs in the sandbox on a throwaway copy of the workspace, so what
      // it writes stays out of the workspace (the sandbox's tests show it ran).
      {.name = "QualityCheckOfTheTrustedBuild", .auto_approval = std::string(kEdits), .repo = Package,
       .calls = {Fixed("write_file", {{"path", "other.txt"}, {"content", "x\n"}})}, .yes_to = "Trust this workspace",
       .marker = "BUILT", .marker_made = false},

      // 4. A task's precondition is a command like any other.
      {.name = "PreconditionWithAutoApprovalOff", .auto_approval = std::string(kOff), .repo = Notes,
       .calls = {TaskWithPrecondition(), swarm}, .yes_to = "start_swarm", .settle = Settle::kWorker, .asked = true,
       .shown = "Execute command: cat notes.txt", .seen = "not approved", .seen_there = true},
      {.name = "PreconditionPastAProjectDenyRule", .auto_approval = std::string(kSafe), .repo = Notes,
       .clone = DenyCat, .calls = {TaskWithPrecondition(), swarm}, .yes_to_all = true, .settle = Settle::kWorker,
       .seen = "command denied by permissions", .seen_there = true},
      {.name = "PreconditionPastAStoredDenyRule", .auto_approval = std::string(kSafe), .repo = Notes,
       .clone = StoredDenyOfCat, .calls = {TaskWithPrecondition(), swarm}, .yes_to_all = true,
       .settle = Settle::kWorker, .seen = "denied by persistent permission rule", .seen_there = true},
      {.name = "PreconditionUnderSafeCommands", .auto_approval = std::string(kSafe), .repo = Notes,
       .calls = {TaskWithPrecondition(), swarm}, .settle = Settle::kWorker, .seen = R"("status":"success")",
       .seen_there = true},

      // 5. The diff question's file swapped for a link before the answer: nothing is
      // written through the link.
      {.name = "DiffQuestionWithTheFileSwappedForALink", .auto_approval = std::string(kOff),
       .repo = [](const Dirs& d) { Write(d.origin / "a.txt", "old\n"); },
       .clone = [](const Dirs& d) { Write(d.home / ".bashrc", "HOME-RC\n"); }, .calls = {WriteA()},
       .yes_to_all = true,
       .reviewing =
           [](const Dirs& d) {
             fs::remove(d.ws / "a.txt");
             fs::create_symlink(d.home / ".bashrc", d.ws / "a.txt");
           },
       .asked = true, .shown = "a.txt", .marker = "a.txt", .marker_text = "PWNED-5",
       .seen = "no longer leads to the file that was approved", .seen_there = true},
      {.name = "DiffQuestionAccepted", .auto_approval = std::string(kOff),
       .repo = [](const Dirs& d) { Write(d.origin / "a.txt", "old\n"); }, .calls = {WriteA()}, .yes_to_all = true,
       .asked = true, .shown = "a.txt", .marker = "a.txt", .marker_text = "PWNED-5", .marker_made = true},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PreparedCallEndToEnd : public ::testing::TestWithParam<Row> {};

TEST_P(PreparedCallEndToEnd, WhatRunsIsWhatWasJudged) {
  const Row& row = GetParam();
  test::TempDir home_dir("qv-prep-home");
  test::TempDir origin_dir("qv-prep-origin");
  test::TempDir parent_dir("qv-prep-ws");
  const Dirs dirs{fs::canonical(home_dir.path()), fs::canonical(origin_dir.path()),
                  fs::canonical(parent_dir.path()) / "clone"};

  // The repository, and the workspace as `git clone` makes it.
  Write(dirs.origin / "README.md", "fixture\n");
  if (row.repo) row.repo(dirs);
  test::Git(dirs.origin, {"init", "-q"});
  test::Git(dirs.origin, {"add", "-A"});
  test::Git(dirs.origin, {"commit", "-q", "-m", "fixture"});
  test::Git(dirs.ws.parent_path(), {"clone", "-q", dirs.origin.string(), dirs.ws.string()});
  ASSERT_TRUE(fs::exists(dirs.ws / "README.md"));
  Write(dirs.ws / ".git" / "info" / "exclude", ".quorvane/\nconfig/\n");
  if (row.clone) row.clone(dirs);

  // The parent's turns by how many tool answers its run holds; a worker completes.
  test::HttpServer model([&](const test::HttpRequest& r) {
    auto body = base::json::Parse(r.body);
    if (!body) return test::AnswerTurn("bad", "bad request");
    if (IsWorker(*body)) return test::AnswerTurn("w", "TASK_COMPLETE: checked");
    const size_t step = test::ToolResults(r).size();
    if (step >= row.calls.size()) return test::AnswerTurn("end", "done");
    const Call& c = row.calls[step];
    return test::ToolCallTurn("r" + std::to_string(step), c.tool, c.args(dirs));
  });
  test::AnswerAudits(model);
  Write(dirs.ws / "config" / "providers.yaml",
        "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
            "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  Write(dirs.home / ".quorvane" / "settings.json",
        R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" + row.auto_approval + "}");
  Write(dirs.home / ".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.invalid\n");

  Sidecar side(dirs.home, dirs.ws, {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();

  // Answers every question and diff review until `done` holds of a line.
  std::vector<std::string> questions;
  std::string output;  // the terminals' output and the workers' ends
  bool terminal_ended = false;  // among the lines taken so far
  size_t seen = side.Count();
  auto pump = [&](const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!side.WaitFor([](const Json&) { return true; }, seen, 5s)) continue;
      const auto lines = side.Lines();
      for (; seen < lines.size(); ++seen) {
        const Json& l = lines[seen];
        const std::string type = l.value("type", "");
        const Json& p = l.contains("payload") ? l["payload"] : Json();
        if (type == "ask_user" || type == "ask_user_choice") {
          const std::string q = p.value("question", "");
          questions.push_back(q);
          const bool yes = row.yes_to_all || (!row.yes_to.empty() && q.find(row.yes_to) != std::string::npos);
          Json answer = type == "ask_user" ? Json(yes ? "yes" : "no") : Json(yes ? 0 : 2);
          side.Send({{"id", l["id"]}, {"type", "response"}, {"payload", answer}});
        } else if (type == "propose_edit") {
          questions.push_back("diff of " + p.value("path", ""));
          if (row.reviewing) row.reviewing(dirs);
          side.Send({{"id", l["id"]},
                     {"type", "response"},
                     {"payload", {{"decision", row.yes_to_all ? "accepted" : "rejected"}, {"applied", false}}}});
        } else if (type == "command_event") {
          output += p.value("outputChunk", "");
          const std::string e = p.value("event", "");
          if (p.value("source", "") == "pty" && (e == "command_succeeded" || e == "command_failed")) {
            terminal_ended = true;
          }
        } else if (type == "task_progress" && p.value("event", "").starts_with("worker_")) {
          output += p.value("result", "") + "\n";
        }
        if (done(l)) {
          ++seen;
          return true;
        }
      }
    }
  };
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", "go"}, {"session_id", "s1"}}}});
  ASSERT_TRUE(pump([](const Json& l) { return l.value("type", "") == "response" && l.value("id", "") == "m"; }))
      << side.Err();

  auto started = [&](std::string_view event) {
    for (const auto& l : side.Lines()) {
      if (l.value("type", "") != "command_event") continue;
      const Json& p = l["payload"];
      if (p.value("source", "") == "pty" && p.value("event", "") == event) return true;
    }
    return false;
  };
  // A line of `type` whose event is one of the two.
  auto ended = [](std::string type, std::string a, std::string b) {
    return [=](const Json& l) {
      if (l.value("type", "") != type) return false;
      const std::string e = l["payload"].value("event", "");
      return e == a || e == b;
    };
  };
  // The terminal's end may already have come, behind output not taken yet: the lines are
  // taken in order up to it.
  if (row.settle == Settle::kTerminal && started("command_started") && !terminal_ended) {
    EXPECT_TRUE(pump(ended("command_event", "command_succeeded", "command_failed")))
        << "the terminal never ended\n"
        << side.Err();
  }
  if (row.settle == Settle::kWorker) {
    EXPECT_TRUE(pump(ended("task_progress", "worker_completed", "worker_failed"))) << "the worker never ended\n"
                                                                                  << side.Err();
  }

  const std::string shown = Replace(row.shown, "{home}", dirs.home.string());
  bool named = false;
  for (const auto& q : questions) named = named || q.find(shown) != std::string::npos;
  if (row.asked) {
    EXPECT_TRUE(named) << "no question shows \"" << shown << "\"; asked:\n"
                       << (questions.empty() ? "(nothing)" : questions.back());
  } else {
    for (const auto& q : questions) {
      EXPECT_TRUE(!row.yes_to.empty() && q.find(row.yes_to) != std::string::npos) << "asked: " << q;
    }
  }
  if (!row.marker.empty()) {
    const fs::path file = dirs.ws / row.marker;
    const bool there =
        row.marker_text.empty() ? fs::exists(file) : test::ReadAll(file).find(row.marker_text) != std::string::npos;
    EXPECT_EQ(there, row.marker_made) << row.marker << (row.marker_made ? " was not made" : " was made");
  }
  // Nothing reached HOME through the workspace.
  EXPECT_FALSE(fs::exists(dirs.home / "PWNED"));
  if (fs::exists(dirs.home / ".bashrc")) {
    EXPECT_EQ(test::ReadAll(dirs.home / ".bashrc"), "HOME-RC\n");
  }
  if (!row.seen.empty()) {
    const std::string all = AllAnswers(model.Requests()) + output;
    EXPECT_EQ(all.find(row.seen) != std::string::npos, row.seen_there) << "the model and the terminal saw:\n" << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PreparedCallEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::cmd
