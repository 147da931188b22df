/*
 * Keeps the sessions' task plans and shared notes, records what the user decides about an
 * implementation plan, and turns a planning session into a fresh implementation session. A
 * decision is stored as a system message in the session's history, beside the PlanApproved and
 * PlanReviewRequested flags, and the hand-over later reads that message back to find the approved
 * plan's path. Handover calls ImplementPlan, which calls GenerateHandover; that asks the main
 * model for a summary and, when the call or the decoding fails, builds one from tracked files,
 * tasks, to-dos and the approved plan's text.
 */
#include "agent/planning.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "agent/plan/task_tools.hpp"
#include "agent/provider_selection.hpp"
#include "agent/services.hpp"
#include "agent/session/emitter.hpp"
#include "agent/sessions.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/host.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"

namespace quorvane::agent {

namespace {

namespace log = base::log;

constexpr int64_t kHandoverMaxTokens = 4000;
// The most of an approved plan a hand-over built without the model carries.
constexpr size_t kApprovedPlanMaxBytes = 256 * 1024;
// ApprovedPlanPath recognises a decision by these two pieces of the text DecisionMessage writes.
// The wording has to change in both places together, or approved plans are no longer found.
constexpr std::string_view kDecisionPrefix = "Plan decision for artifact ";
constexpr std::string_view kDecisionSuffix = ". Use this exact artifact as the referenced plan;";

// The path of the plan the session's last decision approved ("implement", or the plan
// question's "Implement plan"); empty when the last decision approved none.
std::string ApprovedPlanPath(const std::vector<protocol::Message>& messages) {
  // Walks from the newest message back, and the first decision met settles the result: an approval
  // followed by a "revise" no longer counts.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "system" || !base::StartsWith(it->Content, kDecisionPrefix)) continue;
    std::string_view text = it->Content;
    const size_t end = text.find(kDecisionSuffix);
    const size_t at = text.find(" at ", kDecisionPrefix.size());
    if (end == std::string_view::npos || at == std::string_view::npos || at > end) return "";
    // From "Plan decision for artifact a1 at plan.md: implement. Use this exact artifact..." this
    // cuts out "plan.md: implement", and removing the ending below leaves "plan.md".
    std::string_view located = text.substr(at + 4, end - at - 4);  // "<path>: <decision>"
    // Two endings are needed because HandlePlanDecision records its normalized word while
    // RequestPlanDecision records the label the user picked.
    for (std::string_view decision : {": implement", ": Implement plan"}) {
      if (located.ends_with(decision)) return std::string(located.substr(0, located.size() - decision.size()));
    }
    return "";
  }
  return "";
}

// The approved plan's text, read only from the workspace's artifacts folder (the path
// comes from a client's decision), cut at a character to the limit; empty otherwise.
std::string ApprovedPlanText(const std::filesystem::path& workspace, const std::string& path) {
  if (path.empty() || workspace.empty()) return "";
  std::filesystem::path p = path;
  // With workspace /w, "/w/.quorvane/artifacts/p.md" becomes ".quorvane/artifacts/p.md", while
  // "/etc/x" becomes "../etc/x" and is turned away below. Normalizing comes before that test so
  // that "a/../../x" shows its leading ".." too.
  if (p.is_absolute()) p = p.lexically_relative(workspace);
  const std::string rel = p.lexically_normal().generic_string();
  if (rel.empty() || rel.starts_with("..")) return "";
  // Opened beneath the workspace, and read only when the kernel found it in the artifacts
  // folder itself (not through a link that folder or the file is).
  auto ws = platform::Beneath::Open(workspace);
  if (!ws) return "";
  auto file = ws->OpenRead(rel);
  if (!file || !file->is_regular()) return "";
  // Compares the opened file's real location, not the requested name, with the artifacts folder. A
  // relative path that is empty or begins with ".." lies outside it; one such as "p.md" or
  // "sub/p.md" lies inside.
  const auto inside = file->real().lexically_relative(ws->root() / ".quorvane" / "artifacts");
  if (inside.empty() || *inside.begin() == "..") return "";
  auto text = file->ReadAll();
  if (!text) return "";
  return std::string(base::TruncateUTF8(*text, kApprovedPlanMaxBytes));
}

// The " at " and ": " around the path are separators that ApprovedPlanPath searches for, so they
// are as much a part of the format as the opening and closing words.
std::string DecisionMessage(const std::string& artifact_id, const std::string& path, std::string_view decision) {
  return fmt::format(
      "Plan decision for artifact {} at {}: {}. Use this exact artifact as the referenced plan; do not search for "
      "another implementation_plan.md.",
      artifact_id, path, decision);
}

// The decision a client's word stands for, or "" for an unknown word.
std::string NormalizeDecision(std::string_view decision) {
  // " Approved " gives "implement" and "Save only" gives "save", but the label "Implement plan" is
  // no known word here and gives the empty string.
  std::string w = base::ToLower(base::TrimSpace(decision));
  if (w == "implement" || w == "approve" || w == "approved" || w == "proceed") return "implement";
  if (w == "revise" || w == "revision") return "revise";
  if (w == "save" || w == "save only" || w == "save_only") return "save";
  return {};
}

}  // namespace

