// The tool executor: every tool call of the model passes through NativeExecutor.
//
// Execute runs a fixed pre-check (the command validator, then the safeguard manager's
// permission check), then finds the handler: the built-in handlers by name, then the
// registered tool objects, then the tools of the connected MCP servers. The answer is
// one text for the model, or an error whose text the model sees.
//
// The consent path for edits and commands lives here too, public so that every tool
// that writes or runs something asks the same way: persistent rules, then the
// auto-approval settings, then the user (or the editor's inline review for an edit),
// with every decision written to the permission audit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "host/host.hpp"
#include "host/pty_manager.hpp"
#include "memory/memory.hpp"
#include "modes/modes.hpp"
#include "protocol/events.hpp"
#include "safeguard/backup.hpp"
#include "safeguard/command_reads.hpp"
#include "safeguard/ignore.hpp"
#include "safeguard/manager.hpp"
#include "safeguard/read_rules.hpp"
#include "tools/call_targets.hpp"
#include "tools/categories.hpp"
#include "tools/definition.hpp"
#include "tools/services.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::tools {

class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& tool,
                                                          const base::RawJson& args) = 0;
  virtual std::vector<ToolDefinition> GetDefinitions() const = 0;
};

// Refuses search commands that have a better tool: a "grep " command without a pipe,
// and a "find " command with " -name ". Looks only at execute_command calls whose
// "command" is a string, exactly as received.
class BashValidator {
 public:
  [[nodiscard]] base::Status PreExecute(const base::Context& ctx, std::string_view tool,
                                        const base::Json& args) const;
};

struct ExecutorDeps {
  std::shared_ptr<host::Host> host;                // required
  std::shared_ptr<safeguard::Manager> safeguard;   // may be absent
  std::shared_ptr<McpToolSource> mcp;              // may be absent
  std::shared_ptr<SemanticIndex> indexer;          // may be absent
  std::shared_ptr<WorkflowCatalog> workflows;      // may be absent
  std::shared_ptr<BrowserDriver> browser;          // may be absent
  std::shared_ptr<memory::Manager> memory;         // may be absent: remember and recall refuse
  // What the file tools may read, shared with the indexes; absent: made over the
  // workspace and the safeguard manager.
  std::shared_ptr<safeguard::ReadRules> read_rules;
};

// The audit's decisions and sources.
inline constexpr std::string_view kSourceRule = "permission_rule";
inline constexpr std::string_view kSourceAutoApproval = "auto_approval";
inline constexpr std::string_view kSourceInlineReview = "inline_review";
inline constexpr std::string_view kSourceUserOnce = "user_once";
inline constexpr std::string_view kSourceUserAlways = "user_always";
inline constexpr std::string_view kSourceUser = "user";
// The audit target of a batch edit.
inline constexpr std::string_view kMultipleFiles = "multiple_files";

// How the approval gate let a tool call through. The consent path then records it in
// the audit and decides nothing again, except after a plain "Yes": that answer lets the
// call through the gate, and the consent path still decides the action itself (rules,
// settings, then the user).
enum class GateApproval {
  kPermissionRule,  // a persistent allow rule
  kAutoApproval,    // the tool's category or the auto-approval settings
  kConfined,        // the auto-approval settings, for a command line judged read-only:
                    // it runs in the sandbox (safeguard/sandbox.hpp)
  kUserOnce,        // the user answered "Yes"
  kUserAlways,      // the user answered "Yes, and don't ask again for this tool"
};

// One tool call as the approval gate judged it: made once by the turn loop from the
// model's arguments and the gate's decision, and handed to the executor by argument.
// The consent of the call reads the gate's approval from it, and a handler that needs
// what the call runs reads the gate's own parse of it.
struct PreparedCall {
  std::string tool;
  base::RawJson arguments;
  CallTargets targets;  // the one parse the gate judged
  // How the gate let it through; nullopt when no gate decided it (the executor's own
  // consent then decides, as for a call made without a record).
  std::optional<GateApproval> approval;
};

// The audit source of an approval: "permission_rule", "auto_approval", "user_once" or
// "user_always".
std::string_view GateApprovalSource(GateApproval how);

// How the user's answer to a consent question reads: trimmed, lower case, whole.
enum class ConsentAnswer { kOnce, kAlways, kRefuse };
ConsentAnswer ParseConsentAnswer(std::string_view answer);

