// TuiHost: the agent's host in the terminal UI. Files and shell commands go to a native
// host unchanged; questions, notices and the agent's pushed events become messages on
// the UI's channel, where the update loop shows and answers them.
//
//   auto host = std::make_shared<tui::TuiHost>(native_host, chan);
//   deps.Host = host;   // the controller asks through it
//
// A question waits on its own reply slot until the UI answers it or the asking context
// ends (then the context's error comes back). Once the UI has quit (the channel is
// closed) a question is refused at once: "no", or the third choice (2).
#pragma once

#include <memory>
#include <string>

#include "host/host.hpp"
#include "host/native_host.hpp"
#include "tui/kit/program.hpp"

namespace quorvane::tui {

class TuiHost : public host::Host, public host::CommandOutputLineLimitSetter {
 public:
  TuiHost(std::shared_ptr<host::NativeHost> native, std::shared_ptr<kit::Channel> chan);

  base::Result<std::string> AskUser(const base::Context& ctx, const std::string& session_id,
                                    const std::string& question) override;
  base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                  const std::string& question, const std::vector<std::string>& choices) override;
  void ShowMessage(const std::string& level, const std::string& text) override;
  // "usage_update", "command_event", "tool_lifecycle", "context_status",
  // "message_queued", "checkpoint_event" and "queued_message_error" become UI messages;
  // other types, and payloads that do not decode, are dropped.
  void SendMessage(const protocol::RPCMessage& msg) override;

  base::Result<host::CommandResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                   const host::CommandRun& run) override;
  std::string GetCWD() override;
  std::optional<host::CommandStatus> GetCommandStatus(const std::string& id) override;
  base::Result<std::vector<host::FileInfo>> ListDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<base::RawJson> SendRequest(const base::Context& ctx, const std::string& method,
                                          const base::Json& payload) override;
  std::optional<host::CommandStatus> StopCommand(const base::Context& ctx, const std::string& id,
                                                 bool force) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  host::ReplaceOutcome ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                                     const host::ReplaceGate& gate) override;
  void SetCommandOutputLineLimit(int limit) override;

 private:
  std::shared_ptr<host::NativeHost> native_;
  std::shared_ptr<kit::Channel> chan_;
};

}  // namespace quorvane::tui
