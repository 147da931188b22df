// The daemon, session and checkpoint commands: each is one request to a running daemon,
// except `daemon start` (the daemon itself), `daemon stop` (a signal to the process in
// core.pid) and `daemon logs`.
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/commands_common.hpp"
#include "cmd/pid_file.hpp"
#include "cmd/tui_mode.hpp"
#include "paths/paths.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tui/daemon_client.hpp"

namespace quorvane::cmd {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr auto kHealthCheckLimit = std::chrono::milliseconds(3000);

// One request on the calling thread: the command starts no thread and no timer task.
// A daemon that cannot be reached is a failure (exit code 1), told on standard output
// as the health is.
base::Status PrintDaemonStatus(const CliOptions& o, std::string& out) {
  auto reply = tui::DaemonClient::RequestOnce(o.server_addr, "health_check", nullptr, kHealthCheckLimit);
  if (!reply && reply.error().Is(platform::ws::kDialFailed)) {
    out += fmt::format("daemon: unreachable ({})\n", reply.error().message());
    if (auto pid = ReadDaemonPID()) out += fmt::format("pid file: {}\n", *pid);
    return base::Fail(base::Error::WithCode(std::string(kReportedError), "daemon unreachable"));
  }
  if (!reply) return base::Fail(reply.error());
  out += *reply + "\n";
  return base::Ok();
}

// Signals the daemon named by core.pid, but only a process that runs this same program:
// a pid file left behind may name a process that has since been reused by another.
base::Status StopDaemon(std::string& out) {
  if (!platform::FileExists(DaemonPIDFile().string())) {
    return base::Fail(fmt::format("no Quorvane daemon running (no pid file {})", DaemonPIDFile().string()));
  }
  auto pid = ReadDaemonPID();
  if (!pid) return base::Fail(base::Wrapf(pid.error(), "read {}: {}", DaemonPIDFile().string(), pid.error()));
  if (!platform::ProcessRunsOurExecutable(*pid)) return base::Fail("no Quorvane daemon running (stale pid file)");
  if (auto st = platform::TerminateProcess(*pid); !st) return st;
  out += fmt::format("sent SIGTERM to Quorvane daemon pid {}\n", *pid);
  return base::Ok();
}

base::Json SessionPayload(const std::string& id) {
  base::Json p = base::Json::object();
  p["session_id"] = id;
  return p;
}

// A group alone prints its help. `leaves` adds its commands once the command line
// selects the group: only the one the next word names, when it names one (the group
// then reads no word itself), else all of them.
void AddGroup(CLI::App& app, CommandScope s, const std::string& name, const std::string& description,
              std::function<void(CLI::App&)> leaves) {
  if (!s.made.Wants(name)) return;
  auto* group = app.add_subcommand(name, description);
  AddWhenSelected(*group, s, true, [s, group, leaves = std::move(leaves)] {
    if (!s.made.next.empty()) {
      leaves(*group);
      const std::string_view next = s.made.next;
      if (!group->get_subcommands([next](CLI::App* a) { return a->get_name() == next; }).empty()) return false;
      s.made.next = {};
    }
    leaves(*group);
    return true;
  });
  group->callback([s, group] {
    if (!group->get_subcommands().empty()) return;
    s.action = [s, group]() -> base::Status {
      s.out += HelpOf(*group);
      return base::Ok();
    };
  });
}

// A leaf command with positional words; `check` validates their count before `run`.
// Returns the command, or null when the command line names another one.
using Leaf = std::function<base::Status(const std::vector<std::string>& args)>;
CLI::App* AddLeaf(CLI::App& group, CommandScope s, const std::string& name, const std::string& description,
                  std::function<base::Status(size_t)> check, Leaf run) {
  if (!s.made.next.empty() && s.made.next != name) return nullptr;
  auto words = std::make_shared<std::vector<std::string>>();
  auto* cmd = group.add_subcommand(name, description);
  AddGlobalFlags(*cmd, s);
  AddWords(*cmd, "args", *words, "arguments");
  cmd->callback([s, words, check, run] {
    s.action = [words, check, run]() -> base::Status {
      if (check) {
        if (auto st = check(words->size()); !st) return st;
      }
      return run(*words);
    };
  });
  return cmd;
}

// The daemon's commands take no words: a stray one ("daemon start bogus") is refused
// before anything starts.
base::Status NoWords(std::string_view command, const std::vector<std::string>& words) {
  if (words.empty()) return base::Ok();
  return base::Fail(fmt::format("{} takes no arguments, got {}", command, base::Quote(words[0])));
}

}  // namespace

std::string WriteJSON(const base::Json& value) { return base::json::Dump(value, 2) + "\n"; }

