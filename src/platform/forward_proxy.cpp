// The heads the forwarding proxy reads and rewrites (forward_proxy.hpp); the proxy itself
// is in forward_proxy_asio.cpp.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/text.hpp"
#include "platform/forward_proxy.hpp"

namespace quorvane::platform::proxy {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

base::Error Bad(std::string_view why) { return base::Errorf("bad proxy request: {}", why); }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Has no upper case because ParseAuthority lowers the host before it checks the characters.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsAddressV6Char(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

// The fields a proxy never passes on: they describe one hop.
bool IsHopField(std::string_view name) {
  for (std::string_view hop : {"connection", "proxy-connection", "keep-alive", "proxy-authorization"}) {
    if (base::EqualFold(name, hop)) return true;
  }
  return false;
}

// Host and port of an authority ("example.test:8080", "[::1]:443"); `default_port` when
// none is written (0: one must be).
base::Result<std::pair<std::string, uint16_t>> ParseAuthority(std::string_view authority, uint16_t default_port) {
  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (base::StartsWith(authority, "[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(Bad("unclosed '[' in the host"));
    // For "[::1]:443" the bracket closes at 4, so the three characters from 1 on give "::1".
    host = base::ToLower(authority.substr(1, close - 1));
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsAddressV6Char) ||
        host.find(':') == std::string::npos) {
      return base::Fail(Bad("not an IPv6 address in brackets"));
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(Bad("junk after the host"));
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends the host, so an IPv6 address has to come in brackets: a bare "::1"
    // leaves an empty host and is refused below.
    const size_t colon = authority.find(':');
    host = base::ToLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) {
      return base::Fail(Bad("a host of other than letters, digits, '-', '.' and '_'"));
    }
  }
  uint16_t port = default_port;
  if (has_port) {
    // Wider than a port on purpose: 65536 is seen as such and refused, where 16 bits would wrap it
    // to 0.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
    // comparison of `end` turns it down.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return base::Fail(Bad("bad port"));
    }
    port = static_cast<uint16_t>(value);
  }
  // A written 0 was refused above, so this catches a missing port where the caller gave no
  // default, as for CONNECT.
  if (port == 0) return base::Fail(Bad("no port"));
  return std::make_pair(std::move(host), port);
}

// The field lines of a head (after its first line, without the blank line) with the
// hop-by-hop ones left out; fails on a line that is no field.
base::Result<std::string> PassedFields(std::string_view fields) {
  std::string out;
  while (!fields.empty()) {
    const size_t eol = fields.find("\r\n");
    std::string_view line = fields.substr(0, eol);
    fields = eol == std::string_view::npos ? std::string_view() : fields.substr(eol + 2);
    const size_t colon = line.find(':');
    // The name must be token characters right up to the colon. This also refuses "Host : a" and a
    // continuation line, which starts with a space.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
      return base::Fail(Bad("a malformed field"));
    }
    // Splitting at "\r\n" can leave a lone CR or LF inside the line, which the next reader might
    // take for a line end and so see another field. The explicit length 3 keeps the NUL in the
    // set.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return base::Fail(Bad("a stray line break in a field"));
    }
    if (IsHopField(line.substr(0, colon))) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

}  // namespace

std::optional<size_t> HeadLength(std::string_view bytes) {
  // The blank line counts towards the head: "GET / HTTP/1.1" is 14 bytes, so with its four closing
  // bytes the length is 18.
  const size_t end = bytes.find(kBlankLine);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kBlankLine.size();
}

