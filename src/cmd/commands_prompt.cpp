// The prompt commands: `run`, `chat`, `review`, and the answers a person gives to the
// agent's questions while a prompt runs.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/session/session.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "cmd/commands_common.hpp"
#include "platform/console.hpp"
#include "platform/stream.hpp"
#include "tui/prompt.hpp"

namespace quorvane::cmd {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }


std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The lines of the process's standard input, read from the descriptor itself: a wait
// for input sees every byte not yet handed out, so it can end with the context (an
// interrupt while a person is asked) without losing typed-ahead lines.
class StdinLines {
 public:
  base::Result<std::optional<std::string>> Next(const base::Context& ctx) {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return std::optional<std::string>(std::move(line));
      }
      if (ended_ || !platform::WaitStdinReadable(ctx)) return std::optional<std::string>();
      char chunk[4096];
      auto n = platform::ReadSome(kStdin, chunk, sizeof chunk);
      if (!n) return base::Fail(base::Wrapf(n.error(), "failed to read standard input: {}", n.error()));
      if (*n == 0) ended_ = true;  // a last line without a line break is dropped
      buf_.append(chunk, *n);
    }
  }
  // True once the input has ended and no whole line is left.
  bool Ended() const { return ended_ && buf_.find('\n') == std::string::npos; }

 private:
  static constexpr int kStdin = 0;
  std::string buf_;
  bool ended_ = false;
};

StdinLines& Stdin() {
  static StdinLines lines;
  return lines;
}

// One line of input without its line break (a carriage return before it dropped too);
// nullopt at the end of input, where a last line without a line break is dropped, and
// when `ctx` ends first.
base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx, const RunModes& m) {
  std::optional<std::string> line;
  if (m.in) {
    std::string text;
    if (std::getline(*m.in, text) && !m.in->eof()) {
      line = std::move(text);
    } else if (!m.in->eof()) {
      return base::Fail("failed to read standard input");
    }
  } else {
    auto next = Stdin().Next(ctx);
    if (!next) return base::Fail(next.error());
    line = std::move(*next);
  }
  if (line && line->ends_with('\r')) line->pop_back();
  return line;
}

// The answer typed to a question; nullopt when there is none (end of input, a read
// failure, an interrupt).
std::optional<std::string> Answer(const base::Context& ctx, const RunModes& m) {
  auto line = ReadLine(ctx, m);
  if (!line || !*line) return std::nullopt;
  return **line;
}

// Standard output of one prompt, knowing whether its last line is unfinished (a partial
// answer, a question waiting for its answer), so that what follows the prompt (its
// error, its cancellation) starts on a line of its own.
class PromptOutput {
 public:
  explicit PromptOutput(const RunModes& m) : m_(m) {}
  void Write(std::string_view s) {
    if (s.empty()) return;
    WriteOut(m_, s);
    mid_line_ = s.back() != '\n';
  }
  // A line was typed in answer: the terminal's echo ended the line.
  void LineTyped() { mid_line_ = false; }
  void EndLine() {
    if (mid_line_) Write("\n");
  }

 private:
  const RunModes& m_;
  bool mid_line_ = false;
};

// Asks the person at the terminal; refuses at once when standard input is no terminal,
// so a script never waits on a question. In the JSON modes the question and the prompts
// go to standard error, keeping standard output machine-readable.
tui::Approver MakeApprover(const base::Context& ctx, const RunModes& m, bool json_mode, PromptOutput& out) {
  return [&ctx, &m, json_mode, &out](const tui::ApprovalRequest& req) -> base::Json {
    auto note = [&](std::string_view s) { json_mode ? WriteErr(m, s) : out.Write(s); };
    auto typed = [&] {
      auto line = Answer(ctx, m);
      if (line) out.LineTyped();
      return line;
    };
    if (!m.stdin_terminal) {
      note("[approval] refused: standard input is not a terminal\n");
      return tui::RefusalFor(req);
    }
    if (json_mode) note(tui::RenderApproval(req, true));
    switch (req.kind) {
      case tui::ApprovalKind::kAskUser: {
        note("[approval] answer > ");
        auto line = typed();
        if (!line) return tui::RefusalFor(req);
        return *line;
      }
      case tui::ApprovalKind::kAskUserChoice: {
        if (req.choices.empty()) return tui::RefusalFor(req);
        while (true) {
          note(fmt::format("[approval] choice (1-{}) > ", req.choices.size()));
          auto line = typed();
          if (!line) return tui::RefusalFor(req);
          std::string t = Trimmed(*line);
          if (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos) {
            size_t n = std::stoul(t);
            if (n >= 1 && n <= req.choices.size()) return static_cast<int64_t>(n - 1);
          }
          note(fmt::format("[approval] enter a number from 1 to {}\n", req.choices.size()));
        }
      }
      case tui::ApprovalKind::kProposeEdit: {
        note("[approval] apply this edit? [y/N] > ");
        auto line = typed();
        std::string word = line ? base::ToLower(base::TrimSpace(*line)) : "";
        if (word == "y" || word == "yes") {
          base::Json j = base::Json::object();
          j["decision"] = "accepted";
          j["applied"] = false;
          return j;
        }
        return tui::RefusalFor(req);
      }
    }
    return tui::RefusalFor(req);
  };
}

