#include "safeguard/read_rules.hpp"

#include <fmt/format.h>

#include <atomic>

#include "safeguard/manager.hpp"
#include "safeguard/permission_store.hpp"

namespace quorvane::safeguard {

namespace {
std::atomic<uint64_t> g_rules_made{0};
}  // namespace

ReadRules::ReadRules(const std::filesystem::path& workspace, std::shared_ptr<const Manager> manager)
    : workspace_(workspace.string()),
      ignore_(std::make_unique<IgnoreMatcher>(workspace)),
      manager_(std::move(manager)),
      id_(g_rules_made.fetch_add(1) + 1) {}

base::Status ReadRules::Check(const std::vector<std::string>& forms) const {
  for (const auto& f : forms) {
    if (auto st = ignore_->CheckPath(f); !st) return base::Fail(base::Error::Wrap("quorvaneignore", st.error()));
  }
  if (!manager_) return base::Ok();
  for (const auto& f : forms) {
    if (auto st = manager_->CheckFileAccess(f, false); !st) {
      return base::Fail(base::Error::Wrap("safeguard", st.error()));
    }
  }
  if (const PermissionStore* store = manager_->Store()) {
    for (const auto& f : forms) {
      if (store->Decide(PermissionCheck{"read_file", f, workspace_, ""}) == kPermissionDeny) {
        return base::Fail(base::Errorf("action denied by persistent permission rule: read {}", f));
      }
    }
  }
  return base::Ok();
}

std::string ReadRules::Revision() const {
  const PermissionStore* store = manager_ ? manager_->Store() : nullptr;
  return fmt::format("{}:{}:{}", id_, ignore_->Revision(), store ? store->Revision() : 0);
}

std::shared_ptr<ReadRules> LoadReadRules(const std::filesystem::path& workspace) {
  auto store = NewPermissionStore();
  auto manager = std::make_shared<Manager>(workspace, nullptr, store ? std::move(*store) : nullptr);
  return std::make_shared<ReadRules>(workspace, std::move(manager));
}

}  // namespace quorvane::safeguard
