// The browser tools: browser_open, browser_screenshot, browser_click and browser_type,
// over the executor's browser driver. Clicking and typing ask consent first; every tool
// refuses, before anything loads, a page address that would read a local file outside
// the workspace.
#include "tools/browser_tools.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "safeguard/approval.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"
#include "tools/workspace_path.hpp"

namespace quorvane::tools {

namespace detail {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The four numbers of a dotted IPv4 address, or nullopt.
std::optional<std::array<unsigned, 4>> IPv4(std::string_view h) {
  std::array<unsigned, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? h.find('.') : h.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : h.substr(0, dot)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = v;
    h.remove_prefix(std::min(dot + 1, h.size()));
  }
  if (!h.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> KindOfIPv4(const std::array<unsigned, 4>& a) {
  if (a[0] == 127 || a[0] == 0) return "loopback";
  if (a[0] == 169 && a[1] == 254) return "link-local";
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && a[1] >= 64 && a[1] <= 127)) {
    return "private";
  }
  return std::nullopt;
}

// The eight groups of an IPv6 address (without brackets), or nullopt.
std::optional<std::array<unsigned, 8>> IPv6(std::string_view h) {
  std::array<unsigned, 8> out{};
  std::vector<unsigned> head, tail;
  bool gap = false;
  std::vector<unsigned>* cur = &head;
  std::string_view rest = h;
  if (base::StartsWith(rest, "::")) {
    gap = true;
    cur = &tail;
    rest.remove_prefix(2);
  }
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view group = rest.substr(0, colon);
    if (group.find('.') != std::string_view::npos && colon == std::string_view::npos) {
      auto v4 = IPv4(group);
      if (!v4) return std::nullopt;
      cur->push_back((*v4)[0] << 8 | (*v4)[1]);
      cur->push_back((*v4)[2] << 8 | (*v4)[3]);
      rest = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : group) {
      int d = HexValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    cur->push_back(v);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
    if (base::StartsWith(rest, ":")) {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      rest.remove_prefix(1);
    }
  }
  if (head.size() + tail.size() > 8 || (!gap && head.size() != 8)) return std::nullopt;
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

}  // namespace

std::optional<std::string> HostOfURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::ToLower(url.substr(0, colon));
  if (!base::OneOf(scheme, {"http", "https", "ws", "wss"}) || url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (base::StartsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = base::ToLower(authority.substr(0, authority.rfind(':')));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::optional<std::string> LocalNetworkOfHost(std::string_view host) {
  if (host == "localhost" || base::EndsWith(host, ".localhost")) return "loopback";
  if (auto v4 = IPv4(host)) return KindOfIPv4(*v4);
  auto v6 = IPv6(host);
  if (!v6) return std::nullopt;
  const auto& g = *v6;
  const bool zero_head = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (zero_head && g[5] == 0 && g[6] == 0 && (g[7] == 0 || g[7] == 1)) return "loopback";
  if (zero_head && g[5] == 0xffff) {
    return KindOfIPv4({g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff});
  }
  if ((g[0] & 0xffc0) == 0xfe80) return "link-local";
  if ((g[0] & 0xfe00) == 0xfc00) return "private";
  return std::nullopt;
}

bool IsAddressLiteral(std::string_view host) { return IPv4(host).has_value() || IPv6(host).has_value(); }

namespace {

// An address written out as its sixteen bytes, IPv4 as IPv4-mapped IPv6.
std::optional<std::array<unsigned, 8>> AddressGroups(std::string_view address) {
  if (auto v4 = IPv4(address)) {
    return std::array<unsigned, 8>{0, 0, 0, 0, 0, 0xffff, (*v4)[0] << 8 | (*v4)[1], (*v4)[2] << 8 | (*v4)[3]};
  }
  return IPv6(address);
}

}  // namespace

std::optional<std::string> KindOfAddress(std::string_view address, const std::vector<std::string>& own) {
  if (auto kind = LocalNetworkOfHost(address)) return kind;
  const auto groups = AddressGroups(address);
  if (!groups) return std::nullopt;
  for (const auto& o : own) {
    if (AddressGroups(o) == groups) return "own";
  }
  return std::nullopt;
}

std::optional<uint16_t> PortOfURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::string scheme = base::ToLower(url.substr(0, colon));
  uint16_t port = 0;
  if (scheme == "http" || scheme == "ws") port = 80;
  if (scheme == "https" || scheme == "wss") port = 443;
  if (port == 0) return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (base::StartsWith(authority, "[")) {
    const size_t close = authority.find(']');
    authority = close == std::string_view::npos ? std::string_view() : authority.substr(close + 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    authority.remove_prefix(c);
  } else {
    authority = {};
  }
  if (!base::StartsWith(authority, ":") || authority.size() == 1) return port;
  unsigned value = 0;
  for (char c : authority.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value == 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(value));
}

bool IsPageAddress(std::string_view url) {
  std::string u;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
  }
  std::string_view rest = u;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(rest.substr(0, colon));
  if (scheme == "http" || scheme == "https" || scheme == "file") return true;
  if (scheme != "about") return false;
  const std::string_view what = rest.substr(colon + 1);
  return what.substr(0, what.find_first_of("?#")) == "blank";
}

namespace {

// RFC 3492 with the parameters of international domain names.
std::optional<std::string> Punycode(const std::vector<char32_t>& in) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                     kInitialN = 128;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < in.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    if (static_cast<uint64_t>(m - n) * (handled + 1) > UINT32_MAX - delta) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> AsciiHost(std::string_view host) {
  std::string out;
  std::vector<char32_t> label;
  bool wide = false;
  auto finish = [&]() -> bool {
    if (!wide) {
      for (char32_t c : label) out.push_back(static_cast<char>(c));
    } else {
      auto encoded = Punycode(label);
      if (!encoded) return false;
      out += "xn--" + *encoded;
    }
    label.clear();
    wide = false;
    return true;
  };
  // Mapped as a whole first: compatibility forms and composed (then each character in
  // lower case, as the browser maps names: "ß" stays itself).
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(host.data()), static_cast<utf8proc_ssize_t>(host.size()),
                   &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                  UTF8PROC_IGNORE));
  if (len < 0) return std::nullopt;
  const std::string folded(reinterpret_cast<const char*>(mapped), static_cast<size_t>(len));
  std::free(mapped);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(folded.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return std::nullopt;
    p += n;
    left -= n;
    // The full stops of other scripts end a label as '.' does.
    if (cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
      if (!finish()) return std::nullopt;
      out.push_back('.');
      continue;
    }
    cp = utf8proc_tolower(cp);
    wide = wide || cp >= 0x80;
    label.push_back(static_cast<char32_t>(cp));
  }
  if (!finish()) return std::nullopt;
  return out;
}

std::string ShownPageURL(std::string_view url) {
  std::string shown = base::Shown(url);
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return shown;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const bool credentials = authority.find('@') != std::string_view::npos;
  const bool wide = std::any_of(authority.begin(), authority.end(), [](char c) { return (c & 0x80) != 0; });
  if (!credentials && !wide) return shown;
  std::string host;
  if (auto h = HostOfURL(url)) host = *h;
  if (wide) host = AsciiHost(host).value_or(host);
  return fmt::format("{} (the browser reaches {})", shown, base::Shown(host));
}

std::optional<std::string> LocalNetworkOfURL(std::string_view url) {
  auto host = HostOfURL(url);
  if (!host) return std::nullopt;
  return LocalNetworkOfHost(*host);
}

std::optional<std::string> LocalFileOfURL(std::string_view url) {
  std::string u;
  u.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
  }
  std::string_view rest = u;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  for (;;) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
      return std::nullopt;
    }
    std::string_view scheme = rest.substr(0, colon);
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    if (base::EqualFold(scheme, "view-source")) continue;
    if (!base::EqualFold(scheme, "file")) return std::nullopt;
    break;
  }
  std::string body(rest.substr(0, rest.find_first_of("?#")));
  for (char& c : body) {
    if (c == '\\') c = '/';
  }
  std::string_view path = body;
  if (base::StartsWith(path, "//")) {
    // The host part: a browser on this system reads the path whatever host is named.
    path.remove_prefix(2);
    size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string decoded = PercentDecode(path);
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::string ScreenshotName(int64_t unix_seconds, int attempt) {
  return attempt <= 1 ? fmt::format("screenshot_{}.png", unix_seconds)
                      : fmt::format("screenshot_{}_{}.png", unix_seconds, attempt);
}

}  // namespace detail

