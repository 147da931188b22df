// Checkpoints as a user meets them in the real program on a loopback model service:
// the agent's checkpoints are the ones the daemon's commands list, preview and restore
// and the UI's /checkpoint lists; the UI's /restore shows what it would change, asks,
// and names the safety checkpoint that undoes it; ctrl+c ends one thing at a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A model that answers "WRITE <path> <content>" with a write_file call, and everything
// else (tool results included) with "done".
class WritingModel {
 public:
  WritingModel() {
    test::AnswerAudits(server_);
    server_.SetHandler([](const test::HttpRequest& r) {
      const std::string text = test::FirstUserText(r);
      const size_t at = text.rfind("WRITE ");
      if (!test::ToolResults(r).empty() || at == std::string::npos) return test::AnswerTurn("d", "done");
      auto words = base::Fields(text.substr(at));
      return test::ToolCallTurn("w", "write_file", {{"path", words.at(1)}, {"content", words.at(2) + "\n"}});
    });
  }
  std::string url() const { return server_.url(); }

 private:
  test::HttpServer server_;
};

// Settings that let the agent's edits through without a question.
void AllowEdits(const Place& place) {
  place.home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                              R"("auto_approval":{"enabled":true,"edit_files":true}})");
}

// The hashes of the checkpoint repository's commits whose subject starts with `subject`,
// oldest first, also those a restore moved HEAD back past.
std::vector<std::string> CheckpointHashes(const Place& place, const std::string& subject) {
  std::vector<std::string> out;
  const fs::path root = place.home / ".quorvane" / "checkpoints";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() != ".git") continue;
    platform::ProcessOptions o;
    o.args = {"git", "--git-dir=" + it->path().string(), "log", "--reflog", "--reverse", "--format=%H %s", "HEAD"};
    auto r = platform::RunProcess(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r && r->Success()) << it->path();
    if (!r) continue;
    for (auto line : base::SplitLines(r->stdout_text)) {
      if (line.size() > 41 && line.substr(41).starts_with(subject)) out.emplace_back(line.substr(0, 40));
    }
  }
  return out;
}

// The checkpoint the agent saves after its edit, once it is there; empty when none came.
std::string AgentCheckpoint(const Place& place) {
  std::vector<std::string> saved;
  Eventually([&] { return (saved = CheckpointHashes(place, "Auto: After write_file")).size() == 1; });
  EXPECT_EQ(saved.size(), 1u);
  return saved.size() == 1 ? saved[0] : std::string();
}

