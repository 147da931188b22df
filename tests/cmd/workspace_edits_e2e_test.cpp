// File edits as users make them through the real sidecar (`quorvane --stdio`) and the
// loopback model service: two front ends on one workspace lose no edit and no
// checkpoint, and edits without git work with checkpoints off and say what to do with
// them on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A model that answers "write <folder>" with one turn of `count` write_file calls into
// that folder, and then "done".
std::unique_ptr<test::HttpServer> WritingModel(int count) {
  auto model = std::make_unique<test::HttpServer>([count](const test::HttpRequest& r) {
    if (!test::ToolResults(r).empty()) return test::AnswerTurn("done", "done");
    const std::string text = test::FirstUserText(r);
    const std::string folder = text.substr(text.rfind(' ') + 1);
    std::vector<std::pair<std::string, Json>> calls;
    for (int k = 0; k < count; ++k) {
      const std::string path = folder + "/f" + std::to_string(k) + ".txt";
      calls.push_back({"write_file", {{"path", path}, {"content", path + "\n"}}});
    }
    return test::ToolCallsTurn("w", calls);
  });
  test::AnswerAudits(*model);
  return model;
}

// The model's provider for the workspace, and settings that let edits through without a
// question.
void PointAt(const test::TempDir& home, const test::TempDir& ws, const test::HttpServer& model) {
  ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                    "    base_url: " + model.url() + "/v1\n"
                                    "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                        R"("auto_approval":{"enabled":true,"edit_files":true}})");
}

// The subjects of the commits of every snapshot repository below `dir` whose path
// holds `kind`, one list per repository.
std::vector<std::vector<std::string>> Commits(const fs::path& dir, const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() != ".git" || e.path().string().find(kind) == std::string::npos) continue;
    platform::ProcessOptions o;
    o.args = {"git", "--git-dir=" + e.path().string(), "log", "--format=%s"};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r && r->Success()) << e.path();
    if (!r) continue;
    std::vector<std::string> subjects;
    for (auto line : base::SplitLines(r->stdout_text)) subjects.emplace_back(line);
    out.push_back(std::move(subjects));
  }
  return out;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// Two sidecars on one workspace, each running five chats at once that write ten files
// each: all 100 edits succeed, and both repositories keep a snapshot of every one.
TEST(WorkspaceEdits, TwoSidecarsOnOneWorkspaceLoseNoEditAndNoCheckpoint) {
  constexpr int kRounds = 5, kFiles = 10;
  test::TempDir home("qv-shared-home");
  test::TempDir ws("qv-shared-ws");
  auto model = WritingModel(kFiles);
  PointAt(home, ws, *model);
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-shared", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"};
  Sidecar one(home.path(), ws.path(), env);
  Sidecar two(home.path(), ws.path(), env);

  std::map<Sidecar*, std::string> name = {{&one, "one"}, {&two, "two"}};
  for (int round = 0; round < kRounds; ++round) {
    for (Sidecar* side : {&one, &two}) {
      const std::string folder = name[side] + "-" + std::to_string(round);
      fs::create_directories(ws.path() / folder);
      side->Send({{"id", "c" + std::to_string(round)}, {"type", "create_session"}, {"payload", {{"session_id", folder}}}});
      side->Send({{"id", "m" + std::to_string(round)},
                  {"type", "chat_message"},
                  {"payload", {{"content", "write " + folder}, {"session_id", folder}}}});
    }
  }
  for (Sidecar* side : {&one, &two}) {
    for (int round = 0; round < kRounds; ++round) {
      // A hundred snapshots in each repository, taken in turns: slow on a loaded machine.
      Json answer = side->Answer("m" + std::to_string(round), std::chrono::seconds(600));
      EXPECT_EQ(answer["type"], "response") << answer.dump() << side->Err().substr(0, 4000);
      EXPECT_EQ(answer.value("payload", Json::object()).value("status", ""), "done") << answer.dump();
    }
  }

  // Every write answered as written, and every file holds its content.
  int written = 0;
  for (const auto& r : model->Requests()) {
    for (const auto& result : test::ToolResults(r)) {
      EXPECT_EQ(result, "File written successfully");
      ++written;
    }
  }
  EXPECT_EQ(written, 2 * kRounds * kFiles);
  for (const char* side : {"one", "two"}) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kFiles; ++k) {
        const std::string rel = std::string(side) + "-" + std::to_string(round) + "/f" + std::to_string(k) + ".txt";
        EXPECT_EQ(platform::ReadFile(ws.path() / rel).value_or("<missing>"), rel + "\n");
      }
    }
  }

  // One shadow repository and one checkpoint repository, each with a snapshot per edit.
  auto shadow = Commits(home.path() / ".quorvane", "shadow-git");
  ASSERT_EQ(shadow.size(), 1u);
  EXPECT_EQ(CountStartingWith(shadow[0], "Checkpoint before writing to "), size_t{2 * kRounds * kFiles});
  auto checkpoints = Commits(home.path() / ".quorvane", "checkpoints");
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(CountStartingWith(checkpoints[0], "Auto: After write_file"), size_t{2 * kRounds * kFiles});
}

// A PATH without git: with checkpoints off an edit needs no git; with them on it fails
// naming git and the setting that turns checkpoints off, and writes nothing.
TEST(WorkspaceEdits, WithoutGitEditsWorkWithCheckpointsOffAndSayWhatToDoWithThemOn) {
  struct Case {
    const char* name;
    bool checkpoints;
  };
  for (const auto& c : {Case{"checkpoints off", false}, Case{"checkpoints on", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir home("qv-nogit-home");
    test::TempDir ws("qv-nogit-ws");
    test::TempDir bin("qv-nogit-bin");  // the whole PATH: no git in it
    test::HttpServer model([](const test::HttpRequest& r) {
      if (!test::ToolResults(r).empty()) return test::AnswerTurn("done", "done");
      return test::ToolCallTurn("w", "write_file", {{"path", "notes.txt"}, {"content", "kept\n"}});
    });
    test::AnswerAudits(model);
    PointAt(home, ws, model);
    if (!c.checkpoints) {
      // As a user turns them off.
      test::Program set(QV_BINARY, {"config", "set", "context.enable_checkpoints", "false"}, home.path(), ws.path(),
                        {"ASAN_OPTIONS=detect_leaks=0"});
      ASSERT_TRUE(set.started());
      EXPECT_EQ(set.proc().Wait().exit_code, 0) << set.Err();
    }
    Sidecar side(home.path(), ws.path(),
                 {"OPENAI_API_KEY=sk-nogit", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1", "PATH=" + bin.path().string()});
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s"}}}});
    side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", "note it"}, {"session_id", "s"}}}});
    Json answer = side.Answer("m");
    ASSERT_EQ(answer.value("payload", Json::object()).value("status", ""), "done") << answer.dump() << side.Err();
    ASSERT_TRUE(model.WaitForRequests(2)) << side.Err();
    auto results = test::ToolResults(model.Requests().back());
    ASSERT_EQ(results.size(), 1u);
    if (c.checkpoints) {
      EXPECT_NE(results[0].find("git"), std::string::npos) << results[0];
      EXPECT_NE(results[0].find("quorvane config set context.enable_checkpoints false"), std::string::npos)
          << results[0];
      EXPECT_FALSE(fs::exists(ws.path() / "notes.txt"));
    } else {
      EXPECT_EQ(results[0], "File written successfully");
      EXPECT_EQ(platform::ReadFile(ws.path() / "notes.txt").value_or(""), "kept\n");
    }
  }
}

}  // namespace
}  // namespace quorvane::cmd
