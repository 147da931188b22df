// Fuzz target: the decoder of the message envelope. Any line must decode or fail without
// a crash, and a decoded message must encode to a line that decodes to the same message.
#include <string>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "protocol/records.hpp"

namespace protocol = quorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = protocol::DecodeRPCMessage(quorvane::fuzz::AsText(data, size));
  if (!msg) return 0;
  std::string line = protocol::Encode(*msg);
  QV_FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto again = protocol::DecodeRPCMessage(line);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *msg);
  QV_FUZZ_CHECK(protocol::Encode(*again) == line);
  return 0;
}