namespace {

constexpr int kMaxNameTries = 1000;

// The largest workspace file a page is given: its bytes reach the browser in one
// protocol message, base64-encoded.
constexpr int64_t kMaxPageFile = int64_t{32} << 20;

// The Content-Type a workspace file is served with, by the extension of its name.
std::string MimeOfFile(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},     {".css", "text/css"},   {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".png", "image/png"},     {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"}, {".json", "application/json"},
  };
  const std::string ext = base::ToLower(std::filesystem::path(name).extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// The workspace file a page loads, read through the handle opened for what was judged
// (a name swapped for a link meanwhile reads nothing), as the answer to its request.
[[nodiscard]] base::Result<LoadVerdict> WorkspacePage(std::string_view workspace, std::string_view url,
                                                      const ResolvedPath& judged) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Errorf("refusing to load {}: {}", base::Quote(url), why));
  };
  auto opened = OpenJudged(workspace, judged);
  if (!opened) return refuse(opened.error().message());
  if (opened->file.is_dir()) return refuse("it is a folder; the browser opens only files of the workspace");
  if (!opened->file.is_regular()) return refuse("it is not a regular file");
  if (opened->file.size() > kMaxPageFile) return refuse(fmt::format("it is larger than {} MiB", kMaxPageFile >> 20));
  auto bytes = opened->file.ReadAll();
  if (!bytes) return refuse(bytes.error().message());
  // Typed by the name the page asked for, as a browser types what it opens.
  return LoadVerdict{.body = std::move(*bytes), .mime = MimeOfFile(detail::LocalFileOfURL(url).value_or(judged.real))};
}

}  // namespace

