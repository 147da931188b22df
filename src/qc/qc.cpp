#include "qc/qc.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace quorvane::qc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptCommand = "./.agent/qc.sh";

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Manager::Manager(fs::path cwd, Options options)
    : cwd_(std::move(cwd)),
      timeout_(options.timeout),
      trust_(options.trust ? std::move(*options.trust) : safeguard::WorkspaceTrust::ForWorkspace(cwd_)) {}

std::unique_ptr<Manager> NewManager(const fs::path& cwd) { return std::make_unique<Manager>(cwd); }

std::string Manager::DetectCommand() const {
  if (Exists(cwd_ / ".agent" / "qc.sh")) return std::string(kScriptCommand);
  if (Exists(cwd_ / "go.mod")) return "go build ./...";
  if (Exists(cwd_ / "package.json")) return "npm run build";
  if (Exists(cwd_ / "Cargo.toml")) return "cargo check";
  return {};
}

std::vector<std::string> Manager::CommandFiles() const {
  const std::string command = DetectCommand();
  if (command == kScriptCommand) return {".agent/qc.sh"};
  if (command == "npm run build") return {"package.json"};
  if (command == "cargo check") {
    std::vector<std::string> out{"Cargo.toml"};
    if (Exists(cwd_ / "build.rs")) out.emplace_back("build.rs");
    return out;
  }
  return {};
}

CheckResult Manager::RunCheck(const base::Context& ctx) const {
  CheckResult result;
  std::string command = DetectCommand();
  if (command.empty()) {
    result.Success = true;
    result.Output = std::string(kNoCommandOutput);
    return result;
  }
  // Repository code waits for the user's trust.
  std::optional<base::Error> refused;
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

  result.Command = command;
  platform::ProcessOptions o;
  o.args = base::Fields(command);
  o.dir = cwd_.string();
  o.combine_output = true;
  o.timeout = timeout_;
  o.kill_grace = std::chrono::milliseconds(500);
  auto r = platform::RunProcess(ctx, std::move(o));
  if (!r) {
    result.Success = false;
    result.Output = r.error().message();
    return result;
  }
  result.Output = std::move(r->stdout_text);
  result.Success = r->Check().has_value();
  return result;
}

}  // namespace quorvane::qc
