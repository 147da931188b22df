// Pieces of the browser tools that are judged without a browser (internal; tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tools::detail {

// The local path that loading `url` would read, for a file: address (also behind
// view-source:), spelled the way a browser's address parser takes it: surrounding
// blanks and controls dropped, tabs and line breaks anywhere ignored, the scheme in any
// letter case, backslashes as slashes, percent escapes decoded. nullopt for any other
// address. The path is absolute; its dot segments are left for the resolver.
std::optional<std::string> LocalFileOfURL(std::string_view url);

// What kind of this machine's network a page address reaches, for an http, https, ws
// or wss address whose host is written as such (the browser's canonical form: dotted
// IPv4, bracketed IPv6): "loopback" (127.0.0.0/8, 0.0.0.0/8, ::1, ::, localhost and
// names under .localhost), "link-local" (169.254.0.0/16, fe80::/10) or "private"
// (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7), IPv4-mapped IPv6 as its IPv4;
// nullopt for every other address.
std::optional<std::string> LocalNetworkOfURL(std::string_view url);
// The two halves of it: the host of such an address (lower case, without brackets or a
// trailing dot), and the kind of this machine's network a host written as such names.
std::optional<std::string> HostOfURL(std::string_view url);
std::optional<std::string> LocalNetworkOfHost(std::string_view host);
// Whether the host is an IPv4 or IPv6 address written out, not a name to resolve.
bool IsAddressLiteral(std::string_view host);

// The screenshot file name for a second of Unix time: "screenshot_<secs>.png" for the
// first try, "screenshot_<secs>_<try>.png" from the second on.
std::string ScreenshotName(int64_t unix_seconds, int attempt);

}  // namespace quorvane::tools::detail
