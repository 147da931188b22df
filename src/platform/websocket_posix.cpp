#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/websocket.hpp"

namespace quorvane::platform::ws {
namespace {

// "127.0.0.1:80" / "[::1]:80" in the kernel table's form: the address as the words it
// keeps in memory, each printed as a host-order hex number, then ":" and the port in hex.
std::optional<std::string> KernelForm(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(endpoint.substr(0, colon));
  std::string port_text(endpoint.substr(colon + 1));
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned port = static_cast<unsigned>(std::stoul(port_text));
  if (port > 65535) return std::nullopt;
  std::string out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::array<unsigned char, 16> b{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), b.data()) != 1) return std::nullopt;
    for (size_t w = 0; w < 4; ++w) {
      uint32_t v;
      std::memcpy(&v, b.data() + w * 4, 4);
      out += fmt::format("{:08X}", v);
    }
  } else {
    std::array<unsigned char, 4> b{};
    if (inet_pton(AF_INET, host.c_str(), b.data()) != 1) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    out = fmt::format("{:08X}", v);
  }
  return fmt::format("{}:{:04X}", out, port);
}

bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> FindSocketOwner(std::string_view table, std::string_view local, std::string_view remote) {
  auto want_local = KernelForm(local);
  auto want_remote = KernelForm(remote);
  if (!want_local || !want_remote) return std::nullopt;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (!SameHex(loc, *want_local) || !SameHex(rem, *want_remote)) continue;
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) continue;
    unsigned long v = std::stoul(uid);
    if (v > UINT32_MAX) continue;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

base::Result<uint32_t> SocketOwner(const std::string& local, const std::string& remote) {
  const char* table = local.starts_with('[') ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto text = ReadFile(table);
  if (!text) return base::Fail(base::Wrapf(text.error(), "socket owner of {}: {}", local, text.error()));
  if (auto uid = FindSocketOwner(*text, local, remote)) return *uid;
  return base::Fail(base::Errorf("socket owner of {}: not found in {}", local, table));
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::getuid()); }

uint32_t CurrentProcess() { return static_cast<uint32_t>(::getpid()); }

}  // namespace quorvane::platform::ws
