// Serving in-memory clients through the daemon's connection hub, for the transcript
// tests: each transcript client is one connection of the hub over `handler`.
#pragma once

#include <memory>
#include <vector>

#include "host/stdio_host.hpp"
#include "rpc/memory_transport.hpp"
#include "server/handler.hpp"

namespace quorvane::server::testing {

// Serves every end until its input ends, then closes the connections. The host's lines
// (its questions) go to every client. `before_clients` runs once the hub exists (the
// run mode's wiring of live-mode events goes there).
void ServeClients(Handler& handler, std::shared_ptr<host::StdioHost> host,
                  const std::vector<rpc::MemoryTransport*>& ends,
                  const std::function<void(const std::function<void(const protocol::RPCMessage&)>& broadcast)>&
                      before_clients = {});

}  // namespace quorvane::server::testing
