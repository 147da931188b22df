/*
 * Serves files and commands locally and turns questions and editor requests into JSON lines that
 * wait for an answer. Request is the center: it files a Slot under the request's id, writes the
 * line and sleeps until HandleResponse fills the slot, AbandonPending or the context wakes it, or
 * the time limit passes. The asking methods build the payload and check the type of what comes
 * back. Answers must therefore be delivered from a thread other than the one that asks. mu_ guards
 * the pending table and the limits, output_mu_ the writer, and id_mu_ the last id.
 */
#include "host/stdio_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "host/files.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "protocol/context_values.hpp"

namespace quorvane::host {

using base::Error;
using base::Json;
using base::RawJson;

// Room for one answer.
struct StdioHost::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<RawJson> value;
  bool woken = false;
  bool abandoned = false;

  void Offer(const RawJson& v) {
    {
      std::lock_guard lk(mu);
      if (value) return;  // already answered: the new answer is dropped
      value = v;
    }
    cv.notify_all();
  }
  // Ends the wait without an answer. `abandoned` stays set once given, so a later plain Wake from
  // an ending context does not hide that the client left.
  void Wake(bool abandon = false) {
    {
      std::lock_guard lk(mu);
      woken = true;
      abandoned = abandoned || abandon;
    }
    cv.notify_all();
  }
};

namespace {
constexpr const char* kNobodyToAsk = "no client is connected to answer";
}  // namespace

// Members are initialized in the order the class declares them, so cwd_ is already set when the
// default orchestrator is built from it. Moving cwd_ below orchestrator_ would break that.
StdioHost::StdioHost(std::string cwd, StdioHostOptions opts)
    : cwd_(std::move(cwd)),
      orchestrator_(opts.orchestrator ? std::move(opts.orchestrator) : NewCommandOrchestrator(cwd_)),
      writer_(opts.writer ? std::move(opts.writer)
                          : std::function<void(std::string_view)>([](std::string_view line) {
                              platform::WriteStdout(line);
                            })),
      can_ask_(std::move(opts.can_ask)),
      editor_(opts.editor) {}

std::shared_ptr<StdioHost> NewStdioHost(std::string cwd, std::shared_ptr<CommandOrchestrator> orchestrator) {
  StdioHostOptions opts;
  opts.orchestrator = std::move(orchestrator);
  return std::make_shared<StdioHost>(std::move(cwd), std::move(opts));
}

std::string StdioHost::GetCWD() { return cwd_; }

// With the folder "/work", "src/a.cpp" becomes "/work/src/a.cpp" and an empty path becomes
// "/work/".
std::string StdioHost::Resolve(const std::string& path) const {
  if (!path.empty() && std::filesystem::path(path).is_absolute()) return path;
  return cwd_ + "/" + path;
}

base::Result<std::string> StdioHost::ReadFile(const std::string& path) { return platform::ReadFile(Resolve(path)); }

base::Status StdioHost::WriteFile(const std::string& path, std::string_view data) {
  return WriteFileMakingFolders(Resolve(path), data);
}

base::Result<std::vector<FileInfo>> StdioHost::ListDir(const std::string& path) {
  return ListDirEntries(Resolve(path));
}

base::Result<CommandResult> StdioHost::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                       const CommandRun& run) {
  auto state = orchestrator_->Execute(ctx, command, run);
  if (!state) return base::Fail(state.error());
  return CommandResultFromState(*state, cwd_);
}

std::optional<CommandStatus> StdioHost::GetCommandStatus(const std::string& id) {
  auto state = orchestrator_->GetStatus(id);
  if (!state) return std::nullopt;
  return CommandStatusFromState(*state);
}

std::optional<CommandStatus> StdioHost::StopCommand(const base::Context& ctx, const std::string& id, bool force) {
  auto state = orchestrator_->StopCommand(ctx, id, force);
  if (!state) return std::nullopt;
  return CommandStatusFromState(*state);
}

void StdioHost::SetCommandOutputLineLimit(int limit) { orchestrator_->SetOutputLineLimit(limit); }

