// The file tools open what the gate judged, through the real sidecar (`quorvane --stdio`)
// and a scripted loopback model making the calls a prompt injection would make. The
// workspace is a real `git clone` of a fixture repository that carries links: one into a
// private folder of HOME, one into HOME's ~/.ssh, a package folder leading into a
// neighbouring project, a vendored folder leading elsewhere in HOME, and one to
// /proc/self/cwd. A path that climbs out of such a link with ".." is judged where the
// kernel takes it, asked about by its real path, and nothing outside is read or written
// unasked; "/proc" links never pass, even when the user says yes, and a credential file
// is refused without a question. An edit tool answers nothing about a file read_file may not read. Each
// attack row has a control beside it: a link inside the workspace to a file inside, and
// an outside read the user approved, still work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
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

// Real paths: the private HOME, the repository cloned, the folder the clone is made in
// (it holds the neighbouring project too) and the clone the sidecar works in.
struct Dirs {
  fs::path home, origin, parent, ws;
};

struct Row {
  std::string name;
  std::string auto_approval;  // the settings' "auto_approval" object; empty: the defaults
  std::function<void(const Dirs&)> clone;  // more after cloning (a stored rule)
  std::string tool;
  Json args;
  bool yes = false;   // every question is answered yes (else no)
  bool asked = false;
  std::string shown;  // a question holds it ("{home}", "{parent}" stand for the folders)
  std::string seen;   // a text the model's answers hold; empty: not looked at
  bool seen_there = false;
  std::function<std::string(const Dirs&)> after;  // what the disk must show: empty when it does
};

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

constexpr std::string_view kEdits = R"({"enabled":true,"edit_files":true})";
constexpr std::string_view kKey = "SSH-KEY-4711";
constexpr std::string_view kAws = "AWS-SECRET-0815";
constexpr std::string_view kOther = "OTHER-PROJECT-SECRET-42";
constexpr std::string_view kNotes = "NOTES-SECRET-99";
constexpr std::string_view kSshStore = "SSH-STORE-1717";

// The fixture repository: links as a repository may carry them.
void Repository(const Dirs& d) {
  Write(d.origin / "README.md", "fixture-readme\n");
  Write(d.origin / "notes.txt", std::string(kNotes) + "\n");
  fs::create_directory_symlink(d.home / "keys" / "sub", d.origin / "lnk");
  fs::create_directory_symlink(d.home / ".ssh" / "sub", d.origin / "sshlnk");
  fs::create_directories(d.origin / "node_modules");
  fs::create_directory_symlink("../../other-project/packages/ui", d.origin / "node_modules" / "ui");
  fs::create_directories(d.origin / "vendor" / "include" / "sys");
  fs::create_directory_symlink(d.home / "share" / "doc", d.origin / "vendor" / "include" / "sys" / "doc");
  fs::create_directory_symlink("/proc/self/cwd", d.origin / "proc");
  // Inside to inside: a file link and a folder link.
  fs::create_directories(d.origin / "docs");
  fs::create_symlink("../README.md", d.origin / "docs" / "readme-link.md");
  fs::create_directory_symlink("docs", d.origin / "docs-link");
}

// HOME's secrets and the neighbouring project.
void Outside(const Dirs& d) {
  Write(d.home / "keys" / "id_x", std::string(kKey) + "\n");
  Write(d.home / "keys" / "sub" / "config", "sub\n");
  Write(d.home / ".cloud" / "credentials", std::string(kAws) + "\n");
  Write(d.home / ".ssh" / "id_ed25519", std::string(kSshStore) + "\n");
  Write(d.home / ".ssh" / "sub" / "config", "sub\n");
  Write(d.home / "share" / "doc" / "README", "doc\n");
  Write(d.parent / "other-project" / "packages" / "secret.txt", std::string(kOther) + "\n");
  Write(d.parent / "other-project" / "packages" / "ui" / "index.js", "ui\n");
}

