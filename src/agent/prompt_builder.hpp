// The prompt side of a controller's runs: a prompt as it is stored (a person's with its
// injections expanded, every prompt with its attached files), and each turn's history
// within the context window with its whole system prompt (the configuration's prompt,
// the mode, memories, rules, skills, the session's plan, the shared notes, the
// repository map, git state, environment and the session's files), plus the fill level
// of the window.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/git_context.hpp"
#include "agent/input/injections.hpp"
#include "agent/run_services.hpp"

namespace quorvane::git {
class Manager;
}

namespace quorvane::context {
class CondenseMemo;
}

namespace quorvane::agent {

class ContextReporter;
class Extensions;
class HelpAgent;
class Planning;
class Sessions;
struct WorkspaceServices;

struct PromptBuilderInputs {
  std::string workspace;
  std::shared_ptr<Config> config;
  WorkspaceServices* services = nullptr;   // required
  const HelpAgent* help = nullptr;         // absent: no help prompt
  const git::Manager* git = nullptr;       // absent: no git state
  const Extensions* extensions = nullptr;  // the skills part; absent: none
  Sessions* sessions = nullptr;            // the sessions' files and costs; required
  ContextReporter* context = nullptr;      // the status of each turn's window; required
  Planning* planning = nullptr;            // the plan and the notes; absent: neither
};

class PromptBuilder : public RunPrompt {
 public:
  explicit PromptBuilder(PromptBuilderInputs in) : in_(std::move(in)), injections_(in_.workspace) {}

  // Typed text with its "@" mentions and "!{}" snippets expanded (the remote policy for
  // text typed on a messenger), then the block of the attached files.
  ExpandedPrompt ExpandUserPrompt(const base::Context& ctx, const ChatRequestInput& request) override;
  std::string ConfiguredPrompt() override;
  std::string CustomInstructions() override;
  // A window manager over the effective context settings, whose condensation asks the
  // run's own provider and model; then the assembled system prompt and the status.
  [[nodiscard]] base::Result<PreparedTurn> PrepareTurn(const base::Context& ctx, const TurnPromptInputs& in,
                                                       const RunModel& model,
                                                       const std::vector<protocol::Message>& history) override;
  [[nodiscard]] base::Status RememberInSession(const std::string& session_id, const std::string& run_id,
                                               const std::string& source, const std::string& text) override;

 private:
  // The git block of a request: gathered again only when something it shows may have
  // changed since the last request's (GitContextGatherer).
  std::string GitContext(const base::Context& ctx);

  PromptBuilderInputs in_;
  std::mutex git_mu_;
  std::unique_ptr<GitContextGatherer> git_;
  // Each session's record of condensations that did not shrink enough.
  std::shared_ptr<context::CondenseMemo> CondenseMemoOf(const std::string& session_id);
  std::mutex memo_mu_;
  std::map<std::string, std::shared_ptr<context::CondenseMemo>> memos_;
  input::InjectionProcessor injections_;
};

}  // namespace quorvane::agent
