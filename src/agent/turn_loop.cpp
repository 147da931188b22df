#include "agent/turn_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "agent/gate/classify.hpp"
#include "agent/gate/loop_detector.hpp"
#include "agent/gate/sanitize.hpp"
#include "agent/progress.hpp"
#include "agent/session/artifacts.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "protocol/context_values.hpp"
#include "provider/error_translation.hpp"
#include "provider/hosted_usage.hpp"
#include "provider/network_events.hpp"

namespace quorvane::agent {

namespace {

namespace log = base::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReportRequest =
    "You have not provided a final summary or result. Please provide a clear report of your findings and complete "
    "the task as requested.";
constexpr std::string_view kUrgentRequest =
    "You have spent a significant amount of time 'thinking' without producing any visible output or tool calls. "
    "Please stop over-analyzing and immediately provide a concise report of your progress or take the next concrete "
    "action to resolve the user's request.";
constexpr std::string_view kFallbackAnswer =
    "The run ended without a visible final response from the model. No additional tool work is pending, and the "
    "session has been completed.";
constexpr std::string_view kSoftNudge =
    "[SYSTEM NUDGE] You have already produced a substantial visible result or reached the planned exploration "
    "budget. Stop opening more files unless a critical fact is missing. Provide the user a final answer now.";
constexpr std::string_view kBudgetStopped =
    "Run stopped after budget limit. The agent reached its internal exploration budget and returned the latest "
    "available result.";
constexpr std::string_view kFastPathPrompt =
    "\n\n[SIMPLE WORK RUNTIME MODE]\nThis user request is classified as a simple bounded edit or direct action. "
    "Planning tools are unavailable. Do the smallest concrete action now: read the target file if needed, use "
    "replace_file_content for existing files or write_file for new files, then stop with a brief result. Do not ask "
    "for plan approval.";
constexpr std::string_view kPlanModePrompt =
    "\n\n[PLAN MODE CONSTRAINT]\nYou are in read-only mode for exploration and planning. You can use search and read "
    "tools, but avoid making any file changes or executing destructive commands. When the user asks for an "
    "implementation plan or plan of work, finish by calling submit_plan with the full markdown plan. Do not use "
    "write_file for implementation plans. Do not create Hub tasks with create_task/add_subtask/update_plan unless the "
    "user explicitly asks to create tasks or has chosen a Create tasks action.";
constexpr std::string_view kHubTaskPrompt =
    "\n\n[HUB TASK CREATION REQUIRED]\nThe user explicitly requested persistent Hub/Kanban tasks. After gathering "
    "the minimum necessary context, you MUST call create_task for each concrete Hub Task you intend to create. A "
    "written promise or markdown list is not enough. If you submit an implementation plan first, continue by "
    "creating the requested Hub Tasks unless the user explicitly asked for a plan-only response. Do not mark the "
    "request complete until at least one create_task call has succeeded or you clearly report why no Hub Task can "
    "be created.";
constexpr size_t kDisplayResultMax = 1000;
constexpr int64_t kHardStopStreak = 5;

std::string ElapsedText(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", (s / 60) % 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

std::optional<base::Json> ParseObject(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

std::string TextField(const base::Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto it = obj.find(std::string(k));
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string CleanPath(std::string_view p) {
  return std::filesystem::path(std::string(p)).lexically_normal().generic_string();
}

// The read_file target of a call: the first non-blank text of path, file, TargetFile
// and AbsolutePath, cleaned.
std::string ReadFileTarget(std::string_view args) {
  auto obj = ParseObject(args);
  if (!obj) return {};
  for (std::string_view k : {"path", "file", "TargetFile", "AbsolutePath"}) {
    auto it = obj->find(std::string(k));
    if (it != obj->end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty()) {
      return CleanPath(base::TrimSpace(it->get<std::string>()));
    }
  }
  return {};
}

bool IsRetryable(const base::Error& e) { return provider::isRetryableNetworkError(e); }

// One run of Chat.
class Run {
 public:
  Run(const TurnLoopDeps& d, const ChatRequestInput& req, const ChatCallback& cb)
      : d_(d), req_(req), cb_(cb), progress_(ProgressInputs{}) {}

  base::Status Go(const base::Context& caller_ctx);

 private:
  struct Turn {
    std::string id;
    session::ChatMessage msg;
    std::vector<protocol::ToolUseBlock> calls;
    std::vector<protocol::ThinkingBlock> thinking;
    std::string content;
    std::string reasoning;
    provider::Usage usage;
    int64_t reasoning_chunks = 0;
    int64_t streamed_out = 0;
    int64_t estimate = 0;
    int64_t context_used = 0;
    int64_t context_max = 0;
    bool fast_path = false;
  };

  void Emit(ChatValue v) const {
    if (cb_) cb_(v);
  }
  void SendMessage(const session::ChatMessage& m) const {
    session::ChatMessage copy = m;
    if (copy.RunID.empty()) copy.RunID = run_id_;
    ChatUpdate u{.SessionID = req_.SessionID, .RunID = copy.RunID, .Message = std::move(copy)};
    Emit(std::move(u));
  }
  void Notice(std::string text, bool with_run_id) const {
    session::ChatMessage m{.ID = base::NewUUID(), .Role = "assistant", .Content = std::move(text),
                           .Timestamp = base::UnixMilli()};
    if (with_run_id) m.RunID = run_id_;
    ChatUpdate u{.SessionID = req_.SessionID, .RunID = with_run_id ? run_id_ : std::string(), .Message = std::move(m)};
    Emit(std::move(u));
  }
  void Title(const std::string& t) const {
    if (d_.set_terminal_title) d_.set_terminal_title(t);
  }
  void AddHistory(protocol::Message m) const { sess_->StateHandler().AddMessage(std::move(m)); }
  void AddUserText(std::string_view text) const {
    AddHistory(protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = std::string(text)});
  }
  std::string Describe(const protocol::ToolUseBlock& c) const {
    if (d_.view) return d_.view->FormatToolCall(c.Name, c.Input.text);
    return c.Name;
  }
  HookOutcome Hook(const std::string& event, const base::Json& payload) const {
    if (!d_.hooks) return {};
    return d_.hooks(ctx_, event, payload);
  }
  void AppendMemory(const std::string& text, const char* failure) const {
    if (!d_.append_session_memory) return;
    auto st = d_.append_session_memory(req_.SessionID, run_id_, "assistant_final", text);
    if (!st) log::Printf("{}", fmt::format(fmt::runtime(failure), st.error().message()));
  }

  void AskWorkspaceTrust();
  void ProvisionalPlan();
  base::Status SlashCommand(bool& handled);
  base::Status RunTurn(bool& done);
  base::Status CallModel(Turn& t, const provider::ChatRequest& request);
  // The usage record of a turn: who and what it is for (the quote before the model call
  // and the report after it name the same).
  provider::UsageEvent TurnUsage(const Turn& t) const;
  base::Status ToolBatch(Turn& t, bool& done);
  base::Status EndWithoutCalls(Turn& t, const std::vector<protocol::Message>& before, bool& done);
  void SyntheticFinal(std::string_view reason);
  base::Result<std::string> TurnLoopTool(const protocol::ToolUseBlock& c, bool& handled);
  std::string RepeatedRead(const protocol::ToolUseBlock& c);

  const TurnLoopDeps& d_;
  const ChatRequestInput& req_;
  const ChatCallback& cb_;
  base::Context ctx_;
  session::SessionPtr sess_;
  std::string run_id_;
  bool plan_mode_ = false;
  int64_t turn_ = 0;
  int64_t limit_ = 50;
  int64_t tokens_in_ = 0;
  int64_t tokens_out_ = 0;
  int64_t batches_ = 0;
  int64_t loop_streak_ = 0;
  int64_t predicted_ = 0;
  bool soft_given_ = false;
  bool completion_boundary_ = false;
  std::string last_draft_;
  bool hub_request_ = false;
  int64_t hub_created_ = 0;
  Clock::time_point start_ = Clock::now();
  std::map<std::string, int64_t> reads_;
  std::set<std::string> nudged_;
  ProgressReporter progress_;
  gate::LoopDetector detector_;
};

base::Status Run::Go(const base::Context& caller_ctx) {
  Title("✦ Working…");
  struct TitleGuard {
    const Run* r;
    ~TitleGuard() { r->Title("◇ Ready"); }
  } title_guard{this};

  run_id_ = req_.RunID.empty() ? "run-" + base::NewUUID() : req_.RunID;
  plan_mode_ = req_.PlanMode || (d_.is_plan_artifact_request && d_.is_plan_artifact_request(req_.Content));
  limit_ = EffectiveMaxTurns(req_.MaxTurns);
  hub_request_ = d_.is_hub_task_request && d_.is_hub_task_request(req_.Content);

  auto [run_ctx, cancel] = base::WithCancel(caller_ctx);
  std::function<void()> unregister;
  if (d_.register_abort) {
    auto shared_cancel = std::make_shared<base::CancelFunc>(std::move(cancel));
    unregister = d_.register_abort(req_.SessionID, run_id_, [shared_cancel] { (*shared_cancel)(); });
  }
  struct Unregister {
    std::function<void()>& f;
    ~Unregister() {
      if (f) f();
    }
  } unregister_guard{unregister};

  ProgressInputs pin;
  pin.session_id = req_.SessionID;
  pin.run_id = run_id_;
  pin.active_mode_slug = d_.active_mode_slug;
  pin.emit = [this](const protocol::TaskProgress& p) { Emit(p); };
  pin.session_todos = [this]() -> std::vector<protocol::Todo> {
    auto s = d_.sessions->GetSession(req_.SessionID);
    if (!s) return {};
    auto f = s->Fields();
    return f.Todos ? *f.Todos : std::vector<protocol::Todo>{};
  };
  progress_ = ProgressReporter(std::move(pin));
  progress_.State().task_name = TaskNameFor(req_.Content);

  // Provider requests of the run carry its names, and their network events reach the
  // clients as agent events.
  base::Context net_ctx =
      provider::WithProviderNetworkMetadata(run_ctx, d_.provider_name, d_.model, req_.SessionID, run_id_);
  if (d_.emit_event) {
    net_ctx = provider::WithProviderNetworkObserver(
        net_ctx, [emit = d_.emit_event, session_id = req_.SessionID](const provider::ProviderNetworkEvent& e) {
          emit(e.Type, session_id, e.Payload());
        });
  }
  ctx_ = protocol::WithRunID(protocol::WithSessionID(net_ctx, req_.SessionID), run_id_);
  ctx_ = ctx_.WithValue(ChatCallbackKey(), cb_);

  sess_ = d_.sessions->GetSession(req_.SessionID);
  if (!sess_) return base::Fail(fmt::format("session '{}' not found. Type /new to start.", req_.SessionID));

  AskWorkspaceTrust();

  if (d_.hooks) {
    base::Json payload = {{"prompt", req_.Content}, {"mode", plan_mode_}};
    auto h = Hook("TaskCreated", payload);
    if (h.error) {
      session::ChatMessage m{.ID = "veto-" + req_.SessionID, .Role = "assistant",
                             .Content = fmt::format("🛑 **Task Rejected by Policy Hook**\n\n{}", h.error->message()),
                             .Timestamp = base::UnixMilli()};
      Emit(ChatUpdate{.SessionID = req_.SessionID, .Message = std::move(m)});
      return std::unexpected(*h.error);
    }
    if (!h.warning.empty()) log::Printf("⚠️ TaskCreated Hook Warning: {}", h.warning);
  }

  if (!req_.Content.empty()) {
    if (d_.clear_skill_scope) d_.clear_skill_scope(req_.SessionID);
    bool handled = false;
    auto st = SlashCommand(handled);
    if (handled) return st;
    // The stored text carries the attached files; the chat view shows the prompt as written.
    std::string id = base::NewUUID();
    AddHistory(protocol::Message{
        .ID = id, .Role = "user", .Content = req_.Content + AttachedFilesManifest(req_.ContextFiles), .Via = req_.Via});
    SendMessage(session::ChatMessage{.ID = id, .Role = "user", .Content = req_.Content,
                                     .Timestamp = base::UnixMilli(), .RunID = run_id_, .Via = req_.Via,
                                     .ContextFiles = req_.ContextFiles});
    ProvisionalPlan();
  }

  while (turn_ < limit_) {
    if (ctx_.Done()) {
      auto err = *ctx_.Err();
      log::Printf("[Agent] Chat loop aborted: {}", err.message());
      return std::unexpected(err);
    }
    ++turn_;
    bool done = false;
    auto st = RunTurn(done);
    if (!st) return st;
    if (done) break;
  }
  if (!progress_.State().finished) SyntheticFinal("turn limit reached without terminal assistant response");
  if (d_.hooks) {
    log::Printf("🏁 Triggering Session Conclusion hooks...");
    base::Json payload = base::Json::object();
    if (auto last = sess_->StateHandler().GetLastMessage()) payload["last_message"] = last->Content;
    (void)Hook("TaskCompleted", payload);
  }
  return {};
}

void Run::ProvisionalPlan() {
  if (!gate::IsComplexTaskRequest(req_.Content)) return;
  auto milestones = gate::ProvisionalMilestonesForRequest(req_.Content);
  if (milestones.empty()) return;
  auto& s = progress_.State();
  ++s.sequence;
  s.checklist_source = "provisional";
  s.steps = std::move(milestones);
  s.summary = "Planning task";
  s.mode = "planning";
  // Straight to the callback: the card's first look, before the reporter has a say.
  Emit(protocol::TaskProgress{.SessionID = req_.SessionID,
                              .RunID = run_id_,
                              .TurnID = run_id_,
                              .Sequence = s.sequence,
                              .SegmentID = run_id_ + "-provisional-plan",
                              .Event = "provisional_plan",
                              .TaskName = s.task_name,
                              .Status = gate::ProvisionalStatusForRequest(req_.Content),
                              .Summary = s.summary,
                              .Mode = s.mode,
                              .Steps = s.steps,
                              .ChecklistSource = s.checklist_source,
                              .IsActive = true,
                              .ToolCount = s.tool_count,
                              .TokenCount = s.token_count});
}

void Run::AskWorkspaceTrust() {
  if (!d_.trust || !d_.repository_programs || !d_.ask) return;
  std::vector<std::string> waiting;
  std::vector<std::filesystem::path> scripts;
  for (const auto& program : d_.repository_programs()) {
    std::filesystem::path p(program);
    std::filesystem::path abs = p.is_absolute() ? p : d_.trust->Workspace() / p;
    std::error_code ec;
    bool is_file = std::filesystem::is_regular_file(abs, ec);
    bool approved = is_file ? d_.trust->CheckScript(abs).has_value() : d_.trust->IsTrusted();
    if (approved) continue;
    waiting.push_back(program);
    if (is_file) scripts.push_back(abs);
  }
  if (waiting.empty()) return;
  std::string question = fmt::format(
      "This workspace ({}) is not trusted. These programs from the repository would run on your machine:\n\n",
      d_.trust->Workspace().string());
  for (const auto& w : waiting) {
    question += fmt::format("• {}\n", w);
    if (d_.program_details) {
      for (const auto& line : d_.program_details(w)) question += fmt::format("    {}\n", line);
    }
  }
  question += "\nTrust this workspace and allow them?";
  auto answer = d_.ask(req_.SessionID, question, {"Yes", "No"});
  if (!answer) {
    log::Printf("⚠️ Workspace trust question failed: {}", answer.error().message());
    return;
  }
  if (*answer != 0) {
    log::Printf("Workspace not trusted; repository programs stay skipped");
    return;
  }
  if (auto st = d_.trust->Trust(scripts); !st) {
    log::Printf("⚠️ Failed to record workspace trust: {}", st.error().message());
    return;
  }
  if (d_.on_trusted) d_.on_trusted();
}

base::Status Run::SlashCommand(bool& handled) {
  const std::string& p = req_.Content;
  if (!base::StartsWith(p, "/")) return {};
  if (base::StartsWith(p, "/model")) {
    handled = true;
    std::string arg(base::TrimSpace(std::string_view(p).substr(6)));
    std::string answer = d_.model_command ? d_.model_command(arg)
                                          : std::string("❌ Model switching is not available in this session.");
    Notice(answer, false);
    return {};
  }
  if (p == "/implement" || base::StartsWith(p, "/implement ")) {
    handled = true;
    Notice("🔄 Generating implementation handover from planning session...", false);
    Notice("❌ Handover failed: plan hand-over is not available", false);
    return {};
  }
  if (d_.workflow_command) {
    handled = d_.workflow_command(ctx_, req_.SessionID, p,
                                  [this](std::string text, bool with_run_id) { Notice(std::move(text), with_run_id); });
  }
  return {};
}

base::Status Run::RunTurn(bool& done) {
  Turn t;
  t.id = fmt::format("{}-turn-{}", run_id_, turn_);
  t.msg = session::ChatMessage{.ID = base::NewUUID(), .Role = "assistant", .Timestamp = base::UnixMilli(),
                               .IsStreaming = true, .RunID = run_id_, .TurnID = t.id, .Sequence = turn_,
                               .SegmentID = t.id + "-assistant",
                               .Metadata = session::TaskMetadata{.TokensIn = tokens_in_, .TokensOut = tokens_out_,
                                                                 .ContextLimit = d_.max_tokens}};
  SendMessage(t.msg);

  t.fast_path = d_.is_simple_fast_path && d_.is_simple_fast_path(req_.Content);

  std::string base_prompt = d_.system_prompt;
  if (t.fast_path) base_prompt += kFastPathPrompt;
  if (hub_request_) base_prompt += kHubTaskPrompt;
  if (!d_.custom_instructions.empty()) base_prompt += "\n\n[USER CUSTOM INSTRUCTIONS]\n" + d_.custom_instructions;
  if (plan_mode_) base_prompt += kPlanModePrompt;

  std::vector<protocol::Tool> tools;
  if (d_.executor) {
    for (const auto& def : d_.executor->GetDefinitions()) {
      if (t.fast_path && d_.is_fast_path_planning_tool && d_.is_fast_path_planning_tool(def.Name)) continue;
      if (d_.tool_allowed && !d_.tool_allowed(def.Name)) continue;
      tools.push_back(tools::ToProtocolTool(def));
    }
  }

  auto history = sess_->StateHandler().TakeSnapshot();
  ManagedContext managed{.messages = history.messages, .system_prompt = base_prompt};
  if (d_.manage_context) {
    auto r = d_.manage_context(ctx_, history.messages, base_prompt);
    if (!r) {
      log::Printf("[Agent] Warning: Context management failed: {}", r.error().message());
    } else {
      managed = std::move(*r);
    }
  }
  // Only a history the manager changed is written back: an unchanged one would cost a
  // save of the session on every turn.
  if (managed.messages != history.messages) sess_->StateHandler().SetMessages(managed.messages);
  t.context_used = managed.tokens_used;
  t.context_max = managed.token_max;
  if (managed.condensed || managed.truncated) {
    protocol::ContextCompactionEvent ev;
    ev.SessionID = req_.SessionID;
    ev.RunID = run_id_;
    ev.Event = managed.condensed ? "context_condensed" : "context_truncated";
    ev.TokensBefore = managed.tokens_before;
    ev.TokensAfter = managed.tokens_used;
    ev.TokensMax = managed.token_max;
    ev.Percentage = managed.percentage;
    ev.Summary = managed.summary;
    ev.Timestamp = base::UnixMilli();
    Emit(ev);
  }
  if (managed.condensed) {
    session::ChatMessage m{.ID = base::NewUUID(), .Role = "system",
                           .Content = "**Context Compacted**: History summarized via Vidado Vedovi to save tokens.",
                           .Timestamp = base::UnixMilli()};
    Emit(ChatUpdate{.SessionID = req_.SessionID, .Message = std::move(m)});
  }

  std::string system_prompt = managed.system_prompt;
  if (d_.build_system_prompt) {
    system_prompt = d_.build_system_prompt(ctx_, PromptInputs{.session_id = req_.SessionID, .run_id = run_id_,
                                                              .prompt = req_.Content, .via = req_.Via,
                                                              .plan_mode = plan_mode_, .fast_path = t.fast_path,
                                                              .base_prompt = managed.system_prompt});
  }

  provider::ChatRequest request;
  request.Model = d_.model;
  request.Messages = gate::SanitizeMessages(managed.messages, d_.model);
  request.MaxTokens = d_.max_tokens;
  request.Temperature = d_.temperature;
  request.TopP = d_.top_p;
  request.Tools = std::move(tools);
  request.SystemPrompt = system_prompt;
  t.estimate = static_cast<int64_t>(system_prompt.size() / 4);
  for (const auto& m : request.Messages) t.estimate += static_cast<int64_t>(m.Content.size() / 4);
  tokens_in_ += t.estimate;

  auto st = CallModel(t, request);
  if (!st) return st;

  std::string visible = VisibleAssistantContent(t.content);
  if (!t.calls.empty()) {
    t.msg.Metadata->RunPhase = "intermediate";
    if (SubstantialVisibleDraft(visible)) last_draft_ = visible;
    SendMessage(t.msg);
  }
  if (d_.loop_detection && !visible.empty()) {
    if (auto c = detector_.CheckContent(visible); !c) {
      log::Printf("🛑 Behavioral Loop Detected: {}", c.error().message());
      progress_.Report("", "Loop warning: repeated narration; changing strategy.");
    }
  }
  auto before = sess_->StateHandler().GetMessages();
  AddHistory(protocol::Message{.ID = t.msg.ID, .Role = "assistant", .Content = visible,
                               .ReasoningContent = t.reasoning, .ToolUse = t.calls, .Thinking = t.thinking});
  if (!t.calls.empty()) return ToolBatch(t, done);
  return EndWithoutCalls(t, before, done);
}

provider::UsageEvent Run::TurnUsage(const Turn& t) const {
  provider::UsageEvent e;
  e.SessionID = req_.SessionID;
  e.RunID = run_id_;
  e.TurnID = t.id;
  e.Provider = d_.provider_name;
  e.Model = d_.model;
  e.KeySource = d_.usage->KeySource(d_.provider_name);
  e.Operation = std::string(req_.Via == "subtask" ? provider::kUsageOperationWorker : provider::kUsageOperationChat);
  return e;
}

base::Status Run::CallModel(Turn& t, const provider::ChatRequest& request) {
  int64_t empty_deltas = 0;
  int64_t stutters = 0;
  std::string last_reasoning;
  bool first_send = true;
  Clock::time_point last_send{};
  size_t last_len = 0;
  auto cost = [&](int64_t cached) {
    return d_.usage ? d_.usage->CalculateCost(d_.provider_name, d_.model, tokens_in_, tokens_out_, cached) : 0.0;
  };

  auto on_chunk = [&](const provider::StreamChunk& c) -> base::Status {
    switch (c.Type) {
      case provider::ChunkKind::kContentBlockDelta: {
        if (c.Delta.empty() && c.ReasoningDelta.empty()) {
          ++empty_deltas;
          if (empty_deltas > 10) {
            log::Printf("⚠️ Too many empty deltas ({}), possible loop detected", empty_deltas);
            return {};
          }
        } else {
          empty_deltas = 0;
        }
        std::string_view text = provider::AnswerText(c);
        t.content += text;
        t.msg.Content += text;
        t.msg.IsStreaming = true;
        if (!c.ReasoningDelta.empty()) {
          stutters = c.ReasoningDelta == last_reasoning ? stutters + 1 : 0;
          last_reasoning = c.ReasoningDelta;
          if (stutters > 50) {
            log::Printf("⚠️ Stutter loop detected in reasoning, forcing completion");
            return base::Fail("reasoning stutter detected - model is stuck in a repetitive loop");
          }
          t.reasoning += c.ReasoningDelta;
          t.msg.Reasoning += c.ReasoningDelta;
          ++t.reasoning_chunks;
          if (t.reasoning_chunks > 1000) {
            log::Printf("⚠️ Max reasoning chunks exceeded ({}), forcing completion", t.reasoning_chunks);
            return base::Fail("reasoning limit exceeded - agent may be stuck in thought loop");
          }
        }
        if (!c.Delta.empty()) {
          int64_t est = static_cast<int64_t>(c.Delta.size() / 4);
          if (est == 0) est = 1;
          t.streamed_out += est;
          tokens_out_ += est;
          t.msg.Metadata->TokensOut = tokens_out_;
          if (d_.usage) t.msg.Metadata->TotalCost = cost(0);
        }
        auto now = Clock::now();
        bool due = first_send || base::Contains(c.Delta, "<thinking>") || base::Contains(c.Delta, "</thinking>") ||
                   now - last_send >= std::chrono::milliseconds(50);
        if (due && t.msg.Content.size() > last_len) {
          SendMessage(t.msg);
          first_send = false;
          last_send = now;
          last_len = t.msg.Content.size();
        }
        return {};
      }
      case provider::ChunkKind::kToolUse:
        if (c.ToolUse) {
          t.calls.push_back(*c.ToolUse);
          t.msg.ToolCalls.push_back(session::ToolCallInfo{.ID = c.ToolUse->ID, .Name = c.ToolUse->Name,
                                                          .Arguments = c.ToolUse->Input.text,
                                                          .Timestamp = base::UnixMilli()});
          t.msg.Metadata->RunPhase = "intermediate";
          SendMessage(t.msg);
        }
        return {};
      case provider::ChunkKind::kUsage:
        if (c.Usage) {
          const auto& u = *c.Usage;
          if (u.InputTokens > 0) t.usage.InputTokens = u.InputTokens;
          if (u.OutputTokens > 0) t.usage.OutputTokens = u.OutputTokens;
          if (u.CachedInputTokens > 0) t.usage.CachedInputTokens = u.CachedInputTokens;
          if (u.CacheCreationTokens > 0) t.usage.CacheCreationTokens = u.CacheCreationTokens;
          if (u.ReasoningOutputTokens > 0) t.usage.ReasoningOutputTokens = u.ReasoningOutputTokens;
        }
        return {};
      case provider::ChunkKind::kThinkingBlock:
        if (c.Thinking) t.thinking.push_back(*c.Thinking);
        return {};
      case provider::ChunkKind::kMessageDelta:
      case provider::ChunkKind::kMessageStop:
        t.msg.IsStreaming = false;
        if (!base::TrimSpace(t.msg.Content).empty() || !t.msg.ToolCalls.empty()) SendMessage(t.msg);
        return {};
    }
    return {};
  };

  // Metered calls ask the hosted-usage service first; a refusal ends the run before
  // the model is called.
  std::string reservation;
  if (d_.usage) {
    provider::UsageEvent quote = TurnUsage(t);
    quote.InputTokens = t.estimate;
    quote.OutputTokens = std::max<int64_t>(1, d_.max_tokens);
    auto r = provider::preflightVornHostedUsage(ctx_, quote);
    if (!r) {
      log::Printf("⚠️ Quorvane hosted usage preflight rejected: {}", r.error().message());
      progress_.Report("", r.error().message(), {}, 0, 0, "ERROR");
      return std::unexpected(r.error());
    }
    reservation = std::move(*r);
  }

  auto st = d_.provider->ChatStream(ctx_, request, on_chunk);
  if (!st && !ctx_.Done() && IsRetryable(st.error())) {
    log::Printf("Streaming interrupted by retryable network error, retrying turn without streaming: {}",
                st.error().message());
    progress_.Report("", "Network stream interrupted. Retrying with stable non-streaming request...", {}, 0, 0,
                     "RUNNING");
    auto resp = d_.provider->Chat(ctx_, request);
    if (!resp) {
      log::Printf("Stable non-streaming retry failed after stream interruption: {}", resp.error().message());
    } else {
      t.content = resp->Content;
      t.reasoning.clear();
      t.calls = resp->ToolCalls;
      t.thinking = resp->Thinking;
      t.usage = resp->Usage;
      if (resp->Usage.OutputTokens > 0) {
        tokens_out_ += resp->Usage.OutputTokens - t.streamed_out;
        t.streamed_out = resp->Usage.OutputTokens;
      }
      t.msg.Content = t.content;
      t.msg.Reasoning.clear();
      t.msg.ToolCalls.clear();
      for (const auto& c : t.calls) {
        t.msg.ToolCalls.push_back(session::ToolCallInfo{.ID = c.ID, .Name = c.Name, .Arguments = c.Input.text,
                                                        .Timestamp = base::UnixMilli()});
      }
      t.msg.IsStreaming = false;
      t.msg.Metadata->TokensOut = tokens_out_;
      if (d_.usage) t.msg.Metadata->TotalCost = cost(resp->Usage.CachedInputTokens);
      SendMessage(t.msg);
      st = {};
    }
  }
  if (!st) {
    log::Printf("Streaming error: {}", st.error().message());
    std::string text = provider::TranslateError(st.error());
    t.msg.Content += "\n\n" + text;
    t.msg.IsStreaming = false;
    SendMessage(t.msg);
    progress_.Report("", text, {}, 0, 0, "ERROR");
    return st;
  }

  // Usage accounting.
  provider::UsageEvent ev = d_.usage ? TurnUsage(t) : provider::UsageEvent{};
  ev.Source = std::string(provider::kUsageSourceEstimated);
  ev.InputTokens = t.estimate;
  if (t.usage.InputTokens > 0 || t.usage.OutputTokens > 0) {
    if (t.usage.InputTokens > 0) {
      tokens_in_ += t.usage.InputTokens - t.estimate;
      ev.InputTokens = t.usage.InputTokens;
    }
    if (t.usage.OutputTokens > 0 && t.usage.OutputTokens != t.streamed_out) {
      tokens_out_ += t.usage.OutputTokens - t.streamed_out;
      t.streamed_out = t.usage.OutputTokens;
    }
    ev.Source = std::string(provider::kUsageSourceActual);
  }
  int64_t reasoning_tokens = t.usage.ReasoningOutputTokens;
  if (reasoning_tokens == 0 && !t.reasoning.empty()) reasoning_tokens = static_cast<int64_t>(t.reasoning.size() / 4);
  if (d_.usage) {
    ev.ReservationID = reservation;
    ev.OutputTokens = t.streamed_out;
    ev.CachedInputTokens = t.usage.CachedInputTokens;
    ev.CacheCreationTokens = t.usage.CacheCreationTokens;
    ev.ReasoningOutputTokens = reasoning_tokens;
    ev.ContextTokens = t.context_used;
    ev.ContextWindow = t.context_max;
    ev.EstimatedCostUSD =
        d_.usage->CalculateCost(d_.provider_name, d_.model, ev.InputTokens, ev.OutputTokens, ev.CachedInputTokens);
    ev.Timestamp = base::UnixMilli();
    auto snap = d_.usage->Track(ev);
    (void)d_.sessions->Update(sess_, [&](session::SessionFields& f) {
      f.TotalCost = snap.EstimatedCostUSD;
      return false;
    });
    t.msg.Metadata->TokensIn = tokens_in_;
    t.msg.Metadata->TokensOut = tokens_out_;
    t.msg.Metadata->TotalCost = snap.EstimatedCostUSD;
    if (!base::TrimSpace(t.msg.Content).empty() || !t.msg.ToolCalls.empty()) SendMessage(t.msg);
    Emit(ChatUpdate{.SessionID = req_.SessionID, .RunID = run_id_, .Usage = std::move(snap)});
    if (auto rep = provider::reportVornHostedUsage(ctx_, ev); !rep) {
      log::Printf("⚠️ Quorvane hosted usage rejected: {}", rep.error().message());
      progress_.Report("", rep.error().message(), {}, 0, 0, "ERROR");
      return rep;
    }
  }
  return {};
}

std::string Run::RepeatedRead(const protocol::ToolUseBlock& c) {
  if (c.Name != "read_file") return {};
  std::string target = ReadFileTarget(c.Input.text);
  if (target.empty()) return {};
  int64_t n = ++reads_[target];
  if (n > 3 && nudged_.insert(target).second) {
    return fmt::format(
        "[SYSTEM NUDGE] You have read `{}` {} times in this run. Stop rereading the same file unless you need a "
        "specific missing line range. Synthesize findings from the information already gathered and provide the "
        "user a concise visible update or final report.",
        target, n);
  }
  return {};
}

base::Result<std::string> Run::TurnLoopTool(const protocol::ToolUseBlock& c, bool& handled) {
  handled = true;
  const std::string& name = c.Name;
  if (name == "read_scratchpad") return std::string();
  if (name == "write_scratchpad") return std::string("Failed to write to scratchpad: no shared scratchpad is available");
  if (name == "subagent") return std::string("Failed to spawn worker: no worker orchestrator is available");
  if (name == "submit_plan") return base::Fail("plan submission is not available");
  if (name == "update_plan") {
    auto obj = ParseObject(c.Input.text);
    if (!obj) return base::Fail("failed to decode update_plan arguments: arguments are not a JSON object");
    return std::string("Failed to update plan status: no plan manager is available");
  }
  if (name == "update_todos") {
    auto parsed = base::json::Parse(c.Input.text);
    if (!parsed) return std::unexpected(parsed.error());
    struct Args {
      std::vector<protocol::Todo> todos;
    };
    base::json::Reader r;
    std::vector<protocol::Todo> todos;
    if (!parsed->is_object()) return base::Fail("failed to decode update_todos arguments: not a JSON object");
    r.Field(*parsed, "todos", todos);
    if (!r.ok()) return std::unexpected(r.status().error());
    if (!d_.view) return base::Fail("the to-do list is not available");
    auto view = d_.view->UpdateTodos(req_.SessionID, std::move(todos));
    progress_.State().todo_view = view;
    progress_.State().checklist_source = "todo";
    progress_.Report("task_progress", "Updated task checklist");
    return std::string("Task list updated successfully.");
  }
  if (name == "task_boundary") {
    auto obj = ParseObject(c.Input.text);
    if (!obj) return base::Fail("failed to decode task_boundary arguments: arguments are not a JSON object");
    auto text = [&](const char* k) {
      std::string v = TextField(*obj, {k});
      return v == "%SAME%" ? std::string() : v;
    };
    std::string task_name = text("TaskName"), mode = text("Mode"), summary = text("TaskSummary"),
                status = text("TaskStatus");
    if (!task_name.empty()) progress_.State().task_name = task_name;
    if (!mode.empty()) {
      std::string lower = base::ToLower(mode);
      std::string slug = lower == "execution" ? "code" : lower == "verification" ? "test"
                         : lower == "planning"  ? "architect"
                                                : lower;
      if (d_.set_mode) d_.set_mode(slug);
      log::Printf("🔄 Mode switched via task_boundary: {} (agent mode: {})", mode, slug);
    }
    if (!summary.empty()) progress_.State().summary = summary;
    std::string m = base::ToLower(base::TrimSpace(mode)), s = base::ToLower(base::TrimSpace(status));
    if (base::Contains(s, "completed") ||
        ((m == "verification" || m == "completed") && (base::Contains(s, "documented") || base::Contains(s, "done")))) {
      completion_boundary_ = true;
    }
    progress_.Report("phase", status);
    auto it = obj->find("PredictedTaskSize");
    if (it != obj->end() && it->is_number_integer() && it->get<int64_t>() >= 1) predicted_ = it->get<int64_t>();
    return std::string("Task boundary updated.");
  }
  handled = false;
  return std::string();
}

base::Status Run::ToolBatch(Turn& t, bool& done) {
  std::vector<gate::ToolCall> calls;
  for (const auto& c : t.calls) calls.push_back(gate::ToolCall{c.ID, c.Name, c.Input.text});
  // How the gate approved each call; the executor's consent applies it.
  std::vector<tools::GateApproval> approvals;
  if (d_.gate) {
    auto fields = sess_->Fields();
    gate::GateSession gs{.id = sess_->ID()};
    gs.worker.id = fields.BatchWorkerID;
    gs.worker.allowed_root = fields.AllowedRoot;
    gs.worker.scope_paths = fields.ScopePaths;
    gs.worker.isolated_auto_approve = fields.IsolatedAutoApprove;
    gate::BatchHooks hooks;
    hooks.ask = d_.ask;
    hooks.progress = [this](std::string_view s) { progress_.Report("", s); };
    hooks.set_title = [this](std::string_view s) { Title(std::string(s)); };
    auto decision = d_.gate->DecideBatch(&gs, plan_mode_, calls, hooks);
    if (!decision) return std::unexpected(decision.error());
    if (decision->outcome != gate::BatchOutcome::kRun) {
      AddHistory(std::move(decision->results));
      return {};
    }
    approvals = std::move(decision->approvals);
  }

  log::Printf("Executing {} tools...", t.calls.size());
  ++batches_;
  std::vector<protocol::ToolResultBlock> results;
  std::vector<std::string> read_nudges;
  bool wrote = false;
  session::ToolRun tool_run{.SessionID = req_.SessionID, .RunID = run_id_, .Via = req_.Via};
  auto lifecycle_cb = [this](const protocol::ToolLifecycleEvent& e) { Emit(e); };

  for (size_t i = 0; i < t.calls.size(); ++i) {
    const auto& call = t.calls[i];
    auto started = base::SystemClock::now();
    std::string desc = Describe(call);
    progress_.Report("tool", desc);
    session::EmitToolLifecycle(d_.lifecycle, lifecycle_cb, protocol::kToolStarted, started, "", tool_run, call, "");
    auto set_status = [&](session::ToolCallStatus s, const std::string* result) {
      for (auto& info : t.msg.ToolCalls) {
        if (info.ID != call.ID) continue;
        info.Status = s;
        if (result) info.Result = *result;
      }
      t.msg.IsStreaming = true;
      SendMessage(t.msg);
    };
    set_status(session::ToolCallStatus::kRunning, nullptr);
    log::Printf("Running tool {}: {}", call.Name, call.Input.text);

    std::optional<base::Error> error;
    std::string pre_warning;
    if (d_.loop_detection) {
      if (auto lr = detector_.CheckTool(call.Name, call.Input.text); !lr) {
        log::Printf("🛑 Loop Rule A: {}", lr.error().message());
        error = lr.error();
      }
    }
    auto args_obj = ParseObject(call.Input.text);
    if (d_.hooks && args_obj) {
      base::Json payload = *args_obj;
      payload["tool"] = call.Name;
      auto h = Hook("PreToolUse", payload);
      if (h.error) {
        log::Printf("🚫 Hook Action Blocked: {}", h.error->message());
        error = *h.error;
      } else if (!h.warning.empty()) {
        log::Printf("⚠️ Hook Warning (Pre): {}", h.warning);
        pre_warning = fmt::format("[HOOK WARNING] {}\n\n", h.warning);
      }
    }
    if (!error && t.fast_path && d_.is_fast_path_planning_tool && d_.is_fast_path_planning_tool(call.Name)) {
      error = base::Errorf(
          "simple work fast path is active; planning/approval tool {} is disabled for this request. Use direct "
          "file/edit tools instead",
          base::Quote(call.Name));
    }
    std::string result_text;
    if (!error) {
      bool handled = false;
      auto r = TurnLoopTool(call, handled);
      if (!handled) {
        if (!d_.executor) {
          r = base::Fail("no tool executor is available");
        } else {
          auto tool_ctx = protocol::WithToolUseID(ctx_, call.ID);
          if (i < approvals.size()) tool_ctx = tools::WithGateApproval(tool_ctx, call.Name, approvals[i]);
          r = d_.executor->Execute(tool_ctx, call.Name, call.Input);
          if (r && call.Name == "command_status" && args_obj &&
              base::StartsWith(TextField(*args_obj, {"id"}), "agent-")) {
            *r += "\n\nWorker status has been checked. Do not call command_status for this worker again "
                  "immediately; continue with other useful analysis or wait for the worker lifecycle event/result.";
          }
        }
      }
      if (r) {
        result_text = pre_warning + *r;
      } else {
        error = r.error();
      }
    }
    std::optional<base::Error> loop_error;
    if (error) {
      log::Printf("Tool execution failed: {}", error->message());
      // The model reads the tool's own text: the hints for provider failures would turn
      // a search page's 429 into advice about the model's rate limit.
      result_text = error->message();
      if (d_.loop_detection) {
        if (auto lb = detector_.CheckError(result_text); !lb) {
          log::Printf("🛑 Loop Rule B: {}", lb.error().message());
          result_text += "\n\nCRITICAL: " + lb.error().message();
          loop_error = lb.error();
          ++loop_streak_;
          if (loop_streak_ >= kHardStopStreak) {
            bool budget_due = batches_ >= RunHardToolBatchLimit(predicted_) ||
                              Clock::now() - start_ >= std::chrono::seconds(d_.hard_time_limit_seconds);
            if (!budget_due) {
              log::Printf("🛑 HARD STOP: Agent stuck in infinite loop ({} consecutive errors). Aborting.",
                          loop_streak_);
              t.msg.Content =
                  "🛑 Agent was stuck in an infinite loop and has been stopped. Please try a different approach or "
                  "restart the conversation.";
              t.msg.IsStreaming = false;
              SendMessage(t.msg);
              session::EmitToolLifecycle(d_.lifecycle, lifecycle_cb, protocol::kToolFailed, started, result_text,
                                         tool_run, call, lb.error().message());
              return base::Fail(fmt::format("agent stuck: loop detected {} times consecutively", loop_streak_));
            }
            log::Printf(
                "⚠️ Stuck detector reached hard-stop threshold, but run budget is also due; allowing budget "
                "finalizer to close the run.");
          }
        }
      }
    } else {
      loop_streak_ = 0;
    }
    std::string shown = session::CutRunes(result_text, kDisplayResultMax);
    set_status(error ? session::ToolCallStatus::kError : session::ToolCallStatus::kCompleted, &shown);

    protocol::ToolResultBlock block{.ToolUseID = call.ID, .Content = result_text, .IsError = error.has_value()};
    bool failed = error.has_value();
    std::optional<base::Error> post_block;
    if (!failed && d_.hooks && args_obj) {
      base::Json payload = *args_obj;
      payload["tool"] = call.Name;
      payload["result"] = result_text;
      auto h = Hook("PostToolUse", payload);
      if (h.error) {
        log::Printf("🚫 PostTool Hook Blocked: {}", h.error->message());
        block.Content += fmt::format("\n\n❌ **Post-Execution Check Failed**: {}", h.error->message());
        block.IsError = true;
        failed = true;
        post_block = h.error;
      } else if (!h.warning.empty()) {
        log::Printf("⚠️ PostTool Hook Warning: {}", h.warning);
        block.Content += fmt::format("\n\n⚠️ **Post-Execution Warning**: {}", h.warning);
      }
    }
    results.push_back(block);
    if (failed) {
      std::string err_text = loop_error ? loop_error->message() : error ? error->message() : std::string("tool failed");
      session::EmitToolLifecycle(d_.lifecycle, lifecycle_cb, protocol::kToolFailed, started, result_text, tool_run,
                                 call, err_text);
    } else {
      session::EmitToolLifecycle(d_.lifecycle, lifecycle_cb, protocol::kToolFinished, started, result_text, tool_run,
                                 call, "");
    }
    // A call's end record takes its event from the call itself, whatever words the
    // call's description holds.
    progress_.Report(failed ? "error" : "tool_result", desc, {}, 1, 0, result_text);
    if (call.Name == "create_task") {
      std::string title = args_obj ? std::string(base::TrimSpace(TextField(*args_obj, {"title"}))) : std::string();
      if (title.empty()) title = "Hub Task";
      if (failed) {
        progress_.Report("error", fmt::format("Failed to create Hub Task: {}", title), {}, 0, 0, "ERROR");
      } else {
        ++hub_created_;
        progress_.Report("hub_task_created", fmt::format("Created Hub Task: {}", title), {}, 0, 0, result_text);
      }
    }
    if (!failed) {
      bool changed = false;
      if (d_.view) {
        if (auto a = d_.view->DeriveActivity(call.Name, call.Input.text, result_text)) {
          t.msg.Activities.push_back(*a);
          changed = true;
        }
      }
      // A document the call wrote for the user shows with the turn.
      std::filesystem::path base_dir = d_.process_dir;
      if (base_dir.empty()) {
        std::error_code ec;
        base_dir = std::filesystem::current_path(ec);
      }
      if (auto a = session::DeriveArtifact(base_dir, req_.SessionID, call.Name, call.Input.text)) {
        t.msg.Artifacts.push_back(std::move(*a));
        changed = true;
      }
      if (changed) SendMessage(t.msg);
      if (d_.track_file && args_obj &&
          (call.Name == "read_file" || call.Name == "write_file" || call.Name == "view_file")) {
        std::string path = TextField(*args_obj, {"path", "TargetFile", "AbsolutePath"});
        if (!path.empty()) d_.track_file(req_.SessionID, path);
      }
      if (auto nudge = RepeatedRead(call); !nudge.empty()) {
        log::Printf("⚠️ Repeated read_file guard triggered: {}", nudge);
        read_nudges.push_back(nudge);
      }
      if ((call.Name == "write_file" || call.Name == "replace_file_content" || call.Name == "write_to_file") &&
          args_obj) {
        std::string target = TextField(*args_obj, {"TargetFile", "AbsolutePath"});
        if (!target.empty()) {
          progress_.Report("", fmt::format("Edited {}", std::filesystem::path(target).filename().string()),
                           {target});
        }
      }
      if (d_.save_checkpoint && gate::IsWriteTool(call.Name)) {
        std::vector<std::string> files;
        if (args_obj) {
          std::string target = TextField(*args_obj, {"TargetFile", "path", "AbsolutePath"});
          if (!target.empty()) files.push_back(std::move(target));
        }
        auto hash = d_.save_checkpoint(fmt::format("Auto: After {}", call.Name), files);
        if (hash && !hash->empty()) {
          t.msg.CheckpointHash = *hash;
          log::Printf("📸 Auto-Checkpoint saved: {} (after {})", hash->substr(0, 8), call.Name);
        }
      }
      if (gate::IsWriteTool(call.Name) || call.Name == "apply_diff") wrote = true;
    }
  }

  // End of the batch.
  if (ctx_.Done()) {
    auto err = *ctx_.Err();
    log::Printf("[Agent] Post-tool execution aborted: {}", err.message());
    return std::unexpected(err);
  }
  std::string note;
  if (wrote && d_.quality_check) {
    log::Printf("🤖 Running Phase 15 Auto-QC...");
    auto qc = d_.quality_check(ctx_);
    if (!qc) {
      log::Printf("QC Error: {}", qc.error().message());
    } else if (!qc->Success) {
      log::Printf("❌ Auto-QC FAILED: {}", qc->Command);
      note = fmt::format("\n\n⚠️ **Auto-QC Failed** (Command: `{}`)\n```\n{}\n```\nPlease fix these errors before proceeding.",
                         qc->Command, session::CutRunes(qc->Output, 2000));
    } else if (!qc->Output.empty()) {
      log::Printf("✅ Auto-QC PASSED: {}", qc->Command);
    }
  }
  auto elapsed = Clock::now() - start_;
  int64_t soft = RunSoftToolBatchLimit(predicted_);
  int64_t hard = RunHardToolBatchLimit(predicted_);
  bool hard_due = batches_ >= hard || elapsed >= std::chrono::seconds(d_.hard_time_limit_seconds);
  if (!soft_given_ && !hard_due &&
      (batches_ >= soft || elapsed >= std::chrono::seconds(d_.soft_time_limit_seconds) ||
       (completion_boundary_ && !last_draft_.empty()))) {
    if (!base::TrimSpace(note).empty()) note += "\n\n";
    note += kSoftNudge;
    log::Printf(
        "⚠️ Run budget soft nudge emitted: batches={} soft={} elapsed={} predicted={} completionBoundary={}",
        batches_, soft, ElapsedText(elapsed), predicted_, completion_boundary_);
    soft_given_ = true;
  }
  if (!read_nudges.empty()) {
    if (!base::TrimSpace(note).empty()) note += "\n\n";
    note += base::Join(read_nudges, "\n\n");
  }
  AddHistory(protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = note, .ToolResults = results});
  if (hard_due) {
    log::Printf("⚠️ Run budget hard completion: batches={} hard={} elapsed={} predicted={}", batches_, hard,
                ElapsedText(elapsed), predicted_);
    progress_.Report("stopped", kBudgetStopped, {}, 0, 0, "budget_exceeded");
    SyntheticFinal("run budget exceeded");
    done = true;
  }
  return {};
}

base::Status Run::EndWithoutCalls(Turn& t, const std::vector<protocol::Message>& before, bool& done) {
  t.msg.Metadata->RunPhase = "final";
  std::string visible = VisibleAssistantContent(t.content);
  if (visible.empty()) {
    bool nudged = !before.empty() && before.back().Role == "user" &&
                  base::Contains(before.back().Content, "Please provide a clear report");
    if (turn_ < limit_ && !nudged) {
      std::string_view request = kReportRequest;
      if (t.reasoning_chunks <= 300) {
        log::Printf("⚠️ Agent finished turn with no content and no tools. Requesting final report...");
      } else {
        log::Printf("⚠️ Agent over-analyzed ({} chunks) with no output. Injecting urgent nudge.", t.reasoning_chunks);
        request = kUrgentRequest;
      }
      AddUserText(request);
      progress_.Report("", "Requesting final summary...");
      return {};
    }
    if (nudged) {
      log::Printf("⚠️ Agent already nudged once but still returned empty content. Emitting fallback completion.");
    } else {
      log::Printf("⚠️ Agent hit max turns with no visible final content. Emitting fallback completion.");
    }
    auto history = sess_->StateHandler().GetMessages();
    if (!history.empty() && history.back().ID == t.msg.ID) {
      history.back().Content = std::string(kFallbackAnswer);
      sess_->StateHandler().SetMessages(std::move(history));
    }
    visible = std::string(kFallbackAnswer);
  }
  t.msg.IsStreaming = false;
  t.msg.Content = visible;
  if (d_.hooks) {
    log::Printf("🧐 Triggering TaskCompleted (Veto Check)...");
    base::Json payload = {{"last_assistant_message", visible}};
    auto fields = sess_->Fields();
    if (fields.Todos && !fields.Todos->empty()) {
      base::Json todos = base::Json::array();
      for (const auto& td : *fields.Todos) todos.push_back(protocol::ToJson(td));
      payload["todos"] = std::move(todos);
    }
    auto h = Hook("TaskCompleted", payload);
    if (h.error) {
      log::Printf("🛑 VETO: Task marked as incomplete: {}", h.error->message());
      std::string feedback = fmt::format(
          "⚠️ **Task is incomplete.** Please fix the following issues before finishing:\n\n{}", h.error->message());
      if (!h.warning.empty()) feedback += "\n\n" + h.warning;
      AddUserText(feedback);
      progress_.Report("", "Vetoed: Task still requires work", {}, 0, 0, feedback);
      return {};
    }
    if (!h.warning.empty()) log::Printf("⚠️ TaskCompleted Warning: {}", h.warning);
  }
  SendMessage(t.msg);
  AppendMemory(visible, "[Memory] failed to append session memory: {}");
  if (hub_request_ && hub_created_ == 0) {
    progress_.Report("error", "Task creation was requested, but no Hub Tasks were created.", {}, 0, 0, "ERROR");
  } else if (hub_request_) {
    progress_.Report("", "Created Hub Tasks", {}, 0, 0, "COMPLETED");
  } else {
    progress_.Report("", "Mission Accomplished", {}, 0, 0, "COMPLETED");
  }
  done = true;
  return {};
}

void Run::SyntheticFinal(std::string_view reason) {
  std::string text(base::TrimSpace(last_draft_));
  log::Printf("⚠️ Completing run {} with synthetic final response: {}", run_id_, reason);
  if (text.empty()) text = std::string(kFallbackAnswer);
  session::ChatMessage m{.ID = base::NewUUID(), .Role = "assistant", .Content = text, .Timestamp = base::UnixMilli(),
                         .RunID = run_id_, .TurnID = run_id_, .SegmentID = run_id_ + "-synthetic-final",
                         .Metadata = session::TaskMetadata{.ContextLimit = d_.max_tokens, .RunPhase = "final"}};
  AddHistory(protocol::Message{.ID = m.ID, .Role = "assistant", .Content = text});
  SendMessage(m);
  AppendMemory(text, "[Memory] failed to append synthetic session memory: {}");
  if (hub_request_ && hub_created_ == 0) {
    progress_.Report("error", "Task creation was requested, but no Hub Tasks were created.", {}, 0, 0, "ERROR");
  }
  if (progress_.State().finished) return;
  if (base::ContainsFold(reason, "budget")) {
    progress_.Report("stopped", kBudgetStopped, {}, 0, 0, "budget_exceeded");
  } else {
    progress_.Report("stopped", "Run stopped before a final response", {}, 0, 0, "stopped");
  }
}

}  // namespace

int64_t RunSoftToolBatchLimit(int64_t p) { return p <= 0 ? 12 : p + 4; }
int64_t RunHardToolBatchLimit(int64_t p) { return p <= 0 ? 24 : std::max(p + 8, 2 * p); }

TurnLoop::TurnLoop(TurnLoopDeps deps) : d_(std::move(deps)) {}

base::Status TurnLoop::Chat(const base::Context& ctx, const ChatRequestInput& request, const ChatCallback& callback) {
  if (!d_.sessions) return base::Fail("turn loop has no session store");
  if (!d_.provider) return base::Fail("turn loop has no model provider");
  Run run(d_, request, callback);
  return run.Go(ctx);
}

base::Result<std::string> TurnLoop::Execute(const base::Context& ctx, const std::string& prompt) {
  auto s = d_.sessions->CreateSession();
  // The run's result is its last finished assistant message: a streamed message is
  // reported many times as it grows, and the narration of earlier turns is no result.
  std::mutex mu;
  std::string out;
  auto cb = [&](const ChatValue& v) {
    const auto* u = std::get_if<ChatUpdate>(&v);
    if (!u || !u->Message || u->Message->Role != "assistant" || u->Message->IsStreaming ||
        u->Message->Content.empty()) {
      return;
    }
    std::lock_guard lock(mu);
    out = u->Message->Content;
  };
  auto st = Chat(ctx, ChatRequestInput{.SessionID = s->ID(), .Content = prompt, .Via = "workflow_engine"}, cb);
  if (!st) return std::unexpected(st.error());
  std::lock_guard lock(mu);
  return out;
}

std::string ScanWorkspaceReport(const std::string& workspace) {
  std::string out = "## Project Discovery Report\n\n### Directory Structure (Root):\n";
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  for (std::filesystem::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.' && name != ".quorvane") continue;
    std::error_code e2;
    entries.emplace_back(name, it->is_directory(e2));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, dir] : entries) out += fmt::format("{}{}\n", dir ? "📁 " : "📄 ", name);
  out += "\n### Core Manifests:\n";
  for (std::string_view m : {"README.md", "go.mod", "package.json", "docker-compose.yml", "Makefile"}) {
    std::error_code e3;
    if (std::filesystem::exists(std::filesystem::path(workspace) / m, e3)) out += fmt::format("- Found `{}`\n", m);
  }
  out += "\n";
  return out;
}

base::Result<std::string> ScanProject(const std::string& workspace,
                                      const std::function<base::Result<std::string>(const std::string&)>& execute) {
  std::string prompt = fmt::format(
      "I have analyzed the project at {}. \nHere is its structure:\n{}\n\nPlease provide a concise (1-2 paragraphs) "
      "overview of what this project does and its core architecture. \nThis summary will be saved in the project's "
      "long-term memory.",
      workspace, ScanWorkspaceReport(workspace));
  auto r = execute(prompt);
  if (!r) return std::unexpected(base::Error::Wrap("LLM analysis failed", r.error()));
  return r;
}

base::Result<std::string> InitProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute,
    const std::function<base::Status(const std::string& key, const std::string& value)>& remember) {
  auto overview = ScanProject(workspace, execute);
  if (!overview) return overview;
  if (auto st = remember("project_summary", *overview); !st) {
    return std::unexpected(base::Error::Wrap("failed to save memory", st.error()));
  }
  return overview;
}

}  // namespace quorvane::agent
