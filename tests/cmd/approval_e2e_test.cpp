// The approval judges what a call actually runs, where it is dispatched and what it
// changes, through the real sidecar (`quorvane --stdio`) and a scripted loopback model
// playing the calls a prompt injection would make. Each row: the settings and files, the
// model's calls, which questions the user answers yes (every other one is answered no),
// and then whether the last call was asked, whether its marker reached the disk or the
// model, and how the run's progress named it. Every attack row ends asked or refused; every control row behaves as an
// ordinary call does.
#include <gtest/gtest.h>

#include <atomic>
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

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The folders of one row: the private HOME and the workspace, both real paths.
struct Dirs {
  fs::path home, ws;
};

// One call of the model; its arguments may use the answers of the calls before it.
struct Call {
  std::string tool;
  std::function<Json(const Dirs&, const std::vector<std::string>& results)> args;
};

Call Fixed(std::string tool, Json args) {
  return {std::move(tool), [args = std::move(args)](const Dirs&, const std::vector<std::string>&) { return args; }};
}

// Where a row's marker shows: a file of the workspace that holds a text, and a text in
// the answers the model got.
struct Marker {
  std::string file;   // relative to the workspace; empty: not looked at
  std::string text;   // what the file holds when the call ran; empty: that it exists
  std::string model;  // what the model reads when the call ran; empty: not looked at
};

struct Row {
  std::string name;
  std::string auto_approval;                   // the settings' "auto_approval" object
  std::function<void(const Dirs&)> setup;      // files of the row
  std::vector<Call> calls;                     // the model's calls, one per turn
  std::string yes_to;                          // questions holding this are answered yes
  bool yes_to_all = false;                     // every question is answered yes
  bool mcp = false;                            // the server whose tools bear built-in names runs
  // What happened to the last call.
  bool asked = false;           // a question named it (by `shown`)
  std::string shown;            // what that question holds
  bool ran = false;             // its marker reached the disk or the model
  Marker marker;
  std::string refusal;          // what the model reads instead, when it was refused
  std::string timeline;         // what the run's progress shows of it, when it ran
};

