// Pieces of the browser tools that are judged without a browser (internal; tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The kind of this machine's network an address written out belongs to: the kinds of
// LocalNetworkOfHost, else "own" when it is one of `own` (the addresses this machine's
// interfaces hold; IPv4-mapped IPv6 as its IPv4), else nullopt.
std::optional<std::string> KindOfAddress(std::string_view address, const std::vector<std::string>& own);
// The port an http, https, ws or wss address reaches: the one written, else its scheme's.
std::optional<uint16_t> PortOfURL(std::string_view url);

// Whether the browser may be sent to the address at all: http, https, file (read as
// LocalFileOfURL reads it) or about:blank; never the browser's own pages (chrome:,
// about:version, devtools:), view-source:, data:, javascript: or any other scheme.
bool IsPageAddress(std::string_view url);
// A host as the browser reaches it: each label with a character beyond ASCII mapped as
// international names are (compatibility forms, lower case) and written in punycode
// ("xn--..."), the others in lower case. nullopt for a host that is not UTF-8.
std::optional<std::string> AsciiHost(std::string_view host);
// A page address as a question shows it (base::Shown), followed by the host the browser
// will reach when the address hides it: a host with a character beyond ASCII (one
// script made to look like another) or credentials before the host.
std::string ShownPageURL(std::string_view url);

// The screenshot file name for a second of Unix time: "screenshot_<secs>.png" for the
// first try, "screenshot_<secs>_<try>.png" from the second on.
std::string ScreenshotName(int64_t unix_seconds, int attempt);

}  // namespace quorvane::tools::detail
