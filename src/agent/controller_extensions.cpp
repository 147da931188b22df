// The controller's MCP hub, skills, workflows and workspace hook scripts: the services
// the run mode hands over, the tools over them, the gate's skill scope and the turn
// loop's skill, workflow and trust steps.
#include "agent/controller_extensions.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/controller.hpp"
#include "agent/services.hpp"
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

// This relative path is joined to the workspace for the trust check, and it is also the program
// name that RepositoryPrograms hands out and ProgramDetails compares against, so all of these must
// keep using this one string.
constexpr const char* kProjectMcpFile = ".quorvane/mcp.json";

// Marks the context of a workflow step's run: the workflow's own question settled the
// trust before it started, so the step's run does not ask again.
const base::ContextKey& WorkflowStepKey() {
  // The key carries the address of this static, which stays fixed for the life of the process, so
  // AsWorkflowStep and the two turn loop steps that look for the mark use the same key.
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
      // Only the number of tools, resources and prompts goes out, not the lists themselves, and
      // the latency leaves as formatted text.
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

// A workflow's command span: one shell command through the host, ended with the run.
class HostCommandExecutor : public workflow::CommandExecutor {
 public:
  explicit HostCommandExecutor(std::shared_ptr<host::Host> host) : host_(std::move(host)) {}
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& command) override {
    auto r = host_->ExecuteCommand(ctx, command, {});
    // A failed host call passes its error on unchanged; on success the engine receives the Output
    // text and nothing else of the result.
    if (!r) return base::Fail(r.error());
    return r->Output;
  }

 private:
  std::shared_ptr<host::Host> host_;
};

// Gives a path inside the workspace in its short form and any other path as it came. With
// workspace /w, /w/a/b.md becomes a/b.md, while /x/b.md would become ../x/b.md and so is returned
// in full. The error_code overload keeps a filesystem error from throwing. RepositoryPrograms and
// ProgramDetails both build workflow names with this function, so its results must stay the same
// for the same file.
std::string Relative(const fs::path& file, const fs::path& workspace) {
  std::error_code ec;
  fs::path rel = fs::relative(file, workspace, ec);
  if (ec || rel.empty() || rel.native().starts_with("..")) return file.string();
  return rel.string();
}

}  // namespace

// ------------------------------------------------------------------ run-mode services

void RunModeServices::Into(ControllerDeps& deps) const {
  // The deps share these objects with the services through shared pointers. The watcher is not
  // handed over, so a copy of the services has to be kept for as long as file changes should be
  // noticed.
  deps.Mcp = Mcp;
  deps.Workflows = Workflows;
  deps.Hooks = Hooks;
}

void RunModeServices::FireStart() const {
  if (Hooks) Hooks->Trigger("on_start");
}

void RunModeServices::FireShutdown() const {
  if (!Hooks) return;
  // The trigger has to come before the wait, or the shutdown scripts would be started with nothing
  // left to wait for them.
  Hooks->Trigger("on_shutdown");
  Hooks->Wait();
}

RunModeServices MakeRunModeServices(const fs::path& workspace, const RunModeOptions& options) {
  // The folder is settled once here, so the hub and each trust record below work from the same
  // product folder.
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
    // Both arguments are ignored because the answer is the same for every server in the file. The
    // check runs at each call instead of once at construction, so an approval recorded later
    // counts when the hub asks again after a reload.
    return trust.CheckScript(file).has_value();
  };
  out.Mcp = std::make_shared<mcp::Hub>(std::move(ho));

  out.Workflows = std::make_shared<workflow::Manager>(workspace);
  // The manager is kept even when loading fails, so Workflows is non-null in the returned
  // services.
  if (auto st = out.Workflows->LoadWorkflows(); !st) log::Warnf("Failed to load workflows: {}", st.error().message());

  // Without this option Hooks stays null, which turns FireStart and FireShutdown into no-ops.
  if (options.load_hooks) {
    workflow::HookManager::Options o;
    o.timeout = options.hook_timeout;
    o.trust = safeguard::WorkspaceTrust::ForWorkspace(workspace, global);
    out.Hooks = std::make_shared<workflow::HookManager>(workspace, std::move(o));
    if (auto st = out.Hooks->LoadHooks(); !st) log::Warnf("Failed to load hooks: {}", st.error().message());
  }
  if (options.watch_files) {
    auto dynamic = std::make_shared<hooks::DynamicHookManager>(
        workspace, hooks::Options{.trust = safeguard::WorkspaceTrust::ForWorkspace(workspace, global)});
    out.Watcher = std::make_shared<FileWatcher>(FileWatcherOptions{.workspace = workspace,
                                                                   .hooks = ProjectChangeHooks(std::move(dynamic)),
                                                                   .poll_interval = options.watch_period});
    // The background context belongs to no run, so cancelling a run does not stop the watcher.
    out.Watcher->Start(base::Context::Background());
  }
  return out;
}

