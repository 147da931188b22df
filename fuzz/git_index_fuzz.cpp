// Fuzz target: git's index file as the checkpoint repositories' first commit reads it.
// Any bytes must read or be refused; what reads holds paths a tree can take, in order.
#include <string>

#include "fuzz_check.hpp"
#include "git/snapshot_repo.hpp"

namespace qv = quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = qv::git::ReadIndexEntries(qv::fuzz::AsText(data, size));
  if (!entries) return 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    QV_FUZZ_CHECK(!e.path.empty() && e.path.front() != '/' && e.path.back() != '/');
    QV_FUZZ_CHECK(e.oid.size() == 20);
    QV_FUZZ_CHECK(i == 0 || (*entries)[i - 1].path < e.path);
  }
  return 0;
}
