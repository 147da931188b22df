// The host of the local machine: files on the local disk relative to a working folder,
// shell commands through its own orchestrator, messages printed to standard output,
// and no user interaction.
#pragma once

#include <memory>
#include <string>

#include "host/host.hpp"

namespace quorvane::host {

class NativeHost : public Host, public CommandOutputLineLimitSetter {
 public:
  // Commands run through `orchestrator`, or a new one for the folder when none is given.
  explicit NativeHost(std::string cwd, std::shared_ptr<CommandOrchestrator> orchestrator = nullptr);

  base::Result<std::string> AskUser(const base::Context& ctx, const std::string& session_id,
                                    const std::string& question) override;
  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                  const std::string& question, const std::vector<std::string>& choices) override;
  base::Result<CommandResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                             const CommandRun& run) override;
  std::string GetCWD() override;
  std::optional<CommandStatus> GetCommandStatus(const std::string& id) override;
  base::Result<std::vector<FileInfo>> ListDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  void SendMessage(const protocol::RPCMessage& msg) override;
  base::Result<base::RawJson> SendRequest(const base::Context& ctx, const std::string& method,
                                          const base::Json& payload) override;
  void ShowMessage(const std::string& level, const std::string& text) override;
  std::optional<CommandStatus> StopCommand(const base::Context& ctx, const std::string& id, bool force) override;
  // Creates missing parent folders (0755), then creates or truncates the file.
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  // Streamed over the open file (see ReplaceInPlainFile).
  ReplaceOutcome ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                               const ReplaceGate& gate) override;
  void SetCommandOutputLineLimit(int limit) override;

  // An absolute path as it is; any other joined to the working folder and cleaned.
  std::string Resolve(const std::string& path) const;
  const std::shared_ptr<CommandOrchestrator>& Orchestrator() const { return orchestrator_; }

 private:
  std::string cwd_;
  std::shared_ptr<CommandOrchestrator> orchestrator_;
};

std::shared_ptr<NativeHost> NewNativeHost(std::string cwd);

}  // namespace quorvane::host
