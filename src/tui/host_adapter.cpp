/*
 * Splits the agent's host calls in two: file, command and request calls go straight to the native
 * host, while questions, log lines and pushed records turn into messages on the channel. A
 * question and its message share one reply slot, and the calling thread blocks on it until an
 * answer arrives or the context ends. Notices and records are sent without checking the result, so
 * they vanish once the channel is closed. Both pointers must be set, since every method uses one
 * of them directly.
 */
#include "tui/host_adapter.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "protocol/events.hpp"
#include "tui/messages.hpp"

namespace quorvane::tui {

TuiHost::TuiHost(std::shared_ptr<host::NativeHost> native, std::shared_ptr<kit::Channel> chan)
    : native_(std::move(native)), chan_(std::move(chan)) {}

base::Result<std::string> TuiHost::AskUser(const base::Context& ctx, const std::string&, const std::string& question) {
  // Shared, because the message holds the slot too: if the context ends first and this call
  // returns, a late answer still finds a live object.
  auto slot = std::make_shared<ReplySlot<std::string>>();
  if (!chan_->Send(AskUserMsg{question, slot})) return std::string("no");
  // No value here means that the wait ended without an answer. The context's own error is
  // preferred, and the canceled error stands in when the context reports none, so the caller gets
  // a failure either way.
  auto answer = slot->Wait(ctx);
  if (!answer) return base::Fail(ctx.Err().value_or(base::CanceledError()));
  return *answer;
}

base::Result<int> TuiHost::AskUserChoice(const base::Context& ctx, const std::string&, const std::string& question,
                                         const std::vector<std::string>& choices) {
  auto slot = std::make_shared<ReplySlot<int>>();
  // The 2 is returned whatever the length of `choices`, so callers must keep the refusal at index
  // 2.
  if (!chan_->Send(AskUserChoiceMsg{question, choices, slot})) return 2;
  auto answer = slot->Wait(ctx);
  if (!answer) return base::Fail(ctx.Err().value_or(base::CanceledError()));
  return *answer;
}

void TuiHost::ShowMessage(const std::string& level, const std::string& text) { (void)chan_->Send(LogMsg{level, text}); }

// Picks the notice by the envelope's type. Only some branches decode the payload; the usage and
// queue rows carry fixed text, and the error row takes its text from the envelope's Error.
void TuiHost::SendMessage(const protocol::RPCMessage& msg) {
  const std::string& payload = msg.Payload.text;
  if (msg.Type == "usage_update") {
    (void)chan_->Send(TimelineNoticeMsg{.Kind = "Usage", .Title = "Usage", .Status = "completed", .Detail = "Usage updated"});
  } else if (msg.Type == "command_event") {
    if (auto ev = protocol::Decode<protocol::CommandEvent>(payload)) (void)chan_->Send(CommandEventMsg{*ev});
  } else if (msg.Type == "tool_lifecycle") {
    if (auto ev = protocol::Decode<protocol::ToolLifecycleEvent>(payload)) (void)chan_->Send(ToolLifecycleMsg{*ev});
  } else if (msg.Type == "context_status") {
    auto st = protocol::Decode<protocol::ContextStatus>(payload);
    // A status without a token limit gives no row. The percentage is the record's own, not
    // computed here: 42.5 with 85000 of 200000 reads "42.5% (85000/200000 tokens)".
    if (st && st->TokensMax > 0) {
      (void)chan_->Send(TimelineNoticeMsg{
          .Kind = "Context",
          .Title = "Context",
          .Status = "completed",
          .Detail = fmt::format("{:.1f}% ({}/{} tokens)", st->Percentage, st->TokensUsed, st->TokensMax)});
    }
  } else if (msg.Type == "message_queued") {
    (void)chan_->Send(TimelineNoticeMsg{
        .Kind = "Queue", .Title = "Queue", .Status = "waiting", .Detail = "Message queued for the active run"});
  } else if (msg.Type == "checkpoint_event") {
    if (auto ev = protocol::Decode<protocol::CheckpointEvent>(payload)) {
      (void)chan_->Send(TimelineNoticeMsg{.Kind = "Checkpoint",
                                          .Title = "Checkpoint",
                                          .Status = base::IsBlank(ev->Event) ? "completed" : ev->Event,
                                          .Detail = base::IsBlank(ev->Message) ? ev->Hash : ev->Message,
                                          .Error = ev->Error,
                                          .DurationMs = ev->DurationMs,
                                          .Timestamp = ev->Timestamp});
    }
  } else if (msg.Type == "queued_message_error") {
    (void)chan_->Send(TimelineNoticeMsg{.Kind = "Errors", .Title = "Errors", .Status = "failed", .Error = msg.Error});
  }
}

// From here down the methods only forward, and none of them puts a message on the channel.
base::Result<host::CommandResult> TuiHost::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                          const host::CommandRun& run) {
  return native_->ExecuteCommand(ctx, command, run);
}
std::string TuiHost::GetCWD() { return native_->GetCWD(); }
std::optional<host::CommandStatus> TuiHost::GetCommandStatus(const std::string& id) {
  return native_->GetCommandStatus(id);
}
base::Result<std::vector<host::FileInfo>> TuiHost::ListDir(const std::string& path) { return native_->ListDir(path); }
base::Result<std::string> TuiHost::ReadFile(const std::string& path) { return native_->ReadFile(path); }
base::Result<base::RawJson> TuiHost::SendRequest(const base::Context& ctx, const std::string& method,
                                                 const base::Json& payload) {
  return native_->SendRequest(ctx, method, payload);
}
std::optional<host::CommandStatus> TuiHost::StopCommand(const base::Context& ctx, const std::string& id, bool force) {
  return native_->StopCommand(ctx, id, force);
}
base::Status TuiHost::WriteFile(const std::string& path, std::string_view data) {
  return native_->WriteFile(path, data);
}
host::ReplaceOutcome TuiHost::ReplaceInFile(const std::string& path, std::string_view target,
                                            std::string_view replacement, const host::ReplaceGate& gate) {
  return native_->ReplaceInFile(path, target, replacement, gate);
}
void TuiHost::SetCommandOutputLineLimit(int limit) { native_->SetCommandOutputLineLimit(limit); }

}  // namespace quorvane::tui
