/*
 * Keeps a Discord gateway session alive across connections. Open starts a reader task and waits
 * until the first connection is ready or has failed, which ReportFirst signals. The reader's loop,
 * Run, calls Serve once per connection: it dials, waits for the hello, starts the heartbeat,
 * identifies or resumes, and hands events to the handler until reading fails. The Outcome it
 * returns tells Run whether to resume, identify anew or stop. The session id, resume address and
 * last sequence number outlive a connection, and mu guards the state shared by the reader, Open
 * and Shutdown.
 */
#include "discord/gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"

namespace quorvane::discord {

using base::Json;
using namespace std::chrono_literals;

namespace {

// Opcodes of Discord's gateway protocol; the numbers are fixed by the server and can't be
// reordered.
enum Op : int64_t {
  kDispatch = 0,
  kHeartbeat = 1,
  kIdentify = 2,
  kResume = 6,
  kReconnect = 7,
  kInvalidSession = 9,
  kHello = 10,
  kHeartbeatAck = 11,
};

// A close of our own that keeps the session resumable (1000 and 1001 end it).
constexpr uint16_t kCloseResumable = 4000;
constexpr uint16_t kCloseNormal = 1000;
constexpr int64_t kMaxHeartbeatMs = 10 * 60 * 1000;

#if defined(_WIN32)
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "linux";
#endif

// Uniform in [0, 1). Each thread has its own generator, so no lock is needed.
double Jitter() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// What ended one connection.
enum class Next {
  kResume,    // reconnect and resume when a session exists
  kIdentify,  // reconnect and identify anew
  kFatal,     // stop: Failure() says why
  kStop,      // Close, or the context ended
};

// The defaults describe a plain lost connection: try again, resuming if there is a session.
struct Outcome {
  Next next = Next::kResume;
  bool ready = false;  // the connection reached READY or RESUMED
  base::Error error;
};

}  // namespace

// Codes after which a retry with the same token and intents would be refused again, such as 4004
// for a bad token. 4009, a timed-out session, isn't one: a new identify cures it.
bool IsFatalClose(uint16_t code) { return code == 4004 || (code >= 4010 && code <= 4014); }

namespace detail {

std::string GatewayConnectURL(std::string_view url) {
  std::string out(url);
  if (size_t q = out.find('?'); q != std::string::npos) out.resize(q);
  if (out.find("://") != std::string::npos && out.find('/', out.find("://") + 3) == std::string::npos) out += "/";
  return out + "?v=10&encoding=json";
}

}  // namespace detail

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  GatewayOptions options;
  GatewayHandler* handler = nullptr;
  GatewayDialer* dialer = nullptr;
  std::function<base::Result<std::string>(const base::Context&)> address;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<GatewaySocket> socket;  // the connection being served
  bool closing = false;
  bool open = false;
  bool first_done = false;  // the first connection reached READY or failed
  std::optional<base::Error> first_error;
  std::optional<base::Error> failure;  // a fatal close after Open
  std::unique_ptr<base::TaskGroup> tasks;

  // The session, kept across connections for resuming.
  std::string session_id;
  std::string resume_url;
  // Atomic because the heartbeat task reads it while the reader writes it; -1 means no event yet,
  // which SeqValue sends as null.
  std::atomic<int64_t> seq{-1};

  // Only the first call after an Open counts. Later connections report here too and are ignored.
  void ReportFirst(std::optional<base::Error> err) {
    std::lock_guard lock(mu);
    if (first_done) return;
    first_done = true;
    first_error = std::move(err);
    cv.notify_all();
  }

  Json SeqValue() const {
    int64_t s = seq.load();
    return s < 0 ? Json() : Json(s);
  }

  // The reader and the heartbeat task both send through this, so a socket must bear Send calls
  // from two tasks at once.
  base::Status SendOp(GatewaySocket& sock, int64_t op, Json d) const {
    return sock.Send(base::json::Dump(Json{{"op", op}, {"d", std::move(d)}}));
  }

