/*
 * Runs chat prompts through the daemon, over a connection made for one prompt or over one that a
 * chat keeps open. Either way it dials, creates the session, sends the chat message and gives
 * StreamChat a function that yields the next envelope. The one-shot path reads the client
 * directly. On the lasting link a reader task fills a queue under a mutex, and both a running
 * prompt and the answering of idle questions drain it. An interrupt also sends the daemon an abort
 * for the run.
 */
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

// Why the daemon could not be reached, as a prompt or a chat tells it.
base::Error DialFailure(const base::Context& ctx, const PromptOptions& opts, const base::Error& error) {
  // This is the caller's context, not the ten-second one used to dial. A dial that merely ran out
  // of time therefore reads as a connection error, and an interrupt as a cancellation.
  if (ctx.Done()) return CancelledError(kCancelledByUser);
  if (error.Is(platform::ws::kPeerOfAnotherUser)) {
    return base::Wrapf(error, "connect to daemon {}: {}", opts.server_addr, error);
  }
  return base::Wrapf(error, "connect to daemon {}: {} (start it with `quorvane daemon start`)", opts.server_addr,
                     error);
}
}  // namespace

base::Status RunPrompt(const base::Context& ctx, const PromptOptions& opts, const std::string& prompt,
                       const WriteText& write) {
  // One limit covers the dial and create_session together: a dial that takes 7 seconds leaves 3
  // for the session. The stream runs on ctx itself, so this limit does not cut it off.
  auto [limited, release] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto client = DaemonClient::Dial(limited, opts.server_addr);
  if (!client) {
    release();
    return base::Fail(DialFailure(ctx, opts, client.error()));
  }
  auto& cli = **client;
  // The lambda is called on the spot so that every return in it still reaches Close and release
  // below. After a created session release runs twice, so it has to bear a second call.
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
    // Made here so that chat_message and a later abort_chat name the same run, for example
    // cli-1700000000000 at that Unix time in milliseconds.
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
                                             },
                                             .seen = opts.seen});
    // Both conditions are needed: a stream that finished before the interrupt keeps its success,
    // and one that failed while ctx was live keeps its own error.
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

base::Result<std::unique_ptr<ChatLink>> ChatLink::Open(const base::Context& ctx, const PromptOptions& opts) {
  auto [limited, release] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto client = DaemonClient::Dial(limited, opts.server_addr);
  if (!client) {
    release();
    return base::Fail(DialFailure(ctx, opts, client.error()));
  }
  base::Json create = base::Json::object();
  create["session_id"] = opts.session_id;
  if (!opts.workspace.empty()) create["workspace"] = opts.workspace;
  if (auto reply = (*client)->Request(limited, "create_session", create); !reply) {
    release();
    (*client)->Close();
    if (ctx.Done()) return base::Fail(CancelledError(kCancelledByUser));
    return base::Fail(reply.error());
  }
  release();
  std::unique_ptr<ChatLink> link(new ChatLink(std::move(*client), opts));
  // The reader holds a bare pointer to the link, so it starts only after construction, and the
  // destructor joins it before the members go.
  link->reader_.Spawn("read", [l = link.get()](const base::Context& c) { l->Read(c); });
  return link;
}

ChatLink::ChatLink(std::unique_ptr<DaemonClient> client, PromptOptions opts)
    : client_(std::move(client)), opts_(std::move(opts)) {}

// The reader uses client_ until Join returns, so Close has to come last. The reader may call the
// listener once more on its way out, so whatever the listener captured must still be alive here.
ChatLink::~ChatLink() {
  reader_.Cancel();
  reader_.Join();
  client_->Close();
}

void ChatLink::Read(const base::Context& ctx) {
  for (;;) {
    auto env = client_->Next(ctx);
    std::function<void()> tell;
    {
      std::lock_guard lock(mu_);
      if (env && *env) {
        arrived_.push_back(std::move(**env));
      } else {
        closed_ = true;
      }
      // Copied under the lock but called outside it: a listener that calls Closed or AnswerWaiting
      // locks mu_ again, which a std::mutex does not allow on one thread.
      tell = on_arrival_;
    }
    cv_.notify_all();
    if (tell) tell();
    if (!env || !*env) return;
  }
}

