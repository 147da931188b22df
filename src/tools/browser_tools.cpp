// The browser tools: browser_open, browser_screenshot, browser_click and browser_type,
// over the executor's browser driver. Clicking and typing ask consent first; every tool
// refuses, before anything loads, a page address that would read a local file outside
// the workspace.
#include "tools/browser_tools.hpp"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/fs.hpp"
#include "tools/args.hpp"
#include "tools/executor.hpp"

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

}  // namespace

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

}  // namespace

// A page address that reads a local file: allowed inside the workspace only.
base::Status NativeExecutor::CheckBrowserURL(std::string_view url) const {
  if (base::TrimSpace(url).empty()) return base::Fail("no URL given");
  auto file = detail::LocalFileOfURL(url);
  if (!file) return base::Ok();
  auto where = file->find('\0') == std::string::npos ? ResolvePath(*file) : base::Fail(base::Error("NUL in path"));
  if (!where || where->outside) {
    return base::Fail(base::Errorf("refusing to load {}: it reads a local file outside the workspace",
                                   base::Quote(url)));
  }
  // A file read_file may not read is not loaded either.
  if (auto st = ReadAccess(*file, *where); !st) {
    return base::Fail(base::Errorf("refusing to load {}: {}", base::Quote(url), st.error().message()));
  }
  return base::Ok();
}

base::Result<std::string> NativeExecutor::BrowserOpen(const base::Context& ctx, const base::RawJson& args) {
  std::string url;
  if (auto st = DecodeArgs(args, {{"url", &url}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to open URL", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  if (auto st = deps_.browser->Navigate(ctx, url); !st) return wrap(st.error());
  return fmt::format("Successfully opened {}", url);
}

base::Result<std::string> NativeExecutor::BrowserScreenshot(const base::Context& ctx, const base::RawJson& args) {
  std::string url;
  if (auto st = DecodeArgs(args, {{"url", &url}}); !st) return base::Fail(InvalidArguments(st.error()));
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to capture screenshot", e)); };
  if (auto st = CheckBrowserURL(url); !st) return wrap(st.error());
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  auto png = deps_.browser->Screenshot(ctx, url);
  if (!png) return wrap(png.error());

  const std::filesystem::path dir = std::filesystem::path(Workspace()) / ".quorvane" / "screenshots";
  if (auto st = platform::MakeDirs(dir, 0755); !st) {
    return base::Fail(base::Error::Wrap("failed to create screenshot directory", st.error()));
  }
  // Never over another screenshot: a name taken (by a call in the same second) moves on
  // to the next free one.
  const int64_t now = base::UnixSeconds();
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    const std::filesystem::path file = dir / detail::ScreenshotName(now, attempt);
    auto st = platform::WriteFileAtomicNew(file, *png, 0644);
    if (st) return fmt::format("Screenshot captured and saved to {}", file.string());
    if (!st.error().Is(platform::kFileExists)) {
      return base::Fail(base::Error::Wrap("failed to save screenshot", st.error()));
    }
  }
  return base::Fail(base::Errorf("failed to save screenshot: no free name in {}", dir.string()));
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
  if (auto st = EnsureConsent(ctx, "browser_click", url, fmt::format("Click element '{}' on {}", selector, url), call);
      !st) {
    return base::Fail(st.error());
  }
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  if (auto st = deps_.browser->Click(ctx, url, selector); !st) return wrap(st.error());
  return fmt::format("Successfully clicked {} on {}", selector, url);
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
  // The question does not show the text; a file input reads the file it names, so that
  // file must lie inside the workspace.
  if (auto st = EnsureConsent(ctx, "browser_type", url, fmt::format("Type text into '{}' on {}", selector, url), call);
      !st) {
    return base::Fail(st.error());
  }
  std::optional<std::string> upload;
  if (!base::TrimSpace(text).empty() && text.find('\0') == std::string::npos) {
    // Only a file read_file would read: the page sends it wherever it likes.
    if (auto where = ResolvePath(text); where && !where->outside && ReadAccess(text, *where)) upload = where->real;
  }
  if (!deps_.browser) return wrap(base::Error("browser automation is not available"));
  if (auto st = deps_.browser->Type(ctx, url, selector, text, upload); !st) return wrap(st.error());
  return fmt::format("Successfully typed text into {} on {}", selector, url);
}

}  // namespace quorvane::tools