class NativeExecutor : public Executor, public ReadChecks, public safeguard::CommandWorkspace {
 public:
  explicit NativeExecutor(ExecutorDeps deps);
  ~NativeExecutor() override;
  NativeExecutor(const NativeExecutor&) = delete;
  NativeExecutor& operator=(const NativeExecutor&) = delete;

  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const std::string& tool,
                                                  const base::RawJson& args) override;
  // The same for a call the gate judged: its approval stands for the consent of that
  // tool (see EnsureConsent).
  [[nodiscard]] base::Result<std::string> Execute(const base::Context& ctx, const PreparedCall& call);
  // The catalogue offered to the model: each name once, as the entry a call of it
  // reaches. Built-ins 1 to 11, restore_checkpoint with a safeguard manager, built-ins
  // 13 to 26, the MCP tools (names the providers accept, not hidden by another entry;
  // a refused name is dropped with a warning), the registered tools in registration
  // order, then built-ins 27 to 37.
  std::vector<ToolDefinition> GetDefinitions() const override;

  // The category of a call of this name by where Execute sends it: the category table's
  // for a built-in or registered tool (nullopt when the table lacks the name), nullopt
  // for every other name, which goes to an MCP server whatever it is called.
  std::optional<ToolCategory> DispatchCategory(std::string_view tool) const;

  // Stores the tool object under its definition's name, replacing an earlier one of
  // that name in its place. Refuses a name the providers would not accept.
  [[nodiscard]] base::Status RegisterTool(std::shared_ptr<DynamicTool> tool);

  // Providers may be set or replaced while calls run; absent, what needs them is skipped.
  void SetLiveMode(std::shared_ptr<LiveModeProvider> p) { livemode_.store(std::move(p)); }
  void SetAuditor(std::shared_ptr<ActionAuditor> p) { auditor_.store(std::move(p)); }
  void SetSessionProvider(std::shared_ptr<SessionProvider> p) { session_provider_.store(std::move(p)); }
  void SetSwarmProvider(std::shared_ptr<SwarmProvider> p) { swarm_provider_.store(std::move(p)); }
  void SetSubtaskExecutor(std::shared_ptr<SubtaskExecutor> p) { subtask_executor_.store(std::move(p)); }

  std::shared_ptr<LiveModeProvider> LiveMode() const { return livemode_.load(); }
  std::shared_ptr<ActionAuditor> Auditor() const { return auditor_.load(); }
  std::shared_ptr<SessionProvider> Sessions() const { return session_provider_.load(); }
  std::shared_ptr<SwarmProvider> Swarm() const { return swarm_provider_.load(); }
  std::shared_ptr<SubtaskExecutor> Subtasks() const { return subtask_executor_.load(); }

  const std::shared_ptr<host::Host>& Host() const { return deps_.host; }
  const std::shared_ptr<safeguard::Manager>& Safeguard() const { return deps_.safeguard; }
  const std::shared_ptr<McpToolSource>& Mcp() const { return deps_.mcp; }
  const std::shared_ptr<SemanticIndex>& Indexer() const { return deps_.indexer; }
  const std::shared_ptr<WorkflowCatalog>& Workflows() const { return deps_.workflows; }
  const std::shared_ptr<BrowserDriver>& Browser() const { return deps_.browser; }
  const std::shared_ptr<memory::Manager>& Memory() const { return deps_.memory; }
  host::PTYManager& Terminals() { return *pty_; }
  safeguard::IgnoreMatcher& Ignore() { return read_rules_->Ignore(); }
  const safeguard::ShadowVerifier& Verifier() const { return *verifier_; }

  // --- consent ------------------------------------------------------------------------

  // Approves or refuses an action by the tool on the target. Targets: the file path for
  // write_file and replace_file_content, the command text for execute_command and
  // start_terminal, the terminal or command id for send_input, command_stop and
  // terminal_close, the URL for the browser tools. Batch edits use EnsureBatchConsent.
  //
  // A call the approval gate let through (`call`, when it names this tool and carries
  // the gate's approval) is approved as the gate decided, audited with the gate's
  // source. Otherwise, in order: the persistent rules ("action denied by persistent
  // permission rule: <desc>"), the auto-approval settings, then the question "Mode:
  // <mode>\n\nDo you allow Quorvane to perform the following action?\n\n<desc>" to the
  // messenger while live mode is on, else to the host ("failed to get user consent:
  // <cause>"). "yes", "y", "approve", "ok" approve once; "always", "always allow"
  // approve and store a rule for exactly that command or file (none for ids, for a path
  // outside the workspace or one with pattern characters); every other answer fails
  // "action was rejected by user".
  [[nodiscard]] base::Status EnsureConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                           std::string_view description, const PreparedCall* call = nullptr);
  // The approval of a command line the agent runs on the model's behalf outside the
  // command tools (a task's precondition): judged as an execute_command call of the
  // same line would be, the ignore file, the project's command rules, the stored rules,
  // the settings and the question, in that order.
  // How to run the line: as approved (null), or, when only its judgement as a
  // read-only line approved it, in the sandbox. `confined`, when given, tells which.
  [[nodiscard]] base::Result<std::shared_ptr<host::CommandConfinement>> ApproveCommand(const base::Context& ctx,
                                                                                      std::string_view command,
                                                                                      bool* confined = nullptr);
  // Why a command that ran confined and failed (its output and exit status) may have
  // failed because of the sandbox (safeguard::SandboxCause); nullopt when nothing
  // points at it.
  std::optional<std::string> SandboxCauseOf(std::string_view command, std::string_view output, int exit_code) const;
  // The same for a batch edit of several files: a deny rule for any path refuses, rules
  // approve only when they allow every path, auto-approval counts the batch outside when
  // one path is; "always" stores one rule per path. The audit target is "multiple_files".
  [[nodiscard]] base::Status EnsureBatchConsent(const base::Context& ctx, std::string_view tool,
                                                const std::vector<std::string>& paths, std::string_view description,
                                                const PreparedCall* call = nullptr);
  // What the rules refuse of a call, judged before anyone is asked about it: each file a
  // read tool names when it is one refused wherever it lies (the program's own folder, a
  // credential file), each file an edit tool names through those, the ignore file, the
  // mode and the project's file rules,
  // and what a command tool runs through the ignore file and the project's command
  // rules, with the refusal the tool itself gives. Ok when none refuses; a path that
  // does not resolve, or names an artifact document, is left to the tool. `mode` is the
  // mode of the run that makes the call.
  [[nodiscard]] base::Status RefusedByRules(std::string_view tool, const CallTargets& targets,
                                            const modes::Mode& mode);
  // Approves or refuses an edit of a file, preferring the editor's inline review
  // ("propose_edit"); falls back to EnsureConsent when the host cannot send requests,
  // and asks over the messenger in live mode. True when the editor already wrote the
  // new content itself (the tool then must not write it again).
  [[nodiscard]] base::Result<bool> ReviewProposedEdit(const base::Context& ctx, std::string_view tool,
                                                      std::string_view path, std::string_view description,
                                                      std::string_view original_content, std::string_view new_content,
                                                      const PreparedCall* call = nullptr);
  // The same with the contents built only when the editor is really asked (rules and
  // auto-approval never need them); a failure to build them ends the review.
  [[nodiscard]] base::Result<bool> ReviewProposedEdit(const base::Context& ctx, std::string_view tool,
                                                      std::string_view path, std::string_view description,
                                                      const host::EditContentsSource& contents,
                                                      const PreparedCall* call = nullptr);
  // Whether the auto-approval settings cover the action.
  bool CanAutoApproveAction(std::string_view tool, std::string_view target) const;
  // Whether a path leads outside the workspace (links followed). Empty: inside.
  bool IsExternalPath(std::string_view path) const;
  // Where a path leads, judged against the workspace (the host's working folder).
  [[nodiscard]] base::Result<ResolvedPath> ResolvePath(std::string_view path) const;
  // Appends one audit entry when the safeguard manager has a permission store;
  // a failure to append is ignored.
  void AuditPermissionDecision(const base::Context& ctx, std::string_view tool, std::string_view target,
                               std::string_view decision, std::string_view source, std::string_view reason);
  // get_workflows: the workflow catalogue reloaded and listed ("[]" without one).
  [[nodiscard]] base::Result<std::string> GetWorkflows(const base::Context& ctx, const base::RawJson& args);

  // A built-in handler: context and raw arguments in, the text for the model out.
  using BuiltinHandler = base::Result<std::string> (NativeExecutor::*)(const base::Context&, const base::RawJson&);
  // A built-in handler that asks consent: also the call as the gate judged it, or nullptr.
  using PreparedHandler = base::Result<std::string> (NativeExecutor::*)(const base::Context&, const base::RawJson&,
                                                                        const PreparedCall*);

  // --- built-in handlers of this file --------------------------------------------------
  [[nodiscard]] base::Result<std::string> AskUserChoice(const base::Context& ctx, const base::RawJson& args);

  // --- file tools (file_tools.cpp) ----------------------------------------------------
  [[nodiscard]] base::Result<std::string> ListDir(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> ReadFile(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> WriteFile(const base::Context& ctx, const base::RawJson& args,
                                                    const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> ReplaceFileContent(const base::Context& ctx, const base::RawJson& args,
                                                             const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> BatchEdit(const base::Context& ctx, const base::RawJson& args,
                                                    const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> CodebaseSearch(const base::Context& ctx, const base::RawJson& args);
  // --- checkpoint and mode tools (file_tools.cpp) --------------------------------------
  [[nodiscard]] base::Result<std::string> SwitchMode(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> CreateCheckpoint(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> RestoreCheckpoint(const base::Context& ctx, const base::RawJson& args);

  // --- memory and definition tools (knowledge_tools.cpp) -------------------------------
  [[nodiscard]] base::Result<std::string> Remember(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> Recall(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> ReadDefinitions(const base::Context& ctx, const base::RawJson& args);

  // --- command and terminal tools (command_tools.cpp) ----------------------------------
  [[nodiscard]] base::Result<std::string> ExecuteCommand(const base::Context& ctx, const base::RawJson& args,
                                                         const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> GetCommandStatus(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> StopCommand(const base::Context& ctx, const base::RawJson& args,
                                                      const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> ExecutePythonTool(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> StartTerminal(const base::Context& ctx, const base::RawJson& args,
                                                        const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> SendTerminalInput(const base::Context& ctx, const base::RawJson& args,
                                                            const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> ReadTerminalOutput(const base::Context& ctx, const base::RawJson& args);
  // Runs a Python script in a private temporary folder; the output, bounded.
  [[nodiscard]] base::Result<std::string> ExecutePython(const base::Context& ctx, const std::string& script);
  // Completes a command event from the call's context and publishes it: one line of
  // the workspace's command_events.jsonl, then a "command_event" message to the host.
  void EmitCommandEvent(const base::Context& ctx, protocol::CommandEvent ev);

  // --- browser tools (browser_tools.cpp) ----------------------------------------------
  [[nodiscard]] base::Result<std::string> BrowserOpen(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> BrowserScreenshot(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> BrowserClick(const base::Context& ctx, const base::RawJson& args,
                                                       const PreparedCall* call = nullptr);
  [[nodiscard]] base::Result<std::string> BrowserType(const base::Context& ctx, const base::RawJson& args,
                                                      const PreparedCall* call = nullptr);

  // Where a tool's path leads: an artifact document's name goes to the session's
  // artifact folder (created on demand), any other path is judged by ResolvePath.
  [[nodiscard]] base::Result<ResolvedPath> ResolveToolPath(const base::Context& ctx, std::string_view path);
  // The checks of a read of a resolved path (safeguard::ReadRules): the ignore file
  // ("quorvaneignore: ..."), the safeguard's file access ("safeguard: ...", every path
  // refused while the project's permissions file cannot be loaded) and the user's deny
  // rules for read_file, each over the path as given and the workspace-relative real path.
  [[nodiscard]] base::Status CheckReadAccess(std::string_view given, const ResolvedPath& where) override;

  // --- the workspace of commands (safeguard::CommandWorkspace) --------------------------
  // The workspace folder; where a path leads by ResolvePath; and whether CheckReadAccess
  // lets a read of it through. A command's words are judged as the file tools judge them.
  std::string Root() const override { return Workspace(); }
  std::optional<std::string> Inside(std::string_view path) const override;
  bool Readable(std::string_view given, std::string_view relative) const override;

  // --- language-server tools (lsp_tools.cpp) ------------------------------------------
  // One request to the editor through the host, named like the tool; the answer as text.
  [[nodiscard]] base::Result<std::string> GetDiagnostics(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> GetDefinitionsLSP(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> GetReferencesLSP(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> GetSymbolsLSP(const base::Context& ctx, const base::RawJson& args);
  [[nodiscard]] base::Result<std::string> GetImplementationsLSP(const base::Context& ctx, const base::RawJson& args);
  // web_search (web_search.hpp).
  [[nodiscard]] base::Result<std::string> WebSearch(const base::Context& ctx, const base::RawJson& args);

 private:
  struct Registry;
  struct Target;  // one consent target in the form rules see

  // Execute's pre-checks and dispatch; `call` reaches the handlers that ask consent.
  [[nodiscard]] base::Result<std::string> Dispatch(const base::Context& ctx, const std::string& tool,
                                                   const base::RawJson& args, const PreparedCall* call);

  // Refuses a page address that is empty, would read a local file outside the workspace
  // or one read_file may not read, or is neither http, https, file nor about:blank (the
  // browser's own pages, view-source:, data: ...); the file judged when the address reads
  // one.
  [[nodiscard]] base::Result<std::optional<ResolvedPath>> CheckBrowserURL(std::string_view url) const;
  // The judge of one call of `tool` (browser_tools.cpp). What a tab shows it: a workspace
  // file read_file reads (answered with its bytes, read through the handle opened beneath
  // the workspace, so the browser opens no file by name), http and https judged as their
  // connection is; anything else is refused. Every connection of the browser: a host
  // that is an address of this machine (one its interfaces hold, read when the call
  // begins and when its browser starts) or of its loopback, link-local or private network,
  // or a name this machine's resolver takes to one, is put as an outside read is, once per
  // host and port and call; the addresses judged, resolved once per name and call, are
  // the ones the connection may go to. What it refused is added to `refused`.
  PageJudge BrowserJudge(std::string tool, std::shared_ptr<std::vector<std::string>> refused);
  // Consent to an action that reads from outside the workspace (a page on this machine's
  // network, a file given to a page): the user's rules for `tool` and `target`, then the
  // auto-approval settings as for reading outside the workspace, then the user.
  [[nodiscard]] base::Status OutsideReadConsent(const base::Context& ctx, std::string_view tool,
                                                std::string_view target, std::string_view description);
  // Consent that only the user's answer to the question gives: a deny rule still refuses,
  // but no allow rule, setting or approval at the gate stands for it, and no answer is
  // stored as a rule.
  [[nodiscard]] base::Status UsersOwnConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                             std::string_view description);
  Target MakeTarget(std::string_view tool, std::string_view target) const;
  // CheckReadAccess's checks.
  [[nodiscard]] base::Status ReadAccess(std::string_view given, const ResolvedPath& where) const;
  // Do the auto-approval settings run the action on the targets unasked (the approval
  // policy's rule).
  // `confined`: a command line approved only as read-only, to run in the sandbox.
  bool AutoApproves(std::string_view tool, const std::vector<Target>& targets, std::string_view command,
                    bool* confined = nullptr) const;
  // Whether the settings ask about the command line only because the sandbox cannot
  // start (with one it would run there unasked).
  bool AskedForWantOfSandbox(std::string_view tool, const std::vector<Target>& targets, std::string_view command) const;
  // The user's persistent rules for the targets, one check each.
  safeguard::PermissionDecision DecideRules(const base::Context& ctx, std::string_view tool,
                                            const std::vector<Target>& targets) const;
  // The consent without a question: the gate's standing approval (from `call`), the persistent rules,
  // then the auto-approval settings; the decision (audited), or nullopt when the user
  // must be asked. `user_only`: only the user may approve (a stored rule, the user's
  // answer at the gate or to the question); the settings and the gate's own approvals
  // do not.
  std::optional<base::Status> DecideUnasked(const base::Context& ctx, std::string_view tool,
                                            const std::vector<Target>& targets, std::string_view audit_target,
                                            std::string_view description, std::string_view command, bool user_only,
                                            const PreparedCall* call, bool* confined = nullptr);
  // DecideUnasked, else the approval question.
  [[nodiscard]] base::Status Consent(const base::Context& ctx, std::string_view tool,
                                     const std::vector<Target>& targets, std::string_view audit_target,
                                     std::string_view description, bool batch, bool user_only = false,
                                     const PreparedCall* call = nullptr, bool* confined = nullptr);
  // The ignore file, the stream-editor refusal, then CommandConsent for an
  // execute_command call of the line, with the question's description.
  // `confined` receives whether it was approved only as a read-only line, to run in the
  // sandbox.
  [[nodiscard]] base::Status ApproveCommandLine(const base::Context& ctx, const std::string& command,
                                                std::string_view description, const PreparedCall* call = nullptr,
                                                bool* confined = nullptr);
  // How a line approved only as read-only runs: in the sandbox over the workspace, in
  // the folder its host runs it in; what the file tools refuse to read is not there, and
  // what it printed is withheld when such a file appeared or was replaced meanwhile.
  // Fails when no sandbox can start here.
  [[nodiscard]] base::Result<std::shared_ptr<host::CommandConfinement>> Sandboxed(bool terminal) const;
  // Once, when confined commands began to build a sandbox each: the user is told why.
  void TellSandboxFallback();
  // The edit tools' first checks of one file (the ignore file, the mode, the project's
  // file rules), with their refusals; ok for a path that does not resolve or names an
  // artifact document.
  [[nodiscard]] base::Status EditRefusedByRules(std::string_view path, const modes::Mode& mode);
  // What is refused of a path wherever it lies (safeguard::ReadRules::CheckKept): the
  // program's own folder and credential files; ok for a path that does not resolve or
  // names an artifact document.
  [[nodiscard]] base::Status KeptRefusal(std::string_view path) const;
  // Whether `given` still leads where it led when the change was judged; fails, naming
  // both, when it now leads elsewhere (a link swapped in while the question was open).
  [[nodiscard]] base::Status LeadsWhereJudged(const base::Context& ctx, std::string_view given,
                                              const ResolvedPath& judged);
  // The project's command rules on `command`, then the consent for the call on `target`:
  // a line the rules deny fails "safeguard: ..."; a line they can neither approve nor
  // deny runs only with the user's own approval (it may not pass on the auto-approval
  // settings, nor on an approval the gate gave by itself); any other line goes through
  // EnsureConsent.
  // `other_folder`: the command runs in a folder other than the workspace, which no
  // stored allow rule and no "always" answer covers (a deny rule still refuses it).
  [[nodiscard]] base::Status CommandConsent(const base::Context& ctx, std::string_view tool, std::string_view target,
                                            std::string_view command, std::string_view description,
                                            bool other_folder = false, const PreparedCall* call = nullptr,
                                            bool* confined = nullptr);
  [[nodiscard]] base::Result<std::string> Ask(const base::Context& ctx, const std::string& question);
  void Remember(const base::Context& ctx, std::string_view tool, const std::vector<Target>& targets);
  std::string Workspace() const;

  ExecutorDeps deps_;
  BashValidator validator_;
  std::unique_ptr<host::PTYManager> pty_;
  std::shared_ptr<safeguard::ReadRules> read_rules_;
  // The sandbox of each confined terminal, asked at each read whether its output may go on.
  std::mutex terminals_mu_;
  std::unordered_map<std::string, std::shared_ptr<host::CommandConfinement>> confined_terminals_;
  std::unique_ptr<safeguard::ShadowVerifier> verifier_;

  std::atomic<std::shared_ptr<LiveModeProvider>> livemode_;
  std::atomic<std::shared_ptr<ActionAuditor>> auditor_;
  std::atomic<std::shared_ptr<SessionProvider>> session_provider_;
  std::atomic<std::shared_ptr<SwarmProvider>> swarm_provider_;
  std::atomic<std::shared_ptr<SubtaskExecutor>> subtask_executor_;

  std::mutex register_mu_;  // serialises writers of the registry
  std::atomic<std::shared_ptr<const Registry>> registry_;

  mutable std::mutex warned_mu_;
  mutable std::unordered_set<std::string> warned_names_;  // refused MCP names already logged
};

// Builds the executor; the host must be given.
std::unique_ptr<NativeExecutor> NewNativeExecutor(ExecutorDeps deps);

// The session id of a call's context, "default" when it has none.
std::string SessionIDOrDefault(const base::Context& ctx);

}  // namespace quorvane::tools
