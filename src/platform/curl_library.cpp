/*
 * Fills the table of libcurl functions by symbol name, stopping at the first one missing, and
 * keeps the outcome in a static that Load() and Lib() share.
 */
#include "platform/curl_library.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "platform/shared_library.hpp"

namespace quorvane::platform::http::curl {

#if defined(_WIN32)
const char* const kLibraryFile = "libcurl.dll";
#elif defined(__APPLE__)
const char* const kLibraryFile = "libcurl.4.dylib";
#else
const char* const kLibraryFile = "libcurl.so.4";
#endif

namespace detail {

base::Result<Library> Resolve(const std::string& file) {
  auto so = SharedLibrary::Open(file);
  if (!so) return base::Fail(so.error());
  Library lib;
// For `easy_init` this looks up "curl_easy_init" and casts the address to the member's own type.
#define QV_CURL_RESOLVE(name)                                                 \
  lib.name = reinterpret_cast<decltype(lib.name)>(so->Symbol("curl_" #name)); \
  if (!lib.name) return base::Fail(base::Errorf("{}: no function curl_{}", file, #name));
  QV_CURL_FUNCTIONS(QV_CURL_RESOLVE)
#undef QV_CURL_RESOLVE
  return lib;
}

}  // namespace detail

base::Result<const Library*> Load() {
  // Concurrent first callers wait here while one of them runs the initializer; a failure is kept
  // too, so a later call does not retry.
  static const base::Result<Library> loaded = [] {
    auto lib = detail::Resolve(kLibraryFile);
    if (lib) lib->global_init(CURL_GLOBAL_DEFAULT);
    return lib;
  }();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

const Library& Lib() {
  auto lib = Load();
  if (!lib) {
    base::log::Printf("libcurl used before it was loaded: {}", lib.error().message());
    std::abort();
  }
  return **lib;
}

}  // namespace quorvane::platform::http::curl
