/*
 * Builds each connection from the bottom up (WebSocket, multiplexer session, one stream, gRPC
 * channel) and makes it current only once the handshake and the event stream have succeeded. A
 * listening task then moves events from the gRPC reader into a queue that belongs to the client
 * rather than the connection, so unread events survive a reconnect. Send and AckEvent call through
 * whichever connection is current. Shutdown cancels the calls, joins the listener and then frees
 * the layers from the top down. Run repeats start, wait and close until its context ends.
 */
#include "bridge/client.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "bridge/context_waker.hpp"
#include "bridge/proto/bridge.grpc.pb.h"
#include "bridge/proto/bridge.pb.h"
#include "bridge/stream_link.hpp"
#include "bridge/websocket_rwc.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/websocket_conn.hpp"

namespace quorvane::bridge {

namespace pb = ::bridge;

// ---- EventQueue

bool EventQueue::Push(const base::Context& ctx, EventPtr ev) {
  {
    // Declared before the lock, so on leaving the block the lock is released first and the hook
    // removed afterwards, without holding the mutex a running callback may be waiting for.
    ContextWaker waker(ctx, st_, st_->mu, st_->cv);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->items.size() < capacity_ || waker.ended(); });
    if (waker.ended()) return false;
    st_->items.push_back(std::move(ev));
  }
  // Producers and consumers wait on the same condition variable; notifying just one could wake
  // another producer and leave the consumer asleep.
  st_->cv.notify_all();
  return true;
}

EventPtr EventQueue::Pop(const base::Context& ctx) {
  EventPtr ev;
  {
    ContextWaker waker(ctx, st_, st_->mu, st_->cv);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->items.empty() || waker.ended(); });
    // An ended context wins over queued events: they stay in the queue for a later Pop with a live
    // context.
    if (waker.ended()) return nullptr;
    ev = std::move(st_->items.front());
    st_->items.pop_front();
  }
  st_->cv.notify_all();
  return ev;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

// ---- addresses

namespace detail {

std::string DisplayAddress(std::string_view url) {
  auto a = platform::http::ParseAddress(url);
  if (!a) return "(invalid address)";
  return a->scheme + "://" + a->host_port + a->path;
}

base::Status CheckAddress(std::string_view url) {
  auto a = platform::http::ParseAddress(url);
  if (!a) return base::Fail(a.error());
  if (a->scheme == "wss") return base::Ok();
  if (a->scheme != "ws") return base::Fail(base::Errorf("unsupported scheme \"{}\" (want wss)", a->scheme));
  if (!platform::http::IsLoopbackHost(a->host)) {
    // Quotes the host and port instead of the whole address, whose user info or query could hold
    // secrets.
    return base::Fail(base::Errorf("refusing ws://{}: the bridge secret and token would travel unencrypted; use wss://",
                                   a->host_port));
  }
  return base::Ok();
}

}  // namespace detail

namespace {

// These spellings, and the message layout in RpcError, are those of Go's gRPC status errors, for
// example "Canceled" with one l.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Also covers numbers outside the enum, which a server may send.
    default: return "Unknown";
  }
}

