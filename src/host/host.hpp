// The environment interface of the agent: files relative to a working folder, shell
// commands, questions to the user and messages or requests to the client.
//
// Implementations: NativeHost (local disk, console output, no user interaction),
// StdioHost (an editor extension on standard input and output), ScopedHost (a worker
// folder whose user interaction goes to a parent host), and the terminal UI's adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "host/orchestrator.hpp"
#include "protocol/records.hpp"

namespace quorvane::host {

// One directory entry.
struct FileInfo {
  std::string Name;  // the entry's own name
  int64_t Size = 0;
  bool IsDir = false;
  bool operator==(const FileInfo&) const = default;
};

// What ExecuteCommand reports.
struct CommandResult {
  std::string ID;
  std::string Output;  // combined output preview
  CommandLabel Status = CommandLabel::kRunning;
  std::optional<base::Error> Error;  // always empty: see CommandStatus::Error
  int ExitCode = 0;
  int64_t DurationMs = 0;
  std::string Cwd;
  std::string Shell;
  std::string LogFile;
  int ProcessID = 0;
  bool Background = false;
  std::string ExitSignal;
  SystemTime StartedAt{};
  SystemTime CompletedAt{};  // the zero time while the command runs
  bool Truncated = false;
};

// The state of one command as hosts report it to tools and clients.
struct CommandStatus {
  std::string ID;          // "id"
  CommandLabel Status = CommandLabel::kRunning;  // "status"
  std::string Output;      // "output"
  std::string Error;       // "error"
  std::string LogFile;     // "log_file"
  int ExitCode = 0;        // "exit_code"
  int64_t DurationMs = 0;  // "duration_ms"
  int64_t StartedAt = 0;   // "started_at", Unix milliseconds
  int64_t CompletedAt = 0; // "completed_at", Unix milliseconds
  bool Truncated = false;  // "truncated"
  int ProcessID = 0;       // "process_id"
  bool Background = false; // "background"
  std::string Shell;       // "shell"
  std::string ExitSignal;  // "exit_signal"
  bool operator==(const CommandStatus&) const = default;
};

// Every key but "id" and "status" is left out when empty, zero or false.
base::Json ToJson(const CommandStatus& s);

CommandResult CommandResultFromState(const CommandState& s, const std::string& cwd);
CommandStatus CommandStatusFromState(const CommandState& s);
// Unix milliseconds, 0 for the zero time.
int64_t UnixMillis(SystemTime t);
// b - a in whole milliseconds, 0 when either is unset.
int64_t DurationMsBetween(SystemTime a, SystemTime b);

// The whole old and new content of a replacement, for whoever must see them (an edit
// proposed to the user); built only when asked for.
struct EditContents {
  std::string original;
  std::string updated;
};
using EditContentsSource = std::function<base::Result<EditContents>()>;
// Asked once the target is known to occur exactly once, before anything is written:
// true lets the host write the file, false leaves it as it is (someone else has written
// it), an error ends the replacement unwritten.
using ReplaceGate = std::function<base::Result<bool>(const EditContentsSource& contents)>;

// How Host::ReplaceInFile ended.
enum class ReplaceStatus {
  kNotFound,  // the target does not occur; the gate was not asked
  kMultiple,  // it starts at two places or more (overlapping ones count); the gate was not asked
  kLeft,      // the gate declined the write
  kWritten,
  kFailed,    // see ReplaceOutcome::error and ::failed_at
};
enum class ReplaceStep { kRead, kGate, kWrite };
struct [[nodiscard]] ReplaceOutcome {
  ReplaceStatus status = ReplaceStatus::kNotFound;
  ReplaceStep failed_at = ReplaceStep::kRead;  // kFailed only
  std::optional<base::Error> error;            // kFailed only; the gate's error as it stands
};

// Positions where `needle` starts in `hay`, overlapping starts included, counted up to
// two; `*first` is the first. An empty needle starts at every position.
size_t CountStarts(std::string_view hay, std::string_view needle, size_t* first);

class Host {
 public:
  virtual ~Host() = default;

  // Questions to the user. The context ends a wait early: a host that waits for an
  // answer returns the context's error when it ends.
  virtual base::Result<std::string> AskUser(const base::Context& ctx, const std::string& session_id,
                                            const std::string& question) = 0;
  // The index of the chosen entry.
  virtual base::Result<int> AskUserChoice(const base::Context& ctx, const std::string& session_id,
                                          const std::string& question, const std::vector<std::string>& choices) = 0;
  // Runs a command line as `run` says. A host that cannot run it confined as
  // `run.confine` asks refuses it.
  virtual base::Result<CommandResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                     const CommandRun& run) = 0;
  virtual std::string GetCWD() = 0;
  // nullopt for an unknown id.
  virtual std::optional<CommandStatus> GetCommandStatus(const std::string& id) = 0;
  virtual base::Result<std::vector<FileInfo>> ListDir(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual void SendMessage(const protocol::RPCMessage& msg) = 0;
  // A request to the client; the answer is its raw JSON payload.
  virtual base::Result<base::RawJson> SendRequest(const base::Context& ctx, const std::string& method,
                                                  const base::Json& payload) = 0;
  virtual void ShowMessage(const std::string& level, const std::string& text) = 0;
  // nullopt for an unknown id.
  virtual std::optional<CommandStatus> StopCommand(const base::Context& ctx, const std::string& id, bool force) = 0;
  virtual base::Status WriteFile(const std::string& path, std::string_view data) = 0;
  // Replaces the one occurrence of `target` in the file with `replacement`, asking `gate`
  // before writing. The file is written as WriteFile writes it. This default reads the
  // file whole and calls ReadFile and WriteFile; hosts of the local disk stream it.
  virtual ReplaceOutcome ReplaceInFile(const std::string& path, std::string_view target,
                                       std::string_view replacement, const ReplaceGate& gate);
};

// Offered by hosts whose preview line limit can be changed from the settings.
class CommandOutputLineLimitSetter {
 public:
  virtual ~CommandOutputLineLimitSetter() = default;
  virtual void SetCommandOutputLineLimit(int limit) = 0;
};

// Directory listing shared by the hosts: entries sorted by name.
base::Result<std::vector<FileInfo>> ListDirEntries(const std::string& path);

// Who hears of a question to the user that could not be put to anyone (no front end is
// connected, none answered in time): delegated work, whose front end may have gone,
// tells its session which question failed and why. Set on the work's context.
using UnaskedQuestion = std::function<void(const std::string& question, const base::Error& why)>;
base::Context WithUnaskedQuestions(const base::Context& ctx, UnaskedQuestion listener);
// Tells the context's listener, if it has one; nothing for a context that has ended
// (its run was stopped, no question failed).
void ReportUnasked(const base::Context& ctx, const std::string& question, const base::Error& why);

}  // namespace quorvane::host
