// The terminal UI's whole state and its three entry points for the toolkit's loop: Init,
// Update (one message at a time, changing the model in place) and View. The loop owns
// the one model; background work never touches it: chat runs, the host adapter and the
// other posters only send messages on MsgChan, which the model reads one at a time
// through its pump, so messages are handled in posting order.
//
//   auto chan = std::make_shared<kit::Channel>(100);
//   auto model = tui::NewModel(workspace, model_id, chan, agent_port);
//   kit::Program(*model, *terminal, {.modes = {.mouse = true}}).Run(ctx);
//
// Keys go, in order, to the global keys, plan mode, an open choice question, an open
// consent question, the API-key entry, then the prompt input (or the scrollback while
// the shell focus is on). A bracketed paste only ever reaches the focused input: it
// submits, answers and triggers nothing. Questions that arrive while one of their kind
// is open wait their turn; quitting answers them all ("no", or the third choice).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/events.hpp"
#include "tui/agent_port.hpp"
#include "tui/kit/program.hpp"
#include "tui/kit/widgets.hpp"
#include "tui/messages.hpp"
#include "tui/pieces.hpp"
#include "tui/slash_registry.hpp"
#include "tui/task_tree.hpp"
#include "tui/timeline.hpp"

namespace quorvane::config {
class ProvidersManager;
class Store;
}

namespace quorvane::tui {

enum class BlockType { kUser = 0, kText = 1, kTaskTree = 2 };

struct HistoryBlock {
  BlockType Type = BlockType::kText;
  std::string Content;
  std::string Reasoning;  // kept with the block, not shown
  std::vector<std::shared_ptr<TaskNode>> TaskTree;
  bool IsActive = false;

  // The block's rendering in the scrollback.
  std::shared_ptr<PieceSlot> Slot;
};

struct APIKeyPrompt {
  std::string Provider;
};

// A message that came through the pump (the one outstanding receive on MsgChan).
struct Pumped {
  kit::Msg inner;
};

class Model : public kit::Model {
 public:
  // Cells of rendered rows the scrollback keeps for pieces out of view.
  static constexpr size_t kPieceCellBudget = 200'000;

  // --- services
  std::string Cwd;
  std::shared_ptr<AgentPort> Controller;  // absent in the fixture lab
  std::string SessionID;
  std::shared_ptr<kit::Channel> MsgChan;
  std::string ModelName;
  std::shared_ptr<config::Store> SettingsStore;
  std::shared_ptr<LivePort> LiveCtrl;  // absent while live mode is not set up
  std::string Version = "dev";  // the version text shown (set by NewModel)

  // --- widgets
  kit::Viewport Viewport;
  kit::TextArea Textarea;
  kit::LineInput Secret;
  kit::Spinner Spinner;

  // --- run state
  bool IsLoading = false;
  std::string CurrentAction;

  // --- questions (the open one of each kind, and those waiting behind it)
  std::optional<AskUserMsg> PendingApproval;
  std::optional<AskUserChoiceMsg> PendingChoice;
  std::deque<AskUserMsg> WaitingApprovals;
  std::deque<AskUserChoiceMsg> WaitingChoices;
  int ConfirmationIdx = 0;
  std::optional<APIKeyPrompt> APIKeyEntry;

  // --- history
  std::vector<std::shared_ptr<HistoryBlock>> Blocks;
  std::map<std::string, protocol::TaskProgress> Tasks;
  // The timeline: entries in order of first appearance, commands and tools also by
  // their merge key.
  std::vector<TimelineItemRef> Timeline;
  std::unordered_map<std::string, TimelineItemRef> CommandItems;
  std::unordered_map<std::string, TimelineItemRef> ToolItems;
  // The rows of `subagent` calls whose background worker still works, by worker id:
  // they end with the worker, not with the call.
  std::unordered_map<std::string, TimelineItemRef> WorkerItems;
  // Workers that ended before their call's row came: its status and what to add to it.
  std::unordered_map<std::string, std::pair<std::string, std::string>> EndedWorkers;
  // The background workers that are queued or at work, by id.
  std::set<std::string> BackgroundWorkers;
  // Per task name (trimmed), how many of its steps the tree already shows.
  std::map<std::string, int> RenderedSteps;

  // --- modes
  bool ShowShortcuts = false;
  bool ShowRawTimeline = false;
  bool IsPlanMode = false;
  int PlanCursor = 0;
  bool PlanAddingTask = false;
  bool IsShellFocused = false;
  bool IsHalvoMode = false;
  // The session the UI shows becomes `id`, for the agent and live mode alike.
  void SwitchSession(const std::string& id);

  // --- suggestions
  std::vector<std::string> Suggestions;
  int SelectedSuggestion = 0;
  bool ShowSuggestions = false;
  std::vector<std::string> SlashHistory;
  int SlashHistoryIndex = -1;

  // --- layout
  int TerminalWidth = 0;
  int TerminalHeight = 0;

  Model();