base::Error RpcError(const grpc::Status& s) {
  return base::Errorf("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A call's client context: the connection's metadata, cancelled when the connection's
// context ends. The callback holds the context, so it outlives a late cancellation.
class CallContext {
 public:
  // A gRPC ClientContext serves a single call, so every call makes its own CallContext. Metadata
  // must be added before the call starts. If ctx has already ended, the callback runs at once and
  // gRPC cancels the call as it begins.
  CallContext(const base::Context& ctx, const Metadata& md) : ctx_(ctx), cc_(std::make_shared<grpc::ClientContext>()) {
    for (const auto& [k, v] : md) cc_->AddMetadata(k, v);
    hook_ = ctx_.OnDone([cc = cc_] { cc->TryCancel(); });
  }
  ~CallContext() { ctx_.RemoveOnDone(hook_); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return cc_.get(); }
  void Cancel() { cc_->TryCancel(); }

 private:
  base::Context ctx_;
  std::shared_ptr<grpc::ClientContext> cc_;
  uint64_t hook_ = 0;
};

}  // namespace

// ---- one connection

struct Client::Connection {
  // Declared roughly from the lowest layer up; Shut releases them the other way round, since each
  // layer uses the one below it.
  std::unique_ptr<yamux::Session> session;
  std::unique_ptr<StreamLink> link;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::BridgeService::Stub> bridge_client;
  std::unique_ptr<pb::ChatService::Stub> chat_client;
  std::unique_ptr<pb::STTService::Stub> stt_client;  // made with the others, never called
  // The context of every call of this connection (rpcCtx): a child of Start's context
  // that Close ends.
  base::Context rpc_ctx;
  base::CancelFunc cancel_rpc;
  Metadata metadata;
  std::unique_ptr<CallContext> stream_call;
  std::unique_ptr<grpc::ClientReader<pb::BridgeEvent>> event_stream;
  base::TaskGroup tasks{"bridge listener"};

  // streamDone: set once by the listening task.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> stream_done;

  // Receives events until the stream ends; each waits for room in the queue.
  void Listen(EventQueue& incoming) {
    while (true) {
      // Each read gets a new event because the queue hands the pointer on to consumers; reusing
      // one object would overwrite an event still being read.
      auto ev = std::make_shared<pb::BridgeEvent>();
      if (!event_stream->Read(ev.get())) break;
      if (!incoming.Push(rpc_ctx, std::move(ev))) {
        stream_call->Cancel();
        pb::BridgeEvent drain;
        // Finish expects the messages to have been read to the end; the cancellation above makes
        // this loop stop soon.
        while (event_stream->Read(&drain)) {
        }
        break;
      }
    }
    grpc::Status s = event_stream->Finish();
    // A clean end is stored as an error value too, so stream_done is set however the stream
    // finished.
    base::Error err = s.ok() ? base::Error("stream ended") : RpcError(s);
    base::log::Printf("Bridge stream closed: {}", err);
    {
      // Set under the lock, so WaitStreamEnd cannot test the flag, miss this change and then sleep
      // through the notification.
      std::lock_guard lock(mu);
      stream_done = err;
    }
    cv.notify_all();
  }

  // Closes the event stream, the RPC connection and the session, in that order.
  void Shut() {
    // Ending the context frees a listener waiting for room in the queue, and cancelling the call
    // frees one blocked in Read; without both, Join could wait forever.
    cancel_rpc();
    if (stream_call) stream_call->Cancel();
    tasks.Join();
    // Only after the join, since Listen uses these members until it returns. The reader goes
    // before the context it was started with.
    event_stream.reset();
    stream_call.reset();
    bridge_client.reset();
    chat_client.reset();
    stt_client.reset();
    channel.reset();
    link.reset();
    if (session) session->Close();
    session.reset();
  }
};

// The queue's capacity is read from opts_, not from the moved-from parameter; this works because
// opts_ is declared before incoming_ in the class.
Client::Client(std::string cloud_url, std::string session_id, ClientOptions opts)
    : cloud_url_(std::move(cloud_url)),
      session_id_(std::move(session_id)),
      opts_(std::move(opts)),
      incoming_(opts_.incoming_capacity) {}

// The listening task holds a pointer to this client and pushes into incoming_, so it must be
// joined before the members are destroyed.
Client::~Client() { Close(); }

// May return null. The copy keeps the mutex and condition variable that WaitStreamEnd sleeps on
// alive after conn_ has been replaced.
std::shared_ptr<Client::Connection> Client::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

base::Status Client::Start(const base::Context& ctx) {
  // Held through the dial and the handshake, so a Close from another thread waits for them. mu_ is
  // taken only for the swap at the end, always after start_mu_.
  std::lock_guard start_lock(start_mu_);
  if (auto st = detail::CheckAddress(cloud_url_); !st) return st;
  base::log::Printf("Connecting to Quorvane Cloud at {}...", detail::DisplayAddress(cloud_url_));

  auto ws = platform::ws::Conn::Dial(ctx, cloud_url_, {.handshake_timeout = opts_.dial_timeout});
  if (!ws) return base::Fail(base::Error::Wrap("websocket dial", ws.error()));

  auto conn = std::make_shared<Connection>();
  // From here on, a failure closes whatever was opened.
  auto fail = [&](base::Error e) -> base::Status {
    conn->Shut();
    return base::Fail(std::move(e));
  };
  conn->session = yamux::Session::Start(yamux::Role::kClient, std::make_unique<WebSocketRWC>(std::move(*ws)), opts_.mux);
  auto stream = conn->session->Open();
  if (!stream) return fail(base::Error::Wrap("yamux client", stream.error()));
  auto link = StreamLink::Start(std::move(*stream));
  if (!link) return fail(base::Error::Wrap("grpc dial", link.error()));
  conn->link = std::move(*link);
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default limit of 4 MB on a received message.
  args.SetMaxReceiveMessageSize(-1);
  // The channel runs over a descriptor supplied by the link and adds no encryption; that is left
  // to the WebSocket layer, which is why CheckAddress comes first.
  conn->channel = grpc::CreateCustomInsecureChannelFromFd("", conn->link->TakePeerFd(), args);
  if (!conn->channel) return fail(base::Error("grpc dial: no channel"));
  conn->bridge_client = pb::BridgeService::NewStub(conn->channel);
  conn->chat_client = pb::ChatService::NewStub(conn->channel);
  conn->stt_client = pb::STTService::NewStub(conn->channel);

  const std::string secret = platform::env::Get("QUORVANE_BRIDGE_SECRET");
  conn->metadata = {{"x-bridge-secret", secret}, {"x-quorvane-session-id", session_id_}};
  if (std::string token = platform::env::Get("ZIDIRO_ACCESS_TOKEN"); !token.empty()) {
    conn->metadata.emplace_back("authorization", "Bearer " + token);
  }
  std::tie(conn->rpc_ctx, conn->cancel_rpc) = base::WithCancel(ctx);

  pb::HandshakeRequest req;
  req.set_session_id(session_id_);
  req.set_version(kVersion);
  req.set_secret(secret);
  pb::HandshakeResponse resp;
  {
    CallContext call(conn->rpc_ctx, conn->metadata);
    // The deadline belongs to this call alone; the event stream gets a context without one because
    // it has to stay open.
    call.get()->set_deadline(std::chrono::system_clock::now() + opts_.handshake_timeout);
    grpc::Status s = conn->bridge_client->Handshake(call.get(), req, &resp);
    if (!s.ok()) return fail(base::Error::Wrap("handshake failed", RpcError(s)));
  }
  // The call can succeed and still carry a refusal, so the server's answer is checked apart from
  // the RPC status.
  if (!resp.success()) return fail(base::Errorf("handshake rejected: {}", resp.message()));
  base::log::Printf("Cloud Bridge Handshake successful: {}", resp.message());

  conn->stream_call = std::make_unique<CallContext>(conn->rpc_ctx, conn->metadata);
  conn->event_stream = conn->chat_client->StreamEvents(conn->stream_call->get(), pb::Empty());
  if (!conn->event_stream) return fail(base::Error("stream events failed: no stream"));
  // A shared pointer captured by the connection's own task would keep the connection alive through
  // itself. The raw pointer stays valid after conn is moved below, and Shut joins the task.
  Connection* raw = conn.get();
  conn->tasks.Spawn("listen", [raw, this](const base::Context&) { raw->Listen(incoming_); });

  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, std::move(conn));
  }
  // The previous connection is shut only after its successor is in place, so a failed Start leaves
  // it running. Shut joins a task, so it runs outside mu_ to keep Current from blocking.
  if (old) old->Shut();
  return base::Ok();
}