base::Result<std::optional<RequestHead>> ParseRequestHead(std::string_view bytes) {
  // The search stops at kMaxHead, so a head that ends beyond it counts as too long even when all
  // its bytes are here. With fewer bytes and no blank line the caller is asked for more.
  const auto length = HeadLength(bytes.substr(0, std::min(bytes.size(), kMaxHead)));
  if (!length) {
    if (bytes.size() >= kMaxHead) return base::Fail(Bad("request head too long"));
    return std::optional<RequestHead>();
  }
  // Dropping the whole blank line also takes the last field's line end, which PassedFields allows
  // for; a head without fields then has no "\r\n" at all.
  const std::string_view head = bytes.substr(0, *length - kBlankLine.size());
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  const size_t sp1 = line.find(' ');
  // A missing first space carries over as npos, so the one test below covers lines with no space
  // and with one. A third space is refused too, which leaves exactly three parts.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return base::Fail(Bad("malformed request line"));
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return base::Fail(Bad("malformed method"));
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return base::Fail(Bad("not HTTP/1.x"));
  // Printable ASCII without the space. The cast matters where char is signed: bytes from 0x80 up
  // would compare as negative.
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
      })) {
    return base::Fail(Bad("malformed address"));
  }

  RequestHead out;
  out.size = *length;
  if (method == "CONNECT") {
    auto authority = ParseAuthority(target, 0);
    if (!authority) return base::Fail(authority.error());
    out.tunnel = true;
    out.target.host = std::move(authority->first);
    out.target.port = authority->second;
    // A tunnel's fields go nowhere; they are read only so that a malformed one fails here as it
    // does for a plain request.
    if (auto passed = PassedFields(fields); !passed) return base::Fail(passed.error());
    return std::optional<RequestHead>(std::move(out));
  }

  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !base::EqualFold(target.substr(0, kScheme.size()), kScheme)) {
    return base::Fail(Bad("not an http:// address"));
  }
  std::string_view rest = target.substr(kScheme.size());
  const size_t path_at = rest.find_first_of("/?#");
  const std::string_view authority_text = rest.substr(0, path_at);
  if (authority_text.find('@') != std::string_view::npos) return base::Fail(Bad("credentials in the address"));
  auto authority = ParseAuthority(authority_text, 80);
  if (!authority) return base::Fail(authority.error());
  std::string path(path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at));
  // The fragment is cut before the slash is added, so "#top" alone ends up as "/".
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto passed = PassedFields(fields);
  if (!passed) return base::Fail(passed.error());

  out.target.host = std::move(authority->first);
  out.target.port = authority->second;
  // ParseAuthority took the brackets off; a colon in the host can only mean IPv6, and without
  // brackets it would run into the port.
  const std::string shown_host =
      out.target.host.find(':') != std::string::npos ? "[" + out.target.host + "]" : out.target.host;
  out.target.url = out.target.port == 80 ? fmt::format("http://{}{}", shown_host, path)
                                         : fmt::format("http://{}:{}{}", shown_host, out.target.port, path);
  out.forward = fmt::format("{} {} {}\r\n{}Connection: close\r\n\r\n", method, path, version, *passed);
  return std::optional<RequestHead>(std::move(out));
}

// Cannot fail: a status line it cannot read returns the head unchanged, and a field line without a
// colon is copied, where PassedFields would refuse it.
ResponseHead RewriteResponseHead(std::string_view head) {
  ResponseHead out;
  std::string_view body = head;
  if (base::EndsWith(body, kBlankLine)) body.remove_suffix(kBlankLine.size());
  const size_t eol = body.find("\r\n");
  const std::string_view line = body.substr(0, eol);
  const std::string_view fields = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 2);
  // "HTTP/1.1 200 OK": an answer the browser could not read either goes on as it came.
  int status = 0;
  // In "HTTP/1.1 200 OK" the space is at 8 and the status at 9 to 11, hence at least 12
  // characters, tested before any is read. The parse must reach 12, so "20x" does not count as a
  // status.
  if (!base::StartsWith(line, "HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      std::from_chars(line.data() + 9, line.data() + 12, status).ptr != line.data() + 12) {
    out.text = std::string(head);
    return out;
  }
  out.text.assign(line);
  out.text.append("\r\n");
  std::string_view rest = fields;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = field.find(':');
    // Names are not checked here, so the trim lets "Connection : close" still be recognised and
    // dropped.
    if (colon != std::string_view::npos && IsHopField(base::TrimSpace(field.substr(0, colon)))) continue;
    out.text.append(field);
    out.text.append("\r\n");
  }
  out.text.append("Connection: close\r\nProxy-Connection: close\r\n\r\n");
  // After 101 the connection leaves HTTP and its bytes must pass untouched, so it counts as final
  // like 200; after 100 or 103 the caller goes on looking for a head.
  out.interim = status >= 100 && status < 200 && status != 101;
  return out;
}

}  // namespace quorvane::platform::proxy