// ------------------------------------------------------------------ construction

base::Context AsWorkflowStep(const base::Context& ctx) { return ctx.WithValue(WorkflowStepKey(), true); }

// Takes the run mode's managers where given and builds workspace ones otherwise. The trust and
// agent pointers are dereferenced without a check, so both must be set. The fallback workflow and
// hook managers are created without a load call; hook scripts can still be loaded later through
// ReloadTrusted.
Extensions::Extensions(ExtensionInputs in) : in_(std::move(in)) {
  mcp_ = in_.mcp;
  workflows_ = in_.workflows ? in_.workflows : std::make_shared<workflow::Manager>(in_.workspace);
  if (in_.hooks) {
    hooks_ = in_.hooks;
  } else {
    workflow::HookManager::Options o;
    o.trust = *in_.trust;
    hooks_ = std::make_shared<workflow::HookManager>(in_.workspace, std::move(o));
  }
  fs::path skills_dir = in_.skills_dir.empty() ? in_.global_dir / "skills" : in_.skills_dir;
  skills_ = std::make_shared<skills::Manager>(in_.workspace.string(), skills_dir);
  // The read filter must be in place before LoadSkills, since a filter set afterwards could not
  // apply to the files that load reads.
  if (in_.services && in_.services->may_read) skills_->SetReadFilter(in_.services->may_read);
  if (auto st = skills_->LoadSkills(); !st) log::Printf("Warning: Failed to load skills: {}", st.error().message());
  commands_ = std::make_unique<HostCommandExecutor>(in_.host);
  // The engine gets a bare pointer to the command executor. The header declares commands_ before
  // engine_, so the engine is destroyed first and the pointer never outlives its target; keep that
  // order. The agent executor is not owned here either and has to outlive this object.
  engine_ = std::make_unique<workflow::Engine>(*in_.agent, commands_.get());
}

std::shared_ptr<McpStatusSource> Extensions::McpStatus() const {
  if (!mcp_) return nullptr;
  return std::make_shared<HubStatus>(mcp_);
}

// Works on its own copy of the deps and returns it: the browser is replaced, the MCP source only
// when there is a hub, and the other fields pass through as given.
tools::ExecutorDeps Extensions::ExtendExecutorDeps(tools::ExecutorDeps deps) const {
  // The browser tools' endpoint is read once, as the executor is built.
  deps.browser = browser::NewBrowserManager(platform::env::Get("QUORVANE_BROWSER_URL"));
  if (mcp_) deps.mcp = std::make_shared<tools::McpHubToolSource>(mcp_);
  if (workflows_) deps.workflows = std::make_shared<tools::WorkflowManagerCatalog>(workflows_);
  return deps;
}

gate::SkillScopeCheck Extensions::SkillScope() const {
  // The lambda holds the skills manager itself and not this object, so the gate may keep the check
  // after the Extensions is gone.
  return [skills = skills_](const std::string& session_id, std::string_view tool) -> std::optional<gate::SkillRefusal> {
    if (!skills) return std::nullopt;
    auto check = skills->ToolAllowedInActiveScope(session_id, tool);
    // An empty result means this check has no objection. The scope is tested here because the
    // refusal below dereferences it for the skill's name and its list of allowed tools.
    if (check.allowed || !check.scope) return std::nullopt;
    return gate::SkillRefusal{.skill = check.scope->skill_name, .allowed_tools = check.scope->allowed_tools};
  };
}

