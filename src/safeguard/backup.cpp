/*
 * Keeps a dated copy of a file about to change, and checks a file once it is written. Backup
 * settles the folder and the time, then BackupTo copies, moving to numbered names while the target
 * exists. ShadowVerifier hands a path to the first linter that accepts it; of the two built here,
 * only the Go one starts a process, and it does so inside the sandbox. Trouble with that
 * confinement is reported under its own code, apart from what vet finds.
 */
#include "safeguard/backup.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace quorvane::safeguard {

namespace fs = std::filesystem;

namespace {

// "20261214-174500" in local time, taken from the RFC 3339 form.
std::string Stamp(std::chrono::system_clock::time_point now) {
  // The pieces are cut at fixed positions: "2026-12-14T17:45:00+01:00" becomes "20261214-174500",
  // and the zone at the end is dropped.
  std::string t = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now));
  // YYYY-MM-DDTHH:MM:SS...
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2);
}

// A check the sandbox kept from running, or may have made fail.
base::Status CouldNotCheck(std::string_view why) {
  return base::Fail(base::Error::WithCode(std::string(kCouldNotCheckCode), fmt::format("go vet {}: {}", kCouldNotCheck, why)));
}

}  // namespace

base::Result<fs::path> Backup(const fs::path& file) {
  std::error_code ec;
  // Tested before the home folder is looked up, so a file that does not exist yet succeeds even
  // where no home can be found. BackupTo repeats the test for its direct callers.
  if (fs::status(file, ec).type() == fs::file_type::not_found) return fs::path();
  auto home = platform::HomeDir();
  if (!home) return base::Fail(base::Error::Wrap("failed to get home dir", home.error()));
  return BackupTo(file, *home / ".quorvane" / "history", std::chrono::system_clock::now());
}

base::Result<fs::path> BackupTo(const fs::path& file, const fs::path& history_dir,
                                std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (fs::status(file, ec).type() == fs::file_type::not_found) return fs::path();
  if (auto st = platform::MakeDirs(history_dir, 0755); !st) {
    return base::Fail(base::Error::Wrap("failed to create history dir", st.error()));
  }
  // Read before copying, so a failure here leaves no copy behind.
  auto mode = platform::FileMode(file);
  if (!mode) return base::Fail(base::Error::Wrap("failed to copy file", mode.error()));
  std::string stem = file.filename().string() + "-" + Stamp(now);
  for (int n = 0;; ++n) {
    fs::path target = history_dir / (n == 0 ? stem + ".bak" : fmt::format("{}-{}.bak", stem, n));
    std::error_code cec;
    // copy_options::none refuses an existing target, so a copy is never overwritten.
    if (fs::copy_file(file, target, fs::copy_options::none, cec)) {
      if (auto st = platform::Chmod(target, *mode); !st) {
        return base::Fail(base::Error::Wrap("failed to copy file", st.error()));
      }
      return target;
    }
    // Only a taken name is worth another try; any other error would recur under the next one. The
    // counter runs from 0 to 10000, which bounds the search at 10001 names.
    if (cec == std::errc::file_exists && n < 10000) continue;
    return base::Fail(base::Errorf("failed to copy file: {}", cec.message()));
  }
}

GoLinter::GoLinter(VerifierSandbox where) : where_(std::move(where)) {
  // Lint dereferences the sandbox unchecked and depends on this default.
  if (!where_.sandbox) where_.sandbox = Sandbox::System();
}

bool GoLinter::CanLint(std::string_view path) const { return base::EndsWith(path, ".go"); }

base::Status GoLinter::Lint(const base::Context& ctx, std::string_view path) const {
  if (!platform::LookPath("go")) return base::Ok();
  if (auto why = where_.sandbox->Unavailable()) {
    base::log::Warnf("go vet of {} not run: the sandbox cannot start: {}", path, *why);
    return base::Ok();
  }
  std::error_code ec;
  // A bare "main.go" has no parent, so "." is used. In a working folder /w it normalizes to "/w/",
  // and the step below removes the slash but keeps a lone "/".
  std::string dir = fs::absolute(fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path(), ec)
                        .lexically_normal()
                        .string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto confinement = where_.sandbox->DescribeCheck(where_.root.empty() ? dir : where_.root, dir, where_.may_read);
  if (!confinement) return CouldNotCheck(confinement.error().message());
  auto args = where_.sandbox->Wrap(*confinement, {"go", "vet", "."});
  if (!args) return CouldNotCheck(args.error().message());
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.dir = dir;
  // Both streams land in stdout_text, which the search for a sandbox cause and the failure message
  // read; vet writes its findings to stderr.
  o.combine_output = true;
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) return CouldNotCheck(r.error().message());
  if (auto st = r->Check(); !st) {
    // Once the context is done, the failure may come from the stopped run itself, so the sandbox
    // is not blamed for it.
    if (!ctx.Done()) {
      if (auto why = SandboxCause(*confinement, "go vet .", r->stdout_text, r->exit_code)) return CouldNotCheck(*why);
    }
    return base::Fail(base::Wrapf(st.error(), "go vet failed:\n{}", r->stdout_text));
  }
  return base::Ok();
}

bool TSLinter::CanLint(std::string_view path) const {
  for (auto ext : {".ts", ".tsx", ".js", ".jsx"}) {
    if (base::EndsWith(path, ext)) return true;
  }
  return false;
}

base::Status TSLinter::Lint(const base::Context&, std::string_view) const { return base::Ok(); }

base::Status ShadowVerifier::Verify(const base::Context& ctx, std::string_view path) const {
  for (const auto& l : linters_) {
    if (l->CanLint(path)) return l->Lint(ctx, path);
  }
  return base::Ok();
}

ShadowVerifier NewShadowVerifier(VerifierSandbox where) {
  std::vector<std::unique_ptr<Linter>> l;
  // Verify asks the linters in this order. Their suffixes do not overlap, so the order starts to
  // matter only when a linter is added that shares one.
  l.push_back(std::make_unique<GoLinter>(std::move(where)));
  l.push_back(std::make_unique<TSLinter>());
  return ShadowVerifier(std::move(l));
}

}  // namespace quorvane::safeguard
