// Fuzz target: what a one-shot WebSocket exchange reads from the server. The input's
// first line is taken as the answer to the opening handshake; the rest as the server's
// frames, fed whole and in reads of a few bytes. Neither may crash or hang, no message
// may pass the size limit, and the frames must read the same however the bytes arrive.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/websocket_frames.hpp"

namespace detail = quorvane::platform::ws::detail;

namespace {

constexpr size_t kLimit = 4096;

// Each step's kind and text, until the reader needs more than there is or fails.
std::vector<std::string> ReadAll(std::string_view bytes, size_t step) {
  detail::FrameReader reader(kLimit);
  std::vector<std::string> seen;
  std::string in;
  size_t off = 0;
  while (true) {
    auto got = reader.Next(in);
    switch (got) {
      case detail::FrameReader::Step::kNeedMore:
        if (off >= bytes.size()) return seen;
        in.append(bytes.substr(off, step));
        off += step;
        continue;
      case detail::FrameReader::Step::kMessage:
        QV_FUZZ_CHECK(reader.message().size() <= kLimit);
        seen.push_back("m" + reader.message());
        continue;
      case detail::FrameReader::Step::kPing:
      case detail::FrameReader::Step::kClose:
        QV_FUZZ_CHECK(reader.control().size() <= kLimit);
        seen.push_back((got == detail::FrameReader::Step::kPing ? "p" : "c") + reader.control());
        continue;
      case detail::FrameReader::Step::kError:
        QV_FUZZ_CHECK(!reader.error().empty());
        seen.push_back("e" + reader.error());
        return seen;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  const size_t cut = text.find('\n');
  std::string_view head = cut == std::string_view::npos ? text : text.substr(0, cut);
  std::string_view frames = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  (void)detail::CheckUpgrade(std::string(head) + "\r\n", "dGhlIHNhbXBsZSBub25jZQ==");

  const auto whole = ReadAll(frames, frames.size() + 1);
  QV_FUZZ_CHECK(ReadAll(frames, 1) == whole);
  QV_FUZZ_CHECK(ReadAll(frames, 7) == whole);
  return 0;
}