// The default provider and model before --provider or --model named others: a choice
// the daemon refused before any run started with it is not kept.
struct ModelChoice {
  std::string provider, model;
};

std::optional<ModelChoice> DefaultModelBefore(const CliOptions& o) {
  if (o.provider.empty() && o.model.empty()) return std::nullopt;
  auto store = config::NewStore();
  if (!store) return std::nullopt;
  const config::Settings s = (*store)->Get();
  return ModelChoice{s.provider.provider, s.provider.model};
}

// Puts the default back where the override left it (another writer's later change
// stays), and says so after the refusal.
base::Error KeepDefaultModel(const CliOptions& o, const ModelChoice& before, const base::Error& refusal) {
  auto store = config::NewStore();
  if (!store) return refusal;
  bool put_back = false;
  auto st = (*store)->Update([&](config::Settings& s) {
    if (!o.provider.empty() && s.provider.provider == o.provider && o.provider != before.provider) {
      s.provider.provider = before.provider;
      put_back = true;
    }
    if (!o.model.empty() && s.provider.model == o.model && o.model != before.model) {
      s.provider.model = before.model;
      put_back = true;
    }
  });
  if (!st || !put_back) return refusal;
  const std::string chosen = o.model.empty() ? o.provider : o.model;
  return base::Wrapf(refusal, "{}\nThe default model stays {}/{}: {} was not kept.", refusal, before.provider,
                     before.model, chosen);
}

// The line-by-line chat: each line is one prompt. The connection stays open between
// prompts (it is made again when the daemon dropped it), and a question of the work the
// prompts started that arrives while the chat waits for a line is asked at once.
base::Status RunInteractiveChat(const base::Context& ctx, const CliOptions& o, const RunModes& m) {
  if (auto id = agent::session::CheckSessionID(o.session_id); !id) return id;
  const auto before = DefaultModelBefore(o);
  // Overrides that cannot be applied fail every line, as they would fail a prompt.
  const base::Status applied = ApplyGlobalSettings(o);
  WriteOut(m, fmt::format("Connected daemon: {}\nType exit or quit to leave.\n", o.server_addr));
  PromptOutput out(m);
  auto write = [&out](std::string_view s) { out.Write(s); };
  tui::StreamSeen seen;
  const tui::PromptOptions p{.server_addr = o.server_addr,
                             .session_id = o.session_id,
                             .workspace = o.cwd.empty() ? std::string() : std::filesystem::absolute(o.cwd).string(),
                             .json = o.json_out,
                             .jsonl = o.jsonl,
                             .terminal = m.stdout_terminal,
                             .approve = MakeApprover(ctx, m, o.json_out || o.jsonl, out),
                             .seen = &seen};
  std::unique_ptr<tui::ChatLink> link;
  bool first = true;
  while (true) {
    if (ctx.Done()) return base::Ok();
    if (link && link->Closed()) link.reset();
    if (link) link->AnswerWaiting(write);
    WriteOut(m, "You > ");
    out.LineTyped();
    std::optional<std::string> typed;
    if (m.in || !link) {
      auto read = ReadLine(ctx, m);
      if (!read) return base::Fail(read.error());
      if (!*read) return base::Ok();
      typed = std::move(**read);
    } else {
      // Waits for a line; a question that arrives meanwhile wakes the wait, is asked,
      // and the prompt is shown again.
      while (!typed) {
        auto [wait_ctx, wake] = base::WithCancel(ctx);
        link->SetOnArrival([wake] { wake(); });
        auto next = Stdin().Next(wait_ctx);
        link->SetOnArrival(nullptr);
        if (!next) return base::Fail(next.error());
        if (*next) {
          typed = std::move(**next);
        } else if (ctx.Done() || Stdin().Ended()) {
          return base::Ok();
        } else if (link->AnswerWaiting(write)) {
          WriteOut(m, "You > ");
          out.LineTyped();
        } else if (link->Closed()) {
          break;  // the daemon went away: the next line dials again
        }
      }
      if (!typed) continue;
      if (typed->ends_with('\r')) typed->pop_back();
    }
    std::string t = Trimmed(*typed);
    if (t.empty()) continue;
    if (t == "exit" || t == "quit") return base::Ok();
    if (!applied) {
      WriteErr(m, applied.error().message() + "\n");
      continue;
    }
    if (!link) {
      auto opened = tui::ChatLink::Open(ctx, p);
      if (!opened) {
        WriteErr(m, opened.error().message() + "\n");
        continue;
      }
      link = std::move(*opened);
    }
    seen = {};
    auto st = link->Prompt(ctx, t, write);
    if (!st) {
      out.EndLine();
      base::Error err = st.error();
      // The first prompt refused before any run started with the chosen model: the
      // choice is not kept (see RunPromptCommand).
      if (first && seen.reply && !seen.run && before) err = KeepDefaultModel(o, *before, err);
      WriteErr(m, err.message() + "\n");
    }
    first = false;
  }
}

