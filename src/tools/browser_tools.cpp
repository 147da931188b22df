// The browser tools: browser_open, browser_screenshot, browser_click and browser_type,
// over the executor's browser driver. Clicking and typing ask consent first; every tool
// refuses, before anything loads, a page address that would read a local file outside
// the workspace.
#include "tools/browser_tools.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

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
  auto file = detail::LocalFileOfURL(url);
  if (!file) return std::optional<ResolvedPath>();
  auto where = file->find('\0') == std::string::npos ? ResolvePath(*file) : base::Fail(base::Error("NUL in path"));
  if (!where || where->outside) {
    return base::Fail(base::Errorf("refusing to load {}: it reads a local file outside the workspace",
                                   base::Quote(url)));
  }
  // A file read_file may not read is not loaded either.
  if (auto st = ReadAccess(*file, *where); !st) {
    return base::Fail(base::Errorf("refusing to load {}: {}", base::Quote(url), st.error().message()));
  }
  return std::optional<ResolvedPath>(std::move(*where));
}

namespace {

// "scheme://host:port" of an http(s) address, lower case: what one answer covers.
std::string OriginOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return base::ToLower(url);
  size_t end = url.find_first_of("/?#", start + 3);
  return base::ToLower(url.substr(0, end));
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

LoadJudge NativeExecutor::BrowserLoadJudge(std::string tool, std::shared_ptr<std::vector<std::string>> refused) {
  struct Memo {
    std::mutex mu;
    std::map<std::string, base::Status> by_origin;
    // A name's first local address and its kind, as resolved once for the call; nullopt
    // for a name that leads elsewhere or nowhere.
    std::map<std::string, std::optional<std::pair<std::string, std::string>>> by_name;
  };
  auto memo = std::make_shared<Memo>();
  return [this, tool = std::move(tool), refused = std::move(refused), memo](
             const base::Context& ctx, const std::string& url) -> base::Result<LoadVerdict> {
    auto refuse = [&](const base::Error& why) {
      if (refused) refused->push_back(why.message());
      return base::Fail(why);
    };
    const size_t colon = url.find(':');
    const std::string scheme = base::ToLower(std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon));
    if (base::OneOf(scheme, {"about", "data", "blob"})) return LoadVerdict{};
    if (scheme == "file") {
      // The browser is given the bytes of the file judged, never its name to open.
      auto judged = CheckBrowserURL(url);
      if (!judged) return refuse(judged.error());
      if (!*judged) return refuse(base::Errorf("refusing to load {}: it names no local file", base::Quote(url)));
      auto page = WorkspacePage(Workspace(), url, **judged);
      if (!page) return refuse(page.error());
      return page;
    }
    if (!base::OneOf(scheme, {"http", "https"})) {
      return refuse(base::Errorf("refusing to load {}: the browser loads only http, https and workspace files",
                                 base::Quote(url)));
    }
    const std::string host = detail::HostOfURL(url).value_or("");
    std::lock_guard lock(memo->mu);  // one question at a time; the pages wait
    std::string question;
    if (auto kind = detail::LocalNetworkOfHost(host)) {
      question = fmt::format("Load {} in the browser: a {} address of this machine's network", base::Quote(url), *kind);
    } else if (!host.empty() && !detail::IsAddressLiteral(host)) {
      // A name is judged by where this machine's resolver takes it: a name of the public
      // network can lead here or into this machine's network.
      auto [it, fresh] = memo->by_name.try_emplace(host);
      if (fresh) {
        if (auto addresses = platform::HostAddresses(host)) {
          for (const auto& a : *addresses) {
            if (auto k = detail::LocalNetworkOfHost(a)) {
              it->second = std::make_pair(a, *k);
              break;
            }
          }
        }
      }
      if (it->second) {
        question = fmt::format("Load {} in the browser: {} resolves to {}, a {} address of this machine's network",
                               base::Quote(url), host, it->second->first, it->second->second);
      }
    }
    if (question.empty()) return LoadVerdict{};
    const std::string origin = OriginOf(url);
    if (auto it = memo->by_origin.find(origin); it != memo->by_origin.end()) {
      if (!it->second) return refuse(it->second.error());
      return LoadVerdict{};
    }
    auto st = OutsideReadConsent(ctx, tool, url, question);
    if (!st) {
      st = base::Fail(base::Errorf("refusing to load {}: {}", base::Quote(url), st.error().message()));
    }
    memo->by_origin.emplace(origin, st);
    if (!st) return refuse(st.error());
    return LoadVerdict{};
  };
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
  if (auto st = deps_.browser->Navigate(ctx, url, BrowserLoadJudge("browser_open", refused)); !st) {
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
  auto png = deps_.browser->Screenshot(ctx, url, BrowserLoadJudge("browser_screenshot", refused));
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
                              fmt::format("Click element {} on {}", ShownSelector(selector), base::Shown(url)), call);
      !st) {
    return base::Fail(st.error());
  }
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  auto refused = std::make_shared<std::vector<std::string>>();
  if (auto st = deps_.browser->Click(ctx, url, selector, BrowserLoadJudge("browser_click", refused)); !st) {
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
  std::string description = fmt::format("Type text into {} on {}", ShownSelector(selector), base::Shown(url));
  if (file) description += fmt::format("; a file input there is given the file {}", base::Shown(ShownPath(*file)));
  if (auto st = EnsureConsent(ctx, "browser_type", url, description, call); !st) return base::Fail(st.error());
  if (held && held->where.outside) {
    if (safeguard::IsGuardedOutsidePath(held->where.real)) {
      held.reset();
    } else if (auto st = OutsideReadConsent(ctx, "browser_type", held->where.real,
                                            fmt::format("Give the file {} to a file input on {}",
                                                        base::Shown(ShownPath(held->where)), base::Shown(url)));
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
  if (auto st = deps_.browser->Type(ctx, url, selector, text, upload, BrowserLoadJudge("browser_type", refused));
      !st) {
    return wrap(st.error());
  }
  return WithRefused(fmt::format("Successfully typed text into {} on {}", selector, url), *refused);
}

}  // namespace quorvane::tools