bool Client::WaitStreamEnd(const base::Context& ctx) {
  auto conn = Current();
  if (!conn) return !ctx.Done();  // closed meanwhile: as good as ended
  ContextWaker waker(ctx, conn, conn->mu, conn->cv);
  std::unique_lock lock(conn->mu);
  conn->cv.wait(lock, [&] { return conn->stream_done.has_value() || waker.ended(); });
  // When the stream and the context have both ended, the context counts and the result is false.
  return !waker.ended();
}

void Client::Run(const base::Context& ctx) {
  using std::chrono::milliseconds;
  milliseconds pause{1000};
  while (true) {
    if (auto st = Start(ctx); !st) {
      if (ctx.Done()) break;
      base::log::Printf("Cloud bridge connection failed: {}", st.error());
    } else {
      if (!WaitStreamEnd(ctx)) break;
      // Done before the pause, so Send and AckEvent report "not connected" meanwhile instead of
      // using a dead stream.
      Close();
      pause = milliseconds{1000};
    }
    const bool waited = opts_.pauser ? opts_.pauser->Pause(ctx, pause) : !ctx.WaitFor(pause);
    if (!waited || ctx.Done()) break;
    // The limit is tested before doubling: 16 s is below 30 s and becomes 32 s, which then stays.
    // After a stream end the pause is 1 s and doubles here, so if the next Start fails the wait is
    // 2 s.
    if (pause < milliseconds{30'000}) pause *= 2;
  }
  Close();
}

base::Status Client::Send(const pb::BridgeEvent& event) {
  const bool outgoing = event.payload_case() == pb::BridgeEvent::kOutgoingMessage;
  if (!outgoing && event.payload_case() != pb::BridgeEvent::kOutboundMessage) {
    return base::Fail("direct send of event type not implemented via ChatService yet");
  }
  auto conn = Current();
  if (!conn) return base::Fail("cloud bridge: not connected");
  // No deadline is set, so the call blocks until it is answered, fails or the connection's context
  // ends.
  CallContext call(conn->rpc_ctx, conn->metadata);
  pb::MessageResponse resp;
  grpc::Status s = outgoing ? conn->chat_client->SendMessage(call.get(), event.outgoing_message(), &resp)
                            : conn->chat_client->SendOutbound(call.get(), event.outbound_message(), &resp);
  if (!s.ok()) return base::Fail(RpcError(s));
  return base::Ok();
}

base::Status Client::AckEvent(std::string_view event_id, std::string_view status, std::string_view error) {
  if (event_id.empty()) return base::Ok();
  auto conn = Current();
  if (!conn) return base::Fail("cloud bridge: not connected");
  pb::DeliveryAck ack;
  ack.set_event_id(std::string(event_id));
  ack.set_status(std::string(status));
  ack.set_error(std::string(error));
  CallContext call(conn->rpc_ctx, conn->metadata);
  pb::MessageResponse resp;
  grpc::Status s = conn->chat_client->AckEvent(call.get(), ack, &resp);
  if (!s.ok()) return base::Fail(RpcError(s));
  return base::Ok();
}

void Client::Close() {
  // Must not be called from the listening task, because Shut joins it. A second Close finds no
  // connection and does nothing.
  std::lock_guard start_lock(start_mu_);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::exchange(conn_, nullptr);
  }
  if (conn) conn->Shut();
}

}  // namespace quorvane::bridge
