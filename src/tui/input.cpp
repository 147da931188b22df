// The prompt input: submission, chat runs, multi-line input, suggestions, the recall of
// slash lines and the sizes around the input.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/providers.hpp"
#include "tui/model.hpp"
#include "tui/slash_registry.hpp"
#include "tui/slash_support.hpp"

namespace quorvane::tui {

namespace {

bool StartsSlash(std::string_view s) { return !s.empty() && (s[0] == '/' || s[0] == '?'); }

// A line whose first word no UI command has but the agent does: a workflow's command,
// or "/implement", the hand-over of the session's plan to an implementation session.
bool RunsWorkflow(AgentPort* agent, std::string_view line) {
  if (agent == nullptr || line.empty() || line[0] != '/') return false;
  const std::string word(line.substr(0, line.find_first_of(" \t\n")));
  if (FindSlashCommand(word) != nullptr) return false;
  return word == "/implement" || agent->IsWorkflowCommand(word);
}

// A prompt as a waiting row names it: its first line, cut to a screen's part.
std::string PromptGist(std::string_view text) {
  constexpr size_t kShown = 60;
  std::string_view line = text.substr(0, text.find('\n'));
  std::string out(base::TruncateUTF8(line, kShown));
  if (out.size() < text.size()) out += "...";
  return out;
}

// The UI's channel as one chat run posts on it: each post marked with the run's number.
class RunPoster {
 public:
  RunPoster(std::shared_ptr<kit::Channel> chan, uint64_t run) : chan_(std::move(chan)), run_(run) {}
  bool Open() const { return chan_ != nullptr; }
  bool Send(kit::Msg post) const { return chan_ && chan_->Send(RunPostMsg{run_, std::move(post)}); }