void Extensions::RegisterMcpTools(tools::NativeExecutor& executor) const {
  tools::McpToolDeps mcp;
  mcp.hub = mcp_;
  // Without a hub the tools get a registry built on the product folder, so they can be registered
  // even where no servers run.
  mcp.registry = mcp_ ? mcp_->GetRegistry() : std::make_shared<mcp::Registry>(in_.global_dir);
  mcp.config_dir = in_.global_dir;
  if (auto st = tools::RegisterMcpTools(executor, std::move(mcp)); !st) {
    log::Warnf("Failed to register the MCP tools: {}", st.error().message());
  }
}

void Extensions::RegisterSkillTools(tools::NativeExecutor& executor) const {
  // Both entries are converted to the base pointer type so the braces form a list of one type. A
  // failed registration is logged and the loop goes on, so one tool can be missing without the
  // other.
  for (std::shared_ptr<tools::DynamicTool> t :
       {std::shared_ptr<tools::DynamicTool>(std::make_shared<tools::ListSkillsTool>(skills_)),
        std::shared_ptr<tools::DynamicTool>(std::make_shared<tools::InvokeSkillTool>(skills_))}) {
    if (auto st = executor.RegisterTool(std::move(t)); !st) {
      log::Warnf("Failed to register a skill tool: {}", st.error().message());
    }
  }
}

// The session id is not passed on: the trigger names only the event.
void Extensions::SessionCreated(const std::string&) const {
  if (hooks_) hooks_->Trigger("on_session_created");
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
      // Builds one line per skill and leaves out empty parts. A skill "fmt" with description
      // "Formats code", use "after edits" and hints "fmt" and "style" gives "- fmt: Formats code
      // Use when: after edits Triggers: fmt, style".
      out += "- " + h.name;
      if (!h.description.empty()) out += ": " + h.description;
      if (!h.when_to_use.empty()) out += " Use when: " + h.when_to_use;
      if (!h.trigger_hint.empty()) out += " Triggers: " + base::Join(h.trigger_hint, ", ");
      out += "\n";
    }
  }
  // Matching does not depend on the header list above, so a skill that matches can appear in both
  // sections. With no headers and no match the result is empty and adds nothing to the prompt.
  auto active = m.FindApplicableSkills(prompt, read);
  if (!active.empty()) {
    out += "\n\n### Active Skills (Auto-Activated Full Instructions)\n";
    for (const auto& s : active) out += fmt::format("#### Skill: {} ({})\n{}\n\n", s.name, s.enforcement, s.content);
    log::Printf("🧠 Skills Activated: {} skills injected into context", active.size());
  }
  return out;
}

}  // namespace

std::string Extensions::SkillsPrompt(const std::string& prompt, const std::vector<std::string>& read) const {
  return skills_ ? SkillsPromptPart(*skills_, prompt, read) : std::string();
}

void Extensions::ClearSkillScope(const std::string& session_id) {
  if (skills_) skills_->ClearSkillScope(session_id);
}

// Collects names only and does not look at trust; AskOnce filters out what is already approved.
// Each name is later passed to ProgramDetails, which finds the program again by comparing strings,
// so a change to how a name is formed here must be made there too.
std::vector<std::string> Extensions::RepositoryPrograms() const {
  std::vector<std::string> out = in_.services ? in_.services->RepositoryPrograms() : std::vector<std::string>{};
  if (hooks_) {
    auto cfg = hooks_->Config();
    if (!cfg.on_start.empty() || !cfg.on_shutdown.empty() || !cfg.on_session_created.empty()) {
      out.push_back(workflow::kHooksFile);
    }
  }
  if (workflows_) {
    for (const auto& wf : workflows_->GetWorkflows()) {
      // Workflows without a file or without command spans are skipped, as they have no repository
      // file to approve or no command to run.
      if (!wf.file.empty() && !workflow::CommandSpans(wf).empty()) out.push_back(Relative(wf.file, in_.workspace));
    }
  }
  if (mcp_) {
    // Settings that fail to load count as naming no servers, so the file is left out of the
    // question.
    if (auto merged = mcp_->LoadMergedSettings(); merged && !merged->from_project.empty()) {
      out.push_back(kProjectMcpFile);
    }
  }
  return out;
}

