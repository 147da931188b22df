// Fuzz target: the multiplexer's reader on bytes from the network. Any bytes, cut into
// reads of any size, must end the session cleanly (a protocol error or the end of the
// input), never crash or hang, for either side; every header that decodes encodes back
// to the same bytes.
#include <memory>
#include <string>

#include "bridge/yamux.hpp"
#include "fuzz_check.hpp"

namespace yamux = quorvane::bridge::yamux;
namespace base = quorvane::base;

namespace {

// The input as the transport's bytes, `step` at a time; writes go nowhere.
class FeedTransport final : public yamux::Transport {
 public:
  FeedTransport(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (off_ >= data_.size()) return base::Fail("end of input");
    const size_t n = std::min({size, step_, data_.size() - off_});
    data_.copy(buf, n, off_);
    off_ += n;
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }
  void Close() override {}

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvane::fuzz::AsText(data, size);
  if (size >= 12) {
    auto h = yamux::detail::DecodeHeader(text);
    if (h) QV_FUZZ_CHECK(yamux::detail::EncodeHeader(*h) == text.substr(0, 12));
  }
  yamux::Config config;
  config.keep_alive = false;
  const size_t step = size > 0 ? 1 + data[0] % 97 : 1;
  for (auto role : {yamux::Role::kClient, yamux::Role::kServer}) {
    auto session = yamux::Session::Start(role, std::make_unique<FeedTransport>(std::string(text), step), config);
    // Streams the input opens are taken and read as far as they go.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
    while (auto s = session->Accept(ctx)) {
      char buf[4096];
      while (true) {
        auto n = (*s)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    }
    QV_FUZZ_CHECK(session->Wait(base::Context::Background()));
  }
  return 0;
}