 private:
  std::shared_ptr<kit::Channel> chan_;
  uint64_t run_;
};

}  // namespace

kit::Cmd Model::SubmitEnter() {
  std::string value(base::TrimSpace(Textarea.Value()));
  if (value == "/") {
    Suggestions = EnabledSlashCommandSuggestions("/");
    SelectedSuggestion = 0;
    ShowSuggestions = !Suggestions.empty();
    UpdateViewport();
    return {};
  }
  if (ShowSuggestions && !Suggestions.empty() && !IsCompleteSlashCommand(value)) {
    if (!SelectSuggestion()) {
      UpdateViewport();
      return {};
    }
  }
  return SubmitTextareaInput();
}

kit::Cmd Model::SubmitTextareaInput() {
  std::string value(base::TrimSpace(Textarea.Value()));
  Textarea.Reset();
  // The list belonged to the text just sent; it would otherwise stay open over the
  // answer until the next key.
  if (ShowSuggestions) {
    ShowSuggestions = false;
    RecalculateViewportHeight();
  }
  if (value.empty()) return {};
  // A workflow's command is a prompt for the agent, which runs the workflow.
  if (StartsSlash(value) && !RunsWorkflow(Controller.get(), value)) {
    RecordSlashHistory(value);
    auto [text, cmd] = HandleSlashCommand(value);
    // Its own paragraph, its lines kept as lines.
    if (!base::TrimSpace(text).empty()) AppendOutput("\n\n" + HardLineBreaks(text));
    UpdateViewport();
    return cmd;
  }
  return StartChat(std::move(value));
}

kit::Cmd Model::StartChat(std::string text, bool steer) {
  ChatPrompt prompt{.SessionID = SessionID, .Content = std::move(text), .Via = "cli", .TypedByUser = true};
  // One run at a time: a prompt sent while a run goes on, or while prompts still wait
  // from before (a run that failed), joins the session's queue and runs in its turn.
  if (Controller && (runs_in_flight_ > 0 || Controller->HasQueuedPrompts(SessionID))) {
    auto queued = Controller->QueuePrompt(prompt, steer);
    if (!queued) {
      AppendOutput("\n" + fmt::format("`chat` failed: {}", queued.error().message()));
      UpdateViewport();
      return {};
    }
    ApplyTimelineNotice("Queue", "Queue", "waiting", (steer ? "Steered: " : "Queued: ") + PromptGist(prompt.Content),
                        "", "", "", "", 0, 0);
    queued_notices_[*queued] = Timeline.back();
    UpdateViewport();
    return runs_in_flight_ > 0 ? kit::Cmd() : RunNextQueued();
  }
  AppendUserBlock(prompt.Content);
  UpdateViewport();
  IsLoading = true;
  draining_ = false;
  return kit::Cmd::Batch({Spinner.Tick(), RunChatCommand(std::move(prompt)), Pump()});
}

kit::Cmd Model::RunNextQueued() {
  if (!Controller || runs_in_flight_ > 0) return {};
  auto next = Controller->TakeQueuedPrompt(SessionID);
  if (!next) return {};
  if (auto it = queued_notices_.find(next->ID); it != queued_notices_.end()) {
    it->second->Status = "completed";
    ++it->second->Revision;
    queued_notices_.erase(it);
  }
  AppendUserBlock(next->Prompt.Content);
  UpdateViewport();
  IsLoading = true;
  draining_ = true;
  return kit::Cmd::Batch({Spinner.Tick(), RunChatCommand(std::move(next->Prompt)), Pump()});
}

kit::Cmd Model::RunChatCommand(ChatPrompt prompt) {
  ++runs_in_flight_;
  const uint64_t number = ++runs_started_;
  // The run holds only the channel, the controller and the prompt of this moment.
  auto chan = std::make_shared<RunPoster>(MsgChan, number);
  auto controller = Controller;
  auto run = [chan, controller, prompt = std::move(prompt)]() -> kit::Msg {
    try {
      if (!controller) return SlashCmdResMsg{"chat", "", base::Error("agent controller is not initialized")};
      if (!chan->Open()) return SlashCmdResMsg{"chat", "", base::Error("tui message channel is not initialized")};
      // Only new text crosses the channel: the part of each assistant message beyond what
      // this run has already posted of it. The first text opens the reply (the model puts
      // its header in front), so a run that answers nothing leaves no empty reply behind;
      // a later message of the run (the next turn's answer, a workflow's report after its
      // start notice) follows as a paragraph of its own.
      struct Forwarded {
        std::mutex mu;
        std::string id;     // the message posted last
        std::string text;   // what of it was posted
        bool any = false;   // some text of the run was posted
      };
      auto forwarded = std::make_shared<Forwarded>();
      ChatSink sink = [chan, forwarded](const ChatEvent& ev) {
        if (const auto* u = std::get_if<ChatMessageUpdate>(&ev)) {
          if (u->Role != "assistant") return;
          std::string part;
          bool opens = false;
          {
            std::lock_guard lock(forwarded->mu);
            Forwarded& f = *forwarded;
            const bool fresh = !f.any || (!u->ID.empty() && u->ID != f.id);
            if (fresh) {
              if (base::TrimSpace(u->Content).empty()) return;
              // Blank lines before the text go; the first line keeps its indent (an
              // indented code block).
              std::string_view text = u->Content;
              if (size_t nl = text.rfind('\n', text.find_first_not_of(" \t\r\n")); nl != std::string_view::npos) {
                text.remove_prefix(nl + 1);
              }
              part = f.any ? "\n\n" + std::string(text) : std::string(text);
              opens = !f.any;
              f.any = true;
              f.id = u->ID;
            } else {
              if (u->Content.size() <= f.text.size()) return;
              part = u->Content.substr(f.text.size());
            }
            f.text = u->Content;
          }
          (void)chan->Send(StreamMsg{std::move(part), false, opens});
        } else if (const auto* p = std::get_if<protocol::TaskProgress>(&ev)) {
          (void)chan->Send(*p);
        } else if (const auto* t = std::get_if<protocol::ToolLifecycleEvent>(&ev)) {
          (void)chan->Send(ToolLifecycleMsg{*t});
        } else if (const auto* c = std::get_if<protocol::CommandEvent>(&ev)) {
          (void)chan->Send(CommandEventMsg{*c});
        } else if (const auto* plan = std::get_if<PlanSubmitted>(&ev)) {
          (void)chan->Send(PlanReviewMsg{.SessionID = plan->SessionID,
                                         .ArtifactID = plan->ArtifactID,
                                         .Path = plan->Path,
                                         .Title = plan->Title,
                                         .Content = plan->Content});
        } else if (const auto* moved = std::get_if<SessionMoved>(&ev)) {
          (void)chan->Send(SessionMovedMsg{moved->SessionID});
        }
      };
      // Runs end through the controller's abort, never through this context.
      if (auto st = controller->Chat(base::Context::Background(), prompt, sink); !st) {
        return SlashCmdResMsg{"chat", "", st.error()};
      }
      return StreamMsg{"", true};
    } catch (const std::exception& e) {
      return SlashCmdResMsg{"chat", "", base::Error(fmt::format("chat runtime panic: {}", e.what()))};
    }
  };
  // The run's end goes the way of everything the run posted, after it: returned
  // directly it could overtake records still in the channel, which would then draw the
  // finished run as running again.
  return kit::Cmd::Task("chat", [chan, number, run = std::move(run)](const base::Context&) -> kit::Msg {
    kit::Msg end = run();
    if (chan->Send(end)) return kit::Msg();
    return RunPostMsg{number, std::move(end)};
  });
}

kit::Cmd Model::InsertTextareaNewline() {
  (void)Textarea.Update(kit::Msg(kit::Key{.type = kit::KeyType::kEnter}));
  int rows = std::clamp(Textarea.LineCount(), 1, 5);
  if (rows != Textarea.Height()) {
    Textarea.SetHeight(rows);
    RecalculateViewportHeight();
    UpdateViewport();
  }
  return {};
}

bool Model::IsCompleteSlashCommand(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text == "/") return false;
  if (text == "?" || base::StartsWith(text, "? ")) return true;
  if (text[0] != '/') return false;
  auto words = base::Fields(text);
  const SlashCommandSpec* row = FindSlashCommand(words[0]);
  return row != nullptr && row->Implemented;
}

