// The controller's MCP hub, skills, workflows and workspace hooks: the services the run
// mode hands over, the tools over them, the gate's skill scope and the turn loop's
// skill, workflow and trust steps.
#include "agent/controller_extensions.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/turn_loop.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/manager.hpp"
#include "paths/paths.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "tools/mcp_tools.hpp"
#include "tools/skill_tools.hpp"
#include "workflow/trust.hpp"

namespace quorvane::agent {

namespace log = base::log;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectMcpFile = ".quorvane/mcp.json";

// Marks the context of a workflow step's run: the workflow's own question settled the
// trust before it started, so the step's run does not ask again.
const base::ContextKey& WorkflowStepKey() {
  static const char tag = 0;
  static const base::ContextKey key{&tag, "workflow_step"};
  return key;
}

// The hub's server records as the status broadcaster reads them.
class HubStatus : public McpStatusSource {
 public:
  explicit HubStatus(std::shared_ptr<mcp::Hub> hub) : hub_(std::move(hub)) {}
  std::map<std::string, McpServerStatus> GetStatus() override {
    std::map<std::string, McpServerStatus> out;
    for (const auto& [name, c] : hub_->GetStatus()) {
      out[name] = McpServerStatus{.Status = c.status,
                                  .Error = c.error,
                                  .Tools = static_cast<int64_t>(c.tools.size()),
                                  .Resources = static_cast<int64_t>(c.resources.size()),
                                  .Prompts = static_cast<int64_t>(c.prompts.size()),
                                  .Latency = base::FormatDuration(c.latency)};
    }
    return out;
  }

 private:
  std::shared_ptr<mcp::Hub> hub_;
};

// A workflow's agent step: a new session (which fires on_session_created) and one run
// of the prompt on it. The answer is the final text of each assistant message, in the
// order the messages first appeared: a streamed message is reported many times as it
// grows, and only its last text counts.
class ControllerAgentExecutor : public workflow::AgentExecutor {
 public:
  explicit ControllerAgentExecutor(Controller& c) : c_(c) {}

  base::Result<std::string> Execute(const base::Context& ctx, const std::string& prompt) override {
    auto s = c_.CreateSession();
    std::mutex mu;
    std::vector<std::string> order;
    std::map<std::string, std::string> text;
    ChatRequestInput req{.SessionID = s->ID(), .Content = prompt, .Via = "workflow_engine"};
    auto on_update = [&](const ChatValue& v) {
      const auto* u = std::get_if<ChatUpdate>(&v);
      if (!u || !u->Message || u->Message->Role != "assistant" || u->Message->Content.empty()) return;
      std::lock_guard lock(mu);
      auto [it, added] = text.try_emplace(u->Message->ID);
      if (added) order.push_back(u->Message->ID);
      it->second = u->Message->Content;
    };
    auto st = c_.Chat(ctx.WithValue(WorkflowStepKey(), true), req, on_update);
    if (!st) return base::Fail(st.error());
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& id : order) out += text[id];
    return out;
  }

 private:
  Controller& c_;
};

// A workflow's command span: one shell command through the host, ended with the run.
class HostCommandExecutor : public workflow::CommandExecutor {
 public:
  explicit HostCommandExecutor(std::shared_ptr<host::Host> host) : host_(std::move(host)) {}
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& command) override {
    auto r = host_->ExecuteCommand(ctx, command, false);
    if (!r) return base::Fail(r.error());
    return r->Output;
  }

 private:
  std::shared_ptr<host::Host> host_;
};

std::string Relative(const fs::path& file, const fs::path& workspace) {
  std::error_code ec;
  fs::path rel = fs::relative(file, workspace, ec);
  if (ec || rel.empty() || rel.native().starts_with("..")) return file.string();
  return rel.string();
}

}  // namespace

// ------------------------------------------------------------------ run-mode services

void RunModeServices::Into(ControllerDeps& deps) const {
  deps.Mcp = Mcp;
  deps.Workflows = Workflows;
  deps.Hooks = Hooks;
}

void RunModeServices::FireStart() const {
  if (Hooks) Hooks->Trigger("on_start");
}

void RunModeServices::FireShutdown() const {
  if (!Hooks) return;
  Hooks->Trigger("on_shutdown");
  Hooks->Wait();
}

