/*
 * Builds one duplicate-free list of absolute folders, the fixed ones first, then those taken from
 * the confinement.
 */
#include "platform/confinement.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvane::platform {

std::vector<std::string> WritableFolders(const Confinement& c) {
  std::vector<std::string> out{"/tmp", "/var/tmp", "/run"};
  auto add = [&out](const std::string& p) {
    // An emptied "/tmp" adds nothing, being listed already.
    if (!p.empty() && p.front() == '/' && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& e : c.emptied) add(e);
  const std::string& root = c.root;
  for (const auto& h : c.hidden) {
    // The slash test keeps "/ws2" from counting as below "/ws"; root "/" already ends in one.
    if (h.dir && h.path != root && base::StartsWith(h.path, root) && h.path.size() > root.size() &&
        (root == "/" || h.path[root.size()] == '/')) {
      add(h.path);
    }
  }
  return out;
}

}  // namespace quorvane::platform