// Looks the name up among the hooks file, the MCP settings, the quality check's files and the
// workflows. A name that matches none of them gives an empty list, and AskOnce then shows it
// without details.
std::vector<std::string> Extensions::ProgramDetails(const std::string& program) const {
  std::vector<std::string> out;
  if (program == workflow::kHooksFile && hooks_) {
    auto cfg = hooks_->Config();
    for (const auto* list : {&cfg.on_start, &cfg.on_shutdown, &cfg.on_session_created}) {
      for (const auto& c : *list) out.push_back(base::Quote(c));
    }
  } else if (program == kProjectMcpFile && mcp_) {
    if (auto merged = mcp_->LoadMergedSettings()) {
      for (const auto& name : merged->from_project) {
        const auto& c = merged->settings.servers[name];
        std::string line = base::Quote(name) + ": " + base::Quote(c.command);
        // Each argument is quoted on its own, so one that contains a space can be told apart from
        // two arguments.
        for (const auto& a : c.args) line += " " + base::Quote(a);
        out.push_back(std::move(line));
      }
    }
  }
  if (in_.services && in_.services->qc) {
    auto files = in_.services->qc->CommandFiles();
    // This test is separate from the branches above, so a file that is also the hooks or MCP file
    // keeps the lines already collected and gains the quality check's command.
    if (std::find(files.begin(), files.end(), program) != files.end()) {
      out.push_back("quality check after edits: " + in_.services->qc->DetectCommand());
      return out;
    }
  }
  if (program != workflow::kHooksFile && program != kProjectMcpFile && workflows_) {
    for (const auto& wf : workflows_->GetWorkflows()) {
      if (wf.file.empty() || Relative(wf.file, in_.workspace) != program) continue;
      for (const auto& c : workflow::CommandSpans(wf)) out.push_back(base::Quote(c));
      // The first workflow found for the file ends the search.
      return out;
    }
  }
  return out;
}

// Workflows need no reload here, because RunWorkflowCommand works out their command trust afresh
// at each start.
void Extensions::ReloadTrusted() const {
  if (hooks_) {
    if (auto st = hooks_->LoadHooks(); !st) log::Warnf("Failed to reload hooks: {}", st.error().message());
  }
  if (mcp_) mcp_->Reload();
}

// Gathers the programs that still lack approval, puts them into one question and records the
// answer for all of them together. A "No" or a failed question records nothing, so a later call
// asks again while programs are still waiting.
void Extensions::AskOnce(const base::Context& run_ctx, const std::string& session_id) {
  if (!in_.host || run_ctx.Value(WorkflowStepKey()) != nullptr) return;
  safeguard::WorkspaceTrust& trust = *in_.trust;
  std::vector<std::string> waiting;
  std::vector<fs::path> scripts;
  for (const auto& program : RepositoryPrograms()) {
    fs::path p(program);
    fs::path abs = p.is_absolute() ? p : trust.Workspace() / p;
    std::error_code ec;
    bool is_file = fs::is_regular_file(abs, ec);
    // An existing file needs an approval of its own. A name that is no regular file, including one
    // that is missing, is judged by the trust of the workspace as a whole; it can appear in the
    // question but is not among the scripts to record.
    bool approved = is_file ? trust.CheckScript(abs).has_value() : trust.IsTrusted();
    if (approved) continue;
    waiting.push_back(program);
    if (is_file) scripts.push_back(abs);
  }
  if (waiting.empty()) return;
  std::string question = fmt::format(
      "This workspace ({}) is not trusted. These programs from the repository would run on your machine:\n\n",
      base::Quote(trust.Workspace().string()));
  for (const auto& w : waiting) {
    question += fmt::format("• {}\n", base::Quote(w));
    for (const auto& line : ProgramDetails(w)) question += fmt::format("    {}\n", line);
  }
  question += "\nTrust this workspace and allow them?";
  auto answer = in_.host->AskUserChoice(run_ctx, session_id, question, {"Yes", "No"});
  if (!answer) {
    log::Printf("⚠️ Workspace trust question failed: {}", answer.error().message());
    return;
  }
  // The answer is an index into the choices, so 0 is "Yes" and any other value counts as a
  // refusal.
  if (*answer != 0) {
    log::Printf("Workspace not trusted; repository programs stay skipped");
    return;
  }
  // The record must be written before the reload, because the hub's check reads it to decide
  // whether the workspace's servers may start. When writing fails, nothing is reloaded.
  if (auto st = trust.Trust(scripts); !st) {
    log::Printf("⚠️ Failed to record workspace trust: {}", st.error().message());
    return;
  }
  ReloadTrusted();
}

