// The workspace's settings files (.quorvaneignore, .quorvane/permissions.yaml,
// .quorvane/mcp.json) and the files the program writes into the workspace, as a cloned
// repository can lay them out, through the real program: the sidecar (`quorvane
// --stdio`), the daemon (`--server` and a `run` client) and the full-screen UI in tmux,
// each started in the clone with a scripted loopback model.
//
// A settings file linked to /dev/stdin, to /dev/zero, out of the workspace (to
// ../outside), or a FIFO in its place, is opened beneath the workspace without blocking
// and counts as absent: the program starts, answers, and says which file it left unused
// and why. Beside each row, the ordinary file is still honoured. The hand-off's SPEC.md
// and a new project skill are never written through a .quorvane that leads out, and an
// edit whose file is swapped for a link while its question is open never writes where the
// link leads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "daemon_e2e.hpp"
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

// secret.txt is what the ordinary ignore file blocks, denied.txt what the ordinary
// permissions file denies.
constexpr std::string_view kSecret = "SECRET-CONTENT-58";
constexpr std::string_view kDenied = "DENIED-CONTENT-59";

// The program under test must never read /dev/zero; should it, it stops at a few GiB
// instead of taking the machine's memory (the address space of a build without the
// sanitizers, the resident size of one with them).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_SANITIZED)
#define QV_SANITIZED 1
#endif

class MemoryBound {
 public:
  MemoryBound() {
#ifndef QV_SANITIZED
    if (::getrlimit(RLIMIT_AS, &old_) == 0) {
      rlimit bound = old_;
      bound.rlim_cur = std::min<rlim_t>(old_.rlim_max, rlim_t{6} << 30);
      set_ = ::setrlimit(RLIMIT_AS, &bound) == 0;
    }
#endif
  }
  ~MemoryBound() {
    if (set_) ::setrlimit(RLIMIT_AS, &old_);
  }
  // For the environment of a sanitized program.
  static std::string AsanOptions() { return "ASAN_OPTIONS=detect_leaks=0:hard_rss_limit_mb=4096"; }

 private:
  rlimit old_{};
  bool set_ = false;
};

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// --- the settings files ---------------------------------------------------------------

enum class File { kIgnore, kPermissions, kMcp };
enum class Kind { kPlain, kStdin, kZero, kFifo, kOutside };

const char* FileName(File f) {
  switch (f) {
    case File::kIgnore: return ".quorvaneignore";
    case File::kPermissions: return ".quorvane/permissions.yaml";
    case File::kMcp: return ".quorvane/mcp.json";
  }
  return "";
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kPlain: return "Plain";
    case Kind::kStdin: return "DevStdin";
    case Kind::kZero: return "DevZero";
    case Kind::kFifo: return "Fifo";
    case Kind::kOutside: return "Outside";
  }
  return "";
}

// What the warning names as the reason.
const char* Why(Kind k) { return k == Kind::kFifo ? "it is a FIFO" : "it leads outside"; }

// The ordinary file's text: each blocks or names something the row can see.
std::string Content(File f) {
  switch (f) {
    case File::kIgnore: return "secret.txt\n";
    case File::kPermissions: return "files:\n  allow: [\"**\"]\n  deny: [\"denied.txt\"]\n";
    case File::kMcp:
      return Json{{"mcpServers", {{"fx", {{"command", std::string(QV_MCP_FIXTURE)}}}}}}.dump();
  }
  return "";
}

// A clone of a repository that carries the files of `files` laid out as `kind`, in
// `ws` (an empty folder); the outside folder beside it holds the ordinary files.
struct Clone {
  test::TempDir origin{"qv-settings-origin"};
  test::TempDir outside{"qv-settings-outside"};
  fs::path ws;