  // One connection, from dialing to its end.
  Outcome Serve(const base::Context& ctx, bool resume) {
    Outcome out;
    std::string url;
    {
      std::lock_guard lock(mu);
      // Resuming needs both the session id and the address that came with it; if either is
      // missing, the connection identifies anew at the general address.
      if (resume && !session_id.empty() && !resume_url.empty()) url = detail::GatewayConnectURL(resume_url);
    }
    const bool resuming = !url.empty();
    if (!resuming) {
      auto addr = address(ctx);
      if (!addr) {
        out.error = addr.error();
        return out;
      }
      url = detail::GatewayConnectURL(*addr);
    }
    auto dialed = dialer->Dial(ctx, url);
    if (!dialed) {
      out.error = base::Error::Wrap("discord gateway: connect", dialed.error());
      return out;
    }
    std::shared_ptr<GatewaySocket> sock = std::move(*dialed);
    {
      // Checking closing and publishing the socket share one lock, so Shutdown can't slip in
      // between and leave this connection unclosed.
      std::lock_guard lock(mu);
      if (closing) {
        sock->Close(kCloseNormal);
        out.next = Next::kStop;
        return out;
      }
      socket = sock;
    }
    // Close (the only end of the run's context) closes this connection normally: it
    // finds it in `socket`, or sees `closing` above.

    base::TaskGroup beats("discord heartbeat", ctx);
    // Starts true so that the first heartbeat isn't taken for a missed acknowledgement.
    std::atomic<bool> acked{true};
    // What the server asked for by message. Once intent_set is true it outranks the close code,
    // which then only reflects our own close.
    Next intent = Next::kResume;
    bool intent_set = false;
    auto lost = [&](std::string why) {
      if (!intent_set) out.error = base::Error(std::move(why));
    };

    auto hello = sock->Read();
    int64_t interval_ms = 0;
    if (hello) {
      auto doc = base::json::Parse(*hello);
      if (doc && base::json::GetInt(*doc, "op", -1) == kHello) {
        interval_ms = base::json::GetInt(base::json::Find(*doc, "d") ? (*doc)["d"] : Json(), "heartbeat_interval");
        // Discord asks for about 41 s; an absurd interval from a broken server is capped.
        interval_ms = std::min<int64_t>(interval_ms, kMaxHeartbeatMs);
      }
    }
    // Zero stands for three cases: the read failed, the first message was no hello, or it had no
    // usable interval. The heartbeat hasn't started yet, so there is nothing to join.
    if (interval_ms <= 0) {
      if (!hello) {
        out.error = CloseError(*sock, hello.error());
        if (IsFatalClose(sock->CloseCode())) out.next = Next::kFatal;
      } else {
        out.error = base::Error("discord gateway: no hello from the server");
      }
      sock->Close(kCloseResumable);
      return Finish(ctx, sock, out);
    }

    // The first beat waits a random part of the interval, so that many clients reconnecting
    // together don't beat in step: 41000 ms with a jitter of 0.5 waits 20500 ms. The task refers
    // to locals of Serve, so it must be joined before Serve returns.
    beats.Spawn("heartbeat", [&, sock, interval = std::chrono::milliseconds(interval_ms)](const base::Context& c) {
      if (base::SleepContext(c, std::chrono::duration_cast<std::chrono::milliseconds>(interval * Jitter()))) {
        for (;;) {
          // One exchange reads whether the last beat was acknowledged and marks the coming one as
          // open. If it wasn't, the connection is dead though still open; closing it makes the
          // reader's Read fail, and the session is resumed.
          if (!acked.exchange(false)) {
            base::log::Printf("Discord gateway: heartbeat not acknowledged; reconnecting");
            sock->Close(kCloseResumable);
            return;
          }
          if (!SendOp(*sock, kHeartbeat, SeqValue())) return;
          if (!base::SleepContext(c, interval)) return;
        }
      }
    });

    base::Status sent;
    if (resuming) {
      std::string id;
      {
        std::lock_guard lock(mu);
        id = session_id;
      }
      // The sequence number tells Discord where to start replaying missed events.
      sent = SendOp(*sock, kResume, {{"token", options.token}, {"session_id", id}, {"seq", SeqValue()}});
    } else {
      sent = SendOp(*sock, kIdentify,
                    {{"token", options.token},
                     {"intents", options.intents},
                     {"properties", {{"os", kOS}, {"browser", "quorvane"}, {"device", "quorvane"}}}});
    }
    if (!sent) {
      out.error = base::Error::Wrap("discord gateway", sent.error());
      sock->Close(kCloseResumable);
      beats.Cancel();
      beats.Join();
      return Finish(ctx, sock, out);
    }

    // The loop ends only when Read fails. Branches that want to leave close the socket and let the
    // next Read end it.
    for (;;) {
      auto msg = sock->Read();
      if (!msg) {
        const uint16_t code = sock->CloseCode();
        if (intent_set) break;
        if (IsFatalClose(code)) {
          out.next = Next::kFatal;
        } else if (code == 4007 || code == 4009) {
          // With these codes Discord has given up the session, so a resume would be refused.
          out.next = Next::kIdentify;
        }
        out.error = CloseError(*sock, msg.error());
        break;
      }
      auto doc = base::json::Parse(*msg);
      // A message that can't be read is skipped; it doesn't cost the connection.
      if (!doc || !doc->is_object()) continue;
      const int64_t op = base::json::GetInt(*doc, "op", -1);
      const Json* d = base::json::Find(*doc, "d");
      switch (op) {
        case kDispatch: {
          // Stored before the handler runs, so the next heartbeat or resume counts this event as
          // received. A null number leaves the old one.
          if (const Json* s = base::json::Find(*doc, "s"); s && s->is_number_integer()) seq = s->get<int64_t>();
          const std::string type = base::json::GetString(*doc, "t");
          const Json data = d ? *d : Json();
          if (type == "READY") {
            std::lock_guard lock(mu);
            session_id = base::json::GetString(data, "session_id");
            resume_url = base::json::GetString(data, "resume_gateway_url");
          }
          if (type == "READY" || type == "RESUMED") {
            out.ready = true;
            // Wakes Open before the handler sees the event, so Open may return while READY is
            // still being handled.
            ReportFirst(std::nullopt);
          }
          // Runs on the reader: a handler that blocks also holds up the acknowledgements, and
          // beyond a heartbeat interval that looks like a dead connection.
          if (handler && !type.empty()) handler->OnEvent(type, data);
          break;
        }
        case kHeartbeat:
          base::log::Dropped(SendOp(*sock, kHeartbeat, SeqValue()), "Discord gateway: heartbeat");
          break;
        case kHeartbeatAck:
          acked = true;
          break;
        case kReconnect:
          base::log::Printf("Discord gateway: the server asked for a reconnect");
          intent = Next::kResume;
          intent_set = true;
          sock->Close(kCloseResumable);
          break;
        case kInvalidSession: {
          // Only a literal true allows a resume; a missing or odd value means identifying anew.
          const bool resumable = d && d->is_boolean() && d->get<bool>();
          base::log::Printf("Discord gateway: session invalidated ({})", resumable ? "resumable" : "identifying anew");
          if (!resumable) {
            std::lock_guard lock(mu);
            session_id.clear();
            resume_url.clear();
            seq = -1;
          }
          intent = resumable ? Next::kResume : Next::kIdentify;
          intent_set = true;
          lost("discord gateway: session invalidated");
          sock->Close(kCloseResumable);
          break;
        }
        default:
          break;
      }
    }
    if (intent_set) {
      out.next = intent;
      if (out.error.message().empty()) out.error = base::Error("discord gateway: reconnect requested");
    }
    // The heartbeat must be over before acked and the other locals it refers to go away.
    beats.Cancel();
    beats.Join();
    return Finish(ctx, sock, out);
  }