// No value means the prompt started no workflow; a status means it was handled here, whether it
// succeeded or failed.
std::optional<base::Status> Extensions::RunWorkflowCommand(const base::Context& run_ctx,
                                                           const std::string& session_id, const std::string& prompt,
                                                           const Notice& notice) {
  if (!workflows_ || run_ctx.Value(WorkflowStepKey()) != nullptr) return std::nullopt;
  std::string_view p = prompt;
  size_t space = p.find(' ');
  // The command is everything before the first space: "/review  src/a.cpp " gives "/review", and
  // the input below becomes "src/a.cpp". A tab or line break does not end the command.
  std::string command(space == std::string_view::npos ? p : p.substr(0, space));
  auto wf = workflows_->GetWorkflow(command);
  if (!wf) return std::nullopt;

  notice(fmt::format("🚀 Starting workflow: **{}**...", wf->description), false);

  safeguard::WorkspaceTrust& trust = *in_.trust;
  workflow::CommandTrust command_trust = workflow::WorkflowCommandTrust(*wf, trust);
  auto spans = workflow::CommandSpans(*wf);
  // The question is skipped when there is nothing to run or nobody to ask. In those cases, and
  // after a "No", the workflow still starts, and the engine is given the unchanged trust value.
  if (command_trust != workflow::CommandTrust::kTrusted && !spans.empty() && in_.host) {
    std::string question = fmt::format(
        "The workflow {} comes from {} in this workspace ({}), which is not trusted. Its steps would run these "
        "commands on your machine:\n\n",
        base::Quote(wf->command), base::Quote(Relative(wf->file, in_.workspace)), base::Quote(in_.workspace.string()));
    for (const auto& c : spans) question += fmt::format("• {}\n", base::Quote(c));
    question += "\nTrust this workspace and allow them?";
    auto answer = in_.host->AskUserChoice(run_ctx, session_id, question, {"Yes", "No"});
    if (!answer) {
      log::Printf("⚠️ Workspace trust question failed: {}", answer.error().message());
    } else if (*answer == 0) {
      if (auto st = trust.Trust({wf->file}); !st) {
        log::Printf("⚠️ Failed to record workspace trust: {}", st.error().message());
      }
      // Trust is computed again instead of being assumed from the "Yes", so a record that could
      // not be written does not count as approval. Only this workflow's file is recorded, not the
      // other waiting programs.
      command_trust = workflow::WorkflowCommandTrust(*wf, trust);
    }
  }

  workflow::WorkflowDefinition def;
  def.name = wf->command;
  def.description = wf->description;
  def.steps = wf->steps;
  // Without a space there is no input. The test is needed because substr throws when its start
  // lies past the end of the text.
  std::string input(space == std::string_view::npos ? std::string_view() : base::TrimSpace(p.substr(space)));
  auto outcome = engine_->Execute(run_ctx, def, {{"input", input}}, command_trust);
  // Each step's whole answer under a line of its own that names it, so a long answer
  // never runs into the next step's label; a failure keeps what the steps before it found.
  std::string text = outcome.error ? fmt::format("❌ Workflow failed: {}\n", outcome.error->message())
                                   : std::string("### Workflow Completed\n");
  for (const auto& step : outcome.record.history) {
    // Any status other than "failed" gets the success mark.
    text += fmt::format("\n{} **{}**\n\n{}\n", step.status == "failed" ? "❌" : "✅", step.step_id,
                        base::TrimSpace(step.output));
  }
  // The report is sent before the error is returned, so a failed workflow still delivers the
  // output of its steps.
  notice(std::move(text), true);
  // The report stays in the session either way; a workflow that did not complete fails
  // its run, as a run whose model failed does. One the user stopped ends as a stopped run
  // does.
  if (outcome.error && !run_ctx.Done()) {
    return base::Status(base::Fail(base::Errorf("workflow {} did not complete: {}", wf->command, *outcome.error)));
  }
  return base::Status{};
}

}  // namespace quorvane::agent