  // --- the toolkit's entry points
  kit::Cmd Init() override;
  kit::Cmd Update(const kit::Msg& msg) override;
  kit::Screen View() override;
  // Aborts the run, answers every waiting question, and closes the channel so no
  // poster waits on a loop that is gone.
  void OnQuit() override;

  // --- history
  void FinishActiveBlocks();
  // A new prompt: the scrollback follows its bottom again.
  void AppendUserBlock(std::string text);
  // New text output (a command's reply, a notice, an error), kept in view from its first
  // row when the scrollback is rebuilt (see BuildViewport).
  void AppendOutput(std::string_view text);
  // A piece of a streamed answer: the answer, from its first piece on, is kept in view,
  // its newest rows once it outgrows the scrollback. `opens`: the answer's first piece,
  // which gets the reply's header in front.
  void AppendStreamedOutput(std::string_view text, bool opens = false);
  // The newest version of the answer of a messenger's turn: it replaces the version
  // drawn before, and only that, so output the UI wrote meanwhile stays; kept in view as
  // a streamed answer is. The turn's first answer begins after what is already shown.
  void PutRemoteAnswer(const std::string& content);
  // Activity after the newest output (a tool or command starting, a failure notice):
  // the scrollback follows its bottom again.
  void FollowBottom() { newest_output_.reset(); }

  // --- timeline (timeline.cpp)
  void ApplyCommandEvent(const CommandEventMsg& msg);
  void ApplyTimelineNotice(const std::string& kind, const std::string& title, const std::string& status,
                           const std::string& detail, const std::string& path, const std::string& line_range,
                           const std::string& output, const std::string& error, int64_t duration_ms,
                           int64_t timestamp);
  void ApplyToolLifecycleEvent(const ToolLifecycleMsg& msg);
  // Flips Expanded of the newest entry that shows an output block; false when none does.
  bool ToggleLastTimelineExpansion();

  // --- task trees, plan editor and task board (task_tree.cpp)
  void UpdateBlockTaskTree(const protocol::TaskProgress& p);
  std::shared_ptr<HistoryBlock> EnsureActiveTreeBlock();
  // The runs are over: task nodes still running take `status` ("done" or "failed").
  void EndRunTrees(std::string_view status);
  // The scrollback's content in plan mode.
  kit::Block RenderPlan() const;
  // The board under the scrollback while the plan has tasks; empty otherwise.
  kit::Block RenderTaskDashboard() const;

  // --- input (input.cpp)
  kit::Cmd SubmitEnter();
  kit::Cmd SubmitTextareaInput();
  kit::Cmd InsertTextareaNewline();
  void UpdateSuggestions();
  std::vector<std::string> EnabledSlashCommandSuggestions(std::string_view prefix) const;
  void RecordSlashHistory(std::string_view line);
  bool RecallSlashHistory(int step);
  void PopulateFileSuggestions(std::string_view token);
  bool SelectSuggestion();
  void RecalculateViewportHeight();
  static bool IsCompleteSlashCommand(std::string_view text);

  // --- slash commands (slash_commands.cpp): the answer text and a follow-up command
  std::pair<std::string, kit::Cmd> HandleSlashCommand(std::string_view line);
  kit::Cmd ReviewPlan(const PlanReviewMsg& plan);
  // What /help answers for its argument (empty: the list).
  std::string HelpText(std::string_view argument) const;
  SlashContext SlashState() const;
  bool IsLab() const { return ModelName == kLabModelName; }
  // Submits `text` as a chat turn of the current session, as if typed: at once, or
  // queued behind the run under way and the prompts already waiting (steered: ahead of
  // the ordinary ones that wait).
  kit::Cmd StartChat(std::string text, bool steer = false);

  // --- providers, models, keys and the account (slash_accounts.cpp)
  // The controller's providers manager, else one over the providers.yaml found; the
  // keys of the settings' api_keys copied into it. Null when neither can be had.
  // `store`: the settings whose keys it takes; absent: the UI's SettingsStore.
  std::shared_ptr<config::ProvidersManager> ProvidersManagerForUI(const config::Store* store = nullptr);
  [[nodiscard]] base::Status SaveProviderAPIKey(const std::string& provider, const std::string& key);

  // --- view (view.cpp)
  void UpdateViewport();
  // The same content again, keeping the scroll position (the spinner's frames in it).
  void RefreshViewport();
  kit::Block RenderDashboard() const;
  kit::Block RenderStatusBar() const;
  kit::Block RenderSuggestions() const;
  std::string WelcomeText() const;

  // The pump: one receive on MsgChan, unless one is already outstanding.
  kit::Cmd Pump();

