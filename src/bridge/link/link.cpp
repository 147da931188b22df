/*
 * Locates the bridge module in the running program's own folder, loads it and asks its entry
 * function for a Link, returning an error for each step that fails.
 */
#include "bridge/link/link.hpp"

#include "platform/executable.hpp"
#include "platform/shared_library.hpp"

namespace quorvane::bridge {

std::filesystem::path ModuleBesideProgram() {
  std::filesystem::path exe = platform::ExecutablePath();
  return exe.parent_path() / platform::ModuleFileName(kModuleName);
}

base::Result<std::unique_ptr<Link>> OpenLink(const std::filesystem::path& module, const LinkOptions& options) {
  auto lib = platform::SharedLibrary::Open(module.string());
  if (!lib) return base::Fail(lib.error());
  auto entry = reinterpret_cast<ModuleEntry>(lib->Symbol(kModuleEntry));
  if (!entry) return base::Fail(base::Errorf("{}: no {} in it", module.string(), kModuleEntry));
  std::string error;
  std::unique_ptr<Link> link(
      entry({.options = options, .log = &base::log::Print, .debug = base::log::DebugEnabled()}, error));
  // The module may return no link and leave the error empty; the fixed text keeps the failure from
  // being blank.
  if (!link) return base::Fail(error.empty() ? std::string("the bridge module opened no link") : error);
  return link;
}

}  // namespace quorvane::bridge
