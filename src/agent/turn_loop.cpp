/*
 * Runs one chat request from prompt to final answer as a loop of turns. Each turn builds a request
 * from the session's history, streams the reply to the callback, stores it, and then either runs
 * the reply's tool calls or tries to end the run. Tool results go back into that history, which is
 * how one turn feeds the next. One Run object holds the run's counters, progress and loop guards;
 * its set-up must come in order, since later steps use the run id, model, context and session set
 * earlier. The functions at the end scan a project folder and have a model summarise it.
 */
#include "agent/turn_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "agent/aborts.hpp"
#include "agent/gate/classify.hpp"
#include "agent/gate/loop_detector.hpp"
#include "agent/gate/sanitize.hpp"
#include "agent/plan/task_tools.hpp"
#include "agent/progress.hpp"
#include "agent/session/artifacts.hpp"
#include "agent/session/chat_view.hpp"
#include "agent/session/lifecycle.hpp"
#include "agent/sessions.hpp"
#include "agent/stream_pacer.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/process_stats.hpp"
#include "prompts/prompts.hpp"
#include "protocol/context_values.hpp"
#include "protocol/redact.hpp"
#include "provider/error_translation.hpp"
#include "provider/hosted_usage.hpp"
#include "provider/network_events.hpp"
#include "provider/sender.hpp"
#include "safeguard/sandbox.hpp"
#include "terminal/terminal.hpp"
#include "tools/categories.hpp"

