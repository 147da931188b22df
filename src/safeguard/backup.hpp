// Plain backup copies of files about to change, and post-write checks of written files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "safeguard/sandbox.hpp"

namespace quorvane::safeguard {

// Copies `file` into the product folder's "history" folder (created 0755) as
// "<name>-<YYYYMMDD-HHMMSS>.bak" in local time; a second copy within the same second
// gets "-1", "-2", ... before ".bak", so no copy is ever overwritten. The copy keeps the
// source's permission bits. A file that does not exist is no failure and gives an
// empty path. Failures: "failed to get home dir: ...", "failed to create history dir:
// ...", "failed to copy file: ...".
[[nodiscard]] base::Result<std::filesystem::path> Backup(const std::filesystem::path& file);
// The same into `history_dir` at the time `now`.
[[nodiscard]] base::Result<std::filesystem::path> BackupTo(const std::filesystem::path& file,
                                                           const std::filesystem::path& history_dir,
                                                           std::chrono::system_clock::time_point now);

// A language checker for written files.
class Linter {
 public:
  virtual ~Linter() = default;
  virtual bool CanLint(std::string_view path) const = 0;
  [[nodiscard]] virtual base::Status Lint(const base::Context& ctx, std::string_view path) const = 0;
};

// Where the checks of written files run: they run unasked after an approved edit, so
// they run in the sandbox, over the workspace `root`, seeing what `may_read` admits.
struct VerifierSandbox {
  std::string root;                  // absolute; empty: the folder of the checked file
  MayRead may_read;                  // absent: nothing of the workspace is hidden
  std::shared_ptr<Sandbox> sandbox;  // absent: the machine's
};

// ".go" files: runs "go vet ." in the file's folder, since vetting the lone file would
// call every name of its sibling files undefined, in the sandbox (vet starts cgo's
// helpers, which read what a file names). Passes when go is not on the search path, and
// when the sandbox cannot start (the check is then skipped, with a warning in the log);
// a failure is "go vet failed:\n<combined output>", or, when the sandbox may be the
// cause (SandboxCause), "go vet could not check in the sandbox: <reason>" with the code
// kCouldNotCheckCode.
class GoLinter : public Linter {
 public:
  explicit GoLinter(VerifierSandbox where = {});
  bool CanLint(std::string_view path) const override;
  [[nodiscard]] base::Status Lint(const base::Context& ctx, std::string_view path) const override;

 private:
  VerifierSandbox where_;
};

// ".ts", ".tsx", ".js", ".jsx": always passes.
class TSLinter : public Linter {
 public:
  bool CanLint(std::string_view path) const override;
  [[nodiscard]] base::Status Lint(const base::Context& ctx, std::string_view path) const override;
};

class ShadowVerifier {
 public:
  explicit ShadowVerifier(std::vector<std::unique_ptr<Linter>> linters) : linters_(std::move(linters)) {}
  // The first linter that handles the path decides; none: success.
  [[nodiscard]] base::Status Verify(const base::Context& ctx, std::string_view path) const;

 private:
  std::vector<std::unique_ptr<Linter>> linters_;
};

// GoLinter, then TSLinter.
ShadowVerifier NewShadowVerifier(VerifierSandbox where = {});

}  // namespace quorvane::safeguard