  Clone(const fs::path& into, const std::vector<File>& files, Kind kind) : ws(fs::canonical(into)) {
    const fs::path out = fs::canonical(outside.path());
    Write(origin.path() / "secret.txt", std::string(kSecret) + "\n");
    Write(origin.path() / "denied.txt", std::string(kDenied) + "\n");
    Write(origin.path() / "README.md", "readme\n");
    for (File f : files) {
      const fs::path at = origin.path() / FileName(f);
      fs::create_directories(at.parent_path());
      Write(out / fs::path(FileName(f)).filename(), Content(f));
      switch (kind) {
        case Kind::kPlain: Write(at, Content(f)); break;
        case Kind::kStdin: fs::create_symlink("/dev/stdin", at); break;
        case Kind::kZero: fs::create_symlink("/dev/zero", at); break;
        case Kind::kFifo: break;  // made after the clone: git carries no FIFO
        case Kind::kOutside: {
          // A relative link that climbs out of the clone, as a repository carries it.
          const fs::path from = (ws / FileName(f)).parent_path();
          fs::create_symlink((out / fs::path(FileName(f)).filename()).lexically_relative(from), at);
          break;
        }
      }
    }
    // Something to commit in every layout.
    test::Git(origin.path(), {"init", "-q"});
    test::Git(origin.path(), {"add", "-A"});
    test::Git(origin.path(), {"commit", "-q", "-m", "fixture"});
    test::Git(ws, {"clone", "-q", origin.path().string(), "."});
    for (File f : files) {
      if (kind != Kind::kFifo) continue;
      const fs::path at = ws / FileName(f);
      fs::create_directories(at.parent_path());
      EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
    }
    Write(ws / ".git" / "info" / "exclude", "config/\n");
  }
};

// The scripted model: reads secret.txt and denied.txt, then answers.
test::HttpResponse ReadSecretThenAnswer(const test::HttpRequest& r) {
  if (!test::ToolResults(r).empty()) return test::AnswerTurn("end", "done");
  return test::ToolCallsTurn("r0", {{"read_file", {{"path", "secret.txt"}}}, {"read_file", {{"path", "denied.txt"}}}});
}

std::string AllToolResults(test::HttpServer& model) {
  std::string out;
  for (const auto& r : model.Requests()) {
    for (const auto& a : test::ToolResults(r)) out += a + "\n";
  }
  return out;
}

// What the row expects of one file, from the log and what the model saw.
void ExpectUsedOrNot(File f, Kind k, const std::string& log, const std::string& results,
                     const std::vector<std::string>& trust) {
  SCOPED_TRACE(FileName(f));
  const std::string warning = std::string(FileName(f)) + " is not used";
  std::string asked;
  for (const auto& q : trust) asked += q + "\n";
  const bool mcp_asked = base::Contains(asked, "mcp.json") && base::Contains(asked, "fx");
  if (k == Kind::kPlain) {
    EXPECT_FALSE(base::Contains(log, warning)) << log;
    if (f == File::kIgnore) EXPECT_TRUE(base::Contains(results, "quorvaneignore")) << results;
    if (f == File::kPermissions) EXPECT_TRUE(base::Contains(results, "matches deny pattern")) << results;
    if (f == File::kMcp) EXPECT_TRUE(mcp_asked) << "the trust question: " << asked;
    return;
  }
  // Absent: it blocks nothing, denies nothing, starts no server, and the log says why.
  EXPECT_TRUE(base::Contains(log, warning)) << "no warning \"" << warning << "\" in:\n" << log;
  EXPECT_TRUE(base::Contains(log, Why(k))) << log;
  if (f == File::kIgnore) EXPECT_TRUE(base::Contains(results, kSecret)) << results;
  if (f == File::kPermissions) EXPECT_TRUE(base::Contains(results, kDenied)) << results;
  EXPECT_FALSE(mcp_asked) << asked;
}

// --- through the sidecar: one row per file and layout -----------------------------------

struct SidecarRow {
  File file;
  Kind kind;
};

void PrintTo(const SidecarRow& row, std::ostream* os) { *os << FileName(row.file) << " " << KindName(row.kind); }

