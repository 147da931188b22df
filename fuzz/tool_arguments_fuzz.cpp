// Fuzz target: masking the secrets of a tool call's arguments, the model's own text. Any
// text gives an answer without a crash (deep nesting included); the answer is the text
// itself, "***", or JSON with nothing left to mask; and masking the answer again
// changes nothing. Credentials in an address are masked once and for all, and the
// question's form of the arguments is made without a crash.
#include <string>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "protocol/redact.hpp"

namespace json = quorvane::base::json;
namespace protocol = quorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  (void)protocol::IsSecretKey(text);
  const std::string shown = protocol::RedactToolArguments(text);
  if (shown != text && shown != protocol::kRedacted) {
    auto parsed = json::Parse(shown);
    QV_FUZZ_CHECK(parsed.has_value());
    QV_FUZZ_CHECK(!protocol::RedactSecrets(*parsed));
  }
  QV_FUZZ_CHECK(protocol::RedactToolArguments(shown) == shown);
  const std::string urls = protocol::RedactURLCredentials(text);
  QV_FUZZ_CHECK(protocol::RedactURLCredentials(urls) == urls);
  (void)protocol::RedactForApproval(text);
  return 0;
}
