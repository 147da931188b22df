// The host of the server run modes. Files and commands are handled locally; everything
// that needs the user or the editor goes out as one JSON envelope per line on standard
// output, and the editor's "response" lines come back through HandleResponse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.hpp"

namespace quorvane::host {

struct StdioHostOptions {
  // The orchestrator for the host's commands; a new one for the folder when empty.
  std::shared_ptr<CommandOrchestrator> orchestrator;
  // Receives each whole line, line break included; standard output when empty.
  std::function<void(std::string_view line)> writer;
  // Whether anyone can answer a question now; when it says no, questions and requests
  // fail at once instead of waiting. Empty: always.
  std::function<bool()> can_ask;
  // Whether an editor is at the other end to answer the editor's own requests (the
  // language-server questions of SendRequest). Without one they fail at once with
  // kNoEditor; questions to the user and proposed edits are asked as before.
  bool editor = true;
};

// The error of an editor request when no editor is attached.
inline constexpr std::string_view kNoEditor =
    "no editor is attached to answer it (only an editor running quorvane --stdio answers language-server requests)";

class StdioHost : public Host, public CommandOutputLineLimitSetter {
 public:
  explicit StdioHost(std::string cwd, StdioHostOptions opts = {});

  // Waits for "ask_user" and "ask_user_choice", or until the context ends (24 hours at
  // most); an answer must be a JSON string or a JSON integer index.
  base::Result<std::string> AskUser(const base::Context& ctx, const std::string& session_id,
                                    const std::string& question) override;
  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                  const std::string& question, const std::vector<std::string>& choices) override;
  base::Result<std::string> AskUserWithID(const base::Context& ctx, const std::string& session_id,
                                          const std::string& question, const std::string& id);
  base::Result<int> AskUserChoiceWithID(const base::Context& ctx, const std::string& session_id,
                                        const std::string& question, const std::vector<std::string>& choices,
                                        const std::string& id);
  base::Result<CommandResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                             const CommandRun& run) override;
  std::string GetCWD() override;
  std::optional<CommandStatus> GetCommandStatus(const std::string& id) override;
  base::Result<std::vector<FileInfo>> ListDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  void SendMessage(const protocol::RPCMessage& msg) override;
  // The answer's raw payload. Waits 24 hours for "propose_edit", 5 minutes for any
  // other method, or until the context ends.
  base::Result<base::RawJson> SendRequest(const base::Context& ctx, const std::string& method,
                                          const base::Json& payload) override;
  void ShowMessage(const std::string& level, const std::string& text) override;
  std::optional<CommandStatus> StopCommand(const base::Context& ctx, const std::string& id, bool force) override;
  // Creates or truncates the file; a missing folder is an error.
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  // Streamed over the open file (see ReplaceInPlainFile).
  ReplaceOutcome ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                               const ReplaceGate& gate) override;
  void SetCommandOutputLineLimit(int limit) override;

  // Delivers an answer to the request pending under `id`. Unknown ids and second
  // answers are ignored; never blocks.
  void HandleResponse(const std::string& id, const base::RawJson& payload);
  // Ends every question still waiting: each fails with "no client is connected to
  // answer" (the one who could answer has left).
  void AbandonPending();

  // The longest waits: for the user ("ask_user", "ask_user_choice", "propose_edit")
  // and for every other request.
  void SetWaitLimits(std::chrono::milliseconds user, std::chrono::milliseconds other);
  size_t PendingCount() const;

  // An absolute path as it is; any other is the working folder, "/" and the path.
  std::string Resolve(const std::string& path) const;
  const std::shared_ptr<CommandOrchestrator>& Orchestrator() const { return orchestrator_; }

  struct Slot;

 private:
  std::string NextID(const char* prefix);
  void Send(const std::string& type, const std::string& id, const base::RawJson& payload);
  // Registers `id`, writes the request line, waits for the answer and unregisters.
  base::Result<base::RawJson> Request(const base::Context& ctx, const std::string& type, const std::string& id,
                                      const base::RawJson& payload, std::chrono::milliseconds limit,
                                      const char* timeout_text);

  std::string cwd_;
  std::shared_ptr<CommandOrchestrator> orchestrator_;
  std::function<void(std::string_view)> writer_;
  std::function<bool()> can_ask_;
  const bool editor_;
  std::mutex output_mu_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  std::chrono::milliseconds user_wait_{std::chrono::hours(24)};
  std::chrono::milliseconds other_wait_{std::chrono::minutes(5)};

  std::mutex id_mu_;
  int64_t last_id_ = 0;
};

std::shared_ptr<StdioHost> NewStdioHost(std::string cwd, std::shared_ptr<CommandOrchestrator> orchestrator = nullptr);

}  // namespace quorvane::host