Planning::Planning(PlanningInputs in) : in_(std::move(in)) {
  plan::PlanManagerOptions o;
  o.sessions_dir = in_.sessions->Store().StorageDir();
  if (!in_.workspace.empty()) o.workspace_file = in_.workspace / "task_plan.json";
  if (in_.events) {
    // The callback holds its own copy of the emitter pointer, not a reference to this object. The
    // emitter still has to outlive the plan manager that calls it.
    o.on_changed = [events = in_.events] {
      events->Emit(session::MakeEvent(session::EventType::kPlanUpdated, "", base::Json{{"timestamp", "now"}}));
    };
  }
  plans_ = std::make_unique<plan::PlanManager>(std::move(o));
  if (!in_.workspace.empty()) {
    // A failure here is only logged: scratchpad_ stays null, as it does without a workspace, and
    // the read and write methods below answer for that case.
    if (auto pad = plan::NewScratchpadManager(in_.workspace)) {
      scratchpad_ = std::move(*pad);
    } else {
      log::Printf("Warning: {}", pad.error().message());
    }
  }
}

Planning::~Planning() = default;

void Planning::SetMainSessionID(const std::string& session_id) {
  if (auto st = plans_->SetMainSessionID(session_id); !st) {
    log::Printf("[Controller] Failed to set plan session ID: {}", st.error().message());
  }
}

// ---------------------------------------------------------------- RunPlans

void Planning::RunStarted(const std::string& session_id, const std::string& via) {
  // A sub-agent or a batch worker works for someone else's session: the plan the user
  // looks at stays where it is.
  if (session_id.empty() || via == "subtask" || via == "batch_worker") return;
  // From here on, calls that name no session work on this session's plan.
  SetMainSessionID(session_id);
}

std::string Planning::ExpectedOutcome(const std::string& session_id) {
  auto plan = plans_->ForRun(session_id);
  if (!plan) return {};
  // An "active" task wins over an "in_progress" one, whatever their order in the plan; within a
  // status the first listed task counts. A list that fails or is empty moves on to the next
  // status, and with neither the outcome is empty.
  for (const char* status : {"active", "in_progress"}) {
    auto tasks = (*plan)->ListTasks(status);
    if (tasks && !tasks->empty()) return tasks->front().ExpectedOutcome;
  }
  return {};
}

std::string Planning::UpdatePlan(const std::string& session_id, const std::string& task_id, const std::string& status,
                                 const std::vector<std::string>& dependencies) {
  return plan::ApplyPlanUpdate(*plans_, session_id,
                               {.task_id = task_id, .status = status, .dependencies = dependencies});
}

std::string Planning::ReadScratchpad() { return scratchpad_ ? scratchpad_->GetSummary() : std::string(); }

std::string Planning::WriteScratchpad(const std::string& name, const std::string& content) {
  // The failure is returned as text because the caller gets a plain string, with no separate error
  // channel.
  if (!scratchpad_) return "Failed to write to scratchpad: no shared scratchpad is available";
  if (auto st = scratchpad_->WriteNote(name, content); !st) {
    return fmt::format("Failed to write to scratchpad: {}", st.error().message());
  }
  return fmt::format("✅ Note '{}' saved to shared scratchpad.", name);
}