 private:
  kit::Cmd HandleKey(const kit::Key& key, bool& done);
  kit::Cmd HandleMessage(const kit::Msg& msg);
  kit::Cmd WidgetStep(const kit::Msg& msg);
  kit::Cmd Abort(std::string_view notice);
  void AnswerChoice(int index);
  void AnswerApproval(const std::string& answer);
  void OpenNextQuestions();
  kit::Cmd RunChatCommand(ChatPrompt prompt);
  // Starts the session's next waiting prompt when no run goes on.
  kit::Cmd RunNextQueued();
  using SlashAnswer = std::pair<std::string, kit::Cmd>;
  SlashAnswer HandleModelCommand(const std::string& name, const std::vector<std::string>& words);
  SlashAnswer HandleProviderCommand(const std::vector<std::string>& words);
  SlashAnswer HandleAPIKeyCommand(const std::vector<std::string>& words);
  SlashAnswer HandleAccountCommand(const std::string& name, const std::vector<std::string>& words);
  SlashAnswer HandleLogout();
  kit::Cmd LoginCommand();
  SlashAnswer HandlePermissionsCommand(const std::vector<std::string>& words);
  SlashAnswer HandleMcpCommand(const std::vector<std::string>& words);
  SlashAnswer HandlePlanCommand(const std::vector<std::string>& words);
  SlashAnswer HandleSessionCommand(const std::string& name, const std::vector<std::string>& words);
  SlashAnswer HandleCheckpointCommand(const std::string& name, const std::vector<std::string>& words);
  // Shows what restoring the checkpoint changes and asks; restores on "yes".
  SlashAnswer AskRestore(const std::string& ref);
  SlashAnswer HandleDemoCommand(const std::vector<std::string>& words);
  SlashAnswer HandleLiveCommand(const std::vector<std::string>& words);
  void BuildViewport(bool to_bottom);
  // The text block that gets output, made when the last block is not one.
  HistoryBlock& LastTextBlock();

  // The newest text output: the scrollback is rebuilt showing it, from the row where
  // it begins, with what follows it (the timeline) below; until activity after it
  // brings the bottom back. A streamed one taller than the scrollback shows its newest
  // rows instead.
  struct NewestOutput {
    std::weak_ptr<HistoryBlock> block;
    size_t from = 0;  // where it begins in the block's content
    bool streamed = false;
    // Rows of the block's content before `from`, as last drawn at `width` (-1: not yet).
    int rows_before = -1;
    int width = 0;
  };
  std::optional<NewestOutput> newest_output_;
  // Where the answer of the messenger's turn being drawn sits in its block.
  struct RemoteAnswer {
    std::weak_ptr<HistoryBlock> block;
    size_t from = 0;
    size_t size = 0;
  };
  std::optional<RemoteAnswer> remote_answer_;
  // A messenger's turn runs (from its text's arrival to its end): the UI is busy.
  bool remote_turn_ = false;
  // The run going on is a queued prompt's (its failure does not stop the queue).
  bool draining_ = false;
  // The header of the newest reply while where it stands is open: on the first line of
  // a reply that opens with a paragraph, on a line of its own before any other block (a
  // code fence, table or heading glued to it would not be seen). Which one is known
  // once the reply's second line is whole (a table's delimiter row, a heading's
  // underline), or at once when the reply ends or output follows it (`final`).
  struct ReplyHeader {
    std::weak_ptr<HistoryBlock> block;
    size_t at = 0;  // where it begins in the block's content
  };
  std::optional<ReplyHeader> reply_header_;
  void PlaceReplyHeader(bool final);
  // Where the scrollback starts to show the newest output; nullopt when there is none
  // to show. `block_row` is the first row of its block among `pieces`.
  std::optional<int> NewestOutputOffset(const kit::Piece& block_piece, int block_row, int text_width);
  // Whether the scrollback shows the spinner's frame somewhere.
  bool ScrollbackSpins() const;
  // A background worker's end: its `subagent` row ends with its result; with no run in
  // flight and no other worker at work, nothing is left working.
  void EndWorker(const protocol::TaskProgress& p, std::string_view ended);
  bool WorkerAtWork() const;

  // What the scrollback's pieces keep of their renderings.
  std::shared_ptr<PieceCache> pieces_ = std::make_shared<PieceCache>(kPieceCellBudget);

  bool pump_armed_ = false;
  // Chat runs started here that have not reported their end yet (one at most: later
  // prompts wait in the session's queue).
  int runs_in_flight_ = 0;
  // The rows of the prompts that wait, by their queued id.
  std::map<std::string, TimelineItemRef> queued_notices_;
  // Chat runs started here so far, and how many of the first of them the user cancelled.
  uint64_t runs_started_ = 0;
  uint64_t runs_cancelled_ = 0;
};

struct ModelOptions {
  // Opens the settings store; empty: the user's settings (config::NewStore). A store
  // that cannot be opened leaves the theme as it is.
  std::function<std::shared_ptr<config::Store>()> open_settings;
  // The version text shown; empty: this build's (version::Display).
  std::string version;
};

// Builds the model: theme from the settings, widgets, a new session on the controller
// ("terminal-lab" without one), the welcome block.
std::unique_ptr<Model> NewModel(std::string cwd, std::string model_name, std::shared_ptr<kit::Channel> chan,
                                std::shared_ptr<AgentPort> controller, const ModelOptions& opts = {});

// "Welcome to **Quorvane** (<version>)\nModel: *<model>*\nCWD: <cwd>\n\nType **/help** ..."
std::string RenderWelcomeContent(std::string_view version, std::string_view model_name, std::string_view cwd);

}  // namespace quorvane::tui