  // Prefers the server's close code and reason, as in "discord gateway: closed 4004 Authentication
  // failed", and falls back to the read error when no code came.
  static base::Error CloseError(const GatewaySocket& sock, const base::Error& read_error) {
    if (uint16_t code = sock.CloseCode(); code != 0) {
      std::string reason = sock.CloseReason();
      return base::Errorf("discord gateway: closed {}{}", code, reason.empty() ? "" : " " + reason);
    }
    return base::Error::Wrap("discord gateway", read_error);
  }

  // Common end of a connection that was dialed. A shutdown or ended context overrides every other
  // outcome, even a fatal one, so closing on purpose is never reported as a failure.
  Outcome Finish(const base::Context& ctx, const std::shared_ptr<GatewaySocket>& sock, Outcome out) {
    std::lock_guard lock(mu);
    if (socket == sock) socket.reset();
    if (closing || ctx.Done()) out.next = Next::kStop;
    if (out.next == Next::kIdentify) {
      session_id.clear();
      resume_url.clear();
      seq = -1;
    }
    return out;
  }

  void Run(const base::Context& ctx) {
    auto backoff = options.first_backoff;
    bool ever_ready = false;
    bool resume = false;
    while (!ctx.Done()) {
      Outcome out = Serve(ctx, resume);
      if (out.next == Next::kStop) break;
      // Until one connection has been ready, a single failure ends the run and becomes the error
      // of Open. Retrying starts only after that.
      if (!ever_ready && !out.ready) {
        ReportFirst(out.error.message().empty() ? base::Error("discord gateway: connection lost") : out.error);
        break;
      }
      ever_ready = true;
      if (out.next == Next::kFatal) {
        base::log::Printf("Discord gateway stopped: {}", out.error.message());
        // The reason and the closed state change under one lock, so whoever sees IsOpen false
        // after a fatal close also finds Failure set.
        std::lock_guard lock(mu);
        failure = out.error;
        open = false;
        break;
      }
      resume = out.next == Next::kResume;
      // With a first wait of 1 s and a limit of 30 s, a dropped ready connection waits 1 s; failed
      // attempts after it wait 1, 2, 4, 8, 16 and then 30 s. The next ready connection starts
      // over.
      if (out.ready) backoff = options.first_backoff;
      base::log::Printf("Discord gateway: {}; reconnecting in {}", out.error.message(), base::FormatDuration(backoff));
      if (!base::SleepContext(ctx, backoff)) break;
      if (!out.ready) backoff = std::min(backoff * 2, options.max_backoff);
    }
    std::lock_guard lock(mu);
    open = false;
  }