// The end of the UI's log, for a failure's message.
std::string LogTail(const Terminal& ui) {
  const std::string log = ui.Log();
  return "\nlog:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

std::string Read(const Place& place, const std::string& rel) {
  return platform::ReadFile(place.ws / rel).value_or("<missing>");
}

TEST(Checkpoints, TheAgentsCheckpointsAreTheOnesEveryFrontEndListsPreviewsAndRestores) {
  WritingModel model;
  Place place(model);
  AllowEdits(place);
  Daemon daemon(place);
  ASSERT_EQ(Client(place, {"run", "--session", "c", "--server-addr", daemon.Addr(), "WRITE a.txt agent"}).code, 0);
  ASSERT_EQ(Read(place, "a.txt"), "agent\n");
  const std::string hash = AgentCheckpoint(place);
  ASSERT_FALSE(hash.empty());

  // The command line lists it and previews a restore of it.
  const Outcome list = Client(place, {"checkpoint", "list", "--json", "--server-addr", daemon.Addr()});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(base::Contains(list.out, hash)) << list.out;
  place.ws.Write("a.txt", "mine\n");
  const Outcome preview =
      Client(place, {"checkpoint", "preview", hash.substr(0, 8), "--json", "--server-addr", daemon.Addr()});
  ASSERT_EQ(preview.code, 0) << preview.err << preview.out;
  EXPECT_TRUE(base::Contains(preview.out, "a.txt")) << preview.out;

  // Its restore takes a safety checkpoint, which is listed too and undoes it.
  const Outcome restore = Client(place, {"checkpoint", "restore", hash, "--json", "--server-addr", daemon.Addr()});
  ASSERT_EQ(restore.code, 0) << restore.err << restore.out;
  EXPECT_EQ(Read(place, "a.txt"), "agent\n");
  const auto safety = CheckpointHashes(place, "Safety checkpoint before restore");
  ASSERT_EQ(safety.size(), 1u) << restore.out;
  EXPECT_TRUE(base::Contains(restore.out, safety[0])) << restore.out;
  const Outcome relist = Client(place, {"checkpoint", "list", "--json", "--server-addr", daemon.Addr()});
  EXPECT_TRUE(base::Contains(relist.out, safety[0])) << relist.out;
  const Outcome undo = Client(place, {"checkpoint", "restore", safety[0], "--json", "--server-addr", daemon.Addr()});
  ASSERT_EQ(undo.code, 0) << undo.err << undo.out;
  EXPECT_EQ(Read(place, "a.txt"), "mine\n");

  // The UI lists what the daemon's agent saved.
  Terminal ui(place);
  ui.Send("/checkpoint list");
  EXPECT_TRUE(ui.Shows(hash.substr(0, 8))) << ui.Screen();
  EXPECT_TRUE(ui.Shows(safety[0].substr(0, 8))) << ui.Screen();
}

// The UI after the agent wrote a.txt ("agent"), and the checkpoint it saved then.
class UIWithACheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowEdits(place);
    ui = std::make_unique<Terminal>(place);
    ui->Send("WRITE a.txt agent");
    ASSERT_TRUE(ui->Shows("done")) << ui->Screen();
    ASSERT_TRUE(ui->Idle()) << ui->Screen();
    hash = AgentCheckpoint(place);
    ASSERT_FALSE(hash.empty()) << ui->Log();
  }

  WritingModel model;
  Place place{model};
  std::unique_ptr<Terminal> ui;
  std::string hash;
};

TEST_F(UIWithACheckpoint, RestoreShowsWhatItChangesAsksAndNamesTheCheckpointThatUndoesIt) {
  Terminal& ui = *this->ui;
  const std::string shown = hash.substr(0, 8);

  // The user's own work after the checkpoint.
  place.ws.Write("a.txt", "mine\n");
  place.ws.Write("new.txt", "user file\n");

  // Asked first, with what would change; "no" changes nothing.
  ui.Send("/restore " + shown);
  ASSERT_TRUE(ui.Shows("Restore checkpoint " + shown + "? This changes 2 files:")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("delete new.txt (made after the checkpoint)")) << ui.Screen();
  EXPECT_TRUE(ui.Shows("overwrite a.txt with the checkpoint's version")) << ui.Screen();
  EXPECT_EQ(Read(place, "new.txt"), "user file\n");
  ui.Key("n");
  ASSERT_TRUE(ui.Shows("Restore cancelled: nothing was changed.")) << ui.Screen();
  EXPECT_EQ(Read(place, "a.txt"), "mine\n");
  EXPECT_EQ(Read(place, "new.txt"), "user file\n");

  // "yes" restores and names the safety checkpoint, whose restore brings the work back.
  ui.Send("/restore " + shown);
  ASSERT_TRUE(ui.Shows("This changes 2 files:")) << ui.Screen();
  ASSERT_TRUE(ui.Shows("Waiting approval")) << ui.Screen();
  ui.Key("y");
  ASSERT_TRUE(ui.Shows("Restored checkpoint " + shown + " (2 files).")) << ui.Screen() << LogTail(ui);
  EXPECT_EQ(Read(place, "a.txt"), "agent\n");
  EXPECT_FALSE(fs::exists(place.ws / "new.txt"));
  const auto safety = CheckpointHashes(place, "Safety checkpoint before restore");
  ASSERT_EQ(safety.size(), 1u);
  const std::string undo = safety[0].substr(0, 8);
  EXPECT_TRUE(ui.ShowsWrapped("Safety checkpoint " + undo + " holds the workspace as it was: /restore " + undo +
                              " undoes this."))
      << ui.Screen();
  ui.Send("/restore " + undo);
  ASSERT_TRUE(ui.Shows("bring back new.txt")) << ui.Screen();
  ASSERT_TRUE(ui.Shows("Waiting approval")) << ui.Screen();
  ui.Key("y");
  ASSERT_TRUE(ui.Shows("Restored checkpoint " + undo)) << ui.Screen() << LogTail(ui);
  EXPECT_EQ(Read(place, "a.txt"), "mine\n");
  EXPECT_EQ(Read(place, "new.txt"), "user file\n");
}

