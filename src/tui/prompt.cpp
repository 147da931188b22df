#include "tui/prompt.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "tui/daemon_client.hpp"

namespace quorvane::tui {

namespace {
// How long an interrupted prompt waits for the daemon to confirm the abort.
constexpr auto kAbortWait = std::chrono::seconds(3);
}  // namespace

base::Status RunPrompt(const base::Context& ctx, const PromptOptions& opts, const std::string& prompt,
                       const WriteText& write) {
  auto [limited, release] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto client = DaemonClient::Dial(limited, opts.server_addr);
  if (!client) {
    release();
    if (ctx.Done()) return base::Fail(CancelledError(kCancelledByUser));
    if (client.error().Is(platform::ws::kPeerOfAnotherUser)) {
      return base::Fail(base::Wrapf(client.error(), "connect to daemon {}: {}", opts.server_addr, client.error()));
    }
    return base::Fail(base::Wrapf(client.error(), "connect to daemon {}: {} (start it with `quorvane daemon start`)",
                                  opts.server_addr, client.error()));
  }
  auto& cli = **client;
  base::Status st = [&]() -> base::Status {
    base::Json create = base::Json::object();
    create["session_id"] = opts.session_id;
    if (!opts.workspace.empty()) create["workspace"] = opts.workspace;
    if (auto reply = cli.Request(limited, "create_session", create); !reply) {
      if (ctx.Done()) return base::Fail(CancelledError(kCancelledByUser));
      return base::Fail(reply.error());
    }
    release();
    std::string id = cli.NextID();
    base::Json chat = base::Json::object();
    chat["content"] = prompt;
    chat["session_id"] = opts.session_id;
    chat["via"] = "cli";
    if (!opts.workspace.empty()) chat["workspace"] = opts.workspace;
    const std::string run_id = fmt::format("cli-{}", base::UnixMilli());
    chat["run_id"] = run_id;
    if (auto sent = cli.Send(id, "chat_message", chat); !sent) return sent;
    // Once interrupted, nothing more of the stream is shown, even what had arrived.
    auto next = [&]() -> base::Result<std::optional<base::Json>> {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return cli.Next(ctx);
    };
    auto streamed = StreamChat(next, write, base::Json(id),
                               StreamOptions{.session_id = opts.session_id, .json = opts.json, .jsonl = opts.jsonl,
                                             .terminal = opts.terminal,
                                             .approve = opts.approve,
                                             .respond = [&](const std::string& rid, const std::string& type,
                                                            const base::Json& payload) {
                                               return cli.Send(rid, type, payload);
                                             }});
    if (!streamed && ctx.Done()) {
      // Interrupted (Ctrl-C): the run ends on the daemon too, so the session takes the
      // next prompt at once instead of queueing it behind a run nobody watches. The
      // connection went with the interrupted context; the abort takes one of its own.
      base::Json abort = base::Json::object();
      abort["session_id"] = opts.session_id;
      abort["run_id"] = run_id;
      auto [abort_ctx, abort_done] = base::WithTimeout(base::Context::Background(), kAbortWait);
      if (auto aborter = DaemonClient::Dial(abort_ctx, opts.server_addr)) {
        base::log::Dropped((*aborter)->Request(abort_ctx, "abort_chat", abort), "abort_chat after an interrupt");
        (*aborter)->Close();
      }
      abort_done();
      return base::Fail(CancelledError(kCancelledByUser));
    }
    return streamed;
  }();
  cli.Close();
  release();
  return st;
}

}  // namespace quorvane::tui