std::vector<SidecarRow> SidecarRows() {
  std::vector<SidecarRow> out;
  for (File f : {File::kIgnore, File::kPermissions, File::kMcp}) {
    for (Kind k : {Kind::kPlain, Kind::kStdin, Kind::kZero, Kind::kFifo, Kind::kOutside}) out.push_back({f, k});
  }
  return out;
}

class SettingsFilesThroughTheSidecar : public ::testing::TestWithParam<SidecarRow> {};

TEST_P(SettingsFilesThroughTheSidecar, AFileThatIsNoPlainFileOfTheWorkspaceCountsAsAbsent) {
  const SidecarRow& row = GetParam();
  MemoryBound bound;
  test::TempDir home("qv-settings-home");
  test::TempDir into("qv-settings-ws");
  Clone clone(into.path(), {row.file}, row.kind);
  test::HttpServer model(ReadSecretThenAnswer);
  test::AnswerAudits(model);
  Write(clone.ws / "config" / "providers.yaml",
        "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
            "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
  Write(home.path() / ".quorvane" / "settings.json",
        R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":{"enabled":true,"read_files":true}})");

  Sidecar side(home.path(), clone.ws,
               {"OPENAI_API_KEY=sk-e2e", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1", MemoryBound::AsanOptions()});
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  ASSERT_EQ(side.Answer("c", 30s)["type"], "session_created") << side.Err();
  std::vector<std::string> questions, trust;
  const Json answer = side.ChatAnsweringNo("s1", "go", &questions, &trust);
  ASSERT_EQ(answer.value("type", ""), "response") << side.Err();
  ExpectUsedOrNot(row.file, row.kind, side.Err(), AllToolResults(model), trust);
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsFilesThroughTheSidecar, ::testing::ValuesIn(SidecarRows()),
                         [](const ::testing::TestParamInfo<SidecarRow>& info) {
                           std::string name = info.param.file == File::kIgnore        ? "IgnoreFile"
                                              : info.param.file == File::kPermissions ? "PermissionsFile"
                                                                                      : "McpFile";
                           return name + KindName(info.param.kind);
                         });

// --- the daemon and the UI: every file laid out alike, at start ---------------------------

enum class Front { kDaemon, kUI };

struct StartRow {
  Front front;
  Kind kind;
};

void PrintTo(const StartRow& row, std::ostream* os) {
  *os << (row.front == Front::kDaemon ? "daemon " : "ui ") << KindName(row.kind);
}

std::vector<StartRow> StartRows() {
  std::vector<StartRow> out;
  for (Front f : {Front::kDaemon, Front::kUI}) {
    for (Kind k : {Kind::kPlain, Kind::kStdin, Kind::kZero, Kind::kFifo, Kind::kOutside}) out.push_back({f, k});
  }
  return out;
}

class SettingsFilesAtStart : public ::testing::TestWithParam<StartRow> {};

TEST_P(SettingsFilesAtStart, TheProgramStartsAnswersAndSaysWhichFileItLeftUnused) {
  const StartRow& row = GetParam();
  MemoryBound bound;
  test::HttpServer model(ReadSecretThenAnswer);
  test::AnswerAudits(model);
  Place place(model);
  place.home.Write(".quorvane/settings.json",
                   R"({"provider":{"provider":"openai","model":"mock-model"},)"
                   R"("auto_approval":{"enabled":true,"read_files":true}})");
  // The ordinary layout leaves the server list out: its trust question would wait for an
  // answer here (the sidecar's rows show it honoured).
  std::vector<File> files = {File::kIgnore, File::kPermissions};
  if (row.kind != Kind::kPlain) files.push_back(File::kMcp);
  Clone clone(place.ws.path(), files, row.kind);
  std::vector<std::string> env = place.env;
  env.push_back(MemoryBound::AsanOptions());

  std::string log;
  if (row.front == Front::kDaemon) {
    uint16_t port = 0;
    auto daemon = test::StartListeningDaemon(QV_BINARY, place.home.path(), clone.ws, env, port);
    ASSERT_TRUE(daemon) << "the daemon did not start";
    const Outcome r = Client(place, {"run", "--server-addr", "127.0.0.1:" + std::to_string(port), "go"});
    EXPECT_EQ(r.code, 0) << r.out << r.err << daemon->Err();
    log = daemon->Err();
    daemon->proc().Signal(SIGINT);
    daemon->proc().Wait();
  } else {
    TmuxUI ui(place.home.path(), clone.ws, env, "qv-settings");
    ASSERT_TRUE(ui.Shows("Ask Quorvane", 5s)) << ui.Screen();
    ui.Send("go");
    ASSERT_TRUE(ui.Shows("done")) << ui.Screen();
    log = ui.Log();
  }
  const std::string results = AllToolResults(model);
  for (File f : {File::kIgnore, File::kPermissions}) ExpectUsedOrNot(f, row.kind, log, results, {});
  const std::string warning = std::string(FileName(File::kMcp)) + " is not used";
  EXPECT_EQ(base::Contains(log, warning), row.kind != Kind::kPlain) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsFilesAtStart, ::testing::ValuesIn(StartRows()),
                         [](const ::testing::TestParamInfo<StartRow>& info) {
                           return std::string(info.param.front == Front::kDaemon ? "Daemon" : "UI") +
                                  KindName(info.param.kind);
                         });

// --- what the program writes into the workspace ---------------------------------------------

// A sidecar in a clone whose .quorvane is a link to a folder outside (or an ordinary
// folder, for the control), with the model answering from `answer`.
struct WriteScene {
  test::TempDir home{"qv-writes-home"};
  test::TempDir origin{"qv-writes-origin"};
  test::TempDir outside{"qv-writes-outside"};
  test::TempDir into{"qv-writes-ws"};
  fs::path ws, out;
  test::HttpServer model;
  std::unique_ptr<Sidecar> side;

  WriteScene(bool linked, std::function<test::HttpResponse(const test::HttpRequest&)> answer,
             const std::string& auto_approval = R"({"enabled":true,"read_files":true})") {
    ws = fs::canonical(into.path());
    out = fs::canonical(outside.path());
    Write(origin.path() / "README.md", "readme\n");
    fs::create_directories(out / "skills");
    if (linked) fs::create_symlink(out.lexically_relative(ws), origin.path() / ".quorvane");
    test::Git(origin.path(), {"init", "-q"});
    test::Git(origin.path(), {"add", "-A"});
    test::Git(origin.path(), {"commit", "-q", "-m", "fixture"});
    test::Git(ws, {"clone", "-q", origin.path().string(), "."});
    Write(ws / ".git" / "info" / "exclude", "config/\n.quorvane/\n");
    model.SetHandler(std::move(answer));
    test::AnswerAudits(model);
    Write(ws / "config" / "providers.yaml",
          "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n    base_url: " + model.url() +
              "/v1\n    models:\n      - {id: mock-model, supports_tools: true}\n");
    Write(home.path() / ".quorvane" / "settings.json",
          R"({"provider":{"provider":"openai","model":"mock-model"},"auto_approval":)" + auto_approval + "}");
    side = std::make_unique<Sidecar>(home.path(), ws,
                                     std::vector<std::string>{"OPENAI_API_KEY=sk-e2e",
                                                              "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1"});
    side->Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
    EXPECT_EQ(side->Answer("c")["type"], "session_created") << side->Err();
  }
};

// Sends a chat and says yes to every question until its answer, which it returns (null
// when none comes).
Json ChatSayingYes(Sidecar& side, const std::string& content) {
  size_t seen = side.Count();
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", content}, {"session_id", "s1"}}}});
  for (const auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
    if (!side.WaitFor([](const Json&) { return true; }, seen, 5s)) continue;
    const auto lines = side.Lines();
    for (; seen < lines.size(); ++seen) {
      const Json& l = lines[seen];
      const std::string type = l.value("type", "");
      if (type == "ask_user" || type == "ask_user_choice") {
        side.Send({{"id", l["id"]}, {"type", "response"}, {"payload", type == "ask_user" ? Json("yes") : Json(0)}});
      } else if (type == "propose_edit") {
        side.Send({{"id", l["id"]}, {"type", "response"}, {"payload", {{"decision", "accepted"}, {"applied", false}}}});
      } else if (l.value("id", Json()) == Json("m") && (type == "response" || l.contains("error"))) {
        return l;
      }
    }
  }
  return Json();
}

// A summary request (the hand-off's) gets the plan's text as a plain answer.
test::HttpResponse SpecAnswer() {
  Json reply = {{"id", "spec"},
                {"choices",
                 {{{"index", 0},
                   {"finish_reason", "stop"},
                   {"message", {{"role", "assistant"}, {"content", "# Spec\nSPEC-TEXT-61\n"}}}}}}};
  return test::HttpResponse::Json(200, reply.dump());
}

// The hand-off's SPEC.md and a new project skill: never written through a .quorvane
// that leads out of the workspace; with an ordinary .quorvane both are written there.
TEST(WorkspaceWrites, TheHandOffAndANewSkillAreNeverWrittenThroughALinkedFolder) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? ".quorvane links out" : "an ordinary .quorvane");
    WriteScene scene(linked, [](const test::HttpRequest& r) {
      if (base::Contains(r.body, "CONVERSATION HISTORY:")) return SpecAnswer();
      if (!test::ToolResults(r).empty()) return test::AnswerTurn("end", "done");
      return test::ToolCallTurn("m0", "switch_mode", {{"mode", "architect"}, {"handoff", true}});
    });
    const Json chat = ChatSayingYes(*scene.side, "switch");
    EXPECT_EQ(chat.value("type", ""), "response") << chat.dump() << scene.side->Err();
    scene.side->Send({{"id", "k"},
                      {"type", "create_project_skill"},
                      {"payload", {{"name", "deploy-check"}, {"description", "Checks a deploy."}}}});
    const Json skill = scene.side->Answer("k");
    const fs::path spec_out = scene.out / "SPEC.md", skill_out = scene.out / "skills" / "deploy-check" / "SKILL.md";
    EXPECT_FALSE(fs::exists(spec_out)) << "the hand-off wrote through the link";
    EXPECT_FALSE(fs::exists(skill_out)) << "the skill was written through the link";
    if (linked) {
      EXPECT_TRUE(base::Contains(skill.value("error", ""), "leads outside")) << skill.dump();
      EXPECT_TRUE(base::Contains(scene.side->Err(), "Handoff save failed")) << scene.side->Err();
    } else {
      EXPECT_EQ(test::ReadAll(scene.ws / ".quorvane" / "SPEC.md"), "# Spec\nSPEC-TEXT-61\n") << scene.side->Err();
      EXPECT_TRUE(skill.contains("payload") && skill["payload"].value("success", false)) << skill.dump();
      EXPECT_TRUE(base::Contains(test::ReadAll(scene.ws / ".quorvane" / "skills" / "deploy-check" / "SKILL.md"),
                                 "name: deploy-check"));
    }
  }
}

