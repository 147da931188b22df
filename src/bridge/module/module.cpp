// The bridge module's entry point: a link over bridge::Client, translating between the
// link's plain records and the schema's messages. Only this function is exported.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bridge/client.hpp"
#include "bridge/link/link.hpp"
#include "bridge/proto/bridge.pb.h"

namespace quorvane::bridge {
namespace {

namespace pb = ::bridge;

// Wraps the bridge client as a Link: Next pops schema events from the client's incoming queue and
// flattens them to plain records, while Send builds a schema event from a plain record. Failures
// are reduced to their text. Run and Next share one cancellable context, which Close cancels. The
// exported function sets up logging and checks the address before it makes a link.
Envelope FromProto(const pb::Envelope& e) {
  return Envelope{.event_id = e.event_id(),
                  .session_id = e.session_id(),
                  .platform = e.platform(),
                  .chat_id = e.chat_id(),
                  .channel_id = e.channel_id(),
                  .user_id = e.user_id(),
                  .thread_id = e.thread_id(),
                  .correlation_id = e.correlation_id()};
}

void ToProto(const Envelope& e, pb::Envelope& out) {
  out.set_event_id(e.event_id);
  out.set_session_id(e.session_id);
  out.set_platform(e.platform);
  out.set_chat_id(e.chat_id);
  out.set_channel_id(e.channel_id);
  out.set_user_id(e.user_id);
  out.set_thread_id(e.thread_id);
  out.set_correlation_id(e.correlation_id);
}

// Fills only the fields of the payload that is set; the others keep their defaults. A payload
// without a case here, or none at all, still comes out, as kOther with just its session id.
InboundEvent FromProto(const pb::BridgeEvent& ev) {
  InboundEvent out{.session_id = ev.session_id()};
  switch (ev.payload_case()) {
    case pb::BridgeEvent::kInboundMessage: {
      const auto& m = ev.inbound_message();
      out.kind = InboundEvent::Kind::kInboundMessage;
      // Leaves the envelope as nullopt when none was sent, so callers can tell that from one with
      // empty fields.
      if (m.has_envelope()) out.envelope = FromProto(m.envelope());
      out.text = m.text();
      out.callback_data = m.callback_data();
      break;
    }
    case pb::BridgeEvent::kIncomingMessage: {
      const auto& m = ev.incoming_message();
      out.kind = InboundEvent::Kind::kIncomingMessage;
      out.chat_id = m.chat_id();
      out.body = m.body();
      out.platform = m.platform();
      break;
    }
    case pb::BridgeEvent::kSessionControl: {
      const auto& m = ev.session_control();
      out.kind = InboundEvent::Kind::kSessionControl;
      if (m.has_envelope()) out.envelope = FromProto(m.envelope());
      out.target_session_id = m.target_session_id();
      out.body = m.body();
      break;
    }
    default:
      break;
  }
  return out;
}

class ClientLink final : public Link {
 public:
  explicit ClientLink(const LinkOptions& o)
      : client_(o.cloud_url, o.session_id, ClientOptions{.incoming_capacity = o.incoming_capacity}) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  // Run and Next use the members destroyed here, so they must have returned by the time the link
  // is deleted.
  ~ClientLink() override { Close(); }

  void Run() override { client_.Run(ctx_); }

  std::optional<InboundEvent> Next() override {
    auto ev = client_.Incoming().Pop(ctx_);
    if (!ev) return std::nullopt;
    return FromProto(*ev);
  }

  std::string Send(const OutboundText& m) override {
    pb::BridgeEvent ev;
    ev.set_session_id(m.session_id);
    // Taking the mutable pointer selects this payload. The envelope below likewise counts as
    // present even if all its fields are empty.
    auto* out = ev.mutable_outbound_message();
    ToProto(m.envelope, *out->mutable_envelope());
    out->set_text(m.text);
    out->set_parse_mode(m.parse_mode);
    auto st = client_.Send(ev);
    return st ? std::string() : st.error().message();
  }

  std::string AckEvent(const std::string& event_id, const std::string& status, const std::string& error) override {
    auto st = client_.AckEvent(event_id, status, error);
    return st ? std::string() : st.error().message();
  }

  // Also runs from the destructor, so after an explicit Close both calls are made a second time.
  void Close() override {
    cancel_();
    client_.Close();
  }

 private:
  Client client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace
}  // namespace quorvane::bridge

// C linkage keeps the symbol's name unmangled, so it matches kModuleEntry; the parameters must
// stay in step with ModuleEntry.
extern "C" __attribute__((visibility("default"))) quorvane::bridge::Link* quorvane_bridge_open_v1(
    const quorvane::bridge::ModuleArgs& args, std::string& error) {
  namespace log = quorvane::base::log;
  // Comes first so that log lines from the steps below already reach the program's logger.
  log::UseForward(args.log);
  log::SetDebug(args.debug);
  if (auto st = quorvane::bridge::detail::CheckAddress(args.options.cloud_url); !st) {
    error = st.error().message();
    return nullptr;
  }
  // The caller owns the link. Its code, destructor included, lives in this module, which must stay
  // loaded until the link is deleted.
  return new quorvane::bridge::ClientLink(args.options);
}
