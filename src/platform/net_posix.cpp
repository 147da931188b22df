/*
 * Lists addresses as text, either those the resolver gives for a host or those of this machine's
 * interfaces. Both functions walk a linked list from the system, turn its IPv4 and IPv6 entries
 * into text and drop repeats while keeping the order. Each list is freed once its entries have
 * been copied into strings.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace quorvane::platform {

base::Result<std::vector<std::string>> HostAddresses(const std::string& host) {
  // c_str() would end at an inner zero byte, and a shorter name than the one given would be looked
  // up.
  if (host.empty() || host.find('\0') != std::string::npos) return base::Fail("no host name given");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may return an address several times, once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    // EAI_SYSTEM means the reason is in errno; other codes have their own text.
    return base::Fail(fmt::format("resolve {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return base::Fail(fmt::format("resolve {}: no address", host));
  return out;
}

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return base::Fail(fmt::format("list network interfaces: {}", std::strerror(errno)));
  std::vector<std::string> out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // An interface without an address still has an entry, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    const void* raw = nullptr;
    if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (raw == nullptr || ::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    // The text carries no zone, so the same link-local address on two interfaces becomes one
    // entry.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

}  // namespace quorvane::platform