// A checkpoint keeps what it was saved as and when: /checkpoint list shows the user's
// label and the agent's automatic one by their short hashes, with their times, and
// /restore without a hash lists what can be restored and how (/restore <hash> works as
// before, above).
TEST_F(UIWithACheckpoint, TheListShowsEachCheckpointsLabelAndTimeAndRestoreListsThem) {
  Terminal& ui = *this->ui;
  ui.Send("/checkpoint before-two");
  ASSERT_TRUE(ui.Shows("Checkpoint saved")) << ui.Screen();
  const auto labelled = CheckpointHashes(place, "before-two");
  ASSERT_EQ(labelled.size(), 1u);
  // The times as the repository keeps them.
  auto time_of = [&](const std::string& hash) -> std::string {
    for (auto it = fs::recursive_directory_iterator(place.home / ".quorvane" / "checkpoints");
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() != ".git") continue;
      platform::ProcessOptions o;
      o.args = {"git", "--git-dir=" + it->path().string(), "show", "-s", "--format=%cI", hash};
      auto r = platform::RunProcess(base::Context::Background(), std::move(o));
      if (r && r->Success()) return std::string(base::TrimSpace(r->stdout_text)).substr(0, 19);
    }
    return "<no time>";
  };
  for (const std::string& command : {"/checkpoint list", "/restore"}) {
    SCOPED_TRACE(command);
    ui.Send("/clear");
    ui.Send(command);
    ASSERT_TRUE(ui.Shows("(oldest first)")) << ui.Screen();
    EXPECT_TRUE(ui.ShowsWrapped(hash.substr(0, 8) + " Auto: After write_file — " + time_of(hash))) << ui.Screen();
    EXPECT_TRUE(ui.ShowsWrapped(labelled[0].substr(0, 8) + " before-two — " + time_of(labelled[0]))) << ui.Screen();
  }
  EXPECT_TRUE(ui.ShowsWrapped("Restore one with /restore <hash>.")) << ui.Screen();
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST_F(UIWithACheckpoint, CtrlCClearsTheDraftThenCancelsTheOpenQuestionAndOnlyThenQuits) {
  Terminal& ui = *this->ui;
  place.ws.Write("a.txt", "mine\n");

  ui.Type("a long draft the user is still typing");
  ASSERT_TRUE(ui.Shows("a long draft the user is still typing")) << ui.Screen();
  ui.Key("C-c");
  ASSERT_TRUE(ui.Shows("Draft cleared. Press ctrl+c again to quit.")) << ui.Screen();
  EXPECT_FALSE(base::Contains(ui.Screen(), "a long draft")) << ui.Screen();
  EXPECT_TRUE(Alive(ui.Pid()));

  ui.Send("/restore " + hash.substr(0, 8));
  ASSERT_TRUE(ui.Shows("This changes 1 file:")) << ui.Screen();
  ui.Key("C-c");
  ASSERT_TRUE(ui.Shows("Restore cancelled: nothing was changed.")) << ui.Screen();
  EXPECT_EQ(Read(place, "a.txt"), "mine\n");
  EXPECT_TRUE(Alive(ui.Pid()));

  ui.Key("C-c");
  EXPECT_TRUE(Eventually([&] { return !Alive(ui.Pid()); })) << ui.Screen();
}

}  // namespace
}  // namespace quorvane::cmd
