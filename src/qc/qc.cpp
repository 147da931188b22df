/*
 * Picks a build or check command from the files in a workspace and runs it inside a sandbox.
 * RunCheck goes through fixed gates: a command must be found, the files that steer it must be
 * trusted, and the sandbox must be available. Stopping at one of these counts as success with an
 * explanatory output, while a failure to set up or start the sandboxed process counts as a failed
 * check.
 */
#include "qc/qc.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "protocol/context_values.hpp"
#include "safeguard/read_rules.hpp"

namespace quorvane::qc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptCommand = "./.agent/qc.sh";

// Uses the overload that reports errors through a code, so a failed lookup counts as no file
// instead of throwing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// The parameter cwd is moved from, so the default trust is built from the member cwd_, which must
// be initialised before trust_.
Manager::Manager(fs::path cwd, Options options)
    : cwd_(std::move(cwd)),
      timeout_(options.timeout),
      trust_(options.trust ? std::move(*options.trust) : safeguard::WorkspaceTrust::ForWorkspace(cwd_)),
      sandbox_(options.sandbox ? std::move(options.sandbox) : safeguard::Sandbox::System()),
      may_read_(std::move(options.may_read)) {}

std::unique_ptr<Manager> NewManager(const fs::path& cwd) { return std::make_unique<Manager>(cwd); }

// The first match wins: a workspace with both go.mod and package.json gets "go build ./...", and
// the project's own script comes before them all.
std::string Manager::DetectCommand() const {
  if (Exists(cwd_ / ".agent" / "qc.sh")) return std::string(kScriptCommand);
  if (Exists(cwd_ / "go.mod")) return "go build ./...";
  if (Exists(cwd_ / "package.json")) return "npm run build";
  if (Exists(cwd_ / "Cargo.toml")) return "cargo check";
  return {};
}

std::vector<std::string> Manager::CommandFiles() const {
  // The branches below compare the exact command text. Change a command in DetectCommand and here
  // together, or the list comes back empty and RunCheck has no file to check for trust.
  const std::string command = DetectCommand();
  // The file that marks the project, then the others that change what its tool runs
  // (npm's script shell and node options, cargo's wrappers and runners, the toolchain a
  // Go or Rust project asks for), each where it exists.
  std::vector<std::string> out;
  auto add_present = [&](std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (Exists(cwd_ / name)) out.emplace_back(name);
    }
  };
  if (command == kScriptCommand) {
    out.emplace_back(".agent/qc.sh");
  } else if (command == "go build ./...") {
    out.emplace_back("go.mod");
    add_present({"go.work"});
  } else if (command == "npm run build") {
    out.emplace_back("package.json");
    add_present({".npmrc"});
  } else if (command == "cargo check") {
    out.emplace_back("Cargo.toml");
    add_present({"build.rs", ".cargo/config.toml", ".cargo/config", "rust-toolchain.toml", "rust-toolchain"});
  }
  return out;
}

CheckResult Manager::RunCheck(const base::Context& ctx) const {
  CheckResult result;
  // Taken before the first return so that every result carries the notice.
  result.Notice = sandbox_->TakeNotice(protocol::SessionIDFrom(ctx));
  std::string command = DetectCommand();
  if (command.empty()) {
    result.Success = true;
    result.Output = std::string(kNoCommandOutput);
    return result;
  }
  // Repository code waits for the user's trust.
  std::optional<base::Error> refused;
  // The first refused file is enough to stop, and its message becomes the reason shown.
  for (const auto& file : CommandFiles()) {
    if (auto st = trust_.CheckScript(file); !st) {
      refused = st.error();
      break;
    }
  }
  if (refused) {
    result.Success = true;
    result.Output = fmt::format("{}: \"{}\" was not run: {}", kNoCommandOutput, command, refused->message());
    return result;
  }

  if (auto why = sandbox_->Unavailable()) {
    result.Success = true;
    result.Output = fmt::format("{}: \"{}\" was not run: the sandbox cannot start: {}", kNoCommandOutput, command, *why);
    return result;
  }
  safeguard::MayRead may_read = may_read_;
  if (!may_read) {
    std::shared_ptr<safeguard::ReadRules> rules = safeguard::LoadReadRules(cwd_);
    // The lambda shares ownership of the rules, so they live as long as any copy of it.
    may_read = [rules](std::string_view rel) { return rules->Check({std::string(rel)}).has_value(); };
  }
  std::error_code ec;
  const fs::path root = fs::absolute(cwd_, ec);
  auto confinement = sandbox_->DescribeCheck(root.string(), {}, may_read);
  // Declared at function scope so the scratch copy outlives the process and the look at its
  // failure.
  std::unique_ptr<safeguard::ScratchCopy> copy;
  base::Result<std::vector<std::string>> args = base::Fail("sandbox: no confinement");
  if (confinement) {
    auto made = safeguard::ScratchCopy::Make(*confinement);
    if (made) {
      copy = std::move(*made);
      args = sandbox_->Wrap(*confinement, base::Fields(command));
    } else {
      args = base::Fail(made.error());
    }
  } else {
    args = base::Fail(confinement.error());
  }
  // Set only once the gates are passed; the skipped results above leave it untouched.
  result.Command = command;
  if (!args) {
    result.Success = false;
    result.Output = args.error().message();
    result.SandboxReason = args.error().message();
    return result;
  }
  platform::ProcessOptions o;
  o.args = std::move(*args);
  o.dir = cwd_.string();
  o.combine_output = true;
  o.timeout = timeout_;
  o.kill_grace = std::chrono::milliseconds(500);
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) {
    result.Success = false;
    result.Output = r.error().message();
    result.SandboxReason = r.error().message();
    return result;
  }
  result.Output = std::move(r->stdout_text);
  result.Success = r->Check().has_value();
  // A cancelled check is not blamed on the sandbox. Reading *confinement is valid here because
  // args holds a value only when the confinement did.
  if (!result.Success && !ctx.Done()) {
    if (auto why = safeguard::SandboxCause(*confinement, command, result.Output, r->exit_code)) {
      result.SandboxReason = std::move(*why);
    }
  }
  return result;
}

}  // namespace quorvane::qc