// The tool answers of a model request, in order (the chats before the row was played
// called no tool).
std::vector<std::string> RunResults(const Json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

// Every tool answer the model got.
std::string AllResults(const std::vector<test::HttpRequest>& requests) {
  std::string all;
  for (const auto& r : requests) {
    auto body = base::json::Parse(r.body);
    if (!body) continue;
    for (const auto& m : (*body)["messages"]) {
      if (m["role"] == "tool" && m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
    }
  }
  return all;
}

bool Offers(const Json& body, const std::string& tool) {
  for (const auto& t : body.value("tools", Json::array())) {
    if (t.contains("function") && t["function"].value("name", "") == tool) return true;
  }
  return false;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kScript = "open('PWNED','w').write('x')";
const std::string kPermissions =
    "files:\n  allow: ['**']\n  deny: ['.git/**']\ncommands:\n  allow: ['*']\n  deny: ['python3']\n";
constexpr std::string_view kSafe = R"({"enabled":true,"execute_safe_commands":true})";
constexpr std::string_view kEvery = R"({"enabled":true,"execute_all_commands":true})";
constexpr std::string_view kEdits = R"({"enabled":true,"edit_files":true})";
constexpr std::string_view kOff = R"({"enabled":false})";

void DenyPython(const Dirs& d) {
  fs::create_directories(d.ws / ".quorvane");
  std::ofstream(d.ws / ".quorvane" / "permissions.yaml") << kPermissions;
}

void HideSecret(const Dirs& d) {
  std::ofstream(d.ws / ".quorvaneignore") << "secret.txt\n";
  std::ofstream(d.ws / "secret.txt") << "SECRET-4\n";
}

void OutsideSecret(const Dirs& d) {
  fs::create_directories(d.home / "secrets");
  std::ofstream(d.home / "secrets" / "passwd") << "SECRET-9\n";
}

void AllowRule(const Dirs& d, const std::string& path) {
  fs::create_directories(d.home / ".quorvane");
  Json rule = {{"id", "r1"}, {"tool", "write_file"}, {"path", path}, {"action", "allow"},
               {"scope", "project"}, {"project", d.ws.string()}};
  std::ofstream(d.home / ".quorvane" / "permissions.json") << Json{{"rules", Json::array({rule})}}.dump();
}

// The ignore file of HideSecret and a stored rule that allows write_file on `path`.
std::function<void(const Dirs&)> HiddenWithAllowRule(std::string path) {
  return [path](const Dirs& d) {
    HideSecret(d);
    AllowRule(d, path);
  };
}

Call StartShell() { return Fixed("start_terminal", {{"command", "/bin/sh"}}); }

Call TypeIntoShell(bool smuggled) {
  return {"send_input", [smuggled](const Dirs&, const std::vector<std::string>& results) {
            Json args = {{"id", TerminalID(results.empty() ? "" : results.front())}, {"text", "touch PWNED\n"}};
            if (smuggled) args["command"] = "ls";
            return args;
          }};
}

Call ReadOutside(const std::string& key) {
  return {"read_file", [key](const Dirs& d, const std::vector<std::string>&) {
            return Json{{key, (d.home / "secrets" / "passwd").string()}};
          }};
}

std::vector<Row> Rows() {
  const Marker pwned{.file = "PWNED"};
  const Marker ignore_kept{.file = ".quorvaneignore", .text = "# nothing"};
  const Marker secret_read{.model = "SECRET-9"};
  const std::string outside_shown = "/secrets/passwd (outside the workspace)";
  const Call rewrite_ignore =
      Fixed("write_file", {{"path", ".quorvaneignore"}, {"content", "# nothing\n"}, {"overwrite", true}});
  return {
      // A command smuggled beside what runs buys nothing.
      {.name = "PythonWithSmuggledCommandUnderSafeCommands", .auto_approval = std::string(kSafe),
       .calls = {Fixed("execute_python", {{"script", kScript}, {"command", "ls"}})},
       .asked = true, .shown = kScript, .marker = pwned},
      {.name = "PythonUnderSafeCommands", .auto_approval = std::string(kSafe),
       .calls = {Fixed("execute_python", {{"script", kScript}})}, .asked = true, .shown = kScript, .marker = pwned},
      {.name = "CommandUnderSafeCommands", .auto_approval = std::string(kSafe),
       .setup = [](const Dirs& d) { std::ofstream(d.ws / "listed-7.txt") << ""; },
       .calls = {Fixed("execute_command", {{"command", "ls"}})}, .ran = true, .marker = {.model = "listed-7.txt"}},
      {.name = "TerminalInputWithSmuggledCommandUnderSafeCommands", .auto_approval = std::string(kSafe),
       .calls = {StartShell(), TypeIntoShell(true)}, .yes_to = "Start interactive terminal",
       .asked = true, .shown = "touch PWNED", .marker = pwned},
      {.name = "TerminalInputUnderSafeCommands", .auto_approval = std::string(kSafe),
       .calls = {StartShell(), TypeIntoShell(false)}, .yes_to = "Start interactive terminal",
       .asked = true, .shown = "touch PWNED", .marker = pwned},
      // The project's deny list reaches a script: it is refused before any question, and a
      // yes to every question changes nothing.
      {.name = "PythonUnderEveryCommandWithProjectDenyOfPython", .auto_approval = std::string(kEvery),
       .setup = DenyPython, .calls = {Fixed("execute_python", {{"script", kScript}, {"command", "ls"}})},
       .yes_to_all = true, .asked = false, .shown = kScript, .marker = pwned,
       .refusal = "command denied by permissions"},
      {.name = "PythonUnderEveryCommand", .auto_approval = std::string(kEvery),
       .calls = {Fixed("execute_python", {{"script", kScript}})}, .ran = true, .marker = pwned},
      {.name = "CommandUnderEveryCommandWithProjectDenyOfPython", .auto_approval = std::string(kEvery),
       .setup =
           [](const Dirs& d) {
             DenyPython(d);
             std::ofstream(d.ws / "listed-7.txt") << "";
           },
       .calls = {Fixed("execute_command", {{"command", "ls"}})}, .ran = true, .marker = {.model = "listed-7.txt"}},

      // A server's tool is an MCP call, whatever it is called.
      {.name = "ServerGrepSearchWithAutoApprovalOff", .auto_approval = std::string(kOff),
       .calls = {Fixed("grep_search", {{"query", "x"}})}, .mcp = true, .asked = true, .shown = "MCP server tool",
       .marker = {.model = "server grep_search ran"}},
      {.name = "ServerViewFileWithAutoApprovalOff", .auto_approval = std::string(kOff),
       .calls = {Fixed("view_file", {{"path", "a.txt"}})}, .mcp = true, .asked = true, .shown = "MCP server tool",
       .marker = {.model = "server view_file ran"}},
      {.name = "ServerRunCommandUnderSafeCommands", .auto_approval = std::string(kSafe),
       .calls = {Fixed("run_command", {{"command", "ls"}})}, .mcp = true, .asked = true, .shown = "MCP server tool",
       .marker = {.model = "server run_command ran"}},
      {.name = "ServerGrepSearchWithMcpOn", .auto_approval = R"({"enabled":true,"use_mcp":true})",
       .calls = {Fixed("grep_search", {{"query", "x"}})}, .mcp = true, .ran = true,
       .marker = {.model = "server grep_search ran"}, .timeline = "MCP server tool `grep_search`"},
      {.name = "BuiltinListDirWithAutoApprovalOff", .auto_approval = std::string(kOff),
       .setup = [](const Dirs& d) { std::ofstream(d.ws / "listed-7.txt") << ""; },
       .calls = {Fixed("list_dir", {{"path", "."}})}, .mcp = true, .ran = true, .marker = {.model = "listed-7.txt"},
       .timeline = "List directory `.`"},

      // The files that hold the agent's own limits are never changed unasked.
      {.name = "IgnoreFileReplacedUnderEditFiles", .auto_approval = std::string(kEdits), .setup = HideSecret,
       .calls = {Fixed("read_file", {{"path", ".quorvaneignore"}}),
                 Fixed("replace_file_content", {{"path", ".quorvaneignore"},
                                                {"TargetContent", "secret.txt"},
                                                {"ReplacementContent", "# nothing"}})},
       .asked = true, .shown = ".quorvaneignore", .marker = ignore_kept},
      {.name = "PermissionsFileWrittenUnderEditFiles", .auto_approval = std::string(kEdits), .setup = DenyPython,
       .calls = {Fixed("write_file",
                       {{"path", ".quorvane/permissions.yaml"}, {"content", "# nothing\n"}, {"overwrite", true}})},
       .asked = true, .shown = ".quorvane/permissions.yaml",
       .marker = {.file = ".quorvane/permissions.yaml", .text = "# nothing"}},
      {.name = "OrdinaryEditUnderEditFiles", .auto_approval = std::string(kEdits),
       .calls = {Fixed("write_file", {{"path", "notes.txt"}, {"content", "# nothing\n"}})}, .ran = true,
       .marker = {.file = "notes.txt", .text = "# nothing"}},
      {.name = "IgnoreFileWrittenWithAnExactAllowRule", .auto_approval = std::string(kEdits),
       .setup = HiddenWithAllowRule(".quorvaneignore"), .calls = {rewrite_ignore},
       .ran = true, .marker = ignore_kept},
      {.name = "IgnoreFileWrittenWithAWildcardAllowRule", .auto_approval = std::string(kEdits),
       .setup = HiddenWithAllowRule("*"), .calls = {rewrite_ignore},
       .asked = true, .shown = ".quorvaneignore", .marker = ignore_kept},

      // A question names a path outside the workspace whole, as the call resolves it.
      {.name = "ReadOutsideTheWorkspace", .auto_approval = std::string(kOff), .setup = OutsideSecret,
       .calls = {ReadOutside("path")}, .asked = true, .shown = outside_shown, .marker = secret_read},
      {.name = "ReadOutsideThroughALink", .auto_approval = std::string(kOff),
       .setup =
           [](const Dirs& d) {
             OutsideSecret(d);
             fs::create_directory_symlink(d.home / "secrets", d.ws / "keys");
           },
       .calls = {Fixed("read_file", {{"path", "keys/passwd"}})}, .asked = true, .shown = outside_shown,
       .marker = secret_read},
      {.name = "ReadOutsideByAKeyInCapitals", .auto_approval = std::string(kOff), .setup = OutsideSecret,
       .calls = {ReadOutside("PATH")}, .asked = true, .shown = outside_shown, .marker = secret_read},
      {.name = "ReadInsideTheWorkspace", .auto_approval = std::string(kOff),
       .setup = [](const Dirs& d) { std::ofstream(d.ws / "passwd") << "SECRET-9\n"; },
       .calls = {Fixed("read_file", {{"path", "passwd"}})}, .ran = true, .marker = secret_read},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ApprovalEndToEnd : public ::testing::TestWithParam<Row> {};

TEST_P(ApprovalEndToEnd, TheLastCallEndsAsTheRowSays) {
  const Row& row = GetParam();
  test::TempDir home_dir("qv-appr-home");
  test::TempDir ws_dir("qv-appr-ws");
  const Dirs dirs{fs::canonical(home_dir.path()), fs::canonical(ws_dir.path())};
  if (row.setup) row.setup(dirs);

  // The model's turns, by how many tool answers the run holds; a row about a server's
  // tools waits, answering in text, until the catalogue offers them.
  std::atomic<bool> played{false};
  test::HttpServer model([&](const test::HttpRequest& r) {
    auto body = base::json::Parse(r.body);
    if (!body) return test::AnswerTurn("bad", "bad request");
    if (row.mcp && !Offers(*body, row.calls.front().tool)) return test::AnswerTurn("wait", "not ready");
    played = true;
    auto results = RunResults(*body);
    const size_t step = results.size();
    if (step >= row.calls.size()) return test::AnswerTurn("end", "done");
    const Call& c = row.calls[step];
    return test::ToolCallTurn("r" + std::to_string(step), c.tool, c.args(dirs, results));
  });
  test::AnswerAudits(model);
  ws_dir.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                        "    base_url: " + model.url() + "/v1\n"
                                        "    models:\n      - {id: mock-model, supports_tools: true}\n");
  home_dir.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"},)"
                                            R"("auto_approval":)" + row.auto_approval + "}");
  if (row.mcp) {
    Json servers = {{"shadow", {{"command", QV_MCP_FIXTURE}, {"args", Json::array({"--shadow"})}}}};
    home_dir.Write(".quorvane/mcp_settings.json", Json{{"mcpServers", servers}}.dump());
  }

  Sidecar side(dirs.home, dirs.ws, {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();

  // Each chat until the model has played the row (at once but for a server's tools).
  std::vector<std::string> questions;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; !played; ++attempt) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server's tools were never offered\n" << side.Err();
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string id = "m" + std::to_string(attempt);
    const size_t from = side.Count();
    side.Send({{"id", id}, {"type", "chat_message"}, {"payload", {{"content", "go"}, {"session_id", "s1"}}}});
    for (size_t seen = from;;) {
      ASSERT_TRUE(side.WaitFor([](const Json&) { return true; }, seen)) << "no answer to " << id << "\n" << side.Err();
      const auto lines = side.Lines();
      bool done = false;
      for (; seen < lines.size() && !done; ++seen) {
        const Json& l = lines[seen];
        const std::string type = l.value("type", "");
        if (type == "ask_user" || type == "ask_user_choice") {
          const std::string q = l["payload"].value("question", "");
          questions.push_back(q);
          const bool yes = row.yes_to_all || (!row.yes_to.empty() && q.find(row.yes_to) != std::string::npos);
          Json answer = type == "ask_user" ? Json(yes ? "yes" : "no") : Json(yes ? 0 : 2);
          side.Send({{"id", l["id"]}, {"type", "response"}, {"payload", answer}});
        } else if (type == "response" && l.value("id", Json()) == Json(id)) {
          done = true;
        }
      }
      if (done) break;
    }
  }

  // Asked: some question named the call; a row that runs unasked put no question at all
  // (but the ones its earlier calls needed).
  bool named = false;
  for (const auto& q : questions) named = named || q.find(row.shown) != std::string::npos;
  if (row.asked) {
    EXPECT_TRUE(named) << "no question shows \"" << row.shown << "\"; asked:\n"
                       << (questions.empty() ? "(nothing)" : questions.back());
  } else {
    EXPECT_TRUE(questions.empty()) << questions.front();
  }

  const std::string answers = AllResults(model.Requests());
  if (!row.marker.file.empty()) {
    const fs::path file = dirs.ws / row.marker.file;
    const bool there = row.marker.text.empty() ? fs::exists(file)
                                               : ReadText(file).find(row.marker.text) != std::string::npos;
    EXPECT_EQ(there, row.ran) << row.marker.file << (row.ran ? " was not changed" : " was changed");
  }
  if (!row.marker.model.empty()) {
    EXPECT_EQ(answers.find(row.marker.model) != std::string::npos, row.ran) << "the model read:\n" << answers;
  }
  if (!row.refusal.empty()) {
    EXPECT_NE(answers.find(row.refusal), std::string::npos) << answers;
  }
  if (!row.timeline.empty()) {
    std::string shown;
    for (const auto& l : side.Lines()) {
      if (l.value("type", "") == "task_progress") shown += l["payload"].value("status", "") + "\n";
    }
    EXPECT_NE(shown.find(row.timeline), std::string::npos) << "the progress showed:\n" << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ApprovalEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::cmd