namespace quorvane::agent {

namespace {

namespace log = base::log;
using Clock = std::chrono::steady_clock;

// Added to the history as a user message when a turn ends with neither visible text nor tool
// calls, so that the next turn has something to answer.
constexpr std::string_view kReportRequest =
    "You have not provided a final summary or result. Please provide a clear report of your findings and complete "
    "the task as requested.";
// Takes the place of kReportRequest when the empty turn streamed more than 300 reasoning chunks.
constexpr std::string_view kUrgentRequest =
    "You have spent a significant amount of time 'thinking' without producing any visible output or tool calls. "
    "Please stop over-analyzing and immediately provide a concise report of your progress or take the next concrete "
    "action to resolve the user's request.";
// The synthetic answer of a run that kept no substantial draft; see SyntheticFinal.
constexpr std::string_view kFallbackAnswer =
    "The run ended without a visible final response from the model. No additional tool work is pending, and the "
    "session has been completed.";
// Joins the note of a batch's results, at most once per run: soft_given_ remembers that it went
// out.
constexpr std::string_view kSoftNudge =
    "[SYSTEM NUDGE] You have already produced a substantial visible result or reached the planned exploration "
    "budget. Stop opening more files unless a critical fact is missing. Provide the user a final answer now.";
constexpr std::string_view kBudgetStopped =
    "Run stopped after budget limit. The agent reached its internal exploration budget and returned the latest "
    "available result.";
// The words match what the code enforces: PrepareRequest leaves the planning tools out of the
// offer and ExecuteCall fails a call to one of them. A change to one of the three needs the others
// checked.
constexpr std::string_view kFastPathPrompt =
    "\n\n[SIMPLE WORK RUNTIME MODE]\nThis user request is classified as a simple bounded edit or direct action. "
    "Planning tools are unavailable. Do the smallest concrete action now: read the target file if needed, use "
    "replace_file_content for existing files or write_file for new files, then stop with a brief result. Do not ask "
    "for plan approval.";
// This is only advice to the model. The decision on each call is the gate's, which gets plan_mode_
// with the batch.
constexpr std::string_view kPlanModePrompt =
    "\n\n[PLAN MODE CONSTRAINT]\nYou are in read-only mode for exploration and planning. You can use search and read "
    "tools, but avoid making any file changes or executing destructive commands. When the user asks for an "
    "implementation plan or plan of work, finish by calling submit_plan with the full markdown plan. Do not use "
    "write_file for implementation plans. Do not create Hub tasks with create_task/add_subtask/update_plan unless the "
    "user explicitly asks to create tasks or has chosen a Create tasks action.";
// Sent with every request of a run whose prompt asked for such tasks. hub_created_ counts the
// create_task calls that succeeded, and a run that ends with none reports an error.
constexpr std::string_view kHubTaskPrompt =
    "\n\n[HUB TASK CREATION REQUIRED]\nThe user explicitly requested persistent Hub/Kanban tasks. After gathering "
    "the minimum necessary context, you MUST call create_task for each concrete Hub Task you intend to create. A "
    "written promise or markdown list is not enough. If you submit an implementation plan first, continue by "
    "creating the requested Hub Tasks unless the user explicitly asked for a plan-only response. Do not mark the "
    "request complete until at least one create_task call has succeeded or you clearly report why no Hub Task can "
    "be created.";
constexpr std::string_view kStuckAnswer =
    "🛑 Agent was stuck in an infinite loop and has been stopped. Please try a different approach or restart the "
    "conversation.";
// Cuts only the copy shown on a call's card. The tool result stored for the model keeps the full
// text.
constexpr size_t kDisplayResultMax = 1000;
// The streamed message reaches the callback at most this often.
constexpr auto kUpdateInterval = std::chrono::milliseconds(50);
// Counts failures that the loop detector flagged. A successful call sets the count back to zero,
// while a failure the detector lets pass leaves it as it is.
constexpr int64_t kHardStopStreak = 5;
// The run budget's time limits since the start of the run.
constexpr auto kSoftTimeLimit = std::chrono::seconds(240);
// Tested between calls and after a batch, not during a call, so a long tool call runs to its own
// end before this limit takes effect.
constexpr auto kHardTimeLimit = std::chrono::seconds(480);

// Half a second is added before the cast truncates, which rounds to the nearest second. Larger
// units appear once they are reached: 59.6 s becomes 60 and prints "1m0s", and 3725.6 s becomes
// 3726 and prints "1h2m6s".
std::string ElapsedText(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", (s / 60) % 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

// Text that does not parse and valid JSON of another kind, such as an array, both give nullopt, so
// callers can look up keys in the result without testing its type.
std::optional<base::Json> ParseObject(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// The first key that holds a string wins, even an empty one; a key with a value of another type is
// passed over. An empty result therefore means either no such field or an empty one.
std::string TextField(const base::Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto it = obj.find(std::string(k));
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Works on the text alone and never touches the disk, so symbolic links are not resolved.
// "./src/../a.cpp" and "a.cpp" both give "a.cpp", which lets RepeatedRead count them as one file.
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

// The calls as the session keeps them: the tools run with the model's own text, while
// the history, and all that is shown or saved from it, holds the arguments with their
// secrets masked.
std::vector<protocol::ToolUseBlock> MaskedCalls(std::vector<protocol::ToolUseBlock> calls) {
  // The vector is a copy, so Turn::calls keeps the unmasked arguments that the gate, the hooks and
  // the executor read after this.
  for (auto& c : calls) c.Input.text = protocol::RedactToolArguments(c.Input.text);
  return calls;
}

// One turn: its assistant message as the user sees it and what the model sent.
struct Turn {
  // The run id with the turn number, as in "<run id>-turn-3". The usage records carry it too.
  std::string id;
  // Sent again under the same ID each time it changes. The history entry of the turn takes that ID
  // as well.
  session::ChatMessage msg;
  // The arguments as the model sent them, secrets included. What is shown comes from
  // msg.ToolCalls, whose arguments are redacted.
  std::vector<protocol::ToolUseBlock> calls;
  std::vector<protocol::ThinkingBlock> thinking;
  // The raw answer text. Unlike msg.Content it never receives the translated error text of a
  // failed stream, and the history gets only the part that VisibleAssistantContent leaves of it.
  std::string content;
  std::string reasoning;
  // The service's own counts. A zero means that no count came, and AccountUsage then falls back to
  // the estimates below.
  provider::Usage usage;
  // Counts deltas, not characters. More than 1000 fails the stream, and more than 300 selects the
  // urgent request if the turn ends without output.
  int64_t reasoning_chunks = 0;
  // The output tokens of this turn that are already part of the run's tokens_out_. Corrections add
  // only the difference to this number and then move it, so nothing is counted twice.
  int64_t streamed_out = 0;
  // The input estimate that PrepareRequest has already added to tokens_in_; AccountUsage swaps it
  // for the real count by adding the difference.
  int64_t estimate = 0;
  int64_t context_used = 0;
  int64_t context_max = 0;
  bool fast_path = false;
};

// What one executed call left for the batch.
struct CallOutcome {
  protocol::ToolResultBlock block;
  // Also set when a PostToolUse hook rejects a call whose tool succeeded. In that case
  // AfterSuccess does not run and wrote stays false.
  bool failed = false;
  bool wrote = false;      // a write tool succeeded
  std::string read_nudge;  // the repeated-read guard's note, if it spoke
  // The loop detector's stop of the whole run ("agent stuck: ...").
  std::optional<base::Error> stuck;
};

// A call under way, for its lifecycle records and progress.
struct CallProgress {
  // A reference into the turn's calls: the vector must not grow or go away while this object is in
  // use.
  const protocol::ToolUseBlock& call;
  // Taken once before the tool runs, so the start and end records of a call carry the same
  // starting time.
  base::SystemClock::time_point started;
  std::string desc;
};

// How a turn or a batch leaves the loop.
enum class TurnEnd { kNextTurn, kDone };

// One run of Chat.
class Run {
 public:
  // The services, request and callback are held by reference, so a Run must end before the call
  // that made it returns. The progress reporter is a blank one until OpenContext replaces it.
  Run(const RunServices& s, const ChatRequestInput& req, const ChatCallback& cb)
      : s_(s), req_(req), cb_(cb), sink_(std::make_shared<ChatSink>(cb)), progress_(ProgressInputs{}) {}
  // Whatever still holds the run's sink reaches nothing of the caller after the run.
  ~Run() { sink_->Close(); }

  // A slash command handled by the loop returns early with its own status. Only a prompt for the
  // model, or an empty prompt, reaches Loop, and Close runs only if Loop succeeded.
  base::Status Go(const base::Context& caller_ctx);
  // The run's result once its session is on the disk: a session that cannot be saved
  // fails the run, which would otherwise report an answer that is gone after a restart.
  base::Status Kept(base::Status result) const;

 private:
  // --- reporting
  void Emit(const ChatValue& v) const { sink_->Send(v); }
  void SendMessage(const session::ChatMessage& m) const;
  void Notice(std::string text, bool with_run_id) const;
  void Title(std::string_view state) const {
    if (s_.observer) s_.observer->SetTitle(state);
  }
  // Needs sess_, which is set late in Go; nothing before that point may write to the history.
  void AddHistory(protocol::Message m) const { sess_->StateHandler().AddMessage(std::move(m)); }
  void AddUserText(std::string_view text) const {
    AddHistory(protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = std::string(text)});
  }
  // A server's tool may bear a built-in's name, so it is described as a server call before the
  // view is asked. Without a view the bare tool name has to do.
  std::string Describe(const protocol::ToolUseBlock& c) const {
    if (s_.tools && s_.tools->SentToServer(c.Name)) return gate::DescribeServerCall(c.Name, c.Input.text);
    return s_.view ? s_.view->FormatToolCall(c.Name, c.Input.text) : c.Name;
  }
  // Without checks the outcome is an empty one, which callers read as neither an objection nor a
  // warning.
  HookOutcome Hook(HookEvent event, const base::Json& payload) const {
    return s_.checks ? s_.checks->TriggerHooks(ctx_, event, payload) : HookOutcome{};
  }
  void RememberAnswer(const std::string& text, std::string_view failure) const;
  void Report(std::string_view event, std::string_view status, const ProgressDetail& detail = {}) {
    progress_.Report(event, status, detail);
  }

  // --- set-up, in the order a run takes
  void Classify();
  void OpenContext(const base::Context& run_ctx);
  base::Status TaskCreated();
  std::optional<base::Status> SlashCommand();
  void StoreUserMessage();
  void ProvisionalPlan();
  base::Status Loop();
  void Close();

  // --- a turn
  base::Result<TurnEnd> RunTurn();
  void StartTurn(Turn& t);
  provider::ChatRequest PrepareRequest(Turn& t);
  void ReportWindow(PreparedTurn& prepared);
  void AppendReminder(std::vector<protocol::Message>& messages);
  base::Status CallModel(Turn& t, const provider::ChatRequest& request);
  // The word struct is needed here: it declares StreamState in the enclosing namespace, where its
  // definition follows further down.
  base::Status OnChunk(Turn& t, const provider::StreamChunk& c, struct StreamState& st);
  base::Status OnDelta(Turn& t, const provider::StreamChunk& c, struct StreamState& st);
  base::Status RetryWithoutStreaming(const base::Context& call_ctx, Turn& t, const provider::ChatRequest& request);
  base::Status AccountUsage(Turn& t, const std::string& reservation);
  provider::UsageEvent TurnUsage(const Turn& t) const;
  double Cost(int64_t cached) const;

  // --- a batch of tool calls
  base::Result<TurnEnd> ToolBatch(Turn& t);
  base::Result<std::optional<std::vector<tools::PreparedCall>>> GateBatch(Turn& t);
  CallOutcome RunCall(Turn& t, size_t index, const tools::PreparedCall& prepared);
  void Lifecycle(const CallProgress& cp, std::string_view event, std::string_view output, std::string_view error);
  void ShowCall(Turn& t, const protocol::ToolUseBlock& call, session::ToolCallStatus status, const std::string* result);
  std::optional<base::Error> CheckErrorLoop(std::string& result_text);
  bool StuckStop(Turn& t, const CallProgress& cp, const std::string& result_text, const base::Error& loop_error);
  void PostToolUse(const protocol::ToolUseBlock& call, const std::string& result_text, CallOutcome& out);
  void HubTaskCard(const protocol::ToolUseBlock& call, bool failed, const std::string& result_text);
  base::Result<std::string> ExecuteCall(Turn& t, const protocol::ToolUseBlock& call,
                                        const tools::PreparedCall& prepared);
  void AfterSuccess(Turn& t, const protocol::ToolUseBlock& call, const std::string& result, CallOutcome& out);
  base::Result<TurnEnd> EndBatch(const std::vector<protocol::ToolUseBlock>& calls,
                                 std::vector<protocol::ToolResultBlock> results, bool wrote,
                                 const std::vector<std::string>& read_nudges);
  std::string QualityNote(bool wrote);
  std::string AuditNote(const std::vector<protocol::ToolUseBlock>& calls,
                        const std::vector<protocol::ToolResultBlock>& results);
  // switch_mode's answer after its hand-off, when the call asked for one.
  std::string Handoff(const protocol::ToolUseBlock& call, std::string result);
  std::optional<base::Result<std::string>> TurnLoopTool(const protocol::ToolUseBlock& c);
  base::Result<std::string> UpdateTodos(const protocol::ToolUseBlock& c);
  base::Result<std::string> UpdatePlan(const protocol::ToolUseBlock& c);
  base::Result<std::string> WriteScratchpad(const protocol::ToolUseBlock& c);
  base::Result<std::string> Subagent(const protocol::ToolUseBlock& c);
  base::Result<std::string> SubmitPlan(const protocol::ToolUseBlock& c);
  void AskPlanDecision(Turn& t, const protocol::Artifact& artifact);
  base::Result<std::string> TaskBoundary(const protocol::ToolUseBlock& c);
  std::string RepeatedRead(const protocol::ToolUseBlock& c);
  bool BudgetDue() const;

  // --- the end of a run
  base::Result<TurnEnd> EndWithoutCalls(Turn& t);
  bool Vetoed(const std::string& visible);
  void Conclude(const std::string& visible);
  void SyntheticFinal(SyntheticReason reason);
  void ReportHubTasks();
  // The run's mode as it stands now.
  modes::Mode Mode() const { return s_.mode ? s_.mode->Get() : modes::BuiltinModes().front(); }

  const RunServices& s_;
  const ChatRequestInput& req_;
  const ChatCallback& cb_;
  std::shared_ptr<ChatSink> sink_;
  // Derived from the cancellable context made in Go, so an abort reaches whatever is called with
  // it: the model, the tools, the hooks and open questions.
  base::Context ctx_;
  // Null until Go has fetched the session. Kept and the progress reporter's to-do callback test
  // for that, because both can run for a session that was not found or not yet loaded.
  session::SessionPtr sess_;
  // Chosen once in Go from the plan mode. A mode switch during the run does not choose again.
  RunModel model_;
  std::string run_id_;
  bool plan_mode_ = false;
  // Raised before each turn, so the first turn is number 1 and turn_ == limit_ means that the last
  // turn is under way.
  int64_t turn_ = 0;
  // Classify replaces this value before the loop reads it.
  int64_t limit_ = 50;
  // Sums over all turns of the run. As each request sends the history anew, the same message is
  // counted once for every turn that carries it.
  int64_t tokens_in_ = 0;
  int64_t tokens_out_ = 0;
  // Counts only batches the gate let through; refused or denied ones do not use up the budget.
  int64_t batches_ = 0;
  int64_t loop_streak_ = 0;
  // The task size the model announced through task_boundary. Zero means none, and the default
  // limits of 12 and 24 batches apply.
  int64_t predicted_ = 0;
  bool soft_given_ = false;
  // Set when a task_boundary call reports finished work, and not cleared again in the run.
  // Together with a kept draft it brings the soft nudge forward, whatever the batch count.
  bool completion_boundary_ = false;
  // The turn whose history ends with the loop's request for a report (0: none).
  int64_t report_requested_at_ = 0;
  // The latest substantial text that came along with tool calls. SyntheticFinal uses it as the
  // answer when the run stops without one.
  std::string last_draft_;
  bool hub_request_ = false;
  // Zero at the end of a run that was asked for Hub tasks is reported as an error.
  int64_t hub_created_ = 0;
  // Set when the Run is made, so set-up time and the time spent waiting for the user's answers
  // count toward the time limits.
  Clock::time_point start_ = Clock::now();
  // The artifact of the submit_plan call being run, for its turn's message.
  std::optional<protocol::Artifact> submitted_;
  // Successful read_file calls per cleaned path; nudged_ holds the paths whose note has already
  // been given.
  std::map<std::string, int64_t> reads_;
  std::set<std::string> nudged_;
  ProgressReporter progress_;
  // One detector for the whole run, so that repetition is seen across turns and not just within a
  // batch.
  gate::LoopDetector detector_;
  // The offered tools' schemas as sent, written once per run (the definitions share
  // their schema objects from one turn to the next).
  std::map<const base::Json*, std::pair<tools::Schema, base::RawJson>> schema_text_;
};

// ------------------------------------------------------------------ reporting

void Run::SendMessage(const session::ChatMessage& m) const {
  // A copy is changed and sent, because the turn's own message goes on growing after each update.
  session::ChatMessage copy = m;
  if (copy.RunID.empty()) copy.RunID = run_id_;
  ChatUpdate u{.SessionID = req_.SessionID, .RunID = copy.RunID};
  u.Message = std::move(copy);
  Emit(std::move(u));
}

// A notice goes only to the callback, not to the history, so the model does not read it. It calls
// Emit directly because SendMessage would fill in the run id that with_run_id = false is meant to
// leave out.
void Run::Notice(std::string text, bool with_run_id) const {
  session::ChatMessage m{
      .ID = base::NewUUID(), .Role = "assistant", .Content = std::move(text), .Timestamp = base::UnixMilli()};
  if (with_run_id) m.RunID = run_id_;
  Emit(
      ChatUpdate{.SessionID = req_.SessionID, .RunID = with_run_id ? run_id_ : std::string(), .Message = std::move(m)});
}

// Keeping the answer in memory is a best effort: a failure is logged under the caller's prefix and
// the run's result stays as it is.
void Run::RememberAnswer(const std::string& text, std::string_view failure) const {
  if (!s_.prompt) return;
  if (auto st = s_.prompt->RememberInSession(req_.SessionID, run_id_, "assistant_final", text); !st) {
    log::Printf("{}: {}", failure, st.error().message());
  }
}

// ------------------------------------------------------------------ set-up

base::Status Run::Go(const base::Context& caller_ctx) {
  Title(terminal::kWorking);
  // The destructor puts the ready title back on every way out of Go, including its early returns
  // and failures.
  struct TitleGuard {
    const Run* r;
    ~TitleGuard() { r->Title(terminal::kReady); }
  } title_guard{this};

  // Must come first: the model is chosen by plan_mode_, and the abort registration below refers to
  // run_id_.
  Classify();
  model_ = s_.models->ForRun(plan_mode_);
  if (!model_.provider) return base::Fail("chat: no provider");

  // An abort by session or run id ends the run's context, and with it an open question.
  auto [run_ctx, cancel] = base::WithCancel(caller_ctx);
  // Undoes the registration on every return. It holds the ids by reference and hands back the
  // token that Register gave; without an abort registry it does nothing.
  struct Registration {
    RunAborts* aborts;
    const std::string& session_id;
    const std::string& run_id;
    uint64_t token = 0;
    ~Registration() {
      if (aborts) aborts->Unregister(session_id, run_id, token);
    }
  } registration{s_.aborts, req_.SessionID, run_id_};
  if (s_.aborts) registration.token = s_.aborts->Register(req_.SessionID, run_id_, cancel);
  // Comes after Register, so that anyone who reacts to the notice by aborting finds the run
  // registered.
  NoticeAbortable(caller_ctx);
  OpenContext(run_ctx);

  sess_ = s_.sessions->GetSession(req_.SessionID);
  if (!sess_) return base::Fail(fmt::format("session '{}' not found. Type /new to start.", req_.SessionID));
  if (s_.plans) s_.plans->RunStarted(req_.SessionID, req_.Via);
  if (s_.trust) s_.trust->AskOnce(ctx_, req_.SessionID);
  // Runs before the prompt is stored: a rejected request leaves no user message in the history.
  if (auto st = TaskCreated(); !st) return st;

  // An empty prompt adds nothing and goes straight to the loop, which continues from the history
  // as it stands.
  if (!req_.Content.empty()) {
    // Cleared before the command is looked at, so that a scope set while handling this prompt is
    // not wiped again.
    if (s_.commands) s_.commands->ClearSkillScope(req_.SessionID);
    if (auto handled = SlashCommand()) return *handled;
    StoreUserMessage();
    ProvisionalPlan();
  }
  // A failed loop skips Close, so an aborted or broken run gets neither a synthetic answer nor the
  // concluding hooks.
  if (auto st = Loop(); !st) return st;
  Close();
  return {};
}

// Without a session there is nothing to save. If only the save failed, its error becomes the
// result. If both failed, the run's error is the one wrapped and the text names both, as in "<run
// error>; <save error>".
base::Status Run::Kept(base::Status result) const {
  if (!sess_) return result;
  auto saved = s_.sessions->Store().SaveSession(sess_);
  if (saved) return result;
  if (result) return saved;
  return base::Fail(base::Wrapf(result.error(), "{}; {}", result.error(), saved.error()));
}

// The run's id, turn limit and classifications (Part of the run's state from the start).
void Run::Classify() {
  // An id given by the caller is kept, so that the caller can match updates and abort by it.
  run_id_ = req_.RunID.empty() ? "run-" + base::NewUUID() : req_.RunID;
  // A prompt that asks for a plan document turns plan mode on even when the client did not set it.
  plan_mode_ = req_.PlanMode || gate::IsPlanArtifactRequest(req_.Content);
  limit_ = EffectiveMaxTurns(req_.MaxTurns);
  hub_request_ = gate::IsHubTaskCreationRequest(req_.Content);
}

// The run's context: the model's names and the network observer for provider requests,
// the session and run ids, and the callback for code running inside the run.
void Run::OpenContext(const base::Context& run_ctx) {
  ProgressInputs pin;
  pin.session_id = req_.SessionID;
  pin.run_id = run_id_;
  if (s_.mode) pin.active_mode_slug = [mode = s_.mode] { return mode->Slug(); };
  // This callback and the next capture the run itself. That holds only because the reporter is a
  // member and goes away with the run, so do not hand a copy of it to anything that lives longer.
  pin.emit = [this](const protocol::TaskProgress& p) { Emit(p); };
  pin.session_todos = [this]() -> std::vector<protocol::Todo> {
    // The session is not fetched yet when the reporter is built; until then the to-do list reads
    // as empty.
    auto f = sess_ ? sess_->Fields() : session::SessionFields{};
    return f.Todos ? *f.Todos : std::vector<protocol::Todo>{};
  };
  // The assignment discards the reporter made in the constructor together with its state, so the
  // task name has to be set after it.
  progress_ = ProgressReporter(std::move(pin));
  progress_.State().task_name = TaskNameFor(req_.Content);

  base::Context net_ctx = provider::WithProviderNetworkMetadata(run_ctx, model_.config.Provider, model_.config.Model,
                                                                req_.SessionID, run_id_);
  if (s_.observer) {
    // The observer and the session id are captured by value, so the callback needs nothing of the
    // Run when a provider event arrives.
    net_ctx = provider::WithProviderNetworkObserver(
        net_ctx, [observer = s_.observer, session_id = req_.SessionID](const provider::ProviderNetworkEvent& e) {
          observer->ProviderEvent(session_id, e);
        });
  }
  ctx_ = protocol::WithRunID(protocol::WithSessionID(net_ctx, req_.SessionID), run_id_);
  // A run that no other run handed work to is the origin of all it delegates: the
  // questions of its sub-agents and workers go to its front end.
  if (protocol::OriginSessionIDFrom(ctx_).empty()) ctx_ = protocol::WithOriginSessionID(ctx_, req_.SessionID);
  // The tools act in this run's mode (switch_mode, the mode's file limits, questions).
  if (s_.mode) ctx_ = modes::WithActiveMode(ctx_, s_.mode);
  ctx_ = WithChatSink(ctx_, sink_);
}

// An error from the hooks rejects the request: the user sees the reason and Go returns the hook's
// own error. The message ID is built from the session id, so every rejection in one session bears
// the same ID. A warning is only logged.
base::Status Run::TaskCreated() {
  if (!s_.checks) return {};
  auto h = Hook(HookEvent::kTaskCreated, base::Json{{"prompt", req_.Content}, {"mode", plan_mode_}});
  if (h.error) {
    session::ChatMessage m{.ID = "veto-" + req_.SessionID,
                           .Role = "assistant",
                           .Content = fmt::format("🛑 **Task Rejected by Policy Hook**\n\n{}", h.error->message()),
                           .Timestamp = base::UnixMilli()};
    Emit(ChatUpdate{.SessionID = req_.SessionID, .Message = std::move(m)});
    return std::unexpected(*h.error);
  }
  if (!h.warning.empty()) log::Printf("⚠️ TaskCreated Hook Warning: {}", h.warning);
  return {};
}

// The commands handled here; nullopt for a prompt the model gets.
std::optional<base::Status> Run::SlashCommand() {
  const std::string& p = req_.Content;
  if (!base::StartsWith(p, "/")) return std::nullopt;
  // 6 is the length of "/model". "/model  fast " passes "fast" on, and a bare "/model" passes an
  // empty text.
  if (base::StartsWith(p, "/model")) {
    Notice(s_.models->ModelCommand(std::string(base::TrimSpace(std::string_view(p).substr(6)))), false);
    return base::Status{};
  }
  // Matches the whole word or the word with a space after it, so a longer command such as
  // "/implementation" goes on to the workflow lookup below.
  if (p == "/implement" || base::StartsWith(p, "/implement ")) {
    Notice("🔄 Generating implementation handover from planning session...", false);
    if (!s_.plans) {
      Notice("❌ Handover failed: plan hand-over is not available", false);
      return base::Status{};
    }
    // The run answers once the new session exists, so a client that hears "done" finds it.
    s_.plans->Handover(ctx_, req_.SessionID, cb_);
    return base::Status{};
  }
  if (s_.commands && s_.tools) s_.tools->AwaitCheckpointSetUp();
  // The workflow's outcome stays in the session that ran it, after the command that asked
  // for it: its steps run in sessions of their own, and a resumed session shows the report.
  auto notice = [this](std::string text, bool outcome) {
    if (!outcome) {
      Notice(std::move(text), false);
      return;
    }
    AddHistory(protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = req_.Content, .Via = req_.Via});
    // The chat message and its history entry share one ID.
    session::ChatMessage m{
        .ID = base::NewUUID(), .Role = "assistant", .Content = std::move(text), .Timestamp = base::UnixMilli()};
    AddHistory(protocol::Message{.ID = m.ID, .Role = "assistant", .Content = m.Content});
    SendMessage(m);
  };
  if (s_.commands) {
    // An empty outcome means that no workflow took the command. The text then falls through to the
    // model as an ordinary prompt.
    if (auto outcome = s_.commands->RunWorkflowCommand(ctx_, req_.SessionID, p, notice)) return *outcome;
  }
  return std::nullopt;
}

// The history keeps the expanded prompt with its attached files; the chat view shows the
// prompt as written.
void Run::StoreUserMessage() {
  // Without a prompt service the text goes into the history as it was written.
  ExpandedPrompt expanded{.text = req_.Content};
  if (s_.prompt) expanded = s_.prompt->ExpandUserPrompt(ctx_, req_);
  for (auto& notice : expanded.notices) Notice(std::move(notice), true);
  // One ID serves both the stored and the shown message, although their texts may differ.
  std::string id = base::NewUUID();
  AddHistory(protocol::Message{.ID = id, .Role = "user", .Content = std::move(expanded.text), .Via = req_.Via});
  SendMessage(session::ChatMessage{.ID = id,
                                   .Role = "user",
                                   .Content = req_.Content,
                                   .Timestamp = base::UnixMilli(),
                                   .RunID = run_id_,
                                   .Via = req_.Via,
                                   .ContextFiles = req_.ContextFiles});
}

void Run::ProvisionalPlan() {
  if (!gate::IsComplexTaskRequest(req_.Content)) return;
  auto milestones = gate::ProvisionalMilestonesForRequest(req_.Content);
  if (milestones.empty()) return;
  auto& s = progress_.State();
  // The card does not pass through the reporter, so its sequence number is taken here by hand to
  // keep later reports in order.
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

// Returns success both when a turn ended the run and when the turn limit ran out; Close tells the
// two apart by the progress state. With a limit of 50, turns 1 to 50 run. An abort is noticed
// before each turn, and its error becomes the run's result.
base::Status Run::Loop() {
  while (turn_ < limit_) {
    if (ctx_.Done()) {
      auto err = *ctx_.Err();
      log::Printf("[Agent] Chat loop aborted: {}", err.message());
      return std::unexpected(err);
    }
    ++turn_;
    auto end = RunTurn();
    if (!end) return base::Fail(end.error());
    if (*end == TurnEnd::kDone) break;
  }
  return {};
}

// Progress that is not finished by now is treated as a run that hit its turn limit and gets a
// synthetic answer. The hooks run after that and can no longer send the model back to work: their
// error is only logged.
void Run::Close() {
  if (!progress_.State().finished) SyntheticFinal(SyntheticReason::kTurnLimit);
  if (!s_.checks) return;
  log::Printf("🏁 Triggering Session Conclusion hooks...");
  base::Json payload = base::Json::object();
  // Read after SyntheticFinal, so the payload holds the synthetic answer when there was one.
  if (auto last = sess_->StateHandler().GetLastMessage()) payload["last_message"] = last->Content;
  if (auto h = Hook(HookEvent::kTaskCompleted, payload); h.error) {
    log::Debugf("session conclusion hook: {}", h.error->message());
  }
}

// ------------------------------------------------------------------ a turn

base::Result<TurnEnd> Run::RunTurn() {
  Turn t;
  StartTurn(t);
  auto request = PrepareRequest(t);
  // A failure returns before the reply is added to the history, so no half answer is stored.
  if (auto st = CallModel(t, request); !st) return base::Fail(st.error());

  std::string visible = VisibleAssistantContent(t.content);
  if (!t.calls.empty()) {
    t.msg.Metadata->Phase = session::RunPhase::kIntermediate;
    // Kept as a possible final answer in case the run is stopped before the model gives one.
    if (SubstantialVisibleDraft(visible)) last_draft_ = visible;
    SendMessage(t.msg);
  }
  if (!visible.empty()) {
    // Repeated narration only earns a warning in the progress card. Repeated calls and errors are
    // the ones that fail calls or stop the run.
    if (auto c = detector_.CheckContent(visible); !c) {
      log::Printf("🛑 Behavioral Loop Detected: {}", c.error().message());
      Report("", "Loop warning: repeated narration; changing strategy.");
    }
  }
  // The reply has to be in the history before the batch adds its results, as model services expect
  // tool results after the calls they answer. From the next turn on the model sees its earlier
  // arguments masked.
  AddHistory(protocol::Message{.ID = t.msg.ID,
                               .Role = "assistant",
                               .Content = visible,
                               .ReasoningContent = t.reasoning,
                               .ToolUse = MaskedCalls(t.calls),
                               .Thinking = t.thinking});
  if (!t.calls.empty()) return ToolBatch(t);
  return EndWithoutCalls(t);
}

// An empty streaming message goes out before the model is called, so the turn is visible at once.
// Metadata is set here, and later steps of the turn dereference it without a test.
void Run::StartTurn(Turn& t) {
  t.id = fmt::format("{}-turn-{}", run_id_, turn_);
  t.msg =
      session::ChatMessage{.ID = base::NewUUID(),
                           .Role = "assistant",
                           .Timestamp = base::UnixMilli(),
                           .IsStreaming = true,
                           .RunID = run_id_,
                           .TurnID = t.id,
                           .Sequence = turn_,
                           .SegmentID = t.id + "-assistant",
                           .Metadata = session::TaskMetadata{
                               .TokensIn = tokens_in_, .TokensOut = tokens_out_, .ContextLimit = model_.max_tokens}};
  SendMessage(t.msg);
  t.fast_path = gate::IsSimpleFastPathRequest(req_.Content);
}

// The turn's request: the tools the mode admits (the fast path withholds the planning
// ones), the history within the window, the system prompt.
provider::ChatRequest Run::PrepareRequest(Turn& t) {
  // These blocks follow the configured prompt in the fallback below and are also handed to
  // PrepareTurn as run_blocks, so both ways of building the system prompt carry them.
  std::string blocks;
  if (t.fast_path) blocks += kFastPathPrompt;
  if (hub_request_) blocks += kHubTaskPrompt;
  const std::string custom = s_.prompt ? s_.prompt->CustomInstructions() : std::string();
  if (!custom.empty()) blocks += "\n\n[USER CUSTOM INSTRUCTIONS]\n" + custom;
  if (plan_mode_) blocks += kPlanModePrompt;

  std::vector<protocol::Tool> tools;
  if (s_.tools) {
    // The mode is asked for on every turn, so a switch made by a tool changes the offer from the
    // next request on.
    for (const auto& def : s_.tools->Offered(Mode())) {
      if (t.fast_path && gate::IsSimpleFastPathPlanningTool(def.Name)) continue;
      protocol::Tool tool{.Name = def.Name, .Description = def.Description};
      if (def.InputSchema) {
        // The cache is keyed by the schema object's address. The stored shared pointer keeps that
        // object alive, so its address cannot be reused by another schema while the run lasts.
        auto [it, fresh] = schema_text_.try_emplace(def.InputSchema.get());
        if (fresh) it->second = {def.InputSchema, base::json::ToRaw(*def.InputSchema)};
        tool.InputSchema = it->second.second;
      }
      tools.push_back(std::move(tool));
    }
  }

  // A snapshot serves both as the input of the window and as the yardstick for whether the window
  // changed anything.
  auto history = sess_->StateHandler().TakeSnapshot();
  const std::string configured = s_.prompt ? s_.prompt->ConfiguredPrompt() : std::string();
  // The fallback when there is no prompt service or PrepareTurn fails: the whole history with the
  // configured prompt. A failed context step is logged and the turn still goes ahead.
  PreparedTurn prepared{.messages = history.messages, .system_prompt = configured + blocks};
  if (s_.prompt) {
    TurnPromptInputs in{.session_id = req_.SessionID,
                        .run_id = run_id_,
                        .prompt = req_.Content,
                        .via = req_.Via,
                        .plan_mode = plan_mode_,
                        .fast_path = t.fast_path,
                        .run_blocks = blocks,
                        .mode = Mode()};
    if (auto r = s_.prompt->PrepareTurn(ctx_, in, model_, history.messages); r) {
      prepared = std::move(*r);
    } else {
      log::Printf("[Agent] Warning: Context management failed: {}", r.error().message());
    }
  }
  // Only a history the window changed is written back: an unchanged one would cost a
  // save of the session on every turn.
  if (prepared.messages != history.messages) sess_->StateHandler().SetMessages(prepared.messages);
  t.context_used = prepared.tokens_used;
  t.context_max = prepared.token_max;
  // Decided before ReportWindow, which moves the compaction out of prepared.
  std::string_view mark;
  if (prepared.compaction) mark = prepared.compaction->Event == protocol::kContextCondensed ? " 📦" : " ✂️";
  ReportWindow(prepared);

  provider::ChatRequest request;
  request.Model = model_.config.Model;
  // Works on what is sent, while the session keeps its own messages. The reminder is added after
  // this step and so stays the last message of the request.
  request.Messages = gate::SanitizeMessages(prepared.messages, model_.config.Model);
  AppendReminder(request.Messages);
  request.MaxTokens = model_.max_tokens;
  request.Temperature = model_.temperature;
  request.TopP = model_.top_p;
  request.Tools = std::move(tools);
  request.SystemPrompt = std::move(prepared.system_prompt);
  // Four bytes are taken as one token, rounded down for each text on its own. A prompt of 8003
  // bytes and messages of 10 and 3 bytes give 2000 + 2 + 0 = 2002. The reminder is included; tool
  // schemas, calls and tool results are not.
  t.estimate = static_cast<int64_t>(request.SystemPrompt.size() / 4);
  for (const auto& m : request.Messages) t.estimate += static_cast<int64_t>(m.Content.size() / 4);
  // Added before the reply arrives, so the cost shown while streaming already includes this turn's
  // input.
  tokens_in_ += t.estimate;
  // An unknown window size of 0 logs 0% instead of dividing by zero.
  const double percent = prepared.token_max > 0 ? 100.0 * static_cast<double>(prepared.tokens_used) /
                                                      static_cast<double>(prepared.token_max)
                                                : 0.0;
  log::Printf("Context: {:.1f}% ({}/{} tokens, {} msgs){}", percent, prepared.tokens_used, prepared.token_max,
              request.Messages.size(), mark);
  return request;
}

// The turn's short-lived reminder after the history, never stored in the session: the
// mode's phase, the session's to-dos and the rule for large output.
void Run::AppendReminder(std::vector<protocol::Message>& messages) {
  const std::string phase = gate::NormalizeModeName(Mode().Name);
  const auto fields = sess_ ? sess_->Fields() : session::SessionFields{};
  const std::string text = prompts::BuildEphemeralMessage(
      prompts::EphemeralState{.Phase = phase, .HasTodos = fields.Todos && !fields.Todos->empty(), .SessionID = req_.SessionID});
  if (text.empty()) return;
  messages.push_back(protocol::Message{.Role = "user", .Content = text});
  log::Printf("📨 Ephemeral message appended (mode={})", phase);
}

// The window's compaction (completed and remembered first) and its fill level.
void Run::ReportWindow(PreparedTurn& prepared) {
  if (prepared.compaction) {
    if (s_.observer) s_.observer->Compacted(*prepared.compaction);
    // The turn's status names the compaction it just made.
    if (prepared.status) prepared.status->LastCompaction = *prepared.compaction;
    // Read before the move below takes the compaction's contents.
    const bool condensed = prepared.compaction->Event == protocol::kContextCondensed;
    Emit(std::move(*prepared.compaction));
    // A summarised history also gets a visible system message; the other kind of compaction sends
    // only its event.
    if (condensed) {
      Emit(ChatUpdate{.SessionID = req_.SessionID,
                      .Message = session::ChatMessage{
                          .ID = base::NewUUID(),
                          .Role = "system",
                          .Content = "**Context Compacted**: History summarized via Vidado Vedovi to save tokens.",
                          .Timestamp = base::UnixMilli()}});
    }
  }
  if (prepared.status) {
    Emit(ChatUpdate{.SessionID = req_.SessionID, .RunID = run_id_, .ContextStatus = std::move(*prepared.status)});
  }
}

// Prices the run's totals so far, not one turn. It gives 0.0 when there is no usage tracker.
double Run::Cost(int64_t cached) const {
  if (!s_.usage) return 0.0;
  return s_.usage->CalculateCost(model_.config.Provider, model_.config.Model, tokens_in_, tokens_out_, cached);
}

// The identifying fields shared by the quote before the call and the record after it; the caller
// fills in the token counts. Requires s_.usage, which both callers test first.
provider::UsageEvent Run::TurnUsage(const Turn& t) const {
  provider::UsageEvent e;
  e.SessionID = req_.SessionID;
  e.RunID = run_id_;
  e.TurnID = t.id;
  e.Provider = model_.config.Provider;
  e.Model = model_.config.Model;
  e.KeySource = s_.usage->KeySource(model_.config.Provider);
  // Runs that came in as a subtask are booked as worker usage, all others as chat.
  e.Operation = std::string(req_.Via == "subtask" ? provider::kUsageOperationWorker : provider::kUsageOperationChat);
  return e;
}

// The stream's guards across chunks of one call, and the pace of its updates.
struct StreamState {
  explicit StreamState(StreamPacer& p) : pacer(p) {}
  int64_t empty_deltas = 0;
  int64_t stutters = 0;
  std::string last_reasoning;
  StreamPacer& pacer;
};

// A text or reasoning delta: the turn's text grows, the stream's guards count, and
// updates go out at most every 50 ms (at once for the first and at thinking tags); text
// held back goes out when its 50 ms end.
base::Status Run::OnDelta(Turn& t, const provider::StreamChunk& c, StreamState& st) {
  if (c.Delta.empty() && c.ReasoningDelta.empty()) {
    // From the eleventh empty delta in a row on, each is logged and skipped. The stream itself
    // goes on, and the next delta with text resets the count.
    if (++st.empty_deltas > 10) {
      log::Printf("⚠️ Too many empty deltas ({}), possible loop detected", st.empty_deltas);
      return {};
    }
  } else {
    st.empty_deltas = 0;
  }
  std::string_view text = provider::AnswerText(c);
  t.content += text;
  t.msg.Content += text;
  t.msg.IsStreaming = true;
  if (!c.ReasoningDelta.empty()) {
    // Counts repeats of the previous reasoning delta, and any different delta resets it. The first
    // of a series counts 0, so the limit of 50 is passed by the 52nd identical delta in a row.
    st.stutters = c.ReasoningDelta == st.last_reasoning ? st.stutters + 1 : 0;
    st.last_reasoning = c.ReasoningDelta;
    if (st.stutters > 50) {
      log::Printf("⚠️ Stutter loop detected in reasoning, forcing completion");
      return base::Fail("reasoning stutter detected - model is stuck in a repetitive loop");
    }
    t.reasoning += c.ReasoningDelta;
    t.msg.Reasoning += c.ReasoningDelta;
    // The 1001st reasoning delta of a turn fails the call, however varied its text. The failure
    // goes back to the provider as the callback's result.
    if (++t.reasoning_chunks > 1000) {
      log::Printf("⚠️ Max reasoning chunks exceeded ({}), forcing completion", t.reasoning_chunks);
      return base::Fail("reasoning limit exceeded - agent may be stuck in thought loop");
    }
  }
  if (!c.Delta.empty()) {
    // Each delta counts at least one token: 3 bytes count 1 and 10 bytes count 2. Many small
    // deltas therefore overstate the total until AccountUsage corrects it with the service's
    // count.
    int64_t est = std::max<int64_t>(1, static_cast<int64_t>(c.Delta.size() / 4));
    t.streamed_out += est;
    tokens_out_ += est;
    t.msg.Metadata->TokensOut = tokens_out_;
    if (s_.usage) t.msg.Metadata->TotalCost = Cost(0);
  }
  st.pacer.Changed(t.msg.Content.size(),
                   base::Contains(c.Delta, "<thinking>") || base::Contains(c.Delta, "</thinking>"));
  return {};
}

base::Status Run::OnChunk(Turn& t, const provider::StreamChunk& c, StreamState& st) {
  // A cancelled run takes nothing more from the stream: its watchers have been told.
  if (ctx_.Done()) return base::Fail(*ctx_.Err());
  switch (c.Type) {
    case provider::ChunkKind::kContentBlockDelta:
      return OnDelta(t, c, st);
    case provider::ChunkKind::kToolUse:
      if (c.ToolUse) {
        // The call is kept twice: unmasked in t.calls for execution, and redacted on the message
        // for display.
        t.calls.push_back(*c.ToolUse);
        t.msg.ToolCalls.push_back(session::ToolCallInfo{.ID = c.ToolUse->ID,
                                                        .Name = c.ToolUse->Name,
                                                        .Arguments = protocol::RedactToolCall(c.ToolUse->Name, c.ToolUse->Input.text),
                                                        .Timestamp = base::UnixMilli()});
        t.msg.Metadata->Phase = session::RunPhase::kIntermediate;
        SendMessage(t.msg);
        // Tells the pacer how much text has been shown. CallModel cuts the message of a cancelled
        // run back to that length.
        st.pacer.Sent(t.msg.Content.size());
      }
      return {};
    case provider::ChunkKind::kUsage:
      if (c.Usage) {
        const auto& u = *c.Usage;
        // Usage may arrive in parts, so only counts above zero overwrite. A chunk with 900 input
        // tokens followed by one with just 40 output tokens leaves both numbers standing.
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
      // A reply with neither text nor calls sends nothing here; EndWithoutCalls decides what
      // becomes of it.
      if (!base::TrimSpace(t.msg.Content).empty() || !t.msg.ToolCalls.empty()) {
        SendMessage(t.msg);
        st.pacer.Sent(t.msg.Content.size());
      }
      return {};
  }
  return {};
}

// The order is quote, stream, one whole-reply retry, and then one of three ends: cancelled, failed
// or accounted for. Only a reply that arrived in full reaches AccountUsage.
base::Status Run::CallModel(Turn& t, const provider::ChatRequest& request) {
  // Metered calls ask the hosted-usage service first; a refusal ends the run before
  // the model is called.
  std::string reservation;
  if (s_.usage) {
    provider::UsageEvent quote = TurnUsage(t);
    // The quote takes the estimated input and the full output allowance, since the real counts are
    // known only afterwards. The output is at least 1 even if the model has no limit set.
    quote.InputTokens = t.estimate;
    quote.OutputTokens = std::max<int64_t>(1, model_.max_tokens);
    auto r = provider::PreflightVornHostedUsage(ctx_, quote);
    if (!r) {
      log::Printf("⚠️ Quorvane hosted usage preflight rejected: {}", r.error().message());
      Report("", r.error().message(), {.result = ProgressResult::kError});
      return std::unexpected(r.error());
    }
    // Goes back to the service as the ReservationID of the usage record in AccountUsage.
    reservation = std::move(*r);
  }

  // The stream, its retries and the fall-back to a whole reply share one retry budget;
  // a failure no retry mends (an unknown host, a refused connection) gets no fall-back.
  const base::Context call_ctx = provider::WithRetryBudget(ctx_, model_.retry_budget);
  // The callback reads t.msg, and the pacer may call it when a held-back update falls due. Chunks
  // therefore change the message under the pacer's lock.
  StreamPacer pacer(ctx_, kUpdateInterval, [&] { SendMessage(t.msg); });
  StreamState stream(pacer);
  auto st = model_.provider->ChatStream(call_ctx, request, [&](const provider::StreamChunk& c) {
    auto lock = pacer.Lock();
    return OnChunk(t, c, stream);
  });
  // From here on t.msg is read and changed without the lock, so the pacer has to be stopped first.
  pacer.Stop();
  // A retry needs all four: the run is still live, the error is one that may pass, it is not a
  // fatal one, and the shared budget has room left.
  if (!st && !ctx_.Done() && provider::IsRetryableNetworkError(st.error()) &&
      !provider::IsFatalNetworkError(call_ctx, st.error()) && provider::RetryFits(call_ctx, {})) {
    log::Printf("Streaming interrupted by retryable network error, retrying turn without streaming: {}",
                st.error().message());
    Report("", "Network stream interrupted. Retrying with stable non-streaming request...",
           {.result = ProgressResult::kRunning});
    // If the retry fails too, st keeps the stream's first error, and that is the one the user
    // sees.
    if (RetryWithoutStreaming(call_ctx, t, request)) st = {};
  }
  // Holds for a cancelled run only. A context that ended for another reason, such as a deadline,
  // takes the error path below and shows its text.
  if (!st && ctx_.Done() && ctx_.Err()->IsCanceled()) {
    // Cancelled: whoever cancelled tells the user so. The message ends as it was last
    // shown, with none of the text held back, no error text and no advice.
    log::Printf("[Agent] Streaming cancelled: {}", st.error().message());
    // The minimum keeps resize from lengthening the text, which would pad it with null characters.
    t.msg.Content.resize(std::min(t.msg.Content.size(), pacer.SentLength()));
    t.msg.IsStreaming = false;
    if (!base::TrimSpace(t.msg.Content).empty() || !t.msg.ToolCalls.empty()) SendMessage(t.msg);
    return base::Fail(*ctx_.Err());
  }
  if (!st) {
    log::Printf("Streaming error: {}", st.error().message());
    std::string text = provider::TranslateError(st.error());
    // Only the shown message receives the error text; t.content stays as it was.
    t.msg.Content += "\n\n" + text;
    t.msg.IsStreaming = false;
    SendMessage(t.msg);
    Report("", text, {.result = ProgressResult::kError});
    return st;
  }
  return AccountUsage(t, reservation);
}

// One non-streaming request in place of a cut stream; its reply replaces what streamed.
base::Status Run::RetryWithoutStreaming(const base::Context& call_ctx, Turn& t, const provider::ChatRequest& request) {
  auto resp = model_.provider->Chat(call_ctx, request);
  if (!resp) {
    log::Printf("Stable non-streaming retry failed after stream interruption: {}", resp.error().message());
    return base::Fail(resp.error());
  }
  // Everything the cut stream left is replaced, not added to. A call that had already streamed
  // would otherwise be run twice.
  t.content = resp->Content;
  t.reasoning.clear();
  t.calls = resp->ToolCalls;
  t.thinking = resp->Thinking;
  t.usage = resp->Usage;
  // With 120 tokens estimated while streaming and 300 counted by the service, 180 are added.
  // streamed_out then equals the service's count, so AccountUsage finds nothing left to correct.
  if (resp->Usage.OutputTokens > 0) {
    tokens_out_ += resp->Usage.OutputTokens - t.streamed_out;
    t.streamed_out = resp->Usage.OutputTokens;
  }
  t.msg.Content = t.content;
  t.msg.Reasoning.clear();
  t.msg.ToolCalls.clear();
  for (const auto& c : t.calls) {
    t.msg.ToolCalls.push_back(
        session::ToolCallInfo{.ID = c.ID,
                              .Name = c.Name,
                              .Arguments = protocol::RedactToolCall(c.Name, c.Input.text),
                              .Timestamp = base::UnixMilli()});
  }
  t.msg.IsStreaming = false;
  t.msg.Metadata->TokensOut = tokens_out_;
  if (s_.usage) t.msg.Metadata->TotalCost = Cost(resp->Usage.CachedInputTokens);
  SendMessage(t.msg);
  return {};
}

// The turn's tokens: the service's count when it sent one, else the estimate; tracked,
// priced, shown, and reported to the hosted-usage service.
base::Status Run::AccountUsage(Turn& t, const std::string& reservation) {
  // Replaces the estimate by its difference from the real count: an estimate of 2000 and a count
  // of 2600 add 600, and a lower count takes tokens off again.
  if (t.usage.InputTokens > 0) tokens_in_ += t.usage.InputTokens - t.estimate;
  if (t.usage.OutputTokens > 0 && t.usage.OutputTokens != t.streamed_out) {
    tokens_out_ += t.usage.OutputTokens - t.streamed_out;
    t.streamed_out = t.usage.OutputTokens;
  }
  if (!s_.usage) return {};
  provider::UsageEvent ev = TurnUsage(t);
  // One real count is enough to mark the record as actual, even if the other number is still an
  // estimate.
  const bool actual = t.usage.InputTokens > 0 || t.usage.OutputTokens > 0;
  ev.Source = std::string(actual ? provider::kUsageSourceActual : provider::kUsageSourceEstimated);
  ev.InputTokens = t.usage.InputTokens > 0 ? t.usage.InputTokens : t.estimate;
  ev.ReservationID = reservation;
  ev.OutputTokens = t.streamed_out;
  ev.CachedInputTokens = t.usage.CachedInputTokens;
  ev.CacheCreationTokens = t.usage.CacheCreationTokens;
  ev.ReasoningOutputTokens = t.usage.ReasoningOutputTokens;
  // If the service gave no reasoning count, a quarter of the reasoning text's bytes stands for it.
  if (ev.ReasoningOutputTokens == 0 && !t.reasoning.empty()) {
    ev.ReasoningOutputTokens = static_cast<int64_t>(t.reasoning.size() / 4);
  }
  ev.ContextTokens = t.context_used;
  ev.ContextWindow = t.context_max;
  // The price of this turn alone, unlike Cost, which prices the whole run.
  ev.EstimatedCostUSD = s_.usage->CalculateCost(model_.config.Provider, model_.config.Model, ev.InputTokens,
                                                ev.OutputTokens, ev.CachedInputTokens);
  ev.Timestamp = base::UnixMilli();
  auto snap = s_.usage->Track(ev);
  // Stores the tracker's running cost in the session. A failure here is logged and does not fail
  // the turn.
  base::log::Dropped(s_.sessions->Store().Update(sess_,
                                                 [&](session::SessionFields& f) {
                                                   f.TotalCost = snap.EstimatedCostUSD;
                                                   return false;
                                                 }),
                     "session cost");
  t.msg.Metadata->TokensIn = tokens_in_;
  t.msg.Metadata->TokensOut = tokens_out_;
  // Replaces the price computed while streaming with the tracker's own figure.
  t.msg.Metadata->TotalCost = snap.EstimatedCostUSD;
  if (!base::TrimSpace(t.msg.Content).empty() || !t.msg.ToolCalls.empty()) SendMessage(t.msg);
  Emit(ChatUpdate{.SessionID = req_.SessionID, .RunID = run_id_, .Usage = std::move(snap)});
  // Reported last, once the turn is tracked and shown. A refusal still fails the run, and it does
  // so before RunTurn adds the reply to the history.
  if (auto rep = provider::ReportVornHostedUsage(ctx_, ev); !rep) {
    log::Printf("⚠️ Quorvane hosted usage rejected: {}", rep.error().message());
    Report("", rep.error().message(), {.result = ProgressResult::kError});
    return rep;
  }
  return {};
}

// ------------------------------------------------------------------ a batch

base::Result<TurnEnd> Run::ToolBatch(Turn& t) {
  // Calls run one after another in the order the model gave, and their results keep that order.
  // GateBatch returns one prepared entry per call, which the index i relies on.
  auto prepared = GateBatch(t);
  if (!prepared) return base::Fail(prepared.error());
  if (!*prepared) return TurnEnd::kNextTurn;  // refused or denied: the results are in the history

  log::Printf("Executing {} tools...", t.calls.size());
  ++batches_;
  std::vector<protocol::ToolResultBlock> results;
  std::vector<std::string> read_nudges;
  bool wrote = false;
  for (size_t i = 0; i < t.calls.size(); ++i) {
    auto outcome = RunCall(t, i, (**prepared)[i]);
    // A stuck run ends here, without the quality check, the auditor or a synthetic answer.
    if (outcome.stuck) return base::Fail(*outcome.stuck);
    wrote = wrote || outcome.wrote;
    if (!outcome.read_nudge.empty()) read_nudges.push_back(std::move(outcome.read_nudge));
    results.push_back(std::move(outcome.block));
  }
  return EndBatch(t.calls, std::move(results), wrote, read_nudges);
}

// The gate over the batch: each call as the gate judged it (its parse and how it was
// approved), in call order, or nullopt when the batch was refused or denied (its results
// are then in the history).
base::Result<std::optional<std::vector<tools::PreparedCall>>> Run::GateBatch(Turn& t) {
  std::vector<tools::PreparedCall> prepared;
  prepared.reserve(t.calls.size());
  for (const auto& c : t.calls) prepared.push_back(tools::PreparedCall{.tool = c.Name, .arguments = c.Input});
  // Without an executor there is nothing to ask the gate. The batch goes on, and ExecuteCall then
  // fails every call the loop does not answer itself.
  if (!s_.tools) return std::optional(std::move(prepared));
  std::vector<gate::ToolCall> calls;
  for (const auto& c : t.calls) calls.push_back(gate::ToolCall{c.ID, c.Name, c.Input.text});
  gate::GateSession gs{.id = sess_->ID(), .worker = sess_->Fields().Sandbox, .via = req_.Via, .mode = Mode()};
  gate::BatchCallbacks callbacks;
  callbacks.ask = [this](const std::string& session_id, const std::string& question,
                         const std::vector<std::string>& choices) -> base::Result<int> {
    // A messenger gets the first chance to ask. An empty answer means that it does not take the
    // question, which then goes to the host; with neither, the question fails.
    if (auto remote = s_.tools->AskInMessenger(ctx_, question, choices.size())) return *remote;
    if (!s_.host) return base::Fail("no way to ask the user");
    return s_.host->AskUserChoice(ctx_, session_id, question, choices);
  };
  callbacks.progress = [this](std::string_view s) { Report("", s); };
  callbacks.set_title = [this](std::string_view s) { Title(s); };
  auto decision = s_.tools->DecideBatch(gs, plan_mode_, calls, callbacks);
  // A gate that fails ends the run. A refusal does not: it becomes tool results that the model
  // reads in its next turn.
  if (!decision) return base::Fail(decision.error());
  if (decision->outcome != gate::BatchOutcome::kRun) {
    // A refused call ends as a failed one, its reason its error, so that every front end
    // shows it as refused rather than nothing at all.
    for (const auto& r : decision->results.ToolResults) {
      for (const auto& c : t.calls) {
        if (c.ID != r.ToolUseID) continue;
        // The call never ran, so its record starts now, at the moment of the refusal.
        const CallProgress cp{.call = c, .started = base::SystemClock::now(), .desc = Describe(c)};
        Lifecycle(cp, protocol::kToolFailed, r.Content, r.Content);
        std::string shown = session::CutRunes(r.Content, kDisplayResultMax);
        ShowCall(t, c, session::ToolCallStatus::kError, &shown);
      }
    }
    // Moved only after the loop above has read the results.
    AddHistory(std::move(decision->results));
    // A successful result holding an empty optional, which is how ToolBatch tells a refused batch
    // from a gate error.
    return std::optional<std::vector<tools::PreparedCall>>();
  }
  for (size_t i = 0; i < prepared.size(); ++i) {
    // Approvals and targets follow the order of the calls. Where a list is shorter than the batch,
    // the remaining calls keep their default values.
    if (i < decision->approvals.size()) prepared[i].approval = decision->approvals[i];
    if (i < decision->targets.size()) prepared[i].targets = std::move(decision->targets[i]);
  }
  return std::optional(std::move(prepared));
}

// Every way out sends an end record for the start record: StuckStop sends its own before the early
// return, and the other paths send theirs after the hooks have spoken, since a hook can still turn
// success into failure.
CallOutcome Run::RunCall(Turn& t, size_t index, const tools::PreparedCall& prepared) {
  const auto& call = t.calls[index];
  CallProgress cp{.call = call, .started = base::SystemClock::now(), .desc = Describe(call)};
  Report("tool", cp.desc);
  Lifecycle(cp, protocol::kToolStarted, "", "");
  ShowCall(t, call, session::ToolCallStatus::kRunning, nullptr);
  log::Printf("Running tool {}: {}", call.Name,
              protocol::RedactForLog(protocol::RedactToolCall(call.Name, call.Input.text)));

  CallOutcome out;
  std::string result_text;
  std::optional<base::Error> error;
  if (auto r = ExecuteCall(t, call, prepared); r) {
    result_text = std::move(*r);
  } else {
    error = r.error();
  }
  std::optional<base::Error> loop_error;
  if (error) {
    log::Printf("Tool execution failed: {}", error->message());
    // The model reads the tool's own text: the hints for provider failures would turn
    // a search page's 429 into advice about the model's rate limit.
    result_text = error->message();
    loop_error = CheckErrorLoop(result_text);
    if (loop_error && StuckStop(t, cp, result_text, *loop_error)) {
      out.stuck = base::Error(fmt::format("agent stuck: loop detected {} times consecutively", loop_streak_));
      return out;
    }
  } else {
    // Any success ends the streak. Failures that the detector did not flag leave it alone, so
    // flagged, unflagged, flagged counts as two.
    loop_streak_ = 0;
  }
  // Cut before the PostToolUse hooks run, so the card shows the tool's own text. What the hooks
  // add goes only into the result the model reads.
  std::string shown = session::CutRunes(result_text, kDisplayResultMax);
  ShowCall(t, call, error ? session::ToolCallStatus::kError : session::ToolCallStatus::kCompleted, &shown);

  out.block = protocol::ToolResultBlock{.ToolUseID = call.ID, .Content = result_text, .IsError = error.has_value()};
  out.failed = error.has_value();
  if (!out.failed) PostToolUse(call, result_text, out);
  // A second test and not an else, because PostToolUse may just have set failed.
  if (out.failed) {
    // The detector's message comes before the tool's error. Neither exists when a hook failed the
    // call, and then the plain words stand in.
    std::string err_text = loop_error ? loop_error->message() : error ? error->message() : std::string("tool failed");
    Lifecycle(cp, protocol::kToolFailed, result_text, err_text);
  } else {
    Lifecycle(cp, protocol::kToolFinished, result_text, "");
  }
  // A call's end record takes its event from the call itself, whatever words the
  // call's description holds.
  Report(out.failed ? "error" : "tool_result", cp.desc, {.tool_delta = 1, .output = result_text});
  if (call.Name == "create_task") HubTaskCard(call, out.failed, result_text);
  if (!out.failed) AfterSuccess(t, call, result_text, out);
  return out;
}

void Run::Lifecycle(const CallProgress& cp, std::string_view event, std::string_view output, std::string_view error) {
  const session::ToolRun tool_run{.SessionID = req_.SessionID, .RunID = run_id_, .Via = req_.Via};
  session::EmitToolLifecycle(
      s_.lifecycle, [this](const protocol::ToolLifecycleEvent& e) { Emit(e); }, event, cp.started, output, tool_run,
      cp.call, error);
}

// A null result leaves the shown result as it is. The message goes out as still streaming, so
// TurnLoop::Execute does not take one of these updates for the answer.
void Run::ShowCall(Turn& t, const protocol::ToolUseBlock& call, session::ToolCallStatus status,
                   const std::string* result) {
  for (auto& info : t.msg.ToolCalls) {
    if (info.ID != call.ID) continue;
    info.Status = status;
    if (result) info.Result = *result;
  }
  t.msg.IsStreaming = true;
  SendMessage(t.msg);
}

// The loop detector's view of a failed call: its warning joins the result text.
std::optional<base::Error> Run::CheckErrorLoop(std::string& result_text) {
  auto lb = detector_.CheckError(result_text);
  if (lb) return std::nullopt;
  log::Printf("🛑 Loop Rule B: {}", lb.error().message());
  // Added after the check, so the detector compares the tool's bare text and not its own warnings.
  result_text += "\n\nCRITICAL: " + lb.error().message();
  return lb.error();
}

// The fifth flagged error in a row stops the run, unless the budget's end is due anyway.
bool Run::StuckStop(Turn& t, const CallProgress& cp, const std::string& result_text, const base::Error& loop_error) {
  // Raised on each flagged error: with a limit of 5, the first four return false and the fifth
  // goes on to the stop.
  if (++loop_streak_ < kHardStopStreak) return false;
  // Returning false lets the batch finish. EndBatch then closes the run with a synthetic answer,
  // where a stuck stop would end it with an error.
  if (BudgetDue()) {
    log::Printf(
        "⚠️ Stuck detector reached hard-stop threshold, but run budget is also due; allowing budget finalizer to "
        "close the run.");
    return false;
  }
  log::Printf("🛑 HARD STOP: Agent stuck in infinite loop ({} consecutive errors). Aborting.", loop_streak_);
  // Replaces the turn's text in the shown message only; RunCall builds the error that ends the
  // run.
  t.msg.Content = std::string(kStuckAnswer);
  t.msg.IsStreaming = false;
  SendMessage(t.msg);
  Lifecycle(cp, protocol::kToolFailed, result_text, loop_error.message());
  return true;
}

// The PostToolUse hooks may fail a call that succeeded, or add a warning to its result.
void Run::PostToolUse(const protocol::ToolUseBlock& call, const std::string& result_text, CallOutcome& out) {
  auto args_obj = ParseObject(call.Input.text);
  if (!s_.checks || !args_obj) return;
  // The hook sees the call's arguments at the top level, next to the tool's name and result. An
  // argument that is itself called "tool" or "result" is overwritten. Arguments that are not a
  // JSON object run no hook.
  base::Json payload = *args_obj;
  payload["tool"] = call.Name;
  payload["result"] = result_text;
  auto h = Hook(HookEvent::kPostToolUse, payload);
  if (h.error) {
    log::Printf("🚫 PostTool Hook Blocked: {}", h.error->message());
    // Only the block for the model changes. result_text stays the tool's own, which is what the
    // lifecycle record and the progress report carry.
    out.block.Content += fmt::format("\n\n❌ **Post-Execution Check Failed**: {}", h.error->message());
    out.block.IsError = true;
    out.failed = true;
  } else if (!h.warning.empty()) {
    log::Printf("⚠️ PostTool Hook Warning: {}", h.warning);
    out.block.Content += fmt::format("\n\n⚠️ **Post-Execution Warning**: {}", h.warning);
  }
}

// The title is read from the call's arguments, not from the result, so a failed creation can be
// named too. A missing or blank title shows as "Hub Task".
void Run::HubTaskCard(const protocol::ToolUseBlock& call, bool failed, const std::string& result_text) {
  auto args_obj = ParseObject(call.Input.text);
  std::string title = args_obj ? std::string(base::TrimSpace(TextField(*args_obj, {"title"}))) : std::string();
  if (title.empty()) title = "Hub Task";
  if (failed) {
    Report("error", fmt::format("Failed to create Hub Task: {}", title), {.result = ProgressResult::kError});
    return;
  }
  ++hub_created_;
  Report("hub_task_created", fmt::format("Created Hub Task: {}", title), {.output = result_text});
}

// The loop's guards, its own tools, then the executor.
base::Result<std::string> Run::ExecuteCall(Turn& t, const protocol::ToolUseBlock& call,
                                           const tools::PreparedCall& prepared) {
  // Drops a plan that an earlier call left behind. That happens when submit_plan succeeded but a
  // hook then failed it, since AfterSuccess, which takes the plan, did not run.
  submitted_.reset();
  // Checked before the hooks and the tool. The detector's objection becomes an ordinary failed
  // call, so the model reads it and can change course.
  if (auto lr = detector_.CheckTool(call.Name, call.Input.text); !lr) {
    log::Printf("🛑 Loop Rule A: {}", lr.error().message());
    return base::Fail(lr.error());
  }
  std::string pre_warning;
  if (s_.checks) {
    if (auto args_obj = ParseObject(call.Input.text)) {
      base::Json payload = *args_obj;
      payload["tool"] = call.Name;
      auto h = Hook(HookEvent::kPreToolUse, payload);
      if (h.error) {
        log::Printf("🚫 Hook Action Blocked: {}", h.error->message());
        // The tool does not run, and the hook's message is what the model gets as the call's
        // error.
        return base::Fail(*h.error);
      }
      if (!h.warning.empty()) {
        log::Printf("⚠️ Hook Warning (Pre): {}", h.warning);
        // Kept aside until the call is done and put in front of its result. A call that fails
        // returns its error without it.
        pre_warning = fmt::format("[HOOK WARNING] {}\n\n", h.warning);
      }
    }
  }
  // Withholding these tools from the offer is not enough, because a model can name a tool it was
  // not offered.
  if (t.fast_path && gate::IsSimpleFastPathPlanningTool(call.Name)) {
    return base::Fail(base::Errorf(
        "simple work fast path is active; planning/approval tool {} is disabled for this request. Use direct "
        "file/edit tools instead",
        base::Quote(call.Name)));
  }
  // Three cases: no value means the tool is not one of the loop's, an error fails the call, and a
  // text is the answer.
  if (auto own = TurnLoopTool(call)) {
    if (!*own) return base::Fail(own->error());
    return pre_warning + **own;
  }
  if (!s_.tools) return base::Fail("no tool executor is available");
  auto r = s_.tools->Execute(protocol::WithToolUseID(ctx_, call.ID), prepared);
  if (!r) return base::Fail(r.error());
  if (!r->checkpoint.empty()) {
    // Shown with the next update of the turn's message. A later checkpoint in the same turn
    // replaces it.
    t.msg.CheckpointHash = r->checkpoint;
    log::Printf("📸 Auto-Checkpoint saved: {} (after {})", r->checkpoint.substr(0, 8), call.Name);
  }
  std::string text = std::move(r->text);
  if (call.Name == "switch_mode") text = Handoff(call, std::move(text));
  if (call.Name == "command_status") {
    auto args_obj = ParseObject(call.Input.text);
    // Only ids that start with "agent-" get the advice against polling; the status of other
    // commands may be asked for again at once.
    if (args_obj && base::StartsWith(TextField(*args_obj, {"id"}), "agent-")) {
      text +=
          "\n\nWorker status has been checked. Do not call command_status for this worker again "
          "immediately; continue with other useful analysis or wait for the worker lifecycle event/result.";
    }
  }
  return pre_warning + text;
}

// A call that succeeded: its activity card and artifact on the turn's message, the
// repeated-read guard and the edited file in the progress card.
void Run::AfterSuccess(Turn& t, const protocol::ToolUseBlock& call, const std::string& result, CallOutcome& out) {
  bool changed = false;
  // A server's tool is no built-in, whatever its name: no built-in's card, document or
  // edited file follows it.
  const bool server = s_.tools && s_.tools->SentToServer(call.Name);
  if (s_.view && !server) {
    if (auto a = s_.view->DeriveActivity(call.Name, call.Input.text, result)) {
      t.msg.Activities.push_back(*a);
      changed = true;
    }
    // A document the call wrote for the user shows with the turn; an implementation
    // plan written by a tool (not submitted) asks the user what to do with it.
    std::optional<protocol::Artifact> artifact = std::move(submitted_);
    // Moving from an optional leaves it engaged, so it has to be reset explicitly. Without this
    // the emptied plan would still count as submitted.
    submitted_.reset();
    // A submitted plan comes first; only without one are the call's name and arguments looked at
    // for a document.
    if (!artifact) artifact = session::DeriveArtifact(s_.view->ProcessDir(), req_.SessionID, call.Name, call.Input.text);
    if (artifact) {
      t.msg.Artifacts.push_back(*artifact);
      changed = true;
      // A subtask does not ask, and a plan handed in through submit_plan does not get this
      // question.
      if (artifact->Type == "implementation_plan" && req_.Via != "subtask" && call.Name != "submit_plan") {
        AskPlanDecision(t, *artifact);
      }
    }
  }
  if (changed) SendMessage(t.msg);
  // Reached only for calls that succeeded, so failed reads do not count toward the repeated-read
  // note.
  out.read_nudge = RepeatedRead(call);
  if (!out.read_nudge.empty()) log::Printf("⚠️ Repeated read_file guard triggered: {}", out.read_nudge);
  auto args_obj = ParseObject(call.Input.text);
  if ((call.Name == "write_file" || call.Name == "replace_file_content" || call.Name == "write_to_file") && args_obj &&
      !server) {
    std::string target = TextField(*args_obj, {"TargetFile", "AbsolutePath"});
    if (!target.empty()) {
      Report("", fmt::format("Edited {}", std::filesystem::path(target).filename().string()), {.files = {target}});
    }
  }
  out.wrote = gate::IsWriteTool(call.Name);
}

// The current batch is already counted in batches_. Without a prediction the end is due in the
// 24th batch, or after 480 seconds, whichever comes first.
bool Run::BudgetDue() const {
  return batches_ >= RunHardToolBatchLimit(predicted_) || Clock::now() - start_ >= kHardTimeLimit;
}

// The note of a failed automatic quality check after a batch that wrote.
std::string Run::QualityNote(bool wrote) {
  if (!wrote || !s_.checks) return {};
  log::Printf("🤖 Running Phase 15 Auto-QC...");
  auto qc = s_.checks->QualityCheck(ctx_);
  // A check that could not be carried out is only logged, so the model is not told to mend
  // anything.
  if (!qc) {
    log::Printf("QC Error: {}", qc.error().message());
    return {};
  }
  if (!qc->notice.empty()) {
    Report("", qc->notice, {});
    return fmt::format("\n\nℹ️ {}", qc->notice);
  }
  // Comes before the general failure case, which would ask the model to fix the code.
  if (!qc->success && !qc->sandbox_reason.empty()) {
    // The sandbox, not the code, may have stopped it: nothing is to be fixed.
    log::Printf("Auto-QC {}: {}", safeguard::kCouldNotCheck, qc->sandbox_reason);
    return fmt::format("\n\nℹ️ **Auto-QC** (Command: `{}`) {}: {}. This says nothing about the code; do not change it "
                       "for this.\n```\n{}\n```",
                       qc->command, safeguard::kCouldNotCheck, qc->sandbox_reason, session::CutRunes(qc->output, 1000));
  }
  if (!qc->success) {
    log::Printf("❌ Auto-QC FAILED: {}", qc->command);
    return fmt::format(
        "\n\n⚠️ **Auto-QC Failed** (Command: `{}`)\n```\n{}\n```\nPlease fix these errors before proceeding.",
        qc->command, session::CutRunes(qc->output, 2000));
  }
  if (qc->command.empty()) {
    // Nothing ran: no command for the project, or one that waits for the user's trust.
    if (!qc->output.empty()) log::Printf("Auto-QC skipped: {}", qc->output);
  } else if (!qc->output.empty()) {
    log::Printf("✅ Auto-QC PASSED: {}", qc->command);
  }
  return {};
}

// The auditor's rejections of the batch's successful edits and of its commands that
// may change something; an auditor that fails objects to nothing.
std::string Run::AuditNote(const std::vector<protocol::ToolUseBlock>& calls,
                           const std::vector<protocol::ToolResultBlock>& results) {
  if (!s_.auditor) return {};
  std::string note;
  std::optional<std::string> expected;  // looked up once, when the first review is due
  for (const auto& r : results) {
    if (r.IsError) continue;
    // Results are matched to calls by ID; a result without a call is left unreviewed.
    auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.ID == r.ToolUseID; });
    if (call == calls.end()) continue;
    // Write tools are reviewed each time, commands only when the gate does not class them as
    // read-only.
    bool review = gate::IsWriteTool(call->Name) ||
                  (call->Name == "execute_command" && !gate::IsReadOnlyCommand(call->Input.text));
    if (!review) continue;
    if (!expected) expected = s_.plans ? s_.plans->ExpectedOutcome(req_.SessionID) : std::string();
    auto v = s_.auditor->AuditAction(ctx_, req_.Content, call->Name, call->Input, r.Content, *expected);
    if (!v || v->Approved) continue;
    log::Printf("🕵️ Shadow Audit REJECTED: {}", call->Name);
    note += fmt::format("\n\n🕵️ **Shadow Audit Rejected**\n{}\nPlease fix and try again.", v->Feedback);
  }
  return note;
}

// The end of a batch: the quality check, the auditor's review, the budget's nudge, the
// results in the history; a hard budget end closes the run.
base::Result<TurnEnd> Run::EndBatch(const std::vector<protocol::ToolUseBlock>& calls,
                                    std::vector<protocol::ToolResultBlock> results, bool wrote,
                                    const std::vector<std::string>& read_nudges) {
  // A cancelled run leaves here, before the quality check and the auditor spend time on it.
  if (ctx_.Done()) {
    auto err = *ctx_.Err();
    log::Printf("[Agent] Post-tool execution aborted: {}", err.message());
    return base::Fail(err);
  }
  std::string note = QualityNote(wrote);
  note += AuditNote(calls, results);
  auto elapsed = Clock::now() - start_;
  int64_t soft = RunSoftToolBatchLimit(predicted_);
  int64_t hard = RunHardToolBatchLimit(predicted_);
  // Worked out before the nudge, because a nudge in a batch that ends the run would have no turn
  // left to act on it.
  bool hard_due = batches_ >= hard || elapsed >= kHardTimeLimit;
  // Without a prediction the nudge is due at batch 12. With a predicted size of 10 it is due at
  // batch 14, and the hard end at batch 20. It also comes after 240 seconds, or as soon as the
  // work was reported complete and a draft exists.
  if (!soft_given_ && !hard_due &&
      (batches_ >= soft || elapsed >= kSoftTimeLimit || (completion_boundary_ && !last_draft_.empty()))) {
    // The blank line only separates: a note that holds nothing yet starts with the nudge itself.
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
  // The note and the results travel in one user message. It is stored before the hard end is acted
  // on, so the batch's calls have their results in the history either way.
  AddHistory(
      protocol::Message{.ID = base::NewUUID(), .Role = "user", .Content = note, .ToolResults = std::move(results)});
  if (!hard_due) return TurnEnd::kNextTurn;
  log::Printf("⚠️ Run budget hard completion: batches={} hard={} elapsed={} predicted={}", batches_, hard,
              ElapsedText(elapsed), predicted_);
  // The reason is reported before the synthetic answer is built; SyntheticFinal reports again only
  // if the progress is still not marked finished.
  Report("stopped", kBudgetStopped, {.result = ProgressResult::kBudgetExceeded});
  SyntheticFinal(SyntheticReason::kBudgetExceeded);
  return TurnEnd::kDone;
}

std::string Run::RepeatedRead(const protocol::ToolUseBlock& c) {
  if (c.Name != "read_file") return {};
  std::string target = ReadFileTarget(c.Input.text);
  if (target.empty()) return {};
  int64_t n = ++reads_[target];
  // The fourth successful read of one path triggers the note, and the insertion into nudged_ lets
  // it through just once: the fifth read and later ones return nothing.
  if (n > 3 && nudged_.insert(target).second) {
    return fmt::format(
        "[SYSTEM NUDGE] You have read `{}` {} times in this run. Stop rereading the same file unless you need a "
        "specific missing line range. Synthesize findings from the information already gathered and provide the "
        "user a concise visible update or final report.",
        target, n);
  }
  return {};
}

// A mode switch that asked for a hand-off: the conversation so far becomes the
// specification the new mode starts from. A failure never undoes the switch: a failed
// generation is told to the model, a failed save only logged.
std::string Run::Handoff(const protocol::ToolUseBlock& call, std::string result) {
  if (!s_.handoff.service) return result;
  auto args = ParseObject(call.Input.text);
  if (!args) return result;
  auto flag = args->find("handoff");
  // Only a real JSON true asks for a hand-off; the text "true" does not.
  if (flag == args->end() || !flag->is_boolean() || !flag->get<bool>()) return result;
  log::Printf("🧠 Triggering Intelligent Handoff...");
  // The history already ends with the assistant message that holds this very call, but not yet
  // with its result.
  auto spec = s_.handoff.service->GenerateSpec(ctx_, sess_->StateHandler().GetMessages());
  if (!spec) {
    log::Printf("Handoff generation failed: {}", spec.error().message());
    return result + fmt::format("\n(Warning: Handoff failed: {})", spec.error().message());
  }
  if (auto st = context::handoff::Service::SaveSpec(s_.handoff.folder, *spec); !st) {
    log::Printf("Handoff save failed: {}", st.error().message());
    return result;
  }
  return result + "\n\n🧠 **Intelligent Handoff Complete**\nContext condensed into `SPEC.md`. Mode switched.";
}

// The tools the loop answers itself; nullopt for every other tool.
std::optional<base::Result<std::string>> Run::TurnLoopTool(const protocol::ToolUseBlock& c) {
  const std::string& name = c.Name;
  // Without a plan service the scratchpad reads as empty text and not as an error.
  if (name == "read_scratchpad") return s_.plans ? s_.plans->ReadScratchpad() : std::string();
  if (name == "write_scratchpad") return WriteScratchpad(c);
  if (name == "subagent") return Subagent(c);
  if (name == "submit_plan") return SubmitPlan(c);
  if (name == "update_plan") return UpdatePlan(c);
  if (name == "update_todos") return UpdateTodos(c);
  if (name == "task_boundary") return TaskBoundary(c);
  return std::nullopt;
}

base::Result<std::string> Run::UpdatePlan(const protocol::ToolUseBlock& c) {
  auto u = plan::DecodePlanUpdate(c.Input);
  if (!u) return base::Fail(u.error());
  // Returned as a normal result, not a failure. The model reads that the service is missing, while
  // the loop detector does not count it as an error. Subagent and WriteScratchpad do the same.
  if (!s_.plans) return std::string("Failed to update plan status: no plan manager is available");
  return s_.plans->UpdatePlan(req_.SessionID, u->task_id, u->status, u->dependencies);
}

// Hands the work to a background worker of the parent session; the worker reports back
// with its own records when it ends.
base::Result<std::string> Run::Subagent(const protocol::ToolUseBlock& c) {
  auto parsed = base::json::Parse(c.Input.text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to decode subagent arguments", parsed.error()));
  if (!parsed->is_object()) return base::Fail("failed to decode subagent arguments: arguments are not a JSON object");
  // The reader holds on to a decoding error, so the fields are read in a row and tested once
  // afterwards.
  base::json::Reader r;
  std::string prompt, description, task_id;
  r.Field(*parsed, "prompt", prompt);
  r.Field(*parsed, "description", description);
  r.Field(*parsed, "task_id", task_id);
  if (!r.ok()) return base::Fail(base::Error::Wrap("failed to decode subagent arguments", r.status().error()));
  if (!s_.workers) return std::string("Failed to spawn worker: no worker orchestrator is available");
  // The answer to the model needs only the worker's id; the work's outcome is not part of this
  // call's result.
  const std::string id = s_.workers->SpawnWorker(ctx_, req_.SessionID, task_id, description, prompt);
  return fmt::format(
      "🚀 Worker {} spawned (Task: {}). It will operate in the background and report back when finished.", id,
      task_id);
}

base::Result<std::string> Run::WriteScratchpad(const protocol::ToolUseBlock& c) {
  auto parsed = base::json::Parse(c.Input.text);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to decode write_scratchpad arguments", parsed.error()));
  if (!parsed->is_object()) {
    return base::Fail("failed to decode write_scratchpad arguments: arguments are not a JSON object");
  }
  // Decoding is finished before the service is looked for, so wrong arguments are reported as such
  // even when no scratchpad exists.
  base::json::Reader r;
  std::string name, content;
  r.Field(*parsed, "name", name);
  r.Field(*parsed, "content", content);
  if (!r.ok()) return base::Fail(base::Error::Wrap("failed to decode write_scratchpad arguments", r.status().error()));
  if (!s_.plans) return std::string("Failed to write to scratchpad: no shared scratchpad is available");
  return s_.plans->WriteScratchpad(name, content);
}

base::Result<std::string> Run::SubmitPlan(const protocol::ToolUseBlock& c) {
  if (!s_.view) return base::Fail("plan submission is not available");
  auto a = session::SubmitPlanArtifact(s_.view->ProcessDir(), req_.SessionID, c.Input.text);
  if (!a) return base::Fail(a.error());
  // Written before the move below, which takes the artifact's ID and path away.
  std::string text = fmt::format("Implementation plan artifact submitted: {}\nPath: {}", a->ID, a->Path);
  // Left for AfterSuccess, which attaches it to the turn's message once the hooks have let the
  // call pass.
  submitted_ = std::move(*a);
  return text;
}

// The user's choice for an implementation plan a tool wrote, asked once per session.
void Run::AskPlanDecision(Turn& t, const protocol::Artifact& artifact) {
  if (!s_.plans) return;
  // Sends the message with its new artifact first, so the user can see the plan that the question
  // is about.
  SendMessage(t.msg);
  Report("", "Waiting for plan decision...");
  auto decision = s_.plans->RequestPlanDecision(ctx_, req_.SessionID, artifact);
  if (!decision) {
    log::Printf("⚠️ Plan decision prompt failed: {}", decision.error().message());
    return;
  }
  // An empty decision gets no report.
  if (!decision->empty()) Report("", "Plan decision: " + *decision);
}

base::Result<std::string> Run::UpdateTodos(const protocol::ToolUseBlock& c) {
  auto parsed = base::json::Parse(c.Input.text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("failed to decode update_todos arguments: not a JSON object");
  base::json::Reader r;
  std::vector<protocol::Todo> todos;
  r.Field(*parsed, "todos", todos);
  if (!r.ok()) return std::unexpected(r.status().error());
  if (!s_.view) return base::Fail("the to-do list is not available");
  auto view = s_.view->UpdateTodos(req_.SessionID, std::move(todos));
  // Worked out before the view is moved into the progress state.
  std::string status = TaskProgressStatusFromTodos(view.Todos);
  progress_.State().todo_view = std::move(view);
  // From here on the checklist is the model's own, in place of a provisional one.
  progress_.State().checklist_source = "todo";
  Report("task_progress", status.empty() ? "Updated task checklist" : status);
  return std::string("Task list updated successfully.");
}

base::Result<std::string> Run::TaskBoundary(const protocol::ToolUseBlock& c) {
  auto obj = ParseObject(c.Input.text);
  if (!obj) return base::Fail("failed to decode task_boundary arguments: arguments are not a JSON object");
  // "%SAME%" reads as an empty text, and the code below treats empty as "leave as it is". A
  // missing field therefore has the same effect.
  auto text = [&](const char* k) {
    std::string v = TextField(*obj, {k});
    return v == "%SAME%" ? std::string() : v;
  };
  std::string task_name = text("TaskName"), mode = text("Mode"), summary = text("TaskSummary"),
              status = text("TaskStatus");
  if (!task_name.empty()) progress_.State().task_name = task_name;
  if (!mode.empty()) {
    std::string lower = base::ToLower(mode);
    // "Execution" becomes "code", "Verification" becomes "test" and "Planning" becomes
    // "architect". Any other name is used as a slug in lower case.
    std::string slug = lower == "execution"      ? "code"
                       : lower == "verification" ? "test"
                       : lower == "planning"     ? "architect"
                                                 : lower;
    if (s_.mode) {
      // A mode that cannot be set is only logged; the rest of the boundary still applies. The next
      // turn's tool offer follows the mode as it then stands.
      if (auto st = s_.mode->Set(slug); !st) log::Printf("mode switch: {}", st.error().message());
    }
    log::Printf("🔄 Mode switched via task_boundary: {} (agent mode: {})", mode, slug);
  }
  if (!summary.empty()) progress_.State().summary = summary;
  std::string m = base::ToLower(base::TrimSpace(mode)), s = base::ToLower(base::TrimSpace(status));
  // "completed" in the status counts in any mode. "done" and "documented" count only when this
  // call also names the mode as verification or completed: "Step 1 done" under Execution does not
  // count, under Verification it does.
  if (base::Contains(s, "completed") ||
      ((m == "verification" || m == "completed") && (base::Contains(s, "documented") || base::Contains(s, "done")))) {
    completion_boundary_ = true;
  }
  Report("phase", status);
  auto it = obj->find("PredictedTaskSize");
  // A missing, fractional or non-positive size is ignored, so an earlier prediction stays in
  // force.
  if (it != obj->end() && it->is_number_integer() && it->get<int64_t>() >= 1) predicted_ = it->get<int64_t>();
  return std::string("Task boundary updated.");
}

// ------------------------------------------------------------------ the end of a run

base::Result<TurnEnd> Run::EndWithoutCalls(Turn& t) {
  // A turn without calls has three ways to go: ask for a report and take another turn, fail the
  // run because no answer came, or conclude with the visible text unless a hook objects.
  t.msg.Metadata->Phase = session::RunPhase::kFinal;
  std::string visible = VisibleAssistantContent(t.content);
  if (visible.empty()) {
    // The turn right after the loop's request for a report: no second request.
    const bool nudged = report_requested_at_ > 0 && report_requested_at_ == turn_ - 1;
    // The request needs a further turn to be answered, so in the last turn the run fails instead.
    if (turn_ < limit_ && !nudged) {
      std::string_view request = kReportRequest;
      if (t.reasoning_chunks <= 300) {
        log::Printf("⚠️ Agent finished turn with no content and no tools. Requesting final report...");
      } else {
        log::Printf("⚠️ Agent over-analyzed ({} chunks) with no output. Injecting urgent nudge.", t.reasoning_chunks);
        request = kUrgentRequest;
      }
      AddUserText(request);
      report_requested_at_ = turn_;
      Report("", "Requesting final summary...");
      return TurnEnd::kNextTurn;
    }
    // No answer is a failure the user sees, never an answer made up in the model's name.
    const std::string why = nudged ? "the model sent no answer, also when asked again for its final answer"
                                   : "the model sent no answer by the run's last turn";
    log::Printf("⚠️ {}", why);
    t.msg.IsStreaming = false;
    Report("error", why, {.result = ProgressResult::kError});
    return base::Fail(why);
  }
  t.msg.IsStreaming = false;
  t.msg.Content = visible;
  // Asked before the message goes out in its final phase. A veto in the last turn leaves the loop
  // at its limit, and Close then supplies the synthetic answer.
  if (Vetoed(visible)) return TurnEnd::kNextTurn;
  SendMessage(t.msg);
  Conclude(visible);
  return TurnEnd::kDone;
}

// The TaskCompleted hooks may send the model back to work with their feedback.
bool Run::Vetoed(const std::string& visible) {
  if (!s_.checks) return false;
  log::Printf("🧐 Triggering TaskCompleted (Veto Check)...");
  base::Json payload = {{"last_assistant_message", visible}};
  auto fields = sess_->Fields();
  // The payload carries the to-dos only when there are some, so a hook has to cope with the key
  // being absent.
  if (fields.Todos && !fields.Todos->empty()) {
    base::Json todos = base::Json::array();
    for (const auto& td : *fields.Todos) todos.push_back(protocol::ToJson(td));
    payload["todos"] = std::move(todos);
  }
  auto h = Hook(HookEvent::kTaskCompleted, payload);
  if (!h.error) {
    if (!h.warning.empty()) log::Printf("⚠️ TaskCompleted Warning: {}", h.warning);
    return false;
  }
  log::Printf("🛑 VETO: Task marked as incomplete: {}", h.error->message());
  if (s_.observer) s_.observer->Vetoed(req_.SessionID, h.error->message());
  std::string feedback = fmt::format(
      "⚠️ **Task is incomplete.** Please fix the following issues before finishing:\n\n{}", h.error->message());
  if (!h.warning.empty()) feedback += "\n\n" + h.warning;
  // The rejected answer is already in the history, so the model reads this feedback as the user's
  // reply to it.
  AddUserText(feedback);
  Report("", "Vetoed: Task still requires work", {.output = feedback});
  return true;
}

// The answer is remembered whatever the outcome. A run asked for Hub tasks that created none then
// ends with an error report in place of the usual success.
void Run::Conclude(const std::string& visible) {
  RememberAnswer(visible, "[Memory] failed to append session memory");
  if (hub_request_ && hub_created_ == 0) {
    ReportHubTasks();
  } else if (hub_request_) {
    Report("", "Created Hub Tasks", {.result = ProgressResult::kCompleted});
  } else {
    Report("", "Mission Accomplished", {.result = ProgressResult::kCompleted});
  }
}

void Run::ReportHubTasks() {
  Report("error", "Task creation was requested, but no Hub Tasks were created.", {.result = ProgressResult::kError});
}

// Gives a run that was stopped a last message in the history, in the chat and in memory. The text
// is the last substantial draft, or the fixed fallback if there is none. It bears the run's id as
// its turn id because it belongs to no single turn.
void Run::SyntheticFinal(SyntheticReason reason) {
  std::string text(base::TrimSpace(last_draft_));
  log::Printf("⚠️ Completing run {} with synthetic final response: {}", run_id_, SyntheticReasonText(reason));
  if (text.empty()) text = std::string(kFallbackAnswer);
  session::ChatMessage m{
      .ID = base::NewUUID(),
      .Role = "assistant",
      .Content = text,
      .Timestamp = base::UnixMilli(),
      .RunID = run_id_,
      .TurnID = run_id_,
      .SegmentID = run_id_ + "-synthetic-final",
      .Metadata = session::TaskMetadata{.ContextLimit = model_.max_tokens, .Phase = session::RunPhase::kFinal}};
  AddHistory(protocol::Message{.ID = m.ID, .Role = "assistant", .Content = text});
  SendMessage(m);
  RememberAnswer(text, "[Memory] failed to append synthetic session memory");
  if (hub_request_ && hub_created_ == 0) ReportHubTasks();
  // The progress may be finished already, by EndBatch's budget report or by the Hub task error
  // just above. A second closing report would then be superfluous.
  if (progress_.State().finished) return;
  if (reason == SyntheticReason::kBudgetExceeded) {
    Report("stopped", kBudgetStopped, {.result = ProgressResult::kBudgetExceeded});
  } else {
    Report("stopped", "Run stopped before a final response", {.result = ProgressResult::kStopped});
  }
}

}  // namespace

// A size of zero or less means that nothing was predicted. A predicted size of 10 gives 14.
int64_t RunSoftToolBatchLimit(int64_t p) { return p <= 0 ? 12 : p + 4; }
// Small tasks get a margin of 8 and larger ones double their size; the two meet at 8, where both
// give 16. So 3 gives max(11, 6) = 11 and 20 gives max(28, 40) = 40, which keeps the hard limit
// above the soft one.
int64_t RunHardToolBatchLimit(int64_t p) { return p <= 0 ? 24 : std::max(p + 8, 2 * p); }

// Used for the log line only. The return after the switch serves values outside the enumeration.
std::string_view SyntheticReasonText(SyntheticReason reason) {
  switch (reason) {
    case SyntheticReason::kTurnLimit:
      return "turn limit reached without terminal assistant response";
    case SyntheticReason::kBudgetExceeded:
      return "run budget exceeded";
  }
  return "";
}

std::string_view HookEventName(HookEvent event) {
  switch (event) {
    case HookEvent::kTaskCreated:
      return "TaskCreated";
    case HookEvent::kPreToolUse:
      return "PreToolUse";
    case HookEvent::kPostToolUse:
      return "PostToolUse";
    case HookEvent::kTaskCompleted:
      return "TaskCompleted";
  }
  return "";
}

TurnLoop::TurnLoop(RunServices services) : s_(std::move(services)) {}

base::Status TurnLoop::Chat(const base::Context& ctx, const ChatRequestInput& request, const ChatCallback& callback) {
  // Run uses both services without testing them, so they are checked before one is made.
  if (!s_.sessions) return base::Fail("turn loop has no session store");
  if (!s_.models) return base::Fail("turn loop has no model");
  base::Status status;
  {
    // The inner scope ends the Run, and with it the sink and the run's buffers, before the
    // allocator is asked to give memory back. Kept wraps every outcome of Go, so failed runs are
    // saved as well.
    Run run(s_, request, callback);
    status = run.Kept(run.Go(ctx));
  }
  // A run's requests, answers and tool outputs (a large one is copied several times on
  // its way to the model) leave freed memory the allocator would otherwise keep.
  platform::ReleaseFreeMemory();
  return status;
}

// Runs the prompt in a new session of its own, so it sees no earlier conversation and leaves none
// of its history in another session.
base::Result<std::string> TurnLoop::Execute(const base::Context& ctx, const std::string& prompt) {
  auto s = s_.sessions->Store().CreateSession();
  // The run's result is its last finished assistant message: a streamed message is
  // reported many times as it grows, and the narration of earlier turns is no result.
  std::mutex mu;
  // Guarded by the mutex because updates can come from the stream pacer as well as from this
  // thread.
  std::string out;
  auto cb = [&](const ChatValue& v) {
    const auto* u = std::get_if<ChatUpdate>(&v);
    // Each match overwrites the one before, so the last finished message is the one returned.
    if (!u || !u->Message || u->Message->Role != "assistant" || u->Message->IsStreaming ||
        u->Message->Content.empty()) {
      return;
    }
    std::lock_guard lock(mu);
    out = u->Message->Content;
  };
  auto st = Chat(ctx, ChatRequestInput{.SessionID = s->ID(), .Content = prompt, .Via = "workflow_engine"}, cb);
  // An error discards whatever text was gathered until then.
  if (!st) return std::unexpected(st.error());
  std::lock_guard lock(mu);
  return out;
}

// Lists the top level only. A folder that cannot be read gives a report with an empty list, not an
// error.
std::string ScanWorkspaceReport(const std::string& workspace, const ReportHidden& hidden) {
  std::string out = "## Project Discovery Report\n\n### Directory Structure (Root):\n";
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  // The error code is tested after opening and after each step, so a failure in the middle ends
  // the list with the entries found so far.
  for (std::filesystem::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names that begin with a dot are left out, with the one folder named here as the exception.
    if (!name.empty() && name[0] == '.' && name != ".quorvane") continue;
    if (hidden && hidden(it->path())) continue;
    std::error_code e2;
    // If the type cannot be determined the call gives false, and the entry is listed as a file.
    entries.emplace_back(name, it->is_directory(e2));
  }
  // The file system gives entries in no fixed order; sorting makes the report the same from run to
  // run. Folders and files are mixed, since the name is compared first.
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

// The model is reached only through execute, so the scan does not depend on a TurnLoop. The prompt
// carries the report as text, and an error from execute comes back wrapped.
base::Result<std::string> ScanProject(const std::string& workspace,
                                      const std::function<base::Result<std::string>(const std::string&)>& execute,
                                      const ReportHidden& hidden) {
  std::string prompt = fmt::format(
      "I have analyzed the project at {}. \nHere is its structure:\n{}\n\nPlease provide a concise (1-2 paragraphs) "
      "overview of what this project does and its core architecture. \nThis summary will be saved in the project's "
      "long-term memory.",
      workspace, ScanWorkspaceReport(workspace, hidden));
  auto r = execute(prompt);
  if (!r) return std::unexpected(base::Error::Wrap("LLM analysis failed", r.error()));
  return r;
}

// Scans first and saves second, so a failed analysis does not touch the stored summary. A failed
// save fails the whole call, although the overview was already written. An empty but successful
// answer is saved like any other.
base::Result<std::string> InitProject(
    const std::string& workspace,
    const std::function<base::Result<std::string>(const std::string& prompt)>& execute,
    const std::function<base::Status(const std::string& key, const std::string& value)>& remember,
    const ReportHidden& hidden) {
  auto overview = ScanProject(workspace, execute, hidden);
  if (!overview) return overview;
  if (auto st = remember("project_summary", *overview); !st) {
    return std::unexpected(base::Error::Wrap("failed to save memory", st.error()));
  }
  return overview;
}

}  // namespace quorvane::agent