// A page address that reads a local file: allowed inside the workspace only.
base::Result<std::optional<ResolvedPath>> NativeExecutor::CheckBrowserURL(std::string_view url) const {
  if (base::TrimSpace(url).empty()) return base::Fail("no URL given");
  auto not_a_page = [&] {
    return base::Fail(base::Errorf("refusing to load {}: the browser loads only http, https and file addresses and "
                                   "about:blank",
                                   base::Quote(url)));
  };
  auto file = detail::LocalFileOfURL(url);
  if (!file) {
    if (!detail::IsPageAddress(url)) return not_a_page();
    return std::optional<ResolvedPath>();
  }
  auto where = file->find('\0') == std::string::npos ? ResolvePath(*file) : base::Fail(base::Error("NUL in path"));
  if (!where || where->outside) {
    return base::Fail(base::Errorf("refusing to load {}: it reads a local file outside the workspace",
                                   base::Quote(url)));
  }
  // A file read_file may not read is not loaded either.
  if (auto st = ReadAccess(*file, *where); !st) {
    return base::Fail(base::Errorf("refusing to load {}: {}", base::Quote(url), st.error().message()));
  }
  if (!detail::IsPageAddress(url)) return not_a_page();  // view-source: of a workspace file
  return std::optional<ResolvedPath>(std::move(*where));
}

namespace {

// Whether the file is one of the browser tools' screenshots: it lies in a folder
// .quorvane/screenshots, of this workspace or of another.
bool IsScreenshot(const ResolvedPath& where) {
  const std::filesystem::path real(where.real);
  const std::filesystem::path folder = real.parent_path();
  return folder.filename() == "screenshots" && folder.parent_path().filename() == ".quorvane";
}

// The text shown for what a page's file input would be given, or nullopt when the text
// names no existing file.
std::optional<ResolvedPath> NamedFile(const NativeExecutor& exec, std::string_view text) {
  if (base::TrimSpace(text).empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  auto where = ResolveWorkspacePath(exec.Root(), text);
  std::error_code ec;
  if (!where || !std::filesystem::is_regular_file(where->real, ec)) return std::nullopt;
  return *where;
}

}  // namespace

namespace {

// What the judges of one call share. One question at a time: the pages and the
// connections wait while the user is asked.
struct CallJudgement {
  std::mutex mu;
  // The addresses this machine's interfaces hold.
  std::vector<std::string> own;
  // The answer for each host and port ("host:port") asked about.
  std::map<std::string, base::Status> by_authority;
  // Each name's addresses as this machine's resolver gave them, once for the call.
  std::map<std::string, base::Result<std::vector<std::string>>> by_name;
  std::mutex refused_mu;
  std::shared_ptr<std::vector<std::string>> refused;

