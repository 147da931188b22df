// The user's permissions file (~/.quorvane/permissions.json) as the real program meets
// it: one that cannot be loaded (half written) is named with its error as the UI and the
// sidecar start, and every read, edit and command of the agent is refused until it is
// fixed; a readable file lets them through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
#include "platform/fs.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;

const std::string kHalfWritten = R"({"rules":[{"tool":"read_file","path":"secret.txt","action":"deny"},)";
const std::string kNotLoaded = "permissions.json could not be loaded";

// A model that answers "TOUCH" with a read, an edit and a command, and then "done".
class TouchingModel {
 public:
  TouchingModel() {
    test::AnswerAudits(server_);
    server_.SetHandler([](const test::HttpRequest& r) {
      if (!test::ToolResults(r).empty() || !base::Contains(test::FirstUserText(r), "TOUCH")) {
        return test::AnswerTurn("d", "done");
      }
      return test::ToolCallsTurn("t", {{"read_file", {{"path", "notes.txt"}}},
                                       {"write_file", {{"path", "out.txt"}, {"content", "x\n"}}},
                                       {"execute_command", {{"command", "touch ran.txt"}}}});
    });
  }
  std::string url() const { return server_.url(); }
  // The tool answers of every model request, in order.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      for (auto& t : test::ToolResults(r)) out.push_back(t);
    }
    return out;
  }

 private:
  test::HttpServer server_;
};

struct Scene {
  TouchingModel model;
  Place place{model};
  Scene() {
    place.home.Write(".quorvane/settings.json",
                     R"({"provider":{"provider":"openai","model":"mock-model"},)"
                     R"("auto_approval":{"enabled":true,"read_files":true,"edit_files":true,"execute_all_commands":true}})");
    place.ws.Write("notes.txt", "notes\n");
  }
};

// Every tool answer refuses, naming the file.
void ExpectAllRefused(const Scene& s) {
  const auto results = s.model.Results();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(base::Contains(r, kNotLoaded)) << r;
  EXPECT_FALSE(std::filesystem::exists(s.place.ws / "out.txt"));
  EXPECT_FALSE(std::filesystem::exists(s.place.ws / "ran.txt"));
}

TEST(UserPermissions, AHalfWrittenFileIsNamedAtStartAndRefusesEveryToolInTheUI) {
  Scene s;
  s.place.home.Write(".quorvane/permissions.json", kHalfWritten);
  Terminal ui(s.place);
  EXPECT_TRUE(ui.ShowsWrapped(kNotLoaded)) << ui.Screen();
  ui.Send("TOUCH");
  ASSERT_TRUE(ui.Shows("done")) << ui.Screen();
  ExpectAllRefused(s);
  // Nothing was written over the user's file.
  EXPECT_EQ(platform::ReadFile(s.place.home / ".quorvane/permissions.json").value_or(""), kHalfWritten);
}

TEST(UserPermissions, AHalfWrittenFileIsNamedAtStartAndRefusesEveryToolInTheSidecar) {
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "half-written" : "readable");
    Scene s;
    s.place.home.Write(".quorvane/permissions.json", broken ? kHalfWritten : R"({"rules":[]})");
    Sidecar side(s.place.home.path(), s.place.ws.path(), s.place.env);
    // Said as it starts, before any session or agent is made.
    const std::string said = s.place.home.path().string() + "/.quorvane/permissions.json could not be loaded";
    if (broken) {
      EXPECT_TRUE(Eventually([&] { return base::Contains(side.Err(), "Starting in stdio mode"); }));
      EXPECT_TRUE(Eventually([&] { return base::Contains(side.Err(), said); })) << side.Err();
      EXPECT_FALSE(base::Contains(side.Err(), "Initializing agent controller")) << side.Err();
    }
    side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "p"}}}});
    EXPECT_EQ(side.Answer("c").value("type", ""), "session_created");
    // Questions, if any, are answered yes: the refusals come before them.
    side.Converse("m", "TOUCH", "p");
    if (broken) {
      ExpectAllRefused(s);
    } else {
      EXPECT_FALSE(base::Contains(side.Err(), kNotLoaded)) << side.Err();
      const auto results = s.model.Results();
      ASSERT_EQ(results.size(), 3u);
      EXPECT_TRUE(base::Contains(results[0], "notes")) << results[0];
      EXPECT_TRUE(std::filesystem::exists(s.place.ws / "out.txt"));
      EXPECT_TRUE(std::filesystem::exists(s.place.ws / "ran.txt"));
    }
  }
}

}  // namespace
}  // namespace quorvane::cmd
