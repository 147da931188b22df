// Fuzz target: the server-sent-event reader. The first two bytes choose how the stream is
// cut into reads and the line limit; the rest is the stream. However the bytes arrive,
// the handlers must see the same payloads and reading must end the same way; a source
// that fails after its data must end reading with its own error.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "provider/sse.hpp"

namespace provider = quorvane::provider;
namespace base = quorvane::base;

namespace {

struct Run {
  std::vector<std::pair<char, std::string>> seen;  // 'd' data payload, 'o' other line
  bool ok = false;
  std::string code;
};

Run Read(std::string stream, size_t piece, size_t max_line, bool fail_at_end) {
  std::optional<base::Error> fail;
  if (fail_at_end) fail = base::Error::WithCode("source_failed", "connection reset");
  provider::StringSource src(std::move(stream), piece, fail);
  provider::SSEOptions opts;
  opts.max_line = max_line;
  opts.initial_buffer = 16;
  Run run;
  opts.other_line = [&](std::string_view line) -> provider::SSEResult {
    QV_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    QV_FUZZ_CHECK(line.size() <= max_line);
    run.seen.emplace_back('o', std::string(line));
    return provider::SSEControl::kContinue;
  };
  auto st = provider::ReadSSE(src, opts, [&](std::string_view payload) -> provider::SSEResult {
    QV_FUZZ_CHECK(payload.find('\n') == std::string_view::npos);
    QV_FUZZ_CHECK(payload.size() <= max_line);
    run.seen.emplace_back('d', std::string(payload));
    if (payload == "[DONE]") return provider::SSEControl::kStop;
    if (payload == "[FAIL]") return base::Fail(base::Error::WithCode("handler_failed", "handler said no"));
    return provider::SSEControl::kContinue;
  });
  run.ok = st.has_value();
  if (!st) run.code = st.error().code();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 17;
  size_t max_line = 1 + data[1] * 4;
  std::string stream(quorvane::fuzz::AsText(data + 2, size - 2));

  Run whole = Read(stream, 0, max_line, false);
  Run cut = Read(stream, piece, max_line, false);
  QV_FUZZ_CHECK(whole.seen == cut.seen);
  QV_FUZZ_CHECK(whole.ok == cut.ok);
  QV_FUZZ_CHECK(whole.code == cut.code);

  Run failing = Read(stream, piece, max_line, true);
  QV_FUZZ_CHECK(failing.seen.size() <= whole.seen.size());
  for (size_t i = 0; i < failing.seen.size(); ++i) QV_FUZZ_CHECK(failing.seen[i] == whole.seen[i]);
  if (!whole.ok) {
    QV_FUZZ_CHECK(!failing.ok);
  } else if (whole.seen.empty() || whole.seen.back() != std::pair<char, std::string>('d', "[DONE]")) {
    // Nothing stopped the reader early, so it read up to the failure.
    QV_FUZZ_CHECK(!failing.ok);
    QV_FUZZ_CHECK(failing.code == "source_failed");
  }
  return 0;
}
