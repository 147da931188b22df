// Fuzz target: what a browser sends over the DevTools pipe. Any bytes must split into
// messages and parse (or be refused) without a crash, the messages must not depend on
// how the stream was cut into reads, and a message that parses is a reply (an id) or
// an event (a method) with an object for its payload.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "browser/cdp.hpp"
#include "fuzz_check.hpp"

namespace browser = quorvane::browser;

namespace {

std::string Describe(std::string_view frame) {
  quorvane::base::Json payload;
  auto m = browser::ParseMessage(frame, payload);
  if (!m) return "refused: " + m.error().message();
  QV_FUZZ_CHECK(m->id.has_value() || !m->method.empty());
  QV_FUZZ_CHECK(payload.is_object());
  return (m->id ? std::to_string(*m->id) : "-") + "|" + m->method + "|" + m->session_id + "|" +
         m->error.value_or("") + "|" + quorvane::base::json::Dump(payload);
}

std::vector<std::string> ReadAll(std::string_view bytes, size_t step) {
  browser::FrameReader frames(512);
  std::vector<std::string> out;
  if (step == 0) step = bytes.empty() ? 1 : bytes.size();
  for (size_t i = 0; i < bytes.size(); i += step) {
    auto st = frames.Feed(bytes.substr(i, step));
    while (auto frame = frames.Next()) out.push_back(Describe(*frame));
    if (!st) {
      out.push_back("stream: " + st.error().message());
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = quorvane::fuzz::AsText(data, size);
  auto whole = ReadAll(bytes, 0);
  QV_FUZZ_CHECK(ReadAll(bytes, 1) == whole);
  if (size > 0) QV_FUZZ_CHECK(ReadAll(bytes, 1 + data[0] % 64) == whole);
  return 0;
}
