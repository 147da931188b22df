// Fuzz target: the reader of an MCP server's output. Any bytes must split into messages
// without a crash, and the messages must not depend on how the output was cut into
// chunks: whole, byte by byte, or at the first input byte's offset.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mcp/reader.hpp"

namespace mcp = quorvane::mcp;

namespace {

std::string Describe(const mcp::ServerMessage& m) {
  std::string s = std::to_string(static_cast<int>(m.kind)) + "|" + (m.id ? std::to_string(*m.id) : "-") + "|" +
                  m.method + "|";
  if (m.kind == mcp::MessageKind::kResponse) s += m.result ? "ok" : m.result.error().message();
  return s;
}

std::vector<std::string> ReadAll(std::string_view text, size_t step) {
  mcp::MessageReader r(256);
  std::vector<std::string> out;
  auto on = [&](mcp::ServerMessage m) { out.push_back(Describe(m)); };
  if (step == 0) step = text.size() ? text.size() : 1;
  for (size_t i = 0; i < text.size(); i += step) r.Feed(text.substr(i, step), on);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  auto whole = ReadAll(text, 0);
  QV_FUZZ_CHECK(ReadAll(text, 1) == whole);
  if (size > 0) QV_FUZZ_CHECK(ReadAll(text, 1 + data[0] % 64) == whole);
  return 0;
}