// New limits count for requests that start afterwards; one already waiting keeps the limit it was
// given.
void StdioHost::SetWaitLimits(std::chrono::milliseconds user, std::chrono::milliseconds other) {
  std::lock_guard lk(mu_);
  user_wait_ = user;
  other_wait_ = other;
}

size_t StdioHost::PendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::string StdioHost::NextID(const char* prefix) {
  // The clock in nanoseconds, kept strictly increasing so that two requests in one
  // clock tick still get different ids.
  std::lock_guard lk(id_mu_);
  // If the clock reads 1000 twice, the first id ends in 1000 and the second in max(1000, 1001) =
  // 1001. A clock set back also keeps counting up from last_id_.
  int64_t n = std::max(base::UnixNano(), last_id_ + 1);
  last_id_ = n;
  return fmt::format("{}-{}", prefix, n);
}

void StdioHost::SendMessage(const protocol::RPCMessage& msg) {
  std::string line = protocol::Encode(msg);
  // Raw values keep the bytes they came with, line breaks between tokens included. Inside
  // a JSON string a line break is always escaped, so blanking the others keeps every
  // value and one message per line.
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  // The lock is held through the write so that lines from several threads do not mix. A writer
  // must not call SendMessage itself, as it would wait for its own lock.
  std::lock_guard lk(output_mu_);
  writer_(line);
}

void StdioHost::Send(const std::string& type, const std::string& id, const RawJson& payload) {
  protocol::RPCMessage msg;
  msg.ID = RawJson{base::json::Dump(Json(id))};
  msg.Type = type;
  msg.Payload = payload;
  SendMessage(msg);
}

void StdioHost::ShowMessage(const std::string& level, const std::string& text) {
  Json p = Json::object();
  p["level"] = level;
  p["text"] = text;
  Send("show_message", "", protocol::EncodeRPC(p));
}

// The slot is shared, so it stays valid even if Request gives up and unregisters between the
// lookup and the Offer. An answer that comes after that finds no id and is dropped.
void StdioHost::HandleResponse(const std::string& id, const RawJson& payload) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = it->second;
  }
  slot->Offer(payload);
}

// Entries are not erased here; each woken Request removes its own. The slots are copied first so
// that none is locked while mu_ is held.
void StdioHost::AbandonPending() {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, slot] : pending_) slots.push_back(slot);
  }
  for (auto& slot : slots) slot->Wake(true);
}

base::Result<RawJson> StdioHost::Request(const base::Context& ctx, const std::string& type, const std::string& id,
                                         const RawJson& payload, std::chrono::milliseconds limit,
                                         const char* timeout_text) {
  if (auto err = ctx.Err()) return base::Fail(*err);  // the run already ended: ask nothing
  if (can_ask_ && !can_ask_()) return base::Fail(Error(kNobodyToAsk));
  auto slot = std::make_shared<Slot>();
  {
    // Registering must come before Send: the answer can arrive before Send returns, and
    // HandleResponse drops ids it does not find.
    std::lock_guard lk(mu_);
    pending_[id] = slot;
  }
  // Takes the id out of the table on every way out of Request, an exception from the writer
  // included.
  struct Unregister {
    StdioHost* host;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lk(host->mu_);
      host->pending_.erase(id);
    }
  } unregister{this, id};

  Send(type, id, payload);
  uint64_t hook = ctx.OnDone([slot] { slot->Wake(); });
  std::optional<RawJson> answer;
  bool abandoned = false;
  {
    std::unique_lock lk(slot->mu);
    // The condition is tested before sleeping, so an answer or wake that came between Send and
    // this line is not lost, and a spurious wakeup goes back to waiting.
    slot->cv.wait_for(lk, limit, [&] { return slot->value.has_value() || slot->woken; });
    answer = slot->value;
    abandoned = slot->abandoned;
  }
  // slot->mu is released by now, so a hook running at this moment can finish its Wake.
  ctx.RemoveOnDone(hook);
  // The order decides ties: an answer that arrived just as the time ran out or the context ended
  // still counts, and a client that left is reported before the context's own error. The timeout
  // text remains for when nothing else ended the wait.
  if (answer) return *answer;
  if (abandoned) return base::Fail(Error(kNobodyToAsk));
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail(Error(timeout_text));
}

