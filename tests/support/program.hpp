// The real quorvane executable as a user starts it, for tests of the whole program: its
// output collected as it comes, and the replies of a loopback model service in the
// streamed chat-completions form.
//
//   test::Program side(QV_BINARY, {"--stdio"}, home, workspace, {"OPENAI_API_KEY=k"}, /*pipe_stdin=*/true);
//   side.proc().WriteStdin(R"({"id":1,"type":"create_session","payload":{}})" "\n");
//   side.WaitFor(R"("type":"session_created")", /*on_stdout=*/true);
//   model.Enqueue("/v1/chat/completions", test::ToolCallTurn("r1", "write_file", args));
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"

namespace quorvane::test {

class Program {
 public:
  // Starts `binary` with `args` in `cwd`, HOME set to `home`, then `env` ("NAME=value").
  Program(const std::string& binary, std::vector<std::string> args, const std::filesystem::path& home,
          const std::filesystem::path& cwd, std::vector<std::string> env = {}, bool pipe_stdin = false);

  platform::Process& proc() { return *proc_; }
  bool started() const { return proc_ != nullptr; }

  // Waits until `text` shows up in the stream; false after `limit`.
  bool WaitFor(const std::string& text, bool on_stdout = false,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until standard output holds `n` line breaks; false after `limit`.
  bool WaitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string Out();
  std::string Err();

 private:
  void Append(std::string& to, std::string_view s);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  size_t out_lines_ = 0;
  std::unique_ptr<platform::Process> proc_;
};

// Every complete line of `out` parsed as JSON; a line that does not parse fails the test.
std::vector<base::Json> JsonLines(const std::string& out);

// One streamed model turn that calls the tools, in the order given.
HttpResponse ToolCallsTurn(const std::string& id, const std::vector<std::pair<std::string, base::Json>>& tools);
// One streamed model turn that calls one tool.
HttpResponse ToolCallTurn(const std::string& id, const std::string& tool, const base::Json& args);
// One streamed model turn that answers in text.
HttpResponse AnswerTurn(const std::string& id, const std::string& text);

// The tool answers a model request carries, in order.
std::vector<std::string> ToolResults(const HttpRequest& r);
// The text of the first user message of a model request; empty when there is none.
std::string FirstUserText(const HttpRequest& r);
// The text of the last user message of a model request; empty when there is none.
std::string LastUserText(const HttpRequest& r);
// Every user text of a model request, each followed by a line break.
std::string UserTexts(const HttpRequest& r);

// A loopback port no one listens on now. Another process may take it before it is used:
// start a daemon on one with StartListeningDaemon.
uint16_t FreePort();

// `binary --server --port <port>` (with `args` after them) on a free loopback port, once
// it says it listens; the port is set in `port`. A port another process took between the
// look and the start is given up for the next free one.
std::unique_ptr<Program> StartListeningDaemon(const std::string& binary, const std::filesystem::path& home,
                                              const std::filesystem::path& cwd, const std::vector<std::string>& env,
                                              uint16_t& port, const std::vector<std::string>& args = {});

// Polls `done` every 100 ms until it holds; false after `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quorvane::test
