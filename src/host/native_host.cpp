/*
 * Serves a working folder on the local machine by resolving paths against it and handing the work
 * to the shared file helpers, the command orchestrator or standard output. File calls go through
 * the same path resolution first, so they agree on which file a relative name means. Command calls
 * turn the orchestrator's state into the host's own records. Requests that need someone to answer
 * fail at once instead of waiting.
 */
#include "host/native_host.hpp"

#include <filesystem>

#include <fmt/core.h>

#include "host/files.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace quorvane::host {

NativeHost::NativeHost(std::string cwd, std::shared_ptr<CommandOrchestrator> orchestrator)
    : cwd_(std::move(cwd)), orchestrator_(orchestrator ? std::move(orchestrator) : NewCommandOrchestrator(cwd_)) {}

std::shared_ptr<NativeHost> NewNativeHost(std::string cwd) { return std::make_shared<NativeHost>(std::move(cwd)); }

std::string NativeHost::GetCWD() { return cwd_; }

// With working folder "/w", "a/b" becomes "/w/a/b", and an empty path becomes "/w/", the folder
// itself.
std::string NativeHost::Resolve(const std::string& path) const {
  if (std::filesystem::path(path).is_absolute()) return path;
  // Joined, not cleaned: the system decides where "lnk/../x" leads.
  return cwd_ + "/" + path;
}

base::Result<std::string> NativeHost::ReadFile(const std::string& path) { return platform::ReadFile(Resolve(path)); }

base::Status NativeHost::WriteFile(const std::string& path, std::string_view data) {
  return WriteFileMakingFolders(Resolve(path), data);
}

base::Result<std::vector<FileInfo>> NativeHost::ListDir(const std::string& path) {
  return ListDirEntries(Resolve(path));
}

base::Result<CommandResult> NativeHost::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                       const CommandRun& run) {
  auto state = orchestrator_->Execute(ctx, command, run);
  if (!state) return base::Fail(state.error());
  // Cwd is reported as this host's folder, whatever `run` carries.
  return CommandResultFromState(*state, cwd_);
}

std::optional<CommandStatus> NativeHost::GetCommandStatus(const std::string& id) {
  auto state = orchestrator_->GetStatus(id);
  if (!state) return std::nullopt;
  return CommandStatusFromState(*state);
}

std::optional<CommandStatus> NativeHost::StopCommand(const base::Context& ctx, const std::string& id, bool force) {
  auto state = orchestrator_->StopCommand(ctx, id, force);
  if (!state) return std::nullopt;
  return CommandStatusFromState(*state);
}

// The limit is set on the orchestrator, so others sharing it get the new limit too.
void NativeHost::SetCommandOutputLineLimit(int limit) { orchestrator_->SetOutputLineLimit(limit); }

void NativeHost::ShowMessage(const std::string& level, const std::string& text) {
  platform::WriteStdout(fmt::format("[{}] {}\n", level, text));
}

void NativeHost::SendMessage(const protocol::RPCMessage& msg) {
  platform::WriteStdout(fmt::format("[NOTIFICATION] Type: {}, Payload: {}\n", msg.Type, msg.Payload.text));
}

base::Result<std::string> NativeHost::AskUser(const base::Context&, const std::string&, const std::string&) {
  return base::Fail("AskUser not implemented for NativeHost");
}

base::Result<int> NativeHost::AskUserChoice(const base::Context&, const std::string&, const std::string&,
                                            const std::vector<std::string>&) {
  return base::Fail("AskUserChoice not implemented for NativeHost");
}

base::Result<base::RawJson> NativeHost::SendRequest(const base::Context&, const std::string&, const base::Json&) {
  return base::Fail("SendRequest not implemented for NativeHost");
}

ReplaceOutcome NativeHost::ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                                 const ReplaceGate& gate) {
  // The path must be resolved here: the helper would take a relative one from the process's
  // current directory, not from cwd_. Unlike WriteFile, this creates no missing folders.
  return ReplaceInPlainFile(Resolve(path), target, replacement, gate);
}

}  // namespace quorvane::host
