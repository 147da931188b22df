// Shared libraries opened at run time, for dependencies that only some commands need:
// a program that does not touch them does not pay for loading them at start-up.
//
//   auto lib = platform::SharedLibrary::Open("libexample.so.1");
//   if (!lib) return base::Fail(lib.error());     // "libexample.so.1: cannot open ..."
//   auto* fn = lib->Symbol("example_function");   // nullptr when missing
//
// A library once opened stays loaded for the rest of the process: the handle is never
// closed, so function pointers taken from it never dangle.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quorvane::platform {

class SharedLibrary {
 public:
  // Opens `file` by the system's search rules (a bare name is looked for where the
  // system looks for the program's own libraries). Fails with the loader's reason, which
  // names the file.
  [[nodiscard]] static base::Result<SharedLibrary> Open(const std::string& file);

  // The address of the exported function or object `name`; nullptr when the library
  // has none.
  void* Symbol(const char* name) const;

  const std::string& file() const { return file_; }

 private:
  SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  void* handle_ = nullptr;
  std::string file_;
};

// The file name of the loadable module called `name` on this system ("name.so").
std::string ModuleFileName(const std::string& name);

}  // namespace quorvane::platform
