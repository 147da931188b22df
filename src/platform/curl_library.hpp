// libcurl, loaded on first use. Commands that never make an HTTP request (`version`,
// `daemon status`, ...) start without loading it and the many libraries it pulls in.
//
// Only the two drivers of transfers use this (platform/http_client_curl.cpp and the
// provider transport, through platform/http_curl.hpp); they take curl's types and
// constants from <curl/curl.h> and call its functions through the table:
//
//   auto lib = curl::Load();                        // once per entry point
//   if (!lib) return base::Fail(lib.error());       // "libcurl.so.4: cannot open ..."
//   CURL* e = (*lib)->easy_init();
//
// Code that only runs once a handle exists uses curl::Lib(), which a successful Load()
// must have preceded.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.hpp"

namespace quorvane::platform::http::curl {

// Every libcurl function the drivers call, by its name without the "curl_" prefix.
#define QV_CURL_FUNCTIONS(X) \
  X(global_init)             \
  X(free)                    \
  X(easy_init)               \
  X(easy_cleanup)            \
  X(easy_reset)              \
  X(easy_setopt)             \
  X(easy_getinfo)            \
  X(easy_strerror)           \
  X(multi_init)              \
  X(multi_cleanup)           \
  X(multi_setopt)            \
  X(multi_add_handle)        \
  X(multi_remove_handle)     \
  X(multi_perform)           \
  X(multi_poll)              \
  X(multi_wakeup)            \
  X(multi_info_read)         \
  X(multi_strerror)          \
  X(share_init)              \
  X(share_setopt)            \
  X(slist_append)            \
  X(slist_free_all)          \
  X(url)                     \
  X(url_cleanup)             \
  X(url_set)                 \
  X(url_get)                 \
  X(url_strerror)

struct Library {
#define QV_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QV_CURL_FUNCTIONS(QV_CURL_MEMBER)
#undef QV_CURL_MEMBER
};

// The file the library is loaded from ("libcurl.so.4" on Linux).
extern const char* const kLibraryFile;

// Loads libcurl and runs its global set-up, both once per process; later calls return
// the first outcome. Fails with the loader's reason when the library is missing, or
// names the function it lacks.
[[nodiscard]] base::Result<const Library*> Load();

// The loaded library. Only for code reached after Load() succeeded (a handle exists);
// ends the process otherwise.
const Library& Lib();

namespace detail {
// Opens `file` and resolves the table from it, without the global set-up: the seam
// that lets tests name a library that is not there.
[[nodiscard]] base::Result<Library> Resolve(const std::string& file);
}  // namespace detail

}  // namespace quorvane::platform::http::curl