std::vector<std::string> Model::EnabledSlashCommandSuggestions(std::string_view prefix) const {
  std::vector<std::string> out;
  SlashContext ctx = SlashState();
  for (const auto& name : SlashCommandSuggestions(prefix, IsLab())) {
    const SlashCommandSpec* row = FindSlashCommand(name);
    if (row != nullptr && SlashCommandDisabledReason(*row, ctx).empty()) out.push_back(name);
  }
  return out;
}

void Model::UpdateSuggestions() {
  const std::string value = Textarea.Value();
  if (value.empty()) {
    ShowSuggestions = false;
    return;
  }
  if (value[0] == '/' && value.find(' ') == std::string::npos) {
    Suggestions = EnabledSlashCommandSuggestions(value);
    ShowSuggestions = !Suggestions.empty();
    return;
  }
  std::shared_ptr<config::ProvidersManager> providers = Controller ? Controller->Providers() : nullptr;
  if (base::StartsWith(value, "/model ") && providers != nullptr) {
    std::string rest = value.substr(7);
    Suggestions.clear();
    for (const auto& p : providers->GetAvailableProviders()) {
      if (!p.available && !p.has_key) continue;
      for (const auto& m : p.models) {
        std::string s = p.id + ":" + m.id;
        if (base::StartsWith(s, rest)) Suggestions.push_back(s);
      }
    }
    ShowSuggestions = !Suggestions.empty();
    return;
  }
  if (base::StartsWith(value, "/provider ")) {
    std::string rest = value.substr(10);
    Suggestions.clear();
    for (const char* verb : {"set", "models", "test"}) {
      if (base::StartsWith(std::string(verb) + " ", rest)) Suggestions.push_back(fmt::format("/provider {}", verb));
    }
    size_t sp = rest.find(' ');
    if (sp != std::string::npos && Controller) {
      std::string verb = rest.substr(0, sp), arg = rest.substr(sp + 1);
      if ((verb == "set" || verb == "models" || verb == "test") && providers != nullptr) {
        for (const auto& p : providers->GetAvailableProviders()) {
          if (base::StartsWith(p.id, arg)) Suggestions.push_back(fmt::format("/provider {} {}", verb, p.id));
        }
      }
    }
    ShowSuggestions = !Suggestions.empty();
    return;
  }
  if (value == "?") {
    Suggestions = EnabledSlashCommandSuggestions("/");
    ShowSuggestions = true;
    return;
  }
  size_t at = value.rfind('@');
  if (at != std::string::npos) {
    if (at != 0 && value[at - 1] != ' ') {
      ShowSuggestions = false;
      return;
    }
    std::string token = value.substr(at + 1);
    if (token.find(' ') == std::string::npos) PopulateFileSuggestions(token);
    return;
  }
  ShowSuggestions = false;
}