RunModeServices MakeRunModeServices(const fs::path& workspace, const RunModeOptions& options) {
  const fs::path global = options.global_dir.empty() ? paths::GetGlobalDir() : options.global_dir;
  RunModeServices out;

  mcp::HubOptions ho;
  ho.config_dir = global;
  ho.project_dir = workspace;
  ho.watch_period = options.mcp_watch_period;
  // The record approves the workspace's settings file as a whole: any change to any
  // entry waits for a new approval.
  ho.project_trusted = [trust = safeguard::WorkspaceTrust::ForWorkspace(workspace, global),
                        file = workspace / kProjectMcpFile](const std::string&, const std::string&) {
    return trust.CheckScript(file).has_value();
  };
  out.Mcp = std::make_shared<mcp::Hub>(std::move(ho));

  out.Workflows = std::make_shared<workflow::Manager>(workspace);
  if (auto st = out.Workflows->LoadWorkflows(); !st) log::Warnf("Failed to load workflows: {}", st.error().message());

  if (options.load_hooks) {
    workflow::HookManager::Options o;
    o.timeout = options.hook_timeout;
    o.trust = safeguard::WorkspaceTrust::ForWorkspace(workspace, global);
    out.Hooks = std::make_shared<workflow::HookManager>(workspace, std::move(o));
    if (auto st = out.Hooks->LoadHooks(); !st) log::Warnf("Failed to load hooks: {}", st.error().message());
  }
  return out;
}

// ------------------------------------------------------------------ construction

void Controller::AttachExtensions(ControllerDeps& deps, const fs::path& global_dir) {
  ext_global_dir_ = global_dir;
  ext_trust_ = std::make_unique<safeguard::WorkspaceTrust>(safeguard::WorkspaceTrust::ForWorkspace(cwd_, global_dir));
  ext_mcp_ = deps.Mcp;
  if (ext_mcp_ && !deps.McpHub) deps.McpHub = std::make_shared<HubStatus>(ext_mcp_);

  ext_workflows_ = deps.Workflows ? deps.Workflows : std::make_shared<workflow::Manager>(cwd_);
  if (deps.Hooks) {
    ext_hooks_ = deps.Hooks;
  } else {
    workflow::HookManager::Options o;
    o.trust = *ext_trust_;
    ext_hooks_ = std::make_shared<workflow::HookManager>(cwd_, std::move(o));
  }

  fs::path skills_dir = deps.SkillsDir.empty() ? global_dir / "skills" : fs::path(deps.SkillsDir);
  ext_skills_ = std::make_shared<skills::Manager>(cwd_, skills_dir);
  if (auto st = ext_skills_->LoadSkills(); !st) log::Printf("Warning: Failed to load skills: {}", st.error().message());

  ext_agent_ = std::make_unique<ControllerAgentExecutor>(*this);
  ext_commands_ = std::make_unique<HostCommandExecutor>(host_);
  ext_engine_ = std::make_unique<workflow::Engine>(*ext_agent_, ext_commands_.get());
}

tools::ExecutorDeps Controller::ExtendExecutorDeps(tools::ExecutorDeps deps) const {
  // The browser tools' endpoint is read once, as the executor is built.
  deps.browser = browser::NewBrowserManager(platform::env::Get("QUORVANE_BROWSER_URL"));
  if (ext_mcp_) deps.mcp = std::make_shared<tools::McpHubToolSource>(ext_mcp_);
  if (ext_workflows_) deps.workflows = std::make_shared<tools::WorkflowManagerCatalog>(ext_workflows_);
  return deps;
}

gate::SkillScopeCheck Controller::ExtensionSkillScope() const {
  return [skills = ext_skills_](const std::string& session_id,
                                std::string_view tool) -> std::optional<gate::SkillRefusal> {
    if (!skills) return std::nullopt;
    auto check = skills->ToolAllowedInActiveScope(session_id, tool);
    if (check.allowed || !check.scope) return std::nullopt;
    return gate::SkillRefusal{.skill = check.scope->skill_name, .allowed_tools = check.scope->allowed_tools};
  };
}

