/*
 * Wraps the dynamic loader: Open turns a dlopen handle into a SharedLibrary, which Symbol
 * searches.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace quorvane::platform {

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& file) {
  // Lazy binding: only the functions that are called get resolved.
  void* h = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    // Read once and kept: dlerror clears its message when called.
    const char* why = ::dlerror();
    if (!why || !*why) return base::Fail(base::Errorf("{} not found", file));
    return base::Fail(base::Error(why));
  }
  return SharedLibrary(h, file);
}

void* SharedLibrary::Symbol(const char* name) const {
  // On glibc a null handle is RTLD_DEFAULT, so dlsym would search the whole program instead.
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

std::string ModuleFileName(const std::string& name) { return name + ".so"; }

}  // namespace quorvane::platform