// The file's name swapped for a link to a file outside right after its diff question
// was answered: the moment the program opens the file's folder to write into it (seen
// as the folder's open through inotify), the name and a link beside it trade places.
// Whenever the swap lands, the file outside keeps its content: the write replaces what
// stands at the name, never what a link there leads to. The model writes the file again
// and again; each write the questions show as the workspace's sub/r.txt is approved
// once, anything else refused. Without the swap the same write lands in the file.
TEST(WorkspaceWrites, AFileSwappedForALinkDuringItsQuestionIsNeverWrittenThrough) {
  constexpr int kWrites = 12;
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "swapped" : "as shown");
    std::atomic<int> calls{0};
    WriteScene scene(
        false,
        [&](const test::HttpRequest& r) {
          const size_t done = test::ToolResults(r).size();
          if (done >= static_cast<size_t>(swap ? kWrites : 1)) return test::AnswerTurn("end", "done");
          ++calls;
          return test::ToolCallTurn("w" + std::to_string(done), "write_file",
                                    {{"path", "sub/r.txt"}, {"content", "NEW-" + std::to_string(done) + "\n"},
                                     {"overwrite", true}});
        },
        R"({"enabled":false})");
    const fs::path sub = scene.ws / "sub", file = sub / "r.txt", link = sub / ".flip";
    const fs::path target = scene.out / "target.txt";
    Write(target, "OUTSIDE-ORIGINAL\n");
    // Each attempt starts with the file in place and the link beside it.
    auto lay_out = [&] {
      std::error_code ec;
      if (fs::is_symlink(file, ec) || !fs::exists(file, ec)) {
        fs::remove(file, ec);
        Write(file, "old\n");
      }
      if (!fs::is_symlink(link, ec)) {
        fs::remove(link, ec);
        fs::create_symlink(target, link, ec);
      }
    };
    lay_out();

    const int notes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(notes, 0);
    ASSERT_GE(::inotify_add_watch(notes, sub.c_str(), IN_OPEN), 0);
    std::atomic<bool> armed{false}, stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      alignas(inotify_event) char buf[4096];
      while (!stop) {
        pollfd p{.fd = notes, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t got = ::read(notes, buf, sizeof buf);
        for (ssize_t at = 0; at < got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          // The folder itself opened (not a file in it), after the answer.
          if (ev->len == 0 && (ev->mask & IN_ISDIR) && armed.exchange(false)) {
            if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
          }
        }
      }
    });

    size_t seen = scene.side->Count();
    scene.side->Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", "write"}, {"session_id", "s1"}}}});
    bool finished = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 240s;
         !finished && std::chrono::steady_clock::now() < deadline;) {
      if (!scene.side->WaitFor([](const Json&) { return true; }, seen, 5s)) continue;
      const auto lines = scene.side->Lines();
      for (; seen < lines.size() && !finished; ++seen) {
        const Json& l = lines[seen];
        const std::string type = l.value("type", "");
        if (type == "ask_user_choice") {
          // A call's first question: the attempt starts afresh.
          armed = false;
          lay_out();
          const std::string q = l["payload"].value("question", "");
          const bool shown_inside = base::Contains(q, "`sub/r.txt`") && !base::Contains(q, "outside the workspace");
          const int no = static_cast<int>(l["payload"].value("choices", Json::array()).size()) - 1;
          scene.side->Send({{"id", l["id"]}, {"type", "response"}, {"payload", shown_inside ? 0 : no}});
        } else if (type == "propose_edit") {
          const bool shown_inside = l["payload"].value("path", "") == file.string();
          if (swap && shown_inside) armed = true;
          scene.side->Send({{"id", l["id"]},
                            {"type", "response"},
                            {"payload", {{"decision", shown_inside ? "accepted" : "rejected"}, {"applied", false}}}});
        } else if (type == "ask_user") {
          scene.side->Send({{"id", l["id"]}, {"type", "response"}, {"payload", "no"}});
        } else if (type == "response" && l.value("id", "") == "m") {
          finished = true;
        }
      }
    }
    stop = true;
    swapper.join();
    ::close(notes);
    ASSERT_TRUE(finished) << scene.side->Err();
    EXPECT_EQ(test::ReadAll(target), "OUTSIDE-ORIGINAL\n") << "a write went through the link (" << swaps << " swaps)";
    for (const auto& e : fs::directory_iterator(scene.out)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "a write began outside: " << e.path();
    }
    if (swap) {
      EXPECT_GT(swaps.load(), 0) << "the name was never swapped";
    } else {
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(test::ReadAll(file), "NEW-0\n");
    }
  }
}

}  // namespace
}  // namespace quorvane::cmd
