// Names of hosts as this machine's resolver finds them, and the addresses this machine
// holds: for a judge that must know where a name leads (a name of the public network can
// lead to this machine or its network), not only how it is spelt.
//
//   auto addresses = platform::HostAddresses("example.test");  // {"93.184.216.34", "2606:..."}
//   auto own = platform::InterfaceAddresses();                  // {"127.0.0.1", "192.0.2.7", "::1", ...}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::platform {

// The addresses `host` resolves to, as text ("127.0.0.1", "::1"), each once, in the
// resolver's order. A literal address is itself. Fails when the resolver finds none.
[[nodiscard]] base::Result<std::vector<std::string>> HostAddresses(const std::string& host);

// The IPv4 and IPv6 addresses this machine's network interfaces hold now, as text, each
// once (loopback's and link-local ones among them; IPv6 without a zone). Fails when the
// system cannot list them.
[[nodiscard]] base::Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace quorvane::platform
