/*
 * Presents two hosts as one by passing each call on, arguments and result unchanged, to either the
 * parent host or the worker's native host. Questions, messages and client requests go to the
 * parent; files, commands and the working folder belong to the local host. It keeps no state of
 * its own beyond the two pointers.
 */
#include "host/scoped_host.hpp"

namespace quorvane::host {

// Both pointers must be non-null, as the methods use them without a check. Sharing the parent
// keeps it alive as long as the worker's host.
ScopedHost::ScopedHost(std::shared_ptr<Host> parent, std::shared_ptr<NativeHost> local)
    : parent_(std::move(parent)), local_(std::move(local)) {}

std::shared_ptr<ScopedHost> NewScopedHost(std::shared_ptr<Host> parent, std::string dir) {
  return std::make_shared<ScopedHost>(std::move(parent), NewNativeHost(std::move(dir)));
}

base::Result<std::string> ScopedHost::AskUser(const base::Context& ctx, const std::string& session_id,
                                              const std::string& question) {
  return parent_->AskUser(ctx, session_id, question);
}

base::Result<int> ScopedHost::AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                            const std::string& question, const std::vector<std::string>& choices) {
  return parent_->AskUserChoice(ctx, session_id, question, choices);
}

// Running, querying and stopping must all go to the same host: the id of a command started here is
// looked up in local_, not in the parent.
base::Result<CommandResult> ScopedHost::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                       const CommandRun& run) {
  return local_->ExecuteCommand(ctx, command, run);
}

std::string ScopedHost::GetCWD() { return local_->GetCWD(); }

std::optional<CommandStatus> ScopedHost::GetCommandStatus(const std::string& id) {
  return local_->GetCommandStatus(id);
}

base::Result<std::vector<FileInfo>> ScopedHost::ListDir(const std::string& path) { return local_->ListDir(path); }

base::Result<std::string> ScopedHost::ReadFile(const std::string& path) { return local_->ReadFile(path); }

void ScopedHost::SendMessage(const protocol::RPCMessage& msg) { parent_->SendMessage(msg); }

// The payload is not rewritten, so a path inside it must already make sense to the parent's
// client, whose working folder may differ from the worker's.
base::Result<base::RawJson> ScopedHost::SendRequest(const base::Context& ctx, const std::string& method,
                                                    const base::Json& payload) {
  return parent_->SendRequest(ctx, method, payload);
}

void ScopedHost::ShowMessage(const std::string& level, const std::string& text) { parent_->ShowMessage(level, text); }

std::optional<CommandStatus> ScopedHost::StopCommand(const base::Context& ctx, const std::string& id, bool force) {
  return local_->StopCommand(ctx, id, force);
}

base::Status ScopedHost::WriteFile(const std::string& path, std::string_view data) {
  return local_->WriteFile(path, data);
}

ReplaceOutcome ScopedHost::ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                                 const ReplaceGate& gate) {
  return local_->ReplaceInFile(path, target, replacement, gate);
}

}  // namespace quorvane::host