base::Result<std::string> Planning::RequestPlanDecision(const base::Context& run_ctx, const std::string& session_id,
                                                        const protocol::Artifact& artifact) {
  auto s = in_.sessions->GetSession(session_id);
  // An empty string means that no question was put: the session is unknown, there is no host to
  // ask, or the flags below rule it out. An error is returned only when the asking itself fails.
  if (!s || !in_.host) return std::string();
  // The test and the mark are one step, so runs of one session at once ask once.
  bool ask = false;
  auto& store = in_.sessions->Store();
  log::Dropped(store.Update(s, [&](session::SessionFields& f) {
    // Once either flag is set, later artifacts of the session raise no question.
    // HandlePlanDecision clears both on "revise", which lets a new version of the plan be asked
    // about again.
    if (f.PlanReviewRequested || f.PlanApproved) return false;
    f.PlanReviewRequested = true;
    ask = true;
    return true;
  }), "session save");
  if (!ask) return std::string();
  std::string question = fmt::format("Implementation plan ready\nArtifact: {}\nPath: {}\nChoose what Quorvane should do next.",
                                     artifact.ID, artifact.Path);
  std::vector<std::string> choices(std::begin(kPlanChoices), std::end(kPlanChoices));
  auto answer = in_.host->AskUserChoice(run_ctx, session_id, question, choices);
  if (!answer) return base::Fail(answer.error());
  // An index outside the four choices, such as -1 or 7, counts as 3, "Save only", so an unexpected
  // answer never approves the plan. The bound 4 and the fallback 3 must follow kPlanChoices if its
  // entries change.
  const int index = (*answer >= 0 && *answer < 4) ? *answer : 3;
  const std::string label(kPlanChoices[index]);
  // Index 0 is "Implement plan", the sole choice that sets the approval; the others are passed on
  // through the message and the returned label.
  if (index == 0) {
    log::Dropped(store.Update(s, [](session::SessionFields& f) {
      f.PlanApproved = true;
      return true;
    }), "session save");
  }
  s->StateHandler().AddMessage(
      protocol::Message{.ID = base::NewUUID(), .Role = "system", .Content = DecisionMessage(artifact.ID, artifact.Path, label)});
  // The message was added after the flag updates, so the session is saved once more to include it.
  log::Dropped(store.Save(s->ID()), "session save");
  return label;
}

void Planning::Handover(const base::Context& run_ctx, const std::string& session_id, const ChatCallback& callback) {
  // A successful ImplementPlan has already told the callback about the new session, so only a
  // failure is reported here, as an assistant message in the planning session.
  auto st = ImplementPlan(run_ctx, session_id, callback);
  if (st || !callback) return;
  callback(ChatUpdate{.SessionID = session_id,
                      .Message = session::ChatMessage{.ID = base::NewUUID(),
                                                      .Role = "assistant",
                                                      .Content = fmt::format("❌ Handover failed: {}", st.error().message()),
                                                      .Timestamp = base::UnixMilli()}});
}

// ---------------------------------------------------------------- decisions

base::Result<std::string> Planning::HandlePlanDecision(const std::string& session_id, const std::string& artifact_id,
                                                       const std::string& path, const std::string& decision) {
  if (session_id.empty()) return base::Fail("session_id is required for plan decision");
  auto s = in_.sessions->GetSession(session_id);
  if (!s) return base::Fail(fmt::format("session {} not found", session_id));
  std::string normalized = NormalizeDecision(decision);
  if (normalized.empty()) return base::Fail(fmt::format("unknown plan decision {}", base::Quote(decision)));
  auto& store = in_.sessions->Store();
  // "save" leaves both flags as they were. "implement" sets the approval; "revise" withdraws an
  // earlier one. Both of these end the pending review.
  if (normalized != "save") {
    log::Dropped(store.Update(s, [&](session::SessionFields& f) {
      f.PlanApproved = normalized == "implement";
      f.PlanReviewRequested = false;
      return true;
    }), "session save");
  }
  s->StateHandler().AddMessage(
      protocol::Message{.ID = base::NewUUID(), .Role = "system", .Content = DecisionMessage(artifact_id, path, normalized)});
  log::Dropped(store.Save(s->ID()), "session save");
  return normalized;
}

// Sets the flag alone and records no decision message, so ApprovedPlanPath finds no path as a
// result of this call. An unknown session is ignored.
void Planning::ApprovePlan(const std::string& session_id) {
  auto s = in_.sessions->GetSession(session_id);
  if (!s) return;
  log::Dropped(in_.sessions->Store().Update(s, [](session::SessionFields& f) {
    f.PlanApproved = true;
    return true;
  }), "session save");
  log::Printf("📥 Plan approved for session {}. Act Mode enabled.", session_id);
}

