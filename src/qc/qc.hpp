// The quality check: one quick build or check command for the workspace, run after
// changes, that either passes or reports its output.
//
// The command is chosen by marker files in the workspace folder, first match wins:
// ".agent/qc.sh" runs "./.agent/qc.sh", "go.mod" "go build ./...", "package.json"
// "npm run build", "Cargo.toml" "cargo check". The script, npm and cargo run the
// project's own code, so they run only while the files that say what they run (the
// script; package.json; Cargo.toml and build.rs) are as the user approved them when
// trusting the workspace: approving an edit of one never approves running it. Otherwise
// the check passes without running anything and says why.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "safeguard/workspace_trust.hpp"

namespace quorvane::qc {

struct CheckResult {
  bool Success = false;
  std::string Output;   // standard output and standard error in the order written
  std::string Command;  // the command line that ran; empty when none did
};

inline constexpr std::string_view kNoCommandOutput = "No QC command detected for this project type";
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};

struct Options {
  std::chrono::milliseconds timeout = kCheckTimeout;
  // The workspace's trust record; the product folder's when absent.
  std::optional<safeguard::WorkspaceTrust> trust;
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
};

std::unique_ptr<Manager> NewManager(const std::filesystem::path& cwd);

}  // namespace quorvane::qc
