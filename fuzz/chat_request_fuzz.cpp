// Fuzz target: the decoder of a client's chat request. Any text must decode or fail
// without a crash; a decoded request must encode to JSON that decodes to the same
// request.
#include <string>

#include "agent/chat.hpp"
#include "base/json.hpp"
#include "fuzz_check.hpp"

namespace agent = quorvane::agent;
namespace base = quorvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::json::Parse(quorvane::fuzz::AsText(data, size));
  if (!parsed) return 0;
  auto req = agent::ChatRequestInputFromJson(*parsed);
  if (!req) return 0;
  auto again = agent::ChatRequestInputFromJson(agent::ToJson(*req));
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *req);
  return 0;
}
