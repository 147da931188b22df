// The quorvane executable.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "cmd/command_kit.hpp"
#include "cmd/root.hpp"
#include "cmd/runtime.hpp"
#include "cmd/serve.hpp"
#include "cmd/tui_mode.hpp"
#include "paths/paths.hpp"
#include "platform/console.hpp"
#include "platform/process_stats.hpp"
#include "platform/signals.hpp"

namespace qv = quorvane;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A command that never waits keeps the signals' default handling and starts no signal
  // task; a second thread makes a short run several times slower here, since every later
  // change to the address space must reach its CPU too.
  const bool ends_at_once = qv::cmd::EndsAtOnce(args);
  if (!ends_at_once) {
    qv::platform::CatchShutdownSignals();
    qv::platform::LimitRetainedMemory();
  }
  qv::base::log::SetPrefix("[quorvane-core] ");
  qv::base::log::UseStderr();
  qv::base::log::SetDebug(qv::cmd::DebugLogsEnabled());
  // Keys, command output and copies of the user's files live in the product folder.
  if (auto secured = qv::paths::SecureGlobalDir(); !secured) {
    qv::base::log::Debugf("product folder: {}", secured.error().message());
  } else if (secured->narrowed) {
    qv::base::log::Warnf("{} was open to other users; it is now private (mode 0700)", secured->dir.string());
  }

  auto [root, cancel] = qv::base::WithCancel(qv::base::Context::Background());
  auto interrupt_told = std::make_shared<std::atomic<bool>>(false);
  qv::base::TaskGroup tasks("main");
  if (!ends_at_once) {
    qv::platform::StartShutdownSignalTask(tasks, [&cancel, interrupt_told] {
      if (!interrupt_told->load()) qv::base::log::Print("Shutting down...");
      cancel();
    });
  }

  std::string cwd = ".";
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) {
    qv::base::log::Warnf("Failed to get cwd: {}", ec.message());
  } else {
    cwd = here.string();
  }

  qv::cmd::RunModes modes;
  modes.interrupt_told = interrupt_told;
  modes.stdin_terminal = isatty(STDIN_FILENO) == 1;
  modes.stdout_terminal = qv::platform::StdoutIsTerminal();
  auto startup = [](qv::cmd::CliOptions& o) -> qv::base::Status {
    auto abs = qv::cmd::PrepareCWD(o.cwd);
    if (!abs) return qv::base::Fail(abs.error());
    o.cwd = *abs;
    return qv::cmd::ApplyGlobalSettings(o);
  };
  modes.server = [&](const qv::base::Context& ctx, qv::cmd::CliOptions& o, bool daemon) -> qv::base::Status {
    if (auto st = startup(o); !st) return st;
    auto rt = qv::cmd::InitRuntime(o.cwd);
    if (!rt) return qv::base::Fail(rt.error());
    return qv::cmd::RunServerMode(ctx, o.cwd, o.port, daemon, *rt);
  };
  modes.stdio = [&](const qv::base::Context& ctx, qv::cmd::CliOptions& o) -> qv::base::Status {
    if (auto st = startup(o); !st) return st;
    auto rt = qv::cmd::InitRuntime(o.cwd);
    if (!rt) return qv::base::Fail(rt.error());
    return qv::cmd::RunStdioMode(ctx, o.cwd, *rt);
  };
  modes.tui = [&](const qv::base::Context& ctx, qv::cmd::CliOptions& o) -> qv::base::Status {
    if (auto st = startup(o); !st) return st;
    return qv::cmd::RunInteractiveMode(ctx, o.cwd, o.session_given ? o.session_id : std::string());
  };

  std::string out;
  auto st = qv::cmd::ExecuteRoot(root, cwd, args, modes, out);
  if (!out.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  cancel();
  if (!st) {
    // A run mode that showed its failure itself only sets the exit code.
    if (!st.error().Is(qv::cmd::kReportedError)) std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
