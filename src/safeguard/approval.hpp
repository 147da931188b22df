// The one approval procedure of the agent's actions: which actions the auto-approval
// settings run unasked, how the user's persistent rules decide a group of checks, the
// "don't ask again" answer that widens the settings, and the texts of the questions.
// The approval gate (over the calls of one reply) and the tool executor's consent step
// (over one action) both ask it, each only what it needs; neither keeps rules of its
// own.
//
// The settings are one shared record (config::AutoApprovalHolder): the policy reads it
// on every decision and changes it only for "don't ask again"; whoever changes the
// settings (a settings request, a run mode) changes that record, and every decision
// after it sees the change.
//
//   ApprovalPolicy policy(config::NewAutoApprovalHolder({.enabled = true, .edit_files = true}));
//   policy.SettingsApprove({.kind = ApprovalKind::kEdit}, nullptr);   // true
//   policy.Settings().Set({});                                         // all off from now on
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/auto_approval.hpp"
#include "safeguard/command_reads.hpp"
#include "safeguard/permission_store.hpp"
#include "safeguard/project_permissions.hpp"
#include "safeguard/sandbox.hpp"

namespace quorvane::safeguard {

// What an action is to the auto-approval settings.
enum class ApprovalKind {
  kFree,     // runs unasked whatever the settings say (the loop's own tools)
  kRead,     // reads a file: unasked inside the workspace, outside by `read_files_external`
  kEdit,     // writes a file: `edit_files`, outside `edit_files_external`
  kDelete,   // deletes a file: `delete_files`, outside `delete_files_external`
  kCommand,  // runs a command line: `execute_all_commands` within the project's command
             // rules, or `execute_safe_commands` for a known read-only line
  kBrowser,  // `use_browser`
  kMcp,      // `use_mcp`
  kAsk,      // no setting covers it: always asked
};

// The kind of an action the executor asks about by its tool's name: file edits,
// execute_command, browser clicks and typing; every other tool is kAsk.
ApprovalKind ActionKindOfTool(std::string_view tool);

struct ApprovalAction {
  ApprovalKind kind = ApprovalKind::kAsk;
  bool external = false;     // a file it names, or the folder a command runs in, lies outside the workspace
  std::string_view command;  // kCommand: the command line the project's rules judge
  bool plan_mode = false;    // in plan mode no edit, deletion or command runs unasked
  // kCommand: what runs is a script or terminal input, which no list of safe commands
  // can vouch for; only `execute_all_commands` (within the rules) runs it unasked.
  bool opaque = false;
  // kEdit, kDelete: a file it changes holds the agent's own limits (IsGuardedPath);
  // no setting runs it unasked.
  bool guarded = false;
  // kCommand: the workspace the line runs in. With it, `execute_safe_commands` covers
  // only a line that reads nothing the file tools would ask about or refuse there
  // (IsSafeCommandInWorkspace); without it, the line alone is judged (IsSafeCommand).
  const CommandWorkspace* workspace = nullptr;
};

// Files that hold the agent's own limits, or that the product loads into later prompts
// or runs as the user's own configuration, which no auto-approval setting lets it change:
// by the path relative to the workspace, at any depth a ".quorvaneignore", "AGENTS.md"
// and "QUORVANE.md" (the instructions of every folder); ".quorvane-rules.md"; under
// ".quorvane/" the permissions ("permissions.yaml"), the modes ("modes.yaml"), the MCP
// servers ("mcp.json"), the hooks ("hooks/"), the rules ("rules/"), the skills
// ("skills/") and the project memory ("memory.json", "MEMORY.md", "memory/"), the folder
// itself included; under ".agent/" the skills, the workflows, "hooks.json" and "qc.sh",
// the folder itself included; and the provider files a project may supply
// ("config/providers.yaml", "config/.env.local", their "core/" forms, ".env.local").
// Letter case is ignored.
bool IsGuardedPath(std::string_view relative);
// The same for a path outside the workspace, absolute: anything in the product folder
// (~/.quorvane: the settings, the stored permissions, the MCP servers).
bool IsGuardedOutsidePath(std::string_view absolute);

// How the auto-approval settings let a command line run.
enum class CommandGrant {
  kNone,        // they do not: it is asked
  kAsApproved,  // "every command" (within the project's rules): it runs as the user's own would
  kConfined,    // `execute_safe_commands` judged it read-only: it runs in the sandbox
};

class ApprovalPolicy {
 public:
  // Over the shared settings record; a null record stands for one with every switch off.
  explicit ApprovalPolicy(std::shared_ptr<config::AutoApprovalHolder> settings = nullptr);

