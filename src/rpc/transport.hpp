// The seam between a peer and the code that serves it: a Transport sends RPCMessage
// envelopes and runs a read loop that hands each incoming one to a handler. JSON lines
// over a pair of descriptors (line_transport.hpp) serve the stdio sidecar and host; an
// in-memory pair (memory_transport.hpp) serves tests; other wires fit the same shape.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace quorvane::rpc {

// Receives each incoming message in order: the decoded envelope, or, for a malformed
// one, the decoder's error, whose text names the bad field ("type: expected string").
using Handler = std::function<void(base::Result<protocol::RPCMessage> message)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one envelope as one unit; callable from several threads at once, and units
  // of different threads never mix.
  [[nodiscard]] base::Status Send(const protocol::RPCMessage& msg);
  // Sends the JSON text of one envelope that the caller encoded itself.
  [[nodiscard]] virtual base::Status SendText(std::string_view json) = 0;

  // Reads envelopes and calls `handler` for each on the calling thread, one after the
  // other, until the input ends (success) or reading fails (its error). When `ctx` has
  // ended as an envelope arrives, returns the context's error without handling it.
  [[nodiscard]] virtual base::Status Run(const base::Context& ctx, const Handler& handler) = 0;

  // Ends the sending side: later sends fail, and the peer's loop sees the end of input.
  virtual void Close() = 0;
};

}  // namespace quorvane::rpc
