// The host of a worker that runs in a folder of its own: files and commands stay in
// the worker's folder, while everything that reaches the user or the client goes
// through the parent's host.
#pragma once

#include <memory>

#include "host/native_host.hpp"

namespace quorvane::host {

class ScopedHost : public Host {
 public:
  ScopedHost(std::shared_ptr<Host> parent, std::shared_ptr<NativeHost> local);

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
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  ReplaceOutcome ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                               const ReplaceGate& gate) override;

 private:
  std::shared_ptr<Host> parent_;
  std::shared_ptr<NativeHost> local_;
};

// A scoped host over `parent` for the worker folder `dir` (a native host with an
// orchestrator of its own).
std::shared_ptr<ScopedHost> NewScopedHost(std::shared_ptr<Host> parent, std::string dir);

}  // namespace quorvane::host
