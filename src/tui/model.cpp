#include "tui/model.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/providers.hpp"
#include "config/settings.hpp"
#include "tui/markdown.hpp"
#include "tui/style.hpp"
#include "version/version.hpp"
#include "vornauth/vornauth.hpp"

namespace quorvane::tui {

namespace {

// The reply's header: on the first line of its answer, or on a line of its own.
constexpr std::string_view kReplyHeader = "**Quorvane**:";

// What the provider of the settings lacks before its models can all answer, as the
// welcome tells it: a sign-in for the hosted ones (its free model answers without), a
// key for another provider's; empty when it has what it needs, or is not known here.
std::string AccessHint(const config::Settings& s, const config::ProvidersManager* pm) {
  if (pm == nullptr) return "";
  const std::string& id = s.provider.provider;
  for (const auto& p : pm->GetAvailableProviders()) {
    if (p.id != id || p.has_key || p.has_user_key) continue;
    if (id == "vorn") {
      if (!vornauth::AccessToken(s).first.empty()) return "";
      return "\nNot signed in: the free model answers without an account. /login signs in to the hosted models; "
             "/apikey set <provider> uses a key of your own.\n";
    }
    return fmt::format("\nNo key for {}: /apikey set {} adds one, or /provider picks another provider.\n", id, id);
  }
  return "";
}

}  // namespace

namespace {

const std::vector<std::string> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

Model::Model() : Spinner(kSpinnerFrames, std::chrono::milliseconds(1000 / 12)) {}

std::string RenderWelcomeContent(std::string_view version, std::string_view model_name, std::string_view cwd) {
  return fmt::format(
      "\nWelcome to **Quorvane** ({})\nModel: *{}*\nCWD: {}\n\nType **/help** for commands.\nType **?** for "
      "shortcuts.\n",
      version, model_name, cwd);
}

std::string Model::WelcomeText() const { return RenderWelcomeContent(Version, ModelName, Cwd); }

std::unique_ptr<Model> NewModel(std::string cwd, std::string model_name, std::shared_ptr<kit::Channel> chan,
                                std::shared_ptr<AgentPort> controller, const ModelOptions& opts) {
  auto m = std::make_unique<Model>();
  m->Cwd = std::move(cwd);
  m->ModelName = std::move(model_name);
  m->MsgChan = std::move(chan);
  m->Controller = std::move(controller);
  m->Version = opts.version.empty() ? version::Display() : opts.version;

  // 1. The theme of the user's settings.
  std::shared_ptr<config::Store> store;
  if (opts.open_settings) {
    store = opts.open_settings();
  } else if (auto s = config::NewStore()) {
    store = std::move(*s);
  } else {
    base::log::Warnf("[TUI] settings unavailable, theme unchanged: {}", s.error().message());
  }
  if (store) style::SetTheme(store->Get().theme);

  // 3. The prompt input; its placeholder keeps the muted colour of this moment.
  m->Textarea.SetPlaceholder("Ask Quorvane...");
  m->Textarea.SetHeight(1);
  m->Textarea.SetPlaceholderLook(kit::CellStyle{.fg = style::Colors().ColorMuted});
  m->Textarea.Focus();
  // 4. The scrollback.
  m->Viewport.SetSize(80, 20);
  // 5. The spinner, in the spinner style of this moment.
  m->Spinner.SetLook(style::Styles().SpinnerStyle.Look());
  // 6. The masked key entry.
  m->Secret.SetPlaceholder("API key");
  m->Secret.SetPlaceholderLook(kit::CellStyle{.fg = style::Colors().ColorMuted});
  m->Secret.SetMask("*");
  m->Secret.Blur();

  // 7. The session.
  m->SessionID = m->Controller ? m->Controller->CreateSession() : std::string(kLabModelName);

  // 8. The welcome text, the only history block.
  std::string welcome = fmt::format(
      "Welcome to Quorvane {}\nModel: {}\nCWD: {}\n\nType /help for commands.\nType ? for shortcuts.\n", m->Version,
      m->ModelName, m->Cwd);
  if (store && m->Controller) {
    welcome += AccessHint(store->Get(), m->ProvidersManagerForUI(store.get()).get());
  }
  auto block = std::make_shared<HistoryBlock>();
  block->Type = BlockType::kText;
  block->Content = welcome;
  m->Blocks.push_back(block);
  // What keeps the agent from working as the user set it up, said at once.
  if (m->Controller) {
    for (const auto& notice : m->Controller->StartupNotices()) m->AppendOutput("\n⚠ " + notice + "\n");
  }
  m->UpdateViewport();
  return m;
}

kit::Cmd Model::Pump() {
  if (pump_armed_ || !MsgChan) return {};
  pump_armed_ = true;
  return kit::Cmd::Receive(MsgChan, [](kit::Msg m) { return kit::Msg(Pumped{std::move(m)}); });
}

kit::Cmd Model::Init() { return kit::Cmd::Batch({kit::Cmd::MouseReporting(true), Spinner.Tick(), Pump()}); }

void Model::FinishActiveBlocks() {
  for (auto& b : Blocks) b->IsActive = false;
}

void Model::AppendUserBlock(std::string text) {
  FinishActiveBlocks();
  FollowBottom();
  auto user = std::make_shared<HistoryBlock>();
  user->Type = BlockType::kUser;
  user->Content = std::move(text);
  Blocks.push_back(user);
  auto tree = std::make_shared<HistoryBlock>();
  tree->Type = BlockType::kTaskTree;
  tree->IsActive = true;
  Blocks.push_back(tree);
}

HistoryBlock& Model::LastTextBlock() {
  if (Blocks.empty() || Blocks.back()->Type != BlockType::kText) {
    if (!Blocks.empty() && Blocks.back()->Type == BlockType::kTaskTree) Blocks.back()->IsActive = false;
    auto b = std::make_shared<HistoryBlock>();
    b->Type = BlockType::kText;
    Blocks.push_back(b);
  }
  return *Blocks.back();
}

void Model::AppendOutput(std::string_view text) {
  PlaceReplyHeader(true);
  HistoryBlock& b = LastTextBlock();
  if (text.empty()) return;
  // What follows an answer cut short in a code block, table or list is drawn as itself.
  if (!b.Content.empty()) b.Content += MarkdownCloser(b.Content);
  newest_output_ = NewestOutput{.block = Blocks.back(), .from = b.Content.size()};
  b.Content += text;
}

void Model::AppendStreamedOutput(std::string_view text, bool opens) {
  HistoryBlock& b = LastTextBlock();
  // The pieces of one answer keep the place where its first piece began.
  const bool same = newest_output_ && newest_output_->streamed && newest_output_->block.lock() == Blocks.back() &&
                    newest_output_->from <= b.Content.size();
  if (!same) newest_output_ = NewestOutput{.block = Blocks.back(), .from = b.Content.size(), .streamed = true};
  if (opens) {
    PlaceReplyHeader(true);
    reply_header_ = ReplyHeader{.block = Blocks.back(), .at = b.Content.size()};
    b.Content += kReplyHeader;
    b.Content += ' ';
  }
  b.Content += text;
  PlaceReplyHeader(false);
}

void Model::PlaceReplyHeader(bool final) {
  if (!reply_header_) return;
  auto block = reply_header_->block.lock();
  const size_t at = reply_header_->at, start = at + kReplyHeader.size() + 1;
  if (!block || block->Content.size() < start || block->Content.compare(at, kReplyHeader.size(), kReplyHeader) != 0) {
    reply_header_.reset();
    return;
  }
  std::string_view reply = std::string_view(block->Content).substr(start);
  const size_t first = reply.find('\n');
  const size_t second = first == std::string_view::npos ? first : reply.find('\n', first + 1);
  if (second != std::string_view::npos) reply = reply.substr(0, second);
  if (!OpensWithParagraph(reply)) {
    block->Content.replace(start - 1, 1, "\n\n");
    reply_header_.reset();
  } else if (final || second != std::string_view::npos) {
    reply_header_.reset();
  }
}

void Model::PutRemoteAnswer(const std::string& content) {
  std::shared_ptr<HistoryBlock> block = remote_answer_ ? remote_answer_->block.lock() : nullptr;
  if (!block || block->Content.size() < remote_answer_->from + remote_answer_->size) {
    HistoryBlock& b = LastTextBlock();
    std::string& text = b.Content;
    // A new answer starts on a line of its own.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    block = Blocks.back();
    remote_answer_ = RemoteAnswer{.block = block, .from = text.size()};
  }
  block->Content.replace(remote_answer_->from, remote_answer_->size, content);
  remote_answer_->size = content.size();
  newest_output_ = NewestOutput{.block = block, .from = remote_answer_->from, .streamed = true};
}

void Model::OnQuit() {
  if (Controller) Controller->AbortCurrentSession();
  // Every asker gets an answer: the open questions, those waiting their turn, and those
  // still in the channel.
  if (PendingApproval) PendingApproval->RespChan->Answer("no");
  if (PendingChoice) PendingChoice->RespChan->Answer(2);
  for (auto& q : WaitingApprovals) q.RespChan->Answer("no");
  for (auto& q : WaitingChoices) q.RespChan->Answer(2);
  PendingApproval.reset();
  PendingChoice.reset();
  WaitingApprovals.clear();
  WaitingChoices.clear();
  if (MsgChan) {
    MsgChan->Close();
    for (auto& m : MsgChan->TakeAll()) {
      if (auto* a = std::any_cast<AskUserMsg>(&m)) a->RespChan->Answer("no");
      if (auto* c = std::any_cast<AskUserChoiceMsg>(&m)) c->RespChan->Answer(2);
    }
  }
}

}  // namespace quorvane::tui