base::Status RequestAndPrint(const base::Context& ctx, const CliOptions& o, const std::string& type,
                             const base::Json& payload, std::string& out) {
  auto [limited, release] = base::WithTimeout(ctx, kRequestLimit);
  auto client = tui::DaemonClient::Dial(limited, o.server_addr);
  if (!client) {
    release();
    return base::Fail(base::Wrapf(client.error(), "connect to daemon {}: {}", o.server_addr, client.error()));
  }
  auto reply = (*client)->Request(limited, type, payload);
  (*client)->Close();
  release();
  if (!reply) return base::Fail(reply.error());
  out += WriteJSON(*reply);
  return base::Ok();
}

void AddDaemonCommands(CLI::App& app, CommandScope s) {
  auto any = std::function<base::Status(size_t)>();
  auto at_most_one = [](size_t n) { return MaxArgs(1, n); };
  auto exactly_one = [](size_t n) { return ExactArgs(1, n); };
  auto request = [s](const std::string& type, base::Json payload) {
    return RequestAndPrint(s.ctx, s.opts, type, payload, s.out);
  };

  AddGroup(app, s, "daemon", "Manage the Quorvane daemon", [=](CLI::App& daemon) {
    auto* start = AddLeaf(daemon, s, "start", "Start the daemon in the foreground", any,
                          [s](const std::vector<std::string>& words) -> base::Status {
                            if (auto st = NoWords("daemon start", words); !st) return st;
                            if (!s.modes.server) return base::Fail("daemon mode is not available in this build");
                            return s.modes.server(s.ctx, s.opts, true);
                          });
    if (start != nullptr) start->add_option("--port", s.opts.port, "daemon port");
    AddLeaf(daemon, s, "status", "Show daemon health", any, [s](const std::vector<std::string>& words) {
      if (auto st = NoWords("daemon status", words); !st) return st;
      return PrintDaemonStatus(s.opts, s.out);
    });
    AddLeaf(daemon, s, "stop", "Stop the daemon recorded in ~/.quorvane/core.pid", any,
            [s](const std::vector<std::string>& words) {
              if (auto st = NoWords("daemon stop", words); !st) return st;
              return StopDaemon(s.out);
            });
    AddLeaf(daemon, s, "logs", "Print known daemon log locations", any, [s](const std::vector<std::string>& words) {
      if (auto st = NoWords("daemon logs", words); !st) return st;
      std::filesystem::path ws(s.opts.cwd);
      s.out += fmt::format("TUI log: {}\nWorkspace logs: {}\n", (ws / "quorvane.log").string(),
                           paths::GetLogDir(ws).string());
      return base::Ok();
    });
  });

  AddGroup(app, s, "sessions", "Manage daemon sessions", [=](CLI::App& sessions) {
    AddLeaf(sessions, s, "list", "List sessions", any,
            [request](const auto&) { return request("list_sessions", nullptr); });
    AddLeaf(sessions, s, "new", "Create a session (a new id unless one is named)", at_most_one,
            [s, request](const std::vector<std::string>& a) {
              // Without a name (or --session), the daemon makes a fresh id: the default
              // session of the prompt commands already exists and is not new.
              std::string id = !a.empty() ? a[0] : s.opts.session_id == CliOptions{}.session_id ? "" : s.opts.session_id;
              return request("create_session", SessionPayload(id));
            });
    AddLeaf(sessions, s, "resume", "Load session state", at_most_one, [s, request](const std::vector<std::string>& a) {
      return request("get_state", SessionPayload(a.empty() ? s.opts.session_id : a[0]));
    });
    AddLeaf(sessions, s, "delete", "Delete a session", exactly_one,
            [request](const std::vector<std::string>& a) { return request("delete_session", SessionPayload(a[0])); });
  });

  AddGroup(app, s, "checkpoint", "Inspect and restore checkpoints", [=](CLI::App& checkpoint) {
    AddLeaf(checkpoint, s, "list", "List checkpoints", any,
            [request](const auto&) { return request("checkpoint_list", nullptr); });
    AddLeaf(checkpoint, s, "preview", "Preview checkpoint restore", exactly_one,
            [request](const std::vector<std::string>& a) {
              base::Json p = base::Json::object();
              p["checkpoint_hash"] = a[0];
              return request("checkpoint_preview_restore", p);
            });
    AddLeaf(checkpoint, s, "restore", "Restore a checkpoint", exactly_one,
            [request](const std::vector<std::string>& a) {
              base::Json p = base::Json::object();
              p["checkpoint_hash"] = a[0];
              p["mode"] = "full";
              p["create_safety_checkpoint"] = true;
              return request("checkpoint_restore", p);
            });
  });
}

}  // namespace quorvane::cmd