void Controller::RegisterExtensionTools() {
  tools::McpToolDeps mcp;
  mcp.hub = ext_mcp_;
  mcp.registry = ext_mcp_ ? ext_mcp_->GetRegistry() : std::make_shared<mcp::Registry>(ext_global_dir_);
  mcp.config_dir = ext_global_dir_;
  if (auto st = tools::RegisterMcpTools(*executor_, std::move(mcp)); !st) {
    log::Warnf("Failed to register the MCP tools: {}", st.error().message());
  }
  for (std::shared_ptr<tools::DynamicTool> t : {std::shared_ptr<tools::DynamicTool>(std::make_shared<tools::ListSkillsTool>(ext_skills_)),
                                                std::shared_ptr<tools::DynamicTool>(std::make_shared<tools::InvokeSkillTool>(ext_skills_))}) {
    if (auto st = executor_->RegisterTool(std::move(t)); !st) {
      log::Warnf("Failed to register a skill tool: {}", st.error().message());
    }
  }
}

void Controller::FireExtensionSessionCreated(const std::string&) const {
  if (ext_hooks_) ext_hooks_->Trigger("on_session_created");
}

// ------------------------------------------------------------------ turn loop steps

namespace {

// The skills part of a turn's system prompt: the headers, then the full instructions
// of the skills that match the prompt or the files the session has read.
std::string SkillsPromptPart(const skills::Manager& m, const std::string& prompt, const std::vector<std::string>& read) {
  std::string out;
  auto headers = m.ListSkillHeaders();
  if (!headers.empty()) {
    out += "\n\n### Available Skills (metadata only)\n";
    out += "Use these headers to decide whether a skill applies. Full skill instructions are injected only for "
           "matched skills.\n";
    for (const auto& h : headers) {
      out += "- " + h.name;
      if (!h.description.empty()) out += ": " + h.description;
      if (!h.when_to_use.empty()) out += " Use when: " + h.when_to_use;
      if (!h.trigger_hint.empty()) out += " Triggers: " + base::Join(h.trigger_hint, ", ");
      out += "\n";
    }
  }
  auto active = m.FindApplicableSkills(prompt, read);
  if (!active.empty()) {
    out += "\n\n### Active Skills (Auto-Activated Full Instructions)\n";
    for (const auto& s : active) out += fmt::format("#### Skill: {} ({})\n{}\n\n", s.name, s.enforcement, s.content);
    log::Printf("🧠 Skills Activated: {} skills injected into context", active.size());
  }
  return out;
}

}  // namespace

std::function<std::string(const std::string&, const std::vector<std::string>&)> Controller::SkillsPromptSource() const {
  auto skills = ext_skills_;
  if (!skills) return {};
  return [skills](const std::string& prompt, const std::vector<std::string>& read) {
    return SkillsPromptPart(*skills, prompt, read);
  };
}