  // The shared settings record.
  config::AutoApprovalHolder& Settings() const { return *settings_; }
  const std::shared_ptr<config::AutoApprovalHolder>& SettingsRecord() const { return settings_; }

  // Do the settings run the action unasked (the caller keeps any budget). `rules` are
  // the project's command rules; null: every line allowed and none denied.
  bool SettingsApprove(const ApprovalAction& action, const CommandRules* rules) const;

  // The grant of a kCommand action. A line only `execute_safe_commands` would let run is
  // kNone while the sandbox cannot start: it is asked instead (see TakeSandboxNotice).
  CommandGrant GrantCommand(const ApprovalAction& action, const CommandRules* rules) const;
  // Whether the line is asked only because the sandbox cannot start: with one it would
  // run there unasked. The user's answer to the gate's question then stands for it.
  bool AskedForWantOfSandbox(const ApprovalAction& action, const CommandRules* rules) const;

  // The sandbox commands approved as safe run in (the machine's unless replaced).
  const std::shared_ptr<Sandbox>& CommandSandbox() const { return sandbox_; }
  void SetSandbox(std::shared_ptr<Sandbox> sandbox) { sandbox_ = std::move(sandbox); }
  // The notice that the sandbox cannot start, once for each session (Sandbox::TakeNotice).
  std::string TakeSandboxNotice(std::string_view session) const {
    return sandbox_ ? sandbox_->TakeNotice(session) : std::string();
  }

  // The trust-zone check's way past the zone: the switch that covers the tool by its
  // name (reads, edits, the browser, every command) is on, with the master switch.
  bool SwitchCoversTool(std::string_view tool) const;

  // "Yes, and don't ask again": the master switch and each kind's switch go on (reads,
  // edits, every command, the browser, MCP; other kinds change nothing), in the shared
  // record only: until the process ends, never in the settings file.
  void AllowFromNowOn(const std::vector<ApprovalKind>& kinds);
  // What AllowFromNowOn switched on that still holds ("every command"), for the user to
  // see; empty when nothing does (none was given, or the settings changed since).
  std::vector<std::string> AllowedUntilExit() const;

  // The user's persistent rules over groups of checks: deny when any check is denied;
  // allow when every group has an allowed check; else unknown (also without a store or
  // without groups).
  static PermissionDecision DecideByRules(const PermissionStore* store,
                                          const std::vector<std::vector<PermissionCheck>>& groups);

  // The question about one action, under the active mode's name.
  static std::string ActionQuestion(std::string_view mode_name, std::string_view description);
  // The question about the calls of one reply: each call's name and description.
  static std::string BatchQuestion(const std::vector<std::pair<std::string, std::string>>& calls);
  // Its choices: "Yes" (index 0), "Yes, and don't ask again for this tool" (1), "No" (2).
  static const std::vector<std::string>& BatchChoices();
  // The same for calls of these kinds, the second saying what it lets run unasked and
  // for how long ("Yes, and don't ask again for every command, until quorvane exits");
  // the choices above when no switch covers them.
  static std::vector<std::string> BatchChoices(const std::vector<ApprovalKind>& kinds);

 private:
  // GrantCommand as if the sandbox could start.
  CommandGrant GrantWithSandbox(const ApprovalAction& action, const CommandRules* rules) const;
  struct Widened {
    std::mutex mu;
    std::vector<ApprovalKind> kinds;  // what AllowFromNowOn switched on, in order
  };
  std::shared_ptr<config::AutoApprovalHolder> settings_;
  std::shared_ptr<Widened> widened_ = std::make_shared<Widened>();
  std::shared_ptr<Sandbox> sandbox_ = Sandbox::System();
};

}  // namespace quorvane::safeguard