// Storing the listener and checking the queue under one lock loses no arrival: an envelope queued
// earlier shows in waiting, and one queued later finds the new listener in Read. The call below
// runs on the caller's thread, possibly while the reader makes its own.
void ChatLink::SetOnArrival(std::function<void()> fn) {
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    on_arrival_ = fn;
    waiting = !arrived_.empty() || closed_;
  }
  // What came before the listener did is told at once.
  if (fn && waiting) fn();
}

// Stays false while envelopes are still queued, so a caller that stops on true leaves none unread.
bool ChatLink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ && arrived_.empty();
}

base::Result<std::optional<base::Json>> ChatLink::Next(const base::Context& ctx) {
  // The end of ctx does not signal cv_ by itself, so this hook does. It locks mu_ so that the
  // wake-up cannot fall between the test of the condition and the sleep, which is also why it is
  // added and removed while mu_ is free.
  const uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.Done() || closed_ || !arrived_.empty(); });
  std::optional<base::Json> out;
  if (!arrived_.empty()) {
    out = std::move(arrived_.front());
    arrived_.pop_front();
  }
  lock.unlock();
  ctx.RemoveOnDone(hook);
  // With the queue empty, an ended context wins over a closed connection, so Prompt sees the
  // interrupt as a failure.
  if (!out && ctx.Done()) return base::Fail(*ctx.Err());
  return out;
}

// Holds mu_ just for each pop, so the reader can go on queueing while a question waits for its
// answer. Envelopes taken here are not put back, so a call during a prompt would take them from
// that prompt's stream.
bool ChatLink::AnswerWaiting(const WriteText& write) {
  bool answered = false;
  for (;;) {
    std::optional<base::Json> env;
    {
      std::lock_guard lock(mu_);
      if (arrived_.empty()) break;
      env = std::move(arrived_.front());
      arrived_.pop_front();
    }
    auto question = ApprovalOf(*env, opts_.session_id);
    if (!question) continue;
    if (!opts_.json && !opts_.jsonl) write("\n" + RenderApproval(*question, opts_.terminal));
    base::Json answer = opts_.approve ? opts_.approve(*question) : RefusalFor(*question);
    base::log::Dropped(client_->Send(question->id, "response", answer), "answer to the daemon");
    answered = true;
  }
  return answered;
}

base::Status ChatLink::Prompt(const base::Context& ctx, const std::string& prompt, const WriteText& write) {
  std::string id = client_->NextID();
  base::Json chat = base::Json::object();
  chat["content"] = prompt;
  chat["session_id"] = opts_.session_id;
  chat["via"] = "cli";
  if (!opts_.workspace.empty()) chat["workspace"] = opts_.workspace;
  const std::string run_id = fmt::format("cli-{}", base::UnixMilli());
  chat["run_id"] = run_id;
  if (auto sent = client_->Send(id, "chat_message", chat); !sent) return sent;
  auto streamed = StreamChat([&] { return Next(ctx); }, write, base::Json(id),
                             StreamOptions{.session_id = opts_.session_id,
                                           .json = opts_.json,
                                           .jsonl = opts_.jsonl,
                                           .terminal = opts_.terminal,
                                           .approve = opts_.approve,
                                           .respond = [&](const std::string& rid, const std::string& type,
                                                          const base::Json& payload) {
                                             return client_->Send(rid, type, payload);
                                           },
                                           .seen = opts_.seen});
  if (!streamed && ctx.Done()) {
    // Interrupted: the run ends on the daemon too (see RunPrompt).
    base::Json abort = base::Json::object();
    abort["session_id"] = opts_.session_id;
    abort["run_id"] = run_id;
    // The reader has its own context, so this connection outlives the end of ctx and can carry the
    // abort. It is sent without waiting for a reply.
    base::log::Dropped(client_->Send(client_->NextID(), "abort_chat", abort), "abort_chat after an interrupt");
    return base::Fail(CancelledError(kCancelledByUser));
  }
  return streamed;
}

}  // namespace quorvane::tui
