// A streamed answer as the user sees it through the real program and a loopback model
// service: the sidecar's chat updates while the model pauses and after a stop, and what
// `quorvane run` prints on a terminal when it is interrupted or its answer breaks off.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/pty.hpp"
#include "platform/websocket.hpp"
#include "sidecar_process.hpp"
#include "support/audit_replies.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/piece_gate.hpp"
#include "support/program.hpp"

namespace quorvane::cmd {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A HOME and a workspace whose settings pick the model service at `model_url`.
struct Place {
  test::TempDir home{"qv-stream-home"};
  test::TempDir ws{"qv-stream-ws"};
  std::vector<std::string> env{"OPENAI_API_KEY=sk-stream", "QUORVANE_ENABLE_PROJECT_ENV_LOCAL=1",
                               "QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1"};

  explicit Place(const std::string& model_url) {
    ws.Write("config/providers.yaml", "providers:\n  openai:\n    enabled: true\n    key: ${OPENAI_API_KEY}\n"
                                      "    base_url: " + model_url + "/v1\n"
                                      "    models:\n      - {id: mock-model, supports_tools: true}\n");
    home.Write(".quorvane/settings.json", R"({"provider":{"provider":"openai","model":"mock-model"}})");
  }
};

std::string Delta(const std::string& text) {
  return test::SseEvent(base::json::Dump(Json{{"id", "r"}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}));
}
std::string Finish() {
  return test::SseEvent(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
         test::SseEvent("[DONE]");
}

// A model service whose answer begins with a burst of pieces, all in one read, and
// sends the rest once the test releases it; a HOME and a workspace that use it.
struct PausingModel {
  PausingModel(std::vector<std::string> burst, std::string rest)
      : model([this, burst = std::move(burst), rest = std::move(rest)](const test::HttpRequest&) {
          std::string first;
          for (const auto& piece : burst) first += Delta(piece);
          return test::HttpResponse::Chunked({{.data = first}, {.data = Delta(rest) + Finish(), .gate = hold->Gate()}});
        }) {
    test::AnswerAudits(model);
  }
  ~PausingModel() { hold->Release(); }  // before the server stops: its thread may wait in the gate

  std::shared_ptr<test::PieceGate> hold = std::make_shared<test::PieceGate>();
  test::HttpServer model;
  Place place{model.url()};
};

// Makes session "s1" and sends it chat "m".
void SendChat(Sidecar& side) {
  side.Send({{"id", "c"}, {"type", "create_session"}, {"payload", {{"session_id", "s1"}}}});
  side.Answer("c");
  side.Send({{"id", "m"}, {"type", "chat_message"}, {"payload", {{"content", "hello"}, {"session_id", "s1"}}}});
}

bool IsAssistantUpdate(const Json& l) {
  return l.value("type", "") == "chat_update" && l["payload"]["message"].value("role", "") == "assistant";
}
std::string ContentOf(const Json& l) { return l["payload"]["message"].value("content", ""); }

TEST(AnswerStream, TextHeldAtTheEndOfAnIntervalArrivesWithoutWaitingForTheNextPiece) {
  PausingModel m({"This", " is the", " first half."}, " And the second.");
  Sidecar side(m.place.home.path(), m.place.ws.path(), m.place.env);
  SendChat(side);
  // The model is silent now: the whole burst is in view while it pauses.
  auto burst = side.WaitFor([](const Json& l) { return IsAssistantUpdate(l) && ContentOf(l) == "This is the first half."; });
  EXPECT_TRUE(burst) << side.Err();
  m.hold->Release();
  Json answer = side.Answer("m");
  EXPECT_EQ(answer["payload"].value("status", ""), "done") << answer.dump();
  // Every update shows what the one before showed, and more.
  std::string shown;
  for (const auto& l : side.Lines()) {
    if (!IsAssistantUpdate(l)) continue;
    EXPECT_TRUE(ContentOf(l).starts_with(shown)) << shown << " then " << ContentOf(l);
    shown = ContentOf(l);
  }
  EXPECT_EQ(shown, "This is the first half. And the second.");
}

TEST(AnswerStream, AStoppedAnswerEndsAsItStoodWithoutAnErrorText) {
  PausingModel m({"This"}, " is what came too late.");
  Sidecar side(m.place.home.path(), m.place.ws.path(), m.place.env);
  SendChat(side);
  ASSERT_TRUE(side.WaitFor([](const Json& l) { return IsAssistantUpdate(l) && ContentOf(l) == "This"; })) << side.Err();
  side.Send({{"id", "a"}, {"type", "abort_chat"}, {"payload", {{"session_id", "s1"}}}});
  EXPECT_EQ(side.Answer("a")["payload"].value("success", false), true);
  Json answer = side.Answer("m");
  EXPECT_EQ(answer.value("error", ""), "context canceled") << answer.dump();
  m.hold->Release();
  for (const auto& l : side.Lines()) {
    if (IsAssistantUpdate(l)) {
      EXPECT_EQ(ContentOf(l).find_first_not_of("This"), std::string::npos) << l.dump();
    }
    if (l.value("type", "") == "task_progress") {
      EXPECT_NE(l["payload"].value("result", ""), "ERROR") << l.dump();
    }
  }
}

// The daemon of a workspace, on a free loopback port.
struct Daemon {
  explicit Daemon(const Place& place)
      : bin(test::StartListeningDaemon(QV_BINARY, place.home.path(), place.ws.path(), place.env, port)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
  std::unique_ptr<test::Program> bin;
};

// `quorvane run` on a terminal of its own, its screen read as it comes.
struct RunOnTerminal {
  RunOnTerminal(const Place& place, const Daemon& daemon, uint16_t cols = 200) {
    auto started = platform::Pty::Start({.args = {QV_BINARY, "-s", daemon.Addr(), "run", "hello"},
                                         .dir = place.ws.path().string(),
                                         .extra_env = {"HOME=" + place.home.path().string(), "ASAN_OPTIONS=detect_leaks=0"},
                                         .cols = cols});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (started) pty = std::move(*started);
  }
  // Reads until `want` shows (true) or the terminal closes (false).
  bool ReadUntil(std::string_view want) {
    while (screen.find(want) == std::string::npos) {
      auto chunk = pty->Read();
      if (!chunk || chunk->empty()) return false;
      screen += *chunk;
    }
    return true;
  }
  // Reads to the end; the exit code.
  int Finish() {
    ReadUntil("\x01never");
    return pty->Wait().exit_code;
  }
  // What the screen shows after the answer's first words, the echo of ^C left out.
  std::string AfterTheAnswer() const {
    std::string rest = screen.substr(screen.rfind("This") + 4);
    for (size_t at; (at = rest.find("^C")) != std::string::npos;) rest.erase(at, 2);
    return rest;
  }
  std::unique_ptr<platform::Pty> pty;
  std::string screen;
};

TEST(RunCommand, AnInterruptEndsWithOneLineThatSaysSo) {
  PausingModel m({"This"}, " is what came too late.");
  Daemon daemon(m.place);
  RunOnTerminal run(m.place, daemon);
  ASSERT_TRUE(run.pty);
  ASSERT_TRUE(run.ReadUntil("This")) << run.screen;
  ASSERT_TRUE(run.pty->Write("\x03"));
  EXPECT_EQ(run.Finish(), 1) << run.screen;
  EXPECT_EQ(run.AfterTheAnswer(), "\r\nTask cancelled by user.\r\n") << run.screen;
  // The daemon let the run go: it is ready for the next prompt of the session.
  m.hold->Release();
  m.model.SetHandler([](const test::HttpRequest&) { return test::AnswerTurn("r2", "This again."); });
  RunOnTerminal next(m.place, daemon);
  ASSERT_TRUE(next.pty);
  EXPECT_EQ(next.Finish(), 0) << next.screen;
  EXPECT_NE(next.screen.find("This again."), std::string::npos) << next.screen;
  daemon.bin->proc().Signal(SIGINT);
  EXPECT_EQ(daemon.bin->proc().Wait().exit_code, 0) << daemon.bin->Err();
}

// On an 80-column terminal the answer shows once, as it streamed, its lines broken by
// the terminal alone; a rule under it ends the run.
TEST(RunCommand, TheAnswerShowsOnceAsItStreamed) {
  std::string line;
  for (int i = 1; i <= 25; ++i) line += fmt::format("word{} ", i);
  PausingModel m({"**Answer** ", line}, "the end.");
  m.hold->Release();
  Daemon daemon(m.place);
  RunOnTerminal run(m.place, daemon, 80);
  ASSERT_TRUE(run.pty);
  EXPECT_EQ(run.Finish(), 0) << run.screen;
  auto count = [&run](std::string_view text) {
    size_t n = 0;
    for (size_t at = run.screen.find(text); at != std::string::npos; at = run.screen.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("word13"), 1u) << run.screen;
  EXPECT_EQ(count("the end."), 1u) << run.screen;
  EXPECT_NE(run.screen.find("**Answer** " + line + "the end.\r\n"), std::string::npos) << run.screen;
  EXPECT_TRUE(run.screen.ends_with("\r\n" + std::string(64, '-') + "\r\n")) << run.screen;
  daemon.bin->proc().Signal(SIGINT);
  EXPECT_EQ(daemon.bin->proc().Wait().exit_code, 0) << daemon.bin->Err();
}

// The failure of a run is printed on a line of its own, after the partial answer.
TEST(RunCommand, AnErrorStartsOnALineOfItsOwn) {
  {
    // The daemon is stopped while the model pauses mid-answer.
    PausingModel m({"This"}, " is never sent.");
    Daemon daemon(m.place);
    RunOnTerminal run(m.place, daemon);
    ASSERT_TRUE(run.pty);
    ASSERT_TRUE(run.ReadUntil("This")) << run.screen;
    daemon.bin->proc().Kill();
    daemon.bin->proc().Wait();
    EXPECT_EQ(run.Finish(), 1) << run.screen;
    EXPECT_EQ(run.AfterTheAnswer(), "\r\ndaemon connection closed before response\r\n") << run.screen;
  }
  {
    // The model service is down: the answer shows what went wrong, and the run's
    // error follows on a line of its own.
    test::HttpServer gone;
    const std::string url = gone.url();
    gone.Stop();
    Place place(url);
    Daemon daemon(place);
    RunOnTerminal run(place, daemon);
    ASSERT_TRUE(run.pty);
    EXPECT_EQ(run.Finish(), 1) << run.screen;
    const size_t note = run.screen.find("Check your internet or proxy settings.");
    ASSERT_NE(note, std::string::npos) << run.screen;
    const std::string after = run.screen.substr(note + std::string_view("Check your internet or proxy settings.").size());
    ASSERT_TRUE(after.starts_with("\r\n")) << run.screen;
    EXPECT_NE(after.find(url), std::string::npos) << run.screen;
    daemon.bin->proc().Signal(SIGINT);
    daemon.bin->proc().Wait();
  }
}

}  // namespace
}  // namespace quorvane::cmd