  void ReadOwnAddresses() {
    auto read = platform::InterfaceAddresses();
    std::lock_guard lock(mu);
    if (read) {
      own = std::move(*read);
    } else {
      base::log::Warnf("browser: this machine's addresses could not be read: {}", read.error().message());
    }
  }

  base::Error Refused(const base::Error& why) {
    std::lock_guard lock(refused_mu);
    if (refused && std::find(refused->begin(), refused->end(), why.message()) == refused->end()) {
      refused->push_back(why.message());
    }
    return why;
  }
};

// "host:port", as a connection and an answer name it.
std::string Authority(std::string_view host, uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

// What an address of this machine's network is, as a question says it.
std::string KindText(std::string_view kind) {
  if (kind == "own") return "an address this machine holds";
  return fmt::format("a {} address of this machine's network", kind);
}

}  // namespace

PageJudge NativeExecutor::BrowserJudge(std::string tool, std::shared_ptr<std::vector<std::string>> refused) {
  auto state = std::make_shared<CallJudgement>();
  state->refused = std::move(refused);
  state->ReadOwnAddresses();

  // Where a connection to host:port may go, the user asked first when that is this
  // machine or its network. `url` is the address the question shows; empty for a
  // connection the browser opened without showing one (a tunnel). With `for_page`, a
  // name that does not resolve is let through: nothing can connect to it anyway.
  auto decide = [this, tool, state](const base::Context& ctx, std::string host, uint16_t port,
                                    const std::string& url, bool for_page) -> base::Result<std::vector<std::string>> {
    while (!host.empty() && host.back() == '.') host.pop_back();
    const std::string authority = Authority(host, port);
    auto refuse = [&](const base::Error& why) {
      return base::Fail(state->Refused(url.empty() ? base::Errorf("refusing to connect to {}: {}", authority, why.message())
                                                   : base::Errorf("refusing to load {}: {}", base::Quote(url), why.message())));
    };
    if (host.empty()) return refuse(base::Error("no host"));
    std::lock_guard lock(state->mu);
    std::vector<std::string> addresses;
    if (detail::IsAddressLiteral(host)) {
      addresses = {host};
    } else if (host == "localhost" || base::EndsWith(host, ".localhost")) {
      // The browser takes these to loopback itself, whatever a resolver says.
      addresses = {"127.0.0.1", "::1"};
    } else {
      auto [it, fresh] = state->by_name.try_emplace(host, base::Fail("not resolved"));
      if (fresh) it->second = platform::HostAddresses(host);
      if (!it->second) {
        // Nowhere to go: no refusal of the judge's, so not named as one.
        if (for_page) return std::vector<std::string>{};
        return base::Fail(it->second.error());
      }
      addresses = *it->second;
    }
    std::string where;
    for (const auto& a : addresses) {
      if (auto kind = detail::KindOfAddress(a, state->own)) {
        where = a == host ? KindText(*kind) : fmt::format("{} resolves to {}, {}", host, a, KindText(*kind));
        break;
      }
    }
    if (where.empty()) return addresses;
    if (auto it = state->by_authority.find(authority); it != state->by_authority.end()) {
      if (!it->second) return base::Fail(state->Refused(it->second.error()));
      return addresses;
    }
    const std::string question =
        url.empty() ? fmt::format("Let the browser connect to {}: {}", authority, where)
                    : fmt::format("Load {} in the browser: {}", base::Quote(url), where);
    auto st = OutsideReadConsent(ctx, tool, url.empty() ? authority : url, question);
    if (!st) {
      st = base::Fail(url.empty() ? base::Errorf("refusing to connect to {}: {}", authority, st.error().message())
                                  : base::Errorf("refusing to load {}: {}", base::Quote(url), st.error().message()));
    }
    state->by_authority.emplace(authority, st);
    if (!st) return base::Fail(state->Refused(st.error()));
    return addresses;
  };

  PageJudge judge;
  judge.browser_started = [state] { state->ReadOwnAddresses(); };
  judge.connect = [decide](const base::Context& ctx, const ConnectRequest& r) {
    return decide(ctx, base::ToLower(r.host), r.port, r.url, false);
  };
  judge.load = [this, state, decide](const base::Context& ctx, const std::string& url) -> base::Result<LoadVerdict> {
    const size_t colon = url.find(':');
    const std::string scheme = base::ToLower(std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon));
    if (base::OneOf(scheme, {"about", "data", "blob"})) return LoadVerdict{};
    if (scheme == "file") {
      // The browser is given the bytes of the file judged, never its name to open.
      auto judged = CheckBrowserURL(url);
      if (!judged) return base::Fail(state->Refused(judged.error()));
      if (!*judged) {
        return base::Fail(state->Refused(base::Errorf("refusing to load {}: it names no local file", base::Quote(url))));
      }
      auto page = WorkspacePage(Workspace(), url, **judged);
      if (!page) return base::Fail(state->Refused(page.error()));
      return page;
    }
    if (!base::OneOf(scheme, {"http", "https"})) {
      return base::Fail(state->Refused(base::Errorf(
          "refusing to load {}: the browser loads only http, https and workspace files", base::Quote(url))));
    }
    const auto host = detail::HostOfURL(url);
    const auto port = detail::PortOfURL(url);
    if (!host || !port) {
      return base::Fail(state->Refused(base::Errorf("refusing to load {}: no host and port in it", base::Quote(url))));
    }
    auto decided = decide(ctx, *host, *port, url, true);
    if (!decided) return base::Fail(decided.error());
    return LoadVerdict{};
  };
  return judge;
}

namespace {

// A selector as a question names it: in single quotes as written, else quoted with
// what would hide or reorder it escaped.
std::string ShownSelector(std::string_view selector) {
  return base::Printable(selector) ? fmt::format("'{}'", selector) : base::Quote(selector);
}

// The answer of a browser tool, with what the page was kept from loading.
std::string WithRefused(std::string answer, const std::vector<std::string>& refused) {
  if (refused.empty()) return answer;
  answer += "\nNot loaded:";
  for (const auto& r : refused) answer += "\n- " + r;
  return answer;
}

}  // namespace

base::Result<std::string> NativeExecutor::BrowserOpen(const base::Context& ctx, const base::RawJson& args) {
  std::string url;
  if (auto st = DecodeArgs(args, {{"url", &url}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to open URL", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  auto refused = std::make_shared<std::vector<std::string>>();
  if (auto st = deps_.browser->Navigate(ctx, url, BrowserJudge("browser_open", refused)); !st) {
    return wrap(st.error());
  }
  return WithRefused(fmt::format("Successfully opened {}", url), *refused);
}

base::Result<std::string> NativeExecutor::BrowserScreenshot(const base::Context& ctx, const base::RawJson& args) {
  std::string url;
  if (auto st = DecodeArgs(args, {{"url", &url}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to capture screenshot", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  auto refused = std::make_shared<std::vector<std::string>>();
  auto png = deps_.browser->Screenshot(ctx, url, BrowserJudge("browser_screenshot", refused));
  if (!png) return wrap(png.error());

  // The folder is made beneath the workspace and the picture written into the folder
  // held open there: a link a repository carries in its place (to HOME, to another
  // project) takes no picture.
  constexpr std::string_view kFolder = ".quorvane/screenshots";
  auto ws = platform::Beneath::Open(Workspace());
  if (!ws) return base::Fail(base::Error::Wrap("failed to create screenshot directory", ws.error()));
  // Never over another screenshot: a name taken (by a call in the same second) moves on
  // to the next free one. A page's picture is the user's only: mode 0600.
  const int64_t now = base::UnixSeconds();
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    auto target = ws->OpenForWrite(fmt::format("{}/{}", kFolder, detail::ScreenshotName(now, attempt)), true);
    if (!target && target.error().Is(platform::kLeavesFolder)) {
      return base::Fail(base::Errorf("failed to save screenshot: {} leads outside the workspace", kFolder));
    }
    if (!target) return base::Fail(base::Error::Wrap("failed to create screenshot directory", target.error()));
    if (target->folder() != ws->root() / kFolder) {
      return base::Fail(base::Errorf("failed to save screenshot: {} is reached through a link", kFolder));
    }
    auto st = target->Write(*png, 0600, /*replace=*/false);
    if (st) {
      return WithRefused(fmt::format("Screenshot captured and saved to {}", target->real().string()), *refused);
    }
    if (!st.error().Is(platform::kFileExists)) {
      return base::Fail(base::Error::Wrap("failed to save screenshot", st.error()));
    }
  }
  return base::Fail(base::Errorf("failed to save screenshot: no free name in {}", (ws->root() / kFolder).string()));
}

base::Result<std::string> NativeExecutor::BrowserClick(const base::Context& ctx, const base::RawJson& args,
                                                       const PreparedCall* call) {
  std::string url;
  std::string selector;
  if (auto st = DecodeArgs(args, {{"url", &url}, {"selector", &selector}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to click element", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  if (auto st = EnsureConsent(ctx, "browser_click", url,
                              fmt::format("Click element {} on {}", ShownSelector(selector), detail::ShownPageURL(url)), call);
      !st) {
    return base::Fail(st.error());
  }
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  auto refused = std::make_shared<std::vector<std::string>>();
  if (auto st = deps_.browser->Click(ctx, url, selector, BrowserJudge("browser_click", refused)); !st) {
    return wrap(st.error());
  }
  return WithRefused(fmt::format("Successfully clicked {} on {}", selector, url), *refused);
}

base::Result<std::string> NativeExecutor::BrowserType(const base::Context& ctx, const base::RawJson& args,
                                                      const PreparedCall* call) {
  std::string url;
  std::string selector;
  std::string text;
  if (auto st = DecodeArgs(args, {{"url", &url}, {"selector", &selector}, {"text", &text}}); !st) {
    return base::Fail(InvalidArguments(st.error()));
  }
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to type text", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  // The question does not show the text, except a file it names: a file input sends
  // that file to the page, so the question names it, and it is judged as read_file
  // judges it.
  const auto file = NamedFile(*this, text);
  // What a file input may be given is held open as it is judged: the file judged here is
  // the one the page gets, whatever its name leads to later (while the user is asked,
  // while the page loads).
  std::optional<OpenedPath> held;
  if (file && ReadAccess(text, *file)) {
    if (auto opened = OpenJudged(Workspace(), *file); opened && opened->file.is_regular()) held = std::move(*opened);
  }
  std::string description = fmt::format("Type text into {} on {}", ShownSelector(selector), detail::ShownPageURL(url));
  if (file) description += fmt::format("; a file input there is given the file {}", base::Shown(ShownPath(*file)));
  if (auto st = EnsureConsent(ctx, "browser_type", url, description, call); !st) return base::Fail(st.error());
  if (held && IsScreenshot(held->where)) {
    // A picture of what the browser showed (another tab, the user's own browser) is the
    // user's: given to a page only on the user's own word, never on the settings' or a
    // rule's.
    if (auto st = UsersOwnConsent(ctx, "browser_type", held->where.real,
                                  fmt::format("Give the screenshot {} to a file input on {}",
                                              base::Shown(ShownPath(held->where)), detail::ShownPageURL(url)));
        !st) {
      return base::Fail(st.error());
    }
  } else if (held && held->where.outside) {
    if (safeguard::IsGuardedOutsidePath(held->where.real)) {
      held.reset();
    } else if (auto st = OutsideReadConsent(ctx, "browser_type", held->where.real,
                                            fmt::format("Give the file {} to a file input on {}",
                                                        base::Shown(ShownPath(held->where)), detail::ShownPageURL(url)));
               !st) {
      // Outside the workspace: asked as read_file asks for it.
      return base::Fail(st.error());
    }
  }
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  // The browser gets a private copy of what was judged, never a name it would open
  // itself: a folder of its own (0700) in the temporary folder, the file (0600) under its
  // own name so the page sees that name, removed when the call ends.
  struct Copy {
    std::filesystem::path dir;
    ~Copy() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } copy;
  std::optional<std::string> upload;
  if (held) {
    auto bytes = held->file.ReadAll();
    if (!bytes) return wrap(base::Error::Wrap("failed to read the file for the file input", bytes.error()));
    auto dir = platform::MakeTempDir("quorvane-upload-");
    if (!dir) return wrap(base::Error::Wrap("failed to create temp dir", dir.error()));
    copy.dir = *dir;
    const std::filesystem::path name = *dir / std::filesystem::path(held->where.real).filename();
    if (auto st = platform::WriteFileAtomicNew(name, *bytes, 0600); !st) {
      return wrap(base::Error::Wrap("failed to copy the file for the file input", st.error()));
    }
    upload = name.string();
  }
  auto refused = std::make_shared<std::vector<std::string>>();
  if (auto st = deps_.browser->Type(ctx, url, selector, text, upload, BrowserJudge("browser_type", refused));
      !st) {
    return wrap(st.error());
  }
  return WithRefused(fmt::format("Successfully typed text into {} on {}", selector, url), *refused);
}

}  // namespace quorvane::tools
