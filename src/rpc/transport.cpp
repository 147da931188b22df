/*
 * Encodes an envelope and leaves the writing to the subclass's SendText().
 */
#include "rpc/transport.hpp"

#include "base/json.hpp"

namespace quorvane::rpc {

base::Status Transport::Send(const protocol::RPCMessage& msg) { return SendText(protocol::Encode(msg)); }

}  // namespace quorvane::rpc
