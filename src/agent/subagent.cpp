#include "agent/subagent.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "agent/services.hpp"
#include "agent/sessions.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/digest.hpp"
#include "base/time.hpp"
#include "safeguard/sandbox.hpp"
#include "tools/subtask_tools.hpp"

namespace quorvane::agent {

namespace {

constexpr std::string_view kCompleteMarker = "TASK_COMPLETE";
constexpr std::string_view kFailedMarker = "TASK_FAILED";
constexpr std::string_view kBoundHint = "Use the partial worker activity or run a deep mission for a fuller report.";
constexpr std::string_view kBoundError = "Subtask reached its bounded turn limit before reporting completion explicitly.";
constexpr std::string_view kFailedHint =
    "Check the error message and context. You may need to retry with different search terms or paths.";
constexpr std::string_view kRuntimeHint =
    "Worker reached its bounded runtime and returned the best partial summary available.";

constexpr std::string_view kDefaultPrompt =
    "You are a Sub-Agent focused on a specific task.\nGOAL: {}\nCONTEXT: {}\n\nPerform the task efficiently. When "
    "done, output a summary of your actions.";

// The text after the marker's first occurrence, up to its second, less one leading ':'.
std::string PieceAfter(std::string_view reply, std::string_view marker) {
  size_t at = reply.find(marker);
  std::string_view rest = reply.substr(at + marker.size());
  if (size_t next = rest.find(marker); next != std::string_view::npos) rest = rest.substr(0, next);
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return std::string(rest);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

SubagentRole RoleFor(std::string_view role, std::string_view goal, std::string_view context_text) {
  auto fill = [&](std::string_view format) {
    return fmt::format(fmt::runtime(format), goal, context_text);
  };
  if (role == "qa") {
    return {fill("You are a specialized QA/Security Agent.\nGOAL: {}\nCONTEXT: {}\n\nROLE: Critically analyze the "
                 "code/plan for bugs, security vulnerabilities, and edge cases. Be pedantic but constructive. Propose "
                 "tests."),
            false, "#FF9D00"};
  }
  if (role == "architect") {
    return {fill("You are a specialized System Architect Agent.\nGOAL: {}\nCONTEXT: {}\n\nROLE: Focus on high-level "
                 "design patterns, system scalability, and trade-offs. Do not get bogged down in implementation "
                 "details unless necessary. Provide a concrete plan or design document."),
            false, "#9D65FF"};
  }
  if (role == "researcher") {
    return {fill("You are a specialized Research Agent.\nGOAL: {}\nCONTEXT: {}\n\nROLE: Gather information, summarize "
                 "findings, and provide citations/file paths. You are read-only: use read/search/definition/safe "
                 "status tools only, do not edit files, run unsafe commands, use browser automation, or spawn nested "
                 "subagents."),
            true, "#00AFFF"};
  }
  if (role == "batch-worker") {
    return {fill("You are a Quorvane batch model-worker.\nGOAL: {}\nCONTEXT: {}\n\nROLE: Work only inside your "
                 "isolated worktree and assigned scope. Follow inspect -> plan -> edit -> verify -> summarize. Never "
                 "push, merge, rebase, modify the main workspace, use browser/MCP tools, or spawn nested subagents. "
                 "Finish with TASK_COMPLETE: summary, or TASK_FAILED: reason."),
            false, "#767676"};
  }
  if (role == "swarm-worker") return {fill(kDefaultPrompt), false, "#00FF99"};
  return {fill(kDefaultPrompt), false, "#767676"};
}

std::string SubtaskStartMessage(const SubtaskSpec& spec) {
  std::string out = fmt::format("STARTING SUBTASK: {}\nContext: {}", spec.goal, spec.context_text);
  if (!spec.expected_outcome.empty()) out += fmt::format("\nEXPECTED OUTCOME: {}", spec.expected_outcome);
  out += "\nPlease proceed.";
  return out;
}

base::Result<std::string> RunSubagent(const base::Context& ctx, Sessions& sessions, SubagentServices& services,
                                      const SubtaskSpec& spec, SubtaskRunOptions o) {
  base::log::Printf("[Controller] Starting SUBTASK: {} (Role: {}, Parent: {})", spec.goal, spec.role,
                    spec.parent_session_id);
  SubagentRole role = RoleFor(spec.role, spec.goal, spec.context_text);
  if (spec.role == "researcher") o.ReadOnly = true;

  // The child session: the one named, or a new one.
  std::string named = Trimmed(o.AgentSessionID);
  session::SessionPtr child = named.empty() ? sessions.CreateSession() : sessions.CreateSessionWithID(named);
  if (!child) return base::Fail("failed to create sub-agent session");
  if (!o.Sandbox.BatchWorkerID.empty()) {
    base::log::Dropped(sessions.Store().Update(child,
                                               [&](session::SessionFields& f) {
                                                 f.Sandbox = o.Sandbox;
                                                 return true;
                                               }),
                       "sub-agent session");
  }
  // The files the parent has worked with are the child's to start with.
  if (!spec.parent_session_id.empty()) {
    auto from = SessionFilesOf(sessions.Store().GetSession(spec.parent_session_id));
    auto to = SessionFilesOf(child);
    if (from && to && from != to) {
      auto files = from->Files().GetFiles();
      for (const auto& f : files) to->Files().AddFile(f);
      if (!files.empty()) {
        base::log::Printf("Inheriting {} active files from parent session {}", files.size(), spec.parent_session_id);
      }
    }
  }
  child->StateHandler().AddMessage(protocol::Message{.ID = base::NewUUID(), .Role = "system", .Content = role.prompt});

  // A precondition the sandbox may have stopped is no failure of the task: the sub-agent
  // is told it was not checked.
  std::string unchecked;
  if (!spec.preconditions.empty()) {
    base::log::Printf("[Controller] Enforcing {} preconditions for subtask: {}", spec.preconditions.size(), spec.goal);
    for (const auto& command : spec.preconditions) {
      if (auto st = services.RunPrecondition(ctx, child->ID(), command); !st) {
        if (st.error().Is(safeguard::kCouldNotCheckCode)) {
          base::log::Printf("[Controller] Precondition '{}' not checked: {}", command, st.error().message());
          unchecked += fmt::format("\nPRECONDITION NOT CHECKED: '{}': {}", command, st.error().message());
          continue;
        }
        return base::Fail(base::Error::WrapMessage(
            fmt::format("precondition failed: '{}' error: {}", command, st.error().message()), st.error()));
      }
    }
  }

  // Forwarding: the parent hears the sub-agent's assistant messages and progress; the
  // holder keeps the content of the call's last complete assistant message. The parent's
  // task tree shows the sub-agent as one task from its start to its end: each call of
  // the loop below is a run with a task of its own, whose end is not the sub-agent's;
  // the record sent when RunSubagent returns says how the sub-agent ended.
  std::shared_ptr<ChatSink> parent = ChatSinkOf(ctx);
  const std::string agent_id = ToUpper(spec.role);
  std::optional<protocol::TaskProgress> last_record;
  bool succeeded = false;
  struct EndRecord {
    const std::shared_ptr<ChatSink>& parent;
    const std::optional<protocol::TaskProgress>& last;
    const bool& succeeded;
    ~EndRecord() {
      if (!parent || !last) return;
      protocol::TaskProgress end = *last;
      end.Sequence += 1;
      end.Event = succeeded ? "completed" : "error";
      end.Result = succeeded ? "COMPLETED" : "ERROR";
      end.Status = succeeded ? "Sub-agent finished" : "Sub-agent ended without completing its task";
      end.CompletedAt = base::UnixMilli();
      end.IsActive = false;
      parent->Send(end);
    }
  } end_record{parent, last_record, succeeded};
  std::string holder;
  ChatCallback forward = [&](const ChatValue& v) {
    if (const auto* u = std::get_if<ChatUpdate>(&v)) {
      if (!u->Message || u->Message->Role != "assistant") return;
      if (!u->Message->IsStreaming) holder = u->Message->Content;
      if (parent && !o.SuppressParentChatUpdates) {
        ChatUpdate copy = *u;
        copy.SessionID = spec.parent_session_id;
        parent->Send(copy);
      }
      return;
    }
    if (const auto* p = std::get_if<protocol::TaskProgress>(&v); p && parent) {
      protocol::TaskProgress copy = *p;
      copy.AgentIdentifier = agent_id;
      copy.AgentColor = std::string(role.color);
      if (last_record) copy.TaskName = last_record->TaskName;
      const bool call_ended = copy.Event == "completed" || copy.Event == "error" || copy.Event == "stopped" ||
                              (copy.CompletedAt > 0 && !copy.IsActive);
      if (call_ended) {
        copy.Event = "progress";
        copy.Result.clear();
        copy.CompletedAt = 0;
        copy.IsActive = true;
      }
      last_record = copy;
      parent->Send(copy);
    }
  };

  const int64_t bound = o.MaxTurns > 0 ? o.MaxTurns : kDefaultSubtaskCalls;
  int64_t calls = 0;
  int rejections = 0;
  std::string feedback, last_reply;
  bool completed = false;
  std::string completion;
  while (calls < bound) {
    ChatRequestInput req{.SessionID = child->ID(),
                         .Via = o.Sandbox.BatchWorkerID.empty() ? "subtask" : "batch_worker",
                         .PlanMode = o.ReadOnly,
                         .MaxTurns = o.MaxTurns,
                         .Sandbox = o.Sandbox,
                         .VerificationCommands = o.VerificationCommands};
    if (calls == 0) {
      req.Content = SubtaskStartMessage(spec) + unchecked;
    } else if (!feedback.empty()) {
      req.Content = std::exchange(feedback, {});
    } else {
      req.Content = std::string(kContinuePrompt);
    }
    holder.clear();
    auto st = services.Chat(ctx, req, forward);
    if (!base::TrimSpace(holder).empty()) last_reply = holder;
    ++calls;
    if (!st) {
      if (ctx.Done() && !base::TrimSpace(last_reply).empty()) {
        return tools::SubtaskResultText(
            {.Status = "timeout", .Summary = Trimmed(last_reply), .RecoveryHint = std::string(kRuntimeHint)});
      }
      return base::Fail(base::Error::Wrap(fmt::format("subtask error on turn {}", calls), st.error()));
    }
    if (base::Contains(holder, kCompleteMarker)) {
      std::string piece = PieceAfter(holder, kCompleteMarker);
      auto verdict = services.AuditCompletion(ctx, spec.goal, piece);
      if (!verdict || verdict->Approved) {
        completed = true;
        completion = std::move(piece);
        break;
      }
      base::log::Printf("🕵️ Shadow Audit REJECTED Completion: {}", spec.goal);
      if (++rejections == 1) {
        feedback = fmt::format(
            "🕵️ **Verification Failed**: Your task was marked as incomplete by the Auditor.\n\nFeedback: {}\n\nPlease "
            "address these issues and only report TASK_COMPLETE when finished.",
            verdict->Feedback);
        continue;
      }
      last_reply = Trimmed(piece + "\n\nAudit warning: " + verdict->Feedback);
      break;
    }
    if (base::Contains(holder, kFailedMarker)) {
      return tools::SubtaskResultText({.Status = "failed",
                                       .Error = Trimmed(PieceAfter(holder, kFailedMarker)),
                                       .RecoveryHint = std::string(kFailedHint)});
    }
  }
  succeeded = completed;
  if (completed) return tools::SubtaskResultText({.Status = "success", .Summary = Trimmed(completion)});
  tools::SubtaskResult r{.Status = "timeout", .Summary = Trimmed(last_reply), .RecoveryHint = std::string(kBoundHint)};
  if (r.Summary.empty()) r.Error = std::string(kBoundError);
  return tools::SubtaskResultText(r);
}

}  // namespace quorvane::agent
