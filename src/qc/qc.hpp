// The quality check: one quick build or check command for the workspace, run after
// changes, that either passes or reports its output.
//
// The command is chosen by marker files in the workspace folder, first match wins:
// ".agent/qc.sh" runs "./.agent/qc.sh", "go.mod" "go build ./...", "package.json"
// "npm run build", "Cargo.toml" "cargo check". Each runs the project's own code or
// settings, so it runs only while the files that say what it runs are as the user
// approved them when trusting the workspace (the script; "go.mod" and "go.work";
// "package.json" and ".npmrc"; "Cargo.toml", "build.rs", ".cargo/config.toml",
// ".cargo/config" and the toolchain files), each of them that exists now: approving an
// edit of one, or a new one, never approves running it. Otherwise the check passes
// without running anything and says why.
//
// The check runs unasked, so it runs in the sandbox (safeguard/sandbox.hpp) on a
// throwaway copy of the workspace: what it builds is gone afterwards, it sees no file
// the file tools refuse to read and no network. Where the sandbox cannot start it does
// not run and says why.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "safeguard/sandbox.hpp"
#include "safeguard/workspace_trust.hpp"

namespace quorvane::qc {

struct CheckResult {
  bool Success = false;
  std::string Output;   // standard output and standard error in the order written
  std::string Command;  // the command line that ran; empty when none did
  // A failure the sandbox may have caused (safeguard::SandboxCause): why; empty when the
  // check passed or failed on its own.
  std::string SandboxReason;
  // While the sandbox cannot start, the session's notice that the checks after edits do
  // not run, the first time for each session (Sandbox::TakeNotice); empty otherwise.
  std::string Notice;
};

inline constexpr std::string_view kNoCommandOutput = "No QC command detected for this project type";
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};

struct Options {
  std::chrono::milliseconds timeout = kCheckTimeout;
  // The workspace's trust record; the product folder's when absent.
  std::optional<safeguard::WorkspaceTrust> trust;
  // The sandbox the check runs in; the machine's when absent.
  std::shared_ptr<safeguard::Sandbox> sandbox;
  // Which workspace files the check may see (the file tools' read rules); when absent,
  // the workspace's rules as loaded at each check.
  safeguard::MayRead may_read;
};

class Manager {
 public:
  explicit Manager(std::filesystem::path cwd, Options options = {});

  // Every outcome is in the result: a missing tool, a failed build and a time-out are
  // Success false with the output collected so far.
  CheckResult RunCheck(const base::Context& ctx) const;
  // The command line for the workspace, or empty.
  std::string DetectCommand() const;
  // The workspace files, relative, whose text decides what DetectCommand() runs; the
  // check runs only while each is as approved (WorkspaceTrust::CheckScript).
  std::vector<std::string> CommandFiles() const;

 private:
  std::filesystem::path cwd_;
  std::chrono::milliseconds timeout_;
  safeguard::WorkspaceTrust trust_;
  std::shared_ptr<safeguard::Sandbox> sandbox_;
  safeguard::MayRead may_read_;
};

std::unique_ptr<Manager> NewManager(const std::filesystem::path& cwd);

}  // namespace quorvane::qc