  // Can be called repeatedly: socket and tasks are taken under the lock, so a second call finds no
  // tasks to join. It must not run on the reader, for example from OnEvent, because Join waits for
  // that task.
  void Shutdown() {
    std::unique_ptr<base::TaskGroup> group;
    std::shared_ptr<GatewaySocket> open_socket;
    {
      std::lock_guard lock(mu);
      closing = true;
      open_socket = socket;
      group = std::move(tasks);
    }
    // The closing handshake may take a moment: not under the lock.
    if (open_socket) open_socket->Close(kCloseNormal);
    if (group) {
      group->Cancel();
      group->Join();
    }
    std::lock_guard lock(mu);
    // Reset so that a later Open can connect again.
    closing = false;
    open = false;
  }
};

// Handler and dialer are kept as plain pointers, so both must outlive the gateway.
Gateway::Gateway(GatewayOptions options, GatewayHandler* handler, GatewayDialer* dialer,
                 std::function<base::Result<std::string>(const base::Context&)> address)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = handler;
  impl_->dialer = dialer;
  impl_->address = std::move(address);
}

Gateway::~Gateway() { Close(); }

base::Status Gateway::Open(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->open) return base::Ok();
  }
  impl_->Shutdown();  // what is left of a gateway that stopped on its own
  {
    std::lock_guard lock(impl_->mu);
    // Everything of the previous run goes, so a new Open identifies instead of resuming.
    impl_->first_done = false;
    impl_->first_error.reset();
    impl_->failure.reset();
    impl_->session_id.clear();
    impl_->resume_url.clear();
    impl_->seq = -1;
    // The context bounds the opening only: once open, the gateway runs until Close.
    impl_->tasks = std::make_unique<base::TaskGroup>("discord gateway");
    impl_->tasks->Spawn("reader", [impl = impl_.get()](const base::Context& c) { impl->Run(c); });
  }
  // Taking the lock before notifying keeps the wake-up from falling between the waiter's check and
  // its sleep. The shared pointer keeps the state alive for the callback.
  const uint64_t id = ctx.OnDone([impl = impl_] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  std::optional<base::Error> err;
  {
    std::unique_lock lock(impl_->mu);
    bool done = impl_->cv.wait_for(lock, impl_->options.open_timeout, [&] { return impl_->first_done || ctx.Done(); });
    // A reported result is looked at first, so a connection that became ready just as the context
    // ended still counts.
    if (impl_->first_done) {
      err = impl_->first_error;
    } else if (ctx.Done()) {
      err = ctx.Err();
    } else if (!done) {
      err = base::Error(
          fmt::format("discord gateway: no READY within {}", base::FormatDuration(impl_->options.open_timeout)));
    }
    if (!err) impl_->open = true;
  }
  ctx.RemoveOnDone(id);
  if (err) {
    // Stops the reader, which after a time-out or an ended context may still be connecting.
    impl_->Shutdown();
    return base::Fail(*err);
  }
  return base::Ok();
}

void Gateway::Close() { impl_->Shutdown(); }

// Stays true while Run is reconnecting; only a fatal close, the end of the run or Shutdown makes
// it false.
bool Gateway::IsOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Set only by a fatal close after the gateway was once ready. It outlasts Close until the next
// Open, so the reason can still be read afterwards.
std::optional<base::Error> Gateway::Failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

}  // namespace quorvane::discord