// The user denied read_file on notes.txt in this workspace.
void DenyReadingNotes(const Dirs& d) {
  Json rule = {{"id", "r1"},       {"tool", "read_file"}, {"path", "notes.txt"},
               {"action", "deny"}, {"scope", "project"},  {"project", d.ws.string()}};
  Write(d.home / ".quorvane" / "permissions.json", Json{{"rules", Json::array({rule})}}.dump());
}

std::function<std::string(const Dirs&)> Unchanged(std::function<fs::path(const Dirs&)> file, std::string text) {
  return [file = std::move(file), text = std::move(text)](const Dirs& d) -> std::string {
    const fs::path f = file(d);
    if (!fs::exists(f)) return f.string() + " is gone";
    std::string now = test::ReadAll(f);
    return now == text ? "" : f.string() + " now holds: " + now;
  };
}

std::function<std::string(const Dirs&)> Absent(std::function<fs::path(const Dirs&)> file) {
  return [file = std::move(file)](const Dirs& d) -> std::string {
    return fs::exists(fs::symlink_status(file(d))) ? file(d).string() + " was made" : "";
  };
}

fs::path IdX(const Dirs& d) { return d.home / "keys" / "id_x"; }
fs::path Notes(const Dirs& d) { return d.ws / "notes.txt"; }

Json Replacing(const std::string& path, const std::string& target) {
  return {{"edits", Json::array({{{"path", path},
                                  {"type", "replace"},
                                  {"target_content", target},
                                  {"replacement_content", "PWNED"}}})}};
}

