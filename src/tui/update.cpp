// Update: which mode gets a key, the widgets, and what each message does to the model.
#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "tui/fixtures.hpp"
#include "tui/kit/text.hpp"
#include "tui/model.hpp"
#include "tui/slash_support.hpp"

namespace quorvane::tui {

kit::Cmd Model::Abort(std::string_view notice) {
  Controller->AbortCurrentSession();
  // Every run started so far ends here for the user: the notice is its last line.
  runs_cancelled_ = runs_started_;
  IsLoading = false;
  CurrentAction.clear();
  EndRunTrees("failed");
  FinishActiveBlocks();
  AppendOutput(notice);
  UpdateViewport();
  return Pump();
}

void Model::OpenNextQuestions() {
  if (!PendingChoice && !WaitingChoices.empty()) {
    PendingChoice = std::move(WaitingChoices.front());
    WaitingChoices.pop_front();
    ConfirmationIdx = 0;
  }
  if (!PendingApproval && !WaitingApprovals.empty()) {
    PendingApproval = std::move(WaitingApprovals.front());
    WaitingApprovals.pop_front();
  }
}

void Model::AnswerChoice(int index) {
  PendingChoice->RespChan->Answer(index);
  PendingChoice.reset();
  OpenNextQuestions();
  if (!PendingChoice && !PendingApproval && runs_in_flight_ > 0) IsLoading = true;
}

void Model::AnswerApproval(const std::string& answer) {
  PendingApproval->RespChan->Answer(answer);
  PendingApproval.reset();
  OpenNextQuestions();
  if (!PendingChoice && !PendingApproval && runs_in_flight_ > 0) IsLoading = true;
}

// Steps 1 to 7: the key goes to the first mode that holds it. `done` tells whether the
// key ends there (the returned command is then the result).
kit::Cmd Model::HandleKey(const kit::Key& key, bool& done) {
  done = true;
  const std::string k = key.String();

  // 1. Global keys.
  if (k == "alt+m" || k == "alt+p") {
    auto [text, cmd] = HandleSlashCommand(k == "alt+m" ? "/model" : "/provider");
    if (!base::IsBlank(text)) AppendOutput("\n\n" + HardLineBreaks(text));
    UpdateViewport();
    return cmd;
  }
  if (k == "ctrl+p") {
    IsPlanMode = !IsPlanMode;
    PlanAddingTask = false;
    if (IsPlanMode) {
      IsShellFocused = false;
      Textarea.Blur();
    } else {
      Textarea.Focus();
    }
    UpdateViewport();
    return {};
  }
  if (k == "ctrl+c") {
    // One ctrl+c ends one thing: the run, an open question, a key entry or the draft;
    // with nothing left to end it quits.
    if (IsLoading && Controller) return Abort("\n\nTask cancelled by user.");
    if (PendingChoice || PendingApproval) {
      if (PendingChoice) {
        AnswerChoice(2);  // the third choice: "No" in the agent's question
      } else {
        AnswerApproval("no");
      }
      AppendOutput("\n\nQuestion cancelled (answered no). Press ctrl+c again to quit.");
      UpdateViewport();
      return {};
    }
    if (APIKeyEntry) {
      const std::string p = APIKeyEntry->Provider;
      APIKeyEntry.reset();
      Secret.Reset();
      Secret.Blur();
      Textarea.Focus();
      AppendOutput(fmt::format("\nAPI key entry cancelled for `{}`.", p));
      UpdateViewport();
      return {};
    }
    if (!Textarea.Value().empty()) {
      Textarea.Reset();
      ShowSuggestions = false;
      AppendOutput("\n\nDraft cleared. Press ctrl+c again to quit.");
      UpdateViewport();
      return {};
    }
    return kit::Cmd::Quit();
  }
  if (k == "ctrl+d") return kit::Cmd::Quit();
  if (k == "?" && base::IsBlank(Textarea.Value())) {
    ShowShortcuts = !ShowShortcuts;
    UpdateViewport();
    return {};
  }

  // 2. Plan mode.
  PlanPort* plans = Controller ? Controller->Plans() : nullptr;
  if (IsPlanMode && !PlanAddingTask) {
    if (k == "j" || k == "down") {
      if (plans) {
        int n = static_cast<int>(plans->GetTasks().size());
        if (PlanCursor < n - 1) ++PlanCursor;
      }
    } else if (k == "k" || k == "up") {
      if (PlanCursor > 0) --PlanCursor;
    } else if (k == "a") {
      PlanAddingTask = true;
      Textarea.SetPlaceholder("Enter new task title...");
      Textarea.Focus();
    } else if (k == "enter" || k == "space") {
      if (plans) {
        auto tasks = plans->GetTasks();
        if (PlanCursor >= 0 && PlanCursor < static_cast<int>(tasks.size())) {
          const PlanTask& t = tasks[static_cast<size_t>(PlanCursor)];
          std::string next = t.Status == "done" ? "pending" : t.Status == "pending" ? "active" : "done";
          if (auto st = plans->UpdateTaskStatus(t.ID, next); !st) {
            base::log::Warnf("[TUI] plan task {}: {}", t.ID, st.error().message());
          }
        }
      }
    } else if (k == "d" || k == "delete") {
      // The editor's "[d] Delete": the selected task goes, and the cursor stays on the list.
      if (plans) {
        auto tasks = plans->GetTasks();
        if (PlanCursor >= 0 && PlanCursor < static_cast<int>(tasks.size())) {
          const PlanTask& t = tasks[static_cast<size_t>(PlanCursor)];
          if (auto st = plans->RemoveTask(t.ID); !st) {
            base::log::Warnf("[TUI] plan task {}: {}", t.ID, st.error().message());
          } else if (PlanCursor > 0 && PlanCursor >= static_cast<int>(tasks.size()) - 1) {
            --PlanCursor;
          }
        }
      }
    } else {
      return {};
    }
    UpdateViewport();
    return {};
  }

  // 3. Plan-task entry.
  if (IsPlanMode && PlanAddingTask) {
    if (k == "enter" || k == "esc") {
      if (k == "enter" && !Textarea.Value().empty() && plans) {
        if (auto id = plans->AddTask(Textarea.Value(), ""); !id) {
          base::log::Warnf("[TUI] add plan task: {}", id.error().message());
        }
      }
      PlanAddingTask = false;
      Textarea.Reset();
      Textarea.Blur();
      UpdateViewport();
      return {};
    }
    Textarea.Focus();
    return Textarea.Update(kit::Msg(key));
  }

  // 4. An open multiple-choice question.
  if (PendingChoice) {
    const int n = static_cast<int>(PendingChoice->Choices.size());
    if (k == "up" || k == "shift+tab" || k == "k") {
      ConfirmationIdx = ConfirmationIdx - 1 < 0 ? n - 1 : ConfirmationIdx - 1;
      UpdateViewport();
    } else if (k == "down" || k == "tab" || k == "j") {
      ConfirmationIdx = ConfirmationIdx + 1 >= n ? 0 : ConfirmationIdx + 1;
      UpdateViewport();
    } else if (key.type == kit::KeyType::kRune && !key.alt && k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
      int idx = k[0] - '1';
      if (idx < n) {
        ConfirmationIdx = idx;
        UpdateViewport();
      }
    } else if (k == "enter") {
      AnswerChoice(ConfirmationIdx);
    } else if (k == "esc") {
      AnswerChoice(2);  // the third choice, whatever there are: "No" in the agent's question
    }
    return {};
  }

  // 5. An open consent question.
  if (PendingApproval) {
    if (k == "y" || k == "enter") {
      AnswerApproval("yes");
    } else if (k == "a") {
      AnswerApproval("always");
    } else if (k == "n" || k == "d" || k == "esc") {
      AnswerApproval("no");
    }
    return {};
  }

  // 6. API-key entry.
  if (APIKeyEntry) {
    auto close = [&] {
      std::string provider = APIKeyEntry->Provider;
      APIKeyEntry.reset();
      Secret.Reset();
      Secret.CursorStart();
      Secret.Blur();
      Textarea.Focus();
      return provider;
    };
    if (k == "esc") {
      std::string p = close();
      AppendOutput(fmt::format("\nAPI key entry cancelled for `{}`.", p));
      UpdateViewport();
      return {};
    }
    if (k == "enter") {
      std::string value(base::TrimSpace(Secret.Value()));
      std::string p = close();
      if (value.empty()) {
        AppendOutput(fmt::format("\nAPI key entry cancelled for `{}`.", p));
      } else if (auto st = SaveProviderAPIKey(p, value); !st) {
        AppendOutput(fmt::format("\nFailed to save API key for `{}`: {}", p, st.error().message()));
      } else {
        AppendOutput(fmt::format("\nAPI key saved for `{}`.", p));
      }
      UpdateViewport();
      return {};
    }
    Secret.Focus();
    return Secret.Update(kit::Msg(key));
  }

  // 7. Prompt keys (only the last row while the scrollback has the focus).
  if (!IsShellFocused) {
    if (k == "enter") return SubmitEnter();
    if (k == "alt+enter") return InsertTextareaNewline();
    if (ShowSuggestions) {
      const int n = static_cast<int>(Suggestions.size());
      if (k == "up") {
        SelectedSuggestion = SelectedSuggestion - 1 < 0 ? std::max(0, n - 1) : SelectedSuggestion - 1;
        return {};
      }
      if (k == "down") {
        SelectedSuggestion = SelectedSuggestion + 1 >= n ? 0 : SelectedSuggestion + 1;
        return {};
      }
      if (k == "esc") {
        ShowSuggestions = false;
        UpdateViewport();
        return {};
      }
      if (k == "tab" && n > 0) {
        (void)SelectSuggestion();
        UpdateViewport();
        return {};
      }
    } else {
      if (k == "up" || k == "down") {
        if (RecallSlashHistory(k == "up" ? -1 : 1)) {
          UpdateViewport();
          return {};
        }
      }
    }
  }
  if (!ShowSuggestions && k == "tab") {
    IsShellFocused = !IsShellFocused;
    if (IsShellFocused) {
      Textarea.Blur();
    } else {
      Textarea.Focus();
    }
    return {};
  }
  done = false;
  return {};
}

// Step 8: the widgets.
kit::Cmd Model::WidgetStep(const kit::Msg& msg) {
  std::vector<kit::Cmd> cmds;
  if (IsShellFocused) {
    Textarea.Blur();
  } else {
    Textarea.Focus();
  }
  const bool is_key = std::any_cast<kit::Key>(&msg) != nullptr;
  const bool is_mouse = std::any_cast<kit::Mouse>(&msg) != nullptr;
  // PageUp and PageDown scroll the conversation wherever the focus is: the prompt has
  // no pages of its own.
  const auto* key = std::any_cast<kit::Key>(&msg);
  const bool page = key != nullptr && (key->type == kit::KeyType::kPgUp || key->type == kit::KeyType::kPgDown);
  if (!IsShellFocused && page) {
    cmds.push_back(Viewport.Update(msg));
  } else if (!IsShellFocused) {
    cmds.push_back(Textarea.Update(msg));
    if (is_mouse || !is_key) cmds.push_back(Viewport.Update(msg));
  } else {
    cmds.push_back(Viewport.Update(msg));
    cmds.push_back(Textarea.Update(msg));
  }
  int rows = std::min(5, Textarea.WrappedRows(std::max(10, TerminalWidth - 6)));
  if (rows != Textarea.Height()) {
    Textarea.SetHeight(rows);
    RecalculateViewportHeight();
  }
  bool shown = ShowSuggestions;
  UpdateSuggestions();
  if (shown != ShowSuggestions) RecalculateViewportHeight();
  if (IsLoading) cmds.push_back(Spinner.Update(msg));
  return kit::Cmd::Batch(std::move(cmds));
}

// Step 9: the message itself.
kit::Cmd Model::HandleMessage(const kit::Msg& msg) {
  auto tick_if_loading = [&] { return IsLoading ? Spinner.Tick() : kit::Cmd(); };

  if (const auto* r = std::any_cast<RunPostMsg>(&msg)) {
    if (r->Run > runs_cancelled_) return HandleMessage(r->Post);
    // A run the user cancelled: what it still posts comes after the notice that ended
    // it, text and failure alike, and is dropped; its end counts it out, and a prompt
    // sent after the cancel, which waited for that end, goes now.
    const auto* s = std::any_cast<StreamMsg>(&r->Post);
    const auto* end = std::any_cast<SlashCmdResMsg>(&r->Post);
    if (((s != nullptr && s->Done) || end != nullptr) && runs_in_flight_ > 0) {
      --runs_in_flight_;
      if (runs_in_flight_ == 0) return RunNextQueued();
    }
    return {};
  }

  if (const auto* q = std::any_cast<AskUserMsg>(&msg)) {
    IsLoading = false;
    if (PendingApproval) {
      WaitingApprovals.push_back(*q);
    } else {
      PendingApproval = *q;
    }
    UpdateViewport();
    return {};
  }
  if (const auto* q = std::any_cast<AskUserChoiceMsg>(&msg)) {
    IsLoading = false;
    if (PendingChoice) {
      WaitingChoices.push_back(*q);
    } else {
      PendingChoice = *q;
      ConfirmationIdx = 0;  // each question starts at its first choice
    }
    UpdateViewport();
    return {};
  }
  if (const auto* plan = std::any_cast<PlanReviewMsg>(&msg)) return ReviewPlan(*plan);
  if (const auto* d = std::any_cast<PlanDecidedMsg>(&msg)) {
    AppendOutput("\n\n" + d->Text);
    UpdateViewport();
    return tick_if_loading();
  }
  if (const auto* moved = std::any_cast<SessionMovedMsg>(&msg)) {
    SwitchSession(moved->SessionID);
    UpdateViewport();
    return tick_if_loading();
  }
  if (const auto* n = std::any_cast<TimelineNoticeMsg>(&msg)) {
    ApplyTimelineNotice(n->Kind, n->Title, n->Status, n->Detail, n->Path, n->LineRange, n->Output, n->Error,
                        n->DurationMs, n->Timestamp);
    if (n->Followed) FollowBottom();
    UpdateViewport();
    return tick_if_loading();
  }
  if (const auto* t = std::any_cast<ToolLifecycleMsg>(&msg)) {
    ApplyToolLifecycleEvent(*t);
    UpdateViewport();
    return tick_if_loading();
  }
  if (const auto* c = std::any_cast<CommandEventMsg>(&msg)) {
    ApplyCommandEvent(*c);
    UpdateViewport();
    return tick_if_loading();
  }
  if (const auto* p = std::any_cast<protocol::TaskProgress>(&msg)) {
    if (ShouldHideTaskProgress(*p)) return {};
    UpdateBlockTaskTree(*p);
    Tasks[p->TaskName] = *p;
    if (!p->Status.empty()) {
      CurrentAction = p->Status;
    } else if (!p->Summary.empty()) {
      CurrentAction = p->Summary;
    }
    if (auto closed = ClosingStatus(*p); closed && runs_in_flight_ == 0 && p->AgentIdentifier.empty()) {
      // A turn that did not start here (a messenger's) reports no end of its own to
      // this loop: the record that closes its task is its end. A sub-agent's record
      // (it names its agent) closes the sub-agent's task only; the turn goes on.
      EndRunTrees(*closed);
      FinishActiveBlocks();
      IsLoading = false;
      CurrentAction.clear();
    } else if (closed && runs_in_flight_ == 0 && !IsLoading) {
      // A sub-agent's end that comes after its turn ended: the tree it lands in stays
      // ended, with no working row that no run would ever move.
      FinishActiveBlocks();
      CurrentAction.clear();
    }
    if (auto ended = WorkerEnd(*p)) EndWorker(*p, *ended);
    UpdateViewport();
    return Spinner.Tick();
  }
  if (const auto* r = std::any_cast<SlashCmdResMsg>(&msg)) {
    if (r->Command == "chat" && runs_in_flight_ > 0) {
      --runs_in_flight_;
      if (runs_in_flight_ == 0) EndRunTrees("failed");
    }
    IsLoading = false;
    CurrentAction.clear();
    FinishActiveBlocks();
    if (r->Error) {
      AppendOutput("\n" + fmt::format("`{}` failed: {}", r->Command, r->Error->message()));
      // The session's rule, as in the daemon and live mode: a queued prompt that fails
      // is told and the next one runs; after a prompt sent here fails, what waits stays
      // queued for the next one.
      if (r->Command == "chat" && draining_ && runs_in_flight_ == 0) {
        UpdateViewport();
        return kit::Cmd::Batch({Pump(), RunNextQueued()});
      }
      if (r->Command == "chat" && Controller && Controller->HasQueuedPrompts(SessionID)) {
        AppendOutput("\nThe queued prompts wait: they run, in order, before the next prompt you send.");
      }
    } else if (!base::IsBlank(r->Response)) {
      AppendOutput("\n\n" + HardLineBreaks(r->Response));
    }
    UpdateViewport();
    return Pump();
  }
  if (const auto* d = std::any_cast<DemoUpdateMsg>(&msg)) {
    Blocks.clear();
    Timeline.clear();
    CommandItems.clear();
    ToolItems.clear();
    WorkerItems.clear();
    EndedWorkers.clear();
    BackgroundWorkers.clear();
    RenderedSteps.clear();
    AppendOutput(fmt::format("Initializing terminal dev lab fixture `{}`...", d->Fixture));
    RecalculateViewportHeight();
    UpdateViewport();
    auto chan = MsgChan;
    if (!chan) return {};
    // The replay only posts; it ends with the program's context.
    return kit::Cmd::Batch({Pump(), kit::Cmd::Task("demo", [chan, fixture = d->Fixture](const base::Context& ctx) {
                              if (auto st = ReplayTerminalLabFixture(ctx, *chan, fixture, 1); !st) {
                                (void)chan->Send(LogMsg{"error", st.error().message()});
                              }
                              return kit::Msg();
                            })});
  }
  if (const auto* l = std::any_cast<LogMsg>(&msg)) {
    if (!base::IsBlank(l->Text)) {
      AppendOutput("\n" + l->Text);
      UpdateViewport();
    }
    return {};
  }
  if (const auto* s = std::any_cast<StreamMsg>(&msg)) {
    if (s->Done) {
      PlaceReplyHeader(true);
      if (runs_in_flight_ > 0) --runs_in_flight_;
      if (runs_in_flight_ == 0) EndRunTrees("done");
      IsLoading = false;
      CurrentAction.clear();
      FinishActiveBlocks();
      UpdateViewport();
      // The next prompt that waits for this run goes now.
      return kit::Cmd::Batch({Pump(), RunNextQueued()});
    }
    AppendStreamedOutput(s->Content, s->Opens);
    UpdateViewport();
    return Pump();
  }
  if (const auto* rc = std::any_cast<RemoteChatMsg>(&msg)) {
    const RemoteChatMessage& m = rc->Message;
    base::log::Printf("[TUI] Received RemoteChatMsg: Role={} Len={} Via={} Session={} IsStreaming={}", m.Role,
                      m.Content.size(), m.Via, m.SessionID, m.IsStreaming);
    // Live mode echoes a messenger's text as it arrives, and the turn it starts reports
    // it again: the turn's report is the row, drawn where the turn begins. From the echo
    // to the turn's end the UI is busy with it, also while it waits for the phone.
    const bool echo = m.Role == "user" && m.RunID.empty() && !m.Via.empty();
    if (echo) {
      remote_turn_ = true;
      IsLoading = true;
      CurrentAction = "Working...";
      UpdateViewport();
      return tick_if_loading();
    }
    if (m.Role == "assistant") {
      IsLoading = m.IsStreaming || remote_turn_;
      if (m.IsStreaming) {
        CurrentAction = "Working...";
      } else {
        if (!remote_turn_) CurrentAction.clear();
        FinishActiveBlocks();
      }
    }
    if (!base::IsBlank(m.Content) || !base::IsBlank(m.Reasoning) || m.HasToolCalls || m.IsStreaming) {
      if (m.Role == "user") {
        AppendUserBlock(m.Content);
        remote_answer_.reset();
      } else if (m.Role == "assistant" && (!base::IsBlank(m.Content) || !base::IsBlank(m.Reasoning))) {
        if (!m.Content.empty()) PutRemoteAnswer(m.Content);
        if (auto b = remote_answer_ ? remote_answer_->block.lock() : nullptr) {
          b->Reasoning = m.Reasoning;
        } else {
          LastTextBlock().Reasoning = m.Reasoning;
        }
      }
      // A messenger's turn shows its session: the UI follows it, and so do the agent's
      // and live mode's main session.
      if (!m.SessionID.empty() && m.SessionID != SessionID) SwitchSession(m.SessionID);
      UpdateViewport();
      return tick_if_loading();
    }
    return {};
  }
  if (const auto* end = std::any_cast<RemoteTurnEndMsg>(&msg)) {
    remote_turn_ = false;
    // A cut answer reads as one: the mark follows it.
    if (end->Cancelled) {
      static constexpr std::string_view kMark = "\n\n⛔ Task cancelled.";
      auto block = remote_answer_ ? remote_answer_->block.lock() : nullptr;
      if (block && block->Content.size() >= remote_answer_->from + remote_answer_->size) {
        block->Content.insert(remote_answer_->from + remote_answer_->size, kMark);
      } else {
        AppendOutput(kMark);
      }
    }
    remote_answer_.reset();
    // What still runs in its tree was cut short; a run started here ends on its own.
    if (runs_in_flight_ == 0) {
      EndRunTrees("failed");
      FinishActiveBlocks();
      IsLoading = false;
      CurrentAction.clear();
      UpdateViewport();
    }
    return {};
  }
  if (const auto* in = std::any_cast<RemoteInputMsg>(&msg)) {
    AppendUserBlock(in->Content);
    IsLoading = true;
    UpdateViewport();
    return Spinner.Tick();
  }
  if (const auto* ws = std::any_cast<kit::WindowSize>(&msg)) {
    TerminalWidth = ws->width;
    TerminalHeight = ws->height;
    RecalculateViewportHeight();
    UpdateViewport();
    return {};
  }
  if (const auto* p = std::any_cast<kit::TaskPanic>(&msg)) {
    base::log::Printf("[TUI] task {} failed: {}", p->task, p->what);
    AppendOutput("\n" + fmt::format("`{}` failed: {}", p->task, p->what));
    UpdateViewport();
    return {};
  }
  return {};
}

kit::Cmd Model::Update(const kit::Msg& raw) {
  const kit::Msg* msgp = &raw;
  bool pumped = false;
  if (const auto* p = std::any_cast<Pumped>(&raw)) {
    pumped = true;
    pump_armed_ = false;
    msgp = &p->inner;
  }
  const kit::Msg& msg = *msgp;
  kit::Cmd result;

  if (const auto* key = std::any_cast<kit::Key>(&msg)) {
    bool done = false;
    kit::Cmd c = HandleKey(*key, done);
    if (done) return pumped ? kit::Cmd::Batch({c, Pump()}) : c;
    kit::Cmd widgets = WidgetStep(msg);
    const std::string k = key->String();
    if (k == "ctrl+e" || k == "alt+e") {
      IsHalvoMode = !IsHalvoMode;
      result = {};
    } else if (k == "ctrl+r" && ToggleLastTimelineExpansion()) {
      FollowBottom();
      UpdateViewport();
      result = {};
    } else if (k == "ctrl+r") {
      std::shared_ptr<HistoryBlock> tree;
      if (!Blocks.empty() && Blocks.back()->Type == BlockType::kTaskTree) {
        tree = Blocks.back();
        tree->IsActive = true;
      } else {
        tree = std::make_shared<HistoryBlock>();
        tree->Type = BlockType::kTaskTree;
        tree->IsActive = true;
        Blocks.push_back(tree);
      }
      if (!tree->TaskTree.empty()) {
        tree->TaskTree.back()->Expanded = !tree->TaskTree.back()->Expanded;
        UpdateViewport();
      }
      result = {};
    } else if (k == "esc") {
      result = IsLoading && Controller ? Abort("\n\n⛔ Task cancelled by user.") : kit::Cmd();
    } else {
      result = widgets;
    }
  } else if (std::any_cast<kit::Paste>(&msg) != nullptr) {
    // A paste is text for the focused input, never a key: it answers nothing.
    if (PendingChoice || PendingApproval || (IsPlanMode && !PlanAddingTask)) {
      result = {};
    } else if (APIKeyEntry) {
      // A key is saved trimmed: a pasted key's surrounding white space (its line break
      // above all) never goes in, so the masked line shows one star per saved character.
      Secret.Focus();
      result = Secret.Update(kit::Msg(kit::Paste{std::string(base::TrimSpace(std::any_cast<kit::Paste>(msg).text))}));
    } else {
      result = WidgetStep(msg);
    }
  } else {
    if (IsPlanMode && PlanAddingTask) (void)Textarea.Update(msg);
    if (APIKeyEntry) (void)Secret.Update(msg);
    const std::string frame = Spinner.Frame();
    kit::Cmd widgets = WidgetStep(msg);
    // A spinner's frame shown in the scrollback moves with the spinner.
    if (Spinner.Frame() != frame && std::any_cast<kit::SpinnerTick>(&msg) != nullptr && ScrollbackSpins()) {
      RefreshViewport();
    }
    kit::Cmd own = HandleMessage(msg);
    // Messages this step does not know keep the widgets' commands (a spinner's tick).
    result = kit::Cmd::Batch({widgets, own});
  }
  // Every message the pump delivered re-arms it, so exactly one receive stays open.
  return pumped ? kit::Cmd::Batch({result, Pump()}) : result;
}

// A submitted plan is shown whole, then asked about as a client decides on it: approving
// records the decision in the plan's session (the hand-over, /implement, then carries
// it), revising sends it back to the agent, and "Decide later" records nothing.
kit::Cmd Model::ReviewPlan(const PlanReviewMsg& plan) {
  AppendOutput(fmt::format("\n\n**📋 Plan submitted for review: {}**\n\n{}\n", plan.Title, plan.Content));
  auto slot = std::make_shared<ReplySlot<int>>();
  AskUserChoiceMsg question{
      .Question = fmt::format("Implementation plan ready\nArtifact: {}\nPath: {}\nChoose what Quorvane should do next.",
                              plan.ArtifactID, plan.Path),
      .Choices = {"Approve plan", "Revise plan", "Decide later"},
      .RespChan = slot};
  IsLoading = false;
  if (PendingChoice) {
    WaitingChoices.push_back(std::move(question));
  } else {
    PendingChoice = std::move(question);
    ConfirmationIdx = 0;
  }
  UpdateViewport();
  auto controller = Controller;
  return kit::Cmd::Task("plan decision", [slot, controller, plan](const base::Context& ctx) -> kit::Msg {
    auto index = slot->Wait(ctx);
    if (!index || *index < 0 || *index > 1) {
      return PlanDecidedMsg{fmt::format("Plan `{}` kept without a decision.", plan.Path)};
    }
    if (!controller) return PlanDecidedMsg{"Plan decision failed: agent controller is not initialized"};
    auto decided = controller->DecidePlan(plan.SessionID, plan.ArtifactID, plan.Path, *index == 0 ? "implement" : "revise");
    if (!decided) return PlanDecidedMsg{fmt::format("Plan decision failed: {}", decided.error().message())};
    if (*decided == "implement") {
      return PlanDecidedMsg{"✅ Plan approved. Type `/implement` to hand it over to an implementation session."};
    }
    return PlanDecidedMsg{"✏️ Plan marked for revision: tell the agent what to change."};
  });
}

}  // namespace quorvane::tui