base::Result<std::string> StdioHost::AskUser(const base::Context& ctx, const std::string& session_id,
                                             const std::string& question) {
  return AskUserWithID(ctx, session_id, question, NextID("req"));
}

base::Result<int> StdioHost::AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                           const std::string& question, const std::vector<std::string>& choices) {
  return AskUserChoiceWithID(ctx, session_id, question, choices, NextID("choice"));
}

// `id` must not belong to a request still pending, since Request would put the new slot in place
// of the old one.
base::Result<std::string> StdioHost::AskUserWithID(const base::Context& ctx, const std::string& session_id,
                                                   const std::string& question, const std::string& id) {
  Json p = Json::object();
  p["question"] = question;
  // Delegated work asks the front end that started it, under that front end's session.
  p["session_id"] = protocol::QuestionSessionID(ctx, session_id);
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(mu_);
    limit = user_wait_;
  }
  auto answer = Request(ctx, "ask_user", id, protocol::EncodeRPC(p), limit, "user response timeout");
  if (!answer) {
    ReportUnasked(ctx, question, answer.error());
    return base::Fail(answer.error());
  }
  // The payload "yes", quotes included, returns yes; a bare 5 or an object is an error, not
  // converted to text.
  auto parsed = base::json::Parse(answer->text);
  if (!parsed) return base::Fail(Error::Wrap("failed to parse response", parsed.error()));
  if (!parsed->is_string()) {
    return base::Fail(Error::Wrap("failed to parse response", Error("answer is not a JSON string")));
  }
  return parsed->get<std::string>();
}

base::Result<int> StdioHost::AskUserChoiceWithID(const base::Context& ctx, const std::string& session_id,
                                                 const std::string& question,
                                                 const std::vector<std::string>& choices, const std::string& id) {
  Json p = Json::object();
  // An empty list is sent as null rather than as an empty array.
  p["choices"] = choices.empty() ? Json(nullptr) : Json(choices);
  p["question"] = question;
  // Delegated work asks the front end that started it, under that front end's session.
  p["session_id"] = protocol::QuestionSessionID(ctx, session_id);
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(mu_);
    limit = user_wait_;
  }
  auto answer = Request(ctx, "ask_user_choice", id, protocol::EncodeRPC(p), limit, "user choice response timeout");
  if (!answer) {
    ReportUnasked(ctx, question, answer.error());
    return base::Fail(answer.error());
  }
  auto parsed = base::json::Parse(answer->text);
  if (!parsed) return base::Fail(Error::Wrap("failed to parse choice response", parsed.error()));
  if (!parsed->is_number_integer()) {
    return base::Fail(Error::Wrap("failed to parse choice response", Error("answer is not a JSON integer")));
  }
  int64_t v = parsed->get<int64_t>();
  // Checked at 64 bits before narrowing: 3000000000 is above 2147483647 and fails here instead of
  // turning into another index. Whether the index fits `choices` is left to the caller.
  if (v < INT32_MIN || v > INT32_MAX) {
    return base::Fail(Error::Wrap("failed to parse choice response", Error("answer is out of range")));
  }
  return static_cast<int>(v);
}

base::Result<RawJson> StdioHost::SendRequest(const base::Context& ctx, const std::string& method,
                                             const Json& payload) {
  const bool to_user = method == "propose_edit" || method == "ask_user" || method == "ask_user_choice";
  // Tested before Request, so without an editor no line is written and nothing waits. The three
  // user methods pass on to Request, where can_ask_ may still refuse them.
  if (!to_user && !editor_) return base::Fail(Error(std::string(kNoEditor)));
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(mu_);
    limit = to_user ? user_wait_ : other_wait_;
  }
  return Request(ctx, method, NextID("req"), protocol::EncodeRPC(payload), limit, "request timeout");
}

// Resolves the path as ReadFile and WriteFile do, so one relative path names the same file in all
// three.
ReplaceOutcome StdioHost::ReplaceInFile(const std::string& path, std::string_view target, std::string_view replacement,
                                 const ReplaceGate& gate) {
  return ReplaceInPlainFile(Resolve(path), target, replacement, gate);
}

}  // namespace quorvane::host