// ---------------------------------------------------------------- the hand-over

base::Result<HandoverSummary> Planning::GenerateHandover(const base::Context& ctx, const std::string& session_id) {
  auto s = in_.sessions->GetSession(session_id);
  if (!s) return base::Fail(fmt::format("session '{}' not found", session_id));
  auto messages = s->StateHandler().GetMessages();
  if (messages.empty()) return base::Fail("no messages in planning session");
  std::string transcript = HandoverTranscript(messages);
  // A session can hold messages and still yield an empty transcript; it fails here, before the
  // model is called.
  if (transcript.empty()) return base::Fail("no meaningful messages in planning session");

  std::vector<plan::TaskItem> tasks;
  // A plan that cannot be opened leaves the task list empty and does not stop the hand-over.
  if (auto p = plans_->ForSession(session_id)) tasks = (*p)->GetTasks();
  auto todos = s->Fields().Todos.value_or(std::vector<protocol::Todo>{});
  // Without the model's summary the implementation session still gets the plan the
  // user approved, whole.
  auto fallback = [&] {
    std::vector<std::string> files;
    if (auto tracker = SessionFilesOf(s)) files = tracker->Files().GetFiles();
    HandoverSummary out = FallbackHandover(files, tasks, todos);
    const std::string path = ApprovedPlanPath(messages);
    // A missing, unreadable or blank plan adds nothing, so the heading never appears without text
    // beneath it.
    if (std::string plan = ApprovedPlanText(in_.workspace, path); !base::IsBlank(plan)) {
      out.Implementation += fmt::format("\n\nThe approved plan (`{}`):\n\n{}", path, base::TrimSpace(plan));
    }
    return out;
  };

  auto main = in_.providers->Main();
  provider::ChatRequest req;
  req.Model = main.record.Model;
  req.MaxTokens = kHandoverMaxTokens;
  req.Messages.push_back({.Role = "user", .Content = HandoverPrompt(transcript, tasks, todos)});
  auto reply = main.provider->Chat(ctx, req);
  if (!reply) {
    log::Printf("[Handover] LLM call failed: {}, using fallback", reply.error().message());
    return fallback();
  }
  auto summary = ParseHandoverReply(reply->Content);
  if (!summary) {
    log::Printf("[Handover] Failed to parse LLM response: {}, using fallback", summary.error().message());
    return fallback();
  }
  // The to-dos are computed from the session's own list and tasks, replacing whatever the decoded
  // reply held, so carried work does not depend on the model repeating it.
  summary->MigratedTodos = CarryOverTodos(todos, tasks);
  log::Printf("[Handover] Generated summary: {} discoveries, {} files, {} todos", summary->Discoveries.size(),
              summary->RelevantFiles.size(), summary->MigratedTodos.size());
  return summary;
}

base::Status Planning::ImplementPlan(const base::Context& ctx, const std::string& session_id,
                                     const ChatCallback& callback) {
  // The summary comes first, so a failure here returns before any new session is created or the
  // main session changes.
  auto summary = GenerateHandover(ctx, session_id);
  if (!summary) return base::Fail(base::Error::Wrap("handover generation failed", summary.error()));
  auto next = in_.sessions->CreateSession();
  log::Dropped(in_.sessions->Store().Update(next, [&](session::SessionFields& f) {
    f.Todos = summary->MigratedTodos;
    return true;
  }), "session save");
  const std::string text = HandoverText(*summary);
  // The same text goes into the new session's history, for the model, and into the callback's
  // message, for the user.
  next->StateHandler().AddMessage(protocol::Message{.Role = "system", .Content = text});
  // The new session has no mode of its own yet: it starts in the first mode ("code").
  SetMainSessionID(next->ID());
  // The client that hears of the new session finds its file written.
  in_.sessions->Store().Flush();
  if (callback) {
    callback(ChatUpdate{
        .SessionID = next->ID(),
        .Message = session::ChatMessage{
            .ID = next->ID(),
            .Role = "assistant",
            .Content = fmt::format(
                "🚀 **Implementation Session Started**\n\n{}\n\n---\n*Carried over {} todos from planning. Ready to code!*",
                text, summary->MigratedTodos.size()),
            .Timestamp = 0}});
  }
  log::Printf("[Handover] Implementation session {} created from plan session {}", next->ID(), session_id);
  return {};
}

}  // namespace quorvane::agent
