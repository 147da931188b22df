// Checks shared by the fuzz targets: a broken promise aborts the run, so both libFuzzer
// and the replay driver report the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QV_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace quorvane::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `inner` lies inside `outer` (views into the same buffer).
inline bool Inside(std::string_view inner, std::string_view outer) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace quorvane::fuzz

// The entry point every target defines, as libFuzzer expects it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