void Controller::BindExtensions(TurnLoopDeps& deps, const base::Context& run_ctx) const {
  auto skills = ext_skills_;
  auto workflows = ext_workflows_;
  auto hooks = ext_hooks_;
  auto hub = ext_mcp_;
  safeguard::WorkspaceTrust* trust = ext_trust_.get();
  const workflow::Engine* engine = ext_engine_.get();
  const fs::path workspace = cwd_;

  if (skills) {
    deps.clear_skill_scope = [skills](const std::string& session_id) { skills->ClearSkillScope(session_id); };
  }

  // What the trust question names: the hooks file while it holds commands, every
  // workspace workflow with command spans, and the workspace's MCP settings while they
  // name servers.
  deps.trust = run_ctx.Value(WorkflowStepKey()) == nullptr ? trust : nullptr;
  // Also what the workspace services name (project hooks, the quality check script).
  deps.repository_programs = [hooks, workflows, hub, workspace, services = deps.repository_programs]() {
    std::vector<std::string> out = services ? services() : std::vector<std::string>{};
    if (hooks) {
      auto cfg = hooks->Config();
      if (!cfg.on_start.empty() || !cfg.on_shutdown.empty() || !cfg.on_session_created.empty()) {
        out.push_back(workflow::kHooksFile);
      }
    }
    if (workflows) {
      for (const auto& wf : workflows->GetWorkflows()) {
        if (!wf.file.empty() && !workflow::CommandSpans(wf).empty()) out.push_back(Relative(wf.file, workspace));
      }
    }
    if (hub) {
      if (auto merged = hub->LoadMergedSettings(); merged && !merged->from_project.empty()) {
        out.push_back(kProjectMcpFile);
      }
    }
    return out;
  };
  // Under each file, what it would run: the hook commands, the workflow's command
  // spans, the servers' command lines (never their environment).
  deps.program_details = [hooks, workflows, hub, workspace](const std::string& program) {
    std::vector<std::string> out;
    if (program == workflow::kHooksFile && hooks) {
      auto cfg = hooks->Config();
      for (const auto* list : {&cfg.on_start, &cfg.on_shutdown, &cfg.on_session_created}) {
        for (const auto& c : *list) out.push_back(c);
      }
    } else if (program == kProjectMcpFile && hub) {
      if (auto merged = hub->LoadMergedSettings()) {
        for (const auto& name : merged->from_project) {
          const auto& c = merged->settings.servers[name];
          std::string line = name + ": " + base::Quote(c.command);
          for (const auto& a : c.args) line += " " + base::Quote(a);
          out.push_back(std::move(line));
        }
      }
    } else if (workflows) {
      for (const auto& wf : workflows->GetWorkflows()) {
        if (!wf.file.empty() && Relative(wf.file, workspace) == program) return workflow::CommandSpans(wf);
      }
    }
    return out;
  };
  deps.on_trusted = [hooks, hub]() {
    if (hooks) {
      if (auto st = hooks->LoadHooks(); !st) log::Warnf("Failed to reload hooks: {}", st.error().message());
    }
    if (hub) hub->Reload();
  };

  // A step's prompt never starts another workflow: no run of one workflow nests another.
  if (!workflows || !engine || run_ctx.Value(WorkflowStepKey()) != nullptr) return;
  gate::Asker ask = deps.ask;
  deps.workflow_command = [workflows, engine, trust, ask, workspace](
                              const base::Context& run_ctx, const std::string& session_id, const std::string& prompt,
                              const TurnLoopDeps::NoticeFunc& notice) -> bool {
    std::string_view p = prompt;
    size_t space = p.find(' ');
    std::string command(space == std::string_view::npos ? p : p.substr(0, space));
    auto wf = workflows->GetWorkflow(command);
    if (!wf) return false;

    notice(fmt::format("🚀 Starting workflow: **{}**...", wf->description), false);

    workflow::CommandTrust command_trust = workflow::WorkflowCommandTrust(*wf, *trust);
    auto spans = workflow::CommandSpans(*wf);
    if (command_trust != workflow::CommandTrust::kTrusted && !spans.empty() && ask) {
      std::string question = fmt::format(
          "The workflow {} comes from {} in this workspace ({}), which is not trusted. Its steps would run these "
          "commands on your machine:\n\n",
          wf->command, Relative(wf->file, workspace), workspace.string());
      for (const auto& c : spans) question += fmt::format("• {}\n", c);
      question += "\nTrust this workspace and allow them?";
      auto answer = ask(session_id, question, {"Yes", "No"});
      if (!answer) {
        log::Printf("⚠️ Workspace trust question failed: {}", answer.error().message());
      } else if (*answer == 0) {
        if (auto st = trust->Trust({wf->file}); !st) {
          log::Printf("⚠️ Failed to record workspace trust: {}", st.error().message());
        }
        command_trust = workflow::WorkflowCommandTrust(*wf, *trust);
      }
    }

    workflow::WorkflowDefinition def;
    def.name = wf->command;
    def.description = wf->description;
    def.steps = wf->steps;
    std::string input(space == std::string_view::npos ? std::string_view() : base::TrimSpace(p.substr(space)));
    auto outcome = engine->Execute(run_ctx, def, {{"input", input}}, command_trust);
    if (outcome.error) {
      notice(fmt::format("❌ Workflow failed: {}", outcome.error->message()), false);
      return true;
    }
    std::string text = "### Workflow Completed\n";
    for (const auto& step : outcome.record.history) {
      text += fmt::format("- {} **{}**: {}\n", step.status == "failed" ? "❌" : "✅", step.step_id,
                          TruncateString(step.output, 100));
    }
    notice(std::move(text), true);
    return true;
  };
}

}  // namespace quorvane::agent