void Model::PopulateFileSuggestions(std::string_view token) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(Cwd, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return;
  std::sort(names.begin(), names.end());
  Suggestions.clear();
  const std::string want = "@" + std::string(token);
  for (const auto& n : names) {
    if (base::StartsWith("@" + n, want)) Suggestions.push_back("@" + n);
  }
  ShowSuggestions = !Suggestions.empty();
}

void Model::RecordSlashHistory(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || !StartsSlash(line)) return;
  auto words = base::Fields(line);
  // A key entered on the command line stays out of the history.
  if (words.size() >= 2 && words[0] == "/apikey" && words[1] == "set") return;
  if (SlashHistory.empty() || SlashHistory.back() != line) SlashHistory.emplace_back(line);
  SlashHistoryIndex = static_cast<int>(SlashHistory.size());
}

bool Model::RecallSlashHistory(int step) {
  const int n = static_cast<int>(SlashHistory.size());
  if (n == 0) return false;
  const std::string value = Textarea.Value();
  const std::string_view cur = base::TrimSpace(value);
  if (!cur.empty() && !StartsSlash(cur)) return false;
  int pos = SlashHistoryIndex;
  if (pos < 0 || pos > n) pos = n;
  pos = std::max(0, pos + step);
  if (pos < n) {
    Textarea.SetValue(SlashHistory[static_cast<size_t>(pos)]);
    Textarea.CursorEnd();
  } else {
    pos = n;
    Textarea.Reset();
  }
  SlashHistoryIndex = pos;
  SelectedSuggestion = 0;
  return true;
}

bool Model::SelectSuggestion() {
  if (SelectedSuggestion >= static_cast<int>(Suggestions.size()) || SelectedSuggestion < 0) return false;
  const std::string s = Suggestions[static_cast<size_t>(SelectedSuggestion)];
  std::string value = Textarea.Value();
  if (base::StartsWith(s, "/")) {
    value = s + " ";
  } else if (base::StartsWith(s, "@")) {
    size_t at = value.rfind('@');
    value = (at == std::string::npos ? value : value.substr(0, at)) + s + " ";
  } else if (base::StartsWith(value, "/model ")) {
    Textarea.SetValue("/model " + s);
    return true;
  }
  Textarea.SetValue(value);
  Textarea.CursorEnd();
  ShowSuggestions = false;
  SelectedSuggestion = 0;
  if (s == "/status" || s == "/clear" || s == "/exit" || s == "/help" || s == "/version") {
    Textarea.SetValue(s);
    return true;
  }
  return false;
}

void Model::RecalculateViewportHeight() {
  if (TerminalHeight == 0) return;
  // The scrollback takes exactly the rows the rest leaves: the header as drawn at this
  // width, the status bar, the framed input, the suggestion box (four rows, a blank one
  // and its frame) and the task board.
  int reserved = RenderDashboard().Height() + 1 + Textarea.Height() + 2 + (ShowSuggestions ? 7 : 0);
  if (Controller) {
    if (PlanPort* plans = Controller->Plans()) {
      size_t n = plans->GetTasks().size();
      if (n > 0) reserved += static_cast<int>(n) + 4;
    }
  }
  Viewport.SetSize(TerminalWidth, std::max(5, TerminalHeight - reserved));
  Textarea.SetWidth(std::max(10, TerminalWidth - 6));
}

}  // namespace quorvane::tui
