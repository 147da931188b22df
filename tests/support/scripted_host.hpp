// A Host that answers from a script and records what the agent sent, so turn-loop and
// tool tests need no user, editor or disk: questions take the next scripted answer of
// their kind, messages and notices are kept, files live in memory, and commands take
// scripted results.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "host/host.hpp"

namespace quorvane::test {

class ScriptedHost : public host::Host {
 public:
  // One question or request the agent put to the user or the client.
  struct Question {
    std::string kind;                  // "ask_user", "ask_user_choice" or the request's method
    std::string session_id;            // questions only
    std::string text;                  // the question; empty for requests
    std::vector<std::string> choices;  // "ask_user_choice" only
    std::string payload;               // requests only: the payload as compact JSON
    bool operator==(const Question&) const = default;
  };
  struct Notice {
    std::string level;
    std::string text;
    bool operator==(const Notice&) const = default;
  };

  explicit ScriptedHost(std::string cwd = "/workspace") : cwd_(std::move(cwd)) {}

  // Answers, each taken by the next question of its kind.
  void AddAnswer(base::Result<std::string> answer);
  void AddChoice(base::Result<int> index);
  void AddRequestAnswer(base::Result<base::RawJson> payload);
  // The next ExecuteCommand returns `result` (its command line is recorded).
  void AddCommandResult(base::Result<host::CommandResult> result);
  // Puts a file in the in-memory folder; relative paths are under the working folder.
  void PutFile(const std::string& path, std::string content);

  std::vector<Question> Questions() const;
  std::vector<protocol::RPCMessage> Messages() const;
  std::vector<Notice> Notices() const;
  std::vector<std::string> Commands() const;
  // The file's content, or nullopt when there is none.
  std::optional<std::string> File(const std::string& path) const;
  // Answers and command results not taken yet; a finished test expects 0.
  size_t Remaining() const;

  // A question or request whose context has already ended returns the context's error
  // and takes no answer; one that finds no answer of its kind fails with a "scripted
  // host: ..." error. Either way the question is recorded.
  base::Result<std::string> AskUser(const base::Context& ctx, const std::string& session_id,
                                    const std::string& question) override;
  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                  const std::string& question, const std::vector<std::string>& choices) override;
  base::Result<base::RawJson> SendRequest(const base::Context& ctx, const std::string& method,
                                          const base::Json& payload) override;
  void SendMessage(const protocol::RPCMessage& msg) override;
  void ShowMessage(const std::string& level, const std::string& text) override;

  // A command to run confined is refused: the script has no sandbox.
  base::Result<host::CommandResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                   const host::CommandRun& run) override;
  // Scripted commands keep no state: every id is unknown.
  std::optional<host::CommandStatus> GetCommandStatus(const std::string& id) override;
  std::optional<host::CommandStatus> StopCommand(const base::Context& ctx, const std::string& id,
                                                 bool force) override;

  std::string GetCWD() override { return cwd_; }
  // Files and the folders above them, from the in-memory folder; a missing file or
  // folder is a not-found error.
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  base::Result<std::vector<host::FileInfo>> ListDir(const std::string& path) override;

 private:
  std::string Absolute(const std::string& path) const;

  std::string cwd_;
  mutable std::mutex mu_;
  std::deque<base::Result<std::string>> answers_;
  std::deque<base::Result<int>> choices_;
  std::deque<base::Result<base::RawJson>> request_answers_;
  std::deque<base::Result<host::CommandResult>> command_results_;
  std::vector<Question> questions_;
  std::vector<protocol::RPCMessage> messages_;
  std::vector<Notice> notices_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> files_;
};

}  // namespace quorvane::test