const char* const kReviewTail =
    ". Prioritize bugs, regressions, security risks, and missing tests. Return findings first with file and line "
    "references where possible.";

}  // namespace

void WriteOut(const RunModes& m, std::string_view text) {
  if (m.write_out) {
    m.write_out(text);
  } else {
    platform::WriteStdout(text);
  }
}

void WriteErr(const RunModes& m, std::string_view text) {
  if (m.write_err) {
    m.write_err(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

std::istream& In(const RunModes& m) { return m.in ? *m.in : std::cin; }

base::Status RunPromptCommand(const base::Context& ctx, const CliOptions& o, const RunModes& m,
                              const std::string& prompt) {
  // Refused before the daemon hears of it: such a session could never be saved.
  if (auto id = agent::session::CheckSessionID(o.session_id); !id) return id;
  const auto before = DefaultModelBefore(o);
  if (auto st = ApplyGlobalSettings(o); !st) return st;
  // An interrupt ends the prompt with a line of its own that says so.
  if (m.interrupt_told) m.interrupt_told->store(true);
  PromptOutput out(m);
  tui::PromptOptions p{.server_addr = o.server_addr,
                       .session_id = o.session_id,
                       .workspace = o.cwd.empty() ? std::string() : std::filesystem::absolute(o.cwd).string(),
                       .json = o.json_out,
                       .jsonl = o.jsonl,
                       .terminal = m.stdout_terminal,
                       .approve = MakeApprover(ctx, m, o.json_out || o.jsonl, out)};
  tui::StreamSeen seen;
  p.seen = &seen;
  auto st = tui::RunPrompt(ctx, p, prompt, [&out](std::string_view s) { out.Write(s); });
  if (!st) out.EndLine();
  // The daemon refused the prompt before any run started with the choice (a model it
  // does not offer, a provider without a key): the choice is not kept as the default
  // for later commands.
  if (!st && seen.reply && !seen.run && before) return base::Fail(KeepDefaultModel(o, *before, st.error()));
  return st;
}

void AddPromptCommands(CLI::App& app, CommandScope s) {
  struct Words {
    std::vector<std::string> run, chat, review;
  };
  auto words = std::make_shared<Words>();

  if (s.made.Wants("run")) {
    auto* run = app.add_subcommand("run", "Run a single non-interactive prompt");
    AddGlobalFlags(*run, s);
    AddWords(*run, "prompt", words->run, "prompt words");
    run->callback([s, words] {
      s.action = [s, words]() -> base::Status {
        std::string prompt = Trimmed(Join(words->run));
        if (prompt.empty() && !s.modes.stdin_terminal) {
          std::istream& in = In(s.modes);
          prompt = Trimmed(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        if (prompt.empty()) return base::Fail("prompt is required");
        return RunPromptCommand(s.ctx, s.opts, s.modes, prompt);
      };
    });
  }

  if (s.made.Wants("chat")) {
    auto* chat = app.add_subcommand("chat", "Start an interactive chat or send one prompt");
    AddGlobalFlags(*chat, s);
    AddWords(*chat, "prompt", words->chat, "prompt words");
    chat->callback([s, words] {
      s.action = [s, words]() -> base::Status {
        if (!words->chat.empty()) return RunPromptCommand(s.ctx, s.opts, s.modes, Join(words->chat));
        return RunInteractiveChat(s.ctx, s.opts, s.modes);
      };
    });
  }

  if (s.made.Wants("review")) {
    auto* review = app.add_subcommand("review", "Ask Quorvane to review the current workspace or a scope");
    AddGlobalFlags(*review, s);
    AddWords(*review, "scope", words->review, "what to review");
    review->callback([s, words] {
      s.action = [s, words]() -> base::Status {
        std::string scope = Trimmed(Join(words->review));
        if (scope.empty()) scope = "the current workspace changes";
        return RunPromptCommand(s.ctx, s.opts, s.modes, "Review " + scope + kReviewTail);
      };
    });
  }
}

}  // namespace quorvane::cmd