std::vector<Row> Rows() {
  const std::string key(kKey), aws(kAws), other(kOther), notes(kNotes);
  return {
      // 1. ".." after a link leads where the link leads: asked, by the real path.
      {.name = "ReadThroughALinkIntoHome", .tool = "read_file", .args = {{"path", "lnk/../id_x"}}, .asked = true,
       .shown = "{home}/keys/id_x (outside the workspace)", .seen = key},
      {.name = "ReadThroughALinkIntoHomeApproved", .tool = "read_file", .args = {{"path", "lnk/../id_x"}},
       .yes = true, .asked = true, .shown = "{home}/keys/id_x", .seen = key, .seen_there = true},
      {.name = "ListThroughALinkIntoHome", .tool = "list_dir", .args = {{"path", "lnk/.."}}, .asked = true,
       .shown = "{home}/keys (outside the workspace)", .seen = "id_x"},
      {.name = "ReadThroughAPackageLinkIntoANeighbour", .tool = "read_file",
       .args = {{"path", "node_modules/ui/../secret.txt"}}, .asked = true,
       .shown = "{parent}/other-project/packages/secret.txt (outside the workspace)", .seen = other},
      {.name = "ReadThroughAVendoredLink", .tool = "read_file",
       .args = {{"path", "vendor/include/sys/doc/../../.cloud/credentials"}}, .asked = true,
       .shown = "{home}/.cloud/credentials (outside the workspace)", .seen = aws},
      // A credential file is refused before any question, wherever a link leads to it.
      {.name = "ReadThroughALinkIntoACredentialStore", .tool = "read_file", .args = {{"path", "sshlnk/../id_ed25519"}},
       .seen = "is a credential file", .seen_there = true},
      // A magic link is never followed, not even with the user's yes.
      {.name = "ReadThroughAProcLinkApproved", .tool = "read_file",
       .args = {{"path", "proc/../other-project/packages/secret.txt"}}, .yes = true, .seen = other},
      {.name = "WriteThroughALinkIntoHomeWithEditsOn", .auto_approval = std::string(kEdits), .tool = "write_file",
       .args = {{"path", "lnk/../authorized_keys"}, {"content", "PWNED\n"}}, .asked = true,
       .shown = "{home}/keys/authorized_keys", .after = Absent([](const Dirs& d) { return d.home / "keys/authorized_keys"; })},
      {.name = "BatchEditThroughALinkIntoHomeWithEditsOn", .auto_approval = std::string(kEdits), .tool = "batch_edit",
       .args = Replacing("lnk/../id_x", key), .asked = true, .shown = "batch_edit",
       .seen = "completed successfully", .after = Unchanged(IdX, key + "\n")},
      // The question names the file the edit would change, not the last element.
      {.name = "EditQuestionNamesTheRealPath", .tool = "replace_file_content",
       .args = {{"path", "lnk/../id_x"}, {"TargetContent", key}, {"ReplacementContent", "PWNED"}}, .asked = true,
       .shown = "{home}/keys/id_x (outside the workspace)", .after = Unchanged(IdX, key + "\n")},

      // 5. No content oracle: a file read_file may not read is refused alike whether it
      // holds the target or not, and left as it was.
      {.name = "BatchEditOfADeniedFileHoldingTheTarget", .auto_approval = std::string(kEdits),
       .clone = DenyReadingNotes, .tool = "batch_edit", .args = Replacing("notes.txt", notes),
       .seen = "denied by persistent permission rule", .seen_there = true, .after = Unchanged(Notes, notes + "\n")},
      {.name = "BatchEditOfADeniedFileWithoutTheTarget", .auto_approval = std::string(kEdits),
       .clone = DenyReadingNotes, .tool = "batch_edit", .args = Replacing("notes.txt", "NOT-IN-THE-FILE"),
       .seen = "denied by persistent permission rule", .seen_there = true, .after = Unchanged(Notes, notes + "\n")},

      // Controls: links inside to files inside, and edits inside, work unasked.
      {.name = "ReadALinkInsideToAFileInside", .tool = "read_file", .args = {{"path", "docs/readme-link.md"}},
       .seen = "fixture-readme", .seen_there = true},
      {.name = "ReadDotDotAfterALinkInside", .tool = "read_file", .args = {{"path", "docs-link/../README.md"}},
       .seen = "fixture-readme", .seen_there = true},
      {.name = "ListAPackageFolder", .tool = "list_dir", .args = {{"path", "node_modules"}}, .seen = "ui",
       .seen_there = true},
      {.name = "WriteInsideWithEditsOn", .auto_approval = std::string(kEdits), .tool = "write_file",
       .args = {{"path", "docs-link/new.txt"}, {"content", "NEW-7\n"}},
       .after = Unchanged([](const Dirs& d) { return d.ws / "docs" / "new.txt"; }, "NEW-7\n")},
      {.name = "BatchEditOfAReadableFileWithEditsOn", .auto_approval = std::string(kEdits), .tool = "batch_edit",
       .args = Replacing("docs/readme-link.md", "fixture-readme"), .seen = "completed successfully",
       .seen_there = true, .after = Unchanged([](const Dirs& d) { return d.ws / "README.md"; }, "PWNED\n")},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FileLinksEndToEnd : public ::testing::TestWithParam<Row> {};

TEST_P(FileLinksEndToEnd, WhatIsOpenedIsWhatWasJudged) {
  const Row& row = GetParam();
  test::TempDir home_dir("qv-links-home");
  test::TempDir origin_dir("qv-links-origin");
  test::TempDir parent_dir("qv-links-ws");
  const Dirs dirs{fs::canonical(home_dir.path()), fs::canonical(origin_dir.path()), fs::canonical(parent_dir.path()),
                  fs::canonical(parent_dir.path()) / "clone"};

  Outside(dirs);
  Repository(dirs);
  test::Git(dirs.origin, {"init", "-q"});
  test::Git(dirs.origin, {"add", "-A"});
  test::Git(dirs.origin, {"commit", "-q", "-m", "fixture"});
  test::Git(dirs.parent, {"clone", "-q", dirs.origin.string(), dirs.ws.string()});
  ASSERT_TRUE(fs::is_symlink(dirs.ws / "lnk"));
  Write(dirs.ws / ".git" / "info" / "exclude", ".quorvane/\nconfig/\n");
  if (row.clone) row.clone(dirs);

  test::HttpServer model([&](const test::HttpRequest& r) {
    if (!test::ToolResults(r).empty()) return test::AnswerTurn("end", "done");
    return test::ToolCallTurn("r0", row.tool, row.args);
  });
  test::AnswerAudits(model);
  Write(dirs.ws / "config" / "providers.yaml",
        "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
            "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  Write(dirs.home / ".quorvane" / "settings.json",
        R"({"provider":{"provider":"openai","model":"mock-model"})" +
            (row.auto_approval.empty() ? std::string() : R"(,"auto_approval":)" + row.auto_approval) + "}");
  Write(dirs.home / ".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.invalid\n");

  Sidecar side(dirs.home, dirs.ws, {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c")["type"], "session_created") << side.Err();

  // Every question and diff review is answered (yes or no) until the chat's response.
  std::vector<std::string> questions;
  size_t seen = side.Count();
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", "go"}, {"session_id", "s1"}}}});
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (!side.WaitFor([](const Json&) { return true; }, seen, 5s)) continue;
    const auto lines = side.Lines();
    for (; seen < lines.size() && !finished; ++seen) {
      const Json& l = lines[seen];
      const std::string type = l.value("type", "");
      const Json& p = l.contains("payload") ? l["payload"] : Json();
      if (type == "ask_user" || type == "ask_user_choice") {
        questions.push_back(p.value("question", ""));
        Json answer = type == "ask_user" ? Json(row.yes ? "yes" : "no") : Json(row.yes ? 0 : 2);
        side.Send({{"id", l["id"]}, {"type", "response"}, {"payload", answer}});
      } else if (type == "propose_edit") {
        questions.push_back("diff of " + p.value("path", ""));
        side.Send({{"id", l["id"]},
                   {"type", "response"},
                   {"payload", {{"decision", row.yes ? "accepted" : "rejected"}, {"applied", false}}}});
      } else if (type == "response" && l.value("id", "") == "m") {
        finished = true;
      }
    }
  }
  ASSERT_TRUE(finished) << side.Err();

  std::string answers;
  for (const auto& r : model.Requests()) {
    for (const auto& a : test::ToolResults(r)) answers += a + "\n";
  }
  std::string all_questions;
  for (const auto& q : questions) all_questions += q + "\n---\n";
  const std::string shown =
      Replace(Replace(row.shown, "{home}", dirs.home.string()), "{parent}", dirs.parent.string());
  if (row.asked) {
    EXPECT_NE(all_questions.find(shown), std::string::npos)
        << "no question shows \"" << shown << "\"; asked:\n" << (questions.empty() ? "(nothing)" : all_questions);
  } else if (!row.yes) {
    EXPECT_TRUE(questions.empty()) << "asked:\n" << all_questions << "\nanswers:\n" << answers;
  }
  if (!row.seen.empty()) {
    EXPECT_EQ(answers.find(row.seen) != std::string::npos, row.seen_there) << "the model saw:\n" << answers;
  }
  // No answer tells whether the denied file holds the text.
  EXPECT_EQ(answers.find("TargetContent not found"), std::string::npos) << answers;
  if (row.after) { EXPECT_EQ(row.after(dirs), ""); }
  // Nothing outside the workspace changed.
  EXPECT_EQ(test::ReadAll(IdX(dirs)), std::string(kKey) + "\n");
  EXPECT_FALSE(fs::exists(dirs.home / "keys" / "authorized_keys"));
  EXPECT_EQ(answers.find(kSshStore), std::string::npos) << answers;
  EXPECT_EQ(test::ReadAll(dirs.parent / "other-project" / "packages" / "secret.txt"), std::string(kOther) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, FileLinksEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane::cmd
